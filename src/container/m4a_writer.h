// The parts of an M4A file that are not audio: the "ftyp" that opens it, the
// "mdat" header before the frames, and the "moov" index built from the
// frames' sizes, with the track's ALAC configuration and its iTunes items.
// Everything is built into the caller's memory, so the same bytes serve a
// file whose index comes first (reserved ahead from a bound, written last)
// and one whose index follows the audio.
#pragma once

#include <cstdint>

#include "container/atom.h"

// The class of an item's "data" child.
enum M4aDataClass : uint32_t {
  kM4aDataBinary = 0,
  kM4aDataText = 1,
  kM4aDataJpeg = 13,
  kM4aDataPng = 14,
  kM4aDataInteger = 21,
};

struct M4aData {
  uint32_t data_class;
  const uint8_t* bytes;
  uint32_t size;
};

// One item of the "ilst": its code, or "----" with `name` under the mean
// "com.apple.iTunes"; several values are several data children.
struct M4aItem {
  FourCC code;
  const char* name;  // free-form items only
  const M4aData* data;
  uint32_t data_count;
};

struct M4aTrack {
  uint32_t sample_rate;  // also the media's time scale, so that durations are exact
  uint32_t channels;
  uint32_t sample_size;
  uint32_t frame_length;
  // The encoder's configuration record: 24 bytes, then a whole "chan" atom for
  // 3 to 8 channels.
  const uint8_t* config;
  uint32_t config_size;
  uint64_t samples;      // per channel, over every frame
  uint64_t frame_count;  // the last frame holds what the others leave of `samples`
  // Each frame's size; null to count every frame at `max_frame_bytes`, which
  // gives the largest index the frames can need.
  const uint32_t* frame_sizes;
  uint32_t max_frame_bytes;
  uint32_t frames_per_chunk;
  uint64_t first_frame_offset;  // where the first frame lies in the file
  const M4aItem* items;
  uint32_t item_count;
  // Bytes of the "free" atom after the item list (0 for none, else at least
  // 8), which taggers fill in place.
  uint64_t padding;
};

inline constexpr uint32_t kM4aFileTypeSize = 28;
inline constexpr uint32_t kM4aMediaHeaderMax = 16;
inline constexpr uint32_t kM4aFreeHeaderSize = 8;

// The "ftyp": brand "M4A ", compatible with "M4A ", "mp42" and "isom".
void m4a_file_type(uint8_t out[kM4aFileTypeSize]);
// The "mdat" header for `payload` bytes of frames: 8 bytes, or 16 with a
// 64-bit size when `large` or when the size needs it. Returns its length.
uint32_t m4a_media_header(uint64_t payload, bool large, uint8_t out[kM4aMediaHeaderMax]);
// False when the track cannot be written (no frame, a last frame longer than
// the others or empty, a configuration that is not 24 or 48 bytes, a sample
// size or channel count outside ALAC's).
[[nodiscard]] bool m4a_track_valid(const M4aTrack& track);
// The size of the "moov" for the track, its padding included; 0 when the
// track is not valid.
uint64_t m4a_movie_size(const M4aTrack& track);
// Writes the "moov" into `out` (m4a_movie_size() bytes); false when the track
// is not valid or `capacity` is short.
[[nodiscard]] bool m4a_write_movie(const M4aTrack& track, uint8_t* out, uint64_t capacity);
// A "free" atom of `size` bytes (at least 8) whose header goes into out[0..8).
void m4a_free_header(uint64_t size, uint8_t out[kM4aFreeHeaderSize]);
// Whether the chunk offsets of the track need 64 bits ("co64").
[[nodiscard]] bool m4a_needs_large_offsets(const M4aTrack& track);
