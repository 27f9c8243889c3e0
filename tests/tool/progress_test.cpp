// The progress line: drawn on a terminal only, cleared at the end.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tool/tool_runner.h"

namespace {

struct TerminalRun {
  int status = -1;
  std::string terminal;  // what the tool wrote to its standard error
};

// Runs the tool with standard error on a pseudo-terminal `width` columns wide
// (0: the pty's default, no size) and standard output discarded; with
// `resize_to`, the terminal is resized once the tool has written something.
TerminalRun run_on_terminal(const std::vector<std::string>& args, unsigned short width = 0,
                            unsigned short resize_to = 0, size_t* resized_at = nullptr) {
  std::vector<std::string> argv_strings{tool_path()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int master = -1;
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = width;
  const pid_t pid = forkpty(&master, nullptr, nullptr, width > 0 ? &size : nullptr);
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execv(argv[0], argv.data());
    _exit(127);
  }
  TerminalRun run;
  if (pid < 0) return run;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.terminal.append(buffer, static_cast<size_t>(n));
      if (resize_to > 0) {
        size.ws_col = resize_to;
        ioctl(master, TIOCSWINSZ, &size);
        resize_to = 0;
        if (resized_at != nullptr) *resized_at = run.terminal.size();
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the tool has gone
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ToolProgress, ATerminalSeesTheProgressLineUntilItIsCleared) {
  TempDir dir;
  // Enough inputs that the work outlasts several updates of the line, with a
  // wide margin: each one takes about a millisecond.
  const std::string source = tool_fixture("s16_stereo.m4a").path;
  auto decode_args = [&](int inputs, const std::string& out) {
    std::vector<std::string> args{"decode", "-o", dir.file(out)};
    for (int i = 0; i < inputs; ++i) {
      const std::string link = dir.file("in" + std::to_string(i) + ".m4a");
      if (access(link.c_str(), F_OK) != 0) {
        EXPECT_EQ(symlink(source.c_str(), link.c_str()), 0);
      }
      args.push_back(link);
    }
    return args;
  };
  std::vector<std::string> args = decode_args(2000, "out/");
  const TerminalRun shown = run_on_terminal(args);
  ASSERT_EQ(shown.status, 0) << shown.terminal;
  EXPECT_NE(shown.terminal.find("/2000] in"), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("% 0:00."), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("x real time"), std::string::npos) << shown.terminal;
  // The line is cleared, then one summary line stays.
  const size_t cleared = shown.terminal.rfind("\r\033[K\r");
  ASSERT_NE(cleared, std::string::npos) << shown.terminal;
  const std::string summary = shown.terminal.substr(cleared + 5);
  // 2000 inputs of 0.5 s.
  EXPECT_EQ(summary.rfind("decoded 2000 files, 16:40.0 of audio in ", 0), 0u) << summary;
  EXPECT_NE(summary.find("x real time)\r\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.find('\r'), summary.size() - 2) << summary;

  std::vector<std::string> quiet_args = decode_args(20, "quiet/");
  quiet_args.push_back("--quiet");
  const TerminalRun quiet = run_on_terminal(quiet_args);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.terminal, "");
}

// What a terminal shows: the pieces between carriage returns and line ends,
// without the clearing escape.
std::vector<std::string> drawn_lines(const std::string& terminal) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < terminal.size(); ++i) {
    if (terminal.compare(i, 3, "\033[K") == 0) {
      i += 2;
    } else if (terminal[i] == '\r' || terminal[i] == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += terminal[i];
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// A line as wide as the terminal wraps, and each redraw leaves its wrapped
// part behind; so every line stays below the width, also after a resize.
TEST(ToolProgress, TheLineFitsTheTerminalAndFollowsItsResize) {
  TempDir dir;
  const std::string source = tool_fixture("s16_stereo.m4a").path;
  // A long name, which is what gives way first.
  std::vector<std::string> args{"decode", "-o", dir.file("out/")};
  for (int i = 0; i < 600; ++i) {
    const std::string link =
        dir.file("a-rather-long-file-name-for-a-song-" + std::to_string(i) + ".m4a");
    ASSERT_EQ(symlink(source.c_str(), link.c_str()), 0);
    args.push_back(link);
  }
  size_t resized_at = 0;
  const TerminalRun run = run_on_terminal(args, 100, 32, &resized_at);
  ASSERT_EQ(run.status, 0) << run.terminal;
  ASSERT_GT(resized_at, 0u);
  const std::vector<std::string> lines = drawn_lines(run.terminal);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_LE(line.size(), 99u) << line;
  // Drawn after the resize for sure: the summary at the very end.
  EXPECT_LE(lines.back().size(), 31u) << lines.back();
  EXPECT_EQ(lines.back().rfind("decoded 600 files", 0), 0u) << lines.back();
  // At 40 columns from the start the name gives way, shortened with "...".
  args.push_back("--force");
  const TerminalRun narrow = run_on_terminal(args, 40);
  ASSERT_EQ(narrow.status, 0) << narrow.terminal;
  const std::vector<std::string> narrow_lines = drawn_lines(narrow.terminal);
  ASSERT_GE(narrow_lines.size(), 2u) << narrow.terminal;
  for (const std::string& line : narrow_lines) EXPECT_LE(line.size(), 39u) << line;
  EXPECT_NE(narrow_lines.front().find("a-rather-..."), std::string::npos)
      << narrow.terminal.substr(0, 300);
  EXPECT_NE(narrow_lines.front().find('%'), std::string::npos) << narrow_lines.front();
}

}  // namespace
