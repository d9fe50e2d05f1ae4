// Menus and accelerators of the window manager: menus built in memory or loaded from menu
// templates, their items by command or by position, pop-up menus tracked in the modal loop, the
// window menu, menu bars, and accelerator tables with TranslateAcceleratorW.
#pragma once
#include "platform/modules/winmodule.h"
#include "platform/ui/user/winuser.h"

#ifndef ERROR_INVALID_MENU_HANDLE
#define ERROR_INVALID_MENU_HANDLE 1401u
#define ERROR_INVALID_ACCEL_HANDLE 1403u
#define ERROR_POPUP_ALREADY_ACTIVE 1446u
#define ERROR_MENU_ITEM_NOT_FOUND 1456u
#endif

// ---- item flags of the older calls (InsertMenuW, ModifyMenuW, the state of GetMenuState) ---------
#define MF_INSERT 0x00000000u
#define MF_CHANGE 0x00000080u
#define MF_APPEND 0x00000100u
#define MF_DELETE 0x00000200u
#define MF_REMOVE 0x00001000u
#define MF_BYCOMMAND 0x00000000u
#define MF_BYPOSITION 0x00000400u
#define MF_SEPARATOR 0x00000800u
#define MF_ENABLED 0x00000000u
#define MF_GRAYED 0x00000001u
#define MF_DISABLED 0x00000002u
#define MF_UNCHECKED 0x00000000u
#define MF_CHECKED 0x00000008u
#define MF_USECHECKBITMAPS 0x00000200u
#define MF_STRING 0x00000000u
#define MF_BITMAP 0x00000004u
#define MF_OWNERDRAW 0x00000100u
#define MF_POPUP 0x00000010u
#define MF_MENUBARBREAK 0x00000020u
#define MF_MENUBREAK 0x00000040u
#define MF_UNHILITE 0x00000000u
#define MF_HILITE 0x00000080u
#define MF_DEFAULT 0x00001000u
#define MF_SYSMENU 0x00002000u
#define MF_HELP 0x00004000u
#define MF_RIGHTJUSTIFY 0x00004000u
#define MF_MOUSESELECT 0x00008000u
#define MF_END 0x00000080u  // the last item of a level in a menu template

// ---- MENUITEMINFOW ----------------------------------------------------------------------------------
#define MFT_STRING MF_STRING
#define MFT_BITMAP MF_BITMAP
#define MFT_MENUBARBREAK MF_MENUBARBREAK
#define MFT_MENUBREAK MF_MENUBREAK
#define MFT_OWNERDRAW MF_OWNERDRAW
#define MFT_RADIOCHECK 0x00000200u
#define MFT_SEPARATOR MF_SEPARATOR
#define MFT_RIGHTORDER 0x00002000u
#define MFT_RIGHTJUSTIFY MF_RIGHTJUSTIFY
#define MFS_GRAYED 0x00000003u
#define MFS_DISABLED MFS_GRAYED
#define MFS_CHECKED MF_CHECKED
#define MFS_HILITE MF_HILITE
#define MFS_ENABLED MF_ENABLED
#define MFS_UNCHECKED MF_UNCHECKED
#define MFS_UNHILITE MF_UNHILITE
#define MFS_DEFAULT MF_DEFAULT
#define MIIM_STATE 0x00000001u
#define MIIM_ID 0x00000002u
#define MIIM_SUBMENU 0x00000004u
#define MIIM_CHECKMARKS 0x00000008u
#define MIIM_TYPE 0x00000010u
#define MIIM_DATA 0x00000020u
#define MIIM_STRING 0x00000040u
#define MIIM_BITMAP 0x00000080u
#define MIIM_FTYPE 0x00000100u

// ---- building and loading ------------------------------------------------------------------------------
// A menu template in memory: MENUITEMTEMPLATEHEADER (version 0) or MENUEX_TEMPLATE_HEADER
// (version 1) and its items (platform/modules/winmodule.h).
typedef void MENUTEMPLATEW;
typedef MENUTEMPLATEW* LPMENUTEMPLATEW;
QKPLAT_API HMENU CreateMenu(void);       // a menu bar
QKPLAT_API HMENU CreatePopupMenu(void);  // a pop-up menu
// Destroys the menu and, with it, its submenus.
QKPLAT_API BOOL DestroyMenu(HMENU hMenu);
QKPLAT_API BOOL IsMenu(HMENU hMenu);
// The RT_MENU resource, read within its size: a malformed template (cut short, a level without
// its last item, nesting too deep, an unknown version) fails with ERROR_INVALID_DATA and builds
// nothing.
QKPLAT_API HMENU LoadMenuW(HINSTANCE hInstance, LPCWSTR lpMenuName);
// The same from memory the caller vouches for: reading ends at the last item of the outer level.
QKPLAT_API HMENU LoadMenuIndirectW(const MENUTEMPLATEW* lpMenuTemplate);

// ---- items ------------------------------------------------------------------------------------------------
// uItem / uIDItem is a command (searched depth first through the submenus) or, with
// MF_BYPOSITION / fByPosition, a position in this menu.
QKPLAT_API int GetMenuItemCount(HMENU hMenu);  // -1 for a bad handle
QKPLAT_API UINT GetMenuItemID(HMENU hMenu, int nPos);  // -1 for a submenu or a bad position
QKPLAT_API HMENU GetSubMenu(HMENU hMenu, int nPos);
// The MF_ state and type bits; a submenu gives its item count in the high byte. -1: no such item.
QKPLAT_API UINT GetMenuState(HMENU hMenu, UINT uId, UINT uFlags);
QKPLAT_API int GetMenuStringW(HMENU hMenu, UINT uIDItem, LPWSTR lpString, int cchMax, UINT flags);
QKPLAT_API BOOL GetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPosition, LPMENUITEMINFOW lpmii);
QKPLAT_API BOOL SetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPositon, LPCMENUITEMINFOW lpmii);
// Inserts before the item (a position past the end appends).
QKPLAT_API BOOL InsertMenuItemW(HMENU hmenu, UINT item, BOOL fByPosition, LPCMENUITEMINFOW lpmi);
QKPLAT_API BOOL InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem);
QKPLAT_API BOOL AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem);
QKPLAT_API BOOL ModifyMenuW(HMENU hMnu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem);
// DeleteMenu destroys the item's submenu, RemoveMenu keeps it.
QKPLAT_API BOOL DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags);
QKPLAT_API BOOL RemoveMenu(HMENU hMenu, UINT uPosition, UINT uFlags);
// The previous state (MF_ENABLED, MF_GRAYED, MF_DISABLED / MF_CHECKED or MF_UNCHECKED), -1 when
// there is no such item.
QKPLAT_API BOOL EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable);
QKPLAT_API DWORD CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck);
QKPLAT_API BOOL CheckMenuRadioItem(HMENU hmenu, UINT first, UINT last, UINT check, UINT flags);
QKPLAT_API BOOL SetMenuDefaultItem(HMENU hMenu, UINT uItem, UINT fByPos);
QKPLAT_API UINT GetMenuDefaultItem(HMENU hMenu, UINT fByPos, UINT gmdiFlags);
// Screen rectangle of an item of an open pop-up menu (or of the menu bar of hWnd).
QKPLAT_API BOOL GetMenuItemRect(HWND hWnd, HMENU hMenu, UINT uItem, LPRECT lprcItem);

// ---- menu bars and the window menu -----------------------------------------------------------------------
QKPLAT_API HMENU GetMenu(HWND hWnd);
QKPLAT_API BOOL SetMenu(HWND hWnd, HMENU hMenu);
QKPLAT_API BOOL DrawMenuBar(HWND hWnd);
// The window menu (Restore, Move, Size, Minimize, Maximize, Close with their SC_ commands), made
// on first use and freed with the window; bRevert drops the changes (and returns null).
QKPLAT_API HMENU GetSystemMenu(HWND hWnd, BOOL bRevert);

// ---- pop-up menus -----------------------------------------------------------------------------------------
#define TPM_LEFTBUTTON 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_LEFTALIGN 0x0000u
#define TPM_CENTERALIGN 0x0004u
#define TPM_RIGHTALIGN 0x0008u
#define TPM_TOPALIGN 0x0000u
#define TPM_VCENTERALIGN 0x0010u
#define TPM_BOTTOMALIGN 0x0020u
#define TPM_HORIZONTAL 0x0000u
#define TPM_VERTICAL 0x0040u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u
#define TPM_RECURSE 0x0001u
#define TPM_NOANIMATION 0x4000u
struct TPMPARAMS {
  UINT cbSize;
  RECT rcExclude;
};
typedef TPMPARAMS* LPTPMPARAMS;
static_assert(sizeof(TPMPARAMS) == 20);
// Shows the pop-up menu at x, y (screen) and runs the modal loop until a command is chosen (click,
// Enter, a mnemonic), or the menu is dismissed (Esc, a click elsewhere, EndMenu). The owner gets,
// unless TPM_NONOTIFY: WM_ENTERMENULOOP, WM_INITMENUPOPUP, WM_MEASUREITEM and WM_DRAWITEM for
// owner-drawn items (these also with TPM_NONOTIFY), WM_MENUSELECT as the selection moves and
// WM_ENTERIDLE while it waits, WM_UNINITMENUPOPUP, WM_EXITMENULOOP, and a posted WM_COMMAND for the
// chosen command. With TPM_RETURNCMD the command is returned instead (0: none) and not posted.
// TPM_RIGHTBUTTON lets the right button choose too.
QKPLAT_API BOOL TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int nReserved, HWND hWnd, const RECT* prcRect);
QKPLAT_API BOOL TrackPopupMenuEx(HMENU hMenu, UINT uFlags, int x, int y, HWND hwnd, LPTPMPARAMS lptpm);
// Closes the pop-up menu the calling thread tracks.
QKPLAT_API BOOL EndMenu(void);

// ---- accelerators -----------------------------------------------------------------------------------------
// ACCEL and the F* flags are declared with the resources (platform/modules/winmodule.h).
QKPLAT_API HACCEL CreateAcceleratorTableW(LPACCEL paccel, int cAccel);
QKPLAT_API BOOL DestroyAcceleratorTable(HACCEL hAccel);
// The RT_ACCELERATOR resource, read within its size (malformed: ERROR_INVALID_DATA).
QKPLAT_API HACCEL LoadAcceleratorsW(HINSTANCE hInstance, LPCWSTR lpTableName);
// Copies up to cAccelEntries entries (null: returns the count).
QKPLAT_API int CopyAcceleratorTableW(HACCEL hAccelSrc, LPACCEL lpAccelDst, int cAccelEntries);
// A key message (WM_KEYDOWN, WM_SYSKEYDOWN; WM_CHAR, WM_SYSCHAR for character entries) that
// matches an entry of the table becomes WM_COMMAND (WM_SYSCOMMAND for the window menu's commands)
// sent to hWnd with HIWORD(wParam) 1; a disabled menu item of the window's menu blocks its command.
// Returns TRUE when the message was translated.
QKPLAT_API int TranslateAcceleratorW(HWND hWnd, HACCEL hAccTable, LPMSG lpMsg);
