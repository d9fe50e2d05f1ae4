// Local servers: a child of CreateProcessW serves a class over the channel it inherited; the
// parent reaches it with CoCreateInstance(CLSCTX_LOCAL_SERVER), from several threads, and gets an
// error in bounded time when the child ends or stops answering.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "platform/qkwin.h"

#include <sys/socket.h>

namespace {

// {3E0F7C11-5B8A-4C3E-9D1B-7A2C4E6F8A01}
constexpr IID kCalcIid = {0x3E0F7C11, 0x5B8A, 0x4C3E, {0x9D, 0x1B, 0x7A, 0x2C, 0x4E, 0x6F, 0x8A, 0x01}};
// {3E0F7C11-5B8A-4C3E-9D1B-7A2C4E6F8A02}
constexpr CLSID kCalcClass = {0x3E0F7C11, 0x5B8A, 0x4C3E, {0x9D, 0x1B, 0x7A, 0x2C, 0x4E, 0x6F, 0x8A, 0x02}};

struct ICalc : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Add(int a, int b, int* sum) = 0;
  virtual HRESULT STDMETHODCALLTYPE Wait(DWORD ms) = 0;
  virtual HRESULT STDMETHODCALLTYPE Other(ICalc** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE Pid(DWORD* pid) = 0;
};

class Calc final : public ICalc, public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == kCalcIid) *ppv = static_cast<ICalc*>(this);
    else if (riid == IID_IClassFactory) *ppv = static_cast<IClassFactory*>(this);
    else return *ppv = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Add(int a, int b, int* sum) override { return *sum = a + b, S_OK; }
  HRESULT STDMETHODCALLTYPE Wait(DWORD ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Other(ICalc** out) override { return *out = new Calc, S_OK; }
  HRESULT STDMETHODCALLTYPE Pid(DWORD* pid) override { return *pid = DWORD(getpid()), S_OK; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    Calc* c = new Calc;
    HRESULT hr = c->QueryInterface(riid, ppv);
    c->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
};

class CalcProxy final : public ICalc {
 public:
  explicit CalcProxy(HQKRPCREF ref) : ref_(ref) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == kCalcIid) return AddRef(), *ppv = static_cast<ICalc*>(this), S_OK;
    return QkPlat_RpcQueryInterface(ref_, riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (!n) {
      QkPlat_RpcRelease(ref_);
      delete this;
    }
    return n;
  }
  HRESULT STDMETHODCALLTYPE Add(int a, int b, int* sum) override {
    int in[2] = {a, b};
    return CallFor(1, in, sizeof in, sum);
  }
  HRESULT STDMETHODCALLTYPE Wait(DWORD ms) override { return CallFor(2, &ms, 4, static_cast<DWORD*>(nullptr)); }
  HRESULT STDMETHODCALLTYPE Other(ICalc** out) override {
    *out = nullptr;
    DWORD id = 0;
    HRESULT hr = CallFor(3, nullptr, 0, &id);
    return SUCCEEDED(hr) ? QkPlat_RpcUnmarshal(ref_, id, kCalcIid, reinterpret_cast<void**>(out)) : hr;
  }
  HRESULT STDMETHODCALLTYPE Pid(DWORD* pid) override { return CallFor(4, nullptr, 0, pid); }
  DWORD ServerPid() const { return QkPlat_RpcServerProcessId(ref_); }
  // 20 + 22 added by the server's object that `other` stands for (named by its id), or by the
  // object of the id given.
  HRESULT AddByOther(const CalcProxy* other, int* sum) { return AddById(QkPlat_RpcObjectId(other->ref_), sum); }
  HRESULT AddById(DWORD id, int* sum) { return CallFor(5, &id, 4, sum); }

 private:
  // A call whose answer is one 32-bit value (or nothing).
  template <class T>
  HRESULT CallFor(DWORD method, const void* in, DWORD size, T* out) {
    BYTE* reply = nullptr;
    DWORD n = 0;
    HRESULT hr = QkPlat_RpcCall(ref_, method, in, size, &reply, &n);
    if (SUCCEEDED(hr) && out) {
      if (n == 4) std::memcpy(out, reply, 4);
      else hr = RPC_E_INVALID_DATA;
    }
    QkPlat_RpcFree(reply);
    return hr;
  }
  HQKRPCREF ref_;
  std::atomic<ULONG> refs_{1};
};

HRESULT MakeCalcProxy(HQKRPCREF ref, void** ppv) {
  *ppv = static_cast<ICalc*>(new CalcProxy(ref));
  return S_OK;
}

HRESULT CalcStub(IUnknown* object, DWORD method, const BYTE* in, DWORD size, HQKRPCREPLY reply) {
  auto* calc = static_cast<ICalc*>(object);
  switch (method) {
    case 1: {
      if (size != 8) return E_INVALIDARG;
      int a, b, sum = 0;
      std::memcpy(&a, in, 4);
      std::memcpy(&b, in + 4, 4);
      HRESULT hr = calc->Add(a, b, &sum);
      QkPlat_RpcWrite(reply, &sum, 4);
      return hr;
    }
    case 2: {
      if (size != 4) return E_INVALIDARG;
      DWORD ms;
      std::memcpy(&ms, in, 4);
      return calc->Wait(ms);
    }
    case 3: {
      ICalc* other = nullptr;
      HRESULT hr = calc->Other(&other);
      if (SUCCEEDED(hr)) {
        QkPlat_RpcWriteObject(reply, other, kCalcIid);
        other->Release();
      }
      return hr;
    }
    case 4: {
      DWORD pid = 0;
      HRESULT hr = calc->Pid(&pid);
      QkPlat_RpcWrite(reply, &pid, 4);
      return hr;
    }
    case 5: {
      if (size != 4) return E_INVALIDARG;
      DWORD id;
      std::memcpy(&id, in, 4);
      ICalc* named = nullptr;
      HRESULT hr = QkPlat_RpcFindObject(id, kCalcIid, reinterpret_cast<void**>(&named));
      if (FAILED(hr)) return hr;
      int sum = 0;
      hr = named->Add(20, 22, &sum);
      named->Release();
      QkPlat_RpcWrite(reply, &sum, 4);
      return hr;
    }
    default:
      return E_NOTIMPL;
  }
}

// The child: registers the class after the delay given, then serves until its parent has gone.
QK_TEST_CHILD(local_calc_server) {
  QkPlat_RpcRegisterInterface(kCalcIid, MakeCalcProxy, CalcStub);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::this_thread::sleep_for(std::chrono::milliseconds(argc > 0 ? atoi(argv[0]) : 0));
  Calc* factory = new Calc;
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(kCalcClass, static_cast<IClassFactory*>(factory), CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie)))
    return 2;
  const pid_t parent = getppid();
  while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

// The channel a child inherited: its one connected sequenced-packet socket (its agent's socket
// listens).
int InheritedChannel() {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = atoi(e.path().filename().c_str());
    int type = 0, listening = 1;
    socklen_t n = sizeof type, m = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) == 0 && type == SOCK_SEQPACKET &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &m) == 0 && !listening)
      return fd;
  }
  return -1;
}

// A child that breaks the channel's rules: it first announces the class under another process's
// id, then registers it properly.
QK_TEST_CHILD(local_bad_announcer) {
  QkPlat_RpcRegisterInterface(kCalcIid, MakeCalcProxy, CalcStub);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // An announcement: magic "QKRP", kind 6, sequence 0, object 0, the process id, 16 bytes of class.
  const uint32_t head[6] = {0x50524B51u, 6, 0, 0, uint32_t(getpid()) + 1, sizeof(CLSID)};
  uint8_t msg[sizeof head + sizeof(CLSID)];
  std::memcpy(msg, head, sizeof head);  // little-endian on the machines we run on
  std::memcpy(msg + sizeof head, &kCalcClass, sizeof(CLSID));
  if (send(InheritedChannel(), msg, sizeof msg, MSG_NOSIGNAL) != ssize_t(sizeof msg)) return 3;
  std::this_thread::sleep_for(std::chrono::milliseconds(argc > 0 ? atoi(argv[0]) : 0));
  Calc* factory = new Calc;
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(kCalcClass, static_cast<IClassFactory*>(factory), CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie)))
    return 2;
  const pid_t parent = getppid();
  while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    QkPlat_RpcRegisterInterface(kCalcIid, MakeCalcProxy, CalcStub);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  void TearDown() override {
    if (pi_.hProcess) {
      TerminateProcess(pi_.hProcess, 1);
      WaitForSingleObject(pi_.hProcess, 5000);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
    QkPlat_RpcSetTimeout(0);
    CoUninitialize();
  }
  bool Launch(const char* child, int delayMs) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    std::string line = "\"" + std::string(exe, size_t(n)) + "\" --qk-child " + child + " " + std::to_string(delayMs);
    std::u16string wide(line.begin(), line.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
  }
  // Starts the server child (registering after delayMs) and waits until its class is reached.
  ICalc* Start(int delayMs = 0) {
    if (!Launch("local_calc_server", delayMs)) return nullptr;
    for (int i = 0; i < 400; ++i) {
      ICalc* calc = nullptr;
      HRESULT hr = CoCreateInstance(kCalcClass, nullptr, CLSCTX_LOCAL_SERVER, kCalcIid, reinterpret_cast<void**>(&calc));
      if (hr != REGDB_E_CLASSNOTREG) {
        EXPECT_EQ(hr, S_OK);
        return calc;
      }
      ++notYet_;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return nullptr;
  }
  PROCESS_INFORMATION pi_{};
  int notYet_ = 0;
};

TEST_F(LocalServer, ChildServesItsParent) {
  ICalc* calc = Start(200);
  ASSERT_NE(calc, nullptr);
  EXPECT_GT(notYet_, 0);  // not registered yet: REGDB_E_CLASSNOTREG, as a polling starter expects
  int sum = 0;
  EXPECT_EQ(calc->Add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  DWORD pid = 0;
  EXPECT_EQ(calc->Pid(&pid), S_OK);
  EXPECT_EQ(pid, pi_.dwProcessId);
  EXPECT_EQ(static_cast<CalcProxy*>(calc)->ServerPid(), pi_.dwProcessId);
  // Objects flow from the server; another interface is asked of the server's object.
  ICalc* other = nullptr;
  ASSERT_EQ(calc->Other(&other), S_OK);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Add(1, 2, &sum), S_OK);
  EXPECT_EQ(sum, 3);
  // A request names a server object back to the server by its id; an id it never gave is refused.
  sum = 0;
  EXPECT_EQ(static_cast<CalcProxy*>(calc)->AddByOther(static_cast<CalcProxy*>(other), &sum), S_OK);
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(static_cast<CalcProxy*>(calc)->AddById(0x7FFFFFF0u, &sum), E_INVALIDARG);
  EXPECT_EQ(static_cast<CalcProxy*>(calc)->AddById(0, &sum), E_INVALIDARG);
  other->Release();
  IUnknown* none = nullptr;
  EXPECT_EQ(calc->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
  // Threads of their own, each with its own connection, in parallel.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int i = 0; i < 50; ++i) {
        int s = 0;
        if (calc->Add(t, i, &s) == S_OK && s == t + i) ++good;
      }
      CoUninitialize();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
  calc->Release();
  // Only the local context reaches another process.
  ICalc* inproc = nullptr;
  EXPECT_EQ(CoCreateInstance(kCalcClass, nullptr, CLSCTX_INPROC_SERVER, kCalcIid, reinterpret_cast<void**>(&inproc)),
            REGDB_E_CLASSNOTREG);
}

// The number of descriptors this process has open.
int OpenDescriptors() { return int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {})); }

TEST_F(LocalServer, EndedServerFailsTheCallsInBoundedTime) {
  ICalc* calc = Start();
  ASSERT_NE(calc, nullptr);
  int sum = 0;
  ASSERT_EQ(calc->Add(1, 1, &sum), S_OK);
  // Another thread with a connection of its own, used again once the server has gone.
  std::mutex m;
  std::condition_variable cv;
  int stage = 0;
  HRESULT late = S_OK;
  int before = 0, after = 0;
  std::thread other([&] {
    int s = 0;
    calc->Add(2, 2, &s);
    std::unique_lock<std::mutex> lock(m);
    stage = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return stage == 2; });
    before = OpenDescriptors();
    late = calc->Add(2, 2, &s);
    after = OpenDescriptors();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return stage == 1; });
  }
  // Killed while a call waits for its answer: the call fails at once, later ones too.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TerminateProcess(pi_.hProcess, 9);
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(calc->Wait(20000), RPC_S_SERVER_UNAVAILABLE);
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(calc->Add(1, 1, &sum), RPC_E_DISCONNECTED);
  {
    std::lock_guard<std::mutex> lock(m);
    stage = 2;
  }
  cv.notify_all();
  other.join();
  EXPECT_EQ(late, RPC_E_DISCONNECTED);
  EXPECT_EQ(after, before - 1);  // that thread's connection to the ended server is closed
  calc->Release();  // still releasable
  ICalc* again = nullptr;
  EXPECT_EQ(CoCreateInstance(kCalcClass, nullptr, CLSCTX_LOCAL_SERVER, kCalcIid, reinterpret_cast<void**>(&again)),
            REGDB_E_CLASSNOTREG);
}

TEST_F(LocalServer, ServerThatStopsAnsweringTimesOut) {
  ICalc* calc = Start();
  ASSERT_NE(calc, nullptr);
  QkPlat_RpcSetTimeout(300);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(calc->Wait(5000), RPC_E_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // The late answer is not taken for the next call's: this thread talks on a new connection
  // (given the usual time-out: a new connection on a busy machine may take longer than 300 ms).
  QkPlat_RpcSetTimeout(0);
  int sum = 0;
  EXPECT_EQ(calc->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
  calc->Release();
}

TEST_F(LocalServer, ChildThatBreaksTheChannelRulesIsNotUsedAgain) {
  ASSERT_TRUE(Launch("local_bad_announcer", 300));
  // The false announcement ends the use of the child; its later proper one is not taken.
  for (int i = 0; i < 40; ++i) {
    ICalc* calc = nullptr;
    HRESULT hr = CoCreateInstance(kCalcClass, nullptr, CLSCTX_LOCAL_SERVER, kCalcIid, reinterpret_cast<void**>(&calc));
    ASSERT_EQ(hr, REGDB_E_CLASSNOTREG) << "attempt " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace
