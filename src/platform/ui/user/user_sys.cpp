// System values: the metrics table, system parameters, system colours, monitors, the clipboard of
// this process, and the test hooks that set them or look at the windows.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/core/qkplat_internal.h"
#include "platform/core/winsys.h"
#include "platform/memory/winmem.h"
#include "platform/text/wintext.h"
#include "platform/ui/theme/theme_internal.h"
#include "platform/ui/backend/backend.h"
#include "platform/ui/uitest.h"
#include "platform/ui/user/user_theme.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// ---- monitors ----------------------------------------------------------------------------------------
struct MonitorObj : Object {
  MonitorObj() : Object(Kind::Monitor) {}
  // The position in the layout at the time the handle was made.
  int index = 0;
};

// The two lists run in parallel: handles[i] belongs to layout[i], and SyncMonitors replaces both
// together.
struct MonitorTable {
  std::vector<MonitorDesc> layout;
  std::vector<HMONITOR> handles;
};

MonitorTable& Table() {  // guarded by the window lock
  // Allocated once and not deleted, so the table stays usable while other statics are destroyed at
  // exit.
  static auto* t = new MonitorTable;
  return *t;
}

// Keeps one handle per monitor of the backend's layout; a new layout makes new handles.
void SyncMonitors() {
  MonitorTable& t = Table();
  std::vector<MonitorDesc> now = TheBackend().Monitors();
  bool same = now.size() == t.layout.size();
  for (size_t i = 0; same && i < now.size(); ++i)
    same = EqualRect(&now[i].rc, &t.layout[i].rc) && EqualRect(&now[i].work, &t.layout[i].work);
  // With an unchanged layout the handles keep their values, so callers may store and compare them
  // between calls.
  if (same && !t.handles.empty()) return;
  // The old handles are withdrawn, and GetMonitorInfoW then rejects them with
  // ERROR_INVALID_MONITOR_HANDLE.
  for (HMONITOR h : t.handles) RemoveHandle(h);
  t.handles.clear();
  t.layout = now;
  for (size_t i = 0; i < now.size(); ++i) {
    auto m = std::make_shared<MonitorObj>();
    m->index = int(i);
    t.handles.push_back(static_cast<HMONITOR>(AddHandle(m)));
  }
}

// The squared distance from a point to the nearest pixel of a rectangle, 0 inside it. The right
// edge is exclusive: for a width of 0 to 1920 and x = 2000, dx is 2000 - 1919 = 81, which gives
// 6561 when y lies inside. The 64-bit type leaves room for the squares.
int64_t Distance2(const RECT& r, POINT p) {
  const int64_t dx = p.x < r.left ? int64_t(r.left) - p.x : p.x >= r.right ? int64_t(p.x) - (r.right - 1) : 0;
  const int64_t dy = p.y < r.top ? int64_t(r.top) - p.y : p.y >= r.bottom ? int64_t(p.y) - (r.bottom - 1) : 0;
  return dx * dx + dy * dy;
}

// Chooses the monitor with the largest overlap. If there is no overlap, the flags decide between
// the primary monitor, the nearest one and null.
HMONITOR PickMonitor(const RECT& rc, DWORD flags) {
  UiGuard g;
  const std::vector<Monitor> all = Monitors();
  int best = -1;
  int64_t bestArea = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    RECT x;
    if (!IntersectRect(&x, &rc, &all[i].rc)) continue;
    const int64_t area = int64_t(x.right - x.left) * (x.bottom - x.top);
    // The strict comparison lets the earlier monitor win a tie, so a window split evenly over two
    // monitors belongs to the first.
    if (area > bestArea) {
      bestArea = area;
      best = int(i);
    }
  }
  if (best < 0) {
    // The front entry serves as the primary monitor, and Monitors returns at least one entry.
    if (flags == MONITOR_DEFAULTTOPRIMARY) return all.front().handle;
    if (flags != MONITOR_DEFAULTTONEAREST) return nullptr;
    // The nearest: the smallest distance from the rectangle's corners and centre.
    const POINT probes[] = {{rc.left, rc.top}, {rc.right - 1, rc.top}, {rc.left, rc.bottom - 1},
                            {rc.right - 1, rc.bottom - 1}, {LONG((int64_t(rc.left) + rc.right) / 2), LONG((int64_t(rc.top) + rc.bottom) / 2)}};
    // Starting from the largest value lets the first probe set an index, so the lookup below has a
    // valid one.
    int64_t bestD = INT64_MAX;
    for (size_t i = 0; i < all.size(); ++i)
      for (const POINT& p : probes) {
        const int64_t d = Distance2(all[i].rc, p);
        if (d < bestD) {
          bestD = d;
          best = int(i);
        }
      }
  }
  return all[size_t(best)].handle;
}

// ---- fonts of the non-client area --------------------------------------------------------------------
LOGFONTW MakeFont(int height, int weight) {
  LOGFONTW lf = {};
  // A negative height asks for the character height rather than the cell height.
  lf.lfHeight = height;
  lf.lfWeight = weight;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfOutPrecision = OUT_DEFAULT_PRECIS;
  lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
  lf.lfQuality = DEFAULT_QUALITY;
  lf.lfPitchAndFamily = DEFAULT_PITCH | FF_SWISS;
  // The size of the literal includes its terminator, so 12 UTF-16 units are copied.
  std::memcpy(lf.lfFaceName, u"DejaVu Sans", sizeof(u"DejaVu Sans"));
  return lf;
}

// ---- clipboard ---------------------------------------------------------------------------------------------
struct ClipEntry {
  UINT format;
  HANDLE data;
  bool made;  // synthesized from another format
};

// The three open fields describe the current session and are cleared on closing. The owner and the
// entries outlast it, until the next EmptyClipboard or a reset, or for the owner until its window
// goes.
struct Clipboard {
  bool open = false;
  DWORD openTid = 0;
  HWND openBy = nullptr;
  HWND owner = nullptr;
  std::vector<ClipEntry> entries;
};

Clipboard& Clip() {  // guarded by the window lock
  static auto* c = new Clipboard;
  return *c;
}

// Bitmaps are GDI objects and the other formats are treated as global memory, so each needs its
// own way of being freed.
void FreeEntry(const ClipEntry& e) {
  if (!e.data) return;
  if (e.format == CF_BITMAP)
    DeleteObject(e.data);
  else
    GlobalFree(e.data);
}

void FreeAll(Clipboard& c) {
  for (auto& e : c.entries) FreeEntry(e);
  c.entries.clear();
}

// The pointer leads into the vector and is invalid after an entry is added or erased.
ClipEntry* SysFind(Clipboard& c, UINT format) {
  for (auto& e : c.entries)
    if (e.format == format) return &e;
  return nullptr;
}

// Access belongs to the thread that opened the clipboard, not to the window it named.
bool OpenHere(const Clipboard& c) { return c.open && c.openTid == GetCurrentThreadId(); }

// The text of a block, up to its first terminator and never past its end.
std::u16string WideText(HANDLE h) {
  const SIZE_T size = GlobalSize(h);
  const WCHAR* p = static_cast<const WCHAR*>(GlobalLock(h));
  std::u16string s;
  if (p) {
    // The block size is in bytes, so an odd last byte is left out.
    const size_t n = size / sizeof(WCHAR);
    size_t len = 0;
    while (len < n && p[len]) ++len;
    s.assign(p, len);
    GlobalUnlock(h);
  }
  return s;
}

std::string NarrowText(HANDLE h) {
  const SIZE_T size = GlobalSize(h);
  const char* p = static_cast<const char*>(GlobalLock(h));
  std::string s;
  if (p) {
    size_t len = 0;
    while (len < size && p[len]) ++len;
    s.assign(p, len);
    GlobalUnlock(h);
  }
  return s;
}

// Copies the bytes into a movable block, which the clipboard frees through FreeEntry once it is
// stored as an entry.
HANDLE NewBlock(const void* data, size_t bytes) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!h) return nullptr;
  void* p = GlobalLock(h);
  if (p) std::memcpy(p, data, bytes);
  GlobalUnlock(h);
  return h;
}

// CF_TEXT and CF_UNICODETEXT stand in for each other.
HANDLE Synthesize(Clipboard& c, UINT format) {
  if (format == CF_TEXT) {
    ClipEntry* u = SysFind(c, CF_UNICODETEXT);
    if (!u || !u->data) return nullptr;
    std::u16string w = WideText(u->data);
    // The length passed includes the terminator, so the result is terminated too: "abc" is
    // converted as 4 units and gives 4 bytes. The first call measures, the second one fills.
    const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), int(w.size()) + 1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return nullptr;
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), int(w.size()) + 1, out.data(), n, nullptr, nullptr);
    return NewBlock(out.data(), out.size());
  }
  if (format == CF_UNICODETEXT) {
    ClipEntry* a = SysFind(c, CF_TEXT);
    if (!a || !a->data) return nullptr;
    std::string s = NarrowText(a->data);
    const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), int(s.size()) + 1, nullptr, 0);
    if (n <= 0) return nullptr;
    std::u16string out(size_t(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, s.c_str(), int(s.size()) + 1, out.data(), n);
    // The length is counted in UTF-16 units and the block in bytes, hence the factor.
    return NewBlock(out.data(), out.size() * sizeof(WCHAR));
  }
  return nullptr;
}

// The formats on offer: the stored ones in order, then those that can be made.
std::vector<UINT> Offered(Clipboard& c) {
  std::vector<UINT> f;
  for (auto& e : c.entries)
    if (e.data || !e.made) f.push_back(e.format);
  // Skips formats already listed. With only CF_UNICODETEXT stored the list is CF_UNICODETEXT,
  // CF_TEXT, and it stays that way after GetClipboardData has stored the converted text.
  auto add = [&](UINT x) {
    if (std::find(f.begin(), f.end(), x) == f.end()) f.push_back(x);
  };
  if (SysFind(c, CF_UNICODETEXT)) add(CF_TEXT);
  if (SysFind(c, CF_TEXT)) add(CF_UNICODETEXT);
  return f;
}

// Kept so that GetProcessDefaultLayout can hand back what was set; guarded by the window lock like
// the value below.
DWORD g_layout = 0;
UINT g_wheelLines = 3;  // SPI_SETWHEELSCROLLLINES

std::string Utf8Of(const std::u16string& s) { return qkplat::Utf16ToUtf8(std::u16string_view(s)); }

}  // namespace

// Brings the table up to date on each call, so a layout change in the backend is noticed here.
// PickMonitor calls this with UiGuard already held, so the lock has to allow nesting.
std::vector<Monitor> Monitors() {
  UiGuard g;
  SyncMonitors();
  MonitorTable& t = Table();
  std::vector<Monitor> out;
  for (size_t i = 0; i < t.layout.size(); ++i) out.push_back(Monitor{t.layout[i].rc, t.layout[i].work, t.handles[i]});
  // With no monitor from the backend a default one with a null handle is returned. Callers depend
  // on this when they use front() without a check.
  if (out.empty()) out.push_back(Monitor{RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, nullptr});
  return out;
}

RECT VirtualScreen() {
  RECT r = {0, 0, 0, 0};
  // UnionRect ignores empty rectangles, so the zero start value does not pull the point (0, 0)
  // into the result.
  for (const Monitor& m : Monitors()) UnionRect(&r, &r, &m.rc);
  return r;
}

RECT PrimaryWorkArea() { return Monitors().front().work; }

// Sizes that depend on the monitors come from one snapshot taken at the start, so the values
// within a call agree. The remaining ones are constants.
int Metric(int index) {
  const std::vector<Monitor> mons = Monitors();
  const RECT prim = mons.front().rc, work = mons.front().work;
  RECT vs = {0, 0, 0, 0};
  for (const Monitor& m : mons) UnionRect(&vs, &vs, &m.rc);
  switch (index) {
    case SM_CXSCREEN: return prim.right - prim.left;
    case SM_CYSCREEN: return prim.bottom - prim.top;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVSCROLL:
    case SM_CXHSCROLL:
    case SM_CYVTHUMB:
    case SM_CXHTHUMB: return 17;
    case SM_CYCAPTION: return 23;
    case SM_CXBORDER:
    case SM_CYBORDER:
    case SM_CXFOCUSBORDER:
    case SM_CYFOCUSBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    case SM_CXFRAME:
    case SM_CYFRAME: return 4;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CYMENU: return 20;
    case SM_CXFULLSCREEN: return work.right - work.left;
    // The work area less the caption height of 23: a height of 1040 gives 1017.
    case SM_CYFULLSCREEN: return work.bottom - work.top - 23;
    case SM_MOUSEPRESENT:
    case SM_MOUSEWHEELPRESENT:
    case SM_MOUSEHORIZONTALWHEELPRESENT:
    case SM_SAMEDISPLAYFORMAT:
    case SM_NETWORK: return 1;
    case SM_CMOUSEBUTTONS: return 5;
    case SM_CXMIN:
    case SM_CXMINTRACK: return 112;
    case SM_CYMIN:
    case SM_CYMINTRACK: return 27;
    case SM_CXSIZE:
    case SM_CYSIZE: return 22;
    case SM_CXSMSIZE:
    case SM_CYSMSIZE: return 18;
    case SM_CYSMCAPTION: return 19;
    case SM_CXMENUSIZE:
    case SM_CYMENUSIZE: return 19;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
    case SM_CXDRAG:
    case SM_CYDRAG: return 4;
    case SM_CXICONSPACING:
    case SM_CYICONSPACING: return 75;
    case SM_CXMINSPACING: return 160;
    case SM_CYMINSPACING: return 24;
    case SM_CXMINIMIZED: return 160;
    case SM_CYMINIMIZED: return 28;
    case SM_ARRANGE: return 8;
    // The whole virtual screen plus 12: one monitor 1920 wide gives 1932.
    case SM_CXMAXTRACK: return vs.right - vs.left + 12;
    case SM_CYMAXTRACK: return vs.bottom - vs.top + 12;
    // The work area plus 4 on each side, so 1920 gives 1928, the size ShowWindow reaches with a
    // border of 4.
    case SM_CXMAXIMIZED: return work.right - work.left + 8;
    case SM_CYMAXIMIZED: return work.bottom - work.top + 8;
    case SM_CXMENUCHECK:
    case SM_CYMENUCHECK: return 15;
    case SM_XVIRTUALSCREEN: return vs.left;
    case SM_YVIRTUALSCREEN: return vs.top;
    case SM_CXVIRTUALSCREEN: return vs.right - vs.left;
    case SM_CYVIRTUALSCREEN: return vs.bottom - vs.top;
    case SM_CMONITORS: return int(mons.size());
    default: return 0;  // the others are off or zero here
  }
}

LOGFONTW NcFont(bool caption) { return MakeFont(-12, caption ? FW_BOLD : FW_NORMAL); }

HFONT CaptionFont() {
  // The static is initialized once, even with several threads calling. They share the handle, so a
  // caller must not delete it.
  static HFONT f = [] {
    LOGFONTW lf = NcFont(true);
    HFONT h = CreateFontIndirectW(&lf);
    GdiGuard g(GdiLock());
    if (auto o = LookupHandle(h, Kind::Font)) o->stock = true;  // kept for the process
    return h;
  }();
  return f;
}

// Ends the session of a thread that is gone, since OpenClipboard would otherwise keep refusing the
// other threads. The contents and the owner stay.
void NoteClipboardThreadGone(DWORD tid) {
  UiGuard g;
  Clipboard& c = Clip();
  if (c.open && c.openTid == tid) {
    c.open = false;
    c.openTid = 0;
    c.openBy = nullptr;
  }
}

// Takes no lock, so the caller holds UiGuard. The clipboard stays open for its thread even when
// the window that opened it goes.
void NoteClipboardWindowGone(HWND hwnd) {
  Clipboard& c = Clip();
  if (c.owner == hwnd) c.owner = nullptr;
  if (c.openBy == hwnd) c.openBy = nullptr;
}

}  // namespace qkui

using namespace qkui;

QKPLAT_API int GetSystemMetrics(int nIndex) { return Metric(nIndex); }

QKPLAT_API BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni) {
  (void)fWinIni;
  // Handled before the pointer check, because this action carries its value in uiParam and may
  // come with a null pointer.
  if (uiAction == SPI_SETWHEELSCROLLLINES) {
    UiGuard g;
    g_wheelLines = uiParam;
    return TRUE;
  }
  if (!pvParam) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  switch (uiAction) {
    case SPI_GETWORKAREA: *static_cast<RECT*>(pvParam) = PrimaryWorkArea(); return TRUE;
    case SPI_GETNONCLIENTMETRICS: {
      auto* m = static_cast<NONCLIENTMETRICSW*>(pvParam);
      const UINT size = m->cbSize;
      // Two sizes are accepted: the full structure and the one without its last 4 bytes,
      // iPaddedBorderWidth. uiParam may be 0 or must match.
      if ((size != sizeof(NONCLIENTMETRICSW) && size != sizeof(NONCLIENTMETRICSW) - 4) || (uiParam && uiParam != size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      NONCLIENTMETRICSW v = {};
      v.cbSize = size;
      v.iBorderWidth = 1;
      v.iScrollWidth = Metric(SM_CXVSCROLL);
      v.iScrollHeight = Metric(SM_CYHSCROLL);
      v.iCaptionWidth = Metric(SM_CXSIZE);
      v.iCaptionHeight = Metric(SM_CYSIZE);
      v.lfCaptionFont = NcFont(true);
      v.iSmCaptionWidth = Metric(SM_CXSMSIZE);
      v.iSmCaptionHeight = Metric(SM_CYSMSIZE);
      v.lfSmCaptionFont = NcFont(false);
      v.iMenuWidth = Metric(SM_CXMENUSIZE);
      v.iMenuHeight = Metric(SM_CYMENUSIZE);
      v.lfMenuFont = NcFont(false);
      v.lfStatusFont = NcFont(false);
      v.lfMessageFont = NcFont(false);
      v.iPaddedBorderWidth = 0;
      // The full structure is built locally and only the announced size is copied, so a caller
      // with the shorter one is not written past its end.
      std::memcpy(m, &v, size);
      return TRUE;
    }
    case SPI_GETICONTITLELOGFONT: {
      // The size may be left at 0; another value must match exactly.
      if (uiParam && uiParam != sizeof(LOGFONTW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      *static_cast<LOGFONTW*>(pvParam) = NcFont(false);
      return TRUE;
    }
    case SPI_GETFONTSMOOTHING: *static_cast<BOOL*>(pvParam) = TRUE; return TRUE;
    case SPI_GETFONTSMOOTHINGTYPE: *static_cast<UINT*>(pvParam) = FE_FONTSMOOTHINGSTANDARD; return TRUE;
    case SPI_GETWHEELSCROLLLINES: {
      UiGuard g;
      *static_cast<UINT*>(pvParam) = g_wheelLines;
      return TRUE;
    }
    case SPI_GETWHEELSCROLLCHARS: *static_cast<UINT*>(pvParam) = 3; return TRUE;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
}

QKPLAT_API BOOL SetSysColors(int cElements, const INT* lpaElements, const COLORREF* lpaRgbValues) {
  if (cElements <= 0 || !lpaElements || !lpaRgbValues) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The colours are stored before the broadcast, so a handler that reads several of them finds the
  // complete new set.
  for (int i = 0; i < cElements; ++i) SetSysColorValue(lpaElements[i], lpaRgbValues[i]);
  NoteScreenChange();
  Broadcast(WM_SYSCOLORCHANGE, 0, 0);
  InvalidateAll();
  return TRUE;
}

QKPLAT_API BOOL SetProcessDefaultLayout(DWORD dwDefaultLayout) {
  UiGuard g;
  g_layout = dwDefaultLayout;
  return TRUE;
}

QKPLAT_API BOOL GetProcessDefaultLayout(DWORD* pdwDefaultLayout) {
  if (!pdwDefaultLayout) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  UiGuard g;
  *pdwDefaultLayout = g_layout;
  return TRUE;
}

// ---- monitors ------------------------------------------------------------------------------------------------
QKPLAT_API HMONITOR MonitorFromPoint(POINT pt, DWORD dwFlags) {
  // The point becomes a rectangle of one pixel. On a monitor 1920 wide, x = 1919 gives 1919 to
  // 1920 and still overlaps, while x = 1920 does not.
  return PickMonitor(RECT{pt.x, pt.y, pt.x + 1, pt.y + 1}, dwFlags);
}

QKPLAT_API HMONITOR MonitorFromRect(const RECT* lprc, DWORD dwFlags) {
  if (!lprc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Works on a copy, so the caller's rectangle is not changed.
  RECT r = *lprc;
  if (r.right <= r.left) r.right = r.left + 1;  // an empty rectangle counts as its corner
  if (r.bottom <= r.top) r.bottom = r.top + 1;
  return PickMonitor(r, dwFlags);
}

QKPLAT_API HMONITOR MonitorFromWindow(HWND hwnd, DWORD dwFlags) {
  RECT r;
  {
    UiGuard g;
    WndPtr w = GetWnd(hwnd);
    // An unknown window gives the primary monitor, even when the nearest was asked for, and null
    // only with MONITOR_DEFAULTTONULL.
    if (!w) return dwFlags == MONITOR_DEFAULTTONULL ? nullptr : Monitors().front().handle;
    Wnd* t = TopOf(w.get());
    // A minimized window is parked far off the screen, so its normal rectangle decides. That also
    // holds for a child inside a minimized top-level window.
    r = (t->style & WS_MINIMIZE) ? t->normal : ScreenWindowRect(w.get());
  }
  return MonitorFromRect(&r, dwFlags);
}

QKPLAT_API BOOL GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi) {
  if (!lpmi || (lpmi->cbSize != sizeof(MONITORINFO) && lpmi->cbSize != sizeof(MONITORINFOEXW))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  UiGuard g;
  const std::vector<Monitor> all = Monitors();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].handle != hMonitor) continue;
    lpmi->rcMonitor = all[i].rc;
    lpmi->rcWork = all[i].work;
    // The first monitor is the primary one, in line with PrimaryWorkArea and with
    // QkUi_SetMonitors, which wants it at (0, 0).
    lpmi->dwFlags = i == 0 ? MONITORINFOF_PRIMARY : 0;
    if (lpmi->cbSize == sizeof(MONITORINFOEXW)) {
      char name[CCHDEVICENAME];
      // Device names count from 1, so index 0 becomes DISPLAY1.
      std::snprintf(name, sizeof(name), "\\\\.\\DISPLAY%u", unsigned(i + 1));
      auto* ex = static_cast<MONITORINFOEXW*>(lpmi);
      size_t k = 0;
      // The name is widened character by character, and the bound leaves room for the terminator.
      for (; name[k] && k + 1 < CCHDEVICENAME; ++k) ex->szDevice[k] = WCHAR(name[k]);
      ex->szDevice[k] = 0;
    }
    return TRUE;
  }
  SetLastError(ERROR_INVALID_MONITOR_HANDLE);
  return FALSE;
}

QKPLAT_API BOOL EnumDisplayMonitors(HDC hdc, const RECT* lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData) {
  if (!lpfnEnum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CheckUnlocked("EnumDisplayMonitors");
  // The callback runs over this copy, so a layout change made from within it does not disturb the
  // loop.
  const std::vector<Monitor> all = Monitors();
  // With a DC: the part of each monitor that the DC can draw on, in the DC's coordinates.
  POINT shift = {0, 0};
  RECT dcArea = VirtualScreen();
  if (hdc) {
    GdiGuard g(GdiLock());
    DcPtr dc = GetDc(hdc, nullptr);
    if (!dc) return FALSE;
    RECT box;
    if (GetClipBox(hdc, &box) == ERROR) return FALSE;
    // For a memory DC the shift stays zero.
    if (!dc->memory) {
      // Device (0, 0) of a window or screen DC in screen coordinates.
      POINT base = {VirtualScreen().left, VirtualScreen().top};
      if (WndPtr w = WndOf(dc->hwnd)) {
        const RECT tr = ScreenWindowRect(TopOf(w.get()));
        base = POINT{tr.left, tr.top};
      }
      shift = POINT{base.x + dc->org.x, base.y + dc->org.y};
    }
    // The clip box moves from DC to screen coordinates: with a shift of (100, 50), a box from 0 to
    // 200 in x covers 100 to 300.
    dcArea = RECT{box.left + shift.x, box.top + shift.y, box.right + shift.x, box.bottom + shift.y};
  }
  for (const Monitor& m : all) {
    RECT r = m.rc, x;
    if (!IntersectRect(&x, &r, &dcArea)) continue;
    // Back to DC coordinates, which is also the system lprcClip is compared in. Without a DC the
    // shift is zero and both are in screen coordinates.
    OffsetRect(&x, -shift.x, -shift.y);
    if (lprcClip && !IntersectRect(&x, &x, lprcClip)) continue;
    HDC pass = hdc;
    // A callback that returns FALSE ends the enumeration, and the function then returns FALSE as
    // well.
    if (!lpfnEnum(m.handle, pass, &x, dwData)) return FALSE;
  }
  return TRUE;
}

// ---- clipboard ------------------------------------------------------------------------------------------------
QKPLAT_API BOOL OpenClipboard(HWND hWndNewOwner) {
  CurrentUi();  // a thread that ends closes the clipboard it left open
  UiGuard g;
  if (hWndNewOwner && !GetWnd(hWndNewOwner)) return FALSE;
  Clipboard& c = Clip();
  // The thread that holds the clipboard may open it again, which replaces the window on record.
  // One CloseClipboard then ends the session, as openings are not counted.
  if (c.open && c.openTid != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  c.open = true;
  c.openTid = GetCurrentThreadId();
  c.openBy = hWndNewOwner;
  return TRUE;
}

QKPLAT_API BOOL CloseClipboard(void) {
  UiGuard g;
  Clipboard& c = Clip();
  if (!OpenHere(c)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  // Closing ends the session but leaves the owner and the contents in place.
  c.open = false;
  c.openTid = 0;
  c.openBy = nullptr;
  return TRUE;
}

QKPLAT_API BOOL EmptyClipboard(void) {
  CheckUnlocked("EmptyClipboard");
  WndPtr previous;
  {
    UiGuard g;
    Clipboard& c = Clip();
    if (!OpenHere(c)) {
      SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
      return FALSE;
    }
    // The previous owner is told unless its window is the one emptying the clipboard. The
    // reference keeps it valid after the lock is released.
    if (c.owner && c.owner != c.openBy) previous = WndOf(c.owner);
  }
  // Sent without the lock and before the entries are freed, so the old owner can still read its
  // data handles.
  if (previous) SendToWnd(previous, WM_DESTROYCLIPBOARD, 0, 0);
  {
    UiGuard g;
    Clipboard& c = Clip();
    FreeAll(c);
    // Ownership passes to the window named in OpenClipboard, which is null if none was given.
    c.owner = c.openBy;
  }
  TheBackend().ClipboardChanged();
  return TRUE;
}

// On success the clipboard takes over the handle and frees it later. On failure it still belongs
// to the caller.
QKPLAT_API HANDLE SetClipboardData(UINT uFormat, HANDLE hMem) {
  {
    UiGuard g;
    Clipboard& c = Clip();
    if (!OpenHere(c)) {
      SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
      return nullptr;
    }
    if (!uFormat || !hMem) {  // rendering on request is not offered
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (ClipEntry* e = SysFind(c, uFormat)) {
      // Storing the same handle again must not free it, or the entry would refer to a dead block.
      if (e->data != hMem) FreeEntry(*e);
      e->data = hMem;
      // Cleared before the sweep below, so data that replaces a converted entry is not removed
      // with the converted ones.
      e->made = false;
    } else {
      c.entries.push_back(ClipEntry{uFormat, hMem, false});
    }
    // What was made from the old text goes.
    for (auto it = c.entries.begin(); it != c.entries.end();)
      if (it->made) {
        // If CF_TEXT was made from an earlier CF_UNICODETEXT, storing new Unicode text drops it,
        // and the next request converts afresh.
        FreeEntry(*it);
        it = c.entries.erase(it);
      } else {
        ++it;
      }
  }
  TheBackend().ClipboardChanged();
  return hMem;
}

QKPLAT_API HANDLE GetClipboardData(UINT uFormat) {
  UiGuard g;
  Clipboard& c = Clip();
  if (!OpenHere(c)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return nullptr;
  }
  // The handle stays the clipboard's property, so the caller must not free it.
  if (ClipEntry* e = SysFind(c, uFormat)) return e->data;
  HANDLE made = Synthesize(c, uFormat);
  if (!made) return nullptr;
  // The converted block is stored as an entry, so a second request returns the same handle and
  // FreeAll releases it with the others.
  c.entries.push_back(ClipEntry{uFormat, made, true});
  return made;
}

// Works without the clipboard being open, and counts formats that could be made by conversion.
QKPLAT_API BOOL IsClipboardFormatAvailable(UINT format) {
  UiGuard g;
  std::vector<UINT> f = Offered(Clip());
  return std::find(f.begin(), f.end(), format) != f.end();
}

QKPLAT_API UINT EnumClipboardFormats(UINT format) {
  UiGuard g;
  Clipboard& c = Clip();
  if (!OpenHere(c)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return 0;
  }
  std::vector<UINT> f = Offered(c);
  // Cleared first, so a caller can tell the end of the list, 0 with ERROR_SUCCESS, from a failure.
  SetLastError(ERROR_SUCCESS);
  if (!format) return f.empty() ? 0 : f.front();
  auto it = std::find(f.begin(), f.end(), format);
  // The previous format serves as the position. One that is no longer offered ends the enumeration
  // just as the last one does.
  if (it == f.end() || ++it == f.end()) return 0;
  return *it;
}

QKPLAT_API int CountClipboardFormats(void) {
  UiGuard g;
  return int(Offered(Clip()).size());
}

QKPLAT_API UINT RegisterClipboardFormatW(LPCWSTR lpszFormat) {
  if (!lpszFormat || !*lpszFormat) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UiGuard g;
  return AddAtom(lpszFormat);
}

QKPLAT_API HWND GetClipboardOwner(void) {
  UiGuard g;
  // The stored handle is returned only while it still names a window.
  return WndOf(Clip().owner) ? Clip().owner : nullptr;
}

QKPLAT_API HWND GetOpenClipboardWindow(void) {
  UiGuard g;
  // Null can also mean that the clipboard was opened without a window.
  return Clip().open && WndOf(Clip().openBy) ? Clip().openBy : nullptr;
}

// ---- test hooks ------------------------------------------------------------------------------------------------
QKPLAT_API BOOL QkUi_SetMonitors(int count, const RECT* monitors, const RECT* workAreas) {
  // The first monitor has to start at (0, 0) because it becomes the primary one.
  if (count < 1 || count > 16 || !monitors || monitors[0].left != 0 || monitors[0].top != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<MonitorDesc> layout;
  for (int i = 0; i < count; ++i) {
    const RECT& r = monitors[i];
    // The differences are taken in 64 bits, since extreme edges would overflow 32. The entire
    // layout is checked before anything is changed, so a bad entry leaves the old one in force.
    if (r.right <= r.left || r.bottom <= r.top || int64_t(r.right) - r.left > 65536 || int64_t(r.bottom) - r.top > 65536 ||
        std::abs(r.left) > 1000000 || std::abs(r.top) > 1000000) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    RECT work = workAreas ? workAreas[i] : r;
    RECT inside;
    // A work area is cut to its monitor, and one that misses it entirely is replaced by the full
    // monitor.
    if (!IntersectRect(&inside, &work, &r)) inside = r;
    layout.push_back(MonitorDesc{r, inside});
  }
  {
    UiGuard g;
    if (!TheBackend().SetMonitors(layout)) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    // New handles are made at once, before the broadcast below lets windows ask for them.
    SyncMonitors();
    // The desktop window takes the rectangle of the primary monitor, not of the whole virtual
    // screen.
    Desktop()->wr = Desktop()->cr = layout[0].rc;
  }
  Broadcast(WM_DISPLAYCHANGE, 32, MAKELPARAM(WORD(layout[0].rc.right), WORD(layout[0].rc.bottom)));
  return TRUE;
}

// Returns the monitors, dpi, colours, clipboard, layout, wheel lines, input, beeps, overlay and
// theme to their defaults, so one test does not affect the next. Windows are not destroyed here.
QKPLAT_API void QkUi_ResetState(void) {
  CheckUnlocked("QkUi_ResetState");
  const RECT primary = {0, 0, 1920, 1080}, work = {0, 0, 1920, 1040};
  {
    UiGuard g;
    if (TheBackend().Monitors().size() != 1 || !EqualRect(&TheBackend().Monitors()[0].rc, &primary) ||
        !EqualRect(&TheBackend().Monitors()[0].work, &work)) {
      TheBackend().SetMonitors({MonitorDesc{primary, work}});
      SyncMonitors();
      Desktop()->wr = Desktop()->cr = primary;
    }
    TheBackend().SetDpi(96);
    ResetSysColors();
    NoteScreenChange();
    Clipboard& c = Clip();
    // The entries are freed before the fresh object is assigned; the assignment alone would drop
    // the handles without releasing them.
    FreeAll(c);
    c = Clipboard();
    g_layout = 0;
    g_wheelLines = 3;
  }
  // The lock is released before the remaining resets, which run outside the scope above.
  QkUi_ResetInput();
  QkUi_TakeBeeps(nullptr);
  ClearScreenOverlay();
  theme::ResetTheme();
}

namespace {

// Writes one line per window, the parent before its children, indented by two spaces per level.
// The caller holds UiGuard during the recursion.
void Dump(Wnd* w, int depth, std::string* out) {
  char line[512];
  std::string cls = Utf8Of(w->cls->name), text = Utf8Of(w->text);
  const RECT r = ScreenWindowRect(w);
  // The line buffer is fixed, so long class names or texts are cut, and with them the flags and
  // the line break at the end.
  std::snprintf(line, sizeof(line), "%*s%p \"%s\" \"%s\" style %08X ex %08X (%d,%d)-(%d,%d)%s%s\n", depth * 2, "",
                static_cast<void*>(w->hwnd), cls.c_str(), text.c_str(), unsigned(w->style), unsigned(w->exStyle),
                int(r.left), int(r.top), int(r.right), int(r.bottom), VisibleWnd(w) ? "" : " hidden",
                (w->style & WS_DISABLED) ? " disabled" : "");
  *out += line;
  for (auto& c : w->children) Dump(c.get(), depth + 1, out);
}

}  // namespace

// Lists the desktop's windows and then those under the message root. The result is the full length
// without the terminator, so a call with a null buffer tells how much is needed: the result plus
// 1.
QKPLAT_API int QkUi_DumpWindows(char* buffer, int size) {
  UiGuard g;
  std::string all;
  for (auto& t : Desktop()->children) Dump(t.get(), 0, &all);
  for (auto& t : MessageRoot()->children) Dump(t.get(), 0, &all);
  if (buffer && size > 0) {
    // One byte is kept for the terminator: a dump of 100 bytes into a buffer of 50 copies 49, and
    // the result is still 100.
    const size_t n = std::min(all.size(), size_t(size) - 1);
    std::memcpy(buffer, all.data(), n);
    buffer[n] = 0;
  }
  return int(all.size());
}
