// The COM runtime: apartment counts, initialisation spies, the class table, activation of
// registered server libraries, the global interface table and the COM wait.
#include <dlfcn.h>

#include <vector>

#include "platform/com/com_helpers.h"
#include "platform/com/data/testcom.h"
#include "platform/registry/reg_tempdir.h"

using namespace qktest;

namespace {

// Drives the COM runtime from the caller's side and reads the outcome from result codes, out
// pointers and reference counts. Apartment state belongs to a thread, so the tests that count it
// run inside OnThread and start with no apartment, while ComScope brackets the others. Activation
// is followed from the in-memory class table through the registry to a loaded library. Counted
// objects are locals of a test, and their counts must come back to one, which shows that the
// runtime gave back what it took.
QK_GUID(CLSID_TestLocal, 0x1C0F7D52, 0x6A0B, 0x4F7E, 0x9E, 0x21, 0x3B, 0x40, 0x55, 0x66, 0x77, 0x01);
QK_GUID(CLSID_Unregistered, 0x1C0F7D52, 0x6A0B, 0x4F7E, 0x9E, 0x21, 0x3B, 0x40, 0x55, 0x66, 0x77, 0x02);
QK_GUID(CLSID_NoGetter, 0x1C0F7D52, 0x6A0B, 0x4F7E, 0x9E, 0x21, 0x3B, 0x40, 0x55, 0x66, 0x77, 0x03);

TEST(ComApartment, CountsModesAndOle) {
  OnThread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);  // not counted
    // The apartment is already single-threaded, so this answers S_FALSE, and it takes a count of
    // its own: 1, 2, then 3, as the refused call above added nothing.
    EXPECT_EQ(OleInitialize(nullptr), S_FALSE);
    OleUninitialize();
    CoUninitialize();
    CoUninitialize();
    // Fully uninitialised: the next initialisation may choose the other apartment.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Refused and not counted, so the single CoUninitialize below already ends the apartment.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();  // one too many: nothing happens
    OleUninitialize();  // without OleInitialize: nothing happens
    // S_OK rather than S_FALSE or a mode error shows that the surplus calls left the thread at a
    // count of zero.
    EXPECT_EQ(OleInitialize(nullptr), S_OK);
    OleUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
    int reserved = 0;
    EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
  });
}

TEST(ComApartment, ActivationNeedsAnApartmentOrTheProcessMta) {
  OnThread([] {
    // Starts non-null so that the check below proves the failed call cleared it.
    IUnknown* p = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&p),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);
    // Another thread in the multithreaded apartment makes it usable here too.
    std::atomic<int> step{0};
    // This thread keeps the multithreaded apartment alive between step 1 and step 2; the outer
    // thread never initialises COM itself.
    std::thread mta([&] {
      ComScope com(COINIT_MULTITHREADED);
      step = 1;
      while (step != 2) std::this_thread::yield();
    });
    while (step != 1) std::this_thread::yield();
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&p), S_OK);
    if (p) p->Release();
    step = 2;
    // The join waits for ComScope's destructor; without it the next activation could still find
    // the apartment alive.
    mta.join();
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&p),
              CO_E_NOTINITIALIZED);
  });
}

// Records what it is told; PostInitialize answers what it is given, or a forced answer.
class RecordingSpy final : public IInitializeSpy {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IInitializeSpy) {
      *ppv = static_cast<IInitializeSpy*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Nothing is deleted at zero: the spy is a local of the test, and the count is there to be read.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE PreInitialize(DWORD coInit, DWORD refsNow) override {
    // The flags print as decimal, so COINIT_APARTMENTTHREADED shows as 2; the count is the one
    // before the call.
    log.push_back("pre-init " + std::to_string(coInit) + " " + std::to_string(refsNow));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostInitialize(HRESULT hr, DWORD, DWORD refsNow) override {
    log.push_back("post-init " + std::to_string(hr) + " " + std::to_string(refsNow));
    // Zero stands for no forced answer, so a forced S_OK cannot be expressed.
    return forced ? forced : hr;
  }
  HRESULT STDMETHODCALLTYPE PreUninitialize(DWORD refsNow) override {
    log.push_back("pre-uninit " + std::to_string(refsNow));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostUninitialize(DWORD refsNow) override {
    log.push_back("post-uninit " + std::to_string(refsNow));
    return S_OK;
  }
  ULONG refs = 1;
  HRESULT forced = 0;
  std::vector<std::string> log;
};

TEST(ComApartment, InitializeSpySeesEveryCallOfItsThread) {
  OnThread([] {
    RecordingSpy spy;
    ULARGE_INTEGER cookie{};
    ASSERT_EQ(CoRegisterInitializeSpy(&spy, &cookie), S_OK);
    EXPECT_EQ(spy.refs, 2u);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    // Two nested initialisations and their undoing: the count goes 0, 1, 2 and back to 0, with the
    // pre entry giving the old value and the post entry the new one.
    std::vector<std::string> want = {"pre-init 2 0",   "post-init 0 1",  "pre-init 2 1", "post-init 1 2",
                                     "pre-uninit 2",   "post-uninit 1",  "pre-uninit 1", "post-uninit 0"};
    EXPECT_EQ(spy.log, want);
    // What PostInitialize answers is what the caller gets; the count still moved.
    spy.forced = E_ABORT;
    // The spy replaces the answer but not the effect, so this failure code still needs a matching
    // CoUninitialize; the S_FALSE further down proves the count was already 1.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_ABORT);
    spy.forced = 0;
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    // The cookie belongs to this thread.
    std::thread([&] { EXPECT_EQ(CoRevokeInitializeSpy(cookie), E_INVALIDARG); }).join();
    EXPECT_EQ(CoRevokeInitializeSpy(cookie), S_OK);
    EXPECT_EQ(spy.refs, 1u);
    EXPECT_EQ(CoRevokeInitializeSpy(cookie), E_INVALIDARG);
    size_t before = spy.log.size();
    ComScope com;
    EXPECT_EQ(spy.log.size(), before);
    EXPECT_EQ(CoRegisterInitializeSpy(nullptr, &cookie), E_INVALIDARG);
  });
}

TEST(ComClassTable, RegisteredObjectsServeActivation) {
  OnThread([] {
    // A local with a count of one; it has to be revoked before the test ends, or the table would
    // keep a pointer to a dead object.
    CountedFactory factory(CLSID_TestLocal);
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestLocal, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              CO_E_NOTINITIALIZED);
    ComScope com;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestLocal, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(factory.Refs(), 2u);
    DWORD second = 0;
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestLocal, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &second),
              CO_E_OBJISREG);

    IPersist* obj = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestLocal, nullptr, CLSCTX_ALL, IID_IPersist, (void**)&obj), S_OK);
    CLSID id;
    obj->GetClassID(&id);
    EXPECT_EQ(id, CLSID_TestLocal);
    // The object's own count of one plus the reference handed to the caller; a leftover from the
    // creation path would show as 3.
    EXPECT_EQ(factory.Object(0).Refs(), 2u);
    obj->Release();
    EXPECT_EQ(factory.Refs(), 2u);  // the factory's activation reference is given back

    IUnknown* u = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_TestLocal, nullptr, CLSCTX_ALL, IID_IStream, (void**)&u), E_NOINTERFACE);
    EXPECT_EQ(u, nullptr);
    CountedObject outer;
    EXPECT_EQ(CoCreateInstance(CLSID_TestLocal, &outer, CLSCTX_ALL, IID_IUnknown, (void**)&u), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(CoCreateInstance(CLSID_TestLocal, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.Refs(), 1u);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_TestLocal, nullptr, CLSCTX_ALL, IID_IUnknown, (void**)&u), REGDB_E_CLASSNOTREG);

    // A single-use registration serves one activation.
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestLocal, &factory, CLSCTX_INPROC_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_TestLocal, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&u), S_OK);
    u->Release();
    // The first activation used the registration up, so the class is no longer found, yet its
    // cookie stays valid and is still revoked below.
    EXPECT_EQ(CoCreateInstance(CLSID_TestLocal, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&u),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);

    // The layer's own registration needs no apartment, and a null factory takes it away.
    EXPECT_EQ(QkPlat_RegisterClassObject(CLSID_TestLocal, &factory), S_OK);
    IClassFactory* cf = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_TestLocal, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, (void**)&cf), S_OK);
    EXPECT_EQ(cf, &factory);
    cf->Release();
    EXPECT_EQ(QkPlat_RegisterClassObject(CLSID_TestLocal, nullptr), S_OK);
    EXPECT_EQ(factory.Refs(), 1u);
    EXPECT_EQ(CoGetClassObject(CLSID_TestLocal, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, (void**)&cf),
              REGDB_E_CLASSNOTREG);
  });
}

using ComRegistry = RegistryFolderTest;

// Creates the key with its missing parents and writes the unnamed value. The ASSERT macros need a
// void function and leave just this helper on failure; the calling test goes on.
void SetDefault(HKEY root, const std::u16string& path, const std::u16string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            (LONG)ERROR_SUCCESS);
  // The size is in bytes and counts the terminator: /from/root.so has 13 characters, so 14 * 2 =
  // 28 bytes.
  ASSERT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           DWORD((value.size() + 1) * 2)),
            (LONG)ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(ComRegistry, ClassLookupMergesUserMachineAndClassesRoot) {
  const std::u16string key = u"CLSID\\" + GuidText(CLSID_Unregistered) + u"\\InprocServer32";
  std::u16string path;
  EXPECT_FALSE(InprocServer(CLSID_Unregistered, path));
  SetDefault(HKEY_CLASSES_ROOT, key, u"/from/root.so");
  ASSERT_TRUE(InprocServer(CLSID_Unregistered, path));
  EXPECT_EQ(path, u"/from/root.so");
  // The roots are filled in rising order of precedence, so each new value must win over the one
  // before: classes root, machine, user.
  SetDefault(HKEY_LOCAL_MACHINE, u"Software\\Classes\\" + key, u"/from/machine.so");
  ASSERT_TRUE(InprocServer(CLSID_Unregistered, path));
  EXPECT_EQ(path, u"/from/machine.so");
  SetDefault(HKEY_CURRENT_USER, u"Software\\Classes\\" + key, u"/from/user.so");
  ASSERT_TRUE(InprocServer(CLSID_Unregistered, path));
  EXPECT_EQ(path, u"/from/user.so");
  // An empty value does not hide the next root.
  SetDefault(HKEY_CURRENT_USER, u"Software\\Classes\\" + key, u"");
  // The user's key is still there with an empty string, and the search moves on to the machine's
  // value.
  ASSERT_TRUE(InprocServer(CLSID_Unregistered, path));
  EXPECT_EQ(path, u"/from/machine.so");

  ComScope com;
  IUnknown* u = nullptr;
  // The lookup yields /from/machine.so, which does not exist, so the failure is one of loading and
  // not of registration.
  EXPECT_EQ(CoCreateInstance(CLSID_Unregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&u),
            CO_E_DLLNOTFOUND);
  EXPECT_EQ(CoCreateInstance(CLSID_Unregistered, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, (void**)&u),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ComRegistry, RegisteredLibraryIsLoadedThroughItsClassObjectGetter) {
  const std::u16string clsid = GuidText(CLSID_QkTestAdder);
  SetDefault(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\" + clsid + u"\\InprocServer32", W(QK_TESTCOM_PATH));
  ComScope com;
  IQkTestAdder* adder = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QkTestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IQkTestAdder, (void**)&adder),
            S_OK);
  EXPECT_EQ(adder->Add(2, 40), 42);

  // While an object lives the library stays; afterwards CoFreeUnusedLibraries may unload it.
  void* h = dlopen(QK_TESTCOM_PATH, RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD finds a library that is already in the process and never loads one, so a handle
  // here proves that activation loaded it.
  ASSERT_NE(h, nullptr);
  auto live = reinterpret_cast<QkTestCom_LiveCountFn>(dlsym(h, "QkTestCom_LiveCount"));
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live(), 1);
  // DllCanUnloadNow answers S_FALSE while the count is 1, so the code behind adder must still be
  // mapped for the next call.
  CoFreeUnusedLibraries();
  EXPECT_EQ(adder->Add(1, 1), 2);
  adder->Release();
  EXPECT_EQ(live(), 0);
  // This handle also holds the library, so it has to go before CoFreeUnusedLibraries can really
  // unload it.
  dlclose(h);
  CoFreeUnusedLibraries();

  // Loaded again on the next activation.
  IUnknown* u = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QkTestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&u), S_OK);
  u->Release();
  CoFreeUnusedLibraries();  // leaves the library unloaded for the next test of this program

  // A registered library without the getter.
  SetDefault(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\" + GuidText(CLSID_NoGetter) +
                                    u"\\InprocServer32",
             W(QK_TESTMOD_PATH));
  // The library loads but has no DllGetClassObject, which is told apart from a missing file:
  // CO_E_ERRORINDLL, not CO_E_DLLNOTFOUND.
  EXPECT_EQ(CoCreateInstance(CLSID_NoGetter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&u),
            CO_E_ERRORINDLL);
}

TEST(ComGlobalInterfaceTable, RegisterGetRevokeHoldReferences) {
  ComScope com;
  IGlobalInterfaceTable* git = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                             (void**)&git),
            S_OK);
  IGlobalInterfaceTable* again = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                             (void**)&again),
            S_OK);
  EXPECT_EQ(git, again);  // one table per process
  again->Release();

  CountedObject obj;
  DWORD cookie = 0;
  ASSERT_EQ(git->RegisterInterfaceInGlobal(&obj, IID_IPersist, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(obj.Refs(), 2u);
  DWORD other = 0;
  // The interface is asked for at registration, so an unsupported one fails at once and leaves the
  // count as it was.
  EXPECT_EQ(git->RegisterInterfaceInGlobal(&obj, IID_IStream, &other), E_NOINTERFACE);
  EXPECT_EQ(obj.Refs(), 2u);

  // Another thread gets its own reference.
  std::thread([&] {
    // This thread enters no apartment of its own, and the lookup still works.
    IPersist* p = nullptr;
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IPersist, (void**)&p), S_OK);
    EXPECT_EQ(p, static_cast<IPersist*>(&obj));
    // Owner, table and this thread: three references, the last of which the thread must release
    // itself.
    EXPECT_EQ(obj.Refs(), 3u);
    p->Release();
  }).join();
  IUnknown* u = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(git->GetInterfaceFromGlobal(cookie + 1000, IID_IUnknown, (void**)&u), E_INVALIDARG);
  EXPECT_EQ(u, nullptr);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(obj.Refs(), 1u);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
  EXPECT_EQ(git->RegisterInterfaceInGlobal(nullptr, IID_IUnknown, &cookie), E_INVALIDARG);
  git->Release();
}

// Adds one to the int whose address travels in the APC argument, so the test can see that the call
// ran.
void CALLBACK NoteApc(ULONG_PTR p) { ++*reinterpret_cast<int*>(p); }

TEST(ComWait, MultithreadedApartmentWaitsOnHandles) {
  OnThread([] {
    // Manual reset matters: a satisfied wait leaves the event set, and the wait-all checks below
    // rely on ev[1] staying signalled.
    HANDLE ev[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    DWORD index = 99;
    EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 2, ev, &index), CO_E_NOTINITIALIZED);
    ComScope com(COINIT_MULTITHREADED);
    // A zero timeout polls; with nothing signalled the timeout is reported as RPC_S_CALLPENDING.
    EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 2, ev, &index), RPC_S_CALLPENDING);
    SetEvent(ev[1]);
    EXPECT_EQ(CoWaitForMultipleHandles(0, INFINITE, 2, ev, &index), S_OK);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(CoWaitForMultipleHandles(COWAIT_WAITALL, 0, 2, ev, &index), RPC_S_CALLPENDING);
    SetEvent(ev[0]);
    EXPECT_EQ(CoWaitForMultipleHandles(COWAIT_WAITALL, 0, 2, ev, &index), S_OK);
    // With both events cleared, the infinite wait below can end through the APC alone.
    ResetEvent(ev[0]);
    ResetEvent(ev[1]);

    int apcs = 0;
    // Queued to the calling thread, the APC stays pending until that thread waits alertably.
    ASSERT_NE(QueueUserAPC(NoteApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&apcs)), 0u);
    EXPECT_EQ(CoWaitForMultipleHandles(COWAIT_ALERTABLE, INFINITE, 2, ev, &index), S_OK);
    // The index then holds WAIT_IO_COMPLETION and no handle position, so a caller must test for it
    // before using it as one.
    EXPECT_EQ(index, WAIT_IO_COMPLETION);
    EXPECT_EQ(apcs, 1);

    // No handles at all gives RPC_E_NO_SYNC, while a null array, a null index or an unknown flag
    // gives E_INVALIDARG.
    EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 0, ev, &index), RPC_E_NO_SYNC);
    EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 2, nullptr, &index), E_INVALIDARG);
    EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 2, ev, nullptr), E_INVALIDARG);
    EXPECT_EQ(CoWaitForMultipleHandles(0x80, 0, 2, ev, &index), E_INVALIDARG);
    CloseHandle(ev[0]);
    CloseHandle(ev[1]);
  });
}

TEST(ComWait, SingleThreadedApartmentLeavesPostedMessagesQueued) {
  OnThread([] {
    ComScope com;
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    GetQueueStatus(QS_ALLINPUT);  // the thread gets its message queue
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP + 1, 7, 0));
    DWORD index = 99;
    // A posted message neither ends the wait nor is taken from the queue.
    EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 1, &ev, &index), RPC_S_CALLPENDING);
    // Asked to, the wait ends for input that is there.
    EXPECT_EQ(CoWaitForMultipleHandles(COWAIT_INPUTAVAILABLE, INFINITE, 1, &ev, &index), S_OK);
    // One past the last handle: with a single handle at position 0, index 1 means input and not a
    // signal.
    EXPECT_EQ(index, 1u);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_APP + 1);
    EXPECT_EQ(msg.wParam, 7u);
    // A handle signalled from another thread ends the wait.
    std::thread setter([&] { SetEvent(ev); });
    EXPECT_EQ(CoWaitForMultipleHandles(0, INFINITE, 1, &ev, &index), S_OK);
    EXPECT_EQ(index, 0u);
    // Joined before the handle is closed, since the setter may still be inside SetEvent.
    setter.join();
    CloseHandle(ev);
  });
}

}  // namespace
