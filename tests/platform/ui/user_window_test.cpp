// Classes and windows: the order of creation and destruction messages, windows destroyed inside
// their own handlers, stale handles, window data and subclassing, properties, text, relations and
// finding windows.
#include <algorithm>

#include "window_fixture.h"

namespace {

using W = WindowTest;

// Filters a message list without changing its order or dropping repeats. Tests use it to check a
// few messages without fixing the sizing and painting messages around them.
std::vector<UINT> Only(const std::vector<UINT>& all, std::initializer_list<UINT> keep) {
  std::vector<UINT> out;
  for (UINT m : all)
    if (std::find(keep.begin(), keep.end(), m) != keep.end()) out.push_back(m);
  return out;
}


}  // namespace

TEST_F(W, CreationAndDestructionFollowTheDocumentedOrder) {
  HWND top = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 20, 300, 200);
  ASSERT_TRUE(top);
  // The list is compared whole, so an extra message fails the test too. Nothing is pumped before
  // it is read: showing and activation happen inside the creation call.
  EXPECT_EQ(Msgs(top), (std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE,
                                          WM_SHOWWINDOW, WM_WINDOWPOSCHANGING, WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS,
                                          WM_WINDOWPOSCHANGED}));
  // Cleared here so that the WM_PARENTNOTIFY records below start with the child's creation.
  Clear();
  HWND child = Make(WS_CHILD | WS_VISIBLE, 5, 5, 100, 50, top, 0, u"", 7);
  ASSERT_TRUE(child);
  EXPECT_EQ(Msgs(child), (std::vector<UINT>{WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE, WM_SHOWWINDOW,
                                            WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED}));
  HWND grand = Make(WS_CHILD, 1, 1, 10, 10, child);
  ASSERT_TRUE(grand);
  // The parent hears of its new child (and the grandparent of the grandchild, through the child).
  auto notes = Got(WM_PARENTNOTIFY);
  // One note comes from the child and goes to the top window. The grandchild gives two, one to the
  // child and one passed on to the top window.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].hwnd, top);
  EXPECT_EQ(LOWORD(notes[0].wp), WM_CREATE);
  // The high word is the child's identifier, the 7 given to Make above.
  EXPECT_EQ(HIWORD(notes[0].wp), 7);
  EXPECT_EQ(HWND(notes[0].lp), child);
  Clear();
  // This single call has to take the whole tree with it; the child and the grandchild are not
  // destroyed separately.
  ASSERT_TRUE(DestroyWindow(top));
  // WM_DESTROY parents first, then WM_NCDESTROY children first.
  EXPECT_EQ(Trace({WM_DESTROY, WM_NCDESTROY}), (std::vector<std::pair<HWND, UINT>>{{top, WM_DESTROY},
                                                                                    {child, WM_DESTROY},
                                                                                    {grand, WM_DESTROY},
                                                                                    {grand, WM_NCDESTROY},
                                                                                    {child, WM_NCDESTROY},
                                                                                    {top, WM_NCDESTROY}}));
  for (HWND h : {top, child, grand}) EXPECT_FALSE(IsWindow(h));
}

TEST_F(W, CreateRefusedByTheWindowFails) {
  // A handler that returns a value replaces the default processing, while nullopt lets the message
  // go on to DefWindowProcW. Refusing one message therefore leaves the others working normally.
  handler = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_CREATE) return -1;
    return std::nullopt;
  };
  EXPECT_EQ(Make(WS_OVERLAPPEDWINDOW, 0, 0, 100, 100), nullptr);
  // The failed creation returned no handle, so a null window is passed to Msgs, which then matches
  // the messages of any window. The window existed by WM_CREATE, so it is taken down with both
  // destruction messages.
  EXPECT_EQ(Only(Msgs(nullptr), {WM_CREATE, WM_DESTROY, WM_NCDESTROY}),
            (std::vector<UINT>{WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  Clear();
  handler = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_NCCREATE) return FALSE;
    return std::nullopt;
  };
  EXPECT_EQ(Make(WS_POPUP, 0, 0, 100, 100), nullptr);
  // Refusal at WM_NCCREATE comes earlier: WM_CREATE does not arrive, but WM_NCDESTROY still does.
  EXPECT_EQ(Only(Msgs(nullptr), {WM_NCCREATE, WM_CREATE, WM_NCDESTROY}), (std::vector<UINT>{WM_NCCREATE, WM_NCDESTROY}));
  // Bad classes and parents.
  SetLastError(0);
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  // The class exists this time; what is refused is WS_CHILD without a parent.
  EXPECT_EQ(CreateWindowExW(0, u"QkTest", u"", WS_CHILD, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_TLW_WITH_WSCHILD);
  QkUi_FailNext(QKUI_FAIL_WINDOW);
  EXPECT_EQ(Make(WS_POPUP, 0, 0, 1, 1), nullptr);
  // The handler that refuses WM_NCCREATE is still set, so a null result alone would prove little.
  // The error code shows that the requested failure was the cause.
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(W, WindowDestroyedInsideItsOwnHandlerIsClean) {
  // Destroyed while handling a sent message, a dispatched message and its own WM_CREATE.
  handler = [](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER || m == WM_LBUTTONDOWN) {
      EXPECT_TRUE(DestroyWindow(h));
      EXPECT_FALSE(IsWindow(h));
      EXPECT_FALSE(DestroyWindow(h));  // twice: a stale handle
      // Returning a value also keeps the fixture's procedure from calling DefWindowProcW with a
      // handle that is already gone.
      return 5;
    }
    return std::nullopt;
  };
  HWND a = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100);
  // The sender still gets the handler's 5, although the window was destroyed before the procedure
  // returned.
  EXPECT_EQ(SendMessageW(a, WM_USER, 0, 0), 5);
  EXPECT_FALSE(IsWindow(a));
  HWND b = Make(WS_POPUP | WS_VISIBLE, 0, 0, 50, 50);
  PostMessageW(b, WM_LBUTTONDOWN, 0, 0);
  PostMessageW(b, WM_PAINT, 0, 0);  // waits behind it, for a window that is gone by then
  // Only a lower bound: the button message is dispatched, and the test leaves open whether the
  // message behind it counts.
  EXPECT_GE(QkUi_PumpIdle(), 1);
  EXPECT_FALSE(IsWindow(b));
  handler = [](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    // The handler does not refuse the creation here. The call must notice by itself that the
    // window has gone and return null.
    if (m == WM_CREATE) DestroyWindow(h);
    return std::nullopt;
  };
  EXPECT_EQ(Make(WS_POPUP, 0, 0, 10, 10), nullptr);
}

TEST_F(W, StaleHandlesGiveError1400) {
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  ASSERT_TRUE(DestroyWindow(h));
  RECT r;
  POINT p = {0, 0};
  WCHAR text[8];
  // The lambdas capture by reference and run in the loop below, so the handle and the buffers are
  // declared ahead of the table and outlive it.
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the call failed
  } cases[] = {
      {"IsWindow", [&] { return !IsWindow(h); }},
      {"GetWindowRect", [&] { return !GetWindowRect(h, &r); }},
      {"GetClientRect", [&] { return !GetClientRect(h, &r); }},
      {"ClientToScreen", [&] { return !ClientToScreen(h, &p); }},
      {"SetWindowPos", [&] { return !SetWindowPos(h, nullptr, 0, 0, 1, 1, SWP_NOZORDER); }},
      {"ShowWindow", [&] { return !ShowWindow(h, SW_SHOW) && GetLastError() == ERROR_INVALID_WINDOW_HANDLE; }},
      {"SendMessageW", [&] { return SendMessageW(h, WM_USER, 0, 0) == 0; }},
      {"PostMessageW", [&] { return !PostMessageW(h, WM_USER, 0, 0); }},
      {"SetWindowLongPtrW", [&] { return SetWindowLongPtrW(h, GWLP_USERDATA, 1) == 0; }},
      {"GetWindowTextW", [&] { return GetWindowTextW(h, text, 8) == 0; }},
      {"GetDC", [&] { return GetDC(h) == nullptr; }},
      {"InvalidateRect", [&] { return !InvalidateRect(h, nullptr, TRUE); }},
      {"SetTimer", [&] { return SetTimer(h, 1, 100, nullptr) == 0; }},
      {"GetParent", [&] { return GetParent(h) == nullptr; }},
      {"SetFocus", [&] { return SetFocus(h) == nullptr; }},
      {"DestroyWindow", [&] { return !DestroyWindow(h); }},
  };
  for (auto& c : cases) {
    // Without this, the error left by one row would satisfy the check of the next.
    SetLastError(0);
    EXPECT_TRUE(c.call()) << c.name;
    // IsWindow answers a question about the handle, so its row checks the result and not the error
    // code.
    if (std::string(c.name) != "IsWindow") {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << c.name;
    }
  }
  // Handles that were never windows.
  for (uintptr_t v : {uintptr_t(0x1234), uintptr_t(0x7FFF0001), uintptr_t(-1)}) {
    SetLastError(0);
    EXPECT_FALSE(GetWindowRect(reinterpret_cast<HWND>(v), &r));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  }
}

TEST_F(W, WindowAndClassDataByIndex) {
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  // The call returns the previous value, which is 0 in a new window.
  EXPECT_EQ(SetWindowLongPtrW(h, GWLP_USERDATA, 0x1122334455667788), 0);
  EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), 0x1122334455667788);
  // Twelve extra bytes: 8-byte values at 0 to 4, 4-byte values at 0 to 8.
  struct Case {
    int index;
    bool ptr;
    bool ok;
  } cases[] = {{0, true, true}, {4, true, true}, {5, true, false}, {8, false, true}, {9, false, false}, {-100, true, false}};
  // A value has to end within the twelve bytes. Eight bytes at 4 end at 12 and fit, at 5 they
  // would end at 13; four bytes at 8 end at 12, at 9 they would end at 13. The index -100 is
  // negative but names no known field.
  for (const Case& c : cases) {
    // Zero can be a stored value as well as a failure, so the error code has to start clean to
    // tell the two apart.
    SetLastError(0);
    if (c.ptr) {
      SetWindowLongPtrW(h, c.index, 0x0102030405060708);
      EXPECT_EQ(GetWindowLongPtrW(h, c.index), c.ok ? 0x0102030405060708 : 0) << c.index;
    } else {
      SetWindowLongW(h, c.index, -5);
      EXPECT_EQ(GetWindowLongW(h, c.index), c.ok ? -5 : 0) << c.index;
    }
    EXPECT_EQ(GetLastError(), c.ok ? 0u : ERROR_INVALID_INDEX) << c.index;
  }
  // Overlapping byte offsets share storage.
  SetWindowLongPtrW(h, 0, 0);
  SetWindowLongW(h, 1, 0x11223344);
  // The four bytes 44 33 22 11 were stored at offsets 1 to 4 in little-endian order. Read as eight
  // bytes from offset 0, with zeros around them, they give 0x1122334400.
  EXPECT_EQ(GetWindowLongPtrW(h, 0), LONG_PTR(0x1122334400));
  // Class extra bytes (8 here).
  EXPECT_EQ(SetClassLongPtrW(h, 0, 99), 0u);
  EXPECT_EQ(GetClassLongPtrW(h, 0), 99u);
  SetLastError(0);
  // Eight bytes from offset 4 would end at 12, past the class's eight.
  EXPECT_EQ(GetClassLongPtrW(h, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
  EXPECT_EQ(GetClassLongW(h, GCL_CBWNDEXTRA), 12u);
  EXPECT_EQ(GetClassLongW(h, GCL_CBCLSEXTRA), 8u);
  WNDCLASSW wc;
  ASSERT_TRUE(GetClassInfoW(nullptr, u"qktest", &wc));  // names ignore case
  EXPECT_EQ(wc.cbWndExtra, 12);
  EXPECT_FALSE(GetClassInfoW(nullptr, u"nothing", &wc));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  // A class with windows cannot go; a second registration is refused.
  EXPECT_FALSE(UnregisterClassW(u"QkTest", nullptr));
  // The window made at the top of this test is still alive and holds the class.
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  WNDCLASSW again = {};
  again.lpfnWndProc = DefWindowProcW;
  // This differs from the registered name only in case, so it counts as the same class.
  again.lpszClassName = u"QKTEST";
  EXPECT_EQ(RegisterClassW(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  WCHAR name[16];
  // The returned length leaves out the terminator, and the name comes back in the case it was
  // registered with.
  EXPECT_EQ(GetClassNameW(h, name, 16), 6);
  EXPECT_EQ(std::u16string(name), u"QkTest");
}

namespace {

// The procedure that Subclass forwards to. It is assigned from the result of the call that
// installs Subclass, so no message may reach the window between the two.
WNDPROC g_prev = nullptr;
// Counts the WM_USER + 1 messages that went through Subclass. It outlives a test, so the test
// using it sets it to zero first.
int g_subclassed = 0;

// Passes everything on to the earlier procedure and adds 100 to the answer for WM_USER + 1. The
// sum shows that both procedures ran: 1 from the handler plus 100 makes 101.
LRESULT CALLBACK Subclass(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER + 1) {
    ++g_subclassed;
    return CallWindowProcW(g_prev, h, m, w, l) + 100;
  }
  return CallWindowProcW(g_prev, h, m, w, l);
}

}  // namespace

TEST_F(W, StylesAndSubclassing) {
  g_subclassed = 0;
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  handler = [](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
    // The LPARAM points at the structure the caller will read back, so a bit added to styleNew
    // here ends up in the stored style. No value is returned for this message, and default
    // processing follows.
    if (m == WM_STYLECHANGING) reinterpret_cast<STYLESTRUCT*>(l)->styleNew |= WS_BORDER;  // the window adjusts it
    if (m == WM_USER + 1) return 1;
    return std::nullopt;
  };
  Clear();
  // The result is the old style. The casts limit the comparison to the 32 style bits, because
  // WS_POPUP is the top one and the upper half of a LONG_PTR may differ through sign extension.
  EXPECT_EQ(DWORD(SetWindowLongPtrW(h, GWL_STYLE, WS_POPUP | WS_DISABLED)), DWORD(WS_POPUP));
  EXPECT_EQ(DWORD(GetWindowLongPtrW(h, GWL_STYLE)), DWORD(WS_POPUP | WS_DISABLED | WS_BORDER));
  EXPECT_EQ(Msgs(h), (std::vector<UINT>{WM_STYLECHANGING, WM_STYLECHANGED}));
  // Writing the WS_DISABLED bit is enough to disable the window; EnableWindow is not called.
  EXPECT_FALSE(IsWindowEnabled(h));
  g_prev = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Subclass)));
  EXPECT_EQ(g_prev, &WindowTest::Proc);
  EXPECT_EQ(SendMessageW(h, WM_USER + 1, 0, 0), 101);
  EXPECT_EQ(g_subclassed, 1);
  EXPECT_EQ(SetWindowLongPtrW(h, GWLP_WNDPROC, 0), 0);  // a null procedure is refused
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_prev));
  // With the first procedure back in place the added 100 is gone.
  EXPECT_EQ(SendMessageW(h, WM_USER + 1, 0, 0), 1);
}

TEST_F(W, PropertiesAndText) {
  HWND h = Make(WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, 0, u"First");
  // The number of a registered message serves as an atom here, which gives a property key that has
  // both a number and a name.
  ATOM atom = ATOM(RegisterWindowMessageW(u"QkTestProp"));
  EXPECT_TRUE(SetPropW(h, u"Data", reinterpret_cast<HANDLE>(0x10)));
  EXPECT_TRUE(SetPropW(h, MAKEINTATOM(atom), reinterpret_cast<HANDLE>(0x20)));
  EXPECT_EQ(GetPropW(h, u"DATA"), reinterpret_cast<HANDLE>(0x10));
  EXPECT_EQ(GetPropW(h, u"qktestprop"), reinterpret_cast<HANDLE>(0x20));  // the atom's name finds it
  // Removing a property hands back its value, and a later lookup gives null.
  EXPECT_EQ(RemovePropW(h, u"Data"), reinterpret_cast<HANDLE>(0x10));
  EXPECT_EQ(GetPropW(h, u"Data"), nullptr);
  WCHAR buf[4];
  EXPECT_EQ(GetWindowTextLengthW(h), 5);
  // Four units hold three characters and the terminator, so "First" becomes "Fir" and the result
  // is 3.
  EXPECT_EQ(GetWindowTextW(h, buf, 4), 3);  // cut, and terminated
  EXPECT_EQ(std::u16string(buf), u"Fir");
  EXPECT_TRUE(SetWindowTextW(h, u"Second"));
  WCHAR all[32];
  EXPECT_EQ(GetWindowTextW(h, all, 32), 6);
  // Class name and title are both matched without regard to case.
  EXPECT_EQ(FindWindowW(u"qktest", u"SECOND"), h);
  // The old title must no longer find the window. A null class or title, as here and below,
  // matches anything.
  EXPECT_EQ(FindWindowW(nullptr, u"First"), nullptr);
  EXPECT_EQ(FindWindowW(u"QkTest", nullptr), h);
}

TEST_F(W, RelationsAndEnumeration) {
  HWND owner = Make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 300);
  // For a popup the parent argument names the owner. The popup is thus no child of that window,
  // which the IsChild check below relies on.
  HWND popup = Make(WS_POPUP | WS_VISIBLE, 10, 10, 50, 50, owner);
  HWND a = Make(WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, owner, 0, u"a", 1);
  HWND b = Make(WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, owner, 0, u"b", 2);
  HWND msgOnly = Make(0, 0, 0, 1, 1, HWND_MESSAGE);
  ASSERT_TRUE(owner && popup && a && b && msgOnly);
  EXPECT_EQ(GetParent(a), owner);
  EXPECT_EQ(GetParent(popup), owner);  // the owner of a popup
  EXPECT_EQ(GetParent(owner), nullptr);
  EXPECT_EQ(GetWindow(popup, GW_OWNER), owner);
  EXPECT_EQ(GetAncestor(a, GA_PARENT), owner);
  // For a top-level window GetAncestor names the desktop, where GetParent gives null.
  EXPECT_EQ(GetAncestor(owner, GA_PARENT), GetDesktopWindow());
  EXPECT_EQ(GetAncestor(popup, GA_ROOTOWNER), owner);
  // Children in creation order: the first made is the first in z-order.
  EXPECT_EQ(GetWindow(owner, GW_CHILD), a);
  EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
  EXPECT_EQ(GetWindow(b, GW_HWNDPREV), a);
  EXPECT_EQ(GetDlgItem(owner, 2), b);
  EXPECT_EQ(GetDlgCtrlID(b), 2);
  EXPECT_EQ(GetDlgItem(owner, 3), nullptr);
  EXPECT_TRUE(IsChild(owner, b));
  EXPECT_FALSE(IsChild(owner, popup));
  // The search starts after the given sibling. The first child has this class too, but it is
  // passed over and the second is found.
  EXPECT_EQ(FindWindowExW(owner, a, u"QkTest", nullptr), b);
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, u"QkTest", nullptr), msgOnly);
  EXPECT_FALSE(IsWindowVisible(msgOnly));
  std::vector<HWND> tops;
  EnumWindows(
      [](HWND h, LPARAM l) -> BOOL {
        // Handles are collected through the LPARAM, since a callback without captures cannot reach
        // the local vector.
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&tops));
  EXPECT_EQ(tops, (std::vector<HWND>{popup, owner}));  // z-order, topmost first; no message-only windows
  std::vector<HWND> kids;
  EnumChildWindows(
      owner,
      [](HWND h, LPARAM l) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&kids));
  EXPECT_EQ(kids, (std::vector<HWND>{a, b}));
  DWORD pid = 0;
  // The thread is the return value, while the process comes back through the pointer.
  EXPECT_EQ(GetWindowThreadProcessId(a, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  // Destroying the owner takes its owned popup first.
  Clear();
  DestroyWindow(owner);
  EXPECT_FALSE(IsWindow(popup));
  std::vector<Seen> d = Got(WM_DESTROY);
  // Asserted first, because front() on an empty vector is undefined.
  ASSERT_FALSE(d.empty());
  // The records were cleared just before, so the first WM_DESTROY belongs to this call. The order
  // of the remaining windows is not checked.
  EXPECT_EQ(d.front().hwnd, popup);
}
