// The mixer configuration record's stream forms.
#include "engine/manager/qkmixerprops.h"

#include <cstring>

namespace {
constexpr DWORD kPropsVersion = 4096;

// Builds the word byte by byte, so neither the host's byte order nor the alignment of p matters:
// the bytes 00 10 00 00 give 0x1000, which is 4096.
DWORD Le32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
}  // namespace

HRESULT _tmixerprops::Create(IStream* stream, int, _tmixerprops* out) {
  if (!stream || !out) return E_POINTER;
  LARGE_INTEGER zero{};
  ULARGE_INTEGER start{};
  HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &start);
  if (FAILED(hr)) return hr;
  BYTE b[36];
  ULONG got = 0;
  hr = stream->Read(b, 4, &got);
  if (FAILED(hr)) return hr;
  DWORD w[9] = {};
  if (got == 4 && Le32(b) == kPropsVersion) {
    got = 0;
    hr = stream->Read(b, 36, &got);
    if (FAILED(hr)) return hr;
    if (got < 36) return QK_E_FILEREAD;
    for (int i = 0; i < 9; ++i) w[i] = Le32(b + 4 * i);
  } else {
    // The four bytes just read were no version word, so they already belong to the older record;
    // going back to the start reads them again as word 1.
    LARGE_INTEGER back{};
    back.QuadPart = static_cast<LONGLONG>(start.QuadPart);
    hr = stream->Seek(back, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    got = 0;
    hr = stream->Read(b, 32, &got);
    if (FAILED(hr)) return hr;
    if (got < 32) return QK_E_FILEREAD;
    // The older record has no word 4: index 3 is skipped and keeps its initial 0, so the fourth
    // word read goes to w[4], word 5.
    static const int slot[8] = {0, 1, 2, 4, 5, 6, 7, 8};
    for (int i = 0; i < 8; ++i) w[slot[i]] = Le32(b + 4 * i);
  }
  out->dwWord1 = w[0];
  out->dwWord2 = w[1];
  out->dwWord3 = w[2];
  out->dwWord4 = w[3];
  out->dwWord5 = w[4];
  out->dwWord6 = w[5];
  out->dwWord7 = w[6];
  out->dwWord8 = w[7];
  out->dwWord9 = w[8];
  return hr;
}

HRESULT _tmixerprops::Persist(IStream*, int) { return S_OK; }
