// The iTunes items of encode's output from Vorbis-style names: the names FLAC
// output gives the add-on's tags, walked back through the same tables
// (vorbis_name's and the add-on's item names), so that a decode to FLAC and an
// encode back meet.
#include <cstdlib>
#include <cstring>

#include "container/atom.h"
#include "core/encode_input.h"
#include "core/metadata.h"
#include "tags/taglist.h"

namespace tool {

namespace {

std::string upper(const std::string& text) {
  std::string out;
  for (char c : text) out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// The four code bytes as UTF-8: Apple's 0xA9 is the copyright sign.
std::string key_of(FourCC code) {
  std::string key;
  for (int shift = 0; shift < 32; shift += 8) {
    const auto c = static_cast<unsigned char>(code >> shift);
    if (c == 0xA9)
      key += "\xC2\xA9";
    else
      key += static_cast<char>(c);
  }
  return key;
}

// A whole number of at most `limit` in `text` (surrounding spaces allowed).
bool whole_number(const std::string& text, uint32_t limit, uint32_t* value) {
  size_t at = text.find_first_not_of(' ');
  const size_t end = text.find_last_not_of(' ');
  if (at == std::string::npos) return false;
  uint64_t v = 0;
  for (; at <= end; ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[at] - '0');
    if (v > limit) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// "3" or "3/12" as a number and a total (0 when absent).
bool number_and_total(const std::string& text, uint32_t* number, uint32_t* total) {
  const size_t slash = text.find('/');
  *total = 0;
  if (slash == std::string::npos) return whole_number(text, 65535, number);
  return whole_number(text.substr(0, slash), 65535, number) &&
         whole_number(text.substr(slash + 1), 65535, total);
}

struct Counted {
  const char* number;  // the Vorbis names of the number and of its total
  const char* total;
  const char* alias;  // another name writers use for the total
  FourCC code;
};
constexpr Counted kCounted[] = {
    {"TRACKNUMBER", "TRACKTOTAL", "TOTALTRACKS", fourcc("trkn")},
    {"DISCNUMBER", "DISCTOTAL", "TOTALDISCS", fourcc("disk")},
};

}  // namespace

std::vector<EncodeTag> itunes_tags(
    const std::vector<std::pair<std::string, std::string>>& comments) {
  std::vector<EncodeTag> tags;
  std::vector<bool> counted_done(2, false);
  for (const auto& [name, value] : comments) {
    if (value.empty()) continue;
    const std::string n = upper(name);
    bool handled = false;
    for (size_t i = 0; i < 2 && !handled; ++i) {
      const Counted& c = kCounted[i];
      const bool is_number = n == c.number;
      const bool is_total = n == c.total || n == c.alias;
      if (!is_number && !is_total) continue;
      uint32_t a = 0, b = 0;
      const bool fits =
          is_number ? number_and_total(value, &a, &b) : whole_number(value, 65535, &a);
      if (!fits) break;  // kept as a free-form item below
      handled = true;
      if (counted_done[i]) break;
      counted_done[i] = true;
      // One item from the first number and the first total of the whole
      // list, in the place of whichever came first.
      uint32_t number = 0, total = 0;
      bool have_number = false, have_total = false;
      for (const auto& [other, text] : comments) {
        const std::string o = upper(other);
        if (o == c.number && !have_number && number_and_total(text, &a, &b)) {
          have_number = true;
          number = a;
          if (b != 0 && !have_total) {
            have_total = true;
            total = b;
          }
        } else if ((o == c.total || o == c.alias) && !have_total && whole_number(text, 65535, &a)) {
          have_total = true;
          total = a;
        }
      }
      std::string text = std::to_string(number);
      if (have_total && total != 0) text += "/" + std::to_string(total);
      tags.push_back(EncodeTag{key_of(c.code), "", text});
    }
    if (handled) continue;
    std::string tag = tag_for_vorbis_name(n);
    if (tag.empty()) tag = name;
    FourCC code = 0;
    const bool item = tag_item_code(tag.c_str(), &code);
    if (item && code != fourcc("trkn") && code != fourcc("disk")) {
      uint32_t number = 0;
      if (code == fourcc("cpil")) {
        if (whole_number(value, UINT32_MAX, &number)) {
          tags.push_back(EncodeTag{key_of(code), "", number != 0 ? "1" : "0"});
          continue;
        }
      } else if (code == fourcc("tmpo")) {
        // Taggers write "120" or "120.00"; a fraction ALAC's number cannot hold.
        std::string whole = value;
        const size_t dot = whole.find('.');
        if (dot != std::string::npos && whole.find_first_not_of('0', dot + 1) == std::string::npos)
          whole.resize(dot);
        if (whole_number(whole, 65535, &number)) {
          tags.push_back(EncodeTag{key_of(code), "", std::to_string(number)});
          continue;
        }
      } else {
        tags.push_back(EncodeTag{key_of(code), "", value});
        continue;
      }
    }
    // Free-form: under Picard's name when the table has one, else as given.
    tags.push_back(EncodeTag{"----", item ? name : tag, value});
  }
  return tags;
}

bool itunes_item_code(const std::string& key, uint32_t* code) {
  uint8_t bytes[4];
  size_t count = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    uint32_t c = static_cast<uint8_t>(key[i]);
    if (c >= 0x80) {
      if ((c & 0xE0) != 0xC0 || i + 1 >= key.size()) return false;
      c = ((c & 0x1F) << 6) | (static_cast<uint8_t>(key[++i]) & 0x3F);
      if (c > 0xFF) return false;
    }
    if (count == 4) return false;
    bytes[count++] = static_cast<uint8_t>(c);
  }
  if (count != 4) return false;
  std::memcpy(code, bytes, 4);
  return true;
}

std::string tag_name_of(const EncodeTag& tag) {
  FourCC code = 0;
  if (!itunes_item_code(tag.key, &code)) return "";
  if (code == fourcc("----")) return tag.name;
  const char* name = tag_name_for_item(atom_kind_of(code), code);
  return std::strcmp(name, tag_name_for_kind(kAtomOther)) == 0 ? "" : name;
}

}  // namespace tool
