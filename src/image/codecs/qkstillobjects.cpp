/*
 * Implements the COM lifetimes, argument checks and stream handling that WIC decoders, encoders
 * and their frames share, leaving format work to virtual functions. An information object makes a
 * decoder or encoder through the function pointers of its codec description; Initialize gives that
 * object a stream, and GetFrame or CreateNewFrame passes the stream on to a frame. Frame decoder
 * getters call LoadFrame first and report what it left in the shared fields, while the encoder
 * setters only store values. Objects start unreferenced, so a method that hands out a new one must
 * take the caller's reference, by AddRef or through QueryInterface.
 */
#include "image/codecs/qkstillobjects.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace qk::still {

// ---- helpers ------------------------------------------------------------------------------------

HRESULT CopyInfoText(const char16_t* text, UINT cch, WCHAR* buffer, UINT* actual) {
  UINT length = 0;
  while (text[length]) ++length;
  if (!buffer) {
    if (!actual) return E_INVALIDARG;
    *actual = length + 1;
    return S_OK;
  }
  // The terminator counts towards n. For a text of 3 characters, cch 10 gives n = 4 and the whole
  // text; cch 2 gives n = 2, one character and the terminator.
  const UINT n = cch < length + 1 ? cch : length + 1;
  // With cch 0 nothing is written, not even a terminator; n - 1 would wrap around, as n is
  // unsigned.
  if (n) {
    // A byte copy serves because char16_t and WCHAR are distinct types of the same 2-byte size on
    // Windows.
    std::memcpy(buffer, text, (n - 1) * sizeof(WCHAR));
    buffer[n - 1] = 0;
  }
  if (actual) *actual = n;
  return S_OK;
}

// Either pointer may be null, but not both. The contexts array is left untouched, so callers must
// go by *actual.
HRESULT NoColorContexts(UINT, IWICColorContext** contexts, UINT* actual) {
  if (!contexts && !actual) return E_INVALIDARG;
  if (actual) *actual = 0;
  return S_OK;
}

// On failure *position keeps its old value. The encoder also uses this call purely to test that
// its stream can seek.
HRESULT StreamPosition(IStream* stream, ULONGLONG* position) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER at{};
  const HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &at);
  if (SUCCEEDED(hr)) *position = at.QuadPart;
  return hr;
}

HRESULT SeekTo(IStream* stream, ULONGLONG position) {
  LARGE_INTEGER to{};
  to.QuadPart = LONGLONG(position);
  return stream->Seek(to, STREAM_SEEK_SET, nullptr);
}

// Resets the pointer and count after releasing, so that a repeated call, or the destructor after
// it, finds an empty list.
void ColorContextList::Clear() {
  for (UINT i = 0; i < count_; ++i)
    if (items_[i]) items_[i]->Release();
  delete[] items_;
  items_ = nullptr;
  count_ = 0;
}

// A count of 0 just empties the list. For other counts the array must not be null, though single
// entries may be; they are stored as null and skipped on release.
HRESULT ColorContextList::Set(UINT count, IWICColorContext** contexts) {
  Clear();
  if (!count) return S_OK;
  items_ = new (std::nothrow) IWICColorContext*[count];
  if (!items_) return E_OUTOFMEMORY;
  for (UINT i = 0; i < count; ++i) {
    items_[i] = contexts[i];
    if (items_[i]) items_[i]->AddRef();
  }
  // The count is set last: until the array exists and is filled, the list still reads as empty,
  // which is also its state when the allocation fails.
  count_ = count;
  return S_OK;
}

// ---- information objects ------------------------------------------------------------------------

namespace {
const char16_t kInfoAuthor[] = u"Quenlo Media Inc.";
const char16_t kInfoVersion[] = u"1.0";

HRESULT PutBool(BOOL* out, BOOL value) {
  if (!out) return E_INVALIDARG;
  *out = value;
  return S_OK;
}

template <class T>
HRESULT PutValue(T* out, const T& value) {
  if (!out) return E_INVALIDARG;
  *out = value;
  return S_OK;
}
}  // namespace

// Base is the one interface that the instantiation implements, so the same body serves the decoder
// and the encoder information object.
template <class Base>
HRESULT StillCodecInfo<Base>::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  if (riid == IID_IUnknown || riid == qk_iid<Base>()) {
    *ppv = static_cast<Base*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

template <class Base>
ULONG StillCodecInfo<Base>::Release() {
  // The new count is kept in a local because refs_ is gone after the delete. A Release without an
  // earlier AddRef would wrap the count from 0 to its maximum and the object would not be deleted.
  const ULONG n = --refs_;
  if (!n) delete this;
  return n;
}

template <class Base>
HRESULT StillCodecInfo<Base>::GetComponentType(WICComponentType* type) {
  // codec_ is a reference, not a copy, so the description must outlive the information object.
  return PutValue(type, codec_.type);
}
template <class Base>
HRESULT StillCodecInfo<Base>::GetCLSID(CLSID* clsid) {
  // The description must supply a non-null clsid, and likewise a container, since both are
  // dereferenced unchecked.
  return PutValue(clsid, *codec_.clsid);
}
template <class Base>
HRESULT StillCodecInfo<Base>::GetSigningStatus(DWORD* status) {
  return PutValue(status, DWORD(0));
}
template <class Base>
HRESULT StillCodecInfo<Base>::GetAuthor(UINT cch, WCHAR* text, UINT* actual) {
  return CopyInfoText(kInfoAuthor, cch, text, actual);
}
template <class Base>
HRESULT StillCodecInfo<Base>::GetVendorGUID(GUID* vendor) {
  return PutValue(vendor, GUID_QkStillCodecVendor);
}
template <class Base>
HRESULT StillCodecInfo<Base>::GetVersion(UINT cch, WCHAR* text, UINT* actual) {
  return CopyInfoText(kInfoVersion, cch, text, actual);
}
template <class Base>
HRESULT StillCodecInfo<Base>::GetSpecVersion(UINT cch, WCHAR* text, UINT* actual) {
  return CopyInfoText(kInfoVersion, cch, text, actual);
}
template <class Base>
HRESULT StillCodecInfo<Base>::GetFriendlyName(UINT cch, WCHAR* text, UINT* actual) {
  return CopyInfoText(codec_.friendlyName, cch, text, actual);
}
template <class Base>
HRESULT StillCodecInfo<Base>::GetContainerFormat(GUID* container) {
  return PutValue(container, *codec_.container);
}
template <class Base>
HRESULT StillCodecInfo<Base>::GetFileExtensions(UINT cch, WCHAR* text, UINT* actual) {
  return CopyInfoText(codec_.fileExtensions, cch, text, actual);
}
// The four DoesSupport answers are constants for all codecs built on this class; a codec that
// differs has to override them.
template <class Base>
HRESULT StillCodecInfo<Base>::DoesSupportAnimation(BOOL* support) {
  return PutBool(support, FALSE);
}
template <class Base>
HRESULT StillCodecInfo<Base>::DoesSupportChromakey(BOOL* support) {
  return PutBool(support, FALSE);
}
template <class Base>
HRESULT StillCodecInfo<Base>::DoesSupportLossless(BOOL* support) {
  return PutBool(support, TRUE);
}
template <class Base>
HRESULT StillCodecInfo<Base>::DoesSupportMultiframe(BOOL* support) {
  return PutBool(support, FALSE);
}

// The member bodies are defined in this source file, so other files can link to them only through
// these instantiations. A further Base needs a line of its own here.
template class StillCodecInfo<IWICBitmapDecoderInfo>;
template class StillCodecInfo<IWICBitmapEncoderInfo>;

// A description without a newDecoder function gives the same E_OUTOFMEMORY as a failed allocation,
// with *decoder set to null.
HRESULT StillDecoderInfo::CreateInstance(IWICBitmapDecoder** decoder) {
  if (!decoder) return E_INVALIDARG;
  *decoder = nullptr;
  StillBitmapDecoder* made = codec_.newDecoder ? codec_.newDecoder() : nullptr;
  if (!made) return E_OUTOFMEMORY;
  // Raises the count from 0 to 1; that reference belongs to the caller.
  made->AddRef();
  *decoder = made;
  return S_OK;
}

HRESULT StillEncoderInfo::CreateInstance(IWICBitmapEncoder** encoder) {
  if (!encoder) return E_INVALIDARG;
  *encoder = nullptr;
  // Mirrors the decoder: a missing newEncoder function and a null result both end in
  // E_OUTOFMEMORY.
  StillBitmapEncoder* made = codec_.newEncoder ? codec_.newEncoder() : nullptr;
  if (!made) return E_OUTOFMEMORY;
  made->AddRef();
  *encoder = made;
  return S_OK;
}

// ---- decoders -----------------------------------------------------------------------------------

StillBitmapDecoder::~StillBitmapDecoder() {
  // Drops only the decoder's own references. A StillFrameDecode holds its stream itself, so a
  // frame that a caller still owns can outlive the decoder.
  if (frame_) frame_->Release();
  if (stream_) stream_->Release();
}

HRESULT StillBitmapDecoder::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  if (riid == IID_IUnknown || riid == IID_IWICBitmapDecoder) {
    *ppv = static_cast<IWICBitmapDecoder*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG StillBitmapDecoder::Release() {
  const ULONG n = --refs_;
  if (!n) delete this;
  return n;
}

// Reads 4 bytes from the current position, which need not be the start of the stream, and then
// seeks back. *capability is cleared before the arguments are checked, so it is 0 on every
// failure.
HRESULT StillBitmapDecoder::QueryCapability(IStream* stream, DWORD* capability) {
  if (capability) *capability = 0;
  if (!stream || !capability) return E_INVALIDARG;
  ULONGLONG start = 0;
  HRESULT hr = StreamPosition(stream, &start);
  if (FAILED(hr)) return hr;
  BYTE magic[4] = {};
  ULONG got = 0;
  hr = stream->Read(magic, 4, &got);
  // A short read is an error, not a mismatch: a stream with 3 bytes left gives E_UNEXPECTED, while
  // 4 wrong bytes give S_FALSE.
  if (SUCCEEDED(hr)) hr = got < 4 ? E_UNEXPECTED : IsMagic(magic) ? S_OK : S_FALSE;
  // Runs after a failed or short read too, so that another decoder can probe the same stream from
  // the same place.
  SeekTo(stream, start);
  // SUCCEEDED would be wrong here, because S_FALSE, the answer for a foreign format, is a success
  // code as well.
  if (hr == S_OK) *capability = WICBitmapDecoderCapabilityCanDecodeAllImages;
  return hr;
}

// The cached frame goes along with the old stream, as it was made for that one. A null stream
// therefore leaves the decoder empty. Nothing is read here, so bad data first shows when a frame
// loads.
HRESULT StillBitmapDecoder::Initialize(IStream* stream, WICDecodeOptions) {
  if (frame_) {
    frame_->Release();
    frame_ = nullptr;
  }
  if (stream_) {
    stream_->Release();
    stream_ = nullptr;
  }
  if (!stream) return E_INVALIDARG;
  stream->AddRef();
  stream_ = stream;
  return S_OK;
}

HRESULT StillBitmapDecoder::GetContainerFormat(GUID* container) {
  if (!container) return E_INVALIDARG;
  *container = Container();
  return S_OK;
}

// NewInfo returns an object with a count of 0; the AddRef makes it the caller's.
HRESULT StillBitmapDecoder::GetDecoderInfo(IWICBitmapDecoderInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = NewInfo();
  if (!*info) return E_OUTOFMEMORY;
  (*info)->AddRef();
  return S_OK;
}

HRESULT StillBitmapDecoder::GetFrameCount(UINT* count) {
  if (!count) return E_INVALIDARG;
  *count = 1;
  return S_OK;
}

// The frame is made on first use and kept, so repeated calls return the same object until
// Initialize drops it. On the first call the count goes from 0 to 1 for the decoder and to 2 for
// the caller.
HRESULT StillBitmapDecoder::GetFrame(UINT index, IWICBitmapFrameDecode** frame) {
  if (index != 0 || !frame) return E_INVALIDARG;
  if (!frame_) {
    frame_ = NewFrame(stream_);
    if (!frame_) {
      *frame = nullptr;
      return E_OUTOFMEMORY;
    }
    frame_->AddRef();
  }
  return frame_->QueryInterface(IID_IWICBitmapFrameDecode, reinterpret_cast<void**>(frame));
}

// ---- encoders -----------------------------------------------------------------------------------

StillBitmapEncoder::~StillBitmapEncoder() {
  // The list type is spelled out so that the differing interface pointers all convert to
  // IUnknown*. contexts_ is not listed because its own destructor releases it.
  for (IUnknown* held : std::initializer_list<IUnknown*>{stream_, factory_, palette_, thumbnail_, preview_})
    if (held) held->Release();
}

HRESULT StillBitmapEncoder::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  if (riid == IID_IUnknown || riid == IID_IWICBitmapEncoder) {
    *ppv = static_cast<IWICBitmapEncoder*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG StillBitmapEncoder::Release() {
  const ULONG n = --refs_;
  if (!n) delete this;
  return n;
}

// Initialize and CreateNewFrame both call this, and the factory is created once. COM must be
// initialized on the calling thread; after a failure factory_ stays null and the next call tries
// again.
HRESULT StillBitmapEncoder::EnsureImagingFactory() {
  if (factory_) return S_OK;
  return CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                          reinterpret_cast<void**>(&factory_));
}

// The stream stays held even when a later step fails.
HRESULT StillBitmapEncoder::Initialize(IStream* stream, WICBitmapEncoderCacheOption) {
  if (stream_) {
    stream_->Release();
    stream_ = nullptr;
  }
  if (!stream) return E_INVALIDARG;
  stream->AddRef();
  stream_ = stream;
  const HRESULT hr = EnsureImagingFactory();
  if (FAILED(hr)) return hr;
  ULONGLONG at = 0;
  // The position is discarded; what counts is whether the seek succeeds.
  return StreamPosition(stream_, &at);
}

HRESULT StillBitmapEncoder::GetContainerFormat(GUID* container) {
  if (!container) return E_INVALIDARG;
  *container = Container();
  return S_OK;
}

HRESULT StillBitmapEncoder::GetEncoderInfo(IWICBitmapEncoderInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = NewInfo();
  if (!*info) return E_OUTOFMEMORY;
  (*info)->AddRef();
  return S_OK;
}

// A null array is refused even with a count of 0, so emptying the list takes a non-null pointer
// and count 0.
HRESULT StillBitmapEncoder::SetColorContexts(UINT count, IWICColorContext** contexts) {
  if (!contexts) return E_INVALIDARG;
  return contexts_.Set(count, contexts);
}

// Hold adds the new reference before dropping the old one, so setting the same palette again
// cannot destroy it. Null clears the slot.
HRESULT StillBitmapEncoder::SetPalette(IWICPalette* palette) {
  Hold(palette_, palette);
  return S_OK;
}

HRESULT StillBitmapEncoder::SetThumbnail(IWICBitmapSource* thumbnail) {
  Hold(thumbnail_, thumbnail);
  return S_OK;
}

HRESULT StillBitmapEncoder::SetPreview(IWICBitmapSource* preview) {
  Hold(preview_, preview);
  return S_OK;
}

HRESULT StillBitmapEncoder::CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** options) {
  if (!frame) return E_INVALIDARG;
  *frame = nullptr;
  // No encoder options are offered, so a caller that asks for the property bag must accept null.
  if (options) *options = nullptr;
  const HRESULT hr = EnsureImagingFactory();
  if (FAILED(hr)) return hr;
  IWICBitmapFrameEncode* made = NewFrame(factory_, stream_);
  if (!made) return E_OUTOFMEMORY;
  // The frame arrives with a count of 0 and QueryInterface takes the only reference. The encoder
  // keeps no pointer to it, so the caller alone decides its lifetime.
  return made->QueryInterface(IID_IWICBitmapFrameEncode, reinterpret_cast<void**>(frame));
}

// Writes nothing itself: it needs a stream from Initialize, else E_UNEXPECTED, and checks that the
// stream still reports its position.
HRESULT StillBitmapEncoder::Commit() {
  if (!stream_) return E_UNEXPECTED;
  ULONGLONG at = 0;
  return StreamPosition(stream_, &at);
}

// ---- frame decoders -----------------------------------------------------------------------------

StillFrameDecode::StillFrameDecode(IStream* stream) : stream_(stream) {
  if (stream_) stream_->AddRef();
}

StillFrameDecode::~StillFrameDecode() {
  if (stream_) stream_->Release();
}

// The class has two COM bases, each with an IUnknown part. IUnknown is always answered through the
// IWICBitmapFrameDecode side, since COM identity requires one pointer per object, and the casts
// adjust the address before it becomes void*.
HRESULT StillFrameDecode::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  if (riid == IID_IUnknown || riid == IID_IWICBitmapFrameDecode || riid == IID_IWICBitmapSource) {
    *ppv = static_cast<IWICBitmapFrameDecode*>(this);
  } else if (riid == IID_IColorManagement) {
    *ppv = static_cast<IColorManagement*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG StillFrameDecode::Release() {
  const ULONG n = --refs_;
  if (!n) delete this;
  return n;
}

// Like the other header getters, loads the header itself, so no call has to come first. LoadFrame
// is entered every time; an implementation that wants to read only once must remember that it has.
// The outputs are untouched on failure.
HRESULT StillFrameDecode::GetSize(UINT* width, UINT* height) {
  if (!width || !height) return E_INVALIDARG;
  const HRESULT hr = LoadFrame(false);
  if (FAILED(hr)) return hr;
  *width = width_;
  *height = height_;
  return S_OK;
}

HRESULT StillFrameDecode::GetPixelFormat(WICPixelFormatGUID* format) {
  if (!format) return E_INVALIDARG;
  const HRESULT hr = LoadFrame(false);
  if (FAILED(hr)) return hr;
  *format = format_;
  return S_OK;
}

// Reports 96 by 96 unless LoadFrame stores other values.
HRESULT StillFrameDecode::GetResolution(double* dpiX, double* dpiY) {
  if (!dpiX || !dpiY) return E_INVALIDARG;
  const HRESULT hr = LoadFrame(false);
  if (FAILED(hr)) return hr;
  *dpiX = dpiX_;
  *dpiY = dpiY_;
  return S_OK;
}

HRESULT StillFrameDecode::GetThumbnail(IWICBitmapSource** thumbnail) {
  if (!thumbnail) return E_INVALIDARG;
  *thumbnail = nullptr;
  return WINCODEC_ERR_CODECNOTHUMBNAIL;
}

HRESULT StillFrameDecode::SetColorManagement(BOOL managed) {
  // Turns any nonzero BOOL into true, so 2 counts as managed as well.
  colorManaged_ = managed != FALSE;
  return S_OK;
}

// ---- frame encoders -----------------------------------------------------------------------------

StillFrameEncode::StillFrameEncode(IWICImagingFactory* factory, IStream* stream) : factory_(factory), stream_(stream) {
  // The frame takes references of its own, so it stays usable after the encoder that made it is
  // released.
  if (factory_) factory_->AddRef();
  if (stream_) stream_->AddRef();
}

StillFrameEncode::~StillFrameEncode() {
  for (IUnknown* held : std::initializer_list<IUnknown*>{factory_, palette_, stream_})
    if (held) held->Release();
}

// As in the frame decoder, IUnknown goes through the first base, and both interfaces share one
// reference count.
HRESULT StillFrameEncode::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  if (riid == IID_IUnknown || riid == IID_IWICBitmapFrameEncode) {
    *ppv = static_cast<IWICBitmapFrameEncode*>(this);
  } else if (riid == IID_IColorManagement) {
    *ppv = static_cast<IColorManagement*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG StillFrameEncode::Release() {
  const ULONG n = --refs_;
  if (!n) delete this;
  return n;
}

// Stored unchecked, zero included; any limits on the size are for the derived class to apply.
HRESULT StillFrameEncode::SetSize(UINT width, UINT height) {
  width_ = width;
  height_ = height;
  return S_OK;
}

HRESULT StillFrameEncode::SetResolution(double dpiX, double dpiY) {
  dpiX_ = dpiX;
  dpiY_ = dpiY;
  return S_OK;
}

// Records the request and leaves the caller's GUID as it was. Without this call format_ stays
// GUID_WICPixelFormatDontCare.
HRESULT StillFrameEncode::SetPixelFormat(WICPixelFormatGUID* format) {
  if (!format) return E_INVALIDARG;
  format_ = *format;
  return S_OK;
}

// Replaces the whole list instead of adding to it; the contexts stay referenced until the next
// call or the end of the frame.
HRESULT StillFrameEncode::SetColorContexts(UINT count, IWICColorContext** contexts) {
  if (!contexts) return E_INVALIDARG;
  return contexts_.Set(count, contexts);
}

HRESULT StillFrameEncode::SetPalette(IWICPalette* palette) {
  Hold(palette_, palette);
  return S_OK;
}

HRESULT StillFrameEncode::SetColorManagement(BOOL managed) {
  colorManaged_ = managed != FALSE;
  return S_OK;
}

}  // namespace qk::still
