// The decode command.
#pragma once

#include "addon.h"
#include "args.h"

namespace tool {

// Decodes every input; returns the exit status (0, or 1 when any failed).
int run_decode(const DecodeOptions& options, const Addon& addon);

// Decodes `input` whole in its source format, writing nothing, and gives the
// MD5 of that PCM (what `decode --md5` prints for a default decode).
bool decode_md5(const Addon& addon, const CommonOptions& common, const std::string& input,
                std::string* md5, Failure* failure);

}  // namespace tool
