// The dialog manager: dialogs made from templates, their default procedure, modal runs through
// the modal loop, dialog units, and keyboard navigation (IsDialogMessageW).
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/winsys.h"
#include "platform/modules/winmodule.h"
#include "platform/ui/user/dlg_internal.h"
#include "platform/ui/user/dlg_template.h"
#include "platform/ui/user/modal.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// Builds dialogs from parsed templates, runs them modally or modelessly, and moves the focus among
// their controls by keyboard. CreateFromTemplate enters one DlgInfo per dialog in a map keyed by
// window, and WM_NCDESTROY takes it out; having an entry is what makes a window a dialog here.
// DefDlgProcW offers a message to the application's procedure first and to DefDialogHandling when
// that passes. For a modal run, EndDialog records the result and hides the window, while
// RunDialog, waiting in RunModal, notices the flag and destroys it. The shared pointer keeps the
// record readable after the window is gone.
struct DlgInfo {
  HFONT font = nullptr;
  // True while font is the one made from the template; it is then deleted at WM_NCDESTROY or when
  // WM_SETFONT brings another.
  bool ownFont = false;
  int bx = 0, by = 0;  // base units
  // The default button's id, or 0 for none. It stays the same while the default look moves with
  // the focus.
  WORD defId = 0;
  // Set by EndDialog, possibly as early as WM_INITDIALOG, in which case the dialog is not shown at
  // all.
  bool ended = false;
  INT_PTR result = 0;
  // The control that had the focus when the dialog was last deactivated or hidden. It may have
  // been destroyed since, so RestoreFocus checks it before use.
  HWND focusSave = nullptr;
  HWND ownerDisabled = nullptr;  // the owner a modal run disabled (enabled again by EndDialog)
};
using DlgPtr = std::shared_ptr<DlgInfo>;

// Guards the map. The mutex is not recursive, and sending a message can run a dialog procedure
// that comes back to InfoOf, so it is held just for a lookup, insertion or removal. Neither it nor
// the map is ever deleted, so both stay usable while other statics are destroyed at exit.
std::mutex& DlgLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<HWND, DlgPtr>& Dialogs() {
  static auto* d = new std::map<HWND, DlgPtr>;
  return *d;
}

// Returns a shared reference, so a caller may go on using the record even if the dialog is
// destroyed by a message sent meanwhile. Null means the window is no dialog.
DlgPtr InfoOf(HWND dlg) {
  std::lock_guard<std::mutex> g(DlgLock());
  auto it = Dialogs().find(dlg);
  return it == Dialogs().end() ? nullptr : it->second;
}

// Asks a control what it is and which keys it wants. With a message the control can decide about
// that very key; without one it gives its general answer.
UINT ManagerDlgCode(HWND ctl, const MSG* msg = nullptr) {
  return UINT(SendMessageW(ctl, WM_GETDLGCODE, msg ? msg->wParam : 0, reinterpret_cast<LPARAM>(msg)));
}

bool Usable(HWND h) { return IsWindowVisible(h) && IsWindowEnabled(h); }

// The controls of a dialog in tab order: its children in z-order, and the controls inside children
// that are control parents (pages, nested dialogs) in place of those children.
void CollectControls(HWND parent, std::vector<HWND>* out) {
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    if ((GetWindowLongW(c, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) && (GetWindowLongW(c, GWL_STYLE) & WS_CHILD)) {
      // A hidden or disabled container drops out with all it holds. Plain controls are collected
      // whatever their state, so callers test Usable themselves.
      if (Usable(c)) CollectControls(c, out);
      continue;
    }
    out->push_back(c);
  }
}

std::vector<HWND> ControlsOf(HWND dlg) {
  std::vector<HWND> v;
  CollectControls(dlg, &v);
  return v;
}

// The two flags tell a push button that looks default from one that does not; other controls set
// neither.
bool IsPushButtonCode(UINT code) { return code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON); }

// The default push button follows the focus: a focused push button looks default; otherwise the
// dialog's default id does.
void UpdateDefaultButton(HWND dlg, HWND focus) {
  // With OK as the default id, moving the focus to Cancel gives Cancel the default style and OK
  // the plain one; moving on to an edit reverses both. Without a target, any button that looks
  // default loses that look.
  DlgPtr info = InfoOf(dlg);
  const WORD defId = info ? info->defId : 0;
  HWND target = nullptr;
  if (focus && IsPushButtonCode(ManagerDlgCode(focus))) target = focus;
  else if (defId) target = GetDlgItem(dlg, defId);
  for (HWND c : ControlsOf(dlg)) {
    const UINT code = ManagerDlgCode(c);
    if (!IsPushButtonCode(code)) continue;
    // The style is sent to a button only when its look has to change, which spares the others a
    // repaint.
    if (c == target && (code & DLGC_UNDEFPUSHBUTTON)) SendMessageW(c, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    if (c != target && (code & DLGC_DEFPUSHBUTTON)) SendMessageW(c, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
  }
}

// Folds case for a to z alone ('a' is 97, less 32 is 65, 'A'); other letters have to match
// exactly.
bool SameLetter(WCHAR a, WCHAR b) {
  auto up = [](WCHAR c) { return (c >= u'a' && c <= u'z') ? WCHAR(c - 32) : c; };
  return up(a) == up(b);
}

// A control whose text has the mnemonic, looked for after the focus, wrapping around.
HWND FindMnemonic(HWND dlg, HWND focus, WCHAR ch) {
  std::vector<HWND> all = ControlsOf(dlg);
  if (all.empty()) return nullptr;
  size_t start = 0;
  auto at = std::find(all.begin(), all.end(), focus);
  // The search begins just after the focus and reaches the focused control last: with four
  // controls and the focus on index 1 the order is 2, 3, 0, 1. Controls that share a letter are
  // thus visited in turn. A focus outside the list starts it at 0.
  if (at != all.end()) start = size_t(at - all.begin()) + 1;
  for (size_t k = 0; k < all.size(); ++k) {
    HWND c = all[(start + k) % all.size()];
    if (!Usable(c)) continue;
    WCHAR cls[16];
    GetClassNameW(c, cls, 16);
    // Such a label shows '&' as an ordinary character, so its text holds no mnemonic.
    if (lstrcmpiW(cls, u"Static") == 0 && (GetWindowLongW(c, GWL_STYLE) & SS_NOPREFIX)) continue;
    const WCHAR m = MnemonicOf(TextOf(c));
    if (m && SameLetter(m, ch)) return c;
  }
  return nullptr;
}

// A mnemonic chosen: a label passes the focus on to the control after it, a button is clicked.
bool ActivateMnemonic(HWND dlg, HWND focus, WCHAR ch) {
  // False tells IsDialogMessageW that no control has the letter, so that an Alt key can still
  // travel on to the window.
  HWND c = FindMnemonic(dlg, focus, ch);
  if (!c) return false;
  UINT code = ManagerDlgCode(c);
  if (code & DLGC_STATIC) {
    // The next control that is no label takes the focus.
    std::vector<HWND> all = ControlsOf(dlg);
    auto at = std::find(all.begin(), all.end(), c);
    // The walk goes from the label towards the end and does not wrap; hidden, disabled and further
    // label controls are passed over.
    for (auto it = at; it != all.end(); ++it) {
      if (*it == c || !Usable(*it) || (ManagerDlgCode(*it) & DLGC_STATIC)) continue;
      DialogFocus(dlg, *it);
      return true;
    }
    // The letter belonged to a label with nothing usable after it; it still counts as taken.
    return true;
  }
  if (IsPushButtonCode(code)) {
    SendMessageW(c, BM_CLICK, 0, 0);
    return true;
  }
  // Check boxes and radio buttons get the focus before their click; other controls just get the
  // focus.
  DialogFocus(dlg, c);
  if (code & DLGC_BUTTON) SendMessageW(c, BM_CLICK, 0, 0);
  return true;
}

void SaveFocus(HWND dlg) {
  HWND f = GetFocus();
  DlgPtr info = InfoOf(dlg);
  // When the focus is outside the dialog, the control saved earlier is kept.
  if (info && f && IsChild(dlg, f)) info->focusSave = f;
}

void RestoreFocus(HWND dlg) {
  DlgPtr info = InfoOf(dlg);
  HWND f = info ? info->focusSave : nullptr;
  // A control that is gone or has moved out of the dialog is replaced by the first tab stop.
  if (!f || !IsWindow(f) || !IsChild(dlg, f)) f = GetNextDlgTabItem(dlg, nullptr, FALSE);
  if (f && Usable(f)) DialogFocus(dlg, f);
}

// Messages whose answer a dialog procedure returns itself (not through DWLP_MSGRESULT).
bool DirectResult(UINT msg) {
  switch (msg) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    case WM_INITDIALOG: return true;
    default: return false;
  }
}

// The default handling of DefDlgProcW after the dialog procedure passed.
LRESULT DefDialogHandling(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ERASEBKGND: {
      HDC dc = reinterpret_cast<HDC>(wp);
      // Sent to the dialog itself, so the application's procedure sees it first and can supply the
      // background brush.
      HBRUSH br = reinterpret_cast<HBRUSH>(SendMessageW(dlg, WM_CTLCOLORDLG, wp, reinterpret_cast<LPARAM>(dlg)));
      if (!br) br = GetSysColorBrush(COLOR_3DFACE);
      RECT rc;
      GetClientRect(dlg, &rc);
      FillRect(dc, &rc, br);
      return 1;
    }
    case WM_SETFONT: {
      DlgPtr info = InfoOf(dlg);
      // CreateFromTemplate sends the template's own font through here too. The comparison leaves
      // that font owned; without it the font would be deleted while in use.
      if (info && info->font != reinterpret_cast<HFONT>(wp)) {
        // Another font: the one the template made is the dialog's to free.
        if (info->ownFont) DeleteObject(info->font);
        info->ownFont = false;
        info->font = reinterpret_cast<HFONT>(wp);
      }
      return DefWindowProcW(dlg, msg, wp, lp);
    }
    case WM_GETFONT: {
      DlgPtr info = InfoOf(dlg);
      return reinterpret_cast<LRESULT>(info ? info->font : nullptr);
    }
    case WM_CLOSE: {
      // As Esc: a Cancel command, unless the dialog's Cancel button is disabled.
      HWND cancel = GetDlgItem(dlg, IDCANCEL);
      if (cancel && !IsWindowEnabled(cancel)) {
        MessageBeep(0);
        return 0;
      }
      // Posted rather than sent, so the command is handled after WM_CLOSE has returned. A dialog
      // without a Cancel button gets the command all the same, with a null control.
      PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case WM_NEXTDLGCTL: {
      // A nonzero low word of lp makes wp the window to focus. Otherwise wp is a direction: 0 for
      // the next tab stop, anything else for the previous one.
      HWND target = LOWORD(lp) ? reinterpret_cast<HWND>(wp) : GetNextDlgTabItem(dlg, GetFocus(), wp != 0);
      if (target && IsChild(dlg, target)) DialogFocus(dlg, target);
      return 0;
    }
    case DM_GETDEFID: {
      DlgPtr info = InfoOf(dlg);
      // The high word marks a valid answer. A plain 0 means no default button, and
      // IsDialogMessageW then falls back to IDOK.
      return info && info->defId ? MAKELONG(info->defId, DC_HASDEFID) : 0;
    }
    case DM_SETDEFID: {
      DlgPtr info = InfoOf(dlg);
      if (!info) return FALSE;
      // Stored first, because UpdateDefaultButton reads the id from this same record. A push
      // button that has the focus keeps the default look for now.
      info->defId = WORD(wp);
      HWND f = GetFocus();
      UpdateDefaultButton(dlg, f && IsChild(dlg, f) && IsPushButtonCode(ManagerDlgCode(f)) ? f : nullptr);
      return TRUE;
    }
    case WM_ACTIVATE:
      // Returns without DefWindowProcW, which would put the focus on the dialog window itself
      // instead of on a control.
      if (LOWORD(wp) == WA_INACTIVE) SaveFocus(dlg);
      else RestoreFocus(dlg);
      return 0;
    case WM_SETFOCUS: RestoreFocus(dlg); return 0;
    case WM_SHOWWINDOW:
      if (!wp) SaveFocus(dlg);
      return DefWindowProcW(dlg, msg, wp, lp);
    case WM_NCDESTROY: {
      DlgPtr info;
      {
        // The entry is removed under the lock and worked on after its release, since EnableWindow
        // sends messages that may look up a dialog.
        std::lock_guard<std::mutex> g(DlgLock());
        auto it = Dialogs().find(dlg);
        if (it != Dialogs().end()) {
          info = it->second;
          Dialogs().erase(it);
        }
      }
      if (info && info->ownFont) DeleteObject(info->font);
      // Covers a modal dialog destroyed without EndDialog, whose owner would otherwise stay
      // disabled.
      if (info && info->ownerDisabled && IsWindow(info->ownerDisabled)) EnableWindow(info->ownerDisabled, TRUE);
      return DefWindowProcW(dlg, msg, wp, lp);
    }
    case WM_INITDIALOG: return 0;
    default: return DefWindowProcW(dlg, msg, wp, lp);
  }
}

// The font of a template: its face and size, the message font for size 0x7FFF.
HFONT TemplateFont(const DlgTemplate& t) {
  LOGFONTW lf = {};
  // This size selects the system's message font as a whole; the template's face, weight and italic
  // setting are not used.
  if (t.pointSize == 0x7FFF) {
    NONCLIENTMETRICSW ncm = {};
    ncm.cbSize = sizeof(ncm);
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(ncm), &ncm, 0);
    lf = ncm.lfMessageFont;
  } else {
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen) ReleaseDC(nullptr, screen);
    // A negative height asks for the character height rather than the cell height. 8 points at 96
    // dpi give 8 * 96 / 72 = 10.67, rounded to -11.
    lf.lfHeight = -MulDiv(t.pointSize, dpi, 72);
    lf.lfWeight = LONG(t.weight);
    lf.lfItalic = t.italic ? 1 : 0;
    lf.lfCharSet = t.charset;
    // Longer face names are cut to 31 characters; the zeroed LOGFONTW supplies the terminator.
    const size_t n = std::min<size_t>(t.face.size(), LF_FACESIZE - 1);
    std::memcpy(lf.lfFaceName, t.face.data(), n * sizeof(WCHAR));
  }
  return CreateFontIndirectW(&lf);
}

// A horizontal unit is a quarter of the base width, a vertical one an eighth of the base height,
// and MulDiv rounds to the nearest pixel. With base units 6 x 13, a button of 50 x 14 units
// becomes 75 x 23 pixels.
int ScaleX(int v, const DlgInfo& d) { return MulDiv(v, d.bx, 4); }
int ScaleY(int v, const DlgInfo& d) { return MulDiv(v, d.by, 8); }

// Places a top-level dialog: template coordinates relative to the owner's client area (screen
// coordinates with DS_ABSALIGN), centred in the work area with DS_CENTER.
POINT DialogOrigin(const DlgTemplate& t, HWND owner, DWORD style, const DlgInfo& d, const RECT& frame) {
  POINT p = {ScaleX(t.x, d), ScaleY(t.y, d)};
  // A child's position is already relative to its parent's client area, so it needs no conversion.
  if (style & WS_CHILD) return p;
  const int w = frame.right - frame.left, h = frame.bottom - frame.top;
  if (style & (DS_CENTER | DS_CENTERMOUSE)) {
    MONITORINFO mi = {};
    mi.cbSize = sizeof(mi);
    POINT cursor;
    GetCursorPos(&cursor);
    HMONITOR mon = (style & DS_CENTERMOUSE) ? MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY)
                   : owner                  ? MonitorFromWindow(owner, MONITOR_DEFAULTTOPRIMARY)
                                            : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    GetMonitorInfoW(mon, &mi);
    if (style & DS_CENTERMOUSE) return POINT{cursor.x - w / 2, cursor.y - h / 2};
    // Half the room left over in the work area: a 400 pixel wide dialog in a work area from 0 to
    // 1920 starts at 760.
    return POINT{mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - w) / 2,
                 mi.rcWork.top + (mi.rcWork.bottom - mi.rcWork.top - h) / 2};
  }
  if (!(style & DS_ABSALIGN) && owner) ClientToScreen(owner, &p);
  // The frame was computed around a client area at 0,0, so its left and top are zero or negative.
  // Adding them puts the client area, not the frame, at the template's point: with a frame from
  // -3,-26 a client corner at 100,80 places the window at 97,54.
  return POINT{p.x + frame.left, p.y + frame.top};
}

// Creates the dialog and its controls and runs WM_INITDIALOG. Until the record is in the map, each
// failure path must release the font and menu itself; from then on destroying the window does it.
// A modal dialog is returned hidden, since RunDialog shows it after disabling the owner.
HWND CreateFromTemplate(HINSTANCE inst, const DlgTemplate& t, HWND owner, DLGPROC proc, LPARAM param, bool modal) {
  auto info = std::make_shared<DlgInfo>();
  if (t.font) {
    info->font = TemplateFont(t);
    info->ownFont = info->font != nullptr;
  }
  // Measured before any size is computed, because the scaling below depends on it. Without a
  // template font the units come from the system font.
  const SIZE units = DialogUnitsOf(info->font);
  info->bx = int(units.cx);
  info->by = int(units.cy);

  DWORD style = t.style, ex = t.exStyle;
  if (style & DS_MODALFRAME) ex |= WS_EX_DLGMODALFRAME;
  if (style & DS_CONTROL) {
    style &= ~(WS_CAPTION | WS_SYSMENU);
    // Lets the keyboard navigation of an outer dialog go into this one, as CollectControls looks
    // for this style.
    ex |= WS_EX_CONTROLPARENT;
  }
  if (style & DS_SYSMODAL) ex |= WS_EX_TOPMOST;
  const bool visible = (style & WS_VISIBLE) != 0;
  // The window stays hidden until its controls exist and WM_INITDIALOG has run, so a half-built
  // dialog is not seen.
  style &= ~WS_VISIBLE;
  // A menu the template names becomes the dialog's menu bar; the frame makes room for it.
  HMENU menu = nullptr;
  if (t.menu.ordinal || !t.menu.name.empty()) {
    menu = LoadMenuW(inst, t.menu.ordinal ? reinterpret_cast<LPCWSTR>(ULONG_PTR(t.menu.id)) : t.menu.name.c_str());
    if (!menu) {
      if (info->ownFont) DeleteObject(info->font);
      return nullptr;
    }
  }
  RECT frame = {0, 0, ScaleX(t.cx, *info), ScaleY(t.cy, *info)};
  // The template gives the size of the client area; this grows it by borders, caption and menu
  // bar.
  AdjustWindowRectEx(&frame, style, menu != nullptr, ex);
  const POINT at = DialogOrigin(t, owner, style, *info, frame);
  // The template's class: a name, an atom, or the dialog class.
  LPCWSTR cls = u"#32770";
  if (t.cls.ordinal) cls = reinterpret_cast<LPCWSTR>(ULONG_PTR(t.cls.id));
  else if (!t.cls.name.empty()) cls = t.cls.name.c_str();
  HWND dlg = CreateWindowExW(ex, cls, t.title.c_str(), style, at.x, at.y, frame.right - frame.left,
                             frame.bottom - frame.top, owner, nullptr, inst, reinterpret_cast<LPVOID>(param));
  if (!dlg) {
    if (menu) DestroyMenu(menu);
    if (info->ownFont) DeleteObject(info->font);
    return nullptr;
  }
  // From here the window owns the menu and destroys it along with itself.
  if (menu) SetMenu(dlg, menu);
  {
    std::lock_guard<std::mutex> g(DlgLock());
    // Messages sent during CreateWindowExW find no record, and DefDlgProcW gives them the default
    // handling. The entry has to exist before WM_SETFONT and the controls, because the handling of
    // both relies on it.
    Dialogs()[dlg] = info;
  }
  SetWindowLongPtrW(dlg, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
  if (info->font) SendMessageW(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(info->font), FALSE);

  for (const DlgItem& it : t.items) {
    std::u16string title = it.title.name;
    // An ordinal title is passed as 0xFFFF followed by the number, which the control's own
    // creation code decodes; StaticProc does so for icons and bitmaps.
    if (it.title.ordinal) title = std::u16string{char16_t(0xFFFF), char16_t(it.title.id)};
    HWND c = CreateWindowExW(it.exStyle | WS_EX_NOPARENTNOTIFY, it.cls.c_str(), title.c_str(), it.style | WS_CHILD,
                             ScaleX(it.x, *info), ScaleY(it.y, *info), ScaleX(it.cx, *info), ScaleY(it.cy, *info),
                             dlg, reinterpret_cast<HMENU>(UINT_PTR(it.id)), inst,
                             it.data.empty() ? nullptr : const_cast<uint8_t*>(it.data.data()));
    // Creating a control can run application code that destroys the dialog. WM_NCDESTROY has then
    // released everything already.
    if (!IsWindow(dlg)) return nullptr;
    if (!c) {
      if (t.style & DS_NOFAILCREATE) continue;
      // Read before DestroyWindow, which may change the last error.
      const DWORD err = GetLastError();
      DestroyWindow(dlg);
      SetLastError(err ? err : ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if (info->font) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(info->font), FALSE);
    // The first control that reports itself as a default push button supplies the default id;
    // later ones do not replace it.
    if (!info->defId && (ManagerDlgCode(c) & DLGC_DEFPUSHBUTTON)) info->defId = WORD(it.id);
  }

  HWND first = GetNextDlgTabItem(dlg, nullptr, FALSE);
  const LRESULT focus = SendMessageW(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
  if (!IsWindow(dlg)) return nullptr;
  // A dialog procedure that has set the focus itself returns FALSE, and its choice is left alone.
  if (focus && first && IsWindow(first)) {
    info->focusSave = first;  // a hidden dialog gives it the focus when it is activated
    DialogFocus(dlg, first);
  }
  // A dialog that ended itself in WM_INITDIALOG is not shown.
  if (visible && !modal && !info->ended) {
    ShowWindow(dlg, SW_SHOWNORMAL);
    UpdateWindow(dlg);
  }
  return dlg;
}

// A template from a module's resources, read within its size.
bool LoadTemplate(HINSTANCE inst, LPCWSTR name, DlgTemplate* t) {
  HRSRC res = FindResourceW(reinterpret_cast<HMODULE>(inst), name, MAKEINTRESOURCEW(5));
  if (!res) return false;
  HGLOBAL mem = LoadResource(reinterpret_cast<HMODULE>(inst), res);
  const void* data = mem ? LockResource(mem) : nullptr;
  const DWORD size = SizeofResource(reinterpret_cast<HMODULE>(inst), res);
  if (!data || !ParseDialogTemplate(data, size, t)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  return true;
}

// A template in memory: the caller vouches for it, so it is read as far as its own counts go
// (within the address space).
bool ReadMemoryTemplate(LPCDLGTEMPLATEW tmpl, DlgTemplate* t) {
  if (!tmpl) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Keeps address plus size from wrapping past the end of the address space; the size is further
  // capped at 1 << 30 bytes.
  const size_t limit = SIZE_MAX - reinterpret_cast<uintptr_t>(tmpl);
  if (!ParseDialogTemplate(tmpl, std::min<size_t>(limit, size_t(1) << 30), t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

HWND OwnerOf(HWND owner) {
  if (!owner) return nullptr;
  // A caller may pass a control or a child window as the owner; the modal run has to disable the
  // whole top-level window around it.
  HWND root = GetAncestor(owner, GA_ROOT);
  return root ? root : owner;
}

INT_PTR RunDialog(HINSTANCE inst, const DlgTemplate& t, HWND owner, DLGPROC proc, LPARAM param) {
  owner = OwnerOf(owner);
  HWND dlg = CreateFromTemplate(inst, t, owner, proc, param, true);
  if (!dlg) return -1;
  DlgPtr info = InfoOf(dlg);
  if (!info) return -1;
  // Disabled only once the dialog exists, so a failed creation leaves the owner untouched. An
  // owner that was already disabled is not recorded and therefore stays disabled afterwards.
  if (owner && IsWindowEnabled(owner) && !info->ended) {
    EnableWindow(owner, FALSE);
    info->ownerDisabled = owner;
  }
  if (!info->ended && IsWindow(dlg)) {
    ShowWindow(dlg, SW_SHOWNORMAL);
    UpdateWindow(dlg);
  }
  ModalSetup setup;
  // The loop ends on EndDialog or when the window has been destroyed some other way; the captured
  // record stays valid in both cases.
  setup.done = [dlg, info] { return info->ended || !IsWindow(dlg); };
  // Messages for windows outside the dialog give false here and are left to the modal loop.
  setup.filter = [dlg](MSG& m) { return IsWindow(dlg) && IsDialogMessageW(dlg, &m); };
  if (!(t.style & DS_NOIDLEMSG)) {
    setup.idleOwner = owner;
    setup.idleCode = MSGF_DIALOGBOX;
    setup.idleWindow = dlg;
  }
  RunModal(setup);
  // A dialog that vanished without EndDialog has no result and reports -1, the same as a failed
  // creation.
  const INT_PTR result = info->ended ? info->result : -1;
  // After EndDialog this is already null. In other cases the owner is enabled before the dialog is
  // destroyed, so that the activation can return to it.
  if (info->ownerDisabled) {
    if (IsWindow(info->ownerDisabled)) EnableWindow(info->ownerDisabled, TRUE);
    info->ownerDisabled = nullptr;
  }
  if (IsWindow(dlg)) DestroyWindow(dlg);
  return result;
}

}  // namespace

// ---- shared with the controls ------------------------------------------------------------------
HWND CreateDialogFromTemplate(HINSTANCE inst, const DlgTemplate& t, HWND parent, DLGPROC proc, LPARAM param) {
  return CreateFromTemplate(inst, t, parent, proc, param, false);
}

INT_PTR DialogBoxFromTemplate(HINSTANCE inst, const DlgTemplate& t, HWND owner, DLGPROC proc, LPARAM param) {
  return RunDialog(inst, t, owner, proc, param);
}

bool IsDialogWindow(HWND hwnd) { return InfoOf(hwnd) != nullptr; }

HWND DialogOf(HWND ctl) {
  // Starts at the parent, so a dialog passed in is not its own answer; a nested one yields the
  // dialog around it.
  for (HWND p = GetParent(ctl); p; p = GetParent(p))
    if (IsDialogWindow(p)) return p;
  return nullptr;
}

SIZE DialogUnitsOf(HFONT font) {
  HDC dc = CreateCompatibleDC(nullptr);
  // Used when no DC can be had or the font cannot be measured.
  SIZE out = {8, 16};
  if (!dc) return out;
  HGDIOBJ old = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(SYSTEM_FONT));
  static const WCHAR kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  SIZE ext = {0, 0};
  TEXTMETRICW tm = {};
  if (GetTextExtentPoint32W(dc, kLetters, 52, &ext) && GetTextMetricsW(dc, &tm)) {
    // Adding 26, half of 52, rounds to the nearest pixel: an extent of 338 gives 364 / 52 = 7,
    // where plain division would give 6.
    out.cx = (ext.cx + 26) / 52;
    out.cy = tm.tmHeight;
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  return out;
}

void DialogFocus(HWND dlg, HWND ctl) {
  if (!ctl) return;
  SetFocus(ctl);
  // The focus handlers may have sent the focus elsewhere. The selection and the default button are
  // then left to whatever took it.
  if (GetFocus() != ctl) return;
  if (ManagerDlgCode(ctl) & DLGC_HASSETSEL) SendMessageW(ctl, EM_SETSEL, 0, -1);
  UpdateDefaultButton(dlg, ctl);
}

// In "Save && E&xit" the pair is skipped as a literal '&' and the result is 'x'. An '&' at the
// very end has no letter after it and gives 0.
WCHAR MnemonicOf(const std::u16string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'&') continue;
    if (text[i + 1] == u'&') {
      ++i;
      continue;
    }
    return WCHAR(text[i + 1]);
  }
  return 0;
}

}  // namespace qkui

using namespace qkui;

// ---- making and ending dialogs -------------------------------------------------------------------
QKPLAT_API HWND CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                           DLGPROC lpDialogFunc, LPARAM dwInitParam) {
  DlgTemplate t;
  if (!ReadMemoryTemplate(lpTemplate, &t)) return nullptr;
  // The parent is used as given, whereas RunDialog goes up to the top-level window, so a modeless
  // dialog can be made inside another window.
  return CreateFromTemplate(hInstance, t, hWndParent, lpDialogFunc, dwInitParam, false);
}

QKPLAT_API HWND CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                                   LPARAM dwInitParam) {
  DlgTemplate t;
  if (!LoadTemplate(hInstance, lpTemplateName, &t)) return nullptr;
  return CreateFromTemplate(hInstance, t, hWndParent, lpDialogFunc, dwInitParam, false);
}

QKPLAT_API INT_PTR DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                           DLGPROC lpDialogFunc, LPARAM dwInitParam) {
  DlgTemplate t;
  // -1 reports a template that could not be read; the dialog itself can also end with -1, as
  // EndDialog accepts any value.
  if (!ReadMemoryTemplate(hDialogTemplate, &t)) return -1;
  return RunDialog(hInstance, t, hWndParent, lpDialogFunc, dwInitParam);
}

QKPLAT_API INT_PTR DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                                   LPARAM dwInitParam) {
  DlgTemplate t;
  if (!LoadTemplate(hInstance, lpTemplateName, &t)) return -1;
  return RunDialog(hInstance, t, hWndParent, lpDialogFunc, dwInitParam);
}

// Marks the dialog as ended and hides it but does not destroy it, so the calling dialog procedure
// can go on using the window. RunDialog destroys a modal dialog after its loop; a modeless one
// stays hidden until its creator destroys it.
QKPLAT_API BOOL EndDialog(HWND hDlg, INT_PTR nResult) {
  DlgPtr info = InfoOf(hDlg);
  if (!info) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  info->ended = true;
  info->result = nResult;
  // The owner is enabled before the dialog hides, so that it takes the activation back.
  if (info->ownerDisabled) {
    HWND owner = info->ownerDisabled;
    // Cleared so that neither RunDialog nor WM_NCDESTROY enables the owner a second time.
    info->ownerDisabled = nullptr;
    if (IsWindow(owner)) EnableWindow(owner, TRUE);
  }
  ShowWindow(hDlg, SW_HIDE);
  return TRUE;
}

QKPLAT_API LRESULT DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (!IsWindow(hDlg)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (InfoOf(hDlg)) {
    DLGPROC proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hDlg, DWLP_DLGPROC));
    if (proc) {
      // Reset before each call, so a procedure that returns TRUE without setting a result answers
      // 0 rather than the value left by an earlier message.
      SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, 0);
      const INT_PTR r = CallWindowProcW(reinterpret_cast<WNDPROC>(proc), hDlg, Msg, wParam, lParam);
      if (DirectResult(Msg)) {
        // A zero from these messages means no answer and goes on to the default handling, which
        // finds a brush for the colour messages. WM_INITDIALOG is the exception: its FALSE is an
        // answer about the focus.
        if (r || Msg == WM_INITDIALOG || !IsWindow(hDlg)) return r;
      } else if (r) {
        // The procedure may have destroyed the dialog, and its window bytes can then no longer be
        // read.
        return IsWindow(hDlg) ? GetWindowLongPtrW(hDlg, DWLP_MSGRESULT) : 0;
      }
      if (!IsWindow(hDlg)) return 0;
    }
  }
  return DefDialogHandling(hDlg, Msg, wParam, lParam);
}

QKPLAT_API BOOL MapDialogRect(HWND hDlg, LPRECT lpRect) {
  // Converts in place with the units of the dialog's template font. A window without a record has
  // no units and fails.
  DlgPtr info = InfoOf(hDlg);
  if (!info || !lpRect) {
    SetLastError(info ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  lpRect->left = ScaleX(lpRect->left, *info);
  lpRect->right = ScaleX(lpRect->right, *info);
  lpRect->top = ScaleY(lpRect->top, *info);
  lpRect->bottom = ScaleY(lpRect->bottom, *info);
  return TRUE;
}

QKPLAT_API LONG GetDialogBaseUnits(void) {
  // Measures the system font, so the result can differ from the units of a dialog that has its own
  // font.
  const SIZE s = DialogUnitsOf(nullptr);
  return LONG(MAKELONG(WORD(s.cx), WORD(s.cy)));
}

// ---- navigation --------------------------------------------------------------------------------------
QKPLAT_API HWND GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious) {
  if (!IsWindow(hDlg) || (hCtl && !IsChild(hDlg, hCtl))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  std::vector<HWND> all = ControlsOf(hDlg);
  const size_t n = all.size();
  if (!n) return nullptr;
  auto at = std::find(all.begin(), all.end(), hCtl);
  // Without a starting control the index is chosen so that the first step wraps to the right end:
  // with four controls, forwards goes from 3 to 0 and backwards from 0 to 3.
  size_t start = at == all.end() ? (bPrevious ? 0 : n - 1) : size_t(at - all.begin());
  // Runs to n inclusive, so the starting control is tried last and is returned when it is the one
  // usable tab stop.
  for (size_t k = 1; k <= n; ++k) {
    const size_t i = bPrevious ? (start + n - k) % n : (start + k) % n;
    HWND c = all[i];
    if ((GetWindowLongW(c, GWL_STYLE) & WS_TABSTOP) && Usable(c)) return c;
  }
  // No usable tab stop: the caller gets back what it passed in, which may be null.
  return hCtl;
}

QKPLAT_API HWND GetNextDlgGroupItem(HWND hDlg, HWND hCtl, BOOL bPrevious) {
  if (!IsWindow(hDlg) || (hCtl && !IsChild(hDlg, hCtl))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (!hCtl) return GetNextDlgTabItem(hDlg, nullptr, bPrevious);
  // The group: from the nearest WS_GROUP sibling at or before the control to the next one.
  HWND parent = GetParent(hCtl);
  std::vector<HWND> sib;
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) sib.push_back(c);
  const size_t pos = size_t(std::find(sib.begin(), sib.end(), hCtl) - sib.begin());
  // If the siblings at 0 and 3 have WS_GROUP and the control is at 2, the group is 0 to 2. A
  // control with WS_GROUP begins its own group.
  size_t first = pos;
  while (first > 0 && !(GetWindowLongW(sib[first], GWL_STYLE) & WS_GROUP)) --first;
  size_t end = pos + 1;
  while (end < sib.size() && !(GetWindowLongW(sib[end], GWL_STYLE) & WS_GROUP)) ++end;
  const size_t n = end - first;
  for (size_t k = 1; k <= n; ++k) {
    // Positions are taken relative to the group's start, so the step wraps inside the group: from
    // 2 in a group of 0 to 2, forwards leads to 0 and backwards to 1.
    const size_t i = first + (bPrevious ? (pos - first + n - k) % n : (pos - first + k) % n);
    if (Usable(sib[i])) return sib[i];
  }
  return hCtl;
}

// TRUE means the message is dealt with, by navigation or by the dispatch at the end, so the caller
// must not dispatch it again. FALSE is for messages that do not belong to the dialog or its
// children.
QKPLAT_API BOOL IsDialogMessageW(HWND hDlg, LPMSG lpMsg) {
  if (!lpMsg || !IsWindow(hDlg)) return FALSE;
  HWND target = lpMsg->hwnd;
  if (!target || (target != hDlg && !IsChild(hDlg, target))) return FALSE;
  const UINT msg = lpMsg->message;
  if (msg == WM_KEYDOWN || msg == WM_CHAR || msg == WM_SYSCHAR) {
    const UINT code = ManagerDlgCode(target, lpMsg);
    // A control that claims this particular message gets it through the normal dispatch, before
    // any navigation is considered.
    if (!(code & DLGC_WANTMESSAGE)) {
      if (msg == WM_KEYDOWN) {
        switch (lpMsg->wParam) {
          case VK_TAB:
            // Leaving the switch sends the key to the control, as an edit that takes tabs needs.
            // The arrow keys below work the same way.
            if (code & DLGC_WANTTAB) break;
            SendMessageW(hDlg, WM_NEXTDLGCTL, (GetKeyState(VK_SHIFT) & 0x8000) ? 1 : 0, 0);
            return TRUE;
          case VK_LEFT:
          case VK_UP:
          case VK_RIGHT:
          case VK_DOWN: {
            if (code & DLGC_WANTARROWS) break;
            const bool back = lpMsg->wParam == VK_LEFT || lpMsg->wParam == VK_UP;
            HWND next = GetNextDlgGroupItem(hDlg, target, back);
            if (next && next != target) {
              DialogFocus(hDlg, next);
              const UINT nc = ManagerDlgCode(next);
              // An automatic radio button is clicked as the focus reaches it, so the mark moves
              // with the arrow keys.
              if ((nc & DLGC_RADIOBUTTON) && (GetWindowLongW(next, GWL_STYLE) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                SendMessageW(next, BM_CLICK, 0, 0);
            }
            return TRUE;
          }
          case VK_RETURN: {
            const LRESULT def = SendMessageW(hDlg, DM_GETDEFID, 0, 0);
            WORD id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : WORD(IDOK);
            // Enter on a focused push button presses that button rather than the dialog's default
            // one.
            if (IsPushButtonCode(code) && target != hDlg) id = WORD(GetDlgCtrlID(target));
            HWND btn = GetDlgItem(hDlg, id);
            if (btn && !IsWindowEnabled(btn)) {
              MessageBeep(0);
              return TRUE;
            }
            // Sent even when no control has the id, with a null handle, so a dialog without an OK
            // button still receives IDOK.
            SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(btn));
            return TRUE;
          }
          case VK_ESCAPE: {
            HWND btn = GetDlgItem(hDlg, IDCANCEL);
            if (btn && !IsWindowEnabled(btn)) {
              MessageBeep(0);
              return TRUE;
            }
            SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(btn));
            return TRUE;
          }
          default: break;
        }
      } else if (msg == WM_SYSCHAR || !(code & DLGC_WANTCHARS)) {
        if (ActivateMnemonic(hDlg, GetFocus(), WCHAR(lpMsg->wParam))) return TRUE;
        if (msg == WM_CHAR) return TRUE;  // a letter nobody takes
      }
    }
  }
  // Translating a key press posts the WM_CHAR or WM_SYSCHAR that comes back here for the
  // mnemonics. Keys consumed above skip this and produce no character.
  TranslateMessage(lpMsg);
  DispatchMessageW(lpMsg);
  return TRUE;
}

// ---- items by id ---------------------------------------------------------------------------------------
QKPLAT_API LRESULT SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
  HWND c = GetDlgItem(hDlg, nIDDlgItem);
  return c ? SendMessageW(c, Msg, wParam, lParam) : 0;
}

QKPLAT_API BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
  HWND c = GetDlgItem(hDlg, nIDDlgItem);
  return c ? SetWindowTextW(c, lpString) : FALSE;
}

QKPLAT_API UINT GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
  HWND c = GetDlgItem(hDlg, nIDDlgItem);
  if (!c) {
    // Leaves an empty string, so the caller does not read an unset buffer.
    if (lpString && cchMax > 0) lpString[0] = 0;
    return 0;
  }
  return UINT(GetWindowTextW(c, lpString, cchMax));
}

QKPLAT_API BOOL SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned) {
  WCHAR buf[16];
  int n = 0;
  bool neg = bSigned && int(uValue) < 0;
  // Widened before negating, because the smallest int has no positive counterpart in 32 bits.
  // 0xFFFFFFFB becomes "-5" when signed and "4294967291" when not.
  uint64_t v = neg ? uint64_t(-int64_t(int(uValue))) : uValue;
  WCHAR rev[16];
  do {
    // The digits come out last first and are turned round below. The loop runs at least once, so 0
    // gives "0". A sign, ten digits and the terminator fit the buffer.
    rev[n++] = WCHAR(u'0' + v % 10);
    v /= 10;
  } while (v);
  int k = 0;
  if (neg) buf[k++] = u'-';
  while (n) buf[k++] = rev[--n];
  buf[k] = 0;
  return SetDlgItemTextW(hDlg, nIDDlgItem, buf);
}

QKPLAT_API UINT GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL* lpTranslated, BOOL bSigned) {
  // Set to TRUE only at the end, which lets a caller tell a real 0 from the 0 that each failure
  // returns.
  if (lpTranslated) *lpTranslated = FALSE;
  HWND c = GetDlgItem(hDlg, nIDDlgItem);
  if (!c) return 0;
  std::u16string s = TextOf(c);
  size_t i = 0;
  while (i < s.size() && s[i] == u' ') ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) {
    if (s[i] == u'-' && !bSigned) return 0;
    neg = s[i] == u'-';
    ++i;
  }
  if (i >= s.size() || s[i] < u'0' || s[i] > u'9') return 0;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    v = v * 10 + uint64_t(s[i] - u'0');
    // Tested after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. The extra one admits -2147483648.
    if (v > (bSigned ? uint64_t(INT32_MAX) + (neg ? 1 : 0) : uint64_t(UINT32_MAX))) return 0;  // out of range
  }
  while (i < s.size() && s[i] == u' ') ++i;
  // Blanks may surround the number, but any other trailing text makes it fail: " 12 " is 12, "12a"
  // is not a number.
  if (i != s.size()) return 0;
  if (lpTranslated) *lpTranslated = TRUE;
  return neg ? UINT(-int64_t(v)) : UINT(v);
}

QKPLAT_API BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
  HWND c = GetDlgItem(hDlg, nIDButton);
  if (!c) return FALSE;
  SendMessageW(c, BM_SETCHECK, uCheck, 0);
  return TRUE;
}

QKPLAT_API UINT IsDlgButtonChecked(HWND hDlg, int nIDButton) {
  HWND c = GetDlgItem(hDlg, nIDButton);
  return c ? UINT(SendMessageW(c, BM_GETCHECK, 0, 0)) : 0;
}

QKPLAT_API BOOL CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton) {
  if (!IsWindow(hDlg)) return FALSE;
  // Ids without a control are skipped. If nIDCheckButton lies outside the range, all the buttons
  // in it end up unchecked.
  for (int id = nIDFirstButton; id <= nIDLastButton; ++id) {
    HWND c = GetDlgItem(hDlg, id);
    if (c) SendMessageW(c, BM_SETCHECK, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return TRUE;
}
