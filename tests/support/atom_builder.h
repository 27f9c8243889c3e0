// Building MP4 atom trees in tests, and a host file over a byte buffer.
//
// An Atom is a code, a payload written right after its header, and children
// written after the payload; sizes are computed when it is serialised, unless
// the test forces a size field of its own to model a broken file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_source.h"
#include "host/binding.h"
#include "zova/host_table.h"

using Bytes = std::vector<uint8_t>;

// Big-endian byte writer for payloads.
class ByteWriter {
 public:
  ByteWriter& u8(uint32_t v);
  ByteWriter& u16(uint32_t v);
  ByteWriter& u32(uint32_t v);
  ByteWriter& u64(uint64_t v);
  // Four bytes of `code` as written ("\xA9nam" for the copyright-sign codes).
  ByteWriter& code(const std::string& code);
  ByteWriter& text(const std::string& text);
  ByteWriter& bytes(const Bytes& more);
  ByteWriter& zeros(size_t count);
  const Bytes& get() const { return bytes_; }
  operator Bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

struct Atom {
  std::string code;
  Bytes payload;
  std::vector<Atom> children;
  bool wide = false;                      // 16-byte header: size field 1 and a 64-bit size
  std::optional<uint64_t> size_field;     // written instead of the true size
  std::optional<uint32_t> size_field_32;  // for wide atoms: the 32-bit field instead of 1

  uint64_t length() const;  // bytes serialize() produces
  Bytes serialize() const;
  void serialize_into(Bytes* out) const;
};

Atom leaf(const std::string& code, Bytes payload = {});
Atom box(const std::string& code, std::vector<Atom> children);
// The same atom with its size field forced to `size` (the bytes stay as built).
Atom with_size(Atom atom, uint64_t size);
Atom wide(Atom atom);
Bytes serialize_all(const std::vector<Atom>& atoms);

// --- Pieces of an M4A file -------------------------------------------------

// The 24-byte ALAC configuration record.
Bytes alac_config(uint32_t frame_length = 4096, uint8_t bits = 16, uint8_t channels = 2,
                  uint32_t rate = 44100);
// One sample description entry (a size-prefixed record like an atom) with the
// given format and, after its 36-byte fixed part, `extension` (for ALAC the
// "alac" atom holding the configuration).
Atom sample_entry(const std::string& format, uint16_t channels, uint16_t bits, uint32_t rate,
                  const Bytes& extension);
Atom alac_entry(uint16_t channels = 2, uint16_t bits = 16, uint32_t rate = 44100,
                uint32_t frame_length = 4096);
Atom stsd(std::vector<Atom> entries);
Atom stts(const std::vector<std::pair<uint32_t, uint32_t>>& count_duration);
Atom stsz_table(const std::vector<uint32_t>& sizes);
Atom stsz_constant(uint32_t size, uint32_t count);
Atom stco(const std::vector<uint32_t>& offsets);
Atom stsc();
Atom hdlr(const std::string& type = "soun", const std::string& name = "SoundHandler");
Atom mdhd();
Atom tkhd();
Atom mvhd();
Atom ftyp(const std::string& brand = "M4A ");

// trak > mdia > (mdhd, hdlr, minf > (smhd, stbl > `tables`)).
Atom track(std::vector<Atom> tables);
// The usual tables of an ALAC track: stsd, stts, stsc, stsz, stco.
std::vector<Atom> alac_tables(const std::vector<uint32_t>& sizes, uint32_t chunk_offset,
                              uint32_t frame_length = 4096);

// Metadata items: udta > meta (version word) > (hdlr, ilst > items).
Atom data_atom(const Bytes& payload, uint32_t type = 1);
Atom name_atom(const std::string& name);
Atom item(const std::string& code, std::vector<Atom> children);
Atom text_item(const std::string& code, const std::string& text);
Atom ilst(std::vector<Atom> items);
Atom meta(std::vector<Atom> children);
Atom udta_with_items(std::vector<Atom> items);

// --- A host file over memory -------------------------------------------------

// The host's file operations over a byte buffer, with knobs for the ways a
// real source can differ and a guard against walks that never end: after
// `call_limit` host calls the file reads as ended and runaway() turns true.
class MemoryFile {
 public:
  explicit MemoryFile(Bytes bytes);

  HostFile handle() { return reinterpret_cast<HostFile>(this); }
  // The same file as the byte source the parsers read, without any host.
  ByteSource source();
  uint64_t position() const { return position_; }
  const Bytes& bytes() const { return bytes_; }

  bool refuse_seeks_past_end = true;
  std::optional<uint64_t> reported_size;  // what mode 2 answers instead of the size
  uint32_t flags = 0;
  uint64_t call_limit = 20'000'000;

  bool runaway() const { return calls_ > call_limit; }
  uint64_t calls() const { return calls_; }
  // The lowest position any read started at.
  uint64_t lowest_read() const { return lowest_read_; }

  static MemoryFile* from(HostFile file) { return reinterpret_cast<MemoryFile*>(file); }
  uint32_t read(void* buffer, uint32_t count);
  int32_t seek(uint64_t target);
  uint64_t get_position(uint32_t mode);
  int32_t at_end();

 private:
  bool count_call() { return ++calls_ > call_limit; }

  Bytes bytes_;
  uint64_t position_ = 0;
  uint64_t calls_ = 0;
  uint64_t lowest_read_ = UINT64_MAX;
};

// A host table whose file operations serve MemoryFile handles.
const HostFunctionTable* memory_host_table();

// Points the add-on's host binding at the memory host for one scope. Inline,
// so that only programs that link the binding refer to it.
class MemoryHostScope {
 public:
  MemoryHostScope() : saved_(host_table) { host_table = memory_host_table(); }
  ~MemoryHostScope() { host_table = saved_; }
  MemoryHostScope(const MemoryHostScope&) = delete;
  MemoryHostScope& operator=(const MemoryHostScope&) = delete;

 private:
  const HostFunctionTable* saved_;
};
