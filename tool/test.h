// The test command: decode, write nothing, and say whether each input is sound.
#pragma once

#include "args.h"
#include "core/addon.h"

namespace tool {

// Returns the exit status (0, or 1 when any input failed).
int run_test(const DecodeOptions& options, const Addon& addon);

}  // namespace tool
