// The text pairs of a CAF "info" chunk as tags.
#pragma once

#include "common/byte_source.h"
#include "container/atom.h"
#include "tags/taglist.h"

// The add-on's tag name for a CAF key (any case), or the key itself.
const char* text_pair_name(const char* key);

// Reads the chunk body `place` describes from the source's position: a pair
// count, then NUL-terminated keys and values, each pair a tag. Nothing is
// read past the body or what a file of `place->file_size` bytes holds, and
// a pair the body ends inside is dropped. Pairs stop being added once the
// list holds 1024.
void text_pairs_read(const ByteSource* file, const ItemListPlace* place, TagList* tags);
