// Plug-in loading and the application's stream opening, which offers each
// opened source to the loaded plug-ins in load order.
#include <dlfcn.h>

#include <mutex>
#include <vector>

#include "internal.h"

namespace {

// create is null when the library offers no stream creation. It leads into the library's code, so
// it must not be called once the library is unloaded.
struct Plugin {
  ZovaPlugin id;
  void* library;
  const PluginInfo* info;
  PluginStreamCreate create;
};

// Guards the list and last_id.
std::mutex registry_mutex;
std::vector<Plugin>& plugins() {
  static std::vector<Plugin> all;
  return all;
}
ZovaPlugin last_id = 0;

// Copies the entry out, because a load or free on another thread can move the vector's elements
// once the lock is gone.
bool find(ZovaPlugin id, Plugin* out) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  for (const Plugin& p : plugins()) {
    if (p.id == id) {
      *out = p;
      return true;
    }
  }
  standin::set_error(ZOVA_ERROR_HANDLE);
  return false;
}

// Takes over the file. On success it goes to the stream, whose release closes it; if no plug-in
// accepts it, it is closed here. A null file means that opening failed, and the error set there is
// kept.
HostStream offer(HostFile file, uint32_t flags) {
  if (file == nullptr) return 0;
  // The entry points are copied so that create runs without the lock; a plug-in that called back
  // into this registry would otherwise deadlock.
  std::vector<PluginStreamCreate> creators;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (const Plugin& p : plugins()) {
      if (p.create != nullptr) creators.push_back(p.create);
    }
  }
  // The answer when no plug-in is loaded, or when those that refuse set no error of their own.
  standin::set_error(ZOVA_ERROR_FILE_FORMAT);
  bool first = true;
  for (PluginStreamCreate create : creators) {
    // An earlier plug-in may have read from the file, and each one must find it at byte 0.
    if (!first) standin::file_rewind(file);
    first = false;
    const HostStream stream = create(file, flags);
    if (stream != 0) {
      // A plug-in may already have bound the stream through the host table; binding again would
      // add to the set_stream count.
      if (file->stream != stream) standin::file_set_stream(file, stream);
      return stream;
    }
  }
  // Keep the plug-in's error: closing must not overwrite it.
  const int32_t error = zova_error();
  standin::file_close(file);
  standin::set_error(error);
  return 0;
}

}  // namespace

extern "C" {

ZOVA_API ZovaPlugin zova_plugin_load(const char* path) {
  if (path == nullptr) {
    standin::set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
    return 0;
  }
  // RTLD_NOW makes a missing symbol fail here and not in the middle of decoding. RTLD_LOCAL keeps
  // one plug-in's symbols from being used to resolve another's.
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    standin::set_error(ZOVA_ERROR_FILE_OPEN);
    return 0;
  }
  const auto query = reinterpret_cast<PluginQuery>(dlsym(library, "ZOVAplugin"));
  if (query == nullptr) {
    dlclose(library);
    standin::set_error(ZOVA_ERROR_PLUGIN);
    return 0;
  }
  Plugin plugin{};
  plugin.library = library;
  // The library answers query 0 with its description and query 1 with its stream entry point.
  plugin.info = static_cast<const PluginInfo*>(query(0));
  plugin.create = reinterpret_cast<PluginStreamCreate>(const_cast<void*>(query(1)));
  std::lock_guard<std::mutex> lock(registry_mutex);
  // Ids count up from 1, which leaves 0 to mean failure.
  plugin.id = ++last_id;
  plugins().push_back(plugin);
  standin::set_error(ZOVA_OK);
  return plugin.id;
}

ZOVA_API const PluginInfo* zova_plugin_info(ZovaPlugin id) {
  Plugin plugin{};
  return find(id, &plugin) ? plugin.info : nullptr;
}

ZOVA_API void* zova_plugin_symbol(ZovaPlugin id, const char* name) {
  Plugin plugin{};
  if (!find(id, &plugin) || name == nullptr) return nullptr;
  return dlsym(plugin.library, name);
}

// Streams made by the plug-in must be freed first, since their callbacks are in its code. Pointers
// from zova_plugin_symbol must not be used afterwards either.
ZOVA_API int32_t zova_plugin_free(ZovaPlugin id) {
  void* library = nullptr;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (auto it = plugins().begin(); it != plugins().end(); ++it) {
      if (it->id == id) {
        library = it->library;
        plugins().erase(it);
        break;
      }
    }
  }
  if (library == nullptr) {
    standin::set_error(ZOVA_ERROR_HANDLE);
    return 0;
  }
  // Called after the lock is released, because unloading can run the library's own cleanup code.
  dlclose(library);
  standin::set_error(ZOVA_OK);
  return 1;
}

ZOVA_API HostStream zova_stream_open_file(const char* path, uint64_t offset, uint64_t length,
                                          uint32_t flags) {
  return offer(standin::file_open(0, path, offset, length, flags, 0), flags);
}

ZOVA_API HostStream zova_stream_open_memory(const void* data, uint64_t length, uint32_t flags) {
  // The 1 selects a memory block, so data must stay valid until the stream is freed.
  return offer(standin::file_open(1, data, 0, length, flags, 0), flags);
}

ZOVA_API HostStream zova_stream_open_url(const char* url, uint32_t offset, uint32_t flags,
                                         DownloadCallback proc, void* user) {
  return offer(standin::file_open_url(url, offset, flags, proc, user, 1), flags);
}

ZOVA_API HostStream zova_stream_open_user(const UserFileProcs* procs, void* user, uint32_t flags) {
  return offer(standin::file_open_user(ZOVA_USER_FILE_DIRECT, flags, procs, user, 0), flags);
}

ZOVA_API HostStream zova_stream_open_user_buffered(const UserFileProcs* procs, void* user,
                                                   uint32_t flags) {
  return offer(standin::file_open_user(ZOVA_USER_FILE_BUFFERED, flags, procs, user, 0), flags);
}

}  // extern "C"
