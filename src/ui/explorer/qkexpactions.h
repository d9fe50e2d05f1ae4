// The explorer's preview queue, drag and drop, splitters and file actions: the codes, cursor ids
// and operations that the panes, the storage object and the tests use besides those of
// qkexpwnd.h.
#pragma once
#include "ui/explorer/qkexpwnd.h"

// ---- notifications ------------------------------------------------------------------------------
#define EXPN_DRAGOUTSIDE 2
#define EXPN_DROP 3
#define EXPN_DRAGCANCEL 4
#define EXPN_DRAGRBUTTON 5
#define EXPN_RDRAGOUTSIDE 7
#define EXPN_RDROP 8
#define EXPN_RDRAGCANCEL 9
#define EXPN_PLAY 10
#define EXPN_STOP 11
#define EXPN_DROPEFFECT 19
#define EXPN_DRAGLEAVE 20
#define EXPN_DRAGENTER 21
#define EXPN_PLAYNEXT 63

// Further bits of the drag word.
#define EXPDRAG_HILITE 0x8u     // a drop highlight is shown (list row or tree item)
#define EXPDRAG_IMAGE 0x10u     // the drag image is shown: the cursor is inside the explorer

// Cursor ids: kernel UI cursors, and the system's "no" cursor.
#define EXPCURSOR_SPLITX 11
#define EXPCURSOR_SPLITY 12  // also the reorder cursor
#define EXPCURSOR_MOVE 15
#define EXPCURSOR_COPY 16
#define EXPCURSOR_NO 32648

// The explorer's own image of a playing row (added to the first own image index).
#define EXPOWNICON_PLAYING 13
// The rename protocol: codes the host may write into the request record's code field.
#define EXPRENAME_HOSTCOMPANIONS 0x800u
#define EXPRENAME_AGAIN 26

// ---- list view pieces the actions use ----------------------------------------------------------
#ifndef LVM_GETITEMRECT
#define LVM_GETITEMRECT (LVM_FIRST + 14)
#endif
#ifndef LVM_GETEDITCONTROL
#define LVM_GETEDITCONTROL (LVM_FIRST + 24)
#endif
#ifndef LVM_CREATEDRAGIMAGE
#define LVM_CREATEDRAGIMAGE (LVM_FIRST + 33)
#endif
#ifndef LVM_GETITEMW
#define LVM_GETITEMW (LVM_FIRST + 75)
#endif
#ifndef LVM_SETITEMW
#define LVM_SETITEMW (LVM_FIRST + 76)
#endif
#ifndef LVM_FINDITEMW
#define LVM_FINDITEMW (LVM_FIRST + 83)
#endif
#ifndef LVM_GETITEMTEXTW
#define LVM_GETITEMTEXTW (LVM_FIRST + 115)
#endif
#ifndef LVM_SETITEMTEXTW
#define LVM_SETITEMTEXTW (LVM_FIRST + 116)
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
#ifndef LVIR_BOUNDS
#define LVIR_BOUNDS 0
#endif
#ifndef LVIR_ICON
#define LVIR_ICON 1
#endif
#ifndef LVIR_LABEL
#define LVIR_LABEL 2
#endif
#ifndef LVFI_STRING
#define LVFI_STRING 0x0002u
#endif
#ifndef LVN_BEGINDRAG
#define LVN_BEGINDRAG (LVN_FIRST - 9u)
#endif
#ifndef LVN_BEGINRDRAG
#define LVN_BEGINRDRAG (LVN_FIRST - 11u)
#endif
#ifndef LVN_BEGINLABELEDITW
#define LVN_BEGINLABELEDITW (LVN_FIRST - 75u)
#endif
#ifndef LVN_ENDLABELEDITW
#define LVN_ENDLABELEDITW (LVN_FIRST - 76u)
#endif
#ifndef TVIS_DROPHILITED
#define TVIS_DROPHILITED 0x0008u
#endif
#ifndef TVHT_ONITEM
#define TVHT_ONITEM 0x0046u
#endif
#ifndef CWP_SKIPINVISIBLE
#define CWP_SKIPINVISIBLE 0x0001u
#endif

// The layouts of the list view's notification and search records and of the shell's drag image
// answer, under names of their own (the comctl floor declares the originals).
struct _explvnotify {  // NMLISTVIEW
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
};
static_assert(sizeof(_explvnotify) == 64);
struct _explvdispinfo {  // NMLVDISPINFOW
  NMHDR hdr;
  LVITEMW item;
};
static_assert(sizeof(_explvdispinfo) == 112);
struct _explvfind {  // LVFINDINFOW
  UINT flags;
  LPCWSTR psz;
  LPARAM lParam;
  POINT pt;
  UINT vkDirection;
};
static_assert(sizeof(_explvfind) == 40);
struct _expdragimage {  // SHDRAGIMAGE
  SIZE size;
  POINT offset;
  HBITMAP bitmap;
  COLORREF colorKey;
};
static_assert(sizeof(_expdragimage) == 32);

// ---- preview ------------------------------------------------------------------------------------
// Marks the current entry played and plays the next one (EXPS_PREVIEWNEXT).
QK_API void QkExpPreview_Next(_expwndstate* state);
// Every queue entry whose path equals oldPath (case-insensitive) gets newPath; TRUE when any did.
QK_API BOOL QkExpPreview_RenamePath(_expwndstate* state, LPCWSTR oldPath, LPCWSTR newPath);
// The preview requests that a host sends to the storage with an explorer window (0x415 to 0x419):
// TRUE when `request` was one of them (the explorer carried it out), FALSE for other codes or
// when the window is not an explorer.
QK_API BOOL QkExpPreview_StorageRequest(_EXPMSG* request, HRESULT* result);

// ---- drag and drop, splitters ---------------------------------------------------------------------
// Whether the dragged list may go onto the target row (copy or move by the drag word). A storage
// that cannot answer refuses, and so does a target that is one of the dragged rows.
QK_API BOOL QkExpDrag_CanDrop(_expwndstate* state, const _exprow* target, tQKLIST* dragged);
// TRUE when the resolved target folder is one of the dragged paths or lies inside one of them.
QK_API BOOL QkExpDrag_TargetInsideSource(LPCWSTR target, tQKLIST* dragged);
// Outline image of the selected rows of the file list; its top-left corner in *origin.
QK_API HIMAGELIST QkExpDrag_MakeOutlineImage(_expwndstate* state, POINT* origin);
QK_API void QkExpDrag_ClearHighlights(_expwndstate* state);
// Moves the reorder insertion line (list client y; -1 removes it).
QK_API void QkExpDrag_DrawInsertLine(_expwndstate* state, INT y);
// The reorder drop's insertion index for list client y: 0 above the first row, the row hit at
// x = 2, else the row count.
QK_API INT QkExpDrag_ReorderIndex(_expwndstate* state, INT y);

// ---- file actions ---------------------------------------------------------------------------------
// The double-zero-terminated list of the paths (each followed by its zero, then one more zero) in
// a zero-filled moveable global block, sized from the paths' lengths; its units in *units. Null
// when memory runs out.
QK_API HGLOBAL QkExpList_MakePathList(const LPCWSTR* paths, INT count, SIZE_T* units);
// The text of a companion row: base + suffix when the extension is ".wav" (any case), else base +
// extension + suffix. Cut to `size` units.
QK_API void QkExpList_CompanionText(LPWSTR out, INT size, LPCWSTR base, LPCWSTR extension, LPCWSTR suffix);
