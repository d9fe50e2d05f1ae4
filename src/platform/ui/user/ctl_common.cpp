// What the standard controls share, and the registration of their classes and of the dialog class.
#include "platform/ui/user/dlg_internal.h"

#include "platform/ui/user/user_wnd.h"

namespace qkui {

LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ListBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboListProc(HWND, UINT, WPARAM, LPARAM);

namespace {

LRESULT CALLBACK DialogClassProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefDlgProcW(h, m, w, l); }

// Registers one system class; fields not set here, such as the cursor and icon, stay zero.
void Add(LPCWSTR name, WNDPROC proc, UINT style, int extra, HBRUSH background) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.style = style;
  wc.lpfnWndProc = proc;
  wc.cbWndExtra = extra;
  wc.hbrBackground = background;
  wc.lpszClassName = name;
  RegisterSystemClass(wc);
}

}  // namespace

void RegisterDialogClasses() {
  // Each control class reserves window data for one pointer. The dialog class reserves
  // DLGWINDOWEXTRA instead, the space DefDlgProcW needs.
  const int state = int(sizeof(void*));
  Add(u"#32770", DialogClassProc, CS_DBLCLKS | CS_SAVEBITS, DLGWINDOWEXTRA, nullptr);
  Add(u"Button", ButtonProc, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW | CS_PARENTDC, state, nullptr);
  Add(u"Static", StaticProc, CS_DBLCLKS | CS_PARENTDC, state, nullptr);
  Add(u"Edit", EditProc, CS_DBLCLKS | CS_PARENTDC, state, nullptr);
  Add(u"ListBox", ListBoxProc, CS_DBLCLKS | CS_PARENTDC, state, nullptr);
  Add(u"ComboBox", ComboBoxProc, CS_DBLCLKS | CS_PARENTDC | CS_HREDRAW | CS_VREDRAW, state, nullptr);
  Add(u"ComboLBox", ComboListProc, CS_DBLCLKS | CS_SAVEBITS, state, nullptr);
}

// Sends WM_COMMAND with the id in the low word and the code in the high word. The parent handles
// it before this returns and may destroy the control, so callers must check before using its
// state.
void NotifyParent(HWND ctl, int code) {
  HWND parent = GetParent(ctl);
  if (!parent) return;
  SendMessageW(parent, WM_COMMAND, MAKEWPARAM(WORD(GetDlgCtrlID(ctl)), WORD(code)), reinterpret_cast<LPARAM>(ctl));
}

// The parent chooses the brush and may set text colours in dc as it answers; a null answer falls
// back to the default handler. The caller does not own the brush and must not delete it.
HBRUSH ControlBrush(HWND ctl, HDC dc, UINT ctlColorMsg) {
  HWND parent = GetParent(ctl);
  HBRUSH br = nullptr;
  if (parent)
    br = reinterpret_cast<HBRUSH>(SendMessageW(parent, ctlColorMsg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(ctl)));
  if (!br) br = reinterpret_cast<HBRUSH>(DefWindowProcW(ctl, ctlColorMsg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(ctl)));
  return br;
}

HFONT ControlFont(HWND ctl) {
  HFONT f = reinterpret_cast<HFONT>(SendMessageW(ctl, WM_GETFONT, 0, 0));
  return f ? f : static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
}

// A memory DC with the control's font selected, or null on failure. Release it with FreeMeasureDc.
HDC MeasureDc(HWND ctl) {
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc) SelectObject(dc, ControlFont(ctl));
  return dc;
}

void FreeMeasureDc(HDC dc) {
  if (!dc) return;
  // Takes the control's font out of the DC before the DC is deleted; the font itself belongs to
  // someone else and is kept.
  SelectObject(dc, GetStockObject(SYSTEM_FONT));
  DeleteDC(dc);
}

int FontHeightOf(HWND ctl) {
  HDC dc = MeasureDc(ctl);
  TEXTMETRICW tm = {};
  if (dc) GetTextMetricsW(dc, &tm);
  FreeMeasureDc(dc);
  // At least 1, even when no DC or metrics are available, so that layouts never get a zero height.
  return tm.tmHeight > 0 ? int(tm.tmHeight) : 1;
}

std::u16string TextOf(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::u16string s(size_t(n) + 1, u'\0');
  const int got = GetWindowTextW(hwnd, s.data(), n + 1);
  // Cut to what was actually copied, which can be less than the length reported before; a failed
  // read gives an empty string.
  s.resize(size_t(got > 0 ? got : 0));
  return s;
}

void DrawItem(HWND ctl, UINT type, UINT item, UINT action, UINT state, HDC dc, const RECT& rc, ULONG_PTR data,
              HWND to) {
  DRAWITEMSTRUCT dis = {};
  dis.CtlType = type;
  dis.CtlID = UINT(GetDlgCtrlID(ctl));
  dis.itemID = item;
  dis.itemAction = action;
  dis.itemState = state;
  dis.hwndItem = ctl;
  dis.hDC = dc;
  dis.rcItem = rc;
  dis.itemData = data;
  // An explicit receiver takes precedence over the control's parent; hwndItem and the id still
  // name the control.
  HWND parent = to ? to : GetParent(ctl);
  if (parent) SendMessageW(parent, WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
}

}  // namespace qkui
