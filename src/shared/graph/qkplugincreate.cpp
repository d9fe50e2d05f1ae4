// Plug-in creation and the class-id family (see qkplugincreate.h).
#include "shared/graph/qkplugincreate.h"

#include <cstring>

#include "base/qkcomhelp.h"
#include "shared/graph/qkfxguidmap.h"
#include "shared/graph/qkvstwrap.h"

namespace {

constexpr WORD kFamilyData2 = 0x0F56;
constexpr WORD kFamilyData3 = 0x11D2;
constexpr BYTE kFamilyTails[3][8] = {{0x98, 0x87, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x5B},
                                     {0x98, 0x87, 0x00, 0x00, 0x00, 0x8F, 0xBE, 0x7A},
                                     {0x98, 0x87, 0x00, 0x00, 0x00, 0x8F, 0xDE, 0xB6}};

// Data4 as one little-endian number: Data4[0] is the lowest byte.
constexpr uint64_t kTailBitsB = 0x7ABE8F0000000000ull;
constexpr uint64_t kTailBitsC = 0xB6DE8F0000000000ull;
constexpr uint64_t kFamilyTail = 0x5B7269C9A0000000ull;  // 00 A0 C9 69 72 5B
constexpr uint64_t kOtherTail = 0xBAA26B00AA000000ull;   // 00 AA 00 6B A2 BA

uint64_t Data4Word(const CLSID& id) {
  uint64_t d = 0;
  for (int i = 7; i >= 0; --i) d = d << 8 | id.Data4[i];
  return d;
}

void SetData4Word(CLSID& id, uint64_t d) {
  for (int i = 0; i < 8; ++i, d >>= 8) id.Data4[i] = BYTE(d);
}

}  // namespace

QK_API BOOL QkPlugIn_IsClsidFamily(const CLSID* id) {
  if (!id || id->Data2 != kFamilyData2 || id->Data3 != kFamilyData3) return FALSE;
  for (const auto& tail : kFamilyTails)
    if (std::memcmp(id->Data4, tail, 8) == 0) return TRUE;
  return FALSE;
}

QK_API void QkPlugIn_FixClsidTail(CLSID* id) {
  if (!id) return;
  const uint64_t d = Data4Word(*id);
  if ((d & kTailBitsB) != kTailBitsB && (d & kTailBitsC) != kTailBitsC) return;
  const uint64_t tail = QkPlugIn_IsClsidFamily(id) ? kFamilyTail : kOtherTail;
  SetData4Word(*id, (d & 0xFFFF) | tail);
}

QK_API HRESULT QkPlugIn_CoCreateInstance(const CLSID* id, IUnknown* outer, DWORD context, const IID* iid,
                                         void** object) {
  if (!id || !iid) {
    if (object) *object = nullptr;
    return E_POINTER;
  }
  // Only a stored chain restoring its plug-ins (through IPersistStream) gets the other builds.
  const bool restoring = *iid == IID_IPersistStream;

  if (IQkVstList* vst = qkvst::GetList()) {
    const bool isVst = vst->IsVst(*id) == S_OK;
    if (isVst) {
      LPCWSTR wrapper = qkvst::WrapperPath();
      HRESULT hr = QkDllCreateInstanceFromFile(wrapper, *id, outer, *iid, object);
      if (SUCCEEDED(hr)) {
        vst->Release();
        return hr;
      }
      if (restoring) {
        CLSID mapped = *id;
        if (SUCCEEDED(vst->MapClsid(&mapped, nullptr, nullptr))) {
          hr = QkDllCreateInstanceFromFile(wrapper, mapped, outer, *iid, object);
          if (SUCCEEDED(hr)) {
            vst->Release();
            return hr;
          }
        }
      }
      vst->Release();
      return CoCreateInstance(*id, outer, context, *iid, object);
    }
    vst->Release();
  }

  HRESULT hr = CoCreateInstance(*id, outer, context, *iid, object);
  if (SUCCEEDED(hr) || !restoring) return hr;

  CLSID other = *id;
  QkPlugIn_FixClsidTail(&other);
  hr = CoCreateInstance(other, outer, context, *iid, object);
  if (SUCCEEDED(hr)) return hr;

  // The video editor's build of a stand-alone effect; the copy keeps the mapped id.
  if (SUCCEEDED(QkGraph_MapFxGUID_OriginalToTarvoVideo(&other))) {
    hr = CoCreateInstance(other, outer, context, *iid, object);
    if (SUCCEEDED(hr)) return hr;
  }
  // The stand-alone build (after a mapping above: of the first row with that video-editor id).
  hr = QkGraph_MapFxGUID_TarvoVideoToOriginal(&other);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(other, outer, context, *iid, object);
}
