// The video device interfaces the transport drives: the class registry (IVideoClasses), its
// classes, their window outputs and capture inputs with their enumerators, and the host's
// renderer and notification sink. The classes themselves live with the devices (engine/devices);
// the transport comes first in the subsystem order, so the interfaces are declared here.
//
// Operations stand at their table positions; positions without a name are ReservedN.
#pragma once

#include "engine/transport/qktransportif.h"

QK_GUID(IID_IVideoClass, 0xF4DFBC72, 0x0331, 0x11D2, 0x96, 0x3E, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
QK_GUID(IID_IVideoOut, 0xF4DFBC73, 0x0331, 0x11D2, 0x96, 0x3E, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);
QK_GUID(IID_IVideoIn, 0xF4DFBC74, 0x0331, 0x11D2, 0x96, 0x3E, 0x00, 0xC0, 0x4F, 0x8E, 0xF3, 0x5F);

struct IVideoOut;
struct IVideoIn;

// The renderer a host attaches to a window output (its own object; the output only calls it).
struct IQkVideoRenderer : IUnknown {
  STDMETHOD(Attach)(HWND window, ULONGLONG value, IReferenceClock* clock) PURE;
  STDMETHOD(Run)() PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD(Seek)(LONGLONG position) PURE;
  STDMETHOD(PreviewRun)() PURE;
  STDMETHOD(PreviewStop)() PURE;
  STDMETHOD(PreviewPause)() PURE;
  STDMETHOD(PreviewSeek)(LONGLONG position) PURE;
  STDMETHOD(Call)(ULONGLONG a, ULONGLONG b, ULONGLONG c) PURE;
  STDMETHOD(SetDestinationRect)(const RECT* rect, DWORD zero) PURE;
  STDMETHOD(SetClock)(IReferenceClock* clock) PURE;
};

// A host's notification sink: one operation per event 0 to 5 of NotifySinks.
struct IQkVideoNotify : IUnknown {
  STDMETHOD(OnEvent0)(IUnknown* device, DWORD cookie) PURE;
  STDMETHOD(OnEvent1)(IUnknown* device, DWORD cookie) PURE;
  STDMETHOD(OnEvent2)(IUnknown* device, ULONGLONG data, DWORD cookie) PURE;
  STDMETHOD(OnEvent3)(IUnknown* device, ULONGLONG data, DWORD cookie) PURE;
  STDMETHOD(OnEvent4)(IUnknown* device, ULONGLONG data, DWORD cookie) PURE;
  STDMETHOD(OnEvent5)(IUnknown* device, ULONGLONG value, ULONGLONG data, DWORD cookie) PURE;
};

// Called by a capture input: (input, 0, context, position, 0, *buffer pointer, 0).
typedef HRESULT (*VideoInCallback)(IVideoIn* input, DWORD message, DWORD context, DWORD position, DWORD zero,
                                   void* buffer, DWORD zero2);

struct IEnumVideoOut : IUnknown {
  STDMETHOD(Next)(ULONG count, IVideoOut** items, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumVideoOut** copy) PURE;
};
struct IEnumVideoIn : IUnknown {
  STDMETHOD(Next)(ULONG count, IVideoIn** items, ULONG* fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumVideoIn** copy) PURE;
};

struct IVideoOut : IUnknown {
  STDMETHOD(Advise)(IQkVideoNotify* sink, DWORD cookie, DWORD* id) PURE;  // 3
  STDMETHOD(Unadvise)(DWORD id) PURE;
  STDMETHOD(Reserved5)(ULONGLONG value, void* pointer) PURE;
  STDMETHOD(Reserved6)(ULONGLONG value, void* pointer) PURE;
  STDMETHOD(GetName)(LPWSTR buffer, int size) PURE;  // 7
  STDMETHOD(Open)(HWND window, IQkVideoRenderer* renderer, ULONGLONG value) PURE;
  STDMETHOD(Close)() PURE;
  STDMETHOD(Run)(LONGLONG position) PURE;  // 10
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Pause)(LONGLONG position) PURE;
  STDMETHOD(Seek)(LONGLONG position) PURE;
  STDMETHOD(PreviewRun)(LONGLONG position) PURE;  // 14
  STDMETHOD(PreviewStop)() PURE;
  STDMETHOD(PreviewPause)(LONGLONG position) PURE;
  STDMETHOD(PreviewSeek)(LONGLONG position) PURE;
  STDMETHOD(Reserved18)() PURE;  // S_OK
  STDMETHOD(Reserved19)() PURE;  // E_NOTIMPL
  STDMETHOD(Reserved20)(LONGLONG* value) PURE;  // stores 0, E_NOTIMPL
  STDMETHOD(SetClock)(IReferenceClock* clock) PURE;  // 21
  STDMETHOD(RendererCall)(ULONGLONG a, ULONGLONG b, ULONGLONG c) PURE;
};

struct IVideoIn : IUnknown {
  STDMETHOD(Advise)(IQkVideoNotify* sink, DWORD cookie, DWORD* id) PURE;  // 3
  STDMETHOD(Unadvise)(DWORD id) PURE;
  STDMETHOD(Reserved5)(ULONGLONG value, void* pointer) PURE;
  STDMETHOD(Reserved6)(ULONGLONG value, void* pointer) PURE;
  STDMETHOD(GetName)(LPWSTR buffer, int size) PURE;  // 7
  STDMETHOD(Open)(void** buffer, ULONGLONG reserved1, ULONGLONG reserved2, VideoInCallback callback,
                  DWORD context) PURE;
  STDMETHOD(Close)() PURE;
  STDMETHOD(Start)() PURE;  // 10
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Pause)() PURE;
  STDMETHOD(Seek)(LONGLONG position) PURE;
  STDMETHOD(SetClock)(IReferenceClock* clock) PURE;  // 14
};

struct IVideoClass : IUnknown {
  STDMETHOD(Reserved3)() PURE;  // E_NOTIMPL
  STDMETHOD(SetClock)(IReferenceClock* clock) PURE;
  STDMETHOD(PreviewRendererCall)(ULONGLONG value) PURE;
  STDMETHOD(Reserved6)(ULONGLONG a, ULONGLONG b, ULONGLONG c) PURE;  // E_NOTIMPL
  STDMETHOD(Start)(LONGLONG position) PURE;  // 7
  STDMETHOD(Cue)(LONGLONG position) PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Seek)(LONGLONG position) PURE;
  STDMETHOD(PreviewStart)(LONGLONG position) PURE;  // 11
  STDMETHOD(PreviewCue)(LONGLONG position) PURE;
  STDMETHOD(PreviewStop)() PURE;
  STDMETHOD(PreviewSeek)(LONGLONG position) PURE;
  STDMETHOD(CaptureStart)() PURE;  // 15
  STDMETHOD(CaptureCue)() PURE;
  STDMETHOD(CaptureStop)() PURE;
  STDMETHOD(CaptureSeek)(LONGLONG position) PURE;
  STDMETHOD(StartBoth)() PURE;  // 19
  STDMETHOD(CueBoth)() PURE;
  STDMETHOD(Reserved21)() PURE;                // S_OK
  STDMETHOD(Reserved22)(ULONGLONG value) PURE;  // E_NOTIMPL
  STDMETHOD(Reserved23)() PURE;                // E_NOTIMPL
  STDMETHOD(EnumInputs)(IEnumVideoIn** inputs) PURE;  // 24
  STDMETHOD(EnumOutputs)(IEnumVideoOut** outputs) PURE;
};

struct IVideoClasses : IUnknown {
  STDMETHOD(SetClock)(IReferenceClock* clock) PURE;  // 3
  STDMETHOD(PreviewRendererCall)(ULONGLONG value) PURE;
  STDMETHOD(Start)(LONGLONG position) PURE;  // 5
  STDMETHOD(Cue)(LONGLONG position) PURE;
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Seek)(LONGLONG position) PURE;
  STDMETHOD(CaptureStart)() PURE;  // 9
  STDMETHOD(CaptureCue)() PURE;
  STDMETHOD(CaptureStop)() PURE;
  STDMETHOD(CaptureSeek)(LONGLONG position) PURE;
  STDMETHOD(PreviewStart)(LONGLONG position) PURE;  // 13
  STDMETHOD(PreviewCue)(LONGLONG position) PURE;
  STDMETHOD(PreviewStop)() PURE;
  STDMETHOD(PreviewSeek)(LONGLONG position) PURE;
  STDMETHOD(StartBoth)() PURE;  // 17
  STDMETHOD(CueBoth)() PURE;
  STDMETHOD(Reserved19)() PURE;                 // the classes' Reserved21
  STDMETHOD(Reserved20)(ULONGLONG value) PURE;  // the classes' Reserved22
  STDMETHOD(Reserved21)() PURE;                 // E_NOTIMPL
  STDMETHOD(Reserved22)(ULONGLONG a, ULONGLONG b, ULONGLONG c) PURE;  // the classes' Reserved6
  STDMETHOD(EnumInputs)(IEnumVideoIn** inputs) PURE;  // 23
  STDMETHOD(EnumOutputs)(IEnumVideoOut** outputs) PURE;
};
