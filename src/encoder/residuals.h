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

using ResidualsKernel = void (*)(const int32_t* samples, int32_t* residuals, uint32_t count,
                                 uint32_t sample_bits, const int16_t* coefficients, uint32_t order,
                                 uint32_t shift);

// One predictor of a batch: its channel, where its residuals go, and its
// start.
struct ResidualsJob {
  const int32_t* samples;
  int32_t* residuals;
  const int16_t* coefficients;
  uint32_t order;
  uint32_t shift;
};

// Several predictors over blocks of one length and sample size, each giving
// what residuals_compute gives. Each predictor waits on its own last error
// alone, so the fast form walks several side by side to fill the time one
// spends waiting.
using ResidualsBatchKernel = void (*)(const ResidualsJob* jobs, uint32_t n, uint32_t count,
                                      uint32_t sample_bits);

// AVX2 with the system saving the 256-bit registers: the vector predictor
// (the decoder's bit for it).
inline constexpr uint32_t kEncoderCpuAvx2 = 1u << 1;
// AVX-512 (F), with POPCNT and BMI2, and the system saving its registers:
// the batch predictor in 16-lane registers.
inline constexpr uint32_t kEncoderCpuAvx512 = 1u << 2;
inline constexpr uint32_t kEncoderCpuAll = kEncoderCpuAvx2 | kEncoderCpuAvx512;

// The kEncoderCpu* features this processor and system offer (0 off x86).
[[nodiscard]] uint32_t encoder_cpu_probe();
// The mask ZOVA_ALAC_CPU_MASK sets, read as the decoder reads it (0 forces
// the portable kernels), so that benchmarks can compare the paths; every bit
// when unset.
[[nodiscard]] uint32_t encoder_cpu_mask_from_environment();

// residuals_compute in the fastest form the features allow; with 0, the
// portable one.
[[nodiscard]] ResidualsKernel residuals_select(uint32_t cpu_flags);
[[nodiscard]] ResidualsBatchKernel residuals_batch_select(uint32_t cpu_flags);
