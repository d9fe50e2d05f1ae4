// The table entry points of the YUV conversions, their dispatch tables, and the direct planar
// 4:2:2 decoder.
#include "image/yuv/qkyuvconvert.h"

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/yuv/qkyuvmatrix.h"
#include "image/yuv/qkyuvpacked422.h"
#include "image/yuv/qkyuvplanar8.h"
#include "image/yuv/qkyuvv210.h"
#include "image/yuv/qkyuvwords10.h"

namespace qk::yuvconv {

namespace {

// Twelve formats need only eleven encode groups because P410 and A410 share group 6. These counts
// size the two tables below, and a table with fewer rows than its count still compiles: the absent
// rows are filled with null entries, which the entry points answer with E_FAIL.
constexpr int kFormats = 12, kEncodeGroups = 11, kSlots = 8;

// FourCC, format index (decode table) and encode group of every format with conversions.
struct FormatEntry {
  DWORD fourcc;
  // Row of kDecodeTable. The tables are joined to this one by position alone, so moving a row
  // there means changing the number here.
  int format;
  // Row of kEncodeTable. It equals format up to P410 and is one less from A410 on, as in I420 with
  // format 8 and group 7.
  int encodeGroup;
};
constexpr FormatEntry kFormatTable[] = {
    {QkMakeFourCC('U', 'Y', 'V', 'Y'), 0, 0},  {QkMakeFourCC('Y', 'U', 'Y', 'V'), 1, 1},
    {QkMakeFourCC('v', '2', '1', '0'), 2, 2},  {QkMakeFourCC('P', '0', '1', '0'), 3, 3},
    {QkMakeFourCC('P', 'L', '1', '0'), 4, 4},  {QkMakeFourCC('P', '2', '1', '0'), 5, 5},
    {QkMakeFourCC('P', '4', '1', '0'), 6, 6},  {QkMakeFourCC('A', '4', '1', '0'), 7, 6},
    {QkMakeFourCC('I', '4', '2', '0'), 8, 7},  {QkMakeFourCC('N', 'V', '1', '2'), 9, 8},
    {QkMakeFourCC('Y', 'V', '1', '2'), 10, 9}, {QkMakeFourCC('Y', 'V', '1', '6'), 11, 10},
};

// Linear search by exact FourCC. The result points into the constant table, so it stays valid and
// is not freed; null means the format has no row in either dispatch table.
const FormatEntry* FindFormat(DWORD fourcc) {
  for (const FormatEntry& e : kFormatTable)
    if (e.fourcc == fourcc) return &e;
  return nullptr;
}

namespace p422 = qk::packed422;
namespace p8 = qk::planar8;
namespace w10 = qk::words10;

// Decode slots 0 to 3: 8-bit BGRA at variants 0 to 3; slots 4 to 7: float. Formats whose
// conversions are not there have empty groups.
constexpr QkYUVToRGBFn kDecodeTable[kFormats][kSlots] = {
    {p422::UYVYToBGRA8, p422::UYVYToBGRA8Reduced, p422::UYVYToBGRA8Reduced, p422::UYVYToBGRA8Reduced, p422::UYVYToFloat,
     p422::UYVYToFloatReduced, p422::UYVYToFloatReduced, p422::UYVYToFloatReduced},
    {p422::YUYVToBGRA8, p422::YUYVToBGRA8Reduced, p422::YUYVToBGRA8Reduced, p422::YUYVToBGRA8Reduced, p422::YUYVToFloat,
     p422::YUYVToFloatReduced, p422::YUYVToFloatReduced, p422::YUYVToFloatReduced},
    {qk::v210::ToBGRA8Full, qk::v210::ToBGRA8Half, qk::v210::ToBGRA8Quarter, qk::v210::ToBGRA8Eighth,
     qk::v210::ToFloatFull, qk::v210::ToFloatHalf, qk::v210::ToFloatQuarter, qk::v210::ToFloatEighth},
    {w10::P010ToBGRA8, w10::P010ToBGRA8, w10::P010ToBGRA8, w10::P010ToBGRA8, w10::P010ToFloat, w10::P010ToFloat,
     w10::P010ToFloat, w10::P010ToFloat},
    {w10::PL10ToBGRA8, w10::PL10ToBGRA8, w10::PL10ToBGRA8, w10::PL10ToBGRA8, w10::PL10ToFloat, w10::PL10ToFloat,
     w10::PL10ToFloat, w10::PL10ToFloat},
    {w10::P210ToBGRA8, w10::P210ToBGRA8, w10::P210ToBGRA8, w10::P210ToBGRA8, w10::P210ToFloat, w10::P210ToFloat,
     w10::P210ToFloat, w10::P210ToFloat},
    {w10::P410ToBGRA8, w10::P410ToBGRA8, w10::P410ToBGRA8, w10::P410ToBGRA8, w10::P410ToFloat, w10::P410ToFloat,
     w10::P410ToFloat, w10::P410ToFloat},
    {w10::A410ToBGRA8, w10::A410ToBGRA8, w10::A410ToBGRA8, w10::A410ToBGRA8, w10::A410ToFloat, w10::A410ToFloat,
     w10::A410ToFloat, w10::A410ToFloat},
    {p8::I420ToBGRA8Direct, p8::I420ToBGRA8Direct, p8::I420ToBGRA8Direct, p8::I420ToBGRA8Reduced, p8::I420ToFloat,
     p8::I420ToFloatReduced, p8::I420ToFloatReduced, p8::I420ToFloatReduced},
    {p8::NV12ToBGRA8, p8::NV12ToBGRA8Reduced, p8::NV12ToBGRA8Reduced, p8::NV12ToBGRA8Reduced, p8::NV12ToFloat,
     p8::NV12ToFloatReduced, p8::NV12ToFloatReduced, p8::NV12ToFloatReduced},
    {p8::YV12ToBGRA8, p8::YV12ToBGRA8Reduced, p8::YV12ToBGRA8Reduced, p8::YV12ToBGRA8Reduced, p8::YV12ToFloat,
     p8::YV12ToFloatReduced, p8::YV12ToFloatReduced, p8::YV12ToFloatReduced},
    {p8::YV16ToBGRA8, p8::YV16ToBGRA8Reduced, p8::YV16ToBGRA8Reduced, p8::YV16ToBGRA8Reduced, p8::YV16ToFloat,
     p8::YV16ToFloatReduced, p8::YV16ToFloatReduced, p8::YV16ToFloatReduced},
};

// Encode slot 0: from 8-bit BGRA; slot 4: from float; the others stay empty.
constexpr QkRGBToYUVFn kEncodeTable[kEncodeGroups][kSlots] = {
    {p422::BGRA8ToUYVY, nullptr, nullptr, nullptr, p422::FloatToUYVY, nullptr, nullptr, nullptr},
    {p422::BGRA8ToYUYV, nullptr, nullptr, nullptr, p422::FloatToYUYV, nullptr, nullptr, nullptr},
    {qk::v210::FromBGRA8, nullptr, nullptr, nullptr, qk::v210::FromFloat, nullptr, nullptr, nullptr},
    {w10::BGRA8ToP010, nullptr, nullptr, nullptr, w10::FloatToP010, nullptr, nullptr, nullptr},
    {w10::BGRA8ToPL10, nullptr, nullptr, nullptr, w10::FloatToPL10, nullptr, nullptr, nullptr},
    {w10::BGRA8ToP210, nullptr, nullptr, nullptr, w10::FloatToP210, nullptr, nullptr, nullptr},
    // A410 frames encode through P410's entries, which leave the alpha plane alone.
    {w10::BGRA8ToP410, nullptr, nullptr, nullptr, w10::FloatToP410, nullptr, nullptr, nullptr},
    {p8::BGRA8ToI420, nullptr, nullptr, nullptr, p8::FloatToI420, nullptr, nullptr, nullptr},
    {p8::BGRA8ToNV12, nullptr, nullptr, nullptr, p8::FloatToNV12, nullptr, nullptr, nullptr},
    {p8::BGRA8ToYV12, nullptr, nullptr, nullptr, p8::FloatToYV12, nullptr, nullptr, nullptr},
    {p8::BGRA8ToYV16, nullptr, nullptr, nullptr, p8::FloatToYV16, nullptr, nullptr, nullptr},
};

// The checks both entry points make before the tables: pointers, the variant's range and the RGB
// pixel type (the 8-bit entries write four bytes a pixel whatever the header says). Sets isFloat.
HRESULT CheckOperands(const BITMAPINFOHEADER* rgbHeader, const BITMAPINFOHEADER* yuvHeader, const tQKYUVINFO* yuvInfo,
                      const void* yuvBits, const tQKYUVPLANES* yuvPlanes, INT32 variant, bool& isFloat) {
  // rgbBits is not among the tested pointers because null is a legal value for it, resolved later
  // by ResolvedBits. This test must come first, as the pixel type is read through rgbHeader.
  if (!rgbHeader || !yuvHeader || !yuvInfo || !yuvBits || !yuvPlanes) return E_POINTER;
  // The range keeps the table index inside a row: the largest slot is variant 3 plus 4 for float,
  // which is 7 of 0 to 7.
  if (variant < 0 || variant > 3) return E_INVALIDARG;
  const int type = QkGetPixelType(rgbHeader);
  if (type != QKPT_BGRA8 && type != QKPT_BGRA8DEEP && type != QKPT_RGBAFLOAT) return E_INVALIDARG;
  // Set only on success; the callers start it at false and return before using it when a check
  // fails.
  isFloat = type == QKPT_RGBAFLOAT;
  return S_OK;
}

}  // namespace

// Without explicit bits the pixels are taken from the memory that follows the header, so the
// header must then be part of a packed bitmap.
BYTE* ResolvedBits(const BITMAPINFOHEADER* header, BYTE* bits) { return bits ? bits : QkDibPackedBits(header); }

// A given stride is passed on untouched, negative ones included; only 0 asks for the computed one.
// That rounds the row's bits up to whole 32-bit words: 5 pixels of 32 bits are 160 bits, (160 +
// 31) / 32 gives 5 words, so 20 bytes. The arithmetic is unsigned, so biWidth is expected to be
// positive.
INT32 ResolvedStride(const BITMAPINFOHEADER* header, INT32 stride) {
  if (stride) return stride;
  return INT32(((UINT32(header->biBitCount) * UINT32(header->biWidth) + 31u) / 32u) * 4u);
}

}  // namespace qk::yuvconv

// Checks the operands, fills in the defaults of the RGB side, then picks the entry by FourCC row
// and slot. A float bitmap with an NV12 frame at variant 2 goes to row 9, slot 6, which is
// NV12ToFloatReduced. The entry's own result is returned unchanged.
QK_API HRESULT QkYUV_YUVToRGB(const BITMAPINFOHEADER* rgbHeader, double gamma, BYTE* rgbBits, INT32 rgbStride,
                              const BITMAPINFOHEADER* yuvHeader, const tQKYUVINFO* yuvInfo, const BYTE* yuvBits,
                              const tQKYUVPLANES* yuvPlanes, INT32 variant, DWORD reserved) {
  namespace yc = qk::yuvconv;
  bool isFloat = false;
  const HRESULT hr = yc::CheckOperands(rgbHeader, yuvHeader, yuvInfo, yuvBits, yuvPlanes, variant, isFloat);
  if (FAILED(hr)) return hr;
  BYTE* bits = yc::ResolvedBits(rgbHeader, rgbBits);
  const INT32 stride = yc::ResolvedStride(rgbHeader, rgbStride);
  const yc::FormatEntry* format = yc::FindFormat(yuvHeader->biCompression);
  if (!format) return E_FAIL;
  const QkYUVToRGBFn entry = yc::kDecodeTable[format->format][variant + (isFloat ? 4 : 0)];
  if (!entry) return E_FAIL;
  // The entry takes the plane record before the format record, the reverse of this function's own
  // parameter order.
  return entry(rgbHeader, gamma, bits, stride, yuvHeader, yuvBits, yuvPlanes, yuvInfo, variant, reserved);
}

// Mirrors the decode path, but the row comes from encodeGroup and the YUV frame is the
// destination. CheckOperands still gets the RGB header first, since it is the RGB pixel type that
// selects the bank.
QK_API HRESULT QkYUV_RGBToYUV(const BITMAPINFOHEADER* yuvHeader, const tQKYUVINFO* yuvInfo, BYTE* yuvBits,
                              const tQKYUVPLANES* yuvPlanes, const BITMAPINFOHEADER* rgbHeader, double gamma,
                              const BYTE* rgbBits, INT32 rgbStride, INT32 variant, DWORD reserved, BYTE studioLevels) {
  namespace yc = qk::yuvconv;
  bool isFloat = false;
  const HRESULT hr = yc::CheckOperands(rgbHeader, yuvHeader, yuvInfo, yuvBits, yuvPlanes, variant, isFloat);
  if (FAILED(hr)) return hr;
  // The cast only lets the decode helper be reused; the pointer goes straight back to const and
  // the source pixels are not written through it here.
  const BYTE* bits = yc::ResolvedBits(rgbHeader, const_cast<BYTE*>(rgbBits));
  const INT32 stride = yc::ResolvedStride(rgbHeader, rgbStride);
  const yc::FormatEntry* format = yc::FindFormat(yuvHeader->biCompression);
  if (!format) return E_FAIL;
  const QkRGBToYUVFn entry = yc::kEncodeTable[format->encodeGroup][variant + (isFloat ? 4 : 0)];
  // Variants 1 to 3 pass CheckOperands but land on null slots (1 to 3 or 5 to 7), so this test is
  // what turns them into E_FAIL.
  if (!entry) return E_FAIL;
  return entry(yuvHeader, yuvBits, yuvPlanes, yuvInfo, rgbHeader, gamma, bits, stride, variant, reserved, studioLevels);
}

// Works outside the tables: no headers, no plane record, no gamma. Row r of the planes goes to dst
// + r * dstStride, so a bottom-up bitmap needs dst at its last row in memory and a negative
// stride. The bytes are written in the order B, G, R, A.
QK_API HRESULT QkYUV422PlanarToRGBA(INT32 width, INT32 height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane,
                                    INT_PTR yPitch, const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane,
                                    INT_PTR vPitch, DWORD colorSpace) {
  // The lookup returns a table address for every code, so the reference is valid even for an
  // unknown colorSpace, where the frame size decides.
  const tQKYUVCOLORMATRIXEX& m = *QkYUV_GetColorMatrixEx(colorSpace, width, height);
  if (width & 1) return E_INVALIDARG;
  if (height < 1) return S_OK;
  // One chroma sample serves two pixels. A width of 0 or a negative even width gives no pairs, so
  // the rows are passed over without a write.
  const INT32 pairs = width / 2;
  auto clamp8 = [](int v) { return BYTE(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (INT32 r = 0; r < height; ++r) {
    const BYTE* y = yPlane + r * yPitch;
    const BYTE* u = uPlane + r * uPitch;
    const BYTE* v = vPlane + r * vPitch;
    BYTE* d = dst + r * dstStride;
    for (INT32 i = 0; i < pairs; ++i, d += 8) {
      const int cu = u[i], cv = v[i];
      // The offset already holds the removal of the 128 bias and the rounding half. For BT.601, cu
      // = 128 gives 28384 * 128 - 3624960 = 8192, which shifts down to 0, and cu = 255 gives
      // 3612960, which shifts to 220. Negative sums rely on the shift being arithmetic, that is,
      // rounding down.
      const int b = (m.cUB * cu + m.offB) >> 14;
      const int g = (m.cUG * cu + m.cVG * cv + m.offG) >> 14;
      const int rr = (m.cVR * cv + m.offR) >> 14;
      // Both pixels of the pair reuse the same three chroma terms, with no interpolation between
      // neighbouring samples; only the luma differs.
      for (int k = 0; k < 2; ++k) {
        const int luma = y[2 * i + k];
        // The sum can leave the byte range on either side, for example luma 235 plus 220, so it is
        // clamped before narrowing.
        d[4 * k] = clamp8(luma + b);
        d[4 * k + 1] = clamp8(luma + g);
        d[4 * k + 2] = clamp8(luma + rr);
        d[4 * k + 3] = 255;
      }
    }
  }
  return S_OK;
}
