// GCC 12 takes the undefined vectors inside its own AVX-512 intrinsics for
// uninitialised values: code that uses them goes between these two.
#pragma once

#if defined(__clang__)
#define ZOVA_AVX512_INTRINSICS_BEGIN
#define ZOVA_AVX512_INTRINSICS_END
#else
#define ZOVA_AVX512_INTRINSICS_BEGIN                                                   \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"") \
      _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define ZOVA_AVX512_INTRINSICS_END _Pragma("GCC diagnostic pop")
#endif
