/*
 * Drives a list of name and value pairs through adds, clears and failed allocations, then checks
 * two lookups that turn a genre number or an item kind into a name. The list tests start from a
 * zero-initialised TagList, compare its contents through pairs_of, and end with taglist_clear. The
 * lookups share no state with the list, and differ on unknown input: genre_name gives null,
 * tag_name_for_kind gives the text "Unknown".
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "container/atom.h"
#include "support/alloc_faults.h"
#include "tags/taglist.h"

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// Builds a std::string from each pointer, so no name or value below count may be null; the
// allocation test asserts that before it calls this.
Tags pairs_of(const TagList& list) {
  Tags out;
  for (uint32_t i = 0; i < list.count; ++i)
    out.emplace_back(list.pairs[i].name, list.pairs[i].value);
  return out;
}

TEST(TagList, RefusesMissingOrEmptyTexts) {
  TagList list{};
  ASSERT_EQ(taglist_add(&list, "Title", "kept"), 1);
  struct Case {
    const char* name;
    const char* value;
  };
  const std::vector<Case> cases = {
      {nullptr, "v"}, {"n", nullptr}, {"", "v"}, {"n", ""}, {nullptr, nullptr}, {"", ""},
  };
  // The pair added first is compared after each refusal, so a rejected add that still raised count
  // or touched an earlier entry would show.
  for (const Case& c : cases) {
    EXPECT_EQ(taglist_add(&list, c.name, c.value), 0);
    EXPECT_EQ(pairs_of(list), (Tags{{"Title", "kept"}}));
  }
  taglist_clear(&list);
}

TEST(TagList, CopiesTextsAndKeepsOrderAcrossGrowth) {
  TagList list{};
  Tags expected;
  for (int i = 0; i < 300; ++i) {
    std::string name = "name" + std::to_string(i);
    std::string value = "value=" + std::to_string(i * 7);
    ASSERT_EQ(taglist_add(&list, name.c_str(), value.c_str()), 1);
    expected.emplace_back(name, value);
    name.assign(name.size(), 'X');  // the list holds its own copies
    value.assign(value.size(), 'X');
  }
  EXPECT_EQ(list.count, 300u);
  EXPECT_EQ(pairs_of(list), expected);
  taglist_clear(&list);
}

TEST(TagList, ClearEmptiesAndTheListCanBeUsedAgain) {
  TagList list{};
  // Clearing a list that never held a pair must work and leave the same empty state as clearing a
  // filled one.
  taglist_clear(&list);
  EXPECT_EQ(list.pairs, nullptr);
  EXPECT_EQ(list.count, 0u);
  (void)taglist_add(&list, "a", "1");
  (void)taglist_add(&list, "b", "2");
  taglist_clear(&list);
  EXPECT_EQ(list.pairs, nullptr);
  EXPECT_EQ(list.count, 0u);
  ASSERT_EQ(taglist_add(&list, "c", "3"), 1);
  EXPECT_EQ(pairs_of(list), (Tags{{"c", "3"}}));
  taglist_clear(&list);
}

// When memory runs out the add reports 0 and the list keeps exactly its
// earlier pairs, every one whole, ready for clearing or building the block.
TEST(TagList, FailedAllocationLeavesTheListAsItWas) {
  const Tags seed = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
  for_each_allocation_failure([&](bool failed) {
    TagList list{};
    Tags added;
    for (const auto& [name, value] : seed) {
      if (taglist_add(&list, name.c_str(), value.c_str()) == 1) added.emplace_back(name, value);
      ASSERT_EQ(list.count, added.size());
      for (uint32_t i = 0; i < list.count; ++i) {
        ASSERT_NE(list.pairs[i].name, nullptr);
        ASSERT_NE(list.pairs[i].value, nullptr);
      }
    }
    EXPECT_EQ(pairs_of(list), added);
    // One failed allocation costs exactly one pair: if the add of "b" fails, "a", "c" and "d"
    // remain, 3 of 4, so adds after the failure must succeed again.
    EXPECT_EQ(added.size(), failed ? seed.size() - 1 : seed.size());
    taglist_clear(&list);
  });
}

TEST(GenreName, NumbersOneTo148) {
  const std::vector<std::pair<uint32_t, const char*>> samples = {
      {1, "Blues"},
      {2, "Classic Rock"},
      {13, "Other"},
      {15, "R&B"},
      {41, "AlternRock"},
      {68, "Psychadelic"},
      {79, "Rock & Roll"},
      {86, "Bebob"},
      {94, "Psychedelic Rock"},
      {124, "A capella"},
      {128, "Drum & Bass"},
      {134, "NegerPunk"},
      {141, "Contemporary C"},
      {147, "JPop"},
      {148, "SynthPop"},
  };
  for (const auto& [number, name] : samples) EXPECT_STREQ(genre_name(number), name) << number;
  // A set drops duplicates, so a size of 148 proves that no two numbers share a name.
  std::set<std::string> names;
  for (uint32_t n = 1; n <= 148; ++n) {
    ASSERT_NE(genre_name(n), nullptr) << n;
    EXPECT_GT(std::strlen(genre_name(n)), 0u);
    names.insert(genre_name(n));
  }
  EXPECT_EQ(names.size(), 148u);
  // 0 and 149 are the direct neighbours of the valid range; the larger values would expose a
  // number cut to fewer bits before the range check.
  for (uint32_t n : {0u, 149u, 255u, 65535u, 0xFFFFFFFFu}) EXPECT_EQ(genre_name(n), nullptr) << n;
}

TEST(TagNames, ByItemKind) {
  const std::vector<std::pair<uint8_t, const char*>> named = {
      {kAtomNam, "Title"},  {kAtomArt, "Artist"}, {kAtomWrt, "Writer"},       {kAtomAlb, "Album"},
      {kAtomDay, "Date"},   {kAtomToo, "Tool"},   {kAtomCmt, "Comment"},      {kAtomGen, "Genre"},
      {kAtomTrkn, "Track"}, {kAtomDisk, "Disc"},  {kAtomCpil, "Compilation"}, {kAtomGnre, "Genre"},
      {kAtomTmpo, "Tempo"},
  };
  // int{kind} makes a failure print the number, since a uint8_t would be streamed as a character.
  for (const auto& [kind, name] : named) EXPECT_STREQ(tag_name_for_kind(kind), name) << int{kind};
  for (int kind : {0, 1, 7, 8, 22, 23, 129, 148, 150, 255}) {
    EXPECT_STREQ(tag_name_for_kind(static_cast<uint8_t>(kind)), "Unknown") << kind;
  }
}

}  // namespace
