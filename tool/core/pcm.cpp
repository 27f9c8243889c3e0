#include "core/pcm.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZOVA_TOOL_X86 1
#endif

namespace tool {

namespace {

constexpr bool kLittle = std::endian::native == std::endian::little;

void store_le32(uint8_t* to, uint32_t v) {
  if constexpr (kLittle) {
    std::memcpy(to, &v, 4);
  } else {
    for (int i = 0; i < 4; ++i) to[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// The values are scaled in blocks (a loop the compiler vectorises), then four
// at a time become three 32-bit stores.
void floats_to_s24_plain(const uint8_t* from, size_t count, uint8_t* to) {
  constexpr size_t kBlock = 256;
  uint32_t v[kBlock];
  while (count > 0) {
    const size_t n = std::min(count, kBlock);
    for (size_t i = 0; i < n; ++i) {
      float value;
      std::memcpy(&value, from + 4 * i, 4);
      v[i] = static_cast<uint32_t>(static_cast<int32_t>(value * 8388608.0f));
    }
    size_t i = 0;
    for (; i + 4 <= n; i += 4, to += 12) {
      store_le32(to, (v[i] & 0xFFFFFF) | (v[i + 1] << 24));
      store_le32(to + 4, ((v[i + 1] >> 8) & 0xFFFF) | (v[i + 2] << 16));
      store_le32(to + 8, ((v[i + 2] >> 16) & 0xFF) | (v[i + 3] << 8));
    }
    for (; i < n; ++i, to += 3) {
      to[0] = static_cast<uint8_t>(v[i]);
      to[1] = static_cast<uint8_t>(v[i] >> 8);
      to[2] = static_cast<uint8_t>(v[i] >> 16);
    }
    from += 4 * n;
    count -= n;
  }
}

uint32_t s24_to_ints_plain(const uint8_t* from, size_t count, bool big_endian, uint32_t shift,
                           int32_t* to) {
  const uint32_t low = (uint32_t{1} << shift) - 1;
  const int first = big_endian ? 0 : 2;
  const int last = 2 - first;
  uint32_t dropped = 0;
  for (size_t i = 0; i < count; ++i, from += 3) {
    const uint32_t top =
        uint32_t{from[first]} << 24 | uint32_t{from[1]} << 16 | uint32_t{from[last]} << 8;
    dropped |= top & low;
    to[i] = static_cast<int32_t>(top) >> shift;
  }
  return dropped;
}

#if ZOVA_TOOL_X86
// The vector forms scale and truncate as the plain one does, gather the low
// three bytes of each value with a shuffle and store wider than the values
// they hold: the next store overwrites the excess. Each returns the values
// done, leaving a tail long enough that no store reaches past the output.

// Four values a step, stored 16 bytes wide (12 of them values).
[[gnu::target("ssse3")]] size_t floats_to_s24_ssse3(const uint8_t* from, size_t count,
                                                    uint8_t* to) {
  const __m128 scale = _mm_set1_ps(8388608.0f);
  const __m128i gather = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 6 <= count; i += 4, to += 12) {
    const __m128 values = _mm_loadu_ps(reinterpret_cast<const float*>(from + 4 * i));
    const __m128i whole = _mm_cvttps_epi32(_mm_mul_ps(values, scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(whole, gather));
  }
  return i;
}

// Eight values a step: the shuffle packs 12 bytes in each 128-bit lane, a
// permute of 32-bit words joins the two lanes' 24, stored 32 bytes wide.
[[gnu::target("avx2")]] size_t floats_to_s24_avx2(const uint8_t* from, size_t count, uint8_t* to) {
  const __m256 scale = _mm256_set1_ps(8388608.0f);
  const __m256i gather =
      _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                       0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t i = 0;
  // 3 * (count - i) >= 32 for every store.
  for (; i + 11 <= count; i += 8, to += 24) {
    const __m256 values = _mm256_loadu_ps(reinterpret_cast<const float*>(from + 4 * i));
    const __m256i whole = _mm256_cvttps_epi32(_mm256_mul_ps(values, scale));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(whole, gather), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), packed);
  }
  return i;
}

// The shuffle that puts each packed value's three bytes at the top of a
// 32-bit lane, the lowest byte zero.
[[gnu::target("ssse3")]] __m128i s24_gather(bool big_endian) {
  return big_endian ? _mm_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9)
                    : _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
}

[[gnu::target("ssse3")]] uint32_t or_lanes(__m128i v) {
  v = _mm_or_si128(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_or_si128(v, _mm_shuffle_epi32(v, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Four values a step from a 16-byte load (12 of them values). Both forms
// return the values done, leaving a tail long enough that no load reaches
// past the input, and OR the dropped bits into `dropped`.
[[gnu::target("ssse3")]] size_t s24_to_ints_ssse3(const uint8_t* from, size_t count,
                                                  bool big_endian, uint32_t shift, int32_t* to,
                                                  uint32_t* dropped) {
  const __m128i gather = s24_gather(big_endian);
  const __m128i low = _mm_set1_epi32(static_cast<int32_t>((uint32_t{1} << shift) - 1));
  const __m128i by = _mm_cvtsi32_si128(static_cast<int>(shift));
  __m128i stray = _mm_setzero_si128();
  size_t i = 0;
  // 3 * (count - i) >= 16 for every load.
  for (; i + 6 <= count; i += 4) {
    const __m128i top =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * i)), gather);
    stray = _mm_or_si128(stray, _mm_and_si128(top, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_sra_epi32(top, by));
  }
  *dropped |= or_lanes(stray);
  return i;
}

// Eight values a step: two 16-byte loads 12 bytes apart, one in each lane.
[[gnu::target("avx2")]] size_t s24_to_ints_avx2(const uint8_t* from, size_t count, bool big_endian,
                                                uint32_t shift, int32_t* to, uint32_t* dropped) {
  const __m256i gather = _mm256_broadcastsi128_si256(s24_gather(big_endian));
  const __m256i low = _mm256_set1_epi32(static_cast<int32_t>((uint32_t{1} << shift) - 1));
  const __m128i by = _mm_cvtsi32_si128(static_cast<int>(shift));
  __m256i stray = _mm256_setzero_si256();
  size_t i = 0;
  // 3 * (count - i) >= 12 + 16 for every second load.
  for (; i + 10 <= count; i += 8) {
    const auto* at = reinterpret_cast<const __m128i*>(from + 3 * i);
    const __m256i both = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(at)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * i + 12)), 1);
    const __m256i top = _mm256_shuffle_epi8(both, gather);
    stray = _mm256_or_si256(stray, _mm256_and_si256(top, low));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), _mm256_sra_epi32(top, by));
  }
  *dropped |=
      or_lanes(_mm_or_si128(_mm256_castsi256_si128(stray), _mm256_extracti128_si256(stray, 1)));
  return i;
}
#endif

PcmKernel best_kernel() {
  static const PcmKernel best = pcm_kernel_available(PcmKernel::avx2)    ? PcmKernel::avx2
                                : pcm_kernel_available(PcmKernel::ssse3) ? PcmKernel::ssse3
                                                                         : PcmKernel::plain;
  return best;
}

}  // namespace

bool pcm_kernel_available(PcmKernel kernel) {
  switch (kernel) {
    case PcmKernel::plain:
      return true;
#if ZOVA_TOOL_X86
    case PcmKernel::ssse3:
      return kLittle && __builtin_cpu_supports("ssse3");
    case PcmKernel::avx2:
      return kLittle && __builtin_cpu_supports("avx2");
#else
    default:
      break;
#endif
  }
  return false;
}

void floats_to_s24_with(PcmKernel kernel, const uint8_t* from, size_t count, uint8_t* to) {
#if ZOVA_TOOL_X86
  // Each form leaves a short tail to the next smaller one.
  if (kernel == PcmKernel::avx2) {
    const size_t done = floats_to_s24_avx2(from, count, to);
    from += 4 * done;
    to += 3 * done;
    count -= done;
    kernel = PcmKernel::ssse3;
  }
  if (kernel == PcmKernel::ssse3) {
    const size_t done = floats_to_s24_ssse3(from, count, to);
    from += 4 * done;
    to += 3 * done;
    count -= done;
  }
#endif
  floats_to_s24_plain(from, count, to);
}

void floats_to_s24(const uint8_t* from, size_t count, uint8_t* to) {
  floats_to_s24_with(best_kernel(), from, count, to);
}

uint32_t s24_to_ints_with(PcmKernel kernel, const uint8_t* from, size_t count, bool big_endian,
                          uint32_t shift, int32_t* to) {
  uint32_t dropped = 0;
#if ZOVA_TOOL_X86
  // Each form leaves a short tail to the next smaller one.
  size_t done = 0;
  if (kernel == PcmKernel::avx2) {
    done = s24_to_ints_avx2(from, count, big_endian, shift, to, &dropped);
    kernel = PcmKernel::ssse3;
  }
  if (kernel == PcmKernel::ssse3)
    done +=
        s24_to_ints_ssse3(from + 3 * done, count - done, big_endian, shift, to + done, &dropped);
  from += 3 * done;
  to += done;
  count -= done;
#else
  (void)kernel;
#endif
  return dropped | s24_to_ints_plain(from, count, big_endian, shift, to);
}

uint32_t s24_to_ints(const uint8_t* from, size_t count, bool big_endian, uint32_t shift,
                     int32_t* to) {
  return s24_to_ints_with(best_kernel(), from, count, big_endian, shift, to);
}

void floats_to_s16(const uint8_t* from, size_t count, uint8_t* to) {
  for (size_t i = 0; i < count; ++i) {
    float value;
    std::memcpy(&value, from + 4 * i, 4);
    const int32_t scaled = static_cast<int32_t>(value * 8388608.0f) >> 8;
    const uint16_t v = static_cast<uint16_t>(scaled);
    to[2 * i] = static_cast<uint8_t>(v);
    to[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}

void s16_to_s24(const uint8_t* from, size_t count, uint8_t* to) {
  for (size_t i = 0; i < count; ++i) {
    uint16_t v;
    std::memcpy(&v, from + 2 * i, 2);
    to[0] = 0;
    to[1] = static_cast<uint8_t>(v);
    to[2] = static_cast<uint8_t>(v >> 8);
    to += 3;
  }
}

void top_ints_to_s24(const uint8_t* from, size_t count, uint8_t* to) {
  // Little-endian: the top three bytes of each value are its top 24 bits.
  for (size_t i = 0; i < count; ++i) {
    to[0] = from[1];
    to[1] = from[2];
    to[2] = from[3];
    from += 4;
    to += 3;
  }
}

}  // namespace tool
