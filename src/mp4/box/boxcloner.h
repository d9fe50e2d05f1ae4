// Deep copies of boxes: the only way the box library copies a box, and the way every box that
// comes from a factory prototype or a metadata-id map is made.
//
// A copy is a new object of the source's most derived class holding the same state and copies of
// everything the source owns (byte vectors, tables, children at every depth); it shares no
// storage with the source, so changing, filling or deleting either leaves the other as it was.
// Media data and the bodies of unknown boxes are not held in memory and so are not copied: the
// copy keeps their size and position.
//
// Exceptions to the rule:
// - 'mvhd', 'tkhd', 'mdhd', 'smhd', 'dref' and 'url ' are built afresh: the copy is a new box of
//   the class with its constructor's values (the current time in the time fields, no children)
//   and takes nothing from the source, not even size or position.
// - The descriptor of an 'esds' or 'iods' box and the ID3v2 tag of an 'ID32' box are not copied:
//   the copy holds none (the box owns that object, so sharing it is not possible; the
//   prototypes the library clones never hold one).
//
// Running out of memory: a box whose copy cannot be completed (its own object, or its child list
// cannot grow) has no copy; everything made for it so far is destroyed. Inside a tree such a
// child is left out of its parent's copy and the other children keep their order; at the top
// CloneBox and CloneDataBox give null.
#pragma once
#include <cstdint>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/boxvisitor.h"

namespace fileutil {

// One cloner serves one copy: construct it, let the source accept it, read the result.
class QK_API BoxCloner : public IBoxVisitor {
 public:
  BoxCloner();

  void visit(PNGSampleEntryBox* box) override;
  void visit(MetaDataSampleTableBox* box) override;
  void visit(MetaDataSampleManagerHeaderBox* box) override;
  void visit(MetaDataBox* box) override;
  void visit(MetaTypeDefinitionBox* box) override;
  void visit(MetaDataSampleData* box) override;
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
  void visit(ContainerBox<"udta"_fcc>* box) override;
  void visit(UnknownBox* box) override;
  void visit(FileTypeBox* box) override;

  // The copy made by the last visit (null when it could not be made); the caller that takes it
  // owns it.
  IBox* result;
  // Set by the visits of 'data' boxes only: the copy's IDataBox interface.
  IDataBox* dataResult;

 private:
  void keep(IBox* copy) { result = copy; }
  template <class T>
  void keepData(T* copy);
};

// The copy of the box and everything beneath it, owned by the caller; null when the source is
// null or memory ran out.
QK_API IBox* CloneBox(IBox* source);
// The same for a 'data' box (DataBox<N> or UnknownDataBox), answered through its IDataBox
// interface; null for any other box.
QK_API IDataBox* CloneDataBox(IBox* source);
// Appends to the copy's children copies of the source's children, in order; a child that cannot
// be copied is left out. Throws std::bad_alloc when the list itself cannot grow: the children
// appended so far stay in the copy, which the caller then destroys.
QK_API void CloneChildren(IContainerBox* copy, IContainerBox* source);

// Makes the nth allocation that cloning makes from now on (a box, or a node of a child list)
// fail, once; 0 disarms. For the tests of the failure paths.
void FailCloneAllocationForTesting(unsigned n);

}  // namespace fileutil
