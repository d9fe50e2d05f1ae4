// The imaging objects that the DPX and OpenEXR codecs share: decoders, encoders, the COM plumbing
// of frame decoders and frame encoders, and the codec-information objects. A codec derives its
// decoder, encoder and frames from these and supplies its magic test, container and frame
// classes.
//
// Objects start with a reference count of 0 (they come from the kernel's zero-filled heap);
// whoever creates one takes the first reference. QueryInterface answers E_INVALIDARG for a null
// out-pointer, E_NOINTERFACE for an interface the class doesn't list.
#pragma once
#include <atomic>
#include <cstdint>

#include "image/codecs/qkcodecfactory.h"

namespace qk::still {

// ---- helpers ------------------------------------------------------------------------------------

// The text rule of the information objects: without a buffer, *actual receives the length with
// the terminator (E_INVALIDARG when it is null too); with one, at most `cch` characters are
// written, the text cut to fit and terminated, and *actual receives what was written.
HRESULT CopyInfoText(const char16_t* text, UINT cch, WCHAR* buffer, UINT* actual);
// The answer of decoders and frames to GetColorContexts: none.
HRESULT NoColorContexts(UINT count, IWICColorContext** contexts, UINT* actual);
// The current position of the stream (a seek by 0 from the current position).
HRESULT StreamPosition(IStream* stream, ULONGLONG* position);
HRESULT SeekTo(IStream* stream, ULONGLONG position);

// A held list of colour contexts (one reference each).
class ColorContextList {
 public:
  ColorContextList() = default;
  ~ColorContextList() { Clear(); }
  ColorContextList(const ColorContextList&) = delete;
  ColorContextList& operator=(const ColorContextList&) = delete;
  void Clear();
  // Drops the held contexts, then holds the given ones. E_OUTOFMEMORY leaves the list empty.
  HRESULT Set(UINT count, IWICColorContext** contexts);
  UINT count() const { return count_; }

 private:
  IWICColorContext** items_ = nullptr;
  UINT count_ = 0;
};

// Replaces a held interface pointer, taking a reference to the new one (null allowed).
template <class T>
void Hold(T*& slot, T* value) {
  if (value) value->AddRef();
  if (slot) slot->Release();
  slot = value;
}

// ---- codec descriptions and information objects ---------------------------------------------------

class StillBitmapDecoder;
class StillBitmapEncoder;

// What the information objects say of a codec, and how they make one.
struct CodecDescription {
  WICComponentType type;  // WICDecoder or WICEncoder
  const CLSID* clsid;
  const GUID* container;
  const char16_t* friendlyName;
  const char16_t* fileExtensions;
  // A new decoder or encoder with a count of 0, or null without memory (one of the two is set).
  StillBitmapDecoder* (*newDecoder)();
  StillBitmapEncoder* (*newEncoder)();
};

template <class Base>
class StillCodecInfo : public Base {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override;

  STDMETHOD(GetComponentType)(WICComponentType* type) override;
  STDMETHOD(GetCLSID)(CLSID* clsid) override;
  STDMETHOD(GetSigningStatus)(DWORD* status) override;
  STDMETHOD(GetAuthor)(UINT cch, WCHAR* text, UINT* actual) override;
  STDMETHOD(GetVendorGUID)(GUID* vendor) override;
  STDMETHOD(GetVersion)(UINT cch, WCHAR* text, UINT* actual) override;
  STDMETHOD(GetSpecVersion)(UINT cch, WCHAR* text, UINT* actual) override;
  STDMETHOD(GetFriendlyName)(UINT cch, WCHAR* text, UINT* actual) override;

  STDMETHOD(GetContainerFormat)(GUID* container) override;
  STDMETHOD(GetPixelFormats)(UINT, GUID*, UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetColorManagementVersion)(UINT, WCHAR*, UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetDeviceManufacturer)(UINT, WCHAR*, UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetDeviceModels)(UINT, WCHAR*, UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetMimeTypes)(UINT, WCHAR*, UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetFileExtensions)(UINT cch, WCHAR* text, UINT* actual) override;
  STDMETHOD(DoesSupportAnimation)(BOOL* support) override;
  STDMETHOD(DoesSupportChromakey)(BOOL* support) override;
  STDMETHOD(DoesSupportLossless)(BOOL* support) override;
  STDMETHOD(DoesSupportMultiframe)(BOOL* support) override;
  STDMETHOD(MatchesMimeType)(LPCWSTR, BOOL*) override { return E_NOTIMPL; }

 protected:
  explicit StillCodecInfo(const CodecDescription& codec) : codec_(codec) {}
  virtual ~StillCodecInfo() = default;
  const CodecDescription& codec_;

 private:
  std::atomic<ULONG> refs_{0};
};

class StillDecoderInfo : public StillCodecInfo<IWICBitmapDecoderInfo> {
 public:
  STDMETHOD(GetPatterns)(UINT, WICBitmapPattern*, UINT*, UINT*) override { return E_NOTIMPL; }
  STDMETHOD(MatchesPattern)(IStream*, BOOL*) override { return E_NOTIMPL; }
  STDMETHOD(CreateInstance)(IWICBitmapDecoder** decoder) override;

 protected:
  using StillCodecInfo::StillCodecInfo;
};

class StillEncoderInfo : public StillCodecInfo<IWICBitmapEncoderInfo> {
 public:
  STDMETHOD(CreateInstance)(IWICBitmapEncoder** encoder) override;

 protected:
  using StillCodecInfo::StillCodecInfo;
};

// ---- decoders and encoders ----------------------------------------------------------------------

class StillBitmapDecoder : public IWICBitmapDecoder {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override;

  // The magic test: S_OK and capability WICBitmapDecoderCapabilityCanDecodeAllImages when the
  // stream starts with the codec's magic number, S_FALSE and 0 when not; the stream is left
  // where it was.
  STDMETHOD(QueryCapability)(IStream* stream, DWORD* capability) override;
  STDMETHOD(Initialize)(IStream* stream, WICDecodeOptions options) override;
  STDMETHOD(GetContainerFormat)(GUID* container) override;
  STDMETHOD(GetDecoderInfo)(IWICBitmapDecoderInfo** info) override;
  STDMETHOD(CopyPalette)(IWICPalette*) override { return E_NOTIMPL; }
  STDMETHOD(GetMetadataQueryReader)(IWICMetadataQueryReader**) override { return E_NOTIMPL; }
  STDMETHOD(GetPreview)(IWICBitmapSource**) override { return E_NOTIMPL; }
  STDMETHOD(GetColorContexts)(UINT count, IWICColorContext** contexts, UINT* actual) override {
    return NoColorContexts(count, contexts, actual);
  }
  STDMETHOD(GetThumbnail)(IWICBitmapSource**) override { return E_NOTIMPL; }
  STDMETHOD(GetFrameCount)(UINT* count) override;
  STDMETHOD(GetFrame)(UINT index, IWICBitmapFrameDecode** frame) override;

 protected:
  StillBitmapDecoder() = default;
  virtual ~StillBitmapDecoder();
  virtual bool IsMagic(const BYTE magic[4]) const = 0;
  virtual const GUID& Container() const = 0;
  // A new frame decoder on the stream (which may be null) with a count of 0, or null.
  virtual IWICBitmapFrameDecode* NewFrame(IStream* stream) = 0;
  virtual IWICBitmapDecoderInfo* NewInfo() = 0;

 private:
  std::atomic<ULONG> refs_{0};
  IWICBitmapFrameDecode* frame_ = nullptr;
  IStream* stream_ = nullptr;
};

class StillBitmapEncoder : public IWICBitmapEncoder {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override;

  STDMETHOD(Initialize)(IStream* stream, WICBitmapEncoderCacheOption option) override;
  STDMETHOD(GetContainerFormat)(GUID* container) override;
  STDMETHOD(GetEncoderInfo)(IWICBitmapEncoderInfo** info) override;
  STDMETHOD(SetColorContexts)(UINT count, IWICColorContext** contexts) override;
  STDMETHOD(SetPalette)(IWICPalette* palette) override;
  STDMETHOD(SetThumbnail)(IWICBitmapSource* thumbnail) override;
  STDMETHOD(SetPreview)(IWICBitmapSource* preview) override;
  STDMETHOD(CreateNewFrame)(IWICBitmapFrameEncode** frame, IPropertyBag2** options) override;
  STDMETHOD(Commit)() override;
  STDMETHOD(GetMetadataQueryWriter)(IWICMetadataQueryWriter**) override { return E_NOTIMPL; }

  // Creates the system imaging factory when none is held.
  HRESULT EnsureImagingFactory();

 protected:
  StillBitmapEncoder() = default;
  virtual ~StillBitmapEncoder();
  virtual const GUID& Container() const = 0;
  // A new frame encoder with references of its own to the factory and the stream, a count of 0.
  virtual IWICBitmapFrameEncode* NewFrame(IWICImagingFactory* factory, IStream* stream) = 0;
  virtual IWICBitmapEncoderInfo* NewInfo() = 0;

 private:
  std::atomic<ULONG> refs_{0};
  IStream* stream_ = nullptr;
  IWICImagingFactory* factory_ = nullptr;
  ColorContextList contexts_;
  IWICPalette* palette_ = nullptr;
  IWICBitmapSource* thumbnail_ = nullptr;
  IWICBitmapSource* preview_ = nullptr;
};

// ---- frames -------------------------------------------------------------------------------------

// The shared slots of frame decoders: size, format and resolution after the header is loaded, no
// palette, metadata, colour contexts or thumbnail, and the colour-managed flag.
class StillFrameDecode : public IWICBitmapFrameDecode, public IColorManagement {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override;

  STDMETHOD(GetSize)(UINT* width, UINT* height) override;
  STDMETHOD(GetPixelFormat)(WICPixelFormatGUID* format) override;
  STDMETHOD(GetResolution)(double* dpiX, double* dpiY) override;
  STDMETHOD(CopyPalette)(IWICPalette*) override { return E_NOTIMPL; }
  STDMETHOD(GetMetadataQueryReader)(IWICMetadataQueryReader**) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
  STDMETHOD(GetColorContexts)(UINT count, IWICColorContext** contexts, UINT* actual) override {
    return NoColorContexts(count, contexts, actual);
  }
  STDMETHOD(GetThumbnail)(IWICBitmapSource** thumbnail) override;

  STDMETHOD(SetColorManagement)(BOOL managed) override;

  // Reads the header, and the pixels when asked.
  virtual HRESULT LoadFrame(bool pixels) = 0;

 protected:
  explicit StillFrameDecode(IStream* stream);
  virtual ~StillFrameDecode();

  IStream* stream_ = nullptr;
  UINT width_ = 0;
  UINT height_ = 0;
  UINT bytesPerPixel_ = 0;
  double dpiX_ = 96.0;
  double dpiY_ = 96.0;
  GUID format_{};
  bool colorManaged_ = false;

 private:
  std::atomic<ULONG> refs_{0};
};

// The shared slots of frame encoders: the setters, and a whole image written by WriteSource.
class StillFrameEncode : public IWICBitmapFrameEncode, public IColorManagement {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override;

  STDMETHOD(Initialize)(IPropertyBag2*) override { return S_OK; }
  STDMETHOD(SetSize)(UINT width, UINT height) override;
  STDMETHOD(SetResolution)(double dpiX, double dpiY) override;
  STDMETHOD(SetPixelFormat)(WICPixelFormatGUID* format) override;
  STDMETHOD(SetColorContexts)(UINT count, IWICColorContext** contexts) override;
  STDMETHOD(SetPalette)(IWICPalette* palette) override;
  STDMETHOD(SetThumbnail)(IWICBitmapSource*) override { return E_NOTIMPL; }
  STDMETHOD(WritePixels)(UINT, UINT, UINT, BYTE*) override { return E_NOTIMPL; }
  STDMETHOD(Commit)() override { return S_OK; }
  STDMETHOD(GetMetadataQueryWriter)(IWICMetadataQueryWriter**) override { return E_NOTIMPL; }

  STDMETHOD(SetColorManagement)(BOOL managed) override;

 protected:
  StillFrameEncode(IWICImagingFactory* factory, IStream* stream);
  virtual ~StillFrameEncode();

  IWICImagingFactory* factory_ = nullptr;
  IStream* stream_ = nullptr;
  UINT width_ = 0;
  UINT height_ = 0;
  double dpiX_ = 0.0;
  double dpiY_ = 0.0;
  GUID format_ = GUID_WICPixelFormatDontCare;
  ColorContextList contexts_;
  bool colorManaged_ = false;
  IWICPalette* palette_ = nullptr;

 private:
  std::atomic<ULONG> refs_{0};
};

}  // namespace qk::still
