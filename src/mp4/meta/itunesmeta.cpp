#include "mp4/meta/itunesmeta.h"

#include "mp4/box/boxclasses.h"
#include "mp4/box/metaidmaps.h"
#include "mp4/box/mp4bytes.h"

namespace fileutil {

GetiTunesMetaData::GetiTunesMetaData(MetaMap& map, Boxes* boxes) : boxes_(boxes), map_(&map) {}
GetiTunesMetaData::~GetiTunesMetaData() = default;

void GetiTunesMetaData::doIt() {
  if (!boxes_) return;
  for (IBox* box : *boxes_)
    if (box) box->accept(*this);
}

void GetiTunesMetaData::item(IContainerBox* box, uint32_t id) {
  currentId_ = id;
  for (IBox* child : *box->boxes())
    if (child) child->accept(*this);
  currentId_ = 0;
}

#define QK_ITUNES_TEXT_ITEM(item4, id4) \
  void GetiTunesMetaData::visit(ContainerBox<item4>* box) { item(box, id4); }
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
  lastType0_ = nullptr;
  for (IBox* child : *box->boxes())
    if (child) child->accept(*this);
  if (lastType0_ && lastType0_->data().size() >= 4) {
    const std::vector<char>& p = lastType0_->data();
    const unsigned track = uint8_t(p[2]) << 8 | uint8_t(p[3]);
    std::u16string text;
    for (char c : std::to_string(track)) text += char16_t(c);
    map_->add("TRCK"_fcc, text);
  }
  lastType0_ = nullptr;
}

void GetiTunesMetaData::visit(ContainerBox<"----"_fcc>* box) {
  mean_.clear();
  name_.clear();
  currentId_ = 0;
  for (IBox* child : *box->boxes())
    if (child) child->accept(*this);
  mean_.clear();
  name_.clear();
  currentId_ = 0;
}

void GetiTunesMetaData::freeformId() {
  if (mean_.empty() || name_.empty()) return;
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
  MultiByteToWideChar(text, box->payload.data(), uint32_t(box->payload.size()), 65001);
  TrimTrailingNuls(text);
  map_->add(currentId_, text);
}

void GetiTunesMetaData::visit(DataBox<3>* box) {
  if (box->payload.empty() || currentId_ == 0) return;
  std::u16string text;
  MultiByteToWideChar(text, box->payload.data(), uint32_t(box->payload.size()), 2);
  map_->add(currentId_, text);
}

void GetiTunesMetaData::cover(IDataBox* box, const char16_t* mimeType) {
  if (currentId_ != "covr"_fcc) return;
  Picture picture;
  picture.type = 0;
  picture.mimeType = mimeType;
  picture.data = box->data();
  map_->add(picture);
}

void GetiTunesMetaData::visit(DataBox<13>* box) { cover(box, u"image/jpg"); }
void GetiTunesMetaData::visit(DataBox<14>* box) { cover(box, u"image/png"); }
void GetiTunesMetaData::visit(DataBox<27>* box) { cover(box, u"image/bmp"); }

}  // namespace fileutil
