// The GPU forms of the field operations: the module's program, its life and its operations.
#include "image/filters/qkinterlaceocl.h"

#include <cstdint>

#include "image/core/gpu/qkoclmodule.h"

namespace {

// The values index both kIlNames and g_ilKernels, so a new kernel goes before kIlKernels, which is
// the count, and its name at the same position in the list below.
enum { kIlCopy, kIlCopyVertical, kIlCopyField, kIlResampled, kIlKernels };
// Each string must match the name of a __kernel function in kIlSource exactly.
const char* const kIlNames[kIlKernels] = {"qkIlCopy", "qkIlCopyVertical", "qkIlCopyField", "qkIlResampled"};

// Images of 8-bit channels are averaged as integers and the half is dropped (3 and 4 give 3),
// while other formats take the plain float mean. The items check their own coordinates against the
// destination image, so a header larger than the image writes nothing outside it. Source reads
// clamp to the edge, except that the field copy skips rows the source does not have. That kernel
// passes 0x7FFFFFFF as the height, which leaves the destination image's own size as the lower
// limit of its rows.
const char kIlSource[] = R"CLC(
#pragma OPENCL FP_CONTRACT OFF
__constant sampler_t qkPoint = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

int qkBytes(__read_only image2d_t image) { return get_image_channel_data_type(image) == CLK_UNORM_INT8; }
float4 qkGetF(__read_only image2d_t image, int x, int y) { return read_imagef(image, qkPoint, (int2)(x, y)); }
int4 qkGet8(__read_only image2d_t image, int x, int y) {
  return convert_int4_sat_rte(read_imagef(image, qkPoint, (int2)(x, y)) * 255.0f);
}
int qkOutside(int x, int y, int width, int height, __write_only image2d_t image) {
  int2 size = get_image_dim(image);
  return x < 0 || y < 0 || x >= width || y >= height || x >= size.x || y >= size.y;
}

/* The mean of two pixels as the interlaced copy takes it. */
float4 qkMean(__read_only image2d_t src, int2 p, int2 q) {
  if (qkBytes(src)) return convert_float4((qkGet8(src, p.x, p.y) + qkGet8(src, q.x, q.y)) >> 1) / 255.0f;
  return (qkGetF(src, p.x, p.y) + qkGetF(src, q.x, q.y)) * 0.5f;
}

/* Lines of even index follow the first vector, odd ones the second: (offset of the first
   neighbour, offset of the second, lowest and highest line they may be); a line whose two
   neighbours are itself is copied. */
int2 qkNeighbours(int line, int4 v, int lines) {
  int hi = max(min(v.w, lines - 1), 0), lo = min(max(v.z, 0), hi);
  return (int2)(clamp(line + v.x, lo, hi), clamp(line + v.y, lo, hi));
}

__kernel void qkIlCopy(__write_only image2d_t dst, __read_only image2d_t src, int4 first, int4 second, int width,
                       int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  int2 n = qkNeighbours(y, (y & 1) ? second : first, height);
  write_imagef(dst, (int2)(x, y), qkMean(src, (int2)(x, n.x), (int2)(x, n.y)));
}

__kernel void qkIlCopyVertical(__write_only image2d_t dst, __read_only image2d_t src, int4 first, int4 second,
                               int width, int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  int2 n = qkNeighbours(x, (x & 1) ? second : first, width);
  write_imagef(dst, (int2)(x, y), qkMean(src, (int2)(n.x, y), (int2)(n.y, y)));
}

/* Item (x, i) copies pixel x of source row srcRows.y + i * srcRows.x into destination row
   dstRows.y + i * dstRows.x. */
__kernel void qkIlCopyField(__write_only image2d_t dst, __read_only image2d_t src, int2 dstRows, int2 srcRows,
                            int width, int rows) {
  int x = get_global_id(0), i = get_global_id(1);
  if (i >= rows) return;
  int dy = dstRows.y + i * dstRows.x, sy = srcRows.y + i * srcRows.x;
  int2 size = get_image_dim(src);
  if (qkOutside(x, dy, width, 0x7FFFFFFF, dst) || sy < 0 || sy >= size.y) return;
  write_imagef(dst, (int2)(x, dy), qkGetF(src, x, sy));
}

/* Rows of the field (those of the parity of v.z) are copied; every other row y blends rows y + v.x
   (weight 1 - weight) and y + v.y (weight weight), each held within rows v.z .. v.w. */
__kernel void qkIlResampled(__write_only image2d_t dst, __read_only image2d_t src, int4 v, float weight, int width,
                            int height) {
  int x = get_global_id(0), y = get_global_id(1);
  if (qkOutside(x, y, width, height, dst)) return;
  if (((y - v.z) & 1) == 0) {
    write_imagef(dst, (int2)(x, y), qkGetF(src, x, y));
    return;
  }
  int hi = max(min(v.w, height - 1), 0), lo = min(max(v.z, 0), hi);
  float4 a = qkGetF(src, x, clamp(y + v.x, lo, hi)), b = qkGetF(src, x, clamp(y + v.y, lo, hi));
  write_imagef(dst, (int2)(x, y), a * (1.0f - weight) + b * weight);
}
)CLC";

// Zeroed at the start, so that IlReady refuses every operation until the module has been
// initialised.
DibOpenCL_Kernel g_ilKernels[kIlKernels] = {};
DibOpenCL_Module g_il = {nullptr, nullptr, g_ilKernels, kIlNames, kIlKernels};

// Tests the one kernel as well as the module, so a kernel that is absent fails its own operation
// and leaves the others usable.
bool IlReady(int kernel) { return g_il.dispatch && g_ilKernels[kernel].kernel; }

// Width and row count of a header; E_POINTER for none, S_FALSE when it has no pixels.
HRESULT IlSize(const BITMAPINFOHEADER* h, cl_int* width, cl_int* height) {
  if (!h) return E_POINTER;
  // INT32_MIN is turned away here because negating it below would overflow. The outputs stay
  // unwritten on this path.
  if (h->biWidth <= 0 || h->biHeight == 0 || h->biHeight == INT32_MIN) return S_FALSE;
  *width = h->biWidth;
  *height = h->biHeight < 0 ? -h->biHeight : h->biHeight;
  return S_OK;
}

// The two interlaced copies: last is the last line (row, or column for the vertical copy).
HRESULT IlCopy(int kernel, cl_command_queue queue, const BITMAPINFOHEADER* header, cl_mem dst, cl_mem src,
               DWORD field, bool vertical) {
  if (!IlReady(kernel)) return E_FAIL;
  cl_int w = 0, h = 0;
  const HRESULT size = IlSize(header, &w, &h);
  // An image without pixels is a success with nothing to launch; only a null header is passed on
  // as an error.
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  const cl_int last = vertical ? w - 1 : h - 1;
  const cl_int first[4] = {field ? -1 : 0, field ? 1 : 0, field ? 1 : 0, last};
  const cl_int second[4] = {field ? 0 : -1, field ? 0 : 1, 0, field ? last : last - 1};
  // Order and sizes follow the parameter list that both copy kernels share; an int4 takes 16
  // bytes.
  const DibOpenCL_Arg args[] = {{sizeof dst, &dst}, {sizeof src, &src}, {16, first},
                                {16, second},       {sizeof w, &w},     {sizeof h, &h}};
  return DibOpenCL_Launch2D(g_il.dispatch, queue, &g_ilKernels[kernel], args, 6, size_t(w), size_t(h));
}

}  // namespace

QK_API HRESULT DibInterlace_OpenCL_Initialize(QkOpenCLDispatch* dispatch, QkOpenCLBuildProgramFn buildProgram) {
  // The length leaves out the terminating null of the literal.
  return DibOpenCL_InitializeModule(&g_il, dispatch, buildProgram, kIlSource, sizeof kIlSource - 1,
                                    DibOpenCL_Built::FirstKernel);
}

QK_API HRESULT DibInterlace_OpenCL_Shutdown() {
  DibOpenCL_ShutdownModule(&g_il);
  return S_OK;
}

// The source header is ignored: the destination's header alone sets the area, and a smaller source
// repeats its edge pixels.
QK_API HRESULT QkDibCopyInterlaceOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader, cl_mem dstImage,
                                     const BITMAPINFOHEADER*, cl_mem srcImage, DWORD field) {
  return IlCopy(kIlCopy, queue, dstHeader, dstImage, srcImage, field, false);
}

// Same scheme turned by a quarter: columns take the part of the rows, so field picks whether the
// even or the odd columns are kept.
QK_API HRESULT QkDibCopyInterlaceVerticalOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader,
                                             cl_mem dstImage, const BITMAPINFOHEADER*, cl_mem srcImage,
                                             DWORD field) {
  return IlCopy(kIlCopyVertical, queue, dstHeader, dstImage, srcImage, field, true);
}

// Copies row srcFirst + i * srcStep to row dstFirst + i * dstStep without blending. The source
// step is not restricted: 0 repeats one row and a negative one walks upwards, and pairs with a row
// outside its image are skipped by the kernel.
QK_API HRESULT QkDibCopyInterlaceCopyFieldOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader,
                                              cl_mem dstImage, INT32 dstStep, INT32 dstFirst,
                                              const BITMAPINFOHEADER*, cl_mem srcImage, INT32 srcStep,
                                              INT32 srcFirst) {
  if (!IlReady(kIlCopyField)) return E_FAIL;
  // The step divides the height below, so 0 must not get through.
  if (dstStep < 1) return E_INVALIDARG;
  cl_int w = 0, h = 0;
  const HRESULT size = IlSize(dstHeader, &w, &h);
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  // Rounds down: a height of 480 with step 2 gives 240 rows. The starting row plays no part in the
  // count.
  const cl_int rows = h / dstStep;
  // A step larger than the height leaves no rows, and an empty range is not launched.
  if (rows < 1) return S_OK;
  const cl_int dstRows[2] = {dstStep, dstFirst}, srcRows[2] = {srcStep, srcFirst};
  const DibOpenCL_Arg args[] = {{sizeof dstImage, &dstImage}, {sizeof srcImage, &srcImage}, {8, dstRows},
                                {8, srcRows},                 {sizeof w, &w},               {sizeof rows, &rows}};
  return DibOpenCL_Launch2D(g_il.dispatch, queue, &g_ilKernels[kIlCopyField], args, 6, size_t(w), size_t(rows));
}

// Keeps the rows of one field and rebuilds the others from the kept rows above and below. The
// blend is done in floats for byte images too, so a weight of 0.5 need not give the same bytes as
// the interlaced copy, which truncates.
QK_API HRESULT QkDibResampledInterlacedFrameOCL(cl_command_queue queue, const BITMAPINFOHEADER* dstHeader,
                                                cl_mem dstImage, const BITMAPINFOHEADER*, cl_mem srcImage,
                                                DWORD field, float weight) {
  if (!IlReady(kIlResampled)) return E_FAIL;
  cl_int w = 0, h = 0;
  const HRESULT size = IlSize(dstHeader, &w, &h);
  if (size != S_OK) return size == S_FALSE ? S_OK : size;
  // The third value is both the lowest row allowed and the parity of the rows that are copied.
  // With 4 rows and field 0 the limits are 0 and 2, so row 3 blends row 2 with itself.
  const cl_int rows[4] = {-1, 1, field ? 1 : 0, field ? h - 1 : h - 2};
  // The kernel applies this to the row below and the remainder to the row above. With weight 0.25,
  // field 0 makes row 1 from 0.25 of row 0 and 0.75 of row 2, whereas field 1 makes row 2 from
  // 0.75 of row 1 and 0.25 of row 3. The weight is not clamped.
  const float wt = field ? weight : 1.0f - weight;
  const DibOpenCL_Arg args[] = {{sizeof dstImage, &dstImage}, {sizeof srcImage, &srcImage}, {16, rows},
                                {sizeof wt, &wt},             {sizeof w, &w},               {sizeof h, &h}};
  return DibOpenCL_Launch2D(g_il.dispatch, queue, &g_ilKernels[kIlResampled], args, 6, size_t(w), size_t(h));
}
