// decode -r and test -r over a generated tree of folders: every ALAC file
// found by content and mirrored under the output folder, a failure in the
// middle, and re-runs with --skip-existing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/paths.h"
#include "tool/tool_runner.h"

namespace {

namespace fs = std::filesystem;

// A library three folders deep: ALAC under every extension the walk takes
// (and in capitals), AAC and text it must pass over, a truncated ALAC file
// between good ones, which must fail alone.
struct Library {
  TempDir dir;
  std::string root = dir.file("lib");
  // The output each ALAC file must give, relative to the output folder, and its PCM's MD5.
  std::map<std::string, std::string> outputs;
  std::string truncated = "Artist/Album/02 broken.m4a";

  Library() {
    const struct {
      const char* path;
      const char* fixture;
    } alac[] = {
        {"Artist/Album/01 first.m4a", "s16_stereo.m4a"},
        {"Artist/Album/03 third.M4A", "s24_mono.m4a"},
        {"Artist/Album/Disc 2/01 track.mp4", "s16_mono_last.m4a"},
        {"Artist/Other/book.m4b", "s24_mono.m4a"},
        {"Loose/clip.mov", "s16_stereo.m4a"},
        {"top.m4a", "s16_mono_last.m4a"},
    };
    for (const auto& file : alac) {
      place(file.path, read_bytes(tool_fixture(file.fixture).path));
      outputs[fs::path(file.path).replace_extension(".wav").string()] =
          tool_fixture(file.fixture).pcm_md5;
    }
    const Bytes whole = read_bytes(tool_fixture("s16_stereo.m4a").path);
    place(truncated, Bytes(whole.begin(), whole.begin() + 3000));
    const std::string fixtures = fs::path(tool_fixture("s16_stereo.m4a").path).parent_path();
    place("Artist/Album/aac.m4a", read_bytes(fixtures + "/aac.m4a"));
    place("Artist/Album/Disc 2/notes.m4a", as_bytes("not an MP4 at all"));
    place("Artist/Album/cover.jpg", read_bytes(fixtures + "/cover.jpg"));
    // CAF by content too: ALAC is taken, PCM in CAF is passed over.
    place("Loose/asset.caf", read_bytes(fixture_path("caf/caf_s16_stereo.caf")));
    outputs["Loose/asset.wav"] = "cfe8c9efb5ca0d914f45025bd1ee003f";
    Bytes pcm = read_bytes(fixture_path("caf/caf_s16_stereo.caf"));
    const std::string text(pcm.begin(), pcm.end());
    std::copy_n("lpcm", 4, pcm.begin() + static_cast<long>(text.find("alac")));
    place("Loose/pcm.caf", pcm);
  }

  void place(const std::string& path, const Bytes& bytes) const {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    write_bytes(root + "/" + path, bytes);
  }
};

// Every regular file under `folder`, relative to it.
std::vector<std::string> files_under(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> keys(const std::map<std::string, std::string>& outputs) {
  std::vector<std::string> names;
  for (const auto& [name, md5] : outputs) names.push_back(name);
  return names;
}

void expect_mirrored(const Library& library, const std::string& out) {
  EXPECT_EQ(files_under(out), keys(library.outputs));
  for (const auto& [name, md5] : library.outputs) {
    SCOPED_TRACE(name);
    const WavFile wav = parse_wav(read_bytes(out + "/" + name));
    ASSERT_TRUE(wav.valid) << wav.problem;
    EXPECT_EQ(md5_hex(wav.data), md5);
  }
}

TEST(ToolTree, DecodeMirrorsEveryAlacFileAndFailsTheDamagedOneAlone) {
  const Library library;
  const std::string out = library.dir.file("out");
  const RunResult run = run_tool({"decode", "-r", library.root, "-o", out + "/"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "zova-alac: " + library.root + "/" + library.truncated +
                         ": the audio ends after 0 of 22050 PCM frames (damaged or truncated "
                         "file)\n");
  expect_mirrored(library, out);
}

TEST(ToolTree, SkipExistingGoesOnWhereTheLastRunStopped) {
  const Library library;
  const std::string out = library.dir.file("out");
  // A run that stopped part of the way: one output done (and marked, to see
  // that it is kept as it is), the others not yet.
  const std::string done = out + "/Artist/Album/01 first.wav";
  fs::create_directories(fs::path(done).parent_path());
  write_bytes(done, as_bytes("kept"));

  const RunResult refused = run_tool({"decode", "-r", library.root, "-o", out});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(done + " exists (use --force to overwrite it)"), std::string::npos)
      << refused.err;

  const RunResult resumed = run_tool({"decode", "-r", "--skip-existing", library.root, "-o", out});
  EXPECT_EQ(resumed.status, 1) << resumed.err;  // the truncated file fails every time
  EXPECT_EQ(resumed.err.find("exists"), std::string::npos) << resumed.err;
  EXPECT_NE(resumed.err.find(library.truncated), std::string::npos) << resumed.err;
  EXPECT_EQ(read_bytes(done), as_bytes("kept"));
  fs::remove(done);

  // Once the damaged file is gone, a run that finds every output made succeeds.
  fs::remove(library.root + "/" + library.truncated);
  const RunResult finished = run_tool({"decode", "-r", "--skip-existing", library.root, "-o", out});
  EXPECT_EQ(finished.status, 0) << finished.err;
  expect_mirrored(library, out);
  const RunResult again = run_tool({"decode", "-r", "--skip-existing", library.root, "-o", out});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
}

TEST(ToolTree, WithoutAnOutputFolderEachOutputLiesBesideItsInput) {
  const Library library;
  fs::remove(library.root + "/" + library.truncated);
  const RunResult run = run_tool({"decode", "-q", "-r", library.root});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const auto& [name, md5] : library.outputs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(md5_hex(parse_wav(read_bytes(library.root + "/" + name)).data), md5);
  }
}

TEST(ToolTree, TestChecksEveryAlacFileUnderTheFolders) {
  const Library library;
  const RunResult run = run_tool({"test", "-r", library.root + "/Artist", library.root + "/Loose"});
  EXPECT_EQ(run.status, 1);
  std::string expected;
  for (const char* name : {"Artist/Album/01 first.m4a", "Artist/Album/03 third.M4A",
                           "Artist/Album/Disc 2/01 track.mp4", "Artist/Other/book.m4b",
                           "Loose/asset.caf", "Loose/clip.mov"})
    expected += library.root + "/" + name + ": ok\n";
  EXPECT_EQ(run.out, expected);
  EXPECT_NE(run.err.find(library.truncated), std::string::npos) << run.err;
}

// Without -r a folder is still refused, and --skip-existing cannot go with --force.
TEST(ToolTree, FoldersNeedRecursionAndSkippingExcludesForcing) {
  const Library library;
  const struct {
    std::vector<std::string> args;
    int status;
    const char* error;
  } cases[] = {
      {{"test", library.root}, 1, "it is a folder"},
      {{"decode", "--force", "--skip-existing", "-r", library.root},
       2,
       "--force and --skip-existing contradict each other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const RunResult run = run_tool(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

}  // namespace
