// Repacking of YUV frames from one layout to another without passing through RGB: pure byte
// shuffles (10-bit samples become 8-bit by keeping their top eight bits).
//
// Every function but QkYUV_v210_TO_UYVY takes the destination frame and then the source frame,
// each as its header (biWidth, biHeight, biCompression), the first byte of the frame and its plane
// record (QkYUVImageBytesAndOffsets). Plane offsets, chroma pitches and heights are read as
// absolute values, so a record filled for a top-down frame (negative height, negative offsets)
// addresses the planes correctly. Results: S_OK, E_POINTER for a null pointer that the function
// reads, E_INVALIDARG for a negative crop origin (and the size checks of QkYUV_v210_TO_UYVY).
// The records and headers must describe buffers that hold the frames; what a function touches is
// kept inside the frames its headers and records describe.
#pragma once
#include "base/qkapi.h"
#include "image/core/bitmap/qkyuvlayout.h"

// Chooses by the two FourCCs: I420 (or IYUV) to YV12, NV12 or UYVY; NV12 or YV12 to I420 (or
// IYUV). Any other pair writes nothing and returns S_OK.
QK_API HRESULT QkYUV_YUVToYUV(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                              const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                              const tQKYUVPLANES* srcPlanes);

// Whole frames, geometry from the source header (its height taken as an absolute value).
QK_API HRESULT QkYUV_I420_To_NV12(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes);
// Planar 4:2:0 to planar 4:2:0, plane by plane: the records say where U and V lie, so it turns
// I420 into YV12, YV12 into I420, or copies either unchanged.
QK_API HRESULT QkYUV_I420_To_YV12(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes);
// The sub-rectangle copies below with x = 0, y = 0 and the source's biWidth and biHeight (a
// negative height copies nothing).
QK_API HRESULT QkYUV_NV12_To_I420(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes);
QK_API HRESULT QkYUV_YV12_To_I420(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes);

// 4:2:0 crops into the top-left corner of the destination. Luma rows y up to (not including) cy,
// each as many bytes as the smaller of the source row from column x on and the destination pitch;
// chroma rows y / 2 up to cy / 2, in step with the luma. Rows beyond the source frame are not read.
// The NV12 source splits cx / 2 chroma pairs per row; the others copy whole chroma rows.
QK_API HRESULT QkYUV_NV12_To_I420_SubRect(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits,
                                          const tQKYUVPLANES* dstPlanes, const BITMAPINFOHEADER* srcHeader,
                                          const BYTE* srcBits, const tQKYUVPLANES* srcPlanes, INT32 x, INT32 y,
                                          INT32 cx, INT32 cy);
QK_API HRESULT QkYUV_YV12_To_I420_SubRect(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits,
                                          const tQKYUVPLANES* dstPlanes, const BITMAPINFOHEADER* srcHeader,
                                          const BYTE* srcBits, const tQKYUVPLANES* srcPlanes, INT32 x, INT32 y,
                                          INT32 cx, INT32 cy);
QK_API HRESULT QkYUV_I420_To_I420_SubRect(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits,
                                          const tQKYUVPLANES* dstPlanes, const BITMAPINFOHEADER* srcHeader,
                                          const BYTE* srcBits, const tQKYUVPLANES* srcPlanes, INT32 x, INT32 y,
                                          INT32 cx, INT32 cy);
QK_API HRESULT QkYUV_P010_To_P010_SubRect(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits,
                                          const tQKYUVPLANES* dstPlanes, const BITMAPINFOHEADER* srcHeader,
                                          const BYTE* srcBits, const tQKYUVPLANES* srcPlanes, INT32 x, INT32 y,
                                          INT32 cx, INT32 cy);
// Rows y to y + cy - 1 of a YV16 frame, cx / 2 pairs from column x, as YUYV rows from the top of
// the destination. The rows are shared out over an OpenMP team.
QK_API HRESULT QkYUV_YV16_To_YUYV_SubRect(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits,
                                          const tQKYUVPLANES* dstPlanes, const BITMAPINFOHEADER* srcHeader,
                                          const BYTE* srcBits, const tQKYUVPLANES* srcPlanes, INT32 x, INT32 y,
                                          INT32 cx, INT32 cy);

// 10-bit 4:2:2 packing (size from the source header) and unpacking (size from the destination
// header), rows shared out over an OpenMP team. The packing writes whole v210 words (bits 30 and 31
// zero, fields of a partial group that no pixel fills zero) and nothing beyond the row's groups.
QK_API HRESULT QkYUV_P210_To_v210(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes);
QK_API HRESULT QkYUV_v210_To_P210(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes);

// 10-bit frames to a packed I420 frame laid out from the destination header (the destination
// record is not read and may be null): the high byte of every sample; P210 and P410 drop the odd
// chroma rows, P410 also the odd chroma samples.
QK_API HRESULT QkYUV_P010_To_I420(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes);
QK_API HRESULT QkYUV_P210_To_I420(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes);
QK_API HRESULT QkYUV_P410_To_I420(const BITMAPINFOHEADER* dstHeader, BYTE* dstBits, const tQKYUVPLANES* dstPlanes,
                                  const BITMAPINFOHEADER* srcHeader, const BYTE* srcBits,
                                  const tQKYUVPLANES* srcPlanes);

// v210 rows to UYVY rows, the top eight bits of every field. dst and src point at the first row
// of each image; the pitches are row distances in bytes. E_POINTER for a null pointer;
// E_INVALIDARG for a pitch below 1, a destination pitch below 2 * width, a source pitch below the
// bytes of one v210 row of that width, a width of 0 or odd, or a height of 0.
QK_API HRESULT QkYUV_v210_TO_UYVY(BYTE* dst, const BYTE* src, INT_PTR dstPitch, INT_PTR srcPitch, SIZE_T width,
                                  SIZE_T height);
