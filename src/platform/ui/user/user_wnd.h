// Inside the window manager: classes, windows and their tree, per-thread state, dispatch,
// painting, the non-client area, the input router and the system values. The dialog manager,
// the controls and the common controls (later parts) build on what is declared here.
//
// Locking: all window state is guarded by the one lock of the drawing layer (GdiLock). Window
// procedures, hooks, sends and waits are never entered with it held; UiGuard keeps a per-thread
// depth so that the code that calls out can check (CheckUnlocked). The order with the platform's
// wait lock is GdiLock first, then the wait lock.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync/winobj.h"
#include "platform/ui/user/user_internal.h"

namespace qkui {

// ---- the lock ----------------------------------------------------------------------------------
class UiGuard {
 public:
  UiGuard();
  ~UiGuard();
  UiGuard(const UiGuard&) = delete;
  UiGuard& operator=(const UiGuard&) = delete;
  static bool Held();  // by the calling thread
};
// Aborts when the calling thread holds the lock (a call out would risk a deadlock).
void CheckUnlocked(const char* where);

// ---- classes ---------------------------------------------------------------------------------------
struct WndClass {
  ATOM atom = 0;
  std::u16string name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int clsExtraSize = 0, wndExtraSize = 0;
  HINSTANCE inst = nullptr;
  HICON icon = nullptr, iconSm = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  std::u16string menuName;
  ULONG_PTR menuId = 0;  // a resource number in place of the name
  std::vector<uint8_t> extra;
  bool global = false;   // CS_GLOBALCLASS
  bool system = false;   // a class of the window layer itself
  int windows = 0;       // live windows of the class
};
using ClassPtr = std::shared_ptr<WndClass>;

// Registers a class of the window layer (global, never unregistered): the desktop, message-only
// windows, and later the dialog class and the controls. A second registration of the name
// replaces the procedure and the sizes.
ATOM RegisterSystemClass(const WNDCLASSEXW& wc);
// Finds a class for CreateWindowExW: the module's own, then global, then system classes.
ClassPtr FindClass(LPCWSTR name, HINSTANCE inst);

// ---- atoms ------------------------------------------------------------------------------------
// One table for class names, registered messages and clipboard formats: 0xC000-0xFFFF, names
// compared without case. 0 when the table is full or the name is empty or too long.
ATOM AddAtom(std::u16string_view name);
ATOM FindAtom(std::u16string_view name);
bool AtomName(ATOM atom, std::u16string* name);

// ---- windows -------------------------------------------------------------------------------------
struct ScrollBar {
  int min = 0, max = 0;
  UINT page = 0;
  int pos = 0, trackPos = 0;
  UINT disabled = ESB_ENABLE_BOTH;  // ESB_ bits
  bool used = false;                // set once by SetScrollInfo or the style
};

struct Caret;
struct Wnd : Object {
  Wnd() : Object(Kind::Window) {}
  HWND hwnd = nullptr;
  ClassPtr cls;
  DWORD tid = 0;  // the thread that made it and serves its messages
  DWORD style = 0, exStyle = 0;
  WNDPROC proc = nullptr;
  HINSTANCE inst = nullptr;
  LONG_PTR id = 0;        // GWLP_ID of a child, the menu of a top-level window
  LONG_PTR userData = 0;  // GWLP_USERDATA
  std::vector<uint8_t> extra;
  std::u16string text;
  Wnd* parent = nullptr;                 // the desktop or the message root for top-level windows
  std::vector<std::shared_ptr<Wnd>> children;  // in z-order, topmost first
  HWND owner = nullptr;                  // of a top-level window
  RECT wr = {0, 0, 0, 0};                // window rectangle, client coordinates of the parent
  RECT cr = {0, 0, 0, 0};                // client rectangle, likewise
  RECT normal = {0, 0, 0, 0};            // restored rectangle (placement)
  POINT minPos = {-1, -1}, maxPos = {-1, -1};
  UINT placementFlags = 0;
  std::vector<std::pair<std::u16string, HANDLE>> props;  // an atom is "#<number>"
  HFONT font = nullptr;                  // WM_SETFONT of DefWindowProcW
  HICON iconBig = nullptr, iconSmall = nullptr;
  HWND lastActivePopup = nullptr;
  bool ncActive = false;  // the frame is drawn active (WM_NCACTIVATE)
  int ncPressed = 0;      // a caption button pressed (its HT code), released over it: its command
  // Painting. The update region is in client coordinates; the frame is painted as a whole.
  Rgn update;
  bool erase = false;         // WM_ERASEBKGND due
  bool frame = false;         // WM_NCPAINT due
  bool internalPaint = false;
  bool painted = false;       // a paint ran since the window was shown (for snapshots)
  SurfacePtr surface;         // top-level and layered windows only
  std::shared_ptr<Rgn> shape; // SetWindowRgn, window coordinates
  // Layered windows.
  bool layerSet = false;
  DWORD layerFlags = 0;  // ULW_
  BLENDFUNCTION blend = {0, 0, 255, 0};
  COLORREF layerKey = 0;
  ScrollBar bars[2];  // SB_HORZ, SB_VERT
  // Life.
  bool created = false;     // WM_NCCREATE returned TRUE
  bool destroying = false;  // DestroyWindow began
  bool dead = false;        // the handle is gone
  bool sizeSent = false;    // WM_SIZE went out during creation
};
using WndPtr = std::shared_ptr<Wnd>;

// Lookups, with the lock held. WndOf: the live window or null; GetWnd sets
// ERROR_INVALID_WINDOW_HANDLE for a stale or foreign handle.
WndPtr WndOf(HWND h);
WndPtr GetWnd(HWND h);
Wnd* Desktop();
Wnd* MessageRoot();
inline bool IsRoot(const Wnd* w) { return w == Desktop() || w == MessageRoot(); }
inline bool IsChildWnd(const Wnd* w) { return (w->style & WS_CHILD) && w->parent && !IsRoot(w->parent); }
// The ancestor just below the desktop (the window itself for a top-level window).
Wnd* TopOf(Wnd* w);
// The window and all its ancestors have WS_VISIBLE (message-only windows are never visible).
bool VisibleWnd(const Wnd* w);
// Screen coordinates of the client origin and of the rectangles.
POINT ClientOrigin(const Wnd* w);
RECT ScreenWindowRect(const Wnd* w);
RECT ScreenClientRect(const Wnd* w);
// DestroyWindow for a window looked up already (false with the error set).
bool DestroyWnd(const WndPtr& w);
// Frees the windows of a thread that ends, without messages.
void FreeThreadWindows(DWORD tid);
// Whether a screen point lies in a window (its rectangle, or its shape).
bool ContainsScreenPoint(const Wnd* w, POINT p);
// The window under a screen point and its hit-test code (WM_NCHITTEST is sent): hidden windows
// and HTTRANSPARENT answers are passed over, a disabled child gives its parent, a disabled
// top-level window answers HTERROR when `disabledTop`, else it is passed over. Null: the desktop.
WndPtr HitWindow(POINT p, bool disabledTop, LRESULT* code);
// SetWindowPos after WM_WINDOWPOSCHANGING (false when the window went away).
bool ApplyWindowPos(const WndPtr& w, WINDOWPOS wp);
// Every window of a tree in z-order, parents before their children.
void Walk(Wnd* root, const std::function<void(Wnd*)>& f);
std::vector<WndPtr> AllWindows();
std::vector<WndPtr> WindowsOfThread(DWORD tid);

// ---- per-thread state ------------------------------------------------------------------------------
struct Caret {
  HWND hwnd = nullptr;
  HBITMAP bitmap = nullptr;  // null: solid; (HBITMAP)1: gray
  int width = 0, height = 0;
  POINT pos = {0, 0};
  int hidden = 1;            // ShowCaret counts down to 0
  bool drawn = false;
  RECT drawnAt = {0, 0, 0, 0};
};

struct ThreadUi {
  DWORD tid = 0;
  BYTE keys[256] = {};  // GetKeyState, following the retrieved messages
  Caret caret;
  int depth = 0;        // calls into window procedures on the stack
  int sentDepth = 0;    // of them, messages sent from other threads
  bool crossCall = false;  // the innermost call serves a message sent from another thread
  bool nextCross = false;  // the next call does (set just before it)
  bool helpMode = false;
};
// The calling thread's state (made on first use).
ThreadUi& CurrentUi();

// ---- dispatch ----------------------------------------------------------------------------------------
// Calls the window's procedure on the calling thread (WH_CALLWNDPROC hooks first when `hooks`),
// holding a reference for the call. The window must belong to the calling thread.
LRESULT CallWnd(const WndPtr& w, UINT msg, WPARAM wp, LPARAM lp, bool hooks = true);
// SendMessageW for a window looked up already.
LRESULT SendToWnd(const WndPtr& w, UINT msg, WPARAM wp, LPARAM lp);
// Sends to every top-level window (HWND_BROADCAST).
void Broadcast(UINT msg, WPARAM wp, LPARAM lp);
// Posts to the thread of a window (input messages with their class, time and point).
BOOL PostToWnd(const Wnd& w, UINT msg, WPARAM wp, LPARAM lp, DWORD qsClass, POINT pt);

// ---- timers ---------------------------------------------------------------------------------------------
void KillTimersOf(HWND hwnd, DWORD tid);  // a window's (or, with hwnd null, the thread's) timers
bool SynthesizeTimer(HWND filter, UINT minMsg, UINT maxMsg, UINT flags, MSG* out);
// The procedure of a live timer of the calling thread (null: none, or no such timer).
TIMERPROC LiveTimerProc(HWND hwnd, UINT_PTR id);
// The earliest deadline of the thread's timers (kNoClockDeadline: none).
ULONGLONG NextTimerDeadline(DWORD tid);

// ---- painting -------------------------------------------------------------------------------------------
// With the lock held: adds (RDW_INVALIDATE) or removes (RDW_VALIDATE) an area of the client
// (null: all of it) per the RDW_ flags, children as the flags and WS_CLIPCHILDREN say.
void RedrawLocked(Wnd* w, const Rgn* area, UINT flags);
// The thread's QS_PAINT follows its windows.
void RefreshPaintBit(DWORD tid);
bool NeedsPaint(const Wnd* w);
bool SynthesizePaint(HWND filter, UINT minMsg, UINT maxMsg, MSG* out);
// The surface of a top-level (or layered) window, made or resized to the window.
SurfacePtr SurfaceOf(Wnd* top);
// A DC on a window: client area (or the whole window with DCX_WINDOW), clipped to the visible
// region, intersected with `clip` (client or window coordinates) when non-null.
HDC MakeWindowDc(Wnd* w, DWORD dcx, const Rgn* clip);
// Pixels of the screen composed now (virtual-screen size, origin at its top left).
SurfacePtr ComposeScreen();
// Repaints every window (system colours changed, say).
void InvalidateAll();
// Forgets what was drawn on the screen DC itself (tests).
void ClearScreenOverlay();
// Something the screen shows may have changed (a window's pixels, place, order, shape): the next
// read of the screen composes it again. Window DCs note every drawing call.
void NoteScreenChange();
// The drag image over everything the screen shows (image lists): w x h pixels 0xAARRGGBB, shown
// where the alpha byte is not 0, its top left at a screen point; null pixels take it away.
void SetDragLayer(const uint32_t* px, int w, int h, POINT at);
// Puts the windows owned by a top-level window (and theirs) right above it, in their order.
void LiftOwned(Wnd* owner);

// ---- non-client area ---------------------------------------------------------------------------------------
// Insets of the frame, caption and menu bar of a style (what AdjustWindowRectEx adds).
RECT FrameInsets(DWORD style, DWORD exStyle, bool menu);
// DefWindowProcW's WM_NCCALCSIZE: the client rectangle of a window rectangle (parent coordinates).
RECT DefClientRect(const Wnd* w, const RECT& window);
LRESULT DefHitTest(Wnd* w, POINT screen);
void DrawFrame(Wnd* w, HDC windowDc);
// Rectangles of a scroll bar in window coordinates (empty when the window has none).
bool ScrollBarRect(const Wnd* w, int bar, RECT* rc);
// DefWindowProcW on a click in a scroll bar, and the router's moves and release while it tracks.
void ScrollBarPress(const WndPtr& w, int bar, POINT screen);
bool ScrollBarTracking();
void ScrollBarTrack(POINT screen, bool release);
void ScrollBarCancel();
// The menu bar of a top-level window with a menu: the menu module paints it into the window DC
// (window coordinates); until one is installed the bar is an empty strip.
typedef void (*MenuBarPainter)(HWND hwnd, HDC windowDc, const RECT& bar, bool active);
void SetMenuBarPainter(MenuBarPainter painter);
// Whether a top-level window has a menu bar (its GWLP_ID is a menu).
bool HasMenuBar(const Wnd* w);

// ---- input --------------------------------------------------------------------------------------------------
// Input of the router (from the test hooks now, from a desktop backend later). Mouse points are
// in screen coordinates; buttons are VK_LBUTTON, VK_RBUTTON, VK_MBUTTON, VK_XBUTTON1/2.
void InputMouseMove(POINT screen);
void InputButton(UINT vk, bool down);
void InputWheel(int delta, bool horizontal);
void InputKey(UINT vk, bool down, WCHAR packet = 0);
POINT CursorPos();
// A window being destroyed or hidden gives up focus, activation and capture.
void ForgetWindow(Wnd* w);
// Sets the active top-level window (activation messages), with the cause (WA_ACTIVE, WA_CLICKACTIVE).
bool Activate(const WndPtr& w, int cause);
// The thread's keyboard state follows a retrieved input message.
void NoteRetrievedInput(const MSG& m);
// US layout.
UINT ScanCodeOf(UINT vk, bool* extended);
WCHAR CharOf(UINT vk, const BYTE* keys);
// Hides (before painting) and shows again the caret drawn in a window.
void CaretHideFor(Wnd* w);
void CaretRestore();
// DefWindowProcW's part of the mouse: WM_SETCURSOR, WM_MOUSEACTIVATE.
LRESULT DefSetCursor(const WndPtr& w, WPARAM wp, LPARAM lp);

// ---- system values -----------------------------------------------------------------------------------------
struct Monitor {
  RECT rc;
  RECT work;
  HMONITOR handle;
};
std::vector<Monitor> Monitors();  // the primary first
RECT VirtualScreen();
RECT PrimaryWorkArea();
int Metric(int index);
// Fonts of the non-client area: the caption font (bold) and the message font.
LOGFONTW NcFont(bool caption);
HFONT CaptionFont();
// A window that goes stops owning (or having open) the clipboard.
void NoteClipboardWindowGone(HWND hwnd);
// A thread that ends closes the clipboard it had open.
void NoteClipboardThreadGone(DWORD tid);

// ---- life of threads and the layer --------------------------------------------------------------
// Installs the hooks of the platform's message queues (idempotent; done when the layer loads).
void InstallQueueHooks();

}  // namespace qkui
