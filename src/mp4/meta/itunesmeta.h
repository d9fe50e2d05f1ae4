// The iTunes item list ('moov'/'udta'/'meta'/'ilst') read into the metadata map.
//
// Items and the ids they give: '©nam' INAM, '©ART' IART, 'aART' IAAT, '©wrt' TCOM, '©cmt' ICMT,
// '©day' ICRD, '©alb' ISRC (the album), '©too' ISFT, '©gen' IGNR, '©cpy' ICOP, '©des' ISBJ,
// 'keyw' IKEY, 'trkn' TRCK (the track number of its binary payload as decimal text), 'covr' a
// picture of type 0 (data type 13 "image/jpg", 14 "image/png", 27 "image/bmp"), and the freeform
// items ('----') of the iTunes mean with the names "gnid" and "gnxd". Text payloads are UTF-8
// (type 1, trailing NULs removed) or Macintosh text (type 3); other data types are passed over.
// The map keeps the first value of an id, so a scheme read before this one wins, and of several
// items of one id the first in the file.
#pragma once
#include <cstdint>
#include <string>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/boxvisitor.h"
#include "mp4/meta/metamap.h"

namespace fileutil {

class QK_API GetiTunesMetaData : public BoxVisitor {
 public:
  GetiTunesMetaData(MetaMap& map, Boxes* boxes);
  ~GetiTunesMetaData() override;
  void doIt();

  void visit(ContainerBox<"\xA9" "nam"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "ART"_fcc>* box) override;
  void visit(ContainerBox<"aART"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "wrt"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "cmt"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "day"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "alb"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "too"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "gen"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "cpy"_fcc>* box) override;
  void visit(ContainerBox<"\xA9" "des"_fcc>* box) override;
  void visit(ContainerBox<"keyw"_fcc>* box) override;
  void visit(ContainerBox<"covr"_fcc>* box) override;
  void visit(ContainerBox<"trkn"_fcc>* box) override;
  void visit(ContainerBox<"----"_fcc>* box) override;
  void visit(TagBox<"mean"_fcc>* box) override;
  void visit(TagBox<"name"_fcc>* box) override;
  void visit(DataBox<0>* box) override;
  void visit(DataBox<1>* box) override;
  void visit(DataBox<3>* box) override;
  void visit(DataBox<13>* box) override;
  void visit(DataBox<14>* box) override;
  void visit(DataBox<27>* box) override;

 private:
  void item(IContainerBox* box, uint32_t id);
  void cover(IDataBox* box, const char16_t* mimeType);
  void freeformId();

  Boxes* boxes_;
  MetaMap* map_;
  uint32_t currentId_ = 0;
  IDataBox* lastType0_ = nullptr;
  std::string mean_;
  std::string name_;
};

}  // namespace fileutil
