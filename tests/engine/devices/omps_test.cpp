// The MIDI plug-in host with the test plug-in libraries: folder scan and its load checks,
// registry registrations, clients and connections, events through the plug-ins, property
// pages, connection points and the service objects' mapping onto the client.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/devices/qkmpqueue.h"
#include "engine/devices/qkompshost.h"

namespace {

namespace fs = std::filesystem;

// Widens each byte to one UTF-16 unit without decoding it, so the result is right for ASCII text
// alone; the temporary and plug-in paths passed through here have to be ASCII.
std::u16string OmpsWide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Keeps the low byte of each unit, enough for the ASCII names compared here. A null pointer gives
// an empty string, so a missing title fails an expectation instead of crashing the run.
std::string OmpsNarrow(const WCHAR* s) {
  std::string out;
  for (; s && *s; ++s) out += static_cast<char>(*s);
  return out;
}
// Searches the process's own memory map, so it tells whether a library is loaded right now without
// touching the loader. The match is by substring: tests that must prove a file was not loaded copy
// it under a name of its own, such as libopen_plug.so. An unreadable map also answers false.
bool OmpsMapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// These two ids must equal the class ids built into test libraries 1 and 2, because the tests use
// them to pick a library's registration and then read the counters of the library with that
// number.
QK_GUID(kPlug1, 0x5E1F0001, 0x1234, 0x4321, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);
QK_GUID(kPlug2, 0x5E1F0002, 0x1234, 0x4321, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);
QK_GUID(kClientPage, 0x7A000001, 0x1111, 0x2222, 0x80, 0, 0, 0, 0, 0, 0, 1);
QK_GUID(kOther, 0x7A000002, 0x1111, 0x2222, 0x80, 0, 0, 0, 0, 0, 0, 2);

// Calls a test plug-in library has seen: connects, disconnects, processes, notifies.
std::vector<int> PlugCounts(int id) {
  const std::string path = std::string(QK_TESTPLUG_DIR) + "/libqk_testplug_" + std::to_string(id) + ".so";
  // RTLD_NOLOAD yields a handle only if the library is already resident, so asking for the counts
  // never loads it and can't disturb the load checks. The handle still counts as a reference,
  // which dlclose gives back below.
  void* h = dlopen(fs::canonical(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
  // An empty vector means the library isn't loaded. Callers index the result at once, so they must
  // scan the folder first.
  if (!h) return {};
  auto fn = reinterpret_cast<void (*)(int*, DWORD*)>(dlsym(h, "TestPlug_Counts"));
  // The callee writes four ints through a bare pointer, so this size has to match it. The counters
  // live in the library and can carry over from earlier work in the process; tests take a snapshot
  // first and compare differences.
  std::vector<int> c(4);
  DWORD lcid = 0;
  fn(c.data(), &lcid);
  dlclose(h);
  return c;
}

// ---- the application's side -----------------------------------------------------------------------------
class OmpsClient final : public IOMPSClient {
 public:
  // Not owned: the records belong to the test and must stay alive while the client is attached,
  // since GetRegistration hands out these very pointers.
  std::vector<_ompsreginfo*> regs;
  HRESULT attachAnswer = S_OK;
  int attaches = 0, detaches = 0, pagesAsked = 0;
  // Position of the last recorded method, counted through the class from 0 with the three IUnknown
  // methods first: Reserved3 is 3, Attach is 9 and EventList0 is 12. Methods that don't call
  // Record leave it unchanged.
  int slot = 0;
  ULONG_PTR args[5] = {};
  // Written by GetParam and SetParam alone; calls that arrive by another method leave the previous
  // values standing.
  GUID id{};
  DWORD size = 0;

  // Answers kOther as well, an id the host has no interface for, so that a test can see the host
  // pass an unknown query on to its client.
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IOMPSClient && riid != kOther) return E_NOINTERFACE;
    *out = static_cast<IOMPSClient*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Never deletes, because the tests keep clients on the stack. The count starts at one, so
  // reading one again after a detach proves that the host gave back every reference it took.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(Reserved3)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved4)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved5)() override { return E_NOTIMPL; }
  STDMETHOD(GetRegistration)(DWORD index, _ompsreginfo** reg) override {
    // S_FALSE marks the end of the registrations, so the host can walk the indexes up from 0
    // without knowing the count.
    if (index >= regs.size()) return S_FALSE;
    *reg = regs[index];
    return S_OK;
  }
  STDMETHOD(Reserved7)() override { return E_NOTIMPL; }
  STDMETHOD(Reserved8)() override { return E_NOTIMPL; }
  STDMETHOD(Attach)(IOMPSHost*) override {
    ++attaches;
    return attachAnswer;
  }
  STDMETHOD(Detach)(IOMPSHost*) override {
    ++detaches;
    return S_OK;
  }
  STDMETHOD(GetPages)(CAUUID* pages) override {
    ++pagesAsked;
    pages->cElems = 1;
    // The array comes from the task allocator because, by the CAUUID convention, the receiver
    // frees it.
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    pages->pElems[0] = kClientPage;
    return S_OK;
  }
// Returns the slot number as the result. Small positive values are success codes, so a test learns
// from one return value both which client method was reached and that the host passed the result
// back unaltered.
#define OMPS_PASS(name, n)                                                                          \
  STDMETHOD(name)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e) override {       \
    Record(n, a, b, c, d, e);                                                                       \
    return n;                                                                                       \
  }
  OMPS_PASS(EventList0, 12) OMPS_PASS(EventList1, 13) OMPS_PASS(EventList2, 14) OMPS_PASS(EventList3, 15)
  OMPS_PASS(EventList4, 16) OMPS_PASS(EventList5, 17) OMPS_PASS(EventList6, 18) OMPS_PASS(EventList7, 19)
  OMPS_PASS(EventList8, 20) OMPS_PASS(EventList9, 21) OMPS_PASS(EventList10, 22) OMPS_PASS(EventList11, 23)
  OMPS_PASS(EventList12, 24) OMPS_PASS(EventList13, 25)
  STDMETHOD(GetInfoString)(LPWSTR buffer, DWORD chars, void* argument) override {
    // The character count lands in args[0] and the argument pointer in args[1]; the buffer itself
    // isn't recorded. A test reads args[0] to learn how large a buffer the host provided.
    Record(26, chars, reinterpret_cast<ULONG_PTR>(argument));
    for (int i = 0; i < 3; ++i) buffer[i] = static_cast<WCHAR>(u'a' + i);
    buffer[3] = 0;
    return S_OK;
  }
  // Succeeds while GetSecondString fails, which puts the host in the half-finished case: one
  // string is already fetched when the pair as a whole can't be delivered.
  STDMETHOD(GetFirstString)(LPWSTR buffer, DWORD chars) override {
    Record(27, chars);
    buffer[0] = u'x', buffer[1] = 0;
    return S_OK;
  }
  STDMETHOD(GetSecondString)(LPWSTR, DWORD) override {
    Record(28);
    return E_FAIL;
  }
  // Record returns void, so the comma expression runs it first and then yields the slot number.
  // The pointer argument is left out of the record here and in the fixed-size methods that follow.
  STDMETHOD(GetParamD0)(ULONG_PTR a, ULONG_PTR b, void*) override { return Record(29, a, b), 29; }
  STDMETHOD(SetParamD0)(ULONG_PTR a, void*) override { return Record(30, a), 30; }
  STDMETHOD(GetParamD1)(ULONG_PTR a, void*) override { return Record(31, a), 31; }
  STDMETHOD(SetParamD1)(ULONG_PTR a, void*) override { return Record(32, a), 32; }
  STDMETHOD(GetParamD2)(ULONG_PTR a, void*) override { return Record(33, a), 33; }
  STDMETHOD(SetParamD2)(ULONG_PTR a, void*) override { return Record(34, a), 34; }
  STDMETHOD(GetParamD5)(void*) override { return Record(35), 35; }
  STDMETHOD(SetParamD5)(void*) override { return Record(36), 36; }
  STDMETHOD(GetParamD6)(void*) override { return Record(37), 37; }
  STDMETHOD(SetParamD6)(void*) override { return Record(38), 38; }
  STDMETHOD(GetParamD7)(void*) override { return Record(39), 39; }
  STDMETHOD(SetParamD7)(void*) override { return Record(40), 40; }
  STDMETHOD(GetParamD9)(void*) override { return Record(41), 41; }
  STDMETHOD(GetParam)(REFGUID pid, ULONG_PTR a, ULONG_PTR b, DWORD n, void* buffer) override {
    // The id and the size have fields of their own, so args holds just the integer arguments
    // followed by the buffer: for GetParam that puts the buffer in args[2], for SetParam in
    // args[1].
    id = pid, size = n;
    return Record(42, a, b, reinterpret_cast<ULONG_PTR>(buffer)), 42;
  }
  STDMETHOD(SetParam)(REFGUID pid, ULONG_PTR a, DWORD n, void* buffer) override {
    id = pid, size = n;
    return Record(43, a, reinterpret_cast<ULONG_PTR>(buffer)), 43;
  }
  OMPS_PASS(Time0, 44) OMPS_PASS(Time1, 45) OMPS_PASS(Time2, 46) OMPS_PASS(Time3, 47)
  OMPS_PASS(Service0, 48)
  STDMETHOD(GetServiceString)(ULONG_PTR a, ULONG_PTR b, LPWSTR buffer, DWORD chars) override {
    Record(49, a, b, chars);
    buffer[0] = u'n', buffer[1] = u'e', buffer[2] = u'w', buffer[3] = 0;
    return S_OK;
  }
  OMPS_PASS(Service2, 50) OMPS_PASS(AsyncOutput, 51)
#undef OMPS_PASS

  int refs = 1;

 private:
  // Unused arguments default to zero and all five entries are rewritten, so a value seen in args
  // always belongs to the latest recorded call.
  void Record(int n, ULONG_PTR a = 0, ULONG_PTR b = 0, ULONG_PTR c = 0, ULONG_PTR d = 0, ULONG_PTR e = 0) {
    slot = n;
    args[0] = a, args[1] = b, args[2] = c, args[3] = d, args[4] = e;
  }
};

// A page for the client's own page class, served by a class object registered in the process.
class OmpsPage final : public QkMPUnknown<IPropertyPage> {
 public:
  STDMETHOD(SetPageSite)(IPropertyPageSite*) override { return S_OK; }
  STDMETHOD(Activate)(HWND, LPCRECT, BOOL) override { return S_OK; }
  STDMETHOD(Deactivate)() override { return S_OK; }
  STDMETHOD(GetPageInfo)(PROPPAGEINFO* info) override {
    // Eight bytes hold four units, and the title needs two: the letter and the terminator. The
    // other fields stay untouched, so a cb of 48 seen for this page in the test was put there by
    // the host.
    info->pszTitle = static_cast<LPWSTR>(CoTaskMemAlloc(8));
    info->pszTitle[0] = u'C', info->pszTitle[1] = 0;
    return S_OK;
  }
  STDMETHOD(SetObjects)(ULONG, IUnknown**) override { return S_OK; }
  STDMETHOD(Show)(UINT) override { return S_OK; }
  STDMETHOD(Move)(LPCRECT) override { return S_OK; }
  STDMETHOD(IsPageDirty)() override { return S_FALSE; }
  STDMETHOD(Apply)() override { return S_OK; }
  STDMETHOD(Help)(LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHOD(TranslateAccelerator)(MSG*) override { return S_FALSE; }
};

// The factory is a global that outlives its users, so it doesn't count references: AddRef and
// Release return constants and QueryInterface takes none.
class OmpsPageFactory final : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *out = this;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(CreateInstance)(IUnknown*, REFIID riid, void** out) override {
    auto* p = new OmpsPage;
    // Holds the page across QueryInterface, so that the caller's reference is in place before this
    // one is given back.
    p->AddRef();
    HRESULT hr = p->QueryInterface(riid, out);
    p->Release();
    return hr;
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};
OmpsPageFactory g_pageFactory;

// A plug-in made in the test (through a registration's creation function) that keeps what the
// host hands it in Connect.
IMPAsyncOutput* g_async = nullptr;
// Saves the host's asynchronous output object in g_async with a reference of its own. The object
// can then be called after the plug-in and even the host are gone, which the service object test
// relies on.
class OmpsLocalPlug final : public QkMPUnknown<IMPPlugIn> {
 public:
  STDMETHOD(Connect)(IOMPSHost*, IMPAsyncOutput* out, DWORD, DWORD, DWORD*) override {
    // The global owns one reference, so an earlier object is let go before the new one takes its
    // place; TearDown releases the last.
    if (g_async) g_async->Release();
    g_async = out;
    out->AddRef();
    return S_FALSE;  // a success other than S_OK: kept, not connected
  }
  STDMETHOD(Disconnect)() override { return S_OK; }
};
HRESULT OmpsMakeLocalPlug(IUnknown** out) {
  auto* p = new OmpsLocalPlug;
  return p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
}

// Lives on the test's stack like the client, so Release doesn't delete. The count starts at one,
// goes up when a connection point keeps the sink and must be back at one once it is unadvised.
class OmpsSink final : public IMPNotifySink {
 public:
  ULONG_PTR got = 0;
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IMPNotifySink) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(Notify)(ULONG_PTR value) override {
    got = value;
    return S_OK;
  }
  ULONG refs = 1;
};

// ---- fixture ------------------------------------------------------------------------------------------------
class OmpsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // mkdtemp needs the six X characters at the end and overwrites them in place with a unique
    // suffix, which is why it gets the string's writable buffer and dir_ is assigned only
    // afterwards.
    std::string pattern = "/tmp/qkomps_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // mkdtemp creates the folder with mode 0700; the tests need a known parent mode for the
    // folders they make and check beneath it.
    chmod(dir_.c_str(), 0755);
    // Has to come before the host and the registry calls, so that the keys a test writes land in
    // its temporary folder and go away with it in TearDown.
    setenv("QK_REGISTRY_DIR", dir_.c_str(), 1);
    // Links are resolved here because a test later compares this text with the front of the server
    // paths that the host reports.
    plugins_ = fs::canonical(QK_TESTPLUG_DIR).string();
    ASSERT_EQ(QkOMPS_CreateOMPSHost(&host_), S_OK);
  }
  void TearDown() override {
    if (host_) {
      // A count other than zero means a test or the host itself still holds a reference. The
      // service object test releases the host on its own and sets host_ to null, hence the
      // condition above.
      EXPECT_EQ(host_->Release(), 0u);
    }
    if (g_async) g_async->Release();
    g_async = nullptr;
    // The class tables and the plug-in folder are settings of the process, not of a host; left in
    // place they would change the results of the tests that run next.
    QkOMPS_SetClassTables(nullptr);
    QkOMPS_SetPlugInFolder(nullptr);
    unsetenv("QK_REGISTRY_DIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    CoUninitialize();
  }
  // The registration of a scanned library by its class id.
  _ompsreginfo Library(REFCLSID clsid) {
    // Needs an earlier folder scan, and must run before the test attaches its own client, because
    // the helper attaches a temporary one and then sets the client to null. With no match it
    // returns an all-zero record.
    QKOMPSLISTS lists{};
    lists.group = 1;
    OmpsClient c;
    host_->SetClient(&c, 0);
    EXPECT_EQ(host_->BuildPlugInLists(&lists, 0, 0), S_OK);
    host_->SetClient(nullptr, 0);
    _ompsreginfo found{};
    for (INT i = 0; lists.all && i < lists.all->itemCount; ++i)
      if (reinterpret_cast<_ompsreginfo*>(lists.all->items)[i].clsid == clsid)
        found = reinterpret_cast<_ompsreginfo*>(lists.all->items)[i];
    // The match was copied by value above, so the lists can go now without leaving the caller a
    // pointer into them.
    QkList_Destroy(lists.all);
    QkList_Destroy(lists.client);
    return found;
  }
  void SetDword(HKEY root, const std::u16string& key, const char16_t* name, DWORD v) {
    HKEY k = nullptr;
    // A failed ASSERT inside a helper leaves just the helper; the calling test goes on, already
    // marked as failed.
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    RegCloseKey(k);
  }
  void SetText(HKEY root, const std::u16string& key, const char16_t* name, const std::u16string& v) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    // The registry counts bytes and includes the terminator: the 12 characters of "Reg 11110000"
    // are stored as (12 + 1) * 2 = 26 bytes.
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>((v.size() + 1) * 2));
    RegCloseKey(k);
  }
  // A registry plug-in: HKLM entry and class key with a server path.
  void Register(REFCLSID clsid, DWORD type, const std::string& server, DWORD extype = 0) {
    WCHAR text[40];
    // The text form takes 38 characters with its braces plus a terminator, 39 in all, so 40 units
    // are enough.
    StringFromGUID2(clsid, text, 40);
    const std::u16string id(text);
    SetDword(HKEY_LOCAL_MACHINE, u"Software\\MIDI Plugins\\" + id, u"Type", type);
    if (extype) SetDword(HKEY_LOCAL_MACHINE, u"Software\\MIDI Plugins\\" + id, u"ExType", extype);
    // Position 0 is the opening brace, so the eight characters from position 1 are the first field
    // of the id: kRegA gets the name "Reg 11110000".
    SetText(HKEY_CLASSES_ROOT, u"CLSID\\" + id, nullptr, u"Reg " + id.substr(1, 8));
    SetText(HKEY_CLASSES_ROOT, u"CLSID\\" + id + u"\\InprocServer32", nullptr, OmpsWide(server));
  }

  std::string dir_, plugins_;
  IOMPSHost* host_ = nullptr;
};

TEST_F(OmpsHostTest, NewHostConnectionPointsAndQueries) {
  EXPECT_EQ(host_->GetPlugInCount(), 0u);
  // Both outputs start with values that are neither null nor zero, so the checks show that an
  // index past the end clears them rather than leaving them alone.
  IUnknown* unk = reinterpret_cast<IUnknown*>(1);
  CLSID clsid = kPlug1;
  EXPECT_EQ(host_->GetPlugIn(0, &unk, &clsid), S_FALSE);
  EXPECT_EQ(unk, nullptr);
  EXPECT_EQ(clsid, GUID_NULL);
  host_->SetUserValue(77);
  EXPECT_EQ(host_->GetUserValue(), 77u);

  EXPECT_EQ(host_->FireNotifySink(5), S_FALSE);
  IConnectionPoint *cp = nullptr, *again = nullptr;
  ASSERT_EQ(host_->FindConnectionPoint(IID_IMPNotifySink, &cp), S_OK);
  ASSERT_EQ(host_->FindConnectionPoint(IID_IMPNotifySink, &again), S_OK);
  EXPECT_EQ(cp, again);
  again->Release();
  OmpsSink a, b;
  DWORD ca = 0, cb = 0;
  ASSERT_EQ(cp->Advise(&a, &ca), S_OK);
  ASSERT_EQ(cp->Advise(&b, &cb), S_OK);
  EXPECT_EQ(ca, 4096u);
  EXPECT_EQ(cb, 4097u);
  // The failing call is handed ca too, so the Unadvise calls below use the literal cookies instead
  // of relying on that variable still being 4096.
  EXPECT_EQ(cp->Advise(host_, &ca), E_NOINTERFACE);  // not a sink
  EXPECT_EQ(host_->FireNotifySink(42), S_OK);
  EXPECT_EQ(a.got, 42u);
  EXPECT_EQ(b.got, 42u);
  EXPECT_EQ(host_->FireNotifySink2(42), S_FALSE);
  EXPECT_EQ(cp->Unadvise(4096), S_OK);
  EXPECT_EQ(cp->Unadvise(4096), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(a.refs, 1u);
  IEnumConnections* e = nullptr;
  ASSERT_EQ(cp->EnumConnections(&e), S_OK);
  CONNECTDATA cd[2] = {};
  ULONG got = 9;
  // Two were asked for and one is left, yet the answer is S_OK; S_FALSE comes only when nothing is
  // delivered. Users of this enumerator must go by the returned count, not by the result code.
  EXPECT_EQ(e->Next(2, cd, &got), S_OK);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(cd[0].dwCookie, 4097u);
  cd[0].pUnk->Release();
  EXPECT_EQ(e->Next(1, cd, &got), S_FALSE);
  e->Release();
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(host_->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* p[4] = {};
  EXPECT_EQ(points->Next(4, p, &got), S_OK);
  EXPECT_EQ(got, 2u);  // the sink2 point made by FireNotifySink2, and ours
  for (ULONG i = 0; i < got; ++i) p[i]->Release();
  points->Release();
  EXPECT_EQ(cp->Unadvise(4097), S_OK);  // the sinks live on this stack
  EXPECT_EQ(b.refs, 1u);
  cp->Release();

  // Service interfaces come from the host; others go to the client, when there is one.
  IUnknown* svc = nullptr;
  EXPECT_EQ(host_->QueryInterface(IID_IMPTimeInfo, reinterpret_cast<void**>(&svc)), S_OK);
  svc->Release();
  // The asynchronous output is not to be had from the host by query; a plug-in receives it as an
  // argument of Connect.
  EXPECT_EQ(host_->QueryInterface(IID_IMPAsyncOutput, reinterpret_cast<void**>(&svc)), E_NOINTERFACE);
  EXPECT_EQ(host_->QueryInterface(kOther, reinterpret_cast<void**>(&svc)), E_NOINTERFACE);
  OmpsClient client;
  ASSERT_EQ(host_->SetClient(&client, 0x60), S_OK);
  EXPECT_EQ(host_->QueryInterface(kOther, reinterpret_cast<void**>(&svc)), S_OK);
  svc->Release();
  IOMPSClient* back = nullptr;
  DWORD mask = 0;
  EXPECT_EQ(host_->GetClient(&back, &mask), S_OK);
  EXPECT_EQ(back, &client);
  EXPECT_EQ(mask, 0x60u);
  back->Release();
  ASSERT_EQ(host_->SetClient(nullptr, 0), S_OK);
  EXPECT_EQ(client.detaches, 1);
  EXPECT_EQ(client.refs, 1);
  // When Attach refuses, SetClient returns that same failure and the host is left with no client,
  // as the GetClient call that follows shows.
  client.attachAnswer = E_ACCESSDENIED;
  EXPECT_EQ(host_->SetClient(&client, 0), E_ACCESSDENIED);
  EXPECT_EQ(host_->GetClient(&back, nullptr), E_NOINTERFACE);
}

TEST_F(OmpsHostTest, FolderScanLoadsOnlyCheckedLibrariesAndStopsRegistryLookups) {
  // The scan loads libraries 1 and 2; 3 lacks an entry point and is let go again, which the
  // folder's status says whichever file came last. A second scan lists nothing twice.
  for (int scan = 0; scan < 2; ++scan) EXPECT_EQ(host_->ScanPlugInFolder(OmpsWide(plugins_).c_str()), S_FALSE);
  EXPECT_FALSE(OmpsMapped("libqk_testplug_3.so"));
  // A registry plug-in is no longer listed or found.
  Register(kOther, 1, plugins_ + "/libqk_testplug_1.so");
  QKOMPSLISTS lists{};
  lists.group = 6;
  EXPECT_EQ(host_->BuildPlugInLists(&lists, 1, 1), E_UNEXPECTED);  // needs a client
  EXPECT_EQ(lists.all, nullptr);
  OmpsClient client;
  _ompsreginfo mine{};
  // Two records share a class id and differ in their order word, and both must be listed: the
  // class id alone doesn't make a duplicate. The third differs in its group and must be left out.
  mine.clsid = kPlug2, mine.group = 6, mine.order = 3;
  _ompsreginfo mine2 = mine;
  mine2.order = 1;
  _ompsreginfo other = mine;
  other.group = 7;
  client.regs = {&mine, &other, &mine2};
  ASSERT_EQ(host_->SetClient(&client, 0), S_OK);
  ASSERT_EQ(host_->BuildPlugInLists(&lists, 1, 1), S_OK);
  ASSERT_EQ(lists.all->itemCount, 2);
  std::vector<std::string> names;
  for (INT i = 0; i < 2; ++i) {
    const _ompsreginfo& r = reinterpret_cast<_ompsreginfo*>(lists.all->items)[i];
    names.push_back(OmpsNarrow(r.name));
    // The scanned libraries carry the group that was asked for in lists.group, so the caller can
    // add such a record as it stands.
    EXPECT_EQ(r.group, 6u);
    EXPECT_EQ(r.library, 1u);
    EXPECT_NE(r.createObject, nullptr);
    char native[1024] = {};
    ASSERT_NE(QkPlat_ToNativePath(r.server, native, sizeof native), 0u);
    EXPECT_EQ(std::string(native).rfind(plugins_ + "/libqk_testplug_", 0), 0u) << native;
  }
  // Sorted because the order in which a folder scan finds its files isn't part of what is checked.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Test 1", "Test 2"}));
  ASSERT_EQ(lists.client->itemCount, 2);  // the client's of group 6, by order word
  EXPECT_EQ(reinterpret_cast<_ompsreginfo*>(lists.client->items)[0].order, 1);
  EXPECT_EQ(reinterpret_cast<_ompsreginfo*>(lists.client->items)[1].order, 3);
  QkList_Destroy(lists.all);
  QkList_Destroy(lists.client);
  // The record is both question and answer: the class id goes in, and on success the host fills in
  // the rest, such as the name.
  _ompsreginfo query{};
  query.clsid = kPlug1;
  EXPECT_EQ(host_->GetPlugInInfo(&query), S_OK);
  EXPECT_EQ(OmpsNarrow(query.name), "Test 1");
  query.clsid = kOther;
  EXPECT_EQ(host_->GetPlugInInfo(&query), S_FALSE);
  EXPECT_EQ(host_->GetPlugInInfo(nullptr), E_UNEXPECTED);
  host_->SetClient(nullptr, 0);
}

TEST_F(OmpsHostTest, FoldersOthersCanChangeAndLinksOutAreRefused) {
  // A copy of a plug-in in a folder everybody may write to.
  const std::string open = dir_ + "/open";
  fs::create_directory(open);
  fs::copy_file(plugins_ + "/libqk_testplug_1.so", open + "/libopen_plug.so");
  // Set by chmod because the mode given when a folder is created is cut down by the process's
  // umask.
  chmod(open.c_str(), 0777);
  EXPECT_EQ(host_->ScanPlugInFolder(OmpsWide(open).c_str()), E_ACCESSDENIED);
  EXPECT_FALSE(OmpsMapped("libopen_plug.so"));
  // A link in a sound folder that leads out of it.
  const std::string linked = dir_ + "/linked";
  fs::create_directory(linked);
  chmod(linked.c_str(), 0755);
  // The target's folder is made acceptable first, so the refusal below can come only from the link
  // leading out of the scanned folder.
  chmod(open.c_str(), 0755);
  fs::create_symlink(open + "/libopen_plug.so", linked + "/libpoint.so");
  EXPECT_EQ(host_->ScanPlugInFolder(OmpsWide(linked).c_str()), E_ACCESSDENIED);
  EXPECT_FALSE(OmpsMapped("libopen_plug.so"));
  // A file others may write to in a sound folder.
  chmod((open + "/libopen_plug.so").c_str(), 0666);
  // The folder itself is now at 0755 and just the file is writable by others, so this exercises
  // the check on the file apart from the one on the folder.
  EXPECT_EQ(host_->ScanPlugInFolder(OmpsWide(open).c_str()), E_ACCESSDENIED);
  EXPECT_FALSE(OmpsMapped("libopen_plug.so"));
  EXPECT_EQ(host_->ScanPlugInFolder(nullptr), E_POINTER);
}

TEST_F(OmpsHostTest, ClientsConnectPlugInsAndEventsPassTheirFilters) {
  host_->ScanPlugInFolder(OmpsWide(plugins_).c_str());
  _ompsreginfo notes = Library(kPlug1), ctrls = Library(kPlug2);
  // The order words run against the order of the AddPlugIn calls: notes is added first with 2,
  // ctrls second with 1. Index 0 giving kPlug2 therefore proves that the host sorts.
  notes.order = 2, ctrls.order = 1;
  const std::vector<int> n0 = PlugCounts(1), c0 = PlugCounts(2);
  ASSERT_EQ(host_->AddPlugIn(&notes), S_OK);
  ASSERT_EQ(host_->AddPlugIn(&ctrls), S_OK);
  // The host writes its state into the caller's own record, and GetPlugInObject below finds a
  // plug-in by that record's address, so the record must stay where it is while the plug-in is
  // added.
  EXPECT_EQ(notes.instantiated, 1u);
  EXPECT_EQ(PlugCounts(1)[0], n0[0]);  // no client: not connected
  CLSID clsid{};
  IUnknown* unk = nullptr;
  ASSERT_EQ(host_->GetPlugIn(0, &unk, &clsid), S_OK);  // ordered by group, then order word
  EXPECT_EQ(clsid, kPlug2);
  unk->Release();
  ASSERT_EQ(host_->GetPlugInObject(&notes, &unk), S_OK);
  unk->Release();
  _ompsreginfo copy = notes;
  EXPECT_EQ(host_->GetPlugInObject(&copy, &unk), S_FALSE);  // the same record, not an equal one

  OmpsClient client;
  ASSERT_EQ(host_->SetClient(&client, 0xFFFF), S_OK);
  // Attaching a client connects the plug-ins that were added before it, once each.
  EXPECT_EQ(PlugCounts(1)[0], n0[0] + 1);
  EXPECT_EQ(PlugCounts(2)[0], c0[0] + 1);

  IQkOMPSEventQueue* q = nullptr;
  ASSERT_EQ(OPT_CreateEventQueue2(&q, 0), S_OK);
  // Pairs of message and time, put in out of time order. The low byte is the MIDI status, then
  // come note and velocity: 0x403C90 is a note-on for note 0x3C with velocity 0x40, and 0x5007B0
  // is a controller change.
  const DWORD messages[][2] = {{0x403C90, 30}, {0x5007B0, 10}, {0x403E90, 20}, {0x003C80, 40}};
  for (const auto& m : messages) {
    QKMIDIEVENT e{};
    e.dwMessage = m[0];
    e.dwTime = m[1];
    ASSERT_EQ(q->AddMIDIEvent(&e, 0, 0), S_OK);
  }
  QKMPRANGE range{};
  q->GetRange(&range);
  // The queue's own range is narrowed to notes. The host calls a plug-in only if its mask shares a
  // bit with this one, so the note plug-in runs and the controller plug-in is passed over.
  range.kindMask = kMPNoteOn | kMPNoteOff;
  ASSERT_EQ(host_->ProcessEvents(q, &range), S_OK);
  EXPECT_EQ(PlugCounts(1)[2], n0[2] + 1);
  EXPECT_EQ(PlugCounts(2)[2], c0[2]);  // its mask shares no bit with the range's
  std::vector<std::pair<DWORD, DWORD>> out;
  QKMIDIEVENT e{};
  while (q->GetMIDIEvent(0, &e, TRUE) == S_OK) out.emplace_back(e.dwTime, e.dwMessage & 0xFFFFFF);
  // Events come back by time, with notes raised by 12: 0x3C becomes 0x48 and 0x3E becomes 0x4A,
  // for note-on and note-off alike. The controller at time 10 is unchanged.
  EXPECT_EQ(out, (std::vector<std::pair<DWORD, DWORD>>{
                     {10, 0x5007B0}, {20, 0x404A90}, {30, 0x404890}, {40, 0x004880}}));
  // The loop above has drained the queue, so the plug-in is called here on the strength of the
  // mask alone, with no event waiting.
  range.kindMask = kMPController;
  EXPECT_EQ(host_->ProcessEvents(q, &range), S_OK);
  EXPECT_EQ(PlugCounts(2)[2], c0[2] + 1);
  q->Release();
  EXPECT_EQ(host_->NotifyPlugIns(3), S_OK);
  EXPECT_EQ(PlugCounts(1)[3], n0[3] + 1);

  EXPECT_EQ(host_->RemovePlugIn(&copy), S_OK);  // an equal record does
  // The removal was asked for with the copy, but the mark is cleared in the record that was added.
  EXPECT_EQ(notes.instantiated, 0u);
  EXPECT_EQ(PlugCounts(1)[1], n0[1] + 1);
  EXPECT_EQ(host_->RemovePlugIn(&copy), S_FALSE);
  EXPECT_EQ(host_->GetPlugInCount(), 1u);
  host_->SetClient(nullptr, 0);
  EXPECT_EQ(PlugCounts(2)[1], c0[1] + 1);
}

TEST_F(OmpsHostTest, PropertyPagesOfPlugInsAndClient) {
  DWORD cookie = 0;
  // Lets the host create the client's page by class id without a registry entry. The cookie must
  // be revoked at the end, since the registration belongs to the process and not to the host.
  ASSERT_EQ(CoRegisterClassObject(kClientPage, &g_pageFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  host_->ScanPlugInFolder(OmpsWide(plugins_).c_str());
  QKOMPSPAGE* pages = nullptr;
  DWORD count = 9;
  EXPECT_EQ(host_->GetPropertyPages(&pages, &count, nullptr, 5), E_UNEXPECTED);
  _ompsreginfo notes = Library(kPlug1);
  // GetPropertyPages picks the client's registrations by group, so the record has to carry the 5
  // that is asked for below. It is never passed to AddPlugIn; the host makes the plug-in itself.
  notes.group = 5;
  OmpsClient client;
  client.regs = {&notes};
  ASSERT_EQ(host_->SetClient(&client, 0x60), S_OK);
  ASSERT_EQ(host_->GetPropertyPages(&pages, &count, nullptr, 5), S_OK);
  ASSERT_EQ(count, 3u);
  // Fixes the layout for 64-bit pointers. The 48 checked below is PROPPAGEINFO: 4 + 4 padding,
  // four members of 8, then 4 + 4 padding.
  EXPECT_EQ(sizeof pages[0], 112u);
  EXPECT_EQ(notes.temporary, 1u);  // made for its pages only
  EXPECT_EQ(host_->GetPlugInCount(), 1u);
  const char* titles[] = {"Plug page 1", "Plug page 2", "C"};
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(OmpsNarrow(pages[i].info.pszTitle), titles[i]);
    EXPECT_EQ(pages[i].info.cb, 48u);
    EXPECT_NE(pages[i].pageObject, nullptr);
    // Plug-in pages come first and the client's page last. The latter belongs to no registration,
    // so its reg and createPage are null, while page keeps counting through the whole array.
    EXPECT_EQ(pages[i].reg, i < 2 ? &notes : nullptr);
    EXPECT_EQ(pages[i].page, i);
    EXPECT_EQ(pages[i].createPage, i < 2 ? notes.createPage : nullptr);
  }
  EXPECT_EQ(pages[2].pageClsid, kClientPage);
  // Takes the same group and count that the pages came with. Besides the array it drops the
  // plug-in that was made for it, so the count falls from 1 to 0.
  ASSERT_EQ(host_->FreePropertyPages(5, pages, count), S_OK);
  EXPECT_EQ(host_->GetPlugInCount(), 0u);
  EXPECT_EQ(notes.instantiated, 0u);
  // A group with no plug-in pages: only the client's.
  ASSERT_EQ(host_->GetPropertyPages(&pages, &count, nullptr, 9), S_OK);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(host_->FreePropertyPages(9, pages, count), S_OK);
  host_->SetClient(nullptr, 0);
  CoRevokeClassObject(cookie);
}

TEST_F(OmpsHostTest, ServiceObjectsMapOntoClientSlots) {
  OmpsClient client;
  ASSERT_EQ(host_->SetClient(&client, 0), S_OK);
  _ompsreginfo local{};
  // No class id is set: a creation function is enough for AddPlugIn. The client is attached
  // beforehand because plug-ins are connected only when there is one, and Connect is what fills
  // g_async.
  local.createObject = OmpsMakeLocalPlug;
  ASSERT_EQ(host_->AddPlugIn(&local), S_OK);
  ASSERT_NE(g_async, nullptr);
  IUnknown* unk = nullptr;
  // The asynchronous output stands apart, whereas the four service objects below lead from one to
  // the next by QueryInterface.
  EXPECT_EQ(g_async->QueryInterface(IID_IMPEventList, reinterpret_cast<void**>(&unk)), E_NOINTERFACE);
  EXPECT_EQ(g_async->Output(1, 2, 3, 4, 5), 51);
  EXPECT_EQ(client.args[4], 5u);

  IMPEventList* list = nullptr;
  IMPTimeInfo* time = nullptr;
  IMPClientInfo* info = nullptr;
  IMPClientServices* services = nullptr;
  ASSERT_EQ(host_->QueryInterface(IID_IMPTimeInfo, reinterpret_cast<void**>(&time)), S_OK);
  ASSERT_EQ(time->QueryInterface(IID_IMPEventList, reinterpret_cast<void**>(&list)), S_OK);
  ASSERT_EQ(list->QueryInterface(IID_IMPClientInfo, reinterpret_cast<void**>(&info)), S_OK);
  ASSERT_EQ(info->QueryInterface(IID_IMPClientServices, reinterpret_cast<void**>(&services)), S_OK);
  IMPEventList* again = nullptr;
  ASSERT_EQ(host_->QueryInterface(IID_IMPEventList, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, list);
  again->Release();
  // Event-list slot k reaches client slot k + 9, with its arguments.
  HRESULT (IMPEventList::*ops[])(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) = {
      &IMPEventList::Op0, &IMPEventList::Op1, &IMPEventList::Op2, &IMPEventList::Op3, &IMPEventList::Op4,
      &IMPEventList::Op5, &IMPEventList::Op6, &IMPEventList::Op7, &IMPEventList::Op8, &IMPEventList::Op9,
      &IMPEventList::Op10, &IMPEventList::Op11, &IMPEventList::Op12, &IMPEventList::Op13};
  // Op k returns 12 + k: Op0 arrives at client slot 12 and Op13 at slot 25. Passing k as the first
  // argument makes a mix-up between two calls visible.
  for (int k = 0; k < 14; ++k) {
    EXPECT_EQ((list->*ops[k])(k, 2, 3, 4, 5), 12 + k);
    EXPECT_EQ(client.args[0], static_cast<ULONG_PTR>(k));
  }
  EXPECT_EQ(time->Op3(0, 0, 0, 0, 0), 47);
  EXPECT_EQ(services->Op0(0, 0, 0, 0, 0), 48);
  EXPECT_EQ(services->Op2(0, 0, 0, 0, 0), 50);
  EXPECT_EQ(services->Reserved6(), E_NOTIMPL);
  // Parameters of the family by their fixed sizes; other ids whole.
  BYTE buffer[64] = {};
  GUID d1 = QK_MPPARAM_D0;
  d1.Data1 += 1;
  // Cleared so that the check after the wrong size can tell that the service refused the call
  // itself; the client would have left a slot number here.
  client.slot = 0;
  EXPECT_EQ(info->GetParam(d1, 7, 8, 16, buffer), E_INVALIDARG);
  EXPECT_EQ(client.slot, 0);
  // With the right size of 12 the call goes to GetParamD1, slot 31, which takes a single integer,
  // so only the 7 arrives and the 8 is dropped.
  EXPECT_EQ(info->GetParam(d1, 7, 8, 12, buffer), 31);
  EXPECT_EQ(client.args[0], 7u);
  GUID d9 = QK_MPPARAM_D0;
  d9.Data1 += 9;
  EXPECT_EQ(info->GetParam(d9, 0, 0, 48, buffer), 41);
  // The client has GetParamD9 but no setter to match, so this id takes the general SetParam, slot
  // 43, along with its size.
  EXPECT_EQ(info->SetParam(d9, 6, 48, buffer), 43);
  EXPECT_EQ(client.size, 48u);
  EXPECT_EQ(info->GetParam(kOther, 1, 2, 3, buffer), 42);
  EXPECT_EQ(client.id, kOther);
  EXPECT_EQ(client.args[0], 1u);
  EXPECT_EQ(client.args[1], 2u);
  EXPECT_EQ(client.size, 3u);
  EXPECT_EQ(client.args[2], reinterpret_cast<ULONG_PTR>(buffer));
  GUID d7 = QK_MPPARAM_D0;
  d7.Data1 += 7;
  EXPECT_EQ(info->SetParam(d7, 0, 4, buffer), 40);
  // Strings come back as task-allocator copies.
  LPWSTR text = nullptr;
  int arg = 0;
  EXPECT_EQ(info->GetInfoString(&text, nullptr), E_POINTER);
  ASSERT_EQ(info->GetInfoString(&text, &arg), S_OK);
  EXPECT_EQ(OmpsNarrow(text), "abc");
  // The client writes into a buffer of 260 characters that the service provides; the caller gets a
  // separate copy to free.
  EXPECT_EQ(client.args[0], 260u);
  CoTaskMemFree(text);
  LPWSTR first = nullptr, second = nullptr;
  EXPECT_EQ(info->GetStrings(&first, &second), S_OK);  // the second fails: both null
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  // This parameter goes both ways: the service frees the string it finds there, so it must come
  // from the task allocator.
  text = static_cast<LPWSTR>(CoTaskMemAlloc(16));
  text[0] = 0;
  ASSERT_EQ(services->GetString(1, 2, &text), S_OK);  // the old string is freed (ASan)
  EXPECT_EQ(OmpsNarrow(text), "new");
  EXPECT_EQ(client.args[2], 256u);
  CoTaskMemFree(text);

  // A service object kept past its host answers without reaching it.
  ASSERT_EQ(host_->SetClient(nullptr, 0), S_OK);
  // Reaches zero although five service objects are still held, so they keep no reference on the
  // host. Clearing host_ afterwards stops TearDown from releasing it a second time.
  EXPECT_EQ(host_->Release(), 0u);
  host_ = nullptr;
  EXPECT_EQ(list->Op0(0, 0, 0, 0, 0), E_UNEXPECTED);
  EXPECT_EQ(info->GetParam(kOther, 0, 0, 0, buffer), E_UNEXPECTED);
  // Even the step from one service object to another fails now, because it needs the host.
  EXPECT_EQ(time->QueryInterface(IID_IMPEventList, reinterpret_cast<void**>(&again)), E_NOINTERFACE);
  EXPECT_EQ(g_async->Output(0, 0, 0, 0, 0), E_UNEXPECTED);
  list->Release();
  time->Release();
  info->Release();
  services->Release();
}

// ---- registry registrations ---------------------------------------------------------------------------------
QK_GUID(kRegA, 0x11110000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
// The class tables don't name this id; what keeps it out of the listing is its server path, which
// leads to no file.
QK_GUID(kRegB, 0x11110000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
QK_GUID(kRegExcluded, 0x11110000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3);
QK_GUID(kRegD, 0x11110000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4);

// Tables of the described shape: group heads 0xA0/0xB0/0xC0, members after them.
QkOMPSClassTables OmpsTables() {
  QkOMPSClassTables t{};
  auto id = [](DWORD n) { return GUID{0x22220000 + n, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}; };
  // Seven distinct ids fill nine places by repeating the last: places 6, 7 and 8 all hold 0xA6.
  // Group C is filled the same way, while group B has six ids, then repeats its first three and
  // ends with three null ids.
  for (int i = 0; i < 9; ++i) t.groupA[i] = id(0xA0 + (i < 7 ? i : 6));
  for (int i = 0; i < 12; ++i) t.groupB[i] = i < 6 ? id(0xB0 + i) : i < 9 ? id(0xB0 + i - 6) : GUID_NULL;
  for (int i = 0; i < 9; ++i) t.groupC[i] = id(0xC0 + (i < 7 ? i : 6));
  t.flagged = id(0xB0);
  // Adds up to 2 + 5 + 5 + 5 = 17 entries. The head of group B, 0xB0, is left out on purpose,
  // because the tests register it and expect to find it.
  int n = 0;
  t.excluded[n++] = kRegExcluded;
  t.excluded[n++] = id(0xEE);
  for (int i = 0; i < 5; ++i) t.excluded[n++] = id(0xA0 + i);
  for (int i = 1; i < 6; ++i) t.excluded[n++] = id(0xB0 + i);
  for (int i = 0; i < 5; ++i) t.excluded[n++] = id(0xC0 + i);
  return t;
}

TEST_F(OmpsHostTest, RegistryListingSkipsExcludedAndMissingServers) {
  tQKLIST* list = nullptr;
  ASSERT_EQ(QkList_CreateExZ(&list, sizeof(_ompsreginfo), 8, 8, QKLIST_ITEMS), S_OK);
  EXPECT_EQ(QkOMPS_BuildPlugList(list, 1, 1), QK_S_MPENDOFLIST);  // no key at all
  const QkOMPSClassTables tables = OmpsTables();
  QkOMPS_SetClassTables(&tables);
  const std::string server = plugins_ + "/libqk_testplug_1.so";
  Register(kRegA, 1, server, 2);
  Register(kRegB, 1, dir_ + "/missing.so");
  Register(kRegExcluded, 1, server);
  Register(kRegD, 4, server);
  Register(tables.flagged, 1, server);
  // The results fit a rule that an entry is taken when its type, masked with the last argument,
  // equals the one before it. Here that asks for type 0, which none has; with 3 and 3 only kRegA
  // passes, since 1 & 3 is 1 and 4 & 3 is 0.
  EXPECT_EQ(QkOMPS_BuildPlugList(list, 0, ~0u), QK_S_MPENDOFLIST);
  EXPECT_EQ(list->itemCount, 0);
  ASSERT_EQ(QkOMPS_BuildPlugList(list, 3, 3), QK_S_MPENDOFLIST);
  ASSERT_EQ(list->itemCount, 1);
  const _ompsreginfo& a = *reinterpret_cast<_ompsreginfo*>(list->items);
  EXPECT_EQ(a.clsid, kRegA);
  EXPECT_EQ(a.type, 3u);  // Type | ExType
  EXPECT_EQ(OmpsNarrow(a.name), "Reg 11110000");
  EXPECT_EQ(OmpsNarrow(a.server), server);
  EXPECT_EQ(a.flagged, 0u);
  // Building appends to the list, so it is emptied before the next call. The reference a points
  // into these items and must not be used from here on.
  QkList_DeleteList(list, 0, list->itemCount, FALSE);
  ASSERT_EQ(QkOMPS_BuildPlugList(list, 1, 1), QK_S_MPENDOFLIST);
  EXPECT_EQ(list->itemCount, 2);  // A (3 & 1) and the flagged one
  QkList_Destroy(list);
  EXPECT_EQ(QkOMPS_BuildPlugList(nullptr, 1, 1), E_UNEXPECTED);

  // The host's registry lookup: a group member resolves to the registered head.
  _ompsreginfo query{};
  // 0xB5 has no key of its own; the head 0xB0 does. The lookup succeeds and rewrites the query's
  // class id to the head. No folder was scanned in this test, which is why the registry is
  // consulted at all.
  query.clsid = GUID{0x222200B5, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};  // a member of group B
  ASSERT_EQ(host_->GetPlugInInfo(&query), S_OK);
  EXPECT_EQ(query.clsid, tables.flagged);
  EXPECT_EQ(query.flagged, 1u);
  query = {};
  query.clsid = kRegExcluded;
  EXPECT_EQ(host_->GetPlugInInfo(&query), S_FALSE);
  // A malformed sub-key name ends the walk with its failure.
  SetDword(HKEY_LOCAL_MACHINE, u"Software\\MIDI Plugins\\not-a-class-id", u"Type", 1);
  // This class isn't registered here, so no match can end the walk before it gets to the malformed
  // key.
  query.clsid = kPlug1;
  EXPECT_TRUE(FAILED(host_->GetPlugInInfo(&query)));
}

TEST_F(OmpsHostTest, EquivalenceGroupsAndRecordComparison) {
  const QkOMPSClassTables t = OmpsTables();
  EXPECT_FALSE(Plug_HasAnEqual(t.groupB[1], GUID_NULL, 0));  // unconfigured: no groups
  QkOMPS_SetClassTables(&t);
  // With a last argument of 1 a null second id is accepted; with 0 it is not. Two ids have to sit
  // in the same group, and an id in no group doesn't even match itself.
  EXPECT_TRUE(Plug_HasAnEqual(t.groupB[1], GUID_NULL, 1));
  EXPECT_FALSE(Plug_HasAnEqual(t.groupB[1], GUID_NULL, 0));
  EXPECT_TRUE(Plug_HasAnEqual(t.groupB[1], t.groupB[0], 0));
  EXPECT_TRUE(Plug_HasAnEqual(t.groupA[0], t.groupA[0], 0));
  EXPECT_FALSE(Plug_HasAnEqual(kRegA, kRegA, 0));
  EXPECT_TRUE(Plug_HasAnEqual(t.groupC[3], t.groupC[6], 1));
  EXPECT_FALSE(Plug_HasAnEqual(t.groupC[3], t.groupA[0], 1));

  _ompsreginfo a{}, b{};
  a.clsid = b.clsid = kRegA;
  a.type = b.type = 5;
  a.name[0] = u'x';
  b.name[0] = u'y';
  // Comparing with a record ignores the name, while comparing with a pointer, two lines down,
  // takes it into account: the names x and y are all that differs here.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);  // exactly one of the two holds
  EXPECT_FALSE(a == &b);
  a.group = b.group = 2;
  a.order = 1;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  b = a;
  EXPECT_TRUE(a == &b);
  a.clsid = t.groupA[4];
  b.clsid = t.groupA[0];
  EXPECT_TRUE(a == b);   // a member matches its head
  EXPECT_FALSE(b == a);  // not the other way
}

TEST_F(OmpsHostTest, RegistryPlugInsLoadOnlyFromThePlugInFolder) {
  // The class of test plug-in 1 registered with a server in a folder of its own.
  const std::string elsewhere = dir_ + "/elsewhere";
  fs::create_directory(elsewhere);
  chmod(elsewhere.c_str(), 0755);
  // Copied under a name of its own because libqk_testplug_1.so may already be mapped from earlier
  // work in the process, which would make the check for a load meaningless.
  fs::copy_file(plugins_ + "/libqk_testplug_1.so", elsewhere + "/libregistered_plug.so");
  chmod((elsewhere + "/libregistered_plug.so").c_str(), 0755);
  Register(kPlug1, 1, elsewhere + "/libregistered_plug.so");
  _ompsreginfo reg{};
  reg.clsid = kPlug1;
  QkOMPS_SetPlugInFolder(OmpsWide(plugins_).c_str());
  // The plug-in folder is a different one, so the registered server is refused before anything is
  // loaded, although the file itself is sound.
  EXPECT_EQ(host_->AddPlugIn(&reg), E_ACCESSDENIED);
  EXPECT_FALSE(OmpsMapped("libregistered_plug.so"));
  QkOMPS_SetPlugInFolder(OmpsWide(elsewhere).c_str());
  // The user's own class registration comes first for the activation, so it is the one checked.
  WCHAR text[40];
  StringFromGUID2(kPlug1, text, 40);
  const std::u16string user = u"Software\\Classes\\CLSID\\" + std::u16string(text);
  // No such file exists; its path lying outside the plug-in folder is enough for the refusal. The
  // class key of the machine still names the permitted library, so success here would mean that
  // the wrong entry had been checked.
  SetText(HKEY_CURRENT_USER, user + u"\\InprocServer32", nullptr, OmpsWide(dir_ + "/open/libx.so"));
  EXPECT_EQ(host_->AddPlugIn(&reg), E_ACCESSDENIED);
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, user.c_str()), ERROR_SUCCESS);
  // With the user's entry gone the machine's registration counts again. The same record now works,
  // so the two refusals left nothing behind in it.
  ASSERT_EQ(host_->AddPlugIn(&reg), S_OK);
  EXPECT_TRUE(OmpsMapped("libregistered_plug.so"));
  EXPECT_EQ(host_->GetPlugInCount(), 1u);
  _ompsreginfo none{};
  EXPECT_EQ(host_->AddPlugIn(&none), E_UNEXPECTED);  // neither class id nor creation function
}

}  // namespace
