// libFuzzer target for the header walk of encode's WAV, RF64, W64 and AIFF
// inputs (tool/core/input_chunks): no read outside the bytes, no walk past its
// cap, every text UTF-8. The tool is no part of the add-on: an entry of its own.
#include <cstdio>
#include <cstdlib>

#include "chunks_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* failure = fuzz::chunks_one(data, size); failure != nullptr) {
    std::fprintf(stderr, "fuzz_chunks: %s\n", failure);
    std::abort();
  }
  return 0;
}
