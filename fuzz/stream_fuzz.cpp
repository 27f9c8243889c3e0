// libFuzzer entry for fuzz::stream_one (see harness.h).
#include <cstdio>

#include "harness.h"

// One binding at startup serves every input; a broken rule is named on stderr before the abort
// reports the crash.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  module_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* failure = fuzz::stream_one(data, size); failure != nullptr) {
    std::fprintf(stderr, "fuzz_stream: %s\n", failure);
    std::abort();
  }
  return 0;
}
