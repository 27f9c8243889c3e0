/*
 * Puts the C heap behind null-on-failure calls: a size of 0 is refused first, then, in
 * fault-injection builds, a per-thread counter may make the call fail before the heap is reached.
 */
#include "common/alloc.h"

#include <cstdlib>
#include <cstring>

#ifdef ZOVA_ALAC_FAULT_INJECTION
namespace {
thread_local uint64_t fault_fail_at = 0;
thread_local uint64_t fault_count = 0;

bool fault_now() {
  ++fault_count;
  return fault_fail_at != 0 && fault_count == fault_fail_at;
}
}  // namespace

void mem_fault_arm(uint64_t fail_at) {
  fault_fail_at = fail_at;
  fault_count = 0;
}

uint64_t mem_fault_count() {
  return fault_count;
}
#define ZOVA_ALLOC_FAULT() fault_now()
#else
#define ZOVA_ALLOC_FAULT() false
#endif

void* mem_alloc(size_t size) {
  // The size test comes first, so a request for 0 bytes does not advance the fault counter.
  if (size == 0 || ZOVA_ALLOC_FAULT()) return nullptr;
  return std::malloc(size);
}

void* mem_alloc_zeroed(size_t count, size_t size) {
  size_t bytes = 0;
  if (!mem_size_mul(count, size, &bytes) || bytes == 0 || ZOVA_ALLOC_FAULT()) return nullptr;
  return std::calloc(1, bytes);
}

void* mem_resize(void* block, size_t size) {
  // realloc with size 0 may free the block, which the caller still owns after a null result.
  if (size == 0 || ZOVA_ALLOC_FAULT()) return nullptr;
  return std::realloc(block, size);
}

void* mem_shrink(void* block, size_t size) {
  if (block == nullptr || size == 0) return block;
  void* smaller = std::realloc(block, size);
  return smaller != nullptr ? smaller : block;
}

void mem_free(void* block) {
  std::free(block);
}
