// Image transform interfaces: transforms and effects, their factory, surfaces with their factory
// and access pointers, the task manager, and their records. Declarations only: the video effect
// host of the kernel implements the factories, surfaces and pointers itself, and the effects live
// in plug-in libraries. DirectDraw stays opaque (its objects are passed as IUnknown*, its surface
// description is never looked into).
//
// Interfaces list their operations in the documented slot order (see wincom.h).
#pragma once

#include "platform/com/winole.h"

// Used only through pointers, so the incomplete type is enough; any code that reads a member or
// takes sizeof will not compile.
struct DDSURFACEDESC;  // opaque
struct IDXDCLock;      // never handed out here
struct IDXSurface;
struct IDXTransform;

// ---- bounds and vectors -----------------------------------------------------------------------
enum DXBNDID : INT32 { DXB_X = 0, DXB_Y = 1, DXB_Z = 2, DXB_T = 3 };
// The tag that says which union member of DXBNDS or DXVEC is in use: 0 reads D (LONG), 1 LD
// (LONGLONG), 2 C (FLOAT) and 3 LC (DOUBLE). Reading another member reinterprets the same bytes
// without an error.
enum DXBNDTYPE : INT32 { DXBT_DISCRETE = 0, DXBT_DISCRETE64 = 1, DXBT_CONTINUOUS = 2, DXBT_CONTINUOUS64 = 3 };

// Max is the first position outside, so an extent is Max - Min with no + 1: Min 10 and Max 30
// cover 20 pixels, 10 to 29.
struct DXDBND {
  LONG Min;
  LONG Max;
};
struct DXDBND64 {
  LONGLONG Min;
  LONGLONG Max;
};
struct DXCBND {
  FLOAT Min;
  FLOAT Max;
};
struct DXCBND64 {
  DOUBLE Min;
  DOUBLE Max;
};
// As a function parameter this array type decays to a pointer to DXDBND, so the length of 4 is not
// checked there.
typedef DXDBND DXDBNDS[4];

// Bounds of x, y, z and t (index DXBNDID), each [Min, Max), in the form eType names.
struct DXBNDS {
  DXBNDTYPE eType;
  // The members overlap and differ in size: D and C take 32 bytes, LD and LC 64. The 64-bit
  // members also force 8-byte alignment, which puts 4 bytes of padding after eType.
  union {
    DXDBND D[4];
    DXDBND64 LD[4];
    DXCBND C[4];
    DXCBND64 LC[4];
  } u;
};
// 4 bytes of tag, 4 of padding and 4 * 16 bytes of 64-bit bounds make 72. Plug-in libraries share
// this layout, so a failure here means a binary mismatch with them.
static_assert(sizeof(DXBNDS) == 72 && offsetof(DXBNDS, u) == 8);

// One position per axis, indexed by DXBNDID and tagged as DXBNDS is. It holds no extent: as a
// placement it goes beside a DXBNDS that gives the clip area.
struct DXVEC {
  DXBNDTYPE eType;
  union {
    LONG D[4];
    LONGLONG LD[4];
    FLOAT C[4];
    DOUBLE LC[4];
  } u;
};
static_assert(sizeof(DXVEC) == 40 && offsetof(DXVEC, u) == 8);

// ---- samples and surface access ---------------------------------------------------------------------
// One pixel, blue first. DXPMSAMPLE holds premultiplied colour, DXSAMPLE plain colour.
struct DXBASESAMPLE {
  // The order of these fields is the memory order. Read as one little-endian DWORD, a sample is
  // 0xAARRGGBB: Blue 0x10, Green 0x20, Red 0x30, Alpha 0xFF gives 0xFF302010.
  BYTE Blue;
  BYTE Green;
  BYTE Red;
  BYTE Alpha;
};
// The two derived types add no data; they exist as separate types so that plain and premultiplied
// samples cannot be mixed by accident. Full red at alpha 128 is Red 255 in a DXSAMPLE but Red 128
// in a DXPMSAMPLE. A cast through DXBASESAMPLE loses this check.
struct DXSAMPLE : DXBASESAMPLE {};
struct DXPMSAMPLE : DXBASESAMPLE {};
static_assert(sizeof(DXBASESAMPLE) == 4 && sizeof(DXSAMPLE) == 4 && sizeof(DXPMSAMPLE) == 4);

// The values must stay within 0 to 3, because DXRUNINFO stores them in two bits.
enum DXRUNTYPE : INT32 { DXRUNTYPE_CLEAR = 0, DXRUNTYPE_OPAQUE = 1, DXRUNTYPE_TRANS = 2, DXRUNTYPE_UNKNOWN = 3 };

// A run of Count pixels of one DXRUNTYPE: the word is (Count << 2) | Type.
struct DXRUNINFO {
  // Declared first so that it takes the low bits of the word. A run of 5 opaque pixels is (5 << 2)
  // | 1 = 21. Count has 30 bits, so a larger value loses its high bits.
  ULONG Type : 2;
  ULONG Count : 30;
};
static_assert(sizeof(DXRUNINFO) == 4);

// The low word numbers the format and the high word describes it, so DXPF_PMARGB32 is 0x00060001
// and DXPF_ARGB32 is 0x00070002. The DWORD base type keeps DXPF_FLAGSMASK from being a negative
// value.
enum DXSAMPLEFORMATENUM : DWORD {
  DXPF_FLAGSMASK = 0xFFFF0000u,
  DXPF_NONPREMULT = 0x00010000u,
  DXPF_TRANSPARENCY = 0x00020000u,
  DXPF_TRANSLUCENCY = 0x00040000u,
  // The error values form one three-bit field, not separate flags. Mask with DXPF_ERRORMASK and
  // compare: DXPF_3BITERROR (0x3 in the field) contains the bit of DXPF_2BITERROR (0x2), so a
  // plain bit test would match both.
  DXPF_2BITERROR = 0x00200000u,
  DXPF_3BITERROR = 0x00300000u,
  DXPF_4BITERROR = 0x00400000u,
  DXPF_5BITERROR = 0x00500000u,
  DXPF_ERRORMASK = 0x00700000u,
  DXPF_NONSTANDARD = 0,
  DXPF_PMARGB32 = 1u | DXPF_TRANSPARENCY | DXPF_TRANSLUCENCY,
  DXPF_ARGB32 = 2u | DXPF_NONPREMULT | DXPF_TRANSPARENCY | DXPF_TRANSLUCENCY,
  DXPF_RGB32 = 5u,
  DXPF_RGB24 = 6u,
};

// What an access pointer tells of the pixels under it.
struct DXNATIVETYPEINFO {
  BYTE* pCurrentData;
  BYTE* pFirstByte;
  LONG lPitch;
  DWORD dwColorKey;
};
// Two 8-byte pointers and two 4-byte values; the assertion holds only where pointers are 64 bits
// wide.
static_assert(sizeof(DXNATIVETYPEINFO) == 24 && offsetof(DXNATIVETYPEINFO, lPitch) == 16);

// A rectangle of samples: rows of rect's width, each followed by lRowPadding unused samples.
struct DXPACKEDRECTDESC {
  DXBASESAMPLE* pSamples;
  // pSamples has the common base type, so this flag alone tells whether it points at DXPMSAMPLE
  // (nonzero) or DXSAMPLE (zero) data.
  BOOL bPremult;
  RECT rect;
  // Counted in samples, not bytes. With a rect from left 10 to right 30 and a padding of 4, the
  // next row starts 24 samples, or 96 bytes, further on.
  LONG lRowPadding;
};
static_assert(sizeof(DXPACKEDRECTDESC) == 32 && offsetof(DXPACKEDRECTDESC, rect) == 12 &&
              offsetof(DXPACKEDRECTDESC, lRowPadding) == 28);

struct DXOVERSAMPLEDESC {
  POINT p;
  DXPMSAMPLE Color;
};
static_assert(sizeof(DXOVERSAMPLEDESC) == 12);

// ---- tasks --------------------------------------------------------------------------------------
typedef void(CALLBACK* PFNDXTASKPROC)(void* pTaskData, BOOL* pbContinueProcessing);
typedef void(CALLBACK* PFNDXAPCPROC)(DWORD_PTR dwAPCData);

// Each callback is paired with its own argument: pTaskData goes to pfnTaskProc, dwCompletionData
// to pfnCompletionAPC. The record holds only raw pointers and owns nothing, so what they point at
// has to stay valid for as long as the task can use it.
struct DXTMTASKINFO {
  PFNDXTASKPROC pfnTaskProc;
  PVOID pTaskData;
  PFNDXAPCPROC pfnCompletionAPC;
  DWORD_PTR dwCompletionData;
  const GUID* pRequestID;
};
static_assert(sizeof(DXTMTASKINFO) == 40);

// ---- flags ------------------------------------------------------------------------------------
// Misc flags of a transform (GetMiscFlags / SetMiscFlags): options in the low word, capabilities
// in the high word.
#define DXTMF_BLEND_WITH_OUTPUT 0x00000001u
#define DXTMF_DITHER_OUTPUT 0x00000002u
// Separates options from capabilities. The blend and dither options shifted left by 16 give their
// capability bits: 0x00000002 << 16 is 0x00020000, DXTMF_DITHER_SUPPORTED. The capabilities from
// 0x01000000 upwards have no option in the low word.
#define DXTMF_OPTION_MASK 0x0000FFFFu
#define DXTMF_BLEND_SUPPORTED 0x00010000u
#define DXTMF_DITHER_SUPPORTED 0x00020000u
#define DXTMF_INPLACE_OPERATION 0x01000000u
#define DXTMF_BOUNDS_SUPPORTED 0x02000000u
#define DXTMF_PLACEMENT_SUPPORTED 0x04000000u
#define DXTMF_QUALITY_SUPPORTED 0x08000000u
#define DXTMF_OPAQUE_RESULT 0x10000000u

// Capabilities of an effect (get_Capabilities).
#define DXTET_PERIODIC 0x1
#define DXTET_MORPH 0x2

// LockSurface flags.
#define DXLOCKF_READ 0x0u
// The one bit to test for write access; DXLOCKF_READ is 0, so masking with it always gives 0.
#define DXLOCKF_READWRITE 0x1u

// ---- interfaces ---------------------------------------------------------------------------------------
struct IDXBaseObject : IUnknown {
  // These three take vtable slots 3 to 5, after those of IUnknown. IDXTransform and IDXSurface
  // both continue at slot 6, so an operation added or moved here shifts every later slot of both
  // and breaks calls to and from plug-in libraries.
  STDMETHOD(GetGenerationId)(ULONG* pID) PURE;
  STDMETHOD(IncrementGenerationId)(BOOL bRefresh) PURE;
  STDMETHOD(GetObjectSize)(ULONG* pcbSize) PURE;
};
QK_INTERFACE_ID(IDXBaseObject, 0x17B59B2B, 0x9CC8, 0x11D1, 0x90, 0x53, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D);

struct IDXTransform : IDXBaseObject {
  // Supplies the inputs and outputs that Execute then works on, so it comes first. Each array is
  // paired with its own count.
  STDMETHOD(Setup)(IUnknown* const* punkInputs, ULONG ulNumInputs, IUnknown* const* punkOutputs, ULONG ulNumOutputs,
                   DWORD dwFlags) PURE;
  STDMETHOD(Execute)(const GUID* pRequestID, const DXBNDS* pClipBnds, const DXVEC* pPlacement) PURE;
  STDMETHOD(MapBoundsIn2Out)(const DXBNDS* pInBounds, ULONG ulNumInBnds, ULONG ulOutIndex, DXBNDS* pOutBounds) PURE;
  STDMETHOD(MapBoundsOut2In)(ULONG ulOutIndex, const DXBNDS* pOutBounds, ULONG ulInIndex, DXBNDS* pInBounds) PURE;
  STDMETHOD(SetMiscFlags)(DWORD dwMiscFlags) PURE;
  STDMETHOD(GetMiscFlags)(DWORD* pdwMiscFlags) PURE;
  STDMETHOD(GetInOutInfo)(BOOL bIsOutput, ULONG ulIndex, DWORD* pdwFlags, GUID* pIDs, ULONG* pcIDs,
                          IUnknown** ppUnkCurrentObject) PURE;
  STDMETHOD(SetQuality)(FLOAT fQuality) PURE;
  STDMETHOD(GetQuality)(FLOAT* fQuality) PURE;
};
QK_INTERFACE_ID(IDXTransform, 0x30A5FB78, 0xE11F, 0x11D1, 0x90, 0x64, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D);

// Derives from IDispatch, not from IDXTransform, so its own operations start at slot 7 and a
// transform pointer cannot be cast to it; ask the object with QueryInterface.
struct IDXEffect : IDispatch {
  STDMETHOD(get_Capabilities)(LONG* pVal) PURE;
  STDMETHOD(get_Progress)(FLOAT* pVal) PURE;
  STDMETHOD(put_Progress)(FLOAT newVal) PURE;
  STDMETHOD(get_StepResolution)(FLOAT* pVal) PURE;
  STDMETHOD(get_Duration)(FLOAT* pVal) PURE;
  STDMETHOD(put_Duration)(FLOAT newVal) PURE;
};
QK_INTERFACE_ID(IDXEffect, 0xE31FB81B, 0x1335, 0x11D1, 0x81, 0x89, 0x00, 0x00, 0xF8, 0x75, 0x57, 0xDB);

struct IDXTransformFactory : IServiceProvider {
  STDMETHOD(SetService)(REFGUID guidService, IUnknown* pUnkService, BOOL bWeakReference) PURE;
  STDMETHOD(CreateTransform)(IUnknown** punkInputs, ULONG ulNumInputs, IUnknown** punkOutputs, ULONG ulNumOutputs,
                             IPropertyBag* pInitProps, IErrorLog* pErrLog, REFCLSID TransCLSID, REFIID TransIID,
                             void** ppTransform) PURE;
  // Takes a transform that already exists, so unlike CreateTransform it needs no class or
  // interface identifier; the inputs, outputs and initial properties are the same.
  STDMETHOD(InitializeTransform)(IDXTransform* pTransform, IUnknown** punkInputs, ULONG ulNumInputs,
                                 IUnknown** punkOutputs, ULONG ulNumOutputs, IPropertyBag* pInitProps,
                                 IErrorLog* pErrLog) PURE;
};
QK_INTERFACE_ID(IDXTransformFactory, 0x6A950B2B, 0xA971, 0x11D1, 0x81, 0xC8, 0x00, 0x00, 0xF8, 0x75, 0x57, 0xDB);

struct IDXSurface : IDXBaseObject {
  STDMETHOD(GetPixelFormat)(GUID* pFormatID, DXSAMPLEFORMATENUM* pSampleFormatEnum) PURE;
  STDMETHOD(GetBounds)(DXBNDS* pBounds) PURE;
  STDMETHOD(GetStatusFlags)(DWORD* pdwStatusFlags) PURE;
  STDMETHOD(SetStatusFlags)(DWORD dwStatusFlags) PURE;
  // riid chooses the access pointer, IDXARGBReadPtr or IDXARGBReadWritePtr, and ppPointer must be
  // of that type. There is no unlock operation here: the lock lasts until the returned pointer is
  // released.
  STDMETHOD(LockSurface)(const DXBNDS* pBounds, ULONG ulTimeOut, DWORD dwFlags, REFIID riid, void** ppPointer,
                         ULONG* pulGenerationId) PURE;
  STDMETHOD(GetDirectDrawSurface)(REFIID riid, void** ppSurface) PURE;
  STDMETHOD(GetColorKey)(DXSAMPLE* pColorKey) PURE;
  STDMETHOD(SetColorKey)(DXSAMPLE ColorKey) PURE;
  STDMETHOD(LockSurfaceDC)(const DXBNDS* pBounds, ULONG ulTimeOut, DWORD dwFlags, IDXDCLock** ppDCLock) PURE;
  STDMETHOD(SetAppData)(DWORD_PTR dwAppData) PURE;
  STDMETHOD(GetAppData)(DWORD_PTR* pdwAppData) PURE;
};
QK_INTERFACE_ID(IDXSurface, 0xB39FD73F, 0xE139, 0x11D1, 0x90, 0x65, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D);

struct IDXSurfaceFactory : IUnknown {
  STDMETHOD(CreateSurface)(IUnknown* pDirectDraw, const DDSURFACEDESC* pDDSurfaceDesc, const GUID* pFormatID,
                           const DXBNDS* pBounds, DWORD dwFlags, IUnknown* punkOuter, REFIID riid,
                           void** ppDXSurface) PURE;
  STDMETHOD(CreateFromDDSurface)(IUnknown* pDDrawSurface, const GUID* pFormatID, DWORD dwFlags, IUnknown* punkOuter,
                                 REFIID riid, void** ppDXSurface) PURE;
  // The const applies to the pointer, not to the characters, so a const WCHAR string needs a cast
  // to be passed.
  STDMETHOD(LoadImage)(const LPWSTR pszFileName, IUnknown* pDirectDraw, const DDSURFACEDESC* pDDSurfaceDesc,
                       const GUID* pFormatID, REFIID riid, void** ppDXSurface) PURE;
  STDMETHOD(LoadImageFromStream)(IStream* pStream, IUnknown* pDirectDraw, const DDSURFACEDESC* pDDSurfaceDesc,
                                 const GUID* pFormatID, REFIID riid, void** ppDXSurface) PURE;
  STDMETHOD(CopySurfaceToNewFormat)(IDXSurface* pSrc, IUnknown* pDirectDraw, const DDSURFACEDESC* pDDSurfaceDesc,
                                    const GUID* pDestFormatID, IDXSurface** ppNewSurface) PURE;
  STDMETHOD(CreateD3DRMTexture)(IDXSurface* pSrc, IUnknown* pDirectDraw, IUnknown* pD3DRM3, REFIID riid,
                                void** ppTexture3) PURE;
  STDMETHOD(BitBlt)(IDXSurface* pDest, const DXVEC* pPlacement, IDXSurface* pSrc, const DXBNDS* pClipBounds,
                    DWORD dwFlags) PURE;
};
QK_INTERFACE_ID(IDXSurfaceFactory, 0x144946F5, 0xC4D4, 0x11D1, 0x81, 0xD1, 0x00, 0x00, 0xF8, 0x75, 0x57, 0xDB);

// Access pointers: a cursor over a locked surface that unpacks pixels into samples and (the
// read/write pointer) packs samples back. Most operations answer nothing.
struct IDXARGBReadPtr : IUnknown {
  STDMETHOD(GetSurface)(REFIID riid, void** ppSurface) PURE;
  STDMETHOD_(DXSAMPLEFORMATENUM, GetNativeType)(DXNATIVETYPEINFO* pInfo) PURE;
  // Signed and relative to the current position, unlike MoveToRow and MoveToXY, which take
  // unsigned absolute coordinates.
  STDMETHOD_(void, Move)(LONG cSamples) PURE;
  STDMETHOD_(void, MoveToRow)(ULONG y) PURE;
  STDMETHOD_(void, MoveToXY)(ULONG x, ULONG y) PURE;
  // The runs come one after another in DXRUNINFO form. A 10-pixel row of 3 clear and 7 opaque
  // pixels is the words 12 and 29, and adding up the Count fields gives back the row's width.
  STDMETHOD_(ULONG, MoveAndGetRunInfo)(ULONG Row, const DXRUNINFO** ppInfo) PURE;
  STDMETHOD_(DXSAMPLE*, Unpack)(DXSAMPLE* pSamples, ULONG cSamples, BOOL bMove) PURE;
  STDMETHOD_(DXPMSAMPLE*, UnpackPremult)(DXPMSAMPLE* pSamples, ULONG cSamples, BOOL bMove) PURE;
  STDMETHOD_(void, UnpackRect)(const DXPACKEDRECTDESC* pRectDesc) PURE;
};
QK_INTERFACE_ID(IDXARGBReadPtr, 0xEAAAC2D6, 0xC290, 0x11D1, 0x90, 0x5D, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D);

// Starts at slot 12, after the nine operations of the read pointer, so a read/write pointer also
// serves wherever an IDXARGBReadPtr is taken, such as pSrc below.
struct IDXARGBReadWritePtr : IDXARGBReadPtr {
  STDMETHOD_(void, PackAndMove)(const DXSAMPLE* pSamples, ULONG cSamples) PURE;
  STDMETHOD_(void, PackPremultAndMove)(const DXPMSAMPLE* pSamples, ULONG cSamples) PURE;
  STDMETHOD_(void, PackRect)(const DXPACKEDRECTDESC* pRectDesc) PURE;
  STDMETHOD_(void, CopyAndMoveBoth)(DXBASESAMPLE* pScratchBuffer, IDXARGBReadPtr* pSrc, ULONG cSamples,
                                    BOOL bIsOpaque) PURE;
  STDMETHOD_(void, CopyRect)(DXBASESAMPLE* pScratchBuffer, const RECT* pDestRect, IDXARGBReadPtr* pSrc,
                             const POINT* pSrcOrigin, BOOL bIsOpaque) PURE;
  // SampVal is premultiplied. With bDoOver it is composited as source + destination * (255 -
  // alpha) / 255: red 128 at alpha 128 over opaque red 255 gives 128 + 127 = 255.
  STDMETHOD_(void, FillAndMove)(DXBASESAMPLE* pScratchBuffer, DXPMSAMPLE SampVal, ULONG cSamples, BOOL bDoOver) PURE;
  STDMETHOD_(void, FillRect)(const RECT* pRect, DXPMSAMPLE SampVal, BOOL bDoOver) PURE;
  STDMETHOD_(void, OverSample)(const DXOVERSAMPLEDESC* pOverDesc) PURE;
  STDMETHOD_(void, OverArrayAndMove)(DXBASESAMPLE* pScratchBuffer, const DXPMSAMPLE* pSrc, ULONG cSamples) PURE;
};
QK_INTERFACE_ID(IDXARGBReadWritePtr, 0xEAAAC2D7, 0xC290, 0x11D1, 0x90, 0x5D, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D);

struct IDXTaskManager : IUnknown {
  STDMETHOD(QueryNumProcessors)(ULONG* pulNumProc) PURE;
  STDMETHOD(SetThreadPoolSize)(ULONG ulNumThreads) PURE;
  STDMETHOD(GetThreadPoolSize)(ULONG* pulNumThreads) PURE;
  STDMETHOD(SetConcurrencyLimit)(ULONG ulNumThreads) PURE;
  STDMETHOD(GetConcurrencyLimit)(ULONG* pulNumThreads) PURE;
  // TaskInfo and TaskIDs are parallel arrays of ulNumTasks entries, passed as bare pointers, so
  // nothing checks their length. The identifiers are what TerminateTasks takes later.
  STDMETHOD(ScheduleTasks)(DXTMTASKINFO TaskInfo[], HANDLE Events[], DWORD TaskIDs[], ULONG ulNumTasks,
                           ULONG ulWaitPeriod) PURE;
  STDMETHOD(TerminateTasks)(DWORD TaskIDs[], ULONG ulCount, ULONG ulTimeOut) PURE;
  // REFIID is just a GUID reference here: it names a request, as pRequestID of DXTMTASKINFO does,
  // not an interface. One request can cover several tasks.
  STDMETHOD(TerminateRequest)(REFIID RequestID, ULONG ulTimeOut) PURE;
};
QK_INTERFACE_ID(IDXTaskManager, 0x254DBBC1, 0xF922, 0x11D0, 0x88, 0x3A, 0x3C, 0x8B, 0x00, 0xC1, 0x00, 0x00);

// The pixel format of 32-bit premultiplied ARGB surfaces (blue first in memory).
QK_GUID(DDPF_PMARGB32, 0xBBF7D403, 0x143F, 0x11D1, 0xB5, 0x0A, 0x00, 0x00, 0xF8, 0x75, 0x6A, 0x10);

// The category under which image transforms register their classes.
QK_GUID(CATID_DXImageTransform, 0xC501EDBE, 0x9E70, 0x11D1, 0x90, 0x53, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D);
