// The message box: a modal "#32770" dialog made from a template in memory, laid out in pixels
// when it starts (icon, text, a centred row of buttons). The text wraps at 5/8 of the work area's
// width, breaking words too long for a line (paths), and the box stays on the work area.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/ui/user/dlg_internal.h"
#include "platform/ui/user/msgbox_icon.h"

namespace qkui {
namespace {

// Turns a message box request into a dialog template in memory, runs it modally and returns the id
// of the button that ended it. One Box on the caller's stack joins the steps: MakeTemplate reads
// it to write the items, and BoxProc gets its address as the init parameter and keeps it in
// DWLP_USER. The items are written with zero places and sizes, so MsgboxLayout has to measure and
// place them while the dialog starts. Box must be complete before the template is made, since the
// item count depends on its buttons and icon.
constexpr int kIconId = 20;
// MsgboxLayout finds the controls by id alone, so this must differ from the icon's id and from
// every button's id.
constexpr WORD kTextId = 0xFFFF;

struct ButtonDef {
  int id;
  const char16_t* text;
};

// The order here is the order on screen and in the tab sequence, and the default button flags
// count along it. Unlisted types get a lone OK.
std::vector<ButtonDef> ButtonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, u"&Abort"}, {IDRETRY, u"&Retry"}, {IDIGNORE, u"&Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNO: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, u"&Retry"}, {IDCANCEL, u"Cancel"}};
    case MB_CANCELTRYCONTINUE: return {{IDCANCEL, u"Cancel"}, {IDTRYAGAIN, u"&Try Again"}, {IDCONTINUE, u"&Continue"}};
    default: return {{IDOK, u"OK"}};
  }
}

struct Box {
  UINT type = 0;
  std::vector<ButtonDef> buttons;
  HICON icon = nullptr;
  HWND owner = nullptr;
  // Index into `buttons`, not a control id; BoxProc uses it unchecked, so it has to be in range
  // before the dialog starts.
  int defIndex = 0;
};

// The template: the dialog, the icon (when there is one), the text, then the buttons. Places and
// sizes are set in pixels at WM_INITDIALOG.
class TemplateWriter {
 public:
  void U16(WORD v) { Put(&v, 2); }
  void U32(DWORD v) { Put(&v, 4); }
  void Str(const std::u16string& s) {
    for (char16_t c : s) U16(WORD(c));
    U16(0);
  }
  // Each item of a template starts on a 4-byte boundary counted from the template's start: 50
  // bytes are padded to 52, while 52 stay as they are.
  void Align4() {
    while (bytes.size() % 4) bytes.push_back(0);
  }
  void Item(DWORD style, WORD id, WORD cls, const std::u16string& text) {
    Align4();
    U32(style | WS_CHILD | WS_VISIBLE);
    U32(0);
    for (int i = 0; i < 4; ++i) U16(0);
    U16(id);
    // 0xFFFF announces a class ordinal instead of a class name: 0x80 is a button, 0x82 a static
    // control.
    U16(0xFFFF);
    U16(cls);
    Str(text);
    // A zero word ends the item: no creation data follows.
    U16(0);
  }
  std::vector<uint8_t> bytes;

 private:
  void Put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
};

std::vector<uint8_t> MakeTemplate(const std::u16string& text, const std::u16string& caption, const Box& box) {
  TemplateWriter w;
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT |
                      (((box.type & MB_SYSTEMMODAL) || (box.type & MB_TOPMOST)) ? DS_SYSMODAL : 0u);
  w.U32(style);
  w.U32((box.type & MB_TOPMOST) ? WS_EX_TOPMOST : 0u);
  // Must equal the number of Item calls below, since a reader takes this many items: Yes/No with
  // an icon gives 2 + 1 + 1 = 4.
  const WORD count = WORD(box.buttons.size() + 1 + (box.icon ? 1 : 0));
  w.U16(count);
  for (int i = 0; i < 4; ++i) w.U16(0);
  w.U16(0);  // no menu
  w.U16(0);  // the dialog class
  w.Str(caption);
  NONCLIENTMETRICSW ncm = {};
  ncm.cbSize = sizeof(ncm);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(ncm), &ncm, 0);
  // Pixels to points at 96 dpi: a height of -12 gives 12 * 72 / 96 = 9. DS_SETFONT makes this size
  // and the face name part of the header, right after the title.
  w.U16(WORD(std::max(1, MulDiv(std::abs(int(ncm.lfMessageFont.lfHeight)), 72, 96))));
  w.Str(ncm.lfMessageFont.lfFaceName);
  if (box.icon) w.Item(SS_ICON, kIconId, 0x82, u"");
  // SS_NOPREFIX shows an '&' of the message as it is, matching DT_NOPREFIX in the measuring.
  w.Item(SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL | WS_GROUP, kTextId, 0x82, text);
  // Only the first button opens a group, so the arrow keys move among all of the buttons.
  for (size_t i = 0; i < box.buttons.size(); ++i)
    w.Item((int(i) == box.defIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP | (i == 0 ? WS_GROUP : 0u),
           WORD(box.buttons[i].id), 0x80, box.buttons[i].text);
  return w.bytes;
}

void MsgboxLayout(HWND dlg, const Box& box) {
  HWND textWnd = GetDlgItem(dlg, kTextId);
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(dlg, WM_GETFONT, 0, 0));
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(SYSTEM_FONT));
  const std::u16string text = TextOf(textWnd);
  MONITORINFO mi = {};
  mi.cbSize = sizeof(mi);
  // The owner's monitor decides, because the dialog itself has no useful place yet.
  GetMonitorInfoW(MonitorFromWindow(box.owner ? box.owner : dlg, MONITOR_DEFAULTTOPRIMARY), &mi);
  const int maxWidth = (mi.rcWork.right - mi.rcWork.left) * 5 / 8;
  RECT tr = {0, 0, maxWidth, 0};
  // DT_CALCRECT draws nothing and leaves the needed width and height in `tr`. The flags have to
  // wrap as the text control does, or lines would be cut off.
  DrawTextW(dc, text.c_str(), int(text.size()), &tr,
            DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_EXPANDTABS | DT_NOPREFIX);
  int widest = 0;
  for (const ButtonDef& b : box.buttons) {
    SIZE s = {0, 0};
    std::u16string t = b.text;
    // The '&' only marks the access key and takes no width of its own, so it is left out of the
    // measuring.
    t.erase(std::remove(t.begin(), t.end(), u'&'), t.end());
    GetTextExtentPoint32W(dc, t.c_str(), int(t.size()), &s);
    widest = std::max(widest, int(s.cx));
  }
  TEXTMETRICW tm = {};
  GetTextMetricsW(dc, &tm);
  // The font belongs to the dialog; it is taken out of the DC before the DC is deleted.
  SelectObject(dc, old);
  DeleteDC(dc);

  const int margin = 12, iconSize = 32, gap = 6;
  // All buttons share one width: a widest label of 40 gives the minimum of 75, one of 70 gives 86.
  const int buttonW = std::max(75, widest + 16), buttonH = 23;
  const int textX = box.icon ? margin + iconSize + margin : margin;
  // A text taller than the work area is cut to what fits on it, in whole lines.
  RECT frame = {0, 0, 0, 0};
  // Adjusting an empty rectangle yields the thickness of the caption and borders alone, which is
  // then taken off the height left for text.
  AdjustWindowRectEx(&frame, DWORD(GetWindowLongW(dlg, GWL_STYLE)), FALSE, DWORD(GetWindowLongW(dlg, GWL_EXSTYLE)));
  const int lineH = std::max(1, int(tm.tmHeight));
  const int roomH = (mi.rcWork.bottom - mi.rcWork.top) - (frame.bottom - frame.top) - (2 * margin + 14 + buttonH);
  // With lines of 16 and room for 900, the limit is 900 / 16 * 16 = 896. One line is kept even
  // when there is no room, and empty text still gets a height of 1.
  const int textH = std::max(std::min(int(tr.bottom), std::max(lineH, roomH / lineH * lineH)), 1);
  const int top = margin;
  int textY = top;
  // Short text is centred beside the icon: a height of 16 starts at 12 + (32 - 16) / 2 = 20.
  if (box.icon && textH < iconSize) textY = top + (iconSize - textH) / 2;
  const int contentBottom = std::max(textY + textH, box.icon ? top + iconSize : 0);
  const int rowW = int(box.buttons.size()) * buttonW + (int(box.buttons.size()) - 1) * gap;
  const int clientW = std::max(textX + int(tr.right) + margin, rowW + 2 * margin);
  const int buttonY = contentBottom + 14;
  const int clientH = buttonY + buttonH + margin;

  if (box.icon) MoveWindow(GetDlgItem(dlg, kIconId), margin, top, iconSize, iconSize, FALSE);
  MoveWindow(textWnd, textX, textY, tr.right, textH, FALSE);
  int x = (clientW - rowW) / 2;
  for (const ButtonDef& b : box.buttons) {
    MoveWindow(GetDlgItem(dlg, b.id), x, buttonY, buttonW, buttonH, FALSE);
    x += buttonW + gap;
  }
  RECT wr = {0, 0, clientW, clientH};
  AdjustWindowRectEx(&wr, DWORD(GetWindowLongW(dlg, GWL_STYLE)), FALSE, DWORD(GetWindowLongW(dlg, GWL_EXSTYLE)));
  const int w = wr.right - wr.left, h = wr.bottom - wr.top;
  RECT area = mi.rcWork;
  if (box.owner) GetWindowRect(box.owner, &area);
  int px = area.left + (area.right - area.left - w) / 2, py = area.top + (area.bottom - area.top - h) / 2;
  // The upper bound is raised to the lower one because std::clamp needs them in order; a box wider
  // than the work area then starts at its left edge.
  px = std::clamp(px, int(mi.rcWork.left), std::max(int(mi.rcWork.left), int(mi.rcWork.right) - w));
  py = std::clamp(py, int(mi.rcWork.top), std::max(int(mi.rcWork.top), int(mi.rcWork.bottom) - h));
  SetWindowPos(dlg, nullptr, px, py, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

bool HasButton(const Box& box, int id) {
  return std::any_of(box.buttons.begin(), box.buttons.end(), [id](const ButtonDef& b) { return b.id == id; });
}

INT_PTR CALLBACK BoxProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      auto* box = reinterpret_cast<Box*>(lp);
      // Stored first, so that later commands find the Box; WM_COMMAND ignores what arrives while
      // this is still null.
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      if (box->icon) SendDlgItemMessageW(dlg, kIconId, STM_SETICON, reinterpret_cast<WPARAM>(box->icon), 0);
      MsgboxLayout(dlg, *box);
      HWND def = GetDlgItem(dlg, box->buttons[size_t(box->defIndex)].id);
      SendMessageW(dlg, DM_SETDEFID, WPARAM(box->buttons[size_t(box->defIndex)].id), 0);
      if (!(box->type & MB_NOFOCUS)) SetFocus(def);
      return FALSE;  // the focus is set
    }
    case WM_COMMAND: {
      auto* box = reinterpret_cast<Box*>(GetWindowLongPtrW(dlg, DWLP_USER));
      if (!box) return FALSE;
      int id = LOWORD(wp);
      // Help leaves the box open: it only sends WM_HELP to the owner, with the mouse position and
      // the dialog's handle.
      if (id == IDHELP) {
        HELPINFO hi = {};
        hi.cbSize = sizeof(hi);
        hi.iContextType = HELPINFO_WINDOW;
        hi.hItemHandle = dlg;
        GetCursorPos(&hi.MousePos);
        if (box->owner) SendMessageW(box->owner, WM_HELP, 0, reinterpret_cast<LPARAM>(&hi));
        return TRUE;
      }
      // Esc and the close box: Cancel where there is one, OK where it is the only button.
      if (id == IDCANCEL && !HasButton(*box, IDCANCEL)) {
        // A Yes/No box thus stays open on Esc, as the caller must get one of its own buttons back.
        if (box->buttons.size() == 1 && box->buttons[0].id == IDOK) id = IDOK;
        else return TRUE;
      }
      if (HasButton(*box, id)) EndDialog(dlg, id);
      return TRUE;
    }
    default: return FALSE;
  }
}

}  // namespace
}  // namespace qkui

using namespace qkui;

QKPLAT_API int MessageBoxExW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType, WORD wLanguageId) {
  (void)wLanguageId;  // the texts of the buttons come in one language
  if (hWnd && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if ((uType & MB_TYPEMASK) > MB_CANCELTRYCONTINUE) {
    SetLastError(ERROR_INVALID_MSGBOX_STYLE);
    return 0;
  }
  Box box;
  box.type = uType;
  box.owner = hWnd;
  box.buttons = ButtonsOf(uType);
  if (uType & MB_HELP) box.buttons.push_back({IDHELP, u"Help"});
  // MB_DEFBUTTON2 is 0x100 and gives index 1. MB_DEFBUTTON4 on a Yes/No box gives 3, cut to the
  // last index, 1. Help is added before this so that it can be the default too.
  box.defIndex = std::min(int((uType & MB_DEFMASK) >> 8), int(box.buttons.size()) - 1);
  box.icon = MessageBoxIcon(uType & MB_ICONMASK);
  const std::u16string text = lpText ? lpText : u"";
  const std::u16string caption = lpCaption ? lpCaption : u"Error";
  std::vector<uint8_t> tmpl = MakeTemplate(text, caption, box);
  if (uType & MB_ICONMASK) MessageBeep(uType & MB_ICONMASK);
  // Task-modal without an owner: every enabled top-level window of the thread waits for the box.
  std::vector<HWND> disabled;
  if ((uType & MB_TASKMODAL) && !hWnd) {
    // Only enabled windows are collected, so that those disabled before the box stay disabled
    // after it.
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
          if (GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId() && IsWindowEnabled(w))
            reinterpret_cast<std::vector<HWND>*>(lp)->push_back(w);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&disabled));
    for (HWND w : disabled) EnableWindow(w, FALSE);
  }
  const INT_PTR r = DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(tmpl.data()), hWnd, BoxProc,
                                            reinterpret_cast<LPARAM>(&box));
  // A window may have been destroyed while the box ran, hence the second check.
  for (HWND w : disabled)
    if (IsWindow(w)) EnableWindow(w, TRUE);
  // The icon control used this handle, so it is freed only once the dialog is gone.
  ReleaseMessageBoxIcon(box.icon);
  // A dialog that could not be run gives a negative result, which callers see as 0, the failure
  // value of a message box.
  return r < 0 ? 0 : int(r);
}

QKPLAT_API int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  return MessageBoxExW(hWnd, lpText, lpCaption, uType, 0);
}
