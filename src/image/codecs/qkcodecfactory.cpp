/*
 * Finds a decoder for a file or stream, or an encoder for a container GUID. The general entry
 * points ask the system imaging factory and, if it is absent or fails, fall back to the private
 * searches, which walk the creator tables and return the first match. Candidates start with a
 * reference count of 0, so each is given a reference before use; that reference passes to the
 * caller on success, and releasing it disposes of a rejected candidate.
 */
#include "image/codecs/qkcodecfactory.h"

#include "image/codecs/qkdpxcodec.h"
#include "image/codecs/qkexrcodec.h"
#include "image/codecs/qkstillobjects.h"

namespace {

using qk::still::StillBitmapDecoder;
using qk::still::StillBitmapEncoder;

// The library's own codecs in the order the factory tries them.
StillBitmapDecoder* (*const kDecoderCreators[])() = {
    &qk::still::NewDpxDecoder,
    &qk::still::NewExrDecoder,
};
StillBitmapEncoder* (*const kEncoderCreators[])() = {
    &qk::still::NewDpxEncoder,
    &qk::still::NewExrEncoder,
};

// The caller owns the returned reference. Null, for instance when COM isn't initialised on this
// thread, sends callers to the private path.
IWICImagingFactory* SystemImagingFactory() {
  IWICImagingFactory* factory = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&factory))))
    return nullptr;
  return factory;
}

// Steps of the decoder search for one candidate: S_OK when it takes the stream (initialised), S_FALSE
// when the stream isn't its, or the failure of its test or initialisation.
HRESULT TryDecoder(IWICBitmapDecoder* decoder, IStream* stream) {
  DWORD capability = 0;
  HRESULT hr = decoder->QueryCapability(stream, &capability);
  if (FAILED(hr)) return hr;
  // Either flag is enough, so a file of which only some images can be decoded is still accepted.
  if (!(capability & (WICBitmapDecoderCapabilityCanDecodeAllImages | WICBitmapDecoderCapabilityCanDecodeSomeImages)))
    return S_FALSE;
  return decoder->Initialize(stream, WICDecodeMetadataCacheOnLoad);
}

}  // namespace

HRESULT CodecFactory::CreateDecoderFromFilename(LPCWSTR path, IWICBitmapDecoder** decoder) {
  if (IWICImagingFactory* factory = SystemImagingFactory()) {
    const HRESULT hr =
        factory->CreateDecoderFromFilename(path, nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand, decoder);
    factory->Release();
    if (SUCCEEDED(hr)) return hr;
  }
  return CreatePrivateDecoderFromFilename(path, decoder);
}

HRESULT CodecFactory::CreatePrivateDecoderFromFilename(LPCWSTR path, IWICBitmapDecoder** decoder) {
  if (!decoder) return E_INVALIDARG;
  *decoder = nullptr;
  if (!path) return E_INVALIDARG;
  IStream* stream = nullptr;
  HRESULT hr = SHCreateStreamOnFileW(path, STGM_READ, &stream);
  if (FAILED(hr)) return hr;
  // Stands unless a candidate succeeds; a candidate's own failure code isn't passed on, and the
  // search goes on to the next.
  hr = E_FAIL;
  for (auto create : kDecoderCreators) {
    StillBitmapDecoder* candidate = create();
    if (!candidate) {
      hr = E_OUTOFMEMORY;
      break;
    }
    candidate->AddRef();
    // Compared with S_OK because S_FALSE, a refusal, would pass SUCCEEDED.
    if (TryDecoder(candidate, stream) == S_OK) {
      *decoder = candidate;
      hr = S_OK;
      break;
    }
    candidate->Release();
  }
  stream->Release();
  return hr;
}

HRESULT CodecFactory::CheckDecoder(IWICBitmapDecoder*& decoder, IStream* stream) {
  if (!decoder) return E_OUTOFMEMORY;
  decoder->AddRef();
  const HRESULT hr = TryDecoder(decoder, stream);
  if (hr == S_OK) return S_OK;
  // This may destroy a decoder that arrived with a count of 0, hence the caller's pointer is
  // cleared.
  decoder->Release();
  decoder = nullptr;
  return hr;
}

HRESULT CodecFactory::CreateEncoder(REFGUID container, IWICBitmapEncoder** encoder) {
  if (IWICImagingFactory* factory = SystemImagingFactory()) {
    const HRESULT hr = factory->CreateEncoder(container, nullptr, encoder);
    factory->Release();
    if (SUCCEEDED(hr)) return hr;
  }
  return CreateEncoderFromContainer(container, encoder);
}

HRESULT CodecFactory::CreateEncoderFromContainer(REFGUID container, IWICBitmapEncoder** encoder) {
  if (!encoder) return E_INVALIDARG;
  *encoder = nullptr;
  bool lastFailed = false;
  for (auto create : kEncoderCreators) {
    StillBitmapEncoder* candidate = create();
    // Describes the latest creator alone: if the first can't be made and the second doesn't match,
    // the result is E_FAIL.
    lastFailed = !candidate;
    if (!candidate) continue;
    candidate->AddRef();
    GUID format{};
    if (SUCCEEDED(candidate->GetContainerFormat(&format)) && format == container) {
      *encoder = candidate;
      return S_OK;
    }
    candidate->Release();
  }
  return lastFailed ? E_OUTOFMEMORY : E_FAIL;
}
