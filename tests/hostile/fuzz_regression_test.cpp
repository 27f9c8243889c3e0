// Every input the fuzzers ever failed on, replayed through the same checks
// (fuzz/harness.cpp), and one named test per fault that shows it plainly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../fuzz/harness.h"
#include "exports/entry.h"
#include "hostile/hostile_support.h"
#include "support/addon.h"
#include "support/alloc_faults.h"
#include "support/atom_builder.h"
#include "support/fixtures.h"

namespace {

using Harness = const char* (*)(const uint8_t*, size_t);

struct Target {
  const char* folder;
  Harness run;
};

const Target kTargets[] = {
    {"stream", &fuzz::stream_one}, {"frame", &fuzz::frame_one},       {"ilst", &fuzz::ilst_one},
    {"movie", &fuzz::movie_one},   {"download", &fuzz::download_one}, {"nested", &fuzz::nested_one},
    {"caf", &fuzz::caf_one}};

std::vector<std::filesystem::path> corpus(const char* folder) {
  std::vector<std::filesystem::path> files;
  const auto dir = std::filesystem::path(ZOVA_SOURCE_DIR) / "fuzz" / "regression" / folder;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

TEST(FuzzCorpus, EveryRegressionInputPassesItsTarget) {
  bind_linked_addon();
  size_t replayed = 0;
  for (const Target& target : kTargets) {
    for (const auto& path : corpus(target.folder)) {
      SCOPED_TRACE(path.string());
      const std::vector<uint8_t> bytes = read_file_bytes(path.string());
      const size_t live = addon_live_bytes();
      const char* failure = target.run(bytes.data(), bytes.size());
      EXPECT_EQ(failure, nullptr) << failure;
      EXPECT_EQ(addon_live_bytes(), live) << "the add-on kept memory after release";
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u);
}

// A sample table entry that claims a frame of nearly 4 GiB in a 24 KiB file
// made playback ask for that much memory when it reached the frame. The frame
// can never be read, so the stream ends there and the buffer stays small.
TEST(FuzzRegression, FrameLargerThanTheFileEndsTheStreamWithoutAllocatingIt) {
  bind_linked_addon();
  const std::vector<uint8_t> clean = fixture_bytes("container/plain.m4a");
  ASSERT_FALSE(clean.empty());
  const HostStream reference = ZOVA_ALAC_StreamCreateFile(1, clean.data(), 0, clean.size(), 0);
  ASSERT_NE(reference, 0u);
  const StreamOutput whole = read_to_end(reference, {4096});
  zova_stream_free(reference);

  // The third entry of the sample size table claims 0xFF000000 bytes.
  std::vector<uint8_t> bytes = clean;
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin("stsz"), std::end("stsz") - 1);
  ASSERT_NE(at, bytes.end());
  const size_t third = static_cast<size_t>(at - bytes.begin()) + 4 + 12 + 2 * 4;
  bytes[third] = 0xFF;
  bytes[third + 1] = 0x00;

  addon_peak_reset();
  const size_t before = addon_live_bytes();
  const HostStream stream = ZOVA_ALAC_StreamCreateFile(1, bytes.data(), 0, bytes.size(), 0);
  ASSERT_NE(stream, 0u);
  const StreamOutput got = read_to_end(stream, {4096});
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(is_prefix(got.bytes, whole.bytes));
  EXPECT_EQ(got.bytes.size(), size_t{2} * 4096 * 2 * 2) << "the two frames before it play";
  zova_stream_free(stream);
  EXPECT_LT(addon_peak_bytes() - before, size_t{1} << 20);

  const std::vector<uint8_t> input =
      read_file_bytes(std::string(ZOVA_SOURCE_DIR) + "/fuzz/regression/stream/frame_size_4g");
  ASSERT_FALSE(input.empty());
  addon_peak_reset();
  EXPECT_EQ(fuzz::stream_one(input.data(), input.size()), nullptr);
  EXPECT_LT(addon_peak_bytes() - before, size_t{1} << 20);
}

// A download with 15 of its 36 bytes arrived: the next atom's header reads as
// zeros, a size of 0 means "to the end of the file", and the walk skipped on
// from where the short read left the reader, which was where it started, for
// ever. Every turn of the walk now moves to the atom's end.
TEST(FuzzRegression, AnAtomHeaderThatHasNotArrivedEndsTheWalk) {
  bind_linked_addon();
  const std::vector<uint8_t> input = read_file_bytes(
      std::string(ZOVA_SOURCE_DIR) + "/fuzz/regression/download/header_not_arrived");
  ASSERT_EQ(input.size(), 36u);
  EXPECT_EQ(fuzz::download_one(input.data(), input.size()), nullptr);
}

}  // namespace
