// The window manager: its drawing services (rectangles, edges, frame controls, focus rectangles,
// icons, formatted text; the system colours in winsyscolor.h) and, after them, windows, messages,
// painting, input and the system values. Everything runs headless: windows draw into memory
// surfaces, input comes from the input router (uitest.h), and the screen is composed when read.
#pragma once
#include "platform/sync/winsync.h"
#include "platform/sync/wintime.h"
#include "platform/ui/gdi/wingdi.h"
#include "platform/ui/gdi/winsyscolor.h"

// ---- rectangles --------------------------------------------------------------------------------
QKPLAT_API BOOL SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom);
QKPLAT_API BOOL SetRectEmpty(LPRECT lprc);
QKPLAT_API BOOL CopyRect(LPRECT lprcDst, const RECT* lprcSrc);
QKPLAT_API BOOL InflateRect(LPRECT lprc, int dx, int dy);
QKPLAT_API BOOL OffsetRect(LPRECT lprc, int dx, int dy);
QKPLAT_API BOOL IntersectRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2);
QKPLAT_API BOOL UnionRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2);
QKPLAT_API BOOL SubtractRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2);
QKPLAT_API BOOL IsRectEmpty(const RECT* lprc);
QKPLAT_API BOOL PtInRect(const RECT* lprc, POINT pt);
QKPLAT_API BOOL EqualRect(const RECT* lprc1, const RECT* lprc2);

// ---- focus rectangles ---------------------------------------------------------------------------
// A dotted rectangle drawn by inverting pixels: drawing it twice restores the pixels.
QKPLAT_API BOOL DrawFocusRect(HDC hDC, const RECT* lprc);

// ---- edges ------------------------------------------------------------------------------------
#define BDR_RAISEDOUTER 0x0001
#define BDR_SUNKENOUTER 0x0002
#define BDR_RAISEDINNER 0x0004
#define BDR_SUNKENINNER 0x0008
#define BDR_OUTER (BDR_RAISEDOUTER | BDR_SUNKENOUTER)
#define BDR_INNER (BDR_RAISEDINNER | BDR_SUNKENINNER)
#define BDR_RAISED (BDR_RAISEDOUTER | BDR_RAISEDINNER)
#define BDR_SUNKEN (BDR_SUNKENOUTER | BDR_SUNKENINNER)
#define EDGE_RAISED (BDR_RAISEDOUTER | BDR_RAISEDINNER)
#define EDGE_SUNKEN (BDR_SUNKENOUTER | BDR_SUNKENINNER)
#define EDGE_ETCHED (BDR_SUNKENOUTER | BDR_RAISEDINNER)
#define EDGE_BUMP (BDR_RAISEDOUTER | BDR_SUNKENINNER)
#define BF_LEFT 0x0001
#define BF_TOP 0x0002
#define BF_RIGHT 0x0004
#define BF_BOTTOM 0x0008
#define BF_TOPLEFT (BF_TOP | BF_LEFT)
#define BF_TOPRIGHT (BF_TOP | BF_RIGHT)
#define BF_BOTTOMLEFT (BF_BOTTOM | BF_LEFT)
#define BF_BOTTOMRIGHT (BF_BOTTOM | BF_RIGHT)
#define BF_RECT (BF_LEFT | BF_TOP | BF_RIGHT | BF_BOTTOM)
#define BF_DIAGONAL 0x0010
#define BF_DIAGONAL_ENDTOPRIGHT (BF_DIAGONAL | BF_TOP | BF_RIGHT)
#define BF_DIAGONAL_ENDTOPLEFT (BF_DIAGONAL | BF_TOP | BF_LEFT)
#define BF_DIAGONAL_ENDBOTTOMLEFT (BF_DIAGONAL | BF_BOTTOM | BF_LEFT)
#define BF_DIAGONAL_ENDBOTTOMRIGHT (BF_DIAGONAL | BF_BOTTOM | BF_RIGHT)
#define BF_MIDDLE 0x0800
#define BF_SOFT 0x1000
#define BF_ADJUST 0x2000
#define BF_FLAT 0x4000
#define BF_MONO 0x8000
QKPLAT_API BOOL DrawEdge(HDC hdc, LPRECT qrc, UINT edge, UINT grfFlags);

// ---- frame controls -------------------------------------------------------------------------------
#define DFC_CAPTION 1
#define DFC_MENU 2
#define DFC_SCROLL 3
#define DFC_BUTTON 4
#define DFCS_CAPTIONCLOSE 0x0000
#define DFCS_CAPTIONMIN 0x0001
#define DFCS_CAPTIONMAX 0x0002
#define DFCS_CAPTIONRESTORE 0x0003
#define DFCS_CAPTIONHELP 0x0004
#define DFCS_MENUARROW 0x0000
#define DFCS_MENUCHECK 0x0001
#define DFCS_MENUBULLET 0x0002
#define DFCS_MENUARROWRIGHT 0x0004
#define DFCS_SCROLLUP 0x0000
#define DFCS_SCROLLDOWN 0x0001
#define DFCS_SCROLLLEFT 0x0002
#define DFCS_SCROLLRIGHT 0x0003
#define DFCS_SCROLLCOMBOBOX 0x0005
#define DFCS_SCROLLSIZEGRIP 0x0008
#define DFCS_SCROLLSIZEGRIPRIGHT 0x0010
#define DFCS_BUTTONCHECK 0x0000
#define DFCS_BUTTONRADIOIMAGE 0x0001
#define DFCS_BUTTONRADIOMASK 0x0002
#define DFCS_BUTTONRADIO 0x0004
#define DFCS_BUTTON3STATE 0x0008
#define DFCS_BUTTONPUSH 0x0010
#define DFCS_INACTIVE 0x0100
#define DFCS_PUSHED 0x0200
#define DFCS_CHECKED 0x0400
#define DFCS_TRANSPARENT 0x0800
#define DFCS_HOT 0x1000
#define DFCS_ADJUSTRECT 0x2000
#define DFCS_FLAT 0x4000
#define DFCS_MONO 0x8000
// Our own glyphs in the fixed colours; menu glyphs are black on white, usable as masks.
QKPLAT_API BOOL DrawFrameControl(HDC hdc, LPRECT lprc, UINT uType, UINT uState);

// ---- icons and cursors ----------------------------------------------------------------------------
#define DI_MASK 0x0001
#define DI_IMAGE 0x0002
#define DI_NORMAL 0x0003
#define DI_COMPAT 0x0004
#define DI_DEFAULTSIZE 0x0008
#define DI_NOMIRROR 0x0010
QKPLAT_API HICON CreateIconIndirect(PICONINFO piconinfo);
QKPLAT_API BOOL GetIconInfo(HICON hIcon, PICONINFO piconinfo);  // the bitmaps are new copies
QKPLAT_API BOOL DestroyIcon(HICON hIcon);
QKPLAT_API BOOL DestroyCursor(HCURSOR hCursor);
QKPLAT_API BOOL DrawIconEx(HDC hdc, int xLeft, int yTop, HICON hIcon, int cxWidth, int cyWidth, UINT istepIfAniCur,
                           HBRUSH hbrFlickerFreeDraw, UINT diFlags);
QKPLAT_API BOOL DrawIcon(HDC hDC, int X, int Y, HICON hIcon);

// ---- formatted text ---------------------------------------------------------------------------
#define DT_TOP 0x00000000
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_EXPANDTABS 0x00000040
#define DT_TABSTOP 0x00000080
#define DT_NOCLIP 0x00000100
#define DT_EXTERNALLEADING 0x00000200
#define DT_CALCRECT 0x00000400
#define DT_NOPREFIX 0x00000800
#define DT_INTERNAL 0x00001000
#define DT_EDITCONTROL 0x00002000
#define DT_PATH_ELLIPSIS 0x00004000
#define DT_END_ELLIPSIS 0x00008000
#define DT_MODIFYSTRING 0x00010000
#define DT_RTLREADING 0x00020000
#define DT_WORD_ELLIPSIS 0x00040000
#define DT_NOFULLWIDTHCHARBREAK 0x00080000
#define DT_HIDEPREFIX 0x00100000
#define DT_PREFIXONLY 0x00200000
struct DRAWTEXTPARAMS {
  UINT cbSize;
  int iTabLength;
  int iLeftMargin;
  int iRightMargin;
  UINT uiLengthDrawn;
};
typedef DRAWTEXTPARAMS* LPDRAWTEXTPARAMS;
static_assert(sizeof(DRAWTEXTPARAMS) == 20);
// The height of the text; with DT_VCENTER or DT_BOTTOM the offset from lprc->top to the bottom of
// the text; 0 on failure. cchText -1: the text ends at its terminator.
QKPLAT_API int DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format);
QKPLAT_API int DrawTextExW(HDC hdc, LPWSTR lpchText, int cchText, LPRECT lprc, UINT format, LPDRAWTEXTPARAMS lpdtp);

typedef BOOL(CALLBACK* GRAYSTRINGPROC)(HDC, LPARAM, int);
// Text (or what the callback draws at 0,0 of a memory DC) drawn dimmed with the brush (null:
// the colour of grayed text) at x, y. nCount 0: the text ends at its terminator.
QKPLAT_API BOOL GrayStringW(HDC hDC, HBRUSH hBrush, GRAYSTRINGPROC lpOutputFunc, LPARAM lpData, int nCount, int X,
                            int Y, int nWidth, int nHeight);

// =================================================================================================
// Windows, messages, painting, input and system values.
// =================================================================================================

// ---- window messages ----------------------------------------------------------------------------
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_ACTIVATE 0x0006u
#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_ENABLE 0x000Au
#define WM_SETREDRAW 0x000Bu
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUERYENDSESSION 0x0011u
#define WM_ERASEBKGND 0x0014u
#define WM_SYSCOLORCHANGE 0x0015u
#define WM_SHOWWINDOW 0x0018u
#define WM_SETTINGCHANGE 0x001Au
#define WM_WININICHANGE WM_SETTINGCHANGE
#define WM_ACTIVATEAPP 0x001Cu
#define WM_CANCELMODE 0x001Fu
#define WM_SETCURSOR 0x0020u
#define WM_MOUSEACTIVATE 0x0021u
#define WM_CHILDACTIVATE 0x0022u
#define WM_GETMINMAXINFO 0x0024u
#define WM_NEXTDLGCTL 0x0028u
#define WM_DRAWITEM 0x002Bu
#define WM_MEASUREITEM 0x002Cu
#define WM_DELETEITEM 0x002Du
#define WM_SETFONT 0x0030u
#define WM_GETFONT 0x0031u
#define WM_WINDOWPOSCHANGING 0x0046u
#define WM_WINDOWPOSCHANGED 0x0047u
#define WM_COPYDATA 0x004Au
#define WM_NOTIFY 0x004Eu
#define WM_KEYF1 0x004Du
#define WM_HELP 0x0053u
#define WM_CONTEXTMENU 0x007Bu
#define WM_STYLECHANGING 0x007Cu
#define WM_STYLECHANGED 0x007Du
#define WM_DISPLAYCHANGE 0x007Eu
#define WM_GETICON 0x007Fu
#define WM_SETICON 0x0080u
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_NCCALCSIZE 0x0083u
#define WM_NCHITTEST 0x0084u
#define WM_NCPAINT 0x0085u
#define WM_NCACTIVATE 0x0086u
#define WM_GETDLGCODE 0x0087u
#define WM_NCMOUSEMOVE 0x00A0u
#define WM_NCLBUTTONDOWN 0x00A1u
#define WM_NCLBUTTONUP 0x00A2u
#define WM_NCLBUTTONDBLCLK 0x00A3u
#define WM_NCRBUTTONDOWN 0x00A4u
#define WM_NCRBUTTONUP 0x00A5u
#define WM_NCRBUTTONDBLCLK 0x00A6u
#define WM_NCMBUTTONDOWN 0x00A7u
#define WM_NCMBUTTONUP 0x00A8u
#define WM_NCMBUTTONDBLCLK 0x00A9u
#define WM_KEYFIRST 0x0100u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_DEADCHAR 0x0103u
#define WM_SYSKEYDOWN 0x0104u
#define WM_SYSKEYUP 0x0105u
#define WM_SYSCHAR 0x0106u
#define WM_SYSDEADCHAR 0x0107u
#define WM_UNICHAR 0x0109u
#define WM_KEYLAST 0x0109u
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_SYSCOMMAND 0x0112u
#define WM_HSCROLL 0x0114u
#define WM_VSCROLL 0x0115u
#define WM_INITMENU 0x0116u
#define WM_INITMENUPOPUP 0x0117u
#define WM_MENUSELECT 0x011Fu
#define WM_MENUCHAR 0x0120u
#define WM_ENTERIDLE 0x0121u
#define WM_UNINITMENUPOPUP 0x0125u
#define WM_CTLCOLORMSGBOX 0x0132u
#define WM_CTLCOLOREDIT 0x0133u
#define WM_CTLCOLORLISTBOX 0x0134u
#define WM_CTLCOLORBTN 0x0135u
#define WM_CTLCOLORDLG 0x0136u
#define WM_CTLCOLORSCROLLBAR 0x0137u
#define WM_CTLCOLORSTATIC 0x0138u
#define WM_MOUSEFIRST 0x0200u
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u
#define WM_RBUTTONDBLCLK 0x0206u
#define WM_MBUTTONDOWN 0x0207u
#define WM_MBUTTONUP 0x0208u
#define WM_MBUTTONDBLCLK 0x0209u
#define WM_MOUSEWHEEL 0x020Au
#define WM_XBUTTONDOWN 0x020Bu
#define WM_XBUTTONUP 0x020Cu
#define WM_XBUTTONDBLCLK 0x020Du
#define WM_MOUSEHWHEEL 0x020Eu
#define WM_MOUSELAST 0x020Eu
#define WM_PARENTNOTIFY 0x0210u
#define WM_ENTERMENULOOP 0x0211u
#define WM_EXITMENULOOP 0x0212u
#define WM_CAPTURECHANGED 0x0215u
#define WM_DROPFILES 0x0233u
#define WM_MOUSELEAVE 0x02A3u
#define WM_CUT 0x0300u
#define WM_COPY 0x0301u
#define WM_PASTE 0x0302u
#define WM_CLEAR 0x0303u
#define WM_UNDO 0x0304u
#define WM_RENDERFORMAT 0x0305u
#define WM_RENDERALLFORMATS 0x0306u
#define WM_DESTROYCLIPBOARD 0x0307u
#define WM_PRINT 0x0317u
#define WM_PRINTCLIENT 0x0318u
#define WM_THEMECHANGED 0x031Au

// WM_PRINT and WM_PRINTCLIENT
#define PRF_CHECKVISIBLE 0x0001
#define PRF_NONCLIENT 0x0002
#define PRF_CLIENT 0x0004
#define PRF_ERASEBKGND 0x0008
#define PRF_CHILDREN 0x0010
#define PRF_OWNED 0x0020

// ---- window and class styles ----------------------------------------------------------------------
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_CHILDWINDOW WS_CHILD
#define WS_MINIMIZE 0x20000000u
#define WS_ICONIC WS_MINIMIZE
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_MAXIMIZE 0x01000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_SIZEBOX WS_THICKFRAME
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_TILED WS_OVERLAPPED
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_TILEDWINDOW WS_OVERLAPPEDWINDOW
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)

#define WS_EX_DLGMODALFRAME 0x00000001u
#define WS_EX_NOPARENTNOTIFY 0x00000004u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_ACCEPTFILES 0x00000010u
#define WS_EX_TRANSPARENT 0x00000020u
#define WS_EX_MDICHILD 0x00000040u
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_WINDOWEDGE 0x00000100u
#define WS_EX_CLIENTEDGE 0x00000200u
#define WS_EX_CONTEXTHELP 0x00000400u
#define WS_EX_RIGHT 0x00001000u
#define WS_EX_LEFT 0x00000000u
#define WS_EX_RTLREADING 0x00002000u
#define WS_EX_LEFTSCROLLBAR 0x00004000u
#define WS_EX_CONTROLPARENT 0x00010000u
#define WS_EX_STATICEDGE 0x00020000u
#define WS_EX_APPWINDOW 0x00040000u
#define WS_EX_OVERLAPPEDWINDOW (WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE)
#define WS_EX_PALETTEWINDOW (WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST)
#define WS_EX_LAYERED 0x00080000u
#define WS_EX_NOINHERITLAYOUT 0x00100000u
#define WS_EX_LAYOUTRTL 0x00400000u
#define WS_EX_COMPOSITED 0x02000000u
#define WS_EX_NOACTIVATE 0x08000000u

#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define CS_DBLCLKS 0x0008u
#define CS_OWNDC 0x0020u
#define CS_CLASSDC 0x0040u
#define CS_PARENTDC 0x0080u
#define CS_NOCLOSE 0x0200u
#define CS_SAVEBITS 0x0800u
#define CS_BYTEALIGNCLIENT 0x1000u
#define CS_BYTEALIGNWINDOW 0x2000u
#define CS_GLOBALCLASS 0x4000u
#define CS_DROPSHADOW 0x00020000u

#define CW_USEDEFAULT ((int)0x80000000)

#define HWND_DESKTOP ((HWND)0)
#define HWND_BROADCAST ((HWND)0xFFFF)
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)(LONG_PTR)-1)
#define HWND_NOTOPMOST ((HWND)(LONG_PTR)-2)

// ---- classes -----------------------------------------------------------------------------------------
struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};
typedef WNDCLASSW* LPWNDCLASSW;
static_assert(sizeof(WNDCLASSW) == 72);
QK_CHECK_OFFSET(WNDCLASSW, hInstance, 24);
QK_CHECK_OFFSET(WNDCLASSW, lpszClassName, 64);
typedef WNDCLASSEXW* LPWNDCLASSEXW;

#define MAKEINTATOM(i) ((LPCWSTR)((ULONG_PTR)((WORD)(i))))

// Classes are local to the module that registers them unless CS_GLOBALCLASS; extra bytes may be
// 0 to 40000. A name may be given as an atom (MAKEINTATOM). The window layer's own classes
// ("#32769" desktop, "Message") and those of the dialog manager and controls are system classes.
QKPLAT_API ATOM RegisterClassW(const WNDCLASSW* lpWndClass);
QKPLAT_API ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx);
QKPLAT_API BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);  // not while it has windows
QKPLAT_API BOOL GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass);
QKPLAT_API BOOL GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx);
QKPLAT_API int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);

#define GCLP_MENUNAME (-8)
#define GCLP_HBRBACKGROUND (-10)
#define GCLP_HCURSOR (-12)
#define GCLP_HICON (-14)
#define GCLP_HMODULE (-16)
#define GCL_CBWNDEXTRA (-18)
#define GCL_CBCLSEXTRA (-20)
#define GCLP_WNDPROC (-24)
#define GCL_STYLE (-26)
#define GCW_ATOM (-32)
#define GCLP_HICONSM (-34)
// A non-negative index reads or writes the class's extra bytes at that byte offset (8 bytes for
// the Ptr forms, 4 for the others); past the end: 0 and ERROR_INVALID_INDEX.
QKPLAT_API ULONG_PTR GetClassLongPtrW(HWND hWnd, int nIndex);
QKPLAT_API ULONG_PTR SetClassLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
QKPLAT_API DWORD GetClassLongW(HWND hWnd, int nIndex);
QKPLAT_API DWORD SetClassLongW(HWND hWnd, int nIndex, LONG dwNewLong);

// ---- creating and destroying windows -------------------------------------------------------------
// Creation sends WM_GETMINMAXINFO (overlapped and sizable windows), WM_NCCREATE, WM_NCCALCSIZE,
// WM_CREATE (-1 fails the creation), WM_SIZE, WM_MOVE, then WM_PARENTNOTIFY to the parent of a
// child and, for WS_VISIBLE, the messages of showing. Destruction hides the window, sends
// WM_DESTROY to it and then to its descendants (parents first), then WM_NCDESTROY to the
// descendants (children first) and last to it; owned windows go before their owner. A window
// may destroy itself inside its own handler; its handle fails with ERROR_INVALID_WINDOW_HANDLE
// (1400) at once, its memory goes when the outermost call into it returns. Only the creating
// thread may destroy a window (ERROR_ACCESS_DENIED).
QKPLAT_API HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                LPVOID lpParam);
#define CreateWindowW(c, n, s, x, y, w, h, p, m, i, l) CreateWindowExW(0, c, n, s, x, y, w, h, p, m, i, l)
QKPLAT_API BOOL DestroyWindow(HWND hWnd);
QKPLAT_API BOOL IsWindow(HWND hWnd);
QKPLAT_API BOOL IsWindowUnicode(HWND hWnd);  // always TRUE
QKPLAT_API HWND GetDesktopWindow(void);

// ---- window data -------------------------------------------------------------------------------
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define GWL_ID GWLP_ID
#define GWL_USERDATA GWLP_USERDATA
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16
#define DLGWINDOWEXTRA 30
// A non-negative index is a byte offset into the window's extra bytes (8 bytes for the Ptr forms,
// 4 for the others; past the end: 0 and ERROR_INVALID_INDEX). GWL_STYLE and GWL_EXSTYLE send
// WM_STYLECHANGING and WM_STYLECHANGED; GWLP_WNDPROC subclasses (the old procedure is returned,
// to be called through CallWindowProcW); GWLP_HWNDPARENT sets the owner of a top-level window.
QKPLAT_API LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
QKPLAT_API LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
QKPLAT_API LONG GetWindowLongW(HWND hWnd, int nIndex);
QKPLAT_API LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);
QKPLAT_API LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Properties: a name or an atom (MAKEINTATOM) with a handle-sized value.
QKPLAT_API BOOL SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData);
QKPLAT_API HANDLE GetPropW(HWND hWnd, LPCWSTR lpString);
QKPLAT_API HANDLE RemovePropW(HWND hWnd, LPCWSTR lpString);

// Text: WM_SETTEXT / WM_GETTEXT / WM_GETTEXTLENGTH, answered by DefWindowProcW from the stored text.
QKPLAT_API BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
QKPLAT_API int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
QKPLAT_API int GetWindowTextLengthW(HWND hWnd);

// ---- relations ---------------------------------------------------------------------------------------
#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5
#define GW_ENABLEDPOPUP 6
#define GA_PARENT 1
#define GA_ROOT 2
#define GA_ROOTOWNER 3
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND, LPARAM);
// GetParent: the parent of a child, the owner of a popup, else null.
QKPLAT_API HWND GetParent(HWND hWnd);
QKPLAT_API HWND SetParent(HWND hWndChild, HWND hWndNewParent);
QKPLAT_API HWND GetAncestor(HWND hwnd, UINT gaFlags);
QKPLAT_API HWND GetWindow(HWND hWnd, UINT uCmd);
QKPLAT_API HWND GetTopWindow(HWND hWnd);
#define GetNextWindow(h, c) GetWindow(h, c)
QKPLAT_API BOOL IsChild(HWND hWndParent, HWND hWnd);
QKPLAT_API HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
QKPLAT_API int GetDlgCtrlID(HWND hWnd);
QKPLAT_API HWND GetLastActivePopup(HWND hWnd);
// Top-level windows by class and exact title (case is ignored; null matches any).
QKPLAT_API HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
QKPLAT_API HWND FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass, LPCWSTR lpszWindow);
// Top-level windows in z-order, topmost first (message-only windows are never listed).
QKPLAT_API BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
QKPLAT_API BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam);
QKPLAT_API DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// ---- visibility, state, placement -----------------------------------------------------------
#include "platform/core/winshowcmd.h"
#define SW_FORCEMINIMIZE 11

#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOREDRAW 0x0008u
#define SWP_NOACTIVATE 0x0010u
#define SWP_FRAMECHANGED 0x0020u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
#define SWP_NOCOPYBITS 0x0100u
#define SWP_NOOWNERZORDER 0x0200u
#define SWP_NOSENDCHANGING 0x0400u
#define SWP_DRAWFRAME SWP_FRAMECHANGED
#define SWP_NOREPOSITION SWP_NOOWNERZORDER
#define SWP_DEFERERASE 0x2000u
#define SWP_ASYNCWINDOWPOS 0x4000u

#define SIZE_RESTORED 0
#define SIZE_MINIMIZED 1
#define SIZE_MAXIMIZED 2
#define SIZE_MAXSHOW 3
#define SIZE_MAXHIDE 4

#define WPF_SETMINPOSITION 0x0001u
#define WPF_RESTORETOMAXIMIZED 0x0002u

struct WINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x;
  int y;
  int cx;
  int cy;
  UINT flags;
};
typedef WINDOWPOS* LPWINDOWPOS;
typedef WINDOWPOS* PWINDOWPOS;
static_assert(sizeof(WINDOWPOS) == 40);
QK_CHECK_OFFSET(WINDOWPOS, x, 16);
QK_CHECK_OFFSET(WINDOWPOS, flags, 32);

struct NCCALCSIZE_PARAMS {
  RECT rgrc[3];
  PWINDOWPOS lppos;
};
typedef NCCALCSIZE_PARAMS* LPNCCALCSIZE_PARAMS;
static_assert(sizeof(NCCALCSIZE_PARAMS) == 56);

struct MINMAXINFO {
  POINT ptReserved;
  POINT ptMaxSize;
  POINT ptMaxPosition;
  POINT ptMinTrackSize;
  POINT ptMaxTrackSize;
};
typedef MINMAXINFO* LPMINMAXINFO;
static_assert(sizeof(MINMAXINFO) == 40);

struct STYLESTRUCT {
  DWORD styleOld;
  DWORD styleNew;
};
typedef STYLESTRUCT* LPSTYLESTRUCT;

QKPLAT_API BOOL ShowWindow(HWND hWnd, int nCmdShow);  // the previous visibility
QKPLAT_API BOOL IsWindowVisible(HWND hWnd);           // the window and all its ancestors
QKPLAT_API BOOL IsWindowEnabled(HWND hWnd);
QKPLAT_API BOOL EnableWindow(HWND hWnd, BOOL bEnable);  // TRUE when it was disabled
QKPLAT_API BOOL IsIconic(HWND hWnd);
QKPLAT_API BOOL IsZoomed(HWND hWnd);
QKPLAT_API BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
QKPLAT_API BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
QKPLAT_API BOOL BringWindowToTop(HWND hWnd);
QKPLAT_API HDWP BeginDeferWindowPos(int nNumWindows);
QKPLAT_API HDWP DeferWindowPos(HDWP hWinPosInfo, HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy,
                               UINT uFlags);
QKPLAT_API BOOL EndDeferWindowPos(HDWP hWinPosInfo);
QKPLAT_API BOOL GetWindowPlacement(HWND hWnd, WINDOWPLACEMENT* lpwndpl);
QKPLAT_API BOOL SetWindowPlacement(HWND hWnd, const WINDOWPLACEMENT* lpwndpl);
// The window takes the region (window coordinates) and frees it; null removes the shape.
QKPLAT_API int SetWindowRgn(HWND hWnd, HRGN hRgn, BOOL bRedraw);
QKPLAT_API int GetWindowRgn(HWND hWnd, HRGN hRgn);

// ---- rectangles and points ---------------------------------------------------------------------
QKPLAT_API BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);  // screen coordinates
QKPLAT_API BOOL GetClientRect(HWND hWnd, LPRECT lpRect);  // (0, 0, width, height)
QKPLAT_API BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint);
QKPLAT_API BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint);
// From the client coordinates of one window to another's (null: the screen); the low word of the
// result is the horizontal shift, the high word the vertical one; 0 with an error on failure.
QKPLAT_API int MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints);
// The window rectangle for a client rectangle: the borders, caption and menu bar of the styles.
QKPLAT_API BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle);
QKPLAT_API BOOL AdjustWindowRect(LPRECT lpRect, DWORD dwStyle, BOOL bMenu);

#define CWP_ALL 0x0000u
#define CWP_SKIPINVISIBLE 0x0001u
#define CWP_SKIPDISABLED 0x0002u
#define CWP_SKIPTRANSPARENT 0x0004u
// The deepest visible, enabled window under a screen point whose WM_NCHITTEST is not
// HTTRANSPARENT (a disabled child gives its parent); null over the desktop.
QKPLAT_API HWND WindowFromPoint(POINT Point);
// A child of the window at a point of its client area (or the window itself), by the CWP_ flags.
QKPLAT_API HWND ChildWindowFromPointEx(HWND hwnd, POINT pt, UINT flags);
QKPLAT_API HWND ChildWindowFromPoint(HWND hWndParent, POINT Point);

// ---- messages ---------------------------------------------------------------------------------------
// A send to a window of the calling thread is a direct call (WH_CALLWNDPROC hooks first); to a
// window of another thread it waits, serving the messages sent to the calling thread meanwhile,
// until that thread has handled it (its GetMessageW, PeekMessageW, and its own sends serve it).
// The sender goes on with 0 when the window goes away or its thread ends first. Calls nested
// deeper than 256 fail with ERROR_STACK_OVERFLOW. HWND_BROADCAST sends to every top-level window.
QKPLAT_API LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// TRUE while the calling thread's innermost window procedure call serves a message sent from
// another thread.
QKPLAT_API BOOL InSendMessage(void);
QKPLAT_API BOOL TranslateMessage(const MSG* lpMsg);  // WM_KEYDOWN gives WM_CHAR (US layout)
QKPLAT_API LRESULT DispatchMessageW(const MSG* lpMsg);
QKPLAT_API LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Names become message numbers 0xC000-0xFFFF (case is ignored; one table with clipboard formats).
QKPLAT_API UINT RegisterWindowMessageW(LPCWSTR lpString);

struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  PVOID lpData;
};
typedef COPYDATASTRUCT* PCOPYDATASTRUCT;
static_assert(sizeof(COPYDATASTRUCT) == 24);

struct HELPINFO {
  UINT cbSize;
  int iContextType;
  int iCtrlId;
  HANDLE hItemHandle;
  DWORD_PTR dwContextId;
  POINT MousePos;
};
typedef HELPINFO* LPHELPINFO;
static_assert(sizeof(HELPINFO) == 40);
QK_CHECK_OFFSET(HELPINFO, hItemHandle, 16);
QK_CHECK_OFFSET(HELPINFO, MousePos, 32);
#define HELPINFO_WINDOW 0x0001
#define HELPINFO_MENUITEM 0x0002

#define SC_SIZE 0xF000u
#define SC_MOVE 0xF010u
#define SC_MINIMIZE 0xF020u
#define SC_MAXIMIZE 0xF030u
#define SC_NEXTWINDOW 0xF040u
#define SC_PREVWINDOW 0xF050u
#define SC_CLOSE 0xF060u
#define SC_VSCROLL 0xF070u
#define SC_HSCROLL 0xF080u
#define SC_MOUSEMENU 0xF090u
#define SC_KEYMENU 0xF100u
#define SC_RESTORE 0xF120u
#define SC_TASKLIST 0xF130u
#define SC_SCREENSAVE 0xF140u
#define SC_CONTEXTHELP 0xF180u

// Hooks: WH_CALLWNDPROC only (another kind: ERROR_INVALID_HOOK_FILTER). A thread id of 0 hooks
// every thread. The hook sees every sent message before the window does.
#define WH_CALLWNDPROC 4
#define HC_ACTION 0
typedef LRESULT(CALLBACK* HOOKPROC)(int code, WPARAM wParam, LPARAM lParam);
struct CWPSTRUCT {
  LPARAM lParam;
  WPARAM wParam;
  UINT message;
  HWND hwnd;
};
typedef CWPSTRUCT* PCWPSTRUCT;
static_assert(sizeof(CWPSTRUCT) == 32);
QKPLAT_API HHOOK SetWindowsHookExW(int idHook, HOOKPROC lpfn, HINSTANCE hmod, DWORD dwThreadId);
QKPLAT_API BOOL UnhookWindowsHookEx(HHOOK hhk);
QKPLAT_API LRESULT CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam);

// ---- timers --------------------------------------------------------------------------------------
// On the process clock: a timer due sets a flag that the next retrieval turns into one WM_TIMER
// (timers that fall due again before that coalesce). Intervals below 10 ms become 10. A null
// window makes a thread timer with a new id. DispatchMessageW calls a timer's procedure only when
// the timer is live with that procedure.
#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
QKPLAT_API UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
QKPLAT_API BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// ---- painting -------------------------------------------------------------------------------------------
#define RDW_INVALIDATE 0x0001u
#define RDW_INTERNALPAINT 0x0002u
#define RDW_ERASE 0x0004u
#define RDW_VALIDATE 0x0008u
#define RDW_NOINTERNALPAINT 0x0010u
#define RDW_NOERASE 0x0020u
#define RDW_NOCHILDREN 0x0040u
#define RDW_ALLCHILDREN 0x0080u
#define RDW_UPDATENOW 0x0100u
#define RDW_ERASENOW 0x0200u
#define RDW_FRAME 0x0400u
#define RDW_NOFRAME 0x0800u

#define DCX_WINDOW 0x00000001u
#define DCX_CACHE 0x00000002u
#define DCX_NORESETATTRS 0x00000004u
#define DCX_CLIPCHILDREN 0x00000008u
#define DCX_CLIPSIBLINGS 0x00000010u
#define DCX_PARENTCLIP 0x00000020u
#define DCX_EXCLUDERGN 0x00000040u
#define DCX_INTERSECTRGN 0x00000080u
#define DCX_EXCLUDEUPDATE 0x00000100u
#define DCX_INTERSECTUPDATE 0x00000200u
#define DCX_LOCKWINDOWUPDATE 0x00000400u
#define DCX_VALIDATE 0x00200000u

#define SW_SCROLLCHILDREN 0x0001u
#define SW_INVALIDATE 0x0002u
#define SW_ERASE 0x0004u
#define SW_SMOOTHSCROLL 0x0010u

// Invalidation collects an update region per visible window; the thread gets WM_PAINT when it
// retrieves messages and nothing else is waiting. BeginPaint sends WM_NCPAINT and WM_ERASEBKGND
// when due, validates, and gives a DC clipped to the update region; EndPaint releases it.
QKPLAT_API BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
QKPLAT_API BOOL InvalidateRgn(HWND hWnd, HRGN hRgn, BOOL bErase);
QKPLAT_API BOOL ValidateRect(HWND hWnd, const RECT* lpRect);
QKPLAT_API BOOL ValidateRgn(HWND hWnd, HRGN hRgn);
QKPLAT_API BOOL GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase);
QKPLAT_API int GetUpdateRgn(HWND hWnd, HRGN hRgn, BOOL bErase);
QKPLAT_API BOOL UpdateWindow(HWND hWnd);
QKPLAT_API BOOL RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN hrgnUpdate, UINT flags);
QKPLAT_API HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint);
QKPLAT_API BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
// Window DCs draw into the surface of their top-level window, clipped to the window's visible
// region (WS_CLIPCHILDREN, WS_CLIPSIBLINGS or the DCX_ flags). GetDC(NULL) is the screen DC.
QKPLAT_API HDC GetDC(HWND hWnd);
QKPLAT_API HDC GetDCEx(HWND hWnd, HRGN hrgnClip, DWORD flags);
QKPLAT_API HDC GetWindowDC(HWND hWnd);
QKPLAT_API int ReleaseDC(HWND hWnd, HDC hDC);
QKPLAT_API HWND WindowFromDC(HDC hDC);
// The screen DC: reads give the composed screen (the desktop colour, top-level windows in z-order,
// layered windows, then what was drawn on the screen DC itself); its clip box is the virtual
// screen. "DISPLAY" is the only device.
QKPLAT_API HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR pwszDevice, LPCWSTR pszPort, const void* pdm);
// Moves the client pixels (children too with SW_SCROLLCHILDREN) and invalidates only what the move
// exposed (SW_INVALIDATE, SW_ERASE); the exposed part goes to hrgnUpdate / prcUpdate.
QKPLAT_API int ScrollWindowEx(HWND hWnd, int dx, int dy, const RECT* prcScroll, const RECT* prcClip,
                              HRGN hrgnUpdate, LPRECT prcUpdate, UINT flags);

// Layered windows: the window's picture comes from hdcSrc, composed with per-pixel alpha
// (ULW_ALPHA and a BLENDFUNCTION with AC_SRC_ALPHA), a constant alpha, or a colour key.
#define ULW_COLORKEY 0x00000001u
#define ULW_ALPHA 0x00000002u
#define ULW_OPAQUE 0x00000004u
QKPLAT_API BOOL UpdateLayeredWindow(HWND hWnd, HDC hdcDst, POINT* pptDst, SIZE* psize, HDC hdcSrc, POINT* pptSrc,
                                    COLORREF crKey, BLENDFUNCTION* pblend, DWORD dwFlags);

// ---- scroll bars -------------------------------------------------------------------------------------
#define SB_HORZ 0
#define SB_VERT 1
#define SB_CTL 2
#define SB_BOTH 3
#define SB_LINEUP 0
#define SB_LINELEFT 0
#define SB_LINEDOWN 1
#define SB_LINERIGHT 1
#define SB_PAGEUP 2
#define SB_PAGELEFT 2
#define SB_PAGEDOWN 3
#define SB_PAGERIGHT 3
#define SB_THUMBPOSITION 4
#define SB_THUMBTRACK 5
#define SB_TOP 6
#define SB_LEFT 6
#define SB_BOTTOM 7
#define SB_RIGHT 7
#define SB_ENDSCROLL 8
#define SIF_RANGE 0x0001u
#define SIF_PAGE 0x0002u
#define SIF_POS 0x0004u
#define SIF_DISABLENOSCROLL 0x0008u
#define SIF_TRACKPOS 0x0010u
#define SIF_ALL (SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS)
#define ESB_ENABLE_BOTH 0x0000u
#define ESB_DISABLE_BOTH 0x0003u
#define ESB_DISABLE_LEFT 0x0001u
#define ESB_DISABLE_RIGHT 0x0002u
#define ESB_DISABLE_UP 0x0001u
#define ESB_DISABLE_DOWN 0x0002u
#define ESB_DISABLE_LTUP ESB_DISABLE_LEFT
#define ESB_DISABLE_RTDN ESB_DISABLE_RIGHT
// The standard scroll bars of a window (SB_HORZ, SB_VERT). A range that cannot scroll hides the
// bar, or disables it with SIF_DISABLENOSCROLL. The position stays within min .. max - page + 1.
// A click on a bar sends WM_HSCROLL / WM_VSCROLL with the SB_ code of the part, then SB_ENDSCROLL
// at the release; dragging the thumb sends SB_THUMBTRACK and SB_THUMBPOSITION.
QKPLAT_API int SetScrollInfo(HWND hwnd, int nBar, LPCSCROLLINFO lpsi, BOOL redraw);  // the new position
QKPLAT_API BOOL GetScrollInfo(HWND hwnd, int nBar, LPSCROLLINFO lpsi);
QKPLAT_API int SetScrollPos(HWND hWnd, int nBar, int nPos, BOOL bRedraw);  // the old position
QKPLAT_API int GetScrollPos(HWND hWnd, int nBar);
QKPLAT_API BOOL SetScrollRange(HWND hWnd, int nBar, int nMinPos, int nMaxPos, BOOL bRedraw);
QKPLAT_API BOOL GetScrollRange(HWND hWnd, int nBar, LPINT lpMinPos, LPINT lpMaxPos);
QKPLAT_API BOOL ShowScrollBar(HWND hWnd, int wBar, BOOL bShow);
QKPLAT_API BOOL EnableScrollBar(HWND hWnd, UINT wSBflags, UINT wArrows);

// ---- focus, activation, capture -------------------------------------------------------------------------
#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define WA_CLICKACTIVE 2
#define MA_ACTIVATE 1
#define MA_ACTIVATEANDEAT 2
#define MA_NOACTIVATE 3
#define MA_NOACTIVATEANDEAT 4
QKPLAT_API HWND SetFocus(HWND hWnd);  // WM_KILLFOCUS to the old, WM_SETFOCUS to the new window
QKPLAT_API HWND GetFocus(void);
QKPLAT_API HWND SetActiveWindow(HWND hWnd);
QKPLAT_API HWND GetActiveWindow(void);
QKPLAT_API BOOL SetForegroundWindow(HWND hWnd);
QKPLAT_API HWND GetForegroundWindow(void);
QKPLAT_API HWND SetCapture(HWND hWnd);  // WM_CAPTURECHANGED to the window that loses it
QKPLAT_API BOOL ReleaseCapture(void);
QKPLAT_API HWND GetCapture(void);

// ---- owner-drawn items (menus, dialog controls) ---------------------------------------------
#define ODT_MENU 1
#define ODT_LISTBOX 2
#define ODT_COMBOBOX 3
#define ODT_BUTTON 4
#define ODT_STATIC 5
#define ODA_DRAWENTIRE 0x0001
#define ODA_SELECT 0x0002
#define ODA_FOCUS 0x0004
#define ODS_SELECTED 0x0001
#define ODS_GRAYED 0x0002
#define ODS_DISABLED 0x0004
#define ODS_CHECKED 0x0008
#define ODS_FOCUS 0x0010
#define ODS_DEFAULT 0x0020
#define ODS_HOTLIGHT 0x0040
#define ODS_INACTIVE 0x0080
#define ODS_NOACCEL 0x0100
#define ODS_NOFOCUSRECT 0x0200
#define ODS_COMBOBOXEDIT 0x1000

// ---- mouse and cursor ----------------------------------------------------------------------------------
#define HTERROR (-2)
#define HTTRANSPARENT (-1)
#define HTNOWHERE 0
#define HTCLIENT 1
#define HTCAPTION 2
#define HTSYSMENU 3
#define HTGROWBOX 4
#define HTSIZE HTGROWBOX
#define HTMENU 5
#define HTHSCROLL 6
#define HTVSCROLL 7
#define HTMINBUTTON 8
#define HTMAXBUTTON 9
#define HTLEFT 10
#define HTRIGHT 11
#define HTTOP 12
#define HTTOPLEFT 13
#define HTTOPRIGHT 14
#define HTBOTTOM 15
#define HTBOTTOMLEFT 16
#define HTBOTTOMRIGHT 17
#define HTBORDER 18
#define HTREDUCE HTMINBUTTON
#define HTZOOM HTMAXBUTTON
#define HTCLOSE 20
#define HTHELP 21
#define MK_LBUTTON 0x0001u
#define MK_RBUTTON 0x0002u
#define MK_SHIFT 0x0004u
#define MK_CONTROL 0x0008u
#define MK_MBUTTON 0x0010u
#define MK_XBUTTON1 0x0020u
#define MK_XBUTTON2 0x0040u
#define XBUTTON1 0x0001u
#define XBUTTON2 0x0002u
#define WHEEL_DELTA 120
#define GET_WHEEL_DELTA_WPARAM(w) ((short)HIWORD(w))
#define GET_KEYSTATE_WPARAM(w) (LOWORD(w))
#define GET_X_LPARAM(lp) ((int)(short)LOWORD(lp))
#define GET_Y_LPARAM(lp) ((int)(short)HIWORD(lp))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))

// Moving the cursor (also by SetCursorPos) produces WM_MOUSEMOVE through the input router.
QKPLAT_API BOOL GetCursorPos(LPPOINT lpPoint);
QKPLAT_API BOOL SetCursorPos(int X, int Y);
QKPLAT_API BOOL ClipCursor(const RECT* lpRect);  // null: the cursor goes anywhere again
QKPLAT_API BOOL GetClipCursor(LPRECT lpRect);
QKPLAT_API HCURSOR SetCursor(HCURSOR hCursor);   // the previous cursor
QKPLAT_API HCURSOR GetCursor(void);
QKPLAT_API UINT GetDoubleClickTime(void);  // 500 ms

// ---- keyboard --------------------------------------------------------------------------------------------
#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02
#define VK_CANCEL 0x03
#define VK_MBUTTON 0x04
#define VK_XBUTTON1 0x05
#define VK_XBUTTON2 0x06
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_CLEAR 0x0C
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_PAUSE 0x13
#define VK_CAPITAL 0x14
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_SELECT 0x29
#define VK_PRINT 0x2A
#define VK_EXECUTE 0x2B
#define VK_SNAPSHOT 0x2C
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define VK_HELP 0x2F
#define VK_LWIN 0x5B
#define VK_RWIN 0x5C
#define VK_APPS 0x5D
#define VK_SLEEP 0x5F
#define VK_NUMPAD0 0x60
#define VK_NUMPAD1 0x61
#define VK_NUMPAD2 0x62
#define VK_NUMPAD3 0x63
#define VK_NUMPAD4 0x64
#define VK_NUMPAD5 0x65
#define VK_NUMPAD6 0x66
#define VK_NUMPAD7 0x67
#define VK_NUMPAD8 0x68
#define VK_NUMPAD9 0x69
#define VK_MULTIPLY 0x6A
#define VK_ADD 0x6B
#define VK_SEPARATOR 0x6C
#define VK_SUBTRACT 0x6D
#define VK_DECIMAL 0x6E
#define VK_DIVIDE 0x6F
#define VK_F1 0x70
#define VK_F2 0x71
#define VK_F3 0x72
#define VK_F4 0x73
#define VK_F5 0x74
#define VK_F6 0x75
#define VK_F7 0x76
#define VK_F8 0x77
#define VK_F9 0x78
#define VK_F10 0x79
#define VK_F11 0x7A
#define VK_F12 0x7B
#define VK_F24 0x87
#define VK_NUMLOCK 0x90
#define VK_SCROLL 0x91
#define VK_LSHIFT 0xA0
#define VK_RSHIFT 0xA1
#define VK_LCONTROL 0xA2
#define VK_RCONTROL 0xA3
#define VK_LMENU 0xA4
#define VK_RMENU 0xA5
#define VK_OEM_1 0xBA
#define VK_OEM_PLUS 0xBB
#define VK_OEM_COMMA 0xBC
#define VK_OEM_MINUS 0xBD
#define VK_OEM_PERIOD 0xBE
#define VK_OEM_2 0xBF
#define VK_OEM_3 0xC0
#define VK_OEM_4 0xDB
#define VK_OEM_5 0xDC
#define VK_OEM_6 0xDD
#define VK_OEM_7 0xDE
#define VK_OEM_102 0xE2
#define VK_PROCESSKEY 0xE5
#define VK_PACKET 0xE7
#define KF_EXTENDED 0x0100
#define KF_DLGMODE 0x0800
#define KF_MENUMODE 0x1000
#define KF_ALTDOWN 0x2000
#define KF_REPEAT 0x4000
#define KF_UP 0x8000
#define MAPVK_VK_TO_VSC 0
#define MAPVK_VSC_TO_VK 1
#define MAPVK_VK_TO_CHAR 2
#define MAPVK_VSC_TO_VK_EX 3
#define MAPVK_VK_TO_VSC_EX 4

// GetKeyState follows the messages the calling thread has retrieved (bit 15 down, bit 0 toggled);
// GetAsyncKeyState follows the input as it happens.
QKPLAT_API SHORT GetKeyState(int nVirtKey);
QKPLAT_API SHORT GetAsyncKeyState(int vKey);
QKPLAT_API BOOL GetKeyboardState(LPBYTE lpKeyState);
QKPLAT_API BOOL SetKeyboardState(LPBYTE lpKeyState);
// The keyboard is the US layout.
QKPLAT_API UINT MapVirtualKeyW(UINT uCode, UINT uMapType);
QKPLAT_API int GetKeyNameTextW(LONG lParam, LPWSTR lpString, int cchSize);

// Carets do not blink: a shown caret is drawn inverted into its window until hidden.
QKPLAT_API BOOL CreateCaret(HWND hWnd, HBITMAP hBitmap, int nWidth, int nHeight);
QKPLAT_API BOOL DestroyCaret(void);
QKPLAT_API BOOL ShowCaret(HWND hWnd);
QKPLAT_API BOOL HideCaret(HWND hWnd);
QKPLAT_API BOOL SetCaretPos(int X, int Y);
QKPLAT_API BOOL GetCaretPos(LPPOINT lpPoint);
QKPLAT_API UINT GetCaretBlinkTime(void);

// MessageBeep is declared with the system sounds (mm/winsound.h); tests count it (QkUi_TakeBeeps).

// ---- system metrics and parameters ----------------------------------------------------------------
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CYHSCROLL 3
#define SM_CYCAPTION 4
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXDLGFRAME 7
#define SM_CYDLGFRAME 8
#define SM_CYVTHUMB 9
#define SM_CXHTHUMB 10
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXCURSOR 13
#define SM_CYCURSOR 14
#define SM_CYMENU 15
#define SM_CXFULLSCREEN 16
#define SM_CYFULLSCREEN 17
#define SM_CYKANJIWINDOW 18
#define SM_MOUSEPRESENT 19
#define SM_CYVSCROLL 20
#define SM_CXHSCROLL 21
#define SM_DEBUG 22
#define SM_SWAPBUTTON 23
#define SM_CXMIN 28
#define SM_CYMIN 29
#define SM_CXSIZE 30
#define SM_CYSIZE 31
#define SM_CXFRAME 32
#define SM_CYFRAME 33
#define SM_CXMINTRACK 34
#define SM_CYMINTRACK 35
#define SM_CXDOUBLECLK 36
#define SM_CYDOUBLECLK 37
#define SM_CXICONSPACING 38
#define SM_CYICONSPACING 39
#define SM_MENUDROPALIGNMENT 40
#define SM_PENWINDOWS 41
#define SM_DBCSENABLED 42
#define SM_CMOUSEBUTTONS 43
#define SM_CXFIXEDFRAME SM_CXDLGFRAME
#define SM_CYFIXEDFRAME SM_CYDLGFRAME
#define SM_CXSIZEFRAME SM_CXFRAME
#define SM_CYSIZEFRAME SM_CYFRAME
#define SM_SECURE 44
#define SM_CXEDGE 45
#define SM_CYEDGE 46
#define SM_CXMINSPACING 47
#define SM_CYMINSPACING 48
#define SM_CXSMICON 49
#define SM_CYSMICON 50
#define SM_CYSMCAPTION 51
#define SM_CXSMSIZE 52
#define SM_CYSMSIZE 53
#define SM_CXMENUSIZE 54
#define SM_CYMENUSIZE 55
#define SM_ARRANGE 56
#define SM_CXMINIMIZED 57
#define SM_CYMINIMIZED 58
#define SM_CXMAXTRACK 59
#define SM_CYMAXTRACK 60
#define SM_CXMAXIMIZED 61
#define SM_CYMAXIMIZED 62
#define SM_NETWORK 63
#define SM_CLEANBOOT 67
#define SM_CXDRAG 68
#define SM_CYDRAG 69
#define SM_SHOWSOUNDS 70
#define SM_CXMENUCHECK 71
#define SM_CYMENUCHECK 72
#define SM_SLOWMACHINE 73
#define SM_MIDEASTENABLED 74
#define SM_MOUSEWHEELPRESENT 75
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79
#define SM_CMONITORS 80
#define SM_SAMEDISPLAYFORMAT 81
#define SM_IMMENABLED 82
#define SM_CXFOCUSBORDER 83
#define SM_CYFOCUSBORDER 84
#define SM_TABLETPC 86
#define SM_MEDIACENTER 87
#define SM_STARTER 88
#define SM_SERVERR2 89
#define SM_MOUSEHORIZONTALWHEELPRESENT 91
#define SM_CXPADDEDBORDER 92
#define SM_REMOTESESSION 0x1000
// One fixed table (the screen values follow the monitors); an unknown index gives 0.
QKPLAT_API int GetSystemMetrics(int nIndex);

#define SPI_GETICONTITLELOGFONT 0x001Fu
#define SPI_GETNONCLIENTMETRICS 0x0029u
#define SPI_GETWORKAREA 0x0030u
#define SPI_GETFONTSMOOTHING 0x004Au
#define SPI_GETWHEELSCROLLLINES 0x0068u
#define SPI_SETWHEELSCROLLLINES 0x0069u  // uiParam: lines (WHEEL_PAGESCROLL: a page); QkUi_ResetState: 3
#define WHEEL_PAGESCROLL 0xFFFFFFFFu
#define SPI_GETWHEELSCROLLCHARS 0x006Cu
#define SPI_GETFONTSMOOTHINGTYPE 0x200Au
#define FE_FONTSMOOTHINGSTANDARD 0x0001u
#define FE_FONTSMOOTHINGCLEARTYPE 0x0002u
struct NONCLIENTMETRICSW {
  UINT cbSize;
  int iBorderWidth;
  int iScrollWidth;
  int iScrollHeight;
  int iCaptionWidth;
  int iCaptionHeight;
  LOGFONTW lfCaptionFont;
  int iSmCaptionWidth;
  int iSmCaptionHeight;
  LOGFONTW lfSmCaptionFont;
  int iMenuWidth;
  int iMenuHeight;
  LOGFONTW lfMenuFont;
  LOGFONTW lfStatusFont;
  LOGFONTW lfMessageFont;
  int iPaddedBorderWidth;
};
typedef NONCLIENTMETRICSW* LPNONCLIENTMETRICSW;
static_assert(sizeof(NONCLIENTMETRICSW) == 504);
QK_CHECK_OFFSET(NONCLIENTMETRICSW, lfCaptionFont, 24);
QK_CHECK_OFFSET(NONCLIENTMETRICSW, lfMenuFont, 224);
QK_CHECK_OFFSET(NONCLIENTMETRICSW, iPaddedBorderWidth, 500);
// Reads only: WORKAREA, NONCLIENTMETRICS (cbSize 504, or 500 without the padded border) and
// ICONTITLELOGFONT with the bundled face, FONTSMOOTHING (on), FONTSMOOTHINGTYPE (standard),
// WHEELSCROLLLINES and WHEELSCROLLCHARS (3). Anything else: FALSE and ERROR_INVALID_PARAMETER.
QKPLAT_API BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);

// Changes system colours (a test's scheme): the colour brushes follow, every top-level window
// gets WM_SYSCOLORCHANGE and is redrawn.
QKPLAT_API BOOL SetSysColors(int cElements, const INT* lpaElements, const COLORREF* lpaRgbValues);

// Stored only.
QKPLAT_API BOOL SetProcessDefaultLayout(DWORD dwDefaultLayout);
QKPLAT_API BOOL GetProcessDefaultLayout(DWORD* pdwDefaultLayout);

// ---- monitors ------------------------------------------------------------------------------------------
#define MONITOR_DEFAULTTONULL 0x00000000u
#define MONITOR_DEFAULTTOPRIMARY 0x00000001u
#define MONITOR_DEFAULTTONEAREST 0x00000002u
#define MONITORINFOF_PRIMARY 0x00000001u
typedef BOOL(CALLBACK* MONITORENUMPROC)(HMONITOR, HDC, LPRECT, LPARAM);
QKPLAT_API HMONITOR MonitorFromPoint(POINT pt, DWORD dwFlags);
QKPLAT_API HMONITOR MonitorFromRect(const RECT* lprc, DWORD dwFlags);  // the largest intersection
QKPLAT_API HMONITOR MonitorFromWindow(HWND hwnd, DWORD dwFlags);
QKPLAT_API BOOL GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi);  // MONITORINFO or MONITORINFOEXW
QKPLAT_API BOOL EnumDisplayMonitors(HDC hdc, const RECT* lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData);

// ---- clipboard (this process only) ----------------------------------------------------------------------
#define CF_TEXT 1u
#define CF_BITMAP 2u
#define CF_OEMTEXT 7u
#define CF_DIB 8u
#define CF_UNICODETEXT 13u
#define CF_HDROP 15u
#define CF_LOCALE 16u
#define CF_DIBV5 17u
// SetClipboardData takes ownership of a GlobalAlloc block (freed when the clipboard is emptied).
// CF_TEXT and CF_UNICODETEXT stand in for each other (Windows-1252). EmptyClipboard sends
// WM_DESTROYCLIPBOARD to the previous owner. RegisterClipboardFormatW shares the table of
// RegisterWindowMessageW.
QKPLAT_API BOOL OpenClipboard(HWND hWndNewOwner);
QKPLAT_API BOOL CloseClipboard(void);
QKPLAT_API BOOL EmptyClipboard(void);
QKPLAT_API HANDLE SetClipboardData(UINT uFormat, HANDLE hMem);
QKPLAT_API HANDLE GetClipboardData(UINT uFormat);
QKPLAT_API BOOL IsClipboardFormatAvailable(UINT format);
QKPLAT_API UINT EnumClipboardFormats(UINT format);
QKPLAT_API int CountClipboardFormats(void);
QKPLAT_API UINT RegisterClipboardFormatW(LPCWSTR lpszFormat);
QKPLAT_API HWND GetClipboardOwner(void);
QKPLAT_API HWND GetOpenClipboardWindow(void);
