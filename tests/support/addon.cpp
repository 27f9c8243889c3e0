#include "support/addon.h"

#include <cstring>

ZovaPlugin addon_plugin() {
  static const ZovaPlugin plugin = zova_plugin_load(ZOVA_ADDON_PATH);
  return plugin;
}

StreamOutput read_to_end(HostStream stream, const std::vector<uint32_t>& pattern) {
  StreamOutput out;
  std::vector<uint8_t> buffer;
  uint32_t idle = 0;
  for (size_t i = 0;; ++i) {
    const uint32_t want = pattern[i % pattern.size()];
    buffer.assign(want + 16, 0xA5);
    const uint32_t result = zova_stream_read(stream, buffer.data(), want);
    ++out.calls;
    const uint32_t got = result & ~zova::kStreamEnded;
    out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + got);
    if ((result & zova::kStreamEnded) != 0) {
      out.ended = true;
      return out;
    }
    idle = got == 0 ? idle + 1 : 0;
    if (idle >= 1000) return out;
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
