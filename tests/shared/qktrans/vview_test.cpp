// Property-page views of filter cache records: the page sized through its own information or
// through IQkPropertyPageSize, showing and hiding, releasing, failures, and the page site.
#include "vkey_fixture.h"

using namespace vkeytest;

namespace {

// The ids differ only in their last byte. PageClass registers CLSID_VviewPage, and the fixture
// gives the three effect ids to its fake effect classes, but CLSID_VviewMissingPage is registered
// nowhere in these tests, so creating that page fails.
QK_GUID(CLSID_VviewFx, 0x3C0FFEE1, 0x1A2B, 0x4C3D, 0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x01);
QK_GUID(CLSID_VviewNoPages, 0x3C0FFEE1, 0x1A2B, 0x4C3D, 0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x02);
QK_GUID(CLSID_VviewPage, 0x3C0FFEE1, 0x1A2B, 0x4C3D, 0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x03);
QK_GUID(CLSID_VviewMissingPage, 0x3C0FFEE1, 0x1A2B, 0x4C3D, 0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x04);
QK_GUID(CLSID_VviewFxMissing, 0x3C0FFEE1, 0x1A2B, 0x4C3D, 0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x05);

// How the fake page behaves, and what was done to it.
struct PageScript {
  // SupportsSizes turns this into 0 for true and 1 for false.
  bool offersSizes = false;
  // GetFirstSize writes firstSize whatever this result is, so a caller that ignored the result
  // would pick up 320 x 240 and be caught.
  HRESULT firstResult = S_OK;
  HRESULT pageResult = S_OK;
  // The three sizes all differ, so a size found in the view shows which source it came from.
  SIZE infoSize = {200, 100};
  SIZE firstSize = {320, 240};
  SIZE pageSize = {640, 480};
  // Applies only when SetObjects is given at least one object; clearing the objects with a count
  // of 0 succeeds regardless.
  HRESULT setObjectsResult = S_OK;
};
// Kept outside the page because the page is made by the class factory and may already be destroyed
// when a test checks it. The interface pointers hold no reference, so compare them but never call
// through them.
struct PageLog {
  std::vector<RECT> moves;
  std::vector<UINT> shows;
  // The -1 values mean that Activate has not run.
  RECT activated = {-1, -1, -1, -1};
  HWND parent = nullptr;
  IUnknown* object = nullptr;  // from SetObjects (not held)
  IPropertyPageSite* site = nullptr;
  IUnknown* host = nullptr;
  int deactivated = 0;
  // Number of FakePage objects in existence: the constructor adds one and the destructor takes it
  // off, so anything above 0 at the end of a test is a leaked reference.
  int alive = 0;
};
PageScript g_pageScript;
PageLog g_pageLog;

// Copies the string with its terminator into COM task memory, because the receiver of a
// PROPPAGEINFO frees its strings with CoTaskMemFree. "Levels" takes 7 characters, or 14 bytes.
LPOLESTR TaskString(const char16_t* s) {
  const size_t n = std::char_traits<char16_t>::length(s) + 1;
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc(n * sizeof(char16_t)));
  std::memcpy(p, s, n * sizeof(char16_t));
  return p;
}

// One object behind three interfaces. It takes its answers from g_pageScript and writes what it
// was told to g_pageLog. It starts with no references and deletes itself when the last one is
// released, so it must live on the heap.
class FakePage final : public IPropertyPage, public IQkPropertyPageSize, public IQkVideoHostLink {
 public:
  FakePage() { ++g_pageLog.alive; }
  ~FakePage() {
    if (site_) site_->Release();
    --g_pageLog.alive;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    // IUnknown is answered through the IPropertyPage base. Each of the three bases carries its own
    // IUnknown, and COM identity needs the same pointer every time.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyPage))
      *ppv = static_cast<IPropertyPage*>(this);
    else if (IsEqualIID(riid, IID_IQkPropertyPageSize))
      *ppv = static_cast<IQkPropertyPageSize*>(this);
    else if (IsEqualIID(riid, IID_IQkVideoHostLink))
      *ppv = static_cast<IQkVideoHostLink*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE SetPageSite(IPropertyPageSite* s) override {
    // The new site is referenced before the old one is released, so setting the same site again
    // can't destroy it in between. A null site just drops the old one.
    if (s) s->AddRef();
    if (site_) site_->Release();
    site_ = s;
    g_pageLog.site = s;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Activate(HWND parent, LPCRECT r, BOOL) override {
    g_pageLog.parent = parent;
    g_pageLog.activated = *r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Deactivate() override {
    ++g_pageLog.deactivated;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPageInfo(PROPPAGEINFO* info) override {
    // The caller must fill in cb before the call; a zeroed structure is refused.
    if (info->cb != sizeof(PROPPAGEINFO)) return E_INVALIDARG;
    info->pszTitle = TaskString(u"Levels");
    info->pszDocString = TaskString(u"doc");
    info->pszHelpFile = nullptr;
    info->size = g_pageScript.infoSize;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetObjects(ULONG n, IUnknown** objects) override {
    // A count of 0 logs null, which is how a test sees that the effect was taken away from the
    // page again.
    g_pageLog.object = n ? objects[0] : nullptr;
    return n ? g_pageScript.setObjectsResult : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Show(UINT cmd) override {
    g_pageLog.shows.push_back(cmd);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Move(LPCRECT r) override {
    g_pageLog.moves.push_back(*r);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsPageDirty() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Apply() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Help(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*) override { return S_FALSE; }
  // Both answers are success codes, so the caller has to compare with 0; a SUCCEEDED test would
  // treat 1 as a yes.
  HRESULT STDMETHODCALLTYPE SupportsSizes() override { return g_pageScript.offersSizes ? 0 : 1; }
  HRESULT STDMETHODCALLTYPE GetFirstSize(LONG* w, LONG* h) override {
    *w = g_pageScript.firstSize.cx;
    *h = g_pageScript.firstSize.cy;
    return g_pageScript.firstResult;
  }
  HRESULT STDMETHODCALLTYPE GetPageSize(LONG* w, LONG* h) override {
    *w = g_pageScript.pageSize.cx;
    *h = g_pageScript.pageSize.cy;
    return g_pageScript.pageResult;
  }
  HRESULT STDMETHODCALLTYPE SetHost(IUnknown* host) override {
    // No reference is taken: the tests pass the address of an int as the host, and a call through
    // it would crash.
    g_pageLog.host = host;
    return S_OK;
  }

 private:
  ULONG refs_ = 0;
  IPropertyPageSite* site_ = nullptr;
};

// Class factory for the fake page, registered from construction to destruction, so
// CoCreateInstance finds the page only while the fixture exists.
class PageClass final : public IClassFactory {
 public:
  PageClass() { CoRegisterClassObject(CLSID_VviewPage, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_); }
  ~PageClass() { CoRevokeClassObject(cookie_); }
  PageClass(const PageClass&) = delete;
  PageClass& operator=(const PageClass&) = delete;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // Fixed counts: the factory is a member of the fixture, which decides its lifetime, so Release
  // must never delete it. That is also why QueryInterface hands out the pointer without AddRef.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    FakePage* p = new FakePage;
    // Holds the new page through QueryInterface. On success the count goes 1, 2, 1 and the caller
    // owns the last reference; on an unsupported interface Release takes it to 0 and the page
    // deletes itself.
    p->AddRef();
    const HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  DWORD cookie_ = 0;
};

vfxfake::Script WithPages(std::vector<CLSID> pages) {
  vfxfake::Script s;
  s.pages = std::move(pages);
  return s;
}

// Compares raw bytes, so a view counts as empty only when every field, and any padding, is zero.
bool IsEmpty(const tQKVFXVIEW& v) {
  static const tQKVFXVIEW zero = {};
  return std::memcmp(&v, &zero, sizeof v) == 0;
}

void ExpectRect(const RECT& r, LONG w, LONG h) {
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, w);
  EXPECT_EQ(r.bottom, h);
}

// Member order matters: com is built first and destroyed last, so the classes below it are
// registered and revoked while it exists.
class VideoView : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pageScript = PageScript();
    g_pageLog = PageLog();
  }
  // Runs after the test body, whose local records are gone by then, so a page still alive has been
  // leaked.
  void TearDown() override { EXPECT_EQ(g_pageLog.alive, 0); }
  ComScope com;
  PageClass pageClass;
  // Two pages are listed but only the first can be created, so a view that tried the second would
  // fail.
  vfxfake::Class fx{CLSID_VviewFx, WithPages({CLSID_VviewPage, CLSID_VviewMissingPage})};
  vfxfake::Class noPages{CLSID_VviewNoPages, vfxfake::Script()};
  vfxfake::Class missing{CLSID_VviewFxMissing, WithPages({CLSID_VviewMissingPage})};
  // Not a real window. It is only passed through and compared, which works because the fake page
  // never uses it.
  HWND parent = reinterpret_cast<HWND>(0x1234);
  int hostObject = 0;  // stands for the host object; only its address is passed on
  IUnknown* host = reinterpret_cast<IUnknown*>(&hostObject);

  // ASSERT_EQ leaves only this helper when it fails; the calling test goes on with its record.
  void Make(Record& rec, const CLSID& id) {
    ASSERT_EQ(QkVideoFilterCache_Init(rec.get(), &id, 3, nullptr, 0, 1, nullptr), S_OK);
  }
};

// Which sizes the page is activated and shown in: its own information's size unless it offers
// sizes, and then each size only when its call succeeds.
TEST_F(VideoView, SizesFromPageOrInformation) {
  // In the third case GetPageSize fails, so the page size falls back to 200 x 100 while the first
  // size stays 320 x 240. In the fourth, S_FALSE is a success code yet the first size falls back
  // too: only S_OK counts. hasSizes stays 1 in both, as it tells only that sizes were offered.
  struct Case {
    bool offers;
    HRESULT first, page;
    SIZE wantFirst, wantPage;
    DWORD hasSizes;
  } cases[] = {
      {false, S_OK, S_OK, {200, 100}, {200, 100}, 0},
      {true, S_OK, S_OK, {320, 240}, {640, 480}, 1},
      {true, S_OK, E_FAIL, {320, 240}, {200, 100}, 1},
      {true, S_FALSE, S_OK, {200, 100}, {640, 480}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offers << " " << c.first << " " << c.page);
    // Clears the script and log left by the previous case; GoogleTest calls SetUp only once for
    // the whole loop.
    SetUp();
    g_pageScript.offersSizes = c.offers;
    g_pageScript.firstResult = c.first;
    g_pageScript.pageResult = c.page;
    Record rec;
    Make(rec, CLSID_VviewFx);
    ASSERT_EQ(QkVideoFilterCache_InitView(rec.get(), nullptr, parent, nullptr, nullptr), S_OK);
    const tQKVFXVIEW& v = rec->view;
    EXPECT_EQ(v.hasSizes, c.hasSizes);
    EXPECT_EQ(v.firstSize.cx, c.wantFirst.cx);
    EXPECT_EQ(v.firstSize.cy, c.wantFirst.cy);
    EXPECT_EQ(v.pageSize.cx, c.wantPage.cx);
    EXPECT_EQ(v.pageSize.cy, c.wantPage.cy);
    // The page is activated at the page size, not the first size.
    ExpectRect(g_pageLog.activated, c.wantPage.cx, c.wantPage.cy);
    EXPECT_EQ(g_pageLog.parent, parent);
  }
}

TEST_F(VideoView, InitSitesPageAndUnInitReleasesEverything) {
  Record rec;
  Make(rec, CLSID_VviewFx);
  ASSERT_EQ(QkVideoFilterCache_InitView(rec.get(), nullptr, parent, nullptr, host), S_OK);
  const tQKVFXVIEW& v = rec->view;
  EXPECT_EQ(v.effect, rec->effect);
  EXPECT_EQ(v.pages.cElems, 2u);
  ASSERT_NE(v.page, nullptr);
  ASSERT_NE(v.site, nullptr);
  EXPECT_EQ(g_pageLog.site, v.site);
  EXPECT_EQ(g_pageLog.object, rec->effect);
  EXPECT_EQ(g_pageLog.host, host);
  // The fake page accepts only sizeof(PROPPAGEINFO) here, so 48 is that size with 8-byte pointers.
  EXPECT_EQ(v.pageInfo.cb, 48u);
  // InitView activates the page but leaves showing it to ShowPropPage.
  EXPECT_EQ(v.shown, 0u);
  EXPECT_EQ(g_pageLog.alive, 1);

  QkVideoFilterCache_UnInitView(rec.get());
  EXPECT_EQ(g_pageLog.deactivated, 1);
  EXPECT_EQ(g_pageLog.object, nullptr);  // SetObjects (0, none)
  EXPECT_EQ(g_pageLog.alive, 0);
  EXPECT_TRUE(IsEmpty(rec->view));
}

TEST_F(VideoView, HideThenShowMovesBack) {
  g_pageScript.offersSizes = true;
  Record rec;
  Make(rec, CLSID_VviewFx);
  ASSERT_EQ(QkVideoFilterCache_InitView(rec.get(), nullptr, parent, nullptr, nullptr), S_OK);
  QkVfxView_ShowPropPage(&rec->view);
  QkVfxView_HidePropPage(&rec->view);
  EXPECT_EQ(rec->view.shown, 1u);  // hiding leaves it
  QkVfxView_ShowPropPage(&rec->view);
  // One move per call: show, hide, show. Hiding moves the page to an empty rectangle and sends no
  // Show command, which is why shows below holds two entries, not three.
  ASSERT_EQ(g_pageLog.moves.size(), 3u);
  ExpectRect(g_pageLog.moves[0], 640, 480);
  ExpectRect(g_pageLog.moves[1], 0, 0);
  ExpectRect(g_pageLog.moves[2], 640, 480);
  EXPECT_EQ(g_pageLog.shows, (std::vector<UINT>{SW_SHOWNORMAL, SW_SHOWNORMAL}));

  // A view without a page and a null view are both accepted and change nothing.
  tQKVFXVIEW empty = {};
  QkVfxView_ShowPropPage(&empty);
  QkVfxView_HidePropPage(nullptr);
  EXPECT_EQ(empty.shown, 0u);
}

// Effects that give no view: no pages is fine, everything else is an error; the view is empty.
TEST_F(VideoView, NoViewCases) {
  {
    Record rec;
    Make(rec, CLSID_VviewNoPages);
    EXPECT_EQ(QkVideoFilterCache_InitView(rec.get(), nullptr, parent, nullptr, nullptr), S_OK);
    EXPECT_TRUE(IsEmpty(rec->view));
  }
  {
    Record rec;
    Make(rec, CLSID_VviewFxMissing);  // its page class isn't there
    // The failure to create the page reaches the caller unchanged.
    EXPECT_EQ(QkVideoFilterCache_InitView(rec.get(), nullptr, parent, nullptr, nullptr), REGDB_E_CLASSNOTREG);
    EXPECT_TRUE(IsEmpty(rec->view));
  }
  {
    // This fails late, when the page already exists, so InitView has to undo its own work. The
    // alive check below runs while rec is still in scope, so the record's cleanup can't hide a
    // leak.
    g_pageScript.setObjectsResult = E_ACCESSDENIED;
    Record rec;
    Make(rec, CLSID_VviewFx);
    EXPECT_EQ(QkVideoFilterCache_InitView(rec.get(), nullptr, parent, nullptr, nullptr), E_ACCESSDENIED);
    EXPECT_TRUE(IsEmpty(rec->view));
    EXPECT_EQ(g_pageLog.alive, 0);
  }
  {
    // Made without Make, so the record has no effect to ask for pages.
    tQKVIDEOFILTERCACHE rec = {};
    EXPECT_EQ(QkVideoFilterCache_InitView(&rec, nullptr, parent, nullptr, nullptr), E_POINTER);
    EXPECT_TRUE(IsEmpty(rec.view));
  }
  CAUUID ids = {};
  EXPECT_EQ(QkVideoPlugin_GetPropPagesIDs(&ids, nullptr), E_POINTER);
}

TEST_F(VideoView, SiteAnswers) {
  tQKVFXVIEW view = {};
  // Starts with one reference. The successful QueryInterface below adds the second and the refused
  // one adds none, so the two releases return 1 and 0, and the last ends the site.
  CVfxSite* site = new CVfxSite(&view);
  LCID lcid = 0;
  EXPECT_EQ(site->GetLocaleID(&lcid), S_OK);
  EXPECT_EQ(lcid, 1024u);
  // Starts non-null, so the null found afterwards must have been written by the call.
  IUnknown* container = host;
  EXPECT_EQ(site->GetPageContainer(&container), S_FALSE);
  EXPECT_EQ(container, nullptr);
  EXPECT_EQ(site->TranslateAccelerator(nullptr), S_FALSE);
  EXPECT_EQ(site->OnStatusChange(PROPPAGESTATUS_DIRTY), S_OK);
  void* p = nullptr;
  EXPECT_EQ(site->QueryInterface(IID_IPropertyPageSite, &p), S_OK);
  EXPECT_EQ(p, static_cast<IPropertyPageSite*>(site));
  // p still holds the pointer from the query before, so this also checks that a refusal clears it.
  EXPECT_EQ(site->QueryInterface(IID_IPropertyPage, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(site->Release(), 1u);
  EXPECT_EQ(site->Release(), 0u);
}

}  // namespace
