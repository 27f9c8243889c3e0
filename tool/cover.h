// The cover command: writes the first cover picture of an input as stored.
#pragma once

#include "args.h"
#include "core/addon.h"

namespace tool {

// `addon` may be unloaded: the files are then read by the add-on's reader alone.
int run_cover(const CoverOptions& options, const Addon& addon);

}  // namespace tool
