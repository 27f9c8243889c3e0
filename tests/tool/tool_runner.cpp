/*
 * Runs the tool and other programs as child processes, and supplies what tests need around them:
 * scratch folders, fixture records, a strict WAV parser and a local HTTP server. run_program
 * blocks, collecting both output streams until they close or time runs out. start_tool returns at
 * once, so its caller must reap the child, with wait_status or its own wait call. The fixture list
 * is loaded once and shared for the life of the process, while a scratch folder or server lasts as
 * long as its object.
 */
#include "tool/tool_runner.h"

#include "support/md5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/manifest.h"
#include "support/paths.h"

extern char** environ;

namespace {

// The steady clock keeps deadlines right when the system's time of day is changed.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Without a path built in, the result is empty; exec then fails and a run ends with status 127.
std::string tool_path() {
#ifdef ZOVA_TOOL_PATH
  return ZOVA_TOOL_PATH;
#else
  return "";
#endif
}

// Tries each PATH folder in turn. Empty entries, which a shell would take as the current folder,
// are skipped.
bool program_exists(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':'))
    if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Throws only when a pipe or the fork fails; a program that cannot be started shows up as status
// 127 instead. The program is given by path, since execve does no PATH search.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of children forked at the same time by other threads; a
  // stray write end there would hold off end of file here. The copies dup2 makes in the child lose
  // the flag and survive exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  // Argument and environment arrays are built before the fork, because the child of a threaded
  // process should not allocate memory. A name in options.env replaces the inherited entry rather
  // than duplicating it, and wins over the same name in unset_env.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name) != 0) continue;
    if (std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
        options.unset_env.end())
      continue;
    env_strings.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
  // The pointers are taken once env_strings is complete: a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const double started = now_seconds();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opening a named pipe blocks until a writer opens it, so this is done in the child, where the
    // parent's timeout still covers it. It also comes before chdir, so a relative stdin_path is
    // resolved from the parent's folder.
    const int null_in =
        open(options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(), O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // A process group of its own lets a timeout kill whatever the program has started as well.
    setpgid(0, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  // Both pipes are drained together; reading one to its end first could leave the child blocked on
  // the other once that is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  const double deadline = started + options.timeout_seconds;
  char buffer[65536];
  while (open_pipes > 0) {
    const double left = deadline - now_seconds();
    if (left <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      // Reaches a child that has not yet got as far as setpgid, when the group kill finds no
      // group.
      kill(pid, SIGKILL);
      break;
    }
    // Adding 1 rounds up: with 0.0004 s left the wait is 1 ms, not 0, which would spin.
    if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, and the read that returns 0 is what
      // retires it. Its descriptor becomes -1, which poll ignores.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (pollfd& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.seconds = now_seconds() - started;
  // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options) {
  return run_program(tool_path(), args, options);
}

// A negative stdin_fd means /dev/null. The caller keeps its own copy of the descriptor and must
// close it; a failed fork is returned as -1.
pid_t start_tool(const std::vector<std::string>& args, int stdin_fd) {
  std::vector<std::string> argv_strings{tool_path()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(stdin_fd >= 0 ? stdin_fd : null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TempDir::TempDir() {
  // A writable array, since mkdtemp puts the chosen name over the X's.
  char pattern[] = "/tmp/zova-tool-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as empty, with no error.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

Bytes as_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

const std::vector<ToolFixture>& tool_fixtures() {
  // Built on the first call and unchanged after it, so the references tool_fixture returns stay
  // valid.
  static const std::vector<ToolFixture> fixtures = [] {
    std::vector<ToolFixture> list;
    for (const ManifestRow& row : load_manifest("tool")) {
      ToolFixture f;
      f.name = row.text("file");
      f.pcm_md5 = row.text("md5");
      f.channels = static_cast<uint32_t>(row.number("channels"));
      f.rate = static_cast<uint32_t>(row.number("rate"));
      f.bits = static_cast<uint32_t>(row.number("bits"));
      f.frames = row.number("pcm_frames");
      f.index_first = row.text("index") == "first";
      f.path = fixture_path("tool/" + f.name);
      list.push_back(f);
    }
    return list;
  }();
  return fixtures;
}

const ToolFixture& tool_fixture(const std::string& name) {
  for (const ToolFixture& f : tool_fixtures())
    if (f.name == name) return f;
  throw std::runtime_error("no tool fixture " + name);
}

namespace {

// The top byte is cast before its shift, as 0x80 or more would not fit a signed int. The caller
// must have checked that four bytes are there.
uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

// Stops at the first problem, leaving valid unset but keeping the fields read so far. Unknown
// chunks are stepped over. In a 48-byte file with a 16-byte fmt and 4 bytes of data, the RIFF size
// must be 40 and the chunks start at 12 and 36.
WavFile parse_wav(const Bytes& file) {
  WavFile wav;
  const auto fail = [&wav](const std::string& problem) {
    wav.problem = problem;
    return wav;
  };
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0)
    return fail("no RIFF/WAVE header");
  if (le32(file, 4) != file.size() - 8) return fail("RIFF size is not the file size - 8");
  size_t at = 12;
  bool has_fmt = false, has_data = false;
  while (at < file.size()) {
    if (file.size() - at < 8) return fail("a chunk header is cut off");
    const std::string id(file.begin() + static_cast<long>(at),
                         file.begin() + static_cast<long>(at) + 4);
    const uint32_t size = le32(file, at + 4);
    const size_t body = at + 8;
    // Chunks are padded to an even length that their size field leaves out: a size of 5 occupies 6
    // bytes.
    const size_t padded = size + (size % 2);
    if (file.size() - body < padded)
      return fail("chunk " + id + " overruns the file (or lacks its pad byte)");
    if (id == "fmt ") {
      if (size < 16) return fail("fmt chunk too small");
      has_fmt = true;
      wav.format_tag = le16(file, body);
      wav.channels = le16(file, body + 2);
      wav.rate = le32(file, body + 4);
      wav.byte_rate = le32(file, body + 8);
      wav.block_align = le16(file, body + 12);
      wav.bits = le16(file, body + 14);
      if (size >= 18) {
        const uint16_t extra = le16(file, body + 16);
        // The extension's own length field ends at byte 18, so an extensible fmt with 22 more
        // bytes must have a chunk size of 40.
        if (extra + 18u != size) return fail("fmt extension size does not match the chunk");
        if (wav.format_tag == 0xFFFE) {
          if (extra != 22) return fail("extensible fmt without its 22 bytes");
          wav.valid_bits = le16(file, body + 18);
          wav.channel_mask = le32(file, body + 20);
          // The GUID's first two bytes carry the actual format tag; the other 14, from byte 26 to
          // the chunk's end at 40, must match the fixed tail.
          wav.sub_format = le16(file, body + 24);
          static const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
          if (std::memcmp(file.data() + body + 26, tail, 14) != 0)
            return fail("extensible sub-format is not a standard GUID");
        }
      }
    } else if (id == "fact") {
      wav.has_fact = true;
      wav.fact_frames = le32(file, body);
    } else if (id == "data") {
      has_data = true;
      wav.data.assign(file.begin() + static_cast<long>(body),
                      file.begin() + static_cast<long>(body + size));
    }
    at = body + padded;
  }
  if (!has_fmt || !has_data) return fail("fmt or data chunk missing");
  wav.valid = true;
  return wav;
}

// Any failure here returns quietly with running_ unset, so a test can check for that and skip.
HttpServer::HttpServer(const std::string& folder) {
  if (!program_exists("python3")) return;
  // Ask the system for a free port, then let the server take it.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(probe);
    return;
  }
  port_ = ntohs(address.sin_port);
  close(probe);

  // The server logs one line per request on standard error.
  log_path_ = "/tmp/zova-http-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".log";
  pid_ = fork();
  if (pid_ < 0) return;
  if (pid_ == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    const int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(log_fd >= 0 ? log_fd : null_fd, STDERR_FILENO);
    const std::string port = std::to_string(port_);
    execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
           folder.c_str(), port.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Bounded wait until it accepts connections.
  for (int attempt = 0; attempt < 200 && !running_; ++attempt) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    running_ = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    if (!running_) {
      int status;
      // The server has already exited and is now reaped; clearing pid_ keeps the destructor from
      // signalling a number that may belong to another process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

HttpServer::~HttpServer() {
  if (!log_path_.empty()) unlink(log_path_.c_str());
  // Zero or -1 must not reach kill, where they mean a whole group or every process it may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows about 2 s for a normal exit before SIGKILL; either way the child is reaped.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string HttpServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

int HttpServer::requests(const std::string& name) const {
  const Bytes log = read_bytes(log_path_);
  const std::string text(log.begin(), log.end());
  // The closing space makes the name match whole, so asking for "a.m4a" does not count
  // "a.m4a.bak". Several ranged GETs of one file count separately.
  const std::string needle = "\"GET /" + name + " ";
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// Binding to port 0 makes the system pick a free port. It is never listened on and is released at
// once, so a connection to it should be refused.
int closed_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}
