#include "host/binding.h"

#include <unistd.h>

#include <cstring>

const HostFunctionTable* host_table = nullptr;
bool host_refused = false;

void module_start() {
  const uint32_t version = ZOVA_GetVersion();
  host_table = static_cast<const HostFunctionTable*>(ZOVA_GetConfigPtr(zova::kHostTableOption));
  host_refused = host_table == nullptr || (version >> 16) != zova::kHostVersion;
  if (host_refused) {
    // One raw write: no buffering, no line end, nothing else ever goes there.
    const ssize_t written =
        write(STDERR_FILENO, kStartupRefusedMessage, std::strlen(kStartupRefusedMessage));
    (void)written;
  }
}
