// The worker thread of the clients on the process clock: waits that progress steps do not end,
// refusals while busy and after a cancel, the last release of a busy object.
#include <atomic>

#include "inet_fixture.h"
#include "platform/qkwin.h"

namespace {

constexpr int kSlowCommand = 200;

// A client whose one command moves a byte every 30 ms, 34 times (about a second).
class SlowClient : public CQkInetBase {
 public:
  static inline std::atomic<bool> destroyed{false};  // set by the worker thread
  static SlowClient* Make() { return new SlowClient(); }
  HRESULT Init() { return InitBase(u"slow"); }
  HRESULT Start() {
    EnterCriticalSection(&m_lock);
    HRESULT hr = !m_initialised ? E_FAIL : m_busy ? QK_E_INPROGRESS : RefuseIfEnded();
    if (hr == S_OK) {
      SendCmdToWorker(kSlowCommand);
      hr = QK_S_PENDING;
    }
    LeaveCriticalSection(&m_lock);
    return hr;
  }

 protected:
  ~SlowClient() override { destroyed = true; }
  HRESULT WorkerProcessCommand(void* session, int command, ULONGLONG* data) override {
    if (command != kSlowCommand) return CQkInetBase::WorkerProcessCommand(session, command, data);
    for (int i = 0; i < 34; ++i) {
      if (IsCancelled()) return QK_E_CANCELLED;
      Sleep(30);
      TransferProgressUpdate(1);
    }
    return S_OK;
  }
};

class InetBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QkPlat_SetClockMode("auto"));
    QkPlat_RegisterClockThread(TRUE);
    SlowClient::destroyed = false;
  }
  void TearDown() override {
    QkPlat_RegisterClockThread(FALSE);
    QkPlat_SetClockMode("real");
  }
};

TEST_F(InetBase, CompletionWaitIsNotEndedByProgress) {
  SlowClient* c = SlowClient::Make();
  ASSERT_EQ(c->Init(), S_OK);
  DWORD start = GetTickCount();
  ASSERT_EQ(c->Start(), QK_S_PENDING);
  EXPECT_EQ(c->Start(), QK_E_INPROGRESS);
  HRESULT r;
  EXPECT_EQ(c->GetRequestResult(&r), QK_E_INPROGRESS);
  EXPECT_EQ(c->WaitForRequestCompletion(100), QK_E_TIMEOUT);
  DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 100u);
  EXPECT_LT(waited, 130u);
  EXPECT_EQ(c->WaitForRequestStatusChange(1000), S_OK);  // the next progress step
  EXPECT_EQ(c->WaitForRequestCompletion(5000), S_OK);
  EXPECT_EQ(c->GetRequestResult(&r), S_OK);
  EXPECT_EQ(r, S_OK);
  LONGLONG done = 0, total = 0;
  EXPECT_EQ(c->GetTransferStatus(&done, &total), S_OK);
  EXPECT_EQ(done, 34);
  c->Release();  // queues the quit; the worker's own release destroys the object
  while (!SlowClient::destroyed) Sleep(10);
}

// After a cancel the running request ends cancelled and later requests are refused at once.
TEST_F(InetBase, CancelEndsTheRequestAndTheObject) {
  SlowClient* c = SlowClient::Make();
  ASSERT_EQ(c->Init(), S_OK);
  ASSERT_EQ(c->Start(), QK_S_PENDING);
  EXPECT_EQ(c->WaitForRequestStatusChange(1000), S_OK);
  EXPECT_EQ(c->CancelRequest(), S_OK);
  EXPECT_EQ(c->WaitForRequestCompletion(5000), S_OK);
  HRESULT r;
  EXPECT_EQ(c->GetRequestResult(&r), S_OK);
  EXPECT_EQ(r, QK_E_CANCELLED);
  EXPECT_EQ(c->Start(), QK_E_CANCELLED);
  c->Release();
  while (!SlowClient::destroyed) Sleep(10);
}

// The owner's last release of a busy object cancels its request; the worker destroys it.
TEST_F(InetBase, LastReleaseWhileBusyCancelsAndDestroys) {
  SlowClient* c = SlowClient::Make();
  ASSERT_EQ(c->Init(), S_OK);
  ASSERT_EQ(c->Start(), QK_S_PENDING);
  c->Release();  // sets the cancel flag: the busy worker ends and destroys the object
  DWORD start = GetTickCount();
  while (!SlowClient::destroyed) Sleep(10);
  EXPECT_LT(GetTickCount() - start, 100u);  // noticed at the next step, not after the whole second
}

}  // namespace
