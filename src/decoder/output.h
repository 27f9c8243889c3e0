// Channel output of a decoded element: undoes the two-channel de-correlation,
// attaches the uncompressed low bits and interleaves into the caller's buffer.
#pragma once

#include <cstdint>

// first/second: the rebuilt channels; stride: the stream's channel count. Only
// output channels below the stride are written, so a two-channel element in a
// one-channel stream yields its first channel. The shift counts modulo 32.
// Each returns false when a written value lay outside the sample size (it is
// still wrapped into it): only a damaged frame rebuilds such a value.
bool stereo_output16(const int32_t* first, const int32_t* second, int16_t* output, uint32_t stride,
                     uint32_t count, uint32_t shift, uint32_t weight);
// Wide output (20, 24 or 32 bits): every value is sign-extended from
// `sample_size` bits, so that no hostile frame's value lies outside its range.
bool stereo_output24(const int32_t* first, const int32_t* second, uint32_t low_byte_count,
                     const uint32_t* first_low, const uint32_t* second_low, int32_t* output,
                     uint32_t stride, uint32_t count, uint32_t shift, uint32_t weight,
                     uint32_t sample_size);

#if defined(__x86_64__) || defined(__i386__)
// The same compiled for AVX2 (kCpuAvx2).
bool stereo_output16_avx2(const int32_t* first, const int32_t* second, int16_t* output,
                          uint32_t stride, uint32_t count, uint32_t shift, uint32_t weight);
bool stereo_output24_avx2(const int32_t* first, const int32_t* second, uint32_t low_byte_count,
                          const uint32_t* first_low, const uint32_t* second_low, int32_t* output,
                          uint32_t stride, uint32_t count, uint32_t shift, uint32_t weight,
                          uint32_t sample_size);
#endif

// One rebuilt channel into every stride-th value of the output.
bool mono_output16(const int32_t* samples, int16_t* output, uint32_t stride, uint32_t count);
bool mono_output24(const int32_t* samples, uint32_t low_byte_count, const uint32_t* low,
                   int32_t* output, uint32_t stride, uint32_t count, uint32_t sample_size);
#if defined(__x86_64__) || defined(__i386__)
// The same compiled for AVX2 (kCpuAvx2).
bool mono_output16_avx2(const int32_t* samples, int16_t* output, uint32_t stride, uint32_t count);
bool mono_output24_avx2(const int32_t* samples, uint32_t low_byte_count, const uint32_t* low,
                        int32_t* output, uint32_t stride, uint32_t count, uint32_t sample_size);
#endif
