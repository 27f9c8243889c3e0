// The info command.
#pragma once

#include "args.h"
#include "core/addon.h"

namespace tool {

// Describes every input on standard output; returns the exit status.
int run_info(const InfoOptions& options, const Addon& addon);

}  // namespace tool
