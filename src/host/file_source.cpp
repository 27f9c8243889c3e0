/*
 * Adapts a host file to ByteSource callbacks: the handle travels as the context pointer, and each
 * callback casts it back and forwards to host_table, which must be bound before the first call.
 */
#include "host/file_source.h"

#include "host/binding.h"

namespace {

HostFile file_of(void* context) {
  return static_cast<HostFile>(context);
}

uint32_t read(void* context, void* buffer, uint32_t count) {
  return host_table->file_read(file_of(context), buffer, count);
}

bool seek(void* context, uint64_t position) {
  return host_table->file_seek(file_of(context), position) != 0;
}

uint64_t position(void* context) {
  return host_table->file_get_position(file_of(context), zova::kPositionCurrent);
}

uint64_t size(void* context) {
  return host_table->file_get_position(file_of(context), zova::kPositionSize);
}

bool at_end(void* context) {
  return host_table->file_at_end(file_of(context)) != 0;
}

}  // namespace

// Nothing here closes the handle, so it must stay open while the source is used.
ByteSource host_file_source(HostFile file) {
  return ByteSource{file, &read, &seek, &position, &size, &at_end};
}
