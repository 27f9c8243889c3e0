// Real files decoded through the add-on, bit-exact against the source PCM, by
// every source and entry point, for any pattern of requests and after seeks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/addon.h"
#include "support/audio_fixtures.h"
#include "support/fixtures.h"
#include "support/open_stream.h"

namespace {

// Each test runs once per fixture. The fixture carries the expected frame count, channels, bit
// depth and MD5, so the tests compute their expected sizes from it instead of naming files.
class Playback : public ::testing::TestWithParam<AudioFixture> {
 protected:
  void SetUp() override { ASSERT_NE(addon_plugin(), 0u); }
  std::string path() const { return GetParam().path; }
  // Decodes the whole file with requests sized by `pattern`. ASSERT macros cannot be used in a
  // function that returns a value, so a failed open is recorded with EXPECT and an empty result is
  // returned.
  StreamOutput decode(uint32_t flags, const std::vector<uint32_t>& pattern = {65536}) const {
    const HostStream stream = zova_stream_open_file(path().c_str(), 0, 0, flags);
    EXPECT_NE(stream, 0u) << zova_error();
    if (stream == 0) return {};
    StreamOutput out = read_to_end(stream, pattern);
    zova_stream_free(stream);
    return out;
  }
};

TEST_P(Playback, FloatOutputIsTheSourceExactly) {
  const AudioFixture& f = GetParam();
  const StreamOutput out = decode(zova::kStreamFloat);
  ASSERT_TRUE(out.ended);
  ASSERT_EQ(out.bytes.size(), f.pcm_frames * f.channels * 4);
  // The MD5 is of the source's integer PCM, so the float output is hashed at the source's bit
  // depth, not as raw float bytes.
  EXPECT_EQ(source_md5_of_float(out.bytes, f.bits), f.md5);
}

TEST_P(Playback, LengthIsTheSourcesPcm) {
  const AudioFixture& f = GetParam();
  for (const uint32_t flags : {0u, zova::kStreamFloat}) {
    const HostStream stream = zova_stream_open_file(path().c_str(), 0, 0, flags);
    ASSERT_NE(stream, 0u) << zova_error();
    // The length is in bytes of the chosen output format, so the same file reports twice as much
    // with the float flag: 4 bytes a value against 2.
    EXPECT_EQ(zova_stream_length(stream, 0), f.pcm_frames * f.channels * (flags != 0 ? 4 : 2));
    zova_stream_free(stream);
  }
}

TEST_P(Playback, IntegerOutputIsTheSourceReducedTo16Bits) {
  const AudioFixture& f = GetParam();
  const StreamOutput ints = decode(0);
  const StreamOutput floats = decode(zova::kStreamFloat);
  ASSERT_TRUE(ints.ended);
  ASSERT_EQ(ints.bytes.size(), f.pcm_frames * f.channels * 2);
  // Only a 16-bit source leaves the decoder unchanged here; the MD5 of a 24-bit source cannot
  // match its reduced output.
  if (f.bits == 16) {
    EXPECT_EQ(md5_hex(ints.bytes), f.md5);
  }
  // 24-bit values reach 16-bit output by an arithmetic shift of 8 bits: check
  // every value against the exact float output, itself checked against the source.
  ASSERT_EQ(floats.bytes.size(), ints.bytes.size() * 2);
  const size_t values = ints.bytes.size() / 2;
  size_t mismatches = 0;
  for (size_t i = 0; i < values; ++i) {
    float x;
    std::memcpy(&x, floats.bytes.data() + 4 * i, 4);
    // Scaling by 2^15 or 2^23 undoes the conversion without rounding, because a float holds every
    // 24-bit integer exactly.
    const int32_t source =
        f.bits == 16 ? static_cast<int32_t>(x * 32768.0f) : static_cast<int32_t>(x * 8388608.0f);
    // The shift rounds down, not towards zero: a 24-bit -1 becomes -1, where a division by 256
    // would give 0.
    const int16_t expected = static_cast<int16_t>(f.bits == 16 ? source : source >> 8);
    int16_t got;
    std::memcpy(&got, ints.bytes.data() + 2 * i, 2);
    // The counter goes up for every mismatch, but only the first five are printed, so a broken
    // decoder does not flood the log.
    if (got != expected && mismatches++ < 5)
      ADD_FAILURE() << "value " << i << ": " << got << " != " << expected;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST_P(Playback, AnyPatternOfRequestsGivesTheSameBytes) {
  const StreamOutput whole = decode(0);
  // Besides ordinary sizes there are requests that are no multiple of a 2-byte value (3, 4097, 9),
  // one smaller than a value (1), and one of 1 MiB. Part of a value must not be lost or delivered
  // twice between requests.
  const std::vector<std::vector<uint32_t>> patterns = {{2},          {4},       {6, 2, 4094},  {3},
                                                       {4097, 1, 9}, {1 << 20}, {16384, 16386}};
  for (const auto& pattern : patterns) {
    const StreamOutput out = decode(0, pattern);
    EXPECT_TRUE(out.ended);
    EXPECT_TRUE(out.bytes == whole.bytes) << "pattern starting " << pattern[0];
  }
  const StreamOutput floats = decode(zova::kStreamFloat);
  // The same for 4-byte values; 7 leaves 3 bytes over in each request.
  for (const auto& pattern : std::vector<std::vector<uint32_t>>{{4}, {12, 4, 8188}, {7}}) {
    const StreamOutput out = decode(zova::kStreamFloat, pattern);
    EXPECT_TRUE(out.bytes == floats.bytes) << "float pattern starting " << pattern[0];
  }
}

// The stream opened by path is the reference. The refusals are tested first, then each source that
// can play the file is read with requests of 10000 bytes, a size that differs from the reference's
// 65536.
TEST_P(Playback, EverySourceAndEntryPointGivesTheSameBytes) {
  const std::vector<uint8_t> file = read_file_bytes(path());
  const StreamOutput reference = decode(0);
  ASSERT_TRUE(reference.ended);

  // A download, or a file read in order as one, must have its movie before
  // its media data, and not be fragmented: such a one is refused with the
  // format error.
  const bool downloadable = GetParam().moov_first && !GetParam().fragmented;
  // The error is read straight after the open that failed, before another call can replace it.
  if (GetParam().fragmented) {
    EXPECT_EQ(open_stream(SourceKind::host_url, file)->stream, 0u);
    EXPECT_EQ(zova_error(), zova::kErrorFileFormat);
  }
  if (!downloadable) {
    for (const SourceKind kind : {SourceKind::user_buffered, SourceKind::host_user_buffered}) {
      EXPECT_EQ(open_stream(kind, file)->stream, 0u) << source_name(kind);
      EXPECT_EQ(zova_error(), zova::kErrorFileFormat) << source_name(kind);
    }
  }
  ASSERT_TRUE(addon_creators().complete());
  std::vector<SourceKind> kinds = {SourceKind::host_memory, SourceKind::host_user,
                                   SourceKind::local, SourceKind::memory, SourceKind::user};
  // Sources that read in order join the list only for files they accept; for the others the
  // refusal was checked above.
  if (downloadable)
    kinds.insert(kinds.end(), {SourceKind::host_url, SourceKind::url, SourceKind::user_buffered,
                               SourceKind::host_user_buffered});
  for (const SourceKind kind : kinds) {
    const auto opened = open_stream(kind, file);
    const char* name = source_name(kind);
    const HostStream stream = opened->stream;
    ASSERT_NE(stream, 0u) << name << " error " << zova_error();
    const StreamOutput out = read_to_end(stream, {10000});
    EXPECT_TRUE(out.ended) << name;
    EXPECT_TRUE(out.bytes == reference.bytes) << name;
    zova_stream_free(stream);
  }
}

// Reaching the end is a lasting state, not a single report: three more reads give the same answer,
// and only the seek to 0 makes the stream play again, with the same bytes.
TEST_P(Playback, EndIsReportedOnEveryCallUntilASeek) {
  const HostStream stream = zova_stream_open_file(path().c_str(), 0, 0, 0);
  ASSERT_NE(stream, 0u);
  uint8_t none[4];
  EXPECT_EQ(zova_stream_read(stream, none, 0), 0u);  // a request of nothing consumes nothing
  EXPECT_EQ(zova_stream_read(stream, none, 1), 0u);  // nor does one smaller than a value
  const StreamOutput first = read_to_end(stream);
  ASSERT_TRUE(first.ended);
  std::vector<uint8_t> buffer(4096);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(zova_stream_read(stream, buffer.data(), 4096), zova::kStreamEnded);
  EXPECT_EQ(zova_stream_seek(stream, 0, 0), 0u);
  const StreamOutput again = read_to_end(stream);
  EXPECT_TRUE(again.bytes == first.bytes);
  zova_stream_free(stream);
}

TEST_P(Playback, SeekLandsOnTheFrameHoldingThePositionAndPlaysTheTail) {
  const AudioFixture& f = GetParam();
  for (const uint32_t flags : {0u, zova::kStreamFloat}) {
    const StreamOutput whole = decode(flags);
    // The bytes of one sample across all channels: 4 for 16-bit stereo, 8 for float stereo.
    const uint64_t frame_bytes = f.channels * ((flags != 0) ? 4u : 2u);
    const uint64_t length = whole.bytes.size();
    const HostStream stream = zova_stream_open_file(path().c_str(), 0, 0, flags);
    ASSERT_NE(stream, 0u);
    std::vector<uint8_t> partial(100);
    // The order jumps backwards and forwards, and the added 3 and 1 as well as length - 1 give
    // positions inside a sample.
    for (uint64_t position :
         {length / 2 + 3, uint64_t{0}, length - 1, length / 7, length / 3 * 2 + 1}) {
      // In a very short file length / 2 + 3 can pass the end: a length of 4 gives 5, which is
      // brought down to 3.
      position = std::min(position, length - 1);
      zova_stream_read(stream, partial.data(), 100);  // leave decoded output behind
      const uint64_t landed = zova_stream_seek(stream, position, 0);
      ASSERT_NE(landed, ~uint64_t{0}) << position;
      // A seek lands on a whole sample, at or before the position, and less than one coded frame
      // away. With 4096 samples a frame in 16-bit stereo, that is under 16384 bytes.
      EXPECT_EQ(landed % frame_bytes, 0u);
      EXPECT_LE(landed, position);
      EXPECT_LT(position - landed, uint64_t{f.frame_length} * frame_bytes);
      const StreamOutput tail = read_to_end(stream, {3000 * static_cast<uint32_t>(frame_bytes)});
      ASSERT_TRUE(tail.ended);
      ASSERT_EQ(tail.bytes.size(), length - landed) << position;
      EXPECT_TRUE(std::equal(tail.bytes.begin(), tail.bytes.end(), whole.bytes.begin() + landed));
    }
    // A position past the end is refused, and what was decoded is discarded:
    // playback goes on from the start of the next frame.
    EXPECT_EQ(zova_stream_seek(stream, 0, 0), 0u);
    zova_stream_read(stream, partial.data(), 100);
    // Four whole frames beyond the end, so no rounding to a frame could bring the position back
    // inside the file.
    EXPECT_EQ(zova_stream_seek(stream, length + frame_bytes * f.frame_length * 4, 0), ~uint64_t{0});
    EXPECT_EQ(zova_error(), zova::kErrorPosition);
    // The presentation may start inside the first frame: the next one starts
    // where a seek to one frame's length lands.
    uint64_t first_frame = length;
    // If one frame covers the whole file, there is no next frame: first_frame stays at `length`
    // and the rest must be empty.
    if (uint64_t{f.frame_length} * frame_bytes < length) {
      // If the presentation starts 1000 samples into a 4096-sample frame, the second frame starts
      // at sample 3096. A seek to sample 4096 falls inside that frame and so returns 3096's byte
      // position.
      first_frame = zova_stream_seek(stream, uint64_t{f.frame_length} * frame_bytes, 0);
      // Measuring first_frame moved the stream, so the start, the short read and the refused seek
      // are repeated to get back to the state under test.
      EXPECT_EQ(zova_stream_seek(stream, 0, 0), 0u);
      zova_stream_read(stream, partial.data(), 100);
      EXPECT_EQ(zova_stream_seek(stream, length + frame_bytes * f.frame_length * 4, 0),
                ~uint64_t{0});
    }
    const StreamOutput rest = read_to_end(stream);
    ASSERT_EQ(rest.bytes.size(), length - first_frame);
    EXPECT_TRUE(
        std::equal(rest.bytes.begin(), rest.bytes.end(), whole.bytes.begin() + first_frame));
    zova_stream_free(stream);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Playback, ::testing::ValuesIn(audio_fixtures()),
                         [](const auto& param_info) {
                           // GoogleTest needs parameter names that are unique within a suite and
                           // made of letters, digits and underscores.
                           return fixture_test_name(param_info.param);
                         });
// Every layout the muxers write plays the same source PCM.
INSTANTIATE_TEST_SUITE_P(Layouts, Playback, ::testing::ValuesIn(layout_fixtures()),
                         [](const auto& param_info) {
                           return fixture_test_name(param_info.param);
                         });

// CAF files play what ffmpeg decodes, and what their packet tables present.
INSTANTIATE_TEST_SUITE_P(Caf, Playback, ::testing::ValuesIn(caf_fixtures()),
                         [](const auto& param_info) {
                           return fixture_test_name(param_info.param);
                         });

// Files trimmed without re-encoding play what their edit lists present.
INSTANTIATE_TEST_SUITE_P(Edits, Playback, ::testing::ValuesIn(edit_fixtures()),
                         [](const auto& param_info) {
                           return fixture_test_name(param_info.param);
                         });

}  // namespace

namespace {

// The cuts take bytes off the end of the media data, while the movie at the front stays whole, so
// the file still opens and announces its full length.
TEST(TruncatedFile, EndsCleanlyAfterTheLastWholeFrame) {
  ASSERT_NE(addon_plugin(), 0u);
  const std::string path = audio_fixture_path(kStereo16Faststart);
  const std::vector<uint8_t> file = read_file_bytes(path);
  const HostStream whole_stream = zova_stream_open_memory(file.data(), file.size(), 0);
  ASSERT_NE(whole_stream, 0u);
  const StreamOutput whole = read_to_end(whole_stream);
  zova_stream_free(whole_stream);
  // The first cut removes a single byte, which is enough to lose the last frame; the others lose a
  // quarter and a half of the file.
  for (const size_t cut : {file.size() - 1, file.size() * 3 / 4, file.size() / 2}) {
    const HostStream stream = zova_stream_open_memory(file.data(), cut, 0);
    ASSERT_NE(stream, 0u) << cut;
    // The length still counts every sample the tables announce.
    EXPECT_EQ(zova_stream_length(stream, 0), whole.bytes.size());
    const StreamOutput out = read_to_end(stream, {5000});
    EXPECT_TRUE(out.ended) << cut;
    EXPECT_LT(out.bytes.size(), whole.bytes.size()) << cut;
    // What does play must be an exact beginning of the full output, with nothing made up for the
    // frame that was cut.
    EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), whole.bytes.begin())) << cut;
    std::vector<uint8_t> buffer(64);
    // The missing data counts as a normal end, and it is reported again on a further read.
    EXPECT_EQ(zova_stream_read(stream, buffer.data(), 64), zova::kStreamEnded);
    zova_stream_free(stream);
  }
}

}  // namespace
