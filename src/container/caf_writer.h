// The parts of a CAF file before its audio: the "caff" header, the
// description, the layout of 3 to 8 channels, the cookie, the text pairs, the
// packet table, and the audio chunk's header. The table comes before the
// audio, so that a player can stream the file. Everything is built into the
// caller's memory, so the same bytes serve a head reserved ahead from a bound
// (written last, a "free" chunk filling what the table leaves) and one
// written in front of audio held elsewhere.
#pragma once

#include <cstdint>

struct CafTextPair {
  const char* key;  // not empty
  const char* value;
};

struct CafStream {
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t sample_size;
  uint32_t frame_length;  // PCM frames in every packet but the last
  // The encoder's configuration record: 24 bytes, then a whole "chan" atom for
  // 3 to 8 channels.
  const uint8_t* config;
  uint32_t config_size;
  uint64_t samples;       // PCM frames, over every packet
  uint64_t packet_count;  // the last holds what the others leave of `samples`
  // Each packet's size; null to count every packet at `max_packet_bytes`,
  // which gives the largest table the packets can need.
  const uint32_t* packet_sizes;
  uint32_t max_packet_bytes;
  const CafTextPair* pairs;
  uint32_t pair_count;
  // The head's size when it is to fill a room reserved ahead: a "free" chunk
  // takes what the chunks leave, at least its own header. 0: no room.
  uint64_t room;
};

inline constexpr uint32_t kCafChunkHeaderSize = 12;

// False when the stream cannot be written (no packet, a last packet empty or
// longer than the others, a configuration that does not match the channels,
// a sample size or channel count outside ALAC's, a room the chunks do not
// fit).
[[nodiscard]] bool caf_stream_valid(const CafStream& stream);
// The bytes before the first packet; 0 when the stream is not valid.
uint64_t caf_head_size(const CafStream& stream);
// A room that the head of any packet sizes up to the bound fits, with the
// packet count, samples and pairs of `stream` (its sizes and room aside).
uint64_t caf_head_room(const CafStream& stream);
// Writes the head into `out` (caf_head_size() bytes); false when the stream is
// not valid or `capacity` is short.
[[nodiscard]] bool caf_write_head(const CafStream& stream, uint8_t* out, uint64_t capacity);
