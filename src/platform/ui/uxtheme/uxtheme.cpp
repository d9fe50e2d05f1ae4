// The theme module: its entry points (answered as the system module
// "UxTheme.dll") and theme handles of the known classes, over the settings of
// the theme floor below and the switch between the looks in the window
// manager.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/winsys.h"
#include "platform/modules/winmodule.h"
#include "platform/ui/theme/theme_internal.h"
#include "platform/ui/uihandle.h"
#include "platform/ui/user/user_theme.h"
#include "platform/ui/uxtheme/uxtheme.h"

namespace qkui::theme {
namespace {

// Answers the theme API calls by turning a class list into a class number and wrapping it in a
// handle that later calls resolve again. OpenThemeData matches names against this table, whose
// index is the class number handed to LookOf and DrawPart, so its order must agree with constants
// such as kProgress. Drawing and query calls first resolve handle, part and state, then read the
// resulting PartLook. Per-window overrides sit in the shared Settings under its lock, while the
// classic switch and application flags are atomics. A static object registers the entry points at
// load time.
constexpr const char16_t* kClassNames[kClassCount] = {
    u"Window",   u"Button",  u"Rebar",    u"Toolbar", u"Status",    u"ListView", u"Header",   u"Progress",   u"Tab",
    u"Trackbar", u"Tooltip", u"TreeView", u"Spin",    u"Scrollbar", u"Edit",     u"ComboBox", u"ExplorerBar"};

// The object behind an HTHEME. It records only which class was matched; parts, states and colours
// are looked up afresh on each call, so an open handle holds no drawing data that could go stale.
struct ThemeObj : Object {
  ThemeObj() : Object(Kind::Theme) {}
  int cls = 0;
  HWND hwnd = nullptr;
};

Settings& S() { return TheSettings(); }

// Folds ASCII capitals only, for example 'B' (66) to 'b' (98). Other characters pass through
// unchanged and so must match exactly.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }
bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  // The length check comes first so that the loop can index both views with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The first known class of a ';'-separated list (spaces around names ignored),
// or -1.
int ClassOfList(std::u16string_view list) {
  // Entries are tried from left to right, so the caller's order decides and not the table's:
  // "Foo;Edit;Button" skips Foo and returns 14 for Edit. An empty list never enters the loop and
  // gives -1.
  while (!list.empty()) {
    size_t k = list.find(u';');
    // Without a further ';' k is npos, and substr then takes the whole rest. For " My::button
    // ;Edit" the name is trimmed to "My::button", cut to "button" and matched as class 1.
    std::u16string_view name = list.substr(0, k);
    while (!name.empty() && name.front() == u' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
    // "Sub::Class" names an application variant of a class: the class itself
    // here.
    if (size_t c = name.rfind(u"::"); c != std::u16string_view::npos) name = name.substr(c + 2);
    for (int i = 0; i < kClassCount; ++i)
      if (SameNoCase(name, kClassNames[i])) return i;
    // The last name has been tried. Going on would compute npos + 1, which wraps to 0, remove
    // nothing and loop forever.
    if (k == std::u16string_view::npos) break;
    list.remove_prefix(k + 1);
  }
  return -1;
}

// Gives null for a handle that is closed or of another kind. The shared pointer keeps the object
// alive for the caller even if another thread closes the handle meanwhile.
std::shared_ptr<ThemeObj> Get(HTHEME h) { return Lookup<ThemeObj>(h, Kind::Theme); }

// Forgets the settings of windows that are gone (asked without the theme lock,
// which is never held while the window lock is taken).
void Prune() {
  // Works in three steps: copy the keys under the lock, test them without it, then erase under it
  // again. Callers must not hold the settings lock, because std::mutex is not recursive and this
  // function takes it itself.
  std::vector<HWND> known, gone;
  {
    std::lock_guard<std::mutex> g(S().lock);
    for (auto& [h, w] : S().windows) known.push_back(h);
  }
  for (HWND h : known)
    if (!IsWindow(h)) gone.push_back(h);
  std::lock_guard<std::mutex> g(S().lock);
  // Erasing by key rather than by a saved iterator matters here: the map may have changed while
  // the lock was free, and erasing a key that is already gone does nothing.
  for (HWND h : gone) S().windows.erase(h);
}

}  // namespace
}  // namespace qkui::theme

using namespace qkui;
using namespace qkui::theme;

namespace {

// The part's description, or the error of a bad handle or an unknown part.
HRESULT Look(HTHEME h, int part, int state, PartLook* look, int* cls = nullptr) {
  // The common first step of most queries. A dead handle gives E_HANDLE and a part or state that
  // LookOf refuses gives E_INVALIDARG, so callers can pass the result straight on. The class is
  // stored before the part is checked and is therefore set even when the part is refused.
  auto t = Get(h);
  if (!t) return E_HANDLE;
  if (cls) *cls = t->cls;
  return LookOf(t->cls, part, state, look) ? S_OK : E_INVALIDARG;
}

// Still tells a bad handle (E_HANDLE) from a call that has no implementation (E_NOTIMPL). Callers'
// output parameters are left untouched.
HRESULT NotImplemented(HTHEME h) { return Get(h) ? E_NOTIMPL : E_HANDLE; }

// The size counts characters including the terminator. "Normal" into a buffer of 4 copies min(6,
// 3) = 3 characters and ends as "Nor" plus the zero. A null buffer or a size of zero or less is
// skipped, which lets callers leave out results they don't want.
void PutText(LPWSTR out, int size, std::u16string_view text) {
  if (!out || size <= 0) return;
  const size_t n = std::min(text.size(), size_t(size - 1));
  std::memcpy(out, text.data(), n * sizeof(char16_t));
  out[n] = 0;
}

}  // namespace

QKPLAT_API HTHEME OpenThemeData(HWND hwnd, LPCWSTR pszClassList) {
  if (!pszClassList) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A null window is accepted: the handle then depends on the class list alone, and no per-window
  // settings are read or recorded.
  if (hwnd && !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  Settings& s = S();
  // A null result is the normal answer when theming is off, and tells a control to draw itself in
  // the classic way. Handles opened earlier are not affected by this test.
  if (s.classic.load() || !(s.appProps.load() & STAP_ALLOW_CONTROLS)) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  std::u16string list = pszClassList;
  if (hwnd) {
    // The override is copied into the local string under the lock, because another thread may
    // change or erase the entry once the lock is released.
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.windows.find(hwnd);
    if (it != s.windows.end()) {
      if (it->second.off) {
        SetLastError(ERROR_NOT_FOUND);
        return nullptr;
      }
      // The window's own list replaces the caller's list outright. With "Button" set on a window,
      // opening "Edit" there gives Button; if the window's list holds no known class, the open
      // fails without trying the caller's list.
      if (!it->second.idList.empty()) list = it->second.idList;
    }
  }
  const int cls = ClassOfList(list);
  if (cls < 0) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  auto obj = std::make_shared<ThemeObj>();
  obj->cls = cls;
  obj->hwnd = hwnd;
  HTHEME h = AddHandle(obj);
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (hwnd) {
    // Must run before the lock below is taken, since Prune takes the same lock and would otherwise
    // deadlock.
    Prune();
    std::lock_guard<std::mutex> g(s.lock);
    // Creates the entry if the window has none. A later open on the same window overwrites the
    // value, so GetWindowTheme reports the latest handle.
    s.windows[hwnd].last = h;
  }
  return h;
}

QKPLAT_API HRESULT CloseThemeData(HTHEME hTheme) {
  // Checks the kind before removal, so a handle of some other kind is refused rather than removed.
  // The window entry may still name the closed handle; GetWindowTheme tests for that when it reads
  // it.
  if (!Get(hTheme)) return E_HANDLE;
  RemoveHandle(hTheme);
  return S_OK;
}

QKPLAT_API HRESULT DrawThemeBackground(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, const RECT* pRect,
                                       const RECT* pClipRect) {
  auto t = Get(hTheme);
  if (!t) return E_HANDLE;
  if (!hdc || !pRect) return E_INVALIDARG;
  PartLook look;
  // The look itself is not used here; the call only rejects unknown parts and states before the
  // device context is touched.
  if (!LookOf(t->cls, iPartId, iStateId, &look)) return E_INVALIDARG;
  // Saved before the clip is narrowed, so that RestoreDC gives the caller back the original clip
  // region along with any other state changed by the drawing.
  const int saved = SaveDC(hdc);
  if (!saved) return E_HANDLE;
  if (pClipRect) IntersectClipRect(hdc, pClipRect->left, pClipRect->top, pClipRect->right, pClipRect->bottom);
  DrawPart(t->cls, hdc, iPartId, iStateId, *pRect);
  RestoreDC(hdc, saved);
  return S_OK;
}

QKPLAT_API HRESULT DrawThemeText(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, LPCWSTR pszText, int cchText,
                                 DWORD dwTextFlags, DWORD dwTextFlags2, const RECT* pRect) {
  PartLook look;
  if (HRESULT hr = Look(hTheme, iPartId, iStateId, &look); FAILED(hr)) return hr;
  // Null text is allowed only with a count of 0, which draws nothing and succeeds. A count of -1
  // means zero-terminated text and so needs a string.
  if (!hdc || !pRect || (!pszText && cchText != 0)) return E_INVALIDARG;
  const int oldMode = SetBkMode(hdc, TRANSPARENT);
  // The grayed flag overrides the part's own text colour. No font is selected, so the text appears
  // in whatever font the caller has put into the device context.
  const COLORREF oldColour = SetTextColor(hdc, (dwTextFlags2 & DTT_GRAYED) ? GetSysColor(COLOR_GRAYTEXT) : look.text);
  // DrawTextW takes a writable rectangle and may change it, for instance with DT_CALCRECT, so it
  // gets a copy of the caller's constant one.
  RECT r = *pRect;
  const int drawn = pszText ? DrawTextW(hdc, pszText, cchText, &r, dwTextFlags) : 0;
  SetTextColor(hdc, oldColour);
  SetBkMode(hdc, oldMode);
  return pszText && !drawn && cchText != 0 ? E_FAIL : S_OK;
}

QKPLAT_API HRESULT GetThemeBackgroundContentRect(HTHEME hTheme, HDC, int iPartId, int iStateId,
                                                 const RECT* pBoundingRect, RECT* pContentRect) {
  PartLook look;
  if (HRESULT hr = Look(hTheme, iPartId, iStateId, &look); FAILED(hr)) return hr;
  if (!pBoundingRect || !pContentRect) return E_POINTER;
  // Moves each side inwards by its margin. With margins of 3 all round, bounds of (0, 0, 100, 20)
  // give (3, 3, 97, 17). The input is read before the output is written, so both pointers may name
  // the same rectangle.
  const RECT b = *pBoundingRect;
  *pContentRect = RECT{b.left + look.content.left, b.top + look.content.top, b.right - look.content.right,
                       b.bottom - look.content.bottom};
  return S_OK;
}

QKPLAT_API HRESULT GetThemeBackgroundExtent(HTHEME hTheme, HDC, int iPartId, int iStateId, const RECT* pContentRect,
                                            RECT* pExtentRect) {
  PartLook look;
  if (HRESULT hr = Look(hTheme, iPartId, iStateId, &look); FAILED(hr)) return hr;
  if (!pContentRect || !pExtentRect) return E_POINTER;
  // The reverse of GetThemeBackgroundContentRect: margins of 3 turn (3, 3, 97, 17) back into (0,
  // 0, 100, 20).
  const RECT c = *pContentRect;
  *pExtentRect = RECT{c.left - look.content.left, c.top - look.content.top, c.right + look.content.right,
                      c.bottom + look.content.bottom};
  return S_OK;
}

QKPLAT_API HRESULT GetThemePartSize(HTHEME hTheme, HDC, int iPartId, int iStateId, const RECT* prc, THEMESIZE eSize,
                                    SIZE* psz) {
  PartLook look;
  if (HRESULT hr = Look(hTheme, iPartId, iStateId, &look); FAILED(hr)) return hr;
  if (!psz) return E_POINTER;
  if (eSize != TS_MIN && eSize != TS_TRUE && eSize != TS_DRAW) return E_INVALIDARG;
  // Parts without a size of their own take what they are given (at least their
  // margins).
  const SIZE least = {look.content.left + look.content.right, look.content.top + look.content.bottom};
  // A zero in either direction means the part has no size of its own there, and each direction is
  // filled in separately. A part with a fixed width keeps it for all three kinds of size.
  SIZE s = look.size;
  if (eSize == TS_MIN) {
    if (!s.cx) s.cx = least.cx;
    if (!s.cy) s.cy = least.cy;
  } else {
    // Only TS_DRAW uses the given rectangle. With left and right margins of 3, no width of its own
    // and a rectangle 50 wide, TS_DRAW gives 50 while TS_TRUE and TS_MIN give 6.
    if (!s.cx) s.cx = eSize == TS_DRAW && prc ? prc->right - prc->left : least.cx;
    if (!s.cy) s.cy = eSize == TS_DRAW && prc ? prc->bottom - prc->top : least.cy;
  }
  *psz = s;
  return S_OK;
}

QKPLAT_API HRESULT GetThemeTextExtent(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, LPCWSTR pszText,
                                      int cchCharCount, DWORD dwTextFlags, const RECT* pBoundingRect,
                                      RECT* pExtentRect) {
  PartLook look;
  if (HRESULT hr = Look(hTheme, iPartId, iStateId, &look); FAILED(hr)) return hr;
  if (!hdc || !pszText || !pExtentRect) return E_INVALIDARG;
  RECT r = pBoundingRect ? *pBoundingRect : RECT{0, 0, 0, 0};
  // DT_CALCRECT makes DrawTextW measure into the rectangle instead of drawing. A result of 0
  // counts as failure unless the caller passed a count of 0.
  if (!DrawTextW(hdc, pszText, cchCharCount, &r, dwTextFlags | DT_CALCRECT) && cchCharCount != 0) return E_FAIL;
  *pExtentRect = r;
  return S_OK;
}

QKPLAT_API HRESULT GetThemeTextMetrics(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, TEXTMETRICW* ptm) {
  PartLook look;
  if (HRESULT hr = Look(hTheme, iPartId, iStateId, &look); FAILED(hr)) return hr;
  if (!hdc || !ptm) return E_INVALIDARG;
  // The metrics are those of the font selected in the device context. Part and state are checked
  // but do not influence the values.
  return GetTextMetricsW(hdc, ptm) ? S_OK : E_FAIL;
}

QKPLAT_API HRESULT GetThemeBackgroundRegion(HTHEME hTheme, HDC, int, int, const RECT*, HRGN*) {
  return NotImplemented(hTheme);
}

QKPLAT_API HRESULT HitTestThemeBackground(HTHEME hTheme, HDC, int, int, DWORD, const RECT*, HRGN, POINT, WORD*) {
  return NotImplemented(hTheme);
}

QKPLAT_API HRESULT DrawThemeEdge(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, const RECT* pDestRect, UINT uEdge,
                                 UINT uFlags, RECT* pContentRect) {
  auto t = Get(hTheme);
  if (!t) return E_HANDLE;
  if (!hdc || !pDestRect) return E_INVALIDARG;
  (void)iPartId;
  (void)iStateId;
  // DrawEdge shrinks this copy to the area inside the edge when uFlags contains BF_ADJUST; without
  // that flag pContentRect receives the destination rectangle unchanged. The part is not checked,
  // so any part number works with a valid handle.
  RECT r = *pDestRect;
  if (!DrawEdge(hdc, &r, uEdge, uFlags)) return E_FAIL;
  if (pContentRect) *pContentRect = r;
  return S_OK;
}

QKPLAT_API HRESULT DrawThemeIcon(HTHEME hTheme, HDC hdc, int, int, const RECT* pRect, HIMAGELIST himl,
                                 int iImageIndex) {
  if (!Get(hTheme)) return E_HANDLE;
  if (!hdc || !pRect || !himl) return E_INVALIDARG;
  // Only the top left corner of the rectangle is used: the image is drawn at its own size, neither
  // stretched nor centred.
  return ImageList_Draw(himl, iImageIndex, hdc, pRect->left, pRect->top, ILD_TRANSPARENT) ? S_OK : E_FAIL;
}

QKPLAT_API BOOL IsThemePartDefined(HTHEME hTheme, int iPartId, int iStateId) {
  PartLook look;
  // State 0 asks for the part as a whole.
  return SUCCEEDED(Look(hTheme, iPartId, iStateId ? iStateId : 1, &look));
}

QKPLAT_API BOOL IsThemeBackgroundPartiallyTransparent(HTHEME hTheme, int iPartId, int iStateId) {
  PartLook look;
  // A bad handle or unknown part answers FALSE, and the short circuit keeps the look from being
  // read in that case.
  return SUCCEEDED(Look(hTheme, iPartId, iStateId, &look)) && look.transparent;
}

QKPLAT_API HRESULT GetThemeColor(HTHEME hTheme, int iPartId, int iStateId, int iPropId, COLORREF* pColor) {
  PartLook look;
  if (HRESULT hr = Look(hTheme, iPartId, iStateId, &look); FAILED(hr)) return hr;
  if (!pColor) return E_POINTER;
  // Fill, border and text come from the part's look, while the edge colours are the current system
  // colours and are the same for every part. On an unsupported property the output is not written.
  switch (iPropId) {
    case TMT_FILLCOLOR:
    case TMT_EDGEFILLCOLOR: *pColor = look.fill; return S_OK;
    case TMT_BORDERCOLOR: *pColor = look.border; return S_OK;
    case TMT_TEXTCOLOR: *pColor = look.text; return S_OK;
    case TMT_EDGELIGHTCOLOR: *pColor = GetSysColor(COLOR_3DLIGHT); return S_OK;
    case TMT_EDGEHIGHLIGHTCOLOR: *pColor = GetSysColor(COLOR_BTNHIGHLIGHT); return S_OK;
    case TMT_EDGESHADOWCOLOR: *pColor = GetSysColor(COLOR_BTNSHADOW); return S_OK;
    case TMT_EDGEDKSHADOWCOLOR: *pColor = GetSysColor(COLOR_3DDKSHADOW); return S_OK;
    default: return E_PROP_ID_UNSUPPORTED;
  }
}

QKPLAT_API HRESULT GetThemeInt(HTHEME hTheme, int iPartId, int iStateId, int iPropId, int* piVal) {
  int cls = 0;
  PartLook look;
  // Progress bars ask with state 0, for the part as a whole.
  if (HRESULT hr = Look(hTheme, iPartId, iStateId ? iStateId : 1, &look, &cls); FAILED(hr)) return hr;
  if (!piVal) return E_POINTER;
  switch (iPropId) {
    // A border counts as 1 wide only when it can be seen as such: its colour differs from the fill
    // and the part is not transparent. Otherwise the size is 0, which is still a success.
    case TMT_BORDERSIZE: *piVal = look.border != look.fill && !look.transparent ? 1 : 0; return S_OK;
    case TMT_PROGRESSCHUNKSIZE:
    case TMT_PROGRESSSPACESIZE:
      if (cls != kProgress) return E_PROP_ID_UNSUPPORTED;
      *piVal = iPropId == TMT_PROGRESSCHUNKSIZE ? 8 : 2;
      return S_OK;
    case TMT_WIDTH:
    case TMT_HEIGHT:
      // A zero size means the part has none of its own, so the property is reported as unsupported
      // rather than as 0.
      if (!(iPropId == TMT_WIDTH ? look.size.cx : look.size.cy)) return E_PROP_ID_UNSUPPORTED;
      *piVal = iPropId == TMT_WIDTH ? look.size.cx : look.size.cy;
      return S_OK;
    default: return E_PROP_ID_UNSUPPORTED;
  }
}

// Metrics do not scale with the DPI here: the same values as the integers.
QKPLAT_API HRESULT GetThemeMetric(HTHEME hTheme, HDC, int iPartId, int iStateId, int iPropId, int* piVal) {
  return GetThemeInt(hTheme, iPartId, iStateId, iPropId, piVal);
}

QKPLAT_API HRESULT GetThemeMargins(HTHEME hTheme, HDC, int iPartId, int iStateId, int iPropId, const RECT*,
                                   MARGINS* pMargins) {
  PartLook look;
  if (HRESULT hr = Look(hTheme, iPartId, iStateId, &look); FAILED(hr)) return hr;
  if (!pMargins) return E_POINTER;
  // Only the content margins carry values; the sizing and caption margins succeed with zeros. Mind
  // the order below: MARGINS lists left, right, top, bottom, unlike the left, top, right, bottom
  // of a RECT.
  if (iPropId != TMT_CONTENTMARGINS && iPropId != TMT_SIZINGMARGINS && iPropId != TMT_CAPTIONMARGINS)
    return E_PROP_ID_UNSUPPORTED;
  *pMargins = iPropId == TMT_CONTENTMARGINS
                  ? MARGINS{look.content.left, look.content.right, look.content.top, look.content.bottom}
                  : MARGINS{0, 0, 0, 0};
  return S_OK;
}

QKPLAT_API HRESULT GetThemeString(HTHEME hTheme, int, int, int, LPWSTR, int) { return NotImplemented(hTheme); }
QKPLAT_API HRESULT GetThemeBool(HTHEME hTheme, int, int, int, BOOL*) { return NotImplemented(hTheme); }
QKPLAT_API HRESULT GetThemeEnumValue(HTHEME hTheme, int, int, int, int*) { return NotImplemented(hTheme); }
QKPLAT_API HRESULT GetThemePosition(HTHEME hTheme, int, int, int, POINT*) { return NotImplemented(hTheme); }

QKPLAT_API HRESULT GetThemeFont(HTHEME hTheme, HDC, int iPartId, int iStateId, int iPropId, LOGFONTW* pFont) {
  PartLook look;
  if (HRESULT hr = Look(hTheme, iPartId, iStateId, &look); FAILED(hr)) return hr;
  if (!pFont) return E_POINTER;
  if (iPropId != TMT_FONT) return E_PROP_ID_UNSUPPORTED;
  // Parts share the stock GUI font. GetObjectW returns the number of bytes written, and 0 on
  // failure.
  return GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(LOGFONTW), pFont) ? S_OK : E_FAIL;
}

QKPLAT_API HRESULT GetThemeRect(HTHEME hTheme, int, int, int, RECT*) { return NotImplemented(hTheme); }
QKPLAT_API HRESULT GetThemeIntList(HTHEME hTheme, int, int, int, INTLIST*) { return NotImplemented(hTheme); }
QKPLAT_API HRESULT GetThemePropertyOrigin(HTHEME hTheme, int, int, int, PROPERTYORIGIN*) {
  return NotImplemented(hTheme);
}

QKPLAT_API HRESULT SetWindowTheme(HWND hwnd, LPCWSTR pszSubAppName, LPCWSTR pszSubIdList) {
  if (!IsWindow(hwnd)) return E_HANDLE;
  Prune();
  {
    // The block ends the lock before the messages below are sent. A window usually reopens its
    // theme on WM_THEMECHANGED, and OpenThemeData takes this same lock.
    Settings& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    WindowTheme& w = s.windows[hwnd];
    // Theming is turned off for the window only when both strings are given and both are empty.
    // Two null pointers leave this false and clear the list below, which returns the window to its
    // default look.
    w.off = pszSubAppName && pszSubIdList && !*pszSubAppName && !*pszSubIdList;
    // Only the id list is kept as an override; a name in pszSubAppName given with a null list has
    // the same effect as a reset.
    w.idList = pszSubIdList && !w.off ? std::u16string(pszSubIdList) : std::u16string();
  }
  // Sent before the redraw so that the window can swap its theme handle first and then repaint
  // with the new one. Handles already open keep the class they were opened with.
  SendMessageW(hwnd, WM_THEMECHANGED, 0, 0);
  RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME);
  return S_OK;
}

QKPLAT_API HRESULT GetThemeFilename(HTHEME hTheme, int, int, int, LPWSTR, int) { return NotImplemented(hTheme); }

// The handle is ignored in this group, so a null one works too; colours and sizes come straight
// from the system values.
QKPLAT_API COLORREF GetThemeSysColor(HTHEME, int iColorId) { return GetSysColor(iColorId); }
QKPLAT_API HBRUSH GetThemeSysColorBrush(HTHEME, int iColorId) { return GetSysColorBrush(iColorId); }
QKPLAT_API BOOL GetThemeSysBool(HTHEME, int) { return FALSE; }
QKPLAT_API int GetThemeSysSize(HTHEME, int iSizeId) { return GetSystemMetrics(iSizeId); }
QKPLAT_API HRESULT GetThemeSysFont(HTHEME, int, LOGFONTW*) { return E_NOTIMPL; }
QKPLAT_API HRESULT GetThemeSysString(HTHEME, int, LPWSTR, int) { return E_NOTIMPL; }
QKPLAT_API HRESULT GetThemeSysInt(HTHEME, int, int*) { return E_NOTIMPL; }

QKPLAT_API BOOL IsThemeActive(void) { return ThemeActive(); }

QKPLAT_API BOOL IsAppThemed(void) {
  // Either the non-client or the control flag is enough; web content alone is not. OpenThemeData
  // is stricter and asks for the control flag.
  return ThemeActive() && (S().appProps.load() & (STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS)) != 0;
}

QKPLAT_API HTHEME GetWindowTheme(HWND hwnd) {
  Settings& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end() || !it->second.last) return nullptr;
  // The recorded handle may have been closed since, so it is returned only if it still names a
  // theme object. The lookup runs under the settings lock, so the handle table must never take
  // that lock in turn.
  return LookupHandle(it->second.last, Kind::Theme) ? it->second.last : nullptr;
}

QKPLAT_API HRESULT EnableThemeDialogTexture(HWND hwnd, DWORD dwFlags) {
  if (!IsWindow(hwnd)) return E_HANDLE;
  Prune();
  Settings& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  // Disable wins if both flags are set. With neither flag the stored value stays as it is and no
  // entry is created.
  if (dwFlags & ETDT_DISABLE)
    s.windows[hwnd].dialogTexture = false;
  else if (dwFlags & ETDT_ENABLE)
    s.windows[hwnd].dialogTexture = true;
  return S_OK;
}

QKPLAT_API BOOL IsThemeDialogTextureEnabled(HWND hwnd) {
  Settings& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.windows.find(hwnd);
  // Uses find rather than indexing, so asking about an unknown window answers FALSE without adding
  // an entry for it.
  return it != s.windows.end() && it->second.dialogTexture;
}

QKPLAT_API DWORD GetThemeAppProperties(void) { return S().appProps.load(); }

QKPLAT_API void SetThemeAppProperties(DWORD dwFlags) {
  // Replaces the whole set of flags and drops unknown bits. No window is notified; the new value
  // takes effect when the flags are next read.
  S().appProps.store(dwFlags & (STAP_ALLOW_NONCLIENT | STAP_ALLOW_CONTROLS | STAP_ALLOW_WEBCONTENT));
}

QKPLAT_API HRESULT GetCurrentThemeName(LPWSTR pszThemeFileName, int cchMaxNameChars, LPWSTR pszColorBuff,
                                       int cchMaxColorChars, LPWSTR pszSizeBuff, int cchMaxSizeChars) {
  if (!ThemeActive()) return E_FAIL;
  PutText(pszThemeFileName, cchMaxNameChars, u"Flat");
  PutText(pszColorBuff, cchMaxColorChars, u"Normal");
  PutText(pszSizeBuff, cchMaxSizeChars, u"Normal");
  return S_OK;
}

QKPLAT_API HRESULT GetThemeDocumentationProperty(LPCWSTR, LPCWSTR, LPWSTR, int) { return E_NOTIMPL; }

QKPLAT_API HRESULT DrawThemeParentBackground(HWND hwnd, HDC hdc, const RECT* prc) {
  if (!IsWindow(hwnd)) return E_HANDLE;
  if (!hdc) return E_INVALIDARG;
  HWND parent = GetParent(hwnd);
  // Without a parent there is nothing to paint, which is reported as S_FALSE and so still passes a
  // SUCCEEDED test.
  if (!parent) return S_FALSE;
  POINT origin = {0, 0};
  // Finds where the child's client origin lies in the parent's coordinates. For a child at (20,
  // 30) this gives origin = (20, 30).
  MapWindowPoints(hwnd, parent, &origin, 1);
  const int saved = SaveDC(hdc);
  if (!saved) return E_HANDLE;
  // The clip is set before the origin moves because prc is in the child's coordinates; applied
  // afterwards it would be shifted by the child's position.
  if (prc) IntersectClipRect(hdc, prc->left, prc->top, prc->right, prc->bottom);
  // Lines the parent's drawing up with the child: with an origin of (20, 30), what the parent
  // paints at (20, 30) lands at the child's (0, 0).
  OffsetWindowOrgEx(hdc, origin.x, origin.y, nullptr);
  // Both messages are sent synchronously, so the parent has finished with the device context
  // before it is restored. The erase goes first, as the client content is painted over it.
  SendMessageW(parent, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0);
  SendMessageW(parent, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(hdc), PRF_CLIENT);
  RestoreDC(hdc, saved);
  return S_OK;
}

QKPLAT_API HRESULT EnableTheming(BOOL fEnable) {
  SetClassic(!fEnable);
  return S_OK;
}


namespace {

// The entry points as the system module "uxtheme.dll", registered when the
// layer loads.
#define QK_THEME_ENTRY(name) \
  { #name, reinterpret_cast < void*>(&name) }
// Pairs an exported name with its function. The macro builds both from one token, so the text and
// the address cannot drift apart.
struct Entry {
  const char* name;
  void* proc;
};
const Entry kEntries[] = {
    QK_THEME_ENTRY(OpenThemeData),
    QK_THEME_ENTRY(CloseThemeData),
    QK_THEME_ENTRY(DrawThemeBackground),
    QK_THEME_ENTRY(DrawThemeText),
    QK_THEME_ENTRY(GetThemeBackgroundContentRect),
    QK_THEME_ENTRY(GetThemeBackgroundExtent),
    QK_THEME_ENTRY(GetThemePartSize),
    QK_THEME_ENTRY(GetThemeTextExtent),
    QK_THEME_ENTRY(GetThemeTextMetrics),
    QK_THEME_ENTRY(GetThemeBackgroundRegion),
    QK_THEME_ENTRY(HitTestThemeBackground),
    QK_THEME_ENTRY(DrawThemeEdge),
    QK_THEME_ENTRY(DrawThemeIcon),
    QK_THEME_ENTRY(IsThemePartDefined),
    QK_THEME_ENTRY(IsThemeBackgroundPartiallyTransparent),
    QK_THEME_ENTRY(GetThemeColor),
    QK_THEME_ENTRY(GetThemeMetric),
    QK_THEME_ENTRY(GetThemeMargins),
    QK_THEME_ENTRY(GetThemeString),
    QK_THEME_ENTRY(GetThemeBool),
    QK_THEME_ENTRY(GetThemeInt),
    QK_THEME_ENTRY(GetThemeEnumValue),
    QK_THEME_ENTRY(GetThemePosition),
    QK_THEME_ENTRY(GetThemeFont),
    QK_THEME_ENTRY(GetThemeRect),
    QK_THEME_ENTRY(GetThemeIntList),
    QK_THEME_ENTRY(GetThemePropertyOrigin),
    QK_THEME_ENTRY(SetWindowTheme),
    QK_THEME_ENTRY(GetThemeFilename),
    QK_THEME_ENTRY(GetThemeSysColor),
    QK_THEME_ENTRY(GetThemeSysColorBrush),
    QK_THEME_ENTRY(GetThemeSysBool),
    QK_THEME_ENTRY(GetThemeSysSize),
    QK_THEME_ENTRY(GetThemeSysFont),
    QK_THEME_ENTRY(GetThemeSysString),
    QK_THEME_ENTRY(GetThemeSysInt),
    QK_THEME_ENTRY(IsThemeActive),
    QK_THEME_ENTRY(IsAppThemed),
    QK_THEME_ENTRY(GetWindowTheme),
    QK_THEME_ENTRY(EnableThemeDialogTexture),
    QK_THEME_ENTRY(IsThemeDialogTextureEnabled),
    QK_THEME_ENTRY(GetThemeAppProperties),
    QK_THEME_ENTRY(SetThemeAppProperties),
    QK_THEME_ENTRY(GetCurrentThemeName),
    QK_THEME_ENTRY(GetThemeDocumentationProperty),
    QK_THEME_ENTRY(DrawThemeParentBackground),
    QK_THEME_ENTRY(EnableTheming),
};
#undef QK_THEME_ENTRY
// Guards against an entry being added or lost unnoticed; the number has to be changed together
// with the table.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 47);

// Its one static instance does the registration during static initialization. The table is defined
// earlier in the same source, so it is ready by the time the constructor runs.
struct RegisterThemeModule {
  RegisterThemeModule() {
    constexpr int n = sizeof(kEntries) / sizeof(kEntries[0]);
    // Splits the table into the two parallel arrays the call expects, with index i naming the same
    // entry in both. The arrays live only until the constructor returns, whereas the name literals
    // and functions they point to last for the whole run.
    const char* names[n];
    void* procs[n];
    for (int i = 0; i < n; ++i) {
      names[i] = kEntries[i].name;
      procs[i] = kEntries[i].proc;
    }
    QkPlat_RegisterSystemModule(u"uxtheme.dll", names, procs, n);
  }
} g_registerThemeModule;

}  // namespace
