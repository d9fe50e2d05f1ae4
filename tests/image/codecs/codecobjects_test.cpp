// The codec factory and the imaging objects' COM shape: information objects, decoders, encoders,
// frame interfaces and reference counts.
#include "codec_support.h"
#include "image/codecs/qkcodecfactory.h"
#include "image/codecs/qkdpxcodec.h"

namespace qkcodec_test {
namespace {

using qk::still::NewDpxDecoder;
using qk::still::NewDpxEncoder;

// Drives the DPX codec and its factory through their COM interfaces and checks results,
// out-parameters and reference counts. Small DPX files built in memory reach the decoders through
// memory streams, or through a temporary directory when the factory opens them by name. Objects
// from NewDpxDecoder and NewDpxEncoder start with no reference, so a test calls AddRef before
// using one directly, while objects handed out by a COM call arrive already counted. A Release
// that returns 0 then shows that nothing else holds the object, which is why the order of releases
// matters.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A small valid DPX file: 2 x 1 pixels of 8-bit RGB.
Bytes SmallDpx(bool big) {
  // The numbers are width, height, bits per component and packing. One row is 2 * 3 = 6 bytes
  // here, without the two padding bytes that would fill its last word.
  DpxFile f(big, 2, 1, 8, 0);
  f.Raw({10, 20, 30, 40, 50, 60});
  return f.b;
}

IWICBitmapDecoder* DecoderOn(IStream* s) {
  IWICBitmapDecoder* d = NewDpxDecoder();
  // The new decoder has no reference yet; this one belongs to the caller, who must release it.
  d->AddRef();
  EXPECT_EQ(d->Initialize(s, WICDecodeMetadataCacheOnDemand), S_OK);
  return d;
}

TEST(CodecInfo, ConstantAnswersAndTheTextRule) {
  IWICBitmapDecoder* decoder = NewDpxDecoder();
  decoder->AddRef();
  IWICBitmapDecoderInfo* info = nullptr;
  ASSERT_EQ(decoder->GetDecoderInfo(&info), S_OK);
  // The information object must work without the decoder it came from, so the decoder goes first.
  EXPECT_EQ(decoder->Release(), 0u);

  WCHAR buf[64];
  UINT n = 99;
  // Capacity counts the terminator: 3 leaves room for two characters of ".dpx" and the zero, so
  // the text is cut but the call still succeeds.
  ASSERT_EQ(info->GetFileExtensions(3, buf, &n), S_OK);
  EXPECT_EQ(std::u16string(buf), u".d");
  EXPECT_EQ(n, 3u);
  // A null buffer with capacity 0 asks for the size: four characters and the terminator make 5.
  ASSERT_EQ(info->GetFileExtensions(0, nullptr, &n), S_OK);
  EXPECT_EQ(n, 5u);
  buf[0] = u'x';
  // With a real buffer, capacity 0 is no size query: the length becomes 0 and the buffer keeps its
  // old first character.
  ASSERT_EQ(info->GetFileExtensions(0, buf, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], u'x');
  EXPECT_EQ(info->GetFileExtensions(0, nullptr, nullptr), E_INVALIDARG);
  ASSERT_EQ(info->GetFileExtensions(64, buf, nullptr), S_OK);
  EXPECT_EQ(std::u16string(buf), u".dpx");

  struct Text {
    HRESULT (STDMETHODCALLTYPE IWICBitmapDecoderInfo::*get)(UINT, WCHAR*, UINT*);
    const char16_t* want;
  };
  const Text texts[] = {{&IWICBitmapDecoderInfo::GetAuthor, u"Quenlo Media Inc."},
                        {&IWICBitmapDecoderInfo::GetVersion, u"1.0"},
                        {&IWICBitmapDecoderInfo::GetSpecVersion, u"1.0"},
                        {&IWICBitmapDecoderInfo::GetFriendlyName, u"DPX Decoder"}};
  for (const Text& t : texts) {
    ASSERT_EQ((info->*t.get)(64, buf, &n), S_OK);
    EXPECT_EQ(std::u16string(buf), t.want);
  }

  WICComponentType type{};
  GUID g{};
  // 7 and 2 are not among the expected answers, so a getter that succeeds without writing is
  // caught.
  DWORD status = 7;
  BOOL b = 2;
  EXPECT_EQ(info->GetComponentType(&type), S_OK);
  EXPECT_EQ(type, WICDecoder);
  EXPECT_EQ(info->GetCLSID(&g), S_OK);
  EXPECT_EQ(g, CLSID_DPXBitmapDecoder);
  EXPECT_EQ(info->GetVendorGUID(&g), S_OK);
  EXPECT_EQ(g, GUID_QkStillCodecVendor);
  EXPECT_EQ(info->GetContainerFormat(&g), S_OK);
  EXPECT_EQ(g, GUID_ContainerFormatDpx);
  EXPECT_EQ(info->GetSigningStatus(&status), S_OK);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(info->DoesSupportLossless(&b), S_OK);
  EXPECT_EQ(b, TRUE);
  // b still holds TRUE from the lossless answer, so the first FALSE must have been written by the
  // call.
  for (auto q : {&IWICBitmapDecoderInfo::DoesSupportAnimation, &IWICBitmapDecoderInfo::DoesSupportChromakey,
                 &IWICBitmapDecoderInfo::DoesSupportMultiframe}) {
    EXPECT_EQ((info->*q)(&b), S_OK);
    EXPECT_EQ(b, FALSE);
    EXPECT_EQ((info->*q)(nullptr), E_INVALIDARG);
  }
  EXPECT_EQ(info->GetCLSID(nullptr), E_INVALIDARG);
  EXPECT_EQ(info->GetMimeTypes(64, buf, &n), E_NOTIMPL);
  EXPECT_EQ(info->GetPatterns(0, nullptr, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(info->MatchesMimeType(u"image/dpx", &b), E_NOTIMPL);

  // Only IUnknown and the most derived interface.
  void* p = nullptr;
  EXPECT_EQ(info->QueryInterface(IID_IWICBitmapCodecInfo, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(info->QueryInterface(IID_IWICComponentInfo, &p), E_NOINTERFACE);
  EXPECT_EQ(info->QueryInterface(IID_IWICBitmapDecoderInfo, nullptr), E_INVALIDARG);

  // A fresh decoder, not initialised, already knows its container.
  IWICBitmapDecoder* made = nullptr;
  ASSERT_EQ(info->CreateInstance(&made), S_OK);
  EXPECT_EQ(made->GetContainerFormat(&g), S_OK);
  EXPECT_EQ(g, GUID_ContainerFormatDpx);
  // CreateInstance returns a counted object, unlike NewDpxDecoder, so one Release without an
  // AddRef frees it.
  EXPECT_EQ(made->Release(), 0u);
  EXPECT_EQ(info->Release(), 0u);

  // The encoder's information object.
  IWICBitmapEncoder* encoder = NewDpxEncoder();
  encoder->AddRef();
  IWICBitmapEncoderInfo* einfo = nullptr;
  ASSERT_EQ(encoder->GetEncoderInfo(&einfo), S_OK);
  EXPECT_EQ(encoder->Release(), 0u);
  EXPECT_EQ(einfo->GetComponentType(&type), S_OK);
  EXPECT_EQ(type, WICEncoder);
  EXPECT_EQ(einfo->GetCLSID(&g), S_OK);
  EXPECT_EQ(g, CLSID_DPXBitmapEncoder);
  ASSERT_EQ(einfo->GetFriendlyName(64, buf, &n), S_OK);
  EXPECT_EQ(std::u16string(buf), u"DPX Encoder");
  EXPECT_EQ(einfo->QueryInterface(IID_IWICBitmapDecoderInfo, &p), E_NOINTERFACE);
  IWICBitmapEncoder* madeEncoder = nullptr;
  ASSERT_EQ(einfo->CreateInstance(&madeEncoder), S_OK);
  EXPECT_EQ(madeEncoder->Release(), 0u);
  EXPECT_EQ(einfo->Release(), 0u);
}

// Names and contents disagree: DPX data sit behind .bin and .img, while the two .dpx files hold
// none, so success has to come from the file's first bytes.
TEST(CodecFactory, PrivatePathOpensByMagic) {
  ComScope com;  // the system factory exists and knows no codec
  TempDir dir;
  WriteFileBytes(dir / "le.bin", SmallDpx(false));
  WriteFileBytes(dir / "be.img", SmallDpx(true));
  // Three bytes can't hold the four-byte magic; the 2048 bytes of the next file can, but don't
  // match it.
  WriteFileBytes(dir / "short.dpx", {'S', 'D', 'P'});
  WriteFileBytes(dir / "other.dpx", Bytes(2048, 'x'));
  for (const char* name : {"le.bin", "be.img"}) {
    IWICBitmapDecoder* d = nullptr;
    ASSERT_EQ(CodecFactory::CreateDecoderFromFilename(Wide(dir / name).c_str(), &d), S_OK) << name;
    GUID g{};
    EXPECT_EQ(d->GetContainerFormat(&g), S_OK);
    EXPECT_EQ(g, GUID_ContainerFormatDpx);
    IWICBitmapFrameDecode* frame = nullptr;
    ASSERT_EQ(d->GetFrame(0, &frame), S_OK);
    UINT w = 0, h = 0;
    EXPECT_EQ(frame->GetSize(&w, &h), S_OK);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 1u);
    frame->Release();
    EXPECT_EQ(d->Release(), 0u);
  }
  // A non-null start value shows that a failed open clears the result.
  IWICBitmapDecoder* d = reinterpret_cast<IWICBitmapDecoder*>(1);
  EXPECT_EQ(CodecFactory::CreateDecoderFromFilename(Wide(dir / "short.dpx").c_str(), &d), E_FAIL);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(CodecFactory::CreatePrivateDecoderFromFilename(Wide(dir / "other.dpx").c_str(), &d), E_FAIL);
  // A file that can't be opened gives the system's error rather than the E_FAIL of unknown
  // contents.
  EXPECT_EQ(CodecFactory::CreatePrivateDecoderFromFilename(Wide(dir / "missing.dpx").c_str(), &d),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CodecFactory::CreatePrivateDecoderFromFilename(Wide(dir / "le.bin").c_str(), nullptr), E_INVALIDARG);
}

TEST(CodecFactory, EncodersByContainerAndWithoutCom) {
  // No COM on this thread: no system factory, so the private path answers.
  IWICBitmapEncoder* e = nullptr;
  ASSERT_EQ(CodecFactory::CreateEncoder(GUID_ContainerFormatDpx, &e), S_OK);
  GUID g{};
  EXPECT_EQ(e->GetContainerFormat(&g), S_OK);
  EXPECT_EQ(g, GUID_ContainerFormatDpx);
  EXPECT_EQ(e->Release(), 0u);
  EXPECT_EQ(CodecFactory::CreateEncoderFromContainer(GUID_ContainerFormatDpx, nullptr), E_INVALIDARG);
  // The factory matches container formats, so the encoder's class id finds nothing. e still held
  // the freed encoder's address, so the null afterwards comes from this call.
  EXPECT_EQ(CodecFactory::CreateEncoderFromContainer(CLSID_DPXBitmapEncoder, &e), E_FAIL);
  EXPECT_EQ(e, nullptr);

  TempDir dir;
  WriteFileBytes(dir / "x.dpx", SmallDpx(true));
  IWICBitmapDecoder* d = nullptr;
  ASSERT_EQ(CodecFactory::CreateDecoderFromFilename(Wide(dir / "x.dpx").c_str(), &d), S_OK);
  EXPECT_EQ(d->Release(), 0u);
}

// CheckDecoder takes the candidate pointer by reference and settles its ownership: a match leaves
// it with one reference for the caller, a mismatch or a failed read frees it and nulls the
// pointer. Candidates are passed in uncounted, without AddRef.
TEST(CodecFactory, CheckDecoderTakesOrDropsTheCandidate) {
  IStream* dpx = StreamOf(SmallDpx(true));
  // 100 zero bytes are long enough for a magic test that fails; two bytes are too short to read
  // it.
  IStream* other = StreamOf(Bytes(100, 0));
  IStream* tiny = StreamOf({1, 2});

  IWICBitmapDecoder* d = NewDpxDecoder();
  EXPECT_EQ(CodecFactory::CheckDecoder(d, dpx), S_OK);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Release(), 0u);  // the one reference it took

  d = NewDpxDecoder();
  // S_FALSE is a success code, so SUCCEEDED would not tell this mismatch from a match.
  EXPECT_EQ(CodecFactory::CheckDecoder(d, other), S_FALSE);
  EXPECT_EQ(d, nullptr);  // freed (the leak check would see it otherwise)
  d = NewDpxDecoder();
  EXPECT_EQ(CodecFactory::CheckDecoder(d, tiny), E_UNEXPECTED);
  EXPECT_EQ(d, nullptr);
  d = nullptr;
  EXPECT_EQ(CodecFactory::CheckDecoder(d, dpx), E_OUTOFMEMORY);
  for (IStream* s : {dpx, other, tiny}) EXPECT_EQ(s->Release(), 0u);
}

// QueryCapability reads at the current position and must put it back after a match, a mismatch and
// a short read, since decoding starts from the same position.
TEST(DpxDecoderObject, MagicTestKeepsTheStreamPosition) {
  IWICBitmapDecoder* d = NewDpxDecoder();
  d->AddRef();
  // Five zero bytes ahead of the DPX data make position 5 match and position 0 fail.
  Bytes bytes(5, 0);
  const Bytes dpx = SmallDpx(false);
  bytes.insert(bytes.end(), dpx.begin(), dpx.end());
  IStream* s = StreamOf(bytes);
  LARGE_INTEGER five{};
  five.QuadPart = 5;
  s->Seek(five, STREAM_SEEK_SET, nullptr);
  DWORD cap = 99;
  EXPECT_EQ(d->QueryCapability(s, &cap), S_OK);
  EXPECT_EQ(cap, DWORD(WICBitmapDecoderCapabilityCanDecodeAllImages));
  EXPECT_EQ(StreamPos(s), 5u);
  s->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(d->QueryCapability(s, &cap), S_FALSE);
  EXPECT_EQ(cap, 0u);
  EXPECT_EQ(StreamPos(s), 0u);
  LARGE_INTEGER nearEnd{};
  nearEnd.QuadPart = LONGLONG(bytes.size() - 3);
  s->Seek(nearEnd, STREAM_SEEK_SET, nullptr);
  cap = 99;
  EXPECT_EQ(d->QueryCapability(s, &cap), E_UNEXPECTED);
  EXPECT_EQ(cap, 0u);
  EXPECT_EQ(StreamPos(s), bytes.size() - 3);
  cap = 99;
  EXPECT_EQ(d->QueryCapability(nullptr, &cap), E_INVALIDARG);
  EXPECT_EQ(cap, 0u);
  EXPECT_EQ(d->QueryCapability(s, nullptr), E_INVALIDARG);
  EXPECT_EQ(d->Release(), 0u);
  EXPECT_EQ(s->Release(), 0u);
}

TEST(DpxDecoderObject, FramesAndTheirInterfaces) {
  IStream* s = StreamOf(SmallDpx(true));
  IWICBitmapDecoder* d = DecoderOn(s);
  UINT count = 0;
  EXPECT_EQ(d->GetFrameCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  IWICBitmapFrameDecode *f1 = nullptr, *f2 = nullptr;
  EXPECT_EQ(d->GetFrame(1, &f1), E_INVALIDARG);
  EXPECT_EQ(d->GetFrame(0, nullptr), E_INVALIDARG);
  ASSERT_EQ(d->GetFrame(0, &f1), S_OK);
  ASSERT_EQ(d->GetFrame(0, &f2), S_OK);
  // The decoder caches its frame: both calls return one object, with a reference for each caller.
  EXPECT_EQ(f1, f2);
  f2->Release();
  EXPECT_EQ(d->Release(), 0u);  // the frame outlives its decoder

  UINT n = 9;
  EXPECT_EQ(f1->GetColorContexts(0, nullptr, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f1->GetColorContexts(0, nullptr, nullptr), E_INVALIDARG);
  IWICBitmapSource* thumb = nullptr;
  EXPECT_EQ(f1->GetThumbnail(&thumb), WINCODEC_ERR_CODECNOTHUMBNAIL);
  EXPECT_EQ(f1->GetThumbnail(nullptr), E_INVALIDARG);
  // This one refuses before it looks at the pointer, whereas GetThumbnail checks for null first.
  EXPECT_EQ(f1->GetMetadataQueryReader(nullptr), WINCODEC_ERR_UNSUPPORTEDOPERATION);
  EXPECT_EQ(f1->CopyPalette(nullptr), E_NOTIMPL);
  double x = 0, y = 0;
  EXPECT_EQ(f1->GetResolution(&x, nullptr), E_INVALIDARG);
  EXPECT_EQ(f1->GetResolution(&x, &y), S_OK);
  EXPECT_EQ(x, 96.0);
  EXPECT_EQ(y, 96.0);

  void* p = nullptr;
  EXPECT_EQ(f1->QueryInterface(IID_IWICBitmapSourceTransform, &p), E_NOINTERFACE);
  IWICBitmapSource* source = nullptr;
  ASSERT_EQ(f1->QueryInterface(IID_IWICBitmapSource, reinterpret_cast<void**>(&source)), S_OK);
  EXPECT_EQ(static_cast<void*>(source), static_cast<void*>(f1));
  source->Release();
  IColorManagement* cm = nullptr;
  ASSERT_EQ(QkQueryInterface(f1, &cm), S_OK);
  EXPECT_EQ(cm->SetColorManagement(TRUE), S_OK);
  IUnknown* unknown = nullptr;
  // COM requires the same IUnknown pointer from any interface of an object; the colour interface
  // must therefore lead back to the frame.
  ASSERT_EQ(cm->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(f1));  // one identity
  unknown->Release();
  f1->Release();
  EXPECT_EQ(cm->Release(), 0u);  // the colour interface held the frame's last reference
  EXPECT_EQ(s->Release(), 0u);

  // Initialize again drops the cached frame; a null stream is refused.
  IStream* s2 = StreamOf(SmallDpx(false));
  IWICBitmapDecoder* d2 = DecoderOn(s2);
  IWICBitmapFrameDecode* g1 = nullptr;
  ASSERT_EQ(d2->GetFrame(0, &g1), S_OK);
  // The failed call still drops the decoder's reference to its frame, so the test's own reference
  // is the last and the next Release returns 0.
  EXPECT_EQ(d2->Initialize(nullptr, WICDecodeMetadataCacheOnDemand), E_INVALIDARG);
  EXPECT_EQ(g1->Release(), 0u);
  EXPECT_EQ(d2->GetColorContexts(0, nullptr, &n), S_OK);
  EXPECT_EQ(d2->GetThumbnail(nullptr), E_NOTIMPL);
  EXPECT_EQ(d2->Release(), 0u);
  EXPECT_EQ(s2->Release(), 0u);
}

// The header is read on first demand, and the attempt counts even when it fails. The first GetSize
// therefore reports the missing stream, the second succeeds with an empty size, and CopyPixels
// still fails.
TEST(DpxDecoderObject, FrameWithoutAStream) {
  IWICBitmapDecoder* d = NewDpxDecoder();
  d->AddRef();
  IWICBitmapFrameDecode* f = nullptr;
  ASSERT_EQ(d->GetFrame(0, &f), S_OK);
  UINT w = 1, h = 1;
  EXPECT_EQ(f->GetSize(&w, &h), E_UNEXPECTED);
  EXPECT_EQ(f->GetSize(&w, &h), S_OK);  // the header counts as read: 0 by 0
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
  BYTE px[16];
  EXPECT_EQ(f->CopyPixels(nullptr, 16, 16, px), E_UNEXPECTED);
  f->Release();
  EXPECT_EQ(d->Release(), 0u);
}

TEST(DpxEncoderObject, SettersFramesAndCommit) {
  ComScope com;
  IWICBitmapEncoder* e = NewDpxEncoder();
  e->AddRef();
  EXPECT_EQ(e->Commit(), E_UNEXPECTED);
  EXPECT_EQ(e->Initialize(nullptr, WICBitmapEncoderNoCache), E_INVALIDARG);
  IStream* s = StreamOf();
  EXPECT_EQ(e->Initialize(s, WICBitmapEncoderNoCache), S_OK);
  EXPECT_EQ(e->SetColorContexts(0, nullptr), E_INVALIDARG);
  EXPECT_EQ(e->SetPalette(nullptr), S_OK);
  EXPECT_EQ(e->GetMetadataQueryWriter(nullptr), E_NOTIMPL);

  IWICBitmapFrameEncode* frame = nullptr;
  // The address 1 is not a real bag; it makes visible that CreateNewFrame sets the pointer to
  // null.
  IPropertyBag2* options = reinterpret_cast<IPropertyBag2*>(1);
  EXPECT_EQ(e->CreateNewFrame(nullptr, &options), E_INVALIDARG);
  ASSERT_EQ(e->CreateNewFrame(&frame, &options), S_OK);
  EXPECT_EQ(options, nullptr);
  // Commit succeeds though the frame has written nothing yet; the file is produced by WriteSource.
  EXPECT_EQ(e->Commit(), S_OK);
  EXPECT_EQ(e->Release(), 0u);  // the encoder keeps no reference to its frame

  EXPECT_EQ(frame->Initialize(nullptr), S_OK);
  EXPECT_EQ(frame->SetSize(2, 1), S_OK);
  EXPECT_EQ(frame->SetPixelFormat(nullptr), E_INVALIDARG);
  EXPECT_EQ(frame->SetThumbnail(nullptr), E_NOTIMPL);
  EXPECT_EQ(frame->WritePixels(1, 8, 8, nullptr), E_NOTIMPL);
  EXPECT_EQ(frame->GetMetadataQueryWriter(nullptr), E_NOTIMPL);
  MemorySource src(2, 1, 4, GUID_WICPixelFormat32bppBGRA);
  // Formats the encoder doesn't take fail before anything is written, whatever SetPixelFormat said.
  EXPECT_EQ(frame->WriteSource(&src, nullptr), E_FAIL);  // still GUID_WICPixelFormatDontCare
  WICPixelFormatGUID bgr24 = GUID_WICPixelFormat24bppBGR;
  EXPECT_EQ(frame->SetPixelFormat(&bgr24), S_OK);
  EXPECT_EQ(frame->WriteSource(&src, nullptr), E_FAIL);
  // Both refusals must come before the header is written and before a row is asked of the source.
  EXPECT_TRUE(StreamBytes(s).empty());
  EXPECT_TRUE(src.requests.empty());
  EXPECT_EQ(frame->WriteSource(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(frame->Commit(), S_OK);

  void* p = nullptr;
  EXPECT_EQ(frame->QueryInterface(IID_IWICBitmapSource, &p), E_NOINTERFACE);
  IColorManagement* cm = nullptr;
  ASSERT_EQ(QkQueryInterface(frame, &cm), S_OK);
  // The colour interface keeps the frame alive, so its Release is the one that reaches 0.
  frame->Release();
  EXPECT_EQ(cm->Release(), 0u);
  EXPECT_EQ(s->Release(), 0u);
}

}  // namespace
}  // namespace qkcodec_test
