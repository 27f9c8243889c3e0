#include "core/source.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "core/files.h"
#include "core/inspect.h"
#include "core/progress.h"
#include "core/range_reader.h"
#include "core/refusal.h"
#include "core/url_reason.h"

namespace tool {

std::string open_error_words(int32_t code, bool url) {
  switch (code) {
    case ZOVA_ERROR_MEMORY:
      return "out of memory";
    case ZOVA_ERROR_FILE_OPEN:
      return url ? "cannot open the URL" : "cannot open the file";
    case ZOVA_ERROR_HANDLE:
      return "the host has no such stream";
    case ZOVA_ERROR_ILLEGAL_PARAMETER:
      return "the host refused a parameter";
    case ZOVA_ERROR_NOT_AVAILABLE:
      return url ? "this kind of URL is not supported by the host" : "not available";
    case ZOVA_ERROR_TIMEOUT:
      return "the server did not answer in time";
    case ZOVA_ERROR_FILE_FORMAT:
      return "not an M4A file with ALAC audio";
    case zova::kErrorVersion:
      return "the add-on refused this host version";
    case ZOVA_ERROR_PLUGIN:
      return "the add-on cannot be used";
    default:
      return "cannot be opened";
  }
}

namespace {

bool starts_with_nocase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_http_url(const std::string& input) {
  return starts_with_nocase(input, "http://") || starts_with_nocase(input, "https://");
}

bool is_url(const std::string& input) {
  return starts_with_nocase(input, "file://") || is_http_url(input);
}

std::string file_url(const std::string& path) {
  std::string absolute = path;
  if (path.empty() || path[0] != '/') {
    char buffer[PATH_MAX];
    absolute = std::string(getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".") + "/" + path;
  }
  std::string url = "file://";
  static const char digits[] = "0123456789ABCDEF";
  for (char c : absolute) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::strchr("/-._~", c) != nullptr) {
      url += c;
    } else {
      url += '%';
      url += digits[byte >> 4];
      url += digits[byte & 15];
    }
  }
  return url;
}

bool host_downloads_http() {
#ifdef ZOVA_TOOL_HTTP
  return true;
#else
  return false;
#endif
}

// The tool's own file procedures over a descriptor. The host may call close
// or not when a creation fails, so the Stream owns this record either way.
class UserFile {
 public:
  explicit UserFile(int fd) : fd_(fd) {}
  ~UserFile() { close(); }
  UserFile(const UserFile&) = delete;
  UserFile& operator=(const UserFile&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static const UserFileProcs procs;

 private:
  static UserFile* self(void* user) { return static_cast<UserFile*>(user); }
  static void proc_close(void* user) { self(user)->close(); }
  static uint64_t proc_length(void* user) {
    struct stat info;
    if (self(user)->fd_ < 0 || fstat(self(user)->fd_, &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
  }
  static uint32_t proc_read(void* buffer, uint32_t length, void* user) {
    uint8_t* to = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < length && self(user)->fd_ >= 0) {
      const ssize_t n = ::read(self(user)->fd_, to + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<uint32_t>(n);
    }
    return done;
  }
  static int32_t proc_seek(uint64_t position, void* user) {
    if (self(user)->fd_ < 0 || position > static_cast<uint64_t>(INT64_MAX)) return 0;
    return lseek(self(user)->fd_, static_cast<off_t>(position), SEEK_SET) >= 0 ? 1 : 0;
  }

  int fd_;
};

const UserFileProcs UserFile::procs = {&UserFile::proc_close, &UserFile::proc_length,
                                       &UserFile::proc_read, &UserFile::proc_seek};

// What a download delivers until its stream is created, which read the
// index from it: the outputs read tags and pictures from these bytes, not
// from a second fetch. The host's thread hands the blocks over.
class DownloadHead {
 public:
  // Past this the index is not worth keeping: the outputs read it by ranges.
  static constexpr size_t kLimit = size_t{64} << 20;

  static void receive(const void* buffer, uint32_t length, void* user) {
    auto* self = static_cast<DownloadHead*>(user);
    const std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->open_) return;
    if (self->bytes_.size() + length > kLimit) {
      self->open_ = false;
    } else {
      const auto* from = static_cast<const uint8_t*>(buffer);
      self->bytes_.insert(self->bytes_.end(), from, from + length);
    }
    self->arrived_.notify_all();
  }
  // Keeps the bytes before the audio, as the add-on's reader finds them;
  // false when they are not all there. The host hands a block over just
  // after the reader may have taken it, so the last one may still come.
  bool stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t audio = 0;
    while (true) {
      InputBytes held;
      held.open_memory(bytes_.data(), bytes_.size());
      audio = inspect(&held, true).first_sample;
      const size_t had = bytes_.size();
      if (audio != 0 || !open_ ||
          !arrived_.wait_for(lock, std::chrono::seconds(1), [&] { return bytes_.size() != had; }))
        break;
    }
    open_ = false;
    if (audio == 0 || audio > bytes_.size()) return false;
    bytes_.resize(static_cast<size_t>(audio));
    bytes_.shrink_to_fit();
    return true;
  }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool open_ = true;
  std::vector<uint8_t> bytes_;
};

namespace {

bool read_whole_file(const std::string& path, std::vector<uint8_t>* bytes, int* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) == 0 && info.st_size > 0) bytes->reserve(static_cast<size_t>(info.st_size));
  uint8_t chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  ::close(fd);
  return true;
}

// Standard input is held whole in memory. Past 4 GiB an M4A file cannot be
// played anyway (positions inside the file are 32-bit), so that is the most
// it takes; ZOVA_ALAC_STDIN_LIMIT=BYTES sets a lower bound on memory use.
uint64_t stdin_limit() {
  uint64_t limit = uint64_t{1} << 32;
  if (sizeof(size_t) < 8) limit = uint64_t{1} << 30;
  if (const char* env = std::getenv("ZOVA_ALAC_STDIN_LIMIT"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(env, &end, 10);
    if (end != nullptr && *end == '\0' && value < limit) limit = value;
  }
  return limit;
}

std::string size_words(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 30) && bytes % (uint64_t{1} << 30) == 0)
    return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Standard input grows one anonymous mapping, moved by the kernel when it
// must grow (no copy) and touched only where bytes were read, so that a file
// takes its own size in memory and no more: a vector doubles, and copies.
class StdinBlock {
 public:
  // Kept to the end of the run (streams point into it), so nothing unmaps it.
  // `head`: what was read before, which comes first.
  bool read(const std::vector<uint8_t>& head, std::string* error) {
    if (fill(head, error)) return true;
    release();
    return false;
  }
  const StdinBytes& bytes() const { return bytes_; }

 private:
  bool grow(uint64_t at_least) {
    uint64_t capacity = capacity_ == 0 ? uint64_t{1} << 20 : capacity_;
    while (capacity < at_least) capacity *= 2;
    if (capacity > SIZE_MAX) return false;
    void* moved = capacity_ == 0
                      ? mmap(nullptr, static_cast<size_t>(capacity), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : mremap(const_cast<uint8_t*>(bytes_.data), static_cast<size_t>(capacity_),
                               static_cast<size_t>(capacity), MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    bytes_.data = static_cast<uint8_t*>(moved);
    capacity_ = capacity;
    return true;
  }

  void release() {
    if (capacity_ != 0) munmap(const_cast<uint8_t*>(bytes_.data), static_cast<size_t>(capacity_));
    bytes_ = StdinBytes{};
    capacity_ = 0;
  }

  bool fill(const std::vector<uint8_t>& head, std::string* error) {
    const uint64_t limit = stdin_limit();
    // A redirected file tells its size: one mapping of that size, never moved.
    struct stat status;
    if (fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
      grow(std::min<uint64_t>(static_cast<uint64_t>(status.st_size) + 1, limit + 1));
    if (!head.empty()) {
      if (head.size() > capacity_ && !grow(head.size())) {
        *error = "standard input does not fit in memory";
        return false;
      }
      std::memcpy(const_cast<uint8_t*>(bytes_.data), head.data(), head.size());
      bytes_.size = head.size();
    }
    if (bytes_.size > limit) return over_limit(limit, error);
    while (true) {
      if (bytes_.size == capacity_ && !grow(capacity_ + 1)) {
        *error = "standard input does not fit in memory (" + std::to_string(bytes_.size) +
                 " bytes read)";
        return false;
      }
      const size_t room = static_cast<size_t>(std::min<uint64_t>(capacity_ - bytes_.size, 1 << 20));
      const ssize_t n = ::read(STDIN_FILENO, const_cast<uint8_t*>(bytes_.data) + bytes_.size, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = "cannot read standard input: " + std::string(std::strerror(errno));
        return false;
      }
      if (n == 0) return true;
      bytes_.size += static_cast<uint64_t>(n);
      if (bytes_.size > limit) return over_limit(limit, error);
    }
  }

  static bool over_limit(uint64_t limit, std::string* error) {
    *error = "standard input holds more than " + size_words(limit) +
             ", more than the tool keeps in memory; give the file's name instead";
    return false;
  }

  StdinBytes bytes_{nullptr, 0, true, 0};
  uint64_t capacity_ = 0;
};

// The size of a redirected file from where standard input stands, else 0.
uint64_t stdin_file_size() {
  struct stat status;
  if (fstat(STDIN_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (at < 0 || at > status.st_size) return 0;
  return static_cast<uint64_t>(status.st_size - at);
}

// Standard input is read once. A stream reads it through the host's buffered
// user file, in order, as a download: a file whose index comes first plays as
// it arrives, in the memory of a few frames. What its creation read is kept
// (the index, the tags, the pictures: what info, cover and FLAC's tags read
// again), so that a later stream of "-" starts over from it while nothing
// past it has been read, and a file the add-on cannot play that way (its
// index after the audio) is read on into the whole block from there.
class StdinInput {
 public:
  static const UserFileProcs procs;

  // Whether a stream may read from the first byte as it arrives: not once
  // the input is whole, nor after a stream read past what was kept.
  bool restart() {
    if (whole_ || consumed_ != head_.size()) return false;
    position_ = 0;
    keeping_ = true;
    return true;
  }
  // After a stream's creation: the bytes it read stay, and later ones pass.
  void created() { keeping_ = false; }
  // The creation read more than the limit, and was cut short.
  bool overflowed() const { return overflowed_; }

  const StdinBytes* contents(std::string* error) {
    if (whole_) return failure_.empty() ? &block_.bytes() : fail(error);
    if (head_.empty()) return read_whole(error);
    // The start stays what it was, however far a stream has read on; a pipe
    // that ended while the stream was created is all there.
    view_ =
        StdinBytes{head_.data(), head_.size(), ended_ && consumed_ == head_.size(), known_size()};
    return &view_;
  }
  const StdinBytes* read_whole(std::string* error) {
    if (!whole_) {
      whole_ = true;
      if (consumed_ != head_.size()) {
        failure_ = "standard input was read on by an earlier stream and cannot be read again";
      } else {
        keeping_ = false;
        block_.read(head_, &failure_);
        head_ = std::vector<uint8_t>();
      }
    }
    if (!failure_.empty()) return fail(error);
    return &block_.bytes();
  }

 private:
  const StdinBytes* fail(std::string* error) const {
    *error = failure_;
    return nullptr;
  }
  uint64_t known_size() {
    if (!size_asked_) {
      size_ = stdin_file_size();
      size_asked_ = true;
    }
    return size_;
  }
  static StdinInput* self(void* user) { return static_cast<StdinInput*>(user); }
  static void proc_close(void*) {}
  static uint64_t proc_length(void* user) { return self(user)->known_size(); }
  static uint32_t proc_read(void* buffer, uint32_t length, void* user) {
    return self(user)->read(static_cast<uint8_t*>(buffer), length);
  }

  uint32_t read(uint8_t* to, uint32_t length) {
    uint32_t done = 0;
    if (position_ < head_.size()) {
      done = static_cast<uint32_t>(std::min<uint64_t>(length, head_.size() - position_));
      std::memcpy(to, head_.data() + position_, done);
    }
    // A creation that reads without end (a pipe of any length claimed as
    // an index) is held to the limit of the whole block.
    const uint64_t limit = keeping_ ? stdin_limit() : UINT64_MAX;
    while (done < length && !ended_) {
      if (head_.size() > limit) {
        overflowed_ = true;
        break;
      }
      const ssize_t n = ::read(STDIN_FILENO, to + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        break;
      }
      if (keeping_) head_.insert(head_.end(), to + done, to + done + n);
      consumed_ += static_cast<uint64_t>(n);
      done += static_cast<uint32_t>(n);
    }
    position_ += done;
    return done;
  }

  std::vector<uint8_t> head_;
  bool keeping_ = false;
  bool ended_ = false;
  bool overflowed_ = false;
  uint64_t position_ = 0;  // of the next byte a stream reads
  uint64_t consumed_ = 0;  // bytes read from standard input
  bool size_asked_ = false;
  uint64_t size_ = 0;
  bool whole_ = false;
  StdinBlock block_;
  std::string failure_;
  StdinBytes view_;
};

const UserFileProcs StdinInput::procs = {&StdinInput::proc_close, &StdinInput::proc_length,
                                         &StdinInput::proc_read, nullptr};

// Recursive: explaining a refusal reads the bytes again under the open.
std::recursive_mutex stdin_mutex;
StdinInput& stdin_input() {
  static StdinInput input;
  return input;
}

// Explains a failed open of a local file with what the system says about it,
// which is more than the host's "cannot open".
void explain_local(const std::string& path, Failure* failure) {
  if (failure->code != ZOVA_ERROR_FILE_OPEN) return;
  if (access(path.c_str(), R_OK) != 0) {
    failure->reason += ": " + std::string(std::strerror(errno));
  } else if (is_directory(path)) {
    failure->reason += ": it is a folder";
  }
}

// The add-on gives one code for every file it will not play: its reader,
// run on the same bytes where the tool can read them, says why. True when
// the failure now names the reason.
bool explain_refusal(const std::string& local, bool download, Failure* failure) {
  if (failure->code != ZOVA_ERROR_FILE_FORMAT || local.empty()) return false;
  const std::string why = refusal_reason(local, download);
  if (why.empty()) return false;
  failure->reason = "cannot be played: " + why;
  return true;
}

}  // namespace

// Standard input can be read only once: every stream of "-" (info opens one,
// its --md5 another) shares what was read.
const StdinBytes* stdin_contents(std::string* error) {
  const std::lock_guard<std::recursive_mutex> lock(stdin_mutex);
  return stdin_input().contents(error);
}

Stream::Stream() = default;
Stream::~Stream() {
  close();
}

void Stream::close() {
  // The download, which hands its blocks to the head, goes first.
  if (handle_ != 0) zova_stream_free(handle_);
  handle_ = 0;
  head_.reset();
  kept_ = KeptBytes{};
  user_file_.reset();
  range_.reset();
  memory_.clear();
  memory_.shrink_to_fit();
}

bool Stream::open(const Addon& addon, const std::string& input, SourceKind source, uint32_t flags,
                  Failure* failure) {
  close();
  if (is_stdin(input)) return open_stdin(addon, flags, failure);
  const bool http = is_http_url(input);
  if (source == SourceKind::range) {
    if (!http) {
      failure->reason = "--source range reads http:// and https:// URLs only";
      failure->code = -1;
      return false;
    }
    const int ranged = open_by_ranges(addon, input, flags, failure);
    if (ranged == 0) {
      failure->reason = "the server does not accept byte ranges";
      failure->code = -1;
    }
    return ranged > 0;
  }
  const bool url = is_url(input) || source == SourceKind::url;
  const std::string target = !url ? input : is_url(input) ? input : file_url(input);
  if (url) {
    std::unique_ptr<NetworkWait> wait;
    if (http) wait = std::make_unique<NetworkWait>(input);
    // The host's thread hands blocks over for as long as the download runs.
    head_ = std::make_unique<DownloadHead>();
    handle_ = addon.create_url(target.c_str(), 0, flags, &DownloadHead::receive, head_.get());
    if (handle_ != 0 && head_->stop()) {
      kept_.blocks.push_back(KeptBytes::Block{0, head_->take()});
      kept_.size = kept_.blocks[0].bytes.size();
    }
  } else if (source == SourceKind::file) {
    handle_ = addon.create_file(0, input.c_str(), 0, 0, flags);
  } else if (source == SourceKind::memory) {
    int error = 0;
    if (!read_whole_file(input, &memory_, &error)) {
      failure->reason = "cannot read the file: " + std::string(std::strerror(error));
      failure->code = -1;
      return false;
    }
    // The host takes no null block, not even an empty one.
    static const uint8_t nothing = 0;
    const void* block = memory_.empty() ? &nothing : memory_.data();
    handle_ = addon.create_file(1, block, 0, memory_.size(), flags);
  } else {
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failure->reason = "cannot open the file: " + std::string(std::strerror(errno));
      failure->code = -1;
      return false;
    }
    user_file_ = std::make_unique<UserFile>(fd);
    handle_ = addon.create_file_user(0, flags, &UserFile::procs, user_file_.get());
  }
  if (handle_ == 0) {
    failure->code = zova_error();
    failure->reason = open_error_words(failure->code, url);
    ZovaDownloadEnd end{};
    if (http) zova_download_end(nullptr, &end);
    // A download that broke off is the network's fault, whatever the add-on
    // made of the bytes it had; a timeout at the open says so already.
    if (const std::string network = download_end_words(end);
        !network.empty() && failure->code != ZOVA_ERROR_TIMEOUT) {
      if (failure->code == ZOVA_ERROR_FILE_OPEN) {
        failure->reason += ": " + network;
      } else {
        failure->reason = "the download broke off: " + network;
        failure->code = -1;
      }
      close();
      return false;
    }
    if (http && failure->code == ZOVA_ERROR_FILE_FORMAT) {
      // Received whole, or refused before its end (an index after the
      // audio): read by ranges instead, where the server allows it.
      const int code = failure->code;
      const int ranged = open_by_ranges(addon, input, flags, failure);
      if (ranged > 0) *failure = Failure{};
      if (ranged != 0) return ranged > 0;
      failure->code = code;
      failure->reason = open_error_words(code, url);
    }
    if (!url) explain_local(input, failure);
    const std::string local = !url ? input : local_path_of(target);
    if (!explain_refusal(local, url, failure) && url && failure->code == ZOVA_ERROR_FILE_FORMAT) {
      failure->reason += ", or its index follows the audio, which a download cannot use";
    }
    if (url && failure->code == ZOVA_ERROR_FILE_OPEN && !host_downloads_http() && http) {
      failure->reason += ": this host was built without http:// downloads";
    } else if (url && failure->code == ZOVA_ERROR_FILE_OPEN) {
      // Only a failed open is asked about again: a timeout (error 40) says
      // enough, and asking would wait as long once more.
      const std::string answer = url_failure_reason(target);
      if (!answer.empty()) failure->reason += ": " + answer;
    }
    close();
    return false;
  }
  return true;
}

bool Stream::open_stdin(const Addon& addon, uint32_t flags, Failure* failure) {
  const std::lock_guard<std::recursive_mutex> lock(stdin_mutex);
  StdinInput& in = stdin_input();
  if (in.restart()) {
    handle_ = addon.create_file_user(zova::kUserFileBuffered, flags, &StdinInput::procs, &in);
    in.created();
    // A length that its last frame may still shorten would reach a header
    // written before that frame: such a file is read whole, as it was refused.
    if (handle_ != 0 && (in.overflowed() || zova_stream_length(handle_, zova::kLengthStated) == 1))
      close();
    if (handle_ != 0) return true;
    // Refused as it arrives (its index after the audio, fragments): whole,
    // from the bytes kept on.
  }
  std::string error;
  const StdinBytes* bytes = in.read_whole(&error);
  if (bytes == nullptr) {
    failure->reason = error;
    failure->code = -1;
    return false;
  }
  static const uint8_t nothing = 0;
  const void* block = bytes->size == 0 ? &nothing : bytes->data;
  handle_ = addon.create_file(1, block, 0, bytes->size, flags);
  if (handle_ == 0) {
    failure->code = zova_error();
    failure->reason = open_error_words(failure->code, false);
    explain_refusal("-", false, failure);
    return false;
  }
  return true;
}

int Stream::open_by_ranges(const Addon& addon, const std::string& url, uint32_t flags,
                           Failure* failure) {
  range_ = std::make_unique<RangeReader>();
  std::string why;
  {
    NetworkWait wait(url);
    switch (range_->open(url, &why)) {
      case RangeReader::Probe::no_ranges:
        range_.reset();
        return 0;
      case RangeReader::Probe::failed:
        range_.reset();
        failure->reason = why;
        failure->code = -1;
        return -1;
      case RangeReader::Probe::ranges:
        break;
    }
    range_->keep(&kept_);
    handle_ = addon.create_file_user(0, flags, &RangeReader::procs, range_.get());
    range_->keep(nullptr);
  }
  if (handle_ == 0) {
    failure->code = zova_error();
    failure->reason = open_error_words(failure->code, true);
    if (!range_->failure().empty()) {
      failure->reason = "the download broke off: " + range_->failure();
      failure->code = -1;
    }
    close();
    return -1;
  }
  // The request budget grows with the audio the reads have reached.
  ChannelInfo info{};
  const uint64_t bytes = zova_stream_length(handle_, 0);
  if (zova_stream_info(handle_, &info) != 0 && info.rate != 0 && info.channels != 0 &&
      bytes != UINT64_MAX && bytes != 0) {
    const uint64_t value_bytes = (flags & zova::kStreamFloat) != 0 ? 4 : 2;
    const double seconds = static_cast<double>(bytes) / value_bytes / info.channels / info.rate;
    const uint64_t size = RangeReader::procs.length(range_.get());
    range_->set_bytes_per_second(static_cast<double>(size) / std::max(seconds, 0.001));
  }
  return 1;
}

std::string Stream::network_failure() const {
  if (range_ != nullptr) return range_->failure();
  const HostFile file = handle_ != 0 ? zova_stream_file(handle_) : nullptr;
  if (file == nullptr) return "";
  ZovaDownloadEnd end{};
  zova_download_end(file, &end);
  const std::string words = download_end_words(end);
  return words.empty() ? "" : "the download broke off: " + words;
}

uint64_t Stream::arrived() const {
  if (range_ != nullptr) return range_->fetched();
  const HostFile file = handle_ != 0 ? zova_stream_file(handle_) : nullptr;
  return file == nullptr ? 0
                         : zova_host_table()->file_get_position(file, zova::kPositionDownloaded);
}

bool KeptBytes::read_at(uint64_t at, void* to, size_t count) const {
  auto* out = static_cast<uint8_t*>(to);
  while (count > 0) {
    const Block* from = nullptr;
    for (const Block& block : blocks)
      if (at >= block.at && at - block.at < block.bytes.size()) from = &block;
    if (from == nullptr) return false;
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(count, from->bytes.size() - (at - from->at)));
    std::memcpy(out, from->bytes.data() + (at - from->at), n);
    out += n;
    at += n;
    count -= n;
  }
  return true;
}

uint64_t Stream::range_requests() const {
  return range_ != nullptr ? range_->requests() : 0;
}

// The local path a file:// URL names ("" for any other URL).
std::string local_path_of(const std::string& url) {
  if (!starts_with_nocase(url, "file://")) return "";
  std::string path;
  for (size_t i = 7; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() &&
        std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      path += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += url[i];
    }
  }
  return path;
}

bool Stream::query(Format* format, Failure* failure) const {
  ChannelInfo info{};
  if (zova_stream_info(handle_, &info) == 0) {
    failure->code = zova_error();
    failure->reason = "the stream gives no channel information";
    return false;
  }
  const uint64_t length = zova_stream_length(handle_, 0);
  if (length == UINT64_MAX) {
    failure->code = zova_error();
    failure->reason = "the stream gives no length";
    return false;
  }
  format->rate = info.rate;
  format->channels = info.channels;
  format->bits = info.resolution;
  format->channel_type = info.channel_type;
  format->length = length;
  if (length == 0) {
    failure->code = -1;
    failure->reason = "it holds no audio samples";
    return false;
  }
  if (format->rate == 0 || format->channels == 0) {
    failure->code = -1;
    failure->reason = "the stream reports no channels or no sample rate";
    return false;
  }
  return true;
}

// The tag block: "name=value" texts, each ended by a 0 byte, the block by one
// more. A value may itself hold "=", so the first one splits.
Tags stream_tags(HostStream stream) {
  Tags tags;
  const char* block = zova_stream_tags(stream, zova::kTagsBlock);
  if (block == nullptr) return tags;
  while (*block != '\0') {
    const std::string_view entry(block);
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos)
      tags.emplace_back(std::string(entry), "");
    else
      tags.emplace_back(std::string(entry.substr(0, equals)),
                        std::string(entry.substr(equals + 1)));
    block += entry.size() + 1;
  }
  return tags;
}

}  // namespace tool
