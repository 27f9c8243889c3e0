// The encode command.
#pragma once

#include "args.h"

namespace tool {

// Encodes every input to M4A; returns the exit status (0; 1 when any failed;
// 2 for a usage error or an input ALAC cannot hold).
int run_encode(const EncodeOptions& options);

}  // namespace tool
