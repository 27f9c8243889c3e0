/*
 * Turns rebuilt channel values into interleaved output samples. For a pair, each step first undoes
 * the channel mixing, then appends the separately stored low bits, then cuts the value to the
 * output width. The bits lost in that cut are or-ed over the whole block, and the result becomes a
 * single true or false at the end, so a misfit never stops the writing. The exported functions are
 * thin wrappers around always-inlined bodies, which pick a specialised loop once per call from the
 * stride, the weight and the presence of low bits.
 */
#include "decoder/output.h"

#include <cstddef>

#include "common/bytes.h"

namespace {

// One rebuilt pair, used by the paths for a stride below 2, which keep only `first`.
struct Decorrelated {
  int32_t first;
  int32_t second;
};

// Rebuilds a pair from the mixed values: `a` less the weighted part of `b` gives the second
// channel, and adding `b` gives the first. With a = 10, b = 4, shift = 1 and weight = 1, second is
// 10 - (4 >> 1) = 8 and first is 8 + 4 = 12.
inline Decorrelated decorrelate(int32_t a, int32_t b, uint32_t shift, int32_t weight) {
  // A zero weight means the channels were stored unmixed. This is not a mere shortcut: the formula
  // below would give {a + b, a} instead of {a, b}.
  if (weight == 0) return {a, b};
  // The product is shifted as a signed number, so it rounds down: -3 >> 1 is -2. Masking the count
  // keeps it in the range C++ defines for 32-bit shifts.
  const int32_t second = wrap_sub(a, wrap_mul(weight, b) >> (shift & 31));
  return {wrap_add(second, b), second};
}

// Makes room below `v` and fills it with the low bits, ignoring anything in `low` above them. With
// v = -2, one low byte and low = 0x1FF, -512 | 0xFF gives -257. The count must be below 4, as a
// shift by 32 is undefined.
inline int32_t attach_low(int32_t v, uint32_t low_byte_count, uint32_t low) {
  if (low_byte_count == 0) return v;
  const uint32_t bits = 8 * low_byte_count;
  return static_cast<int32_t>(static_cast<uint32_t>(wrap_shl(v, bits)) |
                              (low & ((uint32_t{1} << bits) - 1)));
}

// The value sign-extended from its low 32 - `unused` bits: a hostile frame's
// wider value wraps into the sample size, as 16-bit output keeps its low 16.
inline int32_t keep_bits(int32_t v, uint32_t unused) {
  // The left shift is unsigned so that lost high bits are harmless, and the signed right shift
  // copies the new top bit down. With unused = 8, 0x00800000 becomes -0x00800000. `unused` must be
  // 0 to 31.
  return static_cast<int32_t>(static_cast<uint32_t>(v) << unused) >> unused;
}

// The bits that change when `v` is cut to 16 bits: 0 when it fits.
inline uint32_t misfit16(int32_t v) {
  // 40000 is cut to -25536, and the two patterns differ in their upper 16 bits, giving 0xFFFF0000.
  return static_cast<uint32_t>(v) ^ static_cast<uint32_t>(static_cast<int16_t>(v));
}

// Pairs `stride` values apart (2 or more), with the weight's presence and the
// low bytes fixed at compile time so that each loop is straight-line and, at
// a stride of 2, vectorises. Wide (32-bit) outputs keep 32 - `unused` bits.
// Returns the bits any value lost in the cut, or-ed together: one test per
// element rather than per sample.
template <bool kWeighted, bool kLowBits, typename Out>
[[gnu::always_inline]] inline uint32_t stereo_pairs(const int32_t* first, const int32_t* second,
                                                    const uint32_t* first_low,
                                                    const uint32_t* second_low, Out* output,
                                                    size_t stride, uint32_t count, uint32_t shift,
                                                    int32_t weight, uint32_t low_bits,
                                                    uint32_t unused) {
  // Eight low bits give the mask 0xFF. Without low bits neither the mask nor the low arrays are
  // used.
  const uint32_t mask = kLowBits ? (uint32_t{1} << low_bits) - 1 : 0;
  uint32_t lost = 0;
  for (size_t i = 0; i < count; ++i) {
    // The work is done on unsigned values so that sums and shifts of damaged input wrap instead of
    // overflowing a signed type.
    auto left = static_cast<uint32_t>(first[i]);
    auto right = static_cast<uint32_t>(second[i]);
    if (kWeighted) {
      // `b` is saved because `right` is overwritten first, and `left` then needs both the new
      // `right` and the old value. This is decorrelate() without its zero test, and `shift` must
      // already be below 32.
      const uint32_t b = right;
      right = left - static_cast<uint32_t>(wrap_mul(weight, static_cast<int32_t>(b)) >> shift);
      left = right + b;
    }
    // The low bits were never part of the mix, so they may only be attached once it has been
    // undone.
    if (kLowBits) {
      left = (left << low_bits) | (first_low[i] & mask);
      right = (right << low_bits) | (second_low[i] & mask);
    }
    if constexpr (sizeof(Out) == 4) {
      const auto kept_left = static_cast<uint32_t>(keep_bits(static_cast<int32_t>(left), unused));
      const auto kept_right = static_cast<uint32_t>(keep_bits(static_cast<int32_t>(right), unused));
      // The comparison has to come before the kept values replace the originals, or the loss would
      // be invisible.
      lost |= (left ^ kept_left) | (right ^ kept_right);
      left = kept_left;
      right = kept_right;
    } else {
      // Only the test happens here; the cast in the store below does the cutting.
      lost |= misfit16(static_cast<int32_t>(left)) | misfit16(static_cast<int32_t>(right));
    }
    // With a stride of 6 this writes values 0, 1, 6, 7, 12, 13 and so on, leaving the other
    // channels' places untouched. A pair for later channels therefore needs `output` already
    // advanced to its first place.
    output[stride * i] = static_cast<Out>(left);
    output[stride * i + 1] = static_cast<Out>(right);
  }
  return lost;
}

// stereo_pairs for the element's weight and low bits; `stride` is a constant
// where the caller knows it.
template <typename Out>
[[gnu::always_inline]] inline uint32_t stereo_any(const int32_t* first, const int32_t* second,
                                                  const uint32_t* first_low,
                                                  const uint32_t* second_low, Out* output,
                                                  size_t stride, uint32_t count, uint32_t shift,
                                                  int32_t w, uint32_t bits, uint32_t unused) {
  // Masked once here, since the loops shift by the count as given.
  const uint32_t s = shift & 31;
  // The four cases settle both questions before the loop starts. In the two without low bits the
  // low pointers are never read, which is why 16-bit output can pass null for them.
  if (w == 0 && bits == 0) {
    return stereo_pairs<false, false>(first, second, first_low, second_low, output, stride, count,
                                      s, w, bits, unused);
  }
  if (w == 0) {
    return stereo_pairs<false, true>(first, second, first_low, second_low, output, stride, count, s,
                                     w, bits, unused);
  }
  if (bits == 0) {
    return stereo_pairs<true, false>(first, second, first_low, second_low, output, stride, count, s,
                                     w, bits, unused);
  }
  return stereo_pairs<true, true>(first, second, first_low, second_low, output, stride, count, s, w,
                                  bits, unused);
}

// The bodies of the exported forms, inlined into each so that every form
// compiles them for its own instruction set.
[[gnu::always_inline]] inline bool stereo16_body(const int32_t* first, const int32_t* second,
                                                 int16_t* output, uint32_t stride, uint32_t count,
                                                 uint32_t shift, uint32_t weight) {
  // The weight is a signed factor from here on, as the values it multiplies are signed.
  const auto w = static_cast<int32_t>(weight);
  // The same call as for wider strides, but the literal 2 reaches the inlined loop as a constant.
  // Merging the two branches would lose that.
  if (stride == 2) {
    return stereo_any(first, second, nullptr, nullptr, output, 2, count, shift, w, 0, 0) == 0;
  }
  if (stride > 2) {
    return stereo_any(first, second, nullptr, nullptr, output, stride, count, shift, w, 0, 0) == 0;
  }
  // With a stride of 1 there is no place for the second channel: writing it would land on the next
  // sample of the first. Both inputs are still needed to undo the mix, but only the first channel
  // is tested, so a misfit in the second goes unreported.
  uint32_t lost = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t v = decorrelate(first[i], second[i], shift, w).first;
    lost |= misfit16(v);
    output[i * stride] = static_cast<int16_t>(v);
  }
  return lost == 0;
}

// The wide counterpart of stereo16_body. Stride 2, wider strides and stride 1 are handled the same
// way, with low bits and a variable sample size added.
[[gnu::always_inline]] inline bool stereo24_body(const int32_t* first, const int32_t* second,
                                                 uint32_t low_byte_count, const uint32_t* first_low,
                                                 const uint32_t* second_low, int32_t* output,
                                                 uint32_t stride, uint32_t count, uint32_t shift,
                                                 uint32_t weight, uint32_t sample_size) {
  const auto w = static_cast<int32_t>(weight);
  // A sample size of 24 leaves 8 unused bits. At 32 nothing is unused, so no value can be reported
  // as a misfit. The size must be 1 to 32 for the shifts to be defined.
  const uint32_t unused = 32 - sample_size;
  const uint32_t bits = 8 * low_byte_count;
  if (stride == 2) {
    return stereo_any(first, second, first_low, second_low, output, 2, count, shift, w, bits,
                      unused) == 0;
  }
  if (stride > 2) {
    return stereo_any(first, second, first_low, second_low, output, stride, count, shift, w, bits,
                      unused) == 0;
  }
  bool fits = true;
  for (uint32_t i = 0; i < count; ++i) {
    const Decorrelated v = decorrelate(first[i], second[i], shift, w);
    // first_low[i] is read here whatever the low byte count is, so on this path the array must
    // hold `count` values.
    const int32_t left = attach_low(v.first, low_byte_count, first_low[i]);
    output[i * stride] = keep_bits(left, unused);
    // Sign extension changes a value only when it did not fit, so comparing it with the stored one
    // is the whole test.
    fits &= output[i * stride] == left;
  }
  return fits;
}

// One channel's values `stride` apart, the low bytes' presence fixed at
// compile time so that the loop is straight-line; returns the bits any value
// lost in the cut, or-ed together.
template <bool kLowBits>
[[gnu::always_inline]] inline uint32_t mono_values(const int32_t* samples, const uint32_t* low,
                                                   int32_t* output, size_t stride, uint32_t count,
                                                   uint32_t low_bits, uint32_t unused) {
  const uint32_t mask = kLowBits ? (uint32_t{1} << low_bits) - 1 : 0;
  uint32_t lost = 0;
  for (size_t i = 0; i < count; ++i) {
    auto v = static_cast<uint32_t>(samples[i]);
    // The low bits join before the cut, because the sample size counts them: 5 with the low byte
    // 0x7F becomes 5 * 256 + 127 = 1407.
    if (kLowBits) v = (v << low_bits) | (low[i] & mask);
    const auto kept = static_cast<uint32_t>(keep_bits(static_cast<int32_t>(v), unused));
    lost |= v ^ kept;
    output[stride * i] = static_cast<int32_t>(kept);
  }
  return lost;
}

// Writing starts at output[0], so for any channel but the first the caller passes a pointer
// already advanced to that channel's place.
[[gnu::always_inline]] inline bool mono16_body(const int32_t* samples, int16_t* output,
                                               uint32_t stride, uint32_t count) {
  uint32_t lost = 0;
  for (uint32_t i = 0; i < count; ++i) {
    lost |= misfit16(samples[i]);
    output[i * stride] = static_cast<int16_t>(samples[i]);
  }
  return lost == 0;
}

[[gnu::always_inline]] inline bool mono24_body(const int32_t* samples, uint32_t low_byte_count,
                                               const uint32_t* low, int32_t* output,
                                               uint32_t stride, uint32_t count,
                                               uint32_t sample_size) {
  const uint32_t unused = 32 - sample_size;
  const uint32_t bits = 8 * low_byte_count;
  // Chosen once per call; the form without low bits never reads `low`.
  const uint32_t lost = bits == 0
                            ? mono_values<false>(samples, low, output, stride, count, 0, unused)
                            : mono_values<true>(samples, low, output, stride, count, bits, unused);
  return lost == 0;
}

}  // namespace

// The portable form, using whatever instructions the build allows by default.
bool stereo_output16(const int32_t* first, const int32_t* second, int16_t* output, uint32_t stride,
                     uint32_t count, uint32_t shift, uint32_t weight) {
  return stereo16_body(first, second, output, stride, count, shift, weight);
}

bool stereo_output24(const int32_t* first, const int32_t* second, uint32_t low_byte_count,
                     const uint32_t* first_low, const uint32_t* second_low, int32_t* output,
                     uint32_t stride, uint32_t count, uint32_t shift, uint32_t weight,
                     uint32_t sample_size) {
  return stereo24_body(first, second, low_byte_count, first_low, second_low, output, stride, count,
                       shift, weight, sample_size);
}

#if defined(__x86_64__) || defined(__i386__)
// The attribute applies to the body inlined here, so this may run only on a processor with AVX2.
// It shares its source with the portable form, so a change to the body changes both alike.
[[gnu::target("avx2")]] bool stereo_output16_avx2(const int32_t* first, const int32_t* second,
                                                  int16_t* output, uint32_t stride, uint32_t count,
                                                  uint32_t shift, uint32_t weight) {
  return stereo16_body(first, second, output, stride, count, shift, weight);
}

[[gnu::target("avx2")]] bool stereo_output24_avx2(const int32_t* first, const int32_t* second,
                                                  uint32_t low_byte_count,
                                                  const uint32_t* first_low,
                                                  const uint32_t* second_low, int32_t* output,
                                                  uint32_t stride, uint32_t count, uint32_t shift,
                                                  uint32_t weight, uint32_t sample_size) {
  return stereo24_body(first, second, low_byte_count, first_low, second_low, output, stride, count,
                       shift, weight, sample_size);
}
#endif

bool mono_output16(const int32_t* samples, int16_t* output, uint32_t stride, uint32_t count) {
  return mono16_body(samples, output, stride, count);
}

bool mono_output24(const int32_t* samples, uint32_t low_byte_count, const uint32_t* low,
                   int32_t* output, uint32_t stride, uint32_t count, uint32_t sample_size) {
  return mono24_body(samples, low_byte_count, low, output, stride, count, sample_size);
}

#if defined(__x86_64__) || defined(__i386__)
// Built for both x86 targets, though kernels_select puts the one-channel AVX2 forms in the table
// only on i386.
[[gnu::target("avx2")]] bool mono_output16_avx2(const int32_t* samples, int16_t* output,
                                                uint32_t stride, uint32_t count) {
  return mono16_body(samples, output, stride, count);
}

[[gnu::target("avx2")]] bool mono_output24_avx2(const int32_t* samples, uint32_t low_byte_count,
                                                const uint32_t* low, int32_t* output,
                                                uint32_t stride, uint32_t count,
                                                uint32_t sample_size) {
  return mono24_body(samples, low_byte_count, low, output, stride, count, sample_size);
}
#endif
