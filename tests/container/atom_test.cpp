/*
 * Checks the low-level atom readers on small in-memory files: code classification, header sizes,
 * big-endian integers, raw bytes, strings and moves of the read position. Expected bytes are
 * assembled by hand, wrapped in a MemoryFile and handed to the readers as a ByteSource. The read
 * position belongs to the MemoryFile, not to the source, so calls through separate sources of one
 * file carry on where the last one stopped. Tests therefore check both the value returned and
 * where the file was left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "container/atom.h"
#include "support/atom_builder.h"

namespace {

// Copies the first four bytes in memory order, without going through fourcc(), so the two can be
// checked against each other. The vector must hold at least four bytes.
FourCC code_of(const std::vector<uint8_t>& bytes) {
  FourCC code;
  std::memcpy(&code, bytes.data(), 4);
  return code;
}

class AtomReader : public ::testing::Test {};

// The source of a memory file, for the one call it is written in.
struct SourceOf {
  explicit SourceOf(MemoryFile& file) : source(file.source()) {}
  // Points into this object, which as a temporary dies at the end of the full expression. Tests
  // that make several calls through one pointer keep a named ByteSource instead.
  operator const ByteSource*() const { return &source; }
  ByteSource source;
};

// Kinds are written as plain numbers, so renumbering one fails here. 255 is the answer for a code
// that has no kind of its own.
TEST_F(AtomReader, EveryCodeGetsItsKindByteForByte) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint8_t kind;
  };
  // Written as the file bytes, not through fourcc(), so a table built with the
  // wrong byte order cannot agree with itself.
  const std::vector<Case> cases = {
      {{0x6D, 0x6F, 0x6F, 0x76}, 1},
      {{0x74, 0x72, 0x61, 0x6B}, 2},
      {{0x65, 0x64, 0x74, 0x73}, 168},
      {{0x6D, 0x64, 0x69, 0x61}, 4},
      {{0x6D, 0x69, 0x6E, 0x66}, 5},
      {{0x73, 0x74, 0x62, 0x6C}, 6},
      {{0x75, 0x64, 0x74, 0x61}, 7},
      {{0x69, 0x6C, 0x73, 0x74}, 8},
      {{0xA9, 0x6E, 0x61, 0x6D}, 9},
      {{0xA9, 0x41, 0x52, 0x54}, 10},
      {{0xA9, 0x77, 0x72, 0x74}, 11},
      {{0xA9, 0x61, 0x6C, 0x62}, 12},
      {{0xA9, 0x64, 0x61, 0x79}, 13},
      {{0xA9, 0x74, 0x6F, 0x6F}, 14},
      {{0xA9, 0x63, 0x6D, 0x74}, 15},
      {{0xA9, 0x67, 0x65, 0x6E}, 16},
      {{0x74, 0x72, 0x6B, 0x6E}, 17},
      {{0x64, 0x69, 0x73, 0x6B}, 18},
      {{0x63, 0x70, 0x69, 0x6C}, 19},
      {{0x67, 0x6E, 0x72, 0x65}, 20},
      {{0x74, 0x6D, 0x70, 0x6F}, 21},
      {{0x63, 0x6F, 0x76, 0x72}, 22},
      {{0x64, 0x72, 0x6D, 0x73}, 255},
      {{0x73, 0x69, 0x6E, 0x66}, 255},
      {{0x73, 0x63, 0x68, 0x69}, 255},
      {{0x66, 0x74, 0x79, 0x70}, 129},
      {{0x6D, 0x64, 0x61, 0x74}, 130},
      {{0x6D, 0x76, 0x68, 0x64}, 170},
      {{0x74, 0x6B, 0x68, 0x64}, 160},
      {{0x74, 0x72, 0x65, 0x66}, 255},
      {{0x6D, 0x64, 0x68, 0x64}, 134},
      {{0x76, 0x6D, 0x68, 0x64}, 255},
      {{0x73, 0x6D, 0x68, 0x64}, 255},
      {{0x68, 0x6D, 0x68, 0x64}, 255},
      {{0x73, 0x74, 0x73, 0x64}, 138},
      {{0x73, 0x74, 0x74, 0x73}, 139},
      {{0x73, 0x74, 0x73, 0x7A}, 140},
      {{0x73, 0x74, 0x7A, 0x32}, 255},
      {{0x73, 0x74, 0x63, 0x6F}, 142},
      {{0x73, 0x74, 0x73, 0x63}, 143},
      {{0x6D, 0x70, 0x34, 0x61}, 255},
      {{0x6D, 0x70, 0x34, 0x76}, 255},
      {{0x6D, 0x70, 0x34, 0x73}, 255},
      {{0x65, 0x73, 0x64, 0x73}, 255},
      {{0x6D, 0x65, 0x74, 0x61}, 148},
      {{0x6E, 0x61, 0x6D, 0x65}, 149},
      {{0x64, 0x61, 0x74, 0x61}, 150},
      {{0x63, 0x74, 0x74, 0x73}, 255},
      {{0x66, 0x72, 0x6D, 0x61}, 255},
      {{0x69, 0x76, 0x69, 0x76}, 255},
      {{0x70, 0x72, 0x69, 0x76}, 255},
      {{0x75, 0x73, 0x65, 0x72}, 255},
      {{0x6B, 0x65, 0x79, 0x20}, 255},
      // Unassigned, or only near a listed code: case, a missing sign, one byte off.
      {{'f', 'r', 'e', 'e'}, 255},
      {{'s', 'k', 'i', 'p'}, 255},
      {{'h', 'd', 'l', 'r'}, 157},
      {{'a', 'l', 'a', 'c'}, 158},
      {{'c', 'o', '6', '4'}, 159},
      {{'e', 'l', 's', 't'}, 169},
      {{'e', 'l', 's', 'T'}, 255},
      {{'M', 'O', 'O', 'V'}, 255},
      {{'m', 'o', 'o', 'V'}, 255},
      {{'-', 'n', 'a', 'm'}, 255},
      {{0xA9, 'N', 'A', 'M'}, 255},
      {{'k', 'e', 'y', 's'}, 255},
      {{'t', 'k', 'h', 'e'}, 255},
      {{'w', 'a', 'v', 'e'}, 161},
      {{'m', 'v', 'e', 'x'}, 162},
      {{'t', 'r', 'e', 'x'}, 163},
      {{'m', 'o', 'o', 'f'}, 164},
      {{'t', 'r', 'a', 'f'}, 165},
      {{'t', 'f', 'h', 'd'}, 166},
      {{'t', 'r', 'u', 'n'}, 167},
      {{0, 0, 0, 0}, 255},
      {{'-', '-', '-', '-'}, 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(atom_kind_of(code_of(c.bytes)), c.kind)
        << std::string(c.bytes.begin(), c.bytes.end());
    // The header reader classifies the same way.
    MemoryFile file(ByteWriter().u32(8).bytes(c.bytes));
    // A size of 8 covers just the size field and the code, so the file ends with its header.
    EXPECT_EQ(atom_read_header(SourceOf(file)).kind, c.kind);
  }
}

// Comparison respects case and order: "cala" is "alac" reversed, which a byte-swapped code would
// match.
TEST_F(AtomReader, FourccMatchesTheFileBytes) {
  EXPECT_EQ(fourcc("moov"), code_of({'m', 'o', 'o', 'v'}));
  EXPECT_TRUE(code_equal(fourcc("alac"), code_of({'a', 'l', 'a', 'c'})));
  EXPECT_FALSE(code_equal(fourcc("alac"), code_of({'a', 'l', 'a', 'C'})));
  EXPECT_FALSE(code_equal(fourcc("alac"), code_of({'c', 'a', 'l', 'a'})));
}

// A 32-bit size of 1 means that a 64-bit size follows the code, which makes the header 16 bytes
// long. Other sizes come back as stored, even 0 or 2, which are smaller than the header itself: a
// caller that computes size minus header_length must check first, as 2 - 8 wraps. 0x80000000 must
// not be sign-extended.
TEST_F(AtomReader, HeaderSizesAndLengths) {
  struct Case {
    Bytes bytes;
    uint64_t size;
    uint8_t header_length;
    uint64_t position_after;
  };
  const std::vector<Case> cases = {
      {ByteWriter().u32(1).code("mdat").u64(0x0102030405060708), 0x0102030405060708, 16, 16},
      {ByteWriter().u32(0).code("mdat"), 0, 8, 8},
      {ByteWriter().u32(0x80000000).code("free"), 0x80000000, 8, 8},
      {ByteWriter().u32(0xFFFFFFFF).code("free"), 0xFFFFFFFF, 8, 8},
      {ByteWriter().u32(2).code("moov"), 2, 8, 8},
      {ByteWriter().u32(1).code("moov").u64(0), 0, 16, 16},
  };
  for (const Case& c : cases) {
    MemoryFile file(c.bytes);
    const AtomHeader header = atom_read_header(SourceOf(file));
    EXPECT_EQ(header.size, c.size);
    EXPECT_EQ(header.header_length, c.header_length);
    // The reader stops right after the header, where the atom's body begins.
    EXPECT_EQ(file.position(), c.position_after);
  }
}

TEST_F(AtomReader, IntegersAreBigEndianAndAdvance) {
  MemoryFile file(
      ByteWriter().u8(0xFE).u16(0xA1B2).u32(0xC3D4E5F6).u64(0x0123456789ABCDEF).code("alac"));
  const ByteSource source = file.source();
  const ByteSource* f = &source;
  EXPECT_EQ(atom_read_u8(f), 0xFE);
  EXPECT_EQ(atom_tell(f), 1u);
  EXPECT_EQ(atom_read_u16(f), 0xA1B2);
  EXPECT_EQ(atom_tell(f), 3u);
  EXPECT_EQ(atom_read_u32(f), 0xC3D4E5F6u);
  EXPECT_EQ(atom_tell(f), 7u);
  EXPECT_EQ(atom_read_u64(f), 0x0123456789ABCDEFull);
  EXPECT_EQ(atom_tell(f), 15u);
  EXPECT_TRUE(code_equal(atom_read_code(f), fourcc("alac")));
  EXPECT_TRUE(atom_at_end(f));
}

// Bytes that are there keep their place: AB CD followed by two missing bytes gives 0xABCD0000, not
// 0xABCD. A header read at the end has size 0, just like a stored size of 0, so the size alone
// does not reveal the end.
TEST_F(AtomReader, BytesPastTheEndReadAsZero) {
  MemoryFile file(ByteWriter().u8(0xAB).u8(0xCD));
  const ByteSource source = file.source();
  const ByteSource* f = &source;
  EXPECT_EQ(atom_read_u32(f), 0xABCD0000u);
  EXPECT_EQ(atom_read_u64(f), 0u);
  const AtomHeader header = atom_read_header(f);
  EXPECT_EQ(header.size, 0u);
  EXPECT_EQ(header.kind, kAtomOther);
}

TEST_F(AtomReader, ReadBytesReportsWhatTheHostDelivered) {
  MemoryFile file(ByteWriter().text("abcdef"));
  uint8_t buffer[16] = {};
  EXPECT_EQ(atom_read_bytes(SourceOf(file), 4, buffer), 4u);
  EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
  // Starts at offset 4, where the previous call stopped; only two of the ten bytes asked for are
  // left, so only two are compared.
  EXPECT_EQ(atom_read_bytes(SourceOf(file), 10, buffer), 2u);
  EXPECT_EQ(std::memcmp(buffer, "ef", 2), 0);
}

TEST_F(AtomReader, SkipMovesRelativeBothWaysAndSeekReportsRefusal) {
  MemoryFile file(Bytes(100, 0));
  const ByteSource source = file.source();
  const ByteSource* f = &source;
  atom_skip(f, 40);
  EXPECT_EQ(atom_tell(f), 40u);
  atom_skip(f, -15);
  EXPECT_EQ(atom_tell(f), 25u);
  atom_skip(f, 0);
  EXPECT_EQ(atom_tell(f), 25u);
  EXPECT_TRUE(atom_seek(f, 90));
  EXPECT_EQ(atom_tell(f), 90u);
  // One past the 100-byte file: a refused seek leaves the position where it was.
  EXPECT_FALSE(atom_seek(f, 101));
  EXPECT_EQ(atom_tell(f), 90u);
}

TEST_F(AtomReader, SkipWrapsModulo32Bits) {
  MemoryFile file(Bytes(16, 0));
  // Lets the file accept a position beyond its 16 bytes, so a sum that failed to wrap would show
  // in position() rather than as a refused seek.
  file.refuse_seeks_past_end = false;
  const ByteSource source = file.source();
  const ByteSource* f = &source;
  atom_skip(f, 8);
  // 8 + 0xFFFFFFFC wraps to 4: the host is handed a position below 4 GiB.
  atom_skip(f, static_cast<int32_t>(0xFFFFFFFCu));
  EXPECT_EQ(file.position(), 4u);
}

TEST_F(AtomReader, ReadString) {
  struct Case {
    std::string file;
    uint32_t count;
    const char* expected;  // null: no string
    uint64_t position_after;
  };
  // A count of 0 gives an empty string, not null. Asking for 6 of 5 bytes gives null, but the 5
  // bytes are consumed. 0xFFFFFFFF is refused before anything is read: with the closing zero, the
  // length would wrap to 0 in 32 bits.
  const std::vector<Case> cases = {
      {"hello", 5, "hello", 5}, {"hello", 3, "hel", 3}, {"hello", 0, "", 0},
      {"hello", 6, nullptr, 5}, {"", 1, nullptr, 0},    {"hi", 0xFFFFFFFF, nullptr, 0},
  };
  for (const Case& c : cases) {
    MemoryFile file(Bytes(c.file.begin(), c.file.end()));
    char* text = atom_read_string(SourceOf(file), c.count);
    if (c.expected == nullptr) {
      EXPECT_EQ(text, nullptr) << c.file << " " << c.count;
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.expected);
    }
    EXPECT_EQ(file.position(), c.position_after);
    // The caller owns the string; the null results pass through here too.
    mem_free(text);
  }
}

TEST_F(AtomReader, StringKeepsEmbeddedBytesAndEndsWithZero) {
  MemoryFile file(ByteWriter().u8('a').u8(0).u8('b'));
  char* text = atom_read_string(SourceOf(file), 3);
  ASSERT_NE(text, nullptr);
  // Compares four bytes, the three read and the added zero; a string comparison would stop at the
  // embedded zero.
  EXPECT_EQ(std::memcmp(text, "a\0b\0", 4), 0);
  mem_free(text);
}

}  // namespace
