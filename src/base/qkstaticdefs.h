// The library's static control ("QkKrn_Static_Class", built by ui/controls): its styles, messages
// and notification, which its users (the message box among them) rely on.
#pragma once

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
#define QKSTM_SETDIB 0x060Cu        // lParam: packed DIB, copied (its biClrUsed and a zero biSizeImage are filled in)
#define QKSTM_SETTEXTCOLOR 0x060Du // wParam: use the colour, lParam: COLORREF
// WM_NOTIFY code of a link that was clicked or activated with Space.
#define QKSTN_LINKCLICKED (-105)
