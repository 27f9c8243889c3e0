/*
 * Gives positioned reads over a local file, bytes in memory, kept bytes or a server's byte ranges,
 * and runs the add-on's probe over them. Opening picks the backing and sets size_; read_at checks
 * the range against that size, then goes to the backing. source() adds a cursor and a failure flag
 * on top through static callbacks that get this object as their context, so the InputBytes must
 * outlive the ByteSource. inspect() hands such a source to the probe and keeps what it found.
 */
#include "core/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/progress.h"
#include "core/range_reader.h"
#include "core/source.h"
#include "stream/probe.h"

namespace tool {

InputBytes::~InputBytes() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputBytes::open(const std::string& input, std::string* error) {
  if (is_url(input) && !local_path_of(input).empty()) return open(local_path_of(input), error);
  if (is_url(input)) {
    range_ = std::make_unique<RangeReader>();
    const NetworkWait wait(input);
    switch (range_->open(input, error)) {
      case RangeReader::Probe::ranges:
        size_ = RangeReader::procs.length(range_.get());
        return true;
      case RangeReader::Probe::no_ranges:
        *error = "the server does not send byte ranges, which reading a part of the file needs";
        break;
      case RangeReader::Probe::failed:
        break;
    }
    range_.reset();
    return false;
  }
  if (is_stdin(input)) {
    const StdinBytes* held = stdin_contents(error);
    if (held == nullptr) return false;
    open_memory(held->data, held->size);
    return true;
  }
  fd_ = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (fd_ < 0 || fstat(fd_, &status) != 0) {
    *error = "cannot open the file: " + std::string(std::strerror(errno));
    return false;
  }
  size_ = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
  return true;
}

void InputBytes::open_memory(const uint8_t* data, uint64_t size) {
  static const uint8_t nothing = 0;
  memory_ = data != nullptr ? data : &nothing;
  size_ = size;
}

void InputBytes::open_kept(const KeptBytes* kept) {
  kept_ = kept;
  size_ = kept->size;
}

bool InputBytes::read_at(uint64_t at, void* to, size_t bytes) const {
  // Subtracting after the first test cannot wrap, whereas at + bytes could. With size_ 10, at 8
  // and bytes 3, only 2 bytes remain and the read is refused whole.
  if (at > size_ || size_ - at < bytes) return false;
  if (kept_ != nullptr) return kept_->read_at(at, to, bytes);
  if (memory_ != nullptr) {
    std::memcpy(to, memory_ + at, bytes);
    return true;
  }
  if (range_ != nullptr) {
    if (RangeReader::procs.seek(at, range_.get()) == 0) return false;
    for (auto* p = static_cast<uint8_t*>(to); bytes > 0;) {
      // One call takes a 32-bit count, so larger requests go in pieces, and a short read just goes
      // round again.
      const auto want = static_cast<uint32_t>(std::min<size_t>(bytes, UINT32_MAX));
      const uint32_t got = RangeReader::procs.read(p, want, range_.get());
      if (got == 0) return false;
      p += got;
      bytes -= got;
    }
    return true;
  }
  return fd_ >= 0 && read_exactly_at(fd_, at, to, bytes);
}

uint32_t InputBytes::read(void* context, void* buffer, uint32_t count) {
  auto* in = static_cast<InputBytes*>(context);
  if (in->position_ >= in->size_) return 0;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, in->size_ - in->position_));
  if (!in->read_at(in->position_, buffer, n)) {
    // The count was already cut to the bytes left, so this is a failed read, not the end; at_end
    // reports true from here on.
    in->failed_ = true;
    return 0;
  }
  in->position_ += n;
  return n;
}

bool InputBytes::seek(void* context, uint64_t position) {
  auto* in = static_cast<InputBytes*>(context);
  if (position > in->size_) return false;
  in->position_ = position;
  return true;
}

uint64_t InputBytes::position(void* context) {
  return static_cast<InputBytes*>(context)->position_;
}

uint64_t InputBytes::size_of(void* context) {
  return static_cast<InputBytes*>(context)->size_;
}

bool InputBytes::at_end(void* context) {
  const auto* in = static_cast<InputBytes*>(context);
  return in->failed_ || in->position_ >= in->size_;
}

ByteSource InputBytes::source() {
  // Every source starts at byte 0, and sources of one object share this cursor.
  position_ = 0;
  failed_ = false;
  return ByteSource{this, &read, &seek, &position, &size_of, &at_end};
}

Findings inspect(InputBytes* bytes, bool download) {
  Findings findings;
  const ByteSource source = bytes->source();
  TagList tags{};
  ItemListReading lists{&tags, {}, 0, {}};
  MovieInfo info{};
  findings.refusal =
      stream_probe(&source, download, &info, ItemListReader{&item_list_read, &lists});
  // The results are copied out before the structures they come from are cleared below.
  findings.cover = lists.cover.cover;
  if (findings.refusal.reason == RefusalReason::kNone)
    findings.first_sample = info.first_sample_offset;
  movie_info_clear(&info);
  item_list_reading_clear(&lists);
  taglist_clear(&tags);
  return findings;
}

}  // namespace tool
