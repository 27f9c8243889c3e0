// What encode needs from a WAV, RF64, W64 or AIFF header that libsndfile
// does not hand out: the valid bits and speaker mask of the format chunk,
// AIFF's sample size, the data chunk's stated size, and the text chunks
// (LIST/INFO, NAME, AUTH, "(c) ", ANNO). Bounded and hostile-safe: every size
// is checked against the bytes there are, and the walk is capped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tool {

// Up to `count` bytes at `at` into `to`; the number read (short at the end).
using ChunkReader = std::function<size_t(uint64_t at, uint8_t* to, size_t count)>;

enum class ChunkContainer { unknown, riff, rf64, w64, aiff };

struct ChunkFacts {
  ChunkContainer container = ChunkContainer::unknown;
  bool has_format = false;
  uint32_t channels = 0;
  uint32_t stored_bits = 0;  // a value's bits as stored
  uint32_t block_align = 0;  // bytes a frame: the format chunk's, or AIFF's whole bytes
  // WAVE_FORMAT_EXTENSIBLE's valid bits, or AIFF's sample size; 0 when unsaid.
  uint32_t valid_bits = 0;
  uint32_t channel_mask = 0;  // WAVE_FORMAT_EXTENSIBLE's, else 0
  bool has_data = false;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;  // as stated (for RF64 by its ds64 chunk)
  // The text chunks in file order: the four-character code ("INAM", "NAME",
  // "(c) ") and the text as UTF-8 (Latin-1 when it is not UTF-8 already),
  // up to its first NUL.
  std::vector<std::pair<std::string, std::string>> texts;
};

// Walks the header of a file of `size` bytes; false when it is none of these
// containers.
bool read_chunk_facts(const ChunkReader& read, uint64_t size, ChunkFacts* facts);

// `bytes` as UTF-8: kept when they are UTF-8, else read as Latin-1.
std::string text_as_utf8(const std::string& bytes);

}  // namespace tool
