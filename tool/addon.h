// Finding and loading the add-on into the host stand-in, and opening streams
// through its exported creators.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "zova/host_table.h"
#include "zova/standin.h"

namespace tool {

struct Addon {
  ZovaPlugin plugin = 0;
  std::string path;
  const PluginInfo* info = nullptr;  // null when the add-on refused the host
  StreamCreateFileProc create_file = nullptr;
  StreamCreateUrlProc create_url = nullptr;
  StreamCreateFileUserProc create_file_user = nullptr;
};

// Where the add-on is looked for, in order: --plugin, each entry of
// $ZOVA_PLUGIN_PATH, beside the tool, ../lib beside the tool, the build tree.
// An entry may name the library or the folder holding it.
std::vector<std::string> addon_candidates(const std::string& explicit_path);
// Loads the first candidate that exists; a candidate that exists but does
// not load is an error rather than a reason to try the next.
bool addon_load(const std::string& explicit_path, Addon* addon, std::string* error);

// Why an input failed: words, and the host's error code when there is one.
struct Failure {
  std::string reason;
  int32_t code = -1;
};
std::string failure_text(const Failure& failure);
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

// The name of the format the stream's channel type belongs to, from the
// add-on's own format table.
std::string format_name(const Addon& addon, uint32_t channel_type);

}  // namespace tool
