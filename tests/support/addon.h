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

// An exported function of the add-on (through dlsym), or null.
template <typename Proc>
Proc addon_symbol(const char* name) {
  return reinterpret_cast<Proc>(zova_plugin_symbol(addon_plugin(), name));
}

// Everything a stream delivers until the end bit, with each request cycling
// through `pattern` (in bytes). A call that delivers nothing without the end
// bit is idle; while a download is arriving on its own the loop waits for more
// of it before asking again, and the call counts as idle only when nothing
// more arrived. After 64 idle calls in a row reading stops with `stuck` set.
// A call that writes past its request is a test failure.
struct StreamOutput {
  std::vector<uint8_t> bytes;
  bool ended = false;
  bool stuck = false;
  uint32_t calls = 0;
};
StreamOutput read_to_end(HostStream stream, const std::vector<uint32_t>& pattern = {65536});

// A stream's tag block as "name=value" texts, in block order.
std::vector<std::string> tag_entries(HostStream stream);
