/*
 * Puts text into windows, dialog items and multi-line edit controls, formatting it first where
 * needed. The variadic entry points gather their arguments into a va_list and hand it to
 * SetWindowV or SetItemV, where Compose picks the plain or the formatted text and the TextsetSet
 * helpers apply it. The Id variants differ only in fetching the format with QkGetString. Formatted
 * text lives in a stack buffer of SetWindowV or SetItemV, so it must be used before they return.
 */
#include "base/qktextset.h"

#include <cstdarg>

#include "base/qkformat.h"
#include "base/qkstrings.h"
#include "base/qkuitoolkit.h"
#include "base/qkwndutil.h"

namespace {

constexpr int kTextMax = 2048;

bool NeedsFormatting(LPCWSTR format) {
  for (LPCWSTR p = format; *p; ++p)
    if (*p == u'$' || *p == u'%') return true;
  return false;
}

// The text to set: the format itself, or the format formatted into `buffer` (cut to fit).
LPCWSTR Compose(WCHAR (&buffer)[kTextMax], LPCWSTR format, va_list args) {
  // Plain text goes back as the caller's own pointer, so kTextMax does not limit it and the
  // arguments stay unread.
  if (!NeedsFormatting(format)) return format;
  buffer[0] = 0;
  QkNVPrintF(buffer, kTextMax, nullptr, format, args);
  return buffer;
}

int TextsetSetText(HWND window, LPCWSTR text) { return SetWindowTextW(window, text) ? lstrlenW(text) : 0; }

int TextsetSetItemText(HWND dialog, int itemId, LPCWSTR text, bool noFlash) {
  HWND item = GetDlgItem(dialog, itemId);
  if (!item) return 0;
  if (noFlash) {
    const int length = GetWindowTextLengthW(item);
    // Text of 8192 characters or more does not fit the stack buffer and is set without a
    // comparison.
    if (length < 8192) {
      WCHAR current[8192];
      GetWindowTextW(item, current, 8192);
      if (lstrcmpW(current, text) == 0) return length;
    }
  }
  return TextsetSetText(item, text);
}

int SetItemV(HWND dialog, int itemId, bool noFlash, LPCWSTR format, va_list args) {
  if (!format) return 0;
  WCHAR buffer[kTextMax];
  return TextsetSetItemText(dialog, itemId, Compose(buffer, format, args), noFlash);
}

int SetWindowV(HWND window, LPCWSTR format, va_list args) {
  if (!format) return 0;
  WCHAR buffer[kTextMax];
  return TextsetSetText(window, Compose(buffer, format, args));
}

}  // namespace

QK_API int QkSetWindowTextF(HWND window, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int n = SetWindowV(window, format, args);
  va_end(args);
  return n;
}

// Passing the text as the argument of %s keeps a '$' or '%' inside it from being read as a
// conversion.
QK_API int QkSetWindowTextNoF(HWND window, LPCWSTR text) { return QkSetWindowTextF(window, u"%s", text); }

QK_API int QkSetDlgItemTextF(HWND dialog, int itemId, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int n = SetItemV(dialog, itemId, false, format, args);
  va_end(args);
  return n;
}

QK_API int QkSetDlgItemTextNoF(HWND dialog, int itemId, LPCWSTR text) {
  return QkSetDlgItemTextF(dialog, itemId, u"%s", text);
}

QK_API int QkSetDlgItemTextNoFlashF(HWND dialog, int itemId, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int n = SetItemV(dialog, itemId, true, format, args);
  va_end(args);
  return n;
}

QK_API int QkSetDlgItemTextNoFlashNoF(HWND dialog, int itemId, LPCWSTR text) {
  return QkSetDlgItemTextNoFlashF(dialog, itemId, u"%s", text);
}

QK_API int QkSetWindowTextId(HQKLANG hLang, HWND window, DWORD stringId, ...) {
  va_list args;
  va_start(args, stringId);
  const int n = SetWindowV(window, QkGetString(hLang, stringId), args);
  va_end(args);
  return n;
}

QK_API int QkSetDlgItemTextId(HQKLANG hLang, HWND dialog, int itemId, DWORD stringId, ...) {
  va_list args;
  va_start(args, stringId);
  const int n = SetItemV(dialog, itemId, false, QkGetString(hLang, stringId), args);
  va_end(args);
  return n;
}

QK_API int QkMEditPrintF(HWND edit, LPCWSTR format, ...) {
  if (!format) {
    SetWindowTextW(edit, u"");
    return 0;
  }
  bool lineBreak = true;
  // All leading tildes are dropped, so "~~abc" appends "abc" without a line break.
  while (*format == u'~') {
    lineBreak = false;
    ++format;
  }
  WCHAR buffer[kTextMax];
  buffer[0] = 0;
  UINT length = 0;
  va_list args;
  va_start(args, format);
  QkNVPrintF(buffer, kTextMax, &length, format, args);
  va_end(args);
  qk::EditCaretToEnd(edit);
  // EM_REPLACESEL writes over the selection, so the caret is sent to the end first; FALSE keeps
  // the insertion out of the undo buffer.
  SendMessageW(edit, EM_REPLACESEL, FALSE, (LPARAM)buffer);
  if (lineBreak) {
    qk::EditCaretToEnd(edit);
    SendMessageW(edit, EM_REPLACESEL, FALSE, (LPARAM)u"\r\n");
  }
  return (int)length;
}

QK_API BOOL QkDlgInitFont(HWND dialog, HFONT font) {
  if (GetACP() == 1252) return 0;
  if (!font) font = QkGetUIFont(17);
  // The walk covers direct children only; windows nested inside a child are not sent the font.
  for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    SendMessageW(child, WM_SETFONT, (WPARAM)font, TRUE);
  return 1;
}
