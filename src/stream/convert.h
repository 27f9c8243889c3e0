// Conversions of wide (20-, 24- or 32-bit) decoded values to the host's output
// formats.
#pragma once

#include <cstdint>

// n values of `bits` bits to 32-bit floats (value x 2^-(bits - 1): exact for
// 20 and 24 bits, rounded to the nearest float for 32), written unaligned.
void convert_wide_to_float(const int32_t* source, uint8_t* destination, uint32_t n, uint32_t bits);
// n values of `bits` bits to their top 16 bits (floor of value / 2^(bits - 16)),
// written unaligned.
void convert_wide_to_s16(const int32_t* source, uint8_t* destination, uint32_t n, uint32_t bits);
// n decoded values from index `first` of `decoded` (int16_t for 16 bits,
// int32_t above) as 32-bit integers with their bits at the top (value x
// 2^(32 - bits), exact), written unaligned.
void convert_to_top_bits(const void* decoded, uint32_t first, uint8_t* destination, uint32_t n,
                         uint32_t bits);
