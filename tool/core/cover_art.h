// Cover art of an M4A file: the add-on's tag block carries none, so the tool
// asks the add-on's reader where the picture lies and copies its bytes.
#pragma once

#include <cstdint>
#include <string>

#include "core/output_file.h"

enum class CoverType : uint8_t;  // tags/ilst.h

namespace tool {

class InputBytes;

struct CoverArt {
  bool present = false;
  std::string type;     // "jpeg", "png", "gif", "bmp" or "unknown"
  uint64_t offset = 0;  // of the picture's bytes in the file
  uint64_t size = 0;
};

// "jpeg", "png", "gif", "bmp" or "unknown".
const char* cover_type_name(CoverType type);

// Finds the first picture of the metadata item list in `bytes`.
CoverArt cover_find(InputBytes* bytes);

// The extension of a picture type, with its dot.
const char* cover_extension(const std::string& type);

// Writes the picture's bytes to `output`; false when they cannot be read.
bool cover_copy(const InputBytes& bytes, const CoverArt& cover, OutputFile* output);

}  // namespace tool
