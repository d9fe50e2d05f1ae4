// YUV-to-YUV repacking: plane copies, chroma (de)interleaving, 4:2:2 packing and the 10-bit
// packings. Offsets are computed in 64 bits; records are read as absolute values.
#include "image/yuv/qkyuvrepack.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/bitmap/qkrowteam.h"

namespace {

// Converts frames between YUV layouts through a few shared workers that the exported functions
// select. Signed plane records become a Planes value, from which every row address is computed as
// base plus offset plus row times pitch. Crop420 does the 4:2:0 crops and, started at 0, 0, the
// whole-frame conversions into I420. EachRow422 shares the rows of the v210 packing and unpacking
// out over a team, and DeepToI420 reduces the 10-bit frames. QkYUV_YUVToYUV picks a conversion by
// FourCC, while QkYUV_v210_TO_UYVY works without headers or records and so checks its own sizes.
// Conversions keep no state between calls; the one global pins the OpenMP runtime.
constexpr DWORD kI420 = QkMakeFourCC('I', '4', '2', '0');
constexpr DWORD kIYUV = QkMakeFourCC('I', 'Y', 'U', 'V');
constexpr DWORD kYV12 = QkMakeFourCC('Y', 'V', '1', '2');
constexpr DWORD kNV12 = QkMakeFourCC('N', 'V', '1', '2');
constexpr DWORD kUYVY = QkMakeFourCC('U', 'Y', 'V', 'Y');

// Widens before negating, so the lowest INT32, -2147483648, becomes 2147483648 instead of
// overflowing.
int64_t Abs(INT32 v) { return v < 0 ? -int64_t(v) : int64_t(v); }

// A plane record with every field as a 64-bit absolute value.
struct Planes {
  // Being absolute, these fields carry no direction: rows are addressed downwards from the frame's
  // first byte, and a bottom-up frame is not flipped.
  int64_t pitch0, offset1, pitch1, offset2, pitch2;
  explicit Planes(const tQKYUVPLANES& p)
      : pitch0(Abs(p.pitch0)), offset1(Abs(p.offset1)), pitch1(Abs(p.pitch1)), offset2(Abs(p.offset2)),
        pitch2(Abs(p.pitch2)) {}
};

bool AnyNull(const void* a, const void* b, const void* c, const void* d, const void* e, const void* f) {
  return !a || !b || !c || !d || !e || !f;
}

// The crops derive n by subtracting a start column from a pitch, so it can be negative: pitch 640
// with column 700 gives -60. Without the test, the conversion to size_t would turn that into an
// enormous length.
void CopyBytes(BYTE* dst, const BYTE* src, int64_t n) {
  if (n > 0) std::memcpy(dst, src, size_t(n));
}

// n bytes of u and of v into n pairs u, v (SSE2, the x86-64 baseline, sixteen pairs at a time).
void InterleaveUV(BYTE* uv, const BYTE* u, const BYTE* v, int64_t n) {
  int64_t i = 0;
  // The unaligned loads and stores let a crop or plane start at any byte. Unpacking the low halves
  // yields pairs 0 to 7 and the high halves pairs 8 to 15. With n = 20, one block runs and the
  // loop below handles the last four pairs; n of zero or less writes nothing.
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i), _mm_unpacklo_epi8(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i + 16), _mm_unpackhi_epi8(a, b));
  }
  for (; i < n; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
}

// n pairs u, v into n bytes of u and of v.
void SplitUV(BYTE* u, BYTE* v, const BYTE* uv, int64_t n) {
  int64_t i = 0;
  // Read as a little-endian 16-bit word, a pair holds u in the low byte and v in the high byte, so
  // this mask isolates u and a shift by 8 isolates v.
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * i + 16));
    // The pack instruction clamps signed words to 0 to 255, so each word must already be a plain
    // byte value. Unmasked, the pair u = 0x40, v = 0x80 would be 0x8040, a negative word, and
    // would come out as 0.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
  for (; i < n; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
}

// Luma plane of two frames: rows rows of the smaller of the two pitches.
void CopyLuma(BYTE* dst, const Planes& d, const BYTE* src, const Planes& s, int64_t rows) {
  // The smaller pitch keeps each copy within both rows; padding is copied along, and destination
  // bytes past it stay as they were. Callers pass the source height as rows, so the destination
  // plane must have room for that many.
  const int64_t n = std::min(s.pitch0, d.pitch0);
  for (int64_t r = 0; r < rows; ++r) CopyBytes(dst + r * d.pitch0, src + r * s.pitch0, n);
}

// The chroma row that serves luma row r of a planar 4:2:0 frame of w x h (h > 0). With an odd
// height the last luma row has chroma row h / 2, which the frame holds only when its chroma planes
// of (w * h) / 4 bytes reach that far; otherwise the row above serves it.
int64_t ChromaRowOf420(int64_t r, int64_t w, int64_t h) {
  const int64_t row = r / 2;
  // A frame one row high has h / 2 = 0, yet row 0 is returned because there is no row above to
  // fall back on.
  if (row < h / 2 || row == 0) return row;
  // For w = 6, h = 5, luma row 4 maps to chroma row 2, which would need 3 * 3 = 9 samples where
  // the plane has 30 / 4 = 7, so row 1 serves it. For w = 3, h = 5 it needs 3 * 1 = 3 of 15 / 4 =
  // 3 samples, so row 2 is used.
  return (row + 1) * (w / 2) <= (w * h) / 4 ? row : row - 1;
}

// I420 (or IYUV) into UYVY.
HRESULT I420ToUYVY(BYTE* dst, const Planes& d, const BITMAPINFOHEADER& sh, const BYTE* src, const Planes& s) {
  // The pointers must have been checked by the caller. The pair count keeps the sign of biWidth,
  // so a negative width writes no pixels, and an odd width drops its last column: w = 5 gives two
  // pairs, eight bytes per row.
  const int64_t w = sh.biWidth, h = Abs(sh.biHeight);
  const int64_t pairs = w / 2;
  for (int64_t r = 0; r < h; ++r) {
    // UYVY carries chroma on every row, so each 4:2:0 chroma row is used twice: luma rows 0 and 1
    // both take chroma row 0. No interpolation between chroma rows takes place.
    const int64_t c = ChromaRowOf420(r, Abs(sh.biWidth), h);
    const BYTE* y = src + r * s.pitch0;
    const BYTE* u = src + s.offset1 + c * s.pitch1;
    const BYTE* v = src + s.offset2 + c * s.pitch2;
    BYTE* o = dst + r * d.pitch0;
    for (int64_t i = 0; i < pairs; ++i) {
      o[4 * i] = u[i];
      o[4 * i + 1] = y[2 * i];
      o[4 * i + 2] = v[i];
      o[4 * i + 3] = y[2 * i + 1];
    }
  }
  return S_OK;
}

// Tells Crop420 how the chroma is stored and how wide a sample is. Planar420 covers both YV12 and
// I420, since the plane records already say where each chroma plane lies.
enum class Crop { NV12ToI420, Planar420, P010 };

// The 4:2:0 crops. Luma rows y to end - 1 (end = cy, at most the source height), chroma rows
// y / 2 to end / 2 - 1; the chroma column of x is x / 2 (an odd x starts at its pair).
HRESULT Crop420(Crop kind, const BITMAPINFOHEADER* dh, BYTE* dst, const tQKYUVPLANES* dp, const BITMAPINFOHEADER* sh,
                const BYTE* src, const tQKYUVPLANES* sp, INT32 x, INT32 y, INT32 cx, INT32 cy) {
  if (AnyNull(dh, dst, dp, sh, src, sp)) return E_POINTER;
  if (x < 0 || y < 0) return E_INVALIDARG;
  const Planes d(*dp), s(*sp);
  const int64_t bytesPerSample = kind == Crop::P010 ? 2 : 1;
  // cy is the row at which the copy stops, not a count: y = 10 and cy = 50 copy the 40 rows 10 to
  // 49. QkYUV_YV16_To_YUYV_SubRect, by contrast, takes cy as a count.
  const int64_t end = std::min<int64_t>(cy, Abs(sh->biHeight));
  // The pitches decide the luma width and cx has no part in it. For P010 with a source pitch of
  // 1280, x = 100 and a destination pitch of 960, the source has 1280 - 200 = 1080 bytes left and
  // 960 are copied.
  const int64_t luma = std::min(s.pitch0 - x * bytesPerSample, d.pitch0);
  for (int64_t r = y; r < end; ++r) CopyBytes(dst + (r - y) * d.pitch0, src + r * s.pitch0 + x * bytesPerSample, luma);

  // Halving both bounds separately keeps chroma rows tied to source positions. With y = 3 and end
  // = 9, first is 1 and rows is 4 - 1 = 3, so chroma rows 1 to 3 are copied.
  const int64_t first = y / 2, rows = end / 2 - first, col = x / 2;
  // A crop too short to reach a chroma row is still a success; its luma has been copied by now.
  if (rows <= 0) return S_OK;
  switch (kind) {
    case Crop::Planar420: {
      const int64_t nu = std::min(s.pitch1 - col, d.pitch1), nv = std::min(s.pitch2 - col, d.pitch2);
      for (int64_t i = 0; i < rows; ++i) {
        CopyBytes(dst + d.offset1 + i * d.pitch1, src + s.offset1 + (first + i) * s.pitch1 + col, nu);
        CopyBytes(dst + d.offset2 + i * d.pitch2, src + s.offset2 + (first + i) * s.pitch2 + col, nv);
      }
      break;
    }
    case Crop::NV12ToI420: {
      // The count is in pairs, so the source's remaining bytes are halved while each destination
      // plane takes one byte per pair. With cx = 100, source pitch 640, col = 20 and destination
      // pitches of 320, the limits are 50, 300, 320 and 320, giving 50. A column beyond the source
      // row yields 0.
      const int64_t pairs =
          std::max<int64_t>(0, std::min({int64_t(cx) / 2, (s.pitch1 - 2 * col) / 2, d.pitch1, d.pitch2}));
      for (int64_t i = 0; i < rows; ++i) {
        SplitUV(dst + d.offset1 + i * d.pitch1, dst + d.offset2 + i * d.pitch2,
                src + s.offset1 + (first + i) * s.pitch1 + 2 * col, pairs);
      }
      break;
    }
    case Crop::P010: {
      // A P010 chroma pair is two 16-bit words, hence four bytes per column. At x = 6, col is 3
      // and chroma starts at byte 12, the same byte offset as the luma.
      const int64_t n = std::min(s.pitch1 - 4 * col, d.pitch1);
      for (int64_t i = 0; i < rows; ++i)
        CopyBytes(dst + d.offset1 + i * d.pitch1, src + s.offset1 + (first + i) * s.pitch1 + 4 * col, n);
      break;
    }
  }
  return S_OK;
}

// Copying through memcpy permits addresses that are not multiples of four. The value is in host
// byte order, which is little-endian on the x86 processors that the SSE2 code needs, and matches
// v210's words.
uint32_t Load32(const BYTE* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Store32(BYTE* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Load16(const BYTE* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
void Store16(BYTE* p, uint32_t v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
}

// Places a in bits 0 to 9, b in bits 10 to 19 and c in bits 20 to 29. Nothing is masked, so each
// argument must be below 1024 or it would spill into its neighbour. Word(512, 64, 512) is
// 0x20010200.
uint32_t Word(uint32_t a, uint32_t b, uint32_t c) { return a | (b << 10) | (c << 20); }

// Pixels of a row's last, partial v210 group: what is left after the whole groups, an odd pixel
// left out (the layout carries chroma for pixel pairs only).
int64_t PartialPixels(int64_t w) { return (w - w / 6 * 6) & ~int64_t(1); }

// One P210 row (luma ly, interleaved chroma lc, 16-bit words) into v210 groups at o.
void PackRow(BYTE* o, const BYTE* ly, const BYTE* lc, int64_t w) {
  uint32_t Y[6], C[6];
  const int64_t whole = w / 6, rest = PartialPixels(w);
  // The loop runs one step past the whole groups to reach the partial one, and the break ends it
  // when no pixels remain.
  for (int64_t g = 0; g <= whole; ++g) {
    const int64_t n = g < whole ? 6 : rest;
    if (n == 0) break;
    for (int k = 0; k < 6; ++k) {
      // P210 holds each 10-bit sample in the top bits of its word, so 0xFFC0 becomes 1023. The
      // shift also guarantees the range that Word needs, and testing k against n first avoids
      // reading past the end of the source row.
      Y[k] = k < n ? Load16(ly + 2 * (6 * g + k)) >> 6 : 0;
      C[k] = k < n ? Load16(lc + 2 * (6 * g + k)) >> 6 : 0;
    }
    BYTE* q = o + 16 * g;
    // C alternates Cb and Cr with one entry per pixel, because each pair of pixels shares one of
    // each. The four words thus hold C0 Y0 C1, Y1 C2 Y2, C3 Y3 C4 and Y4 C5 Y5; UnpackRow must
    // mirror any change to this order.
    Store32(q, Word(C[0], Y[0], C[1]));
    Store32(q + 4, Word(Y[1], C[2], Y[2]));
    Store32(q + 8, Word(C[3], Y[3], C[4]));
    Store32(q + 12, Word(Y[4], C[5], Y[5]));
  }
}

// One v210 row at v into P210 luma ly and interleaved chroma lc.
void UnpackRow(BYTE* ly, BYTE* lc, const BYTE* v, int64_t w) {
  const int64_t whole = w / 6, rest = PartialPixels(w);
  for (int64_t g = 0; g <= whole; ++g) {
    const int64_t n = g < whole ? 6 : rest;
    if (n == 0) break;
    const BYTE* q = v + 16 * g;
    // All four words are loaded even for a partial group, so the source row must hold the full 16
    // bytes there.
    const uint32_t w0 = Load32(q), w1 = Load32(q + 4), w2 = Load32(q + 8), w3 = Load32(q + 12);
    // The shifts bring each field down to bit 0 but leave neighbouring fields above it; the mask
    // at the store removes them.
    const uint32_t Y[6] = {w0 >> 10, w1, w1 >> 20, w2 >> 10, w3, w3 >> 20};
    const uint32_t C[6] = {w0, w0 >> 20, w1 >> 10, w2, w2 >> 20, w3 >> 10};
    // Stopping at n keeps the writes inside the destination row. With an odd width, the last luma
    // word is left untouched.
    for (int64_t k = 0; k < n; ++k) {
      // Shifting back to the top of the word turns 1023 into 0xFFC0, so 10-bit samples survive a
      // trip through PackRow and this function exactly.
      Store16(ly + 2 * (6 * g + k), (Y[k] & 0x3FF) << 6);
      Store16(lc + 2 * (6 * g + k), (C[k] & 0x3FF) << 6);
    }
  }
}

// The OpenMP runtime keeps its team's threads waiting between parallel regions. Were it unloaded
// with the kernel (a host's last FreeLibrary or dlclose), they would go on running in unmapped
// code, and what its start-up allocated would be lost: the kernel's load pins it in the process.
#ifdef _OPENMP
const bool g_openMPRuntimeKept = [] {
  HMODULE runtime = nullptr;
  // With the from-address flag, the second argument is an address inside the wanted module and not
  // a name, which is why a function pointer is cast to a string type.
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&omp_get_max_threads), &runtime) != FALSE;
}();
#endif

// The rows of a P210 frame and a v210 frame, shared out over the image team: as many as the
// P210 frame's header gives (the source's when packing, the destination's when unpacking), as far
// as the other header reaches.
template <typename Row>
HRESULT EachRow422(const BITMAPINFOHEADER* dh, const BYTE* db, const tQKYUVPLANES* dp, const BITMAPINFOHEADER* sh,
                   const BYTE* sb, const tQKYUVPLANES* sp, bool packing, Row row) {
  // The bit pointers are just tested here; the callers' lambdas hold their own copies and use them
  // once this check has passed.
  if (AnyNull(dh, db, dp, sh, sb, sp)) return E_POINTER;
  // The governing header keeps its sign while the other is made absolute, so a negative width
  // there ends in the early return below.
  const BITMAPINFOHEADER& size = packing ? *sh : *dh;
  const BITMAPINFOHEADER& other = packing ? *dh : *sh;
  const int64_t w = std::min<int64_t>(size.biWidth, Abs(other.biWidth));
  const int64_t h = std::min<int64_t>(size.biHeight, Abs(other.biHeight));
  // This test also protects the division by w in the row-sharing call.
  if (w <= 0) return S_OK;
  const Planes d(*dp), s(*sp);
  // The row bodies take all they need from r and the two records, so rows can run in any order.
  // The last argument falls as rows get wider: 129 for w = 128, 9 for w = 1920.
  qk::rowteam::Each(h, true, [&](int64_t r) { row(d, s, r, w); }, 1 + 16384 / w);
  return S_OK;
}

// Selects how DeepToI420 finds chroma: P010 and P210 interleave it, and P410 has two separate
// planes with a sample for every pixel.
enum class Deep { P010, P210, P410 };

// A 10-bit frame into a packed I420 frame laid out from the destination header. Only the part
// that both frames hold is converted.
HRESULT DeepToI420(Deep kind, const BITMAPINFOHEADER* dh, BYTE* dst, const BITMAPINFOHEADER* sh, const BYTE* src,
                   const tQKYUVPLANES* sp) {
  if (!dh || !dst || !sh || !src || !sp) return E_POINTER;
  const int64_t wd = dh->biWidth, hd = dh->biHeight;
  if (wd <= 0 || hd <= 0) return S_OK;
  const Planes s(*sp);
  // The common size limits what is read and written, while the destination's own size below fixes
  // where its planes lie. A smaller source therefore leaves the remaining destination bytes
  // unchanged.
  const int64_t w = std::min(wd, Abs(sh->biWidth)), h = std::min(hd, Abs(sh->biHeight));
  for (int64_t r = 0; r < h; ++r) {
    const BYTE* in = src + r * s.pitch0;
    BYTE* out = dst + r * wd;
    // Samples are little-endian 16-bit words, so the odd byte is the high one: 0x8040 is stored as
    // 40 80 and gives 0x80. The low bits are cut off without rounding.
    for (int64_t i = 0; i < w; ++i) out[i] = in[2 * i + 1];
  }
  const int64_t cw = wd / 2, ch = hd / 2;
  // The planes follow one another without padding. For 1920 x 1080, U starts at byte 2073600 and
  // V, 960 * 540 bytes later, at 2592000.
  BYTE* u = dst + wd * hd;
  BYTE* v = u + cw * ch;
  const int64_t rows = h / 2, cols = w / 2;
  for (int64_t r = 0; r < rows; ++r) {
    BYTE* ou = u + r * cw;
    BYTE* ov = v + r * cw;
    if (kind == Deep::P410) {
      // Reducing 4:4:4 to 4:2:0 takes every second row here and every second sample below. For i =
      // 3, byte 13 is the high byte of chroma sample 6.
      const BYTE* iu = src + s.offset1 + 2 * r * s.pitch1;
      const BYTE* iv = src + s.offset2 + 2 * r * s.pitch2;
      for (int64_t i = 0; i < cols; ++i) {
        ou[i] = iu[4 * i + 1];
        ov[i] = iv[4 * i + 1];
      }
    } else {
      // P210 has a chroma row for each luma row, so every second one is taken; P010 chroma already
      // has half the rows.
      const BYTE* in = src + s.offset1 + (kind == Deep::P210 ? 2 * r : r) * s.pitch1;
      for (int64_t i = 0; i < cols; ++i) {
        ou[i] = in[4 * i + 1];
        ov[i] = in[4 * i + 3];
      }
    }
  }
  return S_OK;
}

}  // namespace

QK_API HRESULT QkYUV_I420_To_NV12(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes) {
  if (AnyNull(dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes)) return E_POINTER;
  const Planes d(*dstPlanes), s(*srcPlanes);
  // The pair count comes from the source width and is not limited by the pitches, so each
  // destination chroma row must have room for 2 * pairs bytes.
  const int64_t h = Abs(srcHeader->biHeight), pairs = Abs(srcHeader->biWidth) / 2;
  CopyLuma(dstBits, d, srcBits, s, h);
  // Half the height rounds down, so the last luma row of an odd-height frame brings no chroma row
  // with it.
  for (int64_t r = 0; r < h / 2; ++r) {
    InterleaveUV(dstBits + d.offset1 + r * d.pitch1, srcBits + s.offset1 + r * s.pitch1,
                 srcBits + s.offset2 + r * s.pitch2, pairs);
  }
  return S_OK;
}

QK_API HRESULT QkYUV_I420_To_YV12(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes) {
  if (AnyNull(dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes)) return E_POINTER;
  const Planes d(*dstPlanes), s(*srcPlanes);
  const int64_t h = Abs(srcHeader->biHeight);
  CopyLuma(dstBits, d, srcBits, s, h);
  const int64_t nu = std::min(s.pitch1, d.pitch1), nv = std::min(s.pitch2, d.pitch2);
  for (int64_t r = 0; r < h / 2; ++r) {
    // Both records name U in offset1 and V in offset2, so copying like to like changes the plane
    // order in memory without any swap here.
    CopyBytes(dstBits + d.offset1 + r * d.pitch1, srcBits + s.offset1 + r * s.pitch1, nu);
    CopyBytes(dstBits + d.offset2 + r * d.pitch2, srcBits + s.offset2 + r * s.pitch2, nv);
  }
  return S_OK;
}

QK_API HRESULT QkYUV_NV12_To_I420_SubRect(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits,
                                          const tQKYUVPLANES* dstPlanes, const BITMAPINFOHEADER* srcHeader,
                                          const BYTE* srcBits, const tQKYUVPLANES* srcPlanes, INT32 x, INT32 y,
                                          INT32 cx, INT32 cy) {
  return Crop420(Crop::NV12ToI420, dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes, x, y, cx, cy);
}

QK_API HRESULT QkYUV_YV12_To_I420_SubRect(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits,
                                          const tQKYUVPLANES* dstPlanes, const BITMAPINFOHEADER* srcHeader,
                                          const BYTE* srcBits, const tQKYUVPLANES* srcPlanes, INT32 x, INT32 y,
                                          INT32 cx, INT32 cy) {
  return Crop420(Crop::Planar420, dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes, x, y, cx, cy);
}

QK_API HRESULT QkYUV_I420_To_I420_SubRect(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits,
                                          const tQKYUVPLANES* dstPlanes, const BITMAPINFOHEADER* srcHeader,
                                          const BYTE* srcBits, const tQKYUVPLANES* srcPlanes, INT32 x, INT32 y,
                                          INT32 cx, INT32 cy) {
  return Crop420(Crop::Planar420, dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes, x, y, cx, cy);
}

QK_API HRESULT QkYUV_P010_To_P010_SubRect(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits,
                                          const tQKYUVPLANES* dstPlanes, const BITMAPINFOHEADER* srcHeader,
                                          const BYTE* srcBits, const tQKYUVPLANES* srcPlanes, INT32 x, INT32 y,
                                          INT32 cx, INT32 cy) {
  return Crop420(Crop::P010, dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes, x, y, cx, cy);
}

QK_API HRESULT QkYUV_NV12_To_I420(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes) {
  // This header is read to build the arguments, so it is tested before Crop420 can check the rest.
  // Passing the height as cy is right because, with y = 0, the end row and the row count are the
  // same.
  if (!srcHeader) return E_POINTER;
  return Crop420(Crop::NV12ToI420, dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes, 0, 0,
                 srcHeader->biWidth, srcHeader->biHeight);
}

QK_API HRESULT QkYUV_YV12_To_I420(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes) {
  if (!srcHeader) return E_POINTER;
  return Crop420(Crop::Planar420, dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes, 0, 0,
                 srcHeader->biWidth, srcHeader->biHeight);
}

QK_API HRESULT QkYUV_YV16_To_YUYV_SubRect(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits,
                                          const tQKYUVPLANES* dstPlanes, const BITMAPINFOHEADER* srcHeader,
                                          const BYTE* srcBits, const tQKYUVPLANES* srcPlanes, INT32 x, INT32 y,
                                          INT32 cx, INT32 cy) {
  if (AnyNull(dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes)) return E_POINTER;
  if (x < 0 || y < 0) return E_INVALIDARG;
  const Planes d(*dstPlanes), s(*srcPlanes);
  // The sum is formed in 64 bits so that large y and cy cannot overflow. With y = 10 and cy = 50,
  // rows 10 to 59 are converted if the source has them.
  const int64_t end = std::min<int64_t>(int64_t(y) + cy, Abs(srcHeader->biHeight));
  const int64_t pairs = std::min<int64_t>(cx / 2, (Abs(srcHeader->biWidth) - x) / 2);
  // A start column at or past the source width ends here, as does a single leftover column. The
  // return also keeps the division by pairs below from dividing by zero.
  if (pairs <= 0) return S_OK;
  qk::rowteam::Each(end - y, true, [&](int64_t at) {
    const int64_t r = y + at;
    const BYTE* ly = srcBits + r * s.pitch0 + x;
    // 4:2:2 halves chroma horizontally alone, so the row is r itself and just the column is
    // halved. An odd x takes its first chroma sample from the pair that contains it.
    const BYTE* u = srcBits + s.offset1 + r * s.pitch1 + x / 2;
    const BYTE* v = srcBits + s.offset2 + r * s.pitch2 + x / 2;
    BYTE* o = dstBits + (r - y) * d.pitch0;
    for (int64_t i = 0; i < pairs; ++i) {
      o[4 * i] = ly[2 * i];
      o[4 * i + 1] = u[i];
      o[4 * i + 2] = ly[2 * i + 1];
      o[4 * i + 3] = v[i];
    }
  }, 1 + 8192 / pairs);
  return S_OK;
}

QK_API HRESULT QkYUV_P210_To_v210(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes) {
  // v210 is a single plane, so the destination uses pitch0 alone, while the source also needs its
  // chroma offset and pitch. Passing true makes the source header govern the size.
  return EachRow422(dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes, true,
                    [&](const Planes& d, const Planes& s, int64_t r, int64_t w) {
                      PackRow(dstBits + r * d.pitch0, srcBits + r * s.pitch0, srcBits + s.offset1 + r * s.pitch1, w);
                    });
}

QK_API HRESULT QkYUV_v210_To_P210(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes) {
  // Passing false makes the destination header govern the size, so unpacking fills no more than
  // the P210 frame describes.
  return EachRow422(dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes, false,
                    [&](const Planes& d, const Planes& s, int64_t r, int64_t w) {
                      UnpackRow(dstBits + r * d.pitch0, dstBits + d.offset1 + r * d.pitch1, srcBits + r * s.pitch0, w);
                    });
}

QK_API HRESULT QkYUV_P010_To_I420(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES*,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes) {
  return DeepToI420(Deep::P010, dstHeader, dstBits, srcHeader, srcBits, srcPlanes);
}

QK_API HRESULT QkYUV_P210_To_I420(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES*,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes) {
  return DeepToI420(Deep::P210, dstHeader, dstBits, srcHeader, srcBits, srcPlanes);
}

QK_API HRESULT QkYUV_P410_To_I420(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES*,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes) {
  return DeepToI420(Deep::P410, dstHeader, dstBits, srcHeader, srcBits, srcPlanes);
}

QK_API HRESULT QkYUV_v210_TO_UYVY(BYTE* dst, const BYTE* src, INT_PTR dstPitch, INT_PTR srcPitch, SIZE_T width,
                                  SIZE_T height) {
  if (!dst || !src) return E_POINTER;
  // The even width leaves a remainder of 0, 2 or 4 pixels, which the size calculation below relies
  // on. Rejecting pitches below 1 makes their conversion to SIZE_T sound.
  if (dstPitch < 1 || srcPitch < 1 || width == 0 || (width & 1) || height == 0) return E_INVALIDARG;
  const SIZE_T rest = width % 6;
  // Two leftover pixels reach into two words and four into three. A width of 1280 needs 213 * 16 +
  // 8 = 3416 bytes. The 128-bit type keeps a huge width from wrapping round to a small size.
  const unsigned __int128 rowBytes = (unsigned __int128)(width / 6) * 16 + (rest == 2 ? 8 : rest == 4 ? 12 : 0);
  // Halving the pitch avoids doubling width, which could overflow. A width of 1280 needs a
  // destination pitch of at least 2560.
  if (width > SIZE_T(dstPitch) / 2 || rowBytes > SIZE_T(srcPitch)) return E_INVALIDARG;
  const SIZE_T whole = width / 6;
  for (SIZE_T r = 0; r < height; ++r, dst += dstPitch, src += srcPitch) {
    for (SIZE_T g = 0; g <= whole; ++g) {
      const SIZE_T n = g < whole ? 6 : rest;
      if (n == 0) break;
      const BYTE* q = src + 16 * g;
      // Only the words that the pixels reach are read.
      const uint32_t w0 = Load32(q), w1 = Load32(q + 4), w2 = n > 2 ? Load32(q + 8) : 0, w3 = n > 4 ? Load32(q + 12) : 0;
      // The fields in word order (Cb0 Y0 Cr0 | Y1 Cb1 Y2 | Cr1 Y3 Cb2 | Y4 Cr2 Y5) are already the
      // UYVY byte order U0 Y0 V0 Y1 U1 Y2 V1 Y3 U2 Y4 V2 Y5.
      const uint32_t fields[12] = {w0, w0 >> 10, w0 >> 20, w1, w1 >> 10, w1 >> 20,
                                   w2, w2 >> 10, w2 >> 20, w3, w3 >> 10, w3 >> 20};
      BYTE* o = dst + 12 * g;
      // Dropping two bits keeps the top eight of each field, so 1023 gives 255 and 64 gives 16,
      // and the mask removes the neighbouring fields. Two bytes per pixel are written, so a
      // partial group of four pixels ends after eight bytes.
      for (SIZE_T k = 0; k < 2 * n; ++k) o[k] = BYTE((fields[k] >> 2) & 0xFF);
    }
  }
  return S_OK;
}

QK_API HRESULT QkYUV_YUVToYUV(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                              const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                              const tQKYUVPLANES* srcPlanes) {
  // The FourCCs are read straight after this, and I420ToUYVY has no pointer checks of its own.
  if (AnyNull(dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes)) return E_POINTER;
  const DWORD from = srcHeader->biCompression, to = dstHeader->biCompression;
  if (from == kI420 || from == kIYUV) {
    if (to == kYV12) return QkYUV_I420_To_YV12(dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes);
    if (to == kNV12) return QkYUV_I420_To_NV12(dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes);
    if (to == kUYVY) return I420ToUYVY(dstBits, Planes(*dstPlanes), *srcHeader, srcBits, Planes(*srcPlanes));
  } else if (to == kI420 || to == kIYUV) {
    if (from == kNV12) return QkYUV_NV12_To_I420(dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes);
    if (from == kYV12) return QkYUV_YV12_To_I420(dstHeader, dstBits, dstPlanes, srcHeader, srcBits, srcPlanes);
  }
  // Unsupported pairs arrive here too, so the result does not tell a caller whether anything was
  // converted.
  return S_OK;
}
