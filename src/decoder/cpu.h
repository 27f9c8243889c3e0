// The processor features the decoder's kernels can use, found once per
// decoder: the probe, and a mask that narrows it.
#pragma once

#include <cstdint>

// LZCNT, BMI1 and BMI2 (and SSE2 on i386): the Rice block decoder's
// one-cycle bit counts.
inline constexpr uint32_t kCpuBmi2 = 1u << 0;
// AVX2 with the system saving the 256-bit registers: the vector predictor, the
// stereo output and the low-byte reader.
inline constexpr uint32_t kCpuAvx2 = 1u << 1;
// AVX-512 F and BW with the system saving the 512-bit and mask registers:
// the pair predictor (with kCpuAvx2).
inline constexpr uint32_t kCpuAvx512 = 1u << 2;
inline constexpr uint32_t kCpuAll = kCpuBmi2 | kCpuAvx2 | kCpuAvx512;

// The kCpu* features this processor and system offer (0 off x86).
[[nodiscard]] uint32_t cpu_probe();

// The mask set by the environment variable ZOVA_ALAC_CPU_MASK (a number,
// decimal or 0x-prefixed hex, of kCpu* bits; 0 forces the portable kernels),
// so that benchmarks and bug reports can compare the paths on one machine.
// kCpuAll when the variable is unset or not a number.
[[nodiscard]] uint32_t cpu_mask_from_environment();
