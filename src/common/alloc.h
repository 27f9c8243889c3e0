// Heap allocation for the add-on. Every call can fail and says so with a null
// result; sizes are overflow-checked so a count from a file can never wrap into
// a small block.
#pragma once

#include <cstddef>
#include <cstdint>

// a * b into *out; false when the product does not fit in size_t.
[[nodiscard]] inline bool mem_size_mul(size_t a, size_t b, size_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// A block of `size` bytes (uninitialised), or null. A size of 0 gives null.
[[nodiscard]] void* mem_alloc(size_t size);
// A zero-filled block of count * size bytes, or null on overflow or exhaustion.
[[nodiscard]] void* mem_alloc_zeroed(size_t count, size_t size);
// Resizes `block` to `size` bytes keeping its contents; null on failure, in
// which case `block` is untouched and still owned by the caller.
[[nodiscard]] void* mem_resize(void* block, size_t size);
// Hands back the part of `block` beyond its first `size` bytes (not 0, not
// more than it holds) where the allocator can: the block to use from then on,
// which is `block` itself, untouched, where it cannot. A shrink has no failure
// for its caller to handle, so it is not one of the allocations that can fail.
[[nodiscard]] void* mem_shrink(void* block, size_t size);
void mem_free(void* block);

#ifdef ZOVA_ALAC_FAULT_INJECTION
// Test hook: counts allocations on the calling thread and makes the one with
// the given ordinal (1-based, counted from the call) fail; 0 disables failing.
void mem_fault_arm(uint64_t fail_at);
// Allocations made on this thread since the last mem_fault_arm.
uint64_t mem_fault_count();
#endif
