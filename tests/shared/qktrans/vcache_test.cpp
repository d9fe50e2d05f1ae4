// Filter cache records: initialisation with the effect's capabilities and interfaces, cookies,
// releasing the view, the record's stream form (golden header, round trip with the fake effect,
// class id translation) and damaged records.
#include <string>

#include "vkey_fixture.h"

using namespace vkeytest;

namespace {

// Runs filter cache records against a scripted fake effect, from creation through saving and
// loading to release. The fixture provides classes B and C with full scripts and D with a bare
// one; A has no class object, so creating it gives REGDB_E_CLASSNOTREG. MakeRecord fills a record,
// Persisted turns it into bytes, and Create reads such bytes back into a CacheList, which owns the
// loaded records. Damaged input is either a cut copy of those bytes or a stream put together by
// HandRecord and KeyRecord.
QK_GUID(CLSID_VcacheA, 0x3C0FFEE0, 0x1A2B, 0x4C3D, 0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x0A);
QK_GUID(CLSID_VcacheB, 0x3C0FFEE0, 0x1A2B, 0x4C3D, 0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x0B);
QK_GUID(CLSID_VcacheC, 0x3C0FFEE0, 0x1A2B, 0x4C3D, 0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x0C);
QK_GUID(CLSID_VcacheD, 0x3C0FFEE0, 0x1A2B, 0x4C3D, 0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x0D);

// Leaves the interface switches of the script at their defaults and sets only the level and the
// capability bits that Init turns into record flags.
vfxfake::Script Full(double level = 0.0, DWORD caps = 0x40) {
  vfxfake::Script s;
  s.caps = caps;
  s.level = level;
  return s;
}
// With these four switched off, a class D record has a null keyTarget, saves 0 bytes of effect
// state and takes no flags from capabilities.
vfxfake::Script Bare() {
  vfxfake::Script s;
  s.keyTarget = s.effectInfo = s.hostLink = s.persist = false;
  return s;
}

// A cache list of records made by Create, freed at the end.
struct CacheList {
  // Starts null: the first successful Create makes the list through this pointer, and later calls
  // add to it.
  tQKLIST* list = nullptr;
  CacheList() = default;
  // The destructor frees the records, so a copy would free them a second time.
  CacheList(const CacheList&) = delete;
  CacheList& operator=(const CacheList&) = delete;
  ~CacheList() {
    if (!list) return;
    for (INT i = 0; i < list->itemCount; ++i) {
      tQKVIDEOFILTERCACHE* r = (*this)[i];
      // UnInit lets go of what the record holds but not of its memory, which is freed next. The
      // list goes last, since its items are the pointers being read here.
      QkVideoFilterCache_UnInit(r);
      std::free(r);
    }
    QkList_Destroy(list);
  }
  // A null list counts as empty, so a refused load can be checked whether or not a list was made.
  INT size() const { return list ? list->itemCount : 0; }
  tQKVIDEOFILTERCACHE* operator[](INT i) const { return reinterpret_cast<tQKVIDEOFILTERCACHE**>(list->items)[i]; }
};

void SetName(tQKVIDEOFILTERCACHE* r, const std::u16string& name) {
  std::memset(r->name, 0, sizeof r->name);
  // Copies at most 259 of the 260 characters, so the last one stays 0 from the memset and the name
  // is terminated at any length.
  std::memcpy(r->name, name.data(), std::min<size_t>(name.size(), 259) * 2);
}

class VideoFilterCache : public ::testing::Test {
 protected:
  // Declared before the fake classes, so it is constructed before them and destroyed after them.
  ComScope com;
  vfxfake::Class classB{CLSID_VcacheB, Full(0.0, 0x40)};
  vfxfake::Class classC{CLSID_VcacheC, Full(0.0, 0x40)};
  vfxfake::Class classD{CLSID_VcacheD, Bare()};

  // A record of class C: level 2.5, name "Blur", keyframes at 0 and 100.
  void MakeRecord(Record& rec) {
    ASSERT_EQ(QkVideoFilterCache_Init(rec.get(), &CLSID_VcacheC, 3, nullptr, 0x1000, 2, nullptr), S_OK);
    // Set on the live effect, not in the script, whose level is 0.0. A loaded record that shows
    // 2.5 can therefore only have it from the saved state.
    vfxfake::EffectOf(rec.r)->level = 2.5;
    SetName(rec.get(), u"Blur");
    // hostField and paramTime get values that are easy to recognise: both are written to the
    // header, yet a loaded record has them at 0.
    rec->hostField = 0xABCD;
    rec->paramTime = 0x1122334455667788LL;
    ASSERT_EQ(AddLevel(rec.get(), 0, 1.0, 2, 0x7), S_OK);
    ASSERT_EQ(AddLevel(rec.get(), 100, 4.0, 0, 0), S_OK);
  }
  Bytes Persisted(Record& rec) {
    IStream* s = StreamOf({});
    // EXPECT, because gtest's ASSERT macros return without a value and so don't compile in a
    // function that returns one.
    EXPECT_EQ(rec->Persist(s, 0), S_OK);
    Bytes b = BytesOf(s);
    s->Release();
    return b;
  }
};

TEST_F(VideoFilterCache, InitTakesFlagsFromCapabilities) {
  struct Row {
    bool info;
    DWORD caps, type, given, flags;
  };
  // Some flags report a missing capability: 0x2 is set when caps lack 0x40, and 0x8 when they lack
  // 0x80. So caps 0x0C0 turn a given 0x2 | 0x8 into 0, while caps 0 give both. 0x200 follows 0x800
  // directly. Bits outside the computed ones, such as 0x1000, pass through as given.
  const Row rows[] = {
      {true, 0x800, 11, 0x3C | 0x1000, 0x200 | 0x2 | 0x8 | 0x1000},  // 0x4, 0x10, 0x20, 0x100 cleared
      {true, 0xFC1, 11, 0, 0x4 | 0x10 | 0x20 | 0x100 | 0x200},
      {true, 0x0C0, 11, 0x2 | 0x8, 0},
      {true, 0, 3, 0, 0x2 | 0x4 | 0x8},  // 0x4 always for types other than 11
      {true, 0, 11, 0, 0x2 | 0x8},
      {false, 0, 11, 0x1 | 0x8, 0x1 | 0x2 | 0x4 | 0x8},  // no capability interface: 0x2 and 0x4 added
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "caps " << r.caps << " type " << r.type);
    // Replaced before Init, so that the effect made for this row answers with the row's
    // capabilities.
    classC.script = Full(0.0, r.caps);
    classC.script.effectInfo = r.info;
    Record rec;
    EXPECT_EQ(QkVideoFilterCache_Init(rec.get(), &CLSID_VcacheC, r.type, nullptr, r.given, 1, nullptr), S_OK);
    EXPECT_EQ(rec->flags, r.flags);
    EXPECT_EQ(rec->type, r.type);
    EXPECT_TRUE(IsEqualCLSID(rec->clsid, CLSID_VcacheC));
  }
  // The capability call's failure is the answer; the flags are set all the same.
  classC.script = Full(0.0, 0x840);
  classC.script.capsResult = E_FAIL;
  Record failed;
  EXPECT_EQ(QkVideoFilterCache_Init(failed.get(), &CLSID_VcacheC, 11, nullptr, 0, 1, nullptr), E_FAIL);
  // Caps 0x840 contain 0x800, giving 0x200, and lack 0x80, giving 0x8; 0x40 is present, so 0x2
  // stays off.
  EXPECT_EQ(failed->flags, 0x200u | 0x8u);
  // A failing Init can still leave an effect in the record, so a failure code does not mean there
  // is nothing to release.
  EXPECT_NE(failed->effect, nullptr);
}

TEST_F(VideoFilterCache, InitMakesTheEffectAndItsLinks) {
  int host = 0;
  IUnknown* hostObject = reinterpret_cast<IUnknown*>(&host);  // only passed on
  Record a, b;
  // Cleared so that the host found in the log comes from the Init below.
  vfxfake::TheLog().Clear();
  ASSERT_EQ(QkVideoFilterCache_Init(a.get(), &CLSID_VcacheC, 1, nullptr, 0, 0, hostObject), S_OK);
  EXPECT_EQ(vfxfake::TheLog().host, hostObject);
  ASSERT_EQ(QkVideoFilterCache_Init(b.get(), &CLSID_VcacheD, 1, nullptr, 0, 7, hostObject), S_OK);
  EXPECT_EQ(a->count, 1u);  // at least 1
  EXPECT_EQ(b->count, 7u);
  // Each Init takes the next instance number, so this holds only while no other record is
  // initialised between a and b.
  EXPECT_EQ(b->instance, a->instance + 1);
  EXPECT_NE(a->keyTarget, nullptr);
  EXPECT_EQ(b->keyTarget, nullptr);
  EXPECT_EQ(b->reserved, nullptr);
  // The effect's site is a host transform factory.
  void* site = nullptr;
  ASSERT_EQ(vfxfake::EffectOf(a.r)->GetSite(IID_IDXTransformFactory, &site), S_OK);
  // GetSite hands out a reference of its own, which must be given back.
  static_cast<IUnknown*>(site)->Release();

  // A given factory is used.
  IDXTransformFactory* factory = nullptr;
  ASSERT_EQ(QkVideoPlugin_CreateInstance(&factory), S_OK);
  Record c;
  ASSERT_EQ(QkVideoFilterCache_Init(c.get(), &CLSID_VcacheC, 1, factory, 0, 1, nullptr), S_OK);
  EXPECT_EQ(vfxfake::EffectOf(c.r)->site, static_cast<IUnknown*>(factory));
  factory->Release();

  // No effect: its creation's failure.
  Record none;
  EXPECT_EQ(QkVideoFilterCache_Init(none.get(), &CLSID_VcacheA, 1, nullptr, 0, 1, nullptr), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(none->effect, nullptr);
  IUnknown* fx = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(QkVideoPlugin_CreateTransform(&fx, nullptr, nullptr), E_POINTER);
}

TEST_F(VideoFilterCache, CookiesCountFrom16) {
  // The new cookie is one above the larger of 16 and the highest cookie in the list. No list, an
  // empty one and a list holding only 5 all give 17; with 20 in it the answer is 21.
  EXPECT_EQ(QkVideoFilterCache_CreateNewCookie(nullptr), 17u);
  tQKLIST* list = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&list, sizeof(void*), -1, -1, QKLIST_ANYTHREAD), S_OK);
  EXPECT_EQ(QkVideoFilterCache_CreateNewCookie(list), 17u);
  tQKVIDEOFILTERCACHE r1 = {}, r2 = {};
  r1.cookie = 5;
  tQKVIDEOFILTERCACHE* p1 = &r1;
  // The list's elements are pointers, so the address of the pointer is passed. The records stay on
  // the stack, and destroying the list leaves them alone.
  ASSERT_EQ(QkList_InsertList(list, -1, &p1, 1), S_OK);
  EXPECT_EQ(QkVideoFilterCache_CreateNewCookie(list), 17u);
  r2.cookie = 20;
  tQKVIDEOFILTERCACHE* p2 = &r2;
  // Inserted in front of the 5: looking only at the last record would give 17 again, so the whole
  // list has to be searched.
  ASSERT_EQ(QkList_InsertList(list, 0, &p2, 1), S_OK);
  EXPECT_EQ(QkVideoFilterCache_CreateNewCookie(list), 21u);
  QkList_Destroy(list);
}

// A property page that counts how it is taken down.
struct CountingPage final : IPropertyPage, IPropertyPageSite {
  int deactivated = 0, clearedObjects = 0, released = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  // Only counts, because the page lives on the test's stack. This one override serves both base
  // interfaces, so releasing the page and releasing the site add to the same counter.
  ULONG STDMETHODCALLTYPE Release() override { return ULONG(++released); }
  HRESULT STDMETHODCALLTYPE SetPageSite(IPropertyPageSite*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Activate(HWND, LPCRECT, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Deactivate() override {
    ++deactivated;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPageInfo(PROPPAGEINFO*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetObjects(ULONG n, IUnknown** objects) override {
    // Only the call with no objects and a null array counts, which is how a property page is told
    // to drop its objects.
    if (n == 0 && objects == nullptr) ++clearedObjects;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Show(UINT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Move(LPCRECT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE IsPageDirty() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Apply() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Help(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE OnStatusChange(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetLocaleID(LCID*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
};

TEST_F(VideoFilterCache, UnInitReleasesTheViewAndEverything) {
  CountingPage page;
  Record rec;
  MakeRecord(rec);
  tQKVFXVIEW& v = rec->view;
  v.pages.cElems = 1;
  // The page list and the two strings come from the COM task allocator, as COM expects for memory
  // that the holder of these structures frees.
  v.pages.pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  v.pageInfo.pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(8));
  v.pageInfo.pszHelpFile = static_cast<LPOLESTR>(CoTaskMemAlloc(8));
  v.page = &page;
  v.site = &page;
  v.shown = 1;
  v.effect = rec->effect;
  QkVideoFilterCache_UnInit(rec.get());
  EXPECT_EQ(page.deactivated, 1);
  EXPECT_EQ(page.clearedObjects, 1);
  EXPECT_EQ(page.released, 2);  // the page and the site
  const tQKVIDEOFILTERCACHE zero = {};
  // Compares every byte, padding included, so UnInit has to clear the whole record and not just
  // its pointers. That is also what makes the second call harmless.
  EXPECT_EQ(std::memcmp(&rec.r, &zero, sizeof zero), 0);
  QkVideoFilterCache_UnInit(rec.get());  // once more: nothing left to release
  QkVideoFilterCache_UnInitView(nullptr);
}

TEST_F(VideoFilterCache, GoldenHeader) {
  Record rec;
  MakeRecord(rec);
  const Bytes b = Persisted(rec);
  Bytes golden;
  // The header's size counts itself: 4 for this field, 16 for the class id, 12 for state size, key
  // count and hostField, 8 for paramTime and 16 for type, flags, count and name size, 56 in all.
  Put<DWORD>(golden, 56);
  Put(golden, CLSID_VcacheC);
  Put<DWORD>(golden, 12);  // the fake effect's state: tag and level
  Put<DWORD>(golden, 2);   // keyframes
  Put<DWORD>(golden, 0xABCD);
  Put<LONGLONG>(golden, 0x1122334455667788LL);
  Put<DWORD>(golden, 3);
  Put<DWORD>(golden, rec->flags);
  Put<DWORD>(golden, 2);
  Put<DWORD>(golden, 10);  // "Blur" and its 0
  for (char16_t c : std::u16string(u"Blur")) Put(golden, c);
  Put<char16_t>(golden, 0);
  // The state follows the name: a 4 byte tag and an 8 byte double make the 12 bytes announced
  // above. The keyframes therefore start at 56 + 10 + 12 = 78.
  golden.insert(golden.end(), {'L', 'V', 'L', '1'});
  Put(golden, 2.5);
  // Must stop the test here if the record is too short, as the ranges below would run past its
  // end.
  ASSERT_GE(b.size(), golden.size());
  EXPECT_EQ(Bytes(b.begin(), b.begin() + golden.size()), golden);
  // Then the keyframes, in their own form.
  IStream* keys = StreamOf({});
  ASSERT_EQ(QkVideoKeyframe_Persist(keys, rec->keyframes, 0, 2), S_OK);
  EXPECT_EQ(Bytes(b.begin() + golden.size(), b.end()), BytesOf(keys));
  keys->Release();

  // A write that fails is the answer wherever it fails.
  for (ULONG limit : {0u, 56u, 60u, 70u, 90u}) {
    // The limits fall in different parts of the record: 0 stops the header, 56 the name at its
    // start, 60 within it, 70 the state, which spans 66 to 78, and 90 the keyframes.
    LimitedStream limited(limit);
    EXPECT_EQ(rec->Persist(&limited, 0), STG_E_MEDIUMFULL) << limit;
  }
  // An effect without a saved state, and a name that fills the record.
  Record bare;
  ASSERT_EQ(QkVideoFilterCache_Init(bare.get(), &CLSID_VcacheD, 0, nullptr, 0, 1, nullptr), S_OK);
  // Fills all 260 characters, leaving no terminator. The record still writes 520 bytes, with the
  // last character, at offset 518 of the name, saved as 0.
  for (WCHAR& c : bare->name) c = u'x';
  const Bytes bb = Persisted(bare);
  EXPECT_EQ(At<DWORD>(bb, 20), 0u);
  EXPECT_EQ(At<DWORD>(bb, 52), 520u);
  ASSERT_EQ(bb.size(), 56u + 520u);
  EXPECT_EQ(At<char16_t>(bb, 56 + 518), 0);
}

TEST_F(VideoFilterCache, RoundTripThroughAStream) {
  Record rec;
  MakeRecord(rec);
  Record second;
  // Type 11 does not bring flag 0x4 by itself, so the 0x6 expected after loading comes from the
  // missing capability interface.
  ASSERT_EQ(QkVideoFilterCache_Init(second.get(), &CLSID_VcacheD, 11, nullptr, 0x4000, 1, nullptr), S_OK);
  SetName(second.get(), u"Second");
  Bytes all = Persisted(rec);
  const size_t firstSize = all.size();
  const Bytes more = Persisted(second);
  all.insert(all.end(), more.begin(), more.end());

  IStream* s = StreamOf(all);
  CacheList cache;
  int host = 0;
  IUnknown* hostObject = reinterpret_cast<IUnknown*>(&host);
  // Starts as a different class, so the check below shows that Create wrote the id.
  CLSID id = CLSID_VcacheA;
  vfxfake::TheLog().Clear();
  ASSERT_EQ(tQKVIDEOFILTERCACHE::Create(s, 0, &cache.list, nullptr, 0, &id, hostObject), S_OK);
  // Create reads exactly one record and leaves the stream at the next, which lets a caller load
  // several in a row.
  EXPECT_EQ(PositionOf(s), firstSize);
  EXPECT_TRUE(IsEqualCLSID(id, CLSID_VcacheC));
  EXPECT_EQ(vfxfake::TheLog().host, hostObject);
  ASSERT_EQ(tQKVIDEOFILTERCACHE::Create(s, 0, &cache.list, nullptr, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(PositionOf(s), all.size());
  ASSERT_EQ(cache.size(), 2);

  const tQKVIDEOFILTERCACHE& a = *cache[0];
  EXPECT_TRUE(IsEqualCLSID(a.clsid, CLSID_VcacheC));
  EXPECT_EQ(std::u16string(a.name), u"Blur");
  EXPECT_EQ(a.type, 3u);
  EXPECT_EQ(a.flags, rec->flags);
  EXPECT_EQ(a.count, 2u);
  // Cookies are not part of the stream: each loaded record gets a new one from the list it joins,
  // 17 and then 18.
  EXPECT_EQ(a.cookie, 17u);
  EXPECT_EQ(a.hostField, 0u);  // not restored
  EXPECT_EQ(a.paramTime, 0);
  EXPECT_EQ(vfxfake::EffectOf(a)->level, 2.5);  // the effect's saved state
  ASSERT_NE(a.keyframes, nullptr);
  ASSERT_EQ(a.keyframes->itemCount, 2);
  for (INT i = 0; i < 2; ++i) {
    const tQKVIDEOKEYFRAME &want = KeyAt(rec.r, i), &got = KeyAt(a, i);
    EXPECT_EQ(got.time, want.time);
    EXPECT_EQ(got.type, want.type);
    // Key flags 0x2 and 0x4 do not survive loading: a key with 0x7 comes back with 0x1.
    EXPECT_EQ(got.flags, want.flags & ~0x6u);
    EXPECT_EQ(LevelOf(got), LevelOf(want));
  }
  const tQKVIDEOFILTERCACHE& b = *cache[1];
  EXPECT_TRUE(IsEqualCLSID(b.clsid, CLSID_VcacheD));
  EXPECT_EQ(std::u16string(b.name), u"Second");
  EXPECT_EQ(b.flags, 0x4000u | 0x6u);
  EXPECT_EQ(b.cookie, 18u);
  // Without saved keyframes the list is not made at all, so readers must expect null rather than
  // an empty list.
  EXPECT_EQ(b.keyframes, nullptr);
  s->Release();
}

TEST_F(VideoFilterCache, ClassIdsAreTranslated) {
  Record rec;
  MakeRecord(rec);
  // Changes only the id in the record. The effect is still one of class C and writes C's state,
  // which a translated record can then load.
  rec->clsid = CLSID_VcacheA;  // saved by an effect class that is gone
  Bytes all = Persisted(rec);
  const size_t one = all.size();
  all.insert(all.end(), all.begin(), all.end());
  struct Row {
    const char* what;
    std::vector<tQKGUIDTRANSLATIONTABLE> table;
    HRESULT result;
    CLSID loaded;
  };
  // Each round looks for the first entry matching the current id and starts again with its target.
  // In the first row A matches the second entry and becomes B, then B matches the first and
  // becomes C, so the order of the entries does not matter. In the cycle an even number of rounds
  // ends where it began, at A.
  const Row rows[] = {
      {"A to B to C", {{CLSID_VcacheB, CLSID_VcacheC}, {CLSID_VcacheA, CLSID_VcacheB}}, S_OK, CLSID_VcacheC},
      {"first match", {{CLSID_VcacheA, CLSID_VcacheD}, {CLSID_VcacheA, CLSID_VcacheB}}, S_OK, CLSID_VcacheD},
      // A cycle gives up after 100 rounds, back at A, whose class is gone.
      {"cycle", {{CLSID_VcacheA, CLSID_VcacheB}, {CLSID_VcacheB, CLSID_VcacheA}}, REGDB_E_CLASSNOTREG, CLSID_VcacheA},
      {"no table", {}, REGDB_E_CLASSNOTREG, CLSID_VcacheA},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    IStream* s = StreamOf(all);
    CacheList cache;
    CLSID id = {};
    EXPECT_EQ(tQKVIDEOFILTERCACHE::Create(s, 0, &cache.list, r.table.empty() ? nullptr : r.table.data(),
                                          INT(r.table.size()), &id, nullptr),
              r.result);
    // The id is reported after translation and also when the class can't be created, so the caller
    // can tell which effect is absent.
    EXPECT_TRUE(IsEqualCLSID(id, r.loaded));
    // Loaded or not, the stream stands at the next record.
    EXPECT_EQ(PositionOf(s), one);
    EXPECT_EQ(cache.size(), r.result == S_OK ? 1 : 0);
    if (r.result == S_OK) { EXPECT_TRUE(IsEqualCLSID(cache[0]->clsid, r.loaded)); }
    s->Release();
  }
}

// Builds a record stream by hand: the header fields, the name bytes and what follows.
Bytes HandRecord(const CLSID& id, DWORD headerSize, DWORD stateSize, DWORD keyCount, DWORD nameSize,
                 const Bytes& rest) {
  Bytes b;
  Put(b, headerSize);
  Put(b, id);
  Put(b, stateSize);
  Put(b, keyCount);
  Put<DWORD>(b, 0);
  Put<LONGLONG>(b, 0);
  Put<DWORD>(b, 1);
  Put<DWORD>(b, 0);
  Put<DWORD>(b, 1);
  Put(b, nameSize);
  // Makes the header as long as it claims: 64 adds 8 zero bytes, and 1 << 20 really supplies that
  // many, so its refusal is not for lack of data. A claim of 2 keeps the 4 bytes of the size field
  // itself.
  b.resize(std::max<size_t>(headerSize, 4), 0);
  // Appended without comparing it to the sizes declared above; a mismatch between the two is how
  // most of the damaged rows are made.
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

Bytes KeyRecord(LONGLONG time, double level) {
  Bytes b;
  // The key's header is 28 bytes including this field; the 8 written last in it is the size of the
  // level that follows, so a key takes 36 bytes.
  Put<DWORD>(b, 28);
  Put(b, time);
  Put<DWORD>(b, 0);
  Put<FLOAT>(b, 0.0f);
  Put<DWORD>(b, 0);
  Put<DWORD>(b, 8);
  Put(b, level);
  return b;
}

TEST_F(VideoFilterCache, DamagedRecordsAreRefused) {
  // Every cut of a whole record is refused, adds nothing and leaks nothing.
  Record rec;
  MakeRecord(rec);
  const Bytes whole = Persisted(rec);
  // Runs from an empty stream to one that lacks only its last byte; the full length is left out
  // because it loads.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    IStream* s = StreamOf(Bytes(whole.begin(), whole.begin() + cut));
    CacheList cache;
    EXPECT_EQ(tQKVIDEOFILTERCACHE::Create(s, 0, &cache.list, nullptr, 0, nullptr, nullptr), QK_E_FILEREAD);
    EXPECT_EQ(cache.size(), 0);
    s->Release();
  }

  Bytes name(600, 0);
  // Writes the low byte of each UTF-16 character, the high bytes being 0 already. That gives 299
  // letters and a terminator, 40 more letters than the record can hold.
  for (size_t i = 0; i + 1 < name.size(); i += 2) name[i] = 'n';
  name[598] = 0;
  Bytes twoKeys = KeyRecord(10, 1.0);
  const Bytes k2 = KeyRecord(20, 2.0);
  twoKeys.insert(twoKeys.end(), k2.begin(), k2.end());
  // What follows the 64 byte header: the 4 byte name "a" with its 0, then both keys.
  Bytes longerHeader = {'a', 0, 0, 0};
  longerHeader.insert(longerHeader.end(), twoKeys.begin(), twoKeys.end());
  struct Row {
    const char* what;
    Bytes stream;
    HRESULT result;
    const char16_t* name;
    INT keys;
  };
  // Class D can't take keyframes, so its row checks that keys which are merely skipped must still
  // be there. The last two rows have the same bytes, 28 and 0, where the name belongs: with a key
  // count of 2 they are taken as the start of the first key and the name is empty, with a count of
  // 0 they are a name of one character.
  const Row rows[] = {
      {"header size below 4", HandRecord(CLSID_VcacheC, 2, 0, 0, 2, {}), QK_E_FILEREAD, nullptr, 0},
      {"absurd header size", HandRecord(CLSID_VcacheC, 1u << 20, 0, 0, 2, {}), QK_E_FILEREAD, nullptr, 0},
      {"absurd keyframe count", HandRecord(CLSID_VcacheC, 56, 0, 0x80000000u, 2, {0, 0}), QK_E_FILEREAD, nullptr, 0},
      {"state beyond the end", HandRecord(CLSID_VcacheC, 56, 0xFFFFFF00u, 0, 2, {0, 0, 1}), QK_E_FILEREAD, nullptr,
       0},
      {"name beyond the end", HandRecord(CLSID_VcacheC, 56, 0, 0, 0x7FFFFFFFu, {'a', 0}), QK_E_FILEREAD, nullptr, 0},
      {"keyframes beyond the end", HandRecord(CLSID_VcacheC, 56, 0, 3, 2, {0, 0}), QK_E_FILEREAD, nullptr, 0},
      {"keyframes skipped beyond the end", HandRecord(CLSID_VcacheD, 56, 0, 3, 2, {0, 0}), QK_E_FILEREAD, nullptr,
       0},
      // A longer header's extra bytes are passed over; a long name is cut to the record's.
      {"longer header", HandRecord(CLSID_VcacheC, 64, 0, 2, 4, longerHeader), S_OK, u"a", 2},
      {"long name", HandRecord(CLSID_VcacheC, 56, 0, 0, 600, name), S_OK, nullptr, 0},
      // Old records with an empty name wrote its size but not its 0: the two bytes read as the
      // name are the first keyframe's header size.
      {"empty name without its bytes", HandRecord(CLSID_VcacheC, 56, 0, 2, 2, twoKeys), S_OK, u"", 2},
      {"name of character 28 without keyframes", HandRecord(CLSID_VcacheC, 56, 0, 0, 2, {28, 0}), S_OK, u"\x1c",
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    IStream* s = StreamOf(r.stream);
    CacheList cache;
    EXPECT_EQ(tQKVIDEOFILTERCACHE::Create(s, 0, &cache.list, nullptr, 0, nullptr, nullptr), r.result);
    // ASSERT, since the code below reads the first record of the list.
    ASSERT_EQ(cache.size(), r.result == S_OK ? 1 : 0);
    if (r.result != S_OK) {
      s->Release();
      continue;
    }
    // A loaded record uses up its stream exactly, including the part of a long name that was cut
    // off.
    EXPECT_EQ(PositionOf(s), r.stream.size());
    const tQKVIDEOFILTERCACHE& got = *cache[0];
    if (r.name) {
      EXPECT_EQ(std::u16string(got.name), r.name);
    } else {
      // A null name in a row that loads stands for the long name, cut to 259 letters.
      EXPECT_EQ(std::u16string(got.name), std::u16string(259, u'n'));
    }
    EXPECT_EQ(got.keyframes ? got.keyframes->itemCount : 0, r.keys);
    // The second key's level comes out right only if both keys were read from the correct offset;
    // starting two bytes off would garble it.
    if (r.keys == 2) { EXPECT_EQ(LevelOf(KeyAt(got, 1)), 2.0); }
    s->Release();
  }
}

}  // namespace
