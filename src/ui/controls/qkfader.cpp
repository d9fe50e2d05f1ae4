/*
 * Implements a slider with one or two thumbs, either as a window of its own or as an instance that
 * lives in a host's memory and draws on the host's window. FaderProc and FaderInst_Message take
 * the messages of the two kinds and pass the shared ones to Common, which leads to the mouse, key,
 * wheel, controller and private-message code. Input changes the positions, RecomputeThumbs turns
 * them into thumb rectangles, and Report tells the owner through the scroll procedure. Layout has
 * to run after a change of bounds, style or scale, because the value and pixel conversions read
 * the channel and track length it leaves behind. A report can destroy a fader window, so code that
 * calls out checks the result before it touches the state again.
 */
#include "ui/controls/qkfader.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/qkresource.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// Flags.
constexpr DWORD kFdDisabled = 0x1, kFdFocus = 0x2, kFdWindowless = 0x4, kFdVert = 0x8, kFdStereo = 0x10,
                kFdTaper = 0x20, kFdClassic = 0x40, kFdWindow = 0x80, kFdNoScale = 0x200, kFdNoChannel = 0x400,
                kFdNoThumb = 0x800, kFdCentreFill = 0x1000, kFdPixelStep = 0x2000, kFdFineAsked = 0x4000,
                kFdFine = 0x8000, kFdIgnoreMove = 0x10000, kFdRightDown = 0x20000, kFdRebuildCaret = 0x40000,
                kFdCommands = 0x80000, kFdPressAll = 0x100000, kFdNeverBoth = 0x200000, kFdJoyAxes = 0x400000,
                kFdCustomDraw = 0x800000, kFdHighColour = 0x1000000;

// Used by DrawTicks while no tick table has been set. Entries at or beyond either end of the range
// are skipped, so on a range of 0 to 100 just 60 and 30 can appear. The length is repeated as the
// literal 13 in DrawTicks, Create and QKFM_SETTICKS and has to be changed there as well.
constexpr int kFdBuiltInTicks[13] = {120, 60, 30, -30, -60, -90, -120, -150, -180, -240, -420, -600, -720};

// What all faders share.
int g_fdCount = 0;
// A memory DC shared by all faders: the first Create makes it and the last Release deletes it.
// Whoever selects a bitmap into it must put the old one back before leaving, since a bitmap can be
// selected into one DC at a time and cannot be deleted while it is selected.
HDC g_fdDc = nullptr;
HCURSOR g_fdArrow = nullptr, g_fdCursorFirst = nullptr, g_fdCursorSecond = nullptr;
// Value units for one wheel notch (a delta of 120), the second one while Ctrl is down. Create sets
// both again whenever the count of faders rises from zero.
int g_fdWheelStep = 10, g_fdWheelFineStep = 1;
// One controller state for all faders: the host record, the map entry and button last used, and
// whether that button is held. A controller drag is therefore one at a time for the whole process,
// not one for each fader.
qk::JoyShared g_fdJoy;

// The state pointer sits in the window's extra bytes, which FaderInitialize reserves. It is null
// before WM_CREATE has stored it and again once WM_DESTROY has cleared it.
tQKFADER* FaderOf(HWND hwnd) { return reinterpret_cast<tQKFADER*>(GetWindowLongPtrW(hwnd, 0)); }

int Floor(float v) { return (int)std::floor(v); }
// Cuts towards zero and holds the result within the int range first, because converting a double
// that does not fit into an int is undefined in C++.
int Trunc(double v) {
  v = std::trunc(v);
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int)v;
}

bool Vert(const tQKFADER* f) { return (f->flags & kFdVert) != 0; }
// One list out of the three is enough to switch layout and drawing to image lists. DrawThumbs then
// draws no thumb in a state whose own list is null.
bool HasLists(const tQKFADER* f) { return f->lists[0] || f->lists[1] || f->lists[2]; }
int Clamp(const tQKFADER* f, int v) { return v < f->minimum ? f->minimum : (v < f->maximum ? v : f->maximum); }
// Bit c of a mask stands for channel c, so 1 is the first channel, 2 the second and 3 both.
DWORD AllChannels(const tQKFADER* f) { return f->channels == 2 ? 3u : 1u; }

COLORREF FdColour(const tQKFADER* f, int index) {
  return (f->style & QKFS_UICOLORS) ? QkGetSysColor(index) : GetSysColor(index);
}
HBRUSH FdBrush(const tQKFADER* f, int index) {
  // The brushes from either source are shared ones, so callers in this code fill with them and do
  // not delete them.
  return (f->style & QKFS_UICOLORS) ? QkGetUIBrush(index) : GetSysColorBrush(index);
}
COLORREF Mid(COLORREF a, COLORREF b) {
  return RGB((GetRValue(a) + GetRValue(b)) / 2, (GetGValue(a) + GetGValue(b)) / 2, (GetBValue(a) + GetBValue(b)) / 2);
}
// a + (b - a) x t per component, truncated.
COLORREF Blend(COLORREF a, COLORREF b, float t) {
  auto c = [t](int x, int y) { return (int)((float)x + (float)(y - x) * t); };
  return RGB(c(GetRValue(a), GetRValue(b)), c(GetGValue(a), GetGValue(b)), c(GetBValue(a), GetBValue(b)));
}

// An opaque ExtTextOutW without text fills the rectangle with the background colour, which saves
// creating a brush for every line. A width or height of zero or less draws nothing, so callers may
// pass differences that can turn negative.
void Solid(HDC dc, int x, int y, int w, int h, COLORREF c) {
  if (w <= 0 || h <= 0) return;
  const RECT r = {x, y, x + w, y + h};
  const COLORREF old = SetBkColor(dc, c);
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
  SetBkColor(dc, old);
}
void SolidRect(HDC dc, const RECT& r, COLORREF c) { Solid(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, c); }

// ---- value model -------------------------------------------------------------------------------
int TaperScale(const tQKFADER* f, int v) {
  if (!(f->flags & kFdTaper)) return v;
  const int span = f->taperSpan < 1 ? 1 : f->taperSpan;
  // Scales the curve's result so that, apart from rounding, the curve's values at the two ends
  // land on minimum and maximum again. The result can then be placed on the track like an
  // untapered value.
  return Trunc((double)qk::Taper(qk::kTaperA, v) * ((double)f->maximum - f->minimum) / span) + f->taperOffset;
}

// Works out the span and offset that TaperScale and PixelToValue share, so it must run again after
// each change of range. With a range of 0 to 100 and curve values of 100 and 300 at its ends, the
// span is 200 and the offset 100 - 150 = -50; the ends then map to 50 - 50 = 0 and 150 - 50 = 100.
// A span below 1 is raised to 1 because it is a divisor.
void TaperConstants(tQKFADER* f) {
  const int tMax = qk::Taper(qk::kTaperA, f->maximum), tMin = qk::Taper(qk::kTaperA, f->minimum);
  const long long span = (long long)tMax - tMin;
  f->taperSpan = span < 1 ? 1 : (int)span;
  f->taperOffset = Trunc((double)f->maximum - std::trunc(((double)f->maximum - f->minimum) * tMax / f->taperSpan));
}

// Gives the thumb centre's pixel along the travel axis, counted up from the bottom when vertical
// and from the left otherwise. With a channel starting at 8, an inset of 1, a track of 200 pixels
// and a range of 0 to 100, value 50 gives 8 + 1 + 100 = 109. An empty range puts every value at
// the minimum's end instead of dividing by zero.
int ValueToPixel(const tQKFADER* f, int v) {
  const int u = TaperScale(f, v);
  const int d =
      f->maximum == f->minimum ? 0 : Trunc(((double)u - f->minimum) * f->trackLength / ((double)f->maximum - f->minimum));
  return Vert(f) ? f->channel.bottom - f->insetY - d : f->channel.left + f->insetX + d;
}

// The reverse of ValueToPixel. Points beyond the track give the end value at once, and a track
// shorter than 2 pixels gives the minimum. The result is cut, not rounded: 51 pixels along a
// 200-pixel track with a range of 0 to 100 is 25.5 and gives 25, which ValueToPixel puts back at
// pixel 50, one short.
int PixelToValue(const tQKFADER* f, int x, int y) {
  if (f->trackLength < 2) return f->minimum;
  int d;
  if (Vert(f)) {
    if (y < f->channel.top + f->insetY) return f->maximum;
    if (y > f->channel.bottom - f->insetY) return f->minimum;
    d = f->channel.top + f->insetY + f->trackLength - y;
  } else {
    if (x < f->channel.left + f->insetX) return f->minimum;
    if (x > f->channel.right - f->insetX) return f->maximum;
    d = x - f->channel.left - f->insetX;
  }
  // The range is taken as a double so that neither the subtraction nor the product with the
  // distance can overflow an int.
  const double range = (double)f->maximum - f->minimum;
  int v = Trunc(range * d / f->trackLength) + f->minimum;
  // Undoes TaperScale in reverse order: offset off, span back in, then the inverse curve. The test
  // for a zero range guards the division.
  if ((f->flags & kFdTaper) && range != 0)
    v = qk::TaperInverse(qk::kTaperA, Trunc(((double)v - f->taperOffset) * f->taperSpan / range));
  return v;
}

// The step rule of the keys, zones and default scroll procedures.
int StepValue(int code, int v, int minimum, int maximum, int line, int page, bool ctrl) {
  switch (code) {
    // The up codes raise the value and the down codes lower it, in both orientations, so "up"
    // means towards the maximum also on a horizontal fader.
    case SB_LINEUP: v += line; break;
    case SB_LINEDOWN: v -= line; break;
    case SB_PAGEUP: v += page; break;
    case SB_PAGEDOWN: v -= page; break;
    // On a range that crosses zero the top step stops at 0, and Ctrl is needed to reach the real
    // maximum. With -720 to 120, Home gives 0 and Ctrl+Home gives 120; with 0 to 100 both give
    // 100.
    case SB_TOP: v = (!ctrl && maximum >= 1 && minimum < 0) ? 0 : maximum; break;
    case SB_BOTTOM: v = minimum; break;
    default: break;
  }
  return v < minimum ? minimum : (v < maximum ? v : maximum);
}

bool CtrlDown() { return GetKeyState(VK_CONTROL) < 0; }

// ---- layout --------------------------------------------------------------------------------------
void Centre(LONG& start, LONG& end, int size) {
  // The end is derived from the new start, so the size comes out exact and a spare odd pixel falls
  // behind it: a size of 3 within 0 to 20 gives 8 to 11, with 8 pixels before and 9 after.
  start = (start + end - size) / 2;
  end = start + size;
}

void DeleteCache(tQKFADER* f) {
  if (f->cache) DeleteObject(f->cache);
  f->cache = nullptr;
}

void DrawScale(tQKFADER* f, HDC dc, HBRUSH closing);
void DrawChannel(tQKFADER* f, HDC dc);
void DrawGripThumbs(tQKFADER* f, HDC dc, const RECT* rects, int count);
void DrawClassicThumb(tQKFADER* f, HDC dc, const RECT& t);
void FeedBack(tQKFADER* f, DWORD strength);

// Sets just the edges along the travel axis; those across it come from Layout. It must follow
// every change of position, range, track or thumb length, or drawing and hit tests use the old
// place. A centre at 109 with a thumb of 18 gives 100 to 118. The strength is passed on to the
// controller's force feedback.
void RecomputeThumbs(tQKFADER* f, DWORD strength = 10000) {
  const int T = f->thumbLength;
  for (int c = 0; c < f->channels; ++c) {
    const int start = ValueToPixel(f, f->pos[c]) - T / 2;
    RECT& r = f->thumb[c].rect;
    if (Vert(f)) {
      r.top = start;
      r.bottom = start + T;
    } else {
      r.left = start;
      r.right = start + T;
    }
  }
  FeedBack(f, strength);
}

// The cached background of a fader window: scale and channel at the control's place, and below
// (or right of) them one thumb image per channel.
void RebuildCache(tQKFADER* f) {
  DeleteCache(f);
  // Instances keep no cache and are drawn straight onto the host's DC. A fader too small to have a
  // thumb has none either, and FullPaint then leaves it at the plain background.
  if (!(f->flags & kFdWindow) || (f->flags & kFdNoThumb) || !g_fdDc) return;
  const int w = f->control.right - f->control.left, h = f->control.bottom - f->control.top, T = f->thumbLength;
  // The thumb images lie after one spare pixel line beyond the control. A vertical stereo fader of
  // 20 by 100 with thumbs of 18 needs 21 by 137 pixels: the images start at rows 101 and 119 and
  // end at 137.
  int bw = w + 1, bh = h + 1;
  (Vert(f) ? bh : bw) += T * f->channels;
  HDC screen = GetDC(nullptr);
  f->cache = CreateCompatibleBitmap(screen, bw, bh);
  ReleaseDC(nullptr, screen);
  if (!f->cache) return;
  HGDIOBJ old = SelectObject(g_fdDc, f->cache);
  POINT oldOrg;
  // Moves the origin so that the drawing functions can go on using the control's own coordinates
  // while their output lands at the bitmap's top left corner. The old origin has to come back
  // afterwards, because the DC is shared.
  SetViewportOrgEx(g_fdDc, -f->control.left, -f->control.top, &oldOrg);
  HBRUSH face = FdBrush(f, COLOR_BTNFACE);
  const RECT all = {f->control.left, f->control.top, f->control.left + bw, f->control.top + bh};
  FillRect(g_fdDc, &all, face);
  SetBkColor(g_fdDc, FdColour(f, COLOR_BTNFACE));
  DrawScale(f, g_fdDc, face);
  DrawChannel(f, g_fdDc);
  RECT images[2];
  for (int c = 0; c < f->channels; ++c) {
    RECT r = f->thumb[c].rect;
    if (Vert(f)) {
      r.top = f->control.top + h + 1 + c * T;
      r.bottom = r.top + T;
    } else {
      r.left = f->control.left + w + 1 + c * T;
      r.right = r.left + T;
    }
    images[c] = r;
    // Kept relative to the bitmap, not to the window, because FullPaint copies from it after the
    // origin has been restored.
    f->thumb[c].image = RECT{r.left - f->control.left, r.top - f->control.top, r.right - f->control.left,
                             r.bottom - f->control.top};
  }
  if (f->channels == 2 || !(f->flags & kFdClassic))
    DrawGripThumbs(f, g_fdDc, images, f->channels);
  else
    DrawClassicThumb(f, g_fdDc, images[0]);
  SetViewportOrgEx(g_fdDc, oldOrg.x, oldOrg.y, nullptr);
  SelectObject(g_fdDc, old);
}

// Derives all geometry from control, scale and the style flags, which must be set before the call.
// It narrows the area for image lists or stereo, checks that the fader fits, places the thumbs
// across the travel axis, then the channel along it, and finally refreshes the thumbs and the
// cache. The paint rectangle keeps the full control size.
void Layout(tQKFADER* f) {
  RECT r = f->control;
  f->paint = r;
  const float S = f->scale;
  const bool vert = Vert(f), stereo = (f->flags & kFdStereo) != 0, lists = HasLists(f),
             classic = (f->flags & kFdClassic) != 0;
  // Stereo lists get one pixel less than two images, so the split further down gives the first
  // thumb the full width: with images of 15 the area is 29, the first thumb takes 15 and the
  // second 14. Without lists an even stereo width loses a pixel to become odd in the same way.
  if (lists) {
    if (vert)
      Centre(r.left, r.right, stereo ? 2 * f->listSizes[0].cx - 1 : f->listSizes[0].cx);
    else
      Centre(r.top, r.bottom, stereo ? 2 * f->listSizes[1].cy - 1 : f->listSizes[1].cy);
  } else if (stereo) {
    const int cross = vert ? r.right - r.left : r.bottom - r.top;
    if (cross > 0 && cross % 2 == 0) (vert ? r.right : r.bottom) -= 1;
  }
  f->faceInsetX = f->faceInsetY = Floor(2 * S);
  // A thumb bitmap or image list brings its own length, stored when it was set, and that length
  // must survive this step.
  if (!f->thumbBitmap && !lists) f->thumbLength = classic ? Floor(18 * S) : Floor(20 * S);
  int inset;
  if (classic) {
    f->channelWidth = Floor(3 * S);
    inset = 1;
  } else {
    f->channelWidth = Floor(8 * S);
    inset = Floor(2 * S);
  }
  f->insetX = f->insetY = inset;
  const int T = f->thumbLength;
  const LONG crossStart = vert ? r.left : r.top, crossEnd = vert ? r.right : r.bottom;
  const LONG travelStart = vert ? r.top : r.left, travelEnd = vert ? r.bottom : r.right;
  const int cross = crossEnd - crossStart, travel = travelEnd - travelStart;
  int minCross = f->channelWidth;
  if (stereo && Floor(14 * S) > minCross) minCross = Floor(14 * S);
  // Too small to work: nothing is drawn and HitTest refuses all points. The classic look at scale
  // 1 needs 2 x 18 - 2 x 1 = 34 pixels of travel, the same number FaderInst_GetMinSize answers.
  // Channel and track length keep their former values on this way out.
  if (cross < minCross || travel < 2 * T - 2 * inset) {
    f->flags |= kFdNoScale | kFdNoChannel | kFdNoThumb;
    DeleteCache(f);
    return;
  }
  // The three flags are rebuilt from the style on each layout, so a fader that was too small shows
  // its parts again once it has grown.
  f->flags &= ~(kFdNoScale | kFdNoChannel | kFdNoThumb);
  if (!(f->style & QKFS_SCALE)) f->flags |= kFdNoScale;
  if (f->style & QKFS_NOCHANNEL) f->flags |= kFdNoChannel;
  // Thumbs across the travel axis.
  LONG s0 = crossStart, e0 = crossEnd, s1 = 0, e1 = 0;
  // A single classic thumb is limited to 18 / 2 + 4 = 13 pixels at scale 1 and centred; on a
  // narrower control, or with image lists, it takes the whole width.
  if (!stereo) {
    const int narrow = Floor(18 * S) / 2 + Floor(4 * S);
    if (classic && !lists && cross > narrow) Centre(s0, e0, narrow);
    f->thumb[0].centre = (s0 + e0) / 2;
  } else {
    // The first half gets the odd pixel. The centres are what HitTest compares when it decides
    // whether a press takes both thumbs: with 29 pixels from 0 the halves are 0 to 15 and 15 to 29
    // and the centres 7 and 20, so a press at 8 to 20 takes both.
    const int half = cross / 2 + cross % 2;
    e0 = crossStart + half;
    s1 = e0;
    e1 = crossEnd;
    f->thumb[0].centre = s0 + half / 2;
    f->thumb[1].centre = e1 - half / 2 - 2;
  }
  auto setCross = [vert](RECT& t, LONG s, LONG e) { (vert ? t.left : t.top) = s, (vert ? t.right : t.bottom) = e; };
  setCross(f->thumb[0].rect, s0, e0);
  if (stereo) setCross(f->thumb[1].rect, s1, e1);
  // The channel.
  f->crossMargin = (cross - f->channelWidth) / 2;
  // The channel starts half a thumb less the inset inside the control, so the thumb's edge meets
  // the control's edge at both ends of the range. The track is the control's length less one
  // thumb: 118 pixels with a thumb of 18 leave 100.
  if (vert) {
    f->channel = RECT{r.left + f->crossMargin, r.top + T / 2 - inset, r.right - f->crossMargin,
                      r.bottom - (T - T / 2 - inset)};
    f->trackLength = (f->channel.bottom - f->channel.top) - 2 * inset;
  } else {
    f->channel = RECT{r.left + T / 2 - inset, r.top + f->crossMargin, r.right - (T - T / 2 - inset),
                      r.bottom - f->crossMargin};
    f->trackLength = (f->channel.right - f->channel.left) - 2 * inset;
  }
  if ((long long)f->trackLength >= (long long)f->maximum - f->minimum)
    f->flags |= kFdPixelStep;
  else
    f->flags &= ~kFdPixelStep;
  // The caret bitmap has the size of the control, so PlaceCaret has to make a new one after a
  // layout.
  f->flags |= kFdRebuildCaret;
  RecomputeThumbs(f);
  if (f->flags & kFdWindow) RebuildCache(f);
}

// ---- notifications -------------------------------------------------------------------------------
HWND Target(const tQKFADER* f) { return qk::NotifyTarget(f->hwnd, f->owner); }

// The parent may destroy a fader window while it handles a report, command or notification: the
// fader's state is freed then and the caller stops at once. (An instance lives in its host's memory.)
bool FaderGone(HWND hwnd, const tQKFADER* f, bool window) {
  // The pointer f is compared here and not read, so it may already be freed. Callers copy the
  // handle and the window flag before they call out for the same reason. The second test catches a
  // window that still exists but has already given up its state in WM_DESTROY.
  return window && (!IsWindow(hwnd) || FaderOf(hwnd) != f);
}

// Each returns false when the fader window was destroyed meanwhile.
bool Report(tQKFADER* f, int code, DWORD mask) {
  const HWND hwnd = f->hwnd;
  const bool window = (f->flags & kFdWindow) != 0;
  // The procedure gets the live position array, not a copy, and it may destroy the fader, so the
  // return value is worked out from the two locals.
  if (f->proc) f->proc(f, f->id, f->context, code, f->pos, mask);
  return !FaderGone(hwnd, f, window);
}
bool Report(tQKFADER* f, int code) { return Report(f, code, f->mask); }

bool Command(tQKFADER* f, UINT code) {
  const HWND hwnd = f->hwnd;
  const bool window = (f->flags & kFdWindow) != 0;
  if (f->flags & kFdCommands) qk::SendCommandCode(Target(f), f->hwnd, f->id, code);
  return !FaderGone(hwnd, f, window);
}

// The scroll procedure of fader windows. With QKFS_NOTIFY the parent gets a record with all
// positions as full ints. Without it the parent gets a plain scroll message, whose high word holds
// one position of 16 bits, and that just for the two thumb codes: 70000 arrives as 4464 and -5 as
// 65531, so a parent with such values has to ask the fader for the position.
LRESULT CALLBACK FaderWindowScroll(tQKFADER* f, UINT id, LONG_PTR context, int code, int* positions, DWORD mask) {
  if (f->style & QKFS_NOTIFY) {
    QKNMSCROLL nm = {};
    nm.hdr.hwndFrom = f->hwnd;
    nm.hdr.idFrom = id;
    nm.hdr.code = (UINT)QKN_SCROLL;
    nm.context = context;
    nm.channels = (UINT)f->channels;
    nm.mask = mask;
    nm.code = code;
    nm.positions = positions;
    SendMessageW(Target(f), WM_NOTIFY, id, (LPARAM)&nm);
  } else {
    const WORD value = (code == SB_THUMBPOSITION || code == SB_THUMBTRACK) ? (WORD)positions[0] : 0;
    SendMessageW(Target(f), Vert(f) ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, value), (LPARAM)f->hwnd);
  }
  return 0;
}

// An instance is painted by FaderInst_Message on WM_ERASEBKGND, so the erase has to be requested.
// A window draws everything in WM_PAINT, and erasing first would be wasted.
void Repaint(tQKFADER* f) { InvalidateRect(f->hwnd, &f->paint, (f->flags & kFdWindowless) ? TRUE : FALSE); }

// Sets positions (the masked channels, or all with mask 0) and repaints when a thumb moved.
bool MoveChannels(tQKFADER* f, const int* values, DWORD mask, bool clamp, bool redraw, DWORD strength = 10000) {
  // The new positions are stored in any case, but thumbs and screen are refreshed only when a
  // centre changes its pixel. On a range of 0 to 1000 over 100 pixels, going from 500 to 505 stays
  // at pixel 50 and returns false although the value has changed. The values are indexed by
  // channel, so the array needs an entry for each one, masked or not.
  int before[2] = {0, 0};
  for (int c = 0; c < f->channels; ++c) before[c] = ValueToPixel(f, f->pos[c]);
  bool moved = false;
  for (int c = 0; c < f->channels; ++c) {
    if (mask && !(mask & (1u << c))) continue;
    f->pos[c] = clamp ? Clamp(f, values[c]) : values[c];
    if (ValueToPixel(f, f->pos[c]) != before[c]) moved = true;
  }
  if (moved) {
    RecomputeThumbs(f, strength);
    if (redraw) Repaint(f);
  }
  return moved;
}

void SetMasked(tQKFADER* f, int value, DWORD mask) {
  const int values[2] = {value, value};
  MoveChannels(f, values, mask, true, true);
}

// Moves the masked channels by the internal step rule of a code.
void StepMasked(tQKFADER* f, int code) {
  // Each masked channel steps from its own position and is clamped by itself, so two channels can
  // lose their distance at an end: 98 and 50 with a page of 10 become 100 and 60. Ctrl makes a
  // page ten times as large.
  const bool ctrl = CtrlDown();
  const int page = ctrl ? f->pageStep * 10 : f->pageStep;
  int values[2];
  for (int c = 0; c < f->channels; ++c)
    values[c] = StepValue(code, f->pos[c], f->minimum, f->maximum, f->lineStep, page, ctrl);
  MoveChannels(f, values, f->mask, true, true);
}

// ---- game controller -------------------------------------------------------------------------------
void FeedBack(tQKFADER* f, DWORD strength) {
  const int u = qk::JoyFeedbackOffset(TaperScale(f, f->pos[0]), f->minimum, f->maximum);
  qk::JoyFeedback(g_fdJoy, f, (f->flags & kFdJoyAxes) != 0, Vert(f), u, strength);
}

// Unlike MoveChannels this refreshes and repaints even when no pixel changes, because the force
// strength has to reach the controller on a press or release that leaves the value alone. It also
// claims the host for this fader when its axes are in use.
void JoyApply(tQKFADER* f, int position, DWORD strength) {
  if ((f->flags & kFdJoyAxes) && g_fdJoy.host) g_fdJoy.host->claimed = f;
  const int values[2] = {Clamp(f, position), Clamp(f, position)};
  for (int c = 0; c < f->channels; ++c)
    if (f->mask & (1u << c)) f->pos[c] = values[c];
  RecomputeThumbs(f, strength);
  Repaint(f);
}

// Gives a controller drag the order of a mouse drag: QKSB_BEGINTRACK on the first held report,
// SB_THUMBTRACK while held, and SB_THUMBPOSITION then SB_ENDSCROLL on release. The previous state
// is stored before the first report because the fader may be gone after it. The answer is 1 on
// every path.
LRESULT JoyReport(tQKFADER* f) {
  const bool held = g_fdJoy.held, previous = g_fdJoy.previousHeld;
  g_fdJoy.previousHeld = held;
  if (held && !previous && !Report(f, QKSB_BEGINTRACK)) return 1;
  if (!Report(f, held ? SB_THUMBTRACK : SB_THUMBPOSITION)) return 1;
  if (!held && previous) Report(f, SB_ENDSCROLL);
  return 1;
}

int JoyAxisPosition(tQKFADER* f) {
  const int p = qk::JoyAxisFraction(g_fdJoy.host, g_fdJoy.entry, Vert(f));
  int top = f->maximum;
  if (g_fdJoy.relative) {
    const int span = f->taperSpan < 1 ? 1 : f->taperSpan;
    top = Trunc((double)qk::Taper(qk::kTaperA, f->defaultPos) * ((double)f->maximum - f->minimum) / span) +
          f->taperOffset;
  }
  int v = qk::JoyPosition(f->minimum, top, p);
  // The axis moves evenly along the track, so a tapered fader has to turn the track position back
  // into a value. The maximum is left as it is, so that rounding in the inverse cannot keep the
  // top out of reach.
  if ((f->flags & kFdTaper) && v != f->maximum && f->maximum != f->minimum)
    v = qk::TaperInverse(qk::kTaperA,
                         Trunc(((double)v - f->taperOffset) * f->taperSpan / ((double)f->maximum - f->minimum)));
  return v;
}

LRESULT Joystick(tQKFADER* f, UINT msg, WPARAM wp, LPARAM lp) {
  const HWND target = Target(f);
  switch (msg) {
    case QKJOY_SETHOST:
      // The record is a pointer into the host's memory: taken only from this thread.
      if (!InSendMessage()) g_fdJoy.host = reinterpret_cast<QKJOYHOST*>(lp);
      break;
    case QKJOY_AXIS: {
      if (!g_fdJoy.held || !g_fdJoy.host) break;
      // An axis message can be the first to show that the button is up. The drag ends here then,
      // with the position kept, instead of following the axis. The mask keeps the index within 0
      // to 31.
      if (!(g_fdJoy.host->state.rgbButtons[g_fdJoy.button & 31] & 0x80)) {
        g_fdJoy.held = FALSE;
        JoyApply(f, f->pos[0], 10000);
        return JoyReport(f);
      }
      if (wp == (Vert(f) ? g_fdJoy.entry.vAxis : g_fdJoy.entry.hAxis)) {
        JoyApply(f, JoyAxisPosition(f), 0);
        return JoyReport(f);
      }
      break;
    }
    case QKJOY_BUTTON: {
      const QKJOYMAP* e = qk::JoyEntry(g_fdJoy.host, 1, wp);
      if (!e) break;
      if (e->kind == 1 || e->kind == 2) {
        g_fdJoy.entry = *e;
        g_fdJoy.button = (UINT)wp;
        g_fdJoy.held = (lp & 0x80) != 0;
        if ((Vert(f) ? e->vAxis : e->hAxis) < 2)
          f->flags |= kFdJoyAxes;
        else
          f->flags &= ~kFdJoyAxes;
        if (g_fdJoy.held) {
          // Taken on the press alone, so the kind of movement cannot change in the middle of a
          // drag.
          g_fdJoy.relative = e->kind == 2;
          if (e->hAxis == 0 && e->vAxis == 1) {
            g_fdJoy.hScale = e->hScale;
            g_fdJoy.vScale = e->vScale;
          }
          JoyApply(f, JoyAxisPosition(f), 0);
        } else {
          JoyApply(f, f->pos[0], 10000);
        }
        return JoyReport(f);
      }
      if (e->kind == 3) {
        JoyApply(f, f->defaultPos, 5000);
        return JoyReport(f);
      }
      break;
    }
    case QKJOY_REFRESH:
      JoyApply(f, f->pos[0], 5000);
      return JoyReport(f);
    default: break;
  }
  // Messages that did not lead to a report end up here and are offered to the target, and so is
  // the host message after its pointer has been stored.
  qk::JoyPassOn(target, f->hwnd, f->id, msg, wp, lp);
  return 0;
}

// ---- drawing -------------------------------------------------------------------------------------------
void DrawRuler(tQKFADER* f, HDC dc) {
  // The spacing is kept at 1 or more because it is a divisor and the loop's step.
  const int spacing = Floor(10 * f->scale) < 1 ? 1 : Floor(10 * f->scale), ext = Floor(5 * f->scale);
  const COLORREF shadow = FdColour(f, COLOR_BTNSHADOW), light = FdColour(f, COLOR_BTNHIGHLIGHT);
  RECT box = f->channel;
  const bool vert = Vert(f);
  if (vert) {
    box.left = box.left - ext < f->control.left ? f->control.left : box.left - ext;
    box.right = box.right + ext > f->control.right ? f->control.right : box.right + ext;
  } else {
    box.top = box.top - ext < f->control.top ? f->control.top : box.top - ext;
    box.bottom = box.bottom + ext > f->control.bottom ? f->control.bottom : box.bottom + ext;
  }
  auto line = [&](int at) {
    if (vert) {
      Solid(dc, box.left, at, box.right - box.left, 1, shadow);
      Solid(dc, box.left, at + 1, box.right - box.left, 1, light);
    } else {
      Solid(dc, at, box.top, 1, box.bottom - box.top, shadow);
      Solid(dc, at + 1, box.top, 1, box.bottom - box.top, light);
    }
  };
  const int first = vert ? box.top + f->insetY - 1 : box.left + f->insetX - 1;
  const int last = vert ? box.bottom - f->insetY - 1 : box.right - f->insetX - 1;
  line(first);
  const int length = last - first;
  // Centres the inner marks so that the remainder is shared by both ends. With a length of 95 and
  // a spacing of 10 the offset is 2 - 5 = -3: marks stand at 7, 17 and so on to 87, which leaves
  // gaps of 7 and 8 at the ends.
  const int offset = (length % spacing) / 2 - spacing / 2;
  for (int at = first + offset + spacing; at < last; at += spacing)
    if (at > first) line(at);
  if (last != first) line(last);
}

void DrawTicks(tQKFADER* f, HDC dc) {
  const COLORREF shadow = FdColour(f, COLOR_BTNSHADOW), light = FdColour(f, COLOR_BTNHIGHLIGHT);
  const bool vert = Vert(f), stereo = f->channels == 2;
  int lng, x0 = 0, gap = 0, end = 0;
  if (vert) {
    // Shares the room left of the channel between mark and gap, with the mark served first. 14
    // pixels give a mark of 10 and a gap of 4, 30 pixels a mark of 10 and a gap of 8, and a single
    // pixel no marks at all.
    const int space = f->channel.left - f->paint.left;
    lng = space - 1 < 10 ? space - 1 : 10;
    gap = space - lng < 8 ? space - lng : 8;
    x0 = f->channel.left - gap - lng;
  } else {
    end = f->control.bottom + 3;
    lng = end - f->channel.bottom - 2 < 8 ? end - f->channel.bottom - 2 : 8;
  }
  if (lng <= 0) return;
  auto mark = [&](int value, bool isLong) {
    const int at = ValueToPixel(f, value) - 1;
    if (vert) {
      const int len = isLong ? lng : lng / 2;
      Solid(dc, x0, at, len, 1, shadow);
      Solid(dc, x0 + 1, at + 1, len, 1, light);
      if (stereo) {
        const int xs = f->channel.right + gap + (lng - len);
        Solid(dc, xs, at, len, 1, shadow);
        Solid(dc, xs + 1, at + 1, len, 1, light);
      }
    } else {
      const int len = isLong ? lng : lng * 3 / 4;
      const int y0 = end - 1 - len;
      Solid(dc, at, y0, 1, len, shadow);
      Solid(dc, at + 1, y0 + 1, 1, len, light);
    }
  };
  mark(f->defaultPos, true);
  mark(f->maximum, false);
  mark(f->minimum, false);
  const int* table = f->ticks ? f->ticks : kFdBuiltInTicks;
  int count = f->ticks ? f->tickCount : 13;
  // No more than 64 entries of a caller's table are looked at, whatever count came with it.
  if (count > 64) count = 64;
  bool anyDrawn = false;
  int previous = 0;
  for (int i = 0; i < count; ++i) {
    const int v = table[i];
    if (v <= f->minimum || v >= f->maximum) continue;
    const int px = ValueToPixel(f, v);
    // Thins out marks that would run together. The distance is measured to the last mark drawn
    // from the table, so the table should be sorted; the marks for the default and the two ends do
    // not count.
    if (anyDrawn && std::abs(px - previous) < 6) continue;
    mark(v, false);
    anyDrawn = true;
    previous = px;
  }
}

void DrawScale(tQKFADER* f, HDC dc, HBRUSH closing) {
  if (f->flags & kFdNoScale) return;
  if (f->flags & kFdTaper)
    DrawTicks(f, dc);
  else
    DrawRuler(f, dc);
  // Repaints the one-pixel line beside the channel's near edge, which keeps the scale lines from
  // touching the channel. A caller that does not know the background passes the null brush, and
  // the line is left alone.
  const RECT edge = Vert(f) ? RECT{f->channel.left - 1, f->channel.top, f->channel.left, f->channel.bottom}
                            : RECT{f->channel.left, f->channel.top - 1, f->channel.right, f->channel.top};
  if (closing) FillRect(dc, &edge, closing);
}

void Gradient(HDC dc, const RECT& r, COLORREF from, COLORREF to, bool rows) {
  const int n = rows ? r.bottom - r.top : r.right - r.left;
  for (int i = 0; i < n; ++i) {
    const COLORREF c = Blend(from, to, (float)i / (float)n);
    HBRUSH b = CreateSolidBrush(c);
    const RECT line = rows ? RECT{r.left, r.top + i, r.right, r.top + i + 1} : RECT{r.left + i, r.top, r.left + i + 1, r.bottom};
    FillRect(dc, &line, b);
    DeleteObject(b);
  }
}

void DrawChannel(tQKFADER* f, HDC dc) {
  if (f->flags & kFdNoChannel) return;
  const RECT& ch = f->channel;
  const COLORREF face = FdColour(f, COLOR_BTNFACE), shadow = FdColour(f, COLOR_BTNSHADOW),
                 light = FdColour(f, COLOR_BTNHIGHLIGHT);
  const bool vert = Vert(f);
  if (f->flags & kFdClassic) {
    const RECT inner = {ch.left + f->insetX, ch.top + f->insetY, ch.right - f->insetX, ch.bottom - f->insetY};
    SolidRect(dc, inner, face);
    const COLORREF fill = Mid(face, FdColour(f, COLOR_BTNTEXT));
    for (int c = 0; c < f->channels; ++c) {
      // Two channels share the classic channel's width, each filling its own half up to its own
      // thumb.
      RECT part = inner;
      if (f->channels == 2) {
        if (vert)
          (c == 0 ? part.right : part.left) = inner.left + (inner.right - inner.left) / 2;
        else
          (c == 0 ? part.bottom : part.top) = inner.top + (inner.bottom - inner.top) / 2;
      }
      const int centre = ValueToPixel(f, f->pos[c]);
      // With centre fill the bar runs from the default position to the thumb in either direction,
      // otherwise from the minimum's end. The two ends are sorted next, because the thumb may lie
      // on either side.
      const int from = (f->flags & kFdCentreFill) ? ValueToPixel(f, f->defaultPos) : (vert ? inner.bottom : inner.left);
      const int a = from < centre ? from : centre, b = from < centre ? centre : from;
      if (vert) {
        part.top = a > inner.top ? a : inner.top;
        part.bottom = b < inner.bottom ? b : inner.bottom;
      } else {
        part.left = a > inner.left ? a : inner.left;
        part.right = b < inner.right ? b : inner.right;
      }
      SolidRect(dc, part, fill);
    }
    Solid(dc, ch.left, ch.top, ch.right - ch.left, 1, shadow);
    Solid(dc, ch.left, ch.top, 1, ch.bottom - ch.top, shadow);
    Solid(dc, ch.right - 1, ch.top, 1, ch.bottom - ch.top, light);
    Solid(dc, ch.left, ch.bottom - 1, ch.right - ch.left, 1, light);
    return;
  }
  if (f->flags & kFdHighColour) {
    const COLORREF dark = Mid(shadow, face);
    if (vert)
      Gradient(dc, ch, face, dark, true);
    else
      Gradient(dc, ch, dark, face, false);
  } else {
    FillRect(dc, &ch, FdBrush(f, COLOR_SCROLLBAR));
  }
  const COLORREF frame = FdColour(f, COLOR_WINDOWFRAME);
  Solid(dc, ch.left, ch.top, ch.right - 1 - ch.left, 1, frame);
  Solid(dc, ch.left, ch.bottom - 2, ch.right - 1 - ch.left, 1, frame);
  Solid(dc, ch.left, ch.top, 1, ch.bottom - 1 - ch.top, frame);
  Solid(dc, ch.right - 2, ch.top, 1, ch.bottom - 1 - ch.top, frame);
  Solid(dc, ch.right - 1, ch.top, 1, ch.bottom - ch.top, light);
  Solid(dc, ch.left, ch.bottom - 1, ch.right - ch.left, 1, light);
  Solid(dc, ch.left + 1, ch.top + 1, ch.right - 3 - ch.left, 1, shadow);
  Solid(dc, ch.left + 1, ch.top + 1, 1, ch.bottom - 3 - ch.top, shadow);
}

// The rows of a blended thumb face inside its outline r (outline excluded): a full-width blend
// from the face to half the shadow, and inside it a narrower one from the brightened highlight to
// the shadow.
void BlendedFace(tQKFADER* f, HDC dc, const RECT& r) {
  const COLORREF face = FdColour(f, COLOR_BTNFACE), shadow = FdColour(f, COLOR_BTNSHADOW),
                 light = FdColour(f, COLOR_BTNHIGHLIGHT);
  const COLORREF halfShadow = RGB(GetRValue(shadow) / 2, GetGValue(shadow) / 2, GetBValue(shadow) / 2);
  const COLORREF bright = Mid(light, RGB(255, 255, 255));
  const int h = r.bottom - r.top, w = r.right - r.left;
  for (int i = 0; i < h; ++i) {
    const float t = 1.0f - (float)i / (float)h;
    Solid(dc, r.left, r.top + i, w, 1, Blend(halfShadow, face, t));
    // The narrower blend leaves out the first row and the last three, where the outer blend stays
    // visible: of 12 rows it covers 1 to 8.
    if (i >= 1 && i <= h - 4) Solid(dc, r.left + 1, r.top + i, w - 2, 1, Blend(shadow, bright, t));
  }
}

void DrawClassicThumb(tQKFADER* f, HDC dc, const RECT& t) {
  // The visible face is smaller than the thumb's rectangle by these insets. PlaceCaret uses the
  // same ones for the focus block, so the two have to change together.
  const RECT face = {t.left + f->faceInsetX, t.top + f->faceInsetY, t.right - f->faceInsetX, t.bottom - f->faceInsetY};
  const int w = face.right - face.left, h = face.bottom - face.top;
  if (w < 3 || h < 3) return;
  const COLORREF frame = FdColour(f, COLOR_WINDOWFRAME), shadow = FdColour(f, COLOR_BTNSHADOW),
                 light = FdColour(f, COLOR_BTNHIGHLIGHT);
  SolidRect(dc, face, FdColour(f, COLOR_BTNFACE));
  Solid(dc, face.left + 1, face.top, w - 2, 1, frame);
  Solid(dc, face.left + 1, face.bottom - 1, w - 2, 1, frame);
  Solid(dc, face.left, face.top + 1, 1, h - 2, frame);
  Solid(dc, face.right - 1, face.top + 1, 1, h - 2, frame);
  const RECT in = {face.left + 1, face.top + 1, face.right - 1, face.bottom - 1};
  if (f->flags & kFdHighColour) {
    BlendedFace(f, dc, in);
  } else {
    Solid(dc, in.right - 1, in.top, 1, in.bottom - in.top, shadow);
    Solid(dc, in.left, in.bottom - 1, in.right - in.left, 1, shadow);
  }
  Solid(dc, in.left, in.top, 1, in.bottom - in.top - 1, light);
  Solid(dc, in.left, in.top, in.right - in.left - 1, 1, light);
}

// A drawn-grip button: face, frame, highlight and shadow lines, three grip lines across the middle
// and, for a stereo half, a divider on the side towards the other half (+1 right/below, -1
// left/above, 0 none).
void DrawGripButton(tQKFADER* f, HDC dc, const RECT& b, int divider, bool blended) {
  const int w = b.right - b.left, h = b.bottom - b.top;
  if (w < 4 || h < 4) return;
  const COLORREF face = FdColour(f, COLOR_BTNFACE), frame = FdColour(f, COLOR_WINDOWFRAME),
                 shadow = FdColour(f, COLOR_BTNSHADOW), light = FdColour(f, COLOR_BTNHIGHLIGHT);
  SolidRect(dc, b, face);
  const RECT in = {b.left + 1, b.top + 1, b.right - 1, b.bottom - 1};
  if (blended) BlendedFace(f, dc, in);
  Solid(dc, b.left, b.top, w, 1, frame);
  Solid(dc, b.left, b.bottom - 1, w, 1, frame);
  Solid(dc, b.left, b.top, 1, h, frame);
  Solid(dc, b.right - 1, b.top, 1, h, frame);
  Solid(dc, in.left, in.top, in.right - in.left, 1, light);
  Solid(dc, in.left, in.top, 1, in.bottom - in.top, light);
  Solid(dc, in.left, in.bottom - 1, in.right - in.left, 1, shadow);
  Solid(dc, in.right - 1, in.top, 1, in.bottom - in.top, shadow);
  const bool vert = Vert(f);
  if (divider) {
    if (vert)
      Solid(dc, divider > 0 ? in.right - 2 : in.left + 1, in.top, 1, in.bottom - in.top, shadow);
    else
      Solid(dc, in.left, divider > 0 ? in.bottom - 2 : in.top + 1, in.right - in.left, 1, shadow);
  }
  // Three pairs of a dark and a bright line, four pixels apart, around the middle: a centre of 10
  // puts the dark ones at 5, 9 and 13 and the bright ones at 6, 10 and 14.
  const int centre = vert ? (b.top + b.bottom) / 2 : (b.left + b.right) / 2;
  for (int k = 0; k < 3; ++k) {
    const int dark = centre - 5 + 4 * k, bright = centre - 4 + 4 * k;
    if (vert) {
      Solid(dc, in.left + 2, dark, in.right - in.left - 4, 1, frame);
      Solid(dc, in.left + 2, bright, in.right - in.left - 4, 1, light);
    } else {
      Solid(dc, dark, in.top + 2, 1, in.bottom - in.top - 4, frame);
      Solid(dc, bright, in.top + 2, 1, in.bottom - in.top - 4, light);
    }
  }
}

void DrawGripThumbs(tQKFADER* f, HDC dc, const RECT* rects, int count) {
  if (count == 2) {
    DrawGripButton(f, dc, rects[0], 1, false);
    DrawGripButton(f, dc, rects[1], -1, false);
  } else {
    DrawGripButton(f, dc, rects[0], 0, (f->flags & kFdHighColour) != 0);
  }
}

// The first match decides the look: image lists, then the thumb bitmap, then the classic or the
// grip thumb. Of these just the image lists have a picture for the disabled state, so a disabled
// fader without lists shows no thumb.
void DrawThumbs(tQKFADER* f, HDC dc) {
  if (f->flags & kFdNoThumb) return;
  const bool disabled = (f->flags & kFdDisabled) != 0;
  if (HasLists(f)) {
    HIMAGELIST list = disabled ? f->lists[2] : (f->tracking != -1 ? f->lists[1] : f->lists[0]);
    if (!list) return;
    for (int c = 0; c < f->channels; ++c)
      ImageList_Draw(list, Vert(f) ? 0 : 1, dc, f->thumb[c].rect.left, f->thumb[c].rect.top, ILD_TRANSPARENT);
    return;
  }
  if (disabled) return;
  if (f->thumbBitmap) {
    HDC mem = CreateCompatibleDC(dc);
    if (!mem) return;
    const RECT& first = f->thumb[0].rect;
    for (int c = 0; c < f->channels; ++c) {
      const RECT& t = f->thumb[c].rect;
      const int sx = t.left - first.left, sy = t.top - first.top, w = t.right - t.left, h = t.bottom - t.top;
      if (f->thumbMask) {
        // With black as text and white as background colour, a monochrome mask clears the
        // destination where its bits are 0 and keeps it where they are 1. The XOR then adds the
        // picture, which has to be black wherever the mask keeps the background.
        const COLORREF oldText = SetTextColor(dc, RGB(0, 0, 0)), oldBk = SetBkColor(dc, RGB(255, 255, 255));
        HGDIOBJ old = SelectObject(mem, f->thumbMask);
        BitBlt(dc, t.left, t.top, w, h, mem, sx, sy, SRCAND);
        SelectObject(mem, f->thumbBitmap);
        BitBlt(dc, t.left, t.top, w, h, mem, sx, sy, SRCINVERT);
        SelectObject(mem, old);
        SetTextColor(dc, oldText);
        SetBkColor(dc, oldBk);
      } else {
        HGDIOBJ old = SelectObject(mem, f->thumbBitmap);
        BitBlt(dc, t.left, t.top, w, h, mem, sx, sy, SRCCOPY);
        SelectObject(mem, old);
      }
    }
    DeleteDC(mem);
    return;
  }
  if (f->flags & kFdClassic) {
    for (int c = 0; c < f->channels; ++c) DrawClassicThumb(f, dc, f->thumb[c].rect);
    return;
  }
  const RECT rects[2] = {f->thumb[0].rect, f->thumb[1].rect};
  DrawGripThumbs(f, dc, rects, f->channels);
}

// Sends the custom-draw record; true when the parent draws.
bool CustomDraw(tQKFADER* f, HDC dc) {
  if (!(f->flags & kFdCustomDraw)) return false;
  QKSLIDERCUSTOMDRAW cd = {};
  cd.nmcd.hdr.hwndFrom = f->hwnd;
  cd.nmcd.hdr.idFrom = f->id;
  cd.nmcd.hdr.code = NM_CUSTOMDRAW;
  cd.nmcd.dwDrawStage = CDDS_PREERASE;
  cd.nmcd.hdc = dc;
  cd.nmcd.rc = f->paint;
  cd.nmcd.uItemState = ((f->flags & kFdFocus) ? 1u : 0u) | (f->tracking != -1 ? 2u : 0u) |
                       ((f->flags & kFdDisabled) ? 4u : 0u);
  const bool vert = Vert(f);
  cd.flags = (vert ? 0x1u : 0u) | ((f->flags & kFdNoScale) ? 0x2u : 0u) | ((f->flags & kFdNoChannel) ? 0x4u : 0u) |
             ((f->flags & kFdCentreFill) ? 0u : 0x8u) | ((f->flags & kFdNoThumb) ? 0x10u : 0u);
  cd.defaultPixel = ValueToPixel(f, f->defaultPos);
  cd.thumbCentre = ValueToPixel(f, f->pos[0]);
  cd.control = f->paint;
  cd.channel = f->channel;
  cd.fill = f->paint;
  cd.thumb = f->paint;
  const int a = cd.defaultPixel < cd.thumbCentre ? cd.defaultPixel : cd.thumbCentre;
  const int b = cd.defaultPixel < cd.thumbCentre ? cd.thumbCentre : cd.defaultPixel;
  if (vert) {
    cd.channel.left = f->paint.left;
    cd.channel.right = f->paint.right;
    cd.fill.top = a;
    cd.fill.bottom = b;
    const int half = f->channel.top - f->paint.top;
    cd.thumb.top = cd.thumbCentre - half;
    cd.thumb.bottom = cd.thumbCentre + half;
  } else {
    cd.channel.top = f->paint.top;
    cd.channel.bottom = f->paint.bottom;
    cd.fill.left = a;
    cd.fill.right = b;
    const int half = f->channel.left - f->paint.left;
    cd.thumb.left = cd.thumbCentre - half;
    cd.thumb.right = cd.thumbCentre + half;
  }
  const HWND hwnd = f->hwnd;
  const bool window = (f->flags & kFdWindow) != 0;
  if (SendMessageW(GetParent(hwnd), WM_NOTIFY, 0, (LPARAM)&cd) == CDRF_SKIPDEFAULT) return true;
  if (FaderGone(hwnd, f, window)) return true;  // destroyed by the parent: nothing more to draw
  // A parent that answers anything but CDRF_SKIPDEFAULT is not asked again: the flag stays off
  // until QKPCM_SETCUSTOMDRAW sets it, and this paint goes on with the normal drawing.
  f->flags &= ~kFdCustomDraw;
  return false;
}

void FullPaint(tQKFADER* f, HDC dc) {
  if (CustomDraw(f, dc)) return;
  // The parent chooses the background as it does for a static control. A null answer falls back to
  // the button face.
  HBRUSH background = (HBRUSH)SendMessageW(Target(f), WM_CTLCOLORSTATIC, (WPARAM)dc, (LPARAM)f->hwnd);
  if (!background) background = FdBrush(f, COLOR_BTNFACE);
  FillRect(dc, &f->paint, background);
  if (f->flags & kFdWindowless) {
    SetBkColor(dc, FdColour(f, COLOR_WINDOW));
    DrawScale(f, dc, background);
    DrawChannel(f, dc);
    DrawThumbs(f, dc);
    return;
  }
  if (!f->cache) return;
  // The classic channel contains a bar that ends at the thumb, so it changes with each position
  // and has to be drawn anew. The other look's scale and channel do not depend on the position and
  // can come from the cache.
  if (f->flags & kFdClassic) {
    DrawScale(f, dc, background);
    DrawChannel(f, dc);
    DrawThumbs(f, dc);
    return;
  }
  // Copies from the cached background: scale and channel, then each thumb's image.
  HGDIOBJ old = SelectObject(g_fdDc, f->cache);
  const int w = f->control.right - f->control.left, h = f->control.bottom - f->control.top;
  // The copy brings the cached background with it. When neither scale nor channel is shown it is
  // left out, so the parent's own background stays visible.
  if (!(f->flags & kFdNoScale) || !(f->flags & kFdNoChannel))
    BitBlt(dc, f->control.left, f->control.top, w, h, g_fdDc, 0, 0, SRCCOPY);
  if (!(f->flags & (kFdDisabled | kFdNoThumb)))
    for (int c = 0; c < f->channels; ++c) {
      const RECT& t = f->thumb[c].rect;
      BitBlt(dc, t.left, t.top, t.right - t.left, t.bottom - t.top, g_fdDc, f->thumb[c].image.left,
             f->thumb[c].image.top, SRCCOPY);
    }
  SelectObject(g_fdDc, old);
}

// ---- focus caret -----------------------------------------------------------------------------------
void DropCaret(tQKFADER* f) {
  // The caret goes first because it may still be using the bitmap that is deleted next.
  DestroyCaret();
  if (f->caretBitmap) DeleteObject(f->caretBitmap);
  f->caretBitmap = nullptr;
}

void PlaceCaret(tQKFADER* f) {
  // Runs after each paint as well as on focus, so the caret follows the thumb. A fader with custom
  // draw gets none; the focus bit in its draw record takes that place.
  if (!(f->flags & kFdFocus) || (f->flags & kFdCustomDraw)) return;
  if (f->channels == 1 && (f->flags & kFdClassic)) {
    const RECT& t = f->thumb[0].rect;
    // A bitmap handle of 1 asks Windows for a grey caret of the given size, which suits one
    // rectangular thumb. In the other case a bitmap is needed, because a window has one caret and
    // two thumbs may have to blink.
    CreateCaret(f->hwnd, (HBITMAP)1, t.right - t.left - 2 * f->faceInsetX, t.bottom - t.top - 2 * f->faceInsetY);
    SetCaretPos(t.left + f->faceInsetX, t.top + f->faceInsetY);
  } else {
    const int w = f->control.right - f->control.left, h = f->control.bottom - f->control.top;
    if (f->caretBitmap && (f->flags & kFdRebuildCaret)) {
      DeleteObject(f->caretBitmap);
      f->caretBitmap = nullptr;
    }
    // One bit per pixel and as large as the control. A caret is drawn by inverting, so the black
    // ground leaves the screen unchanged and just the faces of the masked channels painted into it
    // can blink.
    if (!f->caretBitmap && w > 0 && h > 0) f->caretBitmap = CreateBitmap(w, h, 1, 1, nullptr);
    f->flags &= ~kFdRebuildCaret;
    if (!f->caretBitmap || !g_fdDc) return;
    HGDIOBJ old = SelectObject(g_fdDc, f->caretBitmap);
    PatBlt(g_fdDc, 0, 0, w, h, BLACKNESS);
    if (!(f->flags & kFdNoThumb))
      for (int c = 0; c < f->channels; ++c) {
        if (!(f->mask & (1u << c))) continue;
        const RECT& t = f->thumb[c].rect;
        RECT face = {t.left + f->faceInsetX - f->control.left, t.top + f->faceInsetY - f->control.top,
                     t.right - f->faceInsetX - f->control.left, t.bottom - f->faceInsetY - f->control.top};
        FillRect(g_fdDc, &face, QkGetUIBrush(10001));
      }
    SelectObject(g_fdDc, old);
    CreateCaret(f->hwnd, f->caretBitmap, 0, 0);
    SetCaretPos(f->control.left, f->control.top);
  }
  // A new caret starts hidden. During a drag it stays so, and EndTracking shows it again.
  if (f->tracking == -1) ShowCaret(f->hwnd);
}

// ---- input ------------------------------------------------------------------------------------------------
bool InRect(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// Answers -1 for nothing, 5 (SB_THUMBTRACK) for a thumb, or the line or page code of the zone. It
// also writes mask and grabbed, so a caller that merely wants to look has to save and restore
// both. The loop runs downwards so that the first channel wins where rectangles overlap.
int HitTest(tQKFADER* f, int x, int y, bool shift) {
  if ((f->flags & (kFdDisabled | kFdNoThumb)) || !InRect(f->control, x, y)) return -1;
  int inThumb = -1;
  for (int c = f->channels - 1; c >= 0; --c)
    if (InRect(f->thumb[c].rect, x, y)) inThumb = c;
  // Either Shift or the press-all flag selects all channels, and both together cancel out, so the
  // flag simply reverses what Shift does.
  if (shift != ((f->flags & kFdPressAll) != 0)) {
    f->mask = AllChannels(f);
    if (inThumb >= 0) {
      f->grabbed = inThumb;
      return 5;
    }
  } else if (inThumb >= 0) {
    f->grabbed = inThumb;
    f->mask = 1u << inThumb;
    if (f->channels == 2 && !(f->flags & kFdNeverBoth)) {
      const int across = Vert(f) ? x : y;
      if ((inThumb == 0 && across > f->thumb[0].centre) || (inThumb == 1 && across <= f->thumb[1].centre))
        f->mask = 3;
    }
    return 5;
  }
  // Off the thumbs the side is judged against the thumb last grabbed. Inside the channel the step
  // is a page, beside it a line.
  const RECT& t = f->thumb[f->grabbed].rect;
  const bool towardsMax = Vert(f) ? y < t.top : x >= t.left;
  if (InRect(f->channel, x, y)) return towardsMax ? SB_PAGEUP : SB_PAGEDOWN;
  return towardsMax ? SB_LINEUP : SB_LINEDOWN;
}

// Tests the point again on each timer tick, so stepping stops once the pointer leaves the zone or
// the thumb arrives beneath it. With QKFS_NOTIFY the fader moves itself before it reports; without
// it the report alone goes out and the owner does the move, for which Fader_DefScrollProc is
// there.
void ZoneStep(tQKFADER* f, int x, int y) {
  if (HitTest(f, x, y, GetKeyState(VK_SHIFT) < 0) != f->tracking) return;
  if (f->style & QKFS_NOTIFY) StepMasked(f, f->tracking);
  Report(f, f->tracking);
}

void BeginTracking(tQKFADER* f, int x, int y, bool shift) {
  if (f->flags & kFdNoThumb) return;
  const int hit = HitTest(f, x, y, shift);
  if (hit < 0) return;
  // The starting positions serve twice: DragTo adds its distance to them, and Escape puts them
  // back.
  f->saved[0] = f->pos[0];
  f->saved[1] = f->pos[1];
  if (hit == 5) {
    const int px = ValueToPixel(f, f->pos[f->grabbed]);
    // Remembers how far the thumb's centre is from the pointer, so the thumb does not jump on the
    // press. Pressed at 112 with the centre at 109 the offset is -3, and a pointer at 122 asks for
    // 119.
    f->dragOffsetX = px - x;
    f->dragOffsetY = px - y;
  }
  f->lastX = x;
  f->lastY = y;
  f->lastTime = (DWORD)GetMessageTime();
  f->moved = FALSE;
  HideCaret(f->hwnd);
  SetCapture(f->hwnd);
  f->tracking = hit;
  // The timer starts after this report because the fader window may no longer exist by then.
  if (!Report(f, QKSB_BEGINTRACK)) return;
  if (hit != 5) {
    f->timer = SetTimer(f->hwnd, QKFADER_TIMER, 250, nullptr);
    ZoneStep(f, x, y);
  }
}

void EndTracking(tQKFADER* f) {
  // Does the closing work just once, while the fader still holds the capture; a button-up without
  // a drag goes straight to the command. A thumb drag reports its final position first, and each
  // kind of drag reports the end of scrolling. The tracking code is cleared after the reports.
  if (GetCapture() == f->hwnd) {
    const int was = f->tracking;
    ReleaseCapture();
    f->flags &= ~(kFdFineAsked | kFdFine);
    if (was == 5 && !Report(f, SB_THUMBPOSITION)) return;
    if (f->timer) KillTimer(f->hwnd, QKFADER_TIMER);
    f->timer = 0;
    if (!Report(f, SB_ENDSCROLL)) return;
    ShowCaret(f->hwnd);
    f->tracking = -1;
    Repaint(f);
  }
  Command(f, QKCN_BUTTONUP);
}

void DragTo(tQKFADER* f, int x, int y, WPARAM keys) {
  if (f->flags & kFdIgnoreMove) return;
  const bool fine = (keys & (MK_CONTROL | MK_RBUTTON)) != 0;
  if (fine)
    f->flags |= kFdFineAsked;
  else
    f->flags &= ~kFdFineAsked;
  const bool vert = Vert(f);
  bool changed = false;
  if (fine) {
    f->flags |= kFdFine;
    const int d = vert ? y - f->lastY : x - f->lastX;
    // Half speed in value units, rounded away from zero so that even one pixel has an effect: 1
    // and 2 pixels give 1, 3 give 2, and -3 give -2. The sign turns for a vertical fader because y
    // grows downwards while the value grows upwards.
    int step = d >= 0 ? (d + 1) / 2 : (d - 1) / 2;
    if (vert) step = -step;
    const int before = f->pos[f->grabbed];
    int values[2];
    for (int c = 0; c < f->channels; ++c) values[c] = f->pos[c] + step;
    for (int c = 0; c < f->channels; ++c)
      if (f->mask & (1u << c)) {
        const int v = Clamp(f, values[c]);
        if (v != f->pos[c]) changed = true;
        f->pos[c] = v;
      }
    f->lastX = x;
    f->lastY = y;
    if (f->pos[f->grabbed] != before) {
      // The pointer keeps its distance from the thumb centre.
      const int px = ValueToPixel(f, f->pos[f->grabbed]);
      POINT pt = {x, y};
      if (vert)
        pt.y = px - f->dragOffsetY;
      else
        pt.x = px - f->dragOffsetX;
      // Stored before the pointer is moved, so the mouse message the move brings about shows a
      // distance of zero and causes no further step.
      f->lastX = pt.x;
      f->lastY = pt.y;
      ClientToScreen(f->hwnd, &pt);
      f->flags |= kFdIgnoreMove;
      SetCursorPos(pt.x, pt.y);
      f->flags &= ~kFdIgnoreMove;
    }
  } else {
    f->flags &= ~kFdFine;
    const int value = PixelToValue(f, x + f->dragOffsetX, y + f->dragOffsetY);
    // The distance is counted from the start of the drag for all masked channels, so one that was
    // stopped at an end finds its old spacing again. From 90 and 50, a distance of 20 gives 100
    // and 70, and going back to 5 gives 95 and 55.
    const int delta = value - f->saved[f->grabbed];
    for (int c = 0; c < f->channels; ++c)
      if (f->mask & (1u << c)) {
        const int v = Clamp(f, (int)((long long)f->saved[c] + delta));
        if (v != f->pos[c]) changed = true;
        f->pos[c] = v;
      }
    f->lastX = x;
    f->lastY = y;
  }
  f->lastTime = (DWORD)GetMessageTime();
  // The first move of a drag is reported even when the value has not changed; later ones have to
  // change a channel.
  if (!f->moved || changed) {
    f->moved = TRUE;
    RecomputeThumbs(f);
    Repaint(f);
    Report(f, SB_THUMBTRACK);
  }
}

void DoubleClick(tQKFADER* f, int x, int y, WPARAM keys) {
  if (HitTest(f, x, y, (keys & MK_SHIFT) != 0) != 5) return;
  DWORD mask = f->mask;
  // A single channel, or both grabbed together, returns to the default. One thumb of a pair
  // instead pulls the other to its own position: with 30 and 70, a double click on the first sets
  // both to 30, and the report names both channels.
  if (f->channels == 1 || f->mask == 3) {
    SetMasked(f, f->defaultPos, f->mask);
  } else {
    const int other = 1 - f->grabbed;
    SetMasked(f, f->pos[f->grabbed], 1u << other);
    mask = 3;
  }
  Repaint(f);
  Report(f, SB_THUMBPOSITION, mask);
}

// Has to list the same keys as the switch in KeyDown, since the release of each one is reported as
// the end of its scrolling.
bool IsStepKey(WPARAM vk) {
  switch (vk) {
    case VK_PRIOR:
    case VK_NEXT:
    case VK_END:
    case VK_HOME:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
    case VK_F3:
    case VK_F9: return true;
    default: return false;
  }
}

void KeyDown(tQKFADER* f, WPARAM vk, LPARAM lp) {
  if (f->flags & (kFdDisabled | kFdNoThumb)) return;
  if (GetCapture() == f->hwnd) {
    // During a drag every key but Escape is dropped. Escape restores all channels to where the
    // drag began, with mask 0, and then ends the drag normally, so the owner is told the restored
    // position.
    if (vk != VK_ESCAPE) return;
    const int values[2] = {f->saved[0], f->saved[1]};
    MoveChannels(f, values, 0, false, true);
    EndTracking(f);
    return;
  }
  // The number pad's digits and its middle key are swallowed here and do not reach the parent as a
  // key notification.
  if (vk == VK_CLEAR || (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9)) return;
  int code = -1;
  switch (vk) {
    case VK_PRIOR: code = SB_PAGEUP; break;
    case VK_NEXT: code = SB_PAGEDOWN; break;
    case VK_HOME: code = SB_TOP; break;
    case VK_END: code = SB_BOTTOM; break;
    case VK_LEFT:
    case VK_DOWN:
    case VK_F3: code = SB_LINEDOWN; break;
    case VK_UP:
    case VK_RIGHT:
    case VK_F9: code = SB_LINEUP; break;
    default: break;
  }
  if (code >= 0) {
    if (f->style & QKFS_NOTIFY) StepMasked(f, code);
    Report(f, code);
    return;
  }
  if (vk >= '0' && vk <= '9') {
    if (f->tracking != -1) return;
    const int digit = (int)(vk - '0');
    // Digit keys go to tenths of the range: on -720 to 120, key 3 gives -720 + 252 = -468. The
    // largest, 9, stops at nine tenths, so the maximum takes Home.
    SetMasked(f, f->minimum + Trunc(((double)f->maximum - f->minimum) * digit / 10.0), f->mask);
    Repaint(f);
    Report(f, SB_THUMBPOSITION);
    return;
  }
  if ((f->style & QKFS_NOTIFY) && (vk == 'B' || vk == 'C' || vk == 'G' || vk == 'S' || vk == 'L' || vk == 'R')) {
    if (f->channels == 2) {
      // On a stereo fader these letters choose which channels the following keys move, and the
      // repaint lets the caret show the choice. A fader with one channel swallows them without
      // effect.
      f->mask = vk == 'L' ? 1u : vk == 'R' ? 2u : 3u;
      f->grabbed = vk == 'R' ? 1 : 0;
      Repaint(f);
    }
    return;
  }
  qk::SendKeyNotify(Target(f), f->hwnd, f->id, vk, lp);
}

void Wheel(tQKFADER* f, WPARAM wp) {
  if (f->flags & (kFdDisabled | kFdNoThumb)) return;
  const int step = (LOWORD(wp) & MK_CONTROL) ? g_fdWheelFineStep : g_fdWheelStep;
  const int delta = (short)HIWORD(wp);
  // A finer wheel sends less than 120 at a time, so the move is scaled but made at least one unit:
  // a step of 10 with a delta of 30 gives 2, and a step of 1 with the same delta gives 1 instead
  // of 0. Remainders are not carried over to the next message.
  const int n = step * delta;
  int move = n / 120;
  if (std::abs(delta) * step < 120) move = n > 0 ? 1 : n < 0 ? -1 : 0;
  int values[2];
  for (int c = 0; c < f->channels; ++c) values[c] = (int)((long long)f->pos[c] + move);
  MoveChannels(f, values, f->mask, true, true);
  Repaint(f);
  Report(f, SB_THUMBPOSITION);
}

void SetFocusState(tQKFADER* f, bool focus) {
  if (focus) {
    f->flags |= kFdFocus;
    if (!Command(f, QKCN_SETFOCUS)) return;
    if (g_fdJoy.host && g_fdJoy.host->claimed != f && (f->flags & kFdJoyAxes)) {
      g_fdJoy.host->claimed = f;
      FeedBack(f, 5000);
    }
    if (f->flags & kFdCustomDraw)
      InvalidateRect(f->hwnd, &f->paint, FALSE);
    else
      PlaceCaret(f);
  } else {
    f->flags &= ~kFdFocus;
    // A window tells its parent with NM_KILLFOCUS, an instance with the command code. Either call
    // may run code that destroys the fader, so nothing is read from it until that has been
    // checked.
    if (f->flags & kFdWindow) {
      const HWND hwnd = f->hwnd;
      NMHDR nm = {hwnd, f->id, NM_KILLFOCUS};
      SendMessageW(Target(f), WM_NOTIFY, f->id, (LPARAM)&nm);
      if (FaderGone(hwnd, f, true)) return;
    } else if (!Command(f, QKCN_KILLFOCUS)) {
      return;
    }
    if (f->flags & kFdCustomDraw)
      InvalidateRect(f->hwnd, &f->paint, FALSE);
    else
      DropCaret(f);
  }
}

void SetCursorForPoint(tQKFADER* f) {
  POINT pt;
  GetCursorPos(&pt);
  ScreenToClient(f->hwnd, &pt);
  // HitTest writes the channel choice, but hovering must not change what the keys will move, so
  // both fields are put back before the cursor is set.
  const DWORD mask = f->mask;
  const int grabbed = f->grabbed;
  HCURSOR cursor = g_fdArrow;
  if (f->channels == 2 && HitTest(f, pt.x, pt.y, GetKeyState(VK_SHIFT) < 0) == 5)
    cursor = f->mask == 1 ? g_fdCursorFirst : f->mask == 2 ? g_fdCursorSecond : g_fdArrow;
  f->mask = mask;
  f->grabbed = grabbed;
  SetCursor(cursor);
}

bool OverThumb(tQKFADER* f) {
  POINT pt;
  GetCursorPos(&pt);
  ScreenToClient(f->hwnd, &pt);
  if (f->flags & (kFdDisabled | kFdNoThumb)) return false;
  for (int c = 0; c < f->channels; ++c)
    if (InRect(f->thumb[c].rect, pt.x, pt.y)) return true;
  return false;
}

// ---- style and range -------------------------------------------------------------------------------------
void StyleUpdate(tQKFADER* f, bool layout) {
  f->flags &= ~(kFdDisabled | kFdVert | kFdCentreFill | kFdStereo | kFdTaper);
  if (f->style & WS_DISABLED) f->flags |= kFdDisabled;
  if (f->style & QKFS_VERT) f->flags |= kFdVert;
  if (f->style & QKFS_OLDSCALE) {
    f->style = (f->style & ~QKFS_OLDSCALE) | QKFS_SCALE;
    if (f->style & QKFS_NOCHANNEL) f->flags |= kFdCentreFill;
  }
  switch (f->style & QKFS_TYPEMASK) {
    case QKFS_CENTREFILL: f->flags |= kFdCentreFill; break;
    case QKFS_STEREO: f->flags |= kFdStereo; break;
    case QKFS_TAPER: f->flags |= kFdTaper; break;
    case QKFS_STEREOTAPER: f->flags |= kFdStereo | kFdTaper; break;
    default: break;
  }
  // Two positions do not fit into a plain scroll message, so a stereo fader is forced to use
  // notifications. Going back to one channel also resets the mask and the grabbed thumb, which
  // could otherwise still name the second.
  if (f->flags & kFdStereo) {
    f->channels = 2;
    f->style |= QKFS_NOTIFY;
  } else {
    f->channels = 1;
    f->mask = 1;
    f->grabbed = 0;
  }
  if (!layout) return;
  // Layout places the thumbs with these constants, so they have to be up to date first.
  if (f->flags & kFdTaper) TaperConstants(f);
  Layout(f);
}

void RangeUpdate(tQKFADER* f, WPARAM redraw) {
  // Each change of range picks a new default, so a caller's own default has to be set afterwards.
  // The range -50 to 50 gives 0, -100 to 0 gives -100, and 0 to 100 gives 50.
  if (f->minimum < 0 && f->maximum > 0)
    f->defaultPos = 0;
  else if (f->minimum < 0 && f->maximum == 0)
    f->defaultPos = f->minimum;
  else
    f->defaultPos = (int)(((long long)f->minimum + f->maximum) / 2);
  if (f->flags & kFdTaper) TaperConstants(f);
  if ((long long)f->trackLength >= (long long)f->maximum - f->minimum)
    f->flags |= kFdPixelStep;
  else
    f->flags &= ~kFdPixelStep;
  f->defaultPos = Clamp(f, f->defaultPos);
  // Both slots are clamped even with one channel in use, so a later switch to stereo finds a valid
  // second position.
  for (int c = 0; c < 2; ++c) f->pos[c] = Clamp(f, f->pos[c]);
  RecomputeThumbs(f);
  if (redraw) Repaint(f);
}

void Create(tQKFADER* f, HWND window, const CREATESTRUCTW* cs, QKFADERSCROLLPROC proc, float scale) {
  // Each Create has to be matched by exactly one Release, or the shared DC is deleted too early or
  // kept for good.
  if (g_fdCount++ == 0) {
    g_fdDc = CreateCompatibleDC(nullptr);
    g_fdArrow = QkGetUICursor(32512);
    g_fdCursorFirst = QkGetUICursor(27);
    g_fdCursorSecond = QkGetUICursor(28);
    g_fdWheelStep = 10;
    g_fdWheelFineStep = 1;
  }
  f->hwnd = window;
  f->style = (DWORD)cs->style;
  f->id = (UINT)(UINT_PTR)cs->hMenu;
  f->flags = 0;
  // FaderInst_Init passes the owner both as the window and as the parent, which is how an instance
  // is told from a fader window here.
  const bool windowless = window == cs->hwndParent;
  if (windowless) f->flags |= kFdWindowless;
  f->context = (LONG_PTR)cs->lpCreateParams;
  f->proc = proc;
  f->owner = GetParent(window) != cs->hwndParent ? cs->hwndParent : nullptr;
  StyleUpdate(f, false);
  if (f->style & QKFS_COMMANDS) f->flags |= kFdCommands;
  f->flags &= ~kFdCustomDraw;
  f->flags |= kFdClassic;
  f->minimum = 0;
  f->maximum = 100;
  f->defaultPos = 50;
  f->pos[0] = f->pos[1] = 50;
  f->saved[0] = f->saved[1] = 50;
  f->lineStep = 1;
  f->pageStep = 10;
  f->mask = AllChannels(f);
  f->grabbed = 0;
  f->tracking = -1;
  TaperConstants(f);
  f->control = windowless ? RECT{0, 0, cs->cx, cs->cy} : RECT{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy};
  f->scale = scale;
  f->caretBitmap = f->cache = nullptr;
  f->ticks = nullptr;
  f->tickCount = 13;
  if (QkIsHighColorDisplay()) f->flags |= kFdHighColour;
  if (!windowless) f->flags |= kFdWindow;
  Layout(f);
}

// Frees what the fader made itself, not the tQKFADER memory. The thumb bitmap, mask, image lists
// and tick table stay with the caller who supplied them.
void Release(tQKFADER* f) {
  if (f->caretBitmap) DeleteObject(f->caretBitmap);
  f->caretBitmap = nullptr;
  DeleteCache(f);
  if (g_fdCount > 0 && --g_fdCount == 0) {
    if (g_fdDc) DeleteDC(g_fdDc);
    g_fdDc = nullptr;
  }
}

void SetStyle(tQKFADER* f, DWORD style) {
  f->style = style;
  StyleUpdate(f, true);
  Repaint(f);
}

LRESULT Private(tQKFADER* f, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case QKPCM_GETPOS: return f->pos[0];
    case QKPCM_GETMIN: return f->minimum;
    case QKPCM_GETMAX: return f->maximum;
    case QKPCM_SETRANGE:
      // Both ends come packed into one parameter as signed 16-bit numbers, so this message reaches
      // from -32768 to 32767. QKPCM_SETMIN and QKPCM_SETMAX take full ints.
      f->minimum = (short)LOWORD(lp);
      f->maximum = (short)HIWORD(lp);
      RangeUpdate(f, wp);
      return 0;
    case QKPCM_SETMIN:
      f->minimum = (int)lp;
      RangeUpdate(f, wp);
      return 0;
    case QKPCM_SETMAX:
      f->maximum = (int)lp;
      RangeUpdate(f, wp);
      return 0;
    case QKPCM_SETPOS: {
      const int values[2] = {(int)lp, (int)lp};
      // Moves the first channel alone and does not clamp, so the sender has to stay within the
      // range; the default scroll procedures clamp before they send.
      MoveChannels(f, values, 1, false, wp != 0);
      return f->pos[0];
    }
    case QKPCM_SETDEFAULT: f->defaultPos = Clamp(f, (int)lp); return f->defaultPos;
    case QKPCM_SETCUSTOMDRAW: {
      const LRESULT was = (f->flags & kFdCustomDraw) ? 1 : 0;
      if (lp)
        f->flags |= kFdCustomDraw;
      else
        f->flags &= ~kFdCustomDraw;
      return was;
    }
    case QKPCM_SETCONTEXT: f->context = (LONG_PTR)lp; return 0;
    case QKPCM_GETCONTEXT: return (LRESULT)f->context;
    case QKFM_SETALL: {
      const auto* s = reinterpret_cast<const QKFADERSETTINGS*>(lp);
      if (!s) return 0;
      f->minimum = s->minimum;
      f->maximum = s->maximum;
      f->defaultPos = Clamp(f, s->defaultPos);
      f->lineStep = s->lineStep;
      // A page step of 0 asks for a tenth of the range, rounded and at least 1: 0 to 100 gives 10,
      // and -720 to 120 gives 845 / 10 = 84.
      const int page = (int)(((long long)s->maximum - s->minimum + 5) / 10);
      f->pageStep = s->pageStep ? s->pageStep : (page < 1 ? 1 : page);
      f->style = (f->style & ~s->styleMask) | (s->styleValue & s->styleMask);
      // Comes before the positions because it settles the number of channels, which decides how
      // many entries are read from the caller's array.
      StyleUpdate(f, true);
      if (s->positions)
        for (int c = 0; c < f->channels; ++c) f->pos[c] = Clamp(f, s->positions[c]);
      RecomputeThumbs(f);
      Repaint(f);
      return 0;
    }
    case QKFM_SETCHANNELMASK: {
      // Bits of channels the fader does not have are dropped, and an empty choice becomes the
      // first channel, so the keys have something to move.
      DWORD mask = (DWORD)lp & AllChannels(f);
      if (!mask) mask = 1;
      f->mask = mask;
      f->grabbed = (mask & 1) ? 0 : 1;
      return 0;
    }
    case QKFM_SETCHANNELPOS: {
      // Channels count from 1 here, and 0 means that lp points to an array with one value for each
      // channel. The low word asks for the redraw.
      const int channel = HIWORD(wp);
      const bool redraw = LOWORD(wp) != 0;
      if (channel) {
        if (channel > f->channels) return 0;
        const int values[2] = {(int)lp, (int)lp};
        MoveChannels(f, values, 1u << (channel - 1), false, redraw);
        return f->pos[channel - 1];
      }
      if (const int* values = reinterpret_cast<const int*>(lp)) MoveChannels(f, values, 0, false, redraw);
      return 0;
    }
    case QKFM_GETCHANNELPOS: {
      const int channel = HIWORD(wp);
      if (channel) return channel <= f->channels ? f->pos[channel - 1] : 0;
      if (int* out = reinterpret_cast<int*>(lp))
        for (int c = 0; c < f->channels; ++c) out[c] = f->pos[c];
      return 0;
    }
    case QKFM_SETPRESSALL:
      f->flags = (lp & 1) ? (f->flags | kFdPressAll) : (f->flags & ~kFdPressAll);
      return 0;
    case QKFM_GETPRESSALL: return (f->flags & kFdPressAll) ? 1 : 0;
    case QKFM_SETNEVERBOTH:
      f->flags = (lp & 1) ? (f->flags | kFdNeverBoth) : (f->flags & ~kFdNeverBoth);
      return 0;
    case QKFM_GETNEVERBOTH: return (f->flags & kFdNeverBoth) ? 1 : 0;
    case QKFM_SETIMAGELISTS:
      return FaderInst_SetThumbImageList(f, reinterpret_cast<const HIMAGELIST*>(wp), reinterpret_cast<const SIZE*>(lp));
    case QKFM_GETSTYLE: return f->style & 0xFFFF;
    case QKFM_SETSTYLEBITS:
      SetStyle(f, lp ? (f->style | LOWORD(wp)) : (f->style & ~(DWORD)LOWORD(wp)));
      return f->style & 0xFFFF;
    case QKFM_SETTICKS: {
      const int* previous = f->ticks;
      // Just the pointer is kept, so the caller's table must stay valid until another one, or null
      // for the built-in ticks, takes its place.
      f->ticks = reinterpret_cast<const int*>(lp);
      f->tickCount = f->ticks ? (int)wp : 13;
      if (f->tickCount < 0) f->tickCount = 0;
      return (LRESULT)previous;
    }
    case QKFM_GETTICKS:
      if (UINT* count = reinterpret_cast<UINT*>(lp)) *count = (UINT)f->tickCount;
      return (LRESULT)f->ticks;
    case QKFM_CHANGESTYLE:
      SetStyle(f, (f->style & ~(DWORD)LOWORD(lp)) | LOWORD(wp));
      return f->style & 0xFFFF;
    case QKFM_SETSTEREO:
      if (lp) {
        f->flags |= kFdStereo;
      } else {
        f->flags &= ~kFdStereo;
      }
      Layout(f);
      Repaint(f);
      return (f->flags & kFdStereo) ? 1 : 0;
    default: return 0;
  }
}

// The messages a window and an instance handle alike; handled says whether it was one of them.
LRESULT Common(tQKFADER* f, UINT msg, WPARAM wp, LPARAM lp, bool& handled) {
  handled = true;
  const int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
  switch (msg) {
    case WM_SETFOCUS: SetFocusState(f, true); return 0;
    case WM_KILLFOCUS: SetFocusState(f, false); return 0;
    case WM_ENABLE:
      f->flags = wp ? (f->flags & ~kFdDisabled) : (f->flags | kFdDisabled);
      Repaint(f);
      return 0;
    case WM_CANCELMODE: EndTracking(f); return 0;
    case WM_KEYDOWN: KeyDown(f, wp, lp); return 0;
    case WM_KEYUP:
      if (!(f->flags & (kFdDisabled | kFdNoThumb)) && IsStepKey(wp) && GetCapture() != f->hwnd)
        Report(f, SB_ENDSCROLL);
      return 0;
    case WM_TIMER:
      // The timer repeats the line and page codes 0 to 3; a thumb drag has code 5 and is driven by
      // mouse moves instead.
      if (wp == QKFADER_TIMER && f->tracking >= 0 && f->tracking <= 3) {
        POINT pt;
        GetCursorPos(&pt);
        ScreenToClient(f->hwnd, &pt);
        ZoneStep(f, pt.x, pt.y);
      }
      return 0;
    case WM_MOUSEMOVE:
      if (f->tracking == 5 && GetCapture() == f->hwnd) DragTo(f, x, y, wp);
      return 0;
    case WM_LBUTTONDBLCLK:
      // A probe whose channel choice is undone again. Off the thumbs the double click falls
      // through and counts as one more press, so quick clicks in a zone each make their step.
      if (!(f->flags & (kFdDisabled | kFdNoThumb))) {
        const DWORD mask = f->mask;
        const int grabbed = f->grabbed;
        const bool onThumb = HitTest(f, x, y, (wp & MK_SHIFT) != 0) == 5;
        f->mask = mask;
        f->grabbed = grabbed;
        if (onThumb) {
          DoubleClick(f, x, y, wp);
          return 0;
        }
      }
      [[fallthrough]];
    case WM_LBUTTONDOWN:
      if (!(f->style & QKFS_NOFOCUS)) {
        const HWND hwnd = f->hwnd;
        const bool window = (f->flags & kFdWindow) != 0;
        SetFocus(hwnd);
        if (FaderGone(hwnd, f, window)) return 0;
      }
      // With the right button already down a left press starts nothing. The other order, right
      // pressed during a left drag, switches that drag to fine movement.
      if (wp & MK_RBUTTON) return 0;
      if (!Command(f, QKCN_BUTTONDOWN)) return 0;
      BeginTracking(f, x, y, (wp & MK_SHIFT) != 0);
      return 0;
    case WM_LBUTTONUP: EndTracking(f); return 0;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
      f->flags = (wp & MK_LBUTTON) ? (f->flags | kFdRightDown) : (f->flags & ~kFdRightDown);
      return 0;
    case WM_MOUSEWHEEL: Wheel(f, wp); return 105;
    default: break;
  }
  // Tested before the private range so that the controller messages win should the two overlap.
  // Private takes everything else from WM_USER to 0x7FFF, and unknown messages there are answered
  // with 0 instead of going to the default procedure.
  if (msg >= QKJOY_SETHOST && msg <= QKJOY_REFRESH) return Joystick(f, msg, wp, lp);
  if (msg >= WM_USER && msg <= 0x7FFF) return Private(f, msg, wp, lp);
  handled = false;
  return 0;
}

void PaintWindow(HWND hwnd, tQKFADER* f) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  const RECT p = f->paint;  // a copy: the parent may destroy the fader while it draws
  const int w = p.right - p.left, h = p.bottom - p.top;
  // Draws into a bitmap and copies it in one go to avoid flicker, or straight onto the window when
  // the bitmap cannot be had. The moved origin lets FullPaint use the same coordinates in both
  // cases.
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bits = mem && w > 0 && h > 0 ? CreateCompatibleBitmap(dc, w, h) : nullptr;
  if (mem && bits) {
    HGDIOBJ old = SelectObject(mem, bits);
    SetViewportOrgEx(mem, -p.left, -p.top, nullptr);
    FullPaint(f, mem);
    SetViewportOrgEx(mem, 0, 0, nullptr);
    BitBlt(dc, p.left, p.top, w, h, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
  } else {
    FullPaint(f, dc);
  }
  if (bits) DeleteObject(bits);
  if (mem) DeleteDC(mem);
  EndPaint(hwnd, &ps);
  if (!FaderGone(hwnd, f, true)) PlaceCaret(f);
}

LRESULT CALLBACK FaderProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  tQKFADER* f = FaderOf(hwnd);
  if (msg == WM_CREATE) {
    if (f) return 0;
    // The memory is zeroed, and Create relies on that for the fields it does not set itself, such
    // as the image lists, the thumb bitmap and the timer. Messages that arrive before this point
    // go to the default procedure.
    f = static_cast<tQKFADER*>(LocalAlloc(LPTR, sizeof(tQKFADER)));
    if (!f) return -1;
    SetWindowLongPtrW(hwnd, 0, (LONG_PTR)f);
    Create(f, hwnd, reinterpret_cast<const CREATESTRUCTW*>(lp), FaderWindowScroll, 1.0f);
    return 0;
  }
  if (!f) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      // Capture, timer and controller claim are given up while the state still exists. The
      // window's slot is cleared before the memory is freed, so a later message finds null and not
      // a dead pointer.
      if (GetCapture() == hwnd) ReleaseCapture();
      if (f->timer) KillTimer(hwnd, QKFADER_TIMER);
      if (g_fdJoy.host && g_fdJoy.host->claimed == f) g_fdJoy.host->claimed = nullptr;
      Release(f);
      SetWindowLongPtrW(hwnd, 0, 0);
      LocalFree(f);
      return 0;
    case WM_SIZE:
      GetClientRect(hwnd, &f->control);
      Layout(f);
      return 0;
    case WM_PAINT: PaintWindow(hwnd, f); return 0;
    case WM_ERASEBKGND: return 0;
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
      f->flags = QkIsHighColorDisplay() ? (f->flags | kFdHighColour) : (f->flags & ~kFdHighColour);
      // The cache holds pixels in the old colours and has to be drawn again before the repaint
      // copies from it.
      RebuildCache(f);
      RecomputeThumbs(f);
      Repaint(f);
      return 0;
    case WM_SETCURSOR:
      if ((HWND)wp == hwnd && OverThumb(f)) {
        SetCursorForPoint(f);
        return TRUE;
      }
      return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_CONTEXTMENU:
      if (f->tracking != -1) return 0;
      return DefWindowProcW(hwnd, msg, wp, lp);
    // During a drag all keys are wanted, so that Escape cancels the drag and does not reach the
    // dialog.
    case WM_GETDLGCODE: return GetCapture() == hwnd ? DLGC_WANTALLKEYS : (DLGC_WANTARROWS | DLGC_WANTCHARS);
    case WM_RBUTTONUP:
      // The right button was used for fine movement in a drag, so its release is swallowed; the
      // default procedure would turn it into a context menu.
      if (f->flags & kFdRightDown) {
        f->flags &= ~kFdRightDown;
        return 0;
      }
      return DefWindowProcW(hwnd, msg, wp, lp);
    default: break;
  }
  bool handled;
  const LRESULT r = Common(f, msg, wp, lp, handled);
  return handled ? r : DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

QK_API BOOL FaderInitialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW wc = {};
  // CS_DBLCLKS is needed for the double-click messages handled in Common, and CS_GLOBALCLASS lets
  // other modules of the process create the class.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = FaderProc;
  // Room for the state pointer at offset 0, enough for a 64-bit one.
  wc.cbWndExtra = 8;
  wc.hInstance = instance;
  wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

QK_API BOOL FaderTerminate(HINSTANCE instance, LPCWSTR className) { return UnregisterClassW(className, instance); }

QK_API UINT FaderInst_GetSize() { return sizeof(tQKFADER); }

QK_API void FaderInst_GetMinSize(tQKFADER* f, SIZE* size) {
  if (!f || !size) return;
  const float S = f->scale;
  const bool classic = (f->flags & kFdClassic) != 0;
  const int T = classic ? Floor(18 * S) : Floor(20 * S), k = classic ? 1 : 2;
  int cross = classic ? Floor(3 * S) : Floor(8 * S);
  if (f->channels == 2 && Floor(14 * S) > cross) cross = Floor(14 * S);
  // Matches the limit in Layout: 18 + 2 x (9 - 1) = 34 in the classic look and 20 + 2 x (10 - 2) =
  // 36 in the other, both at scale 1.
  const int travel = T + 2 * (T / 2 - k);
  if (classic) f->thumbLength = Floor(18 * S);
  *size = Vert(f) ? SIZE{cross, travel} : SIZE{travel, cross};
}

QK_API BOOL FaderInst_Init(tQKFADER* f, DWORD style, const RECT* rect, HWND owner, UINT id, QKFADERSCROLLPROC proc,
                           LONG_PTR context, float scale) {
  // The host supplies the memory, of the size FaderInst_GetSize answers, and has to zero it first:
  // Create leaves the image lists and the thumb bitmap untouched, and Layout reads them at once.
  if (!f || !rect) return FALSE;
  CREATESTRUCTW cs = {};
  cs.lpCreateParams = (LPVOID)context;
  cs.hMenu = (HMENU)(UINT_PTR)id;
  cs.hwndParent = owner;
  cs.x = rect->left;
  cs.y = rect->top;
  cs.cx = rect->right - rect->left;
  cs.cy = rect->bottom - rect->top;
  cs.style = (LONG)style;
  Create(f, owner, &cs, proc, scale);
  return TRUE;
}

QK_API void FaderInst_Deinit(tQKFADER* f) {
  if (!f) return;
  // The host record must not go on pointing at memory that its owner is about to reuse. The memory
  // itself is not freed here.
  if (g_fdJoy.host && g_fdJoy.host->claimed == f) g_fdJoy.host->claimed = nullptr;
  Release(f);
}

QK_API void FaderInst_SetId(tQKFADER* f, UINT id) {
  if (f) f->id = id;
}

QK_API void FaderInst_SetScrollProc(tQKFADER* f, QKFADERSCROLLPROC proc, LONG_PTR context) {
  if (!f) return;
  f->proc = proc;
  f->context = context;
}

QK_API void FaderInst_SetOwnerHwnd(tQKFADER* f, HWND owner) {
  if (!f || !(f->flags & kFdWindowless)) return;
  f->hwnd = owner;
  f->owner = owner;
}

// Lays the fader out at its new place without invalidating anything, so the host has to repaint
// both the old and the new area.
QK_API void FaderInst_Move(tQKFADER* f, const RECT* rect) {
  if (!f || !rect) return;
  f->control = *rect;
  Layout(f);
}

QK_API void FaderInst_Draw(tQKFADER* f, HDC dc) {
  if (!f || !dc) return;
  // Leaves the background to the caller: it is neither filled nor asked for, and the null brush
  // keeps DrawScale from drawing its closing line.
  DrawScale(f, dc, (HBRUSH)GetStockObject(NULL_BRUSH));
  DrawChannel(f, dc);
  DrawThumbs(f, dc);
}

QK_API void FaderInst_DrawThumb(tQKFADER* f, HDC dc) {
  if (f && dc) DrawThumbs(f, dc);
}

QK_API HBITMAP FaderInst_SetThumbBitmap(tQKFADER* f, HBITMAP bitmap, HBITMAP mask) {
  if (!f) return nullptr;
  HBITMAP previous = f->thumbBitmap;
  f->thumbBitmap = bitmap;
  f->thumbMask = mask;
  BITMAP bm = {};
  if (bitmap && GetObjectW(bitmap, sizeof bm, &bm)) {
    // The length is taken along the travel axis. The thumb rectangles follow when Layout next
    // runs, as it does in FaderInst_Move. The bitmaps stay the caller's, who gets the previous one
    // back.
    f->thumbLength = Vert(f) ? bm.bmHeight : bm.bmWidth;
    f->flags &= ~kFdClassic;
  } else {
    f->thumbLength = Floor(20 * f->scale);
  }
  return previous;
}

QK_API BOOL FaderInst_SetThumbImageList(tQKFADER* f, const HIMAGELIST lists[3], const SIZE sizes[2]) {
  if (!f || !lists || !sizes) return FALSE;
  if (lists[0] == f->lists[0] && lists[1] == f->lists[1] && lists[2] == f->lists[2]) return TRUE;
  for (int i = 0; i < 3; ++i) f->lists[i] = lists[i];
  f->listSizes[0] = sizes[0];
  f->listSizes[1] = sizes[1];
  f->thumbLength = Vert(f) ? sizes[0].cy : sizes[1].cx;
  InvalidateRect(f->hwnd, &f->control, TRUE);
  return TRUE;
}

QK_API BOOL FaderInst_IsStereo(tQKFADER* f) { return f && (f->flags & kFdStereo) ? 1 : 0; }

QK_API LRESULT FaderInst_Message(tQKFADER* f, UINT msg, WPARAM wp, LPARAM lp) {
  if (!f) return 0;
  switch (msg) {
    case WM_ERASEBKGND:
      // An instance paints completely here, on the DC that comes with the message, and then sets
      // the caret. The answer 0 tells the host that the rest of its background has not been
      // erased.
      if (HDC dc = (HDC)wp) {
        FullPaint(f, dc);
        PlaceCaret(f);
      }
      return 0;
    case WM_SETCURSOR:
      if (OverThumb(f)) {
        SetCursorForPoint(f);
        return TRUE;
      }
      return 0;
    case WM_CONTEXTMENU:
    case WM_GETDLGCODE:
    case WM_RBUTTONUP: return 0;
    default: break;
  }
  bool handled;
  const LRESULT r = Common(f, msg, wp, lp, handled);
  return handled ? r : 0;
}

QK_API LRESULT FaderInst_DefScrollProc(tQKFADER* f, UINT code, LONG_PTR, int lineStep, int pageStep) {
  if (!f) return 0;
  const bool ctrl = CtrlDown();
  int page = pageStep;
  if (!page) {
    page = (int)(((long long)f->maximum - f->minimum + 5) / 10);
    if (page < 1) page = 1;
  }
  if (ctrl) page *= 10;
  const int v = StepValue((int)code, f->pos[0], f->minimum, f->maximum, lineStep, page, ctrl);
  // Moves the first channel alone. Codes without a step, such as the thumb codes, leave the
  // position as it is.
  return FaderInst_Message(f, QKPCM_SETPOS, 1, v);
}

QK_API LRESULT Fader_DefScrollProc(UINT, WPARAM wParam, HWND fader, int lineStep, int pageStep) {
  // The range comes from the fader's own answers: the window may be any window a caller names.
  const int minimum = (int)SendMessageW(fader, QKPCM_GETMIN, 0, 0);
  const int maximum = (int)SendMessageW(fader, QKPCM_GETMAX, 0, 0);
  const int position = (int)SendMessageW(fader, QKPCM_GETPOS, 0, 0);
  const bool ctrl = CtrlDown();
  int page = pageStep;
  if (!page) {
    page = (int)(((long long)maximum - minimum + 5) / 10);
    if (page < 1) page = 1;
  }
  if (ctrl) page *= 10;
  const int v = StepValue(LOWORD(wParam), position, minimum, maximum, lineStep, page, ctrl);
  // 0x10001 is channel 1 in the high word and a redraw in the low word. The value has already been
  // clamped to the range asked for above, which matters because the message itself does not clamp.
  return SendMessageW(fader, QKFM_SETCHANNELPOS, 0x10001, v);
}
