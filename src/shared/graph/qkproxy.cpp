// The proxy filters of a chain section and the format search (see qkproxy.h).
#include "shared/graph/qkproxy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "audio/dsp/qkresample.h"
#include "audio/formats/qkaudiocopy.h"
#include "audio/formats/qkchannelops.h"
#include "audio/formats/qksampletype.h"
#include "base/qkerrorhandler.h"
#include "shared/graph/qkfiltergraph.h"
#include "shared/graph/qkgraph.h"
#include "shared/graph/qkrefcount.h"

namespace {

constexpr WORD kTagPcm = 1;
constexpr WORD kTagFloat = 3;
constexpr WORD kTagInt32 = 0xFE00;  // 32-bit integer samples
constexpr WORD kTagInt24 = 0xFE01;  // 24-bit integer samples in 32 bits

constexpr char16_t kNoConnection[] = u"Plugin does not support required connection";

// A plain format: block align and bytes per second follow from bits, channels and rate.
WAVEFORMATEX PlainFormat(WORD tag, WORD channels, DWORD rate, WORD bits) {
  // Whole bytes per sample come first, then channels: 16 bits in stereo give an align of 4, and
  // 44100 Hz then gives 176400 bytes per second.
  const WORD align = WORD(bits / 8 * channels);
  return {tag, channels, rate, DWORD(align) * rate, align, bits, 0};
}

// Clearing the slot after the delete lets the same field be freed again later, for example by
// SetFormat and then by the destructor.
void Free(AM_MEDIA_TYPE*& type) {
  qkgraph::DeleteMediaType(type);
  type = nullptr;
}

// Takes over ownership of the new type, so the caller must neither free it nor keep it in another
// field. The new type must not be the one already in the slot, since that one is deleted first.
void Replace(AM_MEDIA_TYPE*& slot, AM_MEDIA_TYPE* type) {
  qkgraph::DeleteMediaType(slot);
  slot = type;
}

// The bytes of a format record: the plain record and what its cbSize announces, up to the
// extensible record (whose sub-format decides the sample type), never more than `available`.
size_t RecordBytes(const WAVEFORMATEX& f, size_t available) {
  // The plain record has 18 bytes and the extensible one 40: a cbSize of 22 gives 40, a cbSize of
  // 100 still gives 40, and a cbSize of 22 with only 18 bytes available gives 18.
  return std::min({sizeof(WAVEFORMATEX) + f.cbSize, sizeof(WAVEFORMATEXTENSIBLE), available});
}

// A copy of a format record; the bytes it does not carry are zero and cbSize counts those it has.
WAVEFORMATEXTENSIBLE RecordOf(const WAVEFORMATEX& f, size_t available) {
  WAVEFORMATEXTENSIBLE out{};
  const size_t bytes = RecordBytes(f, available);
  std::memcpy(&out, &f, bytes);
  // cbSize is set again from the bytes really copied, so a record that was cut short does not
  // announce data it lacks. This needs at least 18 available bytes; WaveFormatOf refuses shorter
  // blocks before they get here.
  out.Format.cbSize = WORD(bytes - sizeof(WAVEFORMATEX));
  return out;
}

// The format with another channel count, in the same sample type and rate (an extensible record
// keeps its sub-format; its mask is the front pair or centre for two or one channels, else none).
WAVEFORMATEXTENSIBLE WithChannels(const WAVEFORMATEXTENSIBLE& f, WORD channels) {
  WAVEFORMATEXTENSIBLE out = f;
  // The sample size comes from the block align, not from the bit count, so containers wider than
  // their valid bits keep their width. Six channels with an align of 12 give 2 bytes per sample,
  // and stereo then has an align of 4.
  const WORD perSample = f.Format.nChannels ? WORD(f.Format.nBlockAlign / f.Format.nChannels) : 0;
  out.Format.nChannels = channels;
  out.Format.nBlockAlign = WORD(perSample * channels);
  out.Format.nAvgBytesPerSec = out.Format.nBlockAlign * f.Format.nSamplesPerSec;
  if (channels != f.Format.nChannels) out.dwChannelMask = channels == 1 ? 0x4u : channels == 2 ? 0x3u : 0u;
  return out;
}

// Another sample type for the same channels and rate.
WAVEFORMATEXTENSIBLE WithTypeOf(const WAVEFORMATEXTENSIBLE& f, const WAVEFORMATEXTENSIBLE& type) {
  WAVEFORMATEXTENSIBLE out = WithChannels(type, f.Format.nChannels);
  // WithChannels worked out the bytes per second with the rate of the sample-type record, so the
  // rate and the figure that depends on it are both set again here.
  out.Format.nSamplesPerSec = f.Format.nSamplesPerSec;
  out.Format.nAvgBytesPerSec = out.Format.nBlockAlign * f.Format.nSamplesPerSec;
  return out;
}

// Drops one counted reference and clears the pointer, so that a second call on the same field does
// nothing.
template <class T>
void DropRefOf(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// A type without a readable wave format equals nothing, not even another such type, so callers
// treat missing formats as different.
bool SameFormat(const AM_MEDIA_TYPE* a, const AM_MEDIA_TYPE* b) {
  const WAVEFORMATEX* fa = qkgraph::WaveFormatOf(a);
  const WAVEFORMATEX* fb = qkgraph::WaveFormatOf(b);
  return fa && fb && QkAudio_IsEqualFormat(fa, fb);
}

// Offers a candidate to a pin's QueryAccept; the candidate's media type is held in `slot` while
// it is offered (the render proxy's candidate field), or only for the call.
struct PinOffer {
  IPin* pin;
  AM_MEDIA_TYPE** slot;
  static HRESULT Proc(void* context, const WAVEFORMATEX* candidate) {
    auto* self = static_cast<PinOffer*>(context);
    AM_MEDIA_TYPE* type = qkgraph::CreateWaveMediaType(candidate);
    if (!type) return E_OUTOFMEMORY;
    // The slot owns the candidate from here on and keeps it after the call; the next candidate
    // replaces it. Without a slot the type is deleted as soon as the pin has answered.
    if (self->slot) Replace(*self->slot, type);
    const HRESULT hr = self->pin->QueryAccept(type);
    if (!self->slot) qkgraph::DeleteMediaType(type);
    return hr;
  }
};

}  // namespace

// ---- media types and the search -----------------------------------------------------------------
namespace qkgraph {

// Builds an audio media type that owns its own copy of the format record. Up to 22 extra bytes are
// read after the plain record if cbSize announces them, so the caller's record must really have
// them. Both blocks come from the COM task allocator, as is usual for media types that cross pin
// interfaces. Null on a null format or without memory.
AM_MEDIA_TYPE* CreateWaveMediaType(const WAVEFORMATEX* format) {
  if (!format) return nullptr;
  auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!type) return nullptr;
  std::memset(type, 0, sizeof *type);
  const WAVEFORMATEXTENSIBLE record = RecordOf(*format, sizeof(WAVEFORMATEXTENSIBLE));
  const size_t bytes = sizeof(WAVEFORMATEX) + record.Format.cbSize;
  type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
  if (!type->pbFormat) {
    CoTaskMemFree(type);
    return nullptr;
  }
  std::memcpy(type->pbFormat, &record, bytes);
  type->majortype = MEDIATYPE_Audio;
  type->subtype = GUID_NULL;
  type->bFixedSizeSamples = TRUE;
  type->formattype = FORMAT_WaveFormatEx;
  type->cbFormat = ULONG(bytes);
  return type;
}

// The result points into the media type and lives no longer than it. Only the plain record is
// checked to fit; its cbSize may announce more than cbFormat holds, which is why ConvertBlock
// passes cbFormat to RecordOf.
const WAVEFORMATEX* WaveFormatOf(const AM_MEDIA_TYPE* type) {
  return type && type->pbFormat && type->cbFormat >= sizeof(WAVEFORMATEX)
             ? reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat)
             : nullptr;
}

// Walks from the requested format to its neighbours until the callback answers S_OK; other
// answers, failures included, count as a refusal. Sample types are tried first, then the other
// channel count, then lower rates. For 16-bit stereo at 44100 Hz the offers begin with 8 bits,
// then tag 0xFE00 with 32 bits, then the same three types in mono, then 16-bit stereo at 22050,
// 11025 and 8000 Hz. Found is written only on success, and as a plain record without extension.
HRESULT SearchFormat(const WAVEFORMATEX* requested, FormatOfferProc offer, void* context, WAVEFORMATEX* found,
                     HRESULT* lastAnswer) {
  enum Strategy { kSampleType, kChannels, kRate };
  const WAVEFORMATEX req =
      PlainFormat(requested->wFormatTag, requested->nChannels, requested->nSamplesPerSec, requested->wBitsPerSample);
  WAVEFORMATEX cand = req;
  DWORD marks = 0;
  Strategy strategy = kSampleType;
  bool offerNothing = true;  // the requested format was refused already
  // This value stays if the search ends before anything was offered.
  if (lastAnswer) *lastAnswer = S_FALSE;
  for (;;) {
    if (!offerNothing) {
      // A candidate equal to the request means that a step changed nothing or came round full
      // circle, so the search ends. This is what stops it for an unknown tag, an unlisted bit
      // count or an unlisted rate such as 88200 Hz.
      if (QkAudio_IsEqualFormat(&cand, &req)) return S_FALSE;
      const HRESULT hr = offer(context, &cand);
      if (lastAnswer) *lastAnswer = hr;
      if (hr == S_OK) {
        *found = cand;
        return S_OK;
      }
    }
    offerNothing = false;

    bool last = false;
    // The marks remember what has been varied: 1 for the channel count, 4 for the rate. Adding 10
    // says that the sample types are used up for that state, so 10 leads to the channels, 11 to
    // the rates, 14 to the channels again with the rate mark kept, and 15 to the end. With 4 alone
    // the strategy of the last round goes on.
    switch (marks) {
      case 0: case 1: case 5: strategy = kSampleType; break;
      case 10: strategy = kChannels; marks = 0; break;
      case 11: strategy = kRate; marks = 0; break;
      case 14: strategy = kChannels; marks = 4; break;
      case 15: last = true; break;
      default: break;
    }

    switch (strategy) {
      case kChannels:
        marks |= 1;
        // Stereo becomes mono and any other count becomes stereo. The callers search only for
        // requests of at most two channels.
        cand.nChannels = cand.nChannels == 2 ? 1 : 2;
        break;
      // One step down the chain of sample types: 64-bit float, 32-bit float, 32-bit PCM, 24, 16, 8
      // and at last tag 0xFE00 with 32 bits. The walk enters at the requested type, so wider types
      // than the requested one are mostly not offered.
      case kSampleType:
        if (cand.wFormatTag == kTagFloat) {
          if (cand.wBitsPerSample == 64) {
            cand.wBitsPerSample = 32;
          } else {
            cand.wFormatTag = kTagPcm;
            cand.wBitsPerSample = 32;
          }
        } else if (cand.wFormatTag == kTagPcm || cand.wFormatTag == kTagInt24) {
          switch (cand.wBitsPerSample) {
            case 32: cand.wBitsPerSample = 24; break;
            case 24: cand.wBitsPerSample = 16; break;
            case 16: cand.wBitsPerSample = 8; break;
            case 8: cand.wFormatTag = kTagInt32; cand.wBitsPerSample = 32; break;
            default: break;
          }
        } else if (cand.wFormatTag == kTagInt32) {
          // A request that itself has tag 0xFE00 goes on to 32-bit PCM and down to 8 bits, then
          // returns to 0xFE00. There it equals the request, and the search ends without trying
          // channels or rates.
          if (req.wFormatTag == kTagInt32) {
            cand.wFormatTag = kTagPcm;
          } else {
            cand = req;
            // The marks are 0, 1, 4 or 5 at this point, so this gives 10, 11, 14 or 15 for the
            // switch at the top of the next round. The candidate is the refused request again and
            // must not be offered, hence the flag.
            marks |= 10;
            offerNothing = true;
          }
        }
        break;
      // Steps down a fixed ladder of rates, with the requested sample type and channel count.
      // 32000 Hz is the exception that first goes up, to 44100, and then follows the ladder down.
      case kRate:
        marks |= 4;
        switch (cand.nSamplesPerSec) {
          case 96000: cand.nSamplesPerSec = 48000; break;
          case 48000: cand.nSamplesPerSec = 44100; break;
          case 44100: cand.nSamplesPerSec = 22050; break;
          case 32000: cand.nSamplesPerSec = 44100; break;
          case 22050: cand.nSamplesPerSec = 11025; break;
          case 11025: cand.nSamplesPerSec = 8000; break;
          // The ladder ends here. The candidate returns to the request and the sample types take
          // over, while the mark 4 stays set so that the rates are not walked a second time.
          case 8000:
            cand = req;
            strategy = kSampleType;
            offerNothing = true;
            break;
          default: break;
        }
        break;
    }
    if (last) return S_FALSE;
    // A step changes only single fields, so block align and bytes per second are worked out afresh
    // before the candidate is offered.
    cand = PlainFormat(cand.wFormatTag, cand.nChannels, cand.nSamplesPerSec, cand.wBitsPerSample);
  }
}

// Gives the buffer size that holds the converted content of a buffer of the given size. 17640
// bytes of 16-bit stereo at 44100 Hz are 4410 frames; at 48000 Hz they become 4800 frames or 19200
// bytes. For a lower rate the frame count is kept, which leaves room to spare. Missing formats, a
// zero block align or an empty size give 0, and ReplaceAllocator makes no allocator for that.
LONG ConvertedBufferSize(LONG size, const WAVEFORMATEX* from, const WAVEFORMATEX* to) {
  if (!from || !to || !from->nBlockAlign || size <= 0) return 0;
  uint64_t frames = uint64_t(size) / from->nBlockAlign;
  // A step to a higher rate makes more frames of the same stretch of time.
  if (from->nSamplesPerSec && to->nSamplesPerSec > from->nSamplesPerSec)
    frames = (frames * to->nSamplesPerSec + from->nSamplesPerSec - 1) / from->nSamplesPerSec;
  const uint64_t bytes = frames * to->nBlockAlign;
  // A size above the limit is cut to whole frames of the target format, so that no buffer ends
  // inside a frame.
  return bytes > QKSAMPLEPOOL_MAXBUFFER ? LONG(QKSAMPLEPOOL_MAXBUFFER / to->nBlockAlign * to->nBlockAlign)
                                        : LONG(bytes);
}

}  // namespace qkgraph

// ---- CAMProxy ----------------------------------------------------------------------------------------
CAMProxy::CAMProxy(CQKFilterGraph* owner, PIN_DIRECTION direction) : direction_(direction), owner_(owner) {}

CAMProxy::~CAMProxy() {
  delete[] scratch_;
  Free(sectionFormat_);
  Free(convertedFormat_);
  Free(candidateFormat_);
  Free(downstreamFormat_);
  DropRefOf(connectedPin_);
  DropAllocator();
}

HRESULT CAMProxy::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  // The object has several interface bases with different addresses. IUnknown is answered through
  // the IBaseFilter base each time, as COM requires one stable identity pointer per object.
  if (riid == IID_IUnknown || riid == IID_IBaseFilter || riid == IID_IMediaFilter) {
    *out = static_cast<IBaseFilter*>(this);
  } else if (riid == IID_IPin) {
    *out = static_cast<IPin*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CAMProxy::AddRef() { return ++refs_; }

ULONG CAMProxy::Release() {
  // The count is returned from a local, because the members are gone once the object has deleted
  // itself.
  ULONG left = 0;
  if (qkgraph::DropRef(refs_, &left)) delete this;
  return left;
}

HRESULT CAMProxy::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = GUID_NULL;
  return S_OK;
}

// The base proxy has no run state, clock or graph membership of its own. Blocks move through
// Deliver, Receive and PassAround, so these filter calls are answered with E_NOTIMPL.
HRESULT CAMProxy::Stop() { return E_NOTIMPL; }
HRESULT CAMProxy::Pause() { return E_NOTIMPL; }
HRESULT CAMProxy::Run(REFERENCE_TIME) { return E_NOTIMPL; }
HRESULT CAMProxy::GetState(DWORD, FILTER_STATE*) { return E_NOTIMPL; }
HRESULT CAMProxy::SetSyncSource(IReferenceClock*) { return E_NOTIMPL; }
HRESULT CAMProxy::GetSyncSource(IReferenceClock**) { return E_NOTIMPL; }
HRESULT CAMProxy::EnumPins(IEnumPins**) { return E_NOTIMPL; }
HRESULT CAMProxy::FindPin(LPCWSTR, IPin**) { return E_NOTIMPL; }
HRESULT CAMProxy::QueryFilterInfo(FILTER_INFO*) { return E_NOTIMPL; }
HRESULT CAMProxy::JoinFilterGraph(IFilterGraph*, LPCWSTR) { return E_NOTIMPL; }
HRESULT CAMProxy::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

// Defaults for the pin half of the object; CSourceProxy and CRenderProxy override the calls they
// take part in.
HRESULT CAMProxy::Connect(IPin*, const AM_MEDIA_TYPE*) { return E_NOTIMPL; }
HRESULT CAMProxy::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) { return E_NOTIMPL; }
HRESULT CAMProxy::Disconnect() { return S_OK; }

HRESULT CAMProxy::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = nullptr;
  return VFW_E_NOT_CONNECTED;
}

HRESULT CAMProxy::ConnectionMediaType(AM_MEDIA_TYPE*) { return E_NOTIMPL; }
HRESULT CAMProxy::QueryPinInfo(PIN_INFO*) { return E_NOTIMPL; }

HRESULT CAMProxy::QueryDirection(PIN_DIRECTION* direction) {
  if (!direction) return E_POINTER;
  *direction = direction_;
  return S_OK;
}

HRESULT CAMProxy::QueryId(LPWSTR*) { return E_NOTIMPL; }
// Accepts everything by default; CRenderProxy narrows this to its reference format.
HRESULT CAMProxy::QueryAccept(const AM_MEDIA_TYPE*) { return S_OK; }
HRESULT CAMProxy::EnumMediaTypes(IEnumMediaTypes**) { return E_NOTIMPL; }
HRESULT CAMProxy::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }
HRESULT CAMProxy::EndOfStream() { return E_NOTIMPL; }
HRESULT CAMProxy::BeginFlush() { return E_NOTIMPL; }
HRESULT CAMProxy::EndFlush() { return E_NOTIMPL; }
HRESULT CAMProxy::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return E_NOTIMPL; }

// Starts the proxy afresh on a section format: the conversion and downstream formats of an earlier
// connection are dropped. The copy is made before anything changes, so running out of memory
// leaves the old state whole. A null type clears the format.
HRESULT CAMProxy::SetFormat(const AM_MEDIA_TYPE* type, CQKMemAllocator* allocator) {
  AM_MEDIA_TYPE* copy = nullptr;
  if (type && !(copy = qkgraph::CopyMediaType(type))) return E_OUTOFMEMORY;
  Replace(sectionFormat_, copy);
  Free(convertedFormat_);
  Free(downstreamFormat_);
  converting_ = 0;
  // The new reference is taken before the old one is dropped, since both may be the same
  // allocator.
  if (allocator) allocator->AddRef();
  DropAllocator();
  allocator_ = allocator;
  if (allocator_) allocator_->QueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&allocatorInterface_));
  return S_OK;
}

HRESULT CAMProxy::SetBypass(DWORD on) {
  bypass_ = on;
  return S_OK;
}

// The allocator is held through two separately counted pointers, the class and its IMemAllocator
// interface, and both are given back here.
void CAMProxy::DropAllocator() {
  DropRefOf(allocatorInterface_);
  DropRefOf(allocator_);
}

// Puts an allocator from the chain's pool in place of the present one, which is dropped even if no
// new one can be made. Without one ConvertBlock returns null, so converted blocks are lost.
// Callers must read the old allocator's properties before this call.
bool CAMProxy::ReplaceAllocator(const ALLOCATOR_PROPERTIES& props) {
  CQKSamplePool* pool = owner_ && owner_->OwnerChain() ? owner_->OwnerChain()->Pool() : nullptr;
  CQKMemAllocator* made = pool && props.cbBuffer > 0 ? pool->CreateAllocator(0, props) : nullptr;
  DropAllocator();
  if (!made) return false;
  // The reference that came with the new allocator is kept here without another AddRef.
  allocator_ = made;
  made->QueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&allocatorInterface_));
  return true;
}

// ---- block flow -----------------------------------------------------------------------------------------
LONGLONG CAMProxy::BlockDuration(IMediaSample* block, const AM_MEDIA_TYPE* format) {
  const WAVEFORMATEX* f = qkgraph::WaveFormatOf(format);
  if (!block || !f || !f->nSamplesPerSec || !f->nBlockAlign) return 0;
  const LONG length = block->GetActualDataLength();
  // An incomplete frame at the end of the block does not count.
  const LONGLONG frames = length > 0 ? length / f->nBlockAlign : 0;
  // The result is in units of 100 ns, rounded to the nearest: 4410 frames at 44100 Hz give
  // 1000000.
  return LONGLONG(double(frames) / f->nSamplesPerSec * 1e7 + 0.5);
}

// Each block starts where the last one ended, so the proxy's clock follows the amount of data it
// passed and not the time stamps the blocks carry. The format must be the one the block's data is
// really in, or the clock runs at the wrong speed.
void CAMProxy::Advance(IMediaSample* block, const AM_MEDIA_TYPE* format) {
  blockStart_ = blockEnd_;
  blockEnd_ = blockStart_ + BlockDuration(block, format);
}

// The buffer only grows and is kept for later blocks. A larger request may move it, so pointers
// from earlier calls must be taken again. On failure the old buffer and its content stay as they
// were.
BYTE* CAMProxy::Scratch(size_t bytes) {
  if (bytes <= scratchSize_) return scratch_;
  BYTE* grown = new (std::nothrow) BYTE[bytes];
  if (!grown) return nullptr;
  // What is staged there already (resampled frames awaiting their channel change) moves along.
  if (scratchSize_) std::memcpy(grown, scratch_, scratchSize_);
  delete[] scratch_;
  scratch_ = grown;
  scratchSize_ = bytes;
  return scratch_;
}

// Returns a block in the target format with one reference for the caller, or null when the
// conversion cannot be done. Without a target the same block comes back with an added reference,
// so the caller releases the result in both cases. A null source format means the section format.
// The steps are rate first, then channels and sample type.
IMediaSample* CAMProxy::ConvertBlock(IMediaSample* block, const AM_MEDIA_TYPE* from, const AM_MEDIA_TYPE* to) {
  if (!block) return nullptr;
  if (!to) {
    block->AddRef();
    return block;
  }
  if (!from) from = sectionFormat_;
  const WAVEFORMATEX* pf = qkgraph::WaveFormatOf(from);
  const WAVEFORMATEX* pt = qkgraph::WaveFormatOf(to);
  if (!pf || !pt || !pf->nBlockAlign || !pt->nBlockAlign || !pf->nChannels || !pt->nChannels ||
      !allocatorInterface_)
    return nullptr;
  // Whole records: an extensible format's sub-format decides its sample type.
  const WAVEFORMATEXTENSIBLE src = RecordOf(*pf, from->cbFormat);
  const WAVEFORMATEXTENSIBLE dst = RecordOf(*pt, to->cbFormat);

  IMediaSample* out = nullptr;
  if (FAILED(allocatorInterface_->GetBuffer(&out, nullptr, nullptr, 0)) || !out) return nullptr;
  BYTE* in = nullptr;
  BYTE* outData = nullptr;
  block->GetPointer(&in);
  out->GetPointer(&outData);
  const LONG length = block->GetActualDataLength();
  // Missing data or a negative length counts as zero frames, which still gives an output block,
  // only an empty one.
  LONG frames = in && length > 0 ? length / src.Format.nBlockAlign : 0;
  // Never more frames than the new buffer holds in the target format.
  const LONG room = out->GetSize() / dst.Format.nBlockAlign;
  bool ok = outData != nullptr;

  // The stage pointer names the data the next step reads: the input block itself, or the scratch
  // buffer once the rate was changed.
  const BYTE* stage = in;
  WAVEFORMATEXTENSIBLE stageFormat = src;
  if (ok && frames > 0 && src.Format.nSamplesPerSec != dst.Format.nSamplesPerSec) {
    const LONGLONG d = BlockDuration(block, from);
    // The frame count at the new rate comes from the block's duration: 4410 frames at 44100 Hz
    // last 1000000 units, which is 4800 frames at 48000 Hz. It is capped at what the output buffer
    // holds.
    LONG resampled = LONG(std::min<double>(double(d) * 1e-7 * dst.Format.nSamplesPerSec + 0.5, double(room)));
    if (resampled > 0) {
      // Resampling keeps the source's channels and sample type, hence the source's block align for
      // the size.
      BYTE* buf = Scratch(size_t(resampled) * src.Format.nBlockAlign);
      ok = buf && QkAudio_Resample(&src.Format, buf, resampled, in, frames) == S_OK;
      stage = buf;
    }
    frames = resampled;
    stageFormat.Format.nSamplesPerSec = dst.Format.nSamplesPerSec;
    stageFormat.Format.nAvgBytesPerSec = stageFormat.Format.nBlockAlign * dst.Format.nSamplesPerSec;
  }
  // Caps the count for blocks that kept their rate as well, which have not been compared with the
  // buffer yet.
  frames = std::min(frames, room);
  if (ok && frames > 0) {
    // Resampled frames lie at the front of the scratch buffer, and the middle result of the
    // channel step goes right after them. With 4800 frames of 16-bit stereo it starts at byte
    // 19200. If nothing was resampled it starts at 0.
    const size_t resampleBytes = stage == in ? 0 : size_t(frames) * src.Format.nBlockAlign;
    if (stageFormat.Format.nChannels == dst.Format.nChannels) {
      ok = QkAudio_Copy(&dst.Format, outData, &stageFormat.Format, stage, frames, 1.0f) == S_OK;
    } else if (stageFormat.Format.nChannels > dst.Format.nChannels) {
      // Fewer channels first, in the source's sample type, then the sample type.
      const WAVEFORMATEXTENSIBLE mixed = WithChannels(stageFormat, dst.Format.nChannels);
      BYTE* mid = Scratch(resampleBytes + size_t(frames) * mixed.Format.nBlockAlign);
      if (mid && stage != in) stage = mid;  // the scratch may have moved
      ok = mid &&
           QkAudio_ChannelChange(mid + resampleBytes, dst.Format.nChannels, stage, &stageFormat.Format, frames) ==
               S_OK &&
           QkAudio_Copy(&dst.Format, outData, &mixed.Format, mid + resampleBytes, frames, 1.0f) == S_OK;
    } else {
      // The sample type first, then more channels.
      const WAVEFORMATEXTENSIBLE typed = WithTypeOf(stageFormat, dst);
      BYTE* mid = Scratch(resampleBytes + size_t(frames) * typed.Format.nBlockAlign);
      // As above, growing the scratch buffer may have moved the resampled frames, so the source
      // pointer is taken again.
      if (mid && stage != in) stage = mid;
      ok = mid && QkAudio_Copy(&typed.Format, mid + resampleBytes, &stageFormat.Format, stage, frames, 1.0f) == S_OK &&
           QkAudio_ChannelChange(outData, dst.Format.nChannels, mid + resampleBytes, &typed.Format, frames) == S_OK;
    }
  }
  // The fetched buffer must be released on failure, or it would never return to its allocator.
  if (!ok) {
    out->Release();
    return nullptr;
  }
  out->SetActualDataLength(LONG(dst.Format.nBlockAlign) * std::max<LONG>(frames, 0));
  REFERENCE_TIME t0 = 0, t1 = 0;
  const HRESULT timed = block->GetTime(&t0, &t1);
  // The source block's time is handed on only if it has one; GetTime fails for a block without a
  // time.
  if (SUCCEEDED(timed)) out->SetTime(&t0, &t1);
  if (block->IsDiscontinuity() == S_OK) out->SetDiscontinuity(TRUE);
  IQKMediaSample* own = nullptr;
  if (out->QueryInterface(IID_IQKMediaSample, reinterpret_cast<void**>(&own)) == S_OK) {
    own->SetFormat(&dst.Format);
    own->Release();
  }
  return out;
}

HRESULT CAMProxy::EnumOne(const AM_MEDIA_TYPE* type, IEnumMediaTypes** types) {
  if (!types) return E_POINTER;
  *types = nullptr;
  AM_MEDIA_TYPE* copy = qkgraph::CopyMediaType(type);
  // A null copy has two causes that the caller must be able to tell apart: there was no format to
  // begin with, or there was no memory.
  if (!copy) return type ? E_OUTOFMEMORY : VFW_E_NOT_CONNECTED;
  CQKEnumMediaTypes* e = CQKEnumMediaTypes::Create(&copy, 1);
  if (!e) return E_OUTOFMEMORY;
  const HRESULT hr = e->QueryInterface(IID_IEnumMediaTypes, reinterpret_cast<void**>(types));
  if (FAILED(hr)) e->Release();
  return hr;
}

// ---- CSourceProxy ---------------------------------------------------------------------------------------
CSourceProxy* CSourceProxy::Create(CQKFilterGraph* owner, CRenderProxy* partner) {
  auto* p = new (std::nothrow) CSourceProxy(owner);
  if (!p) return nullptr;
  // This first reference belongs to the caller of Create.
  p->refs_ = 1;
  lstrcpynW(p->name_, u"Source Proxy", 128);
  if (partner) {
    // The source proxy counts a reference on its render proxy, while the pointer back is a plain
    // one. Two counted pointers would keep both objects alive for good.
    partner->AddRef();
    partner->partner_ = p;
  }
  p->partner_ = partner;
  return p;
}

CSourceProxy::~CSourceProxy() {
  DropRefOf(plugInInput_);
  if (partner_) {
    // The back pointer is cleared only while it still names this object, since another source
    // proxy may have been created on the same partner since.
    if (partner_->partner_ == this) partner_->partner_ = nullptr;
    partner_->Release();
  }
}

HRESULT CSourceProxy::SetFormat(const AM_MEDIA_TYPE* type, CQKMemAllocator* allocator) {
  if (!partner_) return S_FALSE;
  return CAMProxy::SetFormat(type, allocator);
}

HRESULT CSourceProxy::SetBypass(DWORD on) {
  CQKGraph* chain = owner_ ? owner_->OwnerChain() : nullptr;
  // Only a real change is announced, and any two values other than zero count as the same state.
  if (chain && (on != 0) != (bypass_ != 0)) chain->Notify(QKGRAPH_NOTIFY_BYPASS);
  bypass_ = on;
  // The render proxy needs the state too, because its Receive drops the plug-in's output while it
  // is set.
  if (partner_) partner_->SetBypass(on);
  DWORD all = 0;
  // Taking one section out of bypass also ends the chain-wide bypass if that is on.
  if (chain && !on && chain->GetProperty(QKGRAPH_PROP_BYPASSALL, &all) == S_OK && all) chain->SetBypassAll(0);
  return S_OK;
}

// Takes one block for this section: converts it to the plug-in's format if needed, moves the clock
// on, then leads it around the plug-in, into it, or both. The caller keeps its own reference. The
// answers of the plug-in are not passed back, so the result is S_OK in each case.
HRESULT CSourceProxy::Deliver(IMediaSample* block) {
  if (!block) return S_OK;
  CQKGraph* chain = owner_ ? owner_->OwnerChain() : nullptr;
  const DWORD sectionId = owner_ ? owner_->SectionId() : 0;
  IMediaParams* params = owner_ ? owner_->Params() : nullptr;
  IMediaParamInfo* paramInfo = owner_ ? owner_->ParamInfo() : nullptr;
  IMediaSample* work = nullptr;
  if (converting_) {
    work = ConvertBlock(block, nullptr, convertedFormat_);
    if (!work) return S_OK;  // no buffer free, or no conversion: the block is lost
  } else {
    work = block;
    work->AddRef();
    IQKMediaSample* own = nullptr;
    if (work->QueryInterface(IID_IQKMediaSample, reinterpret_cast<void**>(&own)) == S_OK) {
      own->SetFormat(qkgraph::WaveFormatOf(sectionFormat_));
      own->Release();
    }
  }
  // The converted format counts here even when no conversion was done. After LinkTo the render
  // proxy before this one may already deliver in it, and converting_ is then 0 while
  // convertedFormat_ stays set.
  Advance(work, convertedFormat_ ? convertedFormat_ : sectionFormat_);
  const LONGLONG duration = blockEnd_ - blockStart_;

  DWORD wasBypassed = 0;
  if (bypass_) {
    // This mark stays set after the bypass is switched off, until the next block arrives here.
    // Until then the render proxy goes on dropping what the plug-in still sends from the bypassed
    // time.
    leavingBypass_ = 1;
    if (partner_) partner_->PassAround(work);
    // In mode 1 the plug-in does not see the block at all. In other modes the block goes on to the
    // plug-in below, and the render proxy discards what comes out.
    if (bypassMode_ == 1) {
      if (chain) chain->RaiseStateEvent(11, sectionId, params, paramInfo, blockStart_, duration, 0);
      if (owner_) {
        owner_->NotifyBypassedBlock(blockStart_, duration, work->IsDiscontinuity() == S_OK);
        owner_->NotifyBypassFlush();
        owner_->EnterBypass();
      }
      work->Release();
      return S_OK;
    }
  } else {
    wasBypassed = leavingBypass_;
    // Must be cleared before the plug-in gets the block: the render proxy checks this mark in
    // Receive, often within that same call, and would drop the first good output.
    leavingBypass_ = 0;
  }

  if (plugInInput_) {
    DWORD discontinuity = work->IsDiscontinuity() == S_OK;
    if (wasBypassed && !discontinuity) {
      // The plug-in starts afresh; downstream the stream goes on without a break.
      work->SetDiscontinuity(TRUE);
      discontinuity = 1;
      if (partner_) partner_->clearNextDiscontinuity_ = 1;
    }
    REFERENCE_TIME t0 = blockStart_, t1 = blockEnd_;
    // The plug-in sees the proxy's continuous clock in place of the time the block arrived with.
    work->SetTime(&t0, &t1);
    if (chain) chain->RaiseStateEvent(discontinuity ? 7 : 6, sectionId, params, paramInfo, blockStart_, duration, 0);
    if (owner_) {
      owner_->LeaveBypass();
      owner_->NotifyProcessedBlock(blockStart_, duration, discontinuity || (wasBypassed && bypassMode_ == 1));
    }
    IQKMediaSample* own = nullptr;
    IMediaSample** subs = nullptr;
    DWORD count = 0;
    if (work->QueryInterface(IID_IQKMediaSample, reinterpret_cast<void**>(&own)) == S_OK) {
      // A block may be split into sub-samples, which are then sent instead of it. If the call does
      // not answer S_OK the count is reset, and the whole block is sent.
      if (own->GetSubSamples(&subs, &count) != S_OK) count = 0;
      own->Release();
    }
    if (count == 1) {
      plugInInput_->Receive(subs[0]);
    } else if (count > 1) {
      LONG processed = 0;
      plugInInput_->ReceiveMultiple(subs, LONG(count), &processed);
    } else {
      plugInInput_->Receive(work);
    }
    // The references to the sub-samples that came with the list are given back once the plug-in
    // has returned.
    for (DWORD i = 0; i < count; ++i) subs[i]->Release();
  }
  work->Release();
  return S_OK;
}

void CSourceProxy::DropConnection() {
  DropRefOf(connectedPin_);
  DropRefOf(plugInInput_);
}

// Connects to the plug-in's input pin. The order matters: the interfaces are fetched, then
// Negotiate settles the format, since ReceiveConnection is told the result, and only then are the
// allocator and the partner's formats set. connected_ is set last, after every step has succeeded.
HRESULT CSourceProxy::Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) {
  if (!receivePin) return E_POINTER;
  if (connectedPin_ || connected_) return VFW_E_ALREADY_CONNECTED;
  DropRefOf(plugInInput_);
  HRESULT hr = receivePin->QueryInterface(IID_IPin, reinterpret_cast<void**>(&connectedPin_));
  if (SUCCEEDED(hr)) hr = receivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&plugInInput_));
  if (SUCCEEDED(hr)) hr = Negotiate(type);
  if (SUCCEEDED(hr)) {
    // The count is compared before and after the call to see whether the plug-in kept a reference
    // to this pin.
    const ULONG before = refs_.load();
    hr = connectedPin_->ReceiveConnection(static_cast<IPin*>(this), convertedFormat_ ? convertedFormat_ : sectionFormat_);
    // The connection itself holds a reference when the plug-in took none.
    if (SUCCEEDED(hr) && refs_.load() <= before) AddRef();
  }
  if (SUCCEEDED(hr)) {
    ALLOCATOR_PROPERTIES wanted{};
    // Only a plug-in that does not answer S_OK is given the allocator at this point;
    // NotifyPlugInAllocator can hand it over at another time. The requirements themselves are not
    // used.
    if (plugInInput_->GetAllocatorRequirements(&wanted) != S_OK) {
      hr = plugInInput_->NotifyAllocator(allocatorInterface_, FALSE);
    }
  }
  if (SUCCEEDED(hr) && convertedFormat_ && partner_) {
    // The plug-in delivers in the converted format; its output goes back to the chain format.
    AM_MEDIA_TYPE* delivered = qkgraph::CopyMediaType(convertedFormat_);
    if (!delivered) {
      hr = E_OUTOFMEMORY;
    } else {
      // Shifts the partner's formats by one: its former section format becomes the target of its
      // conversion. If the chain runs in 32-bit float and the plug-in took 16-bit PCM, the partner
      // now expects 16-bit PCM from the plug-in and turns it back into float. The old pointer has
      // moved to the other field, so the next line may overwrite it without freeing.
      Replace(partner_->convertedFormat_, partner_->sectionFormat_);
      partner_->sectionFormat_ = delivered;
      partner_->converting_ = 1;
    }
  }
  if (FAILED(hr)) {
    DropConnection();
    return hr;
  }
  connected_ = 1;
  return hr;
}

// Settles the format for the plug-in's input. S_OK for the given type leaves all as it is;
// otherwise a format found by the search becomes convertedFormat_, and Deliver converts each block
// to it. Requests with more than two channels are not searched.
HRESULT CSourceProxy::Negotiate(const AM_MEDIA_TYPE* type) {
  if (!connectedPin_) return S_FALSE;
  if (connectedPin_->QueryAccept(type) == S_OK) return S_OK;
  const WAVEFORMATEX* requested = qkgraph::WaveFormatOf(type);
  WAVEFORMATEX found{};
  if (requested && requested->nChannels <= 2) {
    PinOffer offer{connectedPin_, nullptr};
    if (qkgraph::SearchFormat(requested, &PinOffer::Proc, &offer, &found, nullptr) == S_OK) {
      AM_MEDIA_TYPE* converted = qkgraph::CreateWaveMediaType(&found);
      if (!converted) return E_OUTOFMEMORY;
      Replace(convertedFormat_, converted);
      ALLOCATOR_PROPERTIES props{};
      // Read before ReplaceAllocator drops this allocator. The buffer count is kept and only the
      // size changes: 17640 bytes of 16-bit stereo become 8820 bytes for 8 bits.
      if (allocator_) allocator_->GetProperties(&props);
      ALLOCATOR_PROPERTIES made{props.cBuffers, qkgraph::ConvertedBufferSize(props.cbBuffer, requested, &found),
                                found.nBlockAlign, 0};
      ReplaceAllocator(made);
      converting_ = 1;
      return S_OK;
    }
  }
  QkErrorHandler_DetailsAddString(DWORD(QK_E_PLUGINMEDIATYPE), u"%s", kNoConnection);
  return QK_E_PLUGINMEDIATYPE;
}

HRESULT CSourceProxy::Disconnect() {
  if (!connectedPin_) return S_FALSE;
  IPin* peer = nullptr;
  // The plug-in's pin is asked to disconnect only if it still reports a peer. The peer comes with
  // its own reference, which has to be released here.
  if (connectedPin_->ConnectedTo(&peer) == S_OK && peer) {
    connectedPin_->Disconnect();
    peer->Release();
  }
  DropRefOf(connectedPin_);
  // Only the interface pointer goes; allocator_ stays until the next SetFormat, ReplaceAllocator
  // or the destructor. Until the interface is set again, ConvertBlock returns null.
  DropRefOf(allocatorInterface_);
  DropRefOf(plugInInput_);
  connected_ = 0;
  return S_OK;
}

HRESULT CSourceProxy::EnumMediaTypes(IEnumMediaTypes** types) {
  // Reports the format the plug-in really gets, not that of the section.
  return EnumOne(convertedFormat_ ? convertedFormat_ : sectionFormat_, types);
}

HRESULT CSourceProxy::EndOfStream() {
  if (!connectedPin_) return E_UNEXPECTED;
  return connectedPin_->EndOfStream();
}

HRESULT CSourceProxy::NotifyPlugInAllocator() {
  if (!plugInInput_ || !allocatorInterface_) return E_UNEXPECTED;
  // FALSE means that the buffers are not read-only, so the plug-in may work in place.
  return plugInInput_->NotifyAllocator(allocatorInterface_, FALSE);
}

// ---- CRenderProxy ---------------------------------------------------------------------------------------
CRenderProxy* CRenderProxy::Create(CQKFilterGraph* owner) {
  auto* p = new (std::nothrow) CRenderProxy(owner);
  if (p) p->refs_ = 1;
  return p;
}

// partner_ and nextSource_ are plain pointers without a reference, so they are not released here.
CRenderProxy::~CRenderProxy() {
  DropRefOf(plugInOutput_);
  Free(earlierFormat_);
  DropRefOf(savedAllocator_);
}

HRESULT CRenderProxy::QueryInterface(REFIID riid, void** out) {
  if (out && riid == IID_IMemInputPin) {
    *out = static_cast<IMemInputPin*>(this);
    AddRef();
    return S_OK;
  }
  return CAMProxy::QueryInterface(riid, out);
}

HRESULT CRenderProxy::SetFormat(const AM_MEDIA_TYPE* type, CQKMemAllocator* allocator) {
  Free(earlierFormat_);
  return CAMProxy::SetFormat(type, allocator);
}

// The peer is stored before the call, so that ConnectedTo already answers while the other pin
// accepts the connection, and it is dropped again if that pin refuses.
HRESULT CRenderProxy::Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) {
  if (!receivePin) return E_POINTER;
  if (connectedPin_ || connected_) return VFW_E_ALREADY_CONNECTED;
  receivePin->AddRef();
  connectedPin_ = receivePin;
  const HRESULT hr = receivePin->ReceiveConnection(static_cast<IPin*>(this), type);
  if (FAILED(hr)) DropRefOf(connectedPin_);
  return hr;
}

// Called back by the plug-in's output pin during the Connect call in ConnectOutput. The offered
// type is not looked at, as ConnectOutput has settled the format by then.
HRESULT CRenderProxy::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE*) {
  if (!connector) return E_POINTER;
  if (connectedPin_ || connected_) return VFW_E_ALREADY_CONNECTED;
  connector->AddRef();
  connectedPin_ = connector;
  connected_ = 1;
  return S_OK;
}

HRESULT CRenderProxy::Disconnect() {
  if (!connectedPin_) return S_FALSE;
  DropRefOf(connectedPin_);
  DropRefOf(allocatorInterface_);
  connected_ = 0;
  return S_OK;
}

HRESULT CRenderProxy::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = connectedPin_;
  if (!connectedPin_) return VFW_E_NOT_CONNECTED;
  connectedPin_->AddRef();
  return S_OK;
}

// The caller's structure must be initialized: a format block already in it is used again if it is
// large enough, and otherwise freed and replaced. Running out of memory is reported as
// VFW_E_NOT_CONNECTED too.
HRESULT CRenderProxy::ConnectionMediaType(AM_MEDIA_TYPE* type) {
  if (!type) return E_POINTER;
  if (!connectedPin_) return VFW_E_NOT_CONNECTED;
  // The reference format is never filled: an all-zero wave format is reported.
  AM_MEDIA_TYPE* made = qkgraph::CreateWaveMediaType(&referenceFormat_);
  if (!made) return VFW_E_NOT_CONNECTED;
  if (!type->pbFormat || type->cbFormat < made->cbFormat) {
    BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(made->cbFormat));
    if (!block) {
      qkgraph::DeleteMediaType(made);
      return VFW_E_NOT_CONNECTED;
    }
    if (type->pbFormat) CoTaskMemFree(type->pbFormat);
    type->pbFormat = block;
  }
  // The caller's block pointer is kept aside, because copying the whole structure overwrites it
  // with the pointer of the temporary type, whose block is freed just below.
  BYTE* block = type->pbFormat;
  std::memcpy(block, made->pbFormat, made->cbFormat);
  *type = *made;
  type->pbFormat = block;
  qkgraph::DeleteMediaType(made);
  return S_OK;
}

HRESULT CRenderProxy::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  std::memset(info, 0, sizeof *info);
  info->pFilter = nullptr;
  info->dir = PINDIR_INPUT;
  lstrcpynW(info->achName, u"Input", MAX_PIN_NAME);
  return S_OK;
}

HRESULT CRenderProxy::QueryId(LPWSTR* id) {
  if (!id) return E_POINTER;
  *id = static_cast<LPWSTR>(CoTaskMemAlloc(2 * sizeof(WCHAR)));
  if (!*id) return E_OUTOFMEMORY;
  (*id)[0] = u'0';
  (*id)[1] = 0;
  return S_OK;
}

HRESULT CRenderProxy::QueryAccept(const AM_MEDIA_TYPE* type) {
  if (!type) return S_OK;
  // The size must be exactly that of the plain record, so an extensible format is refused here
  // whatever it contains.
  if (type->majortype != MEDIATYPE_Audio || type->formattype != FORMAT_WaveFormatEx ||
      type->cbFormat != sizeof(WAVEFORMATEX) || !type->pbFormat)
    return VFW_E_TYPE_NOT_ACCEPTED;
  const auto* f = reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat);
  if (f->wFormatTag != referenceFormat_.wFormatTag || f->nSamplesPerSec != referenceFormat_.nSamplesPerSec ||
      f->cbSize != referenceFormat_.cbSize || (channelCheck_ && f->nChannels != referenceFormat_.nChannels))
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CRenderProxy::EnumMediaTypes(IEnumMediaTypes** types) { return EnumOne(sectionFormat_, types); }

HRESULT CRenderProxy::EndOfStream() {
  // The next source proxy hands the call to its own plug-in; in the last section the call ends
  // here.
  if (nextSource_) nextSource_->EndOfStream();
  return S_OK;
}

HRESULT CRenderProxy::BeginFlush() {
  // While this is set, Receive answers S_FALSE and ReceiveMultiple skips its blocks. The flush is
  // not handed on to the next section.
  flushing_ = 1;
  return S_OK;
}

HRESULT CRenderProxy::EndFlush() {
  flushing_ = 0;
  return S_OK;
}

HRESULT CRenderProxy::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

HRESULT CRenderProxy::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  *allocator = allocatorInterface_;
  if (allocatorInterface_) allocatorInterface_->AddRef();
  return S_OK;
}

// Takes the allocator the plug-in decided on. Only the interface pointer changes: later buffers
// come from the new allocator, while allocator_ still supplies the properties for later size
// calculations. The new reference is taken before the old one is dropped.
HRESULT CRenderProxy::NotifyAllocator(IMemAllocator* allocator, BOOL) {
  if (allocator != allocatorInterface_) {
    if (allocator) allocator->AddRef();
    DropRefOf(allocatorInterface_);
    allocatorInterface_ = allocator;
  }
  return S_OK;
}

HRESULT CRenderProxy::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) {
  if (!allocatorInterface_) return E_UNEXPECTED;
  return allocatorInterface_->GetProperties(props);
}

// The format in which blocks leave this section: the plug-in's own output format without a
// conversion, else the one LinkTo chose for the next section, else the chain format.
const AM_MEDIA_TYPE* CRenderProxy::OutgoingFormat() const {
  if (!converting_) return sectionFormat_;
  return downstreamFormat_ ? downstreamFormat_ : convertedFormat_ ? convertedFormat_ : sectionFormat_;
}

// Sends one block of plug-in output on to the next section, or back to the chain in the last one.
// If the conversion fails, the block is lost and the clock stands still for it.
void CRenderProxy::Forward(IMediaSample* block) {
  // Set by CSourceProxy::Deliver when it marked a block as discontinuous just for the plug-in's
  // restart. The break is hidden from the rest of the chain and the mark is used up.
  if (clearNextDiscontinuity_) {
    block->SetDiscontinuity(FALSE);
    clearNextDiscontinuity_ = 0;
  }
  const AM_MEDIA_TYPE* target = OutgoingFormat();
  IMediaSample* work = nullptr;
  if (converting_) {
    // A null source stands for the section format, which is what the plug-in delivers.
    work = ConvertBlock(block, nullptr, target);
    if (!work) return;
  } else {
    work = block;
    work->AddRef();
  }
  Advance(work, target);
  if (nextSource_) {
    nextSource_->Deliver(work);
  } else if (CQKGraph* chain = owner_ ? owner_->OwnerChain() : nullptr) {
    chain->ReturnSample(work);
  }
  work->Release();
}

HRESULT CRenderProxy::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  if (flushing_) return S_FALSE;
  HRESULT result = S_OK;
  if (connected_) {
    AM_MEDIA_TYPE* type = nullptr;
    const HRESULT hr = sample->GetMediaType(&type);
    // S_FALSE means that the block carries no format change of its own and is no error. Other
    // answers become the result, but the block is still forwarded.
    if (hr != S_FALSE) result = hr;
    if (type) qkgraph::DeleteMediaType(type);
  }
  // Output of a bypassed plug-in never goes on.
  if (bypass_ || leavingBypass_ || (partner_ && partner_->leavingBypass_)) return result;
  Forward(sample);
  return result;
}

HRESULT CRenderProxy::ReceiveMultiple(IMediaSample** samples, LONG count, LONG*) {
  if (count < 1 || !samples) {
    clearNextDiscontinuity_ = 0;
    return S_OK;
  }
  // While the mark is to be cleared, every block of the batch loses it.
  const DWORD clear = clearNextDiscontinuity_;
  for (LONG i = 0; i < count; ++i) {
    // The conditions are checked for each block, since a flush or a bypass may begin while the
    // batch is under way.
    if (!samples[i] || flushing_ || bypass_ || leavingBypass_ || (partner_ && partner_->leavingBypass_)) continue;
    clearNextDiscontinuity_ = clear;
    Forward(samples[i]);
  }
  clearNextDiscontinuity_ = 0;
  return S_OK;
}

// Carries a block past the bypassed plug-in, called by CSourceProxy::Deliver. The data is put into
// a buffer of this proxy even when the format fits, because outside mode 1 the same block also
// goes to the plug-in, and both ways may change it. E_FAIL means that the block did not reach the
// next section.
HRESULT CRenderProxy::PassAround(IMediaSample* block) {
  if (!block) return E_POINTER;
  // The block arrives in what the plug-in takes in; it leaves in what the plug-in's output would
  // have become.
  const AM_MEDIA_TYPE* have = partner_ ? (partner_->convertedFormat_ ? partner_->convertedFormat_
                                                                     : partner_->sectionFormat_)
                                       : sectionFormat_;
  const AM_MEDIA_TYPE* want = OutgoingFormat();
  IMediaSample* work = nullptr;
  // Without a format on either side there is nothing to convert by, so the data goes on unchanged.
  if (!have || !want || SameFormat(have, want)) {
    work = block;
    work->AddRef();
  } else {
    work = ConvertBlock(block, have, want);
    if (!work) return E_FAIL;
  }
  DWORD silence = 0;
  IDeferZeroFill* zero = nullptr;
  if (work->QueryInterface(IID_IDeferZeroFill, reinterpret_cast<void**>(&zero)) == S_OK) {
    // A block may be marked as silent without its bytes being zeroed yet. Such a mark is handed on
    // in place of the data, as the bytes may still hold something else.
    silence = zero->IsSilencePending();
    zero->Release();
  }
  IMediaSample* out = nullptr;
  if (!allocatorInterface_ || FAILED(allocatorInterface_->GetBuffer(&out, nullptr, nullptr, 0)) || !out) {
    work->Release();
    return E_FAIL;
  }
  // Never more than the new buffer takes, and never negative.
  const LONG length = std::min(std::max<LONG>(work->GetActualDataLength(), 0), out->GetSize());
  IDeferZeroFill* outZero = nullptr;
  if (silence && out->QueryInterface(IID_IDeferZeroFill, reinterpret_cast<void**>(&outZero)) == S_OK) {
    outZero->SetSilencePending(1);
    outZero->Release();
  } else {
    BYTE* from = nullptr;
    BYTE* to = nullptr;
    work->GetPointer(&from);
    out->GetPointer(&to);
    if (from && to && length > 0) std::memcpy(to, from, size_t(length));
  }
  out->SetActualDataLength(length);
  // Needs the length set just before, since the duration is worked out from it.
  Advance(out, want);
  // Set in both directions, so that a reused buffer does not keep an old mark.
  out->SetDiscontinuity(work->IsDiscontinuity() == S_OK);
  work->Release();
  if (nextSource_) {
    nextSource_->Deliver(out);
  } else if (CQKGraph* chain = owner_ ? owner_->OwnerChain() : nullptr) {
    chain->ReturnSample(out);
  }
  out->Release();
  return S_OK;
}

HRESULT CRenderProxy::ReceiveCanBlock() { return E_NOTIMPL; }

// Connects the plug-in's output pin to this proxy; 1 on success, else 0. The pin is looked up once
// and kept until DropOutput. The format is settled first, then the pins connect, and the allocator
// is sized last, when both formats are known.
int CRenderProxy::ConnectOutput(AM_MEDIA_TYPE* type, IBaseFilter* plugIn) {
  if (!plugInOutput_ && (!plugIn || FAILED(QkFindPinByDirection(plugIn, PINDIR_OUTPUT, &plugInOutput_)))) return 0;
  CQKGraph* chain = owner_ ? owner_->OwnerChain() : nullptr;
  DWORD separate = 0;
  if (chain) chain->GetProperty(QKGRAPH_PROP_SEPARATEOUT, &separate);
  if (separate) {
    IEnumMediaTypes* e = nullptr;
    if (SUCCEEDED(plugInOutput_->EnumMediaTypes(&e)) && e) {
      AM_MEDIA_TYPE* first = nullptr;
      // With a separate output format, the first type the plug-in lists becomes the section
      // format, and the proxy takes over the returned type.
      if (e->Next(1, &first, nullptr) == S_OK && first) Replace(sectionFormat_, first);
      e->Release();
    }
  }
  // Only a plain S_FALSE starts a search. Any other answer, errors included, goes straight on to
  // Connect, which then decides.
  if (plugInOutput_->QueryAccept(sectionFormat_) == S_FALSE) {
    if (NegotiateOutput(converting_ ? convertedFormat_ : sectionFormat_) != S_OK) return 0;
  }
  if (plugInOutput_->Connect(static_cast<IPin*>(this), sectionFormat_) != S_OK) return 0;
  // Tells the caller which format leaves this section. If the input side does not convert, the
  // plug-in's own format goes on and the conversion is switched off; otherwise the chain format is
  // reported. Only the 18 bytes of the plain record are written.
  if (separate && type && type->pbFormat && type->cbFormat >= sizeof(WAVEFORMATEX)) {
    const AM_MEDIA_TYPE* from = sectionFormat_;
    if (!partner_ || !partner_->convertedFormat_) {
      converting_ = 0;
    } else {
      from = convertedFormat_;
    }
    if (const WAVEFORMATEX* f = qkgraph::WaveFormatOf(from)) std::memcpy(type->pbFormat, f, sizeof(WAVEFORMATEX));
  }
  // The buffers must hold the result of the conversion, so their size is carried over from the
  // plug-in's format to the format that leaves.
  if (converting_) {
    ALLOCATOR_PROPERTIES props{};
    if (allocator_) allocator_->GetProperties(&props);
    const WAVEFORMATEX* from = qkgraph::WaveFormatOf(sectionFormat_);
    const WAVEFORMATEX* to = qkgraph::WaveFormatOf(convertedFormat_);
    if (from && to)
      ReplaceAllocator({props.cBuffers, qkgraph::ConvertedBufferSize(props.cbBuffer, from, to), to->nBlockAlign, 0});
  }
  return 1;
}

// Finds a format for the plug-in's output. S_OK leaves it in sectionFormat_, with the format to
// convert back to in convertedFormat_ if the two differ. On failure the last answer of the pin is
// returned.
HRESULT CRenderProxy::NegotiateOutput(const AM_MEDIA_TYPE* type) {
  if (!plugInOutput_) return S_FALSE;
  // Pointers into the formats move below; work on a copy of the given one.
  const WAVEFORMATEX* given = qkgraph::WaveFormatOf(type);
  const WAVEFORMATEX requested = given ? *given : WAVEFORMATEX{};
  if (converting_ && convertedFormat_) {
    // Undoes the shift made by CSourceProxy::Connect, so that the output is first tried in the
    // chain format even though the input needed another. The order of the three moves keeps each
    // type owned by exactly one field.
    Replace(earlierFormat_, sectionFormat_);
    sectionFormat_ = convertedFormat_;
    convertedFormat_ = nullptr;
    converting_ = 0;
  }
  if (plugInOutput_->QueryAccept(sectionFormat_) == S_OK) {
    converting_ = 0;
    outputReady_ = 1;
    return S_OK;
  }
  if (!given || requested.nChannels > 2) return S_FALSE;
  // The candidate on offer is held in candidateFormat_, so it outlives the QueryAccept call.
  PinOffer offer{plugInOutput_, &candidateFormat_};
  WAVEFORMATEX found{};
  HRESULT last = S_FALSE;
  if (qkgraph::SearchFormat(&requested, &PinOffer::Proc, &offer, &found, &last) != S_OK) return last;
  AM_MEDIA_TYPE* made = qkgraph::CreateWaveMediaType(&found);
  if (!made) return E_OUTOFMEMORY;
  // The chain format moves over to become the conversion target, and the found format takes its
  // place as what the plug-in delivers.
  Replace(convertedFormat_, sectionFormat_);
  sectionFormat_ = made;
  converting_ = 1;
  ALLOCATOR_PROPERTIES props{};
  if (allocator_) allocator_->GetProperties(&props);
  // Sized for the found format while the pins connect; ConnectOutput then sizes the buffers for
  // the way back. From 16 to 8 bits, 17640 bytes become 8820 here and 17640 again there.
  ReplaceAllocator({props.cBuffers, qkgraph::ConvertedBufferSize(props.cbBuffer, &requested, &found),
                    found.nBlockAlign, 0});
  outputReady_ = 1;
  return S_OK;
}

int CRenderProxy::DropOutput() {
  if (plugInOutput_) {
    IPin* peer = nullptr;
    // As in CSourceProxy::Disconnect, the pin is asked to let go only if it reports a peer, whose
    // reference is then released.
    if (plugInOutput_->ConnectedTo(&peer) == S_OK && peer) {
      plugInOutput_->Disconnect();
      peer->Release();
    }
    DropRefOf(plugInOutput_);
  }
  Disconnect();
  return 1;
}

// Joins this section's output to the next section's input so that at most one conversion happens
// between two plug-ins. Null undoes the link: both sides convert for themselves again, and the
// allocator set aside comes back. The next proxy is held without a reference, so it must be
// unlinked before it goes away.
int CRenderProxy::LinkTo(CSourceProxy* next) {
  if (!next) {
    // The next source proxy again converts from the chain format if its plug-in needs that.
    if (nextSource_) nextSource_->converting_ = nextSource_->convertedFormat_ ? 1 : 0;
    if (savedAllocator_) {
      DropAllocator();
      // The reference moves back along with the pointer, so there is no AddRef.
      allocator_ = savedAllocator_;
      savedAllocator_ = nullptr;
      allocator_->QueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&allocatorInterface_));
    }
    Free(downstreamFormat_);
    nextSource_ = nullptr;
    converting_ = convertedFormat_ ? 1 : 0;
    return 1;
  }
  nextSource_ = next;
  if (!next->convertedFormat_) {
    if (SameFormat(sectionFormat_, next->sectionFormat_)) {
      converting_ = 0;
    } else if (convertedFormat_ && SameFormat(convertedFormat_, next->sectionFormat_)) {
      converting_ = 1;
      Replace(downstreamFormat_, qkgraph::CopyMediaType(convertedFormat_));
    }
    return 1;
  }
  if (SameFormat(sectionFormat_, next->convertedFormat_)) {
    // The plug-in already delivers what the next plug-in accepts.
    converting_ = 0;
    next->converting_ = 0;
  } else if (convertedFormat_ && SameFormat(convertedFormat_, next->convertedFormat_)) {
    // This proxy's own conversion already gives what the next plug-in wants, so the next proxy
    // must not convert a second time.
    converting_ = 1;
    Replace(downstreamFormat_, qkgraph::CopyMediaType(convertedFormat_));
    next->converting_ = 0;
  } else {
    // Straight into the next plug-in's format.
    ALLOCATOR_PROPERTIES props{};
    if (allocator_) allocator_->GetProperties(&props);
    // The present buffers are sized for the converted format if there is one, so the new size is
    // worked out from that and not from the plug-in's output format.
    const WAVEFORMATEX* from = qkgraph::WaveFormatOf(convertedFormat_ ? convertedFormat_ : sectionFormat_);
    const WAVEFORMATEX* to = qkgraph::WaveFormatOf(next->convertedFormat_);
    // Only the first allocator is set aside, so linking again without unlinking does not replace
    // it. Clearing allocator_ keeps ReplaceAllocator from releasing it.
    if (convertedFormat_ && !savedAllocator_ && allocator_) {
      savedAllocator_ = allocator_;  // keeps its reference
      allocator_ = nullptr;
    }
    if (from && to)
      ReplaceAllocator({props.cBuffers, qkgraph::ConvertedBufferSize(props.cbBuffer, from, to), to->nBlockAlign, 0});
    converting_ = 1;
    Replace(downstreamFormat_, qkgraph::CopyMediaType(next->convertedFormat_));
    // The next proxy's convertedFormat_ stays set while its conversion is off, so its Deliver
    // still times the blocks in the format they arrive in. If one plug-in delivers 16 bits, the
    // chain runs in float and the next plug-in takes 24 bits, blocks now go from 16 to 24 bits in
    // one step.
    next->converting_ = 0;
  }
  return 1;
}
