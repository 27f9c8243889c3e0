/*
 * Turns a source kind and a block of bytes into an open stream. open_stream first builds what the
 * kind reads from (a padded copy, a temporary file, a server or user procedures), then hands it to
 * an exported creator or to the host's own opening. The result ties the stream handle to that
 * backing, so pointers given to the host stay valid until the OpenedSource goes. A refused open
 * still yields an object, with stream 0, and end_download then does nothing.
 */
#include "support/open_stream.h"

#include "support/addon.h"
#include "support/loopback_http.h"
#include "support/standin_harness.h"
#include "support/user_file.h"
#include "zova/standin_testing.h"

namespace {

// Both the length of the noise and the offset passed to the creators; the two must agree for
// playback to start on the first real byte.
constexpr uint32_t kNoise = 100;

}  // namespace

// The casts check nothing, so each procedure type must match the exported function's signature.
// The values follow the field order of Creators: file, url, user.
Creators creators_of(ZovaPlugin plugin) {
  return {reinterpret_cast<StreamCreateFileProc>(
              zova_plugin_symbol(plugin, "ZOVA_ALAC_StreamCreateFile")),
          reinterpret_cast<StreamCreateUrlProc>(
              zova_plugin_symbol(plugin, "ZOVA_ALAC_StreamCreateURL")),
          reinterpret_cast<StreamCreateFileUserProc>(
              zova_plugin_symbol(plugin, "ZOVA_ALAC_StreamCreateFileUser"))};
}

// Looked up on the first call and kept for the rest of the process.
const Creators& addon_creators() {
  static const Creators creators = creators_of(addon_plugin());
  return creators;
}

// There is no default case, so a compiler can warn when a new kind lacks a name; "?" is left for
// values outside the enumeration.
const char* source_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::memory:
      return "memory";
    case SourceKind::memory_offset:
      return "memory_offset";
    case SourceKind::local:
      return "local";
    case SourceKind::local_offset:
      return "local_offset";
    case SourceKind::user:
      return "user";
    case SourceKind::user_unknown:
      return "user_unknown_length";
    case SourceKind::user_buffered:
      return "user_buffered";
    case SourceKind::host_user_buffered:
      return "host_user_buffered";
    case SourceKind::url:
      return "url";
    case SourceKind::url_offset:
      return "url_offset";
    case SourceKind::url_arrived:
      return "url_arrived";
    case SourceKind::url_arrived_unknown_size:
      return "url_arrived_unknown_size";
    case SourceKind::http_no_length:
      return "http_no_length";
    case SourceKind::host_memory:
      return "host_memory";
    case SourceKind::host_local:
      return "host_local";
    case SourceKind::host_user:
      return "host_user";
    case SourceKind::host_url:
      return "host_url";
  }
  return "?";
}

// GoogleTest finds this by argument type and prints the name in failure messages instead of a raw
// value.
void PrintTo(SourceKind kind, std::ostream* out) {
  *out << source_name(kind);
}

bool is_download(SourceKind kind) {
  switch (kind) {
    case SourceKind::url:
    case SourceKind::url_offset:
    case SourceKind::url_arrived:
    case SourceKind::url_arrived_unknown_size:
    case SourceKind::http_no_length:
    case SourceKind::host_url:
      return true;
    default:
      return false;
  }
}

// The user source is built for every kind, so user_closes() can read its count even where no user
// procedures are used.
struct OpenedSource::Backing {
  explicit Backing(const std::vector<uint8_t>& bytes, bool known_length)
      : user(bytes, known_length) {}
  std::vector<uint8_t> padded;
  std::unique_ptr<TempFile> temp;
  UserFileSource user;
  std::unique_ptr<LoopbackServer> server;
};

// Defaulted here, where Backing is complete, because unique_ptr needs the full type to delete it.
OpenedSource::OpenedSource() = default;
OpenedSource::~OpenedSource() = default;

int OpenedSource::user_closes() const {
  return backing_->user.closes;
}

// An arrived download is finished by command, while the server's ends by itself and is only waited
// for.
void OpenedSource::end_download() {
  if (stream == 0) return;
  HostFile file = zova_stream_file(stream);
  if (kind_ == SourceKind::url_arrived || kind_ == SourceKind::url_arrived_unknown_size) {
    zova_download_finish(file);
  } else if (kind_ == SourceKind::http_no_length) {
    zova_download_wait(file, UINT64_MAX);
  }
}

// The backing must be in place before the switch: the creators receive addresses inside it. It
// lives on the heap, so returning the owner does not move it.
std::unique_ptr<OpenedSource> open_stream(SourceKind kind, const std::vector<uint8_t>& bytes,
                                          uint32_t flags, const Creators& creators) {
  std::unique_ptr<OpenedSource> opened(new OpenedSource);
  opened->kind_ = kind;
  opened->backing_ =
      std::make_unique<OpenedSource::Backing>(bytes, kind != SourceKind::user_unknown);
  OpenedSource::Backing& b = *opened->backing_;
  const bool noisy = kind == SourceKind::local_offset || kind == SourceKind::url_offset;
  if (noisy || kind == SourceKind::memory_offset) {
    b.padded = pattern_bytes(kNoise);
    b.padded.insert(b.padded.end(), bytes.begin(), bytes.end());
  }
  const bool in_file = kind == SourceKind::local || kind == SourceKind::host_local || noisy ||
                       (is_download(kind) && kind != SourceKind::http_no_length);
  if (in_file) b.temp = std::make_unique<TempFile>(noisy ? b.padded : bytes);
  const uint64_t size = bytes.size();
  HostStream& stream = opened->stream;
  switch (kind) {
    case SourceKind::memory:
      // The first argument is 1 for a memory block and 0 for a path, and decides how the second is
      // read.
      stream = creators.file(1, bytes.data(), 0, size, flags);
      break;
    case SourceKind::memory_offset:
      stream = creators.file(1, b.padded.data(), kNoise, size, flags);
      break;
    case SourceKind::local:
      stream = creators.file(0, b.temp->path().c_str(), 0, 0, flags);
      break;
    case SourceKind::local_offset:
      // The length is that of the real bytes, not of the padded file.
      stream = creators.file(0, b.temp->path().c_str(), kNoise, size, flags);
      break;
    case SourceKind::user:
    case SourceKind::user_unknown:
      stream = creators.user(0, flags, b.user.procs(), &b.user);
      break;
    case SourceKind::user_buffered:
      stream = creators.user(ZOVA_USER_FILE_BUFFERED, flags, b.user.procs(), &b.user);
      break;
    case SourceKind::url:
      stream = creators.url(b.temp->url().c_str(), 0, flags, nullptr, nullptr);
      break;
    case SourceKind::url_offset:
      // A URL creator takes an offset but no length, which suffices because the noise lies only in
      // front.
      stream = creators.url(b.temp->url().c_str(), kNoise, flags, nullptr, nullptr);
      break;
    case SourceKind::url_arrived:
    case SourceKind::url_arrived_unknown_size: {
      // Everything has arrived at open, but the download has not ended: a
      // size the server did not send stays unknown.
      ZovaDownloadControl control = manual_download(UINT64_MAX);
      control.unknown_size = kind == SourceKind::url_arrived_unknown_size ? 1 : 0;
      // Covers just this creation. Leaving the block restores the default control, not one the
      // test had set before.
      const ScopedDownload scoped(control);
      stream = creators.url(b.temp->url().c_str(), 0, flags, nullptr, nullptr);
      break;
    }
    case SourceKind::http_no_length:
      // The size is unknown until the server closes the connection; how much
      // of creation comes before that is up to timing (url_arrived_unknown_size
      // is the exact case).
      b.server = std::make_unique<LoopbackServer>(bytes);
      stream = creators.url(b.server->url("/nolength").c_str(), 0, flags, nullptr, nullptr);
      break;
    case SourceKind::host_memory:
      // From here on the host kinds ignore `creators`; the loaded plug-ins decide whether the
      // stream is theirs.
      stream = zova_stream_open_memory(bytes.data(), size, flags);
      break;
    case SourceKind::host_local:
      stream = zova_stream_open_file(b.temp->path().c_str(), 0, 0, flags);
      break;
    case SourceKind::host_user:
      stream = zova_stream_open_user(b.user.procs(), &b.user, flags);
      break;
    case SourceKind::host_user_buffered:
      stream = zova_stream_open_user_buffered(b.user.procs(), &b.user, flags);
      break;
    case SourceKind::host_url:
      stream = zova_stream_open_url(b.temp->url().c_str(), 0, flags, nullptr, nullptr);
      break;
  }
  return opened;
}

const std::vector<std::string>& playable_fixtures() {
  static const std::vector<std::string> names = {"container/plain.m4a",
                                                 "container/faststart.m4a",
                                                 "container/one_frame.m4a",
                                                 "container/deep24.m4a",
                                                 "container/tagged_mutagen.m4a",
                                                 "container/tagged_atomicparsley.m4a",
                                                 "tool/s16_mono_last.m4a",
                                                 "tool/s16_stereo.m4a",
                                                 "tool/s24_mono.m4a"};
  return names;
}
