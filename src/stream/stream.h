// The record of one host stream playing the ALAC track of an M4A file, shared
// by the stream layer's files, and the constants they agree on.
#pragma once

#include <cstdint>

#include "container/sample_cursor.h"
#include "decoder/decoder.h"
#include "stream/convert.h"
#include "stream/seek_index.h"
#include "tags/ilst.h"
#include "tags/taglist.h"
#include "zova/host_table.h"

struct AlacStream {
  HostStream stream;
  uint32_t flags;  // stream flags given to the host; kStreamFloat selects float output
  // With float output: the values as 32-bit integers instead (kAlacStreamIntegers).
  bool integers;
  // Wide values to floats, in the form the processor runs best.
  WideToFloat wide_to_float;
  HostFile file;
  AlacDecoder* decoder;
  MovieInfo info;
  // The item lists' tags while the file is parsed; the tag block once created.
  TagList tags;
  // Where the cover picture lies in the file, for a later call that hands it out.
  CoverPlace cover;
  uint32_t out_index;  // next value of out_buffer to deliver
  uint32_t out_count;  // values held in out_buffer, all channels
  uint32_t frame_capacity;
  uint8_t* frame_buffer;
  void* out_buffer;  // frame_length x channels x 4 bytes
  uint64_t length;   // output PCM bytes
  // The length is the last sample's rounded duration, which its frame may
  // shorten when decoded: a download cannot read that frame's header first.
  bool length_stated;
  int32_t channels;
  int32_t rate;
  int32_t bits;
  // The file position sample 0 is read from: the first sample's offset, or 0
  // for a download, whose positions count from where the download started.
  uint64_t data_offset;
  // Where the host file's reader stands after the last read or seek.
  uint64_t next_position;
  uint32_t current_sample;
  // The media's PCM frame current_sample starts at, by the tables' durations:
  // what the presentation's bounds (info.presentation_*) are held against.
  uint64_t sample_frame;
  char* tag_block;
  // Where current_sample lies in the sample tables, so that playback walks
  // them once instead of from the start for every frame.
  SampleCursor cursor;
  // Where seeks start their walk, built with the length at creation.
  SeekIndex seek_index;
  // Damaged frames played (as silence) since creation, a frame played again
  // after a seek counting again, and the output byte position of the
  // earliest of them (meaningful once the count is not 0).
  uint64_t damaged_frames;
  uint64_t first_damage;
  // PCM frames of silence played for the damaged frames since the last sound one.
  uint64_t concealed_run;
  // The output byte position (as seeks count) from which everything played
  // since the last seek is known to be what a decode from the start plays:
  // the landing point, or the end of the last frame played that used what
  // was decoded before the seek (ZOVA_LENGTH_EXACT_FROM).
  uint64_t exact_from;
  // Set once a frame could not be read in full: the stream then reports its end.
  bool truncated;
};

// The caller's stream flags passed on to the host: looping (0x4), 3D (0x8),
// software mixing (0x10), effects (0x80), float output (0x100), free on end
// (0x40000), decode only (0x200000) and the speaker assignment (0x1000000 to
// 0x20000000). The 8-bit and mono requests are not passed: this add-on decides
// the output format itself.
inline constexpr uint32_t kStreamFlagMask = 0x3F24019C;

// The channel type that names this format to the host, in the plug-in's
// format entry and in each stream's channel information.
inline constexpr uint32_t kChannelTypeAlac = 0x10E00;
// The same codec in a CAF file: its own type, so that a host (and the tool's
// format line) can tell the files apart.
inline constexpr uint32_t kChannelTypeAlacCaf = 0x10E01;

// Bytes of one output value under the given stream flags: 4-byte floats or
// 2-byte integers.
inline constexpr uint32_t output_value_bytes(uint32_t stream_flags) {
  return (stream_flags & zova::kStreamFloat) != 0 ? 4 : 2;
}

// The host file position of the byte at `offset` in the file.
inline uint64_t stream_file_position(const AlacStream* s, uint64_t offset) {
  return s->data_offset + (offset - s->info.first_sample_offset);
}
