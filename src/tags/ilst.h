// Reads a metadata item list ("ilst") into a tag list.
#pragma once

#include <cstdint>

#include "common/byte_source.h"
#include "tags/taglist.h"

// Reads items from the source's current position until `byte_count` bytes of
// items have been consumed, adding their tags to `tags`; leaves the source at
// the end of the last item read. No text is read that a file of `file_size`
// bytes could not hold after its position.
void ilst_parse(const ByteSource* file, uint64_t byte_count, uint64_t file_size, TagList* tags);
