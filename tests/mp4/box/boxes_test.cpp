// The box classes: the FourCC of every class and the visit it dispatches to, the defaults of new
// boxes, ownership of trees deleted through any interface, the chunk-offset tables, the 'uuid'
// classes' extended types and the default walk of the visitor base.
#include <map>
#include <sstream>
#include <typeinfo>

#include "mp4/box/boxclasses.h"
#include "mp4/box/mp4bytes.h"
#include "mp4/box/mp4common.h"
#include "mp4box_fixture.h"

using namespace mp4box_test;
using namespace fileutil;

namespace {

// Records the overload each box reached and walks on as the visitor base does.
class Recorder : public BoxVisitor {
 public:
  // Runs parallel to `boxes`: entry i of both belongs to the same visit, in the order the visits
  // happened.
  std::vector<std::string> seen;
  // Borrowed pointers. The recorder deletes nothing, and they dangle once the tree is deleted.
  std::vector<IBox*> boxes;

  // The pattern of each overload here: record first, then call the base, so a parent comes before
  // its children in `seen`. The qualified call is not virtual, so it reaches the base's own walk
  // instead of recursing into this override. Leaving it out would end the walk at this box.
  void visit(PNGSampleEntryBox* box) override {
    Seen(box, "PNGSampleEntryBox");
    BoxVisitor::visit(box);
  }
  void visit(MetaDataSampleTableBox* box) override {
    Seen(box, "MetaDataSampleTableBox");
    BoxVisitor::visit(box);
  }
  void visit(MetaDataSampleManagerHeaderBox* box) override {
    Seen(box, "MetaDataSampleManagerHeaderBox");
    BoxVisitor::visit(box);
  }
  void visit(MetaDataBox* box) override {
    Seen(box, "MetaDataBox");
    BoxVisitor::visit(box);
  }
  void visit(MetaTypeDefinitionBox* box) override {
    Seen(box, "MetaTypeDefinitionBox");
    BoxVisitor::visit(box);
  }
  void visit(MetaDataSampleData* box) override {
    Seen(box, "MetaDataSampleData");
    BoxVisitor::visit(box);
  }
  // Each FourCC makes ContainerBox a separate type with its own overload, so the label carries the
  // code to tell them apart.
  void visit(ContainerBox<"MTSM"_fcc>* box) override {
    Seen(box, "ContainerBox<'MTSM'>");
    BoxVisitor::visit(box);
  }
  void visit(ID3v23MetaDataBox* box) override {
    Seen(box, "ID3v23MetaDataBox");
    BoxVisitor::visit(box);
  }
  void visit(MetaDataContainerBox* box) override {
    Seen(box, "MetaDataContainerBox");
    BoxVisitor::visit(box);
  }
  void visit(UserSpecificMetaData* box) override {
    Seen(box, "UserSpecificMetaData");
    BoxVisitor::visit(box);
  }
  void visit(UnknownGuidBox* box) override {
    Seen(box, "UnknownGuidBox");
    BoxVisitor::visit(box);
  }
  void visit(TagBox<"name"_fcc>* box) override {
    Seen(box, "TagBox<'name'>");
    BoxVisitor::visit(box);
  }
  void visit(TagBox<"mean"_fcc>* box) override {
    Seen(box, "TagBox<'mean'>");
    BoxVisitor::visit(box);
  }
  void visit(UrlBox* box) override {
    Seen(box, "UrlBox");
    BoxVisitor::visit(box);
  }
  void visit(DataReferenceBox* box) override {
    Seen(box, "DataReferenceBox");
    BoxVisitor::visit(box);
  }
  void visit(SoundMediaInfoHeaderBox* box) override {
    Seen(box, "SoundMediaInfoHeaderBox");
    BoxVisitor::visit(box);
  }
  void visit(MediaHeaderBox* box) override {
    Seen(box, "MediaHeaderBox");
    BoxVisitor::visit(box);
  }
  void visit(TrackHeaderBox* box) override {
    Seen(box, "TrackHeaderBox");
    BoxVisitor::visit(box);
  }
  void visit(MovieHeaderBox* box) override {
    Seen(box, "MovieHeaderBox");
    BoxVisitor::visit(box);
  }
  void visit(FreeBox* box) override {
    Seen(box, "FreeBox");
    BoxVisitor::visit(box);
  }
  void visit(ID3v2MetaBox* box) override {
    Seen(box, "ID3v2MetaBox");
    BoxVisitor::visit(box);
  }
  void visit(RecordingYearBox* box) override {
    Seen(box, "RecordingYearBox");
    BoxVisitor::visit(box);
  }
  // 'gnre' exists both as this class and as a ContainerBox. The two report the same type(), so
  // only the overload reached tells them apart.
  void visit(ThreeGPPAssetMetaBox<"albm"_fcc>* box) override {
    Seen(box, "ThreeGPPAssetMetaBox<'albm'>");
    BoxVisitor::visit(box);
  }
  void visit(ThreeGPPAssetMetaBox<"gnre"_fcc>* box) override {
    Seen(box, "ThreeGPPAssetMetaBox<'gnre'>");
    BoxVisitor::visit(box);
  }
  void visit(ThreeGPPAssetMetaBox<"perf"_fcc>* box) override {
    Seen(box, "ThreeGPPAssetMetaBox<'perf'>");
    BoxVisitor::visit(box);
  }
  void visit(ThreeGPPAssetMetaBox<"cprt"_fcc>* box) override {
    Seen(box, "ThreeGPPAssetMetaBox<'cprt'>");
    BoxVisitor::visit(box);
  }
  void visit(ThreeGPPAssetMetaBox<"dscp"_fcc>* box) override {
    Seen(box, "ThreeGPPAssetMetaBox<'dscp'>");
    BoxVisitor::visit(box);
  }
  void visit(ThreeGPPAssetMetaBox<"titl"_fcc>* box) override {
    Seen(box, "ThreeGPPAssetMetaBox<'titl'>");
    BoxVisitor::visit(box);
  }
  // The template argument is the number that dataType() reports. The DataBox classes share the
  // FourCC 'data', so the label has to name the number.
  void visit(DataBox<27>* box) override {
    Seen(box, "DataBox<27>");
    BoxVisitor::visit(box);
  }
  void visit(DataBox<24>* box) override {
    Seen(box, "DataBox<24>");
    BoxVisitor::visit(box);
  }
  void visit(DataBox<23>* box) override {
    Seen(box, "DataBox<23>");
    BoxVisitor::visit(box);
  }
  void visit(DataBox<22>* box) override {
    Seen(box, "DataBox<22>");
    BoxVisitor::visit(box);
  }
  void visit(DataBox<21>* box) override {
    Seen(box, "DataBox<21>");
    BoxVisitor::visit(box);
  }
  void visit(DataBox<14>* box) override {
    Seen(box, "DataBox<14>");
    BoxVisitor::visit(box);
  }
  void visit(DataBox<13>* box) override {
    Seen(box, "DataBox<13>");
    BoxVisitor::visit(box);
  }
  void visit(DataBox<3>* box) override {
    Seen(box, "DataBox<3>");
    BoxVisitor::visit(box);
  }
  void visit(DataBox<2>* box) override {
    Seen(box, "DataBox<2>");
    BoxVisitor::visit(box);
  }
  void visit(DataBox<1>* box) override {
    Seen(box, "DataBox<1>");
    BoxVisitor::visit(box);
  }
  void visit(DataBox<0>* box) override {
    Seen(box, "DataBox<0>");
    BoxVisitor::visit(box);
  }
  // Takes its data type number at run time, as in UnknownDataBox(99), so one overload serves
  // whatever number it holds.
  void visit(UnknownDataBox* box) override {
    Seen(box, "UnknownDataBox");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"----"_fcc>* box) override {
    Seen(box, "ContainerBox<'----'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"dinf"_fcc>* box) override {
    Seen(box, "ContainerBox<'dinf'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"trkn"_fcc>* box) override {
    Seen(box, "ContainerBox<'trkn'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"keyw"_fcc>* box) override {
    Seen(box, "ContainerBox<'keyw'>");
    BoxVisitor::visit(box);
  }
  // The literal is split because a hex escape takes as many hex digits as follow: in "\xA9des" the
  // 'd' and 'e' would become part of the escape. The label spells the byte 0xA9 as (c) to stay in
  // ASCII.
  void visit(ContainerBox<"\xA9" "des"_fcc>* box) override {
    Seen(box, "ContainerBox<'(c)des'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"\xA9" "cpy"_fcc>* box) override {
    Seen(box, "ContainerBox<'(c)cpy'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"gnre"_fcc>* box) override {
    Seen(box, "ContainerBox<'gnre'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"\xA9" "gen"_fcc>* box) override {
    Seen(box, "ContainerBox<'(c)gen'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"\xA9" "too"_fcc>* box) override {
    Seen(box, "ContainerBox<'(c)too'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"\xA9" "alb"_fcc>* box) override {
    Seen(box, "ContainerBox<'(c)alb'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"\xA9" "nam"_fcc>* box) override {
    Seen(box, "ContainerBox<'(c)nam'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"\xA9" "day"_fcc>* box) override {
    Seen(box, "ContainerBox<'(c)day'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"\xA9" "cmt"_fcc>* box) override {
    Seen(box, "ContainerBox<'(c)cmt'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"\xA9" "wrt"_fcc>* box) override {
    Seen(box, "ContainerBox<'(c)wrt'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"aART"_fcc>* box) override {
    Seen(box, "ContainerBox<'aART'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"\xA9" "ART"_fcc>* box) override {
    Seen(box, "ContainerBox<'(c)ART'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"covr"_fcc>* box) override {
    Seen(box, "ContainerBox<'covr'>");
    BoxVisitor::visit(box);
  }
  void visit(Mpeg4AudioSampleEntry* box) override {
    Seen(box, "Mpeg4AudioSampleEntry");
    BoxVisitor::visit(box);
  }
  void visit(InitialObjectDescriptorBox* box) override {
    Seen(box, "InitialObjectDescriptorBox");
    BoxVisitor::visit(box);
  }
  void visit(ElementaryStreamDescriptorBox* box) override {
    Seen(box, "ElementaryStreamDescriptorBox");
    BoxVisitor::visit(box);
  }
  void visit(SampleDescriptionBox* box) override {
    Seen(box, "SampleDescriptionBox");
    BoxVisitor::visit(box);
  }
  void visit(SampleToChunkBox* box) override {
    Seen(box, "SampleToChunkBox");
    BoxVisitor::visit(box);
  }
  void visit(SampleSizeBox* box) override {
    Seen(box, "SampleSizeBox");
    BoxVisitor::visit(box);
  }
  void visit(TimeToSampleBox* box) override {
    Seen(box, "TimeToSampleBox");
    BoxVisitor::visit(box);
  }
  void visit(ChunkLargeOffsetBox* box) override {
    Seen(box, "ChunkLargeOffsetBox");
    BoxVisitor::visit(box);
  }
  void visit(ChunkOffsetBox* box) override {
    Seen(box, "ChunkOffsetBox");
    BoxVisitor::visit(box);
  }
  void visit(MediaHandlerReferenceBox* box) override {
    Seen(box, "MediaHandlerReferenceBox");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"ilst"_fcc>* box) override {
    Seen(box, "ContainerBox<'ilst'>");
    BoxVisitor::visit(box);
  }
  void visit(MetaBox* box) override {
    Seen(box, "MetaBox");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"stbl"_fcc>* box) override {
    Seen(box, "ContainerBox<'stbl'>");
    BoxVisitor::visit(box);
  }
  void visit(MediaDataBox* box) override {
    Seen(box, "MediaDataBox");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"minf"_fcc>* box) override {
    Seen(box, "ContainerBox<'minf'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"mdia"_fcc>* box) override {
    Seen(box, "ContainerBox<'mdia'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"trak"_fcc>* box) override {
    Seen(box, "ContainerBox<'trak'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"moov"_fcc>* box) override {
    Seen(box, "ContainerBox<'moov'>");
    BoxVisitor::visit(box);
  }
  void visit(ContainerBox<"udta"_fcc>* box) override {
    Seen(box, "ContainerBox<'udta'>");
    BoxVisitor::visit(box);
  }
  // Also receives boxes of classes derived from UnknownBox that leave accept alone, such as
  // CountedBox below, which therefore appears in a walk as "UnknownBox".
  void visit(UnknownBox* box) override {
    Seen(box, "UnknownBox");
    BoxVisitor::visit(box);
  }
  void visit(FileTypeBox* box) override {
    Seen(box, "FileTypeBox");
    BoxVisitor::visit(box);
  }


 private:
  // Taking IBox* converts each concrete pointer to the same interface, so the stored address can
  // be compared with the IBox* on which accept was called.
  void Seen(IBox* box, const char* name) {
    seen.push_back(name);
    boxes.push_back(box);
  }
};

// One expectation per class. `make` returns a new box that the caller must delete, and `overload`
// is the exact label the Recorder writes for it.
struct Row {
  const char* text;
  uint32_t value;
  // A plain function pointer, so the lambdas in the table capture nothing. Each casts its result
  // to IBox* because the lambda's return type must match this one exactly; a pointer to the
  // derived class would not convert.
  IBox* (*make)();
  const char* overload;
};

}  // namespace

// Every class of the library: its FourCC as text and as number, what type() reports, and the
// visit overload its accept calls.
TEST(Mp4Boxes, EveryClassHasItsTypeAndItsVisit) {
  // The numbers hold the first character in the lowest byte. For "ftyp" the bytes 66 74 79 70 give
  // 0x70797466, which is 1887007846. Classes that share a code, such as the 'data' and 'uuid'
  // ones, repeat the number and differ in the overload.
  const Row rows[] = {
      {"ftyp", 1887007846u, [] { return static_cast<IBox*>(new FileTypeBox); }, "FileTypeBox"},
      {"free", 1701147238u, [] { return static_cast<IBox*>(new FreeBox); }, "FreeBox"},
      {"mdat", 1952539757u, [] { return static_cast<IBox*>(new MediaDataBox); }, "MediaDataBox"},
      {"moov", 1987014509u, [] { return static_cast<IBox*>(new ContainerBox<"moov"_fcc>); }, "ContainerBox<'moov'>"},
      {"mvhd", 1684567661u, [] { return static_cast<IBox*>(new MovieHeaderBox); }, "MovieHeaderBox"},
      {"trak", 1801548404u, [] { return static_cast<IBox*>(new ContainerBox<"trak"_fcc>); }, "ContainerBox<'trak'>"},
      {"tkhd", 1684564852u, [] { return static_cast<IBox*>(new TrackHeaderBox); }, "TrackHeaderBox"},
      {"mdia", 1634296941u, [] { return static_cast<IBox*>(new ContainerBox<"mdia"_fcc>); }, "ContainerBox<'mdia'>"},
      {"mdhd", 1684563053u, [] { return static_cast<IBox*>(new MediaHeaderBox); }, "MediaHeaderBox"},
      {"hdlr", 1919706216u, [] { return static_cast<IBox*>(new MediaHandlerReferenceBox); }, "MediaHandlerReferenceBox"},
      {"minf", 1718511981u, [] { return static_cast<IBox*>(new ContainerBox<"minf"_fcc>); }, "ContainerBox<'minf'>"},
      {"smhd", 1684565363u, [] { return static_cast<IBox*>(new SoundMediaInfoHeaderBox); }, "SoundMediaInfoHeaderBox"},
      {"dinf", 1718511972u, [] { return static_cast<IBox*>(new ContainerBox<"dinf"_fcc>); }, "ContainerBox<'dinf'>"},
      {"dref", 1717924452u, [] { return static_cast<IBox*>(new DataReferenceBox); }, "DataReferenceBox"},
      {"url ", 543978101u, [] { return static_cast<IBox*>(new UrlBox); }, "UrlBox"},
      {"stbl", 1818391667u, [] { return static_cast<IBox*>(new ContainerBox<"stbl"_fcc>); }, "ContainerBox<'stbl'>"},
      {"stsd", 1685288051u, [] { return static_cast<IBox*>(new SampleDescriptionBox); }, "SampleDescriptionBox"},
      {"mp4a", 1630826605u, [] { return static_cast<IBox*>(new Mpeg4AudioSampleEntry); }, "Mpeg4AudioSampleEntry"},
      {"PNG ", 541544016u, [] { return static_cast<IBox*>(new PNGSampleEntryBox); }, "PNGSampleEntryBox"},
      {"esds", 1935962981u, [] { return static_cast<IBox*>(new ElementaryStreamDescriptorBox); }, "ElementaryStreamDescriptorBox"},
      {"iods", 1935961961u, [] { return static_cast<IBox*>(new InitialObjectDescriptorBox); }, "InitialObjectDescriptorBox"},
      {"stts", 1937011827u, [] { return static_cast<IBox*>(new TimeToSampleBox); }, "TimeToSampleBox"},
      {"stsz", 2054386803u, [] { return static_cast<IBox*>(new SampleSizeBox); }, "SampleSizeBox"},
      {"stsc", 1668510835u, [] { return static_cast<IBox*>(new SampleToChunkBox); }, "SampleToChunkBox"},
      {"stco", 1868788851u, [] { return static_cast<IBox*>(new ChunkOffsetBox); }, "ChunkOffsetBox"},
      {"co64", 875982691u, [] { return static_cast<IBox*>(new ChunkLargeOffsetBox); }, "ChunkLargeOffsetBox"},
      {"udta", 1635017845u, [] { return static_cast<IBox*>(new ContainerBox<"udta"_fcc>); }, "ContainerBox<'udta'>"},
      {"meta", 1635018093u, [] { return static_cast<IBox*>(new MetaBox); }, "MetaBox"},
      {"ID32", 842220617u, [] { return static_cast<IBox*>(new ID3v2MetaBox); }, "ID3v2MetaBox"},
      {"ilst", 1953721449u, [] { return static_cast<IBox*>(new ContainerBox<"ilst"_fcc>); }, "ContainerBox<'ilst'>"},
      {"covr", 1920364387u, [] { return static_cast<IBox*>(new ContainerBox<"covr"_fcc>); }, "ContainerBox<'covr'>"},
      {"----", 757935405u, [] { return static_cast<IBox*>(new ContainerBox<"----"_fcc>); }, "ContainerBox<'----'>"},
      {"\xA9" "nam", 1835101865u, [] { return static_cast<IBox*>(new ContainerBox<"\xA9" "nam"_fcc>); }, "ContainerBox<'(c)nam'>"},
      {"\xA9" "ART", 1414676905u, [] { return static_cast<IBox*>(new ContainerBox<"\xA9" "ART"_fcc>); }, "ContainerBox<'(c)ART'>"},
      {"aART", 1414676833u, [] { return static_cast<IBox*>(new ContainerBox<"aART"_fcc>); }, "ContainerBox<'aART'>"},
      {"\xA9" "wrt", 1953658793u, [] { return static_cast<IBox*>(new ContainerBox<"\xA9" "wrt"_fcc>); }, "ContainerBox<'(c)wrt'>"},
      {"\xA9" "cmt", 1953325993u, [] { return static_cast<IBox*>(new ContainerBox<"\xA9" "cmt"_fcc>); }, "ContainerBox<'(c)cmt'>"},
      {"\xA9" "day", 2036425897u, [] { return static_cast<IBox*>(new ContainerBox<"\xA9" "day"_fcc>); }, "ContainerBox<'(c)day'>"},
      {"\xA9" "alb", 1651270057u, [] { return static_cast<IBox*>(new ContainerBox<"\xA9" "alb"_fcc>); }, "ContainerBox<'(c)alb'>"},
      {"\xA9" "too", 1869575337u, [] { return static_cast<IBox*>(new ContainerBox<"\xA9" "too"_fcc>); }, "ContainerBox<'(c)too'>"},
      {"\xA9" "gen", 1852139433u, [] { return static_cast<IBox*>(new ContainerBox<"\xA9" "gen"_fcc>); }, "ContainerBox<'(c)gen'>"},
      {"gnre", 1701998183u, [] { return static_cast<IBox*>(new ContainerBox<"gnre"_fcc>); }, "ContainerBox<'gnre'>"},
      {"gnre", 1701998183u, [] { return static_cast<IBox*>(new ThreeGPPAssetMetaBox<"gnre"_fcc>); }, "ThreeGPPAssetMetaBox<'gnre'>"},
      {"\xA9" "cpy", 2037408681u, [] { return static_cast<IBox*>(new ContainerBox<"\xA9" "cpy"_fcc>); }, "ContainerBox<'(c)cpy'>"},
      {"\xA9" "des", 1936024745u, [] { return static_cast<IBox*>(new ContainerBox<"\xA9" "des"_fcc>); }, "ContainerBox<'(c)des'>"},
      {"keyw", 2004444523u, [] { return static_cast<IBox*>(new ContainerBox<"keyw"_fcc>); }, "ContainerBox<'keyw'>"},
      {"trkn", 1852535412u, [] { return static_cast<IBox*>(new ContainerBox<"trkn"_fcc>); }, "ContainerBox<'trkn'>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new DataBox<0>); }, "DataBox<0>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new DataBox<1>); }, "DataBox<1>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new DataBox<2>); }, "DataBox<2>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new DataBox<3>); }, "DataBox<3>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new DataBox<13>); }, "DataBox<13>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new DataBox<14>); }, "DataBox<14>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new DataBox<21>); }, "DataBox<21>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new DataBox<22>); }, "DataBox<22>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new DataBox<23>); }, "DataBox<23>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new DataBox<24>); }, "DataBox<24>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new DataBox<27>); }, "DataBox<27>"},
      {"data", 1635017060u, [] { return static_cast<IBox*>(new UnknownDataBox); }, "UnknownDataBox"},
      {"mean", 1851876717u, [] { return static_cast<IBox*>(new TagBox<"mean"_fcc>); }, "TagBox<'mean'>"},
      {"name", 1701667182u, [] { return static_cast<IBox*>(new TagBox<"name"_fcc>); }, "TagBox<'name'>"},
      {"titl", 1819568500u, [] { return static_cast<IBox*>(new ThreeGPPAssetMetaBox<"titl"_fcc>); }, "ThreeGPPAssetMetaBox<'titl'>"},
      {"dscp", 1885565796u, [] { return static_cast<IBox*>(new ThreeGPPAssetMetaBox<"dscp"_fcc>); }, "ThreeGPPAssetMetaBox<'dscp'>"},
      {"cprt", 1953656931u, [] { return static_cast<IBox*>(new ThreeGPPAssetMetaBox<"cprt"_fcc>); }, "ThreeGPPAssetMetaBox<'cprt'>"},
      {"perf", 1718773104u, [] { return static_cast<IBox*>(new ThreeGPPAssetMetaBox<"perf"_fcc>); }, "ThreeGPPAssetMetaBox<'perf'>"},
      {"albm", 1835166817u, [] { return static_cast<IBox*>(new ThreeGPPAssetMetaBox<"albm"_fcc>); }, "ThreeGPPAssetMetaBox<'albm'>"},
      {"yrrc", 1668444793u, [] { return static_cast<IBox*>(new RecordingYearBox); }, "RecordingYearBox"},
      {"uuid", 1684632949u, [] { return static_cast<IBox*>(new MetaDataContainerBox); }, "MetaDataContainerBox"},
      {"uuid", 1684632949u, [] { return static_cast<IBox*>(new UnknownGuidBox); }, "UnknownGuidBox"},
      {"uuid", 1684632949u, [] { return static_cast<IBox*>(new ID3v23MetaDataBox); }, "ID3v23MetaDataBox"},
      {"uuid", 1684632949u, [] { return static_cast<IBox*>(new UserSpecificMetaData); }, "UserSpecificMetaData"},
      {"uuid", 1684632949u, [] { return static_cast<IBox*>(new MetaDataSampleData); }, "MetaDataSampleData"},
      {"MTSM", 1297306701u, [] { return static_cast<IBox*>(new ContainerBox<"MTSM"_fcc>); }, "ContainerBox<'MTSM'>"},
      {"MTDT", 1413764173u, [] { return static_cast<IBox*>(new MetaDataBox); }, "MetaDataBox"},
      {"MTDF", 1178883149u, [] { return static_cast<IBox*>(new MetaTypeDefinitionBox); }, "MetaTypeDefinitionBox"},
      {"MTHD", 1145590861u, [] { return static_cast<IBox*>(new MetaDataSampleManagerHeaderBox); }, "MetaDataSampleManagerHeaderBox"},
      {"MDST", 1414743117u, [] { return static_cast<IBox*>(new MetaDataSampleTableBox); }, "MetaDataSampleTableBox"},
  };
  // Keyed by label, so its size is the number of different overloads reached, which the last check
  // of the test uses.
  std::map<std::string, int> overloads;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.overload);
    // The code is checked twice against the same number: as built from text here, and as reported
    // by a new box through type() below.
    EXPECT_EQ(uint32_t(FourCC(row.text)), row.value);
    IBox* box = row.make();
    EXPECT_EQ(uint32_t(box->type()), row.value);
    // A fresh recorder for each row, so that front() is the visit of this row's box and not one
    // left from an earlier row.
    Recorder recorder;
    box->accept(recorder);
    // Must be an ASSERT: front() on an empty vector is undefined, so the test has to stop here if
    // accept called no visit.
    ASSERT_FALSE(recorder.seen.empty());
    // The first entry is the box itself, since recording comes before the walk; visits to
    // children, if there were any, would come later.
    EXPECT_EQ(recorder.seen.front(), row.overload);
    EXPECT_EQ(recorder.boxes.front(), box);
    ++overloads[recorder.seen.front()];
    // Deleted through IBox*, so each row also runs its class's destructor by way of the interface.
    delete box;
  }
  // Tested apart from the table because its type is a constructor argument and not fixed by the
  // class. Comparing the whole vector also shows that accept leads to no second visit.
  UnknownBox unknown(FourCC("abcd"));
  EXPECT_EQ(unknown.type(), FourCC('a', 'b', 'c', 'd'));
  Recorder recorder;
  unknown.accept(recorder);
  EXPECT_EQ(recorder.seen, std::vector<std::string>{"UnknownBox"});
  // The table reaches 77 different overloads and UnknownBox is the one added, which matches the 78
  // overloads of Recorder. A new box class needs an overload there, a row above and a higher
  // number here.
  EXPECT_EQ(overloads.size() + 1, 78u);  // every overload reached by exactly one class
}

TEST(Mp4Boxes, FourCCTextAndValidity) {
  EXPECT_EQ(uint32_t(FourCC("mp4a")), 1630826605u);
  // The literal puts 'm' (6D) in the lowest byte and 'a' (61) in the highest; 0x6134706D is the
  // same value as 1630826605 in the check before.
  EXPECT_EQ(uint32_t("mp4a"_fcc), 0x6134706Du);
  // Text shorter than four characters fills from the low byte and leaves the rest zero: "ab" gives
  // 0x6261.
  EXPECT_EQ(uint32_t(FourCC("ab")), uint32_t('a' | 'b' << 8));
  // The cast selects the constructor from text; a null pointer gives the zero code and is not
  // read.
  EXPECT_EQ(uint32_t(FourCC(static_cast<const char*>(nullptr))), 0u);
  // Pins the order as unsigned. Compared as signed numbers, 0x80000000 would be negative and sort
  // before 1.
  EXPECT_TRUE(FourCCCmp()(FourCC(1u), FourCC(0x80000000u)));
  // Text form and validity go together: a valid code is written as its characters, an invalid one
  // as four lowercase hex bytes, lowest byte first, so 1 becomes "01 00 00 00". One bad character
  // switches the whole code to hex, as "T_T2" shows. The ID3 test is stricter: "TIT2" passes,
  // while "tit2" is valid only as a FourCC.
  struct {
    FourCC code;
    const char16_t* text;
    bool valid, id3;
  } cases[] = {{"\xA9nam"_fcc, u"\u00A9nam", true, false},
               {FourCC(1u), u"01 00 00 00", false, false},
               {FourCC('a', 'b', 'c', char(0xC0)), u"61 62 63 c0", false, false},
               {"TIT2"_fcc, u"TIT2", true, true},
               {"tit2"_fcc, u"tit2", true, false},
               {"url "_fcc, u"url ", true, false},
               {"----"_fcc, u"----", true, false},
               {"T_T2"_fcc, u"54 5f 54 32", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(FourCC(c.code) ? "" : "zero"));
    EXPECT_EQ(FourCCText(c.code), c.text);
    EXPECT_EQ(c.code.isValid(), c.valid);
    EXPECT_EQ(c.code.isValidId3(), c.id3);
    // The stream writer must give the same text as FourCCText, so both are held to the one
    // expected string.
    std::basic_ostringstream<char16_t> wide;
    WriteFourCCText(wide, c.code);
    EXPECT_EQ(wide.str(), c.text);
  }
  // A narrow stream gets the byte 0xA9 as it is, not as a UTF-8 pair. The second write follows
  // with no separator, which is why "ART" and "01" touch in the expected text.
  std::ostringstream narrow;
  WriteFourCCText(narrow, "\xA9" "ART"_fcc);
  WriteFourCCText(narrow, FourCC(1u));
  EXPECT_EQ(narrow.str(), "\xA9" "ART01 00 00 00");
}

// New boxes: the header classes' defaults, the current time in both time fields, 'url ' flags,
// 'PNG ' visual defaults; nothing else starts other than zero or empty.
TEST(Mp4Boxes, DefaultsOfNewBoxes) {
  std::string now;
  ASSERT_EQ(Shell("date -u +%s", &now), 0);
  // Converts from the Unix epoch of 1970 to the MP4 epoch of 1904: 24107 days of 86400 seconds are
  // 2082844800.
  const uint64_t clock = std::stoull(now) + 2082844800ull;
  // The smaller value is taken from the larger because an unsigned difference would wrap. One
  // second is allowed for the clock ticking between the two readings.
  EXPECT_LE(CurrentMp4Time() > clock ? CurrentMp4Time() - clock : clock - CurrentMp4Time(), 1u);

  MovieHeaderBox mvhd;
  EXPECT_EQ(mvhd.versionAndFlags, 0u);
  EXPECT_EQ(mvhd.creationTime, mvhd.modificationTime);
  // The box was made before this reading, so the difference counts forward and stays at 0 or 1.
  // The current time is cut to 32 bits for the comparison.
  EXPECT_LE(uint32_t(CurrentMp4Time()) - mvhd.creationTime, 1u);
  // Fixed-point numbers: the rate is 16.16 and the volume 8.8, so both stand for 1.0.
  EXPECT_EQ(mvhd.rate, 0x00010000u);
  EXPECT_EQ(mvhd.volume, 0x0100);
  EXPECT_EQ(mvhd.matrix, kUnityMatrix);
  // Adding the fields lets one check cover them: a single field that is not zero makes the sum
  // non-zero.
  EXPECT_EQ(mvhd.timeScale + mvhd.duration + mvhd.nextTrackId, 0u);

  TrackHeaderBox tkhd;
  // 7 is 1 + 2 + 4, the track header flags for enabled, used in the movie and used in the preview.
  EXPECT_EQ(tkhd.versionAndFlags, 7u);
  EXPECT_EQ(tkhd.creationTime, tkhd.modificationTime);
  EXPECT_EQ(tkhd.volume, 0x0100);
  EXPECT_EQ(tkhd.matrix, kUnityMatrix);
  EXPECT_EQ(tkhd.trackId + tkhd.width + tkhd.height + tkhd.layer, 0u);

  MediaHeaderBox mdhd;
  // The language code "und", packed as three 5-bit letters, each less 0x60: 21, 14 and 4 give
  // 0x5400 + 0x1C0 + 4 = 0x55C4.
  EXPECT_EQ(mdhd.language, 0x55C4);
  EXPECT_EQ(mdhd.creationTime, mdhd.modificationTime);

  UrlBox url;
  // In a 'url ' box flag 1 says that the media data is in the same file, so no location is needed
  // and the payload is empty.
  EXPECT_EQ(url.versionAndFlags, 1u);
  EXPECT_TRUE(url.payload.empty());

  PNGSampleEntryBox png;
  EXPECT_EQ(png.frameCount, 1);
  EXPECT_EQ(png.depth, 24);
  EXPECT_EQ(png.preDefined2, -1);
  // 72 dots per inch in 16.16 fixed point: 0x48 is 72.
  EXPECT_EQ(png.horizResolution, 0x00480000u);
  EXPECT_EQ(png.vertResolution, 0x00480000u);
  EXPECT_EQ(png.width + png.height + png.dataReferenceIndex, 0);

  Mpeg4AudioSampleEntry mp4a;
  EXPECT_EQ(mp4a.channelCount + mp4a.sampleSize + mp4a.sampleRate + mp4a.reserved, 0u);
  MediaHandlerReferenceBox hdlr;
  EXPECT_EQ(uint32_t(hdlr.handlerType), 0u);
  EXPECT_TRUE(hdlr.name.empty());
  ID3v2MetaBox id32;
  // The tag here and the descriptor below are separate objects held by pointer. A new box has none
  // until one is assigned, as BuildTree does.
  EXPECT_EQ(id32.tag, nullptr);
  EXPECT_EQ(id32.language, 0);
  ElementaryStreamDescriptorBox esds;
  EXPECT_EQ(esds.descriptor, nullptr);
  esds::InitialObjectDescriptor iod;
  // By the MPEG-4 layout the top ten bits are the identifier, here 1, followed by two clear flags
  // and four reserved bits set to one: 0x40 + 0x0F = 0x4F.
  EXPECT_EQ(iod.objectDescriptorWord, 0x004F);
  EXPECT_EQ(iod.tag(), 16);

  // The text becomes the payload byte for byte, with no terminating zero.
  TagBox<"name"_fcc> name("abc");
  EXPECT_EQ(name.payload, (Bytes{'a', 'b', 'c'}));
  UnknownDataBox other(99);
  EXPECT_EQ(other.dataType(), 99u);
  // The payload is filled in on purpose: the size and position values checked at the end of the
  // test stay zero, so assigning bytes does not update them.
  DataBox<14> png14;
  png14.payload = {1, 2, 3};
  EXPECT_EQ(png14.dataType(), 14u);
  // box() leads from the data interface back to the same object as an IBox.
  EXPECT_EQ(png14.box(), static_cast<IBox*>(&png14));
  EXPECT_EQ(png14.size() + png14.position() + png14.newSize() + png14.newPosition() + png14.bytesRead(), 0u);
}

// The 'uuid' classes carry their extended types (their file form as the container and frame
// boxes store it); an unknown one keeps what it was given.
TEST(Mp4Boxes, GuidClassesCarryTheirExtendedTypes) {
  // The table owns its boxes; each is deleted at the end of its turn in the loop. In the last row
  // 0x0000ABCD, 1 and 2 become 00 00 AB CD, 00 01 and 00 02, so the integer fields are written
  // high byte first, and the eight trailing bytes keep their order.
  struct {
    IBox* box;
    const char* bytes;
    const char16_t* text;
  } cases[] = {
      {new MetaDataContainerBox, "BA 91 54 7A D2 33 47 74 AC 94 9B 6C 0F 04 59 5C", u"{ba91547a-d233-4774-ac94-9b6c0f04595c}"},
      {new ID3v23MetaDataBox, "A0 5B 10 E2 4E A6 47 19 9D 69 08 61 E6 10 FF 2D", u"{a05b10e2-4ea6-4719-9d69-0861e610ff2d}"},
      {new UserSpecificMetaData, "55 53 4D 54 21 D2 4F CE BB 88 69 5C FA C9 C7 40", u"{55534d54-21d2-4fce-bb88-695cfac9c740}"},
      {new MetaDataSampleData, "4D 54 53 44 21 D2 4F CE BB 88 69 5C FA C9 C7 40", u"{4d545344-21d2-4fce-bb88-695cfac9c740}"},
      {new UnknownGuidBox(GUID{0x0000ABCD, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}), "00 00 AB CD 00 01 00 02 03 04 05 06 07 08 09 0A",
       u"{0000abcd-0001-0002-0304-05060708090a}"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The cast goes from one interface of the object to another. `guid` refers into the box, so
    // the delete has to stay the last step of the loop.
    const GUID& guid = dynamic_cast<GuidBox*>(c.box)->extendedType;
    std::ostringstream wire;
    // The return value is the number of bytes written, and a GUID takes 16.
    EXPECT_EQ(WriteGuidBigEndian(wire, guid), 16u);
    const std::string bytes = wire.str();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), Hex(c.bytes));
    std::basic_ostringstream<char16_t> text;
    WriteGuidText(text, guid);
    EXPECT_EQ(text.str(), c.text);
    EXPECT_EQ(uint32_t(c.box->type()), "uuid"_fcc);
    delete c.box;
  }
  ID3v23MetaDataBox frame;
  EXPECT_EQ(frame.getFrameId(), 0u);
  // Frame identifiers have the first character in the highest byte, the reverse of a FourCC:
  // FourCC("APIC") would be 0x43495041.
  frame.setFrameId(0x41504943);  // 'APIC', read big-endian
  frame.setData(Bytes{1, 2});
  EXPECT_EQ(frame.frameId, 0x41504943u);
  EXPECT_EQ(frame.data(), (Bytes{1, 2}));
}

TEST(Mp4Boxes, ChunkOffsetTables) {
  ChunkOffsetBox stco;
  ChunkLargeOffsetBox co64;
  // Both tables are filled through the shared interface, so they get identical calls and any
  // difference below comes from the class.
  for (IChunkOffsetBox* table : {static_cast<IChunkOffsetBox*>(&stco), static_cast<IChunkOffsetBox*>(&co64)}) {
    table->addOffset(0x10);
    // Needs 33 bits, the smallest width that shows whether a table keeps more than 32.
    table->addOffset(0x100000005ull);
  }
  // addOffset keeps the stored count in step with the entries; nothing here sets it by hand.
  EXPECT_EQ(stco.entryCount, 2u);
  EXPECT_EQ(co64.entryCount, 2u);
  EXPECT_EQ(stco.offset(1), 5u);  // 'stco' keeps the low 32 bits
  EXPECT_EQ(co64.offset(1), 0x100000005ull);
  EXPECT_EQ(stco.offset(0), 0x10u);
  for (IChunkOffsetBox* table : {static_cast<IChunkOffsetBox*>(&stco), static_cast<IChunkOffsetBox*>(&co64)}) {
    // With two entries, 2 is the first index past the end and 0xFFFFFFFF the largest possible one.
    for (uint32_t index : {2u, 0xFFFFFFFFu}) {
      try {
        table->offset(index);
        // Reached only if the lookup returned instead of throwing.
        ADD_FAILURE() << "no exception for index " << index;
      } catch (const char* message) {
        EXPECT_STREQ(message, "Error: position out of bounds");
      }
    }
  }
  EXPECT_EQ(stco.entries.size(), 2u);  // unchanged by the failed lookups
}

namespace {

// Shared by the destructors of the four Counted classes. Each scenario sets it to zero first,
// because deletions in earlier ones leave it raised.
int deaths = 0;

// Stands in a tree as an ordinary child box. A count above the expected number means a second
// deletion, one below it an object left behind.
class CountedBox : public UnknownBox {
 public:
  CountedBox() : UnknownBox(FourCC("cntd")) {}
  // `override` compiles only if the base destructor is virtual, which deletion through a base
  // pointer depends on.
  ~CountedBox() override { ++deaths; }
};

// A data item that counts; it derives from DataBox<1>, so a visitor sees it under that label.
class CountedData : public DataBox<1> {
 public:
  ~CountedData() override { ++deaths; }
};

// Not a box: it lives in a descriptor's own child list, which covers a second kind of ownership.
class CountedDescriptor : public esds::UnknownDescriptor {
 public:
  CountedDescriptor() : esds::UnknownDescriptor(0x42) {}
  ~CountedDescriptor() override { ++deaths; }
};

// Not a box either: it is held through the single `tag` pointer of ID3v2MetaBox.
class CountedTag : public id3meta::Header {
 public:
  ~CountedTag() override { ++deaths; }
};

// Ownership passes to the parent with the push. The child comes back with its concrete type, so
// calls can be nested and class-specific members set on the result.
template <class C>
C* Add(IContainerBox* parent, C* child) {
  parent->boxes()->push_back(child);
  return child;
}

// A tree over every kind of owner, with 12 counted objects inside.
IBox* BuildTree() {
  // The caller gets the root and must delete it; everything attached below belongs to the tree
  // from then on.
  auto moov = new ContainerBox<"moov"_fcc>;
  auto trak = Add(moov, new ContainerBox<"trak"_fcc>);
  // Read from the inside out: 'mdia' goes into 'trak', then 'minf' goes into that 'mdia', and the
  // variable holds 'minf'.
  auto minf = Add(Add(trak, new ContainerBox<"mdia"_fcc>), new ContainerBox<"minf"_fcc>);
  auto dref = Add(Add(minf, new ContainerBox<"dinf"_fcc>), new DataReferenceBox);
  Add(dref, new UrlBox);
  // Lies below 'dref', where the default walk does not go, so it is freed with the tree without
  // ever being visited.
  Add(dref, new CountedBox);
  auto stbl = Add(minf, new ContainerBox<"stbl"_fcc>);
  auto mp4a = Add(Add(stbl, new SampleDescriptionBox), new Mpeg4AudioSampleEntry);
  auto esdsBox = Add(mp4a, new ElementaryStreamDescriptorBox);
  // Attached through a member and not through boxes(), so the box has to free the descriptor, and
  // the descriptor its own children.
  esdsBox->descriptor = new esds::ElementaryStreamDescriptor;
  esdsBox->descriptor->addChild(new CountedDescriptor);
  esdsBox->descriptor->addChild(new CountedDescriptor);
  Add(mp4a, new CountedBox);
  // Uses the returned pointer at once to add one entry, giving the tree a table that is not empty.
  Add(stbl, new ChunkOffsetBox)->addOffset(40);
  auto iods = Add(moov, new InitialObjectDescriptorBox);
  iods->descriptor = new esds::InitialObjectDescriptor;
  iods->descriptor->addChild(new CountedDescriptor);
  auto meta = Add(Add(moov, new ContainerBox<"udta"_fcc>), new MetaBox);
  Add(meta, new MediaHandlerReferenceBox);
  // The tag hangs on a plain pointer member, so it goes only if the box's own destructor deletes
  // it.
  Add(meta, new ID3v2MetaBox)->tag = new CountedTag;
  auto ilst = Add(meta, new ContainerBox<"ilst"_fcc>);
  Add(Add(ilst, new ContainerBox<"\xA9" "nam"_fcc>), new CountedData);
  auto covr = Add(ilst, new ContainerBox<"covr"_fcc>);
  // An uncounted neighbour of the counted item, so 'covr' has two children to free.
  Add(covr, new DataBox<13>);
  Add(covr, new CountedData);
  auto freeform = Add(ilst, new ContainerBox<"----"_fcc>);
  Add(freeform, new TagBox<"mean"_fcc>("com.example"));
  Add(freeform, new CountedData);
  // The 'uuid' containers take children through the same interface as the FourCC ones, so Add
  // works on them unchanged.
  auto maker = Add(moov, new MetaDataContainerBox);
  Add(maker, new ID3v23MetaDataBox)->frameData = Bytes(100, 'x');
  Add(maker, new CountedBox);
  auto card = Add(moov, new UserSpecificMetaData);
  auto mtsm = Add(card, new ContainerBox<"MTSM"_fcc>);
  Add(Add(mtsm, new SampleDescriptionBox), new PNGSampleEntryBox);
  // These three entries are data of the box and not child boxes, so they add nothing to a walk.
  Add(mtsm, new MetaDataBox)->entries.resize(3);
  Add(mtsm, new CountedBox);
  // Added last and directly to the root, so it is the final entry of the expected walk.
  Add(moov, new CountedBox);
  return moov;
}

// Five CountedBox, three CountedDescriptor, three CountedData and one CountedTag make 12. Adding
// or removing a counted object in BuildTree means changing this number.
constexpr int kCounted = 12;

}  // namespace

// A tree goes with its root, whichever interface deletes it: every owned object once (the
// sanitizer build sees double frees and leaks).
TEST(Mp4Boxes, DeletingARootFreesTheWholeTreeOnce) {
  deaths = 0;
  // First route: deletion through IBox*.
  delete BuildTree();
  EXPECT_EQ(deaths, kCounted);

  deaths = 0;
  // Second route: the same object through its container interface. Were the cast to give null, the
  // delete would do nothing and the count would stay 0, so the check covers that too.
  delete dynamic_cast<IContainerBox*>(BuildTree());
  EXPECT_EQ(deaths, kCounted);

  deaths = 0;
  // Third route: the list owns its elements, so deleting it must delete each root and, through
  // that, the whole tree.
  auto boxes = new Boxes;
  AppendBoxToList(*boxes, BuildTree());
  // A null box is refused with false and not stored, which is why the size below is 2 after three
  // calls.
  EXPECT_FALSE(AppendBoxToList(*boxes, nullptr));
  AppendBoxToList(*boxes, new CountedBox);
  EXPECT_EQ(boxes->size(), 2u);
  delete boxes;
  // The 12 of the tree and the one box appended beside it.
  EXPECT_EQ(deaths, kCounted + 1);

  deaths = 0;
  // Fourth route: a data item through IDataBox, an interface other than IBox.
  IDataBox* data = new CountedData;
  delete data;
  EXPECT_EQ(deaths, 1);

  ContainerBox<"udta"_fcc> empty;  // an empty container deletes nothing
  EXPECT_TRUE(empty.children.empty());
}

// The visitor base walks the movie structure and the metadata containers, not into 'dinf',
// 'dref', 'covr' or the other iTunes items.
TEST(Mp4Boxes, DefaultWalkOfTheVisitorBase) {
  deaths = 0;
  IBox* root = BuildTree();
  Recorder recorder;
  // One accept on the root produces the whole record; the base class does the descending.
  root->accept(recorder);
  // Joined into one string, one label per row, so that a mismatch shows the whole walk and not
  // just the first difference.
  std::ostringstream seen;
  for (const std::string& name : recorder.seen) seen << name << "\n";
  // Parents come before children, and siblings in the order BuildTree added them. 'dinf', the name
  // item and 'covr' appear without their contents, while '----' is entered and shows its two
  // children. Of the five CountedBox objects four appear as UnknownBox, the one under 'dref' being
  // skipped. Descriptors and the tag are not boxes and leave no entry.
  EXPECT_EQ(seen.str(),
            "ContainerBox<'moov'>\n"
            "ContainerBox<'trak'>\n"
            "ContainerBox<'mdia'>\n"
            "ContainerBox<'minf'>\n"
            "ContainerBox<'dinf'>\n"
            "ContainerBox<'stbl'>\n"
            "SampleDescriptionBox\n"
            "Mpeg4AudioSampleEntry\n"
            "ElementaryStreamDescriptorBox\n"
            "UnknownBox\n"
            "ChunkOffsetBox\n"
            "InitialObjectDescriptorBox\n"
            "ContainerBox<'udta'>\n"
            "MetaBox\n"
            "MediaHandlerReferenceBox\n"
            "ID3v2MetaBox\n"
            "ContainerBox<'ilst'>\n"
            "ContainerBox<'(c)nam'>\n"
            "ContainerBox<'covr'>\n"
            "ContainerBox<'----'>\n"
            "TagBox<'mean'>\n"
            "DataBox<1>\n"
            "MetaDataContainerBox\n"
            "ID3v23MetaDataBox\n"
            "UnknownBox\n"
            "UserSpecificMetaData\n"
            "ContainerBox<'MTSM'>\n"
            "SampleDescriptionBox\n"
            "PNGSampleEntryBox\n"
            "MetaDataBox\n"
            "UnknownBox\n"
            "UnknownBox\n");
  // Visiting leaves ownership with the tree. The count is again the full 12, so boxes the walk
  // passed over are freed as well.
  delete root;
  EXPECT_EQ(deaths, kCounted);
}
