// CAF files built in tests: chunks from parts, with sizes that can lie, and
// the parts of a committed CAF fixture to build from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/atom_builder.h"

struct CafChunk {
  CafChunk(std::string t, Bytes b, std::optional<int64_t> size = std::nullopt)
      : type(std::move(t)), body(std::move(b)), size_field(size) {}
  std::string type;
  Bytes body;
  std::optional<int64_t> size_field;  // written instead of the body's size
  Bytes serialize() const;
};

// "caff", version 1, flags 0, then the chunks.
Bytes caf_file(const std::vector<CafChunk>& chunks);

CafChunk caf_desc(double rate, uint32_t frames_per_packet = 4096, uint32_t channels = 2,
                  uint32_t bits = 16, const std::string& format = "alac", uint32_t flags = 0);
// The configuration bare, or inside "frma" and "alac" atoms as ffmpeg writes it.
CafChunk caf_cookie(const Bytes& config, bool wrapped = false);
// Packet sizes as varints after the counts; `packets` claims other than the
// sizes' count when given.
CafChunk caf_table(const std::vector<uint32_t>& sizes, int64_t valid_frames = 0,
                   int32_t priming = 0, int32_t remainder = 0,
                   std::optional<int64_t> packets = std::nullopt);
CafChunk caf_data(const Bytes& audio);
CafChunk caf_info(const std::vector<std::pair<std::string, std::string>>& pairs);
// 7 bits a byte, the high bit set on all but the last.
Bytes caf_varint(uint64_t value);

// Where each chunk of a CAF file lies, in file order: its type, the start of
// its body and its stated size. The walk ends where a size passes the file.
struct CafChunkPlace {
  std::string type;
  size_t body;
  uint64_t size;
};
std::vector<CafChunkPlace> caf_chunk_places(const Bytes& file);
std::vector<std::string> caf_chunk_types(const Bytes& file);
// The sizes of the packet table whose chunk is `pakt`: its varints after the
// counts, as many as its body holds.
std::vector<uint32_t> caf_table_sizes(const Bytes& file, const CafChunkPlace& pakt);

// The parts of a CAF file ffmpeg wrote: the configuration, each packet's
// bytes, and the table's fields.
struct CafParts {
  double rate = 0;
  uint32_t frames_per_packet = 0;
  uint32_t channels = 0;
  Bytes config;
  std::vector<Bytes> packets;
  int64_t valid_frames = 0;
};
CafParts caf_parts(const Bytes& file);
std::vector<uint32_t> packet_sizes(const CafParts& parts);
Bytes joined_packets(const CafParts& parts);
