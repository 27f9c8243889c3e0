#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

void send_all(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return;
    p += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

LoopbackServer::LoopbackServer(std::vector<uint8_t> body) : body_(std::move(body)) {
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

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

std::string LoopbackServer::url(const char* path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    answer(client);
    close(client);
  }
}

void LoopbackServer::answer(int client) {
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
  if (path == "/slow") {
    // A 404, as for any unserved path, but half a second late.
    for (int i = 0; i < 50 && !stop_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (path == "/stall") {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                             "\r\nConnection: close\r\n\r\n";
    send_all(client, head.data(), head.size());
    send_all(client, body_.data(), std::min<size_t>(body_.size(), 64));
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
            std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) + "\r\n";
  }
  if (path != "/nolength") {
    head += "Content-Length: " + std::to_string(body_.size() - from) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  send_all(client, head.data(), head.size());
  send_all(client, body_.data() + from, body_.size() - from);
}

uint16_t unused_loopback_port() {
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
