// The grid's own state record and the operations its sources share: life cycle and standard
// messages (qkspread.cpp), selection, keyboard, scrolling and the in-place editor
// (qkspreadnav.cpp), and the private messages and edit commands (qkspreadmsg.cpp).
#pragma once
#include "base/qklist.h"
#include "ui/controls/qkwheel.h"
#include "ui/editors/qkspread.h"

namespace qk::spread {

// Edit states.
constexpr DWORD kIdle = 0;
constexpr DWORD kEditing = 1;
constexpr DWORD kRange = 2;      // a multi-cell range is being built; the editor stays hidden
constexpr DWORD kSuspended = 3;  // nothing painted, no editing
constexpr DWORD kNoOwner = 4;    // no callbacks installed yet

// Internal flags.
constexpr DWORD kFocus = 0x0002;
constexpr DWORD kCurrentOnly = 0x0004;
constexpr DWORD kGridLines = 0x0010;
constexpr DWORD kBorder = 0x0020;
constexpr DWORD kDigitsByCount = 0x0100;
constexpr DWORD kAppendRow = 0x0800;
constexpr DWORD kNoHeader = 0x2000;
constexpr DWORD kUserFlag = 0x4000;
constexpr DWORD kNoVScroll = 0x10000;
constexpr DWORD kNoHScroll = 0x20000;

constexpr DWORD kWorkChars = 512;
constexpr DWORD kBuiltInColumns = 66;

// Minimum, maximum, position and page of one scroll axis.
struct ScrollRec {
  DWORD min, max, pos, page;
};

// The cell controls of one column (qkspreadctl.cpp).
struct CellControls {
  DWORD type;  // the descriptor's type when the instances were made
  QKSPFORMATVALUE format;
  LONG textWidth;  // fader and trackbar: the text strip; spinner: the spinner's width
  INT step1, step2;
  BYTE* instances;  // one record per row
  DWORD count;
  DWORD size;  // bytes per record
};

struct SpreadState {
  HWND hwnd;
  DWORD editState;
  HWND editor;
  RECT editorRect;  // grid client coordinates: the edited cell one pixel larger on every side
  DWORD editorChanged;
  HWND tooltip;
  DWORD tooltipTimer;
  DWORD tipSuppressed, tipRow, tipColumn;
  DWORD rowNumberLimit;
  DWORD columnCapacity;
  DWORD curRow, curCol;
  tQKLIST* ranges;  // _spreadrange items
  DWORD anchorRow, anchorCol;
  INT active;  // index of the range extension moves, -1 for none
  DWORD sortColumn, sortDescending;
  DWORD rowCount, colCount, frozen;
  DWORD rowHeaderWidth, headerHeight;
  RECT cellArea, scrollArea, autoScrollArea;
  DWORD autoScrollTimer;
  ScrollRec hs, vs;
  INT digits;
  DWORD extraRowHeaderWidth, extraRowHeight;
  DWORD layoutStale;
  HDC memDC;
  HBITMAP memBitmap, memOldBitmap;
  SIZE digitSize;
  DWORD memWidth, memHeight;
  RECT rowHeaderCell;
  HBRUSH lineBrush;
  COLORREF lineColour;
  HFONT font;
  COLORREF background, textColour;
  DWORD dlgCode;
  HWND notifyWnd;
  _spreadnotify note;
  DWORD flags;
  DWORD style;
  DWORD styleHigh, exStyle;
  DWORD exFlags;
  INT rowHeight;
  INT averageWidth;  // average character width of the grid font, for the column layout
  WORD hitZone;      // 0 cells, 1 column border, 2 header row, 3 row headers
  DWORD hitColumn;
  WNDPROC mouseHandler;
  DWORD mouseState;
  DWORD editRow, editCol;  // the cell the open editor was loaded from
  LPCWSTR titles;
  _spreadcol* columns;
  _spreadcallbacks cb;
  WCHAR work[kWorkChars];
  _spreadcol builtIn[kBuiltInColumns];
  WCHAR emptyTitles[8];
  tQKAUTOSCROLL autoScroll;  // the middle button's automatic scrolling
  // Mouse interaction (qkspreadmouse.cpp).
  HCURSOR dragCursor;
  DWORD borderOffset;  // the pointer's distance from the column border it grabbed
  POINT sizingLine, pressPoint;
  RECT dragThreshold, dropArea;
  DWORD insertionRow;  // the boundary a row move would insert at; 65535 for none
  DWORD pressRow, pressCol;  // the clickable cell pressed
  // Cell controls (qkspreadctl.cpp): one record per column, grown with the column set.
  CellControls* controls;
  DWORD controlCount;
};

SpreadState* State(HWND hwnd);

inline DWORD Min(DWORD a, DWORD b) { return a < b ? a : b; }
inline bool ExtendStyle(const SpreadState* s) { return (s->style & (QKSPS_EXTENDROWS | QKSPS_EXTENDCOLS)) != 0; }

// ---- qkspread.cpp ---------------------------------------------------------------------------------------
void Notify(SpreadState* s, UINT code);
void InstallCallbacks(SpreadState* s, const _spreadcallbacks* cb);
bool AppendRow(const SpreadState* s);
DWORD LastRow(const SpreadState* s);
DWORD LastColumn(const SpreadState* s);
// Metrics from the font, the column layout, the cell area and the scroll bars (a stale layout).
bool RebuildLayout(SpreadState* s);
// Lays out `count` columns of `columns` against the grid's width; true when a width is non-zero.
bool LayoutColumns(SpreadState* s, _spreadcol* columns, DWORD count);
void ComputeCellArea(SpreadState* s);
// Horizontal and vertical extents of a row or a column on the screen; false when not visible.
// Row 65535 spans the cell area's height, column 65535 its width.
bool RowSpan(const SpreadState* s, DWORD row, LONG* top, LONG* bottom);
bool ColumnSpan(const SpreadState* s, DWORD column, LONG* left, LONG* right);
bool CellRect(const SpreadState* s, DWORD row, DWORD column, RECT* rc);
// The column under a client x (65535 in the row headers, the column count right of the last
// column) and the row under a client y (65535 in the header row).
DWORD ColumnAt(const SpreadState* s, LONG x);
DWORD RowAt(const SpreadState* s, LONG y);
WORD ColumnFlags(const SpreadState* s, DWORD column);

// ---- qkspreadnav.cpp ------------------------------------------------------------------------------------
_spreadrange* Ranges(SpreadState* s);
INT RangeCount(const SpreadState* s);
bool InRange(const _spreadrange& r, DWORD row, DWORD column);
// The first range that contains the current cell, or null.
_spreadrange* CurrentRange(SpreadState* s);
bool AppendRange(SpreadState* s, const _spreadrange& r);
void ClearRanges(SpreadState* s);
void InvalidateSelection(SpreadState* s);
void SetCurrentCell(SpreadState* s, DWORD row, DWORD column, bool newSelection);
void ExtendSelectionToCell(SpreadState* s, DWORD row, DWORD column);
// Extends to the cell under a client point; points below the last row are ignored.
void ExtendSelectionToPoint(SpreadState* s, POINT pt);
void EnsureCellVisible(SpreadState* s, DWORD row, DWORD column);
void ScrollTo(SpreadState* s, DWORD top, DWORD first);
void UpdateScrollBars(SpreadState* s);
void RefreshAfterChange(SpreadState* s, DWORD row, DWORD column, UINT flags);
void ShowEditor(SpreadState* s, DWORD mode);
void CommitEdit(SpreadState* s);
void CancelEdit(SpreadState* s);
void OnKeyDown(SpreadState* s, UINT key, LPARAM lp);
LRESULT OnScroll(SpreadState* s, UINT msg, WPARAM wp);
void OnEditorCommand(SpreadState* s, WPARAM wp, LPARAM lp);
LRESULT CALLBACK EditorProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
extern WNDPROC g_editClassProc;
// Vertical and horizontal scroll records for an area and wanted positions (exposed for tests).
LONG ComputeVertical(SpreadState* s, DWORD top);
LONG ComputeHorizontal(SpreadState* s, DWORD first);

// ---- qkspreadpaint.cpp ----------------------------------------------------------------------------------
// A system colour index, from the UI colours with QKSPX_UICOLORS.
COLORREF Colour(const SpreadState* s, int index);
// Visual styles are in use for a theme class (and the UI colours are not).
bool Themed(const SpreadState* s, unsigned themeClass);
// Line brush, memory DC and memory bitmap; false when the bitmap cannot be made.
bool PaintResources(SpreadState* s);
LRESULT Paint(SpreadState* s, UINT msg, WPARAM wp);
LRESULT EraseBackground(SpreadState* s, HDC dc);
void PaintBorder(SpreadState* s, HRGN update);
void UpdateTooltip(SpreadState* s);
// The auto-size measure of a column (0 for a hidden one).
LONG MeasureColumn(SpreadState* s, DWORD column);
// Text on a cell's bottom line, cut with "..." when it does not fit (not when centred).
void DrawCellText(SpreadState* s, HDC dc, const RECT& rc, LPCWSTR text, DWORD length, UINT align);
// Draws the images of a strip that bits 8 to 15 of `select` choose; the x after the last one.
LONG DrawStrip(HDC dc, HANDLE bitmap, DWORD count, INT imageHeight, WORD select, const RECT& rc, UINT align,
               bool secondRow);

// ---- qkspreadmouse.cpp ----------------------------------------------------------------------------------
LRESULT HitTest(SpreadState* s, LPARAM lp);
HCURSOR ZoneCursor(const SpreadState* s);
void OnTimer(SpreadState* s, UINT_PTR id);
// A notification about a given cell and point (x -1: no point).
LRESULT NotifyAt(SpreadState* s, UINT code, DWORD row, DWORD column, LONG x, LONG y);
// The nearest row boundary under a client y (0 in the header row).
DWORD BoundaryAt(const SpreadState* s, LONG y);
void SetColumnPixels(SpreadState* s, DWORD column, LONG pixels);

// ---- qkspreadctl.cpp ------------------------------------------------------------------------------------
void CreateCellControls(SpreadState* s);
void FreeCellControls(SpreadState* s, bool destroy);
// Grows the per-column records to the column count; false when out of memory.
bool GrowControlRecords(SpreadState* s, DWORD count);
// Paints a cell of a control column; false when the column has no control to paint.
bool PaintCellControl(SpreadState* s, HDC dc, DWORD row, DWORD column, const RECT& rc, const _spreadcell* cell);
// Mouse messages for the cell controls; true when one took the message.
bool CellControlMouse(SpreadState* s, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
// The measure of a control column's cell, -1 for other columns.
LONG CellControlWidth(SpreadState* s, DWORD column);
// An image-button descriptor column, and the area of its button within a cell.
bool ImageButtonColumn(const SpreadState* s, DWORD column);
bool ImageButtonArea(const SpreadState* s, DWORD column, const RECT& cell, RECT* area);
DWORD ImageButtonFlags(const SpreadState* s, DWORD column);

// ---- qkspreadmsg.cpp ------------------------------------------------------------------------------------
LRESULT PrivateMessage(SpreadState* s, UINT msg, WPARAM wp, LPARAM lp);
LRESULT EditCommand(SpreadState* s, UINT command);
LRESULT RefreshRows(SpreadState* s, DWORD fromRow, bool fromRowOnly);
// Auto-sizes a column: the owner's width (given the two values) or the measured one, at least 8;
// nothing for 0. The width set, or the owner's answer when below 1.
LRESULT AutoSize(SpreadState* s, DWORD column, ULONG_PTR a, ULONG_PTR b);

}  // namespace qk::spread
