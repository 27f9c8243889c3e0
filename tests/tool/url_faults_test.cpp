// URLs under network faults, from a loopback server that injects them: every
// case ends within its bound, names the network (not the file) as the cause,
// and leaves no output; files whose index follows the audio play by ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loopback_http.h"
#include "support/paths.h"
#include "tool/reference.h"
#include "tool/tool_runner.h"

namespace {

bool host_downloads_http() {
  return run_tool({"--version"}).out.find("http://") != std::string::npos;
}

// Short bounds, so that each stall costs half a second, far below the defaults.
RunOptions short_bounds(const char* stall_ms = "500") {
  RunOptions options;
  options.env["ZOVA_STALL_TIMEOUT_MS"] = stall_ms;
  options.env["ZOVA_OPEN_TIMEOUT_MS"] = "3000";
  options.timeout_seconds = 60;
  return options;
}

struct Fault {
  const char* fixture;
  const char* path;        // on the server, with the fault in its query
  const char* message;     // the whole error line after "zova-alac: URL: "
  bool in_audio = false;   // info, which reads the index alone, succeeds
  bool by_ranges = false;  // --source range
};

// s16_stereo.m4a: 55442 bytes, its index at 28 to 821, its audio from 837.
// s16_mono_last.m4a: 10794 bytes, its audio at 36 to 10132, its index after it.
const Fault kFaults[] = {
    {"s16_stereo.m4a", "/data?cut=stall&at=400",
     "the download broke off: the server sent nothing for 0.5 s (after 400 bytes)"},
    {"s16_stereo.m4a", "/data?cut=stall&at=30000",
     "the download broke off: the server sent nothing for 0.5 s (after 30.0 KB)", true},
    {"s16_stereo.m4a", "/data?cut=close&at=400",
     "the download broke off: the connection was closed after 400 bytes of 55.4 KB"},
    {"s16_stereo.m4a", "/data?cut=close&at=30000",
     "the download broke off: the connection was closed after 30.0 KB of 55.4 KB", true},
    {"s16_stereo.m4a", "/data?cut=close&at=54000",
     "the download broke off: the connection was closed after 54.0 KB of 55.4 KB", true},
    {"s16_stereo.m4a", "/data?cut=badchunk&at=400",
     "the download broke off: the server sent a malformed chunk"},
    {"s16_stereo.m4a", "/data?cut=badchunk&at=30000",
     "the download broke off: the server sent a malformed chunk", true},
    // No length: an early close is all HTTP shows, so the file is what looks short.
    {"s16_stereo.m4a", "/data?length=0&cut=close&at=30000",
     "the audio ends after 8192 of 22050 PCM frames (damaged or truncated file)", true},
    {"s16_stereo.m4a", "/loop", "cannot open the URL: too many redirects (20) (error 2)"},
    {"s16_stereo.m4a", "/data?bighead=1",
     "cannot open the URL: the server's response header is too large (error 2)"},
    {"s16_stereo.m4a", "/missing",
     "cannot open the URL: the server answered HTTP 404 (Not Found) (error 2)"},
    // Read by ranges: the faults of the range requests are named the same way.
    {"s16_mono_last.m4a", "/data?cut=stall&at=5000",
     "the download broke off: the server sent nothing for 0.5 s", false, true},
    {"s16_mono_last.m4a", "/data?cut=close&at=10300",
     "the download broke off: the connection was closed after 10.3 KB of 10.8 KB", false, true},
    {"s16_mono_last.m4a", "/data?cut=reset&at=10300",
     "the download broke off: the connection was reset", false, true},
    {"s16_mono_last.m4a", "/loop", "cannot open the URL: too many redirects (20)", false, true},
    {"s16_mono_last.m4a", "/data?ranges=0",
     "not an M4A file with ALAC audio, or its index follows the audio, which a download cannot "
     "use (error 41)"},
};

TEST(ToolUrlFaults, EachFaultEndsInTimeNamingTheNetworkAndLeavesNothing) {
  if (!host_downloads_http()) GTEST_SKIP() << "the host stand-in was built without http://";
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(std::string(fault.fixture) + fault.path);
    LoopbackServer server(read_bytes(tool_fixture(fault.fixture).path));
    ASSERT_TRUE(server.ok());
    const std::string url = server.url(fault.path);
    for (const char* command : {"decode", "test", "info"}) {
      SCOPED_TRACE(command);
      TempDir dir;
      std::vector<std::string> args{command, "-q", url};
      if (std::string(command) == "decode") args = {command, "-q", "-o", dir.file("out.wav"), url};
      if (std::string(command) == "info") args = {command, url};
      if (fault.by_ranges) args.insert(args.begin() + 1, {"--source", "range"});
      const RunResult run = run_tool(args, short_bounds());
      EXPECT_FALSE(run.timed_out);
      // A stall costs its bound, once for the download; with a wide margin.
      EXPECT_LT(run.seconds, 15);
      EXPECT_TRUE(dir.entries().empty()) << dir.entries().front();
      if (std::string(command) == "info" && fault.in_audio) {
        // info reads the index alone: a fault in the audio is no concern of it.
        EXPECT_EQ(run.status, 0) << run.err;
        continue;
      }
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "zova-alac: " + url + ": " + fault.message + "\n");
    }
  }
}

// What the tool takes as it comes: a body compressed all the same, a scheme
// in capitals, a drip far slower than a frame per stall bound but never
// silent for that long, redirects up to the limit.
TEST(ToolUrlFaults, OddButSoundAnswersDecodeExactly) {
  if (!host_downloads_http()) GTEST_SKIP() << "the host stand-in was built without http://";
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  LoopbackServer server(read_bytes(f.path));
  ASSERT_TRUE(server.ok());
  std::string capital = server.url("/data");
  capital.replace(0, 4, "HTTP");
  struct Case {
    std::string url;
    const char* stall_ms;
  };
  // 2000 bytes a 100 ms: the frames of about 9 KB take 450 ms each, more than
  // the bound of 300 ms.
  const Case cases[] = {{server.url("/data?gzip=1"), "500"},
                        {capital, "500"},
                        {server.url("/data?drip=2000"), "300"},
                        {server.url("/hop/20"), "500"},
                        {server.url("/data?chunked=1"), "500"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const RunResult run =
        run_tool({"decode", "-q", "--raw", "-o", "-", c.url}, short_bounds(c.stall_ms));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(as_bytes(run.out) == expected_pcm(f, Format::source));
  }
}

// A file whose index follows its audio, from a server that accepts ranges:
// the add-on refuses the download, the tool reads it by ranges, exactly as
// the file itself decodes, whole or cut, with threads asked for or not;
// and in few requests, which the server counts.
TEST(ToolUrlFaults, AnIndexAfterTheAudioPlaysByRanges) {
  if (!host_downloads_http()) GTEST_SKIP() << "the host stand-in was built without http://";
  const ToolFixture& f = tool_fixture("s16_mono_last.m4a");
  ASSERT_FALSE(f.index_first);
  const Bytes& pcm = expected_pcm(f, Format::source);
  const uint32_t frame_bytes = f.bits / 8 * f.channels;
  struct Case {
    std::vector<std::string> options;
    uint64_t first, count;  // PCM frames expected
  };
  const Case cases[] = {{{}, 0, f.frames},
                        {{"--source", "range"}, 0, f.frames},
                        {{"--start", "0.05", "--duration", "0.1"}, f.rate / 20, f.rate / 10},
                        {{"-t", "2"}, 0, f.frames}};
  for (const Case& c : cases) {
    LoopbackServer server(read_bytes(f.path));
    ASSERT_TRUE(server.ok());
    std::vector<std::string> args{"decode", "-q", "--raw", "-o", "-"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(server.url("/data"));
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult run = run_tool(args, short_bounds());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(as_bytes(run.out) == frame_slice(pcm, frame_bytes, c.first, c.count));
    // The download the add-on refused (unless ranges were asked for), then
    // the file in one read-ahead.
    std::printf("[ requests ] %s: %d\n", testing::PrintToString(c.options).c_str(),
                server.data_requests());
    EXPECT_LE(server.data_requests(), 2);
  }
  LoopbackServer server(read_bytes(f.path));
  const RunResult info = run_tool({"info", "--json", server.url("/data")}, short_bounds());
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("\"pcm_frames\": 8000"), std::string::npos) << info.out;
  // Asked for ranges where the server takes none: said so, nothing else tried.
  const RunResult no_ranges =
      run_tool({"decode", "-q", "--source", "range", "-o", "-", server.url("/data?ranges=0")},
               short_bounds());
  EXPECT_EQ(no_ranges.status, 1);
  EXPECT_EQ(no_ranges.err, "zova-alac: " + server.url("/data?ranges=0") +
                               ": the server does not accept byte "
                               "ranges\n");
}

// The cover of a file on a server is read by ranges too: its index and its
// picture, the same bytes as the file's own; a server without ranges is told.
TEST(ToolUrlFaults, TheCoverOfAUrlIsReadByRanges) {
  if (!host_downloads_http()) GTEST_SKIP() << "the host stand-in was built without http://";
  for (const char* name : {"tool/cover_png.m4a", "tool/cover_jpeg.m4a"}) {
    SCOPED_TRACE(name);
    const std::string path = fixture_path(name);
    const RunResult local = run_tool({"cover", "-o", "-", path});
    ASSERT_EQ(local.status, 0) << local.err;
    ASSERT_FALSE(local.out.empty());
    LoopbackServer server(read_bytes(path));
    ASSERT_TRUE(server.ok());
    const RunResult remote = run_tool({"cover", "-o", "-", server.url("/data")}, short_bounds());
    ASSERT_EQ(remote.status, 0) << remote.err;
    EXPECT_TRUE(remote.out == local.out);
    EXPECT_LE(server.data_requests(), 2);
    const std::string plain = server.url("/data?ranges=0");
    const RunResult refused = run_tool({"cover", "-o", "-", plain}, short_bounds());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "zova-alac: " + plain +
                               ": the server does not send byte ranges, which reading a part "
                               "of the file needs\n");
  }
}

// A file whose index follows its audio, read by ranges: its tags and picture
// come from the ranges the stream fetched, so a FLAC or WAV output is the
// file's by its name and takes no request more than the audio does.
TEST(ToolUrlFaults, AnIndexReadByRangesIsNotFetchedAgainForTheTags) {
  if (!host_downloads_http()) GTEST_SKIP() << "the host stand-in was built without http://";
  if (!program_exists("ffmpeg")) GTEST_SKIP() << "ffmpeg is not on PATH";
  TempDir dir;
  const std::string last = dir.file("last.m4a");
  const RunResult made = run_program(
      "/usr/bin/env", {"ffmpeg", "-v", "error", "-i", fixture_path("tool/cover_png.m4a"), "-map",
                       "0", "-c", "copy", "-metadata", "title=Last", last});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> types = {"wav"};
  if (run_tool({"--version"}).out.find(", flac") != std::string::npos) types.push_back("flac");
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    const std::string by_name = dir.file("by_name." + type);
    const std::string by_url = dir.file("by_url." + type);
    ASSERT_EQ(run_tool({"decode", "-q", "-o", by_name, last}).status, 0);
    LoopbackServer server(read_bytes(last));
    ASSERT_TRUE(server.ok());
    const RunResult run =
        run_tool({"decode", "-q", "-o", by_url, server.url("/data")}, short_bounds());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_bytes(by_url) == read_bytes(by_name));
    // The download the add-on refused, then the file in one read-ahead.
    EXPECT_LE(server.data_requests(), 2);
  }
}

}  // namespace
