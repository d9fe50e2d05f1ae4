// The ID3v2 tag of an 'ID32' box (in a 'meta' whose handler is 'ID32') to and from the metadata
// map. The mapping of frames to ids is the ID3v2 adapter's (id3metamap.h).
#pragma once
#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/boxvisitor.h"
#include "mp4/meta/metamap.h"

namespace fileutil {

// Collects the frames of every 'ID32' box of the tree, in document order (inside 'udta' too).
class QK_API GetId3v2MetaData : public BoxVisitor {
 public:
  GetId3v2MetaData(MetaMap& map, Boxes* boxes);
  ~GetId3v2MetaData() override;
  void doIt();

  void visit(ID3v2MetaBox* box) override;

 private:
  Boxes* boxes_;
  MetaMap* map_;
};

// Puts a new version 2.3 tag built from the map into the last 'ID32' box met outside 'udta' (its
// old tag replaced), or into a new 'ID32' box at the end of the last 'meta' of handler 'ID32' met
// outside 'udta', or into a new 'meta' (handler 'ID32', then the box) at the end of 'moov'; a
// 'meta' of another handler is left as it is. The box's language
// becomes "eng". Frames of the old tag that the map has no value for are carried into the new
// tag: texts, comments and frames this library does not interpret, pictures of other types,
// objects of other MIME types. A frame of a version 2.4 tag whose format flags (grouping,
// compression, encryption, unsynchronisation, data length) cannot be said in version 2.3 is not
// carried over.
class QK_API PutId3v2MetaData : public BoxVisitor {
 public:
  PutId3v2MetaData(MetaMap& map, Boxes* boxes);
  ~PutId3v2MetaData() override;
  void doIt();

  void visit(ContainerBox<"moov"_fcc>* box) override;
  void visit(ContainerBox<"udta"_fcc>* box) override;
  void visit(MetaBox* box) override;
  void visit(ID3v2MetaBox* box) override;

 private:
  MetaMap& map_;
  Boxes* boxes_;
  ID3v2MetaBox* id3Box_ = nullptr;
  MetaBox* meta_ = nullptr;
};

}  // namespace fileutil
