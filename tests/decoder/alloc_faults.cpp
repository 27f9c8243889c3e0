// This program's add-on allocator, with failure injection.
#include "support/alloc_faults.inc"
