// The Rice decoder's steps, for the files that read residual blocks: the
// block loop and the predictor that reads a block as it predicts.
#pragma once

#include <bit>
#include <cstring>
#include <type_traits>

#include "common/bytes.h"
#include "decoder/bits.h"
#include "decoder/rice.h"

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

// One value from the 64 bits that start with it, and in `used` the bits it
// takes: a prefix of at most nine bits plus a suffix of at most 31 (or an
// escape of at most 9 + 32) always fits in the 57 bits every caller's window
// holds.
[[gnu::always_inline]] inline uint32_t value_in(uint64_t window, uint32_t escape_width, uint32_t k,
                                                uint32_t mask, uint32_t& used) {
  const auto q = static_cast<uint32_t>(std::countl_one(window));
  if (q >= kRiceEscapePrefix) [[unlikely]] {
    used = kRiceEscapePrefix + escape_width;
    return escape_width == 0
               ? 0
               : static_cast<uint32_t>((window << kRiceEscapePrefix) >> (64 - escape_width));
  }
  if (k <= 1) [[unlikely]] {
    // k = 1: the value is the prefix alone; k = 0: a suffix of 0 bits is
    // below 2, so the prefix's closing 0 is given back.
    used = q + k;
    return k == 1 ? q : 0;
  }
  const auto suffix = static_cast<uint32_t>((window << (q + 1)) >> (64 - k));
  // q x (2^k - 1) as a shift and a subtraction when no run mask narrows it:
  // shorter than a multiply on the chain from one value to the next.
  const uint32_t scaled = mask == UINT32_MAX ? (q << k) - q : q * suffix_mask(k, mask);
  // A suffix of 0 or 1 has only k - 1 bits of its own.
  const uint32_t big = suffix >= 2 ? 1 : 0;
  used = q + k + big;
  return scaled + (big != 0 ? suffix - 1 : 0);
}

// One value from a 64-bit peek at the cursor.
template <bool kChecked, class Position>
[[gnu::always_inline]] inline uint32_t value_at(Cursor<Position>& c, uint32_t escape_width,
                                                uint32_t k, uint32_t mask) {
  uint32_t used;
  const uint32_t value = value_in(peek64<kChecked>(c), escape_width, k, mask, used);
  c.bit += used;
  return value;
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

// A shift register over the frame's bytes, for stretches where every load
// stays inside the frame: the next bits sit at the top of `bits`, with `count`
// of them valid, and `next` is the byte right after them. A refill loads from
// `next`, which is known a whole value ahead, so the load no longer waits on
// the value just decoded. 64 bits wide, or 32 on i386, where a 64-bit one
// would take register pairs and the loop would run out of registers.
template <class Word>
struct BitBuffer {
  static constexpr uint32_t kBits = 8 * sizeof(Word);
  Word bits;
  uint32_t count;
  const uint8_t* next;
};

// A template, so that the width a build does not use is never compiled.
template <class Word>
inline Word load_big_endian(const uint8_t* p) {
  Word v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof(Word) == 8) {
    return __builtin_bswap64(v);
  } else {
    return __builtin_bswap32(v);
  }
}

// Leaves kBits - 8 to kBits - 1 valid bits: for 64, more than a residual (at
// most 9 + 32) needs; for 32, a value of a parameter up to kNarrowLimit.
template <class Word>
[[gnu::always_inline]] inline void buffer_refill(BitBuffer<Word>& b) {
  constexpr uint32_t kBits = BitBuffer<Word>::kBits;
  b.bits |= load_big_endian<Word>(b.next) >> b.count;
  b.next += (kBits - 1 - b.count) >> 3;
  b.count |= kBits - 8;
}

// The buffer holding the bits from `position` (counted from `base`) on.
template <class Word>
[[gnu::always_inline]] inline BitBuffer<Word> buffer_at(const uint8_t* base, uint64_t position) {
  BitBuffer<Word> b{0, 0, base + (position >> 3)};
  buffer_refill(b);
  const auto skip = static_cast<uint32_t>(position & 7);
  b.bits <<= skip;
  b.count -= skip;
  return b;
}

// The position, counted from `base`, of the buffer's next bit.
template <class Word>
[[gnu::always_inline]] inline uint64_t buffer_position(const BitBuffer<Word>& b,
                                                       const uint8_t* base) {
  return 8 * static_cast<uint64_t>(b.next - base) - b.count;
}

// One value read from the frame's bytes at the buffer's position (which must
// leave 8 bytes to read), the buffer set after it: for the values that a
// 32-bit buffer cannot hold (escapes wider than its reach, run counts).
template <class Word>
[[gnu::always_inline]] inline uint32_t buffer_value_from_bytes(BitBuffer<Word>& b,
                                                               const uint8_t* base,
                                                               uint32_t escape_width, uint32_t k,
                                                               uint32_t mask) {
  const uint64_t position = buffer_position(b, base);
  const uint64_t window = load_big_endian<uint64_t>(base + (position >> 3)) << (position & 7);
  uint32_t used;
  const uint32_t value = value_in(window, escape_width, k, mask, used);
  b = buffer_at<Word>(base, position + used);
  return value;
}

// One value from the buffer; it holds at least the bits one value takes.
[[gnu::always_inline]] inline uint32_t buffer_value(BitBuffer<uint64_t>& b, uint32_t escape_width,
                                                    uint32_t k, uint32_t mask) {
  uint32_t used;
  const uint32_t value = value_in(b.bits, escape_width, k, mask, used);
  b.bits <<= used;
  b.count -= used;
  return value;
}

// `run`: a zero run was just written, and the next value takes the modifier
// (only the steps that leave the modifier to their caller end so).
enum class Step { more, end, overflow, run };

// The zero run of n residuals after the one at `at`, in a block that ends at
// `end`; false, writing nothing, when the run would pass the block's end.
inline bool write_zero_run(int32_t* at, const int32_t* end, uint32_t n) {
  if (n >= static_cast<size_t>(end - at)) return false;
  if (n != 0) std::memset(at + 1, 0, size_t{n} * sizeof(int32_t));
  return true;
}

// One residual and, after a small history, the zero run that follows it. The
// residual is stored as its folded value, unfolded for the whole block once
// the block is read: a vector loop does that for a fraction of the cost. `i`
// ends as the count of entries written, whatever the outcome.
template <bool kNarrow, bool kChecked, class Position>
[[gnu::always_inline]] inline Step block_step(Cursor<Position>& c, int32_t* residuals,
                                              uint32_t count, const RiceParams& p, uint32_t& i,
                                              int32_t& history, uint32_t& modifier) {
  const uint32_t k = parameter_for(history, p.rice_limit);
  const uint32_t raw = kNarrow ? value_at_narrow<kChecked>(c, p.escape_width, k, UINT32_MAX)
                               : value_at<kChecked>(c, p.escape_width, k, UINT32_MAX);
  const auto v = static_cast<int32_t>(raw + modifier);
  residuals[i] = v;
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
  if (i + 1 >= count) {
    ++i;
    return Step::end;
  }
  const uint32_t run_k = run_parameter_for(history);
  const uint32_t n =
      kNarrow ? value_at_narrow<kChecked>(c, kRiceRunEscapeWidth, run_k, p.run_limit_mask)
              : value_at<kChecked>(c, kRiceRunEscapeWidth, run_k, p.run_limit_mask);
  if (!write_zero_run(residuals + i, residuals + count, n)) {
    ++i;
    return Step::overflow;
  }
  i += n;
  modifier = 1;
  history = 0;
  ++i;
  return Step::more;
}

// The history as the buffered loop carries it. `biased` is history + 3 x 512,
// so that the Rice parameter floor(log2((history >> 9) + 3)) is 22 minus its
// leading zeros (no history of 0 or more reaches 2^32 - 1536, so the sum
// cannot wrap; the loop only meets such histories). `pending` is the next
// biased history but for the coming value's share, worked out while that
// value is still being read.
struct History {
  uint32_t biased;
  uint32_t pending;
};

constexpr uint32_t kHistoryBias = 3 * 512;
constexpr uint32_t kCommonHistoryMult = 40;
constexpr uint32_t kCommonRiceLimit = 14;

[[gnu::always_inline]] inline History history_from(int32_t history, int32_t mult) {
  const uint32_t biased = static_cast<uint32_t>(history) + kHistoryBias;
  return History{biased, biased - static_cast<uint32_t>(wrap_mul(history, mult) >> 9)};
}

// The fewest leading zeros the biased history may have: 22 minus the limit.
inline uint32_t fewest_leading_zeros(uint32_t limit) {
  return limit >= 22 ? 0 : 22 - limit;
}

// block_step from the buffer, writing at `out` (the block ends at `end`). The
// chain from one residual to the next is as short as the format allows:
// multiply, add, count the zeros, one shift and one add. The shift yields
// q x 2^k plus the suffix at once from the prefix count and the bits after
// it, both gathered while the history was still being worked out. Without
// kRefill the buffer must already hold the residual's bits.
// kMult is the history multiplier when known at compile time (0: p's). With
// kFresh the step takes no modifier and, after a zero run, sets it and
// returns Step::run: a loop of such steps carries no modifier. kUnfold stores
// each residual unfolded, for a caller that uses it at once.
template <bool kRefill, uint32_t kMult, bool kFresh = false, class Word, bool kUnfold = false>
[[gnu::always_inline]] inline Step buffer_step(BitBuffer<Word>& b, const uint8_t* base,
                                               int32_t*& out, int32_t* end, const RiceParams& p,
                                               uint32_t fewest_zeros, History& h,
                                               uint32_t& carried) {
  const uint32_t mult = kMult != 0 ? kMult : static_cast<uint32_t>(p.history_mult);
  const uint32_t modifier = kFresh ? 0 : carried;
  constexpr uint32_t kBits = BitBuffer<Word>::kBits;
  constexpr bool kWide = kBits == 64;
  if constexpr (kRefill) buffer_refill(b);
  const auto zeros = static_cast<uint32_t>(std::countl_zero(h.biased));
  const Word bits = b.bits;
  // The prefix's length; 9 or more (kBits - 1 when all bits are 1) means an
  // escape.
  const auto q = static_cast<uint32_t>(std::countl_zero(static_cast<Word>(~bits | 1)));
  uint32_t used;
  uint32_t v;
  if (q >= kRiceEscapePrefix) [[unlikely]] {
    if (!kWide && kRiceEscapePrefix + p.escape_width > kBits - 8) {
      const uint32_t raw = buffer_value_from_bytes(b, base, p.escape_width, 0, UINT32_MAX);
      used = 0;
      v = modifier + raw;
    } else {
      used = kRiceEscapePrefix + p.escape_width;
      v = modifier + (p.escape_width == 0 ? 0
                                          : static_cast<uint32_t>((bits << kRiceEscapePrefix) >>
                                                                  (kBits - p.escape_width)));
    }
  } else if (zeros - fewest_zeros > 20 - fewest_zeros) [[unlikely]] {
    // One test for two rare cases: a history whose parameter passes the limit
    // (only loud blocks), and k of 0 or 1. Kept a branch: a select would sit
    // on the chain from value to value.
    const uint32_t k = 22 - (zeros < fewest_zeros ? fewest_zeros : zeros);
    if (k <= 1) {
      // k = 1: the prefix alone; k = 0 (a limit of 0): nothing, and the
      // prefix's closing 0 is given back.
      used = q + k;
      v = modifier + (k == 1 ? q : 0);
    } else {
      const auto suffix = static_cast<uint32_t>((bits << (q + 1)) >> (kBits - k));
      const uint32_t big = suffix >= 2 ? 1 : 0;
      used = q + k + big;
      v = modifier + (q << k) - q + (big != 0 ? suffix - 1 : 0);
    }
  } else {
    // k = 22 - zeros, from 2 to 22: the 22 bits after the prefix's 0 hold
    // the suffix at their top. A suffix of 0 or 1 has only k - 1 bits of
    // its own.
    const auto after = static_cast<uint32_t>((bits << (q + 1)) >> (kBits - 22));
    const uint32_t both = ((q << 22) | after) >> zeros;  // q x 2^k + suffix
    const uint32_t suffix = after >> zeros;
    if (suffix >= 2) [[likely]] {
      used = q + 23 - zeros;
      v = both + (modifier - q - 1);
    } else {
      used = q + 22 - zeros;
      v = both - suffix + (modifier - q);
    }
  }
  b.bits <<= used;
  b.count -= used;
  *out = kUnfold ? unfold_sign(static_cast<int32_t>(v)) : static_cast<int32_t>(v);
  if constexpr (!kFresh) carried = 0;
  if (static_cast<int32_t>(v) > kRiceHistoryClamp) [[unlikely]] {
    h = history_from(kRiceHistoryClamp, p.history_mult);
    ++out;
    return Step::more;
  }
  const uint32_t biased = h.pending + v * mult;
  const auto next = static_cast<int32_t>(biased - kHistoryBias);
  h = History{biased,
              biased - static_cast<uint32_t>(wrap_mul(next, static_cast<int32_t>(mult)) >> 9)};
  if (next >= kRiceRunThreshold) [[likely]] {
    ++out;
    return Step::more;
  }
  if (out + 1 >= end) {
    ++out;
    return Step::end;
  }
  const uint32_t run_k = run_parameter_for(next);
  uint32_t n;
  if constexpr (kWide) {
    buffer_refill(b);
    n = buffer_value(b, kRiceRunEscapeWidth, run_k, p.run_limit_mask);
  } else {
    n = buffer_value_from_bytes(b, base, kRiceRunEscapeWidth, run_k, p.run_limit_mask);
  }
  if (!write_zero_run(out, end, n)) {
    ++out;
    return Step::overflow;
  }
  out += n;
  carried = 1;
  h = history_from(0, p.history_mult);
  ++out;
  return kFresh ? Step::run : Step::more;
}

// Steps taken between two checks of the frame's end, and the most bits they
// can read: each reads a residual (at most 9 + 32 bits) and a run count (at
// most 9 + 16).
constexpr uint32_t kStepsPerCheck = 32;
constexpr uint64_t kBitsPerStep = 2 * kRiceEscapePrefix + 32 + 16;
constexpr uint64_t kBitsPerCheck = kStepsPerCheck * kBitsPerStep;
// A refill reads 8 bytes from up to 63 bits past the position.
constexpr uint64_t kBufferReach = 63 + 64;

// A stretch of a block read from the shift register a step at a time by a
// caller's own loop, its residuals stored unfolded: where every refill stays
// inside the frame, as in the block loop's buffered part. On i386 the
// register is 32 bits wide, as the narrow block loop's: beside a vector
// predictor a 64-bit one would leave too few registers.
#if defined(__i386__)
using StretchWord = uint32_t;
#else
using StretchWord = uint64_t;
#endif

struct Stretch {
  BitBuffer<StretchWord> b;
  const uint8_t* base;
  int32_t* out;
  int32_t* last;
  int32_t* end;
  History h;
  uint32_t modifier;
  uint32_t fewest_zeros;
  Step step;
};

// False where the shift register cannot take the block on from `part`.
inline bool stretch_begin(const BitReader* r, int32_t* residuals, uint32_t count,
                          const RiceParams& p, const RicePart& part, Stretch* s) {
  const uint64_t position = bits_absolute(r);
  const uint64_t room = 8 * static_cast<uint64_t>(r->end - r->start);
  const uint64_t reach = position + kBufferReach + kBitsPerStep;
  if (part.ended || reach > room || part.history < 0 || p.rice_limit < 2) return false;
  // A 32-bit register holds a value only for parameters up to kNarrowLimit.
  if (sizeof(StretchWord) < 8 && p.rice_limit > kNarrowLimit) return false;
  const uint64_t steps = (room - reach) / kBitsPerStep + 1;
  const uint32_t stop =
      count - part.done > steps ? part.done + static_cast<uint32_t>(steps) : count;
  *s = Stretch{buffer_at<StretchWord>(r->start, position),
               r->start,
               residuals + part.done,
               residuals + stop,
               residuals + count,
               history_from(part.history, p.history_mult),
               part.modifier,
               fewest_leading_zeros(p.rice_limit),
               Step::more};
  return true;
}

inline void stretch_end(BitReader* r, const int32_t* residuals, uint32_t count, const Stretch& s,
                        RicePart* part) {
  bits_set_absolute(r, buffer_position(s.b, s.base));
  part->history = static_cast<int32_t>(s.h.biased - kHistoryBias);
  part->modifier = s.modifier;
  part->done = static_cast<uint32_t>(s.out - residuals);
  part->ended = s.step != Step::more || part->done >= count;
  part->failed = s.step == Step::overflow;
}

}  // namespace
