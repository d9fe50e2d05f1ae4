// Small text helpers shared by the number readers, the archive name patterns and the editors:
// white-space skipping and trimming, and a case-blind comparison of the first n characters.
#pragma once
#include "base/qkapi.h"

// The first character of the text that is not white space (the C library's wide class).
QK_API LPWSTR QkSkipWhiteSpaceW(LPCWSTR text);
// Where the text's trailing white space begins (its end when there is none); null for null.
QK_API LPWSTR QkFindTrailingWhitespace(LPCWSTR text);
// Compares the first n characters of both texts without case (lstrcmpiW on copies cut to n);
// 0 means equal. A negative n gives 0.
QK_API int QkStrCmpNI(LPCWSTR first, LPCWSTR second, int n);
// Copies the text into a buffer of `chars` characters, cut to fit and always terminated, and
// returns the copied length; nothing is copied for a size below 1, and 0 comes back for a null
// buffer or a size below 1 (a null text copies as empty).
QK_API int QkStrCopyN(LPWSTR destination, LPCWSTR source, int chars);
