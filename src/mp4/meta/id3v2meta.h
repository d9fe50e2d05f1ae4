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

// Puts the map into the last 'ID32' box met outside 'udta', or into a new 'ID32' box at the end of
// the last 'meta' of handler 'ID32' met outside 'udta', or into a new 'meta' (handler 'ID32', then
// the box) at the end of 'moov'; a 'meta' of another handler is left as it is. A new box gets a
// version 2.3 tag built from the map. A tag read keeps its version (2.2, 2.3 or 2.4) and every
// frame the update does not change, byte for byte (several values, a data length indicator,
// compression and all); a frame whose value the map changes is replaced in its place by one built
// from the map, and the map's other frames follow. A tag nothing changes in stays as it was read,
// and its box's language with it; a changed one is written with the language "eng". A box holding
// a tag the codec cannot read makes the write throw EXCEPTION_Invalid_Format rather than lose it.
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
