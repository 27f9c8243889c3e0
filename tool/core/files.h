// Facts about paths, and reading a descriptor at a position.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tool {

bool exists(const std::string& path);
bool is_directory(const std::string& path);
// Whether both paths name the same file or folder (through links, too).
bool same_file(const std::string& a, const std::string& b);

// `bytes` bytes from position `at`; false at the end of the file or on an error.
inline bool read_exactly_at(int fd, uint64_t at, void* to, size_t bytes) {
  uint8_t* p = static_cast<uint8_t*>(to);
  while (bytes > 0) {
    const ssize_t n = pread(fd, p, bytes, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    at += static_cast<uint64_t>(n);
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tool
