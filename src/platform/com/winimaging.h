// Imaging component interfaces: decoders and encoders with their frames, bitmap sources,
// component and codec information, palettes and colour contexts, and the imaging factory.
//
// The layer's imaging factory (CLSID_WICImagingFactory, in process) knows no codecs: every
// request for a decoder, an encoder or a component's information answers
// WINCODEC_ERR_COMPONENTNOTFOUND (after the argument checks, and after opening the file for
// CreateDecoderFromFilename, whose file errors come first), so that callers take their private
// codec paths; the object factories (palettes, converters, bitmaps ...) answer E_NOTIMPL. Null
// out-pointers answer E_INVALIDARG.
//
// Interfaces list their operations in the documented slot order (see wincom.h).
#pragma once

#include "platform/com/winole.h"

// ---- result codes -----------------------------------------------------------------------------
#define WINCODEC_ERR_WRONGSTATE ((HRESULT)0x88982F04u)
// The codes have the top bit set, so as a signed HRESULT they are negative and FAILED holds for
// them. The cast is needed because the literals are unsigned; without it a comparison with an
// HRESULT would mix signedness.
#define WINCODEC_ERR_VALUEOUTOFRANGE ((HRESULT)0x88982F05u)
#define WINCODEC_ERR_UNKNOWNIMAGEFORMAT ((HRESULT)0x88982F07u)
#define WINCODEC_ERR_NOTINITIALIZED ((HRESULT)0x88982F0Cu)
#define WINCODEC_ERR_CODECNOTHUMBNAIL ((HRESULT)0x88982F44u)
// The code the layer's factory gives for each codec lookup that passes its argument and file
// checks. Callers test for it to choose their own codec, so it must stay distinct from E_NOTIMPL.
#define WINCODEC_ERR_COMPONENTNOTFOUND ((HRESULT)0x88982F50u)
#define WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT ((HRESULT)0x88982F80u)
#define WINCODEC_ERR_UNSUPPORTEDOPERATION ((HRESULT)0x88982F81u)

// ---- types ------------------------------------------------------------------------------------
typedef GUID WICPixelFormatGUID;
// An alias of a constant GUID reference, so the pixel format constants below can be passed
// directly, while methods that take a WICPixelFormatGUID pointer need a variable.
typedef const GUID& REFWICPixelFormatGUID;
// One palette colour with alpha in the top byte, then red, green and blue: 0xFF0000FF is opaque
// blue. In little-endian memory the blue byte comes first, matching the BGRA pixel formats.
typedef UINT32 WICColor;

// A rectangle given by corner and size, not by two corners as in the Windows RECT: columns 10 to
// 29 are X = 10, Width = 20.
struct WICRect {
  INT X;
  INT Y;
  INT Width;
  INT Height;
};
// Callers and implementations exchange this struct by pointer, so its four 4-byte fields must stay
// without padding or additions.
static_assert(sizeof(WICRect) == 16);

// The fixed INT32 base keeps each of these enums at 4 bytes, the size they have in the binary
// interface, whatever the compiler would choose by itself.
enum WICDecodeOptions : INT32 { WICDecodeMetadataCacheOnDemand = 0, WICDecodeMetadataCacheOnLoad = 1 };
enum WICBitmapEncoderCacheOption : INT32 {
  WICBitmapEncoderCacheInMemory = 0,
  WICBitmapEncoderCacheTempFile = 1,
  WICBitmapEncoderNoCache = 2
};
// The values are single bits, so kinds can be joined into the componentTypes mask of
// CreateComponentEnumerator: decoders and encoders together are 0x1 | 0x2 = 0x3. A new kind would
// need its own bit and a wider WICAllComponents.
enum WICComponentType : INT32 {
  WICDecoder = 0x1,
  WICEncoder = 0x2,
  WICPixelFormatConverter = 0x4,
  WICMetadataReader = 0x8,
  WICMetadataWriter = 0x10,
  WICPixelFormat = 0x20,
  // The union of the six bits above: 1 + 2 + 4 + 8 + 16 + 32 = 63, or 0x3F.
  WICAllComponents = 0x3F
};
// Bits for the DWORD that QueryCapability fills; test them with &, since a decoder may report
// several at once. Decoding all images and decoding only some are separate bits, so a check for
// usable input should look at both.
enum WICBitmapDecoderCapabilities : INT32 {
  WICBitmapDecoderCapabilitySameEncoder = 0x1,
  WICBitmapDecoderCapabilityCanDecodeAllImages = 0x2,
  WICBitmapDecoderCapabilityCanDecodeSomeImages = 0x4,
  WICBitmapDecoderCapabilityCanEnumerateMetadata = 0x8,
  WICBitmapDecoderCapabilityCanDecodeThumbnail = 0x10
};
// The rotation is a number in the low two bits and the flips are separate bits above it. Rotate 90
// with a horizontal flip is 0x1 | 0x8 = 0x9. Rotate270 equals Rotate90 | Rotate180, so mask with
// 0x3 and compare; testing the single bit of Rotate90 would also accept 270.
enum WICBitmapTransformOptions : INT32 {
  WICBitmapTransformRotate0 = 0,
  WICBitmapTransformRotate90 = 0x1,
  WICBitmapTransformRotate180 = 0x2,
  WICBitmapTransformRotate270 = 0x3,
  WICBitmapTransformFlipHorizontal = 0x8,
  WICBitmapTransformFlipVertical = 0x10
};
// Only the custom kind has a name here; the INT32 base lets other values pass through
// InitializePredefined and GetType by a cast.
enum WICBitmapPaletteType : INT32 { WICBitmapPaletteTypeCustom = 0 };
// The kind tells which getter of IWICColorContext applies: profile bytes for a profile, the Exif
// value for an Exif colour space, neither while the context is uninitialized.
enum WICColorContextType : INT32 {
  WICColorContextUninitialized = 0,
  WICColorContextProfile = 1,
  WICColorContextExifColorSpace = 2
};
enum WICBitmapCreateCacheOption : INT32 { WICBitmapNoCache = 0, WICBitmapCacheOnDemand = 1, WICBitmapCacheOnLoad = 2 };
// These choose how the alpha of a source HBITMAP is read: as straight alpha, as already multiplied
// into the colours, or not at all. The wrong choice makes translucent pixels too dark or too
// bright.
enum WICBitmapAlphaChannelOption : INT32 {
  WICBitmapUseAlpha = 0,
  WICBitmapUsePremultipliedAlpha = 1,
  WICBitmapIgnoreAlpha = 2
};

// A signature of a container format, for decoder information.
struct WICBitmapPattern {
  // Where in the stream the signature is expected; 64 bits wide, so a position beyond 4 GB can be
  // expressed.
  ULARGE_INTEGER Position;
  // The byte count for both Pattern and Mask, which therefore have to be equally long.
  ULONG Length;
  BYTE* Pattern;
  BYTE* Mask;
  BOOL EndOfStream;
};
// With 8-byte pointers, Position fills bytes 0 to 7 and Length 8 to 11; four bytes of padding then
// put Pattern at 16, Mask at 24 and EndOfStream at 32, and the tail is padded to 40. A build with
// 4-byte pointers would put Pattern at 12 and stop here.
static_assert(sizeof(WICBitmapPattern) == 40 && offsetof(WICBitmapPattern, Pattern) == 16);

// Objects of the imaging component that the interfaces below pass through but that nothing here
// declares further.
struct IWICMetadataQueryReader;
// These types are incomplete, so code that includes only this header can pass their pointers along
// or compare them with null, but cannot call a method on them, not even Release.
struct IWICMetadataQueryWriter;
struct IWICFormatConverter;
struct IWICBitmapScaler;
struct IWICBitmapClipper;
struct IWICBitmapFlipRotator;
struct IWICStream;
struct IWICColorTransform;
// While this type is incomplete the compiler knows no base for it, so an IWICBitmap pointer does
// not convert to IWICBitmapSource by itself.
struct IWICBitmap;
struct IWICFastMetadataEncoder;
// The decoder and its information point at each other: CreateInstance of the information hands out
// a decoder, and GetDecoderInfo leads back. One of them has to be named ahead; the encoder below
// has the same loop.
struct IWICBitmapDecoder;
struct IWICBitmapEncoder;

// ---- interfaces ---------------------------------------------------------------------------------
struct IWICBitmapSource;

// A palette and a bitmap source also refer to each other, through InitializeFromBitmap here and
// CopyPalette there, hence the forward declaration just above.
struct IWICPalette : IUnknown {
  STDMETHOD(InitializePredefined)(WICBitmapPaletteType ePaletteType, BOOL fAddTransparentColor) PURE;
  STDMETHOD(InitializeCustom)(WICColor* pColors, UINT cCount) PURE;
  STDMETHOD(InitializeFromBitmap)(IWICBitmapSource* pISurface, UINT cCount, BOOL fAddTransparentColor) PURE;
  STDMETHOD(InitializeFromPalette)(IWICPalette* pIPalette) PURE;
  STDMETHOD(GetType)(WICBitmapPaletteType* pePaletteType) PURE;
  STDMETHOD(GetColorCount)(UINT* pcCount) PURE;
  // cCount is the room in pColors, counted in colours and not bytes; pcActualColors reports the
  // number separately. GetColorCount gives the size to allocate first.
  STDMETHOD(GetColors)(UINT cCount, WICColor* pColors, UINT* pcActualColors) PURE;
  STDMETHOD(IsBlackWhite)(BOOL* pfIsBlackWhite) PURE;
  STDMETHOD(IsGrayscale)(BOOL* pfIsGrayscale) PURE;
  STDMETHOD(HasAlpha)(BOOL* pfHasAlpha) PURE;
};
// This ID shares all fields but the first with those of IWICBitmapSource, IWICBitmapFrameEncode
// and IWICBitmapEncoder, so a slip in the first field would make one interface answer for another.
QK_INTERFACE_ID(IWICPalette, 0x00000040, 0xA8F2, 0x4877, 0xBA, 0x0A, 0xFD, 0x2B, 0x66, 0x45, 0xFB, 0x94);

// A context takes its content through one of the three Initialize methods; GetType then tells
// whether to read it with GetProfileBytes or GetExifColorSpace.
struct IWICColorContext : IUnknown {
  STDMETHOD(InitializeFromFilename)(LPCWSTR wzFilename) PURE;
  STDMETHOD(InitializeFromMemory)(const BYTE* pbBuffer, UINT cbBufferSize) PURE;
  STDMETHOD(InitializeFromExifColorSpace)(UINT value) PURE;
  STDMETHOD(GetType)(WICColorContextType* pType) PURE;
  // The buffer size comes before the buffer here, while InitializeFromMemory takes them the other
  // way round.
  STDMETHOD(GetProfileBytes)(UINT cbBuffer, BYTE* pbBuffer, UINT* pcbActual) PURE;
  STDMETHOD(GetExifColorSpace)(UINT* pValue) PURE;
};
QK_INTERFACE_ID(IWICColorContext, 0x3C613A02, 0x34B2, 0x44EA, 0x9A, 0x7C, 0x45, 0xAE, 0xA9, 0xC6, 0xFD, 0x6D);

// The common base for anything that yields pixels. Methods taking this type, such as WriteSource
// and SetThumbnail, accept a decoded frame as well, because IWICBitmapFrameDecode derives from it.
struct IWICBitmapSource : IUnknown {
  STDMETHOD(GetSize)(UINT* puiWidth, UINT* puiHeight) PURE;
  STDMETHOD(GetPixelFormat)(WICPixelFormatGUID* pPixelFormat) PURE;
  STDMETHOD(GetResolution)(double* pDpiX, double* pDpiY) PURE;
  STDMETHOD(CopyPalette)(IWICPalette* pIPalette) PURE;
  // A null prc means the whole image. cbStride is the distance in bytes between row starts: a 10
  // by 4 rectangle at 32 bits per pixel has rows of 40 bytes, so a stride of 40 and a buffer of
  // 160 bytes hold it.
  STDMETHOD(CopyPixels)(const WICRect* prc, UINT cbStride, UINT cbBufferSize, BYTE* pbBuffer) PURE;
};
QK_INTERFACE_ID(IWICBitmapSource, 0x00000120, 0xA8F2, 0x4877, 0xBA, 0x0A, 0xFD, 0x2B, 0x66, 0x45, 0xFB, 0x94);

// This derives from IUnknown and not from IWICBitmapSource, so it has to be obtained by
// QueryInterface and cannot be reached by a plain cast. Its CopyPixels shares only the name with
// the one of the source and has its own slot and signature.
struct IWICBitmapSourceTransform : IUnknown {
  STDMETHOD(CopyPixels)(const WICRect* prc, UINT uiWidth, UINT uiHeight, WICPixelFormatGUID* pguidDstFormat,
                        WICBitmapTransformOptions dstTransform, UINT nStride, UINT cbBufferSize, BYTE* pbBuffer) PURE;
  // Both pointers carry values in and out: the caller puts in the size it wants and reads back the
  // nearest one offered. GetClosestPixelFormat uses its argument in the same way.
  STDMETHOD(GetClosestSize)(UINT* puiWidth, UINT* puiHeight) PURE;
  STDMETHOD(GetClosestPixelFormat)(WICPixelFormatGUID* pguidDstFormat) PURE;
  STDMETHOD(DoesSupportTransform)(WICBitmapTransformOptions dstTransform, BOOL* pfIsSupported) PURE;
};
// The first three fields equal those of IWICBitmapFrameDecode below; the IDs part only in the last
// eight bytes, so they must be compared whole.
QK_INTERFACE_ID(IWICBitmapSourceTransform, 0x3B16811B, 0x6A43, 0x4EC9, 0xB7, 0x13, 0x3D, 0x5A, 0x0C, 0x13, 0xB9,
                0x40);

// The inherited slots come first: three of IUnknown and five of IWICBitmapSource, which puts
// GetMetadataQueryReader at index 8 counted from 0. A method added to the base would shift all
// three methods here.
struct IWICBitmapFrameDecode : IWICBitmapSource {
  STDMETHOD(GetMetadataQueryReader)(IWICMetadataQueryReader** ppIMetadataQueryReader) PURE;
  STDMETHOD(GetColorContexts)(UINT cCount, IWICColorContext** ppIColorContexts, UINT* pcActualCount) PURE;
  STDMETHOD(GetThumbnail)(IWICBitmapSource** ppIThumbnail) PURE;
};
QK_INTERFACE_ID(IWICBitmapFrameDecode, 0x3B16811B, 0x6A43, 0x4EC9, 0xA8, 0x13, 0x3D, 0x93, 0x0C, 0x13, 0xB9, 0x40);

// Texts (author, versions, names, lists) follow one rule: with a buffer of cch characters the text
// is copied, cut to fit; pcchActual receives the characters needed with the terminator.
struct IWICComponentInfo : IUnknown {
  // The kind tells which derived interface to ask for next, for example IWICBitmapDecoderInfo when
  // it is WICDecoder.
  STDMETHOD(GetComponentType)(WICComponentType* pType) PURE;
  STDMETHOD(GetCLSID)(CLSID* pclsid) PURE;
  STDMETHOD(GetSigningStatus)(DWORD* pStatus) PURE;
  STDMETHOD(GetAuthor)(UINT cchAuthor, WCHAR* wzAuthor, UINT* pcchActual) PURE;
  STDMETHOD(GetVendorGUID)(GUID* pguidVendor) PURE;
  STDMETHOD(GetVersion)(UINT cchVersion, WCHAR* wzVersion, UINT* pcchActual) PURE;
  STDMETHOD(GetSpecVersion)(UINT cchSpecVersion, WCHAR* wzSpecVersion, UINT* pcchActual) PURE;
  STDMETHOD(GetFriendlyName)(UINT cchFriendlyName, WCHAR* wzFriendlyName, UINT* pcchActual) PURE;
};
QK_INTERFACE_ID(IWICComponentInfo, 0x23BC3F0A, 0x698B, 0x4357, 0x88, 0x6B, 0xF2, 0x4D, 0x50, 0x67, 0x13, 0x34);

// Three slots of IUnknown and eight of IWICComponentInfo precede this block, so GetContainerFormat
// sits at index 11. The twelve methods here end at 22, and both derived interfaces continue at 23.
struct IWICBitmapCodecInfo : IWICComponentInfo {
  STDMETHOD(GetContainerFormat)(GUID* pguidContainerFormat) PURE;
  // cFormats counts GUIDs, not bytes, unlike the byte size that GetPatterns takes below.
  STDMETHOD(GetPixelFormats)(UINT cFormats, GUID* pguidPixelFormats, UINT* pcActual) PURE;
  STDMETHOD(GetColorManagementVersion)(UINT cchColorManagementVersion, WCHAR* wzColorManagementVersion,
                                       UINT* pcchActual) PURE;
  STDMETHOD(GetDeviceManufacturer)(UINT cchDeviceManufacturer, WCHAR* wzDeviceManufacturer, UINT* pcchActual) PURE;
  STDMETHOD(GetDeviceModels)(UINT cchDeviceModels, WCHAR* wzDeviceModels, UINT* pcchActual) PURE;
  STDMETHOD(GetMimeTypes)(UINT cchMimeTypes, WCHAR* wzMimeTypes, UINT* pcchActual) PURE;
  STDMETHOD(GetFileExtensions)(UINT cchFileExtensions, WCHAR* wzFileExtensions, UINT* pcchActual) PURE;
  STDMETHOD(DoesSupportAnimation)(BOOL* pfSupportAnimation) PURE;
  STDMETHOD(DoesSupportChromakey)(BOOL* pfSupportChromakey) PURE;
  STDMETHOD(DoesSupportLossless)(BOOL* pfSupportLossless) PURE;
  STDMETHOD(DoesSupportMultiframe)(BOOL* pfSupportMultiframe) PURE;
  STDMETHOD(MatchesMimeType)(LPCWSTR wzMimeType, BOOL* pfMatches) PURE;
};
QK_INTERFACE_ID(IWICBitmapCodecInfo, 0xE87A44C4, 0xB76E, 0x4C47, 0x8B, 0x09, 0x29, 0x8E, 0xB1, 0x2A, 0x27, 0x14);

struct IWICBitmapDecoderInfo : IWICBitmapCodecInfo {
  // The size is in bytes because the signature bytes need room besides the structs. The two
  // results are therefore separate: pcPatterns counts the structs and pcbPatternsActual gives the
  // bytes for everything.
  STDMETHOD(GetPatterns)(UINT cbSizePatterns, WICBitmapPattern* pPatterns, UINT* pcPatterns,
                         UINT* pcbPatternsActual) PURE;
  STDMETHOD(MatchesPattern)(IStream* pIStream, BOOL* pfMatches) PURE;
  STDMETHOD(CreateInstance)(IWICBitmapDecoder** ppIBitmapDecoder) PURE;
};
QK_INTERFACE_ID(IWICBitmapDecoderInfo, 0xD8CD007F, 0xD08F, 0x4191, 0x9B, 0xFC, 0x23, 0x6E, 0xA7, 0xF0, 0xE4, 0xB5);

struct IWICBitmapEncoderInfo : IWICBitmapCodecInfo {
  // The same name as in the decoder information but another slot, 23 here against 25 there, so a
  // pointer must not be cast between the two interfaces.
  STDMETHOD(CreateInstance)(IWICBitmapEncoder** ppIBitmapEncoder) PURE;
};
QK_INTERFACE_ID(IWICBitmapEncoderInfo, 0x94C9B4EE, 0xA09F, 0x4F92, 0x8A, 0x1E, 0x4A, 0x9B, 0xCE, 0x7E, 0x76, 0xFB);

struct IWICBitmapDecoder : IUnknown {
  STDMETHOD(QueryCapability)(IStream* pIStream, DWORD* pdwCapability) PURE;
  // The stream has to be supplied here before frames can be fetched; CreateInstance of the decoder
  // information takes none and so returns a decoder without input.
  STDMETHOD(Initialize)(IStream* pIStream, WICDecodeOptions cacheOptions) PURE;
  STDMETHOD(GetContainerFormat)(GUID* pguidContainerFormat) PURE;
  STDMETHOD(GetDecoderInfo)(IWICBitmapDecoderInfo** ppIDecoderInfo) PURE;
  STDMETHOD(CopyPalette)(IWICPalette* pIPalette) PURE;
  STDMETHOD(GetMetadataQueryReader)(IWICMetadataQueryReader** ppIMetadataQueryReader) PURE;
  STDMETHOD(GetPreview)(IWICBitmapSource** ppIBitmapSource) PURE;
  STDMETHOD(GetColorContexts)(UINT cCount, IWICColorContext** ppIColorContexts, UINT* pcActualCount) PURE;
  STDMETHOD(GetThumbnail)(IWICBitmapSource** ppIThumbnail) PURE;
  STDMETHOD(GetFrameCount)(UINT* pCount) PURE;
  // Frames are numbered from 0, so with a GetFrameCount of 3 the valid indexes are 0, 1 and 2.
  STDMETHOD(GetFrame)(UINT index, IWICBitmapFrameDecode** ppIBitmapFrame) PURE;
};
QK_INTERFACE_ID(IWICBitmapDecoder, 0x9EDDE9E7, 0x8DEE, 0x47EA, 0x99, 0xDF, 0xE6, 0xFA, 0xF2, 0xED, 0x44, 0xBF);

// The order of calls matters: Initialize first, then size, pixel format and the other settings,
// then the pixels, then Commit. The frame has to be committed before the encoder that made it.
struct IWICBitmapFrameEncode : IUnknown {
  STDMETHOD(Initialize)(IPropertyBag2* pIEncoderOptions) PURE;
  STDMETHOD(SetSize)(UINT uiWidth, UINT uiHeight) PURE;
  STDMETHOD(SetResolution)(double dpiX, double dpiY) PURE;
  // The pointer is not const because the format goes both ways: the encoder may put in the nearest
  // format it supports. Read it back before writing, or the rows may be laid out in the wrong
  // format.
  STDMETHOD(SetPixelFormat)(WICPixelFormatGUID* pPixelFormat) PURE;
  STDMETHOD(SetColorContexts)(UINT cCount, IWICColorContext** ppIColorContext) PURE;
  STDMETHOD(SetPalette)(IWICPalette* pIPalette) PURE;
  STDMETHOD(SetThumbnail)(IWICBitmapSource* pIThumbnail) PURE;
  // Each call appends lineCount rows below those already written, so an image of 100 rows can be
  // sent as 60 and then 40.
  STDMETHOD(WritePixels)(UINT lineCount, UINT cbStride, UINT cbBufferSize, BYTE* pbPixels) PURE;
  STDMETHOD(WriteSource)(IWICBitmapSource* pIBitmapSource, WICRect* prc) PURE;
  STDMETHOD(Commit)() PURE;
  STDMETHOD(GetMetadataQueryWriter)(IWICMetadataQueryWriter** ppIMetadataQueryWriter) PURE;
};
QK_INTERFACE_ID(IWICBitmapFrameEncode, 0x00000105, 0xA8F2, 0x4877, 0xBA, 0x0A, 0xFD, 0x2B, 0x66, 0x45, 0xFB, 0x94);

struct IWICBitmapEncoder : IUnknown {
  STDMETHOD(Initialize)(IStream* pIStream, WICBitmapEncoderCacheOption cacheOption) PURE;
  STDMETHOD(GetContainerFormat)(GUID* pguidContainerFormat) PURE;
  STDMETHOD(GetEncoderInfo)(IWICBitmapEncoderInfo** ppIEncoderInfo) PURE;
  STDMETHOD(SetColorContexts)(UINT cCount, IWICColorContext** ppIColorContext) PURE;
  STDMETHOD(SetPalette)(IWICPalette* pIPalette) PURE;
  STDMETHOD(SetThumbnail)(IWICBitmapSource* pIThumbnail) PURE;
  STDMETHOD(SetPreview)(IWICBitmapSource* pIPreview) PURE;
  // The frame and its option bag come out together, so that options can be changed in the bag
  // before it is passed to Initialize of the frame.
  STDMETHOD(CreateNewFrame)(IWICBitmapFrameEncode** ppIFrameEncode, IPropertyBag2** ppIEncoderOptions) PURE;
  // Finishes the container after its frames have been committed; until then the output stream may
  // be incomplete.
  STDMETHOD(Commit)() PURE;
  STDMETHOD(GetMetadataQueryWriter)(IWICMetadataQueryWriter** ppIMetadataQueryWriter) PURE;
};
QK_INTERFACE_ID(IWICBitmapEncoder, 0x00000103, 0xA8F2, 0x4877, 0xBA, 0x0A, 0xFD, 0x2B, 0x66, 0x45, 0xFB, 0x94);

// The order here is the binary contract: after three slots of IUnknown and six lookups,
// CreatePalette is at index 9, and CreateComponentEnumerator is at 23. Inserting or moving a line
// would send existing callers to the wrong method.
struct IWICImagingFactory : IUnknown {
  STDMETHOD(CreateDecoderFromFilename)(LPCWSTR wzFilename, const GUID* pguidVendor, DWORD dwDesiredAccess,
                                       WICDecodeOptions metadataOptions, IWICBitmapDecoder** ppIDecoder) PURE;
  STDMETHOD(CreateDecoderFromStream)(IStream* pIStream, const GUID* pguidVendor, WICDecodeOptions metadataOptions,
                                     IWICBitmapDecoder** ppIDecoder) PURE;
  STDMETHOD(CreateDecoderFromFileHandle)(ULONG_PTR hFile, const GUID* pguidVendor, WICDecodeOptions metadataOptions,
                                         IWICBitmapDecoder** ppIDecoder) PURE;
  STDMETHOD(CreateComponentInfo)(REFCLSID clsidComponent, IWICComponentInfo** ppIInfo) PURE;
  STDMETHOD(CreateDecoder)(REFGUID guidContainerFormat, const GUID* pguidVendor, IWICBitmapDecoder** ppIDecoder) PURE;
  STDMETHOD(CreateEncoder)(REFGUID guidContainerFormat, const GUID* pguidVendor, IWICBitmapEncoder** ppIEncoder) PURE;
  STDMETHOD(CreatePalette)(IWICPalette** ppIPalette) PURE;
  STDMETHOD(CreateFormatConverter)(IWICFormatConverter** ppIFormatConverter) PURE;
  STDMETHOD(CreateBitmapScaler)(IWICBitmapScaler** ppIBitmapScaler) PURE;
  STDMETHOD(CreateBitmapClipper)(IWICBitmapClipper** ppIBitmapClipper) PURE;
  STDMETHOD(CreateBitmapFlipRotator)(IWICBitmapFlipRotator** ppIBitmapFlipRotator) PURE;
  STDMETHOD(CreateStream)(IWICStream** ppIWICStream) PURE;
  STDMETHOD(CreateColorContext)(IWICColorContext** ppIWICColorContext) PURE;
  STDMETHOD(CreateColorTransformer)(IWICColorTransform** ppIWICColorTransform) PURE;
  STDMETHOD(CreateBitmap)(UINT uiWidth, UINT uiHeight, REFWICPixelFormatGUID pixelFormat,
                          WICBitmapCreateCacheOption option, IWICBitmap** ppIBitmap) PURE;
  STDMETHOD(CreateBitmapFromSource)(IWICBitmapSource* pIBitmapSource, WICBitmapCreateCacheOption option,
                                    IWICBitmap** ppIBitmap) PURE;
  // The rectangle is passed as four unsigned numbers and not as a WICRect, so negative positions
  // cannot be expressed.
  STDMETHOD(CreateBitmapFromSourceRect)(IWICBitmapSource* pIBitmapSource, UINT x, UINT y, UINT width, UINT height,
                                        IWICBitmap** ppIBitmap) PURE;
  // Stride precedes buffer size, as in CopyPixels. Both are UINT, so the compiler does not notice
  // if they are swapped.
  STDMETHOD(CreateBitmapFromMemory)(UINT uiWidth, UINT uiHeight, REFWICPixelFormatGUID pixelFormat, UINT cbStride,
                                    UINT cbBufferSize, BYTE* pbBuffer, IWICBitmap** ppIBitmap) PURE;
  STDMETHOD(CreateBitmapFromHBITMAP)(HBITMAP hBitmap, HPALETTE hPalette, WICBitmapAlphaChannelOption options,
                                     IWICBitmap** ppIBitmap) PURE;
  STDMETHOD(CreateBitmapFromHICON)(HICON hIcon, IWICBitmap** ppIBitmap) PURE;
  STDMETHOD(CreateComponentEnumerator)(DWORD componentTypes, DWORD options, IEnumUnknown** ppIEnumUnknown) PURE;
  STDMETHOD(CreateFastMetadataEncoderFromDecoder)(IWICBitmapDecoder* pIDecoder,
                                                  IWICFastMetadataEncoder** ppIFastEncoder) PURE;
  STDMETHOD(CreateFastMetadataEncoderFromFrameDecode)(IWICBitmapFrameDecode* pIFrameDecoder,
                                                      IWICFastMetadataEncoder** ppIFastEncoder) PURE;
  STDMETHOD(CreateQueryWriter)(REFGUID guidMetadataFormat, const GUID* pguidVendor,
                               IWICMetadataQueryWriter** ppIQueryWriter) PURE;
  STDMETHOD(CreateQueryWriterFromReader)(IWICMetadataQueryReader* pIQueryReader, const GUID* pguidVendor,
                                         IWICMetadataQueryWriter** ppIQueryWriter) PURE;
};
QK_INTERFACE_ID(IWICImagingFactory, 0xEC5EC8A9, 0xC395, 0x4314, 0x9C, 0x77, 0x54, 0xD7, 0xA9, 0x35, 0xFF, 0x70);

// This names the class to create, while the ID above names the interface to ask it for; creation
// needs both, and they are not interchangeable.
QK_GUID(CLSID_WICImagingFactory, 0xCACAF262, 0x9370, 0x4615, 0xA1, 0x3B, 0x9F, 0x55, 0x39, 0xDA, 0x4C, 0x0A);

// ---- pixel formats ------------------------------------------------------------------------------
QK_GUID(GUID_WICPixelFormatDontCare, 0x6FDDC324, 0x4E03, 0x4BFE, 0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x00);
// The pixel format IDs differ only in their last byte, so comparing just the leading fields would
// treat them all as one. This format has 3 bytes per pixel in the order blue, green, red: 10
// pixels take 30 bytes.
QK_GUID(GUID_WICPixelFormat24bppBGR, 0x6FDDC324, 0x4E03, 0x4BFE, 0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x0C);
// Four bytes per pixel like the BGRA formats, but the fourth carries no alpha; reading it as alpha
// could make an image vanish.
QK_GUID(GUID_WICPixelFormat32bppBGR, 0x6FDDC324, 0x4E03, 0x4BFE, 0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x0E);
QK_GUID(GUID_WICPixelFormat32bppBGRA, 0x6FDDC324, 0x4E03, 0x4BFE, 0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x0F);
// The P stands for premultiplied: colours are already scaled by alpha. A blue of 200 at alpha 128
// is stored as about 200 * 128 / 255 = 100, so treating it as plain BGRA darkens translucent
// pixels.
QK_GUID(GUID_WICPixelFormat32bppPBGRA, 0x6FDDC324, 0x4E03, 0x4BFE, 0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x10);
// Four 32-bit floats make a pixel of 16 bytes, so 10 pixels need a row of 160 bytes.
QK_GUID(GUID_WICPixelFormat128bppRGBAFloat, 0x6FDDC324, 0x4E03, 0x4BFE, 0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9,
        0x19);
// Also 16 bytes per pixel although it has only three colours; the fourth float is padding, so
// stepping by 12 bytes would lose the pixel boundaries.
QK_GUID(GUID_WICPixelFormat128bppRGBFloat, 0x6FDDC324, 0x4E03, 0x4BFE, 0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9,
        0x1B);
