// Running out of memory, one allocation at a time, in the fault-injection
// build of the add-on loaded through the stand-in as a host loads it: for
// every n along creation, playback and seeking, the n-th allocation fails and
// the call fails cleanly with an error code, or the stream plays true bytes
// and ends. The stand-in's counters show nothing left open; LeakSanitizer (the
// asan job) shows nothing left allocated.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hostile/hostile_support.h"
#include "support/addon.h"
#include "support/standin_harness.h"

namespace {

// The sources the fault-injection build opens. The host's own opening offers
// the source to its plug-ins, and that build is the only one this program
// loads; a download ends as soon as it is created.
struct Creator {
  SourceKind kind;
  uint32_t flags;
};
const Creator kCreators[] = {{SourceKind::memory, 0},
                             {SourceKind::local, zova::kStreamFloat},
                             {SourceKind::user, 0},
                             {SourceKind::host_memory, 0},
                             {SourceKind::url_arrived, 0}};

std::unique_ptr<OpenedSource> open_by(const Creator& creator, const FaultAddon& addon,
                                      const std::vector<uint8_t>& bytes) {
  auto opened = open_stream(creator.kind, bytes, creator.flags, addon.creators);
  opened->end_download();
  return opened;
}

class AllocationFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    addon_ = fault_addon();
    ASSERT_NE(addon_, nullptr) << "cannot load " << ZOVA_FAULT_ADDON_PATH;
    zova_counters(&before_);
  }
  void TearDown() override {
    if (addon_ != nullptr) addon_->fail_allocation(0);
    ZovaCounters after{};
    zova_counters(&after);
    EXPECT_EQ(after.files_live, before_.files_live);
    EXPECT_EQ(after.streams_live, before_.streams_live);
    EXPECT_EQ(after.bad_closes, before_.bad_closes);
  }

  // Plays to the end, seeks into the middle and plays the tail.
  struct Run {
    StreamOutput first;
    StreamOutput tail;
    uint64_t landed = ~uint64_t{0};
  };
  static Run run(HostStream stream) {
    Run r;
    r.first = read_to_end(stream, {4096, 100});
    r.landed = zova_stream_seek(stream, zova_stream_length(stream, 0) / 2, 0);
    if (r.landed != ~uint64_t{0}) r.tail = read_to_end(stream, {65536});
    return r;
  }

  const FaultAddon* addon_ = nullptr;
  ZovaCounters before_{};
};

TEST_F(AllocationFaults, EveryFailureWhileCreatingRefusesCleanlyOrPlaysTrueBytes) {
  uint64_t tried = 0;
  for (const std::string& name : playable_fixtures()) {
    const std::vector<uint8_t> bytes = fixture_bytes(name);
    for (const Creator& creator : kCreators) {
      SCOPED_TRACE(name + " by " + source_name(creator.kind));
      addon_->fail_allocation(0);
      const auto clean_source = open_by(creator, *addon_, bytes);
      const HostStream clean = clean_source->stream;
      const uint64_t total = addon_->allocation_count();
      if (clean == 0) {
        // Only the download refuses files whose media data comes first.
        EXPECT_EQ(creator.kind, SourceKind::url_arrived);
        continue;
      }
      const StreamOutput whole = read_to_end(clean, {4096});
      zova_stream_free(clean);
      ASSERT_GT(total, 2u);

      for (uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        addon_->fail_allocation(n);
        const auto source = open_by(creator, *addon_, bytes);
        const HostStream stream = source->stream;
        addon_->fail_allocation(0);
        ++tried;
        if (stream == 0) {
          const int32_t code = zova_error();
          EXPECT_TRUE(code == zova::kErrorMemory || code == zova::kErrorFileFormat) << code;
          continue;
        }
        // Only what a stream can do without (a tag) may fail and still give one.
        const StreamOutput got = read_to_end(stream, {4096});
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(got.bytes, whole.bytes);
        zova_stream_free(stream);
      }
    }
  }
  EXPECT_GT(tried, 100u);
}

TEST_F(AllocationFaults, EveryFailureWhilePlayingAndSeekingEndsCleanlyWithTrueBytes) {
  for (const std::string& name : playable_fixtures()) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = fixture_bytes(name);
    const HostStream clean = addon_->creators.file(1, bytes.data(), 0, bytes.size(), 0);
    ASSERT_NE(clean, 0u);
    addon_->fail_allocation(0);
    const Run reference = run(clean);
    const uint64_t total = addon_->allocation_count();
    ASSERT_TRUE(reference.first.ended);
    ASSERT_NE(reference.landed, ~uint64_t{0});

    // Once the frame buffer has met the largest frame, playing it all again
    // allocates nothing.
    ASSERT_EQ(zova_stream_seek(clean, 0, 0), 0u);
    addon_->fail_allocation(0);
    EXPECT_EQ(read_to_end(clean, {4096}).bytes, reference.first.bytes);
    EXPECT_EQ(addon_->allocation_count(), 0u);
    zova_stream_free(clean);
    EXPECT_GE(total, 1u) << "the first frame needs its buffer";

    for (uint64_t n = 1; n <= total; ++n) {
      SCOPED_TRACE(n);
      const HostStream stream = addon_->creators.file(1, bytes.data(), 0, bytes.size(), 0);
      ASSERT_NE(stream, 0u);
      addon_->fail_allocation(n);
      const Run got = run(stream);
      addon_->fail_allocation(0);
      EXPECT_TRUE(got.first.ended);
      EXPECT_TRUE(is_prefix(got.first.bytes, reference.first.bytes));
      EXPECT_LT(got.first.bytes.size(), reference.first.bytes.size()) << "nothing failed";
      if (got.landed != ~uint64_t{0}) {
        EXPECT_EQ(got.landed, reference.landed);
        EXPECT_TRUE(got.tail.ended);
        EXPECT_TRUE(is_prefix(got.tail.bytes, reference.tail.bytes));
      }
      zova_stream_free(stream);
    }
  }
}

}  // namespace
