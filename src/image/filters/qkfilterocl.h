// GPU forms of the filters: OpenCL kernels that the library enqueues on the host's command queue
// over images the host has placed on its device. The library loads no OpenCL runtime: the host
// hands its dispatch object and program-build callback (image/core/gpu/qkocl.h) to the module's
// Initialize, which builds one program and creates its kernels.
//
// Operands. The memory objects are OpenCL 2-D images; a kernel reads and writes them with
// read_imagef and write_imagef, so that its lanes hold red, green, blue and alpha whatever the
// image's format (an 8-bit BGRA bitmap is a CL_BGRA, CL_UNORM_INT8 image of its memory rows). Images
// of 8-bit normalised channels are worked in integers with the arithmetic of the processor's 8-bit
// forms, every other format in single precision with the float forms' arithmetic; the result is
// that of the CPU form named with each operation, pixel by pixel, image row y being memory row y.
// A header gives the size of the work only (biWidth, and biHeight by its magnitude); a header of no
// pixels enqueues nothing (S_OK). Vectors handed to the kernels are in lane order red, green,
// blue, alpha: a colour given as three floats in channel order (element 0 blue) reaches the
// kernel as the third, second and first of them followed by 0.
//
// Results. The operations only enqueue: they return when the work is queued and never wait for the
// device; completion and the errors of the work itself are the host's. E_FAIL when the module has
// no kernel for the operation or no dispatch object (before anything is locked or set), or when
// OpenCL refuses an argument or the enqueue; E_POINTER for a missing header or vector. Each
// operation holds the dispatch object's lock from its first argument to its enqueue.
#pragma once
#include "base/qkapi.h"
#include "image/core/gpu/qkocl.h"

// Builds the program with the host's callback and creates its eleven kernels, recording the
// dispatch object in every case. S_OK; S_FALSE when nothing was built (a program is held already,
// no callback or dispatch object, no memory for the text, or no program from the callback); E_FAIL
// when a kernel could not be created (its operations then answer E_FAIL, the others work).
QK_API HRESULT VidHelp_OpenCL_Initialize(QkOpenCLDispatch* dispatch, QkOpenCLBuildProgramFn buildProgram);
// Releases the kernels and the program through the recorded dispatch object and forgets it. S_OK.
QK_API HRESULT VidHelp_OpenCL_Shutdown();

// QkDibFieldBlend over the whole image: the 3 x 3 binomial smoothing, edges repeated.
QK_API HRESULT QkDibFieldBlendOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                  const BITMAPINFOHEADER* srcHeader, cl_mem srcImage);
// QkDibPremultiply: colour times alpha.
QK_API HRESULT QkDibPremultiplyOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                   cl_mem srcImage);
// QkDibPrepAlphaImage: removes the matte colour (three floats blue, green, red; null: none); without
// a matte each colour is limited to its alpha. The float form is that of equal gammas: the flag and
// the two gammas are not read.
QK_API HRESULT QkDibPrepAlphaImageOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                      cl_mem srcImage, DWORD flag, const float* colour, double firstGamma,
                                      double secondGamma);
// QkDibPrepAlpha: mode -1 or 0 makes alpha opaque, 1 premultiplies, 2 and 3 remove the matte;
// E_NOTIMPL for any other mode, before anything else.
QK_API HRESULT QkDibPrepAlphaOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                 cl_mem srcImage, INT32 mode, const float* colour, double firstGamma,
                                 double secondGamma);
// QkDibChannelSet: channel 0 blue to 3 alpha gets the value; 4 sets all four channels; any other
// channel sets nothing (the destination gets the source).
QK_API HRESULT QkDibChannelSetOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                  cl_mem srcImage, INT32 channel, double value);
// QkDibWeightedCrossFade into image C: image A stands for the CPU form's destination with weight A,
// image B for its source with weight B. C may be another image than A. reserved is not read.
QK_API HRESULT QkDibWeightedCrossFadeOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem imageA,
                                         float weightA, UINT64 reserved, cl_mem imageB, float weightB,
                                         cl_mem imageC);
// QkDibInterlaceFilter over the whole image: the vertical (1, 2, 1) / 4, first and last rows
// repeated.
QK_API HRESULT QkDibInterlaceFilterOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                       cl_mem srcImage);
// QkDibRotate90 and QkDibRotate180 (the work runs over the destination).
QK_API HRESULT QkDibRotate90OCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                const BITMAPINFOHEADER* srcHeader, cl_mem srcImage, DWORD direction);
QK_API HRESULT QkDibRotate180OCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                 const BITMAPINFOHEADER* srcHeader, cl_mem srcImage);

// Option of S3D_DibCombine_MatrixOCL: the colour of the result kept within 0..1.
constexpr DWORD QKS3D_CLAMP = 0x1;
// Combines the two views of a stereoscopic pair into one picture (an anaglyph, for instance). With
// L and R the two sources' pixels as (red, green, blue, 1), the result's red is v1 . L + v4 . R,
// its green v2 . L + v5 . R and its blue v3 . L + v6 . R (the vectors four floats each, in lane
// order); its alpha is the first view's.
QK_API HRESULT S3D_DibCombine_MatrixOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                        const BITMAPINFOHEADER* firstHeader, cl_mem firstImage,
                                        const BITMAPINFOHEADER* secondHeader, cl_mem secondImage, const float* v1,
                                        const float* v2, const float* v3, const float* v4, const float* v5,
                                        const float* v6, DWORD option);
// Blurs the alpha plane of the image in place by a recursive Gaussian whose value at |r| + 1.5
// pixels is 1/255: first along the columns (vertical radius), then along the rows (horizontal
// radius). The image holds the plane in its alpha lane and is written with only that lane (an
// alpha-only image, CL_A, keeps exactly the blurred plane). The call creates two buffers of one
// float per pixel and a float alpha image of the picture turned a quarter (width biHeight, height
// biWidth) in the host's context for the work and releases them before it returns (the queued
// work keeps them until it has run).
QK_API HRESULT QkDibGaussianBlurAlphaOCL(cl_context context, cl_command_queue queue, const BITMAPINFOHEADER* header,
                                         cl_mem image, double horizontalRadius, double verticalRadius);

namespace qk::filterocl {
// The five coefficient groups (numerator, denominator, anti-causal numerator, causal and
// anti-causal boundary factors, five values each) of the recursive Gaussian of a radius, and its
// sigma.
struct BlurCoefficients {
  double sigma;
  double group[5][5];
};
BlurCoefficients BlurCoefficientsOf(double radius);
}  // namespace qk::filterocl
