// Video through the transport: a transport initialised with video flags holds the video class
// registry, lists its devices, and cues, starts, moves and stops the play output with the play
// and the preview output with the preview, as a host drives them through the plain functions.
#include <mutex>

#include "engine/devices/qkvideo.h"
#include "manager_fixture.h"

using namespace mgrtest;

namespace {

// The host's renderer: what the output asks of it, in order.
struct TvRenderer final : IQkVideoRenderer {
  std::mutex lock;
  std::string log;
  IReferenceClock* clock = nullptr;  // the last clock given, not counted
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *out = this;
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP Attach(HWND, ULONGLONG, IReferenceClock*) override { return S_OK; }
  STDMETHODIMP Run() override { return Note("run"); }
  STDMETHODIMP Stop() override { return Note("stop"); }
  STDMETHODIMP Pause() override { return Note("pause"); }
  STDMETHODIMP Seek(LONGLONG p) override { return Note("seek " + std::to_string(p)); }
  STDMETHODIMP PreviewRun() override { return Note("prun"); }
  STDMETHODIMP PreviewStop() override { return Note("pstop"); }
  STDMETHODIMP PreviewPause() override { return Note("ppause"); }
  STDMETHODIMP PreviewSeek(LONGLONG p) override { return Note("pseek " + std::to_string(p)); }
  STDMETHODIMP Call(ULONGLONG a, ULONGLONG, ULONGLONG) override { return Note(a ? "call timer" : "call none"); }
  STDMETHODIMP SetDestinationRect(const RECT*, DWORD) override { return S_OK; }
  STDMETHODIMP SetClock(IReferenceClock* c) override {
    clock = c;
    return Note(c ? "clock" : "no clock");
  }
  HRESULT Note(const std::string& s) {
    std::lock_guard<std::mutex> g(lock);
    log += (log.empty() ? "" : "; ") + s;
    return S_OK;
  }
  std::string Take() {
    std::lock_guard<std::mutex> g(lock);
    std::string all;
    all.swap(log);
    return all;
  }
};

HRESULT TvAgreeingHost(IQKTransport*, DWORD, DWORD*, ULONGLONG, LONGLONG*, HRESULT) { return S_OK; }

class TransportVideoTest : public ManagerTest {
 protected:
  void TearDown() override {
    for (IVideoOut* o : outputs_)
      if (o) {
        o->Close();
        o->Release();
      }
    ManagerTest::TearDown();
  }
  // The registry's outputs, through the transport's enumeration.
  void TakeOutputs() {
    IUnknown* e = nullptr;
    ASSERT_EQ(Transport_QueryInternalInterface(IID_IEnumVideoOut, reinterpret_cast<void**>(&e)), S_OK);
    ULONG n = 0;
    EXPECT_EQ(static_cast<IEnumVideoOut*>(e)->Next(3, outputs_, &n), S_OK);
    e->Release();
    ASSERT_EQ(n, 3u);
  }
  IVideoOut* outputs_[3] = {};
  TvRenderer play, preview;  // outlive the outputs that hold them (closed in TearDown)
};

TEST_F(TransportVideoTest, ThePlayOutputIsCuedStartedMovedAndStoppedWithThePlay) {
  ASSERT_EQ(Transport_Init(TvAgreeingHost, 0, 0xB0000000u, 0x2, nullptr, nullptr), S_OK);
  TakeOutputs();
  WCHAR name[32] = {};
  outputs_[2]->GetName(name, 32);
  EXPECT_EQ(Utf8(name), "Video device 3");
  ASSERT_EQ(outputs_[0]->Open(nullptr, &play, 0), S_OK);
  ASSERT_EQ(outputs_[1]->Open(nullptr, &preview, 0), S_OK);

  // A video-only play: no mixer is needed.
  ASSERT_EQ(Transport_StartRec(0x80000000u, 5000000, -1, 0, 0, 0, 0), S_OK);
  EXPECT_EQ(play.Take(), "pause; seek 5000000; clock; seek 5000000; run");
  ASSERT_NE(play.clock, nullptr);
  LONGLONG now = -1;
  EXPECT_EQ(play.clock->GetTime(&now), S_OK);  // the play timer: at the start position or later
  EXPECT_GE(now, 5000000);
  EXPECT_EQ(Transport_Seek(0, 20000000, -1, nullptr), S_OK);
  EXPECT_EQ(play.Take(), "seek 20000000");
  EXPECT_EQ(Transport_StopRec(1, 0, 0), S_OK);
  EXPECT_EQ(play.Take(), "stop; clock");
  EXPECT_EQ(preview.Take(), "");

  // The preview output follows the preview, and learns of the preview timer first.
  ASSERT_EQ(Transport_StartPreview(0, 100000000, nullptr, 1.0), S_OK);
  EXPECT_EQ(preview.Take(), "call timer; ppause; pseek 0; pseek 0; prun");
  EXPECT_EQ(Transport_StopPreview(0xA0000000u, 0), S_OK);
  EXPECT_EQ(preview.Take(), "pstop");
  EXPECT_EQ(play.Take(), "");

  // The window outputs record nothing: a capture start fails as the video class answers it.
  EXPECT_EQ(Transport_StartRec(0x40000000u, 0, -1, 0, 0, 0, 0), E_NOTIMPL);
  EXPECT_EQ(Transport_GetStatus() & 0x2, 0u);
}

TEST_F(TransportVideoTest, WithoutVideoFlagsThereIsNoRegistry) {
  ASSERT_EQ(Transport_Init(TvAgreeingHost, 0, 0x30000000u, 0x2, nullptr, nullptr), S_OK);
  IUnknown* e = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(Transport_QueryInternalInterface(IID_IEnumVideoOut, reinterpret_cast<void**>(&e)), E_NOINTERFACE);
  EXPECT_EQ(e, nullptr);
  // Video bits of a start drive nothing then.
  ASSERT_EQ(Transport_StartRec(0x80000000u, 0, -1, 0, 0, 0, 0), S_OK);
  EXPECT_EQ(Transport_StopRec(1, 0, 0), S_OK);
}

}  // namespace
