/*
 * Holds the parts of the box model that are compiled once: destructors, list ownership, the accept
 * methods of the non-template classes, GUID ordering and the explicit template instantiations.
 * Ownership runs through Boxes, whose destructor deletes its entries; a container holds its
 * children in such a list, so deleting one box takes down its whole subtree. Each accept passes
 * its own concrete type to the visitor, which is how an operation finds the code for a class.
 */
#include "mp4/box/boxbase.h"

#include <cstring>

#include "mp4/box/boxclasses.h"

namespace fileutil {

IBox::~IBox() = default;
IContainerBox::~IContainerBox() = default;
IDataBox::~IDataBox() = default;
IChunkOffsetBox::~IChunkOffsetBox() = default;

Boxes::Boxes() = default;
Boxes::~Boxes() { DeleteBoxList(*this); }

void DeleteBoxList(Boxes& list) {
  // Each box is taken out before it is deleted, so a list is never left holding a freed box.
  while (!list.empty()) {
    IBox* box = list.front();
    list.pop_front();
    // Deleting a null entry does nothing. For a container this comes back to DeleteBoxList through
    // its children, so the recursion is as deep as the boxes are nested.
    delete box;
  }
}

bool AppendBoxToList(Boxes& list, IBox* box) {
  if (!box) return false;
  list.push_back(box);
  return true;
}

UnknownDataBox::UnknownDataBox() = default;
UnknownDataBox::UnknownDataBox(uint32_t dataType) : dataType_(dataType) {}
UnknownDataBox::~UnknownDataBox() = default;
void UnknownDataBox::accept(IBoxVisitor& visitor) { visitor.visit(this); }

UnknownBox::UnknownBox() = default;
UnknownBox::UnknownBox(FourCC type) : boxType(type) {}
UnknownBox::~UnknownBox() = default;
void UnknownBox::accept(IBoxVisitor& visitor) { visitor.visit(this); }

GuidBox::GuidBox() : extendedType(GUID_NULL) {}
GuidBox::GuidBox(const GUID& type) : extendedType(type) {}
GuidBox::~GuidBox() = default;

// A consistent order, not a numeric one: on a little-endian machine Data1 = 0x100 sorts before
// Data1 = 1, since its first byte in memory is 0.
bool GuidCmp::operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

// Every instance of the templates that the library has, compiled (and exported) here.
template class Box<"    "_fcc>;
template class Box<"data"_fcc>;
template class Box<"uuid"_fcc>;
// Explicit instantiation compiles every member, so IBoxVisitor needs a visit overload that accepts
// each type listed.
template class ContainerBox<"moov"_fcc>;
template class ContainerBox<"trak"_fcc>;
template class ContainerBox<"mdia"_fcc>;
template class ContainerBox<"minf"_fcc>;
template class ContainerBox<"dinf"_fcc>;
template class ContainerBox<"stbl"_fcc>;
template class ContainerBox<"udta"_fcc>;
template class ContainerBox<"ilst"_fcc>;
template class ContainerBox<"covr"_fcc>;
template class ContainerBox<"----"_fcc>;
// The literal is split because a hex escape takes in every hex digit after it; joined to "ART",
// the A would become part of the escape.
template class ContainerBox<"\xA9" "nam"_fcc>;
template class ContainerBox<"\xA9" "ART"_fcc>;
template class ContainerBox<"aART"_fcc>;
template class ContainerBox<"\xA9" "wrt"_fcc>;
template class ContainerBox<"\xA9" "cmt"_fcc>;
template class ContainerBox<"\xA9" "day"_fcc>;
template class ContainerBox<"\xA9" "alb"_fcc>;
template class ContainerBox<"\xA9" "too"_fcc>;
template class ContainerBox<"\xA9" "gen"_fcc>;
template class ContainerBox<"gnre"_fcc>;
template class ContainerBox<"\xA9" "cpy"_fcc>;
template class ContainerBox<"\xA9" "des"_fcc>;
template class ContainerBox<"keyw"_fcc>;
template class ContainerBox<"trkn"_fcc>;
template class ContainerBox<"MTSM"_fcc>;
template class DataBox<0>;
template class DataBox<1>;
template class DataBox<2>;
template class DataBox<3>;
template class DataBox<13>;
template class DataBox<14>;
template class DataBox<21>;
template class DataBox<22>;
template class DataBox<23>;
template class DataBox<24>;
template class DataBox<27>;
template class TagBox<"mean"_fcc>;
template class TagBox<"name"_fcc>;
template class ThreeGPPAssetMetaBox<"titl"_fcc>;
template class ThreeGPPAssetMetaBox<"dscp"_fcc>;
template class ThreeGPPAssetMetaBox<"cprt"_fcc>;
template class ThreeGPPAssetMetaBox<"perf"_fcc>;
// Shares its code with a ContainerBox above, so type() cannot tell the two apart; the visit
// overload can.
template class ThreeGPPAssetMetaBox<"gnre"_fcc>;
template class ThreeGPPAssetMetaBox<"albm"_fcc>;
template class AudioSampleEntry<"mp4a"_fcc>;
template class VisualSampleEntry<"PNG "_fcc>;

}  // namespace fileutil
