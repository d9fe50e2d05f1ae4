// Skin context, skin bitmaps (files, resources, pools), image lists cut from them, the toolbar and
// flat-button helpers and glyph sets.
#include "ui/toolkit/qkskin.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/qkformat.h"
#include "base/qkosinfo.h"
#include "base/qkpath.h"
#include "base/qkresource.h"
#include "image/composite/qkoverlay.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkdibops.h"
#include "image/core/files/qkpng.h"
#include "image/filters/qkdibalpha.h"
#include "image/filters/qkdibpixelmap.h"
#include "image/filters/qkhsl.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

// Characters in a path buffer, terminator included. Paths that need more are refused, not
// shortened.
constexpr int kSkinPath = MAX_PATH;
constexpr int kSkinSection = 64;
// The key colour of masked image lists. SkinFlattenPixel writes it to fully transparent pixels,
// and ImageList_AddMasked then makes those pixels transparent.
constexpr COLORREF kSkinMagenta = 0x00FF00FF;
constexpr int kSkinPixelType = 28;  // BGRA, 8 bits per channel

// ---- shared views and cached objects --------------------------------------------------------------------
// QkSkin_Bmp_Copy lets two records share a file view or a cached GDI object; each share beyond the
// first is counted here, and the view or object goes with the last record that holds it.
std::unordered_map<const void*, int>& SkinShares() {
  static std::unordered_map<const void*, int> shares;
  return shares;
}

void SkinShare(const void* p) {
  // The address is the key. The first copy of a thing takes its entry from 0 to 1, so two records
  // holding it count as 1, and a thing with a single holder has no entry at all.
  if (p) ++SkinShares()[p];
}

// True when the caller held the last share and must release the thing.
bool SkinUnshare(const void* p) {
  auto& shares = SkinShares();
  auto it = shares.find(p);
  // With three holders the entry is 2. The first two releases take it to 1 and then to 0, and
  // return false; the third finds no entry and returns true. The entry is erased at 0 so that a
  // new object at the same address does not inherit a count.
  if (it == shares.end()) return true;
  if (--it->second == 0) shares.erase(it);
  return false;
}

// ---- DIB helpers ---------------------------------------------------------------------------------------
LONG SkinRows(const BITMAPINFOHEADER* h) { return h->biHeight < 0 ? -h->biHeight : h->biHeight; }

// Colour-table entries that colouring treats: 2, 16 or 256 by depth, at most biClrUsed.
DWORD SkinTableEntries(const BITMAPINFOHEADER* h) {
  // Depths above 8 bits give 0, so callers then skip the table. A biClrUsed of 0 stands for the
  // full table: an 8-bit image has 256 entries, but only 16 when biClrUsed is 16.
  DWORD n = h->biBitCount == 1 ? 2 : h->biBitCount == 4 ? 16 : h->biBitCount == 8 ? 256 : 0;
  if (h->biClrUsed && h->biClrUsed < n) n = h->biClrUsed;
  return n;
}

// Bytes of a whole packed DIB (header, table or masks, pixels).
SIZE_T SkinDibBytes(const BITMAPINFOHEADER* h) {
  return (SIZE_T)(qk::DibHeaderBytes(h) + qk::DibStride(h->biBitCount, h->biWidth) * qk::DibRows(h));
}

// The top row of a DIB's pixels and the signed step to the row below.
BYTE* SkinTopRow(const BITMAPINFOHEADER* h, BYTE* bits, INT32* step) {
  // Bottom-up images store the top row last. A 10 x 10 image of 32 bits has a stride of 40, so its
  // top row lies at bits + 360 and the step is -40; with a height of -10 it lies at bits and the
  // step is 40.
  const INT32 stride = (INT32)qk::DibStride(h->biBitCount, h->biWidth);
  if (h->biHeight < 0) {
    *step = stride;
    return bits;
  }
  *step = -stride;
  return bits + (SIZE_T)stride * (SIZE_T)(h->biHeight - 1);
}

// A usable skin image: a packed DIB of a bitmap type that fits in the bytes, not empty.
bool SkinDibFits(const BITMAPINFOHEADER* h, SIZE_T bytes) {
  // The size test comes before the others because they read header fields. Run-length coded images
  // are refused since their rows have no fixed stride, which the row arithmetic here depends on.
  return h && bytes >= sizeof(BITMAPINFOHEADER) && qk::DibCheckPacked(h, bytes) == S_OK && h->biWidth > 0 &&
         h->biHeight != 0 && h->biCompression != BI_RLE8 && h->biCompression != BI_RLE4;
}

// A copy of size bytes in movable, zero-filled global memory, locked; null on failure.
BITMAPINFOHEADER* SkinGlobalCopy(const void* data, SIZE_T size) {
  // The lock is kept for the life of the copy and only the pointer is stored; SkinGlobalFree finds
  // the handle again from that pointer.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  void* p = block ? GlobalLock(block) : nullptr;
  if (!p) {
    if (block) GlobalFree(block);
    return nullptr;
  }
  std::memcpy(p, data, size);
  return static_cast<BITMAPINFOHEADER*>(p);
}

void SkinGlobalFree(void* p) {
  // Undoes SkinGlobalCopy: the one lock is dropped before the block is freed. A pointer that
  // belongs to no global block is left alone.
  HGLOBAL block = GlobalHandle(p);
  if (!block) return;
  GlobalUnlock(block);
  GlobalFree(block);
}

// ---- paths -----------------------------------------------------------------------------------------------
size_t SkinLength(LPCWSTR s) { return s ? std::char_traits<char16_t>::length(s) : 0; }

bool SkinIsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// A path named in the configuration, resolved against the folder of the configuration file, and
// only when it stays inside that folder.
bool SkinConfinedPath(const CQkSkinContext* context, LPCWSTR value, WCHAR (&out)[kSkinPath]) {
  // Both the folder and the joined path are expanded by GetFullPathNameW before they are compared,
  // so ".." steps are already resolved. With the configuration in C:\skins\, the value a.bmp
  // becomes C:\skins\a.bmp and passes, while ..\b.bmp becomes C:\b.bmp and fails. The comparison
  // is by exact characters, so an absolute value must spell the folder in the same case.
  if (!context || !context->path || !value || !*value) return false;
  WCHAR folder[kSkinPath];
  size_t n = SkinLength(context->path);
  while (n && !SkinIsSeparator(context->path[n - 1])) --n;
  if (!n) return false;
  std::memcpy(folder, context->path, n * sizeof(WCHAR));
  folder[n] = 0;
  // A leading separator or a drive letter with a colon means the value is not appended to the
  // folder. It must still pass the prefix test below.
  const bool absolute = SkinIsSeparator(value[0]) || (value[0] && value[1] == u':');
  WCHAR joined[2 * kSkinPath];
  size_t j = 0;
  if (!absolute)
    for (size_t i = 0; i < n; ++i) joined[j++] = folder[i];
  for (LPCWSTR p = value; *p && j < 2 * kSkinPath - 1; ++p) joined[j++] = *p;
  joined[j] = 0;
  WCHAR base[kSkinPath];
  const DWORD baseLength = GetFullPathNameW(folder, kSkinPath, base, nullptr);
  const DWORD fullLength = GetFullPathNameW(joined, kSkinPath, out, nullptr);
  // GetFullPathNameW returns 0 on failure and the size it needs when the buffer is too small, so a
  // length of 260 or more means the buffer holds no usable path.
  if (!baseLength || baseLength >= kSkinPath || !fullLength || fullLength >= kSkinPath) return false;
  // The trailing separator of the base makes the prefix end at a folder boundary: C:\skins2\a.bmp
  // does not match C:\skins\. The full path must also be longer than the base, which rules out the
  // folder itself.
  if (!SkinIsSeparator(base[baseLength - 1]) || fullLength <= baseLength) return false;
  return std::char_traits<char16_t>::compare(out, base, baseLength) == 0;
}

// ---- pixel operations of the image lists ----------------------------------------------------------------
struct SkinTint {
  BYTE colour[4];  // blue, green, red, then the tint amount
  int saturation;  // factor 0..255
  int hue;         // shift in 1/255 of a turn
  const tQKOVERLAY* overlay;
};

// The order is saturation, then hue, then the overlay with the tint colour, each working on the
// result of the one before. The alpha is saved first and put back last, so the tint leaves
// transparency as it was.
HRESULT SkinTintPixel(void* dst, void*, void* context) {
  auto* px = static_cast<QKRGBA*>(dst);
  const auto* t = static_cast<const SkinTint*>(context);
  const BYTE alpha = px->a;
  // Neutral settings skip the conversion to HSL and back, so such pixels are not changed by
  // rounding.
  if (t->saturation < 255 || t->hue) {
    QKHSL hsl;
    QKRGBA_To_QKHSL(&hsl, px);
    if (t->saturation < 255) hsl.saturation = t->saturation * hsl.saturation / 255.0;
    if (t->hue) {
      // Hue is counted in whole turns and wraps: 0.9 with a shift of 51 (0.2 of a turn) gives 1.1,
      // stored as 0.1. The shift is at most one turn, so one subtraction is enough.
      hsl.hue += t->hue / 255.0;
      if (hsl.hue > 1.0) hsl.hue -= 1.0;
    }
    QKHSL_To_QKRGBA(px, &hsl);
  }
  if (t->overlay && t->overlay->pfnPixel8)
    t->overlay->pfnPixel8(reinterpret_cast<tQKPIXEL32*>(px), reinterpret_cast<const tQKPIXEL32*>(t->colour),
                          t->colour[3]);
  px->a = alpha;
  return S_OK;
}

double SkinClamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

HRESULT SkinHotPixel(void* dst, void*, void*) {
  auto* px = static_cast<QKRGBA*>(dst);
  QKHSL hsl;
  QKRGBA_To_QKHSL(&hsl, px);
  if (hsl.saturation > 0.125) {
    hsl.saturation = SkinClamp01(hsl.saturation + 0.25);
    hsl.lightness = SkinClamp01(hsl.lightness - 0.1);
  } else {
    hsl.lightness = SkinClamp01(hsl.lightness + 0.1);
  }
  QKHSL_To_QKRGBA(px, &hsl);
  return S_OK;
}

// Prepares a pixel for a masked list, which has no partial transparency. Alpha 0 turns into the
// magenta key; other pixels are mixed with the background colour passed in the context, and their
// alpha is cleared.
HRESULT SkinFlattenPixel(void* dst, void*, void* context) {
  auto* px = static_cast<QKRGBA*>(dst);
  const COLORREF bg = *static_cast<const COLORREF*>(context);
  if (px->a == 0) {
    *px = QKRGBA{255, 0, 255, 0};
    return S_OK;
  }
  auto over = [&](BYTE c, int back) {
    // Adding 128 and then folding in x >> 8 divides by 255 with rounding, without a division. For
    // c = 255, back = 0 and alpha 128, x is 32768 and the result is 128; alpha 255 gives exactly
    // c. The difference may be negative, so the shifts must keep the sign.
    const int x = (c - back) * px->a + 128;
    const int v = back + ((x + (x >> 8)) >> 8);
    return (BYTE)(v < 0 ? 0 : v > 255 ? 255 : v);
  };
  px->b = over(px->b, GetBValue(bg));
  px->g = over(px->g, GetGValue(bg));
  px->r = over(px->r, GetRValue(bg));
  px->a = 0;
  return S_OK;
}

// The tint of the image lists: the average of the two caption colours, light blue when grey.
COLORREF SkinCaptionTint() {
  const COLORREF a = QkGetSysColor(COLOR_GRADIENTACTIVECAPTION), b = QkGetSysColor(COLOR_ACTIVECAPTION);
  const COLORREF c = RGB((GetRValue(a) + GetRValue(b)) >> 1, (GetGValue(a) + GetGValue(b)) >> 1,
                         (GetBValue(a) + GetBValue(b)) >> 1);
  // QKRGBA is blue first while a COLORREF has red in its low byte, so the channels are picked out
  // by name and not copied as one value.
  const QKRGBA px = {GetBValue(c), GetGValue(c), GetRValue(c), 255};
  QKHSL hsl;
  QKRGBA_To_QKHSL(&hsl, &px);
  return hsl.saturation < 0.1 ? RGB(140, 190, 255) : c;
}

// Unpacks the flags word of the image lists into the context that SkinTintPixel reads; the tint
// amount travels as the fourth byte of the colour.
SkinTint SkinTintOf(DWORD flags, COLORREF colour) {
  SkinTint t = {};
  t.colour[0] = GetBValue(colour);
  t.colour[1] = GetGValue(colour);
  t.colour[2] = GetRValue(colour);
  t.colour[3] = (BYTE)(flags & QKSKINIL_TINTMASK);
  // The flags hold the amount to take away: a field of 0 keeps the full saturation of 255, and 55
  // leaves a factor of 200.
  t.saturation = 255 - (int)((flags & QKSKINIL_DESATMASK) >> 8);
  // The top byte is the shift: 0x80000000 gives 128, about half a turn.
  t.hue = (int)(flags >> 24);
  t.overlay = QkOverlay_GetCompositor(QKOVERLAY_OVERLAY);
  return t;
}

// A pixel function over a whole 32-bit row section (w x h, rows of w * 4 bytes).
void SkinEachPixel(void* bits, int w, int h, QkDibCustomBlendFn fn, void* context) {
  // Source and destination are the same buffer, so the pixels change in place. Each pixel is
  // treated by itself, so it does not matter whether the section's rows run up or down.
  const RECT all = {0, 0, w, h};
  QkDibCustomBlend(bits, &all, w * 4, &all, bits, &all, w * 4, &all, 4, fn, context);
}

// The section that holds one row of cells at a time.
struct SkinRowSection {
  BITMAPINFO info = {};
  void* bits = nullptr;
  HBITMAP bitmap = nullptr;
  int width = 0, height = 0;
  // Makes the section once per object. When it returns false the caller must not draw, but the
  // destructor still deletes whatever bitmap was created.
  bool Make(int w, int h) {
    if (w <= 0 || h <= 0) return false;
    if (QkVideo_InitBitmapInfo(&info.bmiHeader, kSkinPixelType, w, h, nullptr, 0, nullptr) != S_OK) return false;
    HDC screen = GetDC(nullptr);
    // The pixel memory belongs to the bitmap: bits stays valid until the destructor deletes it and
    // is not freed separately.
    bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (screen) ReleaseDC(nullptr, screen);
    width = w;
    height = h;
    return bitmap && bits;
  }
  // The image lists hold their own copies of the pixels added to them, so the section can go as
  // soon as the function that filled the lists returns.
  ~SkinRowSection() {
    if (bitmap) DeleteObject(bitmap);
  }
};

// The screen's scale for skins: LOGPIXELSY / 96 from 144 dpi on, else 1.
float SkinScreenScale() {
  // Examples: 120 dpi gives 1, 144 gives 1.5 and 192 gives 2. Without a screen DC, 96 dpi is
  // assumed.
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi >= 144 ? dpi / 96.0f : 1.0f;
}

int SkinCount(HIMAGELIST list) { return list ? ImageList_GetImageCount(list) : 0; }

void SkinEmptyLists(HIMAGELIST* lists, int n) {
  // Index -1 removes all images but keeps the list itself, so a list that is filled again still
  // has the cell size it was created with.
  for (int i = 0; i < n; ++i)
    if (lists[i]) ImageList_Remove(lists[i], -1);
}

// Columns, rows and cell height of a DIB cut into cells of width cx.
struct SkinGrid {
  int columns, rows, cellHeight;
};
// Cells are taken to be roughly square, so the row count is the height over cx, rounded to
// nearest. With cx = 16 and h = 45 there are (8 + 45) / 16 = 3 rows of 15 pixels; h = 5 rounds to
// 0 and is raised to one row of 5. cx must be above 0.
SkinGrid SkinGridOf(LONG w, LONG h, int cx) {
  SkinGrid g;
  g.columns = w / cx;
  g.rows = (cx / 2 + h) / cx;
  if (g.rows < 1) g.rows = 1;
  g.cellHeight = h / g.rows;
  return g;
}

// The source rectangle of StretchDIBits for pixels (x, y, w, h) counted from the image's top.
int SkinSourceY(const BITMAPINFOHEADER* h, int top, int height) {
  // StretchDIBits counts source rows of a bottom-up image from the bottom. In an image of 48 rows,
  // the cell row of height 16 at top 0 starts at 32, and the one at top 32 starts at 0.
  return h->biHeight < 0 ? top : (int)(h->biHeight - top - height);
}

// Image lists of DIBs that are not 32-bit: one row per list, magenta-keyed.
void SkinListsFromDeviceBitmap(BITMAPINFOHEADER* dib, int cx, const SkinGrid& g, HIMAGELIST* lists, int n) {
  HDC screen = GetDC(nullptr);
  HDC mem = screen ? CreateCompatibleDC(screen) : nullptr;
  // Made from the screen DC because a new memory DC holds a monochrome bitmap, and a bitmap
  // compatible with that would have no colours.
  HBITMAP row = mem ? CreateCompatibleBitmap(screen, dib->biWidth, g.cellHeight) : nullptr;
  if (row) {
    const BYTE* bits = qk::SkinDibBits(dib);
    // Rows beyond the number of lists are ignored, and lists beyond the number of rows get
    // nothing: no hot or disabled images are derived on this path.
    const int last = g.rows < n ? g.rows : n;
    for (int r = 0; r < last; ++r) {
      HGDIOBJ old = SelectObject(mem, row);
      StretchDIBits(mem, 0, 0, dib->biWidth, g.cellHeight, 0, SkinSourceY(dib, r * g.cellHeight, g.cellHeight),
                    dib->biWidth, g.cellHeight, bits, reinterpret_cast<const BITMAPINFO*>(dib), DIB_RGB_COLORS,
                    SRCCOPY);
      // The bitmap has to leave the DC before it is handed to the image list. It is selected again
      // for the next row, so one bitmap serves all of them.
      SelectObject(mem, old);
      // An existing list is added to with the cell size it already has; only an empty slot gets a
      // list of the current size.
      if (!lists[r]) lists[r] = ImageList_Create(cx, g.cellHeight, ILC_MASK | ILC_COLORDDB, g.columns, 0);
      if (lists[r]) ImageList_AddMasked(lists[r], row, kSkinMagenta);
    }
    DeleteObject(row);
  }
  if (mem) DeleteDC(mem);
  if (screen) ReleaseDC(nullptr, screen);
}

}  // namespace

// ---- internal helpers ------------------------------------------------------------------------------------

namespace qk {

// The pixels follow the header and its table or masks directly. The const is cast away, so a
// caller that writes must first make sure the image is not module memory, as SkinMakeWritable
// does.
BYTE* SkinDibBits(const BITMAPINFOHEADER* dib) {
  return const_cast<BYTE*>(reinterpret_cast<const BYTE*>(dib)) + DibHeaderBytes(dib);
}

// Data that starts with BM and declares no more bytes than it has is read as a bitmap file;
// anything else is tried as a PNG. The origin tells QkSkin_Bmp_Free how to release the result:
// QKSKIN_PNG through QkDibFree, QKSKIN_PRIVATE through SkinGlobalFree. On failure the result is
// null and the origin 0.
BITMAPINFOHEADER* SkinDibFromFileBytes(const BYTE* data, SIZE_T size, DWORD* origin) {
  *origin = 0;
  // 54 bytes are the 14-byte file header plus the 40-byte info header, so an image needs more than
  // that. The upper bound keeps the size within the INT32 given to the PNG decoder.
  if (!data || size <= 54 || size > 0x7FFFFFFF) return nullptr;
  DWORD declared;
  // Copied byte by byte because the size field at offset 2 is not on a 4-byte boundary.
  std::memcpy(&declared, data + 2, 4);
  if (data[0] != 'B' || data[1] != 'M' || declared > size) {
    BITMAPINFOHEADER* png = nullptr;
    if (QkDibFromPng(&png, data, (INT32)size) != S_OK || !png) return nullptr;
    if (!SkinDibFits(png, SkinDibBytes(png))) {
      QkDibFree(png, 0);
      return nullptr;
    }
    *origin = QKSKIN_PNG;
    return png;
  }
  // The DIB of a .bmp file starts 14 bytes in, never on a 4-byte boundary: it is read from an
  // aligned copy.
  BITMAPINFOHEADER* dib = SkinGlobalCopy(data + 14, size - 14);
  if (!dib) return nullptr;
  if (!SkinDibFits(dib, size - 14)) {
    SkinGlobalFree(dib);
    return nullptr;
  }
  *origin = QKSKIN_PRIVATE;
  return dib;
}

// The record forgets the GDI object in any case; the object itself is deleted only when no other
// record shares it.
void SkinReleaseCached(tQKSKINBMP* skin) {
  if (!skin || !skin->cached) return;
  if (SkinUnshare(skin->cached)) DeleteObject(skin->cached);
  skin->cached = nullptr;
}

// Call this before changing pixels or table entries. An image that is already a private or decoded
// copy stays where it is; one that lies in module memory is replaced by a global-memory copy, so
// pointers into the old image must be fetched again. On failure the record is unchanged.
bool SkinMakeWritable(tQKSKINBMP* skin) {
  if (!skin || !skin->dib) return false;
  if (!(skin->flags & QKSKIN_RESOURCE) || (skin->flags & (QKSKIN_PRIVATE | QKSKIN_PNG))) return true;
  BITMAPINFOHEADER* copy = SkinGlobalCopy(skin->dib, SkinDibBytes(skin->dib));
  if (!copy) return false;
  skin->dib = copy;
  // QKSKIN_RESOURCE stays set beside QKSKIN_PRIVATE. QkSkin_Bmp_Free tests the private bit first,
  // so the copy is freed all the same, and its table is not restored.
  skin->flags |= QKSKIN_PRIVATE;
  return true;
}

// The old strings are dropped before the new folder is checked, so a folder that is empty or too
// long leaves the context with no configuration. Strings the context does not own are only
// forgotten, not deleted.
void SkinContextUseFolder(CQkSkinContext* context, LPCWSTR folder) {
  if (!context) return;
  if (context->ownsStrings) {
    delete[] context->section;
    delete[] context->path;
  }
  context->section = context->path = nullptr;
  context->ownsStrings = 0;
  const size_t n = SkinLength(folder);
  static const char16_t kName[] = u"skins.ini";
  // skins.ini has 9 characters: a folder of 249 without a trailing separator needs 249 + 1 + 9 =
  // 259 and the terminator, which just fits, while one of 250 is refused.
  const bool slash = n && SkinIsSeparator(folder[n - 1]);
  // The folder, a backslash and the name must fit the path's 260 characters.
  if (!n || n + (slash ? 0 : 1) + SkinLength(kName) >= (size_t)kSkinPath) return;
  LPWSTR path = new WCHAR[kSkinPath]();
  LPWSTR section = new WCHAR[kSkinSection]();
  if (!path || !section) {
    delete[] path;
    delete[] section;
    return;
  }
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) path[j++] = folder[i];
  if (!slash) path[j++] = u'\\';
  for (const char16_t* p = kName; *p; ++p) path[j++] = *p;
  path[j] = 0;
  // The UseSection entry of the section skins names the section that the other entries are read
  // from; without it that is skins itself. The path must be complete by now because this call
  // reads the file.
  GetPrivateProfileStringW(u"skins", u"UseSection", u"skins", section, kSkinSection, path);
  context->path = path;
  context->section = section;
  context->ownsStrings = 1;
}

}  // namespace qk

// ---- the context -----------------------------------------------------------------------------------------

CQkSkinContext::CQkSkinContext(HQKLANG lang, HMODULE module, DWORD imageListFlags)
    : section(nullptr), path(nullptr), language(lang), pool(nullptr), flags(imageListFlags), ownsStrings(0) {
  // Without a module there is no path and no section, so bitmaps loaded with this context come
  // from its pool or from resources only.
  if (!module) return;
  WCHAR folder[kSkinPath];
  if (QkGetModulePath(module, folder, kSkinPath) && folder[0]) qk::SkinContextUseFolder(this, folder);
}

CQkSkinContext::~CQkSkinContext() {
  if (ownsStrings) {
    delete[] section;
    delete[] path;
  }
}

// ---- skin bitmaps ---------------------------------------------------------------------------------------

QK_API void QkSkin_Bmp_Free(tQKSKINBMP* skin) {
  // Also serves to empty a record before it is loaded again. The order matters: the saved table is
  // written back while the image is still there, and the flags that choose how to release the
  // image are cleared last. Flags such as QKSKIN_TILE survive.
  if (!skin) return;
  if (skin->saved) {
    // A module's resource table coloured in place gets its entries back; unchanged entries are
    // not written (resource memory is read-only unless someone made it writable).
    if ((skin->flags & QKSKIN_RESOURCE) && !(skin->flags & QKSKIN_PRIVATE) && skin->dib) {
      const DWORD n = SkinTableEntries(skin->dib);
      auto* table = reinterpret_cast<RGBQUAD*>(reinterpret_cast<BYTE*>(skin->dib) + skin->dib->biSize);
      if (n && std::memcmp(table, skin->saved, n * sizeof(RGBQUAD)) != 0)
        std::memcpy(table, skin->saved, n * sizeof(RGBQUAD));
    }
    LocalFree(skin->saved);
    skin->saved = nullptr;
  }
  qk::SkinReleaseCached(skin);
  if (skin->dib) {
    // The bits are tested in this order because a private copy may still carry QKSKIN_RESOURCE. An
    // image with only that bit belongs to its module and is not released.
    if (skin->flags & QKSKIN_PNG) {
      QkDibFree(skin->dib, 0);
    } else if (skin->flags & QKSKIN_PRIVATE) {
      SkinGlobalFree(skin->dib);
    } else if (!(skin->flags & QKSKIN_RESOURCE)) {
      // With none of the three bits the image lies in a file view, which starts 14 bytes earlier
      // at the file header. That address is also the key under which copies are counted.
      const BYTE* view = reinterpret_cast<const BYTE*>(skin->dib) - 14;
      if (SkinUnshare(view)) UnmapViewOfFile(view);
    }
    skin->dib = nullptr;
  }
  skin->flags &= ~(QKSKIN_RESOURCE | QKSKIN_PRIVATE | QKSKIN_PNG);
}

// The record is emptied first, so a failed load leaves no image behind, not even the previous one.
QK_API HRESULT QkSkin_Bmp_GetFromFile(tQKSKINBMP* skin, LPCWSTR path) {
  if (!skin) return E_FAIL;
  QkSkin_Bmp_Free(skin);
  if (!path) return E_FAIL;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return E_FAIL;
  LARGE_INTEGER size = {};
  HANDLE mapping = nullptr;
  BYTE* view = nullptr;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 54 && size.QuadPart <= 0x7FFFFFFF) {
    // Copy-on-write: a write to the view would stay in this process and not reach the file.
    mapping = CreateFileMappingW(file, nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
    if (mapping) view = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
  }
  if (view) {
    DWORD origin = 0;
    skin->dib = qk::SkinDibFromFileBytes(view, (SIZE_T)size.QuadPart, &origin);
    skin->flags |= origin;
    // The image is a copy or a decoded PNG in its own memory by now, so the view can go at once.
    UnmapViewOfFile(view);
  }
  if (mapping) CloseHandle(mapping);
  CloseHandle(file);
  return skin->dib ? S_OK : E_FAIL;
}

namespace {

// The data of a found resource: a PNG decoded, else the packed DIB as it stands when it fits.
HRESULT SkinFromResourceData(tQKSKINBMP* skin, const void* data, DWORD size, bool bitmapType) {
  // The callers set QKSKIN_RESOURCE beforehand; this adds QKSKIN_PNG or QKSKIN_PRIVATE when the
  // image ends up outside module memory. Data of the bitmap type skips the PNG attempt; other
  // types fall back to a packed DIB when decoding fails.
  if (!data || !size) return E_FAIL;
  if (!bitmapType) {
    BITMAPINFOHEADER* png = nullptr;
    if (QkDibFromPng(&png, data, (INT32)size) == S_OK && png) {
      if (SkinDibFits(png, SkinDibBytes(png))) {
        skin->dib = png;
        skin->flags |= QKSKIN_PNG;
        return S_OK;
      }
      QkDibFree(png, 0);
    }
  }
  // Resource data is DWORD-aligned; data that is not is read from a copy.
  const bool aligned = reinterpret_cast<uintptr_t>(data) % alignof(BITMAPINFOHEADER) == 0;
  BITMAPINFOHEADER header;
  if (size < sizeof header) return E_FAIL;
  // The checks run on a local copy because the data may not be aligned for direct access to the
  // header fields.
  std::memcpy(&header, data, sizeof header);
  if (!SkinDibFits(&header, size)) return E_FAIL;
  const auto* dib = static_cast<const BITMAPINFOHEADER*>(data);
  // Without a copy the record points straight into the resource, so the module must stay loaded
  // for as long as the record is used.
  if ((skin->flags & QKSKIN_MAKECOPY) || !aligned) {
    skin->dib = SkinGlobalCopy(data, size);
    if (!skin->dib) return E_FAIL;
    skin->flags |= QKSKIN_PRIVATE;
  } else {
    skin->dib = const_cast<BITMAPINFOHEADER*>(dib);
  }
  return S_OK;
}

// The order is part of the logic: both lookups treat index 1, RT_BITMAP, as the type that is not
// tried as a PNG. Moving the entries means changing those tests.
const LPCWSTR kSkinTypes[3] = {MAKEINTRESOURCEW(32), RT_BITMAP, u"BINARY"};

}  // namespace

QK_API HRESULT QkSkin_Bmp_GetFromResource(tQKSKINBMP* skin, LPCWSTR name, HQKLANG language) {
  if (!skin) return E_FAIL;
  QkSkin_Bmp_Free(skin);
  // Set after QkSkin_Bmp_Free, which would clear it, and taken back below if nothing could be
  // loaded.
  skin->flags |= QKSKIN_RESOURCE;
  UINT index = 0;
  HRSRC found = name ? QkFindResourceMulti(language, name, kSkinTypes, 3, &index) : nullptr;
  HGLOBAL loaded = found ? QkLoadResource(language, found) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  const DWORD size = found ? QkSizeofResource(language, found) : 0;
  if (SkinFromResourceData(skin, data, size, index == 1) != S_OK) {
    skin->flags &= ~QKSKIN_RESOURCE;
    return E_FAIL;
  }
  return S_OK;
}

QK_API HRESULT QkSkin_Bmp_GetFromResPool(tQKSKINBMP* skin, LPCWSTR name, const _QKRESPOOL* pool) {
  if (!skin) return E_FAIL;
  QkSkin_Bmp_Free(skin);
  skin->flags |= QKSKIN_RESOURCE;
  const void* data = nullptr;
  UINT size = 0;
  int found = 0;
  for (int i = 0; pool && name && i < 3 && !data; ++i) {
    data = QkFindResourceInResPool(pool, &size, name, kSkinTypes[i], 0, nullptr);
    // The loop stops at the first type that yields data, so this is then the index of the matching
    // type.
    found = i;
  }
  if (!data || SkinFromResourceData(skin, data, size, found == 1) != S_OK) {
    skin->flags &= ~QKSKIN_RESOURCE;
    return E_FAIL;
  }
  return S_OK;
}

QK_API HRESULT QkSkin_Bmp_GetFromResContext(tQKSKINBMP* skin, LPCWSTR name, CQkSkinContext* context) {
  if (!skin) return E_FAIL;
  // The pool takes precedence; a failed attempt leaves the record empty, so the module's resource
  // can be tried next.
  if (context && context->pool && QkSkin_Bmp_GetFromResPool(skin, name, context->pool) == S_OK) return S_OK;
  return QkSkin_Bmp_GetFromResource(skin, name, context ? context->language : nullptr);
}

// An entry in the configuration comes first: a resource number if it looks like one, else a file
// inside the configuration's folder. Only when that gives no image does the load go on to the pool
// and then to the language's resources. The flags are taken over before any of this because
// QKSKIN_MAKECOPY affects how a resource is read.
QK_API HRESULT QkSkin_Bmp_Load(tQKSKINBMP* skin, const CSkinID* id, CQkSkinContext* context) {
  if (!skin || !id) return E_FAIL;
  QkSkin_Bmp_Free(skin);
  skin->flags &= ~(QKSKIN_RESOURCE | QKSKIN_PRIVATE | QKSKIN_TILE | QKSKIN_COLORIZE | QKSKIN_MASK | QKSKIN_MAKECOPY);
  if (id->flags & QKSKINID_TILE) skin->flags |= QKSKIN_TILE;
  if (id->flags & QKSKINID_COLORIZE) skin->flags |= QKSKIN_COLORIZE;
  if (id->flags & QKSKINID_MASK) skin->flags |= QKSKIN_MASK;
  if (id->flags & QKSKINID_MAKECOPY) skin->flags |= QKSKIN_MAKECOPY;
  LPCWSTR resource = id->defaultResource;
  const bool keyed = id->key && *id->key && context && context->path && context->section;
  if (keyed) {
    WCHAR value[kSkinPath] = {};
    GetPrivateProfileStringW(context->section, id->key, u"", value, kSkinPath, context->path);
    if (value[0]) {
      // A number must have three characters and lie in 100 to 999. 150 is looked up as a resource;
      // 007 and 12a read as 7 and 12, fall outside the range and are tried as file names.
      if (SkinLength(value) == 3 && value[0] >= u'0' && value[0] <= u'9') {
        const UINT number = GetPrivateProfileIntW(context->section, id->key, 0, context->path);
        if (number >= 100 && number <= 999) {
          resource = MAKEINTRESOURCEW(number);
          QkSkin_Bmp_GetFromResContext(skin, resource, context);
        }
      }
      if (!skin->dib) {
        WCHAR file[kSkinPath];
        if (SkinConfinedPath(context, value, file)) QkSkin_Bmp_GetFromFile(skin, file);
      }
      if (skin->dib) {
        static const struct {
          const char16_t* format;
          DWORD flag;
        } kExtra[3] = {{u"Tile%s", QKSKIN_TILE}, {u"QkSkin_Colorize%s", QKSKIN_COLORIZE}, {u"Mask%s", QKSKIN_MASK}};
        // Each flag can be overridden next to its image: for the key Back the entries are
        // TileBack, QkSkin_ColorizeBack and MaskBack. The current flag is the default, so a
        // missing entry changes nothing.
        for (const auto& e : kExtra) {
          WCHAR key[100];
          // A name that does not fit 100 characters is skipped and leaves its flag as it is.
          if (FAILED(QkCchPrintF(key, 100, nullptr, e.format, id->key))) continue;
          if (GetPrivateProfileIntW(context->section, key, (skin->flags & e.flag) ? 1 : 0, context->path))
            skin->flags |= e.flag;
          else
            skin->flags &= ~e.flag;
        }
        return S_OK;
      }
    }
  }
  if (context && context->pool && QkSkin_Bmp_GetFromResPool(skin, resource, context->pool) == S_OK) return S_OK;
  QkSkin_Bmp_GetFromResource(skin, resource, context ? context->language : nullptr);
  return skin->dib ? S_OK : E_FAIL;
}

QK_API HRESULT QkSkin_Bmp_Copy(tQKSKINBMP* destination, const tQKSKINBMP* source) {
  if (!destination) return source && source->dib ? E_FAIL : S_OK;
  // This has to come before the destination is emptied, or a record copied onto itself would lose
  // its image.
  if (destination == source) return S_OK;
  QkSkin_Bmp_Free(destination);
  if (!source) return S_OK;
  destination->dib = nullptr;
  destination->saved = nullptr;
  destination->flags = source->flags;
  destination->cached = source->cached;
  SkinShare(source->cached);
  if (source->saved && source->dib) {
    const DWORD n = SkinTableEntries(source->dib);
    // Each record owns its saved table. It comes from LocalAlloc because QkSkin_Bmp_Free releases
    // it with LocalFree.
    destination->saved = n ? static_cast<tQKSKINPALETTE*>(LocalAlloc(LPTR, n * sizeof(RGBQUAD))) : nullptr;
    if (destination->saved) std::memcpy(destination->saved, source->saved, n * sizeof(RGBQUAD));
  }
  if (source->dib) {
    // Images in their own memory are duplicated, so each record frees its own. The duplicate is
    // global memory whatever the source was, hence QKSKIN_PRIVATE takes the place of the PNG and
    // resource bits.
    if (source->flags & (QKSKIN_PRIVATE | QKSKIN_PNG)) {
      destination->dib = SkinGlobalCopy(source->dib, SkinDibBytes(source->dib));
      destination->flags = (destination->flags | QKSKIN_PRIVATE) & ~(QKSKIN_RESOURCE | QKSKIN_PNG);
    } else {
      destination->dib = source->dib;
      // A file view needs a counted share, under the address that QkSkin_Bmp_Free looks up.
      // Resource images need none because the records do not release them.
      if (!(source->flags & QKSKIN_RESOURCE)) SkinShare(reinterpret_cast<const BYTE*>(source->dib) - 14);
    }
    if (!destination->dib) {
      destination->flags &= ~(QKSKIN_PRIVATE | QKSKIN_RESOURCE | QKSKIN_PNG);
      return E_FAIL;
    }
  }
  return S_OK;
}

// ---- image lists ------------------------------------------------------------------------------------------

QK_API int QkSkin_GetImageLists(BITMAPINFOHEADER* dib, SIZE* cell, HIMAGELIST* lists, int listCount, DWORD flags,
                                int* oldCount) {
  // The lists are normal, hot and disabled, in that order, and the result is the number of images
  // in the first. Later failures also return that count instead of an error, so a caller compares
  // it with oldCount to see whether anything was added.
  if (!lists || listCount <= 0) {
    if (oldCount) *oldCount = 0;
    return 0;
  }
  if (listCount > 3) listCount = 3;
  // Read before the lists are emptied. When appending, this is the index of the first new image.
  if (oldCount) *oldCount = SkinCount(lists[0]);
  if (!(flags & QKSKINIL_APPEND)) SkinEmptyLists(lists, listCount);
  if (!dib || !cell || cell->cx <= 0 || dib->biWidth <= 0 || dib->biHeight == 0) return SkinCount(lists[0]);
  const int cx = cell->cx;
  const LONG W = dib->biWidth, H = SkinRows(dib);
  SkinGrid g = SkinGridOf(W, H, cx);
  cell->cy = g.cellHeight;
  // Many rows make the rounding in SkinGridOf add up. With cx = 16 and H = 300 it finds 19 rows of
  // 15 pixels; here that becomes 18 square rows of 16, and the remaining 12 pixels are dropped.
  if ((flags & QKSKINIL_ALLROWS) && g.rows > cx) {
    g.cellHeight = cx;
    g.rows = H / cx;
    cell->cy = g.cellHeight;
  }
  if (g.cellHeight <= 0 || g.rows <= 0) return SkinCount(lists[0]);
  const bool masked = (flags & QKSKINIL_MASKED) || !QkOSVersionOK(6);
  // Images without an alpha channel take the simpler path: no tint, no scaling and no derived
  // rows.
  if (dib->biBitCount != 32) {
    SkinListsFromDeviceBitmap(dib, cx, g, lists, listCount);
    return SkinCount(lists[0]);
  }
  // Scaled for high-DPI screens: 1.5 at 144 dpi takes a 32-pixel cell to 24.
  const float s = SkinScreenScale();
  // At 192 dpi both s and b are 2 and a 32-pixel cell keeps its size; at 240 dpi s is 2.5 and b is
  // 4, which gives 20.
  const float b = s == 1.0f ? 1.0f : (s > 2 ? 4.0f : (s > 1 ? 2.0f : 1.0f));
  const int th = (int)std::floor(g.cellHeight * s / b), tw = (int)std::floor(cx * s / b);
  // Multiplied in 64 bits so that a width too large for an int is still seen by the test below.
  const long long product = (long long)tw * g.columns;
  const int rowWidth = product > 0 ? (int)product : th;
  SkinRowSection section;
  if (th <= 0 || tw <= 0 || product > 0x7FFFFFFF || !section.Make(rowWidth, th)) return SkinCount(lists[0]);
  const BYTE* bits = qk::SkinDibBits(dib);
  const SkinTint tint = SkinTintOf(flags, SkinCaptionTint());
  const COLORREF face = QkGetUIColor(COLOR_BTNFACE);
  // The bound covers the mode with all rows, where the rows are gone through once per list.
  // Otherwise each step is one list, and the break ends the loop when the lists run out.
  for (int i = 0; i < g.rows * listCount; ++i) {
    const int row = i % g.rows;
    const int list = (flags & QKSKINIL_ALLROWS) ? i / g.rows : i;
    if (list >= listCount) break;
    // A list beyond the first is derived when the image has no row of its own for it. With one
    // row, steps 1 and 2 both read row 0 and are derived; with three rows, step 2 reads row 2 and
    // is used as drawn. With QKSKINIL_ALLROWS the hot and disabled lists are always derived.
    const bool derived = list >= 1 && row != i;
    const RECT src = {0, row * g.cellHeight, W, row * g.cellHeight + g.cellHeight};
    QkDibCopy(&section.info.bmiHeader, section.bits, nullptr, 0, dib, bits, &src, 0, 3, 0, 0);
    if (list == 2 && derived) {
      const RECT all = {0, 0, rowWidth, th};
      QkDibDesaturate(section.bits, &all, rowWidth * 4, &all, 4, 1);
      const float light[4] = {1.0f, 1.0f, 1.0f, 0.0f}, dark[4] = {0.1f, 0.1f, 0.1f, 0.0f};
      if (flags & QKSKINIL_DARKDISABLED)
        QkDibFadeToColor(&section.info.bmiHeader, section.bits, nullptr, 0, dark, 0.5f, 0, 3);
      else
        QkDibFadeToColor(&section.info.bmiHeader, section.bits, nullptr, 0, light, 0.25f, 0, 3);
    } else {
      SkinTint t = tint;
      // Tinted first, so that the hot look is worked out from the colours the normal list shows.
      SkinEachPixel(section.bits, rowWidth, th, SkinTintPixel, &t);
      if (list == 1 && derived) SkinEachPixel(section.bits, rowWidth, th, SkinHotPixel, nullptr);
    }
    // Flattening comes last: it mixes the button face into soft edges and clears the alpha, so no
    // colouring may follow it.
    if (masked) {
      COLORREF back = face;
      SkinEachPixel(section.bits, rowWidth, th, SkinFlattenPixel, &back);
      if (!lists[list]) lists[list] = ImageList_Create(tw, th, ILC_MASK | ILC_COLOR24, g.columns, 0);
      if (lists[list]) ImageList_AddMasked(lists[list], section.bitmap, kSkinMagenta);
    } else {
      if (!lists[list]) lists[list] = ImageList_Create(tw, th, ILC_COLOR32, g.columns, 0);
      if (lists[list]) ImageList_Add(lists[list], section.bitmap, nullptr);
    }
  }
  return SkinCount(lists[0]);
}

QK_API int QkSkin_GetImageLists(const tQKSKINBMP* skin, SIZE* cell, HIMAGELIST* lists, int listCount, DWORD flags,
                                int* oldCount) {
  // A brush or an empty record has no cells to cut. The lists are left as they are, even without
  // QKSKINIL_APPEND, and the count is still reported.
  if (!skin || !skin->dib || (skin->flags & QKSKIN_BRUSH)) {
    const int count = lists && listCount > 0 ? SkinCount(lists[0]) : 0;
    if (oldCount) *oldCount = count;
    return count;
  }
  return QkSkin_GetImageLists(skin->dib, cell, lists, listCount, flags, oldCount);
}

// Fills one list per colour from the top row of cells only. There is no limit of three here: lists
// must have room for colourCount entries.
QK_API int QkSkin_GetTrackIconImageLists(const tQKSKINBMP* skin, SIZE* cell, const COLORREF* colours,
                                         int colourCount, HIMAGELIST* lists, DWORD flags, BOOL solid) {
  if (!lists || colourCount <= 0) return 0;
  if (!skin || !skin->dib || (skin->flags & QKSKIN_BRUSH) || !colours || !cell || cell->cx <= 0)
    return SkinCount(lists[0]);
  if (!(flags & QKSKINIL_APPEND)) SkinEmptyLists(lists, colourCount);
  BITMAPINFOHEADER* dib = skin->dib;
  const int cx = cell->cx;
  const LONG W = dib->biWidth, H = SkinRows(dib);
  const SkinGrid g = SkinGridOf(W, H, cx);
  cell->cy = g.cellHeight;
  if (dib->biBitCount != 32 || g.cellHeight <= 0) return SkinCount(lists[0]);
  const float s = SkinScreenScale();
  // The cells grow with the full screen scale, unlike those of QkSkin_GetImageLists: 16 pixels
  // become 24 at 144 dpi.
  const int th = (int)std::floor(g.cellHeight * s), tw = (int)std::floor(cx * s);
  const long long product = (long long)tw * g.columns;
  const int rowWidth = product >= 1 ? (int)product : th;
  SkinRowSection section;
  if (th <= 0 || tw <= 0 || product > 0x7FFFFFFF || !section.Make(rowWidth, th)) return SkinCount(lists[0]);
  const BYTE* bits = qk::SkinDibBits(dib);
  for (int i = 0; i < colourCount; ++i) {
    const COLORREF c = colours[i % colourCount];
    if (solid) {
      // The channels are put in pixel order, blue first, and the top byte of the colour serves as
      // alpha: 0x80FF0000 gives blue 1, green 0, red 0 and alpha of about 0.5.
      const float f[4] = {((c >> 16) & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, (c & 0xFF) / 255.0f,
                          ((c >> 24) & 0xFF) / 255.0f};
      QkDibFillRect(&section.info.bmiHeader, section.bits, nullptr, 0, f, 3);
    } else {
      const RECT top = {0, 0, W, g.cellHeight};
      QkDibCopy(&section.info.bmiHeader, section.bits, nullptr, 0, dib, bits, &top, 0, 3, 0, 0);
      // The pixels are passed explicitly because the section's header does not sit in front of
      // them. A colour of 0xFFFFFFFF selects the caption tint.
      QkSkin_TintDib(&section.info.bmiHeader, section.bits, nullptr, flags, c);
    }
    if (!lists[i]) lists[i] = ImageList_Create(tw, th, ILC_COLOR32, g.columns, 0);
    if (lists[i]) ImageList_Add(lists[i], section.bitmap, nullptr);
  }
  return SkinCount(lists[0]);
}

// A negative number means up to the end: with first below 1 the lists are emptied, with first = 3
// the images from 3 on go. A number of 0 does nothing.
QK_API void QkSkin_RemoveImageListsItems(HIMAGELIST* lists, int listCount, int first, int number) {
  if (!lists || number == 0) return;
  if (first < 1 && number < 0) {
    SkinEmptyLists(lists, listCount);
    return;
  }
  for (int l = 0; l < listCount; ++l) {
    if (!lists[l]) continue;
    const int count = ImageList_GetImageCount(lists[l]);
    if (first >= count) continue;
    const int start = first < 0 ? 0 : first;
    int end = count;  // exclusive
    // The sum is made in 64 bits so that a very large number cannot overflow. With 10 images,
    // first 3 and number 4, end is 7.
    if (number >= 0 && (long long)start + number < count) end = start + number;
    // Removal runs backwards because each one moves the later images down by an index; here that
    // is 6, 5, 4, 3.
    for (int i = end - 1; i >= start; --i) ImageList_Remove(lists[l], i);
  }
}

// Changes the pixels in place; null bits means those packed behind the header. Working from the
// top row with a signed step lets the rectangle count from the top of the picture in either row
// order.
QK_API BOOL QkSkin_TintDib(BITMAPINFOHEADER* dib, void* bits, const RECT* rect, DWORD flags, COLORREF colour) {
  if (!dib || dib->biBitCount != 32 || dib->biWidth <= 0 || dib->biHeight == 0) return FALSE;
  BYTE* pixels = bits ? static_cast<BYTE*>(bits) : qk::SkinDibBits(dib);
  INT32 step = 0;
  BYTE* top = SkinTopRow(dib, pixels, &step);
  const RECT bounds = {0, 0, dib->biWidth, SkinRows(dib)};
  SkinTint t = SkinTintOf(flags, colour == 0xFFFFFFFFu ? SkinCaptionTint() : colour);
  const RECT* area = rect ? rect : &bounds;
  QkDibCustomBlend(top, &bounds, step, area, top, &bounds, step, area, 4, SkinTintPixel, &t);
  return TRUE;
}

// ---- toolbars and flat buttons ---------------------------------------------------------------------------

QK_API void QkSkin_SetCustomToolbarColorScheme(HWND toolbar) {
  // Without a theme record nothing is done at all. Where SetWindowTheme is available it is called
  // before the colours are sent.
  const tXPTHEME* xp = XPTheme_GetDefault();
  if (!toolbar || !xp) return;
  if (xp->SetWindowTheme) xp->SetWindowTheme(toolbar, u"", u"");
  COLORSCHEME scheme = {sizeof(COLORSCHEME), QkGetUIColor(COLOR_BTNHIGHLIGHT), QkGetUIColor(COLOR_BTNSHADOW)};
  SendMessageW(toolbar, CCM_SETCOLORSCHEME, 0, (LPARAM)&scheme);
}

QK_API void QkSkin_DrawToolbarDropdownArrow(NMTBCUSTOMDRAW* draw, BOOL arrowHighlighted, BOOL columnHighlighted) {
  if (!draw || !draw->nmcd.hdc) return;
  HDC dc = draw->nmcd.hdc;
  const RECT rc = draw->nmcd.rc;
  // Only the width of this system bitmap is used; the arrow itself is drawn by DrawFrameControl.
  // The bitmap is loaded as shared and therefore must not be deleted, which is why the cleanup
  // leaves it out.
  HANDLE arrow = LoadImageW(nullptr, MAKEINTRESOURCEW(OBM_MNARROW), IMAGE_BITMAP, 0, 0, LR_SHARED | LR_DEFAULTSIZE);
  BITMAP bm = {};
  if (!arrow || !GetObjectW(arrow, sizeof bm, &bm) || bm.bmWidth <= 0) return;
  const int w = bm.bmWidth;
  const RECT column = {rc.right - w, rc.top, rc.right, rc.bottom};
  FillRect(dc, &column, QkGetUIBrush(columnHighlighted ? 1 : 6));
  HDC shapeDc = CreateCompatibleDC(dc), turnedDc = CreateCompatibleDC(dc), colourDc = CreateCompatibleDC(dc);
  HBITMAP shape = CreateBitmap(w, w, 1, 1, nullptr), turned = CreateBitmap(w, w, 1, 1, nullptr);
  HBITMAP colour = CreateCompatibleBitmap(dc, w, w);
  // If any object is missing, the column keeps its plain fill without an arrow, and the cleanup
  // below still releases the others.
  if (shapeDc && turnedDc && colourDc && shape && turned && colour) {
    HGDIOBJ o1 = SelectObject(shapeDc, shape), o2 = SelectObject(turnedDc, turned), o3 = SelectObject(colourDc, colour);
    RECT all = {0, 0, w, w};
    PatBlt(turnedDc, 0, 0, w, w, WHITENESS);
    DrawFrameControl(shapeDc, &all, DFC_MENU, DFCS_MENUARROW | DFCS_TRANSPARENT);
    // A quarter turn clockwise: the arrow points down.
    const POINT corners[3] = {{w, 0}, {w, w}, {0, 0}};
    PlgBlt(turnedDc, corners, shapeDc, 0, 0, w, w, nullptr, 0, 0);
    FillRect(colourDc, &all, QkGetUIBrush(arrowHighlighted ? 1 : 8));
    // Centred vertically, then one pixel lower: for a button from 0 to 22 and w = 12, y is 0 + 1 +
    // (11 - 6) = 6.
    const int x = rc.right - w, y = rc.top + 1 + ((rc.bottom - rc.top) / 2 - w / 2);
    // A monochrome source takes these two colours when copied to a colour DC: 0 bits become black
    // and 1 bits white, as the AND below requires.
    const COLORREF oldText = SetTextColor(dc, RGB(0, 0, 0)), oldBk = SetBkColor(dc, RGB(255, 255, 255));
    // Three copies draw the arrow in colour without a mask blit. Where the shape is white, the
    // colour is XORed in twice and the background returns; where it is black, the AND clears the
    // pixel and the last XOR leaves the pure colour.
    BitBlt(dc, x, y, w, w, colourDc, 0, 0, SRCINVERT);
    BitBlt(dc, x, y, w, w, turnedDc, 0, 0, SRCAND);
    BitBlt(dc, x, y, w, w, colourDc, 0, 0, SRCINVERT);
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBk);
    // The bitmaps are taken out of their DCs first, since a selected bitmap cannot be deleted.
    SelectObject(shapeDc, o1);
    SelectObject(turnedDc, o2);
    SelectObject(colourDc, o3);
  }
  for (HBITMAP b : {shape, turned, colour})
    if (b) DeleteObject(b);
  for (HDC d : {shapeDc, turnedDc, colourDc})
    if (d) DeleteDC(d);
  // Keeps later drawing through this DC off the finished column; the clip region stays changed on
  // return.
  ExcludeClipRect(dc, column.left, column.top, column.right, column.bottom);
}

QK_API void QkSkin_DrawFlatButton(HDC dc, const RECT* rect, const POINT* offset, int index, HIMAGELIST normal,
                                  HIMAGELIST hot, HIMAGELIST disabled, BOOL enabled, BOOL stateA, BOOL stateB,
                                  BOOL highlighted, BOOL blended) {
  if (!dc || !rect) return;
  // UI brushes: 10 for state B, 3 for state A, 2 for the highlight alone.
  if (highlighted)
    FillRect(dc, rect, QkGetUIBrush(stateB ? 10 : stateA ? 3 : 2));
  else if (stateB || stateA)
    FillRect(dc, rect, QkGetUIBrush(stateB ? 10 : 3));
  const int x = rect->left + (offset ? offset->x : 0), y = rect->top + (offset ? offset->y : 0);
  if (enabled) {
    // Any highlight or state picks the hot list, and a missing hot list falls back to the normal
    // one.
    HIMAGELIST list = (highlighted || stateA || stateB) && hot ? hot : normal;
    if (blended)
      ImageList_DrawEx(list, index, dc, x, y, 0, 0, CLR_NONE, CLR_NONE, ILD_BLEND25);
    else
      ImageList_Draw(list, index, dc, x, y, ILD_NORMAL);
    return;
  }
  // Passing the normal list as the disabled one counts as having none, so the embossed drawing
  // below is used.
  if (disabled && disabled != normal) {
    ImageList_Draw(disabled, index, dc, x, y, ILD_NORMAL);
    return;
  }
  if (!normal) return;
  // Embossed from the normal images: highlight one pixel down and right, then shadow.
  const COLORREF oldText = SetTextColor(dc, RGB(0, 0, 0)), oldBk = SetBkColor(dc, RGB(255, 255, 255));
  HGDIOBJ oldBrush = SelectObject(dc, QkGetUIBrush(COLOR_BTNHIGHLIGHT));
  IMAGELISTDRAWPARAMS p = {};
  p.cbSize = sizeof p;
  p.himl = normal;
  p.i = index;
  p.hdcDst = dc;
  p.x = x + 1;
  p.y = y + 1;
  p.rgbBk = CLR_NONE;
  p.rgbFg = CLR_NONE;
  p.fStyle = ILD_ROP | ILD_MASK;
  p.dwRop = 0x00B8074A;
  ImageList_DrawIndirect(&p);
  // The second pass changes only the brush and the position. It is drawn over the first, so the
  // highlight remains visible just along the lower right edges.
  SelectObject(dc, QkGetUIBrush(COLOR_BTNSHADOW));
  p.x = x;
  p.y = y;
  ImageList_DrawIndirect(&p);
  SelectObject(dc, oldBrush);
  SetTextColor(dc, oldText);
  SetBkColor(dc, oldBk);
}

// ---- glyph sets --------------------------------------------------------------------------------------------

CQkGlyphSet::CQkGlyphSet(int n) : count(0), lists{nullptr, nullptr, nullptr}, listCount(n < 0 ? 0 : n > 3 ? 3 : n), cell{0, 0} {}

// The delegated constructor sets the list slots to null first; Copy begins with Free, which would
// otherwise destroy stray handles.
CQkGlyphSet::CQkGlyphSet(const CQkGlyphSet& other) : CQkGlyphSet(other.listCount) { Copy(other); }

CQkGlyphSet& CQkGlyphSet::operator=(const CQkGlyphSet& other) {
  if (this != &other) Copy(other);
  return *this;
}

namespace {
// The lists of a glyph set from a skin bitmap already loaded, with explicit flags.
void SkinGlyphsFromBitmap(CQkGlyphSet* set, const tQKSKINBMP* skin, DWORD flags) {
  set->count = QkSkin_GetImageLists(skin, &set->cell, set->lists, set->listCount, flags, nullptr);
}
}  // namespace

HRESULT CQkGlyphSet::Load(const ID* id, CQkSkinContext* context) {
  if (!id) return E_FAIL;
  // Limited to the three slots of the array. This and the cell width are set before the bitmap is
  // loaded, so they are changed even when the load fails.
  listCount = id->listCount < 0 ? 0 : id->listCount > 3 ? 3 : id->listCount;
  cell.cx = id->defaultWidth;
  if (id->widthKey && *id->widthKey && context && context->path && context->section)
    cell.cx = (int)GetPrivateProfileIntW(context->section, id->widthKey, id->defaultWidth, context->path);
  tQKSKINBMP skin = {};
  const HRESULT hr = QkSkin_Bmp_Load(&skin, &id->skin, context);
  if (FAILED(hr)) return hr;
  const DWORD base = context ? context->flags : 0;
  // The id decides the bits in its mask and the context the rest: base 0x0F, mask 0x03 and values
  // 0x01 give 0x0C | 0x01 = 0x0D.
  SkinGlyphsFromBitmap(this, &skin, (base & ~id->flagMask) | (id->flagValues & id->flagMask));
  QkSkin_Bmp_Free(&skin);
  return hr;
}

void CQkGlyphSet::Copy(const CQkGlyphSet& other) {
  // Without this test Free would destroy the very lists that are to be copied.
  if (this == &other) return;
  Free();
  count = other.count;
  cell = other.cell;
  listCount = other.listCount < 0 ? 0 : other.listCount > 3 ? 3 : other.listCount;
  // Duplicated lists let each set destroy its own. A list that fails to duplicate is left null
  // while the count is kept.
  for (int i = 0; i < listCount; ++i) lists[i] = other.lists[i] ? ImageList_Duplicate(other.lists[i]) : nullptr;
}

void CQkGlyphSet::Free() {
  // Goes over all slots rather than listCount, since Load may have lowered that while lists from
  // before still exist. The slots are set to null, so a second call does nothing; the count and
  // cell size remain.
  for (HIMAGELIST& l : lists) {
    if (l) ImageList_Destroy(l);
    l = nullptr;
  }
}
