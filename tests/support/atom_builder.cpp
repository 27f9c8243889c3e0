/*
 * Builds MP4 atom trees in memory, turns them into bytes and serves bytes back as a file.
 * ByteWriter appends big-endian fields, the helper functions place them in Atom payloads, and
 * serialising walks the tree: header, payload, then children. Sizes are worked out during that
 * walk, so a tree can still be changed until then. MemoryFile reads a buffer through either a
 * ByteSource or the host function table; both routes end in the same member functions and share
 * one position and one call counter.
 */
#include "support/atom_builder.h"

#include <algorithm>
#include <cstring>

// Keeps only the low eight bits; the wider writers rely on this and pass shifted values without
// masking them. u16(0x1234) appends 12, then 34.
ByteWriter& ByteWriter::u8(uint32_t v) {
  bytes_.push_back(static_cast<uint8_t>(v));
  return *this;
}

ByteWriter& ByteWriter::u16(uint32_t v) {
  return u8(v >> 8).u8(v);
}

ByteWriter& ByteWriter::u32(uint32_t v) {
  return u16(v >> 16).u16(v);
}

ByteWriter& ByteWriter::u64(uint64_t v) {
  return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v));
}

// Pads a short code with spaces and drops what follows the fourth byte, so the field keeps its
// width and later fields keep their offsets: "mp4" is written as "mp4 ".
ByteWriter& ByteWriter::code(const std::string& code) {
  for (size_t i = 0; i < 4; ++i) u8(i < code.size() ? static_cast<uint8_t>(code[i]) : ' ');
  return *this;
}

ByteWriter& ByteWriter::text(const std::string& text) {
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return *this;
}

ByteWriter& ByteWriter::bytes(const Bytes& more) {
  bytes_.insert(bytes_.end(), more.begin(), more.end());
  return *this;
}

ByteWriter& ByteWriter::zeros(size_t count) {
  bytes_.insert(bytes_.end(), count, 0);
  return *this;
}

// Counts the bytes really written and ignores forced size fields, so a parent stays correct around
// a child with a false size. A leaf with a 4-byte payload is 12 long, and a box around it 20.
uint64_t Atom::length() const {
  uint64_t total = (wide ? 16 : 8) + payload.size();
  for (const Atom& child : children) total += child.length();
  return total;
}

void Atom::serialize_into(Bytes* out) const {
  const uint64_t size = size_field.value_or(length());
  ByteWriter header;
  if (wide) {
    // The 32-bit field holds 1 to say that the real size follows the code as 64 bits.
    // size_field_32 replaces that marker, while size_field replaces the 64-bit size.
    header.u32(size_field_32.value_or(1)).code(code).u64(size);
  } else {
    // Only the low 32 bits of the size are written here, so a larger forced size needs a wide
    // atom.
    header.u32(static_cast<uint32_t>(size)).code(code);
  }
  out->insert(out->end(), header.get().begin(), header.get().end());
  out->insert(out->end(), payload.begin(), payload.end());
  for (const Atom& child : children) child.serialize_into(out);
}

Bytes Atom::serialize() const {
  Bytes out;
  serialize_into(&out);
  return out;
}

Atom leaf(const std::string& code, Bytes payload) {
  Atom atom;
  atom.code = code;
  atom.payload = std::move(payload);
  return atom;
}

Atom box(const std::string& code, std::vector<Atom> children) {
  Atom atom;
  atom.code = code;
  atom.children = std::move(children);
  return atom;
}

Atom with_size(Atom atom, uint64_t size) {
  atom.size_field = size;
  return atom;
}

// Adds eight header bytes, which the parents pick up because lengths are computed at
// serialisation.
Atom wide(Atom atom) {
  atom.wide = true;
  return atom;
}

Bytes serialize_all(const std::vector<Atom>& atoms) {
  Bytes out;
  for (const Atom& atom : atoms) atom.serialize_into(&out);
  return out;
}

// This order puts the sample size at byte 5, the channels at 9 and the rate at 20, the offsets
// audio_fixtures.h names for patching a file.
Bytes alac_config(uint32_t frame_length, uint8_t bits, uint8_t channels, uint32_t rate) {
  return ByteWriter()
      .u32(frame_length)
      .u8(0)  // compatible version
      .u8(bits)
      .u8(40)  // history multiplier
      .u8(10)  // initial history
      .u8(14)  // rice limit
      .u8(channels)
      .u16(255)  // maximum run
      .u32(0)    // maximum frame bytes
      .u32(0)    // average bit rate
      .u32(rate);
}

// The rate field is 16.16 fixed point, so only the low 16 bits of the rate fit: 96000 is written
// as 30464. The ALAC configuration carries the rate in 32 bits.
Atom sample_entry(const std::string& format, uint16_t channels, uint16_t bits, uint32_t rate,
                  const Bytes& extension) {
  return leaf(format, ByteWriter()
                          .zeros(6)
                          .u16(1)  // data reference index
                          .u16(0)
                          .u32(0)
                          .u16(0)
                          .u16(channels)
                          .u16(bits)
                          .u16(0)
                          .u16(0)
                          .u16(rate & 0xFFFF)
                          .u16(0)
                          .bytes(extension));
}

Atom alac_entry(uint16_t channels, uint16_t bits, uint32_t rate, uint32_t frame_length) {
  // The inner atom is 36 bytes: 8 of header, a 4-byte version word and the 24-byte configuration.
  // find_alac_config looks for that size.
  const Atom alac =
      leaf("alac", ByteWriter().u32(0).bytes(alac_config(frame_length, static_cast<uint8_t>(bits),
                                                         static_cast<uint8_t>(channels), rate)));
  return sample_entry("alac", channels, bits, rate, alac.serialize());
}

Atom stsd(std::vector<Atom> entries) {
  Atom atom = box("stsd", std::move(entries));
  // The version word and entry count go in the payload because it is written before the children.
  // The count comes from atom.children, since `entries` has been moved from.
  atom.payload = ByteWriter().u32(0).u32(static_cast<uint32_t>(atom.children.size()));
  return atom;
}

Atom stts(const std::vector<std::pair<uint32_t, uint32_t>>& count_duration) {
  ByteWriter w;
  w.u32(0).u32(static_cast<uint32_t>(count_duration.size()));
  for (const auto& [count, duration] : count_duration) w.u32(count).u32(duration);
  return leaf("stts", w);
}

// The zero in the second word says that the samples differ in size and a table of sizes follows.
Atom stsz_table(const std::vector<uint32_t>& sizes) {
  ByteWriter w;
  w.u32(0).u32(0).u32(static_cast<uint32_t>(sizes.size()));
  for (uint32_t size : sizes) w.u32(size);
  return leaf("stsz", w);
}

// A nonzero common size stands for the whole table, so no sizes follow. A `size` of 0 would
// announce a table that is not written.
Atom stsz_constant(uint32_t size, uint32_t count) {
  return leaf("stsz", ByteWriter().u32(0).u32(size).u32(count));
}

Atom stco(const std::vector<uint32_t>& offsets) {
  ByteWriter w;
  w.u32(0).u32(static_cast<uint32_t>(offsets.size()));
  for (uint32_t offset : offsets) w.u32(offset);
  return leaf("stco", w);
}

Atom stsc() {
  return leaf("stsc", ByteWriter().u32(0).u32(1).u32(1).u32(1).u32(1));
}

// The name is stored as one length byte and its text, so it must not exceed 255 bytes; an empty
// name leaves just a zero byte.
Atom hdlr(const std::string& type, const std::string& name) {
  return leaf("hdlr", ByteWriter()
                          .u32(0)
                          .u32(0)
                          .code(type)
                          .u32(0)
                          .u32(0)
                          .u32(0)
                          .u8(static_cast<uint32_t>(name.size()))
                          .text(name));
}

// The time scale is 44100 and the duration 0, whatever rate the sample entry states.
Atom mdhd() {
  return leaf("mdhd", ByteWriter().u32(0).u32(0).u32(0).u32(44100).u32(0).u16(0x55C4).u16(0));
}

Atom tkhd() {
  return leaf("tkhd", ByteWriter().u32(7).zeros(80));
}

Atom mvhd() {
  return leaf("mvhd", ByteWriter().u32(0).zeros(96));
}

Atom ftyp(const std::string& brand) {
  return leaf("ftyp", ByteWriter().code(brand).u32(0).code("M4A ").code("mp42").code("isom"));
}

Atom track(std::vector<Atom> tables) {
  return box("trak", {tkhd(), box("mdia", {mdhd(), hdlr(),
                                           box("minf", {leaf("smhd", ByteWriter().u32(0).u32(0)),
                                                        box("stbl", std::move(tables))})})});
}

// `frame_length` goes into both the configuration and the single stts entry, which gives each
// sample the same duration, so the two agree.
std::vector<Atom> alac_tables(const std::vector<uint32_t>& sizes, uint32_t chunk_offset,
                              uint32_t frame_length) {
  return {stsd({alac_entry(2, 16, 44100, frame_length)}),
          stts({{static_cast<uint32_t>(sizes.size()), frame_length}}), stsc(), stsz_table(sizes),
          stco({chunk_offset})};
}

Atom data_atom(const Bytes& payload, uint32_t type) {
  return leaf("data", ByteWriter().u32(type).u32(0).bytes(payload));
}

Atom name_atom(const std::string& name) {
  return leaf("name", ByteWriter().u32(0).text(name));
}

Atom item(const std::string& code, std::vector<Atom> children) {
  return box(code, std::move(children));
}

Atom text_item(const std::string& code, const std::string& text) {
  return item(code, {data_atom(Bytes(text.begin(), text.end()))});
}

Atom ilst(std::vector<Atom> items) {
  return box("ilst", std::move(items));
}

// The version word sits in the payload so that it comes between the header and the first child.
Atom meta(std::vector<Atom> children) {
  Atom atom = box("meta", std::move(children));
  atom.payload = ByteWriter().u32(0);
  return atom;
}

Atom udta_with_items(std::vector<Atom> items) {
  return box("udta", {meta({hdlr("mdir", ""), ilst(std::move(items))})});
}

// --- MemoryFile ----------------------------------------------------------------

MemoryFile::MemoryFile(Bytes bytes) : bytes_(std::move(bytes)) {}

uint32_t MemoryFile::read(void* buffer, uint32_t count) {
  // This test also keeps the subtraction below from wrapping, as the position may lie past the end
  // when such seeks are allowed. Near the end a read is short: with 10 bytes and position 8, a
  // request for 4 delivers 2.
  if (count_call() || position_ >= bytes_.size()) return 0;
  lowest_read_ = std::min(lowest_read_, position_);
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, bytes_.size() - position_));
  if (n != 0) std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

// The end itself is a valid target. A refused seek leaves the position unchanged.
int32_t MemoryFile::seek(uint64_t target) {
  if (count_call()) return 0;
  if (target > bytes_.size() && refuse_seeks_past_end) return 0;
  position_ = target;
  return 1;
}

uint64_t MemoryFile::get_position(uint32_t mode) {
  // The call is counted but still answered after the limit, unlike the other operations. A false
  // reported_size changes only this answer; reads stay bounded by the real buffer.
  count_call();
  switch (mode) {
    case zova::kPositionCurrent:
      return position_;
    case zova::kPositionSize:
      return reported_size.value_or(bytes_.size());
    case zova::kPositionDownloaded:
      return bytes_.size();
    default:
      return 0;
  }
}

int32_t MemoryFile::at_end() {
  if (count_call()) return 1;
  return position_ >= bytes_.size() ? 1 : 0;
}

// The lambdas capture nothing and find the file through the context pointer, so this object must
// outlive the source and stay at the same address.
ByteSource MemoryFile::source() {
  ByteSource s{};
  s.context = this;
  s.read = [](void* c, void* buffer, uint32_t count) {
    return static_cast<MemoryFile*>(c)->read(buffer, count);
  };
  s.seek = [](void* c, uint64_t target) { return static_cast<MemoryFile*>(c)->seek(target) != 0; };
  s.position = [](void* c) {
    return static_cast<MemoryFile*>(c)->get_position(zova::kPositionCurrent);
  };
  s.size = [](void* c) { return static_cast<MemoryFile*>(c)->get_position(zova::kPositionSize); };
  s.at_end = [](void* c) { return static_cast<MemoryFile*>(c)->at_end() != 0; };
  return s;
}

namespace {

// Handles are plain MemoryFile pointers, so these functions accept only what handle() returned.
uint32_t memory_read(HostFile file, void* buffer, uint32_t count) {
  return MemoryFile::from(file)->read(buffer, count);
}
int32_t memory_seek(HostFile file, uint64_t position) {
  return MemoryFile::from(file)->seek(position);
}
uint64_t memory_position(HostFile file, uint32_t mode) {
  return MemoryFile::from(file)->get_position(mode);
}
int32_t memory_at_end(HostFile file) {
  return MemoryFile::from(file)->at_end();
}
uint32_t memory_flags(HostFile file) {
  return MemoryFile::from(file)->flags;
}
void memory_set_error(int32_t) {}

HostFunctionTable make_table() {
  HostFunctionTable table;
  // Entries not assigned below stay null, so code run against this table may call only these six
  // functions.
  std::memset(&table, 0, sizeof table);
  table.set_error = &memory_set_error;
  table.file_read = &memory_read;
  table.file_seek = &memory_seek;
  table.file_get_position = &memory_position;
  table.file_at_end = &memory_at_end;
  table.file_get_flags = &memory_flags;
  return table;
}

}  // namespace

const HostFunctionTable* memory_host_table() {
  // Built on the first call and kept for the whole program, so the pointer may be stored.
  static const HostFunctionTable table = make_table();
  return &table;
}
