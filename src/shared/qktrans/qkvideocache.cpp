// Filter cache records: one video effect instance each, with its effect, keyframes, flags and
// name; their numbering within a list and their stream form.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/qkresult.h"
#include "shared/qktrans/qkvideokey.h"

namespace {

DWORD g_filterInstances = 0;

// Readers refuse record headers larger than this: such a record is damaged.
constexpr DWORD kMaxCacheHeader = 65536;
// States of an effect read from streams that do not know their size.
constexpr ULONGLONG kEffectStateCap = 256ull << 20;
// Rounds of class id translation before a cyclic table gives up.
constexpr int kTranslationRounds = 100;
// The first character of a keyframe header (its size, 28) read as a name by old records that
// wrote an empty name without its bytes.
constexpr WCHAR kMisreadKeyframeHeader = 28;

// The record's flags from its effect's capability word.
DWORD FlagsFromCaps(DWORD flags, DWORD caps, DWORD type) {
  flags &= ~(QKVFC_NOCAP40 | QKVFC_CAP1 | QKVFC_NOCAP80 | QKVFC_CAP100 | QKVFC_HOLDSTATE | QKVFC_CAP400 |
             QKVFC_FLOATOK);
  if (!(caps & 0x40)) flags |= QKVFC_NOCAP40;
  if ((caps & 0x1) || type != QKVFC_TYPE_CAPS_ONLY) flags |= QKVFC_CAP1;
  if (!(caps & 0x80)) flags |= QKVFC_NOCAP80;
  if (caps & 0x100) flags |= QKVFC_CAP100;
  if (caps & 0x200) flags |= QKVFC_HOLDSTATE;
  if (caps & 0x400) flags |= QKVFC_CAP400;
  if (caps & 0x800) flags |= QKVFC_FLOATOK;
  return flags;
}

template <class T>
T FieldAt(const BYTE* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}
template <class T>
void PutField(BYTE* p, size_t offset, const T& v) {
  std::memcpy(p + offset, &v, sizeof v);
}

// The effect's state as saved by its IPersistStreamInit: a block of *size bytes, or none.
HRESULT SaveEffectState(IUnknown* effect, HGLOBAL* block, DWORD* size) {
  *block = nullptr;
  *size = 0;
  IPersistStreamInit* persist = nullptr;
  if (effect == nullptr ||
      FAILED(effect->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist))) || !persist)
    return S_OK;
  IStream* mem = nullptr;
  HRESULT hr = qk::NewMemoryStream(&mem);
  if (SUCCEEDED(hr)) hr = persist->Save(mem, TRUE);
  persist->Release();
  if (SUCCEEDED(hr)) {
    STATSTG st = {};
    ULONGLONG bytes = 0;
    if (SUCCEEDED(mem->Stat(&st, STATFLAG_NONAME))) bytes = st.cbSize.QuadPart;
    if (bytes > 0xFFFFFFFFull) hr = E_FAIL;  // the record holds a 32-bit size
    if (SUCCEEDED(hr)) {
      *block = GlobalAlloc(GMEM_MOVEABLE, SIZE_T(bytes));
      if (*block == nullptr) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr) && bytes > 0) {
      void* p = GlobalLock(*block);
      hr = p ? qk::RewindStream(mem) : E_OUTOFMEMORY;
      if (SUCCEEDED(hr)) hr = qk::ReadExact(mem, p, DWORD(bytes));
      if (p) GlobalUnlock(*block);
    }
    if (SUCCEEDED(hr)) *size = DWORD(bytes);
  }
  if (mem) mem->Release();
  if (FAILED(hr) && *block) {
    GlobalFree(*block);
    *block = nullptr;
  }
  return hr;
}

// Reads size bytes of saved state and hands them to the effect's IPersistStreamInit::Load, whose
// own answer does not matter; without that interface the bytes are passed over.
HRESULT LoadEffectState(IUnknown* effect, IStream* stream, DWORD size) {
  IPersistStreamInit* persist = nullptr;
  if (size == 0) return S_OK;
  if (effect == nullptr ||
      FAILED(effect->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist))) || !persist)
    return qk::SkipBytes(stream, size);
  HRESULT hr = qk::StreamHolds(stream, size, kEffectStateCap) ? S_OK : QK_E_FILEREAD;
  HGLOBAL block = nullptr;
  IStream* mem = nullptr;
  void* p = nullptr;
  if (SUCCEEDED(hr)) {
    block = GlobalAlloc(GMEM_MOVEABLE, size);
    p = block ? GlobalLock(block) : nullptr;
    if (p == nullptr) hr = E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) hr = qk::ReadExact(stream, p, size);
  if (SUCCEEDED(hr)) hr = qk::NewMemoryStream(&mem);
  if (SUCCEEDED(hr)) hr = qk::WriteAll(mem, p, size);
  if (SUCCEEDED(hr)) hr = qk::RewindStream(mem);
  if (SUCCEEDED(hr)) persist->Load(mem);
  if (mem) mem->Release();
  if (p) GlobalUnlock(block);
  if (block) GlobalFree(block);
  persist->Release();
  return hr;
}

}  // namespace

HRESULT QkVideoFilterCache_Init(tQKVIDEOFILTERCACHE* record, const CLSID* clsid, DWORD type,
                                IDXTransformFactory* factory, DWORD flags, DWORD count, IUnknown* host) {
  if (record == nullptr || clsid == nullptr) return E_POINTER;
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  record->flags = flags;
  HRESULT hr = QkVideoPlugin_CreateTransform(&record->effect, factory, clsid);
  if (FAILED(hr)) return hr;
  if (record->effect == nullptr) return E_FAIL;
  record->clsid = *clsid;
  record->type = type;
  if (FAILED(record->effect->QueryInterface(IID_IQkVideoKeyframeTarget,
                                            reinterpret_cast<void**>(&record->keyTarget))))
    record->keyTarget = nullptr;
  record->reserved = nullptr;
  record->count = std::max<DWORD>(count, 1);
  record->instance = ++g_filterInstances;
  if (host) {
    IQkVideoHostLink* link = nullptr;
    if (record->effect->QueryInterface(IID_IQkVideoHostLink, reinterpret_cast<void**>(&link)) == S_OK && link)
      link->SetHost(host);
    if (link) link->Release();
  }
  IQkVideoEffectInfo* info = nullptr;
  if (SUCCEEDED(record->effect->QueryInterface(IID_IQkVideoEffectInfo, reinterpret_cast<void**>(&info))) && info) {
    BYTE caps[QKVFXCAPS_RECORD_SIZE] = {};
    const HRESULT capsHr = info->GetCaps(caps, sizeof caps);
    record->flags = FlagsFromCaps(record->flags, FieldAt<DWORD>(caps, QKVFXCAPS_WORD_OFFSET), type);
    info->Release();
    return capsHr;
  }
  record->flags |= QKVFC_NOCAP40 | QKVFC_CAP1;
  return hr;
}

void QkVideoFilterCache_UnInit(tQKVIDEOFILTERCACHE* record) {
  if (record == nullptr) return;
  QkVideoFilterCache_UnInitView(record);
  if (record->reserved) record->reserved->Release();
  if (record->keyTarget) record->keyTarget->Release();
  if (record->effect) record->effect->Release();
  qk::DestroyKeyframeList(record->keyframes);
  std::memset(static_cast<void*>(record), 0, sizeof *record);
}

DWORD QkVideoFilterCache_CreateNewCookie(tQKLIST* list) {
  DWORD largest = 16;
  if (list && list->items) {
    for (INT i = 0; i < list->itemCount; ++i) {
      const auto* record = *reinterpret_cast<tQKVIDEOFILTERCACHE* const*>(list->items + size_t(i) * list->itemSize);
      if (record) largest = std::max(largest, record->cookie);
    }
  }
  return largest + 1;
}

HRESULT tQKVIDEOFILTERCACHE::Persist(IStream* stream, INT) {
  if (stream == nullptr) return E_POINTER;
  HGLOBAL state = nullptr;
  DWORD stateSize = 0;
  HRESULT hr = SaveEffectState(effect, &state, &stateSize);
  if (FAILED(hr)) return hr;

  // The name with its terminating 0 (at most 259 characters, so that the 0 is always there).
  WCHAR text[260] = {};
  size_t length = 0;
  while (length < 259 && name[length] != 0) ++length;
  std::memcpy(text, name, length * sizeof(WCHAR));
  const DWORD nameSize = DWORD((length + 1) * sizeof(WCHAR));
  const DWORD keyCount = keyframes ? DWORD(keyframes->itemCount) : 0;

  BYTE header[QKVIDEOFILTERCACHE_HEADER_SIZE] = {};
  PutField<DWORD>(header, 0, QKVIDEOFILTERCACHE_HEADER_SIZE);
  PutField(header, 4, clsid);
  PutField(header, 20, stateSize);
  PutField(header, 24, keyCount);
  PutField(header, 28, hostField);
  PutField(header, 32, paramTime);
  PutField(header, 40, type);
  PutField(header, 44, flags);
  PutField(header, 48, count);
  PutField(header, 52, nameSize);
  hr = qk::WriteAll(stream, header, sizeof header);
  if (SUCCEEDED(hr)) hr = qk::WriteAll(stream, text, nameSize);
  if (SUCCEEDED(hr) && stateSize > 0) {
    const void* p = GlobalLock(state);
    hr = p ? qk::WriteAll(stream, p, stateSize) : E_OUTOFMEMORY;
    if (p) GlobalUnlock(state);
  }
  if (state) GlobalFree(state);
  if (FAILED(hr)) return hr;
  return QkVideoKeyframe_Persist(stream, keyframes, 0, INT(keyCount));
}

HRESULT tQKVIDEOFILTERCACHE::Create(IStream* stream, INT, tQKLIST** list, const tQKGUIDTRANSLATIONTABLE* table,
                                    INT tableCount, CLSID* outClsid, IUnknown* host) {
  if (outClsid) *outClsid = CLSID{};
  if (stream == nullptr || list == nullptr) return E_POINTER;

  // The header: fields beyond a shorter one are 0, bytes beyond the known 56 are passed over.
  BYTE header[QKVIDEOFILTERCACHE_HEADER_SIZE] = {};
  DWORD headerSize = 0;
  HRESULT hr = qk::ReadExact(stream, &headerSize, 4);
  if (FAILED(hr) || headerSize < 4 || headerSize > kMaxCacheHeader) return QK_E_FILEREAD;
  const DWORD known = std::min<DWORD>(headerSize, QKVIDEOFILTERCACHE_HEADER_SIZE);
  hr = qk::ReadExact(stream, header + 4, known - 4);
  if (SUCCEEDED(hr)) hr = qk::SkipBytes(stream, headerSize - known);
  if (FAILED(hr)) return QK_E_FILEREAD;
  CLSID id = FieldAt<CLSID>(header, 4);
  const DWORD stateSize = FieldAt<DWORD>(header, 20);
  const DWORD keyCount = FieldAt<DWORD>(header, 24);
  const DWORD type = FieldAt<DWORD>(header, 40);
  const DWORD flags = FieldAt<DWORD>(header, 44);
  const DWORD count = FieldAt<DWORD>(header, 48);
  const DWORD nameSize = FieldAt<DWORD>(header, 52);
  if (keyCount > 0x7FFFFFFFu) return QK_E_FILEREAD;

  if (*list == nullptr) {
    hr = QkList_CreateExZ(list, sizeof(void*), -1, -1, QKLIST_ANYTHREAD);
    if (FAILED(hr)) return hr;
  }
  auto* record = static_cast<tQKVIDEOFILTERCACHE*>(std::calloc(1, sizeof(tQKVIDEOFILTERCACHE)));
  if (record == nullptr) return E_OUTOFMEMORY;

  if (table && tableCount > 0) {
    for (int round = 0; round < kTranslationRounds; ++round) {
      const tQKGUIDTRANSLATIONTABLE* hit = nullptr;
      for (INT i = 0; i < tableCount && hit == nullptr; ++i)
        if (IsEqualCLSID(table[i].from, id)) hit = &table[i];
      if (hit == nullptr) break;
      id = hit->to;
    }
  }
  if (outClsid) *outClsid = id;

  const HRESULT initHr = QkVideoFilterCache_Init(record, &id, type, nullptr, flags, count, host);

  // The name: what fits the record is kept, the rest passed over.
  WCHAR text[260] = {};
  const DWORD kept = std::min<DWORD>(nameSize, sizeof text - sizeof(WCHAR));
  hr = qk::ReadExact(stream, text, kept);
  if (SUCCEEDED(hr)) hr = qk::SkipBytes(stream, nameSize - kept);
  if (SUCCEEDED(hr)) {
    if (nameSize == 2 && stateSize == 0 && keyCount > 0 && text[0] == kMisreadKeyframeHeader) {
      // The two bytes were the start of the first keyframe's header.
      text[0] = 0;
      LARGE_INTEGER back;
      back.QuadPart = -2;
      hr = stream->Seek(back, STREAM_SEEK_CUR, nullptr);
    }
    std::memcpy(record->name, text, sizeof text);
  } else {
    hr = QK_E_FILEREAD;
  }

  if (SUCCEEDED(hr) && FAILED(initHr)) {
    // No effect: its data is passed over so that the stream stands at the next record.
    if (SUCCEEDED(qk::SkipBytes(stream, stateSize))) qk::SkipKeyframes(stream, keyCount);
    hr = initHr;
  }
  if (SUCCEEDED(hr)) hr = LoadEffectState(record->effect, stream, stateSize);
  if (SUCCEEDED(hr)) {
    if (record->keyTarget) {
      if (record->keyframes == nullptr) hr = qk::CreateKeyframeList(&record->keyframes);
      if (SUCCEEDED(hr)) hr = QkVideoKeyframe_Load(record->keyframes, stream, INT(keyCount));
    } else {
      hr = qk::SkipKeyframes(stream, keyCount);
    }
  }
  if (SUCCEEDED(hr)) {
    record->cookie = QkVideoFilterCache_CreateNewCookie(*list);
    hr = QkList_InsertList(*list, -1, &record, 1);
  }
  if (FAILED(hr)) {
    QkVideoFilterCache_UnInit(record);
    std::free(record);
    return hr;
  }
  return S_OK;
}
