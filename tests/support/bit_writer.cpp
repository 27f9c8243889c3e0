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

namespace {

// The decoder unfolds the value as a signed 32-bit number (an arithmetic
// shift), so residuals lie within -2^30 .. 2^30.
int32_t unfold_sign(uint32_t value) {
  const auto v = static_cast<int32_t>(value);
  return (v >> 1) ^ -(v & 1);
}

int32_t wrapped(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// The Rice parameter: the highest set bit of (history >> 9) + 3 taken as 32
// unsigned bits (0 for 0), at most the limit.
uint32_t rice_k(int32_t history, uint32_t limit) {
  const auto x = static_cast<uint32_t>(wrapped(int64_t{history >> 9} + 3));
  uint32_t k = 0;
  for (uint32_t b = 0; b < 32; ++b) {
    if (((x >> b) & 1) != 0) k = b;
  }
  return k < limit ? k : limit;
}

// The run parameter: leading zeros of the history - 24 + (history + 16) / 64
// (division towards zero), at least 0.
uint32_t run_k(int32_t history) {
  int32_t zeros = 0;
  while (zeros < 32 && ((static_cast<uint32_t>(history) >> (31 - zeros)) & 1) == 0) ++zeros;
  const int64_t k = int64_t{zeros} - 24 + (int64_t{history} + 16) / 64;
  return k < 0 ? 0 : static_cast<uint32_t>(k);
}

// The largest value the prefix code carries with parameter k: nine 1 bits
// are an escape, so the quotient is at most 8.
uint32_t largest_plain(uint32_t k) {
  if (k == 0) return 0;
  if (k == 1) return 8;
  const uint64_t m = (uint64_t{1} << k) - 1;
  const uint64_t v = 9 * m - 1;
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Whether `value` needs an escape under parameter k.
bool needs_escape(uint32_t value, uint32_t k) {
  if (k == 0) return true;
  return value > largest_plain(k);
}

}  // namespace

void write_rice_block(BitWriter& w, std::vector<int32_t>* residuals, const RiceBlockPlan& plan) {
  std::vector<int32_t>& r = *residuals;
  const auto count = static_cast<uint32_t>(r.size());
  const uint32_t run_mask =
      plan.rice_limit >= 32 ? UINT32_MAX : (uint32_t{1} << plan.rice_limit) - 1;
  const uint32_t escape_mask =
      plan.escape_width >= 32 ? UINT32_MAX : (uint32_t{1} << plan.escape_width) - 1;
  int32_t history = plan.initial_history;
  uint32_t modifier = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t k = rice_k(history, plan.rice_limit);
    uint32_t value = fold_sign(r[i]) - modifier;
    if (needs_escape(value, k) && (value & escape_mask) != value) {
      if (plan.widen_instead_of_truncating && k != 0) {
        value = largest_plain(k) < 65535 ? largest_plain(k) : 65535;
      } else {
        value &= escape_mask;
      }
    }
    w.rice(value, k, plan.escape_width);
    const auto v = static_cast<int32_t>(value + modifier);
    r[i] = unfold_sign(value + modifier);
    modifier = 0;
    if (v > 65535) {
      history = 65535;
      continue;
    }
    history = wrapped(int64_t{history} + int64_t{wrapped(int64_t{v} * plan.history_mult)} -
                      (wrapped(int64_t{history} * plan.history_mult) >> 9));
    if (history >= 128 || i + 1 >= count) continue;
    uint32_t run = 0;
    while (i + 1 + run < count && run < 65535 && r[i + 1 + run] == 0) ++run;
    w.rice(run, run_k(history), 16, run_mask);
    i += run;
    modifier = 1;
    history = 0;
  }
}
