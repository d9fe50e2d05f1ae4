// The render-ahead workers: a pool of threads, one per processor, each rendering the synth busses
// pinned to it ahead of the device threads into the busses' rings (qkrenderahead.h).
//
// Each worker keeps its own list of the busses pinned to it, under its own small lock: the control
// thread changes the list (pinning, releasing), the worker walks it for a pass. The device thread
// never takes that lock; it only reads the rings, and a ring is attached or taken away under the
// mixer lock, which the device period holds.
#include <mutex>
#include <new>
#include <vector>

#include "base/qkcpu.h"
#include "engine/mixer/qkmixer.h"
#include "engine/mixer/qkmixerin.h"

namespace {
// Render-ahead ring of a pinned synth bus: blocks of the bus's block size.
constexpr DWORD kAheadBlocks = 8;
}  // namespace

struct CQKMixer::Worker {
  CQKMixer* mixer = nullptr;
  DWORD index = 0;
  DWORD key = 0;
  HANDLE wake = nullptr;
  HANDLE thread = nullptr;
  std::atomic<LONG> alive{1};
  std::atomic<LONG> started{0};
  std::atomic<LONG> load{0};
  std::mutex pinned;                  // guards busses
  std::vector<CQKVMixerIn*> busses;   // counted
};

namespace {
DWORD WINAPI MixerWorkerThreadMain(LPVOID parameter) {
  auto* w = static_cast<CQKMixer::Worker*>(parameter);
  if (w == nullptr || w->mixer == nullptr) return 0xFFFFFFFFu;
  // The thread's wait state is set up here, before the pool counts the worker as started, so
  // that later passes allocate nothing.
  WaitForSingleObject(w->wake, 0);
  w->started.store(1);
  while (w->alive.load()) {
    WaitForSingleObject(w->wake, INFINITE);
    if (!w->alive.load()) break;
    if ((w->mixer->WorkFlags() & 3u) != 3u) continue;
    std::lock_guard<std::mutex> hold(w->pinned);
    for (CQKVMixerIn* bus : w->busses) {
      if (!w->alive.load()) break;
      bus->RenderAheadPass();
    }
  }
  return 0;
}
}  // namespace

HRESULT CQKMixer::StartWorkerThreads() {
  m_workFlags.store(0);
  DWORD n = static_cast<DWORD>(QkGetProcessorCount());
  if (n < 1) n = 1;
  m_workers = new (std::nothrow) Worker[n];
  if (m_workers == nullptr) return E_OUTOFMEMORY;
  m_workerCount = n;
  for (DWORD i = 0; i < n; ++i) {
    Worker& w = m_workers[i];
    w.mixer = this;
    w.index = i;
    w.key = i + 1;
    // Auto-reset: a wake that arrives while the worker is busy starts one more pass.
    w.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (w.wake == nullptr) return E_OUTOFMEMORY;
    w.thread = CreateThread(nullptr, 0, MixerWorkerThreadMain, &w, CREATE_SUSPENDED, nullptr);
    if (w.thread == nullptr) return E_OUTOFMEMORY;
    SetThreadIdealProcessor(w.thread, i % n);
    ResumeThread(w.thread);
  }
  for (DWORD i = 0; i < n; ++i)
    while (m_workers[i].started.load() == 0) Sleep(0);
  return S_OK;
}

void CQKMixer::StopWorkerThreads() {
  for (INT i = 0; m_synthBusses && i < m_synthBusses->itemCount; ++i)
    ReleaseSynthWorker(static_cast<CQKVMixerIn*>(reinterpret_cast<IQKMixerIn**>(m_synthBusses->items)[i]));
  for (DWORD i = 0; i < m_workerCount; ++i) {
    Worker& w = m_workers[i];
    w.alive.store(0);
    if (w.wake && w.thread) {
      SetEvent(w.wake);
      WaitForSingleObject(w.thread, INFINITE);
    }
    if (w.thread) CloseHandle(w.thread);
    if (w.wake) CloseHandle(w.wake);
    for (CQKVMixerIn* bus : w.busses) bus->Release();
  }
  delete[] m_workers;
  m_workers = nullptr;
  m_workerCount = 0;
}

LONG CQKMixer::WorkerLoad(DWORD i) const { return i < m_workerCount ? m_workers[i].load.load() : 0; }

LONG CQKMixer::StartWorkers(DWORD live) {
  const DWORD flags = m_workFlags.load();
  if (!(flags & 1u)) return 1;
  if (((flags >> 2) & 1u) != (live ? 1u : 0u)) {
    // A change of live mode: every ring starts again (the reader's reset request, taken by the
    // worker at its next pass).
    for (INT i = 0; m_synthBusses && i < m_synthBusses->itemCount; ++i) {
      auto* bus = static_cast<CQKVMixerIn*>(reinterpret_cast<IQKMixerIn**>(m_synthBusses->items)[i]);
      if (bus->RenderAhead().Created()) bus->RenderAhead().RequestReset();
    }
  }
  m_workFlags.store((flags & ~4u) | (live ? 4u : 0u) | 2u);
  for (DWORD i = 0; i < m_workerCount; ++i) SetEvent(m_workers[i].wake);
  return 0;
}

LONG CQKMixer::FindLeastLoadedWorker() const {
  if (m_workerCount == 0) return -1;
  DWORD pick = 0;
  for (DWORD i = 1; i < m_workerCount; ++i)
    if (m_workers[i].load.load() < m_workers[pick].load.load()) pick = i;
  return static_cast<LONG>(pick);
}

// The pin alone: a further output renders with its primary's synth bus (pinned first when it has
// no worker), any other bus on the least-loaded worker; the worker's load counts every bus it
// renders.
void CQKMixer::PinSynthWorker(CQKVMixerIn* bus, CQKVMixerIn* except) {
  bus->workerIndex.store(-1);
  bus->workerKey.store(0);
  LONG pick = -1;
  CQKVMixerIn* parent = bus->ParentSynthBus();
  if (parent && parent != bus && parent != except) {
    if (parent->workerIndex.load() < 0) PinSynthWorker(parent, except);
    pick = parent->workerIndex.load();
  }
  if (pick < 0 || static_cast<DWORD>(pick) >= m_workerCount) pick = FindLeastLoadedWorker();
  if (pick < 0) return;
  Worker& w = m_workers[pick];
  w.load.fetch_add(1);
  bus->workerIndex.store(pick);
  bus->workerKey.store(w.key);
}

void CQKMixer::UnpinSynthWorker(CQKVMixerIn* bus) {
  const LONG index = bus->workerIndex.exchange(-1);
  bus->workerKey.store(0);
  if (index >= 0 && static_cast<DWORD>(index) < m_workerCount) {
    std::atomic<LONG>& load = m_workers[index].load;
    if (load.load() > 0) load.fetch_sub(1);
  }
}

// The bus goes to the list of the worker it is pinned to. The old worker lets go of it first (its
// lock waits for a pass over the bus to end), so no two workers ever render one bus; the new one
// carries on filling the same ring from where the old one stopped, and the device thread, which
// takes neither lock, only learns which worker to wake. Without a pin the ring goes too and the
// bus renders itself on the device thread.
void CQKMixer::MoveToPinnedWorker(CQKVMixerIn* bus) {
  const LONG from = bus->workerList;
  const LONG to = bus->workerIndex.load();
  if (from == to) return;
  bool counted = false;
  if (from >= 0 && static_cast<DWORD>(from) < m_workerCount) {
    Worker& w = m_workers[from];
    std::lock_guard<std::mutex> hold(w.pinned);
    for (size_t i = 0; i < w.busses.size(); ++i)
      if (w.busses[i] == bus) {
        w.busses.erase(w.busses.begin() + static_cast<std::ptrdiff_t>(i));
        counted = true;
        break;
      }
  }
  bus->workerList = -1;
  if (to < 0 || static_cast<DWORD>(to) >= m_workerCount) {
    Lock();
    bus->DetachRenderAhead();
    Unlock();
    if (counted) bus->Release();
    return;
  }
  Worker& w = m_workers[to];
  if (bus->RenderAhead().Created()) {
    bus->RenderAhead().SetWakeEvent(w.wake);
  } else {
    Lock();
    LONGLONG period = 0;
    DWORD count = 0;
    BufferInfo(&period, &count);
    DWORD budget = static_cast<DWORD>(period / 20000);  // half the period in ms
    bus->AttachRenderAhead(kAheadBlocks, w.wake, budget ? budget : 1);  // unprepared: renders itself
    Unlock();
  }
  {
    std::lock_guard<std::mutex> hold(w.pinned);
    if (!counted) bus->AddRef();
    w.busses.push_back(bus);
  }
  bus->workerList = to;
  SetEvent(w.wake);  // the new worker tops the ring up at once
}

HRESULT CQKMixer::AssignSynthWorker(CQKVMixerIn* bus) {
  if (bus == nullptr) return E_INVALIDARG;
  if (!(m_workFlags.load() & 1u) || m_workerCount == 0) return S_FALSE;
  if (bus->workerIndex.load() >= 0 && bus->workerKey.load() != 0) return S_OK;
  PinSynthWorker(bus);
  if (CQKVMixerIn* parent = bus->ParentSynthBus()) MoveToPinnedWorker(parent);
  MoveToPinnedWorker(bus);
  return S_OK;
}

void CQKMixer::ReleaseSynthWorker(CQKVMixerIn* bus, bool repinOthers) {
  UnpinSynthWorker(bus);
  MoveToPinnedWorker(bus);
  if (repinOthers && (m_workFlags.load() & 1u)) RebalanceSynthWorkers(bus);
}

void CQKMixer::RebalanceSynthWorkers(CQKVMixerIn* except) {
  if (!(m_workFlags.load() & 1u) || m_workerCount == 0 || m_synthBusses == nullptr) return;
  auto* items = reinterpret_cast<IQKMixerIn**>(m_synthBusses->items);
  const INT n = m_synthBusses->itemCount;
  // Busses that follow the preview MIDI port render on the device thread: they stay unpinned.
  auto previewing = [&](CQKVMixerIn* bus) {
    for (INT i = 0; m_previewSynths && i < m_previewSynths->itemCount; ++i)
      if (reinterpret_cast<IQKMixerIn**>(m_previewSynths->items)[i] == static_cast<IQKMixerIn*>(bus)) return true;
    return false;
  };
  auto each = [&](auto f) {
    for (INT i = 0; i < n; ++i) {
      auto* bus = static_cast<CQKVMixerIn*>(items[i]);
      if (bus != except && !previewing(bus)) f(bus);
    }
  };
  // First every pin is let go and taken again in list order (loads and pins only), then the
  // busses whose worker changed move; the others go on rendering undisturbed.
  each([&](CQKVMixerIn* bus) { UnpinSynthWorker(bus); });
  each([&](CQKVMixerIn* bus) {
    if (bus->workerIndex.load() < 0) PinSynthWorker(bus, except);
  });
  for (INT i = 0; i < n; ++i) MoveToPinnedWorker(static_cast<CQKVMixerIn*>(items[i]));
}

HRESULT CQKMixer::SetMultithreading(DWORD on, DWORD) {
  SetMultithreadFlag(on);
  for (INT i = 0; m_synthBusses && i < m_synthBusses->itemCount; ++i) {
    auto* bus = static_cast<CQKVMixerIn*>(reinterpret_cast<IQKMixerIn**>(m_synthBusses->items)[i]);
    if (on)
      AssignSynthWorker(bus);
    else
      ReleaseSynthWorker(bus);
  }
  return S_FALSE;
}
