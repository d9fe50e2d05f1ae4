// The video effect host's transform factory, surface factory, surfaces and task manager.
#include "shared/qktrans/qkdxthost.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkdibcopy.h"
#include "shared/qktrans/qkdxtptr.h"
#include "shared/qktrans/qkvideoobjmap.h"

namespace {
constexpr int kPixelType8 = 28;      // BGRA, 8 bits a channel
constexpr int kPixelType8Alt = 29;   // the same layout under the program's own compression code
constexpr int kPixelTypeFloat = 32;  // RGBA, 32-bit float a channel

// Both ids are answered with the same IDXTransformFactory pointer, in QueryInterface as well as in
// QueryService.
bool IsHostFactoryId(REFIID riid) {
  return IsEqualIID(riid, IID_IDXTransformFactory) || IsEqualIID(riid, IID_IQkDXHostFactory);
}
}  // namespace

// ---- transform factory --------------------------------------------------------------------------
CDXTransformFactory::~CDXTransformFactory() {
  // Drops only the factory's own reference. A caller that got the manager through QueryService
  // holds another one, so the manager can outlive the factory.
  if (m_taskManager) m_taskManager->Release();
}

// Makes the task manager on first need and keeps it for the factory's lifetime; later calls return
// at once without adding a reference. Callers that hand the manager out must therefore add one
// themselves, as QueryService does.
HRESULT CDXTransformFactory::EnsureTaskManager() {
  if (m_taskManager) return S_OK;
  m_taskManager = new (std::nothrow) CDXTaskManager();
  if (m_taskManager == nullptr) return E_OUTOFMEMORY;
  m_taskManager->AddRef();
  return S_OK;
}

HRESULT CDXTransformFactory::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // A plain IUnknown request doesn't make the task manager; only the host factory ids below do.
  if (IsEqualIID(riid, IID_IUnknown)) {
    *ppv = static_cast<IDXTransformFactory*>(this);
    AddRef();
    return S_OK;
  }
  // Surface factory ids get a separate new object with its own reference count, so nothing is
  // added to this factory's count here.
  if (IsEqualIID(riid, IID_IDXSurfaceFactory) || IsEqualIID(riid, IID_IDXQkSurfaceFactory))
    return CDXSurfaceFactory::Create(riid, ppv);
  if (IsHostFactoryId(riid)) {
    // Runs before the pointer is stored, so a failure leaves *ppv null and the reference count
    // unchanged.
    if (FAILED(EnsureTaskManager())) return E_OUTOFMEMORY;
    *ppv = static_cast<IDXTransformFactory*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CDXTransformFactory::AddRef() { return m_refs.fetch_add(1) + 1; }

ULONG CDXTransformFactory::Release() {
  // fetch_sub returns the count before the subtraction, hence the extra - 1: an old count of 1
  // gives n = 0 and the object goes. The result is returned from the local n because no member may
  // be touched after the delete.
  const ULONG n = m_refs.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

// The service id is ignored; the interface id alone picks the answer. Transforms can reach this
// through the site that CreateTransform gives them.
HRESULT CDXTransformFactory::QueryService(REFGUID, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (IsHostFactoryId(riid)) {
    *ppv = static_cast<IDXTransformFactory*>(this);
    AddRef();
    return S_OK;
  }
  if (IsEqualIID(riid, IID_IDXTaskManager)) {
    // Normally made when the factory was first handed out; a factory used before that makes it now.
    if (FAILED(EnsureTaskManager())) return E_OUTOFMEMORY;
    *ppv = static_cast<IDXTaskManager*>(m_taskManager);
    // This reference belongs to the caller and comes on top of the one the factory took in
    // EnsureTaskManager.
    m_taskManager->AddRef();
    return S_OK;
  }
  if (IsEqualIID(riid, IID_IDXSurfaceFactory)) return CDXSurfaceFactory::Create(riid, ppv);
  return S_OK;
}

HRESULT CDXTransformFactory::SetService(REFGUID, IUnknown*, BOOL) { return S_OK; }

// Creates the transform and makes this factory its site. The inputs, outputs, property bag and
// error log are not used.
HRESULT CDXTransformFactory::CreateTransform(IUnknown**, ULONG, IUnknown**, ULONG, IPropertyBag*, IErrorLog*,
                                             REFCLSID TransCLSID, REFIID TransIID, void** ppTransform) {
  if (ppTransform == nullptr) return E_POINTER;
  *ppTransform = nullptr;
  constexpr DWORD kContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
  // Starting from S_FALSE makes the test below fall through to CoCreateInstance when there is no
  // object map. With a map, any result other than S_OK, success codes included, falls through in
  // the same way.
  HRESULT hr = S_FALSE;
  if (m_objectMap) hr = QkCoCreateInstanceFromObjectMap(&TransCLSID, nullptr, kContext, &TransIID, ppTransform,
                                                        m_objectMap);
  if (hr != S_OK) {
    hr = CoCreateInstance(TransCLSID, nullptr, kContext, TransIID, ppTransform);
    if (FAILED(hr)) return hr;
  }
  // The cast from void* holds for whatever interface TransIID names, since every COM interface
  // starts with the IUnknown methods.
  IUnknown* transform = static_cast<IUnknown*>(*ppTransform);
  if (transform == nullptr) return E_POINTER;
  IObjectWithSite* withSite = nullptr;
  // Support for IObjectWithSite is required: a transform without it makes the call fail even
  // though it was created.
  hr = transform->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite));
  if (FAILED(hr)) return hr;  // the transform stays in *ppTransform for the caller to release
  hr = withSite->SetSite(static_cast<IDXTransformFactory*>(this));
  // Gives back only the extra interface from the query. The reference from the creation stays with
  // the caller in *ppTransform, also when SetSite failed.
  withSite->Release();
  return hr;
}

// Accepts any transform and does nothing with it: the inputs and outputs passed here are not
// forwarded.
HRESULT CDXTransformFactory::InitializeTransform(IDXTransform*, IUnknown**, ULONG, IUnknown**, ULONG, IPropertyBag*,
                                                 IErrorLog*) {
  return S_OK;
}

// ---- surface factory --------------------------------------------------------------------------
HRESULT CDXSurfaceFactory::Create(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  CDXSurfaceFactory* f = nullptr;
  if (IsEqualIID(riid, IID_IDXSurfaceFactory)) {
    f = new (std::nothrow) CDXSurfaceFactory();
    if (f == nullptr) return E_OUTOFMEMORY;
    *ppv = static_cast<IDXSurfaceFactory*>(f);
  } else if (IsEqualIID(riid, IID_IDXQkSurfaceFactory)) {
    f = new (std::nothrow) CDXSurfaceFactory();
    if (f == nullptr) return E_OUTOFMEMORY;
    *ppv = static_cast<IDXQkSurfaceFactory*>(f);
  } else {
    return E_NOINTERFACE;
  }
  // The caller's reference. It is taken through the class pointer, so one line serves both
  // interface branches.
  f->AddRef();
  return S_OK;
}

HRESULT CDXSurfaceFactory::QueryInterface(REFIID riid, void** ppv) { return Create(riid, ppv); }

ULONG CDXSurfaceFactory::AddRef() { return m_refs.fetch_add(1) + 1; }

ULONG CDXSurfaceFactory::Release() {
  const ULONG n = m_refs.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

// Only the format id and the bounds shape the surface; the DirectDraw description, the flags and
// the outer objects have no effect.
HRESULT CDXSurfaceFactory::CreateSurface(IUnknown*, const DDSURFACEDESC*, const GUID* pFormatID, const DXBNDS* pBounds,
                                         DWORD, IUnknown*, REFIID riid, void** ppDXSurface) {
  if (ppDXSurface == nullptr) return E_POINTER;
  *ppDXSurface = nullptr;
  if (!IsEqualIID(riid, IID_IDXSurface)) return E_NOINTERFACE;
  CDXSurface* s = new (std::nothrow) CDXSurface();
  if (s == nullptr) return E_OUTOFMEMORY;
  s->AddRef();
  *ppDXSurface = static_cast<IDXSurface*>(s);
  return s->InitSurface(pFormatID, pBounds);
}

// This and the other unsupported creators below clear the output pointer before they refuse, so
// the caller isn't left with a stale value to release.
HRESULT CDXSurfaceFactory::CreateFromDDSurface(IUnknown*, const GUID*, DWORD, IUnknown*, REFIID, void** ppDXSurface) {
  if (ppDXSurface) *ppDXSurface = nullptr;
  return E_NOTIMPL;
}

HRESULT CDXSurfaceFactory::LoadImage(const LPWSTR, IUnknown*, const DDSURFACEDESC*, const GUID*, REFIID,
                                     void** ppDXSurface) {
  if (ppDXSurface) *ppDXSurface = nullptr;
  return E_NOTIMPL;
}

HRESULT CDXSurfaceFactory::LoadImageFromStream(IStream*, IUnknown*, const DDSURFACEDESC*, const GUID*, REFIID,
                                               void** ppDXSurface) {
  if (ppDXSurface) *ppDXSurface = nullptr;
  return E_NOTIMPL;
}

HRESULT CDXSurfaceFactory::CopySurfaceToNewFormat(IDXSurface*, IUnknown*, const DDSURFACEDESC*, const GUID*,
                                                  IDXSurface** ppNewSurface) {
  if (ppNewSurface) *ppNewSurface = nullptr;
  return E_NOTIMPL;
}

HRESULT CDXSurfaceFactory::CreateD3DRMTexture(IDXSurface*, IUnknown*, IUnknown*, REFIID, void** ppTexture3) {
  if (ppTexture3) *ppTexture3 = nullptr;
  return E_NOTIMPL;
}

HRESULT CDXSurfaceFactory::BitBlt(IDXSurface*, const DXVEC*, IDXSurface*, const DXBNDS*, DWORD) { return E_NOTIMPL; }

// Wraps or copies an existing bitmap, as InitFromDib decides. The output pointer is set only on
// success.
HRESULT CDXSurfaceFactory::CreateFromDib(BITMAPINFOHEADER* pHeader, void* pBits, const RECT* pRect, LONG lStride,
                                         BOOL floatSurface, IDXSurface** ppSurface) {
  if (ppSurface == nullptr) return E_POINTER;
  *ppSurface = nullptr;
  if (pHeader == nullptr) return E_POINTER;
  CDXSurface* s = new (std::nothrow) CDXSurface();
  if (s == nullptr) return E_OUTOFMEMORY;
  // Taken before the initialisation: on success this reference passes to the caller, on failure
  // the Release below gives it back.
  s->AddRef();
  const HRESULT hr = s->InitFromDib(pHeader, pBits, pRect, lStride, floatSurface);
  if (FAILED(hr)) {
    s->Release();
    return hr;
  }
  *ppSurface = static_cast<IDXSurface*>(s);
  return hr;
}

// ---- surface ----------------------------------------------------------------------------------
CDXSurface::~CDXSurface() {
  // A header borrowed by InitFromDib belongs to its caller and must not be freed here; only
  // bitmaps from QkDibAlloc are marked as owned.
  if (m_ownsBitmap && m_header) QkDibFree(m_header, 0);
}

// Sets pixel type and sample format together, because GetPixelFormat reports both and they must
// agree.
void CDXSurface::SetKind(BOOL floatSurface) {
  m_pixelType = floatSurface ? kPixelTypeFloat : kPixelType8;
  m_sampleFormat = floatSurface ? DXPF_NONSTANDARD : DXPF_PMARGB32;
}

// m_bits is set only when InitFromDib borrows a bitmap with separate pixels. Otherwise the pixels
// are found from the header.
BYTE* CDXSurface::Bits() const { return m_bits ? m_bits : QkDibBitsOrPacked(m_header, nullptr); }

// A stride of 0 means "not given" and is worked out from the header, which must then exist.
DWORD CDXSurface::RowBytes() const {
  return m_stride ? m_stride : DWORD(qk::DibStride(m_header->biBitCount, m_header->biWidth));
}

HRESULT CDXSurface::InitSurface(const GUID* formatId, const DXBNDS* bounds) {
  if (formatId == nullptr || bounds == nullptr) return E_POINTER;
  // The media subtype of 32-bit ARGB names the same 8-bit layout; plug-in probes ask for it.
  if (IsEqualGUID(*formatId, DDPF_PMARGB32) || IsEqualGUID(*formatId, MEDIASUBTYPE_ARGB32))
    SetKind(FALSE);
  else if (IsEqualGUID(*formatId, QKPF_ARGBFLOAT))
    SetKind(TRUE);
  else
    return E_NOTIMPL;
  // The subtraction is done in 64 bits because the ends are 32-bit values: Min -2147483648 with
  // Max 2147483647 gives 4294967295, which the check below refuses instead of wrapping to -1.
  const int64_t width = int64_t(bounds->u.D[DXB_X].Max) - bounds->u.D[DXB_X].Min;
  const int64_t height = int64_t(bounds->u.D[DXB_Y].Max) - bounds->u.D[DXB_Y].Min;
  // A negative height would make a top-down bitmap, which the access pointers can't walk.
  if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX) return E_INVALIDARG;
  const HRESULT hr = QkDibAlloc(&m_header, m_pixelType, LONG(width), LONG(height), nullptr, 0, 1, 0);
  if (FAILED(hr)) return hr;
  m_ownsBitmap = 1;
  // The bounds keep their offset: X from 10 to 110 allocates 100 columns, yet GetBounds still
  // reports 10 to 110.
  m_bounds = *bounds;
  return hr;
}

// Uses the caller's bitmap in place when its layout fits, else converts it into a bitmap of its
// own. The rectangle, when given, becomes the bounds in both cases.
HRESULT CDXSurface::InitFromDib(BITMAPINFOHEADER* header, void* bits, const RECT* rect, LONG stride,
                                BOOL floatSurface) {
  // Only the exact value 1 asks for float here; any other nonzero value gives an 8-bit surface.
  // The test for direct use below follows the same rule.
  SetKind(floatSurface == 1);
  const int type = QkGetPixelType(header);
  // The source can be shared only if its pixels already have the wanted layout: float for a float
  // surface, either of the two 8-bit types for an 8-bit one. A float bitmap wanted as 8-bit, for
  // example, is converted.
  bool direct = floatSurface == 1 ? type == kPixelTypeFloat : (type == kPixelType8 || type == kPixelType8Alt);
  // The access pointers walk bottom-up rows at a positive stride: other layouts are copied.
  if (header->biHeight < 0 || stride < 0) direct = false;

  m_bounds = DXBNDS{};
  m_bounds.eType = DXBT_DISCRETE;
  if (rect) {
    m_bounds.u.D[DXB_X] = {rect->left, rect->right};
    m_bounds.u.D[DXB_Y] = {rect->top, rect->bottom};
  } else {
    m_bounds.u.D[DXB_X] = {0, header->biWidth};
    m_bounds.u.D[DXB_Y] = {0, LONG(qk::DibRows(header))};
  }
  // Z and T get an extent of one, so the bounds describe a single image at a single time.
  m_bounds.u.D[DXB_Z] = {0, 1};
  m_bounds.u.D[DXB_T] = {0, 1};

  if (direct) {
    // Header and pixels are borrowed, not copied: both must outlive the surface, and writes
    // through the surface change the caller's bitmap. A null bits pointer or a zero stride is
    // allowed, as Bits and RowBytes then fall back to the header.
    m_header = header;
    m_ownsBitmap = 0;
    m_bits = static_cast<BYTE*>(bits);
    m_stride = DWORD(stride);
    return S_OK;
  }
  // The copy is only as large as the bounds: a rectangle from (10, 20) to (110, 70) needs 100 by
  // 50 pixels. One with left 50 and right 20 gives -30 and is refused before anything is
  // allocated.
  const int64_t width = int64_t(m_bounds.u.D[DXB_X].Max) - m_bounds.u.D[DXB_X].Min;
  const int64_t height = int64_t(m_bounds.u.D[DXB_Y].Max) - m_bounds.u.D[DXB_Y].Min;
  if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX) return E_INVALIDARG;
  BITMAPINFOHEADER* copy = nullptr;
  HRESULT hr = QkDibAlloc(&copy, m_pixelType, LONG(width), LONG(height), nullptr, 0, 0, 0);
  if (FAILED(hr)) return hr;
  // Ownership is recorded before the pixels are copied, so the destructor frees the bitmap even if
  // QkDibCopy fails.
  m_header = copy;
  m_ownsBitmap = 1;
  // With no separate pixel pointer, Bits finds the pixels of the copy through its own header. The
  // caller's pointer must not be kept here, since it belongs to the source layout.
  m_bits = nullptr;
  m_stride = DWORD(qk::DibStride(copy->biBitCount, copy->biWidth));
  // The source is read with its own rectangle and stride, while the target has the pixel type
  // chosen by SetKind, so this step also does the conversion.
  return QkDibCopy(copy, nullptr, nullptr, 0, header, bits, rect, stride, 3, 0, 0);
}

HRESULT CDXSurface::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IDXSurface))
    *ppv = static_cast<IDXSurface*>(this);
  else if (IsEqualIID(riid, IID_IQkVideoSurfaceExtension))
    *ppv = static_cast<IQkVideoSurfaceExtension*>(this);
  else
    return E_NOINTERFACE;
  // Both interfaces share one reference count. Each was cast to its own base above, because the
  // two bases can lie at different addresses in the object.
  AddRef();
  return S_OK;
}

ULONG CDXSurface::AddRef() { return m_refs.fetch_add(1) + 1; }

ULONG CDXSurface::Release() {
  const ULONG n = m_refs.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

// The id stays 0 and IncrementGenerationId changes nothing, so callers can't detect changed pixels
// by comparing ids.
HRESULT CDXSurface::GetGenerationId(ULONG* pID) {
  if (pID) *pID = 0;
  return S_OK;
}

HRESULT CDXSurface::IncrementGenerationId(BOOL) { return S_OK; }

HRESULT CDXSurface::GetObjectSize(ULONG* pcbSize) {
  if (pcbSize) *pcbSize = 0;
  return S_OK;
}

// Either output may be null. The format id is one that InitSurface accepts, so a matching surface
// can be created from the answer.
HRESULT CDXSurface::GetPixelFormat(GUID* pFormatID, DXSAMPLEFORMATENUM* pSampleFormatEnum) {
  if (m_pixelType != kPixelType8 && m_pixelType != kPixelTypeFloat) return E_NOTIMPL;
  if (pFormatID) *pFormatID = m_pixelType == kPixelType8 ? DDPF_PMARGB32 : QKPF_ARGBFLOAT;
  if (pSampleFormatEnum) *pSampleFormatEnum = m_sampleFormat;
  return S_OK;
}

// Fails until a bitmap is attached, so bounds are never reported for a surface without pixels.
HRESULT CDXSurface::GetBounds(DXBNDS* pBounds) {
  if (m_header == nullptr || pBounds == nullptr) return E_POINTER;
  *pBounds = m_bounds;
  return S_OK;
}

HRESULT CDXSurface::GetStatusFlags(DWORD* pdwStatusFlags) {
  if (pdwStatusFlags) *pdwStatusFlags = 0;
  return S_OK;
}

HRESULT CDXSurface::SetStatusFlags(DWORD) { return S_OK; }

// The access pointer does the real work, built on this surface for the requested interface. The
// timeout and the lock flags are not used.
HRESULT CDXSurface::LockSurface(const DXBNDS* pBounds, ULONG, DWORD, REFIID riid, void** ppPointer, ULONG*) {
  if (ppPointer == nullptr) return E_POINTER;
  *ppPointer = nullptr;
  if (m_header == nullptr) return E_POINTER;
  return qk::DxtCreateAccessPtr(this, pBounds, riid, ppPointer);
}

HRESULT CDXSurface::GetDirectDrawSurface(REFIID, void** ppSurface) {
  if (ppSurface) *ppSurface = nullptr;
  return E_NOTIMPL;
}

HRESULT CDXSurface::GetColorKey(DXSAMPLE*) { return E_NOTIMPL; }
HRESULT CDXSurface::SetColorKey(DXSAMPLE) { return E_NOTIMPL; }
HRESULT CDXSurface::LockSurfaceDC(const DXBNDS*, ULONG, DWORD, IDXDCLock**) { return E_NOTIMPL; }
HRESULT CDXSurface::SetAppData(DWORD_PTR) { return E_NOTIMPL; }
HRESULT CDXSurface::GetAppData(DWORD_PTR*) { return E_NOTIMPL; }

HRESULT CDXSurface::GetSurfaceInfo(void* pInfo, DWORD cbSize) {
  if (pInfo == nullptr) return E_POINTER;
  BYTE* out = static_cast<BYTE*>(pInfo);
  // The large form carries the same record 8 bytes in. It is cleared first so that the bytes
  // around the record are zero rather than whatever the caller's buffer held.
  if (cbSize == QKVIDEOSURFACEINFO_LARGE_SIZE) {
    memset(out, 0, QKVIDEOSURFACEINFO_LARGE_SIZE);
    memcpy(out + 8, &m_info, sizeof(m_info));
  } else {
    // The smaller of the two sizes is copied: a short buffer gets only the start of the record,
    // and bytes beyond the record in a longer one stay untouched.
    memcpy(out, &m_info, std::min<size_t>(cbSize, sizeof(m_info)));
  }
  return S_OK;
}

HRESULT CDXSurface::SetSurfaceInfo(const void* pInfo, DWORD cbSize) {
  if (pInfo == nullptr) {
    // A null pointer restores these defaults, whatever cbSize says.
    m_info = tQKVIDEOSURFACEINFO{1.0, 0.0, 0};
    return S_OK;
  }
  const BYTE* in = static_cast<const BYTE*>(pInfo);
  // Mirrors GetSurfaceInfo, so a block read in the large form can be passed back unchanged. With a
  // size shorter than the record, the rest of the stored values is kept.
  if (cbSize == QKVIDEOSURFACEINFO_LARGE_SIZE)
    memcpy(&m_info, in + 8, sizeof(m_info));
  else
    memcpy(&m_info, in, std::min<size_t>(cbSize, sizeof(m_info)));
  return S_OK;
}

// ---- task manager --------------------------------------------------------------------------------
HRESULT CDXTaskManager::QueryInterface(REFIID, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = static_cast<IDXTaskManager*>(this);
  AddRef();
  return S_OK;
}

ULONG CDXTaskManager::AddRef() { return m_refs.fetch_add(1) + 1; }

ULONG CDXTaskManager::Release() {
  const ULONG n = m_refs.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

// One processor is reported, as are one thread and a concurrency limit of one below, in line with
// ScheduleTasks, which takes a single task at a time.
HRESULT CDXTaskManager::QueryNumProcessors(ULONG* pulNumProc) {
  if (pulNumProc == nullptr) return E_POINTER;
  *pulNumProc = 1;
  return S_OK;
}

HRESULT CDXTaskManager::SetThreadPoolSize(ULONG) { return S_OK; }

HRESULT CDXTaskManager::GetThreadPoolSize(ULONG* pulNumThreads) {
  if (pulNumThreads) *pulNumThreads = 1;
  return S_OK;
}

HRESULT CDXTaskManager::SetConcurrencyLimit(ULONG) { return S_OK; }

HRESULT CDXTaskManager::GetConcurrencyLimit(ULONG* pulNumThreads) {
  if (pulNumThreads) *pulNumThreads = 1;
  return S_OK;
}

// Runs the task on the calling thread and returns when it has finished. Anything but one task with
// an infinite wait is refused, as there are no threads to run it in the background; the events and
// the task ids are left alone.
HRESULT CDXTaskManager::ScheduleTasks(DXTMTASKINFO TaskInfo[], HANDLE[], DWORD[], ULONG ulNumTasks,
                                      ULONG ulWaitPeriod) {
  if (ulWaitPeriod != INFINITE || ulNumTasks != 1) return E_NOTIMPL;
  if (TaskInfo == nullptr || TaskInfo[0].pfnTaskProc == nullptr) return E_POINTER;
  // The task gets a pointer to this flag as its sign to go on. Nothing here clears it, so the task
  // isn't asked to stop early.
  BOOL keepGoing = TRUE;
  TaskInfo[0].pfnTaskProc(TaskInfo[0].pTaskData, &keepGoing);
  return S_OK;
}

// ScheduleTasks leaves nothing queued behind it, so there is no pending work for these two calls
// to end.
HRESULT CDXTaskManager::TerminateTasks(DWORD[], ULONG, ULONG) { return S_OK; }
HRESULT CDXTaskManager::TerminateRequest(REFIID, ULONG) { return S_OK; }
