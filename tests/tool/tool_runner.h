// Running the built zova-alac as a process, and what the tests need around
// it: temporary folders, fixture facts, MD5, WAV parsing, a loopback server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/md5.h"

using Bytes = std::vector<uint8_t>;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;
  std::string err;
  double seconds = 0;
};

struct RunOptions {
  std::string cwd;
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;
  int timeout_seconds = 60;
  std::string stdin_path;  // empty: /dev/null
};

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});
// Starts the tool with its output discarded and its standard input from
// `stdin_fd` (-1: /dev/null); the caller waits for it.
pid_t start_tool(const std::vector<std::string>& args, int stdin_fd = -1);
// Exit status as run_program reports it.
int wait_status(pid_t pid);
std::string tool_path();
bool program_exists(const std::string& name);

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> entries() const;  // names, sorted

 private:
  std::string path_;
};

Bytes read_bytes(const std::string& path);
void write_bytes(const std::string& path, const Bytes& bytes);
bool file_exists(const std::string& path);
Bytes as_bytes(const std::string& text);

// One line of tests/fixtures/tool/manifest.tsv.
struct ToolFixture {
  std::string name;
  std::string path;
  std::string pcm_md5;
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;
  uint64_t frames = 0;
  bool index_first = false;  // the movie index precedes the audio, as a download needs
};
const std::vector<ToolFixture>& tool_fixtures();
const ToolFixture& tool_fixture(const std::string& name);

struct WavFile {
  bool valid = false;
  std::string problem;
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint32_t byte_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;
  uint16_t valid_bits = 0;    // extensible only
  uint32_t channel_mask = 0;  // extensible only
  uint16_t sub_format = 0;    // extensible only: first two bytes of the GUID
  bool has_fact = false;
  uint32_t fact_frames = 0;
  Bytes data;
};
// Checks the RIFF structure (sizes, padding) while it parses.
WavFile parse_wav(const Bytes& file);

// `python3 -m http.server` serving `folder` on a free loopback port.
class HttpServer {
 public:
  explicit HttpServer(const std::string& folder);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  bool running() const { return running_; }
  std::string url(const std::string& name) const;
  // How many GET requests for /name the server has logged so far.
  int requests(const std::string& name) const;

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool running_ = false;
};

// A loopback port nobody listens on.
int closed_port();
