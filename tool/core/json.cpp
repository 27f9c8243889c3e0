/*
 * Writes quoted JSON strings in one pass over the bytes, appending to what the caller's string
 * already holds. Bytes below 0x80 are copied or escaped singly; from 0x80 up, the sequence check
 * decides between copying a whole sequence and escaping one byte.
 */
#include "core/json.h"

namespace tool {

namespace {

void append_escape(std::string* out, unsigned char byte) {
  static const char digits[] = "0123456789abcdef";
  out->append("\\u00");
  out->push_back(digits[byte >> 4]);
  out->push_back(digits[byte & 15]);
}

}  // namespace

size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto at = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 could start only overlong forms, so they end in the 0 below, as do stray
  // continuation bytes and leads above 0xF4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid too; this also keeps at() within bounds
  // below.
  if (bytes.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  return length;
}

void json_append_string(std::string* out, std::string_view bytes) {
  out->push_back('"');
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      const size_t length = utf8_sequence_length(bytes.substr(i));
      if (length == 0) {
        append_escape(out, c);
        ++i;
      } else {
        out->append(bytes.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          append_escape(out, c);
        else
          out->push_back(static_cast<char>(c));
    }
    ++i;
  }
  out->push_back('"');
}

}  // namespace tool
