#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"
#include "container/movie_walk.h"

namespace {

// Adds one sample of a fragment run to the track's sizes; its duration only
// counts as the last one seen (all but the last frame hold the frame length).
[[nodiscard]] bool add_sample(MovieState* state, uint32_t duration, uint32_t size) {
  if (state->counting) {
    ++state->fragment_samples;
    return true;
  }
  MovieInfo* info = state->info;
  if (info->sample_count >= state->sizes_capacity) return false;
  wide_sizes(info)[info->sample_count++] = size;
  state->last_duration = duration;
  return true;
}

// Adds a run of `count` samples starting at `offset` as one more chunk.
[[nodiscard]] bool add_chunk(MovieState* state, uint64_t offset, uint32_t count) {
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
[[nodiscard]] bool resize_table(T** table, uint64_t count) {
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
[[nodiscard]] bool make_room(MovieState* state) {
  MovieInfo* info = state->info;
  const uint64_t samples = uint64_t{info->sample_count} + state->fragment_samples;
  const uint64_t chunks = uint64_t{info->chunk_count} + state->fragment_runs;
  const uint64_t runs = uint64_t{info->sample_to_chunk_count} + state->fragment_runs;
  if (samples > UINT32_MAX || chunks > UINT32_MAX || runs > UINT32_MAX) return false;
  SampleSizes& sizes = info->sizes;
  if (sizes.width == 2) {
    // The fragments' sizes are added as 32-bit entries (and narrowed again,
    // where they fit, once the parse is over): the movie's are widened.
    size_t bytes = 0;
    if (!mem_size_mul(samples, sizeof(uint32_t), &bytes)) return false;
    void* grown = mem_resize(sizes.table, bytes);
    if (grown == nullptr) return false;
    sample_sizes_widen(static_cast<uint8_t*>(grown), info->sample_count);
    sizes = SampleSizes{grown, 0, 4};
  } else if (sizes.width == 0 && samples != 0) {
    auto* table = static_cast<uint32_t*>(mem_alloc_zeroed(samples, sizeof(uint32_t)));
    if (table == nullptr) return false;
    for (uint32_t i = 0; i < info->sample_count; ++i) table[i] = sizes.constant;
    sizes = SampleSizes{table, 0, 4};
  } else if (sizes.width == 4) {
    auto* table = static_cast<uint32_t*>(sizes.table);
    if (!resize_table(&table, samples)) return false;
    sizes.table = table;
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
[[nodiscard]] bool walk_fragments_once(MovieState* state, uint64_t position) {
  const ByteSource* file = state->source;
  const uint64_t file_size = state->file_size;
  if (!atom_seek(file, position)) return true;
  AtomChildren atoms = atom_file_children(
      file, position, position < file_size ? file_size - position : 0, file_size);
  AtomChild atom;
  while (atom_next_child(&atoms, &atom)) {
    if (atom.kind == kAtomMoof) {
      const Walk result = walk_movie_fragment(state, atom.size - atom.header_length, atom.start);
      if (result == Walk::kFail) return false;
      if (result == Walk::kReject) return true;
    }
    if (!atom_seek(file, atom.start + atom.size)) return true;
  }
  return true;
}

}  // namespace

[[nodiscard]] bool fragments_walk(MovieState* state, uint64_t position) {
  MovieInfo* info = state->info;
  // Samples that shared one size below 4 bytes could each take 4 bytes of
  // memory for a byte of the file once they get a size of their own; no real
  // frame is that small.
  if (info->sizes.width == 0 && info->sample_count != 0 && info->sizes.constant < 4) {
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
