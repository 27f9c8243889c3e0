// Plain forms of the encoder's kernels, the yardsticks its own are tested
// against: one sample at a time, the arithmetic spelled out in wide types.
// They are not part of the encoder.
#pragma once

#include <cstdint>

// The residuals of residuals_compute.
void residuals_compute_reference(const int32_t* samples, int32_t* residuals, uint32_t count,
                                 uint32_t sample_bits, const int16_t* coefficients, uint32_t order,
                                 uint32_t shift);

// The autocorrelation of lpc_autocorrelation under lpc_window's weights, one
// product at a time.
void lpc_autocorrelation_reference(const int32_t* x, uint32_t count, uint32_t max_lag, double* r);
