// The system colours and their stock brushes, and the fills that take a brush or a colour index
// (part of the window manager's interface, answered by the drawing layer so that everything that
// draws reaches the one scheme).
#pragma once
#include "platform/ui/gdi/wingdi.h"

// ---- system colours -------------------------------------------------------------------------
#define COLOR_SCROLLBAR 0
#define COLOR_BACKGROUND 1
#define COLOR_DESKTOP COLOR_BACKGROUND
#define COLOR_ACTIVECAPTION 2
#define COLOR_INACTIVECAPTION 3
#define COLOR_MENU 4
#define COLOR_WINDOW 5
#define COLOR_WINDOWFRAME 6
#define COLOR_MENUTEXT 7
#define COLOR_WINDOWTEXT 8
#define COLOR_CAPTIONTEXT 9
#define COLOR_ACTIVEBORDER 10
#define COLOR_INACTIVEBORDER 11
#define COLOR_APPWORKSPACE 12
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_BTNFACE 15
#define COLOR_3DFACE COLOR_BTNFACE
#define COLOR_BTNSHADOW 16
#define COLOR_3DSHADOW COLOR_BTNSHADOW
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18
#define COLOR_INACTIVECAPTIONTEXT 19
#define COLOR_BTNHIGHLIGHT 20
#define COLOR_3DHILIGHT COLOR_BTNHIGHLIGHT
#define COLOR_3DHIGHLIGHT COLOR_BTNHIGHLIGHT
#define COLOR_3DDKSHADOW 21
#define COLOR_3DLIGHT 22
#define COLOR_INFOTEXT 23
#define COLOR_INFOBK 24
#define COLOR_HOTLIGHT 26
#define COLOR_GRADIENTACTIVECAPTION 27
#define COLOR_GRADIENTINACTIVECAPTION 28
#define COLOR_MENUHILIGHT 29
#define COLOR_MENUBAR 30

// The 31 colours of the fixed scheme (index 25 is unused and black). Another index: 0.
QKPLAT_API DWORD GetSysColor(int nIndex);
// A stock brush of the colour (never deleted); null for another index.
QKPLAT_API HBRUSH GetSysColorBrush(int nIndex);

// ---- filling and framing -----------------------------------------------------------------------
// hbr may be a system colour index + 1 ((HBRUSH)(COLOR_BTNFACE + 1)).
QKPLAT_API int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
QKPLAT_API int FrameRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
QKPLAT_API BOOL InvertRect(HDC hDC, const RECT* lprc);
