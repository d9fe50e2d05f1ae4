// The themed look: flat parts in the system colours (face, shadow, window,
// highlight), one description per class, part and state, drawn by a few shapes.
#include <algorithm>

#include "platform/ui/gdi/winsyscolor.h"
#include "platform/ui/theme/theme_internal.h"

namespace qkui::theme {
namespace {

// What is drawn on top of the body.
enum Glyph {
  kNoGlyph,
  kArrow,      // solid triangle pointing `dir` (0 up, 1 down, 2 left, 3 right)
  kCheckMark,  // the check of a check box
  kMixed,      // the square of a mixed check box
  kDot,        // the dot of a checked radio button
  kGripper,    // three short lines across `dir` (0: vertical lines, 1: horizontal
               // ones)
  kSizeGrip,   // dots along the diagonal
  kSeparator,  // one line through the middle (`dir` 0 vertical, 1 horizontal)
  kPlus,       // a tree glyph: minus, and plus when closed
  kMinus,
};

// The body of a part.
enum Body {
  kRect,        // fill and/or frame of the rectangle
  kEllipse,     // a circle (radio buttons)
  kTabBody,     // fill, frame without the bottom line
  kHeaderBody,  // fill, separator at the right, line at the bottom
  kThumb,       // the track colour, the thumb inset across the bar
};

// How one part in one state is drawn: its body, colours and glyph.
struct PartDrawing {
  // The defaults describe a filled, unframed rectangle with no glyph, and the Describe functions
  // set only what differs, so they must be given a freshly constructed object.
  Body body = kRect;
  bool fillOn = true, frameOn = false;
  COLORREF fill = 0, border = 0, back = 0;
  Glyph glyph = kNoGlyph;
  int dir = 0;
  COLORREF ink = 0;   // the glyph's colour
  COLORREF text = 0;  // for DrawThemeText
  // Tells LookOf's caller that the background can show through; DrawPart doesn't read it.
  bool transparent = false;
  SIZE size = {0, 0};
  // Four inset widths (left, top, right, bottom) rather than the corners of a rectangle; LookOf
  // hands them out as the content margins.
  RECT margins = {0, 0, 0, 0};
  bool vertical = false;  // thumbs: along a vertical bar
};

COLORREF Sys(int i) { return GetSysColor(i); }

// t/255 of the way from a to b.
COLORREF Mix(COLORREF a, COLORREF b, int t) {
  // Integer division truncates toward zero, so the 127 takes the sign of the difference to round
  // to nearest both ways. From 200 to 100 with t = 128: (-12800 - 127) / 255 = -50, giving 150.
  // With t from 0 to 255 the result stays between x and y, so the BYTE cast can't wrap.
  auto ch = [t](int x, int y) { return BYTE(x + ((y - x) * t + (y >= x ? 127 : -127)) / 255); };
  return RGB(ch(GetRValue(a), GetRValue(b)), ch(GetGValue(a), GetGValue(b)), ch(GetBValue(a), GetBValue(b)));
}

// The member initialisers read the system colours when an object is constructed. Describe makes
// one per call, so a changed system colour shows up at the next call without any cache to refresh.
struct Palette {
  COLORREF face = Sys(COLOR_BTNFACE), shadow = Sys(COLOR_BTNSHADOW), accent = Sys(COLOR_HIGHLIGHT),
           win = Sys(COLOR_WINDOW), text = Sys(COLOR_BTNTEXT), gray = Sys(COLOR_GRAYTEXT);
  // Members are initialised in declaration order, so the mixed colours must stay below the plain
  // ones they are made from.
  COLORREF dim = Mix(shadow, face, 128);
  COLORREF track = Mix(face, win, 128);
};

bool InRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

void Box(PartDrawing* s, COLORREF fill, COLORREF border) {
  s->fill = fill;
  s->border = border;
  s->frameOn = true;
}

// Like the other Describe functions, returns false for a part or state it doesn't know. The range
// checks also protect the tables, which are indexed with state - 1, so widening a range means
// adding table entries.
bool DescribeButton(const Palette& p, int part, int state, PartDrawing* s) {
  switch (part) {
    case BP_PUSHBUTTON:
    case BP_USERBUTTON: {
      if (!InRange(state, 1, 5)) return false;
      // The fifth state has the fill of the normal one and stands out by its accent border alone.
      const COLORREF fills[] = {p.face, Mix(p.face, p.accent, 40), Mix(p.face, p.accent, 90), p.face, p.face};
      const COLORREF borders[] = {p.shadow, p.accent, p.accent, p.dim, p.accent};
      Box(s, fills[state - 1], borders[state - 1]);
      s->text = state == PBS_DISABLED ? p.gray : p.text;
      s->margins = RECT{3, 3, 3, 3};
      return true;
    }
    case BP_RADIOBUTTON:
    case BP_CHECKBOX: {
      if (!InRange(state, 1, part == BP_CHECKBOX ? 12 : 8)) return false;
      // States come in blocks of four. State 7 gives group 1 and sub 2, a checked box held down;
      // state 12 gives group 2 and sub 3, mixed and disabled. Radio buttons stop at 8 and so never
      // reach group 2.
      const int group = (state - 1) / 4,
                sub = (state - 1) % 4;  // unchecked/checked/mixed; normal/hot/pressed/disabled
      const COLORREF borders[] = {p.shadow, p.accent, p.accent, p.dim};
      const COLORREF fills[] = {p.win, p.win, Mix(p.win, p.accent, 60), p.face};
      const COLORREF marks[] = {p.accent, Mix(p.accent, p.win, 50), Mix(p.accent, RGB(0, 0, 0), 50), p.dim};
      s->size = SIZE{13, 13};
      s->text = sub == 3 ? p.gray : p.text;
      s->body = part == BP_RADIOBUTTON ? kEllipse : kRect;
      // The circle leaves the corners of its rectangle unpainted, so the background has to be
      // there already.
      s->transparent = part == BP_RADIOBUTTON;
      // This is the unchecked look. The groups below override parts of it, so it has to come
      // first.
      Box(s, fills[sub], borders[sub]);
      if (group == 1) {
        if (part == BP_RADIOBUTTON) {
          // A checked radio button keeps its normal fill; only the ring and the dot take the mark
          // colour.
          s->border = marks[sub];
          s->glyph = kDot;
          s->ink = marks[sub];
        } else {
          // A checked box is filled with the accent and carries a light check.
          Box(s, marks[sub], marks[sub]);
          s->glyph = kCheckMark;
          s->ink = p.win;
        }
      } else if (group == 2) {
        s->glyph = kMixed;
        s->ink = marks[sub];
      }
      return true;
    }
    case BP_GROUPBOX:
      if (!InRange(state, 1, 2)) return false;
      // Only the frame is drawn, which leaves whatever lies inside the group untouched.
      s->fillOn = false;
      s->frameOn = true;
      s->border = state == GBS_DISABLED ? p.dim : p.shadow;
      s->text = state == GBS_DISABLED ? p.gray : p.text;
      s->transparent = true;
      return true;
    default: return false;
  }
}

// Arrow buttons of scroll bars, spin buttons and combo boxes: sub is normal,
// hot, pressed, disabled.
void ArrowButton(const Palette& p, int sub, int dir, PartDrawing* s) {
  // `sub` indexes this table unchecked; callers must pass 0 to 3.
  const COLORREF fills[] = {p.face, Mix(p.face, p.shadow, 64), Mix(p.face, p.shadow, 140), p.face};
  s->fill = fills[sub];
  s->glyph = kArrow;
  s->dir = dir;
  s->ink = sub == 3 ? p.dim : p.text;
}

bool DescribeScrollbar(const Palette& p, int part, int state, PartDrawing* s) {
  switch (part) {
    case SBP_ARROWBTN:
      if (!InRange(state, 1, 20)) return false;
      // States 1 to 16 are four directions of four looks each: state 10 gives direction 9 / 4 = 2
      // (left) and look 9 % 4 = 1 (hot). States 17 to 20 hold one look per direction, so
      // subtracting 17 gives the direction itself.
      if (state > 16)
        ArrowButton(p, 0, state - 17, s);  // hover over the bar: the normal look
      else
        ArrowButton(p, (state - 1) % 4, (state - 1) / 4, s);
      s->size = SIZE{17, 17};
      return true;
    case SBP_THUMBBTNHORZ:
    case SBP_THUMBBTNVERT: {
      if (!InRange(state, 1, 5)) return false;
      // The fourth entry equals the track colour set as `back` below, so a disabled thumb blends
      // into its track.
      const COLORREF fills[] = {Mix(p.face, p.shadow, 110), Mix(p.face, p.shadow, 170), p.shadow, p.track,
                                Mix(p.face, p.shadow, 110)};
      s->body = kThumb;
      s->back = p.track;
      s->fill = fills[state - 1];
      s->vertical = part == SBP_THUMBBTNVERT;
      return true;
    }
    case SBP_LOWERTRACKHORZ:
    case SBP_UPPERTRACKHORZ:
    case SBP_LOWERTRACKVERT:
    case SBP_UPPERTRACKVERT:
      if (!InRange(state, 1, 5)) return false;
      s->fill = state == SCRBS_PRESSED ? Mix(p.face, p.shadow, 60) : p.track;
      return true;
    case SBP_GRIPPERHORZ:
    case SBP_GRIPPERVERT:
      if (!InRange(state, 1, 5)) return false;
      s->fillOn = false;
      s->glyph = kGripper;
      // The lines run across the direction of travel: vertical ones on a horizontal thumb.
      s->dir = part == SBP_GRIPPERHORZ ? 0 : 1;
      s->ink = p.win;
      s->transparent = true;
      s->size = SIZE{8, 8};
      return true;
    case SBP_SIZEBOX:
      if (!InRange(state, 1, 2)) return false;
      s->fill = p.face;
      s->glyph = kSizeGrip;
      s->ink = p.shadow;
      s->size = SIZE{17, 17};
      return true;
    default: return false;
  }
}

bool DescribeHeader(const Palette& p, int part, int state, PartDrawing* s) {
  // The item parts are tested as one range, which relies on their constants being consecutive.
  if (part >= HP_HEADERITEM && part <= HP_HEADERITEMRIGHT) {
    if (!InRange(state, 1, 3)) return false;
    const COLORREF fills[] = {p.win, Mix(p.win, p.accent, 30), Mix(p.win, p.shadow, 60)};
    s->body = kHeaderBody;
    s->fill = fills[state - 1];
    // frameOn stays false because the header body draws its own lines; LookOf checks for that body
    // so that it still reports this border.
    s->border = p.shadow;
    s->text = p.text;
    s->margins = RECT{3, 0, 3, 0};
    return true;
  }
  if (part == HP_HEADERSORTARROW) {
    if (!InRange(state, 1, 2)) return false;
    s->fillOn = false;
    s->glyph = kArrow;
    s->dir = state == HSAS_SORTEDUP ? 0 : 1;
    s->ink = p.shadow;
    s->transparent = true;
    s->size = SIZE{9, 5};
    return true;
  }
  return false;
}

bool DescribeSpin(const Palette& p, int part, int state, PartDrawing* s) {
  // Both checks must come before the lookup, since part - 1 indexes the direction table and state
  // - 1 the fills in ArrowButton.
  if (!InRange(part, SPNP_UP, SPNP_DOWNHORZ) || !InRange(state, 1, 4)) return false;
  static const int dirs[] = {0, 1, 3, 2};  // up, down, right ("up" across), left
  ArrowButton(p, state - 1, dirs[part - 1], s);
  // ArrowButton sets no frame, so the spin button adds its own.
  s->frameOn = true;
  s->border = state == UPS_DISABLED ? p.dim : p.shadow;
  return true;
}

bool DescribeEdit(const Palette& p, int part, int state, PartDrawing* s) {
  if (part != EP_EDITTEXT || !InRange(state, 1, 7)) return false;
  // States 4 and 6 use the face colour instead of the window colour, which sets them apart from
  // fields that take input.
  const COLORREF fills[] = {p.win, p.win, p.win, p.face, p.win, p.face, p.win};
  const COLORREF borders[] = {p.shadow, Mix(p.shadow, p.accent, 128), p.accent, p.dim, p.accent, p.shadow, p.shadow};
  Box(s, fills[state - 1], borders[state - 1]);
  s->text = state == ETS_DISABLED ? p.gray : Sys(COLOR_WINDOWTEXT);
  s->margins = RECT{1, 1, 1, 1};
  return true;
}

// The state is ignored: each part has a single look, and any state value is accepted.
bool DescribeProgress(const Palette& p, int part, int, PartDrawing* s) {
  switch (part) {
    case PP_BAR:
    case PP_BARVERT:
      Box(s, p.win, p.shadow);
      s->margins = RECT{2, 2, 2, 2};
      s->text = p.text;
      return true;
    case PP_CHUNK:
    case PP_CHUNKVERT: s->fill = p.accent; return true;
    default: return false;
  }
}

bool DescribeTrackbar(const Palette& p, int part, int state, PartDrawing* s) {
  switch (part) {
    case TKP_TRACK:
    case TKP_TRACKVERT:
      if (state != TRS_NORMAL) return false;
      Box(s, Mix(p.face, p.shadow, 80), p.shadow);
      // Only the thickness of 4 is fixed; the length is 0 because a track has no natural one.
      s->size = part == TKP_TRACK ? SIZE{0, 4} : SIZE{4, 0};
      return true;
    case TKP_THUMB:
    case TKP_THUMBBOTTOM:
    case TKP_THUMBTOP:
    case TKP_THUMBVERT:
    case TKP_THUMBLEFT:
    case TKP_THUMBRIGHT: {
      if (!InRange(state, 1, 5)) return false;
      const COLORREF fills[] = {p.accent, Mix(p.accent, p.win, 60), Mix(p.accent, RGB(0, 0, 0), 60), p.accent, p.dim};
      Box(s, fills[state - 1], fills[state - 1]);
      // Relies on the three vertical thumb constants following the horizontal ones. Thumbs of a
      // horizontal track stand upright, those of a vertical one lie flat.
      s->size = part >= TKP_THUMBVERT ? SIZE{20, 11} : SIZE{11, 20};
      return true;
    }
    case TKP_TICS:
    case TKP_TICSVERT:
      if (state != 1) return false;
      s->fill = p.text;
      s->size = part == TKP_TICS ? SIZE{1, 4} : SIZE{4, 1};
      return true;
    default: return false;
  }
}

bool DescribeTreeView(const Palette& p, int part, int state, PartDrawing* s) {
  switch (part) {
    case TVP_TREEITEM: {
      if (!InRange(state, 1, 6)) return false;
      const COLORREF hot = Mix(p.win, p.accent, 30);
      // Fills and text colours are matched by index: the accent fills of states 3 and 6 go with
      // the highlight text colour. Change both tables together to keep the text readable.
      const COLORREF fills[] = {p.win, hot, p.accent, p.win, p.face, p.accent};
      const int texts[] = {COLOR_WINDOWTEXT, COLOR_WINDOWTEXT, COLOR_HIGHLIGHTTEXT,
                           COLOR_GRAYTEXT,   COLOR_WINDOWTEXT, COLOR_HIGHLIGHTTEXT};
      s->fill = fills[state - 1];
      s->text = Sys(texts[state - 1]);
      return true;
    }
    case TVP_GLYPH:
      if (!InRange(state, GLPS_CLOSED, GLPS_OPENED)) return false;
      Box(s, p.win, p.shadow);
      s->glyph = state == GLPS_CLOSED ? kPlus : kMinus;
      s->ink = p.text;
      s->size = SIZE{9, 9};
      return true;
    case TVP_BRANCH:
      // A branch is a known part with nothing to draw: no fill, frame or glyph, yet the result is
      // true.
      s->fillOn = false;
      s->transparent = true;
      return true;
    default: return false;
  }
}

bool DescribeToolbar(const Palette& p, int part, int state, PartDrawing* s) {
  // Separators are handled before the range checks because they accept any state.
  if (part == TP_SEPARATOR || part == TP_SEPARATORVERT) {
    s->fillOn = false;
    s->glyph = kSeparator;
    s->dir = part == TP_SEPARATOR ? 0 : 1;
    s->ink = p.shadow;
    s->transparent = true;
    return true;
  }
  if (!InRange(part, TP_BUTTON, TP_SPLITBUTTONDROPDOWN) || !InRange(state, 1, 6)) return false;
  // Set for all button states, so LookOf reports a button as transparent even when it is drawn
  // filled.
  s->transparent = true;
  s->text = state == TS_DISABLED ? p.gray : p.text;
  s->margins = RECT{3, 3, 3, 3};
  if (state == TS_NORMAL || state == TS_DISABLED) {
    s->fillOn = false;
  } else {
    // Normal and disabled are already handled, so 90 covers the two states left: pressed, and
    // checked while hot.
    const int t = state == TS_HOT ? 40 : state == TS_CHECKED ? 60 : 90;
    Box(s, Mix(p.face, p.accent, t), p.accent);
  }
  if (part == TP_SPLITBUTTONDROPDOWN) {
    // The arrow doesn't depend on the fill, so a normal drop-down part shows the arrow alone on
    // the background.
    s->glyph = kArrow;
    s->dir = 1;
    s->ink = state == TS_DISABLED ? p.dim : p.text;
  }
  return true;
}

bool DescribeComboBox(const Palette& p, int part, int state, PartDrawing* s) {
  if (part != CP_DROPDOWNBUTTON || !InRange(state, 1, 4)) return false;
  const COLORREF fills[] = {p.face, Mix(p.face, p.accent, 40), Mix(p.face, p.accent, 90), p.face};
  s->fill = fills[state - 1];
  s->glyph = kArrow;
  s->dir = 1;
  s->ink = state == CBXS_DISABLED ? p.dim : p.text;
  return true;
}

bool DescribeTab(const Palette& p, int part, int state, PartDrawing* s) {
  if (InRange(part, TABP_TABITEM, TABP_TOPTABITEMBOTHEDGE)) {
    if (!InRange(state, 1, 5)) return false;
    // States 3 and 5 use the window colour, the same as the pane and body below. As the tab body
    // has no bottom line, such a tab runs into its page without a visible edge.
    const COLORREF fills[] = {p.face, Mix(p.face, p.accent, 40), p.win, p.face, p.win};
    s->body = kTabBody;
    s->fill = fills[state - 1];
    s->border = p.shadow;
    s->text = state == TIS_DISABLED ? p.gray : p.text;
    s->margins = RECT{3, 2, 3, 1};
    return true;
  }
  if (part == TABP_PANE) {
    Box(s, p.win, p.shadow);
    s->margins = RECT{1, 1, 1, 1};
    return true;
  }
  if (part == TABP_BODY) {
    s->fill = p.win;
    return true;
  }
  return false;
}

bool DescribeTooltip(int part, PartDrawing* s) {
  if (part != 1 && part != 2) return false;  // standard tip, standard title
  Box(s, Sys(COLOR_INFOBK), Sys(COLOR_INFOTEXT));
  s->text = Sys(COLOR_INFOTEXT);
  s->margins = RECT{2, 2, 2, 2};
  return true;
}

// Shared by LookOf and DrawPart, so the colours reported for a part are the ones it is painted
// with.
bool Describe(int cls, int part, int state, PartDrawing* s) {
  const Palette p;
  switch (cls) {
    case kButton: return DescribeButton(p, part, state, s);
    case kScrollbar: return DescribeScrollbar(p, part, state, s);
    case kHeader: return DescribeHeader(p, part, state, s);
    case kSpin: return DescribeSpin(p, part, state, s);
    case kEdit: return DescribeEdit(p, part, state, s);
    case kProgress: return DescribeProgress(p, part, state, s);
    case kTrackbar: return DescribeTrackbar(p, part, state, s);
    case kTreeView: return DescribeTreeView(p, part, state, s);
    case kToolbar: return DescribeToolbar(p, part, state, s);
    case kComboBox: return DescribeComboBox(p, part, state, s);
    case kTab: return DescribeTab(p, part, state, s);
    case kTooltip: return DescribeTooltip(part, s);
    default: return false;
  }
}

// ---- shapes
// -------------------------------------------------------------------------------------
void Fill(HDC dc, int x, int y, int w, int h, COLORREF c) {
  // Lets the shapes subtract insets without checking: a header 5 pixels high asks for a separator
  // of 5 - 6 = -1 rows and simply gets none.
  if (w <= 0 || h <= 0) return;
  // Recolouring the stock DC brush avoids creating and deleting a brush for each rectangle. The
  // colour stays set in the DC until DrawPart restores it.
  SetDCBrushColor(dc, c);
  RECT r = {x, y, x + w, y + h};
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

void Frame(HDC dc, const RECT& r, COLORREF c, bool bottom = true) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  Fill(dc, r.left, r.top, w, 1, c);
  if (bottom) Fill(dc, r.left, r.bottom - 1, w, 1, c);
  // The sides start below the top line and stop above the bottom one. At a height of 10 they cover
  // 8 rows, or 9 when there is no bottom line, so that they reach the last row.
  Fill(dc, r.left, r.top + 1, 1, h - 1 - (bottom ? 1 : 0), c);
  Fill(dc, r.right - 1, r.top + 1, 1, h - 1 - (bottom ? 1 : 0), c);
}

// A solid triangle around the centre, pointing up, down, left or right.
void Arrow(HDC dc, const RECT& r, int dir, COLORREF c) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  // A quarter of the shorter side, rounded up and kept within 2 to 5: a 17 by 17 button gets (17 +
  // 3) / 4 = 5 rows, a 9 by 5 area gets 2.
  const int n = std::clamp((std::min(w, h) + 3) / 4, 2, 5);  // rows (or columns) of the triangle
  const int cx = r.left + (w - 1) / 2, cy = r.top + (h - 1) / 2;
  for (int i = 0; i < n; ++i) {
    // With three rows, pointing up gives half widths 0, 1, 2 and so rows of 1, 3 and 5 pixels;
    // pointing down reverses them. The odd widths keep the tip on the centre.
    const int half = dir == 0 || dir == 2 ? i : n - 1 - i;  // the tip first for up and left
    const int at = i - n / 2;
    if (dir <= 1)
      Fill(dc, cx - half, cy + at, 2 * half + 1, 1, c);
    else
      Fill(dc, cx + at, cy - half, 1, 2 * half + 1, c);
  }
}

void Ellipse(HDC dc, const RECT& r, COLORREF fill, COLORREF border) {
  // The pen and brush stay selected on return; DrawPart's RestoreDC puts the previous ones back.
  SelectObject(dc, GetStockObject(DC_PEN));
  SelectObject(dc, GetStockObject(DC_BRUSH));
  SetDCPenColor(dc, border);
  SetDCBrushColor(dc, fill);
  ::Ellipse(dc, r.left, r.top, r.right, r.bottom);
}

void DrawGlyph(HDC dc, const PartDrawing& s, const RECT& r) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  const int cx = r.left + (w - 1) / 2, cy = r.top + (h - 1) / 2;
  switch (s.glyph) {
    case kNoGlyph: break;
    case kArrow: Arrow(dc, r, s.dir, s.ink); break;
    case kCheckMark: {
      // A three-pixel stroke: down to the right for three columns, then up for
      // four.
      const int x0 = cx - 3, y0 = cy - 1;
      // Tops relative to y0 are 0, 1, 2 and then 1, 0, -1, -2. With three pixels per column the
      // check fills a 7 by 7 area centred on (cx, cy).
      for (int i = 0; i < 7; ++i) Fill(dc, x0 + i, i <= 2 ? y0 + i : y0 + 4 - i, 1, 3, s.ink);
      break;
    }
    case kMixed: Fill(dc, cx - 3, cy - 3, 7, 7, s.ink); break;
    case kDot: {
      // GDI leaves out the right and bottom edges, hence + 3 against - 2: the box is 5 pixels wide
      // with cx in the middle.
      RECT d = {cx - 2, cy - 2, cx + 3, cy + 3};
      Ellipse(dc, d, s.ink, s.ink);
      break;
    }
    case kGripper:
      // Offsets -2, 0 and 2 leave a one-pixel gap between the three lines.
      for (int k = -2; k <= 2; k += 2) {
        if (s.dir == 0)
          Fill(dc, cx + k, cy - 3, 1, 7, s.ink);
        else
          Fill(dc, cx - 3, cy + k, 7, 1, s.ink);
      }
      break;
    case kSizeGrip:
      // The condition i + j < 3 keeps six dots, in rows of 3, 2 and 1 counted from the bottom.
      // They are placed from the bottom right corner, 4 pixels apart, so the pattern stays in that
      // corner at any size.
      for (int i = 0; i < 3; ++i)
        for (int j = 0; i + j < 3; ++j) Fill(dc, r.right - 4 - 4 * i, r.bottom - 4 - 4 * j, 2, 2, s.ink);
      break;
    case kSeparator:
      if (s.dir == 0)
        Fill(dc, cx, r.top + 2, 1, h - 4, s.ink);
      else
        Fill(dc, r.left + 2, cy, w - 4, 1, s.ink);
      break;
    case kPlus:
    case kMinus:
      // In the 9 by 9 box this is a 5-pixel line, one pixel clear of the frame on each side. The
      // plus adds the upright through the same centre.
      Fill(dc, r.left + 2, cy, w - 4, 1, s.ink);
      if (s.glyph == kPlus) Fill(dc, cx, r.top + 2, 1, h - 4, s.ink);
      break;
  }
}

// Parts with a natural size are drawn at that size in the middle of the
// rectangle when the rectangle is larger (tree glyphs, sort arrows); the others
// fill it.
RECT Placed(const PartDrawing& s, const RECT& r) {
  // Only the tree glyphs are shrunk to their size; an arrow is centred by Arrow within the full
  // rectangle.
  if (s.glyph != kPlus && s.glyph != kMinus) return r;
  // A smaller rectangle wins over the natural size, so the box never extends past the area given.
  const int w = std::min<int>(s.size.cx, r.right - r.left), h = std::min<int>(s.size.cy, r.bottom - r.top);
  const int x = r.left + (r.right - r.left - w) / 2, y = r.top + (r.bottom - r.top - h) / 2;
  return RECT{x, y, x + w, y + h};
}

}  // namespace

// Gives the colours and sizes of a part without drawing. On false, `out` is left as it was.
bool LookOf(int cls, int part, int state, PartLook* out) {
  PartDrawing s;
  if (!Describe(cls, part, state, &s)) return false;
  out->fill = s.fill;
  // Tab and header bodies draw a border without setting frameOn. A part with no border reports its
  // fill, so an edge painted in that colour doesn't show.
  out->border = s.frameOn || s.body == kHeaderBody || s.body == kTabBody ? s.border : s.fill;
  // Parts without a text colour of their own, such as scroll bars, leave 0 here and get the button
  // text colour.
  out->text = s.text ? s.text : Sys(COLOR_BTNTEXT);
  out->transparent = s.transparent || !s.fillOn;
  out->size = s.size;
  out->content = s.margins;
  return true;
}

bool DrawPart(int cls, HDC dc, int part, int state, const RECT& rc) {
  PartDrawing s;
  if (!Describe(cls, part, state, &s)) return false;
  // An empty rectangle counts as success. The test comes after Describe so that an unknown part
  // still returns false.
  if (rc.right <= rc.left || rc.bottom <= rc.top) return true;
  // The shapes change the DC's colours, pen and brush. There must be no return between here and
  // RestoreDC, or those changes would leak to the caller.
  const int saved = SaveDC(dc);
  const RECT r = Placed(s, rc);
  const int w = r.right - r.left, h = r.bottom - r.top;
  switch (s.body) {
    case kRect:
      if (s.fillOn) Fill(dc, r.left, r.top, w, h, s.fill);
      if (s.frameOn) Frame(dc, r, s.border);
      break;
    case kEllipse: Ellipse(dc, r, s.fill, s.border); break;
    case kTabBody:
      Fill(dc, r.left, r.top, w, h, s.fill);
      Frame(dc, r, s.border, false);
      break;
    case kHeaderBody:
      Fill(dc, r.left, r.top, w, h, s.fill);
      // The separator stops 3 pixels short of the top and bottom and is softened toward the fill,
      // while the line below runs the full width in the plain border colour.
      Fill(dc, r.right - 1, r.top + 3, 1, h - 6, Mix(s.border, s.fill, 100));
      Fill(dc, r.left, r.bottom - 1, w, 1, s.border);
      break;
    case kThumb:
      Fill(dc, r.left, r.top, w, h, s.back);
      // The thumb is inset 2 pixels across the bar and 1 at its ends: on a vertical bar 17 wide it
      // is 13 wide.
      if (s.vertical)
        Fill(dc, r.left + 2, r.top + 1, w - 4, h - 2, s.fill);
      else
        Fill(dc, r.left + 1, r.top + 2, w - 2, h - 4, s.fill);
      break;
  }
  // Comes after the body, which would otherwise paint over the glyph.
  DrawGlyph(dc, s, r);
  RestoreDC(dc, saved);
  return true;
}

}  // namespace qkui::theme
