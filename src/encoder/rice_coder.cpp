#include "encoder/rice_coder.h"

#include <bit>
#include <cstring>

#include "common/bytes.h"
#include "encoder/residuals.h"
#include "encoder/vector_warnings.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kEscapePrefix = 9;
constexpr int32_t kHistoryClamp = 65535;
constexpr int32_t kRunThreshold = 128;
constexpr uint32_t kRunEscapeWidth = 16;
constexpr uint32_t kLongestRun = 65535;
// The largest limit of the fast writer.
constexpr uint32_t kFastLimit = 14;
constexpr int32_t kHistoryBound = 512 * kHistoryClamp + 512 / 30;

inline uint32_t fold(int32_t r) {
  return (static_cast<uint32_t>(r) << 1) ^ static_cast<uint32_t>(r >> 31);
}

inline uint32_t parameter_for(int32_t history, uint32_t limit) {
  const uint32_t x = static_cast<uint32_t>((history >> 9) + 3);
  // x | 1 is never 0, so the plain builtin serves: a single bit scan.
  const uint32_t k = 31 ^ static_cast<uint32_t>(__builtin_clz(x | 1));
  return k < limit ? k : limit;
}

inline uint32_t run_parameter_for(int32_t history) {
  const int32_t z = std::countl_zero(static_cast<uint32_t>(history));
  const int64_t k = z - 24 + (int64_t{history} + 16) / 64;
  return k < 0 ? 0 : static_cast<uint32_t>(k);
}

inline uint32_t run_mask(uint32_t limit) {
  return limit >= 32 ? UINT32_MAX : (uint32_t{1} << limit) - 1;
}

// The divisor of parameter k: 2^k - 1, narrowed by a run count's mask.
inline uint32_t divisor(uint32_t k, uint32_t mask) {
  return ((uint32_t{1} << k) - 1) & mask;
}

// The quotient and remainder by m, mostly without a division: for m = 2^k - 1
// value is t 2^k + lo = t m + (t + lo), and t + lo passes m only a few times.
// False where the quotient reaches the escape.
inline bool divide(uint32_t value, uint32_t k, uint32_t m, uint32_t* q, uint32_t* r) {
  if (m != (uint32_t{1} << k) - 1) {
    *q = value / m;
    *r = value - *q * m;
    return *q < kEscapePrefix;
  }
  uint32_t t = value >> k;
  if (t >= kEscapePrefix) return false;
  uint32_t rest = (value & m) + t;
  while (rest >= m) {
    ++t;
    rest -= m;
  }
  *q = t;
  *r = rest;
  return t < kEscapePrefix;
}

// Bits of one value; an escape where the quotient passes 8.
inline uint32_t value_bits(uint32_t value, uint32_t k, uint32_t m, uint32_t escape_width) {
  if (k == 0 || m == 0) return kEscapePrefix + escape_width;
  if (k == 1) return value < kEscapePrefix ? value + 1 : kEscapePrefix + escape_width;
  uint32_t q, r;
  if (!divide(value, k, m, &q, &r)) return kEscapePrefix + escape_width;
  return q + k + (r != 0 ? 1 : 0);
}

inline void value_write(BitSink* s, uint32_t value, uint32_t k, uint32_t m, uint32_t escape_width) {
  uint32_t q = value, r = 0;
  // Without a divisor (a limit of 0) only the escape says which value follows.
  const bool coded =
      k == 1 ? value < kEscapePrefix : k != 0 && m != 0 && divide(value, k, m, &q, &r);
  if (!coded) {
    sink_ones(s, kEscapePrefix);
    sink_put(s, value, escape_width);
    return;
  }
  // The unary quotient, its closing 0 and the remainder in one call (at
  // most 9 + 14 bits). A remainder of 0 is written in k - 1 bits: the decoder
  // reads k and gives one back when they are 0 or 1.
  const uint32_t unary = ((uint32_t{1} << q) - 1) << 1;
  if (k == 1) {
    sink_put_clean(s, unary, q + 1);
    return;
  }
  const uint32_t width = r == 0 ? k - 1 : k;
  const uint32_t tail = r == 0 ? 0 : r + 1;
  sink_put_clean(s, (unary << width) | tail, q + 1 + width);
}

// value_write for a value's own code (a divisor 2^k - 1 with k >= 1), with
// the division in one step where the quotient t of value >> k stays below
// the divisor and the escape: value = t m + (t + lo) and t + lo < 2m. A
// divisor of 1 (small histories: quiet or tonal passages) keeps its own
// form, which has no division at all.
inline void value_write_quick(BitSink* s, uint32_t value, uint32_t k, uint32_t escape_width) {
  const uint32_t m = (uint32_t{1} << k) - 1;
  const uint32_t t = value >> k;
  if (k == 1 || t >= m || t >= kEscapePrefix - 1) {
    value_write(s, value, k, m, escape_width);
    return;
  }
  const uint32_t rest = (value & m) + t;
  const uint32_t carry = rest >= m ? 1 : 0;
  const uint32_t q = t + carry;
  const uint32_t r = rest - (carry != 0 ? m : 0);
  const uint32_t width = r == 0 ? k - 1 : k;
  const uint32_t tail = r == 0 ? 0 : r + 1;
  sink_put_clean(s, (((uint32_t{1} << q) - 1) << (1 + width)) | tail, q + 1 + width);
}

inline uint32_t zeros_after(const int32_t* residuals, uint32_t i, uint32_t count) {
  uint32_t n = 0;
  while (i + 1 + n < count && n < kLongestRun && residuals[i + 1 + n] == 0) ++n;
  return n;
}

// Where the plain walk takes over part way through a block.
struct WalkState {
  uint32_t i;
  int32_t history;
  uint32_t modifier;
};

// One walk for both counting and writing, so that they cannot disagree.
template <bool kWrite>
uint64_t walk(BitSink* sink, const int32_t* residuals, uint32_t count, const RiceCoding& coding,
              uint64_t give_up, WalkState from) {
  // A copy the bytes written cannot alias, so that it stays in registers.
  const RiceCoding c = coding;
  const uint32_t mask = run_mask(c.rice_limit);
  int32_t history = from.history;
  uint32_t modifier = from.modifier;
  uint64_t bits = 0;
  for (uint32_t i = from.i; i < count; ++i) {
    const uint32_t k = parameter_for(history, c.rice_limit);
    const uint32_t folded = fold(residuals[i]);
    if (folded < modifier) return UINT64_MAX;
    const uint32_t value = folded - modifier;
    const uint32_t m = divisor(k, UINT32_MAX);
    if constexpr (kWrite) {
      if (k != 0) {
        value_write_quick(sink, value, k, c.escape_width);
      } else {
        value_write(sink, value, k, m, c.escape_width);
      }
    } else {
      bits += value_bits(value, k, m, c.escape_width);
      if (bits > give_up) return bits;
    }
    modifier = 0;
    const auto v = static_cast<int32_t>(folded);
    if (v > kHistoryClamp) {
      history = kHistoryClamp;
      continue;
    }
    history = wrap_sub(wrap_add(history, wrap_mul(v, c.history_mult)),
                       wrap_mul(history, c.history_mult) >> 9);
    if (history >= kRunThreshold || i + 1 >= count) continue;
    const uint32_t n = zeros_after(residuals, i, count);
    const uint32_t run_k = run_parameter_for(history);
    const uint32_t run_m = divisor(run_k, mask);
    if constexpr (kWrite) {
      value_write(sink, n, run_k, run_m, kRunEscapeWidth);
    } else {
      bits += value_bits(n, run_k, run_m, kRunEscapeWidth);
    }
    i += n;
    modifier = 1;
    history = 0;
  }
  return bits;
}

// 2^32 / (2^k - 1) rounded up: the quotient of any value below 9 (2^k - 1)
// is its product's top half, exactly (the error times such a value stays
// below 2^32 for k <= 14).
struct Reciprocals {
  uint64_t of[kFastLimit + 1];
};
constexpr Reciprocals make_reciprocals() {
  Reciprocals r{};
  for (uint32_t k = 1; k <= kFastLimit; ++k) {
    const uint64_t m = (uint64_t{1} << k) - 1;
    r.of[k] = ((uint64_t{1} << 32) + m - 1) / m;
  }
  return r;
}
constexpr Reciprocals kReciprocals = make_reciprocals();

struct Code {
  uint64_t bits;
  uint32_t length;
};

// value_write's code as one word, with no branch: a remainder of 0 drops
// the closing bit of r + 1 = 1, and the escape is chosen last.
[[gnu::always_inline]] inline Code code_of(uint32_t value, uint32_t k, uint32_t escape_width,
                                           uint32_t escape_mask) {
  const uint32_t m = (uint32_t{1} << k) - 1;
  const bool escaped = value >= kEscapePrefix * m;
  const uint32_t n = escaped ? 0 : value;
  const auto q = static_cast<uint32_t>((uint64_t{n} * kReciprocals.of[k]) >> 32);
  const uint32_t r = n - q * m;
  const uint32_t z = r == 0 ? 1 : 0;
  const uint32_t code = ((((uint32_t{1} << q) - 1) << (k + 1)) | (r + 1)) >> z;
  const Code plain{code, q + 1 + k - z};
  const Code escape{(uint64_t{(1u << kEscapePrefix) - 1} << escape_width) | (value & escape_mask),
                    kEscapePrefix + escape_width};
  return escaped ? escape : plain;
}

// The bytes of a sink in registers.
struct Bits {
  uint8_t* at;
  uint64_t pending;
  uint32_t count;
};

[[gnu::always_inline]] inline void bits_put(Bits* b, Code code) {
  b->pending = (b->pending << code.length) | code.bits;
  b->count += code.length;
  b->at = store_whole_bytes(b->at, b->pending, &b->count);
}

// The history after a value (h + m v - m h / 512, held at the clamp for
// large v), for a multiplier of 40 or 30 and a history within
// [0, kHistoryBound], which it stays within (m h / 512 <= h, and at the bound
// the decay outweighs m 65535), so that m h never wraps and m h / 512 is
// 5 h / 64 or 15 h / 256: a shorter chain from one history to the next.
template <int32_t kMult>
[[gnu::always_inline]] inline int32_t history_after_bounded(int32_t history, uint32_t folded) {
  static_assert(kMult == 40 || kMult == 30);
  const int32_t decay = kMult == 40 ? (history * 5) >> 6 : (history * 15) >> 8;
  const uint32_t sum = static_cast<uint32_t>(history) + folded * kMult;
  const uint32_t next = sum - static_cast<uint32_t>(decay);
  return folded > uint32_t{kHistoryClamp} ? kHistoryClamp : static_cast<int32_t>(next);
}

constexpr uint32_t kChunk = 64;
// The most one store takes beside up to 7 pending bits: an escape of 34 bits
// and the longest other code (8 + 1 + 14).
constexpr uint32_t kUnitBits = 57;

// The codes of n values (n <= kChunk) from the histories before them, each
// one a unit to store or, with kPairs, two values to a unit but the last of
// an odd n; returns the count of units. A unit of two escapes of more than
// kUnitBits bits in all is left to the stores to make again, as two.
using CodesPass = uint32_t (*)(const int32_t* histories, const int32_t* residuals, uint32_t n,
                               const RiceCoding& c, uint64_t* codes, uint32_t* lengths);

template <bool kPairs>
uint32_t codes_plain(const int32_t* histories, const int32_t* residuals, uint32_t n,
                     const RiceCoding& c, uint64_t* codes, uint32_t* lengths) {
  const uint32_t escape_mask = (uint32_t{1} << c.escape_width) - 1;
  const auto code = [&](uint32_t j) {
    return code_of(fold(residuals[j]), parameter_for(histories[j], c.rice_limit), c.escape_width,
                   escape_mask);
  };
  uint32_t units = 0;
  uint32_t j = 0;
  if constexpr (kPairs) {
    for (; j + 1 < n; j += 2, ++units) {
      const Code a = code(j);
      const Code b = code(j + 1);
      codes[units] = (a.bits << b.length) | b.bits;
      lengths[units] = a.length + b.length;
    }
  }
  for (; j < n; ++j, ++units) {
    const Code a = code(j);
    codes[units] = a.bits;
    lengths[units] = a.length;
  }
  return units;
}

// The bits of n values' codes (n <= kChunk), from the histories before them.
using LengthsPass = uint32_t (*)(const int32_t* histories, const int32_t* residuals, uint32_t n,
                                 const RiceCoding& c);

uint32_t lengths_plain(const int32_t* histories, const int32_t* residuals, uint32_t n,
                       const RiceCoding& c) {
  const uint32_t escape_mask = (uint32_t{1} << c.escape_width) - 1;
  uint32_t bits = 0;
  for (uint32_t j = 0; j < n; ++j) {
    bits += code_of(fold(residuals[j]), parameter_for(histories[j], c.rice_limit), c.escape_width,
                    escape_mask)
                .length;
  }
  return bits;
}

#if defined(__x86_64__) || defined(__i386__)
ZOVA_AVX512_INTRINSICS_BEGIN
// code_of in 16 lanes. The parameter's bit scan is the exponent of the
// value as a float (exact: below 2^17), and the quotient's product is taken
// in the even and the odd lanes apart; 2^32 / 1 does not fit a lane, so a
// parameter of 1 takes the value itself.
// With kPairs the codes of even and odd lanes join in 64-bit lanes, the
// lanes past n giving nothing.
template <bool kPairs>
[[gnu::target("avx512f")]] uint32_t codes_avx512(const int32_t* histories, const int32_t* residuals,
                                                 uint32_t n, const RiceCoding& c, uint64_t* codes,
                                                 uint32_t* lengths) {
  alignas(64) uint32_t table[16] = {};
  for (uint32_t k = 2; k <= kFastLimit; ++k) table[k] = static_cast<uint32_t>(kReciprocals.of[k]);
  const __m512i reciprocals = _mm512_load_si512(table);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i limit = _mm512_set1_epi32(static_cast<int32_t>(c.rice_limit));
  const __m512i escape_mask = _mm512_set1_epi32(static_cast<int32_t>((1u << c.escape_width) - 1));
  const __m512i escape_length =
      _mm512_set1_epi32(static_cast<int32_t>(kEscapePrefix + c.escape_width));
  const __m512i prefix = _mm512_set1_epi64(
      static_cast<int64_t>(uint64_t{(1u << kEscapePrefix) - 1} << c.escape_width));
  for (uint32_t j = 0; j < n; j += 16) {
    const __mmask16 live =
        n - j >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (n - j)) - 1);
    const __m512i h = _mm512_maskz_loadu_epi32(live, histories + j);
    const __m512i signed_values = _mm512_maskz_loadu_epi32(live, residuals + j);
    const __m512i v =
        _mm512_xor_si512(_mm512_slli_epi32(signed_values, 1), _mm512_srai_epi32(signed_values, 31));
    const __m512i x =
        _mm512_or_si512(_mm512_add_epi32(_mm512_srai_epi32(h, 9), _mm512_set1_epi32(3)), one);
    const __m512i exponent = _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(x)), 23);
    const __m512i k = _mm512_min_epu32(_mm512_sub_epi32(exponent, _mm512_set1_epi32(127)), limit);
    const __m512i m = _mm512_sub_epi32(_mm512_sllv_epi32(one, k), one);
    const __m512i nine_m = _mm512_add_epi32(_mm512_slli_epi32(m, 3), m);
    const __mmask16 escaped = _mm512_cmpge_epu32_mask(v, nine_m);
    const __m512i value = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~escaped), v);
    const __m512i r = _mm512_permutexvar_epi32(k, reciprocals);
    const __m512i even = _mm512_srli_epi64(_mm512_mul_epu32(value, r), 32);
    const __m512i odd = _mm512_mul_epu32(_mm512_srli_epi64(value, 32), _mm512_srli_epi64(r, 32));
    __m512i q = _mm512_mask_blend_epi32(__mmask16{0xAAAA}, even, odd);
    q = _mm512_mask_mov_epi32(q, _mm512_cmpeq_epi32_mask(k, one), value);
    const __m512i rest = _mm512_sub_epi32(value, _mm512_mullo_epi32(q, m));
    const __mmask16 zero = _mm512_cmpeq_epi32_mask(rest, _mm512_setzero_si512());
    const __m512i unary = _mm512_sllv_epi32(_mm512_sub_epi32(_mm512_sllv_epi32(one, q), one),
                                            _mm512_add_epi32(k, one));
    __m512i code = _mm512_or_si512(unary, _mm512_add_epi32(rest, one));
    code = _mm512_mask_srli_epi32(code, zero, code, 1);
    __m512i length = _mm512_add_epi32(_mm512_add_epi32(q, one), k);
    length = _mm512_mask_sub_epi32(length, zero, length, one);
    code = _mm512_mask_and_epi32(code, escaped, v, escape_mask);
    length = _mm512_mask_mov_epi32(length, escaped, escape_length);
    if constexpr (kPairs) {
      // The even and odd lanes' codes in 64 bits, each escape with its
      // prefix, then joined.
      const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
      code = _mm512_maskz_mov_epi32(live, code);
      length = _mm512_maskz_mov_epi32(live, length);
      const __m512i flags = _mm512_maskz_mov_epi32(escaped, one);
      const __m512i zero64 = _mm512_setzero_si512();
      const __m512i first = _mm512_or_si512(
          _mm512_and_si512(code, low32),
          _mm512_and_si512(_mm512_sub_epi64(zero64, _mm512_and_si512(flags, low32)), prefix));
      const __m512i second = _mm512_or_si512(
          _mm512_srli_epi64(code, 32),
          _mm512_and_si512(_mm512_sub_epi64(zero64, _mm512_srli_epi64(flags, 32)), prefix));
      const __m512i second_length = _mm512_srli_epi64(length, 32);
      const __m512i pair = _mm512_or_si512(_mm512_sllv_epi64(first, second_length), second);
      const __m512i pair_length = _mm512_add_epi64(_mm512_and_si512(length, low32), second_length);
      _mm512_store_si512(codes + j / 2, pair);
      _mm256_store_si256(reinterpret_cast<__m256i*>(lengths + j / 2),
                         _mm512_cvtepi64_epi32(pair_length));
    } else {
      __m512i low = _mm512_cvtepu32_epi64(_mm512_castsi512_si256(code));
      __m512i high = _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(code, 1));
      low = _mm512_mask_or_epi64(low, static_cast<__mmask8>(escaped), low, prefix);
      high = _mm512_mask_or_epi64(high, static_cast<__mmask8>(escaped >> 8), high, prefix);
      _mm512_store_si512(codes + j, low);
      _mm512_store_si512(codes + j + 8, high);
      _mm512_store_si512(lengths + j, length);
    }
  }
  return kPairs ? (n + 1) / 2 : n;
}

[[gnu::target("avx512f")]] uint32_t lengths_avx512(const int32_t* histories,
                                                   const int32_t* residuals, uint32_t n,
                                                   const RiceCoding& c) {
  alignas(64) uint64_t codes[kChunk];
  alignas(64) uint32_t lengths[kChunk];
  (void)codes_avx512<false>(histories, residuals, n, c, codes, lengths);
  __m512i sum = _mm512_setzero_si512();
  for (uint32_t j = 0; j < n; j += 16) {
    const __mmask16 live =
        n - j >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (n - j)) - 1);
    sum = _mm512_add_epi32(sum, _mm512_maskz_load_epi32(live, lengths + j));
  }
  return static_cast<uint32_t>(_mm512_reduce_add_epi32(sum));
}
ZOVA_AVX512_INTRINSICS_END
#endif

// The history before each of up to n_max values (the one chain from value
// to value), until a value brings it below the run threshold (*run set,
// that value counted): how many.
template <int32_t kMult>
[[gnu::always_inline]] inline uint32_t chain_histories(const int32_t* residuals, uint32_t n_max,
                                                       int32_t* history, int32_t* histories,
                                                       bool* run) {
  int32_t h = *history;
  uint32_t n = 0;
  while (n < n_max) {
    const uint32_t f = fold(residuals[n]);
    histories[n] = h;
    ++n;
    h = history_after_bounded<kMult>(h, f);
    if (h < kRunThreshold) {
      *run = true;
      break;
    }
  }
  *history = h;
  return n;
}

// rice_block_bits by chunks, as the writer goes: the give-up test comes
// after each chunk, so a count past it may run a chunk further.
template <int32_t kMult, LengthsPass kLengths>
uint64_t count_fast(const int32_t* residuals, uint32_t count, const RiceCoding& coding,
                    uint64_t give_up) {
  const RiceCoding c = coding;
  const uint32_t mask = run_mask(c.rice_limit);
  alignas(64) int32_t histories[kChunk];
  int32_t h = c.initial_history;
  uint32_t modifier = 0;
  uint64_t bits = 0;
  uint32_t i = 0;
  while (i < count) {
    uint32_t last;  // the value before a run
    if (modifier == 0) {
      const uint32_t n_max = count - i < kChunk ? count - i : kChunk;
      bool run = false;
      const uint32_t n = chain_histories<kMult>(residuals + i, n_max, &h, histories, &run);
      bits += kLengths(histories, residuals + i, n, c);
      i += n;
      if (bits > give_up) return bits;
      if (!run) continue;
      last = i - 1;
    } else {
      const uint32_t folded = fold(residuals[i]);
      if (folded < modifier) return UINT64_MAX;
      const uint32_t k = parameter_for(h, c.rice_limit);
      bits += value_bits(folded - modifier, k, divisor(k, UINT32_MAX), c.escape_width);
      modifier = 0;
      h = history_after_bounded<kMult>(h, folded);
      last = i++;
      if (h >= kRunThreshold) continue;
    }
    if (last + 1 >= count) break;
    const uint32_t n = zeros_after(residuals, last, count);
    const uint32_t run_k = run_parameter_for(h);
    bits += value_bits(n, run_k, divisor(run_k, mask), kRunEscapeWidth);
    i = last + n + 1;
    modifier = 1;
    h = 0;
  }
  return bits;
}

// Values from `i` on while the history stays at or above the run threshold
// and the sink has room for a chunk. Each chunk goes in three passes: the
// histories alone (the one chain from value to value), then every code at
// once (which vectorises), then the stores, two codes to one (but two wide
// escapes). Returns the index of
// the first value not written: after the one that brought the history below
// the threshold (*run set), the end, or where the room ran out.
template <int32_t kMult, CodesPass kCodes>
[[gnu::always_inline]] inline uint32_t fast_values(Bits* b, const uint8_t* end,
                                                   const int32_t* residuals, uint32_t i,
                                                   uint32_t count, const RiceCoding& c,
                                                   int32_t* history, bool* run) {
  int32_t h = *history;
  // At most 34 bits a value, and 8 bytes stored past the last.
  constexpr ptrdiff_t kChunkRoom = kChunk * 5 + 8;
  alignas(64) int32_t histories[kChunk];
  alignas(64) uint64_t codes[kChunk];
  alignas(64) uint32_t lengths[kChunk];
  while (i < count && end - b->at >= kChunkRoom) {
    const uint32_t n_max = count - i < kChunk ? count - i : kChunk;
    const uint32_t n = chain_histories<kMult>(residuals + i, n_max, &h, histories, run);
    const uint32_t units = kCodes(histories, residuals + i, n, c, codes, lengths);
    for (uint32_t u = 0; u < units; ++u) {
      if (lengths[u] > kUnitBits) [[unlikely]] {
        // Two wide escapes.
        for (uint32_t j = 2 * u; j < 2 * u + 2; ++j) {
          bits_put(b, code_of(fold(residuals[i + j]), parameter_for(histories[j], c.rice_limit),
                              c.escape_width, (uint32_t{1} << c.escape_width) - 1));
        }
        continue;
      }
      bits_put(b, Code{codes[u], lengths[u]});
    }
    i += n;
    if (*run) break;
  }
  *history = h;
  return i;
}

template <int32_t kMult, CodesPass kCodes>
bool write_fast(BitSink* sink, const int32_t* residuals, uint32_t count, const RiceCoding& coding) {
  const RiceCoding c = coding;
  const uint32_t mask = run_mask(c.rice_limit);
  int32_t history = c.initial_history;
  uint32_t modifier = 0;
  uint32_t i = 0;
  while (i < count) {
    if (modifier == 0) {
      Bits b{sink->at, sink->pending, sink->count};
      bool run = false;
      i = fast_values<kMult, kCodes>(&b, sink->end, residuals, i, count, c, &history, &run);
      sink->at = b.at;
      sink->pending = b.pending;
      sink->count = b.count;
      if (run) {
        --i;
      } else if (i == count) {
        break;
      } else {
        // Too little room left for the unchecked stores.
        return walk<true>(sink, residuals, count, c, UINT64_MAX, WalkState{i, history, 0}) !=
               UINT64_MAX;
      }
    } else {
      // The value after a run, the plain way.
      const uint32_t folded = fold(residuals[i]);
      if (folded < modifier) return false;
      const uint32_t k = parameter_for(history, c.rice_limit);
      value_write(sink, folded - modifier, k, divisor(k, UINT32_MAX), c.escape_width);
      modifier = 0;
      history = history_after_bounded<kMult>(history, folded);
      if (history >= kRunThreshold || i + 1 >= count) {
        ++i;
        continue;
      }
    }
    if (i + 1 >= count) break;
    // A run of zeros after value i.
    const uint32_t n = zeros_after(residuals, i, count);
    const uint32_t run_k = run_parameter_for(history);
    value_write(sink, n, run_k, divisor(run_k, mask), kRunEscapeWidth);
    i += n + 1;
    modifier = 1;
    history = 0;
  }
  return true;
}

}  // namespace

uint64_t rice_block_bits(const int32_t* residuals, uint32_t count, const RiceCoding& coding,
                         uint64_t give_up) {
  return walk<false>(nullptr, residuals, count, coding, give_up,
                     WalkState{0, coding.initial_history, 0});
}

namespace {

bool fast_coding(const RiceCoding& coding);

template <LengthsPass kLengths>
uint64_t count_with(const int32_t* residuals, uint32_t count, const RiceCoding& coding,
                    uint64_t give_up) {
  if (!fast_coding(coding)) return rice_block_bits(residuals, count, coding, give_up);
  return coding.history_mult == 40 ? count_fast<40, kLengths>(residuals, count, coding, give_up)
                                   : count_fast<30, kLengths>(residuals, count, coding, give_up);
}

}  // namespace

RiceCounter rice_counter_select(uint32_t cpu_flags) {
#if defined(__x86_64__) || defined(__i386__)
  if ((cpu_flags & kEncoderCpuAvx512) != 0) return &count_with<&lengths_avx512>;
#endif
  (void)cpu_flags;
  return &count_with<&lengths_plain>;
}

bool rice_block_write_plain(BitSink* sink, const int32_t* residuals, uint32_t count,
                            const RiceCoding& coding) {
  // A copy of its own, which the compiler can keep in registers.
  BitSink local = *sink;
  const bool coded = walk<true>(&local, residuals, count, coding, UINT64_MAX,
                                WalkState{0, coding.initial_history, 0}) != UINT64_MAX;
  *sink = local;
  return coded;
}

namespace {

// The settings the chunked forms are made for: the encoder's.
bool fast_coding(const RiceCoding& coding) {
  return coding.rice_limit != 0 && coding.rice_limit <= kFastLimit && coding.escape_width <= 25 &&
         (coding.history_mult == 40 || coding.history_mult == 30) && coding.initial_history >= 0 &&
         coding.initial_history <= kHistoryBound;
}

template <CodesPass kPairs>
bool write_with(BitSink* sink, const int32_t* residuals, uint32_t count, const RiceCoding& coding) {
  if (!fast_coding(coding)) return rice_block_write_plain(sink, residuals, count, coding);
  BitSink local = *sink;
  const bool coded = coding.history_mult == 40
                         ? write_fast<40, kPairs>(&local, residuals, count, coding)
                         : write_fast<30, kPairs>(&local, residuals, count, coding);
  *sink = local;
  return coded;
}

}  // namespace

bool rice_block_write(BitSink* sink, const int32_t* residuals, uint32_t count,
                      const RiceCoding& coding) {
  return write_with<&codes_plain<true>>(sink, residuals, count, coding);
}

RiceWriter rice_writer_select(uint32_t cpu_flags) {
#if defined(__x86_64__) || defined(__i386__)
  if ((cpu_flags & kEncoderCpuAvx512) != 0) return &write_with<&codes_avx512<true>>;
#endif
  (void)cpu_flags;
  return &rice_block_write;
}
