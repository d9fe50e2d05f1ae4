// Video effect instances from outside: the first input byte picks what the rest is read as (bit 0:
// a stream of filter cache records, or keyframe records whose count is the second byte). Records
// are read with a class id translation table into a cache list of fake effects; every record read
// must give the states of its keyframes for a few times, be written again, and that form must read
// back into a record that writes the very same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/shared/qktrans/data/fakevfx.h"
#include "fuzz_input.h"
#include "shared/qktrans/qkvideokey.h"

namespace {

// Classes the records may name: a full fake effect, a bare one, and two that are translated.
const CLSID kFull = {0x3C0FFEE0, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x0C}};
const CLSID kBare = {0x3C0FFEE0, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x0D}};
const CLSID kOldFull = {0x3C0FFEE0, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x0A}};
const CLSID kOldBare = {0x3C0FFEE0, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x0B}};
const tQKGUIDTRANSLATIONTABLE kTable[] = {{kOldFull, kFull}, {kOldBare, kBare}, {kBare, kOldBare}};

IStream* StreamOver(const uint8_t* data, size_t size) {
  IStream* s = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s))) abort();
  ULONG put = 0;
  if (size) s->Write(data, ULONG(size), &put);
  LARGE_INTEGER zero = {};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

std::vector<BYTE> Written(tQKVIDEOFILTERCACHE* record) {
  IStream* s = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &s);
  if (record->Persist(s, 0) != S_OK) abort();
  STATSTG st = {};
  s->Stat(&st, STATFLAG_NONAME);
  std::vector<BYTE> out(size_t(st.cbSize.QuadPart));
  LARGE_INTEGER zero = {};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  if (!out.empty()) s->Read(out.data(), ULONG(out.size()), &got);
  s->Release();
  return out;
}

void FreeList(tQKLIST* list) {
  if (list == nullptr) return;
  for (INT i = 0; i < list->itemCount; ++i) {
    auto* r = reinterpret_cast<tQKVIDEOFILTERCACHE**>(list->items)[i];
    QkVideoFilterCache_UnInit(r);
    std::free(r);
  }
  QkList_Destroy(list);
}

void UseRecord(tQKVIDEOFILTERCACHE* record) {
  static const LONGLONG kTimes[] = {0, 1, 100, -1, 0x7FFFFFFFFFFFFFFFLL, -0x7FFFFFFFFFFFFFFFLL - 1};
  for (LONGLONG t : kTimes) {
    IStream* s = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &s);
    QkVideoKeyframe_GetValueAt(record, s, t, -1);
    QkVideoKeyframe_GetValueAt(record, s, t, 100);
    s->Release();
    QkVideoKeyframe_Find(record, nullptr, t, 100);
    if (record->keyTarget) QkVideoPlugin_ApplyKeyframes(record->keyTarget, record, t, LONGLONG(0 - ULONGLONG(t)), 100);
  }
  // What was read writes a form that reads back into the same record.
  const std::vector<BYTE> once = Written(record);
  IStream* again = StreamOver(once.data(), once.size());
  tQKLIST* list = nullptr;
  if (tQKVIDEOFILTERCACHE::Create(again, 0, &list, nullptr, 0, nullptr, nullptr) != S_OK || list->itemCount != 1)
    abort();
  auto* copy = reinterpret_cast<tQKVIDEOFILTERCACHE**>(list->items)[0];
  copy->hostField = record->hostField;
  copy->paramTime = record->paramTime;
  if (Written(copy) != once) abort();
  again->Release();
  FreeList(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    vfxfake::Script full;
    full.caps = 0x40;
    vfxfake::Script bare;
    bare.keyTarget = bare.effectInfo = bare.hostLink = bare.persist = false;
    static vfxfake::Class fullClass(kFull, full);  // registered for the life of the process
    static vfxfake::Class bareClass(kBare, bare);
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  if (mode & 1) {
    if (size < 2) return 0;
    IStream* s = StreamOver(data + 2, size - 2);
    tQKVIDEOFILTERCACHE record = {};
    if (SUCCEEDED(qk::CreateKeyframeList(&record.keyframes))) {
      QkVideoKeyframe_Load(record.keyframes, s, data[1]);
      for (LONGLONG t : {0LL, 50LL, -50LL}) {
        QkVideoKeyframe_Find(&record, nullptr, t, 100);
        INT previous, next;
        QkVideoKeyframe_FindNeighbors(&record, &previous, &next, t);
      }
      IStream* out = nullptr;
      CreateStreamOnHGlobal(nullptr, TRUE, &out);
      QkVideoKeyframe_Persist(out, record.keyframes, 0, record.keyframes->itemCount);
      out->Release();
    }
    QkVideoFilterCache_UnInit(&record);
    s->Release();
    return 0;
  }
  IStream* s = StreamOver(data + 1, size - 1);
  tQKLIST* list = nullptr;
  for (int i = 0; i < 8; ++i) {
    CLSID id;
    const HRESULT hr = tQKVIDEOFILTERCACHE::Create(s, 0, &list, kTable, 3, &id, nullptr);
    if (hr == QK_E_FILEREAD || hr == E_OUTOFMEMORY) break;
  }
  for (INT i = 0; list && i < list->itemCount; ++i) UseRecord(reinterpret_cast<tQKVIDEOFILTERCACHE**>(list->items)[i]);
  FreeList(list);
  s->Release();
  return 0;
}
