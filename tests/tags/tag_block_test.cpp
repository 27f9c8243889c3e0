/*
 * Checks how tag_block_from_list joins name and value pairs into one block of name=value entries,
 * each closed by a 0 byte, with one more at the end. The build helper fills a list, makes the
 * block, copies it out and frees it, so the tests compare plain strings. It can also hand back the
 * list as the call left it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/alloc.h"
#include "tags/tag_block.h"
#include "tags/taglist.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The block as bytes (including every 0 byte), or "<null>".
std::string build(const Pairs& pairs, TagList* list_out = nullptr) {
  TagList list{};
  for (const auto& [name, value] : pairs) (void)taglist_add(&list, name.c_str(), value.c_str());
  char* block = tag_block_from_list(&list);
  if (list_out != nullptr) *list_out = list;
  if (block == nullptr) return "<null>";
  size_t n = 0;
  while (block[n] != '\0' || block[n + 1] != '\0') ++n;
  // n stops on the first of the two adjacent zeros that end the block, and n + 2 keeps both.
  std::string bytes(block, n + 2);
  mem_free(block);
  return bytes;
}

TEST(TagBlock, EntriesInListOrderWithFinalZero) {
  const std::string block = build({{"Title", "Song"}, {"Artist", "Singer"}});
  EXPECT_EQ(block.size(), 26u);
  // The entries take 11 and 14 bytes with their zeros, and the final zero makes 26. The length is
  // given because a C string would stop at the first zero.
  EXPECT_EQ(block, std::string("Title=Song\0Artist=Singer\0\0", 26));
}

TEST(TagBlock, UnknownNamesAreLeftOutInAnyCase) {
  struct Case {
    Pairs pairs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"Unknown", "x"}}, "<null>"},
      {{{"unknown", "x"}, {"UNKNOWN", "y"}, {"uNkNoWn", "z"}}, "<null>"},
      {{{"Unknown2", "x"}}, std::string("Unknown2=x\0\0", 12)},
      {{{"Unknown ", "x"}}, std::string("Unknown =x\0\0", 12)},
      {{{"Unknow", "x"}}, std::string("Unknow=x\0\0", 10)},
      {{{"Unknown", "a"}, {"Album", "b"}}, std::string("Album=b\0\0", 9)},
  };
  for (const auto& c : cases) EXPECT_EQ(build(c.pairs), c.expected) << c.pairs[0].first;
}

TEST(TagBlock, ValuesKeepTheirOwnEqualsSigns) {
  EXPECT_EQ(build({{"Comment", "a=b"}}), std::string("Comment=a=b\0\0", 13));
}

TEST(TagBlock, ListIsEmptiedWhetherOrNotABlockIsBuilt) {
  TagList list{};
  build({{"Unknown", "x"}}, &list);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.pairs, nullptr);
  build({{"Title", "x"}}, &list);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.pairs, nullptr);
}

TEST(TagBlock, EmptyListGivesNoBlock) {
  EXPECT_EQ(build({}), "<null>");
}

}  // namespace
