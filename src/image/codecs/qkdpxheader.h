// The DPX file header: its in-memory record and the section readers and writers.
//
// A DPX file starts with the file information (768 bytes), the image information with eight
// image elements (640), the image orientation (256), and the film (256) and television (128)
// industry sections. The first four bytes, "SDPX" or "XPDS", say whether every number of the file
// is big-endian or little-endian; character fields are never reversed. The record holds the
// numbers in host order and the magic as stored.
#pragma once
#include <cstdint>

#include "platform/qkwin.h"

namespace qk::still {

// The coded fields, kept as 32-bit values (the file holds a byte, 16 bits for the orientation).
enum DPXOrientation : uint32_t { DPX_ORIENT_LEFT_TO_RIGHT_TOP_TO_BOTTOM = 0 };
enum DPXDescriptor : uint32_t { DPX_DESC_USER = 0, DPX_DESC_RGB = 50, DPX_DESC_RGBA = 51 };
enum DPXTransfer : uint32_t {
  DPX_TRANSFER_USER = 0,
  DPX_TRANSFER_PRINTING_DENSITY = 1,
  DPX_TRANSFER_LINEAR = 2,
  DPX_TRANSFER_LOGARITHMIC = 3,
  DPX_TRANSFER_UNSPECIFIED_VIDEO = 4,
  DPX_TRANSFER_ITU_709 = 6,
};
enum DPXColorimetric : uint32_t { DPX_COLORIMETRIC_UNSPECIFIED_VIDEO = 4 };

inline constexpr uint8_t kDpxMagicBig[4] = {'S', 'D', 'P', 'X'};
inline constexpr uint8_t kDpxMagicLittle[4] = {'X', 'P', 'D', 'S'};
inline constexpr uint32_t kDpxGenericHeaderSize = 1664;
inline constexpr uint32_t kDpxIndustryHeaderSize = 384;  // film and television sections
inline constexpr uint32_t kDpxFilmHeaderSize = 256;

struct DPXFileHeader {
  uint8_t magic[4];
  uint32_t imageOffset;
  char version[8];
  uint32_t fileSize;
  uint32_t dittoKey;
  uint32_t genericSize;
  uint32_t industrySize;
  uint32_t userSize;
  char fileName[100];
  char creationTime[24];
  char creator[100];
  char project[200];
  char copyright[200];
  uint32_t encryptKey;
  uint8_t reserved[104];
};

struct DPXImageElement {
  uint32_t dataSign;
  uint32_t lowData;
  float lowQuantity;
  uint32_t highData;
  float highQuantity;
  DPXDescriptor descriptor;
  DPXTransfer transfer;
  DPXColorimetric colorimetric;
  uint8_t bitSize;
  uint16_t packing;   // 0 packed into 32-bit words, 1 filled (method A), 2 method B
  uint16_t encoding;  // 0 none, 1 run-length
  uint32_t dataOffset;
  uint32_t eolPadding;
  uint32_t eoiPadding;
  char description[32];
};

struct DPXImageHeader {
  DPXOrientation orientation;
  uint16_t elementCount;
  uint32_t pixelsPerLine;
  uint32_t linesPerElement;
  DPXImageElement element[8];
  uint8_t reserved[52];
};

struct DPXOrientationHeader {
  uint32_t xOffset;
  uint32_t yOffset;
  float xCenter;
  float yCenter;
  uint32_t xOriginalSize;
  uint32_t yOriginalSize;
  char sourceFileName[100];
  char sourceTime[24];
  char inputName[32];
  char inputSerial[32];
  uint16_t border[4];  // left, right, top, bottom
  uint32_t aspectRatio[2];
  uint8_t reserved[28];
};

struct DPXFilmHeader {
  char manufacturer[2];
  char filmType[2];
  char offset[2];
  char prefix[6];
  char count[4];
  char format[32];
  uint32_t framePosition;
  uint32_t sequenceLength;
  uint32_t heldCount;
  float frameRate;
  float shutterAngle;
  char frameId[32];
  char slate[100];
  uint8_t reserved[56];
};

struct DPXTelevisionHeader {
  uint32_t timeCode;
  uint32_t userBits;
  uint8_t interlace;
  uint8_t fieldNumber;
  uint8_t videoSignal;
  uint8_t zero;
  float horizontalRate;
  float verticalRate;
  float frameRate;
  float timeOffset;
  float gamma;
  float blackLevel;
  float blackGain;
  float breakpoint;
  float whiteLevel;
  float integrationTime;
  uint8_t reserved[76];
};

struct DPXHeader {
  DPXFileHeader file;
  DPXImageHeader image;
  DPXOrientationHeader orientation;
  DPXFilmHeader film;
  DPXTelevisionHeader television;
};

// Whole header. The reader starts at the stream's position and leaves the stream behind the last
// byte read; *count receives the bytes read (1664 without industry sections, 2048 with them).
// E_FAIL for an unknown magic, a short read, or a generic header size other than 1664.
HRESULT DPXReadHeader(DPXHeader* header, IStream* stream, uint32_t* count);
// Writes the file information, image information, orientation and film sections (1920 bytes) in
// the byte order that the record's magic names (E_FAIL for another magic, nothing written); the
// record itself is left as it is. E_FAIL for a short write.
HRESULT DPXWriteHeader(const DPXHeader& header, IStream* stream, uint32_t* count);

// The sections. Each moves its fields in file order, adds the bytes moved to *count, and stops
// with E_FAIL at the first field that moved short. `bigEndian` says the file's numbers are
// big-endian; the file-information operations decide it from the magic and hand it back.
HRESULT DPXReadFileHeader(DPXFileHeader* file, IStream* stream, uint32_t* count, bool* bigEndian);
HRESULT DPXWriteFileHeader(const DPXFileHeader& file, IStream* stream, uint32_t* count, bool* bigEndian);
HRESULT DPXReadImageHeader(DPXImageHeader* image, IStream* stream, uint32_t* count, bool bigEndian);
HRESULT DPXWriteImageHeader(const DPXImageHeader& image, IStream* stream, uint32_t* count, bool bigEndian);
HRESULT DPXReadImageElement(DPXImageElement* element, IStream* stream, uint32_t* count, bool bigEndian);
HRESULT DPXWriteImageElement(const DPXImageElement& element, IStream* stream, uint32_t* count, bool bigEndian);
HRESULT DPXReadOrientationHeader(DPXOrientationHeader* orientation, IStream* stream, uint32_t* count,
                                 bool bigEndian);
HRESULT DPXWriteOrientationHeader(const DPXOrientationHeader& orientation, IStream* stream, uint32_t* count,
                                  bool bigEndian);
HRESULT DPXReadFilmHeader(DPXFilmHeader* film, IStream* stream, uint32_t* count, bool bigEndian);
HRESULT DPXWriteFilmHeader(const DPXFilmHeader& film, IStream* stream, uint32_t* count, bool bigEndian);
HRESULT DPXReadTelevisionHeader(DPXTelevisionHeader* television, IStream* stream, uint32_t* count, bool bigEndian);

// Whether the four bytes are a DPX magic; *bigEndian receives the byte order they name.
bool DPXMagicOrder(const uint8_t magic[4], bool* bigEndian);

}  // namespace qk::still
