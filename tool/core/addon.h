// Finding and loading the add-on into the host stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zova/host_table.h"
#include "zova/standin.h"

namespace tool {

struct Addon {
  ZovaPlugin plugin = 0;
  std::string path;
  const PluginInfo* info = nullptr;  // null when the add-on refused the host
  StreamCreateFileProc create_file = nullptr;
  StreamCreateUrlProc create_url = nullptr;
  StreamCreateFileUserProc create_file_user = nullptr;
};

// Where the add-on is looked for, in order: --plugin, each entry of
// $ZOVA_PLUGIN_PATH, beside the tool, ../lib beside the tool, the build tree.
// An entry may name the library or the folder holding it.
std::vector<std::string> addon_candidates(const std::string& explicit_path);
// Loads the first candidate that exists; a candidate that exists but does
// not load is an error rather than a reason to try the next.
bool addon_load(const std::string& explicit_path, Addon* addon, std::string* error);

// Why an input failed: words, and the host's error code when there is one.
struct Failure {
  std::string reason;
  int32_t code = -1;
  // The input is sound but asks for what the output cannot hold (exit status 2).
  bool unrepresentable = false;
};
std::string failure_text(const Failure& failure);

// The name of the format the stream's channel type belongs to, from the
// add-on's own format table.
std::string format_name(const Addon& addon, uint32_t channel_type);
// Whether the add-on offers `channel_type` for "*.caf" files.
bool is_caf_format(const Addon& addon, uint32_t channel_type);

}  // namespace tool
