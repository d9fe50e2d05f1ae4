// The visitor interface of the box classes, and the default walk that metadata visitors build on.
//
// Everything done to a box tree (reading, layout, writing, copying, cloning, metadata mapping)
// is a visitor: each box's accept calls the visit overload of its own class. The overloads are
// declared in this order, which is the order of the interface's virtual table.
#pragma once
#include <cstdint>

#include "base/qkapi.h"
#include "mp4/box/fourcc.h"

namespace fileutil {

// Names alone are enough here because the overloads take pointers; code that looks into a box,
// such as the default walk in boxvisitor.cpp, includes boxclasses.h. The four-character code F is
// part of the type, so the 'moov' and 'trak' containers are different classes with separate
// overloads.
template <uint32_t F> class ContainerBox;
// N tells the classes apart as F does above. The interface has overloads for eleven values of N; a
// further value needs one of its own.
template <uint32_t N> class DataBox;
template <uint32_t F> class TagBox;
template <uint32_t F> class ThreeGPPAssetMetaBox;
class PNGSampleEntryBox;
class MetaDataSampleTableBox;
class MetaDataSampleManagerHeaderBox;
class MetaDataBox;
class MetaTypeDefinitionBox;
class MetaDataSampleData;
class ID3v23MetaDataBox;
class MetaDataContainerBox;
class UserSpecificMetaData;
class UnknownGuidBox;
class UrlBox;
class DataReferenceBox;
class SoundMediaInfoHeaderBox;
class MediaHeaderBox;
class TrackHeaderBox;
class MovieHeaderBox;
class FreeBox;
class ID3v2MetaBox;
class RecordingYearBox;
class UnknownDataBox;
class Mpeg4AudioSampleEntry;
class InitialObjectDescriptorBox;
class ElementaryStreamDescriptorBox;
class SampleDescriptionBox;
class SampleToChunkBox;
class SampleSizeBox;
class TimeToSampleBox;
class ChunkLargeOffsetBox;
class ChunkOffsetBox;
class MediaHandlerReferenceBox;
class MetaBox;
class MediaDataBox;
class UnknownBox;
class FileTypeBox;

// The 78 overloads; no virtual destructor (visitors are not deleted through this interface).
class QK_API IBoxVisitor {
 public:
  // All are pure, so a class deriving straight from this interface, as BoxReader does, has to
  // define each one before it can be created; a forgotten box class is then a compile error and
  // not a box silently missed. Adding, removing or moving an overload can change the table slots
  // of others, so all code built against this header has to be rebuilt together.
  virtual void visit(PNGSampleEntryBox* box) = 0;
  virtual void visit(MetaDataSampleTableBox* box) = 0;
  virtual void visit(MetaDataSampleManagerHeaderBox* box) = 0;
  virtual void visit(MetaDataBox* box) = 0;
  virtual void visit(MetaTypeDefinitionBox* box) = 0;
  virtual void visit(MetaDataSampleData* box) = 0;
  virtual void visit(ContainerBox<"MTSM"_fcc>* box) = 0;
  virtual void visit(ID3v23MetaDataBox* box) = 0;
  virtual void visit(MetaDataContainerBox* box) = 0;
  virtual void visit(UserSpecificMetaData* box) = 0;
  virtual void visit(UnknownGuidBox* box) = 0;
  virtual void visit(TagBox<"name"_fcc>* box) = 0;
  virtual void visit(TagBox<"mean"_fcc>* box) = 0;
  virtual void visit(UrlBox* box) = 0;
  virtual void visit(DataReferenceBox* box) = 0;
  virtual void visit(SoundMediaInfoHeaderBox* box) = 0;
  virtual void visit(MediaHeaderBox* box) = 0;
  virtual void visit(TrackHeaderBox* box) = 0;
  virtual void visit(MovieHeaderBox* box) = 0;
  virtual void visit(FreeBox* box) = 0;
  virtual void visit(ID3v2MetaBox* box) = 0;
  virtual void visit(RecordingYearBox* box) = 0;
  virtual void visit(ThreeGPPAssetMetaBox<"albm"_fcc>* box) = 0;
  // The code 'gnre' occurs twice in the interface: this asset box and the 'gnre' ContainerBox
  // below are different types, so handling one leaves the other untouched.
  virtual void visit(ThreeGPPAssetMetaBox<"gnre"_fcc>* box) = 0;
  virtual void visit(ThreeGPPAssetMetaBox<"perf"_fcc>* box) = 0;
  virtual void visit(ThreeGPPAssetMetaBox<"cprt"_fcc>* box) = 0;
  virtual void visit(ThreeGPPAssetMetaBox<"dscp"_fcc>* box) = 0;
  virtual void visit(ThreeGPPAssetMetaBox<"titl"_fcc>* box) = 0;
  // The compiler picks the overload from the static type of the box, so handling several kinds of
  // value takes one override per N; no common overload catches the rest.
  virtual void visit(DataBox<27>* box) = 0;
  virtual void visit(DataBox<24>* box) = 0;
  virtual void visit(DataBox<23>* box) = 0;
  virtual void visit(DataBox<22>* box) = 0;
  virtual void visit(DataBox<21>* box) = 0;
  virtual void visit(DataBox<14>* box) = 0;
  virtual void visit(DataBox<13>* box) = 0;
  virtual void visit(DataBox<3>* box) = 0;
  virtual void visit(DataBox<2>* box) = 0;
  virtual void visit(DataBox<1>* box) = 0;
  virtual void visit(DataBox<0>* box) = 0;
  // A class apart from DataBox, so a visitor that gathers or copies values has to treat it besides
  // the numbered ones.
  virtual void visit(UnknownDataBox* box) = 0;
  virtual void visit(ContainerBox<"----"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"dinf"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"trkn"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"keyw"_fcc>* box) = 0;
  // The code is written as two literals because a hex escape takes in every hex digit that
  // follows: "\xA9des" would read \xA9de and then 's', whereas "\xA9" "des" gives the four bytes
  // A9, 'd', 'e', 's'. Codes such as 'nam' or 'too' do not begin with a hex digit and would
  // survive being joined, but 'alb', 'cmt', 'day' and 'ART' would not.
  virtual void visit(ContainerBox<"\xA9" "des"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"\xA9" "cpy"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"gnre"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"\xA9" "gen"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"\xA9" "too"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"\xA9" "alb"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"\xA9" "nam"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"\xA9" "day"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"\xA9" "cmt"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"\xA9" "wrt"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"aART"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"\xA9" "ART"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"covr"_fcc>* box) = 0;
  // Not a ContainerBox, yet it has a list of children that the default visit walks; the same goes
  // for SampleDescriptionBox and MetaBox below. Code written as a template over ContainerBox does
  // not cover them.
  virtual void visit(Mpeg4AudioSampleEntry* box) = 0;
  virtual void visit(InitialObjectDescriptorBox* box) = 0;
  virtual void visit(ElementaryStreamDescriptorBox* box) = 0;
  virtual void visit(SampleDescriptionBox* box) = 0;
  virtual void visit(SampleToChunkBox* box) = 0;
  virtual void visit(SampleSizeBox* box) = 0;
  virtual void visit(TimeToSampleBox* box) = 0;
  // MP4 stores chunk offsets in either of two tables, with 64-bit entries or with the 32-bit ones
  // of ChunkOffsetBox, so a visitor that moves media data has to deal with both overloads.
  virtual void visit(ChunkLargeOffsetBox* box) = 0;
  virtual void visit(ChunkOffsetBox* box) = 0;
  virtual void visit(MediaHandlerReferenceBox* box) = 0;
  virtual void visit(ContainerBox<"ilst"_fcc>* box) = 0;
  virtual void visit(MetaBox* box) = 0;
  virtual void visit(ContainerBox<"stbl"_fcc>* box) = 0;
  virtual void visit(MediaDataBox* box) = 0;
  virtual void visit(ContainerBox<"minf"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"mdia"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"trak"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"moov"_fcc>* box) = 0;
  virtual void visit(ContainerBox<"udta"_fcc>* box) = 0;
  // A known type can arrive here too: BoxReader keeps boxes nested beyond its depth limit, and
  // 'uuid' boxes under 24 bytes, as unknown boxes. A handler must not conclude from this overload
  // that the box's type has no class.
  virtual void visit(UnknownBox* box) = 0;
  virtual void visit(FileTypeBox* box) = 0;

 protected:
  // Protected, so deleting through an IBoxVisitor pointer does not compile, while a derived
  // visitor can still be destroyed as itself, for example as a local variable.
  ~IBoxVisitor() = default;
};

// Default visits: the containers of the movie structure ('moov', 'trak', 'mdia', 'minf', 'stbl',
// 'udta', 'ilst', '----', 'MTSM', 'meta', 'stsd', 'mp4a' and the maker's and memory-card 'uuid'
// containers) let every child accept the visitor in list order; every other visit does nothing
// (the other iTunes items, 'covr', 'dinf' and 'dref' included).
class QK_API BoxVisitor : public IBoxVisitor {
 public:
  BoxVisitor();
  // Virtual from here down: a visitor derived from BoxVisitor may be deleted through a BoxVisitor
  // pointer, which the interface does not allow.
  virtual ~BoxVisitor();

  // A derived class that declares a single visit hides the other overloads by name, so a direct
  // visit(box) on that class may not compile; a using-declaration for BoxVisitor::visit brings
  // them back. Calls made through IBoxVisitor are not affected.
  void visit(PNGSampleEntryBox* box) override;
  void visit(MetaDataSampleTableBox* box) override;
  void visit(MetaDataSampleManagerHeaderBox* box) override;
  void visit(MetaDataBox* box) override;
  void visit(MetaTypeDefinitionBox* box) override;
  void visit(MetaDataSampleData* box) override;
  // An override of a walking visit keeps the descent by calling BoxVisitor::visit(box), placed
  // before its own work to handle children first or after it to handle the parent first. The call
  // must be qualified: a plain visit(box) would enter the override again without end.
  void visit(ContainerBox<"MTSM"_fcc>* box) override;
  void visit(ID3v23MetaDataBox* box) override;
  void visit(MetaDataContainerBox* box) override;
  void visit(UserSpecificMetaData* box) override;
  void visit(UnknownGuidBox* box) override;
  void visit(TagBox<"name"_fcc>* box) override;
  void visit(TagBox<"mean"_fcc>* box) override;
  void visit(UrlBox* box) override;
  void visit(DataReferenceBox* box) override;
  void visit(SoundMediaInfoHeaderBox* box) override;
  void visit(MediaHeaderBox* box) override;
  void visit(TrackHeaderBox* box) override;
  void visit(MovieHeaderBox* box) override;
  void visit(FreeBox* box) override;
  void visit(ID3v2MetaBox* box) override;
  void visit(RecordingYearBox* box) override;
  void visit(ThreeGPPAssetMetaBox<"albm"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"gnre"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"perf"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"cprt"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"dscp"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"titl"_fcc>* box) override;
  // Values in the ordinary iTunes items do not arrive at the DataBox visits by default, as those
  // items are not walked; values under '----' do.
  void visit(DataBox<27>* box) override;
  void visit(DataBox<24>* box) override;
  void visit(DataBox<23>* box) override;
  void visit(DataBox<22>* box) override;
  void visit(DataBox<21>* box) override;
  void visit(DataBox<14>* box) override;
  void visit(DataBox<13>* box) override;
  void visit(DataBox<3>* box) override;
  void visit(DataBox<2>* box) override;
  void visit(DataBox<1>* box) override;
  void visit(DataBox<0>* box) override;
  void visit(UnknownDataBox* box) override;
  void visit(ContainerBox<"----"_fcc>* box) override;
  void visit(ContainerBox<"dinf"_fcc>* box) override;
  void visit(ContainerBox<"trkn"_fcc>* box) override;
  void visit(ContainerBox<"keyw"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "des"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "cpy"_fcc>* box) override;
  void visit(ContainerBox<"gnre"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "gen"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "too"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "alb"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "nam"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "day"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "cmt"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "wrt"_fcc>* box) override;
  void visit(ContainerBox<"aART"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "ART"_fcc>* box) override;
  void visit(ContainerBox<"covr"_fcc>* box) override;
  void visit(Mpeg4AudioSampleEntry* box) override;
  void visit(InitialObjectDescriptorBox* box) override;
  void visit(ElementaryStreamDescriptorBox* box) override;
  void visit(SampleDescriptionBox* box) override;
  void visit(SampleToChunkBox* box) override;
  void visit(SampleSizeBox* box) override;
  void visit(TimeToSampleBox* box) override;
  void visit(ChunkLargeOffsetBox* box) override;
  void visit(ChunkOffsetBox* box) override;
  void visit(MediaHandlerReferenceBox* box) override;
  void visit(ContainerBox<"ilst"_fcc>* box) override;
  void visit(MetaBox* box) override;
  void visit(ContainerBox<"stbl"_fcc>* box) override;
  void visit(MediaDataBox* box) override;
  void visit(ContainerBox<"minf"_fcc>* box) override;
  void visit(ContainerBox<"mdia"_fcc>* box) override;
  void visit(ContainerBox<"trak"_fcc>* box) override;
  void visit(ContainerBox<"moov"_fcc>* box) override;
  // In MP4 'udta' can stand under 'moov' and under 'trak', and both are walked, so movie-level and
  // track-level entries reach a visitor through the same overloads. One that must tell them apart
  // has to note the enclosing box itself.
  void visit(ContainerBox<"udta"_fcc>* box) override;
  void visit(UnknownBox* box) override;
  void visit(FileTypeBox* box) override;
};

// Every box class, in the order of the visit overloads: X(class) for each, so that a visitor can
// declare all its overrides with QK_MP4_BOX_CLASSES(QK_MP4_DECLARE_VISIT).
#define QK_MP4_BOX_CLASSES(X) \
  X(PNGSampleEntryBox) \
  X(MetaDataSampleTableBox) \
  X(MetaDataSampleManagerHeaderBox) \
  X(MetaDataBox) \
  X(MetaTypeDefinitionBox) \
  X(MetaDataSampleData) \
  X(ContainerBox<"MTSM"_fcc>) \
  X(ID3v23MetaDataBox) \
  X(MetaDataContainerBox) \
  X(UserSpecificMetaData) \
  X(UnknownGuidBox) \
  X(TagBox<"name"_fcc>) \
  X(TagBox<"mean"_fcc>) \
  X(UrlBox) \
  X(DataReferenceBox) \
  X(SoundMediaInfoHeaderBox) \
  X(MediaHeaderBox) \
  X(TrackHeaderBox) \
  X(MovieHeaderBox) \
  X(FreeBox) \
  X(ID3v2MetaBox) \
  X(RecordingYearBox) \
  X(ThreeGPPAssetMetaBox<"albm"_fcc>) \
  X(ThreeGPPAssetMetaBox<"gnre"_fcc>) \
  X(ThreeGPPAssetMetaBox<"perf"_fcc>) \
  X(ThreeGPPAssetMetaBox<"cprt"_fcc>) \
  X(ThreeGPPAssetMetaBox<"dscp"_fcc>) \
  X(ThreeGPPAssetMetaBox<"titl"_fcc>) \
  X(DataBox<27>) \
  X(DataBox<24>) \
  X(DataBox<23>) \
  X(DataBox<22>) \
  X(DataBox<21>) \
  X(DataBox<14>) \
  X(DataBox<13>) \
  X(DataBox<3>) \
  X(DataBox<2>) \
  X(DataBox<1>) \
  X(DataBox<0>) \
  X(UnknownDataBox) \
  X(ContainerBox<"----"_fcc>) \
  X(ContainerBox<"dinf"_fcc>) \
  X(ContainerBox<"trkn"_fcc>) \
  X(ContainerBox<"keyw"_fcc>) \
  X(ContainerBox<"\xA9" "des"_fcc>) \
  X(ContainerBox<"\xA9" "cpy"_fcc>) \
  X(ContainerBox<"gnre"_fcc>) \
  X(ContainerBox<"\xA9" "gen"_fcc>) \
  X(ContainerBox<"\xA9" "too"_fcc>) \
  X(ContainerBox<"\xA9" "alb"_fcc>) \
  X(ContainerBox<"\xA9" "nam"_fcc>) \
  X(ContainerBox<"\xA9" "day"_fcc>) \
  X(ContainerBox<"\xA9" "cmt"_fcc>) \
  X(ContainerBox<"\xA9" "wrt"_fcc>) \
  X(ContainerBox<"aART"_fcc>) \
  X(ContainerBox<"\xA9" "ART"_fcc>) \
  X(ContainerBox<"covr"_fcc>) \
  X(Mpeg4AudioSampleEntry) \
  X(InitialObjectDescriptorBox) \
  X(ElementaryStreamDescriptorBox) \
  X(SampleDescriptionBox) \
  X(SampleToChunkBox) \
  X(SampleSizeBox) \
  X(TimeToSampleBox) \
  X(ChunkLargeOffsetBox) \
  X(ChunkOffsetBox) \
  X(MediaHandlerReferenceBox) \
  X(ContainerBox<"ilst"_fcc>) \
  X(MetaBox) \
  X(ContainerBox<"stbl"_fcc>) \
  X(MediaDataBox) \
  X(ContainerBox<"minf"_fcc>) \
  X(ContainerBox<"mdia"_fcc>) \
  X(ContainerBox<"trak"_fcc>) \
  X(ContainerBox<"moov"_fcc>) \
  X(ContainerBox<"udta"_fcc>) \
  X(UnknownBox) \
  X(FileTypeBox)
// Given as X to the list above, it expands to 78 declarations with the access of the section they
// stand in; each brings its own semicolon, so the use takes none. `override` makes the compiler
// refuse a listed class that the interface lacks, and an overload missing from the list leaves a
// visitor derived straight from the interface abstract. A new box class therefore goes into the
// interface, BoxVisitor and the list alike.
#define QK_MP4_DECLARE_VISIT(T) void visit(T* box) override;

}  // namespace fileutil
