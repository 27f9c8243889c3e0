/*
 * Gathers bytes in a one-megabyte buffer and passes them on to a descriptor, to an encoder or to
 * nothing. An open call picks the destination; write(), or reserve() with commit(), fills the
 * buffer; flush() empties it through emit(). For a regular file the descriptor belongs to a hidden
 * temporary file, which finish() closes and renames, while discard() deletes it. The first failure
 * is kept in error_ and stops further output, so a caller may write on and learn of it from
 * finish().
 */
#include "core/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/interrupt.h"

namespace tool {

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

// "music/a.wav" gives "music", "a.wav" gives "." and "/a.wav" gives "/", so the temporary file
// lands on the target's file system, which rename() needs.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates a new file beside the target; the name is unique per process and
// attempt, and O_EXCL guards against anything already there.
int create_temp(const std::string& target, std::string* temp_path) {
  static std::atomic<uint64_t> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = folder_of(target) + "/." + name_of(target) + ".part-" +
                             std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
                             std::to_string(random() % 100000);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name already taken is worth another attempt; any other error goes back at once with
    // errno intact for the caller's message.
    if (fd >= 0 || errno != EEXIST) {
      *temp_path = name;
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

// A write may accept fewer bytes than asked, or be interrupted by a signal before taking any, so
// it repeats until nothing is left.
bool write_all(int fd, const uint8_t* data, size_t bytes) {
  while (bytes > 0) {
    const ssize_t n = ::write(fd, data, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

OutputFile::OutputFile() : buffer_(new uint8_t[buffer_size()]) {}

OutputFile::~OutputFile() {
  discard();
  // A temporary file was closed in discard(), which sets fd_ to -1; this closes a device or pipe
  // that finish() never reached.
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

bool OutputFile::fail(const std::string& what) {
  // Later failures are often consequences of the first, so only the first message is kept.
  if (error_.empty()) error_ = what;
  return false;
}

bool OutputFile::open_stdout(std::string* error) {
  fd_ = STDOUT_FILENO;
  owns_fd_ = false;
  stdout_ = true;
  if (isatty(fd_) != 0) {
    *error = "standard output is a terminal; redirect it or name a file with -o";
    return false;
  }
  struct stat info;
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fstat(fd_, &info) != 0) {
    *error = "standard output is not open";
    return false;
  }
  // On Linux pwrite() to a descriptor in append mode adds at the end whatever the offset, so such
  // output counts as not seekable.
  seekable_ = S_ISREG(info.st_mode) && (flags & O_APPEND) == 0;
  // The output may begin partway into the redirected file: with 100 bytes already there, offset 4
  // in write_at() means file position 104.
  if (seekable_) start_offset_ = lseek(fd_, 0, SEEK_CUR);
  if (start_offset_ < 0) seekable_ = false;
  return true;
}

void OutputFile::open_null() {
  null_ = true;
}

void OutputFile::set_encoder(Encoder encoder) {
  // Bytes already buffered belong to the previous destination and must leave before the switch.
  flush();
  encoder_ = std::move(encoder);
}

std::string OutputFile::scratch_folder() const {
  if (!final_path_.empty()) return folder_of(final_path_);
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

bool OutputFile::open(const std::string& target, bool force, std::string* error) {
  if (target.empty()) {
    open_null();
    return true;
  }
  return target == "-" ? open_stdout(error) : open_path(target, force, error);
}

bool OutputFile::open_path(const std::string& path, bool force, std::string* error) {
  final_path_ = path;
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      *error = path + " is a folder";
      return false;
    }
    if (!S_ISREG(info.st_mode)) {
      // temp_path_ stays empty here, so finish() renames nothing and discard() leaves the device
      // alone.
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) {
        *error = "cannot write " + path + ": " + errno_text(errno);
        return false;
      }
      owns_fd_ = true;
      return true;
    }
    if (!force) {
      *error = path + " exists (use --force to overwrite it)";
      return false;
    }
    replace_ = true;
  }
  fd_ = create_temp(path, &temp_path_);
  if (fd_ < 0) {
    *error = "cannot create a file in " + folder_of(path) + ": " + errno_text(errno);
    // create_temp() stores the name even when it fails; cleared, it keeps discard() from unlinking
    // a file that was not created.
    temp_path_.clear();
    return false;
  }
  interrupt_track_file(temp_path_);
  owns_fd_ = true;
  seekable_ = true;
  return true;
}

uint8_t* OutputFile::reserve(size_t bytes) {
  // flush() empties the buffer even after a failure, so the returned pointer has the room asked
  // for up to buffer_size(); the error shows in failed().
  if (buffer_size() - used_ < bytes) flush();
  return buffer_.get() + used_;
}

bool OutputFile::write(const void* data, size_t bytes) {
  const uint8_t* from = static_cast<const uint8_t*>(data);
  // A large block goes out from where it is, after what is buffered: copied
  // into the buffer it would only be written out from there again.
  if (bytes >= kWriteThrough) return flush() && emit(from, bytes);
  while (bytes > 0) {
    // With 576 bytes free, a write of 1000 copies 576, flushes, then copies 424; a block that just
    // fills the buffer stays until the next call.
    if (used_ == buffer_size() && !flush()) return false;
    const size_t n = std::min(bytes, buffer_size() - used_);
    std::memcpy(buffer_.get() + used_, from, n);
    used_ += n;
    from += n;
    bytes -= n;
  }
  return !failed();
}

bool OutputFile::flush() {
  const size_t used = used_;
  used_ = 0;
  if (used == 0 || failed()) return !failed();
  return emit(buffer_.get(), used);
}

bool OutputFile::emit(const uint8_t* data, size_t bytes) {
  if (failed()) return false;
  if (encoder_) {
    std::string why;
    return encoder_(data, bytes, &why) || fail(why);
  }
  emitted_ += bytes;
  const bool ok = null_ || write_all(fd_, data, bytes);
  if (!ok)
    return fail("cannot write " + (final_path_.empty() ? "standard output" : final_path_) + ": " +
                errno_text(errno));
  return true;
}

bool OutputFile::rewrite_start(const std::vector<uint8_t>& bytes) {
  // A pipe is no error here: the start written earlier simply stands.
  if (!seekable_) return !failed();
  return write_at(0, bytes.data(), bytes.size());
}

bool OutputFile::write_at(uint64_t offset, const uint8_t* bytes, size_t size) {
  if (!seekable_)
    return fail("cannot go back in " + (final_path_.empty() ? "standard output" : final_path_));
  // The range to overwrite may still be buffered, and flushed later it would land at the wrong
  // time. pwrite() leaves the file position alone, so later writes continue at the end.
  if (!flush()) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        pwrite(fd_, bytes + done, size - done,
               static_cast<off_t>(start_offset_ + static_cast<int64_t>(offset + done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write " + final_path_ + ": " + errno_text(errno));
    done += static_cast<size_t>(n);
  }
  return true;
}

bool OutputFile::finish(std::string* error) {
  flush();
  if (owns_fd_ && fd_ >= 0) {
    // Some file systems report a failed write only at close, so this comes before the rename and
    // can still prevent it.
    if (::close(fd_) != 0) fail("cannot write " + final_path_ + ": " + errno_text(errno));
    fd_ = -1;
  }
  if (!failed() && !temp_path_.empty()) {
    // Complete now: an interrupt from here on leaves it to its final name.
    interrupt_forget_file(temp_path_);
    // Without --force an output that appeared meanwhile is kept, not replaced.
    int result = -1;
    if (replace_) {
      result = ::rename(temp_path_.c_str(), final_path_.c_str());
    } else {
      result =
          renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, final_path_.c_str(), RENAME_NOREPLACE);
      if (result != 0 && errno == EEXIST) {
        fail(final_path_ + " exists (use --force to overwrite it)");
      } else if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        result = ::rename(temp_path_.c_str(), final_path_.c_str());
      }
    }
    if (result != 0) {
      // After the "exists" failure above this call changes nothing, since fail() keeps the earlier
      // message.
      fail("cannot rename the finished output to " + final_path_ + ": " + errno_text(errno));
    } else {
      // With the name cleared, the discard() in the destructor has nothing to delete.
      temp_path_.clear();
    }
  }
  if (failed()) {
    discard();
    *error = error_;
    return false;
  }
  return true;
}

void OutputFile::discard() {
  if (temp_path_.empty()) return;
  if (owns_fd_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ::unlink(temp_path_.c_str());
  // Forgotten only after the unlink, so the file stays tracked for as long as it exists.
  interrupt_forget_file(temp_path_);
  temp_path_.clear();
}

}  // namespace tool
