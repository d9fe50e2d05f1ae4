// The video effect host: the transform factory (interfaces, services, effect creation through
// an object map or the class table, with the factory as the effect's site), the task manager,
// the surface factory and the surfaces over bitmaps.
#include <thread>

#include "dxt_fixture.h"
#include "shared/qktrans/qkvideoobjmap.h"
#include "test_text.h"

using namespace dxttest;

namespace {

QK_GUID(CLSID_HostTestSiteFx, 0x5A1E0C3B, 0x7D20, 0x4F0B, 0x9E, 0x59, 0x2C, 0x6A, 0x8F, 0x1D, 0x4B, 0x01);
QK_GUID(CLSID_HostTestPlain, 0x5A1E0C3B, 0x7D20, 0x4F0B, 0x9E, 0x59, 0x2C, 0x6A, 0x8F, 0x1D, 0x4B, 0x02);
QK_GUID(IID_HostTestUnknownItf, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

struct HostComScope {
  HostComScope() { hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~HostComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  HRESULT hr;
};

// An object with no site interface, and its class object.
struct PlainObject final : IUnknown {
  std::atomic<ULONG> refs{0};
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
};
struct PlainFactory final : IClassFactory {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    PlainObject* o = new PlainObject();
    o->AddRef();
    const HRESULT hr = o->QueryInterface(riid, ppv);
    o->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

IDXTransformFactory* NewHostFactory(tQKLIST* map = nullptr) {
  CDXTransformFactory* f = new CDXTransformFactory(map);
  void* out = nullptr;
  EXPECT_EQ(f->QueryInterface(IID_IQkDXHostFactory, &out), S_OK);
  return static_cast<IDXTransformFactory*>(out);
}

TEST(DxtTransformFactory, InterfacesAndServices) {
  Ref<IDXTransformFactory> f;
  f.p = NewHostFactory();
  // Its own identifiers give the factory itself; the surface factory identifiers a new object.
  for (const IID* id : {&IID_IUnknown, &IID_IDXTransformFactory, &IID_IQkDXHostFactory}) {
    Ref<IUnknown> u;
    EXPECT_EQ(f->QueryInterface(*id, u.out()), S_OK);
    EXPECT_EQ(static_cast<void*>(u.p), static_cast<void*>(f.p));
  }
  for (const IID* id : {&IID_IDXSurfaceFactory, &IID_IDXQkSurfaceFactory}) {
    Ref<IUnknown> u;
    EXPECT_EQ(f->QueryInterface(*id, u.out()), S_OK);
    ASSERT_NE(u.p, nullptr);
    EXPECT_NE(static_cast<void*>(u.p), static_cast<void*>(f.p));
  }
  // The site is handed out as IDXTransformFactory; other interfaces (its base too) are refused.
  for (const IID* id : {&IID_IServiceProvider, &IID_IObjectWithSite, &IID_HostTestUnknownItf}) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(f->QueryInterface(*id, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }

  // Services answer by interface; an unknown one is S_OK with nothing.
  {
    Ref<IDXTaskManager> tm;
    ASSERT_EQ(f->QueryService(IID_HostTestUnknownItf, IID_IDXTaskManager, tm.out()), S_OK);
    ASSERT_NE(tm.p, nullptr);
    ULONG n = 0;
    EXPECT_EQ(tm->QueryNumProcessors(&n), S_OK);
    EXPECT_EQ(n, 1u);
    Ref<IDXTaskManager> again;
    ASSERT_EQ(f->QueryService(GUID{}, IID_IDXTaskManager, again.out()), S_OK);
    EXPECT_EQ(again.p, tm.p);  // one task manager per factory
  }
  {
    Ref<IUnknown> self, sf;
    EXPECT_EQ(f->QueryService(GUID{}, IID_IQkDXHostFactory, self.out()), S_OK);
    EXPECT_EQ(static_cast<void*>(self.p), static_cast<void*>(f.p));
    EXPECT_EQ(f->QueryService(GUID{}, IID_IDXSurfaceFactory, sf.out()), S_OK);
    EXPECT_NE(sf.p, nullptr);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(f->QueryService(IID_IDXTaskManager, IID_HostTestUnknownItf, &out), S_OK);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(f->SetService(GUID{}, nullptr, FALSE), S_OK);
  EXPECT_EQ(f->InitializeTransform(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), S_OK);

  // A factory used before it was handed out makes its task manager when first asked.
  CDXTransformFactory* bare = new CDXTransformFactory();
  bare->AddRef();
  Ref<IDXTaskManager> tm;
  EXPECT_EQ(bare->QueryService(GUID{}, IID_IDXTaskManager, tm.out()), S_OK);
  EXPECT_NE(tm.p, nullptr);
  bare->Release();
}

// Effects are made from the object map's library when it has the class, else through the class
// table; the factory becomes their site.
TEST(DxtTransformFactory, CreateTransformSetsTheSite) {
  HostComScope com;
  HMODULE lib = LoadLibraryW(qktest::FromNativePath(QK_SITEFX_PATH).c_str());
  ASSERT_NE(lib, nullptr);
  const auto made = reinterpret_cast<LONG (*)()>(GetProcAddress(lib, "QkTestSiteFx_Made"));
  const auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(lib, "DllGetClassObject"));
  ASSERT_TRUE(made && getClassObject);

  tQKLIST* map = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&map, sizeof(tQKVIDEOOBJECT), 4, 4, QKLIST_ITEMS), S_OK);
  tQKVIDEOOBJECT item = {};
  item.clsid = CLSID_HostTestSiteFx;
  item.hModule = lib;
  ASSERT_EQ(QkList_InsertList(map, -1, &item, 1), S_OK);

  auto siteOf = [](IUnknown* fx) {
    Ref<IObjectWithSite> ows;
    EXPECT_EQ(fx->QueryInterface(IID_IObjectWithSite, ows.out()), S_OK);
    void* site = nullptr;
    EXPECT_EQ(ows->GetSite(IID_IDXTransformFactory, &site), S_OK);
    if (site) static_cast<IUnknown*>(site)->Release();
    return site;
  };

  {
    // Neither map nor registration: the class table's answer, nothing handed out.
    Ref<IDXTransformFactory> f;
    f.p = NewHostFactory();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(f->CreateTransform(nullptr, 0, nullptr, 0, nullptr, nullptr, CLSID_HostTestSiteFx, IID_IUnknown, &out),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
  }
  {
    // From the map's library alone.
    Ref<IDXTransformFactory> f;
    f.p = NewHostFactory(map);
    const LONG before = made();
    Ref<IUnknown> fx;
    ASSERT_EQ(f->CreateTransform(nullptr, 0, nullptr, 0, nullptr, nullptr, CLSID_HostTestSiteFx, IID_IUnknown,
                                 fx.out()),
              S_OK);
    EXPECT_EQ(made(), before + 1);
    EXPECT_EQ(siteOf(fx.p), static_cast<void*>(f.p));
  }
  {
    // A map item without its library falls back to the class table.
    reinterpret_cast<tQKVIDEOOBJECT*>(map->items)->hModule = nullptr;
    IClassFactory* cf = nullptr;
    ASSERT_EQ(getClassObject(CLSID_HostTestSiteFx, IID_IClassFactory, reinterpret_cast<void**>(&cf)), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_HostTestSiteFx, cf, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    cf->Release();
    Ref<IDXTransformFactory> f;
    f.p = NewHostFactory(map);
    Ref<IUnknown> fx;
    EXPECT_EQ(f->CreateTransform(nullptr, 0, nullptr, 0, nullptr, nullptr, CLSID_HostTestSiteFx, IID_IUnknown,
                                 fx.out()),
              S_OK);
    ASSERT_NE(fx.p, nullptr);
    EXPECT_EQ(siteOf(fx.p), static_cast<void*>(f.p));
    CoRevokeClassObject(cookie);
  }
  {
    // An object without a site interface: that failure, the object still handed out.
    PlainFactory pf;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_HostTestPlain, &pf, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    Ref<IDXTransformFactory> f;
    f.p = NewHostFactory();
    Ref<IUnknown> fx;
    EXPECT_EQ(
        f->CreateTransform(nullptr, 0, nullptr, 0, nullptr, nullptr, CLSID_HostTestPlain, IID_IUnknown, fx.out()),
        E_NOINTERFACE);
    EXPECT_NE(fx.p, nullptr);
    CoRevokeClassObject(cookie);
  }

  // The map search itself: missing, absent class, or no library → S_FALSE.
  void* out = nullptr;
  EXPECT_EQ(QkCoCreateInstanceFromObjectMap(&CLSID_HostTestPlain, nullptr, 0, &IID_IUnknown, &out, map), S_FALSE);
  EXPECT_EQ(QkCoCreateInstanceFromObjectMap(&CLSID_HostTestSiteFx, nullptr, 0, &IID_IUnknown, &out, map), S_FALSE);
  EXPECT_EQ(QkCoCreateInstanceFromObjectMap(&CLSID_HostTestSiteFx, nullptr, 0, &IID_IUnknown, &out, nullptr),
            S_FALSE);
  EXPECT_EQ(out, nullptr);
  QkList_Destroy(map);
}

TEST(DxtTaskManager, RunsOneTaskWithAnInfiniteWaitInline) {
  struct Seen {
    int calls = 0;
    BOOL keepGoing = FALSE;
    std::thread::id thread;
  };
  const auto proc = [](void* data, BOOL* keepGoing) {
    Seen* s = static_cast<Seen*>(data);
    ++s->calls;
    s->keepGoing = *keepGoing;
    s->thread = std::this_thread::get_id();
  };
  struct Case {
    ULONG count;
    ULONG wait;
    HRESULT hr;
  };
  for (const Case& c : {Case{1, INFINITE, S_OK}, Case{2, INFINITE, E_NOTIMPL}, Case{1, 1000, E_NOTIMPL},
                        Case{0, INFINITE, E_NOTIMPL}}) {
    Ref<IDXTaskManager> tm;
    tm.p = new CDXTaskManager();
    tm.p->AddRef();
    Seen seen[2];
    DXTMTASKINFO tasks[2] = {{proc, &seen[0], nullptr, 0, nullptr}, {proc, &seen[1], nullptr, 0, nullptr}};
    EXPECT_EQ(tm->ScheduleTasks(tasks, nullptr, nullptr, c.count, c.wait), c.hr) << c.count << " " << c.wait;
    EXPECT_EQ(seen[0].calls, c.hr == S_OK ? 1 : 0);
    EXPECT_EQ(seen[1].calls, 0);
    if (c.hr == S_OK) {
      EXPECT_EQ(seen[0].keepGoing, TRUE);
      EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    }
    // Any identifier gives the task manager.
    Ref<IUnknown> u;
    EXPECT_EQ(tm->QueryInterface(IID_HostTestUnknownItf, u.out()), S_OK);
    EXPECT_EQ(static_cast<void*>(u.p), static_cast<void*>(tm.p));
  }
}

DXBNDS Bounds(LONG x0, LONG x1, LONG y0, LONG y1) {
  DXBNDS b = {};
  b.eType = DXBT_DISCRETE;
  b.u.D[DXB_X] = {x0, x1};
  b.u.D[DXB_Y] = {y0, y1};
  b.u.D[DXB_Z] = {0, 1};
  b.u.D[DXB_T] = {0, 1};
  return b;
}

bool SameBounds(const DXBNDS& a, const DXBNDS& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(DxtSurfaceFactory, CreateSurfaceByFormat) {
  Ref<IDXSurfaceFactory> f;
  ASSERT_EQ(CDXSurfaceFactory::Create(IID_IDXSurfaceFactory, f.out()), S_OK);
  const DXBNDS b = Bounds(2, 7, 1, 4);  // 5 x 3
  struct Case {
    const GUID* format;
    const DXBNDS* bounds;
    const IID* riid;
    HRESULT hr;
    bool handedOut;
    int biBitCount;
  };
  const Case cases[] = {
      {&DDPF_PMARGB32, &b, &IID_IDXSurface, S_OK, true, 32},
      {&MEDIASUBTYPE_ARGB32, &b, &IID_IDXSurface, S_OK, true, 32},
      {&QKPF_ARGBFLOAT, &b, &IID_IDXSurface, S_OK, true, 128},
      {&IID_IDXSurface, &b, &IID_IDXSurface, E_NOTIMPL, true, 0},  // any other format
      {nullptr, &b, &IID_IDXSurface, E_POINTER, true, 0},
      {&DDPF_PMARGB32, nullptr, &IID_IDXSurface, E_POINTER, true, 0},
      {&DDPF_PMARGB32, &b, &IID_IDXSurfaceFactory, E_NOINTERFACE, false, 0},
  };
  for (const Case& c : cases) {
    Ref<IDXSurface> s;
    EXPECT_EQ(f->CreateSurface(nullptr, nullptr, c.format, c.bounds, 1, nullptr, *c.riid, s.out()), c.hr);
    EXPECT_EQ(s.p != nullptr, c.handedOut);
    if (!s.p) continue;
    auto* cs = static_cast<CDXSurface*>(s.p);
    DXBNDS got = {};
    if (c.hr != S_OK) {
      EXPECT_EQ(s->GetBounds(&got), E_POINTER);  // a surface without a bitmap
      void* p = nullptr;
      EXPECT_EQ(s->LockSurface(nullptr, 0, 0, IID_IDXARGBReadPtr, &p, nullptr), E_POINTER);
      continue;
    }
    EXPECT_EQ(cs->Header()->biWidth, 5);
    EXPECT_EQ(cs->Header()->biHeight, 3);
    EXPECT_EQ(cs->Header()->biBitCount, c.biBitCount);
    EXPECT_TRUE(cs->OwnsBitmap());
    ASSERT_EQ(s->GetBounds(&got), S_OK);
    EXPECT_EQ(memcmp(&got, &b, sizeof b), 0);
    GUID format = {};
    DXSAMPLEFORMATENUM sf = DXPF_RGB24;
    EXPECT_EQ(s->GetPixelFormat(&format, &sf), S_OK);
    // The 32-bit ARGB media subtype is taken as the native 8-bit format, and reported as that.
    EXPECT_TRUE(IsEqualGUID(format, c.biBitCount == 32 ? DDPF_PMARGB32 : *c.format));
    EXPECT_EQ(DWORD(sf), c.biBitCount == 32 ? 0x60001u : 0u);
    EXPECT_EQ(s->GetPixelFormat(nullptr, nullptr), S_OK);
  }

  // What the host offers no display device or file reading for: refused, outs cleared.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->LoadImage(nullptr, nullptr, nullptr, &DDPF_PMARGB32, IID_IDXSurface, &out), E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->CreateFromDDSurface(nullptr, &DDPF_PMARGB32, 0, nullptr, IID_IDXSurface, &out), E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
  IDXSurface* copy = reinterpret_cast<IDXSurface*>(1);
  EXPECT_EQ(f->CopySurfaceToNewFormat(nullptr, nullptr, nullptr, &DDPF_PMARGB32, &copy), E_NOTIMPL);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(f->BitBlt(nullptr, nullptr, nullptr, nullptr, 0), E_NOTIMPL);

  // Both faces give new surface factories; anything else is refused.
  Ref<IDXQkSurfaceFactory> qf;
  EXPECT_EQ(f->QueryInterface(IID_IDXQkSurfaceFactory, qf.out()), S_OK);
  EXPECT_NE(static_cast<void*>(qf.p), static_cast<void*>(f.p));
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->QueryInterface(IID_IUnknown, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

// A bitmap of a type the surface doesn't have is copied (what the effect writes stays in the
// copy); a bitmap of the surface's layout is used in place.
TEST(DxtSurfaceFactory, CreateFromDibCopiesOrWraps) {
  Ref<IDXQkSurfaceFactory> f;
  ASSERT_EQ(CDXSurfaceFactory::Create(IID_IDXQkSurfaceFactory, f.out()), S_OK);
  std::mt19937 gen(7);

  // 24-bit bitmap, rectangle 3..8 x 2..6: an owned 5 x 4 copy with the rectangle's pixels.
  Dib rgb = MakeDib(27, 10, 8);
  for (LONG y = 0; y < 8; ++y) FillRandom(PicRow(rgb.get(), y), 30, gen);
  const RECT r = {3, 2, 8, 6};
  Ref<IDXSurface> s;
  ASSERT_EQ(f->CreateFromDib(rgb.get(), nullptr, &r, 0, 0, s.pp()), S_OK);
  auto* cs = static_cast<CDXSurface*>(s.p);
  EXPECT_TRUE(cs->OwnsBitmap());
  EXPECT_NE(cs->Header(), rgb.get());
  EXPECT_EQ(cs->Header()->biWidth, 5);
  EXPECT_EQ(cs->Header()->biHeight, 4);
  EXPECT_EQ(cs->PixelType(), 28);
  DXBNDS b = {};
  ASSERT_EQ(s->GetBounds(&b), S_OK);
  EXPECT_TRUE(SameBounds(b, Bounds(3, 8, 2, 6)));
  {
    Ref<IDXARGBReadWritePtr> p;
    ASSERT_EQ(s->LockSurface(nullptr, 0, 0, IID_IDXARGBReadWritePtr, p.out(), nullptr), S_OK);
    for (LONG y = 0; y < 4; ++y) {
      p->MoveToRow(ULONG(y));
      DXSAMPLE px[5];
      p->Unpack(px, 5, FALSE);
      for (int x = 0; x < 5; ++x) {
        const BYTE* src = PicRow(rgb.get(), 2 + y) + (3 + x) * 3;
        EXPECT_EQ(px[x].Blue, src[0]);
        EXPECT_EQ(px[x].Green, src[1]);
        EXPECT_EQ(px[x].Red, src[2]);
        EXPECT_EQ(px[x].Alpha, 255);
      }
    }
    const std::vector<BYTE> before(PicRow(rgb.get(), 7), PicRow(rgb.get(), 7) + 30);
    const DXSAMPLE white[5] = {{}};
    p->MoveToRow(0);
    p->PackAndMove(white, 5);
    EXPECT_EQ(std::vector<BYTE>(PicRow(rgb.get(), 7), PicRow(rgb.get(), 7) + 30), before);
  }

  // 32-bit BGRA with the caller's own pixels and stride: used in place.
  Dib bgra = MakeDib(28, 6, 3);
  Ref<IDXSurface> direct;
  ASSERT_EQ(f->CreateFromDib(bgra.get(), QkDibPackedBits(bgra.get()), nullptr, 24, 0, direct.pp()), S_OK);
  auto* cd = static_cast<CDXSurface*>(direct.p);
  EXPECT_FALSE(cd->OwnsBitmap());
  EXPECT_EQ(cd->Header(), bgra.get());
  ASSERT_EQ(direct->GetBounds(&b), S_OK);
  EXPECT_TRUE(SameBounds(b, Bounds(0, 6, 0, 3)));
  {
    Ref<IDXARGBReadWritePtr> p;
    ASSERT_EQ(direct->LockSurface(nullptr, 0, 0, IID_IDXARGBReadWritePtr, p.out(), nullptr), S_OK);
    const DXSAMPLE c = {{1, 2, 3, 4}};
    p->MoveToXY(2, 1);
    p->PackAndMove(&c, 1);
    const BYTE* px = PicRow(bgra.get(), 1) + 8;
    EXPECT_EQ(px[0], 1);
    EXPECT_EQ(px[3], 4);
  }

  // Float bitmaps: in place for a float surface, copied for an 8-bit one.
  Dib fl = MakeDib(32, 4, 2);
  Ref<IDXSurface> fs, bs;
  ASSERT_EQ(f->CreateFromDib(fl.get(), nullptr, nullptr, 0, 1, fs.pp()), S_OK);
  EXPECT_FALSE(static_cast<CDXSurface*>(fs.p)->OwnsBitmap());
  EXPECT_EQ(static_cast<CDXSurface*>(fs.p)->PixelType(), 32);
  ASSERT_EQ(f->CreateFromDib(fl.get(), nullptr, nullptr, 0, 0, bs.pp()), S_OK);
  EXPECT_TRUE(static_cast<CDXSurface*>(bs.p)->OwnsBitmap());
  // An 8-bit bitmap under a float surface (flag 1 only; 2 means 8-bit): copied.
  Ref<IDXSurface> f8, b8;
  ASSERT_EQ(f->CreateFromDib(bgra.get(), nullptr, nullptr, 0, 1, f8.pp()), S_OK);
  EXPECT_TRUE(static_cast<CDXSurface*>(f8.p)->OwnsBitmap());
  ASSERT_EQ(f->CreateFromDib(bgra.get(), nullptr, nullptr, 0, 2, b8.pp()), S_OK);
  EXPECT_FALSE(static_cast<CDXSurface*>(b8.p)->OwnsBitmap());

  // A top-down bitmap is copied, so that the pointers still find the top row at row 0.
  BITMAPINFOHEADER* td = nullptr;
  ASSERT_EQ(QkDibAlloc(&td, 28, 3, -2, nullptr, 0, 1, 0), S_OK);
  Dib topDown(td);
  PicRow(td, 0)[0] = 77;  // top left pixel's blue
  Ref<IDXSurface> ts;
  ASSERT_EQ(f->CreateFromDib(td, nullptr, nullptr, 0, 0, ts.pp()), S_OK);
  EXPECT_TRUE(static_cast<CDXSurface*>(ts.p)->OwnsBitmap());
  ASSERT_EQ(ts->GetBounds(&b), S_OK);
  EXPECT_EQ(b.u.D[DXB_Y].Max, 2);
  {
    Ref<IDXARGBReadPtr> p;
    ASSERT_EQ(ts->LockSurface(nullptr, 0, 0, IID_IDXARGBReadPtr, p.out(), nullptr), S_OK);
    DXSAMPLE px = {};
    p->Unpack(&px, 1, FALSE);
    EXPECT_EQ(px.Blue, 77);
  }

  // Refusals leave nothing behind.
  IDXSurface* none = reinterpret_cast<IDXSurface*>(1);
  EXPECT_EQ(f->CreateFromDib(nullptr, nullptr, nullptr, 0, 0, &none), E_POINTER);
  EXPECT_EQ(none, nullptr);
  const RECT inverted = {5, 0, 2, 3};
  none = reinterpret_cast<IDXSurface*>(1);
  EXPECT_EQ(f->CreateFromDib(rgb.get(), nullptr, &inverted, 0, 0, &none), E_INVALIDARG);
  EXPECT_EQ(none, nullptr);
}

TEST(DxtSurface, InterfacesAndSurfaceInformation) {
  SurfaceOver so(28, 4, 4);
  IDXSurface* s = so.surface.p;
  // Only its two interfaces; not even IUnknown.
  Ref<IQkVideoSurfaceExtension> ext;
  ASSERT_EQ(s->QueryInterface(IID_IQkVideoSurfaceExtension, ext.out()), S_OK);
  Ref<IDXSurface> same;
  ASSERT_EQ(ext->QueryInterface(IID_IDXSurface, same.out()), S_OK);
  EXPECT_EQ(same.p, s);
  for (const IID* id : {&IID_IUnknown, &IID_IDXBaseObject, &IID_HostTestUnknownItf}) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(s->QueryInterface(*id, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  // Access pointers of an unknown kind are refused.
  void* ptr = reinterpret_cast<void*>(1);
  EXPECT_EQ(s->LockSurface(nullptr, 0, 0, IID_IDXSurface, &ptr, nullptr), E_NOINTERFACE);
  EXPECT_EQ(ptr, nullptr);
  void* dd = reinterpret_cast<void*>(1);
  EXPECT_EQ(s->GetDirectDrawSurface(IID_IUnknown, &dd), E_NOTIMPL);
  EXPECT_EQ(dd, nullptr);

  // The record: defaults 1.0, 0.0, 0; the 112-byte form puts the values at 8, 16, 24.
  double d[14];
  memset(d, 0xCC, sizeof d);
  ASSERT_EQ(ext->GetSurfaceInfo(d, 24), S_OK);
  EXPECT_EQ(d[0], 1.0);
  EXPECT_EQ(d[1], 0.0);
  const tQKVIDEOSURFACEINFO info = {0.5, 29.97, 123456789};
  ASSERT_EQ(ext->SetSurfaceInfo(&info, sizeof info), S_OK);
  BYTE large[112];
  memset(large, 0xCC, sizeof large);
  ASSERT_EQ(ext->GetSurfaceInfo(large, 112), S_OK);
  tQKVIDEOSURFACEINFO got = {};
  memcpy(&got, large + 8, sizeof got);
  EXPECT_EQ(got.dFirst, 0.5);
  EXPECT_EQ(got.dSecond, 29.97);
  EXPECT_EQ(got.rtFrame, 123456789);
  for (size_t i = 0; i < 112; ++i)
    if (i < 8 || i >= 32) { EXPECT_EQ(large[i], 0) << i; }
  memset(d, 0xCC, sizeof d);
  ASSERT_EQ(ext->GetSurfaceInfo(d, 8), S_OK);  // the first double only
  EXPECT_EQ(d[0], 0.5);
  EXPECT_NE(d[1], 29.97);
  // Setting the larger form reads the same offsets back; null restores the defaults.
  large[8] = 0;  // still a valid double, just different
  ASSERT_EQ(ext->SetSurfaceInfo(large, 112), S_OK);
  ASSERT_EQ(ext->GetSurfaceInfo(&got, 24), S_OK);
  EXPECT_EQ(got.dSecond, 29.97);
  EXPECT_EQ(got.rtFrame, 123456789);
  ASSERT_EQ(ext->SetSurfaceInfo(nullptr, 0), S_OK);
  ASSERT_EQ(ext->GetSurfaceInfo(&got, 24), S_OK);
  EXPECT_EQ(got.dFirst, 1.0);
  EXPECT_EQ(got.dSecond, 0.0);
  EXPECT_EQ(got.rtFrame, 0);
  EXPECT_EQ(ext->GetSurfaceInfo(nullptr, 24), E_POINTER);
}

}  // namespace
