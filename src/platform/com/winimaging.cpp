// The imaging factory of the layer: it knows no codecs, so every codec lookup answers
// WINCODEC_ERR_COMPONENTNOTFOUND and callers take their own codec paths (see winimaging.h).
#include <new>

#include "platform/com/wincom_internal.h"
#include "platform/com/winimaging.h"

namespace qkplat {

namespace {

// Clears an out-pointer; E_INVALIDARG when there is none.
template <class T>
HRESULT ClearOut(T** out) {
  // This test comes before the write, so the helpers built on it can be handed a null out-pointer
  // directly.
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  return S_OK;
}

// Answer for codec and component lookups. The out-pointer is cleared before the code is returned,
// so a caller that looks only at the pointer sees null and not a stale value.
template <class T>
HRESULT NotFound(T** out) {
  HRESULT hr = ClearOut(out);
  return FAILED(hr) ? hr : WINCODEC_ERR_COMPONENTNOTFOUND;
}

// Same order as NotFound, but with E_NOTIMPL, so a caller can tell an object this factory does not
// build from a codec it does not know.
template <class T>
HRESULT NotMade(T** out) {
  HRESULT hr = ClearOut(out);
  return FAILED(hr) ? hr : E_NOTIMPL;
}

// The factory keeps no data of its own: answers depend on the arguments alone, except in
// CreateDecoderFromFilename, which also asks the file system. The overrides are grouped by answer;
// that does not disturb the slot order, which the interface declaration fixes.
class ImagingFactory final : public RefCounted<IWICImagingFactory> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return QueryListed<ImagingFactory, IWICImagingFactory>(this, riid, ppv);
  }

  // ---- codecs and components: none known ----
  HRESULT STDMETHODCALLTYPE CreateDecoderFromFilename(LPCWSTR wzFilename, const GUID*, DWORD, WICDecodeOptions,
                                                      IWICBitmapDecoder** ppIDecoder) override {
    // ClearOut stands first so that the out-pointer is nulled even when the file name is the
    // argument at fault.
    if (FAILED(ClearOut(ppIDecoder)) || !wzFilename) return E_INVALIDARG;
    IStream* file = nullptr;
    HRESULT hr = SHCreateStreamOnFileW(wzFilename, STGM_READ, &file);  // a missing file says so first
    if (FAILED(hr)) return hr;
    // The stream was opened only to learn whether the file can be read; it is released at once, so
    // the file is not held open after the call. The requested access mode is ignored and reading
    // is always used.
    file->Release();
    return WINCODEC_ERR_COMPONENTNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE CreateDecoderFromStream(IStream* pIStream, const GUID*, WICDecodeOptions,
                                                    IWICBitmapDecoder** ppIDecoder) override {
    // NotFound runs before the stream is checked, so the out-pointer is cleared even for a null
    // stream. A null stream then replaces the not-found code with E_INVALIDARG; a valid stream is
    // neither read nor moved.
    HRESULT hr = NotFound(ppIDecoder);
    return pIStream ? hr : E_INVALIDARG;
  }
  // The handle is not checked, read or closed, so it remains the caller's to close and even an
  // invalid one gets the not-found answer.
  HRESULT STDMETHODCALLTYPE CreateDecoderFromFileHandle(ULONG_PTR, const GUID*, WICDecodeOptions,
                                                        IWICBitmapDecoder** ppIDecoder) override {
    return NotFound(ppIDecoder);
  }
  HRESULT STDMETHODCALLTYPE CreateComponentInfo(REFCLSID, IWICComponentInfo** ppIInfo) override {
    return NotFound(ppIInfo);
  }
  HRESULT STDMETHODCALLTYPE CreateDecoder(REFGUID, const GUID*, IWICBitmapDecoder** ppIDecoder) override {
    return NotFound(ppIDecoder);
  }
  HRESULT STDMETHODCALLTYPE CreateEncoder(REFGUID, const GUID*, IWICBitmapEncoder** ppIEncoder) override {
    return NotFound(ppIEncoder);
  }
  // A listing request fails as well and does not yield an empty enumerator, so callers must test
  // the result before they use the pointer.
  HRESULT STDMETHODCALLTYPE CreateComponentEnumerator(DWORD, DWORD, IEnumUnknown** ppIEnumUnknown) override {
    return NotFound(ppIEnumUnknown);
  }
  // The source decoder is ignored, so a null one gives the same answer as a real one; only a
  // missing out-pointer changes the code. The frame and query writer variants below behave alike.
  HRESULT STDMETHODCALLTYPE CreateFastMetadataEncoderFromDecoder(IWICBitmapDecoder*,
                                                                 IWICFastMetadataEncoder** ppIFastEncoder) override {
    return NotFound(ppIFastEncoder);
  }
  HRESULT STDMETHODCALLTYPE CreateFastMetadataEncoderFromFrameDecode(
      IWICBitmapFrameDecode*, IWICFastMetadataEncoder** ppIFastEncoder) override {
    return NotFound(ppIFastEncoder);
  }
  HRESULT STDMETHODCALLTYPE CreateQueryWriter(REFGUID, const GUID*, IWICMetadataQueryWriter** ppIQueryWriter) override {
    return NotFound(ppIQueryWriter);
  }
  HRESULT STDMETHODCALLTYPE CreateQueryWriterFromReader(IWICMetadataQueryReader*, const GUID*,
                                                        IWICMetadataQueryWriter** ppIQueryWriter) override {
    return NotFound(ppIQueryWriter);
  }

  // ---- imaging objects: not made here ----
  HRESULT STDMETHODCALLTYPE CreatePalette(IWICPalette** ppIPalette) override { return NotMade(ppIPalette); }
  // The single check here is the out-pointer, as in the other object factories of this group.
  HRESULT STDMETHODCALLTYPE CreateFormatConverter(IWICFormatConverter** ppIFormatConverter) override {
    return NotMade(ppIFormatConverter);
  }
  HRESULT STDMETHODCALLTYPE CreateBitmapScaler(IWICBitmapScaler** ppIBitmapScaler) override {
    return NotMade(ppIBitmapScaler);
  }
  HRESULT STDMETHODCALLTYPE CreateBitmapClipper(IWICBitmapClipper** ppIBitmapClipper) override {
    return NotMade(ppIBitmapClipper);
  }
  HRESULT STDMETHODCALLTYPE CreateBitmapFlipRotator(IWICBitmapFlipRotator** ppIBitmapFlipRotator) override {
    return NotMade(ppIBitmapFlipRotator);
  }
  HRESULT STDMETHODCALLTYPE CreateStream(IWICStream** ppIWICStream) override { return NotMade(ppIWICStream); }
  HRESULT STDMETHODCALLTYPE CreateColorContext(IWICColorContext** ppIWICColorContext) override {
    return NotMade(ppIWICColorContext);
  }
  HRESULT STDMETHODCALLTYPE CreateColorTransformer(IWICColorTransform** ppIWICColorTransform) override {
    return NotMade(ppIWICColorTransform);
  }
  // Size, pixel format and cache option are not validated: a 0 by 0 bitmap gets E_NOTIMPL just
  // like a sensible size.
  HRESULT STDMETHODCALLTYPE CreateBitmap(UINT, UINT, REFWICPixelFormatGUID, WICBitmapCreateCacheOption,
                                         IWICBitmap** ppIBitmap) override {
    return NotMade(ppIBitmap);
  }
  HRESULT STDMETHODCALLTYPE CreateBitmapFromSource(IWICBitmapSource*, WICBitmapCreateCacheOption,
                                                   IWICBitmap** ppIBitmap) override {
    return NotMade(ppIBitmap);
  }
  HRESULT STDMETHODCALLTYPE CreateBitmapFromSourceRect(IWICBitmapSource*, UINT, UINT, UINT, UINT,
                                                       IWICBitmap** ppIBitmap) override {
    return NotMade(ppIBitmap);
  }
  // The caller's pixels are not touched, so stride and buffer size need not agree for this answer,
  // and no reference to the buffer is kept.
  HRESULT STDMETHODCALLTYPE CreateBitmapFromMemory(UINT, UINT, REFWICPixelFormatGUID, UINT, UINT, BYTE*,
                                                   IWICBitmap** ppIBitmap) override {
    return NotMade(ppIBitmap);
  }
  // Both GDI handles stay with the caller, who still has to delete them.
  HRESULT STDMETHODCALLTYPE CreateBitmapFromHBITMAP(HBITMAP, HPALETTE, WICBitmapAlphaChannelOption,
                                                    IWICBitmap** ppIBitmap) override {
    return NotMade(ppIBitmap);
  }
  HRESULT STDMETHODCALLTYPE CreateBitmapFromHICON(HICON, IWICBitmap** ppIBitmap) override {
    return NotMade(ppIBitmap);
  }
};

}  // namespace

// The outer object is ignored, so an aggregating caller gets no special treatment. The interface
// asked for is settled by QueryInterface, whose result is passed on unchanged.
HRESULT CreateImagingFactory(IUnknown*, REFIID riid, void** ppv) {
  auto* f = new (std::nothrow) ImagingFactory;
  if (!f) return E_OUTOFMEMORY;
  HRESULT hr = f->QueryInterface(riid, ppv);
  // The reference from creation is dropped in either case, so only the one handed out through ppv
  // can keep the factory alive.
  f->Release();
  return hr;
}

}  // namespace qkplat
