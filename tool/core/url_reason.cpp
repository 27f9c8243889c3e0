#include "core/url_reason.h"

#include <cerrno>
#include <cstring>

#ifdef ZOVA_TOOL_CURL
#include <curl/curl.h>

#include "core/loader.h"
#endif

namespace tool {

namespace {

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
size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// libcurl and the libraries it needs take several MiB of a process that
// loads them, and only a failed URL needs them here: they are loaded then.
struct Curl {
  void* library = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
};

bool curl_open(Curl* curl) {
  curl->library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (curl->library == nullptr) return false;
  if (load_symbol(curl->library, "curl_easy_init", &curl->easy_init) &&
      load_symbol(curl->library, "curl_easy_setopt", &curl->easy_setopt) &&
      load_symbol(curl->library, "curl_easy_getinfo", &curl->easy_getinfo) &&
      load_symbol(curl->library, "curl_easy_perform", &curl->easy_perform) &&
      load_symbol(curl->library, "curl_easy_cleanup", &curl->easy_cleanup) &&
      load_symbol(curl->library, "curl_easy_strerror", &curl->easy_strerror)) {
    return true;
  }
  dlclose(curl->library);
  return false;
}
#endif

}  // namespace

std::string url_failure_reason(const std::string& url) {
#ifdef ZOVA_TOOL_CURL
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return "";
  Curl curl;
  if (!curl_open(&curl)) return "";
  CURL* easy = curl.easy_init();
  if (easy == nullptr) {
    dlclose(curl.library);
    return "";
  }
  // One byte is enough to see whether and how the server answers.
  curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl.easy_setopt(easy, CURLOPT_RANGE, "0-0");
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 5L);
  curl.easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode result = curl.easy_perform(easy);
  long status = 0;
  curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long os_error = 0;
  curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
  curl.easy_cleanup(easy);
  std::string reason;
  if (result == CURLE_OK && status >= 400) {
    reason = "the server answered HTTP " + std::to_string(status);
    if (const char* phrase = status_words(status)) reason += std::string(" (") + phrase + ")";
  } else {
    switch (result) {
      case CURLE_OK:
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        reason = "unknown host";
        break;
      case CURLE_COULDNT_CONNECT:
        reason = os_error == ECONNREFUSED
                     ? "connection refused"
                     : std::string("cannot connect: ") + std::strerror(static_cast<int>(os_error));
        break;
      case CURLE_OPERATION_TIMEDOUT:
        reason = "no answer in time";
        break;
      default:
        reason = curl.easy_strerror(result);
        break;
    }
  }
  // The stand-in keeps its own handle on the library, so closing ours
  // unloads nothing it uses.
  dlclose(curl.library);
  return reason;
#else
  (void)url;
  (void)status_words;
  return "";
#endif
}

}  // namespace tool
