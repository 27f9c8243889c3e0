// cmake --install puts the tool in bin/ and the add-on and the stand-in in
// lib/; the installed tool runs and finds the add-on with no options.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tool/reference.h"
#include "tool/tool_runner.h"

namespace {

// The build tree the tool was built in: its folder's parent.
std::string build_tree() {
  return std::filesystem::path(tool_path()).parent_path().parent_path().string();
}

TEST(ToolInstall, TheInstalledToolFindsItsLibrariesAndTheAddOn) {
  if (!program_exists("cmake")) GTEST_SKIP() << "cmake is not on PATH";
  TempDir prefix;
  const RunResult install =
      run_program("/usr/bin/env", {"cmake", "--install", build_tree(), "--prefix", prefix.path()});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const std::string installed = prefix.file("bin/zova-alac");
  ASSERT_TRUE(file_exists(installed));
  ASSERT_TRUE(file_exists(prefix.file("lib/libzova_alac.so")));
  ASSERT_TRUE(file_exists(prefix.file("lib/libzova.so")));

  RunOptions clean;
  clean.unset_env = {"ZOVA_PLUGIN_PATH", "LD_LIBRARY_PATH"};
  const RunResult version = run_program(installed, {"--version"}, clean);
  ASSERT_EQ(version.status, 0) << version.err;
  EXPECT_NE(version.out.find("add-on: " + prefix.file("bin/../lib/libzova_alac.so") + ", version"),
            std::string::npos)
      << version.out;

  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  const RunResult decoded =
      run_program(installed, {"decode", "-q", "--raw", "-o", "-", f.path}, clean);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(md5_hex(as_bytes(decoded.out)), f.pcm_md5);

  // ZOVA_PLUGIN_PATH names another copy, file or folder.
  std::filesystem::create_directories(prefix.file("elsewhere"));
  std::filesystem::copy_file(prefix.file("lib/libzova_alac.so"),
                             prefix.file("elsewhere/libzova_alac.so"));
  for (const std::string& entry :
       {prefix.file("elsewhere"), prefix.file("elsewhere/libzova_alac.so")}) {
    RunOptions with_env = clean;
    with_env.env["ZOVA_PLUGIN_PATH"] = entry;
    const RunResult found = run_program(installed, {"--version"}, with_env);
    EXPECT_NE(found.out.find("add-on: " + prefix.file("elsewhere/libzova_alac.so") + ", version"),
              std::string::npos)
        << found.out;
  }
}

}  // namespace
