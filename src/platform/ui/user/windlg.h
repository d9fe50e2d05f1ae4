// The dialog manager, the standard controls (buttons, statics, edits, list boxes, combo boxes)
// and the message box.
#pragma once
#include "platform/ui/user/winuser.h"

// Where a modal loop runs (WM_ENTERIDLE's wParam).
#define MSGF_DIALOGBOX 0
#define MSGF_MESSAGEBOX 1
#define MSGF_MENU 2

// ---- dialogs ---------------------------------------------------------------------------------------
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#define DS_ABSALIGN 0x01u
#define DS_SYSMODAL 0x02u
#define DS_3DLOOK 0x04u
#define DS_FIXEDSYS 0x08u
#define DS_NOFAILCREATE 0x10u
#define DS_LOCALEDIT 0x20u
// This bit changes the layout of a template and not just the look of the dialog: font data follows
// the title only when it is set. A template built in memory must keep the two in step, or the
// reader takes font data for the first item.
#define DS_SETFONT 0x40u
#define DS_MODALFRAME 0x80u
#define DS_NOIDLEMSG 0x100u
#define DS_SETFOREGROUND 0x200u
#define DS_CONTROL 0x400u
#define DS_CENTER 0x800u
#define DS_CENTERMOUSE 0x1000u
#define DS_CONTEXTHELP 0x2000u
// Evaluates to 0x48. A test for nonzero with this mask also matches a template that has only
// DS_SETFONT (0x40), so compare the masked value with the whole constant.
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)

// The answer to this message and to WM_CHARTOITEM is a number and not a yes or no: -1 asks the
// list box for its default action, -2 says the owner did everything, and 0 or more names an item.
// A handler that returns 0 by habit therefore names item 0.
#define WM_VKEYTOITEM 0x002Eu
#define WM_CHARTOITEM 0x002Fu
#define WM_QUERYDRAGICON 0x0037u
#define WM_COMPAREITEM 0x0039u

// The answer packs two values: DC_HASDEFID in the high word and the button's id in the low word.
// With IDOK as the default button it is 0x534B0001. Check the high word first, since a zero answer
// means that there is no default button.
#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DM_REPOSITION (WM_USER + 2)
#define DC_HASDEFID 0x534B

// WM_GETDLGCODE answers.
#define DLGC_WANTARROWS 0x0001
#define DLGC_WANTTAB 0x0002
#define DLGC_WANTALLKEYS 0x0004
// Shares its bit with DLGC_WANTALLKEYS, so an answer can't tell the two apart. A control that
// wants only certain keys looks at the MSG passed in lParam of WM_GETDLGCODE and sets the bit for
// those alone.
#define DLGC_WANTMESSAGE 0x0004
#define DLGC_HASSETSEL 0x0008
#define DLGC_DEFPUSHBUTTON 0x0010
#define DLGC_UNDEFPUSHBUTTON 0x0020
#define DLGC_RADIOBUTTON 0x0040
#define DLGC_WANTCHARS 0x0080
#define DLGC_STATIC 0x0100
#define DLGC_BUTTON 0x2000

// The ids start at 1, which leaves 0 free as the failure result of MessageBoxW. A dialog's own
// controls should use these numbers only for buttons of that meaning, as Enter and Esc arrive as
// IDOK and IDCANCEL commands.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDCLOSE 8
#define IDHELP 9
#define IDTRYAGAIN 10
#define IDCONTINUE 11

// Templates by resource name (RT_DIALOG of the module) or from memory. A modal dialog disables its
// owner for its run; the result is EndDialog's, or -1 when the dialog could not be made.
QKPLAT_API HWND CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                                   LPARAM dwInitParam);
QKPLAT_API HWND CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                           DLGPROC lpDialogFunc, LPARAM dwInitParam);
QKPLAT_API INT_PTR DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                                   LPARAM dwInitParam);
QKPLAT_API INT_PTR DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                           DLGPROC lpDialogFunc, LPARAM dwInitParam);
// These shorthands pass 0 as dwInitParam, so lParam of WM_INITDIALOG is 0. A dialog procedure that
// expects a pointer there needs the Param form.
#define CreateDialogW(h, name, parent, proc) CreateDialogParamW(h, name, parent, proc, 0)
#define CreateDialogIndirectW(h, t, parent, proc) CreateDialogIndirectParamW(h, t, parent, proc, 0)
#define DialogBoxW(h, name, parent, proc) DialogBoxParamW(h, name, parent, proc, 0)
#define DialogBoxIndirectW(h, t, parent, proc) DialogBoxIndirectParamW(h, t, parent, proc, 0)
// For a modal dialog nResult becomes the return value of the DialogBox call. Avoid -1, which the
// caller can't tell from a dialog that could not be made. A modeless dialog is closed with
// DestroyWindow instead.
QKPLAT_API BOOL EndDialog(HWND hDlg, INT_PTR nResult);
// Belongs in the window procedure of a private dialog class. It calls the dialog's DLGPROC itself,
// so calling it from a DLGPROC recurses; such a procedure returns FALSE to get the default
// handling.
QKPLAT_API LRESULT DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam);
// Converts dialog units to pixels in place: x by a quarter and y by an eighth of the base units of
// the dialog's font. With base units 8 by 16, a width of 50 becomes 50 * 8 / 4 = 100 and a height
// of 14 becomes 14 * 16 / 8 = 28.
QKPLAT_API BOOL MapDialogRect(HWND hDlg, LPRECT lpRect);
QKPLAT_API LONG GetDialogBaseUnits(void);  // of the system font: LOWORD x, HIWORD y
// The message loop of a modeless dialog calls this before TranslateMessage and DispatchMessage.
// TRUE means the message has been handled, and dispatching it as well would process it twice.
QKPLAT_API BOOL IsDialogMessageW(HWND hDlg, LPMSG lpMsg);
QKPLAT_API HWND GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious);
QKPLAT_API HWND GetNextDlgGroupItem(HWND hDlg, HWND hCtl, BOOL bPrevious);
QKPLAT_API LRESULT SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);
QKPLAT_API BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString);
// cchMax counts the terminator: with room for 4, the text "hello" gives "hel" and the result 3.
QKPLAT_API UINT GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax);
// bSigned decides how the bits are written: 0xFFFFFFFF becomes "-1" when it is TRUE and
// "4294967295" when it is FALSE.
QKPLAT_API BOOL SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned);
// A result of 0 is either the number 0 or a failed conversion, and only lpTranslated tells which.
// With bSigned the result must be cast to int: "-5" comes back as 0xFFFFFFFB.
QKPLAT_API UINT GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL* lpTranslated, BOOL bSigned);
QKPLAT_API BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck);
QKPLAT_API UINT IsDlgButtonChecked(HWND hDlg, int nIDButton);
// Works on the whole range of ids from first to last, so the buttons of a group need consecutive
// ids with no unrelated button between them.
QKPLAT_API BOOL CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton);

#ifndef IMAGE_BITMAP
// The same three macros stand without a guard in winimage.h. Either include order compiles because
// the definitions are identical, token for token; a value changed in one header must change in the
// other.
#define IMAGE_BITMAP 0u
#define IMAGE_ICON 1u
#define IMAGE_CURSOR 2u
#endif

struct DELETEITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  HWND hwndItem;
  ULONG_PTR itemData;
};
typedef DELETEITEMSTRUCT* LPDELETEITEMSTRUCT;
// Fixes the 64-bit layout: three UINTs take 12 bytes, 4 bytes of padding align hwndItem at 16, and
// itemData at 24 ends the structure at 32. With 4-byte handles the size would be 20 and the build
// would stop here.
static_assert(sizeof(DELETEITEMSTRUCT) == 32, "DELETEITEMSTRUCT");

#ifndef ERROR_INVALID_MSGBOX_STYLE
#define ERROR_INVALID_MSGBOX_STYLE 1158u
#endif

// ---- buttons ----------------------------------------------------------------------------------------
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_CHECKBOX 0x2u
#define BS_AUTOCHECKBOX 0x3u
#define BS_RADIOBUTTON 0x4u
#define BS_3STATE 0x5u
#define BS_AUTO3STATE 0x6u
#define BS_GROUPBOX 0x7u
#define BS_USERBUTTON 0x8u
#define BS_AUTORADIOBUTTON 0x9u
#define BS_PUSHBOX 0xAu
#define BS_OWNERDRAW 0xBu
// The button types are numbers and not flags, so mask first and then compare. BS_AUTORADIOBUTTON |
// BS_LEFT is 0x109 and masks to 9; a bare test for the BS_DEFPUSHBUTTON bit would match it too.
#define BS_TYPEMASK 0xFu
#define BS_LEFTTEXT 0x20u
#define BS_RIGHTBUTTON BS_LEFTTEXT
#define BS_TEXT 0x0u
#define BS_ICON 0x40u
#define BS_BITMAP 0x80u
#define BS_LEFT 0x100u
#define BS_RIGHT 0x200u
// Both horizontal bits together mean centred (0x100 | 0x200), as BS_VCENTER is BS_TOP | BS_BOTTOM.
// Compare the two-bit field as a whole, since a test for BS_LEFT alone also matches BS_CENTER.
#define BS_CENTER 0x300u
#define BS_TOP 0x400u
#define BS_BOTTOM 0x800u
#define BS_VCENTER 0xC00u
#define BS_PUSHLIKE 0x1000u
#define BS_MULTILINE 0x2000u
#define BS_NOTIFY 0x4000u
#define BS_FLAT 0x8000u

#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_GETSTATE 0x00F2u
#define BM_SETSTATE 0x00F3u
#define BM_SETSTYLE 0x00F4u
#define BM_CLICK 0x00F5u
#define BM_GETIMAGE 0x00F6u
#define BM_SETIMAGE 0x00F7u
#define BM_SETDONTCLICK 0x00F8u

#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BST_INDETERMINATE 0x0002
// From here on the values are separate bits that BM_GETSTATE adds to the check state in the low
// two bits. A checked button that has the focus gives 0x0001 | 0x0008 = 0x0009, so mask with 3
// before comparing with BST_CHECKED.
#define BST_PUSHED 0x0004
#define BST_FOCUS 0x0008

// Zero is also the high word of a WM_COMMAND from a menu; lParam, the control's handle or null,
// tells them apart.
#define BN_CLICKED 0
#define BN_PAINT 1
#define BN_HILITE 2
#define BN_UNHILITE 3
#define BN_DISABLE 4
#define BN_DOUBLECLICKED 5
#define BN_PUSHED BN_HILITE
#define BN_UNPUSHED BN_UNHILITE
#define BN_DBLCLK BN_DOUBLECLICKED
#define BN_SETFOCUS 6
#define BN_KILLFOCUS 7

// ---- statics ----------------------------------------------------------------------------------------
#define SS_LEFT 0x00u
#define SS_CENTER 0x01u
#define SS_RIGHT 0x02u
#define SS_ICON 0x03u
#define SS_BLACKRECT 0x04u
#define SS_GRAYRECT 0x05u
#define SS_WHITERECT 0x06u
#define SS_BLACKFRAME 0x07u
#define SS_GRAYFRAME 0x08u
#define SS_WHITEFRAME 0x09u
#define SS_USERITEM 0x0Au
#define SS_SIMPLE 0x0Bu
#define SS_LEFTNOWORDWRAP 0x0Cu
#define SS_OWNERDRAW 0x0Du
#define SS_BITMAP 0x0Eu
#define SS_ENHMETAFILE 0x0Fu
#define SS_ETCHEDHORZ 0x10u
#define SS_ETCHEDVERT 0x11u
#define SS_ETCHEDFRAME 0x12u
#define SS_TYPEMASK 0x1Fu
#define SS_REALSIZECONTROL 0x40u
#define SS_NOPREFIX 0x80u
#define SS_NOTIFY 0x100u
#define SS_CENTERIMAGE 0x200u
#define SS_RIGHTJUST 0x400u
#define SS_REALSIZEIMAGE 0x800u
#define SS_SUNKEN 0x1000u
#define SS_EDITCONTROL 0x2000u
#define SS_ENDELLIPSIS 0x4000u
#define SS_PATHELLIPSIS 0x8000u
#define SS_WORDELLIPSIS 0xC000u
// The ellipsis styles form a two-bit field: SS_WORDELLIPSIS has the bits of both others, so
// compare the masked value.
#define SS_ELLIPSISMASK 0xC000u

#define STM_SETICON 0x0170u
#define STM_GETICON 0x0171u
#define STM_SETIMAGE 0x0172u
#define STM_GETIMAGE 0x0173u
#define STN_CLICKED 0
#define STN_DBLCLK 1
#define STN_ENABLE 2
#define STN_DISABLE 3

// ---- edits ------------------------------------------------------------------------------------------
#define ES_LEFT 0x0000u
#define ES_CENTER 0x0001u
#define ES_RIGHT 0x0002u
#define ES_MULTILINE 0x0004u
#define ES_UPPERCASE 0x0008u
#define ES_LOWERCASE 0x0010u
#define ES_PASSWORD 0x0020u
#define ES_AUTOVSCROLL 0x0040u
#define ES_AUTOHSCROLL 0x0080u
#define ES_NOHIDESEL 0x0100u
#define ES_OEMCONVERT 0x0400u
#define ES_READONLY 0x0800u
#define ES_WANTRETURN 0x1000u
#define ES_NUMBER 0x2000u

#define EM_GETSEL 0x00B0u
// Start 0 with end -1 selects the whole text; a start of -1 removes the selection.
#define EM_SETSEL 0x00B1u
#define EM_GETRECT 0x00B2u
#define EM_SETRECT 0x00B3u
#define EM_SETRECTNP 0x00B4u
#define EM_SCROLL 0x00B5u
#define EM_LINESCROLL 0x00B6u
#define EM_SCROLLCARET 0x00B7u
#define EM_GETMODIFY 0x00B8u
#define EM_SETMODIFY 0x00B9u
#define EM_GETLINECOUNT 0x00BAu
#define EM_LINEINDEX 0x00BBu
// wParam is a character index and not a line number. For a line, get its first character from
// EM_LINEINDEX and pass that.
#define EM_LINELENGTH 0x00C1u
#define EM_REPLACESEL 0x00C2u
// The first WORD of the buffer gives its size in characters before the call, and the copied line
// gets no terminator. The caller adds one at the returned length and keeps room for it.
#define EM_GETLINE 0x00C4u
#define EM_LIMITTEXT 0x00C5u
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EM_CANUNDO 0x00C6u
#define EM_UNDO 0x00C7u
#define EM_LINEFROMCHAR 0x00C9u
#define EM_SETPASSWORDCHAR 0x00CCu
#define EM_EMPTYUNDOBUFFER 0x00CDu
#define EM_GETFIRSTVISIBLELINE 0x00CEu
#define EM_SETREADONLY 0x00CFu
#define EM_GETPASSWORDCHAR 0x00D2u
#define EM_SETMARGINS 0x00D3u
#define EM_GETMARGINS 0x00D4u
#define EM_GETLIMITTEXT 0x00D5u
#define EM_POSFROMCHAR 0x00D6u
#define EM_CHARFROMPOS 0x00D7u
#define EC_LEFTMARGIN 0x0001
#define EC_RIGHTMARGIN 0x0002

#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define EN_UPDATE 0x0400
#define EN_ERRSPACE 0x0500
#define EN_MAXTEXT 0x0501
#define EN_HSCROLL 0x0601
#define EN_VSCROLL 0x0602

// ---- list boxes ---------------------------------------------------------------------------------------
#define LBS_NOTIFY 0x0001u
#define LBS_SORT 0x0002u
#define LBS_NOREDRAW 0x0004u
#define LBS_MULTIPLESEL 0x0008u
#define LBS_OWNERDRAWFIXED 0x0010u
#define LBS_OWNERDRAWVARIABLE 0x0020u
#define LBS_HASSTRINGS 0x0040u
#define LBS_USETABSTOPS 0x0080u
#define LBS_NOINTEGRALHEIGHT 0x0100u
#define LBS_MULTICOLUMN 0x0200u
#define LBS_WANTKEYBOARDINPUT 0x0400u
#define LBS_EXTENDEDSEL 0x0800u
#define LBS_DISABLENOSCROLL 0x1000u
#define LBS_NODATA 0x2000u
#define LBS_NOSEL 0x4000u
#define LBS_COMBOBOX 0x8000u
// Mixes list box bits with general window styles, so it goes in the style argument as it stands;
// it includes sorting, and an index kept from an earlier LB_ADDSTRING can shift with a later one.
#define LBS_STANDARD (LBS_NOTIFY | LBS_SORT | WS_VSCROLL | WS_BORDER)

#define LB_ADDSTRING 0x0180u
#define LB_INSERTSTRING 0x0181u
// Later items move down by one index, so a loop that deletes several items runs from the highest
// index to the lowest.
#define LB_DELETESTRING 0x0182u
#define LB_SELITEMRANGEEX 0x0183u
#define LB_RESETCONTENT 0x0184u
#define LB_SETSEL 0x0185u
#define LB_SETCURSEL 0x0186u
#define LB_GETSEL 0x0187u
#define LB_GETCURSEL 0x0188u
// The message carries no buffer size. Ask LB_GETTEXTLEN first and allocate one character more for
// the terminator.
#define LB_GETTEXT 0x0189u
#define LB_GETTEXTLEN 0x018Au
#define LB_GETCOUNT 0x018Bu
#define LB_SELECTSTRING 0x018Cu
#define LB_GETTOPINDEX 0x018Eu
#define LB_FINDSTRING 0x018Fu
#define LB_GETSELCOUNT 0x0190u
#define LB_GETSELITEMS 0x0191u
#define LB_SETTOPINDEX 0x0197u
#define LB_GETITEMRECT 0x0198u
#define LB_GETITEMDATA 0x0199u
#define LB_SETITEMDATA 0x019Au
#define LB_SELITEMRANGE 0x019Bu
#define LB_SETCARETINDEX 0x019Eu
#define LB_GETCARETINDEX 0x019Fu
#define LB_SETITEMHEIGHT 0x01A0u
#define LB_GETITEMHEIGHT 0x01A1u
#define LB_FINDSTRINGEXACT 0x01A2u
#define LB_ITEMFROMPOINT 0x01A9u
#define LB_OKAY 0
#define LB_ERR (-1)
#define LB_ERRSPACE (-2)

// Negative codes travel in the high word of wParam, where -2 reads as 0xFFFE; cast that word to
// short before comparing.
#define LBN_ERRSPACE (-2)
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2
#define LBN_SELCANCEL 3
#define LBN_SETFOCUS 4
#define LBN_KILLFOCUS 5

// ---- combo boxes ---------------------------------------------------------------------------------------
#define CBS_SIMPLE 0x0001u
#define CBS_DROPDOWN 0x0002u
// Equals CBS_SIMPLE | CBS_DROPDOWN, so the kind is a two-bit number: mask with 3 and compare.
// Testing the CBS_DROPDOWN bit alone also accepts a drop-down list, which has no edit field.
#define CBS_DROPDOWNLIST 0x0003u
#define CBS_OWNERDRAWFIXED 0x0010u
#define CBS_OWNERDRAWVARIABLE 0x0020u
#define CBS_AUTOHSCROLL 0x0040u
#define CBS_OEMCONVERT 0x0080u
// Combo box bits don't line up with the list box ones: 0x0100 sorts here but is
// LBS_NOINTEGRALHEIGHT there. Styles have to be translated one by one between the two.
#define CBS_SORT 0x0100u
#define CBS_HASSTRINGS 0x0200u
#define CBS_NOINTEGRALHEIGHT 0x0400u
#define CBS_DISABLENOSCROLL 0x0800u
#define CBS_UPPERCASE 0x2000u
#define CBS_LOWERCASE 0x4000u

#define CB_GETEDITSEL 0x0140u
#define CB_LIMITTEXT 0x0141u
#define CB_SETEDITSEL 0x0142u
#define CB_ADDSTRING 0x0143u
#define CB_DELETESTRING 0x0144u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_INSERTSTRING 0x014Au
#define CB_RESETCONTENT 0x014Bu
#define CB_FINDSTRING 0x014Cu
#define CB_SELECTSTRING 0x014Du
#define CB_SETCURSEL 0x014Eu
#define CB_SHOWDROPDOWN 0x014Fu
#define CB_GETITEMDATA 0x0150u
#define CB_SETITEMDATA 0x0151u
#define CB_GETDROPPEDCONTROLRECT 0x0152u
#define CB_SETITEMHEIGHT 0x0153u
#define CB_GETITEMHEIGHT 0x0154u
#define CB_SETEXTENDEDUI 0x0155u
#define CB_GETEXTENDEDUI 0x0156u
#define CB_GETDROPPEDSTATE 0x0157u
#define CB_FINDSTRINGEXACT 0x0158u
#define CB_GETDROPPEDWIDTH 0x015Fu
#define CB_SETDROPPEDWIDTH 0x0160u
#define CB_OKAY 0
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)

// Differs from both LBN_ERRSPACE and CB_ERRSPACE, which are -2. The focus codes differ from the
// list box's too: 4 is CBN_KILLFOCUS here but LBN_SETFOCUS there.
#define CBN_ERRSPACE (-1)
#define CBN_SELCHANGE 1
#define CBN_DBLCLK 2
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_EDITCHANGE 5
#define CBN_EDITUPDATE 6
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8
#define CBN_SELENDOK 9
#define CBN_SELENDCANCEL 10

// ---- the message box -----------------------------------------------------------------------------------
#define MB_OK 0x0u
#define MB_OKCANCEL 0x1u
#define MB_ABORTRETRYIGNORE 0x2u
#define MB_YESNOCANCEL 0x3u
#define MB_YESNO 0x4u
#define MB_RETRYCANCEL 0x5u
#define MB_CANCELTRYCONTINUE 0x6u
#define MB_ICONHAND 0x10u
#define MB_ICONQUESTION 0x20u
#define MB_ICONEXCLAMATION 0x30u
#define MB_ICONASTERISK 0x40u
#define MB_USERICON 0x80u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_DEFBUTTON1 0x0u
#define MB_DEFBUTTON2 0x100u
#define MB_DEFBUTTON3 0x200u
#define MB_DEFBUTTON4 0x300u
#define MB_APPLMODAL 0x0u
#define MB_SYSTEMMODAL 0x1000u
#define MB_TASKMODAL 0x2000u
#define MB_HELP 0x4000u
#define MB_NOFOCUS 0x8000u
#define MB_SETFOREGROUND 0x10000u
#define MB_DEFAULT_DESKTOP_ONLY 0x20000u
#define MB_TOPMOST 0x40000u
#define MB_RIGHT 0x80000u
#define MB_RTLREADING 0x100000u
// uType is made of fields, each read through its mask and compared as a number. MB_YESNO |
// MB_ICONWARNING | MB_DEFBUTTON2 is 0x134: type 4, icon 0x30, and 0x100 >> 8 = 1, the second
// button counted from 0. Single-bit tests fail, as MB_ICONEXCLAMATION contains the bits of
// MB_ICONHAND and MB_ICONQUESTION.
#define MB_TYPEMASK 0xFu
#define MB_ICONMASK 0xF0u
#define MB_DEFMASK 0xF00u
#define MB_MODEMASK 0x3000u
// Covers MB_HELP and MB_NOFOCUS only; the flags from MB_SETFOREGROUND (0x10000) upwards lie
// outside these masks and are tested one by one.
#define MB_MISCMASK 0xC000u

// A modal "#32770" dialog made from a memory template: the text, the buttons of the type's set and
// its icon. The id of the button chosen (IDCANCEL for Esc or the close box where the set has
// Cancel or is MB_OK), 0 on failure.
QKPLAT_API int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
QKPLAT_API int MessageBoxExW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType, WORD wLanguageId);
