#include "core/cover_art.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/files.h"
#include "core/source.h"

namespace tool {

namespace {

// Every container on the way to the picture; "meta" has 4 bytes of version
// and flags before its children.
constexpr const char* kPath[] = {"moov", "udta", "meta", "ilst", "covr", "data"};
// The well-known types of a "data" atom that holds a picture.
constexpr uint32_t kTypeGif = 12, kTypeJpeg = 13, kTypePng = 14, kTypeBmp = 27;

// The bytes the picture is looked for in: a file, or standard input in memory.
class Source {
 public:
  explicit Source(const std::string& path) {
    if (is_stdin(path)) {
      memory_ = stdin_contents(&error_);
    } else {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) error_ = "cannot open the file: " + std::string(std::strerror(errno));
    }
  }
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  bool ok() const { return fd_ >= 0 || memory_ != nullptr; }
  const std::string& error() const { return error_; }
  uint64_t size() const {
    if (memory_ != nullptr) return memory_->size();
    struct stat info;
    return fstat(fd_, &info) == 0 && info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  }
  bool read_at(uint64_t at, void* to, size_t bytes) const {
    if (memory_ != nullptr) {
      if (at > memory_->size() || memory_->size() - at < bytes) return false;
      std::memcpy(to, memory_->data() + at, bytes);
      return true;
    }
    return read_exactly_at(fd_, at, to, bytes);
  }

 private:
  int fd_ = -1;
  const std::vector<uint8_t>* memory_ = nullptr;
  std::string error_;
};

struct Atom {
  uint64_t body = 0;  // first byte after the header
  uint64_t end = 0;
};

// Finds the child `code` among the atoms in [begin, end); sizes that leave
// the parent are treated as the end of the list, so nothing is read outside it.
bool find_child(const Source& file, uint64_t begin, uint64_t end, const char* code, Atom* found) {
  uint64_t at = begin;
  while (end - at >= 8) {
    uint8_t header[16];
    if (!file.read_at(at, header, 8)) return false;
    uint64_t size = be32(header);
    uint64_t header_bytes = 8;
    if (size == 1) {
      if (end - at < 16 || !file.read_at(at + 8, header + 8, 8)) return false;
      size = uint64_t{be32(header + 8)} << 32 | be32(header + 12);
      header_bytes = 16;
    } else if (size == 0) {
      size = end - at;  // to the end of the parent
    }
    if (size < header_bytes || size > end - at) return false;
    if (std::memcmp(header + 4, code, 4) == 0) {
      found->body = at + header_bytes;
      found->end = at + size;
      return true;
    }
    at += size;
  }
  return false;
}

}  // namespace

const char* cover_extension(const std::string& type) {
  if (type == "png") return ".png";
  if (type == "gif") return ".gif";
  if (type == "bmp") return ".bmp";
  return ".jpg";
}

bool cover_find(const std::string& path, CoverArt* cover, std::string* error) {
  *cover = CoverArt{};
  const Source file(path);
  if (!file.ok()) {
    *error = file.error();
    return false;
  }
  Atom atom{0, file.size()};
  for (const char* code : kPath) {
    if (!find_child(file, atom.body, atom.end, code, &atom)) return true;
    if (std::strcmp(code, "meta") == 0) {
      if (atom.end - atom.body < 4) return true;
      atom.body += 4;
    }
  }
  // data: 4 bytes of type, 4 of locale, then the picture.
  uint8_t head[8];
  if (atom.end - atom.body < 8 || !file.read_at(atom.body, head, 8)) return true;
  const uint32_t type = be32(head) & 0xFFFFFF;
  cover->present = true;
  cover->offset = atom.body + 8;
  cover->size = atom.end - cover->offset;
  uint8_t magic[4] = {};
  if (cover->size >= 4) file.read_at(cover->offset, magic, 4);
  // The bytes decide where the type field says nothing useful.
  if (type == kTypeJpeg || (magic[0] == 0xFF && magic[1] == 0xD8))
    cover->type = "jpeg";
  else if (type == kTypePng || std::memcmp(magic, "\x89PNG", 4) == 0)
    cover->type = "png";
  else if (type == kTypeGif || std::memcmp(magic, "GIF8", 4) == 0)
    cover->type = "gif";
  else if (type == kTypeBmp || (magic[0] == 'B' && magic[1] == 'M'))
    cover->type = "bmp";
  else
    cover->type = "unknown";
  return true;
}

bool cover_copy(const std::string& path, const CoverArt& cover, OutputFile* output) {
  const Source file(path);
  std::vector<uint8_t> chunk(1 << 16);
  for (uint64_t at = cover.offset, left = cover.size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!file.ok() || !file.read_at(at, chunk.data(), n)) return false;
    output->write(chunk.data(), n);
    at += n;
    left -= n;
  }
  return true;
}

}  // namespace tool
