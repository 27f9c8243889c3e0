#include "tags/ilst.h"

#include <cstdio>

#include "common/alloc.h"
#include "container/atom.h"
#include "tags/taglist.h"

namespace {

// What one list's walk reads from and writes to.
struct ListWalk {
  const ByteSource* file;
  uint64_t file_size;
  TagList* tags;
};

struct Item {
  uint8_t kind;
  FourCC code;
  char* name;
  char* value;
  bool taken;
};

// A text of `count` bytes at the current position, or null when the file
// cannot hold that many more bytes (so a size from the file never allocates
// beyond what the file could back).
char* read_text(const ListWalk* walk, uint64_t count) {
  if (count >= UINT32_MAX || count > atom_bytes_left(walk->file, walk->file_size)) return nullptr;
  return atom_read_string(walk->file, static_cast<uint32_t>(count));
}

void add_number(TagList* tags, const char* name, uint16_t number) {
  char text[8];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(number));
  taglist_add(tags, name, text);
}

// The data child of `item`; `body` is the child's size less its header.
void read_data(const ListWalk* walk, Item* item, uint64_t body) {
  const ByteSource* file = walk->file;
  TagList* tags = walk->tags;
  (void)atom_read_u32(file);  // type and flags
  (void)atom_read_u32(file);  // reserved
  switch (item->kind) {
    case kAtomGnre:
    case kAtomTmpo: {
      if (body < 10) return;
      const uint16_t number = atom_read_u16(file);
      if (item->kind == kAtomTmpo) {
        char text[16];
        std::snprintf(text, sizeof text, "%.5u BPM", static_cast<unsigned>(number));
        taglist_add(tags, "Tempo", text);
      } else if (const char* genre = genre_name(number); genre != nullptr) {
        taglist_add(tags, "Genre", genre);
      }
      item->taken = true;
      return;
    }
    case kAtomTrkn:
    case kAtomDisk: {
      // Reserved word, number, total: taggers write "disk" with just these six
      // payload bytes and "trkn" with two more, which are not needed.
      if (body < 14) return;
      (void)atom_read_u16(file);
      const uint16_t number = atom_read_u16(file);
      const uint16_t total = atom_read_u16(file);
      const bool track = item->kind == kAtomTrkn;
      add_number(tags, track ? "Track" : "Disc", number);
      if (total != 0) add_number(tags, track ? "TotalTracks" : "TotalDiscs", total);
      item->taken = true;
      return;
    }
    default:
      mem_free(item->value);
      item->value = body < 8 ? nullptr : read_text(walk, body - 8);
      return;
  }
}

void add_item(TagList* tags, const Item& item) {
  if (item.value == nullptr) return;
  if (item.name != nullptr) {
    taglist_add(tags, item.name, item.value);
  } else if (item.kind != kAtomCovr) {
    taglist_add(tags, tag_name_for_item(item.kind, item.code), item.value);
  }
}

}  // namespace

void ilst_parse(const ByteSource* file, uint64_t byte_count, uint64_t file_size, TagList* tags) {
  const ListWalk list{file, file_size, tags};
  const ListWalk* walk = &list;
  uint64_t consumed = 0;
  do {
    const uint64_t item_start = atom_tell(file);
    const AtomHeader header = atom_read_header(file);
    // An item that cannot hold its own header, or whose end no position can
    // name, leaves nothing to walk on from: the list ends.
    if (header.size < header.header_length || header.size > UINT64_MAX - item_start) return;
    const uint64_t item_end = item_start + header.size;
    const uint64_t body = header.size - header.header_length;

    Item item{header.kind, header.code, nullptr, nullptr, false};
    uint64_t children = 0;
    while (children < body) {
      const uint64_t child_start = atom_tell(file);
      const AtomHeader child = atom_read_header(file);
      // A child of size 0, one smaller than its header or one reaching past
      // its item ends the item's children.
      if (child.size == 0 || child.size < child.header_length || child.size > body - children) {
        break;
      }
      const uint64_t child_body = child.size - child.header_length;
      if (!item.taken) {
        if (child.kind == kAtomData) {
          read_data(walk, &item, child_body);
        } else if (child.kind == kAtomName) {
          (void)atom_read_u32(file);  // version and flags
          mem_free(item.name);
          item.name = child_body < 4 ? nullptr : read_text(walk, child_body - 4);
        }
      }
      (void)atom_seek(file, child_start + child.size);
      children += child.size;
    }

    add_item(tags, item);
    mem_free(item.value);
    mem_free(item.name);
    (void)atom_seek(file, item_end);
    consumed += header.size;
  } while (consumed < byte_count);
}
