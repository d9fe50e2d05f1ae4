// The button control: push and default push buttons, check boxes, radio buttons, 3-state boxes and
// group boxes (with their automatic forms), and owner-drawn buttons.
#include "platform/ui/theme/theme_internal.h"
#include "platform/ui/user/dlg_internal.h"

namespace qkui {
namespace {

// The state of one button window, from WM_NCCREATE to WM_NCDESTROY. The button's type is not kept
// here: it is read from the window style each time, so a BM_SETSTYLE takes effect at once.
struct Button {
  UINT check = BST_UNCHECKED;
  // Drives the pressed look, and during mouse tracking also records whether the cursor is inside,
  // which decides if the release is a click.
  bool pushed = false;
  bool focus = false;
  bool tracking = false;  // the mouse went down on it and it holds the capture
  // Set by the space key going down here, so a space released after being pressed in another
  // window does not click.
  bool spaceDown = false;
  // Indexed directly by the wParam of BM_GETIMAGE and BM_SETIMAGE.
  HANDLE image[2] = {nullptr, nullptr};  // IMAGE_BITMAP, IMAGE_ICON
};

UINT TypeOf(HWND h) { return UINT(GetWindowLongW(h, GWL_STYLE)) & BS_TYPEMASK; }

// Includes the radio buttons; code meant for boxes alone must also rule out IsRadio.
bool IsCheckType(UINT t) {
  return t == BS_CHECKBOX || t == BS_AUTOCHECKBOX || t == BS_3STATE || t == BS_AUTO3STATE || t == BS_RADIOBUTTON ||
         t == BS_AUTORADIOBUTTON;
}
bool IsRadio(UINT t) { return t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON; }
bool IsPush(UINT t) { return t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON || t == BS_PUSHBOX || t == BS_USERBUTTON; }

// Only marks the client area as stale. The drawing comes with a later WM_PAINT, so several changes
// in a row can share one paint.
void Redraw(HWND h) { InvalidateRect(h, nullptr, TRUE); }

// The one place where the check changes, for clicks, keys and BM_SETCHECK alike. Types without a
// check ignore the call, and types with two states turn BST_INDETERMINATE into BST_CHECKED.
void SetCheck(HWND h, Button* b, UINT check) {
  const UINT t = TypeOf(h);
  if (!IsCheckType(t)) return;
  if (t != BS_3STATE && t != BS_AUTO3STATE && check == BST_INDETERMINATE) check = BST_CHECKED;
  // Drops the bits above the check: 5 (BST_CHECKED | BST_PUSHED) stores 1.
  check &= 3;
  if (b->check != check) {
    b->check = check;
    Redraw(h);
  }
  // The checked radio button of a group is the one Tab reaches.
  if (IsRadio(t)) {
    LONG style = GetWindowLongW(h, GWL_STYLE);
    LONG want = check ? (style | LONG(WS_TABSTOP)) : (style & ~LONG(WS_TABSTOP));
    // Done even when the check itself did not change, but skipped when the style is already right,
    // since setting it sends style messages to the window.
    if (want != style) SetWindowLongW(h, GWL_STYLE, want);
  }
}

// The automatic forms change their state, then the parent hears of the click.
void Clicked(HWND h, Button* b) {
  const UINT t = TypeOf(h);
  switch (t) {
    case BS_AUTOCHECKBOX: SetCheck(h, b, b->check ? BST_UNCHECKED : BST_CHECKED); break;
    // Goes round unchecked 0, checked 1, indeterminate 2, and back to 0.
    case BS_AUTO3STATE: SetCheck(h, b, (b->check + 1) % 3); break;
    case BS_AUTORADIOBUTTON: {
      // The other automatic radio buttons of the group go off.
      HWND parent = GetParent(h);
      HWND dlg = parent;
      // The walk wraps round the group, so it ends on coming back to h, or on null. Sending
      // BM_SETCHECK lets each neighbour run its own SetCheck, which also takes away its tab stop.
      for (HWND c = GetNextDlgGroupItem(dlg, h, FALSE); c && c != h; c = GetNextDlgGroupItem(dlg, c, FALSE)) {
        if (TypeOf(c) == BS_AUTORADIOBUTTON) SendMessageW(c, BM_SETCHECK, BST_UNCHECKED, 0);
      }
      SetCheck(h, b, BST_CHECKED);
      break;
    }
    // The manual forms keep their check; the parent sets it in answer to BN_CLICKED.
    default: break;
  }
  // Comes last so that the parent reads the new check. The parent may destroy the button here, so
  // callers must not use b after Clicked returns.
  NotifyParent(h, BN_CLICKED);
}

void SetPushed(HWND h, Button* b, bool on) {
  // Mouse moves call this constantly; without the test each would cause a repaint.
  if (b->pushed == on) return;
  b->pushed = on;
  Redraw(h);
}

UINT DlgCodeOf(UINT t) {
  switch (t) {
    case BS_DEFPUSHBUTTON: return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
    case BS_PUSHBUTTON:
    case BS_PUSHBOX:
    case BS_USERBUTTON: return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON: return DLGC_BUTTON | DLGC_RADIOBUTTON;
    case BS_GROUPBOX: return DLGC_STATIC;
    default: return DLGC_BUTTON;
  }
}

// Enabled text keeps the colour already in the DC, so callers set it, or let the parent set it,
// beforehand. Disabled text overrides it with grey.
void DrawLabel(HWND h, HDC dc, RECT rc, UINT format, bool enabled) {
  std::u16string text = TextOf(h);
  SetBkMode(dc, TRANSPARENT);
  if (!enabled) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  DrawTextW(dc, text.c_str(), int(text.size()), &rc, format);
}

// BS_CENTER is BS_LEFT and BS_RIGHT together, so it serves as the mask too. With neither bit set
// the caller's default applies: centred for push buttons, left for check boxes and radio buttons.
UINT TextFormat(DWORD style, UINT deflt) {
  UINT f = (style & BS_MULTILINE) ? DT_WORDBREAK : DT_SINGLELINE;
  switch (style & BS_CENTER) {
    case BS_LEFT: f |= DT_LEFT; break;
    case BS_RIGHT: f |= DT_RIGHT; break;
    case BS_CENTER: f |= DT_CENTER; break;
    default: f |= deflt; break;
  }
  // DrawTextW honours vertical placement only for single lines, so multiline text starts at the
  // top.
  if (!(style & BS_MULTILINE)) {
    switch (style & BS_VCENTER) {
      case BS_TOP: f |= DT_TOP; break;
      case BS_BOTTOM: f |= DT_BOTTOM; break;
      default: f |= DT_VCENTER; break;
    }
  }
  return f;
}

// Each type has its branch, and the last one takes the check boxes and radio buttons. No branch
// may return early, because the old font is selected back at the end.
void Paint(HWND h, Button* b, HDC dc) {
  RECT rc;
  GetClientRect(h, &rc);
  const DWORD style = DWORD(GetWindowLongW(h, GWL_STYLE));
  const UINT t = style & BS_TYPEMASK;
  const bool enabled = IsWindowEnabled(h) != FALSE;
  // Asked at every paint, so a change of look needs no more than a redraw.
  const bool themed = theme::Themed(h);
  HGDIOBJ oldFont = SelectObject(dc, ControlFont(h));
  if (t == BS_OWNERDRAW) {
    UINT state = 0;
    if (b->pushed) state |= ODS_SELECTED;
    if (b->focus) state |= ODS_FOCUS;
    if (!enabled) state |= ODS_DISABLED;
    DrawItem(h, ODT_BUTTON, 0, ODA_DRAWENTIRE, state, dc, rc, 0);
  } else if (IsPush(t) && !(IsCheckType(t))) {
    // Filled before the face is drawn, so that whatever the face leaves uncovered shows the
    // parent's background.
    HBRUSH br = ControlBrush(h, dc, WM_CTLCOLORBTN);
    FillRect(dc, &rc, br);
    RECT face = rc;
    RECT text = face;
    if (themed) {
      // Flat: the face does not move when pushed.
      const int state = !enabled ? PBS_DISABLED : b->pushed ? PBS_PRESSED : t == BS_DEFPUSHBUTTON ? PBS_DEFAULTED : PBS_NORMAL;
      theme::DrawButtonPart(dc, BP_PUSHBUTTON, state, face);
    } else {
      if (t == BS_DEFPUSHBUTTON) {
        FrameRect(dc, &face, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        // Makes room for the black frame: a 75 x 23 button gets the face (1, 1, 74, 22).
        InflateRect(&face, -1, -1);
      }
      DrawFrameControl(dc, &face, DFC_BUTTON, DFCS_BUTTONPUSH | (b->pushed ? DFCS_PUSHED : 0u) | (enabled ? 0u : DFCS_INACTIVE));
      text = face;
      if (b->pushed) OffsetRect(&text, 1, 1);
    }
    if (HICON icon = static_cast<HICON>(b->image[1]); icon && (style & BS_ICON)) {
      ICONINFO ii = {};
      BITMAP bm = {};
      if (GetIconInfo(icon, &ii)) {
        GetObjectW(ii.hbmColor ? ii.hbmColor : ii.hbmMask, sizeof(bm), &bm);
        // An icon without a colour bitmap keeps two masks, one above the other, in hbmMask, so a
        // bitmap 64 high means an icon 32 high.
        const int ih = ii.hbmColor ? bm.bmHeight : bm.bmHeight / 2;
        DrawIconEx(dc, (text.left + text.right - bm.bmWidth) / 2, (text.top + text.bottom - ih) / 2, icon, 0, 0, 0, nullptr, DI_NORMAL);
        // GetIconInfo hands out copies of the bitmaps; without these calls every paint would leak
        // them.
        if (ii.hbmColor) DeleteObject(ii.hbmColor);
        if (ii.hbmMask) DeleteObject(ii.hbmMask);
      }
    } else {
      // Replaces any text colour the parent chose in WM_CTLCOLORBTN.
      SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
      DrawLabel(h, dc, text, TextFormat(style, DT_CENTER), enabled);
    }
    if (b->focus) {
      RECT f = face;
      InflateRect(&f, -3, -3);
      DrawFocusRect(dc, &f);
    }
  } else if (t == BS_GROUPBOX) {
    HBRUSH br = ControlBrush(h, dc, WM_CTLCOLORSTATIC);
    std::u16string text = TextOf(h);
    TEXTMETRICW tm = {};
    GetTextMetricsW(dc, &tm);
    RECT frame = rc;
    // The top line runs through the middle of the caption: with text 16 high the frame starts 8
    // down.
    frame.top += tm.tmHeight / 2;
    if (themed)
      theme::DrawButtonPart(dc, BP_GROUPBOX, enabled ? GBS_NORMAL : GBS_DISABLED, frame);
    else
      DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
    if (!text.empty()) {
      RECT tr = {rc.left + 8, rc.top, rc.right - 8, rc.top + tm.tmHeight};
      DrawTextW(dc, text.c_str(), int(text.size()), &tr, DT_SINGLELINE | DT_CALCRECT);
      // The rectangle now fits the text. Widening it by 2 on each side leaves a gap in the frame
      // line, then it shrinks back for the text itself. The rest of the inside is not filled.
      InflateRect(&tr, 2, 0);
      FillRect(dc, &tr, br);
      InflateRect(&tr, -2, 0);
      DrawLabel(h, dc, tr, DT_SINGLELINE | DT_LEFT, enabled);
    }
  } else {
    // Check boxes and radio buttons: the box, then the text beside it.
    HBRUSH br = ControlBrush(h, dc, WM_CTLCOLORSTATIC);
    FillRect(dc, &rc, br);
    const int box = 13;
    const bool right = (style & BS_LEFTTEXT) != 0;
    // Centred vertically: in a client area 20 high the box runs from (20 - 13) / 2 = 3 to 16.
    RECT br13 = {right ? rc.right - box : rc.left, (rc.top + rc.bottom - box) / 2, 0, 0};
    br13.right = br13.left + box;
    br13.bottom = br13.top + box;
    const bool mixed = (t == BS_3STATE || t == BS_AUTO3STATE) && b->check == BST_INDETERMINATE;
    if (themed) {
      // Unchecked, checked, mixed; each normal, hot, pressed, disabled.
      const int look = mixed ? 2 : b->check ? 1 : 0;
      // Disabled wins over pressed, and the hot offset 1 is not used.
      const int sub = !enabled ? 3 : b->pushed ? 2 : 0;
      theme::DrawButtonPart(dc, IsRadio(t) ? BP_RADIOBUTTON : BP_CHECKBOX, look * 4 + sub + 1, br13);
    } else {
      UINT state = IsRadio(t) ? DFCS_BUTTONRADIO : mixed ? DFCS_BUTTON3STATE : DFCS_BUTTONCHECK;
      // Also set for the mixed state, whose check is not zero.
      if (b->check) state |= DFCS_CHECKED;
      if (b->pushed) state |= DFCS_PUSHED;
      if (!enabled) state |= DFCS_INACTIVE;
      DrawFrameControl(dc, &br13, DFC_BUTTON, state);
    }
    RECT text = rc;
    if (right) text.right -= box + 4;
    else text.left += box + 4;
    DrawLabel(h, dc, text, TextFormat(style, DT_LEFT), enabled);
    if (b->focus) {
      std::u16string s = TextOf(h);
      RECT f = text;
      DrawTextW(dc, s.c_str(), int(s.size()), &f, TextFormat(style, DT_LEFT) | DT_CALCRECT);
      InflateRect(&f, 1, 1);
      // The rectangle was grown by 1 and may stick out of the client area.
      IntersectRect(&f, &f, &rc);
      DrawFocusRect(dc, &f);
    }
  }
  SelectObject(dc, oldFont);
}

}  // namespace

LRESULT CALLBACK ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Button* b = StateOf<Button>(h);
  // Some messages arrive before WM_NCCREATE, when there is no state yet. Past this line b is null
  // only for WM_NCCREATE itself.
  if (!b && msg != WM_NCCREATE) return DefWindowProcW(h, msg, wp, lp);
  switch (msg) {
    case WM_NCCREATE:
      MakeState<Button>(h);
      return DefWindowProcW(h, msg, wp, lp);
    case WM_NCDESTROY:
      FreeState<Button>(h);
      return DefWindowProcW(h, msg, wp, lp);
    case WM_GETDLGCODE: return DlgCodeOf(TypeOf(h));
    case WM_NCHITTEST:
      // Lets the mouse reach the controls that the group box surrounds.
      if (TypeOf(h) == BS_GROUPBOX) return HTTRANSPARENT;
      return DefWindowProcW(h, msg, wp, lp);
    // Claims the erasing as done; Paint fills the background it needs, which avoids flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT:
    case WM_PRINTCLIENT:
      return PaintClient(h, msg, wp, [&](HDC dc) { Paint(h, b, dc); });
    case WM_SETTEXT:
    case WM_ENABLE: {
      // The default handling comes first, so the new text is stored before the redraw.
      LRESULT r = DefWindowProcW(h, msg, wp, lp);
      Redraw(h);
      return r;
    }
    case WM_SETFOCUS:
      b->focus = true;
      Redraw(h);
      if (GetWindowLongW(h, GWL_STYLE) & BS_NOTIFY) NotifyParent(h, BN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      b->focus = false;
      b->spaceDown = false;
      // Sends WM_CAPTURECHANGED before it returns, and that case ends the tracking. The SetPushed
      // below still matters for a press by the space key.
      if (b->tracking) ReleaseCapture();
      SetPushed(h, b, false);
      Redraw(h);
      if (GetWindowLongW(h, GWL_STYLE) & BS_NOTIFY) NotifyParent(h, BN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDBLCLK:
      // These report the double click and stop. For the other types the second press counts as an
      // ordinary one, so fast clicking toggles a check box each time.
      if (IsRadio(TypeOf(h)) || TypeOf(h) == BS_OWNERDRAW || (GetWindowLongW(h, GWL_STYLE) & BS_NOTIFY)) {
        NotifyParent(h, BN_DOUBLECLICKED);
        return 0;
      }
      [[fallthrough]];
    case WM_LBUTTONDOWN:
      if (TypeOf(h) == BS_GROUPBOX) return 0;
      if (GetFocus() != h) {
        SetFocus(h);
        if (StateOf<Button>(h) != b) return 0;  // destroyed by its parent on BN_SETFOCUS
      }
      SetCapture(h);
      b->tracking = true;
      SetPushed(h, b, true);
      return 0;
    case WM_MOUSEMOVE:
      if (b->tracking) {
        RECT rc;
        GetClientRect(h, &rc);
        // Dragging off the button releases it, and dragging back presses it again, while the
        // capture stays.
        SetPushed(h, b, PtInRect(&rc, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}) != FALSE);
      }
      return 0;
    case WM_LBUTTONUP:
      if (b->tracking) {
        // Read before SetPushed clears it. Tracking is also cleared before ReleaseCapture, so that
        // WM_CAPTURECHANGED finds nothing to cancel.
        const bool inside = b->pushed;
        b->tracking = false;
        ReleaseCapture();
        SetPushed(h, b, false);
        if (inside) Clicked(h, b);
      }
      return 0;
    case WM_CAPTURECHANGED:
      // The capture was lost before the button came up: the press ends without a click.
      if (b->tracking) {
        b->tracking = false;
        SetPushed(h, b, false);
      }
      return 0;
    case WM_KEYDOWN:
      // Bit 30 says the key was already down, so auto-repeat does not press again.
      if (wp == VK_SPACE && !(lp & (1 << 30))) {
        b->spaceDown = true;
        SetPushed(h, b, true);
        return 0;
      }
      return DefWindowProcW(h, msg, wp, lp);
    case WM_KEYUP:
      if (wp == VK_SPACE && b->spaceDown) {
        b->spaceDown = false;
        SetPushed(h, b, false);
        Clicked(h, b);
        return 0;
      }
      return DefWindowProcW(h, msg, wp, lp);
    case WM_CHAR:
      if (IsCheckType(TypeOf(h)) && !IsRadio(TypeOf(h)) && (wp == u'+' || wp == u'=' || wp == u'-')) {
        SetCheck(h, b, wp == u'-' ? BST_UNCHECKED : BST_CHECKED);
        return 0;
      }
      return DefWindowProcW(h, msg, wp, lp);
    case BM_GETCHECK: return IsCheckType(TypeOf(h)) ? b->check : 0;
    case BM_SETCHECK: SetCheck(h, b, UINT(wp)); return 0;
    case BM_GETSTATE:
      // The parts do not overlap: checked, pushed and focused gives 1 | 4 | 8 = 13.
      return (IsCheckType(TypeOf(h)) ? b->check : 0) | (b->pushed ? BST_PUSHED : 0) | (b->focus ? BST_FOCUS : 0);
    // Changes the look alone; it neither starts tracking nor clicks.
    case BM_SETSTATE: SetPushed(h, b, wp != 0); return 0;
    case BM_SETSTYLE: {
      // Replaces the type bits and keeps the others, such as the alignment.
      const LONG style = (GetWindowLongW(h, GWL_STYLE) & ~LONG(BS_TYPEMASK)) | LONG(wp & BS_TYPEMASK);
      SetWindowLongW(h, GWL_STYLE, style);
      if (LOWORD(lp)) Redraw(h);
      return 0;
    }
    case BM_CLICK:
      if (!IsWindowEnabled(h)) return 0;
      if (TypeOf(h) == BS_GROUPBOX) return 0;
      // An owner-drawn button is clicked without being given the focus.
      if (GetFocus() != h && TypeOf(h) != BS_OWNERDRAW) {
        SetFocus(h);
        if (StateOf<Button>(h) != b) return 0;  // destroyed by its parent on BN_SETFOCUS
      }
      Clicked(h, b);
      return 0;
    case BM_GETIMAGE: return wp <= IMAGE_ICON ? reinterpret_cast<LRESULT>(b->image[wp]) : 0;
    case BM_SETIMAGE: {
      if (wp > IMAGE_ICON) return 0;
      // The previous handle goes back to the sender and is not deleted here.
      HANDLE old = b->image[wp];
      b->image[wp] = reinterpret_cast<HANDLE>(lp);
      Redraw(h);
      return reinterpret_cast<LRESULT>(old);
    }
    case WM_SETFONT: {
      LRESULT r = DefWindowProcW(h, msg, wp, lp);
      if (LOWORD(lp)) Redraw(h);
      return r;
    }
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

}  // namespace qkui
