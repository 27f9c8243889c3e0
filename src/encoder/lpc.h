// Linear prediction analysis: the coefficients a channel's predictor starts
// a frame with.
#pragma once

#include <cstdint>

inline constexpr uint32_t kMaxLpcOrder = 30;

// Autocorrelation r[0 .. max_lag] of x[0 .. count-1] under a Welch window;
// `windowed` is scratch of `count` doubles.
void lpc_autocorrelation(const int32_t* x, uint32_t count, uint32_t max_lag, double* windowed,
                         double* r);

// Levinson-Durbin recursion: row p - 1 of `coefficients` (kMaxLpcOrder
// doubles a row) gets the order-p predictor a_1 .. a_p for every p up to
// max_order, x[i] ~ sum a_k x[i - k], and errors[p] its prediction error
// (errors[0] = r[0]). Returns the highest order solved (0 when the signal
// has no energy, or a step is unstable).
uint32_t lpc_levinson(const double* r, uint32_t max_order, double* coefficients, double* errors);

// a_1 .. a_order scaled by 2^shift and rounded, as the frame stores them
// (newest sample's weight first); false when one does not fit 16 bits.
bool lpc_quantize(const double* a, uint32_t order, uint32_t shift, int16_t* out);
