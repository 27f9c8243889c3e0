// Conversions of wide (20-, 24- or 32-bit) decoded values to the host's output
// formats.
#pragma once

#include <cstdint>

// n values of `bits` bits to 32-bit floats (value x 2^-(bits - 1): exact for
// 20 and 24 bits, rounded to the nearest float for 32), written unaligned.
void convert_wide_to_float(const int32_t* source, uint8_t* destination, uint32_t n, uint32_t bits);
#if defined(__x86_64__) || defined(__i386__)
// The same compiled for AVX2 (kCpuAvx2).
void convert_wide_to_float_avx2(const int32_t* source, uint8_t* destination, uint32_t n,
                                uint32_t bits);
#endif
using WideToFloat = void (*)(const int32_t*, uint8_t*, uint32_t, uint32_t);
// The fastest of the two that the kCpu* features in `cpu_flags` allow: the
// AVX2 form only on i386, whose plain form has no vector instructions (and
// converts through the x87 unit); x86_64's plain form is vectorised already.
[[nodiscard]] WideToFloat convert_select_wide_to_float(uint32_t cpu_flags);
// n values of `bits` bits to their top 16 bits (floor of value / 2^(bits - 16)),
// written unaligned.
void convert_wide_to_s16(const int32_t* source, uint8_t* destination, uint32_t n, uint32_t bits);
// n decoded values from index `first` of `decoded` (int16_t for 16 bits,
// int32_t above) as 32-bit integers with their bits at the top (value x
// 2^(32 - bits), exact), written unaligned.
void convert_to_top_bits(const void* decoded, uint32_t first, uint8_t* destination, uint32_t n,
                         uint32_t bits);
