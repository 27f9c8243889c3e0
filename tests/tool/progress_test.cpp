// The progress line: drawn on a terminal only, cleared at the end.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/progress.h"
#include "tool/tool_runner.h"

namespace {

struct TerminalRun {
  int status = -1;
  std::string terminal;  // what the tool wrote to its standard error
};

// Runs the tool with standard error on a pseudo-terminal `width` columns wide
// (0: the pty's default, no size) and standard output discarded. With
// `held_stdin`, standard input is a pipe that gets that file's bytes only
// once the tool has written something: a run with "-" among its inputs
// waits there, so the test acts (`resize_to`: resizes the terminal) while
// the run is surely still going.
TerminalRun run_on_terminal(const std::vector<std::string>& args, unsigned short width = 0,
                            const std::string& held_stdin = "", unsigned short resize_to = 0,
                            size_t* resized_at = nullptr) {
  std::vector<std::string> argv_strings{tool_path()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int master = -1;
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = width;
  int in_pipe[2] = {-1, -1};
  if (!held_stdin.empty() && pipe(in_pipe) != 0) return TerminalRun{};
  // What this process still holds in its stdio buffers would otherwise be
  // written again by the child, onto the terminal under test.
  std::fflush(nullptr);
  const pid_t pid = forkpty(&master, nullptr, nullptr, width > 0 ? &size : nullptr);
  if (pid == 0) {
    if (in_pipe[0] >= 0) {
      dup2(in_pipe[0], STDIN_FILENO);
      close(in_pipe[0]);
      close(in_pipe[1]);
    }
    freopen("/dev/null", "w", stdout);
    execv(argv[0], argv.data());
    _exit(127);
  }
  TerminalRun run;
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (pid < 0) return run;
  std::thread feeder;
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
      if (in_pipe[1] >= 0 && !feeder.joinable()) {
        feeder = std::thread([fd = in_pipe[1], bytes = read_bytes(held_stdin)] {
          size_t done = 0;
          while (done < bytes.size()) {
            const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
          }
          close(fd);
        });
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the tool has gone
    }
  }
  if (feeder.joinable()) {
    feeder.join();
  } else if (in_pipe[1] >= 0) {
    close(in_pipe[1]);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ToolProgress, ATerminalSeesTheProgressLineUntilItIsCleared) {
  TempDir dir;
  auto inputs = [&](const std::string& source, const std::string& stem, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      const std::string link = dir.file(stem + std::to_string(i) + ".m4a");
      if (access(link.c_str(), F_OK) != 0) {
        EXPECT_EQ(symlink(source.c_str(), link.c_str()), 0);
      }
      names.push_back(link);
    }
    return names;
  };
  // The line is drawn every quarter second, and between two inputs only the
  // count shows; so the work outlasts several drawings with a wide margin,
  // and is nearly all decoding: 6-second inputs, tested without an output
  // to open.
  const std::string sample = std::string(ZOVA_SOURCE_DIR) + "/samples/sample.m4a";
  std::vector<std::string> args{"test"};
  for (const std::string& input : inputs(sample, "in", 400)) args.push_back(input);
  const TerminalRun shown = run_on_terminal(args);
  ASSERT_EQ(shown.status, 0) << shown.terminal;
  EXPECT_NE(shown.terminal.find("/400] in"), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("% 0:0"), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("x real time"), std::string::npos) << shown.terminal;
  // The line is cleared, then one summary line stays.
  const size_t cleared = shown.terminal.rfind("\033[K");
  ASSERT_NE(cleared, std::string::npos) << shown.terminal;
  EXPECT_GT(cleared, shown.terminal.rfind("/400] in")) << shown.terminal;
  const std::string summary = shown.terminal.substr(cleared + 3);
  // 400 inputs of 6 s.
  EXPECT_EQ(summary.rfind("tested 400 files, 40:00.0 of audio in ", 0), 0u) << summary;
  EXPECT_NE(summary.find("x real time)\r\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.find('\r'), summary.size() - 2) << summary;

  const std::string source = tool_fixture("s16_stereo.m4a").path;
  std::vector<std::string> quiet_args{"decode", "-o", dir.file("quiet/")};
  for (const std::string& input : inputs(source, "quiet", 20)) quiet_args.push_back(input);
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
  // A long name, which is what gives way first; "-" in the middle holds the
  // run until the test has seen the line (and resized the terminal).
  std::vector<std::string> args{"decode", "--force", "-o", dir.file("out/")};
  for (int i = 0; i < 100; ++i) {
    const std::string link =
        dir.file("a-rather-long-file-name-for-a-song-" + std::to_string(i) + ".m4a");
    ASSERT_EQ(symlink(source.c_str(), link.c_str()), 0);
    args.push_back(link);
    if (i == 49) args.push_back("-");
  }
  size_t resized_at = 0;
  const TerminalRun run = run_on_terminal(args, 100, source, 32, &resized_at);
  ASSERT_EQ(run.status, 0) << run.terminal;
  ASSERT_GT(resized_at, 0u);
  const std::vector<std::string> lines = drawn_lines(run.terminal);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_LE(line.size(), 99u) << line;
  // Drawn after the resize for sure: the summary at the very end.
  EXPECT_LE(lines.back().size(), 31u) << lines.back();
  EXPECT_EQ(lines.back().rfind("decoded 101 files", 0), 0u) << lines.back();
}

TEST(ToolProgress, APartsLineGivesWayInOrderSpeedNameRest) {
  const std::string prefix = "[3/10] ";
  const std::string name = "a-rather-long-file-name.m4a";  // 27 columns
  const std::string stats = "  45% 0:01.2 / 0:03.0";       // 21 columns
  const std::string speed = "  12.3x real time";           // 17 columns
  const struct {
    size_t width;
    std::string line;
  } cases[] = {
      {200, prefix + name + stats + speed},
      {73, prefix + name + stats + speed},  // 72 columns: fits with one to spare
      {72, prefix + name + stats},          // the speed goes first
      {56, prefix + name + stats},
      {55, prefix + "a-rather-long-file-name" + "..." + stats},
      {41, prefix + "a-rather-..." + stats},  // the name keeps 12 columns
      {30, (prefix + "a-rather-..." + stats).substr(0, 29)},
      {1, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(tool::fit_progress_line(prefix, name, stats, speed, c.width), c.line);
  }
  // UTF-8 names are counted and cut by characters, never inside one.
  const std::string utf8 = "\xc3\xa9t\xc3\xa9-\xc3\xa0-la-plage-longue.m4a";  // 25 columns
  const std::string fitted = tool::fit_progress_line("", utf8, stats, "", 36);
  EXPECT_EQ(fitted, "\xc3\xa9t\xc3\xa9-\xc3\xa0-la-pl..." + stats);  // 35 columns
}

// A wait for the server shows once it has lasted a second, in place of the
// counts (which stand still meanwhile), during a creation as well; it goes
// with the wait.
TEST(ToolProgress, AWaitForTheServerShowsWhatItWaitsFor) {
  tool::Progress progress(false, 1);
  {
    const tool::NetworkWait wait("http://host/music/song.m4a");
    EXPECT_EQ(progress.render(80), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string line = progress.render(80);
    EXPECT_EQ(line.rfind("song.m4a: waiting for the server, ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 2), " s");
    tool::Progress::Job* job = progress.begin("song.m4a", 44100, 44100);
    EXPECT_EQ(progress.render(80).rfind("song.m4a: waiting for the server, ", 0), 0u);
    progress.end(job);
  }
  EXPECT_EQ(progress.render(80), "");
}

TEST(ToolProgress, TheSummaryKeepsItsCountsAndGivesWaySpeedTimeAudio) {
  const std::string counts = "tested 3 files";    // 14 columns
  const std::string audio = ", 0:01.5 of audio";  // 17
  const std::string time = " in 0.1 s";           // 9
  const std::string speed = " (15x real time)";   // 16
  const std::string failures = ", 1 failed";      // 10
  const struct {
    size_t width;
    std::string line;
  } cases[] = {
      {67, counts + audio + time + speed + failures},  // 66 columns with one to spare
      {66, counts + audio + time + failures},
      {51, counts + audio + time + failures},
      {50, counts + audio + failures},
      {42, counts + audio + failures},  // 41 columns
      {41, counts + failures},
      {25, counts + failures},
      {20, (counts + failures).substr(0, 19)},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(tool::fit_summary_line(counts, audio, time, speed, failures, c.width), c.line);
  }
}

// An input refused at open is counted once, as failed, on a terminal of 40
// columns too.
TEST(ToolProgress, ARefusedInputIsCountedOnceInTheSummary) {
  TempDir dir;
  const std::string good = tool_fixture("s16_stereo.m4a").path;
  write_bytes(dir.file("not.m4a"), Bytes(100, 'x'));
  const struct {
    std::vector<std::string> inputs;
    const char* summary;
  } cases[] = {
      {{good, dir.file("not.m4a")}, "tested 1 file, 1 failed\r\n"},
      {{dir.file("not.m4a"), good, good}, "tested 2 files, 1 failed\r\n"},
      {{good, good, good, dir.file("not.m4a"), dir.file("not.m4a")},
       "tested 3 files, 2 failed\r\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"test"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const TerminalRun shown = run_on_terminal(args, 40);
    EXPECT_EQ(shown.status, 1);
    const size_t at = shown.terminal.rfind("tested ");
    ASSERT_NE(at, std::string::npos) << shown.terminal;
    EXPECT_EQ(shown.terminal.substr(at), c.summary) << shown.terminal;
  }
}

// decode -r names what it did not decode: outputs kept by --skip-existing
// and files under the folder that hold no ALAC, apart from the failures.
TEST(ToolProgress, TheSummaryCountsSkippedAndPassedOverFiles) {
  TempDir dir;
  const std::string good = tool_fixture("s16_stereo.m4a").path;
  std::filesystem::create_directories(dir.file("lib/a/b"));
  write_bytes(dir.file("lib/one.m4a"), read_bytes(good));
  write_bytes(dir.file("lib/a/two.m4a"), read_bytes(good));
  write_bytes(dir.file("lib/a/b/three.m4a"), read_bytes(good));
  write_bytes(dir.file("lib/a/not.m4a"), Bytes(100, 'x'));
  write_bytes(dir.file("lib/a/b/notes.txt"), as_bytes("notes"));
  const Bytes whole = read_bytes(good);
  write_bytes(dir.file("lib/a/b/cut.m4a"), Bytes(whole.begin(), whole.begin() + 3000));
  std::filesystem::create_directories(dir.file("out/a"));
  write_bytes(dir.file("out/a/two.wav"), as_bytes("kept"));
  const TerminalRun shown = run_on_terminal(
      {"decode", "-r", "--skip-existing", dir.file("lib"), "-o", dir.file("out")}, 200);
  EXPECT_EQ(shown.status, 1);
  const size_t at = shown.terminal.rfind("decoded ");
  ASSERT_NE(at, std::string::npos) << shown.terminal;
  const std::string summary = shown.terminal.substr(at);
  EXPECT_EQ(summary.rfind("decoded 2 files, 0:01.0 of audio in ", 0), 0u) << summary;
  const std::string tail = "x real time), 1 skipped, 2 passed over, 1 failed\r\n";
  ASSERT_GE(summary.size(), tail.size());
  EXPECT_EQ(summary.substr(summary.size() - tail.size()), tail) << summary;
}

}  // namespace
