/*
 * Keeps and paints a level meter of up to six channels, either as a window of a registered class
 * or as an instance inside an owner's window. Both forms share one state structure and one message
 * handler; setters store values and drop the cached bitmaps when the picture they hold is out of
 * date. Painting rebuilds lost bitmaps, ages the hold markers, then copies a lit and an unlit
 * image of the bar, split at each channel's level. All meters share one memory DC and a use count,
 * so each creation must be paired with one release. Bounds have to be set before the first paint.
 */
#include "ui/controls/qkmeter.h"

#include <cmath>
#include <cstring>

#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qkresource.h"
#include "base/qkstrings.h"
#include "qkkernel_strings.h"
#include "ui/toolkit/qkuidraw.h"
#include "ui/toolkit/qkuitoolkit.h"

namespace {

// A hold marker that is not renewed for longer than this drops back to the current level at the
// next paint.
constexpr DWORD kMeterHoldMs = 700;
// Indexed by the offset of a menu command from QKMETER_CMD_RANGE1, so the order here has to match
// the command ids.
constexpr int kMeterRanges[8] = {4, 16, 128, 1024, 8192, 32768, 1048576, 8388608};
// Non-negative floats sort in the same order as their bit patterns read as integers. That lets
// float and integer meters share the same int fields and comparisons with max.
constexpr int kMeterFloatMax = 0x3F800000;  // the bit pattern of 1.0f
constexpr int kMeterMargin = 2;             // the scale's margin at its tick edge, outside the scale layout
// The amplitude is where an entry's segment ends, and the colour blends towards the next entry's
// on the way there. An amplitude of 0 ends at the bottom of the bar. Colours are COLORREFs, so red
// is the low byte.
constexpr QKMETERCOLOR kMeterColours[4] = {{0.5f, 0x000023FF, 0x005B5D6F},
                                           {0.1f, 0x0000FCFE, 0x0098AAA9},
                                           {0.0f, 0x0055FF00, 0x00808C76},
                                           {0.0f, 0x0055FF00, 0x00808C76}};

// While this is null, menus and help strings come from the kernel's language module instead.
HQKLANG g_meterLang = nullptr;
int g_meterCount = 0;
// One bitmap can be selected at a time, so a function that selects a cached image must put the
// earlier one back before it leaves.
HDC g_meterDc = nullptr;

// Null until WM_CREATE has stored the state, and null again once WM_DESTROY has cleared it.
tQKMETER* MeterOf(HWND hwnd) { return reinterpret_cast<tQKMETER*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// Read from the state and not the style, because MTS_AUTOORIENT lets MeterLayout turn the meter
// according to its shape.
bool MeterVertical(const tQKMETER* m) { return (m->state & MTSTATE_VERTICAL) != 0; }
bool MeterFloat(const tQKMETER* m) { return (m->state & MTSTATE_FLOAT) != 0; }

COLORREF MeterSys(const tQKMETER* m, int index) {
  return (m->style & MTS_UICOLORS) ? QkGetSysColor(index) : GetSysColor(index);
}

// An explicit target wins. Without one the parent is looked up at each call, so a meter moved to
// another parent follows it.
HWND MeterTarget(const tQKMETER* m) { return m->notify ? m->notify : GetParent(m->window); }

float MeterAsFloat(int bits) {
  float f;
  // Copying the bytes reinterprets the value without breaking the aliasing rules.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// A display range that can be shown: 0, or above 1 and below the range (others show the full span).
int MeterZoom(const tQKMETER* m) {
  // On a range of 32768, a display range of 1024 gives 1024, while 1, 32768 or 1048576 give 0.
  return m->displayRange > 1 && m->displayRange < m->range ? m->displayRange : 0;
}

// The result is non-null, so callers can measure and copy it without a test.
LPCWSTR MeterText(QKLANGSTRINGID& entry) {
  LPCWSTR t = qk::KernelString(entry);
  return t ? t : u"";
}

SIZE MeterExtent(LPCWSTR text) {
  SIZE s = {};
  QkGetTextExtent(QkGetUIFont(110), text, -1, &s);
  return s;
}

// The buffer is terminated first, so it holds a valid string even if the print writes nothing. Its
// 11 characters include the terminator.
void MeterFormatValue(const WCHAR* format, double value, WCHAR (&out)[11]) {
  out[0] = 0;
  QkCchPrintF(out, 11, nullptr, format, value);
}

// ---- geometry ------------------------------------------------------------------------------------------

SIZE MeterLabelBox(const tQKMETER* m) {
  WCHAR text[11];
  // The sample has as many digits as the deepest value to be shown: 20 * log10(32768) is about
  // 90.3 and 20 * log10(8388608) about 138.5.
  MeterFormatValue(m->format, MeterZoom(m) > 32768 ? -138.0 : -90.0, text);
  const SIZE first = MeterExtent(text);
  // Matches the choice in MeterPeakText: integer meters show the clip word for an over, float
  // meters only when the state bit asks for it. The box must then have room for the word too.
  const bool clipWord = (m->state & MTSTATE_CLIPWORD) || !MeterFloat(m);
  const SIZE clip = clipWord ? MeterExtent(MeterText(QKLS_METER_CLIP)) : SIZE{0, 0};
  if (MeterVertical(m)) return SIZE{(first.cx > clip.cx ? first.cx : clip.cx) + 2, first.cy + 2};
  return SIZE{first.cx + 2, (clipWord && clip.cy > first.cy ? clip.cy : first.cy) + 2};
}

SIZE MeterZero() {
  const tQKUIFONTSIZE* s = QkGetUIFontSize(110);
  return s ? SIZE{s->cx, s->cy} : MeterExtent(u"0");
}

// The room between two neighbouring strips, which holds the ticks and numbers. With a digit 6
// wide, no zoom and no shared strip, a vertical meter gets 6 * 2 + 7 = 19. MeterBuild makes the
// scale strip exactly this thick, so layout and image must use the same function.
int MeterGap(const tQKMETER* m) {
  const SIZE zero = MeterZero();
  const bool shared = m->channels > 1 && (m->style & MTS_SHAREDSTRIP);
  if (MeterVertical(m)) return zero.cx * (MeterZoom(m) > 32768 ? 3 : 2) + (shared ? 9 : 7);
  return zero.cy + (shared ? 5 : 7);
}

// Works across the meter: S is the space, n the channels, g the gap between strips and b the size
// of a peak box in that direction.
void MeterScaleLayout(tQKMETER* m) {
  const bool vertical = MeterVertical(m);
  const int S = vertical ? m->size.cx : m->size.cy;
  const int n = m->channels < 1 ? 1 : (int)m->channels;
  const int g = MeterGap(m);
  const SIZE label = MeterLabelBox(m);
  const int b = vertical ? label.cx : label.cy;
  int t;
  // The boxes are wider than the strips here, so the outer boxes stick out and b is set aside once
  // for both ends. With S = 70, n = 2, g = 19 and b = 30, t is 21 and firstOffset 0. The inset is
  // then 4 and the pitch 40, which puts strips at 4 and 44 under boxes at 0 and 40.
  if (S <= (n - 1) * g + n * b) {
    const int k = n == 1 ? 1 : n - 1;
    t = (S - k * g - b) / k;
    m->firstOffset = (S - (t + g) * k - b) / 2;
  } else {
    // The strips share what the gaps leave, and the rounding remainder is split between both ends.
    // With S = 100, n = 2 and g = 19, t is 40 and one spare pixel remains.
    t = (S - (n - 1) * g) / n;
    m->firstOffset = (S - (t + g) * (n - 1) - t) / 2;
  }
  // A meter too small for its gaps would give zero or less, and the strip bitmap needs a positive
  // size.
  if (t < 1) t = 1;
  // Negative when the box is narrower than the strip. MeterDraw counts a negative inset as 0 for
  // the strip but still subtracts it for the box, which centres the box on the strip.
  m->boxInset = (b - t) / 2;
  m->pitch = t + g;
  (vertical ? m->strip.cx : m->strip.cy) = t;
  m->box = label;
}

int MeterThickness(const tQKMETER* m) {
  const bool vertical = MeterVertical(m);
  if (!(m->style & MTS_SCALE)) {
    WCHAR text[11];
    MeterFormatValue(m->format, MeterZoom(m) > 32768 ? 138.0 : 90.0, text);
    int w = MeterExtent(text).cx;
    if ((m->state & MTSTATE_CLIPWORD) || !MeterFloat(m)) {
      const int clip = MeterExtent(MeterText(QKLS_METER_CLIP)).cx;
      if (clip > w) w = clip;
    }
    return (int)m->channels * (w + 2);
  }
  const SIZE zero = MeterExtent(u"0");
  // The preferred strip thickness, about 1.8 digits plus 2: a digit 6 wide gives 54 / 5 + 2 = 12.
  const int a = vertical ? 9 * zero.cx / 5 + 2 : 9 * zero.cy / 11 + 2;
  const SIZE label = MeterLabelBox(m);
  const int b = vertical ? label.cx : label.cy;
  const int n = m->channels < 1 ? 1 : (int)m->channels;
  // The inverse of MeterScaleLayout. With a = 12, b = 30, a gap of 19 and two channels the result
  // is 61, and laying out 61 pixels gives strips of 61 - 19 - 30 = 12 again.
  return (a > b ? a : b) + (n - 1) * (a + MeterGap(m));
}

// A null barStrip is what makes MeterDraw rebuild. None of these bitmaps may be selected in
// g_meterDc at this point, since GDI does not delete a selected bitmap. Calling it again with
// nothing cached does nothing.
void MeterDeleteCaches(tQKMETER* m) {
  for (HBITMAP* b : {&m->barStrip, &m->scaleBitmap, &m->boxImage, &m->probe}) {
    if (*b) DeleteObject(*b);
    *b = nullptr;
  }
}

void MeterLayout(tQKMETER* m) {
  const int w = m->rect.right - m->rect.left, h = m->rect.bottom - m->rect.top;
  // Orientation has to be settled first, because the least thickness below depends on it.
  if (m->style & MTS_AUTOORIENT) {
    if (w < h)
      m->state |= MTSTATE_VERTICAL;
    else
      m->state &= ~MTSTATE_VERTICAL;
  }
  if (m->style & MTS_SCALE) {
    const int least = MeterThickness(m);
    // Growth goes to the right or the bottom, so the top left corner stays put. The rectangle can
    // thus end up larger than the one given.
    if (MeterVertical(m) && w < least) m->rect.right = m->rect.left + least;
    if (!MeterVertical(m) && h < least) m->rect.bottom = m->rect.top + least;
  }
  const SIZE size = {m->rect.right - m->rect.left, m->rect.bottom - m->rect.top};
  // The images do not depend on the position, so a meter that merely moves keeps them.
  if (size.cx != m->size.cx || size.cy != m->size.cy) {
    m->size = size;
    MeterDeleteCaches(m);
  }
}

// Level (or amplitude) to pixel on a scale of length L, from the bottom or left end.
int MeterAmplitudePixel(const tQKMETER* m, double a, int L) {
  if (m->style & MTS_LINEAR) return (int)std::trunc(L * a);
  // Written as a negated comparison so that a NaN also ends up at 0, along with silence and
  // anything under the floor.
  if (!(a >= m->floor)) return 0;
  // The quotient is 0 at full scale and 1 at the floor. With L = 200, a range of 32768 and a = 0.5
  // it is 0.0667, which gives 200 - trunc(13.33 + 0.45) = 187.
  const int p = L - (int)std::trunc(std::log10(a) / m->logFloor * L + 0.45);
  // A level that reaches the floor shows at least two pixels, which sets it apart from silence.
  return p > 2 ? p : 2;
}

int MeterPixel(const tQKMETER* m, int level) {
  const int L = m->barLength;
  if (m->style & MTS_LINEAR) {
    if (MeterFloat(m)) return (int)std::trunc((float)L * MeterAsFloat(level));
    // A level of 16384 on a range of 32768 fills half the length.
    return (int)std::trunc((double)level * L / m->range);
  }
  // Level 1 lies exactly on the floor, where the formula would give the minimum of 2.
  if (!MeterFloat(m) && level == 1) return 3;
  // A float with its sign bit set reads as a negative integer. It becomes -1, which is under the
  // floor and gives pixel 0. An integer level is scaled by the size of one step.
  const double a = MeterFloat(m) ? (level < 0 ? -1.0 : (double)MeterAsFloat(level)) : level * m->floor;
  return MeterAmplitudePixel(m, a, L);
}

// Strip, scale layout, peak boxes and bar length: what the cache build and MTM_GETRECT need.
void MeterGeometry(tQKMETER* m) {
  // The order matters: the strip's thickness feeds the peak box, and the box shortens the bar
  // length worked out last.
  const bool vertical = MeterVertical(m);
  const int n = m->channels < 1 ? 1 : (int)m->channels;
  m->strip = m->size;
  if (m->style & MTS_SHAREDSTRIP) {
    int& t = vertical ? m->strip.cx : m->strip.cy;
    // One channel's image serves them all, so it is rounded up to cover the widest. 100 pixels for
    // three channels are drawn as 33, 34 and 33, and the image is 34 thick.
    t = (t + n - 1) / n;
    if (t < 1) t = 1;
  }
  if (m->style & MTS_SCALE)
    MeterScaleLayout(m);
  else
    m->boxInset = m->firstOffset = m->pitch = 0;
  m->face = MeterSys(m, COLOR_BTNFACE);
  // Set afresh from the style each time. The fit tests below may add the bit, and a larger size
  // gives the separate boxes back.
  if (m->style & MTS_ONEBOX)
    m->state |= MTSTATE_ONEBOX;
  else
    m->state &= ~MTSTATE_ONEBOX;
  // Without MTS_PEAKBOX the box stays empty and the bar takes the whole length.
  m->box = SIZE{0, 0};
  if (m->style & MTS_PEAKBOX) {
    SIZE box = (m->style & MTS_PEAKTEXT) ? MeterExtent(u" -00.0") : SIZE{4, 4};
    box.cx += 2;
    box.cy += 2;
    const bool shared = (m->style & MTS_SHAREDSTRIP) != 0, wide = (m->state & MTSTATE_WIDEBOX) != 0;
    if (!vertical) {
      // An unshared strip spans all channels, so it has to hold n boxes; a shared one spans a
      // single channel and has to hold one. If they do not fit, the channels share one box.
      if (!(m->style & MTS_SCALE) && m->strip.cy < (shared ? 1 : n) * box.cy) m->state |= MTSTATE_ONEBOX;
      if (box.cy > m->strip.cy) {
        box = SIZE{0, 0};
      } else {
        // Strip plus twice the inset is the box size the scale layout reserved, up to rounding.
        box.cy = m->strip.cy + 2 * m->boxInset;
        if (wide)
          box.cx = box.cx < m->strip.cx ? box.cx : m->strip.cx;
        else if (box.cx > m->strip.cx / 2)
          box.cx = 0;
      }
    } else {
      if (!(m->style & MTS_SCALE) && (shared ? 2 * m->strip.cx < box.cx : m->strip.cx < n * box.cx))
        m->state |= MTSTATE_ONEBOX;
      box.cx = m->strip.cx + 2 * m->boxInset;
      if (wide)
        box.cy = box.cy < m->strip.cy ? box.cy : m->strip.cy;
      else if (box.cy > m->strip.cy / 2)
        box.cy = 0;
    }
    m->box = box;
  }
  // The bar length: the visible length, stretched so that its top shows the display range.
  int V = vertical ? m->size.cy - m->box.cy : m->size.cx - m->box.cx;
  if (!vertical && (m->state & MTSTATE_WINDOWLESS)) V -= 2;
  if (V < 0) V = 0;
  const int D = MeterZoom(m);
  int L = V;
  // h is the part of the unstretched length above the display range. With V = 200, a range of
  // 32768 and D = 1024, h is 200 - 133 = 67, so level 1024 sits at pixel 133.
  if (D) {
    int h;
    if (m->style & MTS_LINEAR)
      h = (int)std::trunc((double)(m->range - D) * m->floor * V);
    else
      h = V - (int)std::trunc(std::log10(1.0 / D) / m->logFloor * V + 0.45);
    // Scales the length so that the pixel V - h moves up to V. Continuing the example, 200 + 67 *
    // 200 / 133 gives 301, and the 101 pixels above the visible 200 are cut off when drawing. The
    // test also keeps the divisor from being zero.
    if (V - h > 0) L = V + MulDiv(h, V, V - h);
  }
  m->barLength = L;
}

// ---- the cached images ----------------------------------------------------------------------------------

void MeterFillRect(HDC dc, const RECT& r, COLORREF c) {
  // An opaque text call without characters fills the rectangle with the background colour, so no
  // brush has to be created and deleted.
  const COLORREF old = SetBkColor(dc, c);
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
  SetBkColor(dc, old);
}

// One line of the shading (a row of a vertical strip, a column of a horizontal one) at distance d
// from the scale's full-scale end, in both images.
void MeterShadeLine(const tQKMETER* m, HDC dc, int d, COLORREF lit, HBRUSH unlit) {
  const int L = m->barLength;
  RECT one, two;
  if (MeterVertical(m)) {
    const int y = m->strip.cy - L + d;
    if (y < 0 || y >= m->strip.cy) return;
    one = RECT{0, y, m->strip.cx, y + 1};
    two = one;
    OffsetRect(&two, m->imageOffset.x, 0);
  } else {
    // A horizontal strip has its full-scale end on the right, so the distance is counted back from
    // there.
    const int x = L - 1 - d;
    if (x < 0 || x >= m->strip.cx) return;
    one = RECT{x, 0, x + 1, m->strip.cy};
    two = one;
    OffsetRect(&two, 0, m->imageOffset.y);
  }
  MeterFillRect(dc, one, lit);
  FillRect(dc, &two, unlit);
}

// Shading from colour a to b over the lines [from, to) in 16.16 fixed point; lines outside the
// image (the part of a stretched scale below the meter) are stepped over.
void MeterShade(const tQKMETER* m, HDC dc, int from, int to, COLORREF a, COLORREF b) {
  const int n = to - from;
  if (n <= 0) return;
  HBRUSH unlit = QkGetUIBrush(12);
  const int channels[3][2] = {{GetRValue(a), GetRValue(b)}, {GetGValue(a), GetGValue(b)}, {GetBValue(a), GetBValue(b)}};
  int value[3], step[3];
  for (int c = 0; c < 3; ++c) {
    // The upper 16 bits hold the channel value and the lower 16 the fraction. Going from 0 to 255
    // over 100 lines adds 167116 a line, about 2.55, and reaches 127 after 50.
    value[c] = channels[c][0] << 16;
    step[c] = ((channels[c][1] - channels[c][0]) << 16) / n;
  }
  const int lines = MeterVertical(m) ? m->strip.cy : m->strip.cx;
  int first = from, last = to;
  if (MeterVertical(m)) {
    if (first < m->barLength - lines) first = m->barLength - lines;  // rows above 0 of the image
  } else if (last > m->barLength) {
    last = m->barLength;
  }
  if (!MeterVertical(m) && first < m->barLength - lines) first = m->barLength - lines;  // columns right of the image
  // Skipped lines still count towards the colour, otherwise the gradient would start over at the
  // edge of the image.
  if (first > from)
    for (int c = 0; c < 3; ++c) value[c] += step[c] * (first - from);
  for (int d = first; d < last; ++d) {
    MeterShadeLine(m, dc, d, RGB(value[0] >> 16, value[1] >> 16, value[2] >> 16), unlit);
    for (int c = 0; c < 3; ++c) value[c] += step[c];
  }
}

// Turns an amplitude into a distance from the full-scale end, through the same formula as the
// levels, so that a colour change falls where a bar of that amplitude ends. For L = 200, a range
// of 32768 and 0.5, the pixel is 187 and the distance 13, made even as 12 on a vertical meter.
int MeterSegmentEnd(const tQKMETER* m, float amplitude) {
  const int L = m->barLength;
  const int p = (m->style & MTS_LINEAR) ? (int)std::trunc(amplitude * L) : MeterAmplitudePixel(m, amplitude, L);
  int e = L - p;
  if (MeterVertical(m)) {
    e &= ~1;
    if (e > L) e = L;
  }
  return e < 0 ? 0 : e > L ? L : e;
}

void MeterDrawShading(const tQKMETER* m, HDC dc) {
  // A gradient needs two entries, so a shorter table falls back to the built-in colours.
  const bool custom = m->colours && m->colourCount >= 2;
  const QKMETERCOLOR* table = custom ? m->colours : kMeterColours;
  const UINT count = custom ? m->colourCount : 4;
  if (m->style & MTS_INVERTED) {
    MeterShade(m, dc, 0, m->barLength, table[0].colour, table[1].colour);
    return;
  }
  int start = 0;
  for (UINT i = 0; i + 1 < count; ++i) {
    const int end = MeterSegmentEnd(m, table[i].amplitude);
    MeterShade(m, dc, start, end, table[i].colour, table[i + 1].colour);
    // The start does not move back, so an entry out of order gives an empty segment, which
    // MeterShade skips.
    if (end > start) start = end;
  }
}

// Tick marks and numbers, into both images at (x0, y0) and (x1, y1) of the target: the bar strip,
// or the scale strip under the scale layout.
void MeterDrawScale(tQKMETER* m, HDC dc, bool scaleStrip) {
  // Depths are whole decibels below full scale. s is the depth of the range shown: 20 *
  // log10(32768), cut to 90.
  const bool vertical = MeterVertical(m);
  const int D = MeterZoom(m);
  const int s = (int)std::trunc(20 * std::log10((double)(D ? D : m->range)));
  const int margin = (m->style & MTS_SCALE) ? 0 : kMeterMargin;
  const int length = vertical ? m->size.cy - m->box.cy : m->size.cx - m->box.cx - 2 * margin;
  const int e = vertical ? m->digit.cy : 3 * m->digit.cx;
  if (s < 3 || length <= 0) return;
  // Pixels for 3 dB. A length of 200 and s = 90 give 200 / 30 = 6.67.
  const double p = length / (s / 3.0);
  // The tick spacing is a multiple of 3 dB that keeps ticks at least 3 pixels apart: 3 dB at 6.67
  // pixels, 6 dB at 1.5. The small subtraction stops rounding noise from lifting an exact quotient
  // to the next integer.
  const int step = 3 * (int)std::ceil((p > 3 ? p : 3.0) / p - 0.000001);
  // The number of 3 dB units that a label needs. A digit 9 high needs ceil(11 / 6.67) = 2, so the
  // labels come every 6 dB.
  const int q = (int)std::ceil((e + 2) / p);
  const int labelStep = step * (int)std::ceil((double)(step > 3 * q ? step : 3 * q) / step);
  // Once a label reaches this depth no more follow, which keeps numbers away from the bottom end
  // of the scale.
  const int limit = (int)std::floor(std::fmin(s - step, s - 1.5 * q) / step) * step;
  // The strip: its thickness across and its two images.
  const int across = scaleStrip ? (vertical ? m->scaleStrip.cx : m->scaleStrip.cy) : (vertical ? m->strip.cx : m->strip.cy);
  const int stripLength = vertical ? m->strip.cy : m->strip.cx;
  // The second image lies one thickness away from the first: to the right on a vertical meter,
  // below on a horizontal one.
  const POINT second = scaleStrip ? (vertical ? POINT{m->scaleStrip.cx, 0} : POINT{0, m->scaleStrip.cy}) : m->imageOffset;
  // A tall horizontal strip has room for ticks above and below the numbers. With a digit 9 high
  // that takes 9 + 12 = 21 pixels.
  if (!vertical && !scaleStrip && m->strip.cy >= m->digit.cy + 2 * (margin + 4)) m->state |= MTSTATE_BOTHEDGES;
  const bool both = (m->state & MTSTATE_BOTHEDGES) != 0;
  const bool edge = (m->style & MTS_EDGETICKS) != 0;
  const bool numbers = across > 2 * m->digit.cx + 5 && length > m->digit.cy;
  // The first colour goes on the lit image, or on the first scale strip image, and the second on
  // the other.
  const COLORREF colours[2] = {(m->style & MTS_SCALE) ? MeterSys(m, COLOR_BTNTEXT) : m->scaleColour1,
                               (m->style & MTS_SCALE) ? MeterSys(m, COLOR_HIGHLIGHTTEXT) : m->scaleColour2};
  HGDIOBJ oldFont = SelectObject(dc, QkGetUIFont(110));
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const UINT oldAlign = GetTextAlign(dc);
  int nextLabel = labelStep;
  bool labelsDone = false;
  for (int depth = step; depth <= s - step && depth / 3 <= 46; depth += step) {
    const bool label = !edge && !labelsDone && depth == nextLabel;
    if (label) {
      if (depth >= limit) labelsDone = true;
      nextLabel += labelStep;
    }
    // Depth 6 is the amplitude 10 ^ -0.3, about 0.501. Using the same conversion as the levels
    // keeps the ticks in line with the bars.
    const int pixel = MeterAmplitudePixel(m, std::pow(10.0, -depth / 20.0), m->barLength);
    const int at = vertical ? stripLength - pixel : pixel - 1;  // the tick's row or column
    // On a stretched scale some ticks fall outside the visible part.
    if (at < 0 || at >= stripLength) continue;
    const int len = (edge || label) ? 2 : 1;
    WCHAR text[8];
    // If the print fails, the length is 0 and no digits are drawn.
    const int n = QkCchPrintF(text, 8, nullptr, u"%d", depth) == S_OK ? (int)qkwcslen(text) : 0;
    for (int image = 0; image < 2; ++image) {
      const int ox = image ? second.x : 0, oy = image ? second.y : 0;
      const COLORREF c = colours[image];
      auto tick = [&](int from) {
        const RECT r = vertical ? RECT{ox + from, oy + at, ox + from + len, oy + at + 1}
                                : RECT{ox + at, oy + from, ox + at + 1, oy + from + len};
        MeterFillRect(dc, r, c);
      };
      if (edge) {
        tick(vertical ? 0 : across - len);
      } else {
        tick(vertical ? across - margin - len : margin);
        if (both) tick(vertical ? margin : across - margin - len);
      }
      if (!numbers || !(edge || label)) continue;
      SetTextColor(dc, c);
      const int half = m->digit.cy / 2;
      if (vertical) {
        // digit.cy leaves out the internal leading, so half of it below the tick centres the
        // digits on it.
        const int baseline = at + half;
        if (edge) {
          if (baseline <= m->box.cy || baseline > stripLength - m->digit.cy) continue;
          SetTextAlign(dc, TA_LEFT | TA_BASELINE);
          TextOutW(dc, ox + 4, oy + baseline, text, n);
        } else {
          // A number that would run into the peak box or past the bottom is left out; its tick is
          // already drawn.
          if (at < m->box.cy + m->digit.cy || at > stripLength - m->digit.cy) continue;
          if (m->style & MTS_SCALE) {
            SetTextAlign(dc, TA_CENTER | TA_BASELINE);
            TextOutW(dc, ox + across / 2, oy + baseline, text, n);
          } else {
            SetTextAlign(dc, TA_RIGHT | TA_BASELINE);
            TextOutW(dc, ox + across - 4, oy + baseline, text, n);
          }
        }
      } else {
        // Centred numbers need room on both sides, and on the right they must also clear the peak
        // box.
        if (at < 2 * m->digit.cx || at > stripLength - m->box.cx - 4 * m->digit.cx) continue;
        SetTextAlign(dc, TA_CENTER | TA_BASELINE);
        int baseline;
        if (edge) {
          baseline = across - 4;
          if (baseline - m->digit.cy < 0) ++baseline;
        } else {
          baseline = m->digit.cy + 4;
          if (baseline >= across) baseline -= 2;
        }
        TextOutW(dc, ox + at, oy + baseline, text, n);
      }
    }
  }
  SetTextAlign(dc, oldAlign);
  SetBkMode(dc, oldMode);
  SelectObject(dc, oldFont);
}

void MeterBackground(tQKMETER* m, HDC dc, RECT r, QKMETERBKPROC proc, LPARAM context) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  if (proc)
    proc(m, dc, &r, 1, context);
  else
    MeterFillRect(dc, r, m->face);
}

// Call it only while nothing is cached: it overwrites the bitmap handles without deleting them. On
// failure it leaves them null, so the next paint tries again.
bool MeterBuild(tQKMETER* m, QKMETERBKPROC proc, LPARAM context) {
  if (!g_meterDc) return false;
  MeterGeometry(m);
  const bool vertical = MeterVertical(m);
  // The bitmaps are made from the screen DC because a new memory DC holds a monochrome bitmap, and
  // anything compatible with that would be monochrome too.
  HDC screen = GetDC(nullptr);
  // Twice the strip's thickness, for the lit image followed by the unlit one.
  const int w = vertical ? 2 * m->strip.cx : m->strip.cx, h = vertical ? m->strip.cy : 2 * m->strip.cy;
  m->imageOffset = vertical ? POINT{m->strip.cx, 0} : POINT{0, m->strip.cy};
  m->barStrip = w > 0 && h > 0 ? CreateCompatibleBitmap(screen, w, h) : nullptr;
  // A scale strip goes between two channels, so a single channel has none.
  const bool scaleStrip = (m->style & MTS_SCALE) && m->channels > 1 && m->barLength > 31;
  if (m->barStrip && scaleStrip) {
    const int gap = MeterGap(m);
    m->scaleStrip = vertical ? SIZE{gap, m->strip.cy} : SIZE{m->strip.cx, gap};
    m->scaleBitmap = vertical ? CreateCompatibleBitmap(screen, 2 * gap, m->strip.cy)
                              : CreateCompatibleBitmap(screen, m->strip.cx, 2 * gap);
    m->probe = CreateCompatibleBitmap(screen, 16, 16);
  }
  if (m->barStrip && m->box.cx > 0 && m->box.cy > 0) m->boxImage = CreateCompatibleBitmap(screen, 2 * m->box.cx, m->box.cy);
  ReleaseDC(nullptr, screen);
  if (!m->barStrip) {
    MeterDeleteCaches(m);
    return false;
  }
  // The bitmap selected before is kept in old and put back at the end, so that the cached ones can
  // be deleted later.
  HGDIOBJ old = SelectObject(g_meterDc, m->probe ? m->probe : m->barStrip);
  if (m->probe) {
    MeterBackground(m, g_meterDc, RECT{0, 0, 16, 16}, proc, context);
    // One pixel stands for the whole background. MeterDraw samples the same point again to notice
    // a change.
    m->probeColour = GetPixel(g_meterDc, 7, 7);
  }
  SelectObject(g_meterDc, m->barStrip);
  MeterFillRect(g_meterDc, RECT{0, 0, w, h}, m->face);
  MeterDrawShading(m, g_meterDc);
  // The digit size: the width of "0", the ascent above the baseline without the internal leading.
  HGDIOBJ oldFont = SelectObject(g_meterDc, QkGetUIFont(110));
  TEXTMETRICW tm = {};
  GetTextMetricsW(g_meterDc, &tm);
  SIZE zero = {};
  GetTextExtentPoint32W(g_meterDc, u"0", 1, &zero);
  // Must be known before MeterDrawScale runs, as its spacing, limits and baselines depend on it.
  m->digit = SIZE{zero.cx, tm.tmAscent - tm.tmInternalLeading};
  SelectObject(g_meterDc, oldFont);
  // Decided before the scale is drawn; MeterDrawScale may still turn the bit on for a tall
  // horizontal strip.
  if ((m->style & MTS_SCALE) && m->channels > 1 && (m->style & MTS_SHAREDSTRIP)) m->state |= MTSTATE_BOTHEDGES;
  else m->state &= ~MTSTATE_BOTHEDGES;
  if ((m->style & MTS_LABELS) && m->barLength > 31) {
    if (m->scaleBitmap) {
      SelectObject(g_meterDc, m->scaleBitmap);
      MeterFillRect(g_meterDc,
                    RECT{0, 0, vertical ? 2 * m->scaleStrip.cx : m->scaleStrip.cx,
                         vertical ? m->scaleStrip.cy : 2 * m->scaleStrip.cy},
                    m->face);
      MeterDrawScale(m, g_meterDc, true);
    } else {
      MeterDrawScale(m, g_meterDc, false);
    }
  }
  if (m->boxImage) {
    SelectObject(g_meterDc, m->boxImage);
    MeterFillRect(g_meterDc, RECT{0, 0, 2 * m->box.cx, m->box.cy}, m->face);
    if (!(m->style & MTS_PEAKTEXT))
      MeterFillRect(g_meterDc, RECT{m->box.cx + 2, 2, 2 * m->box.cx - 2, m->box.cy - 2}, m->lampColour);
  }
  SelectObject(g_meterDc, old);
  return true;
}

// ---- values ------------------------------------------------------------------------------------------

void MeterSetLevel(tQKMETER* m, QKMETERCHANNEL& c, int v) {
  c.level = v;
  // A negative value resets the channel. The peak goes back to its starting end, which is max on
  // an inverted meter because its peak follows the lowest value.
  if (v < 0) {
    c.level = c.holdMax = c.holdMin = 0;
    c.peak = (m->style & MTS_INVERTED) ? m->max : 0;
  } else if (v == 0) {
    c.holdMax = c.holdMin = 0;
  }
  // The level is capped, but the peak keeps the raw value, and peak > max is what marks a clip
  // later. With max = 32767, a value of 40000 gives level 32767 and peak 40000.
  if (v > m->max) {
    if (v > c.peak) c.peak = v;
    c.level = m->max;
  } else if (v >= 0) {
    if ((m->style & MTS_INVERTED) ? v < c.peak : v > c.peak) c.peak = v;
  }
}

// Runs as part of painting, so markers fall only when the meter is repainted. It needs barLength,
// which the build has to supply first.
void MeterAge(tQKMETER* m) {
  const DWORD now = GetTickCount();
  for (UINT i = 0; i < m->channels && i < 6; ++i) {
    QKMETERCHANNEL& c = m->channel[i];
    // Elapsed times taken as differences, so that the holds also age across the counter's wrap.
    if (now - c.holdMaxTime > kMeterHoldMs || c.level >= c.holdMax) {
      c.holdMax = c.level;
      c.holdMaxTime = now;
      // -1 lies below any pixel, so the marker stays undrawn unless the hold style raises it
      // below.
      c.holdMaxPixel = -1;
    }
    if (now - c.holdMinTime > kMeterHoldMs || c.level <= c.holdMin) {
      c.holdMin = c.level;
      c.holdMinTime = now;
      // One past the bar's end is the counterpart for valleys: it is above any level's pixel until
      // the hold style lowers it.
      c.holdMinPixel = m->barLength + 1;
    }
    c.levelPixel = MeterPixel(m, c.level);
    // The highest pixel is kept until the hold expires, so the marker stands still while the level
    // falls.
    if ((m->style & MTS_HOLDPEAKS) && c.levelPixel > c.holdMaxPixel) c.holdMaxPixel = c.levelPixel;
    if ((m->style & MTS_HOLDVALLEYS) && c.levelPixel < c.holdMinPixel) c.holdMinPixel = c.levelPixel;
  }
}

// ---- drawing -------------------------------------------------------------------------------------------

// The peak box's text and colours; false for no text.
bool MeterPeakText(const tQKMETER* m, int peak, WCHAR (&text)[11], COLORREF* back, COLORREF* fore, bool* clip) {
  text[0] = 0;
  *back = m->face;
  *fore = MeterSys(m, COLOR_BTNTEXT);
  *clip = false;
  const bool inverted = (m->style & MTS_INVERTED) != 0;
  bool trim = false;
  if (!inverted && peak > m->max) {
    *clip = true;
    *back = m->clipColour;
    *fore = m->clipTextColour;
    // A float peak can say by how much it went over: 2.0 gives 20 * log10(2), about 6.0. An
    // infinite or NaN result is shown as a word.
    if (MeterFloat(m) && !(m->state & MTSTATE_CLIPWORD)) {
      const double over = 20 * std::log10((double)MeterAsFloat(peak));
      if (!std::isfinite(over)) {
        std::memcpy(text, MeterText(QKLS_METER_PLUSINF), sizeof(WCHAR) * 6);
        text[5] = 0;
      } else {
        MeterFormatValue(m->format, over, text);
        trim = true;
      }
    } else {
      LPCWSTR clipWord = MeterText(QKLS_METER_CLIP);
      size_t n = qkwcslen(clipWord);
      // Ten characters and the terminator fill the 11 of the buffer.
      if (n > 10) n = 10;
      std::memcpy(text, clipWord, n * sizeof(WCHAR));
      text[n] = 0;
    }
  } else {
    const double a = MeterFloat(m) ? (double)MeterAsFloat(peak) : peak * m->floor;
    if (!inverted) {
      // A peak under the floor, zero or NaN leaves the box without text.
      if (!(a >= m->floor)) return false;
      MeterFormatValue(m->format, 20 * std::log10(a), text);
    } else if (!(a >= m->floor) || !std::isfinite(a)) {
      LPCWSTR inf = MeterText(QKLS_MINUSINF);
      size_t n = qkwcslen(inf);
      if (n > 10) n = 10;
      std::memcpy(text, inf, n * sizeof(WCHAR));
      text[n] = 0;
    } else {
      const double d = 20 * std::log10(a);
      // An inverted meter shows the reduction as a positive number, in tenths rounded to nearest:
      // -6.02 dB becomes trunc(0.5 + 60.2) = 60.
      const int tenths = d >= 0 ? -(int)std::trunc(d * 10 + 0.5) : (int)std::trunc(0.5 - d * 10);
      QkCchPrintF(text, 11, nullptr, u"$.1z", tenths);
    }
    trim = true;
  }
  if (trim && (m->state & MTSTATE_TRIM)) {
    const int n = (int)qkwcslen(text);
    // Drops the last two characters, with the usual format the decimal: \"-12.3\" becomes \"-12\".
    // With a digit 6 wide, its 5 characters are cut when the box is narrower than 4 * 6 = 24.
    if (n >= 2 && m->digit.cx * (n - 1) > m->box.cx) text[n - 2] = 0;
  }
  return text[0] != 0;
}

void MeterDrawBox(tQKMETER* m, HDC dc, RECT r, int peak, bool hostBack, QKMETERBKPROC proc, LPARAM context) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  if (!(m->style & MTS_PEAKTEXT)) {
    // The lamp: lit while the channel is clipped, else the face or the host's background.
    if (peak > m->max) {
      MeterFillRect(dc, r, m->face);
      const RECT lamp = {r.left + 2, r.top + 2, r.right - 2, r.bottom - 2};
      if (lamp.right > lamp.left && lamp.bottom > lamp.top) MeterFillRect(dc, lamp, m->lampColour);
    } else if (proc) {
      MeterBackground(m, dc, r, proc, context);
    } else {
      MeterFillRect(dc, r, m->face);
    }
    return;
  }
  WCHAR text[11];
  COLORREF back, fore;
  bool clip;
  const bool any = MeterPeakText(m, peak, text, &back, &fore, &clip);
  // The saved state brings back the caller's clip region, font, alignment and colours in one call.
  const int saved = SaveDC(dc);
  IntersectClipRect(dc, r.left, r.top, r.right, r.bottom);
  // Over a host background the box is not filled and the text takes the DC's own text colour. A
  // clipped peak is still filled, so that the warning stands out.
  if (!(hostBack && !clip)) {
    MeterFillRect(dc, r, back);
    SetTextColor(dc, fore);
  }
  if (any) {
    SelectObject(dc, QkGetUIFont(110));
    SetBkMode(dc, TRANSPARENT);
    SetTextAlign(dc, TA_CENTER | TA_BASELINE);
    const int d = m->digit.cy, h = r.bottom - r.top;
    // Centres the digits: 20 pixels of height and a digit of 9 give 9 + 5 = 14 below the top. In a
    // box lower than the digits, they start at its top.
    const int baseline = r.top + d + ((h - d) / 2 > 0 ? (h - d) / 2 : 0);
    TextOutW(dc, (r.left + r.right) / 2, baseline, text, (int)qkwcslen(text));
  }
  RestoreDC(dc, saved);
}

int MeterHighestPeak(const tQKMETER* m) {
  int p = m->channel[0].peak;
  for (UINT i = 1; i < m->channels && i < 6; ++i)
    if (m->channel[i].peak > p) p = m->channel[i].peak;
  return p;
}

// Copies from whichever cached image is selected in g_meterDc, so callers have to select the right
// one first. Empty extents are skipped.
void MeterBlit(HDC dc, int x, int y, int w, int h, int sx, int sy) {
  if (w > 0 && h > 0) BitBlt(dc, x, y, w, h, g_meterDc, sx, sy, SRCCOPY);
}

void MeterDraw(tQKMETER* m, HDC dc, QKMETERBKPROC proc, LPARAM context) {
  const int w = m->size.cx, h = m->size.cy;
  if (w < 1 || h < 1 || !g_meterDc) return;
  if (m->range < 1) {
    m->floor = 1.0;
    m->logFloor = 0.0;
  }
  // The cached images hold colours from the time of the build, so a different background sample
  // throws them away. The probe is deselected before it can be deleted.
  if (m->probe) {
    HGDIOBJ old = SelectObject(g_meterDc, m->probe);
    MeterBackground(m, g_meterDc, RECT{0, 0, 16, 16}, proc, context);
    const COLORREF now = GetPixel(g_meterDc, 7, 7);
    SelectObject(g_meterDc, old);
    if (now != m->probeColour) MeterDeleteCaches(m);
  }
  // If the images cannot be made, the meter shows as a plain blue area until a later paint
  // succeeds.
  if (!m->barStrip && !MeterBuild(m, proc, context)) {
    MeterFillRect(dc, m->rect, 0x00FF0000);
    return;
  }
  // Comes after the build, since the pixels are worked out on the new bar length.
  MeterAge(m);
  const bool vertical = MeterVertical(m), inverted = (m->style & MTS_INVERTED) != 0;
  const bool scale = (m->style & MTS_SCALE) != 0;
  const bool hostBack = (m->state & MTSTATE_HOSTBACK) || proc;
  const int n = (int)(m->channels < 6 ? m->channels : 6);
  const int ox = m->rect.left, oy = m->rect.top;
  HGDIOBJ old = SelectObject(g_meterDc, m->barStrip);
  const int boxAlong = vertical ? m->box.cy : m->box.cx;
  const int barEnd = vertical ? h : w - m->box.cx;  // the bar's far end from its start
  const int thick = vertical ? m->strip.cx : m->strip.cy;
  // Painted first, because the strips and boxes that follow cover only part of the rectangle.
  if (scale) MeterBackground(m, dc, RECT{ox, oy, ox + w, oy + h}, proc, context);  // margins and gaps
  for (int i = 0; i < n; ++i) {
    const QKMETERCHANNEL& c = m->channel[i];
    // The channel's extent across the meter, and the matching part of the strip image.
    int a0, a1, src;
    if (scale) {
      a0 = (m->boxInset > 0 ? m->boxInset : 0) + m->pitch * i + m->firstOffset;
      a1 = a0 + thick;
      src = 0;
    } else {
      const int S = vertical ? w : h;
      // The end of one channel is computed like the start of the next, so rounding leaves neither
      // gap nor overlap: 100 pixels for three channels split at 33 and 67.
      a0 = (int)std::trunc((double)i * S / n + 0.49);
      a1 = i == n - 1 ? S : (int)std::trunc((double)(i + 1) * S / n + 0.49);
      // An unshared strip image spans the whole meter, so each channel copies its own part of it;
      // a shared one is copied again from its start.
      src = (m->style & MTS_SHAREDSTRIP) ? 0 : a0;
    }
    const int t = a1 - a0;
    if (vertical) {
      const int top = m->box.cy;
      if ((m->state & MTSTATE_INACTIVE)) {
        RECT well = {ox + a0, oy + top, ox + a1, oy + h};
        RECT edge = well;
        QkDrawEdge(dc, &edge, BDR_SUNKENOUTER, BF_RECT | ((m->style & MTS_UICOLORS) ? 0x10000000u : 0u));
        InflateRect(&well, -1, -1);
        MeterBackground(m, dc, well, proc, context);
      } else {
        int y = h - c.levelPixel;
        // On a stretched scale the level can lie above the visible part, and the bar must not run
        // into the peak box.
        if (y < top) y = top;
        // The unlit image belongs beyond the level and the lit one below it. An inverted meter
        // swaps the two.
        const int upper = inverted ? 0 : m->imageOffset.x, lower = inverted ? m->imageOffset.x : 0;
        // Source and target use the same row, so a colour stays at its height while the level
        // moves.
        MeterBlit(dc, ox + a0, oy + top, t, y - top, src + upper, top);
        MeterBlit(dc, ox + a0, oy + y, t, h - y, src + lower, y);
        // A black line closes the end of the bar. It is one pixel short at the outer edges, and at
        // both edges of each strip under the scale layout.
        if (h - y > 1) {
          const int l = a0 + ((scale || i == 0) ? 1 : 0), r = a1 - ((scale || i == n - 1) ? 1 : 0);
          if (r > l) PatBlt(dc, ox + l, oy + y, r - l, 1, BLACKNESS);
        }
        // The resting value -1 and positions beyond the bar fail this test, so no marker is drawn
        // for them. A marker is one line of the lit image.
        if (c.holdMaxPixel > c.levelPixel && c.holdMaxPixel <= m->barLength) {
          const int row = h - c.holdMaxPixel;
          if (row >= top && row < h) MeterBlit(dc, ox + a0, oy + row, t, 1, src + lower, row);
        }
        // The resting value barLength + 1 fails here. A valley marker lies inside the lit part, so
        // it is cut out of the unlit image.
        if (c.holdMinPixel < c.levelPixel && c.holdMinPixel >= 0) {
          const int row = h - c.holdMinPixel;
          if (row >= top && row < h) MeterBlit(dc, ox + a0, oy + row, t, 1, src + upper, row);
        }
      }
    } else {
      int x = c.levelPixel;
      if (x > barEnd) x = barEnd;
      const int left = inverted ? m->imageOffset.y : 0, right = inverted ? 0 : m->imageOffset.y;
      MeterBlit(dc, ox, oy + a0, x, t, 0, src + left);
      MeterBlit(dc, ox + x, oy + a0, barEnd - x, t, x, src + right);
      if (x > 1) {
        const int l = a0 + ((scale || i == 0) ? 1 : 0), r = a1 - ((scale || i == n - 1) ? 1 : 0);
        if (r > l) PatBlt(dc, ox + x - 1, oy + l, 1, r - l, BLACKNESS);
      }
      if (c.holdMaxPixel > c.levelPixel && c.holdMaxPixel <= m->barLength) {
        // A bar of p pixels covers columns 0 to p - 1, so its last column marks the hold.
        const int col = c.holdMaxPixel - 1;
        if (col >= 0 && col < barEnd) MeterBlit(dc, ox + col, oy + a0, 1, t, col, src + left);
      }
      if (c.holdMinPixel < c.levelPixel && c.holdMinPixel >= 0) {
        const int col = c.holdMinPixel - 1;
        if (col >= 0 && col < barEnd) MeterBlit(dc, ox + col, oy + a0, 1, t, col, src + right);
      }
    }
    // The scale strip between this channel and the next.
    if (scale && m->scaleBitmap && (m->style & MTS_LABELS) && i + 1 < n) {
      SelectObject(g_meterDc, m->scaleBitmap);
      const int gap = m->pitch - thick;
      if (vertical)
        MeterBlit(dc, ox + a1, oy, gap, m->scaleStrip.cy, 0, 0);
      else
        MeterBlit(dc, ox, oy + a1, m->scaleStrip.cx, gap, 0, 0);
      // The next channel copies from the bar strip again.
      SelectObject(g_meterDc, m->barStrip);
    }
  }
  // Peak boxes at the far end of the bars.
  if ((m->style & MTS_PEAKBOX) && boxAlong > 0) {
    // Text boxes can merge into one that shows the highest peak. Lamps stay separate.
    const bool one = (m->style & MTS_PEAKTEXT) && n > 1 && (m->state & MTSTATE_ONEBOX);
    auto boxRect = [&](int a0, int a1) {
      return vertical ? RECT{ox + a0, oy, ox + a1, oy + m->box.cy} : RECT{ox + w - m->box.cx, oy + a0, ox + w, oy + a1};
    };
    if (one) {
      RECT r;
      if (scale) {
        const int S = vertical ? w : h, across = vertical ? m->box.cx : m->box.cy;
        r = boxRect((S - across) / 2, (S - across) / 2 + across);
      } else {
        r = boxRect(0, vertical ? w : h);
      }
      MeterDrawBox(m, dc, r, MeterHighestPeak(m), hostBack, proc, context);
    } else {
      for (int i = 0; i < n; ++i) {
        int a0, a1;
        if (scale) {
          // Takes the inset off again, which puts the box around its strip as MeterScaleLayout
          // planned it.
          a0 = (m->boxInset > 0 ? m->boxInset : 0) + m->pitch * i + m->firstOffset - m->boxInset;
          a1 = a0 + (vertical ? m->box.cx : m->box.cy);
        } else {
          const int S = vertical ? w : h;
          a0 = (int)std::trunc((double)i * S / n + 0.49);
          a1 = i == n - 1 ? S : (int)std::trunc((double)(i + 1) * S / n + 0.49);
        }
        MeterDrawBox(m, dc, boxRect(a0, a1), m->channel[i].peak, hostBack, proc, context);
      }
    }
  }
  SelectObject(g_meterDc, old);
}

// ---- menu ------------------------------------------------------------------------------------------------

void MeterRepaint(tQKMETER* m, bool rebuild, WPARAM updateNow) {
  if (rebuild) MeterDeleteCaches(m);
  // A windowless meter has no window to invalidate here; its host has to repaint after a setter.
  if (m->state & MTSTATE_WINDOWLESS) return;
  InvalidateRect(m->window, &m->rect, FALSE);
  if (LOWORD(updateNow)) UpdateWindow(m->window);
}

// Rebuild and repaint after a change, else only the update-now step.
void MeterChanged(tQKMETER* m, bool changed, WPARAM updateNow) {
  if (changed)
    MeterRepaint(m, true, updateNow);
  else if (!(m->state & MTSTATE_WINDOWLESS) && LOWORD(updateNow))
    UpdateWindow(m->window);
}

// Also used for a windowless meter: window is then the owner, and rect lies in the owner's client
// area.
void MeterInvalidate(const tQKMETER* m) { InvalidateRect(m->window, &m->rect, FALSE); }

// The chosen command: true when the meter handled it.
bool MeterCommand(tQKMETER* m, UINT id) {
  if (id >= QKMETER_CMD_RANGE1 && id < QKMETER_CMD_RANGE1 + 8) {
    const int r = kMeterRanges[id - QKMETER_CMD_RANGE1];
    // A choice that is not below the meter's range means the full span, stored as 0.
    const int zoom = r < m->range ? r : 0;
    const bool changed = zoom != m->displayRange;
    m->displayRange = zoom;
    // Copied beforehand, because m must not be read after the notification until the window is
    // known to exist still.
    const HWND window = m->window;
    const bool windowless = (m->state & MTSTATE_WINDOWLESS) != 0;
    NMHDR n = {window, m->id, (UINT)MTN_DISPLAYRANGE};
    SendMessageW(GetParent(window), WM_NOTIFY, m->id, (LPARAM)&n);
    // The parent may destroy a meter window meanwhile: its state is gone then.
    if (!windowless && (!IsWindow(window) || MeterOf(window) != m)) return true;
    if (changed) {
      MeterDeleteCaches(m);
      MeterInvalidate(m);
    }
    return true;
  }
  switch (id) {
    case QKMETER_CMD_FULLRANGE:
      if (m->displayRange) {
        m->displayRange = 0;
        MeterDeleteCaches(m);
        MeterInvalidate(m);
      }
      return true;
    case QKMETER_CMD_LABELS:
      // Labels are drawn into the cached images, so these have to be rebuilt. The hold markers
      // below are drawn at each paint and need only a repaint.
      m->style ^= MTS_LABELS;
      MeterDeleteCaches(m);
      MeterInvalidate(m);
      return true;
    case QKMETER_CMD_RESETCLIP:
      for (QKMETERCHANNEL& c : m->channel) c.peak = c.level;
      MeterInvalidate(m);
      return true;
    case QKMETER_CMD_HOLDPEAKS:
    case QKMETER_CMD_HOLDVALLEYS:
      m->style ^= id == QKMETER_CMD_HOLDPEAKS ? MTS_HOLDPEAKS : MTS_HOLDVALLEYS;
      MeterInvalidate(m);
      return true;
    // Commands the meter does not know go to its target, and a result of 0 counts as handled.
    default: return SendMessageW(MeterTarget(m), WM_COMMAND, MAKEWPARAM(id, 0), 0) == 0;
  }
}

// The menu at a point in screen coordinates (the keyboard: -1).
LRESULT MeterMenu(tQKMETER* m, LPARAM point, QKMETERMENUPROC callback, LPARAM context) {
  HQKLANG lang = g_meterLang ? g_meterLang : qk::KernelLang();
  HMENU menu = QkLoadMenu(lang, MAKEINTRESOURCEW(QKMETER_MENU));
  if (!menu) return 0;
  POINT pt = {GET_X_LPARAM(point), GET_Y_LPARAM(point)};
  // A keyboard request has no point, so the menu opens just inside the window's corner.
  if (point == (LPARAM)-1) {
    pt = POINT{16, 16};
    ClientToScreen(m->window, &pt);
  }
  HMENU popup = GetSubMenu(menu, 0);
  if (!popup) {
    DestroyMenu(menu);
    return 0;
  }
  // The callback gets the address of the handle and may put another menu there. It runs only with
  // a non-zero context, and its result tells whether the popup must be destroyed separately.
  const BOOL destroyPopup = (callback && context) ? callback(m, &popup, context) : FALSE;
  // Without peak boxes there is nothing to reset. Position 0 is deleted twice because the second
  // item moves up after the first deletion.
  if (!(m->style & MTS_PEAKBOX) && GetMenuItemID(popup, 0) == QKMETER_CMD_RESETCLIP) {
    DeleteMenu(popup, 0, MF_BYPOSITION);
    DeleteMenu(popup, 0, MF_BYPOSITION);
  }
  // The ranges that fit, with the one shown checked as a radio item among those left.
  UINT checked = 0;
  for (int i = 0; i < 8; ++i) {
    const UINT item = QKMETER_CMD_RANGE1 + (UINT)i;
    // On a range of 32768 the quotient is 8192 for the entry 4, 1 for 32768 and 0 for 1048576.
    // Entries with 0 exceed the meter and are removed. A quotient of 1 stands for the full span,
    // so it is also checked while no zoom is set.
    const int q = m->range / kMeterRanges[i];
    if (q < 1)
      DeleteMenu(popup, item, MF_BYCOMMAND);
    else if (q == 1 ? (m->displayRange == 0 || m->displayRange == m->range) : m->displayRange == kMeterRanges[i])
      checked = item;
  }
  int firstPos = -1, lastPos = -1, checkedPos = -1;
  for (int i = 0; i < GetMenuItemCount(popup); ++i) {
    const UINT id = GetMenuItemID(popup, i);
    if (id < QKMETER_CMD_RANGE1 || id > QKMETER_CMD_FULLRANGE) continue;
    if (firstPos < 0) firstPos = i;
    lastPos = i;
    if (id == checked) checkedPos = i;
  }
  // Works by position, because deletions have shifted the items and the radio group must cover
  // just the range entries still there.
  if (checkedPos >= 0) CheckMenuRadioItem(popup, (UINT)firstPos, (UINT)lastPos, (UINT)checkedPos, MF_BYPOSITION);
  CheckMenuItem(popup, QKMETER_CMD_LABELS, MF_BYCOMMAND | ((m->style & MTS_LABELS) ? MF_CHECKED : MF_UNCHECKED));
  CheckMenuItem(popup, QKMETER_CMD_HOLDPEAKS, MF_BYCOMMAND | ((m->style & MTS_HOLDPEAKS) ? MF_CHECKED : MF_UNCHECKED));
  CheckMenuItem(popup, QKMETER_CMD_HOLDVALLEYS,
                MF_BYCOMMAND | ((m->style & MTS_HOLDVALLEYS) ? MF_CHECKED : MF_UNCHECKED));
  // With TPM_RETURNCMD the choice comes back as the result instead of as a WM_COMMAND, and 0 means
  // the menu was dismissed.
  const UINT chosen =
      (UINT)TrackPopupMenu(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0, m->window, nullptr);
  LRESULT result = 0;
  // An id that nobody handled is returned to the caller.
  if (chosen && !MeterCommand(m, chosen)) result = (LRESULT)chosen;
  // Only local handles are used from here on, as the command may have led to the meter's
  // destruction.
  if (destroyPopup) DestroyMenu(popup);
  DestroyMenu(menu);
  return result;
}

void MeterMenuHelp(tQKMETER* m, WPARAM wp, LPARAM lp) {
  QKMETERMENUHELP n = {};
  n.hdr.hwndFrom = m->window;
  n.hdr.idFrom = m->id;
  n.hdr.code = (UINT)MTN_MENUHELP;
  n.menu = (HMENU)lp;
  n.item = LOWORD(wp);
  n.flags = HIWORD(wp);
  n.text = u"";
  // Windows reports a closed menu with a null handle and all flag bits set. The target still gets
  // the notification, without a text.
  const bool closing = !n.menu && n.flags == 0xFFFF;
  if (!closing && !(n.flags & 0x2012) && n.item) {
    HQKLANG lang = g_meterLang ? g_meterLang : qk::KernelLang();
    // The text points into a buffer on this stack frame, so it is valid only while the message is
    // being sent.
    if (QkLoadString(lang, n.item, n.buffer, 256) > 0) n.text = n.buffer;
  }
  SendMessageW(MeterTarget(m), WM_NOTIFY, m->id, (LPARAM)&n);
}

// ---- messages ------------------------------------------------------------------------------------------------

bool MeterInBand(const tQKMETER* m, int x, int y) {
  // The band at the top or right end that holds the peak boxes. The point is in the same client
  // coordinates as rect.
  const POINT pt = {x, y};
  if (!PtInRect(&m->rect, pt)) return false;
  if (MeterVertical(m)) return y < m->rect.top + m->box.cy;
  return x >= m->rect.right - m->box.cx;
}

void MeterClickBox(tQKMETER* m, int x, int y) {
  if (!MeterInBand(m, x, y) || !m->channels) return;
  const int w = m->rect.right - m->rect.left, h = m->rect.bottom - m->rect.top;
  if (w < 1 || h < 1) return;
  // A shared box stands for every channel, so a click on it resets them all to their current
  // levels.
  if (m->state & MTSTATE_ONEBOX) {
    for (QKMETERCHANNEL& c : m->channel) c.peak = c.level;
  } else {
    // Scales the position to a channel: 60 pixels into a width of 100 with two channels gives 120
    // / 100 = 1.
    const UINT i = MeterVertical(m) ? (UINT)((x - m->rect.left) * (int)m->channels / w)
                                    : (UINT)((y - m->rect.top) * (int)m->channels / h);
    if (i >= m->channels || i >= 6) return;
    m->channel[i].peak = m->channel[i].level;
  }
  MeterInvalidate(m);
}

LRESULT MeterCopy(const tQKMETER* m, WPARAM wp, LPARAM lp, bool peaks) {
  const UINT n = HIWORD(wp);
  // A count of 0 asks for the first channel as the return value; otherwise the values go to the
  // caller's array and the number copied is returned.
  if (n == 0) return peaks ? m->channel[0].peak : m->channel[0].level;
  int* out = reinterpret_cast<int*>(lp);
  if (!out) return 0;
  const UINT count = n < m->channels ? n : m->channels;
  for (UINT i = 0; i < count && i < 6; ++i) out[i] = peaks ? m->channel[i].peak : m->channel[i].level;
  return count;
}

void MeterSetRange(tQKMETER* m, int range) {
  // The floor is the amplitude of one step, 1 / 32768 on the usual range, with a logarithm of
  // about -4.5. Callers set max themselves, since it depends on the kind of values.
  m->range = range > 1 ? range : 1;
  m->floor = 1.0 / m->range;
  m->logFloor = std::log10(m->floor);
}

LRESULT MeterPrivate(tQKMETER* m, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case MTM_GETLEVEL: return MeterCopy(m, wp, lp, false);
    case MTM_GETPEAK: return MeterCopy(m, wp, lp, true);
    case MTM_GETRANGE: {
      // With a pointer, a float meter stores its floor as a float and an integer meter its range;
      // wp may point to a flag that tells which of the two it was.
      if (!lp) return m->range;
      if (MeterFloat(m)) {
        const float f = (float)m->floor;
        std::memcpy(reinterpret_cast<void*>(lp), &f, sizeof f);
      } else {
        *reinterpret_cast<int*>(lp) = m->range;
      }
      if (wp) *reinterpret_cast<UINT*>(wp) = MeterFloat(m) ? 1 : 0;
      return 0;
    }
    case MTM_SETLEVEL:
    case MTM_SETPEAK: {
      const UINT n = HIWORD(wp);
      const bool level = msg == MTM_SETLEVEL;
      auto apply = [&](QKMETERCHANNEL& c, int v) {
        if (level)
          MeterSetLevel(m, c, v);
        else
          c.peak = v < 0 ? 0 : v;
      };
      LRESULT result;
      if (n == 0) {
        // A float meter receives the bit pattern of the float in lp, not a converted number.
        apply(m->channel[0], (int)lp);
        result = level ? m->channel[0].level : m->channel[0].peak;
      } else {
        const int* values = reinterpret_cast<const int*>(lp);
        const UINT count = n < m->channels ? n : m->channels;
        if (!values) return 0;
        for (UINT i = 0; i < count && i < 6; ++i) apply(m->channel[i], values[i]);
        result = count;
      }
      MeterRepaint(m, false, wp);
      return result;
    }
    case MTM_SETRANGE: {
      MeterSetRange(m, (int)lp);
      const bool isFloat = (HIWORD(wp) & 1) != 0;
      if (isFloat != MeterFloat(m)) {
        m->state ^= MTSTATE_FLOAT;
        m->channel[0].level = 0;
      }
      // Full scale is 1.0f for floats and the highest step for integers, so a range of 32768 gives
      // 32767.
      m->max = isFloat ? kMeterFloatMax : m->range - 1;
      for (QKMETERCHANNEL& c : m->channel) {
        // Holds and peaks in the old units mean nothing on the new scale.
        c.holdMax = c.holdMin = 0;
        c.peak = (m->style & MTS_INVERTED) ? m->max : 0;
      }
      MeterRepaint(m, true, wp);
      return m->range;
    }
    case MTM_GETZOOM: return m->displayRange;
    case MTM_SETZOOM: {
      const bool changed = (int)lp != m->displayRange;
      // Stored as given, even if it cannot be shown; MeterZoom decides that each time it is read.
      m->displayRange = (int)lp;
      MeterChanged(m, changed, wp);
      return m->displayRange;
    }
    case MTM_GETSTYLE: return m->style & 0xFFFF;
    case MTM_SETSTYLE: {
      const DWORD bits = LOWORD(wp);
      // wp names the style bits to change and lp says whether to set or clear them. Bits above the
      // low 16 cannot be changed this way.
      const DWORD style = lp ? (m->style | bits) : (m->style & ~bits);
      if (style != m->style) {
        m->style = style;
        if (style & MTS_VERTICAL)
          m->state |= MTSTATE_VERTICAL;
        else
          m->state &= ~MTSTATE_VERTICAL;
        MeterRepaint(m, true, 0);
      }
      return m->style & 0xFFFF;
    }
    case MTM_GETCHANNELS: return m->channels;
    case MTM_SETCHANNELS: {
      // The unsigned comparison turns a negative request into a huge one, which ends at
      // maxChannels.
      const UINT count = (UINT)lp < m->maxChannels ? (UINT)lp : m->maxChannels;
      const bool changed = count != m->channels;
      m->channels = count;
      MeterChanged(m, changed, wp);
      return m->channels;
    }
    case MTM_GETFORMAT: {
      LPWSTR out = reinterpret_cast<LPWSTR>(lp);
      if ((int)wp > 0 && out) {
        int i = 0;
        // Stops one short of wp, so the terminator fits as well.
        for (; i + 1 < (int)wp && m->format[i]; ++i) out[i] = m->format[i];
        out[i] = 0;
      }
      return (LRESULT)wp;
    }
    case MTM_SETFORMAT:
      // The stored string later serves as a print format with a single number, so it has to be
      // checked before it is kept.
      qk::MeterSafeFormat(reinterpret_cast<LPCWSTR>(lp), m->format);
      if (HIWORD(wp) & 1)
        m->state |= MTSTATE_TRIM;
      else
        m->state &= ~MTSTATE_TRIM;
      MeterRepaint(m, false, wp);
      return 0;
    case MTM_RESETCLIP:
      for (QKMETERCHANNEL& c : m->channel) c.peak = c.level;
      MeterInvalidate(m);
      return 0;
    case MTM_RESETHOLD:
      for (QKMETERCHANNEL& c : m->channel) c.holdMax = c.holdMin = (m->style & MTS_INVERTED) ? kMeterFloatMax : 0;
      MeterRepaint(m, true, wp);
      return 0;
    case MTM_GETTHICKNESS: return MeterThickness(m);
    case MTM_SETTABLE:
      if (LOWORD(wp) == 0) {
        m->spareTable = reinterpret_cast<const void*>(lp);
        m->spareCount = HIWORD(wp);
      } else {
        // The table is not copied, so the caller must keep it alive as long as the meter may
        // rebuild. The new colours show from the next rebuild on.
        m->colours = reinterpret_cast<const QKMETERCOLOR*>(lp);
        m->colourCount = HIWORD(wp);
      }
      return 0;
    case MTM_GETRECT: {
      RECT* out = reinterpret_cast<RECT*>(lp);
      // Before the first paint there is no layout yet, so it is worked out here.
      if (!m->barStrip) MeterGeometry(m);
      if (LOWORD(wp) != 2 || !out) return 0;
      const int channel = HIWORD(wp);
      const int inset = m->boxInset > 0 ? m->boxInset : 0;
      if (MeterVertical(m)) {
        // Relative to the meter's own corner, not to the window. Without the scale layout pitch
        // and offset are 0.
        out->left = inset + m->pitch * channel + m->firstOffset;
        out->right = out->left + m->strip.cx;
        out->top = m->box.cy;
        out->bottom = m->strip.cy;
      } else {
        out->left = 0;
        out->right = m->strip.cx - m->box.cx;
        out->top = inset + m->pitch * channel + m->firstOffset;
        out->bottom = out->top + m->strip.cy;
      }
      return 0;
    }
    case MTM_SETINACTIVE: {
      const LRESULT previous = (m->state & MTSTATE_INACTIVE) ? 1 : 0;
      if (lp & 1)
        m->state |= MTSTATE_INACTIVE;
      else
        m->state &= ~MTSTATE_INACTIVE;
      return previous;
    }
    case MTM_SHOWOVERAMOUNT:
      // A non-zero wp shows the overshoot in decibels, which applies to float meters; integer
      // meters keep the clip word.
      if (wp)
        m->state &= ~MTSTATE_CLIPWORD;
      else
        m->state |= MTSTATE_CLIPWORD;
      return 0;
    case MTM_SETSCALECOLORS:
    case MTM_SETCLIPCOLORS: {
      COLORREF& first = msg == MTM_SETSCALECOLORS ? m->scaleColour1 : m->clipColour;
      COLORREF& second = msg == MTM_SETSCALECOLORS ? m->scaleColour2 : m->clipTextColour;
      // All bits set leaves that colour as it is. Scale colours are part of the cached images and
      // show after a rebuild, while clip colours are read at each paint.
      if ((DWORD)wp != 0xFFFFFFFFu) first = (COLORREF)wp;
      if ((DWORD)lp != 0xFFFFFFFFu) second = (COLORREF)lp;
      return 0;
    }
    case MTM_SETLAMPCOLOR:
      if ((DWORD)wp != 0xFFFFFFFFu) m->lampColour = (COLORREF)wp;
      return 0;
    default: return 0;
  }
}

void MeterCreate(tQKMETER* m, HWND window, DWORD style, UINT id, HWND parent) {
  m->window = window;
  // Has to be set before the system colour further down, which depends on a style bit.
  m->style = style;
  m->id = id;
  m->probeColour = 0xFFFFFFFFu;
  m->barStrip = m->scaleBitmap = m->boxImage = m->probe = nullptr;
  // MeterInst_Init passes the owner as both window and parent, and that equality marks a
  // windowless meter.
  m->state = window == parent ? MTSTATE_WINDOWLESS : 0;
  // A separate target is kept only if the parent named at creation is not the real one; otherwise
  // MeterTarget looks it up.
  m->notify = (m->state & MTSTATE_WINDOWLESS) ? window : (parent != GetParent(window) ? parent : nullptr);
  m->font = nullptr;
  MeterSetRange(m, 32768);
  m->displayRange = 0;
  m->max = 32767;
  m->state |= MTSTATE_TRIM;
  std::memcpy(m->format, u"$.1f", 5 * sizeof(WCHAR));
  m->channels = 1;
  m->maxChannels = 6;
  std::memset(m->channel, 0, sizeof m->channel);
  if (style & MTS_VERTICAL) m->state |= MTSTATE_VERTICAL;
  if (style & MTS_WIDEBOX) m->state |= MTSTATE_WIDEBOX;
  if (m->state & MTSTATE_WINDOWLESS) m->state |= MTSTATE_HOSTBACK;
  m->spareTable = nullptr;
  m->spareCount = 0;
  m->colours = nullptr;
  m->colourCount = 0;
  m->scaleColour1 = 0;
  m->scaleColour2 = MeterSys(m, COLOR_BTNTEXT);
  m->clipColour = 0x000000FF;
  m->clipTextColour = 0x00FFFFFF;
  m->lampColour = 0x000023FF;
  // The count goes up in either case. The second condition lets a later meter try again if the DC
  // could not be created before.
  if (g_meterCount++ == 0 || !g_meterDc) {
    HDC screen = GetDC(nullptr);
    g_meterDc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    if (g_meterDc) SetBkMode(g_meterDc, TRANSPARENT);
  }
}

// The last release deletes the shared DC, so an extra call would take it away from meters still in
// use.
void MeterRelease(tQKMETER* m) {
  MeterDeleteCaches(m);
  if (g_meterCount > 0 && --g_meterCount == 0 && g_meterDc) {
    DeleteDC(g_meterDc);
    g_meterDc = nullptr;
  }
}

// Shared by the window and the instance; *passOn: the window goes on to DefWindowProcW.
LRESULT MeterHandle(tQKMETER* m, UINT msg, WPARAM wp, LPARAM lp, bool window, bool* passOn) {
  *passOn = false;
  switch (msg) {
    case WM_ERASEBKGND: return 0;
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
      // System colours and font sizes are built into the images, so they have to be made again.
      MeterDeleteCaches(m);
      MeterLayout(m);
      return 0;
    case WM_SETFONT: m->font = (HFONT)wp; return 0;
    case WM_GETFONT: return (LRESULT)m->font;
    case WM_CONTEXTMENU:
      if (!(m->style & MTS_MENU)) {
        SendMessageW(MeterTarget(m), WM_CONTEXTMENU, wp, lp);
      } else if (window) {
        // Compared with the meter's own handle, so requests that come up from other windows are
        // ignored.
        if ((HWND)wp == m->window) MeterMenu(m, lp, nullptr, 0);
      } else if ((HWND)wp == m->window && lp != (LPARAM)-1) {
        // An instance gets client coordinates of its owner, while the menu needs screen
        // coordinates. The hit test has to come before the conversion.
        POINT pt = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        if (PtInRect(&m->rect, pt)) {
          ClientToScreen(m->window, &pt);
          MeterMenu(m, MAKELPARAM(pt.x, pt.y), nullptr, 0);
        }
      }
      return 0;
    case WM_NCHITTEST: {
      // Without a menu only the peak boxes react to the mouse; elsewhere the click passes through
      // to what lies beneath.
      if (m->style & MTS_MENU) return HTCLIENT;
      if (!(m->style & MTS_PEAKBOX)) return HTTRANSPARENT;
      POINT pt = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      ScreenToClient(m->window, &pt);
      return MeterInBand(m, pt.x, pt.y) ? HTCLIENT : HTTRANSPARENT;
    }
    case WM_MENUSELECT:
      if (m->style & MTS_MENU) MeterMenuHelp(m, wp, lp);
      return 0;
    case WM_ENTERIDLE: SendMessageW(MeterTarget(m), WM_ENTERIDLE, wp, lp); return 0;
    case WM_LBUTTONDOWN: {
      if (!(m->style & MTS_PEAKBOX)) break;
      const POINT pt = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      if (!PtInRect(&m->rect, pt)) return 0;
      MeterClickBox(m, pt.x, pt.y);
      break;
    }
    case WM_COMMAND:
      if (window) break;
      // An instance reports 0 for a command it handled and 1 for one it did not.
      return MeterCommand(m, LOWORD(wp)) ? 0 : 1;
    default:
      if (msg >= 0x600) return MeterPrivate(m, msg, wp, lp);
      break;
  }
  *passOn = true;
  return 0;
}

LRESULT CALLBACK MeterProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  tQKMETER* m = MeterOf(hwnd);
  if (!m) {
    // Some messages, such as WM_NCCREATE, arrive before WM_CREATE, when there is no state yet.
    if (msg != WM_CREATE) return DefWindowProcW(hwnd, msg, wp, lp);
    m = static_cast<tQKMETER*>(LocalAlloc(LPTR, sizeof(tQKMETER)));
    // -1 makes the creation of the window fail. The allocation is zeroed, so the fields
    // MeterCreate leaves alone start at 0.
    if (!m) return -1;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, (LONG_PTR)m);
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    MeterCreate(m, hwnd, (DWORD)cs->style, (UINT)(UINT_PTR)cs->hMenu, cs->hwndParent);
    return 0;
  }
  switch (msg) {
    case WM_CREATE: return 0;
    case WM_DESTROY:
      MeterRelease(m);
      // Cleared before the memory is freed, so messages that follow, such as WM_NCDESTROY, find no
      // state.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      LocalFree(m);
      return 0;
    case WM_SIZE:
      GetClientRect(hwnd, &m->rect);
      MeterLayout(m);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      if (HDC dc = BeginPaint(hwnd, &ps)) {
        MeterDraw(m, dc, nullptr, 0);
        EndPaint(hwnd, &ps);
      }
      return 0;
    }
    case WM_GETDLGCODE: return DLGC_STATIC;
    default: {
      bool passOn;
      const LRESULT result = MeterHandle(m, msg, wp, lp, true, &passOn);
      if (!passOn) return result;
      break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

namespace qk {
void MeterSafeFormat(LPCWSTR format, WCHAR (&out)[16]) {
  // Literal text and exactly one floating conversion ("%" or "$", flags, width, precision, then
  // f, e, g, E or G): the number is the only argument the meters pass. At most 15 characters.
  size_t len = format ? qkwcslen(format) : 0;
  // Cut before the scan, so a conversion broken off at the limit is rejected instead of stored.
  if (len > 15) len = 15;
  auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  int conversions = 0;
  bool ok = format != nullptr;
  for (size_t i = 0; ok && i < len; ++i) {
    if (format[i] != u'%' && format[i] != u'$') continue;
    // A doubled sign is literal text and is skipped as a pair.
    if (i + 1 < len && format[i + 1] == format[i]) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < len && (format[j] == u'-' || format[j] == u'+' || format[j] == u' ' || format[j] == u'#')) ++j;
    while (j < len && digit(format[j])) ++j;
    if (j < len && format[j] == u'.')
      for (++j; j < len && digit(format[j]);) ++j;
    // A string that ends inside a conversion gives 0 here and fails the test.
    const char16_t c = j < len ? format[j] : 0;
    ok = c == u'f' || c == u'e' || c == u'g' || c == u'E' || c == u'G';
    ++conversions;
    i = j;
  }
  // \"%.1f dB\" has one conversion and is kept. \"%d\", \"%f %f\", plain text and null are
  // replaced by the default format.
  if (ok && conversions == 1) {
    for (size_t i = 0; i < len; ++i) out[i] = format[i];
    out[len] = 0;
  } else {
    std::memcpy(out, u"$.1f", 5 * sizeof(WCHAR));
  }
}

// The result tells whether the peak is over full scale, not whether there is any text.
bool MeterPeakBoxText(const tQKMETER* meter, int peak, WCHAR (&text)[11]) {
  COLORREF back, fore;
  bool clip;
  MeterPeakText(meter, peak, text, &back, &fore, &clip);
  return clip;
}
}  // namespace qk

QK_API BOOL MeterInitialize(HINSTANCE instance, HQKLANG language, LPCWSTR className) {
  g_meterLang = language;
  WNDCLASSW wc = {};
  // A global class can be used by other modules of the process, and the two redraw styles repaint
  // the whole meter on a change of size.
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = MeterProc;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

// Windows refuses this while a window of the class still exists.
QK_API BOOL MeterTerminate(HINSTANCE instance, LPCWSTR className) { return UnregisterClassW(className, instance); }

// Lets a host reserve the memory for an instance, which MeterInst_Init then fills in.
QK_API int MeterInst_GetSize() { return (int)sizeof(tQKMETER); }

// The rectangle is not read: the bounds come from MeterInst_Move, which must be called before
// drawing.
QK_API BOOL MeterInst_Init(tQKMETER* meter, UINT style, const RECT*, HWND owner, UINT id) {
  if (!meter) return FALSE;
  MeterCreate(meter, owner, style, id, owner);
  return TRUE;
}

QK_API void MeterInst_Deinit(tQKMETER* meter) {
  // Frees the bitmaps and the share in the DC; the structure itself stays with the caller.
  if (meter) MeterRelease(meter);
}

QK_API void MeterInst_SetOwnerHwnd(tQKMETER* meter, HWND owner) {
  // Window and target are the same for an instance, so they have to change together.
  if (meter && (meter->state & MTSTATE_WINDOWLESS)) meter->window = meter->notify = owner;
}

QK_API void MeterInst_Move(tQKMETER* meter, const RECT* rect) {
  if (!meter || !rect) return;
  meter->rect = *rect;
  MeterLayout(meter);
}

QK_API void MeterInst_Draw(tQKMETER* meter, HDC dc, QKMETERBKPROC background, LPARAM context) {
  if (meter && dc) MeterDraw(meter, dc, background, context);
}

QK_API LRESULT MeterInst_Message(tQKMETER* meter, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!meter) return 0;
  // These messages concern a window of the meter's own, which an instance does not have.
  switch (msg) {
    case WM_GETDLGCODE:
    case WM_PAINT:
    case WM_SIZE:
    case WM_CREATE:
    case WM_DESTROY: return 0;
    default: {
      bool passOn;
      const LRESULT result = MeterHandle(meter, msg, wParam, lParam, false, &passOn);
      // Messages left for default handling give 0 here, as the owner's window procedure looks
      // after them.
      return passOn ? 0 : result;
    }
  }
}

QK_API LRESULT MeterInst_ContextMenu(tQKMETER* meter, HWND window, LPARAM point, QKMETERMENUPROC callback,
                                     LPARAM context) {
  if (!meter || window != meter->window) return 0;
  // The point is in the owner's client coordinates, like rect, and becomes a screen position after
  // the hit test.
  POINT pt = {GET_X_LPARAM(point), GET_Y_LPARAM(point)};
  if (!PtInRect(&meter->rect, pt)) return 0;
  ClientToScreen(window, &pt);
  return MeterMenu(meter, MAKELPARAM(pt.x, pt.y), callback, context);
}

QK_API void MeterInst_SetSkinDib(tQKMETER* meter, BITMAPINFO* dib, POINT* origin) {
  if (!meter) return;
  if (!dib && !origin) {
    meter->state &= ~MTSTATE_HOSTBACK;
    meter->skinDib = nullptr;
    return;
  }
  // Passing the same pointer again keeps the cached images. The dib is not copied, so it remains
  // the host's.
  if (dib && dib != meter->skinDib) {
    MeterDeleteCaches(meter);
    meter->state |= MTSTATE_HOSTBACK;
    meter->skinDib = dib;
  }
  if (origin) meter->skinOrigin = *origin;
}
