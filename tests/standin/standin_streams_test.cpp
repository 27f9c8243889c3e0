// The stand-in's stream registry and application calls, driven with a fake
// add-on stream, plus its plug-in loading errors and its exported surface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/standin_harness.h"

namespace {

// Drives the host library directly, with a fake stream in place of a decoder. Creation hands the
// host a callback, a function table and a pointer to a FakeStream; the application calls then
// reach that object, and its counters show which of them arrived. Counter snapshots taken before
// and after reveal leaked or doubly closed files and streams. The last tests inspect the library
// itself, through plug-in loading and its exported symbols.
const HostFunctionTable& host() {
  return *zova_host_table();
}

// A stream that delivers `total` bytes of a counting pattern, then the end bit.
struct FakeStream {
  uint32_t total = 1000;
  // Doubles as the read position: a seek overwrites it and the next read continues from there.
  uint32_t delivered = 0;
  int releases = 0;
  int infos = 0;
};

// The end bit comes together with the last bytes, not in a later call. With 1000 bytes and
// requests of 600, the results are 600, then 400 with the end bit set. A further call would return
// 0 bytes and the end bit again.
uint32_t fake_proc(HostStream, void* buffer, uint32_t requested, void* user) {
  auto* s = static_cast<FakeStream*>(user);
  const uint32_t n = std::min(requested, s->total - s->delivered);
  auto* b = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(s->delivered + i);
  s->delivered += n;
  return s->delivered == s->total ? n | zova::kStreamEnded : n;
}

// The lambdas capture nothing, which lets them convert to plain function pointers; their state
// arrives through the user pointer. Entries not set here stay null.
StreamFunctionTable make_fake_table() {
  StreamFunctionTable t{};
  t.release = [](void* user) { static_cast<FakeStream*>(user)->releases++; };
  t.get_length = [](void* user, uint32_t mode) -> uint64_t {
    return mode == 0 ? static_cast<FakeStream*>(user)->total : UINT64_MAX;
  };
  // The written zero and the literal's own terminator put two zero bytes after the text.
  t.get_tags = [](void*, uint32_t type) -> const char* { return type == 7 ? "a=b\0" : nullptr; };
  // Fills in only two fields, so the rate, channels and flags that a query reports must come from
  // the host.
  t.get_info = [](void* user, ChannelInfo* info) {
    static_cast<FakeStream*>(user)->infos++;
    info->channel_type = 0x10E00;
    info->resolution = 24;
  };
  t.can_set_position = [](void* user, uint64_t position, uint32_t) -> int32_t {
    return position < static_cast<FakeStream*>(user)->total ? 1 : 0;
  };
  t.set_position = [](void* user, uint64_t position, uint32_t) -> uint64_t {
    auto* s = static_cast<FakeStream*>(user);
    if (position >= s->total) return UINT64_MAX;
    s->delivered = static_cast<uint32_t>(position);
    return position;
  };
  return t;
}
const StreamFunctionTable kFakeTable = make_fake_table();

// The stream keeps a raw pointer to the fake, so the fake must outlive it. The table has static
// storage and stays valid throughout.
HostStream create_fake(FakeStream* s) {
  return host().create_stream(44100, 2, 0x100, &fake_proc, s, &kFakeTable);
}

TEST(Streams, ApplicationCallsReachTheStreamTable) {
  FakeStream fake;
  const HostStream stream = create_fake(&fake);
  ASSERT_NE(stream, 0u);
  EXPECT_EQ(zova_error(), 0);
  EXPECT_EQ(zova_stream_length(stream, 0), 1000u);
  EXPECT_EQ(zova_stream_length(stream, 1), UINT64_MAX);
  EXPECT_STREQ(zova_stream_tags(stream, 7), "a=b");
  ChannelInfo info;
  // The 0xCC fill makes a field that nobody writes stand out, including the reserved words
  // expected to be zero.
  std::memset(&info, 0xCC, sizeof info);
  ASSERT_NE(zova_stream_info(stream, &info), 0);
  EXPECT_EQ(info.rate, 44100u);
  EXPECT_EQ(info.channels, 2u);
  EXPECT_EQ(info.flags, 0x100u);
  EXPECT_EQ(info.channel_type, 0x10E00u);
  EXPECT_EQ(info.resolution, 24u);
  EXPECT_EQ(info.reserved[0] | info.reserved[1] | info.reserved[2], 0u);
  EXPECT_EQ(fake.infos, 1);
  // The fake accepts positions below its total, so 999 is the last good one and 1000 the first
  // refused.
  EXPECT_NE(zova_stream_can_seek(stream, 999, 0), 0);
  EXPECT_EQ(zova_stream_can_seek(stream, 1000, 0), 0);
  EXPECT_EQ(zova_stream_free(stream), 1);
}

TEST(Streams, ReadReturnsTheRawResultAndTracksTheEnd) {
  FakeStream fake;
  const HostStream stream = create_fake(&fake);
  ASSERT_NE(stream, 0u);
  uint8_t buffer[600];
  EXPECT_EQ(zova_stream_read(stream, buffer, 600), 600u);
  EXPECT_EQ(zova_stream_ended(stream), 0);
  EXPECT_EQ(zova_stream_read(stream, buffer, 600), 400u | zova::kStreamEnded);
  // The pattern is the low 8 bits of the position, so the second read starts with 600 - 512 = 88.
  EXPECT_EQ(buffer[0], static_cast<uint8_t>(600));
  EXPECT_NE(zova_stream_ended(stream), 0);
  EXPECT_EQ(zova_stream_seek(stream, 2000, 0), UINT64_MAX);
  EXPECT_NE(zova_stream_ended(stream), 0) << "a failed seek must not clear the end";
  EXPECT_EQ(zova_stream_seek(stream, 10, 0), 10u);
  EXPECT_EQ(zova_stream_ended(stream), 0);
  EXPECT_EQ(zova_stream_free(stream), 1);
}

TEST(Streams, FreeReleasesOnceAndClosesTheBoundFileOnce) {
  const std::vector<uint8_t> bytes = pattern_bytes(100);
  FakeStream fake;
  const ZovaCounters before = standin_counters();
  HostFile file = host().file_open(1, bytes.data(), 0, bytes.size(), 0, 0);
  ASSERT_NE(file, nullptr);
  const HostStream stream = create_fake(&fake);
  ASSERT_NE(stream, 0u);
  // Binding hands the file to the stream. The test never closes it itself, yet freeing the stream
  // below yields exactly one close.
  host().file_set_stream(file, stream);
  EXPECT_EQ(zova_stream_file(stream), file);
  ZovaFileState state{};
  ASSERT_NE(zova_file_state(file, &state), 0);
  EXPECT_EQ(state.stream, stream);
  EXPECT_EQ(counter_delta(before, standin_counters()).streams_live, 1);

  EXPECT_EQ(zova_stream_free(stream), 1);
  EXPECT_EQ(fake.releases, 1);
  CounterDelta d = counter_delta(before, standin_counters());
  EXPECT_EQ(d.file_close_calls, 1);
  EXPECT_EQ(d.files_live, 0);
  EXPECT_EQ(d.streams_live, 0);
  EXPECT_EQ(d.bad_closes, 0);

  // The handle is dead now: nothing reaches the fake again.
  EXPECT_EQ(zova_stream_free(stream), 0);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_HANDLE);
  uint8_t b[4];
  EXPECT_EQ(zova_stream_read(stream, b, 4), 0u);
  EXPECT_EQ(zova_stream_length(stream, 0), UINT64_MAX);
  EXPECT_EQ(fake.releases, 1);
  // Still zero, so the read on the dead handle never got as far as the callback.
  EXPECT_EQ(fake.delivered, 0u);
}

TEST(Streams, ClosingAFileTwiceIsCountedAndHarmless) {
  const std::vector<uint8_t> bytes = pattern_bytes(10);
  const ZovaCounters before = standin_counters();
  HostFile file = host().file_open(1, bytes.data(), 0, bytes.size(), 0, 0);
  ASSERT_NE(file, nullptr);
  host().file_close(file);
  host().file_close(file);
  host().file_close(nullptr);
  const CounterDelta d = counter_delta(before, standin_counters());
  EXPECT_EQ(d.file_close_calls, 3);
  // Three closes are counted, but only the first meets a live file; the repeated close and the
  // null one are the two bad ones.
  EXPECT_EQ(d.bad_closes, 2);
  EXPECT_EQ(d.files_live, 0);
}

TEST(Streams, CreationFailsOnRequestOnceAndOnBadArguments) {
  FakeStream fake;
  // The injected failure is used up by one creation, and its code becomes the reported error.
  zova_test_fail_next_create_stream(ZOVA_ERROR_MEMORY);
  EXPECT_EQ(create_fake(&fake), 0u);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_MEMORY);
  const HostStream next = create_fake(&fake);
  EXPECT_NE(next, 0u) << "only the next creation fails";
  zova_stream_free(next);
  // Zero rate, zero channels and a missing callback are refused in turn; the error code is checked
  // after the last of them.
  EXPECT_EQ(host().create_stream(0, 2, 0, &fake_proc, &fake, &kFakeTable), 0u);
  EXPECT_EQ(host().create_stream(44100, 0, 0, &fake_proc, &fake, &kFakeTable), 0u);
  EXPECT_EQ(host().create_stream(44100, 2, 0, nullptr, &fake, &kFakeTable), 0u);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_ILLEGAL_PARAMETER);
}

TEST(Streams, BindingToADeadStreamIsRefused) {
  const std::vector<uint8_t> bytes = pattern_bytes(10);
  HostFile file = host().file_open(1, bytes.data(), 0, bytes.size(), 0, 0);
  ASSERT_NE(file, nullptr);
  host().file_set_stream(file, 0xFFFFFFF0u);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_HANDLE);
  ZovaFileState state{};
  ASSERT_NE(zova_file_state(file, &state), 0);
  EXPECT_EQ(state.stream, 0u);
  // The refused binding left the file without an owner, so it has to be closed by hand to keep the
  // counters level.
  host().file_close(file);
}

// One stream per thread, many at once: handles stay unique, error codes stay
// per thread and the counters return to where they were.
TEST(Streams, ManyThreadsCreateReadAndFreeConcurrently) {
  const ZovaCounters before = standin_counters();
  const std::vector<uint8_t> bytes = pattern_bytes(4096);
  std::mutex mutex;
  std::set<HostStream> live;
  int duplicates = 0;
  int failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while threads run; the
    // other captures are shared, and those that change are guarded by the mutex.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        FakeStream fake;
        HostFile file = host().file_open(1, bytes.data(), 0, bytes.size(), 0, 0);
        const HostStream stream = create_fake(&fake);
        host().set_error(1000 + t);
        bool ok = file != nullptr && stream != 0;
        if (ok) {
          std::lock_guard<std::mutex> lock(mutex);
          if (!live.insert(stream).second) duplicates++;
        }
        host().file_set_stream(file, stream);
        uint8_t buffer[256];
        uint8_t data[64];
        ok = ok && host().file_read(file, data, 64) == 64 && data[63] == bytes[63];
        // Set again after the file calls, so that the check after the read loop covers only the
        // stream reads. A code from another thread would show up as a different number.
        host().set_error(1000 + t);
        uint32_t got = 0;
        while (ok && (got & zova::kStreamEnded) == 0) got = zova_stream_read(stream, buffer, 256);
        // The fake's 1000 bytes arrive as 256, 256, 256 and 232, the last with the end bit.
        ok = ok && zova_error() == 1000 + t && fake.delivered == fake.total;
        {
          std::lock_guard<std::mutex> lock(mutex);
          // The handle leaves the set before it is freed. In the opposite order another thread
          // could be given the same number in between and be counted as a duplicate.
          live.erase(stream);
        }
        ok = ok && zova_stream_free(stream) == 1 && fake.releases == 1;
        if (!ok) {
          std::lock_guard<std::mutex> lock(mutex);
          failures++;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(failures, 0);
  // Read only after the joins, when no thread can still change the counters.
  const CounterDelta d = counter_delta(before, standin_counters());
  EXPECT_EQ(d.streams_live, 0);
  EXPECT_EQ(d.files_live, 0);
  EXPECT_EQ(d.bad_closes, 0);
  EXPECT_EQ(d.create_stream_calls, 8 * 200);
}

// ---------------------------------------------------------------------------

std::string standin_library_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&zova_error), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  return info.dli_fname;
}

TEST(Plugins, LoadingErrorsAreReported) {
  EXPECT_EQ(zova_plugin_load("/nonexistent/libnothing.so"), 0u);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_FILE_OPEN);
  const std::string self = standin_library_path();
  ASSERT_FALSE(self.empty());
  // The file exists and can be loaded, so this failure has a different code from the missing path
  // above.
  EXPECT_EQ(zova_plugin_load(self.c_str()), 0u) << "the host library is no plug-in";
  EXPECT_EQ(zova_error(), ZOVA_ERROR_PLUGIN);
  EXPECT_EQ(zova_plugin_load(nullptr), 0u);
  EXPECT_EQ(zova_plugin_info(0xABCDEF), nullptr);
  EXPECT_EQ(zova_plugin_symbol(0xABCDEF, "ZOVAplugin"), nullptr);
  EXPECT_EQ(zova_plugin_free(0xABCDEF), 0);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_HANDLE);
}

TEST(Exports, OnlyTheHostImportsAndTheApplicationInterface) {
  const std::string path = standin_library_path();
  ASSERT_FALSE(path.empty());
  FILE* nm = popen(("nm -D --defined-only '" + path + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  char line[512];
  std::vector<std::string> names;
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    std::string text(line);
    const size_t space = text.find_last_of(' ');
    // The name follows the last space on the line. For "0010 T zova_error" with a newline, the
    // space is at 6 and the last name character at 16, giving a length of 10.
    names.push_back(text.substr(space + 1, text.find_last_not_of("\r\n") - space));
  }
  // A failing command that printed nothing counts as a missing tool and skips the test; if names
  // were printed, they are still checked.
  if (pclose(nm) != 0 && names.empty()) GTEST_SKIP() << "nm is not available";
  std::set<std::string> unexpected;
  for (const std::string& name : names) {
    if (name != "ZOVA_GetVersion" && name != "ZOVA_GetConfigPtr" && name.rfind("zova_", 0) != 0) {
      unexpected.insert(name);
    }
  }
  // The message is evaluated only when the check fails, so begin() is not dereferenced on an empty
  // set.
  EXPECT_TRUE(unexpected.empty()) << *unexpected.begin();
  for (const char* wanted : {"ZOVA_GetVersion", "ZOVA_GetConfigPtr", "zova_plugin_load",
                             "zova_stream_open_file", "zova_stream_free", "zova_error"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
  }
}

}  // namespace
