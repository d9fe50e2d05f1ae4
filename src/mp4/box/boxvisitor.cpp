/*
 * Supplies the default behaviour of a visitor over the box tree: the containers of the movie
 * structure pass it on to their children, and the other visits end the descent. A child's accept
 * calls back into the same visitor, so the overrides of a derived class take effect at each depth,
 * and the walk goes depth first in list order. A derived visit that replaces a walking one cuts
 * off the subtree below it unless it continues the walk itself.
 */
#include "mp4/box/boxvisitor.h"

#include "mp4/box/boxclasses.h"

namespace fileutil {
namespace {

// Lets every child accept the visitor in list order; a child may take itself out of the list.
void WalkChildren(Boxes& children, IBoxVisitor& visitor) {
  for (auto it = children.begin(); it != children.end();) {
    // Taken before accept, since a child that leaves the list makes its own iterator useless: with
    // A, B, C and B removing itself, `next` already names C. A visit must not remove the sibling
    // after it, or `next` would dangle.
    auto next = std::next(it);
    // An empty slot in the list is passed over.
    if (*it) (*it)->accept(visitor);
    it = next;
  }
}

}  // namespace

BoxVisitor::BoxVisitor() = default;
BoxVisitor::~BoxVisitor() = default;

// The empty bodies let a derived visitor override only the classes it needs, although the
// interface declares each visit pure.
void BoxVisitor::visit(PNGSampleEntryBox*) {}
void BoxVisitor::visit(MetaDataSampleTableBox*) {}
void BoxVisitor::visit(MetaDataSampleManagerHeaderBox*) {}
void BoxVisitor::visit(MetaDataBox*) {}
void BoxVisitor::visit(MetaTypeDefinitionBox*) {}
void BoxVisitor::visit(MetaDataSampleData*) {}
void BoxVisitor::visit(ContainerBox<"MTSM"_fcc>* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(ID3v23MetaDataBox*) {}
void BoxVisitor::visit(MetaDataContainerBox* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(UserSpecificMetaData* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(UnknownGuidBox*) {}
void BoxVisitor::visit(TagBox<"name"_fcc>*) {}
void BoxVisitor::visit(TagBox<"mean"_fcc>*) {}
void BoxVisitor::visit(UrlBox*) {}
void BoxVisitor::visit(DataReferenceBox*) {}
void BoxVisitor::visit(SoundMediaInfoHeaderBox*) {}
void BoxVisitor::visit(MediaHeaderBox*) {}
void BoxVisitor::visit(TrackHeaderBox*) {}
void BoxVisitor::visit(MovieHeaderBox*) {}
void BoxVisitor::visit(FreeBox*) {}
void BoxVisitor::visit(ID3v2MetaBox*) {}
void BoxVisitor::visit(RecordingYearBox*) {}
void BoxVisitor::visit(ThreeGPPAssetMetaBox<"albm"_fcc>*) {}
void BoxVisitor::visit(ThreeGPPAssetMetaBox<"gnre"_fcc>*) {}
void BoxVisitor::visit(ThreeGPPAssetMetaBox<"perf"_fcc>*) {}
void BoxVisitor::visit(ThreeGPPAssetMetaBox<"cprt"_fcc>*) {}
void BoxVisitor::visit(ThreeGPPAssetMetaBox<"dscp"_fcc>*) {}
void BoxVisitor::visit(ThreeGPPAssetMetaBox<"titl"_fcc>*) {}
void BoxVisitor::visit(DataBox<27>*) {}
void BoxVisitor::visit(DataBox<24>*) {}
void BoxVisitor::visit(DataBox<23>*) {}
void BoxVisitor::visit(DataBox<22>*) {}
void BoxVisitor::visit(DataBox<21>*) {}
void BoxVisitor::visit(DataBox<14>*) {}
void BoxVisitor::visit(DataBox<13>*) {}
void BoxVisitor::visit(DataBox<3>*) {}
void BoxVisitor::visit(DataBox<2>*) {}
void BoxVisitor::visit(DataBox<1>*) {}
void BoxVisitor::visit(DataBox<0>*) {}
void BoxVisitor::visit(UnknownDataBox*) {}
void BoxVisitor::visit(ContainerBox<"----"_fcc>* box) { WalkChildren(box->children, *this); }
// The descent stops here, so a 'dref' inside and its entries are not reached unless a derived
// class walks them.
void BoxVisitor::visit(ContainerBox<"dinf"_fcc>*) {}
// The item containers from here to 'covr' are not walked: a visitor that wants an item's value
// overrides the item's visit and goes through its children there. '----' above differs, as its
// children do arrive at their own visits.
void BoxVisitor::visit(ContainerBox<"trkn"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"keyw"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"\xA9" "des"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"\xA9" "cpy"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"gnre"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"\xA9" "gen"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"\xA9" "too"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"\xA9" "alb"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"\xA9" "nam"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"\xA9" "day"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"\xA9" "cmt"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"\xA9" "wrt"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"aART"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"\xA9" "ART"_fcc>*) {}
void BoxVisitor::visit(ContainerBox<"covr"_fcc>*) {}
// In the usual MP4 nesting, a stream descriptor inside 'mp4a' is reached through seven nested
// walks: 'moov', 'trak', 'mdia', 'minf', 'stbl', 'stsd' and 'mp4a'. Overriding one of them without
// walking on hides it.
void BoxVisitor::visit(Mpeg4AudioSampleEntry* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(InitialObjectDescriptorBox*) {}
void BoxVisitor::visit(ElementaryStreamDescriptorBox*) {}
void BoxVisitor::visit(SampleDescriptionBox* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(SampleToChunkBox*) {}
void BoxVisitor::visit(SampleSizeBox*) {}
void BoxVisitor::visit(TimeToSampleBox*) {}
void BoxVisitor::visit(ChunkLargeOffsetBox*) {}
void BoxVisitor::visit(ChunkOffsetBox*) {}
void BoxVisitor::visit(MediaHandlerReferenceBox*) {}
void BoxVisitor::visit(ContainerBox<"ilst"_fcc>* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(MetaBox* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(ContainerBox<"stbl"_fcc>* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(MediaDataBox*) {}
void BoxVisitor::visit(ContainerBox<"minf"_fcc>* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(ContainerBox<"mdia"_fcc>* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(ContainerBox<"trak"_fcc>* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(ContainerBox<"moov"_fcc>* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(ContainerBox<"udta"_fcc>* box) { WalkChildren(box->children, *this); }
void BoxVisitor::visit(UnknownBox*) {}
void BoxVisitor::visit(FileTypeBox*) {}

}  // namespace fileutil
