#include "hostile/hostile_support.h"

#include <algorithm>
#include <mutex>

#include "host/binding.h"
#include "support/fixtures.h"

void bind_linked_addon() {
  static std::once_flag once;
  std::call_once(once, [] { module_start(); });
}

bool is_prefix(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

std::vector<uint8_t> fixture_bytes(const std::string& name) {
  return read_file_bytes(fixture_path(name));
}

const std::vector<std::string>& playable_fixtures() {
  static const std::vector<std::string> names = {"container/plain.m4a",
                                                 "container/faststart.m4a",
                                                 "container/one_frame.m4a",
                                                 "container/deep24.m4a",
                                                 "container/tagged_mutagen.m4a",
                                                 "container/tagged_atomicparsley.m4a",
                                                 "tool/s16_mono_last.m4a",
                                                 "tool/s16_stereo.m4a",
                                                 "tool/s24_mono.m4a"};
  return names;
}

const FaultAddon* fault_addon() {
  static const FaultAddon* loaded = []() -> const FaultAddon* {
    const ZovaPlugin plugin = zova_plugin_load(ZOVA_FAULT_ADDON_PATH);
    if (plugin == 0) return nullptr;
    static FaultAddon addon;
    addon.create_file = reinterpret_cast<StreamCreateFileProc>(
        zova_plugin_symbol(plugin, "ZOVA_ALAC_StreamCreateFile"));
    addon.create_url = reinterpret_cast<StreamCreateUrlProc>(
        zova_plugin_symbol(plugin, "ZOVA_ALAC_StreamCreateURL"));
    addon.create_user = reinterpret_cast<StreamCreateFileUserProc>(
        zova_plugin_symbol(plugin, "ZOVA_ALAC_StreamCreateFileUser"));
    addon.fail_allocation = reinterpret_cast<void (*)(uint64_t)>(
        zova_plugin_symbol(plugin, "ZOVA_ALAC_TestFailAllocation"));
    addon.allocation_count = reinterpret_cast<uint64_t (*)()>(
        zova_plugin_symbol(plugin, "ZOVA_ALAC_TestAllocationCount"));
    if (addon.create_file == nullptr || addon.create_url == nullptr ||
        addon.create_user == nullptr || addon.fail_allocation == nullptr ||
        addon.allocation_count == nullptr) {
      return nullptr;
    }
    return &addon;
  }();
  return loaded;
}
