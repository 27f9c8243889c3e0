// Primitive reads of MP4 atoms from a host file, each one host call at the
// file's current position.
#pragma once

#include <cstdint>

#include "zova/host_table.h"

// Four-character code: the four file bytes in file order, in memory order.
typedef uint32_t FourCC;

// Assigned atom kind numbers (255 for free, skip and every unlisted code).
enum AtomKind : uint8_t {
  kAtomMoov = 1,
  kAtomTrak = 2,
  kAtomEdts = 3,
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
  kAtomDrms = 23,
  kAtomSinf = 24,
  kAtomSchi = 25,
  kAtomFtyp = 129,
  kAtomMdat = 130,
  kAtomMvhd = 131,  // shared with tkhd
  kAtomTref = 133,
  kAtomMdhd = 134,
  kAtomVmhd = 135,
  kAtomSmhd = 136,
  kAtomHmhd = 137,
  kAtomStsd = 138,
  kAtomStts = 139,
  kAtomStsz = 140,
  kAtomStz2 = 141,
  kAtomStco = 142,
  kAtomStsc = 143,
  kAtomMp4a = 144,
  kAtomMp4v = 145,
  kAtomMp4s = 146,
  kAtomEsds = 147,
  kAtomMeta = 148,
  kAtomName = 149,
  kAtomData = 150,
  kAtomCtts = 151,
  kAtomFrma = 152,
  kAtomIviv = 153,
  kAtomPriv = 154,
  kAtomUser = 155,
  kAtomKey = 156,
  kAtomOther = 255,
};

struct AtomHeader {
  uint64_t size;          // whole atom, header included
  uint8_t header_length;  // 8, or 16 with a 64-bit size
  uint8_t kind;           // AtomKind
  FourCC code;            // the four code bytes as read
};

// The code written as four characters, e.g. fourcc("moov").
constexpr FourCC fourcc(const char (&text)[5]) {
  // Memory order equals file order on the little-endian targets we build for.
  return uint32_t{static_cast<uint8_t>(text[0])} | uint32_t{static_cast<uint8_t>(text[1])} << 8 |
         uint32_t{static_cast<uint8_t>(text[2])} << 16 |
         uint32_t{static_cast<uint8_t>(text[3])} << 24;
}

uint32_t atom_read_bytes(HostFile file, uint32_t count, void* destination);
uint8_t atom_read_u8(HostFile file);
uint16_t atom_read_u16(HostFile file);
uint32_t atom_read_u32(HostFile file);
uint64_t atom_read_u64(HostFile file);
FourCC atom_read_code(HostFile file);
void atom_skip(HostFile file, int32_t count);
int atom_at_end(HostFile file);
uint32_t atom_tell(HostFile file);
bool atom_seek(HostFile file, uint32_t position);
// A new NUL-terminated text of `count` bytes (caller frees with mem_free), or null.
char* atom_read_string(HostFile file, uint32_t count);
bool code_equal(FourCC a, FourCC b);
uint8_t atom_kind_of(FourCC code);
AtomHeader atom_read_header(HostFile file);
