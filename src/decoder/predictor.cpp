#include "decoder/predictor.h"

#include <array>
#include <utility>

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

// A coefficient held as the 32-bit pattern of its 16-bit value.
inline uint32_t wrap16(uint32_t v) {
  return static_cast<uint32_t>(int32_t{static_cast<int16_t>(v)});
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

namespace {

// The prediction loop for one order, known at compile time so that the window
// and the weights live in registers and both loops unroll (asked for
// explicitly: at -O2 the compiler would keep them as loops). Coefficients are
// newest-last, so one index runs over the window (oldest first) and its
// weights. Sign extension is done with a mask and a bias rather than two
// shifts, which leaves the shift register to the quantisation shift.
template <uint32_t kOrder>
void predict_order(const int32_t* residuals, int32_t* samples, uint32_t count, uint32_t sample_bits,
                   int16_t* coefficients, uint32_t shift) {
  const uint32_t width = 32 - ((32 - sample_bits) & 31);
  const uint32_t keep = width == 32 ? UINT32_MAX : (uint32_t{1} << width) - 1;
  const uint32_t sign_bit = uint32_t{1} << (width - 1);
  const uint32_t rounding = shift == 0 ? 0 : uint32_t{1} << (shift - 1);
  const uint32_t low_mask = (uint32_t{1} << shift) - 1;
  uint32_t c[kOrder];
  for (uint32_t j = 0; j < kOrder; ++j) {
    c[j] = static_cast<uint32_t>(int32_t{coefficients[kOrder - 1 - j]});
  }
  for (uint32_t i = kOrder + 1; i < count; ++i) {
    const int32_t* window = samples + (i - kOrder);
    const auto base = static_cast<uint32_t>(window[-1]);
    uint32_t diff[kOrder];
    uint32_t sum = 0;
#pragma GCC unroll 32
    for (uint32_t j = 0; j < kOrder; ++j) {
      diff[j] = static_cast<uint32_t>(window[j]) - base;
      sum += c[j] * diff[j];
    }
    const int32_t e0 = residuals[i];
    const uint32_t predicted = static_cast<uint32_t>(static_cast<int32_t>(sum + rounding) >> shift);
    const uint32_t value = static_cast<uint32_t>(e0) + base + predicted;
    samples[i] = static_cast<int32_t>(((value & keep) ^ sign_bit) - sign_bit);

    // A positive error walks coefficients up by the sign of (window - base)
    // and shrinks by the rounded-down steps; a negative one walks them down
    // and grows by the rounded-up steps. Rounding up cannot overflow: a
    // magnitude is at most 2^31 and the added mask below 2^15.
    if (e0 > 0) {
      int32_t e = e0;
#pragma GCC unroll 32
      for (uint32_t j = 0; j < kOrder; ++j) {
        const auto d = static_cast<int32_t>(diff[j]);
        const uint32_t magnitude = d < 0 ? 0u - diff[j] : diff[j];
        c[j] = wrap16(c[j] + static_cast<uint32_t>((d > 0) - (d < 0)));
        e = wrap_sub(e, static_cast<int32_t>((j + 1) * (magnitude >> shift)));
        if (e <= 0) break;
      }
    } else if (e0 < 0) {
      int32_t e = e0;
#pragma GCC unroll 32
      for (uint32_t j = 0; j < kOrder; ++j) {
        const auto d = static_cast<int32_t>(diff[j]);
        const uint32_t magnitude = d < 0 ? 0u - diff[j] : diff[j];
        c[j] = wrap16(c[j] - static_cast<uint32_t>((d > 0) - (d < 0)));
        e = wrap_add(e, static_cast<int32_t>((j + 1) * ((magnitude + low_mask) >> shift)));
        if (e >= 0) break;
      }
    }
  }
  for (uint32_t j = 0; j < kOrder; ++j) {
    coefficients[kOrder - 1 - j] = static_cast<int16_t>(c[j]);
  }
}

using PredictKernel = void (*)(const int32_t*, int32_t*, uint32_t, uint32_t, int16_t*, uint32_t);

template <uint32_t... kOrders>
constexpr auto kernel_table(std::integer_sequence<uint32_t, kOrders...>) {
  return std::array<PredictKernel, sizeof...(kOrders)>{&predict_order<kOrders + 1>...};
}

// Kernels for orders 1 to 30.
constexpr auto kKernels =
    kernel_table(std::make_integer_sequence<uint32_t, kMaxPredictorOrder - 1>{});

}  // namespace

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
  kKernels[order - 1](residuals, samples, count, sample_bits, coefficients, shift);
}
