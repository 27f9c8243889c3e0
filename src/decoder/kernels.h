// The decoder's hot loops as one table of function pointers, filled once per
// decoder from the processor's features, so that frame decoding never asks
// which form to run and tests can put any form (or a plain reference) in.
#pragma once

#include <cstdint>

#include "decoder/bits.h"
#include "decoder/rice.h"

struct DecoderKernels {
  // One channel's residual block; false when a zero run overflows the block.
  bool (*rice_residuals)(BitReader* reader, int32_t* residuals, uint32_t count,
                         const RiceParams& params);
  // One channel's prediction (see predictor_run).
  void (*predict)(const int32_t* residuals, int32_t* samples, uint32_t count, uint32_t sample_bits,
                  int16_t* coefficients, uint32_t order, uint32_t shift);
  // One channel's residual block read and predicted together (see
  // predictor_read_run_avx2); null where the two run one after the other.
  bool (*read_predict)(BitReader* reader, int32_t* residuals, int32_t* samples, uint32_t count,
                       const RiceParams& params, uint32_t sample_bits, int16_t* coefficients,
                       uint32_t order, uint32_t shift);
  // A pair whose first block is read: the second read while both are
  // predicted (see predictor_read_run_pair_avx2); null where they run one
  // after the other.
  bool (*read_predict_pair)(BitReader* reader, int32_t* const* residuals, int32_t* const* samples,
                            uint32_t count, const RiceParams& params, uint32_t sample_bits,
                            int16_t* const* coefficients, const uint32_t* order,
                            const uint32_t* shift);
  // Both channels of a two-channel element (see predictor_run_pair).
  void (*predict_pair)(const int32_t* const* residuals, int32_t* const* samples, uint32_t count,
                       uint32_t sample_bits, int16_t* const* coefficients, const uint32_t* order,
                       const uint32_t* shift);
  // A two-channel element into the output; false when a value lay outside
  // the sample size (see output.h).
  bool (*stereo16)(const int32_t* first, const int32_t* second, int16_t* output, uint32_t stride,
                   uint32_t count, uint32_t shift, uint32_t weight);
  bool (*stereo24)(const int32_t* first, const int32_t* second, uint32_t low_byte_count,
                   const uint32_t* first_low, const uint32_t* second_low, int32_t* output,
                   uint32_t stride, uint32_t count, uint32_t shift, uint32_t weight,
                   uint32_t sample_size);
  // A one-channel element into the output, as the two above.
  bool (*mono16)(const int32_t* samples, int16_t* output, uint32_t stride, uint32_t count);
  bool (*mono24)(const int32_t* samples, uint32_t low_byte_count, const uint32_t* low,
                 int32_t* output, uint32_t stride, uint32_t count, uint32_t sample_size);
  // The uncompressed low bits (see bits_read_low_bytes).
  void (*low_bits)(BitReader* reader, uint32_t* const* low, uint32_t channels, uint32_t count,
                   uint32_t bits);
  // Whether a frame of 3 to 8 channels holds a single-channel element back
  // until its next one, to predict the two with predict_pair: worth it where
  // predict_pair interleaves the channels.
  bool pair_singles;
};

// The fastest kernels that the kCpu* features in `cpu_flags` allow; with 0,
// the portable ones.
[[nodiscard]] DecoderKernels kernels_select(uint32_t cpu_flags);
