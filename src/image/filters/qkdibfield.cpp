// The field blend and the in-place interlace filter.
#include "image/filters/qkdibfield.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/filters/qkdibprepare.h"

namespace {

// One output row of the field blend: rows up, mid and down of the source (clamped by the caller),
// columns clamped here.
void FieldBlendRow8(BYTE* out, const BYTE* up, const BYTE* mid, const BYTE* down, DWORD width) {
  for (DWORD x = 0; x < width; ++x) {
    // l, c and r index the first channel of the left, centre and right pixel; a column beyond the
    // edge falls back to the centre one. With width 3, x = 0 gives 0, 0, 4 and x = 2 gives 4, 8,
    // 8.
    const size_t l = 4 * size_t(x ? x - 1 : 0), c = 4 * size_t(x), r = 4 * size_t(x + 1 < width ? x + 1 : x);
    for (int k = 0; k < 4; ++k) {
      // The weights add up to 16, so the largest sum is 16 x 255 = 4080 and the shifted value
      // always fits a byte.
      const unsigned sum = up[l + k] + 2u * up[c + k] + up[r + k] + 2u * mid[l + k] + 4u * mid[c + k] +
                           2u * mid[r + k] + down[l + k] + 2u * down[c + k] + down[r + k];
      out[c + k] = BYTE(sum >> 4);
    }
  }
}

float FieldLoad(const BYTE* row, size_t index) {
  float f;
  std::memcpy(&f, row + 4 * index, 4);
  return f;
}

// Same neighbourhood as FieldBlendRow8, but l, c and r count floats here, so the byte factor of 4
// is applied in FieldLoad and again at the store.
void FieldBlendRowF(BYTE* out, const BYTE* up, const BYTE* mid, const BYTE* down, DWORD width) {
  for (DWORD x = 0; x < width; ++x) {
    const size_t l = 4 * size_t(x ? x - 1 : 0), c = 4 * size_t(x), r = 4 * size_t(x + 1 < width ? x + 1 : x);
    for (int k = 0; k < 4; ++k) {
      float sum = 0.0625f * FieldLoad(up, l + k);
      sum += 0.125f * FieldLoad(up, c + k);
      sum += 0.0625f * FieldLoad(up, r + k);
      sum += 0.125f * FieldLoad(mid, l + k);
      sum += 0.25f * FieldLoad(mid, c + k);
      sum += 0.125f * FieldLoad(mid, r + k);
      sum += 0.0625f * FieldLoad(down, l + k);
      sum += 0.125f * FieldLoad(down, c + k);
      sum += 0.0625f * FieldLoad(down, r + k);
      std::memcpy(out + 4 * (c + k), &sum, 4);
    }
  }
}

// (up + 2 x mid + down) / 4 of every channel of a row of count channels.
void InterlaceRow8(BYTE* out, const BYTE* up, const BYTE* mid, const BYTE* down, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = BYTE((up[i] + 2u * mid[i] + down[i]) >> 2);
}

void InterlaceRowF(BYTE* out, const BYTE* up, const BYTE* mid, const BYTE* down, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float v = (FieldLoad(up, i) + 2.0f * FieldLoad(mid, i) + FieldLoad(down, i)) * 0.25f;
    std::memcpy(out + 4 * i, &v, 4);
  }
}

// A row buffer on the global heap, zero-filled and locked while it lives.
struct InterlaceHeapRow {
  HGLOBAL handle = nullptr;
  BYTE* bytes = nullptr;
  // size 0: no block (the rows live on the stack).
  explicit InterlaceHeapRow(size_t size) {
    if (!size) return;
    handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (handle) bytes = static_cast<BYTE*>(GlobalLock(handle));
  }
  ~InterlaceHeapRow() {
    // The block is unlocked before it is freed; the two tests are separate because a lock can fail
    // after the allocation succeeded.
    if (bytes) GlobalUnlock(handle);
    if (handle) GlobalFree(handle);
  }
  // A copy would release the same block twice.
  InterlaceHeapRow(const InterlaceHeapRow&) = delete;
  InterlaceHeapRow& operator=(const InterlaceHeapRow&) = delete;
};

// Rows of this many bytes or more go to the heap: from 1024 8-bit pixels or 256 float pixels.
constexpr size_t kInterlaceStackRow = 4096;

}  // namespace

QK_API HRESULT QkDibFieldBlend(void* dstBits, const RECT* dstBounds, INT32 dstStride, const RECT* dstRect,
                               const void* srcBits, const RECT* srcBounds, INT32 srcStride, const RECT* srcRect,
                               INT32 bytesPerPixel) {
  DWORD width = 0, height = 0;
  const BYTE* src = nullptr;
  BYTE* dst = nullptr;
  const HRESULT hr = QkDibPrepareCopy(&width, &height, &src, &dst, dstBits, dstBounds, dstStride, dstRect, srcBits,
                                      srcBounds, srcStride, srcRect, bytesPerPixel);
  if (FAILED(hr)) return hr;
  // The float rows read 16 bytes a pixel: any other size than the two would run off the rows.
  if (bytesPerPixel != 4 && bytesPerPixel != 16) return E_NOTIMPL;
  if (!width || !height) return S_OK;
  // Rows go straight to the destination, and row y + 1 still reads source row y, which is why the
  // regions may not overlap.
  for (DWORD y = 0; y < height; ++y) {
    // The cast keeps the product signed: DWORD times INT32 would be unsigned and lose a negative
    // stride.
    const BYTE* mid = src + ptrdiff_t(y) * srcStride;
    const BYTE* up = y ? mid - srcStride : mid;
    const BYTE* down = y + 1 < height ? mid + srcStride : mid;
    BYTE* out = dst + ptrdiff_t(y) * dstStride;
    if (bytesPerPixel == 4)
      FieldBlendRow8(out, up, mid, down, width);
    else
      FieldBlendRowF(out, up, mid, down, width);
  }
  return S_OK;
}

QK_API HRESULT QkDibInterlaceFilter(void* bits, DWORD width, DWORD height, INT32 stride, const RECT* rect,
                                    UINT64 /*reserved*/, INT32 bytesPerPixel) {
  if (bytesPerPixel != 4 && bytesPerPixel != 16) return E_NOTIMPL;
  // The clip in 64 bits: sizes above 2^31 - 1 stay positive.
  int64_t left = 0, top = 0, right = width, bottom = height;
  if (rect) {
    left = std::max<int64_t>(left, rect->left);
    top = std::max<int64_t>(top, rect->top);
    right = std::min<int64_t>(right, rect->right);
    bottom = std::min<int64_t>(bottom, rect->bottom);
  }
  if (left >= right || top >= bottom) return S_OK;  // no pixels: nothing to filter
  if (!bits) return E_POINTER;
  const size_t w = size_t(right - left), h = size_t(bottom - top);
  const size_t rowBytes = w * size_t(bytesPerPixel), channels = w * 4;
  BYTE* first = static_cast<BYTE*>(bits) + top * stride + left * bytesPerPixel;

  const bool onHeap = rowBytes >= kInterlaceStackRow;
  BYTE stackRows[3][kInterlaceStackRow];
  InterlaceHeapRow heapRows[3] = {InterlaceHeapRow(onHeap ? rowBytes : 0), InterlaceHeapRow(onHeap ? rowBytes : 0),
                                  InterlaceHeapRow(onHeap ? rowBytes : 0)};
  BYTE* ring[3];
  for (int i = 0; i < 3; ++i) {
    ring[i] = onHeap ? heapRows[i].bytes : stackRows[i];
    // All three buffers are checked before the first row is changed, which is what leaves the
    // image untouched on failure.
    if (!ring[i]) return E_OUTOFMEMORY;  // the blocks obtained are freed on the way out
  }
  auto row = [&](size_t i) { return first + ptrdiff_t(i) * stride; };
  // The image is its own source, so filtered rows wait in the ring: row i must stay unfiltered
  // until row i + 1 has read it as its upper neighbour. Results i - 2, i - 1 and i are held at
  // once, hence three slots.
  for (size_t i = 0; i < h; ++i) {
    const BYTE* up = row(i ? i - 1 : 0);
    const BYTE* down = row(i + 1 < h ? i + 1 : i);
    if (bytesPerPixel == 4)
      InterlaceRow8(ring[i % 3], up, row(i), down, channels);
    else
      InterlaceRowF(ring[i % 3], up, row(i), down, channels);
    // Row i - 2 has no readers left, and its slot is the next to be refilled: at i = 2 row 0 is
    // stored from slot 0, which i = 3 overwrites.
    if (i >= 2) std::memcpy(row(i - 2), ring[(i - 2) % 3], rowBytes);
  }
  // The loop leaves the last two rows pending: with h = 5 it has stored rows 0 to 2, and rows 3
  // and 4 come from slots 0 and 1. A single row starts at 0.
  for (size_t i = h >= 2 ? h - 2 : 0; i < h; ++i) std::memcpy(row(i), ring[i % 3], rowBytes);
  return S_OK;
}
