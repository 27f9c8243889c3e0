// Shared inside the stand-in: the file record, the error code, the counters.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "zova/host_table.h"
#include "zova/standin_testing.h"

namespace standin {

void set_error(int32_t code);

struct Counters {
  std::atomic<uint64_t> files_live{0};
  std::atomic<uint64_t> file_close_calls{0};
  std::atomic<uint64_t> bad_closes{0};
  std::atomic<uint64_t> file_open_calls{0};
  std::atomic<uint64_t> file_open_url_calls{0};
  std::atomic<uint64_t> file_open_user_calls{0};
  std::atomic<uint64_t> create_stream_calls{0};
  std::atomic<uint64_t> streams_live{0};
  std::atomic<uint64_t> set_stream_calls{0};
  std::atomic<uint64_t> file_calls{0};
  std::atomic<uint64_t> file_read_bytes{0};
};
Counters& counters();

// `buffered`: an application's procedures read in order, as a download is.
enum class FileKind { memory, local, user, buffered, download };

struct Download;

}  // namespace standin

struct HostFileRecord {
  uint32_t magic;
  standin::FileKind kind;
  uint32_t flags;     // what file_get_flags reports
  uint64_t size;      // bytes of the source; for a download 0 while unknown
  bool size_unknown;  // a user source whose length procedure could not tell
  uint64_t position;  // absolute, 0 = first byte of the source
  // Set by file_start_download: positions seen by the caller count from here.
  uint64_t base;
  bool download_started;
  uint32_t byte_rate;
  ZovaFileFaults faults;
  uint32_t reads;
  uint32_t seeks;
  HostStream stream;

  const uint8_t* memory;

  int fd;
  uint64_t fd_offset;  // disk offset of source byte 0
  std::unique_ptr<uint8_t[]> buffer;
  uint64_t buffer_start;
  uint32_t buffer_length;

  const UserFileProcs* procs;
  void* user;
  bool user_ended;  // a user read came back short
  uint64_t taken;   // of a buffered user file: bytes its procedures delivered

  standin::Download* download;
};

namespace standin {

inline constexpr uint32_t kFileMagic = 0x5A4F4649;  // "ZOFI"

// A fresh record carrying the faults currently set for new files; registered live.
HostFileRecord* file_new(FileKind kind, uint32_t flags);
bool file_valid(HostFileRecord* file);
// Back to byte 0 without counting a seek, before the next plug-in is tried.
void file_rewind(HostFileRecord* file);

// The host table's file operations.
HostFile file_open(uint32_t mem, const void* file, uint64_t offset, uint64_t length, uint32_t flags,
                   uint32_t reserved);
HostFile file_open_url(const char* url, uint32_t offset, uint32_t flags, DownloadCallback proc,
                       void* user, uint32_t reserved);
HostFile file_open_user(uint32_t kind, uint32_t flags, const UserFileProcs* procs, void* user,
                        uint32_t reserved);
void file_close(HostFile file);
void file_set_stream(HostFile file, HostStream stream);
uint32_t file_get_flags(HostFile file);
uint32_t file_read(HostFile file, void* buffer, uint32_t count);
int32_t file_seek(HostFile file, uint64_t position);
uint64_t file_get_position(HostFile file, uint32_t mode);
int32_t file_at_end(HostFile file);
void file_start_download(HostFile file, uint32_t byte_rate, uint32_t position);

// The download behind a download file.
struct DownloadView {
  uint64_t total;    // 0 while unknown
  uint64_t arrived;  // bytes of the resource (from the open offset) that have arrived
  bool running;
  bool failed;
  bool manual;  // bytes arrive only as the test releases them
};
DownloadView download_view(Download* download);
// Copies up to `count` bytes at `position`; waits for them unless manual or ended.
uint32_t download_read(Download* download, uint64_t position, void* buffer, uint32_t count);
void download_destroy(Download* download);

HostStream create_stream(uint32_t rate, uint32_t channels, uint32_t flags, StreamCallback proc,
                         void* user, const StreamFunctionTable* table);
// Binds a file to a stream record (from file_set_stream).
void stream_bind_file(HostStream stream, HostFile file);
bool stream_exists(HostStream stream);

}  // namespace standin
