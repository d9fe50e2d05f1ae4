// Inside the dialog manager and the standard controls: what their files share.
#pragma once
#include <string>

#include "platform/core/winsys.h"
#include "platform/memory/winmem.h"
#include "platform/mm/winsound.h"
#include "platform/modules/winmodule.h"
#include "platform/sync/winsync.h"
#include "platform/text/wintext.h"
#include "platform/ui/gdi/wingdi.h"
#include "platform/ui/user/windlg.h"
#include "platform/ui/user/winimage.h"
#include "platform/ui/user/winmenu.h"
#include "platform/ui/user/winuser.h"

namespace qkui {

// Registers "#32770" and the classes of the standard controls (with the window lock held, once
// the layer's roots exist).
void RegisterDialogClasses();

// A control tells its parent: WM_COMMAND with its id and the code.
void NotifyParent(HWND ctl, int code);
// The brush (and DC colours) a control paints with: the parent's answer to the CTLCOLOR message,
// else the default of DefWindowProcW.
HBRUSH ControlBrush(HWND ctl, HDC dc, UINT ctlColorMsg);
// The font a control draws with: its WM_SETFONT font or the system font.
HFONT ControlFont(HWND ctl);
// A memory DC with the control's font selected, for measuring text without touching the pixels
// of the window (FreeMeasureDc restores and deletes it).
HDC MeasureDc(HWND ctl);
void FreeMeasureDc(HDC dc);
// The height of a line in the control's font (tmHeight).
int FontHeightOf(HWND ctl);
// The window's text.
std::u16string TextOf(HWND hwnd);
// Average character width and height of a font, as dialogs measure them: (extent of the 52
// letters + 26) / 52 and tmHeight.
SIZE DialogUnitsOf(HFONT font);
// Whether a window is a dialog made by the dialog manager.
bool IsDialogWindow(HWND hwnd);
// The dialog a control belongs to (its nearest dialog ancestor), or null.
HWND DialogOf(HWND ctl);
// Moves the focus to a control of a dialog the way the keyboard does: an edit gets its text
// selected, and the default push button follows the focus.
void DialogFocus(HWND dlg, HWND ctl);
// WM_DRAWITEM to a control's parent.
void DrawItem(HWND ctl, UINT type, UINT item, UINT action, UINT state, HDC dc, const RECT& rc, ULONG_PTR data,
              HWND to = nullptr);

// The state of a control lives on the heap, its address in the control's window bytes; made at
// WM_NCCREATE, freed at WM_NCDESTROY.
template <class T>
T* StateOf(HWND h) {
  return reinterpret_cast<T*>(GetWindowLongPtrW(h, 0));
}
template <class T>
T* MakeState(HWND h) {
  T* s = new T;
  SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(s));
  return s;
}
template <class T>
void FreeState(HWND h) {
  delete StateOf<T>(h);
  SetWindowLongPtrW(h, 0, 0);
}

// WM_PAINT paints between BeginPaint and EndPaint, WM_PRINTCLIENT into the DC it carries.
template <class PaintFn>
LRESULT PaintClient(HWND h, UINT msg, WPARAM wp, PaintFn paint) {
  PAINTSTRUCT ps;
  HDC dc = msg == WM_PAINT ? BeginPaint(h, &ps) : reinterpret_cast<HDC>(wp);
  if (dc) paint(dc);
  if (msg == WM_PAINT) EndPaint(h, &ps);
  return 0;
}

// A mnemonic of a text ('&' before the letter, "&&" a literal '&'): the letter, or 0.
WCHAR MnemonicOf(const std::u16string& text);

}  // namespace qkui
