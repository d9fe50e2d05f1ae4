// The mixer configuration record read from a stream of any bytes, from any position: on success
// the nine words are the stream's, on failure the record is untouched.
#include <cstdlib>
#include <cstring>

#include "engine/manager/qkmixerprops.h"
#include "platform/qkwin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t start = data[0] % 8 < size - 1 ? data[0] % 8 : 0;
  ++data;
  --size;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size ? size : 1);
  if (!block) return 0;
  if (size) {
    memcpy(GlobalLock(block), data, size);
    GlobalUnlock(block);
  }
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
    GlobalFree(block);
    return 0;
  }
  ULARGE_INTEGER length{};
  length.QuadPart = size;
  stream->SetSize(length);
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(start);
  stream->Seek(to, STREAM_SEEK_SET, nullptr);
  _tmixerprops props;
  memset(&props, 0xA5, sizeof props);
  _tmixerprops before = props;
  const HRESULT hr = _tmixerprops::Create(stream, 0, &props);
  if (FAILED(hr) && memcmp(&props, &before, sizeof props) != 0) abort();
  if (SUCCEEDED(hr)) {
    const uint8_t* p = data + start;
    DWORD first;
    memcpy(&first, p, 4);
    DWORD w1;
    memcpy(&w1, p + (first == 4096 ? 4 : 0), 4);
    if (props.dwWord1 != w1 || (first != 4096 && props.dwWord4 != 0)) abort();
    if (memcmp(props.abField2, before.abField2, sizeof props.abField2) != 0) abort();
  }
  stream->Release();
  return 0;
}
