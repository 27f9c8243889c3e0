// A small http server on the loopback interface, run by the test that needs
// it, serving one body in the ways real servers differ and break.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Serves the body at /data, honouring "Range: bytes=N-" and "bytes=N-M" (and
// HEAD). Its query changes how, each key alone or together:
//   ranges=0    the range is ignored: 200 with the whole body
//   length=0    no Content-Length: only the closed connection ends the body
//   chunked=1   chunked transfer encoding
//   gzip=1      Content-Encoding: gzip, asked for or not
//   bighead=1   a 200 KiB header before the body
//   drip=B      B bytes every 100 ms
//   cut=KIND&at=N  at absolute body offset N: close (the connection ends),
//               reset (it is reset), stall (nothing more is sent while the
//               client stays), badchunk (a malformed chunk size; implies
//               chunked=1)
// Other paths: /norange and /nolength (as ranges=0 and length=0), /stall (as
// cut=stall&at=64), /loop (a redirect to itself), /hop/K (K redirects, then
// /data), /silent (accepts and never answers), /slow (404 after half a
// second); 404 elsewhere. Each connection is served by a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<uint8_t> body);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::string url(const char* path) const;
  // Requests for /data (GET and HEAD) so far.
  int data_requests() const { return data_requests_; }

 private:
  void serve();
  void answer(int client);

  std::vector<uint8_t> body_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> data_requests_{0};
  std::mutex clients_mutex_;
  std::vector<std::thread> clients_;
  std::thread thread_;
};

// A loopback port nobody listens on: bound once for its number, then closed.
uint16_t unused_loopback_port();
