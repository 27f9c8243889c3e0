// The movie parser: finds the ALAC track of an M4A file, its codec data and
// sample tables and where its first sample starts, and hands its item lists on.
#pragma once

#include <cstdint>

#include "common/byte_source.h"
#include "common/refusal.h"
#include "container/atom.h"

struct TimeToSampleEntry {
  uint32_t count;     // consecutive samples
  uint32_t duration;  // PCM frames of each
};

struct SampleToChunkEntry {
  uint32_t first_chunk;        // 1-based index of the first chunk of the run
  uint32_t samples_per_chunk;  // samples in each chunk of the run
  uint32_t description;        // sample description index (not used)
};

struct MovieInfo {
  uint32_t format_read;
  uint16_t channels;
  uint16_t sample_size;
  uint32_t sample_rate;
  FourCC format;
  TimeToSampleEntry* time_to_sample;  // owned
  uint32_t time_to_sample_count;
  // The byte size of each sample (owned): 16-bit entries in
  // narrow_sample_sizes when every size of the track is below 65536 (as
  // frames of one or two channels always are), at half the memory, else
  // 32-bit entries in sample_sizes; the other one is null. Both are null when
  // every sample has constant_sample_size. Read them with sample_size_at.
  uint32_t* sample_sizes;
  uint16_t* narrow_sample_sizes;
  uint32_t sample_count;  // samples of the stream
  // Byte size of every sample when the track stores one size for all (then
  // both tables are null); 0 otherwise.
  uint32_t constant_sample_size;
  uint32_t codec_data_length;
  uint8_t* codec_data;  // owned
  uint64_t media_data_length;
  // The units the track's durations count in (0 when the track does not say);
  // after the parse the durations are PCM frames whatever it was.
  uint32_t media_time_scale;
  // The track's chunk offsets and how many samples each chunk holds (both
  // owned; null when the track has none): they place every sample in the file.
  uint64_t* chunk_offsets;
  uint32_t chunk_count;
  SampleToChunkEntry* sample_to_chunk;
  uint32_t sample_to_chunk_count;
  // Where the first sample's bytes start in the file.
  uint64_t first_sample_offset;
  // The file's size as its source reported it at the parse (0 or all ones
  // when the source could not tell).
  uint64_t file_size;
};

// Hands each metadata item list ("ilst") of the movie's user data to its
// reader, with the source at the list's first item and the list's place; the
// walk goes on from the list's end whatever the reader did with the source.
// A null `read` passes lists over.
struct ItemListReader {
  void (*read)(void* user, const ByteSource* file, const ItemListPlace* place);
  void* user;
};

// True with `info` filled, false when the file holds no playable ALAC track,
// with the reason in `refusal` (may be null; a reason already there stands).
// A `streamed` file is read once from the start, so its movie must come before
// its media data. The source is left anywhere: the samples' places are in `info`.
[[nodiscard]] bool movie_parse(const ByteSource* file, MovieInfo* info, bool streamed,
                               ItemListReader lists, Refusal* refusal);
// Frees everything `info` owns and zeroes it.
void movie_info_clear(MovieInfo* info);
// The byte size of sample `index`, which must be below sample_count.
inline uint32_t sample_size_at(const MovieInfo* info, uint32_t index) {
  if (info->narrow_sample_sizes != nullptr) return info->narrow_sample_sizes[index];
  return info->sample_sizes != nullptr ? info->sample_sizes[index] : info->constant_sample_size;
}
