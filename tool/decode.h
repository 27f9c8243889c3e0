// The decode command.
#pragma once

#include "args.h"
#include "core/addon.h"

namespace tool {

// Decodes every input; returns the exit status (0, or 1 when any failed).
int run_decode(const DecodeOptions& options, const Addon& addon);

}  // namespace tool
