// The add-on's binding to the host library: the host's operation table and
// whether the host was refused, both fixed once at load by module_start.
#pragma once

#include <cstdint>

#include "zova/host_table.h"

extern const HostFunctionTable* host_table;
extern bool host_refused;

// Reads the host's version and table and decides whether to serve it. Runs once
// when the library is loaded, before any export can be called.
void module_start();

// The text written to standard error when the host is refused, without a line end.
inline constexpr char kStartupRefusedMessage[] =
    "ZOVA_ALAC: Incorrect ZOVA version (2.4 is required)";

inline void host_set_error(int32_t code) {
  if (host_table != nullptr) host_table->set_error(code);
}
