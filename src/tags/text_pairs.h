// The text pairs of a CAF "info" chunk as tags.
#pragma once

#include "common/byte_source.h"
#include "container/atom.h"
#include "tags/taglist.h"

// The add-on's tag name for a CAF key (any case), or the key itself.
const char* text_pair_name(const char* key);
// The CAF key a writer gives the tag `name` (exact case): Apple's key for the
// names Apple has one for, else the name itself, so that text_pair_name
// gives the name back.
const char* text_pair_key(const char* name);

// What a walk of the pairs hands each pair to: the add-on's name, the value
// (both valid during the call only) and where the value's bytes lie in the
// file. False ends the walk.
struct TextPairVisitor {
  bool (*pair)(void* user, const char* name, const char* value, uint64_t offset);
  void* user;
};
// Reads the chunk body `place` describes from the source's position, and
// hands each pair with a key and a value to `visitor`, at most 1024 of them;
// the bounds of text_pairs_read hold.
void text_pairs_walk(const ByteSource* file, const ItemListPlace* place, TextPairVisitor visitor);

// Reads the chunk body `place` describes from the source's position: a pair
// count, then NUL-terminated keys and values, each pair a tag. Nothing is
// read past the body or what a file of `place->file_size` bytes holds, and
// a pair the body ends inside is dropped. Pairs stop being added once the
// list holds 1024.
void text_pairs_read(const ByteSource* file, const ItemListPlace* place, TagList* tags);
