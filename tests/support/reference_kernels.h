// Plain forms of the decoder's kernels, each written as directly as the
// arithmetic allows (one bit, one value, one sample at a time, wrapping
// spelled out): the yardsticks the shipped kernels are tested and benchmarked
// against. They are not part of the add-on.
#pragma once

#include <cstdint>

#include "decoder/bits.h"
#include "decoder/kernels.h"
#include "decoder/rice.h"

// One escape-coded Rice value, bit by bit.
uint32_t rice_read_value_reference(BitReader* reader, uint32_t escape_width, uint32_t k,
                                   uint32_t mask);
// A residual block, value by value through rice_read_value_reference, with
// the history, the zero runs and the modifier kept in the widest types; it
// fails as soon as a value (with its run) ends past the last bit.
bool rice_decode_residuals_reference(BitReader* reader, int32_t* residuals, uint32_t count,
                                     const RiceParams& params);

// The adaptive predictor, sample by sample with the adaptation walk as a
// plain loop; the differences taken as base - sample.
void predictor_run_reference(const int32_t* residuals, int32_t* samples, uint32_t count,
                             uint32_t sample_bits, int16_t* coefficients, uint32_t order,
                             uint32_t shift);
void predictor_run_pair_reference(const int32_t* const* residuals, int32_t* const* samples,
                                  uint32_t count, uint32_t sample_bits,
                                  int16_t* const* coefficients, const uint32_t* order,
                                  const uint32_t* shift);

// Two-channel output, one sample pair at a time.
bool stereo_output16_reference(const int32_t* first, const int32_t* second, int16_t* output,
                               uint32_t stride, uint32_t count, uint32_t shift, uint32_t weight);
bool stereo_output24_reference(const int32_t* first, const int32_t* second, uint32_t low_byte_count,
                               const uint32_t* first_low, const uint32_t* second_low,
                               int32_t* output, uint32_t stride, uint32_t count, uint32_t shift,
                               uint32_t weight, uint32_t sample_size);
// One-channel output, one sample at a time.
bool mono_output16_reference(const int32_t* samples, int16_t* output, uint32_t stride,
                             uint32_t count);
bool mono_output24_reference(const int32_t* samples, uint32_t low_byte_count, const uint32_t* low,
                             int32_t* output, uint32_t stride, uint32_t count,
                             uint32_t sample_size);

// The uncompressed low bits, field by field through bits_read.
void bits_read_low_bytes_reference(BitReader* r, uint32_t* const* low, uint32_t channels,
                                   uint32_t count, uint32_t bits);

// A kernel table of the references above, for whole-frame comparisons.
DecoderKernels reference_kernels();
