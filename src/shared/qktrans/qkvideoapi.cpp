// The host's video effect functions: one frame of a filter, generator or transition rendered on the
// calling thread over surfaces of the program's bitmaps; the plug-in descriptions and list of the
// settings cache; lists of effect instances; keyframe states for automation.
#include "shared/qktrans/qkvideoapi.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image/core/bitmap/qkdibcopy.h"
#include "image/core/bitmap/qkpixeltype.h"
#include "shared/qktrans/qkdxthost.h"
#include "shared/qktrans/qkvideoenum.h"
#include "shared/qktrans/qkvideokey.h"
#include "shared/qktrans/qkvideoobjmap.h"

namespace {

constexpr int kVapiFloatType = 32;
constexpr DWORD kVapiSubPixelShift = 14;

struct VapiImage {
  BITMAPINFOHEADER* header;
  void* bits;
  const RECT* rect;
  LONG stride;
  const tQKVIDEOFRAMECONTEXT* context;
  LONGLONG time;
  RECT pixels;  // the rectangle in whole pixels
};

// A reference released at the end of the scope.
template <class T>
struct VapiRef {
  T* p = nullptr;
  VapiRef() = default;
  VapiRef(const VapiRef&) = delete;
  VapiRef& operator=(const VapiRef&) = delete;
  ~VapiRef() {
    if (p) p->Release();
  }
  void** out() { return reinterpret_cast<void**>(&p); }
};

LONG VapiRows(const BITMAPINFOHEADER* h) { return h->biHeight < 0 ? -h->biHeight : h->biHeight; }

// The image's rectangle in whole pixels: the given one (in 1/16384 pixel with the sub-pixel flag,
// taken out to the pixels it touches) or the whole image. It must lie inside the image: a surface
// over the caller's pixels is not checked against them later.
HRESULT VapiPrepare(VapiImage& img, BOOL subPixel) {
  if (!img.header) return E_POINTER;
  const LONG width = img.header->biWidth, rows = VapiRows(img.header);
  if (width < 0) return E_INVALIDARG;
  if (!img.rect) {
    img.pixels = {0, 0, width, rows};
    return S_OK;
  }
  RECT r = *img.rect;
  if (subPixel) {
    const LONG unit = 1 << kVapiSubPixelShift;
    if (r.left < 0 || r.top < 0 || r.right < r.left || r.bottom < r.top) return E_INVALIDARG;
    r = {r.left >> kVapiSubPixelShift, r.top >> kVapiSubPixelShift,
         LONG((int64_t(r.right) + unit - 1) >> kVapiSubPixelShift),
         LONG((int64_t(r.bottom) + unit - 1) >> kVapiSubPixelShift)};
  }
  if (r.left < 0 || r.top < 0 || r.right < r.left || r.bottom < r.top || r.right > width || r.bottom > rows)
    return E_INVALIDARG;
  img.pixels = r;
  return S_OK;
}

bool VapiWhole(const VapiImage& img) {
  return img.pixels.left == 0 && img.pixels.top == 0 && img.pixels.right == img.header->biWidth &&
         img.pixels.bottom == VapiRows(img.header);
}

HRESULT VapiSurface(IDXQkSurfaceFactory* factory, const VapiImage& img, bool useRect, BOOL floatKind,
                    IDXSurface** surface) {
  const RECT* rect = useRect && !VapiWhole(img) ? &img.pixels : nullptr;
  return factory->CreateFromDib(img.header, img.bits, rect, img.stride, floatKind, surface);
}

// The frame's information for the effect: the context's fourth and third doubles and the time.
void VapiSurfaceInfo(IDXSurface* surface, const VapiImage& img) {
  if (!surface || !img.context) return;
  IQkVideoSurfaceExtension* ext = nullptr;
  if (FAILED(surface->QueryInterface(IID_IQkVideoSurfaceExtension, reinterpret_cast<void**>(&ext))) || !ext) return;
  const tQKVIDEOSURFACEINFO info = {img.context->value[3], img.context->value[2], img.time};
  ext->SetSurfaceInfo(&info, sizeof info);
  ext->Release();
}

void VapiQuality(IUnknown* effect, DWORD quality) {
  IQkVideoEffectInfo* info = nullptr;
  if (FAILED(effect->QueryInterface(IID_IQkVideoEffectInfo, reinterpret_cast<void**>(&info))) || !info) return;
  info->SetQuality(qk::VideoQualityValue(quality));
  info->Release();
}

// The effect draws over its output: blending with what is there is switched off.
void VapiClearBlend(IDXTransform* effect) {
  DWORD flags = 0;
  if (SUCCEEDED(effect->GetMiscFlags(&flags))) effect->SetMiscFlags(flags & ~DXTMF_BLEND_WITH_OUTPUT);
}

DXBNDS VapiBounds(const RECT& r) {
  DXBNDS b{};
  b.eType = DXBT_DISCRETE;
  b.u.D[DXB_X] = {r.left, r.right};
  b.u.D[DXB_Y] = {r.top, r.bottom};
  b.u.D[DXB_Z] = {0, 1};
  b.u.D[DXB_T] = {0, 1};
  return b;
}

DXVEC VapiPlacement(LONG x, LONG y) {
  DXVEC v{};
  v.eType = DXBT_DISCRETE;
  v.u.D[0] = x;
  v.u.D[1] = y;
  return v;
}

// Where the frame's parameters come from: the record's keyframes, or the caller's two states.
struct VapiKeys {
  tQKVIDEOFILTERCACHE* record = nullptr;
  LONGLONG offset = 0;
  LONGLONG length = -1;
  IQkVideoKeyframeTarget* target = nullptr;  // cooked
  DWORD sizeA = 0, sizeB = 0;
  const void* stateA = nullptr;
  const void* stateB = nullptr;
  DOUBLE amount = 0.0;

  void Apply(LONGLONG frameTime) const {
    if (record) {
      if (record->keyTarget) QkVideoPlugin_ApplyKeyframes(record->keyTarget, record, frameTime, offset, length);
    } else if (target) {
      QkVideoPlugin_ApplyCookedKeyframes(target, stateA, sizeA, stateB, sizeB, amount);
    }
  }
};

// The surface factory of a transform factory (our own surface factory's second face).
HRESULT VapiSurfaceFactory(IDXTransformFactory* factory, IDXSurfaceFactory** sf, IDXQkSurfaceFactory** qsf) {
  HRESULT hr = factory->QueryInterface(IID_IDXSurfaceFactory, reinterpret_cast<void**>(sf));
  if (FAILED(hr)) return hr;
  if (!*sf) return E_NOINTERFACE;
  return (*sf)->QueryInterface(IID_IDXQkSurfaceFactory, reinterpret_cast<void**>(qsf));
}

HRESULT VapiFilter(VapiImage out, VapiImage in, IDXTransformFactory* givenFactory, bool makeFactory,
                   IUnknown* effectObject, const VapiKeys& keys, DOUBLE progress, BOOL subPixel, DWORD quality) {
  HRESULT hr = VapiPrepare(out, subPixel);
  if (SUCCEEDED(hr) && in.header) hr = VapiPrepare(in, subPixel);
  if (FAILED(hr)) return hr;
  const BOOL floatKind = QkGetPixelType(out.header) == kVapiFloatType;

  VapiRef<IDXTransformFactory> own;
  IDXTransformFactory* factory = givenFactory;
  if (!factory && makeFactory) {
    hr = QkVideoPlugin_CreateInstance(&own.p);
    factory = SUCCEEDED(hr) ? own.p : nullptr;
  }
  if (!factory && SUCCEEDED(hr)) hr = E_POINTER;
  VapiRef<IDXSurfaceFactory> sf;
  VapiRef<IDXQkSurfaceFactory> qsf;
  VapiRef<IDXEffect> dxEffect;
  VapiRef<IDXTransform> effect;
  if (factory) hr = VapiSurfaceFactory(factory, &sf.p, &qsf.p);
  if (SUCCEEDED(hr)) hr = effectObject ? effectObject->QueryInterface(IID_IDXEffect, dxEffect.out()) : E_POINTER;
  if (SUCCEEDED(hr) && !dxEffect.p) hr = E_NOINTERFACE;

  if (FAILED(hr)) {
    // A generator: no input, no IDXEffect, the effect a surface itself.
    if (!effectObject || !qsf.p) return hr;
    VapiRef<IUnknown> asSurface;
    HRESULT g = effectObject->QueryInterface(IID_IDXSurface, asSurface.out());
    if (FAILED(g)) return g;
    g = effectObject->QueryInterface(IID_IDXTransform, effect.out());
    if (FAILED(g)) return g;
    VapiRef<IDXSurface> outSurface;
    g = VapiSurface(qsf.p, out, false, floatKind, &outSurface.p);
    if (FAILED(g)) return g;
    VapiRef<IQkVideoGeneratorTime> timed;
    if (SUCCEEDED(effectObject->QueryInterface(IID_IQkVideoGeneratorTime, timed.out())) && timed.p)
      timed.p->SetFrameTime(progress, out.time, out.context ? out.context->value[2] : 1.0);
    VapiSurfaceInfo(outSurface.p, out);
    VapiQuality(effectObject, quality);
    IUnknown* outputs[1] = {outSurface.p};
    g = effect.p->Setup(nullptr, 0, outputs, 1, 0);
    VapiClearBlend(effect.p);
    if (FAILED(g)) return g;
    keys.Apply(out.time);
    return effect.p->Execute(nullptr, nullptr, nullptr);
  }

  hr = effectObject->QueryInterface(IID_IDXTransform, effect.out());
  if (FAILED(hr)) return hr;
  VapiRef<IDXSurface> outSurface, inSurface;
  hr = VapiSurface(qsf.p, out, true, floatKind, &outSurface.p);
  if (FAILED(hr)) return hr;
  if (in.header) {
    hr = VapiSurface(qsf.p, in, true, floatKind, &inSurface.p);
    if (FAILED(hr)) return hr;
  }
  const DXVEC placement = VapiPlacement(out.pixels.left, out.pixels.top);
  VapiSurfaceInfo(outSurface.p, out);
  VapiSurfaceInfo(inSurface.p, in);
  VapiQuality(effectObject, quality);
  IUnknown* inputs[1] = {inSurface.p};
  IUnknown* outputs[1] = {outSurface.p};
  hr = effect.p->Setup(inSurface.p ? inputs : nullptr, inSurface.p ? 1 : 0, outputs, 1, 0);
  VapiClearBlend(effect.p);
  if (FAILED(hr)) return hr;
  keys.Apply(out.time);
  dxEffect.p->put_Progress(FLOAT(progress));
  const DXBNDS bounds = VapiBounds(out.pixels);
  return effect.p->Execute(nullptr, &bounds, &placement);
}

HRESULT VapiTransition(VapiImage out, VapiImage a, VapiImage b, IDXTransformFactory* givenFactory, bool makeFactory,
                       IUnknown* effectObject, bool floatAllowed, const VapiKeys& keys, DOUBLE progress,
                       DWORD quality) {
  HRESULT hr = VapiPrepare(out, FALSE);
  if (SUCCEEDED(hr)) hr = VapiPrepare(a, FALSE);
  if (SUCCEEDED(hr)) hr = VapiPrepare(b, FALSE);
  if (FAILED(hr)) return hr;
  if (!effectObject) return E_POINTER;
  const BOOL floatKind = QkGetPixelType(out.header) == kVapiFloatType && floatAllowed;

  VapiRef<IDXTransformFactory> own;
  IDXTransformFactory* factory = givenFactory;
  if (!factory) {
    if (!makeFactory) return E_POINTER;
    hr = QkVideoPlugin_CreateInstance(&own.p);
    if (FAILED(hr)) return hr;
    factory = own.p;
  }
  VapiRef<IDXSurfaceFactory> sf;
  VapiRef<IDXQkSurfaceFactory> qsf;
  VapiRef<IDXEffect> dxEffect;
  VapiRef<IDXTransform> effect;
  hr = VapiSurfaceFactory(factory, &sf.p, &qsf.p);
  if (FAILED(hr)) return hr;
  hr = effectObject->QueryInterface(IID_IDXEffect, dxEffect.out());
  if (FAILED(hr)) return hr;
  hr = effectObject->QueryInterface(IID_IDXTransform, effect.out());
  if (FAILED(hr)) return hr;

  VapiRef<IDXSurface> outSurface, aSurface, bSurface;
  hr = VapiSurface(qsf.p, out, false, floatKind, &outSurface.p);
  if (SUCCEEDED(hr)) hr = VapiSurface(qsf.p, a, true, floatKind, &aSurface.p);
  if (SUCCEEDED(hr)) hr = VapiSurface(qsf.p, b, true, floatKind, &bSurface.p);
  if (FAILED(hr)) return hr;
  const DXVEC placement = VapiPlacement(out.pixels.left, out.pixels.top);
  VapiSurfaceInfo(outSurface.p, out);
  VapiSurfaceInfo(aSurface.p, a);
  VapiSurfaceInfo(bSurface.p, b);
  VapiQuality(effectObject, quality);
  IUnknown* inputs[2] = {aSurface.p, bSurface.p};
  IUnknown* outputs[1] = {outSurface.p};
  hr = effect.p->Setup(inputs, 2, outputs, 1, 0);
  VapiClearBlend(effect.p);
  if (FAILED(hr)) return hr;
  keys.Apply(out.time);
  dxEffect.p->put_Progress(FLOAT(progress));
  const DXBNDS bounds = VapiBounds(out.pixels);
  hr = effect.p->Execute(nullptr, &bounds, &placement);
  if (FAILED(hr)) return hr;
  // A converted copy goes back into the output image. The copy spans the whole output image, so
  // the output rectangle is read from it as well.
  auto* surface = static_cast<CDXSurface*>(outSurface.p);
  if (surface->OwnsBitmap()) {
    const RECT* rect = VapiWhole(out) ? nullptr : &out.pixels;
    hr = QkDibCopy(out.header, out.bits, rect, out.stride, surface->Header(), nullptr, rect,
                   INT32(surface->RowBytes()), 3, 0, 0);
  }
  return hr;
}

#define VAPI_IMAGE(p) VapiImage{p##Header, p##Bits, p##Rect, p##Stride, p##Context, p##Time, RECT{}}

}  // namespace

namespace qk {
DOUBLE VideoQualityValue(DWORD quality) {
  switch (quality & 0xF) {
    case 1: return 0.25;
    case 2: return 0.75;
    case 3: return 0.9;
    default: return 1.0;
  }
}

// floor() as the frame grid takes it: the nearest integer of the value less 0.499999985.
static double VapiFloor(double v) { return std::nearbyint(v - 0.499999985); }

LONGLONG VideoSnapToFrame(LONGLONG time, DOUBLE frameRate) {
  if (frameRate == 0.0) return time;
  const double frames = VapiFloor(double(time) * 1e-7 * frameRate + 1e-5);
  const double snapped = VapiFloor(frames * 1e7 / frameRate + 1e-5);
  if (!(snapped > -9.2e18 && snapped < 9.2e18)) return time;
  return LONGLONG(snapped);
}
}  // namespace qk

// ---- apply functions ------------------------------------------------------------------------------------
HRESULT QkVideoPlugin_ApplyFilterAuto(QKVIDEO_IMAGE_ARGS(out), QKVIDEO_IMAGE_ARGS(in), tQKVIDEOFILTERCACHE* record,
                                      IDXTransformFactory* factory, DOUBLE progress, BOOL subPixel,
                                      LONGLONG keyframeOffset, LONGLONG length, DWORD quality) {
  if (!record) return E_POINTER;
  VapiKeys keys;
  keys.record = record;
  keys.offset = keyframeOffset;
  keys.length = length;
  return VapiFilter(VAPI_IMAGE(out), VAPI_IMAGE(in), factory, true, record->effect, keys, progress, subPixel,
                    quality);
}

HRESULT QkVideoPlugin_ApplyFilterAutoCookedEx(QKVIDEO_IMAGE_ARGS(out), QKVIDEO_IMAGE_ARGS(in),
                                              IDXTransformFactory* factory, IDXTransform* effect,
                                              IQkVideoKeyframeTarget* target, DWORD sizeA, const void* stateA,
                                              DWORD sizeB, const void* stateB, DOUBLE amount, DOUBLE progress,
                                              BOOL subPixel, DWORD, DWORD quality) {
  if (!factory || !effect) return E_POINTER;
  VapiKeys keys;
  keys.target = target;
  keys.sizeA = sizeA;
  keys.stateA = stateA;
  keys.sizeB = sizeB;
  keys.stateB = stateB;
  keys.amount = amount;
  return VapiFilter(VAPI_IMAGE(out), VAPI_IMAGE(in), factory, false, effect, keys, progress, subPixel, quality);
}

HRESULT QkVideoPlugin_ApplyFilterAutoCooked(QKVIDEO_IMAGE_ARGS(out), QKVIDEO_IMAGE_ARGS(in),
                                            IDXTransformFactory* factory, IDXTransform* effect,
                                            IQkVideoKeyframeTarget* target, DWORD sizeA, const void* stateA,
                                            DWORD sizeB, const void* stateB, DOUBLE amount, DOUBLE progress,
                                            BOOL subPixel, DWORD unused, DWORD quality) {
  return QkVideoPlugin_ApplyFilterAutoCookedEx(outHeader, outBits, outRect, outStride, outContext, outTime, inHeader,
                                               inBits, inRect, inStride, inContext, inTime, factory, effect, target,
                                               sizeA, stateA, sizeB, stateB, amount, progress, subPixel, unused,
                                               quality);
}

HRESULT QkVideoPlugin_ApplyTransition(QKVIDEO_IMAGE_ARGS(out), QKVIDEO_IMAGE_ARGS(a), QKVIDEO_IMAGE_ARGS(b),
                                      tQKVIDEOFILTERCACHE* record, IDXTransformFactory* factory, DOUBLE progress,
                                      LONGLONG keyframeOffset, LONGLONG length, DWORD quality) {
  if (!record) return E_POINTER;
  VapiKeys keys;
  keys.record = record;
  keys.offset = keyframeOffset;
  keys.length = length;
  return VapiTransition(VAPI_IMAGE(out), VAPI_IMAGE(a), VAPI_IMAGE(b), factory, true, record->effect,
                        (record->flags & QKVFC_FLOATOK) != 0, keys, progress, quality);
}

HRESULT QkVideoPlugin_ApplyTransitionCooked(QKVIDEO_IMAGE_ARGS(out), QKVIDEO_IMAGE_ARGS(a), QKVIDEO_IMAGE_ARGS(b),
                                            IDXTransformFactory* factory, IDXTransform* effect,
                                            IQkVideoKeyframeTarget* target, DWORD sizeA, const void* stateA,
                                            DWORD sizeB, const void* stateB, DOUBLE amount, DOUBLE progress,
                                            BOOL floatAllowed, DWORD quality) {
  if (!factory || !effect) return E_POINTER;
  VapiKeys keys;
  keys.target = target;
  keys.sizeA = sizeA;
  keys.stateA = stateA;
  keys.sizeB = sizeB;
  keys.stateB = stateB;
  keys.amount = amount;
  return VapiTransition(VAPI_IMAGE(out), VAPI_IMAGE(a), VAPI_IMAGE(b), factory, false, effect, floatAllowed != 0,
                        keys, progress, quality);
}

// ---- interfaces, descriptions, the plug-in list ---------------------------------------------------------------
HRESULT QkVideoPlugin_GetInterface(const IID* iid, void** out, IUnknown* object) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!iid || !object) return E_INVALIDARG;
  return object->QueryInterface(*iid, out);
}

HRESULT QkVideoPlugin_SetDescription(LPCWSTR text, DWORD byteCount, const CLSID* clsid) {
  if (!text || !clsid) return E_POINTER;
  // The name: as many characters as the byte count holds, up to the text's end, at most 259.
  WCHAR name[260] = {};
  const DWORD limit = byteCount / sizeof(WCHAR) < 259 ? byteCount / sizeof(WCHAR) : 259;
  for (DWORD i = 0; i < limit && text[i]; ++i) name[i] = text[i];

  HQKMETRIC settings = nullptr;
  HRESULT hr = QkMetric_Open(&settings, u"DXImageTransCache", 0x1000000, u"Plug-In Description");
  if (FAILED(hr)) return hr;
  const DWORD count = QkGetMetric(settings, 2);
  for (DWORD i = 0; i < count; ++i) {
    tQKVIDEOPLUGIN rec{};
    DWORD got = 0;
    if (FAILED(QkGetMetricBinaryEx(settings, int(3 + i), &rec, sizeof rec, &got)) || got != sizeof rec) continue;
    if (std::memcmp(&rec.clsid, clsid, sizeof(CLSID)) != 0) continue;
    std::memcpy(rec.name, name, sizeof rec.name);
    hr = QkSetMetricBinary(settings, int(3 + i), &rec, sizeof rec);
    break;
  }
  QkMetric_Close(settings);
  return hr;
}

BOOL QkVideoPlugin_EnumeratePlugins(tQKLIST** list, int flags) {
  if (!list) return FALSE;
  *list = nullptr;
  HQKMETRIC settings = nullptr;
  HRESULT hr;
  if (qk::VideoNonSharedModeActive()) {
    WCHAR section[64];
    wsprintfW(section, u"%s.%d", u"DXImageTransCache", 1);
    hr = QkMetric_OpenSubKey(&settings, qk::VideoNonShared().settings, section);
  } else {
    hr = QkMetric_Open(&settings, u"DXImageTransCache", 1, u"Plug-In Description");
  }
  if (FAILED(hr) || !settings) return FALSE;
  const int ok = QkVideoPlugin_SmartEnum(list, settings, 0, flags);
  QkMetric_Close(settings);
  return ok ? TRUE : FALSE;
}

// ---- cache lists ------------------------------------------------------------------------------------------------
HRESULT QkVideoPlugin_CreateCacheList(tQKLIST** list) {
  if (!list) return E_INVALIDARG;
  return QkList_CreateExZ(list, sizeof(void*), -1, -1, 0x40000000);
}

void QkVideoPlugin_DestroyCacheList(tQKLIST* list) {
  if (!list) return;
  auto** slots = reinterpret_cast<tQKVIDEOFILTERCACHE**>(list->items);
  for (INT i = 0; i < list->itemCount; ++i) {
    tQKVIDEOFILTERCACHE* record = slots[i];
    if (!record) continue;
    QkVideoFilterCache_UnInitView(record);
    QkVideoFilterCache_UnInit(record);
    free(record);
    slots[i] = nullptr;
  }
  QkList_Destroy(list);
}

HRESULT QkVideoPlugin_DestroyCacheElem(tQKLIST* list, const CLSID* clsid) {
  if (!list || !clsid || list->itemCount <= 0) return S_FALSE;
  auto** slots = reinterpret_cast<tQKVIDEOFILTERCACHE**>(list->items);
  for (INT i = 0; i < list->itemCount; ++i) {
    tQKVIDEOFILTERCACHE* record = slots[i];
    if (!record || std::memcmp(&record->clsid, clsid, sizeof(CLSID)) != 0) continue;
    QkVideoFilterCache_UnInit(record);
    free(record);
    slots[i] = nullptr;
    QkList_DeleteList(list, i, 1, FALSE);
    return S_OK;
  }
  return S_FALSE;
}

// ---- automation ----------------------------------------------------------------------------------------------------
namespace {
HRESULT VapiCopyState(const tQKVIDEOKEYFRAME& kf, HGLOBAL* out) {
  *out = nullptr;
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, kf.stateSize ? kf.stateSize : 1);
  if (!h) return E_OUTOFMEMORY;
  void* dst = GlobalLock(h);
  if (!dst) {
    GlobalFree(h);
    return E_OUTOFMEMORY;
  }
  if (kf.stateSize) {
    const void* src = kf.state ? GlobalLock(kf.state) : nullptr;
    if (!src) {
      GlobalUnlock(h);
      GlobalFree(h);
      return E_OUTOFMEMORY;
    }
    std::memcpy(dst, src, kf.stateSize);
    GlobalUnlock(kf.state);
  }
  *out = h;  // stays locked once for the caller
  return S_OK;
}
}  // namespace

HRESULT QkVideoPlugin_GetAutomationParamsAt(HGLOBAL* stateA, DWORD* sizeA, HGLOBAL* stateB, DWORD* sizeB,
                                            DOUBLE* amount, tQKVIDEOFILTERCACHE* record, LONGLONG time,
                                            LONGLONG offset, LONGLONG length, DOUBLE frameRate) {
  const LONGLONG t = LONGLONG(ULONGLONG(time) - ULONGLONG(offset));
  tQKLIST* list = record ? record->keyframes : nullptr;
  if (!list || list->itemCount <= 0) return S_OK;
  if (!stateA || !sizeA || !stateB || !sizeB || !amount) return E_POINTER;
  const INT n = list->itemCount;
  auto key = [&](INT i) -> const tQKVIDEOKEYFRAME& {
    return *reinterpret_cast<const tQKVIDEOKEYFRAME*>(list->items + size_t(i) * list->itemSize);
  };
  // From the last keyframe at or before t (or the first).
  INT start = 0;
  for (INT i = 0; i < n; ++i)
    if (key(i).time <= t) start = i;
  INT previous = -1, stop = -1;
  bool exact = false;
  LONGLONG previousTime = 0, stopTime = 0;
  for (INT i = start; i < n; ++i) {
    const LONGLONG s = qk::VideoSnapToFrame(key(i).time, frameRate);
    if (s >= t) {
      stop = i;
      stopTime = s;
      exact = s == t;
      break;
    }
    previous = i;
    previousTime = s;
  }
  INT ia, ib;
  DOUBLE value = 0.0;
  if (stop < 0) {
    ia = ib = n - 1;
  } else if (exact || previous < 0) {
    ia = ib = stop;
  } else {
    ia = previous;
    ib = stop;
    LONGLONG t0 = previousTime, t1 = stopTime, at = t;
    if (length != -1) {
      auto clamp = [](LONGLONG v, LONGLONG lo, LONGLONG hi) { return v < lo ? lo : v > hi ? hi : v; };
      t0 = clamp(t0, 0, length);
      t1 = clamp(t1, 0, length);
      at = clamp(at, t0, t1);
    }
    value = QkVideoKeyframe_Interpolation(at, t0, t1 - t0, key(previous).type);
  }
  HGLOBAL a = nullptr, b = nullptr;
  HRESULT hr = VapiCopyState(key(ia), &a);
  if (SUCCEEDED(hr)) hr = VapiCopyState(key(ib), &b);
  if (FAILED(hr)) {
    if (a) {
      GlobalUnlock(a);
      GlobalFree(a);
    }
    return hr;
  }
  *stateA = a;
  *sizeA = key(ia).stateSize;
  *stateB = b;
  *sizeB = key(ib).stateSize;
  *amount = value;
  return S_OK;
}
