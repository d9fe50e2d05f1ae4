// Images: bitmaps, icons and cursors from resources and resource data, and the system's own
// cursors, icons and OEM bitmaps, which are pictures drawn here.
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/core/winsys.h"
#include "platform/modules/winmodule.h"
#include "platform/ui/gdi/gdi_dib.h"
#include "platform/ui/user/user_icon.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// Reads the bytes one at a time, low byte first, so p may be unaligned. There is no length check:
// the caller has to know that the bytes exist.
uint16_t Rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

constexpr int kMaxImageSide = 1024;  // larger icons and cursors are refused as malformed

// Returning the null handle from here lets a failing path set the error and leave in one
// statement, also in functions that return a plain HANDLE.
HICON Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// A new icon object from its surfaces; shared ones are never freed.
HICON NewIcon(SurfacePtr mask, SurfacePtr color, bool icon, int hotX, int hotY, bool shared) {
  // Callers pass the result of NewSurface straight in, so a failed allocation ends here. A null
  // colour surface is no failure: it marks a monochrome icon, whose mask holds both the AND and
  // the XOR rows.
  if (!mask) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  auto ico = std::make_shared<IconObj>();
  ico->fIcon = icon ? TRUE : FALSE;
  ico->hotX = DWORD(hotX);
  ico->hotY = DWORD(hotY);
  ico->mask = std::move(mask);
  ico->color = std::move(color);
  ico->stock = shared;
  HICON h = static_cast<HICON>(AddHandle(ico));
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

// A 32-bit surface laid out as 0xAARRGGBB. The three masks leave the top byte free, and IconColor
// and IconFromImage put the alpha there. Returns null when the surface can't be made.
SurfacePtr NewColor(int w, int h) {
  SurfacePtr s = NewSurface(w, h, 32, true, true);
  if (s) s->SetMasks(0xFF0000, 0xFF00, 0xFF);
  return s;
}

// ---- the system's pictures --------------------------------------------------------------------
// A cursor is drawn on a 32 x 32 grid of cells: '.' transparent, '#' black, 'o' white, 'x' inverted.
struct Grid {
  // Indexed as [row][column], so y comes first.
  char c[32][32];
  Grid() { std::memset(c, '.', sizeof c); }
  // Stamps text rows with their top left cell at (ox, oy). A '.' leaves the cell beneath as it
  // was, so pictures can be layered, and what runs past the right or bottom edge is cut. The
  // offsets must not be negative, since that side is not checked.
  void Rows(std::initializer_list<const char*> rows, int ox, int oy) {
    int y = oy;
    for (const char* r : rows) {
      for (int x = 0; r[x]; ++x)
        if (r[x] != '.' && x + ox < 32 && y < 32) c[y][x + ox] = r[x];
      ++y;
    }
  }
  // White where the shape holds (sampled at cell centres), with a black outline around it.
  void Outlined(const std::function<bool(double, double)>& in) {
    // The whole shape is sampled before a cell is written, so the outline below is derived from
    // the shape alone and not from what the grid already holds.
    bool f[32][32];
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) f[y][x] = in(x + 0.5, y + 0.5);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        if (f[y][x]) {
          c[y][x] = 'o';
          continue;
        }
        // A cell outside the shape turns black when one of its eight neighbours is inside. Cells
        // that already hold something keep it, so an outline doesn't cut into a picture drawn
        // earlier.
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int xx = x + dx, yy = y + dy;
            if (xx >= 0 && yy >= 0 && xx < 32 && yy < 32 && f[yy][xx] && c[y][x] == '.') c[y][x] = '#';
          }
      }
  }
};

// Twelve cells wide and 17 rows high, with the tip in the first cell. The cursors that use it
// therefore have their hot spot at (0, 0).
const std::initializer_list<const char*> kArrow = {
    "#...........", "##..........", "#o#.........", "#oo#........", "#ooo#.......", "#oooo#......",
    "#ooooo#.....", "#oooooo#....", "#ooooooo#...", "#oooooooo#..", "#ooooo#####.", "#oo#oo#.....",
    "#o#.#oo#....", "##..#oo#....", "#....#oo#...", ".....#oo#...", "......##....",
};

// A double arrow along u (|u| up to 12.5) whose shaft is 3 wide, in the coordinates (u, v).
bool DoubleArrow(double u, double v) {
  // The absolute values make the figure symmetric about both axes. From |u| = 6.5 on it is a head
  // that narrows by one per cell: 6 to either side at 6.5, 0.5 at 12, a point at 12.5.
  const double au = std::fabs(u), av = std::fabs(v);
  if (au > 12.5) return false;
  if (au >= 6.5) return av <= 12.5 - au;
  return av <= 1.5;
}

// An hourglass centred on cx, 4 * half high. With top 5 and half 5.5 it runs from y = 5 to 27:
// bars reaching 6 to either side in the first and last 1.5 cells, and glass that narrows from
// about 5.3 beside the bars to 1 at the waist, y = 16.
bool Hourglass(double x, double y, double cx, double top, double half) {
  const double dx = std::fabs(x - cx);
  if (y < top || y > top + 4 * half) return false;
  const double rel = y - top;
  if (rel < 1.5 || rel > 4 * half - 1.5) return dx <= half + 0.5;  // the bars
  const double d = std::fabs(rel - 2 * half);                    // distance from the waist
  return dx <= 1.0 + d * (half - 0.5) / (2 * half);
}

// Draws the cursor into an empty grid and gives its hot spot in grid cells, not pixels;
// MakeSystemCursor scales both. An id without a picture leaves the grid transparent, so callers
// test it with IsSystemCursor first.
void CursorPicture(int id, Grid* g, POINT* hot) {
  // Shapes are sampled at cell centres, and 15.5 is the centre of cell 15. Shapes built around c
  // are therefore centred on the default hot spot (15, 15).
  const double c = 15.5;
  *hot = {15, 15};
  switch (id) {
    case OCR_NORMAL: g->Rows(kArrow, 0, 0), *hot = {0, 0}; break;
    case OCR_IBEAM:
      // Seven cells wide from column 12, which puts the stem in column 15, the column of the hot
      // spot.
      g->Rows({"###.###", "...#...", "...#...", "...#...", "...#...", "...#...", "...#...", "...#...", "...#...",
               "...#...", "...#...", "...#...", "...#...", "...#...", "...#...", "###.###"},
              12, 8);
      *hot = {15, 16};
      break;
    case OCR_WAIT: g->Outlined([&](double x, double y) { return Hourglass(x, y, c, 5, 5.5); }); break;
    case OCR_CROSS:
      // Inverted cells keep the cross visible on light and dark backgrounds alike. It spans cells
      // 4 to 27 of row 15 and of column 15.
      for (int i = 4; i < 28; ++i) g->c[15][i] = g->c[i][15] = 'x';
      break;
    case OCR_UP:
      // The head widens by one cell per row from its tip at y = 4, and the shaft below is 5 wide.
      // Sampled at y = 4.5 the head covers just column 15, which is the hot spot.
      g->Outlined([&](double x, double y) {
        const double dx = std::fabs(x - c);
        return (y >= 4 && y < 12 && dx <= y - 4) || (y >= 12 && y < 27 && dx <= 2.5);
      });
      *hot = {15, 4};
      break;
    case OCR_SIZEWE: g->Outlined([&](double x, double y) { return DoubleArrow(x - c, y - c); }); break;
    case OCR_SIZENS: g->Outlined([&](double x, double y) { return DoubleArrow(y - c, x - c); }); break;
    case OCR_SIZENWSE:
      // Turns the coordinates by 45 degrees. As y grows downwards, (dx + dy) / sqrt 2 runs from
      // the upper left to the lower right; the next case swaps the two terms to get the other
      // diagonal.
      g->Outlined([&](double x, double y) {
        return DoubleArrow((x - c + y - c) / std::sqrt(2.0), (x - c - (y - c)) / std::sqrt(2.0));
      });
      break;
    case OCR_SIZENESW:
      g->Outlined([&](double x, double y) {
        return DoubleArrow((x - c - (y - c)) / std::sqrt(2.0), (x - c + y - c) / std::sqrt(2.0));
      });
      break;
    case OCR_SIZEALL:
      g->Outlined([&](double x, double y) { return DoubleArrow(x - c, y - c) || DoubleArrow(y - c, x - c); });
      break;
    case OCR_NO:
      // A ring between the radii 8 and 11.5, and inside it a bar along the line x = y, from the
      // upper left to the lower right.
      g->Outlined([&](double x, double y) {
        const double r = std::hypot(x - c, y - c);
        return (r >= 8 && r <= 11.5) || (r < 8 && std::fabs((x - c) - (y - c)) <= 2.5);
      });
      break;
    case OCR_HAND:
      // The tip of the finger is at column 5 of the first row, so with the offset (8, 4) the hot
      // spot is (13, 4).
      g->Rows({".....##.........", "....#oo#........", "....#oo#........", "....#oo#........", "....#oo###......",
               "....#oo#oo###...", "....#oo#oo#oo##.", ".##.#oo#oo#oo#o#", "#oo##oooooooo#o#", "#ooo#oooooooooo#",
               ".#oo#oooooooooo#", "..#ooooooooooooo#", "..#oooooooooooo#", "...#ooooooooooo#", "...#oooooooooo#.",
               "....#ooooooooo#.", "....#oooooooo#..", ".....#ooooooo#..", ".....#########.."},
              8, 4);
      *hot = {13, 4};
      break;
    case OCR_APPSTARTING:
      g->Rows(kArrow, 0, 0);
      // The small hourglass covers columns 17 to 23 and rows 14 to 25, clear of the arrow's twelve
      // columns.
      g->Outlined([&](double x, double y) { return Hourglass(x, y, 20.5, 14, 3); });
      *hot = {0, 0};
      break;
    case OCR_HELP:
      g->Rows(kArrow, 0, 0);
      g->Rows({".#####.", "##ooo##", "#o###o#", "#####o#", "...#o##", "...#o#.", "...###.", "...#o#.", "...###."},
              13, 2);
      *hot = {0, 0};
      break;
    default: break;
  }
}

// Two ranges of ids with a hole at 32647, for which CursorPicture has no case. An id accepted here
// must have a picture there, or the cursor comes out fully transparent.
bool IsSystemCursor(int id) { return (id >= OCR_NORMAL && id <= OCR_UP) || (id >= OCR_SIZENWSE && id <= OCR_HELP && id != 32647); }
bool IsSystemIcon(int id) { return id >= OIC_SAMPLE && id <= OIC_WINLOGO; }

// A monochrome cursor (AND mask over XOR mask) of the system, stretched to w x h.
HICON MakeSystemCursor(int id, int w, int h, bool shared) {
  Grid g;
  POINT hot;
  CursorPicture(id, &g, &hot);
  // Twice the height: rows 0 to h - 1 are the AND mask, rows h to 2h - 1 the XOR mask.
  SurfacePtr m = NewSurface(w, 2 * h, 1, true, false);
  if (!m) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Takes the nearest grid cell for a pixel: at h = 64 a cell covers two rows, at h = 16 every
      // other row is skipped. The two masks then encode the cell as AND/XOR: '.' 1/0 keeps the
      // screen, '#' 0/0 is black, 'o' 0/1 white and 'x' 1/1 inverts.
      const char k = g.c[y * 32 / h][x * 32 / w];
      m->Put(x, y, (k == '.' || k == 'x') ? 1 : 0);
      m->Put(x, y + h, (k == 'o' || k == 'x') ? 1 : 0);
    }
  // The hot spot is scaled like the cells: 15 at a width of 48 becomes 22.
  return NewIcon(m, nullptr, false, hot.x * w / 32, hot.y * h / 32, shared);
}

// Letters of the icons, 5 x 7.
const char* const kQuestion[7] = {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#.."};
const char* const kBang[7] = {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."};
const char* const kInfo[7] = {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."};

// The colour (0xAARRGGBB, alpha 0 or 255) of a system icon at a point of its 32 x 32 design.
uint32_t IconColor(int id, double x, double y) {
  const double dx = x - 16, dy = y - 16;
  const bool disc = dx * dx + dy * dy <= 14.5 * 14.5;
  // Maps the box from (10, 7) to (22, 25) onto the 5 x 7 letter. The point (16, 16) gives row 9 *
  // 7 / 18 = 3 and column 6 * 5 / 12 = 2. The bounds test keeps both indexes within the letter.
  auto letter = [&](const char* const* rows) {
    if (x < 10 || x >= 22 || y < 7 || y >= 25) return false;
    return rows[int((y - 7) * 7 / 18)][int((x - 10) * 5 / 12)] == '#';
  };
  constexpr uint32_t kWhite = 0xFFFFFFFF, kBlack = 0xFF000000, kNone = 0;
  switch (id) {
    case OIC_HAND:
      if (!disc) return kNone;
      // Two diagonal bars, cut to a square of 7 on either side of the centre, make the white
      // cross.
      if (std::fabs(dx) <= 7 && std::fabs(dy) <= 7 && (std::fabs(dx - dy) <= 3 || std::fabs(dx + dy) <= 3)) return kWhite;
      return 0xFFD02020;
    case OIC_QUES:
      if (!disc) return kNone;
      return letter(kQuestion) ? kWhite : 0xFF2060D0;
    case OIC_NOTE:
      if (!disc) return kNone;
      return letter(kInfo) ? kWhite : 0xFF2060D0;
    case OIC_BANG:
      // A triangle: half a cell to either side of the middle at y = 2, growing to 15.5 at y = 30.
      if (y < 2 || y > 30 || std::fabs(dx) > (y - 2) * 15.0 / 28 + 0.5) return kNone;
      return letter(kBang) ? kBlack : 0xFFF0C020;
    case OIC_SAMPLE:
      if (x < 3 || x >= 29 || y < 5 || y >= 27) return kNone;
      // The outermost cell of the rectangle is the black frame; inside it the rows above y = 11
      // form the title bar.
      if (x < 4 || x >= 28 || y < 6 || y >= 26) return kBlack;
      return y < 11 ? 0xFF2060D0 : kWhite;
    case OIC_WINLOGO: {
      // The strips from 15 to 17 in both directions are transparent, which separates the four
      // tiles. Right adds 1 and lower adds 2 to the tile's index.
      if (x < 3 || x >= 29 || y < 3 || y >= 29 || (x >= 15 && x < 17) || (y >= 15 && y < 17)) return kNone;
      static const uint32_t kTiles[4] = {0xFFE04020, 0xFF40B040, 0xFF2070E0, 0xFFF0C020};
      return kTiles[(x >= 16 ? 1 : 0) + (y >= 16 ? 2 : 0)];
    }
    default: return kNone;
  }
}

HICON MakeSystemIcon(int id, int w, int h, bool shared) {
  SurfacePtr m = NewSurface(w, h, 1, true, false), col = NewColor(w, h);
  if (!m || !col) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Samples at the centre of the pixel, in units of the 32 x 32 design: at a width of 16,
      // pixel 0 looks at x = 1.
      const uint32_t v = IconColor(id, (x + 0.5) * 32 / w, (y + 0.5) * 32 / h);
      col->Put(x, y, v);
      // The mask is derived from the alpha of the same sample, so both surfaces agree on which
      // pixels are transparent.
      m->Put(x, y, (v >> 24) ? 0 : 1);
    }
  return NewIcon(m, col, true, w / 2, h / 2, shared);
}

// The OEM bitmaps: the menu glyphs in a monochrome bitmap.
HBITMAP MakeOemBitmap(int id) {
  const int side = Metric(SM_CXMENUCHECK);
  HBITMAP bmp = CreateBitmap(side, side, 1, 1, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  if (!bmp || !dc) {
    // Either of the two may have been made before the other failed, so each is released on its
    // own.
    if (bmp) DeleteObject(bmp);
    if (dc) DeleteDC(dc);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HGDIOBJ old = SelectObject(dc, bmp);
  RECT rc = {0, 0, side, side};
  // LoadSystemImage lets only OBM_CHECK and OBM_MNARROW through, so whatever is not the check mark
  // is the arrow.
  DrawFrameControl(dc, &rc, DFC_MENU, id == OBM_CHECK ? DFCS_MENUCHECK : DFCS_MENUARROW);
  // The bitmap must leave the device context before it is handed out: a bitmap can be selected
  // into just one context at a time.
  SelectObject(dc, old);
  DeleteDC(dc);
  return bmp;
}

// ---- shared images --------------------------------------------------------------------------------
using SharedKey = std::tuple<HINSTANCE, std::u16string, UINT, int, int>;
// The map is allocated once and not destroyed, so it still exists for code that runs at process
// exit. It has no lock of its own: LoadImageW uses it while holding its mutex for shared loads.
std::map<SharedKey, HANDLE>& SharedImages() {
  static auto* m = new std::map<SharedKey, HANDLE>();
  return *m;
}

// An integer id becomes '#' and one character with that code; a string is folded to upper case for
// a to z. "Arrow" and "ARROW" thus find the same shared image.
std::u16string NameKey(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) return u"#" + std::u16string(1, char16_t(ULONG_PTR(name)));
  std::u16string s;
  for (LPCWSTR p = name; *p; ++p) s += (*p >= u'a' && *p <= u'z') ? char16_t(*p - 32) : *p;
  return s;
}

// ---- resource data -------------------------------------------------------------------------------
struct Bytes {
  // A view of the resource's bytes; nothing here owns or frees them.
  const uint8_t* p = nullptr;
  size_t n = 0;
};

// Sets the last error on both failures, so callers just return. The size it reports is the limit
// against which the parsers below check their reads.
bool FindBytes(HINSTANCE inst, LPCWSTR name, LPCWSTR type, Bytes* out) {
  HRSRC r = FindResourceW(inst, name, type);
  if (!r) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return false;
  }
  out->p = static_cast<const uint8_t*>(LockResource(LoadResource(inst, r)));
  out->n = SizeofResource(inst, r);
  if (!out->p) SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
  return out->p != nullptr;
}

// The bytes of a DIB's header, bit-field masks and colour table, when they and the pixels (of
// `rows` rows) fit in n bytes; 0 otherwise.
size_t DibHeaderBytes(const uint8_t* p, size_t n, int rows, size_t* pixelBytes) {
  if (n < sizeof(BITMAPINFOHEADER)) return 0;
  const uint32_t size = Rd32(p);
  // The sizes of BITMAPINFOHEADER and of its V4 and V5 successors; other headers are refused.
  if (size != 40 && size != 108 && size != 124) return 0;
  if (n < size) return 0;
  const int32_t width = int32_t(Rd32(p + 4));
  const uint16_t planes = Rd16(p + 12), bpp = Rd16(p + 14);
  const uint32_t compression = Rd32(p + 16), used = Rd32(p + 32);
  // Besides rejecting nonsense, these limits keep the size computations below far from overflow.
  if (width <= 0 || width > kMaxImageSide || rows <= 0 || rows > 2 * kMaxImageSide || planes != 1) return 0;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return 0;
  if (compression != BI_RGB && !(compression == BI_BITFIELDS && (bpp == 16 || bpp == 32))) return 0;
  size_t bytes = size;
  // After the 40-byte header the three masks follow as 12 extra bytes; the larger headers contain
  // them.
  if (compression == BI_BITFIELDS && size == 40) bytes += 12;
  // A used count of 0, or one at or above the full table, means the full table. At 4 bits with 0
  // used that is 16 entries, 64 bytes.
  if (bpp <= 8) bytes += 4 * size_t(used && used < (1u << bpp) ? used : 1u << bpp);
  *pixelBytes = size_t((int64_t(width) * bpp + 31) / 32 * 4) * size_t(rows);
  // The first test must come first, since n - bytes would wrap if the header alone were too long.
  // A 32 x 32 picture at 4 bits needs 104 bytes of header and table plus 512 of pixels.
  if (bytes > n || *pixelBytes > n - bytes) return 0;
  return bytes;
}

// An icon or cursor from an image of a resource: a DIB of doubled height, colour (or XOR) rows
// then AND rows, each bottom-up.
HICON IconFromImage(const uint8_t* p, size_t n, bool icon, int cx, int cy, UINT flags, bool shared) {
  int hotX = 0, hotY = 0;
  if (!icon) {
    // Cursor data starts with the hot spot as two 16-bit words; the DIB header follows it. Icon
    // data starts with the header at once.
    if (n < 4) return Fail(ERROR_INVALID_DATA);
    hotX = Rd16(p);
    hotY = Rd16(p + 2);
    p += 4;
    n -= 4;
  }
  if (n < sizeof(BITMAPINFOHEADER)) return Fail(ERROR_INVALID_DATA);
  const int32_t doubled = int32_t(Rd32(p + 8));
  // The stored height counts the colour rows and the AND rows, so it must be positive and even.
  if (doubled <= 0 || doubled % 2) return Fail(ERROR_INVALID_DATA);
  const int h = doubled / 2;
  size_t xorBytes = 0;
  const size_t head = DibHeaderBytes(p, n, h, &xorBytes);
  if (!head) return Fail(ERROR_INVALID_DATA);
  const int w = int32_t(Rd32(p + 4)), bpp = Rd16(p + 14);
  // AND rows hold one bit per pixel, padded to 32 bits: a width of 48 takes 8 bytes. The
  // subtraction in the next line can't wrap, because DibHeaderBytes has found head and xorBytes to
  // fit in n.
  const size_t andStride = size_t((w + 31) / 32 * 4), andBytes = andStride * size_t(h);
  const bool hasMask = andBytes <= n - head - xorBytes;
  if (!hasMask && bpp != 32) return Fail(ERROR_INVALID_DATA);  // only alpha pictures may leave out the mask
  // The picture rows through the drawing layer's DIB reader, with the real height.
  std::vector<uint8_t> info(p, p + head);
  // The height is corrected in the copy of the header, so the caller's bytes stay untouched.
  const int32_t rows = h;
  std::memcpy(info.data() + 8, &rows, 4);
  DibFormat f;
  if (!ParseDib(reinterpret_cast<const BITMAPINFO*>(info.data()), DIB_RGB_COLORS, nullptr, &f))
    return Fail(ERROR_INVALID_DATA);
  const Surface pic = ViewOfDib(f, p + head);
  const uint8_t* andBits = p + head + xorBytes;
  // Turns the row over, as the data is stored bottom-up, and takes the leftmost pixel from the
  // highest bit: x = 10 is bit 5 of the second byte.
  auto andBit = [&](int x, int y) {  // y from the top
    return (andBits[size_t(h - 1 - y) * andStride + size_t(x / 8)] >> (7 - x % 8)) & 1;
  };
  const bool defaultSize = flags & LR_DEFAULTSIZE;
  if (cx < 0 || cy < 0 || cx > kMaxImageSide || cy > kMaxImageSide) return Fail(ERROR_INVALID_PARAMETER);
  // A zero size means the system's size with LR_DEFAULTSIZE, and otherwise the picture's own size.
  if (cx == 0) cx = defaultSize ? Metric(icon ? SM_CXICON : SM_CXCURSOR) : w;
  if (cy == 0) cy = defaultSize ? Metric(icon ? SM_CYICON : SM_CYCURSOR) : h;
  const bool alpha = bpp == 32 && Rd32(p + 16) == BI_RGB;
  auto src = [&](int x, int y, int* sx, int* sy) {
    *sx = int(int64_t(x) * w / cx);
    *sy = int(int64_t(y) * h / cy);
  };
  // The size test comes first because a palette may hold fewer than two entries, or none.
  auto isColor = [&](size_t i, COLORREF c) {
    return pic.palette.size() > i && RGB(pic.palette[i].rgbRed, pic.palette[i].rgbGreen, pic.palette[i].rgbBlue) == c;
  };
  const bool blackWhite = (isColor(0, 0) && isColor(1, 0xFFFFFF)) || (isColor(0, 0xFFFFFF) && isColor(1, 0));
  if (bpp == 1 && blackWhite) {  // monochrome: AND rows over XOR rows
    SurfacePtr m = NewSurface(cx, 2 * cy, 1, true, false);
    if (!m) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    for (int y = 0; y < cy; ++y)
      for (int x = 0; x < cx; ++x) {
        int sx, sy;
        src(x, y, &sx, &sy);
        // Comparing the colour instead of the palette index makes both orders of black and white
        // give the same XOR bit.
        const COLORREF c = pic.ToColor(pic.Get(sx, sy));
        m->Put(x, y, andBit(sx, sy));
        m->Put(x, y + cy, c ? 1 : 0);
      }
    return NewIcon(m, nullptr, icon, hotX * cx / w, hotY * cy / h, shared);
  }
  SurfacePtr m = NewSurface(cx, cy, 1, true, false), col = NewColor(cx, cy);
  if (!m || !col) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  for (int y = 0; y < cy; ++y)
    for (int x = 0; x < cx; ++x) {
      int sx, sy;
      src(x, y, &sx, &sy);
      const uint32_t raw = pic.Get(sx, sy);
      const COLORREF c = pic.ToColor(raw);
      // Without alpha the top byte is stored as 0, and the mask alone tells which pixels show.
      const uint32_t a = alpha ? raw >> 24 : 0;
      col->Put(x, y, a << 24 | uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c));
      // Stored AND rows win. Without them a pixel is masked out where its alpha is 0.
      m->Put(x, y, hasMask ? andBit(sx, sy) : (a ? 0 : 1));
    }
  return NewIcon(m, col, icon, hotX * cx / w, hotY * cy / h, shared);
}

// The directory entry that fits best; 0 when the directory is malformed or not of the kind.
int BestImage(const uint8_t* p, size_t n, bool icon, int cx, int cy, UINT flags) {
  // The directory has a 6-byte header (a zero word, the kind, the count) followed by entries of 14
  // bytes. Testing the count against the remaining length here is what bounds the reads in the
  // loop.
  if (n < 6 || Rd16(p) != 0 || Rd16(p + 2) != (icon ? 1 : 2)) return 0;
  const size_t count = Rd16(p + 4);
  if (count == 0 || count > (n - 6) / 14) return 0;
  if (cx == 0) cx = Metric(icon ? SM_CXICON : SM_CXCURSOR);
  if (cy == 0) cy = Metric(icon ? SM_CYICON : SM_CYCURSOR);
  int best = 0;
  int64_t bestScore = INT64_MAX;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 6 + 14 * i;
    int w, h, bpp = Rd16(e + 6);
    if (icon) {
      // The size is one byte per side, and 0 stands for 256.
      w = e[0] ? e[0] : 256;
      h = e[1] ? e[1] : 256;
      // An entry without a depth is judged by its number of colours: 2 gives 1 bit, 16 gives 4,
      // another count 8, and 0 gives 32.
      if (!bpp) bpp = e[2] == 2 ? 1 : e[2] == 16 ? 4 : e[2] ? 8 : 32;
    } else {
      w = Rd16(e);
      // Cursor entries store the height of both masks together.
      h = Rd16(e + 2) / 2;
    }
    const int64_t dist = std::abs(w - cx) + std::abs(h - cy);
    const bool smaller = w < cx || h < cy;
    const int depth = (flags & LR_MONOCHROME) ? (bpp == 1 ? 0 : 64 - bpp) : (bpp > 32 ? 64 : 32 - bpp);
    // The distance in size weighs most, then being too small, then the depth. For 32 x 32, an
    // exact match at 32 bits scores 0 and one at 4 bits 28; at 32 bits 48 x 48 scores 8192 and 16
    // x 16 scores 8320, so the larger one wins. On a tie the earlier entry stays.
    const int64_t score = (dist * 2 + (smaller ? 1 : 0)) * 128 + depth;
    if (score < bestScore) {
      bestScore = score;
      best = Rd16(e + 12);
    }
  }
  return best;
}

// Works in two lookups: the group resource is a directory from which BestImage picks an id, and
// that id names the resource with the pixels.
HANDLE LoadIconResource(HINSTANCE inst, LPCWSTR name, bool icon, int cx, int cy, UINT flags) {
  Bytes dir, img;
  if (!FindBytes(inst, name, icon ? RT_GROUP_ICON : RT_GROUP_CURSOR, &dir)) return nullptr;
  const int id = BestImage(dir.p, dir.n, icon, (flags & LR_DEFAULTSIZE) || cx ? cx : 0,
                           (flags & LR_DEFAULTSIZE) || cy ? cy : 0, flags);
  if (!id) return Fail(ERROR_INVALID_DATA);
  if (!FindBytes(inst, MAKEINTRESOURCEW(id), icon ? RT_ICON : RT_CURSOR, &img)) return nullptr;
  // With a zero size and no LR_DEFAULTSIZE, the entry was chosen by the system's size, but the
  // picture then keeps its own.
  return IconFromImage(img.p, img.n, icon, cx, cy, flags, flags & LR_SHARED);
}

HANDLE LoadBitmapResource(HINSTANCE inst, LPCWSTR name, int cx, int cy, UINT flags) {
  Bytes b;
  if (!FindBytes(inst, name, RT_BITMAP, &b)) return nullptr;
  if (b.n < sizeof(BITMAPINFOHEADER)) return Fail(ERROR_INVALID_DATA);
  const int32_t height = int32_t(Rd32(b.p + 8));
  size_t pixels = 0;
  // A negative height means rows stored top-down. INT32_MIN is taken out first because it has no
  // positive counterpart.
  const size_t head = height == INT32_MIN ? 0 : DibHeaderBytes(b.p, b.n, height < 0 ? -height : height, &pixels);
  if (!head) return Fail(ERROR_INVALID_DATA);
  const auto* bi = reinterpret_cast<const BITMAPINFO*>(b.p);
  const int w = bi->bmiHeader.biWidth, h = height < 0 ? -height : height;
  const bool stretch = (cx && cx != w) || (cy && cy != h);
  if (!cx) cx = w;
  if (!cy) cy = h;
  if (cx < 0 || cy < 0) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & LR_CREATEDIBSECTION) && !stretch) {
    void* bits = nullptr;
    HBITMAP s = CreateDIBSection(nullptr, bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    // The section is made from the same header, so its rows have the same layout and can be copied
    // in one piece.
    if (s && bits) std::memcpy(bits, b.p + head, pixels);
    return s;
  }
  // A compatible bitmap: monochrome for a black and white picture, else of the screen's depth.
  const RGBQUAD* table = reinterpret_cast<const RGBQUAD*>(b.p + bi->bmiHeader.biSize);
  auto is = [](const RGBQUAD& q, BYTE v) { return q.rgbRed == v && q.rgbGreen == v && q.rgbBlue == v; };
  const bool mono = bi->bmiHeader.biBitCount == 1 && bi->bmiHeader.biSize == 40 &&
                    ((is(table[0], 0) && is(table[1], 255)) || (is(table[0], 255) && is(table[1], 0)));
  HBITMAP out = mono ? CreateBitmap(cx, cy, 1, 1, nullptr) : nullptr;
  if (!mono) {
    HDC screen = GetDC(nullptr);
    out = CreateCompatibleBitmap(screen, cx, cy);
    ReleaseDC(nullptr, screen);
  }
  HDC dc = CreateCompatibleDC(nullptr);
  if (!out || !dc) {
    if (out) DeleteObject(out);
    if (dc) DeleteDC(dc);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (!stretch) {
    // SetDIBits wants the bitmap not to be selected into a device context, while the stretching
    // branch has to select it in order to draw.
    SetDIBits(dc, out, 0, UINT(h), b.p + head, bi, DIB_RGB_COLORS);
  } else {
    HGDIOBJ old = SelectObject(dc, out);
    // Drops or repeats whole pixels instead of combining them, so no colours arise that the
    // picture doesn't have.
    SetStretchBltMode(dc, COLORONCOLOR);
    StretchDIBits(dc, 0, 0, cx, cy, 0, 0, w, h, b.p + head, bi, DIB_RGB_COLORS, SRCCOPY);
    SelectObject(dc, old);
  }
  DeleteDC(dc);
  return out;
}

// Pictures of the system are drawn on request, so a zero size means the system's size here with or
// without LR_DEFAULTSIZE.
HANDLE LoadSystemImage(int id, UINT type, int cx, int cy, UINT flags) {
  const bool shared = flags & LR_SHARED;
  switch (type) {
    case IMAGE_BITMAP:
      if (id != OBM_CHECK && id != OBM_MNARROW) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
      {
        HBITMAP b = MakeOemBitmap(id);
        // A shared bitmap is marked as stock under the GDI lock; icons and cursors get the same
        // mark from NewIcon.
        if (b && shared) {
          GdiGuard g(GdiLock());
          if (auto o = BitmapOf(b)) o->stock = true;
        }
        return b;
      }
    case IMAGE_ICON:
    case IMAGE_CURSOR: {
      const bool icon = type == IMAGE_ICON;
      if (icon ? !IsSystemIcon(id) : !IsSystemCursor(id)) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
      if (cx < 0 || cy < 0 || cx > kMaxImageSide || cy > kMaxImageSide) return Fail(ERROR_INVALID_PARAMETER);
      if (!cx) cx = Metric(icon ? SM_CXICON : SM_CXCURSOR);
      if (!cy) cy = Metric(icon ? SM_CYICON : SM_CYCURSOR);
      return icon ? MakeSystemIcon(id, cx, cy, shared) : MakeSystemCursor(id, cx, cy, shared);
    }
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
}

}  // namespace
}  // namespace qkui

using namespace qkui;

QKPLAT_API HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad) {
  // Without a module just the system's own images are left, and those are named by integer ids.
  // Loading from files is refused.
  if (!name || type > IMAGE_CURSOR || (!hInst && !IS_INTRESOURCE(name)) || (fuLoad & LR_LOADFROMFILE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool shared = fuLoad & LR_SHARED;
  // One shared image per key: shared loads run one at a time.
  static std::mutex sharedLoads;
  // Left unlocked for ordinary loads, which may run side by side. A shared load holds it until the
  // return, across the search, the load and the insertion.
  std::unique_lock<std::mutex> once(sharedLoads, std::defer_lock);
  SharedKey key;
  if (shared) {
    once.lock();
    // The size in the key is the one asked for, so a request for 0 x 0 and one for the same size
    // in numbers are separate entries.
    key = SharedKey(hInst, NameKey(name), type, cx, cy);
    auto it = SharedImages().find(key);
    if (it != SharedImages().end()) return it->second;
  }
  HANDLE h;
  if (!hInst)
    h = LoadSystemImage(int(ULONG_PTR(name)), type, cx, cy, fuLoad);
  else if (type == IMAGE_BITMAP)
    h = LoadBitmapResource(hInst, name, cx, cy, fuLoad);
  else
    h = LoadIconResource(hInst, name, type == IMAGE_ICON, cx, cy, fuLoad);
  // Failures are not remembered, so a later call with the same key tries again. The GDI lock is
  // taken while the shared-load mutex is held; code that holds the GDI lock must not start a
  // shared load, or the two orders could deadlock.
  if (h && shared) {
    GdiGuard g(GdiLock());
    if (type == IMAGE_BITMAP)
      if (auto o = BitmapOf(static_cast<HBITMAP>(h))) o->stock = true;
    SharedImages().emplace(key, h);
  }
  return h;
}

QKPLAT_API HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName) {
  // Without LR_SHARED each successful call makes a new bitmap, in the picture's own size, which
  // the caller has to delete.
  return static_cast<HBITMAP>(LoadImageW(hInstance, lpBitmapName, IMAGE_BITMAP, 0, 0, 0));
}

QKPLAT_API HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
  // Repeated calls with the same module and name return the same handle, in the system's icon
  // size.
  return static_cast<HICON>(LoadImageW(hInstance, lpIconName, IMAGE_ICON, 0, 0, LR_SHARED | LR_DEFAULTSIZE));
}

QKPLAT_API HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
  return static_cast<HCURSOR>(LoadImageW(hInstance, lpCursorName, IMAGE_CURSOR, 0, 0, LR_SHARED | LR_DEFAULTSIZE));
}

QKPLAT_API HICON CreateIconFromResourceEx(PBYTE presbits, DWORD dwResSize, BOOL fIcon, DWORD dwVer, int cxDesired,
                                          int cyDesired, UINT Flags) {
  // Accepts the format versions 2.0 and 3.0. The icon made here is not shared, so it belongs to
  // the caller.
  if (!presbits || (dwVer != 0x00030000 && dwVer != 0x00020000)) return Fail(ERROR_INVALID_PARAMETER);
  return IconFromImage(presbits, dwResSize, fIcon, cxDesired, cyDesired, Flags, false);
}

QKPLAT_API HICON CreateIconFromResource(PBYTE presbits, DWORD dwResSize, BOOL fIcon, DWORD dwVer) {
  return CreateIconFromResourceEx(presbits, dwResSize, fIcon, dwVer, 0, 0, LR_DEFAULTSIZE);
}

QKPLAT_API int LookupIconIdFromDirectoryEx(PBYTE presbits, BOOL fIcon, int cxDesired, int cyDesired, UINT Flags) {
  if (!presbits) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The caller vouches for the directory through its count.
  const size_t n = 6 + 14 * size_t(Rd16(presbits + 4));
  return BestImage(presbits, n, fIcon, cxDesired, cyDesired, Flags);
}

QKPLAT_API int LookupIconIdFromDirectory(PBYTE presbits, BOOL fIcon) {
  return LookupIconIdFromDirectoryEx(presbits, fIcon, 0, 0, LR_DEFAULTCOLOR);
}
