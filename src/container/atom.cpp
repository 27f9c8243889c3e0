/*
 * Turns a ByteSource into MP4-style atoms: big-endian fields, atom headers, and a walk over the
 * atoms that lie side by side in a parent or a file. A walk starts with atom_children or
 * atom_file_children; atom_next_child then reads one header at a time and checks its size against
 * the bytes left. The source's position is the shared state: the walk never seeks, so the caller
 * must bring the source to the end of one child before asking for the next. Fixed-size reads
 * report no failure, since missing bytes become zeros.
 */
#include "container/atom.h"

#include <cstring>

#include "common/alloc.h"
#include "common/bytes.h"

namespace {

struct KindEntry {
  FourCC code;
  uint8_t kind;
};

constexpr FourCC kCopyrightSign = 0xA9;

// Puts the first file byte in the lowest bits, so that on a little-endian machine the value equals
// four file bytes copied straight into a FourCC: "nam" gives 0x6D616EA9.
constexpr FourCC copyright_code(const char (&text)[4]) {
  return kCopyrightSign | uint32_t{static_cast<uint8_t>(text[0])} << 8 |
         uint32_t{static_cast<uint8_t>(text[1])} << 16 |
         uint32_t{static_cast<uint8_t>(text[2])} << 24;
}

// Searched from the top in both directions, by code and by kind, and the first match wins, so a
// repeated code or kind would hide the later entry.
constexpr KindEntry kKinds[] = {
    {fourcc("moov"), kAtomMoov},       {fourcc("trak"), kAtomTrak},
    {fourcc("mdia"), kAtomMdia},       {fourcc("minf"), kAtomMinf},
    {fourcc("stbl"), kAtomStbl},       {fourcc("udta"), kAtomUdta},
    {fourcc("ilst"), kAtomIlst},       {copyright_code("nam"), kAtomNam},
    {copyright_code("ART"), kAtomArt}, {copyright_code("wrt"), kAtomWrt},
    {copyright_code("alb"), kAtomAlb}, {copyright_code("day"), kAtomDay},
    {copyright_code("too"), kAtomToo}, {copyright_code("cmt"), kAtomCmt},
    {copyright_code("gen"), kAtomGen}, {fourcc("trkn"), kAtomTrkn},
    {fourcc("disk"), kAtomDisk},       {fourcc("cpil"), kAtomCpil},
    {fourcc("gnre"), kAtomGnre},       {fourcc("tmpo"), kAtomTmpo},
    {fourcc("covr"), kAtomCovr},       {fourcc("ftyp"), kAtomFtyp},
    {fourcc("mdat"), kAtomMdat},       {fourcc("mdhd"), kAtomMdhd},
    {fourcc("hdlr"), kAtomHdlr},       {fourcc("stsd"), kAtomStsd},
    {fourcc("stts"), kAtomStts},       {fourcc("stsz"), kAtomStsz},
    {fourcc("stco"), kAtomStco},       {fourcc("stsc"), kAtomStsc},
    {fourcc("alac"), kAtomAlac},       {fourcc("co64"), kAtomCo64},
    {fourcc("tkhd"), kAtomTkhd},       {fourcc("wave"), kAtomWave},
    {fourcc("mvex"), kAtomMvex},       {fourcc("trex"), kAtomTrex},
    {fourcc("moof"), kAtomMoof},       {fourcc("traf"), kAtomTraf},
    {fourcc("tfhd"), kAtomTfhd},       {fourcc("trun"), kAtomTrun},
    {fourcc("meta"), kAtomMeta},       {fourcc("name"), kAtomName},
    {fourcc("data"), kAtomData},       {fourcc("edts"), kAtomEdts},
    {fourcc("elst"), kAtomElst},       {fourcc("mvhd"), kAtomMvhd},
};

// One source read of `N` bytes; bytes the source did not deliver read as zero.
template <uint32_t N>
void read_exact(const ByteSource* source, uint8_t (&buffer)[N]) {
  // The read's count is dropped, so clearing first keeps stack garbage out of the value: a 32-bit
  // field of which only 12 34 arrives reads as 0x12340000.
  std::memset(buffer, 0, N);
  (void)source_read(source, buffer, N);
}

}  // namespace

uint32_t atom_read_bytes(const ByteSource* source, uint32_t count, void* destination) {
  return source_read(source, destination, count);
}

uint8_t atom_read_u8(const ByteSource* source) {
  uint8_t b[1];
  read_exact(source, b);
  return b[0];
}

uint16_t atom_read_u16(const ByteSource* source) {
  uint8_t b[2];
  read_exact(source, b);
  return load_be16(b);
}

uint32_t atom_read_u32(const ByteSource* source) {
  uint8_t b[4];
  read_exact(source, b);
  return load_be32(b);
}

uint64_t atom_read_u64(const ByteSource* source) {
  uint8_t b[8];
  read_exact(source, b);
  return load_be64(b);
}

// Copies the bytes as they lie instead of loading them big-endian, because the table's codes are
// compared in that form.
FourCC atom_read_code(const ByteSource* source) {
  uint8_t b[4];
  read_exact(source, b);
  FourCC code;
  std::memcpy(&code, b, sizeof code);
  return code;
}

void atom_skip(const ByteSource* source, int64_t count) {
  // A negative count wraps in unsigned arithmetic and so moves back: position 100 with count -8
  // gives 92. A refused seek goes unreported.
  const uint64_t target = atom_tell(source) + static_cast<uint64_t>(count);
  (void)source_seek(source, target);
}

bool atom_at_end(const ByteSource* source) {
  return source_at_end(source);
}

uint64_t atom_tell(const ByteSource* source) {
  return source_position(source);
}

bool atom_seek(const ByteSource* source, uint64_t position) {
  return source_seek(source, position);
}

// Returns a zero-terminated block that the caller frees with mem_free, or null when memory runs
// out or fewer than `count` bytes arrive. A count of 0 gives an empty string.
char* atom_read_string(const ByteSource* source, uint32_t count) {
  // With the terminator added, this count would wrap to 0 where size_t has 32 bits.
  if (count == UINT32_MAX) return nullptr;
  // A long text grows with the bytes that came, so that one claiming more
  // than a source of unknown size holds costs no more than what it sent.
  constexpr uint32_t kStep = 64 * 1024;
  char* text = nullptr;
  uint32_t have = 0;
  do {
    // The block doubles once past the first step: a count of 200000 is read up to 65536, 131072,
    // then 200000. Comparing with count - have keeps have + step from overflowing.
    const uint32_t step = have > kStep ? have : kStep;
    const uint32_t next = count - have < step ? count : have + step;
    void* grown = mem_resize(text, size_t{next} + 1);
    // A failed resize leaves the old block with its owner, so it must be freed here.
    if (grown == nullptr) {
      mem_free(text);
      return nullptr;
    }
    text = static_cast<char*>(grown);
    if (next != have && source_read(source, text + have, next - have) != next - have) {
      mem_free(text);
      return nullptr;
    }
    have = next;
  } while (have < count);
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

// Gives 0 for a kind without a table entry, kAtomOther among them.
FourCC atom_code_of_kind(uint8_t kind) {
  for (const KindEntry& entry : kKinds) {
    if (entry.kind == kind) return entry.code;
  }
  return 0;
}

uint8_t atom_kind_of(FourCC code) {
  for (const KindEntry& entry : kKinds) {
    if (code_equal(entry.code, code)) return entry.kind;
  }
  return kAtomOther;
}

// Takes the size as stated, without checking it: it may be 0 or smaller than the header, and the
// caller has to judge it.
AtomHeader atom_read_header(const ByteSource* source) {
  uint8_t b[8];
  read_exact(source, b);
  AtomHeader header;
  header.size = load_be32(b);
  header.header_length = 8;
  FourCC code;
  std::memcpy(&code, b + 4, sizeof code);
  // The size counts the header too, so 1 can't be a real size; it marks a 64-bit size that follows
  // the code.
  if (header.size == 1) {
    header.size = atom_read_u64(source);
    header.header_length = 16;
  }
  header.kind = atom_kind_of(code);
  header.code = code;
  return header;
}

// Gives 0 at or past the end, where the subtraction would wrap to a huge count.
uint64_t atom_bytes_left(const ByteSource* source, uint64_t file_size) {
  const uint64_t position = atom_tell(source);
  return position < file_size ? file_size - position : 0;
}

// Child positions count from 0 at the start of the parent's body here, while atom_file_children
// counts from `start`.
AtomChildren atom_children(const ByteSource* source, uint64_t body_size, ChildRule rule) {
  return AtomChildren{source, body_size, 0, 0, rule, false, false};
}

AtomChildren atom_file_children(const ByteSource* source, uint64_t start, uint64_t body_size,
                                uint64_t file_size) {
  return AtomChildren{source, body_size, start, file_size, ChildRule::kFile, false, false};
}

// On true the source stands just after the child's header. False ends the walk for good; `damaged`
// tells a broken size from a plain end.
bool atom_next_child(AtomChildren* children, AtomChild* child) {
  if (children->left == 0 || children->damaged || children->ended) return false;
  if (children->left < 8) {
    children->damaged = true;
    return false;
  }
  const ByteSource* source = children->source;
  const bool file_level = children->rule == ChildRule::kFile;
  child->start = children->at;
  uint8_t header[8] = {};
  // A file that ends inside the size word has no atom left; one that ends
  // inside the code still has, to be judged by its size.
  if (atom_read_bytes(source, sizeof header, header) <= 4 && file_level) {
    children->ended = true;
    return false;
  }
  child->size = load_be32(header);
  std::memcpy(&child->code, header + 4, sizeof child->code);
  child->kind = atom_kind_of(child->code);
  child->header_length = 8;
  if (child->size == 1) {
    if (children->left < 16) {
      children->damaged = true;
      return false;
    }
    child->size = atom_read_u64(source);
    // At file level a size of 0 means the atom runs to the end: start 1000 in a file of 5000 bytes
    // gives 4000. With the file size unknown it stays 0 and is refused below, as it is inside a
    // parent.
    child->header_length = 16;
  } else if (child->size == 0 && file_level) {
    const uint64_t file_size = children->file_size;
    if (file_size != 0 && file_size != UINT64_MAX && child->start < file_size) {
      child->size = file_size - child->start;
    }
  }
  // Keeps the stated size, so that a caller can tell when the next step has cut the child.
  child->claimed = child->size;
  // A child claiming 500 bytes with 300 left becomes 300, which leaves nothing and makes it the
  // last.
  if (child->size > children->left && children->rule == ChildRule::kLastCut) {
    child->size = children->left;
  }
  // Guarantees that the subtractions here and in atom_skip_child can't wrap, and that each step
  // moves forward.
  if (child->size < child->header_length || child->size > children->left) {
    children->damaged = true;
    return false;
  }
  children->left -= child->size;
  children->at += child->size;
  return true;
}

// The source keeps a pointer to `bytes`, which must outlive it; copies of the source share one
// position.
ByteSource atom_bytes_source(AtomBytes* bytes) {
  ByteSource source{};
  source.context = bytes;
  source.read = [](void* context, void* buffer, uint32_t count) {
    auto* b = static_cast<AtomBytes*>(context);
    // The position never passes the size, as long as it starts within it, so this difference can't
    // wrap.
    const uint32_t n = count < b->size - b->position ? count : b->size - b->position;
    std::memcpy(buffer, b->data + b->position, n);
    b->position += n;
    return n;
  };
  source.seek = [](void* context, uint64_t position) {
    auto* b = static_cast<AtomBytes*>(context);
    // Compared in 64 bits before narrowing, so a large position can't wrap into range. Seeking
    // exactly to the end is allowed.
    if (position > b->size) return false;
    b->position = static_cast<uint32_t>(position);
    return true;
  };
  source.position = [](void* context) -> uint64_t {
    return static_cast<AtomBytes*>(context)->position;
  };
  source.size = [](void* context) -> uint64_t { return static_cast<AtomBytes*>(context)->size; };
  source.at_end = [](void* context) {
    auto* b = static_cast<AtomBytes*>(context);
    return b->position >= b->size;
  };
  return source;
}

// Correct only while the source still stands just after the child's header, before any of its body
// is read.
void atom_skip_child(const ByteSource* source, const AtomChild& child) {
  atom_skip(source, static_cast<int64_t>(child.size - child.header_length));
}
