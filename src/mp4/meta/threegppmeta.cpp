#include "mp4/meta/threegppmeta.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxcloner.h"
#include "mp4/box/boxfactory.h"
#include "mp4/box/metaidmaps.h"
#include "mp4/box/mp4bytes.h"

namespace fileutil {
namespace {

constexpr uint16_t kPackedEng = 0x15C7;

// The asset boxes whose payload is text alone, and their ids.
#define QK_3GPP_TEXT_BOXES(X) \
  X("titl"_fcc, "INAM"_fcc)   \
  X("dscp"_fcc, "ISBJ"_fcc)   \
  X("cprt"_fcc, "ICOP"_fcc)   \
  X("perf"_fcc, "IART"_fcc)   \
  X("gnre"_fcc, "IGNR"_fcc)

std::u16string DecodeAssetText(const std::vector<char>& bytes) {
  std::u16string text;
  DecodeUtf8OrBom(text, bytes);
  TrimTrailingNuls(text);
  return text;
}

// The first album box of the tree in document order.
class FirstAlbumBox : public BoxVisitor {
 public:
  void visit(ThreeGPPAssetMetaBox<"albm"_fcc>* box) override {
    if (!found) found = box;
  }
  ThreeGPPAssetMetaBox<"albm"_fcc>* found = nullptr;
};

// The track byte of an album payload (0 when it has none).
uint8_t AlbumTrack(const std::vector<char>& payload) { return payload.empty() ? 0 : uint8_t(payload.back()); }

}  // namespace

// ---- reading ------------------------------------------------------------------------------------

Get3gppMetaData::Get3gppMetaData(MetaMap& map, Boxes* boxes) : boxes_(boxes), map_(&map), length_(&map) {}
Get3gppMetaData::~Get3gppMetaData() = default;

void Get3gppMetaData::doIt() {
  if (!boxes_) return;
  for (IBox* box : *boxes_)
    if (box) box->accept(*this);
}

void Get3gppMetaData::visit(ContainerBox<"trak"_fcc>* box) {
  length_.enterTrack();
  BoxVisitor::visit(box);
  length_.enterTrack();
}

void Get3gppMetaData::visit(Mpeg4AudioSampleEntry*) { length_.audioEntry(); }
void Get3gppMetaData::visit(MediaHeaderBox* box) { length_.mediaHeader(box); }

void Get3gppMetaData::text(uint32_t id, const std::vector<char>& payload) {
  const std::u16string text = DecodeAssetText(payload);
  if (!text.empty()) map_->add(id, text);
}

#define QK_3GPP_GET_TEXT(box4, id4) \
  void Get3gppMetaData::visit(ThreeGPPAssetMetaBox<box4>* box) { text(id4, box->payload); }
QK_3GPP_TEXT_BOXES(QK_3GPP_GET_TEXT)
#undef QK_3GPP_GET_TEXT

// The album text, its zero byte and, when there is one, the track byte. The text is everything
// before the last byte, so a one-letter album ("A" 00) is kept.
void Get3gppMetaData::visit(ThreeGPPAssetMetaBox<"albm"_fcc>* box) {
  const std::vector<char>& p = box->payload;
  if (!p.empty() && p.back() != 0) map_->add("TRCK"_fcc, DecimalText(uint8_t(p.back())));
  if (p.size() >= 2) map_->add("ISRC"_fcc, DecodeAssetText(std::vector<char>(p.begin(), p.end() - 1)));
}

void Get3gppMetaData::visit(RecordingYearBox* box) {
  const std::vector<char>& p = box->payload;
  uint16_t year = 0;
  if (p.size() == 2) {
    year = GetUInt16BigEndian(p.data());
  } else if (p.size() == 4) {
    const std::string digits(p.begin(), p.end());
    year = uint16_t(std::atoi(digits.c_str()));
  }
  map_->add("ICRD"_fcc, DecimalText(year));
}

// ---- writing ------------------------------------------------------------------------------------

Put3gppMetaData::Put3gppMetaData(MetaMap& map, Boxes* boxes) : map_(map), boxes_(boxes) {}
Put3gppMetaData::~Put3gppMetaData() = default;

void Put3gppMetaData::doIt() {
  if (!boxes_) return;
  // The items the update changes: those the map holds with a text other than the file's (as a read
  // gives it). The boxes of the others stay as they are, byte for byte.
  MetaMap read;
  Get3gppMetaData(read, boxes_).doIt();
  replacing_ = MetaMap();
  for (const auto& [id, text] : map_.items())
    if (!read.hasMetaItem(id) || read.getMetaItem(id) != text) replacing_.add(id, text);
  // The file's album box (the one a read takes) gives the track number when the map has none; it
  // takes the map's track number when it stays (the map has no other album).
  FirstAlbumBox album;
  for (IBox* box : *boxes_)
    if (box) box->accept(album);
  const bool newTrack = replacing_.hasMetaItem("TRCK"_fcc);
  trackNumber_ = map_.hasMetaItem("TRCK"_fcc) ? LeadingNumber(map_.getMetaItem("TRCK"_fcc), 0xFFFFFFFFu)
                 : album.found                ? AlbumTrack(album.found->payload)
                                              : 0;
  const bool albumStays = album.found && !replacing_.hasMetaItem("ISRC"_fcc);
  for (IBox* box : *boxes_)
    if (box) box->accept(*this);
  if (albumStays && newTrack) {
    std::vector<char>& p = album.found->payload;
    if (AlbumTrack(p) != 0) p.pop_back();
    if (p.empty()) p.push_back(0);
    if (trackNumber_ & 0xFF) p.push_back(char(trackNumber_ & 0xFF));
  }
  const ThreeGPPMetaIdMap* ids = GetThreeGPPMetaIdMap();
  if (!ids || !userData_) return;
  for (const auto& [id, text] : replacing_.items()) {
    currentText_ = text;
    IBox* prototype = const_cast<IBox*>(ids->find(id));
    if (!prototype) continue;
    std::unique_ptr<IBox> copy(CloneBox(prototype));
    if (!copy) continue;
    userData_->children.push_back(copy.get());
    filling_ = copy.release();
    filling_->accept(*this);
    filling_ = nullptr;
  }
}

void Put3gppMetaData::visit(ContainerBox<"udta"_fcc>* box) { userData_ = box; }

void Put3gppMetaData::visit(ContainerBox<"moov"_fcc>* box) {
  for (IBox* child : box->children)
    if (child) child->accept(*this);
  if (userData_) {
    Del3gppMetaData remove(boxes_, &replacing_);
    remove.doIt();
  } else {
    userData_ = AppendNewBox<ContainerBox<"udta"_fcc>>(box->children);
  }
}

template <class T>
void Put3gppMetaData::fillText(T* box) {
  if (box != filling_) return;
  box->payload.clear();
  WideCharToMultiByte(currentText_, box->payload, 65001);
  box->payload.push_back(0);
  box->language = kPackedEng;
}

#define QK_3GPP_PUT_TEXT(box4, id4) \
  void Put3gppMetaData::visit(ThreeGPPAssetMetaBox<box4>* box) { fillText(box); }
QK_3GPP_TEXT_BOXES(QK_3GPP_PUT_TEXT)
#undef QK_3GPP_PUT_TEXT

void Put3gppMetaData::visit(ThreeGPPAssetMetaBox<"albm"_fcc>* box) {
  if (box != filling_) return;
  fillText(box);
  if (trackNumber_ != 0) box->payload.push_back(char(trackNumber_ & 0xFF));
}

void Put3gppMetaData::visit(RecordingYearBox* box) {
  if (box != filling_) return;
  const uint16_t year = uint16_t(LeadingNumber(currentText_, 0xFFFF));
  box->payload.assign(2, 0);
  PutUInt16BigEndian(year, box->payload.data());
}

// ---- removing -----------------------------------------------------------------------------------

Del3gppMetaData::Del3gppMetaData(Boxes* boxes, const MetaMap* replaced) : boxes_(boxes), replaced_(replaced) {}
Del3gppMetaData::~Del3gppMetaData() = default;

void Del3gppMetaData::doIt() {
  if (!boxes_) return;
  for (IBox* box : *boxes_)
    if (box) box->accept(*this);
}

// Only the boxes of this 'udta''s own list are taken out and destroyed; a nested 'udta' has
// handled its own, and boxes deeper down stay where they are.
void Del3gppMetaData::visit(ContainerBox<"udta"_fcc>* box) {
  std::vector<IBox*> outer;
  outer.swap(collected_);
  for (IBox* child : box->children)
    if (child) child->accept(*this);
  for (auto it = box->children.begin(); it != box->children.end();) {
    if (std::find(collected_.begin(), collected_.end(), *it) != collected_.end()) {
      delete *it;
      it = box->children.erase(it);
    } else {
      ++it;
    }
  }
  collected_.swap(outer);
}

void Del3gppMetaData::collect(IBox* box, uint32_t id) {
  if (!replaced_ || replaced_->hasMetaItem(id)) collected_.push_back(box);
}

#define QK_3GPP_COLLECT(T, id4) \
  void Del3gppMetaData::visit(T* box) { collect(box, id4); }
QK_3GPP_COLLECT(RecordingYearBox, "ICRD"_fcc)
QK_3GPP_COLLECT(ThreeGPPAssetMetaBox<"albm"_fcc>, "ISRC"_fcc)
QK_3GPP_COLLECT(ThreeGPPAssetMetaBox<"gnre"_fcc>, "IGNR"_fcc)
QK_3GPP_COLLECT(ThreeGPPAssetMetaBox<"perf"_fcc>, "IART"_fcc)
QK_3GPP_COLLECT(ThreeGPPAssetMetaBox<"cprt"_fcc>, "ICOP"_fcc)
QK_3GPP_COLLECT(ThreeGPPAssetMetaBox<"dscp"_fcc>, "ISBJ"_fcc)
QK_3GPP_COLLECT(ThreeGPPAssetMetaBox<"titl"_fcc>, "INAM"_fcc)
#undef QK_3GPP_COLLECT

}  // namespace fileutil
