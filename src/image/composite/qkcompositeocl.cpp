// GPU compositing: the module's program, its life and the operations that set its kernels'
// arguments and enqueue them.
#include "image/composite/qkcompositeocl.h"

#include <cmath>
#include <cstdint>

#include "image/core/gpu/qkoclmodule.h"

namespace {

// These values index both kCoNames and g_coKernels, so the order of names has to follow them; the
// last enumerator is the count that sizes both arrays.
enum { kCoComposite, kCoLayerFX, kCoFrame, kCoKernels };
// Each string has to equal the name of a __kernel function in the source below, as OpenCL finds a
// kernel in a built program by its name.
const char* const kCoNames[kCoKernels] = {"qkCoComposite", "qkCoLayerFX", "qkCoFrame"};

// FP_CONTRACT OFF keeps a * b + c as two rounded steps, leaving the fma in qkTrunc255 as the
// deliberate fused one: its negative remainder shows that the product was rounded up onto a whole
// number, and one is taken off. The format of the source image alone picks the integer or the
// float path. Integer weights count in 1/16384: in mode 0 a weight of 8192 gives a = 127, and s =
// 255 on d = 0 gives 255 * 127 / 256 = 126. Full weight has its own branch because a = 255 would
// give 254 there and miss the source value.
const char kCoSource[] = R"CLC(
#pragma OPENCL FP_CONTRACT OFF
__constant sampler_t qkPoint = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

int qkBytes(__read_only image2d_t image) { return get_image_channel_data_type(image) == CLK_UNORM_INT8; }
float4 qkGetF(__read_only image2d_t image, int x, int y) { return read_imagef(image, qkPoint, (int2)(x, y)); }
int4 qkGet8(__read_only image2d_t image, int x, int y) {
  return convert_int4_sat_rte(read_imagef(image, qkPoint, (int2)(x, y)) * 255.0f);
}
int qkOutside(int x, int y, int width, int height, __write_only image2d_t image) {
  int2 size = get_image_dim(image);
  return x >= width || y >= height || x >= size.x || y >= size.y;
}
float qkClamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
float qkMinF(float a, float b) { return a < b ? a : b; }
float qkMaxF(float a, float b) { return a > b ? a : b; }

/* trunc(f * 255) as the product in double precision gives it (f not negative). */
int qkTrunc255(float f) {
  float p = f * 255.0f, e = fma(f, 255.0f, -p), t = floor(p);
  if (p == t && e < 0.0f) t -= 1.0f;
  return (int)t;
}

/* The blend modes 0 to 4 on 8-bit pixels at a weight w in 1/16384 (16384: the full formula).
   Lanes x, y, z are colour, w alpha. */
int4 qkMode8(int mode, int4 d, int4 s, int w) {
  int full = w >= 16384;
  int4 r = d;
  if (mode == 0) {
    if (full) return s;
    int a = (short)((w * 255) / 16384);
    r = d + ((s - d) * a) / 256;
  } else if (mode == 1) {
    r = full ? min(d + s, 255) : clamp(d + ((s * w + 8192) >> 14), 0, 255);
  } else if (mode == 2) {
    r = full ? max(d - s, 0) : clamp(d - ((s * w + 8192) >> 14), 0, 255);
    r.w = d.w;
  } else if (mode == 3) {
    r = full ? (d * s + 127) / 255 : (d * (255 - ((255 - s) * w) / 16384) + 127) / 255;
  } else if (mode == 4) {
    if (full) {
      r = min((d * (255 - s.w) + 127) / 255 + s, 255);
    } else {
      int o8 = ((w * 255 + 8192) / 16384) & 255, a = (s.w * o8 + 127) / 255, k = 255 - a;
      r = (min(s, s.w) * o8 + 127) / 255 + (d * k + 127) / 255;
      r.w = (d.w * k + 127) / 255 + a;
    }
  }
  return r;
}

/* The same on float pixels at an opacity op (1: the full formula). */
float4 qkModeF(int mode, float4 d, float4 s, float op) {
  int full = op == 1.0f;
  if (mode == 0) return full ? s : (s - d) * op + d;
  if (mode == 1) {
    if (full) return (float4)(d.xyz + s.xyz, qkClamp01(d.w + s.w));
    return (float4)(d.xyz + s.xyz * op, qkClamp01(d.w + s.w * op));
  }
  if (mode == 2) return (float4)(full ? d.xyz - s.xyz : d.xyz - s.xyz * op, d.w);
  if (mode == 3) return full ? d * s : d * (s * op + (1.0f - op));
  if (mode == 4) {
    if (full) return (1.0f - s.w) * d + s;
    float k = 1.0f - op * s.w;
    return op * s + k * d;
  }
  return d;
}

/* The overlay compositors 0 to 9: colour of one lane and the new alpha, 8-bit with an opacity
   byte o, float with an opacity o. */
int qkMix8(int m, int d, int o) { return (m * o + d * (255 - o)) / 255; }
int qkOverlayForm8(int d, int s, int first) { return first ? (2 * s * d) / 255 : 255 - (2 * (255 - s) * (255 - d)) / 255; }
int qkOvColour8(int n, int d, int s, int o, int a) {
  switch (n) {
    case 0: return min(qkMix8(max(d - s, 0), d, o), a);
    case 1: return qkMix8(((255 - s) * d) / 255 + s, d, o);
    case 2: return qkMix8(qkOverlayForm8(d, s, d < 128), d, o);
    case 3: return qkMix8(qkOverlayForm8(d, s, s < 128), d, o);
    case 4: return min(d + ((s * d * o) / (511 - o - s)) / 256, 255);
    case 5: return max(d - (((255 - s) * (255 - d) * o) / (256 + s - o)) / 256, 0);
    case 6: return qkMix8(min(d, s), d, o);
    case 7: return qkMix8(max(d, s), d, o);
    case 8: return qkMix8(d > s ? d - s : s - d, d, o);
    default: return qkMix8(((d - s) * (d - s)) / 255, d, o);
  }
}
int qkOvAlpha8(int n, int dA, int sA) {
  switch (n) {
    case 0: return max(dA - sA, 0);
    case 5: return dA;
    case 6: return min(dA, sA);
    case 7: return max(dA, sA);
    default: return min(dA + sA, 255);
  }
}
float qkOverlayFormF(float d, float s, int first) {
  return first ? 2.0f * (d * s) : 1.0f - 2.0f * ((1.0f - d) * (1.0f - s));
}
float qkOvColourF(int n, float d, float s, float o, float io, float a) {
  switch (n) {
    case 0: return qkMinF(qkMaxF(d - s, 0.0f) * o + io * d, a);
    case 1: return ((1.0f - s) * d + s) * o + io * d;
    case 2: return qkOverlayFormF(d, s, d < 0.5f) * o + io * d;
    case 3: return qkOverlayFormF(d, s, s < 0.5f) * o + io * d;
    case 4: return ((d * o) * s) / ((1.0f - qkMinF(s, 1.0f) * 0.99609375f) + (1.0f - qkMinF(o, 1.0f)) * 0.99609375f) + d;
    case 5: return d - (((1.0f - d) * o) * (1.0f - s)) / ((qkMaxF(s, 0.0f) + (1.0f - qkMinF(o, 1.0f))) + 0.00390625f);
    case 6: return qkMinF(d, s) * o + io * d;
    case 7: return qkMaxF(d, s) * o + io * d;
    case 8: return fabs(d - s) * o + io * d;
    default: return ((d - s) * (d - s)) * o + io * d;
  }
}
float qkOvAlphaF(int n, float dA, float sA) {
  switch (n) {
    case 0: return qkMaxF(dA - sA, 0.0f);
    case 5: return dA;
    case 6: return qkMinF(sA, dA);
    case 7: return qkMaxF(sA, dA);
    default: return qkMinF(sA + dA, 1.0f);
  }
}

/* Destination pixel (x, y) samples the source at (a (x - g) + b (y - h) + c, d (x - g) + e (y - h)
   + f), pixel indexes, bilinearly within the source rectangle; it is covered by the destination
   rectangle in the proportion of its area, which weights the blend. Pixels not covered, and those
   whose sample falls outside the source rectangle, keep the backdrop. */
__kernel void qkCoComposite(__write_only image2d_t dst, float4 dstRect, __read_only image2d_t src, float4 srcRect,
                            __read_only image2d_t pass, float opacity, int width, int height, int passValue,
                            int mode, float8 map) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  float4 backdrop = (passValue & 1) ? qkGetF(pass, x, y) : (float4)(0.0f);
  float cx = clamp(fmin((float)x + 1.0f, dstRect.z) - fmax((float)x, dstRect.x), 0.0f, 1.0f);
  float cy = clamp(fmin((float)y + 1.0f, dstRect.w) - fmax((float)y, dstRect.y), 0.0f, 1.0f);
  float cover = cx * cy;
  float px = map.s0 * ((float)x - map.s6) + map.s1 * ((float)y - map.s7) + map.s2;
  float py = map.s3 * ((float)x - map.s6) + map.s4 * ((float)y - map.s7) + map.s5;
  int known = (mode >= 0 && mode <= 4) || (mode >= 100 && mode <= 109);
  if (!known || !(cover > 0.0f) || !(px >= srcRect.x - 0.5f && px < srcRect.z - 0.5f && py >= srcRect.y - 0.5f &&
                                     py < srcRect.w - 0.5f)) {
    write_imagef(dst, (int2)(x, y), backdrop);
    return;
  }
  int x0 = (int)floor(srcRect.x), y0 = (int)floor(srcRect.y);
  int x1 = max((int)ceil(srcRect.z) - 1, x0), y1 = max((int)ceil(srcRect.w) - 1, y0);
  float fx = clamp(px, (float)x0, (float)x1), fy = clamp(py, (float)y0, (float)y1);
  int ix = (int)floor(fx), iy = (int)floor(fy), ixn = min(ix + 1, x1), iyn = min(iy + 1, y1);
  float ux = fx - (float)ix, uy = fy - (float)iy;
  if (qkBytes(src)) {
    int4 d = convert_int4_sat_rte(backdrop * 255.0f);
    int wx = (int)(ux * 16384.0f), wy = (int)(uy * 16384.0f);
    int4 s = (qkGet8(src, ix, iy) * (((16384 - wx) * (16384 - wy)) / 16384) +
              qkGet8(src, ixn, iy) * ((wx * (16384 - wy)) / 16384) + qkGet8(src, ix, iyn) * (((16384 - wx) * wy) / 16384) +
              qkGet8(src, ixn, iyn) * ((wx * wy) / 16384)) / 16384;
    float v = opacity * 16384.0f;
    int op14 = !(v > 0.0f) ? 0 : (v >= 16384.0f ? 16384 : (int)v);
    int w = cover >= 1.0f ? op14 : (int)((float)op14 * cover);
    int4 r;
    if (mode < 100) {
      r = qkMode8(mode, d, s, w);
    } else {
      int n = mode - 100;
      int o = cover >= 1.0f ? (op14 == 16384 ? 255 : (opacity > 0.0f ? qkTrunc255(opacity) & 255 : 0)) : (w * 255) / 16384;
      int a = qkOvAlpha8(n, d.w, s.w);
      r = (int4)(qkOvColour8(n, d.x, s.x, o, a), qkOvColour8(n, d.y, s.y, o, a), qkOvColour8(n, d.z, s.z, o, a), a);
    }
    write_imagef(dst, (int2)(x, y), convert_float4(clamp(r, 0, 255)) / 255.0f);
  } else {
    float4 s = qkGetF(src, ix, iy) * ((1.0f - ux) * (1.0f - uy)) + qkGetF(src, ixn, iy) * (ux * (1.0f - uy)) +
               qkGetF(src, ix, iyn) * ((1.0f - ux) * uy) + qkGetF(src, ixn, iyn) * (ux * uy);
    float op = cover >= 1.0f ? opacity : opacity * cover;
    float4 r;
    if (mode < 100) {
      r = qkModeF(mode, backdrop, s, op);
    } else {
      int n = mode - 100;
      float a = qkOvAlphaF(n, backdrop.w, s.w), io = 1.0f - op;
      r = (float4)(qkOvColourF(n, backdrop.x, s.x, op, io, a), qkOvColourF(n, backdrop.y, s.y, op, io, a),
                   qkOvColourF(n, backdrop.z, s.z, op, io, a), a);
    }
    write_imagef(dst, (int2)(x, y), r);
  }
}

/* Premultiplied: the layer over the effect over the backdrop. */
__kernel void qkCoLayerFX(__write_only image2d_t dst, __read_only image2d_t backdrop, __read_only image2d_t layer,
                          __read_only image2d_t shape, float4 colour, float effectOpacity, float layerOpacity,
                          int width, int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  float4 b = qkGetF(backdrop, x, y), l = qkGetF(layer, x, y) * layerOpacity;
  float ea = qkGetF(shape, x, y).w * colour.w * effectOpacity;
  float4 under = (float4)(colour.xyz * ea, ea) + (1.0f - ea) * b;
  write_imagef(dst, (int2)(x, y), l + (1.0f - l.w) * under);
}

/* The source inside the rectangle, the colour beyond the soft edge outside it. */
__kernel void qkCoFrame(__write_only image2d_t dst, int width, int height, __read_only image2d_t src, float4 rect,
                        float softEdge, float4 colour) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  float cx = (float)x + 0.5f, cy = (float)y + 0.5f;
  float dist = fmax(fmax(fmax(rect.x - cx, cx - rect.z), fmax(rect.y - cy, cy - rect.w)), 0.0f);
  float t = dist <= 0.0f ? 0.0f : (softEdge > 0.0f ? fmin(dist / softEdge, 1.0f) : 1.0f);
  float4 p = qkGetF(src, x, y);
  write_imagef(dst, (int2)(x, y), p + (colour - p) * t);
}
)CLC";

// Zeroed at start, so CoReady refuses every operation until initialisation has filled in the
// kernels.
DibOpenCL_Kernel g_coKernels[kCoKernels] = {};
// The state that all operations share: initialisation fills it, shutdown clears it, and the
// operations between read the dispatch object and their own kernel from it.
DibOpenCL_Module g_co = {nullptr, nullptr, g_coKernels, kCoNames, kCoKernels};

// Tests the dispatch object and the one kernel asked for, so an operation does not depend on the
// other two kernels. The index is not checked and has to be one of the three kernel enumerators.
bool CoReady(int kernel) { return g_co.dispatch && g_coKernels[kernel].kernel; }

// Width and row count of a header; E_POINTER for none, S_FALSE when it has no pixels.
HRESULT CoSize(const BITMAPINFOHEADER* h, cl_int* width, cl_int* height) {
  // On this and the next return the outputs stay untouched, which is why callers start them at
  // zero. S_FALSE is a success code to the SUCCEEDED macro, so callers compare with S_OK instead.
  if (!h) return E_POINTER;
  // INT32_MIN has no positive counterpart, so the negation below would overflow; such a height is
  // treated as having no pixels. Other negative heights are valid and count by their magnitude,
  // while a negative width counts as empty.
  if (h->biWidth <= 0 || h->biHeight == 0 || h->biHeight == INT32_MIN) return S_FALSE;
  *width = h->biWidth;
  *height = h->biHeight < 0 ? -h->biHeight : h->biHeight;
  return S_OK;
}

// The kernel's mode value: 0 to 4, or 100 plus the compositor index; -1 for a mode it has not.
cl_int CoMode(const tQKDIBCOMPOSITEPARAMS* params, INT32 compositorIndex) {
  // The offset keeps compositor indexes apart from modes 0 to 4; the kernel takes the 100 off
  // again. Index 3 travels as 103. The index is not checked here: 12 becomes 112, which the kernel
  // does not know, so it writes the backdrop to every pixel.
  if (params->nMode == -1) return 100 + compositorIndex;
  // The exported functions test nMode themselves and return E_FAIL for these modes, so this -1
  // does not get as far as a launch.
  return params->nMode >= 0 && params->nMode <= 4 ? params->nMode : -1;
}

// The composite kernel's sequence, with its rectangles and mapping worked out.
HRESULT CoComposite(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dst, const float dstRect[4],
                    cl_mem src, const float srcRect[4], INT32 passValue, cl_mem pass, const tQKDIBCOMPOSITEPARAMS* params,
                    cl_int mode, const float mapping[8]) {
  // The work size comes from the destination header alone, so that header is needed even when the
  // caller gave a destination rectangle.
  cl_int w = 0, h = 0;
  const HRESULT size = CoSize(dstHeader, &w, &h);
  // An empty destination is a success with nothing enqueued; only the missing header is passed on
  // as an error.
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  // A local copy, since the argument list takes the address of each value.
  const float opacity = params->fOpacity;
  // The entries stand in the order of qkCoComposite's parameters, and each size has to match its
  // parameter's type: 16 bytes for a float4, 32 for the float8 mapping, the size of the handle for
  // an image. A parameter added to the kernel needs an entry at the same position here and a
  // higher count in the launch below.
  const DibOpenCL_Arg args[] = {{sizeof dst, &dst},   {16, dstRect},           {sizeof src, &src},
                                {16, srcRect},        {sizeof pass, &pass},    {sizeof opacity, &opacity},
                                {sizeof w, &w},       {sizeof h, &h},          {sizeof passValue, &passValue},
                                {sizeof mode, &mode}, {32, mapping}};
  // One work item per destination pixel, including those outside the rectangle, because the kernel
  // writes the backdrop there. Its qkOutside test drops items beyond this size or beyond the real
  // image, so a header larger than the image does not lead to writes outside it.
  return DibOpenCL_Launch2D(g_co.dispatch, queue, &g_coKernels[kCoComposite], args, 11, size_t(w), size_t(h));
}

}  // namespace

QK_API HRESULT DibComposite_OpenCL_Initialize(QkOpenCLDispatch* dispatch, QkOpenCLBuildProgramFn buildProgram) {
  // The length leaves out the literal's terminating zero. The composite kernel has to stay at
  // index 0, since an existing first kernel is what marks the module as built.
  return DibOpenCL_InitializeModule(&g_co, dispatch, buildProgram, kCoSource, sizeof kCoSource - 1,
                                    DibOpenCL_Built::FirstKernel);
}

QK_API HRESULT DibComposite_OpenCL_Shutdown() {
  // With the dispatch object forgotten, CoReady fails and the operations return E_FAIL until the
  // module is initialised again.
  DibOpenCL_ShutdownModule(&g_co);
  return S_OK;
}

// Fills in missing rectangles from the headers, derives a scale and offset between the two
// rectangles and hands both to CoComposite. The source header is read only when there is no source
// rectangle, so it may be null otherwise.
QK_API HRESULT QkDibCompositeOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                 const float* dstRect, const BITMAPINFOHEADER* srcHeader, cl_mem srcImage,
                                 const float* srcRect, INT32 passValue, cl_mem passHandle,
                                 const tQKDIBCOMPOSITEPARAMS* params, INT32 compositorIndex) {
  // Comes before the parameter checks, so a module that is not ready answers E_FAIL even when
  // params is null.
  if (!CoReady(kCoComposite)) return E_FAIL;
  if (!params) return E_POINTER;
  const cl_int mode = CoMode(params, compositorIndex);
  // Comes before any size is looked at, so an unsupported mode fails even when the images are
  // empty.
  if (params->nMode < -1 || params->nMode > 4) return E_FAIL;
  float dr[4], sr[4];
  if (dstRect) {
    // The edges may be fractional and are not clipped here. The kernel turns them into coverage: a
    // left edge at 2.25 covers 0.75 of pixel 2, so at opacity 1 an 8-bit blend there has the
    // weight 12288 of 16384.
    for (int i = 0; i < 4; ++i) dr[i] = dstRect[i];
  } else {
    cl_int w = 0, h = 0;
    const HRESULT size = CoSize(dstHeader, &w, &h);
    if (size != S_OK) return size == S_FALSE ? S_OK : size;
    dr[0] = dr[1] = 0;
    dr[2] = float(w);
    dr[3] = float(h);
  }
  if (srcRect) {
    // The kernel confines the bilinear neighbours to the pixels this rectangle touches, from
    // floor(left) to ceil(right) - 1: edges at 1.5 and 4.5 allow pixels 1 to 4. Pixels beside the
    // rectangle therefore do not bleed into its border.
    for (int i = 0; i < 4; ++i) sr[i] = srcRect[i];
  } else {
    cl_int w = 0, h = 0;
    const HRESULT size = CoSize(srcHeader, &w, &h);
    if (size != S_OK) return size == S_FALSE ? S_OK : size;
    sr[0] = sr[1] = 0;
    sr[2] = float(w);
    sr[3] = float(h);
  }
  // The first and the last pixel centres of the two rectangles coincide; a destination one pixel
  // across (or less) samples the first source pixel.
  const float spanX = (dr[2] - dr[0]) - 1.0f, spanY = (dr[3] - dr[1]) - 1.0f;
  // Steps between pixel centres number one less than the pixels. From 5 source to 10 destination
  // pixels the scale is 4 / 9, so pixel 0 samples 0 and pixel 9 samples 4. Equal widths give
  // exactly 1, which on whole pixels leaves no fraction to interpolate. The zero test avoids a
  // division by zero when the destination is one pixel wide.
  const float scaleX = spanX != 0.0f ? ((sr[2] - sr[0]) - 1.0f) / spanX : 0.0f;
  const float scaleY = spanY != 0.0f ? ((sr[3] - sr[1]) - 1.0f) / spanY : 0.0f;
  // Written in pixel indexes, with no half-pixel terms: the destination's left edge dr[0] goes to
  // the source's left edge sr[0]. With a scale of 1, dr[0] = 2 and sr[0] = 1, pixel 5 samples 1 *
  // (5 - 2) + 1 = 4. The two zeros are the cross terms, as there is no rotation or shear.
  const float mapping[8] = {scaleX, 0, sr[0], 0, scaleY, sr[1], dr[0], dr[1]};
  return CoComposite(queue, dstHeader, dstImage, dr, srcImage, sr, passValue, passHandle, params, mode, mapping);
}

// Uses the caller's mapping in place of one derived from rectangles. The destination rectangle
// here only limits which pixels are covered; moving it does not move the picture.
QK_API HRESULT QkDibCompositeTransformOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                          const float* dstRect, const BITMAPINFOHEADER* srcHeader, cl_mem srcImage,
                                          INT32 passValue, cl_mem passHandle, const float* mapping,
                                          const tQKDIBCOMPOSITEPARAMS* params, INT32 compositorIndex) {
  if (!CoReady(kCoComposite)) return E_FAIL;
  // The source header is required here, unlike in QkDibCompositeOCL, because the source rectangle
  // is always built from its size.
  if (!params || !mapping || !srcHeader) return E_POINTER;
  const cl_int mode = CoMode(params, compositorIndex);
  if (params->nMode < -1 || params->nMode > 4) return E_FAIL;
  cl_int w = 0, h = 0, sw = 0, sh = 0;
  const HRESULT size = CoSize(dstHeader, &w, &h), srcSize = CoSize(srcHeader, &sw, &sh);
  if (size == E_POINTER) return E_POINTER;
  // The source header is known to exist by now, so what remains is an image without pixels on
  // either side, for which nothing is enqueued.
  if (size != S_OK || srcSize != S_OK) return S_OK;
  const float dr[4] = {dstRect ? dstRect[0] : 0.0f, dstRect ? dstRect[1] : 0.0f, dstRect ? dstRect[2] : float(w),
                       dstRect ? dstRect[3] : float(h)};
  // The kernel accepts sample indexes from -0.5 up to but not including sw - 0.5, which is the
  // full area of the source pixels; the outer half pixels repeat the border pixel.
  const float sr[4] = {0, 0, float(sw), float(sh)};
  // Turns pixel-centre coordinates into the kernel's pixel indexes. The centre of pixel x lies at
  // x + 0.5, so the origins g and h and the offsets c and f each lose 0.5, while the four factors
  // stay. With a = 2 and b, c and g zero, pixel 3 has its centre at 3.5, which maps to 7.0, or
  // index 6.5; the kernel gets the same from 2 * (3 + 0.5) - 0.5.
  const float m[8] = {mapping[0], mapping[1], mapping[2] - 0.5f, mapping[3],
                      mapping[4], mapping[5] - 0.5f, mapping[6] - 0.5f, mapping[7] - 0.5f};
  return CoComposite(queue, dstHeader, dstImage, dr, srcImage, sr, passValue, passHandle, params, mode, m);
}

// The images are read at the same x and y as the pixel written, with no scaling or offset, so the
// layer, the shape and the backdrop have to be aligned with the destination beforehand.
QK_API HRESULT QkDibCompositeLayerFXOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem image1,
                                        cl_mem image2, cl_mem image3, cl_mem image4, const float* colour,
                                        float effectOpacity, float layerOpacity) {
  if (!CoReady(kCoLayerFX)) return E_FAIL;
  if (!colour) return E_POINTER;
  cl_int w = 0, h = 0;
  const HRESULT size = CoSize(dstHeader, &w, &h);
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  // Swaps blue and red, as the colour arrives as blue, green, red, alpha and image lanes are red
  // first: pure red (0, 0, 1, 1) becomes (1, 0, 0, 1). The kernel multiplies the colour by the
  // effect's alpha itself, so it is given unmultiplied.
  const float lanes[4] = {colour[2], colour[1], colour[0], colour[3]};
  // In the kernel's order: destination, backdrop, layer, shape. OpenCL does not define reading an
  // image that the same kernel writes through a write-only argument, so image1 has to differ from
  // the other three. For a shape alpha of 0.5, a colour alpha of 1 and an effectOpacity of 0.5 the
  // effect's alpha is 0.25, and 0.75 of the backdrop shows through before the layer goes on top.
  const DibOpenCL_Arg args[] = {{sizeof image1, &image1},
                                {sizeof image2, &image2},
                                {sizeof image3, &image3},
                                {sizeof image4, &image4},
                                {16, lanes},
                                {sizeof effectOpacity, &effectOpacity},
                                {sizeof layerOpacity, &layerOpacity},
                                {sizeof w, &w},
                                {sizeof h, &h}};
  return DibOpenCL_Launch2D(g_co.dispatch, queue, &g_coKernels[kCoLayerFX], args, 9, size_t(w), size_t(h));
}

// Picture and frame share one pixel grid: image2 is read at the position being written, and the
// rectangle only decides how much of the colour replaces it.
QK_API HRESULT QkDibFrameOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem image1, cl_mem image2,
                             const void* block, float softEdge, const float* colour) {
  if (!CoReady(kCoFrame)) return E_FAIL;
  // The block is untyped, but the kernel takes its first 16 bytes as a float4, so it has to hold
  // four floats.
  if (!block || !colour) return E_POINTER;
  cl_int w = 0, h = 0;
  const HRESULT size = CoSize(dstHeader, &w, &h);
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  const float lanes[4] = {colour[2], colour[1], colour[0], colour[3]};
  // The size follows the destination directly here, unlike in the other two kernels. The blend
  // goes by the largest distance of the pixel centre beyond a side: with the right edge at 10 and
  // a soft edge of 4, pixel 11 has its centre 1.5 outside and takes 1.5 / 4 = 0.375 of the colour.
  // Taking the largest rather than the diagonal distance keeps the corners square. A width of zero
  // or less gives a hard edge.
  const DibOpenCL_Arg args[] = {{sizeof image1, &image1}, {sizeof w, &w},    {sizeof h, &h},
                                {sizeof image2, &image2}, {16, block},       {sizeof softEdge, &softEdge},
                                {16, lanes}};
  return DibOpenCL_Launch2D(g_co.dispatch, queue, &g_coKernels[kCoFrame], args, 7, size_t(w), size_t(h));
}

QK_API float* DibRectToFloatRect(float* out, const BITMAPINFOHEADER* header, const RECT* rect, DWORD flags,
                                 DWORD minimum, DWORD* wholeImage) {
  // Without a header wholeImage is not written either, so a caller that may pass none has to
  // preset it.
  if (!out || !header) return out;
  const float width = float(header->biWidth), height = float(header->biHeight);
  if (!rect) {
    out[0] = out[1] = 0;
    out[2] = width;
    out[3] = height;
  } else {
    // With the flag the coordinates are fixed point with 14 fraction bits: 24576 stands for 1.5
    // pixels.
    const float unit = (flags & 0x1000000) ? 1.0f / 16384.0f : 1.0f;
    out[0] = float(rect->left) * unit;
    // Flipping the rows exchanges the roles of top and bottom, so the smaller value still comes
    // first: with a height of 100, top 10 and bottom 30 become 70 and 90.
    out[1] = height - float(rect->bottom) * unit;
    out[2] = float(rect->right) * unit;
    out[3] = height - float(rect->top) * unit;
  }
  if (wholeImage) {
    // Edges are rounded inward, left and top up, right and bottom down, so the test asks whether
    // the whole pixels inside the rectangle span the image. A left edge of 0.25 rounds up to 1 and
    // fails; the small allowance keeps an edge that rounding left a trace above 0 from doing the
    // same.
    const double tiny = 1.5e-8;
    *wholeImage = std::ceil(double(out[0]) - tiny) == 0 && std::ceil(double(out[1]) - tiny) == 0 &&
                          std::floor(double(out[2])) == width && std::floor(double(out[3])) == height
                      ? 1
                      : 0;
  }
  // Comes after the whole-image test, so that the test sees the rectangle as given. On an image
  // one pixel wide, a half-pixel rectangle would otherwise grow to 1.001 and count as the whole.
  if (minimum) {
    // The absolute value also catches slightly reversed rectangles, which come out with right
    // beyond left. A width of 1.001 keeps the width less one, by which QkDibCompositeOCL divides,
    // just above zero.
    if (std::fabs(out[2] - out[0]) < 1.001f) out[2] = out[0] + 1.001f;
    if (std::fabs(out[3] - out[1]) < 1.001f) out[3] = out[1] + 1.001f;
  }
  return out;
}
