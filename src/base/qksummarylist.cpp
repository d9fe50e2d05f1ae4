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

// Items allocated before any is read; the array doubles from there as they arrive.
constexpr DWORD kFirstItems = 256;

// Reads a text of `chars` characters into a new locked global block, terminated in its last
// character. The block grows with the bytes that arrive. On a failing read the block holds what
// came (terminated) and the read's result is returned.
HRESULT SummarylistReadText(IStream* stream, SIZE_T chars, LPWSTR* out) {
  constexpr SIZE_T kPiece = 32768;  // characters read at a time
  SIZE_T have = 0, capacity = chars < kPiece ? chars : kPiece;
  auto* text = static_cast<LPWSTR>(AllocLocked(capacity * sizeof(WCHAR)));
  if (!text) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  while (have < chars) {
    if (have == capacity) {
      SIZE_T grown = capacity > chars / 2 ? chars : capacity * 2;
      auto* more = static_cast<LPWSTR>(AllocLocked(grown * sizeof(WCHAR)));
      if (!more) {
        hr = E_OUTOFMEMORY;
        break;
      }
      std::memcpy(more, text, have * sizeof(WCHAR));
      FreeLocked(text);
      text = more;
      capacity = grown;
    }
    SIZE_T piece = capacity - have;
    hr = Read(stream, text + have, ULONG(piece * sizeof(WCHAR)));
    if (FAILED(hr)) break;
    have += piece;
  }
  text[(have < chars ? (have < capacity ? have : capacity - 1) : chars - 1)] = 0;
  *out = text;
  return hr;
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
  const DWORD count = header[1];
  record->count = count;
  record->items = nullptr;
  // The count comes from the stream: the array grows as items arrive (each takes 8 bytes or more),
  // so that a short stream cannot ask for gigabytes. A stream that ends early leaves the record
  // with the items allocated so far (the rest of them without text).
  DWORD capacity = count < kFirstItems ? count : kFirstItems;
  auto* items = static_cast<_summarylistitem*>(AllocLocked(SIZE_T(capacity) * sizeof(_summarylistitem)));
  if (!items) return E_OUTOFMEMORY;  // also for a count of 0
  record->items = items;
  record->count = capacity;
  for (DWORD i = 0; i < count; ++i) {
    if (i == capacity) {
      DWORD grown = capacity > count / 2 ? count : capacity * 2;
      auto* more = static_cast<_summarylistitem*>(AllocLocked(SIZE_T(grown) * sizeof(_summarylistitem)));
      if (!more) {
        hr = E_OUTOFMEMORY;
        break;
      }
      std::memcpy(more, items, SIZE_T(capacity) * sizeof(_summarylistitem));
      FreeLocked(items);
      record->items = items = more;
      record->count = capacity = grown;
    }
    DWORD length;
    hr = Read(stream, &items[i].id, sizeof items[i].id);
    if (SUCCEEDED(hr)) hr = Read(stream, &length, sizeof length);
    if (FAILED(hr)) break;
    if (length < sizeof(WCHAR)) continue;
    // The text fills length / 2 characters; an odd last byte is read and dropped. It is read in
    // pieces for the same reason as the array grows.
    SIZE_T chars = length / sizeof(WCHAR);
    LPWSTR text = nullptr;
    hr = SummarylistReadText(stream, chars, &text);
    if (SUCCEEDED(hr) && (length & 1)) {
      BYTE odd;
      hr = Read(stream, &odd, 1);
    }
    if (text) {
      FreeLocked(items[i].text);
      items[i].text = text;
    }
    if (FAILED(hr)) break;
  }
  return hr;
}
