// Images of the window manager: bitmaps, icons and cursors loaded from a module's resources or
// made from resource data, and the system's own cursors, icons and OEM bitmaps (pictures of ours).
#pragma once
#include "platform/ui/user/winuser.h"

#ifndef ERROR_INVALID_CURSOR_HANDLE
#define ERROR_INVALID_CURSOR_HANDLE 1402u
#define ERROR_INVALID_ICON_HANDLE 1414u
#endif

typedef BYTE* PBYTE;

#define IMAGE_BITMAP 0u
#define IMAGE_ICON 1u
#define IMAGE_CURSOR 2u

#define LR_DEFAULTCOLOR 0x00000000u
#define LR_MONOCHROME 0x00000001u
#define LR_COLOR 0x00000002u
#define LR_LOADFROMFILE 0x00000010u
#define LR_LOADTRANSPARENT 0x00000020u
#define LR_DEFAULTSIZE 0x00000040u
#define LR_VGACOLOR 0x00000080u
#define LR_LOADMAP3DCOLORS 0x00001000u
#define LR_CREATEDIBSECTION 0x00002000u
#define LR_SHARED 0x00008000u

// System cursors (LoadCursorW with no module) and the same numbers for LoadImageW.
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_IBEAM MAKEINTRESOURCEW(32513)
#define IDC_WAIT MAKEINTRESOURCEW(32514)
#define IDC_CROSS MAKEINTRESOURCEW(32515)
#define IDC_UPARROW MAKEINTRESOURCEW(32516)
#define IDC_SIZENWSE MAKEINTRESOURCEW(32642)
#define IDC_SIZENESW MAKEINTRESOURCEW(32643)
#define IDC_SIZEWE MAKEINTRESOURCEW(32644)
#define IDC_SIZENS MAKEINTRESOURCEW(32645)
#define IDC_SIZEALL MAKEINTRESOURCEW(32646)
#define IDC_NO MAKEINTRESOURCEW(32648)
#define IDC_HAND MAKEINTRESOURCEW(32649)
#define IDC_APPSTARTING MAKEINTRESOURCEW(32650)
#define IDC_HELP MAKEINTRESOURCEW(32651)
#define OCR_NORMAL 32512
#define OCR_IBEAM 32513
#define OCR_WAIT 32514
#define OCR_CROSS 32515
#define OCR_UP 32516
#define OCR_SIZENWSE 32642
#define OCR_SIZENESW 32643
#define OCR_SIZEWE 32644
#define OCR_SIZENS 32645
#define OCR_SIZEALL 32646
#define OCR_NO 32648
#define OCR_HAND 32649
#define OCR_APPSTARTING 32650
#define OCR_HELP 32651

// System icons.
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDI_HAND MAKEINTRESOURCEW(32513)
#define IDI_QUESTION MAKEINTRESOURCEW(32514)
#define IDI_EXCLAMATION MAKEINTRESOURCEW(32515)
#define IDI_ASTERISK MAKEINTRESOURCEW(32516)
#define IDI_WINLOGO MAKEINTRESOURCEW(32517)
#define IDI_WARNING IDI_EXCLAMATION
#define IDI_ERROR IDI_HAND
#define IDI_INFORMATION IDI_ASTERISK
#define OIC_SAMPLE 32512
#define OIC_HAND 32513
#define OIC_QUES 32514
#define OIC_BANG 32515
#define OIC_NOTE 32516
#define OIC_WINLOGO 32517
#define OIC_WARNING OIC_BANG
#define OIC_ERROR OIC_HAND
#define OIC_INFORMATION OIC_NOTE

// OEM bitmaps (LoadBitmapW and LoadImageW with no module): monochrome pictures of the menu glyphs,
// SM_CXMENUCHECK square, the glyph 0 (drawn in the text colour) on 1.
#define OBM_MNARROW 32739
#define OBM_CHECK 32760

// Bitmaps: a compatible bitmap of the RT_BITMAP resource (monochrome for a 1-bit picture), or a DIB
// section in the resource's own form with LR_CREATEDIBSECTION. Icons and cursors: the image of the
// RT_GROUP_ICON / RT_GROUP_CURSOR resource that fits cx x cy best, stretched to that size; cx or cy 0
// means SM_CXICON / SM_CXCURSOR with LR_DEFAULTSIZE, else the image's own size. With no module the
// name is a system image's number. LR_SHARED gives one handle per module, type, name and size that
// lives as long as the process (DestroyIcon and DeleteObject leave it); without it each call gives
// a new image for the caller to free. Errors: ERROR_RESOURCE_NAME_NOT_FOUND (no such image),
// ERROR_INVALID_DATA (malformed resource data), ERROR_INVALID_PARAMETER.
QKPLAT_API HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad);
QKPLAT_API HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName);  // the caller deletes it
QKPLAT_API HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);        // shared, default size
QKPLAT_API HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);  // shared, default size

// An icon or cursor from the bytes of an RT_ICON / RT_CURSOR resource (a cursor's begin with its hot
// spot, two WORDs): a DIB with a doubled height (the colour or XOR picture, then the AND mask).
// dwVer 0x00030000 (or 0x00020000); cx, cy and flags as for LoadImageW. Nothing is read past
// dwResSize: malformed data fails with ERROR_INVALID_DATA.
QKPLAT_API HICON CreateIconFromResourceEx(PBYTE presbits, DWORD dwResSize, BOOL fIcon, DWORD dwVer, int cxDesired,
                                          int cyDesired, UINT Flags);
QKPLAT_API HICON CreateIconFromResource(PBYTE presbits, DWORD dwResSize, BOOL fIcon, DWORD dwVer);
// The resource number of the image of an RT_GROUP_ICON / RT_GROUP_CURSOR directory that fits
// cx x cy best (0: SM_CXICON / SM_CXCURSOR), preferring the deepest colour (LR_MONOCHROME: one
// bit); 0 when the directory is not one of the kind. The directory is read through its count.
QKPLAT_API int LookupIconIdFromDirectoryEx(PBYTE presbits, BOOL fIcon, int cxDesired, int cyDesired, UINT Flags);
QKPLAT_API int LookupIconIdFromDirectory(PBYTE presbits, BOOL fIcon);
