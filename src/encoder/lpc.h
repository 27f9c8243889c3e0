// Linear prediction analysis: the coefficients a channel's predictor starts
// a frame with.
#pragma once

#include <cstdint>

inline constexpr uint32_t kMaxLpcOrder = 30;

// Weights of a Welch window over `count` values, 65536 standing for 1.
void lpc_window(uint32_t count, int32_t* weights);

// Autocorrelation r[0 .. max_lag] of x[0 .. count-1] under the window's
// `weights`; `windowed` is scratch of `count` values, each widened once to
// 64 bits so that no lag widens it again. The windowed values
// are integers below 2^20 (scaled to the frame's loudest sample), so that
// the sums of their products are exact in 64 bits in any order: every form
// gives the same r, and so the same frames.
void lpc_autocorrelation(const int32_t* x, const int32_t* weights, uint32_t count, uint32_t max_lag,
                         int64_t* windowed, double* r);
using AutocorrelationKernel = void (*)(const int32_t* x, const int32_t* weights, uint32_t count,
                                       uint32_t max_lag, int64_t* windowed, double* r);
// lpc_autocorrelation in the fastest form the kEncoderCpu* features allow.
[[nodiscard]] AutocorrelationKernel lpc_autocorrelation_select(uint32_t cpu_flags);

// Levinson-Durbin recursion: row p - 1 of `coefficients` (kMaxLpcOrder
// doubles a row) gets the order-p predictor a_1 .. a_p for every p up to
// max_order, x[i] ~ sum a_k x[i - k], and errors[p] its prediction error
// (errors[0] = r[0]); `coefficients` may be null when only the errors are
// wanted. Returns the highest order solved (0 when the signal
// has no energy, or a step is unstable).
uint32_t lpc_levinson(const double* r, uint32_t max_order, double* coefficients, double* errors);

// a_1 .. a_order scaled by 2^shift and rounded, as the frame stores them
// (newest sample's weight first); false when one does not fit 16 bits.
bool lpc_quantize(const double* a, uint32_t order, uint32_t shift, int16_t* out);

// Rough costs for choosing low bytes and mixing weights, from second
// differences: the sums of |d2| of x >> drop over i = 2 .. count-1 (x within
// 25 bits) for `drops` (1 to 3) drops first_drop, first_drop + 8, ... in one
// walk, into sums[0 .. drops - 1]; and of a pair's high parts (each within 24 bits) in one walk,
// with d2_left, d2_right and d2_diff = d2_left - d2_right, into sums[0 ..
// 2 + top]: the sums of |d2_left|, |d2_right|, |d2_diff| and, for each weight
// w = 1 .. top (top 1, 2, 4 or 8), of |top d2_right + w d2_diff| (within 31
// bits: 8 2^25 + 8 2^26).
//
// The walks the differences' analysis takes, exact in any form: first
// differences d[i] = x[i] - x[i-1] (d[0] = 0, wrapping), returning the OR of
// their magnitudes; the OR of the magnitudes of x[i] - x[i-lag] (wrapping);
// the sum of squares of up to 4096 values within 25 bits.
struct RoughnessKernels {
  void (*second_differences)(const int32_t* x, uint32_t count, uint32_t first_drop, uint32_t drops,
                             uint64_t* sums);
  void (*pair)(const int32_t* left, const int32_t* right, uint32_t count, uint32_t top,
               uint64_t* sums);
  uint32_t (*differences)(const int32_t* x, uint32_t count, int32_t* d);
  uint32_t (*lag_spread)(const int32_t* x, uint32_t count, uint32_t lag);
  uint64_t (*squares)(const int32_t* x, uint32_t count);
};
[[nodiscard]] RoughnessKernels roughness_select(uint32_t cpu_flags);
