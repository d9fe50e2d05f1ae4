/*
 * Collects the metadata in two stages. The tree walk of doIt fills the map with nothing yet: the
 * visit methods only note the text box, the thumbnail table, the PNG entries by their position and
 * the file position of the sample data. addTexts and addPictures then work from these notes, so
 * the order in which the boxes stand in the file does not matter. The inside_ flag limits the
 * walk's findings to boxes under the user-specific box, apart from the sample data position.
 */
#include "mp4/meta/vorletmeta.h"

#include "mp4/box/boxclasses.h"
#include "mp4/box/mp4bytes.h"

namespace fileutil {
namespace {

// The text tags of 'MTDT' and their metadata ids.
uint32_t TextTagId(uint32_t tag) {
  switch (tag) {
    case 0x0001: return "INAM"_fcc;
    case 0x0002: return "TIT2"_fcc;
    case 0x0003: return "ICRD"_fcc;
    case 0x0004:
    case 0x0005: return "ISFT"_fcc;
    case 0x0006: return "ISBJ"_fcc;
    case 0x0007: return "ICMT"_fcc;
    case 0x0008: return "IKEY"_fcc;
    case 0x0A02: return "VCHP"_fcc;
    default: return 0;
  }
}

void WalkChildren(Boxes& children, IBoxVisitor& visitor) {
  for (IBox* child : children)
    if (child) child->accept(visitor);
}

std::u16string Decimal(uint32_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

GetVorletMetaData::GetVorletMetaData(MetaMap& map, Boxes* boxes, std::istream& file)
    : boxes_(boxes), map_(&map), file_(&file) {}

GetVorletMetaData::~GetVorletMetaData() = default;

void GetVorletMetaData::doIt() {
  if (boxes_) WalkChildren(*boxes_, *this);
  addTexts();
  addPictures();
}

void GetVorletMetaData::visit(UserSpecificMetaData* box) {
  // Restoring the old value rather than false keeps the rest of an outer box counted as inside
  // after a nested one ends.
  const bool outer = inside_;
  inside_ = true;
  WalkChildren(box->children, *this);
  inside_ = outer;
}

void GetVorletMetaData::visit(MetaDataBox* box) {
  if (inside_) textBox_ = box;
}

void GetVorletMetaData::visit(MetaDataSampleTableBox* box) {
  if (inside_) sampleTable_ = box;
}

void GetVorletMetaData::visit(SampleDescriptionBox* box) {
  if (!inside_) return;  // the sample descriptions of the tracks
  entryIndex_ = 1;
  for (IBox* child : box->children) {
    if (child) child->accept(*this);
    // The index starts at 1 and moves on for null children and other kinds of entry too, since
    // table keys count them: a PNG entry that is the second child answers to key 2.
    ++entryIndex_;
  }
  entryIndex_ = -1;
}

void GetVorletMetaData::visit(PNGSampleEntryBox* box) {
  if (!inside_ || entryIndex_ == -1) return;
  pictureEntries_.emplace(entryIndex_, PictureEntry{u"image/png", box->width, box->height});
}

void GetVorletMetaData::visit(MetaDataSampleData* box) { sampleDataBase_ = box->position(); }

void GetVorletMetaData::addTexts() {
  if (!textBox_) return;
  for (const MetaDataBox::Entry& entry : textBox_->entries) {
    const uint32_t id = TextTagId(entry.tag);
    if (entry.encoding != 1 || id == 0) continue;
    std::u16string text;
    ReadUtf16BigEndian(text, entry.data);
    TrimTrailingNuls(text);
    map_->add(id, text);
  }
}

void GetVorletMetaData::addPictures() {
  if (!sampleTable_) return;
  // A stream left in a failed or end-of-file state would refuse to seek.
  file_->clear();
  file_->seekg(0, std::ios::end);
  const std::streamoff end = file_->tellg();
  if (end < 0) return;
  const uint64_t fileSize = uint64_t(end);
  int32_t type = 0xFF00;
  for (const MetaDataSampleTableBox::Entry& entry : sampleTable_->entries) {
    auto found = pictureEntries_.find(int32_t(entry.key));
    if (found == pictureEntries_.end()) continue;
    // The number is taken before the range checks, so an entry skipped below still uses one up.
    const int32_t pictureType = type++;
    const uint64_t at = sampleDataBase_ + entry.offset;
    if (at >= fileSize && entry.size != 0) continue;  // outside the file
    // With 1000 bytes in the file, an entry at 900 of size 300 gives 100. The inner minimum keeps
    // the subtraction from wrapping for an empty entry beyond the end.
    const uint64_t count = std::min<uint64_t>(entry.size, fileSize - std::min(at, fileSize));
    file_->clear();
    file_->seekg(std::streamoff(at));
    if (!*file_) continue;
    const PictureEntry& picture = found->second;
    const std::u16string description = Decimal(picture.width) + u"x" + Decimal(picture.height);
    map_->initPicture(picture.mimeType, description, *file_, uint32_t(count), pictureType);
  }
}

}  // namespace fileutil
