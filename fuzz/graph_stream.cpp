// Chain streams from outside, read by an effect chain: the input is loaded once with the reset
// flag on and once with it off (and load errors reported), and every chain that loads is saved
// again, where the bytes written must be what GetSizeMax announced. No plug-in is registered, so
// every filter entry names a plug-in that is not installed and its state is passed by.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "shared/graph/qkgraph.h"

namespace {

IStream* StreamOf(const uint8_t* data, size_t size) {
  IStream* s = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s))) return nullptr;
  ULONG written = 0;
  if (size) s->Write(data, ULONG(size), &written);
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

void LoadOnce(const uint8_t* data, size_t size, bool reset) {
  IStream* in = StreamOf(data, size);
  IQKGraphBuilder* chain = nullptr;
  if (!in || FAILED(QkAudio_CreateGraphObject(&chain))) {
    if (in) in->Release();
    return;
  }
  chain->SetResetOnLoadFailure(reset ? 1 : 0);
  chain->SetReportLoadErrors(reset ? 0 : 1);
  if (chain->Load(in) == S_OK) {
    ULARGE_INTEGER announced{};
    IStream* out = StreamOf(nullptr, 0);
    if (out && chain->GetSizeMax(&announced) == S_OK && chain->Save(out, TRUE) == S_OK) {
      LARGE_INTEGER zero{};
      ULARGE_INTEGER end{};
      out->Seek(zero, STREAM_SEEK_CUR, &end);
      if (end.QuadPart != announced.QuadPart) abort();
    }
    if (out) out->Release();
  }
  chain->Release();
  in->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // An empty registry of the target's own: no class id of the input reaches a library.
  static qkfuzz::InputDir registry;
  if (!registry.ok()) return 0;
  setenv("QK_REGISTRY_DIR", registry.path().c_str(), 1);
  LoadOnce(data, size, true);
  LoadOnce(data, size, false);
  return 0;
}
