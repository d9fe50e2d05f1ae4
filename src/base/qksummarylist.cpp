#include "base/qksummarylist.h"

#include <cstring>

#include "base/qkmemory.h"

namespace {

constexpr DWORD kHeaderSize = 8;

void* AllocLocked(SIZE_T bytes) { return qk::GlobalAllocLocked(bytes); }
void FreeLocked(void* p) { qk::GlobalFreeLocked(p); }

HRESULT Write(IStream* stream, const void* data, ULONG bytes) { return stream->Write(data, bytes, nullptr); }

// Reads exactly `bytes`; a stream that ends first is a read failure, not a short success.
HRESULT Read(IStream* stream, void* data, ULONG bytes) {
  ULONG got = 0;
  HRESULT hr = stream->Read(data, bytes, &got);
  if (FAILED(hr)) return hr;
  return got == bytes ? S_OK : STG_E_READFAULT;
}

}  // namespace

HRESULT _summarylisttag::Persist(IStream* stream, BOOL) {
  if (count == 0) return S_OK;
  if (!stream) return E_POINTER;
  if (!items) return E_INVALIDARG;
  const DWORD header[2] = {kHeaderSize, count};
  HRESULT hr = Write(stream, header, sizeof header);
  for (DWORD i = 0; i < count && SUCCEEDED(hr); ++i) {
    const _summarylistitem& item = items[i];
    DWORD length = 0;
    if (item.text) {
      SIZE_T chars = 0;
      while (item.text[chars]) ++chars;
      length = DWORD((chars + 1) * sizeof(WCHAR));
    }
    hr = Write(stream, &item.id, sizeof item.id);
    if (SUCCEEDED(hr)) hr = Write(stream, &length, sizeof length);
    if (SUCCEEDED(hr) && length) hr = Write(stream, item.text, length);
  }
  return hr;
}

HRESULT _summarylisttag::Create(IStream* stream, BOOL, _summarylisttag* record) {
  if (!record) return E_INVALIDARG;
  if (!stream) return E_POINTER;
  DWORD header[2];
  HRESULT hr = Read(stream, header, sizeof header);
  if (FAILED(hr)) return hr;
  record->count = header[1];
  record->items = nullptr;
  auto* items = static_cast<_summarylistitem*>(AllocLocked(SIZE_T(record->count) * sizeof(_summarylistitem)));
  if (!items) return E_OUTOFMEMORY;  // also for a count of 0
  record->items = items;
  for (DWORD i = 0; i < record->count; ++i) {
    DWORD length;
    hr = Read(stream, &items[i].id, sizeof items[i].id);
    if (SUCCEEDED(hr)) hr = Read(stream, &length, sizeof length);
    if (FAILED(hr)) break;
    if (length < sizeof(WCHAR)) continue;
    // The text fills length / 2 characters; an odd last byte is read and dropped.
    SIZE_T chars = length / sizeof(WCHAR);
    auto* text = static_cast<LPWSTR>(AllocLocked(chars * sizeof(WCHAR)));
    if (!text) {
      hr = E_OUTOFMEMORY;
      break;
    }
    FreeLocked(items[i].text);
    items[i].text = text;
    hr = Read(stream, text, ULONG(chars * sizeof(WCHAR)));
    if (SUCCEEDED(hr) && (length & 1)) {
      BYTE odd;
      hr = Read(stream, &odd, 1);
    }
    text[chars - 1] = 0;
    if (FAILED(hr)) break;
  }
  return hr;
}
