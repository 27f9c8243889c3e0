// The decoder's context, seen only by the decoder's own files (and, through
// this header, by its tests).
#pragma once

#include <cstdint>

#include "decoder/kernels.h"

// The most channels a frame's elements fill: ALAC's layouts go up to 8.
inline constexpr uint32_t kMaxElementChannels = 8;

struct AlacDecoder {
  DecoderKernels kernels;
  // Work buffers of frame_length values each, in the one block allocated
  // with the context. Zeroed at creation, so that a channel that is never
  // rebuilt outputs silence. The residuals and low bytes are one element's;
  // each channel keeps its own samples (2 of them with 1 or 2 channels).
  // The two residual buffers lie back to back: once an element is predicted
  // they are free, and a pair whose output channels are not adjacent is
  // written into them before it is spread to its places.
  int32_t* residual[2];
  int32_t* channel_samples[kMaxElementChannels];
  // A channel whose block is read while it is predicted is rebuilt in
  // low_bytes[1] (a pair reads its low bytes after that): the two buffers
  // change places once the block is read whole, so that a refused block
  // leaves the channel's samples as they were.
  uint32_t* low_bytes[2];
  // With 3 to 8 channels, the residuals and low bytes of a single-channel
  // element waiting for its partner (see DecoderKernels::pair_singles).
  int32_t* waiting_residuals;
  uint32_t* waiting_low_bytes;
  uint32_t frame_length;
  uint32_t sample_rate;
  uint8_t sample_size;  // 16, 20, 24 or 32
  uint8_t channels;     // 1 to kMaxFrameValues / frame_length, and at most 255
  uint8_t history_mult;
  uint8_t initial_history;
  uint8_t rice_limit;
  // Bits the frames decoded so far stepped over (see decoder_bits_read).
  uint64_t bits_read;
  // How the last frame decoded was damaged, kDamage* bits (see
  // decoder_frame_damaged): 0 for every frame an encoder writes.
  uint8_t damage;
  // How many leading values of each channel's work buffer, and of each
  // output channel, the frames since the last decoder_forget_history() made
  // (all of them at creation: the zeroed buffers are what a decode from the
  // start finds). A channel a frame does not rebuild, or an output channel it
  // does not write, keeps the values of frames before it.
  uint32_t own_samples[kMaxElementChannels];
  uint32_t own_output[kMaxElementChannels];
  // The last frame's output used values that were not its own in that sense.
  bool inherited;
};

// The frame was refused, or its elements do not end where the frame does.
inline constexpr uint8_t kDamageStructure = 1;
// A rebuilt value lay outside the sample size.
inline constexpr uint8_t kDamageRange = 2;

// 3 to 8 channels: every element of a frame is decoded, each channel into its
// own work buffer, and written to its place in the channel order of WAV files.
inline bool decoder_reads_elements(const AlacDecoder* d) {
  return d->channels >= 3 && d->channels <= kMaxElementChannels;
}
