// The image core's GPU module: one program of five kernels, created through the host's dispatch
// object, and the operations that set their arguments and enqueue them under the object's lock.
#include "image/core/gpu/qkdibocl.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "base/qkmemory.h"
#include "image/core/bitmap/qkgamma.h"

namespace {

// Kernels, in the order of the module's kernel records.
enum { kCopy, kBoxFilter, kFade, kSwap, kFill, kKernels };
// Indexed by the enum above. Each string must equal the name of a __kernel function in kSource, so
// a new kernel needs its entry at the same position in both lists.
const char* const kKernelNames[kKernels] = {"qkDibCopy", "qkDibBoxFilter", "qkDibFade", "qkDibSwapRB", "qkDibFill"};

// Set in the copy kernel's flags when the target is another image than the destination: pixels
// outside the rectangle come from the destination.
constexpr cl_uint kCopyOutside = 0x80000000u;

// Each kernel drops work items beyond its area, because Launch may round the global sizes up. The
// copy maps pixel centres: with destination 0..100 on source 0..200, pixel 10 has centre 10.5 and
// source position 21.0. Nearest takes pixel 21; bilinear subtracts 0.5, gets 20.5 and mixes pixels
// 20 and 21 half and half. The gamma curve is applied after that mix and leaves alpha alone.
const char kSource[] = R"CLC(
__constant sampler_t qkNearest = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

/* Bilinear sampling is worked out here from four nearest reads: the same weights on every device
   (a device's own filtering may keep only a few fraction bits). */

/* The transfer curve, odd-symmetric: c = gamma, threshold, offset, scale, slope; direction -1
   encodes, +1 decodes. */
float qkCurve(float x, int direction, float8 c) {
  float ax = fabs(x);
  if (ax < c.s1) return c.s4 * x;
  float y = direction < 0 ? pow(ax, c.s0) * (c.s2 + 1.0f) - c.s2 : pow((ax + c.s2) * c.s3, c.s0);
  return x < 0.0f ? -y : y;
}

int qkInside(int x, int y, int width, int height, int2 size) {
  return x < width && y < height && x < size.x && y < size.y;
}

__kernel void qkDibCopy(__read_only image2d_t dst, float4 dstRect, __read_only image2d_t src, float4 srcRect,
                        __write_only image2d_t target, int direction, float8 curve, int width, int height,
                        uint flags) {
  int x = get_global_id(0), y = get_global_id(1);
  if (!qkInside(x, y, width, height, get_image_dim(target))) return;
  float px = x + 0.5f, py = y + 0.5f;
  float4 v;
  if (px >= dstRect.x && px < dstRect.z && py >= dstRect.y && py < dstRect.w) {
    float2 s = (float2)(srcRect.x + (px - dstRect.x) * (srcRect.z - srcRect.x) / (dstRect.z - dstRect.x),
                        srcRect.y + (py - dstRect.y) * (srcRect.w - srcRect.y) / (dstRect.w - dstRect.y));
    if (flags & 1u) {
      float2 p = s - 0.5f, f = floor(p), w = p - f;
      int2 i = convert_int2(f);
      v = mix(mix(read_imagef(src, qkNearest, i), read_imagef(src, qkNearest, i + (int2)(1, 0)), w.x),
              mix(read_imagef(src, qkNearest, i + (int2)(0, 1)), read_imagef(src, qkNearest, i + (int2)(1, 1)), w.x),
              w.y);
    } else {
      v = read_imagef(src, qkNearest, convert_int2(floor(s)));
    }
    if (direction != 0) {
      v.x = qkCurve(v.x, direction, curve);
      v.y = qkCurve(v.y, direction, curve);
      v.z = qkCurve(v.z, direction, curve);
    }
  } else if (flags & 0x80000000u) {
    v = read_imagef(dst, qkNearest, (int2)(x, y));
  } else {
    return;
  }
  write_imagef(target, (int2)(x, y), v);
}

__kernel void qkDibBoxFilter(__write_only image2d_t dst, __read_only image2d_t src, int boxWidth, int boxHeight,
                             int width, int height) {
  int x = get_global_id(0), y = get_global_id(1);
  int2 size = get_image_dim(src);
  if (!qkInside(x, y, width, height, get_image_dim(dst))) return;
  int bw = clamp(boxWidth, 1, size.x), bh = clamp(boxHeight, 1, size.y);
  int x0 = x - (bw - 1) / 2, y0 = y - (bh - 1) / 2;
  float4 sum = (float4)(0.0f);
  for (int j = 0; j < bh; ++j)
    for (int i = 0; i < bw; ++i) sum += read_imagef(src, qkNearest, (int2)(x0 + i, y0 + j));
  write_imagef(dst, (int2)(x, y), sum / (float)(bw * bh));
}

/* colour in memory order blue, green, red, alpha, as the CPU fade takes it. */
__kernel void qkDibFade(__write_only image2d_t dst, __read_only image2d_t src, float4 colour, float amount,
                        int width, int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (!qkInside(x, y, width, height, get_image_dim(dst))) return;
  float4 p = read_imagef(src, qkNearest, (int2)(x, y));
  float4 c = (float4)(colour.z, colour.y, colour.x, colour.w);
  write_imagef(dst, (int2)(x, y), p + (c - p) * amount);
}

__kernel void qkDibSwapRB(__write_only image2d_t dst, __read_only image2d_t src, int width, int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (!qkInside(x, y, width, height, get_image_dim(dst))) return;
  float4 p = read_imagef(src, qkNearest, (int2)(x, y));
  write_imagef(dst, (int2)(x, y), p.zyxw);
}

/* colour in logical order red, green, blue, alpha. */
__kernel void qkDibFill(__write_only image2d_t image, int4 rect, float4 colour) {
  int x = rect.x + (int)get_global_id(0), y = rect.y + (int)get_global_id(1);
  int2 size = get_image_dim(image);
  if (x < 0 || y < 0 || x >= rect.z || y >= rect.w || x >= size.x || y >= size.y) return;
  write_imagef(image, (int2)(x, y), colour);
}
)CLC";

// A null kernel was not created or has been released, and Launch refuses it. The cache sits beside
// its kernel because work-group limits differ from kernel to kernel.
struct KernelRecord {
  cl_kernel kernel;
  tQKOCLWORKSIZE cache;
};

// The module's state. Initialize and Shutdown must not run concurrently with the operations (the
// host's rule); the operations only read it, and change the work-size caches inside the lock.
struct ModuleState {
  QkOpenCLDispatch* dispatch;
  cl_program program;
  KernelRecord kernels[kKernels];
};
ModuleState g_module = {};

// One kernel argument.
struct KernelArg {
  // For an image, value points at the cl_mem handle. OpenCL copies the bytes during
  // clSetKernelArg, so pointers to the caller's locals are enough.
  size_t size;
  const void* value;
};

// The shared sequence of the operations: arguments in order, local sizes, enqueue, all inside the
// dispatch object's lock. S_OK or E_FAIL.
HRESULT Launch(int which, cl_command_queue queue, std::initializer_list<KernelArg> args, size_t width,
               size_t height) {
  QkOpenCLDispatch* d = g_module.dispatch;
  KernelRecord& k = g_module.kernels[which];
  if (!d || !k.kernel) return E_FAIL;
  // Arguments belong to the shared kernel object, so setting them and enqueuing must be one locked
  // step; otherwise another thread could replace an argument in between. The wrappers may enter
  // the lock again on this thread, which a critical section allows.
  DibOpenCL_Lock lock(d, true);
  cl_uint index = 0;
  // The position in the list is the argument index, so callers must keep to the kernel's parameter
  // order.
  for (const KernelArg& a : args)
    if (DibOpenCL_SetKernelArg(d, k.kernel, index++, a.size, a.value) != CL_SUCCESS) return E_FAIL;
  // With a local size of 16, a width of 100 becomes a global size of 112 in the next call, and the
  // kernels discard the 12 extra columns.
  size_t global[2] = {width, height}, local[2] = {0, 0};
  DibOpenCL_GetWorkGroupSize(d, queue, k.kernel, &k.cache, 2, global, local);
  const cl_int r = DibOpenCL_EnqueueNDRangeKernel(d, queue, k.kernel, 2, nullptr, global, local, 0, nullptr, nullptr);
  return r == CL_SUCCESS ? S_OK : E_FAIL;
}

// The pixel size of a header (height as a magnitude); false when empty.
bool HeaderSize(const BITMAPINFOHEADER* h, cl_int* width, cl_int* height) {
  // INT32_MIN is refused because its magnitude does not fit a cl_int and the negation below would
  // overflow. The outputs are written only on success.
  if (!h || h->biWidth <= 0 || h->biHeight == 0 || h->biHeight == INT32_MIN) return false;
  *width = h->biWidth;
  *height = h->biHeight < 0 ? -h->biHeight : h->biHeight;
  return true;
}

// v + 0.499999985 and v - 0.499999985 rounded to nearest: the pixel a rectangle edge starts at and
// the one it ends before.
long EdgeUp(float v) { return std::lrint(v + 0.499999985f); }
long EdgeDown(float v) { return std::lrint(v - 0.499999985f); }

// Releases the kernels and the program through the dispatch object (missing entries ignored).
void ReleaseModule(QkOpenCLDispatch* d) {
  // Each handle is cleared after its release, so a second call does nothing and Launch refuses the
  // kernel.
  for (KernelRecord& k : g_module.kernels)
    if (k.kernel) {
      DibOpenCL_ReleaseKernel(d, k.kernel);
      k.kernel = nullptr;
    }
  if (g_module.program) {
    DibOpenCL_ReleaseProgram(d, g_module.program);
    g_module.program = nullptr;
  }
}

}  // namespace

QK_API HRESULT DibCopy_OpenCL_Initialize(QkOpenCLDispatch* dispatch, QkOpenCLBuildProgramFn buildProgram) {
  g_module.dispatch = dispatch;
  if (g_module.kernels[kCopy].kernel || !buildProgram || !dispatch) return S_FALSE;
  // What an earlier build left without its copy kernel goes before the new build replaces it.
  ReleaseModule(dispatch);
  char* text = static_cast<char*>(qk::GlobalAllocLocked(sizeof kSource));
  if (!text) return S_FALSE;
  std::memcpy(text, kSource, sizeof kSource - 1);
  const cl_program program = buildProgram(text, nullptr);
  HRESULT hr = S_FALSE;
  if (program) {
    g_module.program = program;
    hr = S_OK;
    // One failed kernel does not stop the loop: the others are still created, while hr stays
    // E_FAIL because nothing sets it back.
    for (int i = 0; i < kKernels; ++i) {
      cl_int error = 0;
      g_module.kernels[i].kernel = DibOpenCL_CreateKernel(dispatch, program, kKernelNames[i], &error);
      if (error != CL_SUCCESS || !g_module.kernels[i].kernel) hr = E_FAIL;
    }
  }
  // The text lives only until here, so the builder must not keep the pointer after it returns.
  qk::GlobalFreeLocked(text);
  return hr;
}

QK_API HRESULT DibCopy_OpenCL_Shutdown() {
  // The release goes through the dispatch object, so it must come before the pointer is forgotten.
  // A second call finds none and just answers 0.
  if (g_module.dispatch) ReleaseModule(g_module.dispatch);
  g_module.dispatch = nullptr;
  return 0;
}

// Works out the rectangles and the gamma direction, then takes one of two paths: an image copy
// when nothing has to be scaled or converted, otherwise the copy kernel.
QK_API HRESULT QkDibCopyOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                            const float* dstRect, double dstGamma, const BITMAPINFOHEADER* srcHeader, cl_mem srcImage,
                            const float* srcRect, double srcGamma, DWORD flags, cl_mem targetImage) {
  cl_int dw = 0, dh = 0, sw = 0, sh = 0;
  // Tested here as well as in Launch, because the image copy path never reaches Launch.
  if (!g_module.dispatch || !g_module.kernels[kCopy].kernel) return E_FAIL;
  if (!HeaderSize(dstHeader, &dw, &dh) || !HeaderSize(srcHeader, &sw, &sh)) return E_FAIL;
  const float dr[4] = {dstRect ? dstRect[0] : 0.0f, dstRect ? dstRect[1] : 0.0f,
                       dstRect ? dstRect[2] : float(dw), dstRect ? dstRect[3] : float(dh)};
  const float sr[4] = {srcRect ? srcRect[0] : 0.0f, srcRect ? srcRect[1] : 0.0f,
                       srcRect ? srcRect[2] : float(sw), srcRect ? srcRect[3] : float(sh)};
  if (!targetImage) targetImage = dstImage;

  QkGammaCurve curve;
  QkGammaCurve_ConstructDefault(&curve);
  // Zero means no conversion, and the kernel skips the curve. Otherwise -1 selects the encoding
  // branch of qkCurve and 1 the decoding one.
  const cl_int direction = QkGammaCurve_InitFromGammas(&curve, srcGamma, dstGamma) ? (curve.encode ? -1 : 1) : 0;
  // The order is fixed by qkCurve, which reads gamma as s0 through slope as s4; the zeros fill up
  // the float8.
  const float curveArgs[8] = {curve.gamma, curve.threshold, curve.offset, curve.scale, curve.slope, 0, 0, 0};
  // The kernel computes the curve from the constants just copied, so the tables can go before the
  // paths split and the returns below need no clean-up.
  QkGammaCurve_FreeTables(&curve);

  const float dstW = dr[2] - dr[0], dstH = dr[3] - dr[1], srcW = sr[2] - sr[0], srcH = sr[3] - sr[1];
  // An image copy can neither scale nor convert, so gamma and bit count must agree and both
  // rectangles must have the size of the whole source. The 0.001 tolerance absorbs float rounding;
  // a NaN fails the comparisons and goes to the kernel.
  if (flags == 0 && direction == 0 && dstHeader->biBitCount == srcHeader->biBitCount &&
      std::fabs(dstW - srcW) < 0.001f && std::fabs(dstH - srcH) < 0.001f && dw == sw && dh == sh &&
      std::fabs(srcW - float(sw)) < 0.001f && std::fabs(srcH - float(sh)) < 0.001f) {
    const long left = EdgeUp(dr[0]), right = EdgeDown(dr[2]), srcLeft = EdgeUp(sr[0]);
    // Negative origins would turn into huge values in the size_t conversions below, so they are
    // refused first, together with an empty span.
    if (right <= left || left < 0 || srcLeft < 0) return E_FAIL;
    const size_t srcOrigin[3] = {size_t(srcLeft), 0, 0}, dstOrigin[3] = {size_t(left), 0, 0};
    const size_t region[3] = {size_t(right - left), size_t(dh), 1};
    return DibOpenCL_EnqueueCopyImage(g_module.dispatch, queue, srcImage, targetImage, srcOrigin, dstOrigin, region, 0,
                                      nullptr, nullptr) == CL_SUCCESS
               ? S_OK
               : E_FAIL;
  }
  // The top bit is the module's own, so a caller's value is masked out. When the target is the
  // destination it stays clear, and the kernel leaves pixels outside the rectangle untouched.
  const cl_uint kernelFlags = (flags & ~kCopyOutside) | (targetImage != dstImage ? kCopyOutside : 0);
  // The launch covers the full destination, since a separate target also needs the outside pixels:
  // a 100 x 50 rectangle in a 640 x 480 destination still starts 640 x 480 work items, before
  // rounding.
  return Launch(kCopy, queue,
                {{sizeof dstImage, &dstImage},
                 {sizeof dr, dr},
                 {sizeof srcImage, &srcImage},
                 {sizeof sr, sr},
                 {sizeof targetImage, &targetImage},
                 {sizeof direction, &direction},
                 {sizeof curveArgs, curveArgs},
                 {sizeof dw, &dw},
                 {sizeof dh, &dh},
                 {sizeof kernelFlags, &kernelFlags}},
                size_t(dw), size_t(dh));
}

// The kernel clamps the box sizes. An even box leans right and down: width 4 covers x - 1 to x +
// 2, width 3 covers x - 1 to x + 1. A 9 x 9 box costs 81 reads per pixel. Source and destination
// must be different images, because work items read neighbours that others would overwrite.
QK_API HRESULT QkDibBoxFilterOCL(cl_command_queue queue, void*, cl_mem dstImage, const BITMAPINFOHEADER* header,
                                 cl_mem srcImage, INT32 boxWidth, INT32 boxHeight) {
  cl_int w = 0, h = 0;
  if (!HeaderSize(header, &w, &h)) return E_FAIL;
  return Launch(kBoxFilter, queue,
                {{sizeof dstImage, &dstImage},
                 {sizeof srcImage, &srcImage},
                 {sizeof boxWidth, &boxWidth},
                 {sizeof boxHeight, &boxHeight},
                 {sizeof w, &w},
                 {sizeof h, &h}},
                size_t(w), size_t(h));
}

QK_API HRESULT QkDibFadeToColorOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                   const float* colour, float amount, cl_mem srcImage) {
  cl_int w = 0, h = 0;
  if (!colour || !HeaderSize(header, &w, &h)) return E_FAIL;
  const float c[4] = {colour[0], colour[1], colour[2], colour[3]};
  // NaN fails the first comparison and gives 0. With 0.25, a channel at 0.2 fading to 1.0 becomes
  // 0.2 + 0.8 * 0.25 = 0.4; alpha is blended the same way.
  const float a = amount > 0.0f ? (amount < 1.0f ? amount : 1.0f) : 0.0f;
  return Launch(kFade, queue,
                {{sizeof dstImage, &dstImage},
                 {sizeof srcImage, &srcImage},
                 {sizeof c, c},
                 {sizeof a, &a},
                 {sizeof w, &w},
                 {sizeof h, &h}},
                size_t(w), size_t(h));
}

// The kernel sees logical channels whatever the memory order, so it exchanges x and z and passes
// alpha through.
QK_API HRESULT QkDibSwapRB_OCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                               cl_mem srcImage) {
  cl_int w = 0, h = 0;
  if (!HeaderSize(header, &w, &h)) return E_FAIL;
  return Launch(kSwap, queue,
                {{sizeof dstImage, &dstImage}, {sizeof srcImage, &srcImage}, {sizeof w, &w}, {sizeof h, &h}},
                size_t(w), size_t(h));
}

QK_API HRESULT QkDibFillRectOCL(cl_command_queue queue, cl_mem image, const RECT* rect, const float* colour) {
  if (!rect || !colour) return E_FAIL;
  // The difference of two 32-bit edges can need 33 bits: left -2147483648 and right 2147483647
  // give 4294967295. An inverted rectangle comes out negative.
  const int64_t w = int64_t(rect->right) - rect->left, h = int64_t(rect->bottom) - rect->top;
  // Comes before the empty test, so an empty rectangle answers S_OK only when the fill kernel
  // exists.
  if (!g_module.dispatch || !g_module.kernels[kFill].kernel) return E_FAIL;
  if (w <= 0 || h <= 0) return S_OK;
  const cl_int r[4] = {rect->left, rect->top, rect->right, rect->bottom};
  // The fill kernel writes the colour as it stands, so red and blue change places here; the fade
  // leaves that exchange to its kernel.
  const float c[4] = {colour[2], colour[1], colour[0], colour[3]};
  // The kernel adds left and top to the work item's position. The rectangle is not clipped
  // beforehand: left -5 and right 10 start 15 columns, and the five with negative x return without
  // writing.
  return Launch(kFill, queue, {{sizeof image, &image}, {sizeof r, r}, {sizeof c, c}}, size_t(w), size_t(h));
}
