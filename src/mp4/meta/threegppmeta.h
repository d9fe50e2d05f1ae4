// The 3GPP asset boxes of 'udta' to and from the metadata map.
//
// Boxes and ids: 'titl' INAM, 'dscp' ISBJ, 'cprt' ICOP, 'perf' IART, 'gnre' IGNR, 'albm' ISRC (the
// album) and TRCK (its track byte), 'yrrc' ICRD; the reader also gives TLEN (milliseconds) of each
// audio track. Text payloads are written as UTF-8 with a zero byte and the language "eng"; read as
// UTF-16 after a byte-order mark, UTF-8 otherwise, trailing NULs removed. 'albm' is the text
// payload and, when there is a track number, one byte holding it; 'yrrc' is the year as a
// big-endian u16 (read also as four ASCII digits).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/boxvisitor.h"
#include "mp4/meta/metamap.h"
#include "mp4/meta/schemecommon.h"

namespace fileutil {

// Adds what the asset boxes of the whole tree hold; the map keeps the first value of an id, so a
// scheme read before wins, and of several boxes the first in the file.
class QK_API Get3gppMetaData : public BoxVisitor {
 public:
  Get3gppMetaData(MetaMap& map, Boxes* boxes);
  ~Get3gppMetaData() override;
  void doIt();

  void visit(Mpeg4AudioSampleEntry* box) override;
  void visit(MediaHeaderBox* box) override;
  void visit(ContainerBox<"trak"_fcc>* box) override;
  void visit(RecordingYearBox* box) override;
  void visit(ThreeGPPAssetMetaBox<"albm"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"gnre"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"perf"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"cprt"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"dscp"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"titl"_fcc>* box) override;

 private:
  void text(uint32_t id, const std::vector<char>& payload);

  Boxes* boxes_;
  MetaMap* map_;
  TrackLengthCollector length_;
};

// Rewrites the asset boxes of the ids the map holds with a text other than the file's (as the
// reader gives it): the old ones of those ids are removed from every 'udta' (Del3gppMetaData) and
// the new ones, in ascending id order ('albm', 'yrrc', 'dscp', 'titl', 'cprt', 'gnre', 'perf'),
// appended to the last 'udta' met, or to a new 'udta' at the end of 'moov'. Boxes of ids the map
// has no value for, or the file's value, stay where they are, byte for byte, so an update that
// names only some items keeps the file's others. The album box carries the track number: a new one takes the map's
// (TRCK), else the old album box's; an album box that stays takes the map's track number when
// there is one. Without 'moov' nothing is removed or created; a top-level 'udta' still receives
// the new boxes.
class QK_API Put3gppMetaData : public BoxVisitor {
 public:
  Put3gppMetaData(MetaMap& map, Boxes* boxes);
  ~Put3gppMetaData() override;
  void doIt();

  void visit(ContainerBox<"udta"_fcc>* box) override;
  void visit(ContainerBox<"moov"_fcc>* box) override;
  void visit(RecordingYearBox* box) override;
  void visit(ThreeGPPAssetMetaBox<"albm"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"gnre"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"perf"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"cprt"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"dscp"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"titl"_fcc>* box) override;

 private:
  // The text payload of current text with the language "eng" (boxes being filled only: an asset
  // box of the file met on the way is never changed).
  template <class T>
  void fillText(T* box);

  MetaMap& map_;
  MetaMap replacing_;  // the map's items whose text differs from the file's
  Boxes* boxes_;
  ContainerBox<"udta"_fcc>* userData_ = nullptr;
  uint32_t trackNumber_ = 0;
  std::u16string currentText_;
  IBox* filling_ = nullptr;
};

// Removes the asset boxes that are children of a 'udta', in every 'udta' of the tree, and destroys
// them; with a map, only those of ids the map holds ('albm' is the album, ISRC). Asset boxes
// elsewhere (inside a 'meta', directly under 'moov') are left where they are.
class QK_API Del3gppMetaData : public BoxVisitor {
 public:
  explicit Del3gppMetaData(Boxes* boxes, const MetaMap* replaced = nullptr);
  ~Del3gppMetaData() override;
  void doIt();

  void visit(ContainerBox<"udta"_fcc>* box) override;
  void visit(RecordingYearBox* box) override;
  void visit(ThreeGPPAssetMetaBox<"albm"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"gnre"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"perf"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"cprt"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"dscp"_fcc>* box) override;
  void visit(ThreeGPPAssetMetaBox<"titl"_fcc>* box) override;

 private:
  void collect(IBox* box, uint32_t id);

  std::vector<IBox*> collected_;
  Boxes* boxes_;
  const MetaMap* replaced_;
};

}  // namespace fileutil
