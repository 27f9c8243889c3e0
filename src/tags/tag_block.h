// The tags handed to the host: one block of "name=value\0" entries ended by
// one more 0 byte.
#pragma once

#include <cstdint>

struct TagList;

// The block built from `list` (null when no pair is kept); empties the list.
char* tag_block_from_list(TagList* list);
