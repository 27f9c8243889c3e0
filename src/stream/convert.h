// Conversions of 24-bit decoded values to the host's output formats.
#pragma once

#include <cstdint>

// n values to 32-bit floats (value x 2^-23, exact), written unaligned.
void convert_s24_to_float(const int32_t* source, uint8_t* destination, uint32_t n);
// n values to their top 16 bits (floor of value / 256), written unaligned.
void convert_s24_to_s16(const int32_t* source, uint8_t* destination, uint32_t n);
