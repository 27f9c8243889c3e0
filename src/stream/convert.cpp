/*
 * Turns the decoder's integers into the output formats: floats, 16-bit integers, or 32-bit
 * integers with the value at the top. The float loop is written once and inlined into a plain and
 * an AVX2 function, and a selector returns a pointer to one of them. Results go out through
 * memcpy, so the destination needs no alignment.
 */
#include "stream/convert.h"

#include <cstddef>
#include <cstring>

#include "decoder/cpu.h"

// The host's buffer never overlaps the decoder's: saying so lets both loops
// vectorise. The int-to-float conversion rounds to nearest, ties to even; the
// scale is a power of two, so it adds no rounding of its own.
namespace {

[[gnu::always_inline]] inline void wide_to_float_body(const int32_t* __restrict source,
                                                      uint8_t* __restrict destination, uint32_t n,
                                                      uint32_t bits) {
  float scale = 1.0f;
  // Halves once for each bit below the sign: 24 bits give 2^-23, so -8388608 becomes exactly -1.0.
  for (uint32_t b = 1; b < bits; ++b) scale *= 0.5f;
  for (size_t i = 0; i < n; ++i) {
    const float value = static_cast<float>(source[i]) * scale;
    std::memcpy(destination + 4 * i, &value, 4);
  }
}

}  // namespace

void convert_wide_to_float(const int32_t* __restrict source, uint8_t* __restrict destination,
                           uint32_t n, uint32_t bits) {
  wide_to_float_body(source, destination, n, bits);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void convert_wide_to_float_avx2(const int32_t* __restrict source,
                                                        uint8_t* __restrict destination, uint32_t n,
                                                        uint32_t bits) {
  wide_to_float_body(source, destination, n, bits);
}
#endif

WideToFloat convert_select_wide_to_float(uint32_t cpu_flags) {
#if defined(__i386__)
  if ((cpu_flags & kCpuAvx2) != 0) return &convert_wide_to_float_avx2;
#else
  (void)cpu_flags;
#endif
  return &convert_wide_to_float;
}

void convert_wide_to_s16(const int32_t* __restrict source, uint8_t* __restrict destination,
                         uint32_t n, uint32_t bits) {
  // Needs bits of at least 16, or the unsigned difference wraps. At 24 bits the shift is 8, and
  // 0x123456 becomes 0x1234.
  const uint32_t shift = bits - 16;
  for (size_t i = 0; i < n; ++i) {
    const int16_t value = static_cast<int16_t>(source[i] >> shift);
    std::memcpy(destination + 2 * i, &value, 2);
  }
}

void convert_to_top_bits(const void* decoded, uint32_t first, uint8_t* destination, uint32_t n,
                         uint32_t bits) {
  const uint32_t shift = 32 - bits;
  for (size_t i = 0; i < n; ++i) {
    // The element type depends on bits, so the index is applied after the cast. At 16 bits, -2
    // widens to 0xFFFFFFFE, and the shift then pushes the copied sign bits out, leaving
    // 0xFFFE0000.
    const uint32_t value =
        bits == 16 ? static_cast<uint32_t>(static_cast<const int16_t*>(decoded)[first + i])
                   : static_cast<uint32_t>(static_cast<const int32_t*>(decoded)[first + i]);
    const uint32_t top = value << shift;
    std::memcpy(destination + 4 * i, &top, 4);
  }
}
