// Replaced by the host stand-in.
#include "zova/host_table.h"
extern "C" __attribute__((visibility("default"))) uint32_t ZOVA_GetVersion(void) { return 0x02040000; }
extern "C" __attribute__((visibility("default"))) const void* ZOVA_GetConfigPtr(uint32_t) { return nullptr; }
