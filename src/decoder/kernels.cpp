/*
 * Builds the table of decoder kernels in layers: portable functions fill it first, then each
 * processor feature found replaces the entries it has a faster form for. Later assignments win, so
 * the order of the tests matters. Entries left unset stay null or false.
 */
#include "decoder/kernels.h"

#include "decoder/cpu.h"
#include "decoder/output.h"
#include "decoder/predictor.h"

DecoderKernels kernels_select(uint32_t cpu_flags) {
  DecoderKernels k{};
  k.rice_residuals = &rice_decode_residuals;
  k.predict = &predictor_run;
  k.predict_pair = &predictor_run_pair;
  k.stereo16 = &stereo_output16;
  k.stereo24 = &stereo_output24;
  k.mono16 = &mono_output16;
  k.mono24 = &mono_output24;
  k.low_bits = &bits_read_low_bytes;
#if defined(__x86_64__) || defined(__i386__)
  if ((cpu_flags & kCpuBmi2) != 0) k.rice_residuals = &rice_decode_residuals_bmi2;
  if ((cpu_flags & kCpuAvx2) != 0) {
    k.predict = &predictor_run_avx2;
    k.predict_pair = &predictor_run_pair_avx2;
    k.stereo16 = &stereo_output16_avx2;
    k.stereo24 = &stereo_output24_avx2;
    k.low_bits = &bits_read_low_bytes_avx2;
    k.pair_singles = true;
#if defined(__i386__)
    // x86_64's plain forms are vectorised already; i386's have no vector
    // instructions.
    k.mono16 = &mono_output16_avx2;
    k.mono24 = &mono_output24_avx2;
#endif
    // Nested under AVX2 because predictor_run_pair_avx512 hands the pairs it does not take to
    // predictor_run_pair_avx2.
    if ((cpu_flags & kCpuAvx512) != 0) k.predict_pair = &predictor_run_pair_avx512;
    // These forms read Rice codes with BMI2 while predicting with AVX2, so both features are
    // required.
    if ((cpu_flags & kCpuBmi2) != 0) {
      k.read_predict = &predictor_read_run_avx2;
      k.read_predict_pair = (cpu_flags & kCpuAvx512) != 0 ? &predictor_read_run_pair_avx512
                                                          : &predictor_read_run_pair_avx2;
    }
  }
#else
  (void)cpu_flags;
#endif
  return k;
}
