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

// The layout of the shell's drag image answer ("ShellGetDragImage"), which the platform does not
// declare.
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
