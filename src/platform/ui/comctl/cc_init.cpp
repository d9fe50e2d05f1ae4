// Initialisation of the common controls (registration of their classes) and window subclassing
// with reference data.
#include <map>
#include <mutex>
#include <vector>

#include "platform/core/winsys.h"
#include "platform/ui/comctl/cc_internal.h"
#include "platform/ui/gdi/gdi_internal.h"
#include "platform/ui/uitest.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {
namespace {

// Registers the common control window classes and implements window subclassing with reference
// data. Both InitCommonControls entry points end in one registration that runs once per process.
// For subclassing, a window gets a chain record and SubclassMaster as its procedure; a message
// enters at the newest entry, and DefSubclassProc passes it down through a per-thread stack of
// frames until the window's original procedure is reached. The map of chains is shared under a
// lock, while a chain itself is changed on the window's own thread.
void AddClass(LPCWSTR name, WNDPROC proc, UINT style, HBRUSH background, HCURSOR cursor) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.style = style | CS_GLOBALCLASS;
  wc.lpfnWndProc = proc;
  // Room for one pointer: StateOf reads a control's state record from offset 0 of these bytes.
  wc.cbWndExtra = int(sizeof(void*));
  wc.hbrBackground = background;
  wc.hCursor = cursor;
  wc.lpszClassName = name;
  RegisterSystemClass(wc);
}

// Accepts the low 16 bits of dwICC; 0x10000, for example, fails the call.
constexpr DWORD kKnownIcc = 0xFFFFu;

}  // namespace

void RegisterCommonControlClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    // A class brush may be a system colour index plus one, so that index 0 differs from a null
    // brush.
    AddClass(TOOLBARCLASSNAMEW, ToolbarProc, CS_DBLCLKS, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1), arrow);
    AddClass(TOOLTIPS_CLASSW, TooltipProc, CS_DBLCLKS | CS_SAVEBITS, nullptr, arrow);
    AddClass(WC_TABCONTROLW, TabProc, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1),
             arrow);
    AddClass(TRACKBAR_CLASSW, TrackbarProc, CS_DBLCLKS, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1), arrow);
    AddClass(WC_HEADERW, HeaderProc, CS_DBLCLKS, nullptr, arrow);
    AddClass(WC_LISTVIEWW, ListViewProc, CS_DBLCLKS, nullptr, arrow);
    // The tree view and the ComboBoxEx.
    AddClass(WC_TREEVIEWW, TreeViewProc, CS_DBLCLKS, nullptr, arrow);
    AddClass(WC_COMBOBOXEXW, ComboBoxExProc, CS_DBLCLKS, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1), arrow);
  });
}

// ---- subclassing ------------------------------------------------------------------------------------------
namespace {

// The pair of proc and id identifies an entry; ref is merely handed back to the procedure.
struct SubEntry {
  SUBCLASSPROC proc;
  UINT_PTR id;
  DWORD_PTR ref;
  bool removed;
};

struct SubChain {
  HWND hwnd = nullptr;
  // The procedure found when the chain was made; CallBelow ends there and Compact restores it.
  WNDPROC original = nullptr;
  std::vector<SubEntry> entries;  // oldest first; called newest first
  int running = 0;                // calls of the chain on the stack
};

// One frame per subclass procedure running on the calling thread: DefSubclassProc goes on to the
// entries below `at`.
struct SubFrame {
  SubChain* chain;
  size_t at;
};

// Guards the map, not the chains' contents.
std::mutex g_subLock;
std::map<HWND, SubChain*>& Chains() {
  static auto* m = new std::map<HWND, SubChain*>;
  return *m;
}
thread_local std::vector<SubFrame> t_frames;

SubChain* ChainOf(HWND h) {
  std::lock_guard<std::mutex> g(g_subLock);
  auto it = Chains().find(h);
  return it == Chains().end() ? nullptr : it->second;
}

// Also false for a destroyed window, whose thread id is reported as 0.
bool OwnThread(HWND h) { return GetWindowThreadProcessId(h, nullptr) == GetCurrentThreadId(); }

LRESULT CALLBACK SubclassMaster(HWND h, UINT msg, WPARAM wp, LPARAM lp);

// Drops removed entries and, with none left, gives the window its own procedure back (unless
// someone replaced the procedure since).
void Compact(SubChain* c) {
  // Frames on the stack hold indexes into entries, so nothing is erased until the outermost
  // SubclassMaster call has returned.
  if (c->running > 0) return;
  std::erase_if(c->entries, [](const SubEntry& e) { return e.removed; });
  if (!c->entries.empty()) return;
  if (IsWindow(c->hwnd) &&
      GetWindowLongPtrW(c->hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&SubclassMaster))
    SetWindowLongPtrW(c->hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(c->original));
  {
    // The chain leaves the map before it is deleted, so ChainOf cannot find freed memory.
    std::lock_guard<std::mutex> g(g_subLock);
    Chains().erase(c->hwnd);
  }
  delete c;
}

// Calls the newest live entry below `below`, or the window's own procedure.
LRESULT CallBelow(SubChain* c, size_t below, UINT msg, WPARAM wp, LPARAM lp) {
  while (below > 0) {
    // A copy, because the procedure may add a subclass and make the vector reallocate.
    const SubEntry e = c->entries[--below];
    if (e.removed) continue;
    // With three entries the first call runs index 2 and records 2; DefSubclassProc then continues
    // with index 1.
    t_frames.push_back(SubFrame{c, below});
    const LRESULT r = e.proc(c->hwnd, msg, wp, lp, e.id, e.ref);
    t_frames.pop_back();
    return r;
  }
  return CallWindowProcW(c->original, c->hwnd, msg, wp, lp);
}

LRESULT CALLBACK SubclassMaster(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  SubChain* c = ChainOf(h);
  if (!c) return DefWindowProcW(h, msg, wp, lp);
  ++c->running;
  const LRESULT r = CallBelow(c, c->entries.size(), msg, wp, lp);
  --c->running;
  // The window is going away: marking its entries lets Compact free the chain.
  if (msg == WM_NCDESTROY)
    for (SubEntry& e : c->entries) e.removed = true;
  Compact(c);
  return r;
}

}  // namespace
}  // namespace qkui

using namespace qkui;

QKPLAT_API BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
  if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX) || (picce->dwICC & ~kKnownIcc)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Fails before anything is registered.
  if (TakeFailure(QKUI_FAIL_COMMCTRL)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // The bits of dwICC do not select: the whole set is registered.
  RegisterCommonControlClasses();
  return TRUE;
}

QKPLAT_API void InitCommonControls(void) { RegisterCommonControlClasses(); }

QKPLAT_API BOOL SetWindowSubclass(HWND hWnd, SUBCLASSPROC pfnSubclass, UINT_PTR uIdSubclass, DWORD_PTR dwRefData) {
  if (!pfnSubclass || !IsWindow(hWnd) || !OwnThread(hWnd)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SubChain* c = ChainOf(hWnd);
  if (!c) {
    c = new SubChain;
    c->hwnd = hWnd;
    c->original = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hWnd, GWLP_WNDPROC));
    {
      std::lock_guard<std::mutex> g(g_subLock);
      // The chain must be in the map before the procedure is switched, as SubclassMaster looks it
      // up with the first message.
      Chains()[hWnd] = c;
    }
    SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassMaster));
  }
  for (SubEntry& e : c->entries)
    if (!e.removed && e.proc == pfnSubclass && e.id == uIdSubclass) {
      // Setting the same pair again changes its data and keeps its place in the order.
      e.ref = dwRefData;
      return TRUE;
    }
  // Running frames keep their place: the new entry sits above them.
  c->entries.push_back(SubEntry{pfnSubclass, uIdSubclass, dwRefData, false});
  return TRUE;
}

QKPLAT_API BOOL GetWindowSubclass(HWND hWnd, SUBCLASSPROC pfnSubclass, UINT_PTR uIdSubclass, DWORD_PTR* pdwRefData) {
  SubChain* c = IsWindow(hWnd) && OwnThread(hWnd) ? ChainOf(hWnd) : nullptr;
  if (c)
    for (const SubEntry& e : c->entries)
      if (!e.removed && e.proc == pfnSubclass && e.id == uIdSubclass) {
        if (pdwRefData) *pdwRefData = e.ref;
        return TRUE;
      }
  // The caller's value is set to 0 when there is no such subclass.
  if (pdwRefData) *pdwRefData = 0;
  return FALSE;
}

QKPLAT_API BOOL RemoveWindowSubclass(HWND hWnd, SUBCLASSPROC pfnSubclass, UINT_PTR uIdSubclass) {
  SubChain* c = IsWindow(hWnd) && OwnThread(hWnd) ? ChainOf(hWnd) : nullptr;
  if (!c) return FALSE;
  for (SubEntry& e : c->entries)
    if (!e.removed && e.proc == pfnSubclass && e.id == uIdSubclass) {
      // Marked first: Compact erases it now, or later if the chain is running.
      e.removed = true;
      Compact(c);
      return TRUE;
    }
  return FALSE;
}

QKPLAT_API LRESULT DefSubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  // Searched from the innermost frame, since a procedure may have sent a message to another
  // subclassed window on this thread.
  for (size_t i = t_frames.size(); i-- > 0;)
    if (t_frames[i].chain->hwnd == hWnd) return CallBelow(t_frames[i].chain, t_frames[i].at, uMsg, wParam, lParam);
  return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

namespace qkui {

LRESULT SendNotify(HWND to, HWND from, UINT code, NMHDR* hdr, UINT_PTR idFrom) {
  // The header is filled in even when there is no target; the answer is then 0.
  hdr->hwndFrom = from;
  hdr->idFrom = idFrom;
  hdr->code = code;
  return to ? SendMessageW(to, WM_NOTIFY, WPARAM(idFrom), reinterpret_cast<LPARAM>(hdr)) : 0;
}

}  // namespace qkui
