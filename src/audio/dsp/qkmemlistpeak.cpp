// The memory-list peak buffer: two rings of preallocated nodes, one for peaks and one for RMS sums.
// The producer fills nodes at the write node and counts them pending; the display consumes them
// from the read node.
#include "audio/dsp/qkmemlistpeak.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "audio/formats/qkaudiorms.h"
#include "base/qkmemory.h"

namespace {
// Full-scale runs of this length make a chunk clipped.
constexpr LONG kClipRun = 3;
// Frame counts are narrowed to DWORD for the peak and RMS helpers. Blocks above this limit are
// refused first, so the narrowing loses nothing.
constexpr int64_t kMaxBlockFrames = 0x7FFFFFFF;

// The frame index is 64-bit, so the byte offset is computed in 64 bits even for a large block.
const uint8_t* FrameAt(const void* samples, int64_t frame, WORD blockAlign) {
  return static_cast<const uint8_t*>(samples) + frame * blockAlign;
}
}  // namespace

// ---- reference counting -------------------------------------------------------------------------

CQKPeakBufferReader::~CQKPeakBufferReader() = default;

ULONG CQKPeakBufferReader::AddRef() { return m_refs.fetch_add(1) + 1; }

// The count before the subtraction decides: the caller that saw 1 held the last reference. The
// result comes from the local copy because m_refs no longer exists after the delete.
ULONG CQKPeakBufferReader::Release() {
  ULONG held = m_refs.fetch_sub(1);
  if (held == 1) delete this;
  return held - 1;
}

// ---- rings --------------------------------------------------------------------------------------

bool CQKMemoryListPeakBuffer::MakeRing(Ring& ring, uint32_t nodes) {
  // The old ring goes first, so a failed allocation leaves nodes null, which the reading and
  // writing methods test for as "no ring".
  FreeRing(ring);
  // All nodes sit in one block, so FreeRing releases the whole ring through ring.nodes.
  auto* block = static_cast<tQKMEMPEAKNODE*>(qk::GlobalAllocLocked(sizeof(tQKMEMPEAKNODE) * nodes));
  if (!block) return false;
  for (uint32_t i = 0; i < nodes; ++i) {
    // The modulo closes the circle. With 4 nodes, node 3 links forward to node 0, and node 0 links
    // back to (0 + 4 - 1) % 4 = 3.
    block[i].next = &block[(i + 1) % nodes];
    block[i].prev = &block[(i + nodes - 1) % nodes];
  }
  ring.nodes = block;
  ring.size = nodes;
  RestartRing(ring);
  return true;
}

void CQKMemoryListPeakBuffer::FreeRing(Ring& ring) {
  qk::GlobalFreeLocked(ring.nodes);
  // Resetting every field keeps the freed block from being reached or released again by a later
  // MakeRing or the destructor.
  ring = Ring{};
}

// Old node contents stay in place. They are out of reach because pending is 0, and the writers
// overwrite a node before counting it. Equal read and write pointers mean either an empty or a
// full ring, so only pending tells the two apart.
void CQKMemoryListPeakBuffer::RestartRing(Ring& ring) {
  ring.read = ring.write = ring.nodes;
  ring.pending = ring.markers = 0;
}

// Consumes the read node; a marked node counts its marker as reached.
void CQKMemoryListPeakBuffer::Drop(Ring& ring) {
  // The caller must have checked that pending is not 0, because the unsigned count would wrap
  // below.
  tQKMEMPEAKNODE* n = ring.read;
  if (n->marker) {
    n->marker = 0;
    // The count can already have been cleared by DropToMarker while a node still carries its flag,
    // hence the test before the decrement.
    if (ring.markers) --ring.markers;
  }
  ring.read = n->next;
  --ring.pending;
}

// Drops the pending nodes before the oldest marked one, which stays with its marker counted as
// reached. Without a marked node among the pending ones the count was stale: it is cleared.
void CQKMemoryListPeakBuffer::DropToMarker(Ring& ring) {
  // Callers come here only with markers and pending both above 0. With five pending nodes and the
  // flag on the third, two are dropped, the third becomes the read node without its flag, and
  // markers falls by one.
  tQKMEMPEAKNODE* n = ring.read;
  uint32_t i = 0;
  while (i < ring.pending && !n->marker) {
    n = n->next;
    ++i;
  }
  // A writer counts its marker before it fills nodes. A block that found the ring full, or had no
  // frames, therefore leaves a count without a flagged node.
  if (i == ring.pending) {
    ring.markers = 0;
    return;
  }
  while (ring.read != n) Drop(ring);
  n->marker = 0;
  --ring.markers;
}

// Drops the pending nodes at the read side written in the given direction.
void CQKMemoryListPeakBuffer::DropDirection(Ring& ring, uint32_t reverse) {
  while (ring.pending && (ring.read->reverse != 0) == (reverse != 0)) Drop(ring);
}

// Walks back from the newest node, the one before the write node, and hands each removed node back
// to the writer. With ends 512, 1024 and 1536 and position 1024, the last two go and 512 stays.
void CQKMemoryListPeakBuffer::Rewind(Ring& ring, int64_t position) {
  while (ring.pending && ring.write->prev->end >= position) {
    tQKMEMPEAKNODE* n = ring.write->prev;
    if (n->marker) {
      n->marker = 0;
      if (ring.markers) --ring.markers;
    }
    ring.write = n;
    --ring.pending;
  }
}

// ---- set-up -------------------------------------------------------------------------------------

CQKMemoryListPeakBuffer::CQKMemoryListPeakBuffer() = default;

CQKMemoryListPeakBuffer::~CQKMemoryListPeakBuffer() {
  FreeRing(m_peak);
  FreeRing(m_rms);
}

// Converts the windows to frames, rounded to the nearest: 14400, 480 and 240 at 48,000 Hz. The
// caller holds m_lock once the buffer is shared, and m_format must be set before the call.
void CQKMemoryListPeakBuffer::SetDurations() {
  const double rate = m_format.Format.nSamplesPerSec;
  m_300ms = static_cast<int64_t>(rate * 0.3 + 0.5);
  m_10ms = static_cast<int64_t>(rate * 0.01 + 0.5);
  m_5ms = static_cast<int64_t>(rate * 0.005 + 0.5);
  // The asked window is used, not the one in force, because WriteRms resets the ring before it
  // adopts the new mode. A short window is cut into two chunks, so at 48,000 Hz the 5 ms window
  // gives chunks of 120 frames.
  int64_t chunk = m_windowAsked == QKMEMPEAK_WINDOW_5MS    ? m_5ms / 2
                  : m_windowAsked == QKMEMPEAK_WINDOW_10MS ? m_10ms / 2
                                                           : QKMEMPEAK_PEAK_CHUNK;
  // The lower bound matters at very low rates, where half a window rounds to 0: WriteRms steps by
  // this value and GetRms divides by it. The upper bound applies at high rates: 10 ms at 192,000
  // Hz would give 960 and becomes 512.
  m_rmsChunk = static_cast<uint32_t>(std::clamp<int64_t>(chunk, 1, QKMEMPEAK_PEAK_CHUNK));
}

namespace {
// The channel limit is the size of the per-channel arrays in the nodes and held values, which
// later loops index by the format's channel count without another check.
bool UsableFormat(const WAVEFORMATEX* format) {
  return format && format->nChannels >= 1 && format->nChannels <= QKMEMPEAK_MAX_CHANNELS &&
         format->nBlockAlign >= 1;
}
}  // namespace

HRESULT CQKMemoryListPeakBuffer::Initialize(const WAVEFORMATEX* format, uint32_t nodes) {
  if (nodes == 0 || nodes > QKMEMPEAK_MAX_NODES || !UsableFormat(format)) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(m_lock);
  m_format = WAVEFORMATEXTENSIBLE{};
  QkAudio_CopyWfxToWfExt(format, &m_format);
  m_peakChunk = QKMEMPEAK_PEAK_CHUNK;
  SetDurations();
  MakeRing(m_peak, nodes);  // without it the buffer has no peaks, as asked
  // A peak ring that was already made stays with the object on this failure, and the destructor
  // releases it.
  if (!MakeRing(m_rms, nodes)) return E_OUTOFMEMORY;
  return S_OK;
}

QK_API HRESULT QKCreateMemoryListPeakBuffer(CQKPeakBufferReader** buffer, const WAVEFORMATEX* format,
                                                       uint32_t nodes) {
  if (!buffer) return E_POINTER;
  *buffer = nullptr;
  if (nodes == 0 || nodes > QKMEMPEAK_MAX_NODES || !UsableFormat(format)) return E_INVALIDARG;
  auto* made = new (std::nothrow) CQKMemoryListPeakBuffer();
  if (!made) return E_OUTOFMEMORY;
  HRESULT hr = made->Initialize(format, nodes);
  if (FAILED(hr)) {
    // No reference has been handed out yet, so the object is deleted directly instead of through
    // Release.
    delete made;
    return hr;
  }
  *buffer = made;
  return S_OK;
}

// An unusable format leaves the current one in force. Pending nodes are not touched: they keep the
// levels measured under the previous format until they are consumed or the rings are reset.
void CQKMemoryListPeakBuffer::SetFormat(const WAVEFORMATEX* format) {
  if (!UsableFormat(format)) return;
  std::lock_guard<std::mutex> guard(m_lock);
  m_format = WAVEFORMATEXTENSIBLE{};
  QkAudio_CopyWfxToWfExt(format, &m_format);
  SetDurations();
}

HRESULT CQKMemoryListPeakBuffer::GetFormat(WAVEFORMATEXTENSIBLE* format) {
  if (!format) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_lock);
  // The peak ring alone decides here, so a buffer that has only its RMS ring reports no format.
  if (!m_peak.nodes) return E_UNEXPECTED;
  *format = m_format;
  return S_OK;
}

// Rounds to the nearest frame for times from 0 up: 10,000,000 units are one second, or frame 48000
// at 48,000 Hz. The caller holds m_lock, since SetFormat can change the rate.
int64_t CQKMemoryListPeakBuffer::TimeToPosition(int64_t time) const {
  return static_cast<int64_t>(static_cast<double>(time) * 1e-7 * m_format.Format.nSamplesPerSec + 0.5);
}

// ---- peaks --------------------------------------------------------------------------------------

HRESULT CQKMemoryListPeakBuffer::ResetPeaks() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_peak.nodes) return S_FALSE;
  std::memset(m_heldPeaks, 0, sizeof m_heldPeaks);
  RestartRing(m_peak);
  return S_OK;
}

void CQKMemoryListPeakBuffer::RewindPeaksTo(int64_t position) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_peak.nodes) Rewind(m_peak, position);
}

HRESULT CQKMemoryListPeakBuffer::WritePeaks(int64_t position, const void* samples, int64_t frames,
                                            double chunkFactor, BOOL reverse, BOOL marker, BOOL silent,
                                            BOOL restart) {
  if (frames > kMaxBlockFrames) return E_INVALIDARG;
  // A silent block needs no samples, because its nodes are written with zero levels.
  if (frames > 0 && !samples && !silent) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_lock);
  Ring& ring = m_peak;
  if (!ring.nodes) return S_FALSE;
  // Counted before any node is written; the restart path below clears the count again with the
  // ring.
  if (marker) ++ring.markers;
  // A factor that would make chunks of no frames (or a negative count) gives one-frame chunks.
  int64_t c = QKMEMPEAK_PEAK_CHUNK;
  // A factor of 0.5 gives 256 frames, and 0.001 gives 0.512, raised to 1. The clamp comes before
  // the conversion so the value fits the integer type, and a chunk of at least one frame keeps the
  // loops below moving.
  if (chunkFactor != 0.0 && std::isfinite(chunkFactor))
    c = static_cast<int64_t>(std::clamp(QKMEMPEAK_PEAK_CHUNK * chunkFactor, 1.0, double(kMaxBlockFrames)));
  // GetPeaks and GetRms take their direction from the latest write, whichever ring it went to.
  m_reverse = reverse != FALSE;
  const WORD align = m_format.Format.nBlockAlign;
  const WAVEFORMATEX* wfx = &m_format.Format;
  // The whole block is measured at once into the held values and no node is added. With nothing
  // pending, the next GetPeaks finds nothing due and returns exactly these values.
  if (restart) {
    std::memset(m_heldPeaks, 0, sizeof m_heldPeaks);
    if (frames > 0 && !silent) QkAudio_FindPeaks(wfx, kClipRun, samples, static_cast<DWORD>(frames), m_heldPeaks);
    RestartRing(ring);
    return S_OK;
  }
  // Needs a free node, which both loops check before each call. For a block at position 1000 with
  // 1200 frames and chunks of 512, the forward ends are 1512, 2024 and 2200.
  auto fill = [&](int64_t offset, int64_t length, bool first) {
    tQKMEMPEAKNODE* n = ring.write;
    std::memset(n->peaks, 0, sizeof n->peaks);
    // A silent chunk still takes a node, so the display moves past it and sees the level fall to
    // zero.
    if (!silent && length > 0)
      QkAudio_FindPeaks(wfx, kClipRun, FrameAt(samples, offset, align), static_cast<DWORD>(length), n->peaks);
    n->end = position + offset + length;
    n->marker = (marker && first) ? 1 : 0;
    n->reverse = reverse ? 1 : 0;
    ring.write = n->next;
    ++ring.pending;
  };
  if (!reverse) {
    // Chunks that find the ring full are left out, and the call still returns S_OK.
    for (int64_t o = 0; o < frames && ring.pending < ring.size; o += c) fill(o, std::min(c, frames - o), o == 0);
  } else {
    // Cuts from the end of the block, so nodes enter the ring in the order a backward stream
    // reaches them. The 1200 frames become 688 to 1200, 176 to 688 and 0 to 176, the short piece
    // last.
    for (int64_t e = frames; e > 0 && ring.pending < ring.size; e -= c) {
      int64_t o = std::max<int64_t>(0, e - c);
      fill(o, e - o, e == frames);
    }
  }
  return S_OK;
}

HRESULT CQKMemoryListPeakBuffer::GetPeaks(int64_t position, float* peaks, uint32_t* clips) {
  if (!peaks || !clips) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_lock);
  const LONG channels = Channels();
  for (LONG c = 0; c < channels; ++c) {
    peaks[c] = 0.0f;
    clips[c] = 0;
  }
  Ring& ring = m_peak;
  if (!ring.nodes) return S_FALSE;
  // Decided before anything is dropped. If the oldest pending chunk has not been reached, the held
  // values survive and the caller gets the previous answer again.
  const bool due = ring.pending && (m_reverse ? ring.read->end >= position : ring.read->end <= position);
  if (due) std::memset(m_heldPeaks, 0, sizeof m_heldPeaks);
  // A marker is waiting and the position has not passed the oldest node, so the nodes ahead of the
  // marked one belong to the stretch before the jump and are skipped unmeasured.
  if (ring.markers && ring.pending && position <= ring.read->end) DropToMarker(ring);
  // Merges one chunk into the held values: the larger magnitude wins, and one clipped chunk keeps
  // the flag set for the whole answer.
  auto take = [&](const tQKMEMPEAKNODE* n) {
    for (LONG c = 0; c < channels; ++c) {
      tQKAUDIO_FINDPEAK& h = m_heldPeaks[c];
      h.peak = std::max(std::fabs(h.peak), std::fabs(n->peaks[c].peak));
      h.position = n->peaks[c].position;
      h.clipped = (h.clipped || n->peaks[c].clipped) ? 1 : 0;
    }
  };
  if (!m_reverse) {
    // After a change of direction, the nodes left from the other direction are discarded, as their
    // ends run the opposite way.
    DropDirection(ring, 1);
    // With ends 512, 1024 and 1536, position 1100 consumes the first two and leaves the third for
    // a later call.
    while (ring.pending && !ring.read->reverse && ring.read->end <= position) {
      take(ring.read);
      Drop(ring);
    }
  } else {
    DropDirection(ring, 0);
    // Ends fall from node to node in reverse, so a chunk is due once its end is at or above the
    // position.
    while (ring.pending && ring.read->reverse && ring.read->end >= position) {
      take(ring.read);
      ring.read->reverse = 0;
      Drop(ring);
    }
  }
  for (LONG c = 0; c < channels; ++c) {
    peaks[c] = m_heldPeaks[c].peak;
    clips[c] = m_heldPeaks[c].clipped ? 1 : 0;
  }
  return S_OK;
}

HRESULT CQKMemoryListPeakBuffer::GetPeaksAtTime(int64_t time, float* peaks, uint32_t* clips) {
  int64_t position;
  {
    // The lock is released before GetPeaks takes it again, because std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(m_lock);
    position = TimeToPosition(time);
  }
  return GetPeaks(position, peaks, clips);
}

// ---- RMS ----------------------------------------------------------------------------------------

void CQKMemoryListPeakBuffer::ResetRmsLocked() {
  std::memset(m_heldRms, 0, sizeof m_heldRms);
  RestartRing(m_rms);
  // Runs after the ring is emptied, so nodes cut for the old window are gone before the chunk
  // length changes.
  SetDurations();
}

HRESULT CQKMemoryListPeakBuffer::ResetRms() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_rms.nodes) return S_FALSE;
  ResetRmsLocked();
  return S_OK;
}

// Takes any value without an error: a kind other than the squares one gives the mean magnitude,
// and an unknown window counts as 300 ms.
HRESULT CQKMemoryListPeakBuffer::SetRmsMode(uint32_t kind, uint32_t window) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_kindAsked = kind;
  m_windowAsked = window;
  return S_OK;
}

void CQKMemoryListPeakBuffer::RewindRmsTo(int64_t position) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_rms.nodes) Rewind(m_rms, position);
}

HRESULT CQKMemoryListPeakBuffer::WriteRms(int64_t position, const void* samples, int64_t frames, int64_t,
                                          BOOL reverse, BOOL marker, BOOL silent) {
  if (frames > kMaxBlockFrames) return E_INVALIDARG;
  if (frames > 0 && !samples && !silent) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_lock);
  Ring& ring = m_rms;
  if (!ring.nodes) return S_FALSE;
  // The mode changes here, on the writing side, so one ring never mixes sums of two kinds. The
  // reset must also precede the marker count below, which it would clear.
  if (m_kindAsked != m_kind || m_windowAsked != m_window) {
    ResetRmsLocked();
    m_kind = m_kindAsked;
    m_window = m_windowAsked;
  }
  if (marker) ++ring.markers;
  m_reverse = reverse != FALSE;
  const int64_t c = m_rmsChunk;
  const WORD align = m_format.Format.nBlockAlign;
  auto fill = [&](int64_t offset, int64_t length, bool marked) {
    tQKMEMPEAKNODE* n = ring.write;
    std::memset(n->sums, 0, sizeof n->sums);
    // Sums exist for float blocks only; other blocks leave zero sums rather than stale ones.
    if (!silent && length > 0 &&
        FAILED(QkAudio_CalcPreRMS(&m_format.Format, FrameAt(samples, offset, align), static_cast<DWORD>(length),
                                  n->sums, m_kind == QKMEMPEAK_RMS_SQUARES ? 1 : 0)))
      std::memset(n->sums, 0, sizeof n->sums);
    // The last chunk of a block may be shorter, so its real length is kept for GetRms to divide
    // by.
    n->frames = length;
    n->end = position + offset + length;
    n->marker = marked ? 1 : 0;
    n->reverse = reverse ? 1 : 0;
    ring.write = n->next;
    ++ring.pending;
  };
  if (!reverse) {
    for (int64_t o = 0; o < frames && ring.pending < ring.size; o += c)
      fill(o, std::min(c, frames - o), marker && o == 0);
  } else {
    for (int64_t e = frames; e > 0 && ring.pending < ring.size; e -= c) {
      int64_t o = std::max<int64_t>(0, e - c);
      fill(o, e - o, marker && o == 0);
    }
  }
  return S_OK;
}

HRESULT CQKMemoryListPeakBuffer::GetRms(int64_t position, float* values) {
  if (!values) return E_POINTER;
  std::lock_guard<std::mutex> guard(m_lock);
  const LONG channels = Channels();
  for (LONG c = 0; c < channels; ++c) values[c] = 0.0f;
  Ring& ring = m_rms;
  // The caller gets the zeros set above while a new mode waits, not a level of the old kind.
  if (!ring.nodes || m_kindAsked != m_kind || m_windowAsked != m_window) return S_FALSE;
  const bool due = ring.pending && (m_reverse ? ring.read->end >= position : ring.read->end <= position);
  if (due) std::memset(m_heldRms, 0, sizeof m_heldRms);
  const int64_t w = m_window == QKMEMPEAK_WINDOW_5MS ? m_5ms : m_window == QKMEMPEAK_WINDOW_10MS ? m_10ms : m_300ms;
  m_windowUsed = w;
  // The window rounded down to whole chunks: 300 ms at 48,000 Hz is 14400 frames, and 14400 - 64 =
  // 14336 is 28 chunks of 512.
  const int64_t minimum = w - w % m_rmsChunk;

  double sums[QKMEMPEAK_MAX_CHANNELS] = {};
  int64_t frames = 0;
  auto add = [&](const tQKMEMPEAKNODE* n) {
    frames += n->frames;
    for (LONG c = 0; c < channels; ++c) sums[c] += n->sums[c];
  };
  if (!m_reverse) {
    DropDirection(ring, 1);
    // This answer covers all pending nodes; the trimming serves the next call. With 30 chunks of
    // 512 and a minimum of 14336, one is dropped and 29 stay, because dropping another would leave
    // exactly the minimum.
    if (position < 0) {
      const tQKMEMPEAKNODE* n = ring.read;
      for (uint32_t i = 0; i < ring.pending; ++i, n = n->next) add(n);
      int64_t remaining = frames;
      while (ring.pending && remaining - ring.read->frames > minimum) {
        remaining -= ring.read->frames;
        Drop(ring);
      }
    } else {
      if (ring.markers && ring.pending && position <= ring.read->end) DropToMarker(ring);
      // Successive windows overlap, so only nodes before the window are dropped, and those inside
      // are summed but stay. For position 20000 and 14400 frames the window starts at 5600: a
      // chunk ending at 5120 goes, one ending at 5632 stays.
      const int64_t from = std::max<int64_t>(position - w, 0);
      while (ring.pending && !ring.read->reverse && ring.read->end < from) Drop(ring);
      const tQKMEMPEAKNODE* n = ring.read;
      for (uint32_t i = 0; i < ring.pending && !n->reverse && n->end <= position; ++i, n = n->next) add(n);
    }
  } else {
    // In reverse the window lies above the position, since the frames already passed have the
    // higher numbers. Nodes ending beyond position + w have left it.
    DropDirection(ring, 0);
    if (ring.markers && ring.pending && position + w > ring.read->end) DropToMarker(ring);
    while (ring.pending && ring.read->reverse && ring.read->end > position + w) {
      ring.read->reverse = 0;
      Drop(ring);
    }
    const tQKMEMPEAKNODE* n = ring.read;
    for (uint32_t i = 0; i < ring.pending && n->reverse && n->end >= position; ++i, n = n->next) add(n);
  }
  for (LONG c = 0; c < channels; ++c) {
    // With too little data the held level is returned: the previous one, or zero if a chunk was
    // due. The test for 0 is needed as well, because the minimum is 0 when the window is shorter
    // than a chunk.
    if (frames > 0 && frames >= minimum) {
      double mean = sums[c] / static_cast<double>(frames);
      m_heldRms[c] = static_cast<float>(m_kind == QKMEMPEAK_RMS_SQUARES ? std::sqrt(mean) : mean);
    }
    values[c] = m_heldRms[c];
  }
  return S_OK;
}

HRESULT CQKMemoryListPeakBuffer::GetRmsAtTime(int64_t time, float* values) {
  // A negative time asks for the newest data, as in GetRms. It skips the conversion, whose
  // rounding would turn a slightly negative time into position 0.
  int64_t position = -1;
  if (time >= 0) {
    std::lock_guard<std::mutex> guard(m_lock);
    position = TimeToPosition(time);
  }
  return GetRms(position, values);
}
