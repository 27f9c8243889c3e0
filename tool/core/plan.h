// Naming every output of a decode before anything is decoded, so that
// clashes are found while no file has been written.
#pragma once

#include <string>
#include <vector>

#include "core/sink.h"

namespace tool {

struct Plan {
  std::string input;
  std::string output;  // "-" for standard output, empty for none (test)
  OutputType type = OutputType::wav;
  std::string error;  // set when the input cannot be decoded at all
  bool skip = false;  // its output exists and --skip-existing keeps it
};

struct PlanInput {
  std::string path;
  // Under a folder given with -r: the file's folder relative to it, mirrored
  // under the output folder.
  std::string folder;
  std::string error;  // set when the input is already known to fail
};

struct OutputRequest {
  std::string output;  // -o: a name, a folder, "-", or empty (beside each input)
  OutputType type = OutputType::automatic;
  bool force = false;
  bool none = false;                // a test: nothing is written
  bool skip_existing = false;       // an existing output is kept, and its input skipped
  bool tree = false;                // folders were given with -r: -o names a folder
  const char* extension = nullptr;  // the outputs' extension, when not the type's (".m4a")
};

// One plan per input. Returns 2 for a usage error, 1 for another, with
// `error` set; 0 otherwise.
int plan_outputs(const std::vector<PlanInput>& inputs, const OutputRequest& request,
                 std::vector<Plan>* plans, std::string* error);

}  // namespace tool
