#include "tags/taglist.h"

#include <cstring>

#include "common/alloc.h"

namespace {

// The array grows in powers of two, so a list of many items is not copied
// once per item; its capacity follows from `count` alone.
uint32_t capacity_for(uint32_t count) {
  if (count == 0) return 0;
  uint32_t capacity = 4;
  while (capacity < count) capacity *= 2;
  return capacity;
}

char* copy_text(const char* text) {
  const size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(mem_alloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace

int taglist_add(TagList* list, const char* name, const char* value) {
  if (name == nullptr || value == nullptr || name[0] == '\0' || value[0] == '\0') return 0;
  if (list->count >= UINT32_MAX / 2) return 0;
  const uint32_t capacity = capacity_for(list->count);
  if (list->count + 1 > capacity) {
    const uint32_t grown_capacity = capacity_for(list->count + 1);
    size_t bytes = 0;
    if (!mem_size_mul(grown_capacity, sizeof(TagPair), &bytes)) return 0;
    auto* grown = static_cast<TagPair*>(mem_resize(list->pairs, bytes));
    if (grown == nullptr) return 0;
    list->pairs = grown;
  }
  TagPair& pair = list->pairs[list->count];
  pair.name = copy_text(name);
  pair.value = copy_text(value);
  if (pair.name == nullptr || pair.value == nullptr) {
    mem_free(pair.name);
    mem_free(pair.value);
    pair.name = nullptr;
    pair.value = nullptr;
    return 0;
  }
  ++list->count;
  return 1;
}

void taglist_clear(TagList* list) {
  for (uint32_t i = 0; i < list->count; ++i) {
    mem_free(list->pairs[i].name);
    mem_free(list->pairs[i].value);
  }
  mem_free(list->pairs);
  list->pairs = nullptr;
  list->count = 0;
}
