// Creation and release of a host stream over an opened host file.
#pragma once

#include <cstdint>

#include "zova/host_table.h"

// A stream playing `file`, which it then owns, or 0 with the host's error set
// (the caller still owns the file).
HostStream stream_create(HostFile file, uint32_t flags) noexcept;
void stream_release(void* record) noexcept;

// The per-stream operations handed to the host with each stream.
extern const StreamFunctionTable stream_function_table;
