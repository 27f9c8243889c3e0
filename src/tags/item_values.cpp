#include "tags/item_values.h"

#include <cstring>

#include "common/alloc.h"
#include "tags/text_pairs.h"

namespace {

// The data type of UTF-8 text.
constexpr uint32_t kUtf8Type = 1;

// A name of `count` bytes at the current position, or null when the file
// cannot hold that many more bytes.
char* read_name(const ByteSource* file, uint64_t count, uint64_t file_size) {
  if (count >= UINT32_MAX || count > atom_bytes_left(file, file_size)) return nullptr;
  return atom_read_string(file, static_cast<uint32_t>(count));
}

// One item whose body of `body` bytes starts at `body_at`: its name first,
// wherever its "name" child lies, then each data child in turn.
void visit_item(ItemValueVisitor* visitor, const ByteSource* file, const ItemListPlace* place,
                const AtomChild& header, uint64_t body_at, uint64_t body) {
  char* name = nullptr;
  AtomChildren children = atom_children(file, body);
  AtomChild child;
  uint64_t child_start = body_at;
  bool has_data = false;
  while (atom_next_child(&children, &child)) {
    const uint64_t child_body = child.size - child.header_length;
    if (child.kind == kAtomName && child_body >= 4) {
      (void)atom_read_u32(file);  // version and flags
      mem_free(name);
      name = read_name(file, child_body - 4, place->file_size);
    }
    has_data = has_data || child.kind == kAtomData;
    child_start += child.size;
    (void)atom_seek(file, child_start);
  }
  const bool by_index = header.kind == kAtomOther && place->keys_size != 0;
  const char* key = by_index && has_data ? item_keys_take(&visitor->keys, header.code) : nullptr;
  ItemValuePlace value{header.kind, header.code, name != nullptr ? name : key, 0, 0, 0};
  if (has_data && atom_seek(file, body_at)) {
    children = atom_children(file, body);
    child_start = body_at;
    while (atom_next_child(&children, &child)) {
      const uint64_t child_body = child.size - child.header_length;
      // Type and flags, locale, then the value.
      if (child.kind == kAtomData && child_body >= 8) {
        value.type = atom_read_u32(file) & 0xFFFFFF;
        value.offset = child_start + child.header_length + 8;
        value.size = child_body - 8;
        visitor->value(visitor->user, &value);
      }
      child_start += child.size;
      if (!atom_seek(file, child_start)) break;
    }
  }
  mem_free(name);
}

}  // namespace

void item_values_read(void* user, const ByteSource* file, const ItemListPlace* place) {
  auto* visitor = static_cast<ItemValueVisitor*>(user);
  // CAF's text pairs are values of items named by their keys, in UTF-8.
  if (place->text_pairs) {
    const auto pair = [](void* context, const char* name, const char* value, uint64_t offset) {
      auto* v = static_cast<ItemValueVisitor*>(context);
      const ItemValuePlace item{kAtomOther, 0, name, kUtf8Type, offset, std::strlen(value)};
      v->value(v->user, &item);
      return true;
    };
    text_pairs_walk(file, place, TextPairVisitor{pair, visitor});
    return;
  }
  const uint64_t list_start = atom_tell(file);
  if (place->keys_size != 0 && place->keys_position != visitor->keys_position) {
    item_keys_clear(&visitor->keys);
    visitor->keys_position = place->keys_position;
    if (atom_seek(file, place->keys_position))
      item_keys_read(file, place->keys_size, place->file_size, &visitor->keys);
    if (!atom_seek(file, list_start)) return;
  }
  AtomChildren items = atom_children(file, list_start < place->end ? place->end - list_start : 0,
                                     ChildRule::kLastCut);
  AtomChild header;
  uint64_t item_start = list_start;
  uint64_t consumed = 0;
  while (consumed < place->byte_count && atom_next_child(&items, &header) &&
         header.claimed <= UINT64_MAX - item_start) {
    visit_item(visitor, file, place, header, item_start + header.header_length,
               header.size - header.header_length);
    item_start += header.size;
    consumed += header.size;
    if (!atom_seek(file, item_start)) return;
  }
}

void item_values_clear(ItemValueVisitor* visitor) {
  item_keys_clear(&visitor->keys);
  visitor->keys_position = 0;
}
