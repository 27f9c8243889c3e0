#include "decoder/bits.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

// Eight bytes at one bit offset, from 9 bytes at `from`, as 16-bit lanes:
// each lane holds a byte and the one after it, shifted so that the value
// read at the offset sits in the low 8 bits.
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i eight_bytes(const uint8_t* from,
                                                                       __m128i shift) {
  const __m128i pairs = _mm_setr_epi8(1, 0, 2, 1, 3, 2, 4, 3, 5, 4, 6, 5, 7, 6, 8, 7);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i words = _mm_shuffle_epi8(bytes, pairs);
  return _mm_and_si128(_mm_srl_epi16(words, shift), _mm_set1_epi16(0xFF));
}

}  // namespace

// Whole bytes of one or two channels as vector shuffles; everything else, and
// the last few values, as the portable form does. Each step reads 16 bytes
// from where its eight values start, so the vector part stops 16 bytes short
// of the frame's end.
[[gnu::target("avx2")]] void bits_read_low_bytes_avx2(BitReader* r, uint32_t* const* low,
                                                      uint32_t channels, uint32_t count,
                                                      uint32_t bits) {
  const uint64_t position = bits_absolute(r);
  const uint64_t byte = position >> 3;
  const uint64_t length = static_cast<uint64_t>(r->end - r->start);
  if (bits != 8 || channels < 1 || channels > 2 || byte + uint64_t{count} * channels + 1 > length) {
    bits_read_low_bytes(r, low, channels, count, bits);
    return;
  }
  const uint8_t* from = r->start + byte;
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int32_t>(8 - (position & 7)));
  // Values whose 16 bytes lie inside the frame.
  const uint64_t room = length - byte;
  const uint64_t vector_values = room >= 16 ? (room - 16) / 8 * 8 : 0;
  uint32_t done = 0;  // samples per channel
  if (channels == 2) {
    const __m128i split = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    uint32_t* first = low[0];
    uint32_t* second = low[1];
    for (; done + 4 <= count && 2 * uint64_t{done} + 8 <= vector_values; done += 4) {
      const __m128i v = _mm_shuffle_epi8(eight_bytes(from + 2 * done, shift), split);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(first + done), _mm_cvtepu16_epi32(v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(second + done),
                       _mm_cvtepu16_epi32(_mm_srli_si128(v, 8)));
    }
  } else {
    uint32_t* first = low[0];
    for (; done + 8 <= count && uint64_t{done} + 8 <= vector_values; done += 8) {
      const __m128i v = eight_bytes(from + done, shift);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(first + done), _mm_cvtepu16_epi32(v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(first + done + 4),
                       _mm_cvtepu16_epi32(_mm_srli_si128(v, 8)));
    }
  }
  // The rest as the portable form reads it, from where the vectors stopped.
  bits_set_absolute(r, position + 8 * uint64_t{done} * channels);
  uint32_t* rest[2] = {low[0] + done, channels == 2 ? low[1] + done : nullptr};
  bits_read_low_bytes(r, rest, channels, count - done, bits);
}
#endif
