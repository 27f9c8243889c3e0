/*
 * Reads an input's tags and cover pictures out of its container, and maps tag names to Vorbis
 * field names and back. read_metadata works in two passes: the probe reports where each item value
 * lies, and the values are then read from those places and turned into tags or picture
 * descriptions. A picture keeps its offset and size but not its bytes, so read_picture opens the
 * input again to fetch them. vorbis_name and tag_for_vorbis_name search the same table from
 * opposite sides.
 */
#include "core/metadata.h"

#include <algorithm>
#include <cstring>

#include "container/movie.h"
#include "core/cover_art.h"
#include "core/inspect.h"
#include "stream/probe.h"
#include "tags/item_values.h"
#include "tags/taglist.h"

namespace tool {

namespace {

// Where one item value lies in the input. The name is a copy of its own, so a Place stays usable
// after the visitor is cleared.
struct Place {
  uint8_t kind;
  FourCC code;
  std::string name;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
};

// Callback of the item list reader; `user` must be the std::vector<Place> that gathers the
// results. A null name is stored as empty, which item_name takes as having none.
void collect(void* user, const ItemValuePlace* place) {
  static_cast<std::vector<Place>*>(user)->push_back(Place{place->kind, place->code,
                                                          place->name != nullptr ? place->name : "",
                                                          place->type, place->offset, place->size});
}

// A value larger than this is no tag a converted file would want whole.
constexpr uint64_t kValueLimit = uint64_t{1} << 24;
// Enough of a picture to find its dimensions behind a JPEG's EXIF block.
constexpr uint64_t kPictureHead = uint64_t{1} << 18;

// Big-endian integer data types, signed and unsigned.
constexpr uint32_t kTypeSigned = 21;
constexpr uint32_t kTypeUnsigned = 22;

std::string integer_text(const std::string& bytes, bool is_signed) {
  uint64_t value = 0;
  for (char c : bytes) value = value << 8 | static_cast<uint8_t>(c);
  // A negative value shorter than 8 bytes gets its upper bits set: FF FE is 0xFFFE, and with all
  // bits from 16 up it reads as -2. Eight bytes need no filling, and a shift by 64 would be
  // undefined.
  if (is_signed && !bytes.empty() && (static_cast<uint8_t>(bytes[0]) & 0x80) != 0 &&
      bytes.size() < 8) {
    value |= ~uint64_t{0} << (8 * bytes.size());
  }
  return is_signed ? std::to_string(static_cast<int64_t>(value)) : std::to_string(value);
}

bool integer_sized(size_t size) {
  return size == 1 || size == 2 || size == 4 || size == 8;
}

// The item's name: the add-on's, else its own (free-form or by key), else its
// code's characters in capitals.
std::string item_name(const Place& p) {
  if (!p.name.empty()) return p.name;
  const char* known = tag_name_for_item(p.kind, p.code);
  if (std::string(known) != "Unknown") return known;
  std::string code;
  // The code's first character is in its lowest byte, so A9 'x' 'y' 'z' from low to high gives
  // "_XYZ".
  for (int shift = 0; shift < 32; shift += 8) {
    const auto c = static_cast<unsigned char>(p.code >> shift);
    code += static_cast<char>(c == 0xA9 ? '_' : c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return code;
}

void add_value(const Place& p, const std::string& bytes, Tags* tags) {
  // Big-endian and without a bounds check: each case tests the size before it calls this.
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(bytes[at]) << 8 |
                                 static_cast<uint8_t>(bytes[at + 1]));
  };
  switch (p.kind) {
    case kAtomTrkn:
    case kAtomDisk: {
      // The number is in bytes 2 and 3 and the total in 4 and 5: 00 00 00 03 00 0C gives Track 3
      // and TotalTracks 12. A total of 0 means none was given and adds no tag.
      if (bytes.size() < 6) return;
      const bool track = p.kind == kAtomTrkn;
      tags->emplace_back(track ? "Track" : "Disc", std::to_string(u16(2)));
      if (u16(4) != 0)
        tags->emplace_back(track ? "TotalTracks" : "TotalDiscs", std::to_string(u16(4)));
      return;
    }
    case kAtomGnre:
      if (bytes.size() >= 2)
        if (const char* genre = genre_name(u16(0)); genre != nullptr)
          tags->emplace_back("Genre", genre);
      return;
    case kAtomCpil:
    case kAtomTmpo:
      // Taggers write these with a type of 0 or 21; either way a number.
      if (integer_sized(bytes.size())) tags->emplace_back(item_name(p), integer_text(bytes, false));
      return;
    default:
      break;
  }
  if (bytes.empty()) return;
  // A value marked as an integer but of another length, 3 bytes say, is kept as its raw bytes.
  if ((p.type == kTypeSigned || p.type == kTypeUnsigned) && integer_sized(bytes.size()))
    tags->emplace_back(item_name(p), integer_text(bytes, p.type == kTypeSigned));
  else
    tags->emplace_back(item_name(p), bytes);
}

std::string mime_of(CoverType type) {
  return type == CoverType::kUnknown ? "" : std::string("image/") + cover_type_name(type);
}

// Holds 4 bytes at most; the caller makes sure that they are there.
uint32_t be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}
uint32_t le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

// Recognises the format by its leading bytes, not by the type the item claims. Each size test
// covers the furthest byte its branch reads, and fields that cannot be found keep the values they
// had.
void picture_dimensions(const uint8_t* h, size_t size, Picture* pic) {
  if (size >= 26 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0 &&
      std::memcmp(h + 12, "IHDR", 4) == 0) {
    pic->width = be(h + 16, 4);
    pic->height = be(h + 20, 4);
    const uint32_t bits = h[24];
    const uint8_t color = h[25];
    // Samples per pixel by PNG colour type: RGB has 3, grey with alpha 2, RGBA 4, plain grey and
    // palette 1. So 8 bits of type 6 make a depth of 32.
    const uint32_t samples = color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1;
    pic->depth = bits * samples;
    // The most colours a palette of this depth can hold, 256 for 8 bits. The bit count comes from
    // the file, so it is bounded before the shift.
    if (color == 3) pic->colors = bits < 32 ? uint32_t{1} << bits : 0;
  } else if (size >= 13 && std::memcmp(h, "GIF8", 4) == 0) {
    pic->width = le(h + 6, 2);
    pic->height = le(h + 8, 2);
    // The low three bits hold the depth less one: 7 means 8 bits, and 256 colours where the top
    // bit announces a global colour table.
    pic->depth = (h[10] & 7u) + 1;
    if ((h[10] & 0x80) != 0) pic->colors = uint32_t{1} << pic->depth;
  } else if (size >= 30 && h[0] == 'B' && h[1] == 'M') {
    pic->width = le(h + 18, 4);
    const auto height = static_cast<int32_t>(le(h + 22, 4));
    // A BMP stored top row first has a negative height; -480 becomes 480. Negating it as unsigned
    // keeps the lowest int32_t from overflowing.
    pic->height = height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
    pic->depth = le(h + 28, 2);
  } else if (size >= 4 && h[0] == 0xFF && h[1] == 0xD8) {
    // The markers up to the first frame header, which holds the size.
    for (size_t at = 2; at + 4 <= size && h[at] == 0xFF;) {
      const uint8_t marker = h[at + 1];
      const uint32_t length = be(h + at + 2, 2);
      // C4, C8 and CC lie within the range of the frame headers but are other segments, so their
      // bytes must not be read as a size.
      const bool frame =
          marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      // The furthest byte used is at + 9, the component count: 8 bits times 3 components is a
      // depth of 24.
      if (frame && at + 10 <= size) {
        pic->height = be(h + at + 5, 2);
        pic->width = be(h + at + 7, 2);
        pic->depth = uint32_t{h[at + 4]} * h[at + 9];
        return;
      }
      // The length counts its own two bytes, so a smaller one is malformed. The step below adds
      // the two marker bytes: a segment at 2 with length 16 leads to 20.
      if (length < 2) return;
      at += 2 + length;
    }
  }
}

// False only when the input cannot be opened, and `metadata` is then empty. A value that cannot be
// read is skipped and the rest are still gathered.
bool read_metadata(const std::string& input, Metadata* metadata) {
  *metadata = Metadata{};
  InputBytes bytes;
  std::string error;
  if (!bytes.open(input, &error)) return false;
  std::vector<Place> places;
  ItemValueVisitor visitor{&collect, &places, {}, 0};
  const ByteSource source = bytes.source();
  MovieInfo info{};
  (void)stream_probe(&source, false, &info, ItemListReader{&item_values_read, &visitor});
  // The probe's result is not looked at: whatever places were collected by now are used, even if
  // it gave up part way.
  movie_info_clear(&info);
  item_values_clear(&visitor);
  for (const Place& p : places) {
    if (p.kind == kAtomCovr) {
      // At most 256 KiB is read here, enough for the type and dimensions; picture.size still
      // records the full length.
      std::vector<uint8_t> head(static_cast<size_t>(std::min(p.size, kPictureHead)));
      if (p.size == 0 || !bytes.read_at(p.offset, head.data(), head.size())) continue;
      Picture picture;
      picture.mime =
          mime_of(item_cover_type(p.type, reinterpret_cast<const char*>(head.data()), head.size()));
      picture.offset = p.offset;
      picture.size = p.size;
      picture_dimensions(head.data(), head.size(), &picture);
      metadata->pictures.push_back(picture);
      continue;
    }
    // Tested before the string is allocated, so a huge size in the file costs no memory.
    if (p.size > kValueLimit) continue;
    std::string value(static_cast<size_t>(p.size), '\0');
    if (!bytes.read_at(p.offset, value.data(), value.size())) continue;
    add_value(p, value, &metadata->tags);
  }
  return true;
}

namespace {

// The usual Vorbis names of the add-on's tags; any other becomes its name in
// capitals, with what a field name may not hold replaced by '_'.
constexpr struct {
  const char* tag;
  const char* vorbis;
} kVorbisNames[] = {
    {"Title", "TITLE"},
    {"Artist", "ARTIST"},
    {"Album", "ALBUM"},
    {"AlbumArtist", "ALBUMARTIST"},
    {"Writer", "COMPOSER"},
    {"Date", "DATE"},
    {"Genre", "GENRE"},
    {"Comment", "COMMENT"},
    {"Track", "TRACKNUMBER"},
    {"TotalTracks", "TRACKTOTAL"},
    {"Disc", "DISCNUMBER"},
    {"TotalDiscs", "DISCTOTAL"},
    {"Tool", "ENCODER"},
    {"EncodedBy", "ENCODED-BY"},
    {"Tempo", "BPM"},
    {"Copyright", "COPYRIGHT"},
    {"SortTitle", "TITLESORT"},
    {"SortArtist", "ARTISTSORT"},
    {"SortAlbum", "ALBUMSORT"},
    {"SortAlbumArtist", "ALBUMARTISTSORT"},
    {"SortWriter", "COMPOSERSORT"},
    {"Movement", "MOVEMENTNAME"},
    {"Compilation", "COMPILATION"},
    // Free-form items under the names MusicBrainz Picard gives them in both.
    {"MusicBrainz Track Id", "MUSICBRAINZ_TRACKID"},
    {"MusicBrainz Release Track Id", "MUSICBRAINZ_RELEASETRACKID"},
    {"MusicBrainz Album Id", "MUSICBRAINZ_ALBUMID"},
    {"MusicBrainz Artist Id", "MUSICBRAINZ_ARTISTID"},
    {"MusicBrainz Album Artist Id", "MUSICBRAINZ_ALBUMARTISTID"},
    {"MusicBrainz Release Group Id", "MUSICBRAINZ_RELEASEGROUPID"},
    {"MusicBrainz Work Id", "MUSICBRAINZ_WORKID"},
    {"MusicBrainz Disc Id", "MUSICBRAINZ_DISCID"},
    {"MusicBrainz Album Type", "RELEASETYPE"},
    {"MusicBrainz Album Status", "RELEASESTATUS"},
    {"MusicBrainz Album Release Country", "RELEASECOUNTRY"},
    {"MusicBrainz Original Album Id", "MUSICBRAINZ_ORIGINALALBUMID"},
    {"MusicBrainz Original Artist Id", "MUSICBRAINZ_ORIGINALARTISTID"},
    {"MusicBrainz TRM Id", "MUSICBRAINZ_TRMID"},
    {"MusicIP PUID", "MUSICIP_PUID"},
    {"Acoustid Id", "ACOUSTID_ID"},
    {"Acoustid Fingerprint", "ACOUSTID_FINGERPRINT"},
    {"originaldate", "ORIGINALDATE"},
    {"originalyear", "ORIGINALYEAR"},
};

}  // namespace

// The table is matched exactly, case included. Any other name is converted byte by byte, so
// "My=Tag" becomes "MY_TAG" and a two-byte UTF-8 character becomes two underscores.
std::string vorbis_name(const std::string& tag) {
  for (const auto& entry : kVorbisNames)
    if (tag == entry.tag) return entry.vorbis;
  std::string name;
  for (char c : tag) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // A field name is printable ASCII without '='.
    if (byte < 0x20 || byte > 0x7D || c == '=')
      name += '_';
    else
      name += static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte);
  }
  return name;
}

// The way back, ignoring ASCII case: "tracknumber" gives "Track". The table's Vorbis names are all
// in capitals, so raising the argument is enough. Names outside the table give an empty string, as
// the original spelling cannot be recovered from capitals.
std::string tag_for_vorbis_name(const std::string& vorbis) {
  std::string upper;
  for (char c : vorbis) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  for (const auto& entry : kVorbisNames)
    if (upper == entry.vorbis) return entry.tag;
  return "";
}

// Leaves `size` as it was when the input cannot be opened.
bool input_size(const std::string& input, uint64_t* size) {
  InputBytes bytes;
  std::string error;
  if (!bytes.open(input, &error)) return false;
  *size = bytes.size();
  return true;
}

// `picture` must come from read_metadata on the same input, since its offset means nothing in
// another. Sizes above 4 GiB are refused before the buffer grows. `out` is resized before the
// read, so its contents count only when this returns true.
bool read_picture(const std::string& input, const Picture& picture, std::vector<uint8_t>* out) {
  InputBytes bytes;
  std::string error;
  if (!bytes.open(input, &error) || picture.size > (uint64_t{1} << 32)) return false;
  out->resize(static_cast<size_t>(picture.size));
  return bytes.read_at(picture.offset, out->data(), out->size());
}

}  // namespace tool
