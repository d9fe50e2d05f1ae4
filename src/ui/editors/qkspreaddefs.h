// The spreadsheet grid's interface as its owners see it ("QkKrn_Spread_Class"): the column, column
// set, cell, range and owner records, the callbacks, the styles and flags, the private messages
// and the notifications. The grid owns no data: its owner describes the columns and answers
// everything else through the callbacks of its _spreadcallbacks record.
#pragma once
#include "base/qkapi.h"

#define QKSPREAD_CLASS u"QkKrn_Spread_Class"

// Row and column values from 65280 up name no particular index; 65535 as a column is the whole row
// and as a row the whole column.
#define QKSP_NOINDEX 65280u
#define QKSP_ALL 65535u

struct _spreadctl;
struct _spreadcallbacks;

// One column of the owner's array; the grid writes the pixel width back into it.
struct _spreadcol {
  SHORT width;       // eighths of the average character width; negative: thousandths of the free width
  SHORT pixelWidth;  // computed by the layout; 0 hides the column
  WORD flags;        // QKSPC_*
  WORD titleOffset;  // characters into the titles block
  DWORD id;          // the owner's value (the views: a field index)
  _spreadctl* control;
};
static_assert(sizeof(_spreadcol) == 24);

// Column flags.
#define QKSPC_ALIGNLEFT 0x0001u
#define QKSPC_ALIGNCENTER 0x0003u
#define QKSPC_STRETCH 0x0004u
#define QKSPC_GRAYTITLE 0x0008u
#define QKSPC_IMAGEBUTTON 0x0100u
#define QKSPC_CLIPTIP 0x0200u
#define QKSPC_CLICKABLE 0x1000u
#define QKSPC_IMAGES 0x2000u
#define QKSPC_EDITBYCALLBACK 0x4000u
#define QKSPC_EDITABLE 0x8000u
// The grid's own edit commands (WM_COMMAND-like messages to the grid).
#define QKSPC_REDO 0x7E9u
#define QKSPC_SELECTALL 0x7F09u

struct _spreadcolset {
  DWORD count;
  DWORD capacity;
  DWORD frozen;
  DWORD reserved;
  _spreadcol* columns;
  LPCWSTR titles;  // each title zero-terminated; the columns' title offsets point into it
};
static_assert(sizeof(_spreadcolset) == 32);

// A cell as GetCellText and GetRowHeaderText return it.
struct _spreadcell {
  LPWSTR text;  // never null
  DWORD length;
  DWORD capacity;
  WORD align;
  WORD flags;  // QKSPF_*
  COLORREF textColour;
  COLORREF bkColour;
  HFONT font;
  HANDLE image;
  DWORD imageCount;
  INT imageHeight;
  INT value;
};
static_assert(sizeof(_spreadcell) == 64);

// Cell flags; bits 8 to 10 are the check box state (DFCS_INACTIVE, DFCS_PUSHED, DFCS_CHECKED).
#define QKSPF_ALIGN 0x0001u
#define QKSPF_TEXTCOLOR 0x0002u
#define QKSPF_BKCOLOR 0x0004u
#define QKSPF_FONT 0x0008u
#define QKSPF_CHECK 0x0010u
#define QKSPF_LINEABOVE 0x0020u
#define QKSPF_LINEBELOW 0x0040u
#define QKSPF_CHECKED 0x0400u

// A control in every cell of a column: a fader, spinner or trackbar instance per row, or an image
// button. Owned by the owner; the grid reads it when it creates the instances, and an image
// button's fields also while painting and on presses.
#define QKSPCTL_FADER 1u
#define QKSPCTL_SPINNER 2u
#define QKSPCTL_IMAGEBUTTON 3u
#define QKSPCTL_TRACKBAR 4u
// Image-button flags (field a).
#define QKSPCTL_NOCURRENTTEXT 0x1u  // no text in the current cell
#define QKSPCTL_IMAGEONLY 0x2u      // text shown; only the image area reacts
#define QKSPCTL_ALWAYSTEXT 0x4u     // text always shown

// Turns a control's value into the cell's text (capacity 260).
typedef void (*QKSPFORMATVALUE)(_spreadcallbacks* cb, UINT row, INT value, LPWSTR buffer, UINT capacity);

struct _spreadctl {
  DWORD reserved0;
  DWORD type;  // QKSPCTL_*
  BYTE reserved1[8];
  INT a;  // range minimum; image button: flags
  INT b;  // range maximum
  union {
    struct {
      INT c1;    // fader, trackbar: default value; spinner: instance style
      DWORD c2;  // fader, trackbar: instance style; spinner: spinner width
    };
    HANDLE imageList;  // image button: the HIMAGELIST
  };
  INT d;  // fader, trackbar: text width; spinner: first step value
  INT e;  // spinner: second step value; trackbar: option value
  union {
    QKSPFORMATVALUE format;  // fader, spinner, trackbar
    DWORD imageWidth;        // image button: width of the image area (low half)
  };
  DWORD imageIndex;  // image button
};
static_assert(sizeof(_spreadctl) == 56);

// A selection range: the start (the anchor) and the end that extension moves.
struct _spreadrange {
  DWORD row1, col1, row2, col2;
};
static_assert(sizeof(_spreadrange) == 16);

struct _spreadrowinfo {
  void* data;
  DWORD value;
};

struct _spreadcallbacks;
typedef UINT (*QKSPGETROWCOUNT)(_spreadcallbacks* cb);
typedef _spreadcell* (*QKSPGETCELLTEXT)(_spreadcallbacks* cb, UINT row, UINT column, UINT purpose);
typedef UINT (*QKSPGETCELLEDITMODE)(_spreadcallbacks* cb, UINT row, UINT column, UINT flags);
typedef UINT (*QKSPSETCELLTEXT)(_spreadcallbacks* cb, UINT row, UINT column, UINT code, LPCWSTR text);
typedef _spreadrowinfo* (*QKSPGETROWINFO)(_spreadcallbacks* cb, UINT row);
typedef UINT (*QKSPQUERYCOMMAND)(_spreadcallbacks* cb, const _spreadrange* range, UINT* formats, UINT capacity,
                                 UINT command);
typedef ULONG_PTR (*QKSPDOCOMMAND)(_spreadcallbacks* cb, const _spreadrange* range, UINT* format, void* data,
                                   UINT command);
typedef _spreadcell* (*QKSPGETROWHEADERTEXT)(_spreadcallbacks* cb, UINT row, UINT column, UINT purpose);
typedef UINT (*QKSPFILTERKEY)(_spreadcallbacks* cb, const _spreadrange* range, UINT msg, UINT key, LPARAM lp);
typedef UINT (*QKSPGETCOLUMNDEPENDENCY)(_spreadcallbacks* cb, UINT changed, UINT other);
typedef INT (*QKSPGETCOLUMNAUTOWIDTH)(_spreadcallbacks* cb, UINT column, ULONG_PTR a, ULONG_PTR b);

// The owner record, copied into the grid by QKSPM_SETCALLBACKS; every callback gets the grid's copy.
struct _spreadcallbacks {
  void* owner0;
  void* owner1;
  DWORD rowCount;  // the count the default GetRowCount answers; the grid stores the last count here
  DWORD owner2;
  void* owner3;
  void* owner4;
  HWND grid;  // written by the grid
  void* owner5;
  void* owner6;
  void* owner7;
  void* owner8;
  QKSPGETROWCOUNT GetRowCount;
  QKSPGETCELLTEXT GetCellText;
  QKSPGETCELLEDITMODE GetCellEditMode;
  QKSPSETCELLTEXT SetCellText;
  QKSPGETROWINFO GetRowInfo;
  QKSPQUERYCOMMAND QueryCommand;
  QKSPDOCOMMAND DoCommand;
  QKSPGETROWHEADERTEXT GetRowHeaderText;
  QKSPFILTERKEY FilterKey;
  QKSPGETCOLUMNDEPENDENCY GetColumnDependency;
  QKSPGETCOLUMNAUTOWIDTH GetColumnAutoWidth;
  LPWSTR workBuffer;  // the grid's 512 characters
  _spreadcell cell;   // its text points at the work buffer, capacity 512
};
static_assert(sizeof(_spreadcallbacks) == 240);

// QKSPM_SETOPTIONS, QKSPM_FITHEIGHT, QKSPM_GETMETRICS.
struct _spreadoptions {
  DWORD flags;  // QKSPO_*
  DWORD rowNumberLimit;
  DWORD rowHeaderWidth;  // out
  DWORD headerHeight;    // out
  INT digits;            // -1 from the count, 0 hides the row headers
  DWORD extraRowHeaderWidth;
  DWORD extraRowHeight;
};
static_assert(sizeof(_spreadoptions) == 28);
#define QKSPO_NOAPPENDROW 0x01u
#define QKSPO_APPENDROW 0x02u
#define QKSPO_ROWNUMBERSBYCOUNT 0x04u
#define QKSPO_NOHEADER 0x08u

// The notification record (WM_NOTIFY, wParam the control id).
struct _spreadnotify {
  NMHDR hdr;
  DWORD row;
  DWORD column;
  INT x;  // -1 without a position
  INT y;
};

// The column-drop notification (QKSPN_COLUMNDROPPED without QKSPS_COLSELECT).
struct _spreaddragnotify {
  NMHDR hdr;
  DWORD row;     // 65535
  DWORD column;  // under the drop point, 65535 outside the drop area
  POINT point;   // client coordinates
  DWORD source;  // the pressed header
  DWORD value;   // 1
};

// QKSPM_GETPOSITION, QKSPM_SETPOSITION.
struct _spreadpos {
  DWORD anchorRow, anchorColumn;
  DWORD endRow, endColumn;
  DWORD topRow, firstColumn;
};
static_assert(sizeof(_spreadpos) == 24);

// QKSPM_SAVESELECTION, QKSPM_RESTORESELECTION.
struct _spreadselstate {
  DWORD topRow, firstColumn;
  DWORD anchorRow, anchorColumn;
  DWORD currentRow, currentColumn;
  DWORD count;  // ranges, or the capacity of the array
  DWORD reserved;
  _spreadrange* ranges;
};
static_assert(sizeof(_spreadselstate) == 40);

// QKSPM_GETSELECTION mode 2.
struct _spreadselinfo {
  DWORD currentRow, currentColumn;
  DWORD firstRow, firstColumn;
  DWORD rows, columns;
};

// QKSPM_GETCELL, QKSPM_SETCELL, QKSPM_GETCELLEDITMODE.
struct _spreadcellaccess {
  DWORD row;
  DWORD column;
  LPWSTR text;
  DWORD length;
  DWORD reserved1;
  void* rowData;
  DWORD rowValue;
  DWORD reserved2;
  DWORD done;  // set to 1 by QKSPM_GETCELL
  DWORD code;  // purpose or code
};
static_assert(sizeof(_spreadcellaccess) == 48);

// Handed to DoCommand on paste.
struct _spreadclipdata {
  void* data;
  SIZE_T size;
};

// Sent to the parent before painting (wParam the DC, lParam the grid).
#define WM_QKSPREADCOLOR 0x13F

// Grid styles (the low word of the window style).
#define QKSPS_EDITALL 0x0002u
#define QKSPS_EDITOR 0x0004u
#define QKSPS_COLSIZE 0x0008u
#define QKSPS_ROWSELECT 0x0020u
#define QKSPS_COLSELECT 0x0040u
#define QKSPS_TOOLTIPS 0x0080u
#define QKSPS_EXTENDROWS 0x0100u
#define QKSPS_EXTENDCOLS 0x0200u
#define QKSPS_ROWMOVE 0x0400u
#define QKSPS_COLMOVE 0x0800u
#define QKSPS_HLINES 0x1000u
#define QKSPS_VLINES 0x2000u
#define QKSPS_SOLIDLINES 0x4000u
#define QKSPS_STRETCHLAST 0x8000u

// Extended flags (QKSPM_SETEXFLAGS).
#define QKSPX_NODROPUICURSOR 0x01u
#define QKSPX_DRAGSELECTION 0x02u
#define QKSPX_SIMPLESELECT 0x04u
#define QKSPX_MULTIRANGE 0x08u
#define QKSPX_CLICKACTIVATE 0x10u
#define QKSPX_ANCHOREND 0x20u
#define QKSPX_QUERYLINES 0x40u
#define QKSPX_UICOLORS 0x80u
#define QKSPX_FITCOLUMNS 0x100u

// Refresh flags that SetCellText and the edit commands return.
#define QKSPR_CELL 0x01u
#define QKSPR_ROW 0x02u
#define QKSPR_COLUMN 0x04u
#define QKSPR_ROWCOUNT 0x08u
#define QKSPR_ROWHEADER 0x20u
#define QKSPR_HEADER 0x40u
#define QKSPR_DEPENDENTS 0x80u

// Private messages (WM_USER + n).
#define QKSPM_SETUSERFLAG 0x405
#define QKSPM_MOVECOLUMNS 0x407
#define QKSPM_GETCOLUMNCOUNT 0x408
#define QKSPM_GETCOLUMNS 0x40A
#define QKSPM_SETCOLUMNS 0x40B
#define QKSPM_GETSELECTION 0x40E
#define QKSPM_SETCURCELL 0x40F
#define QKSPM_GETCURCELLTEXT 0x410
#define QKSPM_SETCURCELLTEXT 0x411
#define QKSPM_GETROWINFO 0x412
#define QKSPM_GETCOMMANDSTATE 0x413
#define QKSPM_GETMETRICS 0x414
#define QKSPM_NOTIFY 0x415
#define QKSPM_GETCALLBACKS 0x418
#define QKSPM_SETCALLBACKS 0x419
#define QKSPM_REFRESHROWS 0x41A
#define QKSPM_GETROWCOUNT 0x41B
#define QKSPM_GETTOPROW 0x41C
#define QKSPM_SETTOPROW 0x41D
#define QKSPM_CANUNDO 0x41E
#define QKSPM_UNDO 0x41F
#define QKSPM_GETFROZENCOLUMNS 0x420
#define QKSPM_SETFROZENCOLUMNS 0x421
#define QKSPM_INVALIDATECELL 0x422
#define QKSPM_GETEDITOR 0x423
#define QKSPM_GETNOTIFYWND 0x424
#define QKSPM_SETNOTIFYWND 0x425
#define QKSPM_GETPOSITION 0x426
#define QKSPM_SETPOSITION 0x427
#define QKSPM_GETSELECTIONEND 0x428
#define QKSPM_EXTENDSELECTION 0x429
#define QKSPM_GETCELL 0x42A
#define QKSPM_SETCELL 0x42B
#define QKSPM_LAYOUTCOLUMNS 0x42C
#define QKSPM_FITHEIGHT 0x42D
#define QKSPM_SETDLGCODE 0x42E
#define QKSPM_BEGINEDIT 0x42F
#define QKSPM_ENDEDIT 0x430
#define QKSPM_REFRESHCELL 0x431
#define QKSPM_GETCELLEDITMODE 0x432
#define QKSPM_HITTEST 0x433
#define QKSPM_REFRESHROW 0x434
#define QKSPM_GETSTYLE 0x435
#define QKSPM_SETSTYLE 0x436
#define QKSPM_SETOPTIONS 0x437
#define QKSPM_SUSPEND 0x438
#define QKSPM_INVALIDATERANGE 0x439
#define QKSPM_ENSUREVISIBLE 0x43A
#define QKSPM_SETSORTCOLUMN 0x43B
#define QKSPM_SETEXFLAGS 0x43C
#define QKSPM_GETRANGES 0x43D
#define QKSPM_GETRANGECOUNT 0x43E
#define QKSPM_SETRANGES 0x43F
#define QKSPM_SAVESELECTION 0x440
#define QKSPM_RESTORESELECTION 0x441
#define QKSPM_GETIDEALSIZE 0x442
#define QKSPM_SETSCROLLABLE 0x443
#define QKSPM_FREECELLCONTROLS 0x444
#define QKSPM_GETROWHEIGHT 0x445
#define QKSPM_HITTESTBOUNDARY 0x446
#define QKSPM_GETROWRECT 0x447
#define QKSPM_GETCOLUMNRECT 0x448
#define QKSPM_SETLINECOLOR 0x449
#define QKSPM_AUTOSIZECOLUMN 0x44A
#define QKSPM_GETEXFLAGS 0x44B
#define QKSPM_ENABLESCROLLBAR 0x7E8

// Notification codes.
#define QKSPN_CURCELLCHANGED 1
#define QKSPN_COMMANDDONE 2
#define QKSPN_RCLICK 3
#define QKSPN_DBLCLK 4
#define QKSPN_SETFOCUS 5
#define QKSPN_KILLFOCUS 6
#define QKSPN_CELLCOMMITTED 7
#define QKSPN_CONTENTCHANGED 8
#define QKSPN_ROWHEADERDBLCLK 9
#define QKSPN_HEADERDBLCLK 10
#define QKSPN_SELCHANGED 11
#define QKSPN_EDITORHIDDEN 12
#define QKSPN_ROWMOVED 13
#define QKSPN_COLUMNDROPPED 14
#define QKSPN_CONTEXTMENU 15
#define QKSPN_EDITORSHOWING 16
#define QKSPN_HEADERCLICK 17
#define QKSPN_CELLPRESSED 18
#define QKSPN_CELLLEFT 19
#define QKSPN_CELLCLICKED 20
#define QKSPN_CELLDRAGRELEASED 21
#define QKSPN_BEGINDRAG 22
#define QKSPN_BEGINRDRAG 23
#define QKSPN_QUERYGRIDLINE 24
