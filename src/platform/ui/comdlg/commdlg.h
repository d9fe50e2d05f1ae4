// The common file dialogs (Explorer style) and the folder browser, as dialogs of the window
// system: standard controls with the documented ids, a hook or template child dialog below them,
// CDN_ notifications to the hook and CDM_ messages from it, BFFM_ events to a browse callback.
#pragma once
#include "platform/shell/winshlobj.h"
#include "platform/modules/winmodule.h"
#include "platform/ui/comctl/commctrl.h"
#include "platform/ui/user/windlg.h"
#include "platform/ui/user/winuser.h"

// ---- file dialogs -------------------------------------------------------------------------------
// OPENFILENAMEW and BROWSEINFOW are records of the core floor (platform/core/winrecords.h).
#define OPENFILENAME_SIZE_VERSION_400W 136

#define OFN_READONLY 0x00000001u
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_NOCHANGEDIR 0x00000008u
#define OFN_SHOWHELP 0x00000010u
#define OFN_ENABLEHOOK 0x00000020u
#define OFN_ENABLETEMPLATE 0x00000040u
#define OFN_ENABLETEMPLATEHANDLE 0x00000080u
#define OFN_NOVALIDATE 0x00000100u
#define OFN_ALLOWMULTISELECT 0x00000200u
#define OFN_EXTENSIONDIFFERENT 0x00000400u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_CREATEPROMPT 0x00002000u
#define OFN_SHAREAWARE 0x00004000u
#define OFN_NOREADONLYRETURN 0x00008000u
#define OFN_NOTESTFILECREATE 0x00010000u
#define OFN_NONETWORKBUTTON 0x00020000u
#define OFN_NOLONGNAMES 0x00040000u
#define OFN_EXPLORER 0x00080000u
#define OFN_NODEREFERENCELINKS 0x00100000u
#define OFN_LONGNAMES 0x00200000u
#define OFN_ENABLEINCLUDENOTIFY 0x00400000u
#define OFN_ENABLESIZING 0x00800000u
#define OFN_DONTADDTORECENT 0x02000000u
#define OFN_FORCESHOWHIDDEN 0x10000000u
#define OFN_EX_NOPLACESBAR 0x00000001u

// Control ids of the file dialog.
#define pshHelp 0x040E
#define stc2 0x0441
#define stc3 0x0442
#define stc4 0x0443
#define lst1 0x0460  // the file list's place (hidden): the view lst2 stands there
#define lst2 0x0461  // the file view (a list view of the folder's folders and files)
#define cmb1 0x0470
#define cmb2 0x0471
#define cmb13 0x047C
#define edt1 0x0480
#define ctl1 0x04A0

// Notifications to the hook (WM_NOTIFY with an OFNOTIFYW; hdr.hwndFrom is the file dialog).
#define CDN_FIRST (0u - 601u)
#define CDN_INITDONE (CDN_FIRST - 0x0000u)
#define CDN_SELCHANGE (CDN_FIRST - 0x0001u)
#define CDN_FOLDERCHANGE (CDN_FIRST - 0x0002u)
#define CDN_SHAREVIOLATION (CDN_FIRST - 0x0003u)
#define CDN_HELP (CDN_FIRST - 0x0004u)
#define CDN_FILEOK (CDN_FIRST - 0x0005u)
#define CDN_TYPECHANGE (CDN_FIRST - 0x0006u)
struct OFNOTIFYW {
  NMHDR hdr;
  LPOPENFILENAMEW lpOFN;
  LPWSTR pszFile;
};
typedef OFNOTIFYW* LPOFNOTIFYW;
static_assert(sizeof(OFNOTIFYW) == 40);

// Messages to the file dialog (from its hook: SendMessageW(GetParent(hook), ...)). The GET ones
// answer the length of the text with its zero and copy it when it fits wParam characters; a text
// that does not fit is not copied.
#define CDM_FIRST (WM_USER + 100)
#define CDM_GETSPEC (CDM_FIRST + 0x0000)
#define CDM_GETFILEPATH (CDM_FIRST + 0x0001)
#define CDM_GETFOLDERPATH (CDM_FIRST + 0x0002)
#define CDM_GETFOLDERIDLIST (CDM_FIRST + 0x0003)
#define CDM_SETCONTROLTEXT (CDM_FIRST + 0x0004)
#define CDM_HIDECONTROL (CDM_FIRST + 0x0005)
#define CDM_SETDEFEXT (CDM_FIRST + 0x0006)

// Errors of CommDlgExtendedError.
#define CDERR_DIALOGFAILURE 0xFFFFu
#define CDERR_STRUCTSIZE 0x0001u
#define CDERR_INITIALIZATION 0x0002u
#define CDERR_NOTEMPLATE 0x0003u
#define CDERR_NOHINSTANCE 0x0004u
#define CDERR_FINDRESFAILURE 0x0006u
#define CDERR_NOHOOK 0x000Bu
#define FNERR_SUBCLASSFAILURE 0x3001u
#define FNERR_INVALIDFILENAME 0x3002u
#define FNERR_BUFFERTOOSMALL 0x3003u

// The Explorer-style dialog (OFN_EXPLORER is assumed). The hook's child dialog (the caller's
// template, else an empty one) covers the whole client area behind the standard controls, so
// that the two share client coordinates; its own controls sit below the standard ones, which
// take the top 560 x 340 pixels. Folders and files come from the file
// system; the file list shows the sub-folders and the files that match the chosen filter. OK with
// a folder name opens it; a name with '*' or '?' becomes the list's pattern; otherwise the name
// (with lpstrDefExt, or what CDM_SETDEFEXT set, when it has no extension) is checked:
// OFN_FILEMUSTEXIST (open) and OFN_PATHMUSTEXIST or a missing folder (save) show a message box and
// keep the dialog; OFN_OVERWRITEPROMPT asks before an existing file is replaced. Then lpstrFile,
// nFileOffset, nFileExtension, lpstrFileTitle and nFilterIndex are filled, the hook gets
// CDN_FILEOK (a non-zero answer keeps the dialog open) and the dialog ends: TRUE. Cancel: FALSE
// and CommDlgExtendedError 0. A hook gets WM_INITDIALOG with the OPENFILENAMEW, then CDN_INITDONE
// and CDN_FOLDERCHANGE; CDN_SELCHANGE, CDN_TYPECHANGE and CDN_HELP (pshHelp, OFN_SHOWHELP) follow
// the user. Errors: CDERR_STRUCTSIZE, CDERR_INITIALIZATION (no file buffer), CDERR_NOHINSTANCE,
// CDERR_FINDRESFAILURE (template not found), FNERR_BUFFERTOOSMALL (the first WORD of lpstrFile
// gets the size needed), CDERR_DIALOGFAILURE.
QKPLAT_API BOOL GetOpenFileNameW(LPOPENFILENAMEW lpofn);
QKPLAT_API BOOL GetSaveFileNameW(LPOPENFILENAMEW lpofn);
QKPLAT_API DWORD CommDlgExtendedError(void);

// ---- folder browser -----------------------------------------------------------------------------
#define BIF_RETURNONLYFSDIRS 0x00000001u
#define BIF_DONTGOBELOWDOMAIN 0x00000002u
#define BIF_STATUSTEXT 0x00000004u
#define BIF_RETURNFSANCESTORS 0x00000008u
#define BIF_EDITBOX 0x00000010u
#define BIF_VALIDATE 0x00000020u
#define BIF_NEWDIALOGSTYLE 0x00000040u
#define BIF_USENEWUI (BIF_NEWDIALOGSTYLE | BIF_EDITBOX)

#define BFFM_INITIALIZED 1
#define BFFM_SELCHANGED 2
#define BFFM_VALIDATEFAILEDA 3
#define BFFM_VALIDATEFAILEDW 4
#define BFFM_IUNKNOWN 5
#define BFFM_SETSTATUSTEXTW (WM_USER + 104)
#define BFFM_ENABLEOK (WM_USER + 101)
#define BFFM_SETSELECTIONW (WM_USER + 103)
#define BFFM_SETOKTEXT (WM_USER + 105)
#define BFFM_SETEXPANDED (WM_USER + 106)

// Control ids of the browser: the title and status texts, the edit box (BIF_EDITBOX), and the
// tree (id 100) inside a child window of id 0 that receives the tree's notifications.
#define QK_BFF_TITLE 0x3742
#define QK_BFF_STATUS 0x3743
#define QK_BFF_EDIT 0x3744
#define QK_BFF_TREE 100

// The folder browser. Its tree holds the root (pidlRoot: null is the desktop; the computer's item
// has no file-system path) and every folder selected so far; BFFM_SETSELECTIONW (wParam TRUE: a
// path, FALSE: an item list) selects a folder, as TVM_SELECTITEM does for an item of the tree. The
// callback gets BFFM_INITIALIZED, then BFFM_SELCHANGED with the item list of each new selection.
// OK returns a new item list of the selection (the caller frees it), or, with BIF_EDITBOX, of the
// folder typed there (a path, or a name inside the selection): one that does not exist gives
// BFFM_VALIDATEFAILEDW to the callback under BIF_VALIDATE (non-zero keeps the dialog open; zero
// ends it with null), and is taken as typed without it. Cancel: null. pszDisplayName (MAX_PATH)
// gets the chosen folder's name. A label edit of the tree ends with TVN_ENDLABELEDITW to the
// tree's parent, which renames the folder (TRUE) or refuses (FALSE).
QKPLAT_API PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW lpbi);
