// Shared pieces of the hostile-input tests: the add-on's code linked into this
// program and bound to the stand-in host, and the fault-injection build of the
// add-on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/open_stream.h"
#include "zova/host_table.h"
#include "zova/standin.h"

// Binds the add-on code linked into this program to the stand-in (once).
void bind_linked_addon();

bool is_prefix(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& whole);

// A committed fixture by its path below tests/fixtures.
std::vector<uint8_t> fixture_bytes(const std::string& name);

// The creators of the add-on code linked into this program.
const Creators& linked_creators();

// A hostile file, with what its configuration lets one frame take: the frame
// length and channels of its ALAC configuration.
struct HostileFile {
  std::string name;
  std::vector<uint8_t> bytes;
  uint32_t frame_length;
  uint32_t channels;
};
// The files of hostile_files_test.cpp, for the table of work bounds.
std::vector<HostileFile> hostile_files();

// The add-on built with its allocation-failure hook, loaded into the stand-in.
struct FaultAddon {
  Creators creators;
  void (*fail_allocation)(uint64_t ordinal) = nullptr;  // 0: none fails
  uint64_t (*allocation_count)() = nullptr;
};
// Null when it cannot be loaded.
const FaultAddon* fault_addon();
