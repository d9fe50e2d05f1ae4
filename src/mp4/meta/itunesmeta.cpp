/*
 * Reads the iTunes item list of an MP4 file into the metadata map and writes the map back, both by
 * visiting boxes. On reading, an item box sets currentId_, its text 'data' boxes append to
 * values_, and addValues turns them into one map entry; numbers and covers take their own paths.
 * On writing, the visit of 'moov' finds or makes the boxes around the list and builds a new list
 * beside the old one. writeItems clones a prototype box for each changed item and visits the clone
 * with filling_ set, so that its 'data' boxes take currentText_; writeCover then adds the cover.
 * Old boxes worth keeping are moved across before the old list is deleted.
 */
#include "mp4/meta/itunesmeta.h"

#include <iterator>
#include <memory>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxcloner.h"
#include "mp4/box/boxfactory.h"
#include "mp4/box/metaidmaps.h"
#include "mp4/box/mp4bytes.h"
#include "mp4/id3/id3print.h"

namespace fileutil {
namespace {

// The mean and name of a freeform item ('----'), joined by a NUL; empty for another box.
std::string FreeformKey(IBox* item) {
  // A null item fails the cast too, so type() is called only on a real box.
  auto* container = dynamic_cast<IContainerBox*>(item);
  if (!container || item->type() != "----"_fcc) return {};
  std::string mean, name;
  for (IBox* child : *container->boxes()) {
    if (auto* m = dynamic_cast<TagBox<"mean"_fcc>*>(child)) mean.append(m->payload.begin(), m->payload.end());
    if (auto* n = dynamic_cast<TagBox<"name"_fcc>*>(child)) name.append(n->payload.begin(), n->payload.end());
  }
  // The NUL keeps mean "ab" with name "c" apart from mean "a" with name "bc". It also makes the
  // key of a freeform item non-empty even when both parts are missing.
  return mean + '\0' + name;
}

// The first child of the list of that type, or null.
IBox* FirstOfType(IContainerBox* list, FourCC type) {
  if (!list) return nullptr;
  for (IBox* child : *list->boxes())
    if (child && child->type() == type) return child;
  return nullptr;
}

// Does the old list's first item of the prototype's kind (its type; a freeform item's mean and
// name) read as the text under the id? Such an item stays as it is: its several values, its data
// type and all.
bool Unchanged(IContainerBox* oldList, IBox* prototype, uint32_t id, const std::u16string& text) {
  if (!oldList) return false;
  const std::string freeform = FreeformKey(prototype);
  for (IBox* item : *oldList->boxes()) {
    if (!item || item->type() != prototype->type() || FreeformKey(item) != freeform) continue;
    MetaMap read;
    // The item is read by the same code as a normal read, into a map of its own, so both sides are
    // compared in the same form. An item with the values "A" and "B" reads as "A/B"; if the map
    // still says "A/B", the item keeps its two values, where a rewritten one would hold a single
    // value.
    GetiTunesMetaData reader(read, nullptr);
    item->accept(reader);
    // The first item of the kind decides, and later ones are not looked at. hasMetaItem tells an
    // item that gave no value from one whose text is empty.
    return read.hasMetaItem(id) && read.getMetaItem(id) == text;
  }
  return false;
}

// A 'meta' holding the iTunes item list: its handler is 'mdir', or it has no handler and no key
// list. Another handler's list (QuickTime's key-indexed 'mdta' items) is not ours to write.
bool HoldsItunesItems(MetaBox* meta) {
  IBox* handler = FirstOfType(meta, "hdlr"_fcc);
  if (!handler) return !FirstOfType(meta, "keys"_fcc);
  // A handler box of another class fails the cast, and its 'meta' counts as not ours.
  auto* known = dynamic_cast<MediaHandlerReferenceBox*>(handler);
  return known && known->handlerType == "mdir"_fcc;
}

}  // namespace

GetiTunesMetaData::GetiTunesMetaData(MetaMap& map, Boxes* boxes) : boxes_(boxes), map_(&map), length_(&map) {}
GetiTunesMetaData::~GetiTunesMetaData() = default;

void GetiTunesMetaData::doIt() {
  if (!boxes_) return;
  for (IBox* box : *boxes_)
    if (box) box->accept(*this);
}

void GetiTunesMetaData::item(IContainerBox* box, uint32_t id) {
  // The 'data' visits ignore their box while the id is 0, so it must be set before the children
  // are visited and cleared only after addValues has used it.
  currentId_ = id;
  for (IBox* child : *box->boxes())
    if (child) child->accept(*this);
  addValues();
  currentId_ = 0;
}

// The texts of the item's 'data' boxes, one value each, as one item joined by '/'.
void GetiTunesMetaData::addValues() {
  if (values_.empty()) return;
  std::u16string joined;
  // The slash is added only once there is text before it: "A" and "B" give "A/B", while an empty
  // first value and "B" give "B".
  for (const std::u16string& value : values_) joined += (joined.empty() ? u"" : u"/") + value;
  // Cleared even when there is no id to add under, so that values never run over into the next
  // item.
  values_.clear();
  if (currentId_ != 0) map_->add(currentId_, joined);
}

#define QK_ITUNES_TEXT_ITEM(item4, id4) \
  void GetiTunesMetaData::visit(ContainerBox<item4>* box) { item(box, id4); }
// 'covr' is in the table so that currentId_ is set while its pictures are visited; cover() checks
// for it.
QK_ITUNES_TEXT_ITEM("\xA9" "nam"_fcc, "INAM"_fcc)
QK_ITUNES_TEXT_ITEM("\xA9" "ART"_fcc, "IART"_fcc)
QK_ITUNES_TEXT_ITEM("aART"_fcc, "IAAT"_fcc)
QK_ITUNES_TEXT_ITEM("\xA9" "wrt"_fcc, "TCOM"_fcc)
QK_ITUNES_TEXT_ITEM("\xA9" "cmt"_fcc, "ICMT"_fcc)
QK_ITUNES_TEXT_ITEM("\xA9" "day"_fcc, "ICRD"_fcc)
QK_ITUNES_TEXT_ITEM("\xA9" "alb"_fcc, "ISRC"_fcc)
QK_ITUNES_TEXT_ITEM("\xA9" "too"_fcc, "ISFT"_fcc)
QK_ITUNES_TEXT_ITEM("\xA9" "gen"_fcc, "IGNR"_fcc)
QK_ITUNES_TEXT_ITEM("\xA9" "cpy"_fcc, "ICOP"_fcc)
QK_ITUNES_TEXT_ITEM("\xA9" "des"_fcc, "ISBJ"_fcc)
QK_ITUNES_TEXT_ITEM("keyw"_fcc, "IKEY"_fcc)
QK_ITUNES_TEXT_ITEM("covr"_fcc, "covr"_fcc)
#undef QK_ITUNES_TEXT_ITEM

void GetiTunesMetaData::visit(ContainerBox<"trkn"_fcc>* box) {
  // The visit of DataBox<0> only remembers the box, so the last one among the children counts. It
  // is cleared first so that a box of an earlier item is not taken for this one's.
  lastType0_ = nullptr;
  for (IBox* child : *box->boxes())
    if (child) child->accept(*this);
  // The track number is in bytes 2 and 3, hence at least 4 bytes: 00 00 00 03 00 0C 00 00 adds
  // "3". The total, 12 here, does not reach the map.
  if (lastType0_ && lastType0_->data().size() >= 4) {
    const std::vector<char>& p = lastType0_->data();
    map_->add("TRCK"_fcc, DecimalText(GetUInt16BigEndian(p.data() + 2)));
  }
  lastType0_ = nullptr;
}

// The genre number as stored: a big-endian u16 (one byte read alone), numbered from 1.
void GetiTunesMetaData::visit(ContainerBox<"gnre"_fcc>* box) {
  lastType0_ = nullptr;
  for (IBox* child : *box->boxes())
    if (child) child->accept(*this);
  if (lastType0_ && !lastType0_->data().empty()) {
    const std::vector<char>& p = lastType0_->data();
    // The bytes 00 12 (hex) and a lone byte 12 both give 18. The cast keeps a lone byte from 80 up
    // from turning negative where char is signed.
    const int32_t number = p.size() >= 2 ? GetUInt16BigEndian(p.data()) : uint8_t(p[0]);
    const std::u16string name = GetId3GenreName(number);
    if (!name.empty()) map_->add("IGNR"_fcc, name);
  }
  lastType0_ = nullptr;
}

void GetiTunesMetaData::visit(ContainerBox<"trak"_fcc>* box) {
  length_.enterTrack();
  BoxVisitor::visit(box);
  length_.enterTrack();
}

void GetiTunesMetaData::visit(Mpeg4AudioSampleEntry*) { length_.audioEntry(); }
void GetiTunesMetaData::visit(MediaHeaderBox* box) { length_.mediaHeader(box); }

void GetiTunesMetaData::visit(ContainerBox<"----"_fcc>* box) {
  // The id comes from the 'mean' and 'name' children, so it is known only once both have been
  // visited; a 'data' box before that is ignored.
  mean_.clear();
  name_.clear();
  currentId_ = 0;
  for (IBox* child : *box->boxes())
    if (child) child->accept(*this);
  addValues();
  mean_.clear();
  name_.clear();
  currentId_ = 0;
}

void GetiTunesMetaData::freeformId() {
  // Runs after either part arrives and waits for the other, so 'mean' and 'name' may come in
  // either order.
  if (mean_.empty() || name_.empty()) return;
  // A pair that matches neither name below leaves the id at 0, and its values are dropped.
  currentId_ = 0;
  if (mean_ == kITunesFreeformMean && name_ == "gnid") currentId_ = "gnid"_fcc;
  if (mean_ == kITunesFreeformMean && name_ == "gnxd") currentId_ = "gnxd"_fcc;
}

void GetiTunesMetaData::visit(TagBox<"mean"_fcc>* box) {
  mean_.append(box->payload.begin(), box->payload.end());
  freeformId();
}

void GetiTunesMetaData::visit(TagBox<"name"_fcc>* box) {
  name_.append(box->payload.begin(), box->payload.end());
  freeformId();
}

void GetiTunesMetaData::visit(DataBox<0>* box) { lastType0_ = box; }

void GetiTunesMetaData::visit(DataBox<1>* box) {
  if (box->payload.empty() || currentId_ == 0) return;
  std::u16string text;
  // 65001 is the code page of UTF-8.
  MultiByteToWideChar(text, box->payload.data(), uint32_t(box->payload.size()), 65001);
  TrimTrailingNuls(text);
  values_.push_back(text);
}

void GetiTunesMetaData::visit(DataBox<3>* box) {
  if (box->payload.empty() || currentId_ == 0) return;
  std::u16string text;
  MultiByteToWideChar(text, box->payload.data(), uint32_t(box->payload.size()), 2);
  values_.push_back(text);
}

void GetiTunesMetaData::cover(IDataBox* box, const char16_t* mimeType) {
  // Image data outside a cover item adds no picture.
  if (currentId_ != "covr"_fcc) return;
  Picture picture;
  // writeCover asks for a picture of type 0 first, so a cover read here is the one it finds.
  picture.type = 0;
  picture.mimeType = mimeType;
  picture.data = box->data();
  map_->add(picture);
}

void GetiTunesMetaData::visit(DataBox<13>* box) { cover(box, u"image/jpg"); }
void GetiTunesMetaData::visit(DataBox<14>* box) { cover(box, u"image/png"); }
void GetiTunesMetaData::visit(DataBox<27>* box) { cover(box, u"image/bmp"); }

// ---- writing ------------------------------------------------------------------------------------

PutiTunesMetaData::PutiTunesMetaData(MetaMap& map, Boxes* boxes) : boxes_(boxes), map_(map) {}
PutiTunesMetaData::~PutiTunesMetaData() = default;

uint32_t& PutiTunesMetaData::targetType() { return targetType_; }

void PutiTunesMetaData::doIt() {
  if (!boxes_) return;
  for (IBox* box : *boxes_)
    if (box) box->accept(*this);
}

// The 'meta' of the movie's user data is kept where it is, with its handler and item list
// replaced in their places: boxes whose bodies a rewrite copies from the file keep their order. A
// 'meta' of another handler stays as it is, and ours is written beside it.
void PutiTunesMetaData::visit(ContainerBox<"moov"_fcc>* box) {
  // Starts afresh for each 'moov', so that a second one is not written into the boxes of the
  // first.
  userData_ = nullptr;
  meta_ = nullptr;
  for (IBox* child : box->children)
    if (auto* u = dynamic_cast<ContainerBox<"udta"_fcc>*>(child)) userData_ = u;
  if (userData_) {
    // The last 'meta' that qualifies is used, as is the last 'udta' above.
    for (IBox* child : userData_->children)
      if (auto* m = dynamic_cast<MetaBox*>(child); m && HoldsItunesItems(m)) meta_ = m;
  } else {
    userData_ = AppendNewBox<ContainerBox<"udta"_fcc>>(box->children);
  }
  if (!meta_) meta_ = AppendNewBox<MetaBox>(userData_->children);
  Boxes& children = meta_->children;

  // Owned here until the insertion below has succeeded; after that the list has it.
  std::unique_ptr<MediaHandlerReferenceBox> handler(new MediaHandlerReferenceBox);
  handler->handlerType = "mdir"_fcc;
  handler->reserved = {0x6170706Cu, 0, 0};  // "appl"
  handler->name.assign(2, 0);
  IBox* oldHandlerBox = FirstOfType(meta_, "hdlr"_fcc);
  auto oldHandler = oldHandlerBox ? FindChild(children, oldHandlerBox) : children.end();
  // The new handler goes in just before the old one, which is then removed, so it ends up in the
  // same place. Without an old one it becomes the first child. List iterators survive the
  // insertion, so oldHandler still points at the old box.
  auto handlerAt = children.insert(oldHandler == children.end() ? children.begin() : oldHandler, handler.get());
  handler.release();
  if (oldHandler != children.end()) {
    delete *oldHandler;
    children.erase(oldHandler);
  }

  std::unique_ptr<ContainerBox<"ilst"_fcc>> list(new ContainerBox<"ilst"_fcc>);
  IBox* oldListBox = FirstOfType(meta_, "ilst"_fcc);
  auto oldListAt = oldListBox ? FindChild(children, oldListBox) : children.end();
  auto* oldList = dynamic_cast<IContainerBox*>(oldListBox);
  // Both calls move boxes out of the old list, so they must run before it is deleted below. The
  // cover comes second because it belongs at the end.
  writeItems(list.get(), oldList);
  writeCover(list.get(), oldList);
  // Takes the old list's place, or the place right after the handler when there was no list.
  children.insert(oldListAt == children.end() ? std::next(handlerAt) : oldListAt, list.get());
  list.release();
  if (oldListAt != children.end()) {
    delete oldListBox;
    children.erase(oldListAt);
  }
}

void PutiTunesMetaData::writeItems(ContainerBox<"ilst"_fcc>* list, IContainerBox* oldList) {
  // The old track total, for a new text that names none. It is in bytes 4 and 5, so 00 00 00 03 00
  // 0C gives 12; it stays 0 when no old box is long enough.
  oldTotal_ = 0;
  if (auto* trkn = dynamic_cast<IContainerBox*>(FirstOfType(oldList, "trkn"_fcc)))
    for (IBox* child : *trkn->boxes())
      if (auto* data = dynamic_cast<IDataBox*>(child); data && data->dataType() == 0 && data->data().size() >= 6) {
        oldTotal_ = GetUInt16BigEndian(data->data().data() + 4);
        break;
      }

  std::set<uint32_t> written;
  std::set<std::string> writtenFreeform;
  const ITunesMetaIdMap* ids = GetITunesMetaIdMap();
  for (const auto& [id, text] : map_.items()) {
    const IBox* prototype = ids ? ids->find(id) : nullptr;
    // An id without a prototype has no box to be written in and is skipped.
    if (!prototype) continue;
    // Not entered in written, so the loop over the old items below moves the old box across,
    // behind the newly written ones.
    if (Unchanged(oldList, const_cast<IBox*>(prototype), id, text)) continue;  // it stays as it is
    std::unique_ptr<IBox> copy(CloneBox(const_cast<IBox*>(prototype)));
    if (!copy) continue;
    list->children.push_back(copy.get());
    IBox* item = copy.release();
    currentText_ = text;
    // The visits of items and their 'data' boxes do nothing unless this is set. currentText_ has
    // to be in place before the clone accepts the visitor.
    filling_ = true;
    item->accept(*this);
    filling_ = false;
    targetType_ = 0;
    // All freeform items share the type '----', so they are tracked by mean and name; by type
    // alone, writing one would drop all the others.
    if (item->type() == "----"_fcc) writtenFreeform.insert(FreeformKey(item));
    else written.insert(item->type());
  }

  // The old items the map gave no value for follow, in their order; the cover comes last.
  if (!oldList) return;
  Boxes& old = *oldList->boxes();
  for (auto it = old.begin(); it != old.end();) {
    // Taken before the splice, which moves the node into the new list, where its successor would
    // be a different one.
    const auto next = std::next(it);
    IBox* item = *it;
    const FourCC type = item ? item->type() : FourCC();
    // What counts as replaced stays behind in the old list. A cover is left for writeCover. A
    // written genre text also displaces a 'gnre' number, which reads into the same map id and
    // would otherwise stand beside it with the old genre.
    const bool replaced = !item || type == "covr"_fcc || (type != "----"_fcc && written.count(type)) ||
                          (type == "gnre"_fcc && written.count("\xA9" "gen"_fcc)) ||
                          (type == "----"_fcc && writtenFreeform.count(FreeformKey(item)));
    if (!replaced) list->children.splice(list->children.end(), old, it);
    it = next;
  }
}

void PutiTunesMetaData::writeCover(ContainerBox<"ilst"_fcc>* list, IContainerBox* oldList) {
  auto* oldCover = dynamic_cast<ContainerBox<"covr"_fcc>*>(FirstOfType(oldList, "covr"_fcc));
  // Type 0 is what reading a cover gives; type 3 is the front cover in ID3v2 numbering, used when
  // there is no picture of type 0.
  const Picture* picture = map_.getPicture(0);
  if (!picture) picture = map_.getPicture(3);
  const CoverMimeTypeMap* mimes = GetCoverMimeTypeMap();
  IDataBox* prototype = picture && mimes ? mimes->find(picture->mimeType.c_str()) : nullptr;
  std::unique_ptr<IDataBox> data(prototype ? CloneDataBox(prototype->box()) : nullptr);
  // Null when the map has neither picture, when the picture's MIME type has no prototype, or when
  // cloning gave nothing.
  if (!data) {
    // No cover to write: the old one stays as it was.
    if (oldCover) list->children.splice(list->children.end(), *oldList->boxes(), FindChild(*oldList->boxes(), oldCover));
    return;
  }
  auto* cover = AppendNewBox<ContainerBox<"covr"_fcc>>(list->children);
  data->data() = picture->data;
  // The raw pointer is added first and released after, so a failed insertion does not leak the
  // box.
  cover->children.push_back(data->box());
  data.release();
  if (!oldCover) return;
  // The old cover's other pictures follow the new one.
  Boxes& old = oldCover->children;
  // The new picture stands for the old cover's first 'data' box, so that one is skipped: old
  // pictures A, B, C and a new N give N, B, C. Writing back an unchanged A gives A, B, C again,
  // not A twice.
  auto first = old.begin();
  while (first != old.end() && !dynamic_cast<IDataBox*>(*first)) ++first;
  if (first != old.end()) cover->children.splice(cover->children.end(), old, std::next(first), old.end());
}

void PutiTunesMetaData::fill(IContainerBox* item) {
  // Leaves alone an item met outside the filling of a clone.
  if (!filling_) return;
  for (IBox* child : *item->boxes())
    if (child) child->accept(*this);
}

// The clone's 'data' children do the writing. 'trkn' has a visit of its own below because its
// numbers have a fixed binary layout.
#define QK_ITUNES_FILL_ITEM(item4) \
  void PutiTunesMetaData::visit(ContainerBox<item4>* box) { fill(box); }
QK_ITUNES_FILL_ITEM("\xA9" "nam"_fcc)
QK_ITUNES_FILL_ITEM("\xA9" "ART"_fcc)
QK_ITUNES_FILL_ITEM("aART"_fcc)
QK_ITUNES_FILL_ITEM("\xA9" "wrt"_fcc)
QK_ITUNES_FILL_ITEM("\xA9" "cmt"_fcc)
QK_ITUNES_FILL_ITEM("\xA9" "day"_fcc)
QK_ITUNES_FILL_ITEM("\xA9" "alb"_fcc)
QK_ITUNES_FILL_ITEM("\xA9" "too"_fcc)
QK_ITUNES_FILL_ITEM("\xA9" "gen"_fcc)
QK_ITUNES_FILL_ITEM("\xA9" "cpy"_fcc)
QK_ITUNES_FILL_ITEM("\xA9" "des"_fcc)
QK_ITUNES_FILL_ITEM("keyw"_fcc)
QK_ITUNES_FILL_ITEM("----"_fcc)
#undef QK_ITUNES_FILL_ITEM

// 00 00, track number, total, 00 00 (big-endian u16s). The total is the text's after '/', or else
// the one the old item held.
void PutiTunesMetaData::visit(ContainerBox<"trkn"_fcc>* box) {
  if (!filling_) return;
  lastType0_ = nullptr;
  // Only finds the box: the visit of DataBox<0> puts it in lastType0_, and the bytes are written
  // here.
  fill(box);
  if (lastType0_) {
    std::vector<char>& p = lastType0_->data();
    p.assign(8, 0);
    PutUInt16BigEndian(uint16_t(LeadingNumber(currentText_, 0xFFFF)), p.data() + 2);
    // "4/12" gives 00 00 00 04 00 0C 00 00, and so does "4" when the old total was 12. A total of
    // 0 counts as none, so "4/0" keeps the old one too.
    const uint32_t total = NumberAfterSlash(currentText_, 0xFFFF);
    PutUInt16BigEndian(uint16_t(total ? total : oldTotal_), p.data() + 4);
  }
  lastType0_ = nullptr;
}

void PutiTunesMetaData::visit(DataBox<0>* box) {
  if (!filling_) return;
  targetType_ = 0;
  lastType0_ = box;
}

void PutiTunesMetaData::visit(DataBox<1>* box) {
  if (!filling_) return;
  targetType_ = 1;
  box->payload.clear();
  // The whole text goes into this one box, so a changed item "A/B" is written as a single value.
  WideCharToMultiByte(currentText_, box->payload, 65001);
}

void PutiTunesMetaData::visit(DataBox<3>* box) {
  if (!filling_) return;
  targetType_ = 3;
  box->payload.clear();
  // The same code page as on reading, so that Unchanged can recognise the text in a later update.
  WideCharToMultiByte(currentText_, box->payload, 2);
}

}  // namespace fileutil
