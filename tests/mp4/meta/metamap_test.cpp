// The metadata map: its keeping rules, the summary and generic stream readers on well-formed and
// damaged streams, the merge, the conversions (byte-exact with the blob functions) and the files
// it reads and writes.
#include <chrono>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "formats/riff/qkumid.h"
#include "mp4/box/mp4box_fixture.h"
#include "mp4/meta/metastreams.h"

using namespace std::string_literals;

namespace {

using fileutil::GeneralObject;
using fileutil::MetaMap;
using fileutil::Picture;
using fileutil::operator""_fcc;
using mp4box_test::Bytes;

// Appends the four bytes lowest first whatever the host's byte order, so 100 becomes 64 00 00 00.
void Le(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i)));
}

// A summary stream built by hand: (id, byte count, bytes) per item.
struct RawItem {
  uint32_t id;
  // A byte count, not a character count, and written as given: it may disagree with the size of
  // text, which is how the damaged streams are made.
  uint32_t count;
  Bytes text;
};
// The header is 12, 100 and the item count; each item is 12, its id, its byte count and then its
// bytes. The count comes from the caller and not from items.size(), so a test can announce more
// items than follow, or a negative number.
Bytes RawSummary(int32_t count, const std::vector<RawItem>& items) {
  Bytes b;
  Le(b, 12), Le(b, 100), Le(b, uint32_t(count));
  for (const RawItem& i : items) {
    Le(b, 12), Le(b, i.id), Le(b, i.count);
    b.insert(b.end(), i.text.begin(), i.text.end());
  }
  return b;
}

// The map read from the bytes through a stream that borrows them.
MetaMap MapOfSummary(Bytes bytes, bool generic = false) {
  // The stream only borrows the buffer. The by-value parameter keeps it alive until the function
  // returns, and the stream is released before that.
  fileutil::MetaStream* s = new fileutil::MetaStream;
  s->Init(reinterpret_cast<BYTE*>(bytes.data()), uint32_t(bytes.size()), 0);
  MetaMap map;
  if (generic) map.initGeneric(s);
  else map.init(s);
  s->Release();
  return map;
}

// Low byte first and no terminator added. A caller that wants the closing zero puts it in the
// literal with the s suffix: u"A\0"s has two units and gives the 4 bytes 41 00 00 00.
Bytes U16(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) b.push_back(char(c)), b.push_back(char(c >> 8));
  return b;
}

TEST(MetaMapRules, SummaryItemsKeepTheirFirstValueAndTheirOddCases) {
  // The six items sit back to back, so a reader that took the wrong number of bytes for one of
  // them would misread those after it. The later checks therefore also prove the position after
  // the odd cases.
  const MetaMap map = MapOfSummary(RawSummary(
      6, {{"INAM"_fcc, 4, U16(u"A\0"s)}, {"INAM"_fcc, 4, U16(u"B\0"s)}, {"IART"_fcc, 1, Bytes{'q'}},
          {"ICMT"_fcc, 2, U16(u"\0"s)}, {0, 6, U16(u"zz\0"s)}, {"ISRC"_fcc, 5, Bytes{'a', 0, 'b', 0, 'c'}}}));
  // INAM comes twice, with A and then B; the second does not overwrite the first.
  EXPECT_EQ(map.getMetaItem("INAM"_fcc), u"A");
  EXPECT_FALSE(map.hasMetaItem("IART"_fcc));  // a byte count of 1 adds nothing ...
  EXPECT_TRUE(map.hasMetaItem("ICMT"_fcc));   // ... and the next item is read in place
  EXPECT_EQ(map.getMetaItem("ICMT"_fcc), u"");
  EXPECT_EQ(map.getMetaItem(0), u"zz");        // id 0 through a stream is kept
  // Five bytes hold two whole UTF-16 units, a and b. Neither is a terminator, and both are kept.
  EXPECT_EQ(map.getMetaItem("ISRC"_fcc), u"ab");  // an odd last byte is dropped
  MetaMap direct;
  direct.add(0, u"zz");
  EXPECT_TRUE(direct.empty());  // ... but not through add
}

// Counts and sizes from the stream never drive the work beyond the bytes that are there.
TEST(MetaMapRules, DamagedStreamsEndAtTheirBytes) {
  // The time limit at the end is part of the test: a reader that looped on the announced count of
  // about two billion, instead of stopping at the end of the bytes, could give the right map and
  // still be far too slow.
  const auto start = std::chrono::steady_clock::now();
  // One item follows although 0x7FFFFFFF are announced. What was read whole before the bytes ran
  // out stays in the map.
  MetaMap a = MapOfSummary(RawSummary(0x7FFFFFFF, {{"INAM"_fcc, 4, U16(u"A\0"s)}}));
  EXPECT_EQ(a.getMetaItem("INAM"_fcc), u"A");
  // The item claims almost 4 GB but has 10 bytes, five characters of two bytes each. The size must
  // not be used for an allocation before the bytes are known to exist.
  MetaMap b = MapOfSummary(RawSummary(3, {{"INAM"_fcc, 0xFFFFFFF0u, U16(u"short")}}));
  EXPECT_TRUE(b.empty());  // the text ends before its count: nothing half-read is added
  // The count is signed. Read as unsigned, -5 would be 4294967291 and the intact item behind it
  // would be taken in.
  EXPECT_TRUE(MapOfSummary(RawSummary(-5, {{"INAM"_fcc, 4, U16(u"A\0"s)}})).empty());
  // Three bytes cannot fill the 12-byte header, so no count can be read at all.
  EXPECT_TRUE(MapOfSummary(Bytes{12, 0, 0}).empty());
  // A generic stream starts with 28 bytes: three 32-bit numbers and a GUID. Bytes 8 to 11 are the
  // item count, set here to FF FF FF 7F, which is 0x7FFFFFFF.
  Bytes generic(28, 0);
  generic[8] = char(0xFF), generic[9] = char(0xFF), generic[10] = char(0xFF), generic[11] = 0x7F;
  // An item also has 28 bytes before its data. The last four are its data size, here 0xFFFFFFFF
  // with no data behind it, so the item must be dropped whole.
  Bytes item(28, 0);
  item[24] = char(0xFF), item[25] = char(0xFF), item[26] = char(0xFF), item[27] = char(0xFF);
  generic.insert(generic.end(), item.begin(), item.end());
  EXPECT_TRUE(MapOfSummary(generic, true).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MetaMapRules, MergeTruthTable) {
  struct Case {
    // The text items of both maps before the merge, filled in through add.
    std::vector<std::pair<uint32_t, std::u16string>> mine, other;
    // Adds a picture to mine, not to other, before the merge.
    bool picture;
    // The value merge must return. It tells whether mine has something that other lacks or holds
    // differently, not whether mine was altered: row two takes in an item and still expects false.
    bool changed;
    // The items of mine afterwards, in the order the map walks them.
    std::vector<std::pair<uint32_t, std::u16string>> after;
  };
  // The first letter is the lowest byte, so INAM is 0x4D414E49 and IART is 0x54524149. INAM is the
  // smaller id and comes first in the after lists.
  const uint32_t N = "INAM"_fcc, A = "IART"_fcc;
  const Case cases[] = {
      {{}, {}, false, false, {}},
      {{}, {{N, u"x"}}, false, false, {{N, u"x"}}},               // taken in, not a change
      {{{N, u"x"}}, {}, false, true, {{N, u"x"}}},                // an id the other lacks
      {{{N, u"x"}}, {{N, u"x"}}, false, false, {{N, u"x"}}},      // equal
      {{{N, u"x"}}, {{N, u"xy"}}, false, true, {{N, u"x"}}},      // length differs; mine stays
      {{{N, u"x"}}, {{N, u"y"}}, false, true, {{N, u"x"}}},       // a character differs
      {{{N, u"x"}}, {{N, u"x"}, {A, u"a"}}, false, false, {{N, u"x"}, {A, u"a"}}},
      {{}, {}, true, true, {}},                                   // a picture is always a change
  };
  for (const Case& c : cases) {
    MetaMap mine, other;
    for (auto& [id, t] : c.mine) mine.add(id, t);
    for (auto& [id, t] : c.other) other.add(id, t);
    if (c.picture) mine.add(Picture{3, u"image/png", u"", {}});
    EXPECT_EQ(mine.merge(other), c.changed);
    // The map's items are copied into a vector so that they can be compared with the row directly,
    // order included.
    EXPECT_EQ((std::vector<std::pair<uint32_t, std::u16string>>(mine.items().begin(), mine.items().end())), c.after);
  }
}

TEST(MetaMapRules, GeneralObjectsPicturesAndClear) {
  MetaMap map;
  map.add(GeneralObject{u"application/binary", u"1", u"first", {}});
  // The same MIME type as the object before. Both are kept, and a lookup by type finds the one
  // added first.
  map.add(GeneralObject{u"application/binary", u"2", u"second", {}});
  map.add(Picture{3, u"image/png", u"one", {}});
  // A second picture of type 3. The lookup below must still find the first one.
  map.add(Picture{3, u"image/jpeg", u"two", {}});
  map.add("INAM"_fcc, u"t");
  EXPECT_EQ(map.generalObjects().size(), 2u);
  EXPECT_EQ(map.getGeneralObject(u"application/binary")->description, u"first");
  // The lookup compares MIME types exactly; a capital letter is enough to miss.
  EXPECT_EQ(map.getGeneralObject(u"Application/binary"), nullptr);
  EXPECT_EQ(map.getPicture(3)->description, u"one");
  // One character and its terminator at two bytes each make 4. The pictures and general objects
  // add nothing to this sum.
  EXPECT_EQ(map.getValueByteCount(), 4u);
  // Drops text items and pictures but not general objects, so a cleared map need not be empty.
  map.clear();
  EXPECT_FALSE(map.empty());  // general objects stay
  EXPECT_EQ(map.numItems(), 0u);
  EXPECT_EQ(map.getPicture(3), nullptr);
}

const GUID kSomeGuid = {0xBA91547A, 0xD233, 0x4774, {0xAC, 0x94, 0x9B, 0x6C, 0x0F, 0x04, 0x59, 0x5C}};

TEST(MetaMapConversions, BinaryObjectsAreCaseSensitiveAndRefuseTheNullGuid) {
  // The GUID travels as text in the file name and the description, since a general object has no
  // field for it. initGenericFromGeob gets it back from the description.
  const GeneralObject object = fileutil::GenericToGeneralObject(kSomeGuid, Bytes{7, 8});
  EXPECT_EQ(object.mimeType, u"application/binary");
  EXPECT_EQ(object.fileName, u"{ba91547a-d233-4774-ac94-9b6c0f04595c}.bin");
  EXPECT_EQ(object.description, u"QUENLO_{ba91547a-d233-4774-ac94-9b6c0f04595c}");
  MetaMap map;
  map.add(object);
  GeneralObject upper = object;
  // Only the case of the MIME type differs, so this object is passed over on the way back to
  // generics.
  upper.mimeType = u"Application/Binary";
  map.add(upper);
  GeneralObject nullGuid = object;
  // The prefix is right but the text in the braces gives no GUID, and nothing may be stored under
  // the null GUID.
  nullGuid.description = u"QUENLO_{not a guid}";
  map.add(nullGuid);
  map.initGenericFromGeob();
  ASSERT_EQ(map.generics().size(), 1u);
  EXPECT_EQ(map.numGenerics(kSomeGuid), 1u);
  EXPECT_EQ(map.generics().begin()->second, (Bytes{7, 8}));
}

TEST(MetaMapConversions, PicturesAndMusicFeatureDataRoundTripWithTheBlobFunctions) {
  MetaMap map;
  map.add(Picture{3, u"image/jpeg", u"Front", Bytes{1, 2, 3, 4, 5}});
  // No type name, description or data: such a picture must still give a generic of its own, hence
  // the count of 2.
  map.add(Picture{0, u"", u"", Bytes{}});
  map.initGenericFromPictureMap();
  ASSERT_EQ(map.numGenerics(fileutil::kMetaPictureGuid), 2u);
  // The blob function builds the reference, so the conversion is checked byte for byte against it
  // and not against itself.
  QkPictureBlob* blob = QkPicture_CreateMeta(3, u"image/jpeg", u"Front", 5, "\1\2\3\4\5");
  ASSERT_NE(blob, nullptr);
  const char* raw = reinterpret_cast<const char*>(blob);
  const Bytes reference(raw, raw + QkPicture_GetPictureTotalSize(blob));
  // The blob is a pointer into locked global memory. Its handle is looked up from the pointer,
  // then unlocked and freed; this is allowed here because reference already holds a copy.
  HGLOBAL h = GlobalHandle(blob);
  GlobalUnlock(h), GlobalFree(h);
  // Both generics share one GUID, so their order is the order of conversion. That goes by picture
  // type, although type 3 was added first.
  EXPECT_EQ(std::prev(map.generics().end())->second, reference);  // type 3 after type 0

  MetaMap back;
  for (const auto& [guid, bytes] : map.generics()) back.addGeneric(guid, bytes);
  back.addGeneric(fileutil::kMetaPictureGuid, Bytes(reference.begin(), reference.end() - 1));  // cut: passed over
  back.initPictureMapFromGeneric();
  ASSERT_EQ(back.pictures().size(), 2u);
  EXPECT_EQ(back.getPicture(3)->mimeType, u"image/jpeg");
  EXPECT_EQ(back.getPicture(3)->description, u"Front");
  EXPECT_EQ(back.getPicture(3)->data, (Bytes{1, 2, 3, 4, 5}));

  MetaMap q;
  q.initQmfmf(Bytes{'q', 'm'});
  q.initGenericFromQmfmf();
  ASSERT_EQ(q.numGenerics(fileutil::kMetaQmfmfGuid), 1u);
  QkQmfmfBlob* qb = QkQmfmf_CreateMeta(2, "qm");
  const char* qraw = reinterpret_cast<const char*>(qb);
  // The total size covers the blob's header as well as the two data bytes, so the header is
  // compared too.
  EXPECT_EQ(q.generics().begin()->second, Bytes(qraw, qraw + QkQmfmf_GetTotalSize(qb)));
  h = GlobalHandle(qb);
  GlobalUnlock(h), GlobalFree(h);
  MetaMap qback;
  qback.addGeneric(fileutil::kMetaQmfmfGuid, q.generics().begin()->second);
  qback.addGeneric(fileutil::kMetaQmfmfGuid, Bytes{1, 2});  // no header: passed over
  qback.initQmfmfFromGeneric();
  ASSERT_EQ(qback.generalObjects().size(), 1u);
  const GeneralObject* o = qback.getGeneralObject(fileutil::kQmfmfMimeType);
  EXPECT_EQ(o->description, u"USR_QMFMF");
  EXPECT_EQ(o->data, (Bytes{'q', 'm'}));
}

TEST(MetaMapFiles, PicturesGeneralObjectsAndStreamsFromOutside) {
  mp4box_test::TempFolder dir;
  // The leading digit of the file name becomes the picture type and the extension the MIME
  // subtype: 3front.jpeg gives type 3 and image/jpeg.
  mp4box_test::WriteWhole(dir / "3front.jpeg", Bytes{9, 8, 7});
  // Without a digit or an extension the picture gets type 0 and an empty MIME type, but it is
  // still added.
  mp4box_test::WriteWhole(dir / "cover", Bytes{1});
  // The layout of an ID3v2 GEOB frame body: an encoding byte, the MIME type in single bytes ended
  // by one zero, file name and description in UTF-16 each ended by two zeros, then the data.
  Bytes geob = {1};  // UTF-16 with byte order mark
  for (char c : std::string("text/plain")) geob.push_back(c);
  geob.push_back(0);
  // Each text has its own byte order mark, which U16 writes as FF FE. The marks must not show up
  // in the file name and description read back.
  for (const Bytes& t : {U16(u"\xFEFF" u"a.txt"), U16(u"\xFEFF" u"d")}) {
    geob.insert(geob.end(), t.begin(), t.end());
    geob.push_back(0), geob.push_back(0);
  }
  geob.push_back('D');
  mp4box_test::WriteWhole(dir / "geob.bin", geob);

  MetaMap map;
  map.addPicture(mp4box_test::Wide(dir / "3front.jpeg"));
  map.addPicture(mp4box_test::Wide(dir / "cover"));
  map.addGeneralObject(mp4box_test::Wide(dir / "geob.bin"));
  // The same file as above, but taken whole as data without being parsed, which is why the last
  // check on it compares with all of geob.
  map.addQmfmf(mp4box_test::Wide(dir / "geob.bin"));
  ASSERT_NE(map.getPicture(3), nullptr);
  EXPECT_EQ(map.getPicture(3)->mimeType, u"image/jpeg");
  EXPECT_EQ(map.getPicture(3)->data, (Bytes{9, 8, 7}));
  ASSERT_NE(map.getPicture(0), nullptr);
  EXPECT_EQ(map.getPicture(0)->mimeType, u"");
  const GeneralObject* o = map.getGeneralObject(u"text/plain");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->fileName, u"a.txt");
  EXPECT_EQ(o->description, u"d");
  EXPECT_EQ(o->data, Bytes{'D'});
  EXPECT_EQ(map.getGeneralObject(fileutil::kQmfmfMimeType)->data, geob);

  // A stream's bytes from its start, whatever its position.
  Bytes bytes = {5, 6, 7};
  auto* s = new fileutil::MetaStream;
  s->Init(reinterpret_cast<BYTE*>(bytes.data()), 3, 0);
  char one;
  ULONG got;
  // Moves the position to 1, so that a copy made from the current position would give only 6 and
  // 7.
  s->Read(&one, 1, &got);
  map.addGeneric(kSomeGuid, s);
  s->Release();
  EXPECT_EQ(map.generics().begin()->second, bytes);
}

// A stream that answers S_OK with nothing at its end (as some host streams do) ends the read.
TEST(MetaMapFiles, AStreamThatNeverFailsStillEndsAddGeneric) {
  struct EndlessOk : fileutil::MetaStream {
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* got) override {
      // At the end MetaStream::Read answers 38. Only that answer is changed, to S_OK with a count
      // of zero; the real bytes still come through first.
      const HRESULT hr = MetaStream::Read(pv, cb, got);
      if (hr != 38) return hr;
      *got = 0;
      return S_OK;
    }
  };
  Bytes bytes = {1, 2};
  auto* s = new EndlessOk;
  s->Init(reinterpret_cast<BYTE*>(bytes.data()), 2, 0);
  MetaMap map;
  // A loop that waited for a result other than S_OK would never leave this call; the zero count
  // has to end it.
  map.addGeneric(kSomeGuid, s);
  s->Release();
  EXPECT_EQ(map.generics().begin()->second, bytes);
}

// Description and MIME type are file content: the names they make stay inside the folder, and an
// existing file is never replaced.
TEST(MetaMapFiles, DumpPicturesStaysInItsFolder) {
  mp4box_test::TempFolder dir;
  // The target is one level below the temporary folder, so a name that climbs out of it lands
  // where the last check looks.
  std::filesystem::create_directories(dir / "out");
  // The name that the type 2 picture below would get: base name, description or NO_DESCRIPTION,
  // type, then the part of the MIME type after the slash.
  mp4box_test::WriteWhole(dir / "out" / "song.NO_DESCRIPTION.2.png", Bytes{'o', 'l', 'd'});
  MetaMap map;
  map.add(Picture{3, u"image/jpeg", u"Front", Bytes{1}});
  // Both the description and the MIME type try to climb out of the folder. The picture is still
  // written, under a changed name inside it.
  map.add(Picture{4, u"image/../../x", u"../../evil", Bytes{2}});
  map.add(Picture{5, u"jpeg", u"", Bytes{3}});  // no '/': skipped
  map.add(Picture{2, u"image/png", u"", Bytes{4}});  // exists: left alone
  // Types 3 and 4 are written. Type 5 is skipped and type 2 is not counted because its file
  // exists.
  EXPECT_EQ(map.dumpPictures(mp4box_test::Wide(dir / "out").c_str(), u"song"), 2u);
  EXPECT_EQ(mp4box_test::ReadWhole(dir / "out" / "song.Front.3.jpeg"), Bytes{1});
  EXPECT_EQ(mp4box_test::ReadWhole(dir / "out" / "song.NO_DESCRIPTION.2.png"), (Bytes{'o', 'l', 'd'}));
  // The two new files and the old one. The walk is recursive, so a file put into a subfolder would
  // be counted as well.
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "out")) files += e.is_regular_file();
  EXPECT_EQ(files, 3);
  for (const auto& e : std::filesystem::directory_iterator(dir / "out"))
    if (e.path().filename().string().find("evil") != std::string::npos) {
      // The exact replacement name is left open; only the content is checked, if the name still
      // contains the word.
      EXPECT_EQ(mp4box_test::ReadWhole(e.path()), Bytes{2});
    }
  EXPECT_FALSE(std::filesystem::exists(dir / "evil.4.x"));
}

}  // namespace
