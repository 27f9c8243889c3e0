// One input of each fuzz target, shared by the fuzzers (entry.cpp) and by the
// regression tests that replay their corpus. Each returns null when the add-on
// behaved, or what it did wrong; crashes, leaks and bad reads are left to the
// sanitizers. The caller binds the add-on to the stand-in host first
// (module_start).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// A whole file over a memory source: creation, playback, seeks, queries, and a
// quarter of the runs with host I/O faults.
const char* stream_one(const uint8_t* data, size_t size);
// A 24-byte decoder configuration, then one frame, for the frame decoder alone.
const char* frame_one(const uint8_t* data, size_t size);
// A metadata item list's body (after an optional whole "keys" atom).
const char* ilst_one(const uint8_t* data, size_t size);
// A whole file for the movie parser alone (its last byte: download or not).
const char* movie_one(const uint8_t* data, size_t size);
// A whole CAF file for its reader alone (its last byte: download or not,
// size told or not).
const char* caf_one(const uint8_t* data, size_t size);
// A whole file played as a download whose bytes arrive in steps.
const char* download_one(const uint8_t* data, size_t size);
// A depth byte, then the innermost body of nested "meta"/"ilst" atoms.
const char* nested_one(const uint8_t* data, size_t size);

}  // namespace fuzz
