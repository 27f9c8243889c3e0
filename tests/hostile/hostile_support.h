// Shared pieces of the hostile-input tests: the add-on's code linked into this
// program and bound to the stand-in host, and the fault-injection build of the
// add-on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zova/host_table.h"
#include "zova/standin.h"

// Binds the add-on code linked into this program to the stand-in (once).
void bind_linked_addon();

bool is_prefix(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& whole);

// A committed fixture by its path below tests/fixtures.
std::vector<uint8_t> fixture_bytes(const std::string& name);
// The fixtures that play (container and tool sets), by name below tests/fixtures.
const std::vector<std::string>& playable_fixtures();

// The add-on built with its allocation-failure hook, loaded into the stand-in.
struct FaultAddon {
  StreamCreateFileProc create_file = nullptr;
  StreamCreateUrlProc create_url = nullptr;
  StreamCreateFileUserProc create_user = nullptr;
  void (*fail_allocation)(uint64_t ordinal) = nullptr;  // 0: none fails
  uint64_t (*allocation_count)() = nullptr;
};
// Null when it cannot be loaded.
const FaultAddon* fault_addon();
