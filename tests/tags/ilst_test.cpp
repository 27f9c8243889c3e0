/*
 * Checks how an MP4 item list is turned into ordered name and value pairs, for well-formed, short,
 * oversized and randomly damaged input. Most tests build atoms in memory, serialize them and hand
 * the bytes to parse_list, which runs ilst_parse over a MemoryFile and copies out the pairs along
 * with how the file was used. Lists with a key list go through parse_keyed, or through a whole
 * movie parse in one test. Both helpers start from a fresh file and an empty tag list. Where a
 * table gives expected pairs, they are compared whole and in order, so an extra or moved pair
 * fails too.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "container/parse_helpers.h"
#include "support/alloc_faults.h"
#include "support/atom_builder.h"
#include "tags/ilst.h"
#include "tags/taglist.h"

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// Holds copies, so the pairs outlive the tag list that parse_list clears. The other fields tell
// how the file was used: position is where the parser left it, lowest_read is compared with the
// list's start, and runaway must stay false.
struct ListRun {
  Tags tags;
  uint64_t position = 0;
  uint64_t lowest_read = 0;
  bool runaway = false;
};

// Parses `list` placed at offset `lead` of a file (after `lead` filler bytes
// and followed by `trail`), handing ilst_parse `byte_count` (default: the
// list's length).
ListRun parse_list(const Bytes& list, std::optional<uint32_t> byte_count = std::nullopt,
                   size_t lead = 16, const Bytes& trail = {}) {
  // The list ends where its bytes end, whatever its items claim.
  const auto list_end = static_cast<uint32_t>(lead + list.size());
  // The filler gives a read in front of the list real bytes to land on, so it shows up as a
  // lowest_read below 16.
  Bytes bytes(lead, 0x55);
  bytes.insert(bytes.end(), list.begin(), list.end());
  bytes.insert(bytes.end(), trail.begin(), trail.end());
  MemoryFile file(bytes);
  file.call_limit = 1'000'000;
  // The place is given an end and a length but no start, so the file has to stand at the list's
  // first byte before the call.
  file.seek(lead);
  const ByteSource source = file.source();
  TagList tags{};
  ItemListPlace place{};
  // byte_count and end may disagree: a 27-byte list at 16 has its end at 43 whatever count is
  // passed. file_size also covers the trail, so a test can offer bytes that are in the file but
  // not in the list.
  place.byte_count = byte_count.value_or(static_cast<uint32_t>(list.size()));
  place.end = list_end;
  place.file_size = static_cast<uint32_t>(bytes.size());
  ilst_parse(&source, &place, nullptr, &tags, nullptr);
  ListRun run;
  for (uint32_t i = 0; i < tags.count; ++i) {
    run.tags.emplace_back(tags.pairs[i].name, tags.pairs[i].value);
  }
  run.position = file.position();
  run.lowest_read = file.lowest_read();
  run.runaway = file.runaway();
  taglist_clear(&tags);
  return run;
}

Tags parse_items(const std::vector<Atom>& items) {
  return parse_list(serialize_all(items)).tags;
}

// Writes each value high byte first: be16s({0, 5, 12}) is 00 00 00 05 00 0C.
Bytes be16s(std::initializer_list<uint16_t> values) {
  ByteWriter w;
  for (uint16_t v : values) w.u16(v);
  return w;
}

// No terminating zero is added, so the atom's size alone says where the text ends.
Bytes text_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// An unrecognized code does not lose the item: its value is kept under the name Unknown. The value
// holds a space and an equals sign, which must come through unchanged.
TEST(ItemList, TextItemsAreNamedByKind) {
  // Some codes are split into two adjacent literals because a hex escape takes in every hex digit
  // that follows it. The A of ART would become part of the escape after \xA9, while the n of nam
  // ends it.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"\xA9nam", "Title"},
      {"\xA9"
       "ART",
       "Artist"},
      {"\xA9wrt", "Writer"},
      {"\xA9"
       "alb",
       "Album"},
      {"\xA9"
       "day",
       "Date"},
      {"\xA9too", "Tool"},
      {"\xA9"
       "cmt",
       "Comment"},
      {"\xA9gen", "Genre"},
      {"aART", "AlbumArtist"},
      {"\xA9grp", "Grouping"},
      {"\xA9lyr", "Lyrics"},
      {"cprt", "Copyright"},
      {"desc", "Description"},
      {"\xA9wrk", "Work"},
      {"\xA9mvn", "Movement"},
      {"sonm", "SortTitle"},
      {"soar", "SortArtist"},
      {"soal", "SortAlbum"},
      {"soaa", "SortAlbumArtist"},
      {"soco", "SortWriter"},
      {"tvsh", "Show"},
      {"purd", "PurchaseDate"},
      {"\xA9"
       "enc",
       "EncodedBy"},
      // Codes that differ from a known one in a single byte or only in case,
      // and codes of other atoms, keep the name of nothing.
      {"AART", "Unknown"},
      {"\xA8grp", "Unknown"},
      {"grp ", "Unknown"},
      {"Desc", "Unknown"},
      {"soa ", "Unknown"},
      {"----", "Unknown"},
      {"trak", "Unknown"},
      {"covx", "Unknown"},
  };
  for (const auto& [code, name] : kinds) {
    EXPECT_EQ(parse_items({text_item(code, "v a=l")}), (Tags{{name, "v a=l"}})) << code;
  }
}

TEST(ItemList, ValueForms) {
  // A name child wins over the name from the item's code, wherever it stands among the children,
  // and the last of several counts. It also keeps a cover that would otherwise be dropped. An
  // empty name refuses the pair, whereas a name child too short for its version word is ignored
  // and the code's name is used. For text the last data child wins; for track numbers the first
  // one that is long enough does.
  struct Case {
    const char* name;
    std::vector<Atom> items;
    Tags tags;
  };
  // Wraps the payload in a single data child, so a case varies only the item's code and its raw
  // bytes, including payloads too short for the number.
  const auto number_item = [](const std::string& code, const Bytes& payload) {
    return item(code, {data_atom(payload, 21)});
  };
  // trkn and disk take the number from the second word and the total from the third, so they need
  // 6 bytes: 00 00 00 03 00 09 FF gives Disc 3 and TotalDiscs 9, and 5 bytes give nothing. A total
  // of 0 is left out, but a number of 0 is kept. tmpo needs one word, so 00 07 01 02 is 00007 BPM,
  // and a genre must lie in 1 to 148. cpil passes its byte on as text: 1 becomes \x01, and 0
  // becomes empty text, which is dropped.
  const std::vector<Case> cases = {
      {"tempo 120", {number_item("tmpo", be16s({120}))}, {{"Tempo", "00120 BPM"}}},
      {"tempo 0", {number_item("tmpo", be16s({0}))}, {{"Tempo", "00000 BPM"}}},
      {"tempo 65535", {number_item("tmpo", be16s({65535}))}, {{"Tempo", "65535 BPM"}}},
      {"tempo of one byte", {number_item("tmpo", Bytes{120})}, {}},
      {"tempo with extra bytes",
       {number_item("tmpo", Bytes{0, 7, 1, 2})},
       {{"Tempo", "00007 BPM"}}},
      {"genre 1", {number_item("gnre", be16s({1}))}, {{"Genre", "Blues"}}},
      {"genre 141", {number_item("gnre", be16s({141}))}, {{"Genre", "Contemporary C"}}},
      {"genre 148", {number_item("gnre", be16s({148}))}, {{"Genre", "SynthPop"}}},
      {"genre 0", {number_item("gnre", be16s({0}))}, {}},
      {"genre 149", {number_item("gnre", be16s({149}))}, {}},
      {"genre of one byte", {number_item("gnre", Bytes{1})}, {}},
      {"track 5 of 12",
       {number_item("trkn", be16s({0, 5, 12, 0}))},
       {{"Track", "5"}, {"TotalTracks", "12"}}},
      {"track 5 of 0", {number_item("trkn", be16s({0, 5, 0, 0}))}, {{"Track", "5"}}},
      {"track 0 of 0", {number_item("trkn", be16s({0, 0, 0, 0}))}, {{"Track", "0"}}},
      {"track 65535 of 65535, first and last words dropped",
       {number_item("trkn", be16s({9, 65535, 65535, 9}))},
       {{"Track", "65535"}, {"TotalTracks", "65535"}}},
      {"disc of 6 bytes, as taggers write it",
       {number_item("disk", be16s({0, 1, 2}))},
       {{"Disc", "1"}, {"TotalDiscs", "2"}}},
      {"disc of 6 bytes with no total", {number_item("disk", be16s({0, 4, 0}))}, {{"Disc", "4"}}},
      {"disc of 7 bytes",
       {number_item("disk", Bytes{0, 0, 0, 3, 0, 9, 0xFF})},
       {{"Disc", "3"}, {"TotalDiscs", "9"}}},
      {"disc of 5 bytes", {number_item("disk", Bytes{0, 0, 0, 3, 0})}, {}},
      {"disc of 4 bytes", {number_item("disk", be16s({0, 3}))}, {}},
      {"track of 6 bytes",
       {number_item("trkn", be16s({0, 7, 9}))},
       {{"Track", "7"}, {"TotalTracks", "9"}}},
      {"track of 5 bytes", {number_item("trkn", Bytes{0, 0, 0, 7, 0})}, {}},
      {"disc 1 of 2",
       {number_item("disk", be16s({0, 1, 2, 0}))},
       {{"Disc", "1"}, {"TotalDiscs", "2"}}},
      {"compilation 1", {number_item("cpil", Bytes{1})}, {{"Compilation", "\x01"}}},
      {"compilation 0", {number_item("cpil", Bytes{0})}, {}},
      {"empty text", {text_item("\xA9nam", "")}, {}},
      {"text ends at its first zero byte",
       {item("\xA9nam", {data_atom(Bytes{'a', 'b', 0, 'c'})})},
       {{"Title", "ab"}}},
      {"last data child wins",
       {item("\xA9nam", {data_atom(text_bytes("one")), data_atom(text_bytes("two"))})},
       {{"Title", "two"}}},
      {"empty last data child drops the earlier text",
       {item("\xA9nam", {data_atom(text_bytes("one")), data_atom({})})},
       {}},
      {"cover dropped", {item("covr", {data_atom(Bytes(50, 0xFF), 13)})}, {}},
      {"cover with a name kept",
       {item("covr", {name_atom("pic"), data_atom(text_bytes("x"))})},
       {{"pic", "x"}}},
      {"free-form item",
       {item("----", {leaf("mean", ByteWriter().u32(0).text("com.apple.iTunes")), name_atom("MOOD"),
                      data_atom(text_bytes("calm"))})},
       {{"MOOD", "calm"}}},
      {"name child names any item",
       {item("\xA9nam", {data_atom(text_bytes("v")), name_atom("Own")})},
       {{"Own", "v"}}},
      {"last name child wins",
       {item("----", {name_atom("a"), name_atom("b"), data_atom(text_bytes("v"))})},
       {{"b", "v"}}},
      {"name without data", {item("----", {name_atom("lonely")})}, {}},
      {"empty name refuses the pair",
       {item("\xA9nam", {name_atom(""), data_atom(text_bytes("v"))})},
       {}},
      {"track with two data children takes the first",
       {item("trkn", {data_atom(be16s({0, 3, 0, 0})), data_atom(be16s({0, 4, 0, 0}))}),
        text_item("\xA9nam", "after")},
       {{"Track", "3"}, {"Title", "after"}}},
      {"short number data does not take the item",
       {item("trkn", {data_atom(be16s({0, 3})), data_atom(be16s({0, 4, 5, 0}))})},
       {{"Track", "4"}, {"TotalTracks", "5"}}},
      {"data with a 16-byte header",
       {item("\xA9"
             "alb",
             {wide(data_atom(text_bytes("wide")))})},
       {{"Album", "wide"}}},
      {"item with a 16-byte header",
       {wide(text_item("\xA9"
                       "alb",
                       "w"))},
       {{"Album", "w"}}},
      {"data shorter than its prefix", {item("\xA9nam", {leaf("data", ByteWriter().u32(1))})}, {}},
      {"name shorter than its version word",
       {item("\xA9nam", {leaf("name", ByteWriter().u16(0)), data_atom(text_bytes("v"))})},
       {{"Title", "v"}}},
      {"other children are passed over",
       {item("\xA9nam",
             {leaf("mean", Bytes(9)), leaf("itif", Bytes(4)), data_atom(text_bytes("v"))})},
       {{"Title", "v"}}},
      {"items in order",
       {text_item("\xA9"
                  "ART",
                  "a"),
        item("disk", {data_atom(be16s({0, 2, 3, 0}))}), text_item("\xA9nam", "t")},
       {{"Artist", "a"}, {"Disc", "2"}, {"TotalDiscs", "3"}, {"Title", "t"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ListRun run = parse_list(serialize_all(c.items));
    EXPECT_EQ(run.tags, c.tags);
    EXPECT_FALSE(run.runaway);
    // The file is left at the end of the list.
    EXPECT_EQ(run.position, 16 + serialize_all(c.items).size());
  }
}

// An item that starts below byte_count is read whole; the count only decides whether another item
// is begun. With a first item of n bytes, counts of 1 and n give one pair, and n + 1 gives two
// because the second item starts at n.
TEST(ItemList, ByteCountEndingInsideAnItemStillReadsIt) {
  const std::vector<Atom> items = {text_item("\xA9nam", "one"),
                                   text_item("\xA9"
                                             "ART",
                                             "two"),
                                   text_item("\xA9"
                                             "alb",
                                             "three")};
  const uint32_t first = static_cast<uint32_t>(items[0].length());
  struct Case {
    uint32_t byte_count;
    Tags tags;
  };
  // The last count follows from the list atom's own 8-byte header: n bytes of items make an atom
  // of n + 8, and 12 less is n - 4, which falls inside the third item.
  const std::vector<Case> cases = {
      {1, {{"Title", "one"}}},
      {first, {{"Title", "one"}}},
      {first + 1, {{"Title", "one"}, {"Artist", "two"}}},
      // What the movie parser hands over: the list's size less 12.
      {static_cast<uint32_t>(serialize_all(items).size()) - 4,
       {{"Title", "one"}, {"Artist", "two"}, {"Album", "three"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_list(serialize_all(items), c.byte_count).tags, c.tags) << c.byte_count;
  }
}

// Sizes that do not fit: the walk ends, never reads before the list, and goes
// on at the end of an item whose children do not fill it.
TEST(ItemList, BrokenSizes) {
  struct Case {
    const char* name;
    Bytes list;
    Tags tags;
  };
  // Placed behind the broken item, this shows whether the walk could still find that item's end. A
  // bad child size ends only the children of its item, so Title appears; a bad item size ends the
  // list, so it does not.
  const Atom after = text_item("\xA9nam", "after");
  const auto then_after = [&](const Atom& broken) { return serialize_all({broken, after}); };
  Atom zero_child_item = item(
      "\xA9"
      "ART",
      {data_atom(text_bytes("x"))});
  // A size of 0 gives no way to step to the next child, so the good data child behind it goes
  // unread and the item gives no pair.
  zero_child_item.children.insert(zero_child_item.children.begin(), with_size(leaf("junk"), 0));
  Atom roomy = text_item(
      "\xA9"
      "ART",
      "x");
  // The 10 bytes of 0xEE added below fill the extra claim, so the item's end is true. The walk has
  // to go there and not carry on right after the data child.
  roomy.size_field = roomy.length() + 10;
  const Bytes roomy_then_after =
      ByteWriter().bytes(roomy.serialize()).bytes(Bytes(10, 0xEE)).bytes(after.serialize());
  Atom huge_data = item(
      "\xA9"
      "ART",
      {with_size(data_atom(text_bytes("x")), 0x7FFFFFE8)});
  // Less the 8-byte item header this is 0x7FFFFFE8, the child's own size. The child fits its item
  // exactly, so only the bounds of the list and the file can turn it away.
  huge_data.size_field = 0x7FFFFFF0;
  // The item under test starts at offset 16. A size of 0xFFFFFFF8 puts its end at 0x100000008,
  // which 32-bit arithmetic would fold to 8, in front of the list. The wide size
  // 0xFFFFFFFFFFFFFFF0 is 2^64 - 16, so there the sum wraps to 0 even in 64 bits, and the list has
  // to end with no pair.
  const std::vector<Case> cases = {
      {"item of size 0",
       then_after(with_size(text_item("\xA9"
                                      "ART",
                                      "x"),
                            0)),
       {}},
      {"item smaller than its header",
       then_after(with_size(text_item("\xA9"
                                      "ART",
                                      "x"),
                            5)),
       {}},
      {"wide item smaller than its header",
       then_after(with_size(wide(text_item("\xA9"
                                           "ART",
                                           "x")),
                            12)),
       {}},
      // Positions are 64-bit: an item claiming 4 GiB is read as far as the
      // file holds it.
      {"item reaching past 4 GiB",
       then_after(with_size(text_item("\xA9"
                                      "ART",
                                      "x"),
                            0xFFFFFFF8)),
       {{"Artist", "x"}}},
      {"wide item reaching past 2^64",
       then_after(with_size(wide(text_item("\xA9"
                                           "ART",
                                           "x")),
                            0xFFFFFFFFFFFFFFF0ull)),
       {}},
      {"child of size 0 ends the children", then_after(zero_child_item), {{"Title", "after"}}},
      {"child reaching past its item",
       then_after(item("\xA9"
                       "ART",
                       {with_size(data_atom(text_bytes("x")), 400)})),
       {{"Title", "after"}}},
      {"child smaller than its header",
       then_after(item("\xA9"
                       "ART",
                       {with_size(data_atom(text_bytes("x")), 3), data_atom(text_bytes("y"))})),
       {{"Title", "after"}}},
      {"number data smaller than its header",
       then_after(item("gnre", {with_size(data_atom(be16s({1})), 3)})),
       {{"Title", "after"}}},
      {"children shorter than their item", roomy_then_after, {{"Artist", "x"}, {"Title", "after"}}},
      {"data claiming more than the file", then_after(huge_data), {}},
      {"list reaching past the end of the file",
       serialize_all({after, with_size(leaf("\xA9"
                                            "ART"),
                                       0x1000)}),
       {{"Title", "after"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, a larger request from an earlier case would count against this one.
    mem_largest_reset();
    // The count overstates the list by 64 bytes and zero bytes follow it, so byte_count alone
    // would let the walk run on into the trail.
    const ListRun run =
        parse_list(c.list, static_cast<uint32_t>(c.list.size()) + 64, 16, Bytes(32, 0));
    // Ties the largest request to the bytes that are present, so a child claiming 0x7FFFFFE8 bytes
    // must not cause a request of that order.
    EXPECT_LE(mem_largest_request(), c.list.size() + 48);
    EXPECT_FALSE(run.runaway);
    // 16 is the lead passed above. A position that wrapped or moved backward would read the filler
    // and fail here.
    EXPECT_GE(run.lowest_read, 16u);
    EXPECT_EQ(run.tags, c.tags);
  }
}

// An item that claims more bytes than its list holds is read inside the list
// only: a data child reaching out of the list gives no text, and the atoms
// after the list (here a well-formed data child, and text bytes) are never
// taken for the item's children or text.
TEST(ItemList, ItemsAreReadOnlyInsideTheirList) {
  // If trkn took this atom for its child, the text would be read as the words "ou", "ts" and "id",
  // and Track would be 0x7473, or 29811.
  const Bytes trail = serialize_all({data_atom(text_bytes("outside the list"))});
  struct Case {
    const char* name;
    Atom item;
    Tags tags;
  };
  // Changes only the size field of its own copy, so the bytes written stay as many as before and
  // parse_list still places the list's end after them.
  const auto claiming = [&](Atom atom, uint64_t beyond) {
    atom.size_field = atom.length() + beyond;
    return atom;
  };
  // An item that claims too much still gives its text when the data child lies inside the list. A
  // data child reaching out, by 6 bytes or by the whole trail, loses its text entirely; it is not
  // cut down to the part inside.
  const std::vector<Case> cases = {
      {"item claiming the bytes after the list, its data inside",
       claiming(text_item("\xA9nam", "in"), trail.size()),
       {{"Title", "in"}}},
      {"item and data child claiming the bytes after the list",
       claiming(item("\xA9nam", {claiming(data_atom(text_bytes("in")), 6)}), trail.size()),
       {}},
      {"data child claiming the rest of the file",
       claiming(item("\xA9nam", {claiming(data_atom(text_bytes("in")), trail.size())}),
                trail.size()),
       {}},
      {"number item claiming the bytes after the list",
       claiming(item("trkn", {}), trail.size()),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes list = serialize_all({c.item});
    const ListRun run = parse_list(list, std::nullopt, 16, trail);
    EXPECT_EQ(run.tags, c.tags);
    // The item's claimed end is trail.size() bytes further on, so the position has to come from
    // the list's end.
    EXPECT_EQ(run.position, 16 + list.size());
  }
}

// A "keys" atom's body: version and flags, the count, then one entry per key
// (size, namespace "mdta", text).
Bytes keys_body(const std::vector<std::string>& keys, std::optional<uint32_t> count = {}) {
  ByteWriter w;
  // The count can be set apart from the entries, so a test can announce 1000 keys above two
  // entries.
  w.u32(0).u32(count.value_or(static_cast<uint32_t>(keys.size())));
  for (const std::string& key : keys) {
    // The size includes the entry's own 8 bytes of size and namespace: "one" makes 11, and an
    // empty key makes 8, the smallest that is accepted.
    w.u32(static_cast<uint32_t>(8 + key.size())).code("mdta").text(key);
  }
  return w;
}

// An item coded by its 1-based index into the key list.
Atom indexed_item(uint32_t index, const std::string& text) {
  // Index 2 becomes the code 00 00 00 02. The string is built from a begin and end pair because a
  // C string would stop at the first zero byte.
  const Bytes code = ByteWriter().u32(index);
  return text_item(std::string(code.begin(), code.end()), text);
}

// keys is the number of keys the reader held, which shows how much of a damaged key list was
// accepted apart from what the items make of it.
struct KeyedRun {
  Tags tags;
  uint32_t keys = 0;
};

// The key list `keys` (a body) at offset 8 of the file, the list after it.
KeyedRun parse_keyed(const Bytes& keys, const std::vector<Atom>& items,
                     std::optional<uint32_t> keys_size = {}) {
  const Bytes list = serialize_all(items);
  Bytes bytes(8, 0x55);
  bytes.insert(bytes.end(), keys.begin(), keys.end());
  const auto list_start = static_cast<uint32_t>(bytes.size());
  bytes.insert(bytes.end(), list.begin(), list.end());
  MemoryFile file(bytes);
  file.call_limit = 1'000'000;
  // The keys lie in front of this position, so the reader has to go back to keys_position for them
  // and still leave the file at the list's end, as checked after the call.
  file.seek(list_start);
  const ByteSource source = file.source();
  TagList tags{};
  ItemListReading reading{&tags, {}, 0, {}};
  ItemListPlace place{};
  place.byte_count = static_cast<uint32_t>(list.size());
  place.end = static_cast<uint32_t>(bytes.size());
  place.file_size = static_cast<uint32_t>(bytes.size());
  place.keys_position = 8;
  // An override changes only the claimed size; the bytes in the file stay the same.
  place.keys_size = keys_size.value_or(static_cast<uint32_t>(keys.size()));
  item_list_read(&reading, &source, &place);
  EXPECT_EQ(file.position(), bytes.size());
  KeyedRun run;
  // The count and the pairs are taken before the two clear calls below.
  run.keys = reading.keys.count;
  for (uint32_t i = 0; i < tags.count; ++i)
    run.tags.emplace_back(tags.pairs[i].name, tags.pairs[i].value);
  item_list_reading_clear(&reading);
  taglist_clear(&tags);
  return run;
}

// Indexes count from 1. The name comes from a name child first, then from a known code or the key,
// and otherwise it is Unknown. A key is used up by the first item that takes it, so a second item
// with index 2 is Unknown.
TEST(ItemList, ItemsCodedByIndexAreNamedByTheirKey) {
  const std::vector<std::string> keys = {"com.apple.quicktime.title", "artist", "", "a\0b"};
  struct Case {
    const char* name;
    Bytes keys;
    std::vector<Atom> items;
    Tags tags;
    // Counts an empty key as well: it names nothing but keeps its place, so the keys after it keep
    // their indexes.
    uint32_t keys_held;
  };
  // The body opens with 8 bytes and the entry for "one" takes 11, so the second entry starts at 19
  // and the low byte of its size is at 22. A size of 3 is below the 8-byte minimum; 200 would end
  // at 219 in a body of 30 bytes. Either way the keys stop after the first, and "three" is never
  // reached.
  Bytes bad_size = keys_body({"one", "two", "three"});
  bad_size[8 + 11 + 3] = 3;  // the second entry's size, below its own header
  Bytes past_body = keys_body({"one", "two"});
  past_body[8 + 11 + 3] = 200;  // the second entry reaches past the body
  const std::vector<Case> cases = {
      {"keys name the items in any order",
       keys_body(keys),
       {indexed_item(2, "Singer"), indexed_item(1, "Song")},
       {{"artist", "Singer"}, {"com.apple.quicktime.title", "Song"}},
       4},
      {"index 0 and indexes past the keys name nothing",
       keys_body(keys),
       {indexed_item(0, "a"), indexed_item(5, "b"), indexed_item(0xFFFFFFFF, "c")},
       {{"Unknown", "a"}, {"Unknown", "b"}, {"Unknown", "c"}},
       4},
      {"an empty key names nothing",
       keys_body(keys),
       {indexed_item(3, "v")},
       {{"Unknown", "v"}},
       4},
      {"a key ends at its first zero byte",
       keys_body(keys),
       {indexed_item(4, "v")},
       {{"a", "v"}},
       4},
      {"items with codes of their own keep their names",
       keys_body(keys),
       {text_item("\xA9nam", "t"), text_item("aART", "b")},
       {{"Title", "t"}, {"AlbumArtist", "b"}},
       4},
      {"a name child names the item before its key",
       keys_body(keys),
       {item(indexed_item(1, "").code, {name_atom("own"), data_atom(text_bytes("v"))})},
       {{"own", "v"}},
       4},
      {"a count past the entries keeps the whole entries",
       keys_body({"one", "two"}, 1000),
       {indexed_item(2, "v"), indexed_item(3, "w")},
       {{"two", "v"}, {"Unknown", "w"}},
       2},
      {"a count below the entries keeps that many",
       keys_body({"one", "two"}, 1),
       {indexed_item(1, "v"), indexed_item(2, "w")},
       {{"one", "v"}, {"Unknown", "w"}},
       1},
      {"an entry smaller than its header ends the keys",
       bad_size,
       {indexed_item(1, "v"), indexed_item(2, "w"), indexed_item(3, "x")},
       {{"one", "v"}, {"Unknown", "w"}, {"Unknown", "x"}},
       1},
      {"an entry reaching past the body ends the keys",
       past_body,
       {indexed_item(1, "v"), indexed_item(2, "w")},
       {{"one", "v"}, {"Unknown", "w"}},
       1},
      {"no entries", keys_body({}), {indexed_item(1, "v")}, {{"Unknown", "v"}}, 0},
      {"a key names one item only",
       keys_body(keys),
       {indexed_item(2, "a"), indexed_item(2, "b"), indexed_item(1, "c")},
       {{"artist", "a"}, {"Unknown", "b"}, {"com.apple.quicktime.title", "c"}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyedRun run = parse_keyed(c.keys, c.items);
    EXPECT_EQ(run.tags, c.tags);
    EXPECT_EQ(run.keys, c.keys_held);
  }
}

// The first parse shows that the same keys work with their true size. With the false one the key
// list is refused whole, not read up to the end of the file, and the item itself is kept as
// Unknown.
TEST(ItemList, AKeyListClaimingMoreThanTheFileNamesNothing) {
  const Bytes keys = keys_body({"title"});
  const std::vector<Atom> items = {indexed_item(1, "v")};
  EXPECT_EQ(parse_keyed(keys, items).tags, (Tags{{"title", "v"}}));
  const KeyedRun run = parse_keyed(keys, items, 0x7FFFFFFF);
  EXPECT_EQ(run.tags, (Tags{{"Unknown", "v"}}));
  EXPECT_EQ(run.keys, 0u);
}

// Through the movie walk: a key list names the items of the lists after it
// in its own meta atom only.
TEST(ItemList, AKeyListNamesTheListsAfterItInItsMetaAtom) {
  const auto keys = [](const std::vector<std::string>& texts) {
    return leaf("keys", keys_body(texts));
  };
  // Both lists of the first meta atom use its keys: index 2 gives "second" and index 1 gives
  // "first". In the third the keys come after the list, too late to name it, and "late" must not
  // carry over to the fourth.
  const Atom user_data =
      box("udta", {meta({hdlr("mdta", ""), keys({"first", "second"}), ilst({indexed_item(2, "a")}),
                         ilst({indexed_item(1, "b")})}),
                   meta({hdlr("mdir", ""), ilst({indexed_item(1, "c")})}),
                   meta({hdlr("mdta", ""), ilst({indexed_item(1, "d")}), keys({"late"})}),
                   meta({hdlr("mdta", ""), keys({"third"}), ilst({indexed_item(1, "e")})})});
  const Bytes file =
      layout({ftyp(), moov({track(alac_tables({16, 16}, kMediaMarker)), user_data}), mdat()});
  const auto run = run_parse(file);
  ASSERT_EQ(run->result, 1);
  EXPECT_EQ(
      tags_of(run->tags),
      (Tags{{"second", "a"}, {"first", "b"}, {"Unknown", "c"}, {"Unknown", "d"}, {"third", "e"}}));
}

TEST(ItemList, ItemWhoseChildrenLeaveAGapIsLeftAtItsEnd) {
  // The data child is followed by 10 bytes that are not an atom; the next
  // item is still found where the first one ends.
  Atom gapped = text_item(
      "\xA9"
      "ART",
      "x");
  gapped.children.push_back(leaf("data", {}));
  // The size of 0 ends the children once "x" has been read; an accepted empty data child would
  // drop that text. The 8-byte header and the 2 payload bytes make up the gap.
  gapped.children.back().size_field = 0;
  gapped.children.back().payload = Bytes(2, 0xEE);
  const Bytes list = serialize_all({gapped, text_item("\xA9nam", "t")});
  const ListRun run = parse_list(list);
  EXPECT_EQ(run.tags, (Tags{{"Artist", "x"}, {"Title", "t"}}));
  EXPECT_EQ(run.position, 16 + list.size());
}

// Checks what must hold for any input: the walk ends, no read falls before the list, and each pair
// has both a name and a value.
TEST(ItemList, DamagedListsAlwaysEnd) {
  const Bytes original = serialize_all(
      {text_item("\xA9nam", "Title"), item("trkn", {data_atom(be16s({0, 1, 2, 0}))}),
       item("----", {leaf("mean", Bytes(10)), name_atom("n"), data_atom(text_bytes("v"))}),
       item("gnre", {data_atom(be16s({3}))}), item("tmpo", {data_atom(be16s({90}))}),
       wide(text_item("\xA9"
                      "cmt",
                      "comment"))});
  // With a fixed seed the sequence repeats on each run, so the round number in a failure message
  // is enough to reproduce the case.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    Bytes damaged = original;
    const int flips = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < flips; ++i) {
      const size_t at = rng() % damaged.size();
      // About half the changes replace the byte and half flip one bit. The same byte can be picked
      // twice, so 1 to 5 counts the changes, not the bytes that end up different.
      damaged[at] = rng() % 2 == 0 ? static_cast<uint8_t>(rng())
                                   : static_cast<uint8_t>(damaged[at] ^ (1u << (rng() % 8)));
    }
    // The count runs from 1 to twice the list's length, so it may stop short of the list or
    // overstate it, but it is never 0.
    const ListRun run =
        parse_list(damaged, static_cast<uint32_t>(rng() % (damaged.size() * 2) + 1));
    ASSERT_FALSE(run.runaway) << round;
    ASSERT_GE(run.lowest_read, 16u) << round;
    for (const auto& [name, value] : run.tags) {
      ASSERT_FALSE(name.empty());
      ASSERT_FALSE(value.empty());
    }
  }
}

TEST(ItemList, AllocationFailuresDropOnlyPairs) {
  const Bytes list = serialize_all({text_item("\xA9nam", "Title"),
                                    text_item("\xA9"
                                              "ART",
                                              "Artist"),
                                    item("trkn", {data_atom(be16s({0, 1, 2, 0}))}),
                                    item("----", {name_atom("n"), data_atom(text_bytes("v"))}),
                                    text_item("\xA9"
                                              "alb",
                                              "Album")});
  const Tags all = parse_list(list).tags;
  // Five items give six pairs, since trkn yields both Track and TotalTracks.
  ASSERT_EQ(all.size(), 6u);
  // A name text that cannot be read lets the table name stand in for it.
  Tags allowed = all;
  // Title, Artist, Track and TotalTracks take indexes 0 to 3. The renamed pair goes in at 4, which
  // moves the pair named "n" to 5.
  allowed.insert(allowed.begin() + 4, {"Unknown", "v"});
  ASSERT_EQ(allowed[5], (std::pair<std::string, std::string>{"n", "v"}));
  for_each_allocation_failure([&](bool failed) {
    const Tags tags = parse_list(list).tags;
    // When no allocation was refused the list is complete, and the checks below, which expect a
    // loss, do not apply.
    if (!failed) return;
    // What is left is the full list, in order, with one pair missing or renamed.
    EXPECT_NE(tags, all);
    // One failure may cost one pair at most: a rename leaves six pairs and a drop leaves five.
    EXPECT_GE(tags.size(), all.size() - 1);
    // j only moves forward through allowed, so the pairs have to keep their order and none may
    // match twice. After a rename, Unknown matches at 4 and Album at 6, passing over "n". A pair
    // that is not found drives j to the end, and the check fails.
    size_t j = 0;
    for (const auto& pair : tags) {
      while (j < allowed.size() && allowed[j] != pair) ++j;
      EXPECT_LT(j, allowed.size()) << pair.first;
      ++j;
    }
  });
}

}  // namespace
