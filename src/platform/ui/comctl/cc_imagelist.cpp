// Image lists: images of one size kept as 32-bit pixels with a transparency mask, drawn through
// the drawing layer's blits, and the process's drag image.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/core/winsys.h"
#include "platform/ui/comctl/cc_internal.h"
#include "platform/ui/gdi/gdi_internal.h"
#include "platform/ui/uihandle.h"
#include "platform/ui/uitest.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// The largest side of an image and of a bitmap read in. One image of 16384 by 16384 is exactly
// 2^28 pixels, so it just fits the limit below.
constexpr int kMaxSide = 16384;
constexpr size_t kMaxPixels = size_t(1) << 28;  // of all images of a list together

// The three arrays grow and shrink together with count: px and mask hold Cell() entries per image,
// alpha holds one. All of it is read and changed under ListLock. Objects are held by shared
// pointers, so a call still at work on a list keeps its pixels alive even if the handle is
// destroyed meanwhile.
struct ImageListObj : Object {
  ImageListObj() : Object(Kind::ImageList) {}
  ~ImageListObj() override { FreeStrips(); }
  int cx = 0, cy = 0;
  UINT flags = 0;
  int grow = 0;
  COLORREF bk = CLR_NONE;
  int count = 0;
  std::vector<uint32_t> px;     // 0xAARRGGBB, image i from i * cx * cy, rows top first
  std::vector<uint8_t> mask;    // 1: transparent
  std::vector<uint8_t> alpha;   // per image: its alpha channel counts (ILC_COLOR32 only)
  // Owned by the list. A change to the images only marks them stale; they are deleted when
  // GetImageInfo builds new ones or the list goes away.
  HBITMAP stripImage = nullptr, stripMask = nullptr;  // for ImageList_GetImageInfo
  bool stripsStale = true;

  size_t Cell() const { return size_t(cx) * size_t(cy); }
  bool Masked() const { return (flags & ILC_MASK) != 0; }
  // The mask 0xFE drops the ILC_MASK bit, so a list made with ILC_COLOR32 | ILC_MASK still counts
  // as 32-bit.
  bool Color32() const { return (flags & 0xFE) == ILC_COLOR32; }
  void FreeStrips() {
    if (stripImage) DeleteObject(stripImage);
    if (stripMask) DeleteObject(stripMask);
    stripImage = stripMask = nullptr;
    stripsStale = true;
  }
  // The caller holds ListLock and has checked n against kMaxPixels. New images start as black,
  // opaque pixels without alpha. Growing can move the arrays, so pointers into them must be taken
  // afterwards.
  void Resize(int n) {
    count = n;
    px.resize(Cell() * size_t(n), 0);
    mask.resize(Cell() * size_t(n), 0);
    alpha.resize(size_t(n), 0);
    stripsStale = true;
  }
};
using ImageListPtr = std::shared_ptr<ImageListObj>;

// One lock for all lists. It is never deleted, so it still works while statics are torn down at
// exit. It is not recursive: a function holding it must not call another that takes it. Where
// DragLock is needed too, that one is taken first.
std::mutex& ListLock() {
  static auto* m = new std::mutex;
  return *m;
}

// Sets the last error for a bad handle, so callers can simply return their failure value.
ImageListPtr ListOf(HIMAGELIST h) {
  ImageListPtr p = Lookup<ImageListObj>(h, Kind::ImageList);
  if (!p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

HIMAGELIST Publish(const ImageListPtr& p) { return static_cast<HIMAGELIST>(AddHandle(p)); }

// The pixels of a bitmap (0x00RRGGBB, or with its alpha for 32-bit bitmaps), top row first.
bool ReadBitmap(HBITMAP hbm, int* w, int* h, std::vector<uint32_t>* out) {
  // Rejects anything that is not a bitmap of sensible size before memory is set aside for its
  // pixels.
  BITMAP bm = {};
  if (!hbm || !GetObjectW(hbm, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0 || bm.bmWidth > kMaxSide ||
      bm.bmHeight > kMaxSide)
    return false;
  *w = bm.bmWidth;
  *h = bm.bmHeight;
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = bm.bmWidth;
  // A negative height asks for the top row first, the order in which the lists keep their rows.
  bi.bmiHeader.biHeight = -bm.bmHeight;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  out->assign(size_t(bm.bmWidth) * size_t(bm.bmHeight), 0);
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return false;
  const int lines = GetDIBits(dc, hbm, 0, UINT(bm.bmHeight), out->data(), &bi, DIB_RGB_COLORS);
  DeleteDC(dc);
  // A partial read counts as failure, so callers never see half an image.
  if (lines != bm.bmHeight) return false;
  // For other depths the high byte is not alpha; clearing it keeps AddImages from taking it for
  // some.
  if (bm.bmBitsPixel != 32)
    for (uint32_t& p : *out) p &= 0xFFFFFF;
  return true;
}

// COLORREF has red in the low byte, the pixels here have it in the third: RGB(255, 128, 0) is
// 0x000080FF and becomes 0xFF8000.
uint32_t Rgb(COLORREF c) { return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c); }

// Appends the images cut from a bitmap; the mask from a mask bitmap, from a colour key, or none.
int AddImages(HIMAGELIST himl, HBITMAP image, HBITMAP maskBmp, bool keyed, COLORREF key) {
  ImageListPtr l = ListOf(himl);
  if (!l) return -1;
  int w = 0, h = 0, mw = 0, mh = 0;
  std::vector<uint32_t> bits, mbits;
  // Both bitmaps are read before ListLock is taken, so other lists are not held up by the
  // conversion.
  if (!ReadBitmap(image, &w, &h, &bits)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // A colour key rules out the mask bitmap. A mask that cannot be read is treated as if none were
  // given, and the images come out opaque.
  const bool withMask = !keyed && maskBmp && ReadBitmap(maskBmp, &mw, &mh, &mbits);
  std::lock_guard<std::mutex> g(ListLock());
  // Cuts whole images from left to right and drops the rest: a bitmap 50 wide with 16-pixel images
  // gives 3 and loses the last 2 columns. A bitmap narrower than one image is refused.
  const int n = w / l->cx;
  if (n <= 0 || l->Cell() * size_t(l->count + n) > kMaxPixels) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const int first = l->count;
  l->Resize(first + n);
  const uint32_t k = Rgb(key);
  for (int i = 0; i < n; ++i) {
    uint32_t* dst = l->px.data() + l->Cell() * size_t(first + i);
    uint8_t* msk = l->mask.data() + l->Cell() * size_t(first + i);
    bool anyAlpha = false;
    // Rows of the bitmap below cy are ignored. If it is shorter than cy, the rows it lacks stay as
    // Resize made them.
    for (int y = 0; y < std::min(h, l->cy); ++y)
      for (int x = 0; x < l->cx; ++x) {
        const int sx = i * l->cx + x;
        uint32_t p = bits[size_t(y) * w + sx];
        if (!l->Color32()) p &= 0xFFFFFF;
        bool transparent = false;
        if (l->Masked()) {
          // The key is compared without the alpha byte, so it also matches in 32-bit bitmaps. With
          // a mask bitmap any colour but black means transparent, and pixels outside the mask
          // count as opaque.
          if (keyed)
            transparent = (p & 0xFFFFFF) == k;
          else if (withMask && sx < mw && y < mh)
            transparent = (mbits[size_t(y) * mw + sx] & 0xFFFFFF) != 0;
        }
        // Clearing the pixel before the alpha test keeps hidden pixels from marking the image as
        // one with alpha.
        if (transparent) p = 0;
        anyAlpha = anyAlpha || (p >> 24) != 0;
        dst[size_t(y) * l->cx + x] = p;
        msk[size_t(y) * l->cx + x] = transparent ? 1 : 0;
      }
    // A 32-bit image whose alpha is zero throughout is drawn as opaque, since many 32-bit bitmaps
    // leave that byte unused. Otherwise it would be invisible.
    l->alpha[size_t(first + i)] = anyAlpha ? 1 : 0;
  }
  return first;
}

// ---- drawing --------------------------------------------------------------------------------------------
// A 32-bit top-down DIB section selected into a memory DC.
struct TempDib {
  HDC dc = nullptr;
  HBITMAP bmp = nullptr;
  HGDIOBJ old = nullptr;
  uint32_t* bits = nullptr;
  // If a step fails, the members after it stay null; callers must ask ok() before they touch bits.
  TempDib(int w, int h) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* p = nullptr;
    bmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
    dc = bmp ? CreateCompatibleDC(nullptr) : nullptr;
    if (dc) old = SelectObject(dc, bmp);
    bits = static_cast<uint32_t*>(p);
  }
  ~TempDib() {
    if (dc) {
      // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
      // A caller that wants to keep the bitmap does the same steps itself and sets dc and bmp to
      // null.
      SelectObject(dc, old);
      DeleteDC(dc);
    }
    if (bmp) DeleteObject(bmp);
  }
  TempDib(const TempDib&) = delete;
  TempDib& operator=(const TempDib&) = delete;
  bool ok() const { return dc && bits; }
};

// A monochrome bitmap of a mask (1: white) selected into a memory DC.
struct TempMask {
  HDC dc = nullptr;
  HBITMAP bmp = nullptr;
  HGDIOBJ old = nullptr;
  TempMask(int w, int h, const std::vector<uint8_t>& m) {
    // CreateBitmap expects rows padded to 16 bits: a width of 20 needs 4 bytes a row.
    const int stride = ((w + 15) / 16) * 2;
    std::vector<uint8_t> rows(size_t(stride) * h, 0);
    // The leftmost pixel is the highest bit of its byte, so x = 10 sets 0x20 in the second byte.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (m[size_t(y) * w + x]) rows[size_t(y) * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
    bmp = CreateBitmap(w, h, 1, 1, rows.data());
    dc = bmp ? CreateCompatibleDC(nullptr) : nullptr;
    if (dc) old = SelectObject(dc, bmp);
  }
  ~TempMask() {
    if (dc) {
      SelectObject(dc, old);
      DeleteDC(dc);
    }
    if (bmp) DeleteObject(bmp);
  }
  TempMask(const TempMask&) = delete;
  TempMask& operator=(const TempMask&) = delete;
};

// Moves each colour of p towards c by a parts in 256 and keeps p's alpha byte. With 200 and 100 at
// a = 64 the result is (200 * 192 + 100 * 64 + 128) >> 8 = 175.
uint32_t Mix(uint32_t p, uint32_t c, uint32_t a) {
  uint32_t out = 0;
  for (int s = 0; s < 24; s += 8) {
    const uint32_t x = (p >> s) & 0xFF, y = (c >> s) & 0xFF;
    out |= ((x * (256 - a) + y * a + 128) >> 8) << s;
  }
  return out | (p & 0xFF000000);
}

// Copies the wanted part of the image under the lock and does the drawing from the copy, so no GDI
// call runs with ListLock held. The style then picks one of five ways: the mask alone, a raster
// operation, a blend with the destination, a plain copy, or mask and image in two steps.
BOOL DrawImage(const IMAGELISTDRAWPARAMS& d) {
  ImageListPtr l = ListOf(d.himl);
  if (!l || !d.hdcDst) return FALSE;
  std::vector<uint32_t> img;
  std::vector<uint8_t> msk;
  int w = 0, h = 0;
  bool masked = false, alpha = false;
  COLORREF listBk = CLR_NONE;
  {
    std::lock_guard<std::mutex> g(ListLock());
    if (d.i < 0 || d.i >= l->count || d.xBitmap < 0 || d.yBitmap < 0 || d.xBitmap >= l->cx || d.yBitmap >= l->cy) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // A size of 0 means the whole image, and the part may not reach past its edge: with 16-pixel
    // images and xBitmap 4, a cx of 0 gives 12.
    w = std::min(d.cx > 0 ? d.cx : l->cx, l->cx - d.xBitmap);
    h = std::min(d.cy > 0 ? d.cy : l->cy, l->cy - d.yBitmap);
    img.resize(size_t(w) * h);
    msk.resize(size_t(w) * h);
    const size_t base = l->Cell() * size_t(d.i);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t s = base + size_t(y + d.yBitmap) * l->cx + size_t(x + d.xBitmap);
        img[size_t(y) * w + x] = l->px[s];
        msk[size_t(y) * w + x] = l->mask[s];
      }
    masked = l->Masked();
    alpha = l->Color32() && l->alpha[size_t(d.i)];
    listBk = l->bk;
  }
  const UINT style = d.fStyle;
  if (style & ILD_MASK) {
    // A list without ILC_MASK has no transparent places, so its mask is drawn as all zero.
    if (!masked) std::fill(msk.begin(), msk.end(), 0);
    TempMask m(w, h, msk);
    if (!m.dc) return FALSE;
    return BitBlt(d.hdcDst, d.x, d.y, w, h, m.dc, 0, 0, (style & ILD_ROP) ? d.dwRop : SRCCOPY);
  }
  const COLORREF bk = d.rgbBk == CLR_DEFAULT ? listBk : d.rgbBk;
  // A masked list without a background colour has nothing to fill the hidden pixels with, so it is
  // drawn transparent even when the style does not ask for it.
  const bool transparent = masked && ((style & ILD_TRANSPARENT) || bk == CLR_NONE);
  // With a background colour the hidden pixels take it and the image becomes a solid rectangle.
  // Their alpha is set to full so the blending path below shows them too.
  if (masked && !transparent)
    for (size_t k = 0; k < img.size(); ++k)
      if (msk[k]) img[k] = 0xFF000000u | Rgb(bk);
  // Parts of 256, as Mix takes them. If both blend flags are set, the 50 percent one wins.
  const uint32_t blend = (style & ILD_BLEND50) ? 128 : (style & ILD_BLEND25) ? 64 : 0;
  const COLORREF fg = d.rgbFg == CLR_DEFAULT ? GetSysColor(COLOR_HIGHLIGHT) : d.rgbFg;
  // Tints the visible pixels with the foreground colour. CLR_NONE means blending with the
  // destination instead, which is left to AlphaBlend below.
  if (blend && fg != CLR_NONE)
    for (size_t k = 0; k < img.size(); ++k)
      if (!(transparent && msk[k])) img[k] = Mix(img[k], Rgb(fg), blend);
  TempDib t(w, h);
  if (!t.ok()) return FALSE;
  // The raster operation works on the plain colours; neither mask nor alpha is applied here.
  if (style & ILD_ROP) {
    for (size_t k = 0; k < img.size(); ++k) t.bits[k] = img[k] & 0xFFFFFF;
    return BitBlt(d.hdcDst, d.x, d.y, w, h, t.dc, 0, 0, d.dwRop);
  }
  if (alpha || (blend && fg == CLR_NONE)) {
    // Blended with the destination: premultiplied pixels, masked ones fully transparent.
    for (size_t k = 0; k < img.size(); ++k) {
      const uint32_t p = img[k];
      // Images without alpha of their own count as fully opaque here, so the constant alpha alone
      // decides how much of them shows.
      const uint32_t a = (transparent && msk[k]) ? 0 : alpha ? p >> 24 : 255;
      uint32_t out = a << 24;
      // AlphaBlend with AC_SRC_ALPHA needs colours already multiplied by their alpha: 200 at alpha
      // 128 becomes (200 * 128 + 127) / 255 = 100.
      for (int s = 0; s < 24; s += 8) out |= ((((p >> s) & 0xFF) * a + 127) / 255) << s;
      t.bits[k] = out;
    }
    // The constant alpha carries the blend with the destination: 255 - 128 = 127 for 50 percent,
    // 255 - 64 = 191 for 25 percent.
    BLENDFUNCTION bf = {AC_SRC_OVER, 0, BYTE(blend && fg == CLR_NONE ? 255 - blend : 255), AC_SRC_ALPHA};
    return AlphaBlend(d.hdcDst, d.x, d.y, w, h, t.dc, 0, 0, w, h, bf);
  }
  if (!transparent) {
    for (size_t k = 0; k < img.size(); ++k) t.bits[k] = img[k] & 0xFFFFFF;
    return BitBlt(d.hdcDst, d.x, d.y, w, h, t.dc, 0, 0, SRCCOPY);
  }
  // Transparent: the mask clears the image's place (AND), the image with black around it fills it
  // (OR); the background keeps every bit elsewhere.
  for (size_t k = 0; k < img.size(); ++k) t.bits[k] = msk[k] ? 0 : (img[k] & 0xFFFFFF);
  TempMask m(w, h, msk);
  if (!m.dc) return FALSE;
  // A monochrome source takes the destination's text colour for 0 bits and its background colour
  // for 1 bits. Black and white make the AND clear the image's pixels and keep the rest; with
  // other colours the background would be tinted. The caller's colours are put back right after.
  const COLORREF text = SetTextColor(d.hdcDst, RGB(0, 0, 0));
  const COLORREF back = SetBkColor(d.hdcDst, RGB(255, 255, 255));
  BOOL ok = BitBlt(d.hdcDst, d.x, d.y, w, h, m.dc, 0, 0, SRCAND);
  SetTextColor(d.hdcDst, text);
  SetBkColor(d.hdcDst, back);
  return ok && BitBlt(d.hdcDst, d.x, d.y, w, h, t.dc, 0, 0, SRCPAINT);
}

// ---- the drag image --------------------------------------------------------------------------------------
struct DragImage {
  bool begun = false;
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // alpha 0xFF where the image shows
  POINT hot = {0, 0};
  HWND lock = nullptr;
  bool entered = false, shown = false;
  POINT origin = {0, 0};  // of the coordinates of DragEnter and DragMove
  POINT at = {0, 0};      // the hot spot in screen coordinates
};

// Taken before ListLock where both are needed, as in ImageList_BeginDrag; taking them the other
// way round elsewhere could deadlock.
std::mutex& DragLock() {
  static auto* m = new std::mutex;
  return *m;
}

// The caller must hold DragLock for as long as it uses the reference.
DragImage& Drag() {
  static auto* d = new DragImage;
  return *d;
}

// The origin of DragEnter/DragMove coordinates: the lock window's upper-left corner.
POINT LockOrigin(HWND lock) {
  RECT rc = {0, 0, 0, 0};
  // The window's outer corner, not that of its client area. Without a window, or if it has gone,
  // the coordinates count from the screen's origin.
  if (lock && GetWindowRect(lock, &rc)) return POINT{rc.left, rc.top};
  return POINT{0, 0};
}

// Brings the screen in line with the drag state, so each function that changes the state calls it
// afterwards, still under DragLock. The layer's corner is the mouse position less the hot spot:
// (300, 200) with hot spot (8, 8) puts it at (292, 192).
void ShowDrag() {
  DragImage& d = Drag();
  if (d.begun && d.entered && d.shown)
    SetDragLayer(d.px.data(), d.w, d.h, POINT{d.at.x - d.hot.x, d.at.y - d.hot.y});
  else
    SetDragLayer(nullptr, 0, 0, POINT{0, 0});
}

}  // namespace
}  // namespace qkui

using namespace qkui;

QKPLAT_API HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int cInitial, int cGrow) {
  if (cx <= 0 || cy <= 0 || cx > kMaxSide || cy > kMaxSide) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // When TakeFailure says so, the call fails just as if memory had run out.
  if (TakeFailure(QKUI_FAIL_IMAGELIST)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto l = std::make_shared<ImageListObj>();
  l->cx = cx;
  l->cy = cy;
  l->flags = flags;
  l->grow = std::max(cGrow, 0);
  // Sets aside room for at most 256 images. It is merely a hint: the count stays 0, and a request
  // above the pixel limit is skipped without failing the call.
  const size_t reserve = size_t(std::clamp(cInitial, 0, 256)) * l->Cell();
  if (reserve <= kMaxPixels) {
    l->px.reserve(reserve);
    l->mask.reserve(reserve);
  }
  return Publish(l);
}

// Takes the handle away; the object itself goes when the last shared pointer to it does, so a
// drawing call under way can finish.
QKPLAT_API BOOL ImageList_Destroy(HIMAGELIST himl) {
  if (!ListOf(himl)) return FALSE;
  return RemoveHandle(himl) ? TRUE : FALSE;
}

QKPLAT_API int ImageList_Add(HIMAGELIST himl, HBITMAP hbmImage, HBITMAP hbmMask) {
  return AddImages(himl, hbmImage, hbmMask, false, 0);
}

// Pixels of colour crMask become transparent, which takes effect only in a list created with
// ILC_MASK.
QKPLAT_API int ImageList_AddMasked(HIMAGELIST himl, HBITMAP hbmImage, COLORREF crMask) {
  return AddImages(himl, hbmImage, nullptr, true, crMask);
}

QKPLAT_API BOOL ImageList_Remove(HIMAGELIST himl, int i) {
  ImageListPtr l = ListOf(himl);
  if (!l) return FALSE;
  std::lock_guard<std::mutex> g(ListLock());
  // An index of -1 empties the list but keeps its image size and flags.
  if (i == -1) {
    l->Resize(0);
    return TRUE;
  }
  if (i < 0 || i >= l->count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const size_t c = l->Cell();
  // Cuts the image's block out of each array, so the images behind it move down and their indexes
  // drop by one. All three arrays and the count must change together.
  l->px.erase(l->px.begin() + ptrdiff_t(c * i), l->px.begin() + ptrdiff_t(c * (i + 1)));
  l->mask.erase(l->mask.begin() + ptrdiff_t(c * i), l->mask.begin() + ptrdiff_t(c * (i + 1)));
  l->alpha.erase(l->alpha.begin() + i);
  --l->count;
  l->stripsStale = true;
  return TRUE;
}

QKPLAT_API HIMAGELIST ImageList_Duplicate(HIMAGELIST himl) {
  ImageListPtr l = ListOf(himl);
  if (!l) return nullptr;
  if (TakeFailure(QKUI_FAIL_IMAGELIST)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The copy shares nothing with the original. The strip bitmaps are left out, because both lists
  // would otherwise delete the same handles; the copy builds its own when asked.
  auto c = std::make_shared<ImageListObj>();
  {
    std::lock_guard<std::mutex> g(ListLock());
    c->cx = l->cx;
    c->cy = l->cy;
    c->flags = l->flags;
    c->grow = l->grow;
    c->bk = l->bk;
    c->count = l->count;
    c->px = l->px;
    c->mask = l->mask;
    c->alpha = l->alpha;
  }
  return Publish(c);
}

QKPLAT_API int ImageList_GetImageCount(HIMAGELIST himl) {
  ImageListPtr l = ListOf(himl);
  if (!l) return 0;
  std::lock_guard<std::mutex> g(ListLock());
  return l->count;
}

QKPLAT_API BOOL ImageList_SetImageCount(HIMAGELIST himl, UINT uNewCount) {
  ImageListPtr l = ListOf(himl);
  if (!l) return FALSE;
  std::lock_guard<std::mutex> g(ListLock());
  // The product is formed in size_t, and a cell has at least one pixel, so a count that passes
  // also fits the int below. Added images are black until something is put in them.
  if (l->Cell() * size_t(uNewCount) > kMaxPixels) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  l->Resize(int(uNewCount));
  return TRUE;
}

QKPLAT_API BOOL ImageList_GetIconSize(HIMAGELIST himl, int* cx, int* cy) {
  ImageListPtr l = ListOf(himl);
  if (!l || !cx || !cy) return FALSE;
  std::lock_guard<std::mutex> g(ListLock());
  *cx = l->cx;
  *cy = l->cy;
  return TRUE;
}

QKPLAT_API BOOL ImageList_SetIconSize(HIMAGELIST himl, int cx, int cy) {
  ImageListPtr l = ListOf(himl);
  if (!l) return FALSE;
  if (cx <= 0 || cy <= 0 || cx > kMaxSide || cy > kMaxSide) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(ListLock());
  // The images must go while the old size still holds, since their place in the arrays depends on
  // cx and cy. Changing the size thus empties the list.
  l->Resize(0);
  l->cx = cx;
  l->cy = cy;
  return TRUE;
}

QKPLAT_API BOOL ImageList_GetImageInfo(HIMAGELIST himl, int i, IMAGEINFO* pImageInfo) {
  ImageListPtr l = ListOf(himl);
  if (!l || !pImageInfo) return FALSE;
  std::lock_guard<std::mutex> g(ListLock());
  if (i < 0 || i >= l->count) return FALSE;
  // The strips are built on demand and reused until the images change. The bitmaps stay the list's
  // property, so callers must not delete them or keep them past a change.
  if (l->stripsStale) {
    // The strips: the images one below the other.
    l->FreeStrips();
    const int h = l->cy * l->count;
    TempDib t(l->cx, h);
    if (!t.ok()) return FALSE;
    for (size_t k = 0; k < l->px.size(); ++k) t.bits[k] = l->Color32() ? l->px[k] : (l->px[k] & 0xFFFFFF);
    // Takes the bitmap out of the helper: it is deselected, the DC is deleted, and both members
    // are set to null so the destructor leaves the bitmap alone.
    SelectObject(t.dc, t.old);
    DeleteDC(t.dc);
    t.dc = nullptr;
    l->stripImage = t.bmp;
    t.bmp = nullptr;
    if (l->Masked()) {
      TempMask m(l->cx, h, l->mask);
      if (m.dc) {
        SelectObject(m.dc, m.old);
        DeleteDC(m.dc);
        m.dc = nullptr;
      }
      l->stripMask = m.bmp;
      m.bmp = nullptr;
    }
    l->stripsStale = false;
  }
  pImageInfo->hbmImage = l->stripImage;
  pImageInfo->hbmMask = l->stripMask;
  pImageInfo->Unused1 = pImageInfo->Unused2 = 0;
  // Where the image lies in the strip: with 16 by 16 images, image 2 is at left 0, top 32, right
  // 16, bottom 48.
  pImageInfo->rcImage = RECT{0, i * l->cy, l->cx, (i + 1) * l->cy};
  return TRUE;
}

// Stored pixels are not touched; the colour is applied at drawing time, when the caller passes
// CLR_DEFAULT as background.
QKPLAT_API COLORREF ImageList_SetBkColor(HIMAGELIST himl, COLORREF clrBk) {
  ImageListPtr l = ListOf(himl);
  if (!l) return CLR_NONE;
  std::lock_guard<std::mutex> g(ListLock());
  const COLORREF old = l->bk;
  l->bk = clrBk;
  return old;
}

QKPLAT_API COLORREF ImageList_GetBkColor(HIMAGELIST himl) {
  ImageListPtr l = ListOf(himl);
  if (!l) return CLR_NONE;
  std::lock_guard<std::mutex> g(ListLock());
  return l->bk;
}

QKPLAT_API BOOL ImageList_Draw(HIMAGELIST himl, int i, HDC hdcDst, int x, int y, UINT fStyle) {
  // The zero sizes stand for the whole image, and CLR_DEFAULT for the list's background and the
  // system highlight colour.
  return ImageList_DrawEx(himl, i, hdcDst, x, y, 0, 0, CLR_DEFAULT, CLR_DEFAULT, fStyle);
}

QKPLAT_API BOOL ImageList_DrawEx(HIMAGELIST himl, int i, HDC hdcDst, int x, int y, int dx, int dy, COLORREF rgbBk,
                                 COLORREF rgbFg, UINT fStyle) {
  IMAGELISTDRAWPARAMS p = {};
  p.cbSize = sizeof p;
  p.himl = himl;
  p.i = i;
  p.hdcDst = hdcDst;
  p.x = x;
  p.y = y;
  p.cx = dx;
  p.cy = dy;
  p.rgbBk = rgbBk;
  p.rgbFg = rgbFg;
  p.fStyle = fStyle;
  p.dwRop = SRCCOPY;
  return DrawImage(p);
}

QKPLAT_API BOOL ImageList_DrawIndirect(IMAGELISTDRAWPARAMS* pimldp) {
  // Accepts the shorter, older form of the struct as well; the fields DrawImage reads all lie
  // within it.
  if (!pimldp || pimldp->cbSize < IMAGELISTDRAWPARAMS_V3_SIZE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return DrawImage(*pimldp);
}

QKPLAT_API HIMAGELIST ImageList_LoadImageW(HINSTANCE hi, LPCWSTR lpbmp, int cx, int cGrow, COLORREF crMask, UINT uType,
                                           UINT uFlags) {
  if (uType != IMAGE_BITMAP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HBITMAP bmp = static_cast<HBITMAP>(LoadImageW(hi, lpbmp, IMAGE_BITMAP, 0, 0, uFlags));
  if (!bmp) return nullptr;
  BITMAP bm = {};
  GetObjectW(bmp, sizeof bm, &bm);
  // Without a width the images are taken as square, as wide as the bitmap is high.
  if (cx <= 0) cx = bm.bmHeight;
  HIMAGELIST l = nullptr;
  if (bm.bmWidth >= cx && cx > 0) {
    const UINT colour = bm.bmBitsPixel == 32 ? ILC_COLOR32 : ILC_COLOR24;
    l = ImageList_Create(cx, bm.bmHeight, colour | (crMask != CLR_NONE ? ILC_MASK : 0), bm.bmWidth / cx, cGrow);
    const int added = !l ? -1 : crMask != CLR_NONE ? ImageList_AddMasked(l, bmp, crMask) : ImageList_Add(l, bmp, nullptr);
    // A list that could not be filled is destroyed here, so the caller gets either a list with
    // images or null.
    if (l && added < 0) {
      ImageList_Destroy(l);
      l = nullptr;
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  // The list has its own copy of the pixels, so the loaded bitmap is deleted on success and
  // failure alike.
  DeleteObject(bmp);
  return l;
}

// ---- drag images ----------------------------------------------------------------------------------------
QKPLAT_API BOOL ImageList_BeginDrag(HIMAGELIST himlTrack, int iTrack, int dxHotspot, int dyHotspot) {
  ImageListPtr l = ListOf(himlTrack);
  if (!l) return FALSE;
  std::lock_guard<std::mutex> dg(DragLock());
  DragImage& d = Drag();
  if (d.begun) return FALSE;  // one drag at a time
  std::lock_guard<std::mutex> g(ListLock());
  if (iTrack < 0 || iTrack >= l->count) return FALSE;
  // Starts from a fresh state, neither entered nor shown, so nothing appears before
  // ImageList_DragEnter.
  d = DragImage();
  d.begun = true;
  d.w = l->cx;
  d.h = l->cy;
  d.hot = POINT{dxHotspot, dyHotspot};
  d.px.resize(l->Cell());
  const size_t base = l->Cell() * size_t(iTrack);
  // Copies the image, so the list may change or go during the drag. A pixel is either fully opaque
  // or fully clear here; the list's own alpha is not used.
  for (size_t k = 0; k < l->Cell(); ++k)
    d.px[k] = (l->Masked() && l->mask[base + k]) ? 0 : (0xFF000000u | (l->px[base + k] & 0xFFFFFF));
  return TRUE;
}

QKPLAT_API BOOL ImageList_DragEnter(HWND hwndLock, int x, int y) {
  if (hwndLock && !IsWindow(hwndLock)) return FALSE;
  // Asked for before DragLock is taken, so the lock is not held during the window call.
  const POINT o = LockOrigin(hwndLock);
  std::lock_guard<std::mutex> dg(DragLock());
  DragImage& d = Drag();
  if (!d.begun) return FALSE;
  d.lock = hwndLock;
  // Kept for the moves that follow: if the window is moved during the drag, DragMove still counts
  // from the old corner until the next DragEnter.
  d.origin = o;
  d.at = POINT{o.x + x, o.y + y};
  d.entered = d.shown = true;
  ShowDrag();
  return TRUE;
}

QKPLAT_API BOOL ImageList_DragMove(int x, int y) {
  std::lock_guard<std::mutex> dg(DragLock());
  DragImage& d = Drag();
  if (!d.begun) return FALSE;
  // Moves are recorded even while the image is hidden, so it reappears at the latest position.
  d.at = POINT{d.origin.x + x, d.origin.y + y};
  ShowDrag();
  return TRUE;
}

QKPLAT_API BOOL ImageList_DragLeave(HWND hwndLock) {
  (void)hwndLock;
  std::lock_guard<std::mutex> dg(DragLock());
  DragImage& d = Drag();
  if (!d.begun) return FALSE;
  // Hides the image but leaves the drag begun, so DragEnter can show it again over another window.
  d.entered = d.shown = false;
  ShowDrag();
  return TRUE;
}

QKPLAT_API BOOL ImageList_DragShowNolock(BOOL fShow) {
  std::lock_guard<std::mutex> dg(DragLock());
  DragImage& d = Drag();
  // Before DragEnter there is no position to show the image at, so the call fails.
  if (!d.begun || !d.entered) return FALSE;
  d.shown = fShow != 0;
  ShowDrag();
  return TRUE;
}

QKPLAT_API void ImageList_EndDrag(void) {
  std::lock_guard<std::mutex> dg(DragLock());
  // Resets everything, begun included, which makes ShowDrag remove the layer and lets the next
  // BeginDrag succeed. Calling it without a drag does no harm.
  Drag() = DragImage();
  ShowDrag();
}
