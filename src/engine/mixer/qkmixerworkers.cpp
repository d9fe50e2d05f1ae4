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

HRESULT CQKMixer::AssignSynthWorker(CQKVMixerIn* bus) {
  if (bus == nullptr) return E_INVALIDARG;
  if (!(m_workFlags.load() & 1u) || m_workerCount == 0) return S_FALSE;
  if (bus->workerIndex.load() >= 0 && bus->workerKey.load() != 0) return S_OK;
  // A further output renders with its primary's synth bus: same worker.
  DWORD pick = 0;
  CQKVMixerIn* parent = bus->ParentSynthBus();
  if (parent && parent != bus) {
    if (parent->workerIndex.load() < 0) AssignSynthWorker(parent);
    if (parent->workerIndex.load() >= 0) pick = static_cast<DWORD>(parent->workerIndex.load());
  } else {
    for (DWORD i = 1; i < m_workerCount; ++i)
      if (m_workers[i].load.load() < m_workers[pick].load.load()) pick = i;
  }
  Worker& w = m_workers[pick];
  Lock();
  if (!bus->RenderAhead().Created()) {
    LONGLONG period = 0;
    DWORD count = 0;
    BufferInfo(&period, &count);
    DWORD budget = static_cast<DWORD>(period / 20000);  // half the period in ms
    bus->AttachRenderAhead(kAheadBlocks, w.wake, budget ? budget : 1);  // unprepared: renders itself
  }
  Unlock();
  {
    std::lock_guard<std::mutex> hold(w.pinned);
    bus->AddRef();
    w.busses.push_back(bus);
  }
  w.load.fetch_add(1);
  bus->workerIndex.store(static_cast<LONG>(pick));
  bus->workerKey.store(w.key);
  return S_OK;
}

void CQKMixer::ReleaseSynthWorker(CQKVMixerIn* bus) {
  const LONG index = bus->workerIndex.exchange(-1);
  bus->workerKey.store(0);
  if (index >= 0 && static_cast<DWORD>(index) < m_workerCount) {
    Worker& w = m_workers[index];
    bool found = false;
    {
      std::lock_guard<std::mutex> hold(w.pinned);  // waits for a pass over this bus to end
      for (size_t i = 0; i < w.busses.size(); ++i)
        if (w.busses[i] == bus) {
          w.busses.erase(w.busses.begin() + static_cast<std::ptrdiff_t>(i));
          found = true;
          break;
        }
    }
    if (w.load.load() > 0) w.load.fetch_sub(1);
    Lock();
    bus->DetachRenderAhead();
    Unlock();
    if (found) bus->Release();
  }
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
