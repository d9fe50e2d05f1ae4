#include "mp4/meta/id3v2meta.h"

#include <algorithm>
#include <map>
#include <memory>

#include "mp4/box/boxclasses.h"
#include "mp4/box/mp4common.h"
#include "mp4/box/mp4bytes.h"
#include "mp4/id3/id3print.h"
#include "mp4/id3/id3tag.h"
#include "mp4/meta/id3metamap.h"
#include "mp4/meta/schemecommon.h"

namespace fileutil {
namespace {

using id3meta::Frame;
using id3meta::Header;

// The item a frame of a tag read stands for, as a read of the tag gives it.
std::u16string ItemOf(Frame* frame, uint32_t key) {
  MetaMap one;
  id3meta::CollectVisitor collect(&one);
  frame->accept(collect);
  return one.getMetaItem(key);
}

bool SamePictureContent(const id3meta::PictureContent& a, const id3meta::PictureContent& b) {
  return a.type == b.type && a.mimeType == b.mimeType && a.description == b.description && a.data == b.data;
}

bool SameObjectContent(const id3meta::GeneralObjectContent& a, const id3meta::GeneralObjectContent& b) {
  return a.mimeType == b.mimeType && a.fileName == b.fileName && a.description == b.description && a.data == b.data;
}

// The tag an update writes in place of a tag read, of the same version: the old tag's frames in
// their order, each carried byte for byte unless the map holds another value for what it stands
// for. Then the map's frame takes the place of the first such frame, and later ones of that frame
// id (or of the new frame's) go; frames of the same item with another id stay (an original
// performer beside the artist). The map's frames the old tag had no place for follow. Null when
// the update changes nothing in the tag.
std::unique_ptr<Header> MergeTag(Header* old, Header* fromMap, const MetaMap& map) {
  std::vector<std::unique_ptr<Frame>> fresh;
  for (Frame* frame : fromMap->releaseFrames()) fresh.emplace_back(frame);
  std::unique_ptr<Header> tag(CreateId3v2Tag(old->majorVersion));
  if (!tag) return nullptr;
  tag->revision = old->revision;
  tag->flags = old->flags;
  tag->setDefaultEncoding(fromMap->defaultEncoding());
  bool changed = false;
  const auto carry = [&](const Frame* frame) {
    std::unique_ptr<Frame> copy(frame->keptCopy());
    if (!copy) {
      changed = true;
      return;
    }
    copy->setHeader(tag.get());
    tag->addFrame(copy.release());
  };
  const auto place = [&](std::unique_ptr<Frame>& frame) {
    frame->setHeader(tag.get());
    tag->addFrame(frame.release());
    changed = true;
  };
  const auto findFresh = [&](auto match) -> std::unique_ptr<Frame>* {
    for (std::unique_ptr<Frame>& frame : fresh)
      if (frame && match(frame.get())) return &frame;
    return nullptr;
  };

  struct Decision {
    bool kept = false;
    FourCC replaced, placed;
  };
  std::map<uint32_t, Decision> items;
  std::map<int32_t, bool> pictures;  // type -> kept
  for (const Frame* frame : old->frames()) {
    if (auto* picture = dynamic_cast<const id3meta::PictureFrame*>(frame)) {
      const int32_t type = picture->picture.type;
      auto* mapped = findFresh([&](Frame* f) {
        auto* p = dynamic_cast<id3meta::PictureFrame*>(f);
        return p && p->picture.type == type;
      });
      auto decided = pictures.find(type);
      if (decided == pictures.end() && mapped) {
        const bool same = SamePictureContent(static_cast<id3meta::PictureFrame*>(mapped->get())->picture, picture->picture);
        pictures[type] = same;
        if (same) {
          mapped->reset();
          carry(frame);
        } else {
          place(*mapped);
        }
      } else if (decided == pictures.end() || decided->second) {
        carry(frame);
      } else {
        changed = true;
      }
      continue;
    }
    if (auto* object = dynamic_cast<const id3meta::GeneralObjectFrame*>(frame)) {
      const auto ofType = [&](Frame* f) {
        auto* o = dynamic_cast<id3meta::GeneralObjectFrame*>(f);
        return o && o->object.mimeType == object->object.mimeType;
      };
      if (auto* same = findFresh([&](Frame* f) {
            return ofType(f) && SameObjectContent(static_cast<id3meta::GeneralObjectFrame*>(f)->object, object->object);
          })) {
        same->reset();
        carry(frame);
      } else if (findFresh(ofType)) {
        changed = true;  // the map's objects of that MIME type follow
      } else {
        carry(frame);
      }
      continue;
    }
    const bool unknown = dynamic_cast<const id3meta::UnknownFrame*>(frame) != nullptr;
    const uint32_t key = unknown ? old->factory()->keyOf(frame->frameId()) : frame->key();
    auto decided = items.find(key);
    if (decided == items.end()) {
      auto* mapped = key ? findFresh([&](Frame* f) {
        return !dynamic_cast<id3meta::PictureFrame*>(f) && !dynamic_cast<id3meta::GeneralObjectFrame*>(f) &&
               uint32_t(f->key()) == key;
      })
                         : nullptr;
      if (!mapped) {
        carry(frame);
        continue;
      }
      Decision& d = items[key];
      // A frame kept as bytes holds no value to compare: the map's takes its place.
      d.kept = !unknown && ItemOf(const_cast<Frame*>(frame), key) == map.getMetaItem(key);
      if (d.kept) {
        mapped->reset();
        carry(frame);
      } else {
        d.replaced = frame->frameId();
        d.placed = (*mapped)->frameId();
        place(*mapped);
      }
    } else if (decided->second.kept || (frame->frameId() != decided->second.replaced &&
                                        frame->frameId() != decided->second.placed)) {
      carry(frame);
    } else {
      changed = true;
    }
  }
  for (std::unique_ptr<Frame>& frame : fresh)
    if (frame) place(frame);
  if (!changed) return nullptr;
  return tag;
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
  // A tag the codec cannot read is not replaced by one that would lose it.
  if (!id3Box_->tag && !id3Box_->tagBytes.empty()) throw EXCEPTION_Invalid_Format();
  id3meta::CreateVisitor create(&map_);
  std::unique_ptr<id3meta::Header> tag(BuildId3v2TagFromMetaMap(create, id3Box_->tag ? id3Box_->tag->majorVersion : 3));
  if (tag && id3Box_->tag) {
    tag = MergeTag(id3Box_->tag, tag.get(), map_);
    if (!tag) return;  // nothing changes: the tag stays as it was read, byte for byte
  }
  if (!tag) return;
  id3Box_->language = packLanguageCode(u"eng");
  delete id3Box_->tag;
  id3Box_->tag = tag.release();
  id3Box_->tagBytes.clear();  // the new tag is written, not the bytes the old one came from
}

}  // namespace fileutil
