// The add-on's exported entry points: the plug-in query and three creators.
#pragma once

#include <cstdint>

#include "zova/host_table.h"

// C linkage keeps the names unmangled, so a lookup by plain name finds them, even in a build that
// hides symbols by default.
#define ZOVA_ALAC_EXPORT extern "C" __attribute__((visibility("default")))

// Face 0 yields the address of plugin_info, face 1 the stream creator's address; another face, or
// a refused host, yields null.
ZOVA_ALAC_EXPORT const void* ZOVAplugin(uint32_t face) noexcept;
ZOVA_ALAC_EXPORT HostStream ZOVA_ALAC_StreamCreateFile(uint32_t mem, const void* file,
                                                       uint64_t offset, uint64_t length,
                                                       uint32_t flags) noexcept;
ZOVA_ALAC_EXPORT HostStream ZOVA_ALAC_StreamCreateURL(const char* url, uint32_t offset,
                                                      uint32_t flags, DownloadCallback proc,
                                                      void* user) noexcept;
// A source_kind other than 0 sets the illegal-parameter error and returns 0 before a file is
// opened.
ZOVA_ALAC_EXPORT HostStream ZOVA_ALAC_StreamCreateFileUser(uint32_t source_kind, uint32_t flags,
                                                           const UserFileProcs* procs,
                                                           void* user) noexcept;

extern const PluginInfo plugin_info;
