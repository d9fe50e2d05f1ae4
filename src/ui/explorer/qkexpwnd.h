// The explorer control's inside: the state record that one explorer window and all its panes
// share, the pane handler contract, the private messages, notifications and commands, the
// settings record that crosses to the host, and the entry points that the panes, the start-up
// navigation and the message API call into one another. Each pane lives in a file of its own:
//   qkexplorerex.cpp  window procedure, creation, layout, commands, notifications
//   qkexpframe.cpp    private messages (EXPM_*) and the settings record
//   qkexpnav.cpp      start-up navigation and its worker thread
//   qkexppaint.cpp    custom-colour painting of lists, headers and borders
//   qkexptree.cpp     folder tree (pane 3)          qkexpcombo.cpp    path combo (pane 2)
//   qkexptoolbar.cpp  command toolbar (pane 1)      qkexplisting.cpp  listing, columns, filter
//   qkexpfilelist.cpp file list (pane 4)            qkexpregion.cpp   region list, info line (5, 6)
//   qkexpdrag.cpp     drag and drop, splitters      qkexppreview.cpp  preview queue
//   qkexpcompact.cpp  compact combo (pane 7)        qkexpactions.cpp  file actions
#pragma once
#include <atomic>
#include <cstddef>

#include "base/qkapi.h"
#include "base/qklist.h"
#include "ui/controls/qkwheel.h"
#include "ui/explorer/qkexplorerex.h"
#include "ui/explorer/qkexpstorage.h"

// ---- panes ----------------------------------------------------------------------------------------
#define EXPPANE_TOOLBAR 1
#define EXPPANE_PATHCOMBO 2
#define EXPPANE_TREE 3
#define EXPPANE_FILELIST 4
#define EXPPANE_INFOLINE 5
#define EXPPANE_REGIONLIST 6
#define EXPPANE_COMPACTCOMBO 7
#define EXPPANE_SLOTS 8  // index 0 holds no pane

struct _expwndstate;
// The handler of one pane: (state, pane window, message, wParam, lParam).
//   WM_CREATE   wParam = pane number, lParam = the control's CREATESTRUCT: create the window (or
//               only show or hide it when it exists) and store it in state->panes.
//   WM_DESTROY  destroy the window and free what the pane owns.
//   WM_SIZE     wParam = INT[4] slot {x, y, cx, cy}; lParam = MAKELPARAM(client cx, cy): 1 when the
//               pane must move (slot filled), 0 when it stays.
//   WM_NOTIFY   from the pane window or its notification source; the result is the control's.
//   WM_COMMAND  (pane 2 only) with a notification code.   WM_TIMER  timer id = pane number.
//   WM_ERASEBKGND (pane 1 only).
typedef LRESULT (*EXPPANEPROC)(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam);

// ---- state flags ----------------------------------------------------------------------------------
#define EXPF_SHOWALL 0x1u            // show-all (filter callback); command 40044
#define EXPF_AUTOPREVIEW 0x2u        // automatic preview on selection
#define EXPF_NAVBAND 0x4u            // toolbar and path combo present
#define EXPF_MEDIA 0x8u              // region list and information line exist
#define EXPF_INFOLINE 0x10u          // information line visible
#define EXPF_ROOTLIST 0x20u          // set with EXPF_NAVBAND
#define EXPF_KEYPREVIEW 0x20u        // the same bit: Space previews, the selection always shows
#define EXPF_DETAILS 0x40u           // file list in details view
#define EXPF_SYNCNAV 0x80u           // start-up navigation on the UI thread
#define EXPF_STYLE4 0x100u           // not used by the panes
#define EXPF_NOCTRLCOPY 0x200u       // the drag copy bit is not taken from Ctrl
#define EXPF_DROPFEEDBACK 0x400u     // the storage is asked for the drop effect
#define EXPF_INTERNALDRAG 0x800u     // internal drag of file list items
#define EXPF_SINGLESEL 0x1000u       // single selection, no sortable header
#define EXPF_NOVIEWCYCLE 0x2000u     // media mode without the three-way view cycle
#define EXPF_LARGEICONS 0x4000u      // large-icon view allowed
#define EXPF_NOBUTTON40047 0x8000u   // no toolbar button 40047
#define EXPF_LISTVIEW 0x10000u       // file list in list view
#define EXPF_ICONVIEW 0x20000u       // file list in large-icon view
#define EXPF_STORAGEDRAWS 0x40000u   // the storage draws the file list's rows
#define EXPF_REDUCEDTOOLBAR 0x80000u // no commands 40033 and 40034 on the toolbar
#define EXPF_HEADERDRAG 0x100000u    // header drag and drop; per-set column orders
#define EXPF_INFOTIPS 0x200000u      // info tips in the file list
#define EXPF_REGIONOPTION 0x400000u  // region list behaviour
#define EXPF_FILTER 0x800000u        // the filter patterns are in force
#define EXPF_QUEUE 0x1000000u        // with window style 0x2000: queue mode of the preview
#define EXPF_COMPACT 0x2000000u      // compact mode: panes 1, 3, 7
#define EXPF_UICOLORS 0x8000000u     // draw with the kernel's UI colours

// Window styles of the control.
#define EXPWS_MEDIA 0x1u
#define EXPWS_SYNCNAV 0x2u
#define EXPWS_4 0x4u
#define EXPWS_NOCTRLCOPY 0x8u
#define EXPWS_INTERNALDRAG 0x10u
#define EXPWS_SINGLESEL 0x20u
#define EXPWS_FOLLOWLINKS 0x40u  // opening a shell link to a folder goes to that folder
#define EXPWS_MEDIANOCYCLE 0x80u
#define EXPWS_LARGEICONS 0x100u
#define EXPWS_NOBUTTON40047 0x200u
#define EXPWS_REDUCEDTOOLBAR 0x400u
#define EXPWS_HEADERDRAG 0x800u
#define EXPWS_INFOTIPS 0x1000u
#define EXPWS_PREVIEWQUEUE 0x2000u
#define EXPWS_COMPACT 0x4000u
#define EXPWS_UICOLORS 0x8000u

// ---- commands (WM_COMMAND ids) ------------------------------------------------------------------
#define EXPCMD_UP 40031
#define EXPCMD_REFRESH 40032
#define EXPCMD_NEWFOLDER 40033
#define EXPCMD_DELETE 40034
#define EXPCMD_ADDFAVORITE 40035
#define EXPCMD_PREVIEW 40036
#define EXPCMD_PREVIEWSTOP 40037
#define EXPCMD_AUTOPREVIEW 40038
#define EXPCMD_VIEWCYCLE 40039
#define EXPCMD_TREE 40040
#define EXPCMD_REGIONLIST 40041
#define EXPCMD_INFOLINE 40042
#define EXPCMD_DETAILS 40043
#define EXPCMD_SHOWALL 40044
#define EXPCMD_45 40045
#define EXPCMD_RENAME 40046
#define EXPCMD_47 40047
#define EXPCMD_LISTVIEW 40048
#define EXPCMD_ICONVIEW 40049
#define EXPCMD_CDLOOKUP 40050
#define EXPCMD_CDLOOKUPFORCED 40051

// Drag bits of the explorer's own (besides the EXPDRAG_* of qkexpstorage.h).
#define EXPDRAG_REGION 0x1u     // the drag started in the region list
#define EXPDRAG_RIGHT 0x2u      // right-button drag
#define EXPDRAG_REORDER 0x20u   // reorder drag

// Timer ids (each the number of the pane whose handler gets it).
#define EXPTIMER_PREVIEW 4

// ---- private messages ---------------------------------------------------------------------------
#define EXPM_FIRST 0x600u
#define EXPM_SETCOMBOSEL 0x600u
#define EXPM_SETNOTIFYWINDOW 0x601u
#define EXPM_GETSETTINGS 0x602u
#define EXPM_SETSETTINGS 0x603u
#define EXPM_SETPREVIEWDELAY 0x604u
#define EXPM_GETSELECTEDFILES 0x605u
#define EXPM_GETCOLUMNORDERS 0x606u
#define EXPM_SETCOLUMNORDERS 0x607u
#define EXPM_HITTEST 0x60Au
#define EXPM_SETDROPHILITE 0x60Bu
#define EXPM_REFRESHFORFILE 0x60Cu
#define EXPM_SETCLIENTDATA 0x60Du
#define EXPM_GETFOLDERINFO 0x60Eu
#define EXPM_REFRESHPATH 0x60Fu
#define EXPM_RENAME 0x610u
#define EXPM_DELETE 0x611u
#define EXPM_SELECTALL 0x612u
#define EXPM_SELECTFILES 0x613u
#define EXPM_NEWFOLDER 0x614u
#define EXPM_ADDFAVORITE 0x615u
#define EXPM_DRAGOVER 0x616u
#define EXPM_DROP 0x617u
#define EXPM_DROPCOPY 0x618u
#define EXPM_PLAY 0x619u
#define EXPM_STOP 0x61Au
#define EXPM_GETALLFILES 0x61Bu
#define EXPM_RESETMARGIN 0x61Cu
#define EXPM_NAVSTEPDONE 0x61Du
#define EXPM_GOTOPATH 0x61Eu
#define EXPM_DRIVESCHANGED 0x61Fu
#define EXPM_SETTOOLBARPAINT 0x620u
#define EXPM_LAST 0x620u
#define EXPM_CLIENTDATARESULT 60000

// ---- notifications ----------------------------------------------------------------------------
#define EXPN_DRAGFOLDER 1
#define EXPN_RDRAGFOLDER 6
#define EXPN_FILECONTEXTMENU 12
#define EXPN_TOOLTIP 13
#define EXPN_TOOLBARDROPDOWN 14
#define EXPN_CONTEXTMENU 15
#define EXPN_REGIONCONTEXTMENU 16
#define EXPN_HOSTDRAG 17
#define EXPN_HOSTRDRAG 18
#define EXPN_OPENFILES 30
#define EXPN_SELCOUNT 31
#define EXPN_TOOLBARSETUP 32
#define EXPN_COMMAND 33
#define EXPN_GETREGIONS 40
#define EXPN_RELEASEREGIONS 41
#define EXPN_CAPTION 50
#define EXPN_SETFOCUS 51
#define EXPN_KILLFOCUS 52
#define EXPN_DELETEFOLDER 54
#define EXPN_DELETEFAILED 55
#define EXPN_FOLDERSELECTED 60
#define EXPN_CUSTOMDRAW 61
#define EXPN_RENAME 62
#define EXPN_UNDOKEY 64

// The record of every notification: an NMHDR, then fields at fixed byte positions (the host
// relies on them); which fields a code fills is said with the code. Unused bytes are 0.
struct _expnotify {
  NMHDR hdr;
  INT x;                 // 24: screen point (drags, context menu, toolbar drop-down)
  INT y;                 // 28
  ULONG_PTR data;        // 32: drag list, tooltip record, TPMPARAMS*, file count, text, record, flag
  IExpStorage* storage;  // 40
  ULONG_PTR value;       // 48: command id, folder count, 1 for deletions
  void* buttons;         // 56: TBBUTTON array (toolbar set-up)
  DWORD buttonCount;     // 64
  DWORD buttonCapacity;  // 68
  HIMAGELIST images[3];  // 72, 80, 88: normal, hot and disabled toolbar images
};
static_assert(sizeof(_expnotify) == 96);
static_assert(offsetof(_expnotify, x) == 24 && offsetof(_expnotify, data) == 32 &&
              offsetof(_expnotify, storage) == 40 && offsetof(_expnotify, value) == 48 &&
              offsetof(_expnotify, buttons) == 56 && offsetof(_expnotify, buttonCount) == 64 &&
              offsetof(_expnotify, images) == 72);

// ---- records shared with the host -------------------------------------------------------------
#define EXPCOLSETS 8
#define EXPCOLUMNS 24
#define EXPPATHLEN 520
#define EXPWORKPATHLEN 260

// Column widths and the signed sort column (number plus 1, negative for descending) of one
// listing kind.
struct _expcolumnset {
  WORD widths[EXPCOLUMNS];
  INT sortColumn;
};
static_assert(sizeof(_expcolumnset) == 52);

// The host's filter: (filter pattern list, context, show-all flag, item text); non-zero shows.
typedef BOOL (*EXPFILTERPROC)(tQKLIST* patterns, void* context, BYTE showAll, LPCWSTR text);

// Settings flags of _expsettings.
#define EXPSET_SHOWALL 0x1u
#define EXPSET_AUTOPREVIEW 0x2u
#define EXPSET_TREE 0x4u
#define EXPSET_REGIONLIST 0x8u
#define EXPSET_INFOLINE 0x10u
#define EXPSET_DETAILS 0x20u
#define EXPSET_LISTVIEW 0x40u
#define EXPSET_ICONVIEW 0x80u
#define EXPSET_REGIONOPTION 0x200u
#define EXPSET_QUEUE 0x400u

// The creation and settings record (WM_CREATE's lpCreateParams, EXPM_GETSETTINGS and
// EXPM_SETSETTINGS). It crosses to the host: its layout is fixed at 1592 bytes.
struct _expsettings {
  DWORD flags;                              // EXPSET_*
  DWORD startPane;                          // applied: pane focused after start-up; reported: its id
  DWORD treeWidth;
  DWORD regionHeight;
  DWORD previewDelay1;                      // ms; 0 = 1000 when applied
  DWORD previewDelay2;
  _expcolumnset columnSets[EXPCOLSETS];
  INT regionSortDirs[8];
  INT regionSortColumn;
  DWORD regionWidths[4];
  BYTE reserved1[16];
  WCHAR path[EXPPATHLEN];                   // applied: start path; reported: the selection's path
  BYTE reserved2[4];
  IExpStorage* storage;                     // required when applied; reported without a reference
  void* filterContext;                      // applied only
  EXPFILTERPROC filterProc;                 // applied only
  tQKLIST* filterPatterns;                  // applied (the control owns it then) and reported
  BYTE reserved3[8];
};
static_assert(sizeof(_expsettings) == 1592);
static_assert(offsetof(_expsettings, columnSets) == 24 && offsetof(_expsettings, regionSortDirs) == 440 &&
              offsetof(_expsettings, regionSortColumn) == 472 && offsetof(_expsettings, regionWidths) == 476 &&
              offsetof(_expsettings, path) == 508 && offsetof(_expsettings, storage) == 1552 &&
              offsetof(_expsettings, filterContext) == 1560 && offsetof(_expsettings, filterProc) == 1568 &&
              offsetof(_expsettings, filterPatterns) == 1576);

// EXPM_HITTEST's drop-target record.
struct _expdroptarget {
  DWORD reserved1;
  INT index;            // out: record index
  tQKLIST* list;        // out: the owning child list
  void* reserved2;
  LPWSTR folderPath;    // out: the path buffer when the target is a tree folder, else null
  LPWSTR pathBuffer;    // in: room for EXPPATHLEN units; out: the target's display path
  void* reserved3;
  ULONG_PTR target;     // out: the tree item, or the file list index
};
static_assert(sizeof(_expdroptarget) == 56);

// ---- the preview ----------------------------------------------------------------------------
struct _exppreviewitem {
  WCHAR path[EXPPATHLEN];
  DWORD played;
  DWORD current;
  DWORD selectedMark;
  DWORD valid;
  BYTE reserved1[8];
  HWND tree;
  HWND list;
  INT rowIndex;
  INT rowImage;
  DWORD rangeChosen;
  DWORD reserved2;
  LONGLONG rangeStart;
  LONGLONG rangeLength;
};
static_assert(sizeof(_exppreviewitem) == 1112);

struct _exppreview {
  ULONGLONG reserved1;
  _exppreviewitem* current;
  _exppreviewitem* next;
  DWORD iconUpdate;
  DWORD openedByCtrlEnter;
  DWORD repeat;
  DWORD reserved2;
  DWORD entryCount;
  DWORD previousCount;
  DWORD paused;
  DWORD reserved3;
};
static_assert(sizeof(_exppreview) == 56);

// ---- the region list ------------------------------------------------------------------------------
// The block of EXPN_GETREGIONS and EXPN_RELEASEREGIONS (at offset 32 of the notification); it
// crosses to the host, so its layout is fixed at 544 bytes.
#define EXPREGION_TEXTLEN 260
#define EXPREGIONS_WAVES 0x1u  // the items are the waves of a multi-wave file
struct _expregioninfo {
  WCHAR text[EXPREGION_TEXTLEN];  // in: the preview path; out: the information line's text
  DWORD* hostValue;               // out: optional
  tQKLIST* items;                 // out: the regions or waves; null or empty for none
  DWORD flags;                    // out: EXPREGIONS_*
  DWORD reserved;
};
static_assert(sizeof(_expregioninfo) == 544);
static_assert(offsetof(_expregioninfo, hostValue) == 520 && offsetof(_expregioninfo, items) == 528 &&
              offsetof(_expregioninfo, flags) == 536);
// The host's items: a region is {i64 start, i64 length, ..., name at byte 60}; a wave is
// {_qkwaveformat head (32 bytes), i64 length at 32, ..., i64 start at 48, name at 56}.
#define EXPREGIONITEM_NAME 60
#define EXPWAVEITEM_LENGTH 32
#define EXPWAVEITEM_START 48
#define EXPWAVEITEM_NAME 56

// The data of one region list row (its item data); the "No regions to display" row has none.
#define EXPREGION_PATHLEN 1024
#define EXPREGION_NAMELEN 128
struct _expregionrow {
  INT rowNumber;        // position of the row, renumbered after every sort
  LONGLONG start;       // NanoTime units
  LONGLONG length;
  DWORD wave;           // 1: a wave of a multi-wave file; 0: a region
  WCHAR path[EXPREGION_PATHLEN];
  WCHAR name[EXPREGION_NAMELEN];  // waves only
  DWORD reserved;
};
static_assert(sizeof(_expregionrow) == 2336);
static_assert(offsetof(_expregionrow, start) == 8 && offsetof(_expregionrow, wave) == 24 &&
              offsetof(_expregionrow, path) == 28 && offsetof(_expregionrow, name) == 2076);

// The region list window's own record (its GWLP_USERDATA).
#define EXPREGIONMODE_WAVES 0x1u  // the columns are titled for waves
struct _expregionlist {
  DWORD hostValue;      // first value behind the host's value pointer, kept
  INT nameMinimum;      // widest name plus 12, or column 0's configured width before a filling
  INT otherColumns;     // widths of columns 1 to 3
  INT sortColumn;       // column + 1 of the last sort; 0 none
  INT directions[8];    // 1 ascending, -1 descending, 0 never sorted
  INT frameOverhead;    // window width minus client width; measured at the first layout
  DWORD mode;           // EXPREGIONMODE_*
  DWORD measured;       // the frame overhead has been measured
};

// ---- child lists (the folder tree's model) ------------------------------------------------------
// Item 0 of every child list: the header; items 1 and up: the folder's _exprow records.
#define EXPHDR_MARK 0x10000000u
#define EXPHDR_ENUMERATED 0x1u
struct _expchildhdr {
  DWORD flags;  // EXPHDR_*
  DWORD index;  // index of the folder's own record in its parent's child list
  DWORD kind;   // listing kind reported by the storage
};
static_assert(sizeof(_expchildhdr) == 12);
// Creates an empty child list (8-byte items, heap items, any thread) with a header.
QK_API tQKLIST* QkExpList_NewChildList(DWORD index, DWORD kind, INT growBy);
// The header of a child list, or null when item 0 is not one.
QK_API _expchildhdr* QkExpList_ChildHeader(tQKLIST* list);

// ---- the state of one explorer window ------------------------------------------------------------
#define EXPSPLIT_ALONGX 0x1u
#define EXPSPLIT_SHOWN 0x4u
struct _expsplitter {
  RECT rect;
  INT saved;   // -1 = none
  DWORD bits;  // EXPSPLIT_*
};

// The mouse modes.
#define EXPMOUSE_NONE 0
#define EXPMOUSE_SPLITTER 1
#define EXPMOUSE_DRAG 2

// The host's toolbar background painter: (toolbar window, DC, client rectangle, 1, 0).
typedef void (*EXPTOOLBARPAINTPROC)(HWND toolbar, HDC dc, RECT* rect, int a, int b);

struct _expwndstate {
  HINSTANCE instance;
  HWND hwnd;            // the control
  HWND notifyWnd;       // where notifications go
  HWND panes[EXPPANE_SLOTS];
  HWND notifySources[EXPPANE_SLOTS];  // windows inside a pane whose WM_NOTIFY goes to that pane
  EXPPANEPROC handlers[EXPPANE_SLOTS];
  DWORD childEdge;      // extended style of the panes
  DWORD ctrlId;
  HIMAGELIST smallIcons;
  HIMAGELIST treeDragImages;
  HIMAGELIST largeIcons;
  IExpStorage* storage;  // one reference held
  DWORD startPane;
  WCHAR startPath[EXPPATHLEN];
  WCHAR currentPath[EXPPATHLEN];
  // Splitter 0: tree | list. rect = {tree width, band top, list left edge, client height}.
  // Splitter 1: region list. rect = {list offset, region height, client width, height + frame}.
  _expsplitter split[2];
  // Mouse and drag.
  INT mouseMode;          // EXPMOUSE_*
  POINT grabOffset;
  INT hotSplitter;        // -1 = none
  tQKLIST* dragItems;     // _expfileitem records
  tQKLIST* dragHostItems; // the copy given to the host
  HCURSOR dragOldCursor;
  UINT dragCursorId;
  DWORD dragFlags;        // EXPDRAG_* (qkexpstorage.h) and those of the drag file
  HIMAGELIST dragImage;
  INT reorderTop;
  INT reorderBottom;
  INT insertLine;         // -1 = none
  INT lastHoverRow;       // -2 = none
  // Preview.
  UINT_PTR previewTimer;
  DWORD previewDelay1;
  DWORD previewDelay2;
  // Geometry of the band.
  INT comboHeight;
  INT bandHeight;
  INT toolbarX, toolbarY, toolbarCx, toolbarCy;
  INT infoLineHeight;
  DWORD flags;            // EXPF_*
  DWORD navFlag;          // navigation scrolls the selected folder to the top of the tree
  HWND comboEdit;
  HWND focusPane;         // the pane window that last had the focus
  WCHAR previewPath[EXPPATHLEN];
  _exprow* previewRow;
  _exppreview* preview;
  DWORD selectAll;        // set while EXPM_SELECTALL runs
  DWORD severalSelected;  // two or more file rows are selected: the region list stays empty
  tQKLIST* sortRows;      // the row list during a file list sort
  void* sortContext;      // the storage's context of that sort
  INT firstOwnIcon;
  HTREEITEM contextItem;  // tree item of the last right click, consumed by the next command
  void* clientData;
  EXPTOOLBARPAINTPROC toolbarPaint;
  // Listing and columns.
  INT currentColumnSet;   // -1 = none yet
  _expcolumnset columnSets[EXPCOLSETS];
  INT columnOrders[EXPCOLSETS][EXPCOLUMNS];
  tQKLIST* currentListing;
  tQKLIST* previewQueue;  // _exppreviewitem records
  tQKLIST* filterPatterns;
  void* filterContext;
  EXPFILTERPROC filterProc;
  tQKAUTOSCROLL autoScroll;
  DWORD topMargin;        // 4
  // Start-up navigation (qkexpnav.cpp). The worker reads and writes only pendingList,
  // pendingPath, parentList, navHeaderIndex and navResult, and only between the UI thread's
  // SetEvent and its own PostMessage.
  HANDLE navThread;
  HANDLE navEvent;
  std::atomic<DWORD> navStop;
  WCHAR navWorkPath[EXPWORKPATHLEN];
  INT navParse;           // index into navWorkPath
  HTREEITEM navParent;
  HTREEITEM navItem;
  tQKLIST* navParentList;
  tQKLIST* navPendingList;
  WCHAR navPendingPath[EXPPATHLEN];
  std::atomic<DWORD> navResult;
  std::atomic<DWORD> navWorkerDone;  // the worker has left its loop
  BOOL navRedrawOff;                  // the walk turned the tree's drawing off (UI thread only)
  // Path combo (qkexpcombo.cpp), kept per control: the last valid selection, the last combo
  // notification code, and the flag that makes the next CBN_SELCHANGE do nothing.
  INT comboLastValid;
  UINT comboLastCode;
  BOOL comboIgnore;
};

// Turns a pane window's drawing off for a scope and on again at its end. A hidden window is left
// alone: turning drawing on shows a window.
struct ExpRedrawOff {
  HWND window;
  bool off;
  explicit ExpRedrawOff(HWND w) : window(w), off(w && (GetWindowLongW(w, GWL_STYLE) & WS_VISIBLE)) {
    if (off) SendMessageW(window, WM_SETREDRAW, FALSE, 0);
  }
  ~ExpRedrawOff() {
    if (!off) return;
    SendMessageW(window, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(window, nullptr, TRUE);
  }
  ExpRedrawOff(const ExpRedrawOff&) = delete;
  ExpRedrawOff& operator=(const ExpRedrawOff&) = delete;
};

// ---- the hub (qkexplorerex.cpp, qkexpframe.cpp) --------------------------------------------------
QK_API LRESULT CALLBACK QkExplorerEx_WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The private messages 0x600 to 0x620.
QK_API LRESULT QkExplorerEx_FrameProc(_expwndstate* state, UINT message, WPARAM wParam, LPARAM lParam);
QK_API _expwndstate* QkExplorerEx_GetState(HWND hwnd);
QK_API LRESULT QkExplorerEx_BroadcastToPanes(_expwndstate* state, UINT message, WPARAM wParam, LPARAM lParam);
QK_API void QkExplorerEx_Layout(_expwndstate* state, LPARAM clientSize);
// Lays out with the control's current client size.
QK_API void QkExplorerEx_Relayout(_expwndstate* state);
QK_API BOOL QkExplorerEx_ApplySettings(_expwndstate* state, _expsettings* settings);
// Creates pane window `pane` (class, style besides WS_CHILD | WS_CLIPSIBLINGS, shown or not) with
// the child edge style, or only shows or hides it when it exists; stores it in state->panes.
QK_API HWND QkExplorerEx_CreatePaneWindow(_expwndstate* state, UINT pane, LPCWSTR className, DWORD style,
                                          BOOL visible, DWORD exStyle);
QK_API void QkExplorerEx_DestroyPaneWindow(_expwndstate* state, UINT pane);
// Sends a notification: fills the header (hwndFrom = from, or the control when null; idFrom = the
// control id unless idFrom is not 0) and returns the host's result.
QK_API LRESULT QkExplorerEx_Notify(_expwndstate* state, UINT code, _expnotify* record, HWND from = nullptr,
                                   UINT_PTR idFrom = 0);
// One storage request; the result of IExpStorage::Message (E_POINTER without a storage).
QK_API HRESULT QkExplorerEx_Storage(_expwndstate* state, _EXPMSG* request);
// Sends the storage request `code` with the answer preset to `fallback`; the answer when the storage
// succeeds (result not negative), else fallback.
QK_API ULONGLONG QkExplorerEx_QueryStorageInt(_expwndstate* state, DWORD code, ULONGLONG fallback);
// Queue mode of the preview: window style 0x2000 and flag 0x1000000.
QK_API BOOL QkExplorerEx_IsQueueMode(_expwndstate* state);
// Runs the start-up from state->startPath and startPane: on the worker unless the path is empty or
// flag 0x80 is set.
QK_API void QkExplorerEx_StartUp(_expwndstate* state);
// The commands that go by target (tree or file list by focus): nonzero when the file list is meant.
QK_API BOOL QkExplorerEx_FocusOnList(_expwndstate* state);
// Bits 0x40 (Shift) and 0x80 (Ctrl) of the drag word from the key state; TRUE when either changed.
QK_API BOOL QkExplorerEx_UpdateDragKeys(_expwndstate* state);

// ---- start-up navigation (qkexpnav.cpp) -------------------------------------------------------
QK_API void QkExpNav_Start(_expwndstate* state);
QK_API void QkExpNav_Step(_expwndstate* state);
QK_API void QkExpNav_StepDone(_expwndstate* state);
QK_API void QkExpNav_Begin(_expwndstate* state);
QK_API void QkExpNav_End(_expwndstate* state);
QK_API void QkExpNav_DefaultExpand(_expwndstate* state);
QK_API DWORD WINAPI QkExpNav_WorkerProc(void* state);
// Stops a walk that is still running: stop flag, event, waits for the worker while dispatching
// messages, closes its handles. The state stays valid afterwards.
QK_API void QkExpNav_Abort(_expwndstate* state);
// Ends a walk that is still running before the tree changes under it: the worker finishes its
// listing and is joined, that step goes into the tree and the rest of the start path is walked
// on this thread; the control is enabled afterwards. Nothing without a running walk.
QK_API void QkExpNav_Finish(_expwndstate* state);

// ---- custom colours (qkexppaint.cpp) -----------------------------------------------------------
QK_API COLORREF QkExpPaint_BlendColor(COLORREF a, COLORREF b, int weight);
// UI colour n: QkGetSysColor under flag 0x8000000, else GetSysColor.
QK_API COLORREF QkExpPaint_UIColor(_expwndstate* state, int index);
QK_API void QkExpPaint_ApplyListColors(_expwndstate* state, HWND list, UINT_PTR pane);
QK_API void QkExpPaint_HookListHeader(_expwndstate* state, HWND header);
QK_API void QkExpPaint_HookRegionHeader(_expwndstate* state, HWND header);
QK_API LRESULT CALLBACK QkExpPaint_HeaderProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                              DWORD_PTR ref);
QK_API LRESULT CALLBACK QkExpPaint_ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                            DWORD_PTR ref);
QK_API LRESULT QkExpPaint_NcBorder(HWND hwnd, HRGN region);

// ---- folder tree (qkexptree.cpp) ---------------------------------------------------------------
QK_API LRESULT QkExpTree_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam);
// The next display-path component from text[*pos]: copies it (without the backslash) into out
// (room for cchOut) and moves *pos to the backslash after it or the end. A component beginning
// with '*' runs to the next '*'. The component's length.
QK_API INT QkExpPath_NextComponent(LPCWSTR text, INT* pos, LPWSTR out, INT cchOut);
QK_API INT QkExpTree_GetItemPath(HWND tree, HTREEITEM item, LPWSTR buffer);
QK_API INT QkExpTree_GetItemRecord(HWND tree, HTREEITEM item, tQKLIST** parentList);
QK_API tQKLIST* QkExpTree_GetChildList(HWND tree, HTREEITEM item);
QK_API INT QkExpTree_GetItemName(HWND tree, HTREEITEM item, HTREEITEM parent, LPWSTR buffer);
QK_API void QkExpTree_SetItemText(HWND tree, HTREEITEM item, LPCWSTR text);
QK_API BOOL QkExpTree_IsExpanded(HWND tree, HTREEITEM item);
QK_API HTREEITEM QkExpTree_FindChild(HWND tree, HTREEITEM parent, LPCWSTR name);
QK_API HTREEITEM QkExpTree_FindItemByPath(HWND tree, HTREEITEM parent, LPCWSTR path);
QK_API HTREEITEM QkExpTree_FindByType(HWND tree, HTREEITEM parent, DWORD type);
QK_API HTREEITEM QkExpTree_SelectPath(_expwndstate* state, LPCWSTR path, BOOL select, BOOL expand);
QK_API HTREEITEM QkExpTree_Populate(_expwndstate* state, HTREEITEM item, BOOL fill);
QK_API HTREEITEM QkExpTree_EnsureChildren(_expwndstate* state, HTREEITEM item, HTREEITEM parent);
// Inserts a tree item under `item` for every container record of its child list from index 1
// (after the worker enumerated it), with placeholders where records have sub-containers.
QK_API void QkExpTree_InsertChildItems(_expwndstate* state, HTREEITEM item);
// Deletes the placeholder child of an item (its first child, when it has no record).
QK_API void QkExpTree_DeletePlaceholder(_expwndstate* state, HTREEITEM item);
QK_API void QkExpTree_Refresh(_expwndstate* state);
QK_API void QkExpTree_RefreshItem(_expwndstate* state, HTREEITEM item, INT listIndex);
QK_API void QkExpTree_ResetItem(_expwndstate* state, HTREEITEM item);
QK_API void QkExpTree_DeleteItem(_expwndstate* state, HTREEITEM item);
QK_API void QkExpTree_AddToFavorites(_expwndstate* state, HTREEITEM item);
QK_API void QkExplorerEx_NewFolder(_expwndstate* state, BOOL inListSelection, BOOL fromCommand);
// Hands every record of the child list from index 1 back to the storage and destroys the list.
QK_API void QkExpTree_ReleaseChildList(IExpStorage* storage, tQKLIST* list);
QK_API void QkExpTree_ReleaseRecords(IExpStorage* storage, HWND tree, HTREEITEM item,
                                     void (*callback)(IExpStorage*, tQKLIST*));
// The item that commands on the target folder act on: the pending context item (cleared), else
// the tree's selection.
QK_API HTREEITEM QkExpTree_TargetItem(_expwndstate* state);
// Empties the tree and the root list when settings replace the storage (old storage still set).
QK_API void QkExpTree_Detach(_expwndstate* state);

// ---- path combo (qkexpcombo.cpp) ------------------------------------------------------------
QK_API LRESULT QkExpCombo_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam);
QK_API void QkExpCombo_SetSel(_expwndstate* state, INT index);
QK_API HTREEITEM QkExpCombo_ResolvePath(_expwndstate* state, LPCWSTR path);
// Rebuilds the combo for a newly selected tree item: the first root and the chain below it, or
// (flag 0x20) all roots, the first root's folders and the chain, with the caption.
QK_API void QkExpCombo_ShowPath(_expwndstate* state, HTREEITEM item);
QK_API void QkExpCombo_ShowPathRootList(_expwndstate* state, HTREEITEM item);
// Removes the items but the first (flag 0x20: all, then inserts the roots and the first root's
// folders again).
QK_API void QkExpCombo_ResetRoots(_expwndstate* state);
// Inserts a record's name (up to the first tab) with its icons and indent; the item's index or -1.
QK_API INT QkExpCombo_InsertItem(HWND combo, INT index, INT indent, const _exprow* row);
// Splits a typed path at its last colon or backslash before the first '*', '?' or ';': the folder
// part into folder (room for size units) and the lower-cased patterns into the list. The number of
// patterns (0: the whole text is the folder).
QK_API INT QkExpPath_SplitFilter(LPCWSTR text, LPWSTR folder, INT size, tQKLIST* patterns);
// The control's window text, and EXPN_CAPTION with it.
QK_API void QkExplorerEx_SetCaption(_expwndstate* state, LPCWSTR text);

// ---- toolbar (qkexptoolbar.cpp) -------------------------------------------------------------------
QK_API LRESULT QkExpToolbar_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam);
QK_API void QkExplorerEx_UpdateToolbarStates(_expwndstate* state);
// Makes the toolbar again with the same buttons and image lists (a new notification window: the
// tooltips talk to it).
QK_API void QkExpToolbar_Rebuild(_expwndstate* state);

// ---- listing and file list (qkexplisting.cpp, qkexpfilelist.cpp) -------------------------------
QK_API void QkExpList_Fill(_expwndstate* state, tQKLIST* childList, BOOL newListing);
QK_API void QkExpList_Clear(_expwndstate* state, BOOL notify);
// Rebuilds the file list's columns from tab-separated titles ("\r" first: left-aligned), keeping
// the widths (and, under flag 0x100000, the order) of the old set and using those of the new.
QK_API void QkExpList_SetColumns(_expwndstate* state, INT oldSet, INT newSet, HWND list, LPCWSTR titles);
// 1 when the lower-cased name matches one of the wildcard patterns; 0 for none or no list.
QK_API BOOL QkExpList_MatchFilter(tQKLIST* patterns, LPCWSTR name);
// Whether the file list shows a record: containers always, others through patterns and callback.
QK_API BOOL QkExpList_IsShown(_expwndstate* state, const _exprow* row);
// The row list of the tree's selection (the listing shown), or null.
QK_API tQKLIST* QkExpList_CurrentRows(_expwndstate* state);
// The display path of the tree's selection into path (EXPPATHLEN units); its length.
QK_API INT QkExpList_FolderPath(_expwndstate* state, LPWSTR path);
QK_API void QkExpList_InsertRow(HWND list, INT position, INT index, LPCWSTR text, INT image);
QK_API INT QkExpList_InsertRowColumns(HWND list, INT position, INT index, const _exprow* row);
// Resolves a file row's full path (EXPFILE_PATHLEN units); its length; 0 with an empty path and
// a null record for a container row.
QK_API INT QkExpList_GetRowPath(_expwndstate* state, INT index, LPWSTR path, _exprow** row);
QK_API void QkExpList_SortRows(HWND list, _expwndstate* state);
QK_API int CALLBACK QkExpList_CompareRows(LPARAM item1, LPARAM item2, LPARAM state);
QK_API LRESULT QkExpList_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam);
QK_API INT QkExpList_GetSelectedFiles(_expwndstate* state, tQKLIST* out, BOOL focusedFirst);
QK_API INT QkExpList_GetAllFiles(_expwndstate* state, tQKLIST* out);
QK_API void QkExpList_SelectAll(_expwndstate* state);
QK_API INT QkExpList_GetAnchorRow(_expwndstate* state);
// The record index (in the current listing) of file list item `index`; -1 when none.
QK_API INT QkExpList_GetItemParam(_expwndstate* state, INT index);
// Refills the file list for the tree's selection.
QK_API void QkExpList_Refill(_expwndstate* state);

// ---- region list and information line (qkexpregion.cpp) -------------------------------------------
QK_API LRESULT QkExpRegion_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam, LPARAM lParam);
QK_API LRESULT QkExpInfoLine_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam,
                                      LPARAM lParam);
// The region list's sort directions, sort column and column widths 0-3 into the settings record.
QK_API void QkExpRegion_GetSettings(_expwndstate* state, _expsettings* settings);
QK_API void QkExpRegion_Fill(_expwndstate* state);
QK_API void QkExpRegion_Clear(HWND list);
QK_API void QkExpRegion_SortColumn(_expwndstate* state, _expregionlist* data, INT column);
QK_API BOOL QkExpRegion_MakeFileItem(_expfileitem* item, const _expregionrow* row, _expwndstate* state);
QK_API INT QkExpRegion_GetRowText(HWND list, INT row, INT column, LPWSTR buffer, INT size);
// The sort parameters of QkExpRegion_CompareRows.
struct _expregionsort {
  HWND list;
  INT column;
  INT direction;
};
QK_API int CALLBACK QkExpRegion_CompareRows(LPARAM row1, LPARAM row2, LPARAM sort);

// ---- compact combo (qkexpcompact.cpp) -----------------------------------------------------------
QK_API LRESULT QkExpCompactCombo_PaneProc(_expwndstate* state, HWND pane, UINT message, WPARAM wParam,
                                          LPARAM lParam);
QK_API void QkExpCompactCombo_Fill(_expwndstate* state, tQKLIST* childList, BOOL notify = FALSE);
// Appends one item per file row of the list (containers and rows the filter callback rejects left out).
QK_API void QkExpCompactCombo_AddRows(_expwndstate* state, tQKLIST* childList);

// ---- drag and drop, splitters (qkexpdrag.cpp) -------------------------------------------------
// Mouse and cursor messages of the control (splitters and drags); the result of the message.
QK_API LRESULT QkExpDrag_MouseProc(_expwndstate* state, UINT message, WPARAM wParam, LPARAM lParam);
QK_API void QkExpDrag_Cancel(_expwndstate* state);
QK_API void QkExpDrag_RefreshAtPoint(_expwndstate* state, POINT screen);
QK_API LRESULT QkExpDrag_HostDragOver(_expwndstate* state, tQKLIST* hostList, POINT client);
QK_API LRESULT QkExpDrag_HostDragLeave(_expwndstate* state);
QK_API LRESULT QkExpDrag_HostDrop(_expwndstate* state, tQKLIST* hostList, POINT client, BOOL copy);
// LVN_BEGINDRAG / LVN_BEGINRDRAG of the file list with flag 0x800: the internal drag starts.
QK_API LRESULT QkExpDrag_BeginInternal(_expwndstate* state, NMHDR* notify, BOOL right);

// ---- preview (qkexppreview.cpp) ------------------------------------------------------------------
QK_API void QkExpPreview_Start(_expwndstate* state, BOOL delayed);
QK_API void QkExpPreview_StartQueue(_expwndstate* state, BOOL delayed, BOOL notify);
// Both answer the host's answer to the stop notification (StopQueue without notify: whether the
// timer ran), so that callers know whether anything was playing.
QK_API LRESULT QkExpPreview_Stop(_expwndstate* state);
QK_API LRESULT QkExpPreview_StopQueue(_expwndstate* state, BOOL notify);
// Starts the single preview now; plays the queue's next entry (timer 4 expired).
QK_API void QkExpPreview_Play(_expwndstate* state);
QK_API void QkExpPreview_PlayQueue(_expwndstate* state, BOOL notify);
// Stops the preview the way the current mode asks (queue or single).
QK_API void QkExpPreview_StopAny(_expwndstate* state, BOOL notify);

// ---- file actions (qkexpactions.cpp) -------------------------------------------------------------
QK_API void QkExpList_DeleteSelection(_expwndstate* state);
QK_API void QkExpList_AddToFavorites(_expwndstate* state);
// Opens the file list row (or the whole selection with -1): files to the host, a folder entered.
QK_API void QkExpList_Open(_expwndstate* state, INT row);
// Makes (or shows or hides by the navigation band) the ComboBoxEx of a combo pane, with the small
// icons; the band height follows. The combo, or null when it could not be made.
QK_API HWND QkExpCombo_Make(_expwndstate* state, INT pane);
// Goes to a typed path as the path combo does (patterns split off with option 0x20); the display
// path reached in `out`.
QK_API void QkExpList_GotoTypedPath(_expwndstate* state, LPCWSTR typed, LPWSTR out, INT size);
// The preview path as a shell link: its target in `out`; 1 when that is a folder, else 0. A link
// that does not resolve gives its own folder (1).
QK_API INT QkExpList_ResolveShortcut(_expwndstate* state, LPWSTR out, INT size);
// Ctrl+Enter in queue mode: opens the row of the queue's current entry.
QK_API void QkExpList_OpenQueueEntry(_expwndstate* state);
// LVN_BEGINLABELEDITW / LVN_ENDLABELEDITW of the file list; the notification's result.
QK_API LRESULT QkExpList_LabelEdit(_expwndstate* state, NMHDR* notify);
