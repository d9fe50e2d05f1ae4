// Access pointers over a surface: a cursor over its rows that unpacks pixels into sample arrays and
// (the read/write pointers) packs samples back. The 8-bit pointers work with DXSAMPLE, the float
// pointers with QKFLOATSAMPLE; each works on both surface formats and converts:
//   byte to float: the byte times the float constant 1/255;
//   float to byte: the float times 255 (single precision), truncated toward zero, its low 8 bits
//     kept (no clamping: 1.5 gives 382, stored as 126; beyond the 32-bit range or NaN gives 0);
//   float to byte in the 8-bit pointers' UnpackRect: the product clamped to 0..255 first.
// Premultiplied operations are their plain twins. Row 0 is the top image row (the last in memory),
// counted from the lock origin. Apart from CopyRect (which keeps to the destination surface) no
// operation checks that a position lies inside the surface: the effects keep to its bounds. A
// pointer holds no reference to its surface, which must outlive it.
#pragma once

#include <atomic>
#include <cstddef>

#include "base/qkapi.h"
#include "shared/qktrans/qkdxtrans.h"

class CDXSurface;

namespace qk {
// Conversions of n channel values (four a pixel). The Plain forms are the reference; the others
// may use vector instructions and give the same bits.
void DxtBytesToFloatsPlain(float* dst, const BYTE* src, size_t n);
void DxtFloatsToBytesPlain(BYTE* dst, const float* src, size_t n);
void DxtBytesToFloats(float* dst, const BYTE* src, size_t n);
void DxtFloatsToBytes(BYTE* dst, const float* src, size_t n);
// The clamping form: the product with 255 clamped to 0..255 (NaN gives 0), then truncated.
void DxtFloatsToBytesClamped(BYTE* dst, const float* src, size_t n);

// Makes the access pointer that riid names (IDXARGBReadPtr, IDXARGBReadWritePtr,
// IQKARGBFLOATReadPtr, IQKARGBFLOATReadWritePtr) over the surface, its origin at the lock
// bounds' minimum corner (null: the top left pixel), with one reference. E_NOINTERFACE for any
// other riid or when it can't be allocated.
HRESULT DxtCreateAccessPtr(CDXSurface* surface, const DXBNDS* lockBounds, REFIID riid, void** ppPointer);

// The position state every pointer kind shares.
struct DxtCursor {
  CDXSurface* surface = nullptr;
  BYTE* firstRow = nullptr;  // the pixel at the lock origin in the top image row
  BYTE* current = nullptr;
  INT32 rowStep = 0;         // bytes to the next image row down: negative (bottom-up rows)
  ULONG x = 0;
  ULONG y = 0;
  // Where the lock origin lies in the bitmap, and the bitmap's size (CopyRect keeps inside it).
  LONG originX = 0;
  LONG originY = 0;
  LONG width = 0;
  LONG height = 0;
  DWORD bytesPerPixel = 0;   // 4 or 16

  void Init(CDXSurface* s, const DXBNDS* lockBounds);
  BYTE* At(LONG column, LONG row) const {
    return firstRow + ptrdiff_t(row) * rowStep + ptrdiff_t(column) * ptrdiff_t(bytesPerPixel);
  }
  void Move(LONG n) {
    x += ULONG(n);
    current += ptrdiff_t(n) * ptrdiff_t(bytesPerPixel);
  }
  void MoveToRow(ULONG row) {
    y = row;
    x = 0;
    current = firstRow + ptrdiff_t(row) * rowStep;
  }
  void MoveToXY(ULONG column, ULONG row) {
    x = column;
    y = row;
    current = firstRow + ptrdiff_t(column) * ptrdiff_t(bytesPerPixel) + ptrdiff_t(row) * rowStep;
  }
  HRESULT GetSurface(REFIID riid, void** ppSurface) const;
  DXSAMPLEFORMATENUM GetNativeType(DXNATIVETYPEINFO* info) const;
  // Sets the pixels at the current position to count samples of sampleBytes (4 or 16) each,
  // converted to the surface's format (floats to bytes wrapping).
  void Pack(const void* samples, ULONG count, DWORD sampleBytes) const;
  // The reverse, from the current position.
  void Unpack(void* samples, ULONG count, DWORD sampleBytes) const;
  // The surface's whole-bitmap fill through the image core (rect in bitmap coordinates).
  void Fill(const RECT* rect, float blue, float green, float red, float alpha) const;
};

// Shared operations of the 8-bit read and read/write pointers.
template <class Itf>
class CDXArgbPtrT : public Itf {
 public:
  CDXArgbPtrT() = default;
  CDXArgbPtrT(const CDXArgbPtrT&) = delete;
  CDXArgbPtrT& operator=(const CDXArgbPtrT&) = delete;

  // Any identifier gives the pointer itself.
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetSurface)(REFIID riid, void** ppSurface) override;
  STDMETHOD_(DXSAMPLEFORMATENUM, GetNativeType)(DXNATIVETYPEINFO* pInfo) override;
  STDMETHOD_(void, Move)(LONG cSamples) override;
  STDMETHOD_(void, MoveToRow)(ULONG y) override;
  STDMETHOD_(void, MoveToXY)(ULONG x, ULONG y) override;
  // MoveToRow (Row), then the run table (one translucent run of 1 a pixel) and its count.
  STDMETHOD_(ULONG, MoveAndGetRunInfo)(ULONG Row, const DXRUNINFO** ppInfo) override;
  // Null samples: the current pixel's address, nothing copied. Moves only when bMove is 1.
  STDMETHOD_(DXSAMPLE*, Unpack)(DXSAMPLE* pSamples, ULONG cSamples, BOOL bMove) override;
  STDMETHOD_(DXPMSAMPLE*, UnpackPremult)(DXPMSAMPLE* pSamples, ULONG cSamples, BOOL bMove) override;
  // The rectangle, relative to the lock origin, row by row from the top; the output advances by
  // width + row padding samples a row.
  STDMETHOD_(void, UnpackRect)(const DXPACKEDRECTDESC* pRectDesc) override;

  virtual ~CDXArgbPtrT();
  void Init(CDXSurface* surface, const DXBNDS* lockBounds);
  const DxtCursor& Cursor() const { return m_cursor; }

 protected:
  DxtCursor m_cursor;
  DXRUNINFO* m_runs = nullptr;
  ULONG m_runCount = 0;  // the bitmap width; 0 when the table couldn't be had
  std::atomic<ULONG> m_refs{0};
};

}  // namespace qk

class QK_API CDXARGBReadPtr final : public qk::CDXArgbPtrT<IDXARGBReadPtr> {
 public:
  CDXARGBReadPtr();
};

class QK_API CDXARGBReadWritePtr final : public qk::CDXArgbPtrT<IDXARGBReadWritePtr> {
 public:
  STDMETHOD_(void, PackAndMove)(const DXSAMPLE* pSamples, ULONG cSamples) override;
  STDMETHOD_(void, PackPremultAndMove)(const DXPMSAMPLE* pSamples, ULONG cSamples) override;
  STDMETHOD_(void, PackRect)(const DXPACKEDRECTDESC* pRectDesc) override;
  // The source unpacks straight into this surface (one sample at a time into a float surface);
  // both move by cSamples.
  STDMETHOD_(void, CopyAndMoveBoth)(DXBASESAMPLE* pScratchBuffer, IDXARGBReadPtr* pSrc, ULONG cSamples,
                                    BOOL bIsOpaque) override;
  // On an 8-bit surface: the source's rectangle at pSrcOrigin (null: its bounds' corner) into
  // pDestRect (null: the whole bitmap) through the source's UnpackRect.
  STDMETHOD_(void, CopyRect)(DXBASESAMPLE* pScratchBuffer, const RECT* pDestRect, IDXARGBReadPtr* pSrc,
                             const POINT* pSrcOrigin, BOOL bIsOpaque) override;
  // Neither fills nor moves.
  STDMETHOD_(void, FillAndMove)(DXBASESAMPLE* pScratchBuffer, DXPMSAMPLE SampVal, ULONG cSamples,
                                BOOL bDoOver) override;
  // Fills pRect (bitmap coordinates) with the sample, each byte / 255.
  STDMETHOD_(void, FillRect)(const RECT* pRect, DXPMSAMPLE SampVal, BOOL bDoOver) override;
  STDMETHOD_(void, OverSample)(const DXOVERSAMPLEDESC* pOverDesc) override;
  // On an 8-bit surface: colour d + (s - d) * a / 256 (integer, truncating), alpha kept; then a
  // move by cSamples. On a float surface only the move.
  STDMETHOD_(void, OverArrayAndMove)(DXBASESAMPLE* pScratchBuffer, const DXPMSAMPLE* pSrc, ULONG cSamples) override;
};

namespace qk {
// Shared operations of the float read and read/write pointers (Derived: the class made).
template <class Itf, class Derived>
class CQKFloatPtrT : public Itf {
 public:
  CQKFloatPtrT() = default;
  CQKFloatPtrT(const CQKFloatPtrT&) = delete;
  CQKFloatPtrT& operator=(const CQKFloatPtrT&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(GetSurface)(REFIID riid, void** ppSurface) override;
  STDMETHOD_(DXSAMPLEFORMATENUM, GetNativeType)(DXNATIVETYPEINFO* pInfo) override;
  STDMETHOD_(void, Move)(LONG cSamples) override;
  STDMETHOD_(void, MoveToRow)(ULONG y) override;
  STDMETHOD_(void, MoveToXY)(ULONG x, ULONG y) override;
  // Row is not used: one run of unknown kind, and a move by one pixel. Null ppInfo: 0xFFFFFFFF
  // and no move.
  STDMETHOD_(ULONG, MoveAndGetRunInfo)(ULONG Row, const DXRUNINFO** ppInfo) override;
  STDMETHOD_(QKFLOATSAMPLE*, Unpack)(QKFLOATSAMPLE* pSamples, ULONG cSamples, BOOL bMove) override;
  STDMETHOD_(QKFLOATSAMPLE*, UnpackPremult)(QKFLOATSAMPLE* pSamples, ULONG cSamples, BOOL bMove) override;
  // The rectangle, relative to the current pixel, tightly packed into the float samples (the row
  // padding is not used).
  STDMETHOD_(void, UnpackRect)(const DXPACKEDRECTDESC* pRectDesc) override;

  void Init(CDXSurface* surface, const DXBNDS* lockBounds);
  const DxtCursor& Cursor() const { return m_cursor; }

 protected:
  ~CQKFloatPtrT() = default;
  DxtCursor m_cursor;
  DXRUNINFO m_run = {};
  std::atomic<ULONG> m_refs{0};
};
}  // namespace qk

class QK_API CQKARGBFLOATReadPtr final : public qk::CQKFloatPtrT<IQKARGBFLOATReadPtr, CQKARGBFLOATReadPtr> {
 public:
  CQKARGBFLOATReadPtr();
};

class QK_API CQKARGBFLOATReadWritePtr final
    : public qk::CQKFloatPtrT<IQKARGBFLOATReadWritePtr, CQKARGBFLOATReadWritePtr> {
 public:
  STDMETHOD_(void, PackAndMove)(const QKFLOATSAMPLE* pSamples, ULONG cSamples) override;
  STDMETHOD_(void, PackPremultAndMove)(const QKFLOATSAMPLE* pSamples, ULONG cSamples) override;
  // Fills pRect (bitmap coordinates) with the sample's floats; the other operations of this
  // pointer do nothing.
  STDMETHOD_(void, FillRect)(const RECT* pRect, QKFLOATSAMPLE SampVal, BOOL bDoOver) override;
  STDMETHOD_(void, PackRect)(const DXPACKEDRECTDESC* pRectDesc) override;
  STDMETHOD_(void, CopyAndMoveBoth)(QKFLOATSAMPLE* pScratchBuffer, IQKARGBFLOATReadPtr* pSrc, ULONG cSamples,
                                    BOOL bIsOpaque) override;
  STDMETHOD_(void, CopyRect)(QKFLOATSAMPLE* pScratchBuffer, const RECT* pDestRect, IQKARGBFLOATReadPtr* pSrc,
                             const POINT* pSrcOrigin, BOOL bIsOpaque) override;
  STDMETHOD_(void, FillAndMove)(QKFLOATSAMPLE* pScratchBuffer, QKFLOATSAMPLE SampVal, ULONG cSamples,
                                BOOL bDoOver) override;
  STDMETHOD_(void, OverSample)(const DXOVERSAMPLEDESC* pOverDesc) override;
  STDMETHOD_(void, OverArrayAndMove)(QKFLOATSAMPLE* pScratchBuffer, const QKFLOATSAMPLE* pSrc,
                                     ULONG cSamples) override;
};
