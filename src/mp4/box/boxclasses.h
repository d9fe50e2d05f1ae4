// The concrete box classes of the library: the movie structure, the sample tables, the metadata
// boxes ('meta', 'hdlr', 'ID32', the 3GPP 'yrrc'), the maker's 'uuid' boxes and the boxes of
// memory-card recordings. The template instances (containers, 'data' boxes, 3GPP assets,
// freeform names) are named directly: ContainerBox<"moov"_fcc>, DataBox<13> and so on.
//
// Header boxes ('mvhd', 'tkhd', 'mdhd') hold the version 0 layout only. Tables keep their entries
// as vectors of native integers. Descriptor boxes own their descriptor, 'ID32' its tag.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "base/qkapi.h"
#include "mp4/box/boxbase.h"
#include "mp4/box/esdsdescriptor.h"
#include "mp4/box/id3header.h"

namespace fileutil {

// Extended types of the 'uuid' classes.
inline constexpr GUID kMetaDataContainerGuid = {0xBA91547A, 0xD233, 0x4774, {0xAC, 0x94, 0x9B, 0x6C, 0x0F, 0x04, 0x59, 0x5C}};
inline constexpr GUID kID3v23MetaDataGuid = {0xA05B10E2, 0x4EA6, 0x4719, {0x9D, 0x69, 0x08, 0x61, 0xE6, 0x10, 0xFF, 0x2D}};
inline constexpr GUID kUserSpecificMetaDataGuid = {0x55534D54, 0x21D2, 0x4FCE, {0xBB, 0x88, 0x69, 0x5C, 0xFA, 0xC9, 0xC7, 0x40}};
inline constexpr GUID kMetaDataSampleDataGuid = {0x4D545344, 0x21D2, 0x4FCE, {0xBB, 0x88, 0x69, 0x5C, 0xFA, 0xC9, 0xC7, 0x40}};

// The unity matrix of the movie and track headers.
inline constexpr std::array<uint32_t, 9> kUnityMatrix = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

class QK_API FileTypeBox : public Box<"ftyp"_fcc> {
 public:
  FileTypeBox();
  ~FileTypeBox() override;
  void accept(IBoxVisitor& visitor) override;

  FourCC majorBrand;
  uint32_t minorVersion = 0;  // in file byte order
  std::vector<FourCC> compatibleBrands;
};

// Free space: its size is all it carries.
class QK_API FreeBox : public Box<"free"_fcc> {
 public:
  FreeBox();
  ~FreeBox() override;
  void accept(IBoxVisitor& visitor) override;
};

// Media data, never held in memory. `relocated` is the layout pass's decision that it must move;
// once true it stays true.
class QK_API MediaDataBox : public Box<"mdat"_fcc> {
 public:
  MediaDataBox();
  ~MediaDataBox() override;
  void accept(IBoxVisitor& visitor) override;

  bool relocated = false;
};

// Times are seconds since 1904 (CurrentMp4Time, truncated to 32 bits); new headers take the
// current time for both.
class QK_API MovieHeaderBox : public FullBox<"mvhd"_fcc> {
 public:
  MovieHeaderBox();
  ~MovieHeaderBox() override;
  void accept(IBoxVisitor& visitor) override;

  uint32_t creationTime;
  uint32_t modificationTime;
  uint32_t timeScale = 0;
  uint32_t duration = 0;
  uint32_t rate = 0x00010000;  // 16.16
  uint16_t volume = 0x0100;    // 8.8
  uint16_t reserved = 0;
  std::array<uint32_t, 2> reserved2{};
  std::array<uint32_t, 9> matrix = kUnityMatrix;
  std::array<uint32_t, 6> preDefined{};
  uint32_t nextTrackId = 0;
};

// versionAndFlags 7: track enabled, in movie, in preview.
class QK_API TrackHeaderBox : public FullBox<"tkhd"_fcc> {
 public:
  TrackHeaderBox();
  ~TrackHeaderBox() override;
  void accept(IBoxVisitor& visitor) override;

  uint32_t creationTime;
  uint32_t modificationTime;
  uint32_t trackId = 0;
  uint32_t reserved = 0;
  uint32_t duration = 0;
  std::array<uint32_t, 2> reserved2{};
  uint16_t layer = 0;
  uint16_t alternateGroup = 0;
  uint16_t volume = 0x0100;  // 8.8
  uint16_t reserved3 = 0;
  std::array<uint32_t, 9> matrix = kUnityMatrix;
  uint32_t width = 0;   // 16.16
  uint32_t height = 0;  // 16.16
};

class QK_API MediaHeaderBox : public FullBox<"mdhd"_fcc> {
 public:
  MediaHeaderBox();
  ~MediaHeaderBox() override;
  void accept(IBoxVisitor& visitor) override;

  uint32_t creationTime;
  uint32_t modificationTime;
  uint32_t timeScale = 0;
  uint32_t duration = 0;
  uint16_t language;  // packed "und", 0x55C4
  uint16_t preDefined = 0;
};

class QK_API SoundMediaInfoHeaderBox : public FullBox<"smhd"_fcc> {
 public:
  SoundMediaInfoHeaderBox();
  ~SoundMediaInfoHeaderBox() override;
  void accept(IBoxVisitor& visitor) override;

  int16_t balance = 0;  // 8.8
  uint16_t reserved = 0;
};

// The data entries ('url ' boxes). entryCount is the count read; the number of children is the
// count that matters (the writer refreshes entryCount from it).
class QK_API DataReferenceBox : public FullBox<"dref"_fcc>, public IContainerBox {
 public:
  DataReferenceBox();
  ~DataReferenceBox() override;
  void accept(IBoxVisitor& visitor) override;
  Boxes* boxes() override { return &children; }

  Boxes children;
  uint32_t entryCount = 0;
};

// versionAndFlags 1: the media data is in the same file.
class QK_API UrlBox : public FullBox<"url "_fcc> {
 public:
  UrlBox();
  ~UrlBox() override;
  void accept(IBoxVisitor& visitor) override;

  std::vector<char> payload;
};

// The sample entries ('mp4a', 'PNG ' and others); entryCount as for 'dref'.
class QK_API SampleDescriptionBox : public FullBox<"stsd"_fcc>, public IContainerBox {
 public:
  SampleDescriptionBox();
  ~SampleDescriptionBox() override;
  void accept(IBoxVisitor& visitor) override;
  Boxes* boxes() override { return &children; }

  Boxes children;
  uint32_t entryCount = 0;
};

// Its children are the boxes inside the entry, normally one 'esds'.
class QK_API Mpeg4AudioSampleEntry : public AudioSampleEntry<"mp4a"_fcc>, public IContainerBox {
 public:
  Mpeg4AudioSampleEntry();
  ~Mpeg4AudioSampleEntry() override;
  void accept(IBoxVisitor& visitor) override;
  Boxes* boxes() override { return &children; }

  Boxes children;
};

class QK_API PNGSampleEntryBox : public VisualSampleEntry<"PNG "_fcc> {
 public:
  PNGSampleEntryBox();
  ~PNGSampleEntryBox() override;
  void accept(IBoxVisitor& visitor) override;
};

// Owns its descriptor (null when none was parsed).
class QK_API ElementaryStreamDescriptorBox : public FullBox<"esds"_fcc> {
 public:
  ElementaryStreamDescriptorBox();
  ~ElementaryStreamDescriptorBox() override;
  ElementaryStreamDescriptorBox(const ElementaryStreamDescriptorBox&) = delete;
  ElementaryStreamDescriptorBox& operator=(const ElementaryStreamDescriptorBox&) = delete;
  void accept(IBoxVisitor& visitor) override;

  esds::ElementaryStreamDescriptor* descriptor = nullptr;
  // The body did not hold one whole descriptor tree: a rewrite refuses the box.
  bool descriptorIncomplete = false;
};

class QK_API InitialObjectDescriptorBox : public FullBox<"iods"_fcc> {
 public:
  InitialObjectDescriptorBox();
  ~InitialObjectDescriptorBox() override;
  InitialObjectDescriptorBox(const InitialObjectDescriptorBox&) = delete;
  InitialObjectDescriptorBox& operator=(const InitialObjectDescriptorBox&) = delete;
  void accept(IBoxVisitor& visitor) override;

  esds::InitialObjectDescriptor* descriptor = nullptr;
  bool descriptorIncomplete = false;
};

class QK_API TimeToSampleBox : public FullBox<"stts"_fcc> {
 public:
  struct Entry {
    uint32_t sampleCount = 0;
    uint32_t sampleDelta = 0;
  };
  TimeToSampleBox();
  ~TimeToSampleBox() override;
  void accept(IBoxVisitor& visitor) override;

  uint32_t entryCount = 0;
  std::vector<Entry> entries;
};

class QK_API SampleSizeBox : public FullBox<"stsz"_fcc> {
 public:
  SampleSizeBox();
  ~SampleSizeBox() override;
  void accept(IBoxVisitor& visitor) override;

  uint32_t sampleSize = 0;
  uint32_t sampleCount = 0;
  std::vector<uint32_t> entries;
};

class QK_API SampleToChunkBox : public FullBox<"stsc"_fcc> {
 public:
  struct Entry {
    uint32_t firstChunk = 0;
    uint32_t samplesPerChunk = 0;
    uint32_t sampleDescriptionIndex = 0;
  };
  SampleToChunkBox();
  ~SampleToChunkBox() override;
  void accept(IBoxVisitor& visitor) override;

  uint32_t entryCount = 0;
  std::vector<Entry> entries;
};

// 32-bit chunk offsets: addOffset keeps the low 32 bits of the value.
class QK_API ChunkOffsetBox : public FullBox<"stco"_fcc>, public IChunkOffsetBox {
 public:
  ChunkOffsetBox();
  ~ChunkOffsetBox() override;
  void accept(IBoxVisitor& visitor) override;
  uint64_t offset(uint32_t index) override;
  void addOffset(uint64_t value) override;

  uint32_t entryCount = 0;
  std::vector<uint32_t> entries;
};

class QK_API ChunkLargeOffsetBox : public FullBox<"co64"_fcc>, public IChunkOffsetBox {
 public:
  ChunkLargeOffsetBox();
  ~ChunkLargeOffsetBox() override;
  void accept(IBoxVisitor& visitor) override;
  uint64_t offset(uint32_t index) override;
  void addOffset(uint64_t value) override;

  uint32_t entryCount = 0;
  std::vector<uint64_t> entries;
};

// The 3GPP recording year: the body after version and flags (a big-endian u16) as stored.
class QK_API RecordingYearBox : public FullBox<"yrrc"_fcc> {
 public:
  RecordingYearBox();
  ~RecordingYearBox() override;
  void accept(IBoxVisitor& visitor) override;

  std::vector<char> payload;
};

// 'meta': version and flags, then child boxes.
class QK_API MetaBox : public FullBox<"meta"_fcc>, public IContainerBox {
 public:
  MetaBox();
  ~MetaBox() override;
  void accept(IBoxVisitor& visitor) override;
  Boxes* boxes() override { return &children; }

  Boxes children;
};

// 'ID32': the packed language and the ID3v2 tag (owned; null when the body held no readable tag).
// A box read from a file also keeps the tag's bytes as they were there: the layout and the writer
// give those back unchanged (padding, flags, frame contents the codec does not model, or a tag it
// cannot read at all) until a writer of the tag puts a new tag in and empties them.
class QK_API ID3v2MetaBox : public FullBox<"ID32"_fcc> {
 public:
  ID3v2MetaBox();
  ~ID3v2MetaBox() override;
  ID3v2MetaBox(const ID3v2MetaBox&) = delete;
  ID3v2MetaBox& operator=(const ID3v2MetaBox&) = delete;
  void accept(IBoxVisitor& visitor) override;

  uint16_t language = 0;
  id3meta::Header* tag = nullptr;
  std::vector<char> tagBytes;
};

// 'hdlr': the name bytes as stored, terminator included.
class QK_API MediaHandlerReferenceBox : public FullBox<"hdlr"_fcc> {
 public:
  MediaHandlerReferenceBox();
  ~MediaHandlerReferenceBox() override;
  void accept(IBoxVisitor& visitor) override;

  uint32_t preDefined = 0;
  FourCC handlerType;
  std::array<uint32_t, 3> reserved{};
  std::vector<char> name;
};

// The maker's container of frame boxes: 24-byte header (box header and extended type).
class QK_API MetaDataContainerBox : public GuidBox, public IContainerBox {
 public:
  MetaDataContainerBox();
  ~MetaDataContainerBox() override;
  void accept(IBoxVisitor& visitor) override;
  Boxes* boxes() override { return &children; }

  Boxes children;
};

// One ID3v2.3 frame in a 'uuid' box: the id's four ASCII characters read big-endian ('APIC' is
// 0x41504943), the flags as stored and the frame body without a frame header. A box too short
// for its id and flags keeps id 0, flags 0 and no data.
class QK_API ID3v23MetaDataBox : public GuidBox {
 public:
  ID3v23MetaDataBox();
  ~ID3v23MetaDataBox() override;
  void accept(IBoxVisitor& visitor) override;

  uint32_t getFrameId() const { return frameId; }
  void setFrameId(uint32_t id) { frameId = id; }
  std::vector<char>& data() { return frameData; }
  void setData(const std::vector<char>& bytes) { frameData = bytes; }

  uint32_t frameId = 0;
  uint16_t frameFlags = 0;
  std::vector<char> frameData;
};

// A 'uuid' box of an extended type no class knows: it keeps the GUID; a rewrite copies the body
// from the source file.
class QK_API UnknownGuidBox : public GuidBox {
 public:
  UnknownGuidBox();
  explicit UnknownGuidBox(const GUID& extendedType);
  ~UnknownGuidBox() override;
  void accept(IBoxVisitor& visitor) override;
};

// Memory-card recordings: the 'uuid' box holding the metadata boxes.
class QK_API UserSpecificMetaData : public GuidBox, public IContainerBox {
 public:
  UserSpecificMetaData();
  ~UserSpecificMetaData() override;
  void accept(IBoxVisitor& visitor) override;
  Boxes* boxes() override { return &children; }

  Boxes children;
};

// Memory-card recordings: the 'uuid' box holding the pictures (not kept in memory; its position
// is the base of the 'MDST' offsets).
class QK_API MetaDataSampleData : public GuidBox {
 public:
  MetaDataSampleData();
  ~MetaDataSampleData() override;
  void accept(IBoxVisitor& visitor) override;
};

class QK_API MetaDataSampleManagerHeaderBox : public FullBox<"MTHD"_fcc> {
 public:
  MetaDataSampleManagerHeaderBox();
  ~MetaDataSampleManagerHeaderBox() override;
  void accept(IBoxVisitor& visitor) override;

  std::array<uint32_t, 5> values{};  // not interpreted
};

class QK_API MetaTypeDefinitionBox : public Box<"MTDF"_fcc> {
 public:
  // size counts the entry's own 10 leading bytes; data holds the other size - 10.
  struct Entry {
    uint16_t size = 0;
    uint32_t tag = 0;
    uint16_t kept = 0;  // two bytes in file byte order
    uint16_t value = 0;
    std::vector<char> data;
  };
  MetaTypeDefinitionBox();
  ~MetaTypeDefinitionBox() override;
  void accept(IBoxVisitor& visitor) override;

  uint16_t entryCount = 0;
  std::vector<Entry> entries;
};

class QK_API MetaDataBox : public Box<"MTDT"_fcc> {
 public:
  // size counts the entry's own 10 leading bytes; data holds the other size - 10.
  struct Entry {
    uint16_t size = 0;
    uint32_t tag = 0;
    uint16_t language = 0;
    uint16_t encoding = 0;  // 1: UTF-16 big-endian
    std::vector<char> data;
  };
  MetaDataBox();
  ~MetaDataBox() override;
  void accept(IBoxVisitor& visitor) override;

  uint16_t entryCount = 0;
  std::vector<Entry> entries;
};

class QK_API MetaDataSampleTableBox : public FullBox<"MDST"_fcc> {
 public:
  struct Entry {
    uint32_t key = 0;     // sample description index
    uint32_t offset = 0;  // from the position of the sample-data 'uuid' box
    uint32_t size = 0;
    std::array<uint8_t, 8> kept{};  // in file byte order
  };
  MetaDataSampleTableBox();
  ~MetaDataSampleTableBox() override;
  void accept(IBoxVisitor& visitor) override;

  uint32_t entryCount = 0;
  std::vector<Entry> entries;
};

}  // namespace fileutil
