/*
 * Draws a level meter for up to six channels from float levels that a host sends by message,
 * either as a window class or as a windowless record the host draws itself. A sent level is stored
 * in its channel; the next draw applies fall and hold times by the clock, maps values to pixels
 * through the host's scale table, and copies lit and dim stretches out of a cached strip image.
 * MxBuild makes that image on demand after MxGeometry has settled the sizes, and a null barStrip
 * means it is due, so changes of style, tables or size just drop the caches. All records share one
 * memory DC, counted by MxCreate and MxRelease, so code that selects a bitmap into it must put the
 * former one back.
 */
#include "ui/controls/qkmeterex.h"

#include <cmath>
#include <cstring>

#include "base/qkformat.h"
#include "base/qkstrings.h"
#include "qkkernel_strings.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// Age in milliseconds after which a held maximum or minimum gives way to the current level. It is
// tested during draws, so a marker stays longer if nothing is drawn.
constexpr DWORD kMxHoldMs = 700;

HQKLANG g_mxLang = nullptr;  // kept; the texts come from the kernel's strings
// Live records, windows and windowless alike. The first creates g_mxDc and the last one released
// deletes it.
int g_mxCount = 0;
HDC g_mxDc = nullptr;

// Null until WM_CREATE has stored the record and again after WM_DESTROY, so the window procedure
// tests it first.
tQKMETEREX* MxOf(HWND hwnd) { return reinterpret_cast<tQKMETEREX*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }
bool MxVertical(const tQKMETEREX* m) { return (m->state & MXSTATE_VERTICAL) != 0; }
COLORREF MxSys(const tQKMETEREX* m, int index) {
  return (m->style & MXS_UICOLORS) ? QkGetSysColor(index) : GetSysColor(index);
}
// Where menu and idle messages go. The parent is looked up at each call when no other receiver was
// recorded, so a later change of parent is followed.
HWND MxTarget(const tQKMETEREX* m) { return m->notify ? m->notify : GetParent(m->window); }

// An absent string becomes empty text, so callers can measure and copy the result without a null
// test.
LPCWSTR MxText(QKLANGSTRINGID& entry) {
  LPCWSTR t = qk::KernelString(entry);
  return t ? t : u"";
}

SIZE MxExtent(LPCWSTR text) {
  SIZE s = {};
  QkGetTextExtent(QkGetUIFont(110), text, -1, &s);
  return s;
}

// The buffer starts as an empty string, so a print that writes nothing still leaves valid text.
// Eleven characters include the terminator.
void MxFormat(const WCHAR* format, double value, WCHAR (&out)[11]) {
  out[0] = 0;
  QkCchPrintF(out, 11, nullptr, format, value);
}

// Cuts the text to ten characters so that the terminator fits in the eleventh place.
void MxCopy(WCHAR (&out)[11], LPCWSTR text) {
  size_t n = qkwcslen(text);
  if (n > 10) n = 10;
  std::memcpy(out, text, n * sizeof(WCHAR));
  out[n] = 0;
}

// An opaque text call without any text fills the rectangle in the background colour. No brush has
// to be created or deleted, and the DC's own background colour is put back.
void MxFill(HDC dc, const RECT& r, COLORREF c) {
  const COLORREF old = SetBkColor(dc, c);
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
  SetBkColor(dc, old);
}

// ---- the scale -------------------------------------------------------------------------------------------

int MxMap(const tQKMETEREX* m, float v, int L) {
  // The table runs from the highest value down, with positions counted from the full-scale end.
  // The result counts pixels from the zero end. With entries 0 at position 0 and -60 at position
  // 1, L = 200 and v = -15, f is 45/60 = 0.75 and p is 0.75 * 200 + 0.45, so the answer is 150.
  // Without two entries there is no scale and the bar length itself is returned.
  const QKMETEREXSCALE* t = m->scale;
  const int n = (int)m->scaleCount;
  if (!t || n < 2) return L;
  int i = 0;
  for (;; ++i) {
    // The last segment also serves values below the table and NaN, which fails both comparisons
    // below. Values above the table use the first segment. Results may thus lie outside 0 to L,
    // and the drawing code clamps them.
    if (i == n - 2) break;
    if (t[i + 1].value <= v && v <= t[i].value) break;
    if (i == 0 && v > t[0].value) break;
  }
  const double dv = (double)t[i].value - t[i + 1].value;
  const double dp = std::fabs((double)t[i].position - t[i + 1].position);
  // Two entries of equal value would divide by zero.
  if (!(dv > 0)) return L;
  double f;
  if (t[i].curve == 0) {
    f = (v - t[i + 1].value) / dv;
  } else {
    // A curved segment falls off with the cube of the distance from its upper end: halfway down, u
    // = 0.5 gives f = 0.125 instead of 0.5. Past the lower end the cube would turn negative, so
    // such values count as below the scale.
    const double u = (t[i].value - v) / dv;
    if (u > 1.0) return -1;
    f = (1 - u) * (1 - u) * (1 - u);
  }
  const double p = (1 - t[i].position - (1 - f) * dp) * L + 0.45;
  // Plus infinity ends at full scale, minus infinity and NaN below zero. The two limits after this
  // keep the conversion to int within its range.
  if (!std::isfinite(p)) return p > 0 ? L : -1;
  if (p > 1e9) return 1000000000;
  if (p < -1e9) return -1000000000;
  return (int)std::trunc(p);
}

// ---- geometry -------------------------------------------------------------------------------------------

SIZE MxLabelBox(const tQKMETEREX* m) {
  // The larger extent of the numbers at both ends of the scale, plus one pixel on each side. The
  // clip word counts just when boxes, clip detection and clip text are all switched on, since it
  // can't appear otherwise.
  WCHAR a[11], b[11];
  MxFormat(m->format, m->bottom, a);
  MxFormat(m->format, m->top, b);
  SIZE ea = MxExtent(a), eb = MxExtent(b);
  SIZE s = {ea.cx > eb.cx ? ea.cx : eb.cx, ea.cy > eb.cy ? ea.cy : eb.cy};
  if ((m->style & (MXS_CLIP | MXS_CLIPTEXT | MXS_PEAKBOX)) == (MXS_CLIP | MXS_CLIPTEXT | MXS_PEAKBOX)) {
    const SIZE clip = MxExtent(MxText(QKLS_METER_CLIP));
    if (clip.cx > s.cx) s.cx = clip.cx;
    if (clip.cy > s.cy) s.cy = clip.cy;
  }
  return SIZE{s.cx + 2, s.cy + 2};
}

// The extent of the first and the last label-table entries with a rank of 0 or more.
void MxMeasureScaleLabels(tQKMETEREX* m) {
  // Starting from zero leaves MxGap with its fixed margins alone when there is no table or no
  // ranked entry.
  m->scaleLabel = SIZE{0, 0};
  if (!m->labels) return;
  int first = -1, last = -1;
  for (UINT i = 0; i < m->labelCount; ++i)
    if (m->labels[i].rank >= 0) {
      if (first < 0) first = (int)i;
      last = (int)i;
    }
  if (first < 0) return;
  for (int i : {first, last}) {
    WCHAR text[11];
    MxFormat(m->scaleFormat, m->labels[i].value, text);
    const SIZE e = MxExtent(text);
    if (e.cx > m->scaleLabel.cx) m->scaleLabel.cx = e.cx;
    if (e.cy > m->scaleLabel.cy) m->scaleLabel.cy = e.cy;
  }
}

// Space between two neighbouring bars, which the scale strip fills. A vertical meter with labels
// 20 wide needs 29 pixels when channels share a strip, which has ticks at both edges, and 27
// otherwise. The layout flag picks the horizontal margins: true for a meter with scale strips,
// false for the plain thickness.
int MxGap(const tQKMETEREX* m, DWORD style, bool layout) {
  const bool vertical = (style & MXS_VERTICAL) || (m->state & MXSTATE_VERTICAL);
  const bool shared = m->channels > 1 && (style & MXS_SHAREDSTRIP);
  if (vertical) return m->scaleLabel.cx + (shared ? 9 : 7);
  if (!layout) return m->scaleLabel.cy + 5;
  return m->scaleLabel.cy + (shared ? 5 : 7);
}

// Smallest useful size across the bars for a given style, which need not be the current one.
// MxLabelBox reads the style from the record, so the asked style is put in for the calculation and
// the old one restored before returning.
int MxThickness(tQKMETEREX* m, DWORD style) {
  const DWORD saved = m->style;
  m->style = style;
  const bool vertical = MxVertical(m);
  const SIZE label = MxLabelBox(m);
  const int b = vertical ? label.cx : label.cy;
  const int n = m->channels < 1 ? 1 : (int)m->channels;
  int result;
  if (style & MXS_SCALE) {
    const SIZE zero = MxExtent(u"0");
    // A bar needs nearly two digit widths, or somewhat less than one digit height, plus two
    // pixels. With "0" 6 wide, a label box of 30 and a gap of 27, three vertical channels take 12
    // per bar: 30 + 2 * (12 + 27) = 108. The first bar is counted at the label box's size when
    // that is larger, because its box sticks out on both sides.
    const int a = vertical ? 9 * zero.cx / 5 + 2 : 9 * zero.cy / 11 + 2;
    result = (a > b ? a : b) + (n - 1) * (a + MxGap(m, style, true));
  } else {
    // Without a scale the result covers one channel, and is multiplied by the channel count just
    // for shared strips.
    const int g = MxGap(m, style, false);
    result = (b > g ? b : g) * ((style & MXS_SHAREDSTRIP) ? n : 1);
  }
  m->style = saved;
  return result;
}

// Setting the handles to null is what makes the next draw rebuild. A bitmap can't be deleted while
// selected into a DC, which is why the drawing and building code restores g_mxDc before returning.
void MxDeleteCaches(tQKMETEREX* m) {
  for (HBITMAP* b : {&m->barStrip, &m->scaleBitmap, &m->boxImage}) {
    if (*b) DeleteObject(*b);
    *b = nullptr;
  }
}

void MxLayout(tQKMETEREX* m) {
  const int w = m->rect.right - m->rect.left, h = m->rect.bottom - m->rect.top;
  // Orientation is settled first because the least thickness below depends on it. A square meter
  // becomes horizontal.
  if (m->style & MXS_AUTOORIENT) {
    if (w < h)
      m->state |= MXSTATE_VERTICAL;
    else
      m->state &= ~MXSTATE_VERTICAL;
  }
  // The record's rectangle grows when it is too thin for the bars and their scale. The window
  // itself is not resized, so the rectangle can reach past the client area.
  if (m->style & MXS_SCALE) {
    const int least = MxThickness(m, m->style);
    if (MxVertical(m) && w < least) m->rect.right = m->rect.left + least;
    if (!MxVertical(m) && h < least) m->rect.bottom = m->rect.top + least;
  }
  const SIZE size = {m->rect.right - m->rect.left, m->rect.bottom - m->rect.top};
  // A move without a change of size keeps the images, which don't depend on the position.
  if (size.cx != m->size.cx || size.cy != m->size.cy) {
    m->size = size;
    MxDeleteCaches(m);
  }
}

// Derives every size the images and the draw rely on from the style, the size and the channel
// count. The bar length comes last, since it is what the peak boxes leave over.
void MxGeometry(tQKMETEREX* m) {
  const bool vertical = MxVertical(m);
  const int n = m->channels < 1 ? 1 : (int)m->channels;
  m->strip = m->size;
  if (m->style & MXS_SHAREDSTRIP) {
    int& t = vertical ? m->strip.cx : m->strip.cy;
    // Rounded up so the shared strip covers the widest channel: 50 pixels for 3 channels give a
    // strip of 17, while the channels themselves are 17, 16 and 17 wide.
    t = (t + n - 1) / n;
    if (t < 1) t = 1;
  }
  m->boxInset = m->firstOffset = m->pitch = 0;
  if (m->style & MXS_SCALE) {
    // As the level meter's scale layout, with this meter's label box and gap.
    const int S = vertical ? m->size.cx : m->size.cy;
    const int g = MxGap(m, m->style, true);
    const SIZE label = MxLabelBox(m);
    const int b = vertical ? label.cx : label.cy;
    int t;
    // Here the label boxes don't all fit at full size, so the bars become thinner than their
    // boxes. With S = 80, two channels, g = 27 and b = 30, t is 80 - 27 - 30 = 23, firstOffset 0,
    // boxInset 3 and pitch 50: the bars cover 3 to 26 and 53 to 76, with the 27 pixel gap between
    // them.
    if (S <= (n - 1) * g + n * b) {
      const int k = n == 1 ? 1 : n - 1;
      t = (S - k * g - b) / k;
      m->firstOffset = (S - (t + g) * k - b) / 2;
    } else {
      // With room to spare the bars share what the gaps leave and the rounding rest is split at
      // both sides. For S = 200 and the same gap each bar is 86 thick.
      t = (S - (n - 1) * g) / n;
      m->firstOffset = (S - (t + g) * (n - 1) - t) / 2;
    }
    if (t < 1) t = 1;
    // Positive when the box is thicker than the bar, negative when it is thinner: a box of 30 on a
    // bar of 86 gives -28. MxDraw uses the sign to centre one on the other.
    m->boxInset = (b - t) / 2;
    m->pitch = t + g;
    (vertical ? m->strip.cx : m->strip.cy) = t;
  }
  m->face = MxSys(m, COLOR_BTNFACE);
  // Reset from the style on each build, because the tests below may set the bit for lack of room.
  // A meter that grows again thus gets its separate boxes back.
  if (m->style & MXS_ONEBOX)
    m->state |= MXSTATE_ONEBOX;
  else
    m->state &= ~MXSTATE_ONEBOX;
  m->box = SIZE{0, 0};
  if (m->style & MXS_PEAKBOX) {
    // A sample text stands for the widest usual number, so the box size doesn't change with the
    // value shown.
    SIZE box = MxExtent(u" -00.0");
    box.cx += 2;
    box.cy += 2;
    const bool shared = (m->style & MXS_SHAREDSTRIP) != 0, wide = (m->style & MXS_WIDEBOX) != 0;
    if (!vertical) {
      // The strip is one channel when shared and the whole meter otherwise, so the second case
      // must hold a box for each channel. If they don't fit, one box serves them all.
      if (!(m->style & MXS_SCALE) && m->strip.cy < (shared ? 1 : n) * box.cy) m->state |= MXSTATE_ONEBOX;
      if (box.cy > m->strip.cy) {
        box = SIZE{0, 0};
      } else {
        // Follows the thickness of the bar plus the inset on both sides, so a negative inset makes
        // the box smaller than the bar.
        box.cy = m->strip.cy + 2 * m->boxInset;
        if (wide)
          box.cx = box.cx < m->strip.cx ? box.cx : m->strip.cx;
        else if (box.cx > m->strip.cx / 2)
          box.cx = 0;
      }
    } else {
      // Shared strips put up with narrow boxes: with text 40 wide, channels merge below 20 pixels
      // each. Unshared channels merge as soon as the boxes don't fit side by side, so two need 80
      // pixels.
      if (!(m->style & MXS_SCALE) && (shared ? 2 * m->strip.cx < box.cx : m->strip.cx < n * box.cx))
        m->state |= MXSTATE_ONEBOX;
      box.cx = m->strip.cx + 2 * m->boxInset;
      if (wide)
        box.cy = box.cy < m->strip.cy ? box.cy : m->strip.cy;
      else if (box.cy > m->strip.cy / 2)
        box.cy = 0;
    }
    m->box = box;
  }
  // A meter smaller than its box gives zero instead of a negative length, which the mapping and
  // the loops over lines then treat as an empty bar.
  int V = vertical ? m->size.cy - m->box.cy : m->size.cx - m->box.cx;
  if (!vertical && (m->state & MXSTATE_WINDOWLESS)) V -= 2;
  m->barLength = V < 0 ? 0 : V;
}

// Where the bar lies in the strip image along the meter: [start, start + bar length).
int MxBarStart(const tQKMETEREX* m) {
  // The start of a vertical meter is its bottom, so a box placed there leaves the bar beginning at
  // row 0; otherwise the box lies above the bar. Horizontally a box at the start pushes the bar to
  // the right.
  if (MxVertical(m)) return (m->style & MXS_BOXATSTART) ? 0 : m->box.cy;
  return (m->style & MXS_BOXATSTART) ? m->box.cx : 0;
}

// A line of the bar image at pixel p from the zero end.
int MxLine(const tQKMETEREX* m, int p) {
  // Pixels count from 1 at the zero end to L at full scale. With start = 20 and L = 100, pixel 1
  // is row 119 of a vertical bar or column 20 of a horizontal one, and pixel 100 is row 20 or
  // column 119.
  const int start = MxBarStart(m);
  return MxVertical(m) ? start + m->barLength - p : start + p - 1;
}

// ---- the cached images ----------------------------------------------------------------------------------

COLORREF MxLight(COLORREF c) {
  // Halfway to white, so 100 becomes 177. With MxDark, which halves each part, it gives the bevel
  // around the zones.
  return RGB((GetRValue(c) + 255) / 2, (GetGValue(c) + 255) / 2, (GetBValue(c) + 255) / 2);
}
COLORREF MxDark(COLORREF c) { return RGB(GetRValue(c) / 2, GetGValue(c) / 2, GetBValue(c) / 2); }

// A zone in one image: lines [from, to) counted from the full-scale end, shaded from a to b and
// bevelled: the long sides always, the full-scale end's edge when `topEnd`, the zero end's when
// `zeroEnd`. Zones lie inside the bar's sunken frame, one pixel in from each side.
void MxZone(const tQKMETEREX* m, HDC dc, int ox, int oy, int from, int to, COLORREF a, COLORREF b, bool topEnd,
            bool zeroEnd) {
  const bool vertical = MxVertical(m);
  const int L = m->barLength, start = MxBarStart(m);
  const int across = (vertical ? m->strip.cx : m->strip.cy) - 1;  // the far side's inner pixel + 1
  const int n = to - from;
  // The first and last line belong to the sunken frame, which MxBuild draws afterwards.
  const int first = from < 1 ? 1 : from, last = to > L - 1 ? L - 1 : to;
  if (n <= 0 || across <= 1 || first >= last) return;
  const int ch[3][2] = {{GetRValue(a), GetRValue(b)}, {GetGValue(a), GetGValue(b)}, {GetBValue(a), GetBValue(b)}};
  for (int d = first; d < last; ++d) {
    // 16.16 fixed point from a (line from) to b.
    int rgb[3];
    for (int c = 0; c < 3; ++c)
      rgb[c] = ch[c][0] + (int)((((long long)(ch[c][1] - ch[c][0]) << 16) / n * (d - from)) >> 16);
    const COLORREF c = RGB(rgb[0], rgb[1], rgb[2]), light = MxLight(c), dark = MxDark(c);
    // Distances from full scale run downward in a vertical bar and from right to left in a
    // horizontal one.
    const int line = vertical ? start + d : start + L - 1 - d;
    auto fill = [&](int a0, int a1, COLORREF colour) {
      MxFill(dc, vertical ? RECT{ox + a0, oy + line, ox + a1, oy + line + 1} : RECT{ox + line, oy + a0, ox + line + 1, oy + a1},
             colour);
    };
    // The ends: the full-scale end is the top (light) or the right (dark); the zero end the bottom
    // (dark) or the left (light).
    if (d == first && topEnd) {
      fill(1, across, vertical ? light : dark);
    } else if (d == last - 1 && zeroEnd) {
      fill(1, across, vertical ? dark : light);
    } else {
      // The whole line is filled first, and the two side pixels are then painted over it.
      fill(1, across, c);
      fill(1, 2, light);                // left or top side
      fill(across - 1, across, dark);   // right or bottom side
    }
  }
}

// Distance of a value from the full-scale end, in the direction MxZone counts. Vertical bars round
// down to an even line, so 37 becomes 36, and values off the scale are kept within the bar.
int MxZoneEnd(const tQKMETEREX* m, float value) {
  const int L = m->barLength;
  int d = L - MxMap(m, value, L);
  if (MxVertical(m)) d &= ~1;
  return d < 0 ? 0 : d > L ? L : d;
}

// Paints the same zones twice, into the lit image at the origin and the dim one at imageOffset.
// Both must have identical borders, since a bar is put together from pieces of the two. Without a
// usable table the whole bar is one zone, red by default.
void MxDrawZones(const tQKMETEREX* m, HDC dc) {
  const int L = m->barLength;
  for (int image = 0; image < 2; ++image) {
    const int ox = image ? m->imageOffset.x : 0, oy = image ? m->imageOffset.y : 0;
    if (!m->zones || m->zoneCount < 2) {
      COLORREF c = image ? 0x00000080 : 0x000000FF;
      if (m->zones && m->zoneCount == 1) c = image ? m->zones[0].dim : m->zones[0].colour;
      MxZone(m, dc, ox, oy, 0, L, c, c, true, true);
      continue;
    }
    int start = 0;
    // A zone reaches from its own value to that of the next entry. The last entry just closes the
    // scale and supplies the end colour for shading, so three entries make two zones.
    for (UINT i = 0; i + 1 < m->zoneCount; ++i) {
      const QKMETEREXZONE& z = m->zones[i];
      const QKMETEREXZONE& next = m->zones[i + 1];
      int end = MxZoneEnd(m, next.value);
      // Lines above the first entry's value get no zone and keep the face colour.
      if (i == 0) start = MxZoneEnd(m, z.value);
      if (end < start + 1) end = start + 1;  // at least one pixel
      if (end > L) end = L;
      const COLORREF a = image ? z.dim : z.colour;
      const COLORREF b = z.shaded ? (image ? next.dim : next.colour) : a;
      MxZone(m, dc, ox, oy, start, end, a, b, i == 0, i + 2 == m->zoneCount);
      // Each zone begins where the one before ended, including any pixel forced above, so no gap
      // or overlap appears.
      start = end;
    }
  }
}

void MxDrawScale(tQKMETEREX* m, HDC dc, bool scaleStrip) {
  if (!m->labels || !m->labelCount) return;
  const bool vertical = MxVertical(m);
  const int L = m->barLength, start = MxBarStart(m);
  // The entries strictly inside the scale, and the threshold of ranks that get a number.
  int highest = -1;
  for (UINT i = 0; i < m->labelCount; ++i) {
    const QKMETEREXLABEL& e = m->labels[i];
    if (e.value > m->bottom && e.value < m->top && e.rank > highest) highest = e.rank;
  }
  if (highest < 0) return;
  // Ranks below the threshold get a number, so all of them do at first. Each collision lowers it
  // by one, which gives up the highest rank still numbered.
  int threshold = highest + 1;
  const int lh = m->scaleLabel.cy, lw = m->scaleLabel.cx;
  auto inside = [&](const QKMETEREXLABEL& e) { return e.value > m->bottom && e.value < m->top; };
  auto at = [&](const QKMETEREXLABEL& e) { return MxLine(m, MxMap(m, e.value, L)); };
  // With rank 0 alone there is no less important rank to give up, so the fitting is skipped.
  if (highest >= 1) {
    // Passes repeat until one ends on an entry that fits. The threshold drops in the middle of a
    // pass, so the entries after a collision are already judged by the stricter rule. Entries are
    // read from the top value down.
    for (int passes = 0; passes < 64 && threshold > 0; ++passes) {
      bool lastCollided = false, any = false;
      int previous = 0;
      for (UINT i = 0; i < m->labelCount; ++i) {
        const QKMETEREXLABEL& e = m->labels[i];
        if (!inside(e) || e.rank < 0 || e.rank >= threshold) continue;
        const int line = at(e);
        bool collides;
        if (vertical) {
          const int top = line - m->digit.cy / 2;
          // A number needs more than its own height from the one accepted before it, and has to
          // stay two heights clear of the bar's lower end. A rejected entry doesn't move the mark
          // the next is compared with.
          collides = (any && top - previous <= lh) || top > start + L - 2 * lh;
          if (!collides) previous = top;
        } else {
          // Horizontally the entries run from right to left. The second test keeps a centred
          // number from being cut off at the left end.
          collides = (any && previous - line < lw) || line < start + lw / 2 + 1;
          if (!collides) previous = line;
        }
        if (collides)
          --threshold;
        else
          any = true;
        lastCollided = collides;
      }
      if (!lastCollided) break;
    }
  }
  // The target is either the strip between the bars or the bar images themselves. Both hold two
  // copies side by side or stacked, and the second gets its own colour so that the marks stay
  // readable on the dim bar.
  const int across = scaleStrip ? (vertical ? m->scaleStrip.cx : m->scaleStrip.cy) : (vertical ? m->strip.cx : m->strip.cy);
  const POINT second = scaleStrip ? (vertical ? POINT{m->scaleStrip.cx, 0} : POINT{0, m->scaleStrip.cy}) : m->imageOffset;
  const COLORREF colours[2] = {(m->style & MXS_SCALE) ? MxSys(m, COLOR_BTNTEXT) : m->scaleColour1,
                               (m->style & MXS_SCALE) ? MxSys(m, COLOR_HIGHLIGHTTEXT) : m->scaleColour2};
  HGDIOBJ oldFont = SelectObject(dc, QkGetUIFont(110));
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const UINT oldAlign = GetTextAlign(dc);
  // Over the bars the ticks stay clear of the sunken frame. The strip between them has no frame.
  const int margin = (m->style & MXS_SCALE) ? 0 : 2;
  for (UINT i = 0; i < m->labelCount; ++i) {
    const QKMETEREXLABEL& e = m->labels[i];
    // The rank equal to the threshold keeps a short tick without a number and higher ranks vanish.
    // If the highest rank is 2 and one collision occurred, ranks 0 and 1 are numbered with
    // two-pixel ticks and rank 2 gets one pixel.
    if (!inside(e) || e.rank < 0 || e.rank > threshold) continue;
    const bool numbered = e.rank < threshold;
    const int line = at(e), len = numbered ? 2 : 1;
    WCHAR text[11];
    MxFormat(m->scaleFormat, e.value, text);
    for (int image = 0; image < 2; ++image) {
      const int ox = image ? second.x : 0, oy = image ? second.y : 0;
      auto tick = [&](int from) {
        const RECT r = vertical ? RECT{ox + from, oy + line, ox + from + len, oy + line + 1}
                                : RECT{ox + line, oy + from, ox + line + 1, oy + from + len};
        MxFill(dc, r, colours[image]);
      };
      tick(vertical ? across - margin - len : margin);
      if (m->state & MXSTATE_BOTHEDGES) tick(vertical ? margin : across - margin - len);
      if (!numbered) continue;
      SetTextColor(dc, colours[image]);
      if (vertical) {
        SetTextAlign(dc, ((m->style & MXS_SCALE) ? TA_CENTER : TA_RIGHT) | TA_TOP);
        // Over a bar the number ends four pixels from the edge, which leaves room for the margin
        // of two and the tick of two. Half the digit height centres it on its line.
        TextOutW(dc, ox + ((m->style & MXS_SCALE) ? across / 2 : across - 4), oy + line - m->digit.cy / 2, text,
                 (int)qkwcslen(text));
      } else {
        SetTextAlign(dc, TA_CENTER | TA_TOP);
        TextOutW(dc, ox + line, oy + 4, text, (int)qkwcslen(text));
      }
    }
  }
  // The DC is shared by all meters, so the font, mode and alignment have to be left as they were
  // found.
  SetTextAlign(dc, oldAlign);
  SetBkMode(dc, oldMode);
  SelectObject(dc, oldFont);
}

bool MxBuild(tQKMETEREX* m) {
  if (!g_mxDc) return false;
  // Has to come first: the bitmap sizes, the bar's place and the face colour used below are all
  // set there.
  MxGeometry(m);
  const bool vertical = MxVertical(m);
  HDC screen = GetDC(nullptr);
  // Twice the strip's thickness, because the lit and the dim image share one bitmap: beside each
  // other when vertical, one above the other when horizontal.
  const int w = vertical ? 2 * m->strip.cx : m->strip.cx, h = vertical ? m->strip.cy : 2 * m->strip.cy;
  m->imageOffset = vertical ? POINT{m->strip.cx, 0} : POINT{0, m->strip.cy};
  m->barStrip = w > 0 && h > 0 ? CreateCompatibleBitmap(screen, w, h) : nullptr;
  // A strip between bars needs two channels at least, and a bar of 31 pixels or less is too short
  // for a scale.
  if (m->barStrip && (m->style & MXS_SCALE) && m->channels > 1 && m->barLength > 31) {
    const int gap = MxGap(m, m->style, true);
    m->scaleStrip = vertical ? SIZE{gap, m->strip.cy} : SIZE{m->strip.cx, gap};
    m->scaleBitmap = vertical ? CreateCompatibleBitmap(screen, 2 * gap, m->strip.cy)
                              : CreateCompatibleBitmap(screen, m->strip.cx, 2 * gap);
  }
  ReleaseDC(nullptr, screen);
  // Leaves the caches empty, so the next draw tries again. The caller shows a plain fill
  // meanwhile.
  if (!m->barStrip) {
    MxDeleteCaches(m);
    return false;
  }
  HGDIOBJ old = SelectObject(g_mxDc, m->barStrip);
  MxFill(g_mxDc, RECT{0, 0, w, h}, m->face);
  MxDrawZones(m, g_mxDc);
  // The sunken frame around the bar in both images.
  const UINT ui = (m->style & MXS_UICOLORS) ? 0x10000000u : 0u;
  for (int image = 0; image < 2; ++image) {
    const int ox = image ? m->imageOffset.x : 0, oy = image ? m->imageOffset.y : 0;
    const int s = MxBarStart(m);
    RECT frame = vertical ? RECT{ox, oy + s, ox + m->strip.cx, oy + s + m->barLength}
                          : RECT{ox + s, oy, ox + s + m->barLength, oy + m->strip.cy};
    // Drawn after the zones, on the outermost pixels they left free.
    QkDrawEdge(g_mxDc, &frame, BDR_SUNKENOUTER, BF_RECT | ui);
  }
  HGDIOBJ oldFont = SelectObject(g_mxDc, QkGetUIFont(110));
  SIZE zero = {};
  GetTextExtentPoint32W(g_mxDc, u"0", 1, &zero);
  // Must be measured before MxDrawScale, which centres its numbers with it. The trimming of peak
  // numbers and the text in the boxes use it later.
  m->digit = zero;
  SelectObject(g_mxDc, oldFont);
  if ((m->style & MXS_SCALE) && m->channels > 1 && (m->style & MXS_SHAREDSTRIP))
    m->state |= MXSTATE_BOTHEDGES;
  else
    m->state &= ~MXSTATE_BOTHEDGES;
  if ((m->style & MXS_LABELS) && m->labels && m->barLength > 31) {
    // With no separate strip, as with a single channel, the scale is drawn straight over both bar
    // images.
    if (m->scaleBitmap) {
      SelectObject(g_mxDc, m->scaleBitmap);
      MxFill(g_mxDc,
             RECT{0, 0, vertical ? 2 * m->scaleStrip.cx : m->scaleStrip.cx,
                  vertical ? m->scaleStrip.cy : 2 * m->scaleStrip.cy},
             m->face);
      MxDrawScale(m, g_mxDc, true);
    } else {
      MxDrawScale(m, g_mxDc, false);
    }
  }
  // Puts back the bitmap that was selected on entry. The scale bitmap selected in between must not
  // stay in the DC either, or it couldn't be deleted later.
  SelectObject(g_mxDc, old);
  return true;
}

// ---- values -----------------------------------------------------------------------------------------------

void MxBallistics(tQKMETEREX* m) {
  // Runs once per draw and replaces c.level with the value to be shown, so after a draw
  // MXM_GETLEVEL reports the held or falling level. One clock reading serves all channels and
  // keeps them in step.
  const DWORD now = GetTickCount();
  // On an inverted meter the two hold styles change places.
  const bool inverted = (m->style & MXS_INVERTED) != 0;
  const DWORD peaks = inverted ? MXS_HOLDVALLEYS : MXS_HOLDPEAKS, valleys = inverted ? MXS_HOLDPEAKS : MXS_HOLDVALLEYS;
  for (UINT i = 0; i < m->channels && i < 6; ++i) {
    QKMETEREXCHANNEL& c = m->channel[i];
    // Times as differences, so that the bar also holds and falls across the counter's wrap.
    const DWORD sinceFall = now - c.fallStart;
    bool restart = false;
    // A level below the reference is held back for fallDelay milliseconds, counted from the moment
    // the reference was last set.
    if (c.fallReference > c.level && sinceFall < m->fallDelay) {
      c.level = c.fallReference;
    } else if (m->fallRate > 0) {
      // After the delay the bar falls fallRate units per millisecond. With reference 0, a delay of
      // 100 and a rate of 0.02, 600 ms later it stands at 0 - 500 * 0.02 = -10 while the sent
      // level is still lower.
      const double falling = sinceFall >= m->fallDelay ? (double)(sinceFall - m->fallDelay) : 0.0;
      float fallen = (float)(c.fallReference - falling * m->fallRate);
      // The fall stops one unit below the scale, so a level of minus infinity doesn't keep it
      // running without end.
      if (fallen < m->bottom - 1.0f) fallen = m->bottom - 1.0f;
      if (fallen > c.level)
        c.level = fallen;
      else
        restart = true;
    } else {
      restart = true;
    }
    // A level that has risen above the fall or been reached by it becomes the new reference, and
    // the delay starts over. With a rate of zero the bar drops at once when the delay is over.
    if (restart) {
      c.fallReference = c.level;
      c.fallStart = now;
    }
    // Reaching the held value again renews its time as well. The pixel is set below the scale so
    // that the comparison further down takes over the new level's pixel; the minimum does the same
    // from above, with L + 1.
    if (now - c.holdMaxTime > kMxHoldMs || c.level >= c.holdMax) {
      c.holdMax = c.level;
      c.holdMaxTime = now;
      c.holdMaxPixel = -1;
    }
    if (now - c.holdMinTime > kMxHoldMs || c.level <= c.holdMin) {
      c.holdMin = c.level;
      c.holdMinTime = now;
      c.holdMinPixel = m->barLength + 1;
    }
    // Uses the current bar length, which is why MxDraw calls this again after building the images.
    c.levelPixel = MxMap(m, c.level, m->barLength);
    if (m->style & MXS_SPAN) c.lowPixel = MxMap(m, c.low, m->barLength);
    if ((m->style & peaks) && c.levelPixel > c.holdMaxPixel) c.holdMaxPixel = c.levelPixel;
    if ((m->style & valleys) && c.levelPixel < c.holdMinPixel) c.holdMinPixel = c.levelPixel;
  }
}

// Chooses text and colours for one peak and returns true for a clip. Overload lies above the top,
// or below the bottom on an inverted meter, and is checked for just with MXS_CLIP: with top 0, a
// peak of 3.2 is then marked as a clip, and otherwise formatted as an ordinary number. NaN fails
// every comparison and ends up with the plus-infinity text.
bool MxPeakText(const tQKMETEREX* m, float p, WCHAR (&text)[11], COLORREF* back, COLORREF* fore) {
  *back = m->face;
  *fore = 0x00000000;
  bool clip = false, trim = false;
  const bool inverted = (m->style & MXS_INVERTED) != 0;
  if (!inverted && (m->style & MXS_CLIP) && p > m->top) {
    clip = true;
    if (m->style & MXS_CLIPTEXT)
      MxCopy(text, MxText(QKLS_METER_CLIP));
    else if (!std::isfinite(p))
      MxCopy(text, MxText(QKLS_METER_PLUSINF));
    else
      MxFormat(m->format, p, text), trim = true;
  } else if (inverted && (m->style & MXS_CLIP) && p < m->bottom) {
    clip = true;
    if (m->style & MXS_CLIPTEXT)
      MxCopy(text, MxText(QKLS_METER_CLIP));
    else if (!std::isfinite(p))
      MxCopy(text, MxText(QKLS_MINUSINF));
    else
      MxFormat(m->format, p, text), trim = true;
  } else if (!inverted && p < m->bottom) {
    MxCopy(text, MxText(QKLS_MINUSINF));
  } else if (!std::isfinite(p)) {
    MxCopy(text, MxText(QKLS_METER_PLUSINF));
  } else {
    MxFormat(m->format, p, text);
    trim = true;
  }
  if (trim && (m->state & MXSTATE_TRIM)) {
    const int n = (int)qkwcslen(text);
    // Estimated with one digit width per character but one. With digits of 6 and a box of 20,
    // "-12.5" counts as 4 * 6 = 24 and is cut to "-12". Fixed texts such as the clip word are left
    // whole.
    if (n >= 2 && m->digit.cx * (n - 1) > m->box.cx) text[n - 2] = 0;
  }
  if (clip) {
    *back = 0x000000FF;
    *fore = 0x00FFFFFF;
  }
  return clip;
}

// ---- drawing ------------------------------------------------------------------------------------------------

void MxBackground(tQKMETEREX* m, HDC dc, RECT r, QKMETERBKPROC proc, LPARAM context) {
  // The host's callback gets the rectangle in the coordinates of the target DC; without one the
  // face colour is used.
  if (r.right <= r.left || r.bottom <= r.top) return;
  if (proc)
    proc(m, dc, &r, 1, context);
  else
    MxFill(dc, r, m->face);
}

void MxBlit(HDC dc, int x, int y, int w, int h, int sx, int sy) {
  // Empty or negative spans are skipped, so callers can pass the difference of two pixel positions
  // untested. The source is whichever bitmap is selected into the shared DC.
  if (w > 0 && h > 0) BitBlt(dc, x, y, w, h, g_mxDc, sx, sy, SRCCOPY);
}

void MxDrawBox(tQKMETEREX* m, HDC dc, RECT r, float peak) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  WCHAR text[11];
  COLORREF back, fore;
  const bool clip = MxPeakText(m, peak, text, &back, &fore);
  // Saving the whole DC state undoes the clip region, font, colours and alignment in a single step
  // at the end.
  const int saved = SaveDC(dc);
  IntersectClipRect(dc, r.left, r.top, r.right, r.bottom);
  // Where the host painted the background it is left visible, except under a clip, whose white
  // text needs the red behind it.
  if (!(m->state & MXSTATE_HOSTBACK) || clip) MxFill(dc, r, back);
  SetTextColor(dc, fore);
  SelectObject(dc, QkGetUIFont(110));
  SetBkMode(dc, TRANSPARENT);
  SetTextAlign(dc, TA_CENTER | TA_TOP);
  const int h = r.bottom - r.top, d = m->digit.cy;
  // Text taller than the box starts at its top edge and not above it, and the clip region cuts the
  // rest.
  TextOutW(dc, (r.left + r.right) / 2, r.top + ((h - d) / 2 > 0 ? (h - d) / 2 : 0), text, (int)qkwcslen(text));
  RestoreDC(dc, saved);
}

void MxDraw(tQKMETEREX* m, HDC dc, QKMETERBKPROC proc, LPARAM context) {
  const int w = m->size.cx, h = m->size.cy;
  if (w < 1 || h < 1 || !g_mxDc) return;
  if (proc)
    m->state |= MXSTATE_HOSTBACK;
  else
    m->state &= ~MXSTATE_HOSTBACK;
  // Fall and holds advance even when the images can't be built afterwards.
  MxBallistics(m);
  if (!m->barStrip) {
    if (!MxBuild(m)) {
      // Plain blue shows that the images could not be created.
      MxFill(dc, m->rect, 0x00FF0000);
      return;
    }
    MxBallistics(m);  // the pixels on the new bar length
  }
  const bool vertical = MxVertical(m), scale = (m->style & MXS_SCALE) != 0, span = (m->style & MXS_SPAN) != 0;
  const int n = (int)(m->channels < 6 ? m->channels : 6);
  const int ox = m->rect.left, oy = m->rect.top;
  const int L = m->barLength, start = MxBarStart(m);
  const int thick = vertical ? m->strip.cx : m->strip.cy;
  // With a scale the bars don't cover the whole rectangle, so the background has to be laid down
  // first.
  if (scale) MxBackground(m, dc, RECT{ox, oy, ox + w, oy + h}, proc, context);
  HGDIOBJ old = SelectObject(g_mxDc, m->barStrip);
  auto clampPixel = [L](int p) { return p < 0 ? 0 : p > L ? L : p; };
  for (int i = 0; i < n; ++i) {
    const QKMETEREXCHANNEL& c = m->channel[i];
    int a0, a1, src;
    if (scale) {
      // A bar thinner than its box moves in by the inset. A negative inset is ignored here and
      // applied to the box instead.
      a0 = (m->boxInset > 0 ? m->boxInset : 0) + m->pitch * i + m->firstOffset;
      a1 = a0 + thick;
      src = 0;
    } else {
      const int S = vertical ? w : h;
      // Each channel's end is computed like the next one's start, so no gap or overlap arises: 100
      // pixels for 3 channels split at 33 and 67. The last one ends exactly at the edge.
      a0 = (int)std::trunc((double)i * S / n + 0.49);
      a1 = i == n - 1 ? S : (int)std::trunc((double)(i + 1) * S / n + 0.49);
      // An unshared strip shows the full meter, so each channel copies from its own place in it.
      src = (m->style & MXS_SHAREDSTRIP) ? 0 : a0;
    }
    const int t = a1 - a0;
    // Values off the scale are limited here and not in the record, so the hold markers can still
    // compare the unclamped pixels. Without MXS_SPAN the lit part starts at zero.
    const int p = clampPixel(c.levelPixel), low = span ? clampPixel(c.lowPixel) : 0;
    if (vertical) {
      if (m->state & MXSTATE_INACTIVE) {
        // An inactive bar shows no level: an empty sunken frame with the background inside it.
        RECT well = {ox + a0, oy + start, ox + a1, oy + start + L};
        RECT edge = well;
        QkDrawEdge(dc, &edge, BDR_SUNKENOUTER, BF_RECT | ((m->style & MXS_UICOLORS) ? 0x10000000u : 0u));
        InflateRect(&well, -1, -1);
        MxBackground(m, dc, well, proc, context);
      } else {
        // Rows in the strip and on the meter are the same. With start = 20, L = 100, p = 30 and
        // low = 0, levelRow is 90 and lowRow 120: rows 20 to 89 come from the dim image, 90 to 119
        // from the lit one, and the third copy is empty.
        const int top = start, levelRow = start + L - p, lowRow = start + L - low;
        MxBlit(dc, ox + a0, oy + top, t, levelRow - top, src + m->imageOffset.x, top);  // dim beyond the level
        MxBlit(dc, ox + a0, oy + levelRow, t, lowRow - levelRow, src, levelRow);      // lit up to it
        MxBlit(dc, ox + a0, oy + lowRow, t, start + L - lowRow, src + m->imageOffset.x, lowRow);
        // A black line marks the end of the lit part. It leaves out the frame's pixel at both
        // sides and is dropped for very short bars.
        if (p > 2 && t > 2) PatBlt(dc, ox + a0 + 1, oy + levelRow, t - 2, 1, BLACKNESS);
        // A held peak is one line of the lit image within the dim part, and a held valley one line
        // of the dim image within the lit part, so both markers carry the zone's colour.
        if (c.holdMaxPixel > c.levelPixel && c.holdMaxPixel <= L)
          MxBlit(dc, ox + a0, oy + start + L - c.holdMaxPixel, t, 1, src, start + L - c.holdMaxPixel);
        if (c.holdMinPixel < c.levelPixel && c.holdMinPixel >= 0)
          MxBlit(dc, ox + a0, oy + start + L - c.holdMinPixel, t, 1, src + m->imageOffset.x,
                 start + L - c.holdMinPixel);
      }
    } else {
      const int levelCol = start + p, lowCol = start + low;
      MxBlit(dc, ox + start, oy + a0, lowCol - start, t, start, src + m->imageOffset.y);
      MxBlit(dc, ox + lowCol, oy + a0, levelCol - lowCol, t, lowCol, src);
      MxBlit(dc, ox + levelCol, oy + a0, start + L - levelCol, t, levelCol, src + m->imageOffset.y);
      if (p > 0) {
        // Bars that touch share one continuous line, so just the outer ends leave the frame free.
        // With a scale each bar has its own frame and both ends are shortened.
        const int l = a0 + ((scale || i == 0) ? 1 : 0), r = a1 - ((scale || i == n - 1) ? 1 : 0);
        if (r > l) PatBlt(dc, ox + levelCol - 1, oy + l, 1, r - l, BLACKNESS);
      }
      if (c.holdMaxPixel > c.levelPixel && c.holdMaxPixel <= L)
        MxBlit(dc, ox + start + c.holdMaxPixel - 1, oy + a0, 1, t, start + c.holdMaxPixel - 1, src);
      if (c.holdMinPixel < c.levelPixel && c.holdMinPixel > 0)
        MxBlit(dc, ox + start + c.holdMinPixel - 1, oy + a0, 1, t, start + c.holdMinPixel - 1,
               src + m->imageOffset.y);
    }
    // Drawn after each bar but the last. The bar strip has to be selected again at once, because
    // the next channel copies from it.
    if (scale && m->scaleBitmap && (m->style & MXS_LABELS) && i + 1 < n) {
      SelectObject(g_mxDc, m->scaleBitmap);
      const int gap = m->pitch - thick;
      if (vertical)
        MxBlit(dc, ox + a1, oy, gap, m->scaleStrip.cy, 0, 0);
      else
        MxBlit(dc, ox, oy + a1, m->scaleStrip.cx, gap, 0, 0);
      SelectObject(g_mxDc, m->barStrip);
    }
  }
  // Peak boxes at the bars' far end, or at their start.
  if ((m->style & MXS_PEAKBOX) && m->box.cx > 0 && m->box.cy > 0) {
    const bool atStart = (m->style & MXS_BOXATSTART) != 0;
    // Turns a range across the bars into a rectangle at the proper end of the meter, in the target
    // DC's coordinates.
    auto boxRect = [&](int a0, int a1) {
      if (vertical) {
        const int y = atStart ? h - m->box.cy : 0;
        return RECT{ox + a0, oy + y, ox + a1, oy + y + m->box.cy};
      }
      const int x = atStart ? 0 : w - m->box.cx;
      return RECT{ox + x, oy + a0, ox + x + m->box.cx, oy + a1};
    };
    if (n > 1 && (m->state & MXSTATE_ONEBOX)) {
      // One box for all channels shows the most extreme peak: the highest, or the lowest on an
      // inverted meter.
      float p = m->channel[0].peak;
      for (int i = 1; i < n; ++i)
        if ((m->style & MXS_INVERTED) ? m->channel[i].peak < p : m->channel[i].peak > p) p = m->channel[i].peak;
      const int S = vertical ? w : h, across = vertical ? m->box.cx : m->box.cy;
      MxDrawBox(m, dc, scale ? boxRect((S - across) / 2, (S - across) / 2 + across) : boxRect(0, S), p);
    } else {
      for (int i = 0; i < n; ++i) {
        int a0, a1;
        if (scale) {
          // Places the box around or inside its bar. With an inset of 3 the bar starts 3 pixels
          // after the box; with -28 the box starts 28 pixels into the bar.
          a0 = m->pitch * i + m->firstOffset + ((m->boxInset > 0 ? m->boxInset : 0) - m->boxInset);
          a1 = a0 + (vertical ? m->box.cx : m->box.cy);
        } else {
          const int S = vertical ? w : h;
          a0 = (int)std::trunc((double)i * S / n + 0.49);
          a1 = i == n - 1 ? S : (int)std::trunc((double)(i + 1) * S / n + 0.49);
        }
        MxDrawBox(m, dc, boxRect(a0, a1), m->channel[i].peak);
      }
    }
  }
  SelectObject(g_mxDc, old);
}

// ---- messages ----------------------------------------------------------------------------------------------------

void MxRepaint(tQKMETEREX* m, bool rebuild, WPARAM updateNow) {
  // The images are not rebuilt here but at the next draw, so several changes in a row cost a
  // single build.
  if (rebuild) MxDeleteCaches(m);
  // A windowless meter has no window of its own to invalidate; its host decides when to draw.
  if (m->state & MXSTATE_WINDOWLESS) return;
  InvalidateRect(m->window, &m->rect, FALSE);
  if (LOWORD(updateNow)) UpdateWindow(m->window);
}

// For settings that may turn out unchanged: the images are kept then, and a request to update at
// once still flushes paints already waiting.
void MxChanged(tQKMETEREX* m, bool changed, WPARAM updateNow) {
  if (changed)
    MxRepaint(m, true, updateNow);
  else if (!(m->state & MXSTATE_WINDOWLESS) && LOWORD(updateNow))
    UpdateWindow(m->window);
}

// The band of the peak boxes, along the bars.
bool MxInBand(const tQKMETEREX* m, int x, int y) {
  // The box size comes from MxGeometry, so before the first build the band is empty and no click
  // hits it.
  const POINT pt = {x, y};
  if (!PtInRect(&m->rect, pt)) return false;
  const bool atStart = (m->style & MXS_BOXATSTART) != 0;
  if (MxVertical(m)) return atStart ? y >= m->rect.bottom - m->box.cy : y < m->rect.top + m->box.cy;
  return atStart ? x < m->rect.left + m->box.cx : x >= m->rect.right - m->box.cx;
}

void MxClickBox(tQKMETEREX* m, int x, int y) {
  if (!MxInBand(m, x, y) || !m->channels) return;
  const int w = m->rect.right - m->rect.left, h = m->rect.bottom - m->rect.top;
  if (m->state & MXSTATE_ONEBOX) {
    // Clearing sets the peak to the present level and not to zero, so a channel still overloaded
    // shows its clip again.
    for (QKMETEREXCHANNEL& c : m->channel) c.peak = c.level;
  } else {
    // The position is scaled to a channel number: x = 70 in a meter 100 wide with 3 channels gives
    // 210 / 100 = 2, the last one.
    const UINT i = MxVertical(m) ? (UINT)((x - m->rect.left) * (int)m->channels / (w ? w : 1))
                                 : (UINT)((y - m->rect.top) * (int)m->channels / (h ? h : 1));
    if (i >= m->channels || i >= 6) return;
    m->channel[i].peak = m->channel[i].level;
  }
  InvalidateRect(m->window, &m->rect, FALSE);
}

LRESULT MxPrivate(tQKMETEREX* m, UINT msg, WPARAM wp, LPARAM lp) {
  const UINT n = HIWORD(wp);
  // The high word is the length of the caller's array and is cut to the channels in use. The loops
  // also stop at 6, the size of the channel array.
  const UINT count = n < m->channels ? n : m->channels;
  switch (msg) {
    case MXM_GETLEVEL:
    case MXM_GETPEAK: {
      float* out = reinterpret_cast<float*>(lp);
      if (!out) return 0;
      for (UINT i = 0; i < count && i < 6; ++i) out[i] = msg == MXM_GETLEVEL ? m->channel[i].level : m->channel[i].peak;
      return count;
    }
    case MXM_SETLEVEL: {
      const float* in = reinterpret_cast<const float*>(lp);
      if (!in) return 0;
      for (UINT i = 0; i < count && i < 6; ++i) {
        QKMETEREXCHANNEL& c = m->channel[i];
        // In span mode the array holds two floats per channel, low and high, so it must be twice
        // as long as the count. The peak then keeps the greatest width: the pair -20 and -5 counts
        // as 15.
        if (m->style & MXS_SPAN) {
          c.low = in[2 * i];
          c.level = in[2 * i + 1];
          const float width = c.level - c.low > 0 ? c.level - c.low : 0.0f;
          if (width > c.peak) c.peak = width;
        } else {
          const float v = in[i];
          c.level = v;
          // Written as negated comparisons so that a NaN peak is replaced by the next level
          // instead of staying for good.
          if ((m->style & MXS_INVERTED) ? !(v > c.peak) : !(c.peak > v)) c.peak = v;
        }
      }
      // Levels don't appear in the cached images, so these are kept.
      MxRepaint(m, false, wp);
      return count;
    }
    case MXM_SETPEAK: {
      const float* in = reinterpret_cast<const float*>(lp);
      if (!in) return 0;
      for (UINT i = 0; i < count && i < 6; ++i) m->channel[i].peak = in[i];
      return count;
    }
    case MXM_SETSCALE:
      // The pointer is kept without copying the table, so the host must leave it in place and
      // unchanged while the meter uses it. The same holds for the zones and labels below.
      m->scale = reinterpret_cast<const QKMETEREXSCALE*>(lp);
      m->scaleCount = m->scale ? n : 0;
      // The ends of the table set the range for clipping and labels, which relies on the highest
      // value coming first. Without a usable table the former range stays.
      if (m->scale && n >= 2) {
        m->top = m->scale[0].value;
        m->bottom = m->scale[n - 1].value;
      }
      MxRepaint(m, true, wp);
      return 0;
    case MXM_SETZONES:
      m->zones = reinterpret_cast<const QKMETEREXZONE*>(lp);
      m->zoneCount = m->zones ? n : 0;
      MxRepaint(m, true, wp);
      return 0;
    case MXM_SETLABELS: {
      m->labels = reinterpret_cast<const QKMETEREXLABEL*>(lp);
      m->labelCount = m->labels ? n : 0;
      // The number of decimals, kept to what a number of the box can show.
      const UINT decimals = LOWORD(wp) < 9 ? LOWORD(wp) : 9;
      // Builds the number format from the decimals asked for; one decimal gives "$.1f".
      QkCchPrintF(m->scaleFormat, 16, nullptr, u"$$.%df", decimals);
      // Measures with the format just made, so it has to follow it. The gap between the bars
      // depends on the result, hence the rebuild.
      MxMeasureScaleLabels(m);
      MxRepaint(m, true, wp);
      return 0;
    }
    case MXM_GETSTYLE: return m->style & 0xFFFF;
    case MXM_SETSTYLE: {
      const DWORD bits = LOWORD(wp);
      const DWORD style = lp ? (m->style | bits) : (m->style & ~bits);
      if (style != m->style) {
        m->style = style;
        if (style & MXS_VERTICAL)
          m->state |= MXSTATE_VERTICAL;
        else
          m->state &= ~MXSTATE_VERTICAL;
        // Here the low word of wParam holds style bits and not the update flag, so zero is passed
        // on in its place.
        MxRepaint(m, true, 0);
      }
      return m->style & 0xFFFF;
    }
    case MXM_GETCHANNELS: return m->channels;
    case MXM_SETCHANNELS: {
      const UINT c = (UINT)lp < m->maxChannels ? (UINT)lp : m->maxChannels;
      const bool changed = c != m->channels;
      m->channels = c;
      MxChanged(m, changed, wp);
      return m->channels;
    }
    case MXM_GETFORMAT: {
      LPWSTR out = reinterpret_cast<LPWSTR>(lp);
      if ((int)wp > 0 && out) {
        int i = 0;
        // Leaves room for the terminator, which is written even if the format was cut off.
        for (; i + 1 < (int)wp && m->format[i]; ++i) out[i] = m->format[i];
        out[i] = 0;
      }
      return (LRESULT)wp;
    }
    case MXM_SETFORMAT:
      // The host's text later formats a single double, so a string with other conversions would
      // read arguments that aren't there. The checked copy goes into the record.
      qk::MeterSafeFormat(reinterpret_cast<LPCWSTR>(lp), m->format);
      if (HIWORD(wp) & 1)
        m->state |= MXSTATE_TRIM;
      else
        m->state &= ~MXSTATE_TRIM;
      MxRepaint(m, false, wp);
      return 0;
    // With a non-zero lParam the style in wParam is measured instead of the current one, so a host
    // can plan its layout before changing it.
    case MXM_GETTHICKNESS: return MxThickness(m, lp ? (DWORD)wp : m->style);
    case MXM_GETRECT: {
      RECT* out = reinterpret_cast<RECT*>(lp);
      // The rectangle is made of sizes that MxGeometry sets during a build, so one is done first
      // if the images are missing. The result is relative to the meter's corner.
      if (!m->barStrip) MxBuild(m);
      if (LOWORD(wp) != 2 || !out) return 0;
      const int channel = HIWORD(wp), inset = m->boxInset > 0 ? m->boxInset : 0;
      const bool atStart = (m->style & MXS_BOXATSTART) != 0;
      if (MxVertical(m)) {
        out->left = inset + m->pitch * channel + m->firstOffset;
        out->right = out->left + m->strip.cx;
        out->top = atStart ? 0 : m->box.cy;
        out->bottom = out->top + m->strip.cy - m->box.cy;
      } else {
        out->left = atStart ? m->box.cx : 0;
        out->right = out->left + m->strip.cx - m->box.cx;
        out->top = inset + m->pitch * channel + m->firstOffset;
        out->bottom = out->top + m->strip.cy;
      }
      return 0;
    }
    case MXM_SETINACTIVE: {
      const LRESULT previous = (m->state & MXSTATE_INACTIVE) ? 1 : 0;
      if (lp & 1)
        m->state |= MXSTATE_INACTIVE;
      else
        m->state &= ~MXSTATE_INACTIVE;
      // Returns the former state and doesn't repaint; the change shows at the next draw.
      return previous;
    }
    case MXM_RESET:
      for (QKMETEREXCHANNEL& c : m->channel) {
        // The order matters: the peak takes over the level just reset. Flags 0x03 thus bring both
        // to resetValue, while 0x02 alone sets the peak to the running level. The fall reference
        // is reset too, or the bar would be held at its old height.
        if (lp & 0x01) c.level = c.fallReference = m->resetValue;
        if (lp & 0x02) c.peak = c.level;
        if (lp & 0x04) c.holdMax = m->resetValue;
        if (lp & 0x08) c.holdMin = m->resetValue;
        // Takes the peak marker off the scale until a new maximum is taken.
        if (lp & 0x10) c.holdMaxPixel = -1;
      }
      MxRepaint(m, false, wp);
      return 0;
    case MXM_SETFALLDELAY:
      m->fallDelay = (DWORD)lp;
      MxRepaint(m, false, wp);
      return 0;
    case MXM_SETFALLRATE:
    case MXM_SETRESETVALUE:
      // A float is handed over by address, so a null pointer leaves the setting alone.
      if (!lp) return 0;
      (msg == MXM_SETFALLRATE ? m->fallRate : m->resetValue) = *reinterpret_cast<const float*>(lp);
      MxRepaint(m, false, wp);
      return 0;
    // The colours are drawn into the images, so they show from the next build on.
    case MXM_SETSCALECOLORS:
      if ((DWORD)wp != 0xFFFFFFFFu) m->scaleColour1 = (COLORREF)wp;
      if ((DWORD)lp != 0xFFFFFFFFu) m->scaleColour2 = (COLORREF)lp;
      return 0;
    default: return 0;
  }
}

// Sets up a record for both kinds of meter. The rectangle, the sizes, fallRate and resetValue are
// not set here and rely on zero-filled memory.
void MxCreate(tQKMETEREX* m, HWND window, DWORD style, UINT id, HWND parent) {
  m->window = window;
  m->style = style;
  m->id = id;
  m->barStrip = m->scaleBitmap = m->boxImage = nullptr;
  // A window that is its own parent marks a windowless record; MeterExInst_Init passes the owner
  // for both.
  m->state = (window == parent ? MXSTATE_WINDOWLESS : 0) | MXSTATE_TRIM;
  m->notify = (m->state & MXSTATE_WINDOWLESS) ? window : (parent != GetParent(window) ? parent : nullptr);
  m->font = nullptr;
  m->bottom = 0.0f;
  m->top = 1.0f;
  // Five characters include the terminator.
  std::memcpy(m->format, u"$.1f", 5 * sizeof(WCHAR));
  std::memcpy(m->scaleFormat, u"$.0f", 5 * sizeof(WCHAR));
  m->channels = 1;
  m->maxChannels = 6;
  std::memset(m->channel, 0, sizeof m->channel);
  m->scale = nullptr, m->scaleCount = 0;
  m->zones = nullptr, m->zoneCount = 0;
  m->labels = nullptr, m->labelCount = 0;
  m->fallDelay = 0;
  if (style & MXS_VERTICAL) m->state |= MXSTATE_VERTICAL;
  m->scaleColour1 = 0;
  m->scaleColour2 = MxSys(m, COLOR_BTNTEXT);
  // The second test tries again if an earlier record failed to get a DC. The count goes up in
  // either case, because MxRelease will lower it.
  if (g_mxCount++ == 0 || !g_mxDc) {
    HDC screen = GetDC(nullptr);
    g_mxDc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    if (g_mxDc) SetBkMode(g_mxDc, TRANSPARENT);
  }
}

// Must be called once for each MxCreate. One call too many could delete the DC while other meters
// still draw with it.
void MxRelease(tQKMETEREX* m) {
  MxDeleteCaches(m);
  if (g_mxCount > 0 && --g_mxCount == 0 && g_mxDc) {
    DeleteDC(g_mxDc);
    g_mxDc = nullptr;
  }
}

LRESULT MxHandle(tQKMETEREX* m, UINT msg, WPARAM wp, LPARAM lp, bool* passOn) {
  *passOn = false;
  // Common to windows and windowless records. It sets passOn for messages that the default window
  // procedure should still see.
  switch (msg) {
    // Nothing is erased, since the draw covers the meter itself; erasing first would flicker.
    case WM_ERASEBKGND: return 0;
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
      // The images contain system colours and texts in the interface font, so they are dropped
      // even if the size stays the same. The layout then measures the least thickness again.
      MxDeleteCaches(m);
      MxLayout(m);
      return 0;
    case WM_SETFONT: m->font = (HFONT)wp; return 0;
    case WM_GETFONT: return (LRESULT)m->font;
    case WM_CONTEXTMENU: SendMessageW(MxTarget(m), WM_CONTEXTMENU, wp, lp); return 0;
    case WM_ENTERIDLE: SendMessageW(MxTarget(m), WM_ENTERIDLE, wp, lp); return 0;
    case WM_NCHITTEST: {
      // Away from the peak boxes the mouse goes through to the window beneath, so the meter
      // doesn't block clicks meant for it.
      if (!(m->style & MXS_PEAKBOX)) return HTTRANSPARENT;
      POINT pt = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      ScreenToClient(m->window, &pt);
      return MxInBand(m, pt.x, pt.y) ? HTCLIENT : HTTRANSPARENT;
    }
    case WM_LBUTTONDOWN:
      if (m->style & MXS_PEAKBOX) MxClickBox(m, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      break;
    default:
      // The private range starts here, and numbers in it that MxPrivate doesn't know are answered
      // with 0 instead of being passed on.
      if (msg >= 0x600) return MxPrivate(m, msg, wp, lp);
      break;
  }
  *passOn = true;
  return 0;
}

LRESULT CALLBACK MeterExProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  tQKMETEREX* m = MxOf(hwnd);
  if (!m) {
    // Some messages arrive before WM_CREATE, when there is no record yet, and go to the default
    // procedure.
    if (msg != WM_CREATE) return DefWindowProcW(hwnd, msg, wp, lp);
    m = static_cast<tQKMETEREX*>(LocalAlloc(LPTR, sizeof(tQKMETEREX)));
    // Makes the creation of the window fail.
    if (!m) return -1;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, (LONG_PTR)m);
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    MxCreate(m, hwnd, (DWORD)cs->style, (UINT)(UINT_PTR)cs->hMenu, cs->hwndParent);
    return 0;
  }
  switch (msg) {
    case WM_CREATE: return 0;
    case WM_DESTROY:
      MxRelease(m);
      // Messages still arrive after WM_DESTROY, so the pointer is cleared before the record is
      // freed and they take the path without a record.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      LocalFree(m);
      return 0;
    case WM_SIZE:
      // Restores the true client size first, because MxLayout may have enlarged the rectangle last
      // time.
      GetClientRect(hwnd, &m->rect);
      MxLayout(m);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      if (HDC dc = BeginPaint(hwnd, &ps)) {
        MxDraw(m, dc, nullptr, 0);
        EndPaint(hwnd, &ps);
      }
      return 0;
    }
    case WM_GETDLGCODE: return DLGC_STATIC;
    default: {
      bool passOn;
      const LRESULT result = MxHandle(m, msg, wp, lp, &passOn);
      if (!passOn) return result;
      break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

namespace qk {
// Depends on the bar length of the last build, so it is meaningful once the meter has been drawn
// or its rectangle asked for.
int MeterExPixel(const tQKMETEREX* meter, float value) { return MxMap(meter, value, meter->barLength); }
// Reads the box and digit sizes for trimming, so the images must have been built before.
bool MeterExPeakBoxText(const tQKMETEREX* meter, float peak, WCHAR (&text)[11]) {
  COLORREF back, fore;
  return MxPeakText(meter, peak, text, &back, &fore);
}
}  // namespace qk

QK_API BOOL MeterExInitialize(HINSTANCE instance, HQKLANG language, LPCWSTR className) {
  g_mxLang = language;
  WNDCLASSW wc = {};
  // The redraw styles repaint the full window on a change of size, since the bars then change
  // throughout and not just in the uncovered part.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = MeterExProc;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

// Windows refuses this while a window of the class still exists.
QK_API BOOL MeterExTerminate(HINSTANCE instance, LPCWSTR className) { return UnregisterClassW(className, instance); }

// The host allocates the record for a windowless meter and takes its size from here.
QK_API int MeterExInst_GetSize() { return (int)sizeof(tQKMETEREX); }

// The rectangle is not used: until MeterExInst_Move has given one, the size is zero and nothing is
// drawn.
QK_API BOOL MeterExInst_Init(tQKMETEREX* meter, UINT style, const RECT*, HWND owner, UINT id) {
  if (!meter) return FALSE;
  MxCreate(meter, owner, style, id, owner);
  return TRUE;
}

// Frees the images and the share in the DC. The memory of the record stays the host's.
QK_API void MeterExInst_Deinit(tQKMETEREX* meter) {
  if (meter) MxRelease(meter);
}

QK_API void MeterExInst_SetOwnerHwnd(tQKMETEREX* meter, HWND owner) {
  // Messages to the host and coordinate conversion both use the owner, so the two handles change
  // together.
  if (meter && (meter->state & MXSTATE_WINDOWLESS)) meter->window = meter->notify = owner;
}

QK_API void MeterExInst_Move(tQKMETEREX* meter, const RECT* rect) {
  if (!meter || !rect) return;
  meter->rect = *rect;
  // May enlarge the stored rectangle beyond the one given when the scale needs more room.
  MxLayout(meter);
}

QK_API void MeterExInst_Draw(tQKMETEREX* meter, HDC dc, QKMETERBKPROC background, LPARAM context) {
  if (meter && dc) MxDraw(meter, dc, background, context);
}

QK_API LRESULT MeterExInst_Message(tQKMETEREX* meter, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!meter) return 0;
  switch (msg) {
    case WM_GETDLGCODE:
    case WM_PAINT:
    case WM_SIZE:
    case WM_CREATE:
    // A windowless record has no life cycle or painting by message, so the host uses the Init,
    // Move, Draw and Deinit calls for these.
    case WM_DESTROY: return 0;
    default: {
      bool passOn;
      const LRESULT result = MxHandle(meter, msg, wParam, lParam, &passOn);
      // There is no default window procedure to pass a message on to, so whatever the meter didn't
      // handle is answered with 0.
      return passOn ? 0 : result;
    }
  }
}
