#include "support/bit_writer.h"

BitWriter& BitWriter::bits(uint32_t value, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    const uint32_t bit = (value >> i) & 1;
    if (bit_count_ % 8 == 0) bytes_.push_back(0);
    if (bit != 0) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bit_count_ % 8));
    ++bit_count_;
  }
  return *this;
}

BitWriter& BitWriter::repeat(uint32_t bit, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) bits(bit, 1);
  return *this;
}

BitWriter& BitWriter::escape(uint32_t value, uint32_t escape_width) {
  repeat(1, 9);
  if (escape_width > 16) {
    bits(value >> (escape_width - 16), 16);
    return bits(value, escape_width - 16);
  }
  return bits(value, escape_width);
}

BitWriter& BitWriter::rice(uint32_t value, uint32_t k, uint32_t escape_width, uint32_t mask) {
  // With k = 0 only the escape says which value follows.
  if (k == 0) return escape(value, escape_width);
  if (k == 1) {
    if (value > 8) return escape(value, escape_width);
    return repeat(1, value).bits(0, 1);
  }
  const uint32_t m = ((uint32_t{1} << k) - 1) & mask;
  const uint32_t q = m == 0 ? (value == 0 ? 0 : 9) : value / m;
  const uint32_t r = m == 0 ? 0 : value % m;
  if (q > 8 || (m == 0 && value != 0)) return escape(value, escape_width);
  repeat(1, q).bits(0, 1);
  if (r == 0) return bits(0, k - 1);
  return bits(r + 1, k);
}

BitWriter& BitWriter::align() {
  while (bit_count_ % 8 != 0) bits(0, 1);
  return *this;
}

uint32_t fold_sign(int32_t residual) {
  return residual >= 0 ? 2 * static_cast<uint32_t>(residual)
                       : 2 * static_cast<uint32_t>(-(residual + 1)) + 1;
}
