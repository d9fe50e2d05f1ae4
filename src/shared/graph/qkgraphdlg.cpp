// The dialogs of an effect chain (see qkgraphdlg.h).
#include "shared/graph/qkgraphdlg.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/qkresource.h"
#include "base/qkstrings.h"
#include "qkkernel_strings.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkgraph.h"
#include "shared/graph/qkgraphfilter.h"
#include "shared/graph/qkpluginlist.h"

namespace {

// ---- preset boxes ---------------------------------------------------------------------------------------
// Fills a combo box with the presets of a filter or of a chain: every name with its index as item
// data, the current preset (or the first) selected and selected again through its owner; the box
// is enabled only when it has items.
template <class Source>
void FillPresetBox(HWND box, Source* source) {
  if (!box) return;
  SendMessageW(box, CB_RESETCONTENT, 0, 0);
  // The count stays 0 when there is no source or it cannot tell its count, so the box ends up
  // empty and disabled.
  DWORD count = 0;
  if (source && SUCCEEDED(source->GetPresetCount(&count))) {
    // The cap keeps the index within a positive LONG, the type in which a chain's GetPresetName
    // and SelectPreset take it.
    for (DWORD i = 0; i < count && i < 0x7FFFFFFF; ++i) {
      WCHAR name[256] = {};
      source->GetPresetName(i, name, 256);
      name[255] = 0;
      const LRESULT item = SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
      if (item >= 0) SendMessageW(box, CB_SETITEMDATA, WPARAM(item), LPARAM(i));
    }
    DWORD current = 0;
    // Only S_OK counts as a valid answer, and an index past the end falls back to the first
    // preset: with 3 presets a current index of 7 becomes 0.
    if (source->GetCurrentPreset(&current) != S_OK || current >= count) current = 0;
    if (count) {
      SendMessageW(box, CB_SETCURSEL, current, 0);
      // CB_SETCURSEL raises no CBN_SELCHANGE, so the dialog's command handler does not run and the
      // source has to be told here. Filling the box therefore applies the preset again and is not
      // a mere display step.
      source->SelectPreset(current);
    }
  }
  EnableWindow(box, SendMessageW(box, CB_GETCOUNT, 0, 0) > 0);
}

// The item data of a box's selection; -1 without one.
LONG_PTR SelectedData(HWND box, bool list) {
  // CB_ERR and LB_ERR are both -1, so one test covers both kinds of box. A failed read of the item
  // data gives -1 as well.
  const LRESULT sel = SendMessageW(box, list ? LB_GETCURSEL : CB_GETCURSEL, 0, 0);
  if (sel < 0) return -1;
  return LONG_PTR(SendMessageW(box, list ? LB_GETITEMDATA : CB_GETITEMDATA, WPARAM(sel), 0));
}

// The pointer is borrowed from the node, with no reference added: callers must not release it, nor
// keep it past the node.
IQKGraphFilter* NodeFilter(const tQKGRAPHNODE* node) {
  return node && node->filter ? static_cast<IQKGraphFilter*>(node->filter) : nullptr;
}

// The name property is a WCHAR[256], so the text goes through a buffer of exactly that size.
// Longer names are cut to 255 characters and a null name counts as an empty one.
void SetChainName(IQKGraphBuilder* chain, LPCWSTR name) {
  WCHAR copy[256] = {};
  lstrcpynW(copy, name ? name : u"", 256);
  chain->SetProperty(QKGRAPH_PROP_NAME, copy);
}

// Reads the name back from the chain instead of taking it from the caller, so the edit box shows
// what the chain really holds.
void ShowChainName(HWND dialog, IQKGraphBuilder* chain) {
  WCHAR name[256] = {};
  chain->GetProperty(QKGRAPH_PROP_NAME, name);
  name[255] = 0;
  SetDlgItemTextW(dialog, QKGRAPH_IDC_NAME, name);
}

// The plug-ins the dialogs offer: those with one audio input and one audio output.
bool Offered(const tQKPLUGIN* plugIn) { return plugIn->pinClass == 4; }

// ---- the chain dialog -------------------------------------------------------------------------------------
struct ChainDlg {
  // Deleted together with this state in WM_DESTROY when the dialog is modeless; a modal dialog
  // leaves it to whoever opened it.
  tQKGRAPHDLGCONTEXT* context = nullptr;
  // Owns the records. The filter tabs hold the same pointers as item data, so the tabs must be
  // emptied before the records are deleted.
  std::vector<tQKGRAPHDLGTAB*> tabs;
  HWND pageTabs = nullptr;  // a child of the filter tabs once a filter has two or more pages
  bool closed = false;      // pages and tab records are gone
};

// Null before ChainDlgInit has stored the state and again once WM_DESTROY has cleared it, so
// message handlers have to test it.
ChainDlg* ChainState(HWND dialog) { return reinterpret_cast<ChainDlg*>(GetWindowLongPtrW(dialog, DWLP_USER)); }

// Takes the record from the tab item's lParam. A negative index, which TCM_GETCURSEL gives without
// a selection, and a tab that does not exist both give null. The record still belongs to ChainDlg.
tQKGRAPHDLGTAB* TabRecord(HWND dialog, int index) {
  if (index < 0) return nullptr;
  TCITEMW item{};
  item.mask = TCIF_PARAM;
  if (!SendDlgItemMessageW(dialog, QKGRAPH_IDC_FILTERTABS, TCM_GETITEMW, WPARAM(index), reinterpret_cast<LPARAM>(&item)))
    return nullptr;
  return reinterpret_cast<tQKGRAPHDLGTAB*>(item.lParam);
}

tQKGRAPHDLGTAB* SelectedTab(HWND dialog) {
  return TabRecord(dialog, int(SendDlgItemMessageW(dialog, QKGRAPH_IDC_FILTERTABS, TCM_GETCURSEL, 0, 0)));
}

// A control's rectangle in the dialog's client coordinates.
RECT ItemRect(HWND dialog, HWND item) {
  RECT r{};
  GetWindowRect(item, &r);
  // A null source window means screen coordinates. Both corners are converted in one call, with
  // the RECT read as two points.
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

void MoveItemBy(HWND dialog, int id, int dx) {
  HWND item = GetDlgItem(dialog, id);
  if (!item || !dx) return;
  const RECT r = ItemRect(dialog, item);
  SetWindowPos(item, nullptr, r.left + dx, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void RefreshBypassBoxes(HWND dialog, ChainDlg* state) {
  DWORD all = 0;
  state->context->chain->GetProperty(QKGRAPH_PROP_BYPASSALL, &all);
  CheckDlgButton(dialog, QKGRAPH_IDC_BYPASSALL, all ? BST_CHECKED : BST_UNCHECKED);
  DWORD on = 0;
  // GetPinFormat with the bypass pin hands the flag back in the first four bytes of a
  // WAVEFORMATEX, hence the whole structure as a buffer and the copy of one DWORD. Without a
  // selected filter, or when the call fails, the box is shown unchecked.
  if (IQKGraphFilter* f = NodeFilter(SelectedTab(dialog) ? SelectedTab(dialog)->node : nullptr)) {
    WAVEFORMATEX bytes{};
    if (f->GetPinFormat(QKGRAPHFILTER_PIN_BYPASS, &bytes) == S_OK) std::memcpy(&on, &bytes, sizeof on);
  }
  // CheckDlgButton raises no BN_CLICKED, so refreshing the boxes does not toggle the bypass again.
  CheckDlgButton(dialog, QKGRAPH_IDC_BYPASS, on ? BST_CHECKED : BST_UNCHECKED);
}

// Filling the box also selects the chain's preset again, which can change the bypass state, so the
// bypass boxes are read only afterwards.
void FillChainPresets(HWND dialog, ChainDlg* state) {
  FillPresetBox(GetDlgItem(dialog, QKGRAPH_IDC_CHAINPRESETS), static_cast<IQKGraphBuilder*>(state->context->chain));
  RefreshBypassBoxes(dialog, state);
}

// Where the shown page of a record goes: the page tabs' display area, or frame 1080's place with
// the page's own size.
RECT PageRect(HWND dialog, const ChainDlg* state, const tQKGRAPHDLGTAB* rec) {
  RECT r{};
  // With two or more pages the area is what the page tabs leave free below their tab row, mapped
  // to dialog coordinates because ShowPage makes the dialog the parent of the page.
  if (rec->count >= 2) {
    HWND tabs = state->pageTabs;
    GetClientRect(tabs, &r);
    SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&r));
    MapWindowPoints(tabs, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
  }
  const RECT frame = ItemRect(dialog, GetDlgItem(dialog, QKGRAPH_IDC_PAGEFRAME));
  const SIZE size = rec->pages[rec->current].info.size;
  // A frame at (10, 20) and a page of 300 by 200 give the rectangle (10, 20, 310, 220); the
  // frame's own size plays no part.
  return {frame.left, frame.top, frame.left + size.cx, frame.top + size.cy};
}

// Sets up and shows the record's current page; a page that cannot be set up is not shown.
void ShowPage(HWND dialog, ChainDlg* state, tQKGRAPHDLGTAB* rec) {
  // A filter without pages has a count of 0, so its current page 0 already fails the range test
  // and nothing is shown.
  if (!rec || !rec->pages || rec->current >= rec->count) return;
  tQKGRAPHPAGE* page = &rec->pages[rec->current];
  if (FAILED(qkgraph::SetUpPage(page, state->context->chain))) return;
  page->visible = 1;
  const RECT r = PageRect(dialog, state, rec);
  // Activate creates the page's window, so it must come before Show. The rectangle is in client
  // coordinates of the dialog, which is the parent passed here.
  page->page->Activate(dialog, &r, TRUE);
  page->active = 1;
  page->page->Show(SW_SHOW);
}

// Takes down the page that rec->current names, so it has to run before current moves on; otherwise
// the old page would stay up and the new one would be taken down instead.
void HidePage(tQKGRAPHDLGTAB* rec) {
  if (!rec || !rec->pages || rec->current >= rec->count) return;
  tQKGRAPHPAGE* page = &rec->pages[rec->current];
  page->visible = 0;
  qkgraph::TakeDownPage(page);
}

// The filter tab is about to lose the selection.
void LeaveFilterTab(ChainDlg* state, tQKGRAPHDLGTAB* rec) {
  HidePage(rec);
  // One page tab control serves all filters with several pages. It is emptied and hidden here, so
  // a filter with a single page does not show the tabs of the one before.
  if (rec && rec->count >= 2) {
    HWND tabs = state->pageTabs;
    SendMessageW(tabs, TCM_DELETEALLITEMS, 0, 0);
    ShowWindow(tabs, SW_HIDE);
  }
}

void EnterFilterTab(HWND dialog, ChainDlg* state, tQKGRAPHDLGTAB* rec) {
  if (rec && rec->count >= 2) {
    HWND tabs = state->pageTabs;
    SendMessageW(tabs, TCM_DELETEALLITEMS, 0, 0);
    for (DWORD i = 0; i < rec->count; ++i) {
      TCITEMW item{};
      item.mask = TCIF_TEXT;
      item.pszText = const_cast<LPWSTR>(rec->pages[i].info.pszTitle ? rec->pages[i].info.pszTitle : u"");
      SendMessageW(tabs, TCM_INSERTITEMW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
    }
    ShowWindow(tabs, SW_SHOW);
    // TCM_SETCURSEL sends no selection notices, so current is set by hand and the page is shown
    // below. A filter with several pages thus opens on its first page whenever its tab is entered.
    SendMessageW(tabs, TCM_SETCURSEL, 0, 0);
    rec->current = 0;
  }
  ShowPage(dialog, state, rec);
  // Without a record, as in an empty chain, the null source empties and disables the box, and the
  // loop below hides the filter's controls.
  FillPresetBox(GetDlgItem(dialog, QKGRAPH_IDC_FILTERPRESETS), rec ? NodeFilter(rec->node) : nullptr);
  RefreshBypassBoxes(dialog, state);
  for (int id : {QKGRAPH_IDC_PRESETLABEL, QKGRAPH_IDC_FILTERPRESETS, QKGRAPH_IDC_PRESETNOTE, QKGRAPH_IDC_PRESETMORE,
                 QKGRAPH_IDC_BYPASS})
    ShowWindow(GetDlgItem(dialog, id), rec ? SW_SHOW : SW_HIDE);
}

// The page tabs are a child of the filter tabs, which pass their notices on to the dialog.
LRESULT CALLBACK FilterTabsSubclass(HWND tabs, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
  if (message == WM_NOTIFY) {
    const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
    // The id and the parent are both checked, so that only notices of the page tabs are passed up.
    // The rest, such as those of other children, take the default path.
    if (hdr && hdr->idFrom == QKGRAPH_IDC_PAGETABS && GetParent(hdr->hwndFrom) == tabs) return SendMessageW(GetParent(tabs), WM_NOTIFY, wParam, lParam);
  }
  // WM_NCDESTROY is the last message a window gets, so the subclass is taken off here, with the id
  // 1 under which LayOutPageArea installed it.
  if (message == WM_NCDESTROY) RemoveWindowSubclass(tabs, FilterTabsSubclass, 1);
  return DefSubclassProc(tabs, message, wParam, lParam);
}

// Sizes the page area to the largest page and moves what lies right of it.
void LayOutPageArea(HWND dialog, ChainDlg* state) {
  SIZE area{0, 0};
  bool several = false;
  for (const tQKGRAPHDLGTAB* rec : state->tabs) {
    for (DWORD i = 0; i < rec->count; ++i) {
      // Width and height are maximised separately: pages of 300 by 100 and 200 by 250 need an area
      // of 300 by 250.
      area.cx = std::max(area.cx, rec->pages[i].info.size.cx);
      area.cy = std::max(area.cy, rec->pages[i].info.size.cy);
    }
    if (rec->count >= 2) several = true;
  }
  HWND filterTabs = GetDlgItem(dialog, QKGRAPH_IDC_FILTERTABS);
  HWND frame = GetDlgItem(dialog, QKGRAPH_IDC_PAGEFRAME);
  // Kept in the state because GetDlgItem searches direct children only: once SetParent below has
  // moved the control into the filter tabs, the dialog can no longer find it by its id.
  HWND pageTabs = state->pageTabs = GetDlgItem(dialog, QKGRAPH_IDC_PAGETABS);
  const RECT place = ItemRect(dialog, frame);
  RECT need{0, 0, area.cx, area.cy};
  // With TRUE, TCM_ADJUSTRECT turns a display area into the window rectangle that surrounds it.
  // The left and top edges can become negative, so the size is taken from differences below.
  if (several) SendMessageW(pageTabs, TCM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&need));
  // The area does not shrink below the frame of the template. With a frame 200 wide and a need of
  // 300, width is 300 and dx is 100; with a need of 150, width stays 200 and dx is 0.
  const int width = std::max<int>(need.right - need.left, place.right - place.left);
  const int height = std::max<int>(need.bottom - need.top, place.bottom - place.top);
  const int dx = width - (place.right - place.left), dy = height - (place.bottom - place.top);
  if (several) {
    POINT at{place.left, place.top};
    MapWindowPoints(dialog, filterTabs, &at, 1);
    // The parent changes before the position is set, since SetWindowPos reads the coordinates
    // relative to the parent, and the point was mapped to the filter tabs for that.
    SetParent(pageTabs, filterTabs);
    SetWindowPos(pageTabs, HWND_TOP, at.x, at.y, width, height, SWP_NOACTIVATE);
    SetWindowSubclass(filterTabs, FilterTabsSubclass, 1, 0);
  } else {
    SetWindowPos(frame, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // By now the page tabs or the frame are in place; the filter tabs, the window and the controls
  // to the right need work only when the area grew.
  if (!dx && !dy) return;
  RECT tabs = ItemRect(dialog, filterTabs);
  SetWindowPos(filterTabs, nullptr, 0, 0, tabs.right - tabs.left + dx, tabs.bottom - tabs.top + dy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT window{};
  GetWindowRect(dialog, &window);
  SetWindowPos(dialog, nullptr, 0, 0, window.right - window.left + dx, window.bottom - window.top + dy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Only dx is applied: these controls keep their height in the dialog while the filter tabs and
  // the window grow downwards.
  for (int id : {QKGRAPH_IDC_PRESETMORE, QKGRAPH_IDC_BYPASS, IDOK, IDCANCEL, 9, 4, QKGRAPH_IDC_PRESETLIST,
                 QKGRAPH_IDC_BYPASSALL})
    MoveItemBy(dialog, id, dx);
}

// Builds one tab record per filter, lays out the page area, then fills the boxes and enters the
// first tab. If the state cannot be allocated the dialog stays up without it, and the dialog
// procedure then handles just OK and Cancel.
void ChainDlgInit(HWND dialog, tQKGRAPHDLGCONTEXT* context) {
  auto* state = new (std::nothrow) ChainDlg;
  if (!state) return;
  state->context = context;
  // Stored before any control is filled, because the handlers for messages raised on the way look
  // the state up here.
  SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(state));
  CQKGraph* chain = context->chain;
  chain->SetDialogWindow(dialog);

  HWND filterTabs = GetDlgItem(dialog, QKGRAPH_IDC_FILTERTABS);
  IEnumQKGraphFilters* filters = nullptr;
  if (chain->EnumFilters(&filters) == S_OK && filters) {
    IQKGraphFilter* f = nullptr;
    while (filters->Next(1, &f, nullptr) == S_OK && f) {
      auto* rec = new (std::nothrow) tQKGRAPHDLGTAB{};
      // The cast relies on the filters of a CQKGraph being CQKGraphFilter objects. The record
      // keeps the node pointer without a reference; the reference from Next is given back at the
      // end of the pass.
      tQKGRAPHNODE* node = static_cast<CQKGraphFilter*>(f)->Node();
      if (rec && node) {
        rec->node = node;
        f->GetPropertyPages(&rec->pages, &rec->count);
        // Keeps count and pages in step, so that the loops and range tests over count do not touch
        // a null page array.
        if (!rec->pages) rec->count = 0;
        WCHAR name[256] = {};
        f->GetName(name);
        TCITEMW item{};
        item.mask = TCIF_TEXT | TCIF_PARAM;
        item.pszText = name;
        item.lParam = reinterpret_cast<LPARAM>(rec);
        const int at = int(state->tabs.size());
        state->tabs.push_back(rec);
        SendMessageW(filterTabs, TCM_INSERTITEMW, WPARAM(at), reinterpret_cast<LPARAM>(&item));
      } else {
        delete rec;
      }
      f->Release();
    }
    filters->Release();
  }

  // Needs the records of all filters to find the largest page, and must come before the first page
  // is shown, as PageRect uses the pageTabs handle stored there.
  LayOutPageArea(dialog, state);
  if (context->modeless) {
    SetDlgItemTextW(dialog, IDOK, qk::KernelString(QKLS_GRAPH_CLOSE));
    ShowWindow(GetDlgItem(dialog, IDCANCEL), SW_HIDE);
  }
  WCHAR title[256] = {};
  chain->GetProperty(QKGRAPH_PROP_NAME, title);
  title[255] = 0;
  SetWindowTextW(dialog, title);
  // The chain's preset is applied before the first filter is entered, so the filter's own preset
  // and bypass state are read after it has taken effect.
  FillChainPresets(dialog, state);
  SendMessageW(filterTabs, TCM_SETCURSEL, 0, 0);
  // Called directly because TCM_SETCURSEL raises no notice. In an empty chain TabRecord gives
  // null, which EnterFilterTab takes as no filter.
  EnterFilterTab(dialog, state, TabRecord(dialog, 0));
}

// Every shown page goes and the tab records with it; the dialog stays.
void ChainDlgRelease(HWND dialog, ChainDlg* state) {
  // Runs from ChainDlgClose and again from the WM_DESTROY that follows; the flag turns the second
  // call into a no-op.
  if (state->closed) return;
  // Set before the pages go, so that ChainDlgNotify drops a tab notice arriving meanwhile instead
  // of showing a page of a record that is being deleted.
  state->closed = true;
  // No tab keeps a record that goes.
  SendMessageW(state->pageTabs, TCM_DELETEALLITEMS, 0, 0);
  SendDlgItemMessageW(dialog, QKGRAPH_IDC_FILTERTABS, TCM_DELETEALLITEMS, 0, 0);
  for (tQKGRAPHDLGTAB* rec : state->tabs) {
    HidePage(rec);
    delete rec;
  }
  state->tabs.clear();
  // Just a modeless dialog clears the chain's open flag here; for a modal one the flag is left
  // alone.
  if (state->context->modeless) state->context->chain->SetDialogOpen(0);
}

void ChainDlgClose(HWND dialog, ChainDlg* state, int id) {
  ChainDlgRelease(dialog, state);
  if (!state->context->modeless) {
    EndDialog(dialog, id);
    return;
  }
  // DestroyWindow sends WM_DESTROY before it returns, and that deletes the state and the modeless
  // context, so the chain pointer is taken out first. The owner hears of the closing last, when
  // the window is already gone.
  CQKGraph* chain = state->context->chain;
  DestroyWindow(dialog);
  chain->Notify(QKGRAPH_NOTIFY_DIALOGCLOSED);
}

void ChainDlgNotify(HWND dialog, ChainDlg* state, const NMHDR* hdr) {
  if (state->closed) return;
  if (hdr->idFrom == QKGRAPH_IDC_FILTERTABS) {
    // At TCN_SELCHANGING the control still reports the old tab and at TCN_SELCHANGE already the
    // new one, so the same SelectedTab call yields first the filter to leave and then the one to
    // enter.
    if (hdr->code == TCN_SELCHANGING) LeaveFilterTab(state, SelectedTab(dialog));
    else if (hdr->code == TCN_SELCHANGE) EnterFilterTab(dialog, state, SelectedTab(dialog));
  } else if (hdr->idFrom == QKGRAPH_IDC_PAGETABS) {
    tQKGRAPHDLGTAB* rec = SelectedTab(dialog);
    if (!rec) return;
    if (hdr->code == TCN_SELCHANGING) {
      HidePage(rec);
    } else if (hdr->code == TCN_SELCHANGE) {
      const LRESULT sel = SendMessageW(hdr->hwndFrom, TCM_GETCURSEL, 0, 0);
      // Current changes only here, after TCN_SELCHANGING has hidden the old page through it. A
      // selection out of range keeps the previous page, which is then shown again.
      if (sel >= 0 && DWORD(sel) < rec->count) rec->current = DWORD(sel);
      ShowPage(dialog, state, rec);
    }
  }
}

void ChainDlgCommand(HWND dialog, ChainDlg* state, int id, int code) {
  CQKGraph* chain = state->context->chain;
  switch (id) {
    case IDOK:
    case IDCANCEL:
      ChainDlgClose(dialog, state, id);
      return;
    case QKGRAPH_IDC_FILTERPRESETS: {
      if (code != CBN_SELCHANGE) return;
      tQKGRAPHDLGTAB* rec = SelectedTab(dialog);
      IQKGraphFilter* f = NodeFilter(rec ? rec->node : nullptr);
      const LONG_PTR index = SelectedData(GetDlgItem(dialog, id), false);
      // NodeFilter gives null for a null record, so this test of the filter also covers the uses
      // of the record below.
      if (!f || index < 0) return;
      f->SelectPreset(DWORD(index));
      // The shown page reads the plug-in's new state.
      if (rec->current < rec->count && rec->pages[rec->current].page) {
        IPropertyPage* page = rec->pages[rec->current].page;
        IUnknown* plugIn = rec->pages[rec->current].plugIn;
        // A page that refuses the same plug-in again is first made to drop its objects, with a
        // count of 0, and then gets the plug-in anew.
        if (FAILED(page->SetObjects(1, &plugIn))) {
          page->SetObjects(0, nullptr);
          page->SetObjects(1, &plugIn);
        }
      }
      RefreshBypassBoxes(dialog, state);
      return;
    }
    case QKGRAPH_IDC_CHAINPRESETS: {
      if (code != CBN_SELCHANGE) return;
      const LONG_PTR index = SelectedData(GetDlgItem(dialog, id), false);
      if (index >= 0) chain->SelectPreset(LONG(index));
      RefreshBypassBoxes(dialog, state);
      return;
    }
    case QKGRAPH_IDC_BYPASSALL: {
      if (code != BN_CLICKED) return;
      DWORD all = 0;
      chain->GetProperty(QKGRAPH_PROP_BYPASSALL, &all);
      // The new value is derived from the chain and not from the check mark, and the boxes are
      // then read back. If the call has no effect, the mark still matches the chain.
      chain->SetBypassAll(all ? 0 : 1);
      RefreshBypassBoxes(dialog, state);
      return;
    }
    case QKGRAPH_IDC_BYPASS: {
      if (code != BN_CLICKED) return;
      tQKGRAPHDLGTAB* rec = SelectedTab(dialog);
      IQKGraphFilter* f = NodeFilter(rec ? rec->node : nullptr);
      if (!f) return;
      WAVEFORMATEX bytes{};
      DWORD on = 0;
      if (f->GetPinFormat(QKGRAPHFILTER_PIN_BYPASS, &bytes) == S_OK) std::memcpy(&on, &bytes, sizeof on);
      on = on ? 0 : 1;
      // Property 0 takes the new bypass flag through a pointer to a DWORD. As with the bypass of
      // the whole chain, the old value comes from the filter and the boxes are read back
      // afterwards.
      f->SetFilterProperty(0, &on);
      RefreshBypassBoxes(dialog, state);
      return;
    }
    case QKGRAPH_IDC_PRESETLIST: {
      if (code != BN_CLICKED) return;
      // The context can live on the stack because the dialog is modal: the call returns only after
      // it has ended.
      tQKGRAPHDLGCONTEXT list{0, chain};
      QkDialogBoxParam(qk::KernelLang(), MAKEINTRESOURCEW(QKGRAPH_DLG_CHAINPRESETS), dialog,
                       QkGraph_ChainPresetDlgProc, reinterpret_cast<LPARAM>(&list));
      return;
    }
    default: return;
  }
}

// ---- the plug-in list of the editor and the single-filter dialog ----------------------------------------
struct EditDlg {
  // Borrowed without a reference, so the chain must outlive the dialog.
  IQKGraphBuilder* chain = nullptr;
  DWORD count = 0;
  // Owned, and freed by EditDlgFree. The plug-in boxes store pointers to these entries as item
  // data, so the list has to last as long as those boxes are used.
  tQKPLUGIN* plugIns = nullptr;
};

EditDlg* EditState(HWND dialog) { return reinterpret_cast<EditDlg*>(GetWindowLongPtrW(dialog, DWLP_USER)); }

EditDlg* EditDlgInit(HWND dialog, LPARAM lParam) {
  auto* state = new (std::nothrow) EditDlg;
  if (!state) return nullptr;
  state->chain = reinterpret_cast<IQKGraphBuilder*>(lParam);
  state->plugIns = QkPlugIn_CreateList(&state->count, 0, nullptr);
  SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(state));
  return state;
}

void EditDlgFree(HWND dialog, EditDlg* state) {
  if (!state) return;
  QkPlugIn_FreeList(state->plugIns);
  delete state;
  // Clearing the slot keeps the WM_DESTROY that follows EndDialog from freeing the state a second
  // time.
  SetWindowLongPtrW(dialog, DWLP_USER, 0);
}

// Casts down to the class, since the interface has no such query: the chain passed to the editing
// dialogs must be a CQKGraph.
DWORD ChainConnected(IQKGraphBuilder* chain) { return static_cast<CQKGraph*>(chain)->IsConnected(); }

// ---- the chain editor --------------------------------------------------------------------------------------
HWND Ctl(HWND dialog, int id) { return GetDlgItem(dialog, id); }

// The pointer is borrowed from the list item, which holds the reference. Code that lets the item
// go has to add one of its own first.
IQKGraphFilter* SelectedFilter(HWND dialog) {
  const LONG_PTR data = SelectedData(Ctl(dialog, QKGRAPH_IDC_CHAINFILTERS), true);
  return data == -1 ? nullptr : reinterpret_cast<IQKGraphFilter*>(data);
}

void ReleaseChainItems(HWND dialog) {
  HWND list = Ctl(dialog, QKGRAPH_IDC_CHAINFILTERS);
  const LRESULT n = SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    auto* f = reinterpret_cast<IQKGraphFilter*>(SendMessageW(list, LB_GETITEMDATA, WPARAM(i), 0));
    if (f && LONG_PTR(f) != -1) f->Release();
    // The data is zeroed once its reference is gone, so that no item is left with a pointer to a
    // released filter before the list is emptied.
    SendMessageW(list, LB_SETITEMDATA, WPARAM(i), 0);
  }
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
}

// Adds a filter (whose reference the item takes) at the end of the chain's list; its index.
LRESULT AppendChainItem(HWND dialog, IQKGraphFilter* f) {
  HWND list = Ctl(dialog, QKGRAPH_IDC_CHAINFILTERS);
  WCHAR name[256] = {};
  f->GetName(name);
  name[255] = 0;
  const LRESULT at = SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
  if (at < 0) {
    // The reference is taken over even when the item cannot be added, so the caller must not use
    // or release the filter after this call, whatever the result.
    f->Release();
    return at;
  }
  SendMessageW(list, LB_SETITEMDATA, WPARAM(at), reinterpret_cast<LPARAM>(f));
  return at;
}

// Lists the chain's filters; the one given (when still there) is selected, else the first.
void FillChainItems(HWND dialog, EditDlg* state, IQKGraphFilter* select) {
  ReleaseChainItems(dialog);
  HWND list = Ctl(dialog, QKGRAPH_IDC_CHAINFILTERS);
  LRESULT chosen = 0;
  IEnumQKGraphFilters* filters = nullptr;
  if (state->chain->EnumFilters(&filters) == S_OK && filters) {
    IQKGraphFilter* f = nullptr;
    while (filters->Next(1, &f, nullptr) == S_OK && f) {
      // Compared before AppendChainItem, which takes the reference and may release it. The address
      // alone decides, so the caller has to keep its own reference on the wanted filter while the
      // old items are released.
      const bool wanted = f == select;
      const LRESULT at = AppendChainItem(dialog, f);
      if (wanted && at >= 0) chosen = at;
    }
    filters->Release();
  }
  if (SendMessageW(list, LB_GETCOUNT, 0, 0) > 0) SendMessageW(list, LB_SETCURSEL, WPARAM(chosen), 0);
}

void UpdateEditStates(HWND dialog) {
  EditDlg* state = EditState(dialog);
  if (!state) return;
  const bool connected = ChainConnected(state->chain) != 0;
  const bool plugIns = SendMessageW(Ctl(dialog, QKGRAPH_IDC_PLUGINS), LB_GETCOUNT, 0, 0) > 0;
  const LRESULT filters = SendMessageW(Ctl(dialog, QKGRAPH_IDC_CHAINFILTERS), LB_GETCOUNT, 0, 0);
  const LRESULT sel = SendMessageW(Ctl(dialog, QKGRAPH_IDC_CHAINFILTERS), LB_GETCURSEL, 0, 0);
  const LRESULT presets = SendMessageW(Ctl(dialog, QKGRAPH_IDC_PRESETS), CB_GETCOUNT, 0, 0);
  const bool editing = !connected && plugIns;
  for (int id : {QKGRAPH_IDC_PLUGINS, QKGRAPH_IDC_CHAINFILTERS, QKGRAPH_IDC_NAME, QKGRAPH_IDC_ADD, 4})
    EnableWindow(Ctl(dialog, id), editing);
  // OK is touched only while the chain is not connected; with connected sections it keeps its
  // state, so the dialog can still be closed with it.
  if (!connected) EnableWindow(Ctl(dialog, IDOK), plugIns);
  // With 3 filters, selection 0 allows only moving down, 1 allows both, and 2 only moving up,
  // since 2 < 2 fails. No selection (-1) allows neither.
  EnableWindow(Ctl(dialog, QKGRAPH_IDC_MOVEUP), editing && filters >= 2 && sel > 0);
  EnableWindow(Ctl(dialog, QKGRAPH_IDC_MOVEDOWN), editing && filters >= 2 && sel >= 0 && sel < filters - 1);
  EnableWindow(Ctl(dialog, QKGRAPH_IDC_REMOVE), editing && filters >= 1);
  EnableWindow(Ctl(dialog, 3), editing && filters >= 1);
  EnableWindow(Ctl(dialog, QKGRAPH_IDC_PRESETS), editing && presets >= 1);
}

// Without a selected filter the null source empties the box. FillPresetBox enables the box by its
// item count alone, so UpdateEditStates has to run afterwards to apply the connection rule.
void RefillEditPresets(HWND dialog) { FillPresetBox(Ctl(dialog, QKGRAPH_IDC_PRESETS), SelectedFilter(dialog)); }

void ChainEditInit(HWND dialog, LPARAM lParam) {
  EditDlg* state = EditDlgInit(dialog, lParam);
  if (!state) return;
  HWND plugIns = Ctl(dialog, QKGRAPH_IDC_PLUGINS);
  for (tQKPLUGIN* p = state->plugIns; p; p = p->next) {
    if (!Offered(p)) continue;
    // Ends the name within its first 64 characters, in the list entry itself, so the later
    // AddFilter and SetChainName calls see the same ended text.
    p->name[63] = 0;
    const LRESULT at = SendMessageW(plugIns, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(p->name));
    if (at >= 0) SendMessageW(plugIns, LB_SETITEMDATA, WPARAM(at), reinterpret_cast<LPARAM>(p));
  }
  if (SendMessageW(plugIns, LB_GETCOUNT, 0, 0) > 0) SendMessageW(plugIns, LB_SETCURSEL, 0, 0);
  FillChainItems(dialog, state, nullptr);
  RefillEditPresets(dialog);
  ShowChainName(dialog, state->chain);
  UpdateEditStates(dialog);
}

void ChainEditEnd(HWND dialog, int id) {
  EditDlg* state = EditState(dialog);
  // Only the name waits for OK. Added, removed and moved filters and chosen presets reach the
  // chain at once, and Cancel does not take them back.
  if (state && id == IDOK) {
    WCHAR name[256] = {};
    GetDlgItemTextW(dialog, QKGRAPH_IDC_NAME, name, 256);
    SetChainName(state->chain, name);
  }
  ReleaseChainItems(dialog);
  EditDlgFree(dialog, state);
  EndDialog(dialog, id);
}

void ChainEditCommand(HWND dialog, int id, int code) {
  EditDlg* state = EditState(dialog);
  // Without a state, when its allocation failed, the two closing buttons still have to work.
  if (!state) {
    if (id == IDOK || id == IDCANCEL) EndDialog(dialog, id);
    return;
  }
  IQKGraphBuilder* chain = state->chain;
  switch (id) {
    case IDOK:
    case IDCANCEL: ChainEditEnd(dialog, id); return;
    case QKGRAPH_IDC_ADD: {
      const LONG_PTR data = SelectedData(Ctl(dialog, QKGRAPH_IDC_PLUGINS), true);
      if (data == -1 || !data) return;
      const auto* p = reinterpret_cast<const tQKPLUGIN*>(data);
      IQKGraphFilter* added = nullptr;
      if (chain->AddFilter(p->clsid, p->name, &added, nullptr) == S_OK && added) {
        // The chain takes the name of the plug-in just added, replacing whatever name it had.
        SetChainName(chain, p->name);
        ShowChainName(dialog, chain);
        // The reference from AddFilter passes to the list item here.
        const LRESULT at = AppendChainItem(dialog, added);
        if (at >= 0) SendMessageW(Ctl(dialog, QKGRAPH_IDC_CHAINFILTERS), LB_SETCURSEL, WPARAM(at), 0);
        RefillEditPresets(dialog);
      } else if (added) {
        added->Release();
      }
      break;
    }
    case QKGRAPH_IDC_REMOVE: {
      HWND list = Ctl(dialog, QKGRAPH_IDC_CHAINFILTERS);
      const LRESULT sel = SendMessageW(list, LB_GETCURSEL, 0, 0);
      IQKGraphFilter* f = SelectedFilter(dialog);
      if (sel < 0 || !f) return;
      if (chain->RemoveFilter(f) == S_OK) {
        // The item's reference goes only after RemoveFilter has used the pointer, and before the
        // item that holds it is deleted. When the removal fails, item and reference both stay.
        f->Release();
        SendMessageW(list, LB_DELETESTRING, WPARAM(sel), 0);
        if (SendMessageW(list, LB_GETCOUNT, 0, 0) > 0) SendMessageW(list, LB_SETCURSEL, 0, 0);
        RefillEditPresets(dialog);
      }
      break;
    }
    case QKGRAPH_IDC_MOVEUP:
    case QKGRAPH_IDC_MOVEDOWN: {
      IQKGraphFilter* f = SelectedFilter(dialog);
      if (!f) return;
      if (chain->MoveFilter(f, id == QKGRAPH_IDC_MOVEUP ? -1 : 1) == S_OK) {
        f->AddRef();  // the item's reference goes with the refill
        FillChainItems(dialog, state, f);
        f->Release();
      }
      break;
    }
    case QKGRAPH_IDC_CHAINFILTERS:
      if (code != LBN_SELCHANGE) return;
      RefillEditPresets(dialog);
      break;
    case QKGRAPH_IDC_PRESETS: {
      if (code != CBN_SELCHANGE) return;
      IQKGraphFilter* f = SelectedFilter(dialog);
      const LONG_PTR index = SelectedData(Ctl(dialog, id), false);
      if (f && index >= 0) f->SelectPreset(DWORD(index));
      return;
    }
    default: return;
  }
  // Reached by the cases that change the filter list or its selection; choosing a preset returns
  // earlier, as it alters none of the conditions tested there.
  UpdateEditStates(dialog);
}

// ---- the single-filter dialog --------------------------------------------------------------------------------
// The chain's filter with a reference, or null.
IQKGraphFilter* FirstFilter(IQKGraphBuilder* chain) {
  IEnumQKGraphFilters* filters = nullptr;
  IQKGraphFilter* f = nullptr;
  if (chain->EnumFilters(&filters) == S_OK && filters) {
    // Anything but S_OK counts as no filter, so a caller that gets a pointer also owns one
    // reference and must release it.
    if (filters->Next(1, &f, nullptr) != S_OK) f = nullptr;
    filters->Release();
  }
  return f;
}

// Boxes and edit as the chain stands.
void RefreshSingleFilter(HWND dialog, EditDlg* state) {
  HWND plugIns = Ctl(dialog, QKGRAPH_IDC_PLUGINS);
  IQKGraphFilter* f = FirstFilter(state->chain);
  CLSID id = GUID_NULL;
  if (f) f->GetClassID(&id);
  LRESULT chosen = 0;
  const LRESULT n = SendMessageW(plugIns, CB_GETCOUNT, 0, 0);
  // Starts after "No Name", which SingleFilterInit adds first. Position 0 thus also means that no
  // entry matches: an empty chain, or a filter whose class is not in the box.
  for (LRESULT i = 1; f && i < n; ++i) {
    const auto* p = reinterpret_cast<const tQKPLUGIN*>(SendMessageW(plugIns, CB_GETITEMDATA, WPARAM(i), 0));
    if (p && LONG_PTR(p) != -1 && p->clsid == id) {
      chosen = i;
      break;
    }
  }
  SendMessageW(plugIns, CB_SETCURSEL, WPARAM(chosen), 0);
  HWND presets = Ctl(dialog, QKGRAPH_IDC_PRESETS);
  if (chosen == 0) {
    SendMessageW(presets, CB_RESETCONTENT, 0, 0);
    EnableWindow(presets, FALSE);
  } else {
    FillPresetBox(presets, f);
  }
  if (f) f->Release();
  ShowChainName(dialog, state->chain);
  const BOOL editable = !ChainConnected(state->chain);
  // The preset box is not in this set: it stays as set above, so presets can be chosen even while
  // the chain is connected.
  for (int id : {QKGRAPH_IDC_NAME, QKGRAPH_IDC_PLUGINS, 4, 3}) EnableWindow(Ctl(dialog, id), editable);
}

void SingleFilterInit(HWND dialog, LPARAM lParam) {
  EditDlg* state = EditDlgInit(dialog, lParam);
  if (!state) return;
  HWND plugIns = Ctl(dialog, QKGRAPH_IDC_PLUGINS);
  // "No Name" carries no plug-in (the null class id).
  LRESULT at = SendMessageW(plugIns, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(qk::KernelString(QKLS_GRAPH_NONAME)));
  // The data 0 turns into a null plug-in in SingleFilterCommand, so choosing this entry removes
  // the present filter and adds none.
  if (at >= 0) SendMessageW(plugIns, CB_SETITEMDATA, WPARAM(at), 0);
  for (tQKPLUGIN* p = state->plugIns; p; p = p->next) {
    if (!Offered(p)) continue;
    p->name[63] = 0;
    at = SendMessageW(plugIns, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(p->name));
    if (at >= 0) SendMessageW(plugIns, CB_SETITEMDATA, WPARAM(at), reinterpret_cast<LPARAM>(p));
  }
  RefreshSingleFilter(dialog, state);
}

void SingleFilterCommand(HWND dialog, int id, int code) {
  EditDlg* state = EditState(dialog);
  // Handled before the test for a state, so the dialog can be closed even when its state could not
  // be allocated; EditDlgFree accepts null.
  if (id == IDOK || id == IDCANCEL) {
    if (state && id == IDOK) {
      WCHAR name[256] = {};
      GetDlgItemTextW(dialog, QKGRAPH_IDC_NAME, name, 256);
      SetChainName(state->chain, name);
    }
    EditDlgFree(dialog, state);
    EndDialog(dialog, id);
    return;
  }
  if (!state) return;
  IQKGraphBuilder* chain = state->chain;
  if (id == QKGRAPH_IDC_PLUGINS && code == CBN_SELCHANGE) {
    HWND plugIns = Ctl(dialog, id);
    const LRESULT sel = SendMessageW(plugIns, CB_GETCURSEL, 0, 0);
    if (sel < 0) return;
    const LONG_PTR data = LONG_PTR(SendMessageW(plugIns, CB_GETITEMDATA, WPARAM(sel), 0));
    const auto* p = data == -1 ? nullptr : reinterpret_cast<const tQKPLUGIN*>(data);
    // Filters are exchanged only while the sections are not linked. The old one goes before the
    // new one comes, so the chain does not hold both at once.
    if (!ChainConnected(chain)) {
      if (IQKGraphFilter* present = FirstFilter(chain)) {
        chain->RemoveFilter(present);
        present->Release();
      }
      if (p) chain->AddFilter(p->clsid, p->name, nullptr, nullptr);
    }
    WCHAR text[256] = {};
    const LRESULT length = SendMessageW(plugIns, CB_GETLBTEXTLEN, WPARAM(sel), 0);
    // A text of 255 characters plus its terminator just fills the buffer. CB_GETLBTEXT takes no
    // size, so the length has to be checked first; CB_ERR is negative and fails the test too.
    if (length >= 0 && length < 256) SendMessageW(plugIns, CB_GETLBTEXT, WPARAM(sel), reinterpret_cast<LPARAM>(text));
    SetChainName(chain, text);
    RefreshSingleFilter(dialog, state);
  } else if (id == QKGRAPH_IDC_PRESETS && code == CBN_SELCHANGE) {
    IQKGraphFilter* f = FirstFilter(chain);
    const LONG_PTR index = SelectedData(Ctl(dialog, id), false);
    if (f && index >= 0) {
      f->SelectPreset(DWORD(index));
      WCHAR name[256] = {};
      // A preset other than the first gives the chain its own name; the first, index 0, gives it
      // the filter's name.
      if (index > 0) f->GetPresetName(DWORD(index), name, 256);
      else f->GetName(name);
      name[255] = 0;
      SetChainName(chain, name);
      ShowChainName(dialog, chain);
    }
    if (f) f->Release();
  }
}

}  // namespace

// ---- the dialog procedures ----------------------------------------------------------------------------------
QK_API INT_PTR CALLBACK QkGraph_ChainDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* context = reinterpret_cast<tQKGRAPHDLGCONTEXT*>(lParam);
      if (!context || !context->chain) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      ChainDlgInit(dialog, context);
      return TRUE;
    }
    case WM_NOTIFY: {
      ChainDlg* state = ChainState(dialog);
      if (state && lParam) ChainDlgNotify(dialog, state, reinterpret_cast<const NMHDR*>(lParam));
      // For TCN_SELCHANGING a result of FALSE lets the tab change go ahead; TRUE would block it.
      return FALSE;
    }
    case WM_COMMAND: {
      ChainDlg* state = ChainState(dialog);
      if (state) ChainDlgCommand(dialog, state, LOWORD(wParam), HIWORD(wParam));
      else if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) EndDialog(dialog, LOWORD(wParam));
      return TRUE;
    }
    case WM_SYSCOMMAND:
      // No screen saver while the dialog is active.
      if ((wParam & 0xFFF0) == SC_SCREENSAVE) {
        // A dialog procedure passes a message's result through DWLP_MSGRESULT, while its own
        // return value only says that the message was handled. The mask drops the low four bits,
        // which the system uses itself: 0xF142 becomes 0xF140, SC_SCREENSAVE.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, TRUE);
        return TRUE;
      }
      return FALSE;
    case WM_DESTROY: {
      ChainDlg* state = ChainState(dialog);
      if (!state) return FALSE;
      // A dialog its owner destroys lets go of its pages as well.
      ChainDlgRelease(dialog, state);
      SetWindowLongPtrW(dialog, DWLP_USER, 0);
      // A modeless dialog owns its context, which must therefore come from new. It is read through
      // the state, so it has to go before the state does.
      if (state->context->modeless) delete state->context;
      delete state;
      return FALSE;
    }
    default: return FALSE;
  }
}

QK_API INT_PTR CALLBACK QkGraph_ChainEditDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      if (!lParam) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      ChainEditInit(dialog, lParam);
      return TRUE;
    case WM_COMMAND: ChainEditCommand(dialog, LOWORD(wParam), HIWORD(wParam)); return TRUE;
    case WM_DESTROY:
      // Ended some other way than through its buttons.
      if (EditState(dialog)) {
        // The child controls still exist during WM_DESTROY, so the references held as item data
        // can still be read from the list and released.
        ReleaseChainItems(dialog);
        EditDlgFree(dialog, EditState(dialog));
      }
      return FALSE;
    default: return FALSE;
  }
}

QK_API INT_PTR CALLBACK QkGraph_SingleFilterDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      if (!lParam) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      SingleFilterInit(dialog, lParam);
      return TRUE;
    case WM_COMMAND: SingleFilterCommand(dialog, LOWORD(wParam), HIWORD(wParam)); return TRUE;
    case WM_DESTROY:
      // The boxes of this dialog hold no filter references, only pointers into the plug-in list,
      // so freeing the state is enough.
      if (EditState(dialog)) EditDlgFree(dialog, EditState(dialog));
      return FALSE;
    default: return FALSE;
  }
}

QK_API INT_PTR CALLBACK QkGraph_ChainPresetDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* context = reinterpret_cast<tQKGRAPHDLGCONTEXT*>(lParam);
      HWND box = GetDlgItem(dialog, QKGRAPH_IDC_PRESETBOX);
      DWORD count = 0;
      if (context && context->chain && SUCCEEDED(context->chain->GetPresetCount(&count))) {
        for (DWORD i = 0; i < count && i < 0x7FFFFFFF; ++i) {
          WCHAR name[256] = {};
          context->chain->GetPresetName(LONG(i), name, 256);
          name[255] = 0;
          const LRESULT at = SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
          if (at >= 0) SendMessageW(box, CB_SETITEMDATA, WPARAM(at), LPARAM(i));
        }
      }
      // Depends on the number of presets and not on the number of items, as the blank entry added
      // next would otherwise keep the box enabled.
      EnableWindow(box, count > 0);
      const LRESULT empty = SendMessageW(box, CB_INSERTSTRING, 0, reinterpret_cast<LPARAM>(u""));
      if (empty >= 0) {
        // The blank entry goes in at position 0 and moves the presets down by one, so position and
        // index differ: with three presets the item data read -1, 0, 1, 2.
        SendMessageW(box, CB_SETITEMDATA, WPARAM(empty), LPARAM(-1));
        SendMessageW(box, CB_SETCURSEL, WPARAM(empty), 0);
      }
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) EndDialog(dialog, LOWORD(wParam));
      return TRUE;
    default: return FALSE;
  }
}
