/*
 * Fills and converts one file's metadata held in four ordered containers. Streams, files and
 * memory blocks are read in bounded steps, and what arrives is placed as text items, pictures,
 * general objects or GUID-tagged blobs. The conversions then rebuild one kind from another, so
 * generic blobs have to be loaded before pictures or music-feature objects can be drawn from them,
 * and the reverse conversions have to run before generic blobs are handed out. The text and
 * picture maps keep the first value of a key, so call order decides which source wins. The other
 * two are multimaps, so running a conversion into them twice stores its results twice.
 */
#include "mp4/meta/metamap.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "formats/riff/qkumid.h"
#include "mp4/box/mp4streams.h"
#include "platform/qkext.h"

namespace fileutil {

// The two GUIDs differ only in their first field. They are the keys under which the conversions
// below look up and store blobs in generics_, so a changed value would leave blobs in existing
// streams unmatched.
const GUID kMetaPictureGuid = {0x20636970, 0xACF2, 0x11D3, {0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}};
const GUID kMetaQmfmfGuid = {0x6D666D71, 0xACF2, 0x11D3, {0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}};

namespace {

// 65,536 bytes: the most a buffer grows ahead of data that has really arrived.
constexpr uint32_t kStreamStep = 1u << 16;

// Reads up to `count` bytes; returns what arrived. Ends at a failing result, at the stream's end
// (any result but S_OK) and at a read that delivers nothing.
uint32_t ReadSome(IStream* stream, void* into, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(static_cast<char*>(into) + done, count - done, &got);
    // The clamp keeps done within count even if a stream reports more than it was asked for, so
    // the next pointer and length stay inside the caller's buffer.
    done += std::min<uint32_t>(got, count - done);
    // The test is against S_OK and not FAILED(), because an end of stream can be reported by a
    // positive code, which counts as success.
    if (hr != S_OK || got == 0) break;
  }
  return done;
}

// Exactly `count` bytes into the vector, which grows only as bytes arrive; false when the stream
// ended first.
bool ReadBytes(IStream* stream, std::vector<char>& bytes, uint32_t count) {
  // A count of 0 leaves the vector empty and returns true. A claimed 4 GB with 10 bytes behind it
  // costs one 64 KiB step, then the vector is cut to 10 bytes and the result is false.
  bytes.clear();
  while (bytes.size() < count) {
    const uint32_t at = uint32_t(bytes.size()), step = std::min(count - at, kStreamStep);
    bytes.resize(at + step);
    const uint32_t got = ReadSome(stream, bytes.data() + at, step);
    bytes.resize(at + got);
    if (got < step) return false;
  }
  return true;
}

// The top byte is widened to unsigned before the shift, since shifting a value of 0x80 or more by
// 24 would reach the sign bit of an int. Bytes 49 4E 41 4D give 0x4D414E49.
uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

void SeekStart(IStream* stream) {
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

std::u16string GuidText(const GUID& guid) {
  std::basic_ostringstream<char16_t> out;
  WriteGuidText(out, guid);
  return out.str();
}

// A blob's bytes as the blob functions may read them: the header whole and the total size
// within the bytes (the getters then stay inside the total size).
template <class Blob>
const Blob* BlobIn(const std::vector<char>& bytes) {
  // The size test comes first because totalSize is itself part of the header and may only be read
  // once the whole header is known to be there.
  if (bytes.size() < sizeof(Blob)) return nullptr;
  const auto* blob = reinterpret_cast<const Blob*>(bytes.data());
  return blob->totalSize <= bytes.size() ? blob : nullptr;
}

// A counted UTF-16 text of a picture blob: byte count / 2 characters, one trailing NUL dropped.
std::u16string BlobText(const char16_t* text, uint32_t bytes) {
  // A count of 1 holds no full character, and an odd count loses its last byte: 7 bytes give 3
  // characters.
  if (!text || bytes <= 1) return {};
  std::u16string s(text, bytes / 2);
  if (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

bool IsControl(char16_t c) { return c < 0x20 || c == 0x7F; }

// One component of a file name made from file content: no separators, no drive, no control
// characters, never "." or ".." (so it always names a file inside the folder).
std::u16string SafeComponent(const std::u16string& text) {
  std::u16string s;
  for (char16_t c : text) s += (c == u'/' || c == u'\\' || c == u':' || IsControl(c)) ? u'_' : c;
  // Each pass swaps two dots for one character that is not a dot, so the loop must end. "a...b"
  // becomes "a_.b", and "../x", already ".._x" after the loop above, becomes "__x".
  for (size_t at; (at = s.find(u"..")) != std::u16string::npos;) s.replace(at, 2, u"_");
  return s;
}

}  // namespace

Picture PictureFromBlob(const QkPictureBlob* blob) {
  Picture picture;
  picture.type = int32_t(QkPicture_GetPictureType(blob));
  picture.mimeType = BlobText(reinterpret_cast<const char16_t*>(QkPicture_GetMimeType(blob)),
                              QkPicture_GetMimeTypeByteCount(blob));
  picture.description = BlobText(reinterpret_cast<const char16_t*>(QkPicture_GetDescription(blob)),
                                 QkPicture_GetDescriptionByteCount(blob));
  const BYTE* data = QkPicture_GetPictureData(blob);
  // A null data pointer leaves the data empty, and the type and texts read so far are still
  // returned.
  if (data) picture.data.assign(data, data + QkPicture_GetPictureDataSize(blob));
  return picture;
}

GeneralObject GenericToGeneralObject(const GUID& guid, const std::vector<char>& bytes) {
  // The same GUID text goes into the file name and the description. GeneralObjectToGeneric reads
  // back only the description, so the file name can change without breaking the round trip.
  const std::u16string text = GuidText(guid);
  GeneralObject object;
  object.mimeType = kBinaryObjectMimeType;
  object.fileName = text + u".bin";
  object.description = kBinaryObjectPrefix + text;
  object.data = bytes;
  return object;
}

bool GeneralObjectToGeneric(const GeneralObject& object, GUID& guid, std::vector<char>& bytes) {
  const std::u16string prefix = kBinaryObjectPrefix;
  if (object.mimeType != kBinaryObjectMimeType || object.description.compare(0, prefix.size(), prefix) != 0)
    return false;
  // The parser's own result is not used. Starting from the null GUID and refusing it afterwards is
  // what separates a parsed text from one that gave nothing, and it also rules out a text that
  // spells the null GUID.
  GUID parsed = GUID_NULL;
  ParseGuidText(parsed, object.description.substr(prefix.size()));
  if (IsEqualGUID(parsed, GUID_NULL)) return false;
  // The outputs are written only after every test has passed, so a false result leaves the
  // caller's values as they were.
  guid = parsed;
  bytes = object.data;
  return true;
}

MetaMap::MetaMap() = default;
MetaMap::~MetaMap() = default;
MetaMap::MetaMap(const MetaMap& other) = default;
MetaMap::MetaMap(MetaMap&& other) noexcept = default;
MetaMap& MetaMap::operator=(const MetaMap& other) = default;
MetaMap& MetaMap::operator=(MetaMap&& other) noexcept = default;

void MetaMap::add(uint32_t id, const std::u16string& text) {
  // Id 0 is dropped only here; init(IStream*) places its items directly and keeps it.
  if (id != 0) items_.emplace(id, text);
}

void MetaMap::add(const Picture& picture) { pictures_.emplace(picture.type, picture); }

// A multimap puts a new entry behind those with an equal key, which gives getGeneralObject its
// "earliest added" answer.
void MetaMap::add(const GeneralObject& object) { generalObjects_.emplace(object.mimeType, object); }

namespace {

// The rest of the stream, in bounded steps.
void ReadToEnd(std::istream& in, std::vector<char>& bytes) {
  // Appends to what the vector already holds. A read shorter than the step marks the end, so a
  // source of exactly 65,536 bytes takes a second read that delivers nothing.
  for (;;) {
    const size_t at = bytes.size();
    bytes.resize(at + kStreamStep);
    in.read(bytes.data() + at, kStreamStep);
    bytes.resize(at + size_t(in.gcount()));
    if (size_t(in.gcount()) < kStreamStep) return;
  }
}

// The whole file, opened for reading with no sharing restriction; false when it cannot be opened.
bool ReadWholeFile(const std::u16string& path, std::vector<char>& bytes) {
  fileutil::ifstream in(path.c_str(), 4096, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!in.is_open()) return false;
  ReadToEnd(in, bytes);
  return true;
}

}  // namespace

void MetaMap::addPicture(const std::u16string& path) {
  Picture picture;
  // Only the last path component may supply the number, so digits in a folder name don't count.
  // "C:\art\3.png" gives the name "3.png", type 3 and MIME type "image/png". A forward slash is
  // looked for only when the path has no backslash.
  size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos) slash = path.rfind(u'/');
  const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  picture.type = _wtol(reinterpret_cast<LPCWSTR>(name.c_str()));
  const size_t dot = path.rfind(u'.');
  if (dot != std::u16string::npos) picture.mimeType = u"image/" + path.substr(dot + 1);
  ReadWholeFile(path, picture.data);
  add(picture);
}

namespace {

// A terminated text of a GEOB body in its encoding (0 Latin-1, 1 UTF-16 with byte order mark,
// 2 UTF-16 big-endian, 3 UTF-8), the terminator read and dropped.
std::u16string ReadGeobText(std::istream& in, int encoding, uint32_t limit) {
  std::vector<char> bytes;
  std::u16string text;
  if (encoding == 1 || encoding == 2) {
    ReadZeroTerminatedUnits(bytes, limit / 2, in);
    // The terminator is a whole zero unit, so both bytes have to be zero. A single zero at the end
    // can be half of a character, as in 41 00.
    if (bytes.size() >= 2 && bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0) bytes.resize(bytes.size() - 2);
    const bool little = bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE;
    const bool big = bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF;
    // A byte order mark is skipped and sets the byte order for encoding 1 and 2 alike. Without one
    // the high byte comes first, so 00 41 is 'A', while FF FE 41 00 is 'A' through the mark.
    const size_t from = (little || big) ? 2 : 0;
    for (size_t i = from; i + 1 < bytes.size(); i += 2) {
      const uint8_t a = uint8_t(bytes[i]), b = uint8_t(bytes[i + 1]);
      text += char16_t(little ? (b << 8 | a) : (a << 8 | b));
    }
    return text;
  }
  ReadZeroTerminatedBytes(bytes, limit, in);
  if (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  // 65001 is the UTF-8 code page and 28591 is Latin-1.
  MultiByteToWideChar(text, bytes.data(), uint32_t(bytes.size()), encoding == 3 ? 65001 : 28591);
  return text;
}

}  // namespace

void MetaMap::addGeneralObject(const std::u16string& path) {
  std::vector<char> body;
  if (!ReadWholeFile(path, body)) return;
  // The stream reads from body through a pointer, so body has to outlive it and stay unchanged
  // while it is in use.
  InputMemoryStream in(&body);
  const uint32_t size = uint32_t(std::min<size_t>(body.size(), 0xFFFFFFFFu));
  GeneralObject object;
  char encoding = 0;
  // An empty file fails this test, yet an object with all fields empty is still added below. Only
  // a file that can't be opened adds nothing.
  if (ReadOneByte(encoding, in) == 1) {
    // The MIME type is read as Latin-1 whatever the encoding byte says; that byte applies to the
    // file name and description.
    object.mimeType = ReadGeobText(in, 0, size);
    // With an encoding above 3 the two texts stay empty and everything after the MIME type ends up
    // in the data.
    if (uint8_t(encoding) <= 3) {
      object.fileName = ReadGeobText(in, encoding, size);
      object.description = ReadGeobText(in, encoding, size);
    }
    ReadToEnd(in, object.data);
  }
  add(object);
}

void MetaMap::addQmfmf(const std::u16string& path) {
  std::vector<char> data;
  // The result is not checked, so an unreadable file still adds a music-feature object, with empty
  // data.
  ReadWholeFile(path, data);
  initQmfmf(data);
}

void MetaMap::addGeneric(const GUID& guid, const std::vector<char>& bytes) { generics_.emplace(guid, bytes); }

void MetaMap::addGeneric(const GUID& guid, IStream* stream) {
  if (!stream) return;
  LARGE_INTEGER zero{};
  if (FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr))) return;
  std::vector<char> bytes;
  for (;;) {
    const size_t at = bytes.size();
    bytes.resize(at + 4096);
    ULONG got = 0;
    const HRESULT hr = stream->Read(bytes.data() + at, 4096, &got);
    // Cuts the buffer back to what arrived before the end test, so the bytes of a last, partial
    // read are kept.
    bytes.resize(at + std::min<ULONG>(got, 4096));
    if (hr != S_OK || got == 0) break;
  }
  generics_.emplace(guid, std::move(bytes));
}

void MetaMap::initPicture(const std::u16string& mimeType, const void* bytes, uint32_t count, int32_t type) {
  // Checked before the copy, so a picture that would lose to the present one costs nothing.
  if (pictures_.count(type)) return;
  Picture picture;
  picture.type = type;
  picture.mimeType = mimeType;
  if (bytes) picture.data.assign(static_cast<const char*>(bytes), static_cast<const char*>(bytes) + count);
  pictures_.emplace(type, std::move(picture));
}

void MetaMap::initPicture(const std::u16string& mimeType, const std::u16string& description, std::istream& in,
                          uint32_t count, int32_t type) {
  // On this early return nothing has been read from the stream. A caller that goes on reading has
  // to move past the picture's bytes itself.
  if (pictures_.count(type)) return;
  Picture picture;
  picture.type = type;
  picture.mimeType = mimeType;
  picture.description = description;
  // What arrives, in bounded steps: the count comes from the file.
  while (picture.data.size() < count) {
    const size_t at = picture.data.size(), step = std::min<size_t>(count - at, kStreamStep);
    picture.data.resize(at + step);
    in.read(picture.data.data() + at, std::streamsize(step));
    picture.data.resize(at + size_t(in.gcount()));
    if (size_t(in.gcount()) < step) break;
  }
  pictures_.emplace(type, std::move(picture));
}

void MetaMap::initQmfmf(const std::vector<char>& bytes) {
  GeneralObject object;
  object.mimeType = kQmfmfMimeType;
  object.description = kQmfmfDescription;
  object.data = bytes;
  // Goes into a multimap, so each call adds a further object under the same MIME type.
  add(object);
}

void MetaMap::init(IStream* stream) {
  if (!stream) return;
  SeekStart(stream);
  unsigned char header[12];
  if (ReadSome(stream, header, 12) < 12) return;
  // The first 8 header bytes are skipped unchecked. The count is taken as signed, so a value above
  // 0x7FFFFFFF turns negative and the loop does not run.
  const int32_t count = int32_t(Le32(header + 8));
  std::vector<char> bytes;
  for (int32_t i = 0; i < count; ++i) {
    unsigned char item[12];
    if (ReadSome(stream, item, 12) < 12) return;
    const uint32_t id = Le32(item + 4), n = Le32(item + 8);
    // The payload is consumed before its length is judged, so a skipped item still leaves the
    // stream at the next tag. A cut-off payload ends the load, and the items before it stay.
    if (!ReadBytes(stream, bytes, n)) return;
    if (n <= 1) continue;
    // With n = 5 the text has 2 characters and the fifth byte is dropped. With n = 2 holding just
    // the NUL, an empty text is stored, so the id still counts as present.
    std::u16string text(n / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    items_.emplace(id, std::move(text));
  }
}

void MetaMap::initGeneric(IStream* stream) {
  if (!stream) return;
  SeekStart(stream);
  unsigned char header[28];
  // The 28 bytes are three 32-bit values and a GUID. Only the count at offset 8 is used, because
  // each item below carries its own GUID at offset 8 and its byte count at offset 24.
  if (ReadSome(stream, header, 28) < 28) return;
  const int32_t count = int32_t(Le32(header + 8));
  for (int32_t i = 0; i < count; ++i) {
    unsigned char item[28];
    if (ReadSome(stream, item, 28) < 28) return;
    GUID guid;
    std::memcpy(&guid, item + 8, sizeof(GUID));
    std::vector<char> bytes;
    if (!ReadBytes(stream, bytes, Le32(item + 24))) return;
    generics_.emplace(guid, std::move(bytes));
  }
}

void MetaMap::initPictureMapFromGeneric() {
  auto [from, to] = generics_.equal_range(kMetaPictureGuid);
  for (auto it = from; it != to; ++it) {
    // The size test must come before PictureFromBlob, which relies on the caller having made it.
    // Blobs that fail are passed over and stay in generics_.
    if (const auto* blob = BlobIn<QkPictureBlob>(it->second)) {
      Picture picture = PictureFromBlob(blob);
      pictures_.emplace(picture.type, std::move(picture));
    }
  }
}

void MetaMap::initGenericFromPictureMap() {
  for (const auto& [type, picture] : pictures_) {
    const auto* mime = reinterpret_cast<LPCWSTR>(picture.mimeType.c_str());
    const auto* description = reinterpret_cast<LPCWSTR>(picture.description.c_str());
    // The blob functions take 32-bit sizes, so a larger picture is left out here before the cast
    // could cut its size short.
    if (picture.data.size() > 0xFFFFFFFFu) continue;
    const DWORD size = DWORD(picture.data.size());
    const DWORD needed = QkPicture_GetMetaSizeNeeded(mime, description, size);
    if (needed == 0xFFFFFFFFu) continue;
    // The buffer has exactly the size asked for, and the blob is stored only if it was filled with
    // S_OK, so a half-built one never reaches generics_.
    std::vector<char> bytes(needed);
    if (QkPicture_SetMeta(reinterpret_cast<QkPictureBlob*>(bytes.data()), needed, DWORD(type), mime, description, size,
                          picture.data.data()) == S_OK)
      generics_.emplace(kMetaPictureGuid, std::move(bytes));
  }
}

void MetaMap::initQmfmfFromGeneric() {
  std::vector<std::vector<char>> payloads;  // collected first: initQmfmf adds to another container
  auto [from, to] = generics_.equal_range(kMetaQmfmfGuid);
  for (auto it = from; it != to; ++it) {
    const auto* blob = BlobIn<QkQmfmfBlob>(it->second);
    if (!blob) continue;
    const BYTE* data = QkQmfmf_GetData(blob);
    // A null data pointer with size 0 is a valid empty payload and gets its own object; a null
    // pointer with any other size is passed over.
    if (data) payloads.emplace_back(data, data + QkQmfmf_GetDataSize(blob));
    else if (QkQmfmf_GetDataSize(blob) == 0) payloads.emplace_back();
  }
  for (const auto& payload : payloads) initQmfmf(payload);
}

void MetaMap::initGenericFromQmfmf() {
  auto [from, to] = generalObjects_.equal_range(kQmfmfMimeType);
  for (auto it = from; it != to; ++it) {
    const std::vector<char>& data = it->second.data;
    // Leaves room for the blob header, so header plus data still fits a 32-bit total size.
    if (data.size() > 0xFFFFFFFFu - sizeof(QkQmfmfBlob)) continue;
    QkQmfmfBlob* blob = QkQmfmf_CreateMeta(DWORD(data.size()), data.data());
    if (!blob) continue;
    const char* bytes = reinterpret_cast<const char*>(blob);
    generics_.emplace(kMetaQmfmfGuid, std::vector<char>(bytes, bytes + QkQmfmf_GetTotalSize(blob)));
    // The bytes were copied into generics_ above, so the block can go. Only its pointer is at
    // hand, and GlobalHandle finds the handle that unlocking and freeing need.
    HGLOBAL handle = GlobalHandle(blob);
    GlobalUnlock(handle);
    GlobalFree(handle);
  }
}

void MetaMap::initGenericFromGeob() {
  std::vector<std::pair<GUID, std::vector<char>>> found;
  for (const auto& [mime, object] : generalObjects_) {
    GUID guid;
    std::vector<char> bytes;
    // Only binary objects with a usable GUID text pass; the rest, music-feature objects included,
    // are ignored here.
    if (GeneralObjectToGeneric(object, guid, bytes)) found.emplace_back(guid, std::move(bytes));
  }
  for (auto& [guid, bytes] : found) generics_.emplace(guid, std::move(bytes));
}

std::u16string MetaMap::getMetaItem(uint32_t id) const {
  auto it = items_.find(id);
  return it == items_.end() ? std::u16string() : it->second;
}

bool MetaMap::hasMetaItem(uint32_t id) const { return items_.count(id) != 0; }

const GeneralObject* MetaMap::getGeneralObject(const char16_t* mimeType) const {
  if (!mimeType) return nullptr;
  auto it = generalObjects_.lower_bound(mimeType);  // the earliest of equal keys
  // lower_bound gives the next greater key when there is no match, so the key has to be compared
  // before the object is returned.
  return it != generalObjects_.end() && it->first == mimeType ? &it->second : nullptr;
}

const Picture* MetaMap::getPicture(int32_t type) const {
  auto it = pictures_.find(type);
  return it == pictures_.end() ? nullptr : &it->second;
}

uint32_t MetaMap::numItems() const { return uint32_t(items_.size()); }

uint32_t MetaMap::numGenerics(const GUID& guid) const { return uint32_t(generics_.count(guid)); }

uint32_t MetaMap::getValueByteCount() const {
  uint64_t sum = 0;
  // The sum runs in 64 bits and is cut to 32 on return. "ABC" counts as 8 bytes, its NUL included.
  for (const auto& [id, text] : items_) sum += 2 * (uint64_t(text.size()) + 1);
  return uint32_t(sum);
}

uint32_t MetaMap::getGenericByteCount(const GUID& guid) const {
  uint64_t sum = 0;
  auto [from, to] = generics_.equal_range(guid);
  // Counts payload bytes alone, without the 28-byte tags a generic stream puts before them.
  for (auto it = from; it != to; ++it) sum += it->second.size();
  return uint32_t(sum);
}

void MetaMap::genericGuids(std::set<GUID, GuidCmp>& guids) const {
  for (const auto& [guid, bytes] : generics_) guids.insert(guid);
}

bool MetaMap::empty() const {
  return items_.empty() && pictures_.empty() && generalObjects_.empty() && generics_.empty();
}

void MetaMap::clear() {
  items_.clear();
  pictures_.clear();
}

bool MetaMap::merge(const MetaMap& other) {
  bool changed = false;
  for (const auto& [id, text] : items_) {
    if (!other.items_.count(id)) {
      changed = true;
      break;
    }
  }
  // An id taken over from the other map does not count as a change, since both then agree on it.
  // Own {1: "a"} with other {1: "b", 2: "c"} becomes {1: "a", 2: "c"} and returns true because of
  // id 1.
  for (const auto& [id, text] : other.items_) {
    auto it = items_.find(id);
    if (it == items_.end()) items_.emplace(id, text);
    else if (it->second != text) changed = true;
  }
  // The other map's pictures, objects and blobs are neither compared nor taken over.
  return changed || !pictures_.empty() || !generalObjects_.empty() || !generics_.empty();
}

uint32_t MetaMap::dumpPictures(const char16_t* folder, const char16_t* base) const {
  if (!folder || !base) return 0;
  HANDLE dir = QkPlat_OpenFolderBeneath(reinterpret_cast<LPCWSTR>(folder), nullptr, FALSE);
  if (dir == INVALID_HANDLE_VALUE) return 0;
  uint32_t written = 0;
  for (const auto& [type, picture] : pictures_) {
    const size_t slash = picture.mimeType.rfind(u'/');
    if (slash == std::u16string::npos) continue;
    // Each part is cleaned on its own before joining, so the dots between parts survive. Base
    // "song", no description, type 3 and "image/jpeg" give "song.NO_DESCRIPTION.3.jpeg".
    std::u16string name = SafeComponent(base) + u'.';
    name += picture.description.empty() ? u"NO_DESCRIPTION" : SafeComponent(picture.description);
    name += u'.';
    for (char c : std::to_string(type)) name += char16_t(c);
    name += u'.' + SafeComponent(picture.mimeType.substr(slash + 1));
    HANDLE file = QkPlat_CreateFileIn(dir, reinterpret_cast<LPCWSTR>(name.c_str()), GENERIC_WRITE, 0,
                                      FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) continue;
    bool ok = true;
    for (size_t at = 0; ok && at < picture.data.size();) {
      // WriteFile takes a 32-bit length, so the data goes out in steps of at most 1 MiB. A step
      // that writes fewer bytes than asked counts as a failure.
      const DWORD step = DWORD(std::min<size_t>(picture.data.size() - at, 1u << 20));
      DWORD done = 0;
      ok = WriteFile(file, picture.data.data() + at, step, &done, nullptr) && done == step;
      at += step;
    }
    // The file is closed before the outcome is acted on; one that was only partly written is then
    // deleted and not counted.
    CloseHandle(file);
    if (ok) ++written;
    else QkPlat_DeleteFileIn(dir, reinterpret_cast<LPCWSTR>(name.c_str()));
  }
  CloseHandle(dir);
  return written;
}

}  // namespace fileutil
