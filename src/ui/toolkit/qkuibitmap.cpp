/*
 * Prepares bitmaps and cursors for the toolkit: it recolours bitmaps, derives masks from them,
 * draws tab markers, saves resources to disk and turns cursor data into handles. For a built-in
 * cursor, the id is looked up in a table of rows and its picture is built in memory on first use.
 * The general loader then recognises the block's form, picks one image and passes it to Windows.
 * The built pictures are kept in one shared array, and pointers to them hold only until
 * qk::ReleaseKernelCursorImages runs.
 */
#include "ui/toolkit/qkuibitmap.h"

#include <cstring>

#include "base/qkresource.h"
#include "base/qkresult.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// Reads byte by byte in little-endian order, so p needs no alignment, as offsets inside cursor
// files promise none.
WORD Word(const BYTE* p) { return (WORD)(p[0] | p[1] << 8); }
DWORD Dword(const BYTE* p) { return (DWORD)p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24; }
void PutWord(BYTE* p, WORD v) {
  p[0] = (BYTE)v;
  p[1] = (BYTE)(v >> 8);
}
void PutDword(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = (BYTE)(v >> (8 * i));
}

// ---- markers --------------------------------------------------------------------------------------

COLORREF Scaled(COLORREF c, int add) {
  // Two thirds of the colour plus one third of add: a channel of 200 becomes 133 with add 0 and
  // 218 with add 255.
  return RGB((2 * GetRValue(c) + add) / 3, (2 * GetGValue(c) + add) / 3, (2 * GetBValue(c) + add) / 3);
}

// ---- the kernel's cursors -------------------------------------------------------------------------

constexpr int kCursorRows = 174;
constexpr DWORD kGroupMagic = 0x72756367;  // "gcur"

// Row r of the table: three groups of 58 (32, 64 and 128 pixels); the place of 57 in the first
// group holds a second row for 157.
int RowId(int row) {
  // Row 0 is id 1, row 58 is 101 and row 116 is 201. Row 56 returns 157, the same id as row 114.
  const int group = row / 58, k = row % 58;
  if (group == 0 && k == 56) return 157;
  return k + 1 + 100 * group;
}

// The extra row for 157 sits among the 32-pixel rows but stands for a 64-pixel picture, hence the
// test by id.
int RowSide(int row) { return RowId(row) == 157 ? 64 : 32 << (row / 58); }

// Holds an array made with new[] and has no destructor; ReleaseKernelCursorImages frees it.
struct CursorImage {
  BYTE* bytes = nullptr;
  UINT size = 0;
};
// Indexed by table row and filled on demand. Row 56 stays empty, because its requests are sent to
// row 114.
CursorImage g_cursorImages[kCursorRows];

// The picture of cursor `id`: an arrow with its tip at the hot spot (0, 0), black outline and
// white inside, and under it the id's nine bits as a row of dots (black for a set bit), so that
// every cursor of the table looks different. As a group cursor block: the magic, the offset of the
// embedded .CUR file, a one-image group directory; then the .CUR file, whose image follows a copy
// of its hot spot; the image a 32-bit DIB with its AND mask.
CursorImage BuildCursorImage(int id, int side) {
  // Header, four bytes per pixel and one mask bit per pixel: for side 32 this is 40 + 4096 + 128 =
  // 4264.
  const UINT imageBytes = 40 + (UINT)side * side * 4 + (UINT)side * side / 8;
  // The 54 bytes are 28 for the block header with its directory, 22 for the .CUR header with one
  // entry and 4 for the hot spot copy. For side 32 the sum 4318 is rounded up to 4320.
  const UINT total = (54 + imageBytes + 3) & ~3u;
  BYTE* b = new BYTE[total];
  if (!b) return {};
  std::memset(b, 0, total);
  PutDword(b, kGroupMagic);
  PutDword(b + 4, 28);
  BYTE* dir = b + 8;  // group directory: reserved, type 2, one entry
  PutWord(dir + 2, 2);
  PutWord(dir + 4, 1);
  PutWord(dir + 6, (WORD)side);
  // The height counts the colour rows and the mask rows together, so it is doubled here and in the
  // bitmap header below.
  PutWord(dir + 8, (WORD)(side * 2));
  PutWord(dir + 10, 1);
  PutWord(dir + 12, 32);
  // The resource form of the image includes the four hot spot bytes in front of it.
  PutDword(dir + 14, imageBytes + 4);
  PutWord(dir + 18, 1);
  BYTE* cur = b + 28;  // the .CUR file
  PutWord(cur + 2, 2);
  PutWord(cur + 4, 1);
  cur[6] = (BYTE)side;
  cur[7] = (BYTE)side;
  PutDword(cur + 14, imageBytes);
  // The four bytes before the image stay zero and equal the entry's hot spot, which lets
  // CursorFromCurFile use the image in place.
  PutDword(cur + 18, 26);  // after the hot spot copy
  BYTE* bih = cur + 26;
  PutDword(bih, 40);
  PutDword(bih + 4, (DWORD)side);
  PutDword(bih + 8, (DWORD)(side * 2));
  PutWord(bih + 12, 1);
  PutWord(bih + 14, 32);
  BYTE* pixels = bih + 40;
  BYTE* mask = pixels + side * side * 4;
  const int stride = side / 8;
  // Mask bits of 1 over zero pixels leave the screen as it is, so the picture starts fully
  // transparent. The function below clears the bit of each pixel it draws.
  std::memset(mask, 0xFF, (size_t)stride * side);
  auto put = [&](int x, int y, bool white) {  // y from the top; rows are stored bottom-up
    if (x < 0 || y < 0 || x >= side || y >= side) return;
    const int row = side - 1 - y;
    BYTE* px = pixels + ((size_t)row * side + x) * 4;
    px[0] = px[1] = px[2] = white ? 255 : 0;
    px[3] = 255;
    mask[row * stride + x / 8] &= (BYTE)~(0x80 >> (x & 7));
  };
  // The shape is designed for 32 pixels and enlarged by 1, 2 or 4.
  const int s = side / 32;
  for (int y = 0; y < 16 * s; ++y)
    for (int x = 0; x <= y && x < 11 * s; ++x)
      put(x, y, !(x == 0 || x == y || y == 16 * s - 1 || x == 11 * s - 1));
  // Nine bits suffice because the highest id is 258. The dots take columns 12 to 29 and rows 20 to
  // 22, times s, and so stay inside the picture.
  for (int bit = 0; bit < 9; ++bit)
    for (int dy = 0; dy < 3 * s; ++dy)
      for (int dx = 0; dx < 2 * s; ++dx) put(12 * s + bit * 2 * s + dx, 20 * s + dy, !((id >> bit) & 1));
  return {b, total};
}

int FindCursorRow(UINT id) {
  // Id 157 is found at row 56 first; QkGetKernelCursorBits redirects it to the row that owns the
  // picture.
  for (int row = 0; row < kCursorRows; ++row)
    if ((UINT)RowId(row) == id) return row;
  return -1;
}

// ---- cursor images --------------------------------------------------------------------------------

// The image of a .CUR file to use: `index`, or for -1 the best fit among two or more images,
// chosen on a group directory. -1 when there is none.
int PickCurImage(const BYTE* dir, UINT dirSize, int count, int index, UINT flags) {
  if (index >= 0) return index < count ? index : -1;
  if (index < -1 || count < 1) return -1;
  const int dirCount = dir && dirSize >= 6 ? Word(dir + 4) : 0;
  if (dirCount < 2) return 0;
  // The lookup below is not told the directory's size, so the entries must be known to fit
  // beforehand.
  if (6 + 14 * (size_t)dirCount > dirSize) return -1;
  // Returns the id of the best entry. Ids count from 1 in the order of the images, so one less is
  // the image's position.
  const int id = LookupIconIdFromDirectoryEx(const_cast<BYTE*>(dir), FALSE, 0, 0, flags);
  return id >= 1 && id <= count ? id - 1 : -1;
}

HCURSOR CursorFromCurFile(const BYTE* cur, UINT size, int index, UINT flags, int cx, int cy, const BYTE* groupDir,
                          UINT groupDirSize) {
  if (size < 6) return nullptr;
  const int count = Word(cur + 4);
  // Once all entries are known to fit, the reads through e below stay inside the data.
  if (6 + 16 * (size_t)count > size) return nullptr;
  int pick;
  if (groupDir) {
    pick = PickCurImage(groupDir, groupDirSize, count, index, flags);
  } else if (index == -1 && count >= 2) {
    // A group directory made from the file's entries.
    BYTE* dir = new BYTE[6 + 14 * (size_t)count];
    if (!dir) return nullptr;
    std::memset(dir, 0, 6 + 14 * (size_t)count);
    PutWord(dir + 2, 2);
    PutWord(dir + 4, (WORD)count);
    for (int i = 0; i < count; ++i) {
      const BYTE* e = cur + 6 + 16 * i;
      BYTE* d = dir + 6 + 14 * i;
      // File entries keep width and height as bytes, while the group directory has them as words.
      PutWord(d, e[0]);
      PutWord(d + 2, e[1]);
      PutDword(d + 8, Dword(e + 8));
      // Numbering the entries from 1 lets PickCurImage turn the chosen id back into a file
      // position.
      PutWord(d + 12, (WORD)(i + 1));
    }
    pick = PickCurImage(dir, 6 + 14 * (UINT)count, count, index, flags);
    delete[] dir;
  } else {
    pick = PickCurImage(nullptr, 0, count, index, flags);
  }
  if (pick < 0) return nullptr;
  const BYTE* e = cur + 6 + 16 * pick;
  const WORD hotX = Word(e + 4), hotY = Word(e + 6);
  const DWORD bytes = Dword(e + 8), offset = Dword(e + 12);
  // The offset is compared first, so size - offset cannot wrap. The last limit keeps bytes + 4
  // within a signed 32-bit number.
  if (bytes == 0 || offset > size || bytes > size - offset || bytes > 0x7FFFFFFFu - 4) return nullptr;
  const BYTE* image = cur + offset;
  // A cursor resource is the hot spot followed by the image. If the file already has those four
  // bytes in front, the data is used in place; otherwise the form is assembled in a buffer below.
  if (offset >= 4 && Word(image - 4) == hotX && Word(image - 2) == hotY)
    return reinterpret_cast<HCURSOR>(
        CreateIconFromResourceEx(const_cast<BYTE*>(image - 4), bytes + 4, FALSE, 0x00030000, cx, cy, flags));
  BYTE* resource = new BYTE[bytes + 4];
  if (!resource) return nullptr;
  PutWord(resource, hotX);
  PutWord(resource + 2, hotY);
  std::memcpy(resource + 4, image, bytes);
  // LR_SHARED is removed here, because the data lies in a temporary buffer that is deleted right
  // afterwards.
  HCURSOR c = reinterpret_cast<HCURSOR>(
      CreateIconFromResourceEx(resource, bytes + 4, FALSE, 0x00030000, cx, cy, flags & ~LR_SHARED));
  delete[] resource;
  return c;
}

}  // namespace

// ---- bitmaps ----------------------------------------------------------------------------------------

QK_API BOOL QkBitmapColorTranslate(HDC dc, const BITMAP* bitmap, COLORREF colour) {
  // The bitmap must already be selected into dc, since the function works on the DC's pixels. The
  // top left pixel defines the background to be replaced, and a monochrome bitmap is left
  // unchanged with TRUE.
  if (!dc || !bitmap) return FALSE;
  if (bitmap->bmPlanes * bitmap->bmBitsPixel == 1) return TRUE;
  const COLORREF corner = GetPixel(dc, 0, 0);
  if (corner == colour) return TRUE;
  const int w = bitmap->bmWidth, h = bitmap->bmHeight;
  HDC maskDc = CreateCompatibleDC(dc);
  HBITMAP mask = maskDc ? CreateBitmap(w, h, 1, 1, nullptr) : nullptr;
  if (!mask) {
    if (maskDc) DeleteDC(maskDc);
    return FALSE;
  }
  HGDIOBJ oldMask = SelectObject(maskDc, mask);
  HBRUSH brush = CreateSolidBrush(colour);
  HGDIOBJ oldBrush = brush ? SelectObject(dc, brush) : nullptr;
  const COLORREF oldBk = SetBkColor(dc, corner), oldText = GetTextColor(dc);
  BitBlt(maskDc, 0, 0, w, h, dc, 0, 0, SRCCOPY);  // 1 where the pixel has the corner's colour
  // White and black expand the mask to all ones and all zeros, which makes the raster operation
  // below a choice per pixel between brush and destination.
  SetBkColor(dc, RGB(255, 255, 255));
  SetTextColor(dc, RGB(0, 0, 0));
  BitBlt(dc, 0, 0, w, h, maskDc, 0, 0, 0x00E20746);  // the brush where the mask is 1
  SetBkColor(dc, oldBk);
  SetTextColor(dc, oldText);
  if (oldBrush) SelectObject(dc, oldBrush);
  if (brush) DeleteObject(brush);
  SelectObject(maskDc, oldMask);
  DeleteObject(mask);
  DeleteDC(maskDc);
  return TRUE;
}

// Replaces six of the sixteen table entries by position, whatever colours they held. The caller
// owns the returned bitmap; null means the resource was not found, did not have the expected form
// or could not be turned into a bitmap.
QK_API HBITMAP QkLoadUIBitmapEx(HQKLANG language, LPCWSTR id, COLORREF black, COLORREF lightGrey, COLORREF darkGrey,
                                COLORREF white, COLORREF yellow, COLORREF green) {
  DWORD size = 0;
  HGLOBAL res = QkLoadResourceCustom(language, id, RT_BITMAP, &size);
  const BYTE* p = res ? static_cast<const BYTE*>(LockResource(res)) : nullptr;
  HBITMAP result = nullptr;
  // A 4-bit DIB with its full table, and the pixels it declares inside the resource.
  if (p && size >= 40 + 64 && Dword(p) == 40 && Word(p + 14) == 4 && Dword(p + 16) == BI_RGB &&
      (Dword(p + 32) == 0 || Dword(p + 32) == 16)) {
    const LONG width = (LONG)Dword(p + 4), height = (LONG)Dword(p + 8);
    // Widened before negating, because the smallest LONG has no positive counterpart.
    const long long rows = height < 0 ? -(long long)height : height;
    // Rows are padded to four bytes: 10 pixels are 40 bits and take 8 bytes. The 104 below is the
    // 40-byte header plus 16 table entries.
    const long long stride = ((long long)width * 4 + 31) / 32 * 4;
    if (width > 0 && rows > 0 && stride * rows <= (long long)size - 104) {
      HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
      BYTE* q = copy ? static_cast<BYTE*>(GlobalLock(copy)) : nullptr;
      if (q) {
        // Resource memory is read-only, so the table is changed in a copy.
        std::memcpy(q, p, size);
        const struct {
          int entry;
          COLORREF colour;
        } replaced[6] = {{0, black}, {7, lightGrey}, {8, darkGrey}, {15, white}, {11, yellow}, {10, green}};
        for (const auto& r : replaced) {
          BYTE* quad = q + 40 + 4 * r.entry;
          // A table entry stores blue first, while a COLORREF has red in its lowest byte.
          quad[0] = GetBValue(r.colour);
          quad[1] = GetGValue(r.colour);
          quad[2] = GetRValue(r.colour);
          quad[3] = 0;
        }
        HDC screen = GetDC(nullptr);
        result = CreateDIBitmap(screen, reinterpret_cast<const BITMAPINFOHEADER*>(q), CBM_INIT, q + 104,
                                reinterpret_cast<const BITMAPINFO*>(q), DIB_RGB_COLORS);
        if (screen) ReleaseDC(nullptr, screen);
        GlobalUnlock(copy);
      }
      if (copy) GlobalFree(copy);
    }
  }
  if (res) FreeResource(res);
  return result;
}

// Returns a mask the caller must delete, and also changes the bitmap itself by turning its
// transparent pixels black. The bitmap must not be selected into another DC, or it cannot be
// selected here.
QK_API HBITMAP QkCreateBitmapMask(HDC dc, HBITMAP bitmap, COLORREF transparent) {
  BITMAP bm = {};
  if (!bitmap || !GetObjectW(bitmap, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) return nullptr;
  const int w = bm.bmWidth, h = bm.bmHeight;
  HDC screen = dc ? nullptr : GetDC(nullptr);
  HDC base = dc ? dc : screen;
  HDC sourceDc = CreateCompatibleDC(base), copyDc = CreateCompatibleDC(base), maskDc = CreateCompatibleDC(base);
  HBITMAP copy = CreateCompatibleBitmap(base, w, h);
  HBITMAP mask = CreateBitmap(w, h, 1, 1, nullptr);
  if (sourceDc && copyDc && maskDc && copy && mask) {
    HGDIOBJ oldSource = SelectObject(sourceDc, bitmap);
    HGDIOBJ oldCopy = SelectObject(copyDc, copy);
    HGDIOBJ oldMask = SelectObject(maskDc, mask);
    BitBlt(copyDc, 0, 0, w, h, sourceDc, 0, 0, SRCCOPY);
    SetBkColor(copyDc, transparent);
    BitBlt(maskDc, 0, 0, w, h, copyDc, 0, 0, SRCCOPY);  // 1 where transparent
    SetBkColor(copyDc, RGB(0, 0, 0));
    SetTextColor(copyDc, RGB(255, 255, 255));
    BitBlt(copyDc, 0, 0, w, h, maskDc, 0, 0, SRCAND);  // the transparent pixels turn black
    BitBlt(sourceDc, 0, 0, w, h, copyDc, 0, 0, SRCCOPY);
    SelectObject(sourceDc, oldSource);
    SelectObject(copyDc, oldCopy);
    SelectObject(maskDc, oldMask);
  } else if (mask) {
    // If something could not be created, the result is null and the bitmap has not been touched.
    DeleteObject(mask);
    mask = nullptr;
  }
  if (copy) DeleteObject(copy);
  for (HDC d : {sourceDc, copyDc, maskDc})
    if (d) DeleteDC(d);
  if (screen) ReleaseDC(nullptr, screen);
  return mask;
}

QK_API int QkMarker_Create(HDC dc, const RECT* rect, int style, COLORREF colour, int bodyHeight) {
  if (!dc || !rect) return 0;
  const int l = rect->left, t = rect->top, r = rect->right, b = rect->bottom;
  const int w = r - l, h = b - t;
  // k is the height of the slanted part, limited to 0 up to the width. With w 11, h 19 and
  // bodyHeight 13, k is 6 and s is 11.
  int k = h - bodyHeight;
  if (k > w) k = w;
  if (k < 0) k = 0;
  const int s = w < h ? w : h - 1;
  const int xr = l - 1 + s;
  POINT pts[5];
  int n = 4;
  switch (style) {
    case 1:
    case 5:
      pts[0] = {l, b - k};
      pts[1] = {l, t};
      pts[2] = {xr, t};
      pts[3] = {xr, b - 1};
      if (k > 0 && k < s) pts[n++] = {l + s - k, b - k};
      break;
    case 2:
    case 6:
      pts[0] = {l, b - 1};
      pts[1] = {l, t};
      pts[2] = {xr, t - 1 + k};
      pts[3] = {xr, b - 1};
      break;
    case 3:
    case 7:
      pts[0] = {l, b - 1};
      pts[1] = {l, t - 1 + k};
      pts[2] = {xr, t};
      pts[3] = {xr, b - 1};
      break;
    default:
      pts[0] = {l, b - 1};
      pts[1] = {l, t};
      pts[2] = {xr, t};
      pts[3] = {xr, b - k};
      // The slant ends before the far side, so a fifth point leads to the flat rest. For a
      // rectangle at (0, 0) with w 11, h 19 and k 6 the lower edge goes from (0, 18) up to (5, 13)
      // and then across to (10, 13).
      if (k > 0 && k < s) pts[n++] = {l - 1 + k, b - k};
      break;
  }
  HBRUSH brush = CreateSolidBrush(colour);
  HPEN dark = CreatePen(PS_SOLID, 1, Scaled(colour, 0));
  HPEN light = CreatePen(PS_SOLID, 1, Scaled(colour, 255));
  HGDIOBJ oldBrush = brush ? SelectObject(dc, brush) : nullptr;
  HGDIOBJ oldPen = dark ? SelectObject(dc, dark) : nullptr;
  Polygon(dc, pts, n);
  if (light) {
    // Polygon outlines the shape in the dark shade; the top and left sides are then redrawn in the
    // light one. This relies on points 2, 1 and 0 running along the top and down the left in each
    // style.
    SelectObject(dc, light);
    POINT old;
    MoveToEx(dc, pts[2].x, pts[2].y, &old);
    LineTo(dc, pts[1].x, pts[1].y);
    LineTo(dc, pts[0].x, pts[0].y);
    MoveToEx(dc, old.x, old.y, nullptr);
  }
  if (oldPen) SelectObject(dc, oldPen);
  if (oldBrush) SelectObject(dc, oldBrush);
  if (brush) DeleteObject(brush);
  if (dark) DeleteObject(dark);
  if (light) DeleteObject(light);
  // From style 4 on the centre is painted over with the face colour, leaving a frame. Styles 4 and
  // 5 stop above the slanted bottom, while 6 and 7 start below the slanted top.
  if (style >= 4) {
    RECT hollow = {l + 2, t + 2, r - 2, b - 2};
    if (style <= 5)
      hollow.bottom = b - 1 - k;
    else
      hollow.top = t + 1 + k;
    if (hollow.right > hollow.left && hollow.bottom > hollow.top) FillRect(dc, &hollow, QkGetUIBrush(COLOR_BTNFACE));
  }
  return 0;
}

QK_API HRESULT QkExtractResourceToFile(HQKLANG language, LPCWSTR name, LPCWSTR type, LPCWSTR path) {
  HRSRC found = QkFindResource(language, name, type);
  if (!found) return QK_E_NOTFOUND;
  HGLOBAL loaded = QkLoadResource(language, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  const DWORD size = QkSizeofResource(language, found);
  if (!data || size == 0) return E_UNEXPECTED;
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, data, size, &written, nullptr);
  // OPEN_ALWAYS keeps the contents of an existing file, so a longer one must be cut off after the
  // new data.
  SetEndOfFile(file);
  CloseHandle(file);
  // A short write counts as a failure too; the file stays on disk in that case.
  return ok && written == size ? S_OK : QK_E_FILEWRITE;
}

// ---- cursors ----------------------------------------------------------------------------------------

QK_API bool IsQkGroupCursorPtr(const BYTE* bits, UINT size) {
  return bits && size >= 28 && Dword(bits) == kGroupMagic;
}

QK_API bool IsLikelyCursorRESPtr(const BYTE* bits, UINT size) {
  // Expects two hot spot words followed by a 40-byte bitmap header, 44 bytes in all.
  if (!bits || size < 44 || Dword(bits + 4) != 40 || Dword(bits + 24) >= size) return false;
  // The hot spot may not lie beyond the header's width or height. Comparing as signed numbers also
  // rejects negative sizes.
  return (long long)Word(bits) <= (LONG)Dword(bits + 8) && (long long)Word(bits + 2) <= (LONG)Dword(bits + 12);
}

QK_API bool IsLikelyCursorFilePtr(const BYTE* bits, UINT size) {
  if (!bits || size < 22 || Word(bits) != 0 || Word(bits + 2) != 2) return false;
  // An image needs at least a 40-byte header, which limits how many can fit.
  if (Word(bits + 4) >= size / 40) return false;
  const unsigned long long bytes = Dword(bits + 14), offset = Dword(bits + 18);
  // The sums are formed in 64 bits, so large offsets cannot wrap around and pass.
  if (offset + bytes > size || offset + 8 > size) return false;
  // The width in the first entry must agree with the width in that image's bitmap header.
  return bits[6] == Dword(bits + offset + 4);
}

QK_API HCURSOR QkLoadCursorFromBitsEx(const BYTE* bits, UINT size, int index, UINT flags, int cx, int cy) {
  if (!bits || size < 22) return nullptr;
  if (IsQkGroupCursorPtr(bits, size)) {
    const DWORD offset = Dword(bits + 4);
    if (offset >= size) return nullptr;
    // The group directory lies between the first eight bytes and the embedded file, so its size
    // follows from the offset.
    return CursorFromCurFile(bits + offset, size - offset, index, flags, cx, cy, bits + 8,
                             (offset > 8 ? offset : size) - 8);
  }
  const bool resource = IsLikelyCursorRESPtr(bits, size);
  // Data that fits both patterns is treated as a resource.
  if (IsLikelyCursorFilePtr(bits, size) && !resource)
    return CursorFromCurFile(bits, size, index, flags, cx, cy, nullptr, 0);
  if (resource)
    return reinterpret_cast<HCURSOR>(
        CreateIconFromResourceEx(const_cast<BYTE*>(bits), size, FALSE, 0x00030000, cx, cy, flags));
  return nullptr;
}

QK_API HCURSOR QkLoadCursorFromBits(const BYTE* bits, UINT size, int index, UINT flags) {
  return QkLoadCursorFromBitsEx(bits, size, index, flags, 0, 0);
}

// The returned bytes stay owned by the table; the caller must not free them.
QK_API const BYTE* QkGetKernelCursorBits(UINT id, UINT* size) {
  const int row = FindCursorRow(id);
  if (row < 0) return nullptr;
  // The second row of 157 shares the image of the first group of 64 pixels.
  const int owner = RowId(row) == 157 ? 58 + 56 : row;
  CursorImage& image = g_cursorImages[owner];
  // Built on the first request only, and later calls return the same pointer.
  if (!image.bytes) image = BuildCursorImage(RowId(owner), RowSide(owner));
  if (!image.bytes) return nullptr;
  if (size) *size = image.size;
  return image.bytes;
}

namespace qk {
void ReleaseKernelCursorImages() {
  for (CursorImage& image : g_cursorImages) {
    delete[] image.bytes;
    // Clearing the entry lets a later request build the picture again. Pointers handed out earlier
    // are no longer valid.
    image = CursorImage();
  }
}
}  // namespace qk

QK_API HCURSOR QkLoadKernelCursor(int id) {
  UINT size = 0;
  // Ids of zero or below are refused before the cast, which would turn negative ones into large
  // numbers.
  const BYTE* bits = id > 0 ? QkGetKernelCursorBits((UINT)id, &size) : nullptr;
  return bits ? QkLoadCursorFromBitsEx(bits, size, -1, LR_SHARED | LR_DEFAULTSIZE, 0, 0) : nullptr;
}
