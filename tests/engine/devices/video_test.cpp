// The video class registry: its window outputs forwarding to a renderer, its capture inputs from
// the system's video capture devices, the enumerators and the sinks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/devices/qkvideo.h"

namespace {

std::string Narrow(const WCHAR* s) {
  std::string out;
  for (; *s; ++s) out += char(*s);
  return out;
}

// A renderer that logs what the output asks of it.
struct LogRenderer : IQkVideoRenderer {
  // Starts at 1 for the test's own reference. The object lives on the stack, so Release only
  // counts down and never deletes; a value back at 1 means that the output has let go.
  ULONG refs = 1;
  HRESULT attachAnswer = S_OK;
  std::vector<std::string> log;
  RECT dest{};

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    // The comma operator clears the out pointer first and then yields the error as the return
    // value.
    if (riid != IID_IUnknown) return *out = nullptr, E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP Attach(HWND, ULONGLONG value, IReferenceClock*) override {
    // Logged before the answer is given, so an attach that is set up to fail still appears in the
    // log.
    log.push_back("attach " + std::to_string(value));
    return attachAnswer;
  }
  STDMETHODIMP Run() override { return Note("run"); }
  STDMETHODIMP Stop() override { return Note("stop"); }
  STDMETHODIMP Pause() override { return Note("pause"); }
  STDMETHODIMP Seek(LONGLONG p) override { return Note("seek " + std::to_string(p)); }
  STDMETHODIMP PreviewRun() override { return Note("prun"); }
  STDMETHODIMP PreviewStop() override { return Note("pstop"); }
  STDMETHODIMP PreviewPause() override { return Note("ppause"); }
  STDMETHODIMP PreviewSeek(LONGLONG p) override { return Note("pseek " + std::to_string(p)); }
  STDMETHODIMP Call(ULONGLONG a, ULONGLONG b, ULONGLONG c) override {
    return Note("call " + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c));
  }
  STDMETHODIMP SetDestinationRect(const RECT* r, DWORD) override {
    // Copied, because the caller's rectangle need not outlive the call.
    dest = *r;
    return Note("dest");
  }
  STDMETHODIMP SetClock(IReferenceClock*) override { return Note("clock"); }
  HRESULT Note(std::string s) {
    log.push_back(std::move(s));
    return S_OK;
  }
  // Joins the logged calls with "; " and empties the log, so each check sees just the calls made
  // since the previous Take. An empty string means that nothing reached this renderer.
  std::string Take() {
    std::string all;
    for (auto& s : log) all += (all.empty() ? "" : "; ") + s;
    log.clear();
    return all;
  }
};

// A sink whose events do nothing; what matters is its reference count, which shows whether a
// device still holds it.
struct CountedSink : IQkVideoNotify {
  ULONG refs = 1;
  STDMETHODIMP QueryInterface(REFIID, void** out) override { return *out = nullptr, E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP OnEvent0(IUnknown*, DWORD) override { return S_OK; }
  STDMETHODIMP OnEvent1(IUnknown*, DWORD) override { return S_OK; }
  STDMETHODIMP OnEvent2(IUnknown*, ULONGLONG, DWORD) override { return S_OK; }
  STDMETHODIMP OnEvent3(IUnknown*, ULONGLONG, DWORD) override { return S_OK; }
  STDMETHODIMP OnEvent4(IUnknown*, ULONGLONG, DWORD) override { return S_OK; }
  STDMETHODIMP OnEvent5(IUnknown*, ULONGLONG, ULONGLONG, DWORD) override { return S_OK; }
};

class VideoClasses : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override {
    // The registry has to go before CoUninitialize. The name list is reset as well, since it is
    // set outside the fixture and would otherwise carry over to the next test.
    if (registry_) registry_->Release();
    QkPlat_SetVideoInputNames(nullptr, 0);
    CoUninitialize();
  }
  // The registry over `count` capture devices named "Cam 1", "Cam 2", ...
  IVideoClasses* Make(UINT count) {
    // Call once per test: a second call would overwrite registry_ without releasing the first one.
    names_.clear();
    // The suffix is a letter counted from 'A', so index 0 gives "Cam A" and index 19 gives "Cam
    // T".
    for (UINT i = 0; i < count; ++i) names_.push_back(u"Cam " + std::u16string(1, char16_t(u'A' + i)));
    std::vector<LPCWSTR> list;
    // Pointers are taken only after names_ is complete. A push_back that reallocates moves the
    // strings, and a short string's characters may move with it.
    for (auto& n : names_) list.push_back(n.c_str());
    static const LPCWSTR kNone[] = {u""};
    // With a count of 0 a non-null list is still passed, because data() of an empty vector may be
    // null.
    QkPlat_SetVideoInputNames(count ? list.data() : kNone, count);
    EXPECT_EQ(CVideoClasses_CreateInstance(nullptr, IID_IVideoClasses, reinterpret_cast<void**>(&registry_)), S_OK);
    return registry_;
  }
  // Fetches one device at a time until Next returns something other than S_OK. The caller owns a
  // reference to each device and gives it back with ReleaseAll.
  std::vector<IVideoOut*> Outputs() {
    std::vector<IVideoOut*> all;
    IEnumVideoOut* e = nullptr;
    EXPECT_EQ(registry_->EnumOutputs(&e), S_OK);
    IVideoOut* o = nullptr;
    while (e->Next(1, &o, nullptr) == S_OK) all.push_back(o);
    e->Release();
    return all;
  }
  std::vector<IVideoIn*> Inputs(HRESULT* first = nullptr) {
    std::vector<IVideoIn*> all;
    IEnumVideoIn* e = nullptr;
    EXPECT_EQ(registry_->EnumInputs(&e), S_OK);
    IVideoIn* in = nullptr;
    HRESULT hr;
    while ((hr = e->Next(1, &in, nullptr)) == S_OK) all.push_back(in);
    // Set only if no input was listed, so the caller can tell how the very first Next ended;
    // otherwise *first keeps its value.
    if (first && all.empty()) *first = hr;
    e->Release();
    return all;
  }
  static std::string Name(IUnknown* device) {
    // Zeroed, so a device that answers to neither interface yields an empty name.
    WCHAR buf[64] = {};
    IVideoOut* o = nullptr;
    IVideoIn* i = nullptr;
    if (device->QueryInterface(IID_IVideoOut, reinterpret_cast<void**>(&o)) == S_OK) {
      o->GetName(buf, 64);
      o->Release();
    } else if (device->QueryInterface(IID_IVideoIn, reinterpret_cast<void**>(&i)) == S_OK) {
      i->GetName(buf, 64);
      i->Release();
    }
    return Narrow(buf);
  }
  template <class T>
  static void ReleaseAll(std::vector<T*>& v) {
    for (auto* p : v) p->Release();
    v.clear();
  }

  IVideoClasses* registry_ = nullptr;
  std::vector<std::u16string> names_;
};

TEST_F(VideoClasses, ThreeWindowOutputsAndNoInputsWithoutCaptureDevices) {
  Make(0);
  auto outs = Outputs();
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(Name(outs[0]), "Video device 1");
  EXPECT_EQ(Name(outs[1]), "Video device 2");
  EXPECT_EQ(Name(outs[2]), "Video device 3");
  HRESULT first = E_FAIL;
  EXPECT_TRUE(Inputs(&first).empty());
  EXPECT_EQ(first, S_FALSE);
  // A name cut to the buffer; nothing for a size below 1.
  WCHAR small[4] = {u'x', u'x', u'x', u'x'};
  outs[0]->GetName(small, 4);
  // Four characters of room hold three letters and the terminator, which Narrow needs to find the
  // end.
  EXPECT_EQ(Narrow(small), "Vid");
  small[0] = u'z';
  outs[0]->GetName(small, 0);
  EXPECT_EQ(small[0], u'z');
  ReleaseAll(outs);

  IUnknown* unk = nullptr;
  EXPECT_EQ(CVideoClasses_CreateInstance(nullptr, IID_IVideoOut, reinterpret_cast<void**>(&unk)), E_NOINTERFACE);
  EXPECT_EQ(unk, nullptr);
}

TEST_F(VideoClasses, TwentyOfTwentyFiveCaptureDevicesAreListedInOrder) {
  Make(25);
  auto ins = Inputs();
  ASSERT_EQ(ins.size(), kVideoInputsMax);
  EXPECT_EQ(Name(ins[0]), "Cam A");
  EXPECT_EQ(Name(ins[19]), "Cam T");
  ReleaseAll(ins);

  // Class-level skipping: past the end is refused and leaves the index alone.
  IEnumVideoOut* e = nullptr;
  ASSERT_EQ(registry_->EnumOutputs(&e), S_OK);
  IVideoOut* o[3] = {};
  ULONG fetched = 9;
  EXPECT_EQ(e->Next(3, o, &fetched), S_OK);  // the registry's enumerator passes the call on
  EXPECT_EQ(fetched, 3u);
  for (auto* p : o) p->Release();
  // All three outputs have been fetched, so even one more step would pass the end.
  EXPECT_EQ(e->Skip(1), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  IEnumVideoOut* copy = reinterpret_cast<IEnumVideoOut*>(1);
  EXPECT_EQ(e->Clone(&copy), E_NOTIMPL);
  e->Release();
}

TEST_F(VideoClasses, PlayAndPreviewOutputsForwardToTheirRenderers) {
  Make(0);
  auto outs = Outputs();
  // A popup without a border has a client area as large as the window, which is why 320 by 240 is
  // expected below as the destination.
  HWND window = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 320, 240, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  LogRenderer play, preview;

  // Nothing is open: the registry's operations reach no renderer.
  EXPECT_EQ(registry_->Start(5), S_OK);
  EXPECT_EQ(outs[0]->Seek(1), QK_E_NOTENABLED);

  ASSERT_EQ(outs[0]->Open(window, &play, 7), S_OK);
  EXPECT_EQ(play.Take(), "attach 7; dest");
  EXPECT_EQ(play.dest.right, 320);
  EXPECT_EQ(play.dest.bottom, 240);
  EXPECT_EQ(outs[0]->Open(window, &play, 7), QK_E_ALLOCATED);
  ASSERT_EQ(outs[1]->Open(window, &preview, 0), S_OK);
  // Discards the log of the open, so the later checks see only forwarded operations.
  preview.Take();

  // 2147483648 is one more than a signed 32-bit value can hold, so a position narrowed on the way
  // would show up in the log.
  EXPECT_EQ(registry_->Start(0x80000000LL), S_OK);
  // The log holds no second attach, so the refused open above did not reach the renderer.
  EXPECT_EQ(play.Take(), "seek 2147483648; run");
  EXPECT_EQ(registry_->Cue(40), S_OK);
  EXPECT_EQ(play.Take(), "pause; seek 40");
  EXPECT_EQ(registry_->Seek(41), S_OK);
  EXPECT_EQ(registry_->Stop(), S_OK);
  EXPECT_EQ(play.Take(), "seek 41; stop");
  // The playback operations went to the first output's renderer alone; the preview operations
  // below go to the second's.
  EXPECT_EQ(preview.Take(), "");

  // A seek of a running preview stops, pauses at the position and runs again.
  EXPECT_EQ(registry_->PreviewStart(10), S_OK);
  EXPECT_EQ(preview.Take(), "pseek 10; prun");
  EXPECT_EQ(registry_->PreviewSeek(20), S_OK);
  EXPECT_EQ(preview.Take(), "pstop; ppause; pseek 20; pseek 20; prun");
  EXPECT_EQ(registry_->PreviewStop(), S_OK);
  EXPECT_EQ(registry_->PreviewSeek(30), S_OK);
  // With the preview stopped, the seek is passed on by itself, without the stop, pause and run
  // around it.
  EXPECT_EQ(preview.Take(), "pstop; pseek 30");
  EXPECT_EQ(registry_->PreviewRendererCall(9), S_OK);
  EXPECT_EQ(preview.Take(), "call 9,0,0");
  EXPECT_EQ(play.Take(), "");

  // The capture and the "both" kinds are not this class's: the transport's cue fails with them.
  EXPECT_EQ(registry_->CaptureStart(), E_NOTIMPL);
  EXPECT_EQ(registry_->CaptureCue(), E_NOTIMPL);
  EXPECT_EQ(registry_->StartBoth(), E_NOTIMPL);
  EXPECT_EQ(registry_->CueBoth(), E_NOTIMPL);
  EXPECT_EQ(registry_->Reserved21(), E_NOTIMPL);
  EXPECT_EQ(registry_->Reserved19(), S_OK);

  EXPECT_EQ(outs[0]->Close(), S_FALSE);
  EXPECT_EQ(outs[0]->Close(), QK_E_NOTENABLED);
  EXPECT_EQ(play.refs, 1u) << "the renderer's reference goes with the close";
  EXPECT_EQ(outs[1]->Close(), S_FALSE);

  // An attach that fails: the renderer is let go, the failure returned, the output stays open.
  play.attachAnswer = E_ACCESSDENIED;
  EXPECT_EQ(outs[0]->Open(window, &play, 1), E_ACCESSDENIED);
  EXPECT_EQ(play.refs, 1u);
  EXPECT_EQ(outs[0]->Open(window, nullptr, 0), QK_E_ALLOCATED);
  EXPECT_EQ(outs[0]->Close(), S_FALSE);
  // Starts non-zero so that the check below proves the call clears it even though it fails.
  LONGLONG v = 5;
  EXPECT_EQ(outs[0]->Reserved20(&v), E_NOTIMPL);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(outs[0]->Reserved5(0, nullptr), E_POINTER);

  ReleaseAll(outs);
  DestroyWindow(window);
}

TEST_F(VideoClasses, SinksGetIdsAfterTheLastAndUnadviseReleasesOne) {
  Make(0);
  auto outs = Outputs();
  CountedSink sinks[4];
  DWORD ids[4] = {};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(outs[2]->Advise(&sinks[i], 100 + i, &ids[i]), S_OK);
  EXPECT_EQ(ids[0], 0u);
  EXPECT_EQ(ids[1], 1u);
  EXPECT_EQ(ids[2], 2u);
  EXPECT_EQ(outs[2]->Unadvise(1), S_OK);
  EXPECT_EQ(outs[2]->Unadvise(77), S_OK);  // unknown: nothing
  // One reference is the test's and one the device's; the sink with id 1 is back to the test's
  // alone.
  EXPECT_EQ(sinks[0].refs, 2u);
  EXPECT_EQ(sinks[1].refs, 1u);
  EXPECT_EQ(sinks[2].refs, 2u);
  ASSERT_EQ(outs[2]->Advise(&sinks[3], 0, &ids[3]), S_OK);
  // Id 1 is free by now but is not reused: the new sink gets the number after the highest one, 2.
  EXPECT_EQ(ids[3], 3u);
  EXPECT_EQ(outs[2]->Advise(nullptr, 0, &ids[3]), E_POINTER);
  ReleaseAll(outs);
  registry_->Release();
  // Cleared so that TearDown does not release the registry a second time.
  registry_ = nullptr;
  for (auto& s : sinks) EXPECT_EQ(s.refs, 1u) << "the last release of the device lets its sinks go";
}

struct CaptureLog {
  int calls = 0;
  DWORD context = 0, position = 0;
  void* buffer = nullptr;
};
// Global because the callback is a plain function and its DWORD context is too narrow for a 64-bit
// pointer. A test resets it before use.
CaptureLog g_capture;
HRESULT CaptureCallback(IVideoIn*, DWORD, DWORD context, DWORD position, DWORD, void* buffer, DWORD) {
  ++g_capture.calls;
  g_capture.context = context;
  g_capture.position = position;
  g_capture.buffer = buffer;
  return S_OK;
}

TEST_F(VideoClasses, CaptureInputKeepsItsStateAndReportsASeekWhileStopped) {
  Make(2);
  auto ins = Inputs();
  ASSERT_EQ(ins.size(), 2u);
  // The second device is used; both stay referenced until ReleaseAll.
  IVideoIn* in = ins[1];
  int frame = 0;
  void* buffer = &frame;
  g_capture = {};
  EXPECT_EQ(in->Seek(0), QK_E_NOTENABLED);
  EXPECT_EQ(in->Open(nullptr, 0, 0, CaptureCallback, 1), E_POINTER);
  EXPECT_EQ(in->Open(&buffer, 0, 0, nullptr, 1), E_POINTER);
  ASSERT_EQ(in->Open(&buffer, 0, 0, CaptureCallback, 42), S_OK);
  EXPECT_EQ(in->Open(&buffer, 0, 0, CaptureCallback, 42), QK_E_ALLOCATED);
  EXPECT_EQ(in->Seek(1234), S_OK);
  // A seek while stopped calls back once, before Seek returns, with the context given to Open, the
  // new position and the client's own buffer.
  EXPECT_EQ(g_capture.calls, 1);
  EXPECT_EQ(g_capture.context, 42u);
  EXPECT_EQ(g_capture.position, 1234u);
  EXPECT_EQ(g_capture.buffer, &frame);
  EXPECT_EQ(in->Start(), S_OK);
  EXPECT_EQ(in->Seek(99), S_OK);  // running: restarted, no call
  EXPECT_EQ(g_capture.calls, 1);
  EXPECT_EQ(in->Stop(), S_OK);
  EXPECT_EQ(in->Pause(), S_OK);
  EXPECT_EQ(in->Close(), S_FALSE);
  EXPECT_EQ(in->Close(), QK_E_NOTENABLED);
  ReleaseAll(ins);
}

}  // namespace
