// The metadata map: the in-memory metadata of one MP4 file, common to every metadata scheme.
//
// Four kinds of value, each owned by the map:
// - text items keyed by metadata id (the RIFF-INFO-style four-character code as a u32 whose bytes
//   in memory order are its characters: 'INAM' is "INAM" read little-endian); the first value of
//   an id stays;
// - pictures keyed by picture type (the ID3v2 attached-picture type byte); the first one stays;
// - general objects (an ID3v2 GEOB frame's contents) keyed by MIME type, exact and case-sensitive;
//   several per key, in the order they were added;
// - generic items: byte blobs tagged by a GUID (the payload of the GUID-tagged generic stream);
//   several per GUID, in the order they were added.
//
// Conversions move pictures, music-feature data and GUID-prefixed binary objects to and from
// generic items, so a host can carry any of them through one stream format.
//
// Everything read from a stream, a file or a blob is outside data: reads stop at the end of their
// source and never allocate beyond what arrived; a blob whose header does not fit its bytes is
// passed over.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/mp4bytes.h"
#include "platform/qkwin.h"

struct QkPictureBlob;

namespace fileutil {

struct QK_API Picture {
  int32_t type = 0;  // the ID3v2 picture-type byte; the key in the map
  std::u16string mimeType;
  std::u16string description;
  std::vector<char> data;  // the image file's bytes
};

// The field order of an ID3v2 GEOB frame.
struct QK_API GeneralObject {
  std::u16string mimeType;  // the key in the map
  std::u16string fileName;
  std::u16string description;
  std::vector<char> data;
};

// {20636970-ACF2-11D3-8CD1-00C04F8EDB8A}: generic items holding one picture blob each.
QK_API extern const GUID kMetaPictureGuid;
// {6D666D71-ACF2-11D3-8CD1-00C04F8EDB8A}: generic items holding one music-feature blob each.
QK_API extern const GUID kMetaQmfmfGuid;
// The general object that carries music-feature data: this MIME type, no file name, this
// description.
inline constexpr const char16_t* kQmfmfMimeType = u"Application/QMFMF";
inline constexpr const char16_t* kQmfmfDescription = u"USR_QMFMF";
// The general object that carries one generic item of any GUID: this MIME type, file name
// "<GUID text>.bin", description "QUENLO_<GUID text>".
inline constexpr const char16_t* kBinaryObjectMimeType = u"application/binary";
inline constexpr const char16_t* kBinaryObjectPrefix = u"QUENLO_";

// A picture made from a blob the caller has checked (its total size within its block): the type
// (255 without picture data), the MIME type and description (byte count / 2 characters, one
// trailing NUL dropped, empty for a count below 2) and a copy of the data.
QK_API Picture PictureFromBlob(const QkPictureBlob* blob);
// Generic item -> general object: the binary object of the GUID, with a copy of the bytes.
QK_API GeneralObject GenericToGeneralObject(const GUID& guid, const std::vector<char>& bytes);
// General object -> generic item: only an object of MIME type "application/binary" (exactly)
// whose description is "QUENLO_" and a GUID text that parses to a GUID other than the null GUID.
QK_API bool GeneralObjectToGeneric(const GeneralObject& object, GUID& guid, std::vector<char>& bytes);

class QK_API MetaMap {
 public:
  using Items = std::map<uint32_t, std::u16string>;
  using Pictures = std::map<int32_t, Picture>;
  using GeneralObjects = std::multimap<std::u16string, GeneralObject, WStringLess>;
  using Generics = std::multimap<GUID, std::vector<char>, GuidCmp>;

  MetaMap();
  ~MetaMap();
  MetaMap(const MetaMap& other);
  MetaMap(MetaMap&& other) noexcept;
  MetaMap& operator=(const MetaMap& other);
  MetaMap& operator=(MetaMap&& other) noexcept;

  // ---- adding ----
  // Id 0 is ignored; a present id keeps its text.
  void add(uint32_t id, const std::u16string& text);
  // A present picture type keeps its picture.
  void add(const Picture& picture);
  void add(const GeneralObject& object);
  // A picture from an image file: the type is the number the file name starts with (0 when none),
  // the MIME type "image/" and the path's extension (empty without one), the data the whole file
  // (empty when it cannot be read).
  void addPicture(const std::u16string& path);
  // A general object read from a file holding a GEOB frame body (encoding byte, MIME type,
  // file name, description, data).
  void addGeneralObject(const std::u16string& path);
  // The music-feature object with the whole file as data.
  void addQmfmf(const std::u16string& path);
  void addGeneric(const GUID& guid, const std::vector<char>& bytes);
  // The stream's bytes from its start (nothing when the seek fails); the read ends at the first
  // result other than S_OK or a read that delivers nothing.
  void addGeneric(const GUID& guid, IStream* stream);
  void initPicture(const std::u16string& mimeType, const void* bytes, uint32_t count, int32_t type);
  // The data: one read of up to `count` bytes from the stream (what arrives).
  void initPicture(const std::u16string& mimeType, const std::u16string& description, std::istream& in,
                   uint32_t count, int32_t type);
  void initQmfmf(const std::vector<char>& bytes);
  // The text items of a summary stream (metastreams.h); an item whose byte count is 0 or 1 adds
  // nothing, id 0 is kept. The read ends at the end of the stream.
  void init(IStream* stream);
  // The generic items of a generic stream; the read ends at the end of the stream.
  void initGeneric(IStream* stream);

  // ---- conversions (each adds, none removes) ----
  void initPictureMapFromGeneric();
  void initGenericFromPictureMap();
  void initQmfmfFromGeneric();
  void initGenericFromQmfmf();
  void initGenericFromGeob();

  // ---- queries ----
  std::u16string getMetaItem(uint32_t id) const;
  bool hasMetaItem(uint32_t id) const;
  // The earliest object with exactly that MIME type, or null; valid while the map holds it.
  const GeneralObject* getGeneralObject(const char16_t* mimeType) const;
  // The picture of that type, or null; valid while the map holds it.
  const Picture* getPicture(int32_t type) const;
  uint32_t numItems() const;
  uint32_t numGenerics(const GUID& guid) const;
  // Twice the sum over the text items of (length + 1): their UTF-16 bytes with terminators.
  uint32_t getValueByteCount() const;
  uint32_t getGenericByteCount(const GUID& guid) const;
  void genericGuids(std::set<GUID, GuidCmp>& guids) const;
  bool empty() const;
  // Empties the text items and the pictures; general objects and generic items stay.
  void clear();
  // This map becomes the union of the two item sets, its own values winning. True when this map
  // now differs from `other` (an id `other` lacks, or a text that differs) or holds any picture,
  // general object or generic item.
  bool merge(const MetaMap& other);
  // Writes each picture whose MIME type has a '/' into the folder as
  // "<base>.<description or NO_DESCRIPTION>.<type>.<MIME subtype>". Description, subtype and
  // base are file content: separators, "..", NUL and control characters are replaced, and an
  // existing file is never overwritten (that picture is passed over). Returns the pictures
  // written.
  uint32_t dumpPictures(const char16_t* folder, const char16_t* base) const;

  // The containers, for the scheme visitors and the stream fills.
  const Items& items() const { return items_; }
  const Pictures& pictures() const { return pictures_; }
  const GeneralObjects& generalObjects() const { return generalObjects_; }
  const Generics& generics() const { return generics_; }

 private:
  Pictures pictures_;
  Items items_;
  GeneralObjects generalObjects_;
  Generics generics_;
};

}  // namespace fileutil
