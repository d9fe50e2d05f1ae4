// Windows: the lock, atoms, classes, the window tree, creation and destruction, window data,
// properties, text and relations.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/winsys.h"
#include "platform/text/wintext.h"
#include "platform/ui/backend/backend.h"
#include "platform/ui/uitest.h"
#include "platform/ui/user/user_wnd.h"

namespace qkui {

// ---- the lock ------------------------------------------------------------------------------------
namespace {
// Keeps the windows as a tree under two roots, the desktop and the message root, together with the
// class and atom tables that creation draws on. One recursive lock, shared with GDI, guards this
// state, and this counter tells whether the current thread holds it. Creation and destruction
// change the tree under the lock but send their messages without it, since a window procedure may
// call back in here. A handler may also destroy the window, so the code holds a WndPtr and checks
// dead after sending. Children are stored front to back, the topmost first.
thread_local int t_uiDepth = 0;
}

// Guards nest on one thread, for instance when MakeRoot calls Register under the guard of
// TheRoots, so the lock must allow the same thread in again.
UiGuard::UiGuard() {
  GdiLock().lock();
  ++t_uiDepth;
}

UiGuard::~UiGuard() {
  // Counted down while the lock is still held, the mirror of the constructor.
  --t_uiDepth;
  GdiLock().unlock();
}

bool UiGuard::Held() { return t_uiDepth > 0; }

// Stops the process at once, because a window procedure or callback entered with the lock held
// could wait for a thread that itself waits for the lock.
void CheckUnlocked(const char* where) {
  if (t_uiDepth > 0) {
    std::fprintf(stderr, "window layer: %s called out with the window lock held\n", where);
    std::abort();
  }
}

// ---- atoms ------------------------------------------------------------------------------------
namespace {

constexpr ATOM kFirstAtom = 0xC000;
constexpr size_t kMaxAtomName = 255;

struct AtomTable {
  // Names are only ever appended. An atom is an index in disguise, so removing a name would shift
  // the meaning of the atoms after it.
  std::vector<std::u16string> names;  // atom kFirstAtom + i
};

// Allocated once and never freed, so the table can still be used while static objects are torn
// down at exit.
AtomTable& Atoms() {
  static AtomTable* t = new AtomTable;
  return *t;
}

// Compares without regard to case, one UTF-16 unit at a time. ASCII letters are folded by hand and
// anything else goes through lstrcmpiW, so names of different length never match.
bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x == y) continue;
    if (x < 0x80 && y < 0x80) {
      if (x >= 'A' && x <= 'Z') x = char16_t(x + 32);
      if (y >= 'A' && y <= 'Z') y = char16_t(y + 32);
      if (x == y) continue;
      return false;
    }
    WCHAR cx[2] = {x, 0}, cy[2] = {y, 0};
    if (lstrcmpiW(cx, cy) != 0) return false;
  }
  return true;
}

}  // namespace

// Takes no lock itself. Returns 0 for an unknown name, which is no valid atom because the table
// starts at kFirstAtom.
ATOM FindAtom(std::u16string_view name) {
  AtomTable& t = Atoms();
  for (size_t i = 0; i < t.names.size(); ++i)
    if (SameName(t.names[i], name)) return ATOM(kFirstAtom + i);
  return 0;
}

ATOM AddAtom(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxAtomName) return 0;
  // A name that differs just in case gets the atom it already has, and the first spelling stays in
  // the table.
  if (ATOM a = FindAtom(name)) return a;
  AtomTable& t = Atoms();
  // 0x4000 names fill 0xC000 to 0xFFFF; one more would no longer fit the 16 bits of an ATOM.
  if (t.names.size() >= 0x4000) return 0;
  t.names.emplace_back(name);
  return ATOM(kFirstAtom + t.names.size() - 1);
}

bool AtomName(ATOM atom, std::u16string* name) {
  AtomTable& t = Atoms();
  if (atom < kFirstAtom || size_t(atom - kFirstAtom) >= t.names.size()) return false;
  *name = t.names[atom - kFirstAtom];
  return true;
}

// ---- classes ---------------------------------------------------------------------------------------
namespace {

std::vector<ClassPtr>& Classes() {
  static auto* v = new std::vector<ClassPtr>;
  return *v;
}

// The name a class argument stands for (an atom of the table, or a text).
bool ClassName(LPCWSTR name, std::u16string* out) {
  if (!name) return false;
  if (IS_INTRESOURCE(name)) return AtomName(ATOM(reinterpret_cast<ULONG_PTR>(name)), out);
  *out = name;
  return !out->empty();
}

// Searches in order of precedence: the module's own class, a global class, another module's
// private class if anyModule is set, and a system class last. An application class therefore hides
// a system class of the same name.
ClassPtr LookupClass(const std::u16string& name, HINSTANCE inst, bool anyModule) {
  auto& all = Classes();
  auto match = [&](auto pred) -> ClassPtr {
    for (auto& c : all)
      if (SameName(c->name, name) && pred(*c)) return c;
    return nullptr;
  };
  if (ClassPtr c = match([&](const WndClass& c) { return !c.system && !c.global && c.inst == inst; })) return c;
  if (ClassPtr c = match([](const WndClass& c) { return !c.system && c.global; })) return c;
  if (anyModule)
    if (ClassPtr c = match([](const WndClass& c) { return !c.system && !c.global; })) return c;
  return match([](const WndClass& c) { return c.system; });
}

// Shared by applications and the layer itself; the system flag decides whether a repeated name is
// an update or a conflict.
ATOM Register(const WNDCLASSEXW& wc, bool system) {
  if (wc.cbSize != sizeof(WNDCLASSEXW) || !wc.lpfnWndProc || wc.cbClsExtra < 0 || wc.cbWndExtra < 0 ||
      wc.cbClsExtra > 40000 || wc.cbWndExtra > 40000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name;
  if (!ClassName(wc.lpszClassName, &name) || name.size() > kMaxAtomName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UiGuard g;
  auto& all = Classes();
  for (auto& c : all) {
    if (!SameName(c->name, name)) continue;
    // The class object and its atom stay, so existing windows remain attached. They keep calling
    // the procedure they copied at creation; new windows get the new one.
    if (system && c->system) {  // a system class registered again: new procedure and sizes
      c->proc = wc.lpfnWndProc;
      c->style = wc.style;
      c->wndExtraSize = wc.cbWndExtra;
      c->cursor = wc.hCursor;
      c->background = wc.hbrBackground;
      return c->atom;
    }
    // Two modules may each have a private class of one name. It is a conflict when either class is
    // global or both belong to the same module. A system class of that name is no obstacle.
    if (!system && !c->system && (c->global || (wc.style & CS_GLOBALCLASS) || c->inst == wc.hInstance)) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  }
  ATOM atom = AddAtom(name);
  if (!atom) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto c = std::make_shared<WndClass>();
  c->atom = atom;
  c->name = name;
  c->style = wc.style;
  c->proc = wc.lpfnWndProc;
  c->clsExtraSize = wc.cbClsExtra;
  c->wndExtraSize = wc.cbWndExtra;
  c->inst = wc.hInstance;
  c->icon = wc.hIcon;
  c->iconSm = wc.hIconSm;
  c->cursor = wc.hCursor;
  c->background = wc.hbrBackground;
  if (wc.lpszMenuName) {
    if (IS_INTRESOURCE(wc.lpszMenuName))
      c->menuId = reinterpret_cast<ULONG_PTR>(wc.lpszMenuName);
    else
      c->menuName = wc.lpszMenuName;
  }
  // The class extra bytes are shared by all windows of the class and start as zero.
  c->extra.assign(size_t(wc.cbClsExtra), 0);
  c->global = system || (wc.style & CS_GLOBALCLASS);
  c->system = system;
  all.push_back(c);
  return atom;
}

// The name pointers handed out point into the class object and are no copies, so they are good
// only while the class and its strings stay unchanged.
void FillClassInfo(const WndClass& c, WNDCLASSEXW* out) {
  out->style = c.style;
  out->lpfnWndProc = c.proc;
  out->cbClsExtra = c.clsExtraSize;
  out->cbWndExtra = c.wndExtraSize;
  out->hInstance = c.inst;
  out->hIcon = c.icon;
  out->hCursor = c.cursor;
  out->hbrBackground = c.background;
  out->lpszMenuName = c.menuId ? reinterpret_cast<LPCWSTR>(c.menuId) : c.menuName.empty() ? nullptr : c.menuName.c_str();
  out->lpszClassName = c.name.c_str();
  out->hIconSm = c.iconSm;
}

}  // namespace

ATOM RegisterSystemClass(const WNDCLASSEXW& wc) { return Register(wc, true); }

// Also accepts another module's private class, which GetClassInfoExW does not.
ClassPtr FindClass(LPCWSTR name, HINSTANCE inst) {
  std::u16string n;
  if (!ClassName(name, &n)) return nullptr;
  return LookupClass(n, inst, true);
}

// ---- the tree -----------------------------------------------------------------------------------------
namespace {

LRESULT CALLBACK RootProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

struct Roots {
  WndPtr desktop;
  WndPtr message;
};

// Builds a root by hand, without creation messages. It gets a handle but is not linked to a
// parent, which is where the walks up the tree end.
WndPtr MakeRoot(const char16_t* cls, const RECT& rc) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = RootProc;
  wc.lpszClassName = cls;
  // A class background may be a system color index plus one in place of a brush handle; the one
  // keeps color 0 apart from no brush.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_DESKTOP + 1);
  Register(wc, true);
  auto w = std::make_shared<Wnd>();
  w->cls = FindClass(cls, nullptr);
  w->proc = RootProc;
  w->style = WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_POPUP;
  w->wr = w->cr = rc;
  w->created = true;
  w->hwnd = static_cast<HWND>(AddHandle(w));
  return w;
}

// Built on first use; the language lets one thread run the initializer while others wait for it.
// Functions in here that need a window go through WndOf or Desktop and so bring the roots into
// being.
Roots& TheRoots() {
  static Roots* r = [] {
    auto* roots = new Roots;
    UiGuard g;
    RECT primary = Monitors().front().rc;
    roots->desktop = MakeRoot(u"#32769", primary);
    roots->message = MakeRoot(u"Message", RECT{0, 0, 100, 100});
    // Replaces the whole style from MakeRoot, so WS_VISIBLE is gone too.
    roots->message->style = WS_POPUP;  // never visible
    InstallQueueHooks();
    CaptionFont();        // objects the layer keeps for the process, made up front
    GetSysColorBrush(0);
    return roots;
  }();
  return *r;
}

}  // namespace

Wnd* Desktop() { return TheRoots().desktop.get(); }
Wnd* MessageRoot() { return TheRoots().message.get(); }

// Gives null for an unknown handle and for a dead window, and leaves the last error alone. The
// returned pointer keeps the object alive after the lock is released, but not its place in the
// tree.
WndPtr WndOf(HWND h) {
  TheRoots();
  auto w = Lookup<Wnd>(h, Kind::Window);
  return w && !w->dead ? w : nullptr;
}

// For calls that must report a bad handle through the last error.
WndPtr GetWnd(HWND h) {
  WndPtr w = WndOf(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// A root has no parent and returns itself; any other window yields its ancestor directly below a
// root.
Wnd* TopOf(Wnd* w) {
  while (w->parent && !IsRoot(w->parent)) w = w->parent;
  return w;
}

// The window and each of its ancestors must have WS_VISIBLE, and the chain must end at the
// desktop. A window that is unlinked or lives under the message root counts as hidden.
bool VisibleWnd(const Wnd* w) {
  for (; w; w = w->parent) {
    if (w == MessageRoot()) return false;
    if (!(w->style & WS_VISIBLE)) return false;
    if (w == Desktop()) return true;
  }
  return false;
}

// Client rectangles are relative to the parent's client area, so the offsets add up. With a
// top-level client area at (100, 80) and a child's at (10, 20), the child's origin is (110, 100).
POINT ClientOrigin(const Wnd* w) {
  POINT p = {0, 0};
  for (; w && !IsRoot(w); w = w->parent) {
    p.x += w->cr.left;
    p.y += w->cr.top;
  }
  return p;
}

// The window rectangle is also relative to the parent's client area, hence the parent's origin and
// not the window's own. A left edge of 5 in a parent whose origin is at 110 lands at 115.
RECT ScreenWindowRect(const Wnd* w) {
  if (IsRoot(w)) return w->wr;
  POINT o = ClientOrigin(w->parent);
  return RECT{w->wr.left + o.x, w->wr.top + o.y, w->wr.right + o.x, w->wr.bottom + o.y};
}

RECT ScreenClientRect(const Wnd* w) {
  if (IsRoot(w)) return w->cr;
  POINT o = ClientOrigin(w->parent);
  return RECT{w->cr.left + o.x, w->cr.top + o.y, w->cr.right + o.x, w->cr.bottom + o.y};
}

// Visits parents before their children. The child list is copied after the call of f, so f may
// relink or remove windows without upsetting the loop.
void Walk(Wnd* root, const std::function<void(Wnd*)>& f) {
  f(root);
  std::vector<WndPtr> kids = root->children;
  for (auto& c : kids) Walk(c.get(), f);
}

// Returns a snapshot without the two roots. Walk hands out plain pointers, so each window is
// looked up again by handle to get an owning one; windows with no handle left come back null and
// are dropped below.
std::vector<WndPtr> AllWindows() {
  std::vector<WndPtr> out;
  for (Wnd* r : {Desktop(), MessageRoot()}) {
    std::vector<WndPtr> kids = r->children;
    for (auto& k : kids)
      Walk(k.get(), [&](Wnd* w) { out.push_back(std::static_pointer_cast<Wnd>(LookupHandle(w->hwnd, Kind::Window))); });
  }
  out.erase(std::remove(out.begin(), out.end(), nullptr), out.end());
  return out;
}

std::vector<WndPtr> WindowsOfThread(DWORD tid) {
  std::vector<WndPtr> all = AllWindows(), out;
  for (auto& w : all)
    if (w->tid == tid) out.push_back(w);
  return out;
}

namespace {

// Links a window among its siblings: topmost top-level windows stay above the others.
void Link(Wnd* parent, const WndPtr& w, bool atBottom) {
  auto& v = parent->children;
  // The front of the list is the top. With topmost windows A and B and a normal C, a new normal
  // window goes between B and C, while a new topmost one goes before A.
  if (!atBottom && IsRoot(parent) && !(w->exStyle & WS_EX_TOPMOST)) {
    auto it = std::find_if(v.begin(), v.end(), [](const WndPtr& s) { return !(s->exStyle & WS_EX_TOPMOST); });
    v.insert(it, w);
  } else if (atBottom) {
    v.push_back(w);
  } else {
    v.insert(v.begin(), w);
  }
  // A plain pointer: the parent owns its children through the list, and a child does not keep its
  // parent alive.
  w->parent = parent;
}

// Leaves w->parent as it was; Link sets the new one. Callers hold a WndPtr or a copy of the list,
// since this entry may be the last owner.
void Unlink(Wnd* w) {
  if (!w->parent) return;
  auto& v = w->parent->children;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const WndPtr& s) { return s.get() == w; }), v.end());
}

// Frees a window and its descendants without messages (its thread is gone).
void FreeSilently(Wnd* w) {
  NoteScreenChange();
  // A copy, because each child unlinks itself from the very list being walked.
  std::vector<WndPtr> kids = w->children;
  for (auto& k : kids) FreeSilently(k.get());
  Unlink(w);
  w->children.clear();
  w->dead = true;
  if (w->cls) w->cls->windows--;
  w->surface.reset();
  RemoveHandle(w->hwnd);
}

// Collects the ancestors under the lock and sends afterwards, so a handler that changes the tree
// cannot disturb the climb. Each ancestor is told about the original window and its id, not about
// the link in between.
void SendParentNotify(Wnd* w, UINT event) {
  // To every ancestor through children without WS_EX_NOPARENTNOTIFY.
  std::vector<std::pair<WndPtr, WPARAM>> targets;
  {
    UiGuard g;
    Wnd* c = w;
    while (IsChildWnd(c) && !(c->exStyle & WS_EX_NOPARENTNOTIFY)) {
      Wnd* p = c->parent;
      targets.emplace_back(WndOf(p->hwnd), MAKEWPARAM(event, w->id));
      c = p;
    }
  }
  for (auto& [p, wp] : targets)
    if (p) SendToWnd(p, WM_PARENTNOTIFY, wp, reinterpret_cast<LPARAM>(w->hwnd));
}

// WM_DESTROY goes from the parent down. The children are read after the parent's handler has run,
// so those it destroyed itself are not visited.
void SendDestroy(const WndPtr& w) {
  SendToWnd(w, WM_DESTROY, 0, 0);
  std::vector<WndPtr> kids;
  {
    UiGuard g;
    kids = w->children;
  }
  for (auto& k : kids)
    if (!k->dead) SendDestroy(k);
}

// The second pass, from the bottom up: children are freed before their parent gets WM_NCDESTROY.
// Only after that message does the window leave the tree and lose its handle.
void FreeWindow(const WndPtr& w) {
  std::vector<WndPtr> kids;
  {
    UiGuard g;
    kids = w->children;
  }
  for (auto& k : kids)
    if (!k->dead) FreeWindow(k);
  // Freeing the children ran their handlers, which may have finished off this window as well.
  if (w->dead) return;
  KillTimersOf(w->hwnd, w->tid);
  SendToWnd(w, WM_NCDESTROY, 0, 0);
  UiGuard g;
  // WM_NCDESTROY was sent without the lock, so the state is checked again before anything is taken
  // apart; otherwise the class count would drop twice.
  if (w->dead) return;
  Caret& caret = CurrentUi().caret;
  if (caret.hwnd == w->hwnd) {
    caret = Caret();
  }
  ForgetWindow(w.get());
  NoteClipboardWindowGone(w->hwnd);
  if (!IsChildWnd(w.get())) TheBackend().WindowDestroyed(w->hwnd);
  const bool child = IsChildWnd(w.get());
  Wnd* parent = w->parent;
  RECT wr = w->wr;
  // Must be read before Unlink and the dead mark, along with the parent and rectangle, for the
  // repaint at the end.
  const bool wasVisible = VisibleWnd(w.get());
  std::vector<WndPtr> left = w->children;  // made during WM_NCDESTROY: gone too
  for (auto& k : left) FreeSilently(k.get());
  Unlink(w.get());
  NoteScreenChange();
  w->dead = true;
  if (w->cls) w->cls->windows--;
  w->props.clear();
  w->surface.reset();
  // Owned windows of other threads lose their owner.
  for (auto& t : Desktop()->children)
    if (t->owner == w->hwnd) t->owner = nullptr;
  // Until here the handle still led to the object; from now on it is unknown.
  RemoveHandle(w->hwnd);
  // The parent has to repaint the area the child covered. The rectangle is already in the parent's
  // client coordinates.
  if (child && wasVisible && parent && !parent->dead) {
    Rgn area(wr);
    RedrawLocked(parent, &area, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  }
  RefreshPaintBit(w->tid);
}

}  // namespace

// Puts the windows owned by this one, directly or through other owners, right above it and keeps
// their order. From the top, A, owner, B, C with B and C owned becomes A, B, C, owner. Windows on
// the other side of the topmost border stay where they are.
void LiftOwned(Wnd* owner) {
  auto& v = Desktop()->children;
  auto ownedBy = [&](const WndPtr& t) {
    for (WndPtr o = WndOf(t->owner); o; o = WndOf(o->owner))
      if (o.get() == owner) return true;
      else if (o.get() == t.get()) break;
    return false;
  };
  std::vector<WndPtr> lifted;
  for (auto& t : v)
    if (t.get() != owner && ownedBy(t) && ((t->exStyle & WS_EX_TOPMOST) == (owner->exStyle & WS_EX_TOPMOST)))
      lifted.push_back(t);
  if (lifted.empty()) return;
  for (auto& t : lifted) v.erase(std::find(v.begin(), v.end(), t));
  // Searched after the removals, since erasing from the vector makes earlier iterators invalid.
  auto at = std::find_if(v.begin(), v.end(), [&](const WndPtr& t) { return t.get() == owner; });
  v.insert(at, lifted.begin(), lifted.end());
}

// Tears a window down in a fixed order: owned windows, notice to the parent, hiding, WM_DESTROY
// downwards, then WM_NCDESTROY upwards. Any of these may run application code, hence the repeated
// checks of dead.
bool DestroyWnd(const WndPtr& w) {
  {
    UiGuard g;
    if (w->dead || IsRoot(w.get())) {
      SetLastError(w->dead ? ERROR_INVALID_WINDOW_HANDLE : ERROR_ACCESS_DENIED);
      return false;
    }
    // Only the thread that made a window may destroy it.
    if (w->tid != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    // A handler that destroys the window again during teardown gets success and starts no second
    // round.
    if (w->destroying) return true;
    w->destroying = true;
  }
  // Owned windows first.
  std::vector<WndPtr> owned;
  {
    UiGuard g;
    // Owned windows of other threads are left alone here; FreeWindow clears their owner instead.
    for (auto& t : Desktop()->children)
      if (t->owner == w->hwnd && t->tid == w->tid) owned.push_back(t);
  }
  for (auto& o : owned)
    if (!o->dead) DestroyWnd(o);
  // Sent while the window is still linked, because the ancestors are found through its parent.
  if (IsChildWnd(w.get())) SendParentNotify(w.get(), WM_DESTROY);
  bool visible;
  {
    UiGuard g;
    visible = (w->style & WS_VISIBLE) != 0;
  }
  if (visible && !w->dead)
    SetWindowPos(w->hwnd, nullptr, 0, 0, 0, 0,
                 SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  {
    UiGuard g;
    ForgetWindow(w.get());
  }
  if (!w->dead) SendDestroy(w);
  if (!w->dead) FreeWindow(w);
  return true;
}

// For a thread's end, so no messages are sent. Freeing a parent also kills its descendants, which
// are in the same list, hence the check of dead.
void FreeThreadWindows(DWORD tid) {
  UiGuard g;
  for (auto& w : WindowsOfThread(tid))
    if (!w->dead) {
      ForgetWindow(w.get());
      FreeSilently(w.get());
    }
}

}  // namespace qkui

using namespace qkui;

// ---- classes ------------------------------------------------------------------------------------------
QKPLAT_API ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx) {
  if (!lpwcx) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Brings up the roots, and with them their system classes, before the first application class is
  // added.
  TheRoots();
  return Register(*lpwcx, false);
}

QKPLAT_API ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
  if (!lpWndClass) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The smaller structure has no small icon, so that field stays null.
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.style = lpWndClass->style;
  wc.lpfnWndProc = lpWndClass->lpfnWndProc;
  wc.cbClsExtra = lpWndClass->cbClsExtra;
  wc.cbWndExtra = lpWndClass->cbWndExtra;
  wc.hInstance = lpWndClass->hInstance;
  wc.hIcon = lpWndClass->hIcon;
  wc.hCursor = lpWndClass->hCursor;
  wc.hbrBackground = lpWndClass->hbrBackground;
  wc.lpszMenuName = lpWndClass->lpszMenuName;
  wc.lpszClassName = lpWndClass->lpszClassName;
  return RegisterClassExW(&wc);
}

// Removes an application class, never a system one. A private class must be named by the module
// that registered it; a global one may be removed through any module.
QKPLAT_API BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
  TheRoots();
  std::u16string name;
  UiGuard g;
  if (!ClassName(lpClassName, &name)) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  auto& all = Classes();
  for (auto it = all.begin(); it != all.end(); ++it) {
    const WndClass& c = **it;
    if (c.system || !SameName(c.name, name) || (!c.global && c.inst != hInstance)) continue;
    // Windows still alive would be left with a class nobody can find, so the class stays until its
    // count is zero.
    if (c.windows > 0) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return FALSE;
    }
    all.erase(it);
    return TRUE;
  }
  SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
  return FALSE;
}

QKPLAT_API BOOL GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx) {
  TheRoots();
  if (!lpwcx) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  UiGuard g;
  std::u16string name;
  // Passing false keeps another module's private class out of the answer, even though
  // CreateWindowExW would find it.
  ClassPtr c = ClassName(lpszClass, &name) ? LookupClass(name, hInstance, false) : nullptr;
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  lpwcx->cbSize = sizeof(WNDCLASSEXW);
  FillClassInfo(*c, lpwcx);
  // The atom is never zero for a registered class, so it serves as the true result.
  return c->atom;
}

QKPLAT_API BOOL GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass) {
  if (!lpWndClass) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Left without initial values because it is read only after a successful call, which fills each
  // field.
  WNDCLASSEXW wc;
  BOOL r = GetClassInfoExW(hInstance, lpClassName, &wc);
  if (!r) return FALSE;
  lpWndClass->style = wc.style;
  lpWndClass->lpfnWndProc = wc.lpfnWndProc;
  lpWndClass->cbClsExtra = wc.cbClsExtra;
  lpWndClass->cbWndExtra = wc.cbWndExtra;
  lpWndClass->hInstance = wc.hInstance;
  lpWndClass->hIcon = wc.hIcon;
  lpWndClass->hCursor = wc.hCursor;
  lpWndClass->hbrBackground = wc.hbrBackground;
  lpWndClass->lpszMenuName = wc.lpszMenuName;
  lpWndClass->lpszClassName = wc.lpszClassName;
  return r;
}

QKPLAT_API int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w || !lpClassName || nMaxCount <= 0) {
    // For a bad window GetWnd has already set the error, which must not be overwritten.
    if (w) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const std::u16string& n = w->cls->name;
  // One place is kept for the terminator: a name of ten characters in a buffer of five gives four
  // characters and a zero.
  int len = std::min<int>(int(n.size()), nMaxCount - 1);
  std::memcpy(lpClassName, n.data(), size_t(len) * sizeof(WCHAR));
  lpClassName[len] = 0;
  return len;
}

namespace {

// Reads or writes `size` bytes at a byte offset of extra bytes (false: out of range).
bool ExtraAt(std::vector<uint8_t>& extra, int index, size_t size, ULONG_PTR* old, const LONG_PTR* now) {
  // The whole value must fit. With eight extra bytes, a four-byte value fits at index 4 but not at
  // 5, which would need nine.
  if (index < 0 || size_t(index) + size > extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return false;
  }
  ULONG_PTR v = 0;
  // Copied bytewise because the offset need not be aligned for the type.
  std::memcpy(&v, extra.data() + index, size);
  // Widens with the sign, so stored bytes FF FF FF FF read as -1 and not as 4294967295.
  if (size == 4) v = ULONG_PTR(LONG_PTR(int32_t(uint32_t(v))));
  *old = v;
  if (now) std::memcpy(extra.data() + index, now, size);
  return true;
}

// Reads, or with now also writes, a value of the window's class, so a change reaches whatever else
// uses that class. Indexes from zero up address the extra bytes; negative ones name fields. The
// result is the old value, and 0 can also mean failure.
ULONG_PTR ClassLong(HWND hWnd, int index, size_t size, const LONG_PTR* now) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w) return 0;
  WndClass& c = *w->cls;
  ULONG_PTR old = 0;
  if (index >= 0) return ExtraAt(c.extra, index, size, &old, now) ? old : 0;
  switch (index) {
    case GCLP_HBRBACKGROUND:
      old = reinterpret_cast<ULONG_PTR>(c.background);
      if (now) c.background = reinterpret_cast<HBRUSH>(*now);
      break;
    case GCLP_HCURSOR:
      old = reinterpret_cast<ULONG_PTR>(c.cursor);
      if (now) c.cursor = reinterpret_cast<HCURSOR>(*now);
      break;
    case GCLP_HICON:
      old = reinterpret_cast<ULONG_PTR>(c.icon);
      if (now) c.icon = reinterpret_cast<HICON>(*now);
      break;
    case GCLP_HICONSM:
      old = reinterpret_cast<ULONG_PTR>(c.iconSm);
      if (now) c.iconSm = reinterpret_cast<HICON>(*now);
      break;
    case GCLP_HMODULE:
      old = reinterpret_cast<ULONG_PTR>(c.inst);
      if (now) c.inst = reinterpret_cast<HINSTANCE>(*now);
      break;
    case GCLP_WNDPROC:
      old = reinterpret_cast<ULONG_PTR>(c.proc);
      if (now) {
        if (!*now) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return 0;
        }
        // Windows copy the procedure when they are made, so existing ones go on with theirs.
        c.proc = reinterpret_cast<WNDPROC>(*now);
      }
      break;
    case GCL_STYLE:
      old = c.style;
      if (now) c.style = UINT(*now);
      break;
    case GCL_CBWNDEXTRA:
      old = ULONG_PTR(c.wndExtraSize);
      if (now) {  // only windows made from now on see the new size
        if (*now < 0 || *now > 40000) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return 0;
        }
        c.wndExtraSize = int(*now);
      }
      break;
    case GCL_CBCLSEXTRA:
      old = ULONG_PTR(c.clsExtraSize);
      // The atom and the size of the class extra bytes can be read but not changed.
      if (now) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      break;
    case GCW_ATOM:
      old = c.atom;
      if (now) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      break;
    case GCLP_MENUNAME:
      old = c.menuId ? c.menuId : reinterpret_cast<ULONG_PTR>(c.menuName.c_str());
      if (now) {
        // A menu is named either by a number or by text; setting one form clears the other so that
        // reads find the current one.
        if (IS_INTRESOURCE(*now)) {
          c.menuId = ULONG_PTR(*now);
          c.menuName.clear();
        } else {
          c.menuId = 0;
          c.menuName = reinterpret_cast<LPCWSTR>(*now);
        }
      }
      break;
    default: SetLastError(ERROR_INVALID_INDEX); return 0;
  }
  // The four-byte calls cut pointers and handles to their low 32 bits.
  return size == 4 ? ULONG_PTR(uint32_t(old)) : old;
}

}  // namespace

QKPLAT_API ULONG_PTR GetClassLongPtrW(HWND hWnd, int nIndex) { return ClassLong(hWnd, nIndex, 8, nullptr); }
QKPLAT_API ULONG_PTR SetClassLongPtrW(HWND hWnd, int nIndex, LONG_PTR v) { return ClassLong(hWnd, nIndex, 8, &v); }
QKPLAT_API DWORD GetClassLongW(HWND hWnd, int nIndex) { return DWORD(ClassLong(hWnd, nIndex, 4, nullptr)); }
QKPLAT_API DWORD SetClassLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
  // Widened to a full LONG_PTR because ClassLong reads the new value through a pointer of that
  // type.
  LONG_PTR v = dwNewLong;
  return DWORD(ClassLong(hWnd, nIndex, 4, &v));
}

// ---- creation and destruction ---------------------------------------------------------------------------
namespace {

// Counts the windows placed by default; used under the window lock.
int g_cascade = 0;

}  // namespace

// Builds and links the window under the lock, then sends WM_GETMINMAXINFO (overlapped or sizable
// windows), WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE and WM_MOVE, and shows it last. The
// window has its handle and place in the tree before the first message. Each handler may destroy
// it, which makes the call return null.
QKPLAT_API HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                LPVOID lpParam) {
  TheRoots();
  CheckUnlocked("CreateWindowExW");
  qkplat::EnsureMessageQueue();  // a thread that makes a window gets a message queue
  WndPtr w;
  CREATESTRUCTW cs = {};
  {
    UiGuard g;
    ClassPtr cls = FindClass(lpClassName, hInstance);
    if (!cls) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    Wnd* parent = Desktop();
    HWND owner = nullptr;
    if (hWndParent == HWND_MESSAGE) {
      parent = MessageRoot();
    } else if (hWndParent) {
      WndPtr p = GetWnd(hWndParent);
      if (!p) return nullptr;
      // With WS_CHILD the given window becomes the parent. Without it, it only leads to an owner,
      // namely its top-level window: a popup made for a button is owned by the dialog the button
      // sits in.
      if (dwStyle & WS_CHILD)
        parent = p.get();
      else if (!IsRoot(p.get()))
        owner = TopOf(p.get())->hwnd;
    } else if (dwStyle & WS_CHILD) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    if (TakeFailure(QKUI_FAIL_WINDOW)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    // WS_CHILD under a root does not make a child; such a window is treated as top-level and loses
    // the bit below.
    const bool child = (dwStyle & WS_CHILD) && !IsRoot(parent);
    if (!child) {
      if (!(dwStyle & (WS_POPUP | WS_CHILD))) dwStyle |= WS_CAPTION | WS_CLIPSIBLINGS;  // overlapped
      dwStyle &= ~WS_CHILD;
      if (parent == MessageRoot()) dwStyle &= ~WS_VISIBLE;
    }
    if (((dwExStyle & WS_EX_DLGMODALFRAME) || (dwStyle & (WS_DLGFRAME | WS_THICKFRAME))) &&
        !(dwExStyle & WS_EX_STATICEDGE))
      dwExStyle |= WS_EX_WINDOWEDGE;
    // Default places and sizes of overlapped windows (cascading on the work area).
    if (!child && !(dwStyle & WS_POPUP)) {
      RECT work = PrimaryWorkArea();
      if (X == CW_USEDEFAULT) {
        // Each default placement moves 26 pixels right and down and starts over after eight: the
        // third window is offset by 52, the ninth by 0.
        X = work.left + 26 * (g_cascade % 8);
        Y = work.top + 26 * (g_cascade % 8);
        ++g_cascade;
      }
      // A default width decides the height as well, whatever height was passed. A work area 1920
      // wide gives 1440.
      if (nWidth == CW_USEDEFAULT) {
        nWidth = (work.right - work.left) * 3 / 4;
        nHeight = (work.bottom - work.top) * 3 / 4;
      }
    } else {
      // Popups and children have no default placement; the special value turns into zero.
      if (X == CW_USEDEFAULT) X = Y = 0;
      if (nWidth == CW_USEDEFAULT) nWidth = nHeight = 0;
    }
    nWidth = std::max(0, nWidth);
    nHeight = std::max(0, nHeight);
    w = std::make_shared<Wnd>();
    w->cls = cls;
    w->tid = GetCurrentThreadId();
    // Stays hidden until the ShowWindow call at the end, so it is not visible while its handlers
    // still set it up.
    w->style = dwStyle & ~WS_VISIBLE;
    w->exStyle = dwExStyle;
    // A copy of its own, so changing one window's procedure does not touch the class.
    w->proc = cls->proc;
    w->inst = hInstance;
    w->id = reinterpret_cast<LONG_PTR>(hMenu);
    w->owner = owner;
    w->extra.assign(size_t(cls->wndExtraSize), 0);
    // Added in 64 bits and capped: X = 2147483000 with a width of 1000 ends at 2147483647 and does
    // not wrap to a negative edge.
    w->wr = RECT{X, Y, LONG(std::min<int64_t>(int64_t(X) + nWidth, INT32_MAX)),
                 LONG(std::min<int64_t>(int64_t(Y) + nHeight, INT32_MAX))};
    // The client area equals the window until WM_NCCALCSIZE has been answered.
    w->cr = w->wr;
    w->normal = w->wr;
    if (lpWindowName) w->text = lpWindowName;
    if (dwStyle & WS_VSCROLL) w->bars[SB_VERT].used = true;
    if (dwStyle & WS_HSCROLL) w->bars[SB_HORZ].used = true;
    w->hwnd = static_cast<HWND>(AddHandle(w));
    if (!w->hwnd) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    // Counted only once the handle exists. FreeWindow and FreeSilently each take it back, and
    // UnregisterClassW depends on the balance.
    cls->windows++;
    // A new child goes below its siblings, a new top-level window above the others of its kind.
    Link(parent, w, child);
    cs.lpCreateParams = lpParam;
    cs.hInstance = hInstance;
    cs.hMenu = hMenu;
    cs.hwndParent = child ? parent->hwnd : owner;
    cs.cy = nHeight;
    cs.cx = nWidth;
    cs.y = Y;
    cs.x = X;
    // Handlers see the requested style, WS_VISIBLE included, though the window itself does not
    // carry that bit yet.
    cs.style = LONG(dwStyle);
    cs.lpszName = lpWindowName;
    cs.lpszClass = lpClassName;
    cs.dwExStyle = dwExStyle;
  }
  // WM_GETMINMAXINFO for overlapped and sizable windows.
  if (!IsChildWnd(w.get()) && ((dwStyle & WS_THICKFRAME) || !(dwStyle & (WS_POPUP | WS_CHILD)))) {
    // Filled with defaults first, so a handler changes only the limits it cares about.
    MINMAXINFO mmi = {};
    RECT work = PrimaryWorkArea();
    mmi.ptMaxSize = POINT{work.right - work.left, work.bottom - work.top};
    mmi.ptMinTrackSize = POINT{Metric(SM_CXMINTRACK), Metric(SM_CYMINTRACK)};
    mmi.ptMaxTrackSize = POINT{Metric(SM_CXMAXTRACK), Metric(SM_CYMAXTRACK)};
    SendToWnd(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
    if (w->dead) return nullptr;
    UiGuard g;
    // std::clamp needs its lower limit not to exceed the upper one, and the handler may have
    // returned them reversed. A minimum of 500 with a maximum of 300 acts as the range 300 to 500.
    int cx = std::clamp<int>(int(w->wr.right - w->wr.left), std::min(mmi.ptMinTrackSize.x, mmi.ptMaxTrackSize.x),
                             std::max(mmi.ptMinTrackSize.x, mmi.ptMaxTrackSize.x));
    int cy = std::clamp<int>(int(w->wr.bottom - w->wr.top), std::min(mmi.ptMinTrackSize.y, mmi.ptMaxTrackSize.y),
                             std::max(mmi.ptMinTrackSize.y, mmi.ptMaxTrackSize.y));
    if ((dwStyle & WS_THICKFRAME) || !(dwStyle & (WS_POPUP | WS_CHILD))) {
      w->wr.right = w->wr.left + cx;
      w->wr.bottom = w->wr.top + cy;
      w->cr = w->normal = w->wr;
      // WM_NCCREATE and WM_CREATE must report the size after the limits were applied.
      cs.cx = cx;
      cs.cy = cy;
    }
  }
  if (!SendToWnd(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) || w->dead) {
    if (!w->dead) {
      // A refusal at this stage brings WM_NCDESTROY but no WM_DESTROY, since the window was never
      // fully created.
      SendToWnd(w, WM_NCDESTROY, 0, 0);
      UiGuard g;
      if (!w->dead) FreeSilently(w.get());
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // the window refused to be made
    return nullptr;
  }
  {
    UiGuard g;
    w->created = true;
  }
  // The client rectangle.
  RECT rc;
  {
    UiGuard g;
    rc = w->wr;
  }
  // With FALSE the message carries a plain rectangle: the window's on the way in, the client's on
  // the way out.
  SendToWnd(w, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&rc));
  if (w->dead) return nullptr;
  {
    UiGuard g;
    // A frame larger than the window would turn the rectangle inside out; the edges are held so
    // that it becomes empty instead.
    w->cr = RECT{rc.left, rc.top, std::max(rc.left, rc.right), std::max(rc.top, rc.bottom)};
  }
  if (SendToWnd(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    // Unlike a refused WM_NCCREATE, this goes through the full teardown with WM_DESTROY.
    if (!w->dead) DestroyWnd(w);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (w->dead) return nullptr;
  RECT cr;
  {
    UiGuard g;
    cr = w->cr;
  }
  if (!w->sizeSent) {
    SendToWnd(w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(cr.right - cr.left, cr.bottom - cr.top));
    if (w->dead) return nullptr;
    // The position is that of the client area, not of the frame, in the parent's client
    // coordinates.
    SendToWnd(w, WM_MOVE, 0, MAKELPARAM(cr.left, cr.top));
    if (w->dead) return nullptr;
  }
  if (IsChildWnd(w.get())) SendParentNotify(w.get(), WM_CREATE);
  if (w->dead) return nullptr;
  // Goes by the style asked for at creation, because the window's own style had WS_VISIBLE
  // removed.
  if (dwStyle & WS_VISIBLE) {
    int cmd = (dwStyle & WS_MINIMIZE) ? SW_SHOWMINIMIZED : (dwStyle & WS_MAXIMIZE) ? SW_SHOWMAXIMIZED : SW_SHOW;
    // Children and windows with WS_EX_NOACTIVATE are shown without being activated; a minimized or
    // maximized start keeps its command.
    if (IsChildWnd(w.get()) || (dwExStyle & WS_EX_NOACTIVATE)) cmd = cmd == SW_SHOW ? SW_SHOWNA : cmd;
    {
      UiGuard g;
      // Cleared so that ShowWindow starts from the normal state when it applies the command.
      w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
    }
    ShowWindow(w->hwnd, cmd);
    if (w->dead) return nullptr;
  }
  return w->hwnd;
}

QKPLAT_API BOOL DestroyWindow(HWND hWnd) {
  CheckUnlocked("DestroyWindow");
  WndPtr w;
  {
    UiGuard g;
    // The guard ends before DestroyWnd, which sends messages.
    w = GetWnd(hWnd);
  }
  if (!w) return FALSE;
  return DestroyWnd(w) ? TRUE : FALSE;
}

QKPLAT_API BOOL IsWindow(HWND hWnd) {
  UiGuard g;
  return WndOf(hWnd) != nullptr;
}

QKPLAT_API BOOL IsWindowUnicode(HWND hWnd) { return IsWindow(hWnd); }

QKPLAT_API HWND GetDesktopWindow(void) { return Desktop()->hwnd; }

// ---- window data ---------------------------------------------------------------------------------------------
namespace {

// Works in two stages. Extra bytes and plain fields are read or replaced under the lock and
// returned at once. Only a style change leaves the switch, because it has to send messages and so
// needs the lock released.
LONG_PTR WindowLong(HWND hWnd, int index, size_t size, const LONG_PTR* now) {
  WndPtr w;
  {
    UiGuard g;
    w = GetWnd(hWnd);
    if (!w) return 0;
    ULONG_PTR old = 0;
    if (index >= 0) return ExtraAt(w->extra, index, size, &old, now) ? LONG_PTR(old) : 0;
    switch (index) {
      case GWLP_WNDPROC:
        old = reinterpret_cast<ULONG_PTR>(w->proc);
        if (now) {
          // A window cannot be without a procedure, and the roots keep theirs.
          if (!*now || IsRoot(w.get())) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
          }
          w->proc = reinterpret_cast<WNDPROC>(*now);
        }
        return LONG_PTR(old);
      case GWLP_HINSTANCE:
        old = reinterpret_cast<ULONG_PTR>(w->inst);
        if (now) w->inst = reinterpret_cast<HINSTANCE>(*now);
        return LONG_PTR(old);
      case GWLP_ID:
        old = ULONG_PTR(w->id);
        if (now) w->id = *now;
        // The four-byte calls get the low half with its sign, so an id of -1 stays -1.
        return size == 4 ? LONG_PTR(int32_t(uint32_t(old))) : LONG_PTR(old);
      case GWLP_USERDATA:
        old = ULONG_PTR(w->userData);
        if (now) w->userData = *now;
        return size == 4 ? LONG_PTR(int32_t(uint32_t(old))) : LONG_PTR(old);
      case GWLP_HWNDPARENT: {
        // For a child this is its parent, for others the owner. Writing changes the owner of a
        // top-level window only; a child moves through SetParent.
        HWND prev = IsChildWnd(w.get()) ? w->parent->hwnd : w->owner;
        if (now && !IsChildWnd(w.get())) {
          HWND o = reinterpret_cast<HWND>(*now);
          WndPtr ow = o ? WndOf(o) : nullptr;
          // The owner is always stored as a top-level window. A dead handle, a root or the window
          // itself clears it.
          w->owner = ow && !IsRoot(ow.get()) && ow != w ? TopOf(ow.get())->hwnd : nullptr;
        }
        return reinterpret_cast<LONG_PTR>(prev);
      }
      case GWL_STYLE:
        if (!now) return LONG_PTR(int32_t(w->style));
        break;
      case GWL_EXSTYLE:
        if (!now) return LONG_PTR(int32_t(w->exStyle));
        break;
      default: SetLastError(ERROR_INVALID_INDEX); return 0;
    }
  }
  // Styles: WM_STYLECHANGING may adjust the new value, WM_STYLECHANGED follows.
  const WPARAM which = WPARAM(uint32_t(index));
  STYLESTRUCT ss;
  {
    UiGuard g;
    ss.styleOld = index == GWL_STYLE ? w->style : w->exStyle;
  }
  ss.styleNew = DWORD(*now);
  // The handler gets a pointer to ss and may change styleNew, so the value is taken from there
  // afterwards and not from the argument.
  SendToWnd(w, WM_STYLECHANGING, which, reinterpret_cast<LPARAM>(&ss));
  if (w->dead) return 0;
  {
    UiGuard g;
    if (index == GWL_STYLE) {
      const bool wasVisible = VisibleWnd(w.get());
      // Whether a window is a child follows from its place in the tree, so WS_CHILD is forced to
      // agree with it, whatever the caller asked for.
      if (IsChildWnd(w.get()))
        ss.styleNew |= WS_CHILD;
      else if (IsRoot(w->parent))
        ss.styleNew &= ~WS_CHILD;
      w->style = ss.styleNew;
      if (w->parent == MessageRoot()) w->style &= ~WS_VISIBLE;
      const bool nowVisible = VisibleWnd(w.get());
      // A child that vanishes uncovers its parent, which must repaint that area. A window that
      // appears repaints itself with its frame.
      if (wasVisible && !nowVisible && IsChildWnd(w.get())) {
        Rgn area(w->wr);
        RedrawLocked(w->parent, &area, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
      } else if (!wasVisible && nowVisible) {
        RedrawLocked(w.get(), nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
      }
      RefreshPaintBit(w->tid);
    } else {
      // WS_EX_TOPMOST cannot be switched here: it goes with the window's place among its siblings,
      // which this call does not change.
      w->exStyle = (ss.styleNew & ~WS_EX_TOPMOST) | (w->exStyle & WS_EX_TOPMOST);
    }
  }
  // Reports the style after the handler's and the tree's corrections, from the same structure.
  SendToWnd(w, WM_STYLECHANGED, which, reinterpret_cast<LPARAM>(&ss));
  return LONG_PTR(int32_t(ss.styleOld));
}

}  // namespace

QKPLAT_API LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) { return WindowLong(hWnd, nIndex, 8, nullptr); }
QKPLAT_API LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR v) {
  CheckUnlocked("SetWindowLongPtrW");
  return WindowLong(hWnd, nIndex, 8, &v);
}
QKPLAT_API LONG GetWindowLongW(HWND hWnd, int nIndex) { return LONG(WindowLong(hWnd, nIndex, 4, nullptr)); }
QKPLAT_API LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
  CheckUnlocked("SetWindowLongW");
  LONG_PTR v = dwNewLong;
  return LONG(WindowLong(hWnd, nIndex, 4, &v));
}

// ---- properties -----------------------------------------------------------------------------------------------
namespace {

// Turns a property name into the text it is stored under. A number that is no atom of the table
// becomes its decimal text, so 5 and the string "#5" name the same property; zero and the empty
// string are refused.
bool PropKey(LPCWSTR name, std::u16string* key) {
  if (!name) return false;
  if (IS_INTRESOURCE(name)) {
    const ATOM a = ATOM(reinterpret_cast<ULONG_PTR>(name));
    if (!a) return false;
    if (AtomName(a, key)) return true;
    char buf[16];
    std::snprintf(buf, sizeof(buf), "#%u", unsigned(a));
    key->assign(buf, buf + std::strlen(buf));
    return true;
  }
  *key = name;
  return !key->empty();
}

}  // namespace

QKPLAT_API BOOL SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  std::u16string key;
  if (!w) return FALSE;
  if (!PropKey(lpString, &key)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A name occurs once per window, compared without case; setting it again replaces the value.
  for (auto& p : w->props)
    if (SameName(p.first, key)) {
      p.second = hData;
      return TRUE;
    }
  w->props.emplace_back(key, hData);
  return TRUE;
}

QKPLAT_API HANDLE GetPropW(HWND hWnd, LPCWSTR lpString) {
  UiGuard g;
  // Uses WndOf, so unlike SetPropW a bad window gives null without setting the last error.
  WndPtr w = WndOf(hWnd);
  std::u16string key;
  if (!w || !PropKey(lpString, &key)) return nullptr;
  for (auto& p : w->props)
    if (SameName(p.first, key)) return p.second;
  return nullptr;
}

QKPLAT_API HANDLE RemovePropW(HWND hWnd, LPCWSTR lpString) {
  UiGuard g;
  WndPtr w = WndOf(hWnd);
  std::u16string key;
  if (!w || !PropKey(lpString, &key)) return nullptr;
  for (auto it = w->props.begin(); it != w->props.end(); ++it)
    if (SameName(it->first, key)) {
      HANDLE h = it->second;
      // The handle goes back to the caller and is not freed; the list holds plain values.
      w->props.erase(it);
      return h;
    }
  return nullptr;
}

// ---- text ---------------------------------------------------------------------------------------------------------
QKPLAT_API BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  CheckUnlocked("SetWindowTextW");
  WndPtr w;
  {
    UiGuard g;
    w = GetWnd(hWnd);
  }
  if (!w) return FALSE;
  // A null text is sent as an empty one, so handlers get a valid pointer from here.
  return SendToWnd(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString ? lpString : u"")) ? TRUE : FALSE;
}

QKPLAT_API int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  CheckUnlocked("GetWindowTextW");
  if (!lpString || nMaxCount <= 0) return 0;
  // Emptied up front, so the caller has a valid string even when the window is gone.
  lpString[0] = 0;
  WndPtr w;
  {
    UiGuard g;
    w = GetWnd(hWnd);
  }
  if (!w) return 0;
  LRESULT n = SendToWnd(w, WM_GETTEXT, WPARAM(nMaxCount), reinterpret_cast<LPARAM>(lpString));
  // The count comes from the window procedure and could be anything. With room for 10, an answer
  // of 50 becomes 9, so the terminator stays inside the buffer.
  n = std::clamp<LRESULT>(n, 0, nMaxCount - 1);
  lpString[n] = 0;
  return int(n);
}

QKPLAT_API int GetWindowTextLengthW(HWND hWnd) {
  CheckUnlocked("GetWindowTextLengthW");
  WndPtr w;
  {
    UiGuard g;
    w = GetWnd(hWnd);
  }
  if (!w) return 0;
  // A negative answer from the window procedure counts as no text.
  return int(std::max<LRESULT>(0, SendToWnd(w, WM_GETTEXTLENGTH, 0, 0)));
}

// ---- relations --------------------------------------------------------------------------------------------------
QKPLAT_API HWND GetParent(HWND hWnd) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w) return nullptr;
  if (IsChildWnd(w.get())) return w->parent->hwnd;
  // An owner is reported for popups only; for an owned overlapped window the result is null, while
  // GetWindow with GW_OWNER still gives it.
  if ((w->style & WS_POPUP) && WndOf(w->owner)) return w->owner;
  return nullptr;
}

QKPLAT_API HWND SetParent(HWND hWndChild, HWND hWndNewParent) {
  CheckUnlocked("SetParent");
  // Held to the end, so no other thread sees the window between its old and new parent.
  UiGuard g;
  WndPtr w = GetWnd(hWndChild);
  if (!w) return nullptr;
  Wnd* parent = Desktop();
  WndPtr keep;
  if (hWndNewParent == HWND_MESSAGE) {
    parent = MessageRoot();
  } else if (hWndNewParent) {
    keep = GetWnd(hWndNewParent);
    if (!keep) return nullptr;
    parent = keep.get();
  }
  if (IsRoot(w.get())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Climbs from the new parent to its root; meeting the window on the way means the new parent is
  // the window or one of its descendants.
  for (Wnd* p = parent; p; p = p->parent)
    if (p == w.get()) {  // a window cannot go inside itself
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  Wnd* old = w->parent;
  const HWND previous = old ? old->hwnd : nullptr;
  if (old == parent) return previous;
  // Done before Unlink, while visibility can still be judged and the rectangle still refers to the
  // old parent.
  if (VisibleWnd(w.get()) && old && !IsRoot(old)) {
    Rgn area(w->wr);
    RedrawLocked(old, &area, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  }
  ForgetWindow(w.get());
  Unlink(w.get());
  const bool child = !IsRoot(parent);
  // Under an ordinary window it goes to the bottom, under a root to the top of its group, just as
  // at creation.
  Link(parent, w, child);
  if (child) {
    w->surface.reset();  // it draws into its new top-level window's surface now
    w->owner = nullptr;
  }
  if (parent == MessageRoot()) w->style &= ~WS_VISIBLE;
  RedrawLocked(w.get(), nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
  NoteScreenChange();
  RefreshPaintBit(w->tid);
  return previous;
}

QKPLAT_API HWND GetAncestor(HWND hwnd, UINT gaFlags) {
  UiGuard g;
  WndPtr w = GetWnd(hwnd);
  if (!w) return nullptr;
  // A root has no parent, so the cases below can rely on w->parent.
  if (IsRoot(w.get())) return nullptr;
  switch (gaFlags) {
    case GA_PARENT: return w->parent->hwnd;
    case GA_ROOT: return TopOf(w.get())->hwnd;
    case GA_ROOTOWNER: {
      Wnd* t = TopOf(w.get());
      // Two windows can be made each other's owner through GWLP_HWNDPARENT, so the climb is
      // limited to 1000 steps.
      for (int guard = 0; guard < 1000; ++guard) {
        WndPtr o = WndOf(t->owner);
        if (!o) break;
        t = TopOf(o.get());
      }
      return t->hwnd;
    }
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
}

QKPLAT_API HWND GetWindow(HWND hWnd, UINT uCmd) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w) return nullptr;
  // Null for a root, which has no siblings. The list runs from top to bottom, so GW_HWNDNEXT moves
  // down and GW_HWNDPREV up.
  auto siblings = [&]() -> std::vector<WndPtr>* { return w->parent ? &w->parent->children : nullptr; };
  switch (uCmd) {
    case GW_HWNDFIRST:
    case GW_HWNDLAST: {
      auto* s = siblings();
      if (!s || s->empty()) return nullptr;
      return uCmd == GW_HWNDFIRST ? s->front()->hwnd : s->back()->hwnd;
    }
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
      auto* s = siblings();
      if (!s) return nullptr;
      auto it = std::find(s->begin(), s->end(), w);
      if (it == s->end()) return nullptr;
      if (uCmd == GW_HWNDNEXT) return ++it == s->end() ? nullptr : (*it)->hwnd;
      return it == s->begin() ? nullptr : (*--it)->hwnd;
    }
    // The stored owner is checked, as it may have been destroyed since.
    case GW_OWNER: return IsChildWnd(w.get()) ? nullptr : (WndOf(w->owner) ? w->owner : nullptr);
    case GW_CHILD: return w->children.empty() ? nullptr : w->children.front()->hwnd;
    case GW_ENABLEDPOPUP:
      for (auto& t : Desktop()->children)
        if (t->owner == w->hwnd && (t->style & WS_VISIBLE) && !(t->style & WS_DISABLED)) return t->hwnd;
      return nullptr;
    default: SetLastError(ERROR_INVALID_GW_COMMAND); return nullptr;
  }
}

QKPLAT_API HWND GetTopWindow(HWND hWnd) {
  UiGuard g;
  // Without a handle the question is about the top-level windows.
  Wnd* w = Desktop();
  WndPtr keep;
  if (hWnd) {
    keep = GetWnd(hWnd);
    if (!keep) return nullptr;
    w = keep.get();
  }
  return w->children.empty() ? nullptr : w->children.front()->hwnd;
}

QKPLAT_API BOOL IsChild(HWND hWndParent, HWND hWnd) {
  UiGuard g;
  WndPtr w = WndOf(hWnd);
  if (!w || !hWndParent) return FALSE;
  // Climbs from the window through child links. A window is not its own child, and owned popups do
  // not count.
  for (Wnd* c = w.get(); IsChildWnd(c); c = c->parent)
    if (c->parent->hwnd == hWndParent) return TRUE;
  return FALSE;
}

QKPLAT_API HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
  UiGuard g;
  WndPtr w = GetWnd(hDlg);
  if (!w) return nullptr;
  // Looks at direct children only; with duplicate ids the uppermost one wins.
  for (auto& c : w->children)
    if (int(c->id) == nIDDlgItem) return c->hwnd;
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

QKPLAT_API int GetDlgCtrlID(HWND hWnd) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  // A top-level window gives 0 too, since its id field is no control id.
  if (!w || !IsChildWnd(w.get())) return 0;
  return int(w->id);
}

QKPLAT_API HWND GetLastActivePopup(HWND hWnd) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w) return nullptr;
  WndPtr p = WndOf(w->lastActivePopup);
  // A popup that is gone, hidden or disabled does not count; the window itself is the answer then.
  if (p && (p->style & WS_VISIBLE) && !(p->style & WS_DISABLED)) return p->hwnd;
  return hWnd;
}

namespace {

// A null class or title matches anything. The class may be given as atom or text, and both texts
// must match in full, without regard to case.
bool Matches(const Wnd& w, LPCWSTR cls, LPCWSTR title) {
  if (cls) {
    if (IS_INTRESOURCE(cls)) {
      if (w.cls->atom != ATOM(reinterpret_cast<ULONG_PTR>(cls))) return false;
    } else if (!SameName(w.cls->name, cls)) {
      return false;
    }
  }
  return !title || SameName(w.text, title);
}

}  // namespace

QKPLAT_API HWND FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass, LPCWSTR lpszWindow) {
  TheRoots();
  UiGuard g;
  Wnd* parent = Desktop();
  WndPtr keep;
  if (hWndParent == HWND_MESSAGE) {
    parent = MessageRoot();
  } else if (hWndParent) {
    keep = GetWnd(hWndParent);
    if (!keep) return nullptr;
    parent = keep.get();
  }
  // Passes over children up to and including the given one, so repeated calls with the last result
  // go through all matches. If it is no child of this parent, nothing is found.
  bool started = hWndChildAfter == nullptr;
  for (auto& c : parent->children) {
    if (!started) {
      started = c->hwnd == hWndChildAfter;
      continue;
    }
    if (Matches(*c, lpszClass, lpszWindow)) return c->hwnd;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

QKPLAT_API HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  return FindWindowExW(nullptr, nullptr, lpClassName, lpWindowName);
}

namespace {

// Works on a list of handles taken earlier, so the callback may create or destroy windows. Those
// destroyed meanwhile are skipped, new ones are not seen, and a callback that returns FALSE ends
// the run.
BOOL EnumList(const std::vector<HWND>& list, WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CheckUnlocked("EnumWindows");
  for (HWND h : list)
    if (IsWindow(h) && !proc(h, lParam)) return FALSE;
  return TRUE;
}

}  // namespace

QKPLAT_API BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  std::vector<HWND> list;
  {
    // The guard covers the copying only; the callback must run without the lock.
    UiGuard g;
    for (auto& c : Desktop()->children) list.push_back(c->hwnd);
  }
  return EnumList(list, lpEnumFunc, lParam);
}

QKPLAT_API BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  std::vector<HWND> list;
  {
    UiGuard g;
    WndPtr p = hWndParent ? GetWnd(hWndParent) : WndOf(Desktop()->hwnd);
    if (!p) return FALSE;
    std::vector<WndPtr> kids = p->children;
    // Includes descendants at any depth, each parent ahead of its children.
    for (auto& k : kids) Walk(k.get(), [&](Wnd* w) { list.push_back(w->hwnd); });
  }
  return EnumList(list, lpEnumFunc, lParam);
}

QKPLAT_API DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  UiGuard g;
  WndPtr w = GetWnd(hWnd);
  if (!w) return 0;
  // All windows here belong to this process, so only the thread differs.
  if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
  return w->tid;
}
