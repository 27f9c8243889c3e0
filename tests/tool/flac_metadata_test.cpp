// FLAC outputs keep what a library needs: every value of every item, every
// picture with its dimensions, a seek table, padding for retagging and the
// audio's MD5, read back by metaflac, flac and ffprobe.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/metadata.h"
#include "support/caf_builder.h"
#include "support/paths.h"
#include "tool/tool_runner.h"

namespace {

// Asks the tool itself what it was built with, through the list that --version prints. The tests
// that need FLAC output skip themselves on a false result instead of failing.
bool has_flac() {
  return run_tool({"--version"}).out.find(", flac") != std::string::npos;
}

// Calls the parser directly on the first bytes of an image, so it needs neither libFLAC nor an
// outside program. Heads that are cut short or are no image must give zero in all four fields, not
// a partial answer.
TEST(ToolFlacMetadata, PictureDimensionsComeFromTheImageHeader) {
  const struct {
    const char* what;
    // Most heads contain zero bytes, so they are built with an explicit length; when changing one,
    // change the length with it or the string ends in the wrong place.
    std::string head;
    // `depth` is bits per pixel over all channels, so 16-bit grey with alpha gives 2 * 16 = 32.
    // `colors` is the palette size and stays 0 for images without one: a 4-bit palette gives 2^4 =
    // 16. PNG sizes are big-endian, so 01 02 reads as 258, and a negative BMP height of -8 marks
    // top-down rows and is expected as 8.
    uint32_t width, height, depth, colors;
  } cases[] = {
      {"PNG, RGB",
       std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x02\0\0\0\x03\x08\x02\0\0\0", 29), 258,
       3, 24, 0},
      {"PNG, 4-bit palette",
       std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x05\0\0\0\x06\x04\x03\0\0\0", 29), 5, 6,
       4, 16},
      {"PNG, grey and alpha",
       std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x10\x04\0\0\0", 29), 1, 1,
       32, 0},
      {"GIF with a colour table", std::string("GIF89a\x40\x01\xf0\x00\xf7\0\0", 13), 320, 240, 8,
       256},
      {"BMP stored top down",
       std::string("BM", 2) + std::string(16, '\0') +
           std::string("\x10\0\0\0\xf8\xff\xff\xff\x01\0\x20\0", 12),
       16, 8, 32, 0},
      // An APP0 segment before the frame header, whose precision and
      // components give the depth.
      {"JPEG",
       std::string("\xff\xd8\xff\xe0\x00\x04\0\0\xff\xc0\x00\x11\x08\x01\x00\x02\x00\x03", 18), 512,
       256, 24, 0},
      {"JPEG, grey progressive",
       std::string("\xff\xd8\xff\xc2\x00\x0b\x08\x00\x10\x00\x20\x01", 12), 32, 16, 8, 0},
      {"JPEG cut before its frame header", std::string("\xff\xd8\xff\xe0\x00\x10\0\0", 8), 0, 0, 0,
       0},
      {"PNG cut inside its header", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0", 18), 0, 0, 0,
       0},
      {"no image", std::string("not a picture at all, really"), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Picture for each row, so that values from the row before cannot hide a field the
    // parser failed to set.
    tool::Picture picture;
    picture_dimensions(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size(), &picture);
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    EXPECT_EQ(picture.depth, c.depth);
    EXPECT_EQ(picture.colors, c.colors);
  }
}

// A copy of a tagger fixture retagged by mutagen with what the fixtures lack:
// an item of two values, two pictures, a MusicBrainz identifier.
std::string retagged(const TempDir& dir) {
  const std::string path = dir.file("multi.m4a");
  // The raw string hands the backslashes to Python untouched. The PNG is complete: two rows of one
  // filter byte and three RGB pixels make 3 x 2 at 24 bits, and each chunk's CRC covers its type
  // and data. The JPEG has headers but no image data, which is enough for reading its 48 x 32
  // size. The cover order matters, as the test below expects the first picture as the front cover
  // and the second as "Other".
  const std::string script = R"PY(
import struct, sys, zlib
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
rows = b''.join(b'\0' + b'\0\0\0' * 3 for _ in range(2))
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 3, 2, 8, 2, 0, 0, 0)) +
       chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
jpeg = bytes.fromhex('ffd8ffe000104a46494600010100000100010000ffc0001108002000300301220002110103'
                     '1101ffd9')
f = MP4(sys.argv[1])
f['\xa9ART'] = ['One', 'Two']
f['----:com.apple.iTunes:MusicBrainz Track Id'] = [MP4FreeForm(b'0f2a-11')]
f['tmpo'] = [120]
f['covr'] = [MP4Cover(png, imageformat=MP4Cover.FORMAT_PNG),
             MP4Cover(jpeg, imageformat=MP4Cover.FORMAT_JPEG)]
f.save()
)PY";
  std::ifstream in(fixture_path("container/tags_mutagen.m4a"), std::ios::binary);
  // mutagen saves in place, so it works on a copy and the fixture stays as it is. The unnamed
  // stream is destroyed at the end of this statement, which flushes and closes the file before
  // Python opens it.
  std::ofstream(path, std::ios::binary) << in.rdbuf();
  const RunResult made = run_program("/usr/bin/python3", {"-c", script, path});
  // The function returns a value, so it cannot stop the test with ASSERT; a failed script is
  // recorded here with Python's own message.
  EXPECT_EQ(made.status, 0) << made.err;
  return path;
}

// Uses the same interpreter as `retagged`, so the answer holds for the Python that will run the
// script. A missing module makes the import exit with a nonzero status.
bool has_mutagen() {
  return run_program("/usr/bin/python3", {"-c", "import mutagen"}).status == 0;
}

TEST(ToolFlacMetadata, EveryValueAndPictureSeekTablePaddingAndMd5) {
  if (!has_flac() || !program_exists("metaflac") || !program_exists("flac") || !has_mutagen())
    GTEST_SKIP() << "needs libFLAC, flac, metaflac and python3-mutagen";
  TempDir dir;
  const std::string input = retagged(dir);
  const std::string output = dir.file("multi.flac");
  const RunResult decoded = run_tool({"decode", "-q", "-o", output, input});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const RunResult tags = run_program("/usr/bin/env", {"metaflac", "--export-tags-to=-", output});
  ASSERT_EQ(tags.status, 0) << tags.err;
  // Each text ends with its newline, so a value with something added to it does not match. The two
  // artists stand in one text, which requires them next to each other and in their original order.
  // The track pair has to arrive as two comments, number 1 and total 5.
  for (const char* comment :
       {"ARTIST=One\nARTIST=Two\n", "MUSICBRAINZ_TRACKID=0f2a-11\n", "COMPILATION=1\n", "BPM=120\n",
        "TRACKNUMBER=1\n", "TRACKTOTAL=5\n", "MOOD=MG Mood\n", "TITLE=MG Title\n"}) {
    EXPECT_NE(tags.out.find(comment), std::string::npos) << comment << tags.out;
  }
  const RunResult list = run_program("/usr/bin/env", {"metaflac", "--list", output});
  ASSERT_EQ(list.status, 0) << list.err;
  // The blocks in order, and what each picture says of itself.
  std::vector<std::string> kinds;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    // The two leading spaces select the indented fields of a block. A picture gives two "type"
    // lines this way, one for the block and one for the kind of picture, and both appear in the
    // expected list.
    if (line.rfind("  type: ", 0) == 0 || line.rfind("  MIME type: ", 0) == 0 ||
        line.rfind("  width: ", 0) == 0 || line.rfind("  height: ", 0) == 0 ||
        line.rfind("  depth: ", 0) == 0 || line.rfind("  length: ", 0) == 0)
      kinds.push_back(line.substr(2));
  }
  // The order is part of the check. STREAMINFO has a fixed length of 34 bytes, and a seek point
  // takes 18, so the seek table holds exactly one.
  const std::vector<std::string> expected = {"type: 0 (STREAMINFO)",
                                             "length: 34",
                                             "type: 3 (SEEKTABLE)",
                                             "length: 18",
                                             "type: 4 (VORBIS_COMMENT)",  //
                                             "type: 6 (PICTURE)",
                                             "type: 3 (Cover (front))",
                                             "MIME type: image/png",
                                             "width: 3",
                                             "height: 2",
                                             "depth: 24",  //
                                             "type: 6 (PICTURE)",
                                             "type: 0 (Other)",
                                             "MIME type: image/jpeg",
                                             "width: 48",
                                             "height: 32",
                                             "depth: 24",  //
                                             "type: 1 (PADDING)",
                                             "length: 8192"};
  // The comment and picture blocks' lengths vary with libFLAC's vendor string.
  std::vector<std::string> got;
  // Drops the lengths that are not one of the three fixed ones. A wrong padding length is dropped
  // too, but then its entry is missing from `got` and the comparison still fails.
  for (const std::string& k : kinds)
    if (k.rfind("length: ", 0) != 0 || k == "length: 34" || k == "length: 18" ||
        k == "length: 8192")
      got.push_back(k);
  EXPECT_EQ(got, expected) << list.out;
  // All zeros in this field mean that no MD5 was stored. flac -t would then have nothing to
  // compare the audio with, so this check gives the next one its meaning.
  EXPECT_EQ(list.out.find("MD5 signature: 00000000000000000000000000000000"), std::string::npos);
  // flac -t compares the audio with that MD5.
  const RunResult tested = run_program("/usr/bin/env", {"flac", "-t", "-s", output});
  EXPECT_EQ(tested.status, 0) << tested.err;
  if (program_exists("ffprobe")) {
    const RunResult probe =
        run_program("/usr/bin/env", {"ffprobe", "-v", "error", "-show_entries",
                                     "stream=codec_name:stream_disposition=attached_pic", "-of",
                                     "csv=p=0", output});
    // ffprobe lists embedded pictures as video streams marked attached_pic, after the audio and in
    // the order of their blocks; JPEG appears as mjpeg.
    EXPECT_EQ(probe.out, "flac,0\npng,1\nmjpeg,1\n") << probe.err;
  }
}

// Every value mutagen reads from the taggers' files is a comment value of
// the FLAC made from them ("n/total" pairs as their two numbers).
TEST(ToolFlacMetadata, TaggerFixturesKeepEveryValueMutagenReads) {
  // mutagen itself is not needed, because what it read from the files is recorded in
  // tag_readers.tsv.
  if (!has_flac() || !program_exists("metaflac")) GTEST_SKIP() << "needs libFLAC and metaflac";
  std::map<std::string, std::vector<std::string>> wanted;
  std::ifstream readers(fixture_path("container/tag_readers.tsv"));
  for (std::string line; std::getline(readers, line);) {
    std::istringstream fields(line);
    std::string file, reader, key, value;
    std::getline(fields, file, '\t');
    std::getline(fields, reader, '\t');
    std::getline(fields, key, '\t');
    // No separator is given here, so the value is the whole rest of the line, including any
    // further tabs.
    std::getline(fields, value);
    if (reader != "mutagen") continue;
    const size_t slash = value.find('/');
    // The split is limited to the track and disc keys, so a slash in a title or a URL stays part
    // of its value.
    if ((key == "trkn" || key == "disk") && slash != std::string::npos) {
      wanted[file].push_back(value.substr(0, slash));
      // A total of 0 means that none was given: "3/12" asks for the values 3 and 12, while "3/0"
      // asks for 3 alone.
      if (value.substr(slash + 1) != "0") wanted[file].push_back(value.substr(slash + 1));
    } else {
      wanted[file].push_back(value);
    }
  }
  // Without this, a missing or empty list would leave the loop below with nothing to do and the
  // test would pass unchecked.
  ASSERT_GE(wanted.size(), 5u);
  for (const auto& [file, values] : wanted) {
    SCOPED_TRACE(file);
    TempDir dir;
    const RunResult decoded =
        run_tool({"decode", "-q", "-o", dir.file("t.flac"), fixture_path("container/" + file)});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const RunResult tags =
        run_program("/usr/bin/env", {"metaflac", "--export-tags-to=-", dir.file("t.flac")});
    // The value is matched in full, from the "=" to the end of the line, but under any name; the
    // mapping of names is checked by other tests.
    for (const std::string& value : values)
      EXPECT_NE(tags.out.find("=" + value + "\n"), std::string::npos) << value << "\n" << tags.out;
  }
}

// A downloaded URL is fetched once, whatever the output: the tags and
// pictures come from the bytes the download delivered before its audio, so
// the output is that of the file by its name.
TEST(ToolFlacMetadata, AUrlIsFetchedOnceAndKeepsEveryTagAndPicture) {
  if (run_tool({"--version"}).out.find("http://") == std::string::npos)
    GTEST_SKIP() << "the host stand-in was built without http://";
  HttpServer server(fixture_path("tool"));
  if (!server.running()) GTEST_SKIP() << "no loopback HTTP server could be started";
  // WAV needs no extra library, so the single fetch is checked even in a build without FLAC.
  std::vector<std::string> types = {"wav"};
  if (has_flac()) types.push_back("flac");
  TempDir dir;
  for (const char* name : {"s16_stereo.m4a", "cover_png.m4a", "cover_jpeg.m4a"}) {
    for (const std::string& type : types) {
      SCOPED_TRACE(std::string(name) + " as " + type);
      // Both names come back for every fixture, so the two decodes pass -f to replace what the
      // round before left.
      const std::string by_name = dir.file("by_name." + type);
      const std::string by_url = dir.file("by_url." + type);
      ASSERT_EQ(
          run_tool({"decode", "-q", "-f", "-o", by_name, fixture_path(std::string("tool/") + name)})
              .status,
          0);
      // The server's count runs on across the output types of one fixture, so the difference taken
      // below isolates this one run.
      const int before = server.requests(name);
      const RunResult run = run_tool({"decode", "-q", "-f", "-o", by_url, server.url(name)});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(server.requests(name) - before, 1);
      // Equal bytes cover the audio, tags and pictures at once, without a FLAC reader. Both files
      // come from the same tool with the same options, so the way the input arrived is the one
      // thing that differs.
      EXPECT_TRUE(read_bytes(by_url) == read_bytes(by_name));
    }
  }
}

// A CAF file's text pairs reach FLAC under the names an M4A file's items
// of the same meaning get, and any other key in capitals.
TEST(ToolFlacMetadata, CafTextPairsBecomeCommentsByTheirMeaning) {
  if (!has_flac() || !program_exists("metaflac")) GTEST_SKIP() << "needs libFLAC and metaflac";
  const CafParts parts = caf_parts(read_bytes(fixture_path("caf/caf_s16_stereo.caf")));
  // The description, cookie and packets come from a real fixture, so the file decodes normally and
  // the text pairs are what this test adds. The packet table and the audio data are both made from
  // `parts` and have to agree with each other.
  const Bytes file = caf_file({caf_desc(parts.rate, parts.frames_per_packet, parts.channels, 0),
                               caf_cookie(parts.config),
                               caf_info({{"title", "T"},
                                         {"composer", "C"},
                                         {"recorded date", "2001-02-03"},
                                         {"track number", "3"},
                                         {"encoding application", "E"},
                                         {"lyricist", "L"},
                                         {"comments", ""}}),
                               caf_table(packet_sizes(parts)), caf_data(joined_packets(parts))});
  TempDir dir;
  write_bytes(dir.file("t.caf"), file);
  const RunResult decoded = run_tool({"decode", "-q", "-o", dir.file("t.flac"), dir.file("t.caf")});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const RunResult tags =
      run_program("/usr/bin/env", {"metaflac", "--export-tags-to=-", dir.file("t.flac")});
  // Comparing the whole output fixes the order, which is that of the pairs, and rules out extra
  // comments. Seven pairs go in and six come out, because the one with an empty value gives no
  // comment. "recorded date" turns into DATE and "encoding application" into ENCODER.
  EXPECT_EQ(tags.out,
            "TITLE=T\nCOMPOSER=C\nDATE=2001-02-03\nTRACKNUMBER=3\nENCODER=E\nLYRICIST=L\n");
}

}  // namespace
