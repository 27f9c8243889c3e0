// URL sources: a download into a growing buffer, run by a background thread or,
// for exact tests, released by hand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

#ifdef ZOVA_STANDIN_CURL
#include <curl/curl.h>
#include <dlfcn.h>
#endif

namespace {

constexpr uint32_t kDefaultChunk = 64 * 1024;
constexpr ZovaDownloadControl kDefaultControl = {0, 0, 0, 0, UINT64_MAX, UINT64_MAX, 0, 0};
// A server that accepts the connection but never answers must not hang the open.
constexpr uint32_t kDefaultOpenTimeoutMs = 10000;
// Longer than any server worth waiting for, and far from wrapping the clock.
constexpr uint32_t kMaxOpenTimeoutMs = 600000;
// A pause of 15 s is something real servers do; twice that is not.
constexpr uint32_t kDefaultStallTimeoutMs = 30000;
// As curl and browsers do: a loop is found long before anything runs out.
constexpr long kRedirectLimit = 20;

#ifdef ZOVA_STANDIN_CURL
// $`name` (read at each open, so that a program may change it between opens),
// else `fallback`. Anything but whole milliseconds above 0 is ignored; longer
// waits are cut to the maximum.
uint32_t env_timeout_ms(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return fallback;
    // Saturates, so that no count of digits wraps around to a short wait.
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(*text - '0'),
                               uint64_t{kMaxOpenTimeoutMs} + 1);
  }
  if (value == 0) return fallback;
  return static_cast<uint32_t>(std::min<uint64_t>(value, kMaxOpenTimeoutMs));
}

// The control's wait, else $ZOVA_OPEN_TIMEOUT_MS, else the default.
uint32_t open_timeout_ms(uint32_t control_ms) {
  if (control_ms != 0) return control_ms;
  return env_timeout_ms("ZOVA_OPEN_TIMEOUT_MS", kDefaultOpenTimeoutMs);
}
#endif

// What the calling thread's last closed download ended with: the add-on
// closes a download it refuses before the application can ask.
thread_local ZovaDownloadEnd last_closed_end{};

// Guards next_control. Each open copies the settings under this lock, so a later change affects
// new downloads only, not one that is already running.
std::mutex control_mutex;
ZovaDownloadControl next_control = kDefaultControl;

// Only `text` is folded, so `prefix` must be given in lower case. A text shorter than the prefix
// fails at its terminating 0 byte, and nothing after that byte is read.
bool starts_with_nocase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (std::tolower(static_cast<unsigned char>(*text)) != *prefix) return false;
  }
  return true;
}

// Gives -1 for anything but a hex digit, including the terminating 0 byte. file_url_path relies on
// this to notice an escape cut off by the end of the URL.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a file:// URL, percent escapes decoded; empty when malformed.
std::string file_url_path(const char* rest) {
  // Skips the nine letters of the host name but keeps the slash: "localhost/a" becomes "/a".
  if (starts_with_nocase(rest, "localhost/")) rest += 9;
  if (*rest != '/') return {};
  std::string path;
  for (const char* p = rest; *p != '\0'; ++p) {
    if (*p == '%') {
      const int hi = hex_value(p[1]);
      // p[2] is looked at only when p[1] was a digit, so a lone "%" at the end never leads past
      // the terminator. For "%2F", hi is 2 and lo is 15, which gives 47, the slash.
      const int lo = hi < 0 ? -1 : hex_value(p[2]);
      if (lo < 0) return {};
      const char c = static_cast<char>(hi * 16 + lo);
      // An embedded 0 byte would end the path early once it is passed to open() as a C string, and
      // so name a different file.
      if (c == '\0') return {};
      path += c;
      p += 2;
    } else {
      path += *p;
    }
  }
  return path;
}

}  // namespace

namespace standin {

struct Download {
  std::mutex mutex;
  std::condition_variable changed;
  // Thread mode: the bytes that arrived. Manual mode: the whole resource, of
  // which the first `arrived` bytes count as arrived.
  std::vector<uint8_t> data;
  uint64_t arrived = 0;
  uint64_t total = 0;
  bool manual = false;
  bool running = true;
  bool failed = false;
  bool cancel = false;
  bool resumed = false;
  bool stalled = false;  // waiting at the stall mark
  ZovaDownloadEnd end{};
  ZovaDownloadControl control{};
  DownloadCallback proc = nullptr;
  void* user = nullptr;
  int fd = -1;
  uint64_t offset = 0;
  std::thread thread;
#ifdef ZOVA_STANDIN_CURL
  std::string url;
  CURL* easy = nullptr;
  bool answered = false;  // the server sent the first bytes, or the transfer ended
  int32_t open_error = 0;
  uint64_t skip = 0;  // leading bytes of a server that ignored the range
  uint32_t stall_ms = 0;
  bool stall_fired = false;
  bool encoded = false;  // the body comes compressed: its length is not the file's
  std::chrono::steady_clock::time_point last_byte{};
  char error_text[CURL_ERROR_SIZE] = "";
#endif
};

namespace {

// Loops because pread may deliver less than asked. Reaching the end of the file early counts as a
// failure, which covers a file that shrank after its size was taken.
bool read_all_at(int fd, uint64_t offset, uint8_t* destination, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n =
        pread(fd, destination + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void end_download(Download* d, bool failed) {
  if (d->running && d->end.kind == ZOVA_DOWNLOAD_RUNNING) {
    d->end.kind = failed ? ZOVA_DOWNLOAD_CANCELLED : ZOVA_DOWNLOAD_COMPLETE;
  }
  d->running = false;
  d->failed = d->failed || failed;
  d->changed.notify_all();
}

// Waits `microseconds` unless the download is cancelled first. Called locked.
void pause_for(Download* d, std::unique_lock<std::mutex>& lock, uint32_t microseconds) {
  d->changed.wait_for(lock, std::chrono::microseconds(microseconds), [d] { return d->cancel; });
}

// Before fetching the next block: honours stall and failure marks and says how
// many bytes may come next (0: stop). Called locked.
uint64_t next_block(Download* d, std::unique_lock<std::mutex>& lock, uint64_t limit) {
  // Starts over after a stall, because the download may have been cancelled or ended during the
  // wait.
  for (;;) {
    if (d->cancel || !d->running) return 0;
    const ZovaDownloadControl& c = d->control;
    // Tested before the stall mark, so when both marks are at the same byte the download fails
    // instead of stalling.
    if (d->arrived >= c.fail_at) {
      end_download(d, true);
      return 0;
    }
    if (d->arrived >= c.stall_at && !d->resumed) {
      d->stalled = true;
      d->changed.notify_all();
      d->changed.wait(lock, [d] { return d->cancel || d->resumed || !d->running; });
      d->stalled = false;
      continue;
    }
    uint64_t n = limit;
    // Cuts the block so that `arrived` lands exactly on a mark. With fail_at 100000, 65536 bytes
    // arrived and a limit of 65536, n is 34464; the next call then finds the mark reached. The
    // subtractions cannot wrap, since the checks above leave `arrived` below each mark that still
    // applies.
    if (c.fail_at != UINT64_MAX) n = std::min(n, c.fail_at - d->arrived);
    if (!d->resumed && c.stall_at != UINT64_MAX) n = std::min(n, c.stall_at - d->arrived);
    return n;
  }
}

// Called locked and returns locked, but the lock is given up during the callback and the pause, so
// callers must recheck the state afterwards. `block` must not point into d->data, which the insert
// may move.
void deliver(Download* d, std::unique_lock<std::mutex>& lock, const uint8_t* block, uint32_t n) {
  d->data.insert(d->data.end(), block, block + n);
  d->arrived += n;
  d->changed.notify_all();
  // A manual download hands its blocks over only as the test releases them.
  if (d->proc != nullptr && !d->manual) {
    // The mutex is not recursive: a callback that reads from or controls this download would
    // deadlock if it were still held.
    lock.unlock();
    d->proc(block, n, d->user);
    lock.lock();
  }
  if (d->control.chunk_delay_us != 0) pause_for(d, lock, d->control.chunk_delay_us);
}

void run_local(Download* d) {
  const uint32_t chunk = d->control.chunk_bytes != 0 ? d->control.chunk_bytes : kDefaultChunk;
  std::vector<uint8_t> block(chunk);
  std::unique_lock<std::mutex> lock(d->mutex);
  for (;;) {
    // Checked before next_block, so an empty file ends successfully at once, and a failure mark at
    // or past the end of the file never takes effect.
    if (d->arrived >= d->total) {
      if (d->running) end_download(d, false);
      return;
    }
    const uint64_t n = next_block(d, lock, std::min<uint64_t>(chunk, d->total - d->arrived));
    if (n == 0) return;
    const uint64_t at = d->offset + d->arrived;
    lock.unlock();
    const bool ok = read_all_at(d->fd, at, block.data(), static_cast<size_t>(n));
    lock.lock();
    if (!ok) {
      end_download(d, true);
      return;
    }
    deliver(d, lock, block.data(), static_cast<uint32_t>(n));
  }
}

#ifdef ZOVA_STANDIN_CURL

// libcurl is loaded the first time an http URL is opened, not linked: most
// processes never download, and its dependencies would cost every one of them
// several MiB of memory and start-up time.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* easy);
  void (*easy_cleanup)(CURL* easy);
  const char* (*easy_strerror)(CURLcode code);
};

// Proc is deduced from the field passed in, so the cast always matches the type the pointer is
// later called with.
template <typename Proc>
bool curl_symbol(void* library, const char* name, Proc* proc) {
  *proc = reinterpret_cast<Proc>(dlsym(library, name));
  return *proc != nullptr;
}

// The loaded library, or null when it is not installed.
const CurlApi* curl_api() {
  static const CurlApi* const api = []() -> const CurlApi* {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static CurlApi loaded;
    if (!curl_symbol(library, "curl_global_init", &loaded.global_init) ||
        !curl_symbol(library, "curl_easy_init", &loaded.easy_init) ||
        !curl_symbol(library, "curl_easy_setopt", &loaded.easy_setopt) ||
        !curl_symbol(library, "curl_easy_getinfo", &loaded.easy_getinfo) ||
        !curl_symbol(library, "curl_easy_perform", &loaded.easy_perform) ||
        !curl_symbol(library, "curl_easy_cleanup", &loaded.easy_cleanup) ||
        !curl_symbol(library, "curl_easy_strerror", &loaded.easy_strerror) ||
        loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return nullptr;
    }
    return &loaded;
  }();
  return api;
}

size_t curl_write(char* bytes, size_t size, size_t count, void* context) {
  auto* d = static_cast<Download*>(context);
  const size_t length = size * count;
  std::unique_lock<std::mutex> lock(d->mutex);
  if (!d->answered) {
    long status = 0;
    curl_off_t length_header = -1;
    curl_api()->easy_getinfo(d->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_api()->easy_getinfo(d->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length_header);
    d->end.http_status = static_cast<int32_t>(status);
    if (d->encoded) length_header = -1;
    if (status == 200 && d->offset != 0) {
      d->skip = d->offset;
      if (length_header >= 0) length_header -= std::min<curl_off_t>(length_header, d->offset);
    }
    if (length_header > 0) d->end.expected = static_cast<uint64_t>(length_header);
    if (length_header > 0) {
      d->total = static_cast<uint64_t>(length_header);
      try {
        d->data.reserve(static_cast<size_t>(d->total));
      } catch (const std::bad_alloc&) {
        return 0;
      }
    }
    d->answered = true;
    d->changed.notify_all();
  }
  d->last_byte = std::chrono::steady_clock::now();
  size_t done = 0;
  if (d->skip != 0) {
    done = static_cast<size_t>(std::min<uint64_t>(d->skip, length));
    d->skip -= done;
  }
  while (done < length) {
    const uint64_t n = next_block(d, lock, length - done);
    if (n == 0) return 0;  // aborts the transfer
    deliver(d, lock, reinterpret_cast<const uint8_t*>(bytes) + done, static_cast<uint32_t>(n));
    done += n;
  }
  return length;
}

// A stall is time without a byte, measured from the answer on; the wait for
// the answer has its own bound at the open.
int curl_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(context);
  std::lock_guard<std::mutex> lock(d->mutex);
  if (d->answered && !d->cancel && d->running &&
      std::chrono::steady_clock::now() - d->last_byte > std::chrono::milliseconds(d->stall_ms)) {
    d->stall_fired = true;
    return 1;
  }
  return d->cancel || !d->running ? 1 : 0;
}

// Notes a compressed body, whose Content-Length counts the compressed bytes.
// Each answer of a redirect chain starts with its status line.
size_t curl_header(char* bytes, size_t size, size_t count, void* context) {
  auto* d = static_cast<Download*>(context);
  const size_t length = size * count;
  const std::string line(bytes, length);
  std::lock_guard<std::mutex> lock(d->mutex);
  if (starts_with_nocase(line.c_str(), "http/")) d->encoded = false;
  if (starts_with_nocase(line.c_str(), "content-encoding:") &&
      line.find("identity") == std::string::npos) {
    d->encoded = true;
  }
  return length;
}

bool is_tls_failure(CURLcode result) {
  switch (result) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// The end's kind from libcurl's result. Called locked.
int32_t end_kind(const Download* d, CURLcode result, long os_error) {
  // libcurl 8.6 and later name a header too large (CURLE_TOO_LARGE, 100);
  // earlier ones run out of the memory they allow for it.
  constexpr int kTooLarge = 100;
  if (result == CURLE_OK) return ZOVA_DOWNLOAD_COMPLETE;
  if (d->stall_fired || result == CURLE_OPERATION_TIMEDOUT) return ZOVA_DOWNLOAD_TIMEOUT;
  if (d->cancel) return ZOVA_DOWNLOAD_CANCELLED;
  if (is_tls_failure(result)) return ZOVA_DOWNLOAD_TLS;
  if (static_cast<int>(result) == kTooLarge || (result == CURLE_OUT_OF_MEMORY && !d->answered))
    return ZOVA_DOWNLOAD_HEADER_TOO_LARGE;
  switch (result) {
    case CURLE_PARTIAL_FILE:
      return ZOVA_DOWNLOAD_CLOSED_EARLY;
    case CURLE_HTTP_RETURNED_ERROR:
      return ZOVA_DOWNLOAD_HTTP_STATUS;
    case CURLE_TOO_MANY_REDIRECTS:
      return ZOVA_DOWNLOAD_REDIRECTS;
    case CURLE_BAD_CONTENT_ENCODING:
      return ZOVA_DOWNLOAD_BAD_ENCODING;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ZOVA_DOWNLOAD_CONNECT;
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return ZOVA_DOWNLOAD_CANCELLED;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      if (os_error == ECONNRESET) return ZOVA_DOWNLOAD_RESET;
      if (std::strstr(d->error_text, "chunk") != nullptr) return ZOVA_DOWNLOAD_BAD_CHUNK;
      return ZOVA_DOWNLOAD_OTHER;
    default:
      return ZOVA_DOWNLOAD_OTHER;
  }
}

void run_curl(Download* d) {
  const CurlApi* curl = curl_api();
  CURL* easy = curl->easy_init();
  CURLcode result = CURLE_FAILED_INIT;
  d->easy = easy;
  if (easy != nullptr) {
    curl->easy_setopt(easy, CURLOPT_URL, d->url.c_str());
    curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl->easy_setopt(easy, CURLOPT_MAXREDIRS, kRedirectLimit);
    // Identity asked for; a body compressed all the same is decoded.
    curl->easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
    curl->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &curl_header);
    curl->easy_setopt(easy, CURLOPT_HEADERDATA, d);
    curl->easy_setopt(easy, CURLOPT_ERRORBUFFER, d->error_text);
    curl->easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    // A plain range request: a server that ignores it answers 200 with the
    // whole resource, and the leading bytes are skipped on arrival.
    const std::string range = std::to_string(d->offset) + "-";
    if (d->offset != 0) curl->easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &curl_write);
    curl->easy_setopt(easy, CURLOPT_WRITEDATA, d);
    curl->easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl->easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &curl_progress);
    curl->easy_setopt(easy, CURLOPT_XFERINFODATA, d);
    result = curl->easy_perform(easy);
  }
  long os_error = 0;
  long status = 0;
  if (easy != nullptr) {
    curl->easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  }
  std::lock_guard<std::mutex> lock(d->mutex);
  if (d->running) {
    d->end.kind = end_kind(d, result, os_error);
    if (status != 0) d->end.http_status = static_cast<int32_t>(status);
    d->end.redirect_limit = static_cast<uint32_t>(kRedirectLimit);
    if (d->end.kind == ZOVA_DOWNLOAD_TIMEOUT) d->end.timeout_ms = d->stall_ms;
    if (result != CURLE_OK) {
      const char* text = d->error_text[0] != '\0' ? d->error_text : curl->easy_strerror(result);
      const size_t n = std::min(std::strlen(text), sizeof d->end.detail - 1);
      std::memcpy(d->end.detail, text, n);
      d->end.detail[n] = '\0';
    }
  }
  if (!d->answered) {
    d->answered = true;
    if (result != CURLE_OK) d->open_error = ZOVA_ERROR_FILE_OPEN;
  }
  if (d->total == 0 && result == CURLE_OK) d->total = d->arrived;
  end_download(d, result != CURLE_OK);
  if (easy != nullptr) curl->easy_cleanup(easy);
}

#endif

}  // namespace

// Copies the fields under one lock, so they belong to the same moment.
DownloadView download_view(Download* d) {
  std::lock_guard<std::mutex> lock(d->mutex);
  return {d->total, d->arrived, d->running, d->failed, d->manual};
}

// In thread mode this waits for the full count or the end of the download, so a stalled download
// blocks it until resumed, failed or cancelled. Manual mode never waits. With 1000 bytes arrived
// and the download over, a read of 300 at 900 gives 100, and one at 1000 gives 0.
uint32_t download_read(Download* d, uint64_t position, void* buffer, uint32_t count) {
  std::unique_lock<std::mutex> lock(d->mutex);
  if (!d->manual) {
    d->changed.wait(lock, [&] { return !d->running || d->arrived >= position + count; });
  }
  if (position >= d->arrived) return 0;
  const uint64_t n = std::min<uint64_t>(count, d->arrived - position);
  std::memcpy(buffer, d->data.data() + position, static_cast<size_t>(n));
  return static_cast<uint32_t>(n);
}

void download_destroy(Download* d) {
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    last_closed_end = d->end;
    last_closed_end.arrived = d->arrived;
    if (d->running && last_closed_end.kind == ZOVA_DOWNLOAD_RUNNING) {
      last_closed_end.kind = ZOVA_DOWNLOAD_CANCELLED;
    }
    d->cancel = true;
    d->changed.notify_all();
  }
  if (d->thread.joinable()) d->thread.join();
  if (d->fd >= 0) close(d->fd);
  delete d;
}

HostFile file_open_url(const char* url, uint32_t offset, uint32_t flags, DownloadCallback proc,
                       void* user, uint32_t /*reserved*/) {
  counters().file_open_url_calls++;
  if (url == nullptr) {
    set_error(ZOVA_ERROR_ILLEGAL_PARAMETER);
    return nullptr;
  }
  auto* d = new (std::nothrow) Download;
  if (d == nullptr) {
    set_error(ZOVA_ERROR_MEMORY);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(control_mutex);
    d->control = next_control;
  }
  d->manual = d->control.manual != 0;
  d->proc = proc;
  d->user = user;
  d->offset = offset;

  if (starts_with_nocase(url, "file://")) {
    const std::string path = file_url_path(url + 7);
    struct stat info {};
    d->fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (d->fd < 0 || fstat(d->fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) < offset) {
      download_destroy(d);
      set_error(ZOVA_ERROR_FILE_OPEN);
      return nullptr;
    }
    d->total = static_cast<uint64_t>(info.st_size) - offset;
    try {
      d->data.reserve(static_cast<size_t>(d->total));
      if (d->manual) {
        d->data.resize(static_cast<size_t>(d->total));
        if (!read_all_at(d->fd, offset, d->data.data(), d->data.size())) {
          download_destroy(d);
          set_error(ZOVA_ERROR_FILE_OPEN);
          return nullptr;
        }
      }
    } catch (const std::bad_alloc&) {
      download_destroy(d);
      set_error(ZOVA_ERROR_MEMORY);
      return nullptr;
    }
    if (!d->manual) d->thread = std::thread(run_local, d);
#ifdef ZOVA_STANDIN_CURL
  } else if ((starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://")) &&
             curl_api() != nullptr) {
    d->url = url;
    d->stall_ms = env_timeout_ms("ZOVA_STALL_TIMEOUT_MS", kDefaultStallTimeoutMs);
    if (d->manual) {
      d->control.stall_at = UINT64_MAX;
      d->control.fail_at = UINT64_MAX;
    }
    d->thread = std::thread(run_curl, d);
    const uint32_t timeout = open_timeout_ms(d->control.open_timeout_ms);
    std::unique_lock<std::mutex> lock(d->mutex);
    const bool answered =
        d->changed.wait_for(lock, std::chrono::milliseconds(timeout), [d] { return d->answered; });
    int32_t error = answered ? d->open_error : ZOVA_ERROR_TIMEOUT;
    if (!answered) {
      d->end.kind = ZOVA_DOWNLOAD_TIMEOUT;
      d->end.timeout_ms = timeout;
    }
    lock.unlock();
    if (error == 0 && d->manual) {
      // The whole resource first; then the test decides how much has arrived.
      d->thread.join();
      lock.lock();
      if (d->failed) error = ZOVA_ERROR_FILE_OPEN;
      d->total = d->arrived;
      d->arrived = 0;
      d->running = true;
      lock.unlock();
    }
    if (error != 0) {
      download_destroy(d);
      set_error(error);
      return nullptr;
    }
#endif
  } else {
    download_destroy(d);
    set_error(ZOVA_ERROR_FILE_OPEN);
    return nullptr;
  }

  HostFileRecord* file = file_new(FileKind::download, flags);
  if (file == nullptr) {
    download_destroy(d);
    return nullptr;
  }
  file->download = d;
  // A manual download may play a server that does not say how long it is.
  file->size = d->manual && d->control.unknown_size != 0 ? 0 : d->total;
  if (d->manual) {
    zova_download_release(file, d->control.initial_bytes);
  }
  set_error(ZOVA_OK);
  return file;
}

}  // namespace standin

namespace {

// Gives null for a null or no longer valid handle, which the control calls below treat as nothing
// to do.
standin::Download* download_of(HostFile file) {
  if (file == nullptr || !standin::file_valid(file)) return nullptr;
  return file->download;
}

}  // namespace

extern "C" {

ZOVA_API void zova_test_set_download(const ZovaDownloadControl* control) {
  std::lock_guard<std::mutex> lock(control_mutex);
  next_control = control == nullptr ? kDefaultControl : *control;
}

ZOVA_API uint64_t zova_download_release(HostFile file, uint64_t bytes) {
  standin::Download* d = download_of(file);
  if (d == nullptr) return 0;
  std::unique_lock<std::mutex> lock(d->mutex);
  if (!d->manual || !d->running) return d->arrived;
  const uint64_t from = d->arrived;
  // Limiting the step to what is left keeps the sum from overflowing: with 600 of 1000 arrived,
  // UINT64_MAX adds 400.
  d->arrived += std::min(bytes, d->total - d->arrived);
  const uint64_t to = d->arrived;
  d->changed.notify_all();
  // Unlocked first so that the callback may use this download itself.
  lock.unlock();
  // The resource never grows in manual mode, so the block stays where it is.
  if (d->proc != nullptr && to > from) {
    d->proc(d->data.data() + from, static_cast<uint32_t>(to - from), d->user);
  }
  return to;
}

ZOVA_API void zova_download_finish(HostFile file) {
  standin::Download* d = download_of(file);
  if (d == nullptr || !d->manual) return;
  // Release comes first, as it has no effect once `running` is false, and outside the lock, as it
  // takes the mutex itself. `running` is checked again afterwards because the callback may have
  // ended the download.
  zova_download_release(file, UINT64_MAX);
  std::lock_guard<std::mutex> lock(d->mutex);
  if (d->running) standin::end_download(d, false);
}

ZOVA_API void zova_download_fail(HostFile file) {
  standin::Download* d = download_of(file);
  if (d == nullptr) return;
  std::lock_guard<std::mutex> lock(d->mutex);
  // A download that already ended keeps its result. Otherwise the worker finds `running` false at
  // its next check and stops.
  if (d->running) standin::end_download(d, true);
}

ZOVA_API void zova_download_resume(HostFile file) {
  standin::Download* d = download_of(file);
  if (d == nullptr) return;
  std::lock_guard<std::mutex> lock(d->mutex);
  // Also works ahead of time: a resume before the stall mark is reached makes the download pass it
  // without stopping.
  d->resumed = true;
  d->changed.notify_all();
}

ZOVA_API int32_t zova_download_has_http(void) {
#ifdef ZOVA_STANDIN_CURL
  // The first call loads libcurl if no http URL has done so yet.
  return standin::curl_api() != nullptr ? 1 : 0;
#else
  return 0;
#endif
}

ZOVA_API int32_t zova_download_end(HostFile file, ZovaDownloadEnd* end) {
  ZovaDownloadEnd found{};
  if (file == nullptr) {
    found = last_closed_end;
  } else if (standin::Download* d = download_of(file)) {
    std::lock_guard<std::mutex> lock(d->mutex);
    found = d->end;
    found.arrived = d->arrived;
  }
  if (end != nullptr) *end = found;
  return found.kind;
}

ZOVA_API const char* zova_download_end_text(int32_t kind) {
  switch (kind) {
    case ZOVA_DOWNLOAD_RUNNING:
      return "the download goes on";
    case ZOVA_DOWNLOAD_COMPLETE:
      return "the download is complete";
    case ZOVA_DOWNLOAD_CLOSED_EARLY:
      return "the connection was closed early";
    case ZOVA_DOWNLOAD_RESET:
      return "the connection was reset";
    case ZOVA_DOWNLOAD_BAD_CHUNK:
      return "the server sent a malformed chunk";
    case ZOVA_DOWNLOAD_TLS:
      return "the secure connection failed";
    case ZOVA_DOWNLOAD_HTTP_STATUS:
      return "the server answered with an error status";
    case ZOVA_DOWNLOAD_TIMEOUT:
      return "the server sent nothing in time";
    case ZOVA_DOWNLOAD_REDIRECTS:
      return "too many redirects";
    case ZOVA_DOWNLOAD_HEADER_TOO_LARGE:
      return "the server's response header is too large";
    case ZOVA_DOWNLOAD_BAD_ENCODING:
      return "the server's compressed answer cannot be decoded";
    case ZOVA_DOWNLOAD_CANCELLED:
      return "the download was stopped before its end";
    case ZOVA_DOWNLOAD_CONNECT:
      return "the server cannot be reached";
    default:
      return "the download failed";
  }
}

ZOVA_API uint64_t zova_download_wait(HostFile file, uint64_t bytes) {
  standin::Download* d = download_of(file);
  if (d == nullptr) return 0;
  std::unique_lock<std::mutex> lock(d->mutex);
  // The result can be less than `bytes` after a stall or an end. In manual mode another thread has
  // to release the bytes or end the download, or this never returns.
  d->changed.wait(lock, [&] { return !d->running || d->stalled || d->arrived >= bytes; });
  return d->arrived;
}

}  // extern "C"
