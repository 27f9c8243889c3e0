// zova-alac info: the text and JSON descriptions of the fixtures.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "support/paths.h"
#include "tool/reference.h"
#include "tool/tool_runner.h"

namespace {

// The file's size and what follows from it, as the description gives them.
std::string size_fields(const ToolFixture& f) {
  // The numbers are worked out again from the fixture's properties instead of being read from the
  // tool. For s16_stereo.m4a, 22050 frames at 44100 Hz last 0.5 s, and 55442 bytes give 55442 * 8
  // / 0.5 = 887072 bits per second.
  const uint64_t size = read_bytes(f.path).size();
  const double seconds = static_cast<double>(f.frames) / f.rate;
  // snprintf cuts off what does not fit, so a field added to the format may need a larger buffer.
  char text[160];
  // Adding 0.5 before the cast rounds the bit rate to the nearest integer, as the cast alone would
  // drop the fraction. The ratio divides by the PCM size at the file's own bit depth, here 55442 /
  // 88200 = 0.628594.
  std::snprintf(
      text, sizeof text,
      "\"duration_seconds\": %.6f, \"file_size\": %llu, \"bit_rate\": %llu, "
      "\"compression_ratio\": %.6f",
      seconds, static_cast<unsigned long long>(size),
      static_cast<unsigned long long>(size * 8 / seconds + 0.5),
      static_cast<double>(size) / (static_cast<double>(f.frames) * f.channels * f.bits / 8));
  return text;
}

// Builds the complete output line, so a comparison with it also fixes the order of the keys and
// the spacing. Both tag arguments are inserted as finished JSON, and the path goes in without
// escapes, so it must not hold a quote or a backslash.
std::string expected_json(const ToolFixture& f, const std::string& tags,
                          const std::string& by_name) {
  // The layout knows just mono and stereo, so a fixture used here must have one or two channels.
  // length_bytes counts two bytes a sample whatever the bit depth: 22050 frames * 2 channels * 2 =
  // 88200, and a 24-bit file is counted the same way.
  return "{\"file\": \"" + f.path + "\", \"format\": \"Apple Lossless Audio Codec\", " +
         "\"channels\": " + std::to_string(f.channels) + ", \"layout\": \"" +
         (f.channels == 1 ? "mono" : "stereo") + "\"" +
         ", \"sample_rate\": " + std::to_string(f.rate) + ", \"bits\": " + std::to_string(f.bits) +
         ", \"pcm_frames\": " + std::to_string(f.frames) +
         ", \"length_bytes\": " + std::to_string(f.frames * f.channels * 2) + ", " +
         size_fields(f) + ", \"cover\": null, \"tags\": " + tags +
         ", \"tags_by_name\": " + by_name + "}\n";
}

// The title holds the Latin-1 byte 0xE9, which is not UTF-8 and comes out as
// \u00e9; the others need the quote, backslash and line-end escapes.
const char* kTaggedJson = R"([["Title", "Caf\u00e9 Song"], ["Artist", "The \"Quoted\" Band"], )"
                          R"(["Comment", "a=b\\c\nsecond line"]])";
const char* kTaggedByName = R"({"Title": ["Caf\u00e9 Song"], "Artist": ["The \"Quoted\" Band"], )"
                            R"("Comment": ["a=b\\c\nsecond line"]})";

// The same two files go through each of the four sources and must give identical text, so no
// source may lose the file size, the path or the tags. Both files share one run, which also checks
// that the lines follow the order of the arguments.
TEST(ToolInfo, JsonDescribesEachInputOnOneLine) {
  const ToolFixture& tagged = tool_fixture("s16_stereo.m4a");
  const ToolFixture& plain = tool_fixture("s24_mono.m4a");
  for (const char* source : {"file", "memory", "user", "url"}) {
    SCOPED_TRACE(source);
    const RunResult run = run_tool({"info", "--json", "--source", source, tagged.path, plain.path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              expected_json(tagged, kTaggedJson, kTaggedByName) + expected_json(plain, "[]", "{}"));
  }
}

// The text form treats tag values differently from JSON. The byte 0xE9 comes out unchanged and a
// backslash stays single, but the line break in the comment is written as a backslash and an n,
// which keeps the tag on one line. The figures agree with each other: 22050 frames of 4 bytes are
// 88200 bytes, and 55442 of these are 62.9%.
TEST(ToolInfo, TextNamesEveryFieldAndTag) {
  const ToolFixture& f = tool_fixture("s16_stereo.m4a");
  const RunResult run = run_tool({"info", f.path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, f.path +
                         ":\n"
                         "  format       Apple Lossless Audio Codec\n"
                         "  channels     2\n"
                         "  layout       stereo\n"
                         "  sample rate  44100 Hz\n"
                         "  bits         16\n"
                         "  duration     0:00.500 (22050 PCM frames)\n"
                         "  seconds      0.500\n"
                         "  host length  88200 bytes (as 16-bit PCM)\n"
                         "  file size    55442 bytes\n"
                         "  bit rate     887.1 kbit/s\n"
                         "  compression  62.9% of 16-bit PCM\n"
                         "  tags\n"
                         "    Title: Caf\xe9 Song\n"
                         "    Artist: The \"Quoted\" Band\n"
                         "    Comment: a=b\\c\\nsecond line\n");
}

// The bad input comes first on purpose: the good one after it must still be described, while the
// exit status stays 1.
TEST(ToolInfo, AFailedInputIsReportedAndTheOthersStillDescribed) {
  const ToolFixture& f = tool_fixture("s24_mono.m4a");
  const std::string missing = fixture_path("tool/no-such-file.m4a");
  const RunResult run = run_tool({"info", "--json", missing, f.path});
  EXPECT_EQ(run.status, 1);
  // The failed input keeps its place among the lines.
  EXPECT_EQ(run.out, "{\"file\": \"" + missing +
                         "\", \"error\": \"cannot open the file: No such file or directory (error "
                         "2)\"}\n" +
                         expected_json(f, "[]", "{}"));
  // The same failure goes to standard error as well, with the program's name in front, so it is
  // visible when the JSON is sent elsewhere.
  EXPECT_EQ(run.err, "zova-alac: " + missing +
                         ": cannot open the file: No such file or directory (error 2)\n");
}

// The add-on's tags carry no picture; info finds it in the file itself, and
// cover writes its bytes exactly as stored.
TEST(ToolCover, InfoDescribesThePictureAndCoverExtractsIt) {
  const Bytes jpeg = read_bytes(fixture_path("tool/cover.jpg"));
  const Bytes png = read_bytes(fixture_path("tool/cover.png"));
  // An empty reference would be equal to an empty output and let the comparisons below pass
  // without a picture.
  ASSERT_FALSE(jpeg.empty());
  ASSERT_FALSE(png.empty());
  const struct {
    const char* fixture;
    const char* type;
    // Bound to the vectors above, which therefore have to outlive this table.
    const Bytes& picture;  // the first picture of the file
    const char* extension;
  } cases[] = {
      {"tool/cover_jpeg.m4a", "jpeg", jpeg, ".jpg"},  // AtomicParsley
      {"tool/cover_png.m4a", "png", png, ".png"},     // mutagen, a PNG before a JPEG
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string input = fixture_path(c.fixture);
    // The size in the description must be that of the picture's own bytes, without the atom
    // headers around them.
    const std::string described = "\"cover\": {\"type\": \"" + std::string(c.type) +
                                  "\", \"size\": " + std::to_string(c.picture.size()) + "}";
    const RunResult json = run_tool({"info", "--json", input});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find(described), std::string::npos) << json.out;
    // "-" names standard input, which is fed from the same fixture, so the cover must be found
    // without a file name too. The lambda is called at once and just fills in the options.
    const RunResult piped = run_tool({"info", "--json", "-"}, [&] {
      RunOptions o;
      o.stdin_path = input;
      return o;
    }());
    EXPECT_NE(piped.out.find(described), std::string::npos) << piped.out;
    const RunResult text = run_tool({"info", input});
    EXPECT_NE(text.out.find("  cover        " + std::string(c.type) + ", " +
                            std::to_string(c.picture.size()) + " bytes\n"),
              std::string::npos)
        << text.out;

    TempDir dir;
    // The name given with -o has no extension and is used as it stands: the file is "art", not
    // "art.jpg".
    const RunResult named = run_tool({"cover", input, "-o", dir.file("art")});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(read_bytes(dir.file("art")) == c.picture);
    // The host's picture call gives it above; without the add-on its reader
    // alone finds the same bytes.
    const RunResult unloaded =
        run_tool({"cover", "--plugin", dir.file("none.so"), input, "-o", dir.file("read")});
    ASSERT_EQ(unloaded.status, 0) << unloaded.err;
    EXPECT_TRUE(read_bytes(dir.file("read")) == c.picture);
    // Without -o: beside the input, with the picture's extension; kept unless -f.
    write_bytes(dir.file("song.m4a"), read_bytes(input));
    ASSERT_EQ(run_tool({"cover", dir.file("song.m4a")}).status, 0);
    EXPECT_TRUE(read_bytes(dir.file(std::string("song") + c.extension)) == c.picture);
    // The first run has left its output beside the song, so this second one must stop with status
    // 1 and name the file that is in the way.
    const RunResult again = run_tool({"cover", dir.file("song.m4a")});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "zova-alac: " + dir.file(std::string("song") + c.extension) +
                             " exists (use --force to overwrite it)\n");
    EXPECT_EQ(run_tool({"cover", "-f", dir.file("song.m4a")}).status, 0);
    // With "-" as the output the picture goes to standard output, where each byte must arrive
    // unchanged.
    const RunResult out = run_tool({"cover", "-o", "-", input});
    EXPECT_TRUE(as_bytes(out.out) == c.picture);
  }
  const ToolFixture& plain = tool_fixture("s24_mono.m4a");
  TempDir dir;
  const RunResult none = run_tool({"cover", "-o", dir.file("x.jpg"), plain.path});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "zova-alac: " + plain.path + ": the file has no cover art\n");
  // The output name was valid, yet no empty or partial file may be left when there is no picture
  // to write.
  EXPECT_TRUE(dir.entries().empty());
}

// A file the add-on does not play (AAC) still has its cover read, by the
// add-on's reader without a stream.
TEST(ToolCover, AFileTheAddOnDoesNotPlayStillGivesItsCover) {
  // The input is made here by joining the AAC fixture and the PNG. "-c copy" keeps both streams as
  // they are, which is why the cover can be compared byte for byte at the end, and the
  // attached_pic disposition marks the image as a cover and not as a video track.
  if (!program_exists("ffmpeg")) GTEST_SKIP() << "ffmpeg is not on PATH";
  TempDir dir;
  const RunResult made = run_program(
      "/usr/bin/env", {"ffmpeg", "-v", "error", "-i", fixture_path("tool/aac.m4a"), "-i",
                       fixture_path("tool/cover.png"), "-map", "0:a", "-map", "1", "-c", "copy",
                       "-disposition:v:0", "attached_pic", dir.file("aac.m4a")});
  ASSERT_EQ(made.status, 0) << made.err;
  // Confirms that this file really is refused for playing. Otherwise the cover could come by the
  // ordinary way and the test would show nothing.
  EXPECT_EQ(run_tool({"test", dir.file("aac.m4a")}).status, 1);
  const RunResult cover = run_tool({"cover", "-o", "-", dir.file("aac.m4a")});
  ASSERT_EQ(cover.status, 0) << cover.err;
  EXPECT_TRUE(as_bytes(cover.out) == read_bytes(fixture_path("tool/cover.png")));
}

// A picture atom whose size reaches past its parent is not a picture: nothing
// is read outside the atoms that hold it.
TEST(ToolCover, APictureSizePastItsParentIsNoPicture) {
  Bytes bytes = read_bytes(fixture_path("tool/cover_jpeg.m4a"));
  const std::string text(bytes.begin(), bytes.end());
  // Finds the type field of the cover atom. An atom starts with a 4-byte size and a 4-byte type,
  // so the child's size is at covr + 4 and its type at covr + 8, which the assertion below
  // confirms before anything is overwritten.
  const size_t covr = text.find("covr");
  ASSERT_NE(covr, std::string::npos);
  ASSERT_EQ(text.substr(covr + 8, 4), "data");
  // One size reaches far beyond the parent, and the other, 7, is smaller than the 8-byte header
  // that an atom must at least have.
  for (const uint32_t size : {0x7FFFFFFFu, 7u}) {
    SCOPED_TRACE(size);
    // Atom sizes are big-endian: the shift runs 24, 16, 8, 0, so 7 is stored as 00 00 00 07. All
    // four bytes are replaced in each pass, so the second size does not depend on the first.
    for (int i = 0; i < 4; ++i) bytes[covr + 4 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    TempDir dir;
    write_bytes(dir.file("odd.m4a"), bytes);
    const RunResult info = run_tool({"info", "--json", dir.file("odd.m4a")});
    // A damaged picture does not make the file fail: info still succeeds and reports no cover,
    // while cover, which has nothing to write, ends with status 1.
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"cover\": null"), std::string::npos) << info.out;
    const RunResult cover = run_tool({"cover", "-o", dir.file("c.jpg"), dir.file("odd.m4a")});
    EXPECT_EQ(cover.status, 1);
    EXPECT_NE(cover.err.find("has no cover art"), std::string::npos) << cover.err;
  }
}

// cover takes several inputs; --all writes every picture in file order, the
// first under the plain name and the others numbered, each with its own
// type's extension.
TEST(ToolCover, AllWritesEveryPictureOfEveryInput) {
  const Bytes jpeg = read_bytes(fixture_path("tool/cover.jpg"));
  const Bytes png = read_bytes(fixture_path("tool/cover.png"));
  const struct {
    std::vector<std::string> options;
    // The complete set of files that a run must leave, by name, with the picture each has to hold.
    // The PNG fixture holds a PNG and then a JPEG, so its second picture becomes png-2.jpg.
    std::map<std::string, const Bytes*> written;  // under the folder, or beside the inputs
  } cases[] = {
      {{}, {{"png.png", &png}, {"jpeg.jpg", &jpeg}}},
      {{"--all"}, {{"png.png", &png}, {"png-2.jpg", &jpeg}, {"jpeg.jpg", &jpeg}}},
      {{"-a", "-o", "out/"},
       {{"out/png.png", &png}, {"out/png-2.jpg", &jpeg}, {"out/jpeg.jpg", &jpeg}}},
      {{"-a", "-o", "one.img"}, {{"one.img", &png}, {"one-2.jpg", &jpeg}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.size() > 0 ? c.options.back() : "");
    TempDir dir;
    write_bytes(dir.file("png.m4a"), read_bytes(fixture_path("tool/cover_png.m4a")));
    write_bytes(dir.file("jpeg.m4a"), read_bytes(fixture_path("tool/cover_jpeg.m4a")));
    std::vector<std::string> args{"cover"};
    // Options with a dot or a final slash are output paths and are moved into the temporary
    // folder; "--all", "-a" and "-o" pass unchanged. The folder "out/" is not created here, so the
    // tool has to do it.
    for (const std::string& option : c.options)
      args.push_back(option.find('.') != std::string::npos || option.back() == '/'
                         ? dir.file(option)
                         : option);
    args.push_back(dir.file("png.m4a"));
    // The case with a single output name runs on one input. Its first picture keeps the name
    // one.img although it is a PNG, and the second takes the stem, a number and its own extension:
    // one-2.jpg.
    if (c.written.count("one.img") == 0) args.push_back(dir.file("jpeg.m4a"));
    const RunResult run = run_tool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, const Bytes*> found;
    // Gathers the names of what was written, at any depth because of "out/", and leaves out the
    // inputs by their extension. The null values are never read, as just the number of names is
    // used.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
      if (entry.is_regular_file() && entry.path().extension() != ".m4a")
        found[std::filesystem::relative(entry.path(), dir.path()).string()] = nullptr;
    // An equal count, together with the check of each expected name below, rules out extra files.
    EXPECT_EQ(found.size(), c.written.size());
    for (const auto& [name, picture] : c.written) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(read_bytes(dir.file(name)) == *picture);
    }
  }
  // One input without pictures fails alone; the others are still written.
  TempDir dir;
  // Here -o is an existing folder without a final slash, and the output takes the input's name
  // with the picture's extension.
  const RunResult mixed = run_tool({"cover", "-o", dir.path(), tool_fixture("s24_mono.m4a").path,
                                    fixture_path("tool/cover_jpeg.m4a")});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.err,
            "zova-alac: " + tool_fixture("s24_mono.m4a").path + ": the file has no cover art\n");
  EXPECT_TRUE(read_bytes(dir.file("cover_jpeg.jpg")) == jpeg);
}

}  // namespace
