// The samples of a parsed movie one by one: each one's duration, byte size
// and file offset, in order.
#pragma once

#include <cstdint>

#include "container/movie.h"

// True with the sample's duration and byte size, false when there is no such sample.
[[nodiscard]] bool sample_lookup(const MovieInfo* info, uint32_t index, uint32_t* duration,
                                 uint32_t* size);

// Walks the samples in increasing index order in constant time per step, with
// results identical to sample_lookup. Reset it to go back.
struct SampleCursor {
  uint32_t entry;  // time-to-sample entries summed into `total`; the last holds the last index
  uint32_t total;  // running count of those entries (wraps as sample_lookup's does)
  // The place of sample `index`, the last one placed: its file offset, its
  // chunk (chunk_count once past the chunk table), the samples after it in
  // that chunk and the sample-to-chunk entry that covers the chunk.
  bool placed;
  uint32_t index;
  uint64_t offset;
  uint32_t chunk;
  uint32_t chunk_left;
  uint32_t chunk_entry;
};
void sample_cursor_reset(SampleCursor* cursor);
// As sample_lookup, and with `offset` (when not null) the sample's file offset:
// sample 0 at the first sample's offset, every later one at the start of its
// chunk or right after the sample before it in the same chunk; samples the
// chunk table does not reach follow the last one back to back. `index` should
// not be below the previous index looked up since the last reset (the walk
// then starts over from sample 0).
[[nodiscard]] bool sample_cursor_lookup(const MovieInfo* info, SampleCursor* cursor, uint32_t index,
                                        uint32_t* duration, uint32_t* size,
                                        uint64_t* offset = nullptr);
