// encode's input reader: every kind of input reads back as the PCM ffmpeg
// decodes from it, at the sample size the input gives, with its tags as
// iTunes items; odd and hostile headers give a clear error or an exact result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "../../fuzz/chunks_check.h"
#include "core/encode_input.h"
#include "core/sndfile_api.h"
#include "core/wav.h"
#include "support/paths.h"
#include "tool/tool_runner.h"

namespace {

using tool::EncodeInput;
using tool::EncodeTag;
using tool::RawSettings;

bool have_reader() {
  return tool::sndfile_available();
}

bool have_makers() {
  for (const char* program :
       {"/usr/bin/ffmpeg", "/usr/bin/flac", "/usr/bin/metaflac", "/usr/bin/sox"})
    if (!file_exists(program)) return false;
  return true;
}

#define SKIP_WITHOUT_READER()                                                              \
  if (!have_reader())                                                                      \
    GTEST_SKIP() << "encode reads its inputs through libsndfile, which this build lacks: " \
                 << tool::sndfile_missing();                                               \
  if (!have_makers()) GTEST_SKIP() << "the inputs are made by ffmpeg, flac, metaflac and sox"

bool sh(const std::string& command) {
  return run_program("/bin/sh", {"-c", command}).status == 0;
}

std::vector<int32_t> read_all(EncodeInput* input, std::string* error) {
  std::vector<int32_t> values;
  std::vector<int32_t> block(1000 * input->format().channels);
  for (;;) {
    const size_t got = input->read(block.data(), 1000);
    if (got == 0) break;
    values.insert(values.end(), block.begin(), block.begin() + got * input->format().channels);
  }
  *error = input->error();
  return values;
}

// What ffmpeg decodes, as 32-bit values at the top of the word.
std::vector<int32_t> ffmpeg_pcm(const std::vector<std::string>& input_args) {
  std::vector<std::string> args{"-v", "error"};
  args.insert(args.end(), input_args.begin(), input_args.end());
  args.insert(args.end(), {"-map", "0:a", "-f", "s32le", "-c:a", "pcm_s32le", "-"});
  const RunResult r = run_program("/usr/bin/ffmpeg", args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<int32_t> values(r.out.size() / 4);
  std::memcpy(values.data(), r.out.data(), values.size() * 4);
  return values;
}

// The reader's values at the top of 32 bits, as ffmpeg gives them.
std::vector<int32_t> top_aligned(const std::vector<int32_t>& values, uint32_t bits) {
  std::vector<int32_t> out(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(values[i]) << (32 - bits));
  return out;
}

// Per-channel tones with noise, so that a swapped channel or a dropped low bit shows.
std::string source(uint32_t channels, uint32_t rate, const char* layout) {
  std::string exprs;
  for (uint32_t c = 0; c < channels; ++c) {
    if (c > 0) exprs += "|";
    exprs += "0.6*sin(" + std::to_string(200 + 150 * c) + "*2*PI*t)+0.3*(random(" +
             std::to_string(c) + ")*2-1)";
  }
  return "-f lavfi -i \"aevalsrc=exprs='" + exprs + "':s=" + std::to_string(rate) +
         ":d=0.25:c=" + layout + "\"";
}

void le(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void be(std::string* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>(v >> (8 * i)));
}
std::string chunk(const char* id, const std::string& body, bool big_endian = false) {
  std::string c(id, 4);
  big_endian ? be(&c, body.size(), 4) : le(&c, body.size(), 4);
  c += body;
  if (body.size() % 2 != 0) c += '\0';
  return c;
}

struct WavLayout {
  uint16_t tag = 0xFFFE;
  uint16_t channels = 2;
  uint32_t rate = 44100;
  uint16_t bits = 24;
  uint16_t valid = 24;
  uint32_t mask = 0x3;
  std::string data;
  std::string before_data;  // whole chunks
  int64_t claimed = -1;     // the data size stated, when not the true one
  int block_align = -1;     // the frame size stated, when not the true one
};

std::string wav(const WavLayout& s) {
  std::string fmt;
  le(&fmt, s.tag, 2);
  le(&fmt, s.channels, 2);
  le(&fmt, s.rate, 4);
  le(&fmt, uint64_t{s.rate} * s.channels * s.bits / 8, 4);
  le(&fmt, s.block_align >= 0 ? s.block_align : s.channels * s.bits / 8, 2);
  le(&fmt, s.bits, 2);
  if (s.tag == 0xFFFE) {
    le(&fmt, 22, 2);
    le(&fmt, s.valid, 2);
    le(&fmt, s.mask, 4);
    le(&fmt, 1, 2);  // PCM
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE" + chunk("fmt ", fmt) + s.before_data + "data";
  le(&body, s.claimed >= 0 ? static_cast<uint64_t>(s.claimed) : s.data.size(), 4);
  body += s.data;
  std::string file = "RIFF";
  le(&file, body.size(), 4);
  return file + body;
}

// 24-bit little-endian values whose low `zero_bits` bits are clear.
std::string values24(size_t count, int zero_bits, uint32_t seed = 1) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    le(&out, (seed >> 8) & (0xFFFFFFu << zero_bits) & 0xFFFFFFu, 3);
  }
  return out;
}

std::string write_file(const TempDir& dir, const std::string& name, const std::string& bytes) {
  write_bytes(dir.file(name), as_bytes(bytes));
  return dir.file(name);
}

std::unique_ptr<EncodeInput> open(const std::string& path, std::string* error,
                                  const RawSettings& raw = {}) {
  return tool::open_encode_input(path, raw, error);
}

struct ReadCase {
  const char* name;
  std::string make;  // shell command writing $F
  std::string file;  // the name (its extension chooses the format)
  uint32_t channels;
  uint32_t bits;
  uint32_t mask;
  bool flac_reference = false;  // flac decodes it, where ffmpeg cannot (32 bits)
  RawSettings raw = {};
  std::vector<std::string> ffmpeg_input = {};  // ffmpeg's options before -i for raw
};

TEST(ToolEncodeInput, EveryInputReadsAsFfmpegDecodesIt) {
  SKIP_WITHOUT_READER();
  TempDir dir;
  const std::string ff = "ffmpeg -v error -y ";
  WavLayout twenty;
  twenty.valid = 20;
  twenty.data = values24(2 * 3000, 4);
  const std::string wav20 = write_file(dir, "w20.wav", wav(twenty));
  // FLAC by flac from ffmpeg's WAV of the source.
  auto flac_of = [&](const std::string& input, const char* codec) {
    return ff + input + " -c:a " + codec + " $F.w.wav && flac -s -f -o $F $F.w.wav";
  };
  // Raw little-endian PCM, which ffmpeg is told the layout of as the reader is.
  auto raw_case = [&](const char* name, uint32_t channels, uint32_t rate, uint32_t bits,
                      const char* layout) {
    const std::string f = "s" + std::to_string(bits) + "le";
    return ReadCase{name,
                    ff + source(channels, rate, layout) + " -f " + f + " $F",
                    "a.raw",
                    channels,
                    bits,
                    0,
                    false,
                    RawSettings{rate, channels, bits},
                    {"-f", f, "-ar", std::to_string(rate), "-ac", std::to_string(channels)}};
  };
  const std::vector<ReadCase> cases = {
      {"wav 16 stereo", ff + source(2, 44100, "stereo") + " -c:a pcm_s16le $F", "a.wav", 2, 16, 0},
      {"wav 8 mono, widened", ff + source(1, 8000, "mono") + " -c:a pcm_u8 $F", "a.wav", 1, 16, 0},
      {"wav 24 mono", ff + source(1, 96000, "mono") + " -c:a pcm_s24le $F", "a.wav", 1, 24, 0x4},
      {"wav 32 stereo", ff + source(2, 48000, "stereo") + " -c:a pcm_s32le $F", "a.wav", 2, 32,
       0x3},
      {"wav 3.0", ff + source(3, 48000, "3.0") + " -c:a pcm_s16le $F", "a.wav", 3, 16, 0x7},
      {"wav 4.0", ff + source(4, 48000, "4.0") + " -c:a pcm_s24le $F", "a.wav", 4, 24, 0x107},
      {"wav 5.0 (back)", ff + source(5, 48000, "5.0") + " -c:a pcm_s16le $F", "a.wav", 5, 16, 0x37},
      {"wav 5.1", ff + source(6, 48000, "5.1") + " -c:a pcm_s24le $F", "a.wav", 6, 24, 0x3F},
      {"wav 6.1 (back)", ff + source(7, 48000, "6.1(back)") + " -c:a pcm_s24le $F", "a.wav", 7, 24,
       0x13F},
      {"wav 7.1 (wide)", ff + source(8, 48000, "7.1(wide)") + " -c:a pcm_s32le $F", "a.wav", 8, 32,
       0xFF},
      {"rf64", ff + source(2, 44100, "stereo") + " -c:a pcm_s24le -rf64 always $F", "a.wav", 2, 24,
       0x3},
      {"w64", ff + source(2, 44100, "stereo") + " -c:a pcm_s16le $F", "a.w64", 2, 16, 0},
      {"w64 5.1", ff + source(6, 48000, "5.1") + " -c:a pcm_s24le $F", "a.w64", 6, 24, 0x3F},
      {"aiff 16", ff + source(2, 44100, "stereo") + " -c:a pcm_s16be $F", "a.aiff", 2, 16, 0},
      {"aiff 24 5.1", ff + source(6, 48000, "5.1") + " -c:a pcm_s24be $F", "a.aiff", 6, 24, 0},
      {"aifc", ff + source(2, 44100, "stereo") + " -c:a pcm_s16le $F.w.wav && sox $F.w.wav $F",
       "a.aifc", 2, 16, 0},
      {"flac 16", flac_of(source(2, 44100, "stereo"), "pcm_s16le"), "a.flac", 2, 16, 0},
      {"flac 24 5.1", flac_of(source(6, 48000, "5.1"), "pcm_s24le"), "a.flac", 6, 24, 0},
      // libsndfile cannot read these: libFLAC's decoder does.
      {"flac 20, from 20 valid bits", "flac -s -f -o $F '" + wav20 + "'", "a.flac", 2, 20, 0},
      {"flac 32", flac_of(source(2, 48000, "stereo"), "pcm_s32le"), "a.flac", 2, 32, 0, true},
      raw_case("raw 16", 2, 44100, 16, "stereo"),
      raw_case("raw 24", 3, 48000, 24, "3.0"),
      raw_case("raw 32", 1, 8000, 32, "mono"),
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name).substr(0, 4) + "-" +
                                      std::to_string(&c - cases.data()) + "-" + c.file);
    std::string make = c.make;
    for (size_t at; (at = make.find("$F")) != std::string::npos;)
      make.replace(at, 2, "'" + path + "'");
    ASSERT_TRUE(sh(make)) << make;
    std::string error;
    auto input = open(path, &error, c.raw);
    ASSERT_TRUE(input) << error;
    EXPECT_EQ(input->format().channels, c.channels);
    EXPECT_EQ(input->format().bits, c.bits);
    EXPECT_EQ(input->format().channel_mask, c.mask);
    const auto values = read_all(input.get(), &error);
    EXPECT_EQ(error, "");
    std::vector<std::string> ffmpeg_input = c.ffmpeg_input;
    ffmpeg_input.insert(ffmpeg_input.end(), {"-i", path});
    std::vector<int32_t> expected;
    if (c.flac_reference) {
      const RunResult r = run_program("/usr/bin/flac", {"-d", "-s", "-c", "--force-raw-format",
                                                        "--endian=little", "--sign=signed", path});
      expected.resize(r.out.size() / 4);
      std::memcpy(expected.data(), r.out.data(), expected.size() * 4);
    } else {
      expected = ffmpeg_pcm(ffmpeg_input);
    }
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(input->format().frames.has_value());
    EXPECT_EQ(*input->format().frames * c.channels, expected.size());
    EXPECT_TRUE(top_aligned(values, c.bits) == expected)
        << values.size() << " values read, " << expected.size() << " from ffmpeg";
  }
}

// An AIFF of `channels` channels at 44.1 kHz whose COMM gives `bits` bits a
// sample, stored in whole bytes.
std::string aiff(const std::string& chunks_before, uint16_t channels, const std::string& samples,
                 uint16_t bits = 16) {
  std::string comm;
  be(&comm, channels, 2);
  be(&comm, samples.size() / ((bits + 7) / 8) / channels, 4);
  be(&comm, bits, 2);
  be(&comm, 0x400E, 2);  // 44100 as an 80-bit extended number
  be(&comm, 0xAC44000000000000ull, 8);
  std::string ssnd;
  be(&ssnd, 0, 8);
  ssnd += samples;
  std::string body = "AIFF" + chunk("COMM", comm, true) + chunks_before + chunk("SSND", ssnd, true);
  std::string file = "FORM";
  be(&file, body.size(), 4);
  return file + body;
}

// The bytes of 24-bit values, swapped to big-endian.
std::string big_endian24(const std::string& little) {
  std::string out = little;
  for (size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
  return out;
}

// 20 valid bits of 24 (a WAV's valid bits, an AIFF's sample size) are read
// as 20-bit values; a sample that uses the bits below them is an error, not a
// rounded sample.
TEST(ToolEncodeInput, TwentyValidBitsAreTwentyBitValues) {
  SKIP_WITHOUT_READER();
  TempDir dir;
  auto wav_of = [](uint16_t valid, int zero_bits) {
    WavLayout layout;
    layout.valid = valid;
    layout.data = values24(2 * 3000, zero_bits);
    return wav(layout);
  };
  const struct {
    const char* what;
    std::string bytes;
    uint32_t bits;
    bool fails;
  } cases[] = {
      {"wav, 20 valid, low bits clear", wav_of(20, 4), 20, false},
      {"wav, 20 valid, a low bit set", wav_of(20, 0), 20, true},
      {"wav, 18 valid: read whole as 24", wav_of(18, 6), 24, false},
      {"aiff of 20 bits", aiff("", 2, big_endian24(values24(2 * 3000, 4)), 20), 20, false},
      {"aiff of 20 bits, a low bit set", aiff("", 2, big_endian24(values24(2 * 3000, 0)), 20), 20,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write_file(dir, "v", c.bytes);
    std::string error;
    auto input = open(path, &error);
    ASSERT_TRUE(input) << error;
    EXPECT_EQ(input->format().bits, c.bits);
    const auto values = read_all(input.get(), &error);
    if (c.fails) {
      EXPECT_NE(error.find("bits below the 20 valid bits"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(error, "");
    const auto expected = ffmpeg_pcm({"-i", path});
    EXPECT_EQ(values.size(), 2u * 3000);
    EXPECT_TRUE(top_aligned(values, c.bits) == expected);
    for (int32_t v : values) ASSERT_TRUE(v >= -(1 << (c.bits - 1)) && v < (1 << (c.bits - 1)));
  }
}

// `count` bytes of a seeded noise, for samples whose every bit shows.
std::string noise_bytes(size_t count, uint32_t seed) {
  std::string out(count, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// Every frame through the direct reader, in runs of odd lengths read from
// the last to the first, as 32-bit values; `error` tells the first failure.
std::vector<int32_t> read_direct(const tool::DirectPcm& direct, std::string* error) {
  const tool::StoredPcm& layout = direct.layout();
  const size_t values = static_cast<size_t>(layout.frames) * layout.channels;
  std::vector<int32_t> wide(values);
  std::vector<int16_t> narrow(direct.sixteen() ? values : 0);
  std::vector<std::pair<uint64_t, size_t>> runs;
  constexpr size_t kLengths[] = {1, 7, 300, 4099, 70000};
  for (uint64_t at = 0, k = 0; at < layout.frames; ++k) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kLengths[k % 5], layout.frames - at));
    runs.emplace_back(at, n);
    at += n;
  }
  error->clear();
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    const size_t from = static_cast<size_t>(run->first) * layout.channels;
    void* to = direct.sixteen() ? static_cast<void*>(narrow.data() + from) : wide.data() + from;
    if (!direct.read(run->first, run->second, to, error)) return {};
  }
  if (direct.sixteen()) std::copy(narrow.begin(), narrow.end(), wide.begin());
  return wide;
}

// The samples of a WAV, RF64, W64, AIFF or raw file read where they lie, by
// any thread at any frame, are exactly what libsndfile reads, with its frame
// count, and fail as it fails; what they cannot be read as (FLAC, an odd
// block size) is left to libsndfile.
TEST(ToolEncodeInput, TheDirectReaderGivesWhatLibsndfileGives) {
  SKIP_WITHOUT_READER();
  TempDir dir;
  const std::string ff = "ffmpeg -v error -y ";
  const auto wav_of = [](uint16_t channels, uint16_t bits, uint16_t valid, size_t frames,
                         uint32_t seed) {
    WavLayout s;
    s.tag = bits == 8 ? 1 : 0xFFFE;
    s.channels = channels;
    s.bits = bits;
    s.valid = valid;
    s.mask = tool::wav_channel_mask(channels);
    s.data = noise_bytes(size_t{frames} * channels * bits / 8, seed);
    return s;
  };
  WavLayout twenty = wav_of(2, 24, 20, 5000, 3);
  twenty.data = values24(2 * 5000, 4);
  WavLayout twenty_stray = twenty;
  twenty_stray.data[3 * 9001] |= 1;  // one value past the first runs read
  WavLayout claims_more = wav_of(3, 24, 24, 1000, 4);
  claims_more.claimed = 1 << 24;
  WavLayout cut = wav_of(2, 24, 24, 1000, 5);
  cut.data += "\x01\x02\x03\x04";  // a frame cut inside its second value
  WavLayout odd_align = wav_of(2, 16, 16, 1000, 6);
  odd_align.block_align = 6;
  const std::string aiff20 = aiff("", 2, big_endian24(values24(2 * 3000, 4)), 20);
  std::string aiff_cut = aiff("", 2, noise_bytes(2 * 2 * 3000, 7));
  aiff_cut.resize(aiff_cut.size() - 1001);
  const std::string stereo = source(2, 44100, "stereo");

  const struct {
    const char* what;
    std::string bytes;  // the file, or empty for `make`
    std::string make;   // a shell command writing $F, a file whose name ends in `ext`
    const char* ext;
    bool direct;
    const char* error = nullptr;  // the read error of both readers
    RawSettings raw = {};
  } cases[] = {
      {"wav 8 mono, widened", wav(wav_of(1, 8, 8, 7000, 1)), "", "", true},
      {"wav 16 stereo", wav(wav_of(2, 16, 16, 20000, 2)), "", "", true},
      {"wav 24 3.0", wav(wav_of(3, 24, 24, 9000, 8)), "", "", true},
      {"wav 32 4.0", wav(wav_of(4, 32, 32, 3000, 9)), "", "", true},
      {"wav 16 5.0", wav(wav_of(5, 16, 16, 3000, 10)), "", "", true},
      {"wav 24 5.1", wav(wav_of(6, 24, 24, 3000, 11)), "", "", true},
      {"wav 32 6.1", wav(wav_of(7, 32, 32, 3000, 12)), "", "", true},
      {"wav 24 7.1", wav(wav_of(8, 24, 24, 3000, 13)), "", "", true},
      {"wav 20 of 24", wav(twenty), "", "", true},
      {"wav 20 of 24, a low bit set", wav(twenty_stray), "", "", true, "bits below the 20 valid"},
      {"wav claiming more data than the file holds", wav(claims_more), "", "", true},
      {"wav cut inside a frame", wav(cut), "", "", true},
      {"wav with an odd block size: libsndfile's", wav(odd_align), "", "", false},
      {"rf64 24", "", ff + stereo + " -c:a pcm_s24le -rf64 always $F", ".wav", true},
      {"w64 16", "", ff + stereo + " -c:a pcm_s16le $F", ".w64", true},
      {"w64 24 5.1", "", ff + source(6, 48000, "5.1") + " -c:a pcm_s24le $F", ".w64", true},
      {"aiff 8", "", ff + source(1, 8000, "mono") + " -c:a pcm_s8 $F", ".aiff", true},
      {"aiff 16", aiff("", 2, noise_bytes(2 * 2 * 3000, 14)), "", "", true},
      {"aiff 24 5.1", "", ff + source(6, 48000, "5.1") + " -c:a pcm_s24be $F", ".aiff", true},
      {"aiff 32", "", ff + stereo + " -c:a pcm_s32be $F", ".aiff", true},
      {"aiff 20", aiff20, "", "", true},
      {"aiff cut inside its audio", aiff_cut, "", "", true},
      {"aifc, big-endian", "", ff + stereo + " -c:a pcm_s16le $F.w.wav && sox $F.w.wav $F", ".aifc",
       true},
      {"aifc, little-endian (sowt)", "", ff + stereo + " -c:a pcm_s16le -f aiff $F", ".aiff", true},
      {"raw 8", "", ff + stereo + " -f s8 $F", ".raw", true, nullptr, RawSettings{44100, 2, 8}},
      {"raw 16", "", ff + stereo + " -f s16le $F", ".raw", true, nullptr,
       RawSettings{44100, 2, 16}},
      {"raw 20", wav(twenty).substr(wav(twenty).size() - twenty.data.size()), "", "", true, nullptr,
       RawSettings{48000, 2, 20}},
      {"raw 24", "", ff + stereo + " -f s24le $F", ".raw", true, nullptr,
       RawSettings{44100, 2, 24}},
      {"raw 32", "", ff + stereo + " -f s32le $F", ".raw", true, nullptr,
       RawSettings{44100, 2, 32}},
      {"flac: libsndfile's", "",
       ff + stereo + " -c:a pcm_s16le $F.w.wav && flac -s -f -o $F $F.w.wav", ".flac", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("d" + std::to_string(&c - cases) + c.ext);
    if (c.make.empty()) {
      write_bytes(path, as_bytes(c.bytes));
    } else {
      std::string make = c.make;
      for (size_t at; (at = make.find("$F")) != std::string::npos;)
        make.replace(at, 2, "'" + path + "'");
      ASSERT_TRUE(sh(make)) << make;
    }
    // Standard input redirected from the file, from a byte past the start:
    // the direct reader reads from where the input starts.
    const Bytes bytes = read_bytes(path);
    const std::string prefixed =
        write_file(dir, "prefixed", "ahead" + std::string(bytes.begin(), bytes.end()));
    for (const bool from_stdin : {false, true}) {
      SCOPED_TRACE(from_stdin ? "standard input" : "the file");
      const int saved = dup(0);
      if (from_stdin) {
        const int fd = ::open(prefixed.c_str(), O_RDONLY);
        ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
        dup2(fd, 0);
        close(fd);
      }
      std::string error;
      auto direct_input = open(from_stdin ? "-" : path, &error, c.raw);
      std::string libsndfile_error;
      auto libsndfile_input = open(from_stdin ? "-" : path, &libsndfile_error, c.raw);
      // Both read standard input as it stands now.
      const std::vector<int32_t> expected =
          libsndfile_input ? read_all(libsndfile_input.get(), &libsndfile_error)
                           : std::vector<int32_t>();
      std::string direct_error;
      const tool::DirectPcm* direct = direct_input ? direct_input->direct() : nullptr;
      const std::vector<int32_t> values =
          direct != nullptr ? read_direct(*direct, &direct_error) : std::vector<int32_t>();
      dup2(saved, 0);
      close(saved);
      ASSERT_TRUE(direct_input && libsndfile_input) << error;
      ASSERT_EQ(direct != nullptr, c.direct);
      if (c.error != nullptr)
        EXPECT_NE(libsndfile_error.find(c.error), std::string::npos) << libsndfile_error;
      else
        EXPECT_EQ(libsndfile_error, "");
      if (direct == nullptr) {
        EXPECT_FALSE(expected.empty());
        continue;
      }
      EXPECT_EQ(direct->layout().frames, direct_input->format().frames.value_or(0));
      EXPECT_EQ(direct->sixteen(), direct_input->format().bits == 16);
      if (c.error != nullptr) {
        EXPECT_EQ(direct_error, libsndfile_error);
        continue;
      }
      EXPECT_EQ(direct_error, "");
      EXPECT_EQ(values.size(), direct->layout().frames * direct->layout().channels);
      EXPECT_TRUE(values == expected)
          << values.size() << " values read, " << expected.size() << " by libsndfile";
    }
  }
}

// Standard input: a pipe (frames unknown) and a redirected file (frames known).
TEST(ToolEncodeInput, StandardInputReadsFromAPipeAndAFile) {
  SKIP_WITHOUT_READER();
  TempDir dir;
  const std::string ff = "ffmpeg -v error -y ";
  WavLayout twenty;
  twenty.valid = 20;
  twenty.data = values24(2 * 3000, 4);
  const std::string wav20 = write_file(dir, "w20.wav", wav(twenty));
  const struct {
    const char* what;
    std::string make;
    uint32_t bits;
    RawSettings raw = {};
    std::vector<std::string> ffmpeg_input = {};
  } cases[] = {
      {"raw",
       ff + source(3, 48000, "3.0") + " -f s24le $F",
       24,
       RawSettings{48000, 3, 24},
       {"-f", "s24le", "-ar", "48000", "-ac", "3"}},
      // Turned down by libsndfile, after which libFLAC reads the kept head again.
      {"flac of 20 bits", "flac -s -f -o $F '" + wav20 + "'", 20},
      // ffmpeg into a pipe leaves the RIFF and data sizes at all ones.
      {"wav from a pipe writer", ff + source(2, 44100, "stereo") + " -c:a pcm_s24le -f wav - > $F",
       24},
      {"flac",
       ff + source(2, 44100, "stereo") + " -c:a pcm_s16le $F.w.wav && flac -s -f -o $F $F.w.wav",
       16},
      {"aiff", ff + source(1, 44100, "mono") + " -c:a pcm_s16be -f aiff $F", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("in");
    std::string make = c.make;
    for (size_t at; (at = make.find("$F")) != std::string::npos;) make.replace(at, 2, path);
    ASSERT_TRUE(sh(make));
    std::vector<std::string> ffmpeg_input = c.ffmpeg_input;
    ffmpeg_input.insert(ffmpeg_input.end(), {"-i", path});
    const auto expected = ffmpeg_pcm(ffmpeg_input);
    const Bytes bytes = read_bytes(path);
    for (const bool piped : {true, false}) {
      SCOPED_TRACE(piped ? "pipe" : "redirected file");
      const int saved = dup(0);
      int fds[2] = {-1, -1};
      std::thread writer;
      if (piped) {
        ASSERT_EQ(pipe(fds), 0);
        dup2(fds[0], 0);
        close(fds[0]);
        writer = std::thread([&bytes, fd = fds[1]] {
          for (size_t at = 0; at < bytes.size();) {
            const ssize_t n =
                write(fd, bytes.data() + at, std::min<size_t>(7777, bytes.size() - at));
            if (n <= 0) break;
            at += static_cast<size_t>(n);
          }
          close(fd);
        });
      } else {
        const int fd = ::open(path.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
      }
      std::string error;
      auto input = open("-", &error, c.raw);
      const bool opened = input != nullptr;
      std::vector<int32_t> values;
      const bool frames_known = opened && input->format().frames.has_value();
      if (opened) values = read_all(input.get(), &error);
      input.reset();
      if (writer.joinable()) writer.join();
      dup2(saved, 0);
      close(saved);
      ASSERT_TRUE(opened);
      EXPECT_EQ(error, "");
      EXPECT_EQ(frames_known, !piped);
      EXPECT_TRUE(top_aligned(values, c.bits) == expected)
          << values.size() << " " << expected.size();
    }
  }
}

std::string info_list(const std::vector<std::pair<const char*, std::string>>& fields) {
  std::string body = "INFO";
  for (const auto& [code, text] : fields) body += chunk(code, text + std::string(1, '\0'));
  return chunk("LIST", body);
}

std::vector<std::tuple<std::string, std::string, std::string>> triples(
    const std::vector<EncodeTag>& tags) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const EncodeTag& t : tags) out.emplace_back(t.key, t.name, t.value);
  return out;
}

using Triples = std::vector<std::tuple<std::string, std::string, std::string>>;

TEST(ToolEncodeInput, TagsOfWavAiffAndFlacBecomeITunesItems) {
  SKIP_WITHOUT_READER();
  TempDir dir;
  const std::string ff = "ffmpeg -v error -y ";
  const std::string tone = source(2, 44100, "stereo");
  // A small PNG and JPEG made by ffmpeg, and a GIF that must be left out.
  ASSERT_TRUE(sh(ff + "-f lavfi -i color=red:s=8x8 -frames:v 1 '" + dir.file("p.png") + "' && " +
                 ff + "-f lavfi -i color=blue:s=8x8 -frames:v 1 '" + dir.file("j.jpg") + "' && " +
                 ff + "-f lavfi -i color=green:s=8x8 -frames:v 1 '" + dir.file("g.gif") + "'"));
  const std::string flac = dir.file("t.flac");
  ASSERT_TRUE(sh(ff + tone + " -c:a pcm_s16le '" + flac + ".wav' && flac -s -f -o '" + flac +
                 "' '" + flac +
                 ".wav' && metaflac --remove-all-tags --set-tag=TITLE=Song "
                 "--set-tag=ARTIST=One --set-tag=ARTIST=Two --set-tag=TRACKNUMBER=3 "
                 "--set-tag=TRACKTOTAL=12 --set-tag=DISCNUMBER=1/2 --set-tag=composer=Bach "
                 "--set-tag=MUSICBRAINZ_TRACKID=abc --set-tag=REPLAYGAIN_TRACK_GAIN=-3.1 "
                 "--set-tag=COMPILATION=1 --set-tag=BPM=120.00 '" +
                 flac +
                 "' && metaflac "
                 "--import-picture-from='3|image/png|front|8x8x24|" +
                 dir.file("j.jpg") +
                 "' "
                 "--import-picture-from='4||back|8x8x24|" +
                 dir.file("p.png") +
                 "' "
                 "--import-picture-from='0|image/gif|||" +
                 dir.file("g.gif") + "' '" + flac + "'"));
  const std::string wav_path = dir.file("t.wav");
  ASSERT_TRUE(sh(ff + tone +
                 " -c:a pcm_s16le -metadata title=Name -metadata artist=Who "
                 "-metadata album=Disc -metadata track=4/9 -metadata date=2001 '" +
                 wav_path + "'"));
  WavLayout latin;
  latin.data = values24(200, 0);
  latin.before_data = info_list({{"INAM", "Caf\xE9"}, {"IENG", "Ed"}, {"ICMT", "odd"}});
  const std::string latin_path = write_file(dir, "l.wav", wav(latin));
  // Odd sizes: every odd chunk carries its pad byte.
  const std::string aiff_path = write_file(
      dir, "t.aiff",
      aiff(chunk("NAME", "Odd", true) + chunk("AUTH", "Me", true) + chunk("(c) ", "2020 X", true) +
               chunk("ANNO", "one", true) + chunk("ANNO", "second", true),
           1, std::string(20, '\x01')));
  const std::string c = "\xC2\xA9";
  const struct {
    const char* what;
    std::string path;
    Triples tags;
    std::vector<std::string> picture_mimes;
    size_t warnings;
  } cases[] = {
      {"flac",
       flac,
       {{c + "nam", "", "Song"},
        {c + "ART", "", "One"},
        {c + "ART", "", "Two"},
        {"trkn", "", "3/12"},
        {"disk", "", "1/2"},
        {c + "wrt", "", "Bach"},
        {"----", "MusicBrainz Track Id", "abc"},
        {"----", "REPLAYGAIN_TRACK_GAIN", "-3.1"},
        {"cpil", "", "1"},
        {"tmpo", "", "120"}},
       {"image/jpeg", "image/png"},
       1},
      {"wav from ffmpeg",
       wav_path,
       {{c + "ART", "", "Who"},
        {c + "day", "", "2001"},
        {c + "nam", "", "Name"},
        {c + "alb", "", "Disc"},
        {"trkn", "", "4/9"},
        {c + "too", "", ""}},
       {},
       0},
      {"wav, Latin-1 and an unknown field",
       latin_path,
       {{c + "nam", "", "Caf\xC3\xA9"}, {"----", "IENG", "Ed"}, {c + "cmt", "", "odd"}},
       {},
       0},
      {"aiff, odd chunks",
       aiff_path,
       {{c + "nam", "", "Odd"},
        {c + "ART", "", "Me"},
        {"cprt", "", "2020 X"},
        {c + "cmt", "", "one"},
        {c + "cmt", "", "second"}},
       {},
       0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string error;
    auto input = open(k.path, &error);
    ASSERT_TRUE(input) << error;
    Triples got = triples(input->metadata().tags);
    Triples want = k.tags;
    // ffmpeg's encoder name changes with its version: only its presence is checked.
    for (auto* list : {&got, &want})
      for (auto& [key, name, value] : *list)
        if (key == c + "too") value = "";
    EXPECT_EQ(got, want);
    std::vector<std::string> mimes;
    for (const auto& p : input->metadata().pictures) mimes.push_back(p.mime);
    EXPECT_EQ(mimes, k.picture_mimes);
    EXPECT_EQ(input->metadata().warnings.size(), k.warnings);
    if (!k.picture_mimes.empty()) {
      EXPECT_TRUE(Bytes(input->metadata().pictures[0].data) == read_bytes(dir.file("j.jpg")));
      EXPECT_EQ(input->metadata().pictures[0].type, 3u);
      EXPECT_EQ(input->metadata().pictures[1].description, "back");
    }
    const auto values = read_all(input.get(), &error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(top_aligned(values, input->format().bits) == ffmpeg_pcm({"-i", k.path}));
  }
}

TEST(ToolEncodeInput, ITunesItemsFromVorbisNames) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string c = "\xC2\xA9";
  const struct {
    const char* what;
    Pairs comments;
    Triples items;
  } cases[] = {
      {"the plain names",
       {{"TITLE", "t"},
        {"ARTIST", "a"},
        {"ALBUM", "b"},
        {"ALBUMARTIST", "aa"},
        {"COMPOSER", "w"},
        {"DATE", "1999"},
        {"GENRE", "Jazz"},
        {"COMMENT", "c"},
        {"LYRICS", "l"},
        {"COPYRIGHT", "p"},
        {"ENCODER", "e"},
        {"GROUPING", "g"}},
       {{c + "nam", "", "t"},
        {c + "ART", "", "a"},
        {c + "alb", "", "b"},
        {"aART", "", "aa"},
        {c + "wrt", "", "w"},
        {c + "day", "", "1999"},
        {c + "gen", "", "Jazz"},
        {c + "cmt", "", "c"},
        {c + "lyr", "", "l"},
        {"cprt", "", "p"},
        {c + "too", "", "e"},
        {c + "grp", "", "g"}}},
      {"sort names, any case",
       {{"titlesort", "1"},
        {"ArtistSort", "2"},
        {"ALBUMSORT", "3"},
        {"ALBUMARTISTSORT", "4"},
        {"COMPOSERSORT", "5"}},
       {{"sonm", "", "1"},
        {"soar", "", "2"},
        {"soal", "", "3"},
        {"soaa", "", "4"},
        {"soco", "", "5"}}},
      {"track with its total, in the place of the first",
       {{"TRACKTOTAL", "12"}, {"TITLE", "t"}, {"TRACKNUMBER", "3"}},
       {{"trkn", "", "3/12"}, {c + "nam", "", "t"}}},
      {"track and total in one value, disc alone",
       {{"TRACKNUMBER", "3/12"}, {"DISCNUMBER", "2"}},
       {{"trkn", "", "3/12"}, {"disk", "", "2"}}},
      {"total alone; totals under their other names",
       {{"TOTALTRACKS", "7"}, {"DISCNUMBER", "1"}, {"TOTALDISCS", "3"}},
       {{"trkn", "", "0/7"}, {"disk", "", "1/3"}}},
      {"a track that is no number stays free-form",
       {{"TRACKNUMBER", "A1"}, {"TRACKNUMBER", "70000"}},
       {{"----", "TRACKNUMBER", "A1"}, {"----", "TRACKNUMBER", "70000"}}},
      {"several values, one entry each",
       {{"ARTIST", "x"}, {"ARTIST", "y"}, {"GENRE", "g1"}, {"GENRE", "g2"}},
       {{c + "ART", "", "x"}, {c + "ART", "", "y"}, {c + "gen", "", "g1"}, {c + "gen", "", "g2"}}},
      {"numbers",
       {{"COMPILATION", "1"}, {"COMPILATION", "0"}, {"BPM", "128"}, {"BPM", "99.5"}},
       {{"cpil", "", "1"}, {"cpil", "", "0"}, {"tmpo", "", "128"}, {"----", "BPM", "99.5"}}},
      {"MusicBrainz names back to Picard's",
       {{"MUSICBRAINZ_TRACKID", "t"},
        {"MUSICBRAINZ_ALBUMID", "a"},
        {"RELEASETYPE", "album"},
        {"ACOUSTID_ID", "i"}},
       {{"----", "MusicBrainz Track Id", "t"},
        {"----", "MusicBrainz Album Id", "a"},
        {"----", "MusicBrainz Album Type", "album"},
        {"----", "Acoustid Id", "i"}}},
      {"any other name, and empty values dropped",
       {{"MOOD", "calm"}, {"TITLE", ""}, {"ENCODED-BY", "me"}},
       {{"----", "MOOD", "calm"}, {c + "enc", "", "me"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(triples(tool::itunes_tags(k.comments)), k.items);
  }
}

TEST(ToolEncodeInput, HostileAndOddInputsGiveAClearErrorOrAnExactResult) {
  SKIP_WITHOUT_READER();
  TempDir dir;
  WavLayout base;
  base.data = values24(2 * 100, 0);
  auto with = [&](auto change) {
    WavLayout s = base;
    change(&s);
    return wav(s);
  };
  const std::string ff = "ffmpeg -v error -y ";
  const std::string tone = source(1, 8000, "mono");
  const std::string f = dir.file("f.flac");
  ASSERT_TRUE(sh(ff + tone + " -c:a pcm_s16le '" + f + ".wav' && flac -s -f -o '" + f + "' '" + f +
                 ".wav'"));
  const Bytes plain_flac = read_bytes(f);
  WavLayout twenty;
  twenty.valid = 20;
  twenty.data = values24(2 * 3000, 4);
  write_file(dir, "w20.wav", wav(twenty));
  ASSERT_TRUE(sh("flac -s -f -o '" + dir.file("f20.flac") + "' '" + dir.file("w20.wav") + "'"));
  const Bytes flac20_bytes = read_bytes(dir.file("f20.flac"));
  const std::string flac20(flac20_bytes.begin(), flac20_bytes.end());
  // STREAMINFO's total: the low 36 bits of the 8 bytes at 18.
  auto more_frames = [&](uint64_t total) {
    std::string out(plain_flac.begin(), plain_flac.end());
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = word << 8 | static_cast<uint8_t>(out[18 + i]);
    word = (word & ~((uint64_t{1} << 36) - 1)) | total;
    for (int i = 7; i >= 0; --i, word >>= 8) out[18 + i] = static_cast<char>(word);
    return out;
  };
  // A PICTURE block (type 6) after STREAMINFO, with `body` as its body and
  // `claimed` as the block's length.
  auto flac_with_picture = [&](const std::string& body, uint32_t claimed) {
    std::string out(plain_flac.begin(), plain_flac.begin() + 4 + 4 + 34);
    out[4] = static_cast<char>(out[4] & 0x7F);  // STREAMINFO is no longer last
    std::string header(1, static_cast<char>(6));
    be(&header, claimed, 3);
    return out + header + body + std::string(plain_flac.begin() + 42, plain_flac.end());
  };
  auto picture_body = [](uint32_t data_length, const std::string& data) {
    std::string b;
    be(&b, 3, 4);
    be(&b, 10, 4);
    b += "image/jpeg";
    be(&b, 0, 4);
    be(&b, 8, 4);
    be(&b, 8, 4);
    be(&b, 24, 4);
    be(&b, 0, 4);
    be(&b, data_length, 4);
    return b + data;
  };
  const std::string jpeg = "\xFF\xD8\xFF\xE0rest of it";
  const struct {
    const char* what;
    std::string bytes;
    const char* error;  // null: opens
    uint64_t frames;
    size_t warnings;
    const char* read_error = nullptr;  // null: every frame reads
  } cases[] = {
      {"data size past the end: what is there, with a warning",
       with([](WavLayout* s) { s->claimed = 1 << 20; }), nullptr, 100, 1},
      {"a 4.0 quad mask", with([](WavLayout* s) {
         s->channels = 4;
         s->mask = 0x33;
         s->data = values24(4 * 10, 0);
       }),
       "speaker mask 0x33", 0, 0},
      {"a mask with too few speakers", with([](WavLayout* s) { s->mask = 0x1; }), "mask 0x1", 0, 0},
      {"5.1 with the side pair", with([](WavLayout* s) {
         s->channels = 6;
         s->mask = 0x60F;
         s->data = values24(6 * 10, 0);
       }),
       nullptr, 10, 0},
      {"zero channels", with([](WavLayout* s) { s->channels = 0; }), "", 0, 0},
      {"nine channels", with([](WavLayout* s) {
         s->channels = 9;
         s->mask = 0x1FF;
         s->data = values24(9 * 10, 0);
       }),
       "9 channels", 0, 0},
      {"zero rate", with([](WavLayout* s) { s->rate = 0; }), "", 0, 0},
      {"float", with([](WavLayout* s) {
         s->tag = 3;
         s->bits = 32;
       }),
       "floating-point", 0, 0},
      {"a LIST chunk claiming past its end", with([](WavLayout* s) {
         s->before_data = std::string("LIST\x00\x00\x01\x00INFOINAM\xFF\xFF\xFF\x7F", 20);
       }),
       "", 0, 0},
      {"an odd picture size: the block claims past the file",
       flac_with_picture(picture_body(4, "\xFF\xD8\xFF\xE0"), 1 << 23),
       "damaged or unreadable FLAC", 0, 0},
      {"a picture whose data claims past its block",
       flac_with_picture(picture_body(1 << 30, jpeg), 32 + 10 + static_cast<uint32_t>(jpeg.size())),
       "damaged or unreadable FLAC", 0, 0},
      {"a whole odd-sized picture is kept",
       flac_with_picture(picture_body(static_cast<uint32_t>(jpeg.size()), jpeg),
                         32 + 10 + static_cast<uint32_t>(jpeg.size())),
       nullptr, 2000, 0},
      {"truncated inside the picture",
       flac_with_picture(picture_body(4000, jpeg), 4042).substr(0, 200), "", 0, 0},
      {"a FLAC cut inside its audio", std::string(plain_flac.begin(), plain_flac.end() - 500),
       nullptr, 2000, 0, ""},
      // 54 bytes of header, then 123 whole frames of the 200 stated.
      {"an AIFF cut inside its audio: what is there, with a warning",
       aiff("", 1, std::string(400, '\x01')).substr(0, 300), nullptr, 123, 1},
      {"a 20-bit FLAC cut inside its audio", flac20.substr(0, flac20.size() - 700), nullptr, 3000,
       0, ""},
      {"a FLAC stating more frames than it holds", more_frames(3000), nullptr, 3000, 0,
       "ends after 2000 of the 3000 frames"},
      {"not a sound file", "just some text, long enough to be probed", "not a FLAC, WAV", 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = write_file(dir, "h", k.bytes);
    std::string error;
    auto input = open(path, &error);
    if (k.error != nullptr) {
      EXPECT_FALSE(input);
      EXPECT_FALSE(error.empty());
      EXPECT_NE(error.find(k.error), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(input) << error;
    EXPECT_EQ(input->format().frames.value_or(0), k.frames);
    EXPECT_EQ(input->metadata().warnings.size(), k.warnings);
    const auto values = read_all(input.get(), &error);
    if (k.read_error != nullptr) {
      EXPECT_FALSE(error.empty());
      EXPECT_NE(error.find(k.read_error), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(values.size(), k.frames * input->format().channels);
    EXPECT_TRUE(top_aligned(values, input->format().bits) == ffmpeg_pcm({"-i", path}));
  }
  // Raw settings that cannot be read.
  const std::string raw = write_file(dir, "r.raw", std::string(64, '\0'));
  for (const RawSettings& r :
       {RawSettings{44100, 0, 16}, RawSettings{44100, 9, 16}, RawSettings{44100, 2, 12}}) {
    std::string error;
    EXPECT_FALSE(open(raw, &error, r));
    EXPECT_NE(error.find("raw input needs"), std::string::npos) << error;
  }
}

// The inputs the header walk's fuzz target once failed on, through its check.
TEST(ToolEncodeInput, ChunkWalkRegressionInputsPassTheirCheck) {
  const auto folder = std::filesystem::path(ZOVA_SOURCE_DIR) / "fuzz" / "regression" / "chunks";
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().string());
    const Bytes bytes = read_bytes(entry.path().string());
    const char* failure = fuzz::chunks_one(bytes.data(), bytes.size());
    EXPECT_EQ(failure, nullptr) << failure;
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
