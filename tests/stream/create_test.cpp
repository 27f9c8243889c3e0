// Stream creation, the per-stream queries and release, through the add-on
// loaded into the stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/addon.h"
#include "support/audio_fixtures.h"
#include "support/fixtures.h"
#include "support/open_stream.h"
#include "zova/standin_testing.h"

namespace {

// Taken by value, so a test can hold one snapshot from before an action and compare it with a
// second one taken after.
ZovaCounters counters() {
  ZovaCounters c{};
  zova_counters(&c);
  return c;
}

// Each test runs between two snapshots of the host's counters. The live counts must return to
// where they began, so a test has to free each stream it opens, and a stream left open by an early
// ASSERT return is reported here as well.
class StreamCreate : public ::testing::Test {
 protected:
  // The plugin is asked for before the snapshot, so whatever loading it does to the counters is
  // not charged to the test. If the assertion fails, the body is skipped but TearDown still runs,
  // against a before_ of zeros.
  void SetUp() override {
    ASSERT_NE(addon_plugin(), 0u);
    before_ = counters();
  }
  // Nothing the test opened may outlive it, and nothing is closed twice.
  void TearDown() override {
    const ZovaCounters after = counters();
    EXPECT_EQ(after.files_live, before_.files_live);
    EXPECT_EQ(after.streams_live, before_.streams_live);
    EXPECT_EQ(after.bad_closes, before_.bad_closes);
  }
  ZovaCounters before_{};
};

// Overwrites bytes 4 to 7 (the first atom's type) and 8 to 11 (the major brand) in a copy of a
// real file. The size in bytes 0 to 3 stays, so the atom still ends where it did. Both arguments
// must have four readable bytes; memcpy carries zero bytes where a string copy would stop.
std::vector<uint8_t> with_signature(const char* type, const char* brand) {
  std::vector<uint8_t> bytes = read_file_bytes(audio_fixture_path(kStereo16));
  std::memcpy(bytes.data() + 4, type, 4);
  std::memcpy(bytes.data() + 8, brand, 4);
  return bytes;
}

TEST_F(StreamCreate, RefusesAnythingButAnMp4Signature) {
  const std::vector<uint8_t> real = read_file_bytes(audio_fixture_path(kStereo16));
  ASSERT_GT(real.size(), 64u);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Eleven bytes is one short of the twelve that hold the size, the type and the brand. The next
  // two files differ from a playable one in the atom type alone, so only the signature can be the
  // reason they are refused.
  const std::vector<Case> cases = {
      {"eleven bytes", std::vector<uint8_t>(real.begin(), real.begin() + 11)},
      {"first atom not ftyp", with_signature("free", "M4A ")},
      {"file type in upper case", with_signature("FTYP", "M4A ")},
      {"not an mp4 at all", std::vector<uint8_t>(4096, 0x55)},
  };
  for (const auto& c : cases) {
    const ZovaCounters start = counters();
    EXPECT_EQ(zova_stream_open_memory(c.bytes.data(), c.bytes.size(), 0), 0u) << c.what;
    EXPECT_EQ(zova_error(), zova::kErrorFileFormat) << c.what;
    // An unchanged call count shows that the file was turned down before the host was asked for a
    // stream.
    EXPECT_EQ(counters().create_stream_calls, start.create_stream_calls) << c.what;
  }
}

TEST_F(StreamCreate, AnyMajorBrandPlaysTheSameBytes) {
  // The brands name what the file claims to be; the track walk decides.
  const HostStream reference_stream =
      zova_stream_open_file(audio_fixture_path(kStereo16).c_str(), 0, 0, 0);
  ASSERT_NE(reference_stream, 0u);
  const StreamOutput reference = read_to_end(reference_stream);
  zova_stream_free(reference_stream);
  // The last two brands contain zero bytes, so a failure message shows them only up to the first
  // zero.
  for (const char* brand : {"mp42", "isom", "M4B ", "M4V ", "qt  ", "m4a ", "M4A\0", "\0\0\0\0"}) {
    const std::vector<uint8_t> bytes = with_signature("ftyp", brand);
    const HostStream stream = zova_stream_open_memory(bytes.data(), bytes.size(), 0);
    ASSERT_NE(stream, 0u) << brand;
    const StreamOutput out = read_to_end(stream);
    EXPECT_TRUE(out.ended) << brand;
    EXPECT_TRUE(out.bytes == reference.bytes) << brand;
    zova_stream_free(stream);
  }
}

// Each case spoils one field of an otherwise playable file, so the refusal can be traced to that
// field.
TEST_F(StreamCreate, RefusesConfigurationsItCannotPlay) {
  struct Case {
    const char* what;
    size_t offset;  // inside the ALAC configuration
    std::vector<uint8_t> value;
  };
  const std::vector<Case> cases = {
      {"0 bits", kConfigSampleSize, {0}},          {"8 bits", kConfigSampleSize, {8}},
      {"28 bits", kConfigSampleSize, {28}},        {"no channels", kConfigChannels, {0}},
      {"rate 0", kConfigSampleRate, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = read_file_bytes(audio_fixture_path(kStereo16));
    // A result of 0 counts as not found. Without the check the patch would land near the start of
    // the file and the refusal would say nothing about the configuration.
    const size_t config = find_alac_config(bytes);
    ASSERT_NE(config, 0u);
    // The value's own length decides how much is replaced: one byte for the sample size or the
    // channel count, four for the rate.
    std::memcpy(bytes.data() + config + c.offset, c.value.data(), c.value.size());
    const ZovaCounters start = counters();
    EXPECT_EQ(zova_stream_open_memory(bytes.data(), bytes.size(), 0), 0u) << c.what;
    EXPECT_EQ(zova_error(), zova::kErrorFileFormat) << c.what;
    EXPECT_EQ(counters().create_stream_calls, start.create_stream_calls) << c.what;
  }
}

TEST_F(StreamCreate, RefusesAFirstSampleTheFileCannotReach) {
  // The parser reports the first chunk's offset as data; the stream refuses the
  // file when it cannot move there.
  std::vector<uint8_t> bytes = read_file_bytes(audio_fixture_path(kStereo16));
  const std::string_view code = "stco";
  const auto stco = std::search(bytes.begin(), bytes.end(), code.begin(), code.end());
  ASSERT_NE(stco, bytes.end());
  // The search stops at the atom's type. After it come 4 type bytes, 4 of version and flags and 4
  // of entry count, so the first chunk offset is 12 bytes on.
  const size_t first_entry = static_cast<size_t>(stco - bytes.begin()) + 12;
  const uint32_t beyond = static_cast<uint32_t>(bytes.size()) + 1000;
  // Atom fields are big-endian, so the highest byte goes first. For a file of 50000 bytes, beyond
  // is 51000, or 0xC738, written as 00 00 C7 38.
  for (int i = 0; i < 4; ++i) bytes[first_entry + i] = static_cast<uint8_t>(beyond >> (24 - 8 * i));
  const ZovaCounters start = counters();
  EXPECT_EQ(zova_stream_open_memory(bytes.data(), bytes.size(), 0), 0u);
  EXPECT_EQ(zova_error(), zova::kErrorFileFormat);
  EXPECT_EQ(counters().create_stream_calls, start.create_stream_calls);
}

TEST_F(StreamCreate, PassesOnlyTheStreamFlagsToTheHost) {
  const std::string path = audio_fixture_path(kStereo16);
  struct Case {
    uint32_t caller;
    uint32_t expected;
  };
  // The expected value is the caller's flags cut to a mask. 0x40000003 has only bits 30, 1 and 0,
  // none of them in 0x3F24019C, so nothing is left; the bits of the last case are all in it and
  // pass unchanged.
  const std::vector<Case> cases = {
      {0, 0},
      {0xFFFFFFFF, 0x3F24019C | 0x100000},  // 0x100000 reaches the file flags, then the stream
      {0x100, 0x100},
      {0x40000003, 0},
      {0x200000 | 0x80 | 0x4, 0x200000 | 0x80 | 0x4},
  };
  for (const auto& c : cases) {
    const HostStream stream = zova_stream_open_file(path.c_str(), 0, 0, c.caller);
    ASSERT_NE(stream, 0u) << std::hex << c.caller;
    ChannelInfo info{};
    ASSERT_NE(zova_stream_info(stream, &info), 0);
    EXPECT_EQ(info.flags, c.expected) << std::hex << c.caller;
    zova_stream_free(stream);
  }
}

// The test opens the file itself and passes 0 as the caller's flags, so the flag seen on the
// stream can only have come from the file.
TEST_F(StreamCreate, FileFlagReachesTheStreamWithoutTheCaller) {
  const std::string path = audio_fixture_path(kStereo16);
  const HostFunctionTable* host = zova_host_table();
  HostFile file = host->file_open(0, path.c_str(), 0, 0, zova::kFileStreamFlag, 0);
  ASSERT_NE(file, nullptr);
  // The plugin query answers 1 with the creation function as a const void pointer, hence the two
  // casts.
  auto create = reinterpret_cast<PluginStreamCreate>(
      const_cast<void*>(addon_symbol<PluginQuery>("ZOVAplugin")(1)));
  const HostStream stream = create(file, 0);
  ASSERT_NE(stream, 0u);
  ChannelInfo info{};
  ASSERT_NE(zova_stream_info(stream, &info), 0);
  EXPECT_EQ(info.flags, zova::kFileStreamFlag);
  // Nothing here closes the file. The fixture's files_live check passes only if freeing the stream
  // closes it too.
  zova_stream_free(stream);
}

TEST_F(StreamCreate, LengthCountsOutputBytes) {
  for (const AudioFixture& f : audio_fixtures()) {
    const std::string path = audio_fixture_path(f.file);
    for (const uint32_t flags : {0u, 0x100u}) {
      const HostStream stream = zova_stream_open_file(path.c_str(), 0, 0, flags);
      ASSERT_NE(stream, 0u) << f.file;
      // Flag 0x100 gives 4-byte values, no flag 2-byte ones. For 44100 stereo frames the length is
      // 176400 bytes without it and 352800 with it.
      const uint64_t value_bytes = flags != 0 ? 4 : 2;
      EXPECT_EQ(zova_stream_length(stream, 0), f.pcm_frames * f.channels * value_bytes) << f.file;
      EXPECT_EQ(zova_error(), 0);
      ChannelInfo info{};
      ASSERT_NE(zova_stream_info(stream, &info), 0);
      EXPECT_EQ(info.rate, f.rate);
      EXPECT_EQ(info.channels, f.channels);
      EXPECT_EQ(info.channel_type, 0x10E00u);
      // The resolution is the file's own bit depth in both passes; it does not follow the output
      // format.
      EXPECT_EQ(info.resolution, f.bits);
      zova_stream_free(stream);
    }
  }
}

TEST_F(StreamCreate, FailedHostStreamLeavesTheHostErrorAndClosesTheFileOnce) {
  const std::string path = audio_fixture_path(kStereo16);
  const StreamCreateFileProc create_file = addon_creators().file;
  ASSERT_NE(create_file, nullptr);
  const ZovaCounters start = counters();
  // The failure is armed for one call only, and that call still counts in create_stream_calls,
  // which shows below that the add-on got as far as the host.
  zova_test_fail_next_create_stream(1234);
  EXPECT_EQ(create_file(0, path.c_str(), 0, 0, 0), 0u);
  // The add-on must not replace the host's code with one of its own.
  EXPECT_EQ(zova_error(), 1234);
  const ZovaCounters after = counters();
  // Exactly one more close: none would leak the file, two would close it twice.
  EXPECT_EQ(after.file_close_calls, start.file_close_calls + 1);
  EXPECT_EQ(after.create_stream_calls, start.create_stream_calls + 1);
}

TEST_F(StreamCreate, QueriesAnswerByModeAndType) {
  const std::string path = audio_fixture_path(kStereo16);
  const HostStream stream = zova_stream_open_file(path.c_str(), 0, 0, 0);
  ASSERT_NE(stream, 0u);
  const uint64_t length = zova_stream_length(stream, 0);
  ASSERT_GT(length, 8u);

  // A length query that fails answers with all bits set, since 0 could be taken for a length. Mode
  // 0x100 fails too, so this query looks at the whole mode.
  EXPECT_EQ(zova_stream_length(stream, 1), ~uint64_t{0});
  EXPECT_EQ(zova_error(), zova::kErrorNotAvailable);
  EXPECT_EQ(zova_stream_length(stream, 0x100), ~uint64_t{0});
  EXPECT_EQ(zova_error(), zova::kErrorNotAvailable);

  // The position query reads only the low 8 bits of its mode.
  EXPECT_EQ(zova_stream_can_seek(stream, 0, 0x100), 1);
  EXPECT_EQ(zova_error(), 0);
  EXPECT_EQ(zova_stream_can_seek(stream, 0, 1), 0);
  EXPECT_EQ(zova_error(), zova::kErrorNotAvailable);
  // Positions run from 0 to length - 1. The length is even with 2-byte values, so length - 1 lies
  // inside a value and is still accepted.
  EXPECT_EQ(zova_stream_can_seek(stream, length, 0), 0);
  EXPECT_EQ(zova_error(), zova::kErrorPosition);
  EXPECT_EQ(zova_stream_can_seek(stream, length - 1, 0), 1);
  EXPECT_EQ(zova_error(), 0);

  EXPECT_NE(zova_stream_tags(stream, 7), nullptr);
  // The same pointer comes back, so the block is not built anew for each query.
  EXPECT_EQ(zova_stream_tags(stream, 7), zova_stream_tags(stream, 7));
  // 0x107 has 7 in its low 8 bits and is refused all the same: the type is compared whole, unlike
  // the position query's mode.
  for (const uint32_t type : {0u, 6u, 8u, 0x107u})
    EXPECT_EQ(zova_stream_tags(stream, type), nullptr);
  zova_stream_free(stream);
}

TEST_F(StreamCreate, EveryEntryPointOpensTheSameStream) {
  const std::string path = audio_fixture_path(kStereo16);
  const std::vector<uint8_t> bytes = read_file_bytes(path);
  const StreamCreateFileProc create_file = addon_creators().file;
  ASSERT_NE(create_file, nullptr);
  const HostStream from_path = create_file(0, path.c_str(), 0, 0, 0);
  // The first argument selects memory, and the length is then needed. The stream is freed before
  // bytes goes out of scope.
  const HostStream from_memory = create_file(1, bytes.data(), 0, bytes.size(), 0);
  ASSERT_NE(from_path, 0u);
  ASSERT_NE(from_memory, 0u);
  EXPECT_EQ(zova_error(), 0);
  EXPECT_EQ(zova_stream_length(from_path, 0), zova_stream_length(from_memory, 0));
  EXPECT_EQ(tag_entries(from_path), tag_entries(from_memory));
  zova_stream_free(from_path);
  zova_stream_free(from_memory);
}

TEST_F(StreamCreate, TagBlockCarriesTheFilesTags) {
  const std::string path = fixture_path("container/tagged_mutagen.m4a");
  const HostStream stream = zova_stream_open_file(path.c_str(), 0, 0, 0);
  ASSERT_NE(stream, 0u) << zova_error();
  const std::vector<std::string> tags = tag_entries(stream);
  // Entries are matched whole, so the form counts as well: the tempo is padded to five digits, and
  // a track without a total is plain "Track=5".
  for (const char* entry :
       {"Title=Mutagen Title", "Artist=Mutagen Artist", "Genre=Ambient Drone", "Track=5", "Disc=2",
        "TotalDiscs=3", "Tempo=00090 BPM", "Tool=mutagen", "MOOD=calm"}) {
    EXPECT_NE(std::find(tags.begin(), tags.end(), entry), tags.end()) << entry;
  }
  for (const std::string& entry : tags) {
    // rfind from position 0 can match only at the start, so it returns 0 exactly when the entry
    // begins with this key.
    EXPECT_NE(entry.rfind("TotalTracks=", 0), 0u) << entry;  // a total of 0 is not a tag
    EXPECT_NE(entry.rfind("Unknown=", 0), 0u) << entry;
  }
  zova_stream_free(stream);
}

}  // namespace
