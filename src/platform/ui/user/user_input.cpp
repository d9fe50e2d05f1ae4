// Input: the router that turns mouse and keyboard events into window messages (hit testing,
// capture, activation, double clicks, the wheel, key state), focus, activation and capture, the
// cursor, the US keyboard layout, carets and beeps.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/mm/winsound.h"
#include "platform/ui/backend/backend.h"
#include "platform/ui/uitest.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// Used both by the double-click test in RouteMouse and as the answer of GetDoubleClickTime.
constexpr UINT kDoubleClickMs = 500;

// One state for the whole process. Its key table changes as soon as an event is injected, while
// the table in each thread's ThreadUi changes when that thread retrieves the message.
struct InputState {
  BYTE async[256] = {};  // GetAsyncKeyState: 0x80 down, 0x01 toggled
  // Windows are kept as handles, which don't keep them alive; readers turn them into a window with
  // Live and must expect null.
  HWND focus = nullptr;
  HWND active = nullptr;
  HWND capture = nullptr;
  bool clipped = false;
  RECT clip = {0, 0, 0, 0};
  HCURSOR cursor = nullptr;
  struct {
    // The press message, such as WM_LBUTTONDOWN, not a virtual key.
    UINT button = 0;
    HWND hwnd = nullptr;
    DWORD time = 0;
    POINT pt = {0, 0};
    bool valid = false;
  } lastClick;
  UINT beepsTaken = 0;  // of the process's MessageBeep count
};

InputState& In() {  // guarded by the window lock
  static auto* s = new InputState;
  return *s;
}

// Both coordinates share one atomic word, so a reader without the window lock can't see x from one
// move and y from another.
std::atomic<uint64_t> g_cursor{0};  // x in the low half, y in the high half

POINT LoadCursorPos() {
  const uint64_t v = g_cursor.load(std::memory_order_relaxed);
  // The step through int32_t restores the sign: 0xFFFFFFFF becomes -1, a position left of or above
  // the origin.
  return POINT{LONG(int32_t(uint32_t(v))), LONG(int32_t(uint32_t(v >> 32)))};
}

void StoreCursorPos(POINT p) {
  // The casts to uint32_t stop a negative x from spreading its sign bits into the half that holds
  // y.
  g_cursor.store(uint64_t(uint32_t(p.x)) | uint64_t(uint32_t(p.y)) << 32, std::memory_order_relaxed);
}

bool Down(const BYTE* keys, int vk) { return (keys[vk & 0xFF] & 0x80) != 0; }

// The generic and sided forms of Shift, Ctrl and Alt follow each other.
void SetKey(BYTE* keys, UINT vk, bool down, bool extended) {
  // Bit 0 flips only when the key was up before, so the repeated presses of a held key don't
  // switch Caps Lock back and forth.
  auto set = [&](UINT k, bool d) {
    if (d) {
      if (!(keys[k] & 0x80)) keys[k] ^= 0x01;  // each press toggles
      keys[k] |= 0x80;
    } else {
      keys[k] &= ~0x80;
    }
  };
  UINT generic = vk, left = 0, right = 0;
  switch (vk) {
    case VK_SHIFT: left = VK_LSHIFT, right = VK_RSHIFT; break;
    case VK_CONTROL: left = VK_LCONTROL, right = VK_RCONTROL; break;
    case VK_MENU: left = VK_LMENU, right = VK_RMENU; break;
    case VK_LSHIFT: case VK_RSHIFT: generic = VK_SHIFT, left = VK_LSHIFT, right = VK_RSHIFT; break;
    case VK_LCONTROL: case VK_RCONTROL: generic = VK_CONTROL, left = VK_LCONTROL, right = VK_RCONTROL; break;
    case VK_LMENU: case VK_RMENU: generic = VK_MENU, left = VK_LMENU, right = VK_RMENU; break;
    default: set(vk & 0xFF, down); return;
  }
  // A generic code is assigned to a side by the extended flag, right if set. Right Shift carries
  // no such flag, so callers have to pass VK_RSHIFT for it.
  UINT side = vk == generic ? (extended ? right : left) : vk;
  set(side, down);
  // The generic key is down as long as either side is. With both Shifts held, releasing the left
  // one leaves VK_SHIFT down.
  const bool any = Down(keys, int(left)) || Down(keys, int(right));
  if (any != Down(keys, int(generic)) || down) set(generic, any);
}

// Builds the MK_ flags from a key table. The router passes the async table, which already includes
// the button that is just changing.
WPARAM MouseKeys(const BYTE* k) {
  WPARAM m = 0;
  if (Down(k, VK_LBUTTON)) m |= MK_LBUTTON;
  if (Down(k, VK_RBUTTON)) m |= MK_RBUTTON;
  if (Down(k, VK_MBUTTON)) m |= MK_MBUTTON;
  if (Down(k, VK_XBUTTON1)) m |= MK_XBUTTON1;
  if (Down(k, VK_XBUTTON2)) m |= MK_XBUTTON2;
  if (Down(k, VK_SHIFT)) m |= MK_SHIFT;
  if (Down(k, VK_CONTROL)) m |= MK_CONTROL;
  return m;
}

WndPtr Live(HWND h) { return h ? WndOf(h) : nullptr; }

// Follows the parent links upwards from h, so root counts as part of its own tree. A null or
// vanished handle is in no tree. Call it with the window lock held, since it reads the links.
bool InTree(HWND h, const Wnd* root) {
  WndPtr w = Live(h);
  for (Wnd* c = w.get(); c; c = c->parent)
    if (c == root) return true;
  return false;
}

// ---- the US layout -----------------------------------------------------------------------------------
struct KeyInfo {
  BYTE vk;
  WORD scan;  // 0xE0xx for extended keys
  char16_t plain, shifted;
  // Null where the name has to come from the extName of the plain entry with the same low scan
  // byte.
  const char16_t* name;
  const char16_t* extName;  // the name with the extended bit (numeric pad keys)
};

// The order matters, because the searches below take the first match. The left-hand Shift, Ctrl
// and Alt stand last as they share their scan codes with the generic keys, so ByScan(0x2A) finds
// VK_SHIFT. A character of 0 means that the key types none.
const KeyInfo kKeys[] = {
    {VK_ESCAPE, 0x01, 0x1B, 0x1B, u"Esc", nullptr},
    {'1', 0x02, '1', '!', u"1", nullptr}, {'2', 0x03, '2', '@', u"2", nullptr}, {'3', 0x04, '3', '#', u"3", nullptr},
    {'4', 0x05, '4', '$', u"4", nullptr}, {'5', 0x06, '5', '%', u"5", nullptr}, {'6', 0x07, '6', '^', u"6", nullptr},
    {'7', 0x08, '7', '&', u"7", nullptr}, {'8', 0x09, '8', '*', u"8", nullptr}, {'9', 0x0A, '9', '(', u"9", nullptr},
    {'0', 0x0B, '0', ')', u"0", nullptr},
    {VK_OEM_MINUS, 0x0C, '-', '_', u"-", nullptr}, {VK_OEM_PLUS, 0x0D, '=', '+', u"=", nullptr},
    {VK_BACK, 0x0E, 0x08, 0x08, u"Backspace", nullptr}, {VK_TAB, 0x0F, 0x09, 0x09, u"Tab", nullptr},
    {'Q', 0x10, 'q', 'Q', u"Q", nullptr}, {'W', 0x11, 'w', 'W', u"W", nullptr}, {'E', 0x12, 'e', 'E', u"E", nullptr},
    {'R', 0x13, 'r', 'R', u"R", nullptr}, {'T', 0x14, 't', 'T', u"T", nullptr}, {'Y', 0x15, 'y', 'Y', u"Y", nullptr},
    {'U', 0x16, 'u', 'U', u"U", nullptr}, {'I', 0x17, 'i', 'I', u"I", nullptr}, {'O', 0x18, 'o', 'O', u"O", nullptr},
    {'P', 0x19, 'p', 'P', u"P", nullptr},
    {VK_OEM_4, 0x1A, '[', '{', u"[", nullptr}, {VK_OEM_6, 0x1B, ']', '}', u"]", nullptr},
    {VK_RETURN, 0x1C, 0x0D, 0x0D, u"Enter", u"Num Enter"},
    {VK_CONTROL, 0x1D, 0, 0, u"Ctrl", u"Right Ctrl"},
    {'A', 0x1E, 'a', 'A', u"A", nullptr}, {'S', 0x1F, 's', 'S', u"S", nullptr}, {'D', 0x20, 'd', 'D', u"D", nullptr},
    {'F', 0x21, 'f', 'F', u"F", nullptr}, {'G', 0x22, 'g', 'G', u"G", nullptr}, {'H', 0x23, 'h', 'H', u"H", nullptr},
    {'J', 0x24, 'j', 'J', u"J", nullptr}, {'K', 0x25, 'k', 'K', u"K", nullptr}, {'L', 0x26, 'l', 'L', u"L", nullptr},
    {VK_OEM_1, 0x27, ';', ':', u";", nullptr}, {VK_OEM_7, 0x28, '\'', '"', u"'", nullptr},
    {VK_OEM_3, 0x29, '`', '~', u"`", nullptr},
    {VK_SHIFT, 0x2A, 0, 0, u"Shift", nullptr},
    {VK_OEM_5, 0x2B, '\\', '|', u"\\", nullptr},
    {'Z', 0x2C, 'z', 'Z', u"Z", nullptr}, {'X', 0x2D, 'x', 'X', u"X", nullptr}, {'C', 0x2E, 'c', 'C', u"C", nullptr},
    {'V', 0x2F, 'v', 'V', u"V", nullptr}, {'B', 0x30, 'b', 'B', u"B", nullptr}, {'N', 0x31, 'n', 'N', u"N", nullptr},
    {'M', 0x32, 'm', 'M', u"M", nullptr},
    {VK_OEM_COMMA, 0x33, ',', '<', u",", nullptr}, {VK_OEM_PERIOD, 0x34, '.', '>', u".", nullptr},
    {VK_OEM_2, 0x35, '/', '?', u"/", u"Num /"},
    {VK_RSHIFT, 0x36, 0, 0, u"Right Shift", nullptr},
    {VK_MULTIPLY, 0x37, '*', '*', u"Num *", u"Prnt Scrn"},
    {VK_MENU, 0x38, 0, 0, u"Alt", u"Right Alt"},
    {VK_SPACE, 0x39, ' ', ' ', u"Space", nullptr},
    {VK_CAPITAL, 0x3A, 0, 0, u"Caps Lock", nullptr},
    {VK_F1, 0x3B, 0, 0, u"F1", nullptr}, {VK_F1 + 1, 0x3C, 0, 0, u"F2", nullptr}, {VK_F1 + 2, 0x3D, 0, 0, u"F3", nullptr},
    {VK_F1 + 3, 0x3E, 0, 0, u"F4", nullptr}, {VK_F1 + 4, 0x3F, 0, 0, u"F5", nullptr}, {VK_F1 + 5, 0x40, 0, 0, u"F6", nullptr},
    {VK_F1 + 6, 0x41, 0, 0, u"F7", nullptr}, {VK_F1 + 7, 0x42, 0, 0, u"F8", nullptr}, {VK_F1 + 8, 0x43, 0, 0, u"F9", nullptr},
    {VK_F1 + 9, 0x44, 0, 0, u"F10", nullptr},
    {VK_PAUSE, 0x45, 0, 0, u"Pause", u"Num Lock"},
    {VK_SCROLL, 0x46, 0, 0, u"Scroll Lock", nullptr},
    {VK_NUMPAD7, 0x47, '7', '7', u"Num 7", u"Home"}, {VK_NUMPAD8, 0x48, '8', '8', u"Num 8", u"Up"},
    {VK_NUMPAD9, 0x49, '9', '9', u"Num 9", u"Page Up"}, {VK_SUBTRACT, 0x4A, '-', '-', u"Num -", nullptr},
    {VK_NUMPAD4, 0x4B, '4', '4', u"Num 4", u"Left"}, {VK_NUMPAD5, 0x4C, '5', '5', u"Num 5", nullptr},
    {VK_NUMPAD6, 0x4D, '6', '6', u"Num 6", u"Right"}, {VK_ADD, 0x4E, '+', '+', u"Num +", nullptr},
    {VK_NUMPAD1, 0x4F, '1', '1', u"Num 1", u"End"}, {VK_NUMPAD2, 0x50, '2', '2', u"Num 2", u"Down"},
    {VK_NUMPAD3, 0x51, '3', '3', u"Num 3", u"Page Down"}, {VK_NUMPAD0, 0x52, '0', '0', u"Num 0", u"Insert"},
    {VK_DECIMAL, 0x53, '.', '.', u"Num Del", u"Delete"},
    {VK_SNAPSHOT, 0x54, 0, 0, u"Sys Req", nullptr},
    {VK_OEM_102, 0x56, '\\', '|', u"\\", nullptr},
    {VK_F11, 0x57, 0, 0, u"F11", nullptr}, {VK_F12, 0x58, 0, 0, u"F12", nullptr},
    // Extended keys.
    {VK_HOME, 0xE047, 0, 0, nullptr, nullptr}, {VK_UP, 0xE048, 0, 0, nullptr, nullptr},
    {VK_PRIOR, 0xE049, 0, 0, nullptr, nullptr}, {VK_LEFT, 0xE04B, 0, 0, nullptr, nullptr},
    {VK_RIGHT, 0xE04D, 0, 0, nullptr, nullptr}, {VK_END, 0xE04F, 0, 0, nullptr, nullptr},
    {VK_DOWN, 0xE050, 0, 0, nullptr, nullptr}, {VK_NEXT, 0xE051, 0, 0, nullptr, nullptr},
    {VK_INSERT, 0xE052, 0, 0, nullptr, nullptr}, {VK_DELETE, 0xE053, 0, 0, nullptr, nullptr},
    {VK_DIVIDE, 0xE035, '/', '/', nullptr, nullptr}, {VK_NUMLOCK, 0xE045, 0, 0, nullptr, nullptr},
    {VK_RCONTROL, 0xE01D, 0, 0, nullptr, nullptr}, {VK_RMENU, 0xE038, 0, 0, nullptr, nullptr},
    {VK_LWIN, 0xE05B, 0, 0, u"Left Windows", nullptr}, {VK_RWIN, 0xE05C, 0, 0, u"Right Windows", nullptr},
    {VK_APPS, 0xE05D, 0, 0, u"Application", nullptr},
    {VK_LSHIFT, 0x2A, 0, 0, nullptr, nullptr}, {VK_LCONTROL, 0x1D, 0, 0, nullptr, nullptr},
    {VK_LMENU, 0x38, 0, 0, nullptr, nullptr},
};

const KeyInfo* ByVk(UINT vk) {
  for (const KeyInfo& k : kKeys)
    if (k.vk == vk) return &k;
  if (vk >= VK_F1 + 12 && vk <= VK_F24) return nullptr;
  return nullptr;
}

// Extended keys must be asked for with their 0xE0 prefix: 0x4B finds the 4 of the numeric pad,
// 0xE04B the left arrow.
const KeyInfo* ByScan(WORD scan) {
  for (const KeyInfo& k : kKeys)
    if (k.scan == scan) return &k;
  return nullptr;
}

// A character's key on the US layout (with shift), or false.
bool KeyOfChar(char16_t ch, UINT* vk, bool* shift) {
  // Line feed and carriage return both become Enter, so text with either kind of line end can be
  // typed.
  if (ch == '\n' || ch == '\r') {
    *vk = VK_RETURN;
    *shift = false;
    return true;
  }
  for (const KeyInfo& k : kKeys) {
    if (k.vk >= VK_NUMPAD0 && k.vk <= VK_DIVIDE) continue;  // prefer the main keys
    // Finds the unshifted character first: 'a' gives the A key without Shift, 'A' and '!' come
    // from the shifted column.
    if (k.plain && k.plain == ch) {
      *vk = k.vk;
      *shift = false;
      return true;
    }
    if (k.shifted && k.shifted == ch && k.plain != ch) {
      *vk = k.vk;
      *shift = true;
      return true;
    }
  }
  return false;
}

// ---- carets ----------------------------------------------------------------------------------------------
void CaretInvert(Caret& c) {
  // Inverts the caret's pixels, so a second call at the same place restores them. Erasing relies
  // on that: position, size and bitmap must stay unchanged between drawing and erasing.
  WndPtr w = Live(c.hwnd);
  if (!w) return;
  HDC dc = MakeWindowDc(w.get(), 0, nullptr);
  if (!dc) return;
  const RECT r = {c.pos.x, c.pos.y, c.pos.x + c.width, c.pos.y + c.height};
  // The value 1 is no bitmap but the request for a grey caret.
  if (c.bitmap && c.bitmap != reinterpret_cast<HBITMAP>(1)) {
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, c.bitmap);
    BitBlt(dc, r.left, r.top, c.width, c.height, mem, 0, 0, SRCINVERT);
    SelectObject(mem, old);
    DeleteDC(mem);
  } else if (c.bitmap) {
    // A grey caret inverts every other pixel (a checkerboard), so what it covers stays readable.
    static const WORD kChecker[8] = {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA};
    HBITMAP pattern = CreateBitmap(8, 8, 1, 1, kChecker);
    HBRUSH brush = pattern ? CreatePatternBrush(pattern) : nullptr;
    if (brush) {
      // A monochrome pattern paints its 0 bits in the text colour and its 1 bits in the background
      // colour. Inverting with black changes nothing and with white flips the pixel, so exactly
      // every other pixel changes.
      const COLORREF text = SetTextColor(dc, RGB(0, 0, 0)), back = SetBkColor(dc, RGB(255, 255, 255));
      HGDIOBJ old = SelectObject(dc, brush);
      PatBlt(dc, r.left, r.top, c.width, c.height, PATINVERT);
      SelectObject(dc, old);
      SetTextColor(dc, text);
      SetBkColor(dc, back);
      DeleteObject(brush);
    }
    if (pattern) DeleteObject(pattern);
  } else {
    PatBlt(dc, r.left, r.top, c.width, c.height, DSTINVERT);
  }
  DeleteDC(dc);
  c.drawnAt = r;
}

// Does nothing unless the caret is drawn, because an inversion too many would paint one. If the
// window is gone, just the flag is cleared.
void CaretErase(Caret& c) {
  if (!c.drawn) return;
  CaretInvert(c);
  c.drawn = false;
}

// Draws only when the caret isn't drawn yet, no hide is outstanding and its window is visible.
// Callers may therefore ask for it without testing first.
void CaretDraw(Caret& c) {
  if (c.drawn || c.hidden > 0 || !c.hwnd) return;
  WndPtr w = Live(c.hwnd);
  if (!w || !VisibleWnd(w.get())) return;
  CaretInvert(c);
  c.drawn = true;
}

// Set when CaretHideFor has erased this thread's caret, so that CaretRestore brings back only a
// caret that was taken away.
thread_local bool t_caretSuspended = false;

// ---- routing ---------------------------------------------------------------------------------------------
bool IsButtonDown(UINT msg) {
  return msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_MBUTTONDOWN || msg == WM_XBUTTONDOWN;
}

// Delivers a mouse event at a screen point: WM_SETCURSOR, activation on a press, double clicks,
// then the client or non-client message posted to the window's thread.
void RouteMouse(UINT msg, WPARAM extra, POINT p) {
  WndPtr target;
  LRESULT ht = HTCLIENT;
  WPARAM keys;
  HWND active;
  {
    UiGuard g;
    // The state is copied under the lock and used after its release, because the messages sent
    // below run window procedures that may call back into this code.
    InputState& s = In();
    keys = MouseKeys(s.async) | extra;
    target = Live(s.capture);
    active = s.active;
  }
  const bool captured = target != nullptr;
  // With a capture there is no hit test: the event goes to that window as a client message,
  // wherever the pointer is, and neither WM_SETCURSOR nor activation takes place.
  if (!captured) target = HitWindow(p, true, &ht);
  if (!target) return;
  // HTERROR ends the event here: the window gets WM_SETCURSOR, for which DefSetCursor beeps on a
  // press, but no mouse message.
  if (ht == HTERROR) {
    SendToWnd(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target->hwnd), MAKELPARAM(WORD(HTERROR), msg));
    return;
  }
  if (!captured) SendToWnd(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target->hwnd), MAKELPARAM(WORD(ht), msg));
  // The procedure that has just run may have destroyed the window. The same test follows the later
  // messages for the same reason.
  if (target->dead) return;
  if (IsButtonDown(msg)) {
    Wnd* top;
    {
      UiGuard g;
      top = TopOf(target.get());
    }
    WndPtr topPtr = Live(top->hwnd);
    bool eat = false;
    // Asks about activation only for a press in a top-level window that is not the active one yet.
    if (!captured && topPtr && top->hwnd != active && top->parent == Desktop()) {
      LRESULT r = SendToWnd(target, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(top->hwnd), MAKELPARAM(WORD(ht), msg));
      if (r == MA_ACTIVATE || r == MA_ACTIVATEANDEAT) Activate(topPtr, WA_CLICKACTIVE);
      // The two "eat" answers drop the press itself, whether or not the window was activated.
      eat = r == MA_ACTIVATEANDEAT || r == MA_NOACTIVATEANDEAT;
    }
    if (target->dead) return;
    bool help = false;
    {
      UiGuard g;
      ThreadUi& t = CurrentUi();
      // Help mode lasts for one left press, which becomes a WM_HELP for the window under the
      // pointer and doesn't arrive as a click.
      help = t.helpMode && msg == WM_LBUTTONDOWN;
      if (help) t.helpMode = false;
    }
    if (help) {
      HELPINFO hi = {};
      hi.cbSize = sizeof(hi);
      hi.iContextType = HELPINFO_WINDOW;
      hi.iCtrlId = GetDlgCtrlID(target->hwnd);
      hi.hItemHandle = target->hwnd;
      hi.MousePos = p;
      SendToWnd(target, WM_HELP, 0, reinterpret_cast<LPARAM>(&hi));
      return;
    }
    if (eat) return;
    // Double clicks: the same button on the same window within the time and the square.
    UiGuard g;
    InputState& s = In();
    const DWORD now = GetTickCount();
    auto& last = s.lastClick;
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. The distance may be up to half the system's double-click size in each direction.
    const bool dbl = last.valid && last.button == msg && last.hwnd == target->hwnd && now - last.time <= kDoubleClickMs &&
                     std::abs(p.x - last.pt.x) <= Metric(SM_CXDOUBLECLK) / 2 &&
                     std::abs(p.y - last.pt.y) <= Metric(SM_CYDOUBLECLK) / 2;
    if (dbl) {
      // Forgetting the click makes a third quick press start a new pair instead of a second double
      // click.
      last.valid = false;
      // The double-click message lies two above the press for each of the four buttons, so one
      // offset serves them all. In the client area the class has to ask for it with CS_DBLCLKS;
      // elsewhere it comes regardless.
      if (ht != HTCLIENT || (target->cls->style & CS_DBLCLKS)) msg += WM_LBUTTONDBLCLK - WM_LBUTTONDOWN;
    } else {
      last.valid = true;
      last.button = msg;
      last.hwnd = target->hwnd;
      last.time = now;
      last.pt = p;
    }
  }
  if (target->dead) return;
  const DWORD qs = msg == WM_MOUSEMOVE ? QS_MOUSEMOVE : QS_MOUSEBUTTON;
  if (ht == HTCLIENT) {
    POINT c;
    {
      UiGuard g;
      c = ClientOrigin(target.get());
    }
    // Client messages carry the point relative to the client area. The casts to WORD keep the low
    // 16 bits, so a captured window gets negative coordinates in two's complement.
    PostToWnd(*target, msg, keys, MAKELPARAM(WORD(p.x - c.x), WORD(p.y - c.y)), qs, p);
  } else {
    // Non-client messages carry the hit code in the low word instead of the key flags. For the X
    // buttons the high word still has to tell which one it was.
    const WPARAM x = (msg == WM_XBUTTONDOWN || msg == WM_XBUTTONUP || msg == WM_XBUTTONDBLCLK) ? (extra & 0xFFFF0000) : 0;
    // The non-client messages are numbered in the same order as the client ones, so a fixed shift
    // converts them: WM_LBUTTONDOWN, one above WM_MOUSEMOVE, becomes WM_NCLBUTTONDOWN. Their
    // coordinates stay those of the screen.
    PostToWnd(*target, msg - WM_MOUSEMOVE + WM_NCMOUSEMOVE, WPARAM(ht) | x, MAKELPARAM(WORD(p.x), WORD(p.y)), qs, p);
  }
}

}  // namespace

POINT CursorPos() { return LoadCursorPos(); }

// Takes no lock, so the caller must hold the window lock, and the parent links below w must still
// be in place for InTree to find focus or capture in a descendant. No messages are sent.
void ForgetWindow(Wnd* w) {
  InputState& s = In();
  if (InTree(s.focus, w)) s.focus = nullptr;
  if (s.active == w->hwnd) s.active = nullptr;
  if (InTree(s.capture, w)) s.capture = nullptr;
  if (s.lastClick.hwnd == w->hwnd) s.lastClick.valid = false;
  Caret& c = CurrentUi().caret;
  // The caret counts as not drawn from here on, so nobody tries to invert it back in a window that
  // is going away.
  if (c.hwnd && InTree(c.hwnd, w)) c.drawn = false;
}

// Makes w the active window, or none if w is null. State and stacking change first under the lock;
// then the old and the new window are told without it. Returns false when a window procedure
// activated something else in between.
bool Activate(const WndPtr& w, int cause) {
  CheckUnlocked("Activate");
  HWND prev;
  {
    UiGuard g;
    InputState& s = In();
    prev = s.active;
    const HWND now = w && !w->dead ? w->hwnd : nullptr;
    // Activating the active window again sends nothing and doesn't restack.
    if (prev == now) return true;
    s.active = now;
    if (w && !w->dead) {
      if (w->parent == Desktop()) {
        auto& v = Desktop()->children;
        auto it = std::find(v.begin(), v.end(), w);
        if (it != v.end()) {  // to the top of its band
          v.erase(it);
          // Topmost windows form the front part of the list. Activating B in [T1, T2, A, B], where
          // the Ts are topmost, gives [T1, T2, B, A]; a topmost window goes to the very front.
          auto at = (w->exStyle & WS_EX_TOPMOST)
                        ? v.begin()
                        : std::find_if(v.begin(), v.end(), [](const WndPtr& x) { return !(x->exStyle & WS_EX_TOPMOST); });
          v.insert(at, w);
          LiftOwned(w.get());
          NoteScreenChange();
        }
      }
      // The owner remembers the popup used last; DefSetCursor brings it forward when a disabled
      // window is clicked.
      if (WndPtr o = Live(w->owner)) o->lastActivePopup = w->hwnd;
    }
  }
  WndPtr old = Live(prev);
  if (old) {
    SendToWnd(old, WM_NCACTIVATE, FALSE, reinterpret_cast<LPARAM>(w ? w->hwnd : nullptr));
    if (!old->dead)
      SendToWnd(old, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, (old->style & WS_MINIMIZE) ? 1 : 0),
                reinterpret_cast<LPARAM>(w ? w->hwnd : nullptr));
  }
  if (w && !w->dead) {
    {
      UiGuard g;
      // If the old window's procedure has activated another window, that call has sent its own
      // messages, and continuing here would announce an activation that no longer holds.
      if (In().active != w->hwnd) return false;  // changed by the messages
    }
    SendToWnd(w, WM_NCACTIVATE, TRUE, reinterpret_cast<LPARAM>(prev));
    if (!w->dead)
      SendToWnd(w, WM_ACTIVATE, MAKEWPARAM(cause, (w->style & WS_MINIMIZE) ? 1 : 0), reinterpret_cast<LPARAM>(prev));
  } else {
    // Nothing is active: the focus goes too.
    HWND focus;
    {
      UiGuard g;
      focus = In().focus;
    }
    // SetFocus takes the window lock itself and sends WM_KILLFOCUS, so it is called after the
    // guard has ended.
    if (focus) SetFocus(nullptr);
  }
  return true;
}

// Updates the thread's own key table when it takes a message from its queue. GetKeyState thereby
// matches the message being handled, even if more input has arrived since.
void NoteRetrievedInput(const MSG& m) {
  UiGuard g;
  BYTE* k = CurrentUi().keys;
  const UINT msg = m.message;
  if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN || msg == WM_KEYUP || msg == WM_SYSKEYUP) {
    // A packet carries a character and not a key, so there is no key state to change.
    if (m.wParam == VK_PACKET) return;
    const bool down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
    const bool extended = (m.lParam >> 24) & 1;
    UINT vk = UINT(m.wParam) & 0xFF;
    // Key messages name just the generic Shift, and the right one has no extended bit, so it is
    // recognised by its scan code 0x36.
    if (vk == VK_SHIFT && ((m.lParam >> 16) & 0xFF) == 0x36) vk = VK_RSHIFT;
    SetKey(k, vk, down, extended);
    return;
  }
  auto button = [&](int vk, bool down) { SetKey(k, UINT(vk), down, false); };
  if (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) {
    // Wheel messages keep the distance in the high word, so just the low word holds flags.
    const WPARAM keys = msg == WM_MOUSEWHEEL || msg == WM_MOUSEHWHEEL ? LOWORD(m.wParam) : m.wParam;
    // All five buttons are set from the flags, not only the one the message is about. This
    // corrects the table when a press or release went to another thread.
    button(VK_LBUTTON, keys & MK_LBUTTON);
    button(VK_RBUTTON, keys & MK_RBUTTON);
    button(VK_MBUTTON, keys & MK_MBUTTON);
    button(VK_XBUTTON1, keys & MK_XBUTTON1);
    button(VK_XBUTTON2, keys & MK_XBUTTON2);
    // Set only on a difference, since button() passes the generic key, which stands for the left
    // side. Otherwise a mouse move with the right Shift held would mark the left one as pressed
    // too.
    if (bool(keys & MK_SHIFT) != Down(k, VK_SHIFT)) button(VK_SHIFT, keys & MK_SHIFT);
    if (bool(keys & MK_CONTROL) != Down(k, VK_CONTROL)) button(VK_CONTROL, keys & MK_CONTROL);
    return;
  }
  // Here wParam holds the hit code and no flags, so the state follows from the message itself.
  switch (msg) {
    case WM_NCLBUTTONDOWN: case WM_NCLBUTTONDBLCLK: button(VK_LBUTTON, true); break;
    case WM_NCLBUTTONUP: button(VK_LBUTTON, false); break;
    case WM_NCRBUTTONDOWN: case WM_NCRBUTTONDBLCLK: button(VK_RBUTTON, true); break;
    case WM_NCRBUTTONUP: button(VK_RBUTTON, false); break;
    case WM_NCMBUTTONDOWN: case WM_NCMBUTTONDBLCLK: button(VK_MBUTTON, true); break;
    case WM_NCMBUTTONUP: button(VK_MBUTTON, false); break;
    default: break;
  }
}

// Splits the table's scan code into its low byte and the extended flag: VK_LEFT, 0xE04B, gives
// 0x4B and true. A key that isn't in the table gives 0 and false.
UINT ScanCodeOf(UINT vk, bool* extended) {
  const KeyInfo* k = ByVk(vk);
  if (!k) {
    *extended = false;
    return 0;
  }
  *extended = (k->scan & 0xE000) == 0xE000;
  return k->scan & 0xFF;
}

// The character a key types with the given key table, or 0 if it types none.
WCHAR CharOf(UINT vk, const BYTE* keys) {
  const bool shift = Down(keys, VK_SHIFT), ctrl = Down(keys, VK_CONTROL), alt = Down(keys, VK_MENU);
  const bool caps = keys[VK_CAPITAL] & 1, numlock = keys[VK_NUMLOCK] & 1;
  if (ctrl && alt) return 0;  // the US layout has no AltGr characters
  if (ctrl) {
    // Ctrl with a letter gives the control characters 1 to 26: Ctrl+A is 1, Ctrl+Z is 26. Shift
    // makes no difference here.
    if (vk >= 'A' && vk <= 'Z') return WCHAR(vk - 'A' + 1);
    switch (vk) {
      case VK_OEM_4: return 0x1B;
      case VK_OEM_5: return 0x1C;
      case VK_OEM_6: return 0x1D;
      case VK_BACK: return 0x7F;
      case VK_RETURN: return 0x0A;
      case VK_SPACE: return ' ';
      case VK_ESCAPE: return 0x1B;
      case VK_CANCEL: return 0x03;
      default: return 0;
    }
  }
  // Without Num Lock the digits and the point of the numeric pad type nothing. They are handled
  // before the table, which lists their characters unconditionally.
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return numlock ? WCHAR('0' + vk - VK_NUMPAD0) : 0;
  if (vk == VK_DECIMAL) return numlock ? '.' : 0;
  const KeyInfo* k = ByVk(vk);
  if (!k || !k->plain) return 0;
  bool upper = shift;
  // Caps Lock affects letters only and cancels against Shift: with both, the A key types 'a',
  // while the 1 key with Caps Lock alone still types '1'.
  if (vk >= 'A' && vk <= 'Z' && caps) upper = !upper;
  return upper ? k->shifted : k->plain;
}

LRESULT DefSetCursor(const WndPtr& w, WPARAM wp, LPARAM lp) {
  // The hit code is signed: HTERROR is negative and would not compare equal as an unsigned word.
  const short ht = short(LOWORD(lp));
  const UINT msg = HIWORD(lp);
  WndPtr parent;
  HCURSOR cursor;
  {
    UiGuard g;
    if (IsChildWnd(w.get())) parent = Live(w->parent->hwnd);
    cursor = w->cls->cursor;
  }
  // The parent is asked first and may set a cursor for its children by answering nonzero. As its
  // own default handling does the same, the question climbs up the chain of child windows.
  if (parent && SendToWnd(parent, WM_SETCURSOR, wp, lp)) return TRUE;
  if (ht == HTERROR) {
    // Just a press beeps and brings the popup forward; moving over the disabled window is silent.
    if (IsButtonDown(msg)) {
      MessageBeep(0);
      // The window that keeps this one disabled comes forward.
      HWND popup = GetLastActivePopup(w->hwnd);
      WndPtr p = popup != w->hwnd ? Live(popup) : nullptr;
      if (p) Activate(p, WA_ACTIVE);
    }
    return TRUE;
  }
  // The class cursor applies to the client area. A class without one leaves the current cursor
  // alone.
  if (ht == HTCLIENT && cursor) {
    SetCursor(cursor);
    return TRUE;
  }
  return FALSE;
}

void CaretHideFor(Wnd* w) {
  Caret& c = CurrentUi().caret;
  if (!c.drawn || !c.hwnd) return;
  WndPtr cw = Live(c.hwnd);
  if (!cw) return;
  // A caret matters to w only if both belong to the same top-level window; otherwise it may stay
  // on the screen.
  if (TopOf(cw.get()) != TopOf(w)) return;
  CaretErase(c);
  t_caretSuspended = true;
}

// The counterpart of CaretHideFor on the same thread. Clearing the flag first makes a second call
// do nothing.
void CaretRestore() {
  if (!t_caretSuspended) return;
  t_caretSuspended = false;
  CaretDraw(CurrentUi().caret);
}

// ---- injected input ------------------------------------------------------------------------------------------
void InputMouseMove(POINT p) {
  CheckUnlocked("mouse input");
  {
    UiGuard g;
    InputState& s = In();
    const RECT area = s.clipped ? s.clip : VirtualScreen();
    // The right and bottom edges lie outside the area, hence the - 1. std::max keeps the upper
    // bound from falling below the lower one, which std::clamp doesn't allow.
    p.x = std::clamp<LONG>(p.x, area.left, std::max(area.left, area.right - 1));
    p.y = std::clamp<LONG>(p.y, area.top, std::max(area.top, area.bottom - 1));
    // A move that ends at the same point, such as one pushed against the edge, produces no
    // message.
    if (p.x == LoadCursorPos().x && p.y == LoadCursorPos().y) return;
    StoreCursorPos(p);
  }
  // While a scroll bar is being dragged it gets the pointer directly, and no window sees a mouse
  // move.
  if (ScrollBarTracking()) {
    ScrollBarTrack(p, false);
    return;
  }
  RouteMouse(WM_MOUSEMOVE, 0, p);
}

void InputButton(UINT vk, bool down) {
  CheckUnlocked("mouse input");
  UINT msg;
  WPARAM extra = 0;
  switch (vk) {
    case VK_LBUTTON: msg = down ? WM_LBUTTONDOWN : WM_LBUTTONUP; break;
    case VK_RBUTTON: msg = down ? WM_RBUTTONDOWN : WM_RBUTTONUP; break;
    case VK_MBUTTON: msg = down ? WM_MBUTTONDOWN : WM_MBUTTONUP; break;
    case VK_XBUTTON1:
    case VK_XBUTTON2:
      msg = down ? WM_XBUTTONDOWN : WM_XBUTTONUP;
      // Both X buttons share their messages; the high word of wParam tells them apart.
      extra = WPARAM(vk == VK_XBUTTON1 ? XBUTTON1 : XBUTTON2) << 16;
      break;
    default: return;
  }
  {
    UiGuard g;
    // Must come before the routing, which reads the flags from this table: a press then includes
    // its own MK_ flag, and a release no longer does.
    SetKey(In().async, vk, down, false);
  }
  const POINT p = LoadCursorPos();
  if (ScrollBarTracking()) {
    // Releasing the left button ends the drag. Other buttons are swallowed during it, though their
    // state has been recorded above.
    if (vk == VK_LBUTTON && !down) ScrollBarTrack(p, true);
    return;
  }
  RouteMouse(msg, extra, p);
}

void InputWheel(int delta, bool horizontal) {
  CheckUnlocked("wheel input");
  WndPtr target;
  WPARAM keys;
  {
    UiGuard g;
    InputState& s = In();
    // The wheel goes to the window with the focus, or else to the active one, not to the one under
    // the pointer. With neither the event is dropped.
    target = Live(s.focus);
    if (!target) target = Live(s.active);
    keys = MouseKeys(s.async);
  }
  if (!target) return;
  const POINT p = LoadCursorPos();
  // The distance is signed and travels in the high word: -120 is stored as 0xFF88. The point is in
  // screen coordinates.
  PostToWnd(*target, horizontal ? WM_MOUSEHWHEEL : WM_MOUSEWHEEL, MAKEWPARAM(WORD(keys), WORD(short(delta))),
            MAKELPARAM(WORD(p.x), WORD(p.y)), QS_MOUSEBUTTON, p);
}

void InputKey(UINT vk, bool down, WCHAR packet) {
  CheckUnlocked("key input");
  vk &= 0xFF;
  WndPtr target;
  bool sys, wasDown, alt, extended = false;
  UINT scan = 0;
  {
    UiGuard g;
    InputState& s = In();
    if (vk != VK_PACKET) {
      scan = ScanCodeOf(vk, &extended);
      // Read before SetKey changes it: this becomes bit 30 of lParam and tells a repeated press
      // from the first one.
      wasDown = Down(s.async, int(vk));
      SetKey(s.async, vk, down, extended);
    } else {
      wasDown = false;
    }
    // Read after the update, so the press of Alt itself already counts as "with Alt" and its
    // release doesn't.
    alt = Down(s.async, VK_MENU);
    target = Live(s.focus);
    const bool focused = target != nullptr;
    if (!target) target = Live(s.active);
    // System messages are used when no window has the focus, for F10 and Alt themselves, and for
    // keys pressed with Alt but without Ctrl.
    sys = !focused || vk == VK_F10 || vk == VK_MENU || vk == VK_LMENU || vk == VK_RMENU ||
          (alt && !Down(s.async, VK_CONTROL));
  }
  if (!target) return;
  // Messages name the generic Shift, Ctrl and Alt.
  UINT msgVk = vk;
  if (vk == VK_LSHIFT || vk == VK_RSHIFT) msgVk = VK_SHIFT;
  if (vk == VK_LCONTROL || vk == VK_RCONTROL) msgVk = VK_CONTROL;
  if (vk == VK_LMENU || vk == VK_RMENU) msgVk = VK_MENU;
  LPARAM lp;
  if (vk == VK_PACKET) {
    lp = 1 | LPARAM(DWORD(packet) << 16);  // the character rides in the high word
  } else {
    // A repeat count of 1 and the scan code in bits 16 to 23, then flags: 24 extended, 29 Alt, 30
    // was down, 31 released. Releasing A, scan code 0x1E, gives 0xC01E0001.
    DWORD v = 1 | (scan & 0xFF) << 16;
    if (extended) v |= 1u << 24;
    if (alt) v |= 1u << 29;
    if (wasDown) v |= 1u << 30;
    if (!down) v |= 1u << 31 | 1u << 30;
    lp = LPARAM(v);
  }
  const UINT msg = down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
  PostToWnd(*target, msg, msgVk, lp, QS_KEY, LoadCursorPos());
}

}  // namespace qkui

using namespace qkui;

// ---- focus, activation, capture --------------------------------------------------------------------------------
QKPLAT_API HWND SetFocus(HWND hWnd) {
  // Moves the focus in three stages: check the window, activate its top-level window if needed,
  // then swap the handle and tell both windows. Between the stages window procedures run, so the
  // state is read again each time. A null handle takes the focus away.
  CheckUnlocked("SetFocus");
  WndPtr w;
  HWND prev;
  WndPtr top;
  {
    UiGuard g;
    prev = In().focus;
    if (hWnd) {
      w = GetWnd(hWnd);
      if (!w) return nullptr;
      // A minimized or disabled window refuses the focus for itself and for what lies inside it,
      // so the ancestors are checked as well.
      for (Wnd* c = w.get(); c && !IsRoot(c); c = c->parent)
        if (c->style & (WS_MINIMIZE | WS_DISABLED)) return nullptr;
      if (IsRoot(w.get())) return nullptr;
      if (prev == hWnd) return prev;
      Wnd* t = TopOf(w.get());
      // The focus belongs into the active window, so a top-level window that isn't active is
      // remembered here and activated once the lock is released.
      if (t->hwnd != In().active && t->parent == Desktop()) top = Live(t->hwnd);
    }
  }
  if (top) {
    Activate(top, WA_ACTIVE);
    if (w && w->dead) return nullptr;
  }
  WndPtr old;
  {
    UiGuard g;
    // The messages of the activation may have moved the focus already, so the previous owner is
    // determined anew.
    prev = In().focus;
    if (prev == hWnd) return prev;
    In().focus = hWnd;
    old = Live(prev);
  }
  if (old) SendToWnd(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
  {
    UiGuard g;
    // If the loser of the focus has passed it on, that call has notified the window concerned, and
    // WM_SETFOCUS for this one would be out of date.
    if (In().focus != hWnd) return prev;  // changed by the message
  }
  if (w && !w->dead) SendToWnd(w, WM_SETFOCUS, reinterpret_cast<WPARAM>(prev), 0);
  return prev;
}

QKPLAT_API HWND GetFocus(void) {
  UiGuard g;
  WndPtr w = Live(In().focus);
  // The focus is kept for the whole process, but a thread sees it only if the window is its own.
  // GetActiveWindow and GetCapture answer in the same way.
  return w && w->tid == GetCurrentThreadId() ? w->hwnd : nullptr;
}

QKPLAT_API HWND SetActiveWindow(HWND hWnd) {
  CheckUnlocked("SetActiveWindow");
  WndPtr w;
  HWND prev;
  {
    UiGuard g;
    prev = In().active;
    if (hWnd) {
      w = GetWnd(hWnd);
      if (!w) return nullptr;
      // Only top-level windows can be active; a child is refused here, while SetForegroundWindow
      // goes to its top-level window instead.
      if (IsChildWnd(w.get()) || IsRoot(w.get()) || w->parent != Desktop()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
    }
  }
  // A null handle leaves no window active. The return value is the window that was active before,
  // even if a message changed the outcome.
  Activate(w, WA_ACTIVE);
  return prev;
}

QKPLAT_API HWND GetActiveWindow(void) {
  UiGuard g;
  WndPtr w = Live(In().active);
  return w && w->tid == GetCurrentThreadId() ? w->hwnd : nullptr;
}

QKPLAT_API BOOL SetForegroundWindow(HWND hWnd) {
  WndPtr w;
  {
    UiGuard g;
    w = GetWnd(hWnd);
    if (!w) return FALSE;
    Wnd* t = TopOf(w.get());
    if (t->parent != Desktop()) return FALSE;
    // A child stands for its top-level window, so that is the one that gets activated.
    w = Live(t->hwnd);
  }
  return Activate(w, WA_ACTIVE) ? TRUE : FALSE;
}

QKPLAT_API HWND GetForegroundWindow(void) {
  UiGuard g;
  // Unlike GetActiveWindow, this reports the active window whichever thread owns it.
  WndPtr w = Live(In().active);
  return w ? w->hwnd : nullptr;
}

QKPLAT_API HWND SetCapture(HWND hWnd) {
  CheckUnlocked("SetCapture");
  WndPtr old;
  HWND prev;
  {
    UiGuard g;
    WndPtr w = GetWnd(hWnd);
    if (!w) return nullptr;
    prev = In().capture;
    In().capture = hWnd;
    // Capturing again for the same window sends no WM_CAPTURECHANGED. Otherwise the loser is told
    // after the new owner is in place, and outside the lock.
    if (prev != hWnd) old = Live(prev);
  }
  if (old) SendToWnd(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hWnd));
  return prev;
}

QKPLAT_API BOOL ReleaseCapture(void) {
  CheckUnlocked("ReleaseCapture");
  WndPtr old;
  {
    UiGuard g;
    old = Live(In().capture);
    // Cleared before the message goes out, so a window that asks for the capture while handling
    // WM_CAPTURECHANGED finds none. Without a capture the call still succeeds.
    In().capture = nullptr;
  }
  if (old) SendToWnd(old, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

QKPLAT_API HWND GetCapture(void) {
  UiGuard g;
  WndPtr w = Live(In().capture);
  return w && w->tid == GetCurrentThreadId() ? w->hwnd : nullptr;
}

// ---- cursor -------------------------------------------------------------------------------------------------------
QKPLAT_API BOOL GetCursorPos(LPPOINT lpPoint) {
  if (!lpPoint) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpPoint = LoadCursorPos();
  return TRUE;
}

QKPLAT_API BOOL SetCursorPos(int X, int Y) {
  // Takes the same way as a real move, so the point is confined to the clip area and the window
  // beneath gets its mouse message.
  InputMouseMove(POINT{X, Y});
  return TRUE;
}

QKPLAT_API BOOL ClipCursor(const RECT* lpRect) {
  POINT p;
  {
    UiGuard g;
    InputState& s = In();
    if (lpRect) {
      RECT vs = VirtualScreen(), r;
      // A rectangle that misses the screen, or is empty, shrinks to the one pixel at its upper
      // left corner, so the stored area has at least one pixel.
      if (!IntersectRect(&r, lpRect, &vs)) r = RECT{lpRect->left, lpRect->top, lpRect->left + 1, lpRect->top + 1};
      s.clip = r;
      s.clipped = true;
    } else {
      s.clipped = false;
    }
    p = LoadCursorPos();
  }
  // Called after the guard has ended, because it checks that the window lock is free. If the
  // pointer is inside already, nothing happens.
  InputMouseMove(p);  // into the new area
  return TRUE;
}

QKPLAT_API BOOL GetClipCursor(LPRECT lpRect) {
  if (!lpRect) return FALSE;
  UiGuard g;
  *lpRect = In().clipped ? In().clip : VirtualScreen();
  return TRUE;
}

QKPLAT_API HCURSOR SetCursor(HCURSOR hCursor) {
  HCURSOR prev;
  {
    UiGuard g;
    prev = In().cursor;
    In().cursor = hCursor;
  }
  // The backend is told outside the lock, and only on a change, so WM_SETCURSOR on every mouse
  // move costs little.
  if (prev != hCursor) TheBackend().SetCursorImage(hCursor);
  return prev;
}

QKPLAT_API HCURSOR GetCursor(void) {
  UiGuard g;
  return In().cursor;
}

QKPLAT_API UINT GetDoubleClickTime(void) { return kDoubleClickMs; }

// ---- keyboard ----------------------------------------------------------------------------------------------------
QKPLAT_API SHORT GetKeyState(int nVirtKey) {
  UiGuard g;
  // The state as of the last message this thread retrieved. Bit 15 of the result means down, which
  // makes it negative; bit 0 is the toggle state.
  const BYTE k = CurrentUi().keys[nVirtKey & 0xFF];
  return SHORT(((k & 0x80) ? 0x8000 : 0) | (k & 1));
}

QKPLAT_API SHORT GetAsyncKeyState(int vKey) {
  UiGuard g;
  // The state at this moment, ahead of messages still in the queue. Only the down bit is reported,
  // not the toggle bit kept in the table.
  return (In().async[vKey & 0xFF] & 0x80) ? SHORT(0x8000) : 0;
}

QKPLAT_API BOOL GetKeyboardState(LPBYTE lpKeyState) {
  if (!lpKeyState) return FALSE;
  UiGuard g;
  std::memcpy(lpKeyState, CurrentUi().keys, 256);
  return TRUE;
}

QKPLAT_API BOOL SetKeyboardState(LPBYTE lpKeyState) {
  if (!lpKeyState) return FALSE;
  UiGuard g;
  // Replaces only the calling thread's table. What GetAsyncKeyState reports and what other threads
  // see stays the same.
  std::memcpy(CurrentUi().keys, lpKeyState, 256);
  return TRUE;
}

QKPLAT_API UINT MapVirtualKeyW(UINT uCode, UINT uMapType) {
  switch (uMapType) {
    case MAPVK_VK_TO_VSC:
    case MAPVK_VK_TO_VSC_EX: {
      if (uCode == VK_SHIFT) uCode = VK_LSHIFT;
      if (uCode == VK_CONTROL) uCode = VK_LCONTROL;
      if (uCode == VK_MENU) uCode = VK_LMENU;
      const KeyInfo* k = ByVk(uCode);
      if (!k) return 0;
      // The plain form drops the 0xE0 prefix: the left arrow gives 0x4B, and 0xE04B in the
      // extended form.
      return uMapType == MAPVK_VK_TO_VSC ? (k->scan & 0xFF) : k->scan;
    }
    case MAPVK_VSC_TO_VK:
    case MAPVK_VSC_TO_VK_EX: {
      const bool ex = uMapType == MAPVK_VSC_TO_VK_EX;
      // Only the extended form looks at a prefix, so the tests for 0xE01D and 0xE038 below can't
      // match in the plain one.
      const WORD scan = WORD(ex ? uCode : (uCode & 0xFF));
      // The modifiers are answered before the table search: the extended form names the side, the
      // plain one the generic key.
      if (scan == 0x2A) return ex ? VK_LSHIFT : VK_SHIFT;
      if (scan == 0x36) return ex ? VK_RSHIFT : VK_SHIFT;
      if (scan == 0x1D) return ex ? VK_LCONTROL : VK_CONTROL;
      if (scan == 0x38) return ex ? VK_LMENU : VK_MENU;
      if (scan == 0xE01D) return VK_RCONTROL;
      if (scan == 0xE038) return VK_RMENU;
      // The numeric pad without Num Lock: the keys it doubles.
      static const struct { WORD scan; UINT vk; } pad[] = {{0x47, VK_HOME}, {0x48, VK_UP}, {0x49, VK_PRIOR},
                                                           {0x4B, VK_LEFT}, {0x4D, VK_RIGHT}, {0x4F, VK_END},
                                                           {0x50, VK_DOWN}, {0x51, VK_NEXT}, {0x52, VK_INSERT},
                                                           {0x53, VK_DELETE}, {0x4C, VK_CLEAR}, {0x45, VK_NUMLOCK}};
      // Searched before the table, which would give the digits: 0x47 is VK_HOME here and not
      // VK_NUMPAD7, and 0x45 is VK_NUMLOCK and not VK_PAUSE.
      for (auto& e : pad)
        if (e.scan == scan) return e.vk;
      const KeyInfo* k = ByScan(scan);
      return k ? k->vk : 0;
    }
    case MAPVK_VK_TO_CHAR: {
      if (uCode >= VK_NUMPAD0 && uCode <= VK_NUMPAD9) return '0' + (uCode - VK_NUMPAD0);
      if (uCode == VK_DECIMAL) return '.';
      const KeyInfo* k = ByVk(uCode);
      if (!k || !k->plain) return 0;
      // Letters come back as capitals, although the table's unshifted character is the small one.
      return (uCode >= 'A' && uCode <= 'Z') ? uCode : k->plain;
    }
    default: return 0;
  }
}

QKPLAT_API int GetKeyNameTextW(LONG lParam, LPWSTR lpString, int cchSize) {
  if (!lpString || cchSize <= 0) return 0;
  lpString[0] = 0;
  const WORD scan = WORD((lParam >> 16) & 0xFF);
  const bool ext = (lParam >> 24) & 1, dontCare = (lParam >> 25) & 1;
  const char16_t* name = nullptr;
  if (ext) {
    // An extended key is looked up with its prefix first. Most of those entries have no name, so
    // the plain entry's extName follows: the left arrow is found as "Left" beside "Num 4".
    if (const KeyInfo* k = ByScan(WORD(0xE000 | scan)); k && k->name) name = k->name;
    if (!name)
      if (const KeyInfo* k = ByScan(scan); k && k->extName) name = k->extName;
  } else if (const KeyInfo* k = ByScan(scan); k && k->name) {
    name = k->name;
  }
  if (!name) return 0;
  std::u16string n = name;
  // With the "don't care" bit the caller doesn't want the sides told apart, so the right-hand
  // names lose their prefix.
  if (dontCare) {
    if (n == u"Right Ctrl") n = u"Ctrl";
    if (n == u"Right Alt") n = u"Alt";
    if (n == u"Right Shift") n = u"Shift";
  }
  // A name that doesn't fit is cut, leaving room for the terminating zero, which the returned
  // length doesn't count.
  const int len = std::min<int>(int(n.size()), cchSize - 1);
  std::memcpy(lpString, n.data(), size_t(len) * sizeof(WCHAR));
  lpString[len] = 0;
  return len;
}

// ---- carets ---------------------------------------------------------------------------------------------------------
QKPLAT_API BOOL CreateCaret(HWND hWnd, HBITMAP hBitmap, int nWidth, int nHeight) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w) return FALSE;
  // The caret is part of the calling thread's state, so a window of another thread can't have it.
  if (w->tid != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Caret& c = CurrentUi().caret;
  // The old caret is erased while its position, size and bitmap are still known; after the reset
  // it could no longer be inverted back.
  CaretErase(c);
  c = Caret();
  c.hwnd = hWnd;
  c.bitmap = hBitmap;
  if (hBitmap && hBitmap != reinterpret_cast<HBITMAP>(1)) {
    BITMAP bm = {};
    if (!GetObjectW(hBitmap, sizeof(bm), &bm)) {
      // A failure here leaves the thread with no caret at all, since the previous one is gone by
      // now.
      c = Caret();
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // A real bitmap determines the size, and the given width and height are ignored. For the other
    // kinds, sizes of zero or less become the border width or height.
    nWidth = bm.bmWidth;
    nHeight = bm.bmHeight;
  }
  c.width = nWidth > 0 ? nWidth : Metric(SM_CXBORDER);
  c.height = nHeight > 0 ? nHeight : Metric(SM_CYBORDER);
  return TRUE;
}

QKPLAT_API BOOL DestroyCaret(void) {
  UiGuard g;
  Caret& c = CurrentUi().caret;
  if (!c.hwnd) return FALSE;
  CaretErase(c);
  c = Caret();
  return TRUE;
}

QKPLAT_API BOOL ShowCaret(HWND hWnd) {
  UiGuard g;
  Caret& c = CurrentUi().caret;
  // A null window means the caret of this thread, whichever window has it. A caret that isn't
  // hidden has nothing to undo, which counts as failure.
  if (!c.hwnd || (hWnd && hWnd != c.hwnd) || c.hidden == 0) return FALSE;
  // Hiding is counted: after two calls of HideCaret the caret comes back with the second
  // ShowCaret.
  if (--c.hidden == 0) CaretDraw(c);
  return TRUE;
}

QKPLAT_API BOOL HideCaret(HWND hWnd) {
  UiGuard g;
  Caret& c = CurrentUi().caret;
  if (!c.hwnd || (hWnd && hWnd != c.hwnd)) return FALSE;
  // Erases on the step from 0 to 1 only; further calls just raise the count.
  if (c.hidden++ == 0) CaretErase(c);
  return TRUE;
}

QKPLAT_API BOOL SetCaretPos(int X, int Y) {
  UiGuard g;
  Caret& c = CurrentUi().caret;
  if (!c.hwnd) return FALSE;
  const bool was = c.drawn;
  // Has to happen before the position changes, because erasing inverts the pixels at c.pos.
  CaretErase(c);
  c.pos = POINT{X, Y};
  if (was) CaretDraw(c);
  return TRUE;
}

QKPLAT_API BOOL GetCaretPos(LPPOINT lpPoint) {
  if (!lpPoint) return FALSE;
  UiGuard g;
  Caret& c = CurrentUi().caret;
  if (!c.hwnd) return FALSE;
  *lpPoint = c.pos;
  return TRUE;
}

QKPLAT_API UINT GetCaretBlinkTime(void) { return INFINITE; }  // carets do not blink

// ---- test input -----------------------------------------------------------------------------------------------------
QKPLAT_API void QkUi_MouseMove(int x, int y) { InputMouseMove(POINT{x, y}); }
QKPLAT_API void QkUi_Button(UINT vk, BOOL down) { InputButton(vk, down != 0); }
QKPLAT_API void QkUi_Wheel(int delta, BOOL horizontal) { InputWheel(delta, horizontal != 0); }
QKPLAT_API void QkUi_Key(UINT vk, BOOL down) { InputKey(vk, down != 0); }

QKPLAT_API void QkUi_Type(LPCWSTR text) {
  if (!text) return;
  for (const WCHAR* p = text; *p; ++p) {
    UINT vk;
    bool shift;
    if (KeyOfChar(*p, &vk, &shift)) {
      bool caps;
      {
        UiGuard g;
        caps = In().async[VK_CAPITAL] & 1;
      }
      // With Caps Lock on, letters need the opposite of the usual Shift: 'a' is typed with it and
      // 'A' without.
      if (vk >= 'A' && vk <= 'Z' && caps) shift = !shift;
      if (shift) {
        InputKey(VK_SHIFT, true);
        // The queue is pumped after each event, so that the window handles one step before the
        // next changes the key state.
        QkUi_PumpIdle();
      }
      InputKey(vk, true);
      QkUi_PumpIdle();
      InputKey(vk, false);
      QkUi_PumpIdle();
      if (shift) {
        InputKey(VK_SHIFT, false);
        QkUi_PumpIdle();
      }
    } else {
      // A character without a key on the US layout is sent as a packet that carries it. This goes
      // by UTF-16 units, so a surrogate pair arrives as two packets.
      InputKey(VK_PACKET, true, *p);
      QkUi_PumpIdle();
      InputKey(VK_PACKET, false, *p);
      QkUi_PumpIdle();
    }
  }
}

QKPLAT_API BOOL QkUi_Click(HWND hwnd, int x, int y, UINT vk) {
  POINT p = {x, y};
  if (!ClientToScreen(hwnd, &p)) return FALSE;
  // Button events take place at the stored pointer position, so the pointer has to be moved there
  // first. As with a real mouse, the click reaches whatever window is at that point.
  InputMouseMove(p);
  QkUi_PumpIdle();
  InputButton(vk, true);
  QkUi_PumpIdle();
  InputButton(vk, false);
  QkUi_PumpIdle();
  return TRUE;
}

QKPLAT_API BOOL QkUi_ClickItem(HWND dlg, int id) {
  HWND item = GetDlgItem(dlg, id);
  RECT r;
  if (!item || !GetClientRect(item, &r)) return FALSE;
  return QkUi_Click(item, (r.left + r.right) / 2, (r.top + r.bottom) / 2, VK_LBUTTON);
}

QKPLAT_API BOOL QkUi_Drag(HWND hwnd, int x0, int y0, int x1, int y1) {
  POINT a = {x0, y0}, b = {x1, y1};
  // Both ends are converted before the drag starts, so a window that moves along with the pointer
  // doesn't bend the path.
  if (!ClientToScreen(hwnd, &a) || !ClientToScreen(hwnd, &b)) return FALSE;
  InputMouseMove(a);
  QkUi_PumpIdle();
  InputButton(VK_LBUTTON, true);
  QkUi_PumpIdle();
  for (int i = 1; i <= 4; ++i) {
    // Four equal steps, so the target sees moves in between and not just a jump: from 10 to 50
    // they are 20, 30, 40 and 50.
    InputMouseMove(POINT{a.x + (b.x - a.x) * i / 4, a.y + (b.y - a.y) * i / 4});
    QkUi_PumpIdle();
  }
  InputButton(VK_LBUTTON, false);
  QkUi_PumpIdle();
  return TRUE;
}

QKPLAT_API int QkUi_TakeBeeps(UINT* lastType) {
  UiGuard g;
  const UINT all = QkPlat_GetMessageBeepCount(lastType);
  // The process's count isn't reset; the number since the last call is a difference, which stays
  // right in unsigned arithmetic even if the count wraps.
  const int n = int(all - In().beepsTaken);
  In().beepsTaken = all;
  return n;
}

QKPLAT_API void QkUi_ResetInput(void) {
  CheckUnlocked("QkUi_ResetInput");
  // A scroll bar drag is ended first and outside the lock, as it would otherwise keep taking the
  // mouse events that follow.
  ScrollBarCancel();
  {
    UiGuard g;
    InputState& s = In();
    std::memset(s.async, 0, sizeof(s.async));
    std::memset(CurrentUi().keys, 0, sizeof(CurrentUi().keys));
    s.clipped = false;
    // The capture is dropped silently, without WM_CAPTURECHANGED. Focus and active window stay as
    // they are, and only the calling thread's key table is cleared beside the shared one.
    s.capture = nullptr;
    s.lastClick.valid = false;
    s.cursor = nullptr;
    StoreCursorPos(POINT{0, 0});
  }
}
