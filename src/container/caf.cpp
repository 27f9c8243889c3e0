#include "container/caf.h"

#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"
#include "container/movie_walk.h"

namespace {

constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kChunkHeaderBytes = 12;
constexpr uint32_t kDescBytes = 32;
constexpr uint32_t kTableHeaderBytes = 24;
constexpr uint32_t kConfigBytes = 24;
constexpr uint32_t kEditCountBytes = 4;
// A cookie holds the configuration, an optional layout and a few wrapping
// atoms: nothing of use lies further in.
constexpr uint32_t kCookieKept = 256;
// Packet sizes are read through a buffer of this size.
constexpr uint32_t kTableReadBytes = 4096;
// From a source that cannot tell its size, the packet table grows by at
// least this many entries at a time, with the bytes that arrive.
constexpr uint32_t kTableStep = 16 * 1024;
// A varint of a 32-bit size takes at most 5 bytes.
constexpr uint32_t kMaxVarintBytes = 5;

struct Description {
  double rate;
  FourCC format;
  uint32_t flags;
  uint32_t frames_per_packet;
  uint32_t channels;
  uint32_t bits;
};

struct PacketTable {
  uint32_t* sizes;  // owned until handed to the info
  uint32_t count;
  int64_t valid_frames;
  int32_t priming;
  int32_t remainder;
  uint64_t bytes;  // all packets' sizes together
};

struct CafState {
  const ByteSource* file;
  MovieInfo* info;
  Refusal* refusal;
  ItemListReader lists;
  bool streamed;
  uint64_t file_size;  // all ones when the source cannot tell
  bool desc_seen;
  Description desc;
  bool cookie_seen;
  uint8_t config[kConfigBytes];
  bool table_seen;
  PacketTable table;
  bool data_seen;
  uint64_t data_start;
  uint64_t data_length;  // kUnknownPosition: to the end of the file
};

bool fail(CafState* state, RefusalReason reason, uint32_t value = 0) {
  refuse(state->refusal, reason, value);
  return false;
}

double load_be_double(const uint8_t* p) {
  const uint64_t bits = load_be64(p);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool read_full(const ByteSource* file, void* buffer, uint32_t count) {
  return atom_read_bytes(file, count, buffer) == count;
}

bool read_description(CafState* state, uint64_t size) {
  uint8_t b[kDescBytes];
  if (size < kDescBytes) return fail(state, RefusalReason::kDamagedMovie);
  if (!read_full(state->file, b, sizeof b)) return fail(state, RefusalReason::kUnreadable);
  Description& d = state->desc;
  d.rate = load_be_double(b);
  std::memcpy(&d.format, b + 8, sizeof d.format);
  d.flags = load_be32(b + 12);
  d.frames_per_packet = load_be32(b + 20);
  d.channels = load_be32(b + 24);
  d.bits = load_be32(b + 28);
  state->desc_seen = true;
  return true;
}

// The configuration in the cookie: the bare 24 bytes, or inside an "alac"
// atom (after its version word), which ffmpeg writes after a "frma" atom.
bool find_config(const uint8_t* cookie, uint32_t length, uint8_t* config) {
  uint32_t at = 0;
  while (length - at >= 8) {
    const uint32_t size = load_be32(cookie + at);
    FourCC code;
    std::memcpy(&code, cookie + at + 4, sizeof code);
    const bool frma = code_equal(code, fourcc("frma"));
    const bool alac = code_equal(code, fourcc("alac"));
    if (!frma && !alac) break;
    if (size < 8 || size > length - at) return false;
    if (alac && size >= 12 + kConfigBytes) {
      std::memcpy(config, cookie + at + 12, kConfigBytes);
      return true;
    }
    at += size;
  }
  if (at != 0 || length < kConfigBytes) return false;
  std::memcpy(config, cookie, kConfigBytes);
  return true;
}

bool read_cookie(CafState* state, uint64_t size) {
  uint8_t cookie[kCookieKept];
  const uint32_t kept = size < kCookieKept ? static_cast<uint32_t>(size) : kCookieKept;
  if (!read_full(state->file, cookie, kept)) return fail(state, RefusalReason::kUnreadable);
  if (!find_config(cookie, kept, state->config)) {
    return fail(state, RefusalReason::kBadConfiguration);
  }
  state->cookie_seen = true;
  return true;
}

// Room for the table's next entry: the whole claimed count at once where the
// file's size bounds it, else in steps that follow the bytes that came.
bool table_room(CafState* state, uint32_t claimed, uint32_t* capacity) {
  PacketTable& t = state->table;
  if (t.count < *capacity) return true;
  uint32_t next = claimed;
  if (state->file_size == ~uint64_t{0}) {
    const uint32_t step = *capacity > kTableStep ? *capacity : kTableStep;
    next = claimed - *capacity < step ? claimed : *capacity + step;
  }
  void* grown = mem_resize(t.sizes, size_t{next} * 4);
  if (grown == nullptr) return fail(state, RefusalReason::kOutOfMemory);
  t.sizes = static_cast<uint32_t*>(grown);
  *capacity = next;
  return true;
}

bool read_packet_table(CafState* state, uint64_t size) {
  const ByteSource* file = state->file;
  uint8_t head[kTableHeaderBytes];
  if (size < kTableHeaderBytes) return fail(state, RefusalReason::kDamagedMovie);
  if (state->table_seen) return fail(state, RefusalReason::kDamagedMovie);
  if (!read_full(file, head, sizeof head)) return fail(state, RefusalReason::kUnreadable);
  PacketTable& t = state->table;
  const auto packets = static_cast<int64_t>(load_be64(head));
  t.valid_frames = static_cast<int64_t>(load_be64(head + 8));
  t.priming = static_cast<int32_t>(load_be32(head + 16));
  t.remainder = static_cast<int32_t>(load_be32(head + 20));
  state->table_seen = true;
  if (t.valid_frames < 0 || t.priming < 0 || t.remainder < 0) {
    return fail(state, RefusalReason::kDamagedMovie);
  }
  // Every packet's size takes at least one byte of the chunk, which the file
  // must hold.
  const uint64_t body = size - kTableHeaderBytes;
  if (packets < 0 || static_cast<uint64_t>(packets) > body || packets > UINT32_MAX ||
      body > atom_bytes_left(file, state->file_size)) {
    return fail(state, RefusalReason::kTableTooLarge);
  }
  const auto claimed = static_cast<uint32_t>(packets);
  uint32_t capacity = 0;
  uint8_t buffer[kTableReadBytes];
  uint32_t have = 0;
  uint32_t at = 0;
  uint64_t left = body;
  uint32_t value = 0;
  uint32_t value_bytes = 0;
  while (t.count < claimed) {
    if (at == have) {
      if (left == 0) return fail(state, RefusalReason::kDamagedMovie);
      const uint32_t want = left < sizeof buffer ? static_cast<uint32_t>(left) : kTableReadBytes;
      have = atom_read_bytes(file, want, buffer);
      if (have != want) return fail(state, RefusalReason::kUnreadable);
      left -= have;
      at = 0;
    }
    const uint8_t byte = buffer[at++];
    // A 32-bit size leaves no room for more than 5 bytes, nor for high bits
    // in the first of 5.
    if (value_bytes == kMaxVarintBytes - 1 && (value >> 25) != 0) {
      return fail(state, RefusalReason::kDamagedMovie);
    }
    value = value << 7 | (byte & 0x7Fu);
    ++value_bytes;
    if ((byte & 0x80u) != 0) {
      if (value_bytes == kMaxVarintBytes) return fail(state, RefusalReason::kDamagedMovie);
      continue;
    }
    if (!table_room(state, claimed, &capacity)) return false;
    t.sizes[t.count++] = value;
    t.bytes += value;
    value = 0;
    value_bytes = 0;
  }
  atom_skip(file, static_cast<int64_t>(left + (have - at)));
  return true;
}

void read_text_pairs(CafState* state, uint64_t size, uint64_t end) {
  if (state->lists.read == nullptr) return;
  ItemListPlace place{};
  place.byte_count = size;
  place.end = end;
  place.file_size = state->file_size;
  place.text_pairs = true;
  state->lists.read(state->lists.user, state->file, &place);
}

// What the walk does after a chunk.
enum class Next { kWalkOn, kStop, kRefused };

Next take_chunk(CafState* state, FourCC type, int64_t claimed, uint64_t body_start) {
  const ByteSource* file = state->file;
  // Only the audio may run to the end of a file still being written.
  const bool data = code_equal(type, fourcc("data"));
  if (claimed < 0 && !(data && claimed == -1)) {
    (void)fail(state, RefusalReason::kDamagedMovie);
    return Next::kRefused;
  }
  const uint64_t size = claimed < 0 ? kUnknownPosition : static_cast<uint64_t>(claimed);
  const uint64_t end = size > UINT64_MAX - body_start ? UINT64_MAX : body_start + size;
  bool ok = true;
  if (!state->desc_seen && !code_equal(type, fourcc("desc"))) {
    // The description comes first in every CAF file.
    ok = fail(state, RefusalReason::kDamagedMovie);
  } else if (code_equal(type, fourcc("desc"))) {
    ok = !state->desc_seen ? read_description(state, size)
                           : fail(state, RefusalReason::kDamagedMovie);
    if (ok && !code_equal(state->desc.format, fourcc("alac"))) {
      Refusal* r = state->refusal;
      if (r != nullptr && r->reason == RefusalReason::kNone) {
        r->formats[0] = state->desc.format;
        r->format_count = 1;
      }
      ok = fail(state, RefusalReason::kNoAlacTrack);
    }
  } else if (code_equal(type, fourcc("kuki"))) {
    ok = read_cookie(state, size);
  } else if (code_equal(type, fourcc("pakt"))) {
    ok = read_packet_table(state, size);
  } else if (code_equal(type, fourcc("info"))) {
    read_text_pairs(state, size, end);
  } else if (data) {
    if (state->data_seen || size < kEditCountBytes) {
      ok = fail(state, RefusalReason::kDamagedMovie);
    } else {
      state->data_seen = true;
      state->data_start = body_start + kEditCountBytes;
      state->data_length = claimed < 0 ? kUnknownPosition : size - kEditCountBytes;
      // A download plays on from the audio's start, and cannot come back for
      // a table that follows it.
      if (state->streamed) {
        if (!state->table_seen) ok = fail(state, RefusalReason::kTableAfterAudio);
        return ok ? Next::kStop : Next::kRefused;
      }
      if (claimed < 0) return Next::kStop;
    }
  }
  if (!ok) return Next::kRefused;
  if (end > state->file_size) return Next::kStop;
  if (!atom_seek(file, end)) return Next::kStop;
  return Next::kWalkOn;
}

bool walk_chunks(CafState* state) {
  const ByteSource* file = state->file;
  uint64_t position = kHeaderBytes;
  if (!atom_seek(file, position)) return fail(state, RefusalReason::kUnreadable);
  for (;;) {
    uint8_t header[kChunkHeaderBytes];
    const uint32_t got = atom_read_bytes(file, sizeof header, header);
    // The walk ends with the file, or where a header no longer fits in it.
    if (got != sizeof header) return true;
    FourCC type;
    std::memcpy(&type, header, sizeof type);
    const auto claimed = static_cast<int64_t>(load_be64(header + 4));
    const Next next = take_chunk(state, type, claimed, position + kChunkHeaderBytes);
    if (next == Next::kRefused) return false;
    if (next == Next::kStop) return true;
    position = atom_tell(file);
  }
}

bool refuse_rate(CafState* state) {
  return fail(state, RefusalReason::kSampleRate);
}

// The description and the configuration must tell the same stream.
bool check_stream(CafState* state) {
  const Description& d = state->desc;
  if (!state->desc_seen) return fail(state, RefusalReason::kDamagedMovie);
  if (!state->cookie_seen) return fail(state, RefusalReason::kBadConfiguration);
  // Non-finite and fractional rates fail the same test as rates past 32 bits.
  if (!(d.rate >= 1.0 && d.rate <= 4294967295.0)) return refuse_rate(state);
  const auto rate = static_cast<uint32_t>(d.rate);
  if (static_cast<double>(rate) != d.rate) return refuse_rate(state);
  const uint8_t* c = state->config;
  const uint32_t frame_length = load_be32(c);
  const uint32_t bits = c[5];
  const uint32_t channels = c[9];
  // ALAC's format flags name the source's depth: 16, 20, 24 or 32 bits.
  static constexpr uint32_t kFlagBits[5] = {0, 16, 20, 24, 32};
  const uint32_t flag_bits = d.flags < 5 ? kFlagBits[d.flags] : UINT32_MAX;
  if (d.frames_per_packet == 0 || d.frames_per_packet != frame_length || d.channels != channels ||
      (d.bits != 0 && d.bits != bits) || (flag_bits != 0 && flag_bits != bits) ||
      load_be32(c + 20) != rate) {
    return fail(state, RefusalReason::kBadConfiguration);
  }
  return true;
}

// The packets that lie inside the audio: a table claiming more bytes than
// the data chunk holds is cut there, as a file cut short plays as far as it goes.
void cut_to_data(CafState* state) {
  PacketTable& t = state->table;
  uint64_t length = state->data_length;
  // A chunk the end of the file cuts holds only what the file does.
  if (state->file_size != ~uint64_t{0}) {
    const uint64_t held =
        state->file_size > state->data_start ? state->file_size - state->data_start : 0;
    if (held < length) length = held;
  }
  if (length == kUnknownPosition || t.bytes <= length) return;
  uint64_t sum = 0;
  uint32_t kept = 0;
  while (kept < t.count && sum + t.sizes[kept] <= length) sum += t.sizes[kept++];
  t.count = kept;
  t.bytes = sum;
}

bool fill_info(CafState* state) {
  MovieInfo* info = state->info;
  PacketTable& t = state->table;
  const uint8_t* c = state->config;
  info->container = kContainerCaf;
  info->format = fourcc("alac");
  info->format_read = 1;
  info->channels = c[9];
  info->sample_size = c[5];
  info->sample_rate = load_be32(c + 20);
  // The block the decoder reads: an "alac" atom with its version word, at
  // the place an MP4 sample entry has it.
  info->codec_data = static_cast<uint8_t*>(mem_alloc_zeroed(kConfigOffset + kConfigBytes, 1));
  if (info->codec_data == nullptr) return fail(state, RefusalReason::kOutOfMemory);
  info->codec_data_length = kConfigOffset + kConfigBytes;
  uint8_t* atom = info->codec_data + kCodecDataPrefix;
  atom[3] = 12 + kConfigBytes;
  std::memcpy(atom + 4, "alac", 4);
  std::memcpy(info->codec_data + kConfigOffset, c, kConfigBytes);

  cut_to_data(state);
  const uint32_t frames = state->desc.frames_per_packet;
  info->sample_count = t.count;
  info->sizes = SampleSizes{t.sizes, 0, 4};
  t.sizes = nullptr;
  if (t.count != 0) {
    // The last packet apart, so that its frame's header can say how many
    // frames it holds: writers state a whole packet for it.
    auto* entries = static_cast<TimeToSampleEntry*>(mem_alloc_zeroed(2, sizeof(TimeToSampleEntry)));
    if (entries == nullptr) return fail(state, RefusalReason::kOutOfMemory);
    uint32_t n = 0;
    if (t.count > 1) entries[n++] = TimeToSampleEntry{t.count - 1, frames};
    entries[n++] = TimeToSampleEntry{1, frames};
    info->time_to_sample = entries;
    info->time_to_sample_count = n;
    info->last_frame_unsure = true;
  }
  sample_sizes_narrow(info);
  info->media_time_scale = info->sample_rate;
  info->first_sample_offset = state->data_start;
  info->media_data_length = state->data_length == kUnknownPosition ? t.bytes : state->data_length;

  // Priming and remainder frames are trimmed as an edit list trims.
  const uint64_t media = uint64_t{t.count} * frames;
  info->presentation_start = 0;
  info->presentation_end = kMediaEnd;
  if (media == 0) return true;
  const auto priming = static_cast<uint64_t>(t.priming);
  if (priming >= media) return fail(state, RefusalReason::kEditsOutsideMedia);
  info->presentation_start = priming;
  const auto valid = static_cast<uint64_t>(t.valid_frames);
  const auto remainder = static_cast<uint64_t>(t.remainder);
  if (valid != 0) {
    if (valid < media - priming) info->presentation_end = priming + valid;
  } else if (remainder != 0 && remainder < media - priming) {
    info->presentation_end = media - remainder;
  }
  return true;
}

}  // namespace

bool caf_signature_read(const ByteSource* file) {
  uint8_t header[kHeaderBytes];
  if (source_read(file, header, sizeof header) != sizeof header) return false;
  return std::memcmp(header, "caff", 4) == 0 && load_be16(header + 4) == 1;
}

bool caf_parse(const ByteSource* file, MovieInfo* info, bool streamed, ItemListReader lists,
               Refusal* refusal) {
  std::memset(info, 0, sizeof *info);
  CafState state{};
  state.file = file;
  state.info = info;
  state.refusal = refusal;
  state.lists = lists;
  state.streamed = streamed;
  const uint64_t reported = source_size(file);
  info->file_size = reported;
  state.file_size = reported == 0 ? ~uint64_t{0} : reported;
  bool ok = walk_chunks(&state) && check_stream(&state);
  // The audio must start inside the file, after its edit count.
  if (ok && (!state.data_seen ||
             (state.file_size != ~uint64_t{0} && state.data_start > state.file_size))) {
    ok = fail(&state, RefusalReason::kNoMediaData);
  }
  if (ok && !state.table_seen) ok = fail(&state, RefusalReason::kDamagedMovie);
  if (ok) ok = fill_info(&state);
  mem_free(state.table.sizes);
  if (!ok) {
    refuse(refusal, RefusalReason::kDamagedMovie);
    movie_info_clear(info);
    info->file_size = reported;
  }
  return ok;
}
