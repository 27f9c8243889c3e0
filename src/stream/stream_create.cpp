#include "host/binding.h"
#include "stream/stream.h"

// Placeholder until the decoding stream lands: checks the file signature and
// refuses every file.
HostStream stream_create(HostFile file, uint32_t flags) noexcept {
  (void)flags;
  uint8_t signature[12];
  (void)host_table->file_read(file, signature, sizeof signature);
  host_set_error(zova::kErrorFileFormat);
  return 0;
}
