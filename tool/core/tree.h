// The ALAC files under folders given with -r, found by their content.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/plan.h"

namespace tool {

struct TreeInputs {
  std::vector<PlanInput> inputs;  // in the order given, each folder's files sorted by path
  size_t passed_over = 0;         // files under the folders that hold no ALAC track
  size_t folders = 0;             // inputs that were folders
};

// Each input that is a folder becomes the files under it that the add-on
// would play or that look meant for it (an MP4 with an ALAC track, or one
// refused for another reason, which then fails with that reason), each with
// its folder relative to the one given; other inputs stay as they are.
TreeInputs expand_folders(const std::vector<std::string>& inputs);

}  // namespace tool
