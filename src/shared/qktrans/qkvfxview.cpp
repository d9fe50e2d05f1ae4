// Making the effect of a video effect instance through the host's transform factory, and
// releasing the instance's property-page view.
#include <cstring>
#include <new>

#include "shared/qktrans/qkdxthost.h"
#include "shared/qktrans/qkvideofx.h"
#include "shared/qktrans/qkvideoobjmap.h"

HRESULT QkVideoPlugin_CreateInstance(IDXTransformFactory** factory) {
  if (factory == nullptr) return E_POINTER;
  *factory = nullptr;
  CDXTransformFactory* f = new (std::nothrow) CDXTransformFactory(qk::VideoNonSharedObjectMap());
  if (f == nullptr) return E_OUTOFMEMORY;
  f->AddRef();
  const HRESULT hr = f->QueryInterface(IID_IQkDXHostFactory, reinterpret_cast<void**>(factory));
  f->Release();
  return hr;
}

HRESULT QkVideoPlugin_CreateTransform(IUnknown** effect, IDXTransformFactory* factory, const CLSID* clsid) {
  if (effect == nullptr || clsid == nullptr) return E_POINTER;
  *effect = nullptr;
  IDXTransformFactory* own = nullptr;
  if (factory == nullptr) {
    const HRESULT hr = QkVideoPlugin_CreateInstance(&own);
    if (FAILED(hr)) return hr;
    factory = own;
  }
  const HRESULT hr = factory->CreateTransform(nullptr, 0, nullptr, 0, nullptr, nullptr, *clsid, IID_IDXTransform,
                                              reinterpret_cast<void**>(effect));
  if (own) own->Release();
  return hr;
}

void QkVideoFilterCache_UnInitView(tQKVIDEOFILTERCACHE* record) {
  if (record == nullptr) return;
  tQKVFXVIEW& view = record->view;
  if (view.pages.cElems != 0) CoTaskMemFree(view.pages.pElems);
  CoTaskMemFree(view.pageInfo.pszTitle);
  CoTaskMemFree(view.pageInfo.pszDocString);
  CoTaskMemFree(view.pageInfo.pszHelpFile);
  if (view.page) {
    view.page->Deactivate();
    view.page->SetObjects(0, nullptr);
    view.shown = 0;
    view.page->Release();
  }
  if (view.site) view.site->Release();
  std::memset(&view, 0, sizeof view);
}
