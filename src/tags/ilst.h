// Reads the metadata item list ("ilst") into the parse's tag list.
#pragma once

#include <cstdint>

struct ParseContext;

// Reads items from the file's current position until `byte_count` bytes of
// items have been consumed; leaves the file at the end of the last item read.
// `list_end` is the position where the list ends (its parent's end, when the
// list claims more): no item is read past it, so that no list reads bytes
// outside its own atom, however large its items say they are.
void ilst_parse(ParseContext* context, uint32_t byte_count, uint32_t list_end);
