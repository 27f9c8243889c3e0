// Every tag value and every picture of an input, read through the add-on's
// own layers (tags/item_values.h): the tag block keeps one value an item and
// its bytes as stored, which suits a player, while a converted file should
// keep all of them in the words other programs use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/source.h"

namespace tool {

struct Picture {
  std::string mime;  // "image/jpeg", "image/png", "image/gif", "image/bmp" or ""
  uint64_t offset = 0;
  uint64_t size = 0;
  // From the image's own header; 0 when it does not say.
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;   // bits a pixel
  uint32_t colors = 0;  // of an indexed image
};

struct Metadata {
  // The add-on's tag names with every value: numbers as numbers (Compilation
  // "1", Tempo "120"), one pair per value of an item with several.
  Tags tags;
  std::vector<Picture> pictures;  // in file order
};

// Reads `input` (a path or "-"); false when it cannot be read as a file (a
// URL), and the caller keeps the stream's own tags.
bool read_metadata(const std::string& input, Metadata* metadata);

// The size of a local file or of standard input; false for what cannot be
// read as a file (a URL).
bool input_size(const std::string& input, uint64_t* size);

// The picture's bytes; false when they cannot be read.
bool read_picture(const std::string& input, const Picture& picture, std::vector<uint8_t>* bytes);

// Width, height and depth from the first bytes of a JPEG, PNG, GIF or BMP.
void picture_dimensions(const uint8_t* head, size_t size, Picture* picture);

// The Vorbis comment name for a tag ("Track" -> TRACKNUMBER, "MusicBrainz
// Track Id" -> MUSICBRAINZ_TRACKID); any other name in capitals.
std::string vorbis_name(const std::string& tag);
// The tag a Vorbis comment name stands for in the table of vorbis_name (any
// case: COMPOSER -> "Writer", MUSICBRAINZ_TRACKID -> "MusicBrainz Track
// Id"), or empty for a name outside it.
std::string tag_for_vorbis_name(const std::string& vorbis);

}  // namespace tool
