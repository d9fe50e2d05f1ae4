// A surrogate executable for the file I/O tests, built as "x86/DudoDEDarazavid.exe": it runs on the
// kernel (whose start-up registers the stubs of the surrogate's interfaces), registers its class
// object for local activation under the class id of its process, creates plug-in objects from the
// libraries it is asked for, and lives until its parent has ended. Initialize makes the surrogate
// side of the manager, which learns the libraries announced; the class objects it creates answer
// to that manager, and it runs the template editor of its renderers. No one sits at its screen:
// the editor is driven as a user would, choosing "Best" rendering quality and the last colour
// space (when there are any) on the "Project" page and pressing OK.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/ui/uitest.h"
#include "shared/filemng/qkfiodiscovery.h"
#include "shared/filemng/qkfiomanager.h"

namespace {

class Surrogate final : public IQkDudoDEDarazavid, public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == qk_iid<IQkDudoDEDarazavid>()) *out = static_cast<IQkDudoDEDarazavid*>(this);
    else if (iid == IID_IClassFactory) *out = static_cast<IClassFactory*>(this);
    else return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override { return --refs_; }  // lives as long as the process
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** out) override {
    if (outer) return *out = nullptr, CLASS_E_NOAGGREGATION;
    return QueryInterface(iid, out);
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
  STDMETHOD(Op3)() override { return E_NOTIMPL; }
  STDMETHOD(CreateObject)(LPCWSTR path, REFCLSID clsid, REFIID iid, void** out) override {
    *out = nullptr;
    HMODULE m = LoadLibraryW(path);
    if (!m) return HRESULT_FROM_WIN32(GetLastError());
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(m, "DllGetClassObject"));
    if (!get) return CO_E_ERRORINDLL;
    IClassFactory* f = nullptr;
    HRESULT hr = get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&f));
    if (FAILED(hr)) return hr;
    hr = f->CreateInstance(nullptr, iid, out);
    f->Release();
    // A class object answers to this process's manager, as the classes of a manager's own do.
    if (SUCCEEDED(hr) && *out && manager_) {
      if (iid == qk_iid<IQkReadFileClass>()) static_cast<IQkReadFileClass*>(*out)->SetManager(manager_);
      if (iid == qk_iid<IQkRenderFileClass>()) static_cast<IQkRenderFileClass*>(*out)->SetManager(manager_);
    }
    return hr;
  }
  STDMETHOD(CloseDuplicatedHandle)(ULONGLONG h) override { return CloseHandle(HANDLE(ULONG_PTR(h))) ? S_OK : E_HANDLE; }
  STDMETHOD(Initialize)(DWORD flags, ULONGLONG mask, const DWORD* values, DWORD count, LPCWSTR host,
                        LPCWSTR) override {
    if (count != QKFIO_METRIC_COUNT) return E_INVALIDARG;
    if (manager_) return S_OK;
    _QKFIO_INITIALIZATION_METRICS metrics{};
    metrics.mask = mask;
    std::copy(values, values + count, metrics.values);
    flags_ = flags;
    return QKFileIO_CreateSurrogateManagerInstance(&manager_, flags, &metrics, host);
  }
  STDMETHOD(AddPlugin)(LPCWSTR path) override {
    if (!path) return E_INVALIDARG;
    libraries_.emplace_back(path);
    return S_OK;
  }
  // The manager learns the libraries announced (its records name their classes and paths).
  STDMETHOD(EndInitialize)() override {
    if (!manager_ || libraries_.empty()) return S_OK;
    std::vector<LPCWSTR> paths;
    for (const std::u16string& l : libraries_) paths.push_back(l.c_str());
    tQKLIST* candidates = nullptr;
    HRESULT hr = manager_->DiscoverFromLibraries(&candidates, paths.data(), DWORD(paths.size()), flags_, nullptr);
    if (SUCCEEDED(hr) && candidates) hr = manager_->BuildEnumerators(candidates, flags_, nullptr, 0);
    return hr;
  }
  STDMETHOD(EditTemplate)(HWND owner, IQkRenderFileClass* renderer, const tagQKTEMPLATExV2* project,
                          const void* pageSettings, DWORD* flags, IStream* privateTemplates,
                          const tagQKTEMPLATExV2* tmpl, tagQKTEMPLATExV2** chosen) override {
    if (!manager_) return E_UNEXPECTED;
    QkUi_AddScriptStep(FindEditor, ChooseBestAndOk, nullptr, nullptr);
    const HRESULT hr = manager_->EditTemplate(owner, renderer, project, pageSettings, flags, privateTemplates, tmpl,
                                              chosen);
    QkUi_ClearScript();
    return hr;
  }

 private:
  static HWND Editor() {
    HWND dlg = FindWindowW(u"#32770", nullptr);
    return dlg && IsWindowVisible(dlg) ? dlg : nullptr;
  }
  static BOOL FindEditor(void*) { return Editor() != nullptr; }
  static BOOL ChooseBestAndOk(void*) {
    HWND dlg = Editor();
    HWND page = GetWindow(GetDlgItem(dlg, 305), GW_CHILD);
    HWND quality = page ? GetDlgItem(page, 1222) : nullptr;
    if (!quality) return FALSE;
    SendMessageW(quality, CB_SETCURSEL, 4, 0);
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(1222, CBN_SELCHANGE), reinterpret_cast<LPARAM>(quality));
    HWND space = GetDlgItem(page, 1231);  // the last colour space, when the host offered some
    const LRESULT spaces = space && IsWindowVisible(space) ? SendMessageW(space, CB_GETCOUNT, 0, 0) : 0;
    if (spaces > 0) {
      SendMessageW(space, CB_SETCURSEL, WPARAM(spaces - 1), 0);
      SendMessageW(page, WM_COMMAND, MAKEWPARAM(1231, CBN_SELCHANGE), reinterpret_cast<LPARAM>(space));
    }
    return QkUi_ClickItem(dlg, IDOK);
  }
  std::atomic<ULONG> refs_{1};
  IQkFileIOMgrForApp* manager_ = nullptr;  // lives as long as the process
  DWORD flags_ = 0;
  std::vector<std::u16string> libraries_;
};

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  static Surrogate surrogate;
  GUID clsid = CLSID_QkDudoDEDarazavid;
  clsid.Data1 ^= GetCurrentProcessId();
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(clsid, static_cast<IClassFactory*>(&surrogate), CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie)))
    return 3;
  const pid_t parent = getppid();
  while (getppid() == parent) Sleep(100);
  return 0;
}
