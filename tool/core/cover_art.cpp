/*
 * Finds the cover picture's place in an input and copies that byte range out unchanged. cover_find
 * supplies the offset and size that cover_copy walks, and the type string that cover_extension
 * turns into a suffix, with ".jpg" for anything it does not list.
 */
#include "core/cover_art.h"

#include <algorithm>
#include <vector>

#include "core/inspect.h"
#include "tags/ilst.h"

namespace tool {

const char* cover_type_name(CoverType type) {
  switch (type) {
    case CoverType::kJpeg:
      return "jpeg";
    case CoverType::kPng:
      return "png";
    case CoverType::kGif:
      return "gif";
    case CoverType::kBmp:
      return "bmp";
    case CoverType::kUnknown:
      break;
  }
  return "unknown";
}

const char* cover_extension(const std::string& type) {
  if (type == "png") return ".png";
  if (type == "gif") return ".gif";
  if (type == "bmp") return ".bmp";
  return ".jpg";
}

CoverArt cover_find(InputBytes* bytes) {
  CoverArt cover;
  const CoverPlace place = inspect(bytes, false).cover;
  if (!place.present) return cover;
  cover.present = true;
  cover.offset = place.offset;
  cover.size = place.size;
  cover.type = cover_type_name(place.type);
  return cover;
}

bool cover_copy(const InputBytes& bytes, const CoverArt& cover, OutputFile* output) {
  std::vector<uint8_t> chunk(1 << 16);
  // A picture of 150000 bytes goes out as 65536, 65536 and 18928. Size 0 copies nothing and
  // succeeds; false stands for a failed read only.
  for (uint64_t at = cover.offset, left = cover.size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!bytes.read_at(at, chunk.data(), n)) return false;
    output->write(chunk.data(), n);
    at += n;
    left -= n;
  }
  return true;
}

}  // namespace tool
