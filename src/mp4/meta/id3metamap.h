// Between ID3v2 tags (mp4/id3) and the metadata map: collecting a tag's values into a map when a
// file is read, and building a new version 2.3 tag from a map when one is written.
#pragma once
#include <string>

#include "base/qkapi.h"
#include "mp4/id3/id3tag.h"
#include "mp4/meta/metamap.h"

namespace id3meta {

// Adds each frame's value under its key (the map keeps the first value of an id): texts, the
// value of a user text and the identifier of a unique file id of the known description and
// owner (others have key 0 and add nothing), pictures and general objects. The several values a
// text frame or user text may hold are one item, joined by '/' (as version 2.3 joins artists).
// Unknown frames add nothing.
class QK_API CollectVisitor : public Visitor {
 public:
  explicit CollectVisitor(fileutil::MetaMap* map);
  void visit(UniqueFileIdFrame* frame) override;
  void visit(GeneralObjectFrame* frame) override;
  void visit(PictureFrame* frame) override;
  void visit(UserTextFrame* frame) override;
  void visit(CommentFrame* frame) override;
  void visit(TextFrame* frame) override;
  void visit(UnknownFrame* frame) override;

 private:
  fileutil::MetaMap* map_;
};

// Fills the frame it visits from the current value (set by BuildId3v2TagFromMetaMap).
class QK_API CreateVisitor : public Visitor {
 public:
  explicit CreateVisitor(fileutil::MetaMap* map);
  void visit(UniqueFileIdFrame* frame) override;
  void visit(GeneralObjectFrame* frame) override;
  void visit(PictureFrame* frame) override;
  void visit(UserTextFrame* frame) override;
  void visit(CommentFrame* frame) override;
  void visit(TextFrame* frame) override;
  void visit(UnknownFrame* frame) override;

  fileutil::MetaMap* map;
  std::u16string currentText;
  const fileutil::Picture* currentPicture = nullptr;
  const fileutil::GeneralObject* currentObject = nullptr;
};

}  // namespace id3meta

// A tag of the version (UTF-16 with byte order mark throughout) from the visitor's map: the text
// items that have a frame, in ascending id order; the pictures in ascending type; the general
// objects; then the generic items of every GUID but the picture, summary and music-feature ones as
// binary objects. Null only when no tag can be made (a version other than 2, 3 or 4).
QK_API id3meta::Header* BuildId3v2TagFromMetaMap(id3meta::CreateVisitor& visitor, uint8_t majorVersion = 3);
