// The explorer's lists and headers in the kernel's UI colours.
#include "ui/explorer/qkexpwnd.h"
#include "ui/toolkit/qkuitoolkit.h"

QK_API COLORREF QkExpPaint_BlendColor(COLORREF a, COLORREF, int) { return a; }
QK_API COLORREF QkExpPaint_UIColor(_expwndstate* state, int index) {
  return (state->flags & EXPF_UICOLORS) ? QkGetSysColor(index) : GetSysColor(index);
}
QK_API void QkExpPaint_ApplyListColors(_expwndstate*, HWND, UINT_PTR) {}
QK_API void QkExpPaint_HookListHeader(_expwndstate*, HWND) {}
QK_API void QkExpPaint_HookRegionHeader(_expwndstate*, HWND) {}
QK_API LRESULT CALLBACK QkExpPaint_HeaderProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                              DWORD_PTR) {
  return DefSubclassProc(hwnd, message, wParam, lParam);
}
QK_API LRESULT CALLBACK QkExpPaint_ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                            DWORD_PTR) {
  return DefSubclassProc(hwnd, message, wParam, lParam);
}
QK_API LRESULT QkExpPaint_NcBorder(HWND, HRGN) { return 0; }
