// The checks of the fuzz targets, compiled once and linked by each target and by
// the regression tests that replay their corpus.
#include "harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "common/bytes.h"
#include "container/caf.h"
#include "container/movie.h"
#include "container/sample_cursor.h"
#include "decoder/decoder.h"
#include "exports/entry.h"
#include "stream/stream_create.h"
#include "tags/ilst.h"
#include "tags/tag_block.h"
#include "tags/taglist.h"
#include "zova/host_table.h"
#include "zova/standin_testing.h"

namespace fuzz {

namespace {

// Playback of one input stops here; a hostile file may claim hours of audio,
// and the bytes past this point exercise nothing new.
constexpr uint64_t kMaxOutputBytes = 8u << 20;
constexpr uint32_t kRequestSizes[8] = {1, 2, 3, 6, 100, 4096, 4097, 65536};
constexpr size_t kMaxStreamInput = 16u << 20;
constexpr size_t kConfigBytes = 24;
// Larger frames only repeat the same loops; this keeps one run fast.
constexpr uint32_t kMaxFuzzFrameLength = 1u << 16;

// Entries end with a 0 byte and hold a "=", the block ends with one more 0.
const char* check_tag_block(const char* block) {
  if (block == nullptr) return nullptr;
  for (size_t at = 0; block[at] != '\0'; at += std::strlen(block + at) + 1) {
    if (std::strchr(block + at, '=') == nullptr) return "tag entry without '='";
  }
  return nullptr;
}

// A stream of a memory source must deliver something or end on every call
// with room for a whole value: a call that does neither would be made forever.
const char* read_some(HostStream stream, uint32_t value_bytes, uint8_t pattern, uint64_t budget) {
  static uint8_t buffer[65536];
  uint64_t delivered = 0;
  for (uint32_t step = 0; delivered < budget; ++step) {
    const uint32_t requested = kRequestSizes[((pattern >> (step % 8)) + step) % 8];
    const uint32_t result = zova_stream_read(stream, buffer, requested);
    const uint32_t bytes = result & ~zova::kStreamEnded;
    if (bytes > requested) return "delivered more than requested";
    if (bytes % value_bytes != 0) return "delivered part of a value";
    if ((result & zova::kStreamEnded) != 0) return nullptr;
    if (bytes == 0 && requested >= value_bytes) return "neither delivered nor ended";
    delivered += bytes;
  }
  return nullptr;
}

// A whole file's run choices: its last 8 bytes (all of a shorter file, zeros
// after), so that every fixture is a seed as it stands; the first picks the
// output format.
struct Choices {
  uint8_t byte[8] = {};
  uint32_t flags = 0;
  uint32_t value_bytes = 2;
  Choices(const uint8_t* data, size_t size) {
    std::memcpy(byte, data + (size >= 8 ? size - 8 : 0), size >= 8 ? 8 : size);
    flags = (byte[0] & 1) != 0 ? zova::kStreamFloat : 0;
    value_bytes = flags != 0 ? 4 : 2;
  }
};

// A creation that failed may only have found no playable file or no memory.
const char* check_refusal() {
  const int32_t code = zova_error();
  return code == zova::kErrorFileFormat || code == zova::kErrorMemory ? nullptr
                                                                      : "refused with another code";
}

}  // namespace

// The whole add-on over a memory file: creation, playback with varied request
// sizes, seeks, every per-stream query, release.
const char* stream_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxStreamInput) return nullptr;
  const Choices c(data, size);

  // One run in four also meets host I/O faults: capped reads, refused seeks
  // after a few, or a file that ends early.
  ZovaFileFaults faults = {0, -1, UINT64_MAX};
  switch ((c.byte[6] >> 6) == 3 ? c.byte[6] % 3 : 3) {
    case 0:
      faults.max_read = 1u + c.byte[7] * 64u;
      break;
    case 1:
      faults.seeks_allowed = c.byte[7] % 8;
      break;
    case 2:
      faults.truncate_at = size * c.byte[7] / 256;
      break;
    default:
      break;
  }
  zova_test_set_file_faults(&faults);
  const HostStream stream = ZOVA_ALAC_StreamCreateFile(1, data, 0, size, c.flags);
  zova_test_set_file_faults(nullptr);
  if (stream == 0) return check_refusal();
  const char* failure = nullptr;
  const uint64_t length = zova_stream_length(stream, 0);
  if (length == ~uint64_t{0}) failure = "no length";
  (void)zova_stream_length(stream, 1);
  ChannelInfo info{};
  if (failure == nullptr && zova_stream_info(stream, &info) == 0) failure = "no info";
  if (failure == nullptr) failure = check_tag_block(zova_stream_tags(stream, zova::kTagsBlock));
  if (failure == nullptr) failure = read_some(stream, c.value_bytes, c.byte[1], kMaxOutputBytes);
  for (int i = 2; i < 6 && failure == nullptr; ++i) {
    const uint64_t position = length == 0 ? c.byte[i] * 4u : length / 256 * c.byte[i];
    (void)zova_stream_can_seek(stream, position, 0);
    (void)zova_stream_can_seek(stream, position, 1);
    const uint64_t landed = zova_stream_seek(stream, position, 0);
    if (landed == ~uint64_t{0}) continue;
    if (landed > position) failure = "seek landed past the position";
    if (failure == nullptr) failure = read_some(stream, c.value_bytes, c.byte[i], 1u << 18);
  }
  zova_stream_free(stream);
  return failure;
}

// The frame decoder alone: a configuration and one frame, each in a block of
// exactly its own size so that any read past either shows.
const char* frame_one(const uint8_t* data, size_t size) {
  if (size < kConfigBytes || size - kConfigBytes > UINT32_MAX) return nullptr;
  if (load_be32(data) > kMaxFuzzFrameLength) return nullptr;

  auto* codec_data = static_cast<uint8_t*>(std::malloc(kCodecDataMinLength));
  std::memset(codec_data, 0, kCodecConfigOffset);
  std::memcpy(codec_data + kCodecConfigOffset, data, kConfigBytes);
  AlacDecoder* decoder = decoder_create(codec_data, kCodecDataMinLength);
  std::free(codec_data);
  if (decoder == nullptr) return nullptr;

  int32_t bits = 0;
  int32_t channels = 0;
  int32_t rate = 0;
  decoder_get_format(decoder, &bits, &channels, &rate);
  const size_t lanes = channels < 1 ? 1 : static_cast<size_t>(channels);
  const uint32_t frame_length = decoder_frame_length(decoder);
  void* output = std::malloc(size_t{frame_length} * lanes * 4);

  const size_t frame_bytes = size - kConfigBytes;
  uint8_t* frame = frame_bytes == 0 ? nullptr : static_cast<uint8_t*>(std::malloc(frame_bytes));
  if (frame != nullptr) std::memcpy(frame, data + kConfigBytes, frame_bytes);

  const char* failure = nullptr;
  for (int pass = 0; pass < 2 && failure == nullptr; ++pass) {
    const uint32_t count =
        decoder_decode_frame(decoder, frame, static_cast<uint32_t>(frame_bytes), output);
    if (count > frame_length) failure = "more samples than the frame length";
  }
  std::free(frame);
  std::free(output);
  decoder_free(decoder);
  return failure;
}

namespace {

// A plain memory buffer as a byte source: the parsers need no host for it.
struct MemorySource {
  const uint8_t* data;
  uint64_t size;
  uint64_t position;
  bool ended;

  ByteSource source() {
    ByteSource s{};
    s.context = this;
    s.read = [](void* c, void* buffer, uint32_t count) -> uint32_t {
      auto* m = static_cast<MemorySource*>(c);
      const uint64_t left = m->position < m->size ? m->size - m->position : 0;
      const uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
      if (n != 0) std::memcpy(buffer, m->data + m->position, n);
      m->position += n;
      if (n < count) m->ended = true;
      return n;
    };
    s.seek = [](void* c, uint64_t target) -> bool {
      auto* m = static_cast<MemorySource*>(c);
      if (target > m->size) return false;
      m->position = target;
      m->ended = false;
      return true;
    };
    s.position = [](void* c) -> uint64_t { return static_cast<MemorySource*>(c)->position; };
    s.size = [](void* c) -> uint64_t { return static_cast<MemorySource*>(c)->size; };
    s.at_end = [](void* c) -> bool { return static_cast<MemorySource*>(c)->ended; };
    return s;
  }
};

}  // namespace

// The metadata item list alone: the input is the list's body, read from a
// plain memory source, then turned into the tag block. An input that starts
// with a whole "keys" atom holds that key list first, naming the items of the
// list that follows it.
const char* ilst_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return nullptr;
  MemorySource memory{data, size, 0, false};
  const ByteSource file = memory.source();

  ItemListPlace place{};
  place.file_size = static_cast<uint32_t>(size);
  place.end = static_cast<uint32_t>(size);
  uint32_t list_start = 0;
  if (size >= 8 && std::memcmp(data + 4, "keys", 4) == 0) {
    const uint32_t keys_size = load_be32(data);
    if (keys_size >= 8 && keys_size <= size) {
      place.keys_position = 8;
      place.keys_size = keys_size - 8;
      list_start = keys_size;
    }
  }
  place.byte_count = place.end - list_start;
  if (!source_seek(&file, list_start)) return nullptr;
  TagList tags{};
  ItemListReading reading{&tags, {}, 0, {}};
  if (place.byte_count != 0) item_list_read(&reading, &file, &place);
  // Every key held lies inside the key list's body, 8 bytes at least each.
  const char* failure =
      reading.keys.count > place.keys_size / 8 ? "more keys than the key list holds" : nullptr;
  item_list_reading_clear(&reading);

  if (failure == nullptr && tags.count != 0 && tags.pairs == nullptr)
    failure = "pairs counted but not held";
  for (uint32_t i = 0; i < tags.count && failure == nullptr; ++i) {
    if (tags.pairs[i].name[0] == '\0' || tags.pairs[i].value[0] == '\0') failure = "empty text";
  }
  char* block = tag_block_from_list(&tags);
  if (failure == nullptr) failure = check_tag_block(block);
  taglist_clear(&tags);
  mem_free(block);
  return failure;
}

// The movie parser alone over a plain memory source, then every sample placed
// through the cursor, as playback and seeking walk them.
const char* movie_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxStreamInput) return nullptr;
  MemorySource memory{data, size, 0, false};
  const ByteSource file = memory.source();
  TagList tags{};
  MovieInfo info{};
  ItemListReading reading{&tags, {}, 0, {}};
  const ItemListReader lists{&item_list_read, &reading};
  const bool streamed = (data[size - 1] & 1) != 0;
  const char* failure = nullptr;
  Refusal refusal{};
  const bool parsed = movie_parse(&file, &info, streamed, lists, &refusal);
  if (parsed == (refusal.reason != RefusalReason::kNone)) failure = "refusal without its reason";
  const CoverPlace& cover = reading.cover.cover;
  if (cover.present && (cover.offset > size || cover.size > size - cover.offset)) {
    failure = "cover outside the file";
  }
  if (parsed && failure == nullptr) {
    if (info.sample_count != 0 && info.sizes.table == nullptr && info.sizes.constant == 0) {
      failure = "samples without sizes";
    }
    if (info.chunk_count != 0 && info.chunk_offsets == nullptr) failure = "chunks without offsets";
    SampleCursor cursor;
    sample_cursor_reset(&cursor);
    uint64_t frames = 0;
    for (uint32_t i = 0; i < info.sample_count && failure == nullptr; ++i) {
      uint32_t duration = 0;
      uint32_t sample_size = 0;
      uint64_t offset = 0;
      if (!sample_cursor_lookup(&info, &cursor, i, &duration, &sample_size, &offset)) break;
      if (i == 0 && offset != info.first_sample_offset) failure = "first sample misplaced";
      frames += duration;
    }
    // The presentation lies inside the media the tables give.
    const uint64_t start = info.presentation_start;
    const uint64_t end = info.presentation_end;
    if (failure == nullptr && frames != 0 &&
        (start >= frames || (end != kMediaEnd && (end <= start || end > frames)))) {
      failure = "presentation outside the media";
    }
  }
  movie_info_clear(&info);
  item_list_reading_clear(&reading);
  taglist_clear(&tags);
  return failure;
}

// The CAF reader alone: its chunk walk, packet table and text pairs, over a
// memory source that tells its size or not (the last byte's bit 1) and is
// read as a download or not (bit 0); then every packet placed by the cursor.
const char* caf_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxStreamInput) return nullptr;
  MemorySource memory{data, size, 0, false};
  ByteSource file = memory.source();
  const bool streamed = (data[size - 1] & 1) != 0;
  const bool sized = (data[size - 1] & 2) == 0;
  if (!sized) file.size = [](void*) -> uint64_t { return 0; };
  TagList tags{};
  MovieInfo info{};
  ItemListReading reading{&tags, {}, 0, {}};
  const ItemListReader lists{&item_list_read, &reading};
  Refusal refusal{};
  const bool parsed = caf_parse(&file, &info, streamed, lists, &refusal);
  const char* failure = nullptr;
  if (parsed == (refusal.reason != RefusalReason::kNone)) failure = "refusal without its reason";
  if (!parsed && (info.codec_data != nullptr || info.sizes.table != nullptr))
    failure = "a refused file keeps its tables";
  if (parsed && failure == nullptr) {
    if (info.sample_count != 0 && info.sizes.table == nullptr) failure = "packets without sizes";
    if (info.codec_data_length < kCodecDataMinLength) failure = "no room for the configuration";
    // A source that cannot tell its size leaves that to the seek there.
    if (sized && info.first_sample_offset > size) failure = "audio past the file";
    SampleCursor cursor;
    sample_cursor_reset(&cursor);
    uint64_t frames = 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < info.sample_count && failure == nullptr; ++i) {
      uint32_t duration = 0;
      uint32_t sample_size = 0;
      uint64_t offset = 0;
      if (!sample_cursor_lookup(&info, &cursor, i, &duration, &sample_size, &offset)) {
        failure = "a packet the cursor cannot place";
        break;
      }
      if (offset != info.first_sample_offset + bytes) failure = "packets not back to back";
      frames += duration;
      bytes += sample_size;
    }
    // Where the file tells its size, every packet lies inside it.
    if (failure == nullptr && sized && info.first_sample_offset + bytes > size)
      failure = "packets past the file";
    const uint64_t start = info.presentation_start;
    const uint64_t end = info.presentation_end;
    if (failure == nullptr && frames != 0 &&
        (start >= frames || (end != kMediaEnd && (end <= start || end > frames)))) {
      failure = "presentation outside the media";
    }
  }
  for (uint32_t i = 0; i < tags.count && failure == nullptr; ++i) {
    if (tags.pairs[i].name[0] == '\0' || tags.pairs[i].value[0] == '\0') failure = "empty text";
  }
  if (failure == nullptr && tags.count > 1024) failure = "more text pairs than kept";
  char* block = tag_block_from_list(&tags);
  if (failure == nullptr) failure = check_tag_block(block);
  mem_free(block);
  movie_info_clear(&info);
  item_list_reading_clear(&reading);
  taglist_clear(&tags);
  return failure;
}

namespace {

// A memory file the host's file:// download can open by name.
class MemoryFd {
 public:
  MemoryFd(const uint8_t* data, size_t size) : fd_(memfd_create("zova-fuzz", MFD_CLOEXEC)) {
    size_t done = 0;
    while (fd_ >= 0 && done < size) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok_ = fd_ >= 0 && done == size;
  }
  ~MemoryFd() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFd(const MemoryFd&) = delete;
  MemoryFd& operator=(const MemoryFd&) = delete;
  bool ok() const { return ok_; }
  std::string url() const { return "file:///proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
  bool ok_ = false;
};

}  // namespace

// The file's last bytes choose how much arrives at open, whether the size
// stays unknown, how much arrives after each read that found nothing, and
// whether the download ends well or fails once everything arrived.
const char* download_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxStreamInput) return nullptr;
  const Choices c(data, size);
  MemoryFd memory(data, size);
  if (!memory.ok()) return nullptr;

  ZovaDownloadControl control = {1, size * c.byte[1] / 255, 0, 0, UINT64_MAX, UINT64_MAX, 0, 0};
  control.unknown_size = (c.byte[2] & 3) != 0 ? 1 : 0;
  zova_test_set_download(&control);
  const HostStream stream =
      ZOVA_ALAC_StreamCreateURL(memory.url().c_str(), 0, c.flags, nullptr, nullptr);
  zova_test_set_download(nullptr);
  if (stream == 0) return check_refusal();
  HostFile file = zova_stream_file(stream);
  const char* failure = check_tag_block(zova_stream_tags(stream, zova::kTagsBlock));
  if (zova_stream_length(stream, 0) == ~uint64_t{0} && failure == nullptr) failure = "no length";
  const uint64_t step = 1 + size * (c.byte[3] % 16) / 64;
  static uint8_t buffer[65536];
  uint64_t delivered = 0;
  bool over = false;
  for (uint32_t i = 0; failure == nullptr && delivered < kMaxOutputBytes; ++i) {
    const uint32_t requested = kRequestSizes[(c.byte[4] + i) % 8];
    const uint32_t result = zova_stream_read(stream, buffer, requested);
    const uint32_t bytes = result & ~zova::kStreamEnded;
    if (bytes > requested) failure = "delivered more than requested";
    if (bytes % c.value_bytes != 0) failure = "delivered part of a value";
    if ((result & zova::kStreamEnded) != 0) break;
    delivered += bytes;
    if (bytes != 0 || requested < c.value_bytes) continue;
    // Nothing and no end: the download is behind, unless it is over.
    if (over) {
      failure = "neither delivered nor ended after the download ended";
    } else if (zova_download_release(file, step) >= size) {
      if ((c.byte[5] & 7) == 0) {
        zova_download_fail(file);
      } else {
        zova_download_finish(file);
      }
      over = true;
    }
    // A few seeks on the way, as the stream target makes: each lands on a
    // frame that is decoded again, so more would only repeat that work.
    if (i % 3 == 0 && i / 3 < 4 && failure == nullptr) {
      const uint64_t length = zova_stream_length(stream, 0);
      const uint64_t position = length / 256 * c.byte[6 + i % 2];
      (void)zova_stream_can_seek(stream, position, 0);
      const uint64_t landed = zova_stream_seek(stream, position, 0);
      if (landed != ~uint64_t{0} && landed > position) failure = "seek landed past the position";
    }
  }
  zova_stream_free(stream);
  return failure;
}

namespace {

// Big-endian atoms for the skeleton of a playable file.
void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}
std::vector<uint8_t> atom(const char* code, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  put32(&out, static_cast<uint32_t>(body.size() + 8));
  out.insert(out.end(), code, code + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (const uint32_t v : values) put32(&out, v);
  return out;
}

// ftyp, a movie with one ALAC track of two 4096-frame samples of 16 bytes and
// the given user data, then the media.
std::vector<uint8_t> playable_with(const std::vector<uint8_t>& user_data) {
  const std::vector<uint8_t> config = {0, 0, 0x10, 0, 0, 16, 40, 10, 14, 2, 0,    255,
                                       0, 0, 0,    0, 0, 0,  0,  0,  0,  0, 0xAC, 0x44};
  const std::vector<uint8_t> entry = atom("alac", join({{0, 0, 0, 0, 0, 0, 0, 1},
                                                        words({0, 0}),
                                                        {0, 2, 0, 16, 0, 0, 0, 0},
                                                        words({0xAC440000}),
                                                        atom("alac", join({words({0}), config}))}));
  const auto movie = [&](uint32_t chunk) {
    const std::vector<uint8_t> tables =
        join({atom("stsd", join({words({0, 1}), entry})), atom("stts", words({0, 1, 2, 4096})),
              atom("stsc", words({0, 1, 1, 2, 1})), atom("stsz", words({0, 0, 2, 16, 16})),
              atom("stco", words({0, 1, chunk}))});
    const std::vector<uint8_t> media =
        atom("mdia",
             join({atom("hdlr", join({words({0, 0}), {'s', 'o', 'u', 'n'}, words({0, 0, 0}), {0}})),
                   atom("minf", atom("stbl", tables))}));
    return atom("moov", join({atom("trak", media), user_data}));
  };
  const std::vector<uint8_t> type = atom("ftyp", join({{'M', '4', 'A', ' '}, words({0})}));
  const auto chunk = static_cast<uint32_t>(type.size() + movie(0).size() + 8);
  return join({type, movie(chunk), atom("mdat", std::vector<uint8_t>(32, 0))});
}

// The source of unknown length that the nested target reads from.
struct UnknownLength {
  const std::vector<uint8_t>* bytes;
  uint64_t position;
  static uint64_t length(void*) { return 0; }
  static void close(void*) {}
  static uint32_t read(void* buffer, uint32_t count, void* user) {
    auto* s = static_cast<UnknownLength*>(user);
    const uint64_t left = s->bytes->size() - std::min<uint64_t>(s->position, s->bytes->size());
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    if (n != 0) std::memcpy(buffer, s->bytes->data() + s->position, n);
    s->position += n;
    return n;
  }
  static int32_t seek(uint64_t position, void* user) {
    auto* s = static_cast<UnknownLength*>(user);
    if (position > s->bytes->size()) return 0;
    s->position = position;
    return 1;
  }
};

}  // namespace

// The first byte gives the depth (1 to 64 levels, alternating "meta", with its
// version word, and "ilst", outermost "meta"); the rest is the innermost
// atom's body. The file is opened from memory and from a source of unknown
// length; both must play its two frames' worth or refuse, with a sound tag block.
const char* nested_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return nullptr;
  const uint32_t levels = 1 + data[0] % 64;
  std::vector<uint8_t> inner(data + 1, data + size);
  for (uint32_t level = 0; level < levels; ++level) {
    const bool list = (levels - 1 - level) % 2 == 1;
    inner = list ? atom("ilst", inner) : atom("meta", join({words({0}), inner}));
  }
  const std::vector<uint8_t> file = playable_with(atom("udta", inner));
  static const UserFileProcs procs = {&UnknownLength::close, &UnknownLength::length,
                                      &UnknownLength::read, &UnknownLength::seek};
  for (int source = 0; source < 2; ++source) {
    UnknownLength user{&file, 0};
    const HostStream stream = source == 0
                                  ? ZOVA_ALAC_StreamCreateFile(1, file.data(), 0, file.size(), 0)
                                  : ZOVA_ALAC_StreamCreateFileUser(0, 0, &procs, &user);
    if (stream == 0) {
      if (const char* failure = check_refusal(); failure != nullptr) return failure;
      continue;
    }
    const char* failure = check_tag_block(zova_stream_tags(stream, zova::kTagsBlock));
    if (failure == nullptr) failure = read_some(stream, 2, data[0], kMaxOutputBytes);
    zova_stream_free(stream);
    if (failure != nullptr) return failure;
  }
  return nullptr;
}

}  // namespace fuzz
