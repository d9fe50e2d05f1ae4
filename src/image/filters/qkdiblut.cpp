// Channel isolation, channel lookup tables, the stock and point tables, the transfer functions.
#include "image/filters/qkdiblut.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibparams.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/exchange/qkxchg.h"

// ---- transfer functions ----

namespace {

constexpr double kDecodeExponent = 2.2222222222222223;  // 1 / 0.45

double TfDecode045(double x, double) { return std::pow(x, kDecodeExponent); }
double TfDecode28(double x, double) { return std::pow(x, 2.8); }
// The break is written in encoded units: 4.5 * 0.018 = 0.081 is what TfEncode709 yields at its own
// break of 0.018. Change the two together, or values near the break decode on the wrong segment.
double TfDecode709(double x, double) {
  return x <= 4.5 * 0.018 ? x / 4.5 : std::pow((x + 0.099) / 1.099, kDecodeExponent);
}
// 0.0912 is 4.0 * 0.0228, the encoder's break after its linear segment, and x * 0.25 undoes that
// segment's factor of 4.
double TfDecode240M(double x, double) {
  return x <= 0.0912 ? x * 0.25 : std::pow((x + 0.1115) / 1.1115, kDecodeExponent);
}
double TfEncode045(double x, double) { return std::pow(x, 0.45); }
double TfEncode28(double x, double) { return std::pow(x, 0.35714285714285715); }
double TfEncode709(double x, double) { return x <= 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099; }
double TfEncode240M(double x, double) { return x <= 0.0228 ? 4.0 * x : 1.1115 * std::pow(x, 0.45) - 0.1115; }
double TfIdentity(double x, double) { return x; }
double TfPower(double x, double e) { return std::pow(x, e); }

}  // namespace

// The columns follow the order of the QKTRANSFER kinds, so a new or moved kind needs the same
// change in both rows. TfPower stands in both: there the caller's exponent alone sets the
// direction.
const QKTRANSFERFUNC qk::kTransferFunctions[2][QKTRANSFER_KINDS] = {
    {TfDecode045, TfDecode28, TfDecode709, TfDecode240M, TfIdentity, TfPower},
    {TfEncode045, TfEncode28, TfEncode709, TfEncode240M, TfIdentity, TfPower},
};

// ---- stock tables ----

namespace {

constexpr int kStockKinds = 8;
constexpr int kStockDepths = 16;

struct StockEntry {
  void* table;
  INT32 count;
};

// The cache and its lock. The tables live until their last release (never freed at unload).
std::mutex& StockLock() {
  static std::mutex lock;
  return lock;
}
StockEntry gStock[kStockKinds][kStockDepths];

bool StockInRange(INT32 kind, INT32 depth) { return kind >= 1 && kind <= kStockKinds && depth >= 1 && depth <= kStockDepths; }

// One byte per entry up to depth 8, two from 9 on: depth 8 gives 1 << 8 = 256 bytes, depth 10
// gives 2 << 10 = 2048.
size_t LutBytes(INT32 depth) { return size_t((depth + 7) / 8) << depth; }

template <class T>
void FillStock(T* t, INT32 kind, INT32 depth) {
  // The squares need 64 bits: at depth 16 the largest i is 65535, and 65535 * 65535 = 4294836225
  // is beyond a 32-bit int.
  const int64_t n = int64_t(1) << depth, max = n - 1;
  for (int64_t i = 0; i < n; ++i) {
    int64_t v = 0;
    switch (kind) {
      case QKLUT_ZERO: v = 0; break;
      case QKLUT_IDENTITY: v = i; break;
      case QKLUT_MAX: v = max; break;
      case QKLUT_INVERSE: v = max - i; break;
      case QKLUT_STEP: v = i < n / 2 ? 0 : max; break;
      case QKLUT_INVERSESTEP: v = i < n / 2 ? max : 0; break;
      // At depth 8, entry 128 is 16384 / 256 = 64. Entry 255 would come out as 65025 / 256 = 254,
      // hence the separate case that lets the curve reach max.
      case QKLUT_SQUARE: v = i == max ? max : i * i / n; break;
      // The cap is needed below the last entry too: at depth 8, i = 241 gives 482 - 226 = 256,
      // which would wrap to 0 in a byte.
      default: v = i == max ? max : std::min(2 * i - i * i / n, max); break;  // QKLUT_INVERSESQUARE
    }
    t[i] = T(v);
  }
}

// The caller holds the lock.
const void* StockGetLocked(INT32 kind, INT32 depth) {
  if (!StockInRange(kind, depth)) return nullptr;
  StockEntry& e = gStock[kind - 1][depth - 1];
  if (e.count >= 1) {
    ++e.count;
    return e.table;
  }
  void* t = GlobalAlloc(GMEM_FIXED, LutBytes(depth));
  if (!t) return nullptr;
  if (depth <= 8)
    FillStock(static_cast<BYTE*>(t), kind, depth);
  else
    FillStock(static_cast<WORD*>(t), kind, depth);
  e.table = t;
  e.count = 1;
  return t;
}

HRESULT StockReleaseLocked(INT32 kind, INT32 depth) {
  if (!StockInRange(kind, depth)) return E_INVALIDARG;
  StockEntry& e = gStock[kind - 1][depth - 1];
  if (e.count < 1) {
    e = {};
    return E_INVALIDARG;
  }
  if (--e.count == 0) {
    GlobalFree(e.table);
    e.table = nullptr;
  }
  return S_OK;
}

}  // namespace

QK_API const void* QkDibGetStockLUT(INT32 kind, INT32 depth) {
  // The mutex is not recursive: code that already holds it has to call StockGetLocked, as
  // QkDibChannelLUT does, instead of coming through here.
  std::lock_guard<std::mutex> hold(StockLock());
  return StockGetLocked(kind, depth);
}

QK_API HRESULT QkDibReleaseStockLUT(INT32 kind, INT32 depth) {
  std::lock_guard<std::mutex> hold(StockLock());
  return StockReleaseLocked(kind, depth);
}

// ---- point tables ----

namespace {

// Walks the curve segment by segment from (px, py); the extra pass k == count supplies (1, 1). For
// depth 8 and the single point (0.5, 0.25), the first segment has slope 0.5 and fills entries 0 to
// 127 from 0.5 on, so entry 127 is trunc(64.0) = 64. The second has slope 1.5 and starts at 255 *
// 0.25 + 0.5 = 64.25, so entry 128 is 64 as well.
template <class T>
void FillSegments(T* t, INT32 depth, INT32 count, const float* points) {
  const int64_t n = int64_t(1) << depth;
  const float nf = float(n), maxf = float(n - 1);
  float px = 0.0f, py = 0.0f;
  for (INT32 k = 0; k <= count; ++k) {
    float x = 1.0f, y = 1.0f;  // the closing point
    if (k < count) {
      x = points[2 * k];
      y = points[2 * k + 1];
    } else if (px == 1.0f) {
      break;
    }
    // A point whose x does not rise fills nothing but still becomes the new start below. Two
    // points at the same x therefore make a jump: after (0.5, 0.2) and (0.5, 0.8) the next segment
    // begins at 0.8.
    if (x > px) {
      x = std::min(x, 1.0f);
      y = std::min(y, 1.0f);
      const float s = (y - py) / (x - px);
      float v = maxf * py + 0.5f;
      // Entries from trunc(n x px), trunc((x - px) x n) of them; only those inside the table.
      const double first = std::trunc(double(nf * px));
      const double last = first + std::trunc(double((x - px) * nf));
      const int64_t from = int64_t(std::clamp(first, 0.0, double(n)));
      const int64_t to = int64_t(std::clamp(last, 0.0, double(n)));
      // px is negative only after a point left of 0. With px = -0.25 at depth 8, first is -64, so
      // v moves on by 64 steps before entry 0 is written.
      if (first < 0.0) v += s * float(from - first);  // hanging before entry 0: start where it enters
      for (int64_t i = from; i < to; ++i, v += s) {
        // Clamping comes before the conversion because casting a float outside the range of T is
        // undefined. A NaN fails both comparisons and becomes 0.
        const float e = std::trunc(v);
        t[i] = T(e >= maxf ? maxf : (e > 0.0f ? e : 0.0f));
      }
    }
    px = x;
    py = y;
  }
}

}  // namespace

QK_API void* QkDibCreatePointLUT(INT32 depth, INT32 count, const float* points) {
  if (depth < 1 || depth > 16 || count < 1 || !points) return nullptr;
  // Zeroed memory matters: FillSegments writes only the entries its segments cover, and the others
  // must read as 0.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, LutBytes(depth));
  if (!h) return nullptr;
  void* t = GlobalLock(h);
  if (!t) {
    GlobalFree(h);
    return nullptr;
  }
  if (depth <= 8)
    FillSegments(static_cast<BYTE*>(t), depth, count, points);
  else
    FillSegments(static_cast<WORD*>(t), depth, count, points);
  return t;
}

// ---- channel lookup tables ----

namespace {

// The four tables of a call, by channel depth.
struct LutSet {
  // Untyped because the entry size depends on the channel's depth. A pointer can be null for a
  // channel of depth 0, so a row routine must not read a table its layout has no bits for.
  const void* red;
  const void* green;
  const void* blue;
  const void* alpha;
};

template <class T>
T LutAt(const void* table, DWORD i) {
  return static_cast<const T*>(table)[i];
}

// Packed 16-bit and 32-bit words: red, green, blue, then alpha; each result masked to its field.
void LutRow555(BYTE* p, LONG width, const LutSet& t) {
  for (LONG i = 0; i < width; ++i, p += 2) {
    WORD w;
    std::memcpy(&w, p, 2);
    // Masking the results keeps a caller's oversized entry out of the neighbouring field: a blue
    // entry of 33 is stored as 33 & 31 = 1 and leaves green alone.
    const WORD o = WORD((LutAt<BYTE>(t.red, (w >> 10) & 31) & 31u) << 10 | (LutAt<BYTE>(t.green, (w >> 5) & 31) & 31u) << 5 |
                        (LutAt<BYTE>(t.blue, w & 31) & 31u) | (LutAt<BYTE>(t.alpha, w >> 15) & 1u) << 15);
    std::memcpy(p, &o, 2);
  }
}
void LutRow565(BYTE* p, LONG width, const LutSet& t) {
  for (LONG i = 0; i < width; ++i, p += 2) {
    WORD w;
    std::memcpy(&w, p, 2);
    const WORD o = WORD((LutAt<BYTE>(t.red, w >> 11) & 31u) << 11 | (LutAt<BYTE>(t.green, (w >> 5) & 63) & 63u) << 5 |
                        (LutAt<BYTE>(t.blue, w & 31) & 31u));
    std::memcpy(p, &o, 2);
  }
}
void LutRow24(BYTE* p, LONG width, const LutSet& t) {
  for (LONG i = 0; i < width; ++i, p += 3) {
    p[2] = LutAt<BYTE>(t.red, p[2]);
    p[1] = LutAt<BYTE>(t.green, p[1]);
    p[0] = LutAt<BYTE>(t.blue, p[0]);
  }
}
void LutRow32(BYTE* p, LONG width, const LutSet& t) {
  const BYTE* r = static_cast<const BYTE*>(t.red);
  const BYTE* g = static_cast<const BYTE*>(t.green);
  const BYTE* b = static_cast<const BYTE*>(t.blue);
  const BYTE* a = static_cast<const BYTE*>(t.alpha);
  for (LONG i = 0; i < width; ++i, p += 4) {
    p[2] = r[p[2]];
    p[1] = g[p[1]];
    p[0] = b[p[0]];
    p[3] = a[p[3]];
  }
}
void LutRow1010102(BYTE* p, LONG width, const LutSet& t) {
  for (LONG i = 0; i < width; ++i, p += 4) {
    DWORD w;
    std::memcpy(&w, p, 4);
    const DWORD o = (LutAt<WORD>(t.red, (w >> 20) & 1023) & 1023u) << 20 |
                    (LutAt<WORD>(t.green, (w >> 10) & 1023) & 1023u) << 10 | (LutAt<WORD>(t.blue, w & 1023) & 1023u) |
                    (LutAt<BYTE>(t.alpha, w >> 30) & 3u) << 30;
    std::memcpy(p, &o, 4);
  }
}
void LutRow64(BYTE* p, LONG width, const LutSet& t) {
  for (LONG i = 0; i < width; ++i, p += 8) {
    WORD c[4];
    std::memcpy(c, p, 8);
    c[2] = LutAt<WORD>(t.red, c[2]);
    c[1] = LutAt<WORD>(t.green, c[1]);
    c[0] = LutAt<WORD>(t.blue, c[0]);
    c[3] = LutAt<WORD>(t.alpha, c[3]);
    std::memcpy(p, c, 8);
  }
}

using LutRowFn = void (*)(BYTE* row, LONG width, const LutSet& tables);

LutRowFn LutRowFor(int type) {
  switch (type) {
    case QKPT_RGB555: return LutRow555;
    case QKPT_RGB565: return LutRow565;
    case QKPT_RGB24: return LutRow24;
    case QKPT_BGRA8:
    case QKPT_BGRA8DEEP: return LutRow32;
    case QKPT_RGB10A2: return LutRow1010102;
    case QKPT_RGBA16: return LutRow64;
    default: return nullptr;
  }
}

}  // namespace

QK_API HRESULT QkDibChannelLUT(BITMAPINFOHEADER* header, void* bits, const RECT* rect, const void* redTable,
                               const void* greenTable, const void* blueTable, const void* alphaTable) {
  if (!header) return E_POINTER;
  const int type = QkGetPixelType(header);
  if (type < QKPT_PAL4 || type > QKPT_RGB10A2LOW) return E_NOTIMPL;
  const RECT whole = {0, 0, header->biWidth, LONG(std::min<int64_t>(qk::DibRows(header), 0x7FFFFFFF))};
  RECT r = whole;
  if (rect) IntersectRect(&r, rect, &whole);
  tQKPIXELBITS depth;
  const int bpp = QkGetPixelBitsPerChannel(type, &depth);
  if (bpp == 0) return E_NOTIMPL;
  const LONG width = r.right - r.left, height = r.bottom - r.top;
  if (width < 1 || height < 1) return S_OK;
  if (type == QKPT_PAL4 || type == QKPT_PAL8 || type == QKPT_RGBAFLOAT) return E_NOTIMPL;
  const LutRowFn row = LutRowFor(type);
  if (!row) return S_OK;  // a layout without a routine is left as it is

  // Missing tables become the identity of the channel's depth (c0 blue, c1 green, c2 red, c3 alpha).
  const void* given[4] = {blueTable, greenTable, redTable, alphaTable};
  const int depths[4] = {depth.c0, depth.c1, depth.c2, depth.c3};
  const void* use[4] = {};
  int taken[4] = {};  // depths of the stock tables held
  HRESULT hr = S_OK;
  {
    // One lock spans all the requests and, on failure, the undo. It is dropped before the pixels
    // are processed: the references taken keep the identity tables alive meanwhile.
    std::lock_guard<std::mutex> hold(StockLock());
    for (int c = 0; c < 4; ++c) {
      use[c] = given[c];
      // A channel without bits keeps its null table; depth 0 would be out of range for the cache
      // and fail the call.
      if (use[c] || depths[c] == 0) continue;
      use[c] = StockGetLocked(QKLUT_IDENTITY, depths[c]);
      if (!use[c]) {
        hr = E_FAIL;
        break;
      }
      taken[c] = depths[c];
    }
    if (hr != S_OK) {
      for (int c = 0; c < 4; ++c)
        if (taken[c]) StockReleaseLocked(QKLUT_IDENTITY, taken[c]);
      return hr;
    }
  }

  BYTE* base = QkDibBitsOrPacked(header, bits);
  const int64_t stride = qk::DibStride(header->biBitCount, header->biWidth);
  // The arrays run blue, green, red, alpha while LutSet runs red, green, blue, alpha, hence the
  // order 2, 1, 0, 3.
  const LutSet set = {use[2], use[1], use[0], use[3]};
  for (LONG y = r.bottom - 1; y >= r.top; --y)
    row(qk::DibRow(header, base, stride, y) + int64_t(r.left) * bpp / 8, width, set);

  std::lock_guard<std::mutex> hold(StockLock());
  for (int c = 0; c < 4; ++c)
    if (taken[c]) StockReleaseLocked(QKLUT_IDENTITY, taken[c]);
  return S_OK;
}

// ---- channel isolation ----

namespace {

// The channel functions on the exchange's working pixel, in each of its kinds.
template <class P>
void IsolatePixel(P& p, INT32 channel, INT32 mode) {
  if (channel == 3) {
    p.b = p.g = p.r = p.a;
    return;
  }
  // The value is copied first because the assignments below overwrite its field. From B 10, G 20,
  // R 30, A 255, channel 1 gives 20 in all four when spread, and 0, 20, 0, 0 when kept.
  const auto v = channel == 0 ? p.b : (channel == 1 ? p.g : p.r);
  if (mode == QKDIBISOLATE_SPREAD) {
    p.b = p.g = p.r = p.a = v;
    return;
  }
  p.b = p.g = p.r = p.a = decltype(v)(0);
  (channel == 0 ? p.b : (channel == 1 ? p.g : p.r)) = v;
}

void IsolateWorkPixels(tQKDIBXCHGPARAMS* x, int count, INT32 channel, INT32 mode) {
  for (int i = 0; i < count; ++i) {
    if (x->nPixelKind == QKXCHG_KIND_8BIT)
      IsolatePixel(x->aPixel.p8[i], channel, mode);
    else if (x->nPixelKind == QKXCHG_KIND_16BIT)
      IsolatePixel(x->aPixel.p16[i], channel, mode);
    else
      IsolatePixel(x->aPixel.pf[i], channel, mode);
  }
}

}  // namespace

QK_API HRESULT QkDibIsolateChannel(BITMAPINFOHEADER* header, void* bits, const RECT* rect, INT32 stride,
                                   INT32 channel, INT32 mode, DWORD flags) {
  if (channel < 0 || channel > 3 || (mode != QKDIBISOLATE_KEEP && mode != QKDIBISOLATE_SPREAD)) return E_INVALIDARG;
  tQKDIBGENERICPARAMS p;
  // The same header, bits and rectangle serve as source and destination, which makes the operation
  // in place. Cleanup also follows a refused preparation.
  if (!DibPrepareGenericParam(&p, header, 0.0, bits, rect, stride, header, 0.0, bits, rect, stride, flags)) {
    DibCleanupGenericParam(&p);
    return S_OK;
  }
  const int type = QkGetPixelType(header);
  tQKDIBXCHGPARAMS x;
  QkXCHGParams_Init(&x);
  if (QkXCHGGetFunctionPointers(DWORD(type), DWORD(type), flags, &x, nullptr, 0.0, 0.0) == S_OK) {
    qk::xchg::SetSourceColors(&x, p.srcPalette, p.srcHeader);
    x.pDstColors = p.dstPalette;
    x.pInverseColors = p.quantizer;  // palette bitmaps store the changed colours by their nearest entry
    const int width = p.dstWidth;
    for (int r = 0; r < p.dstHeight; ++r) {
      // The position is set afresh for each row, since the loops below leave moving it to the read
      // and write functions. The bit offset lets a row start inside a byte.
      x.pSrc = p.srcFirst + int64_t(r) * p.srcStride;
      x.nSrcBit = DWORD(p.srcBitOffset);
      x.pDst = p.dstFirst + int64_t(r) * p.dstStride;
      x.nDstBit = DWORD(p.dstBitOffset);
      // A width of 10 takes two groups of four, then two single pixels. A group is read before it
      // is written back, so sharing the memory loses no source pixel.
      for (int i = 0; i < width / 4; ++i) {
        x.pfnRead4(&x);
        IsolateWorkPixels(&x, 4, channel, mode);
        x.pfnWrite4(&x);
      }
      for (int i = 0; i < width % 4; ++i) {
        x.pfnRead(&x);
        IsolateWorkPixels(&x, 1, channel, mode);
        x.pfnWrite(&x);
      }
    }
  }
  QkXCHGParams_Cleanup(&x);
  DibCleanupGenericParam(&p);
  return S_OK;
}
