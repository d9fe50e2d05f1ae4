#include "mp4/meta/id3v2meta.h"

#include <algorithm>
#include <memory>

#include "mp4/box/boxclasses.h"
#include "mp4/box/mp4bytes.h"
#include "mp4/id3/id3print.h"
#include "mp4/id3/id3tag.h"
#include "mp4/meta/id3metamap.h"
#include "mp4/meta/schemecommon.h"

namespace fileutil {
namespace {

// Frame flags of version 2.4: the status bits (tag and file alteration, read-only) sit one bit
// lower than in version 2.3; the format bits have no version 2.3 form the body could keep.
constexpr uint16_t kV4StatusFlags = 0x7000;
constexpr uint16_t kV4FormatFlags = 0x004F;
constexpr uint16_t kV3StatusFlags = 0xE000;

// Does the map hold the value this frame of the old tag stood for?
bool Superseded(const id3meta::Frame* frame, const MetaMap& map) {
  if (auto* picture = dynamic_cast<const id3meta::PictureFrame*>(frame))
    return map.getPicture(picture->picture.type) != nullptr;
  if (auto* object = dynamic_cast<const id3meta::GeneralObjectFrame*>(frame))
    return map.getGeneralObject(object->object.mimeType.c_str()) != nullptr;
  const uint32_t key = frame->key();
  return key != 0 && map.hasMetaItem(key);
}

// A copy of a frame of the old tag for the new (version 2.3) tag, or null when its flags cannot
// be carried over. Parsed frames are written again from their content in the new tag's encoding;
// frames kept as bytes keep them.
id3meta::Frame* CarryFrame(const id3meta::Frame* frame, uint8_t oldVersion, id3meta::Header* tag) {
  using namespace id3meta;
  const auto* unknown = dynamic_cast<const UnknownFrame*>(frame);
  uint16_t flags = frame->flags();
  if (oldVersion == 4) {
    if (unknown && (flags & kV4FormatFlags)) return nullptr;
    flags = uint16_t((flags & kV4StatusFlags) << 1);
  } else if (!unknown) {
    flags &= kV3StatusFlags;
  }
  std::unique_ptr<Frame> copy(frame->clone());
  if (unknown) {
    static_cast<UnknownFrame*>(copy.get())->bytes = unknown->bytes;
  } else if (auto* text = dynamic_cast<const TextFrame*>(frame)) {
    static_cast<TextFrame*>(copy.get())->text = text->text;
  } else if (auto* comment = dynamic_cast<const CommentFrame*>(frame)) {
    auto* c = static_cast<CommentFrame*>(copy.get());
    c->text = comment->text;
    c->description = comment->description;
    std::copy(comment->language, comment->language + 3, c->language);
  } else if (auto* picture = dynamic_cast<const PictureFrame*>(frame)) {
    static_cast<PictureFrame*>(copy.get())->picture = picture->picture;
  } else if (auto* object = dynamic_cast<const GeneralObjectFrame*>(frame)) {
    static_cast<GeneralObjectFrame*>(copy.get())->object = object->object;
  }
  copy->setFrameHeader(frame->frameId(), frame->dataSize(), flags);
  copy->setHeader(tag);
  if (!unknown) copy->setEncoding(tag->defaultEncoding());
  return copy.release();
}

}  // namespace

GetId3v2MetaData::GetId3v2MetaData(MetaMap& map, Boxes* boxes) : boxes_(boxes), map_(&map) {}
GetId3v2MetaData::~GetId3v2MetaData() = default;

void GetId3v2MetaData::doIt() {
  if (!boxes_) return;
  for (IBox* box : *boxes_)
    if (box) box->accept(*this);
}

void GetId3v2MetaData::visit(ID3v2MetaBox* box) {
  if (!box->tag) return;
  id3meta::CollectVisitor collect(map_);
  VisitId3v2Frames(collect, box->tag);
}

PutId3v2MetaData::PutId3v2MetaData(MetaMap& map, Boxes* boxes) : map_(map), boxes_(boxes) {}
PutId3v2MetaData::~PutId3v2MetaData() = default;

void PutId3v2MetaData::doIt() {
  if (!boxes_) return;
  for (IBox* box : *boxes_)
    if (box) box->accept(*this);
}

void PutId3v2MetaData::visit(ContainerBox<"udta"_fcc>*) {}

// Only a 'meta' of the ID3v2 handler, or one that already holds a tag, is the tag's: one of another
// handler (QuickTime's key list at movie level, an item list) stays as it is.
void PutId3v2MetaData::visit(MetaBox* box) {
  const bool tags = std::any_of(box->children.begin(), box->children.end(), [](IBox* child) {
    auto* handler = dynamic_cast<MediaHandlerReferenceBox*>(child);
    return dynamic_cast<ID3v2MetaBox*>(child) || (handler && handler->handlerType == "ID32"_fcc);
  });
  if (!tags) return;
  meta_ = box;
  for (IBox* child : box->children)
    if (child) child->accept(*this);
}

void PutId3v2MetaData::visit(ID3v2MetaBox* box) { id3Box_ = box; }

void PutId3v2MetaData::visit(ContainerBox<"moov"_fcc>* box) {
  for (IBox* child : box->children)
    if (child) child->accept(*this);
  if (!meta_) {
    meta_ = AppendNewBox<MetaBox>(box->children);
    auto* handler = AppendNewBox<MediaHandlerReferenceBox>(meta_->children);
    handler->handlerType = "ID32"_fcc;
    handler->name.assign(1, 0);
  }
  if (!id3Box_) id3Box_ = AppendNewBox<ID3v2MetaBox>(meta_->children);
  id3Box_->language = packLanguageCode(u"eng");

  id3meta::CreateVisitor create(&map_);
  std::unique_ptr<id3meta::Header> tag(BuildId3v2TagFromMetaMap(create));
  if (tag && id3Box_->tag) {
    const uint8_t oldVersion = id3Box_->tag->majorVersion;
    for (const id3meta::Frame* frame : id3Box_->tag->frames()) {
      if (!frame || Superseded(frame, map_)) continue;
      std::unique_ptr<id3meta::Frame> carried(CarryFrame(frame, oldVersion, tag.get()));
      if (!carried) continue;
      tag->addFrame(carried.get());
      carried.release();
    }
  }
  delete id3Box_->tag;
  id3Box_->tag = tag.release();
  id3Box_->tagBytes.clear();  // the new tag is written, not the bytes the old one came from
}

}  // namespace fileutil
