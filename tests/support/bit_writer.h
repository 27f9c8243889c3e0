// Building ALAC bit strings by hand in tests: fixed-width fields, MSB first,
// and values of the escape-coded Rice code as the decoder reads them.
#pragma once

#include <cstdint>
#include <vector>

class BitWriter {
 public:
  // The low n bits of value (n <= 32), most significant first.
  BitWriter& bits(uint32_t value, uint32_t n);
  // A run of n copies of one bit.
  BitWriter& repeat(uint32_t bit, uint32_t n);
  // value with Rice parameter k (0 to 31) and limit mask: the unary quotient,
  // its 0, then the suffix, written with k - 1 bits when it is 0 (the decoder
  // reads k and steps one back). Quotients above 8, and every value under
  // k = 0, become an escape with escape_width raw bits.
  BitWriter& rice(uint32_t value, uint32_t k, uint32_t escape_width, uint32_t mask = UINT32_MAX);
  // Nine 1 bits and the value in escape_width bits.
  BitWriter& escape(uint32_t value, uint32_t escape_width);
  // Zero bits up to the next byte boundary.
  BitWriter& align();

  uint64_t bit_count() const { return bit_count_; }
  // The bytes written so far; a partial last byte is padded with zero bits.
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bit_count_ = 0;
};

// Residual -> folded Rice value: 0, -1, 1, -2, 2 -> 0, 1, 2, 3, 4 (wrapping:
// INT32_MIN -> UINT32_MAX).
uint32_t fold_sign(int32_t residual);

// What one residual block's adaptive Rice code depends on besides its values.
struct RiceBlockPlan {
  uint32_t escape_width;  // the frame's read sample size, 0 to 32
  int32_t initial_history;
  uint32_t rice_limit;
  int32_t history_mult;  // the configuration's history_mult x the channel's Rice modifier / 4
  // When a value needs an escape wider than escape_width: false writes the
  // escape (the decoder then reads the value's low bits), true the largest
  // value the prefix code carries at that point, at most 65535, which drives
  // the history up (the way to reach wide values when escape_width is 0).
  bool widen_instead_of_truncating = false;
};

// Writes residuals as the adaptive Rice block the decoder reads back: the
// history adapts after each value, and a zero run follows every value that
// leaves it below 128, covering the zeros that come next. A residual the code
// cannot carry there (a zero right after a run, which gets 1 added; a value
// wider than the escape; one beyond +-2^30, as the decoder unfolds a signed
// value) is replaced, in *residuals, by the one the decoder reads, so that
// *residuals is always what the block decodes to.
void write_rice_block(BitWriter& w, std::vector<int32_t>* residuals, const RiceBlockPlan& plan);
