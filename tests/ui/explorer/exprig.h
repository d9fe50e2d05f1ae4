// A small explorer state without the control's panes, for the preview, drag and file-action
// tests: a top-level window standing for the control (its mouse messages go to the drag code), a
// host window that logs notifications and answers them, a list window with rows of 16 pixels, and
// a storage that logs requests and answers them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/uitest.h"
#include "ui/explorer/qkexpactions.h"

namespace exprig {

using Text = std::u16string;

// ---- the list ------------------------------------------------------------------------------------
struct Row {
  Text text;
  // The item data; AddRow puts the index of the listing record here.
  LPARAM param = 0;
  UINT state = 0;
  INT image = 0;
};
struct ListData {
  std::vector<Row> rows;
  std::vector<std::string> log;  // "image <row> <image>"
};
// Looking up an unknown window creates an empty entry. References stay valid when other lists are
// added, as map nodes do not move.
inline std::map<HWND, ListData>& Lists() {
  static std::map<HWND, ListData> lists;
  return lists;
}
constexpr int kRowHeight = 16;
constexpr int kListTop = 8;  // rows begin below a header band

// Implements just the list view messages handled below, on plain rows that a test can read and
// change directly; other messages in the range return 0.
inline LRESULT CALLBACK ListProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The entry goes with the window, so a later window that gets the same handle starts without old
  // rows.
  if (msg == WM_NCDESTROY) {
    Lists().erase(hwnd);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  // Other messages must leave before the lookup below, which would create an entry for the window.
  if (msg < LVM_FIRST || msg > LVM_FIRST + 0xFF) return DefWindowProcW(hwnd, msg, wp, lp);
  ListData& d = Lists()[hwnd];
  const INT n = INT(d.rows.size());
  const INT i = INT(wp);
  // Valid only for the messages that pass an item; elsewhere lp holds flags, a point, a rectangle
  // or a search block.
  auto item = reinterpret_cast<LVITEMW*>(lp);
  switch (msg) {
    case LVM_GETITEMCOUNT:
      return n;
    case LVM_GETSELECTEDCOUNT: {
      INT count = 0;
      for (const Row& r : d.rows) count += (r.state & LVIS_SELECTED) ? 1 : 0;
      return count;
    }
    case LVM_GETNEXTITEM:
      // The search starts behind wp, so -1 begins at row 0. The flags are compared directly with
      // the state bits, which works because LVNI_SELECTED and LVNI_FOCUSED have the same values as
      // their LVIS counterparts.
      for (INT k = i + 1; k < n; ++k)
        if (lp == 0 || (d.rows[size_t(k)].state & UINT(lp))) return k;
      return -1;
    case LVM_HITTEST: {
      auto* hit = reinterpret_cast<LVHITTESTINFO*>(lp);
      // The check against kListTop must come before the division: y = 0 would give -8 / 16 = 0 and
      // hit row 0. With it, y = 39 gives 31 / 16 = 1.
      INT row = hit->pt.y >= kListTop && hit->pt.x >= 0 && hit->pt.x < 120 ? (hit->pt.y - kListTop) / kRowHeight : -1;
      hit->iItem = row >= 0 && row < n ? row : -1;
      return hit->iItem;
    }
    case LVM_GETITEMRECT: {
      auto* rc = reinterpret_cast<RECT*>(lp);
      // On input, left names the wanted part, so it has to be read before the rectangle is
      // overwritten. Row 1 spans y 24 to 40, and its label runs from x 18 to 120.
      INT part = rc->left;
      *rc = RECT{part == LVIR_LABEL ? 18 : 0, kListTop + i * kRowHeight, part == LVIR_ICON ? 16 : 120,
                 kListTop + (i + 1) * kRowHeight};
      return i >= 0 && i < n;
    }
    case LVM_SETITEMSTATE:
      // Index -1 addresses every row. Bits outside the mask survive: state 3 with mask 2 and new
      // state 0 becomes 1.
      for (INT k = 0; k < n; ++k)
        if (i == -1 || k == i) d.rows[size_t(k)].state = (d.rows[size_t(k)].state & ~item->stateMask) | (item->state & item->stateMask);
      return TRUE;
    case LVM_GETITEMSTATE:
      return i >= 0 && i < n ? LRESULT(d.rows[size_t(i)].state & UINT(lp)) : 0;
    case LVM_SETITEMW:
      if (item->iItem < 0 || item->iItem >= n) return FALSE;
      // Only the image is stored; other fields named in the mask are ignored although the call
      // succeeds. Each set is logged, even when the image stays the same.
      if (item->mask & LVIF_IMAGE) {
        d.rows[size_t(item->iItem)].image = item->iImage;
        d.log.push_back("image " + std::to_string(item->iItem) + " " + std::to_string(item->iImage));
      }
      return TRUE;
    case LVM_GETITEMW:
      if (item->iItem < 0 || item->iItem >= n) return FALSE;
      if (item->mask & LVIF_PARAM) item->lParam = d.rows[size_t(item->iItem)].param;
      if (item->mask & LVIF_IMAGE) item->iImage = d.rows[size_t(item->iItem)].image;
      if ((item->mask & LVIF_TEXT) && item->pszText) lstrcpynW(item->pszText, d.rows[size_t(item->iItem)].text.c_str(), item->cchTextMax);
      return TRUE;
    case LVM_SETITEMTEXTW:
      if (i < 0 || i >= n) return FALSE;
      // The text is replaced whatever column the item names, since a row has only one.
      d.rows[size_t(i)].text = item->pszText;
      return TRUE;
    case LVM_FINDITEMW: {
      auto* find = reinterpret_cast<const LVFINDINFOW*>(lp);
      // Compares whole texts without regard to case and ignores the search flags; -1 starts at the
      // top.
      for (INT k = i + 1; k < n; ++k)
        if (lstrcmpiW(d.rows[size_t(k)].text.c_str(), find->psz) == 0) return k;
      return -1;
    }
  }
  return 0;
}

// ---- the storage -----------------------------------------------------------------------------------
struct Request {
  DWORD code;
  INT index;
  // The pointer as passed in; the list behind it may have changed or gone by the time the log is
  // read.
  tQKLIST* rows;
  // Copies, so they can be read after the caller's buffers are gone.
  Text first, second;
  ULONGLONG third;
  ULONG_PTR fourth;
  std::vector<Text> pathList;  // EXPS_DELETE: the double-zero list, read while the call runs
};
// Each request is logged first, then shown to the hook, then answered from the table, so the log
// keeps the order of arrival even if a hook causes further requests.
struct RigStorage : IExpStorage {
  std::vector<Request> log;
  // Answers by code: the result and the answer field; codes without an entry succeed with 0,
  // except EXPS_RESOLVEPATH, which copies the display path.
  std::map<DWORD, std::pair<HRESULT, ULONGLONG>> answers;
  // May read or change the request. An entry in answers is applied afterwards and replaces an
  // answer set here.
  std::function<void(_EXPMSG*)> hook;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constant because the storage is a member of Rig and lives exactly as long as it
  // does.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Message(_EXPMSG* r) override {
    Request q{r->code, r->index, r->rows, {}, {}, r->third, r->fourth, {}};
    // For drop feedback this field is not read as text, so it is left out of the log.
    if (r->first && r->code != EXPS_DROPFEEDBACK) q.first = static_cast<LPCWSTR>(r->first);
    // For EXPS_RESOLVEPATH the second field is the buffer to be filled, so it holds no text to log
    // yet.
    if (r->second && r->code != EXPS_RESOLVEPATH && r->code != EXPS_ADDFAVORITE) q.second = static_cast<LPCWSTR>(r->second);
    // The assignment to first stops at the first zero, so it holds only the first path. The loop
    // steps over each zero until an empty entry: "a", "b" and a final zero give two paths.
    if (r->code == EXPS_DELETE && r->first)
      for (auto* p = static_cast<LPCWSTR>(r->first); *p; p += lstrlenW(p) + 1) q.pathList.push_back(p);
    log.push_back(q);
    if (hook) hook(r);
    if (r->code == EXPS_RESOLVEPATH && r->second && r->first) lstrcpynW(static_cast<LPWSTR>(r->second), static_cast<LPCWSTR>(r->first), 520);
    auto it = answers.find(r->code);
    // Without an entry the answer field is left as it arrived or as the hook set it.
    if (it == answers.end()) return S_OK;
    r->answer = it->second.second;
    return it->second.first;
  }
  std::vector<DWORD> Codes() const {
    std::vector<DWORD> codes;
    for (const Request& q : log) codes.push_back(q.code);
    return codes;
  }
  // Gives the first request with the code. The pointer leads into the log and can be invalidated
  // by the next request.
  const Request* Find(DWORD code) const {
    for (const Request& q : log)
      if (q.code == code) return &q;
    return nullptr;
  }
};

// ---- the host ----------------------------------------------------------------------------------------
struct Notice {
  UINT code;
  HWND from;
  INT x, y;
  ULONG_PTR data;
  IExpStorage* storage;
  ULONG_PTR value;
};
// Records every notification that reaches the host window and lets a test choose the result
// through answer.
struct Host {
  std::vector<Notice> log;
  std::function<LRESULT(_expnotify*)> answer;  // default 0
  std::vector<UINT> Codes() const {
    std::vector<UINT> codes;
    for (const Notice& n : log) codes.push_back(n.code);
    return codes;
  }
  INT Count(UINT code) const {
    INT k = 0;
    for (const Notice& n : log) k += n.code == code ? 1 : 0;
    return k;
  }
};
// Returns a reference so that Rig can set and clear it. The window procedure has no other way to
// its host, so only one Rig can be in use at a time.
inline Host*& CurrentHost() {
  static Host* host = nullptr;
  return host;
}
inline LRESULT CALLBACK RigHostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NOTIFY && CurrentHost()) {
    auto* n = reinterpret_cast<_expnotify*>(lp);
    // Logged before the answer runs, so an answer that counts notices already finds its own among
    // them.
    CurrentHost()->log.push_back(Notice{n->hdr.code, n->hdr.hwndFrom, n->x, n->y, n->data, n->storage, n->value});
    return CurrentHost()->answer ? CurrentHost()->answer(n) : 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- the control stand-in -----------------------------------------------------------------------------
inline _expwndstate*& CurrentState() {
  static _expwndstate* state = nullptr;
  return state;
}
// The ids of the timers that have fired, in order; each new Rig empties the list.
inline std::vector<UINT_PTR>& Timers() {
  static std::vector<UINT_PTR> timers;
  return timers;
}
inline LRESULT CALLBACK ControlProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  _expwndstate* s = CurrentState();
  // Messages sent while the window is being created, or after Rig has cleared the state, fail this
  // test and get default handling.
  if (s && s->hwnd == hwnd) {
    switch (msg) {
      case WM_SETCURSOR:
      case WM_MOUSEMOVE:
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
        return QkExpDrag_MouseProc(s, msg, wp, lp);
      case WM_CAPTURECHANGED:
        // Only a running drag is cancelled; in other modes the loss of capture needs no action.
        if (s->mouseMode == EXPMOUSE_DRAG) QkExpDrag_Cancel(s);
        return 0;
      case WM_TIMER:
        Timers().push_back(wp);
        // A window timer repeats until it is killed, so without this one delay would be logged
        // again and again.
        KillTimer(hwnd, wp);
        s->previewTimer = 0;
        return 0;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

inline void RegisterClasses() {
  // Window classes last for the process and a second registration of a name fails, so later rigs
  // reuse them.
  static bool done = false;
  if (done) return;
  done = true;
  WNDCLASSW wc{};
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpfnWndProc = ListProc;
  wc.lpszClassName = u"QkTestExpList";
  RegisterClassW(&wc);
  wc.lpfnWndProc = RigHostProc;
  wc.lpszClassName = u"QkTestExpHost";
  RegisterClassW(&wc);
  wc.lpfnWndProc = ControlProc;
  wc.lpszClassName = u"QkTestExpControl";
  RegisterClassW(&wc);
}

// A record of a listing: header, name, no second text.
inline std::vector<BYTE> RigRow(DWORD flags, DWORD type, const Text& name) {
  // The block is zeroed and has room for one more character, which supplies the terminator that
  // the copy below leaves out.
  std::vector<BYTE> block(sizeof(_exprow) + 2 * (name.size() + 1), 0);
  auto* row = reinterpret_cast<_exprow*>(block.data());
  row->flags = flags;
  row->type = type;
  // The length includes the terminator: "ab" is recorded as 3.
  row->nameLength = WORD(name.size() + 1);
  std::memcpy(ExpRow_Name(row), name.c_str(), name.size() * sizeof(WCHAR));
  return block;
}

// Owns the windows, the state and the lists a test works on. The constructor publishes the state
// and host for the window procedures last, when both are filled in, and the destructor withdraws
// them first.
struct Rig {
  RigStorage storage;
  Host host;
  HWND control = nullptr, hostWnd = nullptr, list = nullptr;
  _expwndstate* s = nullptr;

  explicit Rig(DWORD controlStyle = 0) {
    RegisterClasses();
    hostWnd = CreateWindowExW(0, u"QkTestExpHost", u"host", WS_POPUP, 600, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    control = CreateWindowExW(0, u"QkTestExpControl", u"explorer", WS_POPUP | WS_VISIBLE | controlStyle, 100, 100, 400,
                              300, nullptr, nullptr, nullptr, nullptr);
    // The list sits at the control's client origin, so client points of one are also client points
    // of the other.
    list = CreateWindowExW(0, u"QkTestExpList", u"", WS_CHILD | WS_VISIBLE, 0, 0, 200, 200, control, nullptr, nullptr,
                           nullptr);
    s = new _expwndstate();
    s->preview = static_cast<_exppreview*>(std::calloc(1, sizeof(_exppreview)));
    s->preview->paused = 1;
    s->hwnd = control;
    s->notifyWnd = hostWnd;
    s->ctrlId = 7;
    // Zero would be a valid index for these fields, so they start at a negative value.
    s->hotSplitter = -1;
    s->insertLine = -1;
    // The hit test reports -1 when no row is hit, so -2 equals neither a row nor that result.
    s->lastHoverRow = -2;
    s->previewDelay1 = 300;
    s->previewDelay2 = 700;
    s->firstOwnIcon = 40;
    s->storage = &storage;
    s->panes[EXPPANE_FILELIST] = list;
    QkList_CreateExZ(&s->previewQueue, sizeof(void*), 8, 8, QKLIST_HEAPITEMS);
    s->currentListing = QkExpList_NewChildList(0, 0, 8);
    CurrentState() = s;
    CurrentHost() = &host;
    Timers().clear();
  }
  ~Rig() {
    // The state is deleted before the windows are destroyed, so their last messages must no longer
    // find it.
    CurrentState() = nullptr;
    CurrentHost() = nullptr;
    // The drag lists are included for tests that end during a drag. The four pointers must name
    // different lists, or one would be freed twice.
    for (tQKLIST* l : {s->previewQueue, s->currentListing, s->dragItems, s->dragHostItems})
      if (l) {
        QkList_DeleteList(l, 0, l->itemCount, TRUE);
        QkList_Destroy(l);
      }
    if (s->dragImage) ImageList_Destroy(s->dragImage);
    // Matches the calloc in the constructor, and must come before the state that holds the pointer
    // is deleted.
    std::free(s->preview);
    delete s;
    // This also destroys the child list window, whose procedure then removes its rows from
    // Lists().
    DestroyWindow(control);
    DestroyWindow(hostWnd);
    QkUi_ResetInput();
  }
  ListData& List() { return Lists()[list]; }

  // A listing record shown as list row `row` (item data = its record index).
  _exprow* AddRow(DWORD flags, const Text& name, DWORD type = EXPROW_TYPE_FILE) {
    std::vector<BYTE> block = RigRow(flags, type, name);
    INT index = 0;
    QkList_AllocAndInsertItem(s->currentListing, block.data(), block.size(), s->currentListing->itemCount, &index);
    Row r;
    r.text = name;
    // The item data is the record's index in the listing, which need not equal the list row if a
    // test rearranges rows.
    r.param = index;
    List().rows.push_back(r);
    return Record(index);
  }
  _exprow* Record(INT index) { return reinterpret_cast<_exprow**>(s->currentListing->items)[index]; }

  // The entry is copied into the queue, and the result points to that copy, so changes made
  // through it are seen by the tested code.
  _exppreviewitem* AddEntry(const Text& path, INT row, DWORD valid = 1) {
    _exppreviewitem e{};
    lstrcpynW(e.path, path.c_str(), EXPPATHLEN);
    e.valid = valid;
    e.rowIndex = row;
    e.rowImage = 3;
    e.list = list;
    INT at = 0;
    QkList_AllocAndInsertItem(s->previewQueue, &e, sizeof e, s->previewQueue->itemCount, &at);
    return Entry(at);
  }
  _exppreviewitem* Entry(INT i) { return reinterpret_cast<_exppreviewitem**>(s->previewQueue->items)[i]; }

  // A dragged item for a record and a full path.
  void Drag(tQKLIST** list, _exprow* row, const Text& path) {
    // Created on first use, so repeated calls collect items in one list. The parameter hides the
    // member named list here.
    if (!*list) QkList_CreateExZ(list, sizeof(void*), 64, 16, QKLIST_HEAPITEMS);
    _expfileitem item{};
    lstrcpynW(item.path, path.c_str(), EXPFILE_PATHLEN);
    item.row = row;
    // A null record is allowed, for an item that has no row in the listing; its flags are then 0.
    item.rowFlags = row ? row->flags : 0;
    QkList_AllocAndInsertItem(*list, &item, sizeof item, (*list)->itemCount, nullptr);
  }

  // The screen point of a client point of the control.
  POINT Screen(INT x, INT y) {
    POINT p{x, y};
    // Converts in place: with the control at 100, 100 and no frame, client point 10, 20 becomes
    // 110, 120.
    ClientToScreen(control, &p);
    return p;
  }
};

}  // namespace exprig
