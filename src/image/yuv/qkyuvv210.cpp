// v210: the row bodies and table entries of its conversions to and from RGB bitmaps.
#include "image/yuv/qkyuvv210.h"

#include <cstdint>
#include <cstring>

#include "image/yuv/qkyuvpixel10.h"

namespace qk::v210 {

namespace {

constexpr int kTypeV210 = 68;
constexpr int kV210Curve = 1024;

// Where each sample of a group sits: word and shift of Y0..Y5, and of Cb and Cr of pairs 0..2.
struct V210Field {
  int word, shift;
};
// Together with the chroma tables these twelve fields fill bits 0 to 29 of the four words without
// overlap. The encoder depends on that, since it ORs codes into the words through the same tables
// the decoder reads.
constexpr V210Field kV210Luma[6] = {{0, 10}, {1, 0}, {1, 20}, {2, 10}, {3, 0}, {3, 20}};
constexpr V210Field kV210Cb[3] = {{0, 0}, {1, 10}, {2, 20}};
constexpr V210Field kV210Cr[3] = {{0, 20}, {2, 0}, {3, 10}};

// One 16-byte group, six pixels, copied into four words. The memcpy lets p have any alignment. The
// words keep the byte order of the machine, so the shifts in the tables assume a little-endian
// one.
struct V210Group {
  uint32_t w[4];
  explicit V210Group(const BYTE* p) { std::memcpy(w, p, 16); }
  // The mask drops the neighbouring fields and bits 30 and 31, so the result is always 0 to 1023.
  int Get(V210Field f) const { return int((w[f.word] >> f.shift) & 0x3FF); }
};

// The chroma part of the conversion depends only on the pair, so it is worked out once here and
// reused for both of its pixels.
inline pixel10::Terms V210PairTerms(const QkYUVDecodeLevels& l, const V210Group& g, int pair) {
  return pixel10::ChromaTerms10(l, g.Get(kV210Cb[pair]), g.Get(kV210Cr[pair]));
}

// Pixels 0 to count - 1 of one group, each with the chroma of its pair.
template <int kStore>
inline void V210DecodeGroup(BYTE* d, INT32 x, const BYTE* s, int count, const QkYUVRowFrame& f) {
  // All 16 bytes are read whatever count is, so even a group with one visible pixel must be there
  // in full.
  const V210Group g(s);
  for (int pair = 0; pair < 3 && 2 * pair < count; ++pair) {
    const pixel10::Terms t = V210PairTerms(f.decode, g, pair);
    pixel10::PutPixel<kStore>(d, x + 2 * pair, g.Get(kV210Luma[2 * pair]), t, f);
    // With an odd count the last pair has only its first pixel: for count 5, pair 2 writes pixel 4
    // and leaves pixel 5 alone, which would lie past the end of the output row.
    if (2 * pair + 1 < count) pixel10::PutPixel<kStore>(d, x + 2 * pair + 1, g.Get(kV210Luma[2 * pair + 1]), t, f);
  }
}

template <int kStore>
void V210DecodeFull(const QkYUVRowFrame& f) {
  // Whole groups cover the width rounded down to a multiple of 6. A width of 1280 gives 1278, or
  // 213 groups, and leaves two pixels for the partial group.
  const INT32 w = f.width, h = f.height, groupWidth = (w / 6) * 6;
  // Each row finds its own pointers from its index and carries nothing over from another row, so
  // the rows don't depend on the order in which they run.
  rowteam::Each(int64_t(h), true, [&](int64_t at) {
    const INT32 r = INT32(at);
    const BYTE* s = yuvframe::YuvRow(f, r);
    BYTE* d = yuvframe::RgbRow(f, r);
    INT32 x = 0;
    for (; x < groupWidth; x += 6, s += 16) V210DecodeGroup<kStore>(d, x, s, 6, f);
    // The loop has already moved s to the partial group, so only the count of 1 to 5 pixels
    // differs from a full one.
    if (x < w) V210DecodeGroup<kStore>(d, x, s, int(w - x), f);
  }, yuvframe::MinTeamRows(f.width));
}

// Output j (0 to 2) of a block of kStep / 2 groups: the frame pixel j * kStep of the block, which
// is always the first pixel of a pair.
template <int kStore, int kStep>
inline void V210DecodeSample(BYTE* d, INT32 x, const BYTE* block, int j, const QkYUVRowFrame& f) {
  // As kStep is 2, 4 or 8, pixel is even and 2 * k is its luma index within its group. With kStep
  // 4 and j 2, pixel is 8: group 1, k 1, so Y2 is read with the chroma of pair 1.
  const int pixel = j * kStep, k = (pixel % 6) / 2;
  const V210Group g(block + 16 * (pixel / 6));
  pixel10::PutPixel<kStore>(d, x, g.Get(kV210Luma[2 * k]), V210PairTerms(f.decode, g, k), f);
}

template <int kStore, int kStep>
void V210DecodeReduced(const QkYUVRowFrame& f) {
  // Three outputs span 3 * kStep source pixels, which is kStep / 2 whole groups: 16, 32 or 64
  // bytes for steps 2, 4 and 8. This is the shortest run after which the sample positions repeat.
  constexpr int kBlockBytes = 16 * kStep / 2;
  // The width counts output pixels here, not source pixels. Reduction picks single pixels without
  // averaging, and only the horizontal step is applied in this function; the source row comes from
  // YuvRow.
  const INT32 w = f.width, h = f.height, blockWidth = (w / 3) * 3;
  rowteam::Each(int64_t(h), true, [&](int64_t at) {
    const INT32 r = INT32(at);
    const BYTE* s = yuvframe::YuvRow(f, r);
    BYTE* d = yuvframe::RgbRow(f, r);
    INT32 x = 0;
    for (; x < blockWidth; x += 3, s += kBlockBytes) {
      V210DecodeSample<kStore, kStep>(d, x, s, 0, f);
      V210DecodeSample<kStore, kStep>(d, x + 1, s, 1, f);
      V210DecodeSample<kStore, kStep>(d, x + 2, s, 2, f);
    }
    // One or two outputs can remain, so sample 2 is never needed. Each call reads only the group
    // that holds its own pixel, not the whole block.
    if (x < w) V210DecodeSample<kStore, kStep>(d, x, s, 0, f);
    if (x + 1 < w) V210DecodeSample<kStore, kStep>(d, x + 1, s, 1, f);
  }, yuvframe::MinTeamRows(f.width));
}

// Pixels 0 to count - 1 of one group from source pixels x onwards of row r: every field the
// pixels give is set, every other one (and bits 30 and 31) is zero. A lone last pixel gives its
// pair its own chroma.
template <bool kFloat, bool kCurve>
inline void V210EncodeGroup(BYTE* o, const BYTE* s, INT32 x, INT32 r, int count, const QkYUVRowFrame& f) {
  const QkYUVEncodeLevels& l = f.encode;
  // The words must start at zero because put only ORs bits in; this also clears the fields of
  // pixels that a partial group lacks.
  uint32_t w[4] = {0, 0, 0, 0};
  // The code is not masked, so it must already lie in 0 to 1023; a larger or negative one would
  // spill into neighbouring fields.
  auto put = [&w](V210Field field, int code) { w[field.word] |= uint32_t(code) << field.shift; };
  for (int pair = 0; pair < 3 && 2 * pair < count; ++pair) {
    const INT32 x0 = x + 2 * pair;
    const pixel10::Rgb p0 = pixel10::GetPixel<kFloat, kCurve>(s, x0, f);
    // Repeating p0 for a lone last pixel avoids reading past the end of the source row and still
    // gives the chroma functions two inputs.
    const pixel10::Rgb p1 = 2 * pair + 1 < count ? pixel10::GetPixel<kFloat, kCurve>(s, x0 + 1, f) : p0;
    put(kV210Luma[2 * pair], pixel10::LumaCode10<kFloat>(l, p0, yuvframe::Dither(r, x0)));
    if (2 * pair + 1 < count)
      put(kV210Luma[2 * pair + 1], pixel10::LumaCode10<kFloat>(l, p1, yuvframe::Dither(r, x0 + 1)));
    // Chroma has one sample per pair, so its dither column is the pair index: x0 of 8 gives column
    // 4. Groups start at multiples of 6, so x0 is even and the division is exact. Cb and Cr share
    // the value.
    const float dc = yuvframe::Dither(r, x0 / 2);
    put(kV210Cb[pair], pixel10::CbCode(l, p0, p1, dc));
    put(kV210Cr[pair], pixel10::CrCode(l, p0, p1, dc));
  }
  // The full 16 bytes are written even for a single pixel, so the output row needs room for its
  // last group rounded up to six pixels.
  std::memcpy(o, w, 16);
}

template <bool kFloat, bool kCurve>
void V210EncodeRows(const QkYUVRowFrame& f) {
  // The same split as in V210DecodeFull, with the output advancing 16 bytes for each six source
  // pixels.
  const INT32 w = f.width, h = f.height, groupWidth = (w / 6) * 6;
  rowteam::Each(int64_t(h), true, [&](int64_t at) {
    const INT32 r = INT32(at);
    BYTE* o = yuvframe::YuvRow(f, r);
    const BYTE* s = yuvframe::RgbRow(f, r);
    INT32 x = 0;
    for (; x < groupWidth; x += 6, o += 16) V210EncodeGroup<kFloat, kCurve>(o, s, x, r, 6, f);
    // The partial group holds 1 to 5 pixels, and x still counts from the start of the row, which
    // keeps the dither columns in step with the full groups.
    if (x < w) V210EncodeGroup<kFloat, kCurve>(o, s, x, r, int(w - x), f);
  }, yuvframe::MinTeamRows(f.width));
}

}  // namespace

}  // namespace qk::v210

namespace qkv210 = qk::v210;

// These entries give each template instance a plain function that can be passed as a row body to
// yuvframe::Decode or Encode below. They dereference f without a test, so it must not be null.
QK_API void QkYUV_v210ToBGRA8_Rows(const QkYUVRowFrame* f) { qkv210::V210DecodeFull<qk::pixel10::kStore8>(*f); }
QK_API void QkYUV_v210ToBGRA8_HalfRows(const QkYUVRowFrame* f) {
  qkv210::V210DecodeReduced<qk::pixel10::kStore8, 2>(*f);
}
QK_API void QkYUV_v210ToBGRA8_QuarterRows(const QkYUVRowFrame* f) {
  qkv210::V210DecodeReduced<qk::pixel10::kStore8, 4>(*f);
}
QK_API void QkYUV_v210ToBGRA8_EighthRows(const QkYUVRowFrame* f) {
  qkv210::V210DecodeReduced<qk::pixel10::kStore8, 8>(*f);
}
QK_API void QkYUV_v210ToFloat_Rows(const QkYUVRowFrame* f) { qkv210::V210DecodeFull<qk::pixel10::kStoreFloat>(*f); }
QK_API void QkYUV_v210ToFloat_CurveRows(const QkYUVRowFrame* f) {
  qkv210::V210DecodeFull<qk::pixel10::kStoreCurve>(*f);
}
QK_API void QkYUV_v210ToFloat_HalfRows(const QkYUVRowFrame* f) {
  qkv210::V210DecodeReduced<qk::pixel10::kStoreFloat, 2>(*f);
}
QK_API void QkYUV_v210ToFloat_HalfCurveRows(const QkYUVRowFrame* f) {
  qkv210::V210DecodeReduced<qk::pixel10::kStoreCurve, 2>(*f);
}
QK_API void QkYUV_v210ToFloat_QuarterRows(const QkYUVRowFrame* f) {
  qkv210::V210DecodeReduced<qk::pixel10::kStoreFloat, 4>(*f);
}
QK_API void QkYUV_v210ToFloat_QuarterCurveRows(const QkYUVRowFrame* f) {
  qkv210::V210DecodeReduced<qk::pixel10::kStoreCurve, 4>(*f);
}
QK_API void QkYUV_v210ToFloat_EighthRows(const QkYUVRowFrame* f) {
  qkv210::V210DecodeReduced<qk::pixel10::kStoreFloat, 8>(*f);
}
QK_API void QkYUV_v210ToFloat_EighthCurveRows(const QkYUVRowFrame* f) {
  qkv210::V210DecodeReduced<qk::pixel10::kStoreCurve, 8>(*f);
}
// The arguments are kFloat and then kCurve. Only float sources have a curve body.
QK_API void QkYUV_BGRA8Tov210_Rows(const QkYUVRowFrame* f) { qkv210::V210EncodeRows<false, false>(*f); }
QK_API void QkYUV_FloatTov210_Rows(const QkYUVRowFrame* f) { qkv210::V210EncodeRows<true, false>(*f); }
QK_API void QkYUV_FloatTov210_CurveRows(const QkYUVRowFrame* f) { qkv210::V210EncodeRows<true, true>(*f); }

namespace qk::v210 {

// The unnamed parameters are ignored by every function that uses the list; they are there to keep
// one common signature.
#define QK_V210_DECODE_ARGS                                                                                  \
  const BITMAPINFOHEADER *, double gamma, BYTE *rgbBits, INT32 rgbStride, const BITMAPINFOHEADER *yuvHeader, \
      const BYTE *yuvBits, const tQKYUVPLANES *yuvPlanes, const tQKYUVINFO *yuvInfo, INT32 variant, DWORD
#define QK_V210_ENCODE_ARGS                                                                                   \
  const BITMAPINFOHEADER *yuvHeader, BYTE *yuvBits, const tQKYUVPLANES *yuvPlanes, const tQKYUVINFO *yuvInfo, \
      const BITMAPINFOHEADER *, double gamma, const BYTE *rgbBits, INT32 rgbStride, INT32, DWORD, BYTE studioLevels

// Full size passes 0 where the reduced sizes hand on the caller's variant. The last argument, the
// curve body, is null because there is none for 8-bit output.
HRESULT ToBGRA8Full(QK_V210_DECODE_ARGS) {
  (void)variant;
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, 0, kTypeV210, false,
                          kV210Curve, QkYUV_v210ToBGRA8_Rows, nullptr);
}
HRESULT ToBGRA8Half(QK_V210_DECODE_ARGS) {
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeV210, false,
                          kV210Curve, QkYUV_v210ToBGRA8_HalfRows, nullptr);
}
HRESULT ToBGRA8Quarter(QK_V210_DECODE_ARGS) {
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeV210, false,
                          kV210Curve, QkYUV_v210ToBGRA8_QuarterRows, nullptr);
}
HRESULT ToBGRA8Eighth(QK_V210_DECODE_ARGS) {
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeV210, false,
                          kV210Curve, QkYUV_v210ToBGRA8_EighthRows, nullptr);
}
// Float output supplies two row bodies, one plain and one with the curve, and both must have the
// same reduction step.
HRESULT ToFloatFull(QK_V210_DECODE_ARGS) {
  (void)variant;
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, 0, kTypeV210, true,
                          kV210Curve, QkYUV_v210ToFloat_Rows, QkYUV_v210ToFloat_CurveRows);
}
HRESULT ToFloatHalf(QK_V210_DECODE_ARGS) {
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeV210, true,
                          kV210Curve, QkYUV_v210ToFloat_HalfRows, QkYUV_v210ToFloat_HalfCurveRows);
}
HRESULT ToFloatQuarter(QK_V210_DECODE_ARGS) {
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeV210, true,
                          kV210Curve, QkYUV_v210ToFloat_QuarterRows, QkYUV_v210ToFloat_QuarterCurveRows);
}
HRESULT ToFloatEighth(QK_V210_DECODE_ARGS) {
  return yuvframe::Decode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, variant, kTypeV210, true,
                          kV210Curve, QkYUV_v210ToFloat_EighthRows, QkYUV_v210ToFloat_EighthCurveRows);
}
// studioLevels takes the place that variant has in the decoders' calls. As with 8-bit decoding,
// there is no curve body to pass.
HRESULT FromBGRA8(QK_V210_ENCODE_ARGS) {
  return yuvframe::Encode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, studioLevels, kTypeV210,
                          false, kV210Curve, QkYUV_BGRA8Tov210_Rows, nullptr);
}
HRESULT FromFloat(QK_V210_ENCODE_ARGS) {
  return yuvframe::Encode(yuvHeader, yuvInfo, yuvBits, yuvPlanes, gamma, rgbBits, rgbStride, studioLevels, kTypeV210,
                          true, kV210Curve, QkYUV_FloatTov210_Rows, QkYUV_FloatTov210_CurveRows);
}

#undef QK_V210_DECODE_ARGS
#undef QK_V210_ENCODE_ARGS

}  // namespace qk::v210
