#include "encoder/rice_coder.h"

#include <bit>

#include "common/bytes.h"

namespace {

constexpr uint32_t kEscapePrefix = 9;
constexpr int32_t kHistoryClamp = 65535;
constexpr int32_t kRunThreshold = 128;
constexpr uint32_t kRunEscapeWidth = 16;
constexpr uint32_t kLongestRun = 65535;

inline uint32_t fold(int32_t r) {
  return (static_cast<uint32_t>(r) << 1) ^ static_cast<uint32_t>(r >> 31);
}

inline uint32_t parameter_for(int32_t history, uint32_t limit) {
  const uint32_t x = static_cast<uint32_t>((history >> 9) + 3);
  // x | 1 is never 0, so the plain builtin serves: a single bit scan.
  const uint32_t k = 31 ^ static_cast<uint32_t>(__builtin_clz(x | 1));
  return k < limit ? k : limit;
}

inline uint32_t run_parameter_for(int32_t history) {
  const int32_t z = std::countl_zero(static_cast<uint32_t>(history));
  const int64_t k = z - 24 + (int64_t{history} + 16) / 64;
  return k < 0 ? 0 : static_cast<uint32_t>(k);
}

inline uint32_t run_mask(uint32_t limit) {
  return limit >= 32 ? UINT32_MAX : (uint32_t{1} << limit) - 1;
}

// The divisor of parameter k: 2^k - 1, narrowed by a run count's mask.
inline uint32_t divisor(uint32_t k, uint32_t mask) {
  return ((uint32_t{1} << k) - 1) & mask;
}

// The quotient and remainder by m, mostly without a division: for m = 2^k - 1
// value is t 2^k + lo = t m + (t + lo), and t + lo passes m only a few times.
// False where the quotient reaches the escape.
inline bool divide(uint32_t value, uint32_t k, uint32_t m, uint32_t* q, uint32_t* r) {
  if (m != (uint32_t{1} << k) - 1) {
    *q = value / m;
    *r = value - *q * m;
    return *q < kEscapePrefix;
  }
  uint32_t t = value >> k;
  if (t >= kEscapePrefix) return false;
  uint32_t rest = (value & m) + t;
  while (rest >= m) {
    ++t;
    rest -= m;
  }
  *q = t;
  *r = rest;
  return t < kEscapePrefix;
}

// Bits of one value; an escape where the quotient passes 8.
inline uint32_t value_bits(uint32_t value, uint32_t k, uint32_t m, uint32_t escape_width) {
  if (k == 0 || m == 0) return kEscapePrefix + escape_width;
  if (k == 1) return value < kEscapePrefix ? value + 1 : kEscapePrefix + escape_width;
  uint32_t q, r;
  if (!divide(value, k, m, &q, &r)) return kEscapePrefix + escape_width;
  return q + k + (r != 0 ? 1 : 0);
}

inline void value_write(BitSink* s, uint32_t value, uint32_t k, uint32_t m, uint32_t escape_width) {
  uint32_t q = value, r = 0;
  // Without a divisor (a limit of 0) only the escape says which value follows.
  const bool coded =
      k == 1 ? value < kEscapePrefix : k != 0 && m != 0 && divide(value, k, m, &q, &r);
  if (!coded) {
    sink_ones(s, kEscapePrefix);
    sink_put(s, value, escape_width);
    return;
  }
  // The unary quotient, its closing 0 and the remainder in one call (at
  // most 9 + 14 bits). A remainder of 0 is written in k - 1 bits: the decoder
  // reads k and gives one back when they are 0 or 1.
  const uint32_t unary = ((uint32_t{1} << q) - 1) << 1;
  if (k == 1) {
    sink_put_clean(s, unary, q + 1);
    return;
  }
  const uint32_t width = r == 0 ? k - 1 : k;
  const uint32_t tail = r == 0 ? 0 : r + 1;
  sink_put_clean(s, (unary << width) | tail, q + 1 + width);
}

// value_write for a value's own code (a divisor 2^k - 1 with k >= 1), with
// the division in one step where the quotient t of value >> k stays below
// the divisor and the escape: value = t m + (t + lo) and t + lo < 2m. A
// divisor of 1 (small histories: quiet or tonal passages) keeps its own
// form, which has no division at all.
inline void value_write_quick(BitSink* s, uint32_t value, uint32_t k, uint32_t escape_width) {
  const uint32_t m = (uint32_t{1} << k) - 1;
  const uint32_t t = value >> k;
  if (k == 1 || t >= m || t >= kEscapePrefix - 1) {
    value_write(s, value, k, m, escape_width);
    return;
  }
  const uint32_t rest = (value & m) + t;
  const uint32_t carry = rest >= m ? 1 : 0;
  const uint32_t q = t + carry;
  const uint32_t r = rest - (carry != 0 ? m : 0);
  const uint32_t width = r == 0 ? k - 1 : k;
  const uint32_t tail = r == 0 ? 0 : r + 1;
  sink_put_clean(s, (((uint32_t{1} << q) - 1) << (1 + width)) | tail, q + 1 + width);
}

inline uint32_t zeros_after(const int32_t* residuals, uint32_t i, uint32_t count) {
  uint32_t n = 0;
  while (i + 1 + n < count && n < kLongestRun && residuals[i + 1 + n] == 0) ++n;
  return n;
}

// One walk for both counting and writing, so that they cannot disagree.
template <bool kWrite>
uint64_t walk(BitSink* sink, const int32_t* residuals, uint32_t count, const RiceCoding& coding,
              uint64_t give_up) {
  // A copy the bytes written cannot alias, so that it stays in registers.
  const RiceCoding c = coding;
  const uint32_t mask = run_mask(c.rice_limit);
  int32_t history = c.initial_history;
  uint32_t modifier = 0;
  uint64_t bits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t k = parameter_for(history, c.rice_limit);
    const uint32_t folded = fold(residuals[i]);
    if (folded < modifier) return UINT64_MAX;
    const uint32_t value = folded - modifier;
    const uint32_t m = divisor(k, UINT32_MAX);
    if constexpr (kWrite) {
      if (k != 0) {
        value_write_quick(sink, value, k, c.escape_width);
      } else {
        value_write(sink, value, k, m, c.escape_width);
      }
    } else {
      bits += value_bits(value, k, m, c.escape_width);
      if (bits > give_up) return bits;
    }
    modifier = 0;
    const auto v = static_cast<int32_t>(folded);
    if (v > kHistoryClamp) {
      history = kHistoryClamp;
      continue;
    }
    history = wrap_sub(wrap_add(history, wrap_mul(v, c.history_mult)),
                       wrap_mul(history, c.history_mult) >> 9);
    if (history >= kRunThreshold || i + 1 >= count) continue;
    const uint32_t n = zeros_after(residuals, i, count);
    const uint32_t run_k = run_parameter_for(history);
    const uint32_t run_m = divisor(run_k, mask);
    if constexpr (kWrite) {
      value_write(sink, n, run_k, run_m, kRunEscapeWidth);
    } else {
      bits += value_bits(n, run_k, run_m, kRunEscapeWidth);
    }
    i += n;
    modifier = 1;
    history = 0;
  }
  return bits;
}

}  // namespace

uint64_t rice_block_bits(const int32_t* residuals, uint32_t count, const RiceCoding& coding,
                         uint64_t give_up) {
  return walk<false>(nullptr, residuals, count, coding, give_up);
}

bool rice_block_write(BitSink* sink, const int32_t* residuals, uint32_t count,
                      const RiceCoding& coding) {
  // A copy of its own, which the compiler can keep in registers.
  BitSink local = *sink;
  const bool coded = walk<true>(&local, residuals, count, coding, UINT64_MAX) != UINT64_MAX;
  *sink = local;
  return coded;
}
