// Blocks through chain sections: the test plug-in halves every block; the proxies convert for
// plug-ins that take another format, time the blocks, and pass blocks around bypassed plug-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/formats/qksampletype.h"
#include "platform/qkext.h"
#include "section_rig.h"

namespace {

using fxtest::Wave;

constexpr LONG kFrames = 13230;  // the chain's buffer at 44,100 Hz

struct FlowOutput {
  LONG length;
  DWORD flags;
  bool discontinuity;
  LONGLONG start;
  std::vector<int16_t> pcm;  // the block's samples (16-bit chains only), when kept
  BYTE* data;
};

struct FlowState {
  DWORD event;
  DWORD section;
  LONGLONG a, b;
};

class Flow : public fxtest::SectionTest {
 protected:
  void SetUp() override {
    SectionTest::SetUp();
    outputs_.reserve(16);
    states_.reserve(64);
  }

  void MakeFlowChain(const WAVEFORMATEX& format) {
    MakeChain(format);
    ASSERT_EQ(chain_->SetNotifyCallback(0, &Flow::OnNotify, ULONG_PTR(this)), S_OK);
    ASSERT_EQ(chain_->SetStateCallback(&Flow::OnState, ULONG_PTR(this)), S_OK);
    notices_.clear();
  }

  // Sections with these rules, connected and linked in order.
  void MakeSections(std::initializer_list<DWORD> rules) {
    for (DWORD r : rules) {
      CQKFilterGraph* s = MakeSection(MakeFilter(r));
      ASSERT_EQ(s->ConnectPlugIn(type_, graph_->ChainAllocator()), S_OK);
    }
    for (size_t i = 0; i < sections_.size(); ++i)
      sections_[i]->LinkToNext(i + 1 < sections_.size() ? sections_[i + 1] : nullptr);
    ASSERT_EQ(chain_->Run(0), S_OK);
  }

  // One block of the chain's buffers into the first section; with hold the block stays with the
  // test (released at the end) so that what the plug-in did to it can be seen.
  CQKMediaSample* Feed(const std::vector<int16_t>& pcm, bool discontinuity = false, bool silence = false,
                       bool hold = false) {
    CQKMediaSample* s = graph_->ChainAllocator()->TakeSample();
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    BYTE* data = nullptr;
    static_cast<IMediaSample*>(static_cast<IQKMediaSample*>(s))->GetPointer(&data);
    std::memcpy(data, pcm.data(), pcm.size() * 2);
    IQKMediaSample* q = s;
    q->SetActualDataLength(LONG(pcm.size() * 2));
    q->SetDiscontinuity(discontinuity);
    s->SetSilencePending(silence);
    sections_.front()->SourceProxy()->Deliver(q);
    if (hold) {
      held_.push_back(q);
      return s;
    }
    q->Release();
    return nullptr;
  }

  void TearDown() override {
    for (IMediaSample* s : held_) s->Release();
    held_.clear();
    SectionTest::TearDown();
  }

  static HRESULT OnNotify(IQKGraphBuilder*, DWORD event, ULONG_PTR context, IMediaSample* sample, BYTE* data,
                          LONG length, DWORD flags) {
    auto* self = reinterpret_cast<Flow*>(context);
    if (event != QKGRAPH_NOTIFY_SAMPLE) {
      self->notices_.push_back(event);
      return S_OK;
    }
    FlowOutput out{length, flags, sample->IsDiscontinuity() == S_OK, -1, {}, data};
    REFERENCE_TIME t0 = 0, t1 = 0;
    if (SUCCEEDED(sample->GetTime(&t0, &t1))) out.start = t0;
    if (self->keepData_) out.pcm.assign(reinterpret_cast<int16_t*>(data), reinterpret_cast<int16_t*>(data) + length / 2);
    self->outputs_.push_back(std::move(out));
    sample->Release();  // the owner gives the block back at once
    return S_OK;
  }

  static HRESULT OnState(IQKGraphBuilder*, DWORD event, ULONG_PTR context, DWORD section, IMediaParams*,
                         IMediaParamInfo*, LONGLONG a, LONGLONG b, DWORD, ULONGLONG, double) {
    auto* self = reinterpret_cast<Flow*>(context);
    if (event == 6 || event == 7 || event == 11) self->states_.push_back({event, section, a, b});
    return S_OK;
  }

  // A stereo 16-bit sine of 441 Hz in the left channel, the right one silent.
  static std::vector<int16_t> Sine(LONG frames, DWORD rate) {
    std::vector<int16_t> pcm(size_t(frames) * 2);
    for (LONG i = 0; i < frames; ++i)
      pcm[size_t(i) * 2] = int16_t(std::lround(8000.0 * std::sin(2 * M_PI * 441.0 * i / rate)));
    return pcm;
  }

  std::vector<FlowOutput> outputs_;
  std::vector<FlowState> states_;
  std::vector<DWORD> notices_;
  std::vector<IMediaSample*> held_;
  bool keepData_ = true;
};

TEST(BlockDuration, FramesOfTheFormatInNanoUnits) {
  struct Case {
    LONG bytes;
    WAVEFORMATEX format;
    LONGLONG duration;
  } cases[] = {
      {13230 * 4, Wave(1, 2, 44100, 16), 3000000},
      {14400 * 8, Wave(3, 2, 48000, 32), 3000000},
      {4 * 1 + 3, Wave(1, 2, 44100, 16), 227},  // whole frames only; 226.76 rounds up
      {4000, Wave(1, 2, 0, 16), 0},
      {0, Wave(1, 2, 44100, 16), 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<AM_MEDIA_TYPE, fxtest::AmTypeDeleter> type(qkgraph::CreateWaveMediaType(&c.format));
    // A bare sample of the right length is enough: only its actual length is read.
    struct Length final : IMediaSample {
      LONG n;
      explicit Length(LONG v) : n(v) {}
      HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
      ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
      ULONG STDMETHODCALLTYPE Release() override { return 1; }
      HRESULT STDMETHODCALLTYPE GetPointer(BYTE**) override { return E_NOTIMPL; }
      LONG STDMETHODCALLTYPE GetSize() override { return n; }
      HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE IsSyncPoint() override { return S_FALSE; }
      HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE IsPreroll() override { return S_FALSE; }
      HRESULT STDMETHODCALLTYPE SetPreroll(BOOL) override { return E_NOTIMPL; }
      LONG STDMETHODCALLTYPE GetActualDataLength() override { return n; }
      HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE**) override { return S_FALSE; }
      HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE IsDiscontinuity() override { return S_FALSE; }
      HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    } block(c.bytes);
    EXPECT_EQ(CAMProxy::BlockDuration(&block, type.get()), c.duration) << c.bytes << " @" << c.format.nSamplesPerSec;
  }
}

TEST_F(Flow, TwoGainSectionsQuarterTheSineAndTimeEveryBlock) {
  MakeFlowChain(Wave(1, 2, 44100, 16));
  MakeSections({0, 0});
  const std::vector<int16_t> sine = Sine(kFrames, 44100);

  CQKMediaSample* fed = Feed(sine, true, false, true);
  keepData_ = false;
  Feed(sine);  // the pool has made its buffers now
  const DWORD before = QkPlat_GetThreadAllocCount();
  Feed(sine);
  EXPECT_EQ(QkPlat_GetThreadAllocCount() - before, 0u) << "the block path allocates nothing";

  ASSERT_EQ(outputs_.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(outputs_[i].length, kFrames * 4);
    EXPECT_EQ(outputs_[i].start, LONGLONG(i) * 3000000) << i;
  }
  // The chain's own buffer travels through both plug-ins.
  BYTE* first = nullptr;
  fed->GetRawPointer(&first);
  EXPECT_EQ(outputs_[0].data, first);
  for (size_t k = 0; k < sine.size(); ++k)
    ASSERT_EQ(outputs_[0].pcm[k], int16_t(int16_t(sine[k] / 2) / 2)) << k;

  // Each section tells of each block: a discontinuity first (7), then plain blocks (6).
  ASSERT_EQ(states_.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(states_[i].event, i < 2 ? 7u : 6u) << i;
    EXPECT_EQ(states_[i].section, DWORD(i % 2));
    EXPECT_EQ(states_[i].a, LONGLONG(i / 2) * 3000000);
    EXPECT_EQ(states_[i].b, 3000000);
  }

  // A new origin: the next block starts there.
  for (CQKFilterGraph* s : sections_) s->SetTimeBase(5000000);
  Feed(sine);
  ASSERT_EQ(outputs_.size(), 4u);
  EXPECT_EQ(outputs_[3].start, 5000000);
  EXPECT_EQ(sections_[0]->SourceProxy()->BlockEnd(), 8000000);
  EXPECT_EQ(sections_[1]->RenderProxy()->BlockEnd(), 8000000);
}

TEST_F(Flow, MonoOnlySectionConvertsBothWays) {
  MakeFlowChain(Wave(1, 2, 44100, 16));
  MakeSections({QKTFX_PCM16_ONLY | QKTFX_MONO_ONLY});
  WAVEFORMATEX in{};
  ASSERT_EQ(fxtest::SectionTest::Control(filters_[0])->GetInputFormat(&in), S_OK);
  ASSERT_EQ(fxtest::FormatText(in), "1:1:44100:16");

  // The plug-in receives the same frames in half the bytes.
  const std::vector<int16_t> sine = Sine(kFrames, 44100);
  CSourceProxy* src = sections_[0]->SourceProxy();
  IQKMediaSample* block = graph_->ChainAllocator()->TakeSample();
  BYTE* data = nullptr;
  block->GetPointer(&data);
  std::memcpy(data, sine.data(), sine.size() * 2);
  block->SetActualDataLength(kFrames * 4);
  IMediaSample* mono = src->ConvertBlock(block, nullptr, src->ConvertedFormat());
  ASSERT_NE(mono, nullptr);
  EXPECT_EQ(mono->GetActualDataLength(), kFrames * 2);
  mono->Release();
  block->Release();

  Feed(sine);
  keepData_ = false;
  Feed(sine);
  const DWORD before = QkPlat_GetThreadAllocCount();
  Feed(sine);
  EXPECT_EQ(QkPlat_GetThreadAllocCount() - before, 0u) << "conversion buffers come from the pool";

  // Left + right mixed to one channel, halved, spread back to both.
  ASSERT_EQ(outputs_.size(), 3u);
  ASSERT_EQ(outputs_[0].length, kFrames * 4);
  for (LONG i = 0; i < kFrames; ++i) {
    const int16_t want = int16_t(sine[size_t(i) * 2] / 2);
    ASSERT_EQ(outputs_[0].pcm[size_t(i) * 2], want) << i;
    ASSERT_EQ(outputs_[0].pcm[size_t(i) * 2 + 1], want) << i;
  }
  EXPECT_EQ(outputs_[1].start, 3000000);
  EXPECT_EQ(graph_->Pool()->Outstanding(), 0u) << "every buffer came back";
}

TEST_F(Flow, RateOnlySectionResamplesDownAndBack) {
  MakeFlowChain(Wave(1, 2, 44100, 16));
  MakeSections({QKTFX_PCM16_ONLY | QKTFX_22050_ONLY});
  WAVEFORMATEX in{};
  ASSERT_EQ(fxtest::SectionTest::Control(filters_[0])->GetInputFormat(&in), S_OK);
  ASSERT_EQ(in.nSamplesPerSec, 22050u);

  const std::vector<int16_t> sine = Sine(kFrames, 44100);
  CSourceProxy* src = sections_[0]->SourceProxy();
  IQKMediaSample* block = graph_->ChainAllocator()->TakeSample();
  BYTE* data = nullptr;
  block->GetPointer(&data);
  std::memcpy(data, sine.data(), sine.size() * 2);
  block->SetActualDataLength(kFrames * 4);
  IMediaSample* half = src->ConvertBlock(block, nullptr, src->ConvertedFormat());
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->GetActualDataLength() / in.nBlockAlign, 6615);
  half->Release();
  block->Release();

  Feed(sine);
  ASSERT_EQ(outputs_.size(), 1u);
  ASSERT_EQ(outputs_[0].length, kFrames * 4);
  // A slow sine survives the trip at half gain; the right channel stays silent.
  int worst = 0;
  for (LONG i = 8; i < kFrames - 8; ++i) {
    worst = std::max(worst, std::abs(outputs_[0].pcm[size_t(i) * 2] - sine[size_t(i) * 2] / 2));
    ASSERT_EQ(outputs_[0].pcm[size_t(i) * 2 + 1], 0) << i;
  }
  EXPECT_LT(worst, 60);
}

// One conversion that changes rate and channel count at once, each way: the resampled frames are
// staged in the proxy's scratch memory, which grows on the first such block.
TEST_F(Flow, RateAndChannelChangeInOneConversion) {
  MakeFlowChain(Wave(1, 2, 44100, 16));
  MakeSections({QKTFX_PCM16_ONLY | QKTFX_MONO_ONLY});
  auto sine = [](LONG frames, DWORD rate, WORD channels, bool rightSilent) {
    std::vector<int16_t> pcm(size_t(frames) * channels);
    for (LONG i = 0; i < frames; ++i)
      for (WORD c = 0; c < channels; ++c)
        pcm[size_t(i) * channels + c] =
            c && rightSilent ? 0 : int16_t(std::lround(8000.0 * std::sin(2 * M_PI * 441.0 * i / rate)));
    return pcm;
  };
  const WAVEFORMATEX stereo44 = Wave(1, 2, 44100, 16), mono22 = Wave(1, 1, 22050, 16);
  std::unique_ptr<AM_MEDIA_TYPE, fxtest::AmTypeDeleter> s44(qkgraph::CreateWaveMediaType(&stereo44));
  std::unique_ptr<AM_MEDIA_TYPE, fxtest::AmTypeDeleter> m22(qkgraph::CreateWaveMediaType(&mono22));
  struct Case {
    const char* what;
    CAMProxy* proxy;  // its allocator's buffers hold the result
    const AM_MEDIA_TYPE* from;
    const AM_MEDIA_TYPE* to;
    std::vector<int16_t> in, want;  // stereo input: the sum of both channels comes out
  } cases[] = {
      {"stereo 44,100 to mono 22,050", sections_[0]->SourceProxy(), s44.get(), m22.get(),
       sine(kFrames, 44100, 2, true), sine(kFrames / 2, 22050, 1, false)},
      {"mono 22,050 to stereo 44,100", sections_[0]->RenderProxy(), m22.get(), s44.get(),
       sine(kFrames / 2, 22050, 1, false), sine(kFrames, 44100, 2, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IQKMediaSample* block = graph_->ChainAllocator()->TakeSample();
    ASSERT_NE(block, nullptr);
    BYTE* data = nullptr;
    block->GetPointer(&data);
    std::memcpy(data, c.in.data(), c.in.size() * 2);
    block->SetActualDataLength(LONG(c.in.size() * 2));
    IMediaSample* out = c.proxy->ConvertBlock(block, c.from, c.to);
    block->Release();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(size_t(out->GetActualDataLength()), c.want.size() * 2);
    BYTE* got = nullptr;
    out->GetPointer(&got);
    const auto* pcm = reinterpret_cast<const int16_t*>(got);
    int worst = 0;
    for (size_t i = 16; i + 16 < c.want.size(); ++i) worst = std::max(worst, std::abs(pcm[i] - c.want[i]));
    EXPECT_LT(worst, 60);
    out->Release();
  }
}

// Extensible records on either side: the sub-format (float here) decides the sample type, so the
// conversion keeps the whole record and not only its plain part.
TEST_F(Flow, ExtensibleFormatsConvertByTheirSubFormat) {
  MakeFlowChain(Wave(1, 2, 44100, 16));
  MakeSections({QKTFX_PCM16_ONLY | QKTFX_MONO_ONLY});
  auto floatStereo = [](DWORD rate) {
    WAVEFORMATEXTENSIBLE x{};
    x.Format = Wave(WAVE_FORMAT_EXTENSIBLE, 2, rate, 32);
    x.Format.cbSize = 22;
    x.Samples.wValidBitsPerSample = 32;
    x.dwChannelMask = 0x3;
    x.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return x;
  };
  const WAVEFORMATEXTENSIBLE float44 = floatStereo(44100);
  const WAVEFORMATEX mono22 = Wave(1, 1, 22050, 16);
  std::unique_ptr<AM_MEDIA_TYPE, fxtest::AmTypeDeleter> f44(qkgraph::CreateWaveMediaType(&float44.Format));
  std::unique_ptr<AM_MEDIA_TYPE, fxtest::AmTypeDeleter> m22(qkgraph::CreateWaveMediaType(&mono22));
  ASSERT_EQ(f44->cbFormat, sizeof(WAVEFORMATEXTENSIBLE));
  // A 100 Hz tone at a quarter of full scale, as floats or 16-bit samples (a sample type misread
  // gives errors of the tone's size; the converter's own phase lag stays under 1e-2).
  auto tone = [](LONG frames, DWORD rate, WORD channels, bool asFloat, bool rightSilent = false) {
    std::vector<BYTE> out(size_t(frames) * channels * (asFloat ? 4 : 2));
    for (LONG i = 0; i < frames; ++i)
      for (WORD c = 0; c < channels; ++c) {
        const double v = c && rightSilent ? 0.0 : 0.25 * std::sin(2 * M_PI * 100.0 * i / rate);
        const size_t k = size_t(i) * channels + c;
        if (asFloat) {
          const float f = float(v);
          std::memcpy(&out[k * 4], &f, 4);
        } else {
          const int16_t s = int16_t(std::lround(v * 32768));
          std::memcpy(&out[k * 2], &s, 2);
        }
      }
    return out;
  };
  struct Case {
    const char* what;
    CAMProxy* proxy;
    const AM_MEDIA_TYPE* from;
    const AM_MEDIA_TYPE* to;
    std::vector<BYTE> in, want;  // stereo input: the tone in the left channel comes out
    bool floatOut;
  } cases[] = {
      {"float stereo 44,100 to 16-bit mono 22,050", sections_[0]->SourceProxy(), f44.get(), m22.get(),
       tone(kFrames / 2 - 1, 44100, 2, true, true), tone(kFrames / 4, 22050, 1, false), false},
      {"16-bit mono 22,050 to float stereo 44,100", sections_[0]->RenderProxy(), m22.get(), f44.get(),
       tone(kFrames / 4, 22050, 1, false), tone(kFrames / 2 - 1, 44100, 2, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IQKMediaSample* block = graph_->ChainAllocator()->TakeSample();
    ASSERT_NE(block, nullptr);
    BYTE* data = nullptr;
    block->GetPointer(&data);
    std::memcpy(data, c.in.data(), c.in.size());
    block->SetActualDataLength(LONG(c.in.size()));
    IMediaSample* out = c.proxy->ConvertBlock(block, c.from, c.to);
    block->Release();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(size_t(out->GetActualDataLength()), c.want.size());
    BYTE* got = nullptr;
    out->GetPointer(&got);
    const size_t bytes = c.floatOut ? 4 : 2;
    double worst = 0;
    for (size_t i = 16; i + 16 < c.want.size() / bytes; ++i) {
      double g, w;
      if (c.floatOut) {
        g = reinterpret_cast<const float*>(got)[i];
        w = reinterpret_cast<const float*>(c.want.data())[i];
      } else {
        g = reinterpret_cast<const int16_t*>(got)[i] / 32768.0;
        w = reinterpret_cast<const int16_t*>(c.want.data())[i] / 32768.0;
      }
      worst = std::max(worst, std::abs(g - w));
    }
    EXPECT_LT(worst, 1e-2);
    out->Release();
  }
}

TEST_F(Flow, BypassModes) {
  MakeFlowChain(Wave(1, 2, 44100, 16));
  MakeSections({QKTFX_PROCESS});
  CSourceProxy* src = sections_[0]->SourceProxy();
  const std::vector<int16_t> sine = Sine(kFrames, 44100);
  DWORD on = 1;
  ASSERT_EQ(chain_->SetProperty(QKGRAPH_PROP_BYPASSALL, &on), S_OK);

  // Mode 1: the plug-in sees nothing; a copy goes around it, silence only as a mark.
  src->SetBypassMode(1);
  src->SetBypass(1);
  EXPECT_EQ(notices_, std::vector<DWORD>{QKGRAPH_NOTIFY_BYPASS});
  CQKMediaSample* a = Feed(sine, false, false, true);
  Feed(sine, false, true);
  ASSERT_EQ(outputs_.size(), 2u);
  BYTE* aData = nullptr;
  a->GetRawPointer(&aData);
  EXPECT_NE(outputs_[0].data, aData) << "a new buffer";
  EXPECT_EQ(outputs_[0].pcm, sine) << "unchanged, and the fed block untouched";
  EXPECT_EQ(0, std::memcmp(aData, sine.data(), sine.size() * 2));
  EXPECT_EQ(outputs_[1].flags & QKGRAPH_SAMPLE_SILENT, QKGRAPH_SAMPLE_SILENT);
  ASSERT_EQ(states_.size(), 2u);
  EXPECT_EQ(states_[0].event, 11u);
  EXPECT_EQ(states_[1].a, 3000000);
  EXPECT_EQ(states_[1].b, 3000000);
  EXPECT_NE(Log(filters_[0]).find("bypass-on"), std::string::npos) << Log(filters_[0]);

  // Mode 0: the plug-in still processes (the fed block is halved in place), its output is dropped.
  src->SetBypassMode(0);
  CQKMediaSample* b = Feed(sine, false, false, true);
  ASSERT_EQ(outputs_.size(), 3u);
  EXPECT_EQ(outputs_[2].pcm, sine);
  BYTE* bData = nullptr;
  b->GetRawPointer(&bData);
  EXPECT_EQ(reinterpret_cast<int16_t*>(bData)[200], int16_t(sine[200] / 2));

  // Back on: the plug-in gets its next block as a discontinuity, downstream sees none.
  src->SetBypass(0);
  EXPECT_EQ(notices_.size(), 2u);
  DWORD all = 1;
  chain_->GetProperty(QKGRAPH_PROP_BYPASSALL, &all);
  EXPECT_EQ(all, 0u);
  Feed(sine);
  Feed(sine);
  ASSERT_EQ(outputs_.size(), 5u);
  EXPECT_FALSE(outputs_[3].discontinuity);
  EXPECT_EQ(outputs_[3].pcm[200], int16_t(sine[200] / 2));
  ASSERT_EQ(states_.size(), 5u);
  EXPECT_EQ(states_[3].event, 7u);
  EXPECT_EQ(states_[4].event, 6u);
  EXPECT_EQ(states_[4].a, 5 * 3000000LL - 3000000);
  EXPECT_NE(Log(filters_[0]).find("bypass-off"), std::string::npos) << Log(filters_[0]);
}

TEST_F(Flow, BypassedConvertingSectionKeepsTheChainFormat) {
  MakeFlowChain(Wave(1, 2, 44100, 16));
  MakeSections({QKTFX_PCM16_ONLY | QKTFX_MONO_ONLY});
  CSourceProxy* src = sections_[0]->SourceProxy();
  src->SetBypassMode(1);
  src->SetBypass(1);
  const std::vector<int16_t> sine = Sine(kFrames, 44100);
  Feed(sine);
  ASSERT_EQ(outputs_.size(), 1u);
  ASSERT_EQ(outputs_[0].length, kFrames * 4);
  for (LONG i = 0; i < kFrames; ++i) {
    ASSERT_EQ(outputs_[0].pcm[size_t(i) * 2], sine[size_t(i) * 2]) << i;
    ASSERT_EQ(outputs_[0].pcm[size_t(i) * 2 + 1], sine[size_t(i) * 2]) << i;
  }
}

}  // namespace
