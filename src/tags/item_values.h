// Every value of every item of a metadata list, as places in the file. The tag
// block keeps one value an item, as the host's rule has it; a program that
// copies tags into another file (the tool's FLAC and WAV outputs) needs all of
// them, and the pictures, and reads their bytes itself.
#pragma once

#include <cstdint>

#include "common/byte_source.h"
#include "container/atom.h"
#include "tags/ilst.h"

struct ItemValuePlace {
  uint8_t kind;      // AtomKind of the item
  FourCC code;       // the item's code as read
  const char* name;  // a free-form item's name, or the key naming an item coded by
                     // index; null otherwise. Valid during the call only.
  uint32_t type;     // the data atom's type code
  uint64_t offset;   // of the value's bytes in the file
  uint64_t size;
};

// The value callback and what it needs across lists. Use `item_values_read`
// as the movie parse's ItemListReader, with this as its user value.
struct ItemValueVisitor {
  void (*value)(void* user, const ItemValuePlace* place);
  void* user;
  ItemKeys keys;
  uint64_t keys_position;  // of the keys held; 0 when none
};

// Calls the visitor for each "data" child of each item, in file order. No item
// is read past the list's end, no child past its item and no name past its
// child, as the tag block's reader bounds them.
void item_values_read(void* visitor, const ByteSource* file, const ItemListPlace* place);
void item_values_clear(ItemValueVisitor* visitor);
