#include "decoder/cpu.h"

#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

uint32_t cpu_probe() {
  uint32_t flags = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  unsigned leaf7_b = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) leaf7_b = b;
  bool sse2 = true;
#if defined(__i386__)
  sse2 = __get_cpuid(1, &a, &b, &c, &d) != 0 && (d & bit_SSE2) != 0;
#endif
  if (__get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0 &&
      (leaf7_b & bit_BMI) != 0 && (leaf7_b & bit_BMI2) != 0 && sse2) {
    flags |= kCpuBmi2;
  }
  // AVX2 also needs the system to save the vector registers: OSXSAVE, then
  // XCR0 bits 1 (SSE state) and 2 (AVX state).
  if (__get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0) {
    uint32_t xcr_low = 0, xcr_high = 0;
    __asm__("xgetbv" : "=a"(xcr_low), "=d"(xcr_high) : "c"(0));
    if ((xcr_low & 6) == 6 && (leaf7_b & bit_AVX2) != 0) flags |= kCpuAvx2;
    // AVX-512 also needs XCR0 bits 5 to 7: the mask registers and all of
    // the 512-bit ones.
    if ((xcr_low & 0xE6) == 0xE6 && (leaf7_b & bit_AVX512F) != 0 && (leaf7_b & bit_AVX512BW) != 0) {
      flags |= kCpuAvx512;
    }
  }
#endif
  return flags;
}

uint32_t cpu_mask_from_environment() {
  const char* text = std::getenv("ZOVA_ALAC_CPU_MASK");
  if (text == nullptr || *text == '\0') return kCpuAll;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 0);
  // Trailing characters void the whole value: "1x" gives kCpuAll, not 1.
  if (end == text || *end != '\0') return kCpuAll;
  return static_cast<uint32_t>(value) & kCpuAll;
}
