// Every way a test hands a file to the add-on, in one call: the exported
// creators (of the built add-on, of its fault-injection build, or of the code
// linked into the test), or the host's own opening, which offers the source
// to the loaded plug-ins. And the fixtures that play from every one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zova/host_table.h"
#include "zova/standin.h"

// The add-on's three exported creators.
struct Creators {
  StreamCreateFileProc file = nullptr;
  StreamCreateUrlProc url = nullptr;
  StreamCreateFileUserProc user = nullptr;
  bool complete() const { return file != nullptr && url != nullptr && user != nullptr; }
};
// Found in a loaded add-on; what it does not export stays null.
Creators creators_of(ZovaPlugin plugin);
// The built add-on's (addon_plugin()).
const Creators& addon_creators();

enum class SourceKind {
  memory,         // a memory block
  memory_offset,  // the bytes behind 100 bytes of noise in memory, by offset and length
  local,          // a file, by path
  local_offset,   // the bytes behind 100 bytes of noise in a file, by offset and length
  user,           // the application's procedures
  user_unknown,   // the application's procedures, with a length procedure that cannot tell
  user_buffered,  // the application's procedures read in order through the host's buffer
  url,            // a file:// download, as the current download control says (by default
                  // the stand-in's thread, as fast as it comes)
  url_offset,     // the same from byte 100 of a file with 100 bytes of noise first
  url_arrived,    // a file:// download that has all arrived at open, ended by the test
  url_arrived_unknown_size,  // the same, its size unknown until it ends
  http_no_length,            // http:// from a server that sends no Content-Length
  // The host opens the source itself and offers it to the loaded plug-ins.
  host_memory,
  host_local,
  host_user,
  host_user_buffered,
  host_url,
};
const char* source_name(SourceKind kind);
void PrintTo(SourceKind kind, std::ostream* out);
// The source is a download: the add-on starts it.
bool is_download(SourceKind kind);

class OpenedSource;
// A stream over `bytes`, opened as `kind` with `creators` (host kinds go through
// the host and its loaded plug-ins instead). `bytes` must outlive it.
std::unique_ptr<OpenedSource> open_stream(SourceKind kind, const std::vector<uint8_t>& bytes,
                                          uint32_t flags = 0,
                                          const Creators& creators = addon_creators());

// The stream and what it reads, kept alive together; the stream is the
// caller's to free, before this goes.
class OpenedSource {
 public:
  ~OpenedSource();
  OpenedSource(const OpenedSource&) = delete;
  OpenedSource& operator=(const OpenedSource&) = delete;

  HostStream stream = 0;  // 0: refused, and zova_error() says why
  // Closes of the application's procedures (user kinds).
  int user_closes() const;
  // Lets a download the test ends (url_arrived, http_no_length) end, once
  // playback has taken what arrived; nothing for other kinds.
  void end_download();

 private:
  friend std::unique_ptr<OpenedSource> open_stream(SourceKind, const std::vector<uint8_t>&,
                                                   uint32_t, const Creators&);
  struct Backing;
  OpenedSource();
  SourceKind kind_ = SourceKind::memory;
  std::unique_ptr<Backing> backing_;
};

// The fixtures that play from every source (container and tool sets, by name
// below tests/fixtures), movie first or not.
const std::vector<std::string>& playable_fixtures();
