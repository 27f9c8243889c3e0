#include "exports/entry.h"

#include "host/binding.h"
#include "stream/stream.h"
#include "stream/stream_create.h"

namespace {

// The host version the plug-in record was made for, one byte per part
// (2.4.3.0): the host reads it to tell which record layout it was handed.
constexpr uint32_t kPluginRecordVersion = 0x02040300;

constexpr PluginFormat plugin_formats[2] = {
    {kChannelTypeAlac, "Apple Lossless Audio Codec", "*.m4a"},
    {kChannelTypeAlacCaf, "Apple Lossless Audio Codec in CAF", "*.caf"},
};

// Hands an opened source to the stream creator and closes it again when no
// stream took it. A failed open has already set the host's error.
HostStream create_from(HostFile file, uint32_t flags) {
  if (file == nullptr) return 0;
  const HostStream stream = stream_create(file, flags);
  if (stream == 0) host_table->file_close(file);
  return stream;
}

}  // namespace

const PluginInfo plugin_info = {kPluginRecordVersion, 2, plugin_formats};

const void* ZOVAplugin(uint32_t face) noexcept {
  if (host_refused) return nullptr;
  switch (face) {
    case 0:
      return &plugin_info;
    case 1:
      return reinterpret_cast<const void*>(&stream_create);
    default:
      return nullptr;
  }
}

HostStream ZOVA_ALAC_StreamCreateFile(uint32_t mem, const void* file, uint64_t offset,
                                      uint64_t length, uint32_t flags) noexcept {
  if (host_refused) {
    host_set_error(zova::kErrorVersion);
    return 0;
  }
  return create_from(host_table->file_open(mem, file, offset, length, flags, 0), flags);
}

HostStream ZOVA_ALAC_StreamCreateURL(const char* url, uint32_t offset, uint32_t flags,
                                     DownloadCallback proc, void* user) noexcept {
  if (host_refused) {
    host_set_error(zova::kErrorVersion);
    return 0;
  }
  return create_from(host_table->file_open_url(url, offset, flags, proc, user, 1), flags);
}

HostStream ZOVA_ALAC_StreamCreateFileUser(uint32_t source_kind, uint32_t flags,
                                          const UserFileProcs* procs, void* user) noexcept {
  if (host_refused) {
    host_set_error(zova::kErrorVersion);
    return 0;
  }
  if (source_kind != zova::kUserFileDirect && source_kind != zova::kUserFileBuffered) {
    host_set_error(zova::kErrorIllegalParameter);
    return 0;
  }
  return create_from(host_table->file_open_user(source_kind, flags, procs, user, 0), flags);
}
