#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"
#include "container/movie_walk.h"

namespace {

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
  AtomBytes bytes{children, length, 0};
  const ByteSource source = atom_bytes_source(&bytes);
  AtomChildren walk = atom_children(&source, length);
  AtomChild child;
  uint32_t at = 0;
  // The block is copied whole: a 64-bit size has no place in it.
  while (atom_next_child(&walk, &child) && child.header_length == 8) {
    const auto size = static_cast<uint32_t>(child.size);
    if (child.kind == kAtomAlac && size >= kCodecAtomMinLength) return children + at;
    if (child.kind == kAtomWave && depth == 0) {
      if (const uint8_t* inner = find_codec_atom(children + at + 8, size - 8, 1)) return inner;
    }
    at += size;
    bytes.position = at;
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
  sample_sizes_widen(table, m);
  const uint32_t rest = count - done - n;
  uint8_t* rest_at = table + (size_t{done} + n) * 4;
  const uint32_t got = ended ? 0 : atom_read_bytes(state->source, rest * 4, rest_at);
  if (got < rest * 4) std::memset(rest_at + got, 0, rest * 4 - got);
  for (uint32_t i = m; i < count; ++i) {
    const uint32_t wide = load_be32(table + size_t{i} * 4);
    std::memcpy(table + size_t{i} * 4, &wide, sizeof wide);
  }
  sample_sizes_replace(&state->info->sizes, table, 4);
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
  sample_sizes_replace(&state->info->sizes, table, 2);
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
    sample_sizes_replace(&info->sizes, nullptr, 0, constant);
    info->sample_count = count;
    skip_rest(file, size - 20);
    return Walk::kOk;
  }
  if (count > (size - 20) / 4 || count * 4 > bytes_left(state)) {
    return pass_over(state, RefusalReason::kTableTooLarge);
  }
  sample_sizes_replace(&info->sizes, nullptr, 0);
  info->sample_count = 0;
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
    sample_sizes_replace(&info->sizes, sizes, 4);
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
[[nodiscard]] bool fits_table(uint64_t size) {
  return size <= UINT32_MAX;
}

}  // namespace

Walk sample_tables_walk(MovieState* state, uint64_t size) {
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

// The first `count` 16-bit sizes of a block that holds 4 bytes for each made
// 32-bit, from the back: each is loaded before its bytes are stored over.
void sample_sizes_widen(uint8_t* table, uint32_t count) {
  for (uint32_t i = count; i-- > 0;) {
    uint16_t narrow = 0;
    std::memcpy(&narrow, table + size_t{i} * 2, sizeof narrow);
    const uint32_t wide = narrow;
    std::memcpy(table + size_t{i} * 4, &wide, sizeof wide);
  }
}

// 32-bit sizes (read from a source that cannot tell its size, or with a
// fragmented movie's added) that all fit in 16 bits are kept in 16 bits, as
// read_known_sizes keeps them: half the memory of the table, which is most of
// a stream's on long files. Done in place from the front (each entry is loaded
// before its bytes are stored over), then the block's freed half is handed
// back where the allocator can take it; where it cannot, the block stays as
// it is, narrowed.
void sample_sizes_replace(SampleSizes* sizes, void* table, uint8_t width, uint32_t constant) {
  mem_free(sizes->table);
  *sizes = SampleSizes{table, constant, width};
}

void sample_sizes_narrow(MovieInfo* info) {
  const uint32_t count = info->sample_count;
  const uint32_t* wide = wide_sizes(info);
  if (wide == nullptr || count == 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (wide[i] > UINT16_MAX) return;
  }
  auto* bytes = static_cast<uint8_t*>(info->sizes.table);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t value = 0;
    std::memcpy(&value, bytes + size_t{i} * 4, sizeof value);
    const auto narrow = static_cast<uint16_t>(value);
    std::memcpy(bytes + size_t{i} * 2, &narrow, sizeof narrow);
  }
  info->sizes = SampleSizes{mem_shrink(bytes, size_t{count} * 2), 0, 2};
}
