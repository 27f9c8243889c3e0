// The stream's sample callback: decoded frames converted to the host's format.
#pragma once

#include <cstdint>

#include "zova/host_table.h"

uint32_t stream_produce(HostStream stream, void* buffer, uint32_t requested, void* record) noexcept;
