/*
 * Builds and runs the kernel's modal message box. RunMsgBoxDialog passes the request to a small
 * in-memory template; on WM_INITDIALOG the procedure stores the request's pointer in the dialog
 * and Layout measures the texts, creates the remaining controls and sizes the window. Later
 * commands find the request through that pointer to toggle the details, open the link or end the
 * dialog with a button's id. The request is both input and working state, so it must live until
 * the modal call returns. The table of button sets also serves the no-UI handler.
 */
#include "base/qkmsgboxdlg.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/qkstaticdefs.h"
#include "base/qkhelp.h"
#include "base/qkmsgbox.h"
#include "base/qkresource.h"
#include "base/qkstrings.h"
#include "base/qkuiservices.h"
#include "base/qkwndutil.h"
#include "qkkernel_strings.h"

namespace {

// Ids of the template's items and of the controls the layout adds.
constexpr int kIconId = 1001;
constexpr int kModelButtonId = 1002;
constexpr int kTextId = 1003;
// These ids stay clear of 1 to 7 and 100 to 102, which the dialog procedure takes as answers.
constexpr int kDetailsButtonId = 200;
constexpr int kDetailsPaneId = 201;
constexpr int kCheckBoxId = 300;
constexpr int kLinkId = 310;
constexpr DWORD kDetailsPaneStyle = 0x50220844u;  // visible read-only multi-line edit, vertical scroll bar

// ---- the memory template -------------------------------------------------------------------------
class TemplateWriter {
 public:
  void U16(WORD v) { Put(&v, 2); }
  void U32(DWORD v) { Put(&v, 4); }
  // Writes the terminator too, so an empty string still takes one word.
  void Str(const char16_t* s) {
    for (; *s; ++s) U16(WORD(*s));
    U16(0);
  }
  // Appends one item. The dialog manager expects items to start on a four-byte boundary, hence the
  // padding in front.
  void Item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD cls) {
    while (bytes.size() % 4) bytes.push_back(0);
    U32(style);
    U32(0);
    for (short v : {x, y, cx, cy}) U16(WORD(v));
    U16(id);
    // 0xFFFF announces that a predefined class number follows in place of a class name.
    U16(0xFFFF);
    U16(cls);
    U16(0);  // no title
    U16(0);  // no creation data
  }
  std::vector<uint8_t> bytes;

 private:
  void Put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
};

// WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT | DS_MODALFRAME, 107 x 55 units, three items:
// the model button (the size of every button), the icon and the text.
const std::vector<uint8_t>& BoxTemplate() {
  // Built once and kept for the life of the program, so the pointer given to the dialog manager
  // stays valid.
  static const std::vector<uint8_t> bytes = [] {
    TemplateWriter w;
    w.U32(0x80C800C0u);
    w.U32(0);
    // Must equal the number of Item calls below.
    w.U16(3);
    for (short v : {0, 0, 107, 55}) w.U16(WORD(v));
    w.U16(0);  // no menu
    w.U16(0);  // the dialog class
    w.U16(0);  // empty title
    // Point size and typeface have to follow the title because the style includes DS_SETFONT. This
    // font also fixes how many pixels a dialog unit takes.
    w.U16(8);
    w.Str(u"MS Sans Serif");
    w.Item(0x50030001u, 39, 35, 30, 14, kModelButtonId, 0x80);
    w.Item(0x50020003u, 6, 6, 21, 20, kIconId, 0x82);
    w.Item(0x50000080u, 31, 6, 70, 19, kTextId, 0x82);
    return w.bytes;
  }();
  return bytes;
}

// ---- layout ----------------------------------------------------------------------------------------
struct Button {
  int id;
  QKLANGSTRINGID* label;
};

// Ids of the button sets have their own labels; anything else, in practice the details button,
// falls to the default.
QKLANGSTRINGID* LabelOf(int id) {
  switch (id) {
    case 1: return &QKLS_MB_OK;
    case 2: return &QKLS_MB_CANCEL;
    case 3: return &QKLS_MB_ABORT;
    case 4: return &QKLS_MB_RETRY;
    case 5: return &QKLS_MB_IGNORE;
    case 6: return &QKLS_MB_YES;
    case 7: return &QKLS_MB_NO;
    case 100: return &QKLS_MB_YESTOALL;
    case 101: return &QKLS_MB_DELETE;
    case 102: return &QKLS_MB_NOTOALL;
    default: return &QKLS_MB_DETAILS;
  }
}

// Sets whose Close and Esc are disabled.
bool SetDisablesClose(UINT set) { return set == 2 || set == 4 || set == 11; }

// Both bits are needed; one alone gives no pane.
bool HasDetailsPane(UINT flags) { return (flags & QKMB_DETAILS) == QKMB_DETAILS; }
bool HasCheckBox(UINT flags) { return (flags & QKMB_CHECKBOX) && !(flags & QKMB_NOCHECKBOX); }

// Returns the control's place in the dialog's client coordinates, or an empty rectangle when the
// control does not exist.
RECT ChildRect(HWND dlg, int id) {
  RECT rc = {0, 0, 0, 0};
  HWND child = GetDlgItem(dlg, id);
  if (!child) return rc;
  GetWindowRect(child, &rc);
  MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&rc), 2);
  return rc;
}

// Measures text in a memory device context with the dialog's font selected. The old font is put
// back before the context is deleted, since a font must not stay selected in it.
class Measure {
 public:
  explicit Measure(HFONT font) : dc_(CreateCompatibleDC(nullptr)) {
    old_ = SelectObject(dc_, font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
  }
  ~Measure() {
    SelectObject(dc_, old_);
    DeleteDC(dc_);
  }
  SIZE Extent(const std::u16string& s) const {
    SIZE size = {0, 0};
    GetTextExtentPoint32W(dc_, s.c_str(), int(s.size()), &size);
    return size;
  }
  SIZE CharSize() const {
    TEXTMETRICW tm = {};
    GetTextMetricsW(dc_, &tm);
    // At least 1 each way, so that sizes derived from a character never become zero.
    return SIZE{std::max(1, int(tm.tmAveCharWidth)), std::max(1, int(tm.tmHeight))};
  }

 private:
  HDC dc_;
  HGDIOBJ old_;
};

// Splits at line feeds and drops a carriage return before them. The result has at least one entry:
// null or empty text gives one empty line, and "a\r\n" gives "a" and an empty line.
std::vector<std::u16string> Lines(LPCWSTR text) {
  std::vector<std::u16string> out;
  std::u16string all = text ? text : u"";
  size_t start = 0;
  for (;;) {
    size_t lf = all.find(u'\n', start);
    std::u16string line = all.substr(start, lf == std::u16string::npos ? std::u16string::npos : lf - start);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    out.push_back(line);
    if (lf == std::u16string::npos) break;
    start = lf + 1;
  }
  return out;
}

// Rows and width of a text wrapped to a width limit: each non-empty line counts
// ceil((extent + extra) / limit) rows and widens the text to at most the limit; an empty line
// counts one row.
void MeasureWrapped(const Measure& m, LPCWSTR text, int extra, int limit, int* rows, int* width) {
  *rows = 0;
  for (const std::u16string& line : Lines(text)) {
    if (line.empty()) {
      ++*rows;
      continue;
    }
    // With an extent of 700, an extra of 6 and a limit of 300, the line is 706 wide, takes (706 +
    // 299) / 300 = 3 rows and widens the text to 300. The width is never reset here, so the caller
    // sets its starting value.
    const int w = int(m.Extent(line).cx) + extra;
    *rows += std::max(1, (w + limit - 1) / limit);
    *width = std::max(*width, std::min(w, limit));
  }
}

HICON IconOf(UINT flags) {
  switch (flags & 0x00F0u) {
    case 0x10: return QkLoadIcon(nullptr, IDI_HAND);
    case 0x20: return QkLoadIcon(nullptr, IDI_QUESTION);
    case 0x30: return QkLoadIcon(nullptr, IDI_EXCLAMATION);
    case 0x40: return QkLoadIcon(nullptr, IDI_ASTERISK);
    default: return nullptr;
  }
}

// Creates the control with no size; the caller moves it into place once the layout is known.
HWND AddControl(HWND dlg, LPCWSTR cls, LPCWSTR text, DWORD style, DWORD exStyle, int id, HFONT font) {
  HWND h = CreateWindowExW(exStyle, cls, text, style, 0, 0, 0, 0, dlg, reinterpret_cast<HMENU>(INT_PTR(id)), nullptr,
                           nullptr);
  if (h) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return h;
}

// Works in a fixed order: the template's places are read before anything moves, then the sizes of
// all parts are found, then the window is sized, and last the controls are placed. Later steps
// depend on the sums of earlier ones.
void Layout(HWND dlg, qk::MsgBoxRequest& r) {
  const UINT flags = r.flags;
  // The user-interface font of the library's dialogs, on the box and its template's controls.
  HFONT font = qk::UiFont(100);
  SendMessageW(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  for (int id : {kModelButtonId, kTextId})
    SendDlgItemMessageW(dlg, id, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  Measure m(font);
  SIZE ch = m.CharSize();
  // A size supplied with the interface font replaces the measured one, again kept to at least 1.
  if (const tQKUIFONTSIZE* size = qk::UiFontSize(100)) ch = SIZE{std::max(1, size->cx), std::max(1, size->cy)};
  const int w = ch.cx, h = ch.cy;

  // 1. caption
  WCHAR defaultCaption[128];
  qk::MsgBoxDefaultCaption(defaultCaption, 128);
  SetWindowTextW(dlg, r.caption ? r.caption : defaultCaption);

  // The template's places in pixels.
  const RECT iconRc = ChildRect(dlg, kIconId), modelRc = ChildRect(dlg, kModelButtonId),
             textRc = ChildRect(dlg, kTextId);
  RECT client;
  GetClientRect(dlg, &client);
  // The icon's place in the template provides the margins used throughout.
  const int marginX = iconRc.left, marginY = iconRc.top;
  const int tmplW = client.right, tmplH = client.bottom;
  const int tmplTextW = textRc.right - textRc.left, tmplTextH = textRc.bottom - textRc.top;

  // 2. icon
  int iconW = 0, iconH = 0;
  if (HICON icon = IconOf(flags)) {
    SendDlgItemMessageW(dlg, kIconId, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    iconW = iconRc.right - iconRc.left;
    iconH = iconRc.bottom - iconRc.top;
  } else {
    ShowWindow(GetDlgItem(dlg, kIconId), SW_HIDE);
  }
  (void)iconH;

  // 3. buttons
  int ids[5];
  const UINT set = flags & 0x000Fu;
  const int count = qk::MsgBoxButtonsOfSet(set, ids);
  std::vector<Button> buttons;
  for (int i = 0; i < count; ++i) buttons.push_back({ids[i], LabelOf(ids[i])});
  if (SetDisablesClose(set)) EnableMenuItem(GetSystemMenu(dlg, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  const bool details = HasDetailsPane(flags);
  // Added after count was taken, so the clamp to count - 1 below keeps it from becoming the
  // default.
  if (details) buttons.push_back({kDetailsButtonId, &QKLS_MB_DETAILS});
  const bool check = HasCheckBox(flags);
  const std::u16string checkText =
      check ? std::u16string(r.checkText ? r.checkText : qk::KernelString(QKLS_MB_DONTSHOW)) : std::u16string();
  // The default button is one of the set's own, never the details button.
  const int defIndex = std::min(int((flags & 0x0F00u) >> 8), count - 1);
  int widest = 0;
  for (const Button& b : buttons) widest = std::max(widest, int(m.Extent(qk::KernelString(*b.label)).cx) + 2);

  // 4. button size from the model button, which is then hidden
  int buttonW = std::max(int(modelRc.right - modelRc.left), widest + w);
  // The details button changes its label when the pane opens, so it must have room for both texts.
  if (details) buttonW = std::max(buttonW, int(m.Extent(qk::KernelString(QKLS_MB_NODETAILS)).cx) + w);
  const int buttonH = modelRc.bottom - modelRc.top;
  ShowWindow(GetDlgItem(dlg, kModelButtonId), SW_HIDE);

  // 5. limits, from the work area of the owner's monitor
  HWND owner = GetWindow(dlg, GW_OWNER);
  MONITORINFO mi = {};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromWindow(owner ? owner : dlg, MONITOR_DEFAULTTOPRIMARY), &mi);
  const int screenW = mi.rcWork.right - mi.rcWork.left, screenH = mi.rcWork.bottom - mi.rcWork.top;
  const int widthLimit = std::max(1, screenW - (iconW ? iconW + marginX : 0));
  // With a details pane the text gets half its usual share, as the pane may take as much again. On
  // a work area 1040 high, text and pane get up to 390 each, against 780 for text alone.
  const int heightLimit = details ? screenH * 3 / 8 : screenH * 3 / 4;

  // 6. text
  const bool link = r.linkText && *r.linkText && r.linkAddress && *r.linkAddress;
  int rows = 0, textW = 0;
  MeasureWrapped(m, r.text, w, widthLimit, &rows, &textW);
  // Without a link one spare row is reserved under the text.
  if (!link) ++rows;
  // Never lower than the template's text field, unless the limit itself is smaller.
  const int textH = std::min(std::max(rows * h, tmplTextH), heightLimit);
  textW = std::max(textW, tmplTextW);

  // 7. hyperlink row
  int linkH = 0;
  if (link) {
    const SIZE s = m.Extent(r.linkText);
    textW = std::max(textW, std::min(int(s.cx), widthLimit));
    linkH = s.cy;
  }

  // 8. check box
  int checkH = 0, checkW = 0, checkRows = 0;
  if (check) {
    // Four character widths are added per line, leaving room for the box beside the text.
    MeasureWrapped(m, checkText.c_str(), w + 3 * w, widthLimit, &checkRows, &checkW);
    textW = std::max(textW, checkW);
    checkH = std::min(checkRows * h, tmplH);
  }

  // 9. client size
  int clientW = std::max(tmplW, textW + 2 * marginX) + (iconW ? iconW + marginX : 0);
  // The template's height already covers margins, text field and buttons, so only the differences
  // are added. A template 100 high with a 35 high text field and a text of 80 gives 145 before any
  // check box or link.
  const int clientH = tmplH + (textH - tmplTextH) + (check ? checkH + marginY : 0) + (link ? linkH + marginY : 0);

  // 10. the button row
  const int n = int(buttons.size());
  // There is one gap fewer than buttons: three of 75 with gaps of 6 take 237.
  const int rowW = n * buttonW + (n - 1) * w;
  clientW = std::min(std::max(rowW + 2 * marginX, clientW), screenW + 2 * marginX);

  // 11. details pane, below the visible client area until expanded
  if (details) {
    clientW = std::max(clientW, screenW * 3 / 8);
    const int most = screenH * 3 / 8;
    // The pane is as high as the client area, within bounds. On a work area 1040 high these are
    // 260 and 390, so a client height of 150 gives 260 and one of 300 stays 300.
    const int paneH = std::clamp(clientH, most * 2 / 3, most);
    // ToggleDetails grows or shrinks the window by this amount, which covers the pane and a margin
    // on either side of it.
    r.detailsHeightChange = paneH + 2 * marginY;
    r.detailsExpanded = 0;
    HWND pane = AddControl(dlg, u"Edit", r.details, kDetailsPaneStyle, WS_EX_CLIENTEDGE, kDetailsPaneId, font);
    MoveWindow(pane, marginX, clientH + marginY, clientW - 2 * marginX, paneH, FALSE);
  }

  // 12. window size
  RECT wr = {0, 0, clientW, clientH};
  // Turns the wanted client size into a window size that includes the caption and borders.
  AdjustWindowRectEx(&wr, DWORD(GetWindowLongW(dlg, GWL_STYLE)), FALSE, DWORD(GetWindowLongW(dlg, GWL_EXSTYLE)));
  SetWindowPos(dlg, nullptr, 0, 0, wr.right - wr.left, wr.bottom - wr.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  // 13. text control, centred in the room right of the icon
  const int roomLeft = iconW ? marginX + iconW : 0;
  // The text is centred but never overlaps the icon. With a client width of 400, an icon of 32, a
  // margin of 9 and a text of 200, the room starts at 41 and the text at 41 + 159 / 2 = 120.
  const int textX = std::max(iconW ? 2 * marginX + iconW : marginX, roomLeft + (clientW - roomLeft - textW) / 2);
  MoveWindow(GetDlgItem(dlg, kTextId), textX, marginY, textW, textH, FALSE);

  // 14. check box, above the button row
  const int buttonY = clientH - buttonH - marginY;
  int aboveY = buttonY;  // the top of what lies under the link
  if (check) {
    // A check text of two or more rows needs BS_MULTILINE, or it would be drawn on one line.
    DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX | (checkRows >= 2 ? BS_MULTILINE : 0u);
    HWND box = AddControl(dlg, u"Button", checkText.c_str(), style, 0, kCheckBoxId, font);
    const int bottom = clientH - buttonH - 2 * marginY;
    MoveWindow(box, textX, bottom - checkH, checkW, checkH, FALSE);
    if (r.checkState && *r.checkState) SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
    aboveY = bottom - checkH;
  }

  // 15. hyperlink, above the check box or the buttons
  if (link) {
    HWND l = AddControl(dlg, u"QkKrn_Static_Class", r.linkText, 0x500300E0u, 0, kLinkId, font);
    // The link is optional: if its window can't be created, the box appears without it and the
    // reserved row stays empty.
    if (l) MoveWindow(l, textX, aboveY - marginY - linkH, textW, linkH, FALSE);
  }

  // 16. buttons in a row, one character apart: centred, or right-aligned with a check box
  int x = check ? clientW - marginX - rowW : (clientW - rowW) / 2;
  for (int i = 0; i < n; ++i) {
    // WS_GROUP on the first button alone makes the row one group, so the arrow keys move along it.
    DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == 0 ? WS_GROUP : 0u) |
                  (i == defIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    // The button's id is also the box's answer, which BoxProc hands to EndDialog.
    HWND b = AddControl(dlg, u"Button", qk::KernelString(*buttons[size_t(i)].label), style, 0, buttons[size_t(i)].id,
                        font);
    MoveWindow(b, x, buttonY, buttonW, buttonH, FALSE);
    x += buttonW + w;
  }

  // 17. text, centring, focus on the default button. The rows reserved above count a line's
  // whole extent, so the text control breaks a word too long for its width (a path) where it
  // meets the edge, as an edit control does, and every reserved row is drawn.
  HWND textCtl = GetDlgItem(dlg, kTextId);
  SetWindowLongW(textCtl, GWL_STYLE, GetWindowLongW(textCtl, GWL_STYLE) | LONG(SS_EDITCONTROL));
  SetDlgItemTextW(dlg, kTextId, r.text ? r.text : u"");
  // Centring has to wait until the window has its final size.
  QkWndCenter(dlg, nullptr, POINT{0, 0}, 0x8001);
  const int defId = buttons[size_t(defIndex)].id;
  // Tells the dialog manager which button Enter presses when no other button has the focus.
  SendMessageW(dlg, DM_SETDEFID, WPARAM(defId), 0);
  SetFocus(GetDlgItem(dlg, defId));
}

// Writes 1 or 0 back to the caller's state. Called on each path that ends the box, including
// Cancel; without a check box or a state pointer it leaves things alone.
void StoreCheck(HWND dlg, const qk::MsgBoxRequest& r) {
  if (HasCheckBox(r.flags) && r.checkState && GetDlgItem(dlg, kCheckBoxId))
    *r.checkState = IsDlgButtonChecked(dlg, kCheckBoxId) == BST_CHECKED ? 1 : 0;
}

// The pane is never shown or hidden itself: it lies below the client area, and changing the
// window's height uncovers or covers it. With a change of 270, a window 200 high becomes 470 and
// then 200 again.
void ToggleDetails(HWND dlg, qk::MsgBoxRequest& r) {
  RECT wr;
  GetWindowRect(dlg, &wr);
  const int change = r.detailsExpanded ? -r.detailsHeightChange : r.detailsHeightChange;
  r.detailsExpanded = !r.detailsExpanded;
  SetDlgItemTextW(dlg, kDetailsButtonId,
                  qk::KernelString(r.detailsExpanded ? QKLS_MB_NODETAILS : QKLS_MB_DETAILS));
  SetWindowPos(dlg, nullptr, 0, 0, wr.right - wr.left, wr.bottom - wr.top + change,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK BoxProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      // Stored before Layout runs, since the controls created there may already send commands.
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      Layout(dlg, *reinterpret_cast<qk::MsgBoxRequest*>(lp));
      return FALSE;  // the focus is set
    case WM_COMMAND: {
      auto* r = reinterpret_cast<qk::MsgBoxRequest*>(GetWindowLongPtrW(dlg, DWLP_USER));
      // Commands that arrive before WM_INITDIALOG find no request yet.
      if (!r) return FALSE;
      const int id = LOWORD(wp);
      if (id == 1 || (id >= 3 && id <= 7) || (id >= 100 && id <= 102)) {
        StoreCheck(dlg, *r);
        EndDialog(dlg, id);
      } else if (id == IDCANCEL) {
        // Esc and Close arrive as IDCANCEL even when the set has no such button; for sets that
        // disable closing they are swallowed.
        if (r->noCancel) return TRUE;
        StoreCheck(dlg, *r);
        int ids[5];
        // When the box has a single button, closing it counts as pressing OK, so the caller gets
        // an id that the box really offers.
        EndDialog(dlg, qk::MsgBoxButtonsOfSet(r->flags & 0x000Fu, ids) == 1 ? IDOK : IDCANCEL);
      } else if (id == kDetailsButtonId && HasDetailsPane(r->flags)) {
        ToggleDetails(dlg, *r);
      }
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* r = reinterpret_cast<qk::MsgBoxRequest*>(GetWindowLongPtrW(dlg, DWLP_USER));
      const auto* n = reinterpret_cast<const NMHDR*>(lp);
      if (r && n && n->idFrom == UINT_PTR(kLinkId) && n->code == UINT(QKSTN_LINKCLICKED) && r->linkAddress &&
          *r->linkAddress)
        Internet_BrowseWebPage(dlg, r->linkAddress);  // web addresses only
      return TRUE;
    }
    default: return FALSE;
  }
}

}  // namespace

namespace qk {

// Fills ids in the order the buttons appear from left to right and returns their number. The array
// must have room for five, as a whole row is copied; entries past the count have no meaning. Set
// 10 gives 6, 100, 7, 2 and the count 4. Set 0 and unknown sets give the single button 1.
int MsgBoxButtonsOfSet(UINT set, int ids[5]) {
  static const struct {
    UINT set;
    int count;
    int ids[5];
  } kSets[] = {{1, 2, {1, 2}},       {2, 3, {3, 4, 5}},       {3, 3, {6, 7, 2}},
               {4, 2, {6, 7}},       {5, 2, {4, 2}},          {10, 4, {6, 100, 7, 2}},
               {11, 3, {6, 7, 101}}, {12, 4, {6, 7, 102, 2}}, {13, 5, {6, 100, 7, 102, 2}}};
  for (const auto& s : kSets)
    if (s.set == set) {
      std::memcpy(ids, s.ids, sizeof s.ids);
      return s.count;
    }
  ids[0] = 1;
  return 1;
}

// Blocks until BoxProc ends the dialog and returns the id given to EndDialog. noCancel is set
// first because the procedure consults it from the start.
INT_PTR RunMsgBoxDialog(HINSTANCE instance, HWND owner, MsgBoxRequest& request) {
  request.noCancel = SetDisablesClose(request.flags & 0x000Fu) ? 1 : 0;
  const std::vector<uint8_t>& t = BoxTemplate();
  return DialogBoxIndirectParamW(instance, reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), owner, BoxProc,
                                 reinterpret_cast<LPARAM>(&request));
}

}  // namespace qk
