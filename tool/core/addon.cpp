/*
 * Builds an ordered list of library paths from an explicit path, the environment and the tool's
 * own location, then loads the first one that exists. addon_load runs that search and fills an
 * Addon with the plugin handle, the info table and three stream creators. The format queries at
 * the end read only the info table, so they give plain fallback answers when it is null. No state
 * is kept here between calls.
 */
#include "core/addon.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/files.h"

namespace tool {

namespace {

constexpr const char* kAddonName = "libzova_alac.so";
#ifdef ZOVA_TOOL_ADDON_SONAME
// The installed file applications load; the bare name is a development link.
constexpr const char* kAddonSoname = ZOVA_TOOL_ADDON_SONAME;
#else
constexpr const char* kAddonSoname = kAddonName;
#endif
#ifdef ZOVA_TOOL_LIB_FOLDER
constexpr const char* kLibFolder = ZOVA_TOOL_LIB_FOLDER;
#else
constexpr const char* kLibFolder = "../lib";
#endif
// A folder stands for the add-on in it: the versioned file when there is one.
std::string in_folder(const std::string& folder) {
  // The unversioned path is returned without a check, so the result may name nothing. addon_load
  // passes over candidates that do not exist.
  const std::string versioned = folder + "/" + kAddonSoname;
  return exists(versioned) ? versioned : folder + "/" + kAddonName;
}

std::string as_library(const std::string& entry) {
  return is_directory(entry) ? in_folder(entry) : entry;
}

std::string tool_folder() {
  char buffer[PATH_MAX];
  // The link gives the path of the running binary itself, so starting the tool through a symbolic
  // link still searches beside the real file. readlink writes no terminator, hence the string is
  // built from the returned length. A failure yields "", and addon_candidates then leaves out the
  // places beside the tool.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  std::string path(buffer, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace
std::vector<std::string> addon_candidates(const std::string& explicit_path) {
  std::vector<std::string> candidates;
  // An explicit path is the sole candidate: a wrong one must not fall back silently to another
  // library.
  if (!explicit_path.empty()) {
    candidates.push_back(as_library(explicit_path));
    return candidates;
  }
  if (const char* env = std::getenv("ZOVA_PLUGIN_PATH"); env != nullptr) {
    std::string list = env;
    size_t begin = 0;
    // Empty entries are dropped. With "a::b", begin goes 0, 2, 3 and the entries are "a", "" and
    // "b". The last entry has no colon, and substr cuts the huge length at the end of the list.
    while (begin <= list.size()) {
      const size_t colon = list.find(':', begin);
      const std::string entry = list.substr(begin, colon - begin);
      if (!entry.empty()) candidates.push_back(as_library(entry));
      if (colon == std::string::npos) break;
      begin = colon + 1;
    }
  }
  const std::string folder = tool_folder();
  if (!folder.empty()) {
    candidates.push_back(in_folder(folder));
    candidates.push_back(in_folder(folder + "/" + kLibFolder));
  }
#if defined(ZOVA_TOOL_BUILD_ADDON) && defined(ZOVA_TOOL_BUILD_FOLDER)
  // An installed copy must never pick up a build tree's add-on.
  if (same_file(folder, ZOVA_TOOL_BUILD_FOLDER)) candidates.push_back(ZOVA_TOOL_BUILD_ADDON);
#endif
  return candidates;
}

bool addon_load(const std::string& explicit_path, Addon* addon, std::string* error) {
  const std::vector<std::string> candidates = addon_candidates(explicit_path);
  for (const std::string& candidate : candidates) {
    if (!exists(candidate)) continue;
    const ZovaPlugin plugin = zova_plugin_load(candidate.c_str());
    if (plugin == 0) {
      *error =
          "cannot load the add-on " + candidate + " (error " + std::to_string(zova_error()) + ")";
      return false;
    }
    addon->plugin = plugin;
    addon->path = candidate;
    addon->info = zova_plugin_info(plugin);
    addon->create_file = reinterpret_cast<StreamCreateFileProc>(
        zova_plugin_symbol(plugin, "ZOVA_ALAC_StreamCreateFile"));
    addon->create_url = reinterpret_cast<StreamCreateUrlProc>(
        zova_plugin_symbol(plugin, "ZOVA_ALAC_StreamCreateURL"));
    addon->create_file_user = reinterpret_cast<StreamCreateFileUserProc>(
        zova_plugin_symbol(plugin, "ZOVA_ALAC_StreamCreateFileUser"));
    // The fields are filled before this check, so a caller must go by the return value and not by
    // a nonzero plugin.
    if (addon->create_file == nullptr || addon->create_url == nullptr ||
        addon->create_file_user == nullptr) {
      *error = candidate + " is not the ALAC add-on: it lacks the ZOVA_ALAC_ stream creators";
      return false;
    }
    return true;
  }
  // front() is valid here because an explicit path always gives exactly one candidate.
  if (!explicit_path.empty()) {
    *error = "cannot find the add-on " + candidates.front();
  } else {
    *error = std::string("cannot find the add-on ") + kAddonName +
             " (looked in $ZOVA_PLUGIN_PATH, beside the tool and in " + kLibFolder +
             " beside it; use --plugin PATH)";
  }
  return false;
}

std::string failure_text(const Failure& failure) {
  // A negative code, the default in Failure, means the host gave none, so the reason stands alone.
  // Zero and above are appended, as in "reason (error 7)".
  if (failure.code < 0) return failure.reason;
  return failure.reason + " (error " + std::to_string(failure.code) + ")";
}

std::string format_name(const Addon& addon, uint32_t channel_type) {
  if (addon.info != nullptr) {
    // An entry of the right type but without a name is passed over, so a later entry can still
    // supply one.
    for (uint32_t i = 0; i < addon.info->format_count; ++i)
      if (addon.info->formats[i].channel_type == channel_type && addon.info->formats[i].name)
        return addon.info->formats[i].name;
  }
  return "unknown";
}

bool is_caf_format(const Addon& addon, uint32_t channel_type) {
  if (addon.info == nullptr) return false;
  for (uint32_t i = 0; i < addon.info->format_count; ++i) {
    const PluginFormat& format = addon.info->formats[i];
    // The whole extension list must equal "*.caf"; a longer list that merely contains it does not
    // count. The loop goes on after a mismatch, since the same channel type may appear in another
    // entry.
    if (format.channel_type == channel_type && format.extensions != nullptr &&
        std::strcmp(format.extensions, "*.caf") == 0)
      return true;
  }
  return false;
}

}  // namespace tool
