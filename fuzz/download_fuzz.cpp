// libFuzzer entry for fuzz::download_one (see hostile_harness.h).
#include <cstdio>

#include "hostile_harness.h"

// Binds the add-on once before any input runs; a non-null message is printed, then the abort makes
// libFuzzer keep the input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  module_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* failure = fuzz::download_one(data, size); failure != nullptr) {
    std::fprintf(stderr, "fuzz_download: %s\n", failure);
    std::abort();
  }
  return 0;
}
