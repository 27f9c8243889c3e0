/*
 * Takes and subtracts counter snapshots, builds download controls, and makes the files and bytes
 * that tests feed in. A snapshot from before an action and one from after it go to counter_delta
 * in that order. The controls are plain values with no effect until ScopedDownload applies them.
 */
#include "support/standin_harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

ZovaCounters standin_counters() {
  ZovaCounters c{};
  zova_counters(&c);
  return c;
}

CounterDelta counter_delta(const ZovaCounters& b, const ZovaCounters& a) {
  auto d = [](uint64_t before, uint64_t after) {
    // Both sides turn signed before the subtraction, so a fall from 3 to 1 gives -2.
    return static_cast<int64_t>(after) - static_cast<int64_t>(before);
  };
  // Filled by position: the order must match CounterDelta's fields.
  return {d(b.files_live, a.files_live),
          d(b.file_close_calls, a.file_close_calls),
          d(b.bad_closes, a.bad_closes),
          d(b.file_open_calls, a.file_open_calls),
          d(b.file_open_url_calls, a.file_open_url_calls),
          d(b.file_open_user_calls, a.file_open_user_calls),
          d(b.create_stream_calls, a.create_stream_calls),
          d(b.streams_live, a.streams_live),
          d(b.set_stream_calls, a.set_stream_calls)};
}

ZovaDownloadControl manual_download(uint64_t initial) {
  ZovaDownloadControl c = thread_download();
  c.manual = 1;
  c.initial_bytes = initial;
  return c;
}

ZovaDownloadControl thread_download() {
  return ZovaDownloadControl{0, 0, 0, 0, UINT64_MAX, UINT64_MAX, 0};
}

TempFile::TempFile(const std::vector<uint8_t>& bytes) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zova-test-XXXXXX";
  // mkstemp overwrites the X's in place, so pattern then holds the real path.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked; done marks where to resume.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write a temporary file");
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  path_ = pattern;
}

TempFile::~TempFile() {
  std::remove(path_.c_str());
}

std::vector<uint8_t> pattern_bytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    // Top byte of the 32-bit product: i = 1 gives 0x9E, i = 2 wraps and gives 0x3C.
    bytes[i] = static_cast<uint8_t>((static_cast<uint32_t>(i) * 2654435761u) >> 24);
  }
  return bytes;
}
