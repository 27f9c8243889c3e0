// Why a URL could not be opened or broke off, in words: the host reports
// only "cannot open" (or a timeout) and how its download ended, so the tool
// words that, or asks the server once more itself.
#pragma once

#include <cstdint>
#include <string>

#include "zova/standin.h"

namespace tool {

// For an http:// or https:// URL: "the server answered HTTP 404 (Not Found)",
// "connection refused", "unknown host", "no answer in time"; empty when the
// URL answers now or this build has no HTTP of its own.
std::string url_failure_reason(const std::string& url);

// Words for a download that ended for a cause of the network: "the
// connection was closed after 1.2 KB of 3.4 KB", "the connection was reset",
// "too many redirects (20)"; empty for a download that ended well (or with
// no length given, where an early close cannot be told from the end), was
// stopped by its reader, or failed to connect (url_failure_reason says more).
std::string download_end_words(const ZovaDownloadEnd& end);

// "1.2 MB", "73.0 KB", "512 bytes".
std::string byte_count_words(uint64_t bytes);

// Every wait of the tool's own transfers for data: as the host's downloads,
// $ZOVA_STALL_TIMEOUT_MS or 30 s.
uint32_t stall_timeout_ms();

// "1.5 s", from milliseconds.
std::string seconds_words(uint32_t ms);

// "HTTP 404 (Not Found)".
std::string http_status_words(long status);

}  // namespace tool
