// P010, PL10, P210, P410 and A410: the row bodies and table entries of their conversions to and
// from RGB bitmaps.
#include "image/yuv/qkyuvwords10.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/yuv/qkyuvpixel10.h"
#include "image/yuv/qkyuvrows.h"

namespace qk::words10 {

namespace {

// The order indexes kWords10Type, so a kind added or moved here needs the same change there.
enum Words10Kind { kP010, kPL10, kP210, kP410, kA410 };
constexpr int kWords10Type[5] = {69, 70, 71, 72, 76};
constexpr int kWords10Curve = 1024;

// Kinds with one chroma row for two luma rows; P210 interleaves its pairs too but has a chroma row
// for each luma row.
template <int K>
constexpr bool kWords10Is420 = K == kP010 || K == kPL10;
template <int K>
constexpr bool kWords10Planar = K == kP410 || K == kA410;

// The frame's plane record with what the bodies need beyond it. The row frame's yuvPlanes points
// at the first member.
struct Words10Planes {
  // Must stay first: the row bodies cast the address of this member back to Words10Planes, and a
  // member placed before it would shift every field they read.
  tQKYUVPLANES planes;
  int64_t alphaOffset;  // A410: the alpha plane follows Cr with Cr's geometry
  INT32 alphaPitch;
  INT32 chromaPairs;  // pairs that a chroma row holds
  INT32 chromaRows;   // rows that the chroma plane holds
};

// A record of the library's own layout holds whole pairs only, and (4:2:0) height / 2 chroma rows;
// any other record is taken to hold what the frame's size needs.
template <int K>
Words10Planes Words10Layout(const BITMAPINFOHEADER* header, const tQKYUVPLANES* planes) {
  // The counts set here are what the row bodies clamp against. P410 and A410 carry one chroma
  // sample per pixel and never read them.
  Words10Planes p{};
  p.planes = *planes;
  const INT32 w = header->biWidth, h = header->biHeight;
  // Widened before multiplying so that a tall frame cannot overflow 32 bits. With pitch2 3840 and
  // height 1080 the alpha plane starts 4147200 bytes after offset2.
  p.alphaOffset = int64_t(planes->offset2) + int64_t(planes->pitch2) * h;
  p.alphaPitch = planes->pitch2;
  // Rounds up, so width 5 gives 3 pairs; the 64-bit sum keeps the largest INT32 width from
  // overflowing.
  p.chromaPairs = INT32((int64_t(w) + 1) / 2);
  p.chromaRows = kWords10Is420<K> ? INT32((int64_t(h) + 1) / 2) : h;
  tQKYUVPLANES own;
  QkYUVImageBytesAndOffsets(header, &own);
  // The match is all or nothing: a record that differs in a single field keeps the rounded-up
  // counts.
  if (std::memcmp(&own, planes, sizeof own) == 0) {
    // Rounds down, so width 5 gives 2 pairs and width 1 gives none. The bodies then clamp to pair
    // -1, which Words10Pair answers with neutral terms.
    p.chromaPairs = w / 2;
    if (kWords10Is420<K>) p.chromaRows = h / 2;
  }
  return p;
}

// Returns a code from 0 to 1023 whichever end of the word holds it: 0x8000 in P010 and 0x0200 in
// PL10 both read as 512. The memcpy makes the read valid at any byte address.
template <int K>
inline int Words10Read(const BYTE* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return K == kPL10 ? (v & 0x3FF) : (v >> 6);
}
// The code must lie in 0 to 1023. Shifted by 6, 1023 becomes 65472 and still fits the word, while
// 1024 would wrap to 0.
template <int K>
inline void Words10Write(BYTE* p, int code) {
  const uint16_t v = uint16_t(K == kPL10 ? code : code << 6);
  std::memcpy(p, &v, 2);
}
// Alpha uses the full 16 bits, so it is neither shifted nor masked like the samples.
inline int Words10Alpha(const BYTE* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The terms of chroma pair `pair` of a chroma row; neutral where the planes hold none.
template <int K>
inline pixel10::Terms Words10Pair(const QkYUVRowFrame& f, const BYTE* c, INT32 pair) {
  // A null row means that the chroma plane has no rows, and a negative pair that a row has no
  // pairs; both come from clamping to a count of 0, less one.
  if (!c || pair < 0) return pixel10::NeutralTerms();
  const BYTE* p = c + 4 * int64_t(pair);
  return pixel10::ChromaTerms10(f.decode, Words10Read<K>(p), Words10Read<K>(p + 2));
}

// Width and height in the row frame are those of the output; multiplying by step gives the
// position in the source. Full-size 8-bit output goes through the processor's row kernel, except
// for P410 and A410, and everything else is stored pixel by pixel with PutPixel. Each work item
// writes only its own output rows, so the team may run them in any order.
template <int K, int kStore>
void Words10DecodeRows(const QkYUVRowFrame* frame) {
  const QkYUVRowFrame& f = *frame;
  const Words10Planes& ext = *reinterpret_cast<const Words10Planes*>(f.yuvPlanes);
  const tQKYUVPLANES& pl = ext.planes;
  const INT32 w = f.width, h = f.height, step = f.step;
  if constexpr (kStore == pixel10::kStore8 && kWords10Is420<K>) {
    if (step == 1) {
      // 8-bit at full size: the two rows of each chroma row through the row kernel of the
      // processor's level.
      const yuvrows::Words10Row kernel = yuvrows::Current().words10;
      // One item per pair of rows, rounded up: height 5 gives 3 items, the last with a single luma
      // row.
      rowteam::Each(int64_t(INT32((int64_t(h) + 1) / 2)), true, [&](int64_t at) {
        const INT32 j = INT32(at);
        const INT32 r = 2 * j;
        // With height 5 in the library's own layout there are 2 chroma rows, so the last item (j =
        // 2) reuses row 1. With height 1 there are none, the result is -1 and the kernel gets a
        // null chroma row.
        const INT32 chromaRow = std::min(j, ext.chromaRows - 1);
        const BYTE* c = chromaRow >= 0 ? f.yuvBits + pl.offset1 + int64_t(chromaRow) * pl.pitch1 : nullptr;
        const bool two = r + 1 < h;
        const yuvrows::LumaRows rows = {
            {f.yuvBits + int64_t(r) * pl.pitch0, two ? f.yuvBits + int64_t(r + 1) * pl.pitch0 : nullptr},
            {yuvframe::RgbRow(f, r), two ? yuvframe::RgbRow(f, r + 1) : nullptr},
            two ? 2 : 1,
            -2 * int64_t(f.rgbStride),  // the next pair's rows, below these in the bottom-up bitmap
            2 * int64_t(pl.pitch0),
            int64_t(pl.pitch1),
            0};
        kernel(rows, c, ext.chromaPairs, w, K == kPL10, f.decode);
      }, yuvframe::MinTeamRows(f.width));
      return;
    }
  }
  rowteam::Each(int64_t(h), true, [&](int64_t at) {
    const INT32 r = INT32(at);
    const int64_t row = int64_t(r) * step;
    const BYTE* y = f.yuvBits + row * pl.pitch0;
    BYTE* d = yuvframe::RgbRow(f, r);
    if constexpr (kWords10Planar<K>) {
      const BYTE* cb = f.yuvBits + pl.offset1 + row * pl.pitch1;
      const BYTE* cr = f.yuvBits + pl.offset2 + row * pl.pitch2;
      const BYTE* a = K == kA410 ? f.yuvBits + ext.alphaOffset + row * ext.alphaPitch : nullptr;
      for (INT32 x = 0; x < w; ++x) {
        // Byte offset of a 2-byte word in the source row: output pixel 3 at step 4 reads pixel 12,
        // at byte 24. It hides the row index of the same name.
        const int64_t at = 2 * int64_t(x) * step;
        const pixel10::Terms t = pixel10::ChromaTerms10(f.decode, Words10Read<K>(cb + at), Words10Read<K>(cr + at));
        // Only A410 hands over a stored alpha; P410 passes -1 in its place.
        pixel10::PutPixel<kStore>(d, x, Words10Read<K>(y + at), t, f, K == kA410 ? Words10Alpha(a + at) : -1);
      }
    } else {
      // 4:2:0 reduced sizes take chroma row (r / 2) * step: output rows 2k and 2k + 1 share one.
      int64_t chromaRow = kWords10Is420<K> ? int64_t(r / 2) * step : row;
      // Needed where the plane has fewer rows than the frame calls for; a 4:2:0 plane without rows
      // gives -1 and so a null pointer below.
      chromaRow = std::min<int64_t>(chromaRow, int64_t(ext.chromaRows) - 1);
      const BYTE* c = chromaRow >= 0 ? f.yuvBits + pl.offset1 + chromaRow * pl.pitch1 : nullptr;
      // Only P210 gets here, as the 4:2:0 kinds have already returned at this store and size. The
      // kernel is given one row at a time, with null second rows, because every P210 row has its
      // own chroma.
      if (kStore == pixel10::kStore8 && step == 1) {
        yuvrows::Current().words10({{y, nullptr}, {d, nullptr}, 1, -int64_t(f.rgbStride), int64_t(pl.pitch0), 0, 0}, c, ext.chromaPairs, w, K == kPL10, f.decode);
      } else if (step == 1) {
        INT32 x = 0;
        // Takes whole pairs only, so x / 2 stays below w / 2 and needs no clamp. Width 5 handles
        // pixels 0 to 3 here and leaves pixel 4.
        for (; x + 1 < w; x += 2) {
          const pixel10::Terms t = Words10Pair<K>(f, c, x / 2);
          pixel10::PutPixel<kStore>(d, x, Words10Read<K>(y + 2 * int64_t(x)), t, f);
          pixel10::PutPixel<kStore>(d, x + 1, Words10Read<K>(y + 2 * int64_t(x) + 2), t, f);
        }
        if (x < w) {
          // For width 5, pixel 4 wants pair 2. If the plane holds only 2 pairs it takes pair 1,
          // and if it holds 3 it takes its own.
          const pixel10::Terms t = Words10Pair<K>(f, c, std::min(x / 2, ext.chromaPairs - 1));
          pixel10::PutPixel<kStore>(d, x, Words10Read<K>(y + 2 * int64_t(x)), t, f);
        }
      } else {
        for (INT32 x = 0; x < w; ++x) {
          // The step is even here, so the source column is the first pixel of its pair: x = 3 at
          // step 4 reads column 12 and pair 6.
          const int64_t at = int64_t(x) * step;
          pixel10::PutPixel<kStore>(d, x, Words10Read<K>(y + 2 * at), Words10Pair<K>(f, c, INT32(at / 2)), f);
        }
      }
    }
  }, yuvframe::MinTeamRows(f.width));
}

// P210 alone sets the second template argument of LumaCode10; the other kinds share one form.
template <int K, bool kFloat>
inline int Words10Luma(const QkYUVEncodeLevels& l, const pixel10::Rgb& p, float dither) {
  return pixel10::LumaCode10<kFloat, K == kP210>(l, p, dither);
}

// Encoding has no reduced sizes, so bitmap and frame rows match one to one. Dither is looked up by
// row and column, not by team member, so the split of the work does not change which entry a pixel
// asks for.
template <int K, bool kFloat, bool kCurve>
void Words10EncodeRows(const QkYUVRowFrame* frame) {
  const QkYUVRowFrame& f = *frame;
  const Words10Planes& ext = *reinterpret_cast<const Words10Planes*>(f.yuvPlanes);
  const tQKYUVPLANES& pl = ext.planes;
  const QkYUVEncodeLevels& l = f.encode;
  const INT32 w = f.width, h = f.height;
  rowteam::Each(int64_t(h), true, [&](int64_t at) {
    const INT32 r = INT32(at);
    const BYTE* s = yuvframe::RgbRow(f, r);
    BYTE* y = f.yuvBits + int64_t(r) * pl.pitch0;
    if constexpr (kWords10Planar<K>) {
      BYTE* cb = f.yuvBits + pl.offset1 + int64_t(r) * pl.pitch1;
      BYTE* cr = f.yuvBits + pl.offset2 + int64_t(r) * pl.pitch2;
      for (INT32 x = 0; x < w; ++x) {
        const pixel10::Rgb p = pixel10::GetPixel<kFloat, kCurve>(s, x, f);
        const float dither = yuvframe::Dither(r, x);
        const int64_t at = 2 * int64_t(x);
        Words10Write<K>(y + at, Words10Luma<K, kFloat>(l, p, dither));
        Words10Write<K>(cb + at, pixel10::CbCode(l, p, dither));
        Words10Write<K>(cr + at, pixel10::CrCode(l, p, dither));
      }
    } else {
      // 4:2:0: of the two rows of a chroma row, the lower one (or a last row alone) writes it, so
      // that no two members of the team write the same chroma.
      const INT32 chromaRow = kWords10Is420<K> ? r / 2 : r;
      // For height 5, rows 1 and 3 write chroma rows 0 and 1, and row 4 writes chroma row 2 only
      // if the plane has it. Without the last test the library's own layout, with 2 rows here,
      // would be written past its chroma plane.
      const bool chroma = (!kWords10Is420<K> || (r & 1) || r == h - 1) && chromaRow < ext.chromaRows;
      BYTE* c = f.yuvBits + pl.offset1 + int64_t(chromaRow) * pl.pitch1;
      INT32 x = 0;
      for (; x + 1 < w; x += 2) {
        const pixel10::Rgb p0 = pixel10::GetPixel<kFloat, kCurve>(s, x, f);
        const pixel10::Rgb p1 = pixel10::GetPixel<kFloat, kCurve>(s, x + 1, f);
        Words10Write<K>(y + 2 * int64_t(x), Words10Luma<K, kFloat>(l, p0, yuvframe::Dither(r, x)));
        Words10Write<K>(y + 2 * int64_t(x) + 2, Words10Luma<K, kFloat>(l, p1, yuvframe::Dither(r, x + 1)));
        if (chroma) {
          // Indexed by pair rather than pixel, and shared by both codes of the pair.
          const float dc = yuvframe::Dither(r, x / 2);
          // As x is even, 2 * x equals 4 bytes per pair: x = 6 is pair 3 at byte 12. Cb comes
          // first and Cr two bytes later.
          Words10Write<K>(c + 2 * int64_t(x), pixel10::CbCode(l, p0, p1, dc));
          Words10Write<K>(c + 2 * int64_t(x) + 2, pixel10::CrCode(l, p0, p1, dc));
        }
      }
      if (x < w) {
        // The lone last pixel of an odd width stands for both pixels of its pair.
        const pixel10::Rgb p = pixel10::GetPixel<kFloat, kCurve>(s, x, f);
        Words10Write<K>(y + 2 * int64_t(x), Words10Luma<K, kFloat>(l, p, yuvframe::Dither(r, x)));
        // Luma is written regardless, but chroma only if the row has room: for width 5 this is
        // pair 2, which a row of 2 pairs lacks.
        if (chroma && x / 2 < ext.chromaPairs) {
          const float dc = yuvframe::Dither(r, x / 2);
          Words10Write<K>(c + 2 * int64_t(x), pixel10::CbCode(l, p, p, dc));
          Words10Write<K>(c + 2 * int64_t(x) + 2, pixel10::CrCode(l, p, p, dc));
        }
      }
    }
  }, yuvframe::MinTeamRows(f.width));
}

template <int K, bool kFloat>
HRESULT Words10Decode(double gamma, BYTE* rgbBits, INT32 rgbStride, const BITMAPINFOHEADER* yuvHeader,
                      const BYTE* yuvBits, const tQKYUVPLANES* yuvPlanes, const tQKYUVINFO* yuvInfo, INT32 variant) {
  // The frame is handed a pointer into this local record, so it is valid only until this call
  // returns.
  const Words10Planes ext = Words10Layout<K>(yuvHeader, yuvPlanes);
  if (kFloat) {
    return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, &ext.planes, gamma, rgbBits, rgbStride, variant,
                            kWords10Type[K], true, kWords10Curve, Words10DecodeRows<K, pixel10::kStoreFloat>,
                            Words10DecodeRows<K, pixel10::kStoreCurve>);
  }
  // The 8-bit path has no curve body, hence the null; the float path supplies both.
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, &ext.planes, gamma, rgbBits, rgbStride, variant, kWords10Type[K],
                          false, kWords10Curve, Words10DecodeRows<K, pixel10::kStore8>, nullptr);
}

template <int K, bool kFloat>
HRESULT Words10Encode(const BITMAPINFOHEADER* yuvHeader, BYTE* yuvBits, const tQKYUVPLANES* yuvPlanes,
                      const tQKYUVINFO* yuvInfo, double gamma, const BYTE* rgbBits, INT32 rgbStride,
                      BYTE studioLevels) {
  const Words10Planes ext = Words10Layout<K>(yuvHeader, yuvPlanes);
  if (kFloat) {
    return yuvframe::Encode(yuvHeader, yuvInfo, yuvBits, &ext.planes, gamma, rgbBits, rgbStride, studioLevels,
                            kWords10Type[K], true, kWords10Curve, Words10EncodeRows<K, true, false>,
                            Words10EncodeRows<K, true, true>);
  }
  return yuvframe::Encode(yuvHeader, yuvInfo, yuvBits, &ext.planes, gamma, rgbBits, rgbStride, studioLevels,
                          kWords10Type[K], false, kWords10Curve, Words10EncodeRows<K, false, false>, nullptr);
}

}  // namespace

// Gives each entry the common table signature. The unnamed parameters, the bitmap header and the
// flags, are ignored.
#define QK_WORDS10_DECODE(name, kind, isFloat)                                                                       \
  HRESULT name(const BITMAPINFOHEADER*, double gamma, BYTE* rgbBits, INT32 rgbStride,                                \
               const BITMAPINFOHEADER* yuvHeader, const BYTE* yuvBits, const tQKYUVPLANES* yuvPlanes,                \
               const tQKYUVINFO* yuvInfo, INT32 variant, DWORD) {                                                    \
    return Words10Decode<kind, isFloat>(gamma, rgbBits, rgbStride, yuvHeader, yuvBits, yuvPlanes, yuvInfo, variant); \
  }
#define QK_WORDS10_ENCODE(name, kind, isFloat)                                                                         \
  HRESULT name(const BITMAPINFOHEADER* yuvHeader, BYTE* yuvBits, const tQKYUVPLANES* yuvPlanes,                        \
               const tQKYUVINFO* yuvInfo, const BITMAPINFOHEADER*, double gamma, const BYTE* rgbBits, INT32 rgbStride, \
               INT32, DWORD, BYTE studioLevels) {                                                                      \
    return Words10Encode<kind, isFloat>(yuvHeader, yuvBits, yuvPlanes, yuvInfo, gamma, rgbBits, rgbStride,             \
                                        studioLevels);                                                                 \
  }

// A410 has decode entries only.
QK_WORDS10_DECODE(P010ToBGRA8, kP010, false)
QK_WORDS10_DECODE(P010ToFloat, kP010, true)
QK_WORDS10_DECODE(PL10ToBGRA8, kPL10, false)
QK_WORDS10_DECODE(PL10ToFloat, kPL10, true)
QK_WORDS10_DECODE(P210ToBGRA8, kP210, false)
QK_WORDS10_DECODE(P210ToFloat, kP210, true)
QK_WORDS10_DECODE(P410ToBGRA8, kP410, false)
QK_WORDS10_DECODE(P410ToFloat, kP410, true)
QK_WORDS10_DECODE(A410ToBGRA8, kA410, false)
QK_WORDS10_DECODE(A410ToFloat, kA410, true)
QK_WORDS10_ENCODE(BGRA8ToP010, kP010, false)
QK_WORDS10_ENCODE(FloatToP010, kP010, true)
QK_WORDS10_ENCODE(BGRA8ToPL10, kPL10, false)
QK_WORDS10_ENCODE(FloatToPL10, kPL10, true)
QK_WORDS10_ENCODE(BGRA8ToP210, kP210, false)
QK_WORDS10_ENCODE(FloatToP210, kP210, true)
QK_WORDS10_ENCODE(BGRA8ToP410, kP410, false)
QK_WORDS10_ENCODE(FloatToP410, kP410, true)

#undef QK_WORDS10_DECODE
#undef QK_WORDS10_ENCODE

}  // namespace qk::words10
