// Files tagged by the common taggers (tests/fixtures/container/
// make_tag_fixtures.sh): the add-on's tag block holds every tag that mutagen
// and ffprobe read from them, under the add-on's names, in file order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/addon.h"
#include "support/fixtures.h"

namespace {

using Pair = std::pair<std::string, std::string>;
using Tags = std::vector<Pair>;

// The tag block of the file, split at each entry's first "=".
Tags block_tags(const std::string& name) {
  Tags tags;
  // The ASSERT macros need a void function, so a failure is recorded with ADD_FAILURE and an empty
  // list is returned, which then fails the caller's comparisons.
  if (addon_plugin() == 0) {
    ADD_FAILURE() << "add-on not loaded";
    return tags;
  }
  const std::string path = fixture_path("container/" + name);
  const HostStream stream = zova_stream_open_file(path.c_str(), 0, 0, 0);
  if (stream == 0) {
    ADD_FAILURE() << name << ": error " << zova_error();
    return tags;
  }
  for (const std::string& entry : tag_entries(stream)) {
    // Only the first equals sign splits, so Comment=a=b=c gives the value a=b=c. Without a sign,
    // substr(0, npos) takes the whole entry as the name and the value stays empty.
    const size_t equals = entry.find('=');
    tags.emplace_back(entry.substr(0, equals),
                      equals == std::string::npos ? "" : entry.substr(equals + 1));
  }
  // The entries are read through the stream, so it is freed only after the loop has copied them.
  zova_stream_free(stream);
  return tags;
}

// One fixture in the container folder with the complete list of tags its block must hold. The
// order of tags matters, because the lists are compared as vectors.
struct TaggerFile {
  const char* name;
  Tags tags;
};

// Both tests walk this table: the first compares whole lists, the second takes only the file names
// from it. A track or disc total is a pair of its own right after its number, and Compilation
// holds the raw byte 1, not the digit.
const std::vector<TaggerFile>& tagger_files() {
  static const std::vector<TaggerFile> files = {
      {"tags_atomicparsley.m4a",
       {{"Title", "AP Title"},
        {"Artist", "AP Artist"},
        {"AlbumArtist", "AP Band"},
        {"Album", "AP Album"},
        {"Writer", "AP Writer"},
        {"Comment", "x=y"},
        {"Date", "2018"},
        {"Track", "6"},
        {"TotalTracks", "10"},
        {"Disc", "2"},
        {"TotalDiscs", "4"},
        {"Genre", "Jazz"},
        {"Tempo", "00096 BPM"},
        {"Compilation", "\x01"},
        {"Grouping", "AP Group"},
        {"Lyrics", "AP Lyrics"},
        {"Copyright", "AP Copyright"},
        {"Description", "AP Description"},
        {"Show", "AP Show"},
        {"PurchaseDate", "2020-01-02T03:04:05Z"},
        {"Tool", "AP Tool"},
        {"EncodedBy", "AP Encoder"},
        {"SortTitle", "Title, AP"},
        {"SortArtist", "Artist, AP"},
        {"SortAlbum", "Album, AP"},
        {"SortAlbumArtist", "Band, AP"},
        {"SortWriter", "Writer, AP"}}},
      {"tags_mutagen.m4a",
       {{"Title", "MG Title"},
        {"Artist", "MG Artist"},
        {"Writer", "MG Writer"},
        {"Album", "MG Album"},
        {"Genre", "MG Genre"},
        {"Track", "1"},
        {"TotalTracks", "5"},
        {"Disc", "1"},
        {"TotalDiscs", "1"},
        {"Date", "2017"},
        {"Compilation", "\x01"},
        {"Tempo", "00140 BPM"},
        {"Tool", "MG Tool"},
        {"MOOD", "MG Mood"},
        {"Lyrics", "MG Lyrics"},
        {"Comment", "a=b=c"},
        {"AlbumArtist", "MG Band"},
        {"Show", "MG Show"},
        {"Work", "MG Work"},
        {"SortAlbumArtist", "Band, MG"},
        {"Grouping", "MG Group"},
        {"SortAlbum", "Album, MG"},
        {"SortTitle", "Title, MG"},
        {"SortArtist", "Artist, MG"},
        {"EncodedBy", "MG Encoder"},
        {"SortWriter", "Writer, MG"},
        {"Movement", "MG Movement"},
        {"Copyright", "MG Copyright"},
        {"Description", "MG Description"},
        {"PurchaseDate", "2021-02-03 04:05:06"}}},
      {"tags_kid3.m4a",
       {{"MOOD", "K3 Mood"},
        {"AlbumArtist", "K3 Band"},
        {"Compilation", "\x01"},
        {"Copyright", "K3 Copyright"},
        {"Disc", "3"},
        {"TotalDiscs", "3"},
        {"SortAlbumArtist", "Band, K3"},
        {"SortAlbum", "Album, K3"},
        {"SortArtist", "Artist, K3"},
        {"SortWriter", "Writer, K3"},
        {"Tempo", "00128 BPM"},
        {"Track", "2"},
        {"TotalTracks", "7"},
        {"Artist", "K3 Artist"},
        {"Album", "K3 Album"},
        {"Comment", "k=v"},
        {"Date", "2016"},
        {"Genre", "Blues"},
        {"Grouping", "K3 Group"},
        {"Lyrics", "K3 Lyrics"},
        {"Title", "K3 Title"},
        {"Work", "K3 Work"},
        {"Writer", "K3 Writer"}}},
      {"tags_ffmpeg.m4a",
       {{"Title", "FF Title"},
        {"Artist", "FF Artist"},
        {"AlbumArtist", "FF Band"},
        {"Writer", "FF Writer"},
        {"Album", "FF Album"},
        {"Date", "2015"},
        {"Comment", "p=q"},
        {"Genre", "FF Genre"},
        {"Copyright", "FF Copyright"},
        {"Grouping", "FF Group"},
        {"Lyrics", "FF Lyrics"},
        {"Description", "FF Description"},
        {"Show", "FF Show"},
        {"Track", "4"},
        {"TotalTracks", "9"},
        {"Disc", "1"},
        {"TotalDiscs", "2"}}},
      // Every item is named by its entry in the "keys" list, and its value is
      // the text ffmpeg wrote (numbers included).
      {"tags_ffmpeg_keys.m4a",
       {{"title", "FF Title"},
        {"artist", "FF Artist"},
        {"album_artist", "FF Band"},
        {"album", "FF Album"},
        {"composer", "FF Writer"},
        {"date", "2015"},
        {"comment", "p=q"},
        {"genre", "FF Genre"},
        {"track", "4/9"},
        {"disc", "1/2"},
        {"copyright", "FF Copyright"},
        {"grouping", "FF Group"},
        {"lyrics", "FF Lyrics"},
        {"description", "FF Description"},
        {"show", "FF Show"},
        {"custom_key", "FF Custom"}}},
  };
  return files;
}

TEST(TaggerFiles, GiveTheirTagsInFileOrder) {
  for (const TaggerFile& file : tagger_files()) {
    // Vector equality covers content, order and count, so a missing, extra, repeated or moved tag
    // fails.
    EXPECT_EQ(block_tags(file.name), file.tags) << file.name;
  }
}

// One row of the table of tags that the other readers found: the fixture, the program that read
// it, and the key and value as that program gives them.
struct Reading {
  std::string file;
  std::string reader;
  std::string key;
  std::string value;
};

std::vector<Reading> readings() {
  std::vector<Reading> all;
  // If the file can't be opened, the first getline fails and the result is empty; the test's check
  // on the number of rows catches that.
  std::ifstream in(fixture_path("container/tag_readers.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Reading r;
    // Three fields end at a tab and the last takes the rest of the line, so a value may itself
    // contain tabs. A row with fewer fields or an empty value makes a getline fail and is skipped.
    if (std::getline(fields, r.file, '\t') && std::getline(fields, r.reader, '\t') &&
        std::getline(fields, r.key, '\t') && std::getline(fields, r.value)) {
      all.push_back(r);
    }
  }
  return all;
}

// "n/total" as the add-on's two number pairs (no total pair for 0 or none).
Tags number_pairs(const std::string& name, const std::string& total_name,
                  const std::string& value) {
  // "6/10" gives Track=6 and TotalTracks=10, while "6/0" and "6" both give Track=6 alone, since
  // substr(0, npos) keeps the whole text.
  const size_t slash = value.find('/');
  Tags pairs = {{name, value.substr(0, slash)}};
  if (slash != std::string::npos && value.substr(slash + 1) != "0") {
    pairs.emplace_back(total_name, value.substr(slash + 1));
  }
  return pairs;
}

// mutagen's item codes (UTF-8, so the copyright sign is two bytes) and
// ffprobe's names for the text items, and the add-on's names for them.
const std::map<std::string, std::vector<std::string>>& text_names() {
  // Some keys are written as two literals because a hex escape takes in every hex digit that
  // follows: in "\xA9" "day" the d and a would otherwise join the escape. Keys that go on with a
  // letter such as n or w need no split. Each key maps to a list of names, any one of which may
  // carry the value.
  static const std::map<std::string, std::vector<std::string>> names = {
      {"\xC2\xA9nam", {"Title"}},
      {"\xC2\xA9"
       "ART",
       {"Artist"}},
      {"aART", {"AlbumArtist"}},
      {"\xC2\xA9"
       "alb",
       {"Album"}},
      {"\xC2\xA9wrt", {"Writer"}},
      {"\xC2\xA9"
       "day",
       {"Date"}},
      {"\xC2\xA9"
       "cmt",
       {"Comment"}},
      {"\xC2\xA9gen", {"Genre"}},
      {"\xC2\xA9too", {"Tool"}},
      {"\xC2\xA9grp", {"Grouping"}},
      {"\xC2\xA9lyr", {"Lyrics"}},
      {"cprt", {"Copyright"}},
      {"desc", {"Description"}},
      {"\xC2\xA9wrk", {"Work"}},
      {"\xC2\xA9mvn", {"Movement"}},
      {"sonm", {"SortTitle"}},
      {"soar", {"SortArtist"}},
      {"soal", {"SortAlbum"}},
      {"soaa", {"SortAlbumArtist"}},
      {"soco", {"SortWriter"}},
      {"tvsh", {"Show"}},
      {"purd", {"PurchaseDate"}},
      {"\xC2\xA9"
       "enc",
       {"EncodedBy"}},
      {"title", {"Title"}},
      {"artist", {"Artist"}},
      {"album_artist", {"AlbumArtist"}},
      {"album", {"Album"}},
      {"composer", {"Writer"}},
      {"date", {"Date"}},
      {"comment", {"Comment"}},
      {"genre", {"Genre"}},
      {"grouping", {"Grouping"}},
      {"lyrics", {"Lyrics"}},
      {"copyright", {"Copyright"}},
      {"description", {"Description"}},
      {"show", {"Show"}},
      {"purchase_date", {"PurchaseDate"}},
      {"sort_name", {"SortTitle"}},
      {"sort_artist", {"SortArtist"}},
      {"sort_album", {"SortAlbum"}},
      {"sort_album_artist", {"SortAlbumArtist"}},
      {"sort_composer", {"SortWriter"}},
      // ffprobe shows both the tool and the encoded-by item as its encoder.
      {"encoder", {"Tool", "EncodedBy"}},
  };
  return names;
}

// Looks for each wanted pair anywhere in the block, so order and extra tags don't matter here; the
// test of file order covers those.
bool holds(const Tags& tags, const Tags& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const Pair& pair) {
    return std::find(tags.begin(), tags.end(), pair) != tags.end();
  });
}

// The pairs that stand for one reading: any one of the alternatives must be
// in the block whole. Empty when the reading has no known counterpart.
std::vector<Tags> counterparts(const Reading& r, const Tags& block) {
  const bool keys_file = r.file == "tags_ffmpeg_keys.m4a";
  // Must come before the track and disc cases: in this file the items keep their own names and
  // texts, so track stays one pair with the value "4/9" instead of being split.
  if (r.reader == "ffprobe" && keys_file) return {{{r.key, r.value}}};
  if (r.key == "trkn" || r.key == "track") return {number_pairs("Track", "TotalTracks", r.value)};
  if (r.key == "disk" || r.key == "disc") return {number_pairs("Disc", "TotalDiscs", r.value)};
  // The precision .5 pads the number with zeros to five digits, so 96 becomes "00096 BPM". Even a
  // ten-digit number fits the buffer: 10 + 4 characters and the final zero make 15 bytes.
  if (r.key == "tmpo") {
    char text[16];
    std::snprintf(text, sizeof text, "%.5u BPM", static_cast<unsigned>(std::stoul(r.value)));
    return {{{"Tempo", text}}};
  }
  // The reader's number is turned into the single byte of that value: "1" becomes "\x01".
  if (r.key == "cpil" || r.key == "compilation") {
    return {{{"Compilation", std::string(1, static_cast<char>(std::stoi(r.value)))}}};
  }
  // A free-form key counts by what follows its last colon, so "----:x:MOOD" is looked up as MOOD.
  if (r.key.rfind("----:", 0) == 0) return {{{r.key.substr(r.key.rfind(':') + 1), r.value}}};
  if (r.reader == "mutagen" && r.key[0] == '#') {
    // mutagen knows such an item only by its index into the "keys" list, so
    // the name must be the one ffprobe reads from that list for the value.
    std::vector<Tags> alternatives;
    // The match is by value alone, so several pairs may qualify. If none does, the result is empty
    // and the test reports the reading as having no name.
    for (const Pair& pair : block) {
      if (pair.second == r.value) alternatives.push_back({pair});
    }
    return alternatives;
  }
  // The special cases above have already returned, so only plain text items get here. A mutagen
  // key that is not in the table gives no alternative, which makes a newly added tag fail until it
  // is given a name.
  const auto named = text_names().find(r.key);
  if (named == text_names().end()) {
    // ffprobe shows free-form items under their own names.
    return r.reader == "ffprobe" ? std::vector<Tags>{{{r.key, r.value}}} : std::vector<Tags>{};
  }
  std::vector<Tags> alternatives;
  // Each name is a separate alternative, so an encoder reading is met by either Tool or EncodedBy
  // with that value.
  for (const std::string& name : named->second) alternatives.push_back({{name, r.value}});
  return alternatives;
}

TEST(TaggerFiles, GiveEveryTagTheReadersFind) {
  const std::vector<Reading> all = readings();
  // Guards against a missing or cut-off table, with which the loop below would pass after checking
  // little or nothing.
  ASSERT_GT(all.size(), 100u);
  std::map<std::string, Tags> blocks;
  // Each file is opened once here and its block reused for all its readings.
  for (const TaggerFile& file : tagger_files()) blocks[file.name] = block_tags(file.name);
  std::map<std::string, int> counts;
  for (const Reading& r : all) {
    // Checked before the lookup, because operator[] on the map would quietly insert an empty block
    // for an unknown file.
    ASSERT_EQ(blocks.count(r.file), 1u) << r.file;
    const Tags& block = blocks[r.file];
    const std::vector<Tags> wanted = counterparts(r, block);
    // With no alternatives the any_of below is false too, so both checks fail; this message tells
    // a key without a mapping from a tag that is missing in the block.
    EXPECT_FALSE(wanted.empty()) << r.file << ": " << r.reader << " reads " << r.key
                                 << ", which has no name here";
    EXPECT_TRUE(std::any_of(wanted.begin(), wanted.end(),
                            [&](const Tags& pairs) { return holds(block, pairs); }))
        << r.file << ": " << r.reader << " reads " << r.key << " = " << r.value;
    ++counts[r.file + " " + r.reader];
  }
  // Both readers found tags in every file.
  for (const TaggerFile& file : tagger_files()) {
    // A file and reader without any rows reads as 0 here, since operator[] inserts a zero count,
    // so a reader that found nothing fails as well.
    EXPECT_GT(counts[std::string(file.name) + " mutagen"], 10) << file.name;
    EXPECT_GT(counts[std::string(file.name) + " ffprobe"], 10) << file.name;
  }
}

}  // namespace
