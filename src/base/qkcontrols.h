// Registration of the control library's window classes at library load and their removal at
// unload, and the library's static control ("QkKrn_Static_Class"): text, frames, bitmaps and a
// link mode that notifies its parent.
#pragma once
#include "base/qkapi.h"

// Static control styles of the library's own static (the low word of the window style).
#define QKSS_TYPEMASK 0x001Fu
#define QKSS_LINK 0x0020u
#define QKSS_MOUSEINPUT 0x0040u
#define QKSS_NOPREFIX 0x0080u
#define QKSS_UICOLORS 0x0800u
#define QKSS_ELLIPSIS 0x2000u
#define QKSS_SHRINK 0x4000u
#define QKSS_STRETCH 0x8000u
// Static control messages.
#define QKSTM_LOADBITMAP 0x060Au   // wParam: instance (null: the window's), lParam: resource name
#define QKSTM_SETBITMAP 0x060Bu    // lParam: HBITMAP, owned by the control from then on
#define QKSTM_SETTEXTCOLOR 0x060Du // wParam: use the colour, lParam: COLORREF
// WM_NOTIFY code of a link that was clicked or activated with Space.
#define QKSTN_LINKCLICKED (-105)

// Registers the control classes for the module (the prefix, when given, in front of each name)
// after the common controls are initialised. 1 on success, 0 when the common controls could not be
// initialised (then nothing is registered).
QK_API BOOL QkControls_Initialize(HINSTANCE instance, UINT themeOptions, LPCWSTR classPrefix);
// Unregisters the same classes. 1.
QK_API BOOL QkControls_Terminate(HINSTANCE instance, LPCWSTR classPrefix);
// The static control's class on its own (the name is given in full).
QK_API BOOL StaticInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL StaticTerminate(HINSTANCE instance, LPCWSTR className);
