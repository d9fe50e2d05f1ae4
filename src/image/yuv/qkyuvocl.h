// The GPU decode of YUV frames: one OpenCL program of 35 kernels, built by the host's callback and
// enqueued on the host's command queue; the GPU twin of QkYUV_YUVToRGB.
//
// Operands. The YUV frame is an OpenCL buffer holding the frame as the CPU conversions read it
// (planes at the offsets and pitches of the plane record, rows top-down). The RGB result is a 2-D
// image of the output size (biWidth and biHeight of the RGB header: the reduced size for variants
// 1 to 3) that the kernels write with write_imagef in lanes red, green, blue, alpha (alpha 1.0, or
// the A410 alpha plane): the float decode of the CPU conversions, levels of a float destination,
// the gamma change by the exact curve in place of the CPU's table. A float image (CL_RGBA,
// CL_FLOAT) receives the values unclamped; an 8-bit image takes them rounded to its range. Frame row
// r goes to image row height - 1 - r, the memory row of the library's bottom-up bitmaps, or, with
// bit QKYUVOCL_TOPDOWN of the kernel parameter, to image row r.
//
// The entries only enqueue, holding the dispatch object's lock from their first argument to their
// enqueue; they never wait for the device. The buffer must hold what the plane record describes:
// the kernels cannot check it. Full-size kernels that convert pixel pairs leave the last column of
// an odd width alone.
#pragma once
#include "base/qkapi.h"
#include "image/core/gpu/qkocl.h"
#include "image/yuv/qkyuvconvert.h"

// Bit of kernelParam: frame row r is written to image row r (top-down) instead of height - 1 - r.
constexpr INT32 QKYUVOCL_TOPDOWN = 0x1;

// Builds the program and creates its 35 kernels, recording the dispatch object in every case. S_OK;
// S_FALSE when nothing was built (kernel 0 exists already, no callback or dispatch object, no
// memory for the text, or no program from the callback); E_FAIL when a kernel could not be created
// (the formats of the others convert, the entries of the missing one answer E_FAIL).
QK_API HRESULT YUV_OpenCL_Initialize(QkOpenCLDispatch* dispatch, QkOpenCLBuildProgramFn buildProgram);
// Releases the kernels and the program through the recorded dispatch object and forgets it. 0.
QK_API HRESULT YUV_OpenCL_Shutdown();

// A GPU-table entry: the arguments of QkYUV_YUVToRGB_OCL.
typedef HRESULT (*QkYUVToRGBOCLFn)(cl_command_queue queue, const BITMAPINFOHEADER* rgbHeader, cl_mem rgbBuffer,
                                   double gamma, const BITMAPINFOHEADER* yuvHeader, cl_mem yuvBuffer,
                                   const tQKYUVINFO* yuvInfo, INT32 kernelParam, const tQKYUVPLANES* yuvPlanes,
                                   INT32 variant, DWORD reserved);

// Decodes the frame on the GPU: the entry of the frame's FourCC (UYVY, YUYV, v210, I420, YV12, YV16)
// and variant. E_FAIL for any other FourCC, for NV12, P010, PL10, P210, P410 and A410 (their entries
// are not reached from here), for a variant outside 0 to 3, when the kernel or the dispatch object
// is missing, or when OpenCL refuses an argument or the enqueue; E_POINTER for a missing header,
// format record or plane record; E_NOTIMPL for a full-size I420 decode of odd width or height. An
// RGB header of no pixels enqueues nothing (S_OK).
QK_API HRESULT QkYUV_YUVToRGB_OCL(cl_command_queue queue, const BITMAPINFOHEADER* rgbHeader, cl_mem rgbBuffer,
                                  double gamma, const BITMAPINFOHEADER* yuvHeader, cl_mem yuvBuffer,
                                  const tQKYUVINFO* yuvInfo, INT32 kernelParam, const tQKYUVPLANES* yuvPlanes,
                                  INT32 variant, DWORD reserved);

namespace qk::yuvocl {
// The GPU table: 12 formats in the order of the decode table, variants 0 to 3.
extern const QkYUVToRGBOCLFn kTable[12][4];
// The switch that lets QkYUV_YUVToRGB_OCL reach the six formats of wider sampling (NV12, P010, PL10,
// P210, P410, A410). It starts off and nothing in the library turns it on.
void SetExtendedFormats(bool on);
}  // namespace qk::yuvocl
