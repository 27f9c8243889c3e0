// libFuzzer entry for fuzz::movie_one (see harness.h).
#include <cstdio>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* failure = fuzz::movie_one(data, size); failure != nullptr) {
    std::fprintf(stderr, "fuzz_movie: %s\n", failure);
    std::abort();
  }
  return 0;
}
