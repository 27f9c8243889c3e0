// Writing JSON texts from byte strings that need not be valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tool {

// Appends `bytes` as a quoted JSON string. Valid UTF-8 passes through; every
// byte that is not part of a valid UTF-8 sequence becomes \u00XX of that byte
// (so nothing is dropped and a Latin-1 text reads as itself); control
// characters, the quote and the backslash are escaped.
void json_append_string(std::string* out, std::string_view bytes);

// The length of the valid UTF-8 sequence at the start of `bytes`, or 0.
size_t utf8_sequence_length(std::string_view bytes);

}  // namespace tool
