// Cover art of an M4A file: the add-on's tag block carries none, so the tool
// reads the picture's place from the file's metadata item list itself.
#pragma once

#include <cstdint>
#include <string>

#include "args.h"

namespace tool {

struct CoverArt {
  bool present = false;
  std::string type;     // "jpeg", "png", "gif", "bmp" or "unknown"
  uint64_t offset = 0;  // of the picture's bytes in the file
  uint64_t size = 0;
};

// Finds the first picture of moov/udta/meta/ilst/covr. False with `error` set
// when the file cannot be read; a file without a picture gives present = false.
bool cover_find(const std::string& path, CoverArt* cover, std::string* error);

// The extension of a picture type, with its dot.
const char* cover_extension(const std::string& type);

int run_cover(const CoverOptions& options);

}  // namespace tool
