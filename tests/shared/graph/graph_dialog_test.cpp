// The effect chain's property pages and dialogs: the page list of a section (made once, failures
// ending it, made again for the VST wrapper's pages when the shared preferences byte flips), the
// page site, the modeless chain dialog with its filter and page tabs, the chain editor and the
// single-filter dialog driven by clicks, and the chain preset list.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "chain_rig.h"
#include "platform/ui/modal_script.h"
#include "plugin_fixture.h"
#include "shared/graph/qkgraphdlg.h"

namespace {

using fxtest::ChainTest;
using fxtest::FxId;

// ---- test pages -----------------------------------------------------------------------------------------
// "n.i" of page i of filter n.
std::string PageLabel(const CLSID& id) {
  return std::to_string((id.Data1 >> 4) & 0xFF) + "." + std::to_string(id.Data1 & 0xF);
}

// What the pages did, one entry a call, and which of their steps fail.
struct PageBook {
  std::vector<std::string> log;
  std::map<std::string, std::string> fail;  // page label -> "create", "site", "objects" or "info"
  std::vector<IPropertyPageSite*> sites;    // every site a page was given, with a reference
  std::map<std::string, RECT> activated;
  int alive = 0;
  std::string Take() {
    std::string out;
    for (const std::string& s : log) out += (out.empty() ? "" : " ") + s;
    log.clear();
    return out;
  }
};
PageBook g_book;

SIZE PageSize(const CLSID& id) { return {LONG(200 + 40 * (id.Data1 & 0xF)), LONG(120 + 10 * (id.Data1 & 0xF))}; }

LPOLESTR TaskText(const std::u16string& s) {
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
  std::copy(s.begin(), s.end(), p);
  p[s.size()] = 0;
  return p;
}

class TestPage final : public IPropertyPage {
 public:
  explicit TestPage(const CLSID& id) : id_(id), label_(PageLabel(id)) { ++g_book.alive; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IPropertyPage) return E_NOINTERFACE;
    *ppv = static_cast<IPropertyPage*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE SetPageSite(IPropertyPageSite* site) override {
    if (site && Fails("site")) return E_FAIL;
    g_book.log.push_back((site ? "site " : "nosite ") + label_);
    if (site) {
      site->AddRef();
      site->AddRef();  // the book's
      g_book.sites.push_back(site);
    }
    if (site_) site_->Release();
    site_ = site;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Activate(HWND parent, LPCRECT r, BOOL modal) override {
    g_book.log.push_back("activate " + label_ + (modal ? "" : " modeless"));
    g_book.activated[label_] = *r;
    const std::u16string text = u"Page " + qktest::Utf8ToUtf16(label_);
    window_ = CreateWindowExW(0, u"Static", text.c_str(), WS_CHILD | WS_BORDER, r->left, r->top, r->right - r->left,
                              r->bottom - r->top, parent, nullptr, nullptr, nullptr);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Deactivate() override {
    g_book.log.push_back("deactivate " + label_);
    if (window_) DestroyWindow(window_);
    window_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPageInfo(PROPPAGEINFO* info) override {
    if (!info || info->cb != sizeof(PROPPAGEINFO)) return E_INVALIDARG;
    if (Fails("info")) return E_FAIL;
    g_book.log.push_back("info " + label_);
    info->pszTitle = TaskText(u"Page " + qktest::Utf8ToUtf16(label_));
    info->pszDocString = TaskText(u"doc");
    info->pszHelpFile = nullptr;
    info->size = PageSize(id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetObjects(ULONG n, IUnknown** objects) override {
    if (n && Fails("objects")) return E_FAIL;
    g_book.log.push_back("objects " + label_ + " " + std::to_string(n));
    if (n && objects && objects[0]) {
      // The object is the plug-in itself.
      IBaseFilter* f = nullptr;
      if (objects[0]->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&f)) != S_OK) return E_NOINTERFACE;
      f->Release();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Show(UINT cmd) override {
    g_book.log.push_back("show " + label_);
    if (window_) ShowWindow(window_, cmd);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Move(LPCRECT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE IsPageDirty() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Apply() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Help(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*) override { return S_FALSE; }

 private:
  ~TestPage() {
    g_book.log.push_back("release " + label_);
    if (site_) site_->Release();
    if (window_) DestroyWindow(window_);
    --g_book.alive;
  }
  bool Fails(const char* step) const {
    auto it = g_book.fail.find(label_);
    return it != g_book.fail.end() && it->second == step;
  }
  std::atomic<ULONG> refs_{0};
  CLSID id_;
  std::string label_;
  IPropertyPageSite* site_ = nullptr;
  HWND window_ = nullptr;
};

// The class object of one page class, registered in this process while it lives.
class PageFactory final : public IClassFactory {
 public:
  explicit PageFactory(const CLSID& id) : id_(id) {
    CoRegisterClassObject(id_, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
  }
  ~PageFactory() { CoRevokeClassObject(cookie_); }
  PageFactory(const PageFactory&) = delete;
  PageFactory& operator=(const PageFactory&) = delete;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    const std::string label = PageLabel(id_);
    auto it = g_book.fail.find(label);
    if (it != g_book.fail.end() && it->second == "create") return E_FAIL;
    g_book.log.push_back("create " + label);
    auto* page = new TestPage(id_);
    page->AddRef();
    const HRESULT hr = page->QueryInterface(riid, ppv);
    page->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  CLSID id_;
  DWORD cookie_ = 0;
};

// A test plug-in with pages: test plug-in number n whose filter names `pages` pages.
CLSID PagedId(int n, int pages) {
  CLSID id = FxId(n);
  id.Data2 = WORD(QKTFX_PAGES(pages));
  return id;
}

// The owner's notices of a chain (kept by the fixture: chains notify until they go).
struct NotifyLog {
  std::vector<DWORD> events;
  static HRESULT Proc(IQKGraphBuilder*, DWORD event, ULONG_PTR context, IMediaSample*, BYTE*, LONG, DWORD) {
    reinterpret_cast<NotifyLog*>(context)->events.push_back(event);
    return S_OK;
  }
  int Count(DWORD event) const { return int(std::count(events.begin(), events.end(), event)); }
};

// Chains of test plug-ins with pages; the pages' class objects of plug-ins 0x11 to 0x13 (up to
// three pages each) are there for every case.
class PageTest : public ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    g_book = PageBook();
    for (DWORD n = 0x11; n <= 0x13; ++n)
      for (DWORD i = 0; i < 3; ++i) factories_.emplace_back(new PageFactory(QkTestFxPageId(n, i)));
  }
  void TearDown() override {
    ChainTest::TearDown();  // the chains go first, and their page lists with them
    EXPECT_EQ(g_book.alive, 0);
    for (IPropertyPageSite* site : g_book.sites) EXPECT_EQ(site->Release(), 0u);
    g_book.sites.clear();
    factories_.clear();
  }
  // Adds plug-in n with that many pages (registered on first use); the wrapper without a reference.
  IQKGraphFilter* AddPaged(IQKGraphBuilder* chain, int n, int pages, const char16_t* name) {
    const CLSID id = PagedId(n, pages);
    Register(id);
    IQKGraphFilter* f = nullptr;
    EXPECT_EQ(chain->AddFilter(id, name, &f, nullptr), S_OK) << n;
    if (f) f->Release();
    return f;
  }
  static std::vector<std::string> Titles(const tQKGRAPHPAGE* pages, DWORD count) {
    std::vector<std::string> out;
    for (DWORD i = 0; i < count; ++i)
      out.push_back(qktest::Utf16ToUtf8(pages[i].info.pszTitle ? pages[i].info.pszTitle : u"(none)"));
    return out;
  }
  std::vector<std::unique_ptr<PageFactory>> factories_;
  NotifyLog notices_;
};

// The shared preferences byte as another program of the suite sets it.
class SharedByte {
 public:
  SharedByte() {
    section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, u"ORLUNE_PRO12_SHARED_PREFERENCES");
    view_ = section_ ? static_cast<BYTE*>(MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, 1)) : nullptr;
  }
  ~SharedByte() {
    if (view_) {
      *view_ = 0;
      UnmapViewOfFile(view_);
    }
    if (section_) CloseHandle(section_);
  }
  SharedByte(const SharedByte&) = delete;
  SharedByte& operator=(const SharedByte&) = delete;
  bool Set(BYTE value) {
    if (!view_) return false;
    *view_ = value;
    return true;
  }

 private:
  HANDLE section_ = nullptr;
  BYTE* view_ = nullptr;
};

// ---- the page list ----------------------------------------------------------------------------------------
TEST_F(PageTest, PageListDescribesEveryPageAndKeepsNoPageObject) {
  IQKGraphBuilder* c = NewChain();
  IQKGraphFilter* paged = AddPaged(c, 0x11, 3, u"Three");
  IQKGraphFilter* plain = Add(c, 1, u"Plain");
  g_book.Take();

  tQKGRAPHPAGE* pages = nullptr;
  DWORD count = 0;
  ASSERT_EQ(paged->GetPropertyPages(&pages, &count), S_OK);
  ASSERT_EQ(count, 3u);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(Titles(pages, count), (std::vector<std::string>{"Page 17.0", "Page 17.1", "Page 17.2"}));
  IBaseFilter* plugIn = nullptr;
  ASSERT_EQ(paged->QueryFilterInterface(IID_IBaseFilter, reinterpret_cast<void**>(&plugIn)), S_OK);
  plugIn->Release();
  for (DWORD i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].info.cb, sizeof(PROPPAGEINFO));
    EXPECT_EQ(pages[i].info.size.cx, PageSize(QkTestFxPageId(0x11, i)).cx);
    EXPECT_EQ(pages[i].info.size.cy, PageSize(QkTestFxPageId(0x11, i)).cy);
    EXPECT_EQ(qktest::Utf16ToUtf8(pages[i].info.pszDocString), "doc");
    EXPECT_EQ(pages[i].clsid, QkTestFxPageId(0x11, i));
    EXPECT_EQ(pages[i].plugIn, plugIn);
    EXPECT_EQ(pages[i].index, LONG(i));
    EXPECT_EQ(pages[i].page, nullptr);
    EXPECT_EQ(pages[i].site, nullptr);
    EXPECT_EQ(pages[i].active, 0u);
  }
  // Each page was made, given a site and the plug-in, described, and let go with its site.
  EXPECT_EQ(g_book.Take(),
            "create 17.0 site 17.0 objects 17.0 1 info 17.0 nosite 17.0 release 17.0 "
            "create 17.1 site 17.1 objects 17.1 1 info 17.1 nosite 17.1 release 17.1 "
            "create 17.2 site 17.2 objects 17.2 1 info 17.2 nosite 17.2 release 17.2");
  EXPECT_EQ(g_book.alive, 0);
  const SIZE largest = static_cast<CQKGraphFilter*>(paged)->Node()->section->LargestPage();
  EXPECT_EQ(largest.cx, PageSize(QkTestFxPageId(0x11, 2)).cx);
  EXPECT_EQ(largest.cy, PageSize(QkTestFxPageId(0x11, 2)).cy);

  // Asked again: the same list, nothing made.
  tQKGRAPHPAGE* again = nullptr;
  ASSERT_EQ(paged->GetPropertyPages(&again, &count), S_OK);
  EXPECT_EQ(again, pages);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(g_book.Take(), "");

  // A plug-in without ISpecifyPropertyPages has no pages.
  pages = reinterpret_cast<tQKGRAPHPAGE*>(1);
  ASSERT_EQ(plain->GetPropertyPages(&pages, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(pages, nullptr);
  EXPECT_EQ(paged->GetPropertyPages(nullptr, &count), E_POINTER);
}

TEST_F(PageTest, AFailingPageEndsTheListAndLeavesNothingBehind) {
  const struct {
    const char* step;
    const char* log;
  } cases[] = {
      {"create", "create 17.0 site 17.0 objects 17.0 1 info 17.0 nosite 17.0 release 17.0"},
      {"site", "create 17.0 site 17.0 objects 17.0 1 info 17.0 nosite 17.0 release 17.0 create 17.1 release 17.1"},
      {"objects", "create 17.0 site 17.0 objects 17.0 1 info 17.0 nosite 17.0 release 17.0 "
                  "create 17.1 site 17.1 nosite 17.1 release 17.1"},
      {"info", "create 17.0 site 17.0 objects 17.0 1 info 17.0 nosite 17.0 release 17.0 "
               "create 17.1 site 17.1 objects 17.1 1 nosite 17.1 release 17.1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.step);
    g_book.fail = {{"17.1", k.step}};
    IQKGraphBuilder* c = NewChain();
    IQKGraphFilter* f = AddPaged(c, 0x11, 3, u"Three");
    g_book.Take();
    tQKGRAPHPAGE* pages = nullptr;
    DWORD count = 0;
    ASSERT_EQ(f->GetPropertyPages(&pages, &count), S_OK);
    EXPECT_EQ(count, 1u);  // the page before the failing one stays usable
    EXPECT_EQ(Titles(pages, count), std::vector<std::string>{"Page 17.0"});
    EXPECT_EQ(g_book.Take(), k.log);
    EXPECT_EQ(g_book.alive, 0);
  }
}

TEST_F(PageTest, SharedByteRebuildsOnlyTheWrappersPageList) {
  SharedByte shared;
  IQKGraphBuilder* c = NewChain();
  IQKGraphFilter* plain = AddPaged(c, 0x11, 1, u"Plain pages");
  IQKGraphFilter* vst = AddPaged(c, 0x12, 2, u"Wrapper pages");
  fxtest::FakeVstList list({QkTestFxPageId(0x12, 0)}, {});
  fxtest::VstListScope scope(&list);
  ASSERT_EQ(qkgraph::SharedPreferencesFlag(), 0);

  tQKGRAPHPAGE* pages = nullptr;
  DWORD count = 0;
  ASSERT_EQ(plain->GetPropertyPages(&pages, &count), S_OK);
  ASSERT_EQ(vst->GetPropertyPages(&pages, &count), S_OK);
  ASSERT_EQ(count, 2u);
  g_book.Take();
  auto infos = [](const std::string& log) {
    int n = 0;
    for (size_t at = log.find("info "); at != std::string::npos; at = log.find("info ", at + 1)) ++n;
    return n;
  };

  // Same byte: both lists stay.
  ASSERT_EQ(plain->GetPropertyPages(&pages, &count), S_OK);
  ASSERT_EQ(vst->GetPropertyPages(&pages, &count), S_OK);
  EXPECT_EQ(g_book.Take(), "");

  // The byte flips (any non-zero value counts as one): only the wrapper's list is made again.
  ASSERT_TRUE(shared.Set(0x80));
  EXPECT_EQ(qkgraph::SharedPreferencesFlag(), 1);
  ASSERT_EQ(plain->GetPropertyPages(&pages, &count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(g_book.Take(), "");
  ASSERT_EQ(vst->GetPropertyPages(&pages, &count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(infos(g_book.Take()), 2);
  EXPECT_EQ(Titles(pages, count), (std::vector<std::string>{"Page 18.0", "Page 18.1"}));
  // The new value is remembered: asking again with the byte unchanged keeps the new list.
  ASSERT_TRUE(shared.Set(1));
  ASSERT_EQ(vst->GetPropertyPages(&pages, &count), S_OK);
  EXPECT_EQ(g_book.Take(), "");
  ASSERT_TRUE(shared.Set(0));
  ASSERT_EQ(vst->GetPropertyPages(&pages, &count), S_OK);
  EXPECT_EQ(infos(g_book.Take()), 2);
}

TEST_F(PageTest, PageSiteAnswers) {
  IQKGraphBuilder* c = NewChain();
  IQKGraphFilter* f = AddPaged(c, 0x11, 1, u"One");
  // The test page keeps every site it is given (and releases it when the test's reference goes).
  tQKGRAPHPAGE* pages = nullptr;
  DWORD count = 0;
  ASSERT_EQ(f->GetPropertyPages(&pages, &count), S_OK);
  ASSERT_EQ(g_book.sites.size(), 1u);
  IPropertyPageSite* site = g_book.sites[0];
  EXPECT_EQ(static_cast<CQKGraphPropSite*>(site)->Owner(), static_cast<CQKGraph*>(c));
  IUnknown* unknown = nullptr;
  ASSERT_EQ(site->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown, static_cast<IUnknown*>(site));
  unknown->Release();
  IPropertyPage* page = reinterpret_cast<IPropertyPage*>(1);
  EXPECT_EQ(site->QueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&page)), E_NOINTERFACE);
  EXPECT_EQ(page, nullptr);
  LCID locale = 0;
  EXPECT_EQ(site->GetLocaleID(&locale), S_OK);
  EXPECT_EQ(locale, 1024u);
  IUnknown* container = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(site->GetPageContainer(&container), S_FALSE);
  EXPECT_EQ(container, nullptr);
  EXPECT_EQ(site->TranslateAccelerator(nullptr), S_FALSE);
  EXPECT_EQ(site->OnStatusChange(PROPPAGESTATUS_DIRTY), S_OK);
  // The page gave its reference back and the chain its own: the book's is the last.
  EXPECT_EQ(site->Release(), 0u);
  g_book.sites.clear();
}

// ---- dialogs --------------------------------------------------------------------------------------------
std::string WindowText(HWND h) {
  WCHAR text[256] = {};
  GetWindowTextW(h, text, 256);
  return qktest::Utf16ToUtf8(text);
}

std::vector<std::string> TabTexts(HWND tabs) {
  std::vector<std::string> out;
  const LRESULT n = SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    WCHAR text[128] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = 128;
    SendMessageW(tabs, TCM_GETITEMW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
    out.push_back(qktest::Utf16ToUtf8(text));
  }
  return out;
}

bool ClickTab(HWND tabs, int i) {
  RECT r{};
  if (!SendMessageW(tabs, TCM_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(&r))) return false;
  return QkUi_Click(tabs, (r.left + r.right) / 2, (r.top + r.bottom) / 2, VK_LBUTTON);
}

// The texts of a list box or a combo box.
std::vector<std::string> Items(HWND box, bool list) {
  std::vector<std::string> out;
  const LRESULT n = SendMessageW(box, list ? LB_GETCOUNT : CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    WCHAR text[256] = {};
    SendMessageW(box, list ? LB_GETTEXT : CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
    out.push_back(qktest::Utf16ToUtf8(text));
  }
  return out;
}

bool Has(const std::vector<std::string>& items, const std::string& s) {
  return std::find(items.begin(), items.end(), s) != items.end();
}

// Selects the item of that text as the user does (the box's parent hears of it).
bool Choose(HWND dialog, int id, const std::string& text, bool list) {
  HWND box = GetDlgItem(dialog, id);
  const std::vector<std::string> items = Items(box, list);
  auto it = std::find(items.begin(), items.end(), text);
  if (it == items.end()) return false;
  SendMessageW(box, list ? LB_SETCURSEL : CB_SETCURSEL, WPARAM(it - items.begin()), 0);
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, list ? LBN_SELCHANGE : CBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
  return true;
}

RECT RectIn(HWND dialog, HWND item) {
  RECT r{};
  GetWindowRect(item, &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::string Described(const std::string& label) {
  return "create " + label + " site " + label + " objects " + label + " 1 info " + label + " nosite " + label +
         " release " + label;
}
std::string Shown(const std::string& label) {
  return "create " + label + " site " + label + " objects " + label + " 1 activate " + label + " show " + label;
}
std::string Hidden(const std::string& label) { return "deactivate " + label + " nosite " + label + " release " + label; }


TEST_F(PageTest, ModelessChainDialogShowsEachFiltersPagesAndClosesWithNotice) {
  IQKGraphBuilder* c = NewChain();
  NotifyLog& notices = notices_;
  ASSERT_EQ(c->SetNotifyCallback(0, NotifyLog::Proc, reinterpret_cast<ULONG_PTR>(&notices)), S_OK);
  AddPaged(c, 0x11, 3, u"Three");
  AddPaged(c, 0x12, 1, u"One");
  IQKGraphFilter* plain = Add(c, 1, u"None");
  WCHAR name[256] = u"Vocal chain";
  ASSERT_EQ(c->SetProperty(QKGRAPH_PROP_NAME, name), S_OK);
  g_book.Take();

  HWND dlg = nullptr;
  ASSERT_EQ(c->ShowChainDialog(1, nullptr, &dlg), S_OK);
  ASSERT_NE(dlg, nullptr);
  QkUi_PumpIdle();
  EXPECT_TRUE(IsWindowVisible(dlg));
  EXPECT_EQ(static_cast<CQKGraph*>(c)->DialogOpen(), 1u);
  // One chain dialog at a time; the edit dialog waits as well.
  HWND second = reinterpret_cast<HWND>(1);
  EXPECT_EQ(c->ShowChainDialog(1, nullptr, &second), S_FALSE);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(c->ShowEditDialog(nullptr, nullptr), S_FALSE);
  EXPECT_EQ(WindowText(dlg), "Vocal chain");
  EXPECT_EQ(WindowText(GetDlgItem(dlg, IDOK)), "Close");
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(dlg, IDCANCEL)));
  // The page lists are made for every filter; the first filter's first page is shown.
  EXPECT_EQ(g_book.Take(), Described("17.0") + " " + Described("17.1") + " " + Described("17.2") + " " +
                               Described("18.0") + " " + Shown("17.0"));

  HWND filterTabs = GetDlgItem(dlg, QKGRAPH_IDC_FILTERTABS);
  EXPECT_EQ(TabTexts(filterTabs), (std::vector<std::string>{"Three", "One", "None"}));
  HWND pageTabs = GetDlgItem(filterTabs, QKGRAPH_IDC_PAGETABS);
  ASSERT_NE(pageTabs, nullptr);  // a child of the filter tabs
  EXPECT_TRUE(IsWindowVisible(pageTabs));
  EXPECT_EQ(TabTexts(pageTabs), (std::vector<std::string>{"Page 17.0", "Page 17.1", "Page 17.2"}));
  // The page is placed in the page tabs' display area, which holds the largest page of all.
  RECT area{};
  GetClientRect(pageTabs, &area);
  SendMessageW(pageTabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
  MapWindowPoints(pageTabs, dlg, reinterpret_cast<POINT*>(&area), 2);
  const RECT at = g_book.activated["17.0"];
  EXPECT_EQ(std::vector<LONG>({at.left, at.top, at.right, at.bottom}),
            std::vector<LONG>({area.left, area.top, area.right, area.bottom}));
  EXPECT_GE(area.right - area.left, PageSize(QkTestFxPageId(0x11, 2)).cx);
  EXPECT_GE(area.bottom - area.top, PageSize(QkTestFxPageId(0x11, 2)).cy);
  // What lies right of the page area moved with it.
  EXPECT_GE(RectIn(dlg, GetDlgItem(dlg, IDOK)).left, RectIn(dlg, filterTabs).right);

  // Another page: the old one goes before the new one comes.
  ASSERT_TRUE(ClickTab(pageTabs, 2));
  EXPECT_EQ(g_book.Take(), Hidden("17.0") + " " + Shown("17.2"));
  // Another filter with a single page: shown at the frame's place in its own size.
  ASSERT_TRUE(ClickTab(filterTabs, 1));
  EXPECT_EQ(g_book.Take(), Hidden("17.2") + " " + Shown("18.0"));
  EXPECT_FALSE(IsWindowVisible(pageTabs));
  EXPECT_EQ(SendMessageW(pageTabs, TCM_GETITEMCOUNT, 0, 0), 0);
  const RECT frame = RectIn(dlg, GetDlgItem(dlg, QKGRAPH_IDC_PAGEFRAME));
  const SIZE size = PageSize(QkTestFxPageId(0x12, 0));
  const RECT single = g_book.activated["18.0"];
  EXPECT_EQ(std::vector<LONG>({single.left, single.top, single.right, single.bottom}),
            std::vector<LONG>({frame.left, frame.top, frame.left + size.cx, frame.top + size.cy}));
  // A plug-in without pages: no page, but its presets and bypass box.
  ASSERT_TRUE(ClickTab(filterTabs, 2));
  EXPECT_EQ(g_book.Take(), Hidden("18.0"));
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(dlg, QKGRAPH_IDC_BYPASS)));
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(dlg, QKGRAPH_IDC_FILTERPRESETS)));

  // The bypass boxes: the filter's own, then all of them, each refreshing the other.
  ASSERT_TRUE(QkUi_ClickItem(dlg, QKGRAPH_IDC_BYPASS));
  EXPECT_EQ(plain->IsBypassed(), S_OK);
  EXPECT_EQ(IsDlgButtonChecked(dlg, QKGRAPH_IDC_BYPASS), UINT(BST_CHECKED));
  EXPECT_EQ(IsDlgButtonChecked(dlg, QKGRAPH_IDC_BYPASSALL), UINT(BST_UNCHECKED));
  ASSERT_TRUE(QkUi_ClickItem(dlg, QKGRAPH_IDC_BYPASSALL));
  DWORD all = 0;
  c->GetProperty(QKGRAPH_PROP_BYPASSALL, &all);
  EXPECT_EQ(all, 1u);
  EXPECT_EQ(IsDlgButtonChecked(dlg, QKGRAPH_IDC_BYPASSALL), UINT(BST_CHECKED));
  ASSERT_TRUE(QkUi_ClickItem(dlg, QKGRAPH_IDC_BYPASSALL));
  EXPECT_EQ(plain->IsBypassed(), S_FALSE);
  EXPECT_EQ(IsDlgButtonChecked(dlg, QKGRAPH_IDC_BYPASS), UINT(BST_UNCHECKED));

  // The chain preset list: the empty entry is selected whatever the chain's current preset.
  ASSERT_EQ(c->SelectPreset(1), S_OK);
  std::vector<std::string> presets;
  LRESULT selected = -2, data = 0;
  BOOL enabled = FALSE;
  {
    ModalScript script;
    script.OnWindow(u"#32770", u"Chain Presets", [&](HWND list) {
      HWND box = GetDlgItem(list, QKGRAPH_IDC_PRESETBOX);
      presets = Items(box, false);
      selected = SendMessageW(box, CB_GETCURSEL, 0, 0);
      data = SendMessageW(box, CB_GETITEMDATA, WPARAM(selected), 0);
      enabled = IsWindowEnabled(box);
      return QkUi_ClickItem(list, IDCANCEL);
    });
    ASSERT_TRUE(QkUi_ClickItem(dlg, QKGRAPH_IDC_PRESETLIST));
  }
  EXPECT_EQ(presets, (std::vector<std::string>{"", "(Default)", "Default all filters", "Bypass all filters"}));
  EXPECT_EQ(selected, 0);
  EXPECT_EQ(data, -1);
  EXPECT_TRUE(enabled);

  // No screen saver while the dialog is up; a picture of it for the record.
  EXPECT_EQ(SendMessageW(dlg, WM_SYSCOMMAND, SC_SCREENSAVE, 0), TRUE);
  ASSERT_TRUE(ClickTab(filterTabs, 0));
  EXPECT_EQ(g_book.Take(), Shown("17.0"));
  // A preset chosen for the filter: the shown page is given the plug-in again to show its state.
  HWND filterPresets = GetDlgItem(dlg, QKGRAPH_IDC_FILTERPRESETS);
  ASSERT_GE(SendMessageW(filterPresets, CB_GETCOUNT, 0, 0), 1);
  ASSERT_TRUE(Choose(dlg, QKGRAPH_IDC_FILTERPRESETS, Items(filterPresets, false).at(0), false));
  EXPECT_EQ(g_book.Take(), "objects 17.0 1");
  HBITMAP picture = QkUi_Snapshot(dlg);
  ASSERT_NE(picture, nullptr);
  const char* artifacts = getenv("QK_UI_ARTIFACTS");
  EXPECT_TRUE(QkUi_WritePng(picture, ((artifacts ? std::string(artifacts) : dir_) + "/chain_dialog.png").c_str()));
  DeleteObject(picture);

  // "Close": the shown page goes, the window goes, the owner hears of it once.
  EXPECT_EQ(notices.Count(QKGRAPH_NOTIFY_DIALOGCLOSED), 0);
  ASSERT_TRUE(QkUi_ClickItem(dlg, IDOK));
  EXPECT_FALSE(IsWindow(dlg));
  EXPECT_EQ(g_book.Take(), Hidden("17.0"));
  EXPECT_EQ(notices.Count(QKGRAPH_NOTIFY_DIALOGCLOSED), 1);
  EXPECT_EQ(static_cast<CQKGraph*>(c)->DialogOpen(), 0u);
  EXPECT_EQ(g_book.alive, 0);
}

// A chain released while its modeless dialog is open takes the dialog with it: nothing is left
// pointing at the chain's filters or pages.
TEST_F(PageTest, ReleasingTheChainClosesItsModelessDialog) {
  IQKGraphBuilder* c = nullptr;
  ASSERT_EQ(QkAudio_CreateGraphObject(&c), S_OK);
  const WAVEFORMATEX f = FloatStereo();
  ASSERT_EQ(c->SetFormat(&f, 0), S_OK);
  AddPaged(c, 0x11, 3, u"Three");
  HWND dlg = nullptr;
  ASSERT_EQ(c->ShowChainDialog(1, nullptr, &dlg), S_OK);
  QkUi_PumpIdle();
  ASSERT_TRUE(IsWindow(dlg));
  EXPECT_EQ(c->Release(), 0u);
  EXPECT_FALSE(IsWindow(dlg));
  QkUi_PumpIdle();
  g_book.Take();
  EXPECT_EQ(g_book.alive, 0);
}

// Removing filters through the API while a chain dialog shows them closes the dialog first: its
// tabs hold the filters' nodes and pages, which go with the filters.
TEST_F(PageTest, RemovingFiltersClosesTheChainDialog) {
  IQKGraphBuilder* c = NewChain();
  NotifyLog& notices = notices_;
  ASSERT_EQ(c->SetNotifyCallback(0, NotifyLog::Proc, reinterpret_cast<ULONG_PTR>(&notices)), S_OK);
  AddPaged(c, 0x11, 3, u"Three");
  IQKGraphFilter* one = AddPaged(c, 0x12, 1, u"One");
  Add(c, 1, u"None");
  HWND dlg = nullptr;
  ASSERT_EQ(c->ShowChainDialog(1, nullptr, &dlg), S_OK);
  QkUi_PumpIdle();
  ASSERT_TRUE(IsWindow(dlg));
  g_book.Take();
  EXPECT_EQ(c->RemoveFilter(one), S_OK);
  EXPECT_FALSE(IsWindow(dlg));
  EXPECT_EQ(g_book.Take(), Hidden("17.0"));
  EXPECT_EQ(notices.Count(QKGRAPH_NOTIFY_DIALOGCLOSED), 1);
  EXPECT_EQ(static_cast<CQKGraph*>(c)->DialogOpen(), 0u);
  // The modal one ends as its Cancel button ends it.
  {
    ModalScript script;
    script.OnWindow(u"#32770", nullptr, [&](HWND) { return c->RemoveAllFilters() == S_OK; });
    EXPECT_EQ(c->ShowChainDialog(0, nullptr, nullptr), S_OK);
  }
  DWORD count = 99;
  EXPECT_EQ(c->GetProperty(QKGRAPH_PROP_FILTERCOUNT, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(static_cast<CQKGraph*>(c)->DialogOpen(), 0u);
  QkUi_PumpIdle();
  g_book.Take();
  EXPECT_EQ(g_book.alive, 0);
}

TEST_F(PageTest, ModalChainDialogKeepsItsButtonsAndRaisesNoNotice) {
  IQKGraphBuilder* c = NewChain();
  NotifyLog& notices = notices_;
  ASSERT_EQ(c->SetNotifyCallback(0, NotifyLog::Proc, reinterpret_cast<ULONG_PTR>(&notices)), S_OK);
  AddPaged(c, 0x11, 1, u"One");
  std::string ok;
  bool cancelShown = false;
  {
    ModalScript script;
    script.OnWindow(u"#32770", nullptr, [&](HWND dlg) {
      ok = WindowText(GetDlgItem(dlg, IDOK));
      cancelShown = IsWindowVisible(GetDlgItem(dlg, IDCANCEL));
      return QkUi_ClickItem(dlg, IDCANCEL);
    });
    EXPECT_EQ(c->ShowChainDialog(0, nullptr, nullptr), S_OK);
  }
  EXPECT_EQ(ok, "OK");
  EXPECT_TRUE(cancelShown);
  EXPECT_EQ(notices.Count(QKGRAPH_NOTIFY_DIALOGCLOSED), 0);
  EXPECT_EQ(static_cast<CQKGraph*>(c)->DialogOpen(), 0u);
  EXPECT_EQ(g_book.alive, 0);
}

// The plug-in list of the editor and the single-filter dialog: test plug-ins 1 and 2 registered as
// audio effects "Alpha" and "Beta".
class ChainDialogTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);  // the scan log's folder
    fxtest::RegisterEffect(FxId(1), u"Alpha");
    fxtest::RegisterEffect(FxId(2), u"Beta");
  }
  void TearDown() override {
    PageTest::TearDown();
    unsetenv("XDG_DATA_HOME");
  }
  // Runs the chain's edit dialog with the script's action on it.
  HRESULT Edit(IQKGraphBuilder* chain, const char16_t* caption, std::function<bool(HWND)> act,
               IQKGraphFilter** shown = nullptr) {
    ModalScript script;
    script.OnWindow(u"#32770", caption, std::move(act));
    return chain->ShowEditDialog(nullptr, shown);
  }
  static bool Enabled(HWND dlg, int id) { return IsWindowEnabled(GetDlgItem(dlg, id)) != FALSE; }
};

TEST_F(ChainDialogTest, EditorAddsMovesAndRemovesFiltersByClicks) {
  IQKGraphBuilder* c = NewChain();
  Add(c, 3, u"Gamma");
  std::vector<std::string> offered, after;
  Edit(c, u"Plug-In Chain Editor", [&](HWND dlg) {
    HWND chainList = GetDlgItem(dlg, QKGRAPH_IDC_CHAINFILTERS);
    offered = Items(GetDlgItem(dlg, QKGRAPH_IDC_PLUGINS), true);
    EXPECT_EQ(SendDlgItemMessageW(dlg, QKGRAPH_IDC_PLUGINS, LB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(Items(chainList, true), std::vector<std::string>{"Gamma"});
    EXPECT_EQ(WindowText(GetDlgItem(dlg, QKGRAPH_IDC_NAME)), "Gamma");
    EXPECT_TRUE(Enabled(dlg, QKGRAPH_IDC_ADD) && Enabled(dlg, QKGRAPH_IDC_REMOVE));
    EXPECT_FALSE(Enabled(dlg, QKGRAPH_IDC_MOVEUP) || Enabled(dlg, QKGRAPH_IDC_MOVEDOWN));
    EXPECT_TRUE(Enabled(dlg, QKGRAPH_IDC_PRESETS));  // the filter's own "(Untitled)" at least

    // Add "Beta": appended, selected, and the chain takes its name.
    SendDlgItemMessageW(dlg, QKGRAPH_IDC_PLUGINS, LB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(u"Beta"));
    QkUi_ClickItem(dlg, QKGRAPH_IDC_ADD);
    EXPECT_EQ(Order(c), (std::vector<int>{3, 2}));
    EXPECT_EQ(Items(chainList, true), (std::vector<std::string>{"Gamma", "Beta"}));
    EXPECT_EQ(SendMessageW(chainList, LB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(WindowText(GetDlgItem(dlg, QKGRAPH_IDC_NAME)), "Beta");
    EXPECT_TRUE(Enabled(dlg, QKGRAPH_IDC_MOVEUP));
    EXPECT_FALSE(Enabled(dlg, QKGRAPH_IDC_MOVEDOWN));

    // Up: the list follows with the moved filter selected.
    QkUi_ClickItem(dlg, QKGRAPH_IDC_MOVEUP);
    EXPECT_EQ(Order(c), (std::vector<int>{2, 3}));
    EXPECT_EQ(Items(chainList, true), (std::vector<std::string>{"Beta", "Gamma"}));
    EXPECT_EQ(SendMessageW(chainList, LB_GETCURSEL, 0, 0), 0);
    EXPECT_FALSE(Enabled(dlg, QKGRAPH_IDC_MOVEUP));
    EXPECT_TRUE(Enabled(dlg, QKGRAPH_IDC_MOVEDOWN));

    // An add that fails leaves both lists as they were.
    Unregister(FxId(1));
    SendDlgItemMessageW(dlg, QKGRAPH_IDC_PLUGINS, LB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(u"Alpha"));
    QkUi_ClickItem(dlg, QKGRAPH_IDC_ADD);
    EXPECT_EQ(Order(c), (std::vector<int>{2, 3}));
    EXPECT_EQ(Items(chainList, true), (std::vector<std::string>{"Beta", "Gamma"}));

    // Remove the selected "Beta": the first item is selected again.
    QkUi_ClickItem(dlg, QKGRAPH_IDC_REMOVE);
    EXPECT_EQ(Order(c), std::vector<int>{3});
    after = Items(chainList, true);
    EXPECT_EQ(SendMessageW(chainList, LB_GETCURSEL, 0, 0), 0);
    EXPECT_FALSE(Enabled(dlg, QKGRAPH_IDC_MOVEDOWN));

    SetDlgItemTextW(dlg, QKGRAPH_IDC_NAME, u"Edited");
    return QkUi_ClickItem(dlg, IDOK);
  });
  EXPECT_TRUE(Has(offered, "Alpha") && Has(offered, "Beta")) << ::testing::PrintToString(offered);
  EXPECT_FALSE(Has(offered, "Gamma"));  // not registered as an audio effect
  EXPECT_EQ(after, std::vector<std::string>{"Gamma"});
  EXPECT_EQ(Name(c), u"Edited");

  // Cancel keeps the chain's name.
  Edit(c, u"Plug-In Chain Editor", [&](HWND dlg) {
    SetDlgItemTextW(dlg, QKGRAPH_IDC_NAME, u"Dropped");
    return QkUi_ClickItem(dlg, IDCANCEL);
  });
  EXPECT_EQ(Name(c), u"Edited");
}

TEST_F(ChainDialogTest, EditorOfAConnectedChainShowsItButDisablesEditing) {
  IQKGraphBuilder* c = NewChain();
  NotifyLog& notices = notices_;
  ASSERT_EQ(c->SetNotifyCallback(0, NotifyLog::Proc, reinterpret_cast<ULONG_PTR>(&notices)), S_OK);
  Add(c, 1, u"Alpha");
  Add(c, 2, u"Beta");
  ASSERT_EQ(c->ConnectSections(), S_OK);
  std::vector<std::string> shown;
  std::map<int, bool> enabled;
  Edit(c, u"Plug-In Chain Editor", [&](HWND dlg) {
    shown = Items(GetDlgItem(dlg, QKGRAPH_IDC_CHAINFILTERS), true);
    for (int id : {QKGRAPH_IDC_ADD, QKGRAPH_IDC_REMOVE, QKGRAPH_IDC_NAME, QKGRAPH_IDC_PRESETS, QKGRAPH_IDC_CHAINFILTERS,
                   QKGRAPH_IDC_PLUGINS, QKGRAPH_IDC_MOVEUP, QKGRAPH_IDC_MOVEDOWN, 3, 4, IDOK, IDCANCEL})
      enabled[id] = Enabled(dlg, id);
    return QkUi_ClickItem(dlg, IDCANCEL);
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"Alpha", "Beta"}));
  for (int id : {QKGRAPH_IDC_ADD, QKGRAPH_IDC_REMOVE, QKGRAPH_IDC_NAME, QKGRAPH_IDC_PRESETS, QKGRAPH_IDC_CHAINFILTERS,
                 QKGRAPH_IDC_PLUGINS, QKGRAPH_IDC_MOVEUP, QKGRAPH_IDC_MOVEDOWN, 3, 4})
    EXPECT_FALSE(enabled[id]) << id;
  EXPECT_TRUE(enabled[IDOK] && enabled[IDCANCEL]);
  EXPECT_EQ(Order(c), (std::vector<int>{1, 2}));
}

TEST_F(ChainDialogTest, SingleFilterDialogSwapsThePlugInOrLeavesNone) {
  IQKGraphBuilder* c = NewChain();
  LONG one = 1;
  ASSERT_EQ(c->SetProperty(QKGRAPH_PROP_MAXFILTERS, &one), S_OK);
  IQKGraphFilter* shown = nullptr;
  const HRESULT hr = Edit(
      c, u"Plug-In",
      [&](HWND dlg) {
        HWND plugIns = GetDlgItem(dlg, QKGRAPH_IDC_PLUGINS);
        HWND presets = GetDlgItem(dlg, QKGRAPH_IDC_PRESETS);
        const std::vector<std::string> offered = Items(plugIns, false);
        EXPECT_EQ(offered.at(0), "No Name");
        EXPECT_TRUE(Has(offered, "Alpha") && Has(offered, "Beta"));
        EXPECT_EQ(SendMessageW(plugIns, CB_GETCURSEL, 0, 0), 0);  // an empty chain: "No Name"
        EXPECT_EQ(SendMessageW(presets, CB_GETCOUNT, 0, 0), 0);
        EXPECT_FALSE(IsWindowEnabled(presets));

        EXPECT_TRUE(Choose(dlg, QKGRAPH_IDC_PLUGINS, "Alpha", false));
        EXPECT_EQ(Order(c), std::vector<int>{1});
        EXPECT_EQ(Name(c), u"Alpha");
        EXPECT_EQ(WindowText(GetDlgItem(dlg, QKGRAPH_IDC_NAME)), "Alpha");
        EXPECT_TRUE(IsWindowEnabled(presets));
        EXPECT_GE(SendMessageW(presets, CB_GETCOUNT, 0, 0), 1);
        // Another plug-in takes the place of the first.
        EXPECT_TRUE(Choose(dlg, QKGRAPH_IDC_PLUGINS, "Beta", false));
        EXPECT_EQ(Order(c), std::vector<int>{2});
        // "No Name" leaves the chain without a filter and is the chain's name.
        EXPECT_TRUE(Choose(dlg, QKGRAPH_IDC_PLUGINS, "No Name", false));
        EXPECT_EQ(Count(c), 0u);
        EXPECT_EQ(Name(c), u"No Name");
        EXPECT_FALSE(IsWindowEnabled(presets));

        EXPECT_TRUE(Choose(dlg, QKGRAPH_IDC_PLUGINS, "Alpha", false));
        // The first preset (index 0) names the chain after the plug-in.
        EXPECT_TRUE(Choose(dlg, QKGRAPH_IDC_PRESETS, Items(presets, false).at(0), false));
        EXPECT_EQ(Name(c), u"Alpha");
        SetDlgItemTextW(dlg, QKGRAPH_IDC_NAME, u"Solo");
        return QkUi_ClickItem(dlg, IDOK);
      },
      &shown);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(Order(c), std::vector<int>{1});
  EXPECT_EQ(Name(c), u"Solo");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown, Filters(c)[0]);
  shown->Release();

  // Connected: the plug-in box and the name are disabled, the chain's plug-in is selected, and a
  // selection that arrives anyway only renames the chain.
  ASSERT_EQ(c->SetNotifyCallback(0, nullptr, 0), S_OK);
  ASSERT_EQ(c->ConnectSections(), S_OK);
  Edit(c, u"Plug-In", [&](HWND dlg) {
    HWND plugIns = GetDlgItem(dlg, QKGRAPH_IDC_PLUGINS);
    EXPECT_FALSE(IsWindowEnabled(plugIns));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dlg, QKGRAPH_IDC_NAME)));
    EXPECT_EQ(Items(plugIns, false).at(size_t(SendMessageW(plugIns, CB_GETCURSEL, 0, 0))), "Alpha");
    EXPECT_TRUE(Choose(dlg, QKGRAPH_IDC_PLUGINS, "Beta", false));
    return QkUi_ClickItem(dlg, IDCANCEL);
  });
  EXPECT_EQ(Order(c), std::vector<int>{1});
  EXPECT_EQ(Name(c), u"Beta");
}

}  // namespace
