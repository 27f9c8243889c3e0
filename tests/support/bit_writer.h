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

// Residual -> folded Rice value: 0, -1, 1, -2, 2 -> 0, 1, 2, 3, 4.
uint32_t fold_sign(int32_t residual);
