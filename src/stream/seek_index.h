// Where a seek starts walking the sample tables: the walk's state at the
// first sample of every group of samples, recorded in the one walk made when
// the stream is created. A seek finds its group by binary search and walks at
// most one group, instead of the tables from the first sample.
#pragma once

#include <cstdint>

#include "container/movie.h"
#include "container/sample_cursor.h"

struct SeekPoint {
  uint64_t frames_before;  // PCM frames of every sample before the group's first
  SampleCursor cursor;     // placed on the group's first sample
};

struct SeekIndex {
  SeekPoint* points;  // owned; null when the track has no sample
  uint32_t count;
  uint32_t group;  // samples per point
};

// At most this many points: the index takes at most 192 KiB however many
// samples a file claims; groups grow beyond kMinSeekGroup only past 262144
// samples (about 6.8 hours of 4096-frame samples at 44.1 kHz).
inline constexpr uint32_t kMaxSeekPoints = 4096;
inline constexpr uint32_t kMinSeekGroup = 64;

// Walks every sample of `info` once: fills `index` and the sum of all sample
// durations in PCM frames (up to the first sample the tables cannot give).
// False, with `index` empty, when its memory cannot be had.
[[nodiscard]] bool seek_index_build(const MovieInfo* info, SeekIndex* index, uint64_t* total);
void seek_index_clear(SeekIndex* index);

// The sample holding PCM frame `frame`, as a walk from the first sample finds
// it: its index, the cursor placed on it, the PCM frames before it and its
// file offset. False when no sample holds it.
[[nodiscard]] bool seek_index_find(const MovieInfo* info, const SeekIndex* index, uint64_t frame,
                                   uint32_t* sample, SampleCursor* cursor, uint64_t* frames_before,
                                   uint64_t* offset);
