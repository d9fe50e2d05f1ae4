/*
 * Turns the sub-chunks of a RIFF list into an array of ids and UTF-16 texts and back, and edits
 * that array in memory. Loading walks the sub-chunks twice, to size the array and then to fill it;
 * saving writes the list header with a zero size and patches it once the items are out. The ANSI
 * and UTF-16 variants share both routines and differ by one argument. The list owns its array and
 * texts, so the editing calls finish their allocations before they free or overwrite anything, and
 * QkSummary_Free doubles as the clean-up of a failed load or copy.
 */
#include "formats/riff/qksummary.h"

#include <algorithm>

#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace {

constexpr DWORD kSummaryInfo = QkRiffId("INFO");
constexpr DWORD kUnfo = QkRiffId("UNFO");

// Callers count on zeroed memory: QkSummary_Free walks all items of a half-filled array, and the
// text of an item not reached yet must be null there.
_summarylistitem* AllocItems(SIZE_T count) {
  return static_cast<_summarylistitem*>(AllocLocked(count * sizeof(_summarylistitem)));
}

// The text of a sub-chunk's data: ANSI bytes or UTF-16LE, as a new block always terminated.
LPWSTR DecodeText(const BYTE* data, DWORD size, bool wide) {
  if (wide) {
    const DWORD chars = size / 2;
    // No terminator is written in this branch; the extra element has to come zeroed from
    // AllocLocked. An odd last byte is dropped: 7 bytes give 3 characters.
    auto* text = static_cast<LPWSTR>(AllocLocked((SIZE_T(chars) + 1) * sizeof(WCHAR)));
    if (text) std::memcpy(text, data, SIZE_T(chars) * sizeof(WCHAR));
    return text;
  }
  auto* text = static_cast<LPWSTR>(AllocLocked((SIZE_T(size) + 1) * sizeof(WCHAR)));
  if (!text) return nullptr;
  // The length -1 makes the conversion stop at the first zero byte, so the caller's block needs a
  // zero after its size bytes. A failed conversion yields an empty text, not an error.
  if (size && data[0] &&
      MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, reinterpret_cast<LPCSTR>(data), -1, text, int(size) + 1) <= 0)
    text[0] = 0;
  text[size] = 0;
  return text;
}

HRESULT Load(HANDLE file, _summarylisttag* list, DWORD* bytes, bool wide) {
  if (!list) return E_INVALIDARG;
  // Cleared before the other checks, so a failing call also leaves an empty list. Earlier contents
  // are not freed here; the caller must have done that.
  list->count = 0;
  list->items = nullptr;
  if (!bytes) return E_INVALIDARG;
  const LONGLONG saved = Tell(file);
  // Counting pass.
  DWORD count = 0;
  for (DWORD left = *bytes; left >= 8;) {
    DWORD id = 0, size = 0;
    if (!ReadHeader32(file, &id, &size, false)) {
      SeekTo(file, saved);
      return QK_E_FILEREAD;
    }
    ++count;
    // Computed in 64 bits, as a size of 0xFFFFFFFF plus its pad would wrap to 0 in 32.
    const ULONGLONG padded = ULONGLONG(size) + (size & 1);
    // A sub-chunk that overruns the list is still counted, but ends the walk. With 30 bytes, a
    // first size of 5 takes 8 + 6 and leaves 16; a second size of 20 needs 28, so the count is 2.
    if (8 + padded > left) break;
    left -= DWORD(8 + padded);
    SkipForward(file, padded);
  }
  SeekTo(file, saved);
  if (count == 0) return S_OK;

  // Reading pass.
  _summarylistitem* items = AllocItems(count);
  if (!items) return E_OUTOFMEMORY;
  list->items = items;
  list->count = count;
  HRESULT hr = S_OK;
  DWORD left = *bytes;
  for (DWORD i = 0; i < count && SUCCEEDED(hr); ++i) {
    DWORD id = 0, size = 0;
    if (!ReadHeader32(file, &id, &size, false)) {
      hr = QK_E_FILEREAD;
      break;
    }
    // Cannot go below zero, because the counting pass took only headers with at least 8 bytes
    // left.
    left -= 8;
    items[i].id = id;
    // A sub-chunk that claims more than the list holds is read up to the list's end.
    const DWORD take = std::min(size, left);
    // Checked before the allocation, so a size field larger than the file cannot ask for a huge
    // block.
    if (take > BytesLeft(file)) {
      hr = QK_E_FILEREAD;
      break;
    }
    // The two spare bytes terminate the data for DecodeText, whose ANSI branch reads up to a zero.
    auto* data = static_cast<BYTE*>(AllocLocked(SIZE_T(take) + 2));
    if (!data) {
      hr = E_OUTOFMEMORY;
      break;
    }
    if (!ReadExact(file, data, take)) hr = QK_E_FILEREAD;
    if (SUCCEEDED(hr) && !(items[i].text = DecodeText(data, take, wide))) hr = E_OUTOFMEMORY;
    FreeLocked(data);
    // Only a sub-chunk read whole has a pad to skip; a shortened one already ends at the list's
    // end.
    const DWORD pad = take == size ? (size & 1) : 0;
    if (pad) SkipForward(file, 1);
    left = take + pad >= left ? 0 : left - take - pad;
  }
  if (FAILED(hr)) QkSummary_Free(list);
  return hr;
}

HRESULT Save(HANDLE file, _summarylisttag* list, DWORD* written, DWORD form) {
  if (written) *written = 0;
  if (!list) return E_INVALIDARG;
  if (list->count == 0 || !list->items) return S_OK;
  const LONGLONG start = Tell(file);
  // The size goes out as 0 and is patched at the end, since the converted lengths are not known
  // yet.
  if (start < 0 || FAILED(riff_WriteListHeader(file, form, 0))) return QK_E_FILEWRITE;
  // The size field also counts the 4-byte form id. One INFO text "Ab" takes 3 bytes, a pad and an
  // 8-byte header, so body ends at 16 and written at 24.
  ULONGLONG body = 4;
  for (DWORD i = 0; i < list->count; ++i) {
    const _summarylistitem& item = list->items[i];
    if (!item.text) continue;
    const SIZE_T chars = TextLength(item.text);
    void* bytes = nullptr;
    DWORD size = 0;
    if (form == kUnfo) {
      // Keeps the byte count within a DWORD: at most 0x7FFFFFF0 characters with the terminator, or
      // 0xFFFFFFE0 bytes.
      if (chars >= 0x7FFFFFF0u) return E_INVALIDARG;
      size = DWORD((chars + 1) * sizeof(WCHAR));
      bytes = const_cast<LPWSTR>(item.text);
    } else {
      const int need = WideCharToMultiByte(CP_ACP, 0, item.text, -1, nullptr, 0, nullptr, nullptr);
      // The count includes the terminator. It is 0 when the conversion fails, and one byte is then
      // written in place of the text.
      size = DWORD(std::max(need, 1));
      bytes = AllocLocked(size);
      if (!bytes) return E_OUTOFMEMORY;
      if (need > 0) WideCharToMultiByte(CP_ACP, 0, item.text, -1, static_cast<LPSTR>(bytes), need, nullptr, nullptr);
    }
    DWORD chunk = 0;
    HRESULT hr = riff_WriteChunk(file, item.id, bytes, size, &chunk);
    // For UNFO, bytes points at the list's own text, which must stay allocated.
    if (form != kUnfo) FreeLocked(bytes);
    if (FAILED(hr)) return hr;
    body += chunk;
  }
  // With the 8 header bytes added below, the largest body allowed gives exactly 0xFFFFFFFF.
  if (body > 0xFFFFFFF7ull) return QK_E_MAXFILESIZE;
  const LONGLONG end = Tell(file);
  BYTE b[4];
  PutLe32(b, DWORD(body));
  // The size field sits 4 bytes after the start, behind the "LIST" id. The position then returns
  // to the end, so the caller can go on writing.
  if (!SeekTo(file, start + 4) || !WriteExact(file, b, 4) || !SeekTo(file, end)) return QK_E_FILEWRITE;
  if (written) *written = DWORD(body + 8);
  return S_OK;
}

// The item whose id matches, or null.
_summarylistitem* SummaryFind(const _summarylisttag* list, DWORD id) {
  if (!list || !list->items) return nullptr;
  for (DWORD i = 0; i < list->count; ++i)
    if (list->items[i].id == id) return &list->items[i];
  return nullptr;
}

// A new array of count + extra items holding the list's items (moved, not copied).
_summarylistitem* Grown(const _summarylisttag* list, DWORD extra) {
  _summarylistitem* items = AllocItems(SIZE_T(list->count) + extra);
  if (items && list->count && list->items) std::memcpy(items, list->items, list->count * sizeof(_summarylistitem));
  return items;
}

}  // namespace

HRESULT QkSummary_Load(HANDLE file, _summarylisttag* list, DWORD* bytes) { return Load(file, list, bytes, false); }

HRESULT QkSummary_LoadUNFO(HANDLE file, _summarylisttag* list, DWORD* bytes) { return Load(file, list, bytes, true); }

HRESULT QkSummary_Save(HANDLE file, _summarylisttag* list, DWORD* written) { return Save(file, list, written, kSummaryInfo); }

HRESULT QkSummary_SaveUNFO(HANDLE file, _summarylisttag* list, DWORD* written) {
  return Save(file, list, written, kUnfo);
}

HRESULT QkSummary_GetStringFromFile(HANDLE file, DWORD id, LPWSTR buffer, DWORD bufferChars, DWORD* bytes) {
  const LONGLONG saved = Tell(file);
  // The search works on a copy of the bound, which leaves the caller's *bytes unchanged.
  DWORD bound = bytes ? *bytes : 0, left = 0;
  HRESULT hr = riff_FindListChunk(file, kSummaryInfo, &left, bytes ? &bound : nullptr);
  while (SUCCEEDED(hr)) {
    if (left < 8) {
      hr = QK_E_NOTFOUND;
      break;
    }
    DWORD got = 0, size = 0;
    if (!ReadHeader32(file, &got, &size, false)) {
      hr = QK_E_FILEREAD;
      break;
    }
    left -= 8;
    if (got != id) {
      const ULONGLONG padded = ULONGLONG(size) + (size & 1);
      // A non-matching sub-chunk that overruns the list has nothing after it, so the id is not
      // there.
      if (padded > left) {
        hr = QK_E_NOTFOUND;
        break;
      }
      left -= DWORD(padded);
      SkipForward(file, padded);
      continue;
    }
    const DWORD take = std::min(size, left);
    if (take > BytesLeft(file)) {
      hr = QK_E_FILEREAD;
      break;
    }
    auto* data = static_cast<BYTE*>(AllocLocked(SIZE_T(take) + 1));
    if (!data) {
      hr = E_OUTOFMEMORY;
      break;
    }
    if (!ReadExact(file, data, take)) {
      hr = QK_E_FILEREAD;
    } else if (buffer && bufferChars >= 1) {
      // Converted whole, then cut to the buffer.
      buffer[0] = 0;
      LPWSTR text = data[0] ? DecodeText(data, take, false) : nullptr;
      if (text) {
        // May copy without a terminator; the last element is zeroed below. "Hello" in a buffer of
        // 4 becomes "Hel". With a null buffer the call only tells whether the item exists and can
        // be read.
        std::memcpy(buffer, text, std::min<SIZE_T>(TextLength(text) + 1, bufferChars) * sizeof(WCHAR));
        FreeLocked(text);
      } else if (data[0]) {
        hr = E_OUTOFMEMORY;
      }
      buffer[bufferChars - 1] = 0;
    }
    FreeLocked(data);
    break;
  }
  SeekTo(file, saved);
  return hr;
}

HRESULT QkSummary_Free(_summarylisttag* list) {
  if (!list) return S_OK;
  if (list->items) {
    for (DWORD i = 0; i < list->count; ++i) FreeLocked(list->items[i].text);
    FreeLocked(list->items);
  }
  list->count = 0;
  list->items = nullptr;
  return S_OK;
}

int QkSummary_GetItemIndex(_summarylisttag* list, DWORD id) {
  const _summarylistitem* item = SummaryFind(list, id);
  return item ? int(item - list->items) : int(QK_E_NOTFOUND);
}

LPWSTR QkSummary_GetItemText(_summarylisttag* list, DWORD id) {
  const _summarylistitem* item = SummaryFind(list, id);
  return item ? item->text : nullptr;
}

HRESULT QkSummary_SetItem(_summarylisttag* list, DWORD id, LPCWSTR text) {
  if (!list || id == 0) return E_INVALIDARG;
  _summarylistitem* item = SummaryFind(list, id);
  if (!item) {
    LPWSTR copy = nullptr;
    if (text && !(copy = qk::riffio::DupText(text))) return E_OUTOFMEMORY;
    _summarylistitem* items = Grown(list, 1);
    if (!items) {
      FreeLocked(copy);
      return E_OUTOFMEMORY;
    }
    items[list->count] = {id, copy};
    FreeLocked(list->items);
    list->items = items;
    ++list->count;
    return S_OK;
  }
  if (text) {
    // Copied before the old text is freed, so the argument may be the item's own text.
    LPWSTR copy = qk::riffio::DupText(text);
    if (!copy) return E_OUTOFMEMORY;
    FreeLocked(item->text);
    item->text = copy;
    return S_OK;
  }
  if (!item->text) return S_OK;
  // Removing the last item also drops the array, which restores the empty form of count 0 and
  // null.
  if (list->count == 1) return QkSummary_Free(list);
  FreeLocked(item->text);
  const DWORD index = DWORD(item - list->items);
  std::memmove(item, item + 1, (list->count - index - 1) * sizeof(_summarylistitem));
  --list->count;
  // The vacated slot still holds the pointer that moved down one place; clearing it leaves each
  // text with one owner.
  list->items[list->count] = {0, nullptr};
  return S_OK;
}

HRESULT QkSummary_Copy(_summarylisttag* destination, const _summarylisttag* source) {
  if (!destination || !source) return E_INVALIDARG;
  // Overwritten without being freed, so a destination that still holds items must go through
  // QkSummary_Free first.
  destination->count = 0;
  destination->items = nullptr;
  if (source->count == 0 || !source->items) return S_OK;
  _summarylistitem* items = AllocItems(source->count);
  if (!items) return E_OUTOFMEMORY;
  destination->items = items;
  destination->count = source->count;
  for (DWORD i = 0; i < source->count; ++i) {
    items[i].id = source->items[i].id;
    if (source->items[i].text && !(items[i].text = qk::riffio::DupText(source->items[i].text))) {
      QkSummary_Free(destination);
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

int QkSummary_Compare(const _summarylisttag* a, const _summarylisttag* b) {
  if (!a || !b || a->count != b->count) return 0;
  if (a->count && (!a->items || !b->items)) return 0;
  for (DWORD i = 0; i < a->count; ++i) {
    LPCWSTR x = a->items[i].text, y = b->items[i].text;
    // Two null texts match, but a null text and an empty one do not.
    if (!x && !y) continue;
    if (!x || !y || lstrcmpW(x, y) != 0) return 0;
  }
  return 1;
}

HRESULT QkSummary_Merge(_summarylisttag* destination, _summarylisttag* source, BOOL replace, BOOL takeOver) {
  if (!destination || !source) return E_INVALIDARG;
  if (source->count == 0 || !source->items) return S_OK;
  if (!takeOver) {
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < source->count; ++i) {
      const _summarylistitem& s = source->items[i];
      // For an id repeated in the source but new to the destination, the first text stays without
      // replace and the last one wins with it. Items merged before a failure remain.
      if (SummaryFind(destination, s.id) && !replace) continue;
      hr = QkSummary_SetItem(destination, s.id, s.text);
      if (FAILED(hr)) return hr;
    }
    return hr;
  }
  if (destination->count == 0 || !destination->items) {
    FreeLocked(destination->items);
    *destination = *source;
    source->count = 0;
    source->items = nullptr;
    return S_OK;
  }
  // Room for the items the destination lacks first, so that a failure changes neither list.
  DWORD missing = 0;
  // An id repeated in the source is counted each time, so the array may get spare room but never
  // too little.
  for (DWORD i = 0; i < source->count; ++i)
    if (!SummaryFind(destination, source->items[i].id)) ++missing;
  _summarylistitem* items = nullptr;
  if (missing && !(items = Grown(destination, missing))) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < source->count && replace; ++i) {
    _summarylistitem& s = source->items[i];
    if (_summarylistitem* d = SummaryFind(destination, s.id)) {
      FreeLocked(d->text);
      d->text = s.text;
      // The text now belongs to the destination; clearing the source item keeps the final
      // QkSummary_Free from releasing it.
      s = {0, nullptr};
    }
  }
  if (items) {
    // The replacements above went into the old array; the new one takes them over.
    std::memcpy(items, destination->items, destination->count * sizeof(_summarylistitem));
    FreeLocked(destination->items);
    destination->items = items;
    for (DWORD i = 0; i < source->count; ++i) {
      _summarylistitem& s = source->items[i];
      if (s.id == 0 && !s.text) continue;
      // Items already present, later repeats of an id included, stay in the source and are freed
      // with it below.
      if (SummaryFind(destination, s.id)) continue;
      destination->items[destination->count++] = s;
      s = {0, nullptr};
    }
  }
  QkSummary_Free(source);
  return S_OK;
}
