// Access pointers over the surfaces of the video effect host.
#include "shared/qktrans/qkdxtptr.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "shared/qktrans/qkdxthost.h"

namespace qk {
namespace {
constexpr float kByteToFloat = 1.0f / 255.0f;  // 0.003921569
// Bytes of one four-channel sample in each layout. DxtTransfer compares these sizes to tell the
// layouts apart, so they serve as the layout's tag as well as its length.
constexpr DWORD kSampleBytes8 = 4;
constexpr DWORD kSampleBytesFloat = 16;

// The float's product with 255, truncated as the processor's truncating conversion does: values
// outside the 32-bit range (and NaN) give its "indefinite" 0x80000000, whose low byte is 0.
inline BYTE DxtWrapByte(float f) {
  // The result wraps instead of clamping: 1.0 gives 255 and 0.5 gives 127 (from 127.5), but 1.01
  // gives 257, whose low byte is 1, and -0.01 gives -2, whose low byte is 254.
  const float v = f * 255.0f;
  // The range is tested before the cast because C++ leaves the conversion of an unrepresentable
  // float undefined. NaN fails both comparisons and so takes the INT32_MIN branch.
  const int32_t i = (v >= -2147483648.0f && v < 2147483648.0f) ? int32_t(v) : INT32_MIN;
  return BYTE(uint32_t(i) & 0xFFu);
}

// Pixels from one layout to the other: same size copied (the two may overlap), else converted.
void DxtTransfer(void* dst, DWORD dstBytes, const void* src, DWORD srcBytes, size_t pixels) {
  // Equal sample sizes mean equal layouts. The converters count channels, not pixels, hence the
  // factor 4 in the calls below.
  if (dstBytes == srcBytes)
    memmove(dst, src, pixels * dstBytes);
  else if (dstBytes == kSampleBytesFloat)
    DxtBytesToFloats(static_cast<float*>(dst), static_cast<const BYTE*>(src), pixels * 4);
  else
    DxtFloatsToBytes(static_cast<BYTE*>(dst), static_cast<const float*>(src), pixels * 4);
}
}  // namespace

// ---- conversions ------------------------------------------------------------------------------
void DxtBytesToFloatsPlain(float* dst, const BYTE* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = float(src[i]) * kByteToFloat;
}

void DxtFloatsToBytesPlain(BYTE* dst, const float* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = DxtWrapByte(src[i]);
}

// Converts 16 channels per pass and leaves the rest to the plain loop: for n = 20, one vector pass
// and then 4 single values. The loads and stores are the unaligned kind, so neither buffer needs
// 16-byte alignment.
void DxtBytesToFloats(float* dst, const BYTE* src, size_t n) {
  const __m128 k = _mm_set1_ps(kByteToFloat);
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // Interleaving with zero widens each byte to 16 bits and then to 32 without a sign, so 200
    // stays 200 rather than turning negative. Low halves come before high halves, which keeps the
    // channels in source order.
    const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
    _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)), k));
    _mm_storeu_ps(dst + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)), k));
    _mm_storeu_ps(dst + i + 8, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)), k));
    _mm_storeu_ps(dst + i + 12, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)), k));
  }
  DxtBytesToFloatsPlain(dst + i, src + i, n - i);
}

// The vector form of DxtWrapByte. The truncating conversion itself yields 0x80000000 for NaN and
// out-of-range products, so no separate range test is needed here, and the mask turns that value
// into 0.
void DxtFloatsToBytes(BYTE* dst, const float* src, size_t n) {
  const __m128 k = _mm_set1_ps(255.0f);
  // Without this mask the saturating packs would clamp instead of wrap: a product of 257 would end
  // as 255, while the plain loop that handles the tail gives 1.
  const __m128i low = _mm_set1_epi32(0xFF);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // The low byte of each truncated product; 0..255 passes both saturating packs unchanged.
    const __m128i a = _mm_and_si128(_mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(src + i), k)), low);
    const __m128i b = _mm_and_si128(_mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(src + i + 4), k)), low);
    const __m128i c = _mm_and_si128(_mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(src + i + 8), k)), low);
    const __m128i d = _mm_and_si128(_mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(src + i + 12), k)), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
  }
  DxtFloatsToBytesPlain(dst + i, src + i, n - i);
}

void DxtFloatsToBytesClamped(BYTE* dst, const float* src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    float v = src[i] * 255.0f;
    // Written as a negated comparison so that NaN, which fails every ordered comparison, becomes 0
    // along with the negatives. Values above 1.0 end at 255, where the wrapping conversions would
    // start again from 0.
    if (!(v > 0.0f))
      v = 0.0f;
    else if (v > 255.0f)
      v = 255.0f;
    dst[i] = BYTE(int32_t(v));
  }
}

// ---- the shared cursor -----------------------------------------------------------------------
void DxtCursor::Init(CDXSurface* s, const DXBNDS* lockBounds) {
  // No reference is taken on the surface here, so whoever holds the access pointer has to keep the
  // surface alive. The surface must already have its bitmap, since the header is read without a
  // check.
  surface = s;
  const BITMAPINFOHEADER* h = s->Header();
  bytesPerPixel = DWORD(QkGetPixelBitsPerChannel(s->PixelType(), nullptr) / 8);
  const ptrdiff_t stride = ptrdiff_t(s->RowBytes());
  width = h->biWidth;
  height = h->biHeight;
  // Rows lie bottom-up, so the picture's top row is the last one in memory and a step down the
  // picture is a negative step in memory. With height 3 and stride 16, the top row starts at
  // Bits() + 32, rowStep is -16 and the bottom row starts at Bits().
  firstRow = s->Bits() + ptrdiff_t(height - 1) * stride;
  rowStep = -INT32(stride);
  // Only the minimum corner of the lock bounds is used; width and height remain those of the whole
  // bitmap. firstRow must hold the bitmap's top left pixel before At is called, because its result
  // then replaces firstRow as the origin.
  if (lockBounds) {
    originX = lockBounds->u.D[DXB_X].Min;
    originY = lockBounds->u.D[DXB_Y].Min;
    firstRow = At(originX, originY);
  }
  current = firstRow;
  x = 0;
  y = 0;
}

HRESULT DxtCursor::GetSurface(REFIID riid, void** ppSurface) const {
  return static_cast<IDXSurface*>(surface)->QueryInterface(riid, ppSurface);
}

DXSAMPLEFORMATENUM DxtCursor::GetNativeType(DXNATIVETYPEINFO* info) const {
  // The pitch handed out is the negative row step, so adding it to pFirstByte goes one row down
  // the picture. pFirstByte is the lock origin, which need not be the start of a bitmap row.
  if (info) {
    info->pCurrentData = current;
    info->pFirstByte = firstRow;
    info->lPitch = rowStep;
    info->dwColorKey = 0;
  }
  return surface->SampleFormat();
}

// Writes at the current position and does not advance; callers that want to continue along the row
// call Move afterwards. The count is not checked against the row's end, so the caller keeps the
// run inside the row.
void DxtCursor::Pack(const void* samples, ULONG count, DWORD sampleBytes) const {
  DxtTransfer(current, bytesPerPixel, samples, sampleBytes, count);
}

void DxtCursor::Unpack(void* samples, ULONG count, DWORD sampleBytes) const {
  DxtTransfer(samples, sampleBytes, current, bytesPerPixel, count);
}

void DxtCursor::Fill(const RECT* rect, float blue, float green, float red, float alpha) const {
  // The channels arrive blue first, as the samples store them, but the bitmap fill takes red
  // first, so the order is turned round here.
  QkDibSet(surface->Header(), surface->Bits(), rect, INT32(surface->RowBytes()), red, green, blue, alpha, 3);
}

// ---- 8-bit pointers ---------------------------------------------------------------------------
template <class Itf>
CDXArgbPtrT<Itf>::~CDXArgbPtrT() {
  delete[] m_runs;
}

template <class Itf>
void CDXArgbPtrT<Itf>::Init(CDXSurface* surface, const DXBNDS* lockBounds) {
  m_cursor.Init(surface, lockBounds);
  const LONG width = surface->Header()->biWidth;
  // Each pixel of a row gets a run of its own with length 1, so a bitmap 4 pixels wide has four
  // entries. The table is built once and MoveAndGetRunInfo hands it out for whichever row is
  // asked. A failed allocation is not reported; the filling is just skipped.
  if (width > 0) m_runs = new (std::nothrow) DXRUNINFO[size_t(width)];
  if (m_runs) {
    for (LONG i = 0; i < width; ++i) {
      m_runs[i].Type = DXRUNTYPE_TRANS;
      m_runs[i].Count = 1;
    }
    m_runCount = ULONG(width);
  }
}

template <class Itf>
HRESULT CDXArgbPtrT<Itf>::QueryInterface(REFIID, void** ppv) {
  // The identifier is ignored: any request gets this same interface pointer and adds a reference
  // that the caller must release.
  if (ppv == nullptr) return E_POINTER;
  *ppv = static_cast<Itf*>(this);
  AddRef();
  return S_OK;
}

template <class Itf>
ULONG CDXArgbPtrT<Itf>::AddRef() {
  return m_refs.fetch_add(1) + 1;
}

template <class Itf>
ULONG CDXArgbPtrT<Itf>::Release() {
  const ULONG n = m_refs.fetch_sub(1) - 1;
  // The count is returned from a local because no member may be read once the object is deleted.
  if (n == 0) delete this;
  return n;
}

template <class Itf>
HRESULT CDXArgbPtrT<Itf>::GetSurface(REFIID riid, void** ppSurface) {
  return m_cursor.GetSurface(riid, ppSurface);
}

template <class Itf>
DXSAMPLEFORMATENUM CDXArgbPtrT<Itf>::GetNativeType(DXNATIVETYPEINFO* pInfo) {
  return m_cursor.GetNativeType(pInfo);
}

template <class Itf>
void CDXArgbPtrT<Itf>::Move(LONG cSamples) {
  m_cursor.Move(cSamples);
}

template <class Itf>
void CDXArgbPtrT<Itf>::MoveToRow(ULONG y) {
  m_cursor.MoveToRow(y);
}

template <class Itf>
void CDXArgbPtrT<Itf>::MoveToXY(ULONG x, ULONG y) {
  m_cursor.MoveToXY(x, y);
}

template <class Itf>
ULONG CDXArgbPtrT<Itf>::MoveAndGetRunInfo(ULONG Row, const DXRUNINFO** ppInfo) {
  // The cursor moves to the row even when no table is asked for. The table stays owned by this
  // object, so the caller must not free it or use it after the last Release.
  m_cursor.MoveToRow(Row);
  if (ppInfo == nullptr) return 0;
  *ppInfo = m_runs;
  return m_runCount;
}

template <class Itf>
DXSAMPLE* CDXArgbPtrT<Itf>::Unpack(DXSAMPLE* pSamples, ULONG cSamples, BOOL bMove) {
  // A null buffer asks for direct access: the caller gets the address of the current pixel inside
  // the bitmap, in the surface's own layout, with nothing copied and the cursor left in place
  // whatever bMove says.
  if (pSamples == nullptr) return reinterpret_cast<DXSAMPLE*>(m_cursor.current);
  m_cursor.Unpack(pSamples, cSamples, kSampleBytes8);
  // Only the value 1 advances the cursor; any other nonzero value counts as no move.
  if (bMove == 1) m_cursor.Move(LONG(cSamples));
  return pSamples;
}

template <class Itf>
DXPMSAMPLE* CDXArgbPtrT<Itf>::UnpackPremult(DXPMSAMPLE* pSamples, ULONG cSamples, BOOL bMove) {
  // Nothing is multiplied by alpha: both sample types share one layout and the stored bytes are
  // passed on as they are.
  return reinterpret_cast<DXPMSAMPLE*>(Unpack(reinterpret_cast<DXSAMPLE*>(pSamples), cSamples, bMove));
}

template <class Itf>
void CDXArgbPtrT<Itf>::UnpackRect(const DXPACKEDRECTDESC* pRectDesc) {
  if (pRectDesc == nullptr || pRectDesc->pSamples == nullptr) return;
  const RECT& r = pRectDesc->rect;
  const LONG width = r.right - r.left;
  if (r.bottom <= r.top || width <= 0) return;
  BYTE* out = reinterpret_cast<BYTE*>(pRectDesc->pSamples);
  // The row padding counts samples, not bytes, and may be negative. Width 10 with padding 2
  // advances 48 bytes per row; CopyRect uses a negative padding to walk the output upwards in
  // memory.
  const ptrdiff_t advance = (ptrdiff_t(width) + pRectDesc->lRowPadding) * ptrdiff_t(kSampleBytes8);
  for (LONG row = r.top; row < r.bottom; ++row, out += advance) {
    const BYTE* src = m_cursor.At(r.left, row);
    // The float case clamps here, unlike Unpack, which wraps: a channel of 1.01 comes out as 255
    // from this method and as 1 from Unpack.
    if (m_cursor.bytesPerPixel == kSampleBytes8)
      memmove(out, src, size_t(width) * kSampleBytes8);
    else
      DxtFloatsToBytesClamped(out, reinterpret_cast<const float*>(src), size_t(width) * 4);
  }
}

// The template's member bodies are in this source file, so other files can link only to the
// instances named here. A further interface type needs its own line.
template class CDXArgbPtrT<IDXARGBReadPtr>;
template class CDXArgbPtrT<IDXARGBReadWritePtr>;

// ---- float pointers ---------------------------------------------------------------------------
template <class Itf, class Derived>
void CQKFloatPtrT<Itf, Derived>::Init(CDXSurface* surface, const DXBNDS* lockBounds) {
  m_cursor.Init(surface, lockBounds);
}

template <class Itf, class Derived>
HRESULT CQKFloatPtrT<Itf, Derived>::QueryInterface(REFIID, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = static_cast<Itf*>(this);
  AddRef();
  return S_OK;
}

template <class Itf, class Derived>
ULONG CQKFloatPtrT<Itf, Derived>::AddRef() {
  return m_refs.fetch_add(1) + 1;
}

template <class Itf, class Derived>
ULONG CQKFloatPtrT<Itf, Derived>::Release() {
  const ULONG n = m_refs.fetch_sub(1) - 1;
  // The cast to Derived makes the delete act on the complete object, not just on this base part.
  if (n == 0) delete static_cast<Derived*>(this);
  return n;
}

template <class Itf, class Derived>
HRESULT CQKFloatPtrT<Itf, Derived>::GetSurface(REFIID riid, void** ppSurface) {
  return m_cursor.GetSurface(riid, ppSurface);
}

template <class Itf, class Derived>
DXSAMPLEFORMATENUM CQKFloatPtrT<Itf, Derived>::GetNativeType(DXNATIVETYPEINFO* pInfo) {
  return m_cursor.GetNativeType(pInfo);
}

template <class Itf, class Derived>
void CQKFloatPtrT<Itf, Derived>::Move(LONG cSamples) {
  m_cursor.Move(cSamples);
}

template <class Itf, class Derived>
void CQKFloatPtrT<Itf, Derived>::MoveToRow(ULONG y) {
  m_cursor.MoveToRow(y);
}

template <class Itf, class Derived>
void CQKFloatPtrT<Itf, Derived>::MoveToXY(ULONG x, ULONG y) {
  m_cursor.MoveToXY(x, y);
}

template <class Itf, class Derived>
ULONG CQKFloatPtrT<Itf, Derived>::MoveAndGetRunInfo(ULONG, const DXRUNINFO** ppInfo) {
  if (ppInfo == nullptr) return 0xFFFFFFFFu;
  m_run.Type = DXRUNTYPE_UNKNOWN;
  m_run.Count = 1;
  *ppInfo = &m_run;
  m_cursor.Move(1);
  return 0;
}

template <class Itf, class Derived>
QKFLOATSAMPLE* CQKFloatPtrT<Itf, Derived>::Unpack(QKFLOATSAMPLE* pSamples, ULONG cSamples, BOOL bMove) {
  if (pSamples == nullptr) return reinterpret_cast<QKFLOATSAMPLE*>(m_cursor.current);
  m_cursor.Unpack(pSamples, cSamples, kSampleBytesFloat);
  if (bMove == 1) m_cursor.Move(LONG(cSamples));
  return pSamples;
}

template <class Itf, class Derived>
QKFLOATSAMPLE* CQKFloatPtrT<Itf, Derived>::UnpackPremult(QKFLOATSAMPLE* pSamples, ULONG cSamples, BOOL bMove) {
  return Unpack(pSamples, cSamples, bMove);
}

template <class Itf, class Derived>
void CQKFloatPtrT<Itf, Derived>::UnpackRect(const DXPACKEDRECTDESC* pRectDesc) {
  if (pRectDesc == nullptr || pRectDesc->pSamples == nullptr) return;
  const RECT& r = pRectDesc->rect;
  const LONG width = r.right - r.left;
  if (r.bottom <= r.top || width <= 0) return;
  QKFLOATSAMPLE* out = reinterpret_cast<QKFLOATSAMPLE*>(pRectDesc->pSamples);
  for (LONG row = r.top; row < r.bottom; ++row, out += width) {
    const BYTE* src = m_cursor.current + ptrdiff_t(row) * m_cursor.rowStep +
                      ptrdiff_t(r.left) * ptrdiff_t(m_cursor.bytesPerPixel);
    DxtTransfer(out, kSampleBytesFloat, src, m_cursor.bytesPerPixel, size_t(width));
  }
}

template class CQKFloatPtrT<IQKARGBFLOATReadPtr, CQKARGBFLOATReadPtr>;
template class CQKFloatPtrT<IQKARGBFLOATReadWritePtr, CQKARGBFLOATReadWritePtr>;

// ---- creation ----------------------------------------------------------------------------------
namespace {
template <class T, class Itf>
HRESULT DxtMakePtr(CDXSurface* surface, const DXBNDS* lockBounds, void** ppPointer) {
  T* p = new (std::nothrow) T();
  if (p == nullptr) return E_NOINTERFACE;
  // Init fills the cursor before the pointer reaches the caller, and the AddRef after it is the
  // reference the caller owns.
  p->Init(surface, lockBounds);
  p->AddRef();
  *ppPointer = static_cast<Itf*>(p);
  return S_OK;
}
}  // namespace

// The choice depends on riid alone, not on the surface's format: an 8-bit pointer over a float
// surface is allowed, and the cursor converts when the sample sizes differ. The out pointer is
// cleared first, so it is null after a failure.
HRESULT DxtCreateAccessPtr(CDXSurface* surface, const DXBNDS* lockBounds, REFIID riid, void** ppPointer) {
  if (ppPointer == nullptr) return E_POINTER;
  *ppPointer = nullptr;
  if (IsEqualIID(riid, IID_IDXARGBReadWritePtr))
    return DxtMakePtr<CDXARGBReadWritePtr, IDXARGBReadWritePtr>(surface, lockBounds, ppPointer);
  if (IsEqualIID(riid, IID_IDXARGBReadPtr))
    return DxtMakePtr<CDXARGBReadPtr, IDXARGBReadPtr>(surface, lockBounds, ppPointer);
  if (IsEqualIID(riid, IID_IQKARGBFLOATReadWritePtr))
    return DxtMakePtr<CQKARGBFLOATReadWritePtr, IQKARGBFLOATReadWritePtr>(surface, lockBounds, ppPointer);
  if (IsEqualIID(riid, IID_IQKARGBFLOATReadPtr))
    return DxtMakePtr<CQKARGBFLOATReadPtr, IQKARGBFLOATReadPtr>(surface, lockBounds, ppPointer);
  return E_NOINTERFACE;
}
}  // namespace qk

CDXARGBReadPtr::CDXARGBReadPtr() = default;
CQKARGBFLOATReadPtr::CQKARGBFLOATReadPtr() = default;

// ---- 8-bit read/write pointer -------------------------------------------------------------------
void CDXARGBReadWritePtr::PackAndMove(const DXSAMPLE* pSamples, ULONG cSamples) {
  // Pack leaves the cursor where it is, so the move has to come second. Successive calls then
  // append along the row.
  m_cursor.Pack(pSamples, cSamples, 4);
  m_cursor.Move(LONG(cSamples));
}

void CDXARGBReadWritePtr::PackPremultAndMove(const DXPMSAMPLE* pSamples, ULONG cSamples) {
  PackAndMove(reinterpret_cast<const DXSAMPLE*>(pSamples), cSamples);
}

void CDXARGBReadWritePtr::PackRect(const DXPACKEDRECTDESC* pRectDesc) {
  if (pRectDesc == nullptr || pRectDesc->pSamples == nullptr) return;
  const RECT& r = pRectDesc->rect;
  const LONG width = r.right - r.left;
  if (r.bottom <= r.top || width <= 0) return;
  const BYTE* in = reinterpret_cast<const BYTE*>(pRectDesc->pSamples);
  const ptrdiff_t advance = (ptrdiff_t(width) + pRectDesc->lRowPadding) * 4;
  for (LONG row = r.top; row < r.bottom; ++row, in += advance) {
    BYTE* dst = m_cursor.At(r.left, row);
    if (m_cursor.bytesPerPixel == 4)
      memmove(dst, in, size_t(width) * 4);
    else
      qk::DxtBytesToFloats(reinterpret_cast<float*>(dst), in, size_t(width) * 4);
  }
}

void CDXARGBReadWritePtr::CopyAndMoveBoth(DXBASESAMPLE*, IDXARGBReadPtr* pSrc, ULONG cSamples, BOOL) {
  if (pSrc == nullptr) return;
  // With equal layouts the source unpacks straight into this bitmap, which saves a buffer. TRUE
  // advances the source, and the Move below advances this cursor by the same count.
  if (m_cursor.bytesPerPixel == 4) {
    pSrc->Unpack(reinterpret_cast<DXSAMPLE*>(m_cursor.current), cSamples, TRUE);
    m_cursor.Move(LONG(cSamples));
    return;
  }
  // A float destination cannot take the source's 8-bit samples directly, so each goes through a
  // 4-byte temporary and is widened to 16 bytes. Both cursors advance one pixel per pass.
  for (ULONG i = 0; i < cSamples; ++i) {
    DXSAMPLE s = {};
    pSrc->Unpack(&s, 1, TRUE);
    qk::DxtBytesToFloatsPlain(reinterpret_cast<float*>(m_cursor.current), &s.Blue, 4);
    m_cursor.Move(1);
  }
}

void CDXARGBReadWritePtr::CopyRect(DXBASESAMPLE*, const RECT* pDestRect, IDXARGBReadPtr* pSrc,
                                   const POINT* pSrcOrigin, BOOL) {
  if (m_cursor.bytesPerPixel != 4 || pSrc == nullptr) return;
  const RECT dest = pDestRect ? *pDestRect : RECT{0, 0, m_cursor.width, m_cursor.height};
  IDXSurface* source = nullptr;
  // GetSurface hands back a reference. Every path beyond this check runs on to the Release at the
  // end, and an early return added in between would leak it.
  if (FAILED(pSrc->GetSurface(IID_IDXSurface, reinterpret_cast<void**>(&source))) || source == nullptr) return;
  DXBNDS bounds = {};
  if (SUCCEEDED(source->GetBounds(&bounds))) {
    // Source origin and the size it offers from there (64-bit: bounds may be in fine units).
    int64_t ox = bounds.u.D[DXB_X].Min, oy = bounds.u.D[DXB_Y].Min;
    int64_t ex = int64_t(bounds.u.D[DXB_X].Max) - bounds.u.D[DXB_X].Min;
    int64_t ey = int64_t(bounds.u.D[DXB_Y].Max) - bounds.u.D[DXB_Y].Min;
    if (pSrcOrigin) {
      ox = pSrcOrigin->x;
      oy = pSrcOrigin->y;
      ex -= ox;
      ey -= oy;
    }
    // The destination is kept inside this surface's bitmap; cutting its left or top edge moves
    // the source origin along.
    const int64_t left = std::max<int64_t>(dest.left, -int64_t(m_cursor.originX));
    const int64_t top = std::max<int64_t>(dest.top, -int64_t(m_cursor.originY));
    const int64_t right = std::min<int64_t>(dest.right, int64_t(m_cursor.width) - m_cursor.originX);
    const int64_t bottom = std::min<int64_t>(dest.bottom, int64_t(m_cursor.height) - m_cursor.originY);
    // Cutting the destination's left or top shifts the source by the same amount. If dest.left is
    // -15 and the limit is -10, ox grows by 5 and ex shrinks by 5, so the remaining pixels still
    // land where they would have without the cut.
    ox += left - dest.left;
    oy += top - dest.top;
    ex -= left - dest.left;
    ey -= top - dest.top;
    const int64_t width = std::min(ex, right - left), height = std::min(ey, bottom - top);
    // The sums are tested while still 64-bit, because the casts to LONG below would otherwise cut
    // off large coordinates.
    if (width > 0 && height > 0 && ox + width <= INT32_MAX && oy + height <= INT32_MAX && ox >= INT32_MIN &&
        oy >= INT32_MIN) {
      DXPACKEDRECTDESC desc = {};
      desc.pSamples = reinterpret_cast<DXBASESAMPLE*>(m_cursor.At(LONG(left), LONG(top)));
      desc.bPremult = 1;
      desc.rect = RECT{LONG(ox), LONG(oy), LONG(ox + width), LONG(oy + height)};
      // This padding makes the source's UnpackRect write directly into the bottom-up bitmap. With
      // a stride of 400 bytes and a width of 20, rowStep / 4 is -100 and the padding -120, so each
      // row advances (20 - 120) * 4 = -400 bytes, one row down the picture.
      desc.lRowPadding = m_cursor.rowStep / 4 - LONG(width);
      pSrc->UnpackRect(&desc);
    }
  }
  source->Release();
}

void CDXARGBReadWritePtr::FillAndMove(DXBASESAMPLE*, DXPMSAMPLE, ULONG, BOOL) {}

void CDXARGBReadWritePtr::FillRect(const RECT* pRect, DXPMSAMPLE SampVal, BOOL) {
  // Fill takes channels in the range 0 to 1, so the byte values are scaled first: 255 becomes 1.0
  // and 51 becomes 0.2.
  m_cursor.Fill(pRect, SampVal.Blue / 255.0f, SampVal.Green / 255.0f, SampVal.Red / 255.0f, SampVal.Alpha / 255.0f);
}

void CDXARGBReadWritePtr::OverSample(const DXOVERSAMPLEDESC*) {}

void CDXARGBReadWritePtr::OverArrayAndMove(DXBASESAMPLE*, const DXPMSAMPLE* pSrc, ULONG cSamples) {
  if (pSrc == nullptr) return;
  if (m_cursor.bytesPerPixel == 4) {
    BYTE* d = m_cursor.current;
    for (ULONG i = 0; i < cSamples; ++i, d += 4) {
      const DXPMSAMPLE& s = pSrc[i];
      const int a = s.Alpha;
      // Each colour moves from the destination towards the source by alpha / 256, in signed
      // arithmetic so that a darker source works too. Source 200 over 100 at alpha 128 gives 100 +
      // 100 * 128 / 256 = 150. The destination's alpha byte is not written.
      d[0] = BYTE(d[0] + (int(s.Blue) - d[0]) * a / 256);
      d[1] = BYTE(d[1] + (int(s.Green) - d[1]) * a / 256);
      d[2] = BYTE(d[2] + (int(s.Red) - d[2]) * a / 256);
    }
  }
  m_cursor.Move(LONG(cSamples));
}

// ---- float read/write pointer --------------------------------------------------------------------
void CQKARGBFLOATReadWritePtr::PackAndMove(const QKFLOATSAMPLE* pSamples, ULONG cSamples) {
  // On an 8-bit surface the samples go through the wrapping conversion, so channels should lie
  // within 0 to 1; 1.01 would be stored as 1, almost black.
  m_cursor.Pack(pSamples, cSamples, 16);
  m_cursor.Move(LONG(cSamples));
}

void CQKARGBFLOATReadWritePtr::PackPremultAndMove(const QKFLOATSAMPLE* pSamples, ULONG cSamples) {
  PackAndMove(pSamples, cSamples);
}

void CQKARGBFLOATReadWritePtr::FillRect(const RECT* pRect, QKFLOATSAMPLE SampVal, BOOL) {
  // The sample's floats go to the fill unscaled, unlike the byte values of the 8-bit pointer.
  m_cursor.Fill(pRect, SampVal.Blue, SampVal.Green, SampVal.Red, SampVal.Alpha);
}

void CQKARGBFLOATReadWritePtr::PackRect(const DXPACKEDRECTDESC*) {}
void CQKARGBFLOATReadWritePtr::CopyAndMoveBoth(QKFLOATSAMPLE*, IQKARGBFLOATReadPtr*, ULONG, BOOL) {}
void CQKARGBFLOATReadWritePtr::CopyRect(QKFLOATSAMPLE*, const RECT*, IQKARGBFLOATReadPtr*, const POINT*, BOOL) {}
void CQKARGBFLOATReadWritePtr::FillAndMove(QKFLOATSAMPLE*, QKFLOATSAMPLE, ULONG, BOOL) {}
void CQKARGBFLOATReadWritePtr::OverSample(const DXOVERSAMPLEDESC*) {}
void CQKARGBFLOATReadWritePtr::OverArrayAndMove(QKFLOATSAMPLE*, const QKFLOATSAMPLE*, ULONG) {}
