/*
 * Builds the edge samples and the M4A file that carries them. Samples are cut into frames of 16,
 * each written bit by bit, then joined into one media block whose frame sizes and offset go into
 * the movie atom.
 */
#include "support/wide_alac.h"

#include <algorithm>

#include "support/bit_writer.h"

namespace {

constexpr uint32_t kFrameLength = 16;

}  // namespace

std::vector<int32_t> wide_edge_samples(uint32_t bits) {
  // For 20 bits, top is 524287 and step is 16.
  const int64_t top = (int64_t{1} << (bits - 1)) - 1;
  const int64_t step = int64_t{1} << (bits - 16);
  std::vector<int32_t> v;
  // Three times over, so that the file has full frames and a short last one.
  for (int round = 0; round < 3; ++round) {
    for (int64_t x : {top, top - 1, -top - 1, -top, int64_t{0}, int64_t{1}, int64_t{-1}, step,
                      step - 1, -step, -step - 1, step + 1}) {
      v.push_back(static_cast<int32_t>(x));
    }
  }
  return v;
}

Bytes wide_alac_file(uint32_t bits, const std::vector<int32_t>& samples,
                     std::vector<int32_t>* pcm) {
  std::vector<Bytes> frames;
  for (size_t at = 0; at < samples.size(); at += kFrameLength) {
    BitWriter w;
    const auto count = static_cast<uint32_t>(std::min<size_t>(kFrameLength, samples.size() - at));
    // A frame that is not full sets a flag bit and carries its own count: 36 samples give frames
    // of 16, 16 and 4.
    w.bits(1, 3).bits(0, 4 + 12).bits(count != kFrameLength ? 1 : 0, 1).bits(0, 2).bits(1, 1);
    if (count != kFrameLength) w.bits(count, 32);
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t a = samples[at + i];
      // The bottom has no positive counterpart: it pairs with the top.
      const int64_t bottom = -(int64_t{1} << (bits - 1));
      const auto b = static_cast<int32_t>(a == bottom ? -bottom - 1 : -int64_t{a});
      for (int32_t v : {a, b}) {
        // The upper 16 bits go first and the remaining low bits follow, 4 of them for a 20-bit
        // sample.
        w.bits(static_cast<uint32_t>(v) >> (bits - 16), 16)
            .bits(static_cast<uint32_t>(v), bits - 16);
        pcm->push_back(v);
      }
    }
    w.bits(7, 3).align();
    frames.push_back(w.bytes());
  }
  std::vector<uint32_t> sizes;
  Bytes media;
  for (const Bytes& f : frames) {
    sizes.push_back(static_cast<uint32_t>(f.size()));
    media.insert(media.end(), f.begin(), f.end());
  }
  const auto movie = [&](uint32_t offset) {
    return box(
        "moov",
        {mvhd(), track({stsd({alac_entry(2, static_cast<uint16_t>(bits), 44100, kFrameLength)}),
                        stts({{static_cast<uint32_t>(frames.size() - 1), kFrameLength},
                              {1, static_cast<uint32_t>(samples.size() -
                                                        (frames.size() - 1) * kFrameLength)}}),
                        stsc(), stsz_table(sizes), stco({offset})})});
  };
  // The offset has a fixed width, so a movie built with offset 0 already has the final length. The
  // 8 is the mdat header, after which the media starts.
  const uint64_t head = ftyp().length() + movie(0).length() + 8;
  return serialize_all({ftyp(), movie(static_cast<uint32_t>(head)), leaf("mdat", media)});
}
