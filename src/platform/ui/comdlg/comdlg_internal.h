// What the common dialogs' files share.
#pragma once
#include <vector>

#include "platform/ui/comdlg/commdlg.h"

namespace qkcomdlg {

// A DLGTEMPLATE without controls, menu or class, with an empty title and the system font; the
// words are 4-byte aligned as a template must be.
inline std::vector<WORD> EmptyTemplate(DWORD style, short cx, short cy) {
  std::vector<WORD> t(14, 0);
  t[0] = WORD(style & 0xFFFF);
  t[1] = WORD(style >> 16);
  // exStyle 0, cdit 0, x 0, y 0
  t[7] = WORD(cx);
  t[8] = WORD(cy);
  // menu 0, class 0, title ""
  t.resize(12);
  t.push_back(0);
  return t;
}

// A child control of a dialog, in pixels, with the dialog's font.
inline HWND Child(HWND parent, LPCWSTR cls, LPCWSTR text, DWORD style, int x, int y, int w, int h, int id) {
  HWND c = CreateWindowExW(0, cls, text, style, x, y, w, h, parent, reinterpret_cast<HMENU>(INT_PTR(id)),
                           nullptr, nullptr);
  if (c) SendMessageW(c, WM_SETFONT, WPARAM(SendMessageW(parent, WM_GETFONT, 0, 0)), FALSE);
  return c;
}

}  // namespace qkcomdlg
