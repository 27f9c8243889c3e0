// Adaptive (sign-LMS) linear prediction: turns a channel's residuals back into
// samples.
#pragma once

#include <cstdint>

#include "decoder/bits.h"
#include "decoder/rice.h"

inline constexpr uint32_t kMaxPredictorOrder = 31;

// Writes samples[0 .. count-1] from residuals[0 .. count-1] and adapts
// coefficients[0 .. order-1] in place. `sample_bits` is the width samples are
// sign-extended to (0 and 32 leave them as they are); order 0 copies, 31
// integrates, 1 to 30 predict; `shift` (0 to 15) scales the prediction.
void predictor_run(const int32_t* residuals, int32_t* samples, uint32_t count, uint32_t sample_bits,
                   int16_t* coefficients, uint32_t order, uint32_t shift);

// Both channels of a two-channel element: predictor_run on each.
void predictor_run_pair(const int32_t* const* residuals, int32_t* const* samples, uint32_t count,
                        uint32_t sample_bits, int16_t* const* coefficients, const uint32_t* order,
                        const uint32_t* shift);

// The same as predictor_run, with orders 1 to 30 of samples up to 25 bits in
// AVX2 vectors (above order 8 where the adaptation's sums fit 32 bits: up to
// order 16 at 25 bits, 23 at 24, 30 at 23); only where the processor has
// kCpuAvx2.
void predictor_run_avx2(const int32_t* residuals, int32_t* samples, uint32_t count,
                        uint32_t sample_bits, int16_t* coefficients, uint32_t order,
                        uint32_t shift);
// The same as predictor_run_pair, with the channels' vector loops interleaved
// (both orders up to 16; a pair with a higher order runs each channel alone).
void predictor_run_pair_avx2(const int32_t* const* residuals, int32_t* const* samples,
                             uint32_t count, uint32_t sample_bits, int16_t* const* coefficients,
                             const uint32_t* order, const uint32_t* shift);
// The same with both channels in one 512-bit vector where either order is
// above 4; only where the processor has kCpuAvx2 and kCpuAvx512.
void predictor_run_pair_avx512(const int32_t* const* residuals, int32_t* const* samples,
                               uint32_t count, uint32_t sample_bits, int16_t* const* coefficients,
                               const uint32_t* order, const uint32_t* shift);

#if defined(__x86_64__) || defined(__i386__)
// A channel's residual block read (as rice_decode_residuals_bmi2) and
// predicted (as predictor_run_avx2) a part at a time, so that the two overlap;
// false where the block is refused, with `samples` then left unfinished.
// Only where the processor has kCpuBmi2 and kCpuAvx2.
[[nodiscard]] bool predictor_read_run_avx2(BitReader* reader, int32_t* residuals, int32_t* samples,
                                           uint32_t count, const RiceParams& params,
                                           uint32_t sample_bits, int16_t* coefficients,
                                           uint32_t order, uint32_t shift);
// Both channels of a pair, the first's residuals already read: the second's
// block read (as rice_decode_residuals_bmi2) while both are predicted (as
// predictor_run_pair_avx2, or _avx512); false where that block is refused,
// with `samples` then left unfinished.
[[nodiscard]] bool predictor_read_run_pair_avx2(BitReader* reader, int32_t* const* residuals,
                                                int32_t* const* samples, uint32_t count,
                                                const RiceParams& params, uint32_t sample_bits,
                                                int16_t* const* coefficients, const uint32_t* order,
                                                const uint32_t* shift);
[[nodiscard]] bool predictor_read_run_pair_avx512(BitReader* reader, int32_t* const* residuals,
                                                  int32_t* const* samples, uint32_t count,
                                                  const RiceParams& params, uint32_t sample_bits,
                                                  int16_t* const* coefficients,
                                                  const uint32_t* order, const uint32_t* shift);
#endif
