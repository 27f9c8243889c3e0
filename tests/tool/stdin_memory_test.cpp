// Standard input: a file whose index comes first is decoded as it arrives,
// in a few MiB whatever its length; one whose index follows its audio must be
// read whole before it can play, but into one block of its own size, not two.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "tool/tool_runner.h"

namespace {

// What a piped decode may take beyond the same decode by the file's name. The
// address sanitizer's quarantine keeps freed blocks for a while, which moves
// its peaks by megabytes from run to run; holding a 64 MiB input whole would
// still show there.
#ifdef __SANITIZE_ADDRESS__
constexpr uint64_t kSlackKib = 16 * 1024;
#else
constexpr uint64_t kSlackKib = 2048;
#endif

struct Piped {
  int status = -1;
  uint64_t peak_kib = 0;  // the tool's peak resident memory
};

// Writes the file at `path` to `fd` a block at a time, then closes it. The
// tool may stop reading before the end (info reads the index alone).
void feed(int fd, const std::string& path) {
  std::signal(SIGPIPE, SIG_IGN);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  std::vector<uint8_t> block(1 << 16);
  for (size_t got; file != nullptr && (got = std::fread(block.data(), 1, block.size(), file)) > 0;)
    for (size_t at = 0; at < got;) {
      const ssize_t n = write(fd, block.data() + at, got - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  if (file != nullptr) std::fclose(file);
  close(fd);
}

// Runs the tool with the file at `path` written to its standard input
// through a pipe (a pipe cannot tell its size), its output discarded. The
// file is fed a block at a time: the tool's peak counts what this process
// holds when it forks, which must stay small.
Piped run_piped(const std::vector<std::string>& args, const std::string& path) {
  // Both ends close at exec, so that the tool holds none but its standard input.
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return {};
  const pid_t pid = start_tool(args, in[0]);
  close(in[0]);
  std::thread writer([&] { feed(in[1], path); });
  Piped result;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) == pid) {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kib = static_cast<uint64_t>(usage.ru_maxrss);
  }
  writer.join();
  return result;
}

TEST(ToolStdin, APipedFileTakesItsOwnSizeInMemoryNotTwice) {
  TempDir dir;
  const std::string small = tool_fixture("s16_mono_last.m4a").path;
  // The same file followed by 64 MiB of free space, which is read and kept
  // like any other byte of the input.
  constexpr uint32_t kPad = 64u << 20;
  {
    Bytes head = read_bytes(small);
    for (const uint32_t v : {kPad + 8, 0x66726565u})  // "free"
      for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<uint8_t>(v >> shift));
    std::FILE* out = std::fopen(dir.file("padded.m4a").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(head.data(), 1, head.size(), out);
    const Bytes zeros(1 << 20, 0);
    for (uint32_t i = 0; i < kPad / zeros.size(); ++i)
      std::fwrite(zeros.data(), 1, zeros.size(), out);
    std::fclose(out);
  }
  const Piped plain = run_piped({"decode", "-q", "-o", "/dev/null", "-"}, small);
  ASSERT_EQ(plain.status, 0);
  const Piped padded = run_piped({"decode", "-q", "-o", "/dev/null", "-"}, dir.file("padded.m4a"));
  ASSERT_EQ(padded.status, 0);
  const uint64_t pad_kib = kPad / 1024;
  EXPECT_GE(padded.peak_kib, pad_kib);  // it is all held, and the measure sees it
  EXPECT_LE(padded.peak_kib, plain.peak_kib + pad_kib + pad_kib / 16)
      << "peak " << padded.peak_kib << " KiB against " << plain.peak_kib << " KiB";
}

// Whether two files hold the same bytes (compared by the block, since 140 MB
// of output would take this build's MD5 seconds).
bool same_bytes(const std::string& a, const std::string& b) {
  std::FILE* one = std::fopen(a.c_str(), "rb");
  std::FILE* two = std::fopen(b.c_str(), "rb");
  bool same = one != nullptr && two != nullptr;
  std::vector<uint8_t> x(1 << 20), y(1 << 20);
  while (same) {
    const size_t n = std::fread(x.data(), 1, x.size(), one);
    same = std::fread(y.data(), 1, y.size(), two) == n && std::memcmp(x.data(), y.data(), n) == 0;
    if (n == 0) break;
  }
  if (one != nullptr) std::fclose(one);
  if (two != nullptr) std::fclose(two);
  return same;
}

// Runs the tool with standard input from a named pipe that `path` is written
// to, keeping its output.
RunResult run_through_fifo(const std::vector<std::string>& args, const std::string& path,
                           const TempDir& dir) {
  const std::string fifo = dir.file("in.fifo");
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) return {};
  std::thread writer([&] { feed(open(fifo.c_str(), O_WRONLY | O_CLOEXEC), path); });
  RunOptions options;
  options.stdin_path = fifo;
  RunResult result = run_tool(args, options);
  writer.join();
  return result;
}

// A 64 MiB file with a cover, its index first, as ffmpeg makes it
// streamable: every command reads it from a pipe as it arrives, and decodes
// it within 8 MiB.
TEST(ToolStdin, AFileWhoseIndexComesFirstIsDecodedAsItArrives) {
  if (!program_exists("ffmpeg")) GTEST_SKIP() << "ffmpeg is not on PATH";
  TempDir dir;
  const std::string big = dir.file("big.m4a");
  const RunResult made = run_program("/usr/bin/env",
                                     {"ffmpeg",
                                      "-v",
                                      "error",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "anoisesrc=d=820:c=white:r=44100:a=0.5",
                                      "-i",
                                      fixture_path("tool/cover.png"),
                                      "-map",
                                      "0",
                                      "-map",
                                      "1",
                                      "-ac",
                                      "2",
                                      "-sample_fmt",
                                      "s16p",
                                      "-c:a",
                                      "alac",
                                      "-c:v",
                                      "copy",
                                      "-disposition:v:0",
                                      "attached_pic",
                                      "-metadata",
                                      "title=Piped",
                                      "-movflags",
                                      "+faststart",
                                      big},
                                     RunOptions{{}, {}, {}, 120, {}});
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat status {};
  ASSERT_EQ(stat(big.c_str(), &status), 0);
  ASSERT_GE(static_cast<uint64_t>(status.st_size), uint64_t{64} << 20);

  const RunResult reference = run_tool({"decode", "-q", "--md5", "-o", dir.file("ref.wav"), big});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const Piped by_path = run_piped({"decode", "-q", "-o", dir.file("path.wav"), big}, "/dev/null");
  ASSERT_EQ(by_path.status, 0);

  // Nothing like its size is held, so the limit of what is held whole does
  // not apply.
  setenv("ZOVA_ALAC_STDIN_LIMIT", "4194304", 1);
  const Piped piped = run_piped({"decode", "-q", "-o", dir.file("piped.wav"), "-"}, big);
  unsetenv("ZOVA_ALAC_STDIN_LIMIT");
  ASSERT_EQ(piped.status, 0);
  EXPECT_TRUE(same_bytes(dir.file("piped.wav"), dir.file("ref.wav")));
  // Within what a decode of the file by its name takes, plus the host's
  // buffer and the index kept.
  EXPECT_LE(piped.peak_kib, by_path.peak_kib + kSlackKib)
      << "peak " << piped.peak_kib << " KiB against " << by_path.peak_kib << " KiB by its name";
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LE(piped.peak_kib, 8u * 1024) << "peak " << piped.peak_kib << " KiB";
#endif

  // Its picture and tags stay for an output written after a cut has read
  // far past them.
  const std::vector<std::string> cut = {"decode", "-q", "--start", "700", "-o"};
  std::vector<std::string> by_name_cut = cut, piped_cut = cut;
  by_name_cut.insert(by_name_cut.end(), {dir.file("cut_ref.flac"), big});
  piped_cut.insert(piped_cut.end(), {dir.file("cut.flac"), "-"});
  if (run_tool({"--version"}).out.find(", flac") != std::string::npos) {
    ASSERT_EQ(run_tool(by_name_cut).status, 0);
    ASSERT_EQ(run_piped(piped_cut, big).status, 0);
    EXPECT_TRUE(same_bytes(dir.file("cut.flac"), dir.file("cut_ref.flac")));
  }

  // cover reads no more of it than the index.
  const Piped cover = run_piped({"cover", "-o", dir.file("cover.png"), "-"}, big);
  ASSERT_EQ(cover.status, 0);
  EXPECT_TRUE(read_bytes(dir.file("cover.png")) == read_bytes(fixture_path("tool/cover.png")));
  EXPECT_LE(cover.peak_kib, by_path.peak_kib + kSlackKib)
      << "cover's peak " << cover.peak_kib << " KiB";

  // test and info read it the same way; a pipe does not tell its size.
  const RunResult tested = run_through_fifo({"test", "--md5", "-"}, big, dir);
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_NE(reference.out.find(tested.out.substr(0, 32)), std::string::npos)
      << tested.out << " against " << reference.out;
  const RunResult info = run_through_fifo({"info", "--json", "-"}, big, dir);
  ASSERT_EQ(info.status, 0) << info.err;
  for (const char* part : {"\"pcm_frames\": 36162000", "\"file_size\": null",
                           "\"tags_by_name\": {\"Title\": [\"Piped\"]"})
    EXPECT_NE(info.out.find(part), std::string::npos) << part << " in " << info.out;
}

// Whichever way a pipe is read, its output is that of the file by name, the
// header's sizes too: a file whose index follows its audio, a fragmented one
// and one whose last frame may be shorter than its stated duration (which a
// header written first could not know) are read whole; the rest as they arrive.
TEST(ToolStdin, EveryLayoutGivesTheBytesOfTheFileByName) {
  TempDir dir;
  for (const char* name : {"tool/s16_mono_last.m4a", "tool/s16_stereo.m4a", "tool/cover_png.m4a",
                           "edits/ts1000_faststart.m4a", "edits/edit_ss_t_faststart.m4a",
                           "layouts/layout_frag_dash.m4a", "layouts/layout_alac_alac_faststart.m4a",
                           "layouts/layout_mov_s24_faststart.m4a"}) {
    SCOPED_TRACE(name);
    const std::string path = fixture_path(name);
    const RunResult by_name = run_tool({"decode", "-q", "-o", "-", path});
    ASSERT_EQ(by_name.status, 0) << by_name.err;
    const RunResult piped = run_through_fifo({"decode", "-q", "-o", "-", "-"}, path, dir);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.size(), by_name.out.size());
    EXPECT_TRUE(piped.out == by_name.out);
  }
}

}  // namespace
