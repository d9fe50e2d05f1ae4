// The effect graph wrapper of a bus.
#include "engine/mixer/qkgraphwrapper.h"

#include <cmath>
#include <cstring>
#include <new>

#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkaudiofill.h"
#include "base/qkmemory.h"
#include "base/qkresult.h"

namespace {
// Process-wide factory for effect chains, read by GetGraph when a wrapper has no chain yet. While
// it is null, GetGraph answers E_NOTIMPL; replacing it leaves chains that already exist alone.
std::atomic<QkGraphChainCreator> g_chainCreator{nullptr};

// The node queue starts at 1024 entries and gains 256 each time AppendNode finds it full.
constexpr DWORD kFirstNodes = 1024;
constexpr DWORD kGrowNodes = 256;

// Bytes to copy for a format: 40 for the extensible tag 0xFFFE, otherwise the plain 18-byte
// structure. Extra bytes that another format carries behind its cbSize are not copied.
SIZE_T FormatBytes(const WAVEFORMATEX* f) { return f->wFormatTag == 0xFFFE ? 40 : 18; }
}  // namespace

void QkGraphWrapper_SetChainCreator(QkGraphChainCreator creator) { g_chainCreator.store(creator); }
QkGraphChainCreator QkGraphWrapper_GetChainCreator() { return g_chainCreator.load(); }

// The bus goes into the wrapper as a plain number and no reference is taken on it here. When the
// allocation fails, *wrapper is null and the answer is E_OUTOFMEMORY.
HRESULT QkGraphWrapper_Create(IQKMixerIn* bus, DWORD graphOption, CQkGraphWrapperBase** wrapper) {
  if (wrapper == nullptr) return E_POINTER;
  *wrapper = new (std::nothrow) CGraphWrapper(reinterpret_cast<uintptr_t>(bus), graphOption);
  return *wrapper ? S_OK : E_OUTOFMEMORY;
}

CGraphWrapper::CGraphWrapper(ULONGLONG owner, DWORD chainFlag) : m_owner(owner), m_chainFlag(chainFlag) {
  InitializeCriticalSection(&m_lock);
}

CGraphWrapper::~CGraphWrapper() {
  // Close comes first because it hands queued samples back to the chain, which must still be held
  // then.
  Close();
  if (m_chain) {
    // GetGraph gives out counted references, so the chain can outlive this object. Its callbacks
    // carry this pointer and have to be removed before the wrapper's memory goes.
    m_chain->SetNotifyCallback(0, nullptr, nullptr);
    m_chain->SetStateCallback(nullptr, nullptr);
    m_chain->Release();
  }
  if (m_site) m_site->Release();
  DeleteCriticalSection(&m_lock);
}

// ---- IUnknown -------------------------------------------------------------------------------------

HRESULT CGraphWrapper::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IQkTrkGraph) || IsEqualGUID(riid, IID_IQkTrkGraph2)) {
    *out = static_cast<IQkTrkGraph*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CGraphWrapper::AddRef() { return m_refs.fetch_add(1) + 1; }

ULONG CGraphWrapper::Release() {
  // The count is kept in a local because no member may be read after the delete.
  ULONG n = m_refs.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

// ---- chain ----------------------------------------------------------------------------------------

void CGraphWrapper::AttachChain() {
  // Hands the wrapper's stored settings to a chain just put in m_chain, so that a chain arriving
  // after Open gets the same latency limit, site and format as one that was there before.
  LONGLONG prop7 = -static_cast<LONGLONG>(m_prop7Word) + 1;  // the word is 0: property 7 is 1
  m_chain->SetProperty(QKGRAPH_PROP_7, &prop7);
  m_chain->SetProperty(QKGRAPH_PROP_LATENCY_LIMIT, &m_latencyLimit);
  m_chain->SetNotifyCallback(0, NotifyThunk, this);
  m_chain->SetSite(m_site);
  // The format is sent once some Open has filled m_in. Close does not clear m_haveFormat, so a
  // chain attached after a Close still receives the last format.
  if (m_haveFormat) m_chain->SetFormat(m_in, m_outputGiven);
  m_chain->SetStateCallback(StateThunk, this);
  m_chain->SetChainFlag(m_chainFlag);
}

// Creates the chain on first request. The wrapper keeps the creator's reference and the caller
// gets one of its own to release; the two unnamed arguments are ignored.
HRESULT CGraphWrapper::GetGraph(IUnknown** graph, LONG, ULONGLONG) {
  if (graph == nullptr) return E_POINTER;
  *graph = nullptr;
  if (m_chain == nullptr) {
    QkGraphChainCreator create = g_chainCreator.load();
    if (create == nullptr) return E_NOTIMPL;
    IQKGraphBuilder* chain = nullptr;
    HRESULT hr = create(&chain);
    if (FAILED(hr)) return hr;
    if (chain == nullptr) return E_OUTOFMEMORY;
    // The buffer count is set ahead of the other settings, and for chains made here; SetGraph does
    // not send it to a chain it is given.
    LONGLONG count = m_bufferCount;
    chain->SetProperty(QKGRAPH_PROP_BUFFER_COUNT, &count);
    m_chain = chain;
    AttachChain();
  }
  m_chain->AddRef();
  *graph = m_chain;
  return S_OK;
}

// Replaces the chain, or detaches it when graph is null. The interface is asked for before the old
// chain is touched, so a refused object leaves the wrapper as it was. The reference from
// QueryInterface becomes the wrapper's own.
HRESULT CGraphWrapper::SetGraph(IUnknown* graph) {
  IQKGraphBuilder* chain = nullptr;
  if (graph) {
    HRESULT hr = graph->QueryInterface(IID_IQKGraphBuilder, reinterpret_cast<void**>(&chain));
    if (FAILED(hr) || chain == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  if (m_chain) {
    // Queued nodes point into buffers of the old chain, so they go back to it before it is
    // released.
    EnterCriticalSection(&m_lock);
    ReturnAllLocked();
    LeaveCriticalSection(&m_lock);
    m_chain->SetStateCallback(nullptr, nullptr);
    m_chain->SetSite(nullptr);
    m_chain->SetNotifyCallback(0, nullptr, nullptr);
    m_chain->Release();
  }
  m_chain = chain;
  if (m_chain) AttachChain();
  return S_OK;
}

LONG CGraphWrapper::NotifyThunk(void* context, DWORD event, IUnknown* sample, BYTE* data, DWORD bytes, DWORD flags) {
  return static_cast<CGraphWrapper*>(context)->OnNotify(event, sample, data, bytes, flags);
}

// Passes a chain's request on to the time callback, whose argument order differs: the context
// comes last. S_FALSE tells the chain that no callback is set.
HRESULT CGraphWrapper::StateThunk(void* context, DWORD request, LONGLONG* value) {
  auto* w = static_cast<CGraphWrapper*>(context);
  if (w->m_timeCallback == nullptr) return S_FALSE;
  return w->m_timeCallback(request, value, w->m_timeContext);
}

// Reports to one listener: the extended callback wins when both are set. The plain callback gets
// the fixed 3 but not the value, so it cannot tell output starting or running short (0) from a
// restart (1) or a live-mode notice (2).
void CGraphWrapper::Event(DWORD value) {
  if (m_eventCallbackEx)
    m_eventCallbackEx(this, 3, m_eventContextEx, value);
  else if (m_eventCallback)
    m_eventCallback(3, m_eventContext);
}

// Entry for the chain's notifications. A delivered sample is either queued or returned to the
// chain, and every event except 16 is answered with 1.
LONG CGraphWrapper::OnNotify(DWORD event, IUnknown* sample, BYTE* data, DWORD bytes, DWORD flags) {
  switch (event) {
    case 0:
    case 1:
    case 2:
      // Events 1 and 2 also make the wrapper active again; event 0 leaves m_ended alone. All three
      // allow the next sample to raise event 0 again.
      if (event != 0) m_ended.store(0);
      m_eventSent.store(0);
      m_restartNotified.store(0);
      return 1;
    case QKGRAPH_EVENT_SAMPLE: {
      bool startOrEnd = (flags & (QKGRAPH_SAMPLE_FIRST | QKGRAPH_SAMPLE_END)) != 0;
      EnterCriticalSection(&m_lock);
      // Feed sets m_flush at a restart. Until a sample flagged as first or end arrives, whatever
      // comes in still belongs to the stream before it.
      if (m_flush.load() && !startOrEnd) {
        // Output of before the restart: straight back.
        LeaveCriticalSection(&m_lock);
        if (m_chain) m_chain->ReturnSample(data, sample);
      } else {
        // The flagged sample closes the flush: the leftover old nodes go back, and this sample
        // becomes the first node of the new queue.
        if (m_flush.load()) {
          ReturnAllLocked();
          m_flush.store(0);
        }
        // A sample with no data or no bytes, one that comes while the queue is closed, or one for
        // which the queue could not grow is not kept and has to go back, or the chain would lose
        // the buffer.
        bool kept = data && bytes && m_nodes && SUCCEEDED(AppendNode(data, bytes, sample, flags & QKGRAPH_SAMPLE_SILENT));
        LeaveCriticalSection(&m_lock);
        if (!kept && m_chain) m_chain->ReturnSample(data, sample);
      }
      // The exchange lets the first sample after a reset of m_eventSent raise the event and keeps
      // later ones quiet.
      if (m_eventSent.exchange(1) == 0) Event(0);
      return 1;
    }
    case QKGRAPH_EVENT_RESTART:
      m_restartNotified.store(0);
      // A wrapper already marked ended stays quiet here.
      if (m_ended.load() == 0) Event(1);
      return 1;
    case 16:
      return 0;
    default:
      return 1;
  }
}

// ---- the output queue -----------------------------------------------------------------------------

HRESULT CGraphWrapper::AllocQueue() {
  // Called with m_lock held, as are the other methods that change the node ring.
  m_nodes = static_cast<Node*>(qk::GlobalAllocLocked(sizeof(Node) * kFirstNodes));
  if (m_nodes == nullptr) return E_FAIL;
  m_capacity = kFirstNodes;
  m_readNode = m_count = 0;
  return S_OK;
}

void CGraphWrapper::FreeQueue() {
  qk::GlobalFreeLocked(m_nodes);
  // The null pointer is what tells OnNotify and QueuedFrames that there is no queue, so nothing is
  // appended or counted after this.
  m_nodes = nullptr;
  m_capacity = m_readNode = m_count = 0;
}

// Adds a sample at the end of the ring and takes charge of it on S_OK. On failure the ring is
// unchanged and the caller still has the sample.
HRESULT CGraphWrapper::AppendNode(BYTE* data, DWORD bytes, IUnknown* sample, DWORD silent) {
  if (m_count == m_capacity) {
    auto* grown = static_cast<Node*>(qk::GlobalAllocLocked(sizeof(Node) * (m_capacity + kGrowNodes)));
    if (grown == nullptr) return E_OUTOFMEMORY;
    // Growing also straightens the ring. With 1024 nodes and the oldest at index 1000, node 1000
    // moves to 0 and node 0 moves to 24; the new node then lands at index 1024 of 1280.
    for (DWORD i = 0; i < m_count; ++i) grown[i] = m_nodes[(m_readNode + i) % m_capacity];
    qk::GlobalFreeLocked(m_nodes);
    m_nodes = grown;
    m_capacity += kGrowNodes;
    m_readNode = 0;
  }
  Node& n = m_nodes[(m_readNode + m_count) % m_capacity];
  // Both byte counts start equal. Collect lowers the second one, and their difference is the read
  // offset into the data.
  n = Node{bytes, bytes, data, sample, ++m_sequence, silent ? 1u : 0u};
  ++m_count;
  return S_OK;
}

// Needs m_lock held. Partly read nodes go back whole, so their remaining output is lost; without a
// chain the nodes are simply dropped.
void CGraphWrapper::ReturnAllLocked() {
  while (m_count > 0) {
    Node& n = m_nodes[m_readNode];
    if (m_chain) m_chain->ReturnSample(n.data, n.sample);
    m_readNode = (m_readNode + 1) % m_capacity;
    --m_count;
  }
  m_readNode = 0;
}

DWORD CGraphWrapper::QueuedFramesLocked() const {
  // During a flush the queue counts as empty, because its nodes date from before the restart.
  if (m_flush.load() || m_out->nBlockAlign == 0) return 0;
  DWORD frames = 0;
  for (DWORD i = 0; i < m_count; ++i) {
    const Node& n = m_nodes[(m_readNode + i) % m_capacity];
    if (n.unconsumed == 0) break;
    // Rounds down per node, matching what Collect can take: 20 bytes at 8 bytes per frame count as
    // 2 frames.
    frames += n.unconsumed / m_out->nBlockAlign;
  }
  return frames;
}

DWORD CGraphWrapper::QueuedFrames() {
  EnterCriticalSection(&m_lock);
  DWORD n = m_nodes ? QueuedFramesLocked() : 0;
  LeaveCriticalSection(&m_lock);
  return n;
}

// The answer is a frame count carried in an HRESULT, not a status. It is 0 while closed or in live
// mode, where Drain is refused as well.
HRESULT CGraphWrapper::PendingOutput() {
  if (!m_open || m_live) return 0;
  return static_cast<HRESULT>(QueuedFrames());
}

// ---- open and close -------------------------------------------------------------------------------

HRESULT CGraphWrapper::OpenCommon(const WAVEFORMATEX* format, WAVEFORMATEX* outFormat, LONGLONG latencyLimit,
                                  IUnknown* site, DWORD passThrough, DWORD outputGiven) {
  if (format == nullptr) return E_POINTER;
  // Reopening closes first, so that old output is returned and the old queue freed before the
  // formats change.
  if (m_open) Close();
  std::memcpy(&m_inBuf, format, FormatBytes(format));
  // The output format starts as a copy of the input format and stays so unless a chain answers
  // another one below.
  std::memcpy(&m_outBuf, format, FormatBytes(format));
  m_haveFormat = true;
  m_latencyLimit = latencyLimit;
  m_stopped = 0;
  m_outputGiven = outputGiven;
  // The new site is referenced before the old one is released; if both are the same object, the
  // other order could destroy it.
  if (site) site->AddRef();
  if (m_site) m_site->Release();
  m_site = site;
  if (m_chain) {
    m_chain->SetProperty(QKGRAPH_PROP_LATENCY_LIMIT, &m_latencyLimit);
    m_chain->SetSite(m_site);
    m_chain->SetFormat(m_in, m_outputGiven);
    // Asked after SetFormat, since the chain's output depends on its input. With no chain, the
    // caller gets the input format back.
    if (outFormat) m_chain->GetOutputFormat(&m_outBuf);
  }
  // The caller's buffer needs room for 40 bytes when the output format is extensible.
  if (outFormat) std::memcpy(outFormat, m_out, FormatBytes(m_out));
  m_passThrough = passThrough;
  DWORD wasEnded = m_ended.exchange(0);
  m_live = 0;
  m_restartNotified.store(0);
  // Opening clears the ended state; the restart is reported if the wrapper was not in that state
  // before.
  if (!wasEnded) Event(1);
  EnterCriticalSection(&m_lock);
  HRESULT hr = AllocQueue();
  LeaveCriticalSection(&m_lock);
  // Without its queue the wrapper stays closed: every operation that needs it answers
  // E_UNEXPECTED instead of running on a missing queue.
  if (FAILED(hr)) return hr;
  m_open = 1;
  return S_OK;
}

HRESULT CGraphWrapper::Open(const WAVEFORMATEX* format, LONGLONG latencyLimit, IReferenceClock* site,
                            DWORD passThrough) {
  return OpenCommon(format, nullptr, latencyLimit, site, passThrough, 0);
}

HRESULT CGraphWrapper::OpenEx(const WAVEFORMATEX* format, WAVEFORMATEX* outFormat, LONGLONG latencyLimit,
                              IUnknown* site) {
  return OpenCommon(format, outFormat, latencyLimit, site, 0, outFormat ? 1 : 0);
}

// Returns the queued samples and frees the queue. Chain, site and formats stay for the next Open;
// S_FALSE means it was already closed.
HRESULT CGraphWrapper::Close() {
  if (!m_open) return S_FALSE;
  EnterCriticalSection(&m_lock);
  ReturnAllLocked();
  FreeQueue();
  m_open = 0;
  LeaveCriticalSection(&m_lock);
  m_live = 0;
  return S_OK;
}

LONGLONG CGraphWrapper::TimeOf(LONGLONG frames) const {
  if (m_in->nSamplesPerSec == 0) return 0;
  // Frames to 100-ns units, rounded: one frame at 44100 Hz is 226.76 units and gives 227.
  return static_cast<LONGLONG>(static_cast<double>(frames) / m_in->nSamplesPerSec * 1e7 + 0.5);
}

// Restarts the chain at a frame. Stop and Flush run before the queue is emptied, so that output
// they push out goes back too, and the start time is set once the chain runs. Without a chain
// nothing happens, and m_runningPos keeps its value.
HRESULT CGraphWrapper::Seek(DWORD frame) {
  if (!m_open) return E_UNEXPECTED;
  if (m_chain == nullptr) return S_OK;
  m_stopped = 0;
  m_chain->Stop();
  m_chain->Flush();
  EnterCriticalSection(&m_lock);
  ReturnAllLocked();
  LeaveCriticalSection(&m_lock);
  m_chain->SetFormat(m_in, m_outputGiven);
  m_chain->Run();
  m_chain->SetStartTime(TimeOf(frame));
  m_runningPos = frame;
  return S_OK;
}

HRESULT CGraphWrapper::Reset() {
  if (!m_open) return E_UNEXPECTED;
  if (m_chain == nullptr) return S_OK;
  // A chain already halted by Stop is not stopped twice. Unlike Seek, Reset does not run the chain
  // again or move m_runningPos.
  if (!m_stopped) m_chain->Stop();
  m_stopped = 0;
  EnterCriticalSection(&m_lock);
  ReturnAllLocked();
  LeaveCriticalSection(&m_lock);
  m_chain->Flush();
  EnterCriticalSection(&m_lock);
  ReturnAllLocked();  // what arrived meanwhile
  LeaveCriticalSection(&m_lock);
  return S_OK;
}

HRESULT CGraphWrapper::Stop() {
  if (!m_open) return E_UNEXPECTED;
  if (m_chain == nullptr) return S_OK;
  // The queue is left alone, so output already delivered can still be fetched with Drain.
  m_chain->Stop();
  m_stopped = 1;
  return S_OK;
}

// ---- processing -----------------------------------------------------------------------------------

void CGraphWrapper::Feed(const void* data, DWORD count, bool silent, double tempo, LONGLONG timeOffset) {
  // Cuts the input into pieces that fit the chain's buffers. With 1024 frames of 8 bytes and
  // 4096-byte buffers there are two deliveries, the second timed 512 frames later. If no usable
  // buffer comes, the rest of the block is not fed. ProcessCore, not this loop, advances
  // m_runningPos.
  if (m_chain == nullptr) return;
  const DWORD align = m_in->nBlockAlign;
  DWORD fed = 0;
  while (fed < count && align) {
    BYTE* buf = nullptr;
    DWORD bytes = 0;
    if (FAILED(m_chain->GetInputBuffer(&buf, &bytes)) || buf == nullptr || bytes < align) return;
    DWORD piece = bytes / align;
    if (piece > count - fed) piece = count - fed;
    // A silent piece leaves the buffer unfilled; the flag given to Deliver is what marks it as
    // silence.
    if (!silent && data) std::memcpy(buf, static_cast<const BYTE*>(data) + static_cast<SIZE_T>(fed) * align,
                                     static_cast<SIZE_T>(piece) * align);
    LONGLONG start = TimeOf(static_cast<LONGLONG>(m_runningPos) + fed);
    LONGLONG duration = TimeOf(piece);
    DWORD discontinuity = 0;
    // A pending restart is attached to the first piece delivered. m_flush is set before Deliver so
    // that samples arriving during that call are already sorted into old and new, and the live
    // delay counters start over.
    if (m_restartPending) {
      m_flush.store(1);
      m_lastRatio = 1.0;
      m_silencePlayed = m_targetDelay = 0;
      m_outputStarted = 0;
      m_restartPending = 0;
      discontinuity = 1;
    }
    m_chain->Deliver(buf, piece * align, start, duration, discontinuity, timeOffset, tempo, silent ? 1 : 0);
    fed += piece;
  }
}

DWORD CGraphWrapper::Collect(void* out, DWORD count, DWORD* silentOut) {
  // Moves queued output into the caller's block and returns the frames written. In live mode gaps
  // are filled with silence; otherwise the block may come back short.
  const DWORD align = m_out->nBlockAlign;
  BYTE* dst = static_cast<BYTE*>(out);
  bool silent = true;
  DWORD written = 0;
  bool notice = false;
  EnterCriticalSection(&m_lock);
  DWORD queued = QueuedFramesLocked();
  if (m_count == 0 || m_flush.load()) {
    LeaveCriticalSection(&m_lock);
    if (!m_live) {
      if (silentOut) *silentOut = 1;
      return 0;
    }
    // Live mode with nothing to play fills the whole block with silence. Both counters grow by it,
    // which records how much delay has built up before the first real output.
    QkAudio_FillSilence(m_out, dst, count);
    m_silencePlayed += count;
    m_targetDelay += count;
    // Running dry after output had started is reported once; m_restartNotified then makes
    // ProcessCore pass live input through.
    if (m_outputStarted && !m_restartNotified.load()) {
      m_restartNotified.store(1);
      Event(2);
    }
    if (silentOut) *silentOut = 0;
    return count;
  }
  if (m_live) {
    // Settles the starting delay by comparing the silence so far plus this block with what is
    // queued. After 512 silent frames and with a block of 512: 1024 queued gives 1.0, so output
    // starts at once; 800 queued gives 1.28, so the delay becomes 800; 400 queued gives 2.56, so
    // another whole block stays silent. Below 1.0, or at the same ratio above 1.0 twice running,
    // the delay is dropped and a notice is forced.
    if (!m_outputStarted && queued > 0) {
      double r = static_cast<double>(m_targetDelay + count) / queued;
      if (r == 1.0) {
        m_targetDelay = 0;
      } else if ((r > 1.0 && r == m_lastRatio) || r < 1.0) {
        m_targetDelay = 0;
        m_forceNotice = true;
      } else if (r < 2.0) {
        m_targetDelay = queued;
      } else {
        m_targetDelay += count;
      }
      m_lastRatio = r;
    }
    DWORD lead = 0;
    // Silence goes in front of the output, either to finish the delay or to cover a shortage. In
    // the case of 800 above, 800 - 512 = 288 silent frames precede 224 queued ones; with no delay
    // left and 400 queued for 512, 112 silent frames come first.
    if (m_silencePlayed < m_targetDelay) {
      lead = m_targetDelay - m_silencePlayed;
      if (lead > count) lead = count;
      m_silencePlayed += lead;
    } else if (queued < count) {
      lead = count - queued;
    }
    if (lead) {
      QkAudio_FillSilence(m_out, dst, lead);
      written = lead;
      if (m_outputStarted && !m_restartNotified.load()) notice = true;
    }
  }
  while (written < count && m_count > 0) {
    Node& n = m_nodes[m_readNode];
    if (n.unconsumed == 0) break;
    DWORD frames = n.unconsumed / align;
    DWORD take = count - written < frames ? count - written : frames;
    // The read position inside a node is its total bytes less those still unread.
    std::memcpy(dst + static_cast<SIZE_T>(written) * align, n.data + (n.bytes - n.unconsumed),
                static_cast<SIZE_T>(take) * align);
    written += take;
    n.unconsumed -= take * align;
    m_outputStarted = 1;
    // One node not flagged silent makes the whole block count as sound.
    if (!n.silent) silent = false;
    // A remainder smaller than one frame cannot be played and goes back with the node.
    if (n.unconsumed < align) {
      if (m_chain) m_chain->ReturnSample(n.data, n.sample);
      m_readNode = (m_readNode + 1) % m_capacity;
      --m_count;
    }
  }
  LeaveCriticalSection(&m_lock);
  // Live output is not reported as silent, even when it is. A notice is due on a gap, on a forced
  // one, or when a second of silence has passed without output starting; it is raised after the
  // lock is released, so the listener does not run under it.
  if (m_live) {
    silent = false;
    bool leadDone = !m_outputStarted && m_silencePlayed >= m_in->nSamplesPerSec;
    if (!m_restartNotified.load() && (notice || leadDone || m_forceNotice)) {
      m_restartNotified.store(1);
      m_forceNotice = false;
      Event(2);
    }
  }
  if (silentOut) *silentOut = silent ? 1 : 0;
  return written;
}

// Common core of the process calls. It feeds the input, then collects what the chain has ready,
// and answers a frame count or an error. With ex set, input and output have their own buffers,
// formats and lengths; otherwise the block is worked on in place.
HRESULT CGraphWrapper::ProcessCore(void* out, DWORD outCount, const void* in, DWORD position, DWORD inCount,
                                   DWORD reset, DWORD pass, double tempo, DWORD* silence, DWORD realtime, bool ex) {
  if (!m_open) return E_UNEXPECTED;
  DWORD live = realtime && !m_disabled ? 1 : 0;
  bool discontinuity;
  // Entering or leaving live mode is treated as a break in the stream, and a notice from the
  // earlier mode no longer counts.
  if (live != m_live) {
    discontinuity = true;
    m_restartNotified.store(0);
  } else {
    discontinuity = reset != 0;
  }
  m_live = live;
  // Two cases bypass the effects: pass-through was asked for and the wrapper is marked ended, or
  // live mode has given its notice. The chain is still told through PassThrough, and the position
  // moves on.
  bool passing = (m_passThrough || pass) && m_ended.load();
  if (passing || (live && m_restartNotified.load())) {
    if (m_chain) m_chain->PassThrough(discontinuity ? 1 : 0, ex ? outCount : inCount, in);
    m_runningPos += inCount;
    if (!ex) return static_cast<HRESULT>(inCount);
    DWORD n = outCount < inCount ? outCount : inCount;
    if (out != in) QkAudio_Copy(m_out, out, m_in, in, n, 1.0f);
    return static_cast<HRESULT>(n);
  }
  LONGLONG timeOffset = 0;
  // After a break the position is taken over and Feed marks its first piece. Otherwise the jump
  // against the running position goes along as a time offset: position 4608 against 4096 at 48000
  // Hz is 512 frames, or 106667 units.
  if (discontinuity) {
    m_restartPending = 1;
    m_runningPos = position;
  } else {
    timeOffset = TimeOf(static_cast<LONGLONG>(position) - static_cast<LONGLONG>(m_runningPos));
  }
  bool silentIn = silence && *silence;
  Feed(in, inCount, silentIn, tempo, timeOffset);
  DWORD queued = QueuedFrames();
  // The chain has not yet delivered a full block. Setting m_eventSent as well keeps the next
  // sample from raising the same event again.
  if (queued < outCount && m_ended.load() == 0) {
    m_ended.store(1);
    m_eventSent.store(1);
    Event(0);
  }
  // The input was fed to the chain, but for an in-place call the buffer still holds it unchanged
  // and it counts as the output.
  if ((m_passThrough || pass) && m_ended.load()) {
    m_runningPos += inCount;
    return static_cast<HRESULT>(ex ? (outCount < inCount ? outCount : inCount) : inCount);
  }
  // Outside live mode, no output means 0 frames with the buffer untouched. Live mode goes on to
  // Collect, which supplies silence.
  if (queued == 0 && !m_live) {
    m_runningPos += inCount;
    m_restartPending = 0;
    if (silence) *silence = 1;
    return 0;
  }
  DWORD silent = 0;
  DWORD got = Collect(out, outCount, &silent);
  if (got < outCount) m_ended.store(1);
  if (silence) *silence = silent;
  m_runningPos += inCount;
  m_restartPending = 0;
  return static_cast<HRESULT>(got);
}

// Both buffers are the same here, so output overwrites the input, and the position advances by
// count even when fewer frames come back.
HRESULT CGraphWrapper::Process(void* buffer, DWORD position, DWORD count, DWORD reset, DWORD pass, double tempo,
                               DWORD* silence, DWORD realtime) {
  return ProcessCore(buffer, count, buffer, position, count, reset, pass, tempo, silence, realtime, false);
}

HRESULT CGraphWrapper::ProcessEx(void* out, DWORD outCount, const void* in, DWORD position, DWORD inCount,
                                 DWORD reset, double tempo, DWORD* silence, DWORD realtime) {
  return ProcessCore(out, outCount, in, position, inCount, reset, 0, tempo, silence, realtime, true);
}

HRESULT CGraphWrapper::ProcessShort(void* buffer, DWORD position, DWORD count, DWORD reset, DWORD pass,
                                    double tempo) {
  return Process(buffer, position, count, reset, pass, tempo, nullptr, 0);
}

HRESULT CGraphWrapper::ProcessExShort(void* out, DWORD outCount, const void* in, DWORD position, DWORD inCount,
                                      DWORD reset, double tempo) {
  return ProcessEx(out, outCount, in, position, inCount, reset, tempo, nullptr, 0);
}

// Fetches output still queued without feeding input, for the tail after the last block. Call it
// until it answers 0; the running position does not change.
HRESULT CGraphWrapper::Drain(void* buffer, DWORD count, DWORD* silence) {
  if (silence) *silence = 0;
  if (!m_open || m_live) return E_UNEXPECTED;
  if (QueuedFrames() == 0) return 0;
  return static_cast<HRESULT>(Collect(buffer, count, silence));
}

HRESULT CGraphWrapper::DrainShort(void* buffer, DWORD count) { return Drain(buffer, count, nullptr); }

// ---- callbacks, latency, state --------------------------------------------------------------------

HRESULT CGraphWrapper::SetTimeCallback(QkTrkGraphTimeCallback callback, ULONGLONG context) {
  m_timeCallback = callback;
  m_timeContext = context;
  return S_OK;
}

HRESULT CGraphWrapper::SetEventCallback(QkTrkGraphEventCallback callback, ULONGLONG context) {
  m_eventCallback = callback;
  m_eventContext = context;
  return S_OK;
}

void CGraphWrapper::SetEventCallbackEx(QkGraphWrapperEventProc callback, ULONGLONG context) {
  m_eventCallbackEx = callback;
  m_eventContextEx = context;
}

HRESULT CGraphWrapper::GetLatency(LONGLONG* latency, LONG) {
  if (latency == nullptr) return E_POINTER;
  *latency = 0;
  // Whatever GetProperty answers, the method returns S_OK; without a chain the latency is 0.
  if (m_chain) m_chain->GetProperty(QKGRAPH_PROP_LATENCY, latency);
  return S_OK;
}

HRESULT CGraphWrapper::IsRestarting() { return m_restartNotified.load() ? S_OK : S_FALSE; }
HRESULT CGraphWrapper::IsActive() { return m_ended.load() ? S_FALSE : S_OK; }

// Affects calls made with the realtime flag. The switch is noticed in the next ProcessCore, which
// then treats the block as a restart; S_FALSE means nothing changed.
HRESULT CGraphWrapper::Enable(DWORD on) {
  DWORD disabled = on ? 0 : 1;
  if (disabled == m_disabled) return S_FALSE;
  m_disabled = disabled;
  return S_OK;
}

HRESULT CGraphWrapper::IsEnabled() { return m_disabled ? S_FALSE : S_OK; }

// ---- delay probe and tail measurement -------------------------------------------------------------

HRESULT CGraphWrapper::ProbeDelay() {
  // Finds out whether the chain holds back output: S_OK when one block of 1024 frames came back
  // short, S_FALSE when it came back full. The format is stereo 32-bit float, 2 x 4 = 8 bytes per
  // frame and 44100 x 8 per second. An earlier opening is lost, and the wrapper ends closed.
  WAVEFORMATEX f{};
  f.wFormatTag = 3;
  f.nChannels = 2;
  f.nSamplesPerSec = 44100;
  f.nAvgBytesPerSec = 352800;
  f.nBlockAlign = 8;
  f.wBitsPerSample = 32;
  HRESULT hr = Open(&f, 10000000, nullptr, 0);
  if (FAILED(hr)) return hr;
  Seek(0);
  void* block = qk::GlobalAllocLocked(1024 * 8);
  if (block == nullptr) {
    Close();
    return E_OUTOFMEMORY;
  }
  // Marked silent, so the block's unset contents are not read by Feed.
  DWORD silent = 1;
  Process(block, 0, 1024, 0, 0, 120.0, &silent, 0);
  // Read before Reset, because notifications during its chain calls could clear the mark.
  bool ended = m_ended.load() != 0;
  Reset();
  Close();
  qk::GlobalFreeLocked(block);
  return ended ? S_OK : S_FALSE;
}

HRESULT CGraphWrapper::MeasureTail(const BYTE* key, const WAVEFORMATEX* format, LONGLONG latencyLimit,
                                   LONGLONG* tail, IUnknown* progressUnknown) {
  if (tail) *tail = 0;
  // The wrapper must be closed and the samples must be float, because the silence test below
  // compares them with 0.0.
  if (m_open || key == nullptr || format == nullptr || format->wFormatTag != 3) return E_UNEXPECTED;
  for (int i = 0; i < 16; ++i)
    if (key[i]) return E_UNEXPECTED;
  if (tail == nullptr) return E_POINTER;
  // A plain cast without QueryInterface: the caller has to pass an object that really is an
  // IQkProgress.
  auto* progress = static_cast<IQkProgress*>(progressUnknown);
  const DWORD rate = format->nSamplesPerSec, channels = format->nChannels;
  if (rate == 0 || channels == 0 || format->nBlockAlign != channels * 4) return E_UNEXPECTED;
  HRESULT hr = Open(format, latencyLimit, nullptr, 0);
  if (FAILED(hr)) return hr;
  auto* block = static_cast<float*>(qk::GlobalAllocLocked(static_cast<SIZE_T>(rate) * format->nBlockAlign));
  if (block == nullptr) {
    Close();
    return E_OUTOFMEMORY;
  }
  // The test tone: a sine of a triangle sweep between -1 and 1, 1 / (rate / 100) per frame.
  double x = 0.0, step = 1.0 / (rate / 100.0);
  for (DWORD i = 0; i < rate; ++i) {
    float v = static_cast<float>(std::sin(x));
    block[static_cast<SIZE_T>(i) * channels] = v;
    if (channels >= 2) block[static_cast<SIZE_T>(i) * channels + 1] = v;
    x += step;
    if (x >= 1.0 || x <= -1.0) step = -step;
  }
  Seek(0);
  // At most 31 seconds of output are examined, and ten unbroken seconds of silence count as the
  // end of the tail.
  const LONGLONG limit = 31LL * rate, needed = 10LL * rate;
  if (progress) progress->Start(nullptr, static_cast<DWORD>(limit));
  HRESULT last = S_FALSE;
  LONGLONG outFrames = 0, silentRun = 0, processed = 0, doneAt = -1;
  bool cancelled = false;
  for (DWORD b = 0; outFrames < limit; ++b) {
    // The block is processed in place: every block after the tone is silenced again.
    if (b >= 1) std::memset(block, 0, static_cast<SIZE_T>(rate) * format->nBlockAlign);
    // With no silence flag passed, zeroed blocks are fed as ordinary data. The answer can be
    // shorter than the block, so output frames are counted apart from input frames.
    HRESULT got = Process(block, static_cast<DWORD>(processed), rate, 0, 0, 120.0, nullptr, 0);
    processed += rate;
    if (got < 0) break;
    // A frame is silent when each channel is exactly zero, and one audible frame restarts the run.
    // doneAt is the output index at which the run reaches ten seconds.
    for (LONG i = 0; i < got && doneAt < 0; ++i) {
      bool signal = false;
      for (DWORD c = 0; c < channels; ++c) signal |= block[static_cast<SIZE_T>(i) * channels + c] != 0.0f;
      silentRun = signal ? 0 : silentRun + 1;
      if (silentRun >= needed) doneAt = outFrames + i;
    }
    outFrames += got;
    if (got == 0 && processed > 2 * limit) break;  // a chain that never answers
    if (progress) {
      progress->SetPosition(static_cast<DWORD>(outFrames < limit ? outFrames : limit));
      last = progress->QueryCancel();
      if (last == QK_E_CANCELLED) {
        cancelled = true;
        break;
      }
    }
    if (doneAt >= 0) break;
  }
  Reset();
  Close();
  qk::GlobalFreeLocked(block);
  if (cancelled) {
    *tail = 0;
    return QK_E_CANCELLED;
  }
  // Ten silent seconds were not found: the tail is set to 30 seconds, and the answer is the last
  // one from QueryCancel, or S_FALSE without a progress object.
  if (doneAt < 0) {
    *tail = 30LL * rate;
    return last;
  }
  // Takes off one second of tone and ten of silence. At 48000 Hz with sound up to frame 71999, the
  // run is complete at 551999, and less 528000 that leaves 23999, about half a second. Sound that
  // ends with the tone gives -1, which is raised to 0 and answered with S_FALSE.
  LONGLONG t = doneAt - 11LL * rate;
  if (t > processed) t = processed;
  if (t < 0) t = 0;
  *tail = t;
  return t < 1 ? S_FALSE : S_OK;
}
