// http:// downloads through libcurl, against a small server on the loopback
// interface that this test runs itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/loopback_http.h"
#include "support/standin_harness.h"

namespace {

// Opens URLs from a local server through the host's function table and checks the bytes, positions
// and error codes that come back. The fixture serves one shared body, and the requested path
// selects how the server behaves. Downloads run under the settings in force at the open, so tests
// that need other settings hold a scoped object before they open a file.
const HostFunctionTable& host() {
  return *zova_host_table();
}

// 307217 bytes: four full reads of 65536 give 262144, so reading it all needs at least five.
const std::vector<uint8_t> kBody = pattern_bytes(300 * 1024 + 17);

class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and keeps the test body from running, so a build without HTTP
    // support reports no failures.
    if (zova_download_has_http() == 0) GTEST_SKIP() << "built without libcurl";
    ASSERT_TRUE(server_.ok());
  }
  LoopbackServer server_{kBody};
};

std::vector<uint8_t> read_everything(HostFile file) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    const uint32_t n = host().file_read(file, buffer.data(), 65536);
    if (n == 0) break;
    // A read may be short, so only the first n bytes are taken; the rest of the buffer is left
    // over from earlier passes.
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
  }
  return got;
}

TEST_F(HttpTest, DownloadsFromTheOffsetWhateverTheServerDoesWithRanges) {
  struct Case {
    const char* path;
    uint32_t offset;
  };
  for (const Case c : {Case{"/data", 0}, Case{"/data", 1000}, Case{"/norange", 0},
                       Case{"/norange", 777}, Case{"/nolength", 0}}) {
    HostFile file =
        host().file_open_url(server_.url(c.path).c_str(), c.offset, 0, nullptr, nullptr, 1);
    ASSERT_NE(file, nullptr) << c.path << " " << zova_error();
    EXPECT_EQ(host().file_get_flags(file) & zova::kFileStreamed, zova::kFileStreamed);
    const std::vector<uint8_t> got = read_everything(file);
    ASSERT_EQ(got.size(), kBody.size() - c.offset) << c.path << " " << c.offset;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), kBody.begin() + c.offset)) << c.path;
    // The size and the remaining count are final only once the download has ended, so this wait
    // precedes both checks.
    zova_download_wait(file, UINT64_MAX);
    // Size counts from the offset: starting at 1000 gives 306217.
    EXPECT_EQ(host().file_get_position(file, zova::kPositionSize), kBody.size() - c.offset);
    EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloading), 0u);
    host().file_close(file);
  }
}

TEST_F(HttpTest, ManualModeReleasesTheFetchedResourceByHand) {
  const ScopedDownload scoped(manual_download(100));
  HostFile file = host().file_open_url(server_.url("/data").c_str(), 0, 0, nullptr, nullptr, 1);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(host().file_get_position(file, zova::kPositionDownloaded), 100u);
  EXPECT_NE(host().file_get_position(file, zova::kPositionDownloading), 0u);
  uint8_t b[500];
  EXPECT_EQ(host().file_read(file, b, 500), 100u);
  // The result is the running total, 100 from the open plus 50, not the amount just added.
  EXPECT_EQ(zova_download_release(file, 50), 150u);
  EXPECT_EQ(host().file_read(file, b, 500), 50u);
  EXPECT_EQ(std::memcmp(b, kBody.data() + 100, 50), 0);
  host().file_close(file);
}

TEST_F(HttpTest, MissingResourcesAndClosedPortsFailAtOpen) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host().file_open_url(server_.url("/missing").c_str(), 0, 0, nullptr, nullptr, 1),
            nullptr);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_FILE_OPEN);
  const std::string gone = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/data";
  EXPECT_EQ(host().file_open_url(gone.c_str(), 0, 0, nullptr, nullptr, 1), nullptr);
  EXPECT_NE(zova_error(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpTest, ASilentServerTimesOutAtOpen) {
  ZovaDownloadControl control = thread_download();
  control.open_timeout_ms = 300;
  const ScopedDownload scoped(control);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host().file_open_url(server_.url("/silent").c_str(), 0, 0, nullptr, nullptr, 1),
            nullptr);
  EXPECT_EQ(zova_error(), ZOVA_ERROR_TIMEOUT);
  // Far above the 300 ms limit, to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Without the control's wait, $ZOVA_OPEN_TIMEOUT_MS sets it; a value that is
// not a whole count of milliseconds above 0 leaves the 10 s, and a huge one
// is cut rather than wrapped around to a short wait. A server that answers
// (404) after half a second tells which wait applied.
TEST_F(HttpTest, TheEnvironmentSetsTheOpenWait) {
  struct Case {
    const char* value;
    bool times_out;
  };
  const Case cases[] = {{"100", true}, {"100ms", false},      {"0", false},
                        {"", false},   {"4294967396", false}, {"99999999999999999999999", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ZOVA_OPEN_TIMEOUT_MS=\"") + c.value + "\"");
    ASSERT_EQ(setenv("ZOVA_OPEN_TIMEOUT_MS", c.value, 1), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host().file_open_url(server_.url("/slow").c_str(), 0, 0, nullptr, nullptr, 1),
              nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    unsetenv("ZOVA_OPEN_TIMEOUT_MS");
    EXPECT_EQ(zova_error(), c.times_out ? ZOVA_ERROR_TIMEOUT : ZOVA_ERROR_FILE_OPEN);
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
}

// Each way a download ends is told apart, so that an application can name
// the network rather than the file: open, read to the end, then ask.
TEST_F(HttpTest, TheEndOfADownloadSaysWhyItEnded) {
  struct Case {
    const char* path;
    int32_t kind;
    uint64_t arrived;   // UINT64_MAX: not checked (a reset may drop what was in flight)
    uint64_t expected;  // announced length
  };
  const uint64_t size = kBody.size();
  const Case cases[] = {
      {"/data", ZOVA_DOWNLOAD_COMPLETE, size, size},
      {"/data?length=0", ZOVA_DOWNLOAD_COMPLETE, size, 0},
      // Without a length an early close looks like the end: only the file can tell.
      {"/data?length=0&cut=close&at=1000", ZOVA_DOWNLOAD_COMPLETE, 1000, 0},
      {"/data?cut=close&at=1000", ZOVA_DOWNLOAD_CLOSED_EARLY, 1000, size},
      {"/data?cut=close&at=100000", ZOVA_DOWNLOAD_CLOSED_EARLY, 100000, size},
      {"/data?cut=reset&at=1000", ZOVA_DOWNLOAD_RESET, UINT64_MAX, size},
      {"/data?cut=badchunk&at=70000", ZOVA_DOWNLOAD_BAD_CHUNK, 70000, 0},
      {"/data?cut=stall&at=5000", ZOVA_DOWNLOAD_TIMEOUT, 5000, size},
      {"/data?chunked=1", ZOVA_DOWNLOAD_COMPLETE, size, 0},
      // Compressed against the request's wish: decoded, the length unknown until the end.
      {"/data?gzip=1", ZOVA_DOWNLOAD_COMPLETE, size, 0},
      {"/hop/20", ZOVA_DOWNLOAD_COMPLETE, size, size},
  };
  ASSERT_EQ(setenv("ZOVA_STALL_TIMEOUT_MS", "300", 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    HostFile file = host().file_open_url(server_.url(c.path).c_str(), 0, 0, nullptr, nullptr, 1);
    ASSERT_NE(file, nullptr) << zova_error();
    const std::vector<uint8_t> got = read_everything(file);
    zova_download_wait(file, UINT64_MAX);
    ZovaDownloadEnd end{};
    EXPECT_EQ(zova_download_end(file, &end), c.kind) << end.detail;
    EXPECT_EQ(end.kind, c.kind);
    if (c.arrived != UINT64_MAX) {
      EXPECT_EQ(end.arrived, c.arrived);
    }
    EXPECT_EQ(end.expected, c.expected);
    EXPECT_EQ(got.size(), end.arrived);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), kBody.begin()));
    if (c.kind == ZOVA_DOWNLOAD_TIMEOUT) {
      EXPECT_EQ(end.timeout_ms, 300u);
    }
    host().file_close(file);
    // Closing keeps the answer for the thread, as an add-on that refused closes first.
    ZovaDownloadEnd closed{};
    EXPECT_EQ(zova_download_end(nullptr, &closed), c.kind);
    EXPECT_EQ(closed.arrived, end.arrived);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  unsetenv("ZOVA_STALL_TIMEOUT_MS");
}

// A slow drip is not a stall: bytes keep coming, if far apart.
TEST_F(HttpTest, ADripThatKeepsDeliveringIsNoStall) {
  const std::vector<uint8_t> small(kBody.begin(), kBody.begin() + 4000);
  LoopbackServer drip(small);
  ASSERT_EQ(setenv("ZOVA_STALL_TIMEOUT_MS", "300", 1), 0);
  // 400 bytes a 100 ms: a second for the whole, more than three times the bound.
  HostFile file =
      host().file_open_url(drip.url("/data?drip=400").c_str(), 0, 0, nullptr, nullptr, 1);
  unsetenv("ZOVA_STALL_TIMEOUT_MS");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(read_everything(file) == small);
  zova_download_wait(file, UINT64_MAX);
  EXPECT_EQ(zova_download_end(file, nullptr), ZOVA_DOWNLOAD_COMPLETE);
  host().file_close(file);
}

// Failures at the open: the host's error stays 2, the end names the cause.
TEST_F(HttpTest, FailuresAtTheOpenSayWhy) {
  struct Case {
    const char* path;
    int32_t kind;
  };
  const Case cases[] = {{"/loop", ZOVA_DOWNLOAD_REDIRECTS},
                        {"/hop/21", ZOVA_DOWNLOAD_REDIRECTS},
                        {"/data?bighead=1", ZOVA_DOWNLOAD_HEADER_TOO_LARGE},
                        {"/missing", ZOVA_DOWNLOAD_HTTP_STATUS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(host().file_open_url(server_.url(c.path).c_str(), 0, 0, nullptr, nullptr, 1),
              nullptr);
    EXPECT_EQ(zova_error(), ZOVA_ERROR_FILE_OPEN);
    ZovaDownloadEnd end{};
    EXPECT_EQ(zova_download_end(nullptr, &end), c.kind) << end.detail;
    if (c.kind == ZOVA_DOWNLOAD_REDIRECTS) {
      EXPECT_EQ(end.redirect_limit, 20u);
    }
    if (c.kind == ZOVA_DOWNLOAD_HTTP_STATUS) {
      EXPECT_EQ(end.http_status, 404);
    }
  }
  EXPECT_STREQ(zova_download_end_text(ZOVA_DOWNLOAD_RESET), "the connection was reset");
}

}  // namespace
