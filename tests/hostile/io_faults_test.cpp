// Faults of the host's I/O: reads that come back short, seeks the host
// refuses, files that end early, downloads that stall and resume or fail.
// Every outcome must be a clean refusal, a clean end, or a short result the
// next call continues from, and every byte delivered must be a byte of the
// file's true output at its true place: never stale, never uninitialised.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "exports/entry.h"
#include "hostile/hostile_support.h"
#include "support/addon.h"
#include "support/standin_harness.h"

namespace {

// Each test must leave the host's live file and stream counts where it found them, so a stream
// that is created has to be freed before the test returns. TearDown clears both fault settings
// before it compares, so nothing set by one test reaches the next.
class IoFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    bind_linked_addon();
    // Taken after binding, so whatever binding itself adds to the counters is part of the
    // baseline.
    zova_counters(&before_);
  }
  void TearDown() override {
    zova_test_set_file_faults(nullptr);
    zova_test_set_download(nullptr);
    ZovaCounters after{};
    zova_counters(&after);
    EXPECT_EQ(after.files_live, before_.files_live);
    EXPECT_EQ(after.streams_live, before_.streams_live);
    EXPECT_EQ(after.bad_closes, before_.bad_closes);
  }
  ZovaCounters before_{};
};

// Plays a file to its end in one go. The tests call it with no fault set to get the reference
// output that faulted playback is compared with.
StreamOutput play_memory(const std::vector<uint8_t>& file, uint32_t flags,
                         const std::vector<uint32_t>& pattern = {4096}) {
  const HostStream stream = ZOVA_ALAC_StreamCreateFile(1, file.data(), 0, file.size(), flags);
  // EXPECT and an explicit return, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_NE(stream, 0u);
  if (stream == 0) return {};
  StreamOutput out = read_to_end(stream, pattern);
  zova_stream_free(stream);
  return out;
}

// Every offset inside the movie atom (where a fault changes what is parsed),
// and a sample of the others.
std::vector<size_t> fault_offsets(const std::vector<uint8_t>& file) {
  size_t movie = 0;
  // The atom's type follows its 4-byte size, so the search starts at 4 and a match at i means the
  // atom starts at i - 4: "moov" found at 36 gives movie = 32.
  for (size_t i = 4; i + 4 <= file.size(); ++i) {
    if (std::memcmp(file.data() + i, "moov", 4) == 0) {
      movie = i - 4;
      break;
    }
  }
  // The size is big-endian and counts the atom's own header. Bytes 00 00 02 10 give 528, so an
  // atom at 32 ends at 560. Widening to size_t before the shift keeps a high first byte out of an
  // int's sign bit.
  const size_t movie_end = movie + ((size_t{file[movie]} << 24) | (size_t{file[movie + 1]} << 16) |
                                    (size_t{file[movie + 2]} << 8) | file[movie + 3]);
  std::vector<size_t> offsets;
  for (size_t k = 0; k <= file.size(); ++k) {
    // Dense at the start, through the movie atom and 16 bytes beyond it, and over the last 16
    // offsets; every 127th elsewhere. For 20000 bytes the dense tail is 19985 to 20000. The file
    // size itself is included, as the case where the fault falls past the last byte.
    if (k < 64 || (k >= movie && k <= movie_end + 16) || k % 127 == 0 || k + 16 > file.size()) {
      offsets.push_back(k);
    }
  }
  return offsets;
}

// A created stream either plays the true output or a prefix of it and ends.
void expect_clean(HostStream stream, const std::vector<uint8_t>& whole) {
  const StreamOutput got = read_to_end(stream, {4096, 1000, 6});
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(is_prefix(got.bytes, whole)) << got.bytes.size() << " bytes, not a prefix";
  std::vector<uint8_t> buffer(64);
  // The end must be lasting: one more read returns the end flag with a byte count of zero.
  EXPECT_EQ(zova_stream_read(stream, buffer.data(), 64), zova::kStreamEnded);
}

TEST_F(IoFaults, FileEndingAtEveryOffsetRefusesOrEndsAfterWholeFrames) {
  for (const char* name :
       {"container/one_frame.m4a", "container/faststart.m4a", "container/plain.m4a"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = fixture_bytes(name);
    const StreamOutput whole = play_memory(file, 0);
    ASSERT_TRUE(whole.ended);
    // Counts the cuts that still gave a stream. Without the check after the loop, refusing every
    // cut would pass the test.
    size_t played = 0;
    for (const size_t cut : fault_offsets(file)) {
      SCOPED_TRACE(cut);
      ZovaFileFaults faults = kNoFileFaults;
      faults.truncate_at = cut;
      zova_test_set_file_faults(&faults);
      const HostStream stream = ZOVA_ALAC_StreamCreateFile(1, file.data(), 0, file.size(), 0);
      // Cleared straight after creation, or the reference playback of the next fixture would be
      // cut as well.
      zova_test_set_file_faults(nullptr);
      if (stream == 0) {
        // Refusal is an accepted outcome, but only with the file-format error.
        EXPECT_EQ(zova_error(), zova::kErrorFileFormat);
        continue;
      }
      ++played;
      expect_clean(stream, whole.bytes);
      zova_stream_free(stream);
    }
    EXPECT_GT(played, 0u);
  }
}

TEST_F(IoFaults, ReadsCappedAtAnySizeRefuseOrPlayCleanly) {
  for (const char* name : {"container/faststart.m4a", "container/plain.m4a"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = fixture_bytes(name);
    // The reference is decoded with the same float flag as the capped streams, since the
    // comparison is byte for byte.
    const StreamOutput whole = play_memory(file, zova::kStreamFloat);
    size_t played = 0;
    // The small caps split the 4-byte fields and 8-byte headers that atoms are made of; the large
    // ones mostly affect reads of sample data.
    for (uint32_t cap : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 12u, 16u, 100u, 1000u, 4096u, 10000u}) {
      SCOPED_TRACE(cap);
      ZovaFileFaults faults = kNoFileFaults;
      faults.max_read = cap;
      zova_test_set_file_faults(&faults);
      const HostStream stream =
          ZOVA_ALAC_StreamCreateFile(1, file.data(), 0, file.size(), zova::kStreamFloat);
      zova_test_set_file_faults(nullptr);
      if (stream == 0) {
        EXPECT_EQ(zova_error(), zova::kErrorFileFormat);
        continue;
      }
      ++played;
      expect_clean(stream, whole.bytes);
      zova_stream_free(stream);
    }
    EXPECT_GT(played, 0u);
  }
}

// The application's read comes back short once, when it reaches `short_at`,
// and serves the rest normally afterwards.
struct ShortOnce {
  // Borrowed, not copied: the vector has to outlive the stream that reads through this source.
  const std::vector<uint8_t>* bytes;
  uint64_t short_at;
  uint64_t position = 0;
  bool done = false;

  static uint64_t length(void* user) { return static_cast<ShortOnce*>(user)->bytes->size(); }
  // Nothing to release, as the test owns both this object and the bytes.
  static void close(void*) {}
  static uint32_t read(void* buffer, uint32_t count, void* user) {
    auto* s = static_cast<ShortOnce*>(user);
    const uint64_t size = s->bytes->size();
    // Clamping position to size keeps the unsigned subtraction from wrapping. With size 100,
    // position 90 and count 64, n is 10; at the end it is 0.
    uint64_t n = std::min<uint64_t>(count, size - std::min(s->position, size));
    // Fires on the first read that would cross short_at. With short_at 1000, position 960 and
    // count 64, n becomes 40, and the next read starts at 1000 with its full count. A read
    // starting exactly at short_at returns 0 once. If seeks jump over the offset, or it equals the
    // file size, nothing is cut short.
    if (!s->done && s->position <= s->short_at && s->position + n > s->short_at) {
      n = s->short_at - s->position;
      s->done = true;
    }
    std::memcpy(buffer, s->bytes->data() + s->position, n);
    s->position += n;
    return static_cast<uint32_t>(n);
  }
  static int32_t seek(uint64_t position, void* user) {
    auto* s = static_cast<ShortOnce*>(user);
    // Seeking to the very end is allowed. Beyond it the call returns 0 and leaves position alone,
    // which also keeps the pointer in read within the vector.
    if (position > s->bytes->size()) return 0;
    s->position = position;
    return 1;
  }
};

TEST_F(IoFaults, OneShortReadAtEveryOffsetRefusesOrEndsCleanly) {
  static const UserFileProcs procs = {&ShortOnce::close, &ShortOnce::length, &ShortOnce::read,
                                      &ShortOnce::seek};
  for (const char* name :
       {"container/one_frame.m4a", "container/faststart.m4a", "container/tagged_mutagen.m4a"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = fixture_bytes(name);
    const StreamOutput whole = play_memory(file, 0);
    for (const size_t at : fault_offsets(file)) {
      SCOPED_TRACE(at);
      // A fresh source for each offset, so position and done start over. It lives on the stack and
      // the stream is freed before it goes out of scope.
      ShortOnce source{&file, at};
      const HostStream stream = ZOVA_ALAC_StreamCreateFileUser(0, 0, &procs, &source);
      if (stream == 0) {
        EXPECT_EQ(zova_error(), zova::kErrorFileFormat);
        continue;
      }
      expect_clean(stream, whole.bytes);
      zova_stream_free(stream);
    }
  }
}

// An unfaulted probe first counts the seeks that creation makes. The loop then allows from none up
// to one more than that, so refusals move from the middle of creation to the seek the test makes
// itself.
TEST_F(IoFaults, RefusedSeeksRefuseCreationOrFailTheSeekAndPlaybackGoesOn) {
  // Output bytes of one 4096-frame sample of these stereo 16-bit files.
  constexpr ptrdiff_t kFrameBytes = 4096 * 2 * 2;
  for (const char* name : {"container/plain.m4a", "container/faststart.m4a"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = fixture_bytes(name);
    const StreamOutput whole = play_memory(file, 0);
    const HostStream probe = ZOVA_ALAC_StreamCreateFile(1, file.data(), 0, file.size(), 0);
    ASSERT_NE(probe, 0u);
    const uint64_t length = zova_stream_length(probe, 0);
    ZovaFileState state{};
    ASSERT_NE(zova_file_state(zova_stream_file(probe), &state), 0);
    // Read before the probe plays or seeks, so the count covers creation alone.
    const int32_t creation_seeks = static_cast<int32_t>(state.seeks);
    zova_stream_free(probe);

    for (int32_t allowed = 0; allowed <= creation_seeks + 1; ++allowed) {
      SCOPED_TRACE(allowed);
      ZovaFileFaults faults = kNoFileFaults;
      faults.seeks_allowed = allowed;
      zova_test_set_file_faults(&faults);
      const HostStream stream = ZOVA_ALAC_StreamCreateFile(1, file.data(), 0, file.size(), 0);
      zova_test_set_file_faults(nullptr);
      if (stream == 0) {
        EXPECT_EQ(zova_error(), zova::kErrorFileFormat);
        // Creation may be refused only when it was allowed fewer seeks than the probe needed.
        EXPECT_LT(allowed, creation_seeks);
        continue;
      }
      // Part of the first frame, then a seek the host may refuse. Refused,
      // the rest of that frame is dropped and the stream goes on with the
      // next one; granted, it plays the true tail.
      std::vector<uint8_t> head(10000);
      // The end flag shares the return value with the byte count, so it is masked off before
      // comparing. 10000 bytes stop inside the first 16384-byte frame and leave 6384 of it unread.
      const uint32_t got = zova_stream_read(stream, head.data(), 10000) & ~zova::kStreamEnded;
      ASSERT_EQ(got, 10000u);
      const uint64_t target = length / 2;
      const uint64_t landed = zova_stream_seek(stream, target, 0);
      const StreamOutput rest = read_to_end(stream, {4096});
      EXPECT_TRUE(rest.ended);
      // All bits set is the seek's failure value, so a landing position of 0 still counts as
      // success.
      if (landed == ~uint64_t{0}) {
        EXPECT_EQ(zova_error(), zova::kErrorPosition);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), whole.bytes.begin()));
        // After the 10000 bytes in head the next byte expected is number 16384, not 10000: the
        // 6384 left over from the first frame are gone.
        const std::vector<uint8_t> after_first(whole.bytes.begin() + kFrameBytes,
                                               whole.bytes.end());
        EXPECT_EQ(rest.bytes, after_first);
      } else {
        // The seek may land before the target, so the expected tail is cut at the position it
        // returned.
        ASSERT_LE(landed, target);
        const std::vector<uint8_t> tail(whole.bytes.begin() + static_cast<ptrdiff_t>(landed),
                                        whole.bytes.end());
        EXPECT_EQ(rest.bytes, tail);
      }
      zova_stream_free(stream);
    }
  }
}

class DownloadFaults : public IoFaults {
 protected:
  // The wait also returns while the download still sits at its stall mark,
  // which it may do for a moment after being resumed.
  static void wait_for_all(HostFile file, uint64_t size) {
    ZovaFileState state{};
    // Also stops when the state cannot be read or the download is no longer running, so a failed
    // download does not keep the loop waiting for bytes that will not come.
    while (zova_file_state(file, &state) != 0 && state.downloading != 0 && state.arrived < size) {
      zova_download_wait(file, size);
    }
  }

  // Delivers 1000 bytes at a time. UINT64_MAX puts the stall and failure marks beyond the end of
  // the file, and a test lowers just the one it needs.
  static ZovaDownloadControl threaded() {
    ZovaDownloadControl control{};
    control.chunk_bytes = 1000;
    control.stall_at = UINT64_MAX;
    control.fail_at = UINT64_MAX;
    return control;
  }
};

TEST_F(DownloadFaults, StallThenResumeGivesShortResultsAndThenTheWholeOutput) {
  const std::vector<uint8_t> file = fixture_bytes("container/faststart.m4a");
  const TempFile temp(file);
  const StreamOutput whole = play_memory(file, 0);
  for (uint64_t stall : {uint64_t{6000}, uint64_t{12000}, uint64_t{20000}, uint64_t{23000}}) {
    SCOPED_TRACE(stall);
    ZovaDownloadControl control = threaded();
    control.stall_at = stall;
    zova_test_set_download(&control);
    const HostStream stream = ZOVA_ALAC_StreamCreateURL(temp.url().c_str(), 0, 0, nullptr, nullptr);
    zova_test_set_download(nullptr);
    ASSERT_NE(stream, 0u) << zova_error();
    const HostFile host_file = zova_stream_file(stream);
    // Waits until the stall mark is reached, so the reads below meet a download that has stopped
    // and not one still running towards it.
    ASSERT_GE(zova_download_wait(host_file, stall), stall);

    // While stalled: what has arrived, then short results without the end.
    StreamOutput before = read_to_end(stream, {4096});
    EXPECT_FALSE(before.ended);
    EXPECT_TRUE(before.stuck);
    EXPECT_TRUE(is_prefix(before.bytes, whole.bytes));

    zova_download_resume(host_file);
    // The rest must have arrived before reading resumes, or the second pass could get stuck as the
    // first did.
    wait_for_all(host_file, file.size());
    const StreamOutput after = read_to_end(stream, {4096});
    EXPECT_TRUE(after.ended);
    // Joining the two passes shows that the stall neither lost nor repeated a byte.
    before.bytes.insert(before.bytes.end(), after.bytes.begin(), after.bytes.end());
    EXPECT_EQ(before.bytes, whole.bytes);
    zova_stream_free(stream);
  }
}

// A seek the host grants to a frame that has not arrived yet used to make the
// next read end the stream for good, even once the download caught up.
TEST_F(DownloadFaults, SeekPastWhatHasArrivedWaitsForTheFrameInsteadOfEnding) {
  const std::vector<uint8_t> file = fixture_bytes("container/faststart.m4a");
  const TempFile temp(file);
  const StreamOutput whole = play_memory(file, 0);
  ZovaDownloadControl control = manual_download(file.size() / 3);
  zova_test_set_download(&control);
  const HostStream stream = ZOVA_ALAC_StreamCreateURL(temp.url().c_str(), 0, 0, nullptr, nullptr);
  zova_test_set_download(nullptr);
  ASSERT_NE(stream, 0u);
  const HostFile host_file = zova_stream_file(stream);

  // Three quarters into the output, while only about a third of the file is let through at first.
  const uint64_t target = zova_stream_length(stream, 0) * 3 / 4;
  // The query says no for data that has not arrived, yet the seek itself is still expected to
  // succeed.
  EXPECT_EQ(zova_stream_can_seek(stream, target, 0), 0);
  const uint64_t landed = zova_stream_seek(stream, target, 0);
  ASSERT_NE(landed, ~uint64_t{0});
  std::vector<uint8_t> buffer(4096);
  // Plain 0 means no bytes and no end flag. Repeating the read checks that waiting does not turn
  // into an end.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zova_stream_read(stream, buffer.data(), 4096), 0u);

  zova_download_release(host_file, file.size() / 3);
  zova_download_finish(host_file);
  const StreamOutput tail = read_to_end(stream, {4096});
  EXPECT_TRUE(tail.ended);
  // The tail must start exactly where the seek landed, so the empty reads may not have moved the
  // position.
  const std::vector<uint8_t> expected(whole.bytes.begin() + static_cast<ptrdiff_t>(landed),
                                      whole.bytes.end());
  EXPECT_EQ(tail.bytes, expected);
  zova_stream_free(stream);
}

TEST_F(DownloadFaults, FailureAtAnyPointRefusesOrEndsCleanly) {
  const std::vector<uint8_t> file = fixture_bytes("container/faststart.m4a");
  const TempFile temp(file);
  const StreamOutput whole = play_memory(file, 0);
  size_t played = 0;
  // The step of 997 differs from the 1000-byte chunk, so the failure point drifts through the
  // chunks: 0, 997, 1994 and so on.
  for (uint64_t fail = 0; fail <= file.size(); fail += 997) {
    SCOPED_TRACE(fail);
    ZovaDownloadControl control = threaded();
    control.fail_at = fail;
    zova_test_set_download(&control);
    const HostStream stream = ZOVA_ALAC_StreamCreateURL(temp.url().c_str(), 0, 0, nullptr, nullptr);
    zova_test_set_download(nullptr);
    // Any refusal is accepted here, without a check of the error code.
    if (stream == 0) continue;
    ++played;
    // Returns once the download has failed or completed, so the reads that follow must reach an
    // end and not a stall.
    wait_for_all(zova_stream_file(stream), file.size());
    const StreamOutput got = read_to_end(stream, {4096, 7});
    EXPECT_TRUE(got.ended);
    EXPECT_TRUE(is_prefix(got.bytes, whole.bytes));
    zova_stream_free(stream);
  }
  EXPECT_GT(played, 0u);
}

}  // namespace
