// The host's file layer for memory blocks, local files and application
// procedures, and the operations every kind of file shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "internal.h"

namespace {

// Local reads go through one buffer this large, so that a decoder asking for a
// few bytes at a time costs a pread per buffer, not per call. A few compressed
// frames: a larger one is no faster, and every open file keeps one, so that
// one input decoded by several streams holds one per stream.
constexpr uint32_t kLocalBuffer = 64 * 1024;

// A buffered user file keeps this much of what it read, so that a reader may
// look back a little (an atom's header, a frame read again) but a pipe of any
// length costs no more.
constexpr uint32_t kBufferedWindow = 256 * 1024;

// Faults that change nothing: max_read 0 sets no cap, a negative seeks_allowed is not counted
// down, and truncate_at at the maximum cuts nothing off.
constexpr ZovaFileFaults kNoFaults = {0, -1, UINT64_MAX};

// Guards the set of live files and new_file_faults, not the fields of the records themselves.
std::mutex registry_mutex;
// Callers hold registry_mutex. As a local static, the set is built at its first use, whatever the
// order in which other static objects are initialised.
std::unordered_set<HostFileRecord*>& live_files() {
  static std::unordered_set<HostFileRecord*> files;
  return files;
}
// Copied into each record by file_new, so a change reaches files opened later and leaves open ones
// alone.
ZovaFileFaults new_file_faults = kNoFaults;

// Sets the handle error itself, so a caller that gets null only has to return its own neutral
// value.
HostFileRecord* checked(HostFile file) {
  if (file == nullptr || file->magic != standin::kFileMagic) {
    standin::set_error(ZOVA_ERROR_HANDLE);
    return nullptr;
  }
  return file;
}

// UINT64_MAX stands for an unknown size, so that comparisons with a position let reading go on.
// The truncation fault is applied last and therefore bounds an unknown size too: with truncate_at
// 1000 such a file looks 1000 bytes long.
uint64_t visible_size(const HostFileRecord* file) {
  uint64_t size = file->size;
  if (file->size_unknown) size = UINT64_MAX;
  if (file->kind == standin::FileKind::download && size == 0) {
    size = UINT64_MAX;  // unknown until the download ends
    const standin::DownloadView view = standin::download_view(file->download);
    if (!view.running) size = view.arrived;
  }
  return std::min(size, file->faults.truncate_at);
}

// Where reading stops for good: a download that is over ends with what arrived.
uint64_t readable_end(const HostFileRecord* file) {
  const uint64_t size = visible_size(file);
  if (file->kind != standin::FileKind::download) return size;
  const standin::DownloadView view = standin::download_view(file->download);
  // A download of 1000 bytes that fails after 600 ends at 1000 while it runs and at 600
  // afterwards, so a reader is not left waiting for the other 400.
  return view.running ? size : std::min(size, view.arrived);
}

// For a buffered file this counts what its read procedure has handed over, which may be well ahead
// of the reader. Memory, local and direct user files count as wholly arrived.
uint64_t arrived_bytes(const HostFileRecord* file) {
  if (file->kind == standin::FileKind::buffered) return std::min(file->taken, visible_size(file));
  if (file->kind != standin::FileKind::download) return visible_size(file);
  return std::min(standin::download_view(file->download).arrived, file->faults.truncate_at);
}

// Returns false only for a read error; the end of the file is a success with a short count. Either
// way `got` holds the bytes that were stored.
bool pread_all(int fd, uint8_t* destination, uint32_t count, uint64_t offset, uint32_t* got) {
  *got = 0;
  while (*got < count) {
    const ssize_t n =
        pread(fd, destination + *got, count - *got, static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    *got += static_cast<uint32_t>(n);
  }
  return true;
}

// Relies on file_read having cut `count` to the bytes left before file->size: otherwise the
// subtraction for `want` below could wrap. Buffer positions count from the start of the opened
// section, and fd_offset is added only for the pread.
uint32_t read_local(HostFileRecord* file, uint8_t* destination, uint32_t count) {
  // A read at least as large as the buffer goes straight to the caller.
  if (count >= kLocalBuffer) {
    // The buffer keeps its old range, which stays valid for later small reads because it is found
    // by position.
    uint32_t got = 0;
    pread_all(file->fd, destination, count, file->fd_offset + file->position, &got);
    return got;
  }
  uint32_t done = 0;
  while (done < count) {
    const uint64_t at = file->position + done;
    // An empty buffer never matches, so the first read fills it. With bytes 0 to 65535 buffered, a
    // read of 10 at 65530 copies 6, refills from 65536 and copies the other 4.
    if (at < file->buffer_start || at >= file->buffer_start + file->buffer_length) {
      if (!file->buffer) {
        file->buffer.reset(new (std::nothrow) uint8_t[kLocalBuffer]);
        if (!file->buffer) {
          standin::set_error(ZOVA_ERROR_MEMORY);
          break;
        }
      }
      const uint64_t want = std::min<uint64_t>(kLocalBuffer, file->size - at);
      uint32_t got = 0;
      pread_all(file->fd, file->buffer.get(), static_cast<uint32_t>(want), file->fd_offset + at,
                &got);
      file->buffer_start = at;
      file->buffer_length = got;
      // Nothing came although the size promised more, as when the file has shrunk or the read
      // failed; the caller gets a short count.
      if (got == 0) break;
    }
    const uint64_t from = at - file->buffer_start;
    const uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(count - done, file->buffer_length - from));
    std::memcpy(destination + done, file->buffer.get() + from, n);
    done += n;
  }
  return done;
}

// The application's procedures are called only in order: bytes before the
// window are gone, bytes after it are read (and dropped if sought past).
uint32_t read_buffered(HostFileRecord* file, uint8_t* destination, uint32_t count) {
  // Throughout, buffer_start + buffer_length equals taken: the window ends where the procedure's
  // next byte will go. After a seek far ahead, the loop refills without copying until the window
  // reaches the wanted position.
  uint32_t done = 0;
  while (done < count) {
    const uint64_t at = file->position + done;
    if (at < file->buffer_start) break;
    if (at < file->taken) {
      const uint64_t from = at - file->buffer_start;
      const uint32_t n =
          static_cast<uint32_t>(std::min<uint64_t>(count - done, file->buffer_length - from));
      std::memcpy(destination + done, file->buffer.get() + from, n);
      done += n;
      continue;
    }
    // After one short answer the read procedure is not called again; what is left in the window
    // can still be read.
    if (file->user_ended) break;
    if (!file->buffer) {
      file->buffer.reset(new (std::nothrow) uint8_t[kBufferedWindow]);
      if (!file->buffer) {
        standin::set_error(ZOVA_ERROR_MEMORY);
        break;
      }
    }
    // Half the window stays behind the reader.
    const uint32_t keep = std::min<uint32_t>(file->buffer_length, kBufferedWindow / 2);
    // Must come before buffer_length is changed, since the old length locates the bytes to keep.
    std::memmove(file->buffer.get(), file->buffer.get() + file->buffer_length - keep, keep);
    file->buffer_start = file->taken - keep;
    file->buffer_length = keep;
    const uint32_t room = kBufferedWindow - keep;
    // Asks for all the free room, not just for what the caller still needs.
    uint32_t got = file->procs->read(file->buffer.get() + keep, room, file->user);
    if (got > room) got = room;  // never trust more than was asked for
    // A short answer means the end of the source, even when it brought some bytes.
    if (got < room) file->user_ended = true;
    file->buffer_length += got;
    file->taken += got;
    if (got == 0) break;
  }
  return done;
}

}  // namespace

namespace standin {

// Of the caller's flags only those in kFileStreamFlag survive; downloads and buffered files are
// marked as streamed whatever was asked. On failure the error is already set, and the caller still
// owns its descriptor or download and has to release it.
HostFileRecord* file_new(FileKind kind, uint32_t flags) {
  auto* file = new (std::nothrow) HostFileRecord{};
  if (file == nullptr) {
    set_error(ZOVA_ERROR_MEMORY);
    return nullptr;
  }
  file->magic = kFileMagic;
  file->kind = kind;
  file->flags = flags & zova::kFileStreamFlag;
  if (kind == FileKind::download || kind == FileKind::buffered) file->flags |= zova::kFileStreamed;
  // A zeroed record would name descriptor 0, which file_close would then close.
  file->fd = -1;
  std::lock_guard<std::mutex> lock(registry_mutex);
  file->faults = new_file_faults;
  live_files().insert(file);
  counters().files_live++;
  return file;
}

// Looks up the pointer's value without reading the record. The answer is as of the moment the lock
// was held.
bool file_valid(HostFileRecord* file) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  return live_files().count(file) != 0;
}

// Undoes what a reader changed, except for the counts of reads and seeks and any seeks used up
// from the fault allowance.
void file_rewind(HostFileRecord* file) {
  // A buffered file goes back only as far as its window: a plug-in tried
  // after one that read further finds its start missing.
  if (file->kind == FileKind::user && file->procs->seek != nullptr) {
    (void)file->procs->seek(0, file->user);
  }
  file->position = 0;
  if (file->kind != FileKind::buffered) file->user_ended = false;
  // A plug-in that gave up after starting the download leaves no trace.
  file->base = 0;
  file->download_started = false;
  file->byte_rate = 0;
}

// With `mem` set, `source` is an address and its bytes are not copied, so they must outlive the
// file; otherwise it is a path. A length of 0 means an empty memory file but, for a path,
// everything from the offset on.
HostFile file_open(uint32_t mem, const void* source, uint64_t offset, uint64_t length,
                   uint32_t flags, uint32_t /*reserved*/) {
  counters().file_open_calls++;
  if (source == nullptr) {
    set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
    return nullptr;
  }
  if (mem != 0) {
    // Compares by subtraction, as the sums could wrap. If the source lies 100 bytes below the top
    // address, offset 60 passes, but length 50 is refused because only 40 remain.
    if (offset > UINTPTR_MAX - reinterpret_cast<uintptr_t>(source) ||
        length > UINTPTR_MAX - reinterpret_cast<uintptr_t>(source) - offset) {
      set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
      return nullptr;
    }
    HostFileRecord* file = file_new(FileKind::memory, flags);
    if (file == nullptr) return nullptr;
    file->memory = static_cast<const uint8_t*>(source) + offset;
    file->size = length;
    set_error(ZOVA_OK);
    return file;
  }
  const int fd = open(static_cast<const char*>(source), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // Only regular files pass: the code depends on st_size and on reads at a given offset, which a
  // pipe does not offer.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    set_error(ZOVA_ERROR_FILE_OPEN);
    return nullptr;
  }
  const uint64_t disk_size = static_cast<uint64_t>(info.st_size);
  if (offset > disk_size) {
    close(fd);
    set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
    return nullptr;
  }
  HostFileRecord* file = file_new(FileKind::local, flags);
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  file->fd = fd;
  file->fd_offset = offset;
  const uint64_t rest = disk_size - offset;
  // With 1000 bytes on disk and offset 200, length 0 or 900 gives 800, and length 300 gives 300.
  file->size = length == 0 ? rest : std::min(length, rest);
  set_error(ZOVA_OK);
  return file;
}

HostFile file_open_user(uint32_t kind, uint32_t flags, const UserFileProcs* procs, void* user,
                        uint32_t /*reserved*/) {
  counters().file_open_user_calls++;
  // `read` and `length` are required; `seek` and `close` may be null and are tested where they are
  // used. The table is kept by pointer, so it must outlive the file.
  if ((kind != zova::kUserFileDirect && kind != zova::kUserFileBuffered) || procs == nullptr ||
      procs->read == nullptr || procs->length == nullptr) {
    set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
    return nullptr;
  }
  HostFileRecord* file =
      file_new(kind == zova::kUserFileBuffered ? FileKind::buffered : FileKind::user, flags);
  if (file == nullptr) return nullptr;
  file->procs = procs;
  file->user = user;
  file->size = procs->length(user);
  // Both values mean that the application cannot tell the length; the end is then found by a short
  // read.
  file->size_unknown = file->size == 0 || file->size == UINT64_MAX;
  set_error(ZOVA_OK);
  return file;
}

void file_close(HostFile handle) {
  counters().file_close_calls++;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // Erasing under the lock decides who closes: a second close finds no entry, is counted as bad
    // and does not touch the record.
    if (handle == nullptr || live_files().erase(handle) == 0) {
      counters().bad_closes++;
      set_error(ZOVA_ERROR_HANDLE);
      return;
    }
    counters().files_live--;
  }
  HostFileRecord* file = handle;
  // Runs after the registry lock is released, because it joins the download's thread, whose
  // callback may itself open or close files. The same holds for the application's close procedure
  // below.
  if (file->download != nullptr) download_destroy(file->download);
  if ((file->kind == FileKind::user || file->kind == FileKind::buffered) &&
      file->procs->close != nullptr)
    file->procs->close(file->user);
  if (file->fd >= 0) close(file->fd);
  file->magic = 0;
  delete file;
}

void file_set_stream(HostFile handle, HostStream stream) {
  counters().file_calls++;
  counters().set_stream_calls++;
  HostFileRecord* file = checked(handle);
  if (file == nullptr) return;
  // Tested before anything changes, so a bad stream leaves the earlier binding in place.
  if (!stream_exists(stream)) {
    set_error(ZOVA_ERROR_HANDLE);
    return;
  }
  file->stream = stream;
  stream_bind_file(stream, file);
}

uint32_t file_get_flags(HostFile handle) {
  counters().file_calls++;
  HostFileRecord* file = checked(handle);
  return file == nullptr ? 0 : file->flags;
}

uint32_t file_read(HostFile handle, void* buffer, uint32_t count) {
  counters().file_calls++;
  HostFileRecord* file = checked(handle);
  if (file == nullptr) return 0;
  file->reads++;
  if (buffer == nullptr) {
    set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
    return 0;
  }
  // The fault cap and the remaining size are applied before the switch, so each branch may trust
  // `count`. At position 90 of 100, a request for 50 becomes 10, or 4 with max_read 4.
  if (file->faults.max_read != 0) count = std::min(count, file->faults.max_read);
  const uint64_t size = visible_size(file);
  if (file->position >= size) return 0;
  count = static_cast<uint32_t>(std::min<uint64_t>(count, size - file->position));
  auto* destination = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  switch (file->kind) {
    case FileKind::memory:
      std::memcpy(destination, file->memory + file->position, count);
      got = count;
      break;
    case FileKind::local:
      got = read_local(file, destination, count);
      break;
    case FileKind::user:
      // The procedure reads from its own place in the source, which is why file_seek has to move
      // it together with file->position.
      got = file->procs->read(destination, count, file->user);
      if (got > count) got = count;  // never trust more than was asked for
      if (got < count) file->user_ended = true;
      break;
    case FileKind::buffered:
      got = read_buffered(file, destination, count);
      break;
    case FileKind::download:
      // Blocks until all `count` bytes have arrived or the download ends; a manual download
      // returns at once with what has been released.
      got = download_read(file->download, file->position, destination, count);
      break;
  }
  file->position += got;
  counters().file_read_bytes += got;
  return got;
}

int32_t file_seek(HostFile handle, uint64_t position) {
  counters().file_calls++;
  HostFileRecord* file = checked(handle);
  if (file == nullptr) return 0;
  file->seeks++;
  // An allowance of 2 lets two seeks through and refuses the third. A seek is charged even if it
  // fails one of the later checks.
  if (file->faults.seeks_allowed == 0) {
    set_error(ZOVA_ERROR_NOT_AVAILABLE);
    return 0;
  }
  if (file->faults.seeks_allowed > 0) file->faults.seeks_allowed--;
  // The first test keeps base + position from wrapping. Seeking exactly to the end is allowed.
  if (position > UINT64_MAX - file->base || file->base + position > visible_size(file)) {
    set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
    return 0;
  }
  const uint64_t target = file->base + position;
  // Only going back beyond the window fails. Going forward just sets the position, and the next
  // read skips the bytes between.
  if (file->kind == FileKind::buffered && target < file->buffer_start) {
    set_error(ZOVA_ERROR_NOT_AVAILABLE);
    return 0;
  }
  if (file->kind == FileKind::user) {
    // Moves the application's source first, so that a refusal leaves file->position as it was.
    if (file->procs->seek == nullptr || file->procs->seek(target, file->user) == 0) {
      set_error(ZOVA_ERROR_NOT_AVAILABLE);
      return 0;
    }
  }
  file->position = target;
  // A buffered file's procedures said their last word: what they gave is all.
  if (file->kind != FileKind::buffered) file->user_ended = false;
  return 1;
}

uint64_t file_get_position(HostFile handle, uint32_t mode) {
  counters().file_calls++;
  HostFileRecord* file = checked(handle);
  if (file == nullptr) return UINT64_MAX;
  switch (mode) {
    case zova::kPositionCurrent:
      return file->position - file->base;
    case zova::kPositionDownloaded: {
      const uint64_t arrived = arrived_bytes(file);
      // With base 5000 and 3000 bytes arrived, the plain difference would wrap, so 0 is reported.
      return arrived > file->base ? arrived - file->base : 0;
    }
    case zova::kPositionSize: {
      const uint64_t size = visible_size(file);
      // Unknown is reported as 0, since UINT64_MAX is this function's error value. Unlike the
      // positions, the size is not reduced by the base.
      return size == UINT64_MAX ? 0 : size;
    }
    case zova::kPositionDownloading:
      return file->kind == FileKind::download && download_view(file->download).running ? 1 : 0;
    default:
      set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
      return UINT64_MAX;
  }
}

int32_t file_at_end(HostFile handle) {
  counters().file_calls++;
  HostFileRecord* file = checked(handle);
  // A bad handle counts as ended, so a loop that reads until the end stops.
  if (file == nullptr) return 1;
  // user_ended alone is not enough here: if the procedure gave 1000 bytes and then ended, a reader
  // at 400 still has 600 waiting in the window.
  if (file->kind == FileKind::buffered)
    return file->position >= readable_end(file) ||
                   (file->user_ended && file->position >= file->taken)
               ? 1
               : 0;
  return file->position >= readable_end(file) || file->user_ended ? 1 : 0;
}

void file_start_download(HostFile handle, uint32_t byte_rate, uint32_t position) {
  counters().file_calls++;
  HostFileRecord* file = checked(handle);
  if (file == nullptr || (file->kind != FileKind::download && file->kind != FileKind::buffered))
    return;
  file->download_started = true;
  file->byte_rate = byte_rate;
  // From here on file_seek and file_get_position count from this base; the read position itself is
  // not moved.
  file->base = position;
}

}  // namespace standin

extern "C" {

ZOVA_API void zova_test_set_file_faults(const ZovaFileFaults* faults) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  new_file_faults = faults == nullptr ? kNoFaults : *faults;
}

ZOVA_API void zova_file_set_faults(HostFile handle, const ZovaFileFaults* faults) {
  HostFileRecord* file = checked(handle);
  // Replaces the faults of this one open file, so a seek allowance starts afresh.
  if (file != nullptr) file->faults = faults == nullptr ? kNoFaults : *faults;
}

ZOVA_API int32_t zova_file_state(HostFile handle, ZovaFileState* state) {
  // Uses file_valid rather than checked, so a look at the state neither sets an error nor adds to
  // the call counters. On failure `state` is left as it was.
  if (state == nullptr || handle == nullptr || !standin::file_valid(handle)) return 0;
  const HostFileRecord* file = handle;
  *state = ZovaFileState{};
  state->flags = file->flags;
  const uint64_t size = visible_size(file);
  state->size = size == UINT64_MAX ? 0 : size;
  // Counted from the start of the file, not from the download base, which is reported separately.
  state->position = file->position;
  state->arrived = arrived_bytes(file);
  if (file->kind == standin::FileKind::download) {
    const standin::DownloadView view = standin::download_view(file->download);
    state->downloading = view.running ? 1 : 0;
    state->failed = view.failed ? 1 : 0;
    state->manual_download = view.manual ? 1 : 0;
  }
  state->download_started = file->download_started ? 1 : 0;
  state->byte_rate = file->byte_rate;
  state->download_base = static_cast<uint32_t>(file->base);
  state->stream = file->stream;
  state->reads = file->reads;
  state->seeks = file->seeks;
  return 1;
}

}  // extern "C"
