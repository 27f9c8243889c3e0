#include "encoder/residuals.h"

#include <array>
#include <cstdlib>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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
// the loops unroll. c[j] weighs window[j], the oldest sample first; samples
// `from` to `to` are done and c is left as it has adapted.
template <uint32_t kOrder>
void scalar_range(const int32_t* samples, int32_t* residuals, uint32_t from, uint32_t to,
                  uint32_t sample_bits, uint32_t* c, uint32_t shift) {
  const uint32_t keep = keep_mask(sample_bits);
  const uint32_t sign_bit = uint32_t{1} << (sample_bits - 1);
  const uint32_t rounding = shift == 0 ? 0 : uint32_t{1} << (shift - 1);
  const uint32_t low_mask = (uint32_t{1} << shift) - 1;
  for (uint32_t i = from; i < to; ++i) {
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
    // The walk from the oldest sample stops once the steps taken use up the
    // error. Each step is below 2^31 (samples within 25 bits), so the error
    // moves one way only and coefficient j moves exactly when the steps
    // before it sum to less than |e0|: no branch on where it stops.
    const int64_t size = e0 < 0 ? -int64_t{e0} : int64_t{e0};
    const uint32_t up = e0 < 0 ? low_mask : 0;
    const int32_t direction = (e0 > 0) - (e0 < 0);
    int64_t before = 0;
#pragma GCC unroll 32
    for (uint32_t j = 0; j < kOrder; ++j) {
      const auto toward = static_cast<int32_t>(0u - diff[j]);
      const uint32_t magnitude = toward < 0 ? diff[j] : 0u - diff[j];
      const int32_t sign = (toward > 0) - (toward < 0);
      const int32_t move = before < size ? direction * sign : 0;
      c[j] = wrap16(c[j] - static_cast<uint32_t>(move));
      before += int64_t{j + 1} * ((magnitude + up) >> shift);
    }
  }
}

using RangeKernel = void (*)(const int32_t*, int32_t*, uint32_t, uint32_t, uint32_t, uint32_t*,
                             uint32_t);
template <uint32_t... kOrders>
constexpr std::array<RangeKernel, kMaxCodedOrder> range_table(
    std::integer_sequence<uint32_t, kOrders...>) {
  return {&scalar_range<kOrders + 1>...};
}
constexpr std::array<RangeKernel, kMaxCodedOrder> kRange =
    range_table(std::make_integer_sequence<uint32_t, kMaxCodedOrder>{});

// The first sample as it is and plain differences up to the order's first
// predicted sample; true when there is nothing left to predict.
bool warm_up(const int32_t* samples, int32_t* residuals, uint32_t count, uint32_t sample_bits,
             uint32_t order) {
  if (count == 0) return true;
  residuals[0] = samples[0];
  if (order == 0) {
    for (uint32_t i = 1; i < count; ++i) residuals[i] = samples[i];
    return true;
  }
  const uint32_t keep = keep_mask(sample_bits);
  const uint32_t sign_bit = uint32_t{1} << (sample_bits - 1);
  const uint32_t warm = order < count - 1 ? order : count - 1;
  for (uint32_t i = 1; i <= warm; ++i) {
    residuals[i] = extend(static_cast<uint32_t>(samples[i]) - static_cast<uint32_t>(samples[i - 1]),
                          keep, sign_bit);
  }
  return order + 1 >= count;
}

template <uint32_t kOrder>
void start_weights(const int16_t* coefficients, uint32_t* c) {
  for (uint32_t j = 0; j < kOrder; ++j) {
    c[j] = static_cast<uint32_t>(int32_t{coefficients[kOrder - 1 - j]});
  }
}

template <uint32_t kOrder>
void residuals_order(const int32_t* samples, int32_t* residuals, uint32_t count,
                     uint32_t sample_bits, const int16_t* coefficients, uint32_t shift) {
  uint32_t c[kOrder];
  start_weights<kOrder>(coefficients, c);
  scalar_range<kOrder>(samples, residuals, kOrder + 1, count, sample_bits, c, shift);
}

#if defined(__x86_64__) || defined(__i386__)
// Coefficients move by at most one a sample: when none can leave 16 bits in
// `samples` steps, no wrap is needed.
bool may_wrap(const uint32_t* c, uint32_t order, uint32_t samples) {
  uint32_t largest = 0;
  for (uint32_t j = 0; j < order; ++j) {
    const auto v = static_cast<int32_t>(c[j]);
    const auto m = static_cast<uint32_t>(v < 0 ? -v : v);
    largest = m > largest ? m : largest;
  }
  return largest + samples > 32767;
}

#endif

using Kernel = void (*)(const int32_t*, int32_t*, uint32_t, uint32_t, const int16_t*, uint32_t);
using KernelTable = std::array<Kernel, kMaxCodedOrder>;

template <uint32_t... kOrders>
constexpr KernelTable plain_table(std::integer_sequence<uint32_t, kOrders...>) {
  return KernelTable{&residuals_order<kOrders + 1>...};
}
constexpr KernelTable kPlain = plain_table(std::make_integer_sequence<uint32_t, kMaxCodedOrder>{});

template <const KernelTable& kTable>
void residuals_with(const int32_t* samples, int32_t* residuals, uint32_t count,
                    uint32_t sample_bits, const int16_t* coefficients, uint32_t order,
                    uint32_t shift) {
  if (warm_up(samples, residuals, count, sample_bits, order)) return;
  kTable[order - 1](samples, residuals, count, sample_bits, coefficients, shift);
}

void residuals_batch_plain(const ResidualsJob* jobs, uint32_t n, uint32_t count,
                           uint32_t sample_bits) {
  for (uint32_t k = 0; k < n; ++k) {
    const ResidualsJob& j = jobs[k];
    residuals_with<kPlain>(j.samples, j.residuals, count, sample_bits, j.coefficients, j.order,
                           j.shift);
  }
}

#if defined(__x86_64__) || defined(__i386__)
inline constexpr uint32_t kMaxChains = 4;

// kChains predictors of orders up to 8 kVectors, each in kVectors 8-lane
// vectors, the window read straight from the samples (all known here, unlike
// in the decoder). Lane g holds window position g - pad: the pad lanes in
// front stay unused, with weight and step 0.
//
// Each sample waits on the moves of the one before, so the chain is kept
// short: the weights times the window are taken with the weights of the
// sample before (c_i = c_{i-1} - m_{i-1}, known a sample early) and the
// moves, each -1, 0 or 1, are taken off by a sign operation; the steps and
// their running sums come from the window alone, for either sign of the
// error, and the error picks one. Steps are capped at 2^25, above every |e0|
// of a 25-bit channel, so that the sums stay within 31 bits and still say
// where the walk stops. The predictors go one after another in each step, so
// that their chains overlap. Every one of them has its residuals up to
// `start` already.
template <uint32_t kVectors, uint32_t kChains>
[[gnu::target("avx2")]] void batch_avx2(const ResidualsJob* jobs, const uint32_t* const* weights,
                                        uint32_t count, uint32_t sample_bits, uint32_t start) {
  constexpr uint32_t kLanes = 8 * kVectors;
  __m256i c[kChains][kVectors], m[kChains][kVectors], multiplier[kChains][kVectors];
  __m256i used[kChains][kVectors];
  __m128i q[kChains];
  __m256i rounding[kChains], low_mask[kChains];
  for (uint32_t k = 0; k < kChains; ++k) {
    const uint32_t order = jobs[k].order;
    const uint32_t pad = kLanes - order;
    alignas(32) int32_t lanes[2][kLanes];
    for (uint32_t g = 0; g < kLanes; ++g) {
      lanes[0][g] = g < pad ? 0 : static_cast<int32_t>(weights[k][g - pad]);
      lanes[1][g] = g < pad ? 0 : static_cast<int32_t>(g - pad + 1);
    }
    for (uint32_t v = 0; v < kVectors; ++v) {
      c[k][v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[0] + 8 * v));
      m[k][v] = _mm256_setzero_si256();
      multiplier[k][v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[1] + 8 * v));
      used[k][v] = _mm256_cmpgt_epi32(multiplier[k][v], _mm256_setzero_si256());
    }
    const uint32_t shift = jobs[k].shift;
    q[k] = _mm_cvtsi32_si128(static_cast<int32_t>(shift));
    rounding[k] = _mm256_set1_epi32(shift == 0 ? 0 : int32_t{1} << (shift - 1));
    low_mask[k] = _mm256_set1_epi32((int32_t{1} << shift) - 1);
  }
  const __m128i extend_by = _mm_cvtsi32_si128(static_cast<int32_t>(32 - sample_bits));
  const __m256i cap = _mm256_set1_epi32(int32_t{1} << 25);
  const __m256i ones = _mm256_set1_epi32(1);
  const __m256i top_lane = _mm256_set1_epi32(7);
  for (uint32_t i = start; i < count; ++i) {
#pragma GCC unroll 4
    for (uint32_t k = 0; k < kChains; ++k) {
      const int32_t* samples = jobs[k].samples;
      const int32_t* window = samples + (i - kLanes);
      const int32_t base_value = samples[i - jobs[k].order - 1];
      const __m256i base = _mm256_set1_epi32(base_value);
      const __m256i target = _mm256_set1_epi32(static_cast<int32_t>(
          static_cast<uint32_t>(samples[i]) - static_cast<uint32_t>(base_value)));
      __m256i d[kVectors], before_up[kVectors], before_down[kVectors];
      __m256i products = _mm256_setzero_si256();
      __m256i carry_up = _mm256_setzero_si256(), carry_down = _mm256_setzero_si256();
#pragma GCC unroll 4
      for (uint32_t v = 0; v < kVectors; ++v) {
        d[v] = _mm256_sub_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 8 * v)), base);
        products = _mm256_add_epi32(products, _mm256_mullo_epi32(c[k][v], d[v]));
        const __m256i magnitude = _mm256_abs_epi32(d[v]);
        const __m256i steps[2] = {
            _mm256_min_epu32(
                _mm256_mullo_epi32(_mm256_srl_epi32(magnitude, q[k]), multiplier[k][v]), cap),
            _mm256_min_epu32(
                _mm256_mullo_epi32(_mm256_srl_epi32(_mm256_add_epi32(magnitude, low_mask[k]), q[k]),
                                   multiplier[k][v]),
                cap)};
        __m256i* out[2] = {&before_down[v], &before_up[v]};
        __m256i* carry[2] = {&carry_down, &carry_up};
        for (uint32_t h = 0; h < 2; ++h) {
          __m256i run = _mm256_add_epi32(steps[h], _mm256_slli_si256(steps[h], 4));
          run = _mm256_add_epi32(run, _mm256_slli_si256(run, 8));
          run = _mm256_add_epi32(
              run, _mm256_shuffle_epi32(_mm256_permute2x128_si256(run, run, 0x08), 0xFF));
          run = _mm256_add_epi32(run, *carry[h]);
          *carry[h] = _mm256_permutevar8x32_epi32(run, top_lane);
          *out[h] = _mm256_sub_epi32(run, steps[h]);
        }
      }
#pragma GCC unroll 4
      for (uint32_t v = 0; v < kVectors; ++v) {
        products = _mm256_sub_epi32(products, _mm256_sign_epi32(d[v], m[k][v]));
        c[k][v] = _mm256_sub_epi32(c[k][v], m[k][v]);
      }
      __m256i sum = _mm256_add_epi32(products, _mm256_permute2x128_si256(products, products, 1));
      sum = _mm256_add_epi32(sum, _mm256_shuffle_epi32(sum, 0x4E));
      sum = _mm256_add_epi32(sum, _mm256_shuffle_epi32(sum, 0xB1));
      const __m256i predicted = _mm256_sra_epi32(_mm256_add_epi32(sum, rounding[k]), q[k]);
      const __m256i error = _mm256_sra_epi32(
          _mm256_sll_epi32(_mm256_sub_epi32(target, predicted), extend_by), extend_by);
      jobs[k].residuals[i] = _mm256_cvtsi256_si32(error);
      const __m256i size = _mm256_abs_epi32(error);
      const __m256i negative = _mm256_srai_epi32(error, 31);
#pragma GCC unroll 4
      for (uint32_t v = 0; v < kVectors; ++v) {
        const __m256i before = _mm256_blendv_epi8(before_down[v], before_up[v], negative);
        const __m256i moved = _mm256_and_si256(_mm256_cmpgt_epi32(size, before), used[k][v]);
        const __m256i toward = _mm256_sub_epi32(_mm256_setzero_si256(), d[v]);
        m[k][v] =
            _mm256_and_si256(_mm256_sign_epi32(_mm256_sign_epi32(ones, toward), error), moved);
      }
    }
  }
}

// One predictor of a known order in the vector form, after the samples
// whose window would reach before the block.
template <uint32_t kOrder>
void residuals_order_avx2(const int32_t* samples, int32_t* residuals, uint32_t count,
                          uint32_t sample_bits, const int16_t* coefficients, uint32_t shift) {
  constexpr uint32_t kVectors = (kOrder + 7) / 8;
  constexpr uint32_t kLanes = 8 * kVectors;
  uint32_t weights[kOrder];
  start_weights<kOrder>(coefficients, weights);
  const uint32_t start = kLanes > kOrder + 1 ? kLanes : kOrder + 1;
  if (start >= count || may_wrap(weights, kOrder, count)) {
    scalar_range<kOrder>(samples, residuals, kOrder + 1, count, sample_bits, weights, shift);
    return;
  }
  scalar_range<kOrder>(samples, residuals, kOrder + 1, start, sample_bits, weights, shift);
  const ResidualsJob job{samples, residuals, coefficients, kOrder, shift};
  const uint32_t* rows[1] = {weights};
  batch_avx2<kVectors, 1>(&job, rows, count, sample_bits, start);
}

// The lowest orders' chains are shorter in plain code.
inline constexpr uint32_t kLowestVectorOrder = 5;

template <uint32_t kOrder>
constexpr Kernel avx2_kernel() {
  if constexpr (kOrder < kLowestVectorOrder) {
    return &residuals_order<kOrder>;
  } else {
    return &residuals_order_avx2<kOrder>;
  }
}

template <uint32_t... kOrders>
constexpr KernelTable avx2_table(std::integer_sequence<uint32_t, kOrders...>) {
  return KernelTable{avx2_kernel<kOrders + 1>()...};
}
constexpr KernelTable kAvx2 = avx2_table(std::make_integer_sequence<uint32_t, kMaxCodedOrder>{});

using BatchKernel = void (*)(const ResidualsJob*, const uint32_t* const*, uint32_t, uint32_t,
                             uint32_t);
template <uint32_t kVectors>
constexpr std::array<BatchKernel, kMaxChains> batch_row() {
  return {&batch_avx2<kVectors, 1>, &batch_avx2<kVectors, 2>, &batch_avx2<kVectors, 3>,
          &batch_avx2<kVectors, 4>};
}
constexpr std::array<BatchKernel, kMaxChains> kBatch[4] = {batch_row<1>(), batch_row<2>(),
                                                           batch_row<3>(), batch_row<4>()};

// GCC 12 takes the undefined vectors inside its own AVX-512 intrinsics for
// uninitialised values.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Predictors whose channel's bits less their shift are at most
// narrow_bits(vectors) take the packed steps of batch_avx512: a quotient,
// rounded up, is at most 2^narrow_bits, so the steps below the top lane
// (multipliers 1 to 15, or 1 to 31 over two registers) sum to at most
// 120 * 2^18 < 2^25 (496 * 2^14 < 2^23), and the bits above that field hold
// the rounding's excess (at most 120 < 2^7, or 496 < 2^9). The default shift
// makes 24-bit pairs narrow too.
constexpr uint32_t narrow_bits(uint32_t vectors) {
  return vectors == 1 ? 18 : 14;
}
constexpr uint32_t narrow_field(uint32_t vectors) {
  return vectors == 1 ? 25 : 23;
}

// Each lane plus every lane below it.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512i running_sum16(__m512i x) {
  const __m512i zero = _mm512_setzero_si512();
  x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));
  x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));
  x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));
  return _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));
}

// The running sums over kVectors registers taken as one row of lanes.
template <uint32_t kVectors>
[[gnu::target("avx512f"), gnu::always_inline]] inline void running_sums(const __m512i* x,
                                                                        __m512i* sums) {
  for (uint32_t v = 0; v < kVectors; ++v) {
    sums[v] = running_sum16(x[v]);
    if (v > 0) {
      sums[v] =
          _mm512_add_epi32(sums[v], _mm512_permutexvar_epi32(_mm512_set1_epi32(15), sums[v - 1]));
    }
  }
}

// The lane sums of n vectors, two at a time in one register. Summed by hand:
// the library's reduction adds as signed values, which may wrap here.
template <uint32_t kCount>
[[gnu::target("avx512f"), gnu::always_inline]] inline void sum_lanes(const __m512i* v,
                                                                     uint32_t* sums) {
#pragma GCC unroll 4
  for (uint32_t k = 0; k + 1 < kCount; k += 2) {
    // Each 256-bit half holds one vector's halves added.
    __m512i x = _mm512_add_epi32(_mm512_shuffle_i64x2(v[k], v[k + 1], 0x44),
                                 _mm512_shuffle_i64x2(v[k], v[k + 1], 0xEE));
    x = _mm512_add_epi32(x, _mm512_shuffle_i64x2(x, x, 0xB1));
    x = _mm512_add_epi32(x, _mm512_shuffle_epi32(x, _MM_PERM_BADC));
    x = _mm512_add_epi32(x, _mm512_shuffle_epi32(x, _MM_PERM_CDAB));
    sums[k] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(x)));
    sums[k + 1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_extracti32x4_epi32(x, 2)));
  }
  if constexpr (kCount % 2 != 0) {
    const __m512i& last = v[kCount - 1];
    const __m256i half =
        _mm256_add_epi32(_mm512_castsi512_si256(last), _mm512_extracti64x4_epi64(last, 1));
    __m128i quarter =
        _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    quarter = _mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0x4E));
    quarter = _mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xB1));
    sums[kCount - 1] = static_cast<uint32_t>(_mm_cvtsi128_si32(quarter));
  }
}

// Up to order 16 in one 16-lane register, or 32 in two (kVectors), for kChains
// predictors side by side, with each sample's chain cut down to a compare, a
// count and a load. The weights of the sample before times the window are
// summed while the error before is still being made: the moves that error sets
// (-1, 0 or 1 times its sign, on a prefix of the lanes in walk order) change
// the sum by the error's sign times a prefix sum, over the moved lanes, of the
// window times the signs the moves take, and that sum comes from the window
// alone. The prefix sums go to a table the count of moved lanes indexes. The
// lanes in front of the order hold 0, so they count as moved whenever the error
// is not 0 and add nothing.
//
// A lane moves when the steps before it sum to less than |e|: for e > 0,
// e > down; for e < 0, e < -up (the rounded-up steps). Every sum stays far
// below 2^31, so both are signed compares, and at most one holds anywhere.
//
// With kNarrow (a channel's bits less the shift at most narrow_bits), the
// steps need no cap: their sums stay within the field narrow_field gives.
// One running sum then serves both signs of the error: a rounded-up step
// exceeds the rounded-down one by at most its lane's multiplier, and those
// excesses, summed, fill the bits above the field.
template <uint32_t kVectors, uint32_t kChains, bool kNarrow>
[[gnu::target("avx512f,popcnt,bmi2")]] void batch_avx512(const ResidualsJob* jobs,
                                                         const uint32_t* const* weights,
                                                         uint32_t count, uint32_t sample_bits,
                                                         uint32_t start) {
  constexpr uint32_t kLanes = 16 * kVectors;
  constexpr uint32_t kField = narrow_field(kVectors);
  __m512i c[kChains][kVectors], multiplier[kChains][kVectors];
  __mmask16 used[kChains][kVectors];
  __m128i q[kChains];
  __m512i low_mask[kChains];
  uint32_t rounding[kChains], shift[kChains];
  // What the last error left: the lanes it moves down and up by their signs
  // (those of its window's base - window), the count of moved lanes and the
  // error's sign as a mask.
  __mmask16 down[kChains][kVectors], up[kChains][kVectors];
  __m512i signs[kChains][kVectors];
  uint32_t index[kChains], flip[kChains];
  // [kLanes - 1] is 0; [kLanes + g] the sum of lanes 0 .. g, stored whole
  // where a load of one value can take it straight from the store.
  alignas(64) uint32_t sums[kChains][2 * kLanes];
  for (uint32_t k = 0; k < kChains; ++k) {
    const uint32_t order = jobs[k].order;
    const uint32_t pad = kLanes - order;
    alignas(64) int32_t lanes[2][kLanes];
    for (uint32_t g = 0; g < kLanes; ++g) {
      lanes[0][g] = g < pad ? 0 : static_cast<int32_t>(weights[k][g - pad]);
      lanes[1][g] = g < pad ? 0 : static_cast<int32_t>(g - pad + 1);
    }
    for (uint32_t v = 0; v < kVectors; ++v) {
      c[k][v] = _mm512_load_si512(lanes[0] + 16 * v);
      multiplier[k][v] = _mm512_load_si512(lanes[1] + 16 * v);
      const uint32_t unused = pad < 16 * v ? 0 : pad - 16 * v;
      used[k][v] = static_cast<__mmask16>(unused >= 16 ? 0 : 0xFFFFu << unused);
      down[k][v] = 0;
      up[k][v] = 0;
      signs[k][v] = _mm512_setzero_si512();
    }
    shift[k] = jobs[k].shift;
    q[k] = _mm_cvtsi32_si128(static_cast<int32_t>(shift[k]));
    rounding[k] = shift[k] == 0 ? 0 : uint32_t{1} << (shift[k] - 1);
    low_mask[k] = _mm512_set1_epi32((int32_t{1} << shift[k]) - 1);
    index[k] = 0;
    flip[k] = 0;
    sums[k][kLanes - 1] = 0;
  }
  const uint32_t extend_by = 32 - sample_bits;
  const __m512i cap = _mm512_set1_epi32(int32_t{1} << 25);
  const __m512i field_mask = _mm512_set1_epi32((int32_t{1} << kField) - 1);
  const __m512i ones = _mm512_set1_epi32(1);
  const __m512i minus_ones = _mm512_set1_epi32(-1);
  const __m512i field_one = _mm512_set1_epi32(int32_t{1} << kField);
  for (uint32_t i = start; i < count; ++i) {
    __m512i products[kChains], before_down[kChains][kVectors], below[kChains][kVectors];
    int32_t base_value[kChains];
#pragma GCC unroll 4
    for (uint32_t k = 0; k < kChains; ++k) {
      const int32_t* samples = jobs[k].samples;
      const int32_t* base = samples + (i - jobs[k].order - 1);
      base_value[k] = *base;
      // Broadcast straight from memory, which takes no shuffle unit: the
      // compiler would broadcast the register it loads for the target.
      __m512i bases;
      __asm__("vpbroadcastd %1, %0" : "=v"(bases) : "m"(*base));
      __m512i towards[kVectors], turned[kVectors], packed[kVectors], steps_up[kVectors];
      products[k] = _mm512_setzero_si512();
#pragma GCC unroll 2
      for (uint32_t v = 0; v < kVectors; ++v) {
        // base - window, the way the walk looks at it: the sum of its
        // products is minus the prediction's.
        const __m512i toward = _mm512_maskz_sub_epi32(
            used[k][v], bases, _mm512_loadu_si512(samples + (i - kLanes + 16 * v)));
        // The weights of the sample before, and the change its moves make.
        products[k] = _mm512_add_epi32(products[k], _mm512_mullo_epi32(c[k][v], toward));
        c[k][v] = _mm512_mask_sub_epi32(c[k][v], down[k][v], c[k][v], signs[k][v]);
        c[k][v] = _mm512_mask_add_epi32(c[k][v], up[k][v], c[k][v], signs[k][v]);
        turned[v] = _mm512_mullo_epi32(signs[k][v], toward);
        const __m512i magnitude = _mm512_abs_epi32(toward);
        const __m512i quotient_down = _mm512_srl_epi32(magnitude, q[k]);
        // Rounding up adds one where the shift drops bits.
        const __mmask16 inexact = _mm512_test_epi32_mask(magnitude, low_mask[k]);
        if constexpr (kNarrow) {
          packed[v] = _mm512_mullo_epi32(
              _mm512_mask_add_epi32(quotient_down, inexact, quotient_down, field_one),
              multiplier[k][v]);
        } else {
          packed[v] = _mm512_min_epu32(_mm512_mullo_epi32(quotient_down, multiplier[k][v]), cap);
          steps_up[v] = _mm512_min_epu32(
              _mm512_mullo_epi32(_mm512_mask_add_epi32(quotient_down, inexact, quotient_down, ones),
                                 multiplier[k][v]),
              cap);
        }
        towards[v] = toward;
      }
      __m512i before[kVectors];
      running_sums<kVectors>(turned, before);
      for (uint32_t v = 0; v < kVectors; ++v) {
        _mm512_store_si512(&sums[k][kLanes + 16 * v], before[v]);
      }
      running_sums<kVectors>(packed, before);
      __m512i before_up[kVectors];
      if constexpr (!kNarrow) running_sums<kVectors>(steps_up, before_up);
      for (uint32_t v = 0; v < kVectors; ++v) {
        before[v] = _mm512_sub_epi32(before[v], packed[v]);
        if constexpr (kNarrow) {
          before_down[k][v] = _mm512_and_si512(before[v], field_mask);
          before_up[v] = _mm512_add_epi32(before_down[k][v], _mm512_srli_epi32(before[v], kField));
        } else {
          before_down[k][v] = before[v];
          before_up[v] = _mm512_sub_epi32(before_up[v], steps_up[v]);
        }
        below[k][v] = _mm512_sub_epi32(_mm512_setzero_si512(), before_up[v]);
        signs[k][v] = _mm512_min_epi32(_mm512_max_epi32(towards[v], minus_ones), ones);
      }
    }
    uint32_t dots[kChains];
    sum_lanes<kChains>(products, dots);
#pragma GCC unroll 4
    for (uint32_t k = 0; k < kChains; ++k) {
      const int32_t* samples = jobs[k].samples;
      const uint32_t change = (sums[k][kLanes - 1 + index[k]] ^ flip[k]) - flip[k];
      const auto predicted =
          static_cast<uint32_t>(static_cast<int32_t>(rounding[k] - dots[k] + change) >> shift[k]);
      const uint32_t raw =
          static_cast<uint32_t>(samples[i]) - static_cast<uint32_t>(base_value[k]) - predicted;
      const int32_t error = static_cast<int32_t>(raw << extend_by) >> extend_by;
      jobs[k].residuals[i] = error;
      const __m512i spread = _mm512_set1_epi32(error);
      // A weight moves down by the sign of base - window where the error is
      // positive, up where it is negative.
      uint32_t moved = 0;
      for (uint32_t v = 0; v < kVectors; ++v) {
        down[k][v] = _mm512_cmpgt_epi32_mask(spread, before_down[k][v]);
        up[k][v] = _mm512_cmplt_epi32_mask(spread, below[k][v]);
        moved += static_cast<uint32_t>(_mm_popcnt_u32(_cvtmask16_u32(down[k][v] | up[k][v])));
      }
      index[k] = moved;
      flip[k] = static_cast<uint32_t>(error >> 31);
    }
  }
}

#pragma GCC diagnostic pop

template <uint32_t kVectors, bool kNarrow>
constexpr std::array<BatchKernel, kMaxChains> batch512_row() {
  return {&batch_avx512<kVectors, 1, kNarrow>, &batch_avx512<kVectors, 2, kNarrow>,
          &batch_avx512<kVectors, 3, kNarrow>, &batch_avx512<kVectors, 4, kNarrow>};
}
// By registers a predictor takes, then narrow.
constexpr std::array<BatchKernel, kMaxChains> kBatch512[2][2] = {
    {batch512_row<1, false>(), batch512_row<1, true>()},
    {batch512_row<2, false>(), batch512_row<2, true>()}};

// With kWide, every group and predictors alone from order 5 take the AVX-512
// form: its chain is the shorter at orders up to 8 as well.
template <bool kWide>
void residuals_batch_vector(const ResidualsJob* jobs, uint32_t n, uint32_t count,
                            uint32_t sample_bits) {
  // The jobs the vector form takes, in order of their lanes so that each
  // group pays for few unused ones; the rest run one by one.
  ResidualsJob group[kMaxChains];
  uint32_t weights[kMaxChains][kMaxCodedOrder];
  const uint32_t* weight_rows[kMaxChains];
  uint32_t taken = 0;
  const auto run_group = [&] {
    // Alone, the lowest orders are quicker in plain code; above them the
    // AVX-512 form's chain is the shorter.
    if (taken == 1 && (!kWide || group[0].order < kLowestVectorOrder)) {
      const ResidualsJob& j = group[0];
      kAvx2[j.order - 1](j.samples, j.residuals, count, sample_bits, j.coefficients, j.shift);
      taken = 0;
      return;
    }
    uint32_t vectors = 1;
    for (uint32_t k = 0; k < taken; ++k) {
      const uint32_t v = (group[k].order + 7) / 8;
      vectors = v > vectors ? v : vectors;
    }
    const uint32_t registers = vectors > 2 ? 2 : 1;
    const uint32_t lanes = kWide ? 16 * registers : 8 * vectors;
    uint32_t start = lanes;
    for (uint32_t k = 0; k < taken; ++k) {
      start = group[k].order + 1 > start ? group[k].order + 1 : start;
    }
    start = start < count ? start : count;
    for (uint32_t k = 0; k < taken; ++k) {
      const ResidualsJob& j = group[k];
      kRange[j.order - 1](j.samples, j.residuals, j.order + 1, start, sample_bits, weights[k],
                          j.shift);
      weight_rows[k] = weights[k];
    }
    if (kWide) {
      bool narrow = true;
      for (uint32_t k = 0; k < taken; ++k) {
        narrow = narrow && sample_bits <= narrow_bits(registers) + group[k].shift;
      }
      kBatch512[registers - 1][narrow ? 1 : 0][taken - 1](group, weight_rows, count, sample_bits,
                                                          start);
    } else {
      kBatch[vectors - 1][taken - 1](group, weight_rows, count, sample_bits, start);
    }
    taken = 0;
  };
  // In the 16-lane form orders 1-8 and 9-16 share a group.
  const uint32_t first_pass = kWide ? 2 : 1;
  for (uint32_t pass = first_pass; pass <= 4; ++pass) {
    for (uint32_t k = 0; k < n; ++k) {
      const ResidualsJob& j = jobs[k];
      const uint32_t vectors = (j.order + 7) / 8;
      if (vectors == 0 || (vectors < first_pass ? first_pass : vectors) != pass) continue;
      if (warm_up(j.samples, j.residuals, count, sample_bits, j.order)) continue;
      uint32_t* w = weights[taken];
      for (uint32_t g = 0; g < j.order; ++g) {
        w[g] = static_cast<uint32_t>(int32_t{j.coefficients[j.order - 1 - g]});
      }
      if (8 * pass + 1 >= count || may_wrap(w, j.order, count)) {
        kAvx2[j.order - 1](j.samples, j.residuals, count, sample_bits, j.coefficients, j.shift);
        continue;
      }
      group[taken++] = j;
      if (taken == kMaxChains) run_group();
    }
    if (taken != 0) run_group();
  }
  // Order 0 has no lanes.
  for (uint32_t k = 0; k < n; ++k) {
    if (jobs[k].order == 0)
      (void)warm_up(jobs[k].samples, jobs[k].residuals, count, sample_bits, 0);
  }
}
#endif

}  // namespace

uint32_t encoder_cpu_probe() {
  uint32_t flags = 0;
#if defined(__x86_64__) || defined(__i386__)
  // AVX2 also needs the system to save the vector registers: OSXSAVE, then
  // XCR0 bits 1 (SSE state) and 2 (AVX state).
  unsigned a = 0, b = 0, c = 0, d = 0;
  unsigned leaf7_b = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) leaf7_b = b;
  if (__get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0) {
    uint32_t xcr_low = 0, xcr_high = 0;
    __asm__("xgetbv" : "=a"(xcr_low), "=d"(xcr_high) : "c"(0));
    if ((xcr_low & 6) == 6 && (leaf7_b & bit_AVX2) != 0) flags |= kEncoderCpuAvx2;
    // The opmask and upper ZMM states too (XCR0 bits 5 to 7). Its kernel
    // also counts bits and shifts by a register without the flags.
    if ((xcr_low & 0xE6) == 0xE6 && (leaf7_b & bit_AVX512F) != 0 && (leaf7_b & bit_BMI2) != 0 &&
        (c & bit_POPCNT) != 0) {
      flags |= kEncoderCpuAvx512;
    }
  }
#endif
  return flags;
}

uint32_t encoder_cpu_mask_from_environment() {
  const char* text = std::getenv("ZOVA_ALAC_CPU_MASK");
  if (text == nullptr || *text == '\0') return kEncoderCpuAll;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0') return kEncoderCpuAll;
  return static_cast<uint32_t>(value) & kEncoderCpuAll;
}

ResidualsKernel residuals_select(uint32_t cpu_flags) {
#if defined(__x86_64__) || defined(__i386__)
  if ((cpu_flags & kEncoderCpuAvx2) != 0) return &residuals_with<kAvx2>;
#endif
  (void)cpu_flags;
  return &residuals_with<kPlain>;
}

ResidualsBatchKernel residuals_batch_select(uint32_t cpu_flags) {
#if defined(__x86_64__) || defined(__i386__)
  if ((cpu_flags & kEncoderCpuAvx2) != 0) {
    return (cpu_flags & kEncoderCpuAvx512) != 0 ? &residuals_batch_vector<true>
                                                : &residuals_batch_vector<false>;
  }
#endif
  (void)cpu_flags;
  return &residuals_batch_plain;
}

void residuals_compute(const int32_t* samples, int32_t* residuals, uint32_t count,
                       uint32_t sample_bits, const int16_t* coefficients, uint32_t order,
                       uint32_t shift) {
  residuals_with<kPlain>(samples, residuals, count, sample_bits, coefficients, order, shift);
}
