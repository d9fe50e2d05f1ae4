#include <algorithm>

#include "mp4/id3/id3tag.h"

namespace id3meta {
namespace {

// Up to `count` bytes of the stream (what arrives), in bounded steps: a size from the file never
// allocates more than the bytes that came.
uint32_t ReadUpTo(std::istream& in, uint32_t count, std::vector<char>& bytes) {
  bytes.clear();
  while (bytes.size() < count) {
    const size_t at = bytes.size(), step = std::min<size_t>(count - at, 1 << 16);
    bytes.resize(at + step);
    in.read(bytes.data() + at, std::streamsize(step));
    bytes.resize(at + size_t(in.gcount()));
    if (size_t(in.gcount()) < step) break;
  }
  return uint32_t(bytes.size());
}

uint64_t WriteLatin1(std::ostream& out, const std::u16string& text) {
  const std::vector<char> bytes = Latin1Bytes(text);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.put(0);
  return bytes.size() + 1;
}

uint64_t WriteBytes(std::ostream& out, const std::vector<char>& bytes) {
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bytes.size();
}

}  // namespace

// ---- base ---------------------------------------------------------------------------------------

Frame::Frame(FourCC frameId, FourCC metaId) : frameId_(frameId), metaId_(metaId) {}
Frame::~Frame() = default;

uint64_t Frame::write(std::ostream& out) {
  uint64_t n = header_ ? header_->writeFrameHeader(out, *this) : 0;
  return n + writeBody(out);
}

void Frame::layout(uint32_t offset) {
  offset_ = offset;
  dataSize_ = bodySize();
}

void Frame::setFrameHeader(FourCC frameId, uint32_t dataSize, uint16_t flags) {
  frameId_ = frameId;
  dataSize_ = dataSize;
  flags_ = flags;
  offset_ = 0;
}

const fileutil::CharEncoding& Frame::textEncoding() const { return encoding_ ? *encoding_ : *GetCharEncoding(0); }

bool Frame::readEncoding(std::istream& in) {
  const int c = in.get();
  if (c == std::char_traits<char>::eof()) return false;
  encodingByte_ = uint8_t(c);
  encoding_ = GetCharEncoding(encodingByte_);
  return true;
}

// Every class copies the base fields the same way; the content is the class's business.
#define QK_ID3_COPY_BASE(copy)   \
  (copy)->frameId_ = frameId_;   \
  (copy)->metaId_ = metaId_;     \
  (copy)->dataSize_ = dataSize_; \
  (copy)->flags_ = flags_;       \
  (copy)->header_ = header_;     \
  (copy)->encoding_ = encoding_; \
  (copy)->encodingByte_ = encodingByte_; \
  (copy)->offset_ = offset_

// ---- unknown ------------------------------------------------------------------------------------

UnknownFrame::UnknownFrame() : Frame(0x20202020u, 0x20202020u) {}
Frame* UnknownFrame::clone() const {
  auto* copy = new UnknownFrame;
  QK_ID3_COPY_BASE(copy);
  return copy;
}
void UnknownFrame::accept(Visitor& visitor) { visitor.visit(this); }
uint32_t UnknownFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  ReadUpTo(in, n, bytes);
  return n;  // a short stream still counts the whole body
}
uint32_t UnknownFrame::bodySize() const { return uint32_t(bytes.size()); }
uint64_t UnknownFrame::writeBody(std::ostream& out) const { return WriteBytes(out, bytes); }

// ---- text ---------------------------------------------------------------------------------------

TextFrame::TextFrame(FourCC frameId, FourCC metaId) : Frame(frameId, metaId) {}
Frame* TextFrame::clone() const {
  auto* copy = new TextFrame(frameId_, metaId_);
  QK_ID3_COPY_BASE(copy);
  return copy;
}
void TextFrame::accept(Visitor& visitor) { visitor.visit(this); }
uint32_t TextFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  if (n < 2 || !readEncoding(in)) return 0;
  return 1 + encoding_->read(text, n - 1, in);
}
uint32_t TextFrame::bodySize() const { return 1 + textEncoding().size(text); }
uint64_t TextFrame::writeBody(std::ostream& out) const {
  const fileutil::CharEncoding& e = textEncoding();
  return e.writeEncodingByte(out) + e.write(out, text);
}

// ---- unique file identifier --------------------------------------------------------------------

UniqueFileIdFrame::UniqueFileIdFrame(FourCC frameId, FourCC metaId, const std::u16string& owner)
    : Frame(frameId, metaId), owner(owner) {}
Frame* UniqueFileIdFrame::clone() const {
  auto* copy = new UniqueFileIdFrame(frameId_, metaId_, owner);
  QK_ID3_COPY_BASE(copy);
  copy->identifier = identifier;
  return copy;
}
void UniqueFileIdFrame::accept(Visitor& visitor) { visitor.visit(this); }
uint32_t UniqueFileIdFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  const uint32_t taken = DecodeTextByEncoding(0, n, owner, in);
  identifier.clear();
  return taken + (taken < n ? ReadUpTo(in, n - taken, identifier) : 0);
}
FourCC UniqueFileIdFrame::key() const { return FindId3TextId(Id3OwnerIdMap(), owner); }
uint32_t UniqueFileIdFrame::bodySize() const { return uint32_t(owner.size() + 1 + identifier.size()); }
uint64_t UniqueFileIdFrame::writeBody(std::ostream& out) const {
  return WriteLatin1(out, owner) + WriteBytes(out, identifier);
}

// ---- comment ------------------------------------------------------------------------------------

CommentFrame::CommentFrame(FourCC frameId, FourCC metaId) : Frame(frameId, metaId) {}
Frame* CommentFrame::clone() const {
  auto* copy = new CommentFrame(frameId_, metaId_);
  QK_ID3_COPY_BASE(copy);
  return copy;
}
void CommentFrame::accept(Visitor& visitor) { visitor.visit(this); }
uint32_t CommentFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  if (n == 0 || !readEncoding(in)) return 0;
  if (n - 1 < 3) return 1;
  in.read(language, 3);
  uint32_t taken = 1 + uint32_t(in.gcount());
  if (taken < 4) return taken;
  taken += encoding_->read(description, n - taken, in);
  if (taken < n) taken += encoding_->read(text, n - taken, in);
  return taken;
}
uint32_t CommentFrame::bodySize() const {
  const fileutil::CharEncoding& e = textEncoding();
  return 4 + e.size(description) + e.size(text);
}
uint64_t CommentFrame::writeBody(std::ostream& out) const {
  const fileutil::CharEncoding& e = textEncoding();
  uint64_t n = e.writeEncodingByte(out);
  out.write(language, 3);
  return n + 3 + e.write(out, description) + e.write(out, text);
}

// ---- user text ----------------------------------------------------------------------------------

UserTextFrame::UserTextFrame(FourCC frameId, FourCC metaId, const std::u16string& description)
    : Frame(frameId, metaId), description(description) {}
Frame* UserTextFrame::clone() const {
  auto* copy = new UserTextFrame(frameId_, metaId_, description);
  QK_ID3_COPY_BASE(copy);
  copy->value = value;
  return copy;
}
void UserTextFrame::accept(Visitor& visitor) { visitor.visit(this); }
uint32_t UserTextFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  if (n == 0 || !readEncoding(in)) return 0;
  description.clear();
  value.clear();
  uint32_t taken = 1;
  if (taken < n) taken += encoding_->read(description, n - taken, in);
  if (taken < n) taken += encoding_->read(value, n - taken, in);
  return taken;
}
FourCC UserTextFrame::key() const { return FindId3TextId(Id3DescriptionIdMap(), description); }
uint32_t UserTextFrame::bodySize() const {
  const fileutil::CharEncoding& e = textEncoding();
  return 1 + e.size(description) + e.size(value);
}
uint64_t UserTextFrame::writeBody(std::ostream& out) const {
  const fileutil::CharEncoding& e = textEncoding();
  return e.writeEncodingByte(out) + e.write(out, description) + e.write(out, value);
}

// ---- picture ------------------------------------------------------------------------------------

PictureFrame::PictureFrame() : Frame("APIC"_fcc, "APIC"_fcc) {}
Frame* PictureFrame::clone() const {
  auto* copy = new PictureFrame;
  QK_ID3_COPY_BASE(copy);
  return copy;
}
void PictureFrame::accept(Visitor& visitor) { visitor.visit(this); }
uint32_t PictureFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  if (n == 0 || !readEncoding(in)) return 0;
  pictureEncodingByte = encodingByte_;
  encodingByte_ = 0;
  uint32_t taken = 1 + DecodeTextByEncoding(0, n - 1, picture.mimeType, in);
  if (taken < n) {
    const int type = in.get();
    if (type == std::char_traits<char>::eof()) return taken;
    picture.type = uint8_t(type);
    ++taken;
  }
  if (taken < n) taken += encoding_->read(picture.description, n - taken, in);
  if (taken < n) taken += ReadUpTo(in, n - taken, picture.data);
  return taken;
}
uint32_t PictureFrame::bodySize() const {
  return uint32_t(picture.mimeType.size() + 3 + textEncoding().size(picture.description) + picture.data.size());
}
uint64_t PictureFrame::writeBody(std::ostream& out) const {
  const fileutil::CharEncoding& e = textEncoding();
  uint64_t n = e.writeEncodingByte(out) + WriteLatin1(out, picture.mimeType);
  out.put(char(picture.type & 0xFF));
  return n + 1 + e.write(out, picture.description) + WriteBytes(out, picture.data);
}

// ---- general object -----------------------------------------------------------------------------

GeneralObjectFrame::GeneralObjectFrame() : Frame("GEOB"_fcc, "GEOB"_fcc) {}
Frame* GeneralObjectFrame::clone() const {
  auto* copy = new GeneralObjectFrame;
  QK_ID3_COPY_BASE(copy);
  return copy;
}
void GeneralObjectFrame::accept(Visitor& visitor) { visitor.visit(this); }
uint32_t GeneralObjectFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  if (n == 0 || !readEncoding(in)) return 0;
  uint32_t taken = 1 + DecodeTextByEncoding(0, n - 1, object.mimeType, in);
  if (taken < n) taken += encoding_->read(object.fileName, n - taken, in);
  if (taken < n) taken += encoding_->read(object.description, n - taken, in);
  if (taken < n) taken += ReadUpTo(in, n - taken, object.data);
  return taken;
}
uint32_t GeneralObjectFrame::bodySize() const {
  const fileutil::CharEncoding& e = textEncoding();
  return uint32_t(object.mimeType.size() + 2 + e.size(object.fileName) + e.size(object.description) +
                  object.data.size());
}
uint64_t GeneralObjectFrame::writeBody(std::ostream& out) const {
  const fileutil::CharEncoding& e = textEncoding();
  return e.writeEncodingByte(out) + WriteLatin1(out, object.mimeType) + e.write(out, object.fileName) +
         e.write(out, object.description) + WriteBytes(out, object.data);
}

#undef QK_ID3_COPY_BASE

// ---- owner and description maps ---------------------------------------------------------------

const char16_t* const kMusicDatabaseOwner = u"http://www.musicdb.invalid/ufid";
const char16_t* const kMusicDatabaseDescription = u"GN_ExtData";

namespace {
const TextIdEntry kOwnerTable[] = {{kMusicDatabaseOwner, "gnxd"_fcc}, {u"", 0}};
const TextIdEntry kDescriptionTable[] = {{kMusicDatabaseDescription, "gnid"_fcc}, {u"", 0}};
TextIdMap* g_owners = nullptr;
TextIdMap* g_descriptions = nullptr;
}  // namespace

const TextIdMap* Id3OwnerIdMap() { return g_owners; }
const TextIdMap* Id3DescriptionIdMap() { return g_descriptions; }

}  // namespace id3meta

using namespace id3meta;

uint32_t Id3FrameDataSize(const Frame* frame) { return frame ? frame->dataSize() : 0; }

TextIdMap BuildId3OwnerIdMap(const TextIdEntry* table) {
  TextIdMap map;
  for (; table && table->text && table->text[0] && table->id; ++table) map.emplace(table->text, table->id);
  return map;
}

fileutil::FourCC FindId3TextId(const TextIdMap* map, const std::u16string& text) {
  if (!map) return 0;
  auto it = map->find(text);
  return it == map->end() ? fileutil::FourCC(0) : it->second;
}

void StartUpId3Factories() {
  if (!g_descriptions) g_descriptions = new TextIdMap(BuildId3OwnerIdMap(kDescriptionTable));
  if (!g_owners) g_owners = new TextIdMap(BuildId3OwnerIdMap(kOwnerTable));
}

void ShutDownId3Factories() {
  delete g_descriptions;
  delete g_owners;
  g_descriptions = g_owners = nullptr;
}
