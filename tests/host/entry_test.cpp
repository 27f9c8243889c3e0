// The add-on's entry points as a host sees them: loaded with dlopen through
// the stand-in's plug-in loading, checked against hosts of several versions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/addon.h"
#include "support/fixtures.h"
#include "support/open_stream.h"
#include "support/standin_harness.h"
#include "support/user_file.h"

namespace {

// Compared byte for byte with what the load writes, so not even a newline may follow it.
constexpr char kRefusedMessage[] = "ZOVA_ALAC: Incorrect ZOVA version (2.4 is required)";
// Set before a call whose error is checked: finding it afterwards means that nothing reported an
// error, and a stale code cannot pass for a new one.
constexpr int32_t kSentinelError = 12345;

const std::vector<uint8_t> kGarbage = pattern_bytes(4096);
// Seven bytes end inside the box type: a box header takes eight, four of size and four of type.
const std::vector<uint8_t> kTooShort = {0, 0, 0, 0x18, 'f', 't', 'y'};
const std::vector<uint8_t> kWrongBrand = {0,   0,   0, 0x18, 'f', 't', 'y', 'p', 'M', '4',
                                          'V', ' ', 0, 0,    0,   0,   'M', '4', 'V', ' ',
                                          0,   0,   0, 8,    'f', 'r', 'e', 'e'};

// Adds up the host's three ways to open a source, so that a test can ask for one open, or none,
// whatever the kind of source.
int64_t open_calls(const CounterDelta& d) {
  return d.file_open_calls + d.file_open_url_calls + d.file_open_user_calls;
}

// ---------------------------------------------------------------------------
// Load-time host check. Each case needs a process of its own (the add-on checks
// once, when it is loaded), so it runs as a death test in a fresh process. The
// child captures what the load writes to standard error, then checks the
// entry points; anything wrong goes to its stderr, which must stay empty.

struct HostCase {
  // Becomes the end of the test's name, so it must be unique and hold letters, digits and
  // underscores only.
  const char* name;
  // The upper half decides: 0x0204 is accepted with 0x0000 or 0xFFFF below it, while 0x0203FFFF
  // and 0x02050000 are refused.
  uint32_t version;
  bool null_table;
  // What the add-on must decide: true needs both the right version and a table.
  bool accepted;
};

// gtest finds this by the argument's type, so it must stay in the same namespace as HostCase;
// failures then show the name instead of raw bytes.
void PrintTo(const HostCase& host, std::ostream* out) {
  *out << host.name;
}

// Gathers failures as text, because gtest assertions that fail inside a death test's child are not
// recorded in the parent. Checks go on after a failure, so one run reports them all.
class Child {
 public:
  void expect(bool ok, const std::string& what) {
    if (!ok) failures_ += what + "\n";
  }
  // Passes the verdict on twice, as exit status and as text. _exit runs no exit handlers or static
  // destructors, so these cannot add output or change the status after the checks.
  [[noreturn]] void finish() {
    std::fputs(failures_.c_str(), stderr);
    std::fflush(stderr);
    _exit(failures_.empty() ? 0 : 1);
  }

 private:
  std::string failures_;
};

// Loads the add-on with standard error sent to a temporary file; returns what was written.
std::string load_capturing_stderr(ZovaPlugin* plugin) {
  // Empties the stream's buffer first, or earlier text could end up in the capture.
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = dup(STDERR_FILENO);
  // Redirects the descriptor and not just the FILE, so that output written straight to the
  // descriptor is caught too.
  dup2(fileno(capture), STDERR_FILENO);
  *plugin = zova_plugin_load(ZOVA_ADDON_PATH);
  // Puts the real standard error back before any check, since finish() reports there.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  // The duplicated descriptor shares its file position with the capture, which now stands after
  // the text written; reading has to start from the beginning.
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
  std::fclose(capture);
  return text;
}

[[noreturn]] void check_host(const HostCase& host) {
  Child child;
  // Version and table must be set before the load, because the add-on looks at them only then.
  zova_test_set_version(host.version);
  zova_test_set_null_table(host.null_table ? 1 : 0);
  ZovaPlugin plugin = 0;
  const std::string written = load_capturing_stderr(&plugin);
  // A refused host must still get a loaded library: the refusal shows in the message, the null
  // faces and the creators' errors.
  child.expect(plugin != 0, "the add-on did not load");
  child.expect(written == (host.accepted ? "" : kRefusedMessage),
               "load wrote [" + written + "] (" + std::to_string(written.size()) + " bytes)");

  const auto query = reinterpret_cast<PluginQuery>(zova_plugin_symbol(plugin, "ZOVAplugin"));
  child.expect(query != nullptr, "no ZOVAplugin");
  // The faces below are read through this pointer, so the child stops here with what it has
  // gathered.
  if (query == nullptr) child.finish();
  const bool faces_null = query(0) == nullptr && query(1) == nullptr && query(2) == nullptr &&
                          query(0xFFFFFFFFu) == nullptr;
  // An accepted host needs faces 0 and 1; a refused one must get null for all four numbers tried.
  child.expect(host.accepted ? query(0) != nullptr && query(1) != nullptr : faces_null,
               "plug-in faces do not match the host's acceptance");
  child.expect((zova_plugin_info(plugin) != nullptr) == host.accepted, "plug-in info");

  const Creators create = creators_of(plugin);
  // Without a table the add-on cannot report anything: the sentinel stays.
  const int32_t refusal = host.null_table ? kSentinelError : zova::kErrorVersion;
  UserFileSource source(kGarbage);
  // Taken after the load, so the differences below count only what the creators do.
  const ZovaCounters before = standin_counters();

  zova_host_table()->set_error(kSentinelError);
  // Kinds 0 (direct) and 1 (buffered) are the host's; 2 is none.
  child.expect(create.user(2, 0, source.procs(), &source) == 0, "user kind 2 made a stream");
  const int32_t kind_error = zova_error();
  // A refused host gets the version error even for a bad kind, so the host check must come before
  // the argument check. Without a table the sentinel is expected instead.
  child.expect(kind_error == (host.accepted ? zova::kErrorIllegalParameter : refusal),
               "user kind 2 error " + std::to_string(kind_error));
  child.expect(open_calls(counter_delta(before, standin_counters())) == 0,
               "user kind 2 opened a file");

  if (!host.accepted) {
    // Reset before each creator, or the version error left by one call would hide that the next
    // reported nothing.
    zova_host_table()->set_error(kSentinelError);
    child.expect(create.file(1, kGarbage.data(), 0, kGarbage.size(), 0) == 0, "file made a stream");
    child.expect(zova_error() == refusal, "file error " + std::to_string(zova_error()));
    zova_host_table()->set_error(kSentinelError);
    child.expect(create.url("file:///nonexistent", 0, 0, nullptr, nullptr) == 0, "url stream");
    child.expect(zova_error() == refusal, "url error " + std::to_string(zova_error()));
    zova_host_table()->set_error(kSentinelError);
    child.expect(create.user(0, 0, source.procs(), &source) == 0, "user made a stream");
    child.expect(zova_error() == refusal, "user error " + std::to_string(zova_error()));
    // Still measured from the first snapshot, so it covers the bad kind as well as the three calls
    // above.
    const CounterDelta d = counter_delta(before, standin_counters());
    child.expect(open_calls(d) == 0 && d.create_stream_calls == 0 && d.file_close_calls == 0,
                 "a refused host was asked to open, create or close");
  } else {
    child.expect(create.user(0, 0, source.procs(), &source) == 0, "garbage made a stream");
    child.expect(zova_error() == zova::kErrorFileFormat, "garbage error");
    const CounterDelta d = counter_delta(before, standin_counters());
    // The bad kind opened nothing, so the single open and close both belong to the garbage.
    // source.closes checks the same from the side of the user's own close procedure.
    child.expect(d.file_open_user_calls == 1 && d.file_close_calls == 1 && source.closes == 1 &&
                     d.files_live == 0,
                 "garbage was not opened and closed exactly once");
  }
  child.finish();
}

class HostVersionDeathTest : public testing::TestWithParam<HostCase> {};

TEST_P(HostVersionDeathTest, IsCheckedOnceAtLoad) {
  // This style starts the test program anew for the child instead of going on from a fork. A
  // forked child would inherit an add-on that another test had already loaded, and with it the
  // outcome of that load's check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_host(GetParam()), testing::ExitedWithCode(0), testing::Eq(""));
}

// The value 0x00000204 has the right number in the wrong half and must be refused. The null-table
// case with version 0x02040000 shows that a matching version alone is not enough.
INSTANTIATE_TEST_SUITE_P(Hosts, HostVersionDeathTest,
                         testing::Values(HostCase{"v2_4_low_zero", 0x02040000, false, true},
                                         HostCase{"v2_4_low_ones", 0x0204FFFF, false, true},
                                         HostCase{"v2_3", 0x02030000, false, false},
                                         HostCase{"v2_3_low_ones", 0x0203FFFF, false, false},
                                         HostCase{"v2_5", 0x02050000, false, false},
                                         HostCase{"zero", 0x00000000, false, false},
                                         HostCase{"low_half_2_4", 0x00000204, false, false},
                                         HostCase{"v2_4_null_table", 0x02040000, true, false},
                                         HostCase{"v2_3_null_table", 0x02030000, true, false}),
                         [](const testing::TestParamInfo<HostCase>& param) {
                           return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// Entry points on the accepted default host, in this process.

TEST(PluginQuery, DescribesM4aAndCafAndTheirCreator) {
  const auto query = addon_symbol<PluginQuery>("ZOVAplugin");
  ASSERT_NE(query, nullptr);
  const auto* info = static_cast<const PluginInfo*>(query(0));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->version, 0x02040300u);
  ASSERT_EQ(info->format_count, 2u);
  ASSERT_NE(info->formats, nullptr);
  EXPECT_EQ(info->formats[0].channel_type, 0x10E00u);
  EXPECT_STREQ(info->formats[0].name, "Apple Lossless Audio Codec");
  EXPECT_STREQ(info->formats[0].extensions, "*.m4a");
  EXPECT_EQ(info->formats[1].channel_type, 0x10E01u);
  EXPECT_STREQ(info->formats[1].name, "Apple Lossless Audio Codec in CAF");
  EXPECT_STREQ(info->formats[1].extensions, "*.caf");
  // Compares addresses, not contents: each query must return the same record.
  EXPECT_EQ(query(0), info) << "face 0 must be one constant record";
  // The host must hand out the add-on's own record, not a copy.
  EXPECT_EQ(zova_plugin_info(addon_plugin()), info);
  EXPECT_NE(query(1), nullptr);
  EXPECT_EQ(query(1), query(1));
  EXPECT_EQ(query(2), nullptr);
  EXPECT_EQ(query(0xFFFFFFFFu), nullptr);
}

// Kinds 0 (the procedures as asked) and 1 (read in order, buffered) exist.
TEST(CreateFileUser, RefusesEveryOtherKindWithoutOpening) {
  const StreamCreateFileUserProc create = creators_of(addon_plugin()).user;
  ASSERT_NE(create, nullptr);
  // 2 and 3 lie just past the valid kinds; the two large values would be negative in a signed
  // comparison and could slip through a check for "less than 2".
  for (const uint32_t kind : {2u, 3u, 0x80000000u, 0xFFFFFFFFu}) {
    UserFileSource source(kGarbage);
    const ZovaCounters before = standin_counters();
    zova_host_table()->set_error(kSentinelError);
    EXPECT_EQ(create(kind, 0, source.procs(), &source), 0u) << kind;
    EXPECT_EQ(zova_error(), zova::kErrorIllegalParameter) << kind;
    const CounterDelta d = counter_delta(before, standin_counters());
    EXPECT_EQ(open_calls(d), 0) << kind;
    EXPECT_EQ(d.file_close_calls, 0) << kind;
    // A refused kind leaves the source with its caller, so the user's close procedure must not
    // run.
    EXPECT_EQ(source.closes, 0) << kind;
  }
}

// A source the host cannot open: the host's error stands and the add-on neither
// creates a stream nor closes anything.
struct FailedOpen {
  const char* name;
  // A plain function pointer, so the lambdas in the table below cannot capture anything.
  HostStream (*call)(const Creators&);
  // The code the host itself sets on the failed open, which the add-on must leave in place.
  int32_t host_error;
};

void PrintTo(const FailedOpen& c, std::ostream* out) {
  *out << c.name;
}

class FailedOpenTest : public testing::TestWithParam<FailedOpen> {};

TEST_P(FailedOpenTest, LeavesTheHostErrorAndClosesNothing) {
  const Creators create = creators_of(addon_plugin());
  const ZovaCounters before = standin_counters();
  zova_host_table()->set_error(kSentinelError);
  EXPECT_EQ(GetParam().call(create), 0u);
  EXPECT_EQ(zova_error(), GetParam().host_error);
  const CounterDelta d = counter_delta(before, standin_counters());
  // A failed open counts as a call too: the add-on must ask once and not try again.
  EXPECT_EQ(open_calls(d), 1);
  EXPECT_EQ(d.create_stream_calls, 0);
  EXPECT_EQ(d.file_close_calls, 0);
  EXPECT_EQ(d.set_stream_calls, 0);
  EXPECT_EQ(d.files_live, 0);
}

// Null memory and null procedures are bad arguments to the host and give its illegal-parameter
// error; paths and URLs that cannot be opened give its file-open error.
INSTANTIATE_TEST_SUITE_P(
    Sources, FailedOpenTest,
    testing::Values(
        FailedOpen{"missing_path",
                   [](const Creators& c) { return c.file(0, "/nonexistent/a.m4a", 0, 0, 0); },
                   ZOVA_ERROR_FILE_OPEN},
        FailedOpen{"directory", [](const Creators& c) { return c.file(0, "/", 0, 0, 0); },
                   ZOVA_ERROR_FILE_OPEN},
        FailedOpen{"null_memory", [](const Creators& c) { return c.file(1, nullptr, 0, 64, 0); },
                   ZOVA_ERROR_ILLEGAL_PARAMETER},
        FailedOpen{"missing_url",
                   [](const Creators& c) {
                     return c.url("file:///nonexistent/a.m4a", 0, 0, nullptr, nullptr);
                   },
                   ZOVA_ERROR_FILE_OPEN},
        FailedOpen{
            "unknown_scheme",
            [](const Creators& c) { return c.url("gopher://x/a.m4a", 0, 0, nullptr, nullptr); },
            ZOVA_ERROR_FILE_OPEN},
        FailedOpen{"null_procs", [](const Creators& c) { return c.user(0, 0, nullptr, nullptr); },
                   ZOVA_ERROR_ILLEGAL_PARAMETER}),
    [](const testing::TestParamInfo<FailedOpen>& param) { return std::string(param.param.name); });

// A source that opens but is no M4A file: the add-on reports 41 and closes the
// file exactly once, whatever kind of source it is.
const SourceKind kCreatorSources[] = {
    SourceKind::memory,     SourceKind::memory_offset, SourceKind::local, SourceKind::local_offset,
    SourceKind::url_offset, SourceKind::url_arrived,   SourceKind::user};

struct RefusedContent {
  const char* name;
  // Points at one of the constants at the top of the file, which outlive the tests.
  const std::vector<uint8_t>* bytes;
};

void PrintTo(const RefusedContent& content, std::ostream* out) {
  *out << content.name;
}

// Runs each kind of source with each content: 7 kinds by 3 contents make 21 tests.
class FailedCreationTest : public testing::TestWithParam<std::tuple<SourceKind, RefusedContent>> {};

TEST_P(FailedCreationTest, ClosesTheFileOnce) {
  const auto [kind, content] = GetParam();
  const ZovaCounters before = standin_counters();
  zova_host_table()->set_error(kSentinelError);
  // Kept to the end of the test, since the count of the user's closes is read from it after the
  // creation has failed.
  const auto opened = open_stream(kind, *content.bytes);
  const HostStream stream = opened->stream;
  EXPECT_EQ(stream, 0u);
  EXPECT_EQ(zova_error(), zova::kErrorFileFormat);
  const CounterDelta d = counter_delta(before, standin_counters());
  EXPECT_EQ(open_calls(d), 1);
  EXPECT_EQ(d.file_close_calls, 1);
  EXPECT_EQ(d.bad_closes, 0);
  EXPECT_EQ(d.files_live, 0);
  // The content must be refused before the host is asked for a stream, so there is none to free.
  EXPECT_EQ(d.create_stream_calls, 0);
  EXPECT_EQ(d.streams_live, 0);
  if (kind == SourceKind::user) {
    EXPECT_EQ(opened->user_closes(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SourcesAndContents, FailedCreationTest,
    testing::Combine(testing::ValuesIn(kCreatorSources),
                     testing::Values(RefusedContent{"garbage", &kGarbage},
                                     RefusedContent{"too_short", &kTooShort},
                                     RefusedContent{"wrong_brand", &kWrongBrand})),
    [](const testing::TestParamInfo<std::tuple<SourceKind, RefusedContent>>& param) {
      // Joins both names, as in a test ending in "_garbage", which keeps the 21 names apart.
      return std::string(source_name(std::get<0>(param.param))) + "_" +
             std::get<1>(param.param).name;
    });

// A real M4A file (movie first, so that it plays while downloading): on success the stream owns the
// file, the creator closes nothing, and freeing the stream closes the file exactly once.
class SuccessfulCreationTest : public testing::TestWithParam<SourceKind> {};

TEST_P(SuccessfulCreationTest, BindsTheFileAndNeverClosesIt) {
  const std::string path = fixture_path("audio/s16_stereo_44k_4097_faststart.m4a");
  const std::vector<uint8_t> bytes = read_file_bytes(path);
  // Stops here on a missing fixture, which would otherwise look like a refusal by the add-on.
  ASSERT_FALSE(bytes.empty()) << path;
  const ZovaCounters before = standin_counters();
  const auto opened = open_stream(GetParam(), bytes);
  const HostStream stream = opened->stream;
  ASSERT_NE(stream, 0u) << zova_error();
  EXPECT_EQ(zova_error(), zova::kOk);
  CounterDelta d = counter_delta(before, standin_counters());
  // Between creation and freeing: one open, one stream, one binding, no close, and the file still
  // live.
  EXPECT_EQ(open_calls(d), 1);
  EXPECT_EQ(d.create_stream_calls, 1);
  EXPECT_EQ(d.set_stream_calls, 1);
  EXPECT_EQ(d.file_close_calls, 0);
  EXPECT_EQ(d.files_live, 1);
  ZovaFileState state{};
  ASSERT_NE(zova_file_state(zova_stream_file(stream), &state), 0);
  // Shows the ownership from the file's side: its state must name the stream that was just made.
  EXPECT_EQ(state.stream, stream);
  // A downloaded file has its download started by the add-on; no other file does.
  const bool download = is_download(GetParam());
  EXPECT_EQ(state.download_started != 0, download);
  if (download) {
    EXPECT_NE(state.byte_rate, 0u);
  }

  EXPECT_EQ(zova_stream_free(stream), 1);
  // Measured again from the same snapshot, so the counts cover the stream's whole life and the
  // close found here comes from freeing it.
  d = counter_delta(before, standin_counters());
  EXPECT_EQ(d.file_close_calls, 1);
  EXPECT_EQ(d.bad_closes, 0);
  EXPECT_EQ(d.files_live, 0);
  EXPECT_EQ(d.streams_live, 0);
  if (GetParam() == SourceKind::user) {
    EXPECT_EQ(opened->user_closes(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, SuccessfulCreationTest, testing::ValuesIn(kCreatorSources),
                         [](const testing::TestParamInfo<SourceKind>& param) {
                           return std::string(source_name(param.param));
                         });

// When the host refuses the stream itself, its own error stands and the
// creator closes the file it opened, once.
TEST(FailedHostStream, LeavesTheHostErrorAndClosesOnce) {
  const std::string path = fixture_path("audio/s16_stereo_44k_100.m4a");
  const Creators create = creators_of(addon_plugin());
  // Two different codes show that the host's error is passed on as it is, not replaced by one
  // fixed code.
  for (const int32_t code : {int32_t{ZOVA_ERROR_MEMORY}, int32_t{9999}}) {
    const ZovaCounters before = standin_counters();
    // Set anew in each round, directly before the creation it is meant to fail.
    zova_test_fail_next_create_stream(code);
    EXPECT_EQ(create.file(0, path.c_str(), 0, 0, 0), 0u);
    EXPECT_EQ(zova_error(), code);
    const CounterDelta d = counter_delta(before, standin_counters());
    EXPECT_EQ(d.create_stream_calls, 1);
    // No stream exists to take over the file, so closing it falls to the creator.
    EXPECT_EQ(d.set_stream_calls, 0);
    EXPECT_EQ(d.file_close_calls, 1);
    EXPECT_EQ(d.bad_closes, 0);
    EXPECT_EQ(d.files_live, 0);
    EXPECT_EQ(d.streams_live, 0);
  }
}

// On the plug-in path the host opens the source itself; when the add-on's
// creator refuses it, the add-on must leave closing to the host.
TEST(PluginPath, AcceptedSourceIsBoundAndClosedWithTheStream) {
  ASSERT_NE(addon_plugin(), 0u);
  const ZovaCounters before = standin_counters();
  const HostStream stream =
      zova_stream_open_file(fixture_path("audio/s16_stereo_44k_100.m4a").c_str(), 0, 0, 0);
  ASSERT_NE(stream, 0u) << zova_error();
  // Binding must not close the file; the one close expected below has to come from freeing the
  // stream.
  EXPECT_EQ(counter_delta(before, standin_counters()).file_close_calls, 0);
  EXPECT_EQ(zova_stream_free(stream), 1);
  const CounterDelta d = counter_delta(before, standin_counters());
  EXPECT_EQ(d.file_close_calls, 1);
  EXPECT_EQ(d.bad_closes, 0);
  EXPECT_EQ(d.files_live, 0);
}

TEST(PluginPath, RefusedSourceIsClosedOnceByTheHost) {
  ASSERT_NE(addon_plugin(), 0u);
  for (const std::vector<uint8_t>* bytes : {&kGarbage, &kTooShort, &kWrongBrand}) {
    const ZovaCounters before = standin_counters();
    EXPECT_EQ(zova_stream_open_memory(bytes->data(), bytes->size(), 0), 0u);
    // The add-on's reason for the refusal must still be there when the host's open call returns.
    EXPECT_EQ(zova_error(), zova::kErrorFileFormat);
    const CounterDelta d = counter_delta(before, standin_counters());
    EXPECT_EQ(d.file_open_calls, 1);
    // A count of 2 would mean that the add-on had closed the file as well as the host, and 0 that
    // it was left open.
    EXPECT_EQ(d.file_close_calls, 1);
    EXPECT_EQ(d.bad_closes, 0);
    EXPECT_EQ(d.files_live, 0);
  }
}

}  // namespace
