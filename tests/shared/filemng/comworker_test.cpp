// The COM worker thread: where requests run, its apartment, its waits and its end.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/filemng/qkcomworker.h"

namespace {

DWORD ThreadIdOfCaller(ULONG_PTR) { return GetCurrentThreadId(); }

class ComWorker : public ::testing::Test {
 protected:
  void SetUp() override { QkComWorker_Init(&worker_); }
  void TearDown() override { QkComWorker_Stop(&worker_); }
  DWORD Run(QKCOMWORKER_FUNC f, ULONG_PTR arg = 0) {
    DWORD result = 0xDEADBEEF;
    EXPECT_EQ(RunOnComWorkerThread(&worker_, f, arg, &result), S_OK);
    return result;
  }
  _QKCOMWORKER worker_;
};

TEST_F(ComWorker, RequestsRunOnOneThreadAndNestedOnesRunInline) {
  EXPECT_EQ(worker_.hThread, nullptr);
  const DWORD first = Run(ThreadIdOfCaller);
  ASSERT_NE(worker_.hThread, nullptr);
  EXPECT_EQ(first, worker_.threadId);
  EXPECT_NE(first, GetCurrentThreadId());
  EXPECT_EQ(Run(ThreadIdOfCaller), first);

  // A request that asks for another runs it at once on the same thread (a wait would deadlock).
  static _QKCOMWORKER* s_worker;
  s_worker = &worker_;
  const DWORD nested = Run([](ULONG_PTR) -> DWORD {
    DWORD inner = 0;
    if (RunOnComWorkerThread(s_worker, ThreadIdOfCaller, 0, &inner) != S_OK) return 0;
    return inner == GetCurrentThreadId() ? inner : 1;
  });
  EXPECT_EQ(nested, first);

  // The function's own failure comes back as its value.
  EXPECT_EQ(Run([](ULONG_PTR a) -> DWORD { return DWORD(a); }, ULONG_PTR(E_OUTOFMEMORY)), DWORD(E_OUTOFMEMORY));
  DWORD result = 0;
  EXPECT_EQ(RunOnComWorkerThread(&worker_, nullptr, 0, &result), E_POINTER);
  EXPECT_EQ(RunOnComWorkerThread(&worker_, ThreadIdOfCaller, 0, nullptr), E_POINTER);
}

TEST_F(ComWorker, StaysInTheMultithreadedApartmentAfterASurplusUninitialise) {
  // In the multithreaded apartment: a single-threaded one is refused, another entry counts.
  EXPECT_EQ(HRESULT(Run([](ULONG_PTR) -> DWORD { return DWORD(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); })),
            RPC_E_CHANGED_MODE);
  Run([](ULONG_PTR) -> DWORD {
    CoUninitialize();
    return 0;
  });
  const HRESULT again = HRESULT(Run([](ULONG_PTR) -> DWORD {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) CoUninitialize();
    return DWORD(hr);
  }));
  EXPECT_EQ(again, S_FALSE);  // S_OK would mean the thread had left the apartment
}

TEST_F(ComWorker, StoppingOneThatNeverRanClosesNothingAndItStaysStopped) {
  QkComWorker_Stop(&worker_);
  EXPECT_EQ(worker_.hThread, nullptr);
  EXPECT_EQ(worker_.hRequestEvent, nullptr);
  EXPECT_EQ(worker_.hDoneEvent, nullptr);
  EXPECT_NE(worker_.stop, 0);
  DWORD result = 5;
  EXPECT_EQ(RunOnComWorkerThread(&worker_, ThreadIdOfCaller, 0, &result), E_FAIL);
  EXPECT_EQ(result, 5u);
  QkComWorker_Init(&worker_);
  EXPECT_NE(Run(ThreadIdOfCaller), 0u);
  QkComWorker_Stop(&worker_);
  EXPECT_EQ(worker_.hThread, nullptr);
  EXPECT_EQ(worker_.hRequestEvent, nullptr);
  EXPECT_EQ(worker_.hDoneEvent, nullptr);
  QkComWorker_Stop(&worker_);  // twice is harmless
}

std::atomic<DWORD> g_apcThread{0};

TEST_F(ComWorker, AnAsynchronousCallRunsInItsWaitAndCompletesNoRequest) {
  EXPECT_EQ(Run([](ULONG_PTR) -> DWORD { return 5; }), 5u);
  HANDLE ran = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(QueueUserAPC(
                [](ULONG_PTR event) {
                  g_apcThread = GetCurrentThreadId();
                  SetEvent(reinterpret_cast<HANDLE>(event));
                },
                worker_.hThread, reinterpret_cast<ULONG_PTR>(ran)),
            0u);
  ASSERT_EQ(WaitForSingleObject(ran, 10000), WAIT_OBJECT_0);
  CloseHandle(ran);
  EXPECT_EQ(g_apcThread.load(), worker_.threadId);
  // Had the call's wake-up been taken for a finished request, this one would come back at once
  // with the last request's value.
  EXPECT_EQ(Run([](ULONG_PTR) -> DWORD {
              Sleep(50);
              return 77;
            }),
            77u);
}

TEST_F(ComWorker, ARequestThatEndsTheThreadFailsInsteadOfHanging) {
  DWORD result = 9;
  EXPECT_EQ(RunOnComWorkerThread(&worker_, [](ULONG_PTR) -> DWORD { ExitThread(3); }, 0, &result), E_FAIL);
  EXPECT_EQ(result, 9u);
  EXPECT_EQ(RunOnComWorkerThread(&worker_, ThreadIdOfCaller, 0, &result), E_FAIL);
  QkComWorker_Stop(&worker_);
  EXPECT_EQ(worker_.hThread, nullptr);
}

TEST_F(ComWorker, CallersOnManyThreadsTakeTurns) {
  std::mutex turn;  // the manager's mutex serialises its callers the same way
  std::atomic<int> wrong{0}, done{0};
  const DWORD workerId = Run(ThreadIdOfCaller);
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::lock_guard<std::mutex> lock(turn);
        DWORD result = 0;
        const ULONG_PTR arg = ULONG_PTR(t * 1000 + i);
        if (RunOnComWorkerThread(&worker_, [](ULONG_PTR a) -> DWORD { return DWORD(a) ^ GetCurrentThreadId(); },
                                 arg, &result) != S_OK ||
            result != (DWORD(arg) ^ workerId))
          ++wrong;
        ++done;
      }
    });
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(done.load(), 240);
}

}  // namespace
