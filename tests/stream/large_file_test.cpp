// A file over 4 GiB, made at test time: a hole of 4.5 GiB (a sparse file costs
// no disk) in front of a real track whose 64-bit chunk offsets point past it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/addon.h"
#include "support/audio_fixtures.h"
#include "support/fixtures.h"

namespace {

constexpr uint64_t kHole = uint64_t{9} << 29;  // 4.5 GiB

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// The file: its own "ftyp", then a 64-bit "free" atom holding the hole, then
// every other atom of `fixture`, each "co64" entry moved by the hole.
class LargeFile {
 public:
  explicit LargeFile(const std::string& fixture) {
    std::vector<uint8_t> bytes = read_file_bytes(fixture);
    const uint32_t ftyp = be32(bytes.data());
    for (size_t at = 0; at + 8 <= bytes.size(); ++at) {
      if (std::memcmp(bytes.data() + at + 4, "co64", 4) != 0 || at < 4) continue;
      const uint32_t count = be32(bytes.data() + at + 12);
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* entry = bytes.data() + at + 16 + 8 * size_t{i};
        uint64_t offset = 0;
        for (int b = 0; b < 8; ++b) offset = offset << 8 | entry[b];
        put_be64(entry, offset + kHole);
      }
      ++moved_tables;
    }
    path = (std::filesystem::temp_directory_path() /
            ("zova_large_" + std::to_string(getpid()) + ".m4a"))
               .string();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return;
    uint8_t hole_header[16] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
    put_be64(hole_header + 8, kHole);
    ok = std::fwrite(bytes.data(), 1, ftyp, out) == ftyp &&
         std::fwrite(hole_header, 1, 16, out) == 16 &&
         fseeko(out, static_cast<off_t>(ftyp + kHole), SEEK_SET) == 0 &&
         std::fwrite(bytes.data() + ftyp, 1, bytes.size() - ftyp, out) == bytes.size() - ftyp;
    ok = std::fclose(out) == 0 && ok;
  }
  ~LargeFile() { std::remove(path.c_str()); }
  LargeFile(const LargeFile&) = delete;
  LargeFile& operator=(const LargeFile&) = delete;

  std::string path;
  bool ok = false;
  int moved_tables = 0;
};

// An application's file procedures reading the large file through stdio.
struct StdioSource {
  std::FILE* file;
  static void close(void*) {}
  static uint64_t length(void* user) {
    std::FILE* f = static_cast<StdioSource*>(user)->file;
    const off_t at = ftello(f);
    fseeko(f, 0, SEEK_END);
    const off_t end = ftello(f);
    fseeko(f, at, SEEK_SET);
    return static_cast<uint64_t>(end);
  }
  static uint32_t read(void* buffer, uint32_t length, void* user) {
    return static_cast<uint32_t>(
        std::fread(buffer, 1, length, static_cast<StdioSource*>(user)->file));
  }
  static int32_t seek(uint64_t position, void* user) {
    return fseeko(static_cast<StdioSource*>(user)->file, static_cast<off_t>(position), SEEK_SET) ==
                   0
               ? 1
               : 0;
  }
};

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
  ASSERT_GT(std::filesystem::file_size(large.path), kHole);

  const HostStream stream = zova_stream_open_file(large.path.c_str(), 0, 0, 0);
  ASSERT_NE(stream, 0u) << zova_error();
  const uint64_t length = zova_stream_length(stream, 0);
  EXPECT_EQ(length, fixture->pcm_frames * fixture->channels * 2);
  const StreamOutput whole = read_to_end(stream);
  EXPECT_TRUE(whole.ended);
  EXPECT_EQ(md5_hex(whole.bytes), fixture->md5);
  // A seek lands inside the file's second half, past 4 GiB from its start.
  const uint64_t landed = zova_stream_seek(stream, length / 2, 0);
  ASSERT_NE(landed, ~uint64_t{0});
  const StreamOutput tail = read_to_end(stream);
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
  zova_stream_free(user_stream);
  std::fclose(source.file);
}

}  // namespace
