/*
 * Implements an edit-like control that records a keyboard shortcut, and the text routines that
 * spell a shortcut out. HkProc allocates one record per window and keeps it in the window's user
 * data; Hotkey2Inst_Init fills a caller's record for a windowless instance instead. Key messages
 * go to HkKeystroke, which builds a proposal, may let the owner change or reject it, stores the
 * result, sends QKHKN_CHANGE and repaints. HkDraw gets its text from Hotkey2_GetKeyName and
 * records the text width that places the caret. Owner callbacks can destroy the window, so each
 * send is followed by a check before the record is touched again.
 */
#include "ui/toolkit/qkhotkey.h"

#include <cstring>

#include "base/qkformat.h"
#include "base/qkresource.h"
#include "qkkernel_strings.h"
#include "ui/toolkit/qkuitoolkit.h"
#include "ui/toolkit/qkxptheme.h"

namespace {

constexpr int kHkText = 260;

// The named keys: 46000 + virtual key in the kernel's string table.
struct HkName {
  WORD vk;
  // The table holds the address of the string identifier; the text itself is fetched by HkKeyName
  // at each lookup.
  QKLANGSTRINGID* text;
};
// Digits, letters, function keys and the punctuation keys are absent here, because HkKeyName
// handles them by range once this table has no match.
const HkName kHkNames[] = {
    {0x03, &QKLS_KEY_03}, {0x08, &QKLS_KEY_08}, {0x09, &QKLS_KEY_09}, {0x0C, &QKLS_KEY_0C}, {0x0D, &QKLS_KEY_0D},
    {0x13, &QKLS_KEY_13}, {0x14, &QKLS_KEY_14}, {0x1B, &QKLS_KEY_1B}, {0x20, &QKLS_KEY_20}, {0x21, &QKLS_KEY_21},
    {0x22, &QKLS_KEY_22}, {0x23, &QKLS_KEY_23}, {0x24, &QKLS_KEY_24}, {0x25, &QKLS_KEY_25}, {0x26, &QKLS_KEY_26},
    {0x27, &QKLS_KEY_27}, {0x28, &QKLS_KEY_28}, {0x29, &QKLS_KEY_29}, {0x2A, &QKLS_KEY_2A}, {0x2B, &QKLS_KEY_2B},
    {0x2C, &QKLS_KEY_2C}, {0x2D, &QKLS_KEY_2D}, {0x2E, &QKLS_KEY_2E}, {0x2F, &QKLS_KEY_2F}, {0x5B, &QKLS_KEY_5B},
    {0x5C, &QKLS_KEY_5C}, {0x5D, &QKLS_KEY_5D}, {0x5F, &QKLS_KEY_5F}, {0x60, &QKLS_KEY_60}, {0x61, &QKLS_KEY_61},
    {0x62, &QKLS_KEY_62}, {0x63, &QKLS_KEY_63}, {0x64, &QKLS_KEY_64}, {0x65, &QKLS_KEY_65}, {0x66, &QKLS_KEY_66},
    {0x67, &QKLS_KEY_67}, {0x68, &QKLS_KEY_68}, {0x69, &QKLS_KEY_69}, {0x6A, &QKLS_KEY_6A}, {0x6B, &QKLS_KEY_6B},
    {0x6C, &QKLS_KEY_6C}, {0x6D, &QKLS_KEY_6D}, {0x6E, &QKLS_KEY_6E}, {0x6F, &QKLS_KEY_6F}, {0x90, &QKLS_KEY_90},
    {0x91, &QKLS_KEY_91}, {0xA6, &QKLS_KEY_A6}, {0xA7, &QKLS_KEY_A7}, {0xA8, &QKLS_KEY_A8}, {0xA9, &QKLS_KEY_A9},
    {0xAA, &QKLS_KEY_AA}, {0xAB, &QKLS_KEY_AB}, {0xAC, &QKLS_KEY_AC}, {0xAD, &QKLS_KEY_AD}, {0xAE, &QKLS_KEY_AE},
    {0xAF, &QKLS_KEY_AF}, {0xB0, &QKLS_KEY_B0}, {0xB1, &QKLS_KEY_B1}, {0xB2, &QKLS_KEY_B2}, {0xB3, &QKLS_KEY_B3},
    {0xB4, &QKLS_KEY_B4}, {0xB5, &QKLS_KEY_B5}, {0xB6, &QKLS_KEY_B6}, {0xB7, &QKLS_KEY_B7}};

// Appends a text to buf (n characters so far, room for cap including the terminator).
void HkAppend(WCHAR* buf, int cap, int& n, LPCWSTR text) {
  // Stopping at cap - 1 keeps the last place for the terminator: with cap 5 and n 3, one more
  // character fits and the zero goes to index 4. A null text appends nothing, and n stays the true
  // length, so calls can be chained.
  for (LPCWSTR p = text; p && *p && n < cap - 1; ++p) buf[n++] = *p;
  buf[n] = 0;
}

// The character of a key whose meaning follows the keyboard layout, else the fixed one.
void HkLayoutKey(WCHAR* out, int cap, UINT vk) {
  // MapVirtualKeyW sets the top bit of its result for a dead key; the mask drops it, so that a
  // dead key still yields its accent character.
  const UINT ch = MapVirtualKeyW(vk, MAPVK_VK_TO_CHAR) & 0xFFFFu;
  if (ch >= 0x20 && ch != 0x7F) {
    out[0] = (WCHAR)ch;
    out[1] = 0;
    return;
  }
  // Without a printable character the keyboard driver's key name is tried. GetKeyNameTextW expects
  // the lParam of a key message, where the scan code starts at bit 16.
  if (const UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) {
    WCHAR name[60];
    if (GetKeyNameTextW((LONG)(scan << 16), name, 60) > 0) {
      int n = 0;
      out[0] = 0;
      HkAppend(out, cap, n, name);
      return;
    }
  }
  // The last resort when the layout gives neither a character nor a name. It has an entry for
  // every key code that HkKeyName sends here.
  static const struct {
    WORD vk;
    WCHAR ch;
  } kFixed[] = {{0xBA, u';'}, {0xBB, u'='}, {0xBC, u','}, {0xBD, u'-'}, {0xBE, u'.'}, {0xBF, u'/'},
                {0xC0, u'`'}, {0xDB, u'['}, {0xDC, u'\\'}, {0xDD, u']'}, {0xDE, u'\''}};
  out[0] = 0;
  for (const auto& f : kFixed)
    if (f.vk == vk) {
      out[0] = f.ch;
      out[1] = 0;
    }
}

// The key's name alone (no modifiers).
void HkKeyName(WCHAR* out, int cap, UINT vk) {
  // Emptied first, so that key 0 (no key) gives an empty name and a modifiers-only shortcut shows
  // just its modifiers.
  out[0] = 0;
  if (vk == 0) return;
  for (const HkName& n : kHkNames)
    if (n.vk == vk) {
      int len = 0;
      HkAppend(out, cap, len, qk::KernelString(*n.text));
      return;
    }
  // In this range the virtual-key codes of digits and letters equal their character codes, so 0x41
  // prints as "A".
  if (vk >= 0x30 && vk <= 0x5A) {
    QkCchPrintF(out, (UINT)cap, nullptr, u"%c", (int)vk);
  } else if (vk >= 0x70 && vk <= 0x87) {
    // F1 is 0x70, so subtracting 0x6F gives the number to print: 0x70 becomes 1 and 0x87 becomes
    // 24.
    QkCchPrintF(out, (UINT)cap, nullptr, qk::KernelString(QKLS_KEY_FN), vk - 0x6F);
  } else if ((vk >= 0xBA && vk <= 0xC0) || (vk >= 0xDB && vk <= 0xDE)) {
    HkLayoutKey(out, cap, vk);
  } else {
    QkCchPrintF(out, (UINT)cap, nullptr, qk::KernelString(QKLS_KEY_VK), vk);
  }
}

// Null until WM_CREATE has stored the record and again once WM_DESTROY has cleared it; HkProc and
// HkGone rely on both.
tQKHOTKEY2INST* HkRecord(HWND hwnd) {
  return reinterpret_cast<tQKHOTKEY2INST*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// For a windowless instance r->hwnd is the owner itself. HkInit therefore stores the owner in
// notify, or its messages would go to the owner's parent.
HWND HkTarget(const tQKHOTKEY2INST* r) { return r->notify ? r->notify : GetParent(r->hwnd); }

bool HkDown(int vk) { return (GetKeyState(vk) & 0x8000) != 0; }

// The shortcut's modifiers with Shift, Ctrl and Alt as they are held now.
WORD HkCurrentModifiers(const tQKHOTKEY2INST* r) {
  // Bits outside QKHK_MODIFIERS survive, and the three modifier bits are rebuilt from the
  // keyboard: 0x14 with only Shift held becomes 0x12.
  WORD m = (WORD)(r->hotkey.modifiers & ~QKHK_MODIFIERS);
  if (HkDown(VK_SHIFT)) m |= QKHK_SHIFT;
  if (HkDown(VK_CONTROL)) m |= QKHK_CTRL;
  if (HkDown(VK_MENU)) m |= QKHK_ALT;
  return m;
}

void HkRepaint(const tQKHOTKEY2INST* r) {
  if (r->state & QKHKF_NOREPAINT) return;
  InvalidateRect(r->hwnd, &r->rect, FALSE);
  // Painting at once matters for the flash in HkKeystroke, which sleeps between its repaints and
  // handles no messages meanwhile. A windowless instance waits for its owner's next paint.
  if (!(r->state & QKHKF_WINDOWLESS)) UpdateWindow(r->hwnd);
}

// Uses the width stored by the last HkDraw, so it belongs after a draw whenever the text has
// changed. The 2 pixels match the inset at which the text is drawn.
void HkPlaceCaret(const tQKHOTKEY2INST* r) { SetCaretPos(r->rect.left + 2 + r->textWidth, r->rect.top + 2); }

// The owner may destroy a hot-key window while it handles a notification or command: the record
// is freed then and the caller stops at once. (A windowless instance lives in its host's memory.)
bool HkGone(HWND hwnd, const tQKHOTKEY2INST* r, bool windowless) {
  // The record pointer is compared but not followed, since it may already be freed. Comparing it
  // as well catches a window handle that now belongs to another window.
  return !windowless && (!IsWindow(hwnd) || HkRecord(hwnd) != r);
}

// Each returns false when the control's window was destroyed meanwhile.
bool HkCommand(const tQKHOTKEY2INST* r, int code) {
  // Both values are copied before the send, because r may no longer exist when SendMessageW
  // returns.
  const HWND hwnd = r->hwnd;
  const bool windowless = (r->state & QKHKF_WINDOWLESS) != 0;
  SendMessageW(HkTarget(r), WM_COMMAND, MAKEWPARAM(r->id, code), (LPARAM)hwnd);
  return !HkGone(hwnd, r, windowless);
}

bool HkNotifyFocus(const tQKHOTKEY2INST* r, bool gained) {
  if (r->state & QKHKF_WINDOWLESS) {
    if (r->state & QKHKF_FOCUSCOMMAND) HkCommand(r, gained ? QKHKN_SETFOCUS : QKHKN_KILLFOCUS);
    return true;
  }
  const HWND hwnd = r->hwnd;
  NMHDR nm = {};
  nm.hwndFrom = hwnd;
  nm.idFrom = r->id;
  nm.code = gained ? NM_SETFOCUS : NM_KILLFOCUS;
  SendMessageW(HkTarget(r), WM_NOTIFY, (WPARAM)r->id, (LPARAM)&nm);
  return !HkGone(hwnd, r, false);
}

// Initialisation from a creation record; window is the control's window, or the owner of a
// windowless instance.
void HkInit(tQKHOTKEY2INST* r, HWND window, const CREATESTRUCTW* cs) {
  r->style = (DWORD)cs->style;
  r->hwnd = window;
  // The shortcut, text width and tick are not set by this function, so the record must arrive
  // zeroed: HkProc allocates it with LPTR, and callers of Hotkey2Inst_Init clear it themselves.
  r->state = 0;
  if (cs->style & WS_DISABLED) r->state |= QKHKF_DISABLED;
  // Hotkey2Inst_Init passes the owner both as window and as parent, which is how an instance
  // without a window of its own is told apart.
  if (window == cs->hwndParent) r->state |= QKHKF_WINDOWLESS;
  if (cs->style & QKHKS_CHORDS) r->state |= QKHKF_CHORDS;
  if (cs->style & QKHKS_ASKOWNER) r->state |= QKHKF_ASKOWNER;
  if (cs->style & QKHKS_FOCUSCOMMAND) r->state |= QKHKF_FOCUSCOMMAND;
  if (cs->style & QKHKS_NOREPAINT) r->state |= QKHKF_NOREPAINT;
  // In the creation data of a child window the menu field carries the control identifier.
  r->id = (UINT)(UINT_PTR)cs->hMenu;
  r->notify = cs->hwndParent != GetParent(window) ? cs->hwndParent : nullptr;
  if (r->state & QKHKF_WINDOWLESS)
    r->rect = RECT{0, 0, cs->cx, cs->cy};
  else
    GetClientRect(window, &r->rect);
  r->font = nullptr;
  r->dlgCode = DLGC_WANTARROWS | DLGC_WANTCHARS;
  r->createParam = cs->lpCreateParams;
  r->timeout = 10000;
}

// Lets HkKeystroke drop keystrokes that change nothing; the unused member does not count as a
// difference.
bool HkSame(const _qkhotkey& a, const _qkhotkey& b) {
  return a.key == b.key && a.key2 == b.key2 && a.modifiers == b.modifiers;
}

// The keystroke rules: a proposal, the owner's say, then the change.
void HkKeystroke(tQKHOTKEY2INST* r, UINT vk, bool down) {
  _qkhotkey proposed = r->hotkey;
  const WORD current = HkCurrentModifiers(r);
  if (vk >= VK_SHIFT && vk <= VK_MENU) {
    // Once a key is recorded, releasing a modifier must not alter the shortcut. Only pressing one
    // while no recorded key is held starts a new shortcut. For Ctrl+K, letting go of Ctrl ends
    // here and Ctrl+K stays. While no key is recorded, presses and releases both update the
    // modifiers shown.
    if (r->hotkey.key != 0 && !(down && !(r->state & (QKHKF_KEYDOWN | QKHKF_KEY2DOWN)))) return;
    proposed.key = proposed.key2 = 0;
    proposed.modifiers = current;
    r->state &= ~(QKHKF_KEYDOWN | QKHKF_KEY2DOWN | QKHKF_FRESH);
  } else if (down) {
    const bool bare = !HkDown(VK_SHIFT) && !HkDown(VK_CONTROL) && !HkDown(VK_MENU);
    // Backspace alone edits the shortcut: the first press removes the second key of a chord, the
    // next one the first key and its modifiers. With no key recorded, or with a modifier held, it
    // is recorded like other keys.
    if (vk == VK_BACK && r->hotkey.key && !(r->state & QKHKF_KEYDOWN) && bare) {
      if (proposed.key2) {
        proposed.key2 = 0;
      } else {
        proposed.key = 0;
        proposed.modifiers = 0;
      }
    } else if ((r->state & QKHKF_CHORDS) && !(r->state & QKHKF_FRESH) && r->hotkey.key && !r->hotkey.key2 &&
               GetTickCount() - r->tick <= r->timeout) {
      // The modifiers stay those of the first key. With chords enabled, Ctrl+K, released, then C
      // within the time-out gives key K, key2 C and the Ctrl bit. The unsigned tick difference in
      // the condition stays right when GetTickCount wraps.
      proposed.key2 = (WORD)vk;
      r->state |= QKHKF_KEY2DOWN;
    } else {
      proposed.key = (WORD)vk;
      proposed.key2 = 0;
      proposed.modifiers = current;
      r->state |= QKHKF_KEYDOWN;
      // Clearing the fresh flag is what allows the next key to become the second of a chord. After
      // the focus arrives the flag is set, so the first key replaces the old shortcut instead of
      // extending it.
      r->state &= ~(QKHKF_KEY2DOWN | QKHKF_FRESH);
      r->tick = GetTickCount();
    }
  } else {
    // A release leaves the proposal equal to the current shortcut. Unless the owner rewrites or
    // rejects it, the function then ends at the HkSame test without a QKHKN_CHANGE.
    if (vk == r->hotkey.key) r->state &= ~QKHKF_KEYDOWN;
    if (vk == r->hotkey.key2) r->state &= ~QKHKF_KEY2DOWN;
  }

  bool accepted = true;
  // The owner is asked about releases too, not just about presses that change something.
  if (r->state & QKHKF_ASKOWNER) {
    tQKHOTKEY2NOTIFY nm = {};
    nm.hdr.hwndFrom = r->hwnd;
    nm.hdr.idFrom = r->id;
    nm.hdr.code = (UINT)QKHKN_CHANGING;
    nm.key = proposed.key;
    nm.key2 = proposed.key2;
    nm.modifiers = proposed.modifiers;
    nm.flags = QKHKCF_ACCEPT;
    const HWND hwnd = r->hwnd;
    const bool windowless = (r->state & QKHKF_WINDOWLESS) != 0;
    SendMessageW(HkTarget(r), WM_NOTIFY, (WPARAM)r->id, (LPARAM)&nm);
    if (HkGone(hwnd, r, windowless)) return;
    proposed.key = nm.key;
    proposed.key2 = nm.key2;
    proposed.modifiers = nm.modifiers;
    accepted = (nm.flags & QKHKCF_ACCEPT) != 0;
    // A rejected key is never stored, so its release would not match the recorded keys and its
    // flag would stay set, blocking Backspace and new modifiers. A flag therefore survives only if
    // the recorded key is really held.
    if (!accepted) {
      if (!(r->hotkey.key && HkDown(r->hotkey.key))) r->state &= ~QKHKF_KEYDOWN;
      if (!(r->hotkey.key2 && HkDown(r->hotkey.key2))) r->state &= ~QKHKF_KEY2DOWN;
    }
    // The proposal is shown by putting it into the record for a moment, and the former shortcut
    // comes back afterwards. Three rounds of 150 + 100 ms hold the thread for about 750 ms,
    // whether or not the change was accepted.
    if (nm.flags & QKHKCF_FLASH) {
      const _qkhotkey kept = r->hotkey;
      HideCaret(r->hwnd);
      for (int i = 0; i < 3; ++i) {
        r->hotkey = proposed;
        HkRepaint(r);
        Sleep(150);
        r->hotkey = _qkhotkey{};
        HkRepaint(r);
        Sleep(100);
      }
      r->hotkey = kept;
      ShowCaret(r->hwnd);
    }
  }
  if (accepted) {
    if (HkSame(proposed, r->hotkey)) return;
    r->hotkey.key = proposed.key;
    r->hotkey.key2 = proposed.key2;
    r->hotkey.modifiers = proposed.modifiers;
  } else {
    // A rejection does not bring back the earlier shortcut: the keys are cleared, the modifiers
    // held now remain, and the owner still gets QKHKN_CHANGE.
    r->hotkey.key = r->hotkey.key2 = 0;
    r->hotkey.modifiers = current;
  }
  if (HkCommand(r, QKHKN_CHANGE)) HkRepaint(r);
}

// Draws the shortcut into dc at rc (the record's rectangle moved to where the DC wants it).
void HkDraw(tQKHOTKEY2INST* r, HDC dc, const RECT& rc) {
  SetBkColor(dc, GetSysColor(COLOR_WINDOW));
  // The background colour is set before the owner is asked, so the owner can override it in its
  // WM_CTLCOLOREDIT handler. A null answer falls back to the system's window brush.
  HBRUSH brush = (HBRUSH)SendMessageW(HkTarget(r), WM_CTLCOLOREDIT, (WPARAM)dc, (LPARAM)r->hwnd);
  FillRect(dc, &rc, brush ? brush : GetSysColorBrush(COLOR_WINDOW));
  WCHAR text[kHkText];
  const int n = Hotkey2_GetKeyName(text, kHkText, r->hotkey.key, r->hotkey.key2, r->hotkey.modifiers);
  HGDIOBJ oldFont = SelectObject(dc, r->font ? r->font : QkGetUIFont(100));
  SIZE extent = {};
  GetTextExtentPoint32W(dc, text, n, &extent);
  r->textWidth = extent.cx + 1;
  const tXPTHEME* xp = XPTheme_GetDefault();
  // The themed path needs the active theme, its edit handle and both drawing functions; if one is
  // missing, the plain text output fills the background and draws the text in one call.
  if (xp && xp->active && xp->hTheme[QKXPTHEME_EDIT] && xp->DrawThemeBackground && xp->DrawThemeText) {
    xp->DrawThemeBackground(xp->hTheme[QKXPTHEME_EDIT], dc, 1, 1, &rc, nullptr);
    RECT tr = rc;
    tr.left += 2;
    tr.top += 2;
    xp->DrawThemeText(xp->hTheme[QKXPTHEME_EDIT], dc, 1, 1, text, n, DT_NOPREFIX, 0, &tr);
  } else {
    ExtTextOutW(dc, rc.left + 2, rc.top + 2, ETO_OPAQUE | ETO_CLIPPED, &rc, text, (UINT)n, nullptr);
  }
  SelectObject(dc, oldFont);
}

void HkPaint(HWND hwnd, tQKHOTKEY2INST* r) {
  PAINTSTRUCT ps;
  HDC windowDc = BeginPaint(hwnd, &ps);
  if (!windowDc) return;
  const int w = r->rect.right - r->rect.left, h = r->rect.bottom - r->rect.top;
  HDC mem = w > 0 && h > 0 ? CreateCompatibleDC(windowDc) : nullptr;
  HBITMAP bits = mem ? CreateCompatibleBitmap(windowDc, w, h) : nullptr;
  // Drawing off screen avoids flicker. The bitmap starts at 0,0, so the rectangle is moved there
  // and shifted back by the copy; if the DC or the bitmap could not be made, the control draws
  // straight to the window.
  if (mem && bits) {
    HGDIOBJ old = SelectObject(mem, bits);
    HkDraw(r, mem, RECT{0, 0, w, h});
    BitBlt(windowDc, r->rect.left, r->rect.top, w, h, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
  } else {
    HkDraw(r, windowDc, r->rect);
  }
  if (bits) DeleteObject(bits);
  if (mem) DeleteDC(mem);
  // Must follow HkDraw, which has just measured the new text.
  if (r->state & QKHKF_FOCUS) HkPlaceCaret(r);
  EndPaint(hwnd, &ps);
}

LRESULT HkDialogCode(const tQKHOTKEY2INST* r, const MSG* msg) {
  LRESULT code = r->dlgCode;
  if (!msg) return code;
  if (msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) {
    // With Ctrl or Alt shown and no key yet, the next key is claimed whatever it is, so the dialog
    // does not act on it. Shift does not count here, so Shift+Tab still leaves the control unless
    // QKHKS_WANTTAB is set.
    const bool chordStart = (r->hotkey.modifiers & (QKHK_CTRL | QKHK_ALT)) && !r->hotkey.key;
    const WPARAM vk = msg->wParam;
    if (chordStart || (vk == VK_TAB && (r->style & QKHKS_WANTTAB)) ||
        (vk == VK_ESCAPE && (r->style & QKHKS_WANTESCAPE)) || (vk == VK_RETURN && (r->style & QKHKS_WANTRETURN)))
      code |= DLGC_WANTALLKEYS;
  } else if ((msg->message == WM_SYSKEYDOWN || msg->message == WM_SYSKEYUP) && (r->style & QKHKS_WANTSYSKEYS)) {
    code |= DLGC_WANTALLKEYS;
  }
  return code;
}

LRESULT CALLBACK HkProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE) {
    auto* r = static_cast<tQKHOTKEY2INST*>(LocalAlloc(LPTR, sizeof(tQKHOTKEY2INST)));
    if (!r) return -1;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, (LONG_PTR)r);
    HkInit(r, hwnd, reinterpret_cast<const CREATESTRUCTW*>(lp));
    if (!XPTheme_GetDefault()) XPTheme_Initialize(qk::XPThemeDefaultRecord(), hwnd, 1);
    return 0;
  }
  tQKHOTKEY2INST* r = HkRecord(hwnd);
  if (!r) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      // Cleared before the record is freed: messages that still arrive then go to DefWindowProcW,
      // and HkGone sees that the record has gone.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      LocalFree(r);
      return 0;
    case WM_CANCELMODE: return 0;
    case WM_SIZE: GetClientRect(hwnd, &r->rect); return 0;
    case WM_SETFOCUS:
      r->state |= QKHKF_FOCUS;
      if (!HkNotifyFocus(r, true)) return 0;
      r->state |= QKHKF_FRESH;
      r->state &= ~(QKHKF_KEYDOWN | QKHKF_KEY2DOWN);
      // The caret is 4 pixels shorter than the control, which leaves the same 2-pixel inset above
      // and below.
      CreateCaret(hwnd, nullptr, 1, r->rect.bottom - r->rect.top - 4);
      HkPlaceCaret(r);
      ShowCaret(hwnd);
      return 0;
    case WM_KILLFOCUS:
      r->state &= ~QKHKF_FOCUS;
      if (!HkNotifyFocus(r, false)) {
        DestroyCaret();
        return 0;
      }
      DestroyCaret();
      r->state &= ~(QKHKF_KEYDOWN | QKHKF_KEY2DOWN);
      // Modifiers without a key are no shortcut, so a half-entered one is dropped when the focus
      // leaves, without telling the owner.
      if (!r->hotkey.key) {
        r->hotkey.modifiers = 0;
        HkRepaint(r);
      }
      return 0;
    case WM_ENABLE:
      if (wp)
        r->state &= ~QKHKF_DISABLED;
      else
        r->state |= QKHKF_DISABLED;
      HkRepaint(r);
      return 0;
    case WM_PAINT: HkPaint(hwnd, r); return 0;
    // The handle is stored but never deleted here, so the font must outlive its use by the
    // control.
    case WM_SETFONT: r->font = (HFONT)wp; return 0;
    case WM_GETFONT: return (LRESULT)r->font;
    case WM_GETDLGCODE: return HkDialogCode(r, reinterpret_cast<const MSG*>(lp));
    case WM_KEYDOWN:
    // System keys end here as well and do not reach DefWindowProcW, so Alt combinations can be
    // recorded instead of opening a menu.
    case WM_SYSKEYDOWN: HkKeystroke(r, (UINT)wp, true); return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP: HkKeystroke(r, (UINT)wp, false); return 0;
    case WM_LBUTTONDOWN: SetFocus(hwnd); return 0;
    case WM_THEMECHANGED: XPTheme_Handle_WM_THEMECHANGED(XPTheme_GetDefault(), hwnd); return 0;
    case QKHKM_GETHOTKEY:
      if (auto* out = reinterpret_cast<_qkhotkey*>(lp)) {
        out->key = r->hotkey.key;
        out->key2 = r->hotkey.key2;
        out->modifiers = r->hotkey.modifiers;
      }
      return r->hotkey.key;
    case QKHKM_SETHOTKEY:
      if (const auto* in = reinterpret_cast<const _qkhotkey*>(lp)) {
        // Setting the shortcut from the host sends no QKHKN_CHANGE; that command reports
        // keystrokes only.
        r->hotkey.key = in->key;
        r->hotkey.key2 = in->key2;
        r->hotkey.modifiers = (WORD)(in->modifiers & QKHK_MODIFIERS);
        HkRepaint(r);
      }
      return r->hotkey.key;
    default:
      if (msg >= WM_USER && msg <= 0x7FFF) return 0;
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

QK_API BOOL Hotkey2Class_Initialize(HINSTANCE instance, LPCWSTR className) {
  WNDCLASSW existing = {};
  // An existing class counts as success, so repeated calls do not fail on a second registration.
  if (GetClassInfoW(instance, className, &existing)) return TRUE;
  WNDCLASSW wc = {};
  wc.style = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = HkProc;
  wc.hInstance = instance;
  wc.hCursor = QkLoadCursor(nullptr, IDC_IBEAM);
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = className;
  return RegisterClassW(&wc) != 0;
}

QK_API BOOL Hotkey2Class_Terminate(HINSTANCE instance, LPCWSTR className) {
  // Windows refuses this while a window of the class still exists, so the controls must be
  // destroyed first.
  return UnregisterClassW(className, instance);
}

QK_API BOOL Hotkey2Inst_Init(tQKHOTKEY2INST* inst, DWORD style, const RECT* rect, HWND owner, UINT id,
                             LPVOID createParam) {
  if (!inst) return FALSE;
  CREATESTRUCTW cs = {};
  cs.lpCreateParams = createParam;
  cs.hMenu = (HMENU)(UINT_PTR)id;
  cs.hwndParent = owner;
  if (rect) {
    cs.x = rect->left;
    cs.y = rect->top;
    cs.cx = rect->right - rect->left;
    cs.cy = rect->bottom - rect->top;
  }
  cs.style = (LONG)style;
  HkInit(inst, owner, &cs);
  return TRUE;
}

QK_API LPWSTR Hotkey2_GetKeyDescription(LPWSTR buffer, int size, UINT key, UINT modifiers) {
  if (!buffer || size <= 0) return buffer;
  WCHAR text[kHkText];
  int n = 0;
  text[0] = 0;
  if (modifiers & QKHK_CTRL) HkAppend(text, kHkText, n, qk::KernelString(QKLS_KEY_CTRL));
  if (modifiers & QKHK_ALT) HkAppend(text, kHkText, n, qk::KernelString(QKLS_KEY_ALT));
  if (modifiers & QKHK_SHIFT) HkAppend(text, kHkText, n, qk::KernelString(QKLS_KEY_SHIFT));
  WCHAR name[80];
  HkKeyName(name, 80, key);
  HkAppend(text, kHkText, n, name);
  int m = 0;
  buffer[0] = 0;
  HkAppend(buffer, size, m, text);
  return buffer;
}

QK_API int Hotkey2_GetKeyName(LPWSTR buffer, int size, UINT key, UINT key2, UINT modifiers) {
  if (!buffer || size <= 0) return 0;
  Hotkey2_GetKeyDescription(buffer, size, key, modifiers);
  int n = (int)std::char_traits<char16_t>::length(buffer);
  // The separator is added only when it fits whole together with the terminator; the second name
  // is then cut to the space left. With n 7 and size 12, ", " and two characters of the name fit.
  if (key2 && size > n + 2) {
    WCHAR second[80];
    HkKeyName(second, 80, key2);
    HkAppend(buffer, size, n, u", ");
    HkAppend(buffer, size, n, second);
  }
  return n;
}
