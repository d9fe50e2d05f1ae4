// The chain stream: the bytes a two-filter chain saves against the stream written from the field
// layout by python3's struct (data/chain_stream_model.py), loading them back, plug-ins that are not
// installed with the reset flag on and off, states that do not load, states shorter and longer than
// announced, long filter names, an old stream with chain presets, and streams cut short or foreign.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/qkerrorhandler.h"
#include "base/qkresult.h"
#include "chain_rig.h"

namespace {

using fxtest::ChainTest;
using fxtest::FxId;
using ChainBytes = std::vector<BYTE>;

ChainBytes ReadChainFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ChainBytes(std::istreambuf_iterator<char>(in), {});
}

IStream* ChainStreamOf(const ChainBytes& bytes) {
  IStream* s = nullptr;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ULONG written = 0;
  if (!bytes.empty()) s->Write(bytes.data(), ULONG(bytes.size()), &written);
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

ULONGLONG ChainPosition(IStream* s) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER at{};
  s->Seek(zero, STREAM_SEEK_CUR, &at);
  return at.QuadPart;
}

// What the chain saves, and GetSizeMax checked against it (unless a plug-in writes more than it
// announces).
ChainBytes SavedChain(IQKGraphBuilder* chain, bool checkSize = true) {
  IStream* s = ChainStreamOf({});
  EXPECT_EQ(chain->Save(s, TRUE), S_OK);
  const ULONGLONG size = ChainPosition(s);
  ULARGE_INTEGER announced{};
  EXPECT_EQ(chain->GetSizeMax(&announced), S_OK);
  if (checkSize) { EXPECT_EQ(announced.QuadPart, size); }
  ChainBytes out(size);
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG read = 0;
  s->Read(out.data(), ULONG(size), &read);
  s->Release();
  return out;
}

class ChainStreamTest : public ChainTest {
 protected:
  // The model's stream (python3 struct from the field layout).
  ChainBytes Model(const std::string& what) {
    const std::string out = dir_ + "/model.bin";
    const std::string cmd = "/usr/bin/python3 " QK_CHAIN_STREAM_MODEL " " + what + " '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return ReadChainFile(out);
  }

  // The chain of the model's golden stream: an extensible 24-bit format, two filters, the second
  // bypassed and announcing more state than it writes.
  IQKGraphBuilder* GoldenChain() {
    IQKGraphBuilder* c = NewChain();
    WAVEFORMATEXTENSIBLE x{};
    x.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 288000, 6, 24, 22};
    x.Samples.wValidBitsPerSample = 24;
    x.dwChannelMask = 3;
    x.SubFormat = fxtest::Id("00000001-0000-0010-8000-00AA00389B71");
    EXPECT_EQ(c->SetFormat(&x.Format, 0), S_OK);
    EXPECT_EQ(c->SetNotifyCallback(5, nullptr, 0), S_OK);
    SetState(Add(c, 1, u"Echo"), "abc");
    IQKGraphFilter* gate = Add(c, 2, u"Gate");
    SetState(gate, "hello world");
    State(gate)->SetSizeMax(32);
    gate->SetBypass(1);
    LONG limit = 8;
    EXPECT_EQ(c->SetProperty(QKGRAPH_PROP_MAXFILTERS, &limit), S_OK);
    EXPECT_EQ(c->SetProperty(QKGRAPH_PROP_NAME, const_cast<char16_t*>(u"My Chain")), S_OK);
    return c;
  }

  // A new chain loaded from the bytes; hr gets Load's answer.
  IQKGraphBuilder* Loaded(const ChainBytes& bytes, HRESULT* hr, DWORD reset = 1, DWORD report = 0) {
    IQKGraphBuilder* c = nullptr;
    EXPECT_EQ(QkAudio_CreateGraphObject(&c), S_OK);
    chains_.push_back(c);
    c->SetResetOnLoadFailure(reset);
    c->SetReportLoadErrors(report);
    IStream* s = ChainStreamOf(bytes);
    *hr = c->Load(s);
    s->Release();
    return c;
  }
};

TEST_F(ChainStreamTest, SaveWritesTheLayoutAndLoadReadsItBack) {
  IQKGraphBuilder* c = GoldenChain();
  const ChainBytes saved = SavedChain(c);
  const ChainBytes golden = Model("golden");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(saved, golden);
  // The model's file is also the fuzz target's first seed.
  EXPECT_EQ(ReadChainFile(QK_CHAIN_STREAM_SEEDS "/golden.bin"), golden);

  HRESULT hr = E_FAIL;
  IQKGraphBuilder* d = Loaded(saved, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(Name(d), u"My Chain");
  WAVEFORMATEXTENSIBLE in{}, out{};
  ASSERT_EQ(static_cast<CQKGraph*>(c)->InputFormatBlock(&out), S_OK);
  ASSERT_EQ(static_cast<CQKGraph*>(d)->InputFormatBlock(&in), S_OK);
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);  // all 40 bytes of the extensible format
  LONG limit = 0;
  d->GetProperty(QKGRAPH_PROP_MAXFILTERS, &limit);
  EXPECT_EQ(limit, 8);
  LONGLONG duration = 0;
  d->GetProperty(QKGRAPH_PROP_DURATION, &duration);
  EXPECT_EQ(duration, 3000000);
  const auto view = View(d);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].fx, 1);
  EXPECT_EQ(view[0].state, "abc");
  EXPECT_FALSE(view[0].bypassed);
  EXPECT_EQ(view[1].fx, 2);
  EXPECT_EQ(view[1].state, "hello world");  // read at its place in the 32 bytes of state space
  EXPECT_TRUE(view[1].bypassed);
  EXPECT_EQ(view[1].sectionId, 1u);
  WCHAR name[128] = {};
  ASSERT_EQ(Filters(d)[1]->GetName(name), S_OK);
  EXPECT_EQ(std::u16string(name), u"Gate");
  EXPECT_EQ(d->InitNew(), E_UNEXPECTED);  // a loaded chain

  // Saved again, the notify flags and everything else read come back (the gate now announces
  // what it writes); the bytes before the gate's state size are the same.
  ChainBytes again = SavedChain(d);
  ASSERT_EQ(again.size(), saved.size() - (32 - 15));
  EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + 0xEB, again.begin()));
}

TEST_F(ChainStreamTest, EmptyChainRoundTripAndForeignStreams) {
  IQKGraphBuilder* c = NewChain();
  LONGLONG duration = 1000000;
  ASSERT_EQ(c->SetProperty(QKGRAPH_PROP_DURATION, &duration), S_OK);
  ASSERT_EQ(c->SetNotifyCallback(3, nullptr, 0), S_OK);
  LONG limit = 5;
  ASSERT_EQ(c->SetProperty(QKGRAPH_PROP_MAXFILTERS, &limit), S_OK);
  const ChainBytes saved = SavedChain(c);
  // "New Graph" with its NUL: 20 bytes of name; F = 0, then the all-bypassed flag ends the stream.
  ASSERT_EQ(saved.size(), 4u + 16 + 4 + 20 + 8 + 18 + 4 + 4 + 4 + 4);
  EXPECT_EQ(saved[0], 3);
  HRESULT hr = E_FAIL;
  IQKGraphBuilder* d = Loaded(saved, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(SavedChain(d), saved);

  // Not a chain stream: the stream goes back to just after the version.
  ChainBytes foreign = saved;
  foreign[5] ^= 0xFF;
  IStream* s = ChainStreamOf(foreign);
  IQKGraphBuilder* e = NewChain();
  EXPECT_EQ(e->Load(s), QK_E_FILEREAD);
  EXPECT_EQ(ChainPosition(s), 4u);
  s->Release();
  EXPECT_EQ(e->InitNew(), S_OK);  // not loaded

  // Every shorter stream fails with a read error and leaves an empty chain.
  const ChainBytes golden = Model("golden");
  for (size_t n = 0; n < golden.size(); ++n) {
    IQKGraphBuilder* cut = Loaded(ChainBytes(golden.begin(), golden.begin() + n), &hr);
    EXPECT_EQ(hr, QK_E_FILEREAD) << n;
    EXPECT_EQ(Count(cut), 0u) << n;
    cut->Release();
    chains_.pop_back();
  }
}

TEST_F(ChainStreamTest, PlugInNotInstalledWithResetOnAndOff) {
  const ChainBytes saved = SavedChain(GoldenChain());
  Unregister(FxId(1));

  HRESULT hr = S_OK;
  IQKGraphBuilder* reset = Loaded(saved, &hr);
  EXPECT_EQ(hr, QK_E_PLUGINNOTINSTALLED);
  EXPECT_EQ(Count(reset), 0u);

  QkErrorHandler_DetailsInit();
  IQKGraphBuilder* kept = Loaded(saved, &hr, 0, 1);
  EXPECT_EQ(hr, S_OK);
  const auto view = View(kept);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].fx, 2);
  EXPECT_EQ(view[0].sectionId, 0u);  // numbered from 0
  EXPECT_EQ(view[0].state, "hello world");
  EXPECT_TRUE(view[0].bypassed);
  DWORD lines = 0;
  LPCWSTR details = QkErrorHandler_DetailsInfo(nullptr, &lines, nullptr);
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(lines, 1u);
  EXPECT_NE(std::u16string(details).find(
                u"Plug-in: 'Echo' failed to load.  Please make sure the plug-in is properly installed."),
            std::u16string::npos);
  QkErrorHandler_DetailsInit();
}

TEST_F(ChainStreamTest, StatesThatDoNotLoadOrOutgrowTheirSpace) {
  IQKGraphBuilder* c = NewChain();
  SetState(Add(c, 1, u"Broken"), "FAIL: the new object refuses this");
  IQKGraphFilter* big = Add(c, 2, u"Big");
  SetState(big, "longer than announced");
  State(big)->SetSizeMax(2);
  SetState(Add(c, 3, std::u16string(200, u'N').c_str()), "after");
  SetState(Add(c, 4, u"Last"), "tail");
  const ChainBytes saved = SavedChain(c, false);

  QkErrorHandler_DetailsInit();
  HRESULT hr = E_FAIL;
  IQKGraphBuilder* d = Loaded(saved, &hr, 1, 1);
  EXPECT_EQ(hr, S_OK);
  const auto view = View(d);
  ASSERT_EQ(view.size(), 4u);
  EXPECT_EQ(view[0].state, "");  // defaults kept
  EXPECT_EQ(view[1].state, "longer than announced");
  EXPECT_EQ(view[2].state, "after");
  EXPECT_EQ(view[3].state, "tail");
  // A name of 200 characters is kept to 127; the fields after it are read at their place.
  WCHAR name[128] = {};
  ASSERT_EQ(Filters(d)[2]->GetName(name), S_OK);
  EXPECT_EQ(std::u16string(name), std::u16string(127, u'N'));
  DWORD lines = 0;
  LPCWSTR details = QkErrorHandler_DetailsInfo(nullptr, &lines, nullptr);
  ASSERT_NE(details, nullptr);
  EXPECT_NE(std::u16string(details).find(u"The user preset for Plug-in 'Broken' could not be loaded."),
            std::u16string::npos);
  QkErrorHandler_DetailsInit();
}

TEST_F(ChainStreamTest, VersionOneStreamWithChainPresets) {
  const ChainBytes old = ReadChainFile(QK_CHAIN_STREAM_SEEDS "/version1.bin");
  ASSERT_FALSE(old.empty());
  HRESULT hr = E_FAIL;
  IQKGraphBuilder* c = Loaded(old, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(Name(c), u"Old");
  DWORD current = 9, count = 0;
  EXPECT_EQ(c->GetCurrentPreset(&current), S_OK);
  EXPECT_EQ(current, 0u);
  EXPECT_EQ(c->GetPresetCount(&count), S_OK);
  EXPECT_EQ(count, 3u);  // the stream's presets are not kept
  DWORD all = 0;
  c->GetProperty(QKGRAPH_PROP_BYPASSALL, &all);
  EXPECT_EQ(all, 1u);
  const auto view = View(c);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].state, "xyz");
  EXPECT_EQ(static_cast<CQKGraphFilter*>(Filters(c)[0])->Node()->section->CurrentPreset(), 2);

  // Saved again with version 1 and the chain's own three presets after the all-bypassed flag.
  const ChainBytes saved = SavedChain(c);
  EXPECT_EQ(saved[0], 1);
  const std::u16string names[] = {u"(Default)", u"Default all filters", u"Bypass all filters"};
  size_t block = 8;
  for (const auto& n : names) block += 12 + n.size() * 2;
  ASSERT_GT(saved.size(), block);
  const BYTE* p = saved.data() + saved.size() - block;
  EXPECT_EQ(p[0], 3);  // count
  EXPECT_EQ(p[4], 0);  // current
  p += 8;
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(p[0], i);
    DWORD bytes = 0;
    std::memcpy(&bytes, p + 4, 4);
    ASSERT_EQ(bytes, names[i].size() * 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(p + 8), names[i].size()), names[i]);
    p += 12 + bytes;
  }
}

// The fuzz target's seeds, loaded with no plug-in installed and the reset flag off: the whole
// streams load, the cut and damaged ones the fuzzer found fail cleanly; no filter either way.
TEST_F(ChainStreamTest, SeedsLoad) {
  Unregister(FxId(1));
  Unregister(FxId(2));
  for (const auto& entry : std::filesystem::directory_iterator(QK_CHAIN_STREAM_SEEDS)) {
    HRESULT hr = E_FAIL;
    IQKGraphBuilder* c = Loaded(ReadChainFile(entry.path()), &hr, 0);
    const std::string name = entry.path().filename().string();
    if (name == "empty.bin" || name == "golden.bin" || name == "version1.bin")
      EXPECT_EQ(hr, S_OK) << name;
    else
      EXPECT_TRUE(hr == S_OK || hr == QK_E_FILEREAD) << name << " " << std::hex << hr;
    EXPECT_EQ(Count(c), 0u) << name;
  }
}

}  // namespace
