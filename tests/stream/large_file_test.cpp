// A file over 4 GiB, made at test time: a hole of 4.5 GiB (a sparse file costs
// no disk) in front of a real track whose 64-bit chunk offsets point past it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "container/m4a_writer.h"
#include "support/addon.h"
#include "support/audio_fixtures.h"
#include "support/fixtures.h"
#include "zova/alac_encoder.h"

namespace {

// The factor is widened to 64 bits before the shift, because 9 << 29 does not fit an int. The
// value is 4,831,838,208, or 0x120000000, which is above 2^32, so an offset behind the hole cannot
// be held in 32 bits.
constexpr uint64_t kHole = uint64_t{9} << 29;  // 4.5 GiB

// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more does not run
// into the sign bit of an int. The caller must provide four readable bytes.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The shift runs from 56 down to 0, so the most significant byte is written first, whatever the
// byte order of the machine.
void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// The file: its own "ftyp", then a 64-bit "free" atom holding the hole, then
// every other atom of `fixture`, each "co64" entry moved by the hole.
class LargeFile {
 public:
  // Builds the whole file in the constructor and reports failure through `ok`, which the test must
  // check before it uses `path`. The tables are patched in memory first, so the file is written in
  // one pass with its final offsets.
  explicit LargeFile(const std::string& fixture) {
    std::vector<uint8_t> bytes = read_file_bytes(fixture);
    const uint32_t ftyp = be32(bytes.data());
    // The type is searched for at every byte position instead of walking the atom tree. `at` is
    // the start of a candidate atom: size at +0, type at +4, version and flags at +8, entry count
    // at +12, and the 8-byte entries from +16.
    for (size_t at = 0; at + 8 <= bytes.size(); ++at) {
      if (std::memcmp(bytes.data() + at + 4, "co64", 4) != 0 || at < 4) continue;
      const uint32_t count = be32(bytes.data() + at + 12);
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* entry = bytes.data() + at + 16 + 8 * size_t{i};
        uint64_t offset = 0;
        for (int b = 0; b < 8; ++b) offset = offset << 8 | entry[b];
        // Everything behind "ftyp" moves by exactly kHole, so one addition corrects each entry:
        // 0x1000 becomes 0x120001000.
        put_be64(entry, offset + kHole);
      }
      // Counted so that the test can tell that the expected number of tables was patched, no fewer
      // and no more.
      ++moved_tables;
    }
    // The process id keeps test processes that run at the same time from writing to and removing
    // each other's file.
    path = (std::filesystem::temp_directory_path() /
            ("zova_large_" + std::to_string(getpid()) + ".m4a"))
               .string();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return;
    // A 32-bit size of 1 says that the real size follows the type as 64 bits. The 4.5 GiB size
    // needs this form, as it does not fit the first field.
    uint8_t hole_header[16] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
    // The size counts the atom's own 16-byte header, so the next atom starts at ftyp + kHole, the
    // place the seek below goes to. Were the header added on top, the moved offsets would be 16
    // bytes off.
    put_be64(hole_header + 8, kHole);
    // The chain stops at the first step that fails. Seeking beyond the end and then writing leaves
    // the range between unwritten, and it reads back as zeros.
    ok = std::fwrite(bytes.data(), 1, ftyp, out) == ftyp &&
         std::fwrite(hole_header, 1, 16, out) == 16 &&
         fseeko(out, static_cast<off_t>(ftyp + kHole), SEEK_SET) == 0 &&
         std::fwrite(bytes.data() + ftyp, 1, bytes.size() - ftyp, out) == bytes.size() - ftyp;
    // The close stands first in the condition so that it runs even after a failed write. Its
    // result counts too, because buffered data may reach the disk only then.
    ok = std::fclose(out) == 0 && ok;
  }
  // Runs after a failed construction step as well, so a partly written file does not stay behind.
  ~LargeFile() { std::remove(path.c_str()); }
  // The object owns the file on disk: a copy's destructor would remove it while the other object
  // still names it.
  LargeFile(const LargeFile&) = delete;
  LargeFile& operator=(const LargeFile&) = delete;

  std::string path;
  bool ok = false;
  int moved_tables = 0;
};

// An application's file procedures reading the large file through stdio.
struct StdioSource {
  // Borrowed: the test opens it and closes it, and it has to stay open for as long as a stream
  // reads through it.
  std::FILE* file;
  // Does nothing, so that the test's own fclose remains the only one.
  static void close(void*) {}
  // Measures by going to the end, then restores the position, so that asking for the length
  // between two reads does not change what the next read returns.
  static uint64_t length(void* user) {
    std::FILE* f = static_cast<StdioSource*>(user)->file;
    const off_t at = ftello(f);
    fseeko(f, 0, SEEK_END);
    const off_t end = ftello(f);
    fseeko(f, at, SEEK_SET);
    return static_cast<uint64_t>(end);
  }
  // A count below `length` is passed on as it is, which is how the end of the file shows.
  static uint32_t read(void* buffer, uint32_t length, void* user) {
    return static_cast<uint32_t>(
        std::fread(buffer, 1, length, static_cast<StdioSource*>(user)->file));
  }
  // Turns the result round: fseeko gives 0 for success, while this procedure gives 1 for success
  // and 0 for failure.
  static int32_t seek(uint64_t position, void* user) {
    return fseeko(static_cast<StdioSource*>(user)->file, static_cast<off_t>(position), SEEK_SET) ==
                   0
               ? 1
               : 0;
  }
};

// Plays the enlarged fixture twice, by path and through callbacks. The hole must not change the
// sound, so the fixture's own length and MD5 still serve as the expected values.
TEST(LargeFile, PlaysPastFourGibibytesBitExactAndSeeks) {
  ASSERT_NE(addon_plugin(), 0u);
  const AudioFixture* fixture = nullptr;
  for (const AudioFixture& f : layout_fixtures()) {
    if (f.file == "layout_co64.m4a") fixture = &f;
  }
  ASSERT_NE(fixture, nullptr);
  LargeFile large(fixture->path);
  ASSERT_TRUE(large.ok) << large.path;
  ASSERT_EQ(large.moved_tables, 2);  // the ALAC track's and the AAC track's
  // The reported size includes the hole, although the hole takes up hardly any disk space.
  ASSERT_GT(std::filesystem::file_size(large.path), kHole);

  const HostStream stream = zova_stream_open_file(large.path.c_str(), 0, 0, 0);
  ASSERT_NE(stream, 0u) << zova_error();
  const uint64_t length = zova_stream_length(stream, 0);
  // Opened without the float flag, the stream gives 16-bit values, hence 2 bytes for each.
  EXPECT_EQ(length, fixture->pcm_frames * fixture->channels * 2);
  const StreamOutput whole = read_to_end(stream);
  EXPECT_TRUE(whole.ended);
  EXPECT_EQ(md5_hex(whole.bytes), fixture->md5);
  // A seek lands inside the file's second half, past 4 GiB from its start.
  const uint64_t landed = zova_stream_seek(stream, length / 2, 0);
  ASSERT_NE(landed, ~uint64_t{0});
  const StreamOutput tail = read_to_end(stream);
  // A seek may land before the position asked for, so the tail is measured and compared from
  // `landed`, not from length / 2. The size check also keeps the comparison below inside `whole`.
  ASSERT_EQ(tail.bytes.size(), length - landed);
  EXPECT_TRUE(std::equal(tail.bytes.begin(), tail.bytes.end(), whole.bytes.begin() + landed));
  zova_stream_free(stream);

  // The same through the application's own file procedures.
  StdioSource source{std::fopen(large.path.c_str(), "rb")};
  ASSERT_NE(source.file, nullptr);
  const UserFileProcs procs = {&StdioSource::close, &StdioSource::length, &StdioSource::read,
                               &StdioSource::seek};
  const HostStream user_stream = zova_stream_open_user(&procs, &source, 0);
  ASSERT_NE(user_stream, 0u) << zova_error();
  const StreamOutput user_out = read_to_end(user_stream);
  EXPECT_TRUE(user_out.bytes == whole.bytes);
  // The stream is freed before the file is closed, because its procedures still point at `source`.
  zova_stream_free(user_stream);
  std::fclose(source.file);
}

// The M4A writer's own large file: its index names chunk offsets past 4 GiB,
// where the frames lie behind a sparse 4.5 GiB "free" atom, so it must write
// them as "co64"; the add-on plays every frame back bit-exact from there.
TEST(LargeFile, WriterPutsOffsetsPastFourGibibytesInCo64) {
  ASSERT_NE(addon_plugin(), 0u);
  const uint32_t channels = 2, frame_length = 352, frames = 40;
  const ZovaAlacEncoderSettings settings{channels, 16, 44100, frame_length, 0};
  ZovaAlacEncoder* encoder = nullptr;
  ASSERT_EQ(zova_alac_encoder_create(&settings, &encoder), ZOVA_ALAC_ENC_OK);
  // Five samples per channel are left off, so that the last frame is a short one: 40 * 352 - 5 =
  // 14075 samples, of which the last frame holds 347.
  std::vector<int16_t> pcm(size_t{frames} * frame_length * channels - 5 * channels);
  // The sum is done in size_t, so a value below zero wraps, and the cast to 16 bits brings it
  // back: i = 0 gives -10000 and i = 1 gives 7919 - 10000 + 300 = -1781. The range stays within
  // int16_t.
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>((i * 7919 % 20011) - 10000 + (i & 1) * 300);
  const uint64_t samples = pcm.size() / channels;
  std::vector<uint8_t> media;
  std::vector<uint32_t> sizes;
  // One buffer with room for the largest possible frame serves all of them; `written` tells how
  // much of it each frame used.
  std::vector<uint8_t> frame(zova_alac_encoder_max_frame_bytes(encoder, frame_length));
  for (uint64_t at = 0; at < samples; at += frame_length) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(frame_length, samples - at));
    uint32_t written = 0;
    ASSERT_EQ(zova_alac_encoder_encode_s16(encoder, pcm.data() + at * channels, n, frame.data(),
                                           static_cast<uint32_t>(frame.size()), &written, nullptr),
              ZOVA_ALAC_ENC_OK);
    media.insert(media.end(), frame.begin(), frame.begin() + written);
    sizes.push_back(written);
  }
  uint8_t config[ZOVA_ALAC_ENC_CONFIG_MAX_BYTES];
  // Taken while the encoder still exists, since it is freed on the next line.
  const uint32_t config_size = zova_alac_encoder_config(encoder, 0, 0, config, sizeof config);
  zova_alac_encoder_free(encoder);

  M4aTrack track{};
  track.sample_rate = 44100;
  track.channels = channels;
  track.sample_size = 16;
  track.frame_length = frame_length;
  // The track holds plain pointers to `config` and `sizes`, so both must stay alive and unmoved
  // until the movie is written.
  track.config = config;
  track.config_size = config_size;
  track.samples = samples;
  track.frame_count = sizes.size();
  track.frame_sizes = sizes.data();
  track.frames_per_chunk = 8;
  // ftyp, moov, the hole's 16-byte header and the hole, the mdat header.
  uint64_t movie_size = 0;
  // The first frame's offset depends on the movie's size, and the movie's size depends on whether
  // offsets take 4 or 8 bytes. Round one starts from a size of 0, but the hole alone already
  // forces 8 bytes, so its result is final and round two only puts it into the offset.
  for (int round = 0; round < 2; ++round) {
    track.first_frame_offset = kM4aFileTypeSize + movie_size + 16 + kHole + 8;
    movie_size = m4a_movie_size(track);
  }
  ASSERT_TRUE(m4a_needs_large_offsets(track));
  std::vector<uint8_t> head(kM4aFileTypeSize + movie_size);
  m4a_file_type(head.data());
  ASSERT_TRUE(m4a_write_movie(track, head.data() + kM4aFileTypeSize, movie_size));
  const std::string movie(head.begin(), head.end());
  EXPECT_NE(movie.find("co64"), std::string::npos);
  EXPECT_EQ(movie.find("stco"), std::string::npos);

  const std::string path = (std::filesystem::temp_directory_path() /
                            ("zova_large_writer_" + std::to_string(getpid()) + ".m4a"))
                               .string();
  // Removes the file on every way out, including the early return of a failed ASSERT.
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } remove{path};
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  uint8_t hole_header[16] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
  // Here the hole's 16 header bytes come on top of kHole, matching the 16 + kHole in the frame
  // offset above and in the seek below.
  put_be64(hole_header + 8, kHole + 16);
  uint8_t media_header[kM4aMediaHeaderMax];
  const uint32_t media_header_size = m4a_media_header(media.size(), false, media_header);
  // The offset computed above counted 8 bytes for this header; a 16-byte one would push every
  // frame away from its indexed place.
  ASSERT_EQ(media_header_size, 8u);
  bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
            std::fwrite(hole_header, 1, 16, out) == 16 &&
            fseeko(out, static_cast<off_t>(head.size() + 16 + kHole), SEEK_SET) == 0 &&
            std::fwrite(media_header, 1, 8, out) == 8 &&
            std::fwrite(media.data(), 1, media.size(), out) == media.size();
  ok = std::fclose(out) == 0 && ok;
  ASSERT_TRUE(ok);
  ASSERT_GT(std::filesystem::file_size(path), kHole);

  const HostStream stream = zova_stream_open_file(path.c_str(), 0, 0, 0);
  ASSERT_NE(stream, 0u) << zova_error();
  EXPECT_EQ(zova_stream_length(stream, 0), pcm.size() * 2);
  const StreamOutput whole = read_to_end(stream);
  zova_stream_free(stream);
  EXPECT_TRUE(whole.ended);
  // Must hold before the memcmp, which reads this many bytes from both buffers.
  ASSERT_EQ(whole.bytes.size(), pcm.size() * 2);
  EXPECT_EQ(std::memcmp(whole.bytes.data(), pcm.data(), whole.bytes.size()), 0);
}

// The media header takes a 64-bit size where its frames pass 4 GiB, or when
// asked before their size is known.
TEST(LargeFile, MediaHeaderWidensPastFourGibibytes) {
  uint8_t header[kM4aMediaHeaderMax];
  ASSERT_EQ(m4a_media_header(uint64_t{5} << 30, false, header), 16u);
  EXPECT_EQ(be32(header), 1u);
  EXPECT_EQ(std::memcmp(header + 4, "mdat", 4), 0);
  // The size includes the header itself: 5 GiB + 16 in the wide form, and 1000 + 8 or 1000 + 16 in
  // the two cases below.
  EXPECT_EQ(uint64_t{be32(header + 8)} << 32 | be32(header + 12), (uint64_t{5} << 30) + 16);
  ASSERT_EQ(m4a_media_header(1000, false, header), 8u);
  EXPECT_EQ(be32(header), 1008u);
  ASSERT_EQ(m4a_media_header(1000, true, header), 16u);
  EXPECT_EQ(be32(header + 12), 1016u);
}

}  // namespace
