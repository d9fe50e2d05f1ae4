// Direct decoders of 8-bit planar 4:2:0 frames (a luma plane, one Cb and one Cr sample per 2 x 2
// block) into 8-bit BGRA, in 14-bit fixed point with the matrix's fixed-point block: full size and
// six reduced sizes, with the row pairing of interlaced frames. They run on the calling thread.
//
// Arguments of every decoder: the frame size in pixels; dst, the first byte of picture row 0, and
// dstStride, the signed distance from one picture row to the next (negative for a bottom-up
// bitmap); the luma, Cb and Cr planes with their signed pitches, row 0 of each the top of the
// picture; fieldOrder, 1 or 2 for an interlaced frame, anything else progressive; colorSpace as
// QkYUV_GetColorMatrixEx takes it. Alpha is always 255. Chroma is replicated over the pixels of its
// block, never interpolated; the reduced sizes average luma and chroma in box filters.
//
// Interlaced frames pair luma rows 4k and 4k + 2 (first field) with chroma row 2k, rows 4k + 1
// and 4k + 3 with chroma row 2k + 1; when height / 2 is odd the last two rows share the last
// chroma row.
//
// Results: S_OK, or E_INVALIDARG with nothing written when a size is refused: a negative width or
// height, an odd width or height (the quarter-size-blended decoder accepts any size and converts
// the width rounded down to a multiple of 4), a width not a multiple of 4 for the quarter-width
// decoders. The planes and the destination must hold the frame; nothing else is checked.
#pragma once
#include "base/qkapi.h"
#include "image/yuv/qkyuvmatrix.h"

// w x h.
QK_API HRESULT QkYUV420ToRGBA(int width, int height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane,
                              INT_PTR yPitch, const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane,
                              INT_PTR vPitch, int fieldOrder, DWORD colorSpace);
// w/2 x h, each output pixel the mean of two luma columns.
QK_API HRESULT QkYUV420ToRGBA_HalfHorz(int width, int height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane,
                                       INT_PTR yPitch, const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane,
                                       INT_PTR vPitch, int fieldOrder, DWORD colorSpace);
// w/2 x h/2, 2 x 2 luma blocks; an interlaced frame blends the chroma of both fields.
QK_API HRESULT QkYUV420ToRGBA_Half_BlendFields(int width, int height, BYTE* dst, INT_PTR dstStride,
                                               const BYTE* yPlane, INT_PTR yPitch, const BYTE* uPlane,
                                               INT_PTR uPitch, const BYTE* vPlane, INT_PTR vPitch, int fieldOrder,
                                               DWORD colorSpace);
// w/4 x h/2, 4 x 2 luma blocks; width a multiple of 4.
QK_API HRESULT QkYUV420ToRGBA_QuarterHorz_HalfVert_BlendFields(int width, int height, BYTE* dst, INT_PTR dstStride,
                                                               const BYTE* yPlane, INT_PTR yPitch,
                                                               const BYTE* uPlane, INT_PTR uPitch,
                                                               const BYTE* vPlane, INT_PTR vPitch, int fieldOrder,
                                                               DWORD colorSpace);
// w/4 x h/4, 4 x 4 luma blocks (width rounded down to a multiple of 4, height to even).
QK_API HRESULT QkYUV420ToRGBA_Quarter_BlendFields(int width, int height, BYTE* dst, INT_PTR dstStride,
                                                  const BYTE* yPlane, INT_PTR yPitch, const BYTE* uPlane,
                                                  INT_PTR uPitch, const BYTE* vPlane, INT_PTR vPitch,
                                                  int fieldOrder, DWORD colorSpace);
// w/2 x h/2: an interlaced frame decodes its first field at half width (so an odd half height is
// refused); a progressive frame as QkYUV420ToRGBA_Half_BlendFields.
QK_API HRESULT QkYUV420ToRGBA_Half(int width, int height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane,
                                   INT_PTR yPitch, const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane,
                                   INT_PTR vPitch, int fieldOrder, DWORD colorSpace);
// w/4 x h/4: an interlaced frame decodes its first field at quarter width and half height; a
// progressive frame as QkYUV420ToRGBA_Quarter_BlendFields.
QK_API HRESULT QkYUV420ToRGBA_Quarter(int width, int height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane,
                                      INT_PTR yPitch, const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane,
                                      INT_PTR vPitch, int fieldOrder, DWORD colorSpace);

// Chooses the SSE2 or the plain row functions once per process (QkGetCPUSupport(QKCPU_SSE2)).
// The decoders call it themselves; so do other conversions before they use the row functions.
QK_API void QkYUV420_SelectCPU();

namespace qk {

// A row function: the decoders' arguments with the matrix in place of the colour-space code.
using YUV420RowFn = HRESULT (*)(int width, int height, BYTE* dst, INT_PTR dstStride, const BYTE* yPlane,
                                INT_PTR yPitch, const BYTE* uPlane, INT_PTR uPitch, const BYTE* vPlane,
                                INT_PTR vPitch, int fieldOrder, const tQKYUVCOLORMATRIXEX* matrix);

// The five row functions of one kind. The SSE2 ones take the same arguments, make the same checks
// and write the same bytes as the plain ones, except that the SSE2 quarter-size-blended function
// refuses an odd width or height.
struct YUV420Rows {
  YUV420RowFn full;                 // w x h
  YUV420RowFn halfHorz;             // w/2 x h
  YUV420RowFn halfBlend;            // w/2 x h/2
  YUV420RowFn quarterHorzHalfVert;  // w/4 x h/2
  YUV420RowFn quarterBlend;         // w/4 x h/4
};
const YUV420Rows& YUV420PlainRows();
const YUV420Rows& YUV420Sse2Rows();
// The functions QkYUV420_SelectCPU chose (after running it).
YUV420Rows YUV420SelectedRows();

}  // namespace qk
