// The movie parser: finds the ALAC track of an M4A file, its codec data and
// sample tables and where its first sample starts, and hands its item lists on.
#pragma once

#include <cstdint>

#include "common/byte_source.h"
#include "common/refusal.h"
#include "container/atom.h"
#include "container/sample_tables.h"

// The file kinds the parse reads.
inline constexpr uint8_t kContainerMp4 = 0;
inline constexpr uint8_t kContainerCaf = 1;

struct MovieInfo {
  uint8_t container;
  uint32_t format_read;
  uint16_t channels;
  uint16_t sample_size;
  uint32_t sample_rate;
  FourCC format;
  TimeToSampleEntry* time_to_sample;  // owned
  uint32_t time_to_sample_count;
  SampleSizes sizes;      // read them with sample_size_at
  uint32_t sample_count;  // samples of the stream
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
  // What the track's edit list presents, in PCM frames of the media: the
  // first frame played, and the frame after the last (kMediaEnd: the media
  // plays to its end, as without an edit list).
  uint64_t presentation_start;
  uint64_t presentation_end;
  // The movie's time scale: its edits' durations count in these units.
  uint32_t movie_time_scale;
  // The last sample's duration is a whole frame length whatever its frame
  // holds (a CAF file's packet table states no more): its frame's header
  // tells, as for a time scale other than the rate.
  bool last_frame_unsure;
};

inline constexpr uint64_t kMediaEnd = ~uint64_t{0};

// Hands each metadata item list ("ilst") of the movie's user data to its
// reader, with the source at the list's first item and the list's place; the
// walk goes on from the list's end whatever the reader did with the source.
// A null `read` passes lists over.
struct ItemListReader {
  void (*read)(void* user, const ByteSource* file, const ItemListPlace* place);
  void* user;
};

// Reads the file's first 12 bytes from the source's position: true when they
// are a file type atom's header and brand, as every MP4 file starts.
[[nodiscard]] bool movie_signature_read(const ByteSource* file);

// True with `info` filled, false when the file holds no playable ALAC track,
// with the reason in `refusal` (may be null; a reason already there stands).
// A `streamed` file is read once from the start, so its movie must come before
// its media data. The source is left anywhere: the samples' places are in `info`.
[[nodiscard]] bool movie_parse(const ByteSource* file, MovieInfo* info, bool streamed,
                               ItemListReader lists, Refusal* refusal);
// Frees everything `info` owns and zeroes it.
void movie_info_clear(MovieInfo* info);
// The byte size of sample `index`, which must be below sample_count.
[[nodiscard]] inline uint32_t sample_size_at(const MovieInfo* info, uint32_t index) {
  return sample_sizes_at(&info->sizes, index);
}
