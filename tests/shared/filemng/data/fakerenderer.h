// An in-process fake renderer class for the template tests: a display name (info text 1), a
// class id, the stream kinds it renders, preset templates it hands out, its answer to a
// conversion of an old template (MakeTemplate kind 1) and to "is this template valid for you"
// (template info 23: templates whose name starts with "bad" are not), and optionally to the
// editor's update of its template. A list of renderer records built from them is what a manager
// takes with BuildEnumerators.
#pragma once
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shared/filemng/qkfiomanager.h"
#include "shared/filemng/qkfiotemplate.h"

namespace fiofake {

struct RendererScript {
  std::u16string name;
  GUID clsid;
  DWORD kinds = QKFIO_RENDERS_AUDIO | QKFIO_RENDERS_VIDEO;
  std::vector<std::vector<BYTE>> presets;  // records handed out by GetPresetTemplate
  HRESULT convert = E_NOTIMPL;             // answer of MakeTemplate
};

class Renderer final : public IQkRenderFileClass {
 public:
  explicit Renderer(RendererScript script) : script_(std::move(script)) {}
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == qk_iid<IQkRenderFileClass>()) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  STDMETHOD(SetClassIndex)(DWORD) override { return S_OK; }
  STDMETHOD(GetClassIndex)(DWORD* index) override { return index ? (*index = 0, S_OK) : E_POINTER; }
  STDMETHOD(SetManager)(IQkFileIOManager* m) override { return manager_ = m, S_OK; }
  STDMETHOD(GetManager)(IQkFileIOManager** m) override {
    *m = manager_;
    if (manager_) manager_->AddRef();
    return manager_ ? S_OK : E_FAIL;
  }
  STDMETHOD(GetClassID)(GUID* id) override { return id ? (*id = script_.clsid, S_OK) : E_POINTER; }
  STDMETHOD(GetStreamKinds)(DWORD* kinds) override { return kinds ? (*kinds = script_.kinds, S_OK) : E_POINTER; }
  STDMETHOD(Op9)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetReadFileClass)(IQkReadFileClass**) override { return E_NOTIMPL; }
  STDMETHOD(GetInfoStrings)(const DWORD*, DWORD count, BSTR* values) override {
    for (DWORD i = 0; i < count; ++i) values[i] = SysAllocString(script_.name.c_str());
    return S_OK;
  }
  STDMETHOD(Op12)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(CreateRenderFile)(IQkRenderFile**, LPCWSTR, DWORD, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetPresetTemplateCount)(DWORD* count) override {
    ++presetCountCalls;
    *count = DWORD(script_.presets.size());
    return S_OK;
  }
  STDMETHOD(GetPresetTemplate)(tagQKTEMPLATExV2** t, DWORD index) override {
    if (index >= script_.presets.size()) return E_INVALIDARG;
    const auto& bytes = script_.presets[index];
    *t = static_cast<tagQKTEMPLATExV2*>(calloc(1, bytes.size()));
    std::memcpy(*t, bytes.data(), bytes.size());
    return S_OK;
  }
  STDMETHOD(Op16)(ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(Op17)(ULONG_PTR, DWORD, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(MakeTemplate)(tagQKTEMPLATExV2** made, const tagQKTEMPLATExV2* source, DWORD kind) override {
    lastMakeKind = kind;
    if (made) *made = nullptr;
    if (FAILED(script_.convert)) return script_.convert;
    return QkFio_CopyTemplate(made, source);
  }
  STDMETHOD(UpdateTemplate)(tagQKTEMPLATExV2** result, const tagQKTEMPLATExV2* t, const tagQKTEMPLATExV2* first,
                            DWORD mode) override {
    if (!update) return E_NOTIMPL;
    *result = update(t, first, mode);
    return S_OK;
  }
  STDMETHOD(GetTemplateInfo)(const tagQKTEMPLATExV2* t, void* value, DWORD size, QKFIO_TEMPLATE_INFO id) override {
    if (id != QKFIO_TI_VALIDFORRENDERER || size < 4) return E_NOTIMPL;
    WCHAR name[261];
    qk::FioTemplateName(t, name, 261);
    const DWORD valid = !(name[0] == u'b' && name[1] == u'a' && name[2] == u'd');
    std::memcpy(value, &valid, 4);
    return S_OK;
  }
  STDMETHOD(GetPageCounts)(DWORD* pages, INT* extra, ULONGLONG* flags) override {
    if (!makePage) return E_NOTIMPL;
    *pages = pageCount;
    *extra = 0;
    *flags = 0;
    return S_OK;
  }
  STDMETHOD(CreatePropertyPage)(DWORD number, IUnknown** page) override {
    *page = makePage ? makePage(number) : nullptr;
    return *page ? S_OK : E_FAIL;
  }
  STDMETHOD(PreparePages)(HWND) override { return E_NOTIMPL; }
  STDMETHOD(Op24)() override { return E_NOTIMPL; }
  STDMETHOD(Op25)(ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHOD(GetPluginStatus)(HRESULT* status, BSTR* message) override {
    if (status) *status = S_OK;
    if (message) *message = nullptr;
    return S_OK;
  }

  int presetCountCalls = 0;
  // Property pages for the template editor: none (E_NOTIMPL) without a maker.
  DWORD pageCount = 0;
  std::function<IUnknown*(DWORD)> makePage;
  DWORD lastMakeKind = 0;
  // The answer of UpdateTemplate (E_NOTIMPL without): the template that replaces the given one, or null.
  std::function<tagQKTEMPLATExV2*(const tagQKTEMPLATExV2*, const tagQKTEMPLATExV2*, DWORD)> update;

 private:
  std::atomic<ULONG> refs_{1};
  RendererScript script_;
  IQkFileIOManager* manager_ = nullptr;
};

// A plug-in list of loaded renderer records (the records own one reference of each renderer).
inline tQKLIST* MakeRendererList(const std::vector<Renderer*>& renderers, const char16_t* library) {
  tQKLIST* list = nullptr;
  QkList_CreateExZ(&list, sizeof(void*), 0, 0, QKLIST_LOCKED);
  for (Renderer* r : renderers) {
    auto* rec = static_cast<_QKFIO_PLUGIN_RECORD*>(GlobalAlloc(GPTR, sizeof(_QKFIO_PLUGIN_RECORD)));
    rec->dwSize = QKFIO_PLUGIN_RECORD_SIZE;
    r->GetClassID(&rec->clsid);
    rec->rendererClsid = rec->clsid;
    rec->dwAccess = QKFIO_ACCESS_RENDERER;
    rec->dwFlags = QKFIO_PRF_NATIVE | QKFIO_PRF_FIRSTOFLIB;
    rec->nSurrogateId = QKFIO_SURROGATE_NONE;
    r->AddRef();
    rec->pRendererClass = r;
    rec->dwRendererState = QKFIO_CLASS_LOADED;
    for (size_t i = 0; library[i] && i + 1 < QKFIO_RECORD_NAMECHARS; ++i) rec->libraryPath[i] = library[i];
    QkList_InsertList(list, list->itemCount, &rec, 1);
  }
  return list;
}

}  // namespace fiofake
