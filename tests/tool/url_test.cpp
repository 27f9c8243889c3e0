// URL inputs: file:// through the host's download thread, and http:// from
// a loopback server, decoding to exactly the bytes of the local file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.h"
#include "support/paths.h"
#include "tool/reference.h"
#include "tool/tool_runner.h"

namespace {

bool host_downloads_http() {
  const RunResult version = run_tool({"--version"});
  return version.out.find("http://") != std::string::npos;
}

TEST(ToolUrl, FileUrlsWithEscapesDecodeLikeTheFile) {
  TempDir dir;
  const ToolFixture& f = tool_fixture("s24_mono.m4a");
  // A name the URL must escape.
  const std::string odd = dir.file("a song %41 #1.m4a");
  // Left unescaped in a URL, %41 would be read as the letter A and # would start a fragment, so
  // either mistake would lead to a file that does not exist.
  write_bytes(odd, read_bytes(f.path));
  const RunResult by_path = run_tool({"decode", "-q", "--source", "url", "-o", "-", odd});
  ASSERT_EQ(by_path.status, 0) << by_path.err;
  // Without --raw the output is a WAV file, so only its data chunk is compared with the expected
  // PCM.
  EXPECT_TRUE(parse_wav(as_bytes(by_path.out)).data == expected_pcm(f, Format::source));
}

TEST(ToolUrl, HttpDecodesToTheBytesOfTheLocalFile) {
  if (!host_downloads_http()) GTEST_SKIP() << "the host stand-in was built without http://";
  HttpServer server(fixture_path("tool"));
  if (!server.running()) GTEST_SKIP() << "no loopback HTTP server could be started";
  for (const ToolFixture& f : tool_fixtures()) {
    SCOPED_TRACE(f.name);
    // With the index behind the audio the file cannot be decoded as a download, so the refusal and
    // its message are the expected result.
    if (!f.index_first) {
      const RunResult refused = run_tool({"decode", "-q", "-o", "-", server.url(f.name)});
      EXPECT_EQ(refused.status, 1);
      EXPECT_NE(refused.err.find("which a download cannot use (error 41)"), std::string::npos)
          << refused.err;
      continue;
    }
    for (const char* format : {"source", "f32"}) {
      // The same format decoded from disk is the reference, and the comparison takes in the WAV
      // header as well as the samples.
      const RunResult local = run_tool({"decode", "-q", "--format", format, "-o", "-", f.path});
      const RunResult remote =
          run_tool({"decode", "-q", "--format", format, "-o", "-", server.url(f.name)});
      ASSERT_EQ(remote.status, 0) << remote.err;
      EXPECT_TRUE(remote.out == local.out);
    }
    // The cut is checked in frames: 0.2 s is rate / 5 and 0.1 s is rate / 10, so at 44100 Hz it
    // would start at frame 8820 and hold 4410 frames.
    const RunResult cut = run_tool({"decode", "-q", "--raw", "--start", "0.2", "--duration", "0.1",
                                    "-o", "-", server.url(f.name)});
    ASSERT_EQ(cut.status, 0) << cut.err;
    const uint32_t frame_bytes = f.bits / 8 * f.channels;
    EXPECT_TRUE(as_bytes(cut.out) ==
                frame_slice(expected_pcm(f, Format::source), frame_bytes, f.rate / 5, f.rate / 10));
  }
  // Into the working folder under the URL's own name.
  TempDir dir;
  // Without -o the output lands in the working folder. Only the child changes to it, so the test
  // process stays where it is. The query is dropped from the name and .m4a becomes .wav.
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  const RunResult named = run_tool({"decode", "-q", server.url("s16_stereo.m4a?x=1")}, in_dir);
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(parse_wav(read_bytes(dir.file("s16_stereo.wav"))).data ==
              expected_pcm(tool_fixture("s16_stereo.m4a"), Format::source));

  const RunResult info = run_tool({"info", "--json", server.url("s24_mono.m4a")});
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("\"pcm_frames\": 24001"), std::string::npos) << info.out;

  const std::string absent = server.url("absent.m4a");
  const RunResult missing = run_tool({"decode", "-q", "-o", "-", absent});
  EXPECT_EQ(missing.status, 1);
  // Comparing the whole text also shows that -q does not silence errors and that nothing else is
  // printed.
  EXPECT_EQ(missing.err, "zova-alac: " + absent +
                             ": cannot open the URL: the server answered HTTP 404 (Not Found) "
                             "(error 2)\n");
}

TEST(ToolUrl, AnUnreachableServerFailsPromptlyWithAReason) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/song.m4a";
  RunOptions bounded;
  // Half the default limit: a refused connection is known at once, so a run that reaches it has
  // been waiting or retrying.
  bounded.timeout_seconds = 30;
  const RunResult run = run_tool({"decode", "-q", "-o", "-", url}, bounded);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Status 1 and error 2 are the same for both kinds of host; only the wording differs.
  const std::string reason = host_downloads_http()
                                 ? "cannot open the URL: connection refused (error 2)\n"
                                 : "cannot open the URL: this host was built without http:// "
                                   "downloads (error 2)\n";
  EXPECT_EQ(run.err, "zova-alac: " + url + ": " + reason);
}

// A server that takes the connection and never answers: the host gives up
// after the wait the environment sets (its 10 s otherwise) and the tool says so.
TEST(ToolUrl, AServerThatNeverAnswersTimesOut) {
  if (!host_downloads_http()) GTEST_SKIP() << "the host stand-in was built without http://";
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/song.m4a";
  RunOptions options;
  options.env["ZOVA_OPEN_TIMEOUT_MS"] = "1000";
  const RunResult run = run_tool({"info", url}, options);
  close(listener);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "zova-alac: " + url + ": the server did not answer in time (error 40)\n");
  // Well short of the 10 s default, with room for a loaded machine.
  EXPECT_LT(run.seconds, 9);
}

// A signal while a call into the host cannot return (here creation waits for
// a download that stopped sending) ends the tool within a fraction of a
// second, and no temporary output is left, neither of that input nor of
// another one in the middle of being written.
TEST(ToolUrl, AnInterruptEndsTheRunAtOnceWhileACallIsBlocked) {
  if (!host_downloads_http()) GTEST_SKIP() << "the host stand-in was built without http://";
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  LoopbackServer server(read_bytes(f.path));
  ASSERT_TRUE(server.ok());
  TempDir dir;
  std::vector<std::string> args{
      "decode", "-q", "-j", "2", "-o", dir.file("out") + "/", server.url("/stall")};
  // Links to one fixture give many inputs without copies. Their number keeps the run busy well
  // past the pause below, so the signal arrives while outputs are being written.
  for (int i = 0; i < 2000; ++i) {
    const std::string link = dir.file("in" + std::to_string(i) + ".m4a");
    ASSERT_EQ(symlink(f.path.c_str(), link.c_str()), 0);
    args.push_back(link);
  }
  const pid_t pid = start_tool(args);
  ASSERT_GT(pid, 0);
  // Time for the tool to start, reach the stalled download and begin on the other inputs.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto sent = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // waitpid gives 0 while the tool still runs. Polling with a limit keeps a tool that ignores
  // SIGTERM from hanging the test.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - sent < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    // The tool must be gone and reaped before the test returns, or it could still write into the
    // folder while TempDir removes it.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the tool went on after SIGTERM";
  }
  // A fraction of a second, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  // The raw status is checked because wait_status would give 143 both for death by SIGTERM, 128 +
  // 15, and for a plain exit with 143.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  std::error_code error;
  // With the error argument a missing out folder gives an empty loop instead of an exception: if
  // nothing was written, nothing was left. Finished outputs may remain; only names starting with a
  // dot count as temporary.
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("out"), error)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
  }
}

}  // namespace
