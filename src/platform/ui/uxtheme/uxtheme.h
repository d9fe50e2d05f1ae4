// Visual styles: the theme module "UxTheme.dll", answered by the layer itself
// (LoadLibraryW and GetProcAddress find its entry points). The part and state
// numbers of the classes it draws stand in platform/ui/theme/themeparts.h.
//
// Two looks: "themed" (the default, our own flat look) and "classic". Under
// classic the module does not load, OpenThemeData opens nothing and
// IsThemeActive answers FALSE; the standard controls and the frames draw the
// classic look. A switch between the two (EnableTheming, or the test hook
// QkUi_SetClassicTheme) sends WM_THEMECHANGED to every window and repaints
// them.
//
// Classes opened by OpenThemeData (names without case, the first known one of a
// ';' list): "Window", "Button", "Rebar", "Toolbar", "Status", "ListView",
// "Header", "Progress", "Tab", "Trackbar", "Tooltip", "TreeView", "Spin",
// "Scrollbar", "Edit", "ComboBox", "ExplorerBar". Parts drawn: those listed
// there; other parts of a class are not defined (DrawThemeBackground answers
// E_INVALIDARG). Entry points without a use here answer E_NOTIMPL (or FALSE,
// 0).
#pragma once
#include "platform/ui/comctl/commctrl.h"
#include "platform/ui/gdi/wingdi.h"
#include "platform/ui/theme/themeparts.h"
#include "platform/ui/user/winuser.h"

// ---- entry points
// ------------------------------------------------------------------------------
// Handles: null when the class is unknown, the window has its theme turned off
// (SetWindowTheme with two empty strings) or the look is classic. A handle
// stays usable after a switch to classic (it draws the themed look) until
// CloseThemeData.
QKPLAT_API HTHEME OpenThemeData(HWND hwnd, LPCWSTR pszClassList);
QKPLAT_API HRESULT CloseThemeData(HTHEME hTheme);
// The clip rectangle may be null.
QKPLAT_API HRESULT DrawThemeBackground(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, const RECT* pRect,
                                       const RECT* pClipRect);
// DrawTextW with the flags (DT_CALCRECT included), transparent, in the part's
// text colour; a count of -1 means the whole NUL-terminated text; DTT_GRAYED
// draws in COLOR_GRAYTEXT.
QKPLAT_API HRESULT DrawThemeText(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, LPCWSTR pszText, int cchText,
                                 DWORD dwTextFlags, DWORD dwTextFlags2, const RECT* pRect);
QKPLAT_API HRESULT GetThemeBackgroundContentRect(HTHEME hTheme, HDC hdc, int iPartId, int iStateId,
                                                 const RECT* pBoundingRect, RECT* pContentRect);
QKPLAT_API HRESULT GetThemeBackgroundExtent(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, const RECT* pContentRect,
                                            RECT* pExtentRect);
QKPLAT_API HRESULT GetThemePartSize(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, const RECT* prc, THEMESIZE eSize,
                                    SIZE* psz);
QKPLAT_API HRESULT GetThemeTextExtent(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, LPCWSTR pszText,
                                      int cchCharCount, DWORD dwTextFlags, const RECT* pBoundingRect,
                                      RECT* pExtentRect);
QKPLAT_API HRESULT GetThemeTextMetrics(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, TEXTMETRICW* ptm);
QKPLAT_API HRESULT GetThemeBackgroundRegion(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, const RECT* pRect,
                                            HRGN* pRegion);
QKPLAT_API HRESULT HitTestThemeBackground(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, DWORD dwOptions,
                                          const RECT* pRect, HRGN hrgn, POINT ptTest, WORD* pwHitTestCode);
// DrawEdge with the edge and flags, in the part's colours; BF_ADJUST gives the
// content rectangle.
QKPLAT_API HRESULT DrawThemeEdge(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, const RECT* pDestRect, UINT uEdge,
                                 UINT uFlags, RECT* pContentRect);
// The image at the rectangle's top left corner, transparent (the image-list
// drawing of the common controls).
QKPLAT_API HRESULT DrawThemeIcon(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, const RECT* pRect, HIMAGELIST himl,
                                 int iImageIndex);
QKPLAT_API BOOL IsThemePartDefined(HTHEME hTheme, int iPartId, int iStateId);
QKPLAT_API BOOL IsThemeBackgroundPartiallyTransparent(HTHEME hTheme, int iPartId, int iStateId);
QKPLAT_API HRESULT GetThemeColor(HTHEME hTheme, int iPartId, int iStateId, int iPropId, COLORREF* pColor);
QKPLAT_API HRESULT GetThemeMetric(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, int iPropId, int* piVal);
QKPLAT_API HRESULT GetThemeMargins(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, int iPropId, const RECT* prc,
                                   MARGINS* pMargins);
QKPLAT_API HRESULT GetThemeString(HTHEME hTheme, int iPartId, int iStateId, int iPropId, LPWSTR pszBuff,
                                  int cchMaxBuffChars);
QKPLAT_API HRESULT GetThemeBool(HTHEME hTheme, int iPartId, int iStateId, int iPropId, BOOL* pfVal);
QKPLAT_API HRESULT GetThemeInt(HTHEME hTheme, int iPartId, int iStateId, int iPropId, int* piVal);
QKPLAT_API HRESULT GetThemeEnumValue(HTHEME hTheme, int iPartId, int iStateId, int iPropId, int* piVal);
QKPLAT_API HRESULT GetThemePosition(HTHEME hTheme, int iPartId, int iStateId, int iPropId, POINT* pPoint);
// TMT_FONT: the controls' font (DEFAULT_GUI_FONT).
QKPLAT_API HRESULT GetThemeFont(HTHEME hTheme, HDC hdc, int iPartId, int iStateId, int iPropId, LOGFONTW* pFont);
QKPLAT_API HRESULT GetThemeRect(HTHEME hTheme, int iPartId, int iStateId, int iPropId, RECT* pRect);
QKPLAT_API HRESULT GetThemeIntList(HTHEME hTheme, int iPartId, int iStateId, int iPropId, INTLIST* pIntList);
QKPLAT_API HRESULT GetThemePropertyOrigin(HTHEME hTheme, int iPartId, int iStateId, int iPropId,
                                          PROPERTYORIGIN* pOrigin);
// Two empty strings turn the window's theme off, two nulls turn it back on; a
// non-empty class list is opened in place of the caller's classes for this
// window. The window gets WM_THEMECHANGED.
QKPLAT_API HRESULT SetWindowTheme(HWND hwnd, LPCWSTR pszSubAppName, LPCWSTR pszSubIdList);
QKPLAT_API HRESULT GetThemeFilename(HTHEME hTheme, int iPartId, int iStateId, int iPropId, LPWSTR pszThemeFileName,
                                    int cchMaxBuffChars);
QKPLAT_API COLORREF GetThemeSysColor(HTHEME hTheme, int iColorId);
QKPLAT_API HBRUSH GetThemeSysColorBrush(HTHEME hTheme, int iColorId);
QKPLAT_API BOOL GetThemeSysBool(HTHEME hTheme, int iBoolId);
QKPLAT_API int GetThemeSysSize(HTHEME hTheme, int iSizeId);
QKPLAT_API HRESULT GetThemeSysFont(HTHEME hTheme, int iFontId, LOGFONTW* plf);
QKPLAT_API HRESULT GetThemeSysString(HTHEME hTheme, int iStringId, LPWSTR pszStringBuff, int cchMaxStringChars);
QKPLAT_API HRESULT GetThemeSysInt(HTHEME hTheme, int iIntId, int* piValue);
// TRUE in the themed look.
QKPLAT_API BOOL IsThemeActive(void);
// TRUE in the themed look while the application allows themed controls or
// frames.
QKPLAT_API BOOL IsAppThemed(void);
// The handle last opened for the window (null: none, or closed since).
QKPLAT_API HTHEME GetWindowTheme(HWND hwnd);
QKPLAT_API HRESULT EnableThemeDialogTexture(HWND hwnd, DWORD dwFlags);
QKPLAT_API BOOL IsThemeDialogTextureEnabled(HWND hwnd);
// STAP_ bits: without STAP_ALLOW_CONTROLS the standard controls draw classic
// and OpenThemeData opens nothing; without STAP_ALLOW_NONCLIENT the frames and
// their scroll bars draw classic.
QKPLAT_API DWORD GetThemeAppProperties(void);
QKPLAT_API void SetThemeAppProperties(DWORD dwFlags);
QKPLAT_API HRESULT GetCurrentThemeName(LPWSTR pszThemeFileName, int cchMaxNameChars, LPWSTR pszColorBuff,
                                       int cchMaxColorChars, LPWSTR pszSizeBuff, int cchMaxSizeChars);
QKPLAT_API HRESULT GetThemeDocumentationProperty(LPCWSTR pszThemeName, LPCWSTR pszPropertyName, LPWSTR pszValueBuff,
                                                 int cchMaxValChars);
// Lets the parent draw what lies under a child window: WM_ERASEBKGND, then
// WM_PRINTCLIENT (PRF_CLIENT), with the DC's origin moved to the parent's
// client area and clipped to prc (child client coordinates; null: the whole
// DC).
QKPLAT_API HRESULT DrawThemeParentBackground(HWND hwnd, HDC hdc, const RECT* prc);
// FALSE switches to the classic look, TRUE back to the themed one
// (WM_THEMECHANGED to every window).
QKPLAT_API HRESULT EnableTheming(BOOL fEnable);
