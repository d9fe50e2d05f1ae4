// Hooks of the window-system layer for tests: not part of the system interface. Pictures of DCs
// and bitmaps, golden-picture comparison, failure injection, call records and handle counts.
#pragma once
#include "platform/core/wintypes.h"
#include "platform/qkext.h"

// Failure injection: the next creation of the kind fails (as if memory ran out); QKUI_FAIL_ALLOC
// fails the next allocation of pixels (bitmaps, DIB sections, pattern copies).
#define QKUI_FAIL_DC 1
#define QKUI_FAIL_DIB 2
#define QKUI_FAIL_WINDOW 3
#define QKUI_FAIL_IMAGELIST 4
#define QKUI_FAIL_ALLOC 5
// The next InitCommonControlsEx answers FALSE.
#define QKUI_FAIL_COMMCTRL 6
QKPLAT_API void QkUi_FailNext(int kind);

// Logical pixels per inch of the screen (96 unless a test changes it; metrics do not scale).
QKPLAT_API void QkUi_SetDpi(int dpi);

// The look of the windows: the classic one (TRUE) or the themed one (FALSE, the default). A
// switch sends WM_THEMECHANGED to every window; under classic "UxTheme.dll" does not load and
// OpenThemeData opens nothing. QkUi_ResetState goes back to themed.
QKPLAT_API void QkUi_SetClassicTheme(BOOL classic);
QKPLAT_API BOOL QkUi_IsClassicTheme(void);

// Live entries of the handle table (GDI objects, DCs, windows, menus ...), not counting stock
// objects and shared images, which live as long as the process.
QKPLAT_API size_t QkUi_LiveHandles(void);

// Records the names of the drawing calls made on a DC (on) or stops and clears (off); the
// record reads as the names joined by ' '.
QKPLAT_API BOOL QkUi_RecordCalls(HDC hdc, BOOL on);
QKPLAT_API int QkUi_GetCalls(HDC hdc, char* buffer, int size);

// The pixels of a bitmap, or of the bitmap selected into a DC (w x h from x, y; 0 for the whole),
// as 0x00RRGGBB values, top row first. False for a bad handle or rectangle.
QKPLAT_API BOOL QkUi_ReadPixels(HGDIOBJ bitmapOrDc, int x, int y, int w, int h, DWORD* out);

// Writes a bitmap, or the bitmap of a DC, as an 8-bit RGB PNG file (fixed settings: no
// filtering choice, no time or text chunks). False when it cannot.
QKPLAT_API BOOL QkUi_WritePng(HGDIOBJ bitmapOrDc, const char* path);

// Compares a bitmap or a DC's bitmap with a golden PNG. tolerance: the largest difference per
// channel that still counts as equal (0: exact); maxPermille: how many pixels per thousand may
// differ by more than 0 but at most the tolerance. With QK_UPDATE_GOLDENS=1 in the environment
// the golden is written instead. On a mismatch <name>.actual.png and <name>.diff.png (differing
// pixels red on a faded copy) are written to $QK_UI_ARTIFACTS (else $TMPDIR or /tmp) and message
// (when given) describes the difference. True when equal.
QKPLAT_API BOOL QkUi_CompareGolden(HGDIOBJ bitmapOrDc, const char* goldenPath, int tolerance, int maxPermille,
                                   char* message, int messageSize);

// ---- windows, input and the screen -------------------------------------------------------------
// Retrieves and dispatches (TranslateMessage, DispatchMessageW) the calling thread's sent, posted,
// input, paint and due timer messages until none is left; a WM_QUIT met on the way is left in the
// queue. The number handled, or -1 when the thread never ran out of messages (a million).
QKPLAT_API int QkUi_PumpIdle(void);
// With the virtual clock: moves it by ms, stopping at every deadline of the calling thread's timers
// and pumping (QkUi_PumpIdle) at each. FALSE in the other clock modes.
QKPLAT_API BOOL QkUi_Advance(DWORD ms);
// Pictures after QkUi_PumpIdle: a window as it stands in its top-level surface (its window
// rectangle), and the whole composed screen (the virtual screen). New bitmaps, for DeleteObject.
QKPLAT_API HBITMAP QkUi_Snapshot(HWND hwnd);
QKPLAT_API HBITMAP QkUi_SnapshotScreen(void);
// How many times the whole screen has been composed so far: only a read of the screen's pixels
// (a picture, a blit from the screen DC) or drawing on the screen DC composes it.
QKPLAT_API ULONGLONG QkUi_ScreenCompositions(void);

// Input through the system's input router, as a desktop would give it: the cursor in screen
// coordinates, buttons VK_LBUTTON, VK_RBUTTON, VK_MBUTTON, VK_XBUTTON1, VK_XBUTTON2, the wheel in
// WHEEL_DELTA units, keys by virtual-key code. The messages wait in the windows' queues.
QKPLAT_API void QkUi_MouseMove(int x, int y);
QKPLAT_API void QkUi_Button(UINT vk, BOOL down);
QKPLAT_API void QkUi_Wheel(int delta, BOOL horizontal);
QKPLAT_API void QkUi_Key(UINT vk, BOOL down);
// Helpers that pump after each event: text typed on the US layout (Shift as needed; characters it
// does not have come as VK_PACKET), a click at client coordinates of a window, a click in the middle
// of a dialog's control, a left-button drag between client points.
QKPLAT_API void QkUi_Type(LPCWSTR text);
QKPLAT_API BOOL QkUi_Click(HWND hwnd, int x, int y, UINT vk);
QKPLAT_API BOOL QkUi_ClickItem(HWND dlg, int id);
QKPLAT_API BOOL QkUi_Drag(HWND hwnd, int x0, int y0, int x1, int y1);

// The monitors (the first is the primary one and has its top left at (0, 0)); work areas may be
// null (the whole monitors). Top-level windows get WM_DISPLAYCHANGE.
QKPLAT_API BOOL QkUi_SetMonitors(int count, const RECT* monitors, const RECT* workAreas);
// MessageBeep calls since the last time (and the type of the last one).
QKPLAT_API int QkUi_TakeBeeps(UINT* lastType);
// Releases every key and button, frees the cursor (at 0, 0) and forgets capture and clicks.
QKPLAT_API void QkUi_ResetInput(void);
// Back to the defaults: one 1920 x 1080 monitor, 96 DPI, the fixed colours, an empty clipboard, the
// input as QkUi_ResetInput leaves it, no beeps, nothing drawn on the screen DC. Windows stay.
QKPLAT_API void QkUi_ResetState(void);
// The window tree, one window a line (handle, class, text, styles, rectangle), top-level windows in
// z-order; for failure reports. Returns the length of the whole text.
QKPLAT_API int QkUi_DumpWindows(char* buffer, int size);

// ---- modal loops and their scripts ---------------------------------------------------------------
// A modal loop (dialogs, message boxes, menus, property sheets, common dialogs) runs the calling
// thread's script when its queue is empty, and so does a GetMessageW that would block while steps
// are left. A step runs once its condition (null: none) answers TRUE; then its action runs (null:
// none) and the step is done. Steps run in the order added, one per idle moment. An action that
// answers FALSE is reported as a failure. `release` (may be null) is called with the context when
// the step is done or dropped.
typedef BOOL (*QKUI_STEPFN)(void* context);
QKPLAT_API BOOL QkUi_AddScriptStep(QKUI_STEPFN condition, QKUI_STEPFN action, void* context, void (*release)(void*));
// Drops the calling thread's steps not yet run; how many there were.
QKPLAT_API int QkUi_ClearScript(void);
QKPLAT_API int QkUi_ScriptStepsLeft(void);
// Real milliseconds a modal loop waits without a step before it fails (5000 by default; 0 restores
// that); the previous value. A failing loop reports, drops the script's steps and ends: the modal
// call returns as cancelled (a dialog -1, a menu 0), a GetMessageW loop gets WM_QUIT.
QKPLAT_API DWORD QkUi_SetModalTimeout(DWORD ms);
// Receives the reports of failures (the cause, then the window tree); null: they go to stderr.
typedef void (*QKUI_FAILFN)(const char* report, void* context);
QKPLAT_API void QkUi_SetModalFailureHandler(QKUI_FAILFN handler, void* context);

// ---- menus -------------------------------------------------------------------------------------------------
// LoadMenuW's reader of menu templates on bytes of a given size: QkUi_LoadMenuTemplate
// (platform/qkext.h).
