#include "ui/explorer/qkexplorerex.h"

namespace {

// The explorer pane's window procedure. The pane's content (shell tree, file list, favourites)
// is created by the explorer itself; the class alone handles what every window does.
LRESULT CALLBACK ExplorerExWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

LPCWSTR ClassName(LPCWSTR className) { return className ? className : QKEXPLOREREX_CLASS; }

}  // namespace

QK_API BOOL QkExplorerEx_RegisterClass(HINSTANCE module, LPCWSTR className) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_GLOBALCLASS | CS_NOCLOSE;
  wc.lpfnWndProc = ExplorerExWndProc;
  wc.hInstance = module;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = ClassName(className);
  return RegisterClassExW(&wc) != 0;
}

QK_API BOOL QkExplorerEx_UnregisterClass(HINSTANCE module, LPCWSTR className) {
  UnregisterClassW(ClassName(className), module);
  return TRUE;
}
