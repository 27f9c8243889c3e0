#include "support/alloc_faults.inc"
