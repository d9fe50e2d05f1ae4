// The common controls: their initialisation, window subclassing with reference data, image lists
// (with drag images), the tooltip control, the toolbar and the tab control. The controls draw the
// classic look; each keeps its drawing in one function so that another look can stand beside it.
#pragma once
#include "platform/ui/user/windlg.h"
#include "platform/ui/user/winimage.h"
#include "platform/ui/user/winuser.h"

// ---- initialisation -----------------------------------------------------------------------------------
struct INITCOMMONCONTROLSEX {
  DWORD dwSize;  // sizeof(INITCOMMONCONTROLSEX)
  DWORD dwICC;   // ICC_ bits
};
typedef INITCOMMONCONTROLSEX* LPINITCOMMONCONTROLSEX;
static_assert(sizeof(INITCOMMONCONTROLSEX) == 8);

#define ICC_LISTVIEW_CLASSES 0x00000001u
#define ICC_TREEVIEW_CLASSES 0x00000002u
#define ICC_BAR_CLASSES 0x00000004u
#define ICC_TAB_CLASSES 0x00000008u
#define ICC_UPDOWN_CLASS 0x00000010u
#define ICC_PROGRESS_CLASS 0x00000020u
#define ICC_HOTKEY_CLASS 0x00000040u
#define ICC_ANIMATE_CLASS 0x00000080u
#define ICC_WIN95_CLASSES 0x000000FFu
#define ICC_DATE_CLASSES 0x00000100u
#define ICC_USEREX_CLASSES 0x00000200u
#define ICC_COOL_CLASSES 0x00000400u
#define ICC_INTERNET_CLASSES 0x00000800u
#define ICC_PAGESCROLLER_CLASS 0x00001000u
#define ICC_NATIVEFNTCTL_CLASS 0x00002000u
#define ICC_STANDARD_CLASSES 0x00004000u
#define ICC_LINK_CLASS 0x00008000u

// Registers the control classes of this module ("ToolbarWindow32", "tooltips_class32",
// "SysTabControl32", "msctls_trackbar32", "SysHeader32", "SysListView32"). FALSE for a wrong
// dwSize or unknown ICC_ bits (and when a test made the next call fail); the classes stay
// registered once a call succeeded.
QKPLAT_API BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);
QKPLAT_API void InitCommonControls(void);

// ---- window subclassing ------------------------------------------------------------------------------
// A window's subclass procedures run newest first; each passes a message on with DefSubclassProc,
// the last one reaches the window's own procedure. A procedure is known by (procedure, id); a
// second SetWindowSubclass of the pair replaces its reference data. The subclasses are removed
// when the window is destroyed (after WM_NCDESTROY went through them). All calls belong to the
// window's thread.
typedef LRESULT(CALLBACK* SUBCLASSPROC)(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, UINT_PTR uIdSubclass,
                                        DWORD_PTR dwRefData);
QKPLAT_API BOOL SetWindowSubclass(HWND hWnd, SUBCLASSPROC pfnSubclass, UINT_PTR uIdSubclass, DWORD_PTR dwRefData);
QKPLAT_API BOOL GetWindowSubclass(HWND hWnd, SUBCLASSPROC pfnSubclass, UINT_PTR uIdSubclass, DWORD_PTR* pdwRefData);
QKPLAT_API BOOL RemoveWindowSubclass(HWND hWnd, SUBCLASSPROC pfnSubclass, UINT_PTR uIdSubclass);
QKPLAT_API LRESULT DefSubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

// ---- common notification codes and control styles -----------------------------------------------------
#define NM_FIRST (0u - 0u)
#define NM_OUTOFMEMORY (NM_FIRST - 1u)
#define NM_CLICK (NM_FIRST - 2u)
#define NM_DBLCLK (NM_FIRST - 3u)
#define NM_RETURN (NM_FIRST - 4u)
#define NM_RCLICK (NM_FIRST - 5u)
#define NM_RDBLCLK (NM_FIRST - 6u)
#define NM_SETFOCUS (NM_FIRST - 7u)
#define NM_KILLFOCUS (NM_FIRST - 8u)
#define NM_CUSTOMDRAW (NM_FIRST - 12u)
#define NM_HOVER (NM_FIRST - 13u)
#define NM_KEYDOWN (NM_FIRST - 15u)

// NM_KEYDOWN: a key pressed in a control, told to its parent.
struct NMKEY {
  NMHDR hdr;
  UINT nVKey;
  UINT uFlags;  // the key message's repeat count, scan code and flags
};
typedef NMKEY* LPNMKEY;
static_assert(sizeof(NMKEY) == 32);

// Custom drawing: the record a control sends with NM_CUSTOMDRAW, its stages and the owner's answers.
typedef struct tagNMCUSTOMDRAWINFO {
  NMHDR hdr;
  DWORD dwDrawStage;
  HDC hdc;
  RECT rc;
  DWORD_PTR dwItemSpec;
  UINT uItemState;
  LPARAM lItemlParam;
} NMCUSTOMDRAW, *LPNMCUSTOMDRAW;
static_assert(sizeof(NMCUSTOMDRAW) == 80, "the record of the 64-bit system");
#define CDDS_PREPAINT 0x00000001u
#define CDDS_POSTPAINT 0x00000002u
#define CDDS_PREERASE 0x00000003u
#define CDDS_POSTERASE 0x00000004u
#define CDDS_ITEM 0x00010000u
#define CDRF_DODEFAULT 0x00000000u
#define CDRF_NEWFONT 0x00000002u
#define CDRF_SKIPDEFAULT 0x00000004u
#define CDRF_NOTIFYPOSTPAINT 0x00000010u
#define CDRF_NOTIFYITEMDRAW 0x00000020u
#define CDRF_NOTIFYPOSTERASE 0x00000040u

#define CCS_TOP 0x00000001u
#define CCS_NOMOVEY 0x00000002u
#define CCS_BOTTOM 0x00000003u
#define CCS_NORESIZE 0x00000004u
#define CCS_NOPARENTALIGN 0x00000008u
#define CCS_ADJUSTABLE 0x00000020u
#define CCS_NODIVIDER 0x00000040u
#define CCS_VERT 0x00000080u

#define CLR_NONE 0xFFFFFFFFu
#define CLR_DEFAULT 0xFF000000u

// ---- image lists ---------------------------------------------------------------------------------------
// A list of images of one size, each with an optional mask (ILC_MASK). Images are kept at 32 bits
// per pixel whatever colour flag the list was made with; ILC_COLOR32 lists keep the alpha channel
// and draw blended by it when an image has one. Handles are distinct from every other handle.
QK_DECLARE_HANDLE(HIMAGELIST);

#define ILC_MASK 0x00000001u
#define ILC_COLOR 0x00000000u
#define ILC_COLORDDB 0x000000FEu
#define ILC_COLOR4 0x00000004u
#define ILC_COLOR8 0x00000008u
#define ILC_COLOR16 0x00000010u
#define ILC_COLOR24 0x00000018u
#define ILC_COLOR32 0x00000020u
#define ILC_PALETTE 0x00000800u
#define ILC_MIRROR 0x00002000u

#define ILD_NORMAL 0x00000000u
#define ILD_TRANSPARENT 0x00000001u
#define ILD_BLEND25 0x00000002u
#define ILD_FOCUS ILD_BLEND25
#define ILD_BLEND50 0x00000004u
#define ILD_SELECTED ILD_BLEND50
#define ILD_BLEND ILD_BLEND50
#define ILD_MASK 0x00000010u
#define ILD_IMAGE 0x00000020u
#define ILD_ROP 0x00000040u
#define ILD_OVERLAYMASK 0x00000F00u
#define ILD_PRESERVEALPHA 0x00001000u
#define ILD_SCALE 0x00002000u
#define ILD_DPISCALE 0x00004000u

struct IMAGEINFO {
  HBITMAP hbmImage;  // the list's image strip (owned by the list)
  HBITMAP hbmMask;   // its mask strip, null without ILC_MASK
  int Unused1;
  int Unused2;
  RECT rcImage;      // the image's place in the strips
};
static_assert(sizeof(IMAGEINFO) == 40);

struct IMAGELISTDRAWPARAMS {
  DWORD cbSize;  // at least IMAGELISTDRAWPARAMS_V3_SIZE
  HIMAGELIST himl;
  int i;
  HDC hdcDst;
  int x;
  int y;
  int cx;  // 0: the image's width
  int cy;  // 0: the image's height
  int xBitmap;  // offset into the image
  int yBitmap;
  COLORREF rgbBk;
  COLORREF rgbFg;
  UINT fStyle;
  DWORD dwRop;
  DWORD fState;
  DWORD Frame;
  COLORREF crEffect;
};
typedef IMAGELISTDRAWPARAMS* LPIMAGELISTDRAWPARAMS;
#define IMAGELISTDRAWPARAMS_V3_SIZE 72u
static_assert(sizeof(IMAGELISTDRAWPARAMS) == 88);
QK_CHECK_OFFSET(IMAGELISTDRAWPARAMS, hdcDst, 24);
QK_CHECK_OFFSET(IMAGELISTDRAWPARAMS, rgbBk, 56);
QK_CHECK_OFFSET(IMAGELISTDRAWPARAMS, fState, 72);

// cx, cy > 0; cInitial and cGrow are capacity hints. Null when the sizes are bad.
QKPLAT_API HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int cInitial, int cGrow);
QKPLAT_API BOOL ImageList_Destroy(HIMAGELIST himl);
// Appends width / cx images cut from the bitmap (its left part; the bitmap must not be narrower
// than one image); hbmMask (monochrome or colour: white is transparent) may be null. The index of
// the first new image, or -1.
QKPLAT_API int ImageList_Add(HIMAGELIST himl, HBITMAP hbmImage, HBITMAP hbmMask);
// As ImageList_Add, with the mask made from a colour key: pixels of crMask become transparent
// (and black in the image). Lists without ILC_MASK keep the pixels as they are.
QKPLAT_API int ImageList_AddMasked(HIMAGELIST himl, HBITMAP hbmImage, COLORREF crMask);
// Removes image i, or every image with i = -1.
QKPLAT_API BOOL ImageList_Remove(HIMAGELIST himl, int i);
QKPLAT_API HIMAGELIST ImageList_Duplicate(HIMAGELIST himl);
QKPLAT_API int ImageList_GetImageCount(HIMAGELIST himl);
QKPLAT_API BOOL ImageList_SetImageCount(HIMAGELIST himl, UINT uNewCount);
QKPLAT_API BOOL ImageList_GetIconSize(HIMAGELIST himl, int* cx, int* cy);
// Changes the image size and removes every image.
QKPLAT_API BOOL ImageList_SetIconSize(HIMAGELIST himl, int cx, int cy);
QKPLAT_API BOOL ImageList_GetImageInfo(HIMAGELIST himl, int i, IMAGEINFO* pImageInfo);
// The background colour that ILD_NORMAL fills the transparent part with (CLR_NONE: drawn
// transparently, the default); the previous one.
QKPLAT_API COLORREF ImageList_SetBkColor(HIMAGELIST himl, COLORREF clrBk);
QKPLAT_API COLORREF ImageList_GetBkColor(HIMAGELIST himl);
// Drawing. Masked lists draw transparently with ILD_TRANSPARENT, or with ILD_NORMAL while the
// background colour is CLR_NONE, else on that colour; ILD_BLEND25 and ILD_BLEND50 mix 25 or 50
// percent of the foreground colour into the image (CLR_DEFAULT: COLOR_HIGHLIGHT; CLR_NONE: the
// destination); ILD_MASK draws the mask alone; ILD_ROP draws the image (or with ILD_MASK the
// mask) with the raster operation dwRop. Monochrome sources follow the DC's text and background
// colours as BitBlt does.
QKPLAT_API BOOL ImageList_Draw(HIMAGELIST himl, int i, HDC hdcDst, int x, int y, UINT fStyle);
QKPLAT_API BOOL ImageList_DrawEx(HIMAGELIST himl, int i, HDC hdcDst, int x, int y, int dx, int dy, COLORREF rgbBk,
                                 COLORREF rgbFg, UINT fStyle);
QKPLAT_API BOOL ImageList_DrawIndirect(IMAGELISTDRAWPARAMS* pimldp);
// A list of cx-wide images cut from a bitmap resource (LoadImageW with IMAGE_BITMAP and uFlags),
// masked by crMask unless it is CLR_NONE.
QKPLAT_API HIMAGELIST ImageList_LoadImageW(HINSTANCE hi, LPCWSTR lpbmp, int cx, int cGrow, COLORREF crMask, UINT uType,
                                           UINT uFlags);

// Drag images: one per process. BeginDrag copies an image; DragEnter shows it over the screen at
// (x, y) in window coordinates of hwndLock (the screen with null) minus the hot spot; DragMove
// moves it; DragLeave and DragShowNolock(FALSE) take it away, and the screen shows again exactly
// what it showed beneath it; EndDrag forgets it.
QKPLAT_API BOOL ImageList_BeginDrag(HIMAGELIST himlTrack, int iTrack, int dxHotspot, int dyHotspot);
QKPLAT_API BOOL ImageList_DragEnter(HWND hwndLock, int x, int y);
QKPLAT_API BOOL ImageList_DragMove(int x, int y);
QKPLAT_API BOOL ImageList_DragLeave(HWND hwndLock);
QKPLAT_API BOOL ImageList_DragShowNolock(BOOL fShow);
QKPLAT_API void ImageList_EndDrag(void);

// ---- tooltip control ("tooltips_class32") -----------------------------------------------------------
#define TOOLTIPS_CLASSW u"tooltips_class32"

#define TTS_ALWAYSTIP 0x01u
#define TTS_NOPREFIX 0x02u
#define TTS_NOANIMATE 0x10u
#define TTS_NOFADE 0x20u
#define TTS_BALLOON 0x40u

#define TTF_IDISHWND 0x0001u
#define TTF_CENTERTIP 0x0002u
#define TTF_RTLREADING 0x0004u
#define TTF_SUBCLASS 0x0010u
#define TTF_TRACK 0x0020u
#define TTF_ABSOLUTE 0x0080u
#define TTF_TRANSPARENT 0x0100u
#define TTF_PARSELINKS 0x1000u
#define TTF_DI_SETITEM 0x8000u

#define TTDT_AUTOMATIC 0
#define TTDT_RESHOW 1
#define TTDT_AUTOPOP 2
#define TTDT_INITIAL 3

#define LPSTR_TEXTCALLBACKW ((LPWSTR)(LONG_PTR)-1)

struct TTTOOLINFOW {
  UINT cbSize;  // TTTOOLINFOW_V1_SIZE or more
  UINT uFlags;
  HWND hwnd;
  UINT_PTR uId;
  RECT rect;
  HINSTANCE hinst;
  LPWSTR lpszText;  // text, LPSTR_TEXTCALLBACKW or a string resource number of hinst
  LPARAM lParam;
  void* lpReserved;
};
typedef TTTOOLINFOW TOOLINFOW;
typedef TTTOOLINFOW* LPTTTOOLINFOW;
typedef TTTOOLINFOW* LPTOOLINFOW;
#define TTTOOLINFOW_V1_SIZE 56u
#define TTTOOLINFOW_V2_SIZE 64u
static_assert(sizeof(TTTOOLINFOW) == 72);
QK_CHECK_OFFSET(TTTOOLINFOW, rect, 24);
QK_CHECK_OFFSET(TTTOOLINFOW, lpszText, 48);
QK_CHECK_OFFSET(TTTOOLINFOW, lParam, 56);

#define TTM_ACTIVATE (WM_USER + 1)
#define TTM_SETDELAYTIME (WM_USER + 3)
#define TTM_RELAYEVENT (WM_USER + 7)
#define TTM_GETTOOLCOUNT (WM_USER + 13)
#define TTM_TRACKACTIVATE (WM_USER + 17)
#define TTM_TRACKPOSITION (WM_USER + 18)
#define TTM_GETDELAYTIME (WM_USER + 21)
#define TTM_SETMAXTIPWIDTH (WM_USER + 24)
#define TTM_GETMAXTIPWIDTH (WM_USER + 25)
#define TTM_POP (WM_USER + 28)
#define TTM_UPDATE (WM_USER + 29)
#define TTM_ADDTOOLW (WM_USER + 50)
#define TTM_DELTOOLW (WM_USER + 51)
#define TTM_NEWTOOLRECTW (WM_USER + 52)
#define TTM_GETTOOLINFOW (WM_USER + 53)
#define TTM_SETTOOLINFOW (WM_USER + 54)
#define TTM_HITTESTW (WM_USER + 55)
#define TTM_GETTEXTW (WM_USER + 56)
#define TTM_UPDATETIPTEXTW (WM_USER + 57)
#define TTM_GETCURRENTTOOLW (WM_USER + 59)

#define TTN_FIRST (0u - 520u)
#define TTN_SHOW (TTN_FIRST - 1u)
#define TTN_POP (TTN_FIRST - 2u)
#define TTN_GETDISPINFOW (TTN_FIRST - 10u)
#define TTN_NEEDTEXTW TTN_GETDISPINFOW

// TTN_GETDISPINFOW: the tool's window fills lpszText (a pointer, or a string resource number of
// hinst) or szText; with TTF_DI_SETITEM in uFlags the tooltip keeps the answer as the tool's text.
struct NMTTDISPINFOW {
  NMHDR hdr;  // idFrom: the tool's uId
  LPWSTR lpszText;
  WCHAR szText[80];
  HINSTANCE hinst;
  int uFlags;
  LPARAM lParam;
};
typedef NMTTDISPINFOW* LPNMTTDISPINFOW;
static_assert(sizeof(NMTTDISPINFOW) == 216);
QK_CHECK_OFFSET(NMTTDISPINFOW, szText, 32);
QK_CHECK_OFFSET(NMTTDISPINFOW, hinst, 192);
QK_CHECK_OFFSET(NMTTDISPINFOW, lParam, 208);

struct TTHITTESTINFOW {
  HWND hwnd;
  POINT pt;
  TTTOOLINFOW ti;
};
typedef TTHITTESTINFOW* LPTTHITTESTINFOW;

// ---- toolbar ("ToolbarWindow32") -------------------------------------------------------------------------
#define TOOLBARCLASSNAMEW u"ToolbarWindow32"

// The colours of a toolbar's 3-D edges (CCM_SETCOLORSCHEME, CCM_GETCOLORSCHEME); CLR_DEFAULT: the
// system's. The toolbar keeps them; its drawing does not use them.
struct COLORSCHEME {
  DWORD dwSize;
  COLORREF clrBtnHighlight;
  COLORREF clrBtnShadow;
};
typedef COLORSCHEME* LPCOLORSCHEME;
static_assert(sizeof(COLORSCHEME) == 12);
#define CCM_FIRST 0x2000u
#define CCM_SETCOLORSCHEME (CCM_FIRST + 2u)  // lParam: COLORSCHEME* (dwSize at least 12)
#define CCM_GETCOLORSCHEME (CCM_FIRST + 3u)  // lParam: COLORSCHEME*; TRUE
#define TB_SETCOLORSCHEME CCM_SETCOLORSCHEME
#define TB_GETCOLORSCHEME CCM_GETCOLORSCHEME

// The custom-draw record of a toolbar.
struct NMTBCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  HBRUSH hbrMonoDither;
  HBRUSH hbrLines;
  HPEN hpenLines;
  COLORREF clrText;
  COLORREF clrMark;
  COLORREF clrTextHighlight;
  COLORREF clrBtnFace;
  COLORREF clrBtnHighlight;
  COLORREF clrHighlightHotTrack;
  RECT rcText;
  int nStringBkMode;
  int nHLStringBkMode;
  int iListGap;
};
typedef NMTBCUSTOMDRAW* LPNMTBCUSTOMDRAW;
static_assert(sizeof(NMTBCUSTOMDRAW) == 160);
QK_CHECK_OFFSET(NMTBCUSTOMDRAW, clrText, 104);
QK_CHECK_OFFSET(NMTBCUSTOMDRAW, rcText, 128);

// Window styles (beside CCS_).
#define TBSTYLE_TOOLTIPS 0x0100u
#define TBSTYLE_WRAPABLE 0x0200u
#define TBSTYLE_ALTDRAG 0x0400u
#define TBSTYLE_FLAT 0x0800u
#define TBSTYLE_LIST 0x1000u
#define TBSTYLE_CUSTOMERASE 0x2000u
#define TBSTYLE_REGISTERDROP 0x4000u
#define TBSTYLE_TRANSPARENT 0x8000u
// Extended styles (TB_SETEXTENDEDSTYLE).
#define TBSTYLE_EX_DRAWDDARROWS 0x00000001u
#define TBSTYLE_EX_MIXEDBUTTONS 0x00000008u
#define TBSTYLE_EX_HIDECLIPPEDBUTTONS 0x00000010u
#define TBSTYLE_EX_DOUBLEBUFFER 0x00000080u

// Button styles.
#define BTNS_BUTTON 0x00u
#define BTNS_SEP 0x01u
#define BTNS_CHECK 0x02u
#define BTNS_GROUP 0x04u
#define BTNS_CHECKGROUP (BTNS_GROUP | BTNS_CHECK)
#define BTNS_DROPDOWN 0x08u
#define BTNS_AUTOSIZE 0x10u
#define BTNS_NOPREFIX 0x20u
#define BTNS_SHOWTEXT 0x40u
#define BTNS_WHOLEDROPDOWN 0x80u
#define TBSTYLE_BUTTON BTNS_BUTTON
#define TBSTYLE_SEP BTNS_SEP
#define TBSTYLE_CHECK BTNS_CHECK
#define TBSTYLE_GROUP BTNS_GROUP
#define TBSTYLE_CHECKGROUP BTNS_CHECKGROUP
#define TBSTYLE_DROPDOWN BTNS_DROPDOWN
#define TBSTYLE_AUTOSIZE BTNS_AUTOSIZE
#define TBSTYLE_NOPREFIX BTNS_NOPREFIX

// Button states.
#define TBSTATE_CHECKED 0x01u
#define TBSTATE_PRESSED 0x02u
#define TBSTATE_ENABLED 0x04u
#define TBSTATE_HIDDEN 0x08u
#define TBSTATE_INDETERMINATE 0x10u
#define TBSTATE_WRAP 0x20u
#define TBSTATE_ELLIPSES 0x40u
#define TBSTATE_MARKED 0x80u

struct TBBUTTON {
  int iBitmap;  // image index in the lists
  int idCommand;
  BYTE fsState;
  BYTE fsStyle;
  BYTE bReserved[6];
  DWORD_PTR dwData;
  INT_PTR iString;  // a string of the toolbar's list, or a text pointer
};
typedef TBBUTTON* LPTBBUTTON;
typedef const TBBUTTON* LPCTBBUTTON;
static_assert(sizeof(TBBUTTON) == 32);
QK_CHECK_OFFSET(TBBUTTON, fsState, 8);
QK_CHECK_OFFSET(TBBUTTON, dwData, 16);
QK_CHECK_OFFSET(TBBUTTON, iString, 24);

#define TB_ENABLEBUTTON (WM_USER + 1)
#define TB_CHECKBUTTON (WM_USER + 2)
#define TB_PRESSBUTTON (WM_USER + 3)
#define TB_HIDEBUTTON (WM_USER + 4)
#define TB_INDETERMINATE (WM_USER + 5)
#define TB_ISBUTTONENABLED (WM_USER + 9)
#define TB_ISBUTTONCHECKED (WM_USER + 10)
#define TB_ISBUTTONPRESSED (WM_USER + 11)
#define TB_ISBUTTONHIDDEN (WM_USER + 12)
#define TB_ISBUTTONINDETERMINATE (WM_USER + 13)
#define TB_SETSTATE (WM_USER + 17)
#define TB_GETSTATE (WM_USER + 18)
#define TB_DELETEBUTTON (WM_USER + 22)
#define TB_GETBUTTON (WM_USER + 23)
#define TB_BUTTONCOUNT (WM_USER + 24)
#define TB_COMMANDTOINDEX (WM_USER + 25)
#define TB_GETITEMRECT (WM_USER + 29)
#define TB_BUTTONSTRUCTSIZE (WM_USER + 30)
#define TB_SETBUTTONSIZE (WM_USER + 31)
#define TB_SETBITMAPSIZE (WM_USER + 32)
#define TB_AUTOSIZE (WM_USER + 33)
#define TB_GETTOOLTIPS (WM_USER + 35)
#define TB_SETTOOLTIPS (WM_USER + 36)
#define TB_SETPARENT (WM_USER + 37)
#define TB_SETIMAGELIST (WM_USER + 48)
#define TB_GETIMAGELIST (WM_USER + 49)
#define TB_GETRECT (WM_USER + 51)
#define TB_SETHOTIMAGELIST (WM_USER + 52)
#define TB_GETHOTIMAGELIST (WM_USER + 53)
#define TB_SETDISABLEDIMAGELIST (WM_USER + 54)
#define TB_GETDISABLEDIMAGELIST (WM_USER + 55)
#define TB_GETBUTTONSIZE (WM_USER + 58)
#define TB_SETMAXTEXTROWS (WM_USER + 60)
#define TB_GETTEXTROWS (WM_USER + 61)
#define TB_INSERTBUTTONW (WM_USER + 67)
#define TB_ADDBUTTONSW (WM_USER + 68)
#define TB_HITTEST (WM_USER + 69)
#define TB_GETHOTITEM (WM_USER + 71)
#define TB_GETBUTTONTEXTW (WM_USER + 75)
#define TB_ADDSTRINGW (WM_USER + 77)
#define TB_SETHOTITEM (WM_USER + 72)
#define TB_SETEXTENDEDSTYLE (WM_USER + 84)
#define TB_GETEXTENDEDSTYLE (WM_USER + 85)
#define TB_GETSTRINGW (WM_USER + 91)

#define TBN_FIRST (0u - 700u)
#define TBN_DROPDOWN (TBN_FIRST - 10u)
#define TBN_HOTITEMCHANGE (TBN_FIRST - 13u)

// TBN_DROPDOWN's answers.
#define TBDDRET_DEFAULT 0
#define TBDDRET_NODEFAULT 1
#define TBDDRET_TREATPRESSED 2

struct NMTOOLBARW {
  NMHDR hdr;
  int iItem;  // TBN_DROPDOWN: the button's command id
  TBBUTTON tbButton;
  int cchText;
  LPWSTR pszText;
  RECT rcButton;  // client coordinates of the toolbar
};
typedef NMTOOLBARW* LPNMTOOLBARW;
static_assert(sizeof(NMTOOLBARW) == 96);
QK_CHECK_OFFSET(NMTOOLBARW, tbButton, 32);
QK_CHECK_OFFSET(NMTOOLBARW, rcButton, 80);

// ---- tab control ("SysTabControl32") ---------------------------------------------------------------------
#define WC_TABCONTROLW u"SysTabControl32"

#define TCS_TABS 0x0000u
#define TCS_SINGLELINE 0x0000u
#define TCS_BUTTONS 0x0100u
#define TCS_FOCUSNEVER 0x8000u

#define TCIF_TEXT 0x0001u
#define TCIF_IMAGE 0x0002u
#define TCIF_PARAM 0x0008u
#define TCIF_STATE 0x0010u

#define TCIS_BUTTONPRESSED 0x0001u
#define TCIS_HIGHLIGHTED 0x0002u

struct TCITEMW {
  UINT mask;  // TCIF_
  DWORD dwState;
  DWORD dwStateMask;
  LPWSTR pszText;
  int cchTextMax;  // TCM_GETITEMW: the size of pszText's buffer
  int iImage;
  LPARAM lParam;
};
typedef TCITEMW* LPTCITEMW;
static_assert(sizeof(TCITEMW) == 40);
QK_CHECK_OFFSET(TCITEMW, pszText, 16);
QK_CHECK_OFFSET(TCITEMW, lParam, 32);

#define TCHT_NOWHERE 0x0001u
#define TCHT_ONITEMICON 0x0002u
#define TCHT_ONITEMLABEL 0x0004u
#define TCHT_ONITEM (TCHT_ONITEMICON | TCHT_ONITEMLABEL)

struct TCHITTESTINFO {
  POINT pt;
  UINT flags;
};
typedef TCHITTESTINFO* LPTCHITTESTINFO;

#define TCM_FIRST 0x1300u
#define TCM_GETIMAGELIST (TCM_FIRST + 2)
#define TCM_SETIMAGELIST (TCM_FIRST + 3)
#define TCM_GETITEMCOUNT (TCM_FIRST + 4)
#define TCM_DELETEITEM (TCM_FIRST + 8)
#define TCM_DELETEALLITEMS (TCM_FIRST + 9)
#define TCM_GETITEMRECT (TCM_FIRST + 10)
#define TCM_GETCURSEL (TCM_FIRST + 11)
#define TCM_SETCURSEL (TCM_FIRST + 12)
#define TCM_HITTEST (TCM_FIRST + 13)
#define TCM_ADJUSTRECT (TCM_FIRST + 40)
#define TCM_GETCURFOCUS (TCM_FIRST + 47)
#define TCM_SETCURFOCUS (TCM_FIRST + 48)
#define TCM_GETITEMW (TCM_FIRST + 60)
#define TCM_SETITEMW (TCM_FIRST + 61)
#define TCM_INSERTITEMW (TCM_FIRST + 62)

#define TCN_FIRST (0u - 550u)
#define TCN_KEYDOWN (TCN_FIRST - 0u)
#define TCN_SELCHANGE (TCN_FIRST - 1u)
#define TCN_SELCHANGING (TCN_FIRST - 2u)

// ---- trackbar ("msctls_trackbar32") ------------------------------------------------------------------------
// Horizontal only. Input moves the thumb itself (arrows, Page Up/Down, Home/End, a click on the
// channel pages toward the click, the thumb drags) and then tells the parent with WM_HSCROLL,
// wParam = MAKEWPARAM(code, position for TB_THUMBTRACK and TB_THUMBPOSITION), lParam = the trackbar;
// each key or click ends with TB_ENDTRACK.
#define TRACKBAR_CLASSW u"msctls_trackbar32"
#define TBS_AUTOTICKS 0x0001u
#define TBS_HORZ 0x0000u
#define TBS_BOTTOM 0x0000u
#define TBS_NOTICKS 0x0010u

#define TBM_GETPOS (WM_USER + 0)
#define TBM_GETRANGEMIN (WM_USER + 1)
#define TBM_GETRANGEMAX (WM_USER + 2)
#define TBM_SETPOS (WM_USER + 5)      // wParam: redraw; lParam: the position (clamped)
#define TBM_SETRANGE (WM_USER + 6)    // lParam: MAKELONG(minimum, maximum)
#define TBM_SETRANGEMIN (WM_USER + 7)
#define TBM_SETRANGEMAX (WM_USER + 8)
#define TBM_SETTICFREQ (WM_USER + 20)
#define TBM_SETPAGESIZE (WM_USER + 21)  // the old size
#define TBM_GETPAGESIZE (WM_USER + 22)
#define TBM_SETLINESIZE (WM_USER + 23)  // the old size
#define TBM_GETLINESIZE (WM_USER + 24)

#define TB_LINEUP 0
#define TB_LINEDOWN 1
#define TB_PAGEUP 2
#define TB_PAGEDOWN 3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK 5
#define TB_TOP 6
#define TB_BOTTOM 7
#define TB_ENDTRACK 8

// ---- shell file information -------------------------------------------------------------------
struct SHFILEINFOW {
  HICON hIcon;
  int iIcon;
  DWORD dwAttributes;
  WCHAR szDisplayName[MAX_PATH];
  WCHAR szTypeName[80];
};
static_assert(sizeof(SHFILEINFOW) == 696);
#define SHGFI_LARGEICON 0x000000000u
#define SHGFI_SMALLICON 0x000000001u
#define SHGFI_OPENICON 0x000000002u
#define SHGFI_SHELLICONSIZE 0x000000004u
#define SHGFI_PIDL 0x000000008u
#define SHGFI_USEFILEATTRIBUTES 0x000000010u
#define SHGFI_ICON 0x000000100u
#define SHGFI_DISPLAYNAME 0x000000200u
#define SHGFI_TYPENAME 0x000000400u
#define SHGFI_ATTRIBUTES 0x000000800u
#define SHGFI_ICONLOCATION 0x000001000u
#define SHGFI_SYSICONINDEX 0x000004000u
// Icons of the system image lists (16 x 16 and 32 x 32, made at first use and kept for the process).
#define SHSYSICON_DOCUMENT 0
#define SHSYSICON_FOLDER 1
#define SHSYSICON_FOLDEROPEN 2
#define SHSYSICON_FIXEDDRIVE 3
#define SHSYSICON_CDDRIVE 4
#define SHSYSICON_NETDRIVE 5
#define SHSYSICON_REMOVABLE 6
#define SHSYSICON_RAMDRIVE 7
#define SHSYSICON_COUNT 8
// Information on a file, a folder or a drive root in system syntax (which must exist, unless
// SHGFI_USEFILEATTRIBUTES takes dwFileAttributes instead). SHGFI_DISPLAYNAME: the last name of the
// path; for a drive root the kind and the drive ("Local Disk (C:)"). SHGFI_TYPENAME: "File folder"
// for folders; for files the name of the extension's class under HKEY_CLASSES_ROOT (".ext" ->
// class -> its default value), else empty. SHGFI_SYSICONINDEX: iIcon is the SHSYSICON_* of the
// item (SHGFI_OPENICON: the open folder) and the result is the system image list (small with
// SHGFI_SMALLICON). Item-id lists (SHGFI_PIDL), SHGFI_ICON, SHGFI_ATTRIBUTES and
// SHGFI_ICONLOCATION are not kept here (hIcon null, no attributes, no location). Otherwise the
// result is 1, or 0 when the path is null or missing.
QKPLAT_API DWORD_PTR SHGetFileInfoW(LPCWSTR pszPath, DWORD dwFileAttributes, SHFILEINFOW* psfi, UINT cbFileInfo,
                                    UINT uFlags);
// ---- tree view ("SysTreeView32") ---------------------------------------------------------------------------
// A hierarchy of items, each with a label, a normal and a selected image, a child count and a
// parameter. Item handles are checked on every message: a stale handle fails cleanly.
// InitCommonControlsEx registers this class and "ComboBoxEx32" too.
#define WC_TREEVIEWW u"SysTreeView32"

struct _TREEITEM;
typedef _TREEITEM* HTREEITEM;
#define TVI_ROOT ((HTREEITEM)(ULONG_PTR)-0x10000)
#define TVI_FIRST ((HTREEITEM)(ULONG_PTR)-0x0FFFF)
#define TVI_LAST ((HTREEITEM)(ULONG_PTR)-0x0FFFE)
#define TVI_SORT ((HTREEITEM)(ULONG_PTR)-0x0FFFD)

#define TVS_HASBUTTONS 0x0001u
#define TVS_HASLINES 0x0002u
#define TVS_LINESATROOT 0x0004u
#define TVS_EDITLABELS 0x0008u
#define TVS_DISABLEDRAGDROP 0x0010u
#define TVS_SHOWSELALWAYS 0x0020u
#define TVS_RTLREADING 0x0040u
#define TVS_NOTOOLTIPS 0x0080u
#define TVS_CHECKBOXES 0x0100u
#define TVS_TRACKSELECT 0x0200u
#define TVS_SINGLEEXPAND 0x0400u
#define TVS_INFOTIP 0x0800u
#define TVS_FULLROWSELECT 0x1000u
#define TVS_NOSCROLL 0x2000u
#define TVS_NONEVENHEIGHT 0x4000u
#define TVS_NOHSCROLL 0x8000u

#define TVIF_TEXT 0x0001u
#define TVIF_IMAGE 0x0002u
#define TVIF_PARAM 0x0004u
#define TVIF_STATE 0x0008u
#define TVIF_HANDLE 0x0010u
#define TVIF_SELECTEDIMAGE 0x0020u
#define TVIF_CHILDREN 0x0040u
#define TVIF_INTEGRAL 0x0080u
#define TVIF_DI_SETITEM 0x1000u

#define TVIS_SELECTED 0x0002u
#define TVIS_CUT 0x0004u
#define TVIS_DROPHILITED 0x0008u
#define TVIS_BOLD 0x0010u
#define TVIS_EXPANDED 0x0020u
#define TVIS_EXPANDEDONCE 0x0040u
#define TVIS_EXPANDPARTIAL 0x0080u
#define TVIS_OVERLAYMASK 0x0F00u
#define TVIS_STATEIMAGEMASK 0xF000u
#define TVIS_USERMASK 0xF000u

#define I_CHILDRENCALLBACK (-1)
#define I_IMAGECALLBACK (-1)
#define I_IMAGENONE (-2)

struct TVITEMW {
  UINT mask;  // TVIF_*
  HTREEITEM hItem;
  UINT state;
  UINT stateMask;
  LPWSTR pszText;  // text, or LPSTR_TEXTCALLBACKW: asked with TVN_GETDISPINFOW
  int cchTextMax;
  int iImage;          // or I_IMAGECALLBACK
  int iSelectedImage;  // or I_IMAGECALLBACK
  int cChildren;       // 0, 1 or I_CHILDRENCALLBACK
  LPARAM lParam;
};
typedef TVITEMW* LPTVITEMW;
static_assert(sizeof(TVITEMW) == 56, "the record of the 64-bit system");
QK_CHECK_OFFSET(TVITEMW, pszText, 24);
QK_CHECK_OFFSET(TVITEMW, lParam, 48);

struct TVITEMEXW {
  UINT mask;
  HTREEITEM hItem;
  UINT state;
  UINT stateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  int iSelectedImage;
  int cChildren;
  LPARAM lParam;
  int iIntegral;  // TVIF_INTEGRAL: the item's height in item heights
  UINT uStateEx;
  HWND hwnd;
  int iExpandedImage;
  int iReserved;
};
typedef TVITEMEXW* LPTVITEMEXW;
static_assert(sizeof(TVITEMEXW) == 80, "the record of the 64-bit system");
QK_CHECK_OFFSET(TVITEMEXW, iIntegral, 56);
QK_CHECK_OFFSET(TVITEMEXW, hwnd, 64);

struct TVINSERTSTRUCTW {
  HTREEITEM hParent;       // TVI_ROOT or null: a root item
  HTREEITEM hInsertAfter;  // TVI_FIRST, TVI_LAST, TVI_SORT or a child of hParent
  union {
    TVITEMEXW itemex;
    TVITEMW item;
  };
};
typedef TVINSERTSTRUCTW* LPTVINSERTSTRUCTW;
static_assert(sizeof(TVINSERTSTRUCTW) == 96, "the record of the 64-bit system");
QK_CHECK_OFFSET(TVINSERTSTRUCTW, item, 16);

struct NMTREEVIEWW {
  NMHDR hdr;
  UINT action;  // TVC_* for selection changes, TVE_* for expansions
  TVITEMW itemOld;
  TVITEMW itemNew;
  POINT ptDrag;  // the drag start (client coordinates)
};
typedef NMTREEVIEWW* LPNMTREEVIEWW;
static_assert(sizeof(NMTREEVIEWW) == 152, "the record of the 64-bit system");
QK_CHECK_OFFSET(NMTREEVIEWW, itemOld, 32);
QK_CHECK_OFFSET(NMTREEVIEWW, itemNew, 88);
QK_CHECK_OFFSET(NMTREEVIEWW, ptDrag, 144);

struct NMTVDISPINFOW {
  NMHDR hdr;
  TVITEMW item;
};
typedef NMTVDISPINFOW* LPNMTVDISPINFOW;
static_assert(sizeof(NMTVDISPINFOW) == 80, "the record of the 64-bit system");

#pragma pack(push, 1)
struct NMTVKEYDOWN {
  NMHDR hdr;
  WORD wVKey;
  UINT flags;  // always 0
};
#pragma pack(pop)
typedef NMTVKEYDOWN* LPNMTVKEYDOWN;
static_assert(sizeof(NMTVKEYDOWN) == 30, "the packed record of the 64-bit system");

#ifndef CDDS_ITEMPREPAINT
#define CDDS_ITEMPREPAINT (CDDS_ITEM | CDDS_PREPAINT)
#define CDDS_ITEMPOSTPAINT (CDDS_ITEM | CDDS_POSTPAINT)
#endif
#ifndef CDIS_SELECTED
#define CDIS_SELECTED 0x0001u
#define CDIS_GRAYED 0x0002u
#define CDIS_DISABLED 0x0004u
#define CDIS_CHECKED 0x0008u
#define CDIS_FOCUS 0x0010u
#define CDIS_DEFAULT 0x0020u
#define CDIS_HOT 0x0040u
#define CDIS_MARKED 0x0080u
#define CDIS_INDETERMINATE 0x0100u
#endif

// NM_CUSTOMDRAW of a tree: dwItemSpec is the item's handle; the owner may change the colours at
// CDDS_ITEMPREPAINT.
struct NMTVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  COLORREF clrText;
  COLORREF clrTextBk;
  int iLevel;  // 0 for root items
};
typedef NMTVCUSTOMDRAW* LPNMTVCUSTOMDRAW;
static_assert(sizeof(NMTVCUSTOMDRAW) == 96, "the record of the 64-bit system");

#define TVHT_NOWHERE 0x0001u
#define TVHT_ONITEMICON 0x0002u
#define TVHT_ONITEMLABEL 0x0004u
#define TVHT_ONITEMINDENT 0x0008u
#define TVHT_ONITEMBUTTON 0x0010u
#define TVHT_ONITEMRIGHT 0x0020u
#define TVHT_ONITEMSTATEICON 0x0040u
#define TVHT_ONITEM (TVHT_ONITEMICON | TVHT_ONITEMLABEL | TVHT_ONITEMSTATEICON)
#define TVHT_ABOVE 0x0100u
#define TVHT_BELOW 0x0200u
#define TVHT_TORIGHT 0x0400u
#define TVHT_TOLEFT 0x0800u

struct TVHITTESTINFO {
  POINT pt;  // client coordinates
  UINT flags;
  HTREEITEM hItem;
};
typedef TVHITTESTINFO* LPTVHITTESTINFO;
static_assert(sizeof(TVHITTESTINFO) == 24, "the record of the 64-bit system");

typedef int(CALLBACK* PFNTVCOMPARE)(LPARAM lParam1, LPARAM lParam2, LPARAM lParamSort);
struct TVSORTCB {
  HTREEITEM hParent;
  PFNTVCOMPARE lpfnCompare;
  LPARAM lParam;
};
typedef TVSORTCB* LPTVSORTCB;
static_assert(sizeof(TVSORTCB) == 24, "the record of the 64-bit system");

#define TV_FIRST 0x1100u
#define TVM_INSERTITEMW (TV_FIRST + 50)  // lParam: TVINSERTSTRUCTW*; the new item or null
#define TVM_DELETEITEM (TV_FIRST + 1)    // lParam: the item (TVI_ROOT or null: all)
#define TVM_EXPAND (TV_FIRST + 2)        // wParam: TVE_*, lParam: the item
#define TVM_GETITEMRECT (TV_FIRST + 4)   // wParam: TRUE for the label only; lParam: RECT* holding the item
#define TVM_GETCOUNT (TV_FIRST + 5)
#define TVM_GETINDENT (TV_FIRST + 6)
#define TVM_SETINDENT (TV_FIRST + 7)
#define TVM_GETIMAGELIST (TV_FIRST + 8)
#define TVM_SETIMAGELIST (TV_FIRST + 9)
#define TVM_GETNEXTITEM (TV_FIRST + 10)  // wParam: TVGN_*, lParam: the item
#define TVM_SELECTITEM (TV_FIRST + 11)   // wParam: TVGN_CARET, TVGN_DROPHILITE or TVGN_FIRSTVISIBLE
#define TVM_GETEDITCONTROL (TV_FIRST + 15)
#define TVM_GETVISIBLECOUNT (TV_FIRST + 16)
#define TVM_HITTEST (TV_FIRST + 17)          // lParam: TVHITTESTINFO*
#define TVM_CREATEDRAGIMAGE (TV_FIRST + 18)  // lParam: the item; a new image list
#define TVM_SORTCHILDREN (TV_FIRST + 19)     // wParam: recurse, lParam: the parent
#define TVM_ENSUREVISIBLE (TV_FIRST + 20)
#define TVM_SORTCHILDRENCB (TV_FIRST + 21)  // wParam: recurse, lParam: TVSORTCB*
#define TVM_ENDEDITLABELNOW (TV_FIRST + 22)  // wParam: TRUE to cancel
#define TVM_SETITEMHEIGHT (TV_FIRST + 27)
#define TVM_GETITEMHEIGHT (TV_FIRST + 28)
#define TVM_SETBKCOLOR (TV_FIRST + 29)
#define TVM_SETTEXTCOLOR (TV_FIRST + 30)
#define TVM_GETBKCOLOR (TV_FIRST + 31)
#define TVM_GETTEXTCOLOR (TV_FIRST + 32)
#define TVM_GETITEMSTATE (TV_FIRST + 39)
#define TVM_SETLINECOLOR (TV_FIRST + 40)
#define TVM_GETLINECOLOR (TV_FIRST + 41)
#define TVM_GETITEMW (TV_FIRST + 62)
#define TVM_SETITEMW (TV_FIRST + 63)
#define TVM_EDITLABELW (TV_FIRST + 65)  // lParam: the item; the edit window or null

#ifndef CCM_SETUNICODEFORMAT
#define CCM_SETUNICODEFORMAT (CCM_FIRST + 5u)
#define CCM_GETUNICODEFORMAT (CCM_FIRST + 6u)
#endif
#define TVM_SETUNICODEFORMAT CCM_SETUNICODEFORMAT
#define TVM_GETUNICODEFORMAT CCM_GETUNICODEFORMAT

#define TVSIL_NORMAL 0
#define TVSIL_STATE 2

#define TVGN_ROOT 0x0000u
#define TVGN_NEXT 0x0001u
#define TVGN_PREVIOUS 0x0002u
#define TVGN_PARENT 0x0003u
#define TVGN_CHILD 0x0004u
#define TVGN_FIRSTVISIBLE 0x0005u
#define TVGN_NEXTVISIBLE 0x0006u
#define TVGN_PREVIOUSVISIBLE 0x0007u
#define TVGN_DROPHILITE 0x0008u
#define TVGN_CARET 0x0009u
#define TVGN_LASTVISIBLE 0x000Au
#define TVSI_NOSINGLEEXPAND 0x8000u

#define TVE_COLLAPSE 0x0001u
#define TVE_EXPAND 0x0002u
#define TVE_TOGGLE 0x0003u
#define TVE_EXPANDPARTIAL 0x4000u
#define TVE_COLLAPSERESET 0x8000u

// The action of a selection change.
#define TVC_UNKNOWN 0x0000u
#define TVC_BYMOUSE 0x0001u
#define TVC_BYKEYBOARD 0x0002u

#define TVN_FIRST (0u - 400u)
#define TVN_KEYDOWN (TVN_FIRST - 12u)
#define TVN_SELCHANGINGW (TVN_FIRST - 50u)  // TRUE refuses
#define TVN_SELCHANGEDW (TVN_FIRST - 51u)
#define TVN_GETDISPINFOW (TVN_FIRST - 52u)
#define TVN_ITEMEXPANDINGW (TVN_FIRST - 54u)  // TRUE refuses
#define TVN_ITEMEXPANDEDW (TVN_FIRST - 55u)
#define TVN_BEGINDRAGW (TVN_FIRST - 56u)
#define TVN_BEGINRDRAGW (TVN_FIRST - 57u)
#define TVN_DELETEITEMW (TVN_FIRST - 58u)
#define TVN_BEGINLABELEDITW (TVN_FIRST - 59u)  // TRUE refuses the edit
#define TVN_ENDLABELEDITW (TVN_FIRST - 60u)    // pszText null: cancelled; TRUE keeps the new text

// ---- ComboBoxEx ("ComboBoxEx32") ---------------------------------------------------------------------------
// A combo box whose items have images and indents. CBS_DROPDOWN shows the selection in an edit
// field that the user may type into; CBS_DROPDOWNLIST shows it in a selection field.
#define WC_COMBOBOXEXW u"ComboBoxEx32"

#define CBEIF_TEXT 0x00000001u
#define CBEIF_IMAGE 0x00000002u
#define CBEIF_SELECTEDIMAGE 0x00000004u
#define CBEIF_OVERLAY 0x00000008u
#define CBEIF_INDENT 0x00000010u
#define CBEIF_LPARAM 0x00000020u
#define CBEIF_DI_SETITEM 0x10000000u

#define CBEMAXSTRLEN 260

struct COMBOBOXEXITEMW {
  UINT mask;     // CBEIF_*
  INT_PTR iItem;  // the index (-1: the end for insertion, the edit field for CBEM_GETITEMW / SETITEMW)
  LPWSTR pszText;  // or LPSTR_TEXTCALLBACKW
  int cchTextMax;
  int iImage;          // or I_IMAGECALLBACK
  int iSelectedImage;  // or I_IMAGECALLBACK
  int iOverlay;
  int iIndent;  // in steps of 10 pixels
  LPARAM lParam;
};
typedef COMBOBOXEXITEMW* PCOMBOBOXEXITEMW;
typedef const COMBOBOXEXITEMW* PCCOMBOBOXEXITEMW;
static_assert(sizeof(COMBOBOXEXITEMW) == 56, "the record of the 64-bit system");
QK_CHECK_OFFSET(COMBOBOXEXITEMW, pszText, 16);
QK_CHECK_OFFSET(COMBOBOXEXITEMW, iIndent, 40);
QK_CHECK_OFFSET(COMBOBOXEXITEMW, lParam, 48);

struct NMCOMBOBOXEXW {
  NMHDR hdr;
  COMBOBOXEXITEMW ceItem;
};
typedef NMCOMBOBOXEXW* PNMCOMBOBOXEXW;
static_assert(sizeof(NMCOMBOBOXEXW) == 80, "the record of the 64-bit system");

// CBEN_ENDEDITW: why the edit ended and what it holds.
struct NMCBEENDEDITW {
  NMHDR hdr;
  BOOL fChanged;      // the text was changed since the edit began
  int iNewSelection;  // the item whose text equals it (ignoring case), or -1
  WCHAR szText[CBEMAXSTRLEN];
  int iWhy;  // CBENF_*
};
typedef NMCBEENDEDITW* PNMCBEENDEDITW;
static_assert(sizeof(NMCBEENDEDITW) == 560, "the record of the 64-bit system (4 bytes of padding at the end)");
QK_CHECK_OFFSET(NMCBEENDEDITW, szText, 32);
QK_CHECK_OFFSET(NMCBEENDEDITW, iWhy, 552);

struct NMCBEDRAGBEGINW {
  NMHDR hdr;
  int iItemid;  // -1: the edit field
  WCHAR szText[CBEMAXSTRLEN];
};
typedef NMCBEDRAGBEGINW* PNMCBEDRAGBEGINW;
static_assert(sizeof(NMCBEDRAGBEGINW) == 552, "the record of the 64-bit system");
QK_CHECK_OFFSET(NMCBEDRAGBEGINW, szText, 28);

#define CBENF_KILLFOCUS 1
#define CBENF_RETURN 2
#define CBENF_ESCAPE 3
#define CBENF_DROPDOWN 4

#define CBES_EX_NOEDITIMAGE 0x00000001u
#define CBES_EX_NOEDITIMAGEINDENT 0x00000002u
#define CBES_EX_PATHWORDBREAKPROC 0x00000004u
#define CBES_EX_NOSIZELIMIT 0x00000008u
#define CBES_EX_CASESENSITIVE 0x00000010u
#define CBES_EX_TEXTENDELLIPSIS 0x00000020u

#define CBEM_SETIMAGELIST (WM_USER + 2)
#define CBEM_GETIMAGELIST (WM_USER + 3)
#define CBEM_DELETEITEM CB_DELETESTRING
#define CBEM_GETCOMBOCONTROL (WM_USER + 6)
#define CBEM_GETEDITCONTROL (WM_USER + 7)  // null for CBS_DROPDOWNLIST
#define CBEM_SETEXSTYLE (WM_USER + 8)      // lParam: the new style; the old one
#define CBEM_GETEXSTYLE (WM_USER + 9)
#define CBEM_GETEXTENDEDSTYLE (WM_USER + 9)
#define CBEM_HASEDITCHANGED (WM_USER + 10)
#define CBEM_INSERTITEMW (WM_USER + 11)  // lParam: COMBOBOXEXITEMW*; the index or -1
#define CBEM_SETITEMW (WM_USER + 12)
#define CBEM_GETITEMW (WM_USER + 13)
#define CBEM_SETEXTENDEDSTYLE (WM_USER + 14)  // wParam: the bits to change (0: all), lParam: their values

#define CBEN_FIRST (0u - 800u)
#define CBEN_INSERTITEM (CBEN_FIRST - 1u)
#define CBEN_DELETEITEM (CBEN_FIRST - 2u)
#define CBEN_BEGINEDIT (CBEN_FIRST - 4u)
#define CBEN_ENDEDITW (CBEN_FIRST - 6u)  // TRUE refuses the text
#define CBEN_GETDISPINFOW (CBEN_FIRST - 7u)
#define CBEN_DRAGBEGINW (CBEN_FIRST - 9u)
// ---- property sheets ------------------------------------------------------------------------------------
// A modal sheet: a "#32770" dialog with a tab per page, OK, Cancel and (without PSH_NOAPPLYNOW)
// Apply. Pages are child dialogs made from their templates (popup, caption and frame styles
// dropped) when first shown; a page's WM_INITDIALOG receives its PROPSHEETPAGEW copy. Pages made
// with CreatePropertySheetPageW and handed to a sheet are destroyed by the sheet.
QK_DECLARE_HANDLE(HPROPSHEETPAGE);
struct _PROPSHEETPAGEW;
typedef UINT(CALLBACK* LPFNPSPCALLBACKW)(HWND hwnd, UINT uMsg, _PROPSHEETPAGEW* ppsp);
typedef int(CALLBACK* PFNPROPSHEETCALLBACK)(HWND hwnd, UINT uMsg, LPARAM lParam);

typedef struct _PROPSHEETPAGEW {
  DWORD dwSize;
  DWORD dwFlags;  // PSP_*
  HINSTANCE hInstance;
  union {
    LPCWSTR pszTemplate;
    LPCDLGTEMPLATEW pResource;  // PSP_DLGINDIRECT
  };
  union {
    HICON hIcon;
    LPCWSTR pszIcon;
  };
  LPCWSTR pszTitle;  // PSP_USETITLE
  DLGPROC pfnDlgProc;
  LPARAM lParam;
  LPFNPSPCALLBACKW pfnCallback;
  UINT* pcRefParent;
  LPCWSTR pszHeaderTitle;
  LPCWSTR pszHeaderSubTitle;
  HANDLE hActCtx;
  union {
    HBITMAP hbmHeader;
    LPCWSTR pszbmHeader;
  };
} PROPSHEETPAGEW, *LPPROPSHEETPAGEW;
typedef const PROPSHEETPAGEW* LPCPROPSHEETPAGEW;
static_assert(sizeof(PROPSHEETPAGEW) == 104);
QK_CHECK_OFFSET(PROPSHEETPAGEW, pfnDlgProc, 40);
QK_CHECK_OFFSET(PROPSHEETPAGEW, lParam, 48);
#define PROPSHEETPAGEW_V1_SIZE 72u

typedef struct _PROPSHEETHEADERW {
  DWORD dwSize;
  DWORD dwFlags;  // PSH_*
  HWND hwndParent;
  HINSTANCE hInstance;
  union {
    HICON hIcon;
    LPCWSTR pszIcon;
  };
  LPCWSTR pszCaption;
  UINT nPages;
  union {
    UINT nStartPage;
    LPCWSTR pStartPage;
  };
  union {
    LPCPROPSHEETPAGEW ppsp;  // PSH_PROPSHEETPAGE
    HPROPSHEETPAGE* phpage;
  };
  PFNPROPSHEETCALLBACK pfnCallback;
  union {
    HBITMAP hbmWatermark;
    LPCWSTR pszbmWatermark;
  };
  HANDLE hplWatermark;
  union {
    HBITMAP hbmHeader;
    LPCWSTR pszbmHeader;
  };
} PROPSHEETHEADERW, *LPPROPSHEETHEADERW;
typedef const PROPSHEETHEADERW* LPCPROPSHEETHEADERW;
static_assert(sizeof(PROPSHEETHEADERW) == 96);
QK_CHECK_OFFSET(PROPSHEETHEADERW, nPages, 40);
QK_CHECK_OFFSET(PROPSHEETHEADERW, phpage, 56);

#define PSP_DEFAULT 0x00000000u
#define PSP_DLGINDIRECT 0x00000001u
#define PSP_USETITLE 0x00000008u
#define PSP_USECALLBACK 0x00000080u

#define PSH_DEFAULT 0x00000000u
#define PSH_PROPTITLE 0x00000001u
#define PSH_PROPSHEETPAGE 0x00000008u
#define PSH_USEPSTARTPAGE 0x00000040u
#define PSH_NOAPPLYNOW 0x00000080u
#define PSH_HASHELP 0x00000200u
#define PSH_NOCONTEXTHELP 0x02000000u

#define PSN_FIRST (0u - 200u)
#define PSN_SETACTIVE (PSN_FIRST - 0u)
#define PSN_KILLACTIVE (PSN_FIRST - 1u)
#define PSN_APPLY (PSN_FIRST - 2u)
#define PSN_RESET (PSN_FIRST - 3u)
#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2

// The record of the PSN_ notifications; lParam: for PSN_APPLY TRUE when OK was pressed, for
// PSN_RESET TRUE when the sheet was closed by its close box.
typedef struct _PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam;
} PSHNOTIFY, *LPPSHNOTIFY;
static_assert(sizeof(PSHNOTIFY) == 32);

#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_CHANGED (WM_USER + 104)  // wParam: the page
#define PSM_UNCHANGED (WM_USER + 109)
#define PSM_GETTABCONTROL (WM_USER + 116)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)
#define IDAPPLY_PROPSHEET 0x3021
#define IDTAB_PROPSHEET 0x3020

// A page record of dwSize bytes (at least PROPSHEETPAGEW_V1_SIZE, at most 104 kept); null for a
// smaller size or a null record.
QKPLAT_API HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW constPropSheetPagePointer);
QKPLAT_API BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
// 1 when the sheet ended with OK, 0 with Cancel or the close box, -1 when it could not be shown
// (no pages, a bad header size, a page whose template cannot be read).
QKPLAT_API INT_PTR PropertySheetW(LPCPROPSHEETHEADERW psh);

// ---- header control ("SysHeader32") ------------------------------------------------------------------
// A row of column titles. Items keep an index (their place in the item list) and an order (their
// place on screen); the order array lists item indexes left to right. A press and release on an
// item tells HDN_ITEMCLICK (HDS_BUTTONS); a press within 4 pixels of an item's right edge
// tracks its width (HDN_BEGINTRACK, HDN_TRACK, HDN_ENDTRACK, then ITEMCHANGING / ITEMCHANGED); a
// press on an item moved past SM_CXDRAG drags it to another place (HDS_DRAGDROP: HDN_BEGINDRAG,
// HDN_ENDDRAG with the new order; TRUE answers refuse). A double click tells HDN_ITEMDBLCLICK, or on
// a divider HDN_DIVIDERDBLCLICK.
#define WC_HEADERW u"SysHeader32"

#define HDS_HORZ 0x0000u
#define HDS_BUTTONS 0x0002u
#define HDS_HOTTRACK 0x0004u
#define HDS_HIDDEN 0x0008u
#define HDS_DRAGDROP 0x0040u
#define HDS_FULLDRAG 0x0080u
#define HDS_FLAT 0x0200u
#define HDS_NOSIZING 0x0800u

#define HDI_WIDTH 0x0001u
#define HDI_HEIGHT HDI_WIDTH
#define HDI_TEXT 0x0002u
#define HDI_FORMAT 0x0004u
#define HDI_LPARAM 0x0008u
#define HDI_BITMAP 0x0010u
#define HDI_IMAGE 0x0020u
#define HDI_DI_SETITEM 0x0040u
#define HDI_ORDER 0x0080u
#define HDI_FILTER 0x0100u
#define HDI_STATE 0x0200u

#define HDF_LEFT 0x0000
#define HDF_RIGHT 0x0001
#define HDF_CENTER 0x0002
#define HDF_JUSTIFYMASK 0x0003
#define HDF_RTLREADING 0x0004
#define HDF_SORTDOWN 0x0200
#define HDF_SORTUP 0x0400
#define HDF_IMAGE 0x0800
#define HDF_BITMAP_ON_RIGHT 0x1000
#define HDF_BITMAP 0x2000
#define HDF_STRING 0x4000
#define HDF_OWNERDRAW 0x8000

struct HDITEMW {
  UINT mask;  // HDI_
  int cxy;    // the width
  LPWSTR pszText;
  HBITMAP hbm;
  int cchTextMax;
  int fmt;  // HDF_
  LPARAM lParam;
  int iImage;
  int iOrder;
  UINT type;
  void* pvFilter;
  UINT state;
};
typedef HDITEMW* LPHDITEMW;
static_assert(sizeof(HDITEMW) == 72);
QK_CHECK_OFFSET(HDITEMW, pszText, 8);
QK_CHECK_OFFSET(HDITEMW, cchTextMax, 24);
QK_CHECK_OFFSET(HDITEMW, lParam, 32);
QK_CHECK_OFFSET(HDITEMW, iOrder, 44);
QK_CHECK_OFFSET(HDITEMW, state, 64);

// HDM_LAYOUT: the header takes its strip off the top of *prc and says where it goes in *pwpos.
struct HDLAYOUT {
  RECT* prc;
  WINDOWPOS* pwpos;
};
typedef HDLAYOUT* LPHDLAYOUT;
static_assert(sizeof(HDLAYOUT) == 16);

#define HHT_NOWHERE 0x0001u
#define HHT_ONHEADER 0x0002u
#define HHT_ONDIVIDER 0x0004u
#define HHT_ONDIVOPEN 0x0008u
#define HHT_ABOVE 0x0100u
#define HHT_BELOW 0x0200u
#define HHT_TORIGHT 0x0400u
#define HHT_TOLEFT 0x0800u

struct HDHITTESTINFO {
  POINT pt;
  UINT flags;  // HHT_
  int iItem;
};
typedef HDHITTESTINFO* LPHDHITTESTINFO;
static_assert(sizeof(HDHITTESTINFO) == 16);

#define HDM_FIRST 0x1200u
#define HDM_GETITEMCOUNT (HDM_FIRST + 0)
#define HDM_DELETEITEM (HDM_FIRST + 2)
#define HDM_LAYOUT (HDM_FIRST + 5)
#define HDM_HITTEST (HDM_FIRST + 6)
#define HDM_GETITEMRECT (HDM_FIRST + 7)
#define HDM_SETIMAGELIST (HDM_FIRST + 8)
#define HDM_GETIMAGELIST (HDM_FIRST + 9)
#define HDM_INSERTITEMW (HDM_FIRST + 10)
#define HDM_GETITEMW (HDM_FIRST + 11)
#define HDM_SETITEMW (HDM_FIRST + 12)
#define HDM_ORDERTOINDEX (HDM_FIRST + 15)
#define HDM_GETORDERARRAY (HDM_FIRST + 17)
#define HDM_SETORDERARRAY (HDM_FIRST + 18)

#define HDN_FIRST (0u - 300u)
#define HDN_BEGINDRAG (HDN_FIRST - 10u)
#define HDN_ENDDRAG (HDN_FIRST - 11u)
#define HDN_ITEMCHANGINGW (HDN_FIRST - 20u)
#define HDN_ITEMCHANGEDW (HDN_FIRST - 21u)
#define HDN_ITEMCLICKW (HDN_FIRST - 22u)
#define HDN_ITEMDBLCLICKW (HDN_FIRST - 23u)
#define HDN_DIVIDERDBLCLICKW (HDN_FIRST - 25u)
#define HDN_BEGINTRACKW (HDN_FIRST - 26u)
#define HDN_ENDTRACKW (HDN_FIRST - 27u)
#define HDN_TRACKW (HDN_FIRST - 28u)
#define HDN_ITEMCHANGING HDN_ITEMCHANGINGW
#define HDN_ITEMCHANGED HDN_ITEMCHANGEDW
#define HDN_ITEMCLICK HDN_ITEMCLICKW
#define HDN_DIVIDERDBLCLICK HDN_DIVIDERDBLCLICKW
#define HDN_BEGINTRACK HDN_BEGINTRACKW
#define HDN_ENDTRACK HDN_ENDTRACKW
#define HDN_TRACK HDN_TRACKW

// The record of the HDN_ notifications; pitem (may be null) tells what changes or changed.
struct NMHEADERW {
  NMHDR hdr;
  int iItem;
  int iButton;  // 0 left, 1 right
  HDITEMW* pitem;
};
typedef NMHEADERW* LPNMHEADERW;
static_assert(sizeof(NMHEADERW) == 40);
QK_CHECK_OFFSET(NMHEADERW, pitem, 32);

// ---- list view ("SysListView32") --------------------------------------------------------------------
// Report (columns under a header), list (columns of rows, scrolled sideways) and icon views. Items
// hold a text (or LPSTR_TEXTCALLBACKW), subitem texts, an image (or I_IMAGECALLBACK), an lParam and
// states; callback texts and images are asked for with LVN_GETDISPINFOW when needed (painting asks
// only for the rows it draws) and kept when the answer has LVIF_DI_SETITEM. State changes go
// through LVN_ITEMCHANGING (TRUE refuses) and LVN_ITEMCHANGED, one item at a time.
#define WC_LISTVIEWW u"SysListView32"

#define LVS_ICON 0x0000u
#define LVS_REPORT 0x0001u
#define LVS_SMALLICON 0x0002u
#define LVS_LIST 0x0003u
#define LVS_TYPEMASK 0x0003u
#define LVS_SINGLESEL 0x0004u
#define LVS_SHOWSELALWAYS 0x0008u
#define LVS_SORTASCENDING 0x0010u
#define LVS_SORTDESCENDING 0x0020u
#define LVS_SHAREIMAGELISTS 0x0040u
#define LVS_NOLABELWRAP 0x0080u
#define LVS_AUTOARRANGE 0x0100u
#define LVS_EDITLABELS 0x0200u
#define LVS_OWNERDRAWFIXED 0x0400u
#define LVS_ALIGNTOP 0x0000u
#define LVS_ALIGNLEFT 0x0800u
#define LVS_OWNERDATA 0x1000u
#define LVS_NOSCROLL 0x2000u
#define LVS_NOCOLUMNHEADER 0x4000u
#define LVS_NOSORTHEADER 0x8000u

#define LVS_EX_GRIDLINES 0x00000001u
#define LVS_EX_SUBITEMIMAGES 0x00000002u
#define LVS_EX_CHECKBOXES 0x00000004u
#define LVS_EX_TRACKSELECT 0x00000008u
#define LVS_EX_HEADERDRAGDROP 0x00000010u
#define LVS_EX_FULLROWSELECT 0x00000020u
#define LVS_EX_ONECLICKACTIVATE 0x00000040u
#define LVS_EX_TWOCLICKACTIVATE 0x00000080u
#define LVS_EX_INFOTIP 0x00000400u
#define LVS_EX_LABELTIP 0x00004000u
#define LVS_EX_DOUBLEBUFFER 0x00010000u

#define LVIF_TEXT 0x0001u
#define LVIF_IMAGE 0x0002u
#define LVIF_PARAM 0x0004u
#define LVIF_STATE 0x0008u
#define LVIF_INDENT 0x0010u
#define LVIF_NORECOMPUTE 0x0800u
#define LVIF_DI_SETITEM 0x1000u

#define LVIS_FOCUSED 0x0001u
#define LVIS_SELECTED 0x0002u
#define LVIS_CUT 0x0004u
#define LVIS_DROPHILITED 0x0008u
#define LVIS_GLOW 0x0010u
#define LVIS_ACTIVATING 0x0020u
#define LVIS_OVERLAYMASK 0x0F00u
#define LVIS_STATEIMAGEMASK 0xF000u

#define I_IMAGECALLBACK (-1)
#define I_IMAGENONE (-2)

struct LVITEMW {
  UINT mask;  // LVIF_
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPWSTR pszText;  // text, LPSTR_TEXTCALLBACKW, or the buffer to fill
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
  int iGroupId;
  UINT cColumns;
  UINT* puColumns;
  int* piColFmt;
  int iGroup;
};
typedef LVITEMW* LPLVITEMW;
typedef LVITEMW LV_ITEMW;
static_assert(sizeof(LVITEMW) == 88);
QK_CHECK_OFFSET(LVITEMW, pszText, 24);
QK_CHECK_OFFSET(LVITEMW, iImage, 36);
QK_CHECK_OFFSET(LVITEMW, lParam, 40);
QK_CHECK_OFFSET(LVITEMW, puColumns, 64);

#define LVCF_FMT 0x0001u
#define LVCF_WIDTH 0x0002u
#define LVCF_TEXT 0x0004u
#define LVCF_SUBITEM 0x0008u
#define LVCF_IMAGE 0x0010u
#define LVCF_ORDER 0x0020u
#define LVCF_MINWIDTH 0x0040u

#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002
#define LVCFMT_JUSTIFYMASK 0x0003
#define LVCFMT_IMAGE 0x0800
#define LVCFMT_BITMAP_ON_RIGHT 0x1000
#define LVCFMT_COL_HAS_IMAGES 0x8000

struct LVCOLUMNW {
  UINT mask;  // LVCF_
  int fmt;
  int cx;
  LPWSTR pszText;
  int cchTextMax;
  int iSubItem;
  int iImage;
  int iOrder;
  int cxMin;
  int cxDefault;
  int cxIdeal;
};
typedef LVCOLUMNW* LPLVCOLUMNW;
typedef LVCOLUMNW LV_COLUMNW;
static_assert(sizeof(LVCOLUMNW) == 56);
QK_CHECK_OFFSET(LVCOLUMNW, pszText, 16);
QK_CHECK_OFFSET(LVCOLUMNW, iOrder, 36);

#define LVNI_ALL 0x0000u
#define LVNI_FOCUSED 0x0001u
#define LVNI_SELECTED 0x0002u
#define LVNI_CUT 0x0004u
#define LVNI_DROPHILITED 0x0008u
#define LVNI_ABOVE 0x0100u
#define LVNI_BELOW 0x0200u
#define LVNI_TOLEFT 0x0400u
#define LVNI_TORIGHT 0x0800u

#define LVIR_BOUNDS 0
#define LVIR_ICON 1
#define LVIR_LABEL 2
#define LVIR_SELECTBOUNDS 3

#define LVHT_NOWHERE 0x0001u
#define LVHT_ONITEMICON 0x0002u
#define LVHT_ONITEMLABEL 0x0004u
#define LVHT_ONITEMSTATEICON 0x0008u
#define LVHT_ONITEM (LVHT_ONITEMICON | LVHT_ONITEMLABEL | LVHT_ONITEMSTATEICON)
#define LVHT_ABOVE 0x0008u
#define LVHT_BELOW 0x0010u
#define LVHT_TORIGHT 0x0020u
#define LVHT_TOLEFT 0x0040u

struct LVHITTESTINFO {
  POINT pt;  // client coordinates
  UINT flags;
  int iItem;
  int iSubItem;  // LVM_SUBITEMHITTEST
  int iGroup;
};
typedef LVHITTESTINFO* LPLVHITTESTINFO;
static_assert(sizeof(LVHITTESTINFO) == 24);

#define LVFI_PARAM 0x0001u
#define LVFI_STRING 0x0002u
#define LVFI_SUBSTRING 0x0004u
#define LVFI_PARTIAL 0x0008u
#define LVFI_WRAP 0x0020u
#define LVFI_NEARESTXY 0x0040u

struct LVFINDINFOW {
  UINT flags;  // LVFI_
  LPCWSTR psz;
  LPARAM lParam;
  POINT pt;
  UINT vkDirection;
};
typedef LVFINDINFOW* LPLVFINDINFOW;
static_assert(sizeof(LVFINDINFOW) == 40);
QK_CHECK_OFFSET(LVFINDINFOW, pt, 24);

#define LVSIL_NORMAL 0
#define LVSIL_SMALL 1
#define LVSIL_STATE 2

#define LVSCW_AUTOSIZE (-1)
#define LVSCW_AUTOSIZE_USEHEADER (-2)

#define LVSICF_NOINVALIDATEALL 0x00000001u
#define LVSICF_NOSCROLL 0x00000002u

#define LVKF_ALT 0x0001u
#define LVKF_CONTROL 0x0002u
#define LVKF_SHIFT 0x0004u

#define ODT_LISTVIEW 102

// The comparison of LVM_SORTITEMS: the lParams of two items and the caller's value; negative when
// the first goes first.
typedef int(CALLBACK* PFNLVCOMPARE)(LPARAM lParam1, LPARAM lParam2, LPARAM lParamSort);

#define LVM_FIRST 0x1000u
#define LVM_GETBKCOLOR (LVM_FIRST + 0)
#define LVM_SETBKCOLOR (LVM_FIRST + 1)
#define LVM_GETIMAGELIST (LVM_FIRST + 2)
#define LVM_SETIMAGELIST (LVM_FIRST + 3)
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#define LVM_DELETEITEM (LVM_FIRST + 8)
#define LVM_DELETEALLITEMS (LVM_FIRST + 9)
#define LVM_GETNEXTITEM (LVM_FIRST + 12)
#define LVM_GETITEMRECT (LVM_FIRST + 14)
#define LVM_HITTEST (LVM_FIRST + 18)
#define LVM_ENSUREVISIBLE (LVM_FIRST + 19)
#define LVM_SCROLL (LVM_FIRST + 20)
#define LVM_REDRAWITEMS (LVM_FIRST + 21)
#define LVM_GETEDITCONTROL (LVM_FIRST + 24)
#define LVM_DELETECOLUMN (LVM_FIRST + 28)
#define LVM_GETCOLUMNWIDTH (LVM_FIRST + 29)
#define LVM_SETCOLUMNWIDTH (LVM_FIRST + 30)
#define LVM_GETHEADER (LVM_FIRST + 31)
#define LVM_CREATEDRAGIMAGE (LVM_FIRST + 33)
#define LVM_GETTEXTCOLOR (LVM_FIRST + 35)
#define LVM_SETTEXTCOLOR (LVM_FIRST + 36)
#define LVM_GETTEXTBKCOLOR (LVM_FIRST + 37)
#define LVM_SETTEXTBKCOLOR (LVM_FIRST + 38)
#define LVM_GETTOPINDEX (LVM_FIRST + 39)
#define LVM_GETCOUNTPERPAGE (LVM_FIRST + 40)
#define LVM_UPDATE (LVM_FIRST + 42)
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#define LVM_SETITEMCOUNT (LVM_FIRST + 47)
#define LVM_SORTITEMS (LVM_FIRST + 48)
#define LVM_GETSELECTEDCOUNT (LVM_FIRST + 50)
#define LVM_SETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 54)
#define LVM_GETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 55)
#define LVM_GETSUBITEMRECT (LVM_FIRST + 56)
#define LVM_SUBITEMHITTEST (LVM_FIRST + 57)
#define LVM_SETCOLUMNORDERARRAY (LVM_FIRST + 58)
#define LVM_GETCOLUMNORDERARRAY (LVM_FIRST + 59)
#define LVM_GETSELECTIONMARK (LVM_FIRST + 66)
#define LVM_SETSELECTIONMARK (LVM_FIRST + 67)
#define LVM_GETITEMW (LVM_FIRST + 75)
#define LVM_SETITEMW (LVM_FIRST + 76)
#define LVM_INSERTITEMW (LVM_FIRST + 77)
#define LVM_FINDITEMW (LVM_FIRST + 83)
#define LVM_GETSTRINGWIDTHW (LVM_FIRST + 87)
#define LVM_GETCOLUMNW (LVM_FIRST + 95)
#define LVM_SETCOLUMNW (LVM_FIRST + 96)
#define LVM_INSERTCOLUMNW (LVM_FIRST + 97)
#define LVM_GETITEMTEXTW (LVM_FIRST + 115)
#define LVM_SETITEMTEXTW (LVM_FIRST + 116)
#define LVM_EDITLABELW (LVM_FIRST + 118)
#define LVM_GETVIEW (LVM_FIRST + 143)
#define LVM_SETVIEW (LVM_FIRST + 142)
#define CCM_SETUNICODEFORMAT (CCM_FIRST + 5u)
#define CCM_GETUNICODEFORMAT (CCM_FIRST + 6u)
#define LVM_SETUNICODEFORMAT CCM_SETUNICODEFORMAT

#define LV_VIEW_ICON 0x0000u
#define LV_VIEW_DETAILS 0x0001u
#define LV_VIEW_SMALLICON 0x0002u
#define LV_VIEW_LIST 0x0003u

#define LVN_FIRST (0u - 100u)
#define LVN_ITEMCHANGING (LVN_FIRST - 0u)
#define LVN_ITEMCHANGED (LVN_FIRST - 1u)
#define LVN_INSERTITEM (LVN_FIRST - 2u)
#define LVN_DELETEITEM (LVN_FIRST - 3u)
#define LVN_DELETEALLITEMS (LVN_FIRST - 4u)
#define LVN_COLUMNCLICK (LVN_FIRST - 8u)
#define LVN_BEGINDRAG (LVN_FIRST - 9u)
#define LVN_BEGINRDRAG (LVN_FIRST - 11u)
#define LVN_ITEMACTIVATE (LVN_FIRST - 14u)
#define LVN_KEYDOWN (LVN_FIRST - 55u)
#define LVN_GETINFOTIPW (LVN_FIRST - 58u)
#define LVN_BEGINLABELEDITW (LVN_FIRST - 75u)
#define LVN_ENDLABELEDITW (LVN_FIRST - 76u)
#define LVN_GETDISPINFOW (LVN_FIRST - 77u)
#define LVN_SETDISPINFOW (LVN_FIRST - 78u)
#define LVN_GETDISPINFO LVN_GETDISPINFOW
#define LVN_BEGINLABELEDIT LVN_BEGINLABELEDITW
#define LVN_ENDLABELEDIT LVN_ENDLABELEDITW
#define LVN_GETINFOTIP LVN_GETINFOTIPW

// LVN_ITEMCHANGING / ITEMCHANGED / INSERTITEM / DELETEITEM / COLUMNCLICK / BEGIN(R)DRAG.
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;  // LVN_COLUMNCLICK: the column
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;  // LVIF_ of what changed
  POINT ptAction;
  LPARAM lParam;
};
typedef NMLISTVIEW* LPNMLISTVIEW;
static_assert(sizeof(NMLISTVIEW) == 64);
QK_CHECK_OFFSET(NMLISTVIEW, ptAction, 44);
QK_CHECK_OFFSET(NMLISTVIEW, lParam, 56);

// NM_CLICK, NM_DBLCLK, NM_RCLICK, NM_RETURN and LVN_ITEMACTIVATE from a list view.
struct NMITEMACTIVATE {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
  UINT uKeyFlags;  // LVKF_
};
typedef NMITEMACTIVATE* LPNMITEMACTIVATE;
static_assert(sizeof(NMITEMACTIVATE) == 72);

// LVN_KEYDOWN (packed, as the system lays it out).
#pragma pack(push, 1)
struct NMLVKEYDOWN {
  NMHDR hdr;
  WORD wVKey;
  UINT flags;
};
#pragma pack(pop)
typedef NMLVKEYDOWN* LPNMLVKEYDOWN;
static_assert(sizeof(NMLVKEYDOWN) == 30);

// LVN_GETDISPINFOW (the owner fills what item.mask asks for; LVIF_DI_SETITEM keeps the answer),
// LVN_BEGINLABELEDITW, LVN_ENDLABELEDITW (pszText null when the edit was cancelled).
struct NMLVDISPINFOW {
  NMHDR hdr;
  LVITEMW item;
};
typedef NMLVDISPINFOW* LPNMLVDISPINFOW;
static_assert(sizeof(NMLVDISPINFOW) == 112);

// LVN_GETINFOTIPW: the owner writes the tip into pszText (cchTextMax units).
struct NMLVGETINFOTIPW {
  NMHDR hdr;
  DWORD dwFlags;
  LPWSTR pszText;
  int cchTextMax;
  int iItem;
  int iSubItem;
  LPARAM lParam;
};
typedef NMLVGETINFOTIPW* LPNMLVGETINFOTIPW;
static_assert(sizeof(NMLVGETINFOTIPW) == 64);
QK_CHECK_OFFSET(NMLVGETINFOTIPW, lParam, 56);

#define CDDS_ITEMPREPAINT (CDDS_ITEM | CDDS_PREPAINT)
#define CDDS_ITEMPOSTPAINT (CDDS_ITEM | CDDS_POSTPAINT)
#define CDDS_SUBITEM 0x00020000u
#define CDRF_NOTIFYSUBITEMDRAW 0x00000020u
#define CDIS_SELECTED 0x0001u
#define CDIS_GRAYED 0x0002u
#define CDIS_DISABLED 0x0004u
#define CDIS_CHECKED 0x0008u
#define CDIS_FOCUS 0x0010u
#define CDIS_DEFAULT 0x0020u
#define CDIS_HOT 0x0040u

// NM_CUSTOMDRAW from a list view: the item stages may change the colours.
struct NMLVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  COLORREF clrText;
  COLORREF clrTextBk;
  int iSubItem;
  DWORD dwItemType;
  COLORREF clrFace;
  int iIconEffect;
  int iIconPhase;
  int iPartId;
  int iStateId;
  RECT rcText;
  UINT uAlign;
};
typedef NMLVCUSTOMDRAW* LPNMLVCUSTOMDRAW;
static_assert(sizeof(NMLVCUSTOMDRAW) == 136);
QK_CHECK_OFFSET(NMLVCUSTOMDRAW, clrText, 80);
QK_CHECK_OFFSET(NMLVCUSTOMDRAW, iSubItem, 88);
QK_CHECK_OFFSET(NMLVCUSTOMDRAW, rcText, 116);
