// The stream's sample formats (16-bit values, or floats that hold every
// source exactly) turned into the tool's outputs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tool {

// Little-endian packed 24-bit values from float output of a source of at
// most 24 bits: every value is an exact multiple of 2^-23 in [-1, 1).
void floats_to_s24(const uint8_t* from, size_t count, uint8_t* to);
// s16 from float output, as the add-on's own 16-bit output would be: the
// value at 24-bit scale (exact), its low 8 bits dropped with an arithmetic shift.
void floats_to_s16(const uint8_t* from, size_t count, uint8_t* to);
// s24 from the add-on's 32-bit integers (kAlacStreamIntegers: the sample's
// bits at the top): their top 24 bits, the floor of a 32-bit value / 2^8.
// Float output cannot give that: it rounds 32-bit values to 24 significant
// bits, so that neighbours with different top 24 bits share one float.
void top_ints_to_s24(const uint8_t* from, size_t count, uint8_t* to);
// s24 from 16-bit output: the value moves to the top two bytes.
void s16_to_s24(const uint8_t* from, size_t count, uint8_t* to);

// Packed 24-bit input values, little- or big-endian, as the encoder takes
// them: each at the top of 32 bits, then shifted down arithmetically by
// `shift` (8 for 24-bit values, 12 for 20 valid bits of 24). Returns the OR
// of the bits the shift dropped, which a 20-bit source must leave zero.
uint32_t s24_to_ints(const uint8_t* from, size_t count, bool big_endian, uint32_t shift,
                     int32_t* to);

// The forms of floats_to_s24 and s24_to_ints, for tests that hold each
// against the plain one.
enum class PcmKernel { plain, ssse3, avx2 };
bool pcm_kernel_available(PcmKernel kernel);
void floats_to_s24_with(PcmKernel kernel, const uint8_t* from, size_t count, uint8_t* to);
uint32_t s24_to_ints_with(PcmKernel kernel, const uint8_t* from, size_t count, bool big_endian,
                          uint32_t shift, int32_t* to);

// How stream output becomes output bytes: `in_bytes` per value become
// `out_bytes` through `convert`; without one the bytes pass as they are.
struct PcmConversion {
  uint32_t in_bytes = 1;
  uint32_t out_bytes = 1;
  void (*convert)(const uint8_t* from, size_t count, uint8_t* to) = nullptr;
  // Whether different stream values always give different output values, so
  // that comparing output compares the stream's: not when bits are dropped.
  bool one_to_one = true;
};

}  // namespace tool
