#include "core/wav.h"

#include <algorithm>

namespace tool {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM without its first two bytes, which carry the format tag.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct LittleEndian {
  std::vector<uint8_t>& out;
  void u16(uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint64_t v) {
    const uint32_t clamped = static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<uint8_t>(clamped >> shift));
  }
  void u64(uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
  }
  void code(const char* four) { out.insert(out.end(), four, four + 4); }
};

bool is_extensible(const PcmLayout& layout) {
  return layout.encoding == PcmEncoding::s24 || layout.channels > 2;
}

struct Sizes {
  uint32_t fmt = 0;
  uint32_t fact = 0;  // the whole chunk, 0 when there is none
  uint64_t data = 0;
  uint64_t riff = 0;  // what follows the RIFF size field
};

Sizes sizes_of(const PcmLayout& layout, uint64_t frames, WavKind kind, uint64_t info = 0) {
  const bool is_float = layout.encoding == PcmEncoding::f32;
  Sizes sizes;
  sizes.fmt = is_extensible(layout) ? 40 : is_float ? 18 : 16;
  sizes.fact = is_float ? 12 : 0;
  sizes.data = frames * bytes_per_frame(layout);
  const uint64_t ds64 = kind == WavKind::rf64 ? 8 + 28 : 0;
  sizes.riff = 4 + ds64 + (8 + sizes.fmt) + sizes.fact + info + 8 + sizes.data + (sizes.data % 2);
  return sizes;
}

// The INFO fields and the tags they hold, in the order of their codes, as
// ffmpeg writes them.
constexpr struct {
  const char* code;
  const char* tag;
} kFields[] = {
    {"IART", "Artist"},    {"ICMT", "Comment"}, {"ICOP", "Copyright"}, {"ICRD", "Date"},
    {"IGNR", "Genre"},     {"INAM", "Title"},   {"IPRD", "Album"},     {"ISFT", "Tool"},
    {"ITCH", "EncodedBy"}, {"ITRK", "Track"},
};

}  // namespace

const char* wav_info_tag(const std::string& code) {
  for (const auto& field : kFields)
    if (code == field.code) return field.tag;
  return nullptr;
}

uint32_t wav_channel_mask(uint32_t channels) {
  // Bits: FL 0x1, FR 0x2, FC 0x4, LFE 0x8, BL 0x10, BR 0x20, FLC 0x40, FRC 0x80,
  // BC 0x100. Mono is front centre; 3: L R C; 4: + BC; 5: + BL BR; 6: 5.1;
  // 7: 5.1 + BC; 8: 5.1 + FLC FRC.
  constexpr uint32_t kMasks[9] = {0, 0x4, 0x3, 0x7, 0x107, 0x37, 0x3F, 0x13F, 0xFF};
  return channels <= 8 ? kMasks[channels] : 0;
}

const char* channel_layout_name(uint32_t channels) {
  constexpr const char* kNames[9] = {"",    "mono", "stereo", "3.0", "4.0",
                                     "5.0", "5.1",  "6.1",    "7.1"};
  return channels >= 1 && channels <= 8 ? kNames[channels] : nullptr;
}

WavKind wav_kind_for(const PcmLayout& layout, uint64_t frames, uint64_t info_bytes) {
  // Frame counts this large cannot come from a stream (its length is a
  // 64-bit byte count), but the multiplication must not wrap either way.
  if (frames > (uint64_t{1} << 40)) return WavKind::rf64;
  return sizes_of(layout, frames, WavKind::riff, info_bytes).riff > UINT32_MAX ? WavKind::rf64
                                                                               : WavKind::riff;
}

std::vector<uint8_t> wav_header(const PcmLayout& layout, uint64_t frames, WavKind kind,
                                const std::vector<uint8_t>& info) {
  const uint32_t value_bytes = bytes_per_value(layout.encoding);
  const uint32_t block = bytes_per_frame(layout);
  const bool is_float = layout.encoding == PcmEncoding::f32;
  const bool extensible = is_extensible(layout);
  const Sizes sizes = sizes_of(layout, frames, kind, info.size());
  const bool rf64 = kind == WavKind::rf64;

  std::vector<uint8_t> header;
  header.reserve(120);
  LittleEndian w{header};
  w.code(rf64 ? "RF64" : "RIFF");
  w.u32(rf64 ? UINT32_MAX : sizes.riff);
  w.code("WAVE");
  if (rf64) {
    w.code("ds64");
    w.u32(28);
    w.u64(sizes.riff);
    w.u64(sizes.data);
    w.u64(frames);
    w.u32(0);  // no table of other chunk sizes
  }
  w.code("fmt ");
  w.u32(sizes.fmt);
  w.u16(extensible ? kFormatExtensible : is_float ? kFormatFloat : kFormatPcm);
  w.u16(layout.channels);
  w.u32(layout.rate);
  w.u32(uint64_t{layout.rate} * block);
  w.u16(block);
  w.u16(value_bytes * 8);
  if (extensible) {
    w.u16(22);
    w.u16(layout.valid_bits != 0 ? layout.valid_bits : value_bytes * 8);
    w.u32(wav_channel_mask(layout.channels));
    w.u16(is_float ? kFormatFloat : kFormatPcm);
    for (uint8_t byte : kGuidTail) header.push_back(byte);
  } else if (is_float) {
    w.u16(0);
  }
  if (is_float) {
    w.code("fact");
    w.u32(4);
    w.u32(rf64 ? UINT32_MAX : frames);
  }
  header.insert(header.end(), info.begin(), info.end());
  w.code("data");
  w.u32(rf64 ? UINT32_MAX : sizes.data);
  return header;
}

std::vector<uint8_t> wav_info_chunk(const std::vector<std::pair<std::string, std::string>>& tags) {
  const auto joined = [&](const char* name) {
    std::string value;
    for (const auto& [tag, text] : tags) {
      if (tag != name || text.empty()) continue;
      if (!value.empty()) value += "; ";
      value += text;
    }
    return value;
  };
  std::vector<uint8_t> chunk;
  LittleEndian w{chunk};
  for (const auto& field : kFields) {
    std::string value = joined(field.tag);
    if (value.empty()) continue;
    // "3/12", as ffmpeg gives an MP4's track number with its total.
    if (std::string(field.tag) == "Track" && !joined("TotalTracks").empty())
      value += "/" + joined("TotalTracks");
    // A text's bytes stay as the file holds them, but a NUL would end it early.
    value = value.substr(0, value.find('\0'));
    if (value.size() > (uint32_t{1} << 20)) value.resize(uint32_t{1} << 20);
    w.code(field.code);
    w.u32(value.size() + 1);
    chunk.insert(chunk.end(), value.begin(), value.end());
    chunk.push_back(0);
    if (chunk.size() % 2 != 0) chunk.push_back(0);
  }
  if (chunk.empty()) return chunk;
  std::vector<uint8_t> list;
  LittleEndian l{list};
  l.code("LIST");
  l.u32(4 + chunk.size());
  l.code("INFO");
  list.insert(list.end(), chunk.begin(), chunk.end());
  return list;
}

}  // namespace tool
