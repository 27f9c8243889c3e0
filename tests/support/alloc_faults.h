// Making the add-on's allocations fail on purpose, and seeing how large they
// get. A test program gets these by compiling support/alloc_faults.inc into one
// of its own sources; that allocator then replaces the add-on's for that
// program only (the linker takes no allocator from the add-on's archive).
#pragma once

#include <cstddef>
#include <cstdint>

// Makes the allocation with this 1-based ordinal, counted from now on this
// thread, fail; 0 lets every allocation through.
void mem_fault_arm(uint64_t fail_at);
// Allocations made on this thread since the last mem_fault_arm.
uint64_t mem_fault_count();

// The largest block asked for on this thread since the last reset, granted or not.
size_t mem_largest_request();
void mem_largest_reset();

// Runs `body` once with no fault to count its allocations, then once per
// allocation with that one failing; `body(failed)` is told whether a fault
// was injected in its run. Returns the number of allocations counted.
template <typename Body>
uint64_t for_each_allocation_failure(Body body) {
  mem_fault_arm(0);
  body(false);
  const uint64_t total = mem_fault_count();
  for (uint64_t k = 1; k <= total; ++k) {
    mem_fault_arm(k);
    body(true);
  }
  mem_fault_arm(0);
  return total;
}
