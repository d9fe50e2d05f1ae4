// The maker's metadata box: the frame table, the string fields and frame bodies (checked against
// mutagen's ID3v2.3 reader and writer), the read and update visitors over in-memory trees, and an
// update of an ffmpeg-made file (ffmpeg still decodes the same audio, the box bytes are exact).
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxreader.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/box/mp4box_fixture.h"
#include "mp4/box/mp4common.h"
#include "mp4/meta/makermeta.h"
#include "mp4/meta/metastreams.h"
#include "mp4/meta/mpeg4meta.h"

namespace {

using namespace fileutil;
using mp4box_test::Bytes;
using mp4box_test::Hex;

// Packs the first letter into the high byte, so "TPE2" gives 0x54504532. The _fcc metadata ids run
// the other way, with the first letter in the low byte, so the two forms of one name are different
// numbers. The uint8_t casts keep a byte of 0x80 or more from spreading its sign over the higher
// bytes.
constexpr uint32_t Id(const char* id) {
  return uint32_t(uint8_t(id[0])) << 24 | uint32_t(uint8_t(id[1])) << 16 | uint32_t(uint8_t(id[2])) << 8 |
         uint32_t(uint8_t(id[3]));
}

// The box comes back as a raw pointer; callers put it straight into a tree or a container's child
// list.
ID3v23MetaDataBox* Frame(uint32_t id, const Bytes& body) {
  auto* box = new ID3v23MetaDataBox;
  box->frameId = id;
  box->frameData = body;
  return box;
}

// Takes the text by value because the tag constructor may empty the string it is given.
Bytes TextBody(std::u16string text) { return CID3v23TextTag(text).serialize(); }

// Copies the constants and the name into locals, since the constructor takes the strings it is
// passed. The name is widened character by character, which is right for ASCII names.
Bytes QmfmfBody(const std::string& fileName, const Bytes& data) {
  std::u16string mime = kQmfmfMimeType, name(fileName.begin(), fileName.end()), description = kQmfmfDescription;
  return CID3v23GeneralObjectTag(mime, name, description, data).serialize();
}

// Each test runs between its own start-up and shut-down. If the assertion in SetUp fails, the test
// body is skipped but TearDown still runs.
class MakerMeta : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Mpeg4MetaStartUp(), S_OK); }
  void TearDown() override { Mpeg4MetaShutDown(); }
};

TEST_F(MakerMeta, FrameTableLookups) {
  struct Row {
    const char* frame;
    const char* meta;
    // Kind 3 covers the text frames and 5 the plain link frames; the user-defined TXXX and WXXX
    // have kinds of their own, 4 and 6, so they are not handled as ordinary texts or links.
    uint32_t kind;
  } rows[] = {{"APIC", "APIC", 9}, {"COMM", "ICMT", 8}, {"GEOB", "GEOB", 12}, {"MCDI", "MCDI", 7},
              {"PCNT", "PCNT", 10}, {"POPM", "POPM", 11}, {"TALB", "ISRC", 3}, {"TCOM", "TCOM", 3},
              {"TCON", "IGNR", 3}, {"TCOP", "ICOP", 3}, {"TDRC", "ICRD", 3}, {"TIT2", "INAM", 3},
              {"TLEN", "TLEN", 3}, {"TOPE", "IART", 3}, {"TPE1", "IART", 3}, {"TPE2", "IAAT", 3},
              {"TPOS", "TPOS", 3}, {"TPUB", "TORG", 3}, {"TRCK", "TRCK", 3}, {"TSRC", "ISRC", 3},
              {"TXXX", "TXXX", 4}, {"TYER", "ICRD", 3}, {"UFID", "UFID", 2}, {"WCOM", "TURL", 5},
              {"WOAF", "TURL", 5}, {"WOAR", "TURL", 5}, {"WPUB", "TURL", 5}, {"WXXX", "WXXX", 6}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.frame);
    const FrameInfo info = frameInfoByFrameId(Id(r.frame));
    EXPECT_EQ(info.frameId, Id(r.frame));
    EXPECT_EQ(info.metaId, uint32_t(FourCC(r.meta)));
    EXPECT_EQ(info.kind, r.kind);
    EXPECT_TRUE(isTableFrame(info.frameId));
  }
  // First match decides the frame of a metadata id.
  EXPECT_EQ(frameInfoByMetaId("IART"_fcc).frameId, Id("TOPE"));
  EXPECT_EQ(frameInfoByMetaId("ISRC"_fcc).frameId, Id("TALB"));
  EXPECT_EQ(frameInfoByMetaId("ICRD"_fcc).frameId, Id("TDRC"));
  EXPECT_EQ(frameInfoByMetaId("TURL"_fcc).frameId, Id("WCOM"));
  // Values outside the table: the value twice, the kind by range.
  const std::pair<uint32_t, uint32_t> fallbacks[] = {{0x54414140, 1}, {0x54414141, 3}, {0x545A5A5A, 3},
                                                     {0x545A5A5B, 1}, {0x57414141, 5}, {0x575A5A5A, 5},
                                                     {0x575A5A5B, 1}, {0, 1}};
  for (auto [value, kind] : fallbacks) {
    const FrameInfo byFrame = frameInfoByFrameId(value), byMeta = frameInfoByMetaId(value);
    EXPECT_EQ(byFrame.frameId, value);
    EXPECT_EQ(byFrame.metaId, value);
    EXPECT_EQ(byFrame.kind, kind) << std::hex << value;
    EXPECT_EQ(byMeta.kind, kind);
    EXPECT_FALSE(isTableFrame(value));
  }
}

TEST_F(MakerMeta, StringFields) {
  struct Case {
    const char* bytes;
    uint8_t encoding;
    std::u16string text;
    // Bytes consumed, terminator and byte order mark included, so that a caller can find the next
    // field. In the first case 3 bytes are used and the next field starts at 63.
    uint32_t used;
  } cases[] = {
      {"41 62 00 63", 0, u"Ab", 3},
      {"41 62 63", 0, u"Abc", 3},                    // no terminator: the rest of the body
      {"E9 00", 0, u"\u00e9", 2},
      {"FE FF 00 41 00 62 00 00 01", 1, u"Ab", 8},
      {"FF FE 41 00 62 00 00 00", 1, u"Ab", 8},      // little-endian with its mark
      {"41 00 62 00 00 00", 1, u"Ab", 6},            // no mark: little-endian
      {"FE FF 00 41 00", 1, u"A", 4},                // odd last byte of an unterminated field
      {"41 62 00", 2, u"", 0},
      {"41 62 00", 3, u"", 0},
      {"", 0, u"", 0},
  };
  // Encodings other than 0 and 1 yield an empty text and consume nothing. With encoding 1, a
  // terminator is a pair of zero bytes: FE FF, two letters and 00 00 make 8, and the trailing 01
  // is left alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes b = Hex(c.bytes);
    const auto [text, used] = readID3v23String(b.data(), b.size(), c.encoding);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(used, c.used);
  }
  Bytes body(3, 'x');
  // The second argument is the offset to write at. Starting at 1, three bytes overwrite the last
  // two x's and lengthen the body to 4. U+0100 does not fit in one byte and becomes 3F, a question
  // mark.
  EXPECT_EQ(writeID3v23String(body, 1, u"A\u0100", 0), 3u);
  EXPECT_EQ(body, Hex("78 41 3F 00"));
  // Appends at the end of the body: mark, one big-endian character and a double zero make 6 bytes.
  EXPECT_EQ(writeID3v23String(body, 4, u"\u00e9", 1), 6u);
  EXPECT_EQ(body, Hex("78 41 3F 00 FE FF 00 E9 00 00"));
  // The writer rejects an encoding it does not know, whereas the reader above returns an empty
  // result.
  EXPECT_THROW(writeID3v23String(body, 0, u"x", 2), EXCEPTION_Write_Error);
}

TEST_F(MakerMeta, FrameBodies) {
  // Text is written as encoding 1 with a big-endian mark and a terminator, so even an empty text
  // takes 5 bytes.
  EXPECT_EQ(TextBody(u""), Hex("01 FE FF 00 00"));
  EXPECT_EQ(TextBody(u"X"), Hex("01 FE FF 00 58 00 00"));
  // Parsing is more lenient than writing: single-byte text, little-endian text and a missing
  // terminator are accepted.
  EXPECT_EQ(CID3v23TextTag(Hex("00 4F 6E 65")).getText(), u"One");
  EXPECT_EQ(CID3v23TextTag(Hex("01 FF FE 4F 00")).getText(), u"O");

  // The constructors from parts take the strings.
  std::u16string mime = u"image/png", description = u"Front";
  // The picture data holds a zero byte on purpose: it has no terminator and runs to the end of the
  // body.
  const Bytes png = Hex("89 50 4E 47 00 01");
  const CID3v23PictureTag picture(mime, 3, description, png);
  EXPECT_TRUE(mime.empty() && description.empty());
  const Bytes pictureBody = picture.serialize();
  // The MIME type stays at one byte per character although the encoding byte is 01; that byte
  // governs the description. The type byte 03 sits between the two.
  EXPECT_EQ(pictureBody, Hex("01 69 6D 61 67 65 2F 70 6E 67 00 03 FE FF 00 46 00 72 00 6F 00 6E 00 74 00 00 "
                             "89 50 4E 47 00 01"));
  const CID3v23PictureTag parsed(pictureBody);
  EXPECT_EQ(parsed.getMimeType(), u"image/png");
  EXPECT_EQ(parsed.getPictureType(), 3);
  EXPECT_EQ(parsed.getDescription(), u"Front");
  EXPECT_EQ(Bytes(parsed.getPicture().first, parsed.getPicture().first + parsed.getPicture().second), png);

  const Bytes objectBody = QmfmfBody("f.bin", Hex("00 01 02"));
  const CID3v23GeneralObjectTag object(objectBody);
  EXPECT_EQ(object.getMimeType(), kQmfmfMimeType);
  EXPECT_EQ(object.getFileName(), u"f.bin");
  EXPECT_EQ(object.getDescription(), kQmfmfDescription);
  EXPECT_EQ(object.getObject().second, 3u);
  // The object is a view into the parsed body, not a copy: the pointer falls 3 bytes before the
  // end of objectBody. The body therefore has to outlive any use of it.
  EXPECT_EQ(object.getObject().first, objectBody.data() + objectBody.size() - 3);

  // Short and empty bodies.
  EXPECT_THROW(CID3v23TextTag(Bytes{}), EXCEPTION_Null_Buffer);
  EXPECT_THROW(CID3v23PictureTag(Bytes{}), EXCEPTION_Null_Buffer);
  // Encoding 00, then "im" and its terminator use up the body, so nothing is left for the required
  // type byte.
  EXPECT_THROW(CID3v23PictureTag(Hex("00 69 6D 00")), EXCEPTION_Invalid_Format);  // no picture type
  const CID3v23GeneralObjectTag shortObject(Hex("01 61"));  // fields end with the body
  // Encoding 01 does not affect the MIME type, so the single byte 61 is read as one letter.
  EXPECT_EQ(shortObject.getMimeType(), u"a");
  EXPECT_EQ(shortObject.getObject().second, 0u);
}

// Our bodies inside an ID3v2.3 tag read as mutagen reads them; mutagen's bodies read as ours.
TEST_F(MakerMeta, BodiesAgreeWithMutagen) {
  mp4box_test::TempFolder dir;
  // Hides the Frame function inside this test.
  struct Frame {
    const char* id;
    Bytes body;
  };
  std::u16string mime = u"image/jpeg", description = u"Cov\u00e9r";
  const Bytes jpeg = Hex("FF D8 FF E0 00 10");
  const Frame frames[] = {{"TPE2", TextBody(u"Caf\u00e9 \u266a")},
                          {"APIC", CID3v23PictureTag(mime, 4, description, jpeg).serialize()},
                          {"GEOB", QmfmfBody("m.qmf", Hex("51 4D 46 00 FF"))}};
  // Ten header bytes; the last four hold the tag size and are filled in once the frames have been
  // appended.
  Bytes tag = Hex("49 44 33 03 00 00 00 00 00 00");
  for (const Frame& f : frames) {
    tag.insert(tag.end(), f.id, f.id + 4);
    const uint32_t n = uint32_t(f.body.size());
    // A v2.3 frame size is a plain big-endian 32-bit number, unlike the tag size below. The two
    // bytes after it are the frame flags.
    for (int s : {24, 16, 8, 0}) tag.push_back(char(n >> s));
    tag.push_back(0), tag.push_back(0);
    tag.insert(tag.end(), f.body.begin(), f.body.end());
  }
  const uint32_t size = uint32_t(tag.size() - 10);
  // The tag size leaves out the header and carries 7 bits per byte, so the top bit stays clear. A
  // size of 300 would become 00 00 02 2C, as 2 * 128 + 44 = 300.
  for (int i = 0; i < 4; ++i) tag[6 + i] = char((size >> (21 - 7 * i)) & 0x7F);
  mp4box_test::WriteWhole(dir / "ours.id3", tag);
  // ascii() escapes the non-ASCII letters, so the printed line does not depend on the locale. The
  // frames it writes mix encodings 0 and 1 to exercise both parsers, and v2_version=3 is needed
  // because mutagen saves v2.4 by default.
  const std::string script =
      "import sys\n"
      "from mutagen.id3 import ID3, TPE2, APIC, GEOB\n"
      "t = ID3(sys.argv[1])\n"
      "a = t.getall('APIC')[0]; g = t.getall('GEOB')[0]\n"
      "print(ascii((t['TPE2'].text[0], a.mime, int(a.type), a.desc, a.data.hex(), g.mime, g.filename, g.desc, "
      "g.data.hex())))\n"
      "n = ID3()\n"
      "n.add(TPE2(encoding=1, text='Z\\u00fc'))\n"
      "n.add(APIC(encoding=0, mime='image/png', type=3, desc='d', data=b'PNG'))\n"
      "n.add(GEOB(encoding=1, mime='Application/QMFMF', filename='q', desc='USR_QMFMF', data=b'\\x01\\x02'))\n"
      "n.save(sys.argv[2], v2_version=3)\n";
  mp4box_test::WriteWhole(dir / "check.py", Bytes(script.begin(), script.end()));
  std::string out;
  ASSERT_EQ(mp4box_test::Shell("/usr/bin/python3 " + (dir / "check.py").string() + " " + (dir / "ours.id3").string() +
                                   " " + (dir / "theirs.id3").string(),
                               &out),
            0)
      << "python3-mutagen is needed (scripts/bootstrap)";
  EXPECT_EQ(out, "('Caf\\xe9 \\u266a', 'image/jpeg', 4, 'Cov\\xe9r', 'ffd8ffe00010', 'Application/QMFMF', 'm.qmf', "
                 "'USR_QMFMF', '514d4600ff')\n");

  // mutagen's v2.3 frames: header, then id, size, flags and the body we parse.
  const Bytes theirs = mp4box_test::ReadWhole(dir / "theirs.id3");
  ASSERT_GT(theirs.size(), 10u);
  std::map<std::string, Bytes> bodies;
  // Walks from frame to frame until fewer than 10 bytes remain or an id starts with zero, which
  // marks the padding after the last frame.
  for (size_t at = 10; at + 10 <= theirs.size() && theirs[at] != 0;) {
    const uint32_t n = uint32_t(uint8_t(theirs[at + 4])) << 24 | uint32_t(uint8_t(theirs[at + 5])) << 16 |
                       uint32_t(uint8_t(theirs[at + 6])) << 8 | uint8_t(theirs[at + 7]);
    // Checks the declared size before the copy, so a damaged length ends the test instead of
    // reading past the file.
    ASSERT_LE(at + 10 + n, theirs.size());
    bodies[std::string(&theirs[at], 4)] = Bytes(theirs.begin() + long(at) + 10, theirs.begin() + long(at + 10 + n));
    at += 10 + n;
  }
  // operator[] gives an empty body for an absent frame, and the text and picture constructors
  // throw on that, so a lost frame fails the test.
  EXPECT_EQ(CID3v23TextTag(bodies["TPE2"]).getText(), u"Z\u00fc");
  const CID3v23PictureTag apic(bodies["APIC"]);
  EXPECT_EQ(apic.getMimeType(), u"image/png");
  EXPECT_EQ(apic.getPictureType(), 3);
  EXPECT_EQ(apic.getDescription(), u"d");
  EXPECT_EQ(std::string(apic.getPicture().first, apic.getPicture().second), "PNG");
  const CID3v23GeneralObjectTag geob(bodies["GEOB"]);
  EXPECT_EQ(geob.getFileName(), u"q");
  EXPECT_EQ(geob.getDescription(), kQmfmfDescription);
  EXPECT_EQ(geob.getObject().second, 2u);
}

TEST_F(MakerMeta, ReaderTakesTextsPicturesAndTheMusicFeatureObject) {
  Boxes tree;
  auto* udta = new ContainerBox<"udta"_fcc>;
  tree.push_back(udta);
  udta->children.push_back(Frame(Id("TIT2"), TextBody(u"Outside")));  // not in a container: ignored
  // This container sits inside udta, so the reader has to search below the top level to find it.
  auto* container = new MetaDataContainerBox;
  udta->children.push_back(container);
  std::u16string mime = u"image/png", description = u"x";
  const Bytes png = Hex("89 50 4E 47");
  // TSRC and TALB both map to ISRC, and the first one read wins. TXYZ is not in the table but
  // falls in the text range. The empty TRCK is skipped without an exception, COMM is not a text
  // kind, and the first GEOB has MIME type a/b instead of the music-feature one.
  for (ID3v23MetaDataBox* box :
       {Frame(Id("TSRC"), TextBody(u"Album from TSRC")), Frame(Id("TALB"), TextBody(u"Album from TALB")),
        Frame(Id("TPE2"), Hex("00 42 61 6E 64")), Frame(Id("TXYZ"), TextBody(u"odd")), Frame(Id("TRCK"), Bytes{}),
        Frame(Id("COMM"), Hex("00 65 6E 67 00 48 69")),
        Frame(Id("APIC"), CID3v23PictureTag(mime, 3, description, png).serialize()),
        Frame(Id("GEOB"), Hex("00 61 2F 62 00 66 00 64 00 01")), Frame(Id("GEOB"), QmfmfBody("", Hex("0A 0B"))),
        Frame(0, Bytes{})})
    container->children.push_back(box);
  MetaMap map;
  map.add("IAAT"_fcc, u"Earlier");  // a visitor that ran before keeps its value
  GetQuenlo3GPPMetaData(map, &tree).doIt();
  // Compares the whole item map, so an unwanted entry such as ICMT or TRCK would fail too. TXYZ
  // appears under its frame id because an id outside the table serves as its own metadata id.
  const std::map<uint32_t, std::u16string> expected = {
      {"ISRC"_fcc, u"Album from TSRC"}, {"IAAT"_fcc, u"Earlier"}, {Id("TXYZ"), u"odd"}};
  EXPECT_EQ(map.items(), expected);
  ASSERT_TRUE(map.getPicture(3));
  EXPECT_EQ(map.getPicture(3)->mimeType, u"image/png");
  EXPECT_EQ(map.getPicture(3)->data, png);
  ASSERT_EQ(map.generalObjects().size(), 1u);
  EXPECT_EQ(map.getGeneralObject(kQmfmfMimeType)->data, Hex("0A 0B"));
}

// The update: table texts and pictures are replaced, every other frame stays in place; the first
// music-feature frame is rewritten; new frames follow the kept ones.
TEST_F(MakerMeta, UpdateReplacesTextsAndPicturesAndKeepsTheRest) {
  Boxes tree;
  auto* container = new MetaDataContainerBox;
  tree.push_back(container);
  const Bytes comm = Hex("00 65 6E 67 00 48 69"), txxx = Hex("00 6B 00 76"), wxxx = Hex("00 00 68 74 74 70");
  // badGeob is an encoding byte with no fields. Its MIME type cannot match the music-feature one,
  // so the update has to keep it byte for byte.
  const Bytes badGeob = Hex("01"), secondQmf = QmfmfBody("two", Hex("02"));
  std::u16string mime = u"image/jpeg", description;
  for (ID3v23MetaDataBox* box :
       {Frame(Id("COMM"), comm), Frame(Id("TIT2"), TextBody(u"Old title")), Frame(Id("TXXX"), txxx),
        Frame(Id("APIC"), CID3v23PictureTag(mime, 0, description, comm).serialize()), Frame(Id("GEOB"), badGeob),
        Frame(Id("GEOB"), QmfmfBody("one", Hex("01"))), Frame(Id("WXXX"), wxxx), Frame(Id("GEOB"), secondQmf),
        Frame(Id("TPE2"), TextBody(u"Old band")), Frame(Id("TALB"), TextBody(u"Old album"))})
    container->children.push_back(box);

  MetaMap map;
  map.add("IAAT"_fcc, u"X");
  map.add("INAM"_fcc, u"New title");
  // The container has no TRCK frame, yet one is added. The artist below is treated differently: it
  // is not written when no artist frame was there.
  map.add("TRCK"_fcc, u"7");
  map.add("ICMT"_fcc, u"not written");
  map.add("IART"_fcc, u"not written either");  // the container had no artist frame
  Picture cover;
  cover.type = 0x103;  // the low byte is the frame's type
  cover.mimeType = u"image/png";
  cover.data = Hex("89 50");
  map.add(cover);
  GeneralObject qmf;
  qmf.mimeType = kQmfmfMimeType;
  qmf.fileName = u"new";
  // The written frame carries the fixed description constant, whatever the map's object says.
  qmf.description = u"ignored";
  qmf.data = Hex("AA BB");
  map.add(qmf);

  PutQuenlo3GPPMetaData(map, &tree).doIt();
  // The existing container is reused; no second one is added to the tree.
  ASSERT_EQ(tree.size(), 1u);
  std::vector<std::pair<uint32_t, Bytes>> frames;
  for (IBox* b : container->children) {
    // The update may have deleted or replaced boxes, so the frames are read again from the
    // container and not through earlier pointers.
    auto* f = dynamic_cast<ID3v23MetaDataBox*>(b);
    ASSERT_TRUE(f);
    frames.emplace_back(f->frameId, f->frameData);
  }
  // Named strings are needed here because the picture constructor takes them and leaves them
  // empty.
  std::u16string png = u"image/png", none;
  // The first six entries are the kept frames in their old order, with the object from "one"
  // rewritten where it stood. The new texts follow, and the picture comes last. With the last
  // letter in the high byte, K (4B), M (4D) and T (54) set the order of the texts.
  const std::vector<std::pair<uint32_t, Bytes>> expected = {
      {Id("COMM"), comm},
      {Id("TXXX"), txxx},
      {Id("GEOB"), badGeob},
      {Id("GEOB"), QmfmfBody("new", Hex("AA BB"))},
      {Id("WXXX"), wxxx},
      {Id("GEOB"), secondQmf},
      {Id("TRCK"), TextBody(u"7")},  // ascending metadata id: TRCK, INAM, IAAT
      {Id("TIT2"), TextBody(u"New title")},
      {Id("TPE2"), TextBody(u"X")},
      {Id("APIC"), CID3v23PictureTag(png, 3, none, cover.data).serialize()},
  };
  EXPECT_EQ(frames, expected);  // the album frame had no value in the map: gone

  // Read back: the map's values under the maker's ids.
  MetaMap back;
  GetQuenlo3GPPMetaData(back, &tree).doIt();
  EXPECT_EQ(back.getMetaItem("IAAT"_fcc), u"X");
  EXPECT_EQ(back.getMetaItem("INAM"_fcc), u"New title");
  EXPECT_EQ(back.getMetaItem("TRCK"_fcc), u"7");
  // The second object with data 02 is still in the container; the lookup returns the first one's
  // data.
  EXPECT_EQ(back.getGeneralObject(kQmfmfMimeType)->data, Hex("AA BB"));
}

// Only the last container is updated; frame boxes of the others, and those outside any
// container, stay as they are; without a music-feature object in the map the frame stays.
TEST_F(MakerMeta, SeveralContainersUpdateTheLast) {
  Boxes tree;
  auto* first = new MetaDataContainerBox;
  auto* last = new MetaDataContainerBox;
  tree.push_back(Frame(Id("TPE2"), TextBody(u"outside")));
  tree.push_back(first);
  tree.push_back(last);
  first->children.push_back(Frame(Id("TPE2"), TextBody(u"first")));
  last->children.push_back(Frame(Id("GEOB"), QmfmfBody("q", Hex("01"))));
  last->children.push_back(Frame(Id("TPE2"), TextBody(u"last")));
  MetaMap map;
  map.add("IAAT"_fcc, u"new");
  PutQuenlo3GPPMetaData(map, &tree).doIt();
  EXPECT_EQ(static_cast<ID3v23MetaDataBox*>(tree.front())->frameData, TextBody(u"outside"));
  ASSERT_EQ(first->children.size(), 1u);
  EXPECT_EQ(static_cast<ID3v23MetaDataBox*>(first->children.front())->frameData, TextBody(u"first"));
  // The count is unchanged because one TPE2 was removed and one appended. The object frame, which
  // the map says nothing about, keeps its place in front.
  ASSERT_EQ(last->children.size(), 2u);
  EXPECT_EQ(static_cast<ID3v23MetaDataBox*>(last->children.front())->frameData, QmfmfBody("q", Hex("01")));
  EXPECT_EQ(static_cast<ID3v23MetaDataBox*>(last->children.back())->frameData, TextBody(u"new"));
}

// An ffmpeg file gains the container at the end of its top-level boxes: 24 bytes empty, 24 + 37
// with one TPE2 frame; ffmpeg decodes the same audio without a complaint and the C API reads the
// value back.
TEST_F(MakerMeta, UpdatedFileHoldsTheExactBoxBytes) {
  mp4box_test::TempFolder dir;
  const auto path = dir / "tone.m4a";
  ASSERT_EQ(mp4box_test::Shell("ffmpeg -v error -y -nostdin -f lavfi -i sine=duration=0.2 -c:a aac '" +
                               path.string() + "'"),
            0);
  // Hashes the decoded audio, not the file bytes. Since stderr goes into the same string, a
  // decoder message also makes the comparison fail.
  const auto audioMd5 = [&] {
    std::string out;
    mp4box_test::Shell("ffmpeg -v error -nostdin -i '" + path.string() + "' -map 0:a -f md5 - 2>&1", &out);
    return out;
  };
  const std::string md5 = audioMd5();
  // Taken before the first update; it is both the reference for the comparison and the content put
  // back after each pass.
  const Bytes original = mp4box_test::ReadWhole(path);
  const std::u16string wide = mp4box_test::Wide(path);

  const Bytes container = Hex("BA 91 54 7A D2 33 47 74 AC 94 9B 6C 0F 04 59 5C");
  const Bytes frameGuid = Hex("A0 5B 10 E2 4E A6 47 19 9D 69 08 61 E6 10 FF 2D");
  // Size 0x18 = 24: 4 bytes of size, 4 of type "uuid" and the 16-byte container id.
  Bytes empty = Hex("00 00 00 18 75 75 69 64");
  empty.insert(empty.end(), container.begin(), container.end());
  // Size 0x3D = 61, which is the 24 bytes of the container plus the 37 of the frame box.
  Bytes withFrame = Hex("00 00 00 3D 75 75 69 64");
  withFrame.insert(withFrame.end(), container.begin(), container.end());
  // Size 0x25 = 37: 8 bytes of size and type, the 16-byte frame id and a 13-byte payload.
  const Bytes frameHeader = Hex("00 00 00 25 75 75 69 64");
  withFrame.insert(withFrame.end(), frameHeader.begin(), frameHeader.end());
  withFrame.insert(withFrame.end(), frameGuid.begin(), frameGuid.end());
  // The frame id "TPE2", two zero bytes, then the same 7 bytes that TextBody gives for X.
  const Bytes frameBody = Hex("54 50 45 32 00 00 01 FE FF 00 58 00 00");
  withFrame.insert(withFrame.end(), frameBody.begin(), frameBody.end());

  // The empty string stands for a map without values; the update then still adds a container, just
  // with no frames.
  for (const char* value : {"", "X"}) {
    SCOPED_TRACE(value);
    {
      std::unique_ptr<Boxes> tree(BoxReader(wide.c_str()).readMetaForUpdate());
      ASSERT_TRUE(tree);
      MetaMap map;
      if (*value) map.add("IAAT"_fcc, u"X");
      PutQuenlo3GPPMetaData(map, tree.get()).doIt();
      ASSERT_EQ(RewriteBoxFile(wide.c_str(), tree.get()), S_OK);
    }
    const Bytes now = mp4box_test::ReadWhole(path);
    const Bytes& box = *value ? withFrame : empty;
    // Size, prefix and suffix together account for each byte of the new file: the original is
    // untouched and the box follows it directly.
    ASSERT_EQ(now.size(), original.size() + box.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), now.begin()));
    EXPECT_TRUE(std::equal(box.begin(), box.end(), now.end() - long(box.size())));
    EXPECT_EQ(audioMd5(), md5);
    std::string errors;
    // Decodes to the null output just to collect messages; an unreadable top-level box would show
    // up here.
    mp4box_test::Shell("ffmpeg -v error -nostdin -i '" + path.string() + "' -f null - 2>&1", &errors);
    EXPECT_EQ(errors, "");
    // Restores the file, so the next pass starts without a container and the size check holds
    // again.
    mp4box_test::WriteWhole(path, original);
  }
  // The value read back through the C API, with the maker scheme's mask.
  {
    // The loop left the original file behind, so the value has to be written once more before the
    // API can read it.
    std::unique_ptr<Boxes> tree(BoxReader(wide.c_str()).readMetaForUpdate());
    MetaMap map;
    map.add("IAAT"_fcc, u"X");
    PutQuenlo3GPPMetaData(map, tree.get()).doIt();
    ASSERT_EQ(RewriteBoxFile(wide.c_str(), tree.get()), S_OK);
  }
  HMPEG4META handle = Mpeg4MetaCreate();
  ASSERT_EQ(Mpeg4MetaSetFileName(handle, reinterpret_cast<LPCWSTR>(wide.c_str())), S_OK);
  IStream* summary = nullptr;
  // The mask limits the request to the maker's box. The file name has to be set on the handle
  // first.
  ASSERT_EQ(Mpeg4MetaGetAllSummaryInfo(handle, &summary, MPEG4META_MAKERBOX), S_OK);
  MetaMap read;
  read.init(summary);
  // The map has been filled from the stream by now, so both the stream and the handle can go
  // before the value is checked.
  summary->Release();
  Mpeg4MetaDestroy(handle);
  EXPECT_EQ(read.getMetaItem("IAAT"_fcc), u"X");
}

}  // namespace
