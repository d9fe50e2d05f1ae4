// A chain with sections built by hand around filters of the test plug-in library: the chain gives
// the pool and the allocator, each section holds one test filter made under a class id whose
// Data2 carries the filter's rules.
#pragma once
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkgraph.h"

namespace fxtest {

inline WAVEFORMATEX Wave(WORD tag, WORD channels, DWORD rate, WORD bits) {
  const WORD align = WORD(bits / 8 * channels);
  return {tag, channels, rate, rate * align, align, bits, 0};
}

// "tag:channels:rate:bits"
inline std::string FormatText(const WAVEFORMATEX& f) {
  return std::to_string(f.wFormatTag) + ":" + std::to_string(f.nChannels) + ":" + std::to_string(f.nSamplesPerSec) +
         ":" + std::to_string(f.wBitsPerSample);
}

inline std::string FormatText(const AM_MEDIA_TYPE* type) {
  const WAVEFORMATEX* f = qkgraph::WaveFormatOf(type);
  return f ? FormatText(*f) : "-";
}

struct AmTypeDeleter {
  void operator()(AM_MEDIA_TYPE* t) const { qkgraph::DeleteMediaType(t); }
};

class SectionTest : public RegistryComTest {
 protected:
  void TearDown() override {
    for (CQKFilterGraph* s : sections_) EXPECT_EQ(s->Release(), 0u);
    sections_.clear();
    for (IBaseFilter* f : filters_) f->Release();
    filters_.clear();
    if (chain_) { EXPECT_EQ(chain_->Release(), 0u); }
    chain_ = nullptr;
    qkgraph::DeleteMediaType(type_);
    type_ = nullptr;
    RegistryComTest::TearDown();
  }

  // The chain in this format; type_ is a media type of it that sections are built with.
  void MakeChain(const WAVEFORMATEX& format) {
    ASSERT_EQ(QkAudio_CreateGraphObject(&chain_), S_OK);
    ASSERT_EQ(chain_->SetFormat(&format, 0), S_OK);
    graph_ = static_cast<CQKGraph*>(chain_);
    type_ = qkgraph::CreateWaveMediaType(&format);
  }

  // A test filter with these rules (made under a class id of its own, registered here).
  IBaseFilter* MakeFilter(DWORD rules) {
    CLSID id{0x7A11C0DE, WORD(rules), 0x4A5B, {0x8C, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
    Register(id);
    IBaseFilter* f = nullptr;
    EXPECT_EQ(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f)),
              S_OK);
    if (f) filters_.push_back(f);
    return f;
  }

  // A section of the chain with the filter added and its proxies prepared (not connected).
  CQKFilterGraph* MakeSection(IBaseFilter* filter) {
    CQKFilterGraph* s = CQKFilterGraph::Create(graph_);
    sections_.push_back(s);
    s->SetSectionId(DWORD(sections_.size() - 1));
    s->PrepareProxies(type_, graph_->ChainAllocator());
    if (filter) { EXPECT_EQ(s->AddFilter(filter, u"Fx"), S_OK); }
    return s;
  }

  static IQkTestFxFilter* Control(IBaseFilter* f) {
    IQkTestFxFilter* c = nullptr;
    f->QueryInterface(IID_IQkTestFxFilter, reinterpret_cast<void**>(&c));
    if (c) c->Release();  // the filter outlives every use in a test
    return c;
  }

  static std::vector<std::string> Offers(IBaseFilter* f, bool output) {
    WAVEFORMATEX list[64];
    DWORD n = 0;
    Control(f)->GetOffers(output, list, 64, &n);
    std::vector<std::string> out;
    for (DWORD i = 0; i < n && i < 64; ++i) out.push_back(FormatText(list[i]));
    return out;
  }

  static std::string Log(IBaseFilter* f) {
    char text[512];
    Control(f)->GetLog(text, sizeof text);
    return text;
  }

  IQKGraphBuilder* chain_ = nullptr;
  CQKGraph* graph_ = nullptr;
  AM_MEDIA_TYPE* type_ = nullptr;
  std::vector<CQKFilterGraph*> sections_;
  std::vector<IBaseFilter*> filters_;
};

}  // namespace fxtest
