// Chains built through the chain's own editing operations from plug-ins of the test library,
// registered under class ids 5EC7A0nn-0000-4A5B-8C11-223344556677 (Data2 0: no format rules), and
// the helpers that read a chain back: the order of its filters, their section ids, states and
// bypass states.
#pragma once
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkgraph.h"
#include "shared/graph/qkgraphfilter.h"

namespace fxtest {

// The class id of test plug-in n.
inline CLSID FxId(int n) { return {0x5EC7A000u + DWORD(n), 0, 0x4A5B, {0x8C, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}}; }

inline WAVEFORMATEX FloatStereo() { return {WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 352800, 8, 32, 0}; }

// What a chain holds, filter by filter.
struct FilterView {
  int fx;             // n of FxId(n) (the node's class id), -1 for another id
  DWORD sectionId;
  std::u16string name;  // the node's name
  bool bypassed;
  std::string state;  // the plug-in's state bytes
};

class ChainTest : public RegistryComTest {
 protected:
  void SetUp() override {
    RegistryComTest::SetUp();
    for (int n = 1; n <= 4; ++n) Register(FxId(n));
  }
  void TearDown() override {
    for (IQKGraphBuilder* c : chains_) EXPECT_EQ(c->Release(), 0u);
    chains_.clear();
    RegistryComTest::TearDown();
  }

  // A chain with the float stereo format; the test fixture releases it.
  IQKGraphBuilder* NewChain() {
    IQKGraphBuilder* c = nullptr;
    EXPECT_EQ(QkAudio_CreateGraphObject(&c), S_OK);
    const WAVEFORMATEX f = FloatStereo();
    EXPECT_EQ(c->SetFormat(&f, 0), S_OK);
    chains_.push_back(c);
    return c;
  }

  // Adds test plug-in n under the name; the wrapper is handed back without a reference.
  static IQKGraphFilter* Add(IQKGraphBuilder* chain, int n, const char16_t* name = nullptr) {
    IQKGraphFilter* f = nullptr;
    EXPECT_EQ(chain->AddFilter(FxId(n), name, &f, nullptr), S_OK) << n;
    if (f) f->Release();  // the chain keeps its own
    return f;
  }

  static IQkTestFxState* State(IQKGraphFilter* filter) {
    IQkTestFxState* s = nullptr;
    if (filter) filter->QueryFilterInterface(IID_IQkTestFxState, reinterpret_cast<void**>(&s));
    if (s) s->Release();  // the plug-in lives as long as the chain holds it
    return s;
  }
  static void SetState(IQKGraphFilter* filter, const std::string& bytes) {
    ASSERT_NE(State(filter), nullptr);
    State(filter)->SetState(reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()));
  }

  // The wrappers of the chain in order (no references kept).
  static std::vector<IQKGraphFilter*> Filters(IQKGraphBuilder* chain) {
    std::vector<IQKGraphFilter*> out;
    IEnumQKGraphFilters* e = nullptr;
    EXPECT_EQ(chain->EnumFilters(&e), S_OK);
    if (!e) return out;
    IQKGraphFilter* f = nullptr;
    while (e->Next(1, &f, nullptr) == S_OK) {
      out.push_back(f);
      if (f) f->Release();
    }
    e->Release();
    return out;
  }

  static std::vector<FilterView> View(IQKGraphBuilder* chain) {
    std::vector<FilterView> out;
    for (IQKGraphFilter* f : Filters(chain)) {
      FilterView v{-1, 0, u"", f->IsBypassed() == S_OK, ""};
      tQKGRAPHNODE* node = static_cast<CQKGraphFilter*>(f)->Node();
      if (node) {
        for (int n = 0; n < 100; ++n)
          if (node->clsid == FxId(n)) v.fx = n;
        v.sectionId = node->section ? node->section->SectionId() : ~0u;
        v.name = node->name;
      }
      if (IQkTestFxState* s = State(f)) {
        BYTE bytes[256];
        DWORD size = 0;
        s->GetState(bytes, sizeof bytes, &size);
        v.state.assign(reinterpret_cast<char*>(bytes), std::min<DWORD>(size, sizeof bytes));
      }
      out.push_back(v);
    }
    return out;
  }

  // The class-id numbers in chain order, with their section ids checked against the positions.
  static std::vector<int> Order(IQKGraphBuilder* chain) {
    std::vector<int> out;
    DWORD i = 0;
    for (const FilterView& v : View(chain)) {
      EXPECT_EQ(v.sectionId, i++) << "section id of filter " << v.fx;
      out.push_back(v.fx);
    }
    return out;
  }

  static std::u16string Name(IQKGraphBuilder* chain) {
    WCHAR name[256] = {};
    chain->GetName(name);
    return name;
  }

  static DWORD Count(IQKGraphBuilder* chain) {
    DWORD n = 0;
    chain->GetProperty(QKGRAPH_PROP_FILTERCOUNT, &n);
    return n;
  }

  std::vector<IQKGraphBuilder*> chains_;
};

}  // namespace fxtest
