#include "support/addon.h"
#include "zova/standin_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

ZovaPlugin addon_plugin() {
  static const ZovaPlugin plugin = zova_plugin_load(ZOVA_ADDON_PATH);
  return plugin;
}

namespace {

// Bytes of the stream's file that have arrived, and whether more come without
// the test handing them over (a download in thread mode).
struct Arrival {
  uint64_t arrived = 0;
  bool coming = false;
};

Arrival arrival_of(HostStream stream) {
  ZovaFileState state{};
  if (zova_file_state(zova_stream_file(stream), &state) == 0) return {};
  return {state.arrived, state.downloading != 0 && state.manual_download == 0};
}

}  // namespace

StreamOutput read_to_end(HostStream stream, const std::vector<uint32_t>& pattern) {
  constexpr uint32_t kIdleLimit = 64;
  constexpr uint32_t kGuard = 16;
  constexpr uint8_t kFill = 0xA5;
  StreamOutput out;
  std::vector<uint8_t> buffer;
  uint32_t idle = 0;
  for (size_t i = 0;; ++i) {
    const uint32_t want = pattern[i % pattern.size()];
    buffer.assign(want + kGuard, kFill);
    // Taken before the call: a download may end while the call runs, after
    // the add-on found the bytes it needs missing.
    const Arrival before = arrival_of(stream);
    const uint32_t result = zova_stream_read(stream, buffer.data(), want);
    ++out.calls;
    const uint32_t got = result & ~zova::kStreamEnded;
    if (got > want ||
        std::any_of(buffer.begin() + want, buffer.end(), [](uint8_t b) { return b != kFill; })) {
      ADD_FAILURE() << "a read of " << want << " bytes wrote past them (said " << got << ")";
      out.stuck = true;
      return out;
    }
    out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + got);
    if ((result & zova::kStreamEnded) != 0) {
      out.ended = true;
      return out;
    }
    if (got != 0) {
      idle = 0;
      continue;
    }
    Arrival now = arrival_of(stream);
    if (now.coming) now.arrived = zova_download_wait(zova_stream_file(stream), now.arrived + 1);
    idle = now.arrived != before.arrived ? 0 : idle + 1;
    if (idle >= kIdleLimit) {
      out.stuck = true;
      return out;
    }
  }
}

std::vector<std::string> tag_entries(HostStream stream) {
  std::vector<std::string> entries;
  const char* block = zova_stream_tags(stream, zova::kTagsBlock);
  if (block == nullptr) return entries;
  while (*block != '\0') {
    entries.emplace_back(block);
    block += std::strlen(block) + 1;
  }
  return entries;
}
