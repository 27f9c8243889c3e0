/*
 * Lays out the head of an ALAC CAF file, from the "caff" header to the edit count of the "data"
 * chunk; the audio itself is left to the caller. One pass over the packets totals the table and
 * audio bytes, then the same layout routine runs either with no output, to measure, or into the
 * caller's memory. Validation comes first in each public call, because the layout code reads the
 * configuration and pairs without checking them.
 */
#include "container/caf_writer.h"

#include <cstring>

#include "container/writer_bytes.h"

namespace {

constexpr uint32_t kConfigSize = 24;
constexpr uint32_t kLayoutAtomSize = 24;
constexpr uint32_t kDescSize = 32;
constexpr uint32_t kTableHeadSize = 24;
constexpr uint32_t kEditCountSize = 4;

uint32_t packet_size(const CafStream& s, uint64_t packet) {
  return s.packet_sizes != nullptr ? s.packet_sizes[packet] : s.max_packet_bytes;
}

uint32_t varint_size(uint32_t value) {
  uint32_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Seven bits a byte, highest group first, with the top bit set on all but the last byte: 300
// becomes 0x82 0x2C. Five bytes hold any 32-bit value.
void varint(WriterBytes* o, uint32_t value) {
  uint8_t b[5];
  const uint32_t n = varint_size(value);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t shift = 7 * (n - 1 - i);
    b[i] = static_cast<uint8_t>(((value >> shift) & 0x7F) | (i + 1 < n ? 0x80 : 0));
  }
  o->bytes(b, n);
}

void chunk_header(WriterBytes* o, const char (&type)[5], uint64_t size) {
  o->code(fourcc(type));
  o->u64(size);
}

// Must match what head() writes for "info": the 4-byte pair count, then each text with its NUL.
uint64_t pairs_size(const CafStream& s) {
  uint64_t size = 4;
  for (uint32_t i = 0; i < s.pair_count; ++i)
    size += std::strlen(s.pairs[i].key) + 1 + std::strlen(s.pairs[i].value) + 1;
  return size;
}

struct Sizes {
  uint64_t table;  // the packet table's body
  uint64_t audio;  // the packets' bytes together
};

Sizes sizes_of(const CafStream& s) {
  Sizes z{kTableHeadSize, 0};
  for (uint64_t i = 0; i < s.packet_count; ++i) {
    z.table += varint_size(packet_size(s, i));
    z.audio += packet_size(s, i);
  }
  return z;
}

// Everything but the "free" chunk, in file order, so that one walk gives the
// bare size and the bytes.
void head(WriterBytes* o, const CafStream& s, const Sizes& z) {
  o->code(fourcc("caff"));
  o->u16(1);  // version
  o->u16(0);  // flags

  chunk_header(o, "desc", kDescSize);
  uint64_t rate_bits = 0;
  const auto rate = static_cast<double>(s.sample_rate);
  std::memcpy(&rate_bits, &rate, sizeof rate_bits);
  o->u64(rate_bits);
  o->code(fourcc("alac"));
  // ALAC's format flags name the source's depth, 1 to 4 for 16 to 32 bits.
  o->u32(s.sample_size == 16 ? 1 : s.sample_size == 20 ? 2 : s.sample_size == 24 ? 3 : 4);
  o->u32(0);  // bytes per packet: they vary
  o->u32(s.frame_length);
  o->u32(s.channels);
  o->u32(0);  // bits per channel: none for a compressed format

  if (s.config_size > kConfigSize) {
    // The layout tag, no bitmap and no descriptions: the atom's body after
    // its version word.
    chunk_header(o, "chan", 12);
    // Skips the 24 configuration bytes and the atom's size, code and version word (12 bytes).
    // valid_shape() has tied the 48-byte configuration to more than 2 channels, so bytes 36 to 47
    // exist.
    o->bytes(s.config + kConfigSize + 12, 12);
  }

  // The configuration, with its layout atom for 3 to 8 channels, as Apple's
  // cookie holds it.
  chunk_header(o, "kuki", s.config_size);
  o->bytes(s.config, s.config_size);

  if (s.pair_count > 0) {
    chunk_header(o, "info", pairs_size(s));
    o->u32(s.pair_count);
    for (uint32_t i = 0; i < s.pair_count; ++i) {
      o->bytes(s.pairs[i].key, std::strlen(s.pairs[i].key) + 1);
      o->bytes(s.pairs[i].value, std::strlen(s.pairs[i].value) + 1);
    }
  }

  chunk_header(o, "pakt", z.table);
  o->u64(s.packet_count);
  o->u64(s.samples);
  o->u32(0);  // priming frames
  // Frames the last packet lacks: 3 packets of 4096 holding 10000 samples give 12288 - 10000 =
  // 2288. valid_shape() keeps this below frame_length, so the cast loses nothing.
  o->u32(static_cast<uint32_t>(s.packet_count * s.frame_length - s.samples));
  if (o->out == nullptr) {
    // When only measuring, the sizes were already summed by sizes_of(); the table's 24 fixed bytes
    // were counted by the four writes above.
    o->at += z.table - kTableHeadSize;
  } else {
    for (uint64_t i = 0; i < s.packet_count; ++i) varint(o, packet_size(s, i));
  }
}

uint64_t bare_size(const CafStream& s, const Sizes& z) {
  WriterBytes o{nullptr, 0, 0, false};
  head(&o, s, z);
  return o.at + kCafChunkHeaderSize + kEditCountSize;
}

bool valid_shape(const CafStream& s) {
  if (s.channels < 1 || s.channels > 8 || s.sample_rate == 0 || s.frame_length == 0) return false;
  if (s.sample_size != 16 && s.sample_size != 20 && s.sample_size != 24 && s.sample_size != 32)
    return false;
  if (s.config == nullptr ||
      s.config_size != (s.channels > 2 ? kConfigSize + kLayoutAtomSize : kConfigSize))
    return false;
  if (s.packet_count == 0 || s.packet_count > UINT32_MAX) return false;
  // The count is at least 1 here, so the subtraction cannot wrap, and at most 32 bits, so the
  // product fits in 64.
  const uint64_t before_last = (s.packet_count - 1) * uint64_t{s.frame_length};
  if (s.samples <= before_last || s.samples - before_last > s.frame_length) return false;
  for (uint32_t i = 0; i < s.pair_count; ++i) {
    if (s.pairs[i].key == nullptr || s.pairs[i].key[0] == 0 || s.pairs[i].value == nullptr)
      return false;
  }
  return s.pair_count == 0 || s.pairs != nullptr;
}

}  // namespace

bool caf_stream_valid(const CafStream& s) {
  if (!valid_shape(s) || (s.packet_sizes == nullptr && s.max_packet_bytes == 0)) return false;
  if (s.room == 0) return true;
  const uint64_t bare = bare_size(s, sizes_of(s));
  // A gap of 1 to 11 bytes cannot hold a "free" header. With a bare size of 1000, rooms of 1000
  // and 1012 pass, 1005 does not.
  return s.room == bare || s.room >= bare + kCafChunkHeaderSize;
}

uint64_t caf_head_size(const CafStream& s) {
  if (!caf_stream_valid(s)) return 0;
  return s.room != 0 ? s.room : bare_size(s, sizes_of(s));
}

uint64_t caf_head_room(const CafStream& s) {
  CafStream bound = s;
  bound.packet_sizes = nullptr;
  bound.room = 0;
  // With the sizes dropped, a zero max_packet_bytes fails here and the room is 0.
  if (!caf_stream_valid(bound)) return 0;
  // The "free" chunk's header always fits, whatever the table leaves.
  return bare_size(bound, sizes_of(bound)) + kCafChunkHeaderSize;
}

bool caf_write_head(const CafStream& s, uint8_t* out, uint64_t capacity) {
  if (!caf_stream_valid(s) || out == nullptr) return false;
  const Sizes z = sizes_of(s);
  WriterBytes o{out, capacity, 0, false};
  head(&o, s, z);
  const uint64_t bare = o.at + kCafChunkHeaderSize + kEditCountSize;
  if (s.room > bare) {
    // Makes the "data" header and edit count end exactly at `room`, where the first packet goes.
    // The body may be empty.
    const uint64_t free_body = s.room - bare - kCafChunkHeaderSize;
    chunk_header(&o, "free", free_body);
    o.zeros(free_body);
  }
  chunk_header(&o, "data", kEditCountSize + z.audio);
  o.u32(0);  // edit count
  return !o.overflow;
}
