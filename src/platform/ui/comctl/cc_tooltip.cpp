// The tooltip control: a topmost popup that shows the text of a tool. Tools are areas of windows
// (or whole windows with TTF_IDISHWND) whose mouse messages the owner relays (TTM_RELAYEVENT): a tip
// shows after the initial delay, moves on to another tool after the reshow delay and goes after the
// auto-pop delay, all on the UI clock. Tracking tools (TTF_TRACK) show where TTM_TRACKPOSITION puts
// them while TTM_TRACKACTIVATE holds them. A tip always stays on its monitor.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/text/wintext.h"
#include "platform/ui/comctl/cc_internal.h"
#include "platform/ui/theme/theme_internal.h"

namespace qkui {
namespace {

// Decides from relayed mouse messages and timers which tool's tip is up, and paints it. Relay
// records the hovered tool and starts the initial timer; OnTimer then calls Show, which fetches
// the text, places the window and starts the auto-pop and poll timers. Tracked tips reach Show
// through ShowTracking instead. The state is one Tip per window, made in WM_NCCREATE and deleted
// in WM_NCDESTROY. It remembers tools by window and id, not by pointer, since the tool list can
// change between messages.
enum : UINT_PTR { kTimerInitial = 1, kTimerAutoPop = 2, kTimerPoll = 3 };
constexpr UINT kPollMs = 100;
constexpr int kTooltipPadX = 4, kPadY = 2;  // frame and space around the text

// A tool is known by the pair hwnd and id. Its text has one of three sources: callback asks the
// window, a nonzero resource names a string of hinst, and otherwise text holds a copy.
struct Tool {
  UINT flags = 0;
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  // In client coordinates of hwnd; hit tests pass over it for TTF_IDISHWND tools, where id is
  // itself the window.
  RECT rect = {0, 0, 0, 0};
  HINSTANCE hinst = nullptr;
  bool callback = false;
  UINT resource = 0;  // a string resource of hinst, when not 0
  std::u16string text;
  LPARAM lParam = 0;
};

// The shown, tracked and hovered tools are separate keys, since a tracked tip can be up while the
// mouse is over another tool.
struct Tip {
  HWND self = nullptr;
  std::vector<Tool> tools;
  bool active = true;
  int delay[4] = {0, 0, 0, 0};  // by TTDT_ (0 unused)
  // Null until WM_SETFONT, and TooltipFontOf then falls back to the GUI font. Nothing here deletes
  // the handle.
  HFONT font = nullptr;
  // What shows: the tool's key, and whether it is the tracked one.
  bool shown = false;
  HWND shownHwnd = nullptr;
  UINT_PTR shownId = 0;
  bool shownTracking = false;
  // Kept from Show so that painting need not ask the tool's window for the text again.
  std::u16string shownText;
  // Tracking.
  bool tracking = false;
  HWND trackHwnd = nullptr;
  UINT_PTR trackId = 0;
  // In screen coordinates, and stored even while nothing is tracked, so a position sent before
  // TTM_TRACKACTIVATE counts.
  POINT trackPos = {0, 0};
  // The tool under the relayed mouse.
  bool hovering = false;
  HWND hoverHwnd = nullptr;
  UINT_PTR hoverId = 0;
  bool suppressed = false;  // a click: no tip until the mouse goes to another tool
};

// Derives the other delays from the initial one: 500 ms gives an auto-pop of 5000 ms and a reshow
// of 100 ms.
void DefaultDelays(Tip* t, int initial) {
  t->delay[TTDT_INITIAL] = initial;
  t->delay[TTDT_AUTOPOP] = initial * 10;
  t->delay[TTDT_RESHOW] = initial / 5;
}

// The first match wins. The pointer goes into the vector, so it holds just until a tool is added
// or deleted; look the tool up again after code that may do either.
Tool* FindTool(Tip* t, HWND hwnd, UINT_PTR id) {
  for (Tool& tool : t->tools)
    if (tool.hwnd == hwnd && tool.id == id) return &tool;
  return nullptr;
}

// The text and flags of a TTTOOLINFOW into a tool.
void TakeText(Tool* tool, HINSTANCE hinst, LPCWSTR text) {
  tool->hinst = hinst;
  tool->callback = text == LPSTR_TEXTCALLBACKW;
  tool->resource = 0;
  tool->text.clear();
  // Null is tested before IS_INTRESOURCE, which is true for null as well. A null text leaves the
  // tool's text empty, and Show puts up no tip for that.
  if (tool->callback || !text) return;
  if (IS_INTRESOURCE(text)) {
    tool->resource = UINT(reinterpret_cast<ULONG_PTR>(text));
    return;
  }
  // Copied, so the caller may free its string after the message.
  tool->text.assign(text, size_t(lstrlenW(text)));
}

// Accepts the shorter V1 structure, which ends before lParam; code that touches lParam has to
// check for the V2 size first.
bool ValidInfo(LPARAM lp) {
  const auto* ti = reinterpret_cast<const TTTOOLINFOW*>(lp);
  return ti && ti->cbSize >= TTTOOLINFOW_V1_SIZE;
}

// A resource string, or what a pointer holds (at most 1024 units).
std::u16string TextAt(HINSTANCE hinst, LPCWSTR text, size_t limit) {
  if (!text) return {};
  if (IS_INTRESOURCE(text)) {
    WCHAR buf[1024];
    // LoadStringW stores at most 1023 units and a terminator here, and returns 0 for a string it
    // can't find, which gives an empty text. The limit argument doesn't matter on this path.
    const int n = LoadStringW(hinst, UINT(reinterpret_cast<ULONG_PTR>(text)), buf, 1024);
    return std::u16string(buf, size_t(std::max(n, 0)));
  }
  // Stops at the limit even when there is no terminator.
  size_t n = 0;
  while (n < limit && text[n]) ++n;
  return std::u16string(text, n);
}

// The text to show: the tool's own, or the answer of its window to TTN_GETDISPINFOW.
std::u16string TooltipTextOf(Tip* t, Tool* tool) {
  if (!tool->callback)
    return tool->resource ? TextAt(tool->hinst, MAKEINTRESOURCEW(tool->resource), 0) : tool->text;
  // Zeroed, so when the window fills in nothing, lpszText is null and szText is empty, and the
  // result is an empty text.
  NMTTDISPINFOW di = {};
  di.hinst = tool->hinst;
  di.uFlags = int(tool->flags);
  di.lParam = tool->lParam;
  // The window's answer may add or delete tools and so move the vector's storage. The key copied
  // here finds the tool again afterwards.
  const HWND hwnd = tool->hwnd;
  const UINT_PTR id = tool->id;
  SendNotify(hwnd, t->self, TTN_GETDISPINFOW, &di.hdr, id);
  std::u16string text;
  // Ends the string even if the window filled all 80 units.
  di.szText[79] = 0;
  if (di.lpszText && di.lpszText != LPSTR_TEXTCALLBACKW)
    text = TextAt(di.hinst, di.lpszText, 1024);
  else
    text = TextAt(nullptr, di.szText, 80);
  // The tool may have gone while its window answered.
  tool = FindTool(t, hwnd, id);
  // With TTF_DI_SETITEM the answer becomes the tool's own text, so later showings don't ask the
  // window again.
  if (tool && (di.uFlags & int(TTF_DI_SETITEM))) {
    tool->callback = false;
    tool->resource = 0;
    tool->text = text;
  }
  return text;
}

HFONT TooltipFontOf(Tip* t) { return t->font ? t->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

// Shared by TipSize and TooltipPaint: if the two used different formats, the text would no longer
// match the window measured for it.
UINT TooltipTextFormat(HWND self) {
  return DT_SINGLELINE | DT_EXPANDTABS | ((GetWindowLongW(self, GWL_STYLE) & TTS_NOPREFIX) ? DT_NOPREFIX : 0);
}

// Measures with the font that painting uses, as DT_CALCRECT draws nothing. A text of 100 by 13
// pixels gives a tip of 108 by 17.
SIZE TipSize(Tip* t, const std::u16string& text) {
  HDC dc = GetDC(t->self);
  HGDIOBJ old = SelectObject(dc, TooltipFontOf(t));
  RECT rc = {0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), int(text.size()), &rc, TooltipTextFormat(t->self) | DT_CALCRECT);
  SelectObject(dc, old);
  ReleaseDC(t->self, dc);
  return SIZE{rc.right - rc.left + 2 * kTooltipPadX, rc.bottom - rc.top + 2 * kPadY};
}

// Leaves kTimerInitial running; a caller that must also cancel a pending tip kills that timer
// itself.
void Hide(Tip* t) {
  KillTimer(t->self, kTimerAutoPop);
  KillTimer(t->self, kTimerPoll);
  if (!t->shown) return;
  t->shown = false;
  ShowWindow(t->self, SW_HIDE);
}

// Shows a tool's tip at a screen point, kept on the point's monitor.
void Show(Tip* t, Tool* tool, bool tracking, POINT at) {
  const HWND hwnd = tool->hwnd;
  const UINT_PTR id = tool->id;
  std::u16string text = TooltipTextOf(t, tool);
  // Fetching the text may have run code that deleted the tool, so it is looked up again. The tool
  // pointer may be stale by now, and the rest uses just the copied key.
  if (text.empty() || !FindTool(t, hwnd, id)) {
    Hide(t);
    return;
  }
  const SIZE sz = TipSize(t, text);
  MONITORINFO mi = {};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST), &mi);
  const RECT& m = mi.rcMonitor;
  // The max comes last, so a tip larger than the monitor keeps its left and top edges visible. On
  // a monitor from 0 to 1920, a tip 200 wide asked for at 1800 lands at 1720.
  at.x = std::max(std::min(at.x, m.right - sz.cx), m.left);
  at.y = std::max(std::min(at.y, m.bottom - sz.cy), m.top);
  t->shown = true;
  t->shownHwnd = hwnd;
  t->shownId = id;
  t->shownTracking = tracking;
  t->shownText = std::move(text);
  SetWindowPos(t->self, HWND_TOPMOST, at.x, at.y, sz.cx, sz.cy, SWP_NOACTIVATE | SWP_SHOWWINDOW);
  InvalidateRect(t->self, nullptr, TRUE);
  if (!tracking) {
    // Setting a timer whose id is already running replaces it, so showing a plain tip again starts
    // the auto-pop delay afresh.
    SetTimer(t->self, kTimerAutoPop, UINT(std::max(t->delay[TTDT_AUTOPOP], 1)), nullptr);
    SetTimer(t->self, kTimerPoll, kPollMs, nullptr);
  }
}

// Brings the window in line with the tracking state, so it can be called after a change to that
// state. When there is nothing to track it hides a tracked tip but leaves a plain one alone.
void ShowTracking(Tip* t) {
  Tool* tool = t->tracking && t->active ? FindTool(t, t->trackHwnd, t->trackId) : nullptr;
  if (tool)
    Show(t, tool, true, t->trackPos);
  else if (t->shown && t->shownTracking)
    Hide(t);
}

// The screen rectangle of a tool.
RECT ToolArea(const Tool& tool) {
  RECT rc = {0, 0, 0, 0};
  if (tool.flags & TTF_IDISHWND) {
    const HWND w = reinterpret_cast<HWND>(tool.id);
    GetClientRect(w, &rc);
    // The RECT is passed as two points, and the null target window means screen coordinates.
    MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&rc), 2);
  } else {
    rc = tool.rect;
    MapWindowPoints(tool.hwnd, nullptr, reinterpret_cast<POINT*>(&rc), 2);
  }
  return rc;
}

// The tool that a relayed mouse message points at (tracking tools never).
Tool* ToolAt(Tip* t, HWND hwnd, POINT client) {
  // Where tools overlap, the one added first wins.
  for (Tool& tool : t->tools) {
    if (tool.flags & TTF_TRACK) continue;
    if (tool.flags & TTF_IDISHWND) {
      if (reinterpret_cast<HWND>(tool.id) == hwnd) return &tool;
    } else if (tool.hwnd == hwnd && PtInRect(&tool.rect, client)) {
      return &tool;
    }
  }
  return nullptr;
}

// Without TTS_ALWAYSTIP a tip needs the tool's top-level window to be the active one. Relay asks
// before the delay and OnTimer asks again after it.
bool MayShow(Tip* t, const Tool& tool) {
  if (!t->active) return false;
  if (GetWindowLongW(t->self, GWL_STYLE) & TTS_ALWAYSTIP) return true;
  const HWND root = GetAncestor(tool.hwnd, GA_ROOT);
  return root && GetActiveWindow() == root;
}

void Relay(Tip* t, const MSG* m) {
  if (!m || !IsWindow(m->hwnd)) return;
  switch (m->message) {
    case WM_MOUSEMOVE: {
      const POINT p = {GET_X_LPARAM(m->lParam), GET_Y_LPARAM(m->lParam)};
      Tool* tool = ToolAt(t, m->hwnd, p);
      if (!tool) {
        KillTimer(t->self, kTimerInitial);
        // Leaving the tools also ends the suppression, so coming back to a clicked tool can show
        // its tip again.
        t->hovering = t->suppressed = false;
        if (t->shown && !t->shownTracking) Hide(t);
        return;
      }
      const bool same = t->hovering && t->hoverHwnd == tool->hwnd && t->hoverId == tool->id;
      // Returning without touching the timer makes the delay count from the entry into the tool
      // and not from the last move.
      if (same) return;  // waiting, showing or suppressed for this tool
      t->hovering = true;
      t->suppressed = false;
      t->hoverHwnd = tool->hwnd;
      t->hoverId = tool->id;
      // The hover is already recorded, so a tool refused here gets no new try until the mouse
      // leaves it and returns.
      if (!MayShow(t, *tool)) return;
      // Read before Hide clears shown. Going straight from one showing tool to the next waits the
      // short reshow delay; crossing a gap hides the tip first, so the initial delay applies.
      const bool reshow = t->shown && !t->shownTracking;
      if (reshow) Hide(t);
      SetTimer(t->self, kTimerInitial, UINT(std::max(t->delay[reshow ? TTDT_RESHOW : TTDT_INITIAL], 1)), nullptr);
      return;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
      KillTimer(t->self, kTimerInitial);
      // A click away from the tools suppresses nothing.
      t->suppressed = t->hovering;
      if (t->shown && !t->shownTracking) Hide(t);
      return;
    default: return;
  }
}

void OnTimer(Tip* t, UINT_PTR id) {
  switch (id) {
    case kTimerInitial: {
      // Windows timers repeat; killing this one makes it fire once per hover.
      KillTimer(t->self, kTimerInitial);
      Tool* tool = t->hovering && !t->suppressed ? FindTool(t, t->hoverHwnd, t->hoverId) : nullptr;
      // The delay gives time for the tool to be deleted, its window to lose the activation or a
      // tracked tip to appear, which a plain tip doesn't replace.
      if (!tool || !MayShow(t, *tool) || (t->shown && t->shownTracking)) return;
      POINT at = {0, 0};
      GetCursorPos(&at);
      // Puts the tip below the pointer's hot spot: a cursor height of 32 moves it down by 21
      // pixels.
      at.y += GetSystemMetrics(SM_CYCURSOR) * 2 / 3;
      Show(t, tool, false, at);
      return;
    }
    case kTimerAutoPop:
      Hide(t);
      // A tip that ran out is treated like a click: the tool stays quiet until the mouse goes
      // elsewhere.
      t->suppressed = t->hovering;
      return;
    case kTimerPoll: {
      // The mouse may have left the tool without a relayed message.
      Tool* tool = FindTool(t, t->shownHwnd, t->shownId);
      POINT p = {0, 0};
      GetCursorPos(&p);
      if (tool && !t->shownTracking) {
        const RECT area = ToolArea(*tool);
        if (PtInRect(&area, p)) return;
      }
      Hide(t);
      // Forgetting the hover lets the next relayed move over the same tool start a new delay;
      // otherwise Relay would take it as the same hover and return.
      t->hovering = t->suppressed = false;
      return;
    }
    default: return;
  }
}

// The look: classic, a frame in the window-frame colour around the text on the info colour;
// themed, the theme's standard tip and its text colour.
void TooltipPaint(Tip* t, HDC dc) {
  constexpr int kStandardTip = 1;  // the tooltip class's plain tip part (one state)
  RECT rc;
  GetClientRect(t->self, &rc);
  COLORREF ink = GetSysColor(COLOR_INFOTEXT);
  theme::PartLook look;
  // Both theme calls must succeed. If either fails, the classic look fills the whole rectangle,
  // covering what the theme may have drawn.
  if (theme::Themed(t->self) && theme::DrawTooltipPart(dc, kStandardTip, 1, rc) &&
      theme::LookOf(theme::kTooltip, kStandardTip, 1, &look)) {
    ink = look.text;
  } else {
    FillRect(dc, &rc, GetSysColorBrush(COLOR_INFOBK));
    FrameRect(dc, &rc, GetSysColorBrush(COLOR_WINDOWFRAME));
  }
  HGDIOBJ old = SelectObject(dc, TooltipFontOf(t));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, ink);
  InflateRect(&rc, -kTooltipPadX, -kPadY);
  DrawTextW(dc, t->shownText.c_str(), int(t->shownText.size()), &rc, TooltipTextFormat(t->self));
  SelectObject(dc, old);
}

void CopyOut(const Tool& tool, TTTOOLINFOW* ti) {
  ti->uFlags = tool.flags;
  ti->hwnd = tool.hwnd;
  ti->uId = tool.id;
  ti->rect = tool.rect;
  ti->hinst = tool.hinst;
  // Writing lParam into a V1 structure would run past the caller's memory.
  if (ti->cbSize >= TTTOOLINFOW_V2_SIZE) ti->lParam = tool.lParam;
  if (!ti->lpszText) return;
  // Callback and resource texts go back as a marker in the pointer itself, and the caller's buffer
  // stays untouched.
  if (tool.callback) {
    ti->lpszText = LPSTR_TEXTCALLBACKW;
  } else if (tool.resource) {
    ti->lpszText = MAKEINTRESOURCEW(tool.resource);
  } else {
    // The caller's buffer holds 80 units, as the documented form asks.
    const size_t n = std::min<size_t>(tool.text.size(), 79);
    // At most 79 units and the terminator: a text of 100 units loses its last 21.
    std::copy_n(tool.text.data(), n, ti->lpszText);
    ti->lpszText[n] = 0;
  }
}

// After a tool changed: a tip that shows it shows the change.
void Refresh(Tip* t, HWND hwnd, UINT_PTR id) {
  if (!t->shown || t->shownHwnd != hwnd || t->shownId != id) return;
  if (t->shownTracking) {
    ShowTracking(t);
    return;
  }
  Tool* tool = FindTool(t, hwnd, id);
  if (!tool) {
    Hide(t);
    return;
  }
  // The window's present corner is passed back to Show, so the tip stays in place while its size
  // follows the new text.
  RECT wr;
  GetWindowRect(t->self, &wr);
  Show(t, tool, false, POINT{wr.left, wr.top});
}

}  // namespace

LRESULT CALLBACK TooltipProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Tip* t = StateOf<Tip>(h);
  // Messages that come before WM_NCCREATE or after WM_NCDESTROY find no state and get the default
  // handling.
  if (!t) {
    if (msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
    t = new Tip;
    t->self = h;
    DefaultDelays(t, int(GetDoubleClickTime()));
    SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(t));
    // A tip is a topmost popup that never takes the activation.
    SetWindowLongW(h, GWL_STYLE, LONG((GetWindowLongW(h, GWL_STYLE) & ~(WS_CHILD | WS_CAPTION | WS_THICKFRAME)) | WS_POPUP));
    SetWindowLongW(h, GWL_EXSTYLE, LONG(GetWindowLongW(h, GWL_EXSTYLE) | WS_EX_TOPMOST | WS_EX_TOOLWINDOW));
    return DefWindowProcW(h, msg, wp, lp);
  }
  switch (msg) {
    case WM_CREATE:
      // Setting WS_EX_TOPMOST with SetWindowLongW doesn't change the z-order; this call moves the
      // window among the topmost ones.
      SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      return 0;
    case WM_NCDESTROY:
      // Cleared before the delete, so that a later message can't reach the freed Tip.
      SetWindowLongPtrW(h, 0, 0);
      delete t;
      return DefWindowProcW(h, msg, wp, lp);
    case WM_NCHITTEST: {
      const Tool* tool = t->shown ? FindTool(t, t->shownHwnd, t->shownId) : nullptr;
      // Lets the mouse through to windows of the same thread beneath the tip.
      if (tool && (tool->flags & TTF_TRANSPARENT)) return HTTRANSPARENT;
      return HTCLIENT;
    }
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
      if (!t->shownTracking) Hide(t);  // a plain tip goes when the mouse reaches it
      return 0;
    case WM_SETFONT:
      t->font = reinterpret_cast<HFONT>(wp);
      if (LOWORD(lp)) InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(t->font);
    case WM_ERASEBKGND: return 1;
    case WM_THEMECHANGED: InvalidateRect(h, nullptr, TRUE); return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      TooltipPaint(t, dc);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_TIMER: OnTimer(t, wp); return 0;

    case TTM_ACTIVATE:
      t->active = wp != 0;
      if (!t->active) {
        KillTimer(h, kTimerInitial);
        Hide(t);
      } else {
        // Tracking survives deactivation, so a tracked tip comes back here, while a plain one
        // waits for a new hover.
        ShowTracking(t);
      }
      return 0;
    case TTM_SETDELAYTIME: {
      // Read as signed 16 bits: a delay goes up to 32767 ms, and a negative one asks for the
      // default.
      const int ms = int(short(LOWORD(lp)));
      if (wp == TTDT_AUTOMATIC)
        DefaultDelays(t, ms < 0 ? int(GetDoubleClickTime()) : ms);
      else if (wp == TTDT_INITIAL || wp == TTDT_AUTOPOP || wp == TTDT_RESHOW) {
        // A scratch Tip supplies the default for the one delay being set, leaving the other two as
        // they are.
        Tip d;
        DefaultDelays(&d, int(GetDoubleClickTime()));
        t->delay[wp] = ms < 0 ? d.delay[wp] : ms;
      }
      return 0;
    }
    case TTM_GETDELAYTIME:
      return (wp == TTDT_INITIAL || wp == TTDT_AUTOPOP || wp == TTDT_RESHOW) ? t->delay[wp] : t->delay[TTDT_INITIAL];
    case TTM_ADDTOOLW: {
      if (!ValidInfo(lp)) return FALSE;
      const auto* ti = reinterpret_cast<const TTTOOLINFOW*>(lp);
      Tool tool;
      tool.flags = ti->uFlags;
      tool.hwnd = ti->hwnd;
      tool.id = ti->uId;
      tool.rect = ti->rect;
      tool.lParam = ti->cbSize >= TTTOOLINFOW_V2_SIZE ? ti->lParam : 0;
      TakeText(&tool, ti->hinst, ti->lpszText);
      t->tools.push_back(std::move(tool));
      return TRUE;
    }
    case TTM_DELTOOLW: {
      if (!ValidInfo(lp)) return 0;
      const auto* ti = reinterpret_cast<const TTTOOLINFOW*>(lp);
      for (size_t i = 0; i < t->tools.size(); ++i)
        if (t->tools[i].hwnd == ti->hwnd && t->tools[i].id == ti->uId) {
          t->tools.erase(t->tools.begin() + ptrdiff_t(i));
          // The erased tool can no longer be found, so a tip or tracking that still names it is
          // ended here.
          if (t->shown && t->shownHwnd == ti->hwnd && t->shownId == ti->uId) Hide(t);
          if (t->tracking && t->trackHwnd == ti->hwnd && t->trackId == ti->uId) t->tracking = false;
          break;
        }
      return 0;
    }
    case TTM_NEWTOOLRECTW: {
      if (!ValidInfo(lp)) return 0;
      const auto* ti = reinterpret_cast<const TTTOOLINFOW*>(lp);
      if (Tool* tool = FindTool(t, ti->hwnd, ti->uId)) tool->rect = ti->rect;
      return 0;
    }
    case TTM_GETTOOLINFOW: {
      if (!ValidInfo(lp)) return FALSE;
      auto* ti = reinterpret_cast<TTTOOLINFOW*>(lp);
      const Tool* tool = FindTool(t, ti->hwnd, ti->uId);
      if (!tool) return FALSE;
      CopyOut(*tool, ti);
      return TRUE;
    }
    case TTM_GETCURRENTTOOLW: {
      const Tool* tool = t->shown ? FindTool(t, t->shownHwnd, t->shownId) : nullptr;
      if (!tool) return FALSE;
      if (ValidInfo(lp)) CopyOut(*tool, reinterpret_cast<TTTOOLINFOW*>(lp));
      return TRUE;
    }
    case TTM_SETTOOLINFOW: {
      if (!ValidInfo(lp)) return 0;
      const auto* ti = reinterpret_cast<const TTTOOLINFOW*>(lp);
      Tool* tool = FindTool(t, ti->hwnd, ti->uId);
      if (!tool) return 0;
      tool->flags = ti->uFlags;
      tool->rect = ti->rect;
      if (ti->cbSize >= TTTOOLINFOW_V2_SIZE) tool->lParam = ti->lParam;
      TakeText(tool, ti->hinst, ti->lpszText);
      // Has to follow the changes above, since Refresh reads the tool anew. It may also run the
      // window's callback, so the tool pointer isn't used after it.
      Refresh(t, ti->hwnd, ti->uId);
      return 0;
    }
    case TTM_UPDATETIPTEXTW: {
      if (!ValidInfo(lp)) return 0;
      const auto* ti = reinterpret_cast<const TTTOOLINFOW*>(lp);
      Tool* tool = FindTool(t, ti->hwnd, ti->uId);
      if (!tool) return 0;
      TakeText(tool, ti->hinst, ti->lpszText);
      Refresh(t, ti->hwnd, ti->uId);
      return 0;
    }
    case TTM_GETTOOLCOUNT: return LRESULT(t->tools.size());
    case TTM_TRACKACTIVATE: {
      if (!ValidInfo(lp)) return 0;
      const auto* ti = reinterpret_cast<const TTTOOLINFOW*>(lp);
      if (wp) {
        // An unknown tool leaves the current tracking as it was.
        if (!FindTool(t, ti->hwnd, ti->uId)) return 0;
        t->tracking = true;
        t->trackHwnd = ti->hwnd;
        t->trackId = ti->uId;
      } else if (t->tracking && t->trackHwnd == ti->hwnd && t->trackId == ti->uId) {
        t->tracking = false;
      }
      // Serves both directions: after tracking was switched off, this hides the tracked tip.
      ShowTracking(t);
      return 0;
    }
    case TTM_TRACKPOSITION:
      t->trackPos = POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      if (t->tracking) ShowTracking(t);
      return 0;
    case TTM_POP:
      KillTimer(h, kTimerInitial);
      Hide(t);
      return 0;
    case TTM_RELAYEVENT: Relay(t, reinterpret_cast<const MSG*>(lp)); return 0;
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace qkui
