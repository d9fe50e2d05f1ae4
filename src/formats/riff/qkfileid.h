// Text helpers of the media-file identification code.
#pragma once
#include "base/qkapi.h"

// Compares the first n bytes of two 8-bit texts with case: each side is copied into its own
// terminated buffer (a copy stops early at a 0 byte) and the two are compared with lstrcmpA.
// 0 when equal (and when n is negative), else negative or positive.
QK_API int QkFileId_StrCmpNA(LPCSTR first, LPCSTR second, int n);
