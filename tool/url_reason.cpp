/*
 * Makes one small request of its own to a URL and turns the outcome into a short phrase. An HTTP
 * status of 400 or more comes first, then libcurl's transfer errors. An empty string means there
 * is nothing to report: another scheme, a request that worked, or a build without libcurl.
 */
#include "url_reason.h"

#include <cerrno>
#include <cstring>

#ifdef ZOVA_TOOL_CURL
#include <curl/curl.h>
#endif

namespace tool {

namespace {

// Null for a status not listed, so the caller then gives the number alone.
const char* status_words(long status) {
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
// Claims the full size, since libcurl aborts a transfer when fewer bytes are taken; without a
// callback the body would go to standard output.
size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}
#endif

}  // namespace

std::string url_failure_reason(const std::string& url) {
#ifdef ZOVA_TOOL_CURL
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return "";
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return "";
  // One byte is enough to see whether and how the server answers.
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_RANGE, "0-0");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  // Keeps libcurl from using signals for its timeouts, which matters in a threaded program.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long os_error = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
  curl_easy_cleanup(easy);
  // An HTTP error still ends in CURLE_OK, as CURLOPT_FAILONERROR is not set: 404 gives "the server
  // answered HTTP 404 (Not Found)".
  if (result == CURLE_OK && status >= 400) {
    std::string words = "the server answered HTTP " + std::to_string(status);
    if (const char* phrase = status_words(status)) words += std::string(" (") + phrase + ")";
    return words;
  }
  switch (result) {
    case CURLE_OK:
      return "";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "unknown host";
    case CURLE_COULDNT_CONNECT:
      return os_error == ECONNREFUSED
                 ? "connection refused"
                 : std::string("cannot connect: ") + std::strerror(static_cast<int>(os_error));
    case CURLE_OPERATION_TIMEDOUT:
      return "no answer in time";
    default:
      return curl_easy_strerror(result);
  }
#else
  (void)url;
  (void)status_words;
  return "";
#endif
}

}  // namespace tool
