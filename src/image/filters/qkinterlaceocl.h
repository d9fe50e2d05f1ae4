// GPU forms of the field operations: interlaced copies, field weaving and a frame rebuilt from one
// field, as OpenCL kernels on images the host placed on its device. Operands, lanes, headers,
// locking and results as the filter module's (image/filters/qkfilterocl.h): images read and written
// with read_imagef and write_imagef, 8-bit normalised images worked in integers and all others in
// floats, image row y being memory row y of the bitmap.
#pragma once
#include "base/qkapi.h"
#include "image/core/gpu/qkocl.h"

// Builds the program and creates its four kernels, recording the dispatch object in every case.
// S_OK; S_FALSE when nothing was built (the first kernel exists already, no callback or dispatch
// object, no memory for the text, or no program); E_FAIL when a kernel could not be created.
QK_API HRESULT DibInterlace_OpenCL_Initialize(QkOpenCLDispatch* dispatch, QkOpenCLBuildProgramFn buildProgram);
// Releases the kernels and the program through the recorded dispatch object and forgets it. S_OK.
QK_API HRESULT DibInterlace_OpenCL_Shutdown();

// QkDibCopyInterlace without conversion, over whole images: field non-zero copies the odd image rows
// and rebuilds the even ones as the mean of their neighbours (mode 1 of the CPU form on a bottom-up
// bitmap of even height), field 0 copies the even rows and rebuilds the odd ones (mode 0). A
// rebuilt edge row takes its one neighbour twice. Means as the CPU form's: (a + b) >> 1 on 8-bit
// images, (a + b) x 0.5 on others.
QK_API HRESULT QkDibCopyInterlaceOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                     const BITMAPINFOHEADER* srcHeader, cl_mem srcImage, DWORD field);
// The same with columns in place of rows (the fields of a picture turned a quarter turn).
QK_API HRESULT QkDibCopyInterlaceVerticalOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader,
                                             cl_mem dstImage, const BITMAPINFOHEADER* srcHeader, cl_mem srcImage,
                                             DWORD field);
// Weaves rows of the source into the destination (QkDibMergeFields with a row step and a first row
// for each side): destination row dstFirst + i x dstStep takes source row srcFirst + i x srcStep,
// for i = 0 .. biHeight / dstStep - 1 of the destination header; rows outside either image are
// passed over and every other destination row keeps its pixels. E_INVALIDARG for a destination
// step below 1 (before anything is locked).
QK_API HRESULT QkDibCopyInterlaceCopyFieldOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader,
                                              cl_mem dstImage, INT32 dstStep, INT32 dstFirst,
                                              const BITMAPINFOHEADER* srcHeader, cl_mem srcImage, INT32 srcStep,
                                              INT32 srcFirst);
// A progressive frame from one field of the source: field non-zero keeps the odd image rows, field
// 0 the even ones; every row y of the other field becomes a blend of the kept rows y - 1 (weight
// 1 - w) and y + 1 (weight w), w being the weight for field non-zero and 1 - weight for field 0 (so
// that a weight moves both fields the same way); an edge row takes its one kept neighbour.
QK_API HRESULT QkDibResampledInterlacedFrameOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader,
                                                cl_mem dstImage, const BITMAPINFOHEADER* srcHeader, cl_mem srcImage,
                                                DWORD field, float weight);
