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
#include "support/standin_harness.h"
#include "support/user_file.h"

namespace {

enum class Source { kMemory, kFile, kUser, kDownload, kCreator };

struct Job {
  std::string path;
  std::vector<uint8_t> bytes;
  Source source = Source::kMemory;
  uint32_t flags = 0;
  uint32_t request = 4096;
};

struct Result {
  std::vector<uint8_t> bytes;  // everything, then the tail after a seek to the middle
  std::vector<std::string> tags;
  bool ok = false;
};

// Opens the job's audio the way its source names; run_job takes a result of 0 as failure. Only
// kUser touches user. The job and user have to stay alive while the stream is in use, which
// run_job ensures by freeing the stream before it returns.
HostStream open_job(const Job& job, UserFileSource* user) {
  switch (job.source) {
    case Source::kMemory:
      return zova_stream_open_memory(job.bytes.data(), job.bytes.size(), job.flags);
    case Source::kFile:
      return zova_stream_open_file(job.path.c_str(), 0, 0, job.flags);
    case Source::kUser:
      return zova_stream_open_user(user->procs(), user, job.flags);
    case Source::kDownload:
      return zova_stream_open_url(("file://" + job.path).c_str(), 0, job.flags, nullptr, nullptr);
    case Source::kCreator:
      // Looks the function up by name and calls the add-on directly, where the other cases go
      // through the zova_stream functions.
      return addon_symbol<StreamCreateFileProc>("ZOVA_ALAC_StreamCreateFile")(0, job.path.c_str(),
                                                                              0, 0, job.flags);
  }
  return 0;
}

Result run_job(const Job& job) {
  Result r;
  UserFileSource user(job.bytes);
  const HostStream stream = open_job(job, &user);
  // A failed open leaves ok false with no bytes or tags, and the test checks ok after the solo
  // runs and the threaded ones.
  if (stream == 0) return r;
  r.tags = tag_entries(stream);
  // The second size is no multiple of four: a request of 1200 gives 1200 and 2402.
  const StreamOutput all = read_to_end(stream, {job.request, 2 * job.request + 2});
  const uint64_t length = zova_stream_length(stream, 0);
  // Seeks only after the first pass is read out, so the tail also covers decoding restarted from a
  // finished stream.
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
  const std::vector<std::string> names = {"container/plain.m4a",
                                          "container/faststart.m4a",
                                          "container/one_frame.m4a",
                                          "container/deep24.m4a",
                                          "container/tagged_mutagen.m4a",
                                          "container/tagged_atomicparsley.m4a",
                                          "tool/s16_mono_last.m4a",
                                          "tool/s16_stereo.m4a",
                                          "tool/s24_mono.m4a"};
  const Source sources[] = {Source::kMemory, Source::kFile, Source::kUser, Source::kDownload,
                            Source::kCreator};
  constexpr size_t kStreams = 72;

  // Downloads run on the stand-in's own threads too, in small paced blocks.
  ZovaDownloadControl control = thread_download();
  control.chunk_bytes = 2000;
  control.chunk_delay_us = 50;
  // Lives to the end of the test, so the solo runs and the threaded runs download under the same
  // pacing.
  const ScopedDownload download(control);

  std::vector<Job> jobs(kStreams);
  std::vector<Result> expected(kStreams);
  for (size_t i = 0; i < kStreams; ++i) {
    Job& job = jobs[i];
    job.path = fixture_path(names[i % names.size()]);
    job.bytes = read_file_bytes(job.path);
    job.source = sources[(i / names.size() + i) % 5];
    // Media data before the movie cannot be downloaded while playing.
    const bool moov_first =
        std::search(job.bytes.begin(), job.bytes.begin() + 64, std::begin("moov"),
                    std::end("moov") - 1) != job.bytes.begin() + 64;
    // Changes the job itself before its solo run, so both runs open the same source.
    if (job.source == Source::kDownload && !moov_first) job.source = Source::kFile;
    // Flags change every two streams: 0 and 1 use 0, 2 and 3 use float, 4 and 5 use 0 again.
    job.flags = (i / 2) % 2 == 0 ? 0 : zova::kStreamFloat;
    // Gives each stream its own request size, a multiple of four: 1200 bytes for stream 0, 208804
    // for stream 71.
    job.request = static_cast<uint32_t>(4 * (300 + 731 * i));
    expected[i] = run_job(job);
    // Stops the test before a thread exists; returning with unjoined threads would terminate the
    // process.
    ASSERT_TRUE(expected[i].ok) << job.path;
  }

  // Sized up front so that each thread writes only its own element, with no lock and no
  // reallocation.
  std::vector<Result> got(kStreams);
  std::atomic<size_t> ready{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kStreams; ++i) {
    // Copies i, since the loop goes on changing it; the vectors and the counter are taken by
    // reference and outlive the joins.
    threads.emplace_back([&, i] {
      ready++;
      while (ready.load() < kStreams) std::this_thread::yield();
      got[i] = run_job(jobs[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(jobs[i].path + " as source " + std::to_string(static_cast<int>(jobs[i].source)));
    EXPECT_TRUE(got[i].ok);
    EXPECT_TRUE(got[i].bytes == expected[i].bytes);
    EXPECT_EQ(got[i].tags, expected[i].tags);
  }
}

}  // namespace
