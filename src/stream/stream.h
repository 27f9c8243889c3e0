// A host stream playing the ALAC track of an M4A file: creation and release,
// sample production, length, information and seeking.
#pragma once

#include <cstdint>

#include "container/movie.h"
#include "decoder/decoder.h"
#include "zova/host_table.h"

struct AlacStream {
  HostStream stream;
  uint32_t flags;  // stream flags given to the host; kStreamFloat selects float output
  HostFile file;
  AlacDecoder* decoder;
  MovieInfo info;
  uint32_t out_index;  // next value of out_buffer to deliver
  uint32_t out_count;  // values held in out_buffer, all channels
  uint32_t frame_capacity;
  uint8_t* frame_buffer;
  void* out_buffer;  // frame_length x channels x 4 bytes
  uint64_t length;   // output PCM bytes
  int32_t channels;
  int32_t rate;
  int32_t bits;
  uint32_t data_offset;
  uint32_t current_sample;
  char* tag_block;
  // Where current_sample lies in the sample tables, so that playback walks
  // them once instead of from the start for every frame.
  SampleCursor cursor;
  // Set once a frame could not be read in full: the stream then reports its end.
  bool truncated;
};

// The stream flag bits passed on from the caller.
inline constexpr uint32_t kStreamFlagMask = 0x3F24019C;

// The channel type that names this format to the host, in the plug-in's
// format entry and in each stream's channel information.
inline constexpr uint32_t kChannelTypeAlac = 0x10E00;

// Bytes of one output value under the given stream flags: 4-byte floats or
// 2-byte integers.
inline constexpr uint32_t output_value_bytes(uint32_t stream_flags) {
  return (stream_flags & zova::kStreamFloat) != 0 ? 4 : 2;
}

HostStream stream_create(HostFile file, uint32_t flags) noexcept;
void release(void* record) noexcept;
uint32_t produce_samples(HostStream stream, void* buffer, uint32_t requested,
                         void* record) noexcept;

uint64_t get_length(void* record, uint32_t mode) noexcept;
void get_info(void* record, ChannelInfo* info) noexcept;
int32_t can_set_position(void* record, uint64_t position, uint32_t mode) noexcept;
uint64_t set_position(void* record, uint64_t position, uint32_t mode) noexcept;
uint64_t locate_sample(AlacStream* record, uint64_t frame_position, bool check_only);

extern const StreamFunctionTable stream_function_table;
