// The dispatcher of the pixel exchange: kind, flags, variant and routines of a record for a pair
// of pixel types.
#include "image/core/exchange/qkxchg.h"

#include <cstring>
#include <mutex>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkpixeltype.h"

namespace qk::xchg {
const float* ByteToFloatTable() {
  static float table[256];
  static std::once_flag built;
  std::call_once(built, [] {
    const float step = 1.0f / 255.0f;
    for (int i = 0; i < 256; ++i) table[i] = float(i) * step;
  });
  return table;
}
}  // namespace qk::xchg

QK_API void QkXCHGParams_Init(tQKDIBXCHGPARAMS* params) {
  QkGammaCurve_ConstructDefault(&params->curveDst);
  QkGammaCurve_ConstructDefault(&params->curveSrc);
}

QK_API void QkXCHGParams_Cleanup(tQKDIBXCHGPARAMS* params) {
  QkGammaCurve_FreeTables(&params->curveSrc);
  QkGammaCurve_FreeTables(&params->curveDst);
}

namespace {

// Flags after preset expansion: presets 1..4 keep the bits of 0x7FFF1F0 and add theirs.
DWORD ExpandPreset(DWORD flags) {
  static constexpr DWORD kPresetBits[5] = {0, 0x180, 0x1C0, 0x1E0, 0x1F0};
  const DWORD preset = flags & QKXCHG_PRESET_MASK;
  if (preset < 1 || preset > 4) return flags;
  return (flags & 0x7FFF1F0) | kPresetBits[preset];
}

bool IsFloatType(DWORD type) { return type == QKPT_GREYFLOAT || type == QKPT_RGBAFLOAT; }

}  // namespace

void qk::xchg::SetSourceColors(tQKDIBXCHGPARAMS* params, const RGBQUAD* table, const BITMAPINFOHEADER* owner) {
  const int64_t entries = table && owner ? qk::DibColorEntries(owner) : 256;
  params->pSrcColors = table;
  params->nSrcColors = DWORD(entries < 0 ? 0 : entries > 256 ? 256 : entries);
}

QK_API HRESULT QkXCHGGetFunctionPointers(DWORD dstType, DWORD srcType, DWORD flags, tQKDIBXCHGPARAMS* params,
                                         const tQKDIBXCHGBLEND* blend, double dstGamma, double srcGamma) {
  using namespace qk::xchg;
  if (!params) return E_INVALIDARG;
  // Everything but the curves to zero; the curves to the identity, their tables released.
  QkGammaCurve curveDst = params->curveDst, curveSrc = params->curveSrc;
  QkGammaCurve_SetGamma(&curveDst, 1.0f);
  QkGammaCurve_SetGamma(&curveSrc, 1.0f);
  std::memset(static_cast<void*>(params), 0, sizeof *params);
  params->curveDst = curveDst;
  params->curveSrc = curveSrc;

  if (!qk::IsBitmapPixelType(int(srcType)) || !qk::IsBitmapPixelType(int(dstType))) return E_INVALIDARG;
  const int src = int(srcType) - QKPT_FIRSTBITMAP, dst = int(dstType) - QKPT_FIRSTBITMAP;

  const bool bytes = kWriters[2][src].write && kWriters[2][dst].write;
  const bool floats = kWriters[4][src].write && kWriters[4][dst].write;
  DWORD word = ExpandPreset(flags);
  if (!bytes && !floats) word |= QKXCHG_FORCE16;
  // The blends work on 8-bit and 16-bit channels only: a record that blends float pixels takes the
  // 16-bit kind.
  if (blend && !bytes) word |= QKXCHG_FORCE16;

  int base = 0;
  params->nPixelKind = QKXCHG_KIND_16BIT;
  if (!(word & QKXCHG_FORCE16)) {
    if (bytes) {
      params->nPixelKind = QKXCHG_KIND_8BIT;
      base = 2;
    } else {
      params->nPixelKind = QKXCHG_KIND_FLOAT;
      base = 4;
    }
  }
  const int variant = base + ((word & QKXCHG_EXACT) ? 1 : 0);
  params->dwFlags = word;
  params->nSrcType = srcType;
  params->nDstType = dstType;
  params->nEdgeWidth = (word >> 16) & 255;
  params->nSrcColors = 256;

  if (blend) {
    // The tables hold 20 blends a row: any other index is refused rather than read outside them.
    if (blend->nBlend < 0 || blend->nBlend >= kBlends) return E_INVALIDARG;
    params->blend = *blend;
    const int row = (params->nPixelKind == QKXCHG_KIND_8BIT ? 2 : 0) + ((word & QKXCHG_ALTBLEND) ? 1 : 0);
    const BlendEntry& e = kBlendTable[row][blend->nBlend];
    params->pfnBlend = e.blend;
    params->pfnBlend4 = e.blend4;
    params->pfnBlendKeyMask = e.keyMask;
    params->pfnBlendKeySample = e.keySample;
    if (!params->pfnBlend) return E_NOTIMPL;
  }

  const ReaderEntry& r = kReaders[variant][src];
  params->pfnRead = r.read;
  params->pfnReadSample = r.sample;
  params->pfnReadBlock = r.block;
  params->pfnRead4 = r.read4;
  params->pfnReadSampleEdge = r.edge;
  params->pfnReadSampleArea = r.area;
  const WriterEntry& w = kWriters[variant][dst];
  params->pfnWrite = w.write;
  params->pfnWrite4 = w.write4;

  if (IsFloatType(srcType))
    QkGammaCurve_InitFromGammas(&params->curveSrc, srcGamma, dstGamma);
  else if (IsFloatType(dstType))
    QkGammaCurve_InitFromGammas(&params->curveDst, srcGamma, dstGamma);
  return S_OK;
}
