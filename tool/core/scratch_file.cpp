/*
 * Holds bytes in a temporary file with no name until they can be copied to the real output. open()
 * must succeed first; write() gathers small pieces in memory and flush() moves them to the file,
 * from which copy_to() reads everything back.
 */
#include "core/scratch_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files.h"

namespace tool {

namespace {

constexpr size_t kBuffer = 256 * 1024;

}  // namespace

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ScratchFile::open(const OutputFile& output, std::string* error) {
  std::string name = output.scratch_folder() + "/.zova-alac-scratch-XXXXXX";
  // mkstemp() fills in the X's in place, so name afterwards holds the real path that unlink()
  // needs.
  fd_ = mkstemp(name.data());
  if (fd_ < 0) {
    *error =
        "cannot create a scratch file in " + output.scratch_folder() + ": " + std::strerror(errno);
    return false;
  }
  ::unlink(name.c_str());  // gone when closed, whatever happens
  buffer_.reserve(kBuffer);
  return true;
}

bool ScratchFile::flush(std::string* error) {
  const uint8_t* p = buffer_.data();
  size_t left = buffer_.size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; a signal
    // just repeats it.
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("cannot write the scratch file: ") + std::strerror(errno);
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  buffer_.clear();
  return true;
}

bool ScratchFile::write(const uint8_t* bytes, uint32_t size, std::string* error) {
  size_ += size;
  // With 200000 bytes held, 100000 more would pass 262144, so the held ones go out first, which
  // also keeps the order.
  if (buffer_.size() + size > kBuffer && !flush(error)) return false;
  if (size >= kBuffer) {
    buffer_.assign(bytes, bytes + size);
    return flush(error);
  }
  buffer_.insert(buffer_.end(), bytes, bytes + size);
  return true;
}

bool ScratchFile::copy_to(OutputFile* output, std::string* error) {
  if (!flush(error)) return false;
  std::vector<uint8_t> chunk(1 << 20);
  // A failing output ends the loop with true still returned; output->failed() tells of it.
  for (uint64_t at = 0; at < size_ && !output->failed();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size_ - at));
    if (!read_exactly_at(fd_, at, chunk.data(), n)) {
      *error = std::string("cannot read the scratch file: ") + std::strerror(errno);
      return false;
    }
    output->write(chunk.data(), n);
    at += n;
  }
  return true;
}

}  // namespace tool
