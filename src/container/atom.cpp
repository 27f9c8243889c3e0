#include "container/atom.h"

#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"
#include "host/binding.h"

namespace {

struct KindEntry {
  FourCC code;
  uint8_t kind;
};

constexpr FourCC kCopyrightSign = 0xA9;

constexpr FourCC copyright_code(const char (&text)[4]) {
  return kCopyrightSign | uint32_t{static_cast<uint8_t>(text[0])} << 8 |
         uint32_t{static_cast<uint8_t>(text[1])} << 16 |
         uint32_t{static_cast<uint8_t>(text[2])} << 24;
}

constexpr KindEntry kKinds[] = {
    {fourcc("moov"), kAtomMoov},       {fourcc("trak"), kAtomTrak},
    {fourcc("edts"), kAtomEdts},       {fourcc("mdia"), kAtomMdia},
    {fourcc("minf"), kAtomMinf},       {fourcc("stbl"), kAtomStbl},
    {fourcc("udta"), kAtomUdta},       {fourcc("ilst"), kAtomIlst},
    {copyright_code("nam"), kAtomNam}, {copyright_code("ART"), kAtomArt},
    {copyright_code("wrt"), kAtomWrt}, {copyright_code("alb"), kAtomAlb},
    {copyright_code("day"), kAtomDay}, {copyright_code("too"), kAtomToo},
    {copyright_code("cmt"), kAtomCmt}, {copyright_code("gen"), kAtomGen},
    {fourcc("trkn"), kAtomTrkn},       {fourcc("disk"), kAtomDisk},
    {fourcc("cpil"), kAtomCpil},       {fourcc("gnre"), kAtomGnre},
    {fourcc("tmpo"), kAtomTmpo},       {fourcc("covr"), kAtomCovr},
    {fourcc("drms"), kAtomDrms},       {fourcc("sinf"), kAtomSinf},
    {fourcc("schi"), kAtomSchi},       {fourcc("ftyp"), kAtomFtyp},
    {fourcc("mdat"), kAtomMdat},       {fourcc("mvhd"), kAtomMvhd},
    {fourcc("tkhd"), kAtomMvhd},       {fourcc("tref"), kAtomTref},
    {fourcc("mdhd"), kAtomMdhd},       {fourcc("vmhd"), kAtomVmhd},
    {fourcc("smhd"), kAtomSmhd},       {fourcc("hmhd"), kAtomHmhd},
    {fourcc("stsd"), kAtomStsd},       {fourcc("stts"), kAtomStts},
    {fourcc("stsz"), kAtomStsz},       {fourcc("stz2"), kAtomStz2},
    {fourcc("stco"), kAtomStco},       {fourcc("stsc"), kAtomStsc},
    {fourcc("mp4a"), kAtomMp4a},       {fourcc("mp4v"), kAtomMp4v},
    {fourcc("mp4s"), kAtomMp4s},       {fourcc("esds"), kAtomEsds},
    {fourcc("meta"), kAtomMeta},       {fourcc("name"), kAtomName},
    {fourcc("data"), kAtomData},       {fourcc("ctts"), kAtomCtts},
    {fourcc("frma"), kAtomFrma},       {fourcc("iviv"), kAtomIviv},
    {fourcc("priv"), kAtomPriv},       {fourcc("user"), kAtomUser},
    {fourcc("key "), kAtomKey},        {fourcc("free"), kAtomOther},
    {fourcc("skip"), kAtomOther},
};
static_assert(sizeof kKinds / sizeof kKinds[0] == 55);

// One host read of `N` bytes; bytes the host did not deliver read as zero.
template <uint32_t N>
void read_exact(HostFile file, uint8_t (&buffer)[N]) {
  std::memset(buffer, 0, N);
  (void)host_table->file_read(file, buffer, N);
}

}  // namespace

uint32_t atom_read_bytes(HostFile file, uint32_t count, void* destination) {
  return host_table->file_read(file, destination, count);
}

uint8_t atom_read_u8(HostFile file) {
  uint8_t b[1];
  read_exact(file, b);
  return b[0];
}

uint16_t atom_read_u16(HostFile file) {
  uint8_t b[2];
  read_exact(file, b);
  return load_be16(b);
}

uint32_t atom_read_u32(HostFile file) {
  uint8_t b[4];
  read_exact(file, b);
  return load_be32(b);
}

uint64_t atom_read_u64(HostFile file) {
  uint8_t b[8];
  read_exact(file, b);
  return load_be64(b);
}

FourCC atom_read_code(HostFile file) {
  uint8_t b[4];
  read_exact(file, b);
  FourCC code;
  std::memcpy(&code, b, sizeof code);
  return code;
}

void atom_skip(HostFile file, int32_t count) {
  const uint32_t target = atom_tell(file) + static_cast<uint32_t>(count);
  (void)host_table->file_seek(file, target);
}

int atom_at_end(HostFile file) {
  return host_table->file_at_end(file) != 0 ? 1 : 0;
}

uint32_t atom_tell(HostFile file) {
  return static_cast<uint32_t>(host_table->file_get_position(file, zova::kPositionCurrent));
}

bool atom_seek(HostFile file, uint32_t position) {
  return host_table->file_seek(file, position) != 0;
}

char* atom_read_string(HostFile file, uint32_t count) {
  if (count == UINT32_MAX) return nullptr;
  auto* text = static_cast<char*>(mem_alloc(size_t{count} + 1));
  if (text == nullptr) return nullptr;
  if (count != 0 && host_table->file_read(file, text, count) != count) {
    mem_free(text);
    return nullptr;
  }
  text[count] = '\0';
  return text;
}

bool code_equal(FourCC a, FourCC b) {
  uint8_t x[4];
  uint8_t y[4];
  std::memcpy(x, &a, 4);
  std::memcpy(y, &b, 4);
  return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3];
}

uint8_t atom_kind_of(FourCC code) {
  for (const KindEntry& entry : kKinds) {
    if (code_equal(entry.code, code)) return entry.kind;
  }
  return kAtomOther;
}

AtomHeader atom_read_header(HostFile file) {
  uint8_t b[8];
  read_exact(file, b);
  AtomHeader header;
  header.size = load_be32(b);
  header.header_length = 8;
  FourCC code;
  std::memcpy(&code, b + 4, sizeof code);
  if (header.size == 1) {
    header.size = atom_read_u64(file);
    header.header_length = 16;
  }
  header.kind = atom_kind_of(code);
  header.code = code;
  return header;
}
