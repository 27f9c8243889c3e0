/*
 * Walks a track's sample tables once, saving a cursor and the running frame count at each group's
 * first sample, and later answers seeks from those points. A lookup binary-searches the points,
 * then steps sample by sample from the chosen one. It needs the same tables and group size the
 * build used, since sample numbers are derived from point positions.
 */
#include "stream/seek_index.h"

#include "common/alloc.h"

bool seek_index_build(const MovieInfo* info, SeekIndex* index, uint64_t* total) {
  *index = SeekIndex{nullptr, 0, kMinSeekGroup};
  *total = 0;
  const uint32_t samples = info->sample_count;
  if (samples == 0) return true;
  const uint32_t needed = (samples + kMaxSeekPoints - 1) / kMaxSeekPoints;
  index->group = needed > kMinSeekGroup ? needed : kMinSeekGroup;
  // Rounds up without adding to the sample count: 65 samples in groups of 64 give 64 / 64 + 1 = 2
  // points.
  const uint32_t capacity = (samples - 1) / index->group + 1;
  index->points = static_cast<SeekPoint*>(mem_alloc_zeroed(capacity, sizeof(SeekPoint)));
  if (index->points == nullptr) return false;
  SampleCursor cursor;
  sample_cursor_reset(&cursor);
  uint64_t frames = 0;
  for (uint32_t i = 0; i < samples; ++i) {
    uint32_t duration = 0;
    uint32_t size = 0;
    uint64_t offset = 0;
    if (!sample_cursor_lookup(info, &cursor, i, &duration, &size, &offset)) break;
    // Stored after the lookup, so the cursor is on sample i, but before its duration is added, so
    // the count excludes it.
    if (i % index->group == 0) index->points[index->count++] = SeekPoint{frames, cursor};
    frames += duration;
  }
  *total = frames;
  return true;
}

void seek_index_clear(SeekIndex* index) {
  mem_free(index->points);
  *index = SeekIndex{nullptr, 0, kMinSeekGroup};
}

bool seek_index_find(const MovieInfo* info, const SeekIndex* index, uint64_t frame,
                     uint32_t* sample, SampleCursor* cursor, uint64_t* frames_before,
                     uint64_t* offset) {
  if (index->count == 0) return false;
  // The last point at or before the frame: frames_before never decreases, and
  // a walk from the first sample passes every point before it without
  // stopping, so starting there finds the same sample.
  uint32_t low = 0;
  uint32_t high = index->count;
  while (high - low > 1) {
    const uint32_t middle = low + (high - low) / 2;
    if (index->points[middle].frames_before <= frame) {
      low = middle;
    } else {
      high = middle;
    }
  }
  const SeekPoint& point = index->points[low];
  if (point.frames_before > frame) return false;
  SampleCursor walk = point.cursor;
  uint64_t before = point.frames_before;
  // Points are stored without gaps, so point 2 with groups of 64 starts at sample 128.
  for (uint32_t i = low * index->group;; ++i) {
    uint32_t duration = 0;
    uint32_t size = 0;
    uint64_t at = 0;
    if (!sample_cursor_lookup(info, &walk, i, &duration, &size, &at)) return false;
    // With 4096 frames before and a duration of 4096, frame 8191 matches and 8192 moves on; a
    // zero-duration sample never matches.
    if (before + duration > frame) {
      *sample = i;
      *cursor = walk;
      *frames_before = before;
      *offset = at;
      return true;
    }
    before += duration;
  }
}
