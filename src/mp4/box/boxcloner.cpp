/*
 * Copies a box, and for most containers the tree below it, by double dispatch. CloneBox lets the
 * source accept a BoxCloner, the matching visit builds the copy through one of the helper
 * templates, and the copy is left in result for the caller to own. Containers recurse through
 * CloneChildren, which runs a cloner of its own for each child. Running out of memory while a copy
 * is being filled travels as std::bad_alloc up to the nearest BuildCopy, which destroys the
 * partial copy and yields null.
 */
#include "mp4/box/boxcloner.h"

#include <atomic>
#include <memory>
#include <new>

#include "mp4/box/boxclasses.h"

namespace fileutil {
namespace {

// Countdown to the refused allocation; 0 means the hook is off. It is shared by all cloners in the
// process.
std::atomic<unsigned> g_failAt{0};

// True when the test hook refuses this allocation.
bool CloneRefused() {
  // The zero test must come first: subtracting from 0 would wrap the unsigned counter and arm the
  // hook. fetch_sub returns the value before the subtraction, so with 3 stored the calls see 3, 2
  // and 1, and the third one is refused. The counter is then 0 and later calls pass.
  if (g_failAt.load(std::memory_order_relaxed) == 0) return false;
  return g_failAt.fetch_sub(1, std::memory_order_relaxed) == 1;
}

// A new default-constructed box, or null (the kernel's operator new answers null when the heap
// has no room, and the constructor is then not run).
template <class T>
T* NewBox() {
  return CloneRefused() ? nullptr : new T;
}

// Builds one copy: a new T filled by fill. When fill throws std::bad_alloc the copy made so far is
// destroyed whole and the answer is null, as when the box itself cannot be had.
template <class T, class Fill>
T* BuildCopy(Fill&& fill) {
  // The unique_ptr owns the copy while fill runs, so leaving by an exception or by the null return
  // below frees it. Only release at the end hands it to the caller.
  std::unique_ptr<T> copy(NewBox<T>());
  if (!copy) return nullptr;
  try {
    fill(*copy);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return copy.release();
}

// A box whose whole state is values and byte vectors: the class's copy assignment copies every
// field (vectors into storage of their own).
template <class T>
T* CopyWhole(T* source) {
  // Copying the vectors can throw std::bad_alloc, which is why even this single assignment runs
  // inside BuildCopy. A class that holds child boxes or a raw owning pointer must not come through
  // here.
  return BuildCopy<T>([source](T& copy) { copy = *source; });
}

// A container: the fields of Base (the box state and what the class holds beside its children),
// then copies of the children.
template <class Base, class T>
T* CopyContainer(T* source) {
  return BuildCopy<T>([source](T& copy) {
    // The casts limit the assignment to the Base part, so the child list of T is left alone and
    // stays empty until CloneChildren fills it. Base must therefore be a class above the one that
    // declares children, and a field declared beside children in T is not copied.
    static_cast<Base&>(copy) = static_cast<const Base&>(*source);
    CloneChildren(&copy, source);
  });
}

// A box that owns a descriptor or tag: its own fields, never the owned object.
template <class Base, class T>
T* CopyWithoutOwned(T* source) {
  // The owned pointer is declared in T, below Base, so it keeps its null default in the copy. The
  // owning classes delete their copy assignment, so CopyWhole would not compile for them.
  return BuildCopy<T>([source](T& copy) { static_cast<Base&>(copy) = static_cast<const Base&>(*source); });
}

}  // namespace

// Counts the boxes made by NewBox and the list slots taken in CloneChildren, not the vectors
// copied inside an assignment. For a 'moov' with two 'free' children the order is moov, first
// child, its slot, second child, its slot. With n = 3 the first slot is refused, and the clone of
// the 'moov' is null.
void FailCloneAllocationForTesting(unsigned n) { g_failAt.store(n, std::memory_order_relaxed); }

// Both start null, so a caller can tell that no copy was made, or that the copy is not a 'data'
// box.
BoxCloner::BoxCloner() : result(nullptr), dataResult(nullptr) {}

template <class T>
void BoxCloner::keepData(T* copy) {
  // Both pointers lead to the same object, seen through two interfaces, so only one of them may be
  // deleted. Setting result as well lets CloneBox and CloneChildren treat 'data' boxes like any
  // other. The null test keeps box() from being called when the copy failed.
  dataResult = copy;
  result = copy ? copy->box() : nullptr;
}

void BoxCloner::visit(PNGSampleEntryBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(MetaDataSampleTableBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(MetaDataSampleManagerHeaderBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(MetaDataBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(MetaTypeDefinitionBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(MetaDataSampleData* box) { keep(CopyWhole(box)); }
// The explicit template argument is the part copied by assignment. For a plain container that is
// Box of the same code, for the 'uuid' containers GuidBox, which carries the extended type.
void BoxCloner::visit(ContainerBox<"MTSM"_fcc>* box) { keep(CopyContainer<Box<"MTSM"_fcc>>(box)); }
void BoxCloner::visit(ID3v23MetaDataBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(MetaDataContainerBox* box) { keep(CopyContainer<GuidBox>(box)); }
void BoxCloner::visit(UserSpecificMetaData* box) { keep(CopyContainer<GuidBox>(box)); }
void BoxCloner::visit(UnknownGuidBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(TagBox<"name"_fcc>* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(TagBox<"mean"_fcc>* box) { keep(CopyWhole(box)); }
// The six header classes are built afresh.
void BoxCloner::visit(UrlBox*) { keep(NewBox<UrlBox>()); }
// The source is not read: the new box has no children and entryCount 0, whatever the source held.
void BoxCloner::visit(DataReferenceBox*) { keep(NewBox<DataReferenceBox>()); }
void BoxCloner::visit(SoundMediaInfoHeaderBox*) { keep(NewBox<SoundMediaInfoHeaderBox>()); }
void BoxCloner::visit(MediaHeaderBox*) { keep(NewBox<MediaHeaderBox>()); }
void BoxCloner::visit(TrackHeaderBox*) { keep(NewBox<TrackHeaderBox>()); }
// The constructor sets both times to the current time; timeScale, duration and nextTrackId are 0
// in the new box.
void BoxCloner::visit(MovieHeaderBox*) { keep(NewBox<MovieHeaderBox>()); }
void BoxCloner::visit(FreeBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(ID3v2MetaBox* box) {
  keep(BuildCopy<ID3v2MetaBox>([box](ID3v2MetaBox& copy) {
    // Only the base fields and the language are carried over. The copy's tag stays null and its
    // tagBytes empty, so whoever wants the tag in the copy has to put it there.
    static_cast<FullBox<"ID32"_fcc>&>(copy) = *box;
    copy.language = box->language;
  }));
}
void BoxCloner::visit(RecordingYearBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(ThreeGPPAssetMetaBox<"albm"_fcc>* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(ThreeGPPAssetMetaBox<"gnre"_fcc>* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(ThreeGPPAssetMetaBox<"perf"_fcc>* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(ThreeGPPAssetMetaBox<"cprt"_fcc>* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(ThreeGPPAssetMetaBox<"dscp"_fcc>* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(ThreeGPPAssetMetaBox<"titl"_fcc>* box) { keep(CopyWhole(box)); }
// The 'data' boxes go through keepData instead of keep, because CloneDataBox takes its answer from
// dataResult.
void BoxCloner::visit(DataBox<27>* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(DataBox<24>* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(DataBox<23>* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(DataBox<22>* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(DataBox<21>* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(DataBox<14>* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(DataBox<13>* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(DataBox<3>* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(DataBox<2>* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(DataBox<1>* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(DataBox<0>* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(UnknownDataBox* box) { keepData(CopyWhole(box)); }
void BoxCloner::visit(ContainerBox<"----"_fcc>* box) { keep(CopyContainer<Box<"----"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"dinf"_fcc>* box) { keep(CopyContainer<Box<"dinf"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"trkn"_fcc>* box) { keep(CopyContainer<Box<"trkn"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"keyw"_fcc>* box) { keep(CopyContainer<Box<"keyw"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"\xA9" "des"_fcc>* box) { keep(CopyContainer<Box<"\xA9" "des"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"\xA9" "cpy"_fcc>* box) { keep(CopyContainer<Box<"\xA9" "cpy"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"gnre"_fcc>* box) { keep(CopyContainer<Box<"gnre"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"\xA9" "gen"_fcc>* box) { keep(CopyContainer<Box<"\xA9" "gen"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"\xA9" "too"_fcc>* box) { keep(CopyContainer<Box<"\xA9" "too"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"\xA9" "alb"_fcc>* box) { keep(CopyContainer<Box<"\xA9" "alb"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"\xA9" "nam"_fcc>* box) { keep(CopyContainer<Box<"\xA9" "nam"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"\xA9" "day"_fcc>* box) { keep(CopyContainer<Box<"\xA9" "day"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"\xA9" "cmt"_fcc>* box) { keep(CopyContainer<Box<"\xA9" "cmt"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"\xA9" "wrt"_fcc>* box) { keep(CopyContainer<Box<"\xA9" "wrt"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"aART"_fcc>* box) { keep(CopyContainer<Box<"aART"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"\xA9" "ART"_fcc>* box) { keep(CopyContainer<Box<"\xA9" "ART"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"covr"_fcc>* box) { keep(CopyContainer<Box<"covr"_fcc>>(box)); }
// The base here is the whole audio sample entry, so its fields are copied along with the box state
// before the inner boxes are cloned.
void BoxCloner::visit(Mpeg4AudioSampleEntry* box) { keep(CopyContainer<AudioSampleEntry<"mp4a"_fcc>>(box)); }
void BoxCloner::visit(InitialObjectDescriptorBox* box) { keep(CopyWithoutOwned<FullBox<"iods"_fcc>>(box)); }
void BoxCloner::visit(ElementaryStreamDescriptorBox* box) { keep(CopyWithoutOwned<FullBox<"esds"_fcc>>(box)); }
void BoxCloner::visit(SampleDescriptionBox* box) {
  keep(BuildCopy<SampleDescriptionBox>([box](SampleDescriptionBox& copy) {
    // Written out because entryCount is declared beside children, where CopyContainer would miss
    // it. The count is taken as it stands in the source, not worked out from the cloned children.
    static_cast<FullBox<"stsd"_fcc>&>(copy) = *box;
    copy.entryCount = box->entryCount;
    CloneChildren(&copy, box);
  }));
}
void BoxCloner::visit(SampleToChunkBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(SampleSizeBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(TimeToSampleBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(ChunkLargeOffsetBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(ChunkOffsetBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(MediaHandlerReferenceBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(ContainerBox<"ilst"_fcc>* box) { keep(CopyContainer<Box<"ilst"_fcc>>(box)); }
// FullBox as the base brings versionAndFlags along, which a plain container does not have.
void BoxCloner::visit(MetaBox* box) { keep(CopyContainer<FullBox<"meta"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"stbl"_fcc>* box) { keep(CopyContainer<Box<"stbl"_fcc>>(box)); }
void BoxCloner::visit(MediaDataBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(ContainerBox<"minf"_fcc>* box) { keep(CopyContainer<Box<"minf"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"mdia"_fcc>* box) { keep(CopyContainer<Box<"mdia"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"trak"_fcc>* box) { keep(CopyContainer<Box<"trak"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"moov"_fcc>* box) { keep(CopyContainer<Box<"moov"_fcc>>(box)); }
void BoxCloner::visit(ContainerBox<"udta"_fcc>* box) { keep(CopyContainer<Box<"udta"_fcc>>(box)); }
void BoxCloner::visit(UnknownBox* box) { keep(CopyWhole(box)); }
void BoxCloner::visit(FileTypeBox* box) { keep(CopyWhole(box)); }

// The caller owns the answer. It is null for a null source and when the copy could not be built.
IBox* CloneBox(IBox* source) {
  if (!source) return nullptr;
  BoxCloner cloner;
  source->accept(cloner);
  return cloner.result;
}

// The caller owns the object behind the returned interface. For any other kind of box the copy is
// still built in full, then deleted, and the answer is null; a null result is harmless to delete.
IDataBox* CloneDataBox(IBox* source) {
  if (!source) return nullptr;
  BoxCloner cloner;
  source->accept(cloner);
  if (!cloner.dataResult) delete cloner.result;  // not a 'data' box: its copy is no answer
  return cloner.dataResult;
}

// Appends to the copy's list in source order and does not clear it first, so the copy should
// arrive without children. Null entries in the source are skipped. May throw std::bad_alloc, so
// callers filling a new box run it inside BuildCopy.
void CloneChildren(IContainerBox* copy, IContainerBox* source) {
  if (!copy || !source) return;
  Boxes& to = *copy->boxes();
  for (IBox* child : *source->boxes()) {
    if (!child) continue;
    BoxCloner cloner;
    child->accept(cloner);
    if (!cloner.result) continue;
    std::unique_ptr<IBox> owned(cloner.result);
    // Stands in for a failed growth of the list. It comes after owned has taken the clone, so the
    // throw frees the clone just as a real failure in push_back would.
    if (CloneRefused()) throw std::bad_alloc();
    to.push_back(owned.get());
    // Ownership passes to the list only once push_back has succeeded. Releasing earlier would leak
    // the clone if the list could not grow; not releasing would delete a box the list still points
    // to.
    owned.release();
  }
}

}  // namespace fileutil
