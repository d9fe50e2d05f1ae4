// Small shared values of the media metadata: the SMPTE unique material identifier (basic 32 bytes,
// extended 64 bytes), the snapping of frame rates and pixel aspects to the exact values the library
// uses, and two self-contained blobs in the global heap: an embedded picture and music-feature data.
//
// Picture blob (little-endian u32 fields): total size, struct version 2, picture type (the ID3v2
// attached-picture type byte), MIME bytes, description bytes, data size; then the MIME text and
// the description (UTF-16 with terminator, byte count 0 when absent) and the picture data, unpadded.
// Music-feature blob: total size (data + 16), format version 0x00010041, struct version 2, data
// size, then the data.
//
// The blobs travel between modules and may come from stored data: their getters hand out a text or
// data pointer only when the header's counts add up to its total size (and a text ends with its
// terminator inside its count), so that a damaged header never leads a caller past the block.
#pragma once
#include "base/qkapi.h"

class QK_API QkUMID {
 public:
  enum Type : int { basic = 1, extended = 2 };
  enum MaterialType : BYTE { notIdentified = 0x0F };

  QkUMID();
  explicit QkUMID(Type type);
  // The first size(type) bytes copied from `bytes`; no new identifier is made.
  QkUMID(const BYTE* bytes, Type type);
  QkUMID(const QkUMID& other);
  QkUMID& operator=(const QkUMID& other);
  virtual ~QkUMID();

  BYTE* data();
  const BYTE* data() const;
  Type getType() const;
  QkUMID& setType(Type type);
  DWORD size() const;
  static DWORD maxsize();
  // Lower-case hex: bytes 0-11, '-', byte 12, '-', bytes 13-15, '-', the rest (67 or 131
  // characters). Made again from the current bytes and type on every call; an empty text when no
  // memory is left.
  LPCWSTR string();

  bool operator==(const QkUMID& other) const;
  bool operator!=(const QkUMID& other) const;
  // The type first (signed), then the bytes, unsigned.
  bool operator<(const QkUMID& other) const;

 private:
  static DWORD size(Type type);
  void init(MaterialType material);

  Type type_;
  BYTE bytes_[64];
  LPWSTR text_;
};

// The exact rate of the first row of the rate table within its tolerance (29.97 -> 30000/1001 ...),
// or the rate unchanged.
QK_API double QkVideo_ApproxFrameRateToExact(double rate);
// The time-code format of that row (1 30, 2 30 drop-frame, 3 25, 4 24, 6 23.976), 0 for none.
QK_API DWORD QkVideo_ApproxFrameRateToSmpteType(double rate);
// The row's fraction, or the rate's best fraction with terms up to 100000. Null outputs are skipped.
QK_API void QkVideo_ApproxFrameRateToRationals(int* numerator, int* denominator, double rate);
// The exact aspect of the first row within 0.0001 (1.2121 -> 40/33 ...), or the aspect unchanged.
QK_API double QkVideo_ApproxPixelAspectToExact(double aspect);
// The best fraction (terms up to 10000) of the row's exact value, or of the aspect itself.
QK_API void QkVideo_ApproxPixelAspectToRationals(int* numerator, int* denominator, double aspect);

struct QkPictureBlob {
  DWORD totalSize;
  DWORD structVersion;
  DWORD pictureType;
  DWORD mimeBytes;
  DWORD descriptionBytes;
  DWORD dataSize;
};
static_assert(sizeof(QkPictureBlob) == 24);

// A new blob (locked global-heap block) with copies of the parts; null when memory runs out or the
// parts pass 32 bits. A null text has byte count 0.
QK_API QkPictureBlob* QkPicture_CreateMeta(DWORD pictureType, LPCWSTR mime, LPCWSTR description, DWORD dataSize,
                                           const void* data);
// Fills a caller's block of `capacity` bytes: E_INVALIDARG (null blob, capacity 0, data size without
// data), QK_E_BUFFERTOOSMALL when the block is too small.
QK_API HRESULT QkPicture_SetMeta(QkPictureBlob* blob, DWORD capacity, DWORD pictureType, LPCWSTR mime,
                                 LPCWSTR description, DWORD dataSize, const void* data);
// 24 + both texts' byte counts + the data size (0xFFFFFFFF when that passes 32 bits).
QK_API DWORD QkPicture_GetMetaSizeNeeded(LPCWSTR mime, LPCWSTR description, DWORD dataSize);
QK_API DWORD QkPicture_GetPictureTotalSize(const QkPictureBlob* blob);
QK_API DWORD QkPicture_GetStructVersion(const QkPictureBlob* blob);
QK_API LPCWSTR QkPicture_GetMimeType(const QkPictureBlob* blob);
QK_API LPCWSTR QkPicture_GetDescription(const QkPictureBlob* blob);
QK_API DWORD QkPicture_GetMimeTypeByteCount(const QkPictureBlob* blob);
QK_API DWORD QkPicture_GetDescriptionByteCount(const QkPictureBlob* blob);
// 255 for a null blob or one without picture data.
QK_API DWORD QkPicture_GetPictureType(const QkPictureBlob* blob);
QK_API const BYTE* QkPicture_GetPictureData(const QkPictureBlob* blob);
QK_API DWORD QkPicture_GetPictureDataSize(const QkPictureBlob* blob);

struct QkQmfmfBlob {
  DWORD totalSize;
  DWORD qmfmfVersion;
  DWORD structVersion;
  DWORD dataSize;
};
static_assert(sizeof(QkQmfmfBlob) == 16);

QK_API QkQmfmfBlob* QkQmfmf_CreateMeta(DWORD dataSize, const void* data);
// Fills a caller's block of at least QkQmfmf_GetMetaSizeNeeded(dataSize) bytes.
QK_API HRESULT QkQmfmf_SetMeta(QkQmfmfBlob* blob, DWORD dataSize, const void* data);
// data size + 16 (0xFFFFFFFF when that passes 32 bits).
QK_API DWORD QkQmfmf_GetMetaSizeNeeded(DWORD dataSize);
QK_API const BYTE* QkQmfmf_GetData(const QkQmfmfBlob* blob);
QK_API DWORD QkQmfmf_GetDataSize(const QkQmfmfBlob* blob);
QK_API DWORD QkQmfmf_GetTotalSize(const QkQmfmfBlob* blob);
QK_API DWORD QkQmfmf_GetQmfmfVersion(const QkQmfmfBlob* blob);
QK_API DWORD QkQmfmf_GetStructVersion(const QkQmfmfBlob* blob);
// The blob itself as bytes to store: E_INVALIDARG for a null argument; E_FAIL (null pointer) for a
// total size of 0.
QK_API HRESULT QkQmfmf_GetSerializableData(QkQmfmfBlob* blob, void** data, DWORD* size);
