// Where the cover picture lies: the first "covr" item's first "data" child,
// typed by its type code or else by its first bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/parse_helpers.h"
#include "support/atom_builder.h"
#include "support/fixtures.h"
#include "tags/ilst.h"
#include "tags/taglist.h"

namespace {

constexpr size_t kLead = 16;

// The cover of one item list at offset kLead of a file of `file_size` bytes
// (default: the list's end).
CoverPlace cover_of(const std::vector<Atom>& items, uint64_t file_size = 0) {
  const Bytes list = serialize_all(items);
  Bytes bytes(kLead, 0x55);
  bytes.insert(bytes.end(), list.begin(), list.end());
  MemoryFile file(bytes);
  file.seek(kLead);
  const ByteSource source = file.source();
  ItemListPlace place{};
  place.byte_count = list.size();
  place.end = bytes.size();
  place.file_size = file_size != 0 ? file_size : bytes.size();
  TagList tags{};
  CoverSearch search{};
  ilst_parse(&source, &place, nullptr, &tags, &search);
  taglist_clear(&tags);
  return search.cover;
}

Atom covr(std::vector<Atom> children) {
  return item("covr", std::move(children));
}

Bytes text_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The picture of a single covr item starts after the item's header, the data
// child's header and its type and locale words.
constexpr uint64_t kPictureAt = kLead + 8 + 8 + 8;

TEST(Cover, TheFirstTypeItsCodeOrItsFirstBytesName) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2};
  const Bytes png = text_bytes("\x89PNG\r\n");
  const struct {
    const char* name;
    Bytes picture;
    uint32_t code;
    CoverType type;
  } cases[] = {
      {"JPEG bytes", jpeg, 0, CoverType::kJpeg},
      {"PNG bytes", png, 0, CoverType::kPng},
      {"GIF bytes", text_bytes("GIF89a"), 0, CoverType::kGif},
      {"BMP bytes", {'B', 'M', 0x10, 0, 0, 0}, 0, CoverType::kBmp},
      {"other bytes", text_bytes("RIFF...."), 0, CoverType::kUnknown},
      {"PNG bytes coded JPEG", png, 13, CoverType::kJpeg},
      // JPEG comes first, named by its code or its bytes.
      {"JPEG bytes coded PNG", jpeg, 14, CoverType::kJpeg},
      {"GIF bytes coded PNG", text_bytes("GIF89a"), 14, CoverType::kPng},
      {"coded GIF", text_bytes("xxxx"), 12, CoverType::kGif},
      {"coded BMP", text_bytes("xxxx"), 27, CoverType::kBmp},
      {"JPEG bytes coded as text", jpeg, 1, CoverType::kJpeg},
      // Fewer than four bytes are not looked at.
      {"three bytes", {'B', 'M', 0}, 0, CoverType::kUnknown},
      {"no bytes", {}, 0, CoverType::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CoverPlace cover = cover_of({covr({data_atom(c.picture, c.code)})});
    ASSERT_TRUE(cover.present);
    EXPECT_EQ(cover.offset, kPictureAt);
    EXPECT_EQ(cover.size, c.picture.size());
    EXPECT_EQ(cover.type, c.type);
  }
}

TEST(Cover, OnlyTheFirstCoverItemsFirstDataChildCounts) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  const Bytes png = text_bytes("\x89PNG....");
  const Atom first = covr({data_atom(png, 0), data_atom(jpeg, 0)});
  CoverPlace cover = cover_of({text_item("\xA9nam", "x"), first, covr({data_atom(jpeg, 0)})});
  ASSERT_TRUE(cover.present);
  EXPECT_EQ(cover.offset, text_item("\xA9nam", "x").length() + kPictureAt);
  EXPECT_EQ(cover.size, png.size());
  EXPECT_EQ(cover.type, CoverType::kPng);
  // A name child before the data child is passed over.
  cover = cover_of({covr({name_atom("front"), data_atom(jpeg, 0)})});
  ASSERT_TRUE(cover.present);
  EXPECT_EQ(cover.offset, name_atom("front").length() + kPictureAt);
  EXPECT_EQ(cover.type, CoverType::kJpeg);
  // A first data child too short for its type and locale: no cover, whatever follows.
  cover =
      cover_of({covr({leaf("data", Bytes(4, 0)), data_atom(jpeg, 0)}), covr({data_atom(jpeg)})});
  EXPECT_FALSE(cover.present);
  EXPECT_FALSE(cover_of({text_item("\xA9nam", "x")}).present);
}

TEST(Cover, NothingIsReadOutsideTheChildOrTheFile) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 9, 9, 9, 9};
  // A data child claiming more than its item holds is no child.
  EXPECT_FALSE(cover_of({covr({with_size(data_atom(jpeg, 0), 4096)})}).present);
  // A picture the file cannot hold whole is no cover: its place would lie
  // outside the file.
  EXPECT_FALSE(cover_of({covr({data_atom(jpeg, 0)})}, kPictureAt + 4).present);
  EXPECT_FALSE(cover_of({covr({data_atom(jpeg, 0)})}, kPictureAt + jpeg.size() - 1).present);
  // One the file holds to its last byte is.
  const CoverPlace whole = cover_of({covr({data_atom(jpeg, 0)})}, kPictureAt + jpeg.size());
  ASSERT_TRUE(whole.present);
  EXPECT_EQ(whole.offset, kPictureAt);
  EXPECT_EQ(whole.size, jpeg.size());
  EXPECT_EQ(whole.type, CoverType::kJpeg);
}

// The committed files with a cover, as the tool's cover command finds it
// (moov/udta/meta/ilst/covr/data, the first of each): offset and size checked
// against a walk of our own and the bytes the command writes.
TEST(Cover, FixturesCoversLieWhereTheToolFindsThem) {
  const struct {
    const char* name;
    bool present;
    uint64_t offset;
    uint64_t size;
    CoverType type;
    const char* picture;  // the picture file written into it, when committed
  } cases[] = {
      {"tool/cover_jpeg.m4a", true, 2730, 225, CoverType::kJpeg, "tool/cover.jpg"},
      {"tool/cover_png.m4a", true, 730, 94, CoverType::kPng, "tool/cover.png"},
      {"container/tagged_mutagen.m4a", true, 24438, 12, CoverType::kJpeg, nullptr},
      {"container/tags_atomicparsley.m4a", true, 3498, 69, CoverType::kPng, nullptr},
      {"container/tags_mutagen.m4a", true, 1447, 69, CoverType::kPng, nullptr},
      {"container/tags_kid3.m4a", false, 0, 0, CoverType::kUnknown, nullptr},
      {"container/tags_ffmpeg.m4a", false, 0, 0, CoverType::kUnknown, nullptr},
      {"container/plain.m4a", false, 0, 0, CoverType::kUnknown, nullptr},
      {"tool/s24_mono.m4a", false, 0, 0, CoverType::kUnknown, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = read_file_bytes(fixture_path(c.name));
    const auto run = run_parse(bytes);
    const CoverPlace& cover = run->lists.cover.cover;
    ASSERT_EQ(cover.present, c.present);
    if (!c.present) continue;
    EXPECT_EQ(cover.offset, c.offset);
    EXPECT_EQ(cover.size, c.size);
    EXPECT_EQ(cover.type, c.type);
    if (c.picture != nullptr) {
      const Bytes picture = read_file_bytes(fixture_path(c.picture));
      ASSERT_LE(cover.offset + cover.size, bytes.size());
      EXPECT_EQ(Bytes(bytes.begin() + static_cast<ptrdiff_t>(cover.offset),
                      bytes.begin() + static_cast<ptrdiff_t>(cover.offset + cover.size)),
                picture);
    }
  }
}

}  // namespace
