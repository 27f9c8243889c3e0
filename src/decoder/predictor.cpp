#include "decoder/predictor.h"

#include <array>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "common/bytes.h"
#include "decoder/rice.h"
#include "decoder/rice_steps.h"

namespace {

// Keeps the low `bits` bits as a signed number; 0 and 32 keep all 32.
inline int32_t sign_extend(int32_t v, uint32_t bits) {
  const uint32_t s = (32 - bits) & 31;
  return static_cast<int32_t>(static_cast<uint32_t>(v) << s) >> s;
}

// A coefficient held as the 32-bit pattern of its 16-bit value.
inline uint32_t wrap16(uint32_t v) {
  return static_cast<uint32_t>(int32_t{static_cast<int16_t>(v)});
}

// Samples 1 .. last as a running sum of the residuals.
inline void integrate(const int32_t* residuals, int32_t* samples, uint32_t last,
                      uint32_t sample_bits) {
  for (uint32_t i = 1; i <= last; ++i) {
    samples[i] = sign_extend(wrap_add(residuals[i], samples[i - 1]), sample_bits);
  }
}

}  // namespace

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

    // A positive error walks coefficients down by the sign of (base - window)
    // and shrinks by the rounded-down steps; a negative one walks them up and
    // grows by the rounded-up steps. The sign is taken of the wrapped
    // base - window itself, not negated from window - base: when the two lie
    // 2^31 apart both differences wrap to -2^31 and have the same sign.
    // Rounding up cannot overflow: a magnitude is at most 2^31 and the added
    // mask below 2^15.
    if (e0 > 0) {
      int32_t e = e0;
#pragma GCC unroll 32
      for (uint32_t j = 0; j < kOrder; ++j) {
        const auto toward = static_cast<int32_t>(0u - diff[j]);
        const uint32_t magnitude = toward < 0 ? diff[j] : 0u - diff[j];
        c[j] = wrap16(c[j] - static_cast<uint32_t>((toward > 0) - (toward < 0)));
        e = wrap_sub(e, static_cast<int32_t>((j + 1) * (magnitude >> shift)));
        if (e <= 0) break;
      }
    } else if (e0 < 0) {
      int32_t e = e0;
#pragma GCC unroll 32
      for (uint32_t j = 0; j < kOrder; ++j) {
        const auto toward = static_cast<int32_t>(0u - diff[j]);
        const uint32_t magnitude = toward < 0 ? diff[j] : 0u - diff[j];
        c[j] = wrap16(c[j] + static_cast<uint32_t>((toward > 0) - (toward < 0)));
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

#if defined(__x86_64__) || defined(__i386__)
// Orders 1 to 8 with the window, the weights and the whole adaptation walk in
// one 8-lane vector, so that the walk has no branch to mispredict. Lane 7
// holds the newest sample; lane L weighs sample i - 8 + L with
// coefficients[7 - L]; lanes below the window hold the base, so their
// differences and weights stay 0.
//
// The walk is done as prefix sums: with every window value inside 25 bits a
// difference is below 2^25 and all eight steps together stay below 2^31, so
// the running error moves one way only, and coefficient j is visited exactly
// when the steps before it sum to less than |e|.
struct VectorChannel {
  __m256i c;
  __m256i window;
  __m256i multiplier;
  __m256i advance;
  __m256i rounding;
  __m128i shift;
  int32_t low_mask;
  uint32_t order;
  const int32_t* residuals;
  int32_t* samples;
};

// Starts at sample `first`, whose base must already be a sign-extended sample.
[[gnu::target("avx2")]] inline void vector_begin(VectorChannel* v, const int32_t* residuals,
                                                 int32_t* samples, uint32_t first,
                                                 const int16_t* coefficients, uint32_t order,
                                                 uint32_t shift) {
  const auto low = static_cast<int32_t>(8 - order);
  alignas(32) int32_t weights[8];
  alignas(32) int32_t steps[8];
  alignas(32) int32_t next[8];
  alignas(32) int32_t window[8];
  for (int32_t lane = 0; lane < 8; ++lane) {
    const bool inside = lane >= low;
    weights[lane] = inside ? coefficients[7 - lane] : 0;
    steps[lane] = inside ? lane - low + 1 : 0;
    // Lane 7 takes the next base, so that its difference is 0 once moved.
    next[lane] = lane == 7 ? low : lane + 1 > low ? lane + 1 : low;
    window[lane] =
        inside ? samples[first - 8 + static_cast<uint32_t>(lane)] : samples[first - order - 1];
  }
  v->c = _mm256_load_si256(reinterpret_cast<const __m256i*>(weights));
  v->multiplier = _mm256_load_si256(reinterpret_cast<const __m256i*>(steps));
  v->advance = _mm256_load_si256(reinterpret_cast<const __m256i*>(next));
  v->window = _mm256_load_si256(reinterpret_cast<const __m256i*>(window));
  v->rounding = _mm256_set1_epi32(shift == 0 ? 0 : int32_t{1} << (shift - 1));
  v->shift = _mm_cvtsi32_si128(static_cast<int32_t>(shift));
  v->low_mask = (int32_t{1} << shift) - 1;
  v->order = order;
  v->residuals = residuals;
  v->samples = samples;
}

[[gnu::target("avx2")]] inline void vector_end(const VectorChannel* v, int16_t* coefficients) {
  alignas(32) int32_t weights[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(weights), v->c);
  for (uint32_t lane = 8 - v->order; lane < 8; ++lane) {
    coefficients[7 - lane] = static_cast<int16_t>(weights[lane]);
  }
}

// Orders 1 to 4 in one 4-lane (128-bit) vector, laid out as the 8-lane form
// with lane 3 newest. Half the lanes and no move across 128-bit halves take
// several cycles off each sample's chain, and encoders choose these orders
// most.
struct Vector4Channel {
  __m128i c;
  __m128i window;
  __m128i multiplier;
  __m128i advance;
  __m128i fill;  // the lanes that take the second newest sample as the window moves on
  __m128i rounding;
  __m128i shift;
  int32_t low_mask;
  uint32_t order;
  const int32_t* residuals;
  int32_t* samples;
};

[[gnu::target("avx2")]] inline void vector_begin(Vector4Channel* v, const int32_t* residuals,
                                                 int32_t* samples, uint32_t first,
                                                 const int16_t* coefficients, uint32_t order,
                                                 uint32_t shift) {
  const auto low = static_cast<int32_t>(4 - order);
  alignas(16) int32_t weights[4];
  alignas(16) int32_t steps[4];
  alignas(16) int32_t next[4];
  alignas(16) int32_t window[4];
  alignas(16) int32_t fill[4];
  for (int32_t lane = 0; lane < 4; ++lane) {
    const bool inside = lane >= low;
    // At order 1 that sample is the next base, in every lane.
    fill[lane] = lane == 2 || order == 1 ? -1 : 0;
    weights[lane] = inside ? coefficients[3 - lane] : 0;
    steps[lane] = inside ? lane - low + 1 : 0;
    // Lane 3 takes the new sample, and meanwhile the next base, so that its
    // difference is 0 once moved.
    next[lane] = lane == 3 ? low : lane + 1 > low ? lane + 1 : low;
    window[lane] =
        inside ? samples[first - 4 + static_cast<uint32_t>(lane)] : samples[first - order - 1];
  }
  v->c = _mm_load_si128(reinterpret_cast<const __m128i*>(weights));
  v->multiplier = _mm_load_si128(reinterpret_cast<const __m128i*>(steps));
  v->advance = _mm_load_si128(reinterpret_cast<const __m128i*>(next));
  v->window = _mm_load_si128(reinterpret_cast<const __m128i*>(window));
  v->fill = _mm_load_si128(reinterpret_cast<const __m128i*>(fill));
  v->rounding = _mm_set1_epi32(shift == 0 ? 0 : int32_t{1} << (shift - 1));
  v->shift = _mm_cvtsi32_si128(static_cast<int32_t>(shift));
  v->low_mask = (int32_t{1} << shift) - 1;
  v->order = order;
  v->residuals = residuals;
  v->samples = samples;
}

[[gnu::target("avx2")]] inline void vector_end(const Vector4Channel* v, int16_t* coefficients) {
  alignas(16) int32_t weights[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(weights), v->c);
  for (uint32_t lane = 4 - v->order; lane < 4; ++lane) {
    coefficients[3 - lane] = static_cast<int16_t>(weights[lane]);
  }
}

// The loop-invariant part of a channel, read by every step.
struct VectorConstants {
  __m256i multiplier;
  __m256i advance;
  // The multiplier without lane 6, and lane 6's alone in lane 7: the one
  // stop that the second newest sample decides.
  __m256i multiplier_older;
  __m256i multiplier_second;
  __m256i rounding;
  __m128i shift;
  __m256i low_mask;
  uint32_t order;
  const int32_t* residuals;
  int32_t* samples;
};

[[gnu::target("avx2"), gnu::always_inline]] inline VectorConstants vector_constants(
    const VectorChannel* v) {
  const __m256i zero = _mm256_setzero_si256();
  return VectorConstants{
      v->multiplier,
      v->advance,
      _mm256_blend_epi32(v->multiplier, zero, 0x40),
      _mm256_blend_epi32(zero, _mm256_permutevar8x32_epi32(v->multiplier, _mm256_set1_epi32(6)),
                         0x80),
      v->rounding,
      v->shift,
      _mm256_set1_epi32(v->low_mask),
      v->order,
      v->residuals,
      v->samples};
}

struct Vector4Constants {
  __m128i multiplier;
  __m128i advance;
  __m128i fill;
  __m128i multiplier_older;
  __m128i multiplier_second;
  __m128i rounding;
  __m128i shift;
  __m128i low_mask;
  uint32_t order;
  const int32_t* residuals;
  int32_t* samples;
};

[[gnu::target("avx2"), gnu::always_inline]] inline Vector4Constants vector_constants(
    const Vector4Channel* v) {
  const __m128i zero = _mm_setzero_si128();
  return Vector4Constants{v->multiplier,
                          v->advance,
                          v->fill,
                          _mm_blend_epi32(v->multiplier, zero, 0x4),
                          _mm_blend_epi32(zero, _mm_shuffle_epi32(v->multiplier, 0xAA), 0x8),
                          v->rounding,
                          v->shift,
                          _mm_set1_epi32(v->low_mask),
                          v->order,
                          v->residuals,
                          v->samples};
}

// A channel between two steps. A sample's sum is taken apart: the products of
// the lanes below the newest (with the rounding) are summed a step ahead, from
// the window that lacks the sample still being made, so that each sample's
// chain holds only the newest sample's product, its shift and its residual.
// The coefficients' walk needs no newest sample either but for the newest
// coefficient's direction: a lane stops on the sum of the steps before it, so
// the stops are taken from the window as it was before the newest sample came
// in. Every lane holds the same `value` (the newest sample), `partial` and
// `newest` (the newest lane's coefficient).
struct Running {
  __m256i c;
  __m256i moved;   // the window moved on, its newest lane not yet filled
  __m256i early;   // `moved` before the second newest sample came in
  __m256i second;  // the second newest sample
  __m256i value;
  __m256i partial;
  __m256i newest;
};

// The same in four lanes.
struct Running4 {
  __m128i c;
  __m128i moved;
  __m128i early;
  __m128i second;
  __m128i value;
  __m128i partial;
  __m128i newest;
};

// A value read from memory into every lane in one load (a broadcast of a
// register costs a move and a shuffle).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load_all8(const int32_t* p) {
  return _mm256_broadcastd_epi32(_mm_loadu_si32(p));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m128i load_all4(const int32_t* p) {
  return _mm_broadcastd_epi32(_mm_loadu_si32(p));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i sum_lanes(__m256i v) {
  v = _mm256_add_epi32(v, _mm256_permute2x128_si256(v, v, 1));
  v = _mm256_add_epi32(v, _mm256_shuffle_epi32(v, 0x4E));
  return _mm256_add_epi32(v, _mm256_shuffle_epi32(v, 0xB1));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m128i sum_lanes(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  return _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
}

// The next sample's older products, and its newest coefficient in every lane.
[[gnu::target("avx2"), gnu::always_inline]] inline void look_ahead(Running& r,
                                                                   const VectorConstants& k,
                                                                   __m256i base) {
  const __m256i older = _mm256_blend_epi32(r.c, _mm256_setzero_si256(), 0x80);
  const __m256i products = _mm256_mullo_epi32(older, _mm256_sub_epi32(r.moved, base));
  r.partial = _mm256_add_epi32(sum_lanes(products), k.rounding);
  r.newest = _mm256_permutevar8x32_epi32(r.c, _mm256_set1_epi32(7));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void look_ahead(Running4& r,
                                                                   const Vector4Constants& k,
                                                                   __m128i base) {
  const __m128i older = _mm_blend_epi32(r.c, _mm_setzero_si128(), 0x8);
  const __m128i products = _mm_mullo_epi32(older, _mm_sub_epi32(r.moved, base));
  r.partial = _mm_add_epi32(sum_lanes(products), k.rounding);
  r.newest = _mm_shuffle_epi32(r.c, 0xFF);
}

// The same from the coefficients before their last move and that move (-1, 0
// or 1 a lane): the products of the old ones start before the walk's stops
// are known, and the move's share is a sign change rather than a multiply on
// the chain. Only where the coefficients did not wrap.
[[gnu::target("avx2"), gnu::always_inline]] inline void look_ahead(Running& r,
                                                                   const VectorConstants& k,
                                                                   __m256i base, __m256i before,
                                                                   __m256i move) {
  const __m256i d = _mm256_sub_epi32(r.moved, base);
  const __m256i products =
      _mm256_sub_epi32(_mm256_mullo_epi32(before, d), _mm256_sign_epi32(d, move));
  r.partial = _mm256_add_epi32(sum_lanes(products), k.rounding);
  r.newest = _mm256_permutevar8x32_epi32(r.c, _mm256_set1_epi32(7));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void look_ahead(Running4& r,
                                                                   const Vector4Constants& k,
                                                                   __m128i base, __m128i before,
                                                                   __m128i move) {
  const __m128i d = _mm_sub_epi32(r.moved, base);
  const __m128i products = _mm_sub_epi32(_mm_mullo_epi32(before, d), _mm_sign_epi32(d, move));
  r.partial = _mm_add_epi32(sum_lanes(products), k.rounding);
  r.newest = _mm_shuffle_epi32(r.c, 0xFF);
}

[[gnu::target("avx2"), gnu::always_inline]] inline Running running_begin(const VectorChannel* v,
                                                                         const VectorConstants& k,
                                                                         uint32_t from) {
  Running r{v->c,
            v->window,
            v->window,
            _mm256_set1_epi32(k.samples[from - 2]),
            _mm256_set1_epi32(k.samples[from - 1]),
            {},
            {}};
  look_ahead(r, k, _mm256_set1_epi32(k.samples[from - k.order - 1]));
  return r;
}

[[gnu::target("avx2"), gnu::always_inline]] inline Running4 running_begin(const Vector4Channel* v,
                                                                          const Vector4Constants& k,
                                                                          uint32_t from) {
  Running4 r{v->c,
             v->window,
             v->window,
             _mm_set1_epi32(k.samples[from - 2]),
             _mm_set1_epi32(k.samples[from - 1]),
             {},
             {}};
  look_ahead(r, k, _mm_set1_epi32(k.samples[from - k.order - 1]));
  return r;
}

[[gnu::target("avx2"), gnu::always_inline]] inline void running_end(VectorChannel* v,
                                                                    const Running& r) {
  v->c = r.c;
  v->window = _mm256_blend_epi32(r.moved, r.value, 0x80);
}

[[gnu::target("avx2"), gnu::always_inline]] inline void running_end(Vector4Channel* v,
                                                                    const Running4& r) {
  v->c = r.c;
  v->window = _mm_blend_epi32(r.moved, r.value, 0x8);
}

// The walk's step of each lane: its multiplier times the difference's
// magnitude shifted down (rounded up by `up` for a negative error).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i walk_steps(__m256i older, __m256i up,
                                                                      __m128i q,
                                                                      __m256i multiplier) {
  const __m256i rounded = _mm256_srl_epi32(_mm256_add_epi32(_mm256_abs_epi32(older), up), q);
  return _mm256_mullo_epi32(rounded, multiplier);
}

// Each lane's sum of the lanes up to it.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i prefix_sums(__m256i step) {
  __m256i total = _mm256_add_epi32(step, _mm256_slli_si256(step, 4));
  total = _mm256_add_epi32(total, _mm256_slli_si256(total, 8));
  return _mm256_add_epi32(
      total, _mm256_shuffle_epi32(_mm256_permute2x128_si256(total, total, 0x08), 0xFF));
}

// Sample i from the sum ahead and the newest sample's product, stored; every
// lane holds it.
template <bool kExtend, class State, class Constants>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i newest_sample(
    const State& r, const Constants& k, uint32_t i, __m256i e0, __m256i base, __m128i extend) {
  __m256i sum =
      _mm256_add_epi32(r.partial, _mm256_mullo_epi32(r.newest, _mm256_sub_epi32(r.value, base)));
  sum = _mm256_add_epi32(_mm256_sra_epi32(sum, k.shift), _mm256_add_epi32(e0, base));
  const __m256i value = kExtend ? _mm256_sra_epi32(_mm256_sll_epi32(sum, extend), extend) : sum;
  k.samples[i] = _mm256_cvtsi256_si32(value);
  return value;
}

// One sample. kAlone for a channel predicted on its own, whose chain of
// dependencies bounds its speed: the step then takes the second newest
// sample's share of the stops apart, so that it joins them after their
// prefix sum, and the window moves on before the newest sample is blended in.
// A pair of channels is bound by the instructions issued instead and takes
// the shorter form.
template <bool kWrap, bool kExtend, bool kAlone>
[[gnu::target("avx2"), gnu::always_inline]] inline void vector_step(Running& r,
                                                                    const VectorConstants& k,
                                                                    uint32_t i, __m128i extend) {
  // Everything derived from the residual is computed in vector lanes from
  // one broadcast, which costs fewer instructions than scalar selects.
  const __m256i e0 = load_all8(k.residuals + i);
  const __m256i base = load_all8(k.samples + (i - k.order - 1));
  const __m128i q = k.shift;
  const __m256i value = newest_sample<kExtend>(r, k, i, e0, base, extend);

  // A negative error rounds its steps up.
  const __m256i up = _mm256_and_si256(_mm256_srai_epi32(e0, 31), k.low_mask);
  const __m256i older = _mm256_sub_epi32(kAlone ? r.early : r.moved, base);
  const __m256i step = walk_steps(older, up, q, kAlone ? k.multiplier_older : k.multiplier);
  const __m256i total = prefix_sums(step);
  // The newest lane's own step (of no sample) drops out here.
  __m256i before = _mm256_sub_epi32(total, step);
  if (kAlone) {
    const __m256i second = _mm256_sub_epi32(r.second, base);
    const __m256i second_rounded =
        _mm256_srl_epi32(_mm256_add_epi32(_mm256_abs_epi32(second), up), q);
    before = _mm256_add_epi32(before, _mm256_mullo_epi32(second_rounded, k.multiplier_second));
  }
  // |e0| - 1 fits in 31 bits for every e0 (and is -1 for 0: nothing moves).
  const __m256i stopped =
      _mm256_cmpgt_epi32(before, _mm256_add_epi32(_mm256_abs_epi32(e0), _mm256_set1_epi32(-1)));
  // The coefficients move against the error's sign times the sign of the
  // wrapped base - window (not window - base negated: the two differ when the
  // values lie 2^31 apart).
  const __m256i window = _mm256_blend_epi32(r.moved, r.value, 0x80);
  const __m256i sign = _mm256_sign_epi32(_mm256_set1_epi32(1), e0);
  const __m256i toward = _mm256_sub_epi32(base, window);
  const __m256i move = _mm256_andnot_si256(stopped, _mm256_sign_epi32(sign, toward));
  const __m256i old = r.c;
  r.c = _mm256_sub_epi32(r.c, move);
  if (kAlone) {
    r.early = _mm256_permutevar8x32_epi32(r.moved, k.advance);
    r.moved = _mm256_blend_epi32(r.early, r.value, 0x40);
    r.second = r.value;
  } else {
    r.moved = _mm256_permutevar8x32_epi32(window, k.advance);
  }
  r.value = value;
  if (kWrap) {
    r.c = _mm256_srai_epi32(_mm256_slli_epi32(r.c, 16), 16);
    look_ahead(r, k, load_all8(k.samples + (i - k.order)));
  } else {
    look_ahead(r, k, load_all8(k.samples + (i - k.order)), old, move);
  }
}

// Whether the 4-lane forms take the sum ahead from the coefficients before
// their move and the move. Both stay live until the move's share is in, which
// on i386 spills out of its eight vector registers: there the sum ahead
// multiplies the moved coefficients, as the forms that wrap them do (a 4-lane
// channel alone 210 -> 241 M samples/s, a 4/4 pair in one vector 387 -> 471).
#if defined(__x86_64__)
constexpr bool kMoveAhead = true;
#else
constexpr bool kMoveAhead = false;
#endif

// The 8-lane step in four lanes: the horizontal sums stay inside one
// register half, and the window moves by an in-lane permutation.
template <bool kWrap, bool kExtend, bool kAlone>
[[gnu::target("avx2"), gnu::always_inline]] inline void vector_step(Running4& r,
                                                                    const Vector4Constants& k,
                                                                    uint32_t i, __m128i extend) {
  const __m128i e0 = load_all4(k.residuals + i);
  const __m128i base = load_all4(k.samples + (i - k.order - 1));
  const __m128i q = k.shift;
  __m128i sum = _mm_add_epi32(r.partial, _mm_mullo_epi32(r.newest, _mm_sub_epi32(r.value, base)));
  sum = _mm_add_epi32(_mm_sra_epi32(sum, q), _mm_add_epi32(e0, base));
  const __m128i value = kExtend ? _mm_sra_epi32(_mm_sll_epi32(sum, extend), extend) : sum;
  k.samples[i] = _mm_cvtsi128_si32(value);

  const __m128i up = _mm_and_si128(_mm_srai_epi32(e0, 31), k.low_mask);
  const __m128i older = _mm_sub_epi32(kAlone ? r.early : r.moved, base);
  const __m128i rounded = _mm_srl_epi32(_mm_add_epi32(_mm_abs_epi32(older), up), q);
  const __m128i step = _mm_mullo_epi32(rounded, kAlone ? k.multiplier_older : k.multiplier);
  __m128i total = _mm_add_epi32(step, _mm_slli_si128(step, 4));
  total = _mm_add_epi32(total, _mm_slli_si128(total, 8));
  __m128i before = _mm_sub_epi32(total, step);
  if (kAlone) {
    const __m128i second = _mm_sub_epi32(r.second, base);
    const __m128i second_rounded = _mm_srl_epi32(_mm_add_epi32(_mm_abs_epi32(second), up), q);
    before = _mm_add_epi32(before, _mm_mullo_epi32(second_rounded, k.multiplier_second));
  }
  const __m128i stopped =
      _mm_cmpgt_epi32(before, _mm_add_epi32(_mm_abs_epi32(e0), _mm_set1_epi32(-1)));
  // As in the 8-lane step: the sign of the wrapped base - window itself.
  const __m128i window = _mm_blend_epi32(r.moved, r.value, 0x8);
  const __m128i sign = _mm_sign_epi32(_mm_set1_epi32(1), e0);
  const __m128i toward = _mm_sub_epi32(base, window);
  const __m128i move = _mm_andnot_si128(stopped, _mm_sign_epi32(sign, toward));
  const __m128i old = r.c;
  r.c = _mm_sub_epi32(r.c, move);
  if (kAlone) {
    r.early = _mm_castps_si128(_mm_permutevar_ps(_mm_castsi128_ps(r.moved), k.advance));
    r.moved = _mm_blendv_epi8(r.early, r.value, k.fill);
    r.second = r.value;
  } else {
    r.moved = _mm_castps_si128(_mm_permutevar_ps(_mm_castsi128_ps(window), k.advance));
  }
  r.value = value;
  if (kWrap) {
    r.c = _mm_srai_epi32(_mm_slli_epi32(r.c, 16), 16);
    look_ahead(r, k, load_all4(k.samples + (i - k.order)));
  } else if (kMoveAhead) {
    look_ahead(r, k, load_all4(k.samples + (i - k.order)), old, move);
  } else {
    look_ahead(r, k, load_all4(k.samples + (i - k.order)));
  }
}

// Orders above 8 in NV 8-lane vectors, the window's lanes dealt out in turn:
// window lane g (oldest first, newest last, as in the 8-lane form) is lane
// g / NV of vector g % NV. Moving the window on is then a change of names
// but for one vector, and the walk's prefix sums are one 8-lane scan of the
// vectors' sum, where the 8-lane layout would need NV scans and their
// carries: the step is bound by its shuffles. Lanes below the window keep
// weight, step and move 0 through masks (`against` is -1 in the window's
// lanes: the error's sign turned, as the coefficients move against it).
//
// The walk's sums before a lane pass 2^31 here (order 16 at 25 bits reaches
// 4.03 x 10^9), so the stops compare them unsigned, which is exact while the
// sum of every step but the newest's stays below 2^32; vector_fits() admits
// only such blocks. The newest lane's own step may wrap the total: only
// differences below it are read.
template <uint32_t NV>
struct MultiChannel {
  __m256i c[NV];
  __m256i window[NV];
  __m256i multiplier[NV];
  __m256i against[NV];
  __m256i rounding;
  __m128i shift;
  int32_t low_mask;
  uint32_t order;
  const int32_t* residuals;
  int32_t* samples;
};

template <uint32_t NV>
[[gnu::target("avx2")]] inline void vector_begin(MultiChannel<NV>* v, const int32_t* residuals,
                                                 int32_t* samples, uint32_t first,
                                                 const int16_t* coefficients, uint32_t order,
                                                 uint32_t shift) {
  constexpr uint32_t kLanes = 8 * NV;
  const uint32_t low = kLanes - order;
  alignas(32) int32_t weights[NV][8];
  alignas(32) int32_t steps[NV][8];
  alignas(32) int32_t window[NV][8];
  alignas(32) int32_t against[NV][8];
  for (uint32_t g = 0; g < kLanes; ++g) {
    const bool in = g >= low;
    const uint32_t j = g % NV;
    const uint32_t lane = g / NV;
    weights[j][lane] = in ? coefficients[kLanes - 1 - g] : 0;
    steps[j][lane] = in ? static_cast<int32_t>(g - low + 1) : 0;
    window[j][lane] = in ? samples[first - kLanes + g] : 0;
    against[j][lane] = in ? -1 : 0;
  }
  for (uint32_t j = 0; j < NV; ++j) {
    v->c[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(weights[j]));
    v->multiplier[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(steps[j]));
    v->window[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(window[j]));
    v->against[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(against[j]));
  }
  v->rounding = _mm256_set1_epi32(shift == 0 ? 0 : int32_t{1} << (shift - 1));
  v->shift = _mm_cvtsi32_si128(static_cast<int32_t>(shift));
  v->low_mask = (int32_t{1} << shift) - 1;
  v->order = order;
  v->residuals = residuals;
  v->samples = samples;
}

template <uint32_t NV>
[[gnu::target("avx2")]] inline void vector_end(const MultiChannel<NV>* v, int16_t* coefficients) {
  constexpr uint32_t kLanes = 8 * NV;
  alignas(32) int32_t weights[NV][8];
  for (uint32_t j = 0; j < NV; ++j) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(weights[j]), v->c[j]);
  }
  for (uint32_t g = kLanes - v->order; g < kLanes; ++g) {
    coefficients[kLanes - 1 - g] = static_cast<int16_t>(weights[g % NV][g / NV]);
  }
}

template <uint32_t NV>
struct MultiConstants {
  __m256i multiplier[NV];
  __m256i against[NV];
  __m256i rounding;
  __m128i shift;
  __m256i low_mask;
  uint32_t order;
  const int32_t* residuals;
  int32_t* samples;
};

template <uint32_t NV>
[[gnu::target("avx2"), gnu::always_inline]] inline MultiConstants<NV> vector_constants(
    const MultiChannel<NV>* v) {
  MultiConstants<NV> k;
  for (uint32_t j = 0; j < NV; ++j) {
    k.multiplier[j] = v->multiplier[j];
    k.against[j] = v->against[j];
  }
  k.rounding = v->rounding;
  k.shift = v->shift;
  k.low_mask = _mm256_set1_epi32(v->low_mask);
  k.order = v->order;
  k.residuals = v->residuals;
  k.samples = v->samples;
  return k;
}

// As Running, over NV vectors; lane 7 of the last `moved`, the newest, is not
// yet filled.
template <uint32_t NV>
struct MultiRunning {
  __m256i c[NV];
  __m256i moved[NV];
  __m256i value;
  __m256i partial;
  __m256i newest;
};

template <uint32_t NV>
[[gnu::target("avx2"), gnu::always_inline]] inline void look_ahead(MultiRunning<NV>& r,
                                                                   const MultiConstants<NV>& k,
                                                                   __m256i base) {
  // The newest lane weighs nothing yet; the rounding takes its place.
  __m256i products = _mm256_blend_epi32(
      _mm256_mullo_epi32(r.c[NV - 1], _mm256_sub_epi32(r.moved[NV - 1], base)), k.rounding, 0x80);
  for (uint32_t j = 0; j + 1 < NV; ++j) {
    products =
        _mm256_add_epi32(products, _mm256_mullo_epi32(r.c[j], _mm256_sub_epi32(r.moved[j], base)));
  }
  r.partial = sum_lanes(products);
  r.newest = _mm256_permutevar8x32_epi32(r.c[NV - 1], _mm256_set1_epi32(7));
}

template <uint32_t NV>
[[gnu::target("avx2"), gnu::always_inline]] inline MultiRunning<NV> running_begin(
    const MultiChannel<NV>* v, const MultiConstants<NV>& k, uint32_t from) {
  MultiRunning<NV> r;
  for (uint32_t j = 0; j < NV; ++j) {
    r.c[j] = v->c[j];
    r.moved[j] = v->window[j];
  }
  r.value = _mm256_set1_epi32(k.samples[from - 1]);
  look_ahead(r, k, _mm256_set1_epi32(k.samples[from - k.order - 1]));
  return r;
}

template <uint32_t NV>
[[gnu::target("avx2"), gnu::always_inline]] inline void running_end(MultiChannel<NV>* v,
                                                                    const MultiRunning<NV>& r) {
  for (uint32_t j = 0; j < NV; ++j) {
    v->c[j] = r.c[j];
    v->window[j] = r.moved[j];
  }
  v->window[NV - 1] = _mm256_blend_epi32(r.moved[NV - 1], r.value, 0x80);
}

// One sample, as the 8-lane step of a pair (kAlone is not taken apart here).
template <bool kWrap, bool kExtend, bool kAlone, uint32_t NV>
[[gnu::target("avx2"), gnu::always_inline]] inline void vector_step(MultiRunning<NV>& r,
                                                                    const MultiConstants<NV>& k,
                                                                    uint32_t i, __m128i extend) {
  const __m256i e0 = load_all8(k.residuals + i);
  const __m256i base = load_all8(k.samples + (i - k.order - 1));
  const __m128i q = k.shift;
  const __m256i value = newest_sample<kExtend>(r, k, i, e0, base, extend);

  const __m256i up = _mm256_and_si256(_mm256_srai_epi32(e0, 31), k.low_mask);
  // Each lane's window sample less the base; the newest's joins only the
  // moves, as the stops do not depend on it.
  __m256i older[NV];
  __m256i step[NV];
  __m256i steps = _mm256_setzero_si256();
  for (uint32_t j = 0; j < NV; ++j) {
    older[j] = _mm256_sub_epi32(r.moved[j], base);
    step[j] = walk_steps(older[j], up, q, k.multiplier[j]);
    steps = _mm256_add_epi32(steps, step[j]);
  }
  older[NV - 1] = _mm256_blend_epi32(older[NV - 1], _mm256_sub_epi32(r.value, base), 0x80);
  // The steps up to each lane of the last vector, then down through the
  // others.
  const __m256i total = prefix_sums(steps);
  // |e0| read unsigned: 2^31 for e0 = -2^31.
  const __m256i magnitude = _mm256_abs_epi32(e0);
  __m256i before = total;
  for (uint32_t n = NV; n-- > 0;) {
    before = _mm256_sub_epi32(before, step[n]);
    const __m256i stopped = _mm256_cmpeq_epi32(_mm256_max_epu32(before, magnitude), before);
    // The sign of base - window is that of window - base negated: no two
    // values of 26 bits lie 2^31 apart.
    const __m256i move = _mm256_andnot_si256(
        stopped, _mm256_sign_epi32(_mm256_sign_epi32(k.against[n], e0), older[n]));
    r.c[n] = _mm256_sub_epi32(r.c[n], move);
    if (kWrap) r.c[n] = _mm256_srai_epi32(_mm256_slli_epi32(r.c[n], 16), 16);
  }
  const __m256i first = r.moved[0];
  for (uint32_t j = 0; j + 2 < NV; ++j) r.moved[j] = r.moved[j + 1];
  r.moved[NV - 2] = _mm256_blend_epi32(r.moved[NV - 1], r.value, 0x80);
  r.moved[NV - 1] = _mm256_permutevar8x32_epi32(first, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0));
  r.value = value;
  look_ahead(r, k, load_all8(k.samples + (i - k.order)));
}

// The longer form of a channel on its own holds more vectors than i386's
// eight registers, which spill and make it slower there.
#if defined(__x86_64__)
constexpr bool kAloneForm = true;
#else
constexpr bool kAloneForm = false;
#endif

template <bool kWrap, bool kExtend, class Channel>
[[gnu::target("avx2")]] void vector_run(Channel* v, uint32_t from, uint32_t to,
                                        uint32_t sample_bits) {
  const __m128i extend = _mm_cvtsi32_si128(static_cast<int32_t>(32 - sample_bits));
  const auto k = vector_constants(v);
  auto r = running_begin(v, k, from);
  for (uint32_t i = from; i < to; ++i) vector_step<kWrap, kExtend, kAloneForm>(r, k, i, extend);
  running_end(v, r);
}

// Two channels in one loop: each sample waits on the one before it, so the
// other channel's work fills the wait. Each channel has the form its order
// calls for.
template <bool kWrap, bool kExtend, class First, class Second>
[[gnu::target("avx2")]] void vector_run_pair(First* first, Second* second, uint32_t from,
                                             uint32_t to, uint32_t sample_bits) {
  const __m128i extend = _mm_cvtsi32_si128(static_cast<int32_t>(32 - sample_bits));
  const auto ka = vector_constants(first);
  const auto kb = vector_constants(second);
  auto ra = running_begin(first, ka, from);
  auto rb = running_begin(second, kb, from);
  for (uint32_t i = from; i < to; ++i) {
    vector_step<kWrap, kExtend, false>(ra, ka, i, extend);
    vector_step<kWrap, kExtend, false>(rb, kb, i, extend);
  }
  running_end(first, ra);
  running_end(second, rb);
}

// Whether a vector form takes a channel of this order and sample width: up to
// 25 bits, and above order 8 only while the walk's sums before the newest lane
// stay below 2^32 (each step is at most its multiplier times the widest
// difference, 2^bits - 1).
bool vector_fits(uint32_t order, uint32_t sample_bits) {
  if (order < 1 || order >= kMaxPredictorOrder || sample_bits < 1 || sample_bits > 25) {
    return false;
  }
  const uint64_t widest = (uint64_t{1} << sample_bits) - 1;
  return order <= 8 || uint64_t{order - 1} * order / 2 * widest < (uint64_t{1} << 32);
}

// Whether the vector form applies, and the portable prologue it needs: the
// warm-up and the first predicted sample, whose base is samples[0], which is
// not sign-extended.
bool vector_prologue(const int32_t* residuals, int32_t* samples, uint32_t count,
                     uint32_t sample_bits, int16_t* coefficients, uint32_t order, uint32_t shift) {
  if (!vector_fits(order, sample_bits) || count <= order + 2) return false;
  samples[0] = residuals[0];
  integrate(residuals, samples, order, sample_bits);
  kKernels[order - 1](residuals, samples, order + 2, sample_bits, coefficients, shift);
  return true;
}

// Coefficients move by at most one per sample: when none can leave 16 bits in
// `samples` steps, the per-sample wrap is not needed.
bool may_wrap(const int16_t* coefficients, uint32_t order, uint32_t samples) {
  uint32_t largest = 0;
  for (uint32_t j = 0; j < order; ++j) {
    const int32_t v = coefficients[j];
    const auto m = static_cast<uint32_t>(v < 0 ? -v : v);
    largest = m > largest ? m : largest;
  }
  return largest + samples > 32767;
}

// Whether every sample fits `bits` bits as it stands. Samples an encoder wrote
// always do; only then the loop that skipped the per-sample sign extension
// has computed exactly what the extending loop would have.
bool all_within(const int32_t* samples, uint32_t from, uint32_t count, uint32_t bits) {
  const uint32_t half = uint32_t{1} << (bits - 1);
  uint32_t outside = 0;
  for (uint32_t i = from; i < count; ++i) outside |= (static_cast<uint32_t>(samples[i]) + half);
  return (outside >> bits) == 0;
}

// The coefficients a channel starts from, kept to start over.
struct SavedCoefficients {
  int16_t values[kMaxPredictorOrder];
};

inline SavedCoefficients save(const int16_t* coefficients, uint32_t order) {
  SavedCoefficients saved{};
  for (uint32_t j = 0; j < order; ++j) saved.values[j] = coefficients[j];
  return saved;
}

inline void restore(const SavedCoefficients& saved, int16_t* coefficients, uint32_t order) {
  for (uint32_t j = 0; j < order; ++j) coefficients[j] = saved.values[j];
}

template <bool kExtend, class Channel>
[[gnu::target("avx2")]] void vector_single_run(const int32_t* residuals, int32_t* samples,
                                               uint32_t count, uint32_t sample_bits,
                                               int16_t* coefficients, uint32_t order,
                                               uint32_t shift) {
  Channel v;
  vector_begin(&v, residuals, samples, order + 2, coefficients, order, shift);
  if (may_wrap(coefficients, order, count)) {
    vector_run<true, kExtend>(&v, order + 2, count, sample_bits);
  } else {
    vector_run<false, kExtend>(&v, order + 2, count, sample_bits);
  }
  vector_end(&v, coefficients);
}

// The loop first runs without the sign extension that keeps each sample in
// its bits, which takes two steps off each sample's chain; a block where some
// sample left them (a damaged or hostile one) is done again with it.
template <class Channel>
[[gnu::target("avx2")]] void vector_single(const int32_t* residuals, int32_t* samples,
                                           uint32_t count, uint32_t sample_bits,
                                           int16_t* coefficients, uint32_t order, uint32_t shift) {
  const SavedCoefficients saved = save(coefficients, order);
  vector_single_run<false, Channel>(residuals, samples, count, sample_bits, coefficients, order,
                                    shift);
  if (all_within(samples, order + 2, count, sample_bits)) return;
  // The prologue's samples and coefficients stand: it extends its own.
  restore(saved, coefficients, order);
  vector_single_run<true, Channel>(residuals, samples, count, sample_bits, coefficients, order,
                                   shift);
}

// Values read ahead of the prediction before the two run together.
constexpr uint32_t kRiceLead = 16;

// The prediction from `from` with one Rice step of the block's stretch per
// sample: the Rice decoder's scalar chain and the predictor's vector chain do
// not depend on each other, so each fills the other's waits. Each step reads
// at least one value, so the values stay kRiceLead or more ahead of the
// sample that uses them. Returns where the prediction stopped: the stretch's
// end, a failure, or the block's end.
template <bool kWrap, uint32_t kMult, class Channel>
[[gnu::target("avx2,lzcnt,bmi,bmi2")]] uint32_t vector_run_reading(Channel* v, uint32_t from,
                                                                   uint32_t count,
                                                                   uint32_t sample_bits,
                                                                   Stretch* stretch,
                                                                   const RiceParams& params) {
  const __m128i extend = _mm_cvtsi32_si128(static_cast<int32_t>(32 - sample_bits));
  const RiceParams p = params;
  const auto k = vector_constants(v);
  auto r = running_begin(v, k, from);
  Stretch s = *stretch;
  uint32_t i = from;
  while (i < count && s.out < s.last && s.step == Step::more) {
    s.step = buffer_step<true, kMult, false, StretchWord, true>(s.b, s.base, s.out, s.end, p,
                                                                s.fewest_zeros, s.h, s.modifier);
    vector_step<kWrap, false, kAloneForm>(r, k, i, extend);
    ++i;
  }
  running_end(v, r);
  *stretch = s;
  return i;
}

template <bool kWrap, class Channel>
[[gnu::target("avx2,lzcnt,bmi,bmi2")]] uint32_t run_reading(Channel* v, uint32_t from,
                                                            uint32_t count, uint32_t sample_bits,
                                                            Stretch* stretch,
                                                            const RiceParams& params) {
  if (params.history_mult == kCommonHistoryMult) {
    return vector_run_reading<kWrap, kCommonHistoryMult>(v, from, count, sample_bits, stretch,
                                                         params);
  }
  return vector_run_reading<kWrap, 0>(v, from, count, sample_bits, stretch, params);
}

// The prediction from *at on through `run` (one Rice step of the block a
// sample, over one stretch from a sample, returning where it stopped) while
// the block has stretches the shift register takes, then the rest of the
// block read whole; false where the block is refused. Each stretch is as long
// as its worst case of bits a value keeps inside the frame: several make a
// block.
template <class Run>
[[gnu::always_inline]] inline bool read_through(BitReader* reader, int32_t* residuals,
                                                uint32_t count, const RiceParams& params,
                                                RicePart* part, uint32_t* at, const Run& run) {
  Stretch s;
  while (*at < count && stretch_begin(reader, residuals, count, params, *part, &s)) {
    *at = run(*at, &s);
    stretch_end(reader, residuals, count, s, part);
    if (part->failed) return false;
  }
  if (!part->ended) rice_decode_part_bmi2(reader, residuals, count, params, part, count);
  return !part->failed;
}

// vector_single with the channel's residual block read as the prediction
// goes; false, the prediction left unfinished, where the block is refused.
template <class Channel>
[[gnu::target("avx2,lzcnt,bmi,bmi2")]] bool vector_single_reading(
    BitReader* reader, int32_t* residuals, int32_t* samples, uint32_t count,
    const RiceParams& params, RicePart* part, uint32_t sample_bits, int16_t* coefficients,
    uint32_t order, uint32_t shift) {
  const SavedCoefficients saved = save(coefficients, order);
  Channel v;
  vector_begin(&v, residuals, samples, order + 2, coefficients, order, shift);
  const bool wrap = may_wrap(coefficients, order, count);
  uint32_t at = order + 2;
  const auto run = [&](uint32_t from, Stretch* s) {
    return wrap ? run_reading<true>(&v, from, count, sample_bits, s, params)
                : run_reading<false>(&v, from, count, sample_bits, s, params);
  };
  if (!read_through(reader, residuals, count, params, part, &at, run)) return false;
  if (wrap) {
    vector_run<true, false>(&v, at, count, sample_bits);
  } else {
    vector_run<false, false>(&v, at, count, sample_bits);
  }
  vector_end(&v, coefficients);
  if (all_within(samples, order + 2, count, sample_bits)) return true;
  restore(saved, coefficients, order);
  vector_single_run<true, Channel>(residuals, samples, count, sample_bits, coefficients, order,
                                   shift);
  return true;
}

template <bool kExtend, class First, class Second>
[[gnu::target("avx2")]] void vector_pair_run(const int32_t* const* residuals,
                                             int32_t* const* samples, uint32_t count,
                                             uint32_t sample_bits, int16_t* const* coefficients,
                                             const uint32_t* order, const uint32_t* shift) {
  First a;
  Second b;
  for (uint32_t c = 0; c < 2; ++c) {
    vector_prologue(residuals[c], samples[c], count, sample_bits, coefficients[c], order[c],
                    shift[c]);
  }
  vector_begin(&a, residuals[0], samples[0], order[0] + 2, coefficients[0], order[0], shift[0]);
  vector_begin(&b, residuals[1], samples[1], order[1] + 2, coefficients[1], order[1], shift[1]);
  const bool wrap =
      may_wrap(coefficients[0], order[0], count) || may_wrap(coefficients[1], order[1], count);
  // The channel of lower order starts first, alone up to the other's start.
  const uint32_t from = (order[0] < order[1] ? order[0] : order[1]) + 2;
  const uint32_t together = (order[0] < order[1] ? order[1] : order[0]) + 2;
  if (wrap) {
    if (order[0] < order[1]) {
      vector_run<true, kExtend>(&a, from, together, sample_bits);
    } else {
      vector_run<true, kExtend>(&b, from, together, sample_bits);
    }
    vector_run_pair<true, kExtend>(&a, &b, together, count, sample_bits);
  } else {
    if (order[0] < order[1]) {
      vector_run<false, kExtend>(&a, from, together, sample_bits);
    } else {
      vector_run<false, kExtend>(&b, from, together, sample_bits);
    }
    vector_run_pair<false, kExtend>(&a, &b, together, count, sample_bits);
  }
  vector_end(&a, coefficients[0]);
  vector_end(&b, coefficients[1]);
}

// Both channels, already eligible, each in the form for its order; first
// without the sign extension, as for one channel.
template <class First, class Second>
[[gnu::target("avx2")]] void vector_pair(const int32_t* const* residuals, int32_t* const* samples,
                                         uint32_t count, uint32_t sample_bits,
                                         int16_t* const* coefficients, const uint32_t* order,
                                         const uint32_t* shift) {
  const SavedCoefficients saved[2] = {save(coefficients[0], order[0]),
                                      save(coefficients[1], order[1])};
  vector_pair_run<false, First, Second>(residuals, samples, count, sample_bits, coefficients, order,
                                        shift);
  if (all_within(samples[0], order[0] + 2, count, sample_bits) &&
      all_within(samples[1], order[1] + 2, count, sample_bits)) {
    return;
  }
  restore(saved[0], coefficients[0], order[0]);
  restore(saved[1], coefficients[1], order[1]);
  vector_pair_run<true, First, Second>(residuals, samples, count, sample_bits, coefficients, order,
                                       shift);
}

// Both channels of a pair in one 512-bit vector, each in its half laid out as
// the 8-lane form (any order from 1 to 8): one instruction does the work of
// two, and a pair, which is bound by the instructions it issues, issues half
// as many. Where the 8-lane step's sign changes have no 512-bit form, a clamp
// and masks stand in, and the sum ahead multiplies the moved coefficients.
// The compiler's 512-bit intrinsics start most results from an undefined
// value that every lane then overwrites, which it takes for a read of an
// uninitialised one.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#define ZOVA_WIDE [[gnu::target("avx2,avx512f,avx512bw")]]
#define ZOVA_WIDE_INLINE [[gnu::target("avx2,avx512f,avx512bw"), gnu::always_inline]]

struct Wide {
  __m512i c;
  __m512i moved;
  __m512i value;
  __m512i partial;
  __m512i newest;
};

struct WideConstants {
  __m512i multiplier;
  __m512i advance;
  __m512i rounding;
  __m512i shift;
  __m512i low_mask;
  __m512i newest_index;
  const int32_t* residuals[2];
  int32_t* samples[2];
  uint32_t order[2];
};

ZOVA_WIDE_INLINE inline __m512i halves(__m256i low, __m256i high) {
  // Through memory: the one-instruction joins trip the compiler's
  // uninitialised-value warning, and this runs once a block.
  alignas(64) int32_t both[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(both), low);
  _mm256_store_si256(reinterpret_cast<__m256i*>(both + 8), high);
  return _mm512_load_si512(both);
}

// The value at `a` in the low half's lanes and the one at `b` in the high's.
ZOVA_WIDE_INLINE inline __m512i load_halves(const int32_t* a, const int32_t* b) {
  return _mm512_mask_broadcastd_epi32(_mm512_set1_epi32(*a), 0xFF00, _mm_loadu_si32(b));
}

ZOVA_WIDE_INLINE inline __m512i sum_halves(__m512i v) {
  v = _mm512_add_epi32(v, _mm512_shuffle_i32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
  v = _mm512_add_epi32(v, _mm512_shuffle_epi32(v, _MM_PERM_BADC));
  return _mm512_add_epi32(v, _mm512_shuffle_epi32(v, _MM_PERM_CDAB));
}

// The next sample's older products (the newest lane weighs nothing) and its
// newest coefficient in every lane of each half.
ZOVA_WIDE_INLINE inline void wide_look_ahead(Wide& r, const WideConstants& k, __m512i base) {
  const __m512i older = _mm512_maskz_mov_epi32(0x7F7F, r.c);
  const __m512i products = _mm512_mullo_epi32(older, _mm512_sub_epi32(r.moved, base));
  r.partial = _mm512_add_epi32(sum_halves(products), k.rounding);
  r.newest = _mm512_permutexvar_epi32(k.newest_index, r.c);
}

template <bool kWrap, bool kExtend>
ZOVA_WIDE_INLINE inline void wide_step(Wide& r, const WideConstants& k, uint32_t i,
                                       __m128i extend) {
  const __m512i e0 = load_halves(k.residuals[0] + i, k.residuals[1] + i);
  const __m512i base =
      load_halves(k.samples[0] + (i - k.order[0] - 1), k.samples[1] + (i - k.order[1] - 1));
  __m512i sum =
      _mm512_add_epi32(r.partial, _mm512_mullo_epi32(r.newest, _mm512_sub_epi32(r.value, base)));
  sum = _mm512_add_epi32(_mm512_srav_epi32(sum, k.shift), _mm512_add_epi32(e0, base));
  const __m512i value = kExtend ? _mm512_sra_epi32(_mm512_sll_epi32(sum, extend), extend) : sum;
  k.samples[0][i] = _mm512_cvtsi512_si32(value);
  k.samples[1][i] = _mm_cvtsi128_si32(_mm512_extracti32x4_epi32(value, 2));

  const __m512i negative = _mm512_srai_epi32(e0, 31);
  const __m512i up = _mm512_and_si512(negative, k.low_mask);
  const __m512i older = _mm512_sub_epi32(r.moved, base);
  const __m512i rounded = _mm512_srlv_epi32(_mm512_add_epi32(_mm512_abs_epi32(older), up), k.shift);
  const __m512i step = _mm512_mullo_epi32(rounded, k.multiplier);
  __m512i total = _mm512_add_epi32(step, _mm512_bslli_epi128(step, 4));
  total = _mm512_add_epi32(total, _mm512_bslli_epi128(total, 8));
  total = _mm512_add_epi32(
      total, _mm512_shuffle_epi32(
                 _mm512_maskz_shuffle_i32x4(0xF0F0, total, total, _MM_SHUFFLE(2, 2, 0, 0)),
                 _MM_PERM_DDDD));
  const __m512i before = _mm512_sub_epi32(total, step);
  const __mmask16 going = _mm512_cmple_epi32_mask(
      before, _mm512_add_epi32(_mm512_abs_epi32(e0), _mm512_set1_epi32(-1)));
  const __m512i window = _mm512_mask_blend_epi32(0x8080, r.moved, r.value);
  // The sign of the wrapped base - window, turned by the error's sign.
  const __m512i toward =
      _mm512_max_epi32(_mm512_min_epi32(_mm512_sub_epi32(base, window), _mm512_set1_epi32(1)),
                       _mm512_set1_epi32(-1));
  const __m512i move = _mm512_maskz_sub_epi32(going, _mm512_xor_si512(toward, negative), negative);
  r.c = _mm512_sub_epi32(r.c, move);
  if (kWrap) r.c = _mm512_srai_epi32(_mm512_slli_epi32(r.c, 16), 16);
  r.moved = _mm512_permutexvar_epi32(k.advance, window);
  r.value = value;
  wide_look_ahead(r, k,
                  load_halves(k.samples[0] + (i - k.order[0]), k.samples[1] + (i - k.order[1])));
}

struct WideJoint {
  WideConstants k;
  Wide r;
};

ZOVA_WIDE_INLINE inline WideJoint joint_begin(const VectorChannel* a, const VectorChannel* b,
                                              uint32_t from) {
  const __m256i upper = _mm256_set1_epi32(8);
  const WideConstants k{
      halves(a->multiplier, b->multiplier),
      halves(a->advance, _mm256_add_epi32(b->advance, upper)),
      halves(a->rounding, b->rounding),
      halves(_mm256_broadcastd_epi32(a->shift), _mm256_broadcastd_epi32(b->shift)),
      halves(_mm256_set1_epi32(a->low_mask), _mm256_set1_epi32(b->low_mask)),
      halves(_mm256_set1_epi32(7), _mm256_set1_epi32(15)),
      {a->residuals, b->residuals},
      {a->samples, b->samples},
      {a->order, b->order}};
  Wide r{halves(a->c, b->c),
         halves(a->window, b->window),
         load_halves(k.samples[0] + (from - 1), k.samples[1] + (from - 1)),
         {},
         {}};
  wide_look_ahead(
      r, k,
      load_halves(k.samples[0] + (from - k.order[0] - 1), k.samples[1] + (from - k.order[1] - 1)));
  return WideJoint{k, r};
}

// The channels as they stand, for a run that goes on from here.
ZOVA_WIDE_INLINE inline void joint_end(VectorChannel* a, VectorChannel* b, const Wide& r) {
  a->c = _mm512_castsi512_si256(r.c);
  b->c = _mm512_extracti64x4_epi64(r.c, 1);
  const __m512i window = _mm512_mask_blend_epi32(0x8080, r.moved, r.value);
  a->window = _mm512_castsi512_si256(window);
  b->window = _mm512_extracti64x4_epi64(window, 1);
}

template <bool kWrap, bool kExtend>
ZOVA_WIDE void joint_run(VectorChannel* a, VectorChannel* b, uint32_t from, uint32_t to,
                         uint32_t sample_bits) {
  const __m128i extend = _mm_cvtsi32_si128(static_cast<int32_t>(32 - sample_bits));
  WideJoint j = joint_begin(a, b, from);
  for (uint32_t i = from; i < to; ++i) wide_step<kWrap, kExtend>(j.r, j.k, i, extend);
  joint_end(a, b, j.r);
}

// joint_run with a Rice step of the second channel's block a sample (see
// vector_run_reading).
template <bool kWrap, uint32_t kMult>
[[gnu::target("avx2,avx512f,avx512bw,lzcnt,bmi,bmi2")]] uint32_t joint_run_reading(
    VectorChannel* a, VectorChannel* b, uint32_t from, uint32_t count, uint32_t sample_bits,
    Stretch* stretch, const RiceParams& params) {
  const __m128i extend = _mm_cvtsi32_si128(static_cast<int32_t>(32 - sample_bits));
  WideJoint j = joint_begin(a, b, from);
  const RiceParams p = params;
  Stretch s = *stretch;
  uint32_t i = from;
  while (i < count && s.out < s.last && s.step == Step::more) {
    s.step = buffer_step<true, kMult, false, StretchWord, true>(s.b, s.base, s.out, s.end, p,
                                                                s.fewest_zeros, s.h, s.modifier);
    wide_step<kWrap, false>(j.r, j.k, i, extend);
    ++i;
  }
  joint_end(a, b, j.r);
  *stretch = s;
  return i;
}

// Two channels of orders up to 4 in one 256-bit vector, each in its 128-bit
// half laid out as the 4-lane form: every step of that form stays inside a
// half, so the pair issues half as many instructions with AVX2 alone.
struct Twin {
  __m256i c;
  __m256i moved;
  __m256i value;
  __m256i partial;
  __m256i newest;
};

struct TwinConstants {
  __m256i multiplier;
  __m256i advance;
  __m256i rounding;
  __m256i shift;
  __m256i low_mask;
  const int32_t* residuals[2];
  int32_t* samples[2];
  uint32_t order[2];
};

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i twin_halves(__m128i low, __m128i high) {
  return _mm256_blend_epi32(_mm256_broadcastsi128_si256(low), _mm256_broadcastsi128_si256(high),
                            0xF0);
}

// The value at `a` in the low half's lanes and the one at `b` in the high's.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load_twin(const int32_t* a,
                                                                     const int32_t* b) {
  return _mm256_blend_epi32(load_all8(a), load_all8(b), 0xF0);
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i sum_twin(__m256i v) {
  v = _mm256_add_epi32(v, _mm256_shuffle_epi32(v, 0x4E));
  return _mm256_add_epi32(v, _mm256_shuffle_epi32(v, 0xB1));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void twin_look_ahead(Twin& r,
                                                                        const TwinConstants& k,
                                                                        __m256i base) {
  const __m256i older = _mm256_blend_epi32(r.c, _mm256_setzero_si256(), 0x88);
  const __m256i products = _mm256_mullo_epi32(older, _mm256_sub_epi32(r.moved, base));
  r.partial = _mm256_add_epi32(sum_twin(products), k.rounding);
  r.newest = _mm256_shuffle_epi32(r.c, 0xFF);
}

// The 4-lane pair step, both halves at once; the shifts differ by half.
template <bool kWrap, bool kExtend>
[[gnu::target("avx2"), gnu::always_inline]] inline void twin_step(Twin& r, const TwinConstants& k,
                                                                  uint32_t i, __m128i extend) {
  const __m256i e0 = load_twin(k.residuals[0] + i, k.residuals[1] + i);
  const __m256i base =
      load_twin(k.samples[0] + (i - k.order[0] - 1), k.samples[1] + (i - k.order[1] - 1));
  __m256i sum =
      _mm256_add_epi32(r.partial, _mm256_mullo_epi32(r.newest, _mm256_sub_epi32(r.value, base)));
  sum = _mm256_add_epi32(_mm256_srav_epi32(sum, k.shift), _mm256_add_epi32(e0, base));
  const __m256i value = kExtend ? _mm256_sra_epi32(_mm256_sll_epi32(sum, extend), extend) : sum;
  k.samples[0][i] = _mm256_cvtsi256_si32(value);
  k.samples[1][i] = _mm_cvtsi128_si32(_mm256_extracti128_si256(value, 1));

  const __m256i up = _mm256_and_si256(_mm256_srai_epi32(e0, 31), k.low_mask);
  const __m256i older = _mm256_sub_epi32(r.moved, base);
  const __m256i rounded = _mm256_srlv_epi32(_mm256_add_epi32(_mm256_abs_epi32(older), up), k.shift);
  const __m256i step = _mm256_mullo_epi32(rounded, k.multiplier);
  __m256i total = _mm256_add_epi32(step, _mm256_slli_si256(step, 4));
  total = _mm256_add_epi32(total, _mm256_slli_si256(total, 8));
  const __m256i before = _mm256_sub_epi32(total, step);
  const __m256i stopped =
      _mm256_cmpgt_epi32(before, _mm256_add_epi32(_mm256_abs_epi32(e0), _mm256_set1_epi32(-1)));
  const __m256i window = _mm256_blend_epi32(r.moved, r.value, 0x88);
  const __m256i sign = _mm256_sign_epi32(_mm256_set1_epi32(1), e0);
  const __m256i toward = _mm256_sub_epi32(base, window);
  const __m256i move = _mm256_andnot_si256(stopped, _mm256_sign_epi32(sign, toward));
  const __m256i old = r.c;
  r.c = _mm256_sub_epi32(r.c, move);
  r.moved = _mm256_castps_si256(_mm256_permutevar_ps(_mm256_castsi256_ps(window), k.advance));
  r.value = value;
  const __m256i next = load_twin(k.samples[0] + (i - k.order[0]), k.samples[1] + (i - k.order[1]));
  if (kWrap) {
    r.c = _mm256_srai_epi32(_mm256_slli_epi32(r.c, 16), 16);
    twin_look_ahead(r, k, next);
  } else if (!kMoveAhead) {
    twin_look_ahead(r, k, next);
  } else {
    const __m256i d = _mm256_sub_epi32(r.moved, next);
    const __m256i products =
        _mm256_sub_epi32(_mm256_mullo_epi32(old, d), _mm256_sign_epi32(d, move));
    r.partial = _mm256_add_epi32(sum_twin(products), k.rounding);
    r.newest = _mm256_shuffle_epi32(r.c, 0xFF);
  }
}

struct TwinJoint {
  TwinConstants k;
  Twin r;
};

[[gnu::target("avx2"), gnu::always_inline]] inline TwinJoint joint_begin(const Vector4Channel* a,
                                                                         const Vector4Channel* b,
                                                                         uint32_t from) {
  const TwinConstants k{twin_halves(a->multiplier, b->multiplier),
                        twin_halves(a->advance, b->advance),
                        twin_halves(a->rounding, b->rounding),
                        twin_halves(_mm_broadcastd_epi32(a->shift), _mm_broadcastd_epi32(b->shift)),
                        twin_halves(_mm_set1_epi32(a->low_mask), _mm_set1_epi32(b->low_mask)),
                        {a->residuals, b->residuals},
                        {a->samples, b->samples},
                        {a->order, b->order}};
  Twin r{twin_halves(a->c, b->c),
         twin_halves(a->window, b->window),
         load_twin(k.samples[0] + (from - 1), k.samples[1] + (from - 1)),
         {},
         {}};
  twin_look_ahead(
      r, k,
      load_twin(k.samples[0] + (from - k.order[0] - 1), k.samples[1] + (from - k.order[1] - 1)));
  return TwinJoint{k, r};
}

[[gnu::target("avx2"), gnu::always_inline]] inline void joint_end(Vector4Channel* a,
                                                                  Vector4Channel* b,
                                                                  const Twin& r) {
  a->c = _mm256_castsi256_si128(r.c);
  b->c = _mm256_extracti128_si256(r.c, 1);
  const __m256i window = _mm256_blend_epi32(r.moved, r.value, 0x88);
  a->window = _mm256_castsi256_si128(window);
  b->window = _mm256_extracti128_si256(window, 1);
}

template <bool kWrap, bool kExtend>
[[gnu::target("avx2")]] void joint_run(Vector4Channel* a, Vector4Channel* b, uint32_t from,
                                       uint32_t to, uint32_t sample_bits) {
  const __m128i extend = _mm_cvtsi32_si128(static_cast<int32_t>(32 - sample_bits));
  TwinJoint j = joint_begin(a, b, from);
  for (uint32_t i = from; i < to; ++i) twin_step<kWrap, kExtend>(j.r, j.k, i, extend);
  joint_end(a, b, j.r);
}

// The 512-bit form's reading loop again: the two are compiled for different
// instruction sets, so neither can serve the other.
template <bool kWrap, uint32_t kMult>
[[gnu::target("avx2,lzcnt,bmi,bmi2")]] uint32_t joint_run_reading(
    Vector4Channel* a, Vector4Channel* b, uint32_t from, uint32_t count, uint32_t sample_bits,
    Stretch* stretch, const RiceParams& params) {
  const __m128i extend = _mm_cvtsi32_si128(static_cast<int32_t>(32 - sample_bits));
  TwinJoint j = joint_begin(a, b, from);
  const RiceParams p = params;
  Stretch s = *stretch;
  uint32_t i = from;
  while (i < count && s.out < s.last && s.step == Step::more) {
    s.step = buffer_step<true, kMult, false, StretchWord, true>(s.b, s.base, s.out, s.end, p,
                                                                s.fewest_zeros, s.h, s.modifier);
    twin_step<kWrap, false>(j.r, j.k, i, extend);
    ++i;
  }
  joint_end(a, b, j.r);
  *stretch = s;
  return i;
}

// A pair in one vector (Channel gives the form: VectorChannel the 512-bit
// one, Vector4Channel the 256-bit one). Both channels start together, after
// the higher order's warm-up; the other runs the portable loop up to there.
// Both channels' portable warm-up up to where they start together, which it
// returns.
uint32_t joint_prologue(const int32_t* const* residuals, int32_t* const* samples,
                        uint32_t sample_bits, int16_t* const* coefficients, const uint32_t* order,
                        const uint32_t* shift) {
  const uint32_t together = (order[0] < order[1] ? order[1] : order[0]) + 2;
  for (uint32_t c = 0; c < 2; ++c) {
    samples[c][0] = residuals[c][0];
    integrate(residuals[c], samples[c], order[c], sample_bits);
    kKernels[order[c] - 1](residuals[c], samples[c], together, sample_bits, coefficients[c],
                           shift[c]);
  }
  return together;
}

template <class Channel, bool kExtend>
[[gnu::target("avx2")]] void joint_pair_run(const int32_t* const* residuals,
                                            int32_t* const* samples, uint32_t count,
                                            uint32_t sample_bits, int16_t* const* coefficients,
                                            const uint32_t* order, const uint32_t* shift) {
  const uint32_t together =
      joint_prologue(residuals, samples, sample_bits, coefficients, order, shift);
  Channel a;
  Channel b;
  vector_begin(&a, residuals[0], samples[0], together, coefficients[0], order[0], shift[0]);
  vector_begin(&b, residuals[1], samples[1], together, coefficients[1], order[1], shift[1]);
  if (may_wrap(coefficients[0], order[0], count) || may_wrap(coefficients[1], order[1], count)) {
    joint_run<true, kExtend>(&a, &b, together, count, sample_bits);
  } else {
    joint_run<false, kExtend>(&a, &b, together, count, sample_bits);
  }
  vector_end(&a, coefficients[0]);
  vector_end(&b, coefficients[1]);
}

// First without the sign extension, as for one channel.
template <class Channel>
[[gnu::target("avx2")]] void joint_pair(const int32_t* const* residuals, int32_t* const* samples,
                                        uint32_t count, uint32_t sample_bits,
                                        int16_t* const* coefficients, const uint32_t* order,
                                        const uint32_t* shift) {
  const SavedCoefficients saved[2] = {save(coefficients[0], order[0]),
                                      save(coefficients[1], order[1])};
  joint_pair_run<Channel, false>(residuals, samples, count, sample_bits, coefficients, order,
                                 shift);
  if (all_within(samples[0], order[0] + 2, count, sample_bits) &&
      all_within(samples[1], order[1] + 2, count, sample_bits)) {
    return;
  }
  restore(saved[0], coefficients[0], order[0]);
  restore(saved[1], coefficients[1], order[1]);
  joint_pair_run<Channel, true>(residuals, samples, count, sample_bits, coefficients, order, shift);
}

// joint_pair with the second channel's block read as the pair is predicted
// (see vector_single_reading); false, the prediction left unfinished, where
// that block is refused.
template <class Channel>
[[gnu::target("avx2")]] bool joint_pair_reading(BitReader* reader, int32_t* const* residuals,
                                                int32_t* const* samples, uint32_t count,
                                                const RiceParams& params, RicePart* part,
                                                uint32_t sample_bits, int16_t* const* coefficients,
                                                const uint32_t* order, const uint32_t* shift) {
  const SavedCoefficients saved[2] = {save(coefficients[0], order[0]),
                                      save(coefficients[1], order[1])};
  const int32_t* const values[2] = {residuals[0], residuals[1]};
  uint32_t at = joint_prologue(values, samples, sample_bits, coefficients, order, shift);
  Channel a;
  Channel b;
  vector_begin(&a, values[0], samples[0], at, coefficients[0], order[0], shift[0]);
  vector_begin(&b, values[1], samples[1], at, coefficients[1], order[1], shift[1]);
  const bool wrap =
      may_wrap(coefficients[0], order[0], count) || may_wrap(coefficients[1], order[1], count);
  const bool common = params.history_mult == kCommonHistoryMult;
  const auto run = [&](uint32_t from, Stretch* s) {
    if (wrap) {
      return common ? joint_run_reading<true, kCommonHistoryMult>(&a, &b, from, count, sample_bits,
                                                                  s, params)
                    : joint_run_reading<true, 0>(&a, &b, from, count, sample_bits, s, params);
    }
    return common ? joint_run_reading<false, kCommonHistoryMult>(&a, &b, from, count, sample_bits,
                                                                 s, params)
                  : joint_run_reading<false, 0>(&a, &b, from, count, sample_bits, s, params);
  };
  if (!read_through(reader, residuals[1], count, params, part, &at, run)) return false;
  if (wrap) {
    joint_run<true, false>(&a, &b, at, count, sample_bits);
  } else {
    joint_run<false, false>(&a, &b, at, count, sample_bits);
  }
  vector_end(&a, coefficients[0]);
  vector_end(&b, coefficients[1]);
  if (all_within(samples[0], order[0] + 2, count, sample_bits) &&
      all_within(samples[1], order[1] + 2, count, sample_bits)) {
    return true;
  }
  restore(saved[0], coefficients[0], order[0]);
  restore(saved[1], coefficients[1], order[1]);
  joint_pair_run<Channel, true>(values, samples, count, sample_bits, coefficients, order, shift);
  return true;
}
#pragma GCC diagnostic pop

// Whether both channels of a pair are in the vector forms' range.
bool pair_fits_vectors(uint32_t count, uint32_t sample_bits, const uint32_t* order) {
  const auto eligible = [&](uint32_t c) {
    return order[c] >= 1 && order[c] <= 8 && count > order[c] + 2;
  };
  return sample_bits >= 1 && sample_bits <= 25 && eligible(0) && eligible(1);
}

// Whether both channels of a pair are in the vector forms' range, one of them
// above order 8.
bool pair_fits_wide_vectors(uint32_t count, uint32_t sample_bits, const uint32_t* order) {
  return vector_fits(order[0], sample_bits) && vector_fits(order[1], sample_bits) &&
         count > order[0] + 2 && count > order[1] + 2;
}

// Calls `run` with a null pointer to the form that takes `order` (1 to 30).
template <class Run>
void with_form(uint32_t order, Run&& run) {
  if (order <= 4) {
    run(static_cast<Vector4Channel*>(nullptr));
  } else if (order <= 8) {
    run(static_cast<VectorChannel*>(nullptr));
  } else {
    run(static_cast<MultiChannel<2>*>(nullptr));
  }
}
#endif

}  // namespace

void predictor_run_avx2(const int32_t* residuals, int32_t* samples, uint32_t count,
                        uint32_t sample_bits, int16_t* coefficients, uint32_t order,
                        uint32_t shift) {
#if defined(__x86_64__) || defined(__i386__)
  if (vector_prologue(residuals, samples, count, sample_bits, coefficients, order, shift)) {
    if (order <= 4) {
      vector_single<Vector4Channel>(residuals, samples, count, sample_bits, coefficients, order,
                                    shift);
    } else if (order <= 8) {
      vector_single<VectorChannel>(residuals, samples, count, sample_bits, coefficients, order,
                                   shift);
    } else if (order <= 16) {
      vector_single<MultiChannel<2>>(residuals, samples, count, sample_bits, coefficients, order,
                                     shift);
    } else if (order <= 24) {
      vector_single<MultiChannel<3>>(residuals, samples, count, sample_bits, coefficients, order,
                                     shift);
    } else {
      vector_single<MultiChannel<4>>(residuals, samples, count, sample_bits, coefficients, order,
                                     shift);
    }
    return;
  }
#endif
  predictor_run(residuals, samples, count, sample_bits, coefficients, order, shift);
}

#if defined(__x86_64__) || defined(__i386__)
bool predictor_read_run_avx2(BitReader* reader, int32_t* residuals, int32_t* samples,
                             uint32_t count, const RiceParams& params, uint32_t sample_bits,
                             int16_t* coefficients, uint32_t order, uint32_t shift) {
  RicePart part = rice_part_begin(params);
  if (order >= 1 && order <= 16 && vector_fits(order, sample_bits) && count > order + 2) {
    rice_decode_part_bmi2(reader, residuals, count, params, &part, order + 2 + kRiceLead);
    if (part.failed) return false;
    vector_prologue(residuals, samples, count, sample_bits, coefficients, order, shift);
    if (order <= 4) {
      return vector_single_reading<Vector4Channel>(reader, residuals, samples, count, params, &part,
                                                   sample_bits, coefficients, order, shift);
    }
    if (order <= 8) {
      return vector_single_reading<VectorChannel>(reader, residuals, samples, count, params, &part,
                                                  sample_bits, coefficients, order, shift);
    }
    return vector_single_reading<MultiChannel<2>>(reader, residuals, samples, count, params, &part,
                                                  sample_bits, coefficients, order, shift);
  }
  rice_decode_part_bmi2(reader, residuals, count, params, &part, count);
  if (part.failed) return false;
  predictor_run_avx2(residuals, samples, count, sample_bits, coefficients, order, shift);
  return true;
}

namespace {

// The pair forms that read the second block as they go: `wide` allows the
// 512-bit one. Others read it whole first and predict as `predict_pair`.
bool read_run_pair(BitReader* reader, int32_t* const* residuals, int32_t* const* samples,
                   uint32_t count, const RiceParams& params, uint32_t sample_bits,
                   int16_t* const* coefficients, const uint32_t* order, const uint32_t* shift,
                   bool wide) {
  RicePart part = rice_part_begin(params);
  const bool fits = pair_fits_vectors(count, sample_bits, order);
  const bool narrow = order[0] <= 4 && order[1] <= 4;
  if (fits && (narrow || wide)) {
    const uint32_t together = (order[0] < order[1] ? order[1] : order[0]) + 2;
    rice_decode_part_bmi2(reader, residuals[1], count, params, &part, together + kRiceLead);
    if (part.failed) return false;
    if (narrow) {
      return joint_pair_reading<Vector4Channel>(reader, residuals, samples, count, params, &part,
                                                sample_bits, coefficients, order, shift);
    }
    return joint_pair_reading<VectorChannel>(reader, residuals, samples, count, params, &part,
                                             sample_bits, coefficients, order, shift);
  }
  rice_decode_part_bmi2(reader, residuals[1], count, params, &part, count);
  if (part.failed) return false;
  const int32_t* const values[2] = {residuals[0], residuals[1]};
  if (wide) {
    predictor_run_pair_avx512(values, samples, count, sample_bits, coefficients, order, shift);
  } else {
    predictor_run_pair_avx2(values, samples, count, sample_bits, coefficients, order, shift);
  }
  return true;
}

}  // namespace

bool predictor_read_run_pair_avx2(BitReader* reader, int32_t* const* residuals,
                                  int32_t* const* samples, uint32_t count, const RiceParams& params,
                                  uint32_t sample_bits, int16_t* const* coefficients,
                                  const uint32_t* order, const uint32_t* shift) {
  return read_run_pair(reader, residuals, samples, count, params, sample_bits, coefficients, order,
                       shift, false);
}

bool predictor_read_run_pair_avx512(BitReader* reader, int32_t* const* residuals,
                                    int32_t* const* samples, uint32_t count,
                                    const RiceParams& params, uint32_t sample_bits,
                                    int16_t* const* coefficients, const uint32_t* order,
                                    const uint32_t* shift) {
  return read_run_pair(reader, residuals, samples, count, params, sample_bits, coefficients, order,
                       shift, true);
}
#endif

void predictor_run_pair_avx2(const int32_t* const* residuals, int32_t* const* samples,
                             uint32_t count, uint32_t sample_bits, int16_t* const* coefficients,
                             const uint32_t* order, const uint32_t* shift) {
#if defined(__x86_64__) || defined(__i386__)
  if ((order[0] > 8 || order[1] > 8) && order[0] <= 16 && order[1] <= 16 &&
      pair_fits_wide_vectors(count, sample_bits, order)) {
    with_form(order[0], [&](auto* first) {
      with_form(order[1], [&](auto* second) {
        vector_pair<std::remove_pointer_t<decltype(first)>,
                    std::remove_pointer_t<decltype(second)>>(residuals, samples, count, sample_bits,
                                                             coefficients, order, shift);
      });
    });
    return;
  }
  if (pair_fits_vectors(count, sample_bits, order)) {
    const bool narrow[2] = {order[0] <= 4, order[1] <= 4};
    if (narrow[0] && narrow[1]) {
      joint_pair<Vector4Channel>(residuals, samples, count, sample_bits, coefficients, order,
                                 shift);
    } else if (narrow[0]) {
      vector_pair<Vector4Channel, VectorChannel>(residuals, samples, count, sample_bits,
                                                 coefficients, order, shift);
    } else if (narrow[1]) {
      vector_pair<VectorChannel, Vector4Channel>(residuals, samples, count, sample_bits,
                                                 coefficients, order, shift);
    } else {
      vector_pair<VectorChannel, VectorChannel>(residuals, samples, count, sample_bits,
                                                coefficients, order, shift);
    }
    return;
  }
#endif
  for (uint32_t c = 0; c < 2; ++c) {
    predictor_run_avx2(residuals[c], samples[c], count, sample_bits, coefficients[c], order[c],
                       shift[c]);
  }
}

void predictor_run_pair_avx512(const int32_t* const* residuals, int32_t* const* samples,
                               uint32_t count, uint32_t sample_bits, int16_t* const* coefficients,
                               const uint32_t* order, const uint32_t* shift) {
#if defined(__x86_64__) || defined(__i386__)
  // Two channels of orders up to 4 have a shorter chain in the 4-lane form.
  if (pair_fits_vectors(count, sample_bits, order) && (order[0] > 4 || order[1] > 4)) {
    joint_pair<VectorChannel>(residuals, samples, count, sample_bits, coefficients, order, shift);
    return;
  }
#endif
  predictor_run_pair_avx2(residuals, samples, count, sample_bits, coefficients, order, shift);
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
  kKernels[order - 1](residuals, samples, count, sample_bits, coefficients, shift);
}

void predictor_run_pair(const int32_t* const* residuals, int32_t* const* samples, uint32_t count,
                        uint32_t sample_bits, int16_t* const* coefficients, const uint32_t* order,
                        const uint32_t* shift) {
  for (uint32_t c = 0; c < 2; ++c) {
    predictor_run(residuals[c], samples[c], count, sample_bits, coefficients[c], order[c],
                  shift[c]);
  }
}
