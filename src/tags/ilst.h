// Reads a metadata item list ("ilst") into a tag list, and the "keys" list
// that names the items of lists coded by index.
#pragma once

#include <cstdint>

#include "common/byte_source.h"
#include "container/atom.h"
#include "tags/taglist.h"

// The texts of a "keys" atom, key n (1-based) naming the items coded n.
struct ItemKeys {
  char* texts;       // owned: every key's text followed by a 0 byte
  uint32_t* starts;  // owned: where key n's text starts in `texts`, at index n - 1 (all
                     // ones once the key has named an item)
  uint32_t count;
};

// Reads the "keys" atom whose body (`body_size` bytes) starts at the source's
// position. Keys whose entries do not fit the body, and every key after them,
// are dropped; nothing is read when the file cannot hold the body. Replaces
// whatever `keys` held. Holds at most 1.5 times the body.
void item_keys_read(const ByteSource* file, uint32_t body_size, uint64_t file_size, ItemKeys* keys);
void item_keys_clear(ItemKeys* keys);
// The text of the key that names an item of this code (its four bytes as a
// big-endian index), or null when the code is no index of `keys`, the key's
// text is empty or the key has named an item before: a key names one item
// only, so that a file cannot have a long key copied as the name of every
// item it holds.
const char* item_keys_take(ItemKeys* keys, FourCC code);

enum class CoverType : uint8_t { kUnknown, kJpeg, kPng, kGif, kBmp };

// Where the file's cover picture lies: the picture bytes of the first "data"
// child of the first "covr" item. Its type is the first of JPEG, PNG, GIF and
// BMP that the data atom's type code or the picture's first bytes name.
struct CoverPlace {
  uint64_t offset;
  uint64_t size;
  CoverType type;
  bool present;  // false when the file has no cover, or its first is no picture
};
// The first type a data atom's type code or the picture's first bytes
// (`head` holds `length` of them) name: muxers write pictures with a type code
// of 0 or 1 as well.
CoverType item_cover_type(uint32_t code, const char* head, uint64_t length);

// The cover as the item lists are read; only the first "covr" item counts.
struct CoverSearch {
  CoverPlace cover;
  bool item_met;
};

// Reads items from the source's current position until `place->byte_count`
// bytes of items have been consumed, adding their tags to `tags`; leaves the
// source at the end of the last item read. No item is read past
// `place->end`, no child past its item and no text past its child, whatever
// sizes they claim, nor any text that a file of `place->file_size` bytes could
// not hold. Items coded by index take their names from `keys` (may be null).
// The first cover goes into `cover` (may be null).
void ilst_parse(const ByteSource* file, const ItemListPlace* place, ItemKeys* keys, TagList* tags,
                CoverSearch* cover);

// What the movie parse hands its item lists to (ItemListReader's `read`,
// with an ItemListReading as its user value): each list's tags go into
// `tags`, and each "keys" atom is read once, for all the lists it names.
struct ItemListReading {
  TagList* tags;
  ItemKeys keys;
  uint64_t keys_position;  // of the keys held; 0 when none
  CoverSearch cover;
};
void item_list_read(void* reading, const ByteSource* file, const ItemListPlace* place);
// Frees the keys held; the tags stay.
void item_list_reading_clear(ItemListReading* reading);
