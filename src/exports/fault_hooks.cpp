// Entry points of the allocation-failure hook, exported only by the test
// variant of the add-on (built with ZOVA_ALAC_FAULT_INJECTION), so that a test
// loading it like a host does can still make its n-th allocation fail.
#include "common/alloc.h"

#ifdef ZOVA_ALAC_FAULT_INJECTION
extern "C" __attribute__((visibility("default"))) void ZOVA_ALAC_TestFailAllocation(
    uint64_t fail_at) noexcept {
  mem_fault_arm(fail_at);
}

extern "C" __attribute__((visibility("default"))) uint64_t
ZOVA_ALAC_TestAllocationCount() noexcept {
  return mem_fault_count();
}
#endif
