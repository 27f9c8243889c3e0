// Why a URL could not be opened, in words: the host reports only "cannot
// open" (or a timeout), so the tool asks the server once more itself.
#pragma once

#include <string>

namespace tool {

// For an http:// or https:// URL: "the server answered HTTP 404 (Not Found)",
// "connection refused", "unknown host", "no answer in time"; empty when the
// URL answers now or this build has no HTTP of its own.
std::string url_failure_reason(const std::string& url);

}  // namespace tool
