// The image core's GPU operations: scaled copy with gamma conversion, box filter, rectangle fill,
// fade to a colour and red/blue exchange on OpenCL images the host created. Bitmap headers give
// sizes only. The operations enqueue on the host's queue and return without waiting (no clFinish):
// completion and errors of the work itself are the host's to collect.
//
// Image coordinates are those of the OpenCL image (row 0 is its first row); kernels read and write
// through read_imagef/write_imagef, so any image format the device can sample works, and
// channels are in the image's logical order (red, green, blue, alpha) inside the kernels. Every
// kernel stays inside the images it writes.
#pragma once
#include "base/qkapi.h"
#include "image/core/gpu/qkocl.h"

// Builds the module's program with the host's callback and creates its five kernels; records the
// dispatch object in every case (the host keeps it alive until DibCopy_OpenCL_Shutdown). S_OK;
// S_FALSE when nothing was built (the kernels already exist, no callback or dispatch object, no
// memory for the source text, or the callback gave no program); E_FAIL when a kernel could not be
// created (the operation of that kernel then answers E_FAIL; a later call releases that build and
// builds again).
QK_API HRESULT DibCopy_OpenCL_Initialize(QkOpenCLDispatch* dispatch, QkOpenCLBuildProgramFn buildProgram);
// Releases the kernels and the program through the recorded dispatch object and forgets it. 0.
QK_API HRESULT DibCopy_OpenCL_Shutdown();

// Flags of QkDibCopyOCL.
enum : DWORD {
  QKDIBCOPYOCL_BILINEAR = 0x1,  // sample the source bilinearly (else the nearest pixel)
};

// Maps the destination rectangle (four floats left, top, right, bottom in pixels; null: the whole
// destination) onto the source rectangle (null: the whole source), resamples it, converts it from
// the source gamma to the destination gamma (0 stands for 1 / 0.45) and writes it into the target
// image (null: the destination image); with a target other than the destination, the target's
// pixels outside the rectangle are taken from the destination, so the target holds the whole
// composed frame. Equal sizes and gammas and flags 0 make one image copy of the source into the
// target and no kernel launch. S_OK; E_FAIL when the module has no kernel, a header is null or
// empty, or OpenCL refuses an argument or the enqueue.
QK_API HRESULT QkDibCopyOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                            const float* dstRect, double dstGamma, const BITMAPINFOHEADER* srcHeader, cl_mem srcImage,
                            const float* srcRect, double srcGamma, DWORD flags, cl_mem targetImage);
// Averages the source over a box of boxWidth x boxHeight pixels around each pixel (values below 1
// count as 1, above the image's size as that size; edges repeat) into the destination, over the
// header's width and height. reserved is not read.
QK_API HRESULT QkDibBoxFilterOCL(cl_command_queue queue, void* reserved, cl_mem dstImage,
                                 const BITMAPINFOHEADER* header, cl_mem srcImage, INT32 boxWidth, INT32 boxHeight);
// Writes the source blended towards the colour (four floats blue, green, red, alpha, as
// QkDibFadeToColor) by amount (clamped to 0..1; NaN counts as 0) into the destination.
QK_API HRESULT QkDibFadeToColorOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                   const float* colour, float amount, cl_mem srcImage);
// Writes the source with red and blue exchanged into the destination.
QK_API HRESULT QkDibSwapRB_OCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                               cl_mem srcImage);
// Fills the rectangle of the image with the colour (four floats blue, green, red, alpha, as
// QkDibFillRect). An empty or inverted rectangle enqueues nothing (S_OK).
QK_API HRESULT QkDibFillRectOCL(cl_command_queue queue, cl_mem image, const RECT* rect, const float* colour);
