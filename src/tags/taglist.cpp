#include "tags/taglist.h"

#include <cstring>

#include "common/alloc.h"

// A block's header; its `size` text bytes follow it.
struct TagTextBlock {
  TagTextBlock* next;
  size_t size;
  size_t used;
};

namespace {

char* block_bytes(TagTextBlock* block) {
  return reinterpret_cast<char*>(block + 1);
}

constexpr size_t kLargestTextBlock = 16384;

// The array grows by half, so a list of many items is copied a constant
// number of times per item and holds at most half again what it needs; its
// capacity follows from `count` alone.
uint32_t capacity_for(uint32_t count) {
  if (count == 0) return 0;
  uint32_t capacity = 4;
  while (capacity < count) capacity += capacity / 2;
  return capacity;
}

// Room for `bytes` more text bytes: in the newest block, or in a new one as
// large as the blocks so far (at most kLargestTextBlock, at least `bytes`).
// Blocks thus double up to that size, so there are few of them; a block is
// left with an unused tail only for texts that did not fit in it, so the
// tails left behind are smaller than the texts held, and the newest block's
// free room is at most one largest block or the texts held.
char* text_room(TagList* list, size_t bytes) {
  TagTextBlock* newest = list->texts;
  if (newest != nullptr && newest->size - newest->used >= bytes) {
    return block_bytes(newest) + newest->used;
  }
  size_t held = 0;
  for (const TagTextBlock* b = newest; b != nullptr && held < kLargestTextBlock; b = b->next) {
    held += b->size;
  }
  size_t size = held < kLargestTextBlock ? held : kLargestTextBlock;
  if (size < bytes) size = bytes;
  if (size > SIZE_MAX - sizeof(TagTextBlock)) return nullptr;
  auto* block = static_cast<TagTextBlock*>(mem_alloc(sizeof(TagTextBlock) + size));
  if (block == nullptr) return nullptr;
  block->next = newest;
  block->size = size;
  block->used = 0;
  list->texts = block;
  return block_bytes(block);
}

}  // namespace

bool taglist_add(TagList* list, const char* name, const char* value) {
  if (name == nullptr || value == nullptr || name[0] == '\0' || value[0] == '\0') return false;
  if (list->count >= UINT32_MAX / 2) return false;
  const size_t name_bytes = std::strlen(name) + 1;
  const size_t value_bytes = std::strlen(value) + 1;
  if (name_bytes > SIZE_MAX - value_bytes) return false;
  const uint32_t capacity = capacity_for(list->count);
  if (list->count + 1 > capacity) {
    const uint32_t grown_capacity = capacity_for(list->count + 1);
    size_t bytes = 0;
    if (!mem_size_mul(grown_capacity, sizeof(TagPair), &bytes)) return false;
    auto* grown = static_cast<TagPair*>(mem_resize(list->pairs, bytes));
    if (grown == nullptr) return false;
    list->pairs = grown;
  }
  char* room = text_room(list, name_bytes + value_bytes);
  if (room == nullptr) return false;
  std::memcpy(room, name, name_bytes);
  std::memcpy(room + name_bytes, value, value_bytes);
  list->texts->used += name_bytes + value_bytes;
  list->pairs[list->count] = TagPair{room, room + name_bytes};
  ++list->count;
  return true;
}

void taglist_clear(TagList* list) {
  while (list->texts != nullptr) {
    TagTextBlock* next = list->texts->next;
    mem_free(list->texts);
    list->texts = next;
  }
  mem_free(list->pairs);
  list->pairs = nullptr;
  list->count = 0;
}
