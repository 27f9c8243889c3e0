#include "tags/tag_block.h"

#include <cstring>

#include "common/alloc.h"
#include "tags/taglist.h"

namespace {

// Pairs named "unknown", in any letter case, name nothing a host can show.
[[nodiscard]] bool is_unknown_name(const char* name) {
  static constexpr char kUnknown[] = "unknown";
  for (size_t i = 0; i < sizeof kUnknown; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnknown[i]) return false;
  }
  return true;
}

char* tag_block_none(TagList* list) {
  taglist_clear(list);
  return nullptr;
}

}  // namespace

char* tag_block_from_list(TagList* list) {
  if (list->count == 0) return nullptr;
  // Sized in one pass and allocated once: growing the block entry by entry
  // would copy it once per tag, quadratic in a file that holds many.
  size_t total = 1;
  for (uint32_t p = 0; p < list->count; ++p) {
    const TagPair& pair = list->pairs[p];
    if (is_unknown_name(pair.name)) continue;
    const size_t entry = std::strlen(pair.name) + std::strlen(pair.value) + 2;
    if (__builtin_add_overflow(total, entry, &total)) return tag_block_none(list);
  }
  char* block = total > 1 ? static_cast<char*>(mem_alloc(total)) : nullptr;
  if (block != nullptr) {
    size_t length = 0;
    for (uint32_t p = 0; p < list->count; ++p) {
      const TagPair& pair = list->pairs[p];
      if (is_unknown_name(pair.name)) continue;
      const size_t name_length = std::strlen(pair.name);
      const size_t value_length = std::strlen(pair.value);
      std::memcpy(block + length, pair.name, name_length);
      block[length + name_length] = '=';
      std::memcpy(block + length + name_length + 1, pair.value, value_length);
      length += name_length + value_length + 2;
      block[length - 1] = '\0';
    }
    block[length] = '\0';
  }
  taglist_clear(list);
  return block;
}
