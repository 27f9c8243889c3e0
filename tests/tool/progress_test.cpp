// The progress line: drawn on a terminal only, cleared at the end.
#include <gtest/gtest.h>
#include <pty.h>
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

// Runs the tool with standard error on a pseudo-terminal and standard output
// discarded.
TerminalRun run_on_terminal(const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings{tool_path()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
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
  const std::string cleared = "\r\033[K\r";
  ASSERT_GE(shown.terminal.size(), cleared.size());
  EXPECT_EQ(shown.terminal.substr(shown.terminal.size() - cleared.size()), cleared);

  std::vector<std::string> quiet_args = decode_args(20, "quiet/");
  quiet_args.push_back("--quiet");
  const TerminalRun quiet = run_on_terminal(quiet_args);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.terminal, "");
}

}  // namespace
