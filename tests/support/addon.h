// Driving the built add-on the way a host application does: loaded into the
// stand-in with dlopen, streams opened through the stand-in's file layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zova/host_table.h"
#include "zova/standin.h"

// The add-on loaded into the stand-in, once per process; 0 when it cannot be.
ZovaPlugin addon_plugin();

// An exported creator of the add-on (through dlsym), or null.
template <typename Proc>
Proc addon_symbol(const char* name) {
  return reinterpret_cast<Proc>(zova_plugin_symbol(addon_plugin(), name));
}

// Everything a stream delivers until the end bit, with each request cycling
// through `pattern` (in bytes). Stops early (ended = false) after 1000 calls
// that deliver nothing without the end bit.
struct StreamOutput {
  std::vector<uint8_t> bytes;
  bool ended = false;
  uint32_t calls = 0;
};
StreamOutput read_to_end(HostStream stream, const std::vector<uint32_t>& pattern = {65536});

// A stream's tag block as "name=value" texts, in block order.
std::vector<std::string> tag_entries(HostStream stream);
