/*
 * Turns a fixture into the bytes the tool should deliver for it. The tool's own raw decode is the
 * starting point, but it counts only once its MD5 matches the one in the manifest. From there the
 * bytes become signed integers, which are packed again in the format a test asks for, and a test
 * of a cut takes a slice of the result by whole frames.
 */
#include "tool/reference.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

const char* format_name(Format format) {
  switch (format) {
    case Format::source:
      return "source";
    case Format::s16:
      return "s16";
    case Format::s24:
      return "s24";
    case Format::f32:
      return "f32";
  }
  return "?";
}

uint32_t output_value_bytes(Format format, uint32_t source_bits) {
  switch (format) {
    case Format::source:
      return source_bits / 8;
    case Format::s16:
      return 2;
    case Format::s24:
      return 3;
    case Format::f32:
      return 4;
  }
  return 0;
}

const Bytes& verified_source_pcm(const ToolFixture& fixture) {
  // Nothing is stored when the run fails or the MD5 differs, so the next call decodes again. A map
  // keeps its elements in place as it grows, so references handed out earlier stay valid.
  static std::map<std::string, Bytes> decoded;
  auto found = decoded.find(fixture.name);
  if (found != decoded.end()) return found->second;
  const RunResult run = run_tool({"decode", "--quiet", "--raw", "-o", "-", fixture.path});
  if (run.status != 0) throw std::runtime_error("decoding " + fixture.name + " failed: " + run.err);
  Bytes pcm = as_bytes(run.out);
  if (md5_hex(pcm) != fixture.pcm_md5)
    throw std::runtime_error("the decoded PCM of " + fixture.name + " is not the source PCM");
  return decoded.emplace(fixture.name, std::move(pcm)).first->second;
}

std::vector<int32_t> source_values(const ToolFixture& fixture) {
  const Bytes& pcm = verified_source_pcm(fixture);
  const size_t width = fixture.bits / 8;
  std::vector<int32_t> values(pcm.size() / width);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t v = 0;
    for (size_t b = 0; b < width; ++b) v |= uint32_t{pcm[i * width + b]} << (8 * b);
    // Flipping the sign bit and subtracting it extends the sign: with 24 bits, 0xFFFFFF becomes
    // 0x7FFFFF, and minus 0x800000 that wraps to 0xFFFFFFFF, which is -1.
    const uint32_t sign = uint32_t{1} << (fixture.bits - 1);
    values[i] = static_cast<int32_t>((v ^ sign) - sign);
  }
  return values;
}

Bytes expected_pcm(const ToolFixture& fixture, Format format) {
  // After this the format is a concrete one, so the source case in the switch below is never
  // reached.
  if (format == Format::source) format = fixture.bits == 16 ? Format::s16 : Format::s24;
  const bool from16 = fixture.bits == 16;
  Bytes out;
  const auto put = [&out](uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
  };
  for (const int32_t v : source_values(fixture)) {
    switch (format) {
      // For example, -257 gives -((257 + 255) / 256) = -2, where plain division would give -1.
      case Format::s16:
        // From 24 bits the low byte is dropped, rounding down.
        put(static_cast<uint32_t>(from16 ? v : (v >= 0 ? v / 256 : -((-v + 255) / 256))), 2);
        break;
      case Format::s24:
        put(static_cast<uint32_t>(from16 ? v * 256 : v), 3);
        break;
      case Format::f32: {
        const float f =
            from16 ? static_cast<float>(v) / 32768.0f : static_cast<float>(v) / 8388608.0f;
        uint32_t word;
        // Copies the float's bit pattern, which put then writes low byte first like the integers.
        std::memcpy(&word, &f, 4);
        put(word, 4);
        break;
      }
      case Format::source:
        break;
    }
  }
  return out;
}

Bytes frame_slice(const Bytes& pcm, uint32_t frame_bytes, uint64_t first, uint64_t count) {
  const uint64_t frames = pcm.size() / frame_bytes;
  // With first held to the frame count, frames - first cannot wrap, and a start past the end gives
  // an empty slice.
  if (first > frames) first = frames;
  const uint64_t last = first + std::min(count, frames - first);
  return Bytes(pcm.begin() + static_cast<long>(first * frame_bytes),
               pcm.begin() + static_cast<long>(last * frame_bytes));
}
