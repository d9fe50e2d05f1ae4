// Property sheets: a modal "#32770" dialog with a tab control, one child dialog per page (made
// when the page is first shown) and the OK, Cancel and Apply buttons.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/ui/comctl/cc_internal.h"
#include "platform/ui/user/dlg_template.h"

namespace qkui {
namespace {

// What a page handle stands for.
struct PageRecord {
  PROPSHEETPAGEW page;  // dwSize bytes of the caller's record, the rest zero
};
// An HPROPSHEETPAGE is the address of a heap PageRecord, so only handles made by
// CreatePropertySheetPageW may come in here.
PageRecord* Rec(HPROPSHEETPAGE h) { return reinterpret_cast<PageRecord*>(h); }

constexpr int kMargin = 7;     // dialog units around the tab control and the buttons
constexpr int kTabStrip = 14;  // dialog units of the tab strip above the pages
// kGap also insets the tab control from the sheet's left and top edges and pads the pages inside
// it. Build and PropertySheetW both add up these constants, so a change to the layout has to be
// made in both.
constexpr int kButtonW = 50, kButtonH = 14, kGap = 4;

struct SheetPage {
  HPROPSHEETPAGE rec = nullptr;
  bool owned = false;  // made by the sheet from a PSH_PROPSHEETPAGE array
  DlgTemplate tmpl;
  // Null until MakePage succeeds, and so null for a page the user never opened.
  HWND hwnd = nullptr;
};

// Lives on PropertySheetW's stack while the modal dialog runs; SheetProc receives its address with
// WM_INITDIALOG and keeps it in DWLP_USER.
struct Sheet {
  // The caller's own header, not a copy; it stays valid because PropertySheetW does not return
  // before the dialog has ended.
  const PROPSHEETHEADERW* header = nullptr;
  std::vector<SheetPage> pages;
  HWND dlg = nullptr, tab = nullptr;
  // Index into pages and equally the tab's index; -1 until a first page could be made.
  int current = -1;
  bool changed = false;
  // Set by a successful Apply and not cleared afterwards, so a later Cancel still returns 1.
  bool applied = false;
  // The largest page width and height in dialog units, so that one sheet size fits every page.
  short pageCx = 0, pageCy = 0;
};

Sheet* SheetOf(HWND dlg) { return reinterpret_cast<Sheet*>(GetWindowLongPtrW(dlg, DWLP_USER)); }

// Fills the template from the caller's memory with PSP_DLGINDIRECT, otherwise from a dialog
// resource of p.hInstance. A missing resource passes null down the chain and ends in false.
bool ReadPageTemplate(const PROPSHEETPAGEW& p, DlgTemplate* t) {
  if (p.dwFlags & PSP_DLGINDIRECT) {
    if (!p.pResource) return false;
    // An in-memory template comes without a length. The bound is 1 GiB or the distance to the end
    // of the address space, whichever is smaller, so start plus size cannot wrap.
    const size_t limit = SIZE_MAX - reinterpret_cast<uintptr_t>(p.pResource);
    return ParseDialogTemplate(p.pResource, std::min<size_t>(limit, size_t(1) << 30), t);
  }
  HRSRC res = FindResourceW(reinterpret_cast<HMODULE>(p.hInstance), p.pszTemplate, MAKEINTRESOURCEW(5));
  HGLOBAL mem = res ? LoadResource(reinterpret_cast<HMODULE>(p.hInstance), res) : nullptr;
  const void* data = mem ? LockResource(mem) : nullptr;
  return data && ParseDialogTemplate(data, SizeofResource(reinterpret_cast<HMODULE>(p.hInstance), res), t);
}

// The page's window: its template as a child of the sheet, placed over the tab's display area.
bool MakePage(Sheet* s, int i) {
  SheetPage& pg = s->pages[size_t(i)];
  if (pg.hwnd) return true;
  // Work on a copy: the stored template keeps its own title, which Build uses for the tab.
  DlgTemplate t = pg.tmpl;
  // Frame and popup styles make no sense for a child, and without WS_VISIBLE the page stays hidden
  // until ShowPage has sent PSN_SETACTIVE.
  t.style &= ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME | WS_VISIBLE | WS_DISABLED);
  t.style |= WS_CHILD | DS_CONTROL;
  t.exStyle |= WS_EX_CONTROLPARENT;
  t.x = t.y = 0;
  // The page's WM_INITDIALOG gets a pointer to the record's copy of PROPSHEETPAGEW, which stays at
  // that address until DestroyPropertySheetPage.
  pg.hwnd = CreateDialogFromTemplate(Rec(pg.rec)->page.hInstance, t, s->dlg, Rec(pg.rec)->page.pfnDlgProc,
                                     reinterpret_cast<LPARAM>(&Rec(pg.rec)->page));
  if (!pg.hwnd) return false;
  RECT rc;
  // The tab's screen rectangle is turned into sheet coordinates, then TCM_ADJUSTRECT shrinks it to
  // the display area. The template's own size is overridden, so smaller pages are stretched to
  // fill it.
  GetWindowRect(s->tab, &rc);
  MapWindowPoints(nullptr, s->dlg, reinterpret_cast<POINT*>(&rc), 2);
  SendMessageW(s->tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&rc));
  SetWindowPos(pg.hwnd, HWND_TOP, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, SWP_NOACTIVATE);
  return true;
}

// Sends one PSN_ code to a page and returns the answer the page left in DWLP_MSGRESULT. A page not
// made yet answers 0, which callers read as consent.
LRESULT NotifyPage(Sheet* s, HWND page, UINT code, LPARAM param) {
  if (!page) return 0;
  PSHNOTIFY n = {};
  n.hdr.hwndFrom = s->dlg;
  n.hdr.idFrom = 0;
  n.hdr.code = code;
  n.lParam = param;
  // Cleared first, so that a page that ignores the code does not seem to repeat its answer to an
  // earlier one.
  SetWindowLongPtrW(page, DWLP_MSGRESULT, 0);
  SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
  return GetWindowLongPtrW(page, DWLP_MSGRESULT);
}

// Makes page i if needed and swaps it in. It does not ask the old page for permission; callers
// send PSN_KILLACTIVE beforehand. If the page cannot be made, the old one stays current.
void ShowPage(Sheet* s, int i) {
  if (i < 0 || i >= int(s->pages.size()) || !MakePage(s, i)) return;
  if (s->current >= 0 && s->current != i && s->pages[size_t(s->current)].hwnd)
    ShowWindow(s->pages[size_t(s->current)].hwnd, SW_HIDE);
  s->current = i;
  // TCM_SETCURSEL sends no notification, so this does not come back through SheetProc's
  // TCN_SELCHANGE.
  SendMessageW(s->tab, TCM_SETCURSEL, WPARAM(i), 0);
  HWND page = s->pages[size_t(i)].hwnd;
  NotifyPage(s, page, PSN_SETACTIVE, 0);
  // The page's code has just run and may have destroyed its window.
  if (IsWindow(page)) ShowWindow(page, SW_SHOW);
}

// OK and Apply: the current page may refuse to be left; then every page made is asked to apply.
bool Apply(Sheet* s, bool ok) {
  if (s->current >= 0 && NotifyPage(s, s->pages[size_t(s->current)].hwnd, PSN_KILLACTIVE, 0)) return false;
  for (size_t i = 0; i < s->pages.size(); ++i) {
    if (!s->pages[i].hwnd) continue;
    // The lParam tells the page whether OK (1) or Apply (0) was pressed. Pages before a refusing
    // one have already applied by then; the refusing page is brought to the front.
    if (NotifyPage(s, s->pages[i].hwnd, PSN_APPLY, ok) != PSNRET_NOERROR) {
      ShowPage(s, int(i));
      return false;
    }
  }
  s->applied = true;
  s->changed = false;
  if (HWND apply = GetDlgItem(s->dlg, IDAPPLY_PROPSHEET)) EnableWindow(apply, FALSE);
  return true;
}

// Pages made so far get PSN_RESET, with lParam 1 when the sheet was closed by WM_CLOSE and 0 for
// the Cancel button.
void Cancel(Sheet* s, bool closeBox) {
  for (SheetPage& pg : s->pages) NotifyPage(s, pg.hwnd, PSN_RESET, closeBox);
  EndDialog(s->dlg, s->applied ? 1 : 0);
}

HWND AddButton(HWND dlg, LPCWSTR text, int id, int x, int y, DWORD style) {
  RECT rc = {x, y, x + kButtonW, y + kButtonH};
  MapDialogRect(dlg, &rc);
  HWND b = CreateWindowExW(0, u"Button", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | style, rc.left, rc.top,
                           rc.right - rc.left, rc.bottom - rc.top, dlg, reinterpret_cast<HMENU>(INT_PTR(id)),
                           nullptr, nullptr);
  SendMessageW(b, WM_SETFONT, SendMessageW(dlg, WM_GETFONT, 0, 0), 0);
  return b;
}

void Build(Sheet* s) {
  HWND dlg = s->dlg;
  const PROPSHEETHEADERW* h = s->header;
  // In dialog units: for pages of 200 x 100 this is {4, 4, 212, 126}, the page plus kGap on each
  // side and kTabStrip on top.
  RECT tab = {kGap, kGap, kGap + s->pageCx + 2 * kGap, kGap + s->pageCy + kTabStrip + 2 * kGap};
  RECT px = tab;
  MapDialogRect(dlg, &px);
  s->tab = CreateWindowExW(0, WC_TABCONTROLW, u"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_TABSTOP, px.left,
                           px.top, px.right - px.left, px.bottom - px.top, dlg,
                           reinterpret_cast<HMENU>(INT_PTR(IDTAB_PROPSHEET)), nullptr, nullptr);
  SendMessageW(s->tab, WM_SETFONT, SendMessageW(dlg, WM_GETFONT, 0, 0), 0);
  // Tabs go in page order, since ShowPage and TCN_SELCHANGE use one index for both.
  for (size_t i = 0; i < s->pages.size(); ++i) {
    const PROPSHEETPAGEW& p = Rec(s->pages[i].rec)->page;
    // A title given as a resource id is not loaded; such a page takes its template's title, as
    // does one without PSP_USETITLE.
    std::u16string title = (p.dwFlags & PSP_USETITLE) && p.pszTitle && !IS_INTRESOURCE(p.pszTitle)
                               ? std::u16string(p.pszTitle)
                               : s->pages[i].tmpl.title;
    TCITEMW item = {};
    item.mask = TCIF_TEXT;
    item.pszText = title.data();
    SendMessageW(s->tab, TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item));
  }
  const bool apply = !(h->dwFlags & PSH_NOAPPLYNOW);
  const int buttons = apply ? 3 : 2;
  const int y = int(tab.bottom) + kMargin;
  // The row ends flush with the tab control's right edge: with right 212 and three buttons x
  // starts at 212 - 150 - 8 = 54, and the last button ends at 212.
  int x = int(tab.right) - buttons * kButtonW - (buttons - 1) * kGap;
  AddButton(dlg, u"OK", IDOK, x, y, BS_DEFPUSHBUTTON);
  x += kButtonW + kGap;
  AddButton(dlg, u"Cancel", IDCANCEL, x, y, BS_PUSHBUTTON);
  x += kButtonW + kGap;
  if (apply) EnableWindow(AddButton(dlg, u"&Apply", IDAPPLY_PROPSHEET, x, y, BS_PUSHBUTTON), FALSE);
}

INT_PTR CALLBACK SheetProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  // Null for messages that arrive before WM_INITDIALOG, hence the checks on s below.
  Sheet* s = SheetOf(dlg);
  switch (msg) {
    case WM_INITDIALOG: {
      s = reinterpret_cast<Sheet*>(lp);
      s->dlg = dlg;
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      Build(s);
      UINT start = 0;
      // With PSH_USEPSTARTPAGE or an index out of range the sheet opens on the first page.
      if (!(s->header->dwFlags & PSH_USEPSTARTPAGE) && s->header->nStartPage < s->pages.size())
        start = s->header->nStartPage;
      ShowPage(s, int(start));
      if (s->current >= 0) {
        HWND page = s->pages[size_t(s->current)].hwnd;
        HWND first = page ? GetNextDlgTabItem(page, nullptr, FALSE) : nullptr;
        SetFocus(first ? first : GetDlgItem(dlg, IDOK));
      }
      // FALSE keeps the dialog manager from moving the focus that was just set.
      return FALSE;
    }
    case WM_NOTIFY: {
      const NMHDR* n = reinterpret_cast<const NMHDR*>(lp);
      if (!s || !n || n->hwndFrom != s->tab) return FALSE;
      if (n->code == TCN_SELCHANGING) {
        const LRESULT refuse = s->current >= 0 ? NotifyPage(s, s->pages[size_t(s->current)].hwnd, PSN_KILLACTIVE, 0) : 0;
        // A dialog procedure's return value only says "handled"; the tab control reads its answer
        // from DWLP_MSGRESULT, where TRUE keeps the old tab.
        SetWindowLongPtrW(dlg, DWLP_MSGRESULT, refuse ? TRUE : FALSE);
        return TRUE;
      }
      if (n->code == TCN_SELCHANGE) ShowPage(s, int(SendMessageW(s->tab, TCM_GETCURSEL, 0, 0)));
      return TRUE;
    }
    case WM_COMMAND:
      if (!s) return FALSE;
      switch (LOWORD(wp)) {
        case IDOK:
          // OK asks the pages even when nothing was marked as changed; a refusal leaves the sheet
          // open.
          if (Apply(s, true)) EndDialog(dlg, 1);
          return TRUE;
        case IDCANCEL:
          Cancel(s, false);
          return TRUE;
        case IDAPPLY_PROPSHEET:
          if (s->changed) Apply(s, false);
          return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      if (s) Cancel(s, true);
      return TRUE;
    case PSM_CHANGED:
      if (!s) return FALSE;
      s->changed = true;
      if (HWND apply = GetDlgItem(dlg, IDAPPLY_PROPSHEET)) EnableWindow(apply, TRUE);
      return TRUE;
    case PSM_UNCHANGED:
      if (s) s->changed = false;
      return TRUE;
    case PSM_SETCURSEL: {
      // The page shown is asked to leave first, as when its tab is clicked.
      bool ok = s && int(wp) >= 0 && wp < s->pages.size();
      if (ok && s->current >= 0 && int(wp) != s->current &&
          NotifyPage(s, s->pages[size_t(s->current)].hwnd, PSN_KILLACTIVE, 0))
        ok = false;
      if (ok) ShowPage(s, int(wp));
      SetWindowLongPtrW(dlg, DWLP_MSGRESULT, ok ? TRUE : FALSE);
      return TRUE;
    }
    case PSM_GETTABCONTROL:
      SetWindowLongPtrW(dlg, DWLP_MSGRESULT, s ? reinterpret_cast<LONG_PTR>(s->tab) : 0);
      return TRUE;
    case PSM_GETCURRENTPAGEHWND:
      SetWindowLongPtrW(dlg, DWLP_MSGRESULT,
                        s && s->current >= 0 ? reinterpret_cast<LONG_PTR>(s->pages[size_t(s->current)].hwnd) : 0);
      return TRUE;
  }
  return FALSE;
}

}  // namespace
}  // namespace qkui

using namespace qkui;

QKPLAT_API HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW p) {
  if (!p || p->dwSize < PROPSHEETPAGEW_V1_SIZE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* h = new PageRecord();
  // A shorter, older record leaves the remaining fields zero, and dwSize is then set to what was
  // really copied. Strings and templates are not copied, so the caller's pointers must outlive the
  // page.
  std::memcpy(&h->page, p, std::min<size_t>(p->dwSize, sizeof(PROPSHEETPAGEW)));
  h->page.dwSize = std::min<DWORD>(p->dwSize, sizeof(PROPSHEETPAGEW));
  if ((h->page.dwFlags & PSP_USECALLBACK) && h->page.pfnCallback) h->page.pfnCallback(nullptr, 1 /*PSPCB_CREATE*/, &h->page);
  return reinterpret_cast<HPROPSHEETPAGE>(h);
}

QKPLAT_API BOOL DestroyPropertySheetPage(HPROPSHEETPAGE handle) {
  PageRecord* page = Rec(handle);
  if (!page) return FALSE;
  if ((page->page.dwFlags & PSP_USECALLBACK) && page->page.pfnCallback)
    page->page.pfnCallback(nullptr, 0 /*PSPCB_RELEASE*/, &page->page);
  delete page;
  return TRUE;
}

// Collects the pages, sizes the sheet to the largest and runs it modally. Returns 1 after OK or an
// earlier Apply, 0 after a plain Cancel and -1 for bad input.
QKPLAT_API INT_PTR PropertySheetW(LPCPROPSHEETHEADERW h) {
  if (!h || h->dwSize < 40 || h->dwSize > sizeof(PROPSHEETHEADERW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  InitCommonControls();
  Sheet s;
  s.header = h;
  bool ok = h->nPages > 0 && (h->dwFlags & PSH_PROPSHEETPAGE ? h->ppsp != nullptr : h->phpage != nullptr);
  for (UINT i = 0; ok && i < h->nPages; ++i) {
    SheetPage pg;
    if (h->dwFlags & PSH_PROPSHEETPAGE) {
      // The step is the first record's dwSize, not sizeof, so arrays of shorter records work; all
      // records must have the same size.
      const auto* p = reinterpret_cast<const PROPSHEETPAGEW*>(reinterpret_cast<const BYTE*>(h->ppsp) +
                                                              size_t(i) * h->ppsp->dwSize);
      pg.rec = CreatePropertySheetPageW(p);
      pg.owned = true;
    } else {
      pg.rec = h->phpage[i];
    }
    if (!pg.rec || !ReadPageTemplate(Rec(pg.rec)->page, &pg.tmpl)) ok = false;
    s.pageCx = std::max(s.pageCx, pg.tmpl.cx);
    s.pageCy = std::max(s.pageCy, pg.tmpl.cy);
    // A page whose template could not be read is kept as well, so that the cleanup below destroys
    // it.
    if (pg.rec) s.pages.push_back(std::move(pg));
  }
  INT_PTR result = -1;
  if (ok) {
    DlgTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_3DLOOK |
              (h->dwFlags & PSH_NOCONTEXTHELP ? 0u : DS_CONTEXTHELP);
    t.exStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT | (h->dwFlags & PSH_NOCONTEXTHELP ? 0u : WS_EX_CONTEXTHELP);
    t.cx = short(s.pageCx + 2 * kGap + 2 * kGap);
    // Must agree with Build: for a page height of 100 this gives 154, which is the tab's bottom at
    // 126, a margin of 7, the button of 14 and a margin of 7.
    t.cy = short(s.pageCy + kTabStrip + 2 * kGap + kGap + kMargin + kButtonH + kMargin);
    if (h->pszCaption && !IS_INTRESOURCE(h->pszCaption)) t.title = h->pszCaption;
    t.font = true;
    t.pointSize = 8;
    t.face = u"MS Shell Dlg";
    result = DialogBoxFromTemplate(h->hInstance, t, h->hwndParent, SheetProc, reinterpret_cast<LPARAM>(&s));
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  // Every page handed to the sheet is destroyed with it.
  for (SheetPage& pg : s.pages) DestroyPropertySheetPage(pg.rec);
  // The loop above stopped at the first bad page, so handles after it are destroyed here. If the
  // second of three is null, pages holds one entry and this starts at the null handle, which is
  // simply refused.
  if (!ok && !(h->dwFlags & PSH_PROPSHEETPAGE) && h->phpage)
    for (UINT i = UINT(s.pages.size()); i < h->nPages; ++i) DestroyPropertySheetPage(h->phpage[i]);
  return result;
}
