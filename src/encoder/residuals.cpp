#include "encoder/residuals.h"

#include <array>
#include <utility>

namespace {

inline uint32_t keep_mask(uint32_t bits) {
  return bits >= 32 ? UINT32_MAX : (uint32_t{1} << bits) - 1;
}

// The sign extension the decoder applies, as a mask and a bias.
inline int32_t extend(uint32_t v, uint32_t keep, uint32_t sign_bit) {
  return static_cast<int32_t>(((v & keep) ^ sign_bit) - sign_bit);
}

inline uint32_t wrap16(uint32_t v) {
  return static_cast<uint32_t>(int32_t{static_cast<int16_t>(v)});
}

// One order known at compile time, so that the weights live in registers and
// the loops unroll. c[j] weighs window[j], the oldest sample first.
template <uint32_t kOrder>
void residuals_order(const int32_t* samples, int32_t* residuals, uint32_t count,
                     uint32_t sample_bits, const int16_t* coefficients, uint32_t shift) {
  const uint32_t keep = keep_mask(sample_bits);
  const uint32_t sign_bit = uint32_t{1} << (sample_bits - 1);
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
    const uint32_t predicted = static_cast<uint32_t>(static_cast<int32_t>(sum + rounding) >> shift);
    const int32_t e0 = extend(static_cast<uint32_t>(samples[i]) - base - predicted, keep, sign_bit);
    residuals[i] = e0;
    if (e0 > 0) {
      int32_t e = e0;
#pragma GCC unroll 32
      for (uint32_t j = 0; j < kOrder; ++j) {
        const auto toward = static_cast<int32_t>(0u - diff[j]);
        const uint32_t magnitude = toward < 0 ? diff[j] : 0u - diff[j];
        c[j] = wrap16(c[j] - static_cast<uint32_t>((toward > 0) - (toward < 0)));
        e = static_cast<int32_t>(static_cast<uint32_t>(e) - (j + 1) * (magnitude >> shift));
        if (e <= 0) break;
      }
    } else if (e0 < 0) {
      int32_t e = e0;
#pragma GCC unroll 32
      for (uint32_t j = 0; j < kOrder; ++j) {
        const auto toward = static_cast<int32_t>(0u - diff[j]);
        const uint32_t magnitude = toward < 0 ? diff[j] : 0u - diff[j];
        c[j] = wrap16(c[j] + static_cast<uint32_t>((toward > 0) - (toward < 0)));
        e = static_cast<int32_t>(static_cast<uint32_t>(e) +
                                 (j + 1) * ((magnitude + low_mask) >> shift));
        if (e >= 0) break;
      }
    }
  }
}

using Kernel = void (*)(const int32_t*, int32_t*, uint32_t, uint32_t, const int16_t*, uint32_t);

template <uint32_t... kOrders>
constexpr auto kernel_table(std::integer_sequence<uint32_t, kOrders...>) {
  return std::array<Kernel, sizeof...(kOrders)>{&residuals_order<kOrders + 1>...};
}

constexpr auto kKernels = kernel_table(std::make_integer_sequence<uint32_t, kMaxCodedOrder>{});

}  // namespace

void residuals_compute(const int32_t* samples, int32_t* residuals, uint32_t count,
                       uint32_t sample_bits, const int16_t* coefficients, uint32_t order,
                       uint32_t shift) {
  if (count == 0) return;
  residuals[0] = samples[0];
  if (order == 0) {
    for (uint32_t i = 1; i < count; ++i) residuals[i] = samples[i];
    return;
  }
  const uint32_t keep = keep_mask(sample_bits);
  const uint32_t sign_bit = uint32_t{1} << (sample_bits - 1);
  const uint32_t warm = order < count - 1 ? order : count - 1;
  for (uint32_t i = 1; i <= warm; ++i) {
    residuals[i] = extend(static_cast<uint32_t>(samples[i]) - static_cast<uint32_t>(samples[i - 1]),
                          keep, sign_bit);
  }
  kKernels[order - 1](samples, residuals, count, sample_bits, coefficients, shift);
}
