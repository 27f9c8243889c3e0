// `encode`: every channel count, sample size and a spread of rates and frame
// lengths, made into M4A and CAF files that the add-on plays exactly from
// every source (downloads too, the index or packet table being first), that
// ffmpeg (and GStreamer, for M4A) decode to the input, and whose tags and
// pictures mutagen and AtomicParsley, or ffprobe and the add-on for CAF,
// read.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/sndfile_api.h"
#include "support/addon.h"
#include "support/caf_builder.h"
#include "support/open_stream.h"
#include "tool/tool_runner.h"
#include "zova/host_table.h"

namespace {

// Music: a tone of its own on each channel, a slow second tone and a little
// noise, at about half of full scale. Twins: the same on every channel.
enum class Signal { music, silence, twins };

struct Case {
  uint32_t channels, bits, rate, frame_length;
  uint64_t samples;
  unsigned threads;
  bool index_last;
  Signal signal = Signal::music;
  bool caf = false;
};

std::vector<int32_t> make_pcm(const Case& c) {
  std::vector<int32_t> pcm(c.samples * c.channels);
  if (c.signal == Signal::silence) return pcm;
  const double full = std::ldexp(1.0, static_cast<int>(c.bits) - 1);
  uint32_t seed = 12345;
  for (uint64_t i = 0; i < c.samples; ++i) {
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      if (c.signal == Signal::twins && ch > 0) {
        pcm[i * c.channels + ch] = pcm[i * c.channels];
        continue;
      }
      seed = seed * 1664525u + 1013904223u;
      const double t = static_cast<double>(i) / c.rate;
      const double v = 0.4 * std::sin(2 * M_PI * (220.0 + 110.0 * ch) * t) +
                       0.1 * std::sin(2 * M_PI * 3.0 * t + ch) +
                       0.002 * (static_cast<double>(seed >> 8) / (1 << 24) - 0.5);
      pcm[i * c.channels + ch] = static_cast<int32_t>(std::lround(v * (full - 1)));
    }
  }
  return pcm;
}

// Little-endian raw PCM as the tool reads it: 20-bit values in the top of 24.
Bytes raw_bytes(const std::vector<int32_t>& pcm, uint32_t bits) {
  const uint32_t width = bits == 16 ? 2 : bits == 32 ? 4 : 3;
  const uint32_t shift = bits == 20 ? 4 : 0;
  Bytes out;
  out.reserve(pcm.size() * width);
  for (const int32_t v : pcm) {
    const auto u = static_cast<uint32_t>(v) << shift;
    for (uint32_t b = 0; b < width; ++b) out.push_back(static_cast<uint8_t>(u >> (8 * b)));
  }
  return out;
}

// What ffmpeg and GStreamer give: 16-bit as it is, wider samples at the top
// of 32 bits.
Bytes wide_le(const std::vector<int32_t>& pcm, uint32_t bits) {
  Bytes out;
  for (const int32_t v : pcm) {
    if (bits == 16) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
      continue;
    }
    const uint32_t u = static_cast<uint32_t>(v) << (32 - bits);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(u >> (8 * b)));
  }
  return out;
}

// The add-on's float output for these samples: each value times 2^-(bits-1).
Bytes float_le(const std::vector<int32_t>& pcm, uint32_t bits) {
  float scale = 1.0f;
  for (uint32_t b = 1; b < bits; ++b) scale *= 0.5f;
  Bytes out(pcm.size() * 4);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const float value = static_cast<float>(pcm[i]) * scale;
    std::memcpy(out.data() + 4 * i, &value, 4);
  }
  return out;
}

struct TopAtom {
  std::string code;
  uint64_t at, size;  // the whole atom's
};

// The top-level atoms in file order.
std::vector<TopAtom> top_atom_list(const Bytes& file) {
  std::vector<TopAtom> atoms;
  uint64_t at = 0;
  while (at + 8 <= file.size()) {
    uint64_t size = uint64_t{file[at]} << 24 | uint64_t{file[at + 1]} << 16 |
                    uint64_t{file[at + 2]} << 8 | file[at + 3];
    if (size == 1 && at + 16 <= file.size()) {
      size = 0;
      for (int b = 0; b < 8; ++b) size = size << 8 | file[at + 8 + b];
    }
    atoms.push_back(
        {std::string(reinterpret_cast<const char*>(file.data() + at + 4), 4), at, size});
    if (size < 8) break;
    at += size;
  }
  return atoms;
}

std::vector<std::string> top_atoms(const Bytes& file) {
  std::vector<std::string> codes;
  for (const TopAtom& atom : top_atom_list(file)) codes.push_back(atom.code);
  return codes;
}

// The frames: the mdat atom's bytes, whatever lies around it.
Bytes media_bytes(const Bytes& file) {
  for (const TopAtom& atom : top_atom_list(file))
    if (atom.code == "mdat" && atom.at + atom.size <= file.size())
      return Bytes(file.begin() + static_cast<ptrdiff_t>(atom.at),
                   file.begin() + static_cast<ptrdiff_t>(atom.at + atom.size));
  return {};
}

uint32_t be32_at(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The configuration's largest frame and average bit rate against the frames'
// sizes in "stsz" (a table, or one size for all).
void expect_config_matches_frames(const Bytes& file, const Case& c) {
  const std::string text(file.begin(), file.end());
  const size_t entry = text.find("alac");
  ASSERT_NE(entry, std::string::npos);
  const size_t codec = text.find("alac", entry + 4);
  ASSERT_NE(codec, std::string::npos);
  const size_t cookie = codec + 8;
  const size_t stsz = text.find("stsz");
  ASSERT_NE(stsz, std::string::npos);
  const uint32_t common = be32_at(file, stsz + 8), count = be32_at(file, stsz + 12);
  uint64_t total = 0;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t size = common != 0 ? common : be32_at(file, stsz + 16 + 4 * size_t{i});
    total += size;
    largest = std::max(largest, size);
  }
  EXPECT_EQ(be32_at(file, cookie + 12), largest);
  EXPECT_EQ(be32_at(file, cookie + 16), total * 8 * c.rate / c.samples);
  EXPECT_EQ(be32_at(file, cookie + 20), c.rate);
}

uint64_t be64_at(const Bytes& b, size_t at) {
  return uint64_t{be32_at(b, at)} << 32 | be32_at(b, at + 4);
}

// The description, the table's counts and the cookie's largest frame and bit
// rate against the packets' sizes in "pakt".
void expect_caf_heads_match_packets(const Bytes& file, const Case& c) {
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), std::string("caff\0\1\0\0", 8));
  std::vector<std::string> expected = {"desc"};
  if (c.channels > 2) expected.push_back("chan");
  expected.insert(expected.end(), {"kuki", "pakt", "free", "data"});
  EXPECT_EQ(caf_chunk_types(file), expected);
  const std::vector<CafChunkPlace> chunks = caf_chunk_places(file);
  const auto find = [&](const char* type) {
    for (const CafChunkPlace& chunk : chunks)
      if (chunk.type == type) return chunk;
    return CafChunkPlace{};
  };
  const CafChunkPlace desc = find("desc"), kuki = find("kuki"), pakt = find("pakt");
  ASSERT_EQ(desc.size, 32u);
  double rate = 0;
  const uint64_t rate_bits = be64_at(file, desc.body);
  std::memcpy(&rate, &rate_bits, sizeof rate);
  EXPECT_EQ(rate, static_cast<double>(c.rate));
  const uint32_t flags = c.bits == 16 ? 1 : c.bits == 20 ? 2 : c.bits == 24 ? 3 : 4;
  EXPECT_EQ(be32_at(file, desc.body + 12), flags);
  EXPECT_EQ(be32_at(file, desc.body + 20), c.frame_length);
  EXPECT_EQ(be32_at(file, desc.body + 24), c.channels);
  ASSERT_EQ(kuki.size, c.channels > 2 ? 48u : 24u);
  const uint64_t packets = (c.samples + c.frame_length - 1) / c.frame_length;
  EXPECT_EQ(be64_at(file, pakt.body), packets);
  EXPECT_EQ(be64_at(file, pakt.body + 8), c.samples);
  EXPECT_EQ(be32_at(file, pakt.body + 16), 0u);
  EXPECT_EQ(be32_at(file, pakt.body + 20), packets * c.frame_length - c.samples);
  uint64_t total = 0;
  uint32_t largest = 0;
  const std::vector<uint32_t> sizes = caf_table_sizes(file, pakt);
  EXPECT_EQ(sizes.size(), packets);
  for (const uint32_t size : sizes) {
    total += size;
    largest = std::max(largest, size);
  }
  EXPECT_EQ(find("data").size, 4 + total);
  EXPECT_EQ(be32_at(file, kuki.body + 12), largest);
  EXPECT_EQ(be32_at(file, kuki.body + 16), total * 8 * c.rate / c.samples);
  EXPECT_EQ(be32_at(file, kuki.body + 20), c.rate);
}

void expect_m4a_heads_match_frames(const Bytes& file, const Case& c) {
  const std::vector<std::string> order = c.index_last
                                             ? std::vector<std::string>{"ftyp", "mdat", "moov"}
                                             : std::vector<std::string>{"ftyp", "moov", "mdat"};
  EXPECT_EQ(top_atoms(file), order);
  ASSERT_GE(file.size(), 28u);
  EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 12), "M4A ");
  EXPECT_EQ(std::string(file.begin() + 16, file.begin() + 28), "M4A mp42isom");
  expect_config_matches_frames(file, c);
}

std::string shell_quote(const std::string& s) {
  return "'" + s + "'";
}

Bytes command_output(const std::string& command) {
  const RunResult r = run_program("/bin/sh", {"-c", command});
  return Bytes(r.out.begin(), r.out.end());
}

std::string case_name(const Case& c) {
  return std::to_string(c.channels) + "ch_" + std::to_string(c.bits) + "bit_" +
         std::to_string(c.rate) + "Hz_f" + std::to_string(c.frame_length) + "_n" +
         std::to_string(c.samples) + "_t" + std::to_string(c.threads) +
         (c.index_last ? "_index_last" : "") + (c.caf ? "_caf" : "") +
         (c.signal == Signal::silence ? "_silence"
          : c.signal == Signal::twins ? "_twins"
                                      : "");
}

// The layout ffprobe names for ALAC's channel orders of 3 to 8 channels.
const char* ffprobe_layout(uint32_t channels) {
  static const char* const names[] = {"",    "mono", "stereo",    "3.0",      "4.0",
                                      "5.0", "5.1",  "6.1(back)", "7.1(wide)"};
  return channels <= 8 ? names[channels] : "";
}

// encode reads its inputs through libsndfile, which a build may lack (the
// i386 one here).
#define SKIP_WITHOUT_INPUTS()     \
  if (!tool::sndfile_available()) \
  GTEST_SKIP() << "encode reads its inputs through libsndfile, which this build lacks"

class ToolEncode : public testing::TestWithParam<Case> {};

TEST_P(ToolEncode, EveryReaderGetsTheInputBack) {
  SKIP_WITHOUT_INPUTS();
  const Case& c = GetParam();
  TempDir dir;
  const std::vector<int32_t> pcm = make_pcm(c);
  const std::string input = dir.file("in.raw");
  write_bytes(input, raw_bytes(pcm, c.bits));
  const std::string name = c.caf ? "out.caf" : "out.m4a";
  const std::string output = dir.file(name);
  std::vector<std::string> args = {"encode",
                                   "--rate",
                                   std::to_string(c.rate),
                                   "--channels",
                                   std::to_string(c.channels),
                                   "--bits",
                                   std::to_string(c.bits),
                                   "--frame-length",
                                   std::to_string(c.frame_length),
                                   "-t",
                                   std::to_string(c.threads),
                                   "--verify",
                                   "-o",
                                   output,
                                   input};
  if (c.index_last) args.insert(args.begin() + 1, "--index-last");
  const RunResult run = run_tool(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const Bytes file = read_bytes(output);
  // No scratch or unfinished file is left beside the output.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.raw", name}));

  if (c.caf) {
    expect_caf_heads_match_packets(file, c);
  } else {
    expect_m4a_heads_match_frames(file, c);
  }

  // The add-on, from every source; a download only where the index is first.
  const Bytes expected_float = float_le(pcm, c.bits);
  std::vector<SourceKind> kinds = {SourceKind::local, SourceKind::memory, SourceKind::user,
                                   SourceKind::host_local};
  if (!c.index_last) kinds.insert(kinds.end(), {SourceKind::url, SourceKind::host_url});
  for (const SourceKind kind : kinds) {
    const auto opened = open_stream(kind, file, zova::kStreamFloat);
    ASSERT_NE(opened->stream, 0u) << source_name(kind) << " error " << zova_error();
    const StreamOutput out = read_to_end(opened->stream);
    EXPECT_TRUE(out.ended) << source_name(kind);
    EXPECT_TRUE(out.bytes == expected_float) << source_name(kind);
    zova_stream_free(opened->stream);
  }
  if (c.index_last) {
    const auto opened = open_stream(SourceKind::url, file, zova::kStreamFloat);
    EXPECT_EQ(opened->stream, 0u) << "a download needs the index first";
    if (opened->stream != 0) zova_stream_free(opened->stream);
  }

  const Bytes expected = wide_le(pcm, c.bits);
  const char* format = c.bits == 16 ? "s16le" : "s32le";
  if (program_exists("ffmpeg")) {
    const Bytes decoded =
        command_output("ffmpeg -v error -i " + shell_quote(output) + " -f " + format + " -");
    EXPECT_EQ(decoded.size(), expected.size()) << "ffmpeg";
    EXPECT_TRUE(decoded == expected) << "ffmpeg";
    const RunResult probe =
        run_program("/usr/bin/ffprobe",
                    {"-v", "error", "-show_entries", "stream=channel_layout,sample_rate,channels",
                     "-of", "default=noprint_wrappers=1", output});
    EXPECT_NE(probe.out.find("sample_rate=" + std::to_string(c.rate)), std::string::npos)
        << probe.out;
    if (c.channels >= 3) {
      EXPECT_NE(probe.out.find(std::string("channel_layout=") + ffprobe_layout(c.channels) + "\n"),
                std::string::npos)
          << probe.out;
    }
  }
  // GStreamer's demuxer plays no one-frame ALAC track, ffmpeg's own included:
  // such a track gives its frame's size as the size of every frame, which is
  // what ffmpeg needs and what qtdemux reads as a size per PCM sample.
  if (program_exists("gst-launch-1.0") && c.samples > c.frame_length && !c.caf) {
    const std::string raw = dir.file("gst.raw");
    const std::string caps = std::string("audio/x-raw,format=") +
                             (c.bits == 16 ? "S16LE" : "S32LE") + ",layout=interleaved";
    const RunResult gst =
        run_program("/usr/bin/gst-launch-1.0",
                    {"-q", "filesrc", "location=" + output, "!", "qtdemux", "!", "avdec_alac", "!",
                     "audioconvert", "!", caps, "!", "filesink", "location=" + raw});
    ASSERT_EQ(gst.status, 0) << gst.err;
    EXPECT_TRUE(read_bytes(raw) == expected) << "GStreamer";
  }
}

// 1 to 8 channels; 16, 20, 24 and 32 bits; 8 kHz to 384 kHz; frames of 4096
// and 352; one sample, one frame, a frame and one sample, exact frames.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolEncode,
    testing::Values(
        Case{1, 16, 8000, 4096, 10000, 1, false}, Case{2, 16, 44100, 4096, 3 * 4096 + 7, 3, false},
        Case{3, 24, 48000, 352, 2000, 2, false}, Case{4, 20, 96000, 4096, 9000, 1, true},
        Case{5, 32, 192000, 4096, 5000, 4, false}, Case{6, 24, 384000, 352, 3000, 3, false},
        Case{7, 16, 22050, 4096, 4097, 1, false}, Case{8, 24, 44100, 4096, 2 * 4096, 2, true},
        Case{8, 32, 48000, 352, 1000, 1, false}, Case{2, 24, 96000, 4096, 1, 1, false},
        Case{2, 20, 88200, 4096, 4096, 2, false}, Case{1, 32, 32000, 352, 777, 1, true},
        Case{2, 16, 44100, 4096, 10000, 2, false, Signal::silence},
        Case{6, 24, 48000, 4096, 5000, 1, false, Signal::twins},
        // CAF: 1 to 8 channels, every sample size, one sample, one frame.
        Case{1, 16, 8000, 4096, 10000, 1, false, Signal::music, true},
        Case{2, 16, 44100, 4096, 3 * 4096 + 7, 3, false, Signal::music, true},
        Case{3, 24, 48000, 352, 2000, 2, false, Signal::music, true},
        Case{4, 20, 96000, 4096, 9000, 1, false, Signal::music, true},
        Case{5, 32, 192000, 4096, 5000, 2, false, Signal::music, true},
        Case{6, 16, 48000, 4096, 5000, 1, false, Signal::music, true},
        Case{7, 24, 22050, 4096, 4097, 1, false, Signal::music, true},
        Case{8, 16, 44100, 4096, 2 * 4096, 2, false, Signal::music, true},
        Case{8, 24, 48000, 352, 1000, 1, false, Signal::music, true},
        Case{2, 24, 96000, 4096, 1, 1, false, Signal::music, true},
        Case{2, 20, 88200, 4096, 4096, 1, false, Signal::music, true}),
    [](const testing::TestParamInfo<Case>& param) { return case_name(param.param); });

// ffmpeg decodes CAF files of every channel count at every sample size to
// their input: short files, all in one run of ffmpeg.
TEST(ToolEncodeCaf, FfmpegDecodesEveryChannelCountAndSampleSize) {
  SKIP_WITHOUT_INPUTS();
  if (!program_exists("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  std::vector<std::string> ffmpeg = {"-v", "error"};
  std::vector<std::string> outputs;
  std::vector<Bytes> expected;
  for (uint32_t channels = 1; channels <= 8; ++channels) {
    for (const uint32_t bits : {16u, 20u, 24u, 32u}) {
      const Case c{channels, bits, 48000, 4096, 5000, 1, false};
      const std::string name = std::to_string(channels) + "_" + std::to_string(bits);
      const std::vector<int32_t> pcm = make_pcm(c);
      write_bytes(dir.file(name + ".raw"), raw_bytes(pcm, bits));
      const RunResult run =
          run_tool({"encode", "-q", "--rate", "48000", "--channels", std::to_string(channels),
                    "--bits", std::to_string(bits), "--type", "caf", dir.file(name + ".raw")});
      ASSERT_EQ(run.status, 0) << name << ": " << run.err;
      ffmpeg.insert(ffmpeg.end(), {"-i", dir.file(name + ".caf")});
      outputs.push_back(dir.file(name + ".out"));
      expected.push_back(wide_le(pcm, bits));
    }
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    const bool narrow = i % 4 == 0;  // the 16-bit file of each channel count
    ffmpeg.insert(ffmpeg.end(),
                  {"-map", std::to_string(i) + ":a", "-f", narrow ? "s16le" : "s32le", outputs[i]});
  }
  const RunResult decoded = run_program("/usr/bin/ffmpeg", ffmpeg);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  for (size_t i = 0; i < outputs.size(); ++i)
    EXPECT_TRUE(read_bytes(outputs[i]) == expected[i]) << outputs[i];
}

}  // namespace

namespace {

std::string sh(const std::string& command) {
  return run_program("/bin/sh", {"-c", command}).out;
}

bool have_tag_tools() {
  return program_exists("flac") && program_exists("metaflac") && program_exists("ffmpeg") &&
         program_exists("AtomicParsley") &&
         run_program("/usr/bin/python3", {"-c", "import mutagen.mp4"}).status == 0;
}

// mutagen's reading of a file's items, one "key=value" line each, pictures as
// their format and MD5.
std::string mutagen_items(const std::string& path) {
  const char* script =
      "import sys, hashlib, mutagen.mp4 as m\n"
      "f = m.MP4(sys.argv[1])\n"
      "for k in f.tags:\n"
      "  values = f.tags[k] if isinstance(f.tags[k], list) else [f.tags[k]]\n"
      "  for v in values:\n"
      "    if k == 'covr': v = '%d:%s' % (v.imageformat, hashlib.md5(v).hexdigest())\n"
      "    elif isinstance(v, bytes): v = v.decode()\n"
      "    print('%s=%s' % (k, v))\n";
  return run_program("/usr/bin/python3", {"-c", script, path}).out;
}

class ToolEncodeTags : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_INPUTS();
    if (!have_tag_tools()) GTEST_SKIP() << "flac, ffmpeg, AtomicParsley or mutagen missing";
    Case c{2, 16, 44100, 4096, 30000, 1, false};
    write_bytes(dir.file("in.raw"), raw_bytes(make_pcm(c), 16));
    ASSERT_EQ(sh("cd " + dir.path() +
                 " && flac -s --force-raw-format --endian=little --sign=signed --channels=2"
                 " --bps=16 --sample-rate=44100 -o in.flac in.raw"
                 " && ffmpeg -v error -f lavfi -i color=red:s=16x8 -frames:v 1 front.jpg"
                 " && ffmpeg -v error -f lavfi -i color=blue:s=8x8 -frames:v 1 back.png"
                 " && metaflac --set-tag=TITLE=Song --set-tag=ARTIST=Band --set-tag=ALBUM=Record"
                 " --set-tag=ALBUMARTIST=Various --set-tag=COMPOSER=Writer --set-tag=DATE=2024"
                 " --set-tag=GENRE=Rock --set-tag=GENRE=Pop --set-tag=TRACKNUMBER=3"
                 " --set-tag=TRACKTOTAL=12 --set-tag=DISCNUMBER=1 --set-tag=DISCTOTAL=2"
                 " --set-tag=COMPILATION=1 --set-tag=BPM=120 --set-tag=COMMENT=Nice"
                 " --set-tag=MOOD=calm --import-picture-from=front.jpg"
                 " --import-picture-from='4||||back.png' in.flac && echo done"),
              "done\n");
    front = md5_hex(read_bytes(dir.file("front.jpg")));
    back = md5_hex(read_bytes(dir.file("back.png")));
  }
  TempDir dir;
  std::string front, back;
};

TEST_F(ToolEncodeTags, TaggersReadEveryItemAndPictureAndDecodeGivesThemBack) {
  const RunResult run = run_tool({"encode", "-q", dir.file("in.flac")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string out = dir.file("in.m4a");
  EXPECT_EQ(mutagen_items(out),
            "\xc2\xa9nam=Song\n\xc2\xa9"
            "ART=Band\n\xc2\xa9"
            "alb=Record\naART=Various\n\xc2\xa9wrt=Writer\n\xc2\xa9"
            "day=2024\n\xc2\xa9gen=Rock\n\xc2\xa9gen=Pop\ntrkn=(3, 12)\n"
            "disk=(1, 2)\ncpil=True\ntmpo=120\n\xc2\xa9"
            "cmt=Nice\n----:com.apple.iTunes:MOOD=calm\ncovr=13:" +
                front + "\ncovr=14:" + back + "\n");
  const std::string listed = sh("AtomicParsley '" + out + "' -t");
  for (const char* line :
       {"Atom \"\xc2\xa9nam\" contains: Song", "Atom \"trkn\" contains: 3 of 12",
        "Atom \"disk\" contains: 1 of 2", "Atom \"cpil\" contains: true",
        "Atom \"tmpo\" contains: 120", "Atom \"----\" [com.apple.iTunes;MOOD] contains: calm",
        "Atom \"covr\" contains: 2 pieces of artwork"})
    EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << listed;
  // Room for taggers after the item list, which AtomicParsley counts.
  EXPECT_NE(sh("AtomicParsley '" + out + "' -T").find("Padding available: 4096 bytes"),
            std::string::npos);

  // Back to FLAC: the same audio (its MD5 in STREAMINFO) and the same tags.
  ASSERT_EQ(run_tool({"decode", "-q", "-o", dir.file("back.flac"), out}).status, 0);
  EXPECT_EQ(sh("cd " + dir.path() + " && flac -s -t back.flac && echo sound"), "sound\n");
  EXPECT_EQ(sh("metaflac --show-md5sum '" + dir.file("back.flac") + "'"),
            sh("metaflac --show-md5sum '" + dir.file("in.flac") + "'"));
  const std::string tags_of = "metaflac --export-tags-to=- ";
  EXPECT_EQ(sh(tags_of + "'" + dir.file("back.flac") + "' | grep -v ^ENCODER= | sort"),
            sh(tags_of + "'" + dir.file("in.flac") + "' | sort"));
}

// CAF: the tags as text pairs under Apple's keys, which ffprobe shows and the
// add-on names as it names an M4A file's items; the pictures are left out,
// with one warning for the whole run (none with --quiet).
TEST_F(ToolEncodeTags, CafCarriesTheTagsAsTextPairsAndWarnsOnceOfTheCovers) {
  ASSERT_EQ(sh("cp '" + dir.file("in.flac") + "' '" + dir.file("in2.flac") + "' && echo done"),
            "done\n");
  const RunResult run =
      run_tool({"encode", "--type", "caf", dir.file("in.flac"), dir.file("in2.flac")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string warning = "CAF files have no standard cover art";
  const size_t first = run.err.find(warning);
  EXPECT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << run.err;
  const RunResult quiet =
      run_tool({"encode", "-q", "-o", dir.file("quiet.caf"), dir.file("in.flac")});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  const std::string out = dir.file("in.caf");
  ASSERT_TRUE(file_exists(dir.file("in2.caf")));
  EXPECT_EQ(caf_chunk_types(read_bytes(out)),
            (std::vector<std::string>{"desc", "kuki", "info", "pakt", "free", "data"}));

  const std::string probed = sh("ffprobe -v error -show_format '" + out + "'");
  for (const char* line :
       {"TAG:title=Song", "TAG:artist=Band", "TAG:album=Record", "TAG:AlbumArtist=Various",
        "TAG:composer=Writer", "TAG:year=2024", "TAG:track number=3", "TAG:TotalTracks=12",
        "TAG:Disc=1", "TAG:TotalDiscs=2", "TAG:Compilation=1", "TAG:Tempo=120", "TAG:comments=Nice",
        "TAG:MOOD=calm"})
    EXPECT_NE(probed.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << probed;

  const RunResult info = run_tool({"info", "--json", out});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(
      info.out.find(
          "\"tags\": [[\"Title\", \"Song\"], [\"Artist\", \"Band\"], [\"Album\", \"Record\"], "
          "[\"AlbumArtist\", \"Various\"], [\"Writer\", \"Writer\"], [\"Date\", \"2024\"], "
          "[\"Genre\", \"Rock\"], [\"Genre\", \"Pop\"], [\"Track\", \"3\"], "
          "[\"TotalTracks\", \"12\"], [\"Disc\", \"1\"], [\"TotalDiscs\", \"2\"], "
          "[\"Compilation\", \"1\"], [\"Tempo\", \"120\"], [\"Comment\", \"Nice\"], "
          "[\"MOOD\", \"calm\"]]"),
      std::string::npos)
      << info.out;

  // Back to FLAC: the same audio and the same tags, as from M4A.
  ASSERT_EQ(run_tool({"decode", "-q", "-o", dir.file("back.flac"), out}).status, 0);
  EXPECT_EQ(sh("metaflac --show-md5sum '" + dir.file("back.flac") + "'"),
            sh("metaflac --show-md5sum '" + dir.file("in.flac") + "'"));
  const std::string tags_of = "metaflac --export-tags-to=- ";
  EXPECT_EQ(sh(tags_of + "'" + dir.file("back.flac") + "' | grep -v ^ENCODER= | sort"),
            sh(tags_of + "'" + dir.file("in.flac") + "' | sort"));
}

TEST_F(ToolEncodeTags, TagCoverAndNoTagsReplaceWhatTheInputHolds) {
  const std::string out = dir.file("out.m4a");
  RunResult run = run_tool({"encode", "-q", "--tag", "TITLE=Other", "--tag", "GENRE=Jazz",
                            "--cover", dir.file("back.png"), "-o", out, dir.file("in.flac")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string items = mutagen_items(out);
  EXPECT_NE(items.find("\xc2\xa9nam=Other\n"), std::string::npos) << items;
  EXPECT_EQ(items.find("\xc2\xa9nam=Song"), std::string::npos) << items;
  EXPECT_NE(items.find("\xc2\xa9gen=Jazz\n"), std::string::npos) << items;
  EXPECT_EQ(items.find("Rock"), std::string::npos) << items;
  EXPECT_NE(items.find("\xc2\xa9"
                       "ART=Band\n"),
            std::string::npos)
      << items;
  EXPECT_NE(items.find("covr=14:" + back + "\n"), std::string::npos) << items;
  EXPECT_EQ(items.find("covr=13"), std::string::npos) << items;

  run = run_tool(
      {"encode", "-q", "-f", "--no-tags", "--tag", "ARTIST=Solo", "-o", out, dir.file("in.flac")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(mutagen_items(out),
            "\xc2\xa9"
            "ART=Solo\n");

  // A cover that is neither JPEG nor PNG is a usage error, before any output.
  write_bytes(dir.file("cover.gif"), as_bytes("GIF89a......"));
  run = run_tool({"encode", "-q", "--cover", dir.file("cover.gif"), "-o", dir.file("gif.m4a"),
                  dir.file("in.flac")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("neither JPEG nor PNG"), std::string::npos) << run.err;
  EXPECT_FALSE(file_exists(dir.file("gif.m4a")));
}

}  // namespace

namespace {

// Standard input has no length ahead: the frames go to a scratch file and the
// index still comes first, unless --index-last. Standard output, which
// cannot go back, gets the whole file the same way. Every N threads give the
// same bytes, and the frames read from a file where its samples lie are
// those of libsndfile's reading of it through a pipe.
TEST(ToolEncodeStreams, PipesAndThreadsGiveTheSameFile) {
  SKIP_WITHOUT_INPUTS();
  TempDir dir;
  const Case c{2, 24, 48000, 4096, 50000, 1, false};
  const std::vector<int32_t> pcm = make_pcm(c);
  const std::string input = dir.file("in.raw");
  write_bytes(input, raw_bytes(pcm, 24));
  const std::vector<std::string> raw = {"--rate", "48000", "--channels", "2", "--bits", "24"};
  const auto encode = [&](std::vector<std::string> args, const RunOptions& options = {}) {
    args.insert(args.begin(), raw.begin(), raw.end());
    args.insert(args.begin(), {"encode", "-q"});
    return run_tool(args, options);
  };
  ASSERT_EQ(encode({"-o", dir.file("t1.m4a"), input}).status, 0);
  const Bytes reference = read_bytes(dir.file("t1.m4a"));
  // An existing output stays as it is without --force.
  const RunResult again = encode({"-t", "2", "-o", dir.file("t1.m4a"), input});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists (use --force"), std::string::npos) << again.err;
  for (const char* threads : {"2", "5", "8"}) {
    ASSERT_EQ(encode({"-t", threads, "-o", dir.file("tn.m4a"), "-f", input}).status, 0);
    EXPECT_TRUE(read_bytes(dir.file("tn.m4a")) == reference) << "-t " << threads;
  }

  RunOptions from_stdin;
  from_stdin.stdin_path = input;
  ASSERT_EQ(encode({"-o", dir.file("pipe.m4a"), "-"}, from_stdin).status, 0);
  const Bytes piped = read_bytes(dir.file("pipe.m4a"));
  EXPECT_EQ(top_atoms(piped), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  EXPECT_FALSE(media_bytes(reference).empty());
  EXPECT_TRUE(media_bytes(piped) == media_bytes(reference));
  // Through a pipe, where libsndfile reads the samples.
  const auto through_pipe = [&](const std::string& path, const std::vector<std::string>& args) {
    std::string command = "cat '" + path + "' | '" + tool_path() + "' encode -q -f";
    for (const std::string& arg : args) command += " " + arg;
    command += " -o '" + dir.file("fp.m4a") + "' -";
    EXPECT_EQ(run_program("/bin/sh", {"-c", command}).status, 0) << command;
    const Bytes frames = media_bytes(read_bytes(dir.file("fp.m4a")));
    std::remove(dir.file("fp.m4a").c_str());
    return frames;
  };
  EXPECT_TRUE(through_pipe(input, raw) == media_bytes(reference));
  ASSERT_EQ(encode({"--index-last", "-o", dir.file("last.m4a"), "-"}, from_stdin).status, 0);
  EXPECT_EQ(top_atoms(read_bytes(dir.file("last.m4a"))),
            (std::vector<std::string>{"ftyp", "mdat", "moov"}));
  const RunResult out = encode({"-o", "-", input});
  ASSERT_EQ(out.status, 0) << out.err;
  const Bytes streamed(out.out.begin(), out.out.end());
  EXPECT_EQ(top_atoms(streamed), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  const RunResult last_out = encode({"--index-last", "-o", "-", input});
  ASSERT_EQ(last_out.status, 0) << last_out.err;
  const Bytes streamed_last(last_out.out.begin(), last_out.out.end());

  const Bytes expected = float_le(pcm, 24);
  for (const Bytes* file : {&piped, &streamed, &streamed_last}) {
    const auto opened = open_stream(SourceKind::memory, *file, zova::kStreamFloat);
    ASSERT_NE(opened->stream, 0u);
    EXPECT_TRUE(read_to_end(opened->stream).bytes == expected);
    zova_stream_free(opened->stream);
  }
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"in.raw", "last.m4a", "pipe.m4a", "t1.m4a", "tn.m4a"}));

  // A 16-bit WAV (read as 16-bit values), an 8-bit one (widened) and a 24-bit
  // AIFF (big-endian) of the same samples, by ffmpeg.
  const Case c16{2, 16, 48000, 4096, 50000, 1, false};
  const std::string input16 = dir.file("in16.raw");
  write_bytes(input16, raw_bytes(make_pcm(c16), 16));
  const std::string ff = "ffmpeg -v error -y -f s16le -ar 48000 -ac 2 -i '" + input16 + "' ";
  const struct {
    const char* name;
    const char* codec;
  } files[] = {{"in.wav", "pcm_s16le"}, {"in8.wav", "pcm_u8"}, {"in.aiff", "pcm_s24be"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(f.name);
    ASSERT_EQ(run_program("/bin/sh", {"-c", ff + "-c:a " + f.codec + " '" + path + "'"}).status, 0);
    ASSERT_EQ(run_tool({"encode", "-q", "-f", "-o", dir.file("f1.m4a"), path}).status, 0);
    const Bytes one = read_bytes(dir.file("f1.m4a"));
    for (const char* threads : {"2", "5", "8"}) {
      ASSERT_EQ(
          run_tool({"encode", "-q", "-f", "-t", threads, "-o", dir.file("fn.m4a"), path}).status,
          0);
      EXPECT_TRUE(read_bytes(dir.file("fn.m4a")) == one) << "-t " << threads;
    }
    EXPECT_FALSE(media_bytes(one).empty());
    EXPECT_TRUE(through_pipe(path, {}) == media_bytes(one));
    std::remove(path.c_str());
  }
}

// CAF through a pipe and to standard output: the frames go to a scratch file
// and the table still comes first, without the free chunk a file reserved
// ahead has; the same packets either way, and the same bytes for every N
// threads. --type caf names the output NAME.caf; so does -o's extension, in
// any case.
TEST(ToolEncodeStreams, CafThroughPipesKeepsItsTableFirst) {
  SKIP_WITHOUT_INPUTS();
  TempDir dir;
  const Case c{3, 16, 44100, 4096, 30000, 1, false};
  const std::vector<int32_t> pcm = make_pcm(c);
  const std::string input = dir.file("in.raw");
  write_bytes(input, raw_bytes(pcm, 16));
  const auto encode = [&](std::vector<std::string> args, const RunOptions& options = {}) {
    const std::vector<std::string> head = {"encode",     "-q", "--rate", "44100",
                                           "--channels", "3",  "--bits", "16"};
    args.insert(args.begin(), head.begin(), head.end());
    return run_tool(args, options);
  };
  ASSERT_EQ(encode({"--type", "caf", input}).status, 0);
  const Bytes reserved = read_bytes(dir.file("in.caf"));
  EXPECT_EQ(caf_chunk_types(reserved),
            (std::vector<std::string>{"desc", "chan", "kuki", "pakt", "free", "data"}));
  ASSERT_EQ(encode({"-t", "4", "-o", dir.file("t4.CAF"), input}).status, 0);
  EXPECT_TRUE(read_bytes(dir.file("t4.CAF")) == reserved);

  // A pipe, whose length is not known ahead.
  const RunResult pipe =
      run_program("/bin/sh", {"-c", "cat '" + input + "' | '" + tool_path() +
                                        "' encode -q --rate 44100 --channels 3 --bits 16 -o '" +
                                        dir.file("pipe.caf") + "' -"});
  ASSERT_EQ(pipe.status, 0) << pipe.err;
  const Bytes piped = read_bytes(dir.file("pipe.caf"));
  EXPECT_EQ(caf_chunk_types(piped),
            (std::vector<std::string>{"desc", "chan", "kuki", "pakt", "data"}));
  const RunResult out = encode({"--type", "caf", "-o", "-", input});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(Bytes(out.out.begin(), out.out.end()) == piped);
  // The packets and their table are the reserved file's.
  const auto after = [](const Bytes& file, const char* type) {
    for (const CafChunkPlace& chunk : caf_chunk_places(file))
      if (chunk.type == type) return Bytes(file.begin() + chunk.body - 12, file.end());
    return Bytes();
  };
  EXPECT_TRUE(after(piped, "data") == after(reserved, "data"));
  const Bytes expected = float_le(pcm, 16);
  for (const SourceKind kind : {SourceKind::memory, SourceKind::url}) {
    const auto opened = open_stream(kind, piped, zova::kStreamFloat);
    ASSERT_NE(opened->stream, 0u) << source_name(kind);
    EXPECT_TRUE(read_to_end(opened->stream).bytes == expected) << source_name(kind);
    zova_stream_free(opened->stream);
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.caf", "in.raw", "pipe.caf", "t4.CAF"}));
}

// What ALAC or the options cannot hold is refused with exit status 2, and
// nothing is written.
TEST(ToolEncodeStreams, UnrepresentableInputIsAUsageError) {
  TempDir dir;
  write_bytes(dir.file("in.raw"), Bytes(4800, 0));
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--rate", "48000", "--channels", "9", "--bits", "16"}, "--channels needs a channel count"},
      {{"--rate", "48000", "--channels", "2", "--bits", "12"}, "--bits needs 16, 20, 24 or 32"},
      {{"--rate", "0", "--channels", "2", "--bits", "16"}, "--rate needs a rate in Hz"},
      {{"--rate", "48000", "--channels", "2"}, "needs all of --rate, --channels and --bits"},
      {{"--rate", "48000", "--channels", "8", "--bits", "16", "--frame-length", "65537"},
       "a frame holds at most"},
      {{"--rate", "48000", "--channels", "2", "--bits", "16", "--level", "5"},
       "--level needs an effort from 0 to 4"},
      {{"--rate", "48000", "--channels", "2", "--bits", "16", "--type", "wav"},
       "--type must be m4a or caf"},
      // A CAF file's table always comes first, and the flag would promise
      // otherwise.
      {{"--rate", "48000", "--channels", "2", "--bits", "16", "--index-last", "--type", "caf"},
       "--index-last is for M4A"},
      {{"--rate", "48000", "--channels", "2", "--bits", "16", "--index-last", "-o",
        "/nonexistent/x.CAF"},
       "--index-last is for M4A"},
  };
  for (const auto& c : cases) {
    // A frame too long for its channels is seen once the input is open.
    if (!tool::sndfile_available() && std::string(c.message) == "a frame holds at most") continue;
    std::vector<std::string> args = {"encode", "-o", dir.file("out.m4a")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir.file("in.raw"));
    const RunResult run = run_tool(args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(file_exists(dir.file("out.m4a"))) << c.message;
  }
  // A file whose header asks for what ALAC cannot hold is a usage error too,
  // found when it is opened.
  if (!tool::sndfile_available() || !program_exists("sox")) return;
  ASSERT_EQ(run_program("/usr/bin/sox", {"-n", "-r", "8000", "-c", "9", "-b", "16",
                                         dir.file("nine.wav"), "trim", "0", "100s"})
                .status,
            0);
  const RunResult nine = run_tool({"encode", "-o", dir.file("out.m4a"), dir.file("nine.wav")});
  EXPECT_EQ(nine.status, 2);
  EXPECT_NE(nine.err.find("9 channels: ALAC holds 1 to 8"), std::string::npos) << nine.err;
  EXPECT_FALSE(file_exists(dir.file("out.m4a")));
  // Float samples, beside a file that encodes: that one is still written.
  ASSERT_EQ(run_program("/usr/bin/sox", {"-n", "-r", "8000", "-c", "2", "-e", "floating-point",
                                         "-b", "32", dir.file("float.wav"), "trim", "0", "100s"})
                .status,
            0);
  ASSERT_EQ(run_program("/usr/bin/sox", {"-n", "-r", "8000", "-c", "2", "-b", "16",
                                         dir.file("fine.wav"), "trim", "0", "100s"})
                .status,
            0);
  const RunResult mixed =
      run_tool({"encode", "-o", dir.path() + "/out/", dir.file("float.wav"), dir.file("fine.wav")});
  EXPECT_EQ(mixed.status, 2);
  EXPECT_NE(mixed.err.find("floating-point samples"), std::string::npos) << mixed.err;
  EXPECT_FALSE(file_exists(dir.file("out/float.m4a")));
  EXPECT_TRUE(file_exists(dir.file("out/fine.m4a")));
}

}  // namespace

namespace {

// A sample that breaks its header's promise, late in the input, fails the
// input on one thread and on several, read where it lies or through a pipe,
// and leaves no output: the batches after it in flight are dropped.
TEST(ToolEncodeStreams, ABadSampleLateInTheInputFailsItAndLeavesNothing) {
  SKIP_WITHOUT_INPUTS();
  TempDir dir;
  const Case c{2, 20, 48000, 4096, 300000, 1, false};
  Bytes bytes = raw_bytes(make_pcm(c), 20);
  bytes[bytes.size() / 10 * 7 / 3 * 3] |= 1;  // a bit below the 20 of one value
  const std::string input = dir.file("in.raw");
  write_bytes(input, bytes);
  const std::string raw = "--rate 48000 --channels 2 --bits 20";
  for (const bool piped : {false, true}) {
    for (const char* threads : {"1", "2", "8"}) {
      SCOPED_TRACE(std::string(piped ? "pipe" : "file") + ", -t " + threads);
      const std::string out = "'" + dir.file("out.m4a") + "'";
      const std::string command = piped ? "cat '" + input + "' | '" + tool_path() + "' encode " +
                                              raw + " -t " + threads + " -o " + out + " -"
                                        : "'" + tool_path() + "' encode " + raw + " -t " + threads +
                                              " -o " + out + " '" + input + "'";
      const RunResult r = run_program("/bin/sh", {"-c", command});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("a sample uses bits below the 20 valid bits"), std::string::npos)
          << r.err;
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.raw"});
    }
  }
}

// Ctrl-C while a pipe is being encoded: its scratch file and its unfinished
// output are gone, and the tool ends by the signal.
TEST(ToolEncodeStreams, AnInterruptLeavesNothingBehind) {
  SKIP_WITHOUT_INPUTS();
  TempDir dir;
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const pid_t pid = start_tool({"encode", "-q", "--rate", "44100", "--channels", "2", "--bits",
                                "16", "-t", "2", "-o", dir.file("out.m4a"), "-"},
                               in[0]);
  close(in[0]);
  ASSERT_GT(pid, 0);
  // Audio keeps coming until the tool has made its unfinished output.
  const Bytes block = raw_bytes(make_pcm(Case{2, 16, 44100, 4096, 44100, 1, false}), 16);
  bool started = false;
  for (int waited = 0; !started && waited < 60000; waited += 10) {
    ASSERT_EQ(write(in[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
    started = !dir.entries().empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started);
  kill(pid, SIGINT);
  EXPECT_EQ(wait_status(pid), 128 + SIGINT);
  close(in[1]);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

}  // namespace
