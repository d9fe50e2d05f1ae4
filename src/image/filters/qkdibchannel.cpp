// Channel set, copy and caller-function operations.
#include "image/filters/qkdibchannel.h"

#include <cmath>
#include <cstring>

#include "image/filters/qkdibprepare.h"

namespace {

// The pixel step: 4 for 8-bit pixels, 16 for float pixels (every pixel size other than 4).
INT32 ChStep(int64_t pixelSize) { return pixelSize == 4 ? 4 : 16; }

// The address is worked out in unsigned integers, so a negative stride wraps round to the lower
// address, and the step past the last row that both walks take is not pointer arithmetic outside
// the buffer. It also drops const.
BYTE* ChAdvance(const void* p, int64_t bytes) {
  return reinterpret_cast<BYTE*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(bytes));
}

// The low 8 bits of trunc(value x 255), for any double (fmod is exact, so the result is the
// two's-complement wrap of the truncated product); 0 for NaN and the infinities.
BYTE ChByte(double value) {
  const double t = std::trunc(value * 255.0);
  // A finite value can still overflow to infinity in the product, and fmod of an infinity is NaN,
  // which has no defined conversion to BYTE.
  if (!std::isfinite(t)) return 0;
  // fmod keeps the sign of t, hence the correction below: 1.5 gives 382 and then 126, while -0.5
  // gives -127 and then 129.
  double m = std::fmod(t, 256.0);
  if (m < 0) m += 256.0;
  return BYTE(m);
}

// Visits the channel of every pixel of a single operand's region.
template <class Visit>
HRESULT ChEachSingle(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize,
                     QKDIBCHANNEL channel, Visit visit) {
  const INT32 step = ChStep(pixelSize);
  DWORD width, height;
  BYTE* row;
  // The preparation gets the normalised step, not the caller's pixel size, so clipping and walking
  // agree on the pixel width: a size of 8 is handled as 16. The three outputs are uninitialised
  // until it has succeeded.
  const HRESULT hr = QkDibPrepareSet(&width, &height, &row, bits, bounds, stride, rect, step);
  if (FAILED(hr)) return hr;
  row = ChAdvance(row, GetByteOffsetFromChannelEnum(channel, step));
  for (DWORD y = 0; y < height; ++y, row = ChAdvance(row, stride)) {
    BYTE* p = row;
    for (DWORD x = 0; x < width; ++x, p += step) visit(p);
  }
  return hr;
}

// Visits the chosen channels of every pixel pair of a destination/source pair.
template <class Visit>
HRESULT ChEachPair(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                   QKDIBCHANNEL dstChannel, const void* srcBits, const RECT* srcBounds, INT32 srcStride,
                   const RECT* srcRect, QKDIBCHANNEL srcChannel, int64_t pixelSize, Visit visit) {
  const INT32 step = ChStep(pixelSize);
  DWORD width, height;
  const BYTE* srcRow;
  BYTE* dstRow;
  const HRESULT hr = QkDibPrepareCopy(&width, &height, &srcRow, &dstRow, dstBits, dstBounds, dstStride, dstRect,
                                      srcBits, srcBounds, srcStride, srcRect, step);
  // An empty pair leaves before the row pointers are used. The preparation's own code is handed
  // back rather than a fixed S_OK.
  if (FAILED(hr) || !height) return hr;
  dstRow = ChAdvance(dstRow, GetByteOffsetFromChannelEnum(dstChannel, step));
  srcRow = ChAdvance(srcRow, GetByteOffsetFromChannelEnum(srcChannel, step));
  for (DWORD y = 0; y < height; ++y) {
    BYTE* d = dstRow;
    // Const is dropped because QkDibChannelOp gives the caller's function a writable source
    // channel; the copy's visitor takes it as const again.
    BYTE* s = const_cast<BYTE*>(srcRow);
    for (DWORD x = 0; x < width; ++x, d += step, s += step) visit(d, s);
    dstRow = ChAdvance(dstRow, dstStride);
    srcRow = ChAdvance(srcRow, srcStride);
  }
  return hr;
}

}  // namespace

QK_API INT32 GetByteOffsetFromChannelEnum(QKDIBCHANNEL channel, INT32 pixelSize) {
  // Channel numbers are unsigned, so one comparison catches everything outside 0..3. Alpha lies at
  // 3 for 4-byte pixels and at 12 for 16-byte ones.
  return channel > QKDIBCHANNEL_ALPHA ? 0 : pixelSize / 4 * INT32(channel);
}

QK_API HRESULT QkDibChannelSet(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize,
                               QKDIBCHANNEL channel, double value) {
  if (pixelSize == 4) {
    const BYTE b = ChByte(value);
    return ChEachSingle(bits, bounds, stride, rect, pixelSize, channel, [b](BYTE* p) { *p = b; });
  }
  const float f = float(value);
  // memcpy stores the float without requiring p to be aligned for one.
  return ChEachSingle(bits, bounds, stride, rect, pixelSize, channel,
                      [f](BYTE* p) { std::memcpy(p, &f, sizeof f); });
}

QK_API HRESULT QkDibChannelInPlaceOp(void* bits, const RECT* bounds, INT32 stride, const RECT* rect, INT32 pixelSize,
                                     QKDIBCHANNEL channel, QkDibChannelFn fn, void* context) {
  if (!bounds || !fn) return E_POINTER;
  // The function's result is dropped, so a failure it reports neither stops the walk nor reaches
  // the caller.
  return ChEachSingle(bits, bounds, stride, rect, pixelSize, channel, [fn, context](BYTE* p) { fn(p, context); });
}

QK_API HRESULT QkDibChannelOp(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                              QKDIBCHANNEL dstChannel, void* srcBits, const RECT* srcBounds, INT32 srcStride,
                              const RECT* srcRect, QKDIBCHANNEL srcChannel, DWORD pixelSize, QkDibChannelPairFn fn,
                              void* context) {
  if (!fn) return E_POINTER;
  return ChEachPair(dstBits, dstBounds, dstStride, dstRect, dstChannel, srcBits, srcBounds, srcStride, srcRect,
                    srcChannel, pixelSize, [fn, context](BYTE* d, BYTE* s) { fn(d, s, context); });
}

QK_API HRESULT QkDibChannelCopyUnscaled(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                                        QKDIBCHANNEL dstChannel, const void* srcBits, const RECT* srcBounds,
                                        INT32 srcStride, const RECT* srcRect, QKDIBCHANNEL srcChannel,
                                        INT32 pixelSize) {
  const size_t n = pixelSize == 4 ? 1 : sizeof(float);
  // memmove rather than memcpy, because d and s are the same address when a channel is copied onto
  // itself.
  return ChEachPair(dstBits, dstBounds, dstStride, dstRect, dstChannel, srcBits, srcBounds, srcStride, srcRect,
                    srcChannel, pixelSize, [n](BYTE* d, const BYTE* s) { std::memmove(d, s, n); });
}
