// The placement control ("QkKrn_Placement_Class"): markers (items) that the user places, selects
// and moves on a two-dimensional field. Positions are fractions of the field (0 at the left or
// top edge, 1 at the right or bottom edge). The owner fills and reads the items with the PLM_*
// messages and hears of every change through WM_NOTIFY with a tQKPLACENOTIFY record.
#pragma once
#include "base/qkapi.h"
#include "base/qklist.h"
#include "base/qkstaticdefs.h"

// One item, exchanged whole (344 bytes) with the owner.
struct tQKPLACEITEM {
  double x;             // fraction of the field width; may lie outside 0..1
  double y;             // fraction of the field height, 0 at the top
  INT shape;            // 0 circle, 1 cross-hair, 2 raised box, 3 dotted frame, 4 invisible
  INT selectable;       // 1: can be hit, dragged and reached with Tab
  INT ownerValue1;      // kept for the owner
  float ownerValue2;    // kept for the owner
  float red, green, blue;  // fill colour, each 0..1
  WCHAR label[130];
  INT labelSide;        // 0 none, 1 above, 2 below, 3 left, 4 right
  COLORREF textColor;
  COLORREF outlineColor;  // outline of the selected item
  float sizeFactor;       // multiplies the control's item radius
  RECT rect;              // explicit extent around the item's pixel position when non-empty
  INT clamp;              // non-zero: drawn, hit and dragged inside the field
  INT edgeMarker;         // non-zero: an arrow at the field's edge shows the item while outside
};
static_assert(sizeof(tQKPLACEITEM) == 344);
static_assert(offsetof(tQKPLACEITEM, label) == 44 && offsetof(tQKPLACEITEM, labelSide) == 304 &&
              offsetof(tQKPLACEITEM, rect) == 320 && offsetof(tQKPLACEITEM, edgeMarker) == 340);

// The record every notification points to; valid during the WM_NOTIFY that carries it.
struct tQKPLACENOTIFY {
  NMHDR hdr;
  INT index;
  tQKPLACEITEM before;
  tQKPLACEITEM after;
};
static_assert(offsetof(tQKPLACENOTIFY, index) == 24 && offsetof(tQKPLACENOTIFY, before) == 32 &&
              sizeof(tQKPLACENOTIFY) == 720);

// UI cursor ids (QkGetUICursor) for dragging, hovering over an item, and elsewhere.
struct tQKPLACECURSORS {
  DWORD drag;
  DWORD hover;
  DWORD normal;
};

// wParam of PLM_PAINTBKGND, sent to the owner when it paints the field's background.
struct tQKPLACEBKGND {
  HWND hwnd;
  RECT rect;
  HDC hdc;
};

// The control's state, kept in the window's extra bytes at index 0.
struct tQKPLACEMENT {
  tQKPLACENOTIFY notify;
  HWND hwnd;
  DWORD style;
  HWND owner;
  RECT field;
  DWORD enabled;
  POINT grabOffset;
  DWORD dragging;
  INT selection;
  INT maxCount;
  INT minCount;
  tQKLIST* items;
  tQKPLACEITEM dragStart;
  INT radius;
  POINT lastDrag;
  DWORD blink;
  DWORD flags;
  double keySteps[4];  // x, x with Ctrl, y, y with Ctrl
  tQKPLACECURSORS cursors;
};

// Flags (PLM_SETFLAGS).
#define PLF_OWNERBKGND 0x1    // the owner paints the field's background (PLM_PAINTBKGND)
#define PLF_RCLICKNOTIFY 0x2  // the right button sends PLN_RCLICK instead of the context menu

// Private messages.
#define PLM_GETCOUNT 0x802
#define PLM_ADDITEM 0x803
#define PLM_SETITEM 0x804
#define PLM_GETITEM 0x805
#define PLM_GETSEL 0x806
#define PLM_DELETEITEM 0x80B
#define PLM_SETMAXCOUNT 0x80D
#define PLM_SETMINCOUNT 0x80E
#define PLM_REDRAW 0x80F
#define PLM_SETCOUNT 0x810
#define PLM_SETSEL 0x811
#define PLM_SETXSTEPS 0x812
#define PLM_SETYSTEPS 0x813
#define PLM_GETCURSORS 0x814
#define PLM_SETCURSORS 0x815
#define PLM_GETFLAGS 0x81E
#define PLM_SETFLAGS 0x81F
#define PLM_PAINTBKGND 0x820  // to the owner

// Notification codes.
#define PLN_ITEMADDED 2101
#define PLN_ITEMSELECTED 2102
#define PLN_RESET 2103
#define PLN_ITEMMOVED 2104
#define PLN_ARRANGED 2105
#define PLN_FILLED 2106
#define PLN_RCLICK 2107

// Commands of the context menu (only "Reset" is listed; the others are carried out when returned).
#define IDM_PLACE_ADDHERE 2149
#define IDM_PLACE_ADD 2150
#define IDM_PLACE_RESET 2151
#define IDM_PLACE_FILLGRID 2152
#define IDM_PLACE_RANDOM 2153
#define IDM_PLACE_GRID 2154
#define IDM_PLACE_SCATTER 2169

QK_API BOOL PlacementInitialize(HINSTANCE instance, LPCWSTR className);
QK_API BOOL PlacementTerminate(HINSTANCE instance, LPCWSTR className);

namespace qk {
// The default item.
tQKPLACEITEM PlacementDefaultItem();
// Appends a copy of the item (the default item when none is given or its position lies outside
// 0..1). The new index, or -1 at the maximum count.
INT Placement_AddItem(tQKPLACEMENT* p, const tQKPLACEITEM* item);
// Arranges the items on the smallest square grid that holds them, column by column.
void Placement_ArrangeGrid(tQKPLACEMENT* p);
// Gives every item a random position.
void Placement_ArrangeRandom(tQKPLACEMENT* p);
// Dart-throwing: n positions (x, y pairs) that keep more than 1/sqrt(n) apart while the budget of
// 50 x n attempts lasts; the rest fall anywhere. A seed of -1 draws one from rand().
void Placement_Scatter(double* xy, INT n, INT seed);
// The item's pixel position and rectangle in the field.
void PlacementItemGeometry(const tQKPLACEMENT* p, const tQKPLACEITEM& item, POINT* pos, RECT* rect);
// The edge marker of an item rectangle: the side (0 left, 1 top, 2 right, 3 bottom) or -1 for
// none, and its box.
INT PlacementMarker(const tQKPLACEMENT* p, const tQKPLACEITEM& item, const RECT& itemRect, RECT* box);
// The nine vertices of an edge marker drawn in a box of w x h on the given side.
void PlacementMarkerVertices(INT side, INT w, INT h, POINT (&v)[9]);
// Paints the whole control.
void Placement_Paint(HWND hwnd);
}  // namespace qk
