// Why the add-on refused an input, in words: the add-on answers every file it
// will not play with the same format error, and its reader says why as data.
#pragma once

#include <string>

#include "common/refusal.h"

namespace tool {

// Words for a refusal, to follow "cannot be played: "; "" for kNone and for
// bytes that are no MP4 file at all, where the add-on's own words say it.
std::string refusal_words(const Refusal& refusal);

// The words for why the add-on refuses the input at `path` (a local file, or
// "-" for standard input), judged as a download when `download` is set; ""
// when the add-on's reader finds nothing to say.
std::string refusal_reason(const std::string& path, bool download);

}  // namespace tool
