// Blocks through a chain of four sections, each holding the test plug-in (a gain of one half that
// works in place): nanoseconds and allocations per block of 13,230 float stereo frames, and per
// empty block (the chain's own cost without the plug-ins' work).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/qkext.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkgraph.h"
#include "shared/graph/qkproxy.h"

#ifdef QK_FXPLUGIN_PATH
#include "test_text.h"

namespace {

// Builds a chain of four plug-in sections and times the delivery of one block into the first
// section's source proxy. The plug-in's class is registered first, then the chain gets its format,
// the sections are created, filled and linked, and the callback is set before the chain runs.
// Blocks come from the chain's allocator and end in DropBlock. If building the sections fails,
// timing is skipped but the teardown still runs. The full block of 13,230 frames lasts 0.3 s at
// 44,100 Hz.
constexpr LONG kBenchFrames = 13230;

// The sample event passes a reference to the callback, which has to release it; other events leave
// the sample alone.
HRESULT DropBlock(IQKGraphBuilder*, DWORD event, ULONG_PTR, IMediaSample* sample, BYTE*, LONG, DWORD) {
  if (event == QKGRAPH_NOTIFY_SAMPLE && sample) sample->Release();
  return S_OK;
}

void BM_ChainFourSections(benchmark::State& state) {
  // mkdtemp replaces the six X in place, so they must end the string, and dir then holds the real
  // name.
  std::string dir = "/tmp/qkfxbench_" + std::to_string(getpid()) + "_XXXXXX";
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  // Must precede the registry calls below, so that the registration goes into the temporary
  // folder.
  setenv("QK_REGISTRY_DIR", dir.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const CLSID id{0x7A11C0DE, 0, 0x4A5B, {0x8C, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  // A GUID in text form takes 38 characters and a terminator, so 40 suffice.
  WCHAR idText[40];
  StringFromGUID2(id, idText, 40);
  const std::u16string key = u"CLSID\\" + std::u16string(idText) + u"\\InprocServer32";
  const std::u16string path = qktest::FromNativePath(QK_FXPLUGIN_PATH);
  HKEY k = nullptr;
  RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  // The null name selects the key's default value, where COM looks for the server's path. The size
  // is in bytes and includes the terminator.
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 DWORD((path.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(k);

  const WAVEFORMATEX format{3, 2, 44100, 44100 * 8, 8, 32, 0};
  IQKGraphBuilder* chain = nullptr;
  QkAudio_CreateGraphObject(&chain);
  chain->SetFormat(&format, 0);
  auto* graph = static_cast<CQKGraph*>(chain);
  AM_MEDIA_TYPE* type = qkgraph::CreateWaveMediaType(&format);
  std::vector<CQKFilterGraph*> sections;
  std::vector<IBaseFilter*> filters;
  bool ok = true;
  for (DWORD i = 0; i < 4 && ok; ++i) {
    IBaseFilter* f = nullptr;
    ok = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f)) == S_OK;
    if (!ok) break;
    // Stored before anything else can fail, so the teardown releases the filter even if its
    // section does not connect.
    filters.push_back(f);
    CQKFilterGraph* s = CQKFilterGraph::Create(graph);
    sections.push_back(s);
    s->SetSectionId(i);
    s->PrepareProxies(type, graph->ChainAllocator());
    ok = s->AddFilter(f, u"Fx") == S_OK && s->ConnectPlugIn(type, graph->ChainAllocator()) == S_OK;
  }
  // Linking waits until all sections exist, since each needs its successor; the last gets null.
  for (size_t i = 0; ok && i < sections.size(); ++i)
    sections[i]->LinkToNext(i + 1 < sections.size() ? sections[i + 1] : nullptr);
  ok = ok && chain->SetNotifyCallback(0, &DropBlock, 0) == S_OK && chain->Run(0) == S_OK;

  if (!ok) {
    state.SkipWithError("the chain could not be built");
  } else {
    std::vector<float> input(size_t(kBenchFrames) * 2);
    // A ramp from -1.0 to 0.99 that repeats every 200 values and stays within full scale.
    for (size_t i = 0; i < input.size(); ++i) input[i] = float(i % 200) / 100.0f - 1.0f;
    CSourceProxy* first = sections.front()->SourceProxy();
    DWORD allocations = 0;
    for (auto _ : state) {
      // Taking and filling the block belong to the measured time, while the allocation count below
      // covers Deliver alone. A full block copies 13,230 * 8 = 105,840 bytes, an empty one none.
      IQKMediaSample* block = graph->ChainAllocator()->TakeSample();
      BYTE* data = nullptr;
      block->GetPointer(&data);
      const LONG frames = LONG(state.range(0));
      std::memcpy(data, input.data(), size_t(frames) * 8);
      block->SetActualDataLength(frames * 8);
      const DWORD before = QkPlat_GetThreadAllocCount();
      first->Deliver(block);
      allocations += QkPlat_GetThreadAllocCount() - before;
      block->Release();
    }
    state.counters["allocs/block"] = benchmark::Counter(double(allocations) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
  }
  chain->Stop(0);
  // The sections let go of their plug-ins before the filter references held here are released.
  for (CQKFilterGraph* s : sections) {
    s->RemovePlugIn();
    s->Release();
  }
  for (IBaseFilter* f : filters) f->Release();
  chain->Release();
  qkgraph::DeleteMediaType(type);
  CoUninitialize();
  unsetenv("QK_REGISTRY_DIR");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ChainFourSections)->Arg(kBenchFrames)->Arg(0);

}  // namespace
#endif
