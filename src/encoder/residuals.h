// The forward form of the decoder's adaptive predictor: the residuals that
// rebuild a channel's samples exactly, the coefficients adapting on the way
// just as the decoder's do.
#pragma once

#include <cstdint>

inline constexpr uint32_t kMaxCodedOrder = 30;

// residuals[0 .. count-1] from samples (each a `sample_bits`-bit value, 8 to
// 25) with a predictor of `order` (0 to 30) starting from `coefficients`
// (newest sample's weight first) and quantisation `shift` (0 to 15). The
// first order + 1 residuals are the first sample and plain differences.
void residuals_compute(const int32_t* samples, int32_t* residuals, uint32_t count,
                       uint32_t sample_bits, const int16_t* coefficients, uint32_t order,
                       uint32_t shift);
