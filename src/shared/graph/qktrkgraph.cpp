/*
 * Runs caller blocks of audio through an effect chain and returns what comes out as frame counts.
 * ProcessCommon cuts a block into chain buffers with PushInput; the chain answers through
 * OutputCallback, nested in its Deliver, and OnOutput queues those samples without copying.
 * Collect then copies queued frames to the caller and hands used samples back to the chain. The
 * ring of nodes and the restart and tail counters are shared under lock_. A graph must be opened
 * before blocks are processed, and queued samples must go back before their chain is disconnected
 * or replaced.
 */
#include "shared/graph/qktrkgraph.h"

#include <cmath>
#include <cstring>
#include <new>

#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkaudiofill.h"
#include "base/qkprogress.h"
#include "base/qkresult.h"
#include "shared/graph/qkrefcount.h"

namespace {

constexpr DWORD kTrkQueueCapacity = 1024;
constexpr DWORD kTrkQueueGrowth = 256;
// The host rate that both measuring runs, ProbeLatency and MeasureTailFrames, hand to Process.
constexpr double kTrkProbeRate = 120.0;

DWORD TrkMin(DWORD a, DWORD b) { return a < b ? a : b; }

}  // namespace

// ---- creation and IUnknown -------------------------------------------------------------------------------
CTrkGraph::CTrkGraph() { InitializeCriticalSection(&lock_); }

// The queue is emptied while chain_ is still set, because EmptyQueue returns samples through the
// chain's ReleaseBuffer. The clock goes after SetChain has taken it off the chain.
CTrkGraph::~CTrkGraph() {
  if (nodes_) {
    EmptyQueue();
    delete[] nodes_;
    nodes_ = head_ = tail_ = nullptr;
  }
  // The reference the graph holds on a chain its owner did not detach goes with it.
  if (chain_) SetChain(nullptr);
  if (clock_) clock_->Release();
  DeleteCriticalSection(&lock_);
}

// Returns an object on which the caller must still take the first reference, as TrkCreate does;
// null without memory.
CTrkGraph* CTrkGraph::Create() { return new (std::nothrow) CTrkGraph; }

HRESULT CTrkGraph::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IQkTrkGraph && riid != IID_IQkTrkGraph2) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IQkTrkGraph2*>(this);
  AddRef();
  return S_OK;
}

ULONG CTrkGraph::AddRef() { return ++refs_; }

// The remaining count is kept in a local because the object, and refs_ with it, may be gone by the
// return.
ULONG CTrkGraph::Release() {
  ULONG left = 0;
  if (qkgraph::DropRef(refs_, &left)) delete this;
  return left;
}

namespace {
// A temporary reference keeps the graph alive across QueryInterface. On success the caller's
// reference remains after the Release; on failure none does, so the graph is freed and the caller
// gets null.
template <class I>
HRESULT TrkCreate(const IID& iid, I** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CTrkGraph* graph = CTrkGraph::Create();
  if (!graph) return E_OUTOFMEMORY;
  graph->AddRef();
  const HRESULT hr = graph->QueryInterface(iid, reinterpret_cast<void**>(out));
  if (FAILED(hr)) *out = nullptr;
  graph->Release();  // frees the graph when the request failed
  return hr;
}
}  // namespace

QK_API HRESULT QkMixer_CreateTrackGraph(IQkTrkGraph** graph) { return TrkCreate(IID_IQkTrkGraph, graph); }
QK_API HRESULT QkMixer_CreateTrackGraph2(IQkTrkGraph2** graph) { return TrkCreate(IID_IQkTrkGraph2, graph); }
QK_API HRESULT QkAudio_CreateTrackGraph(IQkTrkGraph** graph) { return QkMixer_CreateTrackGraph(graph); }

// ---- the chain ------------------------------------------------------------------------------------------
HRESULT CTrkGraph::AttachChain(IQKGraphBuilder* chain) {
  chain->SetProperty(QKGRAPH_PROP_DURATION, &duration_);
  const HRESULT hr = chain->SetNotifyCallback(0, OutputCallback, reinterpret_cast<ULONG_PTR>(this));
  chain->SetReferenceClock(clock_);
  chain->SetFormat(&input_, hasOutputFormat_);
  return hr;
}

// Creates the chain on first request. Two references exist afterwards, one in chain_ and one for
// the caller. If AttachChain fails, the chain is still kept and handed out together with the
// failing result, so the caller must release a non-null pointer whatever the result.
HRESULT CTrkGraph::GetChain(IQKGraphBuilder** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (chain_) {
    chain_->AddRef();
    *out = chain_;
    return S_OK;
  }
  IQKGraphBuilder* chain = nullptr;
  HRESULT hr = QkAudio_CreateGraphObject(&chain);
  if (FAILED(hr)) return hr;
  if (!chain) return E_OUTOFMEMORY;
  IPersistStreamInit* init = nullptr;
  hr = chain->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&init));
  if (FAILED(hr) || !init) {
    chain->Release();
    return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  init->InitNew();
  init->Release();
  chain->SetProperty(QKGRAPH_PROP_MAXFILTERS, &filterLimit_);
  hr = AttachChain(chain);
  chain_ = chain;  // the creation's reference
  chain->AddRef();
  *out = chain;
  chain->SetStateCallback(StateForward, reinterpret_cast<ULONG_PTR>(this));
  return hr;
}

// The new chain gets its reference before the old one is released, so passing the chain that is
// already attached does not destroy it. Null only detaches.
HRESULT CTrkGraph::SetChain(IQKGraphBuilder* chain) {
  if (chain) chain->AddRef();
  if (chain_) {
    // Queued output belongs to the chain that made it: handed back before the chain goes.
    EnterCriticalSection(&lock_);
    // EmptyQueue hands samples back through chain_, so this has to come before chain_ is cleared
    // below.
    EmptyQueue();
    discarding_ = 0;
    LeaveCriticalSection(&lock_);
    IQKGraphBuilder* old = chain_;
    chain_ = nullptr;
    // The chain may live on with another owner: its output no longer comes here. Taking the
    // callback off renames a chain that was never loaded; the name it has now stays.
    WCHAR name[256] = {};
    // The name is put back only when it could be read; the last character is forced to zero so
    // that the buffer ends whatever the chain wrote.
    const bool named = old->GetProperty(QKGRAPH_PROP_NAME, name) == S_OK;
    name[255] = 0;
    old->SetNotifyCallback(0, nullptr, 0);
    if (named) old->SetProperty(QKGRAPH_PROP_NAME, name);
    old->SetStateCallback(nullptr, 0);
    old->SetReferenceClock(nullptr);
    old->Release();
  }
  if (!chain) return S_OK;
  chain_ = chain;
  const HRESULT hr = AttachChain(chain);
  chain->SetStateCallback(StateForward, reinterpret_cast<ULONG_PTR>(this));
  return hr;
}

HRESULT CTrkGraph::GetGraph(IUnknown** graph, LONG, ULONGLONG) {
  if (!graph) return E_POINTER;
  IQKGraphBuilder* chain = nullptr;
  const HRESULT hr = GetChain(&chain);
  *graph = chain;
  return hr;
}

HRESULT CTrkGraph::SetGraph(IUnknown* graph) {
  if (!graph) return SetChain(nullptr);
  IQKGraphBuilder* chain = nullptr;
  HRESULT hr = graph->QueryInterface(IID_IQKGraphBuilder, reinterpret_cast<void**>(&chain));
  if (FAILED(hr) || !chain) return FAILED(hr) ? hr : E_NOINTERFACE;
  hr = SetChain(chain);
  // SetChain took its own reference, so the one from QueryInterface is dropped here.
  chain->Release();
  return hr;
}

DWORD CTrkGraph::GetFilterCount() {
  DWORD count = 0;
  if (chain_ && FAILED(chain_->GetProperty(QKGRAPH_PROP_FILTERCOUNT, &count))) count = 0;
  return chain_ ? count : 0;
}

HRESULT CTrkGraph::GetLatency(LONGLONG*, LONG) { return HRESULT(GetFilterCount()); }

HRESULT CTrkGraph::SetStateCallback(QkGraphStateProc proc, ULONG_PTR context) {
  stateProc_ = proc;
  stateContext_ = context;
  return S_OK;
}

HRESULT CTrkGraph::SetTimeCallback(QkTrkGraphTimeCallback, ULONGLONG) { return E_NOTIMPL; }

// Passes the chain's state calls on with the client's own context in place of the graph pointer.
// Without a client the answer is S_FALSE.
HRESULT CTrkGraph::StateForward(IQKGraphBuilder* chain, DWORD event, ULONG_PTR context, DWORD sectionId,
                                IMediaParams* params, IMediaParamInfo* paramInfo, LONGLONG a, LONGLONG b,
                                DWORD flags, ULONGLONG hostValue, double hostRate) {
  auto* self = reinterpret_cast<CTrkGraph*>(context);
  if (!self || !self->stateProc_) return S_FALSE;
  return self->stateProc_(chain, event, self->stateContext_, sectionId, params, paramInfo, a, b, flags, hostValue,
                          hostRate);
}

// ---- events -----------------------------------------------------------------------------------------------
HRESULT CTrkGraph::SetEventProc(TrkGraphEventProc proc, ULONG_PTR context) {
  eventProc_ = proc;
  eventContext_ = context;
  return S_OK;
}

HRESULT CTrkGraph::SetEventCallback(QkTrkGraphEventCallback callback, ULONGLONG context) {
  busEvent_ = callback;
  busEventContext_ = context;
  return S_OK;
}

// The event proc takes precedence: the bus callback is called only when no proc is set, and it
// does not get the value. OnOutput and Collect call this with lock_ held, so a client that waits
// here for another thread that needs the graph would block both.
void CTrkGraph::SendEvent(DWORD value) {
  if (eventProc_)
    eventProc_(this, 3, eventContext_, value);
  else if (busEvent_)
    busEvent_(3, busEventContext_);
}

// Sends the tail-end event once. tailDone_ stays set until a restart through a tail-mode change, a
// chain notification or a new Open clears it, and meanwhile ProcessCommon passes tail blocks
// through untouched.
void CTrkGraph::ReportTailEnd() {
  if (tailDone_) return;
  tailDone_ = 1;
  SendEvent(QKTRKGRAPH_EVENT_TAILEND);
}

// ---- the output queue ---------------------------------------------------------------------------------------
bool CTrkGraph::AllocQueue(DWORD capacity) {
  Node* nodes = new (std::nothrow) Node[capacity]();
  if (!nodes) return false;
  for (DWORD i = 0; i < capacity; ++i) nodes[i].next = &nodes[(i + 1) % capacity];
  nodes_ = nodes;
  head_ = tail_ = nodes;
  capacity_ = capacity;
  count_ = 0;
  return true;
}

// Each node is cleared and unlinked before its sample is released, so the queue is consistent
// while the chain's code runs. Apart from the destructor, callers hold lock_.
void CTrkGraph::EmptyQueue() {
  while (count_) {
    Node* n = head_;
    IMediaSample* sample = n->sample;
    BYTE* data = n->data;
    n->sample = nullptr;
    n->data = nullptr;
    n->bytes = n->remaining = 0;
    head_ = n->next;
    --count_;
    if (!sample) continue;
    if (chain_)
      chain_->ReleaseBuffer(data, sample);
    else
      sample->Release();
  }
  tail_ = head_;
}

// Called with the ring full. Nodes are copied oldest first to the start of the new array, so 1024
// entries end up in nodes 0 to 1023 of 1280 and tail_ becomes node 1024. Without memory the old
// ring is left as it was.
bool CTrkGraph::GrowQueue() {
  const DWORD capacity = capacity_ + kTrkQueueGrowth;
  Node* nodes = new (std::nothrow) Node[capacity]();
  if (!nodes) return false;
  Node* from = head_;
  // The copy also brings the old next pointers along, so the ring must be linked after this loop
  // and the old array freed last.
  for (DWORD i = 0; i < count_; ++i, from = from->next) nodes[i] = *from;
  for (DWORD i = 0; i < capacity; ++i) nodes[i].next = &nodes[(i + 1) % capacity];
  delete[] nodes_;
  nodes_ = nodes;
  head_ = nodes;
  tail_ = &nodes[count_];
  capacity_ = capacity;
  return true;
}

// Counts whole output frames; a remainder smaller than a frame is not counted. While a restart is
// waiting for its first block the answer is 0, since the queued data is from before it. Collect
// calls this with lock_ already held, which a critical section allows on the same thread.
DWORD CTrkGraph::PendingFrames() {
  EnterCriticalSection(&lock_);
  DWORD frames = 0;
  const DWORD align = output_.nBlockAlign;
  if (!discarding_ && align) {
    Node* n = head_;
    for (DWORD i = 0; i < count_ && n->remaining; ++i, n = n->next) frames += n->remaining / align;
  }
  LeaveCriticalSection(&lock_);
  return frames;
}

// In tail mode the answer is 0 whatever is queued; Collect alone decides there how silence and
// output are mixed.
HRESULT CTrkGraph::PendingOutput() { return tailMode_ ? 0 : HRESULT(PendingFrames()); }

// The chain's notify callback; runs nested in the chain's Deliver.
HRESULT CTrkGraph::OutputCallback(IQKGraphBuilder*, DWORD event, ULONG_PTR context, IMediaSample* sample,
                                  BYTE* data, LONG length, DWORD flags) {
  auto* self = reinterpret_cast<CTrkGraph*>(context);
  if (!self) return 1;
  return self->OnOutput(event, sample, data, length, flags);
}

// Receives the chain's notifications. For a sample event the graph takes over the sample: it is
// either queued or handed back on the spot, on every path.
HRESULT CTrkGraph::OnOutput(DWORD event, IMediaSample* sample, BYTE* data, LONG length, DWORD flags) {
  switch (event) {
    case QKGRAPH_NOTIFY_INSTALLED:
    case QKGRAPH_NOTIFY_CONNECTED:
    case QKGRAPH_NOTIFY_DISCONNECTED:
      EnterCriticalSection(&lock_);
      // Connecting or disconnecting clears the short-output latch. Otherwise a graph that skips
      // when short would keep bypassing the changed chain, because ProcessCommon no longer feeds
      // it. Installing the callback leaves the latch alone.
      if (event != QKGRAPH_NOTIFY_INSTALLED) outputShort_ = 0;
      outputEventSent_ = 0;
      tailDone_ = 0;
      LeaveCriticalSection(&lock_);
      return 1;
    case QKGRAPH_NOTIFY_SAMPLE: break;
    case QKGRAPH_NOTIFY_BYPASS:
      EnterCriticalSection(&lock_);
      tailDone_ = 0;
      SendEvent(LiveValue());
      LeaveCriticalSection(&lock_);
      return 1;
    case QKGRAPH_NOTIFY_DIALOGCLOSED: return 0;
    default: return 1;
  }

  EnterCriticalSection(&lock_);
  auto handBack = [&] {
    if (!sample) return;
    if (chain_)
      chain_->ReleaseBuffer(data, sample);
    else
      sample->Release();
  };
  // A latched sample ends the wait for a restart at once and is queued without the start flag.
  if (flags & QKGRAPH_SAMPLE_LATCHED) discarding_ = 0;
  if (discarding_) {
    if (!(flags & QKGRAPH_SAMPLE_START)) {
      handBack();  // output from before the restart
      LeaveCriticalSection(&lock_);
      return 1;
    }
    // The first block of the new stretch has arrived, so whatever is still queued from the old one
    // is returned before this block is added.
    if (nodes_) EmptyQueue();
    discarding_ = 0;
  }
  if (length <= 0 || !nodes_ || !sample) {
    handBack();
  } else if (count_ == capacity_ && !GrowQueue()) {
    handBack();  // no memory for a larger queue: the block is lost, not the queue
  } else {
    // tail_ is read only now because GrowQueue may have moved it to the new array.
    Node* n = tail_;
    n->bytes = n->remaining = DWORD(length);
    n->data = data;
    n->sample = sample;
    n->silenceMark = flags & QKGRAPH_SAMPLE_SILENT;
    tail_ = n->next;
    ++count_;
  }
  // One event per stretch: the flag is cleared when the callback is installed or sections connect
  // or disconnect. It is sent even when the block itself was handed back above.
  if (!outputEventSent_) {
    SendEvent(LiveValue());
    outputEventSent_ = 1;
  }
  LeaveCriticalSection(&lock_);
  return 1;
}

// Copies up to count frames to data and returns how many were written. silenceOut becomes 1 when
// no block without the silence mark was reached, which includes an empty queue; in tail mode it is
// always 0, so the caller treats the result as real data.
DWORD CTrkGraph::Collect(BYTE* data, DWORD count, DWORD* silenceOut) {
  const DWORD align = output_.nBlockAlign;
  DWORD got = 0;
  DWORD silent = 1;
  bool end = false;
  EnterCriticalSection(&lock_);
  if (count_ == 0 || discarding_) {
    // With nothing queued, tail mode fills the whole block with silence. Written and target grow
    // by the same amount, so the silence still owed does not change. If output had already
    // started, an empty queue means the tail is over.
    if (tailMode_) {
      QkAudio_FillSilence(&output_, data, count);
      tailSilenceWritten_ += count;
      tailSilenceTarget_ += count;
      got = count;
      if (outputStarted_) ReportTailEnd();
    }
  } else {
    if (tailMode_) {
      // How much silence to put out before the tail: estimated from how the queued output compares
      // with what is asked, until output has started.
      const DWORD p = PendingFrames();
      if (!outputStarted_ && p >= 1) {
        const double total = double(tailSilenceTarget_) + double(count);
        // Example with blocks of 1024: 1024 frames queued give 1.0 and no lead-in; 600 give about
        // 1.7 and a lead-in of 600; 256 give 4.0 and a lead-in of 1024, the whole block. If the
        // next block finds 512 queued, 2048 / 512 is 4.0 again: the ratio has settled, so the
        // lead-in is dropped and the end is reported.
        const double r = total / double(p);
        DWORD target;
        if (r == 1.0) {
          target = 0;
        } else if (r > 1.0 && r == lastRatio_) {
          target = 0;
          end = true;
        } else if (r > 1.0 && r < 2.0) {
          target = p;
        } else if (r < 1.0) {
          target = 0;
          end = true;
        } else {
          target = total >= 4294967295.0 ? 0xFFFFFFFFu : DWORD(total);
        }
        lastRatio_ = r;
        tailSilenceTarget_ = target;
      }
      // First the silence still owed from the target is written. With none owed, a short queue is
      // padded in front so that its frames end with the block: 300 queued for a block of 1024 give
      // 724 frames of silence, then the 300.
      DWORD m = 0;
      if (tailSilenceWritten_ < tailSilenceTarget_)
        m = TrkMin(tailSilenceTarget_ - tailSilenceWritten_, count);
      else if (p < count)
        m = count - p;
      if (m) {
        QkAudio_FillSilence(&output_, data, m);
        got += m;
        tailSilenceWritten_ += m;
        if (outputStarted_) ReportTailEnd();
      }
    }
    while (count_ && got < count) {
      Node* n = head_;
      if (!n->silenceMark) silent = 0;
      // The block alignment is never 0 here, since OpenCommon refuses an input format without one
      // and ignores such an output format.
      const DWORD k = TrkMin(count - got, n->remaining / align);
      if (k < 1) break;
      // bytes - remaining is the read position: a node of 4096 bytes with 1024 left continues at
      // byte 3072. Nodes can therefore be used up over several calls.
      std::memcpy(data + size_t(got) * align, n->data + (n->bytes - n->remaining), size_t(k) * align);
      got += k;
      n->remaining -= k * align;
      outputStarted_ = 1;
      // A node used up (or left with less than a frame) goes back to the chain.
      if (n->remaining < align) {
        IMediaSample* sample = n->sample;
        BYTE* d = n->data;
        n->sample = nullptr;
        n->data = nullptr;
        n->remaining = 0;
        head_ = n->next;
        --count_;
        if (chain_)
          chain_->ReleaseBuffer(d, sample);
        else if (sample)
          sample->Release();
      }
    }
  }
  if (tailMode_) {
    silent = 0;
    // The tail also ends when Rate() frames of silence have gone out and the chain has still given
    // nothing.
    if (end || (!outputStarted_ && tailSilenceWritten_ >= Rate())) ReportTailEnd();
  }
  LeaveCriticalSection(&lock_);
  if (silenceOut) *silenceOut = silent;
  return got;
}

// ---- open, close and run states ---------------------------------------------------------------------------
HRESULT CTrkGraph::OpenCommon(const WAVEFORMATEX* format, WAVEFORMATEX* output, LONGLONG duration,
                              IReferenceClock* clock, DWORD skipWhenShort) {
  if (!format) return E_POINTER;
  // A format without a frame size cannot be cut into frames.
  if (!format->nBlockAlign) return E_INVALIDARG;
  if (open_) Close();
  std::memcpy(&input_, format, sizeof(WAVEFORMATEX));
  input_.cbSize = format->cbSize;
  output_ = input_;
  duration_ = duration;
  stopped_ = 0;
  hasOutputFormat_ = output ? 1 : 0;
  processing_ = 0;
  // Referenced before the old clock is released, so reopening with the same clock keeps it alive.
  if (clock) clock->AddRef();
  if (clock_) clock_->Release();
  clock_ = clock;
  if (chain_) {
    chain_->SetProperty(QKGRAPH_PROP_DURATION, &duration_);
    chain_->SetReferenceClock(clock_);
    chain_->SetFormat(&input_, hasOutputFormat_);
    WAVEFORMATEX out{};
    // Without a usable answer from the chain the input format stands for the output too; a zero
    // block alignment must not get in because frame counts are divided by it.
    if (output && chain_->GetOutputFormat(&out) == S_OK && out.nBlockAlign) output_ = out;
  }
  if (output) std::memcpy(output, &output_, sizeof(WAVEFORMATEX));
  // The queue is made before the graph counts as open: a graph without one cannot run.
  EnterCriticalSection(&lock_);
  const bool queued = AllocQueue(kTrkQueueCapacity);
  LeaveCriticalSection(&lock_);
  if (!queued) return E_OUTOFMEMORY;
  skipWhenShort_ = skipWhenShort;
  const DWORD value = LiveValue();
  outputShort_ = 0;
  tailMode_ = tailDone_ = 0;
  SendEvent(value);
  open_ = 1;
  return S_OK;
}

HRESULT CTrkGraph::Open(const WAVEFORMATEX* format, LONGLONG duration, IReferenceClock* clock, DWORD skipWhenShort) {
  return OpenCommon(format, nullptr, duration, clock, skipWhenShort);
}

// A clock object without the clock interface counts as no clock rather than as an error. The
// scratch format makes OpenCommon ask the chain for its output format even when the caller does
// not want to see it.
HRESULT CTrkGraph::OpenEx(const WAVEFORMATEX* input, WAVEFORMATEX* output, LONGLONG duration, IUnknown* clock) {
  IReferenceClock* c = nullptr;
  if (clock && FAILED(clock->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&c)))) c = nullptr;
  WAVEFORMATEX scratch{};
  const HRESULT hr = OpenCommon(input, output ? output : &scratch, duration, c, 0);
  if (c) c->Release();
  return hr;
}

// Ends the session but keeps the chain and the clock. With nodes_ null, a sample that still
// arrives is handed straight back by OnOutput.
HRESULT CTrkGraph::Close() {
  if (!open_) return S_FALSE;
  EnterCriticalSection(&lock_);
  EmptyQueue();
  delete[] nodes_;
  nodes_ = head_ = tail_ = nullptr;
  count_ = 0;
  capacity_ = kTrkQueueCapacity;
  discarding_ = 0;
  LeaveCriticalSection(&lock_);
  tailMode_ = 0;
  open_ = 0;
  SendEvent(QKTRKGRAPH_EVENT_LIVE);
  return S_OK;
}

// Restarts the chain at a frame: stopped, emptied, disconnected, given its format again,
// reconnected and run from that time. position_ follows, and later blocks are timed from it.
HRESULT CTrkGraph::Seek(DWORD frame) {
  if (!open_) return E_UNEXPECTED;
  stopped_ = 0;
  processing_ = 0;
  if (chain_) {
    chain_->Stop(0);
    // The queued samples go back before the chain lets go of its buffers.
    EnterCriticalSection(&lock_);
    EmptyQueue();
    LeaveCriticalSection(&lock_);
    chain_->DisconnectSections();
    chain_->SetFormat(&input_, hasOutputFormat_);
    chain_->ConnectSections();
    chain_->Run(QkSamplesToRefTime(LONG(frame), Rate()));
  }
  position_ = frame;
  return S_OK;
}

// Leaves the chain stopped and disconnected; Seek connects it again. Stop is skipped when StopEx
// has already done it. The queue is emptied a second time because the chain may still deliver
// samples while it disconnects.
HRESULT CTrkGraph::Reset() {
  if (!open_) return E_UNEXPECTED;
  if (chain_) {
    if (!stopped_) chain_->Stop(0);
    stopped_ = 0;
    EnterCriticalSection(&lock_);
    EmptyQueue();
    LeaveCriticalSection(&lock_);
    chain_->DisconnectSections();
    EnterCriticalSection(&lock_);
    EmptyQueue();
    LeaveCriticalSection(&lock_);
  }
  SendEvent(QKTRKGRAPH_EVENT_LIVE);
  processing_ = 0;
  return S_OK;
}

// The queue is kept, so output that the chain gives out while stopping can still be fetched with
// Drain. stopped_ tells Reset not to stop the chain again.
HRESULT CTrkGraph::StopEx(DWORD endOfStream) {
  if (!open_) return E_UNEXPECTED;
  if (chain_) {
    chain_->Stop(endOfStream);
    stopped_ = 1;
  }
  processing_ = 0;
  return S_OK;
}

HRESULT CTrkGraph::Stop() { return StopEx(0); }

// Switches tail handling only: while off, ProcessCommon ignores the tail argument but still runs
// the chain. S_FALSE means nothing changed.
HRESULT CTrkGraph::SetEnabled(DWORD enable) {
  const DWORD disabled = enable ? 0 : 1;
  if (tailDisabled_ == disabled) return S_FALSE;
  tailDisabled_ = disabled;
  return S_OK;
}

HRESULT CTrkGraph::Enable(DWORD on) { return SetEnabled(on); }
// The answer is the number 1 or 0. Both pass SUCCEEDED, so callers have to compare the value; the
// same goes for the two methods below.
HRESULT CTrkGraph::IsEnabled() { return tailDisabled_ ? 0 : 1; }
HRESULT CTrkGraph::IsActive() { return outputShort_ ? 0 : 1; }
HRESULT CTrkGraph::IsRestarting() { return HRESULT(tailDone_); }

// ---- processing ---------------------------------------------------------------------------------------------
HRESULT CTrkGraph::PushInput(const BYTE* data, DWORD start, DWORD count, ULONGLONG hostValue, double hostRate,
                             DWORD deferredSilence) {
  const DWORD align = input_.nBlockAlign;
  const DWORD rate = Rate();
  while (count) {
    BYTE* buffer = nullptr;
    DWORD bytes = 0;
    HRESULT hr = chain_->GetBuffer(&buffer, &bytes);
    // A chain out of buffers takes no more of this block (its pool never waits).
    if (hr != S_OK || !buffer) return FAILED(hr) ? hr : S_FALSE;
    const DWORD n = TrkMin(bytes / align, count);
    // Deferred silence is not copied; the flag passed to Deliver stands for it.
    if (n && !deferredSilence) std::memcpy(buffer, data, size_t(n) * align);
    const LONGLONG t = QkSamplesToRefTime(start, rate);
    const LONGLONG d = QkSamplesToRefTime(n, rate);
    DWORD discontinuity = 0;
    // The first piece of a stretch puts the queue into discarding mode and resets the tail
    // estimate. This must precede Deliver, because the chain's output arrives inside that call and
    // OnOutput has to tell old blocks from new ones by then.
    if (newStretch_) {
      EnterCriticalSection(&lock_);
      discarding_ = 1;
      lastRatio_ = 1.0;
      newStretch_ = 0;
      tailSilenceWritten_ = tailSilenceTarget_ = 0;
      outputStarted_ = 0;
      LeaveCriticalSection(&lock_);
      discontinuity = 1;
    }
    hr = chain_->Deliver(buffer, n * align, t, d, discontinuity, hostValue, hostRate, deferredSilence);
    // A buffer too small for one frame gives n = 0; leaving here keeps the loop from running
    // forever.
    if (FAILED(hr) || !n) return FAILED(hr) ? hr : S_FALSE;
    start += n;
    data += size_t(n) * align;
    count -= n;
  }
  return S_OK;
}

// Returns the number of frames in the output, or a failure code. Order matters: all input is
// pushed first, then the pending output is compared with what the buffer can hold, and only then
// is it collected.
LONG CTrkGraph::ProcessCommon(BYTE* output, DWORD capacity, const BYTE* input, DWORD position, DWORD count,
                              DWORD restart, DWORD skip, double hostRate, DWORD* deferredSilence, DWORD tail,
                              bool separate) {
  processing_ = 1;
  const DWORD deferred = deferredSilence ? *deferredSilence : 0;
  if (!open_) return E_UNEXPECTED;
  const DWORD t = (tail && !tailDisabled_) ? 1 : 0;
  // Entering or leaving tail mode counts as a restart, so silence counters and queued blocks of
  // the other mode are not carried over.
  if (t != tailMode_) {
    restart = 1;
    tailDone_ = 0;
  }
  tailMode_ = t;
  const bool skipShort = separate ? skipWhenShort_ != 0 : (skipWhenShort_ || skip);
  // The caller's data as it is: in place it stays, separately it is copied over.
  auto passThrough = [&]() -> LONG {
    // The position moves by the whole input block even when a smaller output buffer takes less of
    // it.
    position_ += count;
    if (!separate) return LONG(count);
    const DWORD n = TrkMin(capacity, count);
    if (n) QkAudio_Copy(&output_, output, &input_, input, LONG(n), 1.0f);
    return LONG(n);
  };
  // Once output has run short on a graph that skips, or the tail is over, the chain is bypassed
  // and no longer fed.
  if ((outputShort_ && skipShort) || (tailMode_ && tailDone_)) {
    if (chain_) chain_->EnterBypassAll();
    return passThrough();
  }
  // Without a chain there is nothing to run the block through.
  if (!chain_) return passThrough();

  ULONGLONG hostValue = 0;
  if (restart) {
    newStretch_ = 1;
    position_ = position;
  } else {
    // How far the caller's position is from the graph's own count, as time. At position 5000 with
    // 4096 frames counted it stands for 904 frames; a caller that jumped back gives a negative
    // distance.
    hostValue = ULONGLONG(QkSamplesToRefTime(LONG(position - position_), Rate()));
  }
  // Pieces are timed by position_, so the chain sees a stream without gaps. The result is not
  // needed: input that was refused shows up below as too few pending frames.
  PushInput(input, position_, count, hostValue, hostRate, deferred);

  // What the caller's buffer holds in frames of the output format.
  DWORD want = separate ? capacity : count;
  if (!separate && output_.nBlockAlign > input_.nBlockAlign)
    want = DWORD(ULONGLONG(count) * input_.nBlockAlign / output_.nBlockAlign);
  const DWORD p = PendingFrames();
  // Only the first shortfall is reported. Setting outputEventSent_ keeps the next sample from
  // sending its own event after this one.
  if (p < want && !outputShort_) {
    outputShort_ = 1;
    if (!separate && (eventProc_ || busEvent_)) {
      SendEvent(QKTRKGRAPH_EVENT_SHORT);
      outputEventSent_ = 1;
    }
  }
  if (outputShort_ && skipShort) return passThrough();
  // Outside tail mode an empty queue gives 0 frames and leaves the buffer alone. In tail mode
  // Collect must still run, since it writes the silence.
  if (p == 0 && !tailMode_) {
    position_ += count;
    newStretch_ = 0;
    return 0;
  }
  DWORD silent = 0;
  const DWORD got = Collect(output, want, &silent);
  if (got < want) outputShort_ = 1;
  if (deferredSilence) *deferredSilence = silent;
  position_ += count;
  newStretch_ = 0;
  return LONG(got);
}

// Works in place: PushInput has finished reading the block before Collect writes over it.
HRESULT CTrkGraph::Process(void* data, DWORD position, DWORD count, DWORD restart, DWORD skip, double hostRate,
                           DWORD* deferredSilence, DWORD tail) {
  return ProcessCommon(static_cast<BYTE*>(data), count, static_cast<const BYTE*>(data), position, count, restart, skip,
                       hostRate, deferredSilence, tail, false);
}

HRESULT CTrkGraph::ProcessEx(void* output, DWORD capacity, const void* input, DWORD position, DWORD count,
                             DWORD restart, double hostRate, DWORD* deferredSilence, DWORD tail) {
  return ProcessCommon(static_cast<BYTE*>(output), capacity, static_cast<const BYTE*>(input), position, count,
                       restart, 0, hostRate, deferredSilence, tail, true);
}

HRESULT CTrkGraph::ProcessShort(void* data, DWORD position, DWORD count, DWORD restart, DWORD skip, double hostRate) {
  return Process(data, position, count, restart, skip, hostRate, nullptr, 0);
}

HRESULT CTrkGraph::ProcessExShort(void* output, DWORD capacity, const void* input, DWORD position, DWORD count,
                                  DWORD restart, double hostRate) {
  return ProcessEx(output, capacity, input, position, count, restart, hostRate, nullptr, 0);
}

// Fetches queued output without feeding input, for instance after StopEx. Refused in tail mode,
// where Collect would make up silence and the output would never run out.
HRESULT CTrkGraph::Drain(void* data, DWORD count, DWORD* silence) {
  if (silence) *silence = 0;
  if (!open_ || tailMode_) return E_UNEXPECTED;
  if (!count_ || !data) return 0;
  return HRESULT(Collect(static_cast<BYTE*>(data), count, silence));
}

HRESULT CTrkGraph::DrainShort(void* data, DWORD count) { return Drain(data, count, nullptr); }

// ---- latency and tail -----------------------------------------------------------------------------------------
HRESULT CTrkGraph::ProbeLatency() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = 2;
  f.nSamplesPerSec = 44100;
  f.nAvgBytesPerSec = 352800;
  f.nBlockAlign = 8;
  f.wBitsPerSample = 32;
  HRESULT hr = Open(&f, 10000000, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* buffer = new (std::nothrow) BYTE[1024 * 8];
  if (!buffer) {
    Close();
    return E_OUTOFMEMORY;
  }
  Seek(0);
  std::memset(buffer, 0, 1024 * 8);
  Process(buffer, 0, 1024, 0, 0, kTrkProbeRate, nullptr, 0);
  // Read before Reset, because disconnecting can make the chain notify OnOutput, which clears the
  // flag.
  const HRESULT answer = outputShort_ ? S_FALSE : S_OK;
  Reset();
  Close();
  delete[] buffer;
  return answer;
}

HRESULT CTrkGraph::ProbeDelay() { return ProbeLatency(); }

// Plays one second of tone and then silence through the chain until ten seconds in a row come back
// silent. The tail is what was heard beyond the tone, in frames. The graph must be closed on entry
// and is closed again afterwards.
HRESULT CTrkGraph::MeasureTailFrames(const GUID* reserved, const WAVEFORMATEX* format, LONGLONG duration,
                                     DWORD* tailFrames, IQkProgress* progress) {
  if (open_ || (reserved && !IsEqualGUID(*reserved, GUID_NULL)) || !format ||
      format->wFormatTag != WAVE_FORMAT_IEEE_FLOAT)
    return E_UNEXPECTED;
  if (!tailFrames) return E_POINTER;
  const DWORD rate = format->nSamplesPerSec;
  const DWORD channels = format->nChannels;
  const DWORD align = format->nBlockAlign;
  // The tone's step needs at least 100 frames a second, and the tone is written as 32-bit floats.
  if (rate < 100 || rate > 1000000 || !channels || format->wBitsPerSample != 32 || align < channels * 4)
    return E_INVALIDARG;
  Open(format, duration, nullptr, 0);
  *tailFrames = rate;
  BYTE* buffer = new (std::nothrow) BYTE[size_t(rate) * align];
  if (!buffer) {
    Close();
    return E_OUTOFMEMORY;
  }
  std::memset(buffer, 0, size_t(rate) * align);
  double x = 0.0;
  // x swings between 1 and -1, and its sine is the tone. At 44100 the step is 1/441, so a full
  // swing takes about 1764 frames, or 25 swings a second.
  double step = 1.0 / double(rate / 100);
  for (DWORD i = 0; i < rate; ++i) {
    float* frame = reinterpret_cast<float*>(buffer + size_t(i) * align);
    const float v = float(std::sin(x));
    frame[0] = v;
    // Further channels stay silent from the memset above.
    if (channels >= 2) frame[1] = v;
    x += step;
    if (x >= 1.0 || x <= -1.0) step = -step;
  }

  // One second of tone plus the longest tail that is reported, 30 seconds.
  const DWORD limit = 31 * rate;
  Seek(0);
  if (progress) progress->Start(nullptr, limit);
  DWORD outPos = 0;
  ULONGLONG counted = 0;
  DWORD silentRun = 0;
  bool found = false;
  bool cancelled = false;
  // A chain that gives little or nothing back cannot hold the measurement forever: after twice the
  // limit of input it counts as a tail longer than the measurement reaches.
  const DWORD maxCalls = 62;
  for (DWORD calls = 0; outPos < limit && calls < maxCalls; ++calls) {
    const LONG n = Process(buffer, outPos, rate, 0, 0, kTrkProbeRate, nullptr, 0);
    if (n < 0) break;
    outPos += DWORD(n);
    if (progress && progress->SetPosition(outPos) == QK_E_CANCELLED) {
      cancelled = true;
      break;
    }
    for (DWORD i = 0; i < DWORD(n); ++i) {
      ++counted;
      // A signal anywhere restarts the run, so pauses between echoes shorter than ten seconds do
      // not end the measurement.
      if (QkAudio_BufferHasSignal(format, buffer + size_t(i) * align, 1) == 1)
        silentRun = 0;
      else if (++silentRun >= 10 * rate) {
        found = true;
        break;
      }
    }
    if (found) break;
    // Process wrote the output into this buffer; clearing it makes the next input silent, so the
    // tone goes in once.
    std::memset(buffer, 0, size_t(rate) * align);
  }
  Reset();
  Close();
  delete[] buffer;

  HRESULT result = S_FALSE;
  if (progress) {
    result = progress->SetPosition(limit);
    if (result == QK_E_CANCELLED) cancelled = true;
  }
  if (cancelled) {
    *tailFrames = 0;
    return QK_E_CANCELLED;
  }
  // No long enough silence was found: the tail is given as 30 seconds, with S_FALSE or the
  // progress object's last answer.
  if (!found) {
    *tailFrames = 30 * rate;
    return result;
  }
  // Takes off the second of tone and the ten of silence. If the last sound at 44100 ends at 2.5
  // seconds, 551250 frames were counted and 66150 remain, 1.5 seconds. A chain that stays silent
  // counts ten seconds and gives a negative number, which is why this is signed and becomes 0
  // below.
  const LONGLONG tail = LONGLONG(counted) - 11 * LONGLONG(rate);
  result = tail < 1 ? S_FALSE : S_OK;
  *tailFrames = tail >= 0 ? DWORD(tail < LONGLONG(outPos) ? tail : LONGLONG(outPos)) : 0;
  return result;
}

HRESULT CTrkGraph::MeasureTail(const BYTE* reserved, const WAVEFORMATEX* format, LONGLONG duration, LONGLONG* tail,
                               IUnknown* progress) {
  // A null id becomes GUID_NULL, which MeasureTailFrames accepts.
  GUID id{};
  if (reserved) std::memcpy(&id, reserved, sizeof id);
  IQkProgress* p = nullptr;
  if (progress && FAILED(progress->QueryInterface(IID_IQkProgress, reinterpret_cast<void**>(&p)))) p = nullptr;
  DWORD frames = 0;
  const HRESULT hr = MeasureTailFrames(&id, format, duration, &frames, p);
  if (p) p->Release();
  // The tail is a frame count, not a time. It is left untouched when the arguments or the graph's
  // state were refused.
  if (tail && hr != E_UNEXPECTED && hr != E_INVALIDARG) *tail = frames;
  return hr;
}

// ---- the signal test ------------------------------------------------------------------------------------------
QK_API HRESULT QkAudio_BufferHasSignal(const WAVEFORMATEX* format, const BYTE* data, DWORD frames) {
  if (!format) return E_POINTER;
  const DWORD align = format->nBlockAlign;
  if (!frames || !align) return 0;
  if (!data) return E_POINTER;
  switch (format->wFormatTag) {
    case WAVE_FORMAT_PCM:
    case 0xFE02: {
      const DWORD bits = format->wBitsPerSample;
      if (bits != 8 && bits != 16 && bits != 24) return 0;  // other depths count as silence
      if (align < bits / 8) return E_FAIL;
      for (DWORD i = 0; i < frames; ++i) {
        const BYTE* s = data + size_t(i) * align;
        // Unsigned 8-bit samples rest at 0x80, the deeper ones at zero. Only the first sample of
        // each frame is tested.
        if (bits == 8 ? s[0] != 0x80 : bits == 16 ? (s[0] | s[1]) != 0 : (s[0] | s[1] | s[2]) != 0) return 1;
      }
      return 0;
    }
    case WAVE_FORMAT_IEEE_FLOAT: {
      // Both channels are tested for stereo; with another channel count the first one stands for
      // the frame.
      const DWORD tested = format->nChannels == 2 ? 2 : 1;
      if (align < tested * 4) return E_FAIL;
      for (DWORD i = 0; i < frames; ++i) {
        for (DWORD c = 0; c < tested; ++c) {
          float f;
          std::memcpy(&f, data + size_t(i) * align + c * 4, 4);
          // At 16-bit resolution, rounded to nearest with ties to even: only a value beyond half a
          // step is not silence; a value that is no number is not silence either.
          const double v = std::fabs(double(f) * 32768.0);
          // A sample of 0.00001 scales to about 0.33 and is silence; 0.00002 scales to about 0.66
          // and is signal. The negated comparison also catches values that are not a number.
          if (!(v <= 0.5)) return 1;
        }
      }
      return 0;
    }
    case 0xFE00: {
      // The word count is capped by the bytes present, so the loop stays inside the buffer: 100
      // frames of 2 bytes give 50 words.
      const ULONGLONG words = TrkMin(frames, DWORD(ULONGLONG(frames) * align / 4 > 0xFFFFFFFFu
                                                       ? 0xFFFFFFFFu
                                                       : ULONGLONG(frames) * align / 4));
      for (ULONGLONG i = 0; i < words; ++i) {
        DWORD w;
        std::memcpy(&w, data + i * 4, 4);
        if (w) return 1;
      }
      return 0;
    }
    case 0xFE01:
      for (DWORD i = 0; i < frames; ++i)
        if (data[i]) return 1;
      return 0;
    default: return E_FAIL;
  }
}
