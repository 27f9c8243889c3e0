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
};

struct OutputRequest {
  std::string output;  // -o: a name, a folder, "-", or empty (beside each input)
  OutputType type = OutputType::automatic;
  bool force = false;
  bool none = false;  // a test: nothing is written
};

// One plan per input. Returns 2 for a usage error, 1 for another, with
// `error` set; 0 otherwise.
int plan_outputs(const std::vector<std::string>& inputs, const OutputRequest& request,
                 std::vector<Plan>* plans, std::string* error);

}  // namespace tool
