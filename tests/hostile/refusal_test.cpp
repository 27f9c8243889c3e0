// Why each file is refused, as the probe stream creation calls tells it: every
// hostile file, every fixture and a small file for each reason; and creation
// refuses exactly the files the probe refuses, with error 41.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/refusal.h"
#include "exports/entry.h"
#include "hostile/hostile_support.h"
#include "stream/probe.h"
#include "support/alloc_faults.h"
#include "support/atom_builder.h"
#include "support/caf_builder.h"
#include "support/fixtures.h"
#include "support/standin_harness.h"
#include "zova/alac_probe.h"
#include "zova/standin.h"

namespace {

using R = RefusalReason;

// How the bytes reach the add-on.
enum class Via { kFile, kDownload, kUnknownSize };

// One file, the way it is delivered and the verdict expected. `value` is the number that belongs
// to the reason, such as 8 for an 8-bit configuration or 2 for two sample entries, and 0 where the
// reason carries none.
struct ProbeCase {
  std::string name;
  Bytes bytes;
  Via via;
  RefusalReason reason;
  uint32_t value;
};

// Runs the probe directly, without creating a stream. An unknown length is expressed as a reported
// size of 0, and only kDownload sets the probe's streaming flag, so a source of unknown size is
// still probed as a local one. The movie info is cleared on refusal as well as on success.
Refusal probe(const Bytes& bytes, Via via) {
  MemoryFile file(bytes);
  if (via == Via::kUnknownSize) file.reported_size = 0;
  const ByteSource source = file.source();
  MovieInfo info;
  const Refusal refusal = stream_probe(&source, via == Via::kDownload, &info, ItemListReader{});
  movie_info_clear(&info);
  return refusal;
}

// An application's file procedures over a buffer whose length they do not tell.
struct UnsizedFile {
  // Borrowed, so the buffer must outlive any stream that reads through these procedures.
  const Bytes* bytes;
  uint64_t position = 0;
  static uint64_t length(void*) { return 0; }
  static void close(void*) {}
  static uint32_t read(void* buffer, uint32_t count, void* user) {
    auto* f = static_cast<UnsizedFile*>(user);
    // The position is capped at the size before subtracting, because the difference is unsigned:
    // position 10 in an 8-byte buffer gives 0 bytes left instead of a huge count. At the end a
    // read therefore copies nothing and returns 0.
    const uint64_t left = f->bytes->size() - std::min<uint64_t>(f->position, f->bytes->size());
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    std::copy_n(f->bytes->begin() + static_cast<ptrdiff_t>(f->position), n,
                static_cast<uint8_t*>(buffer));
    f->position += n;
    return n;
  }
  static int32_t seek(uint64_t position, void* user) {
    auto* f = static_cast<UnsizedFile*>(user);
    // Seeking to exactly the end is accepted and the next read returns 0. Anything further returns
    // 0 for failure and leaves the position where it was.
    if (position > f->bytes->size()) return 0;
    f->position = position;
    return 1;
  }
};

// Whether the add-on linked into this program creates a stream over the
// bytes; a refusal must be error 41.
bool creation_plays(const Bytes& bytes, Via via) {
  // The ZOVA_ALAC_ calls below go to the add-on linked into this program, so the binding comes
  // before any of them.
  bind_linked_addon();
  HostStream stream = 0;
  // The application's procedures must outlive the stream that closes through them.
  UnsizedFile file{&bytes};
  // The initializer is positional: close, length, read, seek.
  const UserFileProcs procs{&UnsizedFile::close, &UnsizedFile::length, &UnsizedFile::read,
                            &UnsizedFile::seek};
  if (via == Via::kFile) {
    stream = ZOVA_ALAC_StreamCreateFile(1, bytes.data(), 0, bytes.size(), 0);
  } else if (via == Via::kDownload) {
    const TempFile temp(bytes);
    // The control is a local of this branch. It is set just before creation and taken back
    // straight after, so that no pointer to it is left when the branch ends.
    ZovaDownloadControl control = manual_download(bytes.size());
    zova_test_set_download(&control);
    stream = ZOVA_ALAC_StreamCreateURL(temp.url().c_str(), 0, 0, nullptr, nullptr);
    zova_test_set_download(nullptr);
    // Creation is judged while the download is still under manual control. Only a stream that
    // exists has a file whose download can be finished, hence the test for 0.
    if (stream != 0) zova_download_finish(zova_stream_file(stream));
  } else {
    stream = ZOVA_ALAC_StreamCreateFileUser(0, 0, &procs, &file);
  }
  if (stream == 0) {
    // The error is read at once, before another library call can replace it.
    EXPECT_EQ(zova_error(), zova::kErrorFileFormat);
    return false;
  }
  zova_stream_free(stream);
  return true;
}

// mdat first, then a movie of one track with `tables` and `more` after it.
Bytes movie_file(const std::function<std::vector<Atom>(uint32_t)>& tables,
                 std::vector<Atom> more = {}) {
  const Bytes media(64, 0x11);
  // The chunk starts after ftyp and the 8 bytes of mdat's size and code. With the media in front
  // of the movie, this offset does not depend on the movie's length, so `tables` has to be called
  // only once.
  const uint32_t chunk = static_cast<uint32_t>(ftyp().length()) + 8;
  std::vector<Atom> children = {mvhd(), track(tables(chunk))};
  children.insert(children.end(), more.begin(), more.end());
  return serialize_all({ftyp(), leaf("mdat", media), box("moov", children)});
}

// Replaces the sample description, which is the first of the tables alac_tables returns. The other
// tables keep describing two 16-byte samples, so the entry is what a refusal has to be about.
std::vector<Atom> tables_with_entry(Atom entry, uint32_t chunk) {
  std::vector<Atom> tables = alac_tables({16, 16}, chunk);
  tables[0] = stsd({std::move(entry)});
  return tables;
}

// The lambda may capture `entry` by reference because movie_file calls it before returning; each
// call hands on a copy.
Bytes with_entry(Atom entry) {
  return movie_file([&](uint32_t chunk) { return tables_with_entry(entry, chunk); });
}

// The offset of the first `code` atom's code in `bytes`.
size_t find_code(const Bytes& bytes, const char* code) {
  // The search starts at 4 because an atom's code follows its four-byte size. It compares plain
  // bytes without walking the atoms, so the first match counts wherever it lies. Writing the limit
  // as `at + 4 <= size` keeps buffers shorter than four bytes from wrapping.
  for (size_t at = 4; at + 4 <= bytes.size(); ++at) {
    if (std::equal(code, code + 4, bytes.begin() + static_cast<ptrdiff_t>(at))) return at;
  }
  ADD_FAILURE() << "no " << code;
  return 0;
}

// Overwrites four bytes, high byte first: 55432 is 0xD888 and is stored as 00 00 D8 88. The caller
// must leave room for all four, since the buffer is not grown.
void put_be32(Bytes* bytes, size_t at, uint32_t value) {
  for (int b = 0; b < 4; ++b) (*bytes)[at + b] = static_cast<uint8_t>(value >> (24 - 8 * b));
}

std::vector<ProbeCase> crafted_cases() {
  std::vector<ProbeCase> cases;
  const Bytes plain = fixture_bytes("container/plain.m4a");
  cases.push_back({"no file type atom", Bytes(64, 0), Via::kFile, R::kNotMp4, 0});
  // Eleven bytes hold an atom's size and code and three of the four bytes of its brand.
  cases.push_back({"shorter than a file type atom", Bytes(plain.begin(), plain.begin() + 11),
                   Via::kFile, R::kNotMp4, 0});
  cases.push_back({"no movie", serialize_all({ftyp(), leaf("mdat", Bytes(64, 1))}), Via::kFile,
                   R::kNoMovie, 0});
  cases.push_back({"no movie on a source of unknown size",
                   serialize_all({ftyp(), leaf("mdat", Bytes(64, 1))}), Via::kUnknownSize,
                   R::kNoMovie, 0});
  {
    Bytes cut = plain;
    // find_code returns the offset of the code, four bytes into the atom, so 104 bytes of the
    // movie remain while its size field still claims the whole.
    cut.resize(find_code(plain, "moov") + 100);
    cases.push_back({"cut inside its movie", cut, Via::kFile, R::kUnreadable, 0});
  }
  {
    Bytes two = read_file_bytes(std::string(ZOVA_SOURCE_DIR) + "/samples/sample.m4a");
    // Counted from the code: 4 bytes of code, 4 of version and flags, then the entry count at 8.
    // Only the count changes; no second entry is added.
    put_be32(&two, find_code(two, "stsd") + 8, 2);
    cases.push_back(
        {"sample.m4a with two sample entries", two, Via::kFile, R::kSampleEntryCount, 2});
  }
  cases.push_back(
      {"an 8-bit configuration", with_entry(alac_entry(2, 8)), Via::kFile, R::kBitDepth, 8});
  // Eight channels of 2^17 samples make the 2^20 values of the name. The number reported is the
  // frame length, 131072, not the product.
  cases.push_back({"frames of 2^20 values", with_entry(alac_entry(8, 16, 44100, 1u << 17)),
                   Via::kFile, R::kFrameLength, 1u << 17});
  cases.push_back({"no channel", with_entry(alac_entry(0)), Via::kFile, R::kBadConfiguration, 0});
  // The entry carries 8 bytes where an ALAC configuration takes 24.
  cases.push_back({"a sample entry too short for its configuration",
                   with_entry(sample_entry("alac", 2, 16, 44100, Bytes(8, 0))), Via::kFile,
                   R::kBadConfiguration, 0});
  cases.push_back(
      {"an AAC track only", fixture_bytes("tool/aac.m4a"), Via::kFile, R::kNoAlacTrack, 0});
  cases.push_back(
      {"a movie after its media, downloaded", plain, Via::kDownload, R::kMovieAfterMedia, 0});
  cases.push_back({"a movie before its media, downloaded", fixture_bytes("container/faststart.m4a"),
                   Via::kDownload, R::kNone, 0});
  cases.push_back({"fragments, downloaded", fixture_bytes("layouts/layout_frag_empty_moov.m4a"),
                   Via::kDownload, R::kFragmentedDownload, 0});
  // The reason is the same as for a download, although this source is probed without the streaming
  // flag: not knowing the size is enough.
  cases.push_back({"fragments on a source of unknown size",
                   fixture_bytes("layouts/layout_frag_empty_moov.m4a"), Via::kUnknownSize,
                   R::kFragmentedDownload, 0});
  {
    // ffmpeg's -ss cut with its edit moved past the media's 55432 units.
    Bytes past = fixture_bytes("edits/edit_ss.m4a");
    // In a version 0 edit list the media time of the first edit lies 16 bytes after the code:
    // code, version and flags, count and duration take four each. An edit starting at 55432 of
    // 55432 units leaves nothing to play.
    put_be32(&past, find_code(past, "elst") + 16, 55432);
    cases.push_back({"an edit list past the media", past, Via::kFile, R::kEditsOutsideMedia, 0});
    Bytes empty = fixture_bytes("edits/edit_ss_faststart.m4a");
    // As a signed number this is -1, the media time that marks an empty edit.
    put_be32(&empty, find_code(empty, "elst") + 16, 0xFFFFFFFF);
    cases.push_back({"an edit list of empty edits only, downloaded", empty, Via::kDownload,
                     R::kEditsOutsideMedia, 0});
  }
  // The offset movie_file works out is ignored and the chunk is put at 1 GiB, far past the end of
  // this small file. The tables themselves are well formed, so the reason is missing media, not
  // damage.
  cases.push_back({"chunks past the end of the file", movie_file([](uint32_t) {
                     return alac_tables({16, 16}, 1u << 30);
                   }),
                   Via::kFile, R::kNoMediaData, 0});
  cases.push_back(
      {"an empty media data atom before the movie and no chunk offsets",
       serialize_all({ftyp(), leaf("mdat"),
                      box("moov", {mvhd(), track({stsd({alac_entry()}), stts({{2, 4096}}), stsc(),
                                                  stsz_table({16, 16})})})}),
       Via::kFile, R::kNoMediaData, 0});
  {
    std::vector<Atom> tables;
    const Bytes file = movie_file([&](uint32_t chunk) {
      tables = alac_tables({16, 16}, chunk);
      // Index 3 is the sample size table. with_size changes the size the atom claims, so the atoms
      // around it keep their own sizes and the claim reaches beyond them.
      tables[3] = with_size(tables[3], 0xFFFFFF00u);  // stsz claims more than its table
      return tables;
    });
    cases.push_back(
        {"a sample table reaching past its parent", file, Via::kFile, R::kDamagedMovie, 0});
  }
  {
    Bytes sizes = plain;
    // After the code come version and flags, the constant sample size and then the count, at 12.
    // 0x10000000 is 2^28 entries, which at four bytes each would need 1 GiB.
    put_be32(&sizes, find_code(sizes, "stsz") + 12, 0x10000000);
    cases.push_back(
        {"a size table claiming 2^28 samples", sizes, Via::kFile, R::kTableTooLarge, 0});
    // Read as it comes, from a source that cannot tell its size: the source ends first.
    Bytes cut = fixture_bytes("container/faststart.m4a");
    const size_t stsz = find_code(cut, "stsz");
    // The count is read before the cut. The entries start at 16 and take four bytes each, so
    // keeping `count * 2` bytes leaves half the table: 200 of 400 bytes for 100 samples.
    const uint32_t count = load_be32(cut.data() + stsz + 12);
    cut.resize(stsz + 16 + count * 2);
    cases.push_back(
        {"a size table cut short, of unknown size", cut, Via::kUnknownSize, R::kUnreadable, 0});
  }
  {
    // ffmpeg writes its packet table after the audio; moved first, it streams.
    const Bytes ffmpeg = fixture_bytes("caf/caf_s16_stereo.caf");
    // The same bytes are tried twice. The download is refused, while the source of unknown size in
    // the next case plays, since the missing length does not stop it from seeking to the table.
    cases.push_back({"a CAF table after the audio, downloaded", ffmpeg, Via::kDownload,
                     R::kTableAfterAudio, 0});
    cases.push_back(
        {"a CAF table after the audio, of unknown size", ffmpeg, Via::kUnknownSize, R::kNone, 0});
    cases.push_back({"a CAF table before the audio, downloaded",
                     fixture_bytes("caf/caf_pakt_first.caf"), Via::kDownload, R::kNone, 0});
    cases.push_back({"a CAF file of lpcm audio",
                     caf_file({caf_desc(44100, 1, 2, 16, "lpcm"), caf_data(Bytes(64))}), Via::kFile,
                     R::kNoAlacTrack, 0});
    const Bytes config = alac_config(4096, 16, 2, 44100);
    // A rate that is not a whole number, zero, a negative one and one far too large for an
    // integer. All share one reason, which carries no number.
    for (const double rate : {44100.25, 0.0, -1.0, 1e300}) {
      cases.push_back(
          {"a CAF rate of " + std::to_string(rate),
           caf_file({caf_desc(rate), caf_cookie(config), caf_table({16}), caf_data(Bytes(16))}),
           Via::kFile, R::kSampleRate, 0});
    }
    // The description gives 0 bits, so the 28 reported has to come from the cookie.
    cases.push_back({"a CAF cookie of 28-bit samples",
                     caf_file({caf_desc(44100, 4096, 2, 0), caf_cookie(alac_config(4096, 28)),
                               caf_table({16}), caf_data(Bytes(16))}),
                     Via::kFile, R::kBitDepth, 28});
    Bytes version2 = ffmpeg;
    // A CAF file opens with a four-byte type and a two-byte big-endian version, which makes byte 5
    // the low byte of the version.
    version2[5] = 2;
    cases.push_back({"a CAF file of version 2", version2, Via::kFile, R::kNotMp4, 0});
  }
  return cases;
}

// What each hostile file is refused for; those not listed play.
const std::map<std::string, std::pair<RefusalReason, uint32_t>>& hostile_reasons() {
  // The keys must match the names in hostile_files() to the letter: a name not found here is
  // expected to play. The map is static, so the returned reference and the iterators taken from it
  // stay valid.
  static const std::map<std::string, std::pair<RefusalReason, uint32_t>> reasons = {
      {"stts claiming 2^28 entries", {R::kTableTooLarge, 0}},
      {"stsz claiming 2^30 entries", {R::kTableTooLarge, 0}},
      {"constant sample size of 4 GiB", {R::kTableTooLarge, 0}},
      {"frame length 2^32-1", {R::kFrameLength, UINT32_MAX}},
      {"frame length just past the largest served", {R::kFrameLength, (1u << 18) + 1}},
      {"255 channels at the largest frame length", {R::kFrameLength, 1u << 18}},
      {"co64 claiming 2^28 entries past the file", {R::kNoMediaData, 0}},
      {"an edit past the media", {R::kEditsOutsideMedia, 0}},
      {"an edit just past the media", {R::kEditsOutsideMedia, 0}},
      {"only an empty edit", {R::kEditsOutsideMedia, 0}},
      {"an edit of negative media time", {R::kEditsOutsideMedia, 0}},
      {"CAF: a table claiming 2^40 packets", {R::kTableTooLarge, 0}},
      {"CAF: a table claiming more packets than its bytes", {R::kTableTooLarge, 0}},
      {"CAF: a table chunk claiming 2^50 bytes", {R::kTableTooLarge, 0}},
      {"CAF: a rate of NaN", {R::kSampleRate, 0}},
  };
  return reasons;
}

// Both the direct probe test and the C interface test run over this list, so a case added to any
// of its sources is checked through both.
std::vector<ProbeCase> all_cases() {
  std::vector<ProbeCase> cases = crafted_cases();
  for (HostileFile& file : hostile_files()) {
    const auto found = hostile_reasons().find(file.name);
    const auto [reason, value] =
        found != hostile_reasons().end() ? found->second : std::pair{R::kNone, 0u};
    cases.push_back({file.name, std::move(file.bytes), Via::kFile, reason, value});
  }
  for (const std::string& name : playable_fixtures()) {
    cases.push_back({name, fixture_bytes(name), Via::kFile, R::kNone, 0});
  }
  for (const std::string folder : {"layouts", "edits", "caf"}) {
    std::ifstream manifest(fixture_path(folder + "/manifest.tsv"));
    std::string line;
    std::getline(manifest, line);  // the heading
    while (std::getline(manifest, line)) {
      // The file name is the first column. On a line without a tab, find returns npos and substr
      // takes the whole line.
      const std::string name = folder + "/" + line.substr(0, line.find('\t'));
      cases.push_back({name, fixture_bytes(name), Via::kFile, R::kNone, 0});
    }
  }
  return cases;
}

// Creation is compared with what the probe just answered, not with the table, so a wrong
// expectation in the table and a disagreement between the two show up as separate failures. The
// reasons are cast to int so that a failure prints them as numbers.
TEST(Refusal, EachFileIsRefusedForItsReasonAndCreationAgrees) {
  for (const ProbeCase& c : all_cases()) {
    SCOPED_TRACE(c.name);
    const Refusal refusal = probe(c.bytes, c.via);
    EXPECT_EQ(static_cast<int>(refusal.reason), static_cast<int>(c.reason));
    EXPECT_EQ(refusal.value, c.value);
    EXPECT_EQ(creation_plays(c.bytes, c.via), refusal.reason == R::kNone);
  }
}

// Applications get the same reasons through the installed C interface, from
// memory and from a file, with the number each is about and the formats met.
TEST(Refusal, TheCInterfaceGivesEveryFileItsReason) {
  // One name per process: the x86_64, i386 and sanitizer runs share /tmp.
  const std::string path =
      testing::TempDir() + "refusal_probe_case." + std::to_string(getpid()) + ".m4a";
  for (const ProbeCase& c : all_cases()) {
    if (c.via == Via::kUnknownSize) continue;  // memory and files always tell their size
    SCOPED_TRACE(c.name);
    const int32_t download = c.via == Via::kDownload ? 1 : 0;
    ZovaAlacProbe from_memory;
    EXPECT_EQ(zova_alac_probe_memory(c.bytes.data(), c.bytes.size(), download, &from_memory),
              static_cast<int32_t>(c.reason));
    EXPECT_EQ(from_memory.reason, static_cast<int32_t>(c.reason));
    EXPECT_EQ(from_memory.value, c.value);
    // Opening with "wb" empties the file, so a short case keeps no bytes of a longer one before
    // it. The asserts stop the test when writing fails, because the probe would otherwise judge
    // the wrong contents.
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(c.bytes.data(), 1, c.bytes.size(), out), c.bytes.size());
    // Closing flushes the buffered bytes, which must be on disk before the probe opens the path.
    std::fclose(out);
    ZovaAlacProbe from_file;
    EXPECT_EQ(zova_alac_probe_file(path.c_str(), download, &from_file),
              static_cast<int32_t>(c.reason));
    EXPECT_EQ(from_file.value, c.value);
  }
  std::remove(path.c_str());

  const Bytes aac = fixture_bytes("tool/aac.m4a");
  ZovaAlacProbe probe_result;
  ASSERT_EQ(zova_alac_probe_memory(aac.data(), aac.size(), 0, &probe_result),
            ZOVA_ALAC_NO_ALAC_TRACK);
  ASSERT_EQ(probe_result.format_count, 1u);
  EXPECT_STREQ(probe_result.formats[0], "mp4a");
  // 99 is a mark: a file that cannot be opened returns -1, which is no refusal reason, and the
  // result must be left as it was.
  probe_result.reason = 99;
  EXPECT_EQ(zova_alac_probe_file((path + ".missing").c_str(), 0, &probe_result), -1);
  EXPECT_EQ(probe_result.reason, 99);
  EXPECT_EQ(zova_alac_probe_memory(nullptr, 12, 0, &probe_result), ZOVA_ALAC_NOT_MP4);
  // Every reason has words of its own; a number unknown here says so.
  std::map<std::string, int32_t> texts;
  // The loop relies on the reasons being consecutive numbers with this one last. A reason added
  // after it needs a new upper bound here and in the unknown-number check below, which would
  // otherwise meet a known reason.
  for (int32_t reason = ZOVA_ALAC_PLAYABLE; reason <= ZOVA_ALAC_TABLE_AFTER_AUDIO; ++reason) {
    const char* text = zova_alac_refusal_text(reason);
    ASSERT_NE(text, nullptr);
    // emplace reports false when the text is already a key, so two reasons sharing their words
    // fail here.
    EXPECT_TRUE(texts.emplace(text, reason).second) << text;
  }
  EXPECT_STREQ(zova_alac_refusal_text(ZOVA_ALAC_TABLE_AFTER_AUDIO + 1), "unknown reason");
  EXPECT_EQ(texts.count("unknown reason"), 0u);
}

TEST(Refusal, ANoAlacTrackRefusalNamesTheFormatsMet) {
  const Refusal refusal = probe(fixture_bytes("tool/aac.m4a"), Via::kFile);
  ASSERT_EQ(refusal.reason, R::kNoAlacTrack);
  ASSERT_EQ(refusal.format_count, 1);
  EXPECT_EQ(refusal.formats[0], fourcc("mp4a"));
  // Four at most, in file order.
  std::vector<Atom> children = {mvhd()};
  // Five formats are offered for four places: index 3 holds Opus and fLaC is dropped.
  for (const char* code : {"mp4a", "text", "ac-3", "Opus", "fLaC"}) {
    children.push_back(track({stsd({sample_entry(code, 2, 16, 44100, Bytes(40, 0))})}));
  }
  const Refusal five =
      probe(serialize_all({ftyp(), box("moov", children), leaf("mdat", Bytes(16))}), Via::kFile);
  ASSERT_EQ(five.reason, R::kNoAlacTrack);
  ASSERT_EQ(five.format_count, 4);
  EXPECT_EQ(five.formats[0], fourcc("mp4a"));
  EXPECT_EQ(five.formats[3], fourcc("Opus"));
  // A CAF file names the format of its description.
  const Refusal pcm =
      probe(caf_file({caf_desc(44100, 1, 2, 16, "lpcm"), caf_data(Bytes(64))}), Via::kFile);
  ASSERT_EQ(pcm.reason, R::kNoAlacTrack);
  ASSERT_EQ(pcm.format_count, 1);
  EXPECT_EQ(pcm.formats[0], fourcc("lpcm"));
}

TEST(Refusal, AMovieOfTracksAllPassedOverGivesItsFirstAlacTracksReason) {
  const Atom two_entries = track({stsd({sample_entry("mp4a", 2, 16, 44100, Bytes(40, 0)),
                                        sample_entry("mp4a", 2, 16, 44100, Bytes(40, 0))})});
  std::vector<Atom> tables = alac_tables({16, 16}, 0);
  // The atom is 16 bytes: 8 of header, then version and flags and the count. There is no room for
  // even one of the 1000 entries, which makes this track too large for its bytes.
  tables[1] = with_size(leaf("stts", ByteWriter().u32(0).u32(1000)), 16);  // claims 1000 entries
  const Atom too_large = track(tables);
  const Atom aac = track({stsd({sample_entry("mp4a", 2, 16, 44100, Bytes(40, 0))})});
  // The first two cases swap the tracks to show that the ALAC track's reason wins in either order.
  // Without an ALAC track, the entry count is preferred to the general answer that there is none,
  // which is left for the last case.
  const struct {
    const char* name;
    std::vector<Atom> tracks;
    RefusalReason reason;
    uint32_t value;
  } cases[] = {
      {"entries, then ALAC", {two_entries, too_large}, R::kTableTooLarge, 0},
      {"ALAC, then entries", {too_large, two_entries}, R::kTableTooLarge, 0},
      {"AAC, then entries", {aac, two_entries}, R::kSampleEntryCount, 2},
      {"AAC alone", {aac}, R::kNoAlacTrack, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Atom> children = {mvhd()};
    children.insert(children.end(), c.tracks.begin(), c.tracks.end());
    const Refusal refusal =
        probe(serialize_all({ftyp(), box("moov", children), leaf("mdat", Bytes(16))}), Via::kFile);
    EXPECT_EQ(refusal.reason, c.reason);
    EXPECT_EQ(refusal.value, c.value);
  }
}

TEST(Refusal, ADownloadWhoseAudioStartsPast4GiBIsRefused) {
  // The movie first, its one chunk 5 GiB into a file the source says is 6 GiB.
  std::vector<Atom> tables = alac_tables({16, 16}, 0);
  // Index 4 is the chunk offset table. It becomes a co64 because 5 GiB, 5368709120, does not fit
  // the 32-bit offsets of stco.
  tables[4] = leaf("co64", ByteWriter().u32(0).u32(1).u64(uint64_t{5} << 30));
  MemoryFile file(serialize_all({ftyp(), box("moov", {mvhd(), track(tables)})}));
  // The buffer holds only ftyp and the movie. The reported 6 GiB puts the chunk inside the file,
  // and seeks past the real end are let through, so that the offset alone decides the outcome.
  file.reported_size = uint64_t{6} << 30;
  file.refuse_seeks_past_end = false;
  // Both passes share one MemoryFile, so each seeks back to the start before probing. The local
  // pass must play, which shows that the refusal comes from streaming.
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "downloaded" : "local");
    const ByteSource source = file.source();
    (void)source_seek(&source, 0);
    MovieInfo info;
    const Refusal refusal = stream_probe(&source, streamed, &info, ItemListReader{});
    EXPECT_EQ(refusal.reason, streamed ? R::kDownloadOffset : R::kNone);
    // A refused download leaves the offset at 0; the local pass reports the full 64-bit value.
    EXPECT_EQ(info.first_sample_offset, streamed ? 0 : uint64_t{5} << 30);
    movie_info_clear(&info);
  }
}

TEST(Refusal, RunningOutOfMemoryIsNamedSo) {
  const Bytes file = fixture_bytes("container/tagged_mutagen.m4a");
  uint64_t refused = 0;
  // The probe is repeated with allocations made to fail; `failed` tells whether that happened in
  // this run. A run without a failure must play. One with a failure may still play, but if it is
  // refused, the reason must be memory and not a fault blamed on the file.
  for_each_allocation_failure([&](bool failed) {
    const Refusal refusal = probe(file, Via::kFile);
    if (!failed) {
      EXPECT_EQ(refusal.reason, R::kNone);
    } else if (refusal.reason != R::kNone) {
      EXPECT_EQ(refusal.reason, R::kOutOfMemory);
      ++refused;
    }
  });
  // Without this the test would also pass if no failed allocation ever led to a refusal.
  EXPECT_GT(refused, 0u);
}

}  // namespace
