// Making the effect of a video effect instance through the host's transform factory, and the
// instance's property-page view: the page, its site, its sizes, showing and hiding it.
#include <cstring>
#include <new>

#include "shared/qktrans/qkdxthost.h"
#include "shared/qktrans/qkvideofx.h"
#include "shared/qktrans/qkvideoobjmap.h"

HRESULT QkVideoPlugin_CreateInstance(IDXTransformFactory** factory) {
  if (factory == nullptr) return E_POINTER;
  *factory = nullptr;
  // The object map goes to the factory only while the non-shared mode is on.
  tQKLIST* map = qk::VideoNonSharedModeActive() ? qk::VideoNonSharedObjectMap() : nullptr;
  CDXTransformFactory* f = new (std::nothrow) CDXTransformFactory(map);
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

HRESULT QkVideoPlugin_GetPropPagesIDs(CAUUID* pages, IUnknown* effect) {
  if (effect == nullptr || pages == nullptr) return E_POINTER;
  ISpecifyPropertyPages* spp = nullptr;
  HRESULT hr = effect->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&spp));
  if (FAILED(hr)) return hr;
  if (spp == nullptr) return E_NOINTERFACE;
  hr = spp->GetPages(pages);
  spp->Release();
  return hr;
}

namespace {

HRESULT CreateViewPageObject(const CLSID& id, IPropertyPage** page) {
  const DWORD context = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
  if (qk::VideoNonSharedModeActive()) {
    const HRESULT hr = QkCoCreateInstanceFromObjectMap(&id, nullptr, context, &IID_IPropertyPage,
                                                       reinterpret_cast<void**>(page), nullptr);
    if (hr == S_OK && *page != nullptr) return hr;
    if (*page) {
      (*page)->Release();
      *page = nullptr;
    }
  }
  return CoCreateInstance(id, nullptr, context, IID_IPropertyPage, reinterpret_cast<void**>(page));
}

HRESULT QkVfxView_CreatePage(tQKVFXVIEW& view, IUnknown* host) {
  if (view.pages.pElems == nullptr || view.pages.cElems == 0 || view.effect == nullptr) return E_INVALIDARG;
  IPropertyPage* page = nullptr;
  HRESULT hr = CreateViewPageObject(view.pages.pElems[0], &page);
  if (FAILED(hr) || page == nullptr) {
    if (page) page->Release();
    return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  view.page = page;
  if (host) {
    IQkVideoHostLink* link = nullptr;
    if (page->QueryInterface(IID_IQkVideoHostLink, reinterpret_cast<void**>(&link)) == S_OK && link) {
      link->SetHost(host);
      link->Release();
    }
  }
  hr = page->SetPageSite(view.site);
  if (FAILED(hr)) return hr;
  IUnknown* objects[1] = {view.effect};
  hr = page->SetObjects(1, objects);
  if (FAILED(hr)) return hr;
  view.pageInfo.cb = sizeof(PROPPAGEINFO);
  page->GetPageInfo(&view.pageInfo);

  bool firstSet = false, pageSet = false;
  IQkPropertyPageSize* sizes = nullptr;
  if (page->QueryInterface(IID_IQkPropertyPageSize, reinterpret_cast<void**>(&sizes)) == S_OK && sizes) {
    if (sizes->SupportsSizes() == 0) {
      view.hasSizes = 1;
      firstSet = sizes->GetFirstSize(&view.firstSize.cx, &view.firstSize.cy) == 0;
      pageSet = sizes->GetPageSize(&view.pageSize.cx, &view.pageSize.cy) == 0;
    }
    sizes->Release();
  }
  if (!firstSet) view.firstSize = view.pageInfo.size;
  if (!pageSet) view.pageSize = view.pageInfo.size;

  const RECT rect = {0, 0, view.pageSize.cx, view.pageSize.cy};
  return page->Activate(view.parent, &rect, FALSE);
}

}  // namespace

HRESULT QkVideoFilterCache_InitView(tQKVIDEOFILTERCACHE* record, void*, HWND parent, void*, IUnknown* host) {
  if (record == nullptr) return E_POINTER;
  tQKVFXVIEW& view = record->view;
  view.effect = record->effect;
  view.parent = parent;
  if (view.effect == nullptr) {
    QkVideoFilterCache_UnInitView(record);
    return E_POINTER;
  }
  HRESULT hr = QkVideoPlugin_GetPropPagesIDs(&view.pages, view.effect);
  // An effect that doesn't specify pages has none: that is no failure.
  if (hr == E_NOINTERFACE) hr = S_OK;
  if (FAILED(hr) || view.pages.pElems == nullptr || view.pages.cElems == 0) {
    // A count of 0 with an array still owes the array back.
    if (view.pages.cElems == 0 && view.pages.pElems != nullptr) CoTaskMemFree(view.pages.pElems);
    view.pages = CAUUID{};
    QkVideoFilterCache_UnInitView(record);
    return hr;
  }
  CVfxSite* site = new (std::nothrow) CVfxSite(&view);
  if (site == nullptr) {
    QkVideoFilterCache_UnInitView(record);
    return E_OUTOFMEMORY;
  }
  view.site = site;
  hr = QkVfxView_CreatePage(view, host);
  if (FAILED(hr)) {
    QkVideoFilterCache_UnInitView(record);
    return hr;
  }
  return S_OK;
}

void QkVfxView_ShowPropPage(tQKVFXVIEW* view) {
  if (view == nullptr || view->page == nullptr) return;
  const RECT rect = {0, 0, view->pageSize.cx, view->pageSize.cy};
  view->page->Move(&rect);
  view->shown = 1;
  view->page->Show(SW_SHOWNORMAL);
}

void QkVfxView_HidePropPage(tQKVFXVIEW* view) {
  if (view == nullptr || view->page == nullptr) return;
  const RECT rect = {0, 0, 0, 0};
  view->page->Move(&rect);
}

// ---- page site ---------------------------------------------------------------------------------
HRESULT CVfxSite::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IPropertyPageSite)) return E_NOINTERFACE;
  *ppv = static_cast<IPropertyPageSite*>(this);
  AddRef();
  return S_OK;
}

ULONG CVfxSite::AddRef() { return InterlockedIncrement(&m_refs); }

ULONG CVfxSite::Release() {
  const ULONG left = InterlockedDecrement(&m_refs);
  if (left == 0) delete this;
  return left;
}

HRESULT CVfxSite::OnStatusChange(DWORD) { return S_OK; }

HRESULT CVfxSite::GetLocaleID(LCID* pLocaleID) {
  if (pLocaleID == nullptr) return E_POINTER;
  *pLocaleID = 0x0400;
  return S_OK;
}

HRESULT CVfxSite::GetPageContainer(IUnknown** ppUnk) {
  if (ppUnk) *ppUnk = nullptr;
  return S_FALSE;
}

HRESULT CVfxSite::TranslateAccelerator(MSG*) { return S_FALSE; }
