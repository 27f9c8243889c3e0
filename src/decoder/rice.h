// Adaptive Rice coding of the residual blocks.
#pragma once

#include <cstdint>

#include "decoder/bits.h"

// Which compiled form of the block decoder runs: the portable one, or one for
// x86 processors with LZCNT and BMI2 (see rice_fast_kernel_available).
enum class RiceKernel : uint32_t { portable, lzcnt };

// Everything a residual block needs besides the bits: fixed for one channel of
// one frame.
struct RiceParams {
  uint32_t escape_width;  // raw bits after an escape: the frame's read sample size (0 to 32)
  int32_t initial_history;
  uint32_t rice_limit;      // largest Rice parameter
  int32_t history_mult;     // history_mult x the channel's Rice modifier / 4
  uint32_t run_limit_mask;  // 2^rice_limit - 1, all ones from 32 on
  RiceKernel kernel = RiceKernel::portable;
};

// True when this processor can run RiceKernel::lzcnt.
bool rice_fast_kernel_available();

// 2^limit - 1 as a 32-bit value.
inline uint32_t rice_limit_mask(uint32_t limit) {
  return limit >= 32 ? UINT32_MAX : (uint32_t{1} << limit) - 1;
}

// The Rice parameter for a history: floor(log2((history >> 9) + 3)), at most
// `limit`. A history that has wrapped negative (hostile configurations only)
// gives 31 before the limit.
uint32_t rice_parameter(int32_t history, uint32_t limit);
// The run-length parameter for a history below 128: 2 to 8 for the histories a
// block reaches; 0 for a wrapped negative one.
uint32_t rice_run_parameter(int32_t history);

// One escape-coded Rice value with parameter k (0 to 31) and limit mask `mask`.
uint32_t rice_read_value(BitReader* reader, uint32_t escape_width, uint32_t k, uint32_t mask);

// Fills residuals[0 .. count-1]; 1 on success, 0 when a zero run overflows the
// block (the residuals decoded so far stay written).
int rice_decode_residuals(BitReader* reader, int32_t* residuals, uint32_t count,
                          const RiceParams& params);

// The same, bit by bit exactly as the format describes it: the yardstick the
// faster version is tested against.
int rice_decode_residuals_reference(BitReader* reader, int32_t* residuals, uint32_t count,
                                    const RiceParams& params);
uint32_t rice_read_value_reference(BitReader* reader, uint32_t escape_width, uint32_t k,
                                   uint32_t mask);
