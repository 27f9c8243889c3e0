#include "decoder/rice.h"

#include <bit>
#include <cstring>
#include <type_traits>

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

// Where a block reads its bits: positions count from `base`, a byte of the
// frame (or its start). On i386 they count from the block's first byte in 32
// bits, which a block cannot outgrow (at most 2^19 values of at most 66 bits
// each, a value and a run count), so that the loop needs no register pairs.
template <class Position>
struct Cursor {
  const BitReader* reader;
  const uint8_t* base;
  uint64_t base_bits;  // 8 x (base - reader->start)
  Position bit;
};

// The 64 bits from the cursor on: at least 57 of them the frame's. Unchecked,
// the caller has made sure that 8 bytes are there.
template <bool kChecked, class Position>
[[gnu::always_inline]] inline uint64_t peek64(const Cursor<Position>& c) {
  if constexpr (kChecked) {
    return bits_peek64_at(c.reader, c.base_bits + c.bit);
  } else {
    uint64_t window;
    std::memcpy(&window, c.base + (c.bit >> 3), 8);
    return __builtin_bswap64(window) << (c.bit & 7);
  }
}

// The 32 bits from the cursor on: at least 25 of them the frame's.
template <bool kChecked, class Position>
[[gnu::always_inline]] inline uint32_t peek32(const Cursor<Position>& c) {
  if constexpr (kChecked) {
    return static_cast<uint32_t>(bits_peek64_at(c.reader, c.base_bits + c.bit) >> 32);
  } else {
    uint32_t window;
    std::memcpy(&window, c.base + (c.bit >> 3), 4);
    return __builtin_bswap32(window) << (c.bit & 7);
  }
}

// One value from a 64-bit peek: a prefix of at most nine bits plus a suffix
// of at most 31 (or an escape of at most 9 + 32) always fits in the 57 bits
// the peek guarantees.
template <bool kChecked, class Position>
[[gnu::always_inline]] inline uint32_t value_at(Cursor<Position>& c, uint32_t escape_width,
                                                uint32_t k, uint32_t mask) {
  const uint64_t window = peek64<kChecked>(c);
  const auto q = static_cast<uint32_t>(std::countl_one(window));
  if (q >= kRiceEscapePrefix) [[unlikely]] {
    c.bit += kRiceEscapePrefix + escape_width;
    return escape_width == 0
               ? 0
               : static_cast<uint32_t>((window << kRiceEscapePrefix) >> (64 - escape_width));
  }
  if (k <= 1) [[unlikely]] {
    // k = 1: the value is the prefix alone; k = 0: a suffix of 0 bits is
    // below 2, so the prefix's closing 0 is given back.
    c.bit += q + k;
    return k == 1 ? q : 0;
  }
  const auto suffix = static_cast<uint32_t>((window << (q + 1)) >> (64 - k));
  // q x (2^k - 1) as a shift and a subtraction when no run mask narrows it:
  // shorter than a multiply on the chain from one value to the next.
  const uint32_t scaled = mask == UINT32_MAX ? (q << k) - q : q * suffix_mask(k, mask);
  // A suffix of 0 or 1 has only k - 1 bits of its own.
  const uint32_t big = suffix >= 2 ? 1 : 0;
  c.bit += q + k + big;
  return scaled + (big != 0 ? suffix - 1 : 0);
}

// The same from a 32-bit peek, for parameters up to kNarrowLimit: a prefix of
// at most 8 bits, its 0 and a suffix of at most 15 fit the 25 bits; so does
// a run count's escape (9 + 16). Only a residual's escape wider than 16 bits
// needs the wide peek.
constexpr uint32_t kNarrowLimit = 15;
static_assert((kRiceEscapePrefix - 1) + 1 + kNarrowLimit <= 25 &&
              kRiceEscapePrefix + kRiceRunEscapeWidth <= 25);

template <bool kChecked, class Position>
[[gnu::always_inline]] inline uint32_t value_at_narrow(Cursor<Position>& c, uint32_t escape_width,
                                                       uint32_t k, uint32_t mask) {
  const uint32_t window = peek32<kChecked>(c);
  const auto q = static_cast<uint32_t>(std::countl_one(window));
  if (q >= kRiceEscapePrefix) [[unlikely]] {
    if (escape_width + kRiceEscapePrefix > 25) return value_at<true>(c, escape_width, k, mask);
    c.bit += kRiceEscapePrefix + escape_width;
    return escape_width == 0 ? 0 : (window << kRiceEscapePrefix) >> (32 - escape_width);
  }
  if (k <= 1) [[unlikely]] {
    c.bit += q + k;
    return k == 1 ? q : 0;
  }
  const uint32_t suffix = (window << (q + 1)) >> (32 - k);
  const uint32_t scaled = mask == UINT32_MAX ? (q << k) - q : q * suffix_mask(k, mask);
  const uint32_t big = suffix >= 2 ? 1 : 0;
  c.bit += q + k + big;
  return scaled + (big != 0 ? suffix - 1 : 0);
}

enum class Step { more, end, overflow };

// One residual and, after a small history, the zero run that follows it.
template <bool kNarrow, bool kChecked, class Position>
[[gnu::always_inline]] inline Step block_step(Cursor<Position>& c, int32_t* residuals,
                                              uint32_t count, const RiceParams& p, uint32_t& i,
                                              int32_t& history, uint32_t& modifier) {
  const uint32_t k = parameter_for(history, p.rice_limit);
  const uint32_t raw = kNarrow ? value_at_narrow<kChecked>(c, p.escape_width, k, UINT32_MAX)
                               : value_at<kChecked>(c, p.escape_width, k, UINT32_MAX);
  const auto v = static_cast<int32_t>(raw + modifier);
  residuals[i] = unfold_sign(v);
  modifier = 0;
  if (v > kRiceHistoryClamp) [[unlikely]] {
    history = kRiceHistoryClamp;
    ++i;
    return Step::more;
  }
  history = wrap_sub(wrap_add(history, wrap_mul(v, p.history_mult)),
                     wrap_mul(history, p.history_mult) >> 9);
  if (history >= kRiceRunThreshold) [[likely]] {
    ++i;
    return Step::more;
  }
  if (i + 1 >= count) return Step::end;
  const uint32_t run_k = run_parameter_for(history);
  const uint32_t n =
      kNarrow ? value_at_narrow<kChecked>(c, kRiceRunEscapeWidth, run_k, p.run_limit_mask)
              : value_at<kChecked>(c, kRiceRunEscapeWidth, run_k, p.run_limit_mask);
  if (n > 0) {
    if (n >= count - i) return Step::overflow;
    std::memset(residuals + i + 1, 0, size_t{n} * sizeof(int32_t));
    i += n;
  }
  modifier = 1;
  history = 0;
  ++i;
  return Step::more;
}

// Steps taken between two checks of the frame's end, and the most bits they
// can read: each reads a residual (at most 9 + 32 bits) and a run count (at
// most 9 + 16).
constexpr uint32_t kStepsPerCheck = 32;
constexpr uint64_t kBitsPerCheck = kStepsPerCheck * (2 * kRiceEscapePrefix + 32 + 16);

template <bool kNarrow>
[[gnu::always_inline]] inline bool decode_block(BitReader* r, int32_t* residuals, uint32_t count,
                                                const RiceParams& params) {
  using Position = std::conditional_t<kNarrow, uint32_t, uint64_t>;
  // A local copy: stores to the residuals could otherwise alias the fields.
  const RiceParams p = params;
  const uint64_t first = bits_absolute(r);
  Cursor<Position> c{r, r->start, 0, 0};
  if constexpr (kNarrow) {
    c.base = r->start + (first >> 3);
    c.base_bits = first & ~uint64_t{7};
    c.bit = static_cast<Position>(first & 7);
  } else {
    c.bit = first;
  }
  // Reads that start below this many bits from `base` cannot reach past the
  // frame's last byte within one group of steps.
  const uint64_t room = 8 * static_cast<uint64_t>(r->end - c.base);
  const uint64_t unchecked_below = room > kBitsPerCheck + 64 ? room - kBitsPerCheck - 64 : 0;
  const uint64_t frame_bits = 8 * static_cast<uint64_t>(r->end - r->start);
  int32_t history = p.initial_history;
  uint32_t modifier = 0;
  uint32_t i = 0;
  Step step = Step::more;
  while (i < count && step == Step::more) {
    if (c.bit < unchecked_below) {
      // The frame's end is checked once for the whole group.
      const uint32_t stop = count - i > kStepsPerCheck ? i + kStepsPerCheck : count;
      while (i < stop && step == Step::more) {
        step = block_step<kNarrow, false>(c, residuals, count, p, i, history, modifier);
      }
    } else {
      step = block_step<kNarrow, true>(c, residuals, count, p, i, history, modifier);
      // Past the frame's end only zero bits are left, and the frame will be
      // refused: stop rather than decode what the block still claims.
      if (c.base_bits + c.bit > frame_bits) step = Step::overflow;
    }
  }
  bits_set_absolute(r, c.base_bits + c.bit);
  return step != Step::overflow;
}

// The narrow form where it applies: i386, Rice parameters that fit its
// window, and a block that starts inside the frame.
[[gnu::always_inline]] inline bool decode_block_best(BitReader* r, int32_t* residuals,
                                                     uint32_t count, const RiceParams& params) {
#if defined(__i386__)
  if (params.rice_limit <= kNarrowLimit && bits_within(r)) {
    return decode_block<true>(r, residuals, count, params);
  }
#endif
  return decode_block<false>(r, residuals, count, params);
}

}  // namespace

uint32_t rice_parameter(int32_t history, uint32_t limit) {
  return parameter_for(history, limit);
}

uint32_t rice_run_parameter(int32_t history) {
  return run_parameter_for(history);
}

uint32_t rice_read_value(BitReader* reader, uint32_t escape_width, uint32_t k, uint32_t mask) {
  Cursor<uint64_t> c{reader, reader->start, 0, bits_absolute(reader)};
  const uint32_t value = value_at<true>(c, escape_width, k, mask);
  bits_set_absolute(reader, c.bit);
  return value;
}

bool rice_decode_residuals(BitReader* reader, int32_t* residuals, uint32_t count,
                           const RiceParams& params) {
  // A local copy keeps the position in registers: stores to the residuals
  // could otherwise alias it.
  BitReader local = *reader;
  const bool ok = decode_block_best(&local, residuals, count, params);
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
  const bool ok = decode_block_best(&local, residuals, count, params);
  *reader = local;
  return ok;
}
#endif
