/*
 * Runs an HTTP/1.1 server on a loopback port, with one thread accepting connections and a further
 * thread answering each of them. The constructor binds and listens before it starts the accepting
 * thread, so clients can connect as soon as it returns with ok() true. Each connection carries one
 * request: answer reads the header, picks a behaviour from the path and query, sends the response
 * and returns, after which the socket is closed. The threads share stop_, which the waits and the
 * send loop check so that the destructor can join them, and body_, which stays unchanged after
 * construction and needs no lock.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

namespace {

// send may take only part of the data, so this loops until all of it is handed over. MSG_NOSIGNAL
// turns a connection closed by the client into a false return instead of a SIGPIPE that would end
// the test process.
bool send_all(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool send_text(int fd, const std::string& text) {
  return send_all(fd, text.data(), text.size());
}

// Waits while the client keeps the connection and the server runs.
void hold(int fd, const std::atomic<bool>& stop) {
  // The 20 ms poll timeout bounds how long a change of stop goes unnoticed. Bytes that arrive are
  // discarded; recv returning 0 or an error means the client has gone.
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char byte;
      if (recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) return;
    }
  }
}

// Sleeps in steps of 10 ms so that stop can cut the wait short; a remainder below 10 ms is
// dropped.
void pause_ms(int ms, const std::atomic<bool>& stop) {
  for (int i = 0; i < ms / 10 && !stop; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

uint32_t crc32(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A gzip member of stored (uncompressed) deflate blocks: a real encoding
// that any gzip reader takes, with no compressor needed.
std::vector<uint8_t> gzip_stored(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  size_t at = 0;
  // The body is tested after the first pass, so an empty one still gets the final block that
  // deflate requires. A block's length field has 16 bits, hence the limit: 70000 bytes become
  // blocks of 65535 and 4465.
  do {
    const size_t n = std::min<size_t>(body.size() - at, 65535);
    const bool last = at + n == body.size();
    out.push_back(last ? 1 : 0);
    const uint16_t len = static_cast<uint16_t>(n);
    const uint16_t nlen = static_cast<uint16_t>(~len);
    // Each block states its length and then the complement, low byte first, as the checksum and
    // size at the end also are.
    for (uint16_t v : {len, nlen}) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
               body.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < body.size());
  for (uint32_t v : {crc32(body), static_cast<uint32_t>(body.size())}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

std::map<std::string, std::string> query_of(const std::string& query) {
  std::map<std::string, std::string> keys;
  size_t at = 0;
  while (at < query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t equals = pair.find('=');
    // A key without "=" maps to an empty string, which is why flags such as gzip are tested by
    // presence. A repeated key keeps its last value.
    keys[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
    at = end + 1;
  }
  return keys;
}

// A value that is present must parse as a number, because std::stoull throws otherwise.
uint64_t number(const std::map<std::string, std::string>& keys, const char* key,
                uint64_t fallback) {
  const auto found = keys.find(key);
  return found == keys.end() ? fallback : std::stoull(found->second);
}

}  // namespace

LoopbackServer::LoopbackServer(std::vector<uint8_t> body) : body_(std::move(body)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so bind lets the system choose a free one and getsockname
  // reads it back. On failure port_ stays 0, which ok() reports, and no thread starts.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  // The accepting thread is joined first: after that nothing adds to clients_, and it can be
  // walked without the mutex.
  if (thread_.joinable()) thread_.join();
  for (std::thread& client : clients_) client.join();
  if (listener_ >= 0) close(listener_);
}

std::string LoopbackServer::url(const char* path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The timeout makes the loop look at stop_ at least every 50 ms when no one connects.
    if (poll(&p, 1, 50) <= 0) continue;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    const std::lock_guard<std::mutex> lock(clients_mutex_);
    // A thread per connection keeps a stalled or slow client from blocking the others. Finished
    // threads stay in clients_ until the destructor joins them.
    clients_.emplace_back([this, client] {
      answer(client);
      close(client);
    });
  }
}

void LoopbackServer::answer(int client) {
  std::string request;
  char buffer[2048];
  // The header may arrive in several pieces, so it is collected up to the blank line that ends it.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  const bool head_only = request.rfind("HEAD ", 0) == 0;
  const size_t path_start = request.find(' ') + 1;
  const std::string target = request.substr(path_start, request.find(' ', path_start) - path_start);
  const size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  auto keys = query_of(question == std::string::npos ? "" : target.substr(question + 1));
  if (path == "/silent") return hold(client, stop_);
  if (path == "/slow") pause_ms(500, stop_);  // then a 404, as for any unserved path
  if (path == "/loop" || path.rfind("/hop/", 0) == 0) {
    // /hop/3 leads to /hop/2, /hop/1 and then /data, which makes three redirects.
    const uint64_t hops = path == "/loop" ? 1 : std::stoull(path.substr(5));
    const std::string next = path == "/loop" ? "/loop"
                             : hops <= 1     ? "/data"
                                             : "/hop/" + std::to_string(hops - 1);
    send_text(client, "HTTP/1.1 302 Found\r\nLocation: " + next +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (path == "/norange") keys["ranges"] = "0";
  if (path == "/nolength") keys["length"] = "0";
  // This replaces the whole map, so a query given with /stall has no effect, whereas the two paths
  // above keep theirs.
  if (path == "/stall") keys = {{"cut", "stall"}, {"at", "64"}};
  if (path != "/data" && path != "/norange" && path != "/nolength" && path != "/stall") {
    send_text(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // Also counts the three variant paths and requests that end in 416, but not redirects or 404s.
  // It is raised before anything is sent, so a client that has its response finds it counted.
  data_requests_++;

  const bool gzip = keys.count("gzip") != 0;
  const std::vector<uint8_t> encoded = gzip ? gzip_stored(body_) : std::vector<uint8_t>{};
  const std::vector<uint8_t>& entity = gzip ? encoded : body_;
  // A missing key reads as an empty string, so ranges are on by default; gzip turns them off and
  // the whole encoded body is sent.
  const bool ranges = keys["ranges"] != "0" && !gzip;
  const std::string cut = keys["cut"];
  const bool chunked = keys.count("chunked") != 0 || cut == "badchunk";
  // Without "at" the limit is never reached, so a cut needs both keys; "at" alone closes the
  // connection there.
  const uint64_t cut_at = number(keys, "at", UINT64_MAX);
  const uint64_t drip = number(keys, "drip", 0);

  uint64_t from = 0, to = entity.size();  // [from, to)
  bool partial = false;
  const size_t range = request.find("Range: bytes=");
  if (range != std::string::npos && ranges) {
    const std::string bounds = request.substr(range + 13, request.find("\r\n", range) - range - 13);
    // stoull stops at the dash. For a body of 1000 bytes, "900-1999" gives from = 900 and to =
    // min(1000, 2000) = 1000, sent as "bytes 900-999/1000" with a length of 100.
    from = std::stoull(bounds);
    const size_t dash = bounds.find('-');
    if (dash + 1 < bounds.size())
      to = std::min<uint64_t>(to, std::stoull(bounds.substr(dash + 1)) + 1);
    if (from >= entity.size() || from >= to) {
      send_text(client, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                            std::to_string(entity.size()) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    partial = true;
  }
  std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  if (partial) {
    head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
            std::to_string(entity.size()) + "\r\n";
  }
  if (ranges) head += "Accept-Ranges: bytes\r\n";
  if (gzip) head += "Content-Encoding: gzip\r\n";
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (keys["length"] != "0") {
    // The full length is announced even when a cut will follow, so the client can tell that the
    // body fell short.
    head += "Content-Length: " + std::to_string(to - from) + "\r\n";
  }
  if (keys.count("bighead") != 0) head += "X-Padding: " + std::string(200 * 1024, 'p') + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!send_text(client, head) || head_only) return;

  uint64_t at = from;
  while (at < to && !stop_) {
    // Offsets count from the start of the entity, not of the range: with at=64, a range starting
    // at 100 is cut before its first byte. A cut at or past the end of the range never happens.
    if (at >= cut_at) {
      if (cut == "stall") return hold(client, stop_);
      if (cut == "badchunk") send_text(client, "zz\r\n");
      if (cut == "reset") {
        // Lingering with a zero timeout makes the close that follows answer send a reset instead
        // of an orderly end.
        const linger abort_now{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
      }
      return;
    }
    uint64_t n = std::min<uint64_t>(to - at, drip != 0 ? drip : 16384);
    // Shortens the piece so that it ends exactly at the cut: at=64 sends 64 bytes, not 16384.
    if (cut_at > at) n = std::min(n, cut_at - at);
    if (chunked) {
      char size_line[32];
      // Chunk sizes are written in hexadecimal, so a full piece of 16384 bytes is announced as
      // 4000.
      std::snprintf(size_line, sizeof size_line, "%llx\r\n", static_cast<unsigned long long>(n));
      if (!send_text(client, size_line)) return;
    }
    if (!send_all(client, entity.data() + at, static_cast<size_t>(n))) return;
    if (chunked && !send_text(client, "\r\n")) return;
    at += n;
    if (drip != 0) pause_ms(100, stop_);
  }
  // The closing zero chunk is sent only after the whole range, so a body interrupted by stop_ does
  // not look complete.
  if (chunked && at >= to) send_text(client, "0\r\n\r\n");
}

uint16_t unused_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 reserves a number the system picks. The socket never listens, and once it is
  // closed another process may take the port.
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}
