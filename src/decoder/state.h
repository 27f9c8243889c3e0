// The decoder's context, seen only by the decoder's own files (and, through
// this header, by its tests).
#pragma once

#include <cstdint>

#include "decoder/kernels.h"

struct AlacDecoder {
  DecoderKernels kernels;
  // Work buffers of frame_length values each, in the one block allocated
  // with the context. Zeroed at creation, so that a channel that is never
  // rebuilt outputs silence.
  int32_t* residual[2];
  int32_t* channel_samples[2];
  uint32_t* low_bytes[2];
  uint32_t frame_length;
  uint32_t sample_rate;
  uint8_t sample_size;  // 16 or 24
  uint8_t channels;     // 1 to kMaxFrameValues / frame_length, and at most 255
  uint8_t history_mult;
  uint8_t initial_history;
  uint8_t rice_limit;
};
