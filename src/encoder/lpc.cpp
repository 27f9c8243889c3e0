#include "encoder/lpc.h"

#include <cmath>

void lpc_autocorrelation(const int32_t* x, uint32_t count, uint32_t max_lag, double* windowed,
                         double* r) {
  const double half = (static_cast<double>(count) + 1.0) / 2.0;
  for (uint32_t i = 0; i < count; ++i) {
    const double t = (static_cast<double>(i) + 1.0 - half) / half;
    windowed[i] = static_cast<double>(x[i]) * (1.0 - t * t);
  }
  for (uint32_t lag = 0; lag <= max_lag; ++lag) {
    double sum = 0.0;
    // Four sums side by side: one would wait on each addition.
    double s1 = 0.0, s2 = 0.0, s3 = 0.0;
    uint32_t i = lag;
    for (; i + 4 <= count; i += 4) {
      sum += windowed[i] * windowed[i - lag];
      s1 += windowed[i + 1] * windowed[i + 1 - lag];
      s2 += windowed[i + 2] * windowed[i + 2 - lag];
      s3 += windowed[i + 3] * windowed[i + 3 - lag];
    }
    for (; i < count; ++i) sum += windowed[i] * windowed[i - lag];
    r[lag] = (sum + s1) + (s2 + s3);
  }
}

uint32_t lpc_levinson(const double* r, uint32_t max_order, double* coefficients, double* errors) {
  errors[0] = r[0];
  if (!(r[0] > 0.0)) return 0;
  double a[kMaxLpcOrder + 1] = {};
  double previous[kMaxLpcOrder + 1];
  // A touch of white noise keeps nearly singular frames (pure tones,
  // digital silence with a blip) from unstable solutions.
  double error = r[0] * (1.0 + 1e-9);
  for (uint32_t p = 1; p <= max_order; ++p) {
    double acc = r[p];
    for (uint32_t k = 1; k < p; ++k) acc -= a[k] * r[p - k];
    const double reflection = acc / error;
    if (!(std::fabs(reflection) < 1.0)) return p - 1;
    for (uint32_t k = 1; k < p; ++k) previous[k] = a[k];
    for (uint32_t k = 1; k < p; ++k) a[k] = previous[k] - reflection * previous[p - k];
    a[p] = reflection;
    error *= 1.0 - reflection * reflection;
    errors[p] = error;
    for (uint32_t k = 0; k < p; ++k) coefficients[(p - 1) * kMaxLpcOrder + k] = a[k + 1];
    if (!(error > 0.0)) return p;
  }
  return max_order;
}

bool lpc_quantize(const double* a, uint32_t order, uint32_t shift, int16_t* out) {
  const double scale = std::ldexp(1.0, static_cast<int>(shift));
  for (uint32_t k = 0; k < order; ++k) {
    const double v = std::nearbyint(a[k] * scale);
    if (!(v >= -32768.0 && v <= 32767.0)) return false;
    out[k] = static_cast<int16_t>(v);
  }
  return true;
}
