// Adaptive Rice coding of the residual blocks.
#pragma once

#include <cstdint>

#include "decoder/bits.h"

// Nine 1 bits in a row mean the value follows raw, in escape_width bits.
inline constexpr uint32_t kRiceEscapePrefix = 9;
// A value above this sets the history to it and starts no zero run.
inline constexpr int32_t kRiceHistoryClamp = 65535;
// A history below this is followed by a zero run, whose escape has 16 bits.
inline constexpr int32_t kRiceRunThreshold = 128;
inline constexpr uint32_t kRiceRunEscapeWidth = 16;

// Everything a residual block needs besides the bits: fixed for one channel of
// one frame.
struct RiceParams {
  uint32_t escape_width;  // raw bits after an escape: the frame's read sample size (0 to 32)
  int32_t initial_history;
  uint32_t rice_limit;      // largest Rice parameter
  int32_t history_mult;     // history_mult x the channel's Rice modifier / 4
  uint32_t run_limit_mask;  // 2^rice_limit - 1, all ones from 32 on
};

// 2^limit - 1 as a 32-bit value.
inline uint32_t rice_limit_mask(uint32_t limit) {
  return limit >= 32 ? UINT32_MAX : (uint32_t{1} << limit) - 1;
}

// The Rice parameter for a history: floor(log2((history >> 9) + 3)), at most
// `limit`. A history that has wrapped negative (hostile configurations only)
// gives 31 before the limit.
[[nodiscard]] uint32_t rice_parameter(int32_t history, uint32_t limit);
// The run-length parameter for a history below 128: 2 to 8 for the histories a
// block reaches; 0 for a wrapped negative one.
[[nodiscard]] uint32_t rice_run_parameter(int32_t history);

// One escape-coded Rice value with parameter k (0 to 31) and limit mask `mask`.
[[nodiscard]] uint32_t rice_read_value(BitReader* reader, uint32_t escape_width, uint32_t k,
                                       uint32_t mask);

// A residual block read in parts, so that its values can be used as they
// come: the state between two parts.
struct RicePart {
  int32_t history;
  uint32_t modifier;
  uint32_t done;  // values written
  bool ended;     // the block is read, or a failure stopped it
  bool failed;    // as rice_decode_residuals' false
};

inline RicePart rice_part_begin(const RiceParams& params) {
  return RicePart{params.initial_history, 0, 0, false, false};
}

// Fills residuals[0 .. count-1]; false when a zero run overflows the block or
// a value (with its zero run) ends past the frame's last bit, where decoding
// stops (the residuals decoded so far stay written).
[[nodiscard]] bool rice_decode_residuals(BitReader* reader, int32_t* residuals, uint32_t count,
                                         const RiceParams& params);
#if defined(__x86_64__) || defined(__i386__)
// The same for processors with LZCNT and BMI2 (kCpuBmi2).
[[nodiscard]] bool rice_decode_residuals_bmi2(BitReader* reader, int32_t* residuals, uint32_t count,
                                              const RiceParams& params);
// The same block in parts: each call goes on from `part` to at least `upto`
// values (past it by a zero run; fewer once ended). Read to its end, the
// values, the reader's position and the verdict are rice_decode_residuals'.
void rice_decode_part_bmi2(BitReader* reader, int32_t* residuals, uint32_t count,
                           const RiceParams& params, RicePart* part, uint32_t upto);
#endif
