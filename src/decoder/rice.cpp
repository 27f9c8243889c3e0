#include "decoder/rice.h"

#include <bit>
#include <cstring>

#include "common/bytes.h"

namespace {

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
  if (q >= kRiceEscapePrefix) [[unlikely]] {
    *position += kRiceEscapePrefix + escape_width;
    return escape_width == 0
               ? 0
               : static_cast<uint32_t>((window << kRiceEscapePrefix) >> (64 - escape_width));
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

[[gnu::always_inline]] inline bool decode_block(BitReader* r, int32_t* residuals, uint32_t count,
                                                const RiceParams& params) {
  // A local copy: stores to the residuals could otherwise alias the fields.
  const RiceParams p = params;
  uint64_t position = bits_absolute(r);
  int32_t history = p.initial_history;
  uint32_t modifier = 0;
  bool ok = true;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t k = parameter_for(history, p.rice_limit);
    const auto v =
        static_cast<int32_t>(value_at(r, &position, p.escape_width, k, UINT32_MAX) + modifier);
    residuals[i] = unfold_sign(v);
    if (v > kRiceHistoryClamp) [[unlikely]] {
      history = kRiceHistoryClamp;
      modifier = 0;
      continue;
    }
    history = wrap_sub(wrap_add(history, wrap_mul(v, p.history_mult)),
                       wrap_mul(history, p.history_mult) >> 9);
    modifier = 0;
    if (history >= kRiceRunThreshold) [[likely]]
      continue;
    if (i + 1 >= count) break;
    const uint32_t n =
        value_at(r, &position, kRiceRunEscapeWidth, run_parameter_for(history), p.run_limit_mask);
    if (n > 0) {
      if (n >= count - i) {
        ok = false;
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

}  // namespace

uint32_t rice_parameter(int32_t history, uint32_t limit) {
  return parameter_for(history, limit);
}

uint32_t rice_run_parameter(int32_t history) {
  return run_parameter_for(history);
}

uint32_t rice_read_value(BitReader* reader, uint32_t escape_width, uint32_t k, uint32_t mask) {
  uint64_t position = bits_absolute(reader);
  const uint32_t value = value_at(reader, &position, escape_width, k, mask);
  bits_set_absolute(reader, position);
  return value;
}

bool rice_decode_residuals(BitReader* reader, int32_t* residuals, uint32_t count,
                           const RiceParams& params) {
  // A local copy keeps the position in registers: stores to the residuals
  // could otherwise alias it.
  BitReader local = *reader;
  const bool ok = decode_block(&local, residuals, count, params);
  *reader = local;
  return ok;
}

#if defined(__x86_64__) || defined(__i386__)
// The same loop compiled for LZCNT and BMI2: the Rice parameter and the prefix
// come from a one-cycle count of leading zeros, and shifts by a variable
// amount no longer compete for one register.
[[gnu::target("lzcnt,bmi,bmi2")]] bool rice_decode_residuals_bmi2(BitReader* reader,
                                                                  int32_t* residuals,
                                                                  uint32_t count,
                                                                  const RiceParams& params) {
  BitReader local = *reader;
  const bool ok = decode_block(&local, residuals, count, params);
  *reader = local;
  return ok;
}
#endif
