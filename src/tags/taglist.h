// The tags of one file as name/value pairs, and the tables that name them.
#pragma once

#include <cstdint>

struct TagPair {
  char* name;   // owned, NUL-terminated, never empty
  char* value;  // owned, NUL-terminated, never empty
};

struct TagTextBlock;

struct TagList {
  TagPair* pairs;  // owned; null while the list has never held a pair
  uint32_t count;
  // Owned: the blocks the pairs' texts are copied into, newest first. Texts
  // share blocks so that a file of many tiny items costs the heap their bytes,
  // not two allocations (and their bookkeeping) per pair.
  TagTextBlock* texts;
};

// Adds copies of both texts; true when added, false when a text is null or
// empty or memory runs out (the list then stays as it was).
[[nodiscard]] bool taglist_add(TagList* list, const char* name, const char* value);
void taglist_clear(TagList* list);

// The genre of ID3 number 1 to 148, else null.
const char* genre_name(uint32_t number);
// The tag name of a metadata item of the given atom kind ("Unknown" for kinds
// without a name of their own).
const char* tag_name_for_kind(uint8_t kind);
// The tag name of a metadata item with the given atom kind and code: the
// kind's name, or for an item without a kind of its own the name its code is
// known by ("Unknown" when it has none).
const char* tag_name_for_item(uint8_t kind, uint32_t code);
// The code of the metadata item that carries the tag `name` (ASCII case
// aside), the inverse of tag_name_for_item; false for a name no item has.
bool tag_item_code(const char* name, uint32_t* code);
