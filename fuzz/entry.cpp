// The libFuzzer entry of every target, built once for each: ZOVA_FUZZ_CHECK
// names the check of harness.h it runs, ZOVA_FUZZ_NAME the target.
#include <cstdio>
#include <cstdlib>

#include "harness.h"
#include "host/binding.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  module_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* failure = ZOVA_FUZZ_CHECK(data, size); failure != nullptr) {
    std::fprintf(stderr, "%s: %s\n", ZOVA_FUZZ_NAME, failure);
    std::abort();
  }
  return 0;
}
