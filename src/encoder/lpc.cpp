/*
 * Turns a block of samples into fixed-point predictor weights, and measures how rough samples are
 * for cheaper choices. For prediction, the weights from lpc_window feed an autocorrelation kernel,
 * whose r goes to lpc_levinson, and a row of its coefficients then goes to lpc_quantize. The
 * roughness walks stand apart from that path and share no state with it. Both halves write each
 * loop once as an inlined body or template and wrap it per instruction set, and the two select
 * functions return pointers to the wrappers. The forms use integer sums, so the choice of
 * instruction set changes speed and not results.
 */
#include "encoder/lpc.h"

#include <bit>
#include <cmath>

#include "encoder/residuals.h"
#include "encoder/vector_warnings.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// The drop that keeps x times its weight below 2^20 in size.
[[gnu::always_inline]] inline uint32_t window_drop(const int32_t* x, uint32_t count) {
  // An OR of the magnitudes has the same bit width as the largest one, which is all the drop
  // needs, and it vectorises without compares.
  uint32_t loudest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Negating as unsigned gives 2^31 for INT32_MIN, where a signed negation would overflow.
    const uint32_t m = x[i] < 0 ? 0u - static_cast<uint32_t>(x[i]) : static_cast<uint32_t>(x[i]);
    loudest |= m;
  }
  // |x| < 2^width and each weight at most 2^16.
  const uint32_t width = 32 - static_cast<uint32_t>(std::countl_zero(loudest));
  // With a loudest value of 30000 the width is 15, so the drop is 15 + 16 - 20 = 11, and 30000 *
  // 65536 >> 11 is 960000, under 1048576. Silence has width 0 and quiet blocks up to width 4 lose
  // nothing.
  return width + 16 > 20 ? width + 16 - 20 : 0;
}

// x times its weight, scaled so that every value stays below 2^20 in size.
[[gnu::always_inline]] inline void apply_window(const int32_t* x, const int32_t* weights,
                                                uint32_t count, int64_t* windowed) {
  const uint32_t drop = window_drop(x, count);
  for (uint32_t i = 0; i < count; ++i) {
    // The product needs up to 48 bits, so it is widened before the multiply. The shift rounds
    // negative values down, which the vector form has to match.
    windowed[i] = (int64_t{x[i]} * weights[i]) >> drop;
  }
}

// The reference for the vector forms. A lag of count or more has no pairs and gets 0.
void sums_plain(const int64_t* v, uint32_t count, uint32_t max_lag, int64_t* sums) {
  for (uint32_t lag = 0; lag <= max_lag; ++lag) {
    int64_t sum = 0;
    for (uint32_t i = lag; i < count; ++i) sum += v[i] * v[i - lag];
    sums[lag] = sum;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Four products a lane at a time, eight lags at once on each load of v[i]
// (the products take the low halves of the 64-bit values, which hold them).
[[gnu::target("avx2")]] void sums_avx2(const int64_t* v, uint32_t count, uint32_t max_lag,
                                       int64_t* sums) {
  // The head, body and tail below each add to the sums, so they must start from 0.
  for (uint32_t lag = 0; lag <= max_lag; ++lag) sums[lag] = 0;
  // Products whose earlier value would lie before the block go the plain way.
  const uint32_t head = max_lag < count ? max_lag : count;
  for (uint32_t i = 0; i < head; ++i) {
    for (uint32_t lag = 0; lag <= i; ++lag) sums[lag] += v[i] * v[i - lag];
  }
  // With count 4096 and max_lag 17, the head covers i below 17, the body runs to 17 + 4076 = 4093
  // and the tail takes the last three. When count is at most max_lag the head does it all.
  const uint32_t body_end = head + (count - head) / 4 * 4;
  for (uint32_t first = 0; first <= max_lag; first += 8) {
    // The last group may be partial: max_lag 17 means 18 lags, taken as 8, 8 and 2.
    const uint32_t lags = max_lag + 1 - first < 8 ? max_lag + 1 - first : 8;
    __m256i acc[8];
    for (uint32_t k = 0; k < 8; ++k) acc[k] = _mm256_setzero_si256();
    for (uint32_t i = head; i < body_end; i += 4) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
#pragma GCC unroll 8
      for (uint32_t k = 0; k < 8; ++k) {
        // Lags past max_lag must not be loaded: at i = head they would read in front of v.
        if (k >= lags) break;
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i - first - k));
        acc[k] = _mm256_add_epi64(acc[k], _mm256_mul_epi32(a, b));
      }
    }
    for (uint32_t k = 0; k < lags; ++k) {
      alignas(32) int64_t lanes[4];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[k]);
      sums[first + k] += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }
  }
  for (uint32_t i = body_end; i < count; ++i) {
    // Every lag has its earlier value inside the block here, since the tail begins at or after
    // max_lag.
    for (uint32_t lag = 0; lag <= max_lag && lag <= i; ++lag) {
      sums[lag] += v[i] * v[i - lag];
    }
  }
}

ZOVA_AVX512_INTRINSICS_BEGIN

// apply_window with each product made by one signed 32-bit multiply: the
// compiler makes the 64-bit products of its loop from three.
[[gnu::target("avx512f")]] void apply_window_avx512(const int32_t* x, const int32_t* weights,
                                                    uint32_t count, int64_t* windowed) {
  const uint32_t drop = window_drop(x, count);
  // One shift count serves all lanes. The arithmetic shift rounds down as the scalar >> does, so
  // the main loop and the remainder agree with apply_window bit for bit.
  const __m128i by = _mm_cvtsi32_si128(static_cast<int>(drop));
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m512i a =
        _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)));
    const __m512i w =
        _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + i)));
    _mm512_storeu_si512(windowed + i, _mm512_sra_epi64(_mm512_mul_epi32(a, w), by));
  }
  for (; i < count; ++i) windowed[i] = (int64_t{x[i]} * weights[i]) >> drop;
}

// Eight products a lane at a time.
[[gnu::target("avx512f")]] void autocorrelation_avx512(const int32_t* x, const int32_t* weights,
                                                       uint32_t count, uint32_t max_lag,
                                                       int64_t* windowed, double* r) {
  // The window must be applied first, as the sums read only the windowed values. This form has its
  // own windowing step, so it is a whole kernel and not a parameter of autocorrelation_with.
  apply_window_avx512(x, weights, count, windowed);
  const int64_t* v = windowed;
  // Room for lags 0 to kMaxLpcOrder, so max_lag must not exceed kMaxLpcOrder.
  int64_t sums[kMaxLpcOrder + 1] = {};
  const uint32_t head = max_lag < count ? max_lag : count;
  for (uint32_t i = 0; i < head; ++i) {
    for (uint32_t lag = 0; lag <= i; ++lag) sums[lag] += v[i] * v[i - lag];
  }
  const uint32_t body_end = head + (count - head) / 8 * 8;
  // Up to 24 lags a pass, each in a register of its own: the default
  // effort's 17 in one walk over the block.
  constexpr uint32_t kGroup = 24;
  for (uint32_t first = 0; first <= max_lag; first += kGroup) {
    // The largest case, 31 lags, takes two passes of 24 and 7.
    const uint32_t lags = max_lag + 1 - first < kGroup ? max_lag + 1 - first : kGroup;
    __m512i acc[kGroup];
    for (uint32_t k = 0; k < kGroup; ++k) acc[k] = _mm512_setzero_si512();
    for (uint32_t i = head; i < body_end; i += 8) {
      const __m512i a = _mm512_loadu_si512(v + i);
#pragma GCC unroll 24
      for (uint32_t k = 0; k < kGroup; ++k) {
        if (k >= lags) break;
        const __m512i b = _mm512_loadu_si512(v + i - first - k);
        acc[k] = _mm512_add_epi64(acc[k], _mm512_mul_epi32(a, b));
      }
    }
    for (uint32_t k = 0; k < lags; ++k) sums[first + k] += _mm512_reduce_add_epi64(acc[k]);
  }
  for (uint32_t i = body_end; i < count; ++i) {
    for (uint32_t lag = 0; lag <= max_lag && lag <= i; ++lag) {
      sums[lag] += v[i] * v[i - lag];
    }
  }
  for (uint32_t lag = 0; lag <= max_lag; ++lag) r[lag] = static_cast<double>(sums[lag]);
}
ZOVA_AVX512_INTRINSICS_END
#endif

template <void (*kSums)(const int64_t*, uint32_t, uint32_t, int64_t*)>
void autocorrelation_with(const int32_t* x, const int32_t* weights, uint32_t count,
                          uint32_t max_lag, int64_t* windowed, double* r) {
  // Fills the scratch that kSums reads. kSums is a template argument, so each summing routine
  // gives a function with the plain kernel signature.
  apply_window(x, weights, count, windowed);
  int64_t sums[kMaxLpcOrder + 1];
  kSums(windowed, count, max_lag, sums);
  for (uint32_t lag = 0; lag <= max_lag; ++lag) r[lag] = static_cast<double>(sums[lag]);
}

}  // namespace

// For count 4, d is 5 and a runs -3, -1, 1, 3, giving weights 41943, 62914, 62914, 41943. The
// middle of an odd count has a = 0 and gets the full 65536, one more than 16 bits hold.
void lpc_window(uint32_t count, int32_t* weights) {
  // 1 - t^2 for t = (2i + 1 - count) / (count + 1), in integers so that it
  // is the same on every machine.
  const uint64_t d = uint64_t{count} + 1;
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t a = 2 * int64_t{i} + 1 - int64_t{count};
    const uint64_t a2 = static_cast<uint64_t>(a * a);
    // The numerator stays positive because |a| is at most count - 1, below d. The shift by 16 fits
    // 64 bits as long as d is below 2^24.
    weights[i] = static_cast<int32_t>(((d * d - a2) << 16) / (d * d));
  }
}

void lpc_autocorrelation(const int32_t* x, const int32_t* weights, uint32_t count, uint32_t max_lag,
                         int64_t* windowed, double* r) {
  autocorrelation_with<&sums_plain>(x, weights, count, max_lag, windowed, r);
}

AutocorrelationKernel lpc_autocorrelation_select(uint32_t cpu_flags) {
#if defined(__x86_64__) || defined(__i386__)
  // The widest set is tested first, since a processor with AVX-512 normally reports AVX2 as well.
  // A flag the processor lacks would select code it cannot run.
  if ((cpu_flags & kEncoderCpuAvx512) != 0) return &autocorrelation_avx512;
  if ((cpu_flags & kEncoderCpuAvx2) != 0) return &autocorrelation_with<&sums_avx2>;
#endif
  (void)cpu_flags;
  return &lpc_autocorrelation;
}

// Each order is built from the one before. With r = 4, 2, 2 and the noise term left aside, order 1
// gives a_1 = 0.5 and error 3; order 2 has acc = 2 - 0.5 * 2 = 1 and reflection 1/3, so a_1 = a_2
// = 1/3 and the error falls to 8/3.
uint32_t lpc_levinson(const double* r, uint32_t max_order, double* coefficients, double* errors) {
  errors[0] = r[0];
  // Written as a negation so that NaN is turned away along with zero. errors[0] is already set by
  // then.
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
    // A reflection of size 1 or more, or NaN, ends the recursion with order p - 1 as the last good
    // one. Rows and errors from p on are left unwritten, so callers must stay within the returned
    // order.
    if (!(std::fabs(reflection) < 1.0)) return p - 1;
    // The update combines a[k] with a[p - k], so the old values are copied first; updating in
    // place would mix in entries already changed.
    for (uint32_t k = 1; k < p; ++k) previous[k] = a[k];
    for (uint32_t k = 1; k < p; ++k) a[k] = previous[k] - reflection * previous[p - k];
    a[p] = reflection;
    error *= 1.0 - reflection * reflection;
    errors[p] = error;
    if (coefficients != nullptr) {
      // The stride is fixed at kMaxLpcOrder whatever max_order is: order 3 fills entries 60 to 62,
      // and the rest of its row is untouched.
      for (uint32_t k = 0; k < p; ++k) coefficients[(p - 1) * kMaxLpcOrder + k] = a[k + 1];
    }
    // Order p is complete and stored, but the next step would divide by this error.
    if (!(error > 0.0)) return p;
  }
  return max_order;
}

// At shift 9, a weight of 1.5 becomes 768 and -0.7 becomes -358, while 64 would need 32768 and is
// refused. After a refusal, out may already hold the earlier weights.
bool lpc_quantize(const double* a, uint32_t order, uint32_t shift, int16_t* out) {
  const double scale = std::ldexp(1.0, static_cast<int>(shift));
  for (uint32_t k = 0; k < order; ++k) {
    const double v = std::nearbyint(a[k] * scale);
    // The range is checked on the double, before the cast, because converting a value outside the
    // target range is undefined. NaN fails the test too.
    if (!(v >= -32768.0 && v <= 32767.0)) return false;
    out[k] = static_cast<int16_t>(v);
  }
  return true;
}

namespace {

// Every value below stays within 31 bits by the bounds the header states,
// so 32-bit arithmetic is exact and vectorises.
// Every drop's sum in one walk, the count of drops a constant.
template <uint32_t kDrops>
[[gnu::always_inline]] inline void second_differences_body(const int32_t* x, uint32_t count,
                                                           uint32_t first_drop, uint64_t* sums) {
  // With fewer than three samples there is no second difference and the sums are 0.
  uint64_t sum[kDrops] = {};
  for (uint32_t i = 2; i < count; ++i) {
    for (uint32_t j = 0; j < kDrops; ++j) {
      const uint32_t drop = first_drop + 8 * j;
      // Each sample is shifted before differencing, so the result is the roughness of the part
      // left above the dropped bits. For 256, 512, 1024 the second difference is 256 at drop 0 and
      // 4 - 2 * 2 + 1 = 1 at drop 8.
      const int32_t d = (x[i] >> drop) - 2 * (x[i - 1] >> drop) + (x[i - 2] >> drop);
      sum[j] += static_cast<uint32_t>(d < 0 ? -d : d);
    }
  }
  for (uint32_t j = 0; j < kDrops; ++j) sums[j] = sum[j];
}

// Turns the run-time count into a template constant. Any value other than 1 or 2 writes three
// sums, so the array must have room for them.
[[gnu::always_inline]] inline void second_differences_dispatch(const int32_t* x, uint32_t count,
                                                               uint32_t first_drop, uint32_t drops,
                                                               uint64_t* sums) {
  switch (drops) {
    case 1:
      return second_differences_body<1>(x, count, first_drop, sums);
    case 2:
      return second_differences_body<2>(x, count, first_drop, sums);
    default:
      return second_differences_body<3>(x, count, first_drop, sums);
  }
}

// One walk for all of a pair's sums; the weights' count is a constant so
// that every sum has a register of its own.
template <uint32_t kTop>
[[gnu::always_inline]] inline void pair_body(const int32_t* left, const int32_t* right,
                                             uint32_t count, uint64_t* sums) {
  uint64_t of_left = 0, of_right = 0, of_difference = 0;
  uint64_t mixes[kTop] = {};
  for (uint32_t i = 2; i < count; ++i) {
    const int32_t l = left[i] - 2 * left[i - 1] + left[i - 2];
    const int32_t r = right[i] - 2 * right[i - 1] + right[i - 2];
    // Second differences are linear, so this equals the second difference of left - right without
    // forming that signal.
    const int32_t d = l - r;
    of_left += static_cast<uint32_t>(l < 0 ? -l : l);
    of_right += static_cast<uint32_t>(r < 0 ? -r : r);
    of_difference += static_cast<uint32_t>(d < 0 ? -d : d);
    for (uint32_t w = 1; w <= kTop; ++w) {
      // This is (kTop - w) * r + w * l, a blend of the channels scaled by kTop to avoid a
      // division. With kTop 4 and w 1 it is 3r + l, and at w = kTop it is kTop * l. The mixed sums
      // are thus kTop times the scale of the first three.
      const int32_t v = r * static_cast<int32_t>(kTop) + d * static_cast<int32_t>(w);
      mixes[w - 1] += static_cast<uint32_t>(v < 0 ? -v : v);
    }
  }
  sums[0] = of_left;
  sums[1] = of_right;
  sums[2] = of_difference;
  for (uint32_t w = 1; w <= kTop; ++w) sums[2 + w] = mixes[w - 1];
}

// A top other than 1, 2 or 4 runs the form for 8, which writes 11 sums.
[[gnu::always_inline]] inline void pair_dispatch(const int32_t* left, const int32_t* right,
                                                 uint32_t count, uint32_t top, uint64_t* sums) {
  switch (top) {
    case 1:
      return pair_body<1>(left, right, count, sums);
    case 2:
      return pair_body<2>(left, right, count, sums);
    case 4:
      return pair_body<4>(left, right, count, sums);
    default:
      return pair_body<8>(left, right, count, sums);
  }
}

[[gnu::always_inline]] inline uint32_t magnitude(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

[[gnu::always_inline]] inline uint32_t differences_body(const int32_t* x, uint32_t count,
                                                        int32_t* d) {
  // Returns before d[0] is written, so an empty block needs no output space.
  if (count == 0) return 0;
  d[0] = 0;
  uint32_t loudest = 0;
  for (uint32_t i = 1; i < count; ++i) {
    // The subtraction is done unsigned so that it wraps instead of overflowing. d must not be x
    // itself, since x[i - 1] is still read after d[i - 1] is written.
    d[i] = static_cast<int32_t>(static_cast<uint32_t>(x[i]) - static_cast<uint32_t>(x[i - 1]));
    // The OR can exceed the largest magnitude, as 5 and 2 give 7, but its bit width is that of the
    // largest.
    loudest |= magnitude(d[i]);
  }
  return loudest;
}

// For a lag above 0, a result of 0 means that the block repeats exactly every lag samples, or that
// lag reaches count and nothing was compared.
[[gnu::always_inline]] inline uint32_t lag_spread_body(const int32_t* x, uint32_t count,
                                                       uint32_t lag) {
  uint32_t widest = 0;
  for (uint32_t i = lag; i < count; ++i) {
    widest |= magnitude(
        static_cast<int32_t>(static_cast<uint32_t>(x[i]) - static_cast<uint32_t>(x[i - lag])));
  }
  return widest;
}

[[gnu::always_inline]] inline uint64_t squares_body(const int32_t* x, uint32_t count) {
  uint64_t sum = 0;
  // Values within 25 bits have squares up to 2^48, hence the widening before the multiply; 4096 of
  // them sum to at most 2^60.
  for (uint32_t i = 0; i < count; ++i) sum += static_cast<uint64_t>(int64_t{x[i]} * x[i]);
  return sum;
}

// The bodies are always inlined, so each is compiled with the target attribute of the wrapper it
// lands in. That is how one loop yields code for several instruction sets.
#define ZOVA_ANALYSIS_WALKS(suffix, target)                                             \
  target uint32_t differences_##suffix(const int32_t* x, uint32_t count, int32_t* d) {  \
    return differences_body(x, count, d);                                               \
  }                                                                                     \
  target uint32_t lag_spread_##suffix(const int32_t* x, uint32_t count, uint32_t lag) { \
    return lag_spread_body(x, count, lag);                                              \
  }                                                                                     \
  target uint64_t squares_##suffix(const int32_t* x, uint32_t count) {                  \
    return squares_body(x, count);                                                      \
  }

// The empty second argument leaves the functions at the build's base target, available on every
// platform.
ZOVA_ANALYSIS_WALKS(plain, )

void second_differences_plain(const int32_t* x, uint32_t count, uint32_t first_drop, uint32_t drops,
                              uint64_t* sums) {
  second_differences_dispatch(x, count, first_drop, drops, sums);
}
void pair_plain(const int32_t* left, const int32_t* right, uint32_t count, uint32_t top,
                uint64_t* sums) {
  pair_dispatch(left, right, count, top, sums);
}

#if defined(__x86_64__) || defined(__i386__)
// The same loops, which the compiler vectorises in AVX2.
[[gnu::target("avx2")]] void second_differences_avx2(const int32_t* x, uint32_t count,
                                                     uint32_t first_drop, uint32_t drops,
                                                     uint64_t* sums) {
  second_differences_dispatch(x, count, first_drop, drops, sums);
}
[[gnu::target("avx512f")]] void second_differences_avx512(const int32_t* x, uint32_t count,
                                                          uint32_t first_drop, uint32_t drops,
                                                          uint64_t* sums) {
  second_differences_dispatch(x, count, first_drop, drops, sums);
}
ZOVA_ANALYSIS_WALKS(avx2, [[gnu::target("avx2")]])
ZOVA_ANALYSIS_WALKS(avx512, [[gnu::target("avx512f")]])
#undef ZOVA_ANALYSIS_WALKS
[[gnu::target("avx2")]] void pair_avx2(const int32_t* left, const int32_t* right, uint32_t count,
                                       uint32_t top, uint64_t* sums) {
  pair_dispatch(left, right, count, top, sums);
}
[[gnu::target("avx512f")]] void pair_avx512(const int32_t* left, const int32_t* right,
                                            uint32_t count, uint32_t top, uint64_t* sums) {
  pair_dispatch(left, right, count, top, sums);
}
#endif

}  // namespace

// All five pointers come from the same instruction set, and the braces fill RoughnessKernels by
// position, so their order must follow its fields.
RoughnessKernels roughness_select(uint32_t cpu_flags) {
#if defined(__x86_64__) || defined(__i386__)
  if ((cpu_flags & kEncoderCpuAvx512) != 0) {
    return {&second_differences_avx512, &pair_avx512, &differences_avx512, &lag_spread_avx512,
            &squares_avx512};
  }
  if ((cpu_flags & kEncoderCpuAvx2) != 0) {
    return {&second_differences_avx2, &pair_avx2, &differences_avx2, &lag_spread_avx2,
            &squares_avx2};
  }
#endif
  (void)cpu_flags;
  return {&second_differences_plain, &pair_plain, &differences_plain, &lag_spread_plain,
          &squares_plain};
}
