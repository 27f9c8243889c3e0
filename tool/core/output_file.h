// The bytes of an output: standard output, a device, or a regular file that
// is written under a temporary name and renamed into place only when
// complete. The sinks (sink.h) write their formats through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tool {

class OutputFile {
 public:
  OutputFile();
  ~OutputFile();  // discards a file that was not finished
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool open_stdout(std::string* error);
  // Takes everything and keeps nothing, for a decode that only tests.
  void open_null();
  // Refuses an existing regular file unless `force`; writes devices and
  // pipes (such as /dev/null) in place, without a temporary file.
  bool open_path(const std::string& path, bool force, std::string* error);
  // "-": standard output; "": nothing; anything else: open_path().
  bool open(const std::string& target, bool force, std::string* error);
  // Standard output cannot be taken back once written.
  bool is_stdout() const { return stdout_; }

  // Room for at least `bytes` (at most buffer_size()) in the write buffer;
  // fill it and then commit() what was written.
  uint8_t* reserve(size_t bytes);
  void commit(size_t bytes) { used_ += bytes; }
  // Blocks of kWriteThrough bytes and more are not copied into the buffer.
  bool write(const void* data, size_t bytes);
  static constexpr size_t buffer_size() { return size_t{1} << 20; }
  static constexpr size_t kWriteThrough = 64 * 1024;

  // Puts `bytes` at the start of the output again when that is possible (a
  // regular file); otherwise does nothing.
  bool rewrite_start(const std::vector<uint8_t>& bytes);
  // Puts `bytes` at `offset` from the output's start, over what was written
  // there; only where seekable().
  bool write_at(uint64_t offset, const uint8_t* bytes, size_t size);
  // Whether written bytes can be put again (a regular file, or standard
  // output redirected to one).
  bool seekable() const { return seekable_; }
  // The bytes handed to the output so far, buffered ones included.
  uint64_t written() const { return emitted_ + used_; }

  // From now on flushed bytes go to `encoder` instead of the file; null
  // restores the file.
  using Encoder = std::function<bool(const uint8_t* data, size_t bytes, std::string* error)>;
  void set_encoder(Encoder encoder);
  // The descriptor of the temporary file, for a library that writes it
  // itself and seeks in it; -1 when the output is no such file.
  int library_fd() const { return temp_path_.empty() ? -1 : fd_; }
  // Where a scratch file for this output belongs: its own folder, or the
  // temporary folder for standard output.
  std::string scratch_folder() const;

  bool flush();
  // Flushes and, for a file, moves it to its final name.
  bool finish(std::string* error);
  // Removes a temporary file; the final name is never touched.
  void discard();

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what);
  // Hands bytes on to the encoder or the file.
  bool emit(const uint8_t* data, size_t bytes);

  int fd_ = -1;
  bool owns_fd_ = false;
  bool seekable_ = false;
  int64_t start_offset_ = 0;
  std::string final_path_;
  std::string temp_path_;  // empty when writing in place
  bool replace_ = false;
  bool null_ = false;
  bool stdout_ = false;
  Encoder encoder_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  uint64_t emitted_ = 0;
  std::string error_;
};

}  // namespace tool
