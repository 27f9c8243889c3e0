// The movie parser: finds the ALAC track of an M4A file, its codec data and
// sample tables, and leaves the file at the first sample.
#pragma once

#include <cstdint>

#include "container/atom.h"
#include "tags/taglist.h"
#include "zova/host_table.h"

struct TimeToSampleEntry {
  uint32_t count;     // consecutive samples
  uint32_t duration;  // PCM frames of each
};

struct MovieInfo {
  uint32_t format_read;
  uint16_t channels;
  uint16_t sample_size;
  uint32_t sample_rate;
  FourCC format;
  TimeToSampleEntry* time_to_sample;  // owned
  uint32_t time_to_sample_count;
  uint32_t* sample_sizes;  // owned; null when every sample has constant_sample_size
  uint32_t sample_count;   // samples of the stream
  // Byte size of every sample when the track stores one size for all (then
  // sample_sizes is null); 0 otherwise.
  uint32_t constant_sample_size;
  uint32_t codec_data_length;
  uint8_t* codec_data;  // owned
  uint32_t media_data_length;
  TagList tags;
};

struct ParseContext {
  HostFile file;
  MovieInfo* info;
  uint32_t media_data_position;  // 0xFFFFFFFF while unknown
  uint32_t first_chunk_offset;
  // The most bytes the file can hold, as the host reports its size (all ones
  // when the host cannot tell): no table or text may claim more than that.
  uint32_t file_size;
};

// The bytes the file still holds after the current position, as far as the
// context knows its size.
uint32_t parse_bytes_left(const ParseContext* context);

// 1 with `info` filled and the file at the first byte of the first sample, else 0.
int movie_parse(HostFile file, MovieInfo* info, int streamed);
// Frees everything `info` owns and zeroes it.
void movie_info_clear(MovieInfo* info);
// 1 with the sample's duration and byte size, or 0 when there is no such sample.
int sample_lookup(const MovieInfo* info, uint32_t index, uint32_t* duration, uint32_t* size);

// Walks the samples in increasing index order in constant time per step, with
// results identical to sample_lookup. Reset it to go back.
struct SampleCursor {
  uint32_t entry;  // time-to-sample entries summed into `total`; the last holds the last index
  uint32_t total;  // running count of those entries (wraps as sample_lookup's does)
};
void sample_cursor_reset(SampleCursor* cursor);
// As sample_lookup; `index` must not be below the previous index looked up
// since the last reset.
int sample_cursor_lookup(const MovieInfo* info, SampleCursor* cursor, uint32_t index,
                         uint32_t* duration, uint32_t* size);
