// One input decoded by several streams at once: the reader against one
// stream's decode, on fixtures and on hand-built files whose frames depend on
// earlier frames; then `zova-alac decode --threads` as a process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "support/atom_builder.h"
#include "support/bit_writer.h"
#include "support/paths.h"
#include "support/wide_alac.h"
#include "tool/tool_runner.h"

namespace {

using tool::ParallelReader;

constexpr uint32_t kFrameLength = 64;
constexpr uint32_t kStereoFrameBytes = 4;  // one PCM frame of 16-bit stereo output
constexpr uint32_t kFrameBytes = kFrameLength * kStereoFrameBytes;

// --- Hand-built files ----------------------------------------------------------

struct HandFrame {
  Bytes bytes;
  uint32_t duration;
};

// 16-bit, frame length 64; history multiplier 0 and initial history 200 keep
// the Rice parameter at 1 with no zero runs, so residuals are written plainly.
Bytes hand_config(uint8_t channels) {
  return ByteWriter()
      .u32(kFrameLength)
      .u8(0)
      .u8(16)
      .u8(0)    // history multiplier
      .u8(200)  // initial history
      .u8(14)
      .u8(channels)
      .u16(255)
      .u32(0)
      .u32(0)
      .u32(44100);
}

// ftyp, mdat with the frames back to back in one chunk, moov; or, with
// `index_first`, the moov before the mdat.
Bytes hand_m4a(const std::vector<HandFrame>& frames, bool index_first = false) {
  constexpr uint8_t channels = 2;
  Bytes media;
  std::vector<uint32_t> sizes;
  std::vector<std::pair<uint32_t, uint32_t>> durations;
  for (const HandFrame& f : frames) {
    media.insert(media.end(), f.bytes.begin(), f.bytes.end());
    sizes.push_back(static_cast<uint32_t>(f.bytes.size()));
    if (!durations.empty() && durations.back().second == f.duration) {
      ++durations.back().first;
    } else {
      durations.push_back({1, f.duration});
    }
  }
  const Atom type = ftyp();
  const Atom config = leaf("alac", ByteWriter().u32(0).bytes(hand_config(channels)));
  const Atom entry = sample_entry("alac", channels, 16, 44100, config.serialize());
  const Atom one_chunk = leaf(
      "stsc", ByteWriter().u32(0).u32(1).u32(1).u32(static_cast<uint32_t>(frames.size())).u32(1));
  const auto movie = [&](uint32_t chunk) {
    return box("moov", {mvhd(), track({stsd({entry}), stts(durations), one_chunk, stsz_table(sizes),
                                       stco({chunk})})});
  };
  if (!index_first)
    return serialize_all({type, leaf("mdat", media), movie(uint32_t(type.length() + 8))});
  const auto chunk = static_cast<uint32_t>(type.length() + movie(0).length() + 8);
  return serialize_all({type, movie(chunk), leaf("mdat", media)});
}

void frame_header(BitWriter& w, uint32_t element, uint32_t count, bool verbatim) {
  const bool partial = count != kFrameLength;
  w.bits(element, 3).bits(0, 4).bits(0, 12).bits(partial ? 1 : 0, 1).bits(0, 2);
  w.bits(verbatim ? 1 : 0, 1);
  if (partial) w.bits(count, 32);
}

Bytes finish(BitWriter& w) {
  w.bits(7, 3).align();
  return w.bytes();
}

// Verbatim samples: interleaved pairs for a two-channel element, one value
// per PCM frame for a one-channel element.
Bytes verbatim_frame(uint32_t element_channels, const std::vector<int16_t>& values) {
  BitWriter w;
  frame_header(w, element_channels == 2 ? 1 : 0,
               static_cast<uint32_t>(values.size() / element_channels), true);
  for (int16_t v : values) w.bits(static_cast<uint16_t>(v), 16);
  return finish(w);
}

// A compressed two-channel frame whose first channel is `first` (order 0,
// no de-correlation) and whose second channel has prediction type 15: it is
// not rebuilt, and repeats the previous frame's second channel.
Bytes stale_second_frame(const std::vector<int16_t>& first) {
  BitWriter w;
  frame_header(w, 1, static_cast<uint32_t>(first.size()), false);
  w.bits(0, 8).bits(0, 8);
  w.bits(0, 4).bits(0, 4).bits(4, 3).bits(0, 5);
  w.bits(15, 4).bits(0, 4).bits(4, 3).bits(0, 5);
  constexpr uint32_t kEscapeWidth = 17;  // 16 bits + 1 for a two-channel element
  for (int16_t v : first) w.rice(fold_sign(v), 1, kEscapeWidth);
  for (size_t i = 0; i < first.size(); ++i) w.rice(0, 1, kEscapeWidth);
  return finish(w);
}

std::vector<int16_t> noise(std::mt19937& rng, size_t n) {
  std::vector<int16_t> v(n);
  for (int16_t& x : v) x = static_cast<int16_t>(rng());
  return v;
}

enum class Odd { none, stale_second, mono_element };

struct HandFile {
  uint32_t frames = 100;
  // Frames [odd_at, odd_at + odd_run) are of kind `odd`: a run of them
  // carries the second channel of the frame before the run all the way.
  Odd odd = Odd::none;
  uint32_t odd_at = 0;
  uint32_t odd_run = 1;
  // Every n-th frame (0: none) is half as long, so that frames lie off any
  // grid; the last frame is always short.
  uint32_t short_every = 0;
  bool index_first = false;
};

// Frames of distinct noise, as `plan` says.
Bytes hand_file(const HandFile& plan) {
  std::mt19937 rng(1234 + plan.frames + plan.odd_at);
  std::vector<HandFrame> built;
  for (uint32_t i = 0; i < plan.frames; ++i) {
    uint32_t count = kFrameLength;
    if (i + 1 == plan.frames ||
        (plan.short_every != 0 && i % plan.short_every == plan.short_every - 1))
      count = kFrameLength / 2 - 3;
    const bool odd = i >= plan.odd_at && i < plan.odd_at + plan.odd_run;
    if (odd && plan.odd == Odd::stale_second) {
      built.push_back({stale_second_frame(noise(rng, count)), count});
    } else if (odd && plan.odd == Odd::mono_element) {
      built.push_back({verbatim_frame(1, noise(rng, count)), count});
    } else {
      built.push_back({verbatim_frame(2, noise(rng, 2 * count)), count});
    }
  }
  return hand_m4a(built, plan.index_first);
}

// --- Reading --------------------------------------------------------------------

const tool::Addon& addon() {
  static tool::Addon loaded;
  static const bool ok = [] {
    std::string error;
    return tool::addon_load(ZOVA_ADDON_PATH, &loaded, &error);
  }();
  EXPECT_TRUE(ok);
  return loaded;
}

ParallelReader::Opener opener(const std::string& path, uint32_t flags) {
  return [path, flags](tool::Stream* stream, tool::Failure* failure) {
    return stream->open(addon(), path, tool::SourceKind::file, flags, failure);
  };
}

// Reads up to `bytes` more from the stream, in odd-sized pieces.
void read_stream(HostStream stream, uint64_t bytes, Bytes* out) {
  std::vector<uint8_t> piece(7777);
  while (bytes > 0) {
    const auto ask = static_cast<uint32_t>(std::min<uint64_t>(bytes, piece.size()));
    const uint32_t result = zova_stream_read(stream, piece.data(), ask);
    const uint32_t got = result & ~zova::kStreamEnded;
    out->insert(out->end(), piece.begin(), piece.begin() + got);
    bytes -= got;
    if ((result & zova::kStreamEnded) != 0 || got == 0) return;
  }
}

// What one stream gives for [begin, end): a seek, the frame's head dropped.
Bytes sequential(const std::string& path, uint32_t flags, ParallelReader::Range range) {
  tool::Stream stream;
  tool::Failure failure;
  EXPECT_TRUE(opener(path, flags)(&stream, &failure)) << failure.reason;
  Bytes out;
  if (range.begin > 0) {
    const uint64_t landed = zova_stream_seek(stream.handle(), range.begin, 0);
    EXPECT_LE(landed, range.begin);
    Bytes dropped;
    read_stream(stream.handle(), range.begin - landed, &dropped);
  }
  read_stream(stream.handle(), range.end - range.begin, &out);
  return out;
}

// The whole of a stereo file's output as one stream gives it, and that range.
Bytes whole_output(const std::string& path, ParallelReader::Range* whole) {
  tool::Stream probe;
  tool::Failure failure;
  EXPECT_TRUE(opener(path, 0)(&probe, &failure)) << failure.reason;
  *whole = {kStereoFrameBytes, 0, zova_stream_length(probe.handle(), 0)};
  return sequential(path, 0, *whole);
}

// Stream output as the reader hands it on with `conversion`.
Bytes converted(const Bytes& stream_bytes, const tool::PcmConversion& conversion) {
  if (conversion.convert == nullptr) return stream_bytes;
  const size_t values = stream_bytes.size() / conversion.in_bytes;
  Bytes out(values * conversion.out_bytes);
  conversion.convert(stream_bytes.data(), values, out.data());
  return out;
}

constexpr tool::PcmConversion kAsRead{};
constexpr tool::PcmConversion kS16ToS24{2, 3, tool::s16_to_s24, true};
constexpr tool::PcmConversion kFloatsToS24{4, 3, tool::floats_to_s24, true};

struct Parallel {
  bool started = false;
  Bytes exact;   // what the reader delivered
  Bytes joined;  // that, and after a give-up the rest from one stream
  ParallelReader::Report report;
};

Parallel parallel(const std::string& path, uint32_t flags, ParallelReader::Range range,
                  unsigned streams, ParallelReader::Tuning tuning = {},
                  const tool::PcmConversion& conversion = kAsRead) {
  Parallel p;
  ParallelReader reader(opener(path, flags), nullptr, range, streams, conversion, tuning);
  const uint32_t in = conversion.convert == nullptr ? 1 : conversion.in_bytes;
  const uint32_t out = conversion.convert == nullptr ? 1 : conversion.out_bytes;
  std::string why;
  p.started = reader.start(&why);
  if (p.started) {
    for (;;) {
      const ParallelReader::Piece piece = reader.next();
      p.exact.insert(p.exact.end(), piece.data, piece.data + piece.bytes);
      EXPECT_EQ(piece.stream_bytes * out, uint64_t{piece.bytes} * in);
      if (piece.done || piece.gave_up) break;
      EXPECT_GT(piece.bytes, 0u);
      if (piece.bytes == 0) break;
    }
    EXPECT_EQ(reader.delivered() * out, uint64_t{p.exact.size()} * in);
    p.report = reader.report();
  }
  p.joined = p.exact;
  if (!p.started || p.report.gave_up) {
    const Bytes rest = converted(sequential(path, flags, range), conversion);
    if (rest.size() > p.exact.size())
      p.joined.insert(p.joined.end(), rest.begin() + static_cast<ptrdiff_t>(p.exact.size()),
                      rest.end());
  }
  return p;
}

// The decode of a file that is not dependent: split, every chunk vouched for
// or every overlap matched.
void expect_split_cleanly(const Parallel& p) {
  EXPECT_TRUE(p.started);
  EXPECT_FALSE(p.report.gave_up) << p.report.why;
  EXPECT_GE(p.report.chunks, 2u);
  EXPECT_EQ(p.report.verified, p.report.chunks - 1);
  EXPECT_EQ(p.report.redone, 0u);
}

// How the reader makes sure that chunks join: by the add-on's word, with
// workers helping each other or not, or by comparing overlaps.
struct Mode {
  const char* name;
  bool compare_overlaps;
  bool help;
};
constexpr Mode kVouched{"vouched", false, true};
constexpr Mode kVouchedAlone{"vouched, no help", false, false};
constexpr Mode kCompared{"compared", true, false};

ParallelReader::Tuning tuned(const Mode& mode, uint64_t chunk, bool stream_per_chunk = false) {
  ParallelReader::Tuning tuning;
  tuning.chunk_bytes = chunk;
  tuning.stream_per_chunk = stream_per_chunk;
  tuning.compare_overlaps = mode.compare_overlaps;
  tuning.help = mode.help;
  return tuning;
}

class ParallelReaderTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_.file(name);
    write_bytes(path, bytes);
    return path;
  }
  TempDir dir_;
};

// Ranges: every split of every file gives the one stream's bytes, whether the
// range starts and ends on frames or inside them, with few or many streams,
// as read and converted to 24-bit values by the workers.
TEST_F(ParallelReaderTest, EverySplitGivesTheSequentialBytes) {
  struct File {
    std::string path;
    uint32_t flags;
    uint64_t frame_bytes;
    uint64_t frame_length;  // PCM frames per compressed frame
    bool independent;
  };
  // The hand-built files have 300 frames; the fixtures, real encoders'
  // frames, only a few, so they split into two or three chunks at most.
  const std::vector<File> files = {
      {write("plain.m4a", hand_file({.frames = 300})), 0, 4, kFrameLength, true},
      {write("uneven.m4a", hand_file({.frames = 300, .short_every = 7})), 0, 4, kFrameLength, true},
      {write("stale.m4a", hand_file({300, Odd::stale_second, 140, 30})), 0, 4, kFrameLength, false},
      {write("mono.m4a", hand_file({300, Odd::mono_element, 60, 25, 11})), 0, 4, kFrameLength,
       false},
      {fixture_path("audio/s16_stereo_44k_music_l2.m4a"), 0, 4, 4096, true},
      {fixture_path("audio/s24_stereo_44k_music_l0.m4a"), zova::kStreamFloat, 8, 4096, true},
      {fixture_path("audio/s16_mono_48k_music.m4a"), 0, 2, 4096, true},
      {fixture_path("multichannel/m6_s16_44k_music.m4a"), 0, 12, 4096, true},
      {fixture_path("multichannel/m8_s24_44k_music.m4a"), zova::kStreamFloat, 32, 4096, true},
  };
  for (const File& f : files) {
    tool::Stream probe;
    tool::Failure failure;
    ASSERT_TRUE(opener(f.path, f.flags)(&probe, &failure)) << f.path << ": " << failure.reason;
    const uint64_t length = zova_stream_length(probe.handle(), 0);
    ASSERT_EQ(length % f.frame_bytes, 0u);
    const uint64_t frames = length / f.frame_bytes;
    std::vector<ParallelReader::Range> ranges = {
        {f.frame_bytes, 0, length},
        // Inside frames at both ends.
        {f.frame_bytes, (frames / 9 + 5) * f.frame_bytes,
         (frames - frames / 7 - 3) * f.frame_bytes},
    };
    // From inside the first frame to more than two frames past the start of
    // the last chunk of two frames: that chunk is longer than the others.
    const uint64_t l = f.frame_length;
    const uint64_t pairs = frames > l ? (frames - l) / (2 * l) : 0;
    if (pairs >= 2) {
      const uint64_t begin = l / 2 + 1;
      ranges.push_back(
          {f.frame_bytes, begin * f.frame_bytes, (begin + 2 * l * pairs - l / 8) * f.frame_bytes});
    }
    for (const ParallelReader::Range& range : ranges) {
      const Bytes expected = sequential(f.path, f.flags, range);
      ASSERT_EQ(expected.size(), range.end - range.begin);
      const tool::PcmConversion to_s24 = f.flags == zova::kStreamFloat ? kFloatsToS24 : kS16ToS24;
      for (const unsigned streams : {2u, 3u, 8u}) {
        // Chunks of two frames and of ten frames.
        const uint64_t frame_output = f.frame_length * f.frame_bytes;
        for (const uint64_t chunk : {2 * frame_output, 10 * frame_output}) {
          for (const tool::PcmConversion& conversion : {kAsRead, to_s24}) {
            for (const Mode& mode : {kVouched, kCompared}) {
              SCOPED_TRACE(f.path + ": range " + std::to_string(range.begin) + "-" +
                           std::to_string(range.end) + ", " + std::to_string(streams) +
                           " streams, chunk " + std::to_string(chunk) +
                           (conversion.convert != nullptr ? ", to s24, " : ", ") + mode.name);
              const Parallel p =
                  parallel(f.path, f.flags, range, streams, tuned(mode, chunk), conversion);
              EXPECT_EQ(p.joined, converted(expected, conversion));
              if (f.frame_length == kFrameLength) {
                EXPECT_TRUE(p.started);
              }
              if (p.started) {
                EXPECT_EQ(p.report.vouched, !mode.compare_overlaps);
              }
              if (f.independent && p.started) expect_split_cleanly(p);
            }
          }
        }
      }
    }
  }
}

// Dependent frames: with a new stream for every chunk, a run of dependent
// frames across a chunk's start decodes differently there than in the chunk
// before. The reader hands on everything before that chunk and gives up at
// its first byte. A run that starts in a chunk's first frame is decoded again
// from the frame before, where the add-on vouches for the chunk; a run inside
// a chunk is decoded with its true history and needs nothing. A dependent
// overlap frame alone is given up on where overlaps are compared, since the
// comparison cannot tell; the add-on's word tells.
TEST_F(ParallelReaderTest, GivesUpWhereAChunkDependsOnMoreThanItsOverlap) {
  constexpr uint64_t kChunk = 10 * kFrameBytes;  // chunk 4 starts at frame 40
  struct Case {
    const char* name;
    Odd odd;
    uint32_t at;
    uint32_t run;
    bool gives_up_compared;
    bool gives_up_vouched;
    uint64_t redone;  // chunks decoded again, vouched
  };
  const Case cases[] = {
      {"stale second channel across a chunk's start", Odd::stale_second, 36, 9, true, true, 1},
      {"one-channel elements across a chunk's start", Odd::mono_element, 36, 9, true, true, 1},
      {"stale second channel in an overlap only", Odd::stale_second, 39, 1, true, false, 0},
      {"stale second channel from a chunk's first frame", Odd::stale_second, 40, 6, false, false,
       1},
      {"one-channel elements from a chunk's first frame", Odd::mono_element, 40, 3, false, false,
       1},
      {"stale second channel inside a chunk", Odd::stale_second, 41, 8, false, false, 0},
      {"one-channel elements inside a chunk", Odd::mono_element, 31, 8, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("case.m4a", hand_file({100, c.odd, c.at, c.run}));
    ParallelReader::Range whole;
    const Bytes expected = whole_output(path, &whole);
    // Compared as read, and as the 24-bit values the workers convert to.
    for (const tool::PcmConversion& conversion : {kAsRead, kS16ToS24}) {
      for (const unsigned streams : {2u, 4u}) {
        for (const Mode& mode : {kVouchedAlone, kCompared}) {
          SCOPED_TRACE(mode.name);
          const Parallel p =
              parallel(path, 0, whole, streams, tuned(mode, kChunk, true), conversion);
          ASSERT_TRUE(p.started);
          EXPECT_EQ(p.joined, converted(expected, conversion));
          const bool gives_up = mode.compare_overlaps ? c.gives_up_compared : c.gives_up_vouched;
          EXPECT_EQ(p.report.gave_up, gives_up) << p.report.why;
          EXPECT_EQ(p.report.redone, mode.compare_overlaps ? 0 : c.redone);
          if (gives_up) {
            EXPECT_EQ(p.report.gave_up_at, 4 * kChunk);
            EXPECT_EQ(p.exact.size(), converted(Bytes(4 * kChunk), conversion).size());
            EXPECT_EQ(p.report.why, "frames depend on earlier frames");
            EXPECT_EQ(p.report.verified, 3u);
          } else {
            EXPECT_FALSE(p.report.gave_up) << p.report.why;
            EXPECT_EQ(p.report.verified, p.report.chunks - 1);
          }
        }
      }
    }
    if (c.run > 1 && c.gives_up_compared) {
      // The file really depends: a stream that starts at the overlap, as a
      // new one does, puts out other bytes for the chunk's first frame.
      tool::Stream fresh;
      tool::Failure failure;
      ASSERT_TRUE(opener(path, 0)(&fresh, &failure));
      ASSERT_EQ(zova_stream_seek(fresh.handle(), 39 * kFrameBytes, 0), 39 * kFrameBytes);
      Bytes alone;
      read_stream(fresh.handle(), 2 * kFrameBytes, &alone);
      ASSERT_EQ(alone.size(), 2 * kFrameBytes);
      EXPECT_NE(Bytes(alone.begin() + kFrameBytes, alone.end()),
                Bytes(expected.begin() + 40 * kFrameBytes, expected.begin() + 41 * kFrameBytes));
    }
  }
}

// The add-on's word after a seek: its output is a decode from the start's
// from the landing point on, unless a frame after the seek used values that
// frames before it left (a stale channel repeats the last rebuilt frame's,
// over as many samples as the frame holds; a one-channel element leaves the
// second channel as it was); then from the end of the last such frame.
TEST_F(ParallelReaderTest, AddonSaysFromWhereASeekedStreamIsExact) {
  constexpr uint64_t kShort = kFrameLength / 2 - 3;  // what hand_file makes a short frame
  struct Case {
    const char* name;
    HandFile plan;
    int64_t seek;     // the compressed frame sought; -1: none
    uint32_t frames;  // compressed frames read from there
    uint32_t exact;   // the compressed frame the output is exact from
  };
  const Case cases[] = {
      {"plain frames", {.frames = 100}, 40, 10, 40},
      {"stale run from the landing frame", {100, Odd::stale_second, 40, 6}, 40, 3, 43},
      {"stale run from it, read past it", {100, Odd::stale_second, 40, 6}, 40, 10, 46},
      {"stale run after the landing frame", {100, Odd::stale_second, 41, 6}, 40, 10, 40},
      {"one-channel elements from it", {100, Odd::mono_element, 40, 3}, 40, 10, 43},
      {"one-channel elements after it", {100, Odd::mono_element, 41, 3}, 40, 10, 40},
      {"stale run before the landing frame", {100, Odd::stale_second, 30, 6}, 40, 10, 40},
      {"stale run with no seek", {100, Odd::stale_second, 0, 30}, -1, 40, 0},
      // Frame 6 is short: frame 7's stale channel repeats more samples than it made.
      {"stale frame longer than the one before", {100, Odd::stale_second, 7, 1, 7}, 6, 3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("case.m4a", hand_file(c.plan));
    tool::Stream stream;
    tool::Failure failure;
    ASSERT_TRUE(opener(path, 0)(&stream, &failure)) << failure.reason;
    // Where compressed frame k starts, in output bytes.
    const auto start_of = [&](uint64_t frame) {
      const uint64_t shorts = c.plan.short_every == 0 ? 0 : frame / c.plan.short_every;
      return (frame * kFrameLength - shorts * (kFrameLength - kShort)) * kStereoFrameBytes;
    };
    const uint64_t first = c.seek < 0 ? 0 : static_cast<uint64_t>(c.seek);
    if (c.seek >= 0) {
      ASSERT_EQ(zova_stream_seek(stream.handle(), start_of(first), 0), start_of(first));
    }
    Bytes out;
    const uint64_t bytes = start_of(first + c.frames) - start_of(first);
    read_stream(stream.handle(), bytes, &out);
    ASSERT_EQ(out.size(), bytes);
    EXPECT_EQ(zova_stream_exact_from(stream.handle()), start_of(c.exact));
  }
}

// A worker held up in the first chunk: once the others have no buffer left
// they take over the rest of that chunk, each with its own stream and the
// add-on's word, and the output is still the sequential decode's. Where a
// part taken over starts inside a run of dependent frames the reader gives up
// at that chunk, and the rest comes from one stream. A worker held in the
// middle of a read, as a thread that is not running, has that read taken over
// too: it never writes it, so only the bytes of the worker that took it over
// can make the output.
TEST_F(ParallelReaderTest, HelpersTakeOverTheChunkTheOutputWaitsFor) {
  constexpr uint64_t kChunk = 20 * kFrameBytes;
  struct Case {
    const char* name;
    HandFile plan;
    bool gives_up;            // held after a read
    bool gives_up_in_a_read;  // held in a read
  };
  const Case cases[] = {
      {"plain frames", {.frames = 200}, false, false},
      {"uneven frames", {.frames = 200, .short_every = 3}, false, false},
      // Held after reading frame 0, no part taken over starts before frame 2;
      // held in that read, frame 0 itself is taken over, by a stream that
      // seeked to it and so cannot be vouched for there.
      {"stale run in the first chunk's first two frames",
       {200, Odd::stale_second, 0, 2},
       false,
       true},
      {"stale run across the middle of the first chunk",
       {200, Odd::stale_second, 2, 17},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("case.m4a", hand_file(c.plan));
    ParallelReader::Range whole;
    const Bytes expected = whole_output(path, &whole);
    for (const tool::PcmConversion& conversion : {kAsRead, kS16ToS24}) {
      for (const bool stream_per_chunk : {false, true}) {
        for (const bool in_a_read : {false, true}) {
          SCOPED_TRACE(in_a_read ? "held in a read" : "held after a read");
          ParallelReader::Tuning tuning = tuned(kVouched, kChunk, stream_per_chunk);
          tuning.read_bytes = kFrameBytes;
          tuning.hold_first_chunk = !in_a_read;
          tuning.hold_until_taken_over = in_a_read;
          const Parallel p = parallel(path, 0, whole, 3, tuning, conversion);
          ASSERT_TRUE(p.started);
          EXPECT_EQ(p.joined, converted(expected, conversion));
          EXPECT_GE(p.report.helped, 1u);
          const bool gives_up = in_a_read ? c.gives_up_in_a_read : c.gives_up;
          // A reader that gives up stops its workers, the held one too.
          if (in_a_read && !gives_up) {
            EXPECT_GE(p.report.taken_over, 1u);
          }
          EXPECT_EQ(p.report.gave_up, gives_up) << p.report.why;
          if (gives_up) {
            EXPECT_EQ(p.report.gave_up_at, 0u);
          }
        }
      }
    }
  }
}

// A file whose media data ends early: the chunk that meets the end is not
// handed on; the reader gives up at its first byte and the sequential decode
// meets the end itself.
TEST_F(ParallelReaderTest, GivesUpAtAChunkItCannotReadInFull) {
  constexpr uint64_t kChunk = 10 * kFrameBytes;
  const Bytes file = hand_file({.frames = 100, .index_first = true});
  // Every frame but the last is a verbatim frame of one size: cut after 73.
  const Bytes last = verbatim_frame(2, std::vector<int16_t>(2 * (kFrameLength / 2 - 3)));
  const size_t frame_size = verbatim_frame(2, std::vector<int16_t>(2 * kFrameLength)).size();
  const size_t media = file.size() - (99 * frame_size + last.size());
  const std::string path =
      write("cut.m4a",
            Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(media + 73 * frame_size)));
  tool::Stream probe;
  tool::Failure failure;
  ASSERT_TRUE(opener(path, 0)(&probe, &failure)) << failure.reason;
  const ParallelReader::Range whole{kStereoFrameBytes, 0, zova_stream_length(probe.handle(), 0)};
  const Bytes expected = sequential(path, 0, whole);
  ASSERT_EQ(expected.size(), 73 * kFrameBytes);
  for (const Mode& mode : {kVouched, kVouchedAlone, kCompared}) {
    SCOPED_TRACE(mode.name);
    const Parallel p = parallel(path, 0, whole, 3, tuned(mode, kChunk));
    ASSERT_TRUE(p.started);
    EXPECT_TRUE(p.report.gave_up);
    // A helper may meet the end first, at a seek past it.
    if (!mode.help) {
      EXPECT_EQ(p.report.why, "the stream ended inside a chunk");
    }
    EXPECT_EQ(p.report.gave_up_at, 7 * kChunk);
    EXPECT_EQ(p.joined, expected);
  }
}

// Streams that cannot be opened (out of descriptors, say) take no chunk: the
// stream the reader has already decodes them all, in order, and every
// overlap still matches.
TEST_F(ParallelReaderTest, StreamsThatCannotOpenLeaveTheChunksToTheOthers) {
  const std::string path = write("plain.m4a", hand_file({.frames = 120}));
  tool::Stream probe;
  tool::Failure failure;
  ASSERT_TRUE(opener(path, 0)(&probe, &failure));
  const ParallelReader::Range whole{kStereoFrameBytes, 0, zova_stream_length(probe.handle(), 0)};
  const Bytes expected = sequential(path, 0, whole);
  std::atomic<int> opens{0};
  const ParallelReader::Opener open_once = [&](tool::Stream* stream, tool::Failure* why) {
    if (opens.fetch_add(1) > 0) {
      why->reason = "no more descriptors";
      return false;
    }
    return opener(path, 0)(stream, why);
  };
  ParallelReader reader(open_once, nullptr, whole, 4, kAsRead, {10 * kFrameBytes, false});
  std::string why;
  ASSERT_TRUE(reader.start(&why)) << why;
  Bytes got;
  for (;;) {
    const ParallelReader::Piece piece = reader.next();
    got.insert(got.end(), piece.data, piece.data + piece.bytes);
    if (piece.done || piece.gave_up || piece.bytes == 0) break;
  }
  EXPECT_FALSE(reader.report().gave_up) << reader.report().why;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(reader.report().verified, reader.report().chunks - 1);
  EXPECT_EQ(opens.load(), 4);  // the first, then one try by each other worker
}

// The reader declines what does not pay: one stream, or a range too short for
// two chunks; nothing is read then.
TEST_F(ParallelReaderTest, DeclinesWhatDoesNotSplit) {
  const std::string path = write("plain.m4a", hand_file({.frames = 20}));
  std::string why;
  ParallelReader one(opener(path, 0), nullptr, {4, 0, 20 * kFrameBytes}, 1);
  EXPECT_FALSE(one.start(&why));
  ParallelReader short_range(opener(path, 0), nullptr, {4, 0, 3 * kFrameBytes}, 4);
  EXPECT_FALSE(short_range.start(&why));
  EXPECT_EQ(why, "too short to split");
  ParallelReader missing(opener(dir_.file("missing.m4a"), 0), nullptr, {4, 0, 20 * kFrameBytes}, 4);
  EXPECT_FALSE(missing.start(&why));
}

}  // namespace

// --- zova-alac decode --threads -----------------------------------------------------

RunResult decode(const std::vector<std::string>& options, const std::string& input) {
  std::vector<std::string> args{"decode", "--quiet"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(input);
  return run_tool(args);
}

// Output order: to standard output and to a file, raw and WAV, whole and
// cut, in every format, the threads give what one stream gives: converted by
// the workers, or (32-bit sources to 24-bit values, which drop bits) by the
// thread that writes.
TEST_F(ParallelReaderTest, ThreadsOptionWritesTheSequentialBytes) {
  std::mt19937 rng(77);
  std::vector<int32_t> wide(16 * 400);  // 400 frames
  for (int32_t& v : wide) v = static_cast<int32_t>(rng());
  std::vector<int32_t> twenty(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) twenty[i] = wide[i] >> 12;
  std::vector<int32_t> pcm;
  const std::vector<std::string> inputs = {
      write("plain.m4a", hand_file({.frames = 300, .short_every = 9})),
      write("stale.m4a", hand_file({300, Odd::stale_second, 100, 120})),
      write("mono.m4a", hand_file({300, Odd::mono_element, 50, 30})),
      tool_fixture("s16_stereo.m4a").path,
      tool_fixture("s24_mono.m4a").path,
      write("s32.m4a", wide_alac_file(32, wide, &pcm)),
      write("s20.m4a", wide_alac_file(20, twenty, &pcm)),
  };
  const std::vector<std::vector<std::string>> option_sets = {
      {"--raw"},
      {},
      {"--start", "0.1", "--duration", "0.25"},
      {"--format", "s24"},
      {"--raw", "--format", "f32", "--start", "0:00.05"},
      {"--format", "s16", "--source", "user"},
  };
  for (const std::string& input : inputs) {
    for (const std::vector<std::string>& options : option_sets) {
      std::string shown;
      for (const std::string& o : options) shown += o + " ";
      SCOPED_TRACE(input + ": " + shown);
      std::vector<std::string> to_stdout = options;
      to_stdout.insert(to_stdout.end(), {"-o", "-"});
      const RunResult one = decode(to_stdout, input);
      ASSERT_EQ(one.status, 0) << one.err;
      ASSERT_FALSE(one.out.empty());
      for (const char* threads : {"2", "5"}) {
        std::vector<std::string> with = to_stdout;
        with.insert(with.end(), {"--threads", threads});
        const RunResult many = decode(with, input);
        EXPECT_EQ(many.status, 0) << many.err;
        EXPECT_EQ(many.err, "");
        EXPECT_EQ(many.out, one.out);
      }
      std::vector<std::string> to_file = options;
      const std::string out = dir_.file("out.pcm");
      to_file.insert(to_file.end(), {"--force", "-t", "3", "-o", out});
      const RunResult file = decode(to_file, input);
      EXPECT_EQ(file.status, 0) << file.err;
      EXPECT_EQ(read_bytes(out), as_bytes(one.out));
    }
  }
}

// Inputs in parallel, each with several streams, into a folder.
TEST_F(ParallelReaderTest, ThreadsAndJobsTogether) {
  const std::vector<std::string> inputs = {
      write("a.m4a", hand_file({.frames = 200})),
      write("b.m4a", hand_file({200, Odd::stale_second, 30, 100})),
      write("c.m4a", hand_file({.frames = 250, .short_every = 5})),
  };
  std::vector<std::string> args{"decode",    "-q", "-j", "3",
                                "--threads", "4",  "-o", dir_.file("wavs/")};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const RunResult run = run_tool(args);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    const RunResult one = decode({"-o", "-"}, dir_.file(std::string(name) + ".m4a"));
    ASSERT_EQ(one.status, 0);
    EXPECT_EQ(read_bytes(dir_.file("wavs/" + std::string(name) + ".wav")), as_bytes(one.out));
  }
}

// Sources that are read once (a URL, the memory source) decode as before;
// a damaged file fails with threads as without, with the same message and,
// on standard output, the same bytes before the damage.
TEST_F(ParallelReaderTest, ThreadsOptionKeepsEveryOtherBehaviour) {
  const Bytes file = hand_file({.frames = 300, .index_first = true});
  const std::string plain = write("plain.m4a", file);
  const std::string cut = write(
      "cut.m4a", Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(file.size() * 2 / 3)));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    int status;
  };
  const Case cases[] = {
      {"file URL", {}, "file://" + plain, 0},
      {"memory source", {"--source", "memory"}, plain, 0},
      {"truncated file", {}, cut, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--raw", "-o", "-"});
    const RunResult one = decode(options, c.input);
    options.insert(options.end(), {"--threads", "4"});
    const RunResult many = decode(options, c.input);
    EXPECT_EQ(one.status, c.status) << one.err;
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(many.out, one.out);
    EXPECT_GT(one.out.size(), 40000u);
  }
  for (const char* bad : {"65", "x", "-2"}) {
    SCOPED_TRACE(bad);
    const RunResult run = decode({"--threads", bad, "-o", "-"}, plain);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--threads"), std::string::npos) << run.err;
  }
}
