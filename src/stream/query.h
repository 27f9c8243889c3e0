// The per-stream queries: length, channel information, tags.
#pragma once

#include <cstdint>

#include "zova/host_table.h"

uint64_t stream_get_length(void* record, uint32_t mode) noexcept;
void stream_get_info(void* record, ChannelInfo* info) noexcept;
const char* stream_get_tags(void* record, uint32_t type) noexcept;
