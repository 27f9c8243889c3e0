// Primitive reads of MP4 atoms from a byte source, each one source call at
// the source's current position, and the walk over an atom's children.
#pragma once

#include <cstdint>

#include "common/byte_source.h"

// Four-character code: the four file bytes in file order, in memory order.
typedef uint32_t FourCC;

// The atom kinds the parsers tell apart (255 for free, skip and every unlisted
// code). The metadata item kinds run from kAtomNam to kAtomTmpo in the order of
// their tag names.
enum AtomKind : uint8_t {
  kAtomMoov = 1,
  kAtomTrak = 2,
  kAtomMdia = 4,
  kAtomMinf = 5,
  kAtomStbl = 6,
  kAtomUdta = 7,
  kAtomIlst = 8,
  kAtomNam = 9,
  kAtomArt = 10,
  kAtomWrt = 11,
  kAtomAlb = 12,
  kAtomDay = 13,
  kAtomToo = 14,
  kAtomCmt = 15,
  kAtomGen = 16,
  kAtomTrkn = 17,
  kAtomDisk = 18,
  kAtomCpil = 19,
  kAtomGnre = 20,
  kAtomTmpo = 21,
  kAtomCovr = 22,
  kAtomFtyp = 129,
  kAtomMdat = 130,
  kAtomMdhd = 134,
  kAtomStsd = 138,
  kAtomStts = 139,
  kAtomStsz = 140,
  kAtomStco = 142,
  kAtomStsc = 143,
  kAtomMeta = 148,
  kAtomName = 149,
  kAtomData = 150,
  kAtomHdlr = 157,
  kAtomAlac = 158,
  kAtomCo64 = 159,
  kAtomTkhd = 160,
  kAtomWave = 161,
  kAtomMvex = 162,
  kAtomTrex = 163,
  kAtomMoof = 164,
  kAtomTraf = 165,
  kAtomTfhd = 166,
  kAtomTrun = 167,
  kAtomEdts = 168,
  kAtomElst = 169,
  kAtomMvhd = 170,
  kAtomOther = 255,
};

struct AtomHeader {
  uint64_t size;          // whole atom, header included
  uint8_t header_length;  // 8, or 16 with a 64-bit size
  uint8_t kind;           // AtomKind
  FourCC code;            // the four code bytes as read
};

// Where one metadata item list ("ilst") lies, as the movie walk hands it to
// the reader of its items.
struct ItemListPlace {
  uint64_t byte_count;  // the items' extent as the list states it: its size less 12
  uint64_t end;         // where the list ends, never past the end of its "meta" atom
  uint64_t file_size;   // the most bytes the file holds (all ones when unknown)
  // The body of the last "keys" atom before the list in the same "meta" atom
  // (size 0 when there is none): the names of the items coded by index. A
  // body over 4 GiB is no list of names: its size reads as 0.
  uint64_t keys_position;
  uint32_t keys_size;
  // Set for a CAF "info" chunk instead of a list: `byte_count` bytes of a
  // pair count, then NUL-terminated key and value texts.
  bool text_pairs;
};

// The code written as four characters, e.g. fourcc("moov").
constexpr FourCC fourcc(const char (&text)[5]) {
  // Memory order equals file order on the little-endian targets we build for.
  return uint32_t{static_cast<uint8_t>(text[0])} | uint32_t{static_cast<uint8_t>(text[1])} << 8 |
         uint32_t{static_cast<uint8_t>(text[2])} << 16 |
         uint32_t{static_cast<uint8_t>(text[3])} << 24;
}

uint32_t atom_read_bytes(const ByteSource* source, uint32_t count, void* destination);
// Fixed-width big-endian reads; bytes the source does not deliver read as zero.
uint8_t atom_read_u8(const ByteSource* source);
uint16_t atom_read_u16(const ByteSource* source);
uint32_t atom_read_u32(const ByteSource* source);
uint64_t atom_read_u64(const ByteSource* source);
FourCC atom_read_code(const ByteSource* source);
// Moves `count` bytes on (or back) from the current position.
void atom_skip(const ByteSource* source, int64_t count);
[[nodiscard]] bool atom_at_end(const ByteSource* source);
uint64_t atom_tell(const ByteSource* source);
[[nodiscard]] bool atom_seek(const ByteSource* source, uint64_t position);
// A new NUL-terminated text of `count` bytes (caller frees with mem_free), or null.
char* atom_read_string(const ByteSource* source, uint32_t count);
[[nodiscard]] bool code_equal(FourCC a, FourCC b);
uint8_t atom_kind_of(FourCC code);
// The code of a kind (the first, for a kind that several codes share), 0 for
// kAtomOther.
FourCC atom_code_of_kind(uint8_t kind);
AtomHeader atom_read_header(const ByteSource* source);
// The bytes a file of `file_size` bytes still holds after the current position.
uint64_t atom_bytes_left(const ByteSource* source, uint64_t file_size);

// Bytes in memory as a source (a block read from the file, walked again).
struct AtomBytes {
  const uint8_t* data;
  uint32_t size;
  uint32_t position;
};
ByteSource atom_bytes_source(AtomBytes* bytes);

// The children of an atom, read in turn from the source's position, which must
// be the first child's header. Every walk over atoms goes through it, so that
// each applies the same rule to a child's size.
enum class ChildRule : uint8_t {
  // Every child lies inside its parent: a size that does not is damage.
  kInside,
  // A child claiming more than its parent holds is cut to the parent's end,
  // and is the parent's last.
  kLastCut,
  // The atoms of the file itself: a size of 0 runs to the end of the file (the
  // last atom's, when the file's size is known), and the walk ends where the
  // source does.
  kFile,
};
struct AtomChildren {
  const ByteSource* source;
  uint64_t left;       // bytes of the parent's body not yet claimed by a child
  uint64_t at;         // where the next child starts (known for kFile walks only)
  uint64_t file_size;  // kFile: the file's size, 0 or all ones when unknown
  ChildRule rule;
  bool damaged;  // set when a child's size cannot belong to the parent
  bool ended;    // kFile: set when the source ended before a child's header
};
struct AtomChild {
  uint64_t start;         // kFile walks: where the child starts
  uint64_t size;          // whole child, its header included
  uint64_t claimed;       // the size as read, before a kLastCut walk cut it
  uint8_t header_length;  // 8, or 16 with a 64-bit size
  uint8_t kind;           // AtomKind
  FourCC code;
};

AtomChildren atom_children(const ByteSource* source, uint64_t body_size,
                           ChildRule rule = ChildRule::kInside);
// The atoms of a file from `start` on, which may claim `body_size` bytes in all.
AtomChildren atom_file_children(const ByteSource* source, uint64_t start, uint64_t body_size,
                                uint64_t file_size);
// Reads the next child's header, leaving the source at its body; a size of 1
// means a 64-bit size follows. False at the end of the parent, or with
// `damaged` set when the size cannot hold the child's header (0 included,
// but for a file's last atom) or reaches beyond what the parent still holds
// (unless the rule cuts it).
[[nodiscard]] bool atom_next_child(AtomChildren* children, AtomChild* child);
// Moves past the body of the child whose header was just read.
void atom_skip_child(const ByteSource* source, const AtomChild& child);
