// Stream format records of file reader plug-ins.
#include <algorithm>
#include <cstring>

#include "shared/filemng/qkfioplugin.h"

// For QKFILESTREAMTYPE_NOFORMAT the whole fixed-size record is zeroed, dwSize included, and the
// stream is not asked. The audio and video cases query the matching interface, let it fill the
// record and release it again.
QK_API HRESULT QkFio_FillStreamFormatInfo(IQkReadStream* stream, QKFILESTREAMTYPE type,
                                          _QKFILESTREAMFORMATINFOv2* info) {
  if (!stream || !info) return E_POINTER;
  if (type == QKFILESTREAMTYPE_NOFORMAT) {
    std::memset(info, 0, QKFILESTREAMFORMATINFO_SIZE);
    return S_OK;
  }
  if (type != QKFILESTREAMTYPE_AUDIO && type != QKFILESTREAMTYPE_VIDEO) return E_INVALIDARG;
  // The caller sets dwSize before the call, as it decides how much is cleared: a larger size is
  // kept, a smaller one is raised to the fixed size, so the buffer must hold at least that much.
  const DWORD size = std::max(info->dwSize, QKFILESTREAMFORMATINFO_SIZE);
  std::memset(info, 0, size);
  info->dwSize = size;
  info->dwStreamType = type;
  HRESULT hr;
  if (type == QKFILESTREAMTYPE_AUDIO) {
    IQkReadAudioStream* audio = nullptr;
    hr = QkQueryInterface(stream, &audio);
    if (FAILED(hr)) return hr;
    if (!audio) return E_NOINTERFACE;
    hr = audio->GetFormatInfo(info);
    audio->Release();
  } else {
    IQkReadVideoStream* video = nullptr;
    hr = QkQueryInterface(stream, &video);
    if (FAILED(hr)) return hr;
    if (!video) return E_NOINTERFACE;
    hr = video->GetFormatInfo(info);
    video->Release();
  }
  return hr;
}

QK_API HRESULT QkFio_ConvertToV2ifV1(IQkReadFile*, INT, _QKFILESTREAMFORMATINFOv2* info, DWORD expectedSize) {
  if (!info) return E_POINTER;
  if (info->dwSize == expectedSize) return S_FALSE;
  if (info->dwSize == 1 || info->dwSize == 2) return E_FAIL;
  return S_FALSE;
}
