// The inputs: local files read by the host, by the tool's own file
// procedures or from memory, URLs, and standard input; and the add-on's
// streams opened on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/addon.h"

namespace tool {

// How the add-on reads a local input: the host opens the file, reads it from
// memory, or through the tool's own file procedures; or as a file:// URL.
// `range`: an http:// URL read by byte ranges through the tool's procedures
// rather than downloaded by the host (which it also falls back to when the
// add-on refuses a download whose index follows the audio).
enum class SourceKind { file, memory, user, url, range };

// Words for a host or add-on error code met while opening a source.
std::string open_error_words(int32_t code, bool is_url);

// URL schemes are told apart whatever their case ("HTTP://").
bool is_url(const std::string& input);
bool is_http_url(const std::string& input);
// The local path a file:// URL names, "" for any other URL.
std::string local_path_of(const std::string& url);
// "-": standard input, decoded as it arrives where its index comes first,
// else read whole into memory.
inline bool is_stdin(const std::string& input) {
  return input == "-";
}
// What the tool holds of standard input: all of it, or, while it is decoded
// as it arrives, its start as far as the stream's creation read it (the
// index, its tags and pictures).
struct StdinBytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  bool whole = false;
  uint64_t total = 0;  // its size when the system tells it (a redirected file), else 0
};
// Those bytes, read whole the first time they are asked for unless a stream
// reads standard input as it arrives; null with `error` set when reading
// failed or went past the limit.
const StdinBytes* stdin_contents(std::string* error);
// Whether opening the input again would fetch it again (a download, or
// standard input, which can be read only once).
inline bool is_read_once(const std::string& input) {
  return is_url(input) || is_stdin(input);
}
// file:// URL of a local path, made absolute and percent-escaped.
std::string file_url(const std::string& path);
// Whether the host stand-in was built to download http:// and https:// URLs.
bool host_downloads_http();

// Bytes of an input that the reads opening its stream fetched, by their
// place in the file: a download's start up to its audio, or the ranges of a
// URL read by ranges. The outputs read tags and pictures from them rather
// than from the network again.
struct KeptBytes {
  struct Block {
    uint64_t at = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Block> blocks;
  uint64_t size = 0;  // of the file, as far as the blocks tell
  // `count` bytes from `at`; false when the blocks do not hold them all.
  bool read_at(uint64_t at, void* to, size_t count) const;
};

class UserFile;
class RangeReader;
class DownloadHead;

// An open stream and whatever its source needs to outlive it.
class Stream {
 public:
  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Opens `input` with the creator that `source` selects (URL inputs always
  // by URL) and `flags`. Closes a stream held before.
  bool open(const Addon& addon, const std::string& input, SourceKind source, uint32_t flags,
            Failure* failure);
  void close();

  HostStream handle() const { return handle_; }

  // For a URL that broke off while playing: why, in words ("the connection
  // was reset after 1.2 MB"); "" when it did not, or for other inputs.
  std::string network_failure() const;
  // Bytes of a URL received so far, to tell a slow server from a silent one.
  uint64_t arrived() const;
  // Range requests made, 0 when the input is not read by ranges.
  uint64_t range_requests() const;
  // What the stream's opening fetched of a URL (the index, its tags and
  // pictures among it); null for other inputs, when not all of a download's
  // start was kept, and once dropped.
  const KeptBytes* kept() const { return kept_.blocks.empty() ? nullptr : &kept_; }
  void drop_kept() { kept_ = KeptBytes{}; }

  struct Format {
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t bits = 0;  // of the source audio
    uint32_t channel_type = 0;
    uint64_t length = 0;  // bytes of output PCM
  };
  bool query(Format* format, Failure* failure) const;

 private:
  bool open_stdin(const Addon& addon, uint32_t flags, Failure* failure);
  // 1: open, 0: the server takes no ranges, -1: failed (`failure` says why).
  int open_by_ranges(const Addon& addon, const std::string& url, uint32_t flags, Failure* failure);

  HostStream handle_ = 0;
  std::vector<uint8_t> memory_;
  std::unique_ptr<UserFile> user_file_;
  std::unique_ptr<RangeReader> range_;
  std::unique_ptr<DownloadHead> head_;
  KeptBytes kept_;
};

// A stream's tags as name and value, in the order of its tag block.
using Tags = std::vector<std::pair<std::string, std::string>>;
Tags stream_tags(HostStream stream);

}  // namespace tool
