// One input of `encode` run through to its file: read, cut into frames,
// encoded on one thread or several, checked with --verify, written by a
// container's output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/addon.h"
#include "core/encode_input.h"
#include "core/plan.h"
#include "core/progress.h"

namespace tool {

enum class EncodeContainer { m4a, caf };

struct EncodeSettings {
  RawSettings raw;
  uint32_t effort = 2;
  uint32_t frame_length = 4096;
  unsigned threads = 1;  // encoders working on one input's frames
  bool verify = false;   // decode every frame again and compare it with its input
  EncodeContainer container = EncodeContainer::m4a;
  bool index_last = false;  // M4A: the index after the audio, written straight out
  bool force = false;
  bool quiet = false;    // no warnings
  bool no_tags = false;  // the input's tags and pictures are left out
  std::vector<std::pair<std::string, std::string>> tags;  // --tag, Vorbis-style names
  std::vector<EncodePicture> covers;                      // --cover: replace the input's pictures
};

// What an input must be for ALAC: empty when it can be encoded, else why
// not ("9 channels: ALAC holds 1 to 8").
std::string unrepresentable(const EncodeFormat& format, uint32_t frame_length);

// The tags and pictures an input's file gets under `settings`.
EncodeMetadata output_metadata(const EncodeMetadata& input, const EncodeSettings& settings);

// Runs one input; false with `failure` set (its `unrepresentable` set for an
// input ALAC cannot hold).
bool encode_one(const EncodeSettings& settings, const Plan& plan, Progress* progress,
                Failure* failure);

}  // namespace tool
