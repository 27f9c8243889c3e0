// Streams share nothing: many decoded at once, each on its own thread, give
// each file's exact bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/addon.h"
#include "support/audio_fixtures.h"

namespace {

// Returns no bytes when the open fails; the test rejects an empty result, so a failed open cannot
// pass as a reference.
std::vector<uint8_t> decode_alone(const std::string& path, uint32_t flags) {
  const HostStream stream = zova_stream_open_file(path.c_str(), 0, 0, flags);
  if (stream == 0) return {};
  StreamOutput out = read_to_end(stream, {12288});
  zova_stream_free(stream);
  return out.bytes;
}

TEST(Threads, StreamsDecodedAtOnceGiveTheirOwnBytes) {
  ASSERT_NE(addon_plugin(), 0u);
  const std::vector<AudioFixture>& fixtures = audio_fixtures();
  ASSERT_FALSE(fixtures.empty());
  constexpr size_t kStreams = 16;
  std::vector<std::string> paths;
  std::vector<uint32_t> flags;
  std::vector<std::vector<uint8_t>> expected;
  for (size_t i = 0; i < kStreams; ++i) {
    paths.push_back(audio_fixture_path(fixtures[i % fixtures.size()].file));
    // Float starts when the fixture list wraps: with five fixtures, streams 0 to 4 use 0, 5 to 9
    // float and 10 to 14 use 0 again.
    flags.push_back((i / fixtures.size()) % 2 == 0 ? 0 : zova::kStreamFloat);
    expected.push_back(decode_alone(paths.back(), flags.back()));
    ASSERT_FALSE(expected.back().empty()) << paths.back();
  }
  std::vector<std::vector<uint8_t>> got(kStreams);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      // Counts this thread in, then holds it until all 16 have started, so the opens overlap too.
      ready++;
      while (ready.load() < static_cast<int>(kStreams)) std::this_thread::yield();
      // Differently sized requests, so the streams interleave unevenly.
      const HostStream stream = zova_stream_open_file(paths[i].c_str(), 0, 0, flags[i]);
      // Leaves got[i] empty, which cannot match expected[i], already checked to hold bytes.
      if (stream == 0) return;
      // Requests run from 4000 bytes for stream 0 to 35020 for stream 15, against 12288 in the
      // solo decode.
      got[i] = read_to_end(stream, {static_cast<uint32_t>(4 * (1000 + 517 * i))}).bytes;
      zova_stream_free(stream);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < kStreams; ++i) EXPECT_TRUE(got[i] == expected[i]) << paths[i];
}

}  // namespace
