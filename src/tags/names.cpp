/*
 * Translates between metadata items and tag names through constant tables, with no state that
 * changes. In one direction, an item's kind picks its name by index, and an item of the catch-all
 * kind is looked up by its code first. The reverse direction scans the same tables by name, so a
 * new table entry takes effect both ways. Genre numbers have a separate table. The names returned
 * are string literals, which callers must neither free nor modify.
 */
#include "container/atom.h"
#include "tags/taglist.h"

namespace {

// Indexed by atom kind minus 8 for the item kinds that have a name.
constexpr const char* kTagNames[14] = {
    "Unknown", "Title", "Artist", "Writer", "Album",       "Date",  "Tool",
    "Comment", "Genre", "Track",  "Disc",   "Compilation", "Genre", "Tempo",
};

// Items without an atom kind of their own whose meaning every common tagger
// agrees on. Each code is the four file bytes; 0xA9 stands for the copyright
// sign that Apple's codes start with.
struct CodeName {
  FourCC code;
  const char* name;
};

// Packs the first file byte into the lowest eight bits, so "grp" gives 0x707267A9. The array
// parameter accepts just three letters plus the NUL, which is left out.
constexpr FourCC copyright_code(const char (&text)[4]) {
  // The uint8_t casts stop a negative char from spreading sign bits over the other bytes, and
  // widening to uint32_t keeps the shift by 24 out of signed int.
  return 0xA9u | uint32_t{static_cast<uint8_t>(text[0])} << 8 |
         uint32_t{static_cast<uint8_t>(text[1])} << 16 |
         uint32_t{static_cast<uint8_t>(text[2])} << 24;
}

// Names here must differ from those in kTagNames: tag_item_code searches that table first, so a
// repeated name would never lead to the code given here.
constexpr CodeName kCodeNames[] = {
    {fourcc("aART"), "AlbumArtist"},
    {copyright_code("grp"), "Grouping"},
    {copyright_code("lyr"), "Lyrics"},
    {fourcc("cprt"), "Copyright"},
    {fourcc("desc"), "Description"},
    {copyright_code("wrk"), "Work"},
    {copyright_code("mvn"), "Movement"},
    {fourcc("sonm"), "SortTitle"},
    {fourcc("soar"), "SortArtist"},
    {fourcc("soal"), "SortAlbum"},
    {fourcc("soaa"), "SortAlbumArtist"},
    {fourcc("soco"), "SortWriter"},
    {fourcc("tvsh"), "Show"},
    {fourcc("purd"), "PurchaseDate"},
    {copyright_code("enc"), "EncodedBy"},
};

// The ID3 genres, number n at index n - 1.
constexpr const char* kGenres[148] = {
    "Blues",
    "Classic Rock",
    "Country",
    "Dance",
    "Disco",
    "Funk",
    "Grunge",
    "Hip-Hop",
    "Jazz",
    "Metal",
    "New Age",
    "Oldies",
    "Other",
    "Pop",
    "R&B",
    "Rap",
    "Reggae",
    "Rock",
    "Techno",
    "Industrial",
    "Alternative",
    "Ska",
    "Death Metal",
    "Pranks",
    "Soundtrack",
    "Euro-Techno",
    "Ambient",
    "Trip-Hop",
    "Vocal",
    "Jazz+Funk",
    "Fusion",
    "Trance",
    "Classical",
    "Instrumental",
    "Acid",
    "House",
    "Game",
    "Sound Clip",
    "Gospel",
    "Noise",
    "AlternRock",
    "Bass",
    "Soul",
    "Punk",
    "Space",
    "Meditative",
    "Instrumental Pop",
    "Instrumental Rock",
    "Ethnic",
    "Gothic",
    "Darkwave",
    "Techno-Industrial",
    "Electronic",
    "Pop-Folk",
    "Eurodance",
    "Dream",
    "Southern Rock",
    "Comedy",
    "Cult",
    "Gangsta",
    "Top 40",
    "Christian Rap",
    "Pop/Funk",
    "Jungle",
    "Native American",
    "Cabaret",
    "New Wave",
    "Psychadelic",
    "Rave",
    "Showtunes",
    "Trailer",
    "Lo-Fi",
    "Tribal",
    "Acid Punk",
    "Acid Jazz",
    "Polka",
    "Retro",
    "Musical",
    "Rock & Roll",
    "Hard Rock",
    "Folk",
    "Folk/Rock",
    "National Folk",
    "Swing",
    "Fast-Fusion",
    "Bebob",
    "Latin",
    "Revival",
    "Celtic",
    "Bluegrass",
    "Avantgarde",
    "Gothic Rock",
    "Progressive Rock",
    "Psychedelic Rock",
    "Symphonic Rock",
    "Slow Rock",
    "Big Band",
    "Chorus",
    "Easy Listening",
    "Acoustic",
    "Humour",
    "Speech",
    "Chanson",
    "Opera",
    "Chamber Music",
    "Sonata",
    "Symphony",
    "Booty Bass",
    "Primus",
    "Porn Groove",
    "Satire",
    "Slow Jam",
    "Club",
    "Tango",
    "Samba",
    "Folklore",
    "Ballad",
    "Power Ballad",
    "Rhythmic Soul",
    "Freestyle",
    "Duet",
    "Punk Rock",
    "Drum Solo",
    "A capella",
    "Euro-House",
    "Dance Hall",
    "Goa",
    "Drum & Bass",
    "Club House",
    "Hardcore",
    "Terror",
    "Indie",
    "BritPop",
    "NegerPunk",
    "Polsk Punk",
    "Beat",
    "Christian Gangsta",
    "Heavy Metal",
    "Black Metal",
    "Crossover",
    "Contemporary C",
    "Christian Rock",
    "Merengue",
    "Salsa",
    "Thrash Metal",
    "Anime",
    "JPop",
    "SynthPop",
};

}  // namespace

const char* genre_name(uint32_t number) {
  // Zero has to be refused before the subtraction below, which would wrap to a huge index. Number
  // 1 gives "Blues", 18 "Rock" and 148 "SynthPop".
  if (number == 0 || number > sizeof kGenres / sizeof kGenres[0]) return nullptr;
  return kGenres[number - 1];
}

const char* tag_name_for_kind(uint8_t kind) {
  // The range check guards the index, so kinds outside it get the entry at 0.
  if (kind >= kAtomNam && kind <= kAtomTmpo) return kTagNames[kind - kAtomIlst];
  return kTagNames[0];
}

const char* tag_name_for_item(uint8_t kind, FourCC code) {
  // Codes are consulted for this kind alone; one that matches no entry falls through to the lookup
  // by kind.
  if (kind == kAtomOther) {
    for (const CodeName& entry : kCodeNames) {
      if (code_equal(entry.code, code)) return entry.name;
    }
  }
  return tag_name_for_kind(kind);
}

namespace {

// Folds ASCII letters only, so the result doesn't depend on the locale. Neither pointer may be
// null.
bool same_name(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
    const char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
    // This also stops at the shorter text: "Disc" against "Discs" compares NUL with 'S' and
    // returns before reading past either end.
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

}  // namespace

bool tag_item_code(const char* name, uint32_t* code) {
  // "Genre" stands in the table twice, and the ascending scan settles on the lower kind.
  for (uint8_t kind = kAtomNam; kind <= kAtomTmpo; ++kind) {
    if (same_name(kTagNames[kind - kAtomIlst], name)) {
      *code = atom_code_of_kind(kind);
      return true;
    }
  }
  for (const CodeName& entry : kCodeNames) {
    if (same_name(entry.name, name)) {
      *code = entry.code;
      return true;
    }
  }
  // `*code` is left unwritten here, so callers must check the result before using it.
  return false;
}
