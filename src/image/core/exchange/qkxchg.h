// The pixel exchange: one record holding the per-pixel routines chosen for a pair of pixel types
// (16..33) and the working state they share. A reader turns the source pixel at pSrc into an
// intermediate pixel in aPixel, an optional blend combines two of them, a writer stores aPixel at
// pDst. The intermediate holds blue, green, red, alpha as bytes (the shortcut between the 8-bit
// types 24, 27, 28, 29), 16-bit words (between any two types) or floats (type 32 to type 32).
//
// Calling order: QkXCHGParams_Init, QkXCHGGetFunctionPointers, then pSrcColors (palette
// sources), pInverseColors (palette destinations), pLut8/pLut16 (blends 15 and 17); per pixel
// pfnRead [pfnBlend] pfnWrite, or per four pfnRead4 [pfnBlend4] pfnWrite4; scaled walks set pSrc,
// nSrcBit, nFracX, nFracY and nNextRow before every pfnReadSample, and use pfnReadSampleEdge for
// the last column. QkXCHGParams_Cleanup at the end.
#pragma once
#include <array>

#include "base/qkapi.h"
#include "image/core/bitmap/qkgamma.h"

struct tQKDIBXCHGPARAMS;
typedef void (*QKXCHGPROC)(tQKDIBXCHGPARAMS* params);
typedef void (*QKXCHGBLEND4PROC)(tQKDIBXCHGPARAMS* params, tQKDIBXCHGPARAMS* incoming);

// One pixel as bytes, 16-bit words or floats, in memory order blue, green, red, alpha.
struct tQKPIXEL32 {
  BYTE b, g, r, a;
};
struct tQKPIXEL64 {
  WORD b, g, r, a;
};
struct tQKPIXEL128 {
  float b, g, r, a;
};
static_assert(sizeof(tQKPIXEL32) == 4 && sizeof(tQKPIXEL64) == 8 && sizeof(tQKPIXEL128) == 16);

// An 8-bit intermediate pixel: the four bytes, then four spare ones (the 8-bit and 16-bit kinds
// space their pixels 8 bytes apart).
struct tQKXCHGPIXEL8 {
  BYTE b, g, r, a;
  BYTE spare[4];
};

// The four working pixels of a record, as the record's kind reads them.
union tQKXCHGPIXELS {
  tQKXCHGPIXEL8 p8[4];  // nPixelKind 0
  tQKPIXEL64 p16[4];    // nPixelKind 1
  tQKPIXEL128 pf[4];    // nPixelKind 2
};
static_assert(sizeof(tQKXCHGPIXELS) == 64);

enum : DWORD {
  QKXCHG_KIND_8BIT = 0,
  QKXCHG_KIND_16BIT = 1,
  QKXCHG_KIND_FLOAT = 2,
};

// Flags word of the dispatcher.
enum : DWORD {
  QKXCHG_PRESET_MASK = 0x0F,    // presets 1..4, expanded by the dispatcher
  QKXCHG_FORCE16 = 0x10,        // the 16-bit intermediate (set after dispatch exactly when in use)
  QKXCHG_EXACT = 0x20,          // exact widening (x 257) and interpolating sampling readers
  QKXCHG_ALTBLEND = 0x40,       // odd blend rows
  QKXCHG_EDGE_MASK = 0xF000,    // edge-softening flags of the callers, one per rectangle edge
  QKXCHG_EDGEWIDTH_MASK = 0xFF0000,
};

// A blend description: every colour or amount twice, scaled to 0..65535 and to 0..255.
struct tQKDIBXCHGBLEND {
  INT32 nBlend;         // 0..19
  WORD colour16[4];     // B, G, R, A
  DWORD amount16;
  WORD weight16;
  WORD extra16;
  BYTE colour8[4];      // B, G, R, A
  WORD amount8;
  BYTE weight8;
  BYTE extra8;
  BYTE reserved[20];    // the building operation's own
  double value;         // the building operation's own
};
static_assert(sizeof(tQKDIBXCHGBLEND) == 56 && offsetof(tQKDIBXCHGBLEND, amount16) == 12 &&
              offsetof(tQKDIBXCHGBLEND, colour8) == 20 && offsetof(tQKDIBXCHGBLEND, amount8) == 24 &&
              offsetof(tQKDIBXCHGBLEND, reserved) == 28 && offsetof(tQKDIBXCHGBLEND, value) == 48);
// The filter operations name the same record after their filters.
using tQKDIBXCHGFILTER = tQKDIBXCHGBLEND;

struct tQKDIBXCHGPARAMS {
  DWORD dwFlags;                  // flags after preset expansion
  DWORD nSrcType;
  DWORD nDstType;
  QKXCHGPROC pfnRead;             // aPixel[0] from pSrc, advances one pixel
  QKXCHGPROC pfnWrite;            // aPixel[0] to pDst, advances one pixel
  QKXCHGPROC pfnReadSample;       // aPixel[0] at (nFracX, nFracY): nearest or bilinear
  QKXCHGPROC pfnReadBlock;        // aPixel[0..3]: pixel, right, below, below right
  QKXCHGPROC pfnRead4;            // aPixel[0..3] from four pixels, advances four
  QKXCHGPROC pfnWrite4;           // aPixel[0..3] to four pixels, advances four
  QKXCHGPROC pfnReadSampleEdge;   // last column: never reads right of the pixel
  QKXCHGPROC pfnBlend;            // aPixel[1] into aPixel[0]
  QKXCHGBLEND4PROC pfnBlend4;     // four incoming pixels of a second record into aPixel[0..3]
  QKXCHGPROC pfnBlendKeyMask;
  QKXCHGPROC pfnBlendKeySample;
  QKXCHGPROC pfnReadSampleArea;   // as pfnReadSample; averages an area for type 27 in variant 3
  DWORD nPixelKind;               // QKXCHG_KIND_*
  tQKXCHGPIXELS aPixel;
  const BYTE* pSrc;
  DWORD nSrcBit;                  // bit of the pixel in *pSrc from the most significant (types under 8 bits)
  BYTE* pDst;
  DWORD nDstBit;
  LONG nNextRow;                  // bytes to the pixel below (0 on the last row); the area reader's pitch in pixels
  DWORD nFracX;                   // 0..16383
  DWORD nFracY;
  DWORD nAreaWidth;               // area reader: size in 1/16384 pixel
  DWORD nAreaHeight;
  DWORD nEdgeWidth;               // (flags >> 16) & 255
  const RGBQUAD* pSrcColors;      // colour table of a palette source
  const RGBQUAD* pDstColors;
  const BYTE* pInverseColors;     // 32768 palette indices by 5-5-5 colour (QkDibCreateColorQuantizer)
  tQKDIBXCHGBLEND blend;
  QkGammaCurve curveDst;          // applied by float writers
  QkGammaCurve curveSrc;          // applied by float readers
  const BYTE* pLut8;
  const WORD* pLut16;
  DWORD nSrcColors;               // entries of pSrcColors (256 after the dispatch): an index at or
                                  // past it reads as black, as does every index without a table
};

// Constructs the two curves with gamma 1.0; nothing else of the record is touched.
QK_API void QkXCHGParams_Init(tQKDIBXCHGPARAMS* params);
// Releases the tables of curveSrc, then of curveDst.
QK_API void QkXCHGParams_Cleanup(tQKDIBXCHGPARAMS* params);

// Fills an initialised record for the destination and source types (16..33), the flags word, an
// optional blend description and the gamma pair (0 stands for 1 / 0.45). S_OK; E_INVALIDARG for
// a type outside 16..33 or a blend index outside 0..19; E_NOTIMPL when the blend has no routine.
QK_API HRESULT QkXCHGGetFunctionPointers(DWORD dstType, DWORD srcType, DWORD flags, tQKDIBXCHGPARAMS* params,
                                         const tQKDIBXCHGBLEND* blend, double dstGamma, double srcGamma);

namespace qk::xchg {
// Sets the colour table of a palette source and its number of entries: those of the bitmap that
// holds the table (qk::DibColorEntries), all 256 without one.
void SetSourceColors(tQKDIBXCHGPARAMS* params, const RGBQUAD* table, const BITMAPINFOHEADER* owner);

// Index of a bitmap type in the routine tables: 0..6 the grey group (16..22), 7..17 the colour
// group (23..33).
constexpr int kTypes = 18;
constexpr int kVariants = 6;
constexpr int kBlends = 20;
constexpr int kBlendRows = 4;

struct ReaderEntry {
  QKXCHGPROC read, sample, block, read4, edge, area;
};
struct WriterEntry {
  QKXCHGPROC write, write4;
};
struct BlendEntry {
  QKXCHGPROC blend;
  QKXCHGBLEND4PROC blend4;
  QKXCHGPROC keyMask, keySample;
};

// [variant][type - 16]; null where a combination has no routine.
extern const ReaderEntry kReaders[kVariants][kTypes];
extern const WriterEntry kWriters[kVariants][kTypes];
// [row][blend index]: rows 0 and 1 the 16-bit versions (also the float kind's), row 2 the 8-bit
// ones, row 3 the 8-bit ones with the exact cross-fade of blend 3.
extern const std::array<BlendEntry, kBlends> kBlendTable[kBlendRows];

// 256 floats, entry i = i * (1 / 255 in single precision): the identity conversion of 8-bit
// channels to float. Built once for the process on first use, never freed.
const float* ByteToFloatTable();

// The 2-bit level table: v * 65535 / 3.
constexpr WORD kLevels2[4] = {0, 21845, 43690, 65535};
}  // namespace qk::xchg
