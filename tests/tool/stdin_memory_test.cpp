// Standard input is held in one block of its own size: a file whose index
// follows its audio must be read whole before it can play, but not twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tool/tool_runner.h"

namespace {

struct Piped {
  int status = -1;
  uint64_t peak_kib = 0;  // the tool's peak resident memory
};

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
  std::thread writer([&] {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::vector<uint8_t> block(1 << 16);
    for (size_t got;
         file != nullptr && (got = std::fread(block.data(), 1, block.size(), file)) > 0;)
      for (size_t at = 0; at < got;) {
        const ssize_t n = write(in[1], block.data() + at, got - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    if (file != nullptr) std::fclose(file);
    close(in[1]);
  });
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
  EXPECT_LE(padded.peak_kib, plain.peak_kib + pad_kib * 5 / 4)
      << "peak " << padded.peak_kib << " KiB against " << plain.peak_kib << " KiB";
}

}  // namespace
