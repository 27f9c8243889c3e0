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

const HostFunctionTable& host() {
  return *zova_host_table();
}

const std::vector<uint8_t> kBody = pattern_bytes(300 * 1024 + 17);

class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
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
    zova_download_wait(file, UINT64_MAX);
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

}  // namespace
