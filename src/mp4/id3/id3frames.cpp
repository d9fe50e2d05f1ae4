/*
 * Reads, measures and writes the bodies of ID3v2 frames, and maps known owner and description
 * strings to four-character ids. A frame is given its id and data size first; read then takes its
 * fields from the stream, bounded by both that size and the bytes the caller has left. For
 * writing, layout stores the value of bodySize as the data size, and write puts out the header and
 * the body, so bodySize and writeBody must agree in every class. Raw bodies can be held beside the
 * decoded fields and handed out as unknown frames. The id maps exist only between start-up and
 * shut-down.
 */
#include <algorithm>
#include <sstream>
#include <string>

#include "mp4/id3/id3tag.h"

namespace id3meta {
namespace {

// Up to `count` bytes of the stream (what arrives), in bounded steps: a size from the file never
// allocates more than the bytes that came.
uint32_t ReadUpTo(std::istream& in, uint32_t count, std::vector<char>& bytes) {
  // For a count of 100000 the steps are 65536 and 34464 bytes. After each step the buffer is cut
  // back to what arrived, and a short step ends the loop, so a false size costs at most one step
  // of extra memory.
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

// Returns the number of units plus one, which is the figure the bodySize methods use for owner and
// MIME strings without converting them.
uint64_t WriteLatin1(std::ostream& out, const std::u16string& text) {
  const std::vector<char> bytes = Latin1Bytes(text);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.put(0);
  return bytes.size() + 1;
}

// Version 2.4 separates the values of a text by the terminator, so one after the last value reads
// as one more value, empty (readers list it so): that version's values end without one. An empty
// text keeps it, as earlier versions end every text with it. Returns the bytes left off.
uint32_t TrailingTerminator(const Version* header, const fileutil::CharEncoding& e, const std::u16string& text) {
  // A null header, or one of another class than Header, fails the cast and is treated like an
  // early version: the terminator stays.
  const auto* tag = dynamic_cast<const Header*>(header);
  if (!tag || tag->majorVersion < 4 || text.empty()) return 0;
  // The difference cancels whatever the encoding adds to every string. For marked UTF-16 it is 6 -
  // 4 = 2, for UTF-8 2 - 1 = 1.
  return e.size(u"x") - e.size(u"");  // a code unit of the encoding: what its terminator takes
}

// The values in the encoding, less the last `left` bytes (the terminator TrailingTerminator leaves off).
uint64_t WriteValues(std::ostream& out, const fileutil::CharEncoding& e, const std::u16string& text, uint32_t left) {
  // The encoding objects can only write a string with its terminator, so when it has to go, the
  // string is built in memory and cut short there.
  if (!left) return e.write(out, text);
  std::ostringstream whole;
  e.write(whole, text);
  const std::string bytes = whole.str();
  out.write(bytes.data(), std::streamsize(bytes.size() - left));
  return bytes.size() - left;
}

uint64_t WriteBytes(std::ostream& out, const std::vector<char>& bytes) {
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bytes.size();
}

// Every string in the next `count` bytes, in the encoding of the byte, each that is not empty
// after the one before and a NUL character. A UTF-16 string without a byte order mark takes the
// order of the marked string before it. Returns the bytes consumed: all that arrived.
uint32_t ReadStrings(uint8_t encodingByte, uint32_t count, std::u16string& text, std::istream& in) {
  // The whole block is taken from the stream before it is split, so the caller's count stays right
  // however the strings inside are formed.
  std::vector<char> bytes;
  const uint32_t got = ReadUpTo(in, count, bytes);
  const fileutil::CharEncoding* encoding = GetCharEncoding(encodingByte);
  // The terminator search moves in steps of this unit. In big-endian UTF-16 the bytes 01 00 00 41
  // are two characters, and the two zeros in the middle must not be taken for a terminator. An
  // encoding byte above 3 gets 1, in line with the ISO-8859-1 object GetCharEncoding returns for
  // it.
  const size_t unit = encodingByte == 1 || encodingByte == 2 ? 2 : 1;
  std::string mark = "\xFF\xFE";  // UTF-16 without a mark is little-endian
  text.clear();
  for (size_t at = 0; at < bytes.size();) {
    size_t end = at;
    while (end + unit <= bytes.size() && !std::all_of(bytes.begin() + std::ptrdiff_t(end),
                                                      bytes.begin() + std::ptrdiff_t(end + unit),
                                                      [](char c) { return c == 0; }))
      end += unit;
    // With no terminator left, the last string runs to the end of the block, including an odd
    // final byte.
    if (end + unit > bytes.size()) end = bytes.size();
    std::string one(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(end));
    // After FE FF 00 41 00 00, a second string 00 42 gets FE FF put in front and reads as B; with
    // the default mark it would come out as U+4200.
    if (encodingByte == 1 && one.size() >= 2) {
      const std::string head = one.substr(0, 2);
      if (head == "\xFE\xFF" || head == "\xFF\xFE") mark = head;
      else one.insert(0, mark);
    }
    std::u16string value;
    std::istringstream piece(one);
    // The size is taken after a mark may have been inserted, so it covers the added two bytes. The
    // piece has no terminator, and its length alone ends the read.
    encoding->read(value, uint32_t(one.size()), piece);
    // The bytes 41 00 00 42 00 in ISO-8859-1 hold "A", an empty string and "B", and give A, NUL,
    // B: the empty one leaves no second separator.
    if (text.empty()) text = value;
    else if (!value.empty()) text += std::u16string(1, u'\0') + value;
    // Steps over the terminator. After an unterminated last string this lies beyond the block,
    // which ends the loop.
    at = end + unit;
  }
  return got;
}

// The three-letter image format of a version 2.2 picture and the MIME type it stands for.
std::u16string FormatMimeType(const std::string& format) {
  std::u16string lower;
  // The cast to uint8_t keeps a byte such as E9 from being sign-extended where char is signed; it
  // becomes U+00E9.
  for (char c : format) lower.push_back(char16_t(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : uint8_t(c)));
  while (!lower.empty() && (lower.back() == u' ' || lower.back() == 0)) lower.pop_back();
  return u"image/" + lower;
}
std::string MimeTypeFormat(const std::u16string& mimeType) {
  // Without a slash the whole string serves as the subtype. "image/png" gives "PNG", "image/jpeg"
  // gives "JPG", and "image/x" gives "X" with two blanks, which FormatMimeType strips again on
  // reading.
  const size_t slash = mimeType.find(u'/');
  std::u16string sub = slash == std::u16string::npos ? mimeType : mimeType.substr(slash + 1);
  if (sub == u"jpeg" || sub == u"JPEG") sub = u"jpg";
  std::string format;
  for (size_t i = 0; i < 3; ++i) {
    const char16_t c = i < sub.size() ? sub[i] : u' ';
    format.push_back(c >= u'a' && c <= u'z' ? char(c - u'a' + 'A') : c < 0x80 ? char(c) : '?');
  }
  return format;
}

constexpr uint32_t kPictureId22 = "PIC "_fcc;

}  // namespace

// ---- base ---------------------------------------------------------------------------------------

Frame::Frame(FourCC frameId, FourCC metaId) : frameId_(frameId), metaId_(metaId) {}
Frame::~Frame() = default;

// Returns header and body bytes together. A frame without a header object writes its body alone.
uint64_t Frame::write(std::ostream& out) {
  uint64_t n = header_ ? header_->writeFrameHeader(out, *this) : 0;
  return n + writeBody(out);
}

// The stored size is what the size accessor reports from here on, so a change to the content or
// the encoding afterwards calls for another layout.
void Frame::layout(uint32_t offset) {
  offset_ = offset;
  dataSize_ = bodySize();
}

// Has to come before read, which limits itself to the data size set here. The offset goes back to
// 0 because the frame has no place in a laid-out tag yet.
void Frame::setFrameHeader(FourCC frameId, uint32_t dataSize, uint16_t flags) {
  frameId_ = frameId;
  dataSize_ = dataSize;
  flags_ = flags;
  offset_ = 0;
}

// Takes over the raw body and its flags and marks the frame as read, which is the condition for
// keptCopy to return anything.
void Frame::keepStored(std::vector<char> body, uint16_t flags) {
  stored_ = std::move(body);
  storedFlags_ = flags;
  read_ = true;
}

// Gives the body as it was stored, under the same frame id, and not the decoded fields, so later
// edits to those don't show in the copy. The result is null for a frame that was never marked as
// read; otherwise the caller gets a newly allocated frame.
Frame* Frame::keptCopy() const {
  if (!read_) return nullptr;
  auto* copy = new UnknownFrame;
  copy->setFrameHeader(frameId_, uint32_t(stored_.size()), storedFlags_);
  copy->setHeader(header_);
  copy->bytes = stored_;
  copy->read_ = true;
  return copy;
}

const fileutil::CharEncoding& Frame::textEncoding() const { return encoding_ ? *encoding_ : *GetCharEncoding(0); }

// At the end of the stream both encoding fields stay as they were. An encoding byte of 7 is
// remembered as 7 but selects the ISO-8859-1 object, so writing such a frame puts out 0.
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
// The macro copies neither the raw bytes nor the read mark, so a plain clone starts without
// content; keptCopy adds both.
Frame* UnknownFrame::clone() const {
  auto* copy = new UnknownFrame;
  QK_ID3_COPY_BASE(copy);
  return copy;
}
// An unknown frame holds its body in bytes and not in the stored block of the base class, hence
// its own version. The cast is valid because clone makes an UnknownFrame.
Frame* UnknownFrame::keptCopy() const {
  if (!read_) return nullptr;
  auto* copy = static_cast<UnknownFrame*>(clone());
  copy->bytes = bytes;
  copy->read_ = true;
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
// Only the base fields go along; the text of the copy is as constructed. CommentFrame,
// PictureFrame and GeneralObjectFrame leave their content out in the same way.
Frame* TextFrame::clone() const {
  auto* copy = new TextFrame(frameId_, metaId_);
  QK_ID3_COPY_BASE(copy);
  return copy;
}
void TextFrame::accept(Visitor& visitor) { visitor.visit(this); }
uint32_t TextFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  // A body needs the encoding byte and at least one byte of text; a shorter one is not touched and
  // counts as 0 bytes read.
  if (n < 2 || !readEncoding(in)) return 0;
  return 1 + ReadStrings(encodingByte_, n - 1, text, in);
}
// The terminator is taken off by the same call as in writeBody, which keeps the two equal. "ab" in
// marked UTF-16 takes 1 + 8 - 2 = 7 bytes under version 2.4 and 9 under earlier ones; an empty
// text takes 5 under either.
uint32_t TextFrame::bodySize() const {
  const fileutil::CharEncoding& e = textEncoding();
  return 1 + e.size(text) - TrailingTerminator(header_, e, text);
}
uint64_t TextFrame::writeBody(std::ostream& out) const {
  const fileutil::CharEncoding& e = textEncoding();
  return e.writeEncodingByte(out) + WriteValues(out, e, text, TrailingTerminator(header_, e, text));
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
// This body has no encoding byte: the owner is ISO-8859-1 up to its zero, and whatever remains
// within the size is the binary identifier. An owner that fills the whole size leaves the
// identifier empty.
uint32_t UniqueFileIdFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  const uint32_t taken = DecodeTextByEncoding(0, n, owner, in);
  identifier.clear();
  return taken + (taken < n ? ReadUpTo(in, n - taken, identifier) : 0);
}
// Gives 0 for an owner that isn't in the map, and for every owner while the maps don't exist.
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
  // With no room for the three language bytes, only the encoding byte is consumed and the other
  // fields stay unchanged.
  if (n - 1 < 3) return 1;
  in.read(language, 3);
  uint32_t taken = 1 + uint32_t(in.gcount());
  // Fewer than 4 bytes here means that the stream ended inside the language code.
  if (taken < 4) return taken;
  taken += encoding_->read(description, n - taken, in);
  if (taken < n) taken += encoding_->read(text, n - taken, in);
  return taken;
}
uint32_t CommentFrame::bodySize() const {
  const fileutil::CharEncoding& e = textEncoding();
  // The 4 stands for the encoding byte and the three language bytes. Both strings keep their
  // terminators in every version, unlike the values of text frames.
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
// The description is a single string in the frame's encoding; the rest is split by ReadStrings, so
// several values end up in one string with NUL between them. Both fields are cleared first, so a
// body that stops early leaves nothing from a previous read.
uint32_t UserTextFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  if (n == 0 || !readEncoding(in)) return 0;
  description.clear();
  value.clear();
  uint32_t taken = 1;
  if (taken < n) taken += encoding_->read(description, n - taken, in);
  if (taken < n) taken += ReadStrings(encodingByte_, n - taken, value, in);
  return taken;
}
FourCC UserTextFrame::key() const { return FindId3TextId(Id3DescriptionIdMap(), description); }
// Only the value can lose its terminator; the description needs its own, since the reader finds
// the start of the value by it.
uint32_t UserTextFrame::bodySize() const {
  const fileutil::CharEncoding& e = textEncoding();
  return 1 + e.size(description) + e.size(value) - TrailingTerminator(header_, e, value);
}
uint64_t UserTextFrame::writeBody(std::ostream& out) const {
  const fileutil::CharEncoding& e = textEncoding();
  return e.writeEncodingByte(out) + e.write(out, description) +
         WriteValues(out, e, value, TrailingTerminator(header_, e, value));
}

// ---- picture ------------------------------------------------------------------------------------

PictureFrame::PictureFrame() : Frame("APIC"_fcc, "APIC"_fcc) {}
PictureFrame::PictureFrame(FourCC frameId) : Frame(frameId, "APIC"_fcc) {}
Frame* PictureFrame::clone() const {
  auto* copy = new PictureFrame(frameId_);
  QK_ID3_COPY_BASE(copy);
  return copy;
}
void PictureFrame::accept(Visitor& visitor) { visitor.visit(this); }
uint32_t PictureFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  if (n == 0 || !readEncoding(in)) return 0;
  // Only the number is moved aside and zeroed. The encoding object stays the one just read, so the
  // description below, and a later write, still use it.
  pictureEncodingByte = encodingByte_;
  encodingByte_ = 0;
  uint32_t taken = 1;
  if (frameId_ == kPictureId22) {
    char format[3] = {};
    // With a body of just the encoding byte this asks for 0 bytes and the MIME type becomes
    // "image/" alone. Using the count that arrived keeps a cut-off format from bringing in filler
    // bytes.
    in.read(format, std::streamsize(std::min<uint32_t>(3, n - 1)));
    taken += uint32_t(in.gcount());
    picture.mimeType = FormatMimeType(std::string(format, size_t(in.gcount())));
  } else {
    taken += DecodeTextByEncoding(0, n - 1, picture.mimeType, in);
  }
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
  // The version 2.2 form is always three letters without a terminator. The 2 added below is the
  // encoding byte and the picture type: "image/png", an empty ISO-8859-1 description and 100 data
  // bytes make 10 + 2 + 1 + 100 = 113.
  const size_t type = frameId_ == kPictureId22 ? 3 : picture.mimeType.size() + 1;
  return uint32_t(type + 2 + textEncoding().size(picture.description) + picture.data.size());
}
uint64_t PictureFrame::writeBody(std::ostream& out) const {
  const fileutil::CharEncoding& e = textEncoding();
  uint64_t n = e.writeEncodingByte(out);
  if (frameId_ == kPictureId22) {
    out.write(MimeTypeFormat(picture.mimeType).data(), 3);
    n += 3;
  } else {
    n += WriteLatin1(out, picture.mimeType);
  }
  // Just the low eight bits of the type are written, which is the single byte read takes back.
  out.put(char(picture.type & 0xFF));
  return n + 1 + e.write(out, picture.description) + WriteBytes(out, picture.data);
}

// ---- general object -----------------------------------------------------------------------------

GeneralObjectFrame::GeneralObjectFrame() : Frame("GEOB"_fcc, "GEOB"_fcc) {}
GeneralObjectFrame::GeneralObjectFrame(FourCC frameId) : Frame(frameId, "GEOB"_fcc) {}
Frame* GeneralObjectFrame::clone() const {
  auto* copy = new GeneralObjectFrame(frameId_);
  QK_ID3_COPY_BASE(copy);
  return copy;
}
void GeneralObjectFrame::accept(Visitor& visitor) { visitor.visit(this); }
uint32_t GeneralObjectFrame::read(std::istream& in, uint32_t left) {
  const uint32_t n = std::min(dataSize_, left);
  if (n == 0 || !readEncoding(in)) return 0;
  // The MIME type is read as ISO-8859-1 whatever the encoding byte says; that byte governs the
  // file name and the description. Each later field is read only while bytes remain, so a short
  // body leaves the rest unchanged.
  uint32_t taken = 1 + DecodeTextByEncoding(0, n - 1, object.mimeType, in);
  if (taken < n) taken += encoding_->read(object.fileName, n - taken, in);
  if (taken < n) taken += encoding_->read(object.description, n - taken, in);
  if (taken < n) taken += ReadUpTo(in, n - taken, object.data);
  return taken;
}
uint32_t GeneralObjectFrame::bodySize() const {
  const fileutil::CharEncoding& e = textEncoding();
  // The 2 is the encoding byte and the terminator of the MIME type. With "a/b", two empty
  // ISO-8859-1 strings and 4 data bytes the sum is 3 + 2 + 1 + 1 + 4 = 11.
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
// The last entry, with its empty text and zero id, is what stops BuildId3OwnerIdMap; without it
// the loop would run past the array.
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
  // Stops at a null text, an empty text or a zero id, so no entry may have one of these before the
  // end. If a text occurs twice, emplace keeps the first id. A null table gives an empty map.
  for (; table && table->text && table->text[0] && table->id; ++table) map.emplace(table->text, table->id);
  return map;
}

// An id of 0 means "not found", which is unambiguous because the builder never files a zero id.
fileutil::FourCC FindId3TextId(const TextIdMap* map, const std::u16string& text) {
  if (!map) return 0;
  auto it = map->find(text);
  return it == map->end() ? fileutil::FourCC(0) : it->second;
}

// Each map is made only if it is missing, so a repeated call changes nothing.
void StartUpId3Factories() {
  if (!g_descriptions) g_descriptions = new TextIdMap(BuildId3OwnerIdMap(kDescriptionTable));
  if (!g_owners) g_owners = new TextIdMap(BuildId3OwnerIdMap(kOwnerTable));
}

void ShutDownId3Factories() {
  delete g_descriptions;
  delete g_owners;
  // Clearing the pointers makes a second shut-down harmless, turns later lookups into "not found"
  // and lets start-up build the maps again.
  g_descriptions = g_owners = nullptr;
}
