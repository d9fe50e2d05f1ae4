/*
 * Translates between the metadata map and a maker container whose child boxes each hold one
 * ID3v2.3 frame body. A fixed table ties frame ids to map ids and decides how a body is treated;
 * small tag classes parse and build the bodies. The reader walks the box tree and feeds the map
 * from frames found inside a container. The writer first walks the tree to find or create its
 * container, then indexes that container's frames, removes those it will replace, and writes
 * texts, pictures and the QMFMF object in turn. These steps share the frame index, so their order
 * matters.
 */
#include "mp4/meta/makermeta.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>
#include <unordered_set>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxfactory.h"
#include "mp4/box/mp4common.h"
#include "mp4/id3/id3encoding.h"

namespace fileutil {
namespace {

// An ID3v2 frame id as the maker box holds it: the first character in the high byte.
constexpr uint32_t Frame(const char (&id)[5]) {
  // The casts through uint8_t keep a character of 0x80 or above from sign-extending into the
  // higher bytes. "TALB" gives 0x54414C42.
  return uint32_t(uint8_t(id[0])) << 24 | uint32_t(uint8_t(id[1])) << 16 | uint32_t(uint8_t(id[2])) << 8 |
         uint32_t(uint8_t(id[3]));
}

// Row order matters because lookups take the first match. Several frames share one metadata id, so
// going back from "ISRC" gives TALB rather than TSRC, "IART" gives TOPE rather than TPE1, and
// "ICRD" gives TDRC rather than TYER. The row of zeros ends each scan and must stay last; no real
// row may have kind 0.
constexpr FrameInfo kFrameTable[] = {
    {Frame("APIC"), "APIC"_fcc, kFrameKindPicture},
    {Frame("COMM"), "ICMT"_fcc, kFrameKindComment},
    {Frame("GEOB"), "GEOB"_fcc, kFrameKindGeneralObject},
    {Frame("MCDI"), "MCDI"_fcc, kFrameKindMusicCdId},
    {Frame("PCNT"), "PCNT"_fcc, kFrameKindPlayCounter},
    {Frame("POPM"), "POPM"_fcc, kFrameKindPopularimeter},
    {Frame("TALB"), "ISRC"_fcc, kFrameKindText},
    {Frame("TCOM"), "TCOM"_fcc, kFrameKindText},
    {Frame("TCON"), "IGNR"_fcc, kFrameKindText},
    {Frame("TCOP"), "ICOP"_fcc, kFrameKindText},
    {Frame("TDRC"), "ICRD"_fcc, kFrameKindText},
    {Frame("TIT2"), "INAM"_fcc, kFrameKindText},
    {Frame("TLEN"), "TLEN"_fcc, kFrameKindText},
    {Frame("TOPE"), "IART"_fcc, kFrameKindText},
    {Frame("TPE1"), "IART"_fcc, kFrameKindText},
    {Frame("TPE2"), "IAAT"_fcc, kFrameKindText},
    {Frame("TPOS"), "TPOS"_fcc, kFrameKindText},
    {Frame("TPUB"), "TORG"_fcc, kFrameKindText},
    {Frame("TRCK"), "TRCK"_fcc, kFrameKindText},
    {Frame("TSRC"), "ISRC"_fcc, kFrameKindText},
    {Frame("TXXX"), "TXXX"_fcc, kFrameKindUserText},
    {Frame("TYER"), "ICRD"_fcc, kFrameKindText},
    {Frame("UFID"), "UFID"_fcc, kFrameKindUniqueFileId},
    {Frame("WCOM"), "TURL"_fcc, kFrameKindUrl},
    {Frame("WOAF"), "TURL"_fcc, kFrameKindUrl},
    {Frame("WOAR"), "TURL"_fcc, kFrameKindUrl},
    {Frame("WPUB"), "TURL"_fcc, kFrameKindUrl},
    {Frame("WXXX"), "WXXX"_fcc, kFrameKindUserUrl},
    {0, 0, 0},
};

// Classifies an id without a row by plain integer range and uses the value as both ids. 'TENC'
// (0x54454E43) lies between the T bounds and counts as text, so its content can travel through the
// map under its own id.
FrameInfo Fallback(uint32_t value) {
  uint32_t kind = kFrameKindOther;
  if (value >= 0x54414141u && value <= 0x545A5A5Au) kind = kFrameKindText;
  else if (value >= 0x57414141u && value < 0x575A5A5Bu) kind = kFrameKindUrl;
  return {value, value, kind};
}

// The key function picks the column to compare. The scan stops before comparing the zero row, so a
// value of 0 also ends in the fallback, with kind 1.
template <class Key>
FrameInfo Lookup(uint32_t value, Key key) {
  for (const FrameInfo* row = kFrameTable; row->kind != 0; ++row)
    if (key(*row) == value) return *row;
  return Fallback(value);
}

constexpr uint32_t kQmfmfFrameKind = kFrameKindGeneralObject;

// A string field of the body from `at`; advances `at` past it.
std::u16string Field(const std::vector<char>& body, uint64_t& at, uint8_t encoding) {
  // `at` must not exceed the body size, or the unsigned subtraction wraps. At exactly the end the
  // count is 0, which yields an empty text and leaves `at` in place, so missing trailing fields
  // read as empty.
  auto [text, used] = readID3v23String(body.data() + at, body.size() - at, encoding);
  at += used;
  return text;
}

// Parses with `parse`; every failure but an empty body becomes EXCEPTION_Invalid_Format.
template <class F>
void Parse(const std::vector<char>& body, F&& parse) {
  // Checked outside the try block so that this exception reaches the caller unconverted. It also
  // makes reading body[0], the encoding byte, valid in the parsers.
  if (body.empty()) throw EXCEPTION_Null_Buffer();
  try {
    parse();
  } catch (const EXCEPTION_Invalid_Format&) {
    throw;
  } catch (...) {
    throw EXCEPTION_Invalid_Format();
  }
}

template <class F>
std::vector<char> Serialize(F&& write) {
  try {
    // The body starts with its encoding byte, 1 for UTF-16, so the writers place their first field
    // at offset 1.
    std::vector<char> body(1, char(1));
    write(body);
    return body;
  } catch (...) {
    throw EXCEPTION_Write_Error();
  }
}

void AppendBytes(std::vector<char>& body, const char* data, uint64_t size) {
  if (size) body.insert(body.end(), data, data + size);
}

// Appends a new box to a list that then owns it; the box is destroyed when the list cannot grow.
void Adopt(Boxes& list, IBox* box) {
  // Until push_back succeeds no list owns the box, so a failed insertion would leak it.
  try {
    list.push_back(box);
  } catch (...) {
    delete box;
    throw;
  }
}

// The file name takes no part in the match, so an update may change it and still find the same
// frame.
bool IsQmfmfObject(const CID3v23GeneralObjectTag& tag) {
  return tag.getMimeType() == kQmfmfMimeType && tag.getDescription() == kQmfmfDescription;
}

}  // namespace

FrameInfo frameInfoByFrameId(uint32_t frameId) {
  return Lookup(frameId, [](const FrameInfo& row) { return row.frameId; });
}

FrameInfo frameInfoByMetaId(uint32_t metaId) {
  return Lookup(metaId, [](const FrameInfo& row) { return row.metaId; });
}

// Needed beside the kind, because the fallback also reports text for T frames without a row. Only
// this test tells 'TALB', which an update replaces, from 'TENC', which it leaves in the container.
bool isTableFrame(uint32_t frameId) {
  for (const FrameInfo* row = kFrameTable; row->kind != 0; ++row)
    if (row->frameId == frameId) return true;
  return false;
}

std::pair<std::u16string, uint32_t> readID3v23String(const char* bytes, uint64_t count, uint8_t encoding) {
  std::u16string text;
  if ((encoding != 0 && encoding != 1) || !bytes || count == 0) return {text, 0};
  // The field (up to its terminator, or the end) through the shared decoders of the ID3v2 codec.
  const uint64_t unit = encoding == 0 ? 1 : 2;
  // Finds the field's length in whole units, terminator included. For UTF-16 the bytes 41 00 00 00
  // are tested as the pairs 41 00 and 00 00, giving a span of 4; testing at every byte would stop
  // inside the first character. Without a terminator the span runs to the last whole unit, leaving
  // out an odd final byte.
  uint64_t span = 0;
  for (; span + unit <= count; span += unit) {
    if (bytes[span] == 0 && (unit == 1 || bytes[span + 1] == 0)) {
      span += unit;
      break;
    }
  }
  // The decoder takes a 32-bit length, so a longer span is cut here instead of wrapping in the
  // cast below.
  span = std::min<uint64_t>(span, 0xFFFFFFFFu);
  std::istringstream in(std::string(bytes, size_t(span)));
  const uint32_t used = GetCharEncoding(encoding)->read(text, uint32_t(span), in);
  return {text, used};
}

uint32_t writeID3v23String(std::vector<char>& body, uint64_t offset, const std::u16string& text, uint8_t encoding) {
  if (encoding != 0 && encoding != 1) throw EXCEPTION_Write_Error();
  std::ostringstream out;
  GetCharEncoding(encoding)->write(out, text);
  if (!out) throw EXCEPTION_Write_Error();
  const std::string encoded = out.str();
  // The resize also cuts off whatever lay beyond the new field, so fields must be written front to
  // back. Encoding comes first, so a failure there leaves the body untouched.
  body.resize(size_t(offset) + encoded.size());
  std::memcpy(body.data() + offset, encoded.data(), encoded.size());
  return uint32_t(encoded.size());
}

// ---- frame bodies ----

CID3v23TextTag::CID3v23TextTag(const std::vector<char>& body) {
  Parse(body, [&] {
    uint64_t at = 1;
    text_ = Field(body, at, uint8_t(body[0]));
  });
}

// A moved-from string has an unspecified value; clear() makes it reliably empty. Callers that
// still need their text must pass a copy.
CID3v23TextTag::CID3v23TextTag(std::u16string& text) : text_(std::move(text)) { text.clear(); }
CID3v23TextTag::~CID3v23TextTag() = default;

std::vector<char> CID3v23TextTag::serialize() const {
  return Serialize([&](std::vector<char>& body) { writeID3v23String(body, 1, text_, 1); });
}

CID3v23PictureTag::CID3v23PictureTag(const std::vector<char>& body) {
  Parse(body, [&] {
    const uint8_t encoding = uint8_t(body[0]);
    uint64_t at = 1;
    // The MIME type is read as ISO-8859-1 whatever the encoding byte says; that byte governs the
    // description only. With encoding 0, "image/png" and its terminator occupy bytes 1 to 10, the
    // picture type is byte 11, and the description starts at 12.
    mimeType_ = Field(body, at, 0);
    if (at >= body.size()) throw EXCEPTION_Invalid_Format();  // no picture type
    pictureType_ = uint8_t(body[at++]);
    description_ = Field(body, at, encoding);
    // No bytes are copied. When the description reaches the end of the body, the size is 0.
    data_ = body.data() + at;
    size_ = body.size() - at;
  });
}

CID3v23PictureTag::CID3v23PictureTag(std::u16string& mimeType, uint8_t pictureType, std::u16string& description,
                                     const std::vector<char>& bytes)
    : mimeType_(std::move(mimeType)),
      pictureType_(pictureType),
      description_(std::move(description)),
      data_(bytes.data()),
      size_(bytes.size()) {
  mimeType.clear();
  description.clear();
}

CID3v23PictureTag::~CID3v23PictureTag() = default;

std::vector<char> CID3v23PictureTag::serialize() const {
  return Serialize([&](std::vector<char>& body) {
    const uint32_t n = writeID3v23String(body, 1, mimeType_, 0);
    // Makes room for the type byte directly after the MIME type. "image/jpeg" with its terminator
    // gives n = 11, so the type goes to index 12 and the description starts at 13.
    body.resize(2 + n);
    body[1 + n] = char(pictureType_);
    writeID3v23String(body, 2 + n, description_, 1);
    AppendBytes(body, data_, size_);
  });
}

// Has no minimum length beyond the encoding byte: fields the body is too short for come out empty.
// The MIME type is read as ISO-8859-1, the file name and description in the body's encoding.
CID3v23GeneralObjectTag::CID3v23GeneralObjectTag(const std::vector<char>& body) {
  Parse(body, [&] {
    const uint8_t encoding = uint8_t(body[0]);
    uint64_t at = 1;
    mimeType_ = Field(body, at, 0);
    fileName_ = Field(body, at, encoding);
    description_ = Field(body, at, encoding);
    data_ = body.data() + at;
    size_ = body.size() - at;
  });
}

CID3v23GeneralObjectTag::CID3v23GeneralObjectTag(std::u16string& mimeType, std::u16string& fileName,
                                                 std::u16string& description, const std::vector<char>& bytes)
    : mimeType_(std::move(mimeType)),
      fileName_(std::move(fileName)),
      description_(std::move(description)),
      data_(bytes.data()),
      size_(bytes.size()) {
  mimeType.clear();
  fileName.clear();
  description.clear();
}

CID3v23GeneralObjectTag::~CID3v23GeneralObjectTag() = default;

std::vector<char> CID3v23GeneralObjectTag::serialize() const {
  return Serialize([&](std::vector<char>& body) {
    // Each returned length moves the next field's offset: the file name starts at 1 + m, the
    // description at 1 + m + f, and the object's bytes follow to the end.
    const uint32_t m = writeID3v23String(body, 1, mimeType_, 0);
    const uint32_t f = writeID3v23String(body, 1 + m, fileName_, 1);
    writeID3v23String(body, 1 + m + f, description_, 1);
    AppendBytes(body, data_, size_);
  });
}

// ---- reading ----

GetQuenlo3GPPMetaData::GetQuenlo3GPPMetaData(MetaMap& map, Boxes* boxes) : map_(map), boxes_(boxes) {}
GetQuenlo3GPPMetaData::~GetQuenlo3GPPMetaData() = default;

void GetQuenlo3GPPMetaData::doIt() {
  if (!boxes_) return;
  for (IBox* box : *boxes_)
    if (box) box->accept(*this);
}

void GetQuenlo3GPPMetaData::visit(MetaDataContainerBox* box) {
  // The previous value is restored rather than reset to false, so frames that follow a nested
  // container still count as inside the outer one.
  const bool outer = inContainer_;
  inContainer_ = true;
  for (IBox* child : box->children)
    if (child) child->accept(*this);
  inContainer_ = outer;
}

void GetQuenlo3GPPMetaData::visit(ID3v23MetaDataBox* box) {
  if (!inContainer_) return;
  // Text frames without a table row are read too, under their own frame id as metadata id.
  const FrameInfo info = frameInfoByFrameId(box->frameId);
  try {
    switch (info.kind) {
      case kFrameKindText:
        map_.add(info.metaId, CID3v23TextTag(box->frameData).getText());
        break;
      case kFrameKindPicture: {
        const CID3v23PictureTag tag(box->frameData);
        const auto [data, size] = tag.getPicture();
        // The map takes a 32-bit size, so a larger picture is left out rather than cut short.
        if (size > 0xFFFFFFFFu) break;
        map_.initPicture(tag.getMimeType(), data, uint32_t(size), tag.getPictureType());
        break;
      }
      case kQmfmfFrameKind: {
        const CID3v23GeneralObjectTag tag(box->frameData);
        // Other general objects share this frame kind and are not put into the map.
        if (!IsQmfmfObject(tag)) break;
        const auto [data, size] = tag.getObject();
        map_.initQmfmf(std::vector<char>(data, data + size));
        break;
      }
      default:
        break;
    }
  } catch (const std::exception&) {
    // a frame that cannot be read is passed over
  }
}

// ---- writing ----

PutQuenlo3GPPMetaData::PutQuenlo3GPPMetaData(MetaMap& map, Boxes* boxes)
    : map_(map),
      boxes_(boxes),
      skippedIds{"INAM"_fcc, "ISBJ"_fcc, "ICOP"_fcc, "IART"_fcc, "IENG"_fcc,
                 "IGNR"_fcc, "IKEY"_fcc, "ISRC"_fcc, "ICRD"_fcc} {}

// Copies the pointers, not the boxes: both writers refer to the same map, box list and container.
PutQuenlo3GPPMetaData::PutQuenlo3GPPMetaData(const PutQuenlo3GPPMetaData& other) = default;
PutQuenlo3GPPMetaData::~PutQuenlo3GPPMetaData() = default;

void PutQuenlo3GPPMetaData::visit(MetaDataContainerBox* box) {
  // The last container met is the one updated; its frames are indexed once the walk is over.
  container = box;
  // The container is recorded before its children are visited, so one nested inside it replaces it
  // as the target.
  for (IBox* child : box->children)
    if (child) child->accept(*this);
}

// Frame boxes are indexed from the updated container's own children (doIt), so that nothing is
// ever taken from, or destroyed under, another list.
void PutQuenlo3GPPMetaData::visit(ID3v23MetaDataBox*) {}

void PutQuenlo3GPPMetaData::doIt() {
  if (!boxes_) return;
  for (auto it = boxes_->begin(); it != boxes_->end();) {
    // Taken before the visit, so the loop does not depend on the current element staying in the
    // list.
    auto next = std::next(it);
    if (*it) (*it)->accept(*this);
    it = next;
  }
  if (!container) {
    GuidBoxFactory* factory = GetGuidBoxFactory();
    IBox* made = factory ? factory->createByKey(kMetaDataContainerGuid) : new MetaDataContainerBox;
    auto* box = dynamic_cast<MetaDataContainerBox*>(made);
    if (!box) {
      delete made;
      throw std::bad_alloc();
    }
    Adopt(*boxes_, box);
    container = box;
  }
  // The index is built from direct children only; frames in a nested container are not touched.
  // Clearing must come before the updates, since pictures are always added as new frames and would
  // otherwise pile up beside the old ones.
  frameBoxes.clear();
  for (IBox* child : container->children)
    if (auto* frame = dynamic_cast<ID3v23MetaDataBox*>(child)) frameBoxes.emplace(frame->frameId, frame);
  clearSupportedTags();
  updateTextTags(map_.items());
  updatePictures(map_.pictures());
  updateQmfmfMeta(map_.generalObjects());
}

// Works in two passes. The first walks the child list because the index is sorted by frame id and
// has lost the file order. If TPE1 precedes TOPE, both stand for "IART", and emplace keeps TPE1
// because it came first. The second pass then removes the frames, which is why their ids must be
// noted beforehand.
void PutQuenlo3GPPMetaData::clearSupportedTags() {
  // The skipped ids the container carried, each with the first frame (in file order) that had it.
  for (IBox* child : container->children) {
    auto* frame = dynamic_cast<ID3v23MetaDataBox*>(child);
    if (!frame || !isTableFrame(frame->frameId)) continue;
    const FrameInfo info = frameInfoByFrameId(frame->frameId);
    if (info.kind == kFrameKindText && skippedIds.count(info.metaId)) keptSkippedFrames_.emplace(info.metaId, info.frameId);
  }
  std::unordered_set<IBox*> removed;
  for (auto it = frameBoxes.begin(); it != frameBoxes.end();) {
    const FrameInfo info = frameInfoByFrameId(it->first);
    // Text frames without a table row, such as 'TENC', are kept, as are general objects, comments
    // and URLs.
    const bool text = info.kind == kFrameKindText && isTableFrame(it->first);
    if (!text && info.kind != kFrameKindPicture) {
      ++it;
      continue;
    }
    // The entry leaves the index together with its box, so later lookups cannot return a destroyed
    // frame.
    removed.insert(it->second);
    it = frameBoxes.erase(it);
  }
  // Out of the list first, then destroyed.
  container->children.remove_if([&](IBox* box) { return removed.count(box) != 0; });
  for (IBox* box : removed) delete box;
}

void PutQuenlo3GPPMetaData::updateTextTags(const std::map<uint32_t, std::u16string>& items) {
  for (const auto& [id, value] : items) {
    FrameInfo info = frameInfoByMetaId(id);
    if (info.kind != kFrameKindText) continue;
    if (skippedIds.count(id)) {
      // Written back only into the frame the container had for it, under that frame's own id.
      auto kept = keptSkippedFrames_.find(id);
      if (kept == keptSkippedFrames_.end()) continue;
      // The table alone would turn "IART" into TOPE; a container that used TPE1 gets TPE1 back.
      info.frameId = kept->second;
    }
    // The table's old text frames have left the index by now, so a hit on an old frame means one
    // like 'TENC', whose body is replaced in place.
    auto found = frameBoxes.find(info.frameId);
    ID3v23MetaDataBox* box = found != frameBoxes.end() ? found->second : newID3v23MetaDataBox(info.frameId);
    // The tag's constructor empties its argument, and the map's value must stay intact.
    std::u16string text = value;
    box->frameData = CID3v23TextTag(text).serialize();
  }
}

void PutQuenlo3GPPMetaData::updatePictures(const std::map<int32_t, Picture>& pictures) {
  for (const auto& [type, picture] : pictures) {
    // Copies, because the tag takes over both strings. The picture bytes are only referred to, and
    // the map keeps them alive.
    std::u16string mime = picture.mimeType, description = picture.description;
    const CID3v23PictureTag tag(mime, uint8_t(type), description, picture.data);
    // Serialized before the box is created, so a failure here adds no empty frame to the
    // container.
    std::vector<char> body = tag.serialize();
    newID3v23MetaDataBox(Frame("APIC"))->frameData = std::move(body);
  }
}

void PutQuenlo3GPPMetaData::updateQmfmfMeta(
    const std::multimap<std::u16string, GeneralObject, WStringLess>& objects) {
  auto found = objects.find(kQmfmfMimeType);
  // Without such an object in the map, a QMFMF frame already in the container stays as it is.
  if (found == objects.end()) return;
  const GeneralObject& object = found->second;
  std::u16string mime = kQmfmfMimeType, fileName = object.fileName, description = kQmfmfDescription;
  const CID3v23GeneralObjectTag tag(mime, fileName, description, object.data);
  std::vector<char> body = tag.serialize();

  ID3v23MetaDataBox* target = nullptr;
  // General object frames survive the clearing, so the first matching one can be overwritten where
  // it stands; only without a match is a frame appended. Other general objects keep their bodies.
  auto [from, to] = frameBoxes.equal_range(Frame("GEOB"));
  for (auto it = from; it != to && !target; ++it) {
    try {
      if (IsQmfmfObject(CID3v23GeneralObjectTag(it->second->frameData))) target = it->second;
    } catch (const std::exception&) {
      // a frame that does not parse is no match
    }
  }
  if (!target) target = newID3v23MetaDataBox(Frame("GEOB"));
  target->frameData = std::move(body);
}

ID3v23MetaDataBox* PutQuenlo3GPPMetaData::newID3v23MetaDataBox(uint32_t frameId) {
  GuidBoxFactory* factory = GetGuidBoxFactory();
  IBox* made = factory ? factory->createByKey(kID3v23MetaDataGuid) : new ID3v23MetaDataBox;
  auto* box = dynamic_cast<ID3v23MetaDataBox*>(made);
  // Covers both a null result and a box of another type; deleting null does nothing.
  if (!box) {
    delete made;
    throw std::bad_alloc();
  }
  box->frameId = frameId;
  box->frameFlags = 0;
  box->frameData.clear();
  // The list takes ownership before the index entry is made, so if emplace throws, the box still
  // has an owner. The index itself only refers to boxes.
  Adopt(container->children, box);
  frameBoxes.emplace(frameId, box);
  return box;
}

}  // namespace fileutil
