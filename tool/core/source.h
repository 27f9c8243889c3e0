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
enum class SourceKind { file, memory, user, url };

// Words for a host or add-on error code met while opening a source.
std::string open_error_words(int32_t code, bool is_url);

bool is_url(const std::string& input);
// The local path a file:// URL names, "" for any other URL.
std::string local_path_of(const std::string& url);
// "-": standard input, read whole into memory.
inline bool is_stdin(const std::string& input) {
  return input == "-";
}
// The bytes of standard input, read whole the first time they are asked for;
// null with `error` set when that failed or went past the limit.
const std::vector<uint8_t>* stdin_contents(std::string* error);
// Whether opening the input again would fetch it again (a download, or
// standard input, which can be read only once).
inline bool is_read_once(const std::string& input) {
  return is_url(input) || is_stdin(input);
}
// file:// URL of a local path, made absolute and percent-escaped.
std::string file_url(const std::string& path);
// Whether the host stand-in was built to download http:// and https:// URLs.
bool host_downloads_http();

class UserFile;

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

  struct Format {
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t bits = 0;  // of the source audio
    uint32_t channel_type = 0;
    uint64_t length = 0;  // bytes of output PCM
  };
  bool query(Format* format, Failure* failure) const;

 private:
  HostStream handle_ = 0;
  std::vector<uint8_t> memory_;
  std::unique_ptr<UserFile> user_file_;
};

// A stream's tags as name and value, in the order of its tag block.
using Tags = std::vector<std::pair<std::string, std::string>>;
Tags stream_tags(HostStream stream);

}  // namespace tool
