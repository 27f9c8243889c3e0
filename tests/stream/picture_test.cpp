// The cover picture through the add-on's get_length modes and the stand-in:
// its type, place and bytes from every source that can go back, read in the
// middle of playback without moving it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/addon.h"
#include "support/fixtures.h"
#include "support/open_stream.h"
#include "support/paths.h"
#include "zova/host_table.h"
#include "zova/standin.h"

namespace {

// One file and what its cover should be. The picture is kept as a separate file, so it can be
// compared byte for byte with what the add-on reports.
struct PictureCase {
  const char* fixture;
  const char* picture;  // the file's first picture, as stored; null: none
  uint32_t type;
};

// The last entry has no cover and takes the test through its failure path.
const PictureCase kCases[] = {
    {"tool/cover_jpeg.m4a", "tool/cover.jpg", ZOVA_PICTURE_JPEG},  // AtomicParsley
    {"tool/cover_png.m4a", "tool/cover.png", ZOVA_PICTURE_PNG},    // mutagen, PNG then JPEG
    {"tool/s24_mono.m4a", nullptr, 0},
};

class StreamPicture : public ::testing::TestWithParam<SourceKind> {};

// For each file, a plain decode from memory gives the reference. The stream under test is then
// read in two parts with the picture calls between them, and the joined parts must equal that
// reference.
TEST_P(StreamPicture, TheCoverComesWithItsTypeAndBytesAndPlaybackGoesOn) {
  ASSERT_NE(addon_plugin(), 0u);
  for (const PictureCase& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const std::vector<uint8_t> bytes = read_file_bytes(fixture_path(c.fixture));
    const auto whole_source = open_stream(SourceKind::memory, bytes);
    ASSERT_NE(whole_source->stream, 0u) << zova_error();
    const StreamOutput whole = read_to_end(whole_source->stream);
    zova_stream_free(whole_source->stream);

    const auto source = open_stream(GetParam(), bytes);
    ASSERT_NE(source->stream, 0u) << zova_error();
    ZovaPicture picture{};
    // 64 KiB, which has to be at least as large as each expected picture for the full copy below
    // to succeed.
    std::vector<uint8_t> got(1 << 16);
    if (c.picture == nullptr) {
      // With no cover both calls return 0, and the error says that it is not available rather than
      // that the call was wrong.
      EXPECT_EQ(zova_stream_picture(source->stream, &picture), 0);
      EXPECT_EQ(zova_error(), ZOVA_ERROR_NOT_AVAILABLE);
      EXPECT_EQ(zova_stream_picture_bytes(source->stream, got.data(), got.size()), 0u);
      zova_stream_free(source->stream);
      continue;
    }
    const std::vector<uint8_t> expected = read_file_bytes(fixture_path(c.picture));
    ASSERT_NE(zova_stream_picture(source->stream, &picture), 0) << zova_error();
    EXPECT_EQ(picture.type, c.type);
    EXPECT_EQ(picture.size, expected.size());
    // The offset is used as an index into the file's own bytes, and this holds for each kind of
    // source, those opened at an offset included.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + picture.offset));

    // Halfway through playback: the bytes, and the rest plays as it would have.
    std::vector<uint8_t> first(whole.bytes.size() / 2 / 4 * 4);
    ASSERT_EQ(zova_stream_read(source->stream, first.data(), static_cast<uint32_t>(first.size())),
              first.size());
    // A buffer one byte too small is refused as a whole instead of being filled in part. Downloads
    // give the same error here, so the size is judged before the question of whether the bytes can
    // be reached.
    EXPECT_EQ(zova_stream_picture_bytes(source->stream, got.data(), expected.size() - 1), 0u);
    EXPECT_EQ(zova_error(), ZOVA_ERROR_ILLEGAL_PARAMETER);
    const uint64_t copied = zova_stream_picture_bytes(source->stream, got.data(), got.size());
    // A download cannot go back for the bytes, yet its type, size and offset were still reported
    // above.
    if (is_download(GetParam())) {
      EXPECT_EQ(copied, 0u);
      EXPECT_EQ(zova_error(), ZOVA_ERROR_NOT_AVAILABLE);
    } else {
      ASSERT_EQ(copied, expected.size()) << zova_error();
      // Cut to the picture's size, because the comparison of vectors compares their lengths too.
      got.resize(expected.size());
      EXPECT_TRUE(got == expected);
    }
    const StreamOutput rest = read_to_end(source->stream);
    source->end_download();
    zova_stream_free(source->stream);
    // If a picture call had moved the read position or dropped decoded output, the joined bytes
    // would differ from the reference in content or length.
    first.insert(first.end(), rest.bytes.begin(), rest.bytes.end());
    EXPECT_TRUE(rest.ended);
    EXPECT_TRUE(first == whole.bytes) << "playback moved";
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, StreamPicture,
                         ::testing::Values(SourceKind::memory, SourceKind::memory_offset,
                                           SourceKind::local, SourceKind::local_offset,
                                           SourceKind::user, SourceKind::url,
                                           SourceKind::host_local),
                         [](const auto& param) { return std::string(source_name(param.param)); });

}  // namespace
