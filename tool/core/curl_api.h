// libcurl, loaded at run time on first use: it and the libraries it needs
// take several MiB of every process that loads them, and most runs never
// touch the network.
#pragma once

#ifdef ZOVA_TOOL_CURL
#include <curl/curl.h>

#include <string>

namespace tool {

struct CurlApi {
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
};

// The loaded library (kept for the process), or null when it is not installed.
const CurlApi* curl_api();

// Sets what every transfer of the tool shares: redirects at most 20,
// identity encoding asked (a compressed answer decoded), errors as failures,
// the connect wait and, through `progress` (called with `context`), the stall
// bound and interrupts.
void curl_common_options(const CurlApi* curl, CURL* easy, const std::string& url,
                         curl_xferinfo_callback progress, void* context, char* error_text);

// Words for a failed transfer: "the server answered HTTP 404 (Not Found)",
// "connection refused", "too many redirects (20)".
std::string curl_failure_words(const CurlApi* curl, CURL* easy, CURLcode result,
                               const char* error_text);

}  // namespace tool
#endif
