// The maker's metadata box: one 'uuid' container (MetaDataContainerBox) whose children are 'uuid'
// frame boxes (ID3v23MetaDataBox), each holding one ID3v2.3 frame body without a frame header.
//
// The frame table maps ID3v2.3 frame ids (the four ASCII characters read big-endian: 'APIC' is
// 0x41504943) to metadata ids (the map's FourCC values, "INAM"_fcc ...) and a frame kind. Only
// text frames (kind 3), pictures (9) and general objects (12) are interpreted; the kinds of the
// other rows only decide which frames an update leaves alone.
//
// The frame bodies are a small codec of their own: text (encoding byte, text), picture (encoding
// byte, MIME type in ISO-8859-1, picture type byte, description, bytes) and general object
// (encoding byte, MIME type, file name, description, bytes). Encoding 0 is ISO-8859-1, 1 UTF-16
// with a byte-order mark (a string without one is read little-endian); bodies written here always
// use encoding 1. A string that runs to the end of the body without its terminator ends there.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/boxvisitor.h"
#include "mp4/meta/metamap.h"

namespace fileutil {

// The frame kinds of the table.
enum : uint32_t {
  kFrameKindOther = 1,
  kFrameKindUniqueFileId = 2,
  kFrameKindText = 3,
  kFrameKindUserText = 4,
  kFrameKindUrl = 5,
  kFrameKindUserUrl = 6,
  kFrameKindMusicCdId = 7,
  kFrameKindComment = 8,
  kFrameKindPicture = 9,
  kFrameKindPlayCounter = 10,
  kFrameKindPopularimeter = 11,
  kFrameKindGeneralObject = 12,
};

struct QK_API FrameInfo {
  uint32_t frameId = 0;
  uint32_t metaId = 0;
  uint32_t kind = 0;
};

// The first row with that frame id (or metadata id). A value no row has gives frame id and
// metadata id equal to the value and kind 3 for 'TAAA'..'TZZZ', 5 for 'WAAA'..'WZZZ', else 1.
QK_API FrameInfo frameInfoByFrameId(uint32_t frameId);
QK_API FrameInfo frameInfoByMetaId(uint32_t metaId);
// Whether a row of the table has that frame id.
QK_API bool isTableFrame(uint32_t frameId);

// One string field of a frame body from `bytes` (the `count` bytes from the field's start to the
// body's end) in the encoding (0 or 1; any other gives "" and occupies nothing). Returns the text
// and the bytes the field occupies, its terminator included when there is one.
QK_API std::pair<std::u16string, uint32_t> readID3v23String(const char* bytes, uint64_t count, uint8_t encoding);
// Writes the text in the encoding (0 or 1), terminator included, at `offset` of the body, which
// grows to offset plus the encoded length; returns that length. EXCEPTION_Write_Error for any
// other encoding.
QK_API uint32_t writeID3v23String(std::vector<char>& body, uint64_t offset, const std::u16string& text,
                                  uint8_t encoding);

// Body parsers raise EXCEPTION_Null_Buffer for an empty body and EXCEPTION_Invalid_Format for one
// that cannot be read (a picture without its type byte); serialize raises EXCEPTION_Write_Error.
// The byte fields of pictures and general objects point into the body they were parsed from, or
// into the caller's vector: that storage must outlive the tag.
class QK_API CID3v23TextTag {
 public:
  explicit CID3v23TextTag(const std::vector<char>& body);
  // Takes the text; the caller's string is left empty.
  explicit CID3v23TextTag(std::u16string& text);
  virtual ~CID3v23TextTag();

  std::u16string getText() const { return text_; }
  std::vector<char> serialize() const;

 private:
  std::u16string text_;
};

class QK_API CID3v23PictureTag {
 public:
  explicit CID3v23PictureTag(const std::vector<char>& body);
  // Takes the strings (the caller's are left empty) and refers to the caller's bytes.
  CID3v23PictureTag(std::u16string& mimeType, uint8_t pictureType, std::u16string& description,
                    const std::vector<char>& bytes);
  virtual ~CID3v23PictureTag();

  std::u16string getMimeType() const { return mimeType_; }
  uint8_t getPictureType() const { return pictureType_; }
  std::u16string getDescription() const { return description_; }
  std::pair<const char*, uint64_t> getPicture() const { return {data_, size_}; }
  std::vector<char> serialize() const;

 private:
  std::u16string mimeType_;
  uint8_t pictureType_ = 0;
  std::u16string description_;
  const char* data_ = nullptr;
  uint64_t size_ = 0;
};

class QK_API CID3v23GeneralObjectTag {
 public:
  explicit CID3v23GeneralObjectTag(const std::vector<char>& body);
  // Takes the strings (the caller's are left empty) and refers to the caller's bytes.
  CID3v23GeneralObjectTag(std::u16string& mimeType, std::u16string& fileName, std::u16string& description,
                          const std::vector<char>& bytes);
  virtual ~CID3v23GeneralObjectTag();

  std::u16string getMimeType() const { return mimeType_; }
  std::u16string getFileName() const { return fileName_; }
  std::u16string getDescription() const { return description_; }
  std::pair<const char*, uint64_t> getObject() const { return {data_, size_}; }
  std::vector<char> serialize() const;

 private:
  std::u16string mimeType_;
  std::u16string fileName_;
  std::u16string description_;
  const char* data_ = nullptr;
  uint64_t size_ = 0;
};

// Reads the frames of every maker container in the tree into the map: texts of kind 3 under their
// metadata id (the first value of an id stays), pictures, and the music-feature general object
// ("Application/QMFMF", "USR_QMFMF"). A frame that cannot be parsed is passed over; frame boxes
// outside a container are ignored.
class QK_API GetQuenlo3GPPMetaData : public BoxVisitor {
 public:
  GetQuenlo3GPPMetaData(MetaMap& map, Boxes* boxes);
  ~GetQuenlo3GPPMetaData() override;
  void doIt();

  void visit(MetaDataContainerBox* box) override;
  void visit(ID3v23MetaDataBox* box) override;

 private:
  MetaMap& map_;
  Boxes* boxes_;
  bool inContainer_ = false;
};

// Writes the map into the maker container of an update read's tree (the last one the walk meets;
// a new one at the end of the top-level list when there is none). Text frames of the table and
// every picture frame are replaced; every other frame stays as it was, in place. The ids the 3GPP
// asset boxes carry (title, artist, album, date, genre, copyright ...) are written only into frames
// the container already had for them, so an update never drops them.
class QK_API PutQuenlo3GPPMetaData : public BoxVisitor {
 public:
  PutQuenlo3GPPMetaData(MetaMap& map, Boxes* boxes);
  PutQuenlo3GPPMetaData(const PutQuenlo3GPPMetaData& other);
  ~PutQuenlo3GPPMetaData() override;
  void doIt();

  void visit(MetaDataContainerBox* box) override;
  void visit(ID3v23MetaDataBox* box) override;

 private:
  void clearSupportedTags();
  void updateTextTags(const std::map<uint32_t, std::u16string>& items);
  void updatePictures(const std::map<int32_t, Picture>& pictures);
  void updateQmfmfMeta(const std::multimap<std::u16string, GeneralObject, WStringLess>& objects);
  ID3v23MetaDataBox* newID3v23MetaDataBox(uint32_t frameId);

  MetaMap& map_;
  Boxes* boxes_;
  std::multimap<uint32_t, ID3v23MetaDataBox*> frameBoxes;
  MetaDataContainerBox* container = nullptr;
  std::set<uint32_t> skippedIds;
  // Skipped ids whose frames the container held: metadata id -> the frame id it used.
  std::map<uint32_t, uint32_t> keptSkippedFrames_;
};

}  // namespace fileutil
