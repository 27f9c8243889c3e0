// Files the host downloads while they play: the add-on reads only what has
// arrived, counts positions from the media data, and ends up with the bytes
// of the local file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/addon.h"
#include "support/audio_fixtures.h"
#include "support/fixtures.h"
#include "support/open_stream.h"
#include "support/paths.h"
#include "zova/standin_testing.h"

namespace {

// Offset of the first media data byte: the end of the "mdat" header.
uint64_t media_data_start(const std::vector<uint8_t>& file) {
  // The type follows a 4-byte size, so the search begins at 4. A type found at 32 gives 36, the
  // first byte after the header.
  for (size_t i = 4; i + 4 <= file.size(); ++i) {
    if (std::memcmp(file.data() + i, "mdat", 4) == 0) return i + 4;
  }
  // 0 can stand for not found, because a match gives at least 8.
  return 0;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(addon_plugin(), 0u); }
  void TearDown() override { zova_test_set_download(nullptr); }

  // Opens the file as a manual download of which `arrived` bytes are there.
  HostStream open_manual(const std::string& path, uint64_t arrived, uint32_t flags = 0) {
    // In manual mode the bytes beyond initial_bytes come only when the test releases them. The
    // stall and fail offsets are set past the end of any file, as the zeros of the initialiser
    // would name the first byte.
    ZovaDownloadControl control{};
    control.manual = 1;
    control.initial_bytes = arrived;
    control.stall_at = UINT64_MAX;
    control.fail_at = UINT64_MAX;
    zova_test_set_download(&control);
    const HostStream stream =
        zova_stream_open_url(("file://" + path).c_str(), 0, flags, nullptr, nullptr);
    // Cleared before returning, since control is a local variable and later opens must not become
    // manual downloads. Callers read zova_error() after this, so the error of the open has to
    // survive it.
    zova_test_set_download(nullptr);
    return stream;
  }

  // The reference output, from the same file opened with everything there. EXPECT is used because
  // ASSERT cannot return from a function that has a value.
  StreamOutput local(const std::string& path, uint32_t flags = 0) {
    const HostStream stream = zova_stream_open_file(path.c_str(), 0, 0, flags);
    EXPECT_NE(stream, 0u);
    StreamOutput out = read_to_end(stream);
    zova_stream_free(stream);
    return out;
  }
};

TEST_F(Download, FedInSmallStepsGivesTheBytesOfTheLocalFile) {
  for (const AudioFixture& f : audio_fixtures()) {
    // Only files with the movie first can start before their media data has arrived.
    if (!f.moov_first) continue;
    const std::string path = audio_fixture_path(f.file);
    const std::vector<uint8_t> file = read_file_bytes(path);
    const uint64_t header = media_data_start(file);
    ASSERT_GT(header, 0u) << f.file;
    const StreamOutput expected = local(path);

    const HostStream stream = open_manual(path, header);
    ASSERT_NE(stream, 0u) << f.file << " error " << zova_error();
    HostFile source = zova_stream_file(stream);
    ZovaFileState state{};
    ASSERT_NE(zova_file_state(source, &state), 0);
    EXPECT_TRUE(state.download_started);
    EXPECT_EQ(state.download_base, header) << f.file;
    const uint64_t total_frames = f.pcm_frames;
    // The rate covers the whole file, headers included, over its playing time. 500000 bytes
    // holding 441000 frames at 44100 Hz last 10 seconds, so 50000 bytes a second. Multiplying
    // before dividing keeps the fraction of a second.
    EXPECT_EQ(state.byte_rate, static_cast<uint32_t>(file.size() * f.rate / total_frames))
        << f.file;

    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(8192);
    bool ended = false;
    // The guard ends the loop if the stream never does; ended then stays false and the check below
    // fails.
    for (int guard = 0; guard < 1000000 && !ended; ++guard) {
      const uint32_t result = zova_stream_read(stream, buffer.data(), 8192);
      // The result carries the byte count and the end flag in one number, so the flag is masked
      // off before it is used as a length.
      got.insert(got.end(), buffer.begin(), buffer.begin() + (result & ~zova::kStreamEnded));
      ended = (result & zova::kStreamEnded) != 0;
      // More is released only after a read that gave nothing, so the reader runs into the end of
      // the arrived bytes again and again.
      if ((result & ~zova::kStreamEnded) == 0 && !ended) zova_download_release(source, 777);
    }
    EXPECT_TRUE(ended) << f.file;
    EXPECT_TRUE(got == expected.bytes) << f.file;
    zova_stream_free(stream);
  }
}

TEST_F(Download, ReaderWaitsForTheWholeFrameAndTriesTheSameSampleAgain) {
  const AudioFixture& f = audio_fixture(kStereo16Faststart);
  const std::string path = audio_fixture_path(f.file);
  const std::vector<uint8_t> file = read_file_bytes(path);
  const uint64_t header = media_data_start(file);
  const StreamOutput expected = local(path);

  const HostStream stream = open_manual(path, header);
  ASSERT_NE(stream, 0u);
  HostFile source = zova_stream_file(stream);
  std::vector<uint8_t> buffer(4096);
  // Nothing of the first frame has arrived: the first position cannot be reached yet.
  EXPECT_EQ(zova_stream_can_seek(stream, 0, 0), 0);
  EXPECT_EQ(zova_error(), zova::kErrorPosition);
  uint64_t released = 0;
  uint32_t result = 0;
  // A result of 0 without the end flag means wait. Each pass adds one byte, so the loop stops at
  // the first byte count that lets the frame be decoded; the assertion bounds it by the file's
  // size.
  while ((result = zova_stream_read(stream, buffer.data(), 4096)) == 0) {
    ASSERT_LT(released, file.size());
    zova_download_release(source, 1);
    ++released;
    if (released == 1) {
      // One byte of the frame makes its position reachable, though reads still give nothing until
      // the frame is complete.
      EXPECT_EQ(zova_stream_can_seek(stream, 0, 0), 1);
    }
  }
  EXPECT_EQ(result & zova::kStreamEnded, 0u);
  EXPECT_EQ(result, 4096u);
  EXPECT_GT(released, 1u);  // a frame is more than one byte: it waited for all of it
  // The output starts at the stream's first byte, so the many failed attempts skipped no sample.
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.bytes.begin()));
  zova_stream_free(stream);
}

TEST_F(Download, PositionsAreReachableOnceTheirFrameHasStartedArriving) {
  const AudioFixture& f = audio_fixture(kStereo16Faststart);
  const std::string path = audio_fixture_path(f.file);
  const std::vector<uint8_t> file = read_file_bytes(path);
  const uint64_t header = media_data_start(file);
  const HostStream stream = open_manual(path, header);
  ASSERT_NE(stream, 0u);
  const uint64_t length = zova_stream_length(stream, 0);
  const uint64_t last = length - 1;
  EXPECT_EQ(zova_stream_can_seek(stream, last, 0), 0);
  zova_download_finish(zova_stream_file(stream));
  EXPECT_EQ(zova_stream_can_seek(stream, last, 0), 1);
  // Only failure is ruled out here; the position reached is not compared, as last lies inside a
  // value.
  EXPECT_NE(zova_stream_seek(stream, last, 0), ~uint64_t{0});
  zova_stream_free(stream);
}

TEST_F(Download, MediaDataBeforeTheMovieCannotBeStreamed) {
  for (const AudioFixture& f : audio_fixtures()) {
    if (f.moov_first) continue;
    const std::string path = audio_fixture_path(f.file);
    const std::vector<uint8_t> file = read_file_bytes(path);
    // All bytes are there from the start, so the refusal comes from the order of the atoms and not
    // from missing data.
    EXPECT_EQ(open_manual(path, file.size()), 0u) << f.file;
    EXPECT_EQ(zova_error(), zova::kErrorFileFormat);
    // One such file is enough; the skip below is reached only when there is none.
    return;
  }
  GTEST_SKIP() << "no fixture with its media data first";
}

TEST_F(Download, AFailedDownloadEndsTheStreamCleanly) {
  const AudioFixture& f = audio_fixture(kStereo16Faststart);
  const std::string path = audio_fixture_path(f.file);
  const std::vector<uint8_t> file = read_file_bytes(path);
  const uint64_t header = media_data_start(file);
  const StreamOutput expected = local(path);
  // Half of the media data has arrived: with a header of 1000 bytes in a file of 9000, that is
  // 5000.
  const HostStream stream = open_manual(path, header + (file.size() - header) / 2);
  ASSERT_NE(stream, 0u);
  // The download fails before the first read, so whatever plays comes from bytes that had already
  // arrived.
  zova_download_fail(zova_stream_file(stream));
  const StreamOutput out = read_to_end(stream);
  EXPECT_TRUE(out.ended);
  EXPECT_LT(out.bytes.size(), expected.bytes.size());
  EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), expected.bytes.begin()));
  zova_stream_free(stream);
}

// A file read in order cannot look at its last frame before it plays: where
// its durations count in other units than the rate, the length is the stated
// one, and says so, until that frame is decoded; then it is what the frames
// hold, as a file that can seek knows from the start.
TEST(StatedLength, IsSaidSoUntilTheLastFrameIsDecoded) {
  ASSERT_NE(addon_plugin(), 0u);
  struct Case {
    const char* file;
    bool stated_when_read_in_order;
  };
  for (const Case c : {Case{"edits/ts1000_faststart.m4a", true},
                       Case{"audio/s16_stereo_44k_faststart.m4a", false}}) {
    const std::vector<uint8_t> bytes = read_file_bytes(fixture_path(c.file));
    const HostStream local = zova_stream_open_file(fixture_path(c.file).c_str(), 0, 0, 0);
    ASSERT_NE(local, 0u);
    EXPECT_EQ(zova_stream_length(local, ZOVA_LENGTH_STATED), 0u) << c.file;
    // The local file can seek, so its length is the exact one, and the ordered reads below are
    // measured against it.
    const uint64_t exact = zova_stream_length(local, 0);
    zova_stream_free(local);
    for (const SourceKind kind : {SourceKind::url, SourceKind::user_buffered}) {
      SCOPED_TRACE(std::string(c.file) + " " + source_name(kind));
      const auto opened = open_stream(kind, bytes);
      ASSERT_NE(opened->stream, 0u) << zova_error();
      EXPECT_EQ(zova_stream_length(opened->stream, ZOVA_LENGTH_STATED),
                c.stated_when_read_in_order ? 1u : 0u);
      // The length must differ from the exact one just when it is called stated; a file whose
      // length is exact from the start must show no difference.
      EXPECT_EQ(zova_stream_length(opened->stream, 0) != exact, c.stated_when_read_in_order);
      const StreamOutput out = read_to_end(opened->stream);
      EXPECT_TRUE(out.ended);
      // Reading to the end has decoded the last frame, so both cases now meet the same checks:
      // nothing stated, and a length equal to the bytes played.
      EXPECT_EQ(zova_stream_length(opened->stream, ZOVA_LENGTH_STATED), 0u);
      EXPECT_EQ(zova_stream_length(opened->stream, 0), exact);
      EXPECT_EQ(out.bytes.size(), exact);
      zova_stream_free(opened->stream);
    }
  }
}

}  // namespace
