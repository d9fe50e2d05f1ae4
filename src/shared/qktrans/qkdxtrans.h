// The program's own additions to the image transform interfaces: float samples and their access
// pointers, the surface factory that wraps the program's bitmaps, the surface information record,
// and the identifiers of the host's transform factory and of the float pixel format. Effects in
// plug-in libraries use these beside the system's transform interfaces.
//
// Interfaces list their operations in slot order (see platform/com/wincom.h).
#pragma once

#include "platform/qkwin.h"

// One float pixel, blue first as in the 8-bit sample; nominally 0.0 to 1.0 a channel.
struct QKFLOATSAMPLE {
  FLOAT Blue;
  FLOAT Green;
  FLOAT Red;
  FLOAT Alpha;
};
static_assert(sizeof(QKFLOATSAMPLE) == 16);

// Information a host gives a surface for the frame it holds (the 24-byte form).
struct tQKVIDEOSURFACEINFO {
  DOUBLE dFirst;       // default 1.0: the fourth double of the host's frame context
  DOUBLE dSecond;      // default 0.0: the third double of the host's frame context
  LONGLONG rtFrame;    // default 0: the frame time (nano time)
};
static_assert(sizeof(tQKVIDEOSURFACEINFO) == 24);
// The larger form some effects ask for: the same three values at byte offsets 8, 16 and 24 of
// 112 bytes, the rest zero.
#define QKVIDEOSURFACEINFO_LARGE_SIZE 112u

// The float pixel format of surfaces (RGBA, 32-bit float a channel, blue first in memory).
QK_GUID(QKPF_ARGBFLOAT, 0xEC385932, 0x2D38, 0x11D2, 0x99, 0xD3, 0x00, 0xC0, 0x4F, 0x8E, 0xDC, 0x2D);
// The host's transform factory: answered like IDXTransformFactory.
QK_GUID(IID_IQkDXHostFactory, 0x8A1693F9, 0x4830, 0x11D2, 0x95, 0xC6, 0x00, 0xC0, 0x4F, 0x8E, 0xDC, 0x2D);

// Access pointers with float samples: the operations of IDXARGBReadPtr / IDXARGBReadWritePtr in
// the same slots. A packed-rectangle record's sample array holds QKFLOATSAMPLE here.
struct IQKARGBFLOATReadPtr : IUnknown {
  STDMETHOD(GetSurface)(REFIID riid, void** ppSurface) PURE;
  STDMETHOD_(DXSAMPLEFORMATENUM, GetNativeType)(DXNATIVETYPEINFO* pInfo) PURE;
  STDMETHOD_(void, Move)(LONG cSamples) PURE;
  STDMETHOD_(void, MoveToRow)(ULONG y) PURE;
  STDMETHOD_(void, MoveToXY)(ULONG x, ULONG y) PURE;
  STDMETHOD_(ULONG, MoveAndGetRunInfo)(ULONG Row, const DXRUNINFO** ppInfo) PURE;
  STDMETHOD_(QKFLOATSAMPLE*, Unpack)(QKFLOATSAMPLE* pSamples, ULONG cSamples, BOOL bMove) PURE;
  STDMETHOD_(QKFLOATSAMPLE*, UnpackPremult)(QKFLOATSAMPLE* pSamples, ULONG cSamples, BOOL bMove) PURE;
  STDMETHOD_(void, UnpackRect)(const DXPACKEDRECTDESC* pRectDesc) PURE;
};
QK_INTERFACE_ID(IQKARGBFLOATReadPtr, 0xEC385924, 0x2D38, 0x11D2, 0x99, 0xD3, 0x00, 0xC0, 0x4F, 0x8E, 0xDC, 0x2D);

struct IQKARGBFLOATReadWritePtr : IQKARGBFLOATReadPtr {
  STDMETHOD_(void, PackAndMove)(const QKFLOATSAMPLE* pSamples, ULONG cSamples) PURE;
  STDMETHOD_(void, PackPremultAndMove)(const QKFLOATSAMPLE* pSamples, ULONG cSamples) PURE;
  STDMETHOD_(void, PackRect)(const DXPACKEDRECTDESC* pRectDesc) PURE;
  STDMETHOD_(void, CopyAndMoveBoth)(QKFLOATSAMPLE* pScratchBuffer, IQKARGBFLOATReadPtr* pSrc, ULONG cSamples,
                                    BOOL bIsOpaque) PURE;
  STDMETHOD_(void, CopyRect)(QKFLOATSAMPLE* pScratchBuffer, const RECT* pDestRect, IQKARGBFLOATReadPtr* pSrc,
                             const POINT* pSrcOrigin, BOOL bIsOpaque) PURE;
  STDMETHOD_(void, FillAndMove)(QKFLOATSAMPLE* pScratchBuffer, QKFLOATSAMPLE SampVal, ULONG cSamples,
                                BOOL bDoOver) PURE;
  STDMETHOD_(void, FillRect)(const RECT* pRect, QKFLOATSAMPLE SampVal, BOOL bDoOver) PURE;
  STDMETHOD_(void, OverSample)(const DXOVERSAMPLEDESC* pOverDesc) PURE;
  STDMETHOD_(void, OverArrayAndMove)(QKFLOATSAMPLE* pScratchBuffer, const QKFLOATSAMPLE* pSrc, ULONG cSamples) PURE;
};
QK_INTERFACE_ID(IQKARGBFLOATReadWritePtr, 0xEC385927, 0x2D38, 0x11D2, 0x99, 0xD3, 0x00, 0xC0, 0x4F, 0x8E, 0xDC,
                0x2D);

// The surface factory's second face: wraps a program bitmap (header, pixels or null, rectangle or
// null, stride or 0) as an 8-bit surface, or with floatSurface 1 as a float surface.
struct IDXQkSurfaceFactory : IUnknown {
  STDMETHOD(CreateFromDib)(BITMAPINFOHEADER* pHeader, void* pBits, const RECT* pRect, LONG lStride,
                           BOOL floatSurface, IDXSurface** ppSurface) PURE;
};
QK_INTERFACE_ID(IDXQkSurfaceFactory, 0xD2E5112C, 0x8DC1, 0x48DA, 0xBB, 0xED, 0x60, 0x45, 0x77, 0x44, 0x2A, 0x3C);

// The surface's information record (tQKVIDEOSURFACEINFO; size 112 asks for the larger form).
struct IQkVideoSurfaceExtension : IUnknown {
  STDMETHOD(GetSurfaceInfo)(void* pInfo, DWORD cbSize) PURE;
  STDMETHOD(SetSurfaceInfo)(const void* pInfo, DWORD cbSize) PURE;
};
QK_INTERFACE_ID(IQkVideoSurfaceExtension, 0x709BA0D6, 0xF965, 0x11D1, 0x9A, 0xA9, 0x00, 0xA0, 0xC9, 0x9B, 0x12,
                0xC5);
