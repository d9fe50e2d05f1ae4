// The GPU decode of YUV frames: the module's life, the GPU table and its entries.
#include "image/yuv/qkyuvocl.h"

#include <cstdint>

#include "image/core/bitmap/qkpixeltype.h"
#include "image/core/gpu/qkoclmodule.h"
#include "image/yuv/qkyuvmatrix.h"
#include "image/yuv/qkyuvoclsource.h"

namespace {

namespace yo = qk::yuvocl;

DibOpenCL_Kernel g_yoKernels[yo::kKernelCount] = {};
DibOpenCL_Module g_yo = {nullptr, nullptr, g_yoKernels, yo::kKernelNames, yo::kKernelCount};
bool g_yoExtended = false;

// The plane arguments a kernel takes after the common fourteen.
enum YoLayout {
  kYoPacked,  // pitch0
  kYoPlanes1, // pitch0, offset1, pitch1
  kYoPlanes2, // pitch0, offset1, pitch1, offset2, pitch2
  kYoAlpha,   // those five, the alpha plane's offset and pitch
};
// What one work item converts.
enum YoWork {
  kYoPairs,       // two pixels of a row: (W / 2, H)
  kYoPixels,      // one output pixel: (W, H)
  kYoV210Groups,  // six pixels of a row: ((W + 5) / 6, H)
  kYoV210Thirds,  // three output pixels of a row: ((W + 2) / 3, H)
  kYoI420,        // four (or two) pixels of two rows: (W / 4, H / 2) or (W / 2, H / 2)
};
struct YoSlot {
  int kernel;
  YoLayout layout;
  YoWork work;
  bool stepped;  // takes 1 << variant as its last argument
};
struct YoFormat {
  DWORD fourcc;
  int yuvType;
  bool extended;  // reached from QkYUV_YUVToRGB_OCL only with the extended-format switch on
  YoSlot slots[4];
};

// By format index (the order of the decode table), the kernels of variants 0 to 3.
constexpr YoFormat kYoFormats[12] = {
    {QkMakeFourCC('U', 'Y', 'V', 'Y'), 64, false,
     {{3, kYoPacked, kYoPairs, false}, {4, kYoPacked, kYoPixels, true}, {4, kYoPacked, kYoPixels, true},
      {4, kYoPacked, kYoPixels, true}}},
    {QkMakeFourCC('Y', 'U', 'Y', 'V'), 65, false,
     {{5, kYoPacked, kYoPairs, false}, {6, kYoPacked, kYoPixels, true}, {6, kYoPacked, kYoPixels, true},
      {6, kYoPacked, kYoPixels, true}}},
    {QkMakeFourCC('v', '2', '1', '0'), 68, false,
     {{7, kYoPacked, kYoV210Groups, false}, {8, kYoPacked, kYoV210Thirds, false}, {9, kYoPacked, kYoV210Thirds, false},
      {10, kYoPacked, kYoV210Thirds, false}}},
    {QkMakeFourCC('P', '0', '1', '0'), 69, true,
     {{14, kYoPlanes1, kYoPairs, false}, {15, kYoPlanes1, kYoPixels, false}, {16, kYoPlanes1, kYoPixels, true},
      {16, kYoPlanes1, kYoPixels, true}}},
    {QkMakeFourCC('P', 'L', '1', '0'), 70, true,
     {{17, kYoPlanes1, kYoPairs, false}, {18, kYoPlanes1, kYoPixels, false}, {19, kYoPlanes1, kYoPixels, true},
      {19, kYoPlanes1, kYoPixels, true}}},
    // P210's half-size kernel (12) is created but no slot runs it: variant 1 runs the stepped one.
    {QkMakeFourCC('P', '2', '1', '0'), 71, true,
     {{11, kYoPlanes1, kYoPairs, false}, {13, kYoPlanes1, kYoPixels, true}, {13, kYoPlanes1, kYoPixels, true},
      {13, kYoPlanes1, kYoPixels, true}}},
    {QkMakeFourCC('P', '4', '1', '0'), 72, true,
     {{20, kYoPlanes2, kYoPixels, false}, {21, kYoPlanes2, kYoPixels, false}, {22, kYoPlanes2, kYoPixels, true},
      {22, kYoPlanes2, kYoPixels, true}}},
    {QkMakeFourCC('A', '4', '1', '0'), 76, true,
     {{23, kYoAlpha, kYoPixels, false}, {24, kYoAlpha, kYoPixels, false}, {25, kYoAlpha, kYoPixels, true},
      {25, kYoAlpha, kYoPixels, true}}},
    {QkMakeFourCC('I', '4', '2', '0'), 67, false,
     {{0, kYoPlanes2, kYoI420, false}, {2, kYoPlanes2, kYoPixels, true}, {2, kYoPlanes2, kYoPixels, true},
      {2, kYoPlanes2, kYoPixels, true}}},
    {QkMakeFourCC('N', 'V', '1', '2'), 73, true,
     {{26, kYoPlanes1, kYoPairs, false}, {27, kYoPlanes1, kYoPixels, false}, {28, kYoPlanes1, kYoPixels, true},
      {28, kYoPlanes1, kYoPixels, true}}},
    {QkMakeFourCC('Y', 'V', '1', '2'), 74, false,
     {{29, kYoPlanes2, kYoPairs, false}, {30, kYoPlanes2, kYoPixels, false}, {31, kYoPlanes2, kYoPixels, true},
      {31, kYoPlanes2, kYoPixels, true}}},
    {QkMakeFourCC('Y', 'V', '1', '6'), 75, false,
     {{32, kYoPlanes2, kYoPairs, false}, {33, kYoPlanes2, kYoPixels, false}, {34, kYoPlanes2, kYoPixels, true},
      {34, kYoPlanes2, kYoPixels, true}}},
};

// The entry of format f for the kernel of slot v; the step of a stepped kernel comes from the
// variant of the call.
HRESULT YoRun(int f, int v, cl_command_queue queue, const BITMAPINFOHEADER* rgbHeader, cl_mem rgbBuffer, double gamma,
              const BITMAPINFOHEADER* yuvHeader, cl_mem yuvBuffer, const tQKYUVINFO* yuvInfo, INT32 kernelParam,
              const tQKYUVPLANES* yuvPlanes, INT32 variant) {
  const YoFormat& format = kYoFormats[f];
  YoSlot slot = format.slots[v];
  if (!rgbHeader || !yuvHeader || !yuvInfo || !yuvPlanes) return E_POINTER;
  if (rgbHeader->biHeight == INT32_MIN) return E_INVALIDARG;
  const cl_int w = rgbHeader->biWidth, h = rgbHeader->biHeight < 0 ? -rgbHeader->biHeight : rgbHeader->biHeight;
  // The full-size I420 kernels convert whole 2 x 2 blocks; two pixels a row when four do not fit.
  if (slot.work == kYoI420) {
    if ((w & 1) || (h & 1)) return E_NOTIMPL;
    if (w % 4 == 2) slot.kernel = 1;
  }
  if (slot.stepped && (variant < 1 || variant > 3)) return E_INVALIDARG;

  const tQKYUVCOLORMATRIXEX* matrix =
      QkYUV_GetColorMatrixEx(yuvInfo->colorSpace, yuvHeader->biWidth, yuvHeader->biHeight);
  cl_int black = 0, bias = 0, direction = 0;
  float scale = 0, crToR = 0, cbToG = 0, crToG = 0, cbToB = 0, curve[8];
  QkYUV_GetDecodeLevels(format.yuvType, QKPT_RGBAFLOAT, gamma, matrix, &black, &scale, &bias, &crToR, &cbToG, &crToG,
                        &cbToB);
  QkYUV_GetGammaConversion(yuvInfo->gamma, gamma, &direction, curve);
  const cl_int pitch0 = yuvPlanes->pitch0, offset1 = yuvPlanes->offset1, pitch1 = yuvPlanes->pitch1,
               offset2 = yuvPlanes->offset2, pitch2 = yuvPlanes->pitch2;
  const cl_int alphaOffset = cl_int(uint32_t(offset2) + uint32_t(pitch2) * uint32_t(yuvHeader->biHeight));
  const cl_int interlaced = yuvInfo->fieldOrder == 1 || yuvInfo->fieldOrder == 2 ? 1 : 0;
  const cl_int step = cl_int(1) << (slot.stepped ? variant : 0);

  DibOpenCL_Kernel* kernel = &g_yoKernels[slot.kernel];
  if (!g_yo.dispatch || !kernel->kernel) return E_FAIL;
  size_t gw = 0, gh = size_t(h);
  switch (slot.work) {
    case kYoPairs: gw = size_t(w / 2); break;
    case kYoPixels: gw = size_t(w); break;
    case kYoV210Groups: gw = size_t((w + 5) / 6); break;
    case kYoV210Thirds: gw = size_t((w + 2) / 3); break;
    case kYoI420:
      gw = size_t(slot.kernel == 1 ? w / 2 : w / 4);
      gh = size_t(h / 2);
      break;
  }
  if (w <= 0 || gw == 0 || gh == 0) return S_OK;  // nothing to convert

  DibOpenCL_Arg args[22] = {{sizeof yuvBuffer, &yuvBuffer}, {sizeof rgbBuffer, &rgbBuffer},
                            {sizeof black, &black},         {sizeof bias, &bias},
                            {sizeof scale, &scale},         {sizeof crToR, &crToR},
                            {sizeof cbToG, &cbToG},         {sizeof crToG, &crToG},
                            {sizeof cbToB, &cbToB},         {sizeof direction, &direction},
                            {sizeof curve, curve},          {sizeof w, &w},
                            {sizeof h, &h},                 {sizeof kernelParam, &kernelParam},
                            {sizeof pitch0, &pitch0}};
  size_t n = 15;
  if (slot.layout != kYoPacked) {
    args[n++] = {sizeof offset1, &offset1};
    args[n++] = {sizeof pitch1, &pitch1};
  }
  if (slot.layout == kYoPlanes2 || slot.layout == kYoAlpha) {
    args[n++] = {sizeof offset2, &offset2};
    args[n++] = {sizeof pitch2, &pitch2};
  }
  if (slot.layout == kYoAlpha) {
    args[n++] = {sizeof alphaOffset, &alphaOffset};
    args[n++] = {sizeof pitch2, &pitch2};
  }
  if (slot.work == kYoI420) args[n++] = {sizeof interlaced, &interlaced};
  if (slot.stepped) args[n++] = {sizeof step, &step};
  return DibOpenCL_Launch2D(g_yo.dispatch, queue, kernel, args, n, gw, gh);
}

template <int F, int V>
HRESULT YoEntry(cl_command_queue queue, const BITMAPINFOHEADER* rgbHeader, cl_mem rgbBuffer, double gamma,
                const BITMAPINFOHEADER* yuvHeader, cl_mem yuvBuffer, const tQKYUVINFO* yuvInfo, INT32 kernelParam,
                const tQKYUVPLANES* yuvPlanes, INT32 variant, DWORD) {
  return YoRun(F, V, queue, rgbHeader, rgbBuffer, gamma, yuvHeader, yuvBuffer, yuvInfo, kernelParam, yuvPlanes,
               variant);
}

}  // namespace

namespace qk::yuvocl {

// UYVY, YUYV, P210 and I420 have one entry for variants 1 to 3; P010, PL10, P410, A410, NV12, YV12
// and YV16 one for variants 2 and 3; v210 one per variant.
const QkYUVToRGBOCLFn kTable[12][4] = {
    {YoEntry<0, 0>, YoEntry<0, 1>, YoEntry<0, 1>, YoEntry<0, 1>},
    {YoEntry<1, 0>, YoEntry<1, 1>, YoEntry<1, 1>, YoEntry<1, 1>},
    {YoEntry<2, 0>, YoEntry<2, 1>, YoEntry<2, 2>, YoEntry<2, 3>},
    {YoEntry<3, 0>, YoEntry<3, 1>, YoEntry<3, 2>, YoEntry<3, 2>},
    {YoEntry<4, 0>, YoEntry<4, 1>, YoEntry<4, 2>, YoEntry<4, 2>},
    {YoEntry<5, 0>, YoEntry<5, 1>, YoEntry<5, 1>, YoEntry<5, 1>},
    {YoEntry<6, 0>, YoEntry<6, 1>, YoEntry<6, 2>, YoEntry<6, 2>},
    {YoEntry<7, 0>, YoEntry<7, 1>, YoEntry<7, 2>, YoEntry<7, 2>},
    {YoEntry<8, 0>, YoEntry<8, 1>, YoEntry<8, 1>, YoEntry<8, 1>},
    {YoEntry<9, 0>, YoEntry<9, 1>, YoEntry<9, 2>, YoEntry<9, 2>},
    {YoEntry<10, 0>, YoEntry<10, 1>, YoEntry<10, 2>, YoEntry<10, 2>},
    {YoEntry<11, 0>, YoEntry<11, 1>, YoEntry<11, 2>, YoEntry<11, 2>},
};

void SetExtendedFormats(bool on) { g_yoExtended = on; }

}  // namespace qk::yuvocl

QK_API HRESULT YUV_OpenCL_Initialize(QkOpenCLDispatch* dispatch, QkOpenCLBuildProgramFn buildProgram) {
  return DibOpenCL_InitializeModule(&g_yo, dispatch, buildProgram, yo::kSource, yo::kSourceLength,
                                    DibOpenCL_Built::FirstKernel);
}

QK_API HRESULT YUV_OpenCL_Shutdown() {
  DibOpenCL_ShutdownModule(&g_yo);
  return 0;
}

QK_API HRESULT QkYUV_YUVToRGB_OCL(cl_command_queue queue, const BITMAPINFOHEADER* rgbHeader, cl_mem rgbBuffer,
                                  double gamma, const BITMAPINFOHEADER* yuvHeader, cl_mem yuvBuffer,
                                  const tQKYUVINFO* yuvInfo, INT32 kernelParam, const tQKYUVPLANES* yuvPlanes,
                                  INT32 variant, DWORD reserved) {
  if (!yuvHeader) return E_POINTER;
  int format = -1;
  for (int i = 0; i < 12; ++i)
    if (kYoFormats[i].fourcc == yuvHeader->biCompression) format = i;
  if (format < 0 || (kYoFormats[format].extended && !g_yoExtended)) return E_FAIL;
  if (variant < 0 || variant > 3) return E_FAIL;
  return yo::kTable[format][variant](queue, rgbHeader, rgbBuffer, gamma, yuvHeader, yuvBuffer, yuvInfo, kernelParam,
                                     yuvPlanes, variant, reserved);
}
