/*
 * Builds CAF files chunk by chunk for tests and takes such files apart again. The builders return
 * a CafChunk holding a type and a body, and caf_file writes the eight-byte file header and appends
 * each chunk's serialized form. In the other direction, caf_chunk_places walks the chunk headers
 * with bounds checks and tolerates stated sizes that are wrong, while caf_parts expects a
 * well-formed file and splits its audio into packets by the packet table.
 */
#include "support/caf_builder.h"

#include <cstring>

#include "common/bytes.h"

namespace {

// Reads eight bytes, most significant first, with no bounds check: at + 8 must lie within b.
uint64_t load64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

}  // namespace

Bytes CafChunk::serialize() const {
  // A given size_field replaces only the number in the header. The whole body is still appended,
  // so the stated size can be too small, too large or negative.
  const int64_t size = size_field.value_or(static_cast<int64_t>(body.size()));
  Bytes out = ByteWriter().code(type).u64(static_cast<uint64_t>(size));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes caf_file(const std::vector<CafChunk>& chunks) {
  Bytes out = ByteWriter().code("caff").u16(1).u16(0);
  for (const CafChunk& c : chunks) {
    const Bytes b = c.serialize();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

CafChunk caf_desc(double rate, uint32_t frames_per_packet, uint32_t channels, uint32_t bits,
                  const std::string& format, uint32_t flags) {
  uint64_t rate_bits = 0;
  // Copying the bit pattern keeps the rate exact; caf_parts reverses it the same way.
  std::memcpy(&rate_bits, &rate, sizeof rate_bits);
  // The zero after the flags is the bytes per packet, 0 in CAF when packet sizes vary. It puts
  // frames_per_packet at body offset 20 and channels at 24, where caf_parts reads them.
  return {"desc", ByteWriter()
                      .u64(rate_bits)
                      .code(format)
                      .u32(flags)
                      .u32(0)
                      .u32(frames_per_packet)
                      .u32(channels)
                      .u32(bits)};
}

CafChunk caf_cookie(const Bytes& config, bool wrapped) {
  if (!wrapped) return {"kuki", config};
  // The atom sizes are constants: 36 is 12 bytes of size, type and version word plus a 24-byte
  // configuration. A config of another length is written whole but no longer matches it.
  return {"kuki",
          ByteWriter().u32(12).code("frma").code("alac").u32(36).code("alac").u32(0).bytes(config)};
}

Bytes caf_varint(uint64_t value) {
  Bytes out;
  // Finds the highest 7-bit group in use, then writes the groups downwards: 300 gives shift 7,
  // then 0x82 (2 with the high bit) and 0x2C (44). Zero still yields one byte.
  int shift = 0;
  while (shift + 7 < 64 && (value >> (shift + 7)) != 0) shift += 7;
  for (; shift > 0; shift -= 7)
    out.push_back(static_cast<uint8_t>(0x80 | ((value >> shift) & 0x7F)));
  out.push_back(static_cast<uint8_t>(value & 0x7F));
  return out;
}

CafChunk caf_table(const std::vector<uint32_t>& sizes, int64_t valid_frames, int32_t priming,
                   int32_t remainder, std::optional<int64_t> packets) {
  ByteWriter w;
  // These four fields take 8 + 8 + 4 + 4 = 24 bytes, the offset at which the readers below start
  // on the varints.
  w.u64(static_cast<uint64_t>(packets.value_or(static_cast<int64_t>(sizes.size()))))
      .u64(static_cast<uint64_t>(valid_frames))
      .u32(static_cast<uint32_t>(priming))
      .u32(static_cast<uint32_t>(remainder));
  for (const uint32_t s : sizes) w.bytes(caf_varint(s));
  return {"pakt", w};
}

CafChunk caf_data(const Bytes& audio) {
  return {"data", ByteWriter().u32(0).bytes(audio)};
}

CafChunk caf_info(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ByteWriter w;
  w.u32(static_cast<uint32_t>(pairs.size()));
  for (const auto& [key, value] : pairs) w.text(key).u8(0).text(value).u8(0);
  return {"info", w};
}

std::vector<CafChunkPlace> caf_chunk_places(const Bytes& file) {
  std::vector<CafChunkPlace> places;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint64_t size = load64(file, at + 4);
    // Recorded before its size is checked, so a chunk that claims to pass the end is still listed,
    // as the last one.
    places.push_back({std::string(file.begin() + static_cast<long>(at),
                                  file.begin() + static_cast<long>(at) + 4),
                      at + 12, size});
    // The loop condition keeps this subtraction from wrapping, and adding a huge size to the
    // offset instead could overflow.
    if (size > file.size() - at - 12) break;
    at += 12 + static_cast<size_t>(size);
  }
  return places;
}

std::vector<std::string> caf_chunk_types(const Bytes& file) {
  std::vector<std::string> types;
  for (const CafChunkPlace& place : caf_chunk_places(file)) types.push_back(place.type);
  return types;
}

std::vector<uint32_t> caf_table_sizes(const Bytes& file, const CafChunkPlace& pakt) {
  std::vector<uint32_t> sizes;
  uint32_t value = 0;
  // A size is stored only at a byte whose high bit is clear, so a varint cut off by the end is
  // dropped.
  for (size_t at = pakt.body + 24; at < pakt.body + pakt.size && at < file.size(); ++at) {
    value = value << 7 | (file[at] & 0x7Fu);
    if ((file[at] & 0x80) != 0) continue;
    sizes.push_back(value);
    value = 0;
  }
  return sizes;
}

// Counts, sizes and offsets are used without bounds checks, so the file must be complete and its
// table must fit the audio. Packets are cut only after the walk, which lets pakt come before or
// after data.
CafParts caf_parts(const Bytes& file) {
  CafParts parts;
  Bytes audio;
  std::vector<uint32_t> sizes;
  for (size_t at = 8; at + 12 <= file.size();) {
    const std::string type(file.begin() + static_cast<long>(at),
                           file.begin() + static_cast<long>(at) + 4);
    const uint64_t size = load64(file, at + 4);
    const size_t body = at + 12;
    if (type == "desc") {
      const uint64_t rate = load64(file, body);
      std::memcpy(&parts.rate, &rate, sizeof rate);
      parts.frames_per_packet = load_be32(file.data() + body + 20);
      parts.channels = load_be32(file.data() + body + 24);
    } else if (type == "kuki") {
      // ffmpeg's: frma, then the alac atom whose body is a version word and the configuration.
      parts.config.assign(file.begin() + static_cast<long>(body) + 24,
                          file.begin() + static_cast<long>(body) + 48);
    } else if (type == "data") {
      audio.assign(file.begin() + static_cast<long>(body) + 4,
                   file.begin() + static_cast<long>(body + size));
    } else if (type == "pakt") {
      const uint64_t count = load64(file, body);
      parts.valid_frames = static_cast<int64_t>(load64(file, body + 8));
      size_t p = body + 24;
      for (uint64_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        while (file[p] & 0x80) v = v << 7 | (file[p++] & 0x7F);
        sizes.push_back(v << 7 | file[p++]);
      }
    }
    at = body + size;
  }
  size_t at = 0;
  for (const uint32_t s : sizes) {
    parts.packets.emplace_back(audio.begin() + static_cast<long>(at),
                               audio.begin() + static_cast<long>(at + s));
    at += s;
  }
  return parts;
}

std::vector<uint32_t> packet_sizes(const CafParts& parts) {
  std::vector<uint32_t> sizes;
  for (const Bytes& p : parts.packets) sizes.push_back(static_cast<uint32_t>(p.size()));
  return sizes;
}

Bytes joined_packets(const CafParts& parts) {
  Bytes out;
  for (const Bytes& p : parts.packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}
