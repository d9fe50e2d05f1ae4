// The host side that a video effect (an image transform in a plug-in library) expects around
// itself: a transform factory that creates effects and becomes their site, a surface factory,
// surfaces over the program's bitmaps, and a task manager. There is no display device and no
// thread behind any of them: a surface is a plain bitmap in memory and every operation runs on the
// calling thread.
//
// Objects start with a reference count of 0; their creator takes the first reference through
// QueryInterface. Counts are atomic; nothing else is locked.
#pragma once

#include <atomic>

#include "base/qkapi.h"
#include "base/qklist.h"
#include "shared/qktrans/qkdxtrans.h"

class CDXTaskManager;

// The transform factory, handed to effects as their site. With an object map (the list of
// objects of the plug-in libraries the host loaded itself) CreateTransform looks there first.
class QK_API CDXTransformFactory final : public IDXTransformFactory {
 public:
  explicit CDXTransformFactory(tQKLIST* objectMap = nullptr) : m_objectMap(objectMap) {}
  CDXTransformFactory(const CDXTransformFactory&) = delete;
  CDXTransformFactory& operator=(const CDXTransformFactory&) = delete;

  // IUnknown, this object; IDXTransformFactory and IID_IQkDXHostFactory, this object (its task
  // manager made now); IDXSurfaceFactory and IDXQkSurfaceFactory, a new surface factory.
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // Answers by riid alone: the factory, its task manager or a new surface factory; any other
  // interface: S_OK and null.
  STDMETHOD(QueryService)(REFGUID guidService, REFIID riid, void** ppv) override;
  STDMETHOD(SetService)(REFGUID guidService, IUnknown* pUnkService, BOOL bWeakReference) override;
  STDMETHOD(CreateTransform)(IUnknown** punkInputs, ULONG ulNumInputs, IUnknown** punkOutputs, ULONG ulNumOutputs,
                             IPropertyBag* pInitProps, IErrorLog* pErrLog, REFCLSID TransCLSID, REFIID TransIID,
                             void** ppTransform) override;
  STDMETHOD(InitializeTransform)(IDXTransform* pTransform, IUnknown** punkInputs, ULONG ulNumInputs,
                                 IUnknown** punkOutputs, ULONG ulNumOutputs, IPropertyBag* pInitProps,
                                 IErrorLog* pErrLog) override;

  void SetObjectMap(tQKLIST* objectMap) { m_objectMap = objectMap; }
  tQKLIST* ObjectMap() const { return m_objectMap; }

 private:
  ~CDXTransformFactory();
  HRESULT EnsureTaskManager();

  std::atomic<ULONG> m_refs{0};
  CDXTaskManager* m_taskManager = nullptr;  // one reference, made on first need
  tQKLIST* m_objectMap = nullptr;           // not owned
};

// The surface factory. It has no state: any instance serves any caller.
class QK_API CDXSurfaceFactory final : public IDXSurfaceFactory, public IDXQkSurfaceFactory {
 public:
  CDXSurfaceFactory() = default;
  CDXSurfaceFactory(const CDXSurfaceFactory&) = delete;
  CDXSurfaceFactory& operator=(const CDXSurfaceFactory&) = delete;

  // Makes a surface factory with its first reference, handed out as riid (IDXSurfaceFactory or
  // IDXQkSurfaceFactory). E_NOINTERFACE for any other; E_OUTOFMEMORY.
  static HRESULT Create(REFIID riid, void** ppv);

  // Both faces answer alike: each of the two identifiers gives a new surface factory.
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

  // A surface of the 8-bit (DDPF_PMARGB32, or MEDIASUBTYPE_ARGB32 for the same layout) or float (QKPF_ARGBFLOAT) format over a new bitmap of
  // the bounds' x and y extents. riid must be IDXSurface. After creation a failure (E_POINTER,
  // E_NOTIMPL for another format, E_INVALIDARG for negative extents, the allocation's error)
  // leaves the surface, without a bitmap, in *ppDXSurface for the caller to release.
  STDMETHOD(CreateSurface)(IUnknown* pDirectDraw, const DDSURFACEDESC* pDDSurfaceDesc, const GUID* pFormatID,
                           const DXBNDS* pBounds, DWORD dwFlags, IUnknown* punkOuter, REFIID riid,
                           void** ppDXSurface) override;
  // Display-device surfaces, image files and streams, format copies, textures and blits are not
  // offered here: E_NOTIMPL, with the out pointer (when there is one) set to null.
  STDMETHOD(CreateFromDDSurface)(IUnknown* pDDrawSurface, const GUID* pFormatID, DWORD dwFlags, IUnknown* punkOuter,
                                 REFIID riid, void** ppDXSurface) override;
  STDMETHOD(LoadImage)(const LPWSTR pszFileName, IUnknown* pDirectDraw, const DDSURFACEDESC* pDDSurfaceDesc,
                       const GUID* pFormatID, REFIID riid, void** ppDXSurface) override;
  STDMETHOD(LoadImageFromStream)(IStream* pStream, IUnknown* pDirectDraw, const DDSURFACEDESC* pDDSurfaceDesc,
                                 const GUID* pFormatID, REFIID riid, void** ppDXSurface) override;
  STDMETHOD(CopySurfaceToNewFormat)(IDXSurface* pSrc, IUnknown* pDirectDraw, const DDSURFACEDESC* pDDSurfaceDesc,
                                    const GUID* pDestFormatID, IDXSurface** ppNewSurface) override;
  STDMETHOD(CreateD3DRMTexture)(IDXSurface* pSrc, IUnknown* pDirectDraw, IUnknown* pD3DRM3, REFIID riid,
                                void** ppTexture3) override;
  STDMETHOD(BitBlt)(IDXSurface* pDest, const DXVEC* pPlacement, IDXSurface* pSrc, const DXBNDS* pClipBounds,
                    DWORD dwFlags) override;

  // Wraps a program bitmap in a new surface with one reference. An 8-bit surface uses the
  // caller's pixels when the bitmap is 8-bit BGRA (types 28, 29), a float surface when it is float
  // RGBA (32); otherwise the surface holds a converted copy of the rectangle, which the caller's
  // bitmap does not see. A top-down bitmap or a negative stride is always copied (the access
  // pointers walk bottom-up rows). E_POINTER for a null header or out pointer; on any failure
  // *ppSurface is null.
  STDMETHOD(CreateFromDib)(BITMAPINFOHEADER* pHeader, void* pBits, const RECT* pRect, LONG lStride,
                           BOOL floatSurface, IDXSurface** ppSurface) override;

 private:
  ~CDXSurfaceFactory() = default;
  std::atomic<ULONG> m_refs{0};
};

// A surface over a packed bitmap: 8-bit BGRA (pixel type 28, sample format DXPF_PMARGB32, the
// bytes handed over as they are) or float RGBA (pixel type 32, sample format 0). Rows are
// bottom-up in memory.
class QK_API CDXSurface final : public IDXSurface, public IQkVideoSurfaceExtension {
 public:
  CDXSurface() = default;
  CDXSurface(const CDXSurface&) = delete;
  CDXSurface& operator=(const CDXSurface&) = delete;

  // IDXSurface and IQkVideoSurfaceExtension; nothing else (IUnknown included).
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // Generation, size and status are not kept: 0 is written, S_OK.
  STDMETHOD(GetGenerationId)(ULONG* pID) override;
  STDMETHOD(IncrementGenerationId)(BOOL bRefresh) override;
  STDMETHOD(GetObjectSize)(ULONG* pcbSize) override;
  STDMETHOD(GetPixelFormat)(GUID* pFormatID, DXSAMPLEFORMATENUM* pSampleFormatEnum) override;
  STDMETHOD(GetBounds)(DXBNDS* pBounds) override;
  STDMETHOD(GetStatusFlags)(DWORD* pdwStatusFlags) override;
  STDMETHOD(SetStatusFlags)(DWORD dwStatusFlags) override;
  // An access pointer of the kind riid names (the 8-bit or float read or read/write pointer),
  // whatever the surface's format; its origin is the lock bounds' minimum corner (null: the top
  // left pixel). Nothing is locked. E_NOINTERFACE for another riid; E_POINTER without a bitmap.
  STDMETHOD(LockSurface)(const DXBNDS* pBounds, ULONG ulTimeOut, DWORD dwFlags, REFIID riid, void** ppPointer,
                         ULONG* pulGenerationId) override;
  STDMETHOD(GetDirectDrawSurface)(REFIID riid, void** ppSurface) override;
  STDMETHOD(GetColorKey)(DXSAMPLE* pColorKey) override;
  STDMETHOD(SetColorKey)(DXSAMPLE ColorKey) override;
  STDMETHOD(LockSurfaceDC)(const DXBNDS* pBounds, ULONG ulTimeOut, DWORD dwFlags, IDXDCLock** ppDCLock) override;
  STDMETHOD(SetAppData)(DWORD_PTR dwAppData) override;
  STDMETHOD(GetAppData)(DWORD_PTR* pdwAppData) override;

  // The information record: size 112 is the larger form, any other size the first
  // min(size, 24) bytes of tQKVIDEOSURFACEINFO. Setting null restores the defaults.
  STDMETHOD(GetSurfaceInfo)(void* pInfo, DWORD cbSize) override;
  STDMETHOD(SetSurfaceInfo)(const void* pInfo, DWORD cbSize) override;

  // A new bitmap of the format and bounds (see CDXSurfaceFactory::CreateSurface).
  HRESULT InitSurface(const GUID* formatId, const DXBNDS* bounds);
  // The steps of CDXSurfaceFactory::CreateFromDib.
  HRESULT InitFromDib(BITMAPINFOHEADER* header, void* bits, const RECT* rect, LONG stride, BOOL floatSurface);

  BITMAPINFOHEADER* Header() const { return m_header; }
  // The first byte of the pixel rows (the caller's pixels, or those behind the header).
  BYTE* Bits() const;
  // Bytes from one row to the next in memory (the computed stride when none was given).
  DWORD RowBytes() const;
  int PixelType() const { return m_pixelType; }
  DXSAMPLEFORMATENUM SampleFormat() const { return m_sampleFormat; }
  BOOL OwnsBitmap() const { return m_ownsBitmap; }

 private:
  ~CDXSurface();
  void SetKind(BOOL floatSurface);

  BITMAPINFOHEADER* m_header = nullptr;
  BYTE* m_bits = nullptr;  // null: the pixels follow the header
  DWORD m_stride = 0;      // 0: the computed stride
  DXBNDS m_bounds = {};
  DXSAMPLEFORMATENUM m_sampleFormat = DXPF_NONSTANDARD;
  std::atomic<ULONG> m_refs{0};
  BOOL m_ownsBitmap = 1;
  tQKVIDEOSURFACEINFO m_info = {1.0, 0.0, 0};
  int m_pixelType = 0;
};

// The task manager: one processor, and a single task with an infinite wait runs inline.
class QK_API CDXTaskManager final : public IDXTaskManager {
 public:
  CDXTaskManager() = default;
  CDXTaskManager(const CDXTaskManager&) = delete;
  CDXTaskManager& operator=(const CDXTaskManager&) = delete;

  // Any identifier gives the task manager itself.
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(QueryNumProcessors)(ULONG* pulNumProc) override;
  STDMETHOD(SetThreadPoolSize)(ULONG ulNumThreads) override;
  STDMETHOD(GetThreadPoolSize)(ULONG* pulNumThreads) override;
  STDMETHOD(SetConcurrencyLimit)(ULONG ulNumThreads) override;
  STDMETHOD(GetConcurrencyLimit)(ULONG* pulNumThreads) override;
  // Runs the one task of an infinite wait on the calling thread; anything else is E_NOTIMPL and
  // runs nothing.
  STDMETHOD(ScheduleTasks)(DXTMTASKINFO TaskInfo[], HANDLE Events[], DWORD TaskIDs[], ULONG ulNumTasks,
                           ULONG ulWaitPeriod) override;
  STDMETHOD(TerminateTasks)(DWORD TaskIDs[], ULONG ulCount, ULONG ulTimeOut) override;
  STDMETHOD(TerminateRequest)(REFIID RequestID, ULONG ulTimeOut) override;

 private:
  ~CDXTaskManager() = default;
  std::atomic<ULONG> m_refs{0};
};
