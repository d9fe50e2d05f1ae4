// The property pages of a section's plug-in, their page site and the shared preferences byte (see
// qkfiltergraph.h).
#include <cstring>
#include <new>

#include "base/qklang.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkplugincreate.h"
#include "shared/graph/qkpluginlist.h"
#include "shared/graph/qkrefcount.h"

namespace {

// The section of the preferences byte: opened or made once, kept for the life of the process.
// Another program of the suite sets the byte; the effect host only reads it, through a view that
// cannot write.
const BYTE* PreferencesView() {
  static const BYTE* view = [] {
    HANDLE section =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, u"ORLUNE_PRO12_SHARED_PREFERENCES");
    if (!section) return static_cast<const BYTE*>(nullptr);
    const void* v = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 1);
    if (!v) CloseHandle(section);
    return static_cast<const BYTE*>(v);
  }();
  return view;
}

void FreeTaskString(LPOLESTR& s) {
  if (s) CoTaskMemFree(s);
  s = nullptr;
}

}  // namespace

// ---- the page site -------------------------------------------------------------------------------------
CQKGraphPropSite* CQKGraphPropSite::Create(CQKGraph* owner) { return new (std::nothrow) CQKGraphPropSite(owner); }

HRESULT CQKGraphPropSite::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IPropertyPageSite) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IPropertyPageSite*>(this);
  AddRef();
  return S_OK;
}

ULONG CQKGraphPropSite::AddRef() { return ++refs_; }

ULONG CQKGraphPropSite::Release() {
  ULONG left = 0;
  if (qkgraph::DropRef(refs_, &left)) delete this;
  return left;
}

HRESULT CQKGraphPropSite::OnStatusChange(DWORD) { return S_OK; }

HRESULT CQKGraphPropSite::GetLocaleID(LCID* locale) {
  if (!locale) return E_POINTER;
  *locale = LOCALE_USER_DEFAULT;
  return S_OK;
}

HRESULT CQKGraphPropSite::GetPageContainer(IUnknown** container) {
  if (container) *container = nullptr;
  return S_FALSE;
}

HRESULT CQKGraphPropSite::TranslateAccelerator(MSG*) { return S_FALSE; }

// ---- shared helpers of the page list and the chain dialog ------------------------------------------
QK_API BYTE qkgraph::SharedPreferencesFlag() {
  const BYTE* view = PreferencesView();
  return view && view[0] ? 1 : 0;
}

QK_API HRESULT qkgraph::SetUpPage(tQKGRAPHPAGE* page, CQKGraph* owner) {
  if (!page || !page->plugIn) return E_POINTER;
  if (page->page) return S_OK;
  IPropertyPage* object = nullptr;
  HRESULT hr = QkPlugIn_CoCreateInstance(&page->clsid, nullptr, CLSCTX_INPROC_SERVER, &IID_IPropertyPage,
                                         reinterpret_cast<void**>(&object));
  if (SUCCEEDED(hr) && !object) hr = E_NOINTERFACE;
  if (FAILED(hr)) return hr;
  CQKGraphPropSite* site = CQKGraphPropSite::Create(owner);
  if (!site) {
    object->Release();
    return E_OUTOFMEMORY;
  }
  site->AddRef();
  hr = object->SetPageSite(site);
  if (SUCCEEDED(hr)) {
    IUnknown* plugIn = page->plugIn;
    hr = object->SetObjects(1, &plugIn);
    if (FAILED(hr)) object->SetPageSite(nullptr);
  }
  if (FAILED(hr)) {
    object->Release();
    site->Release();
    return hr;
  }
  page->page = object;
  page->site = site;
  page->active = 0;
  return S_OK;
}

// The page gives its site back before it goes: a page that kept its site past its own release
// then holds a live object, not a freed one.
QK_API void qkgraph::TakeDownPage(tQKGRAPHPAGE* page) {
  if (!page) return;
  if (IPropertyPage* object = page->page) {
    if (page->active) object->Deactivate();
    object->SetPageSite(nullptr);
    object->Release();
  }
  page->page = nullptr;
  page->active = 0;
  if (page->site) page->site->Release();
  page->site = nullptr;
}

// ---- the section's page list -------------------------------------------------------------------------
void CQKFilterGraph::FreePropertyPages() {
  if (!pages_) return;
  for (LONG i = 0; i < pageCount_; ++i) {
    tQKGRAPHPAGE& p = pages_[i];
    qkgraph::TakeDownPage(&p);
    FreeTaskString(p.info.pszTitle);
    FreeTaskString(p.info.pszDocString);
    FreeTaskString(p.info.pszHelpFile);
  }
  delete[] pages_;
  pages_ = nullptr;
  pageCount_ = 0;
}

LONG CQKFilterGraph::GetPropertyPages(tQKGRAPHPAGE** list) {
  if (list) *list = nullptr;
  const BYTE shared = qkgraph::SharedPreferencesFlag();
  if (pages_) {
    // Only the wrapper's pages depend on the preferences byte; every other list stays.
    if (shared == lastShared_ || pageCount_ < 1 || !QkPlugIn_ClsidIsVst(&pages_[0].clsid)) {
      if (list) *list = pages_;
      return pageCount_;
    }
    FreePropertyPages();
  }
  lastShared_ = shared;
  if (!plugIn_) return 0;

  IFilterLanguage* language = nullptr;
  if (plugIn_->QueryInterface(IID_IFilterLanguage, reinterpret_cast<void**>(&language)) == S_OK && language) {
    language->SetLanguage(QkLang_GetLCID(qk::KernelLang()));
    language->Release();
  }
  ISpecifyPropertyPages* specify = nullptr;
  if (plugIn_->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify)) != S_OK || !specify)
    return 0;
  CAUUID ids{};
  const HRESULT got = specify->GetPages(&ids);
  specify->Release();
  if (FAILED(got) || !ids.cElems || !ids.pElems) {
    if (ids.pElems) CoTaskMemFree(ids.pElems);
    return 0;
  }

  widestPage_ = tallestPage_ = 0;
  // A plug-in cannot have more pages than a count holds.
  const ULONG count = ids.cElems > 0x10000 ? 0x10000 : ids.cElems;
  auto* pages = new (std::nothrow) tQKGRAPHPAGE[count]();
  if (!pages) {
    CoTaskMemFree(ids.pElems);
    return 0;
  }
  LONG made = 0;
  for (ULONG i = 0; i < count; ++i) {
    tQKGRAPHPAGE& p = pages[i];
    p.index = -1;
    p.plugIn = plugIn_;
    p.clsid = ids.pElems[i];
  }
  for (ULONG i = 0; i < count; ++i) {
    tQKGRAPHPAGE& p = pages[i];
    if (FAILED(qkgraph::SetUpPage(&p, owner_))) break;
    p.index = LONG(i);
    PROPPAGEINFO info{};
    info.cb = sizeof(PROPPAGEINFO);
    const HRESULT hr = p.page->GetPageInfo(&info);
    if (FAILED(hr)) {
      // Strings a failing page may have handed out anyway.
      FreeTaskString(info.pszTitle);
      FreeTaskString(info.pszDocString);
      FreeTaskString(info.pszHelpFile);
      qkgraph::TakeDownPage(&p);
      p.index = -1;
      break;
    }
    p.info = info;
    p.info.cb = sizeof(PROPPAGEINFO);
    if (info.size.cx > 0 && DWORD(info.size.cx) > widestPage_) widestPage_ = DWORD(info.size.cx);
    if (info.size.cy > 0 && DWORD(info.size.cy) > tallestPage_) tallestPage_ = DWORD(info.size.cy);
    // The list keeps only the description: pages exist while they are shown.
    qkgraph::TakeDownPage(&p);
    ++made;
  }
  CoTaskMemFree(ids.pElems);
  pages_ = pages;
  pageCount_ = made;
  if (list) *list = pages_;
  return pageCount_;
}
