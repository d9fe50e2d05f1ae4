// The wave devices' shared pieces: result codes, the small wave functions every device uses
// (device counts, the translation of multimedia results, the playback error texts), and helpers
// for names, formats and the reference clock's millisecond query.
#pragma once

#include <atomic>
#include <cstring>

#include "engine/mixer/qkaudiodev.h"
#include "platform/qkwin.h"

#ifndef STDMETHODIMP
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#endif

#ifndef QK_E_NOTENABLED
#define QK_E_NOTENABLED ((HRESULT)0x8004E001u)
#endif
#ifndef QK_E_ALLOCATED
#define QK_E_ALLOCATED ((HRESULT)0x8004E004u)
#endif
#ifndef QK_E_PREPARETIMEOUT
#define QK_E_PREPARETIMEOUT ((HRESULT)0x8004E0A1u)
#endif
#ifndef QK_E_DEVICEINUSE
#define QK_E_DEVICEINUSE ((HRESULT)0x80040964u)
#endif
#ifndef QK_E_BADDEVICE
#define QK_E_BADDEVICE ((HRESULT)0x800404B0u)
#endif
#ifndef QK_E_NODEVICE
#define QK_E_NODEVICE ((HRESULT)0x80040037u)
#endif
#ifndef STG_E_INVALIDPARAMETER
#define STG_E_INVALIDPARAMETER ((HRESULT)0x80030057u)
#endif
#ifndef STG_E_INUSE
#define STG_E_INUSE ((HRESULT)0x80030100u)
#endif

// Command words of the device threads (the multimedia message numbers).
enum : DWORD {
  kCmdIdle = 0,
  kCmdClosing = 1,
  kCmdPreroll = 3,
  kCmdOpening = 955,
  kCmdCloseDriver = 956,
  kCmdPlay = 957,
  kCmdRecordOpen = 958,
  kCmdRecordData = 960,
};

// Private format tag that the devices open as plain PCM.
constexpr WORD kWaveTagPrivatePcm = 0xFE00;
// Header bit of a buffer pre-rolled by Cue but not yet written.
constexpr DWORD kWhdrPrerolled = 0x01000000u;
constexpr DWORD kWaveMapper = 0xFFFFFFFFu;
constexpr size_t kNameChars = 260;

UINT WaveOutDeviceCount();
UINT WaveInDeviceCount();
HRESULT WaveMMResultToHResult(MMRESULT result);
// Maps the result and adds the localized detail line naming the device; the name is always an
// argument of the text, never part of its format.
HRESULT WaveReportPlaybackError(MMRESULT result, LPCWSTR deviceName);
// The localized texts of the devices (English here).
LPCWSTR WaveText(DWORD id);
enum : DWORD {
  kTextClassic = 1,
  kTextSoundMapper,
  kTextSurroundMapper,
  kTextMultiPort,
  kTextEmulatedWdm,
  kTextNullMapper,
  kTextNullDevice,
  kTextBadOutputFormat,
  kTextBadInputFormat,
  kTextPortSoundMapper,
  kTextFront,
  kTextCenterLfe,
  kTextRear,
  kTextOfCenter,
  kTextLeftOf,
  kTextRightOf,
};

// A multimedia call that failed, retried once after stopping a system sound that may hold the
// device.
MMRESULT WaveOutOpenRetry(HWAVEOUT* handle, UINT id, const WAVEFORMATEX* format, HANDLE event);

// Name fields: copy truncated and terminated; E_INVALIDARG for a null or empty buffer.
HRESULT CopyName(LPWSTR buffer, DWORD size, const WCHAR* name);
void SetName(WCHAR* field, LPCWSTR text);
inline size_t NameLength(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The WAVEFORMATEX part of a record (18 bytes), or all 40 bytes when it is extensible.
size_t FormatBytes(const WAVEFORMATEX* f);
WAVEFORMATEXTENSIBLE MakeExtensible(WORD channels, DWORD rate, WORD container, WORD valid, DWORD mask);
WAVEFORMATEX MakePcm(WORD channels, DWORD rate, WORD bits);
bool IsExtensible(const WAVEFORMATEX* f);
// frames / rate in 100 ns, rounded (0 for rate 0).
LONGLONG FramesToRefTime(ULONGLONG frames, DWORD rate);
// WDM-emulated: manufacturer 1, product 100 (out) or 101 (in), driver version 0x500.
inline bool IsWdmEmulated(WORD mid, WORD pid, DWORD version, bool input) {
  return mid == 1 && pid == (input ? 101 : 100) && version == 0x500;
}

// The millisecond query of an owner's reference clock: its second operation after IUnknown.
struct IQkMillisecondClock : IUnknown {
  STDMETHOD(Reserved3)() PURE;
  STDMETHOD(GetMillisec)(DWORD* ms) PURE;
};
// The clock's milliseconds, or the kernel's millisecond clock when it does not answer 0.
DWORD ClockMillisec(IUnknown* clock);

// Reference counting shared by the devices.
class QkRefCount {
 public:
  ULONG Add() { return ++count_; }
  ULONG Drop() { return --count_; }

 private:
  std::atomic<ULONG> count_{0};
};

class CWaveAudioClass;
class CWaveAudioDevice;
