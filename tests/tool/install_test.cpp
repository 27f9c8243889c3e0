// cmake --install: the tool in bin/, both libraries with their sonames in
// lib/, the headers, zova.pc and the CMake package; the installed tool finds
// the add-on of its own prefix and never the build tree's; the examples build
// against the prefix alone (pkg-config and find_package) and decode exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"
#include "tool/reference.h"
#include "tool/tool_runner.h"

namespace {

// The MD5 of the sample's PCM as ffmpeg decodes it (s16le, 264600 frames).
constexpr const char* kSamplePcmMd5 = "019e3424e2bdc174cf299c3d20be3b88";
// Six seconds at 44100 Hz. As 16-bit stereo this is 264600 * 4 = 1058400 bytes of PCM.
constexpr uint64_t kSampleFrames = 264600;

// The build tree the tool was built in: its folder's parent.
std::string build_tree() {
  // cmake --install is pointed at this folder, so the tool must sit exactly one folder below the
  // root of the build tree.
  return std::filesystem::path(tool_path()).parent_path().parent_path().string();
}

std::string sample_path() {
  return std::string(ZOVA_SOURCE_DIR) + "/samples/sample.m4a";
}

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Splits at any white space and drops a final newline, so "-Ia -lb\n" gives two words and an empty
// text gives none. Quotes mean nothing here: a path with a space would be broken in two.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Removes the variables that could lead the tool, the loader or pkg-config to copies outside the
// prefix, so that a test cannot pass because of the caller's own setup. The time limit leaves room
// for configuring and compiling.
RunOptions clean_env() {
  RunOptions clean;
  clean.unset_env = {"ZOVA_PLUGIN_PATH", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH"};
  clean.timeout_seconds = 300;
  return clean;
}

// One installed prefix for the whole suite: installing takes a while.
class ToolInstall : public ::testing::Test {
 protected:
  // Runs once before the first test and keeps the outcome in static members. It only records
  // success, and SetUp turns a failed install into a failure of each test, with the log as the
  // message.
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    const RunResult install = run_program(
        "/usr/bin/env", {"cmake", "--install", build_tree(), "--prefix", prefix_->path()});
    install_log_ = install.out + install.err;
    installed_ = install.status == 0;
  }
  // The prefix is shared by the whole suite and owned through a plain pointer, so it is deleted
  // here, after the last test, and not by a single test.
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override {
    // This comes before the check of the install, which must have failed on a machine without
    // cmake: such a machine skips the tests and does not fail them.
    if (!program_exists("cmake")) GTEST_SKIP() << "cmake is not on PATH";
    ASSERT_TRUE(installed_) << install_log_;
  }
  static std::string at(const std::string& name) { return prefix_->file(name); }
  // ZOVA_ADDON_PATH as find_package(zova) sets it, its folder made canonical.
  static std::filesystem::path package_addon_path() {
    // Configures a tiny project that just finds the package and prints the variable. "project(p
    // NONE)" enables no language, so no compiler is needed, and a STATUS message goes to standard
    // output, where it is searched for below.
    TempDir project;
    write_bytes(project.file("CMakeLists.txt"),
                as_bytes("cmake_minimum_required(VERSION 3.16)\nproject(p NONE)\n"
                         "find_package(zova 1 CONFIG REQUIRED)\n"
                         "message(STATUS \"addon=${ZOVA_ADDON_PATH}=\")\n"));
    const RunResult configured =
        run_program("/usr/bin/env",
                    {"cmake", "-S", project.path(), "-B", project.file("build"),
                     "-DCMAKE_PREFIX_PATH=" + prefix_->path()},
                    clean_env());
    // An EXPECT, since the ASSERT macros can be used only in functions that return void. An empty
    // path is returned when the marker is missing, and the caller's comparison then fails.
    EXPECT_EQ(configured.status, 0) << configured.out << configured.err;
    // The "=" signs enclose the path. In "addon=/p/lib/x=" the path starts at 6 and the next "="
    // is at 14, so 14 - 0 - 6 = 8 characters are taken. A path that itself holds "=" would be cut
    // short.
    const size_t at = configured.out.find("addon=");
    if (at == std::string::npos) return {};
    const std::string path =
        configured.out.substr(at + 6, configured.out.find('=', at + 6) - at - 6);
    // The name is checked before the path is made canonical, because resolving a symbolic link
    // would replace the soname with the name of the file behind it.
    EXPECT_EQ(std::filesystem::path(path).filename(), "libzova_alac.so.1");
    return std::filesystem::weakly_canonical(path);
  }

  static TempDir* prefix_;
  static bool installed_;
  static std::string install_log_;
};

TempDir* ToolInstall::prefix_ = nullptr;
bool ToolInstall::installed_ = false;
std::string ToolInstall::install_log_;

// Checks the layout first and then, if readelf is there, the names inside the binaries. EXPECT is
// used for the files so that one run lists all that are missing.
TEST_F(ToolInstall, PutsEveryFileWhereApplicationsLookForIt) {
  for (const char* name :
       {"bin/zova-alac", "lib/libzova_alac.so.1.0.0", "lib/libzova_alac.so.1",
        "lib/libzova.so.1.0.0", "lib/libzova.so.1", "lib/libzova.so", "include/zova/host_table.h",
        "include/zova/standin.h", "lib/pkgconfig/zova.pc", "lib/cmake/zova/zovaConfig.cmake",
        "lib/cmake/zova/zovaConfigVersion.cmake", "lib/cmake/zova/zovaTargets.cmake",
        "share/man/man1/zova-alac.1", "share/doc/zova_alac/README.md",
        "share/doc/zova_alac/examples/CMakeLists.txt",
        "share/doc/zova_alac/examples/decode_to_wav.c",
        "share/doc/zova_alac/examples/play_range.cpp"}) {
    EXPECT_TRUE(file_exists(at(name))) << name;
  }
  if (program_exists("readelf")) {
    // The soname is what a linked program records and the loader later looks for, so it must match
    // the shorter file name installed beside each library.
    for (const auto& [library, soname] :
         {std::pair{"lib/libzova_alac.so.1.0.0", "libzova_alac.so.1"},
          std::pair{"lib/libzova.so.1.0.0", "libzova.so.1"}}) {
      const RunResult dynamic = run_program("/usr/bin/env", {"readelf", "-d", at(library)});
      EXPECT_NE(dynamic.out.find("Library soname: [" + std::string(soname) + "]"),
                std::string::npos)
          << library << "\n"
          << dynamic.out;
    }
    // The tool must ask for libzova by its soname, not by the full version or a path in the build
    // tree.
    const RunResult tool = run_program("/usr/bin/env", {"readelf", "-d", at("bin/zova-alac")});
    EXPECT_NE(tool.out.find("Shared library: [libzova.so.1]"), std::string::npos) << tool.out;
  }
}

// The page is made from the help texts at build time: every line of each
// command's help is there, as roff reads it, and groff finds nothing to warn of.
TEST_F(ToolInstall, TheManPageHoldsEveryHelpText) {
  const std::string page = text_of(read_bytes(at("share/man/man1/zova-alac.1")));
  // rfind with position 0 can match just at the start, so this tests that the page begins with its
  // title line.
  ASSERT_EQ(page.rfind(".TH ZOVA\\-ALAC 1 ", 0), 0u) << page.substr(0, 80);
  // The empty topic is the general help; the others are the commands. The texts come from the
  // function linked into this test, so a page made from older texts fails here.
  for (const char* topic : {"", "decode", "test", "info", "cover"}) {
    SCOPED_TRACE(topic);
    std::istringstream help(tool::help_text(topic));
    for (std::string line; std::getline(help, line);) {
      std::string roff;
      // Writes the line as the page must hold it: "-" becomes "\-" and a backslash becomes "\e",
      // so "  -o FILE" is searched for as "  \-o FILE".
      for (const char c : line) roff += c == '-' ? "\\-" : c == '\\' ? "\\e" : std::string(1, c);
      // At the start of a line, roff takes a dot or an apostrophe for a request and would drop the
      // text. The zero-width "\&" in front prevents that.
      if (!roff.empty() && (roff[0] == '.' || roff[0] == '\'')) roff = "\\&" + roff;
      // The newlines on both sides demand a whole line, so a help line that is merely part of a
      // longer one does not count.
      EXPECT_NE(page.find("\n" + roff + "\n"), std::string::npos) << line;
    }
  }
  if (program_exists("groff")) {
    // "-ww" turns on all warnings and "-z" suppresses the formatted output, so whatever is left on
    // standard error is a complaint about the page.
    const RunResult checked = run_program(
        "/usr/bin/env", {"groff", "-man", "-Tutf8", "-ww", "-z", at("share/man/man1/zova-alac.1")});
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.err, "");
  }
}

TEST_F(ToolInstall, TheInstalledToolFindsItsLibrariesAndTheAddOn) {
  const std::string installed = at("bin/zova-alac");
  const RunOptions clean = clean_env();
  const RunResult version = run_program(installed, {"--version"}, clean);
  ASSERT_EQ(version.status, 0) << version.err;
  // The path still contains "bin/..", which shows that the add-on was looked for relative to the
  // tool's own folder and not at a fixed place.
  EXPECT_NE(version.out.find("add-on: " + at("bin/../lib/libzova_alac.so.1") + ", version"),
            std::string::npos)
      << version.out;

  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  const RunResult decoded =
      run_program(installed, {"decode", "-q", "--raw", "-o", "-", f.path}, clean);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(md5_hex(as_bytes(decoded.out)), f.pcm_md5);

  // ZOVA_PLUGIN_PATH names another copy, file or folder.
  TempDir elsewhere;
  // The copy gets a name without a version, unlike the installed file, so the path printed below
  // proves that the variable took effect. Given as a folder, the variable must lead to this same
  // file.
  std::filesystem::copy_file(at("lib/libzova_alac.so.1.0.0"), elsewhere.file("libzova_alac.so"));
  for (const std::string& entry : {elsewhere.path(), elsewhere.file("libzova_alac.so")}) {
    RunOptions with_env = clean;
    with_env.env["ZOVA_PLUGIN_PATH"] = entry;
    const RunResult found = run_program(installed, {"--version"}, with_env);
    EXPECT_NE(found.out.find("add-on: " + elsewhere.file("libzova_alac.so") + ", version"),
              std::string::npos)
        << found.out;
  }
}

TEST_F(ToolInstall, AnInstalledToolWithoutItsAddOnDoesNotFallBackToTheBuildTree) {
  // A copy of the installed tree with the add-on left out.
  TempDir copy;
  std::filesystem::create_directories(copy.file("bin"));
  std::filesystem::create_directories(copy.file("lib"));
  std::filesystem::copy_file(at("bin/zova-alac"), copy.file("bin/zova-alac"));
  // Copied under the soname, which is the name the loader asks for; without it the tool would not
  // even start and the missing add-on would never be reported.
  std::filesystem::copy_file(at("lib/libzova.so.1.0.0"), copy.file("lib/libzova.so.1"));
  std::filesystem::permissions(copy.file("bin/zova-alac"), std::filesystem::perms::owner_all);
  const RunResult version = run_program(copy.file("bin/zova-alac"), {"--version"}, clean_env());
  // Printing the version works without the add-on and just says that there is none, while info
  // below needs it and fails.
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_NE(version.out.find("add-on: none (cannot find the add-on"), std::string::npos)
      << version.out;
  // Not even the text of the search may mention the build tree, which still exists at this moment
  // and has a working add-on.
  EXPECT_EQ(version.out.find(build_tree()), std::string::npos) << version.out;
  const RunResult info =
      run_program(copy.file("bin/zova-alac"), {"info", sample_path()}, clean_env());
  EXPECT_EQ(info.status, 1);
  EXPECT_NE(info.err.find("cannot find the add-on"), std::string::npos) << info.err;
}

// How the examples are built: the compilers and flags of this build, so that
// an i386 or sanitizer build links against its own installed libraries.
struct Toolchain {
  std::string cc = ZOVA_TEST_CC;
  std::string cxx = ZOVA_TEST_CXX;
  // The flags come as one string and are split, so that each reaches the compiler as its own
  // argument.
  std::vector<std::string> flags = words(ZOVA_TEST_FLAGS);
};

// Runs both examples from `bin_folder` on the sample and checks their output
// against the sample's PCM.
void check_examples(const std::string& decode_to_wav, const std::string& play_range,
                    const std::string& lib_folder) {
  RunOptions run = clean_env();
  // The examples are built in temporary folders away from the libraries, so the loader is told
  // where the prefix keeps them.
  run.env["LD_LIBRARY_PATH"] = lib_folder;
  TempDir out;
  const RunResult decoded = run_program(decode_to_wav, {sample_path(), out.file("s.wav")}, run);
  // A failed ASSERT leaves just this function and not the test that called it, so the callers make
  // this their last step.
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const WavFile wav = parse_wav(read_bytes(out.file("s.wav")));
  ASSERT_TRUE(wav.valid) << wav.problem;
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.rate, 44100u);
  EXPECT_EQ(wav.bits, 16);
  // Each PCM frame is 4 bytes, two channels of 16 bits. The size shows a lost or repeated part
  // more plainly than the MD5 after it.
  EXPECT_EQ(wav.data.size(), kSampleFrames * 4);
  EXPECT_EQ(md5_hex(wav.data), kSamplePcmMd5);

  // Ranges that start inside a compressed frame, on its first PCM frame, and
  // run to the very end.
  const struct {
    // The last range starts at 264600 - 7 = 264593 and ends exactly with the sample, so a reader
    // that stops one frame early or goes on too far is noticed.
    uint64_t start, count;
  } ranges[] = {{5000, 10000}, {4096, 1}, {0, 3}, {kSampleFrames - 7, 7}};
  for (const auto& range : ranges) {
    SCOPED_TRACE(std::to_string(range.start) + "+" + std::to_string(range.count));
    const RunResult played = run_program(
        play_range, {sample_path(), std::to_string(range.start), std::to_string(range.count)}, run);
    ASSERT_EQ(played.status, 0) << played.err;
    // The WAV data, just checked by its MD5, serves as the reference. With 4 bytes a frame,
    // 5000+10000 stands for 40000 bytes from byte 20000.
    EXPECT_TRUE(as_bytes(played.out) == frame_slice(wav.data, 4, range.start, range.count));
  }
}

TEST_F(ToolInstall, TheExamplesBuildWithPkgConfigAgainstThePrefixAlone) {
  if (!program_exists("pkg-config")) GTEST_SKIP() << "pkg-config is not on PATH";
  RunOptions pc = clean_env();
  pc.env["PKG_CONFIG_PATH"] = at("lib/pkgconfig");
  const RunResult flags =
      run_program("/usr/bin/env", {"pkg-config", "--cflags", "--libs", "zova"}, pc);
  ASSERT_EQ(flags.status, 0) << flags.err;
  const RunResult addon =
      run_program("/usr/bin/env", {"pkg-config", "--variable=addon", "zova"}, pc);
  ASSERT_EQ(addon.status, 0) << addon.err;
  // Splitting into words removes the newline that pkg-config prints after the value; at() throws
  // if nothing was printed.
  const std::string addon_path = words(addon.out).at(0);
  // canonical follows the links on both sides and throws for a path that does not exist, so this
  // also proves that the add-on named by pkg-config is really there.
  EXPECT_EQ(std::filesystem::canonical(addon_path),
            std::filesystem::canonical(at("lib/libzova_alac.so.1.0.0")));
  // The soname's file, which the CMake package names too.
  EXPECT_EQ(std::filesystem::path(addon_path).filename(), "libzova_alac.so.1");
  EXPECT_EQ(std::filesystem::weakly_canonical(addon_path), package_addon_path());

  const Toolchain toolchain;
  TempDir bin;
  const std::string examples = std::string(ZOVA_SOURCE_DIR) + "/examples/";
  const struct {
    // One example is built as C99 and the other as C++11. With the pedantic warnings turned into
    // errors, the installed headers must compile without a warning in both.
    std::string compiler, standard, source, output;
  } builds[] = {{toolchain.cc, "-std=c99", examples + "decode_to_wav.c", bin.file("decode_to_wav")},
                {toolchain.cxx, "-std=c++11", examples + "play_range.cpp", bin.file("play_range")}};
  for (const auto& build : builds) {
    std::vector<std::string> args = {build.compiler, build.standard, "-Wall",
                                     "-Wextra",      "-Wpedantic",   "-Werror"};
    args.insert(args.end(), toolchain.flags.begin(), toolchain.flags.end());
    // The quotes are part of the argument, so the macro expands to a string literal in the
    // example's source.
    args.push_back("-DZOVA_ADDON_PATH=\"" + addon_path + "\"");
    args.push_back(build.source);
    args.push_back("-o");
    args.push_back(build.output);
    // The flags from pkg-config go after the source, because a linker that reads its inputs in
    // order takes from a library just what earlier files have asked for.
    for (const std::string& flag : words(flags.out)) args.push_back(flag);
    const RunResult compiled = run_program("/usr/bin/env", args, pc);
    ASSERT_EQ(compiled.status, 0) << compiled.out << compiled.err;
  }
  check_examples(bin.file("decode_to_wav"), bin.file("play_range"), at("lib"));
}

TEST_F(ToolInstall, TheExamplesBuildWithFindPackageAgainstThePrefixAlone) {
  const Toolchain toolchain;
  std::string flags;
  // CMake takes the flags as one string for each language, so the list is joined again with single
  // spaces and no space in front.
  for (const std::string& flag : toolchain.flags) flags += (flags.empty() ? "" : " ") + flag;
  TempDir build;
  // The package is found through CMAKE_PREFIX_PATH alone, and no path of the add-on is handed
  // over. The flags are also given to the linker, since options such as a sanitizer's or the
  // 32-bit mode must be the same for compiling and linking.
  const RunResult configured = run_program(
      "/usr/bin/env",
      {"cmake", "-S", std::string(ZOVA_SOURCE_DIR) + "/examples", "-B", build.path(), "-G", "Ninja",
       "-DCMAKE_PREFIX_PATH=" + prefix_->path(), "-DCMAKE_C_COMPILER=" + toolchain.cc,
       "-DCMAKE_CXX_COMPILER=" + toolchain.cxx, "-DCMAKE_C_FLAGS=" + flags + " -Werror",
       "-DCMAKE_CXX_FLAGS=" + flags + " -Werror", "-DCMAKE_EXE_LINKER_FLAGS=" + flags},
      clean_env());
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  const RunResult built =
      run_program("/usr/bin/env", {"cmake", "--build", build.path()}, clean_env());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  // The same checks as for the pkg-config build, so both ways must give programs with the same
  // output.
  check_examples(build.file("decode_to_wav"), build.file("play_range"), at("lib"));
}

}  // namespace
