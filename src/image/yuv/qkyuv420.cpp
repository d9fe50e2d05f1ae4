// Direct 4:2:0 decoders: the plain row functions, the processor choice and the exported entry
// points. Every output value is one integer expression: t = (cU * U + cV * V + k * off) >> s over
// the chroma sums, then (t + luma sum) >> d, clamped; s and d fold the box filter's division into
// the shifts, so the rounding half in the offsets acts once.
#include "image/yuv/qkyuv420.h"

#include <atomic>

#include "base/qkcpu.h"
#include "image/yuv/qkyuv420rows.h"
#include "image/yuv/qkyuvrows.h"

namespace {

// Negative channel values reach this point because the shifts before it keep the sign, so the
// clamp must stay on int and run before the cast to BYTE, which would wrap.
inline BYTE I420Clamp(int v) { return BYTE(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// One BGRA pixel from the sums U, V (chroma) and S (luma).
inline void I420PutPixel(BYTE* p, const tQKYUVCOLORMATRIXEX* m, int u, int v, int sum, int k, int s, int d) {
  // Blue takes no V term and red no U term. The SSE2 functions also multiply by cVB and cUR, so
  // both kinds give the same bytes only for matrices where those two are zero.
  const int tb = (m->cUB * u + k * m->offB) >> s;
  const int tg = (m->cUG * u + m->cVG * v + k * m->offG) >> s;
  const int tr = (m->cVR * v + k * m->offR) >> s;
  p[0] = I420Clamp((tb + sum) >> d);
  p[1] = I420Clamp((tg + sum) >> d);
  p[2] = I420Clamp((tr + sum) >> d);
  p[3] = 255;
}

// Zero passes: the loops then run no steps and the caller gets S_OK with nothing written.
bool I420EvenSize(int w, int h) { return w >= 0 && h >= 0 && (w & 1) == 0 && (h & 1) == 0; }

// Walks the chroma rows and converts the two luma rows that belong to each one, so the pairing
// function alone decides how interlaced frames differ from progressive ones.
HRESULT PlainFull(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch, const BYTE* up,
                  INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder, const tQKYUVCOLORMATRIXEX* m) {
  if (!I420EvenSize(w, h)) return E_INVALIDARG;
  const bool interlaced = qk::YUV420Interlaced(fieldOrder);
  // The pairs of all h / 2 chroma rows cover each luma row exactly once. For an interlaced frame
  // of height 6 they are (0, 2), (1, 3) and (4, 5).
  for (int j = 0; j < h / 2; ++j) {
    const qk::YUV420RowPair pair = qk::YUV420PairOfChromaRow(j, h, interlaced);
    const BYTE* u = up + j * uPitch;
    const BYTE* v = vp + j * vPitch;
    for (int row : {pair.a, pair.b}) {
      const BYTE* y = yp + row * yPitch;
      // The output row is the luma row's own index, so the picture order is kept although the rows
      // are visited in pair order.
      BYTE* out = dst + row * dstStride;
      // x / 2 repeats each chroma sample for two columns. With one luma and one chroma sample per
      // pixel, the whole 14-bit shift falls on the chroma term and d is 0.
      for (INT_PTR x = 0; x < w; ++x) I420PutPixel(out + 4 * x, m, u[x / 2], v[x / 2], y[x], 1, 14, 0);
    }
  }
  return S_OK;
}

HRESULT PlainHalfHorz(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch, const BYTE* up,
                      INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder, const tQKYUVCOLORMATRIXEX* m) {
  if (!I420EvenSize(w, h)) return E_INVALIDARG;
  const bool interlaced = qk::YUV420Interlaced(fieldOrder);
  for (int j = 0; j < h / 2; ++j) {
    const qk::YUV420RowPair pair = qk::YUV420PairOfChromaRow(j, h, interlaced);
    const BYTE* u = up + j * uPitch;
    const BYTE* v = vp + j * vPitch;
    for (int row : {pair.a, pair.b}) {
      const BYTE* y = yp + row * yPitch;
      BYTE* out = dst + row * dstStride;
      // Shifting one bit less doubles the chroma term to match the sum of two luma samples. A term
      // worth 10 at full size becomes 20 here, and with luma 100 and 104 the result is (20 + 204)
      // >> 1 = 112, the mean 102 plus 10.
      for (INT_PTR x = 0; x < w / 2; ++x) I420PutPixel(out + 4 * x, m, u[x], v[x], y[2 * x] + y[2 * x + 1], 1, 13, 1);
    }
  }
  return S_OK;
}

HRESULT PlainHalfBlend(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch, const BYTE* up,
                       INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder, const tQKYUVCOLORMATRIXEX* m) {
  if (!I420EvenSize(w, h)) return E_INVALIDARG;
  const bool interlaced = qk::YUV420Interlaced(fieldOrder);
  for (int r = 0; r < h / 2; ++r) {
    // A progressive frame gets the same row twice, so the chroma sum always holds two samples and
    // k can stay 2 in both cases.
    const qk::YUV420RowPair c = qk::YUV420BlendChromaRows(r, h, interlaced);
    // The two luma rows are neighbours in the frame, so on an interlaced frame they come from
    // different fields and the luma is blended as well as the chroma.
    const BYTE* y0 = yp + 2 * r * yPitch;
    const BYTE* y1 = y0 + yPitch;
    const BYTE *u0 = up + c.a * uPitch, *u1 = up + c.b * uPitch;
    const BYTE *v0 = vp + c.a * vPitch, *v1 = vp + c.b * vPitch;
    BYTE* out = dst + r * dstStride;
    for (INT_PTR x = 0; x < w / 2; ++x) {
      const int sum = y0[2 * x] + y0[2 * x + 1] + y1[2 * x] + y1[2 * x + 1];
      I420PutPixel(out + 4 * x, m, u0[x] + u1[x], v0[x] + v1[x], sum, 2, 13, 2);
    }
  }
  return S_OK;
}

HRESULT PlainQuarterHorzHalfVert(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch,
                                 const BYTE* up, INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder,
                                 const tQKYUVCOLORMATRIXEX* m) {
  // Each output pixel consumes four luma columns and two chroma columns; a width of 6 would leave
  // half a block.
  if (!I420EvenSize(w, h) || (w & 3) != 0) return E_INVALIDARG;
  const bool interlaced = qk::YUV420Interlaced(fieldOrder);
  for (int r = 0; r < h / 2; ++r) {
    const qk::YUV420RowPair c = qk::YUV420BlendChromaRows(r, h, interlaced);
    const BYTE* y0 = yp + 2 * r * yPitch;
    const BYTE* y1 = y0 + yPitch;
    const BYTE *u0 = up + c.a * uPitch, *u1 = up + c.b * uPitch;
    const BYTE *v0 = vp + c.a * vPitch, *v1 = vp + c.b * vPitch;
    BYTE* out = dst + r * dstStride;
    for (INT_PTR x = 0; x < w / 4; ++x) {
      int sum = 0;
      for (INT_PTR i = 4 * x; i < 4 * x + 4; ++i) sum += y0[i] + y1[i];
      const int u = u0[2 * x] + u0[2 * x + 1] + u1[2 * x] + u1[2 * x + 1];
      const int v = v0[2 * x] + v0[2 * x + 1] + v1[2 * x] + v1[2 * x + 1];
      // Eight luma samples and four chroma samples: 4 * 2^(14 - 13) = 8 = 2^3.
      I420PutPixel(out + 4 * x, m, u, v, sum, 4, 13, 3);
    }
  }
  return S_OK;
}

// Any non-negative size: whole 4 x 4 blocks only; the field order plays no part, since chroma
// rows 2r and 2r + 1 belong to luma rows 4r to 4r + 3 under either pairing.
HRESULT PlainQuarterBlend(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch, const BYTE* up,
                          INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int, const tQKYUVCOLORMATRIXEX* m) {
  // Evenness is not required here, because the loop bounds drop incomplete blocks.
  if (w < 0 || h < 0) return E_INVALIDARG;
  // A height of 7 gives 6 / 4 = 1 output row and luma rows 4 to 6 are never read. A width or
  // height below 4 writes nothing and still returns S_OK.
  for (int r = 0; r < (h & ~1) / 4; ++r) {
    const BYTE* y0 = yp + 4 * r * yPitch;
    const BYTE *u0 = up + 2 * r * uPitch, *u1 = u0 + uPitch;
    const BYTE *v0 = vp + 2 * r * vPitch, *v1 = v0 + vPitch;
    BYTE* out = dst + r * dstStride;
    for (INT_PTR x = 0; x < (w & ~3) / 4; ++x) {
      int sum = 0;
      for (int k = 0; k < 4; ++k) {
        const BYTE* y = y0 + k * yPitch + 4 * x;
        sum += y[0] + y[1] + y[2] + y[3];
      }
      const int u = u0[2 * x] + u0[2 * x + 1] + u1[2 * x] + u1[2 * x + 1];
      const int v = v0[2 * x] + v0[2 * x + 1] + v1[2 * x] + v1[2 * x + 1];
      // Sixteen luma samples and four chroma samples: 4 * 2^(14 - 12) = 16 = 2^4.
      I420PutPixel(out + 4 * x, m, u, v, sum, 4, 12, 4);
    }
  }
  return S_OK;
}

// Full size on the row kernels of a vector level (qkyuvrows.h), one luma row with its chroma row
// at a time.
HRESULT RowsFull(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch, const BYTE* up,
                 INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder, const tQKYUVCOLORMATRIXEX* m,
                 qk::yuvrows::I420Row rowFn) {
  if (!I420EvenSize(w, h)) return E_INVALIDARG;
  // The constants depend only on the matrix, so they are built once per frame and shared by every
  // row call.
  const qk::yuvrows::I420Consts k = qk::yuvrows::I420ConstsOf(*m);
  const bool interlaced = qk::YUV420Interlaced(fieldOrder);
  for (int j = 0; j < h / 2; ++j) {
    const qk::YUV420RowPair pair = qk::YUV420PairOfChromaRow(j, h, interlaced);
    // The kernel receives the full width in one call and has to deal with leftover columns itself;
    // nothing here finishes a row after it.
    for (int row : {pair.a, pair.b}) rowFn(yp + row * yPitch, up + j * uPitch, vp + j * vPitch, dst + row * dstStride, w, k);
  }
  return S_OK;
}

// The full-size slot where SSE2 runs: the row kernels of the highest vector level that runs now,
// from AVX2 up, else the SSE2 function.
HRESULT VectorFull(int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch, const BYTE* up,
                   INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder, const tQKYUVCOLORMATRIXEX* m) {
  // The level is asked for on every call and not stored in the slot, so a different answer from
  // Chosen takes effect at the next frame without a new selection.
  const int level = qk::yuvrows::Chosen();
  // Relies on the level numbers rising with capability, so a new level must be numbered in that
  // order.
  if (level >= qk::yuvrows::kAvx2)
    return RowsFull(w, h, dst, dstStride, yp, yPitch, up, uPitch, vp, vPitch, fieldOrder, m,
                    qk::yuvrows::At(level).i420);
  return qk::YUV420Sse2Rows().full(w, h, dst, dstStride, yp, yPitch, up, uPitch, vp, vPitch, fieldOrder, m);
}

// The order must follow the fields of YUV420Rows. All five functions have the same signature, so a
// swapped pair would compile and produce the wrong output size.
constexpr qk::YUV420Rows kPlainRows = {PlainFull, PlainHalfHorz, PlainHalfBlend, PlainQuarterHorzHalfVert,
                                       PlainQuarterBlend};

// The slots: written before the flag is published, read after it is seen.
std::atomic<qk::YUV420RowFn> gFull{nullptr}, gHalfHorz{nullptr}, gHalfBlend{nullptr}, gQuarterHorzHalfVert{nullptr},
    gQuarterBlend{nullptr};
// Guards the five slots as a group: a thread that reads true with acquire order also sees the slot
// values stored before it.
std::atomic<bool> gSelected{false};

using SlotPtr = std::atomic<qk::YUV420RowFn>*;

// Chooses the functions, takes the matrix of the frame and runs one slot.
HRESULT I420RunSlot(SlotPtr slot, int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch,
                    const BYTE* up, INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, int fieldOrder, DWORD colorSpace) {
  QkYUV420_SelectCPU();
  const tQKYUVCOLORMATRIXEX* m = QkYUV_GetColorMatrixEx(colorSpace, w, h);
  // A relaxed load is enough, since the acquire or the stores inside QkYUV420_SelectCPU already
  // come before it on this thread. The size checks happen in the function called.
  return slot->load(std::memory_order_relaxed)(w, h, dst, dstStride, yp, yPitch, up, uPitch, vp, vPitch, fieldOrder, m);
}

// An interlaced frame's first field: the even luma and chroma rows as a progressive frame of half
// the height.
HRESULT I420RunFirstField(SlotPtr slot, int w, int h, BYTE* dst, INT_PTR dstStride, const BYTE* yp, INT_PTR yPitch,
                          const BYTE* up, INT_PTR uPitch, const BYTE* vp, INT_PTR vPitch, DWORD colorSpace) {
  QkYUV420_SelectCPU();
  // The lookup gets the height of the whole frame, not of the field, so a choice based on picture
  // size is the same as for the other decoders.
  const tQKYUVCOLORMATRIXEX* m = QkYUV_GetColorMatrixEx(colorSpace, w, h);
  // Field order 0 keeps the slot from pairing the rows as interlaced a second time. A frame height
  // of 6 leaves a field of 3 rows, which the slot functions used here refuse as odd.
  return slot->load(std::memory_order_relaxed)(w, h / 2, dst, dstStride, yp, 2 * yPitch, up, 2 * uPitch, vp, 2 * vPitch,
                                               0, m);
}

}  // namespace

qk::YUV420RowPair qk::YUV420PairOfChromaRow(int j, int h, bool interlaced) {
  if (!interlaced) return {2 * j, 2 * j + 1};
  // Counts the chroma rows that form complete pairs, one row from each field. When h / 2 is odd,
  // the last chroma row has no partner.
  const int fieldRows = (h / 2) & ~1;
  // At height 6, j = 2 takes this branch and gets luma rows 4 and 5. The formula below would give
  // 4 and 6, and row 6 lies outside the frame.
  if (j >= fieldRows) return {h - 2, h - 1};
  const int k = j / 2;
  // Even chroma rows belong to the first field and odd ones to the second: j = 2 gives luma rows 4
  // and 6, j = 3 gives 5 and 7.
  return (j & 1) ? YUV420RowPair{4 * k + 1, 4 * k + 3} : YUV420RowPair{4 * k, 4 * k + 2};
}

qk::YUV420RowPair qk::YUV420BlendChromaRows(int r, int h, bool interlaced) {
  if (!interlaced) return {r, r};
  // Output rows 2 and 3 both round to c = 2, so two neighbouring output rows average the same
  // chroma rows, 2 and 3.
  const int c = r & ~1;
  // At height 6 there are three chroma rows; output row 2 would need row 3, so it uses row 2
  // twice.
  if (c + 1 >= h / 2) return {h / 2 - 1, h / 2 - 1};
  return {c, c + 1};
}

// Independent of the processor choice: the SSE2 functions call these for the leftmost columns that
// do not fill a step of eight.
const qk::YUV420Rows& qk::YUV420PlainRows() { return kPlainRows; }

// Returns a copy of the slots. Its full entry may be VectorFull, which still picks its vector
// level at each call.
qk::YUV420Rows qk::YUV420SelectedRows() {
  QkYUV420_SelectCPU();
  return {gFull.load(), gHalfHorz.load(), gHalfBlend.load(), gQuarterHorzHalfVert.load(), gQuarterBlend.load()};
}

// Takes no lock. Threads that arrive together may each store the slots, which works as long as
// QkGetCPUSupport gives them the same answer.
void QkYUV420_SelectCPU() {
  if (gSelected.load(std::memory_order_acquire)) return;
  const bool sse2 = QkGetCPUSupport(QKCPU_SSE2) != 0;
  const qk::YUV420Rows& rows = sse2 ? qk::YUV420Sse2Rows() : kPlainRows;
  // The full-size slot is the only one with row kernels above SSE2, so it gets the dispatching
  // wrapper; the other four come straight from the table.
  gFull.store(sse2 ? VectorFull : rows.full, std::memory_order_relaxed);
  gHalfHorz.store(rows.halfHorz, std::memory_order_relaxed);
  gHalfBlend.store(rows.halfBlend, std::memory_order_relaxed);
  gQuarterHorzHalfVert.store(rows.quarterHorzHalfVert, std::memory_order_relaxed);
  gQuarterBlend.store(rows.quarterBlend, std::memory_order_relaxed);
  // Must stay the last store: if it came earlier, another thread could skip the selection and call
  // a null slot.
  gSelected.store(true, std::memory_order_release);
}

HRESULT QkYUV420ToRGBA(int width, int height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane, INT_PTR yPitch,
                       const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane, INT_PTR vPitch, int fieldOrder,
                       DWORD colorSpace) {
  return I420RunSlot(&gFull, width, height, dst, dstStride, yPlane, yPitch, uPlane, uPitch, vPlane, vPitch, fieldOrder,
                     colorSpace);
}

HRESULT QkYUV420ToRGBA_HalfHorz(int width, int height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane, INT_PTR yPitch,
                                const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane, INT_PTR vPitch, int fieldOrder,
                                DWORD colorSpace) {
  return I420RunSlot(&gHalfHorz, width, height, dst, dstStride, yPlane, yPitch, uPlane, uPitch, vPlane, vPitch,
                     fieldOrder, colorSpace);
}

HRESULT QkYUV420ToRGBA_Half_BlendFields(int width, int height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane,
                                        INT_PTR yPitch, const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane,
                                        INT_PTR vPitch, int fieldOrder, DWORD colorSpace) {
  return I420RunSlot(&gHalfBlend, width, height, dst, dstStride, yPlane, yPitch, uPlane, uPitch, vPlane, vPitch,
                     fieldOrder, colorSpace);
}

HRESULT QkYUV420ToRGBA_QuarterHorz_HalfVert_BlendFields(int width, int height, BYTE* dst, INT_PTR dstStride,
                                                        const BYTE* yPlane, INT_PTR yPitch, const BYTE* uPlane,
                                                        INT_PTR uPitch, const BYTE* vPlane, INT_PTR vPitch,
                                                        int fieldOrder, DWORD colorSpace) {
  return I420RunSlot(&gQuarterHorzHalfVert, width, height, dst, dstStride, yPlane, yPitch, uPlane, uPitch, vPlane,
                     vPitch, fieldOrder, colorSpace);
}

// The field order is passed along only because all slots share one signature; the quarter-size
// functions do not use it.
HRESULT QkYUV420ToRGBA_Quarter_BlendFields(int width, int height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane,
                                           INT_PTR yPitch, const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane,
                                           INT_PTR vPitch, int fieldOrder, DWORD colorSpace) {
  return I420RunSlot(&gQuarterBlend, width, height, dst, dstStride, yPlane, yPitch, uPlane, uPitch, vPlane, vPitch,
                     fieldOrder, colorSpace);
}

HRESULT QkYUV420ToRGBA_Half(int width, int height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane, INT_PTR yPitch,
                            const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane, INT_PTR vPitch, int fieldOrder,
                            DWORD colorSpace) {
  // One field already has half the rows, so only the width is still to be halved, and no samples
  // of the two fields are mixed.
  if (qk::YUV420Interlaced(fieldOrder))
    return I420RunFirstField(&gHalfHorz, width, height, dst, dstStride, yPlane, yPitch, uPlane, uPitch, vPlane, vPitch,
                             colorSpace);
  return I420RunSlot(&gHalfBlend, width, height, dst, dstStride, yPlane, yPitch, uPlane, uPitch, vPlane, vPitch,
                     fieldOrder, colorSpace);
}

HRESULT QkYUV420ToRGBA_Quarter(int width, int height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane, INT_PTR yPitch,
                               const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane, INT_PTR vPitch, int fieldOrder,
                               DWORD colorSpace) {
  // A 720 x 480 interlaced frame becomes a 720 x 240 field and then 180 x 120. This branch needs a
  // width that is a multiple of 4, while the progressive one drops the extra columns.
  if (qk::YUV420Interlaced(fieldOrder))
    return I420RunFirstField(&gQuarterHorzHalfVert, width, height, dst, dstStride, yPlane, yPitch, uPlane, uPitch,
                             vPlane, vPitch, colorSpace);
  return I420RunSlot(&gQuarterBlend, width, height, dst, dstStride, yPlane, yPitch, uPlane, uPitch, vPlane, vPitch,
                     fieldOrder, colorSpace);
}
