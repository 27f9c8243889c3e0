// The metadata item list alone: the input is the list's body, read through a
// memory file of the host, then turned into the tag block.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/alloc.h"
#include "container/movie.h"
#include "host/binding.h"
#include "stream/stream.h"
#include "tags/ilst.h"
#include "tags/tag_block.h"
#include "zova/standin.h"

// Parses each input into a fresh stack record and traps when its tag list or block breaks a rule.
// The binding made once at startup comes first, because host_table opens the file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  module_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The 1 MiB cap also keeps the uint32_t casts of size exact.
  if (size == 0 || size > (1u << 20)) return 0;
  HostFile file = host_table->file_open(1, data, 0, size, 0, 0);
  if (file == nullptr) return 0;

  AlacStream record{};
  ParseContext context{};
  context.file = file;
  context.info = &record.info;
  context.media_data_position = 0xFFFFFFFF;
  context.file_size = static_cast<uint32_t>(size);
  ilst_parse(&context, static_cast<uint32_t>(size));

  const TagList& tags = record.info.tags;
  if (tags.count != 0 && tags.pairs == nullptr) __builtin_trap();
  for (uint32_t i = 0; i < tags.count; ++i) {
    if (tags.pairs[i].name[0] == '\0' || tags.pairs[i].value[0] == '\0') __builtin_trap();
  }
  tag_block_build(&record);
  if (const char* block = get_tags(&record, zova::kTagsBlock); block != nullptr) {
    size_t at = 0;
    // An empty entry ends the walk: for "a=b", "c=d" and the closing 0, at goes 0, 4, 8 and stops.
    while (block[at] != '\0') {
      if (std::strchr(block + at, '=') == nullptr) __builtin_trap();
      at += std::strlen(block + at) + 1;
    }
  }
  // Freed only after the walk, which still reads the block.
  movie_info_clear(&record.info);
  mem_free(record.tag_block);
  host_table->file_close(file);
  return 0;
}
