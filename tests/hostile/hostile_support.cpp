/*
 * Gives the hostile-input tests their shared entry points: the creation calls linked into this
 * program, and those of a separately loaded plugin whose allocations can be made to fail. Binding
 * and loading happen on first use and are remembered for the process, so the tests share one
 * binding and one plugin.
 */
#include "hostile/hostile_support.h"

#include <algorithm>
#include <mutex>

#include "exports/entry.h"
#include "host/binding.h"
#include "support/fixtures.h"

void bind_linked_addon() {
  static std::once_flag once;
  std::call_once(once, [] { module_start(); });
}

bool is_prefix(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& whole) {
  // The size check comes first because std::equal reads prefix.size() elements from whole.
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

std::vector<uint8_t> fixture_bytes(const std::string& name) {
  return read_file_bytes(fixture_path(name));
}

const Creators& linked_creators() {
  static const Creators creators = {&ZOVA_ALAC_StreamCreateFile, &ZOVA_ALAC_StreamCreateURL,
                                    &ZOVA_ALAC_StreamCreateFileUser};
  return creators;
}

const FaultAddon* fault_addon() {
  static const FaultAddon* loaded = []() -> const FaultAddon* {
    const ZovaPlugin plugin = zova_plugin_load(ZOVA_FAULT_ADDON_PATH);
    // The lambda runs once, so a null result is kept and later calls do not try to load again.
    if (plugin == 0) return nullptr;
    static FaultAddon addon;
    addon.creators = creators_of(plugin);
    addon.fail_allocation = reinterpret_cast<void (*)(uint64_t)>(
        zova_plugin_symbol(plugin, "ZOVA_ALAC_TestFailAllocation"));
    addon.allocation_count = reinterpret_cast<uint64_t (*)()>(
        zova_plugin_symbol(plugin, "ZOVA_ALAC_TestAllocationCount"));
    if (!addon.creators.complete() || addon.fail_allocation == nullptr ||
        addon.allocation_count == nullptr) {
      return nullptr;
    }
    return &addon;
  }();
  return loaded;
}
