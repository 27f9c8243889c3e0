// The CAF reader on files built by hand: where it finds the configuration,
// what the packet table places and trims, which chunks it passes over, how it
// names the text pairs, and what it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "container/caf.h"
#include "container/parse_helpers.h"
#include "support/caf_builder.h"

namespace {

// Frames per packet, bits, channels and rate. The result is the bare 24-byte configuration, and
// the descriptions in these tests have to agree with it.
const Bytes kConfig = alac_config(4096, 16, 2, 44100);
// Chosen so that the packet table needs sizes of different lengths: at seven bits a byte, 100 and
// 7 take one byte, 200 takes two and 300000 takes three, seven bytes in all.
const std::vector<uint32_t> kSizes = {100, 200, 300000, 7};

// Only the length matters to these tests: the packets are placed, not decoded. For kSizes it is
// 300307 bytes.
Bytes audio_for(const std::vector<uint32_t>& sizes) {
  size_t total = 0;
  for (const uint32_t s : sizes) total += s;
  return Bytes(total, 0x5A);
}

// The run is held by pointer so that its address stays the same when a CafRun is returned by
// value; parse_caf hands that address to the tag reader.
struct CafRun {
  std::unique_ptr<ParseRun> run = std::make_unique<ParseRun>();
  Refusal refusal{};
};

// The file and its source end with this call, so tests can look only at what the parser left in
// the run and at the refusal.
CafRun parse_caf(const Bytes& bytes, bool streamed = false, bool size_known = true) {
  CafRun r;
  MemoryFile file(bytes);
  // A reported size of 0 stands for a size that is not known, as with a download of unstated
  // length.
  if (!size_known) file.reported_size = 0;
  const ByteSource source = file.source();
  r.run->result =
      caf_parse(&source, &r.run->info, streamed, tag_reader(r.run.get()), &r.refusal) ? 1 : 0;
  return r;
}

// The smallest playable file: description, cookie, packet table and audio, with the table ahead of
// the audio.
std::vector<CafChunk> plain_chunks(const CafChunk& cookie = caf_cookie(kConfig)) {
  return {caf_desc(44100), cookie, caf_table(kSizes), caf_data(audio_for(kSizes))};
}

TEST(CafReader, FindsTheConfigurationBareWrappedOrBeforeALayout) {
  // A complete 24-byte atom, 8 bytes of header and 16 of body. It follows the configuration inside
  // the cookie and must not end up in the codec data.
  const Bytes layout = ByteWriter().u32(24).code("chan").zeros(16);
  const std::vector<std::pair<const char*, CafChunk>> cookies = {
      {"bare", caf_cookie(kConfig)},
      {"in frma and alac atoms", caf_cookie(kConfig, true)},
      {"bare, a layout after it", {"kuki", ByteWriter().bytes(kConfig).bytes(layout)}},
  };
  for (const auto& [what, cookie] : cookies) {
    SCOPED_TRACE(what);
    const CafRun r = parse_caf(caf_file(plain_chunks(cookie)));
    ASSERT_EQ(r.run->result, 1) << static_cast<int>(r.refusal.reason);
    const MovieInfo& info = r.run->info;
    // The three cookie forms give the same result: 48 bytes, with the 24-byte configuration as the
    // second half.
    ASSERT_EQ(info.codec_data_length, 48u);
    EXPECT_EQ(Bytes(info.codec_data + 24, info.codec_data + 48), kConfig);
    EXPECT_EQ(info.container, kContainerCaf);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.sample_size, 16u);
    EXPECT_EQ(info.sample_rate, 44100u);
  }
}

// Packets have no stored offsets; each starts where the one before it ends. With kSizes they lie
// 0, 100, 300 and 300300 bytes after first_sample_offset.
TEST(CafReader, PlacesEveryPacketBackToBackAfterTheEditCount) {
  const std::vector<CafChunk> chunks = plain_chunks();
  const Bytes file = caf_file(chunks);
  const CafRun r = parse_caf(file);
  ASSERT_EQ(r.run->result, 1);
  const MovieInfo& info = r.run->info;
  EXPECT_EQ(sizes_of(info), kSizes);
  EXPECT_EQ(info.sample_count, 4u);
  // The last packet apart: its frame's header says how long it is.
  EXPECT_EQ(tts_of(info), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 4096}, {1, 4096}}));
  EXPECT_TRUE(info.last_frame_unsure);
  // The audio chunk comes last, so taking the packets' bytes off the file size gives the first
  // packet's offset, with the chunk's edit count already behind it.
  const uint64_t data_body = file.size() - audio_for(kSizes).size();
  EXPECT_EQ(info.first_sample_offset, data_body);
  // No chunk table is built: the first offset and the sizes are enough to find a packet in one
  // unbroken run.
  EXPECT_EQ(info.chunk_count, 0u);
  EXPECT_EQ(info.presentation_start, 0u);
  EXPECT_EQ(info.presentation_end, kMediaEnd);
}

// The start is the priming count and the end is priming plus valid frames: 2112 + 10000 = 12112,
// and the remainder of 4272 completes the 16384 frames of media. Without valid frames, the
// remainder is taken off the media instead: 16384 - 96 = 16288. An end at or past the media
// becomes kMediaEnd, as for 100 + 32768.
TEST(CafReader, PrimingAndRemainderFramesTrimLikeAnEditList) {
  struct Case {
    const char* what;
    int64_t valid;
    int32_t priming, remainder;
    uint64_t start, end;
  };
  const uint64_t media = 4 * 4096;
  const std::vector<Case> cases = {
      {"nothing stated", 0, 0, 0, 0, kMediaEnd},
      {"every frame valid", static_cast<int64_t>(media), 0, 0, 0, kMediaEnd},
      {"priming and valid frames", 10000, 2112, 4272, 2112, 12112},
      {"valid frames without priming", 5000, 0, 0, 0, 5000},
      {"a remainder without valid frames", 0, 0, 96, 0, media - 96},
      {"valid frames past the media", static_cast<int64_t>(media) * 2, 100, 0, 100, kMediaEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CafRun r = parse_caf(caf_file({caf_desc(44100), caf_cookie(kConfig),
                                         caf_table(kSizes, c.valid, c.priming, c.remainder),
                                         caf_data(audio_for(kSizes))}));
    ASSERT_EQ(r.run->result, 1);
    EXPECT_EQ(r.run->info.presentation_start, c.start);
    EXPECT_EQ(r.run->info.presentation_end, c.end);
  }
}

// The parser has to step over the whole audio chunk to reach the table and still report the
// packets, which only works on a source that can go back to the audio afterwards.
TEST(CafReader, PassesOverFreeAndUnknownChunksAndReadsTheTableAfterTheAudio) {
  const Bytes audio = audio_for(kSizes);
  const Bytes file = caf_file({caf_desc(44100),
                               {"free", Bytes(33)},
                               caf_cookie(kConfig),
                               {"chan", ByteWriter().u32(0x00650002).u32(0).u32(0)},
                               {"zzzz", Bytes(5, 1)},
                               caf_data(audio),
                               caf_table(kSizes),
                               {"free", Bytes(1)}});
  const CafRun r = parse_caf(file);
  ASSERT_EQ(r.run->result, 1) << static_cast<int>(r.refusal.reason);
  EXPECT_EQ(sizes_of(r.run->info), kSizes);
  // The same file as a download cannot come back for the table.
  const CafRun streamed = parse_caf(file, true);
  EXPECT_EQ(streamed.run->result, 0);
  EXPECT_EQ(streamed.refusal.reason, RefusalReason::kTableAfterAudio);
}

TEST(CafReader, AudioOfSizeMinusOneRunsToTheEndAndCutsTheTableThere) {
  // The body loses the 7 bytes of the last packet while the table still lists four packets. A size
  // of -1 is accepted for audio, whereas another negative chunk size is refused as damage.
  const Bytes audio = audio_for(kSizes);
  CafChunk data = caf_data(Bytes(audio.begin(), audio.end() - 7));
  data.size_field = -1;
  for (const bool size_known : {true, false}) {
    SCOPED_TRACE(size_known ? "size known" : "size unknown");
    const CafRun r =
        parse_caf(caf_file({caf_desc(44100), caf_cookie(kConfig), caf_table(kSizes), data}), false,
                  size_known);
    ASSERT_EQ(r.run->result, 1) << static_cast<int>(r.refusal.reason);
    // The last packet's bytes never came: where the size is known it is cut.
    const std::vector<uint32_t> kept(kSizes.begin(), kSizes.end() - (size_known ? 1 : 0));
    EXPECT_EQ(sizes_of(r.run->info), kept);
  }
}

// Several keys may share one name, and their pairs are all kept in file order: "year" and
// "recorded date" both become "Date". A key without a name of its own keeps its text, as
// "lyricist" does. Pairs with an empty key or an empty value are dropped, so 14 pairs give 12
// tags.
TEST(CafReader, TextPairsBecomeTagsWithTheAddOnsNames) {
  const CafRun r = parse_caf(caf_file({caf_desc(44100), caf_cookie(kConfig),
                                       caf_info({{"title", "T"},
                                                 {"Artist", "A"},
                                                 {"album", "B"},
                                                 {"composer", "C"},
                                                 {"year", "2001"},
                                                 {"recorded date", "2001-02-03"},
                                                 {"genre", "G"},
                                                 {"comments", "K"},
                                                 {"track number", "3"},
                                                 {"encoding application", "E"},
                                                 {"encoder", "Lavf"},
                                                 {"lyricist", "L"},
                                                 {"", "no key"},
                                                 {"empty", ""}}),
                                       caf_table(kSizes), caf_data(audio_for(kSizes))}));
  ASSERT_EQ(r.run->result, 1);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Title", "T"},   {"Artist", "A"},        {"Album", "B"},   {"Writer", "C"},
      {"Date", "2001"}, {"Date", "2001-02-03"}, {"Genre", "G"},   {"Comment", "K"},
      {"Track", "3"},   {"Tool", "E"},          {"Tool", "Lavf"}, {"lyricist", "L"},
  };
  EXPECT_EQ(tags_of(r.run->tags), want);
}

TEST(CafReader, TextPairsAreReadOnlyInsideTheirChunk) {
  // The count claims more pairs than the chunk holds, and the last value's
  // NUL lies past the chunk, in the table after it.
  CafChunk info = caf_info({{"title", "T"}, {"artist", "cut"}});
  // The low byte of the big-endian pair count at the start of the body: 2 becomes 200.
  info.body[3] = 200;
  // Removes the NUL that ends "cut". A reader that ran on past the chunk would find a zero later
  // and return a tag with foreign bytes in it.
  info.body.pop_back();
  const CafRun r = parse_caf(caf_file({caf_desc(44100), caf_cookie(kConfig), info,
                                       caf_table(kSizes), caf_data(audio_for(kSizes))}));
  // Broken text costs only the pairs concerned; the audio still plays.
  ASSERT_EQ(r.run->result, 1);
  EXPECT_EQ(tags_of(r.run->tags),
            (std::vector<std::pair<std::string, std::string>>{{"Title", "T"}}));
}

TEST(CafReader, RefusesWhatCannotPlayWithItsReason) {
  using R = RefusalReason;
  const Bytes audio = audio_for(kSizes);
  // Puts the three given chunks ahead of intact audio, so a case can spoil one of them and leave
  // the rest valid.
  const auto with = [&](CafChunk desc, CafChunk cookie, CafChunk table) {
    return caf_file({std::move(desc), std::move(cookie), std::move(table), caf_data(audio)});
  };
  const CafChunk cookie = caf_cookie(kConfig);
  const CafChunk table = caf_table(kSizes);
  Bytes varint_overflow = with(caf_desc(44100), cookie, caf_table({}, 0, 0, 0, 1));
  {
    // A packet size of six bytes, past anything 32 bits hold.
    CafChunk t = caf_table({}, 0, 0, 0, 1);
    // The top bit of a byte says that another follows, and the other seven bits are data. Here a 1
    // is shifted left by five times seven bits, which gives 2^35.
    t.body.insert(t.body.end(), {0x81, 0x80, 0x80, 0x80, 0x80, 0x00});
    varint_overflow = with(caf_desc(44100), cookie, t);
  }
  Bytes unfinished;
  {
    CafChunk t = caf_table({}, 0, 0, 0, 1);
    // The continuation bit is set on the table's last byte, so the reader must stop at the end of
    // the chunk instead of taking its next byte from the audio chunk.
    t.body.push_back(0x81);
    unfinished = with(caf_desc(44100), cookie, t);
  }
  struct Case {
    const char* what;
    Bytes file;
    R reason;
  };
  // NaN compares false with every number, so a check that rejects only rates below or above a
  // limit would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A rate that is not a whole positive number below 2^32 is refused as a rate; 48000 is a valid
  // rate and fails only against the configuration. The wrapped cookie holds 48 bytes while its
  // atom claims 200. Priming of 4 * 4096 equals the whole media and would leave nothing to play.
  const std::vector<Case> cases = {
      {"a rate of NaN", with(caf_desc(nan), cookie, table), R::kSampleRate},
      {"an infinite rate", with(caf_desc(inf), cookie, table), R::kSampleRate},
      {"a rate of 44100.5", with(caf_desc(44100.5), cookie, table), R::kSampleRate},
      {"a rate of 0", with(caf_desc(0), cookie, table), R::kSampleRate},
      {"a negative rate", with(caf_desc(-44100), cookie, table), R::kSampleRate},
      {"a rate of 2^32", with(caf_desc(4294967296.0), cookie, table), R::kSampleRate},
      {"a rate other than the configuration's", with(caf_desc(48000), cookie, table),
       R::kBadConfiguration},
      {"zero frames per packet", with(caf_desc(44100, 0), cookie, table), R::kBadConfiguration},
      {"frames per packet other than the configuration's",
       with(caf_desc(44100, 4095), cookie, table), R::kBadConfiguration},
      {"channels other than the configuration's", with(caf_desc(44100, 4096, 1), cookie, table),
       R::kBadConfiguration},
      {"bits other than the configuration's", with(caf_desc(44100, 4096, 2, 24), cookie, table),
       R::kBadConfiguration},
      {"format flags of 24-bit source data",
       with(caf_desc(44100, 4096, 2, 0, "alac", 3), cookie, table), R::kBadConfiguration},
      {"no cookie", caf_file({caf_desc(44100), table, caf_data(audio)}), R::kBadConfiguration},
      {"a cookie shorter than a configuration", with(caf_desc(44100), {"kuki", Bytes(20)}, table),
       R::kBadConfiguration},
      {"a wrapped cookie whose atom claims more than the cookie",
       with(caf_desc(44100), {"kuki", ByteWriter().u32(200).code("alac").zeros(40)}, table),
       R::kBadConfiguration},
      {"lpcm audio", with(caf_desc(44100, 1, 2, 16, "lpcm"), cookie, table), R::kNoAlacTrack},
      {"no description first", caf_file({cookie, caf_desc(44100), table, caf_data(audio)}),
       R::kDamagedMovie},
      {"two descriptions",
       caf_file({caf_desc(44100), caf_desc(44100), cookie, table, caf_data(audio)}),
       R::kDamagedMovie},
      {"a description too short", with({"desc", Bytes(31)}, cookie, table), R::kDamagedMovie},
      {"no packet table", caf_file({caf_desc(44100), cookie, caf_data(audio)}), R::kDamagedMovie},
      {"no audio", caf_file({caf_desc(44100), cookie, table}), R::kNoMediaData},
      // Seven bytes of sizes: eight packets cannot fit, five run out of sizes.
      {"a table claiming more packets than its bytes",
       with(caf_desc(44100), cookie, caf_table(kSizes, 0, 0, 0, 8)), R::kTableTooLarge},
      {"a table claiming one packet more than its sizes",
       with(caf_desc(44100), cookie, caf_table(kSizes, 0, 0, 0, 5)), R::kDamagedMovie},
      {"a table claiming 2^40 packets",
       with(caf_desc(44100), cookie, caf_table(kSizes, 0, 0, 0, 1ll << 40)), R::kTableTooLarge},
      {"a table claiming a negative count",
       with(caf_desc(44100), cookie, caf_table(kSizes, 0, 0, 0, -4)), R::kTableTooLarge},
      {"a negative priming count", with(caf_desc(44100), cookie, caf_table(kSizes, 0, -1, 0)),
       R::kDamagedMovie},
      {"priming past the media", with(caf_desc(44100), cookie, caf_table(kSizes, 0, 4 * 4096, 0)),
       R::kEditsOutsideMedia},
      {"a varint of six bytes", varint_overflow, R::kDamagedMovie},
      {"a varint the table ends inside", unfinished, R::kDamagedMovie},
      {"a chunk of negative size",
       caf_file({caf_desc(44100), cookie, {"free", Bytes(4), -5}, table, caf_data(audio)}),
       R::kDamagedMovie},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CafRun r = parse_caf(c.file);
    EXPECT_EQ(r.run->result, 0);
    EXPECT_EQ(static_cast<int>(r.refusal.reason), static_cast<int>(c.reason));
    // A refusal leaves no codec data or size table behind, even where the cookie and the table
    // were good and only the audio was absent.
    EXPECT_EQ(r.run->info.codec_data, nullptr);
    EXPECT_EQ(r.run->info.sizes.table, nullptr);
  }
}

TEST(CafReader, ChunksCutByTheEndOfTheFileAreUnreadable) {
  // The file header takes 8 bytes, a chunk header 12, the description 32 and the bare cookie 24.
  // So the description's body spans 20 to 52, the cookie's chunk 52 to 88, and the table's body
  // starts at 100: the cuts fall inside the description, inside the cookie's header and just
  // before the table's body.
  const Bytes whole = caf_file(plain_chunks());
  // Inside the description, the cookie and the table: each is needed whole.
  for (const size_t cut : {size_t{30}, size_t{60}, size_t{100}}) {
    SCOPED_TRACE(cut);
    const CafRun r = parse_caf(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
    EXPECT_EQ(r.run->result, 0);
  }
  // A table that claims more bytes than the file holds.
  CafChunk table = caf_table(kSizes);
  // The claim of 2^40 bytes is held against the file's size and refused for that reason, before
  // the absence of audio is reported.
  table.size_field = 1ll << 40;
  const CafRun r = parse_caf(caf_file({caf_desc(44100), caf_cookie(kConfig), table}));
  EXPECT_EQ(r.refusal.reason, RefusalReason::kTableTooLarge);
}

// Both found by fuzz_caf (fuzz/regression/caf): an audio chunk the end of
// the file cuts kept the packets its size claimed, and one whose edit count
// the end cuts placed the audio past the file.
TEST(CafReader, AudioCutByTheEndOfTheFileKeepsOnlyWhatTheFileHolds) {
  const Bytes whole = caf_file(plain_chunks());
  // The last packet (7 bytes) is cut by 3: the others play.
  const CafRun cut = parse_caf(Bytes(whole.begin(), whole.end() - 3));
  ASSERT_EQ(cut.run->result, 1);
  EXPECT_EQ(sizes_of(cut.run->info), std::vector<uint32_t>(kSizes.begin(), kSizes.end() - 1));
  // Inside the edit count: no audio at all.
  const Bytes head = caf_file({caf_desc(44100), caf_cookie(kConfig), caf_table(kSizes)});
  Bytes inside = caf_file(
      {caf_desc(44100), caf_cookie(kConfig), caf_table(kSizes), caf_data(audio_for(kSizes))});
  // Everything before the audio chunk is the same as in head, so the audio chunk starts at
  // head.size(). Its 12-byte header is kept, with two of the four bytes of the edit count.
  inside.resize(head.size() + 12 + 2);
  const CafRun none = parse_caf(inside);
  EXPECT_EQ(none.run->result, 0);
  // The same reason as for a file that has no audio chunk.
  EXPECT_EQ(none.refusal.reason, RefusalReason::kNoMediaData);
}

// Pairs beyond the limit are dropped without refusing the file. The first 1024 in file order stay,
// so the last one kept is k1023.
TEST(CafReader, KeepsAtMost1024TextPairs) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 1500; ++i) pairs.emplace_back("k" + std::to_string(i), "v");
  const CafRun r = parse_caf(caf_file({caf_desc(44100), caf_cookie(kConfig), caf_info(pairs),
                                       caf_table(kSizes), caf_data(audio_for(kSizes))}));
  ASSERT_EQ(r.run->result, 1);
  ASSERT_EQ(r.run->tags.count, 1024u);
  EXPECT_STREQ(r.run->tags.pairs[1023].name, "k1023");
}

// The signature takes eight bytes: the code, a version that must be 1, and flags. The code is
// case-sensitive, and a file that ends before the flags is not recognised even though its six
// bytes match.
TEST(CafReader, SignatureIsVersionOneCaff) {
  for (const auto& [head, want] : std::vector<std::pair<Bytes, bool>>{
           {ByteWriter().code("caff").u16(1).u16(0), true},
           {ByteWriter().code("caff").u16(2).u16(0), false},
           {ByteWriter().code("CAFF").u16(1).u16(0), false},
           {ByteWriter().code("caff").u16(1), false},
       }) {
    MemoryFile file(head);
    const ByteSource source = file.source();
    EXPECT_EQ(caf_signature_read(&source), want);
  }
}

}  // namespace
