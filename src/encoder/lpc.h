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
// (errors[0] = r[0]). Returns the highest order solved (0 when the signal
// has no energy, or a step is unstable).
uint32_t lpc_levinson(const double* r, uint32_t max_order, double* coefficients, double* errors);

// a_1 .. a_order scaled by 2^shift and rounded, as the frame stores them
// (newest sample's weight first); false when one does not fit 16 bits.
bool lpc_quantize(const double* a, uint32_t order, uint32_t shift, int16_t* out);

// Rough costs for choosing low bytes and mixing weights, from second
// differences: the sum of |d2| of x >> drop over i = 2 .. count-1 (x within
// 25 bits), and for each weight w = 1 .. top (top at most 8) the sum of
// |top d2_right[i] + w d2_diff[i]| (d2_right within 27 bits and d2_diff
// within 28, as second differences of a channel's and a difference's high
// parts are), into sums[w].
struct RoughnessKernels {
  uint64_t (*second_differences)(const int32_t* x, uint32_t count, uint32_t drop);
  void (*mixes)(const int32_t* d2_right, const int32_t* d2_diff, uint32_t count, uint32_t top,
                uint64_t* sums);
};
[[nodiscard]] RoughnessKernels roughness_select(uint32_t cpu_flags);
