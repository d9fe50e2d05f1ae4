// The scheme visitors over box trees read from bytes: the 3GPP payload rules, the write orders,
// the boxes the writers make and where, what an update keeps of the old item list and ID3v2 tag,
// and trees that lose boxes (nested 'udta' and 'meta').
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxreader.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/box/boxwriter.h"
#include "mp4/box/mp4common.h"
#include "mp4/id3/id3tag.h"
#include "mp4/meta/id3v2meta.h"
#include "mp4/meta/itunesmeta.h"
#include "mp4/meta/threegppmeta.h"

namespace schemes_test {

using namespace fileutil;
using Items = std::map<uint32_t, std::u16string>;

std::string U32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// A box of that type and body; a full box has version and flags 0 first.
std::string Box(const std::string& type, const std::string& body) { return U32(uint32_t(8 + body.size())) + type + body; }
std::string Full(const std::string& type, const std::string& body) { return Box(type, U32(0) + body); }
std::string Asset(const std::string& type, const std::string& payload) { return Full(type, "\x15\xC7" + payload); }
std::string Data(uint32_t dataType, const std::string& value) { return Box("data", U32(dataType) + U32(0) + value); }
const std::string kMdat = Box("mdat", "media");
const std::string kItunesHandler = Full("hdlr", U32(0) + "mdir" + "appl" + U32(0) + U32(0) + std::string(2, '\0'));

class Schemes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Mpeg4MetaStartUp(), S_OK); }
  void TearDown() override { Mpeg4MetaShutDown(); }

  // Reads the file bytes for an update, lets the writer change the tree and writes it back.
  template <class Writer>
  std::string Rewrite(const std::string& file, MetaMap& map) {
    std::istringstream in(file);
    std::unique_ptr<Boxes> tree(BoxReader(in, file.size()).readMetaForUpdate());
    Writer writer(map, tree.get());
    writer.doIt();
    PrepareWrite layout(tree.get());
    layout.doIt();
    EXPECT_TRUE(layout.writable());
    // Bodies copied from the file stay in file order (what a rewrite of the file requires).
    for (size_t i = 1; i < layout.relocations().size(); ++i)
      EXPECT_GE(layout.relocations()[i].from, layout.relocations()[i - 1].to);
    std::istringstream source(file);
    std::ostringstream out;
    BoxCopy copy(out, source, tree.get(), layout.getMediaDataOffset());
    copy.setRelocations(layout.relocations());
    copy.doIt();
    EXPECT_FALSE(copy.failed());
    return out.str();
  }
  // What the reader of the scheme takes from the bytes.
  template <class Reader>
  Items Read(const std::string& file) {
    std::istringstream in(file);
    std::unique_ptr<Boxes> tree(BoxReader(in, file.size()).readMeta());
    MetaMap map;
    Reader reader(map, tree.get());
    reader.doIt();
    last = map;
    return map.items();
  }
  MetaMap last;
};

// The 3GPP payload table: texts with and without byte-order marks, the album with its track
// byte, the year in both forms.
TEST_F(Schemes, ThreeGppPayloadsRead) {
  struct Case {
    std::string box;
    Items want;
  } cases[] = {
      {Asset("titl", std::string("\xFE\xFF\0A\0B\0\0", 8)), {{"INAM"_fcc, u"AB"}}},
      {Asset("titl", std::string("\xFF\xFE" "A\0", 4)), {{"INAM"_fcc, u"A"}}},
      {Asset("titl", ""), {}},
      {Asset("perf", "Gr\xC3\xBC\xC3\x9F" + std::string(1, '\0')), {{"IART"_fcc, u"Grüß"}}},
      {Asset("albm", std::string("X\0\xC8", 3)), {{"ISRC"_fcc, u"X"}, {"TRCK"_fcc, u"200"}}},
      {Asset("albm", std::string("A\0", 2)), {{"ISRC"_fcc, u"A"}}},  // a one-letter album is kept
      {Asset("albm", std::string("Album\0\x07", 7)), {{"ISRC"_fcc, u"Album"}, {"TRCK"_fcc, u"7"}}},
      {Full("yrrc", "\x07\xD9"), {{"ICRD"_fcc, u"2009"}}},
      {Full("yrrc", "2009"), {{"ICRD"_fcc, u"2009"}}},
      {Full("yrrc", "200"), {{"ICRD"_fcc, u"0"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Read<Get3gppMetaData>(Box("moov", Box("udta", c.box))), c.want) << c.box.substr(4, 4);
}

// Map INAM, ISRC, TRCK 3/12, ICRD 2009-05-01 into a 'moov' without 'udta': a new 'udta' at the end
// of 'moov' holding 'albm', 'yrrc', 'titl' in that order, each text with language "eng".
TEST_F(Schemes, ThreeGppWriteOrderAndPayloads) {
  MetaMap map;
  map.add("INAM"_fcc, u"Song");
  map.add("ISRC"_fcc, u"Album");
  map.add("TRCK"_fcc, u"3/12");
  map.add("ICRD"_fcc, u"2009-05-01");
  map.add("TCOM"_fcc, u"not a 3GPP item");
  const std::string moov = Box("moov", Box("trak", Box("tkhd", std::string(84, '\0'))));
  const std::string out = Rewrite<Put3gppMetaData>(moov + kMdat, map);
  const std::string udta = Box("udta", Asset("albm", std::string("Album\0\x03", 7)) + Full("yrrc", "\x07\xD9") +
                                           Asset("titl", std::string("Song\0", 5)));
  const std::string body = moov.substr(8) + udta;
  EXPECT_EQ(out, Box("moov", body) + kMdat);
  EXPECT_EQ(Read<Get3gppMetaData>(out),
            (Items{{"INAM"_fcc, u"Song"}, {"ISRC"_fcc, u"Album"}, {"TRCK"_fcc, u"3"}, {"ICRD"_fcc, u"2009"}}));
}

// Old asset boxes of the ids the map holds leave every 'udta' (the track's too); boxes of other ids
// and other children stay in order, the new boxes go last into the last 'udta' met. Boxes outside a
// 'udta''s own list stay where they are, and nothing is freed twice (AddressSanitizer).
TEST_F(Schemes, ThreeGppRemovalKeepsOtherBoxesAndNestedOnes) {
  MetaMap map;
  map.add("IART"_fcc, u"New");
  map.add("ICOP"_fcc, u"Mine");
  const std::string meta = Full("meta", kItunesHandler + Asset("dscp", std::string("in meta\0", 8)));
  const std::string title = Asset("titl", std::string("T\0", 2));
  const std::string trak = Box("trak", Box("udta", title + Box("udta", Asset("cprt", std::string("C\0", 2)))));
  const std::string old = Asset("titl", std::string("Old\0", 4));
  const std::string file = Box("moov", trak + Box("udta", old + meta + Asset("perf", std::string("O\0", 2)))) + kMdat;
  const std::string out = Rewrite<Put3gppMetaData>(file, map);
  const std::string want =
      Box("moov", Box("trak", Box("udta", title + Box("udta", ""))) +
                      Box("udta", old + meta + Asset("cprt", std::string("Mine\0", 5)) + Asset("perf", std::string("New\0", 4)))) +
      kMdat;
  EXPECT_EQ(out, want);
}

// The album box carries the track number: an update naming only one of the two keeps the other.
TEST_F(Schemes, ThreeGppAlbumAndTrackKeepEachOther) {
  const std::string album = Asset("albm", std::string("Alb\0\x07", 5));
  const std::string title = Asset("titl", std::string("T\0", 2));
  struct Case {
    const char* name;
    Items map;
    Items want;
  } cases[] = {
      {"title only", {{"INAM"_fcc, u"New"}}, {{"INAM"_fcc, u"New"}, {"ISRC"_fcc, u"Alb"}, {"TRCK"_fcc, u"7"}}},
      {"album only", {{"ISRC"_fcc, u"Other"}}, {{"INAM"_fcc, u"T"}, {"ISRC"_fcc, u"Other"}, {"TRCK"_fcc, u"7"}}},
      {"track only", {{"TRCK"_fcc, u"9/10"}}, {{"INAM"_fcc, u"T"}, {"ISRC"_fcc, u"Alb"}, {"TRCK"_fcc, u"9"}}},
      {"track 0", {{"TRCK"_fcc, u"0"}}, {{"INAM"_fcc, u"T"}, {"ISRC"_fcc, u"Alb"}}},
  };
  for (Case& c : cases) {
    MetaMap map;
    for (const auto& [id, text] : c.map) map.add(id, text);
    const std::string out = Rewrite<Put3gppMetaData>(Box("moov", Box("udta", title + album)) + kMdat, map);
    EXPECT_EQ(Read<Get3gppMetaData>(out), c.want) << c.name;
  }
}

// An asset box whose item the map holds with the text the file gives (a French title in UTF-16, as
// a handle that loaded the file holds it) stays byte for byte; a changed item is written anew.
TEST_F(Schemes, ThreeGppUnchangedBoxesStayAsTheyAre) {
  const std::string title = Full("titl", std::string("\x1A\x41\xFE\xFF\0T\0i\0\0", 10));  // "fra"
  const std::string file = Box("moov", Box("udta", title + Asset("perf", std::string("Old\0", 4)))) + kMdat;
  EXPECT_EQ(Read<Get3gppMetaData>(file).at("INAM"_fcc), u"Ti");
  MetaMap map;
  map.add("INAM"_fcc, u"Ti");
  map.add("IART"_fcc, u"New");
  const std::string out = Rewrite<Put3gppMetaData>(file, map);
  EXPECT_EQ(out, Box("moov", Box("udta", title + Asset("perf", std::string("New\0", 4)))) + kMdat);
}

// ITunes: items in ascending id order, the handler 'mdir'/'appl', trkn as 00 00 00 07 00 00 00 00.
TEST_F(Schemes, ITunesWriteOrderHandlerAndTrack) {
  MetaMap map;
  map.add("IART"_fcc, u"Artist");
  map.add("INAM"_fcc, u"Name");
  map.add("ISRC"_fcc, u"Album");
  map.add("TRCK"_fcc, u"7");
  map.add("TCOM"_fcc, u"Wr");
  map.add("ZZZZ"_fcc, u"no item");
  const std::string out = Rewrite<PutiTunesMetaData>(Box("moov", "") + kMdat, map);
  const std::string ilst = Box("ilst", Box("\xA9" "alb", Data(1, "Album")) +
                                           Box("trkn", Data(0, std::string("\0\0\0\x07\0\0\0\0", 8))) +
                                           Box("\xA9" "nam", Data(1, "Name")) + Box("\xA9" "wrt", Data(1, "Wr")) +
                                           Box("\xA9" "ART", Data(1, "Artist")));
  EXPECT_EQ(out, Box("moov", Box("udta", Full("meta", kItunesHandler + ilst))) + kMdat);
}

// The cover: type 0, else type 3; MIME types compared without case; an unknown one writes none.
TEST_F(Schemes, ITunesCoverRules) {
  struct Case {
    std::vector<Picture> pictures;
    std::string want;  // the 'covr' item, or nothing
  } cases[] = {
      {{{3, u"IMAGE/JPEG", u"", {'j'}}}, Box("covr", Data(13, "j"))},
      {{{0, u"image/png", u"", {'p'}}, {3, u"image/jpg", u"", {'j'}}}, Box("covr", Data(14, "p"))},
      {{{0, u"image/gif", u"", {'g'}}, {3, u"image/jpeg", u"", {'j'}}}, ""},
      {{{5, u"image/jpeg", u"", {'j'}}}, ""},
  };
  for (const Case& c : cases) {
    MetaMap map;
    for (const Picture& p : c.pictures) map.add(p);
    const std::string out = Rewrite<PutiTunesMetaData>(Box("moov", "") + kMdat, map);
    EXPECT_EQ(out, Box("moov", Box("udta", Full("meta", kItunesHandler + Box("ilst", c.want)))) + kMdat);
  }
}

// An update of some items keeps every other item of the old list (tempo, disc, lyrics, unknown
// freeform items, the second cover, the track total) and the other boxes of the old 'meta'; the
// numeric genre goes when a genre text is written. The 'meta' keeps its place and its other
// boxes; handler and list are replaced where they stand.
TEST_F(Schemes, ITunesUpdateKeepsWhatTheMapDoesNotSay) {
  const std::string freeform = Box("----", Full("mean", "com.apple.iTunes") + Full("name", "iTunNORM") + Data(1, "x"));
  const std::string oldIlst =
      Box("ilst", Box("\xA9" "nam", Data(1, "Old")) + Box("tmpo", Data(21, "\x00\x78")) +
                      Box("trkn", Data(0, std::string("\0\0\0\x02\0\x0A\0\0", 8))) + Box("gnre", Data(0, "\x00\x12")) +
                      Box("\xA9" "lyr", Data(1, "la")) + freeform +
                      Box("covr", Data(13, "J1") + Data(14, "P2")));
  const std::string xtra = Box("xtra", std::string(4, '\0'));
  const std::string oldMeta = Full("meta", Full("hdlr", U32(0) + "mdir" + std::string(13, '\0')) + xtra + oldIlst);
  const std::string after = Asset("titl", std::string("T\0", 2)) + Box("XXXX", "after");
  const std::string file = Box("moov", Box("udta", oldMeta + after)) + kMdat;
  MetaMap map;
  map.add("INAM"_fcc, u"New");
  map.add("TRCK"_fcc, u"7");
  map.add("IGNR"_fcc, u"Jazz");
  map.add(Picture{0, u"image/png", u"", {'N'}});
  const std::string out = Rewrite<PutiTunesMetaData>(file, map);
  const std::string ilst =
      Box("ilst", Box("trkn", Data(0, std::string("\0\0\0\x07\0\x0A\0\0", 8))) + Box("\xA9" "nam", Data(1, "New")) +
                      Box("\xA9" "gen", Data(1, "Jazz")) + Box("tmpo", Data(21, "\x00\x78")) +
                      Box("\xA9" "lyr", Data(1, "la")) + freeform + Box("covr", Data(14, "N") + Data(14, "P2")));
  const std::string want = Box("moov", Box("udta", Full("meta", kItunesHandler + xtra + ilst) + after)) + kMdat;
  EXPECT_EQ(out, want);

  // Without a picture in the map the old cover stays whole; the track total of "3/12" is its own.
  MetaMap other;
  other.add("TRCK"_fcc, u"3/12");
  const std::string again = Rewrite<PutiTunesMetaData>(file, other);
  EXPECT_NE(again.find(Box("covr", Data(13, "J1") + Data(14, "P2"))), std::string::npos);
  EXPECT_NE(again.find(Box("trkn", Data(0, std::string("\0\0\0\x03\0\x0C\0\0", 8)))), std::string::npos);
  EXPECT_NE(again.find(Box("\xA9" "nam", Data(1, "Old"))), std::string::npos);
}

// An item of several values reads as one, joined by '/'; an item that reads as the map's text stays
// byte for byte (its values, its Macintosh text type), one that does not is written anew.
TEST_F(Schemes, ITunesUnchangedItemsStayAsTheyAre) {
  const std::string artists = Box("\xA9" "ART", Data(1, "A1") + Data(1, "A2"));
  const std::string name = Box("\xA9" "nam", Data(3, "Mac"));
  const std::string file = Box("moov", Box("udta", Full("meta", kItunesHandler + Box("ilst", name + artists)))) + kMdat;
  const Items read = Read<GetiTunesMetaData>(file);
  EXPECT_EQ(read, (Items{{"INAM"_fcc, u"Mac"}, {"IART"_fcc, u"A1/A2"}}));
  MetaMap map;
  for (const auto& [id, text] : read) map.add(id, text);
  map.add("ICMT"_fcc, u"New");
  const std::string out = Rewrite<PutiTunesMetaData>(file, map);
  EXPECT_NE(out.find(name + artists), std::string::npos);
  EXPECT_NE(out.find(Box("\xA9" "cmt", Data(1, "New"))), std::string::npos);
  MetaMap other;
  other.add("IART"_fcc, u"A1/A3");
  const std::string changed = Rewrite<PutiTunesMetaData>(file, other);
  EXPECT_EQ(changed.find(artists), std::string::npos);
  EXPECT_NE(changed.find(Box("\xA9" "ART", Data(1, "A1/A3"))), std::string::npos);
}

// Reading: the numeric genre (a big-endian u16, a single byte alone), freeform ids by mean and
// name, the first of several covers, TLEN from the audio track's own media header.
TEST_F(Schemes, ITunesReadGenresFreeformAndLength) {
  const std::string mdhd = Full("mdhd", U32(0) + U32(0) + U32(1000) + U32(123456) + "\x55\xC4\0\0");
  const std::string stsd = Full("stsd", U32(1) + Box("mp4a", std::string(28, '\0')));
  const std::string trak = Box("trak", Box("mdia", mdhd + Box("minf", Box("stbl", stsd))));
  const auto items = [&](const std::string& list) {
    return Read<GetiTunesMetaData>(Box("moov", trak + Box("udta", Full("meta", kItunesHandler + Box("ilst", list)))));
  };
  EXPECT_EQ(items(Box("gnre", Data(0, std::string("\0\x12", 2)))), (Items{{"IGNR"_fcc, u"Rock"}, {"TLEN"_fcc, u"123456"}}));
  EXPECT_EQ(items(Box("gnre", Data(0, "\x11"))).at("IGNR"_fcc), u"Reggae");
  EXPECT_EQ(items(Box("gnre", Data(0, std::string("\0\0", 2)))).count("IGNR"_fcc), 0u);
  const std::string mean = Full("mean", "com.apple.iTunes");
  EXPECT_EQ(items(Box("----", mean + Full("name", "gnid") + Data(1, "G1"))).at("gnid"_fcc), u"G1");
  EXPECT_EQ(items(Box("----", Full("mean", "other") + Full("name", "gnid") + Data(1, "G1"))).count("gnid"_fcc), 0u);
  items(Box("covr", Data(13, "J") + Data(14, "P")));
  ASSERT_NE(last.getPicture(0), nullptr);
  EXPECT_EQ(last.getPicture(0)->mimeType, u"image/jpg");
  EXPECT_EQ(last.pictures().size(), 1u);
}

// ID3v2: without a 'meta' outside 'udta', 'moov' ends with meta [hdlr 'ID32' name 00, 'ID32' with
// language "eng" and a version 2.3 tag]; an existing 'meta' keeps its boxes and only the tag is
// replaced, carrying over the frames the map has no value for.
TEST_F(Schemes, Id3v2BoxPlacementAndCarriedFrames) {
  MetaMap map;
  map.add("INAM"_fcc, u"T");
  const std::string udta = Box("udta", Full("meta", kItunesHandler + Box("ilst", "")));
  const std::string out = Rewrite<PutId3v2MetaData>(Box("moov", udta) + kMdat, map);
  std::istringstream in(out);
  std::unique_ptr<Boxes> tree(BoxReader(in, out.size()).readFile());
  auto* moov = dynamic_cast<ContainerBox<"moov"_fcc>*>(tree->front());
  ASSERT_NE(moov, nullptr);
  ASSERT_EQ(moov->children.size(), 2u);
  auto* meta = dynamic_cast<MetaBox*>(moov->children.back());
  ASSERT_NE(meta, nullptr);
  ASSERT_EQ(meta->children.size(), 2u);
  auto* hdlr = dynamic_cast<MediaHandlerReferenceBox*>(meta->children.front());
  ASSERT_NE(hdlr, nullptr);
  EXPECT_EQ(hdlr->handlerType, "ID32"_fcc);
  EXPECT_EQ(hdlr->name, std::vector<char>(1, 0));
  auto* id32 = dynamic_cast<ID3v2MetaBox*>(meta->children.back());
  ASSERT_NE(id32, nullptr);
  EXPECT_EQ(id32->language, 0x15C7);
  ASSERT_NE(id32->tag, nullptr);
  EXPECT_EQ(id32->tag->majorVersion, 3);
  EXPECT_EQ(Read<GetId3v2MetaData>(out), (Items{{"INAM"_fcc, u"T"}}));

  // A version 2.4 tag with a title, a comment and a genre (frames kept as bytes) in meta [hdlr,
  // ID32, free]: the boxes stay, the title is replaced, comment and genre carried over.
  const auto frame = [](const std::string& id, const std::string& body) {
    return id + U32(uint32_t(body.size())) + std::string(2, '\0') + body;  // sizes below 128: syncsafe too
  };
  const std::string frames = frame("TIT2", std::string("\x03Old", 4)) + frame("COMM", std::string("\x03" "eng\0Note", 9)) +
                             frame("TCON", std::string("\x03Jazz", 5));
  const std::string tag = std::string("ID3\x04\0\0", 6) + U32(uint32_t(frames.size())) + frames;
  const std::string id3Meta = Full("meta", Full("hdlr", U32(0) + "ID32" + std::string(13, '\0')) +
                                               Full("ID32", "\x15\xC7" + tag) + Box("xtra", "pad"));
  const std::string next = Rewrite<PutId3v2MetaData>(Box("moov", id3Meta) + kMdat, map);
  EXPECT_EQ(Read<GetId3v2MetaData>(next), (Items{{"INAM"_fcc, u"T"}}));
  EXPECT_NE(next.find("COMM"), std::string::npos);
  EXPECT_NE(next.find("Note"), std::string::npos);
  EXPECT_NE(next.find("TCON"), std::string::npos);
  EXPECT_EQ(next.find("Old"), std::string::npos);
  EXPECT_NE(next.find(Box("xtra", "pad")), std::string::npos);
  EXPECT_EQ(next.find(Full("hdlr", U32(0) + "ID32" + std::string(13, '\0'))), 8u + 8u + 4u);

  // A movie-level 'meta' of another handler (QuickTime's key list) is not the tag's: it stays byte
  // for byte, and the tag goes into a 'meta' of its own after it.
  const std::string keys = Full("meta", Full("hdlr", U32(0) + "mdta" + std::string(13, '\0')) +
                                            Full("keys", U32(1) + Box("mdta", "com.example.k")) +
                                            Box("ilst", Box(U32(1), Data(1, "v"))));
  const std::string beside = Rewrite<PutId3v2MetaData>(Box("moov", keys) + kMdat, map);
  EXPECT_EQ(beside.find(keys), 8u);
  EXPECT_EQ(beside.find("hdlr" + U32(0) + U32(0) + "ID32"), 8u + keys.size() + 12u + 4u);
  EXPECT_EQ(Read<GetId3v2MetaData>(beside), (Items{{"INAM"_fcc, u"T"}}));
}

// A frame of an ID3v2.3 tag in 'ID32' (size 0: the body's length); and a file whose movie holds
// that tag with those header flags.
std::string Id3Frame(const std::string& id, const std::string& body, uint16_t flags = 0, size_t size = 0) {
  return id + U32(uint32_t(size ? size : body.size())) + char(flags >> 8) + char(flags) + body;
}
std::string Id3File(uint8_t flags, const std::string& frames, char version = 3) {
  const std::string tag = "ID3" + std::string{version, 0, char(flags)} + U32(EncodeSyncSafe(uint32_t(frames.size()))) + frames;
  return Box("moov", Full("meta", Full("hdlr", U32(0) + "ID32" + std::string(13, '\0')) + Full("ID32", "\x15\xC7" + tag))) +
         kMdat;
}

// A compressed picture is no picture to read. It goes over to the new tag byte for byte with its
// flags, in a tag of its own version.
TEST_F(Schemes, Id3v2CompressedFrameKeptAsBytes) {
  MetaMap map;
  map.add("INAM"_fcc, u"T");
  for (const auto& [version, flags] : {std::pair<char, uint16_t>{3, 0x0080}, {4, 0x0009}}) {
    SCOPED_TRACE(int(version));
    const std::string compressed =
        Id3Frame("APIC", U32(40) + std::string("\x78\x9C\x63\x60\x00\x00\x00\x02\x00\x01", 10), flags);
    const std::string packed = Id3File(0, Id3Frame("TIT2", std::string("\0Old", 4)) + compressed, version);
    EXPECT_EQ(Read<GetId3v2MetaData>(packed), (Items{{"INAM"_fcc, u"Old"}}));
    EXPECT_TRUE(last.pictures().empty());
    const std::string repacked = Rewrite<PutId3v2MetaData>(packed, map);
    EXPECT_NE(repacked.find(compressed), std::string::npos);
    EXPECT_NE(repacked.find(std::string("ID3") + version), std::string::npos);
    EXPECT_EQ(Read<GetId3v2MetaData>(repacked), (Items{{"INAM"_fcc, u"T"}}));
    EXPECT_TRUE(last.pictures().empty());
  }
}

// An update of a version 2.4 tag: the tag stays version 2.4; the title is replaced in its place; the
// two artists, a comment with a data length indicator, a compressed comment, a frame version 2.3
// has no form for (TSOP) and the UTF-8 date go over byte for byte. So they do when the map holds
// what the tag read (the artists as one item) with a new title; a map that changes nothing leaves
// the file as it was, and a new artist replaces both values. Version 2.2 likewise keeps its form.
TEST_F(Schemes, Id3v2UpdateKeepsTheTagsVersionAndFrames) {
  const std::string title = Id3Frame("TIT2", std::string("\x03Old\0", 5));
  const std::string artists = Id3Frame("TPE1", std::string("\x03" "Artist One\0Artist Two\0", 23));
  const std::string note("\x03" "eng\0Note\0", 10);
  const std::string lengthed = Id3Frame("COMM", U32(uint32_t(note.size())) + note, 0x0001);
  const std::string packed =
      Id3Frame("COMM", U32(17) + std::string("\x78\x9C\x63\x4E\xCD\x4B\x67\x08\x48\x4C\xCE\x4E\x4D\x51\xC8\xCB"
                                             "\x2F\x49\x65\x00\x00\x2E\xE0\x05\x5C", 25), 0x0009);
  const std::string others = lengthed + packed + Id3Frame("TSOP", std::string("\x03Sort\0", 6)) +
                             Id3Frame("TDRC", std::string("\x03" "2020\0", 6));
  const std::string file = Id3File(0, title + artists + others, 4);
  const Items read = Read<GetId3v2MetaData>(file);
  EXPECT_EQ(read, (Items{{"INAM"_fcc, u"Old"}, {"IART"_fcc, u"Artist One/Artist Two"}, {"ICRD"_fcc, u"2020"}}));

  MetaMap newTitle, loaded;
  newTitle.add("INAM"_fcc, u"New");
  loaded.add("INAM"_fcc, u"New");
  for (const auto& [id, text] : read) loaded.add(id, text);
  for (MetaMap* map : {&newTitle, &loaded}) {
    const std::string out = Rewrite<PutId3v2MetaData>(file, *map);
    EXPECT_NE(out.find(std::string("ID3\x04")), std::string::npos);
    const size_t at = out.find(artists + others);
    ASSERT_NE(at, std::string::npos);
    // In the old title's place, its one value without a terminator after it (which version 2.4
    // would read as a second, empty, value).
    const std::string tit2 = Id3Frame("TIT2", std::string("\x01\xFE\xFF\0N\0e\0w", 9));
    EXPECT_EQ(out.substr(at - tit2.size(), tit2.size()), tit2);
    Items back = read;
    back["INAM"_fcc] = u"New";
    EXPECT_EQ(Read<GetId3v2MetaData>(out), back);
  }
  MetaMap same;
  for (const auto& [id, text] : read) same.add(id, text);
  EXPECT_EQ(Rewrite<PutId3v2MetaData>(file, same), file);
  MetaMap artist;
  artist.add("IART"_fcc, u"Solo");
  const std::string solo = Rewrite<PutId3v2MetaData>(file, artist);
  EXPECT_NE(solo.find(title), std::string::npos);
  EXPECT_EQ(solo.find("Artist One"), std::string::npos);
  EXPECT_EQ(Read<GetId3v2MetaData>(solo).at("IART"_fcc), u"Solo");

  const auto frame22 = [](const char* id, const std::string& body) {
    const uint32_t n = uint32_t(body.size());
    return std::string(id, 3) + std::string{char(n >> 16), char(n >> 8), char(n)} + body;
  };
  const std::string kept22 = frame22("TP1", std::string("\0Art\0", 5)) + frame22("COM", std::string("\0engd\0t\0", 8)) +
                             frame22("TEN", std::string("\0x\0", 3));
  const std::string old22 = Id3File(0, frame22("TT2", std::string("\0Old\0", 5)) + kept22, 2);
  const std::string out22 = Rewrite<PutId3v2MetaData>(old22, newTitle);
  EXPECT_NE(out22.find(std::string("ID3\x02")), std::string::npos);
  EXPECT_NE(out22.find("TT2"), std::string::npos);
  EXPECT_NE(out22.find(kept22), std::string::npos);
  EXPECT_EQ(Read<GetId3v2MetaData>(out22), (Items{{"INAM"_fcc, u"New"}, {"IART"_fcc, u"Art"}}));

  // A tag the codec cannot read is refused rather than replaced.
  std::istringstream in(Id3File(0, title, 5));
  std::unique_ptr<Boxes> tree(BoxReader(in, in.str().size()).readMetaForUpdate());
  PutId3v2MetaData writer(newTitle, tree.get());
  EXPECT_THROW(writer.doIt(), EXCEPTION_Invalid_Format);
}

// Unsynchronised frames (a zero stuffed after each 0xFF) read as their plain values and are
// rewritten plain: the whole tag of version 2.3, whose frame sizes count the plain bytes; every
// frame of a version 2.4 tag so flagged, or one frame flagged so, whose sizes count the bytes
// stored. The subject "A\xFFB" is stored as 5 bytes; a 0xFF before a byte that needs no stuffing
// ("Ar\xFFt") stays as it is.
TEST_F(Schemes, Id3v2UnsynchronisedFramesReadPlain) {
  MetaMap map;
  map.add("INAM"_fcc, u"T");
  const std::string subject("\0A\xFF\0B", 5), artist("\0Ar\xFFt", 5);
  const struct {
    char version;
    uint8_t tagFlags;
    uint16_t frameFlags;
    size_t subjectSize;
  } cases[] = {{3, 0x80, 0, 4}, {4, 0x80, 0, 5}, {4, 0, 0x0002, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.version) << " " << int(c.tagFlags));
    const std::string stuffed = Id3File(
        c.tagFlags, Id3Frame("TIT1", subject, c.frameFlags, c.subjectSize) + Id3Frame("TPE1", artist, c.frameFlags),
        c.version);
    const Items plain = {{"ISBJ"_fcc, u"A\u00FFB"}, {"IART"_fcc, u"Ar\u00FFt"}};
    EXPECT_EQ(Read<GetId3v2MetaData>(stuffed), plain);
    Items updated = plain;
    updated["INAM"_fcc] = u"T";
    EXPECT_EQ(Read<GetId3v2MetaData>(Rewrite<PutId3v2MetaData>(stuffed, map)), updated);
  }
}

}  // namespace schemes_test
