#include "decoder/rice.h"

#include <bit>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <cstring>

#include "common/bytes.h"

namespace {

// Nine 1 bits in a row mean the value follows raw.
constexpr uint32_t kEscapePrefix = 9;
constexpr int32_t kHistoryClamp = 65535;
constexpr int32_t kRunThreshold = 128;
constexpr uint32_t kRunEscapeWidth = 16;

inline uint32_t suffix_mask(uint32_t k, uint32_t mask) {
  return ((uint32_t{1} << k) - 1) & mask;
}

// floor(log2((history >> 9) + 3)), at most the Rice limit. A history that has
// wrapped negative (only hostile configurations get there) gives the largest k.
[[gnu::always_inline]] inline uint32_t parameter_for(int32_t history, uint32_t limit) {
  const uint32_t x = static_cast<uint32_t>((history >> 9) + 3);
  const uint32_t k = 31 - static_cast<uint32_t>(std::countl_zero(x | 1));
  return k < limit ? k : limit;
}

// Run-length parameter for a history below the run threshold; 2 to 8 for the
// histories a valid block reaches, 0 for a wrapped negative one.
[[gnu::always_inline]] inline uint32_t run_parameter_for(int32_t history) {
  const int32_t z = std::countl_zero(static_cast<uint32_t>(history));
  const int64_t k = z - 24 + (int64_t{history} + 16) / 64;
  return k < 0 ? 0 : static_cast<uint32_t>(k);
}

// 0, 1, 2, 3, 4 -> 0, -1, 1, -2, 2 (arithmetic shift, so defined for any v).
inline int32_t unfold_sign(int32_t v) {
  return (v >> 1) ^ -(v & 1);
}

// One value at bit `*position` from a 64-bit peek: a prefix of at most nine
// bits plus a suffix of at most 31 (or an escape of at most 9 + 32) always
// fits in the 57 bits the peek guarantees.
[[gnu::always_inline]] inline uint32_t value_at(const BitReader* r, uint64_t* position,
                                                uint32_t escape_width, uint32_t k, uint32_t mask) {
  const uint64_t window = bits_peek64_at(r, *position);
  const auto q = static_cast<uint32_t>(std::countl_one(window));
  if (q >= kEscapePrefix) [[unlikely]] {
    *position += kEscapePrefix + escape_width;
    return escape_width == 0
               ? 0
               : static_cast<uint32_t>((window << kEscapePrefix) >> (64 - escape_width));
  }
  if (k <= 1) [[unlikely]] {
    // k = 1: the value is the prefix alone; k = 0: a suffix of 0 bits is
    // below 2, so the prefix's closing 0 is given back.
    *position += q + k;
    return k == 1 ? q : 0;
  }
  const auto suffix = static_cast<uint32_t>((window << (q + 1)) >> (64 - k));
  // q x (2^k - 1) as a shift and a subtraction when no run mask narrows it:
  // shorter than a multiply on the chain from one value to the next.
  const uint32_t scaled = mask == UINT32_MAX ? (q << k) - q : q * suffix_mask(k, mask);
  // A suffix of 0 or 1 has only k - 1 bits of its own.
  const uint32_t big = suffix >= 2 ? 1 : 0;
  *position += q + k + big;
  return scaled + (big != 0 ? suffix - 1 : 0);
}

[[gnu::always_inline]] inline int decode_block(BitReader* r, int32_t* residuals, uint32_t count,
                                               const RiceParams& params) {
  // A local copy: stores to the residuals could otherwise alias the fields.
  const RiceParams p = params;
  uint64_t position = bits_absolute(r);
  int32_t history = p.initial_history;
  uint32_t modifier = 0;
  int ok = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t k = parameter_for(history, p.rice_limit);
    const auto v =
        static_cast<int32_t>(value_at(r, &position, p.escape_width, k, UINT32_MAX) + modifier);
    residuals[i] = unfold_sign(v);
    if (v > kHistoryClamp) [[unlikely]] {
      history = kHistoryClamp;
      modifier = 0;
      continue;
    }
    history = wrap_sub(wrap_add(history, wrap_mul(v, p.history_mult)),
                       wrap_mul(history, p.history_mult) >> 9);
    modifier = 0;
    if (history >= kRunThreshold) [[likely]]
      continue;
    if (i + 1 >= count) break;
    const uint32_t n =
        value_at(r, &position, kRunEscapeWidth, run_parameter_for(history), p.run_limit_mask);
    if (n > 0) {
      if (n >= count - i) {
        ok = 0;
        break;
      }
      std::memset(residuals + i + 1, 0, size_t{n} * sizeof(int32_t));
      i += n;
    }
    modifier = 1;
    history = 0;
  }
  bits_set_absolute(r, position);
  return ok;
}

#if defined(__x86_64__) || defined(__i386__)
// The same loop for processors with LZCNT and BMI2: the Rice parameter and
// the prefix come from a one-cycle count of leading zeros, and shifts by a
// variable amount no longer compete for one register.
[[gnu::target("lzcnt,bmi,bmi2")]] int decode_block_lzcnt(BitReader* r, int32_t* residuals,
                                                         uint32_t count, const RiceParams& p) {
  return decode_block(r, residuals, count, p);
}
#endif

}  // namespace

uint32_t rice_parameter(int32_t history, uint32_t limit) {
  return parameter_for(history, limit);
}

uint32_t rice_run_parameter(int32_t history) {
  return run_parameter_for(history);
}

bool rice_fast_kernel_available() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000001, &a, &b, &c, &d) == 0 || (c & bit_LZCNT) == 0) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & bit_BMI) != 0 && (b & bit_BMI2) != 0;
#else
  return false;
#endif
}

uint32_t rice_read_value_reference(BitReader* reader, uint32_t escape_width, uint32_t k,
                                   uint32_t mask) {
  uint32_t q = 0;
  while (q < kEscapePrefix && bits_read_short(reader, 1) == 1) ++q;
  if (q == kEscapePrefix) return bits_read(reader, escape_width);
  if (k == 1) return q;
  const uint32_t v = bits_read(reader, k);
  const uint32_t m = suffix_mask(k, mask);
  if (v >= 2) return q * m + v - 1;
  bits_unread_one(reader);
  return q * m;
}

uint32_t rice_read_value(BitReader* reader, uint32_t escape_width, uint32_t k, uint32_t mask) {
  uint64_t position = bits_absolute(reader);
  const uint32_t value = value_at(reader, &position, escape_width, k, mask);
  bits_set_absolute(reader, position);
  return value;
}

int rice_decode_residuals(BitReader* reader, int32_t* residuals, uint32_t count,
                          const RiceParams& params) {
  // A local copy keeps the position in registers: stores to the residuals
  // could otherwise alias it.
  BitReader local = *reader;
#if defined(__x86_64__) || defined(__i386__)
  const int ok = params.kernel == RiceKernel::lzcnt
                     ? decode_block_lzcnt(&local, residuals, count, params)
                     : decode_block(&local, residuals, count, params);
#else
  const int ok = decode_block(&local, residuals, count, params);
#endif
  *reader = local;
  return ok;
}

int rice_decode_residuals_reference(BitReader* reader, int32_t* residuals, uint32_t count,
                                    const RiceParams& params) {
  int32_t history = params.initial_history;
  uint32_t modifier = 0;
  uint32_t i = 0;
  while (i < count) {
    const int32_t x = (history >> 9) + 3;
    uint32_t k = 0;
    for (uint32_t b = 0; b < 32; ++b) {
      if (((static_cast<uint32_t>(x) >> b) & 1) != 0) k = b;
    }
    if (k > params.rice_limit) k = params.rice_limit;
    const auto v = static_cast<int32_t>(
        rice_read_value_reference(reader, params.escape_width, k, UINT32_MAX) + modifier);
    const int64_t wide = v;
    residuals[i] = static_cast<int32_t>((wide & 1) == 0 ? wide / 2 : -(wide + 1) / 2);
    if (v > kHistoryClamp) {
      history = kHistoryClamp;
      modifier = 0;
    } else {
      const int64_t grown = int64_t{history} + int64_t{v} * params.history_mult;
      const int64_t decay = (int64_t{history} * params.history_mult) & 0xFFFFFFFF;
      history = static_cast<int32_t>(
          static_cast<uint32_t>(grown - (static_cast<int32_t>(static_cast<uint32_t>(decay)) >> 9)));
      if (history >= kRunThreshold) {
        modifier = 0;
      } else {
        if (i + 1 >= count) return 1;
        int32_t z = 32;
        while (z > 0 && ((static_cast<uint32_t>(history) >> (32 - z)) != 0)) --z;
        int32_t k2 = z - 24 + (history + 16) / 64;
        if (k2 < 0) k2 = 0;
        const uint32_t n = rice_read_value_reference(
            reader, kRunEscapeWidth, static_cast<uint32_t>(k2), params.run_limit_mask);
        if (n > 0) {
          if (n >= count - i) return 0;
          for (uint32_t j = 1; j <= n; ++j) residuals[i + j] = 0;
          i += n;
        }
        modifier = 1;
        history = 0;
      }
    }
    i += 1;
  }
  return 1;
}
