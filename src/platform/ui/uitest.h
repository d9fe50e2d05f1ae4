// Hooks of the window-system layer for tests: not part of the system interface. Pictures of DCs
// and bitmaps, golden-picture comparison, failure injection, call records and handle counts.
#pragma once
#include "platform/ui/gdi/wingdi.h"

// Failure injection: the next creation of the kind fails (as if memory ran out); QKUI_FAIL_ALLOC
// fails the next allocation of pixels (bitmaps, DIB sections, pattern copies).
#define QKUI_FAIL_DC 1
#define QKUI_FAIL_DIB 2
#define QKUI_FAIL_WINDOW 3
#define QKUI_FAIL_IMAGELIST 4
#define QKUI_FAIL_ALLOC 5
QKPLAT_API void QkUi_FailNext(int kind);

// Logical pixels per inch of the screen (96 unless a test changes it; metrics do not scale).
QKPLAT_API void QkUi_SetDpi(int dpi);

// Live entries of the handle table (GDI objects, DCs, and later windows and menus).
QKPLAT_API size_t QkUi_LiveHandles(void);

// Records the names of the drawing calls made on a DC (on) or stops and clears (off); the
// record reads as the names joined by ' '.
QKPLAT_API BOOL QkUi_RecordCalls(HDC hdc, BOOL on);
QKPLAT_API int QkUi_GetCalls(HDC hdc, char* buffer, int size);

// The pixels of a bitmap, or of the bitmap selected into a DC (w x h from x, y; 0 for the whole),
// as 0x00RRGGBB values, top row first. False for a bad handle or rectangle.
QKPLAT_API BOOL QkUi_ReadPixels(HGDIOBJ bitmapOrDc, int x, int y, int w, int h, DWORD* out);

// Writes a bitmap, or the bitmap of a DC, as an 8-bit RGB PNG file (fixed settings: no
// filtering choice, no time or text chunks). False when it cannot.
QKPLAT_API BOOL QkUi_WritePng(HGDIOBJ bitmapOrDc, const char* path);

// Compares a bitmap or a DC's bitmap with a golden PNG. tolerance: the largest difference per
// channel that still counts as equal (0: exact); maxPermille: how many pixels per thousand may
// differ by more than 0 but at most the tolerance. With QK_UPDATE_GOLDENS=1 in the environment
// the golden is written instead. On a mismatch <name>.actual.png and <name>.diff.png (differing
// pixels red on a faded copy) are written to $QK_UI_ARTIFACTS (else $TMPDIR or /tmp) and message
// (when given) describes the difference. True when equal.
QKPLAT_API BOOL QkUi_CompareGolden(HGDIOBJ bitmapOrDc, const char* goldenPath, int tolerance, int maxPermille,
                                   char* message, int messageSize);
