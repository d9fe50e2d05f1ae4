// Memory-card metadata (read only): a 'uuid' box of the user-specific-metadata kind holds an
// 'MTDT' box of texts and, in 'MTSM' containers, a sample description of 'PNG ' entries and an
// 'MDST' table that locates the thumbnails; the PNG bytes lie in a second 'uuid' box (sample data),
// whose position is the base of the table's offsets (0 when the file has none).
//
// Texts of encoding 1 (UTF-16 big-endian) under the tags 1 INAM, 2 TIT2, 3 ICRD, 4 and 5 ISFT,
// 6 ISBJ, 7 ICMT, 8 IKEY, 0x0A02 VCHP go into the map (the first value of an id stays). Each table
// entry whose sample description index names a 'PNG ' entry becomes a picture "image/png" described
// "<width>x<height>", of type 0xFF00 for the first entry, 0xFF01 for the next and so on, its bytes
// read from the file. The offsets come from the file: an entry that starts beyond the end of the
// file adds no picture, and no picture holds more than the bytes the file has from its start.
#pragma once
#include <cstdint>
#include <istream>
#include <map>
#include <string>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/boxvisitor.h"
#include "mp4/meta/metamap.h"

namespace fileutil {

class QK_API GetVorletMetaData : public BoxVisitor {
 public:
  struct PictureEntry {
    std::u16string mimeType;
    uint16_t width = 0;
    uint16_t height = 0;
  };

  // The tree read from `file`, which stays open (and is read from) for doIt.
  GetVorletMetaData(MetaMap& map, Boxes* boxes, std::istream& file);
  ~GetVorletMetaData() override;
  void doIt();

  void visit(UserSpecificMetaData* box) override;
  void visit(MetaDataBox* box) override;
  void visit(MetaDataSampleTableBox* box) override;
  void visit(SampleDescriptionBox* box) override;
  void visit(PNGSampleEntryBox* box) override;
  void visit(MetaDataSampleData* box) override;

 private:
  void addTexts();
  void addPictures();

  Boxes* boxes_;
  MetaMap* map_;
  MetaDataBox* textBox_ = nullptr;
  MetaDataSampleTableBox* sampleTable_ = nullptr;
  bool inside_ = false;
  int32_t entryIndex_ = -1;
  std::map<int32_t, PictureEntry> pictureEntries_;
  std::istream* file_;
  uint64_t sampleDataBase_ = 0;
};

}  // namespace fileutil
