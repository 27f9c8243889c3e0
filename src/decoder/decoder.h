// ALAC decoder: one context per stream, built from the track's codec data
// block, decoding one compressed frame at a time into interleaved PCM.
#pragma once

#include <cstdint>

// Byte offset of the 24-byte ALAC configuration inside the codec data block,
// and the smallest block that holds it.
inline constexpr uint32_t kCodecConfigOffset = 24;
inline constexpr uint32_t kCodecDataMinLength = 48;

struct AlacDecoder {
  // Bit position inside the frame being decoded (valid during one decode).
  const uint8_t* cursor;
  int32_t bit_offset;  // 0 to 7, counted from the byte's most significant bit
  int32_t sample_size;
  int32_t channels;
  int32_t* residual[2];
  int32_t* channel_samples[2];
  uint32_t* low_bytes[2];
  uint32_t frame_length;
  uint8_t version;
  uint8_t config_sample_size;
  uint8_t history_mult;
  uint8_t initial_history;
  uint8_t rice_limit;
  uint8_t config_channels;
  uint16_t max_run;
  uint32_t max_frame_bytes;
  uint32_t average_bit_rate;
  uint32_t sample_rate;
  // One past the last byte of the frame being decoded: no read goes beyond it.
  const uint8_t* end;
  // Non-zero when the processor runs the LZCNT/BMI2 form of the Rice decoder;
  // found once at creation.
  uint8_t fast_rice;
  // Non-zero when the processor runs the AVX2 predictor; found at creation.
  uint8_t fast_predict;
};

// A new decoder configured from `codec_data` (`length` bytes, configuration at
// kCodecConfigOffset), or null when the block is too short or the frame-sized
// work buffers cannot be allocated. The work buffers start zeroed.
[[nodiscard]] AlacDecoder* decoder_create(const uint8_t* codec_data, uint32_t length);
void decoder_free(AlacDecoder* decoder);
void decoder_get_format(const AlacDecoder* decoder, int32_t* sample_size, int32_t* channels,
                        int32_t* sample_rate);
uint32_t decoder_frame_length(const AlacDecoder* decoder);

// Decodes the compressed frame of `frame_bytes` bytes at `frame` into `output`
// (frame_length x channels values: int16_t for 16-bit audio, int32_t holding
// the sign-extended sample for 24-bit audio; the buffer has frame_length x
// channels x 4 bytes) and stores the samples per channel written, 0 when the
// frame cannot be decoded. Reads nothing outside [frame, frame + frame_bytes).
void decoder_decode_frame(AlacDecoder* decoder, const uint8_t* frame, uint32_t frame_bytes,
                          void* output, uint32_t* sample_count);
