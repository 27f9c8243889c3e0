/*
 * Finds the format, the place of the audio and the text tags of WAV, RF64, BW64, W64 and AIFF
 * inputs by walking their chunks. read_chunk_facts recognises the container from its first bytes
 * and starts the matching walk of a Walker, which adds to one ChunkFacts as it goes. A walk ends
 * quietly at a damaged or oversized chunk and keeps what it has found. Reads go through the
 * caller's ChunkReader, and texts pass through text_as_utf8.
 */
#include "core/input_chunks.h"

#include <algorithm>
#include <cstring>

namespace tool {

namespace {

// Far more chunks than any real header holds, so that a file of tiny chunks
// cannot keep the walk busy.
constexpr int kChunkLimit = 4096;
// A text chunk larger than this is no tag a converted file would want whole.
constexpr uint64_t kTextLimit = uint64_t{1} << 20;

// Takes at most four bytes, last one first: 44 AC 00 00 gives 0xAC44, which is 44100.
uint32_t le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t le64(const uint8_t* p) {
  return uint64_t{le(p, 4)} | uint64_t{le(p + 4, 4)} << 32;
}
uint32_t be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// The GUID tail that W64's chunk GUIDs share after their four-character code.
constexpr uint8_t kW64Tail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                  0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr uint8_t kW64RiffTail[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6,
                                      0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};

struct Walker {
  const ChunkReader& read;
  uint64_t size;
  ChunkFacts* facts;

  // All or nothing: true only when every byte asked for lies in the file and was read. Comparing
  // with size - at avoids a sum that could wrap for a huge offset.
  bool bytes(uint64_t at, uint8_t* to, size_t count) const {
    return at <= size && count <= size - at && read(at, to, count) == count;
  }

  // The length is a claim from the file, so it is cut to kTextLimit and to the end of the file
  // before memory is taken for it.
  void add_text(const char* code, uint64_t at, uint64_t length) {
    length = std::min(length, kTextLimit);
    if (at > size) return;
    length = std::min(length, size - at);
    std::string text(static_cast<size_t>(length), '\0');
    text.resize(read(at, reinterpret_cast<uint8_t*>(text.data()), text.size()));
    // Cuts at the first zero byte. Without one, find gives npos, the largest size_t, and min keeps
    // the whole text.
    text.resize(std::min(text.size(), text.find('\0')));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    if (!text.empty()) facts->texts.emplace_back(std::string(code, 4), text_as_utf8(text));
  }

  void wav_format(uint64_t at, uint64_t length) {
    uint8_t f[40] = {};
    // Reads at most the 40 bytes of the extensible form; fewer than 16 hold no complete basic
    // format, and the facts stay untouched.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, sizeof f));
    if (n < 16 || !bytes(at, f, n)) return;
    facts->has_format = true;
    facts->channels = le(f + 2, 2);
    facts->block_align = le(f + 12, 2);
    facts->stored_bits = le(f + 14, 2);
    // 0xFFFE marks WAVE_FORMAT_EXTENSIBLE, whose valid bits may be fewer than the stored ones,
    // such as 24 in 32. The channel mask ends at byte 24, hence the length check.
    if (le(f, 2) == 0xFFFE && n >= 24) {
      facts->valid_bits = le(f + 18, 2);
      facts->channel_mask = le(f + 20, 4);
    }
  }

  void wav_list(uint64_t at, uint64_t length) {
    uint8_t type[4];
    if (length < 4 || !bytes(at, type, 4) || std::memcmp(type, "INFO", 4) != 0) return;
    // Clipped to the file. The loop keeps at no greater than end, so end - at cannot wrap.
    const uint64_t end = at + std::min(length, size - at);
    at += 4;
    for (int i = 0; i < kChunkLimit && end - at >= 8; ++i) {
      uint8_t h[8];
      if (!bytes(at, h, 8)) return;
      const uint64_t body = le(h + 4, 4);
      const char code[4] = {static_cast<char>(h[0]), static_cast<char>(h[1]),
                            static_cast<char>(h[2]), static_cast<char>(h[3])};
      add_text(code, at + 8, std::min(body, end - at - 8));
      // Entries are padded to an even length: a 5-byte body moves on by 8 + 5 + 1 = 14.
      at += 8 + body + (body & 1);
      if (at > end) return;
    }
  }

  void riff(bool rf64) {
    uint64_t ds64_data = 0;
    for (uint64_t at = 12; size - at >= 8 && at <= size;) {
      uint8_t h[8];
      if (!bytes(at, h, 8)) return;
      uint64_t body = le(h + 4, 4);
      const uint64_t start = at + 8;
      if (std::memcmp(h, "ds64", 4) == 0 && body >= 24) {
        // The first eight bytes are the size of the whole file's RIFF chunk; the next eight are
        // the size of the data.
        uint8_t d[16];
        if (bytes(start, d, 16)) ds64_data = le64(d + 8);
      } else if (std::memcmp(h, "fmt ", 4) == 0) {
        wav_format(start, body);
      } else if (std::memcmp(h, "LIST", 4) == 0) {
        wav_list(start, body);
      } else if (std::memcmp(h, "data", 4) == 0) {
        // RF64 puts 0xFFFFFFFF in the 32-bit field when the real size is in ds64, which has to
        // come earlier in the file; without it the size becomes 0.
        if (rf64 && body == UINT32_MAX) body = ds64_data;
        // The first data chunk counts. Its size is noted as claimed, before the check below, so in
        // a cut-off file it can reach past the end.
        if (!facts->has_data) {
          facts->has_data = true;
          facts->data_offset = start;
          facts->data_size = body;
        }
      }
      if (body > size - start) return;  // claims more than the file holds
      at = start + body + (body & 1);
      if (++chunks > kChunkLimit) return;
    }
  }

  void w64() {
    // The file header takes 40 bytes: a 16-byte GUID, an 8-byte size and the 16-byte wave GUID. A
    // chunk header is a GUID and a size, 24 bytes.
    for (uint64_t at = 40; at <= size && size - at >= 24;) {
      uint8_t h[24];
      if (!bytes(at, h, 24)) return;
      const uint64_t whole = le64(h + 16);
      // W64 sizes include the header, so a smaller one is invalid, and a zero would keep the walk
      // in place.
      if (whole < 24) return;
      const bool known = std::memcmp(h + 4, kW64Tail, 12) == 0;
      if (known && std::memcmp(h, "fmt ", 4) == 0) wav_format(at + 24, whole - 24);
      if (known && std::memcmp(h, "data", 4) == 0 && !facts->has_data) {
        facts->has_data = true;
        facts->data_offset = at + 24;
        facts->data_size = whole - 24;
      }
      if (whole > size - at) return;
      // Chunks start on multiples of eight: a size of 30 gets 2 bytes of padding, and 32 gets
      // none.
      at += whole + ((8 - whole % 8) % 8);
      if (++chunks > kChunkLimit) return;
    }
  }

  void aiff() {
    for (uint64_t at = 12; at <= size && size - at >= 8;) {
      uint8_t h[8];
      if (!bytes(at, h, 8)) return;
      const uint64_t body = be(h + 4, 4);
      const uint64_t start = at + 8;
      if (std::memcmp(h, "COMM", 4) == 0) {
        uint8_t c[8];
        if (body >= 8 && bytes(start, c, 8)) {
          facts->has_format = true;
          facts->channels = be(c, 2);
          // AIFF gives only the valid bits, and samples fill whole bytes: 20 bits are stored in
          // (20 + 7) / 8 * 8 = 24, so a stereo frame takes 6 bytes.
          facts->stored_bits = (be(c + 6, 2) + 7) / 8 * 8;
          facts->valid_bits = be(c + 6, 2);
          facts->block_align = facts->channels * (facts->stored_bits / 8);
        }
      } else if (std::memcmp(h, "SSND", 4) == 0) {
        uint8_t s[4];
        if (body >= 8 && bytes(start, s, 4) && !facts->has_data) {
          // The body opens with this offset and a block size, four bytes each, before the audio.
          // With a body of 100 and an offset of 4, the audio starts 12 bytes in and is 100 - 8 - 4
          // = 88 long.
          const uint64_t skip = be(s, 4);
          facts->has_data = true;
          // An offset past the file leaves no audio, not a place outside it.
          facts->data_offset = std::min(start + 8 + skip, size);
          facts->data_size = body - 8 >= skip ? body - 8 - skip : 0;
        }
      } else if (std::memcmp(h, "NAME", 4) == 0 || std::memcmp(h, "AUTH", 4) == 0 ||
                 std::memcmp(h, "(c) ", 4) == 0 || std::memcmp(h, "ANNO", 4) == 0) {
        add_text(reinterpret_cast<const char*>(h), start, body);
      }
      if (body > size - start) return;
      at = start + body + (body & 1);  // odd chunks carry a pad byte
      if (++chunks > kChunkLimit) return;
    }
  }

  // Counts top-level chunks; the entries of a LIST have a limit of their own.
  int chunks = 0;
};

}  // namespace

// Returns the bytes unchanged when they all pass as UTF-8; a single bad sequence makes the whole
// text Latin-1, so the two readings are never mixed.
std::string text_as_utf8(const std::string& bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  auto byte = [&](size_t at) { return static_cast<uint8_t>(bytes[at]); };
  while (i < n) {
    const uint8_t c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t extra = (c & 0xE0) == 0xC0   ? 1
                         : (c & 0xF0) == 0xE0 ? 2
                         : (c & 0xF8) == 0xF0 ? 3
                                              : 0;
    // Stops at a stray continuation byte, at C0 and C1, which could only begin overlong forms, at
    // lead bytes above F4, which lie beyond Unicode's range, and at a sequence cut off by the end.
    if (extra == 0 || c < 0xC2 || c > 0xF4 || n - i <= extra) break;
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k) ok = ok && (byte(i + k) & 0xC0) == 0x80;
    if (!ok) break;
    i += extra + 1;
  }
  if (i == n) return bytes;
  std::string utf8;
  for (size_t k = 0; k < n; ++k) {
    const uint8_t c = byte(k);
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      // A Latin-1 byte from 0x80 up becomes two: E9 turns into C3 A9.
      utf8 += static_cast<char>(0xC0 | c >> 6);
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

// True means only that the container was recognised; has_format and has_data tell whether the walk
// found those chunks.
bool read_chunk_facts(const ChunkReader& read, uint64_t size, ChunkFacts* facts) {
  *facts = ChunkFacts{};
  Walker w{read, size, facts};
  uint8_t h[40];
  if (!w.bytes(0, h, 12)) return false;
  if ((std::memcmp(h, "RIFF", 4) == 0 || std::memcmp(h, "RF64", 4) == 0 ||
       std::memcmp(h, "BW64", 4) == 0) &&
      std::memcmp(h + 8, "WAVE", 4) == 0) {
    const bool rf64 = std::memcmp(h, "RIFF", 4) != 0;
    facts->container = rf64 ? ChunkContainer::rf64 : ChunkContainer::riff;
    w.riff(rf64);
    return true;
  }
  if (std::memcmp(h, "FORM", 4) == 0 &&
      (std::memcmp(h + 8, "AIFF", 4) == 0 || std::memcmp(h + 8, "AIFC", 4) == 0)) {
    facts->container = ChunkContainer::aiff;
    w.aiff();
    return true;
  }
  // Checked last because it needs 40 bytes, while the other kinds are told from 12. W64 spells its
  // codes in lower case, so it cannot match RIFF above.
  if (w.bytes(0, h, 40) && std::memcmp(h, "riff", 4) == 0 &&
      std::memcmp(h + 4, kW64RiffTail, 12) == 0 && std::memcmp(h + 24, "wave", 4) == 0) {
    facts->container = ChunkContainer::w64;
    w.w64();
    return true;
  }
  return false;
}

}  // namespace tool
