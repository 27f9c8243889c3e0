#include "decoder/predictor.h"

#include "common/bytes.h"

namespace {

// Keeps the low `bits` bits as a signed number; 0 and 32 keep all 32.
inline int32_t sign_extend(int32_t v, uint32_t bits) {
  const uint32_t s = (32 - bits) & 31;
  return static_cast<int32_t>(static_cast<uint32_t>(v) << s) >> s;
}

inline uint32_t magnitude(int32_t d) {
  return d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
}

inline int16_t wrap16(int32_t v) {
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

inline uint32_t shift_round_up(uint32_t value, uint32_t shift) {
  return static_cast<uint32_t>((uint64_t{value} + (uint64_t{1} << shift) - 1) >> shift);
}

// Samples 1 .. last as a running sum of the residuals.
inline void integrate(const int32_t* residuals, int32_t* samples, uint32_t last,
                      uint32_t sample_bits) {
  for (uint32_t i = 1; i <= last; ++i) {
    samples[i] = sign_extend(wrap_add(residuals[i], samples[i - 1]), sample_bits);
  }
}

}  // namespace

void predictor_run_reference(const int32_t* residuals, int32_t* samples, uint32_t count,
                             uint32_t sample_bits, int16_t* coefficients, uint32_t order,
                             uint32_t shift) {
  if (count == 0) return;
  samples[0] = residuals[0];
  if (order == 0) {
    for (uint32_t i = 1; i < count; ++i) samples[i] = residuals[i];
    return;
  }
  if (order == 31) {
    for (uint32_t i = 1; i < count; ++i) {
      samples[i] = sign_extend(wrap_add(residuals[i], samples[i - 1]), sample_bits);
    }
    return;
  }
  const uint32_t warm = order < count - 1 ? order : count - 1;
  for (uint32_t i = 1; i <= warm; ++i) {
    samples[i] = sign_extend(wrap_add(residuals[i], samples[i - 1]), sample_bits);
  }
  const int32_t rounding = shift == 0 ? 0 : int32_t{1} << (shift - 1);
  for (uint32_t i = order + 1; i < count; ++i) {
    const int32_t base = samples[i - order - 1];
    int32_t sum = 0;
    for (uint32_t j = 0; j < order; ++j) {
      sum = wrap_add(sum, wrap_mul(coefficients[j], wrap_sub(samples[i - 1 - j], base)));
    }
    int32_t e = residuals[i];
    samples[i] =
        sign_extend(wrap_add(wrap_add(e, base), wrap_add(sum, rounding) >> shift), sample_bits);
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
        const uint32_t step = (j + 1) * shift_round_up(magnitude(d), shift);
        e = wrap_add(e, static_cast<int32_t>(step));
        if (e >= 0) break;
      }
    }
  }
}

void predictor_run(const int32_t* residuals, int32_t* samples, uint32_t count, uint32_t sample_bits,
                   int16_t* coefficients, uint32_t order, uint32_t shift) {
  if (count == 0) return;
  samples[0] = residuals[0];
  if (order == 0) {
    for (uint32_t i = 1; i < count; ++i) samples[i] = residuals[i];
    return;
  }
  if (order >= kMaxPredictorOrder) {
    integrate(residuals, samples, count - 1, sample_bits);
    return;
  }
  integrate(residuals, samples, order < count - 1 ? order : count - 1, sample_bits);

  // Coefficients are kept newest-last so that one index runs over both the
  // window and its weights; they wrap to 16 bits on every step.
  int32_t c[kMaxPredictorOrder];
  for (uint32_t j = 0; j < order; ++j) c[j] = coefficients[order - 1 - j];
  const uint32_t rounding = shift == 0 ? 0 : uint32_t{1} << (shift - 1);
  for (uint32_t i = order + 1; i < count; ++i) {
    const int32_t* window = samples + (i - order);  // oldest first
    const int32_t base = window[-1];
    uint32_t sum = 0;
    for (uint32_t j = 0; j < order; ++j) {
      sum += static_cast<uint32_t>(c[j]) *
             (static_cast<uint32_t>(window[j]) - static_cast<uint32_t>(base));
    }
    int32_t e = residuals[i];
    const int32_t predicted = static_cast<int32_t>(sum + rounding) >> shift;
    samples[i] = sign_extend(wrap_add(wrap_add(e, base), predicted), sample_bits);
    if (e > 0) {
      for (uint32_t j = 0; j < order && e > 0; ++j) {
        const int32_t d = wrap_sub(base, window[j]);
        c[j] = wrap16(c[j] - ((d > 0) - (d < 0)));
        e = wrap_sub(e, static_cast<int32_t>((j + 1) * (magnitude(d) >> shift)));
      }
    } else if (e < 0) {
      for (uint32_t j = 0; j < order && e < 0; ++j) {
        const int32_t d = wrap_sub(base, window[j]);
        c[j] = wrap16(c[j] + ((d > 0) - (d < 0)));
        e = wrap_add(e, static_cast<int32_t>((j + 1) * shift_round_up(magnitude(d), shift)));
      }
    }
  }
  for (uint32_t j = 0; j < order; ++j) coefficients[order - 1 - j] = static_cast<int16_t>(c[j]);
}
