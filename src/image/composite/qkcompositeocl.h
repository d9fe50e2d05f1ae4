// GPU compositing: OpenCL kernels that the library enqueues on the host's command queue over images
// the host placed on its device, built by the host's callback from the module's program.
//
// Operands, lanes, locking and results as the GPU filters' (image/filters/qkfilterocl.h): 2-D
// images read and written with read_imagef and write_imagef, lanes red, green, blue, alpha; images
// of 8-bit normalised channels worked in integers, all others in floats; row y of an image is
// memory row y of its bitmap; the operations only enqueue. A header gives the work size (biWidth,
// biHeight by its magnitude); a header of no pixels enqueues nothing (S_OK).
//
// Rectangles are four floats (left, top, right, bottom) in pixels of the images' rows (pixel x
// covers x .. x + 1); DibRectToFloatRect turns a bitmap rectangle into one. Colours are four floats
// in the channel order of the library's pixels (blue, green, red, alpha); the kernels get them in
// lane order.
#pragma once
#include "base/qkapi.h"
#include "image/core/gpu/qkocl.h"
#include "image/core/raster/qkabufsample.h"  // tQKDIBCOMPOSITEPARAMS

// Builds the program and creates its three kernels (composite, layer effects, frame), recording
// the dispatch object in every case. S_OK; S_FALSE when nothing was built (the composite kernel
// exists already, no callback or dispatch object, no memory for the text, or no program); E_FAIL
// when a kernel could not be created.
QK_API HRESULT DibComposite_OpenCL_Initialize(QkOpenCLDispatch* dispatch, QkOpenCLBuildProgramFn buildProgram);
// Releases the kernels and the program through the recorded dispatch object and forgets it. S_OK.
QK_API HRESULT DibComposite_OpenCL_Shutdown();

// Bit 0 of the pass value: the pass handle is an image holding the destination's pixels before the
// composite (the previous pass). Without it the composite goes onto transparent black.
constexpr INT32 QKCOMPOSITEOCL_BACKDROP = 0x1;

// Composites the source rectangle onto the destination rectangle (null: the whole image of each),
// the first and last pixel centres of the two coinciding, and writes the whole composed picture
// into the destination image: pixels that the destination rectangle does not cover keep the
// backdrop, partly covered ones take the source by their coverage. The source is sampled
// bilinearly within its rectangle. Modes: nMode 0 to 4 (copy, add, subtract, multiply, over) with
// fOpacity, or -1 with the overlay compositor of the given index (0 to 9, the order of
// QkOverlay_GetCompositor; pCompositor is not read; other indexes leave the backdrop). Between equal rectangles on whole pixels the
// result is that of QkDibCompositeUnscaled, 8-bit and float alike. The backdrop (pass handle) and
// the destination must be different images. E_FAIL for another mode (before anything is set);
// E_POINTER for a missing parameter block, or a missing source header with a null source rectangle.
QK_API HRESULT QkDibCompositeOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                 const float* dstRect, const BITMAPINFOHEADER* srcHeader, cl_mem srcImage,
                                 const float* srcRect, INT32 passValue, cl_mem passHandle,
                                 const tQKDIBCOMPOSITEPARAMS* params, INT32 compositorIndex);
// The same with a mapping of eight floats (a, b, c, d, e, f, g, h) in pixel-centre coordinates: the
// source point of destination point (x, y) is (a (x - g) + b (y - h) + c, d (x - g) + e (y - h) +
// f), over the whole source (biWidth and biHeight of its header). Destination pixels whose source
// point falls outside the source keep the backdrop. E_POINTER without a source header or mapping.
QK_API HRESULT QkDibCompositeTransformOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                          const float* dstRect, const BITMAPINFOHEADER* srcHeader, cl_mem srcImage,
                                          INT32 passValue, cl_mem passHandle, const float* mapping,
                                          const tQKDIBCOMPOSITEPARAMS* params, INT32 compositorIndex);
// A layer with an effect under it (a shadow or a glow), premultiplied colour throughout: image 1
// receives the layer (image 3) scaled by layerOpacity over the effect over the backdrop (image 2);
// the effect is the colour (its alpha the effect's strength) with the alpha of image 4 as its
// shape, scaled by effectOpacity. E_POINTER without a colour.
QK_API HRESULT QkDibCompositeLayerFXOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem image1,
                                        cl_mem image2, cl_mem image3, cl_mem image4, const float* colour,
                                        float effectOpacity, float layerOpacity);
// A frame around a picture: image 1 receives image 2 inside the rectangle of the block (four floats
// left, top, right, bottom in pixels), the colour outside it, and a linear blend across the soft
// edge of the given width in pixels outside the rectangle (0: a hard edge). E_POINTER without a
// block or colour.
QK_API HRESULT QkDibFrameOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem image1, cl_mem image2,
                             const void* block, float softEdge, const float* colour);

// The float rectangle of a bitmap rectangle in row order (y counted from the first row in memory,
// the bottom row of a bottom-up bitmap): (0, 0, biWidth, biHeight) for no rectangle, else (left,
// biHeight - bottom, right, biHeight - top), the coordinates taken in 1/16384 pixel with flag
// 0x1000000. With minimum non-zero, a width or height below 1.001 grows to 1.001 from the left or
// top. wholeImage (optional) receives 1 when the rectangle covers exactly the whole image (a
// value within 1.5e-8 above a whole number counts as that number), else 0. Returns out (nothing
// written without a header).
QK_API float* DibRectToFloatRect(float* out, const BITMAPINFOHEADER* header, const RECT* rect, DWORD flags,
                                 DWORD minimum, DWORD* wholeImage);
