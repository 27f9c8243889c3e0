// Reads the metadata item list ("ilst") into the parse's tag list.
#pragma once

#include <cstdint>

struct ParseContext;

// Reads items from the file's current position until `byte_count` bytes of
// items have been consumed; leaves the file at the end of the last item read.
void ilst_parse(ParseContext* context, uint32_t byte_count);
