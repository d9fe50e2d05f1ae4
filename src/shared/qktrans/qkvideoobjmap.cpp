// Creating an object of a non-shared video plug-in library from the list of its objects.
#include "shared/qktrans/qkvideoobjmap.h"

namespace qk {
// Returned by reference so that the code switching the mode can set and clear the pointer itself.
tQKLIST*& VideoNonSharedObjectMap() {
  static tQKLIST* list = nullptr;
  return list;
}

VideoNonSharedState& VideoNonShared() {
  static VideoNonSharedState state = {};
  return state;
}

bool VideoNonSharedModeActive() {
  const VideoNonSharedState& s = VideoNonShared();
  return s.folder[0] != 0 && VideoNonSharedObjectMap() != nullptr && s.settings != nullptr;
}
}  // namespace qk

HRESULT QkCoCreateInstanceFromObjectMap(const CLSID* id, IUnknown* outer, DWORD, const IID* iid, void** object,
                                        tQKLIST* map) {
  if (id == nullptr || iid == nullptr || object == nullptr) return E_POINTER;
  *object = nullptr;
  const tQKLIST* list = map ? map : qk::VideoNonSharedObjectMap();
  // The items are cast below, so they must be at least as large as the struct. Larger ones work,
  // since the walk steps by the list's own item size.
  if (list == nullptr || list->itemCount <= 0 || list->items == nullptr ||
      list->itemSize < sizeof(tQKVIDEOOBJECT))
    return S_FALSE;
  const tQKVIDEOOBJECT* found = nullptr;
  for (INT i = 0; i < list->itemCount && found == nullptr; ++i) {
    const auto* item = reinterpret_cast<const tQKVIDEOOBJECT*>(list->items + size_t(i) * list->itemSize);
    if (IsEqualCLSID(item->clsid, *id)) found = item;
  }
  // The first item with the class id decides: when it has no library, a later item with the same
  // id is not tried.
  if (found == nullptr || found->hModule == nullptr) return S_FALSE;
  const auto getClassObject =
      reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(found->hModule, "DllGetClassObject"));
  if (getClassObject == nullptr) return S_FALSE;
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(*id, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (factory == nullptr) return E_POINTER;
  // The factory is released whether or not this succeeds; a created object lives by its own
  // reference.
  hr = factory->CreateInstance(outer, *iid, object);
  factory->Release();
  return hr;
}
