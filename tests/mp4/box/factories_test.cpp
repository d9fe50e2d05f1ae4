// The box factories and the metadata-id maps: which class each key gives in each factory, the
// key prefixes that 'uuid' and 'data' boxes read, independence of the boxes made, the maps'
// entries, and start-up and shut-down.
#include <sstream>
#include <string>
#include <tuple>
#include <typeindex>
#include <typeinfo>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxcloner.h"
#include "mp4/box/boxfactory.h"
#include "mp4box_fixture.h"

using namespace fileutil;
using mp4box_test::Hex;

namespace {

// Runs each test against freshly built factories and maps, which are process-wide state reached
// through the Get... functions. Tests that use this fixture can dereference those pointers without
// a null check, and every box they create is theirs to delete. The lifecycle test at the end stays
// outside the fixture because it has to begin with nothing started.
class BoxFactories : public ::testing::Test {
 protected:
  void SetUp() override {
    StartUpBoxFactories();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to
    // dereference a null factory. TearDown still runs.
    ASSERT_TRUE(AreBoxFactoriesStarted());
  }
  void TearDown() override { ShutDownBoxFactories(); }
};

// Makes a box with the factory from the type alone; the class it has, and that it reports the type.
std::type_index MadeClass(IFactory* factory, FourCC type) {
  // The stream is empty because these factories must choose by type alone. create() returns how
  // many key bytes it took from the stream, so 0 is the only right answer here.
  std::istringstream none;
  IBox* box = nullptr;
  EXPECT_EQ(factory->create(&box, type, none), 0u);
  EXPECT_NE(box, nullptr);
  // The check above is non-fatal, since ASSERT_NE cannot be used in a function that returns a
  // value. This return avoids the null dereference, and typeid(void) equals no expected class, so
  // the caller's comparison fails too.
  if (!box) return typeid(void);
  EXPECT_EQ(uint32_t(box->type()), uint32_t(type));
  // typeid of the dereferenced pointer gives the dynamic class. The type_index refers to static
  // type information, so it stays valid after the box is deleted.
  std::type_index made = typeid(*box);
  delete box;
  return made;
}

// One bit per factory, so a row can name several: M | F is 6, meaning the readMetaForUpdate and
// readFile factories know the type and the readMeta factory does not.
enum : unsigned { R = 1, M = 2, F = 4 };  // readMeta, readMetaForUpdate, readFile

// An expected result: the class made for a type, and the factories that make it. In the factories
// whose bit is missing, the type must give UnknownBox instead.
struct TypeRow {
  FourCC type;
  std::type_index cls;
  unsigned modes;
};

}  // namespace

TEST_F(BoxFactories, EachModeParsesItsTypesAndLeavesTheRestUnknown) {
  // The table is exhaustive. It has 25 rows with R, 21 with M and 34 with F, the same numbers as
  // the prototype counts checked below, so registering or dropping a type in a factory means
  // changing both its row here and that factory's count.
  const TypeRow rows[] = {
      {"ftyp"_fcc, typeid(FileTypeBox), F},
      {"moov"_fcc, typeid(ContainerBox<"moov"_fcc>), R | M | F},
      {"trak"_fcc, typeid(ContainerBox<"trak"_fcc>), R | M | F},
      {"mdia"_fcc, typeid(ContainerBox<"mdia"_fcc>), R | M | F},
      {"mdhd"_fcc, typeid(MediaHeaderBox), R | F},
      {"hdlr"_fcc, typeid(MediaHandlerReferenceBox), M | F},
      {"minf"_fcc, typeid(ContainerBox<"minf"_fcc>), R | M | F},
      {"stbl"_fcc, typeid(ContainerBox<"stbl"_fcc>), R | M | F},
      {"stsd"_fcc, typeid(SampleDescriptionBox), R | F},
      {"mp4a"_fcc, typeid(Mpeg4AudioSampleEntry), R | F},
      {"esds"_fcc, typeid(ElementaryStreamDescriptorBox), F},
      {"PNG "_fcc, typeid(PNGSampleEntryBox), R | F},
      {"stts"_fcc, typeid(TimeToSampleBox), F},
      {"stsz"_fcc, typeid(SampleSizeBox), F},
      {"stsc"_fcc, typeid(SampleToChunkBox), F},
      {"stco"_fcc, typeid(ChunkOffsetBox), M | F},
      {"co64"_fcc, typeid(ChunkLargeOffsetBox), M | F},
      {"mdat"_fcc, typeid(MediaDataBox), M | F},
      {"free"_fcc, typeid(FreeBox), M},
      {"udta"_fcc, typeid(ContainerBox<"udta"_fcc>), R | M | F},
      {"meta"_fcc, typeid(MetaBox), R | M | F},
      {"ilst"_fcc, typeid(ContainerBox<"ilst"_fcc>), R | M | F},
      {"ID32"_fcc, typeid(ID3v2MetaBox), R | M | F},
      {"titl"_fcc, typeid(ThreeGPPAssetMetaBox<"titl"_fcc>), R | M | F},
      {"dscp"_fcc, typeid(ThreeGPPAssetMetaBox<"dscp"_fcc>), R | M | F},
      {"cprt"_fcc, typeid(ThreeGPPAssetMetaBox<"cprt"_fcc>), R | M | F},
      {"perf"_fcc, typeid(ThreeGPPAssetMetaBox<"perf"_fcc>), R | M | F},
      {"gnre"_fcc, typeid(ThreeGPPAssetMetaBox<"gnre"_fcc>), R | M | F},
      {"albm"_fcc, typeid(ThreeGPPAssetMetaBox<"albm"_fcc>), R | M | F},
      {"yrrc"_fcc, typeid(RecordingYearBox), R | M | F},
      {"MTSM"_fcc, typeid(ContainerBox<"MTSM"_fcc>), R | F},
      {"MTDF"_fcc, typeid(MetaTypeDefinitionBox), R | F},
      {"MTDT"_fcc, typeid(MetaDataBox), R | F},
      {"MTHD"_fcc, typeid(MetaDataSampleManagerHeaderBox), R | F},
      {"MDST"_fcc, typeid(MetaDataSampleTableBox), R | F},
      // Registered nowhere.
      {"mvhd"_fcc, typeid(UnknownBox), 0}, {"tkhd"_fcc, typeid(UnknownBox), 0},
      {"smhd"_fcc, typeid(UnknownBox), 0}, {"dinf"_fcc, typeid(UnknownBox), 0},
      {"dref"_fcc, typeid(UnknownBox), 0}, {"url "_fcc, typeid(UnknownBox), 0},
      {"iods"_fcc, typeid(UnknownBox), 0}, {"edts"_fcc, typeid(UnknownBox), 0},
      {"mean"_fcc, typeid(UnknownBox), 0}, {"name"_fcc, typeid(UnknownBox), 0},
      {"\xA9" "nam"_fcc, typeid(UnknownBox), 0}, {0u, typeid(UnknownBox), 0},
  };
  // Pairs each factory with its bit in TypeRow::modes.
  struct {
    IFactory* factory;
    unsigned mode;
    size_t count;
  } modes[] = {{GetReadMetaFactory(), R, 25}, {GetMetaFactory(), M, 21}, {GetBoxFactory(), F, 34}};
  // The counts catch what the rows cannot: a type registered in a factory but missing from the
  // table would pass each row's check and still raise the count.
  EXPECT_EQ(GetReadMetaFactory()->prototypeCount(), 25u);
  EXPECT_EQ(GetMetaFactory()->prototypeCount(), 21u);
  EXPECT_EQ(GetBoxFactory()->prototypeCount(), 34u);
  // Tries every type in every factory. For 'hdlr' the modes are 6: 6 & R is 0, so the readMeta
  // factory must give UnknownBox, while 6 & M is 2, so the update factory must give
  // MediaHandlerReferenceBox.
  for (const TypeRow& row : rows)
    for (const auto& mode : modes)
      EXPECT_EQ(MadeClass(mode.factory, row.type), (row.modes & mode.mode) ? row.cls : std::type_index(typeid(UnknownBox)))
          << "type " << std::string(reinterpret_cast<const char*>(&row.type), 4) << " mode " << mode.mode;
}

// The separate factory is needed because a type can mean something else below an item list: 'gnre'
// is a plain container here but a ThreeGPPAssetMetaBox in the three factories above. 'mean' and
// 'name' are also known only here.
TEST_F(BoxFactories, ItemsBelowAnItemListHaveAFactoryOfTheirOwn) {
  ITunesReadFactory* items = GetITunesReadFactory();
  EXPECT_EQ(items->prototypeCount(), 18u);
  // The literals are split after \xA9 because a hex escape swallows every hex digit that follows:
  // in "\xA9alb" the a and b would join the escape. The 18 rows marked 1 match the prototype
  // count; this test does not otherwise read the mark.
  const TypeRow rows[] = {
      {"covr"_fcc, typeid(ContainerBox<"covr"_fcc>), 1}, {"\xA9" "ART"_fcc, typeid(ContainerBox<"\xA9" "ART"_fcc>), 1},
      {"aART"_fcc, typeid(ContainerBox<"aART"_fcc>), 1}, {"\xA9" "wrt"_fcc, typeid(ContainerBox<"\xA9" "wrt"_fcc>), 1},
      {"\xA9" "cmt"_fcc, typeid(ContainerBox<"\xA9" "cmt"_fcc>), 1}, {"\xA9" "day"_fcc, typeid(ContainerBox<"\xA9" "day"_fcc>), 1},
      {"\xA9" "nam"_fcc, typeid(ContainerBox<"\xA9" "nam"_fcc>), 1}, {"\xA9" "alb"_fcc, typeid(ContainerBox<"\xA9" "alb"_fcc>), 1},
      {"\xA9" "too"_fcc, typeid(ContainerBox<"\xA9" "too"_fcc>), 1}, {"\xA9" "gen"_fcc, typeid(ContainerBox<"\xA9" "gen"_fcc>), 1},
      {"gnre"_fcc, typeid(ContainerBox<"gnre"_fcc>), 1},  // the genre item, not the 3GPP box
      {"\xA9" "cpy"_fcc, typeid(ContainerBox<"\xA9" "cpy"_fcc>), 1}, {"\xA9" "des"_fcc, typeid(ContainerBox<"\xA9" "des"_fcc>), 1},
      {"keyw"_fcc, typeid(ContainerBox<"keyw"_fcc>), 1}, {"trkn"_fcc, typeid(ContainerBox<"trkn"_fcc>), 1},
      {"----"_fcc, typeid(ContainerBox<"----"_fcc>), 1}, {"mean"_fcc, typeid(TagBox<"mean"_fcc>), 1},
      {"name"_fcc, typeid(TagBox<"name"_fcc>), 1},
      {"tmpo"_fcc, typeid(UnknownBox), 0}, {"disk"_fcc, typeid(UnknownBox), 0}, {"moov"_fcc, typeid(UnknownBox), 0},
  };
  for (const TypeRow& row : rows) EXPECT_EQ(MadeClass(items, row.type), row.cls) << std::string(reinterpret_cast<const char*>(&row.type), 4);
}

TEST_F(BoxFactories, UuidAndDataBoxesReadTheirKeyFromTheBody) {
  // For 'data' the key is the first 4 body bytes as one big-endian number, so 01 00 00 01 is
  // 0x01000001 and not code 1. Missing bytes count as 0: the body 00 0f gives 0x000F0000, and an
  // empty body gives key 0, hence DataBox<0>. For 'uuid' the key is 16 bytes. When the type is not
  // the factory's own, nothing is read and a default box comes back.
  struct {
    const char* name;
    IFactory* factory;
    FourCC type;
    std::string body;
    std::type_index cls;
    uint64_t consumed;
    uint32_t code;  // 'data': the type code the box holds
  } cases[] = {
      {"data text", GetDataBoxFactory(), "data"_fcc, "00 00 00 01 00 00 00 00 41", typeid(DataBox<1>), 4, 1},
      {"data jpeg", GetDataBoxFactory(), "data"_fcc, "00 00 00 0d", typeid(DataBox<13>), 4, 13},
      {"data version 1", GetDataBoxFactory(), "data"_fcc, "01 00 00 01", typeid(UnknownDataBox), 4, 0x01000001},
      {"data code 15", GetDataBoxFactory(), "data"_fcc, "00 00 00 0f", typeid(UnknownDataBox), 4, 15},
      {"data short", GetDataBoxFactory(), "data"_fcc, "00 0f", typeid(UnknownDataBox), 2, 0x000F0000},
      {"data empty", GetDataBoxFactory(), "data"_fcc, "", typeid(DataBox<0>), 0, 0},
      {"data factory, other type", GetDataBoxFactory(), "free"_fcc, "00 00 00 01", typeid(DataBox<0>), 0, 0},
      {"uuid memory card", GetGuidBoxFactory(), "uuid"_fcc, "4d 54 53 44 21 d2 4f ce bb 88 69 5c fa c9 c7 40", typeid(MetaDataSampleData), 16, 0},
      {"uuid maker", GetGuidBoxFactory(), "uuid"_fcc, "ba 91 54 7a d2 33 47 74 ac 94 9b 6c 0f 04 59 5c 00", typeid(MetaDataContainerBox), 16, 0},
      {"uuid frame", GetGuidBoxFactory(), "uuid"_fcc, "a0 5b 10 e2 4e a6 47 19 9d 69 08 61 e6 10 ff 2d", typeid(ID3v23MetaDataBox), 16, 0},
      {"uuid user", GetGuidBoxFactory(), "uuid"_fcc, "55 53 4d 54 21 d2 4f ce bb 88 69 5c fa c9 c7 40", typeid(UserSpecificMetaData), 16, 0},
      {"uuid unknown", GetGuidBoxFactory(), "uuid"_fcc, "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10", typeid(UnknownGuidBox), 16, 0},
      {"uuid short", GetGuidBoxFactory(), "uuid"_fcc, "4d 54 53 44 21", typeid(UnknownGuidBox), 5, 0},
      {"uuid factory, other type", GetGuidBoxFactory(), "abcd"_fcc, "4d 54 53 44", typeid(UnknownBox), 0, 0},
      {"box factory", GetBoxFactory(), "uuid"_fcc, "4d 54 53 44", typeid(UnknownBox), 0, 0},
  };
  for (const auto& test : cases) {
    const mp4box_test::Bytes bytes = Hex(test.body);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    IBox* box = nullptr;
    // The return value is the number of bytes really taken, not the key's nominal length: 2 for
    // the two-byte 'data' body and 5 for the short 'uuid'. A caller needs it to know how much of
    // the body is left.
    EXPECT_EQ(test.factory->create(&box, test.type, in), test.consumed) << test.name;
    ASSERT_NE(box, nullptr) << test.name;
    EXPECT_EQ(std::type_index(typeid(*box)), test.cls) << test.name;
    // The position is checked only when bytes remain after the key. A read that runs short can
    // leave the stream failed, and tellg() then returns -1 instead of an offset.
    if (test.consumed < bytes.size()) {
      EXPECT_EQ(uint64_t(in.tellg()), test.consumed) << test.name;  // nothing read beyond the key
    }
    // Only boxes that offer IDataBox have a code to compare. An unknown data box must keep the
    // code it was read with, so that 15 or 0x01000001 is not lost.
    if (auto* data = dynamic_cast<IDataBox*>(box)) {
      EXPECT_EQ(data->dataType(), test.code) << test.name;
    }
    delete box;
  }

  // The GUID of an unknown 'uuid' box in memory order, fields from their big-endian form.
  std::istringstream in(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16));
  IBox* box = nullptr;
  GetGuidBoxFactory()->create(&box, "uuid"_fcc, in);
  // The first three GUID fields are integers, so the bytes 01 02 03 04 must become 0x01020304
  // whatever the host's byte order. Copying them straight into memory on a little-endian machine
  // would give 0x04030201. The last eight bytes are an array and keep their order.
  const GUID expected = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  EXPECT_EQ(static_cast<UnknownGuidBox*>(box)->extendedType, expected);
  delete box;
  // A short key keeps the bytes that came; the rest is 0.
  std::istringstream part(std::string("\x4d\x54\x53\x44\x21", 5));
  GetGuidBoxFactory()->create(&box, "uuid"_fcc, part);
  // Five bytes fill the first field, 4D 54 53 44, and the high half of the second: 21 followed by
  // a missing byte gives 0x2100. The remaining fields stay 0.
  const GUID partial = {0x4D545344, 0x2100, 0, {}};
  EXPECT_EQ(static_cast<UnknownGuidBox*>(box)->extendedType, partial);
  delete box;
}

// Factories make boxes by copying a stored prototype, so a copy that shared data with it would
// leak one file's contents into the next box made.
TEST_F(BoxFactories, BoxesMadeFromOneKeyAreIndependent) {
  // createByKey() takes the key directly and needs no stream. The static_cast relies on the 'stco'
  // class that the table test establishes for this factory.
  auto* first = static_cast<ChunkOffsetBox*>(GetMetaFactory()->createByKey("stco"_fcc));
  first->addOffset(77);
  auto* second = static_cast<ChunkOffsetBox*>(GetMetaFactory()->createByKey("stco"_fcc));
  EXPECT_EQ(second->entryCount, 0u);
  EXPECT_TRUE(second->entries.empty());
  // The prototype must also be unchanged after a box made from it was filled, and the line below
  // checks that create hands out a copy and not the prototype itself.
  EXPECT_TRUE(static_cast<const ChunkOffsetBox*>(GetMetaFactory()->prototype("stco"_fcc))->entries.empty());
  EXPECT_NE(static_cast<const IBox*>(first), GetMetaFactory()->prototype("stco"_fcc));
  delete first;
  delete second;

  // The maker's container comes from the 'uuid' factory by its GUID.
  IBox* maker = GetGuidBoxFactory()->createByKey(kMetaDataContainerGuid);
  ASSERT_NE(dynamic_cast<MetaDataContainerBox*>(maker), nullptr);
  delete maker;

  // Filling the copy of an item leaves the map's prototype empty for the next copy.
  const IBox* artist = GetITunesMetaIdMap()->find("IART"_fcc);
  ASSERT_NE(artist, nullptr);
  auto* copy = static_cast<ContainerBox<"\xA9" "ART"_fcc>*>(CloneBox(const_cast<IBox*>(artist)));
  ASSERT_EQ(copy->children.size(), 1u);
  auto* text = dynamic_cast<DataBox<1>*>(copy->children.front());
  ASSERT_NE(text, nullptr);
  text->payload = {'A', 'b'};
  // A clone that copied only the list of child pointers would show 'A', 'b' here, and deleting
  // both copies would free the same child twice. The clone therefore has to copy the children too.
  auto* again = static_cast<ContainerBox<"\xA9" "ART"_fcc>*>(CloneBox(const_cast<IBox*>(artist)));
  EXPECT_TRUE(static_cast<DataBox<1>*>(again->children.front())->payload.empty());
  delete copy;
  delete again;
}

TEST_F(BoxFactories, MetadataIdMapsHoldTheirPrototypes) {
  const ThreeGPPMetaIdMap* threeGPP = GetThreeGPPMetaIdMap();
  // Seven entries for the seven rows below, so the list is complete.
  ASSERT_EQ(threeGPP->map->size(), 7u);
  const std::pair<uint32_t, std::type_index> assets[] = {
      {"INAM"_fcc, typeid(ThreeGPPAssetMetaBox<"titl"_fcc>)}, {"ISBJ"_fcc, typeid(ThreeGPPAssetMetaBox<"dscp"_fcc>)},
      {"ICOP"_fcc, typeid(ThreeGPPAssetMetaBox<"cprt"_fcc>)}, {"IART"_fcc, typeid(ThreeGPPAssetMetaBox<"perf"_fcc>)},
      {"IGNR"_fcc, typeid(ThreeGPPAssetMetaBox<"gnre"_fcc>)}, {"ISRC"_fcc, typeid(ThreeGPPAssetMetaBox<"albm"_fcc>)},
      {"ICRD"_fcc, typeid(RecordingYearBox)}};
  for (const auto& [id, cls] : assets) {
    const IBox* box = threeGPP->find(id);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(std::type_index(typeid(*box)), cls);
  }
  // These ids are all in the iTunes map further down but have no 3GPP box. find() answers null for
  // them, whereas the factories fall back to an unknown box, so callers have to check.
  for (uint32_t absent : {"IKEY"_fcc, "IAAT"_fcc, "TCOM"_fcc, "ISFT"_fcc, "ICMT"_fcc, "TRCK"_fcc}) EXPECT_EQ(threeGPP->find(absent), nullptr);

  const ITunesMetaIdMap* itunes = GetITunesMetaIdMap();
  ASSERT_EQ(itunes->map->size(), 15u);
  // Each row gives the id, the type of its item, and the item's children in order, with the type
  // code after each 'data'. 'TRCK' alone has code 0. 'gnid' and 'gnxd' share the type '----', so
  // only the text in their 'name' child tells them apart.
  const std::tuple<uint32_t, FourCC, const char*> items[] = {
      {"IART"_fcc, "\xA9" "ART"_fcc, "data1"}, {"IAAT"_fcc, "aART"_fcc, "data1"}, {"TCOM"_fcc, "\xA9" "wrt"_fcc, "data1"},
      {"ICMT"_fcc, "\xA9" "cmt"_fcc, "data1"}, {"ICRD"_fcc, "\xA9" "day"_fcc, "data1"}, {"INAM"_fcc, "\xA9" "nam"_fcc, "data1"},
      {"ISRC"_fcc, "\xA9" "alb"_fcc, "data1"}, {"ISFT"_fcc, "\xA9" "too"_fcc, "data1"}, {"IGNR"_fcc, "\xA9" "gen"_fcc, "data1"},
      {"ICOP"_fcc, "\xA9" "cpy"_fcc, "data1"}, {"ISBJ"_fcc, "\xA9" "des"_fcc, "data1"}, {"IKEY"_fcc, "keyw"_fcc, "data1"},
      {"TRCK"_fcc, "trkn"_fcc, "data0"}, {"gnid"_fcc, "----"_fcc, "mean name data1"}, {"gnxd"_fcc, "----"_fcc, "mean name data1"}};
  for (const auto& [id, type, children] : items) {
    const IBox* item = itunes->find(id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(uint32_t(const_cast<IBox*>(item)->type()), uint32_t(type));
    // Builds a summary such as "mean name data1": the child types separated by spaces, with the
    // code appended to 'data'. Comparing one string checks the number, order and codes of the
    // children together.
    std::string seen;
    for (IBox* child : *dynamic_cast<IContainerBox*>(const_cast<IBox*>(item))->boxes()) {
      const std::u16string t = FourCCText(child->type());
      seen += (seen.empty() ? "" : " ") + std::string(t.begin(), t.end());
      if (auto* data = dynamic_cast<IDataBox*>(child)) {
        seen += std::to_string(data->dataType());
        // Values are filled in on clones, so a prototype holding data would put it into every item
        // made later.
        EXPECT_TRUE(data->data().empty());
      }
    }
    EXPECT_EQ(seen, children);
  }
  // The freeform items' copies: mean, name, data, with the texts.
  IBox* gnid = CloneBox(const_cast<IBox*>(itunes->find("gnid"_fcc)));
  auto& parts = static_cast<ContainerBox<"----"_fcc>*>(gnid)->children;
  ASSERT_EQ(parts.size(), 3u);
  const auto& mean = static_cast<TagBox<"mean"_fcc>*>(parts.front())->payload;
  EXPECT_EQ(std::string(mean.begin(), mean.end()), kITunesFreeformMean);
  const auto& name = static_cast<TagBox<"name"_fcc>*>(*std::next(parts.begin()))->payload;
  EXPECT_EQ(std::string(name.begin(), name.end()), "gnid");
  delete gnid;

  const CoverMimeTypeMap* covers = GetCoverMimeTypeMap();
  ASSERT_EQ(covers->map->size(), 4u);
  // Matching ignores case but takes the whole string: a trailing space or the cut "image/jp" finds
  // nothing, and neither does an empty or null name. Code 0 in a row stands for no prototype,
  // which is unambiguous because the codes in the map are 13, 14 and 27.
  const std::pair<const char16_t*, uint32_t> mimes[] = {
      {u"image/jpg", 13}, {u"image/jpeg", 13}, {u"IMAGE/JPEG", 13}, {u"Image/Png", 14}, {u"image/bmp", 27},
      {u"image/gif", 0}, {u"image/jpg ", 0}, {u"image/jp", 0}, {u"", 0}, {nullptr, 0}};
  for (const auto& [mime, code] : mimes) {
    IDataBox* prototype = covers->find(mime);
    EXPECT_EQ(prototype ? prototype->dataType() : 0u, code);
  }
  // Both JPEG spellings give code 13, yet each has a prototype of its own, which is why the map
  // has four entries for three codes.
  EXPECT_NE(covers->find(u"image/jpg"), covers->find(u"image/jpeg"));
  // The map keeps its prototype; the clone belongs to the caller and keeps the type code.
  IDataBox* png = CloneDataBox(covers->find(u"image/png")->box());
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->dataType(), 14u);
  delete png;
}

// A plain TEST, since it must see the stopped state first. That also depends on earlier tests in
// the same process having shut the factories down, as the fixture's TearDown does.
TEST(BoxFactoryLifecycle, StartUpOnceShutDownAndStartAgain) {
  EXPECT_FALSE(AreBoxFactoriesStarted());
  // While stopped, the getters return null and not an empty factory.
  EXPECT_EQ(GetBoxFactory(), nullptr);
  ShutDownBoxFactories();  // nothing to do

  StartUpBoxFactories();
  ASSERT_TRUE(AreBoxFactoriesStarted());
  BoxFactory* factory = GetBoxFactory();
  // These addresses are kept to show that a second start-up neither rebuilds the objects nor moves
  // the prototypes, so pointers obtained earlier remain valid.
  const IBox* prototype = factory->prototype("moov"_fcc);
  const ITunesMetaIdMap* map = GetITunesMetaIdMap();
  // Starts are not counted: the single shut-down below ends both of them. Code that starts the
  // factories a second time must not expect them to survive someone else's shut-down.
  StartUpBoxFactories();  // builds nothing new, fills nothing twice
  EXPECT_EQ(GetBoxFactory(), factory);
  EXPECT_EQ(factory->prototype("moov"_fcc), prototype);
  EXPECT_EQ(factory->prototypeCount(), 34u);
  EXPECT_EQ(GetITunesMetaIdMap(), map);
  EXPECT_EQ(map->map->size(), 15u);

  // Boxes made before the shut-down outlive it.
  IBox* made = GetITunesReadFactory()->createByKey("----"_fcc);
  ShutDownBoxFactories();
  EXPECT_FALSE(AreBoxFactoriesStarted());
  // The getters return unrelated pointer types; casting to const void* lets one list hold them
  // all. Every one must be null, so that no stale pointer survives the shut-down.
  for (const void* gone : {static_cast<const void*>(GetReadMetaFactory()), static_cast<const void*>(GetMetaFactory()),
                           static_cast<const void*>(GetBoxFactory()), static_cast<const void*>(GetITunesReadFactory()),
                           static_cast<const void*>(GetGuidBoxFactory()), static_cast<const void*>(GetDataBoxFactory()),
                           static_cast<const void*>(GetThreeGPPMetaIdMap()), static_cast<const void*>(GetITunesMetaIdMap()),
                           static_cast<const void*>(GetCoverMimeTypeMap())})
    EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(made->type(), "----"_fcc);
  delete made;

  // A restart must rebuild everything in full, so the counts are compared again, this time with
  // the 'uuid' and 'data' factories included.
  StartUpBoxFactories();
  ASSERT_TRUE(AreBoxFactoriesStarted());
  EXPECT_EQ(GetBoxFactory()->prototypeCount(), 34u);
  EXPECT_EQ(GetGuidBoxFactory()->prototypeCount(), 4u);
  EXPECT_EQ(GetDataBoxFactory()->prototypeCount(), 11u);
  IBox* box = GetBoxFactory()->createByKey("moov"_fcc);
  EXPECT_EQ(typeid(*box), typeid(ContainerBox<"moov"_fcc>));
  delete box;
  // The second call finds nothing left to free and must do no harm. The test ends in the stopped
  // state it began with.
  ShutDownBoxFactories();
  ShutDownBoxFactories();
}
