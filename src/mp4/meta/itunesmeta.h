// The iTunes item list ('moov'/'udta'/'meta'/'ilst') to and from the metadata map.
//
// Items and the ids they give: '©nam' INAM, '©ART' IART, 'aART' IAAT, '©wrt' TCOM, '©cmt' ICMT,
// '©day' ICRD, '©alb' ISRC (the album), '©too' ISFT, '©gen' IGNR, '©cpy' ICOP, '©des' ISBJ,
// 'keyw' IKEY, 'trkn' TRCK (the track number of its binary payload as decimal text), 'covr' a
// picture of type 0 (data type 13 "image/jpg", 14 "image/png", 27 "image/bmp"), and the freeform
// items ('----') of the iTunes mean with the names "gnid" and "gnxd". Text payloads are UTF-8
// (type 1, trailing NULs removed) or Macintosh text (type 3); other data types are passed over.
// The texts of an item's several 'data' boxes are one value, joined by '/'.
// The numeric genre 'gnre' is read as IGNR (the genre's name), and each audio track gives TLEN.
// The map keeps the first value of an id, so a scheme read before this one wins, and of several
// items of one id the first in the file.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/boxvisitor.h"
#include "mp4/meta/metamap.h"
#include "mp4/meta/schemecommon.h"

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
  void visit(ContainerBox<"gnre"_fcc>* box) override;
  void visit(ContainerBox<"----"_fcc>* box) override;
  void visit(TagBox<"mean"_fcc>* box) override;
  void visit(TagBox<"name"_fcc>* box) override;
  void visit(DataBox<0>* box) override;
  void visit(DataBox<1>* box) override;
  void visit(DataBox<3>* box) override;
  void visit(DataBox<13>* box) override;
  void visit(DataBox<14>* box) override;
  void visit(DataBox<27>* box) override;
  void visit(Mpeg4AudioSampleEntry* box) override;
  void visit(MediaHeaderBox* box) override;
  void visit(ContainerBox<"trak"_fcc>* box) override;

 private:
  void item(IContainerBox* box, uint32_t id);
  void addValues();
  void cover(IDataBox* box, const char16_t* mimeType);
  void freeformId();

  Boxes* boxes_;
  MetaMap* map_;
  uint32_t currentId_ = 0;
  IDataBox* lastType0_ = nullptr;
  TrackLengthCollector length_;
  std::string mean_;
  std::string name_;
  std::vector<std::u16string> values_;  // the texts of the item being read
};

// Writes the item list of the movie's user data ('moov'/'udta', the last such 'udta', or a new one
// at the end of 'moov') into its last 'meta' of the iTunes handler 'mdir' (or of none, without a
// key list), a new one at the end of the 'udta' when it has none; a 'meta' of another handler
// (QuickTime's key-indexed list, 'mdta') is left as it is:
// the handler becomes 'mdir'/'appl' and the item list 'ilst', each in the place of the old one
// (the handler first, the list after it, when they were missing), holding
// - one item for each text item of the map that has an iTunes item, in ascending id order
//   ('©alb', '©day', '©des', 'trkn', '©nam', '©wrt', '©cpy', '©gen', 'aART', '©too', '©cmt',
//   '©ART', 'keyw', '----' gnid, '----' gnxd); text as UTF-8 (type 1); 'trkn' as 00 00, the track
//   number, the total (after '/' in the text, else the old item's), 00 00; an old item of that
//   kind that reads as the map's text is not written anew but stays as it is (below);
// - the items of the old list the map has no value for (tempo, disc, compilation, lyrics, other
//   freeform items ...), in their old order; the old 'gnre' goes when '©gen' is written;
// - last, 'covr' with the map's picture of type 0 (else type 3) if its MIME type is JPEG, PNG or
//   BMP, followed by the old cover's other pictures; without such a picture the old 'covr' stays.
// The other boxes of the 'meta' (an 'ID32' among them) stay as they are, and so do items, 'meta'
// and 'udta' boxes elsewhere.
class QK_API PutiTunesMetaData : public BoxVisitor {
 public:
  PutiTunesMetaData(MetaMap& map, Boxes* boxes);
  ~PutiTunesMetaData() override;
  void doIt();
  // The data type of the 'data' box being filled (0 outside a fill).
  uint32_t& targetType();

  void visit(ContainerBox<"moov"_fcc>* box) override;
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
  void visit(ContainerBox<"trkn"_fcc>* box) override;
  void visit(ContainerBox<"----"_fcc>* box) override;
  void visit(DataBox<0>* box) override;
  void visit(DataBox<1>* box) override;
  void visit(DataBox<3>* box) override;

 private:
  void fill(IContainerBox* item);
  void writeItems(ContainerBox<"ilst"_fcc>* list, IContainerBox* oldList);
  void writeCover(ContainerBox<"ilst"_fcc>* list, IContainerBox* oldList);

  Boxes* boxes_;
  MetaMap& map_;
  IDataBox* lastType0_ = nullptr;
  std::u16string currentText_;
  ContainerBox<"udta"_fcc>* userData_ = nullptr;
  MetaBox* meta_ = nullptr;  // the 'meta' written
  uint32_t targetType_ = 0;
  uint16_t oldTotal_ = 0;  // the track total of the old 'trkn'
  bool filling_ = false;   // only items being written are filled, never one of the file's
};

}  // namespace fileutil
