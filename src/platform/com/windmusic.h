// Music event buffers: the music object (CLSID_DirectMusic, IDirectMusic) and the event buffers it
// makes (IDirectMusicBuffer), a system object of the class table.
//
// A buffer holds events one after the other, each a 20-byte header (DMUS_EVENTHEADER: the event's
// byte count, its channel group, its time as an offset from the buffer's start time in 100-ns
// units, flags) followed by the event's bytes, the whole padded to a multiple of 8 bytes
// (DMUS_EVENT_SIZE). PackStructured stores a short message as its 1 to 3 bytes with
// DMUS_EVENT_STRUCTURED; PackUnstructured stores any bytes (system-exclusive data). An event that
// does not fit answers E_OUTOFMEMORY and leaves the buffer as it was. GetNextEvent reads the events
// in order from the read pointer (S_FALSE after the last; E_FAIL for bytes set with SetUsedBytes
// that hold no whole event); Flush empties the buffer (the start time stays).
//
// The music object makes buffers (CreateMusicBuffer: a 28-byte DMUS_BUFFERDESC, format GUID_NULL
// or KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, a size of at least one event) and keeps the sound object it
// is given (SetDirectSound). It has no ports or clocks here: EnumPort and EnumMasterClock answer
// S_FALSE, CreatePort, GetMasterClock, SetMasterClock and GetDefaultPort E_NOTIMPL, Activate S_OK.
#pragma once

#include "platform/com/windshow.h"

#define DMUS_E_BUFFER_FULL ((HRESULT)0x88780136u)

#define DMUS_EVENT_STRUCTURED 0x00000001u
#define DMUS_EVENT_SIZE(cb) ((sizeof(DMUS_EVENTHEADER) + (cb) + 7) & ~size_t(7))

#pragma pack(push, 4)
struct DMUS_EVENTHEADER {
  DWORD cbEvent;
  DWORD dwChannelGroup;
  REFERENCE_TIME rtDelta;
  DWORD dwFlags;
};
#pragma pack(pop)
static_assert(sizeof(DMUS_EVENTHEADER) == 20 && offsetof(DMUS_EVENTHEADER, rtDelta) == 8 &&
              offsetof(DMUS_EVENTHEADER, dwFlags) == 16);

struct DMUS_BUFFERDESC {
  DWORD dwSize;
  DWORD dwFlags;
  GUID guidBufferFormat;
  DWORD cbBuffer;
};
typedef DMUS_BUFFERDESC* LPDMUS_BUFFERDESC;
static_assert(sizeof(DMUS_BUFFERDESC) == 28 && offsetof(DMUS_BUFFERDESC, cbBuffer) == 24);

// Records of ports and clocks, which this layer does not make.
struct DMUS_PORTCAPS;
struct DMUS_PORTPARAMS;
struct DMUS_CLOCKINFO;
struct IDirectMusicPort;

struct IDirectSound : IUnknown {};
QK_INTERFACE_ID(IDirectSound, 0x279AFA83, 0x4981, 0x11CE, 0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60);

struct IDirectMusicBuffer : IUnknown {
  STDMETHOD(Flush)() PURE;
  STDMETHOD(TotalTime)(REFERENCE_TIME* prtTime) PURE;
  STDMETHOD(PackStructured)(REFERENCE_TIME rt, DWORD dwChannelGroup, DWORD dwChannelMessage) PURE;
  STDMETHOD(PackUnstructured)(REFERENCE_TIME rt, DWORD dwChannelGroup, DWORD cb, BYTE* lpb) PURE;
  STDMETHOD(ResetReadPtr)() PURE;
  STDMETHOD(GetNextEvent)(REFERENCE_TIME* prt, DWORD* pdwChannelGroup, DWORD* pdwLength, BYTE** ppData) PURE;
  STDMETHOD(GetRawBufferPtr)(BYTE** ppData) PURE;
  STDMETHOD(GetStartTime)(REFERENCE_TIME* prt) PURE;
  STDMETHOD(GetUsedBytes)(DWORD* pcb) PURE;
  STDMETHOD(GetMaxBytes)(DWORD* pcb) PURE;
  STDMETHOD(GetBufferFormat)(GUID* pGuidFormat) PURE;
  STDMETHOD(SetStartTime)(REFERENCE_TIME rt) PURE;
  STDMETHOD(SetUsedBytes)(DWORD cb) PURE;
};
QK_INTERFACE_ID(IDirectMusicBuffer, 0xD2AC2878, 0xB39B, 0x11D1, 0x87, 0x04, 0x00, 0x60, 0x08, 0x93, 0xB1, 0xBD);

struct IDirectMusic : IUnknown {
  STDMETHOD(EnumPort)(DWORD dwIndex, DMUS_PORTCAPS* pPortCaps) PURE;
  STDMETHOD(CreateMusicBuffer)(LPDMUS_BUFFERDESC pBufferDesc, IDirectMusicBuffer** ppBuffer, IUnknown* pUnkOuter) PURE;
  STDMETHOD(CreatePort)(REFCLSID rclsidPort, DMUS_PORTPARAMS* pPortParams, IDirectMusicPort** ppPort,
                        IUnknown* pUnkOuter) PURE;
  STDMETHOD(EnumMasterClock)(DWORD dwIndex, DMUS_CLOCKINFO* lpClockInfo) PURE;
  STDMETHOD(GetMasterClock)(GUID* pguidClock, IReferenceClock** ppReferenceClock) PURE;
  STDMETHOD(SetMasterClock)(REFGUID rguidClock) PURE;
  STDMETHOD(Activate)(BOOL fEnable) PURE;
  STDMETHOD(GetDefaultPort)(GUID* pguidPort) PURE;
  STDMETHOD(SetDirectSound)(IDirectSound* pDirectSound, HWND hWnd) PURE;
};
QK_INTERFACE_ID(IDirectMusic, 0x6536115A, 0x7B2D, 0x11D2, 0xBA, 0x18, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12);

QK_GUID(CLSID_DirectMusic, 0x636B9F10, 0x0C7D, 0x11D1, 0x95, 0xB2, 0x00, 0x20, 0xAF, 0xDC, 0x74, 0x21);
QK_GUID(KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, 0x1A82F8BC, 0x3F8B, 0x11D2, 0xB7, 0x74, 0x00, 0x60, 0x08, 0x33, 0x16,
        0xC1);
