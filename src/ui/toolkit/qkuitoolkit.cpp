/*
 * Keeps the process-wide colours, brushes, pens, fonts and cursors of the user interface and hands
 * them out by number. A colour number is resolved through an override, the system colour, the own
 * table or a blend code, or by the host when the colour mode asks for that. Brushes and pens are
 * made from the resolved colour at the first request and stay in their slots until the colour
 * changes or the tables are freed; own fonts and cursors fill their slots in the same way, with a
 * stock object or the arrow when creation fails. The INI functions move colours between a file and
 * the overrides through the same getter and setter. RegisterUiToolkit hands the entry points to
 * the host side as one table of function pointers.
 */
#include "ui/toolkit/qkuitoolkit.h"

#include <cstring>

#include "base/qkconvert.h"
#include "base/qkfileops.h"
#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qkosinfo.h"
#include "base/qkresource.h"
#include "base/qkresult.h"
#include "ui/toolkit/qkuibitmap.h"

namespace {

constexpr int kOwnFirst = 100;
constexpr int kOwnCount = 53;
constexpr int kSysCount = 31;
// The answer for indices 31-99, which lie between the system colours and the own ones. Indices
// that are wholly unknown give CLR_INVALID instead.
constexpr COLORREF kNoColour = 0x00F000F0;

// Entry i is the factory value of index 100 + i, so the order is fixed. The top byte is zero
// throughout: these are plain colours, while values set later may carry a code there.
const COLORREF kDefaultOwnColours[kOwnCount] = {
    0x00640000, 0x00640000, 0x00FFFFFF, 0x00F00000, 0x00C0C0C0, 0x00000000, 0x00008000, 0x00808000,
    0x000000FF, 0x00FF0000, 0x00808000, 0x00FFFF00, 0x005C5C5C, 0x000000FF, 0x00FF0000, 0x00FF8000,
    0x00FFFFFF, 0x00C0C0C0, 0x000000FF, 0x00FFFFFF, 0x0000F4F9, 0x00FFFFFF, 0x00C0C0C0, 0x00FFFFFF,
    0x00000000, 0x00FFAE00, 0x0074D826, 0x001896FF, 0x00FF00BB, 0x00808000, 0x00578EDB, 0x00659E54,
    0x00808000, 0x00008000, 0x007D5F38, 0x007D5F38, 0x00DB57BD, 0x005757DB, 0x00800000, 0x0000F4F9,
    0x00FF6121, 0x00B5D2FD, 0x00720092, 0x00FFFFFF, 0x00E6E6E6, 0x00FF6121, 0x000000FF, 0x00C00000,
    0x00E6E6E6, 0x00000064, 0x0074AC26, 0x002450FF, 0x00A2008F};

// The rows of the 16 pattern brushes 10001-10016 (bit 7 is the leftmost pixel).
const BYTE kPatterns[16][8] = {
    {0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0, 0, 0, 0, 0, 0, 0, 0},                         {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0},
    {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0},             {0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0},
    {0xFF, 0, 0, 0, 0xFF, 0, 0, 0},                   {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
    {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC},
    {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88},
    {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0}, {0xCC, 0xCC, 0x33, 0x33, 0xCC, 0xCC, 0x33, 0x33},
    {0xF0, 0xF0, 0xF0, 0xF0, 0x0F, 0x0F, 0x0F, 0x0F}, {0xF8, 0x7C, 0x3E, 0x1F, 0x8F, 0xC7, 0xE3, 0xF1}};

// Process-wide tables of the UI thread (unsynchronised, as the window calls that use them).
struct ColourState {
  // Bit 2 sends colour requests to the host. The getters clear it themselves when the host turns
  // out to have no function for them.
  DWORD mode = 0;
  // CLR_INVALID marks a system colour without an override, so GetSysColor is asked afresh each
  // time and follows changes made in the system.
  COLORREF overrides[kSysCount];
  // Holds plain COLORREFs or codes: top byte 0x04 is a blend or an alias of another index, 0x05 an
  // adjusted system colour. QkGetUIColorAbsolute decodes them at each request.
  COLORREF own[kOwnCount];
  // A null slot means "not made yet". These tables own their objects; callers only borrow the
  // handles.
  HBRUSH sysBrush[kSysCount] = {};
  HBRUSH ownBrush[kOwnCount] = {};
  HBRUSH patternBrush[16] = {};
  HBRUSH resourcePatternBrush = nullptr;  // brush 10000, from the kernel's bitmap 101
  // Three pens for each index, at index * 3 + style, so that one index's pens lie together and can
  // be freed in one run.
  HPEN sysPen[kSysCount * 3] = {};
  HPEN ownPen[kOwnCount * 3] = {};
  // Forwarding to the host's colour functions.
  HMODULE appKernel = nullptr;
  COLORREF(*absoluteFn)(UINT) = nullptr;
  COLORREF(*colourFn)(int) = nullptr;
  ColourState() {
    for (COLORREF& c : overrides) c = CLR_INVALID;
    std::memcpy(own, kDefaultOwnColours, sizeof own);
  }
};
ColourState g_colours;

// True for 100-152, the indices that have an entry in the own table.
bool OwnIndex(long a) { return a >= kOwnFirst && a < kOwnFirst + kOwnCount; }

// Resolves the host's colour functions through its export "QkApp_GetAppKernel"; false (and the
// forwarding off for good) when the host has none.
bool ResolveForwarding() {
  ColourState& s = g_colours;
  if (!s.appKernel) {
    typedef HMODULE (*GetAppKernelFn)();
    auto get = reinterpret_cast<GetAppKernelFn>(GetProcAddress(GetModuleHandleW(nullptr), "QkApp_GetAppKernel"));
    if (get) s.appKernel = get();
  }
  // A missing export leaves its pointer null, which the getters test after this call. A pointer
  // back to this library's own function is dropped because forwarding to it would recurse without
  // end.
  if (s.appKernel) {
    s.absoluteFn = reinterpret_cast<COLORREF (*)(UINT)>(GetProcAddress(s.appKernel, "QkGetUIColorAbsolute"));
    s.colourFn = reinterpret_cast<COLORREF (*)(int)>(GetProcAddress(s.appKernel, "QkGetUIColor"));
    // A host that names this library as its application kernel has no colour functions of its own.
    if (s.absoluteFn == &QkGetUIColorAbsolute) s.absoluteFn = nullptr;
    if (s.colourFn == &QkGetUIColor) s.colourFn = nullptr;
  }
  return true;
}

int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// The HSL conversions on the 0-240 scale.
DWORD RgbToHsl(COLORREF rgb) {
  // The result packs hue in the low byte, saturation in the second and lightness in the third,
  // which is the layout HslToRgb takes apart.
  const int r = GetRValue(rgb), g = GetGValue(rgb), b = GetBValue(rgb);
  const int mx = r > g ? (r > b ? r : b) : (g > b ? g : b);
  const int mn = r < g ? (r < b ? r : b) : (g < b ? g : b);
  // Lightness is the sum of the extremes scaled by 240/512 with rounding: grey 128 gives (256 *
  // 240 + 256) >> 9 = 120, and white, with a sum of 510, gives 239.
  const int l = ((mx + mn) * 240 + 256) >> 9;
  // Greys have no hue; they keep the fixed 160 with saturation 0, and the divisions below are
  // skipped because the spread d would be zero.
  int h = 160, s = 0;
  if (mx != mn) {
    const int d = mx - mn, sum = mx + mn;
    // The divisor cannot be zero here: the extremes differ, so their sum is at least 1 and at most
    // 509. Pure red has d = 255 and dd = 255 and so gets saturation 240.
    const int dd = l <= 120 ? sum : 512 - sum;
    s = (d * 240 + dd / 2) / dd;
    // Each distance from the largest channel is scaled to 0-40, a sixth of the hue circle. Pure
    // red has gd = bd = 40 and lands on hue 0; green starts from 80 and blue from 160.
    const int rd = ((mx - r) * 240 / 6 + d / 2) / d;
    const int gd = ((mx - g) * 240 / 6 + d / 2) / d;
    const int bd = ((mx - b) * 240 / 6 + d / 2) / d;
    if (r == mx)
      h = bd - gd;
    else if (g == mx)
      h = rd - bd + 80;
    else
      h = gd - rd + 160;
    // Reds that lean towards blue come out negative and wrap to the top of the circle: -10 becomes
    // 230.
    if (h < 0) h += 240;
    if (h > 240) h -= 240;
  }
  return (DWORD)h | ((DWORD)s << 8) | ((DWORD)l << 16);
}

// One channel as a function of hue: it climbs from m1 to m2 over 0-39, stays at m2 up to 119,
// falls back over 120-159 and rests at m1 for the remainder. HslToRgb calls it three times, a
// third of the circle (80) apart, which is why h can arrive below 0 or above 239 and is wrapped
// first.
int HueChannel(int m1, int m2, int h) {
  if (h < 0) h += 240;
  if (h > 239) h -= 240;
  if (h < 40) return m1 + ((m2 - m1) * h + 20) / 40;
  if (h < 120) return m2;
  if (h < 160) return m1 + ((m2 - m1) * (160 - h) + 20) / 40;
  return m1;
}

COLORREF HslToRgb(DWORD hsl) {
  const int h = hsl & 0xFF, s = (hsl >> 8) & 0xFF, l = (hsl >> 16) & 0xFF;
  // Without saturation the hue is ignored. The integer division rounds down, so the lightness 239
  // that RgbToHsl gives for white comes back as 253.
  if (s == 0) {
    const int v = l * 255 / 240;
    return RGB(v, v, v);
  }
  // m2 is the highest and m1 the lowest channel on the 0-240 scale. For hue 0, saturation 240,
  // lightness 120 they are 240 and 0; the three hues 80, 0 and -80 then give 240, 0 and 0, which
  // scale to RGB 255, 0, 0.
  const int m2 = l <= 120 ? (l * (240 + s) + 120) / 240 : l + s - (l * s + 120) / 240;
  const int m1 = 2 * l - m2;
  const int r = (HueChannel(m1, m2, h + 80) * 255 + 120) / 240;
  const int g = (HueChannel(m1, m2, h) * 255 + 120) / 240;
  const int b = (HueChannel(m1, m2, h - 80) * 255 + 120) / 240;
  // The bytes of a caller's value can exceed 240, which may push a channel out of range, hence the
  // clamping.
  return RGB(Clamp255(r), Clamp255(g), Clamp255(b));
}

// A mid-grey system colour pushed out of the middle band of lightness, on displays above 8 bits.
COLORREF AdjustedSysColour(DWORD n) {
  COLORREF c = (n < (DWORD)kSysCount && g_colours.overrides[n] != CLR_INVALID) ? g_colours.overrides[n]
                                                                             : GetSysColor((int)n);
  HDC screen = GetDC(nullptr);
  int depth = 32;
  if (screen) {
    // The depth is read from a one-pixel bitmap compatible with the screen. If the screen DC or
    // the bitmap cannot be had, 32 bits are assumed.
    HBITMAP probe = CreateCompatibleBitmap(screen, 1, 1);
    BITMAP bm = {};
    if (probe && GetObjectW(probe, sizeof bm, &bm)) depth = bm.bmPlanes * bm.bmBitsPixel;
    if (probe) DeleteObject(probe);
    ReleaseDC(nullptr, screen);
  }
  if (depth <= 8) return c;
  const DWORD hsl = RgbToHsl(c);
  const int s = (hsl >> 8) & 0xFF, l = (hsl >> 16) & 0xFF;
  // Only nearly grey colours (saturation below 20) with a lightness of 91-149 are moved. Grey 128
  // has lightness 120, is set to 90 and comes out as RGB 95, 95, 95; grey 150 has 141, goes to 150
  // and comes out as 159.
  if (s >= 20 || l < 91 || l > 149) return c;
  // The hue and saturation stay; only the lightness moves.
  return HslToRgb((hsl & 0xFFFF) | (DWORD)(l <= 120 ? 90 : 150) << 16);
}

// Mixes each channel with the colour's mean plus 192 and divides by three. Black becomes 64, 64,
// 64 and white 234, 234, 234, which is also the highest possible value, so no clamping is needed.
COLORREF LightenedPenColour(COLORREF c) {
  const int r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
  const int t = (r + g + b) / 3 + 192;
  return RGB((t + r) / 3, (t + g) / 3, (t + b) / 3);
}

// Clearing the slot is what makes the next request build a new object. A handle that a caller kept
// from an earlier request is no longer valid after this.
void DeleteAll(HGDIOBJ* objects, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (objects[i]) {
      DeleteObject(objects[i]);
      objects[i] = nullptr;
    }
}

}  // namespace

// Guards against a blend stored in an own colour that refers to itself through a chain.
static thread_local int t_blendDepth = 0;

// The code reads 0x04AABBCC: colour index CC is laid over colour index BB with weight AA out of
// 255. Both are resolved through QkGetUIColor, which can come back here when an own colour holds a
// blend itself, and the depth counter ends such a chain with CLR_INVALID.
QK_API COLORREF QkSysColorsAlphaBlend(DWORD code) {
  if (t_blendDepth > 8) return CLR_INVALID;
  ++t_blendDepth;
  const int aa = (code >> 16) & 0xFF, bb = (code >> 8) & 0xFF, cc = code & 0xFF;
  const COLORREF over = QkGetUIColor(cc);
  COLORREF result = over;
  // Weight 0 gives CC itself, not BB. This makes a code such as 0x0400000F a plain alias of colour
  // 15.
  if (aa != 0 && over != CLR_INVALID) {
    const COLORREF under = QkGetUIColor(bb);
    const int o[3] = {GetRValue(over), GetGValue(over), GetBValue(over)};
    const int u[3] = {GetRValue(under), GetGValue(under), GetBValue(under)};
    int out[3];
    for (int i = 0; i < 3; ++i) {
      // Divides by 255 with rounding, without a division. Over 255, under 0 and weight 128 give t
      // = 32768, then (32768 + 128) >> 8 = 128; weight 255 gives exactly the upper colour.
      const int t = (o[i] - u[i]) * aa + 128;
      out[i] = Clamp255(((t + (t >> 8)) >> 8) + u[i]);
    }
    // A colour without a value (a chain that ran too deep) leaves the blend without one.
    result = under == CLR_INVALID ? CLR_INVALID : RGB(out[0], out[1], out[2]);
  }
  // Each path past the check at the top must reach this line, or the thread's later blends would
  // start with a depth already used up.
  --t_blendDepth;
  return result;
}

// A negative index asks for the factory value: the system colour without its override, or the own
// colour's default. Index -105 reads the default entry 5 whatever has been set for 105. Unlike
// QkGetUIColor, the result is not matched to what the screen can show.
QK_API COLORREF QkGetUIColorAbsolute(UINT index) {
  ColourState& s = g_colours;
  // The pointer is tested again after resolving because the host may lack this function. In that
  // case the mode bit is cleared, so later calls go straight to the local tables.
  if ((s.mode & 2) && (s.absoluteFn || (ResolveForwarding() && s.absoluteFn))) return s.absoluteFn(index);
  if (s.mode & 2) s.mode &= ~2u;
  const int signedIndex = (int)index;
  const bool factory = signedIndex < 0;
  const long a = factory ? -(long)signedIndex : signedIndex;
  if (a < 100) {
    if (factory) return GetSysColor((int)a);
    if (a <= 30) return s.overrides[a] != CLR_INVALID ? s.overrides[a] : GetSysColor((int)a);
    return kNoColour;
  }
  const DWORD ua = (DWORD)a;
  // The index may itself be a blend code, provided that both colour indices in it are below 100.
  // An own colour can therefore take part in a blend only through a value stored in the own table.
  if ((ua >> 24) == 0x04 && (ua & 0xFF) < 100 && ((ua >> 8) & 0xFF) < 100) return QkSysColorsAlphaBlend(ua);
  if (!OwnIndex(a)) return CLR_INVALID;
  const COLORREF v = factory ? kDefaultOwnColours[a - kOwnFirst] : s.own[a - kOwnFirst];
  // A stored value with 0x04 on top and a small number below it names a system colour, whose
  // override is returned at once. Without an override the blend function reaches the same index
  // with weight 0.
  if ((v >> 24) == 0x04) {
    const DWORD low = v & 0xFFFFFF;
    if (low < (DWORD)kSysCount && s.overrides[low] != CLR_INVALID) return s.overrides[low];
    return QkSysColorsAlphaBlend(v);
  }
  if ((v >> 24) == 0x05) return AdjustedSysColour(v & 0xFFFFFF);
  return v;
}

QK_API COLORREF QkGetUIColor(int index) {
  ColourState& s = g_colours;
  if ((s.mode & 2) && (s.colourFn || (ResolveForwarding() && s.colourFn))) return s.colourFn(index);
  if (s.mode & 2) s.mode &= ~2u;
  const COLORREF c = QkGetUIColorAbsolute((UINT)index);
  // Only own colours are matched to the nearest one the screen can show. System colours, blend
  // codes and negative indices are returned as resolved, and CLR_INVALID must not reach
  // GetNearestColor as if it were a colour.
  if (!OwnIndex(index) || c == CLR_INVALID) return c;
  HDC screen = GetDC(nullptr);
  if (!screen) return c;
  const COLORREF nearest = GetNearestColor(screen, c);
  ReleaseDC(nullptr, screen);
  return nearest == CLR_INVALID ? c : nearest;
}

QK_API COLORREF QkGetSysColor(int index) { return QkGetUIColor(index); }

// The two calls do different halves of the work: TRUE resets the colour tables and leaves the
// cached objects alone, FALSE frees the brushes, pens and glyph strip and leaves the colours as
// they are.
QK_API BOOL QkUIColors_Init(BOOL init) {
  ColourState& s = g_colours;
  if (init) {
    std::memcpy(s.own, kDefaultOwnColours, sizeof s.own);
    for (COLORREF& c : s.overrides) c = CLR_INVALID;
    return TRUE;
  }
  DeleteAll(reinterpret_cast<HGDIOBJ*>(s.sysBrush), kSysCount);
  DeleteAll(reinterpret_cast<HGDIOBJ*>(s.ownBrush), kOwnCount);
  DeleteAll(reinterpret_cast<HGDIOBJ*>(s.patternBrush), 16);
  DeleteAll(reinterpret_cast<HGDIOBJ*>(s.sysPen), kSysCount * 3);
  DeleteAll(reinterpret_cast<HGDIOBJ*>(s.ownPen), kOwnCount * 3);
  DeleteAll(reinterpret_cast<HGDIOBJ*>(&s.resourcePatternBrush), 1);
  qk::ReleaseGlyphStrip();
  return TRUE;
}

// Returns a brush that the table owns, so callers must not delete it or keep it across a colour
// change. Unknown indices and failed creations give the stock black brush; after a failure the
// slot stays null and the next request tries again.
QK_API HBRUSH QkGetUIBrush(int index) {
  ColourState& s = g_colours;
  HBRUSH* slot = nullptr;
  if (index >= 0 && index < kSysCount)
    slot = &s.sysBrush[index];
  else if (OwnIndex(index))
    slot = &s.ownBrush[index - kOwnFirst];
  else if (index >= 10001 && index <= 10016)
    slot = &s.patternBrush[index - 10001];
  else if (index == 10000)
    slot = &s.resourcePatternBrush;
  if (!slot) return (HBRUSH)GetStockObject(BLACK_BRUSH);
  if (!*slot) {
    if (index < kSysCount) {
      *slot = CreateSolidBrush(QkGetUIColor(index));
    } else if (OwnIndex(index)) {
      *slot = CreateSolidBrush(QkGetUIColorAbsolute((UINT)index));
    } else if (index == 10000) {
      if (HBITMAP pattern = QkLoadBitmap(qk::KernelLang(), MAKEINTRESOURCEW(101))) {
        *slot = CreatePatternBrush(pattern);
        // A pattern brush keeps its own copy of the pattern, so the bitmap can go at once, here
        // and below.
        DeleteObject(pattern);
      }
    } else {
      BYTE bits[16];
      // Each 8-pixel row is written twice side by side to make the 16-pixel, two-byte scan lines
      // that the BITMAP below declares. Being monochrome, the brush is painted in the text and
      // background colours of the DC that uses it.
      for (int row = 0; row < 8; ++row) bits[row * 2] = bits[row * 2 + 1] = kPatterns[index - 10001][row];
      BITMAP bm = {0, 16, 8, 2, 1, 1, bits};
      HBITMAP pattern = CreateBitmapIndirect(&bm);
      if (pattern) {
        *slot = CreatePatternBrush(pattern);
        DeleteObject(pattern);
      }
    }
  }
  return *slot ? *slot : (HBRUSH)GetStockObject(BLACK_BRUSH);
}

// Style 0 is solid, 1 dotted and 2 solid in the lightened colour. Ownership and the fallback are
// as for brushes: the table keeps the pen, and a bad index or style gives the stock black pen.
QK_API HPEN QkGetUIPenWithStyle(int index, int style) {
  ColourState& s = g_colours;
  if (style < 0 || style > 2) return (HPEN)GetStockObject(BLACK_PEN);
  HPEN* slot = nullptr;
  COLORREF colour = 0;
  if (index >= 0 && index < kSysCount) {
    slot = &s.sysPen[index * 3 + style];
    colour = QkGetUIColor(index);
  } else if (OwnIndex(index)) {
    slot = &s.ownPen[(index - kOwnFirst) * 3 + style];
    colour = QkGetUIColorAbsolute((UINT)index);
  } else {
    return (HPEN)GetStockObject(BLACK_PEN);
  }
  if (!*slot) {
    static const int kStyles[3] = {PS_SOLID, PS_DOT, PS_SOLID};
    *slot = CreatePen(kStyles[style], 1, style == 2 ? LightenedPenColour(colour) : colour);
  }
  return *slot ? *slot : (HPEN)GetStockObject(BLACK_PEN);
}

QK_API HPEN QkGetUIPen(int index) { return QkGetUIPenWithStyle(index, 0); }

// Drops the brush and the three pens made from one colour. The pattern brushes do not depend on an
// index's colour and stay; an unknown index is ignored, still with TRUE.
QK_API BOOL QkFreeUIColoredObjects(int index) {
  ColourState& s = g_colours;
  if (index >= 0 && index < kSysCount) {
    DeleteAll(reinterpret_cast<HGDIOBJ*>(&s.sysBrush[index]), 1);
    DeleteAll(reinterpret_cast<HGDIOBJ*>(&s.sysPen[index * 3]), 3);
  } else if (OwnIndex(index)) {
    DeleteAll(reinterpret_cast<HGDIOBJ*>(&s.ownBrush[index - kOwnFirst]), 1);
    DeleteAll(reinterpret_cast<HGDIOBJ*>(&s.ownPen[(index - kOwnFirst) * 3]), 3);
  }
  return TRUE;
}

// For a system index the value becomes an override. CLR_INVALID has the refused bit set, so an
// override cannot be taken back here; only QkUIColors_Init(TRUE) clears the overrides.
QK_API BOOL QkSetUIColor(int index, COLORREF value) {
  ColourState& s = g_colours;
  COLORREF* stored = nullptr;
  if (index >= 0 && index < kSysCount) {
    // Codes (0x04 blends, 0x05 adjusted colours) and "no override" are not system-colour values.
    if (value & 0x04000000u) return FALSE;
    stored = &s.overrides[index];
  } else if (OwnIndex(index)) {
    stored = &s.own[index - kOwnFirst];
  } else {
    return FALSE;
  }
  // The cached objects carry the old colour and are dropped only on a real change, so setting the
  // same value again leaves handles in use alone.
  if (*stored != value) {
    QkFreeUIColoredObjects(index);
    *stored = value;
  }
  return TRUE;
}

QK_API COLORREF QkHSLtoRGB(DWORD hsl) { return HslToRgb(hsl); }
QK_API DWORD QkRGBtoHSL(COLORREF rgb) { return RgbToHsl(rgb); }

QK_API BOOL QkIsHighColorDisplay() {
  HDC screen = GetDC(nullptr);
  if (!screen) return FALSE;
  // NUMCOLORS is -1 for a device with more than 8 bits per pixel.
  const int colours = GetDeviceCaps(screen, NUMCOLORS);
  ReleaseDC(nullptr, screen);
  return colours == -1;
}

// ---- colours in INI files ---------------------------------------------------------------------------

namespace {

struct ColourKey {
  int index;
  LPCWSTR key;
};
// The system colours a colour file holds (25 has no key).
const ColourKey kColourKeys[30] = {
    {0, u"COLOR_SCROLLBAR"},        {1, u"COLOR_BACKGROUND"},
    {2, u"COLOR_ACTIVECAPTION"},    {3, u"COLOR_INACTIVECAPTION"},
    {4, u"COLOR_MENU"},             {5, u"COLOR_WINDOW"},
    {6, u"COLOR_WINDOWFRAME"},      {7, u"COLOR_MENUTEXT"},
    {8, u"COLOR_WINDOWTEXT"},       {9, u"COLOR_CAPTIONTEXT"},
    {10, u"COLOR_ACTIVEBORDER"},    {11, u"COLOR_INACTIVEBORDER"},
    {12, u"COLOR_APPWORKSPACE"},    {13, u"COLOR_HIGHLIGHT"},
    {14, u"COLOR_HIGHLIGHTTEXT"},   {15, u"COLOR_BTNFACE"},
    {16, u"COLOR_BTNSHADOW"},       {17, u"COLOR_GRAYTEXT"},
    {18, u"COLOR_BTNTEXT"},         {19, u"COLOR_INACTIVECAPTIONTEXT"},
    {20, u"COLOR_BTNHIGHLIGHT"},    {21, u"COLOR_3DDKSHADOW"},
    {22, u"COLOR_3DLIGHT"},         {23, u"COLOR_INFOTEXT"},
    {24, u"COLOR_INFOBK"},          {26, u"COLOR_HOTLIGHT"},
    {27, u"COLOR_GRADIENTACTIVECAPTION"}, {28, u"COLOR_GRADIENTINACTIVECAPTION"},
    {29, u"COLOR_MENUHILIGHT"},     {30, u"COLOR_MENUBAR"}};

// A null or empty section name becomes "colors". The name is copied into the caller's buffer and
// cut at 259 characters.
LPCWSTR ColourSection(LPCWSTR section, WCHAR (&buffer)[MAX_PATH]) {
  lstrcpynW(buffer, section && *section ? section : u"colors", MAX_PATH);
  return buffer;
}

// True when the format holds exactly one conversion and it takes a double ("%" or "$", flags,
// width and precision, then f, e, g or their capitals); "%%" and "$$" are plain text.
bool IsOneDoubleFormat(LPCWSTR format) {
  // The format is later passed on with a single double, so any other conversion would ask for an
  // argument that is not there. "%.2f mm" and "%.1f%%" pass; "%d", "%*f", "%f %f" and a lone "%"
  // at the end are refused.
  int conversions = 0;
  for (LPCWSTR p = format; *p; ++p) {
    if (*p != u'%' && *p != u'$') continue;
    if (p[1] == *p) {
      ++p;
      continue;
    }
    ++p;
    while (*p && std::strchr("-+ #0", (char)(*p < 128 ? *p : 1))) ++p;
    while (*p >= u'0' && *p <= u'9') ++p;
    if (*p == u'.') {
      ++p;
      while (*p >= u'0' && *p <= u'9') ++p;
    }
    // The end of the string is tested first because strchr also finds the terminating null.
    // Characters from 128 up are replaced by 1 so that the narrowing cast cannot turn them into
    // one of the letters.
    if (!*p || !std::strchr("feEgG", (char)(*p < 128 ? *p : 1))) return false;
    ++conversions;
  }
  return conversions == 1;
}

}  // namespace

QK_API COLORREF QkGetPrivateProfileColorref(LPCWSTR section, LPCWSTR key, COLORREF defaultColour, LPCWSTR iniPath) {
  WCHAR text[128];
  // A missing key and an empty value look the same here, and both give the default.
  if (GetPrivateProfileStringW(section, key, u"", text, 128, iniPath) == 0) return defaultColour;
  return QkTextToColorrefTokenEx(text, defaultColour, nullptr);
}

QK_API BOOL QkWritePrivateProfileColorref(LPCWSTR section, LPCWSTR key, COLORREF colour, LPCWSTR iniPath,
                                          UINT textForm) {
  WCHAR text[32];
  if (FAILED(QkColorrefToTextEx(text, 32, nullptr, colour, (int)textForm))) return FALSE;
  return WritePrivateProfileStringW(section, key, text, iniPath);
}

// The locale flag selects the "$d" conversion instead of "%d"; a formatting failure returns FALSE
// before anything is written.
QK_API BOOL QkWritePrivateProfileInt(LPCWSTR section, LPCWSTR key, int value, LPCWSTR iniPath, BOOL localeFormat) {
  WCHAR text[32];
  if (FAILED(QkCchPrintF(text, 32, nullptr, localeFormat ? u"$d" : u"%d", value))) return FALSE;
  return WritePrivateProfileStringW(section, key, text, iniPath);
}

QK_API BOOL QkWritePrivateProfileDWord(LPCWSTR section, LPCWSTR key, DWORD value, LPCWSTR iniPath) {
  return QkWritePrivateProfileColorref(section, key, value, iniPath, 2);
}

QK_API BOOL QkWritePrivateProfileDouble(LPCWSTR section, LPCWSTR key, double value, LPCWSTR iniPath,
                                        BOOL localeFormat, LPCWSTR format) {
  // A caller's format is used only when it formats exactly this one double.
  if (format && !IsOneDoubleFormat(format)) return FALSE;
  WCHAR text[32];
  if (FAILED(QkCchPrintF(text, 32, nullptr, format ? format : (localeFormat ? u"$.6f" : u"%.6f"), value)))
    return FALSE;
  return WritePrivateProfileStringW(section, key, text, iniPath);
}

// Reads one colour for each key and stores it as an override. A missing file is reported before
// any colour is touched.
QK_API HRESULT QkLoadUIColors(LPCWSTR iniPath, LPCWSTR section) {
  if (!QkDoesFileExist(iniPath, FALSE)) return QK_E_FILEOPEN;
  WCHAR name[MAX_PATH];
  ColourSection(section, name);
  for (const ColourKey& row : kColourKeys) {
    // The current system colour is the default for a missing key and is stored as well. After
    // loading, such a colour is therefore fixed at this value and no longer follows the system.
    COLORREF colour = GetSysColor(row.index);
    WCHAR text[128];
    if (GetPrivateProfileStringW(name, row.key, u"", text, 128, iniPath) > 0)
      colour = QkTextToColorrefTokenEx(text, colour, nullptr);
    QkSetUIColor(row.index, colour);
  }
  return S_OK;
}

QK_API HRESULT QkSaveUIColors(LPCWSTR iniPath, LPCWSTR section, UINT textForm) {
  // Only an existing file is tested; a missing one is created by the first write.
  if (QkDoesFileExist(iniPath, FALSE) && !QkIsFileWritable(iniPath)) return QK_E_FILEWRITE;
  WCHAR name[MAX_PATH];
  ColourSection(section, name);
  HRESULT hr = S_OK;
  // A failed key does not stop the loop: the others are still written and E_FAIL is returned at
  // the end. The values saved are the ones in effect, overrides included.
  for (const ColourKey& row : kColourKeys)
    if (!QkWritePrivateProfileColorref(name, row.key, QkGetUIColor(row.index), iniPath, textForm)) hr = E_FAIL;
  return hr;
}

// ---- fonts ------------------------------------------------------------------------------------------

namespace {

// The own font ids and whether each has a size record.
struct FontRow {
  int id;
  bool sized;
};
// The position of a row is its slot in FontState's own tables. A new id also needs a case in
// BuildOwnFont, since ids without one are taken for system fonts there.
const FontRow kOwnFonts[] = {{100, true},  {102, true},  {104, true},  {106, true},  {108, true},  {110, true},
                             {112, true},  {120, true},  {129, true},  {130, true},  {134, true},  {140, true},
                             {141, true},  {142, true},  {143, true},  {144, true},  {145, true},  {146, true},
                             {147, true},  {160, false}, {161, false}, {162, false}, {163, false}, {165, false}};
constexpr int kOwnFontCount = sizeof kOwnFonts / sizeof kOwnFonts[0];

// A null font or a size with cy 0 has not been made or measured yet. QkGetUIFontSize hands out
// pointers into the size tables.
struct FontState {
  HFONT own[kOwnFontCount] = {};
  tQKUIFONTSIZE ownSize[kOwnFontCount] = {};
  tQKUIFONTSIZE stockSize[18] = {};
};
FontState g_fonts;

int OwnFontSlot(int id) {
  for (int i = 0; i < kOwnFontCount; ++i)
    if (kOwnFonts[i].id == id) return i;
  return -1;
}

// Output precision and quality of the kernel's fonts: TrueType only, ClearType when the system
// smooths with it, else proof quality.
void UiRendering(BYTE* precision, BYTE* quality) {
  *quality = PROOF_QUALITY;
  // When this test fails, OUT_TT_PRECIS merely prefers TrueType fonts, and the smoothing settings
  // are not consulted.
  if (!QkOSVersionOK(6)) {
    *precision = OUT_TT_PRECIS;
    return;
  }
  *precision = OUT_TT_ONLY_PRECIS;
  BOOL smoothing = FALSE;
  UINT type = 0;
  if (SystemParametersInfoW(SPI_GETFONTSMOOTHING, 0, &smoothing, 0) && smoothing &&
      SystemParametersInfoW(SPI_GETFONTSMOOTHINGTYPE, 0, &type, 0) && type == FE_FONTSMOOTHINGCLEARTYPE)
    *quality = CLEARTYPE_QUALITY;
}

// Character height and point size of a stock font on the screen.
void StockFontMetrics(int stock, int* height, int* points) {
  *height = -11;
  *points = 8;
  // Without a screen DC the values above stand: height -11, which is 8 points at 96 DPI.
  HDC screen = GetDC(nullptr);
  if (!screen) return;
  HGDIOBJ old = SelectObject(screen, GetStockObject(stock));
  TEXTMETRICW tm = {};
  // A negative height asks CreateFontW for a character height, without internal leading. A text
  // height of 13 with a leading of 2 gives -11, and at 96 DPI 11 * 72 / 96 rounds to 8 points.
  if (GetTextMetricsW(screen, &tm)) {
    *height = -(tm.tmHeight - tm.tmInternalLeading);
    *points = MulDiv(tm.tmHeight - tm.tmInternalLeading, 72, GetDeviceCaps(screen, LOGPIXELSY));
  }
  SelectObject(screen, old);
  ReleaseDC(nullptr, screen);
}

// Converts points to the negative height CreateFontW expects: 8 points at 96 DPI are -768 / 72,
// rounded to -11.
int PointsToHeight(int points) {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return MulDiv(-points, dpi, 72);
}

// The angle, in tenths of a degree, is passed both as escapement and as orientation, so the
// characters turn with their line: 900 runs upwards, 2700 downwards.
HFONT MakeFont(int height, int weight, BOOL italic, BOOL underline, int escapement, BYTE pitch, LPCWSTR face,
               BYTE precision, BYTE quality) {
  return CreateFontW(height, 0, escapement, escapement, weight, italic, underline, FALSE, DEFAULT_CHARSET, precision,
                     0, quality, pitch, face);
}

// Makes a new font for an id from kOwnFonts and leaves it to the caller, which caches it. A null
// return means that creation or a system query failed.
HFONT BuildOwnFont(int id) {
  BYTE precision, quality;
  UiRendering(&precision, &quality);
  LPCWSTR uiFace = QkOSVersionOK(6) ? u"MS Shell Dlg 2" : u"MS Shell Dlg";
  const BYTE swiss = VARIABLE_PITCH | FF_SWISS;
  int dlgHeight, dlgPoints, fixedHeight, fixedPoints;
  StockFontMetrics(DEFAULT_GUI_FONT, &dlgHeight, &dlgPoints);
  switch (id) {
    case 100: return MakeFont(dlgHeight, 0, FALSE, FALSE, 0, swiss, uiFace, precision, quality);
    case 104: return MakeFont(dlgHeight, 700, FALSE, FALSE, 0, swiss, uiFace, precision, quality);
    case 106:
    case 108: {
      LOGFONTW lf = {};
      GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof lf, &lf);
      return MakeFont(dlgHeight, id == 108 ? 700 : 0, TRUE, FALSE, 0, swiss, lf.lfFaceName, OUT_DEFAULT_PRECIS,
                      PROOF_QUALITY);
    }
    case 110: return MakeFont(PointsToHeight(dlgPoints - 1), 0, FALSE, FALSE, 0, swiss, uiFace, precision, quality);
    case 112: return MakeFont(PointsToHeight(dlgPoints - 1), 700, FALSE, FALSE, 0, swiss, uiFace, precision, quality);
    case 102:
    case 120:
      StockFontMetrics(ANSI_FIXED_FONT, &fixedHeight, &fixedPoints);
      return MakeFont(PointsToHeight(fixedPoints - (id == 102 ? 1 : 2)), 0, FALSE, FALSE, 0, 0x31, u"Courier New",
                      precision, quality);
    case 129: return MakeFont(PointsToHeight(16), 500, FALSE, FALSE, 0, 0x02, uiFace, precision, quality);
    case 130: return MakeFont(PointsToHeight(12), 500, FALSE, FALSE, 0, swiss, uiFace, precision, quality);
    case 134: return MakeFont(PointsToHeight(12), 700, FALSE, FALSE, 0, 0x02, uiFace, precision, quality);
    case 147: return MakeFont(PointsToHeight(10), 500, FALSE, FALSE, 0, 0x02, u"Consolas", precision, quality);
    case 160: return MakeFont(dlgHeight, 400, FALSE, FALSE, 900, swiss, uiFace, precision, quality);
    case 161: return MakeFont(dlgHeight, 400, FALSE, FALSE, 2700, swiss, uiFace, precision, quality);
    case 162: return MakeFont(dlgHeight, 700, FALSE, FALSE, 900, swiss, uiFace, precision, quality);
    case 163: return MakeFont(dlgHeight, 700, FALSE, FALSE, 2700, swiss, uiFace, precision, quality);
    case 165: return MakeFont(dlgHeight, 0, FALSE, TRUE, 0, swiss, uiFace, precision, quality);
    default: break;
  }
  // 140-146: the system's fonts with the kernel's precision and quality.
  LOGFONTW lf = {};
  if (id >= 145) {
    if (!SystemParametersInfoW(SPI_GETICONTITLELOGFONT, sizeof lf, &lf, 0)) return nullptr;
    // The bold counterpart of 145. The width is cleared so that the font mapper chooses one for
    // the new weight, and an icon font that is already bold goes to 800 so that the two still
    // differ.
    if (id == 146) {
      lf.lfWidth = 0;
      lf.lfWeight = lf.lfWeight >= 700 ? 800 : 700;
    }
  } else {
    NONCLIENTMETRICSW ncm = {};
    ncm.cbSize = sizeof ncm;
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0)) return nullptr;
    const LOGFONTW* fonts[] = {&ncm.lfCaptionFont, &ncm.lfSmCaptionFont, &ncm.lfMenuFont, &ncm.lfStatusFont,
                               &ncm.lfMessageFont};
    // Ids 140-144 index this array directly, so every other id must have been dealt with before
    // this point.
    lf = *fonts[id - 140];
  }
  lf.lfOutPrecision = precision;
  lf.lfQuality = quality;
  return CreateFontIndirectW(&lf);
}

}  // namespace

// Ownership depends on the id. Stock ids give a new copy at each call, which the caller must
// delete; own ids give the cached font, which it must not delete.
QK_API HFONT QkGetUIFont(int id) {
  HGDIOBJ defaultFont = GetStockObject(DEFAULT_GUI_FONT);
  // These are the stock font numbers of GDI; 15 is left out because it is the stock palette.
  if ((id >= 10 && id <= 14) || id == 16 || id == 17) {
    HGDIOBJ stock = GetStockObject(id);
    LOGFONTW lf = {};
    if (!stock || GetObjectW(stock, sizeof lf, &lf) != sizeof lf) return (HFONT)(stock ? stock : defaultFont);
    BYTE precision, quality;
    UiRendering(&precision, &quality);
    lf.lfOutPrecision = precision;
    lf.lfQuality = quality;
    HFONT f = CreateFontIndirectW(&lf);
    return f ? f : (HFONT)stock;
  }
  const int slot = OwnFontSlot(id);
  if (slot < 0) return (HFONT)defaultFont;
  if (!g_fonts.own[slot]) {
    HFONT f = BuildOwnFont(id);
    if (!f) f = (HFONT)GetStockObject((id == 102 || id == 120) ? ANSI_FIXED_FONT : DEFAULT_GUI_FONT);
    g_fonts.own[slot] = f;
  }
  return g_fonts.own[slot];
}

// The size is that of the character "0". It stays 0 by 0 when there is no screen DC.
QK_API void QkGetFontSize(HFONT font, SIZE* size) {
  if (!size) return;
  size->cx = size->cy = 0;
  HDC screen = GetDC(nullptr);
  if (!screen) return;
  HGDIOBJ old = SelectObject(screen, font);
  GetTextExtentPoint32W(screen, u"0", 1, size);
  SelectObject(screen, old);
  ReleaseDC(nullptr, screen);
}

// Returns a record in a static table, valid for the life of the process and not to be freed, or
// null for an unknown id or one without a size. Ids 0-9 and 15 are accepted and measured with the
// default GUI font, which QkGetUIFont returns for them.
QK_API tQKUIFONTSIZE* QkGetUIFontSize(int id) {
  tQKUIFONTSIZE* record = nullptr;
  if (id >= 0 && id <= 17) {
    record = &g_fonts.stockSize[id];
  } else {
    const int slot = OwnFontSlot(id);
    if (slot < 0 || !kOwnFonts[slot].sized) return nullptr;
    record = &g_fonts.ownSize[slot];
  }
  // A height of 0 means not measured; a measurement that failed leaves it at 0 and is repeated at
  // the next call.
  if (record->cy == 0) {
    HFONT font = QkGetUIFont(id);
    SIZE size = {};
    QkGetFontSize(font, &size);
    // A copy of a stock font made for the measurement is not kept.
    if ((id >= 10 && id <= 14) || id == 16 || id == 17)
      if (font != (HFONT)GetStockObject(id)) DeleteObject(font);
    record->cx = size.cx;
    record->cy = size.cy;
  }
  return record;
}

QK_API void QkGetTextExtent(HFONT font, LPCWSTR text, int length, SIZE* size) {
  if (!size) return;
  size->cx = size->cy = 0;
  // A length below 1 means the whole string. A null text is measured as zero characters, and a
  // null font leaves the DC's default font selected.
  if (length < 1) length = text ? lstrlenW(text) : 0;
  HDC screen = GetDC(nullptr);
  if (!screen) return;
  HGDIOBJ old = font ? SelectObject(screen, font) : nullptr;
  GetTextExtentPoint32W(screen, text ? text : u"", text ? length : 0, size);
  if (old) SelectObject(screen, old);
  ReleaseDC(nullptr, screen);
}

QK_API int QkGetUIFontCharset() {
  HDC screen = GetDC(nullptr);
  if (!screen) return DEFAULT_CHARSET;
  const int charset = GetTextCharset(screen);
  ReleaseDC(nullptr, screen);
  return charset;
}

// Frees the colour objects and the own fonts. The slots are cleared, so a later request simply
// builds them again; the measured sizes are kept.
QK_API BOOL QkUIColors_Terminate() {
  QkUIColors_Init(FALSE);
  for (int i = 0; i < kOwnFontCount; ++i) {
    // Stock fonts that stood in for a failed creation are not deleted (the call would be a no-op).
    if (g_fonts.own[i]) DeleteObject(g_fonts.own[i]);
    g_fonts.own[i] = nullptr;
  }
  return TRUE;
}

// ---- cursors --------------------------------------------------------------------------------------

namespace {

constexpr int kAppCursorCount = 300;
constexpr int kKernelCursorSlots = 174;

// Slots 0-4 of the standard table belong to 32512-32516 and slots 5-14 to 32642-32651. The
// standard cursors belong to the system and are never destroyed here, unlike those in the other
// two tables.
struct CursorState {
  UINT appFirst = 100;
  HMODULE appModule = nullptr;
  HCURSOR standard[15] = {};
  HCURSOR kernel[kKernelCursorSlots] = {};
  HCURSOR app[kAppCursorCount] = {};
};
CursorState g_cursors;

HCURSOR Arrow() { return LoadCursorW(nullptr, IDC_ARROW); }

}  // namespace

namespace qk {
// Cached cursors are found by their distance from the first id, so both values should be set
// before the first application cursor is requested. Slots already filled keep the cursors of the
// earlier setting.
void SetAppCursors(UINT firstId, HMODULE module) {
  g_cursors.appFirst = firstId;
  g_cursors.appModule = module;
}
void SetUIColorMode(DWORD mode) { g_colours.mode = mode; }
DWORD UIColorMode() { return g_colours.mode; }
}  // namespace qk

// The id's range decides the source: 1-58 are the kernel's own, 59-32511 the application's if they
// fall into its 300 ids, and 32512 upwards the system's. Whatever yields no cursor, 0 included,
// gives the arrow, so the result can be used without a test.
QK_API HCURSOR QkGetUICursor(UINT id) {
  CursorState& s = g_cursors;
  HCURSOR c = nullptr;
  if (id >= 32512) {
    // For example, 32643 uses slot 6 and loads itself. 32518 maps to slot 6 as well but only
    // borrows what is there, and 40000 has no slot and falls back to slot 0, the arrow.
    int slot = -1;
    UINT load = id;
    if (id >= 32642 && id <= 32651)
      slot = (int)(id - 32637);
    else if (id - 32512 < 15)
      slot = (int)(id - 32512);
    if (slot < 0 || (id >= 32517 && id <= 32526)) {
      // 32517-32526 share the slots of 32642-32651 and load nothing of their own; other ids are
      // the arrow, kept in its slot.
      if (slot >= 5) return s.standard[slot] ? s.standard[slot] : Arrow();
      slot = 0;
      load = 32512;
    }
    if (!s.standard[slot]) s.standard[slot] = LoadCursorW(nullptr, MAKEINTRESOURCEW(load));
    c = s.standard[slot];
  } else if (id >= 59) {
    // The first comparison guards the unsigned subtraction in the second, which would wrap for an
    // id below the first one.
    if (id >= s.appFirst && id - s.appFirst < (UINT)kAppCursorCount) {
      const UINT slot = id - s.appFirst;
      if (!s.app[slot]) s.app[slot] = LoadCursorW(s.appModule, MAKEINTRESOURCEW(id));
      c = s.app[slot];
    }
  } else if (id >= 1) {
    // The kernel's own: the picture for the screen's DPI, made once, at the first request.
    if (!s.kernel[id - 1]) {
      HDC screen = GetDC(nullptr);
      const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
      if (screen) ReleaseDC(nullptr, screen);
      // Below 144 DPI the scale stays 1 and the plain id is used. 144 and 192 DPI (1.5 and 2.0)
      // add 100, and 240 DPI (2.5) adds 200.
      const double scale = dpi >= 144 ? dpi / 96.0 : 1.0;
      const int offset = scale > 2.0 ? 200 : (scale > 1.0 ? 100 : 0);
      s.kernel[id - 1] = QkLoadKernelCursor((int)id + offset);
    }
    c = s.kernel[id - 1];
  }
  return c ? c : Arrow();
}

QK_API BOOL QkUICursors_Terminate() {
  // The arrow is shown first because a cursor must not be destroyed while it is in use.
  SetCursor(Arrow());
  for (HCURSOR& c : g_cursors.kernel)
    if (c) {
      DestroyCursor(c);
      c = nullptr;
    }
  for (HCURSOR& c : g_cursors.app)
    if (c) {
      DestroyCursor(c);
      c = nullptr;
    }
  qk::ReleaseKernelCursorImages();
  return TRUE;
}

namespace qk {

void RegisterUiToolkit() {
  // The table is static because only its address is passed on. It is filled by position, so the
  // order must match the members of UiServices.
  static const UiServices services = {QkGetUIFont,           QkGetUIFontSize,        QkGetUICursor,
                                      QkUIColors_Init,       QkUIColors_Terminate,   QkUICursors_Terminate,
                                      SetUIColorMode,        SetAppCursors};
  SetUiServices(&services);
}

}  // namespace qk
