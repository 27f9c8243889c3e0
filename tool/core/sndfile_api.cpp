/*
 * Loads libsndfile at run time and gathers its functions into one table, so the program starts
 * without the library. Callers get the table or null, and sndfile_missing() puts the null case
 * into words.
 */
#include "core/sndfile_api.h"

#ifdef ZOVA_TOOL_SNDFILE
#include "core/loader.h"
#endif

namespace tool {

#ifdef ZOVA_TOOL_SNDFILE

// The static is initialised once, even with several threads calling, and a failure is remembered
// too: later calls return null without trying again.
const SndfileApi* sndfile_api() {
  static const SndfileApi* const loaded = []() -> const SndfileApi* {
    void* library = dlopen(ZOVA_TOOL_SNDFILE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static SndfileApi procs;
    // The table is handed out only when every symbol was found; the first one missing stops the
    // chain and the library is closed.
    if (load_symbol(library, "sf_format_check", &procs.format_check) &&
        load_symbol(library, "sf_open_fd", &procs.open_fd) &&
        load_symbol(library, "sf_open_virtual", &procs.open_virtual) &&
        load_symbol(library, "sf_strerror", &procs.strerror) &&
        load_symbol(library, "sf_error_number", &procs.error_number) &&
        load_symbol(library, "sf_set_string", &procs.set_string) &&
        load_symbol(library, "sf_write_int", &procs.write_int) &&
        load_symbol(library, "sf_write_short", &procs.write_short) &&
        load_symbol(library, "sf_write_float", &procs.write_float) &&
        load_symbol(library, "sf_readf_int", &procs.readf_int) &&
        load_symbol(library, "sf_error", &procs.error) &&
        load_symbol(library, "sf_command", &procs.command) &&
        load_symbol(library, "sf_close", &procs.close)) {
      return &procs;  // kept loaded for the rest of the process
    }
    dlclose(library);
    return nullptr;
  }();
  return loaded;
}

// An empty string means that the library is usable; asking may trigger the load.
std::string sndfile_missing() {
  if (sndfile_api() != nullptr) return "";
  return "libsndfile (" ZOVA_TOOL_SNDFILE_SONAME
         ") cannot be loaded, so this zova-alac writes WAV, RF64 and raw only";
}

#else

std::string sndfile_missing() {
  return "this zova-alac was built without libsndfile, so it writes WAV, RF64 and raw only";
}

#endif

}  // namespace tool
