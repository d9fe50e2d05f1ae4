// A small stand for the explorer's list panes: a state record of its own (no tree, so the listing
// shown is the one last filled), a frame window that hands its WM_NOTIFY to the file list's and
// the region list's pane handlers, a host window that records every notification, and a storage
// that answers the requests those panes send and records them.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/controls/qkcontrols.h"
#include "ui/explorer/qkexpwnd.h"
#include "platform/ui/uitest.h"

namespace exptest {

// The platform's list view (not a stand-in class of the same name).
inline bool HaveListView() {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
  HWND probe = CreateWindowExW(0, WC_LISTVIEWW, u"", WS_POPUP | LVS_REPORT, 0, 0, 100, 100, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (!probe) return false;
  // A window of the right class name proves nothing by itself, so one row is inserted and counted.
  // A class that only lets the messages pass leaves the count at 0, and the result is false.
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.pszText = const_cast<LPWSTR>(u"x");
  SendMessageW(probe, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  bool real = SendMessageW(probe, LVM_GETITEMCOUNT, 0, 0) == 1;
  DestroyWindow(probe);
  return real;
}

// Each request is copied into log before its answer is written, so a logged record shows the
// fields as the pane sent them. Tests set headers, context and clickAnswer beforehand and read the
// other members afterwards.
struct StandStorage : IExpStorage {
  std::vector<_EXPMSG> log;
  std::map<INT, std::u16string> headers;  // by listing kind
  std::map<INT, int> iconFetches;         // by row index
  std::vector<LONG_PTR> compareColumns;
  std::vector<void*> compareContexts;
  // A recognizable marker that nothing here dereferences. It is handed out when a sort begins, and
  // tests check that the same value comes back with the comparisons and the release.
  void* context = reinterpret_cast<void*>(0x5EED);
  ULONGLONG clickAnswer = 0;
  // Only a tally: the object is a member of Stand, so Release reaching zero frees nothing.
  LONG refs = 0;

  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ULONG(++refs); }
  STDMETHOD_(ULONG, Release)() override { return ULONG(--refs); }
  STDMETHOD(Message)(_EXPMSG* r) override {
    log.push_back(*r);
    switch (r->code) {
      case EXPS_GETCOLUMNHEADERS:
        // Asking count first keeps the lookup from adding an empty entry for a kind without
        // titles. The pointer handed out leads into the map's own string, so that entry must stay
        // unchanged while the pane reads it.
        r->second = headers.count(r->index) ? const_cast<char16_t*>(headers[r->index].c_str()) : nullptr;
        return S_OK;
      case EXPS_RESOLVEPATH: {
        // The prefix has no backslash: in an expected path such as R:\b.wav it comes from the name
        // the pane passes. The copy is cut to EXPPATHLEN characters, terminator included.
        std::u16string path = u"R:";
        path += static_cast<LPCWSTR>(r->first);
        lstrcpynW(static_cast<LPWSTR>(r->second), path.c_str(), EXPPATHLEN);
        return S_OK;
      }
      case EXPS_BEGINSORT:
        r->fourth = reinterpret_cast<ULONG_PTR>(context);
        return S_OK;
      case EXPS_COMPARE: {
        // The column travels in an unsigned field that also carries the result back, so it is read
        // first. Narrowing to 32 bits and then to a signed INT recovers the sign: 0xFFFFFFFD
        // becomes -3 whether or not the upper half was filled.
        auto column = LONG_PTR(INT(DWORD(r->fourth)));
        compareColumns.push_back(column);
        compareContexts.push_back(r->sixth);
        // The row name decides for whichever column is asked; the column adds only its sign. For
        // Track 01 against Track 02 the order is negative, and column -1 turns it positive, which
        // reverses the listing.
        int order = lstrcmpW(ExpRow_Name(static_cast<_exprow*>(r->first)), ExpRow_Name(static_cast<_exprow*>(r->second)));
        r->fourth = ULONG_PTR(LONG_PTR(column < 0 ? -order : order));
        return S_OK;
      }
      case EXPS_FETCHICON: {
        ++iconFetches[r->index];
        // The icon is written into the record itself. A test can tell it from an icon given in
        // advance by using another number there.
        reinterpret_cast<_exprow**>(r->rows->items)[r->index]->icon = 7;
        return S_OK;
      }
      case EXPS_ITEMCLICK:
        r->answer = clickAnswer;
        return S_OK;
      case EXPS_RELEASEROWDATA:
        return S_OK;
    }
    // A request without a case above is refused, yet it has already been logged and can be
    // counted.
    return E_NOTIMPL;
  }
  int Count(DWORD code) const {
    int n = 0;
    for (const auto& m : log) n += m.code == code;
    return n;
  }
};

// One notification as the host saw it.
struct StandNote {
  UINT code;
  HWND from;
  // Copied by value before the host's answer runs, so changes made by the answer do not show here.
  // Pointers inside still lead to the sender's data and may be stale once the notification has
  // returned.
  _expnotify record;
};

struct Stand;
// The window procedures are static and find their Stand through this one pointer. The latest Open
// takes over the routing and each destructor clears it, so of two Stands alive together only the
// one opened last receives messages.
inline Stand*& CurrentStand() {
  static Stand* stand = nullptr;
  return stand;
}

struct Stand {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  HWND host = nullptr, frame = nullptr;
  _expwndstate* s = nullptr;
  StandStorage storage;
  // Filled by MakeRows and freed by the destructor, which has room for one list per Stand. It may
  // exist without Open, for tests that need records but no windows.
  tQKLIST* rows = nullptr;
  std::vector<StandNote> notes;
  std::vector<WPARAM> commands;
  std::map<UINT, int> paneNotes;  // notification codes the panes sent the frame
  // The host's answer to a notification (EXPN_GETREGIONS fills the block); 0 when unset.
  std::function<LRESULT(UINT code, _expnotify* record)> answer;

  static LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Stand* st = CurrentStand();
    if (msg == WM_NOTIFY && st) {
      auto* rec = reinterpret_cast<_expnotify*>(lp);
      // Recorded before the answer is asked for, so a callback that looks at notes finds its own
      // notification already there.
      st->notes.push_back({rec->hdr.code, rec->hdr.hwndFrom, *rec});
      return st->answer ? st->answer(rec->hdr.code, rec) : 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  static LRESULT CALLBACK FrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Stand* st = CurrentStand();
    // The frame handle is stored only after CreateWindowExW returns and the state is made later
    // still, so messages that arrive during creation go to the default procedure.
    if (st && st->s && hwnd == st->frame) {
      if (msg == WM_NOTIFY) {
        auto* nm = reinterpret_cast<NMHDR*>(lp);
        // Counted before the sender is looked up, so notifications from windows other than the two
        // lists are included.
        ++st->paneNotes[nm->code];
        if (nm->hwndFrom == st->s->panes[EXPPANE_FILELIST])
          return QkExpList_PaneProc(st->s, nm->hwndFrom, msg, wp, lp);
        if (nm->hwndFrom == st->s->panes[EXPPANE_REGIONLIST])
          return QkExpRegion_PaneProc(st->s, nm->hwndFrom, msg, wp, lp);
      }
      if (msg == WM_COMMAND) st->commands.push_back(wp);
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  // flags: EXPF_*; the file list is made, and in media mode the region list and information line.
  void Open(DWORD flags, _expsettings* settings = nullptr) {
    CurrentStand() = this;
    WNDCLASSW wc{};
    wc.hInstance = inst;
    wc.lpfnWndProc = HostProc;
    wc.lpszClassName = u"QkExpStandHost";
    // A later Open in the same process finds both class names taken. The failed registration is
    // ignored because the existing classes have the same procedures.
    RegisterClassW(&wc);
    wc.lpfnWndProc = FrameProc;
    wc.lpszClassName = u"QkExpStandFrame";
    RegisterClassW(&wc);
    WNDCLASSEXW probe{};
    probe.cbSize = sizeof probe;
    if (!GetClassInfoExW(nullptr, u"QkKrn_Static_Class", &probe)) StaticInitialize(inst, u"QkKrn_Static_Class");
    host = CreateWindowExW(0, u"QkExpStandHost", u"", WS_POPUP | WS_VISIBLE, 0, 0, 700, 500, nullptr, nullptr, inst,
                           nullptr);
    // For a child window the menu argument carries the control id, which must agree with ctrlId
    // below.
    frame = CreateWindowExW(0, u"QkExpStandFrame", u"", WS_CHILD | WS_VISIBLE, 0, 0, 600, 400, host,
                            reinterpret_cast<HMENU>(UINT_PTR(77)), inst, nullptr);
    s = new _expwndstate();
    // Allocated with calloc and therefore released with free, while the state record itself uses
    // new and delete.
    s->preview = static_cast<_exppreview*>(std::calloc(1, sizeof(_exppreview)));
    s->instance = inst;
    s->hwnd = frame;
    s->notifyWnd = host;
    s->ctrlId = 77;
    s->storage = &storage;
    s->flags = flags;
    s->currentColumnSet = -1;
    s->hotSplitter = -1;
    // Every listing kind starts with columns 100 wide and an ascending sort on column 1. Sort
    // columns count from 1, so the sign is free to mean descending.
    for (auto& set : s->columnSets) {
      for (WORD& w : set.widths) w = 100;
      set.sortColumn = 1;
    }
    for (auto& order : s->columnOrders)
      for (INT i = 0; i < EXPCOLUMNS; ++i) order[i] = i;
    // A saved position of -1 means that the splitter has not been moved out of its place.
    s->split[0].saved = s->split[1].saved = -1;
    QkList_CreateExZ(&s->previewQueue, sizeof(void*), 8, 8, QKLIST_HEAPITEMS);
    // Stands in for absent settings. It lives on this stack frame, so the pointer in cs is good
    // only until Open returns.
    _expsettings local{};
    CREATESTRUCTW cs{};
    cs.lpCreateParams = settings ? settings : &local;
    // With WM_CREATE the window argument is null and wParam names the pane to make. The list() and
    // region() calls below rely on the slots these calls fill.
    QkExpList_PaneProc(s, nullptr, WM_CREATE, EXPPANE_FILELIST, reinterpret_cast<LPARAM>(&cs));
    QkExpInfoLine_PaneProc(s, nullptr, WM_CREATE, EXPPANE_INFOLINE, reinterpret_cast<LPARAM>(&cs));
    QkExpRegion_PaneProc(s, nullptr, WM_CREATE, EXPPANE_REGIONLIST, reinterpret_cast<LPARAM>(&cs));
    MoveWindow(list(), 0, 0, 500, 300, FALSE);
    // Outside media mode there is no region list and the slot is null.
    if (region()) MoveWindow(region(), 0, 300, 500, 100, FALSE);
  }
  ~Stand() {
    if (s) {
      // The panes go in the reverse order of their creation, while the queue, the preview block
      // and the state they share still exist. The rows follow only after that.
      QkExpRegion_PaneProc(s, s->panes[EXPPANE_REGIONLIST], WM_DESTROY, 0, 0);
      QkExpInfoLine_PaneProc(s, s->panes[EXPPANE_INFOLINE], WM_DESTROY, 0, 0);
      QkExpList_PaneProc(s, s->panes[EXPPANE_FILELIST], WM_DESTROY, 0, 0);
      QkList_DeleteList(s->previewQueue, 0, s->previewQueue->itemCount, TRUE);
      QkList_Destroy(s->previewQueue);
      std::free(s->preview);
      delete s;
    }
    if (rows) {
      QkList_DeleteList(rows, 0, rows->itemCount, TRUE);
      QkList_Destroy(rows);
    }
    // Takes the frame with it, since the frame is its child.
    if (host) DestroyWindow(host);
    CurrentStand() = nullptr;
  }

  HWND list() const { return s->panes[EXPPANE_FILELIST]; }
  HWND region() const { return s->panes[EXPPANE_REGIONLIST]; }
  HWND infoLine() const { return s->panes[EXPPANE_INFOLINE]; }

  // A child list of the kind with rows {name, flags, column text}; icon -1 when asked.
  struct Row {
    // The defaults let a test write {u"a.wav"} for a plain file. The icon then is 0, so a row that
    // should ask for its icon must say -1.
    Row(std::u16string n, DWORD f = 0, std::u16string t = u"", INT i = 0)
        : name(std::move(n)), flags(f), text(std::move(t)), icon(i) {}
    std::u16string name;
    DWORD flags;
    std::u16string text;
    INT icon;
  };
  tQKLIST* MakeRows(DWORD kind, const std::vector<Row>& wanted) {
    rows = QkExpList_NewChildList(0, kind, 16);
    for (const Row& r : wanted) {
      // The record is followed by the name and, if there is one, the column text, each with its
      // terminator and two bytes per character. Track 01 with the text "Track
      // 01\t00:00\t3:00\tA\tX" needs 2 * (9 + 24) = 66 bytes after the record.
      std::vector<BYTE> block(sizeof(_exprow) + 2 * (r.name.size() + 1 + (r.text.empty() ? 0 : r.text.size() + 1)));
      auto* row = reinterpret_cast<_exprow*>(block.data());
      row->flags = r.flags;
      row->icon = r.icon;
      row->type = EXPROW_TYPE_FILE;
      row->nameLength = WORD(r.name.size() + 1);
      row->textLength = WORD(r.text.empty() ? 0 : r.text.size() + 1);
      std::memcpy(row + 1, r.name.c_str(), 2 * (r.name.size() + 1));
      // nameLength counts the terminator, so the column text starts directly behind it. The length
      // must therefore be set before this line.
      if (!r.text.empty()) std::memcpy(ExpRow_Name(row) + row->nameLength, r.text.c_str(), 2 * (r.text.size() + 1));
      // Inserting at itemCount appends. The new child list already holds an entry at index 0, so
      // the first wanted row becomes record 1.
      QkList_AllocAndInsertItem(rows, block.data(), block.size(), rows->itemCount, nullptr);
    }
    return rows;
  }

  // The text of a cell of a list view.
  static std::u16string Cell(HWND lv, INT row, INT column) {
    // Zeroed, so a cell that cannot be read comes back as an empty string. Longer text is cut to
    // 299 characters.
    WCHAR buf[300] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buf;
    item.cchTextMax = 300;
    SendMessageW(lv, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
    return buf;
  }
  static INT Rows(HWND lv) { return INT(SendMessageW(lv, LVM_GETITEMCOUNT, 0, 0)); }
  static void Select(HWND lv, INT row, bool on) {
    LVITEMW item{};
    // The mask confines the change to the selected bit and leaves the focus where it was.
    item.stateMask = LVIS_SELECTED;
    item.state = on ? LVIS_SELECTED : 0;
    SendMessageW(lv, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&item));
  }

  // Sends a notification of a pane window to the frame, as the list view would.
  template <class T>
  LRESULT Send(HWND from, UINT code, T* record) {
    // T needs a member named hdr at its start, which is why a custom draw record is passed by its
    // nmcd part. SendMessageW returns after the pane handler has run, so its result and its
    // effects can be checked at once.
    record->hdr.hwndFrom = from;
    record->hdr.idFrom = UINT_PTR(GetDlgCtrlID(from));
    record->hdr.code = code;
    return SendMessageW(frame, WM_NOTIFY, record->hdr.idFrom, reinterpret_cast<LPARAM>(record));
  }
  LRESULT Key(HWND from, WORD vk) {
    // Carries the key alone; Ctrl or Shift must be held down through the simulated keyboard before
    // the call.
    NMLVKEYDOWN key{};
    key.wVKey = vk;
    return Send(from, LVN_KEYDOWN, &key);
  }
  std::vector<StandNote> NotesOf(UINT code) const {
    std::vector<StandNote> out;
    for (const StandNote& n : notes)
      if (n.code == code) out.push_back(n);
    return out;
  }
};

}  // namespace exptest
