// A stand-in effect chain for the track-graph tests. It gives back what it is given, delayed by a
// number of frames that it holds back (latency), and can ring on after loud input (a decaying
// tail); or, in manual mode, gives back nothing by itself and the test emits output samples. The
// output samples are blocks of its own, counted until they are handed back.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "shared/graph/qktrkgraph.h"

namespace trktest {

// Deliver appends input to held_ and passes everything beyond the latency to Emit, which sends it
// to the notify callback as a Block. The receiver gives each Block back through ReleaseBuffer, and
// live_ tracks those still out. Outside manual mode, SetFormat and SetNotifyCallback must come
// before Deliver, which divides by the block size and calls the callback. The public counters and
// lists record the calls for the test to check.
class FakeChain final : public IQKGraphBuilder {
 public:
  // Not a COM object: its address is passed as an IMediaSample* purely as a handle, so the
  // receiver must not call sample methods on it.
  struct Block {
    std::vector<BYTE> bytes;
  };

  DWORD latency = 0;         // frames held back
  DWORD ringFrames = 0;      // frames a float chain rings on after a frame with signal
  float ringLevel = 0.01f;
  bool manual = false;       // Deliver gives nothing back
  bool staleOnRestart = false;  // a discontinuity first flushes what is held, unflagged
  int bypassCalls = 0;
  int stopCalls = 0;
  int runs = 0;
  std::vector<LONGLONG> runStarts;
  std::vector<LONGLONG> deliveredStarts;
  std::vector<DWORD> deliveredDiscontinuity;
  WAVEFORMATEX format{};

  // Frees blocks that were not handed back, so a test that cares about them has to check
  // Outstanding() first.
  ~FakeChain() {
    for (Block* b : live_) delete b;
  }
  size_t Outstanding() const { return live_.size(); }

  // Output of the test's making: one block of these bytes, with these flags.
  void Emit(const void* bytes, size_t size, DWORD flags) {
    auto* b = new Block;
    b->bytes.assign(static_cast<const BYTE*>(bytes), static_cast<const BYTE*>(bytes) + size);
    // The block is listed before the callback runs, because the receiver may hand it back, and so
    // delete it, during that call. Nothing touches it afterwards.
    live_.push_back(b);
    notify_(this, QKGRAPH_NOTIFY_SAMPLE, context_, reinterpret_cast<IMediaSample*>(b), b->bytes.data(),
            LONG(size), flags);
  }
  void Event(DWORD event) { notify_(this, event, context_, nullptr, nullptr, 0, 0); }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // One pointer serves all three ids, since IQKGraphBuilder includes the IPersistStreamInit
    // methods.
    if (riid == IID_IUnknown || riid == IID_IQKGraphBuilder || riid == IID_IPersistStreamInit) {
      *out = static_cast<IQKGraphBuilder*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
  // Starts at 1 for the test's own hold, so balanced use by the graph brings it back to 1.
  ULONG refs = 1;

// For methods the tests don't need. The parameter list is passed with its parentheses, so its
// commas don't split the macro arguments.
#define TRK_NOTIMPL(name, params) \
  HRESULT STDMETHODCALLTYPE name params override { return E_NOTIMPL; }
  TRK_NOTIMPL(GetClassID, (CLSID*))
  TRK_NOTIMPL(IsDirty, ())
  TRK_NOTIMPL(Load, (IStream*))
  TRK_NOTIMPL(Save, (IStream*, BOOL))
  TRK_NOTIMPL(GetSizeMax, (ULARGE_INTEGER*))
  TRK_NOTIMPL(InitNew, ())
  TRK_NOTIMPL(GetName, (LPWSTR))
  TRK_NOTIMPL(GetDescription, (LPWSTR))
  TRK_NOTIMPL(ShowEditDialog, (HWND, IQKGraphFilter**))
  TRK_NOTIMPL(VisitSnapshot, (QkGraphSnapshotProc, void*))
  TRK_NOTIMPL(TakeSnapshot, (void**))
  TRK_NOTIMPL(RestoreSnapshot, (void*, QkGraphDescribeProc))
  TRK_NOTIMPL(ShowChainDialog, (DWORD, HWND, HWND*))
  TRK_NOTIMPL(GetReferenceClock, (IReferenceClock**))
  TRK_NOTIMPL(Pause, ())
  TRK_NOTIMPL(GetInputFormat, (WAVEFORMATEX*))
  TRK_NOTIMPL(Unsupported, (void*, DWORD*))
  TRK_NOTIMPL(AddFilterObject, (IBaseFilter*, QkGraphDescribeProc))
  TRK_NOTIMPL(AddFilter, (REFCLSID, LPCWSTR, IQKGraphFilter**, QkGraphDescribeProc))
  TRK_NOTIMPL(InsertFilter, (REFCLSID, LPCWSTR, IQKGraphFilter**, LONG, QkGraphDescribeProc))
  TRK_NOTIMPL(RemoveFilter, (IQKGraphFilter*))
  TRK_NOTIMPL(RemoveAllFilters, ())
  TRK_NOTIMPL(MoveFilter, (IQKGraphFilter*, LONG))
  TRK_NOTIMPL(SetBypassAll, (DWORD))
  TRK_NOTIMPL(SetBypassMode, (DWORD))
  TRK_NOTIMPL(GetPresetCount, (DWORD*))
  TRK_NOTIMPL(GetPresetName, (LONG, LPWSTR, LONG))
  TRK_NOTIMPL(SelectPreset, (LONG))
  TRK_NOTIMPL(GetCurrentPreset, (DWORD*))
  TRK_NOTIMPL(GetPackageInfo, (_fxpackage_data*))
  TRK_NOTIMPL(SetPackageInfo, (const _fxpackage_data*))
  TRK_NOTIMPL(EnumFilters, (IEnumQKGraphFilters**))
#undef TRK_NOTIMPL
  DWORD STDMETHODCALLTYPE GetBypassMode() override { return 0; }
  // These return plain values instead of an HRESULT, so the macro doesn't fit them.
  DWORD STDMETHODCALLTYPE SetResetOnLoadFailure(DWORD) override { return 0; }
  DWORD STDMETHODCALLTYPE SetReportLoadErrors(DWORD) override { return 0; }
  DWORD STDMETHODCALLTYPE GetBypassHold() override { return 0; }
  DWORD STDMETHODCALLTYPE GetAllFiltersCapable() override { return 0; }
  DWORD STDMETHODCALLTYPE GetProcessControlActive() override { return 0; }

  HRESULT STDMETHODCALLTYPE SetNotifyCallback(DWORD, QkGraphNotifyProc proc, ULONG_PTR context) override {
    notify_ = proc;
    context_ = context;
    // The callback runs before this method returns, so its context must be ready by then. A null
    // proc removes the callback without a call.
    if (notify_) notify_(this, QKGRAPH_NOTIFY_INSTALLED, context_, nullptr, nullptr, 0, 0);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetStateCallback(QkGraphStateProc proc, ULONG_PTR context) override {
    // Only stored: the class doesn't call it, so a test that wants a state change calls it itself.
    stateProc = proc;
    stateContext = context;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetReferenceClock(IReferenceClock*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ConnectSections() override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE DisconnectSections() override {
    // Frames held back for latency are dropped here, not emitted.
    held_.clear();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Run(LONGLONG start) override {
    ++runs;
    runStarts.push_back(start);
    // A run starts empty: held frames and a ringing tail from the run before are dropped, and the
    // next output is marked as a start.
    held_.clear();
    ring_ = 0;
    firstPending_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop(DWORD) override {
    // Only counted; held frames stay until Run or DisconnectSections clears them.
    ++stopCalls;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetFormat(const WAVEFORMATEX* f, DWORD) override {
    format = *f;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputFormat(WAVEFORMATEX* f) override {
    *f = format;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetProperty(DWORD, void*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetProperty(DWORD id, void* value) override {
    if (id != QKGRAPH_PROP_FILTERCOUNT) return E_NOTIMPL;
    *static_cast<DWORD*>(value) = 3;
    return S_OK;
  }
  // Each call gives the same 32,768-byte buffer. Deliver copies what it keeps, so the caller may
  // fill the buffer again once Deliver has returned.
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, DWORD* capacity) override {
    *data = in_;
    *capacity = sizeof in_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(BYTE* data, IMediaSample* sample) override {
    auto* b = reinterpret_cast<Block*>(sample);
    // The handle is looked up by address before it is used, so a block that was already freed is
    // reported without being read.
    for (size_t i = 0; i < live_.size(); ++i) {
      if (live_[i] != b) continue;
      EXPECT_EQ(data, b->bytes.data());
      live_.erase(live_.begin() + long(i));
      delete b;
      return S_OK;
    }
    ADD_FAILURE() << "a block handed back twice or not the chain's";
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Deliver(BYTE* data, DWORD bytes, LONGLONG start, LONGLONG, DWORD discontinuity,
                                    ULONGLONG, double, DWORD silence) override {
    // Recorded before the manual-mode return, so tests can check deliveries in both modes.
    deliveredStarts.push_back(start);
    deliveredDiscontinuity.push_back(discontinuity);
    if (manual) return S_OK;
    const DWORD align = format.nBlockAlign;
    if (discontinuity && staleOnRestart && !held_.empty()) {
      // Emit needs one contiguous run of bytes, which a deque doesn't give. The flush carries no
      // start flag and comes before the new input is added, so the receiver sees old data first.
      std::vector<BYTE> stale(held_.begin(), held_.end());
      held_.clear();
      Emit(stale.data(), stale.size(), 0);
    }
    if (discontinuity) firstPending_ = true;  // the first block of a new stretch is marked
    // Ring starts at the first new frame. Going over held frames again would count the tail down
    // twice.
    ringFrom_ = held_.size() / align;
    // With the silence flag set, data isn't read and zeros are stored instead.
    for (DWORD i = 0; i < bytes; ++i) held_.push_back(silence ? 0 : data[i]);
    if (ringFrames) Ring(align);
    const size_t keep = size_t(latency) * align;
    // For example, a latency of 100 frames of 4 bytes keeps 400 bytes, so 1,000 held bytes emit
    // 600. While nothing goes out, firstPending_ stays set, and the start flag lands on the first
    // block really emitted.
    if (held_.size() <= keep) return S_OK;
    std::vector<BYTE> out(held_.begin(), held_.end() - long(keep));
    held_.erase(held_.begin(), held_.end() - long(keep));
    const DWORD flags = firstPending_ ? QKGRAPH_SAMPLE_START : 0;
    firstPending_ = false;
    Emit(out.data(), out.size(), flags);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnterBypassAll() override {
    ++bypassCalls;
    return S_OK;
  }

  QkGraphStateProc stateProc = nullptr;
  ULONG_PTR stateContext = 0;

 private:
  // Float mono or stereo: a silent frame after loud ones gets the ring level while the ring lasts.
  void Ring(DWORD align) {
    const size_t frames = held_.size() / align;
    for (size_t i = ringFrom_; i < frames; ++i) {
      float v;
      BYTE* at = &held_[i * align];
      std::memcpy(&v, at, 4);
      if (v != 0.0f) {
        ring_ = ringFrames;
      } else if (ring_) {
        --ring_;
        for (DWORD c = 0; c < format.nChannels; ++c) std::memcpy(at + c * 4, &ringLevel, 4);
      }
    }
  }

  QkGraphNotifyProc notify_ = nullptr;
  ULONG_PTR context_ = 0;
  BYTE in_[4096 * 8] = {};
  std::deque<BYTE> held_;
  std::vector<Block*> live_;
  // True from the start, so the first output is marked even without a Run.
  bool firstPending_ = true;
  DWORD ring_ = 0;
  size_t ringFrom_ = 0;
};

// Events of the graph, in order.
struct EventLog {
  std::vector<DWORD> values;
  // Static so that it can serve as a plain callback. The context is the address of the EventLog,
  // which must outlive the graph's calls.
  static void Proc(IQkTrkGraph*, DWORD code, ULONG_PTR context, DWORD value) {
    EXPECT_EQ(code, 3u);
    reinterpret_cast<EventLog*>(context)->values.push_back(value);
  }
  int Count(DWORD v) const {
    int n = 0;
    for (DWORD x : values) n += x == v;
    return n;
  }
};

// The byte rate is derived from the block size, so that is set first: 44,100 Hz stereo gives 4
// bytes a frame and 176,400 a second.
inline WAVEFORMATEX Pcm16(DWORD rate, WORD channels) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = WORD(2 * channels);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// Same order as above with 4-byte samples: 48,000 Hz stereo gives 8 bytes a frame and 384,000 a
// second.
inline WAVEFORMATEX Float32(DWORD rate, WORD channels) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 32;
  f.nBlockAlign = WORD(4 * channels);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

}  // namespace trktest
