// Pictures and cursors of the kernel's controls: recoloured 16-colour bitmaps, transparency masks,
// background swaps, the timeline's flag markers, resources written out to files, and cursors made
// from cursor images (the kernel's own in three sizes, .CUR files, group cursor blocks, RT_CURSOR
// resources).
#pragma once
#include "base/qkapi.h"
#include "base/qklang.h"

// ---- bitmaps ----
// Replaces every pixel of the colour of pixel (0, 0) of the bitmap selected in dc by colour. TRUE
// also when nothing had to be done (a monochrome bitmap, or pixel (0, 0) already of that colour);
// FALSE when the mask cannot be made.
QK_API BOOL QkBitmapColorTranslate(HDC dc, const BITMAP* bitmap, COLORREF colour);
// A 4-bit bitmap resource with colour-table entries 0, 7, 8, 15, 11 and 10 replaced by the six
// colours; null when it is missing or not a 4-bit DIB with a 16-entry table.
QK_API HBITMAP QkLoadUIBitmapEx(HQKLANG language, LPCWSTR id, COLORREF black, COLORREF lightGrey,
                                COLORREF darkGrey, COLORREF white, COLORREF yellow, COLORREF green);
// A new monochrome mask (1 where the bitmap has the transparent colour); those pixels of the
// bitmap turn black. The DC (null: the screen) decides the format of the working copy.
QK_API HBITMAP QkCreateBitmapMask(HDC dc, HBITMAP bitmap, COLORREF transparent);
// Paints a flag marker of the style (1/5, 2/6, 3/7 and the others; 4 and above hollow) in the
// rectangle, with a body of bodyHeight pixels. 0.
QK_API int QkMarker_Create(HDC dc, const RECT* rect, int style, COLORREF colour, int bodyHeight);
// Writes a resource's bytes to a file (created or overwritten). QK_E_NOTFOUND, E_UNEXPECTED (not
// loadable or empty), QK_E_FILEOPEN, QK_E_FILEWRITE or S_OK.
QK_API HRESULT QkExtractResourceToFile(HQKLANG language, LPCWSTR name, LPCWSTR type, LPCWSTR path);

// ---- cursors ----
// A new cursor from the kernel's cursor table (ids 1-58 in 32 x 32, 101-158 in 64 x 64, 201-258 in
// 128 x 128; there is no 57), or null.
QK_API HCURSOR QkLoadKernelCursor(int id);
// The image of the first row of the kernel's cursor table with the id (a group cursor block, see
// QkLoadCursorFromBitsEx) and its size; null when there is no such row. Made at the first request,
// the image lives until QkUICursors_Terminate.
QK_API const BYTE* QkGetKernelCursorBits(UINT id, UINT* size);
// A cursor from a group cursor block ("gcur", the offset of an embedded .CUR file, a group
// directory), a .CUR file or an RT_CURSOR resource (hot spot, then the DIB). index picks the image
// of the .CUR forms, -1 the one that fits best; cx, cy as for CreateIconFromResourceEx. Null for
// anything else, an index beyond the images, or offsets outside the block.
QK_API HCURSOR QkLoadCursorFromBitsEx(const BYTE* bits, UINT size, int index, UINT flags, int cx, int cy);
QK_API HCURSOR QkLoadCursorFromBits(const BYTE* bits, UINT size, int index, UINT flags);
// Format tests of cursor images.
QK_API bool IsQkGroupCursorPtr(const BYTE* bits, UINT size);
QK_API bool IsLikelyCursorRESPtr(const BYTE* bits, UINT size);
QK_API bool IsLikelyCursorFilePtr(const BYTE* bits, UINT size);

namespace qk {
// Frees the images of the kernel's cursor table (QkUICursors_Terminate calls it).
void ReleaseKernelCursorImages();
}  // namespace qk
