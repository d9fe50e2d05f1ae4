// The small wave functions and helpers of the wave devices.
#include <cmath>

#include "base/qkerrorhandler.h"
#include "base/qkresult.h"
#include "base/qkstrings.h"
#include "base/qktimer.h"
#include "engine/devices/qkwavedev.h"
#include "qkkernel_strings.h"

// Gives the wave devices their shared pieces: device counts, translation of multimedia results,
// display texts, bounded name copies, format building and clock conversion. The format helpers
// build on each other: MakeExtensible starts from MakePcm, and IsExtensible decides how many bytes
// FormatBytes lets a caller copy. Error reporting uses the same translation as plain callers and
// adds a text for the user.
UINT WaveOutDeviceCount() { return waveOutGetNumDevs(); }
UINT WaveInDeviceCount() { return waveInGetNumDevs(); }

HRESULT WaveMMResultToHResult(MMRESULT result) {
  switch (result) {
    case MMSYSERR_NOERROR: return S_OK;
    case MMSYSERR_ERROR:
    case MMSYSERR_ALLOCATED: return QK_E_DEVICEINUSE;
    case MMSYSERR_BADDEVICEID: return QK_E_BADDEVICE;
    case MMSYSERR_NODRIVER: return QK_E_NODEVICE;
    case MMSYSERR_NOMEM: return E_OUTOFMEMORY;
    case MMSYSERR_NOTSUPPORTED:
    case WAVERR_BADFORMAT: return QK_E_UNSUPPORTEDMEDIATYPE;
    default: return E_UNEXPECTED;
  }
}

LPCWSTR WaveText(DWORD id) {
  switch (id) {
    case kTextClassic: return qk::KernelString(QKLS_WAVE_CLASSIC);
    case kTextSoundMapper: return qk::KernelString(QKLS_WAVE_SOUNDMAPPER);
    case kTextSurroundMapper: return qk::KernelString(QKLS_WAVE_SURROUNDMAPPER);
    case kTextMultiPort: return qk::KernelString(QKLS_WAVE_MULTIPORT);
    case kTextEmulatedWdm: return qk::KernelString(QKLS_WAVE_EMULATEDWDM);
    case kTextNullMapper: return qk::KernelString(QKLS_WAVE_NULLMAPPER);
    case kTextNullDevice: return qk::KernelString(QKLS_WAVE_NULLDEVICE);
    case kTextBadOutputFormat: return qk::KernelString(QKLS_WAVE_BADOUTFORMAT);
    case kTextBadInputFormat: return qk::KernelString(QKLS_WAVE_BADINFORMAT);
    case kTextPortSoundMapper: return qk::KernelString(QKLS_WAVE_PORTSOUNDMAPPER);
    case kTextFront: return qk::KernelString(QKLS_WAVE_FRONT);
    case kTextCenterLfe: return qk::KernelString(QKLS_WAVE_CENTERLFE);
    case kTextRear: return qk::KernelString(QKLS_WAVE_REAR);
    case kTextOfCenter: return qk::KernelString(QKLS_WAVE_OFCENTER);
    case kTextLeftOf: return qk::KernelString(QKLS_WAVE_LEFTOF);
    case kTextRightOf: return qk::KernelString(QKLS_WAVE_RIGHTOF);
    default: return u"";
  }
}

// The text is picked from the raw result because MMSYSERR_NOTSUPPORTED and WAVERR_BADFORMAT share
// one HRESULT but get different texts. Call it only after a failure: MMSYSERR_NOERROR would still
// add the general text.
HRESULT WaveReportPlaybackError(MMRESULT result, LPCWSTR deviceName) {
  const HRESULT hr = WaveMMResultToHResult(result);
  LPCWSTR text;
  switch (result) {
    case MMSYSERR_ERROR:
    case MMSYSERR_ALLOCATED: text = qk::KernelString(QKLS_WAVE_OUTINUSE); break;
    case MMSYSERR_NODRIVER: text = qk::KernelString(QKLS_WAVE_OUTNODEVICE); break;
    case MMSYSERR_NOMEM: text = qk::KernelString(QKLS_WAVE_OUTNOMEM); break;
    case WAVERR_BADFORMAT: text = qk::KernelString(QKLS_WAVE_BADOUTFORMAT); break;
    default: text = qk::KernelString(QKLS_WAVE_OUTNOTOPENED); break;
  }
  QkErrorHandler_DetailsAddString(DWORD(hr), text, deviceName ? deviceName : u"");
  return hr;
}

// Tries a second time after PlaySoundW with a null name has stopped a playing sound that may hold
// the device. handle must not be null, since a failure writes null through it.
MMRESULT WaveOutOpenRetry(HWAVEOUT* handle, UINT id, const WAVEFORMATEX* format, HANDLE event) {
  MMRESULT r = waveOutOpen(handle, id, format, DWORD_PTR(event), 0, CALLBACK_EVENT | WAVE_ALLOWSYNC);
  if (r != MMSYSERR_NOERROR) {
    MessageBeep(0);
    PlaySoundW(nullptr, nullptr, 0);
    r = waveOutOpen(handle, id, format, DWORD_PTR(event), 0, CALLBACK_EVENT | WAVE_ALLOWSYNC);
  }
  if (r != MMSYSERR_NOERROR) *handle = nullptr;
  return r;
}

HRESULT CopyName(LPWSTR buffer, DWORD size, const WCHAR* name) {
  if (!buffer || !size) return E_INVALIDARG;
  size_t n = NameLength(name);
  // Leaves room for the terminator: a 10-character name in a buffer of 4 becomes 3 characters and
  // a zero, still with S_OK.
  if (n >= size) n = size - 1;
  std::memcpy(buffer, name, n * sizeof(WCHAR));
  buffer[n] = 0;
  return S_OK;
}

// Null text empties the field. The field must have room for kNameChars characters, terminator
// included.
void SetName(WCHAR* field, LPCWSTR text) {
  size_t n = 0;
  if (text)
    while (n < kNameChars - 1 && text[n]) ++n;
  if (n) std::memcpy(field, text, n * sizeof(WCHAR));
  field[n] = 0;
}

size_t FormatBytes(const WAVEFORMATEX* f) {
  return IsExtensible(f) ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
}

// 22 is the number of bytes WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX; with a smaller cbSize
// those fields must not be read.
bool IsExtensible(const WAVEFORMATEX* f) { return f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22; }

WAVEFORMATEX MakePcm(WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  // Bytes in one frame: 24 bits and 2 channels give 24 / 8 * 2 = 6, so 48000 Hz needs 288000 bytes
  // a second.
  f.nBlockAlign = WORD(bits / 8 * channels);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// Frame size follows the container, not the valid bits: 24 valid bits in a 32-bit stereo container
// take 8 bytes a frame.
WAVEFORMATEXTENSIBLE MakeExtensible(WORD channels, DWORD rate, WORD container, WORD valid, DWORD mask) {
  WAVEFORMATEXTENSIBLE e{};
  e.Format = MakePcm(channels, rate, container);
  e.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  e.Format.cbSize = 22;
  e.Samples.wValidBitsPerSample = valid;
  e.dwChannelMask = mask;
  e.SubFormat = GUID{1u, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  return e;
}

LONGLONG FramesToRefTime(ULONGLONG frames, DWORD rate) {
  if (!rate) return 0;
  // The result is in units of 100 ns: 22050 frames at 44100 Hz give 5000000.
  return LONGLONG(std::llround(double(frames) / double(rate) * 1e7));
}

DWORD ClockMillisec(IUnknown* clock) {
  if (clock) {
    DWORD ms = 0;
    // The cast is made without QueryInterface, so clock must really be an IQkMillisecondClock. Any
    // answer other than S_OK falls back on the system timer.
    if (static_cast<IQkMillisecondClock*>(clock)->GetMillisec(&ms) == S_OK) return ms;
  }
  return QkGetMillisec();
}
