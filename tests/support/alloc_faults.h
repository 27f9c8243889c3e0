// The add-on's allocator as test programs link it: the same contract as
// src/common/alloc.cpp, plus failure on purpose and a record of what the add-on
// asks for and holds. A test program gets it by linking zova_test_alloc (an
// object library), whose allocator then replaces the add-on's for that program
// only: the linker takes no allocator from the add-on's archive.
#pragma once

#include <cstddef>
#include <cstdint>

// Makes the allocation with this 1-based ordinal, counted from now on this
// thread, fail; 0 lets every allocation through.
void mem_fault_arm(uint64_t fail_at);
// Allocations made on this thread since the last mem_fault_arm.
uint64_t mem_fault_count();

// Makes every mem_shrink on this thread keep its block as it is, as an
// allocator that cannot shrink it in place or move it would (until called
// with false). Shrinks are not counted as allocations: they cannot fail.
void mem_shrink_refuse(bool refuse);

// The largest block asked for on this thread since the last reset, granted or not.
size_t mem_largest_request();
void mem_largest_reset();

// Bytes the add-on code linked into this program holds right now (all
// threads), and the most it held since the last reset.
size_t addon_live_bytes();
size_t addon_peak_bytes();
void addon_peak_reset();
// All bytes ever granted, each resize counting its full new size: what a
// copying allocator would copy, so a growth pattern quadratic in a count shows.
uint64_t addon_requested_bytes();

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
