/*
 * Decodes ALAC step by step in plain arithmetic, to give results that faster kernels can be
 * compared with. Rice codes become residuals, the predictor turns those into samples while
 * adapting its coefficients, and the output functions undo the channel mixing, append any low bits
 * and write interleaved PCM. Sums that may overflow are wrapped explicitly or widened to 64 bits,
 * so odd input still has one defined answer. The residual decoder returns false for a bad block,
 * the output functions for a value that did not fit.
 */
#include "support/reference_kernels.h"

#include "common/bytes.h"

namespace {

// k must stay below 32; k = 4 gives 15 before `mask` is applied.
inline uint32_t suffix_mask(uint32_t k, uint32_t mask) {
  return ((uint32_t{1} << k) - 1) & mask;
}

// Keeps the low `bits` bits as a signed number; 0 and 32 keep all 32.
inline int32_t sign_extend(int32_t v, uint32_t bits) {
  // For 16 bits the shift is 16, so 40000 comes back as -25536. The `& 31` turns the shift of 32
  // that 0 bits would need into 0.
  const uint32_t s = (32 - bits) & 31;
  return static_cast<int32_t>(static_cast<uint32_t>(v) << s) >> s;
}

// Negating as unsigned gives INT32_MIN its true magnitude, 2^31, where a signed negation would
// overflow.
inline uint32_t magnitude(int32_t d) {
  return d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
}

inline int16_t wrap16(int32_t v) {
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// Divides by 2^shift rounding up: 5 with shift 2 gives (5 + 3) >> 2 = 2. The sum is 64-bit so that
// it cannot wrap.
inline uint32_t shift_round_up(uint32_t value, uint32_t shift) {
  return static_cast<uint32_t>((uint64_t{value} + (uint64_t{1} << shift) - 1) >> shift);
}

// Undoes the two-channel de-correlation of one sample pair.
void decorrelate_reference(int32_t a, int32_t b, uint32_t shift, uint32_t weight, int32_t* left,
                           int32_t* right) {
  *left = a;
  *right = b;
  // Weight 0 means the channels were stored unmixed. Otherwise b is left minus right: a = 10, b =
  // 4, weight 1, shift 1 give right = 10 - 2 = 8, then left = 12.
  if (weight != 0) {
    *right = wrap_sub(a, wrap_mul(static_cast<int32_t>(weight), b) >> (shift & 31));
    *left = wrap_add(*right, b);
  }
}

// Sign-extended from the sample size: a wider value wraps into it.
int32_t wrap_to_size(int32_t v, uint32_t sample_size) {
  const int64_t span = int64_t{1} << sample_size;
  const int64_t top = span / 2;
  // The remainder keeps the sign of v, so both ends need correcting: at 16 bits 40000 becomes
  // -25536 and -40000 becomes 25536.
  int64_t x = v % span;
  if (x >= top) x -= span;
  if (x < -top) x += span;
  return static_cast<int32_t>(x);
}

bool in_size(int32_t v, uint32_t sample_size) {
  const int64_t top = int64_t{1} << (sample_size - 1);
  return int64_t{v} >= -top && int64_t{v} < top;
}

}  // namespace

// Counts leading one bits as q. A full escape prefix has no closing zero and is followed by the
// plain value in escape_width bits.
uint32_t rice_read_value_reference(BitReader* reader, uint32_t escape_width, uint32_t k,
                                   uint32_t mask) {
  uint32_t q = 0;
  while (q < kRiceEscapePrefix && bits_read_short(reader, 1) == 1) ++q;
  if (q == kRiceEscapePrefix) return bits_read(reader, escape_width);
  if (k == 1) return q;
  const uint32_t v = bits_read(reader, k);
  const uint32_t m = suffix_mask(k, mask);
  // A suffix of 0 or 1 means the code was one bit shorter, so that last bit goes back to the
  // reader. With k = 3 and q = 2, m is 7: suffix 5 gives 14 + 4 = 18, while 0 or 1 gives 14.
  if (v >= 2) return q * m + v - 1;
  bits_unread_one(reader);
  return q * m;
}
bool rice_decode_residuals_reference(BitReader* reader, int32_t* residuals, uint32_t count,
                                     const RiceParams& params) {
  int32_t history = params.initial_history;
  uint32_t modifier = 0;
  uint32_t i = 0;
  while (i < count) {
    // k is the position of the highest set bit of x, so larger recent values get longer suffixes:
    // history 2560 gives x = 8 and k = 3.
    const int32_t x = (history >> 9) + 3;
    uint32_t k = 0;
    for (uint32_t b = 0; b < 32; ++b) {
      if (((static_cast<uint32_t>(x) >> b) & 1) != 0) k = b;
    }
    if (k > params.rice_limit) k = params.rice_limit;
    const auto v = static_cast<int32_t>(
        rice_read_value_reference(reader, params.escape_width, k, UINT32_MAX) + modifier);
    const int64_t wide = v;
    // Unfolds the sign from the lowest bit: 6 becomes 3 and 5 becomes -3. In 64 bits the + 1
    // cannot overflow.
    residuals[i] = static_cast<int32_t>((wide & 1) == 0 ? wide / 2 : -(wide + 1) / 2);
    if (v > kRiceHistoryClamp) {
      history = kRiceHistoryClamp;
      modifier = 0;
    } else {
      // Moves the history towards the new value. With history 512, multiplier 40 and v = 10 it
      // becomes 512 + 400 - (20480 >> 9) = 872. The decay product is cut to 32 bits and read as
      // signed before the shift.
      const int64_t grown = int64_t{history} + int64_t{v} * params.history_mult;
      const int64_t decay = (int64_t{history} * params.history_mult) & 0xFFFFFFFF;
      history = static_cast<int32_t>(
          static_cast<uint32_t>(grown - (static_cast<int32_t>(static_cast<uint32_t>(decay)) >> 9)));
      if (history >= kRiceRunThreshold) {
        modifier = 0;
      } else {
        // No run code follows the last residual, so reading one here would consume bits that
        // belong to what comes next.
        if (i + 1 >= count) return bits_within(reader);
        // z ends as the number of leading zero bits in the history; a history of 40 gives z = 26
        // and k2 = 2.
        int32_t z = 32;
        while (z > 0 && ((static_cast<uint32_t>(history) >> (32 - z)) != 0)) --z;
        int32_t k2 = z - 24 + (history + 16) / 64;
        if (k2 < 0) k2 = 0;
        const uint32_t n = rice_read_value_reference(
            reader, kRiceRunEscapeWidth, static_cast<uint32_t>(k2), params.run_limit_mask);
        if (n > 0) {
          // Checked before the zeros are written: with count 10 and i = 6 only three places
          // remain, so n = 4 fails.
          if (n >= count - i) return false;
          for (uint32_t j = 1; j <= n; ++j) residuals[i + j] = 0;
          i += n;
        }
        // The next value is coded one too small after a run code, even one of length 0, and the
        // modifier adds that one back.
        modifier = 1;
        history = 0;
      }
    }
    // A value (with its run) that ends past the last bit fails the block.
    if (!bits_within(reader)) return false;
    i += 1;
  }
  return true;
}

// The coefficients are updated in place, so the caller's array holds the adapted set afterwards.
// coefficients[0] belongs to the newest sample.
void predictor_run_reference(const int32_t* residuals, int32_t* samples, uint32_t count,
                             uint32_t sample_bits, int16_t* coefficients, uint32_t order,
                             uint32_t shift) {
  if (count == 0) return;
  samples[0] = residuals[0];
  if (order == 0) {
    for (uint32_t i = 1; i < count; ++i) samples[i] = residuals[i];
    return;
  }
  // Order 31 selects a plain running sum and leaves the coefficients untouched.
  if (order == 31) {
    for (uint32_t i = 1; i < count; ++i) {
      samples[i] = sign_extend(wrap_add(residuals[i], samples[i - 1]), sample_bits);
    }
    return;
  }
  // The first samples lack enough history for the filter and are summed instead; a short block
  // ends inside this stage.
  const uint32_t warm = order < count - 1 ? order : count - 1;
  for (uint32_t i = 1; i <= warm; ++i) {
    samples[i] = sign_extend(wrap_add(residuals[i], samples[i - 1]), sample_bits);
  }
  const int32_t rounding = shift == 0 ? 0 : int32_t{1} << (shift - 1);
  for (uint32_t i = order + 1; i < count; ++i) {
    // Prediction works on distances from the sample just before the filter's window: for order 4
    // and i = 5 the base is samples[0] and the window samples[1] to samples[4].
    const int32_t base = samples[i - order - 1];
    int32_t sum = 0;
    for (uint32_t j = 0; j < order; ++j) {
      sum = wrap_add(sum, wrap_mul(coefficients[j], wrap_sub(samples[i - 1 - j], base)));
    }
    int32_t e = residuals[i];
    samples[i] =
        sign_extend(wrap_add(wrap_add(e, base), wrap_add(sum, rounding) >> shift), sample_bits);
    // Walks from the oldest sample to the newest, nudging each coefficient by one until the error
    // is used up. With shift 2, e = 3 and d = 8, the first step takes 2 and leaves 1.
    if (e > 0) {
      for (uint32_t j = 0; j < order; ++j) {
        const int32_t d = wrap_sub(base, samples[i - order + j]);
        const int32_t s = d > 0 ? 1 : (d < 0 ? -1 : 0);
        coefficients[order - 1 - j] = wrap16(coefficients[order - 1 - j] - s);
        const uint32_t step = (j + 1) * (magnitude(d) >> shift);
        e = wrap_sub(e, static_cast<int32_t>(step));
        if (e <= 0) break;
      }
    } else if (e < 0) {
      for (uint32_t j = 0; j < order; ++j) {
        const int32_t d = wrap_sub(base, samples[i - order + j]);
        const int32_t s = d > 0 ? 1 : (d < 0 ? -1 : 0);
        coefficients[order - 1 - j] = wrap16(coefficients[order - 1 - j] + s);
        // Rounds up where the positive branch rounds down, matching an arithmetic shift of a
        // negative number: -5 >> 2 is -2, so a magnitude of 5 counts as 2.
        const uint32_t step = (j + 1) * shift_round_up(magnitude(d), shift);
        e = wrap_add(e, static_cast<int32_t>(step));
        if (e >= 0) break;
      }
    }
  }
}

void predictor_run_pair_reference(const int32_t* const* residuals, int32_t* const* samples,
                                  uint32_t count, uint32_t sample_bits,
                                  int16_t* const* coefficients, const uint32_t* order,
                                  const uint32_t* shift) {
  for (uint32_t c = 0; c < 2; ++c) {
    predictor_run_reference(residuals[c], samples[c], count, sample_bits, coefficients[c], order[c],
                            shift[c]);
  }
}

// Every pair is written, cut to 16 bits, even after one fails to fit. With stride 1 the right
// channel is neither written nor checked.
bool stereo_output16_reference(const int32_t* first, const int32_t* second, int16_t* output,
                               uint32_t stride, uint32_t count, uint32_t shift, uint32_t weight) {
  bool fits = true;
  for (uint32_t i = 0; i < count; ++i) {
    int32_t left;
    int32_t right;
    decorrelate_reference(first[i], second[i], shift, weight, &left, &right);
    output[i * stride] = static_cast<int16_t>(left);
    fits = fits && left >= INT16_MIN && left <= INT16_MAX;
    if (stride >= 2) {
      output[i * stride + 1] = static_cast<int16_t>(right);
      fits = fits && right >= INT16_MIN && right <= INT16_MAX;
    }
  }
  return fits;
}

bool stereo_output24_reference(const int32_t* first, const int32_t* second, uint32_t low_byte_count,
                               const uint32_t* first_low, const uint32_t* second_low,
                               int32_t* output, uint32_t stride, uint32_t count, uint32_t shift,
                               uint32_t weight, uint32_t sample_size) {
  const uint32_t bits = 8 * low_byte_count;
  const uint32_t mask = bits == 0 ? 0 : (uint32_t{1} << bits) - 1;
  bool fits = true;
  for (uint32_t i = 0; i < count; ++i) {
    int32_t left;
    int32_t right;
    decorrelate_reference(first[i], second[i], shift, weight, &left, &right);
    // The low bits were never mixed, so they are appended only after de-correlation: 3 with low
    // byte 0x12 becomes 0x312. The low arrays are not read when there are no low bytes.
    if (bits != 0) {
      left = static_cast<int32_t>((static_cast<uint32_t>(left) << bits) | (first_low[i] & mask));
      right = static_cast<int32_t>((static_cast<uint32_t>(right) << bits) | (second_low[i] & mask));
    }
    output[i * stride] = wrap_to_size(left, sample_size);
    fits = fits && in_size(left, sample_size);
    if (stride >= 2) {
      output[i * stride + 1] = wrap_to_size(right, sample_size);
      fits = fits && in_size(right, sample_size);
    }
  }
  return fits;
}

bool mono_output16_reference(const int32_t* samples, int16_t* output, uint32_t stride,
                             uint32_t count) {
  bool fits = true;
  for (uint32_t i = 0; i < count; ++i) {
    output[i * stride] = static_cast<int16_t>(samples[i]);
    fits = fits && samples[i] >= INT16_MIN && samples[i] <= INT16_MAX;
  }
  return fits;
}

bool mono_output24_reference(const int32_t* samples, uint32_t low_byte_count, const uint32_t* low,
                             int32_t* output, uint32_t stride, uint32_t count,
                             uint32_t sample_size) {
  const uint32_t bits = 8 * low_byte_count;
  const uint32_t mask = bits == 0 ? 0 : (uint32_t{1} << bits) - 1;
  bool fits = true;
  for (uint32_t i = 0; i < count; ++i) {
    int32_t v = samples[i];
    // Shifted as unsigned so that negative samples are well defined: -1 with low byte 0xF0 becomes
    // -16.
    if (bits != 0) v = static_cast<int32_t>((static_cast<uint32_t>(v) << bits) | (low[i] & mask));
    output[i * stride] = wrap_to_size(v, sample_size);
    fits = fits && in_size(v, sample_size);
  }
  return fits;
}

// The fields alternate by channel within each sample, so the loop over channels must be the inner
// one.
void bits_read_low_bytes_reference(BitReader* r, uint32_t* const* low, uint32_t channels,
                                   uint32_t count, uint32_t bits) {
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t c = 0; c < channels; ++c) low[c][i] = bits_read(r, bits);
  }
}

DecoderKernels reference_kernels() {
  DecoderKernels k{};
  k.rice_residuals = &rice_decode_residuals_reference;
  k.predict = &predictor_run_reference;
  k.predict_pair = &predictor_run_pair_reference;
  k.stereo16 = &stereo_output16_reference;
  k.stereo24 = &stereo_output24_reference;
  k.mono16 = &mono_output16_reference;
  k.mono24 = &mono_output24_reference;
  k.low_bits = &bits_read_low_bytes_reference;
  return k;
}
