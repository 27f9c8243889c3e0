// Load: many more streams than cores, created and decoded at once on their own
// threads from every kind of source, each seeking once and asking its queries
// while the others run. Each must give exactly the bytes it gives alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/addon.h"
#include "support/audio_fixtures.h"
#include "support/fixtures.h"
#include "support/open_stream.h"
#include "support/standin_harness.h"

namespace {

struct Job {
  std::vector<uint8_t> bytes;
  std::string name;
  SourceKind source = SourceKind::host_memory;
  uint32_t flags = 0;
  uint32_t request = 4096;
};

struct Result {
  std::vector<uint8_t> bytes;  // everything, then the tail after a seek to the middle
  std::vector<std::string> tags;
  bool ok = false;
};

Result run_job(const Job& job) {
  Result r;
  const auto opened = open_stream(job.source, job.bytes, job.flags);
  const HostStream stream = opened->stream;
  if (stream == 0) return r;
  r.tags = tag_entries(stream);
  const StreamOutput all = read_to_end(stream, {job.request, 2 * job.request + 2});
  const uint64_t length = zova_stream_length(stream, 0);
  const uint64_t landed = zova_stream_seek(stream, length / 2, 0);
  const StreamOutput tail = read_to_end(stream, {job.request});
  r.bytes = all.bytes;
  r.bytes.insert(r.bytes.end(), tail.bytes.begin(), tail.bytes.end());
  r.ok = all.ended && tail.ended && landed != ~uint64_t{0};
  zova_stream_free(stream);
  return r;
}

TEST(Load, SeventyTwoStreamsAtOnceEachGiveTheirOwnBytes) {
  ASSERT_NE(addon_plugin(), 0u);
  const std::vector<std::string>& names = playable_fixtures();
  // The host opens most (it offers each source to the add-on); the add-on's
  // own creator opens the rest.
  const SourceKind sources[] = {SourceKind::host_memory, SourceKind::host_local,
                                SourceKind::host_user, SourceKind::host_url, SourceKind::local};
  constexpr size_t kStreams = 72;

  // Downloads run on the stand-in's own threads too, in small paced blocks.
  ZovaDownloadControl control = thread_download();
  control.chunk_bytes = 2000;
  control.chunk_delay_us = 50;
  const ScopedDownload download(control);

  std::vector<Job> jobs(kStreams);
  std::vector<Result> expected(kStreams);
  for (size_t i = 0; i < kStreams; ++i) {
    Job& job = jobs[i];
    job.name = names[i % names.size()];
    job.bytes = read_file_bytes(fixture_path(job.name));
    job.source = sources[(i / names.size() + i) % 5];
    // Media data before the movie cannot be downloaded while playing.
    const bool moov_first =
        std::search(job.bytes.begin(), job.bytes.begin() + 64, std::begin("moov"),
                    std::end("moov") - 1) != job.bytes.begin() + 64;
    if (job.source == SourceKind::host_url && !moov_first) job.source = SourceKind::host_local;
    job.flags = (i / 2) % 2 == 0 ? 0 : zova::kStreamFloat;
    job.request = static_cast<uint32_t>(4 * (300 + 731 * i));
    expected[i] = run_job(job);
    ASSERT_TRUE(expected[i].ok) << job.name;
  }

  std::vector<Result> got(kStreams);
  std::atomic<size_t> ready{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      ready++;
      while (ready.load() < kStreams) std::this_thread::yield();
      got[i] = run_job(jobs[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(jobs[i].name + " as " + source_name(jobs[i].source));
    EXPECT_TRUE(got[i].ok);
    EXPECT_TRUE(got[i].bytes == expected[i].bytes);
    EXPECT_EQ(got[i].tags, expected[i].tags);
  }
}

}  // namespace
