/*
 * Serves the input bytes to the chunk walk through a counting read callback, then returns a
 * message for a broken limit on reads, data offset or texts.
 */
#include "chunks_check.h"

#include <cstring>
#include <string>

#include "core/input_chunks.h"

namespace fuzz {

const char* chunks_one(const uint8_t* data, size_t size) {
  size_t reads = 0;
  const tool::ChunkReader read = [&](uint64_t at, uint8_t* to, size_t count) -> size_t {
    ++reads;
    // An offset past the end must return here, because size - at would wrap to a huge count below.
    if (at > size) return 0;
    const size_t n = std::min<uint64_t>(count, size - at);
    std::memcpy(to, data + at, n);
    return n;
  };
  tool::ChunkFacts facts;
  (void)tool::read_chunk_facts(read, size, &facts);
  // A chunk or an INFO field takes at least 8 bytes and at most 3 reads.
  if (reads > 3 * (size / 8) + 64) return "the walk read more than the bytes allow";
  if (facts.has_data && facts.data_offset > size) return "the data starts past the end";
  for (const auto& [code, text] : facts.texts) {
    if (code.size() != 4) return "a text code is not four bytes";
    if (text.empty() || text.size() > 2 * (size_t{1} << 20)) return "a text is empty or too long";
    if (tool::text_as_utf8(text) != text) return "a text is not UTF-8";
  }
  return nullptr;
}

}  // namespace fuzz
