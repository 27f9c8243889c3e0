// WAV and RF64 file headers for the decoder's output formats.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tool {

enum class PcmEncoding { s16, s24, f32 };

struct PcmLayout {
  PcmEncoding encoding = PcmEncoding::s16;
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t valid_bits = 0;  // of each value, when fewer than it holds (20 of 24); 0: all
};

// The WAVE_FORMAT_EXTENSIBLE speaker mask of the add-on's channel order for
// 1 to 8 channels (ALAC's layouts, in the order of the mask bits), 0 beyond.
uint32_t wav_channel_mask(uint32_t channels);
// The layout's usual name: "mono", "stereo", "3.0" ... "5.1", "6.1", "7.1";
// null beyond 8.
const char* channel_layout_name(uint32_t channels);

inline uint32_t bytes_per_value(PcmEncoding encoding) {
  return encoding == PcmEncoding::s16 ? 2 : encoding == PcmEncoding::s24 ? 3 : 4;
}
inline uint32_t bytes_per_frame(const PcmLayout& layout) {
  return bytes_per_value(layout.encoding) * layout.channels;
}

// RIFF sizes are 32-bit; past them the file is RF64, whose "ds64" chunk
// holds the 64-bit sizes (and the RIFF and data sizes read all ones).
enum class WavKind { riff, rf64 };
// RIFF when the whole file of `frames` PCM frames fits 32-bit sizes.
// `info_bytes`: the size of the LIST chunk the header will hold.
WavKind wav_kind_for(const PcmLayout& layout, uint64_t frames, uint64_t info_bytes = 0);

// The header of a WAV file holding `frames` PCM frames: plain PCM for 16-bit
// mono and stereo, WAVE_FORMAT_EXTENSIBLE for 24-bit and for more than two
// channels (with the channel mask), IEEE float with a fact chunk for f32. Its
// size depends only on the layout and the kind, so the header can be
// rewritten in place once the true frame count is known.
// `info`, a whole LIST chunk of even size (or empty), goes before the data.
std::vector<uint8_t> wav_header(const PcmLayout& layout, uint64_t frames, WavKind kind,
                                const std::vector<uint8_t>& info = {});

// A LIST chunk of type INFO with the common fields that tags name (INAM the
// title, IART the artist, IPRD the album, ICRD the date, ...), the fields
// ffmpeg writes and reads; several values of one name joined by "; ". Empty
// when no tag has a field.
std::vector<uint8_t> wav_info_chunk(const std::vector<std::pair<std::string, std::string>>& tags);

// The tag an INFO field holds ("INAM" -> "Title"), the table the chunk above
// is written from; null for a field it does not write.
const char* wav_info_tag(const std::string& code);

// The byte that pads an odd-sized data chunk to an even size, if one is due.
inline bool wav_needs_pad(const PcmLayout& layout, uint64_t frames) {
  return (frames * bytes_per_frame(layout)) % 2 != 0;
}

}  // namespace tool
