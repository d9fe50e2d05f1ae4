// The colour picker's behaviour: class and state, colour model, private messages, mouse, keys and
// focus cycle, the numeric edits, the tooltip, the broadcast-range check and the screen pick.
#include "ui/editors/qkcolorpick.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/qkconvert.h"
#include "base/qkformat.h"
#include "base/qkresource.h"
#include "base/qkstrings.h"
#include "base/qkwndutil.h"
#include "image/core/bitmap/qkdib.h"
#include "qkkernel_strings.h"
#include "ui/editors/qkcolorpick_internal.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace qkcp {

namespace {

constexpr LPCWSTR kCpOverlayClass = u"GetColorFromScreen";
constexpr LPCWSTR kCpEditProcProp = u"OrigWndProc";

bool CpHasAlpha(const tQKCOLORPICKSTATE* s) { return (s->flags & kAlpha) != 0; }
bool CpHasEdits(const tQKCOLORPICKSTATE* s) { return (s->flags & kEdits) != 0; }
bool CpEnabled(const tQKCOLORPICKSTATE* s) { return !(s->flags & kDisabled); }
// The flag is tested as well as the state, because clearing it through QKCPM_SETGAMUTCHECK does
// not itself reset gamutState.
bool CpWarningShown(const tQKCOLORPICKSTATE* s) { return (s->flags & kGamut) && s->gamutState != 0; }
bool CpShiftHeld() { return (GetKeyState(VK_SHIFT) & 0x8000) != 0; }

double CpClamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

// Rectangles include their right and bottom edges for hit testing.
bool CpInside(const RECT& r, POINT pt) {
  return r.left < r.right && r.top < r.bottom && pt.x >= r.left && pt.x <= r.right && pt.y >= r.top && pt.y <= r.bottom;
}

// ---- notifications ----

void CpPostChanged(tQKCOLORPICKSTATE* s) {
  // Posted, not sent, so the parent reacts after the current input handler has finished and reads
  // the finished colour. It goes out whether or not kNotify is set, unlike the notes of
  // CpSendNote.
  PostMessageW(s->parent, WM_COMMAND, MAKEWPARAM((WORD)s->controlId, QKCPN_COLORCHANGED), (LPARAM)s->window);
}

// Sent, so the parent's handler has run by the time this returns; with a change posted around the
// same time, the note is handled first.
void CpSendNote(tQKCOLORPICKSTATE* s, WORD code) {
  if (s->flags & kNotify) SendMessageW(s->parent, WM_COMMAND, MAKEWPARAM((WORD)s->controlId, code), (LPARAM)s->window);
}

// ---- colour model ----

void CpSetChannels(tQKCOLORPICKSTATE* s, const double v[4]) {
  // In RGB mode the values go straight into the colour, and the remembered hue and saturation stay
  // as they were.
  if (s->colorSpace == 0) {
    s->color.r = (float)CpClamp01(v[0]);
    s->color.g = (float)CpClamp01(v[1]);
    s->color.b = (float)CpClamp01(v[2]);
    s->color.a = (float)CpClamp01(v[3]);
    return;
  }
  // Hue is a circle, so it wraps by one turn where the other channels are clamped: a step of -0.01
  // from 0 gives 0.99. Only one turn is corrected, so callers must stay within one turn of the 0
  // to 1 range; exactly 1.0 is kept.
  double hue = v[0];
  if (hue < 0.0) hue += 1.0;
  if (hue > 1.0) hue -= 1.0;
  QKHSL hsl = {hue, CpClamp01(v[1]), CpClamp01(v[2]), CpClamp01(v[3])};
  // Saved before the conversion because the RGB result can't hold them for a grey, black or white
  // colour. ColourHsl reads them back, so dragging saturation down to 0 and up again returns to
  // the same hue.
  s->rememberedHue = hsl.hue;
  s->rememberedSat = hsl.saturation;
  QKHSL_To_QKDIBPIXEL(&s->color, &hsl);
}

// Reads all four channels in the current colour space, replaces one and writes the set back. In
// HSL mode a change to one channel can therefore alter red, green and blue together.
void CpSetChannel(tQKCOLORPICKSTATE* s, int channel, double value) {
  double v[4];
  ChannelValues(s, v);
  v[channel] = value;
  CpSetChannels(s, v);
}

// Sets bit 2 for a colour that fails the NTSC check and bit 1 for PAL, so 3 means both. The legal
// colour is made on a copy by applying the PAL and then the NTSC correction; the colour itself
// stays, and legalColor is brought up to date only while gamutState is not 0.
void CpEvaluateGamut(tQKCOLORPICKSTATE* s) {
  s->gamutState = 0;
  if (!(s->flags & kGamut)) return;
  if (HotCheckNTSCYUV(&s->color)) s->gamutState |= 2;
  if (HotCheckPALYUV(&s->color)) s->gamutState |= 1;
  if (s->gamutState) {
    s->legalColor = s->color;
    HotCheckPALYUVReturn(&s->legalColor);
    HotCheckNTSCYUVReturn(&s->legalColor);
  }
}

// Rewrites the edits whose text differs, except the one with the focus (leaving: the edit that is
// losing it, which counts as unfocused).
void CpUpdateEditTexts(tQKCOLORPICKSTATE* s, HWND leaving = nullptr) {
  if (!CpHasEdits(s)) return;
  double v[4];
  ChannelValues(s, v);
  const int n = CpHasAlpha(s) ? 4 : 3;
  HWND focus = GetFocus();
  for (int k = 0; k < n; ++k) {
    HWND edit = s->edits[k];
    // Text in the edit the user is typing in must not be replaced under the caret, so it is
    // skipped unless it is the one being left.
    if (!edit || (edit == focus && edit != leaving)) continue;
    WCHAR text[16], now[16] = {};
    QkCchPrintF(text, 16, nullptr, u"%u", EditValue(v[k]));
    GetWindowTextW(edit, now, 16);
    // Setting the text raises EN_CHANGE, which comes back through CpOnEditInput. The comparison
    // avoids needless rounds, and the round that does happen finds the number equal to the
    // channel's rounded value and leaves the colour alone.
    if (lstrcmpW(text, now) != 0) SetWindowTextW(edit, text);
  }
}

// Brings the edits and the gamut state in line with a new colour. It neither repaints nor
// notifies; callers do that afterwards, so the painting sees the new gamut state.
void CpRefresh(tQKCOLORPICKSTATE* s) {
  CpUpdateEditTexts(s);
  CpEvaluateGamut(s);
}

void CpRepaint(tQKCOLORPICKSTATE* s) { PaintPicker(s->window, s); }

// ---- zones ----

DWORD CpHitTest(const tQKCOLORPICKSTATE* s, POINT pt) {
  // Thumbs are tested before the areas because they hang outside their tracks: 6 pixels to each
  // side of the value's position and 6 below the slider's bottom edge. The order of all the tests
  // decides which zone wins where rectangles touch, as their edges are inclusive.
  for (int k = 0; k < 3; ++k) {
    const int x = ThumbX(s, k), b = s->slider[k].bottom;
    if (pt.x >= x - 6 && pt.x <= x + 6 && pt.y >= b && pt.y <= b + 6) return kZoneSlider1 + k;
  }
  if (CpHasAlpha(s)) {
    const int y = AlphaThumbY(s);
    if (pt.x >= s->alpha.right && pt.x <= s->alpha.right + 6 && pt.y >= y - 6 && pt.y <= y + 6) return kZoneAlpha;
  }
  for (int k = 0; k < 3; ++k)
    if (CpInside(s->sliderLabel[k], pt)) return kZoneSlider1 + k;
  for (int k = 0; k < 3; ++k)
    if (CpInside(s->slider[k], pt)) return kZoneSlider1 + k;
  if (CpInside(s->field, pt)) return kZoneField;
  // Without alpha the strip answers kZoneNone at once, so no later test can claim the point.
  if (CpInside(s->alpha, pt)) return CpHasAlpha(s) ? kZoneAlpha : kZoneNone;
  if (CpInside(s->spaceButton, pt)) return s->spaceAllowed ? kZoneSpace : kZoneNone;
  if (CpInside(s->pickButton, pt)) return kZonePick;
  for (int k = 0; k < 4; ++k)
    if (CpInside(s->editLabel[k], pt) || CpInside(s->edit[k], pt)) return kZoneEdit1 + k;
  // Reported even while no warning is shown; callers that act on this zone check CpWarningShown
  // themselves.
  if (CpInside(s->legalSwatch, pt) || CpInside(s->warningSign, pt)) return kZoneLegal;
  return kZoneNone;
}

// The next zone of the focus cycle; 0 leaves the control.
DWORD CpCycleZone(const tQKCOLORPICKSTATE* s, DWORD z, bool forward) {
  DWORD n;
  if (forward) {
    // The skips run in cycle order so that one can lead into the next. Without alpha and without a
    // warning, a candidate of kZoneAlpha becomes kZoneLegal and then kZoneField; in another order
    // the cycle could stop on a zone that isn't there.
    n = z >= kZoneEdit4 ? 0 : z + 1;
    if (n == kZoneSpace && !s->spaceAllowed) n = kZonePick;
    if (!CpHasAlpha(s) && n == kZoneAlpha) n = kZoneLegal;
    if (n == kZoneLegal && !CpWarningShown(s)) n = kZoneField;
    if (!CpHasAlpha(s) && n == kZoneEdit4) n = 0;
    if (!CpHasEdits(s) && n >= kZoneEdit1) n = 0;
  } else {
    // Going back, the skips run in the opposite order: kZoneLegal falls to kZoneAlpha, which
    // without alpha falls to kZoneSlider3. Starting from 0 enters at the last edit, or at the
    // field when there are no edits.
    n = z == 0 ? kZoneEdit4 : z - 1;
    if (!CpHasEdits(s) && n >= kZoneEdit1) n = kZoneField;
    if (!CpHasAlpha(s) && n == kZoneEdit4) n = kZoneEdit4 - 1;
    if (n == kZoneLegal && !CpWarningShown(s)) n = kZoneAlpha;
    if (!CpHasAlpha(s) && n == kZoneAlpha) n = kZoneSlider3;
    if (n == kZoneSpace && !s->spaceAllowed) n = 0;
  }
  return n;
}

void CpApplyZone(tQKCOLORPICKSTATE* s, DWORD zone) {
  // Stored before the focus moves, because WM_SETFOCUS reads it: a picker that gets the focus with
  // zone 0 starts a new cycle, while any other value makes it keep the zone chosen here.
  s->focusZone = zone;
  if (zone >= kZoneEdit1 && zone <= kZoneEdit4 && s->edits[zone - kZoneEdit1])
    SetFocus(s->edits[zone - kZoneEdit1]);
  else if (zone >= kZoneSpace && zone <= kZoneField)
    SetFocus(s->window);
  else if (zone == kZoneNone)
    SetFocus(s->parent);
  CpRepaint(s);
}

void CpFocusCycle(tQKCOLORPICKSTATE* s, DWORD from, bool forward) {
  if (!CpEnabled(s)) return;
  CpApplyZone(s, CpCycleZone(s, from, forward));
}

// ---- screen pick ----

struct CpPickTrack {
  POINT anchor;   // screen coordinates
  POINT current;  // screen coordinates
  // dragging lasts from button down to button up, done ends the loop in CpScreenPick, cancelled
  // makes it skip reading the screen, and bandShown says that the overlay's picture holds a band
  // to be wiped.
  BOOL dragging, cancelled, done, bandShown;
  RECT picked;  // screen coordinates, ordered
};

// The record lives on the stack of CpScreenPick, and the overlay keeps only its address in its
// extra bytes. The overlay must therefore be destroyed before that function returns. The result is
// null until WM_CREATE has stored the address.
CpPickTrack* CpTrack(HWND overlay) { return reinterpret_cast<CpPickTrack*>(GetWindowLongPtrW(overlay, 0)); }

POINT CpToScreen(HWND hwnd, LPARAM lp) {
  // The casts to short keep the sign, since a captured mouse can report points left of or above
  // the window.
  POINT pt = {(short)LOWORD(lp), (short)HIWORD(lp)};
  ClientToScreen(hwnd, &pt);
  return pt;
}

LRESULT CALLBACK CpOverlayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE) {
    const CREATESTRUCTW* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, 0, (LONG_PTR)cs->lpCreateParams);
    SetCursor(QkGetUICursor(53));
    return 0;
  }
  CpPickTrack* t = CpTrack(hwnd);
  if (!t) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_SETCURSOR: SetCursor(QkGetUICursor(53)); return TRUE;
    case WM_LBUTTONDOWN:
      t->anchor = t->current = CpToScreen(hwnd, lp);
      t->dragging = TRUE;
      return 0;
    case WM_MOUSEMOVE: {
      POINT pt = {(short)LOWORD(lp), (short)HIWORD(lp)};
      PaintRubberbandRect(hwnd, pt);
      return 0;
    }
    case WM_LBUTTONUP:
      // The press on the pick button opens the overlay while the mouse button is still down. Its
      // release can arrive here with dragging FALSE and must not end the pick.
      if (t->dragging) {
        // The band is wiped before done is set, so it is gone from the overlay's picture before
        // CpScreenPick copies the screen.
        ResetRubberbandRect(hwnd);
        const POINT end = CpToScreen(hwnd, lp);
        // Ordering the corners lets the user drag in any direction: from (300, 200) to (100, 250)
        // gives left 100, top 200, right 300, bottom 250.
        t->picked = RECT{std::min(t->anchor.x, end.x), std::min(t->anchor.y, end.y), std::max(t->anchor.x, end.x),
                         std::max(t->anchor.y, end.y)};
        t->dragging = FALSE;
        t->done = TRUE;
      }
      return 0;
    // Any key or loss of focus cancels. Destroying the overlay may raise WM_KILLFOCUS as well, but
    // by then the result has been taken and the flags no longer matter.
    case WM_KEYDOWN:
    case WM_KILLFOCUS:
      t->cancelled = TRUE;
      t->done = TRUE;
      return 0;
    case WM_ERASEBKGND:
    case WM_SIZE: return 0;
    case WM_PAINT: ValidateRect(hwnd, nullptr); return 0;  // the overlay shows only its layered picture
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The average blue, green and red over the picked screen rectangle; false when cancelled or failed.
bool CpScreenPick(tQKCOLORPICKSTATE* s, BYTE bgr[3]) {
  // Runs a modal pick: it covers the screen with a layered overlay, pumps messages until
  // CpOverlayProc sets done, then averages the chosen pixels. bgr is written only on success, and
  // each exit after the screen DC was obtained releases it.
  HDC screen = GetDC(nullptr);
  RECT box = {};
  if (!screen) return false;
  if (GetClipBox(screen, &box) == ERROR || IsRectEmpty(&box)) {
    ReleaseDC(nullptr, screen);
    return false;
  }
  HINSTANCE inst = (HINSTANCE)GetWindowLongPtrW(s->window, GWLP_HINSTANCE);
  WNDCLASSW existing;
  // The overlay class exists only for the length of a pick: it is registered here when missing and
  // unregistered at the end.
  if (!GetClassInfoW(inst, kCpOverlayClass, &existing)) {
    WNDCLASSW wc = {};
    wc.style = CS_VREDRAW | CS_HREDRAW;
    wc.lpfnWndProc = CpOverlayProc;
    // Room for the one pointer that CpTrack reads.
    wc.cbWndExtra = 8;
    wc.hInstance = inst;
    wc.hCursor = QkLoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    wc.lpszClassName = kCpOverlayClass;
    RegisterClassW(&wc);
  }
  CpPickTrack track = {};
  HWND overlay =
      CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_NOPARENTNOTIFY, kCpOverlayClass, u"", WS_POPUP, box.left,
                      box.top, box.right - box.left, box.bottom - box.top, s->window, nullptr, inst, &track);
  bool ok = false;
  if (overlay) {
    // Set before the overlay is shown and takes the focus, so that the picker's WM_KILLFOCUS sees
    // one of its own windows in CpOwnWindow and doesn't tell the parent that the focus has left.
    s->overlay = overlay;
    ShowWindow(overlay, SW_SHOW);
    SetCapture(overlay);
    SetFocus(overlay);
    MSG m;
    while (!track.done) {
      // The filter takes posted messages for the overlay only, so posted messages for the thread's
      // other windows wait until the pick ends. WM_QUIT gets through the filter and is handled
      // next.
      const BOOL got = GetMessageW(&m, overlay, 0, 0);
      if (got == 0) {
        PostQuitMessage((int)m.wParam);  // the host's loop sees the quit
        track.cancelled = TRUE;
        break;
      }
      if (got < 0) {
        track.cancelled = TRUE;
        break;
      }
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (!track.cancelled) {
      RECT r = track.picked;
      // A click without movement gives an empty rectangle, and the lower limit turns it into a
      // single pixel: 0 by 0 becomes 1 by 1. This also keeps the pixel count used as divisor above
      // 0.
      const int w = std::clamp<int>(r.right - r.left, 1, box.right - box.left);
      const int h = std::clamp<int>(r.bottom - r.top, 1, box.bottom - box.top);
      PickBitmap b;
      if (MakeBitmap(&b, screen, w, h)) {
        BitBlt(b.dc, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
        // GDI may batch the copy, so it is flushed before the bitmap's memory is read directly.
        GdiFlush();
        // The sums need 64 bits: 7680 by 4320 pixels of value 255 add up to 8,460,288,000, more
        // than 32 bits can hold. The later division drops the fraction, so a sum of 301 over 2
        // pixels gives 150.
        unsigned long long sum[3] = {};
        const BYTE* p = b.bits;
        for (size_t i = 0, n = (size_t)w * h; i < n; ++i, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
        const unsigned long long count = (unsigned long long)w * h;
        for (int k = 0; k < 3; ++k) bgr[k] = (BYTE)(sum[k] / count);
        FreeBitmap(&b);
        ok = true;
      }
    }
    // Capture is released and the handle cleared before the window goes, so CpOwnWindow no longer
    // counts a window that is being destroyed.
    if (GetCapture() == overlay) ReleaseCapture();
    s->overlay = nullptr;
    DestroyWindow(overlay);
  }
  UnregisterClassW(kCpOverlayClass, inst);
  ReleaseDC(nullptr, screen);
  return ok;
}

// ---- mouse ----

bool CpStartDrag(tQKCOLORPICKSTATE* s, POINT pt) {
  // 1. Thumbs.
  for (int k = 0; k < 3; ++k) {
    // Grabbing a thumb leaves the colour as it is and records how far from the thumb's centre the
    // press was. With the thumb at 100 and a press at 104 the offset is 4, so moving the pointer
    // to 110 puts the thumb at 106 rather than making it jump.
    const int x = ThumbX(s, k), b = s->slider[k].bottom;
    if (pt.x >= x - 6 && pt.x <= x + 6 && pt.y >= b && pt.y <= b + 6) {
      s->dragZone = kZoneSlider1 + k;
      s->dragOffset = POINT{pt.x - x, 0};
      return true;
    }
  }
  if (CpHasAlpha(s)) {
    const int y = AlphaThumbY(s);
    if (pt.x >= s->alpha.right && pt.x <= s->alpha.right + 6 && pt.y >= y - 6 && pt.y <= y + 6) {
      s->dragZone = kZoneAlpha;
      s->dragOffset = POINT{0, pt.y - y};
      return true;
    }
  }
  // 2. The field marker.
  bool hasHue = false;
  // A colour with a hue has a marker that can be grabbed within 8 pixels each way. A grey one has
  // only a height, so it can be grabbed across the whole field width and 6 pixels beyond; greyDrag
  // then keeps the colour grey for the whole drag.
  const POINT m = FieldMarker(s, &hasHue);
  if (hasHue) {
    if (pt.x >= m.x - 8 && pt.x <= m.x + 8 && pt.y >= m.y - 8 && pt.y <= m.y + 8) {
      s->dragZone = kZoneField;
      s->greyDrag = FALSE;
      s->dragOffset = POINT{pt.x - m.x, pt.y - m.y};
      return true;
    }
  } else if (pt.x >= s->field.left && pt.x <= s->field.right + 6 && pt.y >= m.y - 6 && pt.y <= m.y + 6) {
    s->dragZone = kZoneField;
    s->greyDrag = TRUE;
    s->dragOffset = POINT{0, pt.y - m.y};
    return true;
  }
  // 3. Tracks, field, alpha.
  const DWORD zone = CpHitTest(s, pt);
  // CpHitTest also reports a slider's label as the slider's zone. The second test lets only a
  // press on the track itself set a value, as a label has no position to turn into one.
  if (zone >= kZoneSlider1 && zone <= kZoneSlider3 && CpInside(s->slider[zone - kZoneSlider1], pt)) {
    const RECT& r = s->slider[zone - kZoneSlider1];
    // The position along the track becomes the value: 50 pixels into a track 200 wide gives 0.25.
    // The inclusive right edge gives exactly 1.0, and the lower limit of 1 prevents a division by
    // zero on an empty track.
    CpSetChannel(s, (int)(zone - kZoneSlider1),
                 CpClamp01((double)(pt.x - r.left) / std::max(1, (int)(r.right - r.left))));
    s->dragZone = zone;
    return true;
  }
  if (zone == kZoneField) {
    const RECT& f = s->field;
    const double x = CpClamp01((double)(pt.x - f.left) / std::max(1, (int)(f.right - f.left)));
    const double y = CpClamp01((double)(pt.y - f.top) / std::max(1, (int)(f.bottom - f.top)));
    s->color = FieldColour(x, y, (s->flags & kKeepAlpha) ? s->color.a : 1.0f);
    // Hue 0 and hue 1 are the same red, and HueAndLightness answers 1.0 for pure red, so the
    // colour alone can't tell the two ends of the field apart. This flag records that the point
    // was at the left one.
    s->leftEdge = x <= 0.0;
    s->greyDrag = FALSE;
    s->dragZone = kZoneField;
    return true;
  }
  if (zone == kZoneAlpha && CpHasAlpha(s)) {
    const RECT& r = s->alpha;
    // The strip runs from opaque at the top to transparent at the bottom, hence the subtraction: a
    // quarter of the way down gives 0.75.
    s->color.a = (float)(1.0 - CpClamp01((double)(pt.y - r.top) / std::max(1, (int)(r.bottom - r.top))));
    s->dragZone = kZoneAlpha;
    return true;
  }
  return false;
}

void CpOnPress(tQKCOLORPICKSTATE* s, POINT pt) {
  SetFocus(s->window);
  // Cleared first because a press on a track, the field or the alpha strip sets no offset, and one
  // left from an earlier thumb drag would shift the next movement.
  s->dragOffset = POINT{0, 0};
  if (!CpEnabled(s)) return;
  // Copied before CpStartDrag, which can already change the colour. Escape during the drag goes
  // back to this copy.
  const QKDIBPIXEL before = s->color;
  if (CpStartDrag(s, pt)) {
    s->savedColor = before;
    SetCapture(s->window);
    s->focusZone = s->dragZone;
    // The begin note is sent ahead of the posted change, so the parent knows of the drag before it
    // sees a new colour from it.
    CpSendNote(s, QKCPN_BEGINDRAG);
    CpRefresh(s);
    CpPostChanged(s);
    CpRepaint(s);
    return;
  }
  const DWORD zone = CpHitTest(s, pt);
  if (zone == kZoneSpace && s->spaceAllowed) {
    // Only the way the channels are shown and edited changes; the colour stays, so no change is
    // posted.
    s->colorSpace ^= 1;
    CpUpdateEditTexts(s);
    s->focusZone = kZoneSpace;
  } else if (zone == kZonePick) {
    BYTE bgr[3];
    if (CpScreenPick(s, bgr)) {
      // Screen pixels carry no usable alpha, so the pick makes the colour opaque unless kKeepAlpha
      // asks for the present alpha.
      const float alpha = (s->flags & kKeepAlpha) ? s->color.a : 1.0f;
      s->color.b = bgr[0] / 255.0f;
      s->color.g = bgr[1] / 255.0f;
      s->color.r = bgr[2] / 255.0f;
      s->color.a = alpha;
      CpRefresh(s);
      CpPostChanged(s);
    }
    s->focusZone = kZonePick;
    // With the overlay destroyed no window of this thread may have the focus; the picker takes it
    // back so that the keys go on working.
    if (!GetFocus()) SetFocus(s->window);
  } else if (zone == kZoneLegal && CpWarningShown(s)) {
    // Taking the legal colour ends the warning. The focus zone moves on to the field because the
    // warning's zone drops out of the focus cycle.
    s->color = s->legalColor;
    s->gamutState = 0;
    s->focusZone = kZoneField;
    CpUpdateEditTexts(s);
    CpPostChanged(s);
  }
  CpRepaint(s);
}

void CpOnDragStep(tQKCOLORPICKSTATE* s, POINT pt) {
  // Takes off the distance recorded at the press, so the thumb or marker stays at the same place
  // under the pointer.
  const POINT p = {pt.x - s->dragOffset.x, pt.y - s->dragOffset.y};
  if (s->dragZone >= kZoneSlider1 && s->dragZone <= kZoneSlider3) {
    const RECT& r = s->slider[s->dragZone - kZoneSlider1];
    CpSetChannel(s, (int)(s->dragZone - kZoneSlider1),
                 CpClamp01((double)(p.x - r.left) / std::max(1, (int)(r.right - r.left))));
  } else if (s->dragZone == kZoneAlpha) {
    const RECT& r = s->alpha;
    s->color.a = (float)(1.0 - CpClamp01((double)(p.y - r.top) / std::max(1, (int)(r.bottom - r.top))));
  } else if (s->dragZone == kZoneField) {
    const RECT& f = s->field;
    double x = CpClamp01((double)(p.x - f.left) / std::max(1, (int)(f.right - f.left)));
    const double y = CpClamp01((double)(p.y - f.top) / std::max(1, (int)(f.bottom - f.top)));
    s->leftEdge = x <= 0.0;
    // A negative position asks FieldColour for a grey, so a grey drag changes lightness only,
    // however far the pointer moves sideways.
    if (s->greyDrag) x = -1.0;
    s->color = FieldColour(x, y, (s->flags & kKeepAlpha) ? s->color.a : 1.0f);
  } else {
    return;
  }
  CpRepaint(s);
  // Each step posts a change, but CpRefresh waits for the release, so the edits and the gamut
  // state are not recomputed here on every mouse move.
  CpPostChanged(s);
}

void CpOnRelease(tQKCOLORPICKSTATE* s) {
  if (GetCapture() == s->window) ReleaseCapture();
  if (s->dragZone) {
    // The zone is kept as the focus zone before dragZone is cleared, so the arrow keys go on with
    // the element just dragged.
    s->focusZone = s->dragZone;
    s->dragZone = 0;
    CpRefresh(s);
    CpRepaint(s);
    CpPostChanged(s);
    CpSendNote(s, QKCPN_ENDDRAG);
  } else {
    InvalidateRect(s->window, nullptr, FALSE);
  }
}

// ---- keys ----

void CpApplyLegal(tQKCOLORPICKSTATE* s) {
  if (!CpWarningShown(s)) return;
  s->color = s->legalColor;
  s->gamutState = 0;
  s->focusZone = kZoneField;
  CpUpdateEditTexts(s);
  CpPostChanged(s);
  CpRepaint(s);
}

void CpOnKey(tQKCOLORPICKSTATE* s, WPARAM key) {
  // While a drag runs, Escape is the only key that acts: it ends the drag and restores the colour
  // from before the press. Other keys are dropped, so the colour can't change from two sides at
  // once.
  if (s->dragZone) {
    if (key == VK_ESCAPE) {
      if (GetCapture() == s->window) ReleaseCapture();
      s->dragZone = 0;
      s->color = s->savedColor;
      CpRefresh(s);
      CpRepaint(s);
    }
    return;
  }
  if (!CpEnabled(s)) return;
  const DWORD z = s->focusZone;
  if (key == VK_TAB) {
    // Shift reverses the direction. CpFocusCycle moves the focus to an edit, back to the picker
    // or, at the end of the cycle, to the parent.
    CpFocusCycle(s, z, !CpShiftHeld());
    return;
  }
  if (key == VK_SPACE) {
    if (z == kZoneSpace && s->spaceAllowed) {
      s->colorSpace ^= 1;
      CpUpdateEditTexts(s);
      CpRepaint(s);
    } else if (z == kZoneLegal) {
      CpApplyLegal(s);
    }
    return;
  }
  const double step = 0.01;
  bool changed = false;
  if (z >= kZoneSlider1 && z <= kZoneSlider3 && (key == VK_LEFT || key == VK_RIGHT)) {
    double v[4];
    ChannelValues(s, v);
    // The step may go past the range here, because CpSetChannels wraps a hue and clamps the
    // others: red at 0.995 plus 0.01 becomes 1.0.
    CpSetChannel(s, (int)(z - kZoneSlider1), v[z - kZoneSlider1] + (key == VK_RIGHT ? step : -step));
    changed = true;
  } else if (z == kZoneAlpha && CpHasAlpha(s) && (key == VK_UP || key == VK_DOWN)) {
    s->color.a = (float)CpClamp01(s->color.a + (key == VK_UP ? step : -step));
    changed = true;
  } else if (z == kZoneField && (key == VK_LEFT || key == VK_RIGHT || key == VK_UP || key == VK_DOWN)) {
    // Works from the colour itself, so it is independent of the colour space shown. A grey has hue
    // -1: left and right leave it so, and FieldColour takes the negative value as grey again. A
    // colour with a hue comes back at full saturation.
    double hue = 0, light = 0;
    HueAndLightness(s->color, &hue, &light);
    if (key == VK_LEFT || key == VK_RIGHT) {
      if (hue >= 0.0) {
        hue += key == VK_RIGHT ? step : -step;
        if (hue < 0.0) hue += 1.0;
        if (hue > 1.0) hue -= 1.0;
      }
    } else {
      light = CpClamp01(light + (key == VK_UP ? step : -step));
    }
    // FieldColour measures its second argument from the top of the field, where lightness is 1, so
    // lightness 0.7 is passed as 0.3.
    s->color = FieldColour(hue, 1.0 - light, (s->flags & kKeepAlpha) ? s->color.a : 1.0f);
    changed = true;
  }
  if (!changed) return;
  CpRefresh(s);
  CpPostChanged(s);
  CpRepaint(s);
}

// ---- tooltip ----

double CpPercent(double v) { return v * 100.0; }

// Builds the text for one zone from the current values. An edit shares the text of its slider; hue
// is given in degrees and the rest in percent, so a hue of 0.5 reads as 180 and a saturation of
// 0.5 as 50.
void CpFillTip(tQKCOLORPICKSTATE* s, DWORD zone) {
  WCHAR* t = s->tipText;
  const size_t n = sizeof s->tipText / sizeof s->tipText[0];
  double v[4];
  ChannelValues(s, v);
  const bool hsl = s->colorSpace == 1;
  auto text = [](QKLANGSTRINGID& e) { return qk::KernelString(e); };
  switch (zone) {
    case kZoneSpace: QkCchPrintF(t, (UINT)n, nullptr, u"%s", text(hsl ? QKLS_CP_TORGB : QKLS_CP_TOHSL)); break;
    case kZonePick: QkCchPrintF(t, (UINT)n, nullptr, u"%s", text(QKLS_CP_PICK)); break;
    case kZoneSlider1:
    case kZoneEdit1:
      if (hsl)
        QkCchPrintF(t, (UINT)n, nullptr, text(QKLS_CP_HUE), v[0] * 360.0);
      else
        QkCchPrintF(t, (UINT)n, nullptr, text(QKLS_CP_RED), CpPercent(v[0]));
      break;
    case kZoneSlider2:
    case kZoneEdit1 + 1:
      QkCchPrintF(t, (UINT)n, nullptr, text(hsl ? QKLS_CP_SAT : QKLS_CP_GREEN), CpPercent(v[1]));
      break;
    case kZoneSlider3:
    case kZoneEdit1 + 2:
      QkCchPrintF(t, (UINT)n, nullptr, text(hsl ? QKLS_CP_LUM : QKLS_CP_BLUE), CpPercent(v[2]));
      break;
    case kZoneAlpha:
    case kZoneEdit4: QkCchPrintF(t, (UINT)n, nullptr, text(QKLS_CP_ALPHA), CpPercent(v[3])); break;
    case kZoneLegal: {
      // gamutState 1 is PAL alone and 2 is NTSC alone; what remains is both. With state 0 the text
      // is empty, as the zone can be hit without a warning.
      QKLANGSTRINGID& e = s->gamutState == 1 ? QKLS_CP_PAL : s->gamutState == 2 ? QKLS_CP_NTSC : QKLS_CP_BOTH;
      QkCchPrintF(t, (UINT)n, nullptr, u"%s", s->gamutState ? text(e) : u"");
      break;
    }
    case kZoneField: {
      double hue = 0, light = 0;
      HueAndLightness(s->color, &hue, &light);
      if (hue < 0.0)
        QkCchPrintF(t, (UINT)n, nullptr, text(QKLS_CP_LUM), CpPercent(light));
      else
        QkCchPrintF(t, (UINT)n, nullptr, text(QKLS_CP_HUELUM), hue * 360.0, CpPercent(light));
      break;
    }
    default: t[0] = 0; break;
  }
}

void CpTrackTip(tQKCOLORPICKSTATE* s, LPARAM lp) {
  if (!s->tooltip) return;
  HWND capture = GetCapture();
  // Another window's capture means the pointer is in use elsewhere, so no tip is shown.
  if (capture && capture != s->window) return;
  POINT pt = {(short)LOWORD(lp), (short)HIWORD(lp)};
  // The point comes from WM_NCHITTEST, which carries screen coordinates.
  ScreenToClient(s->window, &pt);
  // Hit tests also arrive without any movement, so a repeated point is ignored before any further
  // work.
  if (pt.x == s->lastPoint.x && pt.y == s->lastPoint.y) return;
  s->lastPoint = pt;
  const DWORD zone = s->dragZone ? s->dragZone : CpHitTest(s, pt);
  if (zone == kZoneNone) {
    if (s->tipShown) SendMessageW(s->tooltip, TTM_ACTIVATE, FALSE, 0);
    s->tipShown = FALSE;
    s->tipZone = 0;
    return;
  }
  // During a drag the text follows the value under the pointer.
  if (zone == s->tipZone && s->tipShown && !s->dragZone) return;
  s->tipZone = zone;
  CpFillTip(s, zone);
  // The tooltip has a single tool, number 1, covering the whole client area. Moving between zones
  // changes that tool's text, so these members must match the ones given in CpCreate.
  TOOLINFOW ti = {};
  ti.cbSize = sizeof ti;
  ti.hwnd = s->window;
  ti.uId = 1;
  ti.rect = s->client;
  ti.lpszText = s->tipText;
  SendMessageW(s->tooltip, TTM_ACTIVATE, TRUE, 0);
  SendMessageW(s->tooltip, TTM_UPDATETIPTEXTW, 0, (LPARAM)&ti);
  SendMessageW(s->tooltip, TTM_NEWTOOLRECTW, 0, (LPARAM)&ti);
  s->tipShown = TRUE;
}

// ---- edits ----

int CpEditIndex(const tQKCOLORPICKSTATE* s, HWND edit) {
  for (int k = 0; k < 4; ++k)
    if (s->edits[k] && s->edits[k] == edit) return k;
  return -1;
}

// Focus moving among these windows stays within the picker, so the focus handlers don't report it
// to the parent as lost.
bool CpOwnWindow(const tQKCOLORPICKSTATE* s, HWND w) {
  return w && (w == s->window || (s->overlay && w == s->overlay) || CpEditIndex(s, w) >= 0);
}

// An edit reports to the picker by WM_NOTIFY with an NMKEY for every code. The structure begins
// with NMHDR, so the receiver can read the code first and the key only for NM_KEYDOWN.
void CpNotifyPicker(HWND edit, UINT code, UINT key) {
  HWND picker = GetParent(edit);
  NMKEY nm = {};
  nm.hdr.hwndFrom = edit;
  nm.hdr.idFrom = (UINT_PTR)GetDlgCtrlID(edit);
  nm.hdr.code = code;
  nm.nVKey = key;
  SendMessageW(picker, WM_NOTIFY, nm.hdr.idFrom, (LPARAM)&nm);
}

LRESULT CALLBACK CpEditSubclassProc(HWND edit, UINT msg, WPARAM wp, LPARAM lp) {
  // The edit's own procedure is kept as a window property, since each edit needs its own and this
  // function serves them all.
  WNDPROC original = reinterpret_cast<WNDPROC>(GetPropW(edit, kCpEditProcProp));
  if (!original) return DefWindowProcW(edit, msg, wp, lp);
  tQKCOLORPICKSTATE* s = PickState(GetParent(edit));
  switch (msg) {
    case WM_KEYDOWN:
      if (wp == VK_TAB) {
        // The picker moves the focus on. The message then goes to the default procedure, not to
        // the edit's own, so the edit doesn't act on Tab too.
        CpNotifyPicker(edit, NM_KEYDOWN, VK_TAB);
        return DefWindowProcW(edit, msg, wp, lp);
      }
      if (wp == VK_ADD || wp == VK_SUBTRACT) {
        WCHAR text[5] = {};
        GetWindowTextW(edit, text, 5);
        // An empty edit counts as 0. The result stays within 0 to 255, so plus on 254 gives 255
        // and another plus leaves it there.
        LONG v = text[0] ? QkTextToLongTokenEx(text, 0, 0, 255, nullptr) : 0;
        v += wp == VK_ADD ? 1 : -1;
        v = std::clamp<LONG>(v, 0, 255);
        QkCchPrintF(text, 5, nullptr, u"%u", (unsigned)v);
        // The new text raises EN_CHANGE, and through it CpOnEditInput applies the number to the
        // colour.
        SetWindowTextW(edit, text);
        qk::EditCaretToEnd(edit);
        return 0;
      }
      break;
    case WM_CHAR:
      if (wp == u'\t') return 0;
      break;
    case WM_SETFOCUS:
      CpNotifyPicker(edit, NM_SETFOCUS, 0);
      // Selects everything, so the first digit typed replaces the old number.
      SendMessageW(edit, EM_SETSEL, 0, -1);
      break;
    case WM_KILLFOCUS:
      if (!(s && CpOwnWindow(s, (HWND)wp))) CpNotifyPicker(edit, NM_KILLFOCUS, 0);
      break;
    case WM_GETDLGCODE: {
      const MSG* m = reinterpret_cast<const MSG*>(lp);
      // The edit claims Tab only while the cycle has another zone to go to. Otherwise the dialog
      // gets the key and moves to its next control, and zone 0 lets the next entry begin at an end
      // of the cycle.
      if (s && m && m->message == WM_KEYDOWN && m->wParam == VK_TAB) {
        const int k = CpEditIndex(s, edit);
        if (k >= 0 && CpEnabled(s) && CpCycleZone(s, kZoneEdit1 + (DWORD)k, !CpShiftHeld()) != 0)
          return DLGC_WANTTAB | DLGC_WANTALLKEYS;
        s->focusZone = 0;
      }
      break;
    }
    case WM_NCDESTROY: {
      // This is the last message the edit gets, so the property is removed and the old procedure
      // put back before the edit's own clean-up runs.
      RemovePropW(edit, kCpEditProcProp);
      SetWindowLongPtrW(edit, GWLP_WNDPROC, (LONG_PTR)original);
      return CallWindowProcW(original, edit, msg, wp, lp);
    }
    default: break;
  }
  return CallWindowProcW(original, edit, msg, wp, lp);
}

void CpOnEditInput(tQKCOLORPICKSTATE* s, int k, WORD code) {
  HWND edit = s->edits[k];
  if (!edit) return;
  WCHAR text[41] = {};
  GetWindowTextW(edit, text, 41);
  double v[4];
  ChannelValues(s, v);
  // The comparison is made in edit units so that the control's own text updates don't coarsen the
  // colour. A channel of 0.5 shows 128; writing 128 back would turn it into about 0.502, but both
  // sides are 128 and nothing happens.
  const LONG current = (LONG)EditValue(v[k]);
  const LONG number = text[0] ? QkTextToLongTokenEx(text, current, 0, 255, nullptr) : 0;
  if (number != current) {
    CpSetChannel(s, k, number / 255.0);
    CpRepaint(s);
    CpEvaluateGamut(s);
    CpPostChanged(s);
  }
  // On leaving, the text is put into its normal form: an empty edit becomes 0 and 007 becomes 7.
  // During typing this would disturb the user.
  if (code == EN_KILLFOCUS) CpUpdateEditTexts(s, edit);
}

bool CpCreateEdits(HWND hwnd, tQKCOLORPICKSTATE* s) {
  const int n = CpHasAlpha(s) ? 4 : 3;
  HINSTANCE inst = (HINSTANCE)GetWindowLongPtrW(hwnd, GWLP_HINSTANCE);
  for (int k = 0; k < n; ++k) {
    const RECT& r = s->edit[k];
    HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, u"EDIT", u"", 0x50002082u, r.left, r.top, r.right - r.left,
                                r.bottom - r.top, hwnd, (HMENU)(INT_PTR)(QKCP_EDIT_FIRST + k), inst, nullptr);
    if (!edit) return false;
    s->edits[k] = edit;
    SendMessageW(edit, EM_LIMITTEXT, 3, 0);
    SendMessageW(edit, WM_SETFONT, (WPARAM)QkGetUIFont((int)s->editFont), FALSE);
    // The property must be there before the procedure is replaced, as CpEditSubclassProc hands an
    // edit without it to the default window procedure.
    SetPropW(edit, kCpEditProcProp, (HANDLE)GetWindowLongPtrW(edit, GWLP_WNDPROC));
    SetWindowLongPtrW(edit, GWLP_WNDPROC, (LONG_PTR)CpEditSubclassProc);
  }
  return true;
}

// ---- creation ----

bool CpCreate(HWND hwnd, const CREATESTRUCTW* cs) {
  // LPTR zeroes the memory, so flags, handles, drag zone and focus zone all start out as 0.
  tQKCOLORPICKSTATE* s = static_cast<tQKCOLORPICKSTATE*>(LocalAlloc(LPTR, sizeof(tQKCOLORPICKSTATE)));
  if (!s) return false;
  // Stored before any edit is created, because PickState is the way in which the window procedures
  // reach the state.
  SetWindowLongPtrW(hwnd, 0, (LONG_PTR)s);
  const DWORD style = (DWORD)GetWindowLongW(hwnd, GWL_STYLE);
  s->style = style;
  s->window = hwnd;
  s->parent = cs && cs->hwndParent ? cs->hwndParent : GetParent(hwnd);
  s->controlId = (DWORD)GetDlgCtrlID(hwnd);
  if (style & QKCPS_ALPHA) s->flags |= kAlpha;
  if (style & QKCPS_NOTIFY) s->flags |= kNotify;
  if (style & QKCPS_EDITS) s->flags |= kEdits;
  if (style & QKCPS_GAMUTCHECK) s->flags |= kGamut;
  if (style & QKCPS_KEEPALPHA) s->flags |= kKeepAlpha;
  if (style & QKCPS_UICOLORS) s->flags |= kUiColors;
  if (style & WS_DISABLED) s->flags |= kDisabled;
  s->spaceAllowed = (style & QKCPS_NOCOLORSPACE) ? FALSE : TRUE;
  LayOut(hwnd, s);
  // Tested after LayOut, which can drop the edits when they don't fit.
  if (CpHasEdits(s)) {
    // Keeps the picker's painting from drawing over the edits.
    SetWindowLongW(hwnd, GWL_STYLE, (LONG)(GetWindowLongW(hwnd, GWL_STYLE) | WS_CLIPCHILDREN));
    if (!CpCreateEdits(hwnd, s)) {
      // WM_CREATE will answer -1 and the window goes away. Clearing the pointer first means the
      // messages of that destruction find no state and can't free it a second time; edits already
      // made go with their parent.
      SetWindowLongPtrW(hwnd, 0, 0);
      LocalFree(s);
      return false;
    }
  }
  s->color = QKDIBPIXEL{{0.1f, 0.8f, 1.0f, 1.0f}};
  CpEvaluateGamut(s);
  s->savedColor = QKDIBPIXEL{{0.5f, 0.5f, 0.5f, 1.0f}};
  s->colorSpace = 0;
  s->tooltip = CreateWindowExW(0, u"tooltips_class32", nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, hwnd, nullptr,
                               (HINSTANCE)GetWindowLongPtrW(hwnd, GWLP_HINSTANCE), nullptr);
  if (s->tooltip) {
    SendMessageW(s->tooltip, TTM_SETDELAYTIME, TTDT_INITIAL, MAKELPARAM(500, 0));
    SendMessageW(s->tooltip, TTM_SETDELAYTIME, TTDT_AUTOPOP, MAKELPARAM(5000, 0));
    SendMessageW(s->tooltip, TTM_SETDELAYTIME, TTDT_RESHOW, 0);
    // The tip starts switched off; CpTrackTip switches it on over a zone and off between zones.
    SendMessageW(s->tooltip, TTM_ACTIVATE, FALSE, 0);
    TOOLINFOW ti = {};
    ti.cbSize = sizeof ti;
    ti.hwnd = hwnd;
    ti.uId = 1;
    ti.rect = s->client;
    ti.lpszText = s->tipText;
    SendMessageW(s->tooltip, TTM_ADDTOOLW, 0, (LPARAM)&ti);
    SendMessageW(s->tooltip, WM_SETFONT, (WPARAM)QkGetUIFont(100), FALSE);
  }
  HDC dc = GetDC(hwnd);
  if (MakeBitmap(&s->fieldBitmap, dc, s->field.right - s->field.left, s->field.bottom - s->field.top)) RenderField(s);
  if (MakeBitmap(&s->spaceIcon, dc, 14, 14)) DrawSpaceIcon(s);
  if (MakeBitmap(&s->pickIcon, dc, 14, 14)) DrawPickIcon(s);
  ReleaseDC(hwnd, dc);
  CpEvaluateGamut(s);
  CpUpdateEditTexts(s);
  CpRepaint(s);
  // The theme record is shared by all pickers, so only the first one to find it missing sets it
  // up. CpDestroy therefore leaves it alone.
  if (!XPTheme_GetDefault()) XPTheme_Initialize(qk::XPThemeDefaultRecord(), hwnd, 1);
  return true;
}

void CpDestroy(HWND hwnd, tQKCOLORPICKSTATE* s) {
  FreeBitmap(&s->fieldBitmap);
  FreeBitmap(&s->spaceIcon);
  FreeBitmap(&s->pickIcon);
  if (s->tooltip) DestroyWindow(s->tooltip);
  // Child edits are destroyed after their parent's WM_DESTROY and still send messages. With the
  // pointer cleared, PickState gives them null instead of freed memory.
  SetWindowLongPtrW(hwnd, 0, 0);
  LocalFree(s);
}

// Layout again (the gamut column moves the field, a new size moves everything); a field of
// another size gets a new bitmap, and the edits move to their new places (hidden once they no
// longer fit).
void CpRelayout(HWND hwnd, tQKCOLORPICKSTATE* s) {
  LayOut(hwnd, s);
  for (int k = 0; k < 4; ++k) {
    HWND edit = s->edits[k];
    if (!edit) continue;
    const RECT& r = s->edit[k];
    if (CpHasEdits(s))
      SetWindowPos(edit, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    else
      ShowWindow(edit, SW_HIDE);
  }
  const int w = s->field.right - s->field.left, h = s->field.bottom - s->field.top;
  // The rendered field is reused while its size is unchanged, so switching the gamut check costs a
  // new rendering only if it changes the field's size.
  if (s->fieldBitmap.width != w || s->fieldBitmap.height != h) {
    FreeBitmap(&s->fieldBitmap);
    HDC dc = GetDC(hwnd);
    if (MakeBitmap(&s->fieldBitmap, dc, w, h)) RenderField(s);
    ReleaseDC(hwnd, dc);
  }
}

// Serves the host's private messages; each answers 0, and results go through the pointer in
// lParam, where null is ignored. The cases post no change of their own, so a host that sets a
// colour isn't told of its own action.
LRESULT CpPrivateMessage(HWND hwnd, tQKCOLORPICKSTATE* s, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case QKCPM_GETCOLOR:
      if (lp) std::memcpy(reinterpret_cast<void*>(lp), &s->color, sizeof s->color);
      break;
    case QKCPM_SETCOLOR:
      if (!lp) break;
      std::memcpy(&s->color, reinterpret_cast<const void*>(lp), sizeof s->color);
      CpRefresh(s);
      CpRepaint(s);
      break;
    case QKCPM_GETHSL:
      if (lp) {
        const QKHSL hsl = ColourHsl(s);
        std::memcpy(reinterpret_cast<void*>(lp), &hsl, sizeof hsl);
      }
      break;
    case QKCPM_SETHSL: {
      if (!lp) break;
      QKHSL hsl;
      std::memcpy(&hsl, reinterpret_cast<const void*>(lp), sizeof hsl);
      // Remembered so that a colour without a hue reads back as it was set: hue 0.3 with
      // saturation 0 becomes a plain grey, yet QKCPM_GETHSL still answers hue 0.3.
      s->rememberedHue = hsl.hue;
      s->rememberedSat = hsl.saturation;
      QKHSL_To_QKDIBPIXEL(&s->color, &hsl);
      CpRefresh(s);
      CpRepaint(s);
      break;
    }
    case QKCPM_GETCOLORSPACE:
      if (lp) *reinterpret_cast<DWORD*>(lp) = s->colorSpace;
      break;
    case QKCPM_SETCOLORSPACE:
      if (s->spaceAllowed) {
        s->colorSpace = lp ? 1 : 0;
        CpUpdateEditTexts(s);
      }
      break;
    case QKCPM_ALLOWCOLORSPACE:
      s->spaceAllowed = wp ? TRUE : FALSE;
      if (!wp) {
        // Withdrawing the choice also returns to RGB, since the button for leaving HSL no longer
        // works.
        s->colorSpace = 0;
        CpUpdateEditTexts(s);
      }
      break;
    case QKCPM_SETALPHA:
      if (wp & 1)
        s->flags |= kAlpha;
      else
        s->flags &= ~kAlpha;
      // The fourth edit exists only if the picker was created with alpha and edits, so it is
      // enabled or disabled here, not created.
      if (s->edits[3]) EnableWindow(s->edits[3], (wp & 1) ? TRUE : FALSE);
      break;
    case QKCPM_SETUICOLORS:
      if (wp & 1)
        s->flags |= kUiColors;
      else
        s->flags &= ~kUiColors;
      DrawPickIcon(s);
      CpRepaint(s);
      break;
    case QKCPM_SETGAMUTCHECK:
      if (wp & 1)
        s->flags |= kGamut;
      else
        s->flags &= ~kGamut;
      CpRelayout(hwnd, s);
      CpRepaint(s);
      break;
    default: break;
  }
  return 0;
}

LRESULT CALLBACK CpColorPickProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // State exists from here until WM_DESTROY. Messages that come before or after that span take the
  // default path below.
  if (msg == WM_CREATE) return CpCreate(hwnd, reinterpret_cast<CREATESTRUCTW*>(lp)) ? 0 : -1;
  tQKCOLORPICKSTATE* s = PickState(hwnd);
  if (!s) return DefWindowProcW(hwnd, msg, wp, lp);
  // The tooltip doesn't see the picker's mouse input by itself, so each message is relayed to it
  // before being handled.
  if (s->tooltip) {
    MSG m = {};
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = wp;
    m.lParam = lp;
    SendMessageW(s->tooltip, TTM_RELAYEVENT, 0, (LPARAM)&m);
  }
  switch (msg) {
    case WM_DESTROY: CpDestroy(hwnd, s); return 0;
    case WM_ENABLE:
      if (wp)
        s->flags &= ~kDisabled;
      else
        s->flags |= kDisabled;
      CpRepaint(s);
      for (HWND edit : s->edits)
        if (edit) EnableWindow(edit, wp ? TRUE : FALSE);
      return 0;
    // PaintPicker draws directly, and the default procedure then validates the window; without
    // that, WM_PAINT would keep coming. The erase message is answered without drawing, so the
    // picture isn't wiped.
    case WM_PAINT: PaintPicker(hwnd, s); return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_ERASEBKGND: return 0;
    case WM_SIZE:
      // A picker given another size lays its elements out for it (edits dropped at creation stay
      // dropped).
      if (s->client.right != (LONG)LOWORD(lp) || s->client.bottom != (LONG)HIWORD(lp)) {
        CpRelayout(hwnd, s);
        if (s->tooltip) {
          TOOLINFOW ti = {};
          ti.cbSize = sizeof ti;
          ti.hwnd = hwnd;
          ti.uId = 1;
          ti.rect = s->client;
          SendMessageW(s->tooltip, TTM_NEWTOOLRECTW, 0, (LPARAM)&ti);
        }
        CpRepaint(s);
      }
      return 0;
    case WM_SETFOCUS:
      // Zone 0 means the focus comes from outside: the cycle starts at its first zone, or at its
      // last with Shift held. With a zone set, the focus returns to where it was.
      if (s->focusZone == 0)
        CpFocusCycle(s, 0, !CpShiftHeld());
      else
        CpRepaint(s);
      CpSendNote(s, QKCPN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      if (!CpOwnWindow(s, (HWND)wp)) CpSendNote(s, QKCPN_KILLFOCUS);
      return 0;
    case WM_KEYDOWN: CpOnKey(s, wp); return 0;
    case WM_GETDLGCODE: {
      const MSG* m = reinterpret_cast<const MSG*>(lp);
      if (m && m->message == WM_KEYDOWN && m->wParam == VK_TAB) {
        // Tab is claimed only while the cycle continues inside the picker. At its end the zone is
        // reset and Tab left to the dialog, while the arrow keys stay claimed.
        if (CpEnabled(s) && CpCycleZone(s, s->focusZone, !CpShiftHeld()) != 0)
          return DLGC_WANTARROWS | DLGC_WANTTAB | DLGC_WANTALLKEYS;
        s->focusZone = 0;
        CpRepaint(s);
        return DLGC_WANTARROWS;
      }
      return DLGC_WANTARROWS | DLGC_WANTTAB;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: CpOnPress(s, POINT{(short)LOWORD(lp), (short)HIWORD(lp)}); return 0;
    case WM_MOUSEMOVE:
      // Both are needed: after losing the capture, movements must not go on changing the colour.
      if (s->dragZone && GetCapture() == hwnd) CpOnDragStep(s, POINT{(short)LOWORD(lp), (short)HIWORD(lp)});
      return 0;
    case WM_LBUTTONUP: CpOnRelease(s); return 0;
    // Hit testing comes with each movement over the window, so it also drives the tooltip.
    case WM_NCHITTEST: CpTrackTip(s, lp); return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_COMMAND: {
      // The edits have consecutive ids, so the offset from the first one is the channel number;
      // commands with other ids are ignored.
      const int k = (int)LOWORD(wp) - QKCP_EDIT_FIRST;
      if (k >= 0 && k < 4 && (HIWORD(wp) == EN_CHANGE || HIWORD(wp) == EN_KILLFOCUS)) CpOnEditInput(s, k, HIWORD(wp));
      return 0;
    }
    case WM_NOTIFY: {
      const NMHDR* nm = reinterpret_cast<const NMHDR*>(lp);
      const int k = nm ? CpEditIndex(s, nm->hwndFrom) : -1;
      if (k < 0) return 0;
      if (nm->code == NM_SETFOCUS) {
        s->focusZone = kZoneEdit1 + (DWORD)k;
        CpRepaint(s);
      } else if (nm->code == NM_KILLFOCUS) {
        s->focusZone = 0;
      } else if (nm->code == NM_KEYDOWN && reinterpret_cast<const NMKEY*>(lp)->nVKey == VK_TAB) {
        CpFocusCycle(s, kZoneEdit1 + (DWORD)k, !CpShiftHeld());
      }
      return 0;
    }
    case WM_HELP: {
      const HELPINFO* hi = reinterpret_cast<const HELPINFO*>(lp);
      if (hi && CpEditIndex(s, (HWND)hi->hItemHandle) >= 0) {
        // Help asked for on an edit is passed on under the picker's own id and handle, so the
        // parent sees one control and needn't know its edits.
        HELPINFO copy = *hi;
        copy.iCtrlId = (int)s->controlId;
        copy.hItemHandle = hwnd;
        SendMessageW(s->parent, WM_HELP, 0, (LPARAM)&copy);
        return 1;
      }
      break;
    }
    case WM_THEMECHANGED: return XPTheme_Handle_WM_THEMECHANGED(XPTheme_GetDefault(), hwnd);
    default:
      if (msg >= WM_USER && msg <= 0x7FFF) return CpPrivateMessage(hwnd, s, msg, wp, lp);
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

tQKCOLORPICKSTATE* PickState(HWND hwnd) {
  return hwnd ? reinterpret_cast<tQKCOLORPICKSTATE*>(GetWindowLongPtrW(hwnd, 0)) : nullptr;
}

void HueAndLightness(const QKDIBPIXEL& c, double* hue, double* lightness) {
  const double red = c.r, green = c.g, blue = c.b;
  const double mx = std::max({red, green, blue}), mn = std::min({red, green, blue});
  const double l = (mx + mn) / 2.0, d = mx - mn;
  *lightness = l;
  // Black, white and greys have no hue. The -1 tells callers so, and FieldColour accepts it back
  // as a request for grey.
  if (l <= 0.0 || d <= 0.0) {
    *hue = -1.0;
    return;
  }
  // Each value is the distance of a component from the largest one, scaled to 0 to 1. The largest
  // and smallest components choose one of six sectors, and h / 6 maps them to the range above 0 up
  // to 1. Pure green has blue smallest and r = 1, so h = 2 and the hue is 0.333; pure red gives h
  // = 6 and hue 1.0, not 0.
  const double r = (mx - red) / d, g = (mx - green) / d, b = (mx - blue) / d;
  double h;
  if (red == mx)
    h = green == mn ? 5.0 + b : 1.0 - g;
  else if (green != mx)
    h = red == mn ? 3.0 + g : 5.0 - r;
  else
    h = blue == mn ? 1.0 + r : 3.0 - b;
  *hue = h / 6.0;
}

QKHSL ColourHsl(const tQKCOLORPICKSTATE* s) {
  QKHSL hsl;
  QKDIBPIXEL_To_QKHSL(&hsl, &s->color);
  // At lightness 0 or 1 the RGB colour holds neither hue nor saturation, while a grey in between
  // lacks only the hue. Just the missing values are filled in from the remembered ones, which
  // keeps the HSL sliders from jumping.
  const bool lightEnd = hsl.lightness == 0.0 || hsl.lightness == 1.0;
  if (hsl.saturation == 0.0 || lightEnd) hsl.hue = s->rememberedHue;
  if (lightEnd) hsl.saturation = s->rememberedSat;
  hsl.alpha = s->color.a;
  return hsl;
}

void ChannelValues(const tQKCOLORPICKSTATE* s, double out[4]) {
  if (s->colorSpace == 0) {
    out[0] = s->color.r;
    out[1] = s->color.g;
    out[2] = s->color.b;
    out[3] = s->color.a;
    return;
  }
  const QKHSL hsl = ColourHsl(s);
  out[0] = hsl.hue;
  out[1] = hsl.saturation;
  out[2] = hsl.lightness;
  out[3] = s->color.a;
}

QKDIBPIXEL FieldColour(double x, double y, float alpha) {
  const bool grey = x < 0.0;
  // x is the hue and y runs down from light to dark, at full saturation: x 0.5 and y 0.25 give hue
  // 0.5 and lightness 0.75. A negative x gives saturation 0.
  const QKHSL hsl = {grey ? 0.0 : CpClamp01(x), grey ? 0.0 : 1.0, 1.0 - CpClamp01(y), alpha};
  QKDIBPIXEL c;
  QKHSL_To_QKRGBAFLOAT(&c, &hsl);
  return c;
}

// Rounds to the nearest of 0 to 255; the tiny addend lifts values that lie just under a half. For
// 0.5 the product is 127.5 and the result 128, and 1.0 gives 255.
unsigned EditValue(double v) { return (unsigned)std::floor(v * 255.0 + 1.5e-8 + 0.5); }

COLORREF SysColour(const tQKCOLORPICKSTATE* s, int index) {
  return (s->flags & kUiColors) ? QkGetSysColor(index) : GetSysColor(index);
}

bool Themed(const tQKCOLORPICKSTATE* s) {
  // Themed drawing would ignore the library's own colours, so asking for those turns it off.
  if (s->flags & kUiColors) return false;
  const tXPTHEME* rec = XPTheme_GetDefault();
  return rec && rec->active && rec->hTheme[QKXPTHEME_BUTTON];
}

LPCWSTR ChannelLabel(const tQKCOLORPICKSTATE* s, int channel) {
  if (channel == 3) return qk::KernelString(QKLS_CP_A);
  static QKLANGSTRINGID* const kRgb[3] = {&QKLS_CP_R, &QKLS_CP_G, &QKLS_CP_B};
  static QKLANGSTRINGID* const kHsl[3] = {&QKLS_CP_H, &QKLS_CP_S, &QKLS_CP_L};
  return qk::KernelString(*(s->colorSpace ? kHsl : kRgb)[channel]);
}

}  // namespace qkcp

QK_API BOOL QkColorPickInitialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW existing;
  // A class that is already registered counts as success, so repeated calls do no harm.
  if (GetClassInfoW(instance, className, &existing)) return TRUE;
  WNDCLASSW wc = {};
  // CS_DBLCLKS makes the second of two quick clicks arrive as WM_LBUTTONDBLCLK, which the
  // procedure treats like a normal press.
  wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_GLOBALCLASS;
  wc.lpfnWndProc = qkcp::CpColorPickProc;
  wc.cbWndExtra = 8;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = className;
  return QkRegisterClass(&wc) != 0;
}

QK_API BOOL QkColorPickTerminate(HINSTANCE instance, LPCWSTR className) {
  return QkUnregisterClass(className, instance);
}

QK_API void PaintRubberbandRect(HWND overlay, POINT& point) {
  qkcp::CpPickTrack* t = overlay ? qkcp::CpTrack(overlay) : nullptr;
  // Works only during a drag in an overlay of CpScreenPick; point is in the overlay's client
  // coordinates, unlike the anchor, which has to be converted first.
  if (!t || !t->dragging) return;
  RECT client;
  GetClientRect(overlay, &client);
  const int w = client.right, h = client.bottom;
  POINT anchor = t->anchor;
  ScreenToClient(overlay, &anchor);
  POINT current = point;
  t->current = point;
  ClientToScreen(overlay, &t->current);
  HDC screen = GetDC(nullptr);
  qkcp::PickBitmap b;
  if (qkcp::MakeBitmap(&b, screen, w, h)) {
    const RECT band = {std::min(anchor.x, current.x), std::min(anchor.y, current.y), std::max(anchor.x, current.x),
                       std::max(anchor.y, current.y)};
    // The band is drawn into a new bitmap of the whole overlay each time, so the previous band
    // needs no erasing.
    DrawFocusRect(b.dc, &band);
    RECT window;
    GetWindowRect(overlay, &window);
    POINT at = {window.left, window.top}, origin = {0, 0};
    SIZE size = {w, h};
    // Black is the transparent colour, so of the whole picture only the light dots of the band are
    // seen.
    UpdateLayeredWindow(overlay, screen, &at, &size, b.dc, &origin, RGB(0, 0, 0), nullptr, ULW_COLORKEY);
    qkcp::FreeBitmap(&b);
    t->bandShown = TRUE;
  }
  ReleaseDC(nullptr, screen);
}

QK_API void ResetRubberbandRect(HWND overlay) {
  qkcp::CpPickTrack* t = overlay ? qkcp::CpTrack(overlay) : nullptr;
  if (!t || !t->bandShown) return;
  RECT client;
  GetClientRect(overlay, &client);
  HDC screen = GetDC(nullptr);
  qkcp::PickBitmap b;
  // Hands the overlay a fresh bitmap with nothing drawn on it, which replaces the picture that
  // held the band.
  if (qkcp::MakeBitmap(&b, screen, client.right, client.bottom)) {
    RECT window;
    GetWindowRect(overlay, &window);
    POINT at = {window.left, window.top}, origin = {0, 0};
    SIZE size = {client.right, client.bottom};
    UpdateLayeredWindow(overlay, screen, &at, &size, b.dc, &origin, RGB(0, 0, 0), nullptr, ULW_COLORKEY);
    qkcp::FreeBitmap(&b);
  }
  t->bandShown = FALSE;
  ReleaseDC(nullptr, screen);
}
