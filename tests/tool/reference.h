// What the tool's output must be, worked out from the source PCM the
// fixtures were made from (checked against its MD5 first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/tool_runner.h"

// Output formats as named on the command line.
enum class Format { source, s16, s24, f32 };
const char* format_name(Format format);
uint32_t output_value_bytes(Format format, uint32_t source_bits);

// The fixture's PCM as the tool delivers it with --raw in the source format,
// after its MD5 has been found equal to the source PCM's; decoded once.
const Bytes& verified_source_pcm(const ToolFixture& fixture);
// The source values, sign-extended.
std::vector<int32_t> source_values(const ToolFixture& fixture);
// The bytes a format must hold for the fixture's source values.
Bytes expected_pcm(const ToolFixture& fixture, Format format);

// Bytes of `pcm` from PCM frame `first` on, `count` frames (or to the end).
Bytes frame_slice(const Bytes& pcm, uint32_t frame_bytes, uint64_t first, uint64_t count);
