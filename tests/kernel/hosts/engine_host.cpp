// A host that loads the kernel with dlopen and drives the engine through its plain functions:
// it makes the transport with audio, picks a driver model, makes a mixer over it and makes it
// active, then calls the functions from several threads of its own while its main thread starts
// and stops previews and swaps the active mixer; a second Transport_Init replaces the transport.
// Then it cleans up and unloads the kernel. Exit status: the number of failed checks.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/manager/qkenginefuncs.h"

namespace {

int g_failures = 0;

#define HOST_CHECK(cond)                                                         \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);  \
      ++g_failures;                                                              \
    }                                                                            \
  } while (0)

struct Engine {
  decltype(&Transport_Init) init;
  decltype(&Transport_Cleanup) cleanup;
  decltype(&Transport_QueryInternalInterface) query;
  decltype(&Transport_StartPreview) startPreview;
  decltype(&Transport_StopPreview) stopPreview;
  decltype(&Transport_GetStatus) status;
  decltype(&Transport_SetRate) setRate;
  decltype(&Transport_GetRate) getRate;
  decltype(&Mixer_EnumDriverModels) enumModels;
  decltype(&Mixer_GetDriverModel) getModel;
  HRESULT (*setActive)(IQKMixer*);
  decltype(&Mixer_GetMixerType) mixerType;
  decltype(&Mixer_NumBusTypePorts) busCount;
};

template <class F>
void Resolve(void* kernel, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(kernel, name));
  if (!f) {
    std::fprintf(stderr, "missing export %s\n", name);
    ++g_failures;
  }
}

std::atomic<int> g_messages{0};
HRESULT HostCallback(IQKTransport*, DWORD, DWORD*, ULONGLONG, LONGLONG*, HRESULT) {
  ++g_messages;
  return S_OK;
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  void* kernel = dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!kernel) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  Engine e{};
  Resolve(kernel, e.init, "_Z14Transport_InitPFiP12IQKTransportjPjmPliEmjjP10QKMETRIC__P11IQkProgress");
  Resolve(kernel, e.cleanup, "_Z17Transport_Cleanupv");
  Resolve(kernel, e.query, "_Z32Transport_QueryInternalInterfaceRK4GUIDPPv");
  Resolve(kernel, e.startPreview, "_Z22Transport_StartPreviewllP14_tag_looppointd");
  Resolve(kernel, e.stopPreview, "_Z21Transport_StopPreviewji");
  Resolve(kernel, e.status, "_Z19Transport_GetStatusv");
  Resolve(kernel, e.setRate, "_Z17Transport_SetRatedj");
  Resolve(kernel, e.getRate, "_Z17Transport_GetRatev");
  Resolve(kernel, e.enumModels, "_Z22Mixer_EnumDriverModelsPP16IEnumDriverModel");
  Resolve(kernel, e.getModel, "_Z20Mixer_GetDriverModeljPKDsPP17IMixerDriverModel");
  Resolve(kernel, e.setActive, "_Z15Mixer_SetActiveP8IQKMixer");
  Resolve(kernel, e.mixerType, "_Z18Mixer_GetMixerTypeP8IQKMixer");
  Resolve(kernel, e.busCount, "_Z21Mixer_NumBusTypePorts8EBUSTYPE");
  if (g_failures) return g_failures;

  // Sound mapper and classic classes; the host lists the models and takes the classic one.
  HOST_CHECK(e.init(HostCallback, 1, 0x30000000u, 0x3, nullptr, nullptr) == S_OK);
  IEnumDriverModel* models = nullptr;
  HOST_CHECK(e.enumModels(&models) == S_OK && models);
  ULONG count = 0;
  IMixerDriverModel* m = nullptr;
  while (models && models->Next(1, &m, nullptr) == S_OK) {
    ++count;
    m->Release();
  }
  if (models) models->Release();
  HOST_CHECK(count == 2);
  IMixerDriverModel* model = nullptr;
  HOST_CHECK(e.getModel(1, nullptr, &model) == S_OK && model);
  IQKMixer* mixer = nullptr;
  if (model) HOST_CHECK(model->CreateMixer(&mixer, 1, 2, 1) == S_OK && mixer);
  if (model) model->Release();
  IQKTransport* transport = nullptr;
  HOST_CHECK(e.query(IID_IQKTransport, reinterpret_cast<void**>(&transport)) == S_OK && transport);
  if (!mixer || !transport) return g_failures;
  HOST_CHECK(transport->SetMixer(mixer) == S_OK);
  HOST_CHECK(e.setActive(mixer) == S_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        const EMIXERTYPE type = e.mixerType(nullptr);
        if (type != MIXERTYPE_STEREO && type != MIXERTYPE_NONE) ++bad;
        const LONG n = e.busCount(BUSTYPE_HARDWARE);
        if (n != -1 && n != mixer->NumBusTypePorts(BUSTYPE_HARDWARE)) ++bad;
        e.status();
        if (e.getRate() != 1.0) ++bad;
        e.setRate(1.0, 0);
      }
    });
  for (int i = 0; i < 50; ++i) {
    // The preview starts as far as the mixer lets it, and stops again.
    e.startPreview(0, 10000000, nullptr, 1.0);
    e.stopPreview(0xA0000000u, 0);
    HOST_CHECK((e.status() & (QKTS_PREVIEW | QKTS_MIDIPREVIEW)) == 0);
    e.setActive(i % 2 ? mixer : nullptr);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  HOST_CHECK(bad.load() == 0);
  HOST_CHECK(g_messages.load() > 0);

  HOST_CHECK(transport->SetMixer(nullptr) == S_OK);
  transport->Release();
  HOST_CHECK(e.setActive(nullptr) == S_OK);
  // A second Init replaces the transport (and lets go of everything the first held); cleanup
  // leaves none.
  HOST_CHECK(e.init(HostCallback, 1, 0x30000000u, 0x2, nullptr, nullptr) == S_OK);
  HOST_CHECK(mixer->Release() == 0);
  HOST_CHECK(e.init(HostCallback, 1, 0x30000000u, 0x2, nullptr, nullptr) == S_OK);
  HOST_CHECK(e.cleanup() == S_FALSE);
  HOST_CHECK(e.cleanup() == E_UNEXPECTED);
  HOST_CHECK(dlclose(kernel) == 0);
  HOST_CHECK(dlopen(QK_KERNEL_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr);
  CoUninitialize();
  if (g_failures == 0) std::printf("engine host: ok\n");
  return g_failures;
}
