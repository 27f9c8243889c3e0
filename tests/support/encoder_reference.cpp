#include "support/encoder_reference.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// The low `bits` bits as a signed number.
int64_t low_signed(int64_t v, uint32_t bits) {
  const uint64_t m = (uint64_t{1} << bits) - 1;
  const uint64_t u = static_cast<uint64_t>(v) & m;
  return (u >> (bits - 1)) != 0 ? static_cast<int64_t>(u) - (int64_t{1} << bits)
                                : static_cast<int64_t>(u);
}

int64_t sign_of(int64_t v) {
  return (v > 0) - (v < 0);
}

}  // namespace

void residuals_compute_reference(const int32_t* samples, int32_t* residuals, uint32_t count,
                                 uint32_t sample_bits, const int16_t* coefficients, uint32_t order,
                                 uint32_t shift) {
  if (count == 0) return;
  std::vector<int64_t> c(coefficients, coefficients + order);  // c[0]: the newest sample's
  for (uint32_t i = 0; i < count; ++i) {
    if (i == 0 || order == 0) {
      residuals[i] = samples[i];
      continue;
    }
    if (i <= order) {
      residuals[i] =
          static_cast<int32_t>(low_signed(int64_t{samples[i]} - samples[i - 1], sample_bits));
      continue;
    }
    const int64_t base = samples[i - order - 1];
    int64_t sum = 0;
    for (uint32_t k = 0; k < order; ++k) sum += c[k] * (samples[i - 1 - k] - base);
    // The decoder's sum is taken modulo 2^32 and shifted as a signed value.
    const int64_t wrapped = low_signed(sum + (shift == 0 ? 0 : int64_t{1} << (shift - 1)), 32);
    const int64_t predicted = wrapped >> shift;
    const int64_t e0 = low_signed(samples[i] - base - predicted, sample_bits);
    residuals[i] = static_cast<int32_t>(e0);
    // Walk from the oldest sample to the newest, until the error is used up.
    int64_t e = e0;
    for (uint32_t j = 0; j < order && e != 0; ++j) {
      const uint32_t k = order - 1 - j;  // the oldest first
      const int64_t toward = base - samples[i - 1 - k];
      const int64_t magnitude = toward < 0 ? -toward : toward;
      const int64_t step =
          e0 > 0 ? (magnitude >> shift) : ((magnitude + (int64_t{1} << shift) - 1) >> shift);
      c[k] = low_signed(c[k] - sign_of(e0) * sign_of(toward), 16);
      e = low_signed(e0 > 0 ? e - (j + 1) * step : e + (j + 1) * step, 32);
      if (e0 > 0 ? e <= 0 : e >= 0) break;
    }
  }
}

void lpc_autocorrelation_reference(const int32_t* x, uint32_t count, uint32_t max_lag, double* r) {
  // The Welch window 1 - t^2, t = (2i + 1 - count) / (count + 1), as a
  // fraction of 2^16 rounded down; the values scaled by the power of two
  // that brings the loudest below 2^20.
  int64_t loudest = 0;
  for (uint32_t i = 0; i < count; ++i) loudest = std::max(loudest, std::abs(int64_t{x[i]}));
  int width = 0;
  while (width < 33 && (int64_t{1} << width) <= loudest) ++width;
  const int drop = std::max(0, width + 16 - 20);
  std::vector<int64_t> w(count);
  const int64_t d2 = (int64_t{count} + 1) * (int64_t{count} + 1);
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t t = 2 * int64_t{i} + 1 - count;
    const int64_t weight = (d2 - t * t) * 65536 / d2;
    const int64_t product = int64_t{x[i]} * weight;
    // Rounded toward minus infinity, as a shift of a negative value is.
    const int64_t scale = int64_t{1} << drop;
    w[i] = product >= 0 ? product / scale : -((-product + scale - 1) / scale);
  }
  for (uint32_t lag = 0; lag <= max_lag; ++lag) {
    int64_t sum = 0;
    for (uint32_t i = lag; i < count; ++i) sum += w[i] * w[i - lag];
    r[lag] = static_cast<double>(sum);
  }
}
