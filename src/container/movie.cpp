#include "container/movie.h"

#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"
#include "common/refusal.h"

namespace {

enum class Walk { kOk, kReject, kFail };

constexpr uint64_t kUnknownPosition = ~uint64_t{0};
// The entry's fixed part, then the codec's own atom: its header, version and
// 24-byte configuration must all be there before the decoder may read them.
constexpr uint32_t kEntryFixedLength = 36;
constexpr uint32_t kEntryMinLength = 64;
constexpr uint32_t kCodecDataPrefix = 12;
// The most samples of one size for all a file of unknown size may claim: 2^20
// samples of 4096 frames are 27 hours at 44.1 kHz.
constexpr uint32_t kMaxUnsizedConstantSamples = 1u << 20;
// The codec's own atom: header, version and flags, then the configuration,
// whose first word is the frame length and whose rate sits at byte 20.
constexpr uint32_t kCodecAtomMinLength = 12 + 24;
constexpr uint32_t kConfigOffset = kCodecDataPrefix + 12;
constexpr uint32_t kConfigRateOffset = 20;
// The extra fields of QuickTime sound descriptions, after the 36 bytes every
// version has: four 32-bit words in version 1, 36 bytes in version 2.
constexpr uint32_t kSoundVersion1Extra = 16;
constexpr uint32_t kSoundVersion2Extra = 36;
// Track defaults of a fragmented movie are kept for this many tracks; a file
// with more "trex" entries than that is not one any muxer writes.
constexpr uint32_t kMaxTrackDefaults = 64;

struct TrackDefaults {
  uint32_t track_id;
  uint32_t duration;
  uint32_t size;
};

struct MovieState {
  const ByteSource* source;
  MovieInfo* info;
  ItemListReader lists;
  uint64_t media_data_position;  // kUnknownPosition while unknown
  uint64_t first_chunk_offset;
  // The most bytes the file can hold, as the source reports its size (all
  // ones when it cannot tell): no table or text may claim more than that.
  uint64_t file_size;
  bool media_data_seen;
  bool movie_walked;
  bool track_accepted;
  // Of the track being walked, then of the one taken.
  uint32_t walked_track_id;
  uint32_t walked_time_scale;
  uint32_t track_id;
  // Fragments: whether the movie says it has any, the defaults of each track,
  // and the capacities of the tables fragments grow.
  bool fragmented;
  uint32_t defaults_count;
  TrackDefaults defaults[kMaxTrackDefaults];
  // The fragments are walked twice: once counting their samples and runs, then
  // filling tables allocated once for exactly that many.
  bool counting;
  uint64_t fragment_samples;
  uint64_t fragment_runs;
  uint64_t run_bytes;  // of the runs met so far in this walk
  // Samples of runs without sizes of their own met so far in this walk.
  uint64_t unsized_samples;
  uint32_t sizes_capacity;
  uint32_t chunks_capacity;
  uint32_t runs_capacity;
  uint32_t last_duration;
  // Why the parse refused the file (null records nothing), and why the track
  // walked last was passed over: a movie whose tracks are all passed over
  // reports the reason of its first ALAC track, else of its first track that
  // gave one, else that it holds no ALAC track.
  Refusal* refusal;
  Refusal track_refusal;
  bool track_refusal_alac;
  Refusal walked_refusal;
  FourCC walked_format;  // 0 until the walked track's sample entry is read
  bool movie_damaged;
};

// Passes the walked track over for `reason`.
Walk pass_over(MovieState* state, RefusalReason reason, uint32_t value = 0) {
  refuse(&state->walked_refusal, reason, value);
  return Walk::kReject;
}

Walk out_of_memory(MovieState* state) {
  refuse(state->refusal, RefusalReason::kOutOfMemory);
  return Walk::kFail;
}

uint64_t bytes_left(const MovieState* state) {
  return atom_bytes_left(state->source, state->file_size);
}

void skip_rest(const ByteSource* file, uint64_t count) {
  if (count != 0) atom_skip(file, static_cast<int64_t>(count));
}

void drop_version_and_flags(const ByteSource* file) {
  for (int i = 0; i < 4; ++i) (void)atom_read_u8(file);
}

bool size_unknown(const MovieInfo* info) {
  return info->file_size == 0 || info->file_size == ~uint64_t{0};
}

// A block of `count` big-endian 32-bit words read from the file, null with
// *result set when there is none. The words are read in one host call into a
// block allocated at once, and words the host did not deliver are zero; but
// from a source that cannot tell its size, which no count can be checked
// against, the block grows only with the bytes that came, and a source that
// ends first refuses the file.
uint8_t* read_word_block(MovieState* state, uint32_t count, Walk* result) {
  const ByteSource* file = state->source;
  const uint32_t bytes = count * 4;
  if (!size_unknown(state->info)) {
    auto* raw = static_cast<uint8_t*>(mem_alloc_zeroed(bytes, 1));
    if (raw == nullptr) *result = out_of_memory(state);
    if (raw == nullptr) return nullptr;
    const uint32_t got = atom_read_bytes(file, bytes, raw);
    if (got < bytes) std::memset(raw + got, 0, bytes - got);
    return raw;
  }
  constexpr uint32_t kStep = 64 * 1024;
  uint8_t* raw = nullptr;
  uint32_t have = 0;
  while (have < bytes) {
    const uint32_t step = have > kStep ? have : kStep;
    const uint32_t next = bytes - have < step ? bytes : have + step;
    void* grown = mem_resize(raw, next);
    if (grown == nullptr) {
      mem_free(raw);
      *result = out_of_memory(state);
      return nullptr;
    }
    raw = static_cast<uint8_t*>(grown);
    const uint32_t got = atom_read_bytes(file, next - have, raw + have);
    have += got;
    if (have != next) {
      mem_free(raw);
      *result = pass_over(state, RefusalReason::kUnreadable);
      return nullptr;
    }
  }
  return raw;
}

// The words of a block from read_word_block one by one in host order through
// `store`, which may write over the block: each word is loaded before its own
// bytes are stored over.
template <typename Store>
void convert_words(const uint8_t* raw, uint32_t count, Store store) {
  for (uint32_t i = 0; i < count; ++i) store(i, load_be32(raw + size_t{i} * 4));
}

// The codec's own atom in the children of a QuickTime sound description
// (`length` bytes at `children`), directly or inside "wave"; null when none.
const uint8_t* find_codec_atom(const uint8_t* children, uint32_t length, int depth) {
  uint32_t at = 0;
  while (length - at >= 8) {
    const uint32_t size = load_be32(children + at);
    if (size < 8 || size > length - at) return nullptr;
    FourCC code;
    std::memcpy(&code, children + at + 4, sizeof code);
    const uint8_t kind = atom_kind_of(code);
    if (kind == kAtomAlac && size >= kCodecAtomMinLength) return children + at;
    if (kind == kAtomWave && depth == 0) {
      if (const uint8_t* inner = find_codec_atom(children + at + 8, size - 8, 1)) return inner;
    }
    at += size;
  }
  return nullptr;
}

Walk read_sample_description(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  MovieInfo* info = state->info;
  if (size < 16) return pass_over(state, RefusalReason::kDamagedMovie);
  drop_version_and_flags(file);
  const uint32_t entries = atom_read_u32(file);
  if (entries != 1) return pass_over(state, RefusalReason::kSampleEntryCount, entries);
  const uint32_t entry_size = atom_read_u32(file);
  // The entry must hold the codec configuration and lie inside its atom, so
  // that the block never takes bytes that belong to the next atom.
  if (entry_size < kEntryMinLength || entry_size > size - 16 ||
      entry_size - 4 > bytes_left(state)) {
    return pass_over(state, RefusalReason::kBadConfiguration);
  }

  info->format = atom_read_code(file);
  state->walked_format = info->format;
  atom_skip(file, 6);
  (void)atom_read_u16(file);  // data reference index
  const uint16_t version = atom_read_u16(file);
  (void)atom_read_u32(file);  // revision level
  (void)atom_read_u16(file);  // vendor
  info->channels = atom_read_u16(file);
  info->sample_size = atom_read_u16(file);
  (void)atom_read_u16(file);  // compression id
  (void)atom_read_u16(file);  // packet size
  info->sample_rate = atom_read_u16(file);
  atom_skip(file, 2);

  mem_free(info->codec_data);
  info->codec_data_length = 0;
  info->codec_data = static_cast<uint8_t*>(mem_alloc_zeroed(entry_size - 16, 1));
  if (info->codec_data == nullptr) return out_of_memory(state);
  info->codec_data_length = entry_size - 16;
  (void)atom_read_bytes(file, entry_size - kEntryFixedLength, info->codec_data + kCodecDataPrefix);
  info->format_read = 1;
  if (atom_kind_of(info->format) != kAtomAlac) return Walk::kReject;  // no reason: not ours
  if (version == 1 || version == 2) {
    // A QuickTime sound description: more fields before the children, and
    // the codec's atom among them or inside "wave". The block is rebuilt so
    // that the configuration sits where it does in an MP4 entry.
    const uint32_t extra = version == 1 ? kSoundVersion1Extra : kSoundVersion2Extra;
    const uint32_t tail = entry_size - kEntryFixedLength;
    if (tail < extra) return pass_over(state, RefusalReason::kBadConfiguration);
    const uint8_t* codec =
        find_codec_atom(info->codec_data + kCodecDataPrefix + extra, tail - extra, 0);
    if (codec == nullptr) return pass_over(state, RefusalReason::kBadConfiguration);
    const uint32_t codec_size = load_be32(codec);
    std::memmove(info->codec_data + kCodecDataPrefix, codec, codec_size);
    info->codec_data_length = kCodecDataPrefix + codec_size;
  }
  skip_rest(file, size - 16 - entry_size);
  return Walk::kOk;
}

Walk read_time_to_sample(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  MovieInfo* info = state->info;
  if (size < 16) return pass_over(state, RefusalReason::kDamagedMovie);
  drop_version_and_flags(file);
  const uint32_t count = atom_read_u32(file);
  if (count > (size - 16) / 8 || count * 8 > bytes_left(state)) {
    return pass_over(state, RefusalReason::kTableTooLarge);
  }
  mem_free(info->time_to_sample);
  info->time_to_sample = nullptr;
  info->time_to_sample_count = 0;
  if (count != 0) {
    Walk result = Walk::kOk;
    uint8_t* raw = read_word_block(state, count * 2, &result);
    if (raw == nullptr) return result;
    auto* entries = reinterpret_cast<TimeToSampleEntry*>(raw);
    convert_words(raw, count * 2, [entries](uint32_t i, uint32_t word) {
      if (i % 2 == 0) {
        entries[i / 2].count = word;
      } else {
        entries[i / 2].duration = word;
      }
    });
    info->time_to_sample = entries;
    info->time_to_sample_count = count;
  }
  skip_rest(file, size - 16 - count * 8);
  return Walk::kOk;
}

// The first `count` 16-bit sizes of a block that holds 4 bytes for each made
// 32-bit, from the back: each is loaded before its bytes are stored over.
void widen_in_place(uint8_t* table, uint32_t count) {
  for (uint32_t i = count; i-- > 0;) {
    uint16_t narrow = 0;
    std::memcpy(&narrow, table + size_t{i} * 2, sizeof narrow);
    const uint32_t wide = narrow;
    std::memcpy(table + size_t{i} * 4, &wide, sizeof wide);
  }
}

// The last words of a table of sizes go through a buffer of this many.
constexpr uint32_t kSizeTailWords = 64;

// From round (done, n) of read_known_sizes, whose word j (sample m = done + j)
// is the first size above 65535: the table made 32-bit, the sizes before m
// widened, this round's words from j on moved into place and the rest of the
// table read into place. `raw` holds the round's words, at `raw_at` in the
// table (or in a buffer of the caller's, when raw_at is SIZE_MAX).
Walk widen_known_sizes(MovieState* state, uint8_t* table, uint32_t count, uint32_t done, uint32_t n,
                       uint32_t j, const uint8_t* raw, size_t raw_at, bool ended) {
  const uint32_t m = done + j;
  void* grown = mem_resize(table, size_t{count} * 4);
  if (grown == nullptr) {
    mem_free(table);
    return out_of_memory(state);
  }
  table = static_cast<uint8_t*>(grown);
  if (raw_at != SIZE_MAX) raw = table + raw_at;
  // The round's words end at or before the table's old end, and start after
  // the 16-bit sizes: neither move below overwrites what is still to be read.
  std::memmove(table + size_t{m} * 4, raw + size_t{j} * 4, size_t{n - j} * 4);
  widen_in_place(table, m);
  const uint32_t rest = count - done - n;
  uint8_t* rest_at = table + (size_t{done} + n) * 4;
  const uint32_t got = ended ? 0 : atom_read_bytes(state->source, rest * 4, rest_at);
  if (got < rest * 4) std::memset(rest_at + got, 0, rest * 4 - got);
  for (uint32_t i = m; i < count; ++i) {
    const uint32_t wide = load_be32(table + size_t{i} * 4);
    std::memcpy(table + size_t{i} * 4, &wide, sizeof wide);
  }
  state->info->sample_sizes = reinterpret_cast<uint32_t*>(table);
  state->info->sample_count = count;
  return Walk::kOk;
}

// The `count` sizes of a table from a source that tells its size, read into
// 16-bit entries while every size fits (as frames of one or two channels
// always do), so that the parse never holds more than the table it keeps.
// The file's words are read into the free end of the table, half of what is
// left at a time, and stored to the front as they are converted: an entry
// never reaches a word not yet loaded. The last words go through a buffer of
// their own. At the first size above 65535 the table becomes 32-bit. Words
// the host does not deliver are zero.
Walk read_known_sizes(MovieState* state, uint32_t count) {
  auto* table = static_cast<uint8_t*>(mem_alloc_zeroed(count, 2));
  if (table == nullptr) return out_of_memory(state);
  uint8_t tail[kSizeTailWords * 4];
  bool ended = false;
  for (uint32_t done = 0; done < count;) {
    const uint32_t left = count - done;
    const bool last = left <= kSizeTailWords;
    const uint32_t n = last ? left : left / 2;
    const size_t raw_at = last ? SIZE_MAX : size_t{count} * 2 - size_t{n} * 4;
    uint8_t* raw = last ? tail : table + raw_at;
    const uint32_t got = ended ? 0 : atom_read_bytes(state->source, n * 4, raw);
    if (got < n * 4) {
      std::memset(raw + got, 0, n * 4 - got);
      ended = true;
    }
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t size = load_be32(raw + size_t{j} * 4);
      if (size > UINT16_MAX) {
        return widen_known_sizes(state, table, count, done, n, j, raw, raw_at, ended);
      }
      const auto narrow = static_cast<uint16_t>(size);
      std::memcpy(table + (size_t{done} + j) * 2, &narrow, sizeof narrow);
    }
    done += n;
  }
  state->info->narrow_sample_sizes = reinterpret_cast<uint16_t*>(table);
  state->info->sample_count = count;
  return Walk::kOk;
}

Walk read_sample_sizes(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  MovieInfo* info = state->info;
  if (size < 20) return pass_over(state, RefusalReason::kDamagedMovie);
  drop_version_and_flags(file);
  const uint32_t constant = atom_read_u32(file);
  const uint32_t count = atom_read_u32(file);
  if (constant != 0) {
    // Every sample takes `constant` bytes of the file: more of them than the
    // file can hold is a count no real track has.
    if (uint64_t{count} * constant > state->file_size) {
      return pass_over(state, RefusalReason::kTableTooLarge);
    }
    // With a size the source cannot tell, nothing in the file backs such a
    // count: it is capped, so that the walks over the samples stay short.
    if (size_unknown(info) && count > kMaxUnsizedConstantSamples) {
      return pass_over(state, RefusalReason::kTableTooLarge);
    }
    mem_free(info->sample_sizes);
    mem_free(info->narrow_sample_sizes);
    info->sample_sizes = nullptr;
    info->narrow_sample_sizes = nullptr;
    info->sample_count = count;
    info->constant_sample_size = constant;
    skip_rest(file, size - 20);
    return Walk::kOk;
  }
  if (count > (size - 20) / 4 || count * 4 > bytes_left(state)) {
    return pass_over(state, RefusalReason::kTableTooLarge);
  }
  mem_free(info->sample_sizes);
  mem_free(info->narrow_sample_sizes);
  info->sample_sizes = nullptr;
  info->narrow_sample_sizes = nullptr;
  info->sample_count = 0;
  info->constant_sample_size = 0;
  if (count != 0 && !size_unknown(info)) {
    const Walk result = read_known_sizes(state, count);
    if (result != Walk::kOk) return result;
  } else if (count != 0) {
    // Read as the bytes come (and narrowed, where they fit, once the parse is over).
    Walk result = Walk::kOk;
    uint8_t* raw = read_word_block(state, count, &result);
    if (raw == nullptr) return result;
    auto* sizes = reinterpret_cast<uint32_t*>(raw);
    convert_words(raw, count, [sizes](uint32_t i, uint32_t word) { sizes[i] = word; });
    info->sample_sizes = sizes;
    info->sample_count = count;
  }
  skip_rest(file, size - 20 - count * 4);
  return Walk::kOk;
}

// The chunk offsets ("stco", or "co64" with 64-bit entries). Entries beyond
// what the atom or the file holds are not read: the samples they would place
// follow the last placed one back to back.
Walk read_chunk_offsets(MovieState* state, uint32_t size, bool wide) {
  const ByteSource* file = state->source;
  MovieInfo* info = state->info;
  if (size < 16) return pass_over(state, RefusalReason::kDamagedMovie);
  drop_version_and_flags(file);
  const uint32_t count = atom_read_u32(file);
  // The one entry used must lie inside the atom, not in the bytes after it.
  const uint32_t width = wide ? 8 : 4;
  if (count != 0 && size < 16 + width) return pass_over(state, RefusalReason::kDamagedMovie);
  uint32_t held = (size - 16) / width;
  if (held > bytes_left(state) / width) held = bytes_left(state) / width;
  if (held > count) held = count;
  mem_free(info->chunk_offsets);
  info->chunk_offsets = nullptr;
  info->chunk_count = 0;
  if (held != 0) {
    const uint32_t word_count = held * (width / 4);
    uint64_t* offsets = nullptr;
    if (size_unknown(info)) {
      // The entries first, as they arrive; then the table, from what came.
      Walk result = Walk::kOk;
      uint8_t* raw = read_word_block(state, word_count, &result);
      if (raw == nullptr) return result;
      offsets = static_cast<uint64_t*>(mem_alloc_zeroed(held, sizeof(uint64_t)));
      for (uint32_t i = 0; offsets != nullptr && i < held; ++i) {
        const uint8_t* entry = raw + size_t{i} * width;
        offsets[i] = wide ? load_be64(entry) : load_be32(entry);
      }
      mem_free(raw);
      if (offsets == nullptr) return out_of_memory(state);
    } else {
      offsets = static_cast<uint64_t*>(mem_alloc_zeroed(held, sizeof(uint64_t)));
      if (offsets == nullptr) return out_of_memory(state);
      // Read as 32-bit words into the upper half of the block, then widened in
      // place from the front: each word is loaded before its bytes are stored over.
      auto* words = reinterpret_cast<uint8_t*>(offsets) + size_t{held} * 8 - size_t{held} * width;
      const uint32_t got = atom_read_bytes(file, word_count * 4, words);
      if (got < word_count * 4) std::memset(words + got, 0, word_count * 4 - got);
      for (uint32_t i = 0; i < held; ++i) {
        const uint8_t* entry = words + size_t{i} * width;
        offsets[i] = wide ? load_be64(entry) : load_be32(entry);
      }
    }
    info->chunk_offsets = offsets;
    info->chunk_count = held;
  }
  if (count != 0) state->first_chunk_offset = held != 0 ? info->chunk_offsets[0] : 0;
  skip_rest(file, size - 16 - held * width);
  return Walk::kOk;
}

// The sample-to-chunk table ("stsc"): how many samples each run of chunks
// holds. Entries beyond what the atom or the file holds are not read.
Walk read_sample_to_chunk(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  MovieInfo* info = state->info;
  if (size < 16) return pass_over(state, RefusalReason::kDamagedMovie);
  drop_version_and_flags(file);
  const uint32_t count = atom_read_u32(file);
  uint32_t held = (size - 16) / 12;
  if (held > bytes_left(state) / 12) held = bytes_left(state) / 12;
  if (held > count) held = count;
  mem_free(info->sample_to_chunk);
  info->sample_to_chunk = nullptr;
  info->sample_to_chunk_count = 0;
  if (held != 0) {
    Walk result = Walk::kOk;
    uint8_t* raw = read_word_block(state, held * 3, &result);
    if (raw == nullptr) return result;
    auto* entries = reinterpret_cast<SampleToChunkEntry*>(raw);
    convert_words(raw, held * 3, [entries](uint32_t i, uint32_t word) {
      if (i % 3 == 0) {
        entries[i / 3].first_chunk = word;
      } else if (i % 3 == 1) {
        entries[i / 3].samples_per_chunk = word;
      }
    });
    info->sample_to_chunk = entries;
    info->sample_to_chunk_count = held;
  }
  skip_rest(file, size - 16 - held * 12);
  return Walk::kOk;
}

// Table atoms hold at most a few entries per sample: one over 4 GiB is not a
// table, whatever it claims.
bool fits_table(uint64_t size) {
  return size <= UINT32_MAX;
}

Walk walk_sample_table(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (!fits_table(child.size)) return pass_over(state, RefusalReason::kTableTooLarge);
    const auto whole = static_cast<uint32_t>(child.size);
    Walk result = Walk::kOk;
    switch (child.kind) {
      case kAtomStsd:
        result = read_sample_description(state, whole);
        break;
      case kAtomStts:
        result = read_time_to_sample(state, whole);
        break;
      case kAtomStsz:
        result = read_sample_sizes(state, whole);
        break;
      case kAtomStco:
      case kAtomCo64:
        result = read_chunk_offsets(state, whole, child.kind == kAtomCo64);
        break;
      case kAtomStsc:
        result = read_sample_to_chunk(state, whole);
        break;
      default:
        return pass_over(state, RefusalReason::kDamagedMovie);
    }
    if (result != Walk::kOk) return result;
  }
  return children.damaged ? pass_over(state, RefusalReason::kDamagedMovie) : Walk::kOk;
}

Walk walk_media_information(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  if (size == 0) return pass_over(state, RefusalReason::kDamagedMovie);
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomStbl) {
      const Walk result = walk_sample_table(state, child.size - child.header_length);
      if (result != Walk::kOk) return result;
      skip_rest(file, children.left);
      return Walk::kOk;
    }
    atom_skip_child(file, child);
  }
  return Walk::kReject;
}

// The 32-bit field that follows the version, the flags and two times (32 or
// 64 bits each, by the version) in a media or track header; 0 when the atom
// is too short to hold it. The rest of the atom is skipped.
uint32_t read_field_after_times(const ByteSource* file, const AtomChild& child) {
  const uint64_t body = child.size - child.header_length;
  const uint8_t version = atom_read_u8(file);
  const uint64_t before = version == 1 ? 3 + 16 : 3 + 8;
  if (body < before + 1 + 4) {
    skip_rest(file, body - 1);
    return 0;
  }
  atom_skip(file, static_cast<int64_t>(before));
  const uint32_t field = atom_read_u32(file);
  skip_rest(file, body - 1 - before - 4);
  return field;
}

// The media header: the time scale the track's durations count in.
void read_media_header(MovieState* state, const AtomChild& child) {
  state->walked_time_scale = read_field_after_times(state->source, child);
}

// The track header: the track's number, which its fragments refer to.
void read_track_header(MovieState* state, const AtomChild& child) {
  state->walked_track_id = read_field_after_times(state->source, child);
}

Walk walk_media(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomHdlr) {
      atom_skip_child(file, child);
    } else if (child.kind == kAtomMdhd) {
      read_media_header(state, child);
    } else if (child.kind == kAtomMinf) {
      const Walk result = walk_media_information(state, child.size - child.header_length);
      if (result != Walk::kOk) return result;
    } else {
      return pass_over(state, RefusalReason::kDamagedMovie);
    }
  }
  return children.damaged ? pass_over(state, RefusalReason::kDamagedMovie) : Walk::kOk;
}

// Keeps why a track was passed over, for a movie that turns out to hold no
// track to take.
void note_passed_track(MovieState* state) {
  Refusal* kept = &state->track_refusal;
  if (state->walked_format != 0 && kept->format_count < 4) {
    kept->formats[kept->format_count++] = state->walked_format;
  }
  const bool alac = state->walked_format != 0 && atom_kind_of(state->walked_format) == kAtomAlac;
  const RefusalReason reason = state->walked_refusal.reason;
  if (reason == RefusalReason::kNone || state->track_refusal_alac) return;
  if (alac || kept->reason == RefusalReason::kNone) {
    kept->reason = reason;
    kept->value = state->walked_refusal.value;
    state->track_refusal_alac = alac;
  }
}

// kOk when the track is taken, kReject when not (the file is then at the
// track's end), kFail when the parse cannot go on.
Walk walk_track(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  // Chunks belong to their own track: a track passed over leaves none behind.
  MovieInfo* info = state->info;
  mem_free(info->chunk_offsets);
  mem_free(info->sample_to_chunk);
  info->chunk_offsets = nullptr;
  info->sample_to_chunk = nullptr;
  info->chunk_count = 0;
  info->sample_to_chunk_count = 0;
  state->walked_track_id = 0;
  state->walked_time_scale = 0;
  state->walked_refusal = Refusal{};
  state->walked_format = 0;
  const uint64_t track_end = atom_tell(file) + size;
  Walk result = Walk::kOk;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (result == Walk::kOk && atom_next_child(&children, &child)) {
    if (child.kind == kAtomMdia) {
      result = walk_media(state, child.size - child.header_length);
    } else if (child.kind == kAtomTkhd) {
      read_track_header(state, child);
    } else {
      atom_skip_child(file, child);
    }
  }
  if (children.damaged) result = pass_over(state, RefusalReason::kDamagedMovie);
  if (result == Walk::kReject) {
    (void)atom_seek(file, track_end);
    note_passed_track(state);
  }
  if (result == Walk::kOk) {
    state->track_id = state->walked_track_id;
    info->media_time_scale = state->walked_time_scale;
  }
  return result;
}

void walk_meta(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  const uint64_t meta_end = atom_tell(file) + size;
  const uint64_t whole = size + 8;
  (void)atom_read_u32(file);  // version and flags
  uint64_t total = 0;
  ItemListPlace place{};
  place.file_size = state->file_size;
  for (;;) {
    const uint64_t child_start = atom_tell(file);
    const AtomHeader child = atom_read_header(file);
    const uint32_t h = child.header_length;
    if (child.size <= h + 4 || child.size > whole) break;
    // No child is read past the end of the meta atom, whatever its size says.
    const uint64_t child_end = std::min(child_start + child.size, meta_end);
    if (code_equal(child.code, fourcc("keys"))) {
      // Names the items of the lists after it in this meta atom.
      place.keys_position = child_start + h;
      const uint64_t keys_size =
          child_end > place.keys_position ? child_end - place.keys_position : 0;
      place.keys_size = keys_size <= UINT32_MAX ? static_cast<uint32_t>(keys_size) : 0;
    }
    if (child.kind == kAtomIlst) {
      if (state->lists.read != nullptr) {
        place.byte_count = child.size - h - 4;
        place.end = child_end;
        state->lists.read(state->lists.user, file, &place);
      }
      // The list's own items decide where its walk stops; the next child
      // starts where the list says it ends.
      (void)atom_seek(file, child_start + child.size);
    } else {
      atom_skip(file, static_cast<int64_t>(child.size - h));
    }
    total += child.size;
    if (whole < 4 + h || total >= whole - 4 - h) break;
  }
  (void)atom_seek(file, meta_end);
}

void walk_user_data(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  const uint64_t user_data_end = atom_tell(file) + size;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomMeta) {
      walk_meta(state, child.size - child.header_length);
    } else {
      atom_skip_child(file, child);
    }
  }
  (void)atom_seek(file, user_data_end);
}

// The movie's fragment defaults: one "trex" per track.
void walk_movie_extends(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  state->fragmented = true;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    const uint64_t body = child.size - child.header_length;
    if (child.kind == kAtomTrex && body >= 24 && state->defaults_count < kMaxTrackDefaults) {
      TrackDefaults& d = state->defaults[state->defaults_count++];
      drop_version_and_flags(file);
      d.track_id = atom_read_u32(file);
      (void)atom_read_u32(file);  // sample description index
      d.duration = atom_read_u32(file);
      d.size = atom_read_u32(file);
      (void)atom_read_u32(file);  // flags
      skip_rest(file, body - 24);
    } else {
      atom_skip_child(file, child);
    }
  }
}

bool walk_movie(MovieState* state, uint64_t size) {
  const ByteSource* file = state->source;
  if (size == 0) return false;  // no track: the caller says so
  state->track_accepted = false;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    const uint64_t body = child.size - child.header_length;
    if (child.kind == kAtomTrak && !state->track_accepted) {
      const Walk result = walk_track(state, body);
      if (result == Walk::kFail) return false;
      if (result == Walk::kOk) state->track_accepted = true;
    } else if (child.kind == kAtomUdta) {
      walk_user_data(state, body);
    } else if (child.kind == kAtomMvex) {
      walk_movie_extends(state, body);
    } else {
      atom_skip_child(file, child);
    }
  }
  state->movie_damaged = children.damaged;
  return !children.damaged;
}

// --- Fragments ---------------------------------------------------------------

// Adds one sample of a fragment run to the track's sizes; its duration only
// counts as the last one seen (all but the last frame hold the frame length).
bool add_sample(MovieState* state, uint32_t duration, uint32_t size) {
  if (state->counting) {
    ++state->fragment_samples;
    return true;
  }
  MovieInfo* info = state->info;
  if (info->sample_count >= state->sizes_capacity) return false;
  info->sample_sizes[info->sample_count++] = size;
  state->last_duration = duration;
  return true;
}

// Adds a run of `count` samples starting at `offset` as one more chunk.
bool add_chunk(MovieState* state, uint64_t offset, uint32_t count) {
  if (state->counting) {
    ++state->fragment_runs;
    return true;
  }
  MovieInfo* info = state->info;
  const uint32_t c = info->chunk_count;
  if (c >= state->chunks_capacity) return false;
  info->chunk_offsets[c] = offset;
  info->chunk_count = c + 1;
  const uint32_t r = info->sample_to_chunk_count;
  if (r != 0 && info->sample_to_chunk[r - 1].samples_per_chunk == count) return true;
  if (r >= state->runs_capacity) return false;
  info->sample_to_chunk[r] = SampleToChunkEntry{c + 1, count, 1};
  info->sample_to_chunk_count = r + 1;
  return true;
}

// Resizes an owned table to `count` entries; false when it cannot be had.
template <typename T>
bool resize_table(T** table, uint64_t count) {
  size_t bytes = 0;
  if (count == 0) return true;
  if (!mem_size_mul(count, sizeof(T), &bytes) || count > UINT32_MAX) return false;
  void* grown = mem_resize(*table, bytes);
  if (grown == nullptr) return false;
  *table = static_cast<T*>(grown);
  return true;
}

// Makes room for what the counting walk found: the movie's own samples keep
// their sizes (made one per sample when they shared one), the fragments' are
// added after them.
bool make_room(MovieState* state) {
  MovieInfo* info = state->info;
  const uint64_t samples = uint64_t{info->sample_count} + state->fragment_samples;
  const uint64_t chunks = uint64_t{info->chunk_count} + state->fragment_runs;
  const uint64_t runs = uint64_t{info->sample_to_chunk_count} + state->fragment_runs;
  if (samples > UINT32_MAX || chunks > UINT32_MAX || runs > UINT32_MAX) return false;
  if (info->narrow_sample_sizes != nullptr) {
    // The fragments' sizes are added as 32-bit entries (and narrowed again,
    // where they fit, once the parse is over): the movie's are widened.
    size_t bytes = 0;
    if (!mem_size_mul(samples, sizeof(uint32_t), &bytes)) return false;
    void* grown = mem_resize(info->narrow_sample_sizes, bytes);
    if (grown == nullptr) return false;
    auto* table = static_cast<uint8_t*>(grown);
    widen_in_place(table, info->sample_count);
    info->narrow_sample_sizes = nullptr;
    info->sample_sizes = reinterpret_cast<uint32_t*>(table);
  } else if (info->sample_sizes == nullptr && samples != 0) {
    auto* sizes = static_cast<uint32_t*>(mem_alloc_zeroed(samples, sizeof(uint32_t)));
    if (sizes == nullptr) return false;
    for (uint32_t i = 0; i < info->sample_count; ++i) sizes[i] = info->constant_sample_size;
    info->sample_sizes = sizes;
    info->constant_sample_size = 0;
  } else if (!resize_table(&info->sample_sizes, samples)) {
    return false;
  }
  if (!resize_table(&info->chunk_offsets, chunks) || !resize_table(&info->sample_to_chunk, runs)) {
    return false;
  }
  state->sizes_capacity = static_cast<uint32_t>(samples);
  state->chunks_capacity = static_cast<uint32_t>(chunks);
  state->runs_capacity = static_cast<uint32_t>(runs);
  return true;
}

// What a track fragment header sets for its runs.
struct FragmentDefaults {
  uint64_t base;
  uint32_t duration;
  uint32_t size;
};

constexpr uint32_t kTfhdBaseOffset = 0x1;
constexpr uint32_t kTfhdDescription = 0x2;
constexpr uint32_t kTfhdDuration = 0x8;
constexpr uint32_t kTfhdSize = 0x10;
constexpr uint32_t kTfhdFlags = 0x20;
constexpr uint32_t kTfhdBaseIsMoof = 0x20000;
constexpr uint32_t kTrunDataOffset = 0x1;
constexpr uint32_t kTrunFirstFlags = 0x4;
constexpr uint32_t kTrunDuration = 0x100;
constexpr uint32_t kTrunSize = 0x200;
constexpr uint32_t kTrunFlags = 0x400;
constexpr uint32_t kTrunCompositionOffset = 0x800;

// One track run: its samples, from the position its data offset names (or
// where the run before it ended), into the tables. kReject when the run
// cannot be inside the file: the fragment walk then ends.
Walk read_track_run(MovieState* state, uint64_t body, const FragmentDefaults& defaults,
                    uint64_t* data_at) {
  const ByteSource* file = state->source;
  if (body < 8) return Walk::kReject;
  const uint32_t flags = atom_read_u32(file) & 0xFFFFFF;
  const uint32_t count = atom_read_u32(file);
  uint64_t used = 8;
  if ((flags & kTrunDataOffset) != 0) {
    if (body < used + 4) return Walk::kReject;
    const auto offset = static_cast<int32_t>(atom_read_u32(file));
    *data_at = defaults.base + static_cast<uint64_t>(static_cast<int64_t>(offset));
    used += 4;
  }
  if ((flags & kTrunFirstFlags) != 0) {
    if (body < used + 4) return Walk::kReject;
    (void)atom_read_u32(file);
    used += 4;
  }
  const bool own_duration = (flags & kTrunDuration) != 0;
  const bool own_size = (flags & kTrunSize) != 0;
  const uint32_t per_sample = (own_duration ? 4 : 0) + (own_size ? 4 : 0) +
                              ((flags & kTrunFlags) != 0 ? 4 : 0) +
                              ((flags & kTrunCompositionOffset) != 0 ? 4 : 0);
  // Every sample's fields are inside the atom; samples without sizes of
  // their own take at least 4 bytes of the file each (no frame is smaller).
  if (per_sample != 0 && count > (body - used) / per_sample) return Walk::kReject;
  if (!own_size && (defaults.size < 4 || uint64_t{count} * defaults.size > state->file_size)) {
    return Walk::kReject;
  }
  // With a size the source cannot tell, samples without sizes of their own
  // are backed by nothing in the file: capped as one size for all is.
  if (!own_size && size_unknown(state->info)) {
    state->unsized_samples += count;
    if (state->unsized_samples > kMaxUnsizedConstantSamples) return Walk::kReject;
  }
  // The samples' own fields, read a block at a time; first to find the run's
  // size, then, once it is known to lie inside the file, to add its samples.
  const uint64_t entries_at = atom_tell(file);
  uint64_t run_bytes = 0;
  auto each_sample = [&](auto take) {
    uint8_t block[4096];
    const uint32_t per_block = per_sample == 0 ? count : sizeof block / per_sample;
    for (uint32_t done = 0; done < count;) {
      const uint32_t n = count - done < per_block ? count - done : per_block;
      if (per_sample != 0) {
        std::memset(block, 0, sizeof block);
        // Fields a source of unknown size did not deliver end the walk.
        if (atom_read_bytes(file, n * per_sample, block) != n * per_sample &&
            size_unknown(state->info)) {
          return false;
        }
      }
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* fields = block + size_t{i} * per_sample;
        const uint32_t duration = own_duration ? load_be32(fields) : defaults.duration;
        const uint32_t size = own_size ? load_be32(fields + (own_duration ? 4 : 0)) : defaults.size;
        if (!take(duration, size)) return false;
      }
      done += n;
    }
    return true;
  };
  if (!each_sample([&](uint32_t, uint32_t size) {
        run_bytes += size;
        return true;
      })) {
    return Walk::kReject;
  }
  // No sample may lie outside the file, and the runs together may not claim
  // more bytes than the file holds: in a real file no two samples share bytes.
  if (*data_at > state->file_size || run_bytes > state->file_size - *data_at ||
      run_bytes > state->file_size - state->run_bytes) {
    return Walk::kReject;
  }
  state->run_bytes += run_bytes;
  if (count != 0) {
    // The tables were sized by the counting walk: a run beyond them ends it.
    if (!add_chunk(state, *data_at, count) || !atom_seek(file, entries_at)) return Walk::kReject;
    if (!each_sample(
            [&](uint32_t duration, uint32_t size) { return add_sample(state, duration, size); })) {
      return Walk::kReject;
    }
  }
  *data_at += run_bytes;
  skip_rest(file, body - used - uint64_t{per_sample} * count);
  return Walk::kOk;
}

// One track fragment: runs of the track taken are added, others passed over.
Walk walk_track_fragment(MovieState* state, uint64_t size, uint64_t moof_start,
                         uint64_t* previous_end) {
  const ByteSource* file = state->source;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  FragmentDefaults defaults{};
  uint64_t data_at = 0;
  bool ours = false;
  while (atom_next_child(&children, &child)) {
    const uint64_t body = child.size - child.header_length;
    if (child.kind == kAtomTfhd && body >= 8) {
      const uint32_t flags = atom_read_u32(file) & 0xFFFFFF;
      const uint32_t track_id = atom_read_u32(file);
      ours = track_id == state->track_id;
      const uint64_t wanted =
          8 + ((flags & kTfhdBaseOffset) != 0 ? 8 : 0) + ((flags & kTfhdDescription) != 0 ? 4 : 0) +
          ((flags & kTfhdDuration) != 0 ? 4 : 0) + ((flags & kTfhdSize) != 0 ? 4 : 0) +
          ((flags & kTfhdFlags) != 0 ? 4 : 0);
      if (!ours || body < wanted) {
        ours = false;
        skip_rest(file, body - 8);
        continue;
      }
      // Without an offset of its own, a fragment's data starts at its movie
      // fragment (when it says so, or as the first), else where the track
      // fragment before it ended.
      defaults.base = (flags & kTfhdBaseIsMoof) != 0 ? moof_start : *previous_end;
      if ((flags & kTfhdBaseOffset) != 0) defaults.base = atom_read_u64(file);
      if ((flags & kTfhdDescription) != 0) (void)atom_read_u32(file);
      defaults.duration = 0;
      defaults.size = 0;
      for (uint32_t i = 0; i < state->defaults_count; ++i) {
        if (state->defaults[i].track_id == track_id) {
          defaults.duration = state->defaults[i].duration;
          defaults.size = state->defaults[i].size;
        }
      }
      if ((flags & kTfhdDuration) != 0) defaults.duration = atom_read_u32(file);
      if ((flags & kTfhdSize) != 0) defaults.size = atom_read_u32(file);
      if ((flags & kTfhdFlags) != 0) (void)atom_read_u32(file);
      skip_rest(file, body - wanted);
      data_at = defaults.base;
    } else if (child.kind == kAtomTrun && ours) {
      const Walk result = read_track_run(state, body, defaults, &data_at);
      if (result != Walk::kOk) return result;
      *previous_end = data_at;
    } else {
      atom_skip_child(file, child);
    }
  }
  return children.damaged ? Walk::kReject : Walk::kOk;
}

Walk walk_movie_fragment(MovieState* state, uint64_t size, uint64_t moof_start) {
  const ByteSource* file = state->source;
  AtomChildren children = atom_children(file, size);
  AtomChild child;
  uint64_t previous_end = moof_start;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomTraf) {
      const Walk result =
          walk_track_fragment(state, child.size - child.header_length, moof_start, &previous_end);
      if (result != Walk::kOk) return result;
    } else {
      atom_skip_child(file, child);
    }
  }
  return children.damaged ? Walk::kReject : Walk::kOk;
}

// Every movie fragment after the movie, to the end of the file. False when
// memory runs out; a damaged fragment ends the walk with what came before.
bool walk_fragments_once(MovieState* state, uint64_t position) {
  const ByteSource* file = state->source;
  for (;;) {
    if (!atom_seek(file, position)) return true;
    const AtomHeader header = atom_read_header(file);
    if (atom_at_end(file) != 0) return true;
    const uint64_t size = header.size == 0 ? state->file_size - position : header.size;
    if (size < header.header_length || size > state->file_size - position) return true;
    if (header.kind == kAtomMoof) {
      const Walk result = walk_movie_fragment(state, size - header.header_length, position);
      if (result == Walk::kFail) return false;
      if (result == Walk::kReject) return true;
    }
    position += size;
  }
}

bool walk_fragments(MovieState* state, uint64_t position) {
  MovieInfo* info = state->info;
  // Samples that shared one size below 4 bytes could each take 4 bytes of
  // memory for a byte of the file once they get a size of their own; no real
  // frame is that small.
  if (info->sample_sizes == nullptr && info->narrow_sample_sizes == nullptr &&
      info->sample_count != 0 && info->constant_sample_size < 4) {
    return true;
  }
  state->counting = true;
  if (!walk_fragments_once(state, position)) return false;
  if (state->fragment_samples == 0) return true;
  state->counting = false;
  state->run_bytes = 0;
  state->unsized_samples = 0;
  if (!make_room(state)) return false;
  const uint32_t before = info->sample_count;
  if (!walk_fragments_once(state, position)) return false;
  // The fragments' durations: one entry, which the frame length replaces for
  // every sample but the last.
  const uint32_t added = info->sample_count - before;
  if (added == 0) return true;
  if (!resize_table(&info->time_to_sample, uint64_t{info->time_to_sample_count} + 1)) {
    return false;
  }
  info->time_to_sample[info->time_to_sample_count++] =
      TimeToSampleEntry{added, state->last_duration};
  return true;
}

// --- Time ----------------------------------------------------------------------

uint64_t round_scaled(uint64_t value, uint32_t numerator, uint32_t denominator) {
  const uint64_t whole = value / denominator;
  const uint64_t part = value % denominator;
  uint64_t scaled = 0;
  if (__builtin_mul_overflow(whole, uint64_t{numerator}, &scaled)) return UINT64_MAX;
  return scaled + (part * numerator + denominator / 2) / denominator;
}

// Durations made PCM frames from the frame length: every frame but the last
// holds the configuration's frame length, so only the last one's duration is
// taken from the table (converted from the media time scale when that is not
// the sample rate, rounded to the nearest frame, kept between 1 and the frame
// length). Done for a time scale other than the rate, and for fragments, whose
// muxers state durations from the track's timeline rather than its frames.
bool durations_from_frames(MovieInfo* info, bool fragmented) {
  if (info->codec_data == nullptr || info->codec_data_length < kConfigOffset + 24) return true;
  const uint32_t frame_length = load_be32(info->codec_data + kConfigOffset);
  const uint32_t rate = load_be32(info->codec_data + kConfigOffset + kConfigRateOffset);
  uint32_t scale = info->media_time_scale;
  if (scale == 0 || rate == 0) scale = rate;
  if (frame_length == 0 || scale == 0 || (scale == rate && !fragmented)) return true;
  if (info->sample_count == 0 || info->time_to_sample_count == 0) return true;
  uint64_t counted = 0;
  uint32_t last_duration = 0;
  for (uint32_t e = 0; e < info->time_to_sample_count; ++e) {
    counted += info->time_to_sample[e].count;
    if (info->time_to_sample[e].count != 0) last_duration = info->time_to_sample[e].duration;
  }
  // Samples without a duration have none after the conversion either.
  const uint32_t timed =
      counted < info->sample_count ? static_cast<uint32_t>(counted) : info->sample_count;
  if (timed == 0) return true;
  uint64_t last = round_scaled(last_duration, rate, scale);
  if (last == 0) last = 1;
  if (last > frame_length) last = frame_length;
  auto* entries = static_cast<TimeToSampleEntry*>(mem_alloc_zeroed(2, sizeof(TimeToSampleEntry)));
  if (entries == nullptr) return false;
  uint32_t n = 0;
  if (timed > 1) entries[n++] = TimeToSampleEntry{timed - 1, frame_length};
  entries[n++] = TimeToSampleEntry{1, static_cast<uint32_t>(last)};
  mem_free(info->time_to_sample);
  info->time_to_sample = entries;
  info->time_to_sample_count = n;
  return true;
}

// 32-bit sizes (read from a source that cannot tell its size, or with a
// fragmented movie's added) that all fit in 16 bits are kept in 16 bits, as
// read_known_sizes keeps them: half the memory of the table, which is most of
// a stream's on long files. Done in place from the front (each entry is loaded
// before its bytes are stored over), then the block's freed half is handed
// back where the allocator can take it; where it cannot, the block stays as
// it is, narrowed.
void narrow_size_table(MovieInfo* info) {
  const uint32_t count = info->sample_count;
  if (info->sample_sizes == nullptr || count == 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (info->sample_sizes[i] > UINT16_MAX) return;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(info->sample_sizes);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t wide = 0;
    std::memcpy(&wide, bytes + size_t{i} * 4, sizeof wide);
    const auto narrow = static_cast<uint16_t>(wide);
    std::memcpy(bytes + size_t{i} * 2, &narrow, sizeof narrow);
  }
  info->sample_sizes = nullptr;
  info->narrow_sample_sizes = static_cast<uint16_t*>(mem_shrink(bytes, size_t{count} * 2));
}

// The parse's end once the movie is walked: fragments added, durations made
// PCM frames, sizes narrowed where they fit and the first sample's place
// settled.
bool finish(MovieState* state, uint64_t movie_end, uint64_t first_sample) {
  MovieInfo* info = state->info;
  if ((state->fragmented && !walk_fragments(state, movie_end)) ||
      !durations_from_frames(info, state->fragmented)) {
    refuse(state->refusal, RefusalReason::kOutOfMemory);
    return false;
  }
  narrow_size_table(info);
  info->first_sample_offset = first_sample;
  if (first_sample == kUnknownPosition) {
    info->first_sample_offset = info->chunk_count != 0 ? info->chunk_offsets[0] : movie_end;
  }
  return true;
}

// Why a movie with no track taken is refused.
void refuse_tracks(MovieState* state) {
  Refusal* refusal = state->refusal;
  if (refusal == nullptr || refusal->reason != RefusalReason::kNone) return;
  const Refusal& kept = state->track_refusal;
  refuse(refusal, kept.reason != RefusalReason::kNone ? kept.reason : RefusalReason::kNoAlacTrack,
         kept.value);
  std::memcpy(refusal->formats, kept.formats, sizeof refusal->formats);
  refusal->format_count = kept.format_count;
}

// The end of the file, or a source that failed, before the parse could finish.
bool refuse_short(MovieState* state, bool past_end) {
  RefusalReason reason = RefusalReason::kUnreadable;
  if (past_end)
    reason = state->movie_walked ? RefusalReason::kNoMediaData : RefusalReason::kNoMovie;
  refuse(state->refusal, reason);
  return false;
}

}  // namespace

bool movie_parse(const ByteSource* file, MovieInfo* info, bool streamed, ItemListReader lists,
                 Refusal* refusal) {
  std::memset(info, 0, sizeof *info);
  MovieState state{};
  state.source = file;
  state.info = info;
  state.lists = lists;
  state.refusal = refusal;
  state.media_data_position = kUnknownPosition;
  state.first_chunk_offset = 0;
  const uint64_t reported = source_size(file);
  info->file_size = reported;
  state.file_size = reported == 0 ? UINT64_MAX : reported;

  for (;;) {
    const uint64_t start = atom_tell(file);
    uint64_t size = atom_read_u32(file);
    if (atom_at_end(file)) return refuse_short(&state, true);
    const uint8_t kind = atom_kind_of(atom_read_code(file));
    uint64_t header = 8;
    if (size == 1) {
      size = atom_read_u64(file);
      header = 16;
    } else if (size == 0 && state.file_size != UINT64_MAX && start < state.file_size) {
      size = state.file_size - start;  // the last atom, to the end of the file
    }
    if (size < header || size > UINT64_MAX - start) {
      refuse(refusal, RefusalReason::kDamagedMovie);
      return false;
    }
    const uint64_t end = start + size;

    if (kind == kAtomMdat) {
      if (streamed && !state.movie_walked) {
        refuse(refusal, RefusalReason::kMovieAfterMedia);
        return false;
      }
      if (size > header) {
        info->media_data_length = size - header;
        if (!state.movie_walked) {
          state.media_data_position = start + header;
          // To the atom's end from its start, not on from wherever a short
          // read left the reader: each turn of this walk moves on.
          if (!atom_seek(file, end)) return refuse_short(&state, end > state.file_size);
        }
      }
      // The movie came first: the samples start with this atom's body.
      if (state.movie_walked) return finish(&state, end, atom_tell(file));
      state.media_data_seen = true;
    } else if (kind == kAtomMoov) {
      if (!walk_movie(&state, size - header) || !state.track_accepted) {
        // A movie the end of the file cut short says nothing of its tracks.
        if (end > state.file_size || (atom_at_end(file) && atom_tell(file) < end)) {
          refuse(refusal, RefusalReason::kUnreadable);
        } else if (state.movie_damaged) {
          refuse(refusal, RefusalReason::kDamagedMovie);
        }
        refuse_tracks(&state);
        return false;
      }
      // A download is read once from the start, and a fragmented file's
      // samples are only known once every fragment has been read; nor can
      // the runs of fragments be held to the bytes of a file whose size the
      // source cannot tell (they could claim the same bytes again and again).
      if ((streamed || size_unknown(info)) && state.fragmented) {
        refuse(refusal, RefusalReason::kFragmentedDownload);
        return false;
      }
      if (state.first_chunk_offset != 0) return finish(&state, end, state.first_chunk_offset);
      if (state.media_data_seen) {
        if (state.media_data_position == kUnknownPosition) {
          refuse(refusal, RefusalReason::kNoMediaData);
          return false;
        }
        return finish(&state, end, state.media_data_position);
      }
      if (state.fragmented) return finish(&state, end, kUnknownPosition);
      state.movie_walked = true;
      (void)atom_seek(file, end);
    } else if (!atom_seek(file, end)) {
      return refuse_short(&state, end > state.file_size);
    }
  }
}

void movie_info_clear(MovieInfo* info) {
  mem_free(info->time_to_sample);
  mem_free(info->sample_sizes);
  mem_free(info->narrow_sample_sizes);
  mem_free(info->codec_data);
  mem_free(info->chunk_offsets);
  mem_free(info->sample_to_chunk);
  std::memset(info, 0, sizeof *info);
}

int sample_lookup(const MovieInfo* info, uint32_t index, uint32_t* duration, uint32_t* size) {
  if (index >= info->sample_count || info->time_to_sample_count == 0) return 0;
  uint32_t total = 0;
  for (uint32_t e = 0; e < info->time_to_sample_count; ++e) {
    total += info->time_to_sample[e].count;
    if (index < total) {
      *duration = info->time_to_sample[e].duration;
      *size = sample_size_at(info, index);
      return 1;
    }
  }
  return 0;
}

void sample_cursor_reset(SampleCursor* cursor) {
  *cursor = SampleCursor{};
}

namespace {

// Samples of 0-based chunk `chunk`. Chunks are met in increasing order, so the
// table entry that covers them only moves forward.
uint32_t samples_in_chunk(const MovieInfo* info, SampleCursor* cursor, uint32_t chunk) {
  while (cursor->chunk_entry + 1 < info->sample_to_chunk_count &&
         info->sample_to_chunk[cursor->chunk_entry + 1].first_chunk <= uint64_t{chunk} + 1) {
    ++cursor->chunk_entry;
  }
  return info->sample_to_chunk[cursor->chunk_entry].samples_per_chunk;
}

// Places sample 0: at the first sample's offset, in the first chunk.
void place_first(const MovieInfo* info, SampleCursor* cursor) {
  cursor->placed = true;
  cursor->index = 0;
  cursor->offset = info->first_sample_offset;
  cursor->chunk_entry = 0;
  cursor->chunk_left = 0;
  if (info->chunk_count == 0 || info->sample_to_chunk_count == 0) {
    cursor->chunk = info->chunk_count;  // no table: every sample follows the one before
    return;
  }
  cursor->chunk = 0;
  const uint32_t first = samples_in_chunk(info, cursor, 0);
  cursor->chunk_left = first != 0 ? first - 1 : 0;
}

// Moves from the placed sample to the next: on in its chunk, to the start of
// the next chunk that holds samples, or, past the chunk table, right after it.
void place_next(const MovieInfo* info, SampleCursor* cursor) {
  const uint32_t size = sample_size_at(info, cursor->index);
  ++cursor->index;
  if (cursor->chunk_left != 0) {
    --cursor->chunk_left;
    cursor->offset += size;
    return;
  }
  while (cursor->chunk + 1 < info->chunk_count) {
    ++cursor->chunk;
    const uint32_t held = samples_in_chunk(info, cursor, cursor->chunk);
    if (held != 0) {
      cursor->offset = info->chunk_offsets[cursor->chunk];
      cursor->chunk_left = held - 1;
      return;
    }
  }
  cursor->chunk = info->chunk_count;
  cursor->offset += size;
}

}  // namespace

int sample_cursor_lookup(const MovieInfo* info, SampleCursor* cursor, uint32_t index,
                         uint32_t* duration, uint32_t* size, uint64_t* offset) {
  if (index >= info->sample_count || info->time_to_sample_count == 0) return 0;
  // The first entry whose running total passes an index can only move forward
  // as the index grows, so entries passed over never need another look.
  while (cursor->entry == 0 || index >= cursor->total) {
    if (cursor->entry >= info->time_to_sample_count) return 0;
    cursor->total += info->time_to_sample[cursor->entry].count;
    ++cursor->entry;
  }
  *duration = info->time_to_sample[cursor->entry - 1].duration;
  *size = sample_size_at(info, index);
  if (offset != nullptr) {
    if (!cursor->placed || index < cursor->index) place_first(info, cursor);
    while (cursor->index < index) place_next(info, cursor);
    *offset = cursor->offset;
  }
  return 1;
}
