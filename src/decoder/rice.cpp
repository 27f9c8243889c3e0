#include "decoder/rice.h"

#include "decoder/rice_steps.h"

namespace {

// Decodes on from `part`'s state to at least `upto` values (fewer only at the
// block's end or on a failure), the reader left after them.
template <bool kNarrow>
[[gnu::always_inline]] inline void decode_block(BitReader* r, int32_t* residuals, uint32_t count,
                                                const RiceParams& params, RicePart* part,
                                                uint32_t upto) {
  if (upto > count) upto = count;
  using Position = std::conditional_t<kNarrow, uint32_t, uint64_t>;
  using Word = std::conditional_t<kNarrow, uint32_t, uint64_t>;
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
  int32_t history = part->history;
  uint32_t modifier = part->modifier;
  const uint32_t begun = part->done;
  uint32_t i = begun;
  Step step = Step::more;
  // Whether two residuals always fit in 28 bits each: an escape's prefix and
  // raw bits, or at most 8 prefix bits, their 0 and a suffix of at most the
  // limit (and never more than 22) bits.
  const uint32_t widest_suffix = p.rice_limit < 22 ? p.rice_limit : 22;
  const bool pair_per_refill =
      kRiceEscapePrefix + (p.escape_width > widest_suffix ? p.escape_width : widest_suffix) <= 28;
  const uint32_t fewest_zeros = fewest_leading_zeros(p.rice_limit);
  while (i < upto && step == Step::more) {
    {
      // As many steps as cannot take a refill past the frame's last byte, all
      // from the buffer. Its parameter needs a history of 0 or more, which
      // every step leaves (only a caller's initial history can be below), and
      // a limit of 2 or more (below, every value takes its rare path).
      const uint64_t reach = c.bit + kBufferReach + kBitsPerStep;
      if (reach <= room && history >= 0 && p.rice_limit >= 2) {
        const uint64_t steps = (room - reach) / kBitsPerStep + 1;
        const uint32_t stop = upto - i > steps ? i + static_cast<uint32_t>(steps) : upto;
        BitBuffer<Word> b = buffer_at<Word>(c.base, c.bit);
        History h = history_from(history, p.history_mult);
        int32_t* out = residuals + i;
        int32_t* const last = residuals + stop;
        int32_t* const end = residuals + count;
        const auto run = [&]<uint32_t kMult>(std::integral_constant<uint32_t, kMult>)
            __attribute__((always_inline)) {
          if constexpr (kNarrow) {
            // The narrow loop has too few registers to carry the modifier:
            // its steps end at a zero run, and the value after it runs apart.
            while (step == Step::more && out < last) {
              if (modifier != 0) {
                step = buffer_step<true, kMult>(b, c.base, out, end, p, fewest_zeros, h, modifier);
                continue;
              }
              const auto fresh = [&](uint32_t fewest) __attribute__((always_inline)) {
                do {
                  step =
                      buffer_step<true, kMult, true>(b, c.base, out, end, p, fewest, h, modifier);
                } while (step == Step::more && out < last);
              };
              // The limit encoders write, as a constant: one register fewer.
              if (p.rice_limit == kCommonRiceLimit) {
                fresh(fewest_leading_zeros(kCommonRiceLimit));
              } else {
                fresh(fewest_zeros);
              }
              if (step == Step::run) step = Step::more;
            }
          } else if (pair_per_refill) {
            // A refill leaves at least 56 bits, and a run count refills before
            // it is read and takes at most 25, so two residuals fit.
            while (out < last && step == Step::more) {
              step = buffer_step<true, kMult>(b, c.base, out, end, p, fewest_zeros, h, modifier);
              if (out >= last || step != Step::more) break;
              step = buffer_step<false, kMult>(b, c.base, out, end, p, fewest_zeros, h, modifier);
            }
          } else {
            while (out < last && step == Step::more) {
              step = buffer_step<true, kMult>(b, c.base, out, end, p, fewest_zeros, h, modifier);
            }
          }
        };
        // The multiplier encoders write (40 with the modifier of 4): as a
        // constant it becomes two short operations on the chain from one
        // value to the next instead of a multiply.
        if (p.history_mult == kCommonHistoryMult) {
          run(std::integral_constant<uint32_t, kCommonHistoryMult>{});
        } else {
          run(std::integral_constant<uint32_t, 0>{});
        }
        i = static_cast<uint32_t>(out - residuals);
        history = static_cast<int32_t>(h.biased - kHistoryBias);
        c.bit = static_cast<Position>(buffer_position(b, c.base));
        continue;
      }
    }
    if (c.bit < unchecked_below) {
      // The frame's end is checked once for the whole group.
      const uint32_t stop = upto - i > kStepsPerCheck ? i + kStepsPerCheck : upto;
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
  for (uint32_t j = begun; j < i; ++j) residuals[j] = unfold_sign(residuals[j]);
  part->history = history;
  part->modifier = modifier;
  part->done = i;
  part->ended = step != Step::more || i >= count;
  part->failed = step == Step::overflow;
}

// The narrow form where it applies: i386, Rice parameters that fit its
// window, and a block that starts inside the frame.
[[gnu::always_inline]] inline void decode_block_best(BitReader* r, int32_t* residuals,
                                                     uint32_t count, const RiceParams& params,
                                                     RicePart* part, uint32_t upto) {
#if defined(__i386__)
  if (params.rice_limit <= kNarrowLimit && bits_within(r)) {
    decode_block<true>(r, residuals, count, params, part, upto);
    return;
  }
#endif
  decode_block<false>(r, residuals, count, params, part, upto);
}

[[gnu::always_inline]] inline bool decode_whole_block(BitReader* r, int32_t* residuals,
                                                      uint32_t count, const RiceParams& params) {
  // A local copy keeps the position in registers: stores to the residuals
  // could otherwise alias it.
  BitReader local = *r;
  RicePart part = rice_part_begin(params);
  decode_block_best(&local, residuals, count, params, &part, count);
  *r = local;
  return !part.failed;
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
  return decode_whole_block(reader, residuals, count, params);
}

#if defined(__x86_64__) || defined(__i386__)
// The same loop compiled for LZCNT and BMI2: the Rice parameter and the prefix
// come from a one-cycle count of leading zeros, and shifts by a variable
// amount no longer compete for one register. On i386 SSE2 too, which every
// processor with BMI2 has and i386's baseline lacks: it unfolds the block's
// signs in vectors.
#if defined(__i386__)
#define ZOVA_RICE_TARGET "lzcnt,bmi,bmi2,sse2"
#else
#define ZOVA_RICE_TARGET "lzcnt,bmi,bmi2"
#endif
[[gnu::target(ZOVA_RICE_TARGET)]] bool rice_decode_residuals_bmi2(BitReader* reader,
                                                                  int32_t* residuals,
                                                                  uint32_t count,
                                                                  const RiceParams& params) {
  return decode_whole_block(reader, residuals, count, params);
}

[[gnu::target(ZOVA_RICE_TARGET)]] void rice_decode_part_bmi2(BitReader* reader, int32_t* residuals,
                                                             uint32_t count,
                                                             const RiceParams& params,
                                                             RicePart* part, uint32_t upto) {
  decode_block_best(reader, residuals, count, params, part, upto);
}
#endif
