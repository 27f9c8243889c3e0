// The inputs of a decode or a test, run a few at a time, with the progress
// line and one line of result or failure for each.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/addon.h"
#include "core/job.h"
#include "core/plan.h"
#include "core/progress.h"

namespace tool {

struct BatchSettings {
  const char* command = "decode";  // whose --help a usage error points to
  const char* verb = "decoded";    // in the closing summary
  bool report_ok = false;          // "INPUT: ok" for each input that is sound
  bool quiet = false;
  bool recursive = false;  // folders among the inputs stand for the ALAC files under them
  unsigned jobs = 1;       // inputs at the same time
  JobSettings job;
  // Runs one input instead of a decode job (encode's), when set.
  std::function<bool(const Plan& plan, Progress* progress, Failure* failure)> run_input;
};

// Plans every output, then runs each input; returns the exit status (0; 1
// when any failed; 2 for a usage error, or an input the output cannot hold).
int run_batch(const std::vector<std::string>& inputs, const OutputRequest& request,
              const BatchSettings& settings, const Addon& addon);

}  // namespace tool
