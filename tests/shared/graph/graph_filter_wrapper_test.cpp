// The chain filter: serials, the stand-alone wrapper around a plug-in, the pin formats and bypass
// of a section reached through its node, and a wrapper whose node was taken away.
#include <gtest/gtest.h>

#include <cstring>

#include "section_rig.h"
#include "shared/graph/qkgraphfilter.h"

namespace {

using fxtest::FormatText;
using fxtest::Wave;

// Checks a chain filter wrapper in both of its roles. In the first, the wrapper is created empty
// and handed a plug-in object, which joins at that point and leaves with the last release; there
// are no proxies behind it, so format and bypass calls answer S_FALSE. In the second, the test
// builds nodes around two connected and linked sections and puts wrappers on them, so the same
// calls reach the sections' proxies and, through bypass, the chain's property and its notify
// callback.
class ChainFilter : public fxtest::SectionTest {
 protected:
  static HRESULT CountNotify(IQKGraphBuilder*, DWORD event, ULONG_PTR context, IMediaSample*, BYTE*, LONG, DWORD) {
    // The context is the address of the test's own counter, so that int has to outlive any bypass
    // notice the chain can still send.
    if (event == QKGRAPH_NOTIFY_BYPASS) ++*reinterpret_cast<int*>(context);
    return S_OK;
  }
};

TEST_F(ChainFilter, SerialsCountUpAndOnlyOwnInterfacesAnswer) {
  IQKGraphFilter* a = nullptr;
  IQKGraphFilter* b = nullptr;
  ASSERT_EQ(QkAudio_CreateFilterWrapper(&a), S_OK);
  ASSERT_EQ(QkAudio_CreateFilterWrapper(&b), S_OK);
  EXPECT_GE(a->GetSerial(), 1u);
  // Serials are process-wide, so the first is only bounded from below; the second is exactly one
  // higher because no wrapper is created between the two.
  EXPECT_EQ(b->GetSerial(), a->GetSerial() + 1);

  IUnknown* unknown = nullptr;
  ASSERT_EQ(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(a));
  unknown->Release();
  // Starts as a non-null value so that the null seen afterwards proves the failed query cleared
  // it.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(a->QueryInterface(IID_IBaseFilter, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  void* none = nullptr;
  EXPECT_EQ(CQKGraphFilter_CreateInstance(nullptr, IID_IBaseFilter, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  // Without a plug-in there is nothing to reach.
  WCHAR name[128];
  EXPECT_EQ(a->GetName(name), E_UNEXPECTED);
  // S_FALSE here means "not bypassed" as well as "nothing to ask", so only calls such as GetName
  // reveal a missing node.
  EXPECT_EQ(a->IsBypassed(), S_FALSE);
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST_F(ChainFilter, StandAloneWrapperHostsThePlugIn) {
  IBaseFilter* fx = MakeFilter(QKTFX_PROCESS);
  IQKGraphFilter* w = nullptr;
  ASSERT_EQ(QkAudio_CreateFilterWrapper(&w), S_OK);
  ASSERT_EQ(w->SetFilter(fx), S_OK);
  EXPECT_EQ(Log(fx), "join");

  IQkTestFxFilter* control = nullptr;
  EXPECT_EQ(w->QueryFilterInterface(IID_IQkTestFxFilter, reinterpret_cast<void**>(&control)), S_OK);
  ASSERT_NE(control, nullptr);
  control->Release();
  CLSID id{};
  EXPECT_EQ(w->GetClassID(&id), S_OK);
  EXPECT_EQ(id, GUID_NULL);
  EXPECT_EQ(w->GetClassID(nullptr), E_INVALIDARG);

  WCHAR name[128];
  // The filler makes sure that a leading zero can only have been written by GetName.
  std::memset(name, 0x55, sizeof name);
  EXPECT_EQ(w->GetName(name), S_OK);
  EXPECT_EQ(name[0], 0) << "the plug-in joined without a name";

  // No proxies: no bypass, no formats.
  WAVEFORMATEX f{};
  EXPECT_EQ(w->GetPinFormat(QKGRAPHFILTER_PIN_BYPASS, &f), S_FALSE);
  EXPECT_EQ(w->SetBypass(1), S_FALSE);
  EXPECT_EQ(w->IsBypassed(), S_FALSE);
  DWORD value = 7;
  EXPECT_EQ(w->SetFilterProperty(0, &value), S_FALSE);

  EXPECT_EQ(w->Release(), 0u);
  const std::string log = Log(fx);
  // " leave" is six characters, so this compares just the tail of the log, whatever the plug-in
  // recorded before it.
  EXPECT_EQ(log.substr(log.size() - 6), " leave") << "the last release takes the plug-in out: " << log;

  // A plug-in that refuses to join leaves the wrapper without a node.
  IBaseFilter* refusing = MakeFilter(QKTFX_REFUSE_JOIN);
  ASSERT_EQ(QkAudio_CreateFilterWrapper(&w), S_OK);
  EXPECT_EQ(w->SetFilter(refusing), E_FAIL);
  EXPECT_EQ(w->GetName(name), E_UNEXPECTED);
  EXPECT_EQ(w->Release(), 0u);
}

TEST_F(ChainFilter, PinFormatsAndBypassThroughTheNode) {
  MakeChain(Wave(1, 2, 44100, 16));
  int bypassNotices = 0;
  ASSERT_EQ(chain_->SetNotifyCallback(0, &ChainFilter::CountNotify, ULONG_PTR(&bypassNotices)), S_OK);
  // The mono-only rule forces a conversion on both sides of this section, while the next one takes
  // the chain's stereo format as it is. The pair thus covers proxies with and without a converted
  // format.
  CQKFilterGraph* mono = MakeSection(MakeFilter(QKTFX_PCM16_ONLY | QKTFX_MONO_ONLY));
  CQKFilterGraph* plain = MakeSection(MakeFilter(0));
  ASSERT_EQ(mono->ConnectPlugIn(type_, graph_->ChainAllocator()), S_OK);
  ASSERT_EQ(plain->ConnectPlugIn(type_, graph_->ChainAllocator()), S_OK);
  mono->LinkToNext(plain);
  plain->LinkToNext(nullptr);

  // The nodes are locals, so both wrappers have to be released before the test returns.
  tQKGRAPHNODE monoNode{mono, {}, {}, 0, nullptr, nullptr};
  tQKGRAPHNODE plainNode{plain, {}, {}, 1, nullptr, nullptr};
  CQKGraphFilter* w = CQKGraphFilter::Create(&monoNode);
  CQKGraphFilter* p = CQKGraphFilter::Create(&plainNode);
  // Create hands out a wrapper with a count of zero; this one reference is what makes the final
  // Release return 0.
  w->AddRef();
  p->AddRef();

  struct Case {
    CQKGraphFilter* filter;
    DWORD code;
    HRESULT result;
    const char* format;  // the record after the call
  } cases[] = {
      {w, QKGRAPHFILTER_PIN_SOURCE_SECTION, S_OK, "1:2:44100:16"},
      {w, QKGRAPHFILTER_PIN_SOURCE_CONVERTED, S_OK, "1:1:44100:16"},
      {w, QKGRAPHFILTER_PIN_SOURCE_RESERVED1, S_FALSE, "9:9:9:9"},
      {w, QKGRAPHFILTER_PIN_SOURCE_RESERVED2, S_FALSE, "9:9:9:9"},
      {w, QKGRAPHFILTER_PIN_RENDER_SECTION, S_OK, "1:1:44100:16"},
      {w, QKGRAPHFILTER_PIN_RENDER_CONVERTED, S_OK, "1:2:44100:16"},
      {w, QKGRAPHFILTER_PIN_RENDER_DOWNSTREAM, S_OK, "1:2:44100:16"},  // what the next section takes
      {w, 0xFFFF0006u, S_FALSE, "9:9:9:9"},
      {p, QKGRAPHFILTER_PIN_SOURCE_CONVERTED, S_FALSE, "9:9:9:9"},
      {p, QKGRAPHFILTER_PIN_RENDER_SECTION, S_OK, "1:2:44100:16"},
      {p, QKGRAPHFILTER_PIN_RENDER_CONVERTED, S_FALSE, "9:9:9:9"},
  };
  for (const Case& c : cases) {
    // The nines show whether the call wrote anything: with S_FALSE the record has to come back as
    // 9:9:9:9.
    WAVEFORMATEX f = Wave(9, 9, 9, 9);
    EXPECT_EQ(c.filter->GetPinFormat(c.code, &f), c.result) << std::hex << c.code;
    EXPECT_EQ(FormatText(f), c.format) << std::hex << c.code;
  }

  // Bypass: the state in the first four bytes, one notice per change, the chain's flag cleared.
  WAVEFORMATEX f{};
  std::memset(&f, 0xEE, sizeof f);
  ASSERT_EQ(w->GetPinFormat(QKGRAPHFILTER_PIN_BYPASS, &f), S_OK);
  DWORD state = 9;
  std::memcpy(&state, &f, 4);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(w->IsBypassed(), S_FALSE);
  EXPECT_EQ(w->SetBypass(1), S_OK);
  // Setting the same state again succeeds but sends no second notice, so the count below stays at
  // 1.
  EXPECT_EQ(w->SetBypass(1), S_OK);
  EXPECT_EQ(w->IsBypassed(), S_OK);
  EXPECT_EQ(bypassNotices, 1);
  EXPECT_EQ(mono->RenderProxy()->GetBypass(), 1u) << "the render proxy follows";
  ASSERT_EQ(w->GetPinFormat(QKGRAPHFILTER_PIN_BYPASS, &f), S_OK);
  std::memcpy(&state, &f, 4);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(p->IsBypassed(), S_FALSE);

  DWORD all = 1;
  ASSERT_EQ(chain_->SetProperty(QKGRAPH_PROP_BYPASSALL, &all), S_OK);
  DWORD off = 0;
  // Index 1 is refused and the filter stays bypassed; index 0 is the bypass switch.
  EXPECT_EQ(w->SetFilterProperty(1, &off), S_FALSE);
  EXPECT_EQ(w->IsBypassed(), S_OK);
  EXPECT_EQ(w->SetFilterProperty(0, &off), S_OK);
  EXPECT_EQ(w->IsBypassed(), S_FALSE);
  // One notice for switching on and one for switching off; raising the chain's bypass-all property
  // in between added none.
  EXPECT_EQ(bypassNotices, 2);
  chain_->GetProperty(QKGRAPH_PROP_BYPASSALL, &all);
  EXPECT_EQ(all, 0u);

  // Presets: the index is kept without selecting.
  DWORD index = 0;
  EXPECT_EQ(w->GetCurrentPreset(&index), S_FALSE);
  EXPECT_EQ(w->SetCurrentPresetIndex(3), S_OK);
  EXPECT_EQ(w->GetCurrentPreset(&index), S_OK);
  EXPECT_EQ(index, 3u);

  // The node taken away: nothing reaches through it, the serial stays.
  const ULONG serial = w->GetSerial();
  // The serial is read before this call because it must survive in the wrapper itself, not in the
  // node.
  w->ClearNode();
  WCHAR name[128];
  EXPECT_EQ(w->GetName(name), E_UNEXPECTED);
  EXPECT_EQ(w->SetBypass(1), E_UNEXPECTED);
  EXPECT_EQ(w->IsBypassed(), S_FALSE);
  EXPECT_EQ(w->GetPinFormat(QKGRAPHFILTER_PIN_SOURCE_SECTION, &f), E_UNEXPECTED);
  DWORD v = 0;
  EXPECT_EQ(w->GetProcessValue1(&v), E_UNEXPECTED);
  EXPECT_EQ(w->GetSerial(), serial);
  EXPECT_EQ(w->Release(), 0u);
  EXPECT_EQ(p->Release(), 0u) << "a chain's wrapper frees only itself";
  // Unlike the stand-alone wrapper, releasing this one leaves the section and its plug-in
  // connected.
  EXPECT_EQ(mono->IsConnected(), 1u);
}

}  // namespace
