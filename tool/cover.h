// The cover command: writes the first cover picture of an input as stored.
#pragma once

#include "args.h"

namespace tool {

int run_cover(const CoverOptions& options);

}  // namespace tool
