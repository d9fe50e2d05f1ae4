// The GPU forms of the filters: the module's program, its life, and the operations that set the
// arguments of its kernels and enqueue them.
#include "image/filters/qkfilterocl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "image/core/gpu/qkoclmodule.h"

namespace {

// Kernels, in the order of the module's kernel records.
enum {
  // Each value indexes both kFhNames and g_fhKernels, so a new kernel needs its enumerator and its
  // name at the same position, before kFhKernels.
  kFhCrossFade,
  kFhFieldBlend,
  kFhChannelSet,
  kFhPremultiply,
  kFhAlphaImage,
  kFhRotate90,
  kFhRotate180,
  kFhStereo,
  kFhInterlace,
  kFhBlurPass,
  kFhBlurCombine,
  kFhKernels
};
// These strings must match the __kernel function names in kFhSource. The array size is fixed by
// the enum, so a name left out would not fail to compile: it would leave a null pointer at the
// end.
const char* const kFhNames[kFhKernels] = {"qkFhCrossFade",   "qkFhFieldBlend", "qkFhChannelSet", "qkFhPremultiply",
                                          "qkFhAlphaImage",  "qkFhRotate90",   "qkFhRotate180",  "qkFhStereo",
                                          "qkFhInterlace",   "qkFhBlurPass",   "qkFhBlurCombine"};

// Each kernel's parameter order is a contract with the DibOpenCL_Arg array that launches it;
// change both together. The cross fade holds weights in 14 fractional bits: 200 and 100 at weight
// 0.5 each give (200 * 8192 + 100 * 8192 + 8192) >> 14 = 150. Its weights are clamped to 65536,
// that is 4.0, so the sum of two products of at most 255 * 65536 stays inside an int.
const char kFhSource[] = R"CLC(
#pragma OPENCL FP_CONTRACT OFF
__constant sampler_t qkPoint = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

/* Images of 8-bit normalised channels are worked in integers 0..255, as the 8-bit forms on the
   processor; all others in floats. */
int qkBytes(__read_only image2d_t image) { return get_image_channel_data_type(image) == CLK_UNORM_INT8; }
float4 qkGetF(__read_only image2d_t image, int x, int y) { return read_imagef(image, qkPoint, (int2)(x, y)); }
int4 qkGet8(__read_only image2d_t image, int x, int y) {
  return convert_int4_sat_rte(read_imagef(image, qkPoint, (int2)(x, y)) * 255.0f);
}
void qkPutF(__write_only image2d_t image, int x, int y, float4 v) { write_imagef(image, (int2)(x, y), v); }
void qkPut8(__write_only image2d_t image, int x, int y, int4 v) {
  write_imagef(image, (int2)(x, y), convert_float4(clamp(v, 0, 255)) / 255.0f);
}
/* Work items beyond the size of the work or of the image written do nothing. */
int qkOutside(int x, int y, int width, int height, __write_only image2d_t image) {
  int2 size = get_image_dim(image);
  return x >= width || y >= height || x >= size.x || y >= size.y;
}

__kernel void qkFhCrossFade(__read_only image2d_t a, float weightA, __read_only image2d_t b, float weightB,
                            __write_only image2d_t c, int width, int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, c)) return;
  if (qkBytes(a)) {
    float ta = trunc(weightA * 16384.0f), tb = trunc(weightB * 16384.0f);
    int wa = isnan(ta) ? 0 : (int)clamp(ta, -65536.0f, 65536.0f), wb = isnan(tb) ? 0 : (int)clamp(tb, -65536.0f, 65536.0f);
    qkPut8(c, x, y, (qkGet8(a, x, y) * wa + qkGet8(b, x, y) * wb + 8192) >> 14);
  } else {
    float4 pa = qkGetF(a, x, y), pb = qkGetF(b, x, y);
    qkPutF(c, x, y, fmin((float4)(1.0f), weightB * pb + weightA * pa));
  }
}

__kernel void qkFhFieldBlend(__write_only image2d_t dst, __read_only image2d_t src, int width, int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  int l = max(x - 1, 0), r = min(x + 1, width - 1), u = max(y - 1, 0), d = min(y + 1, height - 1);
  if (qkBytes(src)) {
    int4 sum = qkGet8(src, l, u) + 2 * qkGet8(src, x, u) + qkGet8(src, r, u) + 2 * qkGet8(src, l, y) +
               4 * qkGet8(src, x, y) + 2 * qkGet8(src, r, y) + qkGet8(src, l, d) + 2 * qkGet8(src, x, d) +
               qkGet8(src, r, d);
    qkPut8(dst, x, y, sum >> 4);
  } else {
    float4 sum = 0.0625f * qkGetF(src, l, u);
    sum += 0.125f * qkGetF(src, x, u);
    sum += 0.0625f * qkGetF(src, r, u);
    sum += 0.125f * qkGetF(src, l, y);
    sum += 0.25f * qkGetF(src, x, y);
    sum += 0.125f * qkGetF(src, r, y);
    sum += 0.0625f * qkGetF(src, l, d);
    sum += 0.125f * qkGetF(src, x, d);
    sum += 0.0625f * qkGetF(src, r, d);
    qkPutF(dst, x, y, sum);
  }
}

/* The low 8 bits of trunc(v * 255), as the 8-bit channel set stores a value. */
int qkLowByte(float v) {
  float t = trunc(v * 255.0f);
  if (!isfinite(t)) return 0;
  int m = (int)fmod(t, 256.0f);
  return m < 0 ? m + 256 : m;
}

__kernel void qkFhChannelSet(__write_only image2d_t dst, __read_only image2d_t src, float4 keep, float4 set,
                             float4 value, int width, int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  int4 setLane = set != 0.0f, keepLane = keep != 0.0f;
  if (qkBytes(src)) {
    int4 v = (int4)(qkLowByte(value.x), qkLowByte(value.y), qkLowByte(value.z), qkLowByte(value.w));
    qkPut8(dst, x, y, select(select((int4)(0), qkGet8(src, x, y), keepLane), v, setLane));
  } else {
    float4 p = qkGetF(src, x, y);
    qkPutF(dst, x, y, select((float4)(0.0f), keep * p, keepLane) + select((float4)(0.0f), set * value, setLane));
  }
}

__kernel void qkFhPremultiply(__write_only image2d_t dst, __read_only image2d_t src, int width, int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  if (qkBytes(src)) {
    int4 p = qkGet8(src, x, y);
    qkPut8(dst, x, y, (int4)(p.xyz * p.w / 255, p.w));
  } else {
    float4 p = qkGetF(src, x, y);
    qkPutF(dst, x, y, (float4)(p.xyz * p.w, p.w));
  }
}

/* The matte colour in lanes (red, green, blue, 0); used when blue + green + red > 0. */
__kernel void qkFhAlphaImage(__write_only image2d_t dst, __read_only image2d_t src, float4 colour, int width,
                             int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  int matte = (colour.z + colour.y) + colour.x > 0.0f;
  if (qkBytes(src)) {
    int4 p = qkGet8(src, x, y);
    int a = p.w;
    if (!matte) {
      qkPut8(dst, x, y, (int4)(min(p.xyz, (int3)(a)), a));
      return;
    }
    float3 t = colour.xyz * 255.0f;
    int3 c = select(select(convert_int3(t), (int3)(255), t >= 255.0f), (int3)(0), !(t > 0.0f));
    int wa = a == 255 ? 256 : a;
    qkPut8(dst, x, y, (int4)(clamp(((wa * c) >> 8) - c + p.xyz, (int3)(0), (int3)(a)), a));
  } else {
    float4 p = qkGetF(src, x, y);
    if (matte) p.xyz = (p.xyz - colour.xyz) + p.w * colour.xyz;
    else p.xyz = select(p.xyz, (float3)(p.w), p.xyz > p.w);
    qkPutF(dst, x, y, p);
  }
}

/* Destination (x, y) takes source (start.x + step.x * y, start.y + step.y * x). Pixels move as they
   are: a read and a write of the same format give back the stored value. */
__kernel void qkFhRotate90(__read_only image2d_t src, __write_only image2d_t dst, int2 start, int2 step, int width,
                           int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  qkPutF(dst, x, y, qkGetF(src, start.x + step.x * y, start.y + step.y * x));
}

__kernel void qkFhRotate180(__read_only image2d_t src, __write_only image2d_t dst, int2 last, int width,
                            int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  qkPutF(dst, x, y, qkGetF(src, last.x - x, last.y - y));
}

__kernel void qkFhStereo(__write_only image2d_t dst, int width, int height, __read_only image2d_t first,
                         __read_only image2d_t second, float4 v1, float4 v2, float4 v3, float4 v4, float4 v5,
                         float4 v6, uint option) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  float4 l = qkGetF(first, x, y), r = qkGetF(second, x, y);
  float4 lv = (float4)(l.xyz, 1.0f), rv = (float4)(r.xyz, 1.0f);
  float3 c = (float3)(dot(v1, lv) + dot(v4, rv), dot(v2, lv) + dot(v5, rv), dot(v3, lv) + dot(v6, rv));
  if (option & 1u) c = clamp(c, 0.0f, 1.0f);
  qkPutF(dst, x, y, (float4)(c, l.w));
}

__kernel void qkFhInterlace(__write_only image2d_t dst, int width, int height, __read_only image2d_t src) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  int u = max(y - 1, 0), d = min(y + 1, height - 1);
  if (qkBytes(src)) {
    qkPut8(dst, x, y, (qkGet8(src, x, u) + 2 * qkGet8(src, x, y) + qkGet8(src, x, d)) >> 2);
  } else {
    qkPutF(dst, x, y, (qkGetF(src, x, u) + 2.0f * qkGetF(src, x, y) + qkGetF(src, x, d)) * 0.25f);
  }
}

/* One line of the recursive Gaussian per pair of work items: the even item runs the causal
   recursion (numerator a, denominator b, boundary factors u) into t1, the odd one the anti-causal
   recursion (numerator c, denominator b, boundary factors z) into t2. Line n is column n of the
   input's alpha, width lines of height samples; sample k of line n is stored at k * width + n. */
__kernel void qkFhBlurPass(__read_only image2d_t src, __global float* t1, __global float* t2, float8 a, float8 b,
                           float8 c, float8 u, float8 z, int width, int height) {
  int id = get_global_id(0), line = id >> 1;
  if (line >= width || height < 1) return;
  if ((id & 1) == 0) {
    float f = qkGetF(src, line, 0).w;
    float x1 = f, x2 = f, x3 = f, x4 = f, y1 = 0.0f, y2 = 0.0f, y3 = 0.0f, y4 = 0.0f;
    for (int k = 0; k < height; ++k) {
      float x0 = qkGetF(src, line, k).w;
      float feedback = (k >= 1 ? b.s1 * y1 : u.s1 * f) + (k >= 2 ? b.s2 * y2 : u.s2 * f) +
                       (k >= 3 ? b.s3 * y3 : u.s3 * f) + (k >= 4 ? b.s4 * y4 : u.s4 * f);
      float y0 = a.s0 * x0 + a.s1 * x1 + a.s2 * x2 + a.s3 * x3 + a.s4 * x4 - feedback;
      t1[k * width + line] = y0;
      x4 = x3; x3 = x2; x2 = x1; x1 = x0;
      y4 = y3; y3 = y2; y2 = y1; y1 = y0;
    }
  } else {
    float l = qkGetF(src, line, height - 1).w;
    float x1 = l, x2 = l, x3 = l, x4 = l, y1 = 0.0f, y2 = 0.0f, y3 = 0.0f, y4 = 0.0f;
    for (int k = height - 1, n = 0; k >= 0; --k, ++n) {
      float feedback = (n >= 1 ? b.s1 * y1 : z.s1 * l) + (n >= 2 ? b.s2 * y2 : z.s2 * l) +
                       (n >= 3 ? b.s3 * y3 : z.s3 * l) + (n >= 4 ? b.s4 * y4 : z.s4 * l);
      float y0 = c.s1 * x1 + c.s2 * x2 + c.s3 * x3 + c.s4 * x4 - feedback;
      t2[k * width + line] = y0;
      x4 = x3; x3 = x2; x2 = x1; x1 = qkGetF(src, line, k).w;
      y4 = y3; y3 = y2; y2 = y1; y1 = y0;
    }
  }
}

/* The two halves added and written turned a quarter: sample k of line n goes to pixel (k, n), in
   the alpha lane alone. */
__kernel void qkFhBlurCombine(__global const float* t1, __global const float* t2, __write_only image2d_t dst,
                              int width, int height) {
  int n = get_global_id(0), k = get_global_id(1);
  int2 size = get_image_dim(dst);
  if (n >= width || k >= height || k >= size.x || n >= size.y) return;
  write_imagef(dst, (int2)(k, n), (float4)(0.0f, 0.0f, 0.0f, t1[k * width + n] + t2[k * width + n]));
}
)CLC";

DibOpenCL_Kernel g_fhKernels[kFhKernels] = {};
// One module record serves the whole process and shares g_fhKernels with it. It starts with no
// dispatch object, which is how FhReady recognises a module that has not been initialised.
DibOpenCL_Module g_fh = {nullptr, nullptr, g_fhKernels, kFhNames, kFhKernels};

// FhRun indexes the kernel records without a test of its own, so an operation has to pass this
// check first; failing it is reported as E_FAIL.
bool FhReady(int kernel) { return g_fh.dispatch && g_fhKernels[kernel].kernel; }

// The work size of a header: its width and its row count (top-down headers count by their rows).
// E_POINTER for none; S_FALSE when it has no pixels.
HRESULT FhSize(const BITMAPINFOHEADER* h, cl_int* width, cl_int* height) {
  if (!h) return E_POINTER;
  // INT32_MIN is refused because its negation does not fit in 32 bits. On S_FALSE the two outputs
  // stay unwritten, so callers must return before using them. A top-down height of -480 yields 480
  // rows.
  if (h->biWidth <= 0 || h->biHeight == 0 || h->biHeight == INT32_MIN) return S_FALSE;
  *width = h->biWidth;
  *height = h->biHeight < 0 ? -h->biHeight : h->biHeight;
  return S_OK;
}

// The common sequence over the size of a header: pointers, sizes, then the launch.
HRESULT FhRun(int kernel, cl_command_queue queue, const DibOpenCL_Arg* args, size_t count, cl_int width,
              cl_int height) {
  // The casts to size_t rely on FhSize having returned S_OK, which guarantees positive sizes. The
  // arguments hold addresses of the caller's locals, so the launch has to happen while those are
  // in scope.
  return DibOpenCL_Launch2D(g_fh.dispatch, queue, &g_fhKernels[kernel], args, count, size_t(width), size_t(height));
}

// Destination, source, size: the shape of most of the module's kernels.
HRESULT FhPlain(int kernel, cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dst, cl_mem src) {
  if (!FhReady(kernel)) return E_FAIL;
  cl_int w = 0, h = 0;
  const HRESULT size = FhSize(header, &w, &h);
  // An empty image counts as success with nothing enqueued; only a missing header is passed on as
  // a failure.
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  // This order fits only kernels declared as destination, source, width, height. Rotations,
  // interlace and cross fade declare theirs differently and build their own lists.
  const DibOpenCL_Arg args[] = {{sizeof dst, &dst}, {sizeof src, &src}, {sizeof w, &w}, {sizeof h, &h}};
  return FhRun(kernel, queue, args, 4, w, h);
}

// The channel-set kernel with its three vectors.
HRESULT FhChannelSet(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dst, cl_mem src,
                     const float keep[4], const float set[4], float value) {
  if (!FhReady(kFhChannelSet)) return E_FAIL;
  cl_int w = 0, h = 0;
  const HRESULT size = FhSize(header, &w, &h);
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  // The value goes into all four lanes because the set mask, not the value vector, decides which
  // lanes receive it.
  const float values[4] = {value, value, value, value};
  // The size 16 is written out because keep and set are array parameters, hence pointers here, and
  // sizeof would give the size of a pointer instead of a float4.
  const DibOpenCL_Arg args[] = {{sizeof dst, &dst}, {sizeof src, &src}, {16, keep}, {16, set},
                                {16, values},       {sizeof w, &w},     {sizeof h, &h}};
  return FhRun(kFhChannelSet, queue, args, 7, w, h);
}

// A memory object of the blur made through the dispatch object (under its lock when its flag asks).
cl_mem FhCreateBuffer(QkOpenCLDispatch* d, cl_context context, size_t bytes) {
  // The code starts as a failure so that a creation call which leaves it untouched is not taken
  // for success.
  cl_int error = -2;
  if (!d->clCreateBuffer) return nullptr;
  // The blur calls this while already holding a DibOpenCL_Lock on the same dispatch object, so
  // with lockCalls set the locks nest on one thread.
  DibOpenCL_Lock lock(d, d->lockCalls != 0);
  const cl_mem m = d->clCreateBuffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &error);
  return error == CL_SUCCESS ? m : nullptr;
}
cl_mem FhCreateAlphaImage(QkOpenCLDispatch* d, cl_context context, size_t width, size_t height) {
  cl_int error = -2;
  if (!d->clCreateImage2D) return nullptr;
  // A single float channel in the alpha position: reads deliver it in .w, where qkFhBlurPass
  // looks, and qkFhBlurCombine puts its sum in the same lane. Intermediate results therefore keep
  // float precision between the two passes.
  const cl_image_format format = {CL_A, CL_FLOAT};
  DibOpenCL_Lock lock(d, d->lockCalls != 0);
  const cl_mem m = d->clCreateImage2D(context, CL_MEM_READ_WRITE, &format, width, height, 0, nullptr, &error);
  return error == CL_SUCCESS ? m : nullptr;
}
void FhRelease(QkOpenCLDispatch* d, cl_mem m) {
  // Null is accepted so that the blur can release its three objects unconditionally, even when
  // creation stopped at the first or second.
  if (!m || !d->clReleaseMemObject) return;
  DibOpenCL_Lock lock(d, d->lockCalls != 0);
  d->clReleaseMemObject(m);
}

}  // namespace

namespace qk::filterocl {

// Builds the five coefficient groups in the order in which qkFhBlurPass takes them: a, b, c, u, z.
// Entries not assigned stay zero from the initialiser, so filters with fewer terms run through the
// same kernel, and index 0 of b, c, u and z remains zero.
BlurCoefficients BlurCoefficientsOf(double radius) {
  BlurCoefficients r = {};
  const double reach = std::fabs(radius) + 1.5;
  // Solves exp(-reach^2 / (2 sigma^2)) = 1/255 for sigma, so the bell has dropped to one 8-bit
  // step at the distance reach. Radius 8.5 gives reach 10 and sigma about 3.0. Radius 0 still
  // gives reach 1.5 and sigma about 0.45, so it is a slight blur and not a copy. The sign of the
  // radius has no effect.
  r.sigma = std::sqrt(reach * reach / (-2.0 * std::log(1.0 / 255.0)));
  const double s = std::max(r.sigma, 0.001);
  double* a = r.group[0];
  double* b = r.group[1];
  double* c = r.group[2];
  double* u = r.group[3];
  double* z = r.group[4];
  // Above sigma 100, a radius of roughly 331, a two-term feedback replaces the three-term one. Its
  // response at distance k is exp(-1.26 k / s) * (0.9629 cos(k theta) + 1.942 sin(k theta)); e2 is
  // e1 squared, the product of the conjugate pole pair.
  if (s > 100.0) {
    const double theta = 0.8448 / s, e1 = std::exp(-1.26 / s), e2 = std::exp(-2.52 / s);
    const double a1 = 1.942 * std::sin(theta) * e1 - 0.9629 * std::cos(theta) * e1;
    const double b1 = -2.0 * std::cos(theta) * e1, b2 = e2;
    // The causal half sums to (a0 + a1) / (1 + b1 + b2). Twice that, less the centre sample
    // counted in both halves, is the total weight of the filter; dividing the numerators by it
    // makes the weights sum to 1 and keeps flat areas at their level.
    const double n = 2.0 * (a1 + 0.9629) / (b1 + 1.0 + b2) - 0.9629;
    a[0] = 0.9629 / n;
    a[1] = a1 / n;
    b[1] = b1;
    b[2] = b2;
  } else {
    // The causal response at distance k is 1.898 exp(-1.556 k / s) + exp(-1.512 k / s) * (1.021
    // sin(k theta) - 0.8929 cos(k theta)). At k = s it is about 0.606, close to the Gaussian's
    // exp(-0.5). The leading numerator 1.0051 is its value at k = 0, 1.898 - 0.8929.
    const double theta = 1.475 / s, sn = 1.021 * std::sin(theta), cs = std::cos(theta);
    // The last two are products of the first two: e3 is e1 * e1 and e4 is e1 * e2. A changed decay
    // constant must be carried into them, or numerator and denominator no longer describe the same
    // poles.
    const double e1 = std::exp(-1.512 / s), e2 = std::exp(-1.556 / s), e3 = std::exp(-3.024 / s),
                 e4 = std::exp(-3.068 / s);
    const double a1 = e1 * sn - 3.796 * cs * e1 + 0.8929 * e2 + 0.8929 * cs * e1;
    const double a2 = 1.898 * e3 - (0.8929 * cs * e4 + sn * e4);
    const double b1 = -e2 - 2.0 * cs * e1, b2 = 2.0 * e2 * cs * e1 + e3, b3 = -(e2 * e3);
    const double n = 2.0 * (a1 + 1.0051 + a2) / (b1 + 1.0 + b2 + b3) - 1.0051;
    a[0] = 1.0051 / n;
    a[1] = a1 / n;
    a[2] = a2 / n;
    b[1] = b1;
    b[2] = b2;
    b[3] = b3;
  }
  // Subtracting b[i] * a[0] removes the response at distance 0 and leaves the rest, so the
  // anti-causal half begins one sample away. Without it the centre sample would be weighted twice.
  for (int i = 1; i < 5; ++i) c[i] = a[i] - b[i] * a[0];
  // sb starts at 1 for the coefficient of the current output, which is implied and not stored in
  // b[0].
  double sa = 0, sc = 0, sb = 1;
  for (int i = 0; i < 5; ++i) {
    sa += a[i];
    sc += c[i];
    sb += b[i];
  }
  // f and g are what each half returns for a constant input of 1. The normalisation above makes
  // them add up to 1. The fallback avoids dividing by a denominator sum that is zero or nearly so.
  const double f = sb < 1e-17 ? 1.0 : sa / sb, g = sb < 1e-17 ? 1.0 : sc / sb;
  for (int i = 0; i < 5; ++i) {
    // The kernel uses these in place of the outputs before a line's first sample, as if the edge
    // value had gone on for ever. On a line of constant 0.5 the halves settle at once on 0.5 * f
    // and 0.5 * g, which add up to 0.5, so no dark rim forms at the ends.
    u[i] = f * b[i];
    z[i] = g * b[i];
  }
  return r;
}

}  // namespace qk::filterocl

QK_API HRESULT VidHelp_OpenCL_Initialize(QkOpenCLDispatch* dispatch, QkOpenCLBuildProgramFn buildProgram) {
  // The literal's terminating zero is left out of the length. The operations below depend on the
  // state set up here and return E_FAIL while their kernel record is empty.
  return DibOpenCL_InitializeModule(&g_fh, dispatch, buildProgram, kFhSource, sizeof kFhSource - 1,
                                    DibOpenCL_Built::Program);
}

QK_API HRESULT VidHelp_OpenCL_Shutdown() {
  // FhReady and FhRun read the module's state without taking a lock, so shutdown must not overlap
  // an operation on another thread.
  DibOpenCL_ShutdownModule(&g_fh);
  return S_OK;
}

QK_API HRESULT QkDibFieldBlendOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                  const BITMAPINFOHEADER*, cl_mem srcImage) {
  // The destination header alone sets the work size; the source header is ignored. The kernel
  // weighs a 3 x 3 neighbourhood 1 2 1, 2 4 2, 1 2 1 over 16 and repeats edge pixels. With 8-bit
  // channels the division truncates: a lone 255 among zeros becomes 1020 >> 4 = 63.
  return FhPlain(kFhFieldBlend, queue, dstHeader, dstImage, srcImage);
}

QK_API HRESULT QkDibPremultiplyOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                   cl_mem srcImage) {
  // The 8-bit kernel divides by 255 and truncates: colour 200 at alpha 128 becomes 25600 / 255 =
  // 100. Alpha itself is written unchanged.
  return FhPlain(kFhPremultiply, queue, header, dstImage, srcImage);
}

QK_API HRESULT QkDibPrepAlphaImageOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                      cl_mem srcImage, DWORD, const float* colour, double, double) {
  if (!FhReady(kFhAlphaImage)) return E_FAIL;
  // The caller's colour is ordered blue, green, red while image lanes run red, green, blue, hence
  // the reversal. No colour means black, and for black the kernel only limits each channel to
  // alpha. With a matte it takes out the background's share: channel 180, matte 200, alpha 128
  // give ((128 * 200) >> 8) - 200 + 180 = 80.
  const float lanes[4] = {colour ? colour[2] : 0.0f, colour ? colour[1] : 0.0f, colour ? colour[0] : 0.0f, 0.0f};
  cl_int w = 0, h = 0;
  const HRESULT size = FhSize(header, &w, &h);
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  const DibOpenCL_Arg args[] = {
      {sizeof dstImage, &dstImage}, {sizeof srcImage, &srcImage}, {16, lanes}, {sizeof w, &w}, {sizeof h, &h}};
  return FhRun(kFhAlphaImage, queue, args, 5, w, h);
}

QK_API HRESULT QkDibPrepAlphaOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                 cl_mem srcImage, INT32 mode, const float* colour, double firstGamma,
                                 double secondGamma) {
  // The mode is checked before the module's state, so an unknown mode gives E_NOTIMPL even when
  // nothing has been initialised.
  if (mode < -1 || mode > 3) return E_NOTIMPL;
  if (mode <= 0) {
    // Modes -1 and 0 make the image opaque: red, green and blue are kept and alpha is set to 1.0,
    // stored as 255 in 8-bit channels.
    const float keep[4] = {1, 1, 1, 0}, set[4] = {0, 0, 0, 1};
    return FhChannelSet(queue, header, dstImage, srcImage, keep, set, 1.0f);
  }
  if (mode == 1) return QkDibPremultiplyOCL(queue, header, dstImage, srcImage);
  // Modes 2 and 3 differ only in the flag passed here, and the callee leaves that parameter and
  // both gammas unused, so on this path they give the same result.
  return QkDibPrepAlphaImageOCL(queue, header, dstImage, srcImage, mode == 3 ? 1 : 0, colour, firstGamma,
                                secondGamma);
}

QK_API HRESULT QkDibChannelSetOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                  cl_mem srcImage, INT32 channel, double value) {
  // Channels in memory order blue, green, red, alpha against lanes red, green, blue, alpha.
  static const int kLane[4] = {2, 1, 0, 3};
  // Channel 4 sets all four lanes. Any other number outside 0 to 3 leaves the set mask empty,
  // which makes the operation a plain copy.
  float set[4] = {0, 0, 0, 0}, keep[4];
  if (channel >= 0 && channel <= 3) set[kLane[channel]] = 1.0f;
  if (channel == 4) set[0] = set[1] = set[2] = set[3] = 1.0f;
  // Keep is the exact complement of set, so each lane comes either from the source or from the
  // value and never from a sum of both.
  for (int i = 0; i < 4; ++i) keep[i] = 1.0f - set[i];
  // For 8-bit images the kernel stores the low 8 bits of trunc(value * 255) and does not saturate:
  // 0.5 gives 127, 1.0 gives 255, but 2.0 gives 510, stored as 254.
  return FhChannelSet(queue, header, dstImage, srcImage, keep, set, float(value));
}

QK_API HRESULT QkDibWeightedCrossFadeOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem imageA,
                                         float weightA, UINT64, cl_mem imageB, float weightB, cl_mem imageC) {
  if (!FhReady(kFhCrossFade)) return E_FAIL;
  cl_int w = 0, h = 0;
  const HRESULT size = FhSize(header, &w, &h);
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  // Each weight directly follows its image, and the destination imageC comes after both sources,
  // as the kernel declares them. The weights need not add up to 1; results above full scale are
  // cut off there.
  const DibOpenCL_Arg args[] = {{sizeof imageA, &imageA}, {sizeof weightA, &weightA}, {sizeof imageB, &imageB},
                                {sizeof weightB, &weightB}, {sizeof imageC, &imageC},   {sizeof w, &w},
                                {sizeof h, &h}};
  return FhRun(kFhCrossFade, queue, args, 7, w, h);
}

QK_API HRESULT QkDibInterlaceFilterOCL(cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dstImage,
                                       cl_mem srcImage) {
  if (!FhReady(kFhInterlace)) return E_FAIL;
  cl_int w = 0, h = 0;
  const HRESULT size = FhSize(header, &w, &h);
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  // This kernel takes the size between destination and source, so FhPlain cannot launch it. It
  // weighs the rows above, at and below a pixel 1 2 1 over 4: 8-bit rows 0, 255, 0 give 510 >> 2 =
  // 127 in the middle. At the top and bottom the pixel's own row stands in for the absent one.
  const DibOpenCL_Arg args[] = {{sizeof dstImage, &dstImage}, {sizeof w, &w}, {sizeof h, &h},
                                {sizeof srcImage, &srcImage}};
  return FhRun(kFhInterlace, queue, args, 4, w, h);
}

QK_API HRESULT QkDibRotate90OCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                const BITMAPINFOHEADER* srcHeader, cl_mem srcImage, DWORD direction) {
  if (!FhReady(kFhRotate90)) return E_FAIL;
  cl_int w = 0, h = 0, sw = 0, sh = 0;
  const HRESULT size = FhSize(dstHeader, &w, &h), srcSize = FhSize(srcHeader, &sw, &sh);
  // A missing header outranks an empty one, so both sizes are worked out before either result is
  // acted on.
  if (size == E_POINTER || srcSize == E_POINTER) return E_POINTER;
  if (size != S_OK || srcSize != S_OK) return S_OK;
  // Start is the source pixel of destination (0, 0); step moves it along source x per destination
  // row and along source y per destination column. For a 4 x 3 source and direction 0, start (0,
  // 2) and step (1, -1) send source (0, 2) to (0, 0) and source (3, 0) to (2, 3). Any other
  // direction runs from (sw - 1, 0) with both steps reversed.
  const cl_int start[2] = {direction ? sw - 1 : 0, direction ? 0 : sh - 1};
  const cl_int step[2] = {direction ? -1 : 1, direction ? 1 : -1};
  const DibOpenCL_Arg args[] = {{sizeof srcImage, &srcImage}, {sizeof dstImage, &dstImage}, {8, start},
                                {8, step},                    {sizeof w, &w},               {sizeof h, &h}};
  return FhRun(kFhRotate90, queue, args, 6, w, h);
}

QK_API HRESULT QkDibRotate180OCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                 const BITMAPINFOHEADER* srcHeader, cl_mem srcImage) {
  if (!FhReady(kFhRotate180)) return E_FAIL;
  cl_int w = 0, h = 0, sw = 0, sh = 0;
  const HRESULT size = FhSize(dstHeader, &w, &h), srcSize = FhSize(srcHeader, &sw, &sh);
  if (size == E_POINTER || srcSize == E_POINTER) return E_POINTER;
  if (size != S_OK || srcSize != S_OK) return S_OK;
  // The kernel subtracts the destination coordinates from this corner: with a 4 x 3 source,
  // destination (0, 0) reads (3, 2). The work size comes from the destination header, and source
  // reads beyond an edge repeat the edge pixel.
  const cl_int last[2] = {sw - 1, sh - 1};
  const DibOpenCL_Arg args[] = {
      {sizeof srcImage, &srcImage}, {sizeof dstImage, &dstImage}, {8, last}, {sizeof w, &w}, {sizeof h, &h}};
  return FhRun(kFhRotate180, queue, args, 5, w, h);
}

QK_API HRESULT S3D_DibCombine_MatrixOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                        const BITMAPINFOHEADER*, cl_mem firstImage, const BITMAPINFOHEADER*,
                                        cl_mem secondImage, const float* v1, const float* v2, const float* v3,
                                        const float* v4, const float* v5, const float* v6, DWORD option) {
  if (!FhReady(kFhStereo)) return E_FAIL;
  // Each pointer must lead to four floats, since 16 bytes are taken from it. v1 to v3 form red,
  // green and blue from the first image and v4 to v6 add the second image's share. The fourth
  // float multiplies a constant 1 and so acts as an offset.
  if (!v1 || !v2 || !v3 || !v4 || !v5 || !v6) return E_POINTER;
  cl_int w = 0, h = 0;
  const HRESULT size = FhSize(dstHeader, &w, &h);
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  // Bit 0 of option limits the colours to 0..1. Alpha is taken from the first image whatever the
  // vectors hold.
  const DibOpenCL_Arg args[] = {{sizeof dstImage, &dstImage},
                                {sizeof w, &w},
                                {sizeof h, &h},
                                {sizeof firstImage, &firstImage},
                                {sizeof secondImage, &secondImage},
                                {16, v1},
                                {16, v2},
                                {16, v3},
                                {16, v4},
                                {16, v5},
                                {16, v6},
                                {sizeof option, &option}};
  return FhRun(kFhStereo, queue, args, 12, w, h);
}

QK_API HRESULT QkDibGaussianBlurAlphaOCL(cl_context context, cl_command_queue queue, const BITMAPINFOHEADER* header,
                                         cl_mem image, double horizontalRadius, double verticalRadius) {
  // The blur works in place: image is the input of the first pass and the output of the second.
  // The final write fills the alpha lane only and passes zero for the colour lanes.
  QkOpenCLDispatch* d = g_fh.dispatch;
  if (!FhReady(kFhBlurPass) || !FhReady(kFhBlurCombine)) return E_FAIL;
  cl_int w = 0, h = 0;
  const HRESULT size = FhSize(header, &w, &h);
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  // The groups as the kernel takes them: five floats and three zeros each.
  float vertical[5][8] = {}, horizontal[5][8] = {};
  const qk::filterocl::BlurCoefficients cy = qk::filterocl::BlurCoefficientsOf(verticalRadius),
                                        cx = qk::filterocl::BlurCoefficientsOf(horizontalRadius);
  for (int g = 0; g < 5; ++g)
    for (int i = 0; i < 5; ++i) {
      // The coefficients are computed in double and rounded to float once, here. Rows of eight
      // floats make up the 32 bytes of a float8; the kernel reads indices 0 to 4.
      vertical[g][i] = float(cy.group[g][i]);
      horizontal[g][i] = float(cx.group[g][i]);
    }

  cl_mem t1 = nullptr, t2 = nullptr, turned = nullptr;
  cl_int last = -2;
  {
    // Held over creation, argument setting and enqueueing, because arguments are state of the
    // shared kernel objects: another thread setting them between these steps would change what
    // gets launched.
    DibOpenCL_Lock lock(d, true);
    // Widened before multiplying, as the byte count can exceed 32 bits: 40000 x 40000 floats need
    // 6.4 billion bytes. Both passes store w * h samples, so one pair of buffers serves both.
    const size_t bytes = size_t(w) * size_t(h) * sizeof(float);
    t1 = FhCreateBuffer(d, context, bytes);
    t2 = t1 ? FhCreateBuffer(d, context, bytes) : nullptr;
    // Width and height are swapped because the first pass writes its result turned; a 640 x 480
    // image needs a 480 x 640 intermediate.
    turned = t2 ? FhCreateAlphaImage(d, context, size_t(h), size_t(w)) : nullptr;
    // One pass: the recursions along the lines of `in` (lines x samples), then their sum written
    // turned into `out`.
    auto pass = [&](cl_mem in, cl_mem out, float (*groups)[8], cl_int lines, cl_int samples) {
      const DibOpenCL_Arg recursive[] = {{sizeof in, &in},         {sizeof t1, &t1},          {sizeof t2, &t2},
                                         {32, groups[0]},          {32, groups[1]},           {32, groups[2]},
                                         {32, groups[3]},          {32, groups[4]},           {sizeof lines, &lines},
                                         {sizeof samples, &samples}};
      if (!DibOpenCL_SetKernelArgs(d, g_fhKernels[kFhBlurPass].kernel, recursive, 10)) return false;
      // Two work items for each line: the even one writes the causal half to t1, the odd one the
      // anti-causal half to t2, so they never write to the same buffer.
      const size_t items = 2 * size_t(lines);
      last = DibOpenCL_EnqueueKernel(d, queue, &g_fhKernels[kFhBlurPass], 1, &items, false);
      if (last != CL_SUCCESS) return false;
      const DibOpenCL_Arg combine[] = {
          {sizeof t1, &t1}, {sizeof t2, &t2}, {sizeof out, &out}, {sizeof lines, &lines}, {sizeof samples, &samples}};
      if (!DibOpenCL_SetKernelArgs(d, g_fhKernels[kFhBlurCombine].kernel, combine, 5)) return false;
      // The first dimension counts lines and the second samples, matching the k * width + n layout
      // that qkFhBlurPass filled.
      const size_t global[2] = {size_t(lines), size_t(samples)};
      last = DibOpenCL_EnqueueKernel(d, queue, &g_fhKernels[kFhBlurCombine], 2, global, true);
      return last == CL_SUCCESS;
    };
    // The first pass filters w columns of h samples, the second h columns of w samples in the
    // turned image, and turning twice restores the layout. Resetting last matters: if setting
    // arguments fails after an earlier enqueue succeeded, last would still hold CL_SUCCESS.
    if (!turned || !pass(image, turned, vertical, w, h) || !pass(turned, image, horizontal, h, w)) last = -2;
  }
  // Releasing right after enqueueing is allowed: OpenCL keeps a memory object alive until the
  // queued commands that use it have finished.
  FhRelease(d, turned);
  FhRelease(d, t2);
  FhRelease(d, t1);
  return last == CL_SUCCESS ? S_OK : E_FAIL;
}
