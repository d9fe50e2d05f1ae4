/*
 * Turns a position dragged, keyed, wheeled or steered over a field into an integer level for each
 * visible speaker, and draws the field, speakers and thumb. A window class (PanProc) and a
 * windowless instance (PanInst_*) share one state block and meet in PanInput. PanLayout derives
 * the geometry from the outer rectangle, has the images rebuilt and ends in PanRecompute, which
 * places the thumb and computes the levels. User changes go out through PanSend; once it returns
 * false the state block is freed and must not be touched. A memory DC and the joystick record are
 * shared by the pans of the process, without a lock.
 */
#include "ui/controls/qkpan.h"

#include <cmath>
#include <cstring>

#include "base/qkformat.h"
#include "base/qkstrings.h"
#include "qkkernel_strings.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// The speakers pinned by each zone (B) and the others (A), for the two layouts.
constexpr DWORD kPanB[2][13] = {
    {0x00, 0xC1, 0x1C, 0x07, 0x70, 0x41, 0x14, 0x05, 0x50, 0x01, 0x04, 0x40, 0x10},
    {0x00, 0x41, 0x14, 0x05, 0x50, 0xC1, 0x1C, 0x07, 0x70, 0x01, 0x04, 0x40, 0x10}};
// The row is picked once in PanInit from QKPS_ALTLAYOUT; the column is the zone, 0 to 12, checked
// by PanZone before it is used as an index.
constexpr DWORD kPanA[2][13] = {{0x00, 0x3E, 0xE3, 0xF8, 0x8F, 0xBE, 0xEB, 0xFA, 0xAF, 0xFFFFFFFE, 0xFFFFFFFB,
                                 0xFFFFFFBF, 0xFFFFFFEF},
                                {0x00, 0xBE, 0xEB, 0xFA, 0xAF, 0x3E, 0xE3, 0xF8, 0x8F, 0xFFFFFFFE, 0xFFFFFFFB,
                                 0xFFFFFFBF, 0xFFFFFFEF}};

// Where the speakers stand for the levels, clockwise from the front left.
constexpr double kPanSpeakerX[8] = {-1, 0, 1, 1, 1, 0, -1, -1};
// Y grows towards the front, opposite to client coordinates, so code that goes from pixels to
// positions flips the sign. Index 0 is (-1, 1), index 2 is (1, 1).
constexpr double kPanSpeakerY[8] = {1, 1, 1, 0, -1, -1, -1, 0};
// Their directions in the circle style, degrees clockwise from the x axis with y downward.
constexpr double kPanCircleAngle[8] = {-120, -90, -60, 0, 20, 90, 160, 180};

// Created with the first pan and deleted with the last. Each user selects a bitmap, draws and at
// once puts the old one back, because a bitmap can sit in one DC only and must be out of it to be
// deleted.
HDC g_panDc = nullptr;  // shared by every pan
int g_panCount = 0;

// Odd speaker indices stand in the middle of a side, even ones in a corner; the level ranges,
// sizes and skin images all depend on this.
bool PanIsEdge(int i) { return (i & 1) != 0; }

// Null before WM_CREATE has stored the block and again after WM_DESTROY has cleared the slot.
tQKPAN* PanOf(HWND hwnd) { return reinterpret_cast<tQKPAN*>(GetWindowLongPtrW(hwnd, 0)); }

// For an instance the owner is the host window itself, since PanInit finds that the host's parent
// is not the host.
HWND PanTarget(const tQKPAN* p) { return p->owner ? p->owner : GetParent(p->window); }

// Keeps positions within the -1 to 1 range that the speaker coordinates use.
double PanClampUnit(double v) { return v < -1.0 ? -1.0 : v > 1.0 ? 1.0 : v; }

// Division truncates towards zero: 37 gives 18 and -3 gives -1.
int PanHalf(int v) { return v / 2; }

// The toolkit's own palette under QKPS_UICOLORS, else the system's; both take the same COLOR_
// index.
COLORREF PanColour(const tQKPAN* p, int index) {
  return (p->style & QKPS_UICOLORS) ? QkGetSysColor(index) : GetSysColor(index);
}

// Guards the table lookups: a zone outside 0 to 12 reads as 0.
int PanZone(const tQKPAN* p) { return p->zone >= 0 && p->zone <= 12 ? p->zone : 0; }

// The speakers that do not sound.
DWORD PanEffectiveOff(const tQKPAN* p) {
  // Without zone switching the user's mask alone decides; zone tables and overrideMask are
  // ignored.
  if (!(p->style & QKPS_ZONESOFF)) return p->offMask;
  // Speakers switched off by the user stay off unless the zone pins them; the zone's other
  // speakers are off too, and overrideMask flips them one by one. With B 0x01, A 0xFFFFFFFE and
  // offMask 0, an overrideMask of 0x02 gives 0xFFFFFFFC, so speakers 0 and 1 sound.
  const int z = PanZone(p);
  return (~p->zoneB[z] & p->offMask) | (p->zoneA[z] ^ p->overrideMask);
}

// Disabled comes from WM_ENABLE and inactive from QKPM_SETACTIVE; either one stops keys, the wheel
// and drag steps.
bool PanBlocked(const tQKPAN* p) { return (p->flags & (QKPF_DISABLED | QKPF_INACTIVE)) != 0; }

// The parent may destroy a pan window while it handles a change or notification: the control's
// state is freed then and the caller stops at once. (An instance lives in its host's memory.)
bool PanGone(HWND window, const tQKPAN* p, bool windowless) {
  // Compares p as a bare pointer and must not read through it, because it may be freed already.
  // That is why callers save the window and the windowless flag before they call out.
  return !windowless && (!IsWindow(window) || PanOf(window) != p);
}

// Returns false when the pan window was destroyed meanwhile.
bool PanSend(tQKPAN* p, UINT reason, UINT flag = 0) {
  // Both are read before the callback, since p may no longer exist after it.
  const HWND window = p->window;
  const bool windowless = (p->flags & QKPF_WINDOWLESS) != 0;
  // The mask covers slots of the levels array, not speaker numbers: three visible speakers give
  // 0x07 whichever they are. An instance may have no callback, and then nothing is sent.
  if (p->changeProc)
    p->changeProc(p, p->id, p->userData, reason, p->levels, (UINT)((1ull << p->channels) - 1), flag);
  return !PanGone(window, p, windowless);
}

// The header is the first member of each larger notification, so the receiver can cast it back.
// SendMessageW waits for the answer, which keeps the caller's stack structure valid; the pan
// window may be gone on return.
void PanNotify(const tQKPAN* p, NMHDR* hdr, int code) {
  hdr->hwndFrom = p->window;
  hdr->idFrom = p->id;
  hdr->code = (UINT)code;
  SendMessageW(PanTarget(p), WM_NOTIFY, p->id, (LPARAM)hdr);
}

// The change callback of the window class: repacks the arguments as a QKPN_CHANGE. The levels
// pointer leads into the pan's own state, so the parent must copy what it wants to keep.
int PanWindowChange(tQKPAN* p, UINT, LPARAM userData, UINT reason, const int* levels, UINT mask, UINT flag) {
  QKPANNOTIFY n = {};
  n.userData = userData;
  n.channels = p->channels;
  n.mask = mask;
  n.reason = reason;
  n.levels = levels;
  n.flag = flag;
  PanNotify(p, &n.hdr, QKPN_CHANGE);
  return 0;
}

// ---- geometry -----------------------------------------------------------------------------------------

POINT PanPointOf(const tQKPAN* p) {
  // Client point of the thumb's centre; PanPositionAt goes the other way, without regard to zones.
  const RECT& f = p->positionField;
  const RECT& g = p->innerSpeakers;
  // The tiny bias makes exact halves round the same way for both signs, as lround alone rounds
  // them away from zero. With a height of 101 and y 0 the offset is -50.5, which becomes -50 and
  // not -51.
  const int px = f.left + (int)std::lround((f.right - f.left) * (p->x + 1) / 2 + 1.5e-8);
  const int py = f.bottom + (int)std::lround((f.top - f.bottom) * (p->y + 1) / 2 + 1.5e-8);
  auto centre = [&](int i) {
    const RECT& b = p->speakers[i].button;
    return POINT{(b.left + b.right) / 2, (b.top + b.bottom) / 2};
  };
  // A zone replaces one or both coordinates: 1 to 4 pin the thumb to a side of the position field,
  // 5 to 8 to a side of the inner speakers' rectangle, the rest to the centre of a corner speaker.
  switch (p->zone) {
    case 0: return {px, py};
    case 1: return {f.left, py};
    case 2: return {f.right, py};
    case 3: return {px, f.top};
    case 4: return {px, f.bottom};
    case 5: return {g.left, py};
    case 6: return {g.right, py};
    case 7: return {px, g.top};
    case 8: return {px, g.bottom};
    case 9: return centre(0);
    case 10: return centre(2);
    case 12: return centre(4);
    default: return centre(6);
  }
}

void PanPositionAt(const tQKPAN* p, int x, int y, double* outX, double* outY) {
  const RECT& f = p->positionField;
  // The height is negative on purpose, which turns y to grow upwards: with bottom 110 and top 10,
  // a pointer at 10 gives 2 * -100 / -100 - 1 = 1. A field of no width or height gives 0 instead
  // of a division by zero.
  const int w = f.right - f.left, h = f.top - f.bottom;
  *outX = w ? PanClampUnit(2.0 * (x - f.left) / w - 1) : 0.0;
  *outY = h ? PanClampUnit(2.0 * (y - f.bottom) / h - 1) : 0.0;
}

// Right and bottom are outside, as in Windows rectangles, so an empty rectangle contains no point.
bool PanIn(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// The values are also stored in dragState, where -1 means that no press is under way.
enum PanHit { kPanNothing = -1, kPanThumb = 5, kPanSpeaker = -3 };

// Has a side effect: a hit on a speaker overwrites pressedSpeaker, so a caller that still needs
// the earlier one must save it first.
PanHit PanHitTest(tQKPAN* p, int x, int y) {
  if (!PanIn(p->field, x, y)) return kPanNothing;
  // The thumb comes before the speakers, so it can still be grabbed when it covers one.
  if (PanIn(p->thumbHit, x, y)) return kPanThumb;
  if (p->style & QKPS_NOSPEAKERS) return kPanNothing;
  // Hidden speakers take no clicks, and where two buttons overlap the lower index wins.
  for (int i = 0; i < 8; ++i)
    if ((p->visibleMask & (1u << i)) && PanIn(p->speakers[i].button, x, y)) {
      p->pressedSpeaker = (DWORD)i;
      return kPanSpeaker;
    }
  return kPanNothing;
}

void PanInvalidateField(const tQKPAN* p) {
  // A window is painted before this returns, which keeps the thumb close to the pointer in a drag;
  // an instance only marks the area in its host's window.
  InvalidateRect(p->window, &p->field, FALSE);
  if (!(p->flags & QKPF_WINDOWLESS)) UpdateWindow(p->window);
}

// Declared early because PanRecompute needs it, while the joystick state it reads is defined
// further down.
void PanSpring(tQKPAN* p, int saturation);

// Thumb rectangles and levels from the position and the masks.
void PanRecompute(tQKPAN* p, bool repaint, int saturation = -1) {
  // The drawn thumb and the larger area that takes clicks are both centred on this point. Layout,
  // zone and position must be up to date before this runs.
  const POINT c = PanPointOf(p);
  p->thumb.left = c.x - p->thumbSize.cx / 2;
  p->thumb.top = c.y - p->thumbSize.cy / 2;
  p->thumb.right = p->thumb.left + p->thumbSize.cx;
  p->thumb.bottom = p->thumb.top + p->thumbSize.cy;
  p->thumbHit.left = c.x - p->thumbHitSize.cx / 2;
  p->thumbHit.top = c.y - p->thumbHitSize.cy / 2;
  p->thumbHit.right = p->thumbHit.left + p->thumbHitSize.cx;
  p->thumbHit.bottom = p->thumbHit.top + p->thumbHitSize.cy;
  const DWORD off = PanEffectiveOff(p);
  // Levels are packed without gaps in speaker order: with a visible mask of 0x05 speaker 0 fills
  // slot 0 and speaker 2 slot 1.
  int slot = 0;
  for (int i = 0; i < 8; ++i) {
    if (!(p->visibleMask & (1u << i))) continue;
    int level = 0;
    if (!(off & (1u << i))) {
      const int* range = PanIsEdge(i) ? p->edgeRange : p->cornerRange;
      const double dx = p->x - kPanSpeakerX[i], dy = p->y - kPanSpeakerY[i];
      // The greatest distance within the square is from a side's middle to a far corner, the root
      // of 1 + 4, or from corner to corner, twice the root of 2. So the farthest position gives
      // the range's low end and the speaker's own place its high end.
      const double d = std::sqrt(dx * dx + dy * dy), dmax = PanIsEdge(i) ? std::sqrt(5.0) : 2 * std::sqrt(2.0);
      // With a range of 0 to 100 and the thumb in the centre, a corner gets 100 * (1 - 1.414 /
      // 2.828) = 50 and a side 100 * (1 - 1 / 2.236) = 55.
      const double v = std::trunc((double)(range[1] - range[0]) * (1 - d / dmax) + range[0]);
      level = v > 0 ? (int)v : 0;
    }
    p->levels[slot++] = level;
  }
  // Unused slots are cleared, since PanLevelsDiffer compares the whole array.
  for (; slot < 8; ++slot) p->levels[slot] = 0;
  // A stick that this pan has claimed must follow each new position; -1 keeps the last saturation.
  PanSpring(p, saturation);
  if (repaint) PanInvalidateField(p);
}

// Counts the low eight bits only, so channels stays within the eight slots of levels even if a
// host sets higher bits.
DWORD PanCount(DWORD mask) {
  DWORD n = 0;
  for (int i = 0; i < 8; ++i) n += (mask >> i) & 1u;
  return n;
}

// ---- images and background ----------------------------------------------------------------------------------

void PanDrawBackground(const tQKPAN* p, HDC dc) {
  // Draws from (0, 0), not from the outer rectangle's corner, because the target is the pan's own
  // cached bitmap; PanDrawBody adds the offset.
  const int w = p->outer.right - p->outer.left, h = p->outer.bottom - p->outer.top;
  const bool thick = (p->flags & QKPF_THICK) != 0;
  const COLORREF face = PanColour(p, COLOR_BTNFACE), shadow = PanColour(p, COLOR_BTNSHADOW);
  COLORREF fill = p->backgroundColour;
  // 0xFFFFFFFF stands for an automatic colour: the plain face in a thick frame, else the face
  // moved about an eighth towards the shadow.
  if (fill == 0xFFFFFFFFu) {
    if (thick) {
      fill = face;
    } else {
      auto blend = [](int f, int s) {
        // Integer blend with a weight of 32 in 255, rounded. Face 240 and shadow 160 give v =
        // -2432, a step of -10 and so 230.
        const int v = (s - f) * 32 + 128;
        const int c = f + ((v + (v >> 8)) >> 8);
        return c < 0 ? 0 : c > 255 ? 255 : c;
      };
      fill = RGB(blend(GetRValue(face), GetRValue(shadow)), blend(GetGValue(face), GetGValue(shadow)),
                 blend(GetBValue(face), GetBValue(shadow)));
    }
  }
  RECT b = {0, 0, w, h};
  const bool picture = p->skinHeader && p->skinBits;
  if (!picture) {
    RECT r = b;
    // Leaves the last column and row out of the fill; the etched edge is drawn over the full
    // rectangle afterwards.
    if (thick) --r.right, --r.bottom;
    const COLORREF old = SetBkColor(dc, fill);
    // An opaque text call without text fills the rectangle with the background colour, with no
    // brush to create.
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
    SetBkColor(dc, old);
  } else {
    const int mode = SetStretchBltMode(dc, COLORONCOLOR);
    const BITMAPINFOHEADER& bh = p->skinHeader->bmiHeader;
    // A negative height marks a top-down bitmap, so the row count is its absolute value.
    StretchDIBits(dc, 0, 0, w, h, 0, 0, bh.biWidth, bh.biHeight < 0 ? -bh.biHeight : bh.biHeight, p->skinBits,
                  p->skinHeader, DIB_RGB_COLORS, SRCCOPY);
    SetStretchBltMode(dc, mode);
  }
  // A picture brings its own look and gets a frame only when the skin asks for one.
  if (!picture || (p->flags & QKPF_SKINFRAME)) {
    const UINT ui = (p->style & QKPS_UICOLORS) ? 0x10000000u : 0u;
    if (thick)
      QkDrawEdge(dc, &b, EDGE_ETCHED, BF_RECT | ui);
    else
      QkDrawEdge(dc, &b, BDR_RAISEDOUTER, BF_RECT | BF_FLAT | ui);
  }
}

// The ten cells of the pan's own images: the thumb's mask and the thumb, the four speaker shapes on
// and off. Cell k is at x = k * cell width.
void PanDrawCells(const tQKPAN* p, HDC colour, HDC mask, int cw) {
  // Draws each shape twice at the same place, once in colour and once in the mask. Both DCs must
  // have their bitmaps selected and whitened by the caller.
  const bool ui = (p->style & QKPS_UICOLORS) != 0;
  auto brush = [&](int index) { return ui ? QkGetUIBrush(index) : GetSysColorBrush(index); };
  HPEN maskNull = CreatePen(PS_NULL, 0, ui ? QkGetUIColor(8) : RGB(0, 0, 0));
  HGDIOBJ oldColourPen = SelectObject(colour, QkGetUIPen(6));
  HGDIOBJ oldColourBrush = SelectObject(colour, brush(COLOR_HIGHLIGHT));
  HGDIOBJ oldMaskPen = SelectObject(mask, maskNull);
  HGDIOBJ oldMaskBrush = SelectObject(mask, QkGetUIBrush(10001));
  // In an image list's mask black is opaque and white is see-through. A monochrome pattern brush
  // takes its two colours from the text and background colours set here.
  SetTextColor(mask, RGB(0, 0, 0));
  SetBkColor(mask, RGB(255, 255, 255));
  const int tw = p->thumbSize.cx, th = p->thumbSize.cy;
  // Cell 0: the thumb's mask, a checkerboard of its shape in the mask (the caret).
  Ellipse(colour, 0, 0, tw, th);
  // The null pen draws no outline and so loses a pixel on the right and below; the extra pixel
  // makes up for it.
  Ellipse(mask, 0, 0, tw + 1, th + 1);
  // Cell 1: the thumb, solid in the mask.
  SelectObject(mask, GetStockObject(BLACK_PEN));
  SelectObject(mask, QkGetUIBrush(10003));
  Ellipse(colour, cw, 0, cw + tw, th);
  Ellipse(mask, cw, 0, cw + tw, th);
  // Four shapes serve eight speakers, as opposite speakers look alike. The fill is whatever brush
  // the caller has selected into the colour DC, which is how one routine draws both the on and the
  // off set.
  auto shapes = [&](int first) {
    for (int k = 0; k < 4; ++k) {
      const int x = (first + k) * cw;
      // A speaker that stands for the shape's size: the wide bar, the tall bar and the two slanted
      // corners.
      const int speaker = k == 0 ? 1 : k == 1 ? 3 : k == 2 ? 0 : 2;
      const int w = p->speakers[speaker].width, h = p->speakers[speaker].height;
      if (k < 2) {
        Rectangle(colour, x, 0, x + w, h);
        Rectangle(mask, x, 0, x + w, h);
        continue;
      }
      POINT pt[4];
      // A bar across the corner square, cut at its thirds. With 9 by 9 pixels the points are (5,
      // 0), (8, 3), (3, 8) and (0, 5); the other branch is its mirror image.
      if (k == 2) {
        pt[0] = {x + w - w / 3 - 1, 0}, pt[1] = {x + w - 1, h / 3}, pt[2] = {x + w / 3, h - 1},
        pt[3] = {x, h - 1 - h / 3};
      } else {
        pt[0] = {x + w / 3, 0}, pt[1] = {x + w - 1, h - h / 3 - 1}, pt[2] = {x + w - w / 3 - 1, h - 1},
        pt[3] = {x, h / 3};
      }
      Polygon(colour, pt, 4);
      Polygon(mask, pt, 4);
    }
  };
  // The on shapes fill cells 2 to 5 and the off shapes cells 6 to 9. PanRebuildImages relies on
  // this distance of four.
  SelectObject(colour, brush(COLOR_BTNSHADOW));
  shapes(2);
  SelectObject(colour, brush(COLOR_BTNFACE));
  shapes(6);
  // The old objects go back first: a pen must not be deleted while a DC still holds it.
  SelectObject(colour, oldColourPen);
  SelectObject(colour, oldColourBrush);
  SelectObject(mask, oldMaskPen);
  SelectObject(mask, oldMaskBrush);
  DeleteObject(maskNull);
}

void PanRebuildImages(tQKPAN* p) {
  // Dropped first, so that each way out below leaves either a fresh bitmap or null; with null
  // PanDrawBody stretches the picture, if there is one, at each paint.
  if (p->background) {
    DeleteObject(p->background);
    p->background = nullptr;
  }
  const bool skin = (p->flags & QKPF_SKIN) != 0;
  // One cell size has to fit the thumb and the largest speaker, and is at least one pixel.
  int cw = 1, ch = 1;
  auto grow = [&](int w, int h) {
    if (w > cw) cw = w;
    if (h > ch) ch = h;
  };
  grow(p->thumbSize.cx, p->thumbSize.cy);
  for (const QKPANSPEAKER& s : p->speakers) grow(s.width, s.height);
  // Only the pan's own list is resized (which empties it); a skin's list stays as the host made it.
  if (!skin && p->images[0]) ImageList_SetIconSize(p->images[0], cw, ch);
  const int w = p->outer.right - p->outer.left, h = p->outer.bottom - p->outer.top;
  // Cached when there is no picture, or when the picture needs a frame drawn or the skin asks for
  // a cache. An empty outer rectangle gets no bitmap.
  if ((!(p->skinHeader && p->skinBits) || (p->flags & (QKPF_SKINFRAME | QKPF_SKINCACHE))) && w > 0 && h > 0 &&
      g_panDc) {
    HDC screen = GetDC(nullptr);
    p->background = CreateCompatibleBitmap(screen, w, h);
    ReleaseDC(nullptr, screen);
    if (p->background) {
      HGDIOBJ old = SelectObject(g_panDc, p->background);
      PanDrawBackground(p, g_panDc);
      SelectObject(g_panDc, old);
    }
  }
  if (skin) {
    // A skin's list has fixed places: the thumb and its mask at 0 and 1, or 26 and 27 for the
    // alternative thumb. Speaker i has its off image at 2 + 2i and its on image next to it, so
    // speaker 3 uses 8 and 9. In the circle style corners use 18 + i instead: speaker 2 uses 20
    // and 21.
    const bool alt = (p->style & QKPS_ALTTHUMB) != 0;
    p->thumbImage = alt ? 26 : 0;
    p->thumbMaskImage = alt ? 27 : 1;
    for (int i = 0; i < 8; ++i) {
      const bool cornerImages = (p->style & QKPS_CIRCLE) && !PanIsEdge(i);
      const UINT off = cornerImages ? 18 + (UINT)i : 2 + 2 * (UINT)i;
      p->speakers[i].offImage = off;
      p->speakers[i].onImage = off + 1;
    }
    // The list belongs to the host, so no images are drawn into it.
    return;
  }
  if (!p->images[0]) return;
  HDC screen = GetDC(nullptr);
  HDC colourDc = CreateCompatibleDC(screen), maskDc = CreateCompatibleDC(screen);
  HBITMAP colour = CreateCompatibleBitmap(screen, 10 * cw, ch);
  // The mask has one bit per pixel; both strips are ten cells wide, and ImageList_Add cuts them up
  // by the list's image width.
  HBITMAP mask = CreateBitmap(10 * cw, ch, 1, 1, nullptr);
  ReleaseDC(nullptr, screen);
  if (colourDc && maskDc && colour && mask) {
    HGDIOBJ oldColour = SelectObject(colourDc, colour), oldMask = SelectObject(maskDc, mask);
    // White in the mask keeps the unused rest of each cell see-through.
    PatBlt(colourDc, 0, 0, 10 * cw, ch, WHITENESS);
    PatBlt(maskDc, 0, 0, 10 * cw, ch, WHITENESS);
    PanDrawCells(p, colourDc, maskDc, cw);
    // Both bitmaps must be out of their DCs before the image list can read them.
    SelectObject(colourDc, oldColour);
    SelectObject(maskDc, oldMask);
    const int first = ImageList_Add(p->images[0], colour, mask);
    // A failed add leaves the former image numbers in place.
    if (first >= 0) {
      const UINT f = (UINT)first;
      p->thumbImage = f + 1;
      p->thumbMaskImage = f;
      // Cell of each speaker's on image; opposite speakers share one. Speaker 0 and speaker 4 use
      // cell 4 when on and cell 8 when off.
      static const UINT kOn[8] = {4, 2, 5, 3, 4, 2, 5, 3};
      for (int i = 0; i < 8; ++i) {
        p->speakers[i].onImage = f + kOn[i];
        p->speakers[i].offImage = f + kOn[i] + 4;
      }
    }
  }
  if (colour) DeleteObject(colour);
  if (mask) DeleteObject(mask);
  if (colourDc) DeleteDC(colourDc);
  if (maskDc) DeleteDC(maskDc);
}

// ---- layout ---------------------------------------------------------------------------------------------

RECT PanCentred(int x, int y, int w, int h) {
  // An odd size puts the spare pixel to the right and below: width 5 around 10 runs from 8 to 13.
  RECT r;
  r.left = x - w / 2;
  r.top = y - h / 2;
  r.right = r.left + w;
  r.bottom = r.top + h;
  return r;
}

void PanLayout(tQKPAN* p) {
  // Runs in a fixed order: frame and field, sizes of thumb and speakers, margins, position
  // rectangles, buttons, images, then the thumb and levels. Each step reads what the earlier ones
  // stored. The caller repaints.
  const int ow = p->outer.right - p->outer.left, oh = p->outer.bottom - p->outer.top;
  // A frame of three pixels needs at least 8 by 8; anything smaller falls back to the thin one.
  const bool thick = (p->style & QKPS_THICKFRAME) && ow >= 8 && oh >= 8;
  const int frame = thick ? 3 : 2;
  p->field = p->outer;
  InflateRect(&p->field, -frame, -frame);
  if (thick)
    p->flags |= QKPF_THICK;
  else
    p->flags &= ~QKPF_THICK;
  const int W = ow - 2 * frame, H = oh - 2 * frame;
  // The caret bitmap is as large as the field and shows a shape at its place, so PanCaret has to
  // build a new one.
  if (p->caret) p->flags |= QKPF_CARETDIRTY;
  const bool skin = (p->flags & QKPF_SKIN) != 0;
  // Speakers take the size of the skin's images; the thumb keeps the size that QKPM_SETSKIN gave.
  if (skin) {
    int iw = 0, ih = 0;
    if (p->images[0]) ImageList_GetIconSize(p->images[0], &iw, &ih);
    for (QKPANSPEAKER& s : p->speakers) s.width = iw, s.height = ih;
  } else {
    // Without a skin everything scales with the shorter side. A field of 80 by 80 gives a thumb of
    // 8, side speakers of 20 by 10 and corner squares of trunc(10 / 1.414 * 3) = 21.
    int t = W / 10 < H / 10 ? W / 10 : H / 10;
    p->thumbSize = SIZE{t, t};
    const int s = H / 8 < W / 8 ? H / 8 : W / 8;
    const int c = (int)std::trunc(s / std::sqrt(2.0) * 3);
    for (int i = 0; i < 8; ++i) {
      QKPANSPEAKER& sp = p->speakers[i];
      if (i == 1 || i == 5)
        sp.width = 2 * s, sp.height = s;
      else if (i == 3 || i == 7)
        sp.width = s, sp.height = 2 * s;
      else
        sp.width = sp.height = c;
    }
  }
  p->thumbHitSize = SIZE{p->thumbSize.cx < 8 ? 8 : p->thumbSize.cx, p->thumbSize.cy < 8 ? 8 : p->thumbSize.cy};

  // Margins of each side: from its edge speaker, its two corner speakers and the thumb.
  p->margin = p->inner = p->field;
  const bool alt = (p->style & QKPS_ALTLAYOUT) != 0;
  auto visible = [&](int i) { return (p->visibleMask & (1u << i)) != 0; };
  // Works out two margins for one side: outer leaves room for the corner speakers too, inner for
  // the side's own speaker. e is that speaker, k1 and k2 are its corners; hidden speakers take no
  // room.
  auto side = [&](int e, int k1, int k2, bool vertical, int* outer, int* inner) {
    auto across = [&](int i) { return vertical ? p->speakers[i].height : p->speakers[i].width; };
    // A skin states its margins itself, so the thumb does not widen them.
    const int t = skin ? 0 : (vertical ? p->thumbSize.cy : p->thumbSize.cx);
    const int es = skin ? p->skinEdgeMargin : across(e);
    const int k1s = skin ? p->skinCornerMargin : across(k1), k2s = skin ? p->skinCornerMargin : across(k2);
    const bool anyCorner = visible(k1) || visible(k2);
    auto corners = [&](int v) {
      if (visible(k1) && k1s > v) v = k1s;
      if (visible(k2) && k2s > v) v = k2s;
      return v;
    };
    // Here the inner margin is simply the larger of thumb and side speaker, and corners can only
    // widen the outer one. Sizes 8, 10 and 21 give inner 10 and outer 21.
    if (alt) {
      *inner = visible(e) ? (t > es ? t : es) : 0;
      *outer = *inner;
      if (anyCorner) *outer = corners(*inner > t ? *inner : t);
    } else {
      // In the normal layout the outer margin has room for the side speaker twice. With thumb 8,
      // side speaker 10 and corners 21, a is 10 and outer max(20, 21) = 21; without visible
      // corners outer is 10 and inner 0.
      const int a = visible(e) ? (t > es ? t : es) : 0;
      if (anyCorner) {
        *outer = corners(2 * a > t ? 2 * a : t);
        *inner = visible(e) ? a : *outer;
      } else {
        *outer = a;
        *inner = 0;
      }
    }
  };
  // leftInner is kept apart because the placing of the front speaker below still needs it.
  int outer, inner, leftInner;
  side(1, 0, 2, true, &outer, &inner);
  p->margin.top += outer, p->inner.top += PanHalf(inner);
  side(3, 2, 4, false, &outer, &inner);
  p->margin.right -= outer, p->inner.right -= inner;
  side(5, 4, 6, true, &outer, &inner);
  p->margin.bottom -= outer, p->inner.bottom -= inner;
  side(7, 0, 6, false, &outer, &leftInner);
  p->margin.left += outer, p->inner.left += leftInner;

  const RECT& m = p->margin;
  const RECT& r = p->inner;
  const RECT& f = p->field;
  // Only the middle of this rectangle is used below, to line up the side speakers.
  p->thumbCentres = RECT{m.left + p->thumbSize.cx / 2, m.top + p->thumbSize.cy / 2, m.right - p->thumbSize.cx / 2,
                         m.bottom - p->thumbSize.cy / 2};
  // The range of the thumb's centre: its border runs halfway between the outer and the inner
  // margin. A field from 3 with margins of 21 and 10 has its lines at 24 and 13, so the left end
  // is 18.
  p->positionField = RECT{PanHalf(m.left + r.left), PanHalf(m.top + r.top), PanHalf(m.right + r.right),
                          PanHalf(m.bottom + r.bottom)};
  p->innerSpeakers = RECT{PanHalf(r.left + f.left), PanHalf(r.top + f.top), PanHalf(r.right + f.right),
                          PanHalf(r.bottom + f.bottom)};
  QKPANSPEAKER* sp = p->speakers;
  // Corner buttons are centred between the field's border and the outer margin. In the same
  // example that is 13, so a button of 21 covers 3 to 24 exactly.
  if (!(p->style & QKPS_CIRCLE)) {
    const int leftX = PanHalf(m.left + f.left), rightX = PanHalf(f.right + m.right);
    const int topY = PanHalf(m.top + f.top), bottomY = PanHalf(f.bottom + m.bottom);
    sp[0].button = PanCentred(leftX, topY, sp[0].width, sp[0].height);
    sp[2].button = PanCentred(rightX, topY, sp[2].width, sp[2].height);
    sp[4].button = PanCentred(rightX, bottomY, sp[4].width, sp[4].height);
    sp[6].button = PanCentred(leftX, bottomY, sp[6].width, sp[6].height);
    // The side speakers sit on the thumb's own border line in the normal layout and further out in
    // the alternative one.
    const RECT& s = alt ? p->innerSpeakers : p->positionField;
    const int q = leftInner / 4;
    const int cx = PanHalf(p->thumbCentres.left + p->thumbCentres.right);
    const int cy = PanHalf(p->thumbCentres.top + p->thumbCentres.bottom);
    auto place = [](QKPANSPEAKER& k, int left, int top) {
      k.button = RECT{left, top, left + k.width, top + k.height};
    };
    place(sp[1], cx - sp[1].width / 2, s.top - q - 2 - sp[1].height / 2);
    place(sp[5], cx - sp[5].width / 2, s.bottom - sp[5].height / 2);
    place(sp[3], s.right - sp[3].width / 2, cy - sp[3].height / 2);
    place(sp[7], s.left - sp[7].width / 2, cy - sp[7].height / 2);
  } else {
    // The circle is sized from the field's width and starts at its top left corner.
    const int radius = (f.right - f.left) / 2;
    const int cx = f.left + radius, cy = f.top + radius;
    for (int i = 0; i < 8; ++i) {
      // The angles run with y downward, so the sine is used as it is for pixels but negated for
      // the snap points, whose y grows to the front. At -90 degrees the button is at the top and
      // the snap point is (0, 1).
      const double a = kPanCircleAngle[i] * 3.14159265358979323846 / 180;
      const int left = (int)std::trunc(std::cos(a) * radius) - sp[i].width / 2 + cx;
      const int top = (int)std::trunc(std::sin(a) * radius) - sp[i].height / 2 + cy;
      sp[i].button = RECT{left, top, left + sp[i].width, top + sp[i].height};
      // The last value is compared with a squared distance in PanConstrain: a radius of 100 gives
      // 0.005, a reach of about 0.07 around the speaker.
      p->snaps[i] = QKPANSNAP{std::cos(a), -std::sin(a), radius ? 0.5 / radius : 0.0};
    }
  }
  // Done after the buttons have been placed from this rectangle, so that they do not move along.
  p->positionField.top -= 2;
  // The images need the new sizes, and the thumb and levels need the new position field.
  PanRebuildImages(p);
  PanRecompute(p, false);
}

// ---- painting ------------------------------------------------------------------------------------------

// False when the parent destroyed the pan window while it drew (nothing more is drawn then).
bool PanDrawBody(const tQKPAN* p, HDC dc, int dx, int dy, bool window) {
  // dx and dy move client coordinates to the target's: zero on the screen DC, minus the outer
  // corner in a memory bitmap.
  const int w = p->outer.right - p->outer.left, h = p->outer.bottom - p->outer.top;
  const int x = p->outer.left + dx, y = p->outer.top + dy;
  // The cached bitmap already includes fill and frame; without it the picture is stretched
  // straight into the target.
  if (p->background && g_panDc) {
    HGDIOBJ old = SelectObject(g_panDc, p->background);
    BitBlt(dc, x, y, w, h, g_panDc, 0, 0, SRCCOPY);
    SelectObject(g_panDc, old);
  } else if (p->skinHeader && p->skinBits) {
    const int mode = SetStretchBltMode(dc, COLORONCOLOR);
    const BITMAPINFOHEADER& bh = p->skinHeader->bmiHeader;
    StretchDIBits(dc, x, y, w, h, 0, 0, bh.biWidth, bh.biHeight < 0 ? -bh.biHeight : bh.biHeight, p->skinBits,
                  p->skinHeader, DIB_RGB_COLORS, SRCCOPY);
    SetStretchBltMode(dc, mode);
  }
  // Only a window asks its parent to draw on the background; an instance's host can draw around
  // its own PanInst_Draw call.
  if (window && (p->style & QKPS_CUSTOMDRAW)) {
    QKPANCUSTOMDRAW cd = {};
    cd.userData = p->userData;
    cd.dc = dc;
    cd.field = p->field;
    cd.positionField = p->positionField;
    // Saved before the call, as p may be freed by the time PanGone needs the handle.
    const HWND hwnd = p->window;
    PanNotify(p, &cd.hdr, QKPN_CUSTOMDRAW);
    if (PanGone(hwnd, p, false)) return false;
  }
  const DWORD off = PanEffectiveOff(p);
  // With a disabled list, on and off speakers look the same: both use its on image.
  const bool disabled = (p->flags & QKPF_DISABLED) && p->images[2];
  for (int i = 0; i < 8; ++i) {
    if (!(p->visibleMask & (1u << i))) continue;
    const QKPANSPEAKER& s = p->speakers[i];
    HIMAGELIST list = disabled ? p->images[2] : p->images[0];
    const UINT image = disabled ? s.onImage : (off & (1u << i)) ? s.offImage : s.onImage;
    ImageList_Draw(list, (int)image, dc, s.button.left + dx, s.button.top + dy, ILD_TRANSPARENT);
  }
  return true;
}

void PanDrawThumb(const tQKPAN* p, HDC dc, int dx, int dy) {
  // Disabled or inactive comes before pressed. The pressed and disabled lists exist only with a
  // skin that supplies them; otherwise the normal list is used.
  HIMAGELIST list = p->images[0];
  if ((p->flags & (QKPF_DISABLED | QKPF_INACTIVE)) && p->images[2])
    list = p->images[2];
  else if (p->dragState != -1 && p->images[1])
    list = p->images[1];
  ImageList_Draw(list, (int)p->thumbImage, dc, p->thumb.left + dx, p->thumb.top + dy, ILD_TRANSPARENT);
}

// The caret: the shape of the focused speaker or of the thumb, at the field's corner.
void PanCaret(tQKPAN* p, bool create) {
  // The caret is one bitmap over the whole field, always placed at the field's corner. The shape
  // inside it moves instead of the caret.
  const int w = p->field.right - p->field.left, h = p->field.bottom - p->field.top;
  if (w <= 0 || h <= 0) return;
  HBITMAP older = nullptr;
  bool fresh = false;
  if (!p->caret || (p->flags & QKPF_CARETDIRTY)) {
    // The old bitmap is kept until the new one has taken its place, because the system caret may
    // still be using it.
    older = p->caret;
    p->caret = CreateBitmap(w, h, 1, 1, nullptr);
    fresh = true;
    if (!p->caret) {
      // If there is no memory the old caret stays, and the dirty flag with it, so the next call
      // tries again.
      p->caret = older;
      return;
    }
  }
  HDC dc = CreateCompatibleDC(nullptr);
  HDC shapeDc = CreateCompatibleDC(nullptr);
  HBITMAP shape = CreateBitmap(w, h, 1, 1, nullptr);
  if (dc && shapeDc && shape) {
    HGDIOBJ oldShape = SelectObject(shapeDc, shape);
    PatBlt(shapeDc, 0, 0, w, h, WHITENESS);
    // A focused speaker gives its own outline, otherwise the thumb's mask image is used.
    if (p->focusedSpeaker >= 0 && p->focusedSpeaker < 8) {
      const QKPANSPEAKER& s = p->speakers[p->focusedSpeaker];
      ImageList_Draw(p->images[0], (int)s.offImage, shapeDc, s.button.left - p->field.left,
                     s.button.top - p->field.top, ILD_MASK);
    } else {
      ImageList_Draw(p->images[0], (int)p->thumbMaskImage, shapeDc, p->thumb.left - p->field.left,
                     p->thumb.top - p->field.top, ILD_MASK);
    }
    HGDIOBJ oldCaret = SelectObject(dc, p->caret);
    // The shape is black on white in the mask, but a caret inverts the screen where its bitmap is
    // white, so the copy is negated.
    BitBlt(dc, 0, 0, w, h, shapeDc, 0, 0, NOTSRCCOPY);
    SelectObject(dc, oldCaret);
    SelectObject(shapeDc, oldShape);
  }
  if (shape) DeleteObject(shape);
  if (shapeDc) DeleteDC(shapeDc);
  if (dc) DeleteDC(dc);
  const bool focus = (p->flags & QKPF_FOCUS) != 0;
  // CreateCaret replaces the caret this thread had, after which the older bitmap can be deleted.
  if (focus && (fresh || create)) CreateCaret(p->window, p->caret, 0, 0);
  if (older) DeleteObject(older);
  p->flags &= ~QKPF_CARETDIRTY;
  if (focus) {
    SetCaretPos(p->field.left, p->field.top);
    // A new caret starts hidden. Showing it only then keeps the show and hide calls paired, since
    // hiding adds up.
    if (fresh || create) ShowCaret(p->window);
  }
}

void PanPaintWindow(tQKPAN* p) {
  // The handle is saved because p may be gone before EndPaint, which must run in any case.
  const HWND window = p->window;
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  if (!dc) return;
  RECT client;
  GetClientRect(window, &client);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bits = mem ? CreateCompatibleBitmap(dc, client.right, client.bottom) : nullptr;
  bool alive;
  if (mem && bits) {
    HGDIOBJ old = SelectObject(mem, bits);
    // Moves the drawing to the bitmap's origin.
    const int dx = -p->outer.left, dy = -p->outer.top;
    alive = PanDrawBody(p, mem, dx, dy, true);
    if (alive) {
      PanDrawThumb(p, mem, dx, dy);
      // The finished picture goes to the screen in one copy, which avoids flicker.
      BitBlt(dc, 0, 0, client.right, client.bottom, mem, 0, 0, SRCCOPY);
    }
    SelectObject(mem, old);
  } else {
    // Without a bitmap the pan is drawn directly rather than not at all.
    alive = PanDrawBody(p, dc, 0, 0, true);
    if (alive) PanDrawThumb(p, dc, 0, 0);
  }
  if (bits) DeleteObject(bits);
  if (mem) DeleteDC(mem);
  EndPaint(window, &ps);
  // Runs after EndPaint and only if the pan still exists.
  if (alive) PanCaret(p, false);
}

// ---- position text and tooltip ---------------------------------------------------------------------------

void PanText(const tQKPAN* p, LPWSTR buffer, UINT capacity) {
  if (!buffer || !capacity) return;
  // Truncation makes values under one percent count as the centre. x -0.257 and y 0.5 become -25
  // and 50, shown as 25 and 50 with the left front text.
  const int x = (int)std::trunc(p->x * 100), y = (int)std::trunc(p->y * 100);
  QKLANGSTRINGID* entry;
  int a = 0, b = 0;
  if (x < 0) {
    entry = y > 0 ? &QKLS_PAN_LEFTFRONT : y < 0 ? &QKLS_PAN_LEFTREAR : &QKLS_PAN_LEFTCENTER;
    a = -x, b = y < 0 ? -y : y;
  } else if (x == 0) {
    // On the centre line only the front or rear distance is left, so it becomes the first number.
    entry = y > 0 ? &QKLS_PAN_CENTERFRONT : y < 0 ? &QKLS_PAN_CENTERREAR : &QKLS_PAN_CENTERCENTER;
    a = y < 0 ? -y : y;
  } else {
    entry = y > 0 ? &QKLS_PAN_RIGHTFRONT : y < 0 ? &QKLS_PAN_RIGHTREAR : &QKLS_PAN_RIGHTCENTER;
    a = x, b = y < 0 ? -y : y;
  }
  LPCWSTR format = qk::KernelString(*entry);
  // The buffer holds an empty string if the text can't be found.
  buffer[0] = 0;
  if (format) QkCchPrintF(buffer, capacity, nullptr, format, a, b);
}

HINSTANCE PanModule() {
  // Asks for the module that contains this code, which may be a DLL and not the program. The
  // reference count is left alone, so the handle needs no release.
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&PanText), &module);
  return (HINSTANCE)module;
}

// The tooltip follows the virtual pointer (client point) at (16, 16), kept on the virtual screen.
void PanTooltipMove(tQKPAN* p, POINT pt, LPCWSTR text) {
  // pt is a copy, so the caller's client point keeps its value.
  ClientToScreen(p->window, &pt);
  pt.x += 16;
  pt.y += 16;
  SIZE extent = {};
  QkGetTextExtent(QkGetUIFont(100), text, -1, &extent);
  const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int vr = vx + GetSystemMetrics(SM_CXVIRTUALSCREEN), vb = vy + GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // The right and bottom limits come first and the left and top ones last, so a text wider than
  // the screen shows its start. With a right edge of 1920 and a text of 100, x 1850 becomes 1804.
  if (pt.x + extent.cx + 16 > vr) pt.x = vr - extent.cx - 16;
  if (pt.y + extent.cy > vb) pt.y = vb - extent.cy;
  if (pt.x < vx) pt.x = vx;
  if (pt.y < vy) pt.y = vy;
  SendMessageW(p->tooltip, TTM_TRACKPOSITION, 0, MAKELPARAM(pt.x, pt.y));
}

void PanTooltipCreate(tQKPAN* p) {
  // tooltip stays null with this style or when creation fails, and the code that updates or
  // destroys it checks for that.
  if (p->style & QKPS_NOTOOLTIP) return;
  HINSTANCE module = PanModule();
  p->tooltip = CreateWindowExW(0, u"tooltips_class32", nullptr, WS_POPUP, 0, 0, 0, 0, p->window, nullptr, module,
                               nullptr);
  if (!p->tooltip) return;
  WCHAR text[128];
  PanText(p, text, 128);
  std::memset(&p->tool, 0, sizeof p->tool);
  p->tool.cbSize = sizeof p->tool;
  // Tracking with absolute coordinates means the tooltip appears where PanTooltipMove puts it and
  // not where the mouse is. An instance names its tool by id, since its window belongs to the host
  // and may hold other tools.
  p->tool.uFlags = TTF_TRACK | TTF_ABSOLUTE | ((p->flags & QKPF_WINDOWLESS) ? 0u : (UINT)TTF_IDISHWND);
  p->tool.hwnd = p->window;
  p->tool.uId = (p->flags & QKPF_WINDOWLESS) ? (UINT_PTR)p->id : (UINT_PTR)p->window;
  p->tool.hinst = module;
  p->tool.lpszText = text;
  SendMessageW(p->tooltip, TTM_ADDTOOLW, 0, (LPARAM)&p->tool);
  // The tooltip has copied the text by now; the pointer led to this function's stack and must not
  // stay in the stored record.
  p->tool.lpszText = nullptr;
  POINT pt;
  GetCursorPos(&pt);
  SendMessageW(p->tooltip, TTM_TRACKPOSITION, 0, MAKELPARAM(pt.x + 16, pt.y + 16));
  SendMessageW(p->tooltip, TTM_TRACKACTIVATE, TRUE, (LPARAM)&p->tool);
}

void PanTooltipDestroy(tQKPAN* p) {
  // Can be called at any time, also twice or when no tooltip was made.
  if (p->tooltip) DestroyWindow(p->tooltip);
  p->tooltip = nullptr;
}

// ---- motion --------------------------------------------------------------------------------------------------

bool PanMovesX(int zone) { return zone == 0 || zone == 3 || zone == 4 || zone == 7 || zone == 8; }
// The counterpart for y: only zone 0 moves freely in both directions.
bool PanMovesY(int zone) { return zone == 0 || zone == 1 || zone == 2 || zone == 5 || zone == 6; }

void PanConstrain(tQKPAN* p) {
  // A locked axis keeps the value from the start of the press and overrides the Alt, Shift and
  // circle rules below.
  if (p->axisLock == 1) {
    p->y = p->pressY;
    return;
  }
  if (p->axisLock == 2) {
    p->x = p->pressX;
    return;
  }
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  // Alt turns the thumb around the centre at the distance it had when pressed, or at 1 with Shift.
  // From (0.6, 0) a pointer at (0.3, 0.3) gives about (0.42, 0.42).
  if (GetKeyState(VK_MENU) < 0) {
    const double angle = std::atan2(p->y, p->x);
    const double radius = shift ? 1.0 : std::sqrt(p->pressX * p->pressX + p->pressY * p->pressY);
    p->x = PanClampUnit(radius * std::cos(angle));
    p->y = PanClampUnit(radius * std::sin(angle));
  } else if (shift && (p->pressX != 0 || p->pressY != 0)) {
    const double length = std::sqrt(p->pressX * p->pressX + p->pressY * p->pressY);
    const double ux = p->pressX / length, uy = p->pressY / length;
    // The pointer is projected onto the line. With a press at (0.6, 0.8) and a pointer at (1, 0),
    // t is 0.6 and the result (0.36, 0.48).
    double t = ux * p->x + uy * p->y;
    double lo = -1, hi = 1;
    if (!(p->style & QKPS_CIRCLE)) {
      // In the square the line ends where the first coordinate reaches 1: for (0.6, 0.8) at t
      // 1.25, the point (0.75, 1). Starting from huge limits lets each coordinate narrow them; one
      // that is 0 sets no limit.
      lo = -1e300, hi = 1e300;
      for (double u : {ux, uy}) {
        if (u == 0) continue;
        const double a = -1 / u, b = 1 / u;
        lo = std::fmax(lo, std::fmin(a, b));
        hi = std::fmin(hi, std::fmax(a, b));
      }
    }
    t = t < lo ? lo : t > hi ? hi : t;
    p->x = t * ux;
    p->y = t * uy;
  }
  if (p->style & QKPS_CIRCLE) {
    const double length = std::sqrt(p->x * p->x + p->y * p->y);
    // Positions beyond the rim are drawn back to it, and only there do they snap to a nearby
    // speaker. The snap points are filled in by PanLayout under the circle style, so a change of
    // style must run the layout first.
    if (length > 1) {
      p->x /= length;
      p->y /= length;
      for (int i : {0, 1, 2, 4, 5, 6}) {
        const double dx = p->x - p->snaps[i].x, dy = p->y - p->snaps[i].y;
        if (dx * dx + dy * dy <= p->snaps[i].r2) {
          p->x = p->snaps[i].x;
          p->y = p->snaps[i].y;
        }
      }
    }
  }
}

bool PanLevelsDiffer(const tQKPAN* p, const int (&before)[8]) {
  // Works on all eight slots, which needs the unused ones to be zero.
  return std::memcmp(before, p->levels, sizeof before) != 0;
}

void PanDragStep(tQKPAN* p, int x, int y) {
  // A move can still arrive for a speaker press or after the pan has been disabled, and then does
  // nothing.
  if (p->dragState != kPanThumb || PanBlocked(p)) return;
  // Dragging drops the switches made for the zone the thumb was in.
  if (p->zone != 0) p->overrideMask = 0;
  if (p->flags & QKPF_FINEWANTED)
    p->flags |= QKPF_FINE;
  else
    p->flags &= ~QKPF_FINE;
  const bool fine = (p->flags & QKPF_FINE) != 0;
  POINT last = {x, y};
  // An unchanged point moves nothing. This is also what stops the fine mode's own cursor placement
  // from counting as a movement.
  if (x != p->lastPoint.x || y != p->lastPoint.y) {
    if (!fine) {
      // The offset from press to thumb centre is added back, so the thumb does not jump under the
      // pointer. A plain drag also leaves the zone.
      PanPositionAt(p, x + p->dragOffset.x, y + p->dragOffset.y, &p->x, &p->y);
      p->zone = 0;
    } else {
      // Half speed: the position follows a virtual pointer that stays on the thumb.
      POINT c = PanPointOf(p);
      // Halves a pixel distance and rounds away from zero, so a single pixel still counts: 1 gives
      // 1, 5 gives 3, -5 gives -3, 0 gives 0. Each step is worth 0.01.
      auto steps = [](int d) { return (d + (d >= 0 ? 1 : -1)) / 2; };
      // The centre minus the offset is where the pointer would stand if it had followed the thumb;
      // the distance from there is the movement.
      if (PanMovesX(p->zone) && p->axisLock != 2) p->x = PanClampUnit(p->x + steps(x - (c.x - p->dragOffset.x)) * 0.01);
      if (PanMovesY(p->zone) && p->axisLock != 1) p->y = PanClampUnit(p->y - steps(y - (c.y - p->dragOffset.y)) * 0.01);
    }
    PanConstrain(p);
    if (fine) {
      // Taken again after the limits were applied, so the pointer is put back onto the thumb's
      // real place.
      const POINT c = PanPointOf(p);
      last = POINT{c.x - p->dragOffset.x, c.y - p->dragOffset.y};
    }
    if (p->tooltip) {
      WCHAR text[128];
      PanText(p, text, 128);
      // The text goes into a copy, so the stored record never keeps a pointer to this stack
      // buffer.
      TOOLINFOW tool = p->tool;
      tool.lpszText = text;
      SendMessageW(p->tooltip, TTM_UPDATETIPTEXTW, 0, (LPARAM)&tool);
      PanTooltipMove(p, fine ? last : POINT{x, y}, text);
    }
  }
  p->lastPoint = last;
  p->lastTime = (DWORD)GetMessageTime();
  if (fine && (last.x != x || last.y != y)) {
    // A mouse move delivered while the flag is up is ignored by PanInput; one that comes later
    // carries lastPoint and changes nothing.
    p->flags |= QKPF_MOVINGCURSOR;
    POINT pt = last;
    ClientToScreen(p->window, &pt);
    SetCursorPos(pt.x, pt.y);
    p->flags &= ~QKPF_MOVINGCURSOR;
  }
  // Small moves may truncate to the same levels. The thumb is then still repainted, but the host
  // hears nothing.
  int before[8];
  std::memcpy(before, p->levels, sizeof before);
  PanRecompute(p, true);
  if (PanLevelsDiffer(p, before)) PanSend(p, QKPR_THUMBTRACK);
}

void PanPress(tQKPAN* p, int x, int y) {
  const PanHit hit = PanHitTest(p, x, y);
  if (hit == kPanNothing) return;
  if (hit == kPanThumb) {
    const POINT c = PanPointOf(p);
    // Measured from the pointer to the thumb's centre and kept for the whole drag.
    p->dragOffset = POINT{c.x - x, c.y - y};
    p->lastPoint = POINT{x, y};
    p->lastTime = (DWORD)GetMessageTime();
    PanTooltipCreate(p);
  }
  // Kept for speaker presses too, so that Escape never restores a stale position.
  p->pressX = p->x;
  p->pressY = p->y;
  p->pressZone = p->zone;
  // Paired with the ShowCaret in PanEndPress.
  HideCaret(p->window);
  SetCapture(p->window);
  p->dragState = hit;
  // The pointer can't leave the field during a press. ClipCursor wants screen coordinates; a
  // rectangle is converted as two points.
  RECT clip = p->field;
  MapWindowPoints(p->window, nullptr, reinterpret_cast<POINT*>(&clip), 2);
  ClipCursor(&clip);
  // The capture and the drag state are set before the host is told, so it sees a complete press.
  // If it destroys the pan in reply, no drag step follows.
  if (hit == kPanThumb && PanSend(p, QKPR_BEGIN)) PanDragStep(p, x, y);
}

void PanToggle(tQKPAN* p, DWORD bit) {
  // Inside a zone the switch is kept in overrideMask, which lasts until the thumb leaves the zone;
  // otherwise the user's lasting mask changes.
  if ((p->style & QKPS_ZONESOFF) && p->zone != 0)
    p->overrideMask ^= bit;
  else
    p->offMask ^= bit;
}

void PanEndPress(tQKPAN* p, int x, int y) {
  // The capture marks a press in progress, so a release or cancel without one has no effect.
  if (GetCapture() != p->window) return;
  ReleaseCapture();
  ClipCursor(nullptr);
  UINT flag = 0;
  if (p->dragState == kPanThumb) {
    PanTooltipDestroy(p);
    // A false result means p is freed; WM_DESTROY has then already ended the pointer's
    // confinement.
    if (!PanSend(p, QKPR_THUMBPOSITION)) return;
    p->focusedSpeaker = -1;
  } else if (p->dragState == kPanSpeaker) {
    // Saved because the hit test below overwrites it. The button acts only if it is released over
    // the speaker where it was pressed.
    const DWORD pressed = p->pressedSpeaker;
    if (PanHitTest(p, x, y) == kPanSpeaker && p->pressedSpeaker == pressed) {
      const DWORD bit = 1u << pressed;
      if (GetKeyState(VK_CONTROL) < 0) {
        // Outside a zone Ctrl switches off each speaker but this one: for speaker 2 the bit is
        // 0x04 and offMask becomes 0xFFFFFFFB.
        if (!(p->style & QKPS_ZONESOFF) || p->zone == 0)
          p->offMask = ~bit;
        else
          p->overrideMask = ~bit;
      } else {
        PanToggle(p, bit);
      }
      if (p->style & QKPS_TABSPEAKERS) p->focusedSpeaker = (int)pressed;
      // Tells the host in the final report that a speaker was switched.
      flag = 1;
      PanRecompute(p, true);
    }
  }
  p->flags &= ~QKPF_FINE;
  ShowCaret(p->window);
  // Reset before the last recompute, so that the thumb is painted with its normal image again.
  p->dragState = -1;
  PanRecompute(p, true);
  // The field is painted once more after the host has had the chance to change things.
  if (PanSend(p, QKPR_END, flag)) PanInvalidateField(p);
}

void PanStep(tQKPAN* p, int code, double amount) {
  // Codes up to 13 are fine steps of 0.01, higher ones coarse steps of 0.1. amount is 1 for a key
  // and the number of notches for the wheel: 240 with code 14 moves y by 0.2.
  const double step = amount * (code <= 13 ? 0.01 : 0.1);
  // The old zone decides which axis may move; only afterwards is the zone left.
  const int z = p->zone;
  switch (code) {
    case 11:
    case 14:
      if (PanMovesY(z)) p->y = PanClampUnit(p->y + step);
      break;
    case 13:
    case 15:
      if (PanMovesY(z)) p->y = PanClampUnit(p->y - step);
      break;
    case 10:
    case 16:
      if (PanMovesX(z)) p->x = PanClampUnit(p->x - step);
      break;
    default:
      if (PanMovesX(z)) p->x = PanClampUnit(p->x + step);
      break;
  }
  // Leaving a zone also drops the switches that belonged to it.
  if (p->zone != 0) p->overrideMask = 0;
  p->zone = 0;
}

void PanToCircle(tQKPAN* p) {
  // The centre has no direction, so it stays. Other points move to the unit circle: (1, 1) becomes
  // about (0.71, 0.71).
  if (p->x == 0 && p->y == 0) return;
  const double a = std::atan2(p->y, p->x);
  p->x = std::cos(a);
  p->y = std::sin(a);
}

void PanAxisLockKey(tQKPAN* p, WPARAM key) {
  // The same key again releases the lock, the other key replaces it. X frees only x, Y only y.
  const DWORD lock = key == 'X' ? 1u : 2u;
  p->axisLock = p->axisLock == lock ? 0u : lock;
  QKPANAXISLOCK n = {};
  n.axisLock = p->axisLock;
  PanNotify(p, &n.hdr, QKPN_AXISLOCK);
}

void PanTab(tQKPAN* p, bool back) {
  // With no visible speaker there would be nothing to stop at.
  if (!(p->visibleMask & 0xFFu)) return;
  int i = p->focusedSpeaker;
  bool wrapped = false;
  // Nine rounds are enough to pass the eight speakers and return to the first one. From no focus
  // the search starts at 0, or at 7 going back.
  for (int n = 0; n < 9; ++n) {
    if (!back) {
      if (i < 0) {
        i = 0;
      } else if (++i > 7) {
        i = 0;
        wrapped = true;
      }
    } else {
      if (i < 0) {
        i = 7;
      } else if (--i < 0) {
        i = 7;
        wrapped = true;
      }
    }
    if (p->visibleMask & (1u << i)) break;
  }
  p->focusedSpeaker = i;
  // After a full turn the focus goes on to the next or previous control of the dialog. It is
  // posted, so the change of focus comes after this key has been dealt with. From 7 going forward,
  // i becomes 0 and the message is posted.
  if (wrapped) PostMessageW(PanTarget(p), WM_NEXTDLGCTL, back ? 1 : 0, 0);
  // Another speaker needs another caret shape; the repaint below then rebuilds it.
  p->flags |= QKPF_CARETDIRTY;
  PanRecompute(p, true);
}

void PanKey(tQKPAN* p, bool down, WPARAM key, LPARAM data) {
  if (PanBlocked(p)) return;
  // Bit 30 of the key data is set when the key was already down.
  const bool repeat = (data & (1 << 30)) != 0;
  if (GetCapture() == p->window) {
    if (down && key == VK_ESCAPE) {
      // The old place is restored before the press ends, so that the closing reports carry it. The
      // point (0, 0) is the window's corner, on its frame, so no speaker is switched.
      p->x = p->pressX;
      p->y = p->pressY;
      p->zone = p->pressZone;
      PanEndPress(p, 0, 0);
    } else if ((key == 'X' || key == 'Y') && !(down && repeat)) {
      PanAxisLockKey(p, key);
    }
    return;
  }
  // Steps are reported while the key goes down, possibly many times; its release closes the
  // series.
  if (!down) {
    switch (key) {
      case VK_PRIOR:
      case VK_NEXT:
      case VK_LEFT:
      case VK_UP:
      case VK_RIGHT:
      case VK_DOWN: PanSend(p, QKPR_END); break;
      case 'X':
      case 'Y': PanAxisLockKey(p, key); break;
      default: break;
    }
    return;
  }
  const bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0;
  int code = 0;
  // Ctrl picks the fine codes for the arrows, and Shift turns the page keys from vertical to
  // horizontal.
  switch (key) {
    case VK_PRIOR: code = shift ? 16 : 14; break;
    case VK_NEXT: code = shift ? 17 : 15; break;
    case VK_LEFT: code = ctrl ? 10 : 16; break;
    case VK_UP: code = ctrl ? 11 : 14; break;
    case VK_RIGHT: code = ctrl ? 12 : 17; break;
    case VK_DOWN: code = ctrl ? 13 : 15; break;
    default: break;
  }
  if (code) {
    PanStep(p, code, 1.0);
    PanRecompute(p, true);
    // The step code doubles as the reason given to the host. Nothing may touch p after this, hence
    // the plain return.
    PanSend(p, (UINT)code);
    return;
  }
  if (key >= VK_NUMPAD1 && key <= VK_NUMPAD9) {
    // The keypad mirrors the field: 1 gives (-1, -1), 5 the centre and 9 (1, 1).
    const int k = (int)(key - VK_NUMPAD1);
    p->x = k % 3 - 1;
    p->y = k / 3 - 1;
    if (ctrl) PanToCircle(p);
    PanRecompute(p, true);
    PanSend(p, QKPR_THUMBTRACK);
    return;
  }
  if (p->style & QKPS_TABSPEAKERS) {
    // Space without a focused speaker picks the first one like Tab does; so past this test
    // focusedSpeaker can't be negative, and the shift below is valid.
    if (key == VK_TAB || (key == VK_SPACE && p->focusedSpeaker < 0)) {
      PanTab(p, key == VK_TAB && shift);
      return;
    }
    if (key == VK_SPACE) {
      PanToggle(p, 1u << p->focusedSpeaker);
      PanRecompute(p, true);
      return;
    }
  }
  // Keys the pan has no use for are offered to the host.
  QKPANKEY n = {};
  n.key = (UINT)key;
  n.repeat = (UINT)(int)(short)LOWORD(data);
  n.flags = HIWORD(data);
  PanNotify(p, &n.hdr, QKPN_KEYDOWN);
}

void PanWheel(tQKPAN* p, WPARAM wp) {
  if (PanBlocked(p)) return;
  const int delta = GET_WHEEL_DELTA_WPARAM(wp);
  const bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0;
  if (GetKeyState(VK_MENU) < 0) {
    // With Alt the wheel turns the thumb around the centre, an eighth of a radian per notch of
    // 120, or a fortieth with Ctrl.
    const double angle = std::atan2(p->y, p->x) + delta * (ctrl ? 0.025 : 0.125) / 120;
    const double radius = shift ? 1.0 : std::sqrt(p->x * p->x + p->y * p->y);
    p->x = PanClampUnit(radius * std::cos(angle));
    p->y = PanClampUnit(radius * std::sin(angle));
  } else {
    int code;
    // Shift moves the wheel's effect from y to x, Ctrl makes it fine. Turning forward goes up or
    // left.
    if (shift)
      code = delta > 0 ? (ctrl ? 10 : 16) : (ctrl ? 12 : 17);
    else
      code = delta > 0 ? (ctrl ? 11 : 14) : (ctrl ? 13 : 15);
    // The sign already chose the direction, so only the size is passed; part notches give part
    // steps.
    PanStep(p, code, (delta < 0 ? -delta : delta) / 120.0);
  }
  PanRecompute(p, true);
  PanSend(p, QKPR_THUMBTRACK);
}

LRESULT PanDoubleClick(tQKPAN* p, WPARAM keys, int x, int y) {
  const PanHit hit = PanHitTest(p, x, y);
  if (PanBlocked(p)) return 0;
  if (hit == kPanThumb) {
    // Centres only the axes that the zone leaves free; in a corner zone nothing moves.
    switch (p->zone) {
      case 0: p->x = p->y = 0; break;
      case 1:
      case 2:
      case 5:
      case 6: p->y = 0; break;
      case 3:
      case 4:
      case 7:
      case 8: p->x = 0; break;
      default: break;
    }
    PanRecompute(p, true);
    PanSend(p, QKPR_THUMBPOSITION);
    return 1;
  }
  if (hit == kPanNothing) {
    if (p->style & QKPS_NOFOCUS) {
      PanPress(p, x, y);
      return 0;
    }
    // The thumb jumps to the point that was clicked, so the press at the end of this function can
    // pick it up and start a drag.
    PanPositionAt(p, x, y, &p->x, &p->y);
    PanRecompute(p, true);
    if (!PanSend(p, QKPR_THUMBPOSITION)) return 0;
  }
  if (!(p->style & QKPS_NOFOCUS)) {
    const HWND window = p->window;
    const bool windowless = (p->flags & QKPF_WINDOWLESS) != 0;
    // A change of focus reaches other windows, whose answer may destroy this one.
    SetFocus(window);
    if (PanGone(window, p, windowless)) return 0;
  }
  if (!(keys & MK_RBUTTON)) PanPress(p, x, y);
  return 0;
}

// ---- game controller ----------------------------------------------------------------------------------------

// The host's joystick record and its mapping entries, as the pan reads them.
struct PanJoyEntry {
  DWORD kind;  // 1 absolute, 2 back to the centre
  DWORD xAxis;
  // 10000 leaves the axis unscaled.
  LONG xScale;  // ten-thousandths
  // Added after scaling, in the axis's own units.
  LONG xBase;
  DWORD yAxis;
  LONG yScale;
  LONG yBase;
  DWORD reserved;
};
// Mirrors a record in the host's memory; the reserved members only hold places, and the checks
// below fix the offsets the pan reads.
struct PanJoyHost {
  BYTE reserved0[16];
  IDirectInputEffect* effect;
  void* claimed;  // the control that feeds the effect back
  BYTE reserved1[8];
  DIJOYSTATE state;
  DWORD banks;
  DWORD reserved2;
  const PanJoyEntry* map;  // 32 entries per bank; the pan's bank is 2
};
// The map is indexed as an array, so an entry of another size would shift each one after the
// first.
static_assert(sizeof(PanJoyEntry) == 32);
QK_CHECK_OFFSET(PanJoyHost, effect, 16);
QK_CHECK_OFFSET(PanJoyHost, claimed, 24);
QK_CHECK_OFFSET(PanJoyHost, state, 40);
QK_CHECK_OFFSET(PanJoyHost, banks, 120);
QK_CHECK_OFFSET(PanJoyHost, map, 128);

// Shared by every pan of the process.
struct PanJoyState {
  // Borrowed from the host and replaced by each 0x7F0A message sent within the thread.
  PanJoyHost* host;
  BOOL held;
  // Compared with held to report a beginning and an end just once.
  BOOL previousHeld;
  UINT button;
  // A copy made when the button went down, used for the axis moves that follow.
  PanJoyEntry entry;
  LONG springX;
  LONG springY;
  int saturation;
  bool diagonalPending;
  double diagonalX;
  double diagonalY;
  bool straightPending;
  DWORD straightTime;
} g_panJoy = {};

// The spring pulls the stick towards the position of the pan that has claimed it.
void PanSpring(tQKPAN* p, int saturation) {
  // -1 keeps the value last set; the joystick code passes its own.
  if (saturation >= 0) g_panJoy.saturation = saturation;
  PanJoyHost* host = g_panJoy.host;
  // Only the pan that claimed the stick may steer it. The test for zero scales also protects the
  // division below.
  if (!host || !host->effect || host->claimed != p || !g_panJoy.springX || !g_panJoy.springY) return;
  DICONDITION conditions[2] = {};
  const double position[2] = {p->x, p->y};
  const LONG scales[2] = {g_panJoy.springX, g_panJoy.springY};
  for (int i = 0; i < 2; ++i) {
    // Undoes the axis scaling, so the spring's rest point is where the stick would give this
    // position: 0.5 is 5000 at a scale of 10000 and 10000 at a scale of 5000.
    conditions[i].lOffset = (LONG)std::lround(position[i] * 10000.0 * 10000.0 / scales[i]);
    conditions[i].lPositiveCoefficient = conditions[i].lNegativeCoefficient = 10000;
    conditions[i].dwPositiveSaturation = conditions[i].dwNegativeSaturation = (DWORD)g_panJoy.saturation;
  }
  DIEFFECT effect = {};
  effect.dwSize = sizeof effect;
  effect.dwFlags = DIEFF_CARTESIAN | DIEFF_OBJECTOFFSETS;
  effect.cbTypeSpecificParams = sizeof conditions;
  effect.lpvTypeSpecificParams = conditions;
  // Only the type-specific part is passed on, and the running effect is not restarted by it.
  host->effect->SetParameters(&effect, DIEP_TYPESPECIFICPARAMS | DIEP_NORESTART);
}

// Hands an unused joystick message to the host with its original parameters, inside a
// QKPN_JOYSTICK.
LRESULT PanJoyPassOn(tQKPAN* p, UINT msg, WPARAM wp, LPARAM lp) {
  struct {
    NMHDR hdr;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  } n = {};
  n.message = msg;
  n.wParam = wp;
  n.lParam = lp;
  PanNotify(p, &n.hdr, QKPN_JOYSTICK);
  return 0;
}

LONG PanJoyAxis(const PanJoyHost* host, DWORD axis) {
  const LONG* axes = &host->state.lX;  // X, Y, Z, Rx, Ry, Rz and the two sliders
  // An unknown axis reads as the middle of the range, which PanJoyCompute turns into 0 before the
  // base is added.
  return axis < 8 ? axes[axis] : 32768;
}

// The position from the stick; the saturation is 10000 when the constraints moved it, else 0.
int PanJoyCompute(tQKPAN* p) {
  const PanJoyEntry& e = g_panJoy.entry;
  const PanJoyHost* host = g_panJoy.host;
  // The raw axis is centred, scaled, shifted and brought to -1 to 1: 49152 less 32768 is 16384,
  // which at a scale of 10000 and base 0 gives 0.5. It is worked out in float, so the product
  // can't overflow an integer. PanJoyApply does the clamping.
  p->x = (float)(((float)(PanJoyAxis(host, e.xAxis) - 32768) * e.xScale / 10000 + e.xBase) / 32767.0f);
  p->y = (float)(((float)(PanJoyAxis(host, e.yAxis) - 32768) * e.yScale / 10000 + e.yBase) / 32767.0f);
  const double x = p->x, y = p->y;
  // The press position stored when the button went down serves as the reference here, as with the
  // mouse.
  PanConstrain(p);
  return (x != p->x || y != p->y) ? 10000 : 0;
}

// Claims the joystick, keeps the position in the field, reports and feeds back.
LRESULT PanJoyApply(tQKPAN* p, int saturation, bool positionSet) {
  // Has to come before the recompute, because PanSpring feeds back only to the claimant.
  g_panJoy.host->claimed = p;
  if (p->style & QKPS_CIRCLE) {
    const double length = std::sqrt(p->x * p->x + p->y * p->y);
    if (length > 1) p->x /= length, p->y /= length;
  } else {
    p->x = PanClampUnit(p->x);
    p->y = PanClampUnit(p->y);
  }
  PanRecompute(p, true, saturation);
  // The shared state is brought up to date before the host is told, since a report may end this
  // pan or bring in further messages.
  const BOOL held = g_panJoy.held, previous = g_panJoy.previousHeld;
  g_panJoy.previousHeld = held;
  // Reports keep the order of a mouse drag: begin, position, end. A result of 1 means the message
  // was used.
  if (held && !previous && !PanSend(p, QKPR_BEGIN)) return 1;
  if (positionSet && !PanSend(p, held ? QKPR_THUMBTRACK : QKPR_THUMBPOSITION)) return 1;
  if (!held && previous) PanSend(p, QKPR_END);
  return 1;
}

LRESULT PanJoystick(tQKPAN* p, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == 0x7F0A) {
    // The record is a pointer into the host's memory: taken only from this thread.
    if (!InSendMessage()) g_panJoy.host = reinterpret_cast<PanJoyHost*>(lp);
    return PanJoyPassOn(p, msg, wp, lp);
  }
  PanJoyHost* host = g_panJoy.host;
  // Before a host record has arrived nothing can be read, so the message goes to the host.
  if (!host) return PanJoyPassOn(p, msg, wp, lp);
  switch (msg) {
    case 0x7F0D: {
      // The pan's bank starts at entry 64 and needs at least three banks: button 5 reads entry 69.
      if (!host->map || host->banks <= 2 || wp >= 32) break;
      const PanJoyEntry& e = host->map[64 + wp];
      const BOOL held = (lp & 0x80) ? TRUE : FALSE;
      if (e.kind == 1) {
        g_panJoy.button = (UINT)wp;
        g_panJoy.held = held;
        g_panJoy.entry = e;
        // On release the position stays, the end is reported and the spring gets its full
        // saturation.
        if (!held) return PanJoyApply(p, 10000, false);
        // Reference for the axis lock and the Alt and Shift rules while the button is held.
        p->pressX = p->x;
        p->pressY = p->y;
        p->pressZone = p->zone;
        // The spring can follow only when the stick's own two axes drive the position; other
        // mappings leave the former scales.
        if (e.xAxis == 0 && e.yAxis == 1) {
          g_panJoy.springX = e.xScale;
          g_panJoy.springY = e.yScale;
        }
        return PanJoyApply(p, PanJoyCompute(p), true);
      }
      if (e.kind == 2) {
        p->x = p->y = 0;
        return PanJoyApply(p, 5000, true);
      }
      break;
    }
    case 0x7F0B:
      if (!g_panJoy.held) break;
      // The record shows the button up, so the hold ends here even if no button message has told
      // so.
      if (!(host->state.rgbButtons[g_panJoy.button & 31] & 0x80)) {
        g_panJoy.held = FALSE;
        return PanJoyApply(p, 10000, false);
      }
      // Only a move of one of the two mapped axes counts.
      if (wp == g_panJoy.entry.xAxis || wp == g_panJoy.entry.yAxis) return PanJoyApply(p, PanJoyCompute(p), true);
      break;
    case 0x7F0C: {
      // Clockwise from the front, in steps of 45 degrees; odd entries are the diagonals.
      static const double kDirections[8][2] = {{0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};
      // Unsigned, so the -1 of a centred hat becomes a huge number and lands in the release branch
      // below.
      const DWORD angle = (DWORD)lp;
      if (angle > 36000) {
        // If a straight direction followed the diagonal and lasted less than 250 ms, the diagonal
        // is put back; a longer one was meant and stays.
        if (g_panJoy.diagonalPending && g_panJoy.straightPending && GetTickCount() - g_panJoy.straightTime < 250) {
          // A hat let go from a diagonal often passes a straight direction on its way.
          p->x = g_panJoy.diagonalX;
          p->y = g_panJoy.diagonalY;
        }
        g_panJoy.diagonalPending = g_panJoy.straightPending = false;
        return PanJoyApply(p, 5000, true);
      }
      // Sectors of 45 degrees centred on the eight directions; the last half sector is forward again.
      const int d = (int)(((angle + 2250) % 36000) / 4500);
      p->x = kDirections[d][0];
      p->y = kDirections[d][1];
      if (GetAsyncKeyState(VK_CONTROL) < 0) PanToCircle(p);
      if (d & 1) {
        g_panJoy.diagonalPending = true;
        g_panJoy.diagonalX = p->x;
        g_panJoy.diagonalY = p->y;
      } else {
        g_panJoy.straightPending = true;
        g_panJoy.straightTime = GetTickCount();
      }
      return PanJoyApply(p, 5000, true);
    }
    // Sets no new position: claims the stick, reports the present one and sends the spring there.
    case 0x7F0E: return PanJoyApply(p, 5000, true);
    default: break;
  }
  return PanJoyPassOn(p, msg, wp, lp);
}

// ---- messages ----------------------------------------------------------------------------------------------------

void PanRepaint(const tQKPAN* p) {
  // An instance marks only its own rectangle of the host's window.
  InvalidateRect(p->window, (p->flags & QKPF_WINDOWLESS) ? &p->outer : nullptr, FALSE);
  if (!(p->flags & QKPF_WINDOWLESS)) UpdateWindow(p->window);
}

LRESULT PanPrivate(tQKPAN* p, UINT msg, WPARAM wp, LPARAM lp) {
  // These messages come from the host, so none of them reports through PanSend; a host that sets a
  // value gets no echo.
  switch (msg) {
    case QKPM_GETLEVELS: {
      // Zero asks for the whole array, and the buffer then needs room for one int per visible
      // speaker. Other numbers are slots counted from 1.
      const int channel = HIWORD(wp);
      if (channel) return channel <= 8 ? p->levels[channel - 1] : 0;  // the channels are 1 to 8
      if (lp) std::memcpy((int*)lp, p->levels, sizeof(int) * p->channels);
      return 0;
    }
    case QKPM_GETSTATE: {
      auto* s = reinterpret_cast<tQKPANSTATE*>(lp);
      if (s) *s = tQKPANSTATE{p->x, p->y, p->zone, p->offMask, p->visibleMask, p->overrideMask, p->axisLock};
      return 0;
    }
    case QKPM_SETSTATE: {
      const auto* s = reinterpret_cast<const tQKPANSTATE*>(lp);
      if (!s) return 0;
      p->x = PanClampUnit(s->x);
      p->y = PanClampUnit(s->y);
      // Clamped like the position, because the zone is used as a table index and in PanPointOf.
      p->zone = s->zone >= 0 && s->zone <= 12 ? s->zone : 0;
      p->offMask = s->offMask;
      p->visibleMask = s->visibleMask;
      p->overrideMask = s->overrideMask;
      p->axisLock = s->axisLock;
      p->focusedSpeaker = -1;
      p->channels = PanCount(p->visibleMask);
      // The margins depend on which speakers are visible, so a caller that changes the visible
      // mask asks for the layout with wParam.
      if (wp)
        PanLayout(p);
      else
        PanRecompute(p, false);
      PanRepaint(p);
      return 0;
    }
    case QKPM_GETOFFMASK: return p->offMask;
    case QKPM_SETOFFMASK:
      p->offMask = (DWORD)lp;
      PanRecompute(p, false);
      PanRepaint(p);
      return 0;
    case QKPM_GETVISIBLEMASK: return p->visibleMask;
    case QKPM_SETVISIBLEMASK:
      p->visibleMask = (DWORD)lp;
      p->channels = PanCount(p->visibleMask);
      p->focusedSpeaker = 0;
      // Hidden speakers give their margin back to the field, so the whole layout changes.
      PanLayout(p);
      PanRepaint(p);
      return 0;
    case QKPM_GETTEXT: PanText(p, reinterpret_cast<LPWSTR>(lp), (UINT)wp); return 0;
    case QKPM_GETOVERRIDEMASK: return p->overrideMask;
    case QKPM_SETOVERRIDEMASK:
      p->overrideMask = (DWORD)lp;
      PanRecompute(p, false);
      PanRepaint(p);
      return 0;
    case QKPM_GETPOS: {
      auto* pos = reinterpret_cast<tQKPANPOS*>(lp);
      // Reports the speakers that sound: neither off by mask, zone or override, nor hidden.
      if (pos) *pos = tQKPANPOS{p->x, p->y, p->zone, ~PanEffectiveOff(p) & p->visibleMask};
      return 0;
    }
    case QKPM_SETPOS: {
      const auto* pos = reinterpret_cast<const tQKPANPOS*>(lp);
      if (!pos) return 0;
      p->x = PanClampUnit(pos->x);
      p->y = PanClampUnit(pos->y);
      p->zone = pos->zone >= 0 && pos->zone <= 12 ? pos->zone : 0;  // -1 (and any other) becomes 0
      const int z = p->zone;
      // Solves PanEffectiveOff for overrideMask, so that onMask comes out as the speakers that
      // sound. With B 0x01, A 0xFFFFFFFE and offMask 0, an onMask of 0x03 gives 0x02. Without a
      // zone offMask carries it: onMask 0x0F with all eight visible gives 0xF0.
      if ((p->style & QKPS_ZONESOFF) && z != 0)
        p->overrideMask = (~((~p->zoneB[z] & p->offMask) | p->zoneA[z]) ^ pos->onMask) & p->visibleMask;
      else
        p->overrideMask = 0, p->offMask = ~pos->onMask & p->visibleMask;
      PanRecompute(p, false);
      PanRepaint(p);
      return 0;
    }
    case QKPM_SETSKIN: {
      const auto* skin = reinterpret_cast<const tQKPANSKIN*>(lp);
      if (skin && skin->normal) {
        if (p->background) DeleteObject(p->background), p->background = nullptr;
        // The pan's own list is destroyed, but a former skin's lists belong to the host and are
        // only let go.
        if (!(p->flags & QKPF_SKIN) && p->images[0]) ImageList_Destroy(p->images[0]);
        p->images[0] = skin->normal;
        p->images[1] = skin->pressed;
        p->images[2] = skin->disabled;
        // A picture needs both header and bits. Only the pointers are stored and they are read
        // again at later paints, so the host must keep the memory.
        const bool picture = skin->pictureHeader && skin->pictureBits;
        p->skinHeader = picture ? skin->pictureHeader : nullptr;
        p->skinBits = picture ? skin->pictureBits : nullptr;
        p->skinEdgeMargin = skin->edgeMargin;
        p->skinCornerMargin = skin->cornerMargin;
        p->thumbSize = SIZE{skin->thumbWidth, skin->thumbHeight};
        p->flags = (p->flags & ~(QKPF_SKINFRAME | QKPF_SKINCACHE)) | QKPF_SKIN | ((skin->cache & 1) ? QKPF_SKINCACHE : 0) |
                   ((skin->frame & 1) ? QKPF_SKINFRAME : 0);
      } else if (p->flags & QKPF_SKIN) {
        p->skinHeader = nullptr;
        p->skinBits = nullptr;
        p->images[1] = p->images[2] = nullptr;
        p->images[0] = ImageList_Create(1, 1, ILC_COLORDDB | ILC_MASK, 17, 0);
        p->flags &= ~(QKPF_SKIN | QKPF_SKINFRAME | QKPF_SKINCACHE);
      }
      PanLayout(p);
      PanRepaint(p);
      return 0;
    }
    case QKPM_GETAXISLOCK: return p->axisLock;
    case QKPM_SETAXISLOCK: p->axisLock = (DWORD)lp; return 0;
    case QKPM_SETCIRCLE:
    case QKPM_SETALTTHUMB: {
      // lParam carries the style bit itself, not a plain 1.
      const DWORD bit = msg == QKPM_SETCIRCLE ? QKPS_CIRCLE : QKPS_ALTTHUMB;
      const DWORD style = (p->style & ~bit) | ((DWORD)lp & bit);
      if (style != p->style) {
        p->style = style;
        PanLayout(p);
        PanRepaint(p);
      }
      return 0;
    }
    case QKPM_SETACTIVE:
      if (lp)
        p->flags &= ~QKPF_INACTIVE;
      else
        p->flags |= QKPF_INACTIVE;
      PanRepaint(p);
      return 0;
    // Sets two things: wParam switches the palette, and the fall-through takes lParam as the
    // background colour.
    case QKPM_SETUICOLORS: {
      const DWORD style = wp ? (p->style | QKPS_UICOLORS) : (p->style & ~QKPS_UICOLORS);
      if (style != p->style) {
        p->style = style;
        PanRebuildImages(p);
        PanRepaint(p);
      }
      [[fallthrough]];
    }
    case QKPM_SETBKCOLOR:
      if ((COLORREF)lp != p->backgroundColour) {
        p->backgroundColour = (COLORREF)lp;
        // The colour is part of the cached bitmap, so a repaint alone would not show it.
        PanRebuildImages(p);
        PanRepaint(p);
      }
      return 0;
    default: return 0;
  }
}

void PanInit(tQKPAN* p, HWND window, const CREATESTRUCTW* cs, QKPANPROC proc) {
  // Expects zeroed memory: the skin and tooltip fields are not set here. Each call must be matched
  // by one PanDeinit, or the shared DC's count goes wrong.
  if (g_panCount++ == 0) g_panDc = CreateCompatibleDC(nullptr);
  p->window = window;
  p->style = (DWORD)cs->style;
  p->id = (UINT)(UINT_PTR)cs->hMenu;
  // An instance is known by having its host as both window and parent, which PanInst_Init
  // arranges.
  p->flags = window == cs->hwndParent ? QKPF_WINDOWLESS : 0;
  p->userData = (LPARAM)cs->lpCreateParams;
  p->changeProc = proc;
  // Filled only when the parent given at creation isn't what GetParent returns; PanTarget
  // otherwise asks for the parent each time.
  p->owner = GetParent(window) != cs->hwndParent ? cs->hwndParent : nullptr;
  p->edgeRange[0] = p->cornerRange[0] = 0;
  p->edgeRange[1] = p->cornerRange[1] = 100;
  if (cs->style & WS_DISABLED) p->flags |= QKPF_DISABLED;
  p->dragState = -1;
  p->pressedSpeaker = 0;
  p->visibleMask = 0xFF;
  p->channels = 8;
  p->offMask = p->overrideMask = 0;
  p->focusedSpeaker = -1;
  p->x = p->y = 0;
  p->zone = 0;
  p->axisLock = 0;
  const int table = (cs->style & QKPS_ALTLAYOUT) ? 1 : 0;
  p->zoneB = kPanB[table];
  p->zoneA = kPanA[table];
  p->outer = (p->flags & QKPF_WINDOWLESS) ? RECT{0, 0, cs->cx, cs->cy}
                                          : RECT{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy};
  p->background = nullptr;
  p->backgroundColour = 0xFFFFFFFFu;
  // The size here is a placeholder, as PanRebuildImages sets the real one.
  p->images[0] = ImageList_Create(1, 1, ILC_COLORDDB | ILC_MASK, 17, 0);
  p->images[1] = p->images[2] = nullptr;
  p->caret = nullptr;
  // Comes last, since it reads the style, masks, position, zone and image list set above.
  PanLayout(p);
}

void PanDeinit(tQKPAN* p) {
  // The host's record must not go on naming a pan that is gone as the joystick's claimant.
  if (g_panJoy.host && g_panJoy.host->claimed == p) g_panJoy.host->claimed = nullptr;
  PanTooltipDestroy(p);
  if (p->background) DeleteObject(p->background);
  p->background = nullptr;
  // A skin's list stays with the host.
  if (!(p->flags & QKPF_SKIN) && p->images[0]) ImageList_Destroy(p->images[0]);
  p->images[0] = nullptr;
  if (p->caret) DeleteObject(p->caret);
  p->caret = nullptr;
  // The last pan to go deletes the shared DC.
  if (g_panCount > 0 && --g_panCount == 0 && g_panDc) {
    DeleteDC(g_panDc);
    g_panDc = nullptr;
  }
}

// Input shared by the window and the instance. *passOn: the window goes on to DefWindowProcW.
LRESULT PanInput(tQKPAN* p, UINT msg, WPARAM wp, LPARAM lp, bool* passOn) {
  *passOn = true;
  // Only the mouse messages use these; for others the two numbers mean nothing.
  const int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
  switch (msg) {
    case WM_SETFOCUS:
      p->flags |= QKPF_FOCUS;
      // A new focus starts at the thumb, not at the speaker that had it before.
      p->focusedSpeaker = -1;
      PanCaret(p, true);
      return 0;
    case WM_KILLFOCUS:
      p->flags &= ~QKPF_FOCUS;
      if (!(p->flags & QKPF_WINDOWLESS)) {
        NMHDR n = {};
        PanNotify(p, &n, NM_KILLFOCUS);
      }
      // The caret goes before its bitmap, which must not be deleted while in use.
      DestroyCaret();
      if (p->caret) DeleteObject(p->caret);
      p->caret = nullptr;
      return 0;
    case WM_ENABLE:
      if (wp)
        p->flags &= ~QKPF_DISABLED;
      else
        p->flags |= QKPF_DISABLED;
      PanRepaint(p);
      return 0;
    case WM_SYSCOLORCHANGE:
    // Colours and images are baked into bitmaps, so a change of the system's look needs a full
    // rebuild.
    case WM_SETTINGCHANGE: PanLayout(p); return 0;
    case WM_CANCELMODE:
      *passOn = false;
      PanEndPress(p, 0, 0);
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP: PanKey(p, msg == WM_KEYDOWN, wp, lp); return 0;
    case WM_MOUSEMOVE:
      // Speaker presses need no moves, and those caused by the pan's own SetCursorPos are left
      // out.
      if (p->dragState == kPanThumb && !(p->flags & QKPF_MOVINGCURSOR)) {
        // The right button or Ctrl, held in a drag, asks for half speed; PanDragStep takes it over
        // at its next step.
        if (wp & (MK_RBUTTON | MK_CONTROL))
          p->flags |= QKPF_FINEWANTED;
        else
          p->flags &= ~QKPF_FINEWANTED;
        PanDragStep(p, x, y);
      }
      return 0;
    case WM_LBUTTONDOWN:
      if (!(p->style & QKPS_NOFOCUS)) {
        const HWND window = p->window;
        const bool windowless = (p->flags & QKPF_WINDOWLESS) != 0;
        SetFocus(window);
        if (PanGone(window, p, windowless)) return 0;
      }
      // A left press with the right button already down only sets the focus.
      if (!(wp & MK_RBUTTON)) PanPress(p, x, y);
      return 0;
    case WM_LBUTTONUP: PanEndPress(p, x, y); return 0;
    case WM_LBUTTONDBLCLK: return PanDoubleClick(p, wp, x, y);  // the instance answers with it
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
      // A right click during a left press only switches to fine movement. Swallowing its down and
      // up keeps DefWindowProcW from making a context menu of it.
      if (wp & MK_LBUTTON) {
        p->flags |= QKPF_RIGHTDURINGLEFT;
        *passOn = false;
      } else {
        p->flags &= ~QKPF_RIGHTDURINGLEFT;
      }
      return 0;
    case WM_RBUTTONUP:
      if (p->flags & QKPF_RIGHTDURINGLEFT) {
        p->flags &= ~QKPF_RIGHTDURINGLEFT;
        *passOn = false;
      }
      return 0;
    case WM_MOUSEWHEEL:
      *passOn = false;
      PanWheel(p, wp);
      return 0;
    case WM_CAPTURECHANGED:
      p->flags &= ~QKPF_RIGHTDURINGLEFT;
      // The capture may be taken away by another window; the pointer must not stay confined then.
      ClipCursor(nullptr);
      return 0;
    default: break;
  }
  // Has to be tested before the private range below, which includes these numbers.
  if (msg >= 0x7F0A && msg <= 0x7F0E) {
    *passOn = false;
    return PanJoystick(p, msg, wp, lp);
  }
  if (msg >= WM_USER && msg <= 0x7FFF) {
    *passOn = false;
    return PanPrivate(p, msg, wp, lp);
  }
  return 0;
}

LRESULT CALLBACK PanProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  tQKPAN* p = PanOf(hwnd);
  if (msg == WM_CREATE) {
    if (p) return 0;
    // Zeroed memory, as PanInit requires; a failure refuses the window.
    p = static_cast<tQKPAN*>(LocalAlloc(LPTR, sizeof(tQKPAN)));
    if (!p) return -1;
    // Stored before PanInit, so messages that arrive meanwhile find the block.
    SetWindowLongPtrW(hwnd, 0, (LONG_PTR)p);
    PanInit(p, hwnd, reinterpret_cast<const CREATESTRUCTW*>(lp), PanWindowChange);
    return 0;
  }
  // Messages before WM_CREATE or after WM_DESTROY have no state to work on.
  if (!p) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      // A press confines the pointer to the field until its end: a control destroyed meanwhile
      // ends the confinement (the capture is gone already).
      if (p->dragState != -1) ClipCursor(nullptr);
      // Cleared before the block is freed: PanGone recognises a destroyed pan by this slot.
      SetWindowLongPtrW(hwnd, 0, 0);
      PanDeinit(p);
      LocalFree(p);
      return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_SIZE:
      GetClientRect(hwnd, &p->outer);
      PanLayout(p);
      break;
    case WM_PAINT: PanPaintWindow(p); return 0;
    // The paint covers the whole client area, so erasing would only flicker.
    case WM_ERASEBKGND: return 0;
    case WM_GETDLGCODE:
      // In a dialog Escape would otherwise close it instead of cancelling the press.
      if (GetCapture() == hwnd) return DLGC_WANTALLKEYS;
      return DLGC_WANTARROWS | DLGC_WANTCHARS | ((p->style & QKPS_TABSPEAKERS) ? DLGC_WANTTAB : 0);
    default: {
      bool passOn;
      const LRESULT result = PanInput(p, msg, wp, lp, &passOn);
      if (!passOn) return result;
      break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

QK_API BOOL PanInitialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW wc = {};
  // Double clicks arrive only with CS_DBLCLKS, and the redraw styles repaint after a change of
  // size, which WM_SIZE itself does not do.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = PanProc;
  // Room for the state pointer that PanOf reads.
  wc.cbWndExtra = 8;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

// Fails while a window of the class still exists.
QK_API BOOL PanTerminate(HINSTANCE instance, LPCWSTR className) { return UnregisterClassW(className, instance); }

// The host provides the memory of an instance and learns its size here.
QK_API int PanInst_GetSize() { return (int)sizeof(tQKPAN); }

QK_API void PanInst_GetMinSize(tQKPAN*, SIZE* size) {
  if (size) *size = SIZE{1, 1};
}

// Builds the creation record that a window would get, with the owner as both window and parent,
// which marks the instance as windowless. Without a rectangle it starts empty and needs
// PanInst_Move.
QK_API BOOL PanInst_Init(tQKPAN* pan, DWORD style, const RECT* rect, HWND owner, UINT id, QKPANPROC changeProc,
                         LPARAM userData) {
  if (!pan) return FALSE;
  std::memset(pan, 0, sizeof *pan);
  CREATESTRUCTW cs = {};
  cs.lpCreateParams = (LPVOID)userData;
  cs.hMenu = (HMENU)(UINT_PTR)id;
  cs.hwndParent = owner;
  if (rect) {
    cs.x = rect->left;
    cs.y = rect->top;
    cs.cx = rect->right - rect->left;
    cs.cy = rect->bottom - rect->top;
  }
  cs.style = (LONG)style;
  PanInit(pan, owner, &cs, changeProc);
  return TRUE;
}

// Frees what the pan made but not the block itself, which belongs to the host.
QK_API void PanInst_Deinit(tQKPAN* pan) {
  if (pan) PanDeinit(pan);
}

// Used for reports and, in an instance, to name the tooltip's tool.
QK_API void PanInst_SetId(tQKPAN* pan, UINT id) {
  if (pan) pan->id = id;
}

// Both fields change together, because drawing and capture use the window while reports go to the
// owner. A real pan window is left alone.
QK_API void PanInst_SetOwnerHwnd(tQKPAN* pan, HWND owner) {
  if (pan && (pan->flags & QKPF_WINDOWLESS)) pan->window = pan->owner = owner;
}

QK_API void PanInst_Draw(tQKPAN* pan, HDC dc) {
  if (!pan || !dc) return;
  // The target uses the host's client coordinates, so there is no offset. The result doesn't
  // matter, as without a window no parent is asked to draw.
  PanDrawBody(pan, dc, 0, 0, false);
  PanDrawThumb(pan, dc, 0, 0);
}

QK_API void PanInst_Move(tQKPAN* pan, const RECT* rect) {
  if (!pan || !rect) return;
  pan->outer = *rect;
  // Does not repaint; the host has to redraw both the old and the new place.
  PanLayout(pan);
}

QK_API LRESULT PanInst_Message(tQKPAN* pan, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!pan) return 0;
  switch (msg) {
    // Creation, size and painting go through the PanInst functions for an instance, not through
    // messages.
    case WM_CREATE:
    case WM_DESTROY:
    case WM_SIZE:
    case WM_PAINT:
    case WM_GETDLGCODE: return 0;
    case WM_ERASEBKGND:
      // Lets a host draw the instance by passing a DC in wParam.
      if (wParam) PanInst_Draw(pan, (HDC)wParam);
      return 0;
    default: {
      bool passOn;
      const LRESULT result = PanInput(pan, msg, wParam, lParam, &passOn);
      // For messages a window would pass on the answer is 0, except the double click, whose 1
      // tells the host that the thumb was centred.
      return passOn && msg != WM_LBUTTONDBLCLK ? 0 : result;
    }
  }
}
