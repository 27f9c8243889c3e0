#include "container/movie.h"

#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"

namespace {

enum class Walk { kOk, kReject, kFail };

constexpr uint32_t kUnknownPosition = 0xFFFFFFFF;
// The entry's fixed part, then the codec's own atom: its header, version and
// 24-byte configuration must all be there before the decoder may read them.
constexpr uint32_t kEntryFixedLength = 36;
constexpr uint32_t kEntryMinLength = 64;
constexpr uint32_t kCodecDataPrefix = 12;

struct MovieState {
  const ByteSource* source;
  MovieInfo* info;
  ItemListReader lists;
  uint32_t media_data_position;  // kUnknownPosition while unknown
  uint32_t first_chunk_offset;
  // The most bytes the file can hold, as the source reports its size (all
  // ones when it cannot tell): no table or text may claim more than that.
  uint32_t file_size;
  bool media_data_seen;
  bool movie_walked;
  bool track_accepted;
};

uint32_t bytes_left(const MovieState* state) {
  return atom_bytes_left(state->source, state->file_size);
}

void skip_rest(const ByteSource* file, uint32_t count) {
  if (count != 0) atom_skip(file, static_cast<int32_t>(count));
}

void drop_version_and_flags(const ByteSource* file) {
  for (int i = 0; i < 4; ++i) (void)atom_read_u8(file);
}

// Reads `count` big-endian 32-bit words into `block` in one host call and
// returns them one by one in host order through `store`; words the host did
// not deliver are zero.
template <typename Store>
void read_words(const ByteSource* file, void* block, uint32_t count, Store store) {
  const uint32_t bytes = count * 4;
  auto* raw = static_cast<uint8_t*>(block);
  const uint32_t got = atom_read_bytes(file, bytes, raw);
  if (got < bytes) std::memset(raw + got, 0, bytes - got);
  for (uint32_t i = 0; i < count; ++i) store(i, load_be32(raw + size_t{i} * 4));
}

Walk read_sample_description(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  MovieInfo* info = state->info;
  if (size < 16) return Walk::kReject;
  drop_version_and_flags(file);
  if (atom_read_u32(file) != 1) return Walk::kReject;
  const uint32_t entry_size = atom_read_u32(file);
  // The entry must hold the codec configuration and lie inside its atom, so
  // that the block never takes bytes that belong to the next atom.
  if (entry_size < kEntryMinLength || entry_size > size - 16) return Walk::kReject;
  if (entry_size - 4 > bytes_left(state)) return Walk::kReject;

  info->format = atom_read_code(file);
  atom_skip(file, 6);
  (void)atom_read_u16(file);  // data reference index
  (void)atom_read_u16(file);  // version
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
  if (info->codec_data == nullptr) return Walk::kFail;
  info->codec_data_length = entry_size - 16;
  (void)atom_read_bytes(file, entry_size - kEntryFixedLength, info->codec_data + kCodecDataPrefix);
  info->format_read = 1;
  if (atom_kind_of(info->format) != kAtomAlac) return Walk::kReject;
  skip_rest(file, size - 16 - entry_size);
  return Walk::kOk;
}

Walk read_time_to_sample(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  MovieInfo* info = state->info;
  if (size < 16) return Walk::kReject;
  drop_version_and_flags(file);
  const uint32_t count = atom_read_u32(file);
  if (count > (size - 16) / 8 || count * 8 > bytes_left(state)) {
    return Walk::kReject;
  }
  mem_free(info->time_to_sample);
  info->time_to_sample = nullptr;
  info->time_to_sample_count = 0;
  if (count != 0) {
    auto* entries =
        static_cast<TimeToSampleEntry*>(mem_alloc_zeroed(count, sizeof(TimeToSampleEntry)));
    if (entries == nullptr) return Walk::kFail;
    // Each word is loaded before its own bytes are stored over.
    read_words(file, entries, count * 2, [entries](uint32_t i, uint32_t word) {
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

Walk read_sample_sizes(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  MovieInfo* info = state->info;
  if (size < 20) return Walk::kReject;
  drop_version_and_flags(file);
  const uint32_t constant = atom_read_u32(file);
  const uint32_t count = atom_read_u32(file);
  if (constant != 0) {
    // Every sample takes `constant` bytes of the file: more of them than the
    // file can hold is a count no real track has.
    if (uint64_t{count} * constant > state->file_size) return Walk::kReject;
    mem_free(info->sample_sizes);
    info->sample_sizes = nullptr;
    info->sample_count = count;
    info->constant_sample_size = constant;
    skip_rest(file, size - 20);
    return Walk::kOk;
  }
  if (count > (size - 20) / 4 || count * 4 > bytes_left(state)) {
    return Walk::kReject;
  }
  mem_free(info->sample_sizes);
  info->sample_sizes = nullptr;
  info->sample_count = 0;
  info->constant_sample_size = 0;
  if (count != 0) {
    auto* sizes = static_cast<uint32_t*>(mem_alloc_zeroed(count, sizeof(uint32_t)));
    if (sizes == nullptr) return Walk::kFail;
    read_words(file, sizes, count, [sizes](uint32_t i, uint32_t word) { sizes[i] = word; });
    info->sample_sizes = sizes;
    info->sample_count = count;
  }
  skip_rest(file, size - 20 - count * 4);
  return Walk::kOk;
}

Walk read_chunk_offsets(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  if (size < 16) return Walk::kReject;
  drop_version_and_flags(file);
  const uint32_t count = atom_read_u32(file);
  // The one entry used must lie inside the atom, not in the bytes after it.
  if (count != 0 && size < 20) return Walk::kReject;
  uint32_t rest = size - 16;
  if (count != 0) {
    state->first_chunk_offset = atom_read_u32(file);
    rest -= 4;
  }
  skip_rest(file, rest);
  return Walk::kOk;
}

Walk walk_sample_table(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  if (size < 8) return Walk::kReject;
  AtomChildren children = atom_children(file, size - 8);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    Walk result = Walk::kOk;
    switch (child.kind) {
      case kAtomStsd:
        result = read_sample_description(state, child.size);
        break;
      case kAtomStts:
        result = read_time_to_sample(state, child.size);
        break;
      case kAtomStsz:
        result = read_sample_sizes(state, child.size);
        break;
      case kAtomStco:
        result = read_chunk_offsets(state, child.size);
        break;
      case kAtomStsc:
        atom_skip_child(file, child);
        break;
      default:
        return Walk::kReject;
    }
    if (result != Walk::kOk) return result;
  }
  return children.damaged ? Walk::kReject : Walk::kOk;
}

Walk walk_media_information(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  if (size <= 8) return Walk::kReject;
  AtomChildren children = atom_children(file, size - 8);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomStbl) {
      const Walk result = walk_sample_table(state, child.size);
      if (result != Walk::kOk) return result;
      skip_rest(file, children.left);
      return Walk::kOk;
    }
    atom_skip_child(file, child);
  }
  return Walk::kReject;
}

void read_handler(const ByteSource* file, uint32_t size) {
  drop_version_and_flags(file);
  for (int i = 0; i < 5; ++i) (void)atom_read_u32(file);
  const uint8_t name_length = atom_read_u8(file);
  uint8_t name[255];
  (void)atom_read_bytes(file, name_length, name);
  skip_rest(file, size - 33 - name_length);
}

Walk walk_media(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  if (size < 8) return Walk::kReject;
  AtomChildren children = atom_children(file, size - 8);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomHdlr) {
      read_handler(file, child.size);
    } else if (child.kind == kAtomMdhd) {
      atom_skip_child(file, child);
    } else if (child.kind == kAtomMinf) {
      const Walk result = walk_media_information(state, child.size);
      if (result != Walk::kOk) return result;
    } else {
      return Walk::kReject;
    }
  }
  return children.damaged ? Walk::kReject : Walk::kOk;
}

// kOk when the track is taken, kReject when not (the file is then at the
// track's end), kFail when the parse cannot go on.
Walk walk_track(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  const uint32_t track_end = atom_tell(file) + (size - 8);
  Walk result = size < 8 ? Walk::kReject : Walk::kOk;
  AtomChildren children = atom_children(file, size < 8 ? 0 : size - 8);
  AtomChild child;
  while (result == Walk::kOk && atom_next_child(&children, &child)) {
    if (child.kind == kAtomMdia) {
      result = walk_media(state, child.size);
    } else {
      atom_skip_child(file, child);
    }
  }
  if (children.damaged) result = Walk::kReject;
  if (result == Walk::kReject) (void)atom_seek(file, track_end);
  return result;
}

void walk_meta(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  const uint64_t meta_end = uint64_t{atom_tell(file)} + size - 8;
  (void)atom_read_u32(file);  // version and flags
  uint64_t total = 0;
  ItemListPlace place{};
  place.file_size = state->file_size;
  for (;;) {
    const uint32_t child_start = atom_tell(file);
    const AtomHeader child = atom_read_header(file);
    const uint32_t h = child.header_length;
    // A child larger than any file this reader serves cannot be inside.
    if (child.size <= h + 4 || child.size > UINT32_MAX) break;
    const auto low = static_cast<uint32_t>(child.size);
    // No child is read past the end of the meta atom, whatever its size says.
    const auto child_end = static_cast<uint32_t>(
        std::min({uint64_t{child_start} + low, meta_end, uint64_t{UINT32_MAX}}));
    if (code_equal(child.code, fourcc("keys"))) {
      // Names the items of the lists after it in this meta atom.
      place.keys_position = child_start + h;
      place.keys_size = child_end > place.keys_position ? child_end - place.keys_position : 0;
    }
    if (child.kind == kAtomIlst) {
      if (state->lists.read != nullptr) {
        place.byte_count = low - h - 4;
        place.end = child_end;
        state->lists.read(state->lists.user, file, &place);
      }
      // The list's own items decide where its walk stops; the next child
      // starts where the list says it ends.
      (void)atom_seek(file, child_start + low);
    } else {
      atom_skip(file, static_cast<int32_t>(low - h));
    }
    total += child.size;
    if (size < 4 + h || total >= uint64_t{size} - 4 - h) break;
  }
  (void)atom_seek(file, static_cast<uint32_t>(meta_end));
}

void walk_user_data(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  const uint32_t user_data_end = atom_tell(file) + (size - 8);
  AtomChildren children = atom_children(file, size < 8 ? 0 : size - 8);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomMeta) {
      walk_meta(state, child.size);
    } else {
      atom_skip_child(file, child);
    }
  }
  (void)atom_seek(file, user_data_end);
}

bool walk_movie(MovieState* state, uint32_t size) {
  const ByteSource* file = state->source;
  if (size == 8) return false;
  state->track_accepted = false;
  AtomChildren children = atom_children(file, size - 8);
  AtomChild child;
  while (atom_next_child(&children, &child)) {
    if (child.kind == kAtomTrak && !state->track_accepted) {
      const Walk result = walk_track(state, child.size);
      if (result == Walk::kFail) return false;
      if (result == Walk::kOk) state->track_accepted = true;
    } else if (child.kind == kAtomUdta) {
      walk_user_data(state, child.size);
    } else {
      atom_skip_child(file, child);
    }
  }
  return !children.damaged;
}

}  // namespace

bool movie_parse(const ByteSource* file, MovieInfo* info, bool streamed, ItemListReader lists) {
  std::memset(info, 0, sizeof *info);
  MovieState state{};
  state.source = file;
  state.info = info;
  state.lists = lists;
  state.media_data_position = kUnknownPosition;
  state.first_chunk_offset = 0;
  const uint64_t reported = source_size(file);
  info->file_size = reported;
  state.file_size =
      reported == 0 || reported > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(reported);

  for (;;) {
    const uint32_t start = atom_tell(file);
    const uint32_t size = atom_read_u32(file);
    if (atom_at_end(file) != 0) return false;
    if (size == 1 || size < 8) return false;
    // An atom reaching past the last 32-bit position would send the walk back
    // to the start of the file.
    if (uint64_t{start} + size > UINT32_MAX) return false;
    const uint8_t kind = atom_kind_of(atom_read_code(file));

    if (kind == kAtomMdat) {
      if (streamed && !state.movie_walked) return false;
      if (size > 8) {
        info->media_data_length = size - 8;
        if (!state.movie_walked) {
          state.media_data_position = atom_tell(file);
          atom_skip(file, static_cast<int32_t>(size - 8));
        }
      }
      if (state.movie_walked) {
        // The movie came first: the samples start with this atom's body.
        info->first_sample_offset = atom_tell(file);
        return true;
      }
      state.media_data_seen = true;
    } else if (kind == kAtomMoov) {
      if (!walk_movie(&state, size) || !state.track_accepted) return false;
      if (state.first_chunk_offset != 0) {
        info->first_sample_offset = state.first_chunk_offset;
        return true;
      }
      if (state.media_data_seen) {
        if (state.media_data_position == kUnknownPosition) return false;
        info->first_sample_offset = state.media_data_position;
        return true;
      }
      state.movie_walked = true;
      (void)atom_seek(file, start + size);
    } else {
      atom_skip(file, static_cast<int32_t>(size - 8));
    }
  }
}

void movie_info_clear(MovieInfo* info) {
  mem_free(info->time_to_sample);
  mem_free(info->sample_sizes);
  mem_free(info->codec_data);
  std::memset(info, 0, sizeof *info);
}

int sample_lookup(const MovieInfo* info, uint32_t index, uint32_t* duration, uint32_t* size) {
  if (index >= info->sample_count || info->time_to_sample_count == 0) return 0;
  uint32_t total = 0;
  for (uint32_t e = 0; e < info->time_to_sample_count; ++e) {
    total += info->time_to_sample[e].count;
    if (index < total) {
      *duration = info->time_to_sample[e].duration;
      *size =
          info->sample_sizes != nullptr ? info->sample_sizes[index] : info->constant_sample_size;
      return 1;
    }
  }
  return 0;
}

void sample_cursor_reset(SampleCursor* cursor) {
  cursor->entry = 0;
  cursor->total = 0;
}

int sample_cursor_lookup(const MovieInfo* info, SampleCursor* cursor, uint32_t index,
                         uint32_t* duration, uint32_t* size) {
  if (index >= info->sample_count || info->time_to_sample_count == 0) return 0;
  // The first entry whose running total passes an index can only move forward
  // as the index grows, so entries passed over never need another look.
  while (cursor->entry == 0 || index >= cursor->total) {
    if (cursor->entry >= info->time_to_sample_count) return 0;
    cursor->total += info->time_to_sample[cursor->entry].count;
    ++cursor->entry;
  }
  *duration = info->time_to_sample[cursor->entry - 1].duration;
  *size = info->sample_sizes != nullptr ? info->sample_sizes[index] : info->constant_sample_size;
  return 1;
}
