// Bounded 8-bit text helpers of the media-file identification code, also used by the XML reader
// and the transfer client.
#pragma once
#include "base/qkapi.h"

// Compares the first n bytes of two 8-bit texts with case: each side is copied into its own
// terminated buffer (a copy stops early at a 0 byte) and the two are compared with lstrcmpA.
// 0 when equal (and when n is negative), else negative or positive.
QK_API int QkFileId_StrCmpNA(LPCSTR first, LPCSTR second, int n);
// Copies at most n - 1 bytes of the source (lstrcpynA) and always terminates the copy; returns
// the destination. Nothing is written when n is below 1 or the destination is null; a null
// source gives an empty text.
QK_API LPSTR QkFileId_StrCopyNA(LPSTR destination, LPCSTR source, int n);
