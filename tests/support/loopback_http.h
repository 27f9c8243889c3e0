// A small http server on the loopback interface, run by the test that needs
// it, serving one body in the ways real servers differ.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Serves the body at /data (honouring "Range: bytes=N-"), at /norange
// (ignoring ranges, as some servers do) and at /nolength (no Content-Length,
// the end of the body only shown by the closed connection); /silent accepts
// and never answers; /slow answers 404 after half a second; /stall sends
// the headers and the first 64 bytes, then nothing more while the server
// runs; 404 elsewhere.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<uint8_t> body);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::string url(const char* path) const;

 private:
  void serve();
  void answer(int client);

  std::vector<uint8_t> body_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port nobody listens on: bound once for its number, then closed.
uint16_t unused_loopback_port();
