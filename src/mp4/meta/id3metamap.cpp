/*
 * Carries values between ID3v2 frames and the metadata map, one visitor for each direction.
 * CollectVisitor copies what a visited frame holds into its map. For writing,
 * BuildId3v2TagFromMetaMap walks the map, puts one value at a time into a current field of
 * CreateVisitor, makes a frame for it and has the frame accept the visitor, which copies the field
 * into the frame. The field must be set before the frame accepts the visitor.
 */
#include "mp4/meta/id3metamap.h"

#include <algorithm>
#include <set>

namespace id3meta {
namespace {

// {925F94BC-525A-11D2-86DC-00C04F8EDB8A}: the summary items' GUID, never a general object.
constexpr GUID kSummaryGuid = {0x925F94BC, 0x525A, 0x11D2, {0x86, 0xDC, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}};

// GuidCmp is an ordering, so two GUIDs are equal when neither sorts before the other.
bool SameGuid(const GUID& a, const GUID& b) { return !fileutil::GuidCmp()(a, b) && !fileutil::GuidCmp()(b, a); }

// The values of a text frame as one item: joined by '/'.
std::u16string ItemText(std::u16string values) {
  // A NUL between "A" and "B" gives "A/B". The parameter is a copy, so the frame keeps its
  // separate values.
  std::replace(values.begin(), values.end(), u'\0', u'/');
  return values;
}

}  // namespace

CollectVisitor::CollectVisitor(fileutil::MetaMap* map) : map_(map) {}
void CollectVisitor::visit(UniqueFileIdFrame* frame) {
  std::u16string text;
  DecodeBytesWithBom(text, frame->identifier, 28591);
  map_->add(frame->key(), text);
}
void CollectVisitor::visit(GeneralObjectFrame* frame) {
  map_->add(fileutil::GeneralObject{frame->object.mimeType, frame->object.fileName, frame->object.description,
                                    frame->object.data});
}
void CollectVisitor::visit(PictureFrame* frame) {
  map_->add(fileutil::Picture{frame->picture.type, frame->picture.mimeType, frame->picture.description,
                              frame->picture.data});
}
void CollectVisitor::visit(UserTextFrame* frame) { map_->add(frame->key(), ItemText(frame->value)); }
void CollectVisitor::visit(CommentFrame* frame) { map_->add(frame->key(), frame->text); }
void CollectVisitor::visit(TextFrame* frame) { map_->add(frame->key(), ItemText(frame->text)); }
void CollectVisitor::visit(UnknownFrame*) {}

CreateVisitor::CreateVisitor(fileutil::MetaMap* m) : map(m) {}
void CreateVisitor::visit(UniqueFileIdFrame* frame) {
  const std::vector<char> bytes = Latin1Bytes(currentText);
  frame->identifier = bytes;
}
void CreateVisitor::visit(GeneralObjectFrame* frame) {
  // With no current object the frame keeps the content it was created with.
  if (currentObject)
    frame->object = {currentObject->mimeType, currentObject->fileName, currentObject->description,
                     currentObject->data};
}
void CreateVisitor::visit(PictureFrame* frame) {
  if (currentPicture)
    frame->picture = {currentPicture->type, currentPicture->mimeType, currentPicture->description,
                      currentPicture->data};
}
// The text goes in whole: "A/B", joined from two values on reading, is written as one value.
void CreateVisitor::visit(UserTextFrame* frame) { frame->value = currentText; }
void CreateVisitor::visit(CommentFrame* frame) { frame->text = currentText; }
void CreateVisitor::visit(TextFrame* frame) { frame->text = currentText; }
void CreateVisitor::visit(UnknownFrame*) {}

}  // namespace id3meta

using namespace id3meta;

Header* BuildId3v2TagFromMetaMap(CreateVisitor& visitor, uint8_t majorVersion) {
  Header* tag = CreateId3v2Tag(majorVersion);
  if (!tag) return nullptr;
  // Set before the first frame is added, since add gives each frame the tag's default encoding.
  tag->setDefaultEncoding(GetCharEncoding(1));
  auto add = [&](Frame* frame) {
    if (!frame) return;
    tag->addFrame(frame);
    frame->setHeader(tag);
    frame->setEncoding(tag->defaultEncoding());
    frame->accept(visitor);
  };
  // A visitor without a map gives an empty tag, not null.
  if (!visitor.map) return tag;
  for (const auto& [id, text] : visitor.map->items()) {
    Frame* frame = tag->factory()->createFrameFor(id);
    if (!frame) continue;
    // These frames are filled from the picture and object pointers, not from text. The tag does
    // not have the frame yet, so it is deleted here.
    if (dynamic_cast<PictureFrame*>(frame) || dynamic_cast<GeneralObjectFrame*>(frame)) {
      delete frame;
      continue;
    }
    visitor.currentText = text;
    add(frame);
  }
  for (const auto& [type, picture] : visitor.map->pictures()) {
    visitor.currentPicture = &picture;
    add(tag->factory()->createFrameFor("APIC"_fcc));
  }
  visitor.currentPicture = nullptr;
  for (const auto& [mime, object] : visitor.map->generalObjects()) {
    visitor.currentObject = &object;
    add(tag->factory()->createFrameFor("GEOB"_fcc));
  }
  // The set names each GUID once, so equal_range below yields each generic item a single time.
  std::set<GUID, fileutil::GuidCmp> guids;
  visitor.map->genericGuids(guids);
  for (const GUID& guid : guids) {
    if (SameGuid(guid, fileutil::kMetaPictureGuid) || SameGuid(guid, kSummaryGuid) ||
        SameGuid(guid, fileutil::kMetaQmfmfGuid))
      continue;
    auto range = visitor.map->generics().equal_range(guid);
    for (auto it = range.first; it != range.second; ++it) {
      // The object lives for one pass only; add fills the frame from it before the pass ends.
      const fileutil::GeneralObject object = fileutil::GenericToGeneralObject(guid, it->second);
      visitor.currentObject = &object;
      add(tag->factory()->createFrameFor("GEOB"_fcc));
    }
  }
  // The pointer may still refer to an object of the loop above that is gone.
  visitor.currentObject = nullptr;
  return tag;
}
