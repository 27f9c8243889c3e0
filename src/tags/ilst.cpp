#include "tags/ilst.h"

#include <cstdio>
#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"
#include "container/atom.h"
#include "tags/taglist.h"
#include "tags/text_pairs.h"

namespace {

// The start of a key that has named an item (no text starts there: the texts
// take less than 4 GiB).
constexpr uint32_t kKeyTaken = UINT32_MAX;

// What one list's walk reads from and writes to.
struct ListWalk {
  const ByteSource* file;
  uint64_t file_size;
  TagList* tags;
  CoverSearch* cover;  // null once the first cover item is met, or when not wanted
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
  (void)taglist_add(tags, name, text);
}

// The data child of `item`, whose body of `body` bytes starts at `body_at`.
void read_data(const ListWalk* walk, Item* item, uint64_t body_at, uint64_t body) {
  const ByteSource* file = walk->file;
  TagList* tags = walk->tags;
  const uint32_t type = atom_read_u32(file) & 0xFFFFFF;  // and flags
  (void)atom_read_u32(file);                             // locale
  switch (item->kind) {
    case kAtomGnre:
    case kAtomTmpo: {
      if (body < 10) return;
      const uint16_t number = atom_read_u16(file);
      if (item->kind == kAtomTmpo) {
        char text[16];
        std::snprintf(text, sizeof text, "%.5u BPM", static_cast<unsigned>(number));
        (void)taglist_add(tags, "Tempo", text);
      } else if (const char* genre = genre_name(number); genre != nullptr) {
        (void)taglist_add(tags, "Genre", genre);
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
      // Only a picture the file holds whole is a cover: a child may claim
      // bytes past the end of a cut file.
      const uint64_t file_size = walk->file_size;
      const bool held = body >= 8 && body_at <= file_size && body <= file_size - body_at;
      item->value = body < 8 ? nullptr : read_text(walk, body - 8);
      if (item->kind == kAtomCovr && walk->cover != nullptr && !walk->cover->item_met) {
        // The value read holds the picture's first bytes: nothing more is read.
        walk->cover->item_met = true;
        if (held) {
          walk->cover->cover =
              CoverPlace{body_at + 8, body - 8, item_cover_type(type, item->value, body - 8), true};
        }
      }
      return;
  }
}

void add_item(TagList* tags, const Item& item, ItemKeys* keys) {
  if (item.value == nullptr) return;
  if (item.name != nullptr) {
    (void)taglist_add(tags, item.name, item.value);
  } else if (item.kind != kAtomCovr) {
    const char* key = item.kind == kAtomOther ? item_keys_take(keys, item.code) : nullptr;
    (void)taglist_add(tags, key != nullptr ? key : tag_name_for_item(item.kind, item.code),
                      item.value);
  }
}

}  // namespace

// The well-known types of a data atom that holds a picture.
constexpr uint32_t kTypeGif = 12;
constexpr uint32_t kTypeJpeg = 13;
constexpr uint32_t kTypePng = 14;
constexpr uint32_t kTypeBmp = 27;

CoverType item_cover_type(uint32_t code, const char* head, uint64_t length) {
  uint8_t magic[4] = {};
  if (head != nullptr && length >= 4) std::memcpy(magic, head, 4);
  if (code == kTypeJpeg || (magic[0] == 0xFF && magic[1] == 0xD8)) return CoverType::kJpeg;
  if (code == kTypePng || std::memcmp(magic, "\x89PNG", 4) == 0) return CoverType::kPng;
  if (code == kTypeGif || std::memcmp(magic, "GIF8", 4) == 0) return CoverType::kGif;
  if (code == kTypeBmp || (magic[0] == 'B' && magic[1] == 'M')) return CoverType::kBmp;
  return CoverType::kUnknown;
}

void item_keys_clear(ItemKeys* keys) {
  mem_free(keys->texts);
  mem_free(keys->starts);
  *keys = ItemKeys{};
}

void item_keys_read(const ByteSource* file, uint32_t body_size, uint64_t file_size,
                    ItemKeys* keys) {
  item_keys_clear(keys);
  // Version and flags, the entry count, then entries of a 32-bit size, a
  // namespace and the key's text: at least 8 bytes each.
  if (body_size <= 8 || body_size > atom_bytes_left(file, file_size)) return;
  (void)atom_read_u32(file);
  const uint32_t claimed = atom_read_u32(file);
  const uint32_t entry_bytes = body_size - 8;
  const uint32_t count = claimed < entry_bytes / 8 ? claimed : entry_bytes / 8;
  if (count == 0) return;
  auto* texts = static_cast<char*>(mem_alloc(entry_bytes));
  auto* starts = static_cast<uint32_t*>(mem_alloc_zeroed(count, sizeof(uint32_t)));
  if (texts == nullptr || starts == nullptr ||
      atom_read_bytes(file, entry_bytes, texts) != entry_bytes) {
    mem_free(texts);
    mem_free(starts);
    return;
  }
  // Each text moves to the front in place, ended by a 0 byte: it takes one
  // byte more than its text but 8 fewer than its entry, so the writing never
  // overtakes the reading.
  uint32_t in = 0;
  uint32_t out = 0;
  uint32_t n = 0;
  while (n < count && entry_bytes - in >= 8) {
    const uint32_t size = load_be32(reinterpret_cast<const uint8_t*>(texts) + in);
    if (size < 8 || size > entry_bytes - in) break;
    const char* text = texts + in + 8;
    uint32_t length = 0;
    while (length < size - 8 && text[length] != '\0') ++length;
    std::memmove(texts + out, text, length);
    texts[out + length] = '\0';
    starts[n++] = out;
    out += length + 1;
    in += size;
  }
  keys->texts = texts;
  keys->starts = starts;
  keys->count = n;
}

const char* item_keys_take(ItemKeys* keys, FourCC code) {
  if (keys == nullptr || keys->count == 0) return nullptr;
  uint8_t bytes[4];
  std::memcpy(bytes, &code, sizeof bytes);
  const uint32_t index = load_be32(bytes);
  if (index == 0 || index > keys->count || keys->starts[index - 1] == kKeyTaken) return nullptr;
  const char* text = keys->texts + keys->starts[index - 1];
  keys->starts[index - 1] = kKeyTaken;
  return text[0] != '\0' ? text : nullptr;
}

void ilst_parse(const ByteSource* file, const ItemListPlace* place, ItemKeys* keys, TagList* tags,
                CoverSearch* cover) {
  const ListWalk list{file, place->file_size, tags, cover};
  const ListWalk* walk = &list;
  const uint64_t list_end = place->end;
  const uint64_t list_start = atom_tell(file);
  // An item that claims more than its list holds is read up to the list's
  // end only: its children and texts must lie inside the list.
  AtomChildren items =
      atom_children(file, list_start < list_end ? list_end - list_start : 0, ChildRule::kLastCut);
  AtomChild header;
  uint64_t item_start = list_start;
  uint64_t consumed = 0;
  do {
    // An item that cannot hold its own header, or whose end no position can
    // name, leaves nothing to walk on from: the list ends.
    if (!atom_next_child(&items, &header) || header.claimed > UINT64_MAX - item_start) return;
    const uint64_t item_end = item_start + header.size;

    Item item{header.kind, header.code, nullptr, nullptr, false};
    AtomChildren children = atom_children(file, header.size - header.header_length);
    AtomChild child;
    uint64_t child_start = item_start + header.header_length;
    while (atom_next_child(&children, &child)) {
      const uint64_t child_body = child.size - child.header_length;
      if (!item.taken) {
        if (child.kind == kAtomData) {
          read_data(walk, &item, child_start + child.header_length, child_body);
        } else if (child.kind == kAtomName) {
          (void)atom_read_u32(file);  // version and flags
          mem_free(item.name);
          item.name = child_body < 4 ? nullptr : read_text(walk, child_body - 4);
        }
      }
      child_start += child.size;
      (void)atom_seek(file, child_start);
    }

    add_item(tags, item, keys);
    mem_free(item.value);
    mem_free(item.name);
    (void)atom_seek(file, item_end);
    item_start = item_end;
    consumed += header.size;
  } while (consumed < place->byte_count);
}

void item_list_read(void* user, const ByteSource* file, const ItemListPlace* place) {
  auto* reading = static_cast<ItemListReading*>(user);
  if (place->text_pairs) {
    text_pairs_read(file, place, reading->tags);
    return;
  }
  if (place->keys_size != 0 && place->keys_position != reading->keys_position) {
    const uint64_t list_start = atom_tell(file);
    item_keys_clear(&reading->keys);
    reading->keys_position = place->keys_position;
    if (atom_seek(file, place->keys_position)) {
      item_keys_read(file, place->keys_size, place->file_size, &reading->keys);
    }
    if (!atom_seek(file, list_start)) return;
  }
  ilst_parse(file, place, place->keys_size != 0 ? &reading->keys : nullptr, reading->tags,
             &reading->cover);
}

void item_list_reading_clear(ItemListReading* reading) {
  item_keys_clear(&reading->keys);
  reading->keys_position = 0;
}
