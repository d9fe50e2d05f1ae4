// Helpers of the save and render-as dialogs: the extension of a filter and the filter of an
// extension in a common-dialog filter list, a render template's description in an edit control,
// and the resize map that places a hook dialog's controls relative to the save dialog's own.
#pragma once
#include "base/qkapi.h"
#include "shared/filemng/qkfiotemplate.h"

// The pattern's first extension (from its first '.' up to its first ';', "" when it has none) of
// the 0-based filter `index`; FALSE and an empty buffer for a null list, an index past the list,
// or an empty description or pattern on the way. The text is cut to the buffer.
QK_API BOOL FioSaveAs_GetDefaultExtensionForFilter(LPCWSTR filter, int index, LPWSTR buffer, int cchBuffer);
// The 0-based index of the first filter whose pattern has the extension (with or without its
// leading '.'; each ';'-separated item compared after its '.', without case); -1 when none does,
// for an empty extension or a null list.
QK_API int FioSaveAs_GetFilterIndexForExtension(LPCWSTR filter, LPCWSTR extension);

// The template's description (and notes) in an edit control: E_INVALIDARG for a null window,
// S_FALSE for a null template (the Set form then empties the edit), else S_OK.
QK_API HRESULT FioSaveAs_Edit_SetTemplateDescriptionText(HWND edit, const tagQKTEMPLATExV2* tmpl);
QK_API HRESULT FioSaveAs_Edit_AppendTemplateDescriptionText(HWND edit, const tagQKTEMPLATExV2* tmpl);

// Resize map: the save dialog's file list (lst1), file-name label (stc3), type combo (cmb1), OK
// button and places area (ctl1) in its client coordinates, and the open deferred-positioning
// handle. Reference coordinate v (1-20) is rectangle (v-1)/4's left, top, right or bottom.
struct SComDlgMapRef {
  RECT rcRef[5];
  HDWP hdwp;
};
// Layout code of ResizeComDlgHookCtrl: bits 0-1 the horizontal mode (3 both edges, 1 the left
// with the old width, 2 the right with the old width, 0 neither), bits 2-3 the vertical mode (12,
// 4, 8, 0 alike), and from bit 8 four 6-bit reference numbers for the new left, top, right and
// bottom (0 keeps the edge).
// QKCDLAYOUT(horizontal mode 0-3, vertical mode 0/4/8/12, left, top, right, bottom).
#define QKCDLAYOUT(h, v, l, t, r, b) \
  (DWORD((h) | (v)) | (DWORD(l) << 8) | (DWORD(t) << 14) | (DWORD(r) << 20) | (DWORD(b) << 26))
QK_API void BeginResizeComDlgHookCtrls(SComDlgMapRef* map, HWND saveDialog, int count);
QK_API void ResizeComDlgHookCtrl(SComDlgMapRef* map, HWND hook, int id, DWORD layout, const RECT* inset);
QK_API void EndResizeComDlgHookCtrls(SComDlgMapRef* map);

// The template's name and notes from its text tail (never null; "" when absent, and when the
// text does not end inside the tail).
LPCWSTR QkFio_GetTemplateName(const tagQKTEMPLATExV2* tmpl);
LPCWSTR QkFio_GetTemplateNotes(const tagQKTEMPLATExV2* tmpl);
