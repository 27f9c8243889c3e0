// Why the add-on refused a file: it answers every refusal of a file it cannot
// play with the same format error, so the tool reads the file's atoms itself
// to say what the user can do about it.
#pragma once

#include <string>

namespace tool {

// The reason, in words, that the add-on refuses the file at `path` (read from
// the `download`'s point of view when it is to be downloaded), or "" when the
// file shows none the tool knows of.
std::string refusal_reason(const std::string& path, bool download);

}  // namespace tool
