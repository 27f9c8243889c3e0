// The sample tables of a track as the movie parser keeps them.
#pragma once

#include <cstdint>

struct TimeToSampleEntry {
  uint32_t count;     // consecutive samples
  uint32_t duration;  // PCM frames of each
};

struct SampleToChunkEntry {
  uint32_t first_chunk;        // 1-based index of the first chunk of the run
  uint32_t samples_per_chunk;  // samples in each chunk of the run
  uint32_t description;        // sample description index (not used)
};

// The byte size of each sample, in the narrowest width that holds them all:
// 16-bit entries while every size is below 65536 (as frames of one or two
// channels always are), at half the memory of 32-bit ones, which is most of a
// stream's on long files; or one size for every sample, without a table.
struct SampleSizes {
  void* table;        // owned: `width` bytes a sample; null with one size for all
  uint32_t constant;  // the size of every sample when there is no table, else 0
  uint8_t width;      // 2 or 4 with a table, 0 without
};

// The byte size of sample `index`, which must be below the track's sample count.
[[nodiscard]] inline uint32_t sample_sizes_at(const SampleSizes* sizes, uint32_t index) {
  if (sizes->width == 2) return static_cast<const uint16_t*>(sizes->table)[index];
  if (sizes->width == 4) return static_cast<const uint32_t*>(sizes->table)[index];
  return sizes->constant;
}
