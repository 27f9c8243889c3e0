// http:// downloads through libcurl, against a small server on the loopback
// interface that this test runs itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/standin_harness.h"

namespace {

const HostFunctionTable& host() {
  return *zova_host_table();
}

const std::vector<uint8_t> kBody = pattern_bytes(300 * 1024 + 17);

// Serves kBody at /data (honouring "Range: bytes=N-"), at /norange (ignoring
// ranges, as some servers do) and at /nolength (no Content-Length); /silent
// accepts and never answers; 404 elsewhere.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      answer(client);
      close(client);
    }
  }

  static void send_all(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
      const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
      if (n <= 0) return;
      p += n;
      length -= static_cast<size_t>(n);
    }
  }

  void answer(int client) {
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    const size_t path_start = request.find(' ') + 1;
    const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
    if (path == "/silent") {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    size_t from = 0;
    const size_t range = request.find("Range: bytes=");
    if (range != std::string::npos && path == "/data") {
      from = std::stoul(request.substr(range + 13));
    }
    std::string head;
    if (path != "/data" && path != "/norange" && path != "/nolength") {
      head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(client, head.data(), head.size());
      return;
    }
    head = from != 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (from != 0) {
      head += "Content-Range: bytes " + std::to_string(from) + "-" +
              std::to_string(kBody.size() - 1) + "/" + std::to_string(kBody.size()) + "\r\n";
    }
    if (path != "/nolength") {
      head += "Content-Length: " + std::to_string(kBody.size() - from) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    send_all(client, head.data(), head.size());
    send_all(client, kBody.data() + from, kBody.size() - from);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port nobody listens on: bound once for its number, then closed.
uint16_t unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
    if (zova_download_has_http() == 0) GTEST_SKIP() << "built without libcurl";
    ASSERT_TRUE(server_.ok());
  }
  LoopbackServer server_;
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
  const std::string gone = "http://127.0.0.1:" + std::to_string(unused_port()) + "/data";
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

}  // namespace
