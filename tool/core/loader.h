// Libraries the tool needs only now and then (libsndfile for some outputs,
// libcurl to explain a failed URL) are opened when first needed, so that
// every other run starts without them.
#pragma once

#include <dlfcn.h>

namespace tool {

// Sets `proc` to the library's function `name`; false when it has none.
template <typename Proc>
bool load_symbol(void* library, const char* name, Proc* proc) {
  *proc = reinterpret_cast<Proc>(dlsym(library, name));
  return *proc != nullptr;
}

}  // namespace tool
