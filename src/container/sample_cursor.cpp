#include "container/sample_cursor.h"

bool sample_lookup(const MovieInfo* info, uint32_t index, uint32_t* duration, uint32_t* size) {
  if (index >= info->sample_count || info->time_to_sample_count == 0) return false;
  uint32_t total = 0;
  for (uint32_t e = 0; e < info->time_to_sample_count; ++e) {
    total += info->time_to_sample[e].count;
    if (index < total) {
      *duration = info->time_to_sample[e].duration;
      *size = sample_size_at(info, index);
      return true;
    }
  }
  return false;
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

bool sample_cursor_lookup(const MovieInfo* info, SampleCursor* cursor, uint32_t index,
                          uint32_t* duration, uint32_t* size, uint64_t* offset) {
  if (index >= info->sample_count || info->time_to_sample_count == 0) return false;
  // The first entry whose running total passes an index can only move forward
  // as the index grows, so entries passed over never need another look.
  while (cursor->entry == 0 || index >= cursor->total) {
    if (cursor->entry >= info->time_to_sample_count) return false;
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
  return true;
}
