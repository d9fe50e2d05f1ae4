// The list view, header, tree view and ComboBoxEx messages and records that the explorer's panes
// use. The platform's comctl floor declares them; each group here stands in only while that
// declaration is missing (the group's class-name macro is the test), and each macro only when it
// is not yet defined, so the two never clash.
#pragma once
#include "base/qkapi.h"

// ---- list view ----------------------------------------------------------------------------------
#ifndef WC_LISTVIEWW
#define WC_LISTVIEWW u"SysListView32"
// The control reads and writes this record by byte position, so order, types and padding must stay
// as they are. With 8-byte pointers the first five fields end at 20 and pszText moves to 24;
// lParam sits at 40, puColumns at 64, piColFmt at 72, and iGroup ends at 84, padded to 88. A field
// counts only when its bit is set in mask.
struct LVITEMW {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
  int iGroupId;
  UINT cColumns;
  UINT* puColumns;
  int* piColFmt;
  int iGroup;
};
// The total holds only with 8-byte pointers, so a 32-bit build stops here instead of exchanging
// misplaced fields with the control.
static_assert(sizeof(LVITEMW) == 88);
struct LVCOLUMNW {
  UINT mask;
  int fmt;
  int cx;
  LPWSTR pszText;
  int cchTextMax;
  int iSubItem;
  int iImage;
  int iOrder;
  int cxMin;
  int cxDefault;
  int cxIdeal;
};
static_assert(sizeof(LVCOLUMNW) == 56);
struct LVHITTESTINFO {
  POINT pt;
  UINT flags;
  int iItem;
  int iSubItem;
  int iGroup;
};
static_assert(sizeof(LVHITTESTINFO) == 24);
struct NMLVKEYDOWN {
  NMHDR hdr;
  WORD wVKey;
  UINT flags;
};
static_assert(sizeof(NMLVKEYDOWN) == 32);
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
};
static_assert(sizeof(NMLISTVIEW) == 64);
// Up to lParam the fields match NMLISTVIEW one for one, so code that reads only those can treat
// both records alike. uKeyFlags follows at 64 and padding brings the size to 72.
struct NMITEMACTIVATE {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
  UINT uKeyFlags;
};
static_assert(sizeof(NMITEMACTIVATE) == 72);
// The header takes 24 bytes and the item 88, hence 112. The handler answers by filling the fields
// that item.mask asks for, so it should look at the mask before doing work for text or image.
struct NMLVDISPINFOW {
  NMHDR hdr;
  LVITEMW item;
};
static_assert(sizeof(NMLVDISPINFOW) == 112);
struct NMLVGETINFOTIPW {
  NMHDR hdr;
  DWORD dwFlags;
  LPWSTR pszText;
  int cchTextMax;
  int iItem;
  int iSubItem;
  LPARAM lParam;
};
static_assert(sizeof(NMLVGETINFOTIPW) == 64);
// The common custom-draw part must come first: the same lParam is read as NMHDR, then
// NMCUSTOMDRAW, then this record. It takes 80 bytes, and the fields added here bring the size to
// 136.
struct NMLVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  COLORREF clrText;
  COLORREF clrTextBk;
  int iSubItem;
  DWORD dwItemType;
  COLORREF clrFace;
  int iIconEffect;
  int iIconPhase;
  int iPartId;
  int iStateId;
  RECT rcText;
  UINT uAlign;
};
static_assert(sizeof(NMLVCUSTOMDRAW) == 136);
#endif
#ifndef LVM_FIRST
#define LVM_FIRST 0x1000u
#endif
#ifndef LVM_SETBKCOLOR
#define LVM_SETBKCOLOR (LVM_FIRST + 1)
#endif
#ifndef LVM_GETITEMCOUNT
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#endif
#ifndef LVM_DELETEALLITEMS
#define LVM_DELETEALLITEMS (LVM_FIRST + 9)
#endif
#ifndef LVM_GETNEXTITEM
#define LVM_GETNEXTITEM (LVM_FIRST + 12)
#endif
#ifndef LVM_HITTEST
#define LVM_HITTEST (LVM_FIRST + 18)
#endif
#ifndef LVM_ENSUREVISIBLE
#define LVM_ENSUREVISIBLE (LVM_FIRST + 19)
#endif
#ifndef LVM_GETHEADER
#define LVM_GETHEADER (LVM_FIRST + 31)
#endif
#ifndef LVM_SETTEXTCOLOR
#define LVM_SETTEXTCOLOR (LVM_FIRST + 36)
#endif
#ifndef LVM_SETTEXTBKCOLOR
#define LVM_SETTEXTBKCOLOR (LVM_FIRST + 38)
#endif
#ifndef LVM_GETTOPINDEX
#define LVM_GETTOPINDEX (LVM_FIRST + 39)
#endif
#ifndef LVM_GETCOUNTPERPAGE
#define LVM_GETCOUNTPERPAGE (LVM_FIRST + 40)
#endif
#ifndef LVM_SETITEMSTATE
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#endif
#ifndef LVM_GETITEMSTATE
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#endif
#ifndef LVM_GETSELECTEDCOUNT
#define LVM_GETSELECTEDCOUNT (LVM_FIRST + 50)
#endif
#ifndef LVM_SETCOLUMNORDERARRAY
#define LVM_SETCOLUMNORDERARRAY (LVM_FIRST + 58)
#endif
#ifndef LVM_GETCOLUMNORDERARRAY
#define LVM_GETCOLUMNORDERARRAY (LVM_FIRST + 59)
#endif
#ifndef LVM_GETCOLUMNW
#define LVM_GETCOLUMNW (LVM_FIRST + 95)
#endif
#ifndef LVM_INSERTITEMW
#define LVM_INSERTITEMW (LVM_FIRST + 77)
#endif
#ifndef LVIF_TEXT
#define LVIF_TEXT 0x0001u
#endif
#ifndef LVIF_IMAGE
#define LVIF_IMAGE 0x0002u
#endif
#ifndef LVIF_PARAM
#define LVIF_PARAM 0x0004u
#endif
#ifndef LVM_EDITLABELW
#define LVM_EDITLABELW (LVM_FIRST + 118)
#endif
#ifndef LVS_ICON
#define LVS_ICON 0x0000u
#endif
#ifndef LVS_REPORT
#define LVS_REPORT 0x0001u
#endif
#ifndef LVS_LIST
#define LVS_LIST 0x0003u
#endif
#ifndef LVS_TYPEMASK
// The view is a two-bit number, not a set of flags. LVS_LIST (3) contains the LVS_REPORT bit (1),
// so style & LVS_REPORT is also nonzero in list view; mask first, then compare for equality.
#define LVS_TYPEMASK 0x0003u
#endif
#ifndef LVIF_STATE
#define LVIF_STATE 0x0008u
#endif
#ifndef LVIS_FOCUSED
#define LVIS_FOCUSED 0x0001u
#endif
#ifndef LVIS_SELECTED
#define LVIS_SELECTED 0x0002u
#endif
#ifndef LVIS_DROPHILITED
#define LVIS_DROPHILITED 0x0008u
#endif
#ifndef LVNI_ALL
// Zero sets no state condition, so the search passes over items by position alone. The other LVNI_
// values here equal the LVIS_ bits of the same state.
#define LVNI_ALL 0x0000u
#endif
#ifndef LVNI_FOCUSED
#define LVNI_FOCUSED 0x0001u
#endif
#ifndef LVNI_SELECTED
#define LVNI_SELECTED 0x0002u
#endif
#ifndef LVNI_DROPHILITED
#define LVNI_DROPHILITED 0x0008u
#endif
#ifndef LVCF_WIDTH
#define LVCF_WIDTH 0x0002u
#endif
#ifndef LVN_FIRST
// Notification codes count down from an unsigned wrap-around: 0u - 100u is 4294967196, and
// LVN_KEYDOWN, 55 lower, is 4294967141. The u suffixes keep comparisons with the unsigned NMHDR
// code free of sign mixing.
#define LVN_FIRST (0u - 100u)
#endif
#ifndef LVN_KEYDOWN
#define LVN_KEYDOWN (LVN_FIRST - 55u)
#endif

#ifndef LVM_SETIMAGELIST
#define LVM_SETIMAGELIST (LVM_FIRST + 3)
#endif
#ifndef LVM_GETITEMRECT
// The RECT is input as well as output: its left field must hold an LVIR_ code before the send, or
// whatever was there picks the part measured.
#define LVM_GETITEMRECT (LVM_FIRST + 14)
#endif
#ifndef LVM_DELETECOLUMN
#define LVM_DELETECOLUMN (LVM_FIRST + 28)
#endif
#ifndef LVM_GETCOLUMNWIDTH
#define LVM_GETCOLUMNWIDTH (LVM_FIRST + 29)
#endif
#ifndef LVM_SETCOLUMNWIDTH
#define LVM_SETCOLUMNWIDTH (LVM_FIRST + 30)
#endif
#ifndef LVM_SETITEMCOUNT
#define LVM_SETITEMCOUNT (LVM_FIRST + 47)
#endif
#ifndef LVM_SORTITEMS
// The comparison callback gets the two items' lParam values, not their positions, so each row
// needs a meaningful lParam before sorting.
#define LVM_SORTITEMS (LVM_FIRST + 48)
#endif
#ifndef LVM_SETEXTENDEDLISTVIEWSTYLE
// wParam is a mask of the LVS_EX_ bits to change and lParam holds their new values. A zero mask
// replaces the whole set, which drops styles set earlier.
#define LVM_SETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 54)
#endif
#ifndef LVM_GETEXTENDEDLISTVIEWSTYLE
#define LVM_GETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 55)
#endif
#ifndef LVM_GETITEMW
#define LVM_GETITEMW (LVM_FIRST + 75)
#endif
#ifndef LVM_SETITEMW
#define LVM_SETITEMW (LVM_FIRST + 76)
#endif
#ifndef LVM_INSERTITEMW
#define LVM_INSERTITEMW (LVM_FIRST + 77)
#endif
#ifndef LVM_GETSTRINGWIDTHW
#define LVM_GETSTRINGWIDTHW (LVM_FIRST + 87)
#endif
#ifndef LVM_SETCOLUMNW
#define LVM_SETCOLUMNW (LVM_FIRST + 96)
#endif
#ifndef LVM_INSERTCOLUMNW
#define LVM_INSERTCOLUMNW (LVM_FIRST + 97)
#endif
#ifndef LVM_GETITEMTEXTW
#define LVM_GETITEMTEXTW (LVM_FIRST + 115)
#endif
#ifndef LVS_SINGLESEL
#define LVS_SINGLESEL 0x0004u
#endif
#ifndef LVS_SHOWSELALWAYS
#define LVS_SHOWSELALWAYS 0x0008u
#endif
#ifndef LVS_SHAREIMAGELISTS
// Without this style the list view destroys its image lists when it is destroyed, which would
// leave other users of the same handles with dead ones.
#define LVS_SHAREIMAGELISTS 0x0040u
#endif
#ifndef LVS_AUTOARRANGE
#define LVS_AUTOARRANGE 0x0100u
#endif
#ifndef LVS_EDITLABELS
#define LVS_EDITLABELS 0x0200u
#endif
#ifndef LVS_OWNERDRAWFIXED
#define LVS_OWNERDRAWFIXED 0x0400u
#endif
#ifndef LVS_NOSORTHEADER
#define LVS_NOSORTHEADER 0x8000u
#endif
#ifndef LVS_EX_HEADERDRAGDROP
#define LVS_EX_HEADERDRAGDROP 0x00000010u
#endif
#ifndef LVS_EX_FULLROWSELECT
#define LVS_EX_FULLROWSELECT 0x00000020u
#endif
#ifndef LVS_EX_INFOTIP
#define LVS_EX_INFOTIP 0x00000400u
#endif
#ifndef LVS_EX_DOUBLEBUFFER
#define LVS_EX_DOUBLEBUFFER 0x00010000u
#endif
#ifndef LVIF_TEXT
#define LVIF_TEXT 0x0001u
#endif
#ifndef LVIF_IMAGE
#define LVIF_IMAGE 0x0002u
#endif
#ifndef LVIF_PARAM
#define LVIF_PARAM 0x0004u
#endif
#ifndef LVIF_DI_SETITEM
// Set in the answer to a display-info request, this makes the control store the value and stop
// asking. Later changes to the underlying data must then be pushed with LVM_SETITEMW.
#define LVIF_DI_SETITEM 0x1000u
#endif
#ifndef LVIS_CUT
#define LVIS_CUT 0x0004u
#endif
#ifndef LVCF_FMT
#define LVCF_FMT 0x0001u
#endif
#ifndef LVCF_TEXT
#define LVCF_TEXT 0x0004u
#endif
#ifndef LVCFMT_LEFT
#define LVCFMT_LEFT 0x0000
#endif
#ifndef LVCFMT_RIGHT
#define LVCFMT_RIGHT 0x0001
#endif
#ifndef LVSIL_NORMAL
#define LVSIL_NORMAL 0
#endif
#ifndef LVSIL_SMALL
#define LVSIL_SMALL 1
#endif
#ifndef LVIR_ICON
#define LVIR_ICON 1
#endif
#ifndef LVN_ITEMCHANGED
// Sent for focus changes too, so a selection change shows only in the difference of the states:
// old 0x1 and new 0x3 differ by 0x2, which is LVIS_SELECTED.
#define LVN_ITEMCHANGED (LVN_FIRST - 1u)
#endif
#ifndef LVN_DELETEALLITEMS
#define LVN_DELETEALLITEMS (LVN_FIRST - 4u)
#endif
#ifndef LVN_COLUMNCLICK
#define LVN_COLUMNCLICK (LVN_FIRST - 8u)
#endif
#ifndef LVN_BEGINDRAG
#define LVN_BEGINDRAG (LVN_FIRST - 9u)
#endif
#ifndef LVN_BEGINRDRAG
#define LVN_BEGINRDRAG (LVN_FIRST - 11u)
#endif
#ifndef LVN_GETINFOTIPW
#define LVN_GETINFOTIPW (LVN_FIRST - 58u)
#endif
#ifndef LVN_BEGINLABELEDITW
#define LVN_BEGINLABELEDITW (LVN_FIRST - 75u)
#endif
#ifndef LVN_ENDLABELEDITW
// A cancelled edit arrives with a null pszText in the item, so the handler must test it before
// reading the new name.
#define LVN_ENDLABELEDITW (LVN_FIRST - 76u)
#endif
#ifndef LVN_GETDISPINFOW
#define LVN_GETDISPINFOW (LVN_FIRST - 77u)
#endif

// ---- header --------------------------------------------------------------------------------------
#ifndef WC_HEADERW
#define WC_HEADERW u"SysHeader32"
struct HDITEMW {
  UINT mask;
  int cxy;
  LPWSTR pszText;
  HBITMAP hbm;
  int cchTextMax;
  int fmt;
  LPARAM lParam;
  int iImage;
  int iOrder;
  UINT type;
  void* pvFilter;
  UINT state;
};
static_assert(sizeof(HDITEMW) == 72);
#endif
#ifndef HDM_FIRST
#define HDM_FIRST 0x1200u
#endif
#ifndef HDM_GETITEMCOUNT
#define HDM_GETITEMCOUNT (HDM_FIRST + 0)
#endif
#ifndef HDM_GETITEMW
#define HDM_GETITEMW (HDM_FIRST + 11)
#endif
#ifndef HDI_WIDTH
#define HDI_WIDTH 0x0001u
#endif
#ifndef HDI_TEXT
#define HDI_TEXT 0x0002u
#endif
#ifndef HDI_FORMAT
#define HDI_FORMAT 0x0004u
#endif
#ifndef HDF_LEFT
#define HDF_LEFT 0x0000
#endif
#ifndef HDF_RIGHT
#define HDF_RIGHT 0x0001
#endif
#ifndef HDF_CENTER
#define HDF_CENTER 0x0002
#endif
#ifndef HDF_JUSTIFYMASK
// Alignment is a two-bit value inside fmt, beside unrelated flags. Mask before comparing; HDF_LEFT
// is 0 and cannot be found with a bit test.
#define HDF_JUSTIFYMASK 0x0003
#endif

// ---- tree view ----------------------------------------------------------------------------------
#ifndef WC_TREEVIEWW
#define WC_TREEVIEWW u"SysTreeView32"
struct TVINSERTSTRUCTW {
  HTREEITEM hParent;
  HTREEITEM hInsertAfter;
  union {
    TVITEMW item;
    // Reserves the room of the larger extended item, which shares this place with TVITEMW. Two
    // 8-byte handles plus 80 bytes give the 96 asserted below; with TVITEMW alone the record would
    // be shorter than the control's.
    BYTE itemex[80];
  };
};
static_assert(sizeof(TVINSERTSTRUCTW) == 96);
struct TVHITTESTINFO {
  POINT pt;
  UINT flags;
  HTREEITEM hItem;
};
static_assert(sizeof(TVHITTESTINFO) == 24);
struct NMTVKEYDOWN {
  NMHDR hdr;
  WORD wVKey;
  UINT flags;
};
#endif
#ifndef TVI_FIRST
// A marker for hInsertAfter, not an item handle. The negative int is sign-extended to pointer
// width, giving 0xFFFFFFFFFFFF0001 in 64 bits; TVI_LAST is one higher. Neither may be sent where a
// real item is expected.
#define TVI_FIRST ((HTREEITEM)(ULONG_PTR)-0x0FFFF)
#endif
#ifndef TVI_LAST
#define TVI_LAST ((HTREEITEM)(ULONG_PTR)-0x0FFFE)
#endif
#ifndef TVIF_IMAGE
#define TVIF_IMAGE 0x0002u
#endif
#ifndef TVIF_SELECTEDIMAGE
#define TVIF_SELECTEDIMAGE 0x0020u
#endif
#ifndef TVIF_CHILDREN
// Lets cChildren state whether an item has children, so an expand button can appear before child
// items are inserted.
#define TVIF_CHILDREN 0x0040u
#endif
#ifndef TVIF_DI_SETITEM
#define TVIF_DI_SETITEM 0x1000u
#endif
#ifndef TVIS_EXPANDED
#define TVIS_EXPANDED 0x0020u
#endif
#ifndef TVS_HASBUTTONS
#define TVS_HASBUTTONS 0x0001u
#endif
#ifndef TVS_HASLINES
#define TVS_HASLINES 0x0002u
#endif
#ifndef TVS_LINESATROOT
#define TVS_LINESATROOT 0x0004u
#endif
#ifndef TVS_EDITLABELS
#define TVS_EDITLABELS 0x0008u
#endif
#ifndef TVE_COLLAPSE
#define TVE_COLLAPSE 0x0001u
#endif
#ifndef TVE_EXPAND
#define TVE_EXPAND 0x0002u
#endif
#ifndef TVGN_PREVIOUS
#define TVGN_PREVIOUS 0x0002u
#endif
#ifndef TVGN_FIRSTVISIBLE
#define TVGN_FIRSTVISIBLE 0x0005u
#endif
#ifndef TVGN_DROPHILITE
#define TVGN_DROPHILITE 0x0008u
#endif
#ifndef TVM_INSERTITEMW
#define TVM_INSERTITEMW (TV_FIRST + 50)
#endif
#ifndef TVM_DELETEITEM
#define TVM_DELETEITEM (TV_FIRST + 1)
#endif
#ifndef TVM_EXPAND
#define TVM_EXPAND (TV_FIRST + 2)
#endif
#ifndef TVM_GETITEMRECT
// The caller stores the item handle in the first bytes of the RECT before sending, and the control
// overwrites it with the rectangle. In 64 bits the handle covers both left and top.
#define TVM_GETITEMRECT (TV_FIRST + 4)
#endif
#ifndef TVM_SETIMAGELIST
#define TVM_SETIMAGELIST (TV_FIRST + 9)
#endif
#ifndef TVM_GETEDITCONTROL
#define TVM_GETEDITCONTROL (TV_FIRST + 15)
#endif
#ifndef TVM_HITTEST
#define TVM_HITTEST (TV_FIRST + 17)
#endif
#ifndef TVM_ENDEDITLABELNOW
#define TVM_ENDEDITLABELNOW (TV_FIRST + 22)
#endif
#ifndef TVM_SETBKCOLOR
#define TVM_SETBKCOLOR (TV_FIRST + 29)
#endif
#ifndef TVM_SETTEXTCOLOR
#define TVM_SETTEXTCOLOR (TV_FIRST + 30)
#endif
#ifndef TVM_SETLINECOLOR
#define TVM_SETLINECOLOR (TV_FIRST + 40)
#endif
#ifndef TVM_SETITEMW
#define TVM_SETITEMW (TV_FIRST + 63)
#endif
#ifndef TVM_EDITLABELW
#define TVM_EDITLABELW (TV_FIRST + 65)
#endif
#ifndef TVSIL_NORMAL
#define TVSIL_NORMAL 0
#endif
#ifndef TVN_ITEMEXPANDEDW
#define TVN_ITEMEXPANDEDW (TVN_FIRST - 55u)
#endif
#ifndef TVN_GETDISPINFOW
#define TVN_GETDISPINFOW (TVN_FIRST - 52u)
#endif
#ifndef TVN_BEGINDRAGW
#define TVN_BEGINDRAGW (TVN_FIRST - 56u)
#endif
#ifndef TVN_BEGINRDRAGW
#define TVN_BEGINRDRAGW (TVN_FIRST - 57u)
#endif
#ifndef TVN_KEYDOWN
#define TVN_KEYDOWN (TVN_FIRST - 12u)
#endif
#ifndef TVM_CREATEDRAGIMAGE
// The control creates a new image list for this and hands it over; the caller must destroy it
// after the drag.
#define TVM_CREATEDRAGIMAGE (TV_FIRST + 18)
#endif
#ifndef TVM_GETITEMSTATE
#define TVM_GETITEMSTATE (TV_FIRST + 39)
#endif
#ifndef TVHT_ONITEM
#define TVHT_ONITEMICON 0x0002u
#define TVHT_ONITEMLABEL 0x0004u
// Combines icon, label and state icon: 0x2 | 0x4 | 0x40 = 0x46. Test it with a nonzero AND, since
// a hit reports just the part under the point. The one guard covers all three names.
#define TVHT_ONITEM (TVHT_ONITEMICON | TVHT_ONITEMLABEL | 0x0040u)
#endif

// ---- ComboBoxEx ---------------------------------------------------------------------------------
#ifndef WC_COMBOBOXEXW
#define WC_COMBOBOXEXW u"ComboBoxEx32"
struct NMCBEENDEDITW {
  NMHDR hdr;
  BOOL fChanged;
  int iNewSelection;
  // The text lies inside the record, so it holds at most 259 characters and a terminator and is
  // gone once the notification returns; copy it to keep it.
  WCHAR szText[260];
  int iWhy;
};
static_assert(sizeof(NMCBEENDEDITW) == 560);
struct COMBOBOXEXITEMW {
  UINT mask;
  // Pointer-sized, unlike iItem in the list view record, so it starts at 8 after padding. On
  // insertion, -1 appends at the end.
  INT_PTR iItem;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  int iSelectedImage;
  int iOverlay;
  int iIndent;
  LPARAM lParam;
};
static_assert(sizeof(COMBOBOXEXITEMW) == 56);
struct NMCOMBOBOXEXW {
  NMHDR hdr;
  COMBOBOXEXITEMW ceItem;
};
static_assert(sizeof(NMCOMBOBOXEXW) == 80);
#endif
#ifndef CBEIF_TEXT
#define CBEIF_TEXT 0x00000001u
#define CBEIF_IMAGE 0x00000002u
#define CBEIF_SELECTEDIMAGE 0x00000004u
#define CBEIF_INDENT 0x00000010u
#define CBEIF_LPARAM 0x00000020u
// Not the same bit as LVIF_DI_SETITEM or TVIF_DI_SETITEM, which are 0x1000, so the three cannot be
// exchanged.
#define CBEIF_DI_SETITEM 0x10000000u
#endif
#ifndef CBEM_INSERTITEMW
#define CBEM_INSERTITEMW (WM_USER + 11)
#endif
#ifndef CBEM_SETIMAGELIST
#define CBEM_SETIMAGELIST (WM_USER + 2)
#endif
#ifndef CBEM_DELETEITEM
#define CBEM_DELETEITEM CB_DELETESTRING
#endif
#ifndef CBEM_SETITEMW
#define CBEM_SETITEMW (WM_USER + 12)
#endif
#ifndef CBEM_GETITEMW
#define CBEM_GETITEMW (WM_USER + 13)
#endif
#ifndef CBEN_BEGINEDIT
// CBEN_FIRST may be defined further down, because a macro body is expanded where it is used, not
// where it is written.
#define CBEN_BEGINEDIT (CBEN_FIRST - 4u)
#endif
#ifndef CBEM_GETEDITCONTROL
#define CBEM_GETEDITCONTROL (WM_USER + 7)
#endif
#ifndef CBEN_FIRST
#define CBEN_FIRST (0u - 800u)
#endif
#ifndef CBEN_ENDEDITW
#define CBEN_ENDEDITW (CBEN_FIRST - 6u)
#endif
#ifndef CBENF_RETURN
// A value of iWhy, to be compared with ==. Escape is reported as 3, which contains bit 2, so a bit
// test would take a cancelled edit for a confirmed one.
#define CBENF_RETURN 2
#endif
#ifndef CCM_SETUNICODEFORMAT
#define CCM_SETUNICODEFORMAT (CCM_FIRST + 5u)
#endif
