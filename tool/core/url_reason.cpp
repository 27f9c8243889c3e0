/*
 * Puts network failures into words from two sources. A ZovaDownloadEnd record already tells how a
 * download ended, and download_end_words only phrases it. For an http URL with no such account,
 * url_failure_reason makes a small request of its own through a libcurl loaded at run time, and
 * curl_failure_words turns the result code, HTTP status and system error into a phrase. An empty
 * string means there is nothing to report. Without ZOVA_TOOL_CURL the request is compiled out and
 * that reason is always empty.
 */
#include "core/url_reason.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/curl_api.h"
#include "core/source.h"

#ifdef ZOVA_TOOL_CURL
#include "core/loader.h"
#endif

namespace tool {

namespace {

// As curl and browsers do.
constexpr long kRedirectLimit = 20;
constexpr uint32_t kDefaultStallMs = 30000;
// Ten minutes; a larger setting is lowered to this rather than rejected.
constexpr uint32_t kMaxStallMs = 600000;

// Null for a status not listed, which http_status_words then gives as the bare number, such as
// "HTTP 418".
const char* status_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return nullptr;
  }
}

#ifdef ZOVA_TOOL_CURL
// Returning the full byte count tells libcurl that the data was taken; any other count would end
// the transfer with a write error.
size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}
#endif

}  // namespace

// %g drops trailing zeros, so 1500 gives "1.5 s" and 30000 gives "30 s".
std::string seconds_words(uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

std::string http_status_words(long status) {
  std::string words = "HTTP " + std::to_string(status);
  if (const char* phrase = status_phrase(status)) words += std::string(" (") + phrase + ")";
  return words;
}

// Units are decimal: 999 stays "999 bytes", 1000 becomes "1.0 KB" and 1234567 becomes "1.2 MB".
std::string byte_count_words(uint64_t bytes) {
  char text[48];
  if (bytes >= 1000000) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else if (bytes >= 1000) {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

uint32_t stall_timeout_ms() {
  const char* text = std::getenv("ZOVA_STALL_TIMEOUT_MS");
  // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return kDefaultStallMs;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would look
  // like an overflow below.
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // Trailing text ("30s") or zero gives the default, so the result is always between 1 and
  // kMaxStallMs.
  if (*end != '\0' || value == 0) return kDefaultStallMs;
  if (errno == ERANGE || value > kMaxStallMs) return kMaxStallMs;
  return static_cast<uint32_t>(value);
}

std::string download_end_words(const ZovaDownloadEnd& end) {
  switch (end.kind) {
    case ZOVA_DOWNLOAD_CLOSED_EARLY:
      // An expected size of 0 means none is known, and the "of ..." part is left out.
      return "the connection was closed after " + byte_count_words(end.arrived) +
             (end.expected != 0 ? " of " + byte_count_words(end.expected) : "");
    case ZOVA_DOWNLOAD_RESET:
      return "the connection was reset after " + byte_count_words(end.arrived);
    case ZOVA_DOWNLOAD_HTTP_STATUS:
      return "the server answered " + http_status_words(end.http_status);
    case ZOVA_DOWNLOAD_TIMEOUT:
      return "the server sent nothing for " + seconds_words(end.timeout_ms) + " (after " +
             byte_count_words(end.arrived) + ")";
    case ZOVA_DOWNLOAD_REDIRECTS:
      return "too many redirects (" + std::to_string(end.redirect_limit) + ")";
    case ZOVA_DOWNLOAD_TLS:
      return std::string(zova_download_end_text(end.kind)) + ": " + end.detail;
    case ZOVA_DOWNLOAD_BAD_CHUNK:
    case ZOVA_DOWNLOAD_HEADER_TOO_LARGE:
    case ZOVA_DOWNLOAD_BAD_ENCODING:
      return zova_download_end_text(end.kind);
    case ZOVA_DOWNLOAD_OTHER:
      return end.detail[0] != '\0' ? end.detail : zova_download_end_text(end.kind);
    default:
      return "";
  }
}

#ifdef ZOVA_TOOL_CURL
// The static initializer runs once, even with several threads calling, and its outcome is kept:
// after a failed load every later call returns null without trying again. On success the library
// stays open, because the function pointers lead into it.
const CurlApi* curl_api() {
  static const CurlApi* const api = []() -> const CurlApi* {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static CurlApi loaded;
    if (load_symbol(library, "curl_easy_init", &loaded.easy_init) &&
        load_symbol(library, "curl_easy_setopt", &loaded.easy_setopt) &&
        load_symbol(library, "curl_easy_getinfo", &loaded.easy_getinfo) &&
        load_symbol(library, "curl_easy_perform", &loaded.easy_perform) &&
        load_symbol(library, "curl_easy_cleanup", &loaded.easy_cleanup) &&
        load_symbol(library, "curl_easy_strerror", &loaded.easy_strerror)) {
      return &loaded;
    }
    dlclose(library);
    return nullptr;
  }();
  return api;
}

// The handle keeps the error_text and context pointers, so both must stay valid until the transfer
// is over; error_text needs room for CURL_ERROR_SIZE bytes.
void curl_common_options(const CurlApi* curl, CURL* easy, const std::string& url,
                         curl_xferinfo_callback progress, void* context, char* error_text) {
  curl->easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // threads.
  curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl->easy_setopt(easy, CURLOPT_MAXREDIRS, kRedirectLimit);
  curl->easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
  // Makes a status of 400 or above fail with CURLE_HTTP_RETURNED_ERROR, a case curl_failure_words
  // words by its status.
  curl->easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 5L);
  curl->easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  if (progress != nullptr) {
    curl->easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl->easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress);
    curl->easy_setopt(easy, CURLOPT_XFERINFODATA, context);
  }
}

// Reads the status and system error from the handle, so it must be called after the transfer and
// before easy_cleanup. Results without a phrase of their own leave the switch for libcurl's own
// text.
std::string curl_failure_words(const CurlApi* curl, CURL* easy, CURLcode result,
                               const char* error_text) {
  long status = 0;
  curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long os_error = 0;
  curl->easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
  // libcurl 8.6 and later name a header too large (CURLE_TOO_LARGE, 100);
  // earlier ones run out of the memory they allow for it.
  constexpr int kTooLarge = 100;
  switch (result) {
    case CURLE_OK:
    case CURLE_HTTP_RETURNED_ERROR:
      return status >= 400 ? "the server answered " + http_status_words(status) : "";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "unknown host";
    case CURLE_COULDNT_CONNECT:
      return os_error == ECONNREFUSED
                 ? "connection refused"
                 : std::string("cannot connect: ") + std::strerror(static_cast<int>(os_error));
    case CURLE_OPERATION_TIMEDOUT:
      return "no answer in time";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects (" + std::to_string(kRedirectLimit) + ")";
    case CURLE_OUT_OF_MEMORY:
      return zova_download_end_text(ZOVA_DOWNLOAD_HEADER_TOO_LARGE);
    case CURLE_PARTIAL_FILE:
      return zova_download_end_text(ZOVA_DOWNLOAD_CLOSED_EARLY);
    case CURLE_RECV_ERROR:
      if (os_error == ECONNRESET) return zova_download_end_text(ZOVA_DOWNLOAD_RESET);
      // A receive error has no separate code for broken chunked encoding, so only libcurl's
      // message tells it apart.
      if (std::strstr(error_text, "chunk") != nullptr)
        return zova_download_end_text(ZOVA_DOWNLOAD_BAD_CHUNK);
      break;
    default:
      if (static_cast<int>(result) == kTooLarge)
        return zova_download_end_text(ZOVA_DOWNLOAD_HEADER_TOO_LARGE);
      break;
  }
  // The buffer can be left empty on failure; the general text for the code then stands in.
  return error_text[0] != '\0' ? error_text : curl->easy_strerror(result);
}
#endif

std::string url_failure_reason(const std::string& url) {
#ifdef ZOVA_TOOL_CURL
  if (!is_http_url(url)) return "";
  const CurlApi* curl = curl_api();
  if (curl == nullptr) return "";
  CURL* easy = curl->easy_init();
  if (easy == nullptr) return "";
  char error_text[CURL_ERROR_SIZE] = "";
  curl_common_options(curl, easy, url, nullptr, nullptr, error_text);
  // One byte is enough to see whether and how the server answers.
  curl->easy_setopt(easy, CURLOPT_RANGE, "0-0");
  // Limits the whole request to 10 s, within which connecting may take 5 s.
  curl->easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode result = curl->easy_perform(easy);
  std::string reason = curl_failure_words(curl, easy, result, error_text);
  curl->easy_cleanup(easy);
  return reason;
#else
  (void)url;
  return "";
#endif
}

}  // namespace tool
