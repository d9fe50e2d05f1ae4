// Material identifiers, rate and aspect snapping, picture and music-feature blobs (see qkumid.h).
#include "formats/riff/qkumid.h"

#include <cmath>
#include <cstring>

#include "base/qkmemory.h"
#include "base/qkresult.h"
#include "image/core/geometry/qkratapprox.h"

// ---- QkUMID -------------------------------------------------------------------------------------

namespace {
// 64 bytes give 128 hex digits; 3 hyphens and the terminator make 132.
constexpr DWORD kUmidTextChars = 132;  // the extended text and its terminator
}  // namespace

QkUMID::QkUMID() : QkUMID(basic) {}

QkUMID::QkUMID(Type type) : type_(type), bytes_{}, text_(nullptr) { init(notIdentified); }

// The array must hold size(type) bytes, 32 or 64. A null pointer leaves the identifier all zero,
// without the label or UUID that init would set.
QkUMID::QkUMID(const BYTE* bytes, Type type) : type_(type), bytes_{}, text_(nullptr) {
  if (bytes) std::memcpy(bytes_, bytes, size(type));
}

// The text buffer is not shared: each object allocates its own in string() and frees it, so
// copying the pointer would free it twice.
QkUMID::QkUMID(const QkUMID& other) : type_(other.type_), bytes_{}, text_(nullptr) {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
}

QkUMID& QkUMID::operator=(const QkUMID& other) {
  if (this == &other) return *this;
  // Ends the life of any pointer string() returned earlier for this object.
  qk::GlobalFreeLocked(text_);
  text_ = nullptr;
  type_ = other.type_;
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  return *this;
}

QkUMID::~QkUMID() { qk::GlobalFreeLocked(text_); }

BYTE* QkUMID::data() { return bytes_; }
const BYTE* QkUMID::data() const { return bytes_; }
QkUMID::Type QkUMID::getType() const { return type_; }
// Changes only how many bytes count. The bytes stay as they are, byte 12 included, which init
// chose by the type of that moment.
QkUMID& QkUMID::setType(Type type) {
  type_ = type;
  return *this;
}
DWORD QkUMID::size() const { return size(type_); }
DWORD QkUMID::maxsize() { return 64; }
DWORD QkUMID::size(Type type) { return type == basic ? 32 : 64; }

// Builds a new identifier: the label in bytes 0 to 9, three descriptive bytes, zeros in 13 to 15,
// a fresh UUID in 16 to 31 and zeros after it. type_ must be set first, because byte 12 depends on
// it.
void QkUMID::init(MaterialType material) {
  static const BYTE kLabel[10] = {0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01};
  std::memset(bytes_, 0, sizeof bytes_);
  std::memcpy(bytes_, kLabel, sizeof kLabel);
  bytes_[10] = material;
  bytes_[11] = 0x22;
  bytes_[12] = type_ == basic ? 0x13 : 0x33;
  UUID id{};
  UuidCreate(&id);
  std::memcpy(bytes_ + 16, &id, 16);
}

LPCWSTR QkUMID::string() {
  // Allocated once at the extended length, so the buffer still fits after setType(). Every call
  // rewrites it from the current bytes; the pointer belongs to the object.
  if (!text_) text_ = static_cast<LPWSTR>(qk::GlobalAllocLocked(kUmidTextChars * sizeof(WCHAR)));
  if (!text_) return u"";
  static const char kHex[] = "0123456789abcdef";
  LPWSTR out = text_;
  const DWORD n = size();
  for (DWORD i = 0; i < n; ++i) {
    // Hyphens go before bytes 12, 13 and 16, which makes groups of 24, 2 and 6 digits and then 32
    // for the basic type or 96 for the extended one.
    if (i == 12 || i == 13 || i == 16) *out++ = u'-';
    *out++ = WCHAR(kHex[bytes_[i] >> 4]);
    *out++ = WCHAR(kHex[bytes_[i] & 15]);
  }
  *out = 0;
  return text_;
}

bool QkUMID::operator==(const QkUMID& other) const {
  // Only the bytes in use are compared. A basic and an extended identifier differ even when their
  // first 32 bytes agree.
  return type_ == other.type_ && std::memcmp(bytes_, other.bytes_, size()) == 0;
}
bool QkUMID::operator!=(const QkUMID& other) const { return !(*this == other); }
bool QkUMID::operator<(const QkUMID& other) const {
  // Type first, then bytes, which agrees with operator==: two identifiers are equal exactly when
  // neither is less, as sorted containers expect.
  if (int(type_) != int(other.type_)) return int(type_) < int(other.type_);
  return std::memcmp(bytes_, other.bytes_, size()) < 0;
}

// ---- rates and aspects --------------------------------------------------------------------------

namespace {

// A rate matches when it lies strictly within tolerance of approx; smpte is 0 in rows that have no
// type to report.
struct RateRow {
  double approx, tolerance;
  int numerator, denominator;
  DWORD smpte;
};
// The tolerances keep neighbours apart: 29.97 reaches up to 29.98, while 30 starts at 29.999. No
// two ranges overlap, so the row order does not matter; a new row has to keep it that way.
constexpr RateRow kRates[] = {
    {29.97, 0.01, 30000, 1001, 2}, {25, 0.001, 25, 1, 3},      {23.976, 0.01, 24000, 1001, 6},
    {24, 0.001, 24, 1, 4},         {30, 0.001, 30, 1, 1},      {59.94, 0.02, 60000, 1001, 2},
    {50, 0.001, 50, 1, 3},         {47.952, 0.02, 48000, 1001, 0}, {48, 0.001, 48, 1, 0},
    {60, 0.001, 60, 1, 0},         {14.985, 0.005, 15000, 1001, 0}, {12.5, 0.001, 25, 2, 0},
    {11.988, 0.002, 12000, 1001, 0}, {12, 0.001, 12, 1, 0},    {15, 0.001, 15, 1, 0},
};

struct AspectRow {
  double approx, exact;
};
// Each approx lies within 0.00005 of its exact value, inside the 0.0001 that FindAspect allows. A
// value already snapped therefore finds its own row again.
constexpr AspectRow kAspects[] = {
    {1.0, 1.0},           {1.3333, 4.0 / 3},     {1.7778, 16.0 / 9},      {2.21, 2.21},
    {0.9091, 10.0 / 11},  {1.2121, 40.0 / 33},   {1.0926, 59.0 / 54},     {1.4568, 118.0 / 81},
    {0.9132, 200.0 / 219}, {1.0921, 10000.0 / 9157},
};

// NaN fails every comparison and so finds no row; the callers then go on with the value they were
// given.
const RateRow* FindRate(double rate) {
  for (const RateRow& row : kRates)
    if (std::fabs(row.approx - rate) < row.tolerance) return &row;
  return nullptr;
}

const AspectRow* FindAspect(double aspect) {
  for (const AspectRow& row : kAspects)
    if (std::fabs(row.approx - aspect) < 0.0001) return &row;
  return nullptr;
}

// Works on locals so that either output pointer may be null; the error of the approximation is
// dropped.
void Approximate(double value, int bound, int* numerator, int* denominator) {
  int n = 0, d = 1;
  double error = 0;
  QkRatApprox(value, bound, 0, &n, &d, &error);
  if (numerator) *numerator = n;
  if (denominator) *denominator = d;
}

}  // namespace

QK_API double QkVideo_ApproxFrameRateToExact(double rate) {
  const RateRow* row = FindRate(rate);
  // The cast is needed, since 30000 / 1001 in integers would be 29 instead of about 29.97003.
  return row ? double(row->numerator) / row->denominator : rate;
}

QK_API DWORD QkVideo_ApproxFrameRateToSmpteType(double rate) {
  const RateRow* row = FindRate(rate);
  // An unknown rate returns 0, the same as a known row without a type, so 0 does not tell the two
  // apart.
  return row ? row->smpte : 0;
}

QK_API void QkVideo_ApproxFrameRateToRationals(int* numerator, int* denominator, double rate) {
  // A known rate gets its fraction straight from the table, 29.97 as 30000 and 1001; only other
  // rates are approximated.
  if (const RateRow* row = FindRate(rate)) {
    if (numerator) *numerator = row->numerator;
    if (denominator) *denominator = row->denominator;
    return;
  }
  Approximate(rate, 100000, numerator, denominator);
}

QK_API double QkVideo_ApproxPixelAspectToExact(double aspect) {
  const AspectRow* row = FindAspect(aspect);
  return row ? row->exact : aspect;
}

QK_API void QkVideo_ApproxPixelAspectToRationals(int* numerator, int* denominator, double aspect) {
  const AspectRow* row = FindAspect(aspect);
  // The aspect table has no integer pairs, so a match is approximated too, but from the exact
  // value: 1.3333 goes in as 4.0 / 3.
  Approximate(row ? row->exact : aspect, 10000, numerator, denominator);
}

// ---- picture blob ---------------------------------------------------------------------------------

namespace {

constexpr DWORD kPictureHeader = sizeof(QkPictureBlob);
constexpr DWORD kQmfmfHeader = sizeof(QkQmfmfBlob);
constexpr DWORD kQmfmfVersion = 0x00010041;

ULONGLONG BlobTextBytes(LPCWSTR text) {
  // A null text takes 0 bytes and an empty one 2, its terminator, so a reader of the blob can tell
  // them apart.
  if (!text) return 0;
  ULONGLONG n = 0;
  while (text[n]) ++n;
  return 2 * (n + 1);
}

ULONGLONG PictureNeeded(LPCWSTR mime, LPCWSTR description, DWORD dataSize) {
  // Summed in 64 bits so that the callers can compare the true total with their limit before it is
  // cut to a DWORD.
  return kPictureHeader + BlobTextBytes(mime) + BlobTextBytes(description) + dataSize;
}

// Checks nothing itself: the caller must have made sure that the block holds total bytes and that
// total fits a DWORD. The parts follow the header without gaps: mime, description, data. A mime of
// "image/png" takes 20 bytes, so the description starts 20 bytes after the header.
void FillPicture(BYTE* block, ULONGLONG total, DWORD type, LPCWSTR mime, LPCWSTR description, DWORD dataSize,
                 const void* data) {
  auto* blob = reinterpret_cast<QkPictureBlob*>(block);
  blob->totalSize = DWORD(total);
  blob->structVersion = 2;
  blob->pictureType = type;
  blob->mimeBytes = DWORD(BlobTextBytes(mime));
  blob->descriptionBytes = DWORD(BlobTextBytes(description));
  blob->dataSize = dataSize;
  BYTE* p = block + kPictureHeader;
  if (mime) std::memcpy(p, mime, blob->mimeBytes);
  p += blob->mimeBytes;
  if (description) std::memcpy(p, description, blob->descriptionBytes);
  p += blob->descriptionBytes;
  if (dataSize && data) std::memcpy(p, data, dataSize);
}

// The header's counts add up to its total size.
bool PictureConsistent(const QkPictureBlob* blob) {
  // The sum is 64-bit, so counts that would wrap around to the right total in 32 bits are
  // rejected.
  return blob && blob->totalSize >= kPictureHeader &&
         ULONGLONG(kPictureHeader) + blob->mimeBytes + blob->descriptionBytes + blob->dataSize == blob->totalSize;
}

// A text of the blob at `offset` with `bytes` bytes: its characters end with a terminator.
LPCWSTR PictureText(const QkPictureBlob* blob, ULONGLONG offset, DWORD bytes) {
  // Fewer than 2 bytes cannot hold a terminator, so an absent text comes back as null.
  if (!PictureConsistent(blob) || bytes < 2 || bytes % 2) return nullptr;
  const BYTE* p = reinterpret_cast<const BYTE*>(blob) + offset;
  // Requires a zero UTF-16 unit at the end, which keeps a caller's string scan inside the blob.
  if (p[bytes - 1] != 0 || p[bytes - 2] != 0) return nullptr;
  return reinterpret_cast<LPCWSTR>(p);
}

}  // namespace

QK_API QkPictureBlob* QkPicture_CreateMeta(DWORD pictureType, LPCWSTR mime, LPCWSTR description, DWORD dataSize,
                                           const void* data) {
  const ULONGLONG total = PictureNeeded(mime, description, dataSize);
  if (total > 0xFFFFFFFFull || (dataSize && !data)) return nullptr;
  BYTE* block = static_cast<BYTE*>(qk::GlobalAllocLocked(SIZE_T(total)));
  if (!block) return nullptr;
  FillPicture(block, total, pictureType, mime, description, dataSize, data);
  return reinterpret_cast<QkPictureBlob*>(block);
}

QK_API HRESULT QkPicture_SetMeta(QkPictureBlob* blob, DWORD capacity, DWORD pictureType, LPCWSTR mime,
                                 LPCWSTR description, DWORD dataSize, const void* data) {
  if (!blob || capacity == 0 || (dataSize && !data)) return E_INVALIDARG;
  // Measured before anything is written, so a block that is too small keeps its contents.
  const ULONGLONG total = PictureNeeded(mime, description, dataSize);
  // Every capacity is checked, 0xFFFFFFFF included: a caller's block is never passed.
  if (total > capacity) return QK_E_BUFFERTOOSMALL;
  FillPicture(reinterpret_cast<BYTE*>(blob), total, pictureType, mime, description, dataSize, data);
  return S_OK;
}

QK_API DWORD QkPicture_GetMetaSizeNeeded(LPCWSTR mime, LPCWSTR description, DWORD dataSize) {
  const ULONGLONG total = PictureNeeded(mime, description, dataSize);
  // Saturates instead of wrapping; a wrapped total would look like a small, sufficient size.
  return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(total);
}

// This getter and the count getters below return header fields as stored. The text and data
// getters check the counts first, because they turn them into pointers.
QK_API DWORD QkPicture_GetPictureTotalSize(const QkPictureBlob* blob) { return blob ? blob->totalSize : 0; }
QK_API DWORD QkPicture_GetStructVersion(const QkPictureBlob* blob) { return blob ? blob->structVersion : 0; }
QK_API DWORD QkPicture_GetMimeTypeByteCount(const QkPictureBlob* blob) { return blob ? blob->mimeBytes : 0; }
QK_API DWORD QkPicture_GetDescriptionByteCount(const QkPictureBlob* blob) {
  return blob ? blob->descriptionBytes : 0;
}
QK_API DWORD QkPicture_GetPictureDataSize(const QkPictureBlob* blob) { return blob ? blob->dataSize : 0; }

QK_API LPCWSTR QkPicture_GetMimeType(const QkPictureBlob* blob) {
  return blob ? PictureText(blob, kPictureHeader, blob->mimeBytes) : nullptr;
}

QK_API LPCWSTR QkPicture_GetDescription(const QkPictureBlob* blob) {
  return blob ? PictureText(blob, ULONGLONG(kPictureHeader) + blob->mimeBytes, blob->descriptionBytes) : nullptr;
}

QK_API DWORD QkPicture_GetPictureType(const QkPictureBlob* blob) {
  // Without picture data the stored type is ignored and 255 is returned.
  return blob && blob->dataSize ? blob->pictureType : 255;
}

QK_API const BYTE* QkPicture_GetPictureData(const QkPictureBlob* blob) {
  if (!PictureConsistent(blob) || blob->dataSize == 0) return nullptr;
  return reinterpret_cast<const BYTE*>(blob) + kPictureHeader + blob->mimeBytes + blob->descriptionBytes;
}

// ---- music-feature blob ---------------------------------------------------------------------------

QK_API DWORD QkQmfmf_GetMetaSizeNeeded(DWORD dataSize) {
  // The subtraction tests for overflow without causing it; adding the header first could wrap.
  return dataSize > 0xFFFFFFFFu - kQmfmfHeader ? 0xFFFFFFFFu : dataSize + kQmfmfHeader;
}

QK_API HRESULT QkQmfmf_SetMeta(QkQmfmfBlob* blob, DWORD dataSize, const void* data) {
  // There is no capacity argument: the block must have room for
  // QkQmfmf_GetMetaSizeNeeded(dataSize) bytes. Null data is refused even for size 0, unlike in
  // QkQmfmf_CreateMeta.
  if (!blob || !data || dataSize > 0xFFFFFFFFu - kQmfmfHeader) return E_INVALIDARG;
  blob->totalSize = dataSize + kQmfmfHeader;
  blob->qmfmfVersion = kQmfmfVersion;
  blob->structVersion = 2;
  blob->dataSize = dataSize;
  std::memcpy(reinterpret_cast<BYTE*>(blob) + kQmfmfHeader, data, dataSize);
  return S_OK;
}

QK_API QkQmfmfBlob* QkQmfmf_CreateMeta(DWORD dataSize, const void* data) {
  if (dataSize > 0xFFFFFFFFu - kQmfmfHeader || (dataSize && !data)) return nullptr;
  auto* blob = static_cast<QkQmfmfBlob*>(qk::GlobalAllocLocked(dataSize + kQmfmfHeader));
  if (!blob) return nullptr;
  blob->totalSize = dataSize + kQmfmfHeader;
  blob->qmfmfVersion = kQmfmfVersion;
  blob->structVersion = 2;
  blob->dataSize = dataSize;
  if (dataSize) std::memcpy(reinterpret_cast<BYTE*>(blob) + kQmfmfHeader, data, dataSize);
  return blob;
}

QK_API const BYTE* QkQmfmf_GetData(const QkQmfmfBlob* blob) {
  // The upper limit is tested before the sum, which could otherwise wrap and match a small
  // totalSize.
  if (!blob || blob->dataSize == 0 || blob->dataSize > 0xFFFFFFFFu - kQmfmfHeader ||
      blob->totalSize != blob->dataSize + kQmfmfHeader)
    return nullptr;
  return reinterpret_cast<const BYTE*>(blob) + kQmfmfHeader;
}

QK_API DWORD QkQmfmf_GetDataSize(const QkQmfmfBlob* blob) { return blob ? blob->dataSize : 0; }
QK_API DWORD QkQmfmf_GetTotalSize(const QkQmfmfBlob* blob) { return blob ? blob->totalSize : 0; }
QK_API DWORD QkQmfmf_GetQmfmfVersion(const QkQmfmfBlob* blob) { return blob ? blob->qmfmfVersion : 0; }
QK_API DWORD QkQmfmf_GetStructVersion(const QkQmfmfBlob* blob) { return blob ? blob->structVersion : 0; }

// Hands out the blob itself with its total size, not a copy, so the result lives only as long as
// the blob. A total size of 0 sets null and 0 and returns E_FAIL.
QK_API HRESULT QkQmfmf_GetSerializableData(QkQmfmfBlob* blob, void** data, DWORD* size) {
  if (!blob || !data || !size) return E_INVALIDARG;
  *size = blob->totalSize;
  if (blob->totalSize == 0) {
    *data = nullptr;
    return E_FAIL;
  }
  *data = blob;
  return S_OK;
}
