// Connecting a plug-in into a section: the formats each pin of the plug-in is offered, in order,
// what the proxies settle on, the buffers they convert into, and the linking of neighbours.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "base/qkerrorhandler.h"
#include "section_rig.h"

namespace {

using fxtest::FormatText;
using fxtest::Wave;

// Splits on whitespace, so the trailing space in the shared type lists adds no entry, and an empty
// string gives an empty list, which is how a row says that no offer is expected.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class Negotiation : public fxtest::SectionTest {};

// Runs one connection per table row against a fresh chain and compares the order of offers on both
// pins, the settled formats and the proxy buffer sizes. The plug-in's rules decide where each
// search stops.
TEST_F(Negotiation, OfferSequencesAndSettledFormats) {
  // These are the wave format tags for IEEE float and integer PCM. Formats are written as
  // tag:channels:rate:bits, so Wave(F, 2, 44100, 32) reads 3:2:44100:32.
  constexpr WORD F = 3, P = 1;
  // The trailing space lets the lists be joined by plain concatenation. The stereo list leaves out
  // 3:2:44100:32 because that is the requested format, which is asked first and removed before the
  // comparison.
  const std::string stereoTypes = "1:2:44100:32 1:2:44100:24 1:2:44100:16 1:2:44100:8 65024:2:44100:32 ";
  const std::string monoTypes = "3:1:44100:32 1:1:44100:32 1:1:44100:24 1:1:44100:16 1:1:44100:8 65024:1:44100:32 ";
  struct Case {
    const char* what;
    WAVEFORMATEX format;
    DWORD rules;
    HRESULT result;
    // An offer list ends with the format that was taken. In the 16-bit row the search passes 32
    // and 24 bits and stops at 1:2:44100:16, so the 8-bit type is not reached.
    std::string inputOffers;   // after the requested format itself
    std::string outputOffers;  // all of them
    // A "-" in the format columns means that the proxy has no converted format.
    const char* sourceConverted;
    const char* renderFormat;     // what the plug-in delivers
    const char* renderConverted;  // what the output goes back to
    // The buffer sizes are compared just for rows that connect. Float stereo turned into 16-bit
    // stereo or float mono goes from 8 to 4 bytes a frame, so 105840 becomes 52920. At 22,050 Hz
    // the frame count is not reduced, so the size stays 105840.
    LONG sourceBuffer;            // buffer size of the source proxy's allocator
    LONG renderBuffer;  // the render proxy's buffers hold the chain buffer's frames in the plug-in's format
  };
  // The doubled render sizes follow from this number: 105840 bytes read as 4-byte frames are
  // 26,460 frames, or 211680 bytes of float stereo. In the 22,050 Hz row the frames stay at 8
  // bytes, but 13,230 of them become 26,460 when the rate doubles, which gives the same 211680.
  const LONG chainBuffer = 105840;  // 13,230 frames of 8 bytes
  // The row that refuses everything spells out the full search after the requested format: 5
  // stereo types, 6 mono types, 3 lower rates, then the stereo and mono lists once more, 25 offers
  // in total. With nothing accepted on the input, the output pin is offered nothing.
  const Case cases[] = {
      {"16-bit only", Wave(F, 2, 44100, 32), QKTFX_PCM16_ONLY, S_OK, "1:2:44100:32 1:2:44100:24 1:2:44100:16",
       "1:2:44100:16", "1:2:44100:16", "1:2:44100:16", "3:2:44100:32", chainBuffer / 2, chainBuffer * 2},
      {"mono only", Wave(F, 2, 44100, 32), QKTFX_MONO_ONLY, S_OK, stereoTypes + "3:1:44100:32", "3:1:44100:32",
       "3:1:44100:32", "3:1:44100:32", "3:2:44100:32", chainBuffer / 2, chainBuffer * 2},
      {"22,050 only", Wave(F, 2, 44100, 32), QKTFX_22050_ONLY, S_OK, stereoTypes + monoTypes + "3:2:22050:32",
       "3:2:22050:32", "3:2:22050:32", "3:2:22050:32", "3:2:44100:32", chainBuffer, chainBuffer * 2},
      {"float taken as it is", Wave(F, 2, 44100, 32), 0, S_OK, "", "3:2:44100:32", "-", "3:2:44100:32", "-",
       chainBuffer, chainBuffer},
      {"output gives 16-bit only", Wave(F, 2, 44100, 32), QKTFX_OUT_PCM16, S_OK, "",
       "3:2:44100:32 3:2:44100:32 1:2:44100:32 1:2:44100:24 1:2:44100:16", "-", "1:2:44100:16", "3:2:44100:32",
       chainBuffer, chainBuffer},
      {"nothing taken: the whole search", Wave(F, 2, 44100, 32), QKTFX_REFUSE_ALL, QK_E_PLUGINMEDIATYPE,
       stereoTypes + monoTypes + "3:2:22050:32 3:2:11025:32 3:2:8000:32 " + stereoTypes + monoTypes, "", "-", "-",
       "-", chainBuffer, chainBuffer},
      {"16-bit at 88,200 Hz", Wave(P, 2, 88200, 16), QKTFX_REFUSE_ALL, QK_E_PLUGINMEDIATYPE,
       "1:2:88200:8 65024:2:88200:32 1:1:88200:16 1:1:88200:8 65024:1:88200:32", "", "-", "-", "-", 0, 0},
      {"32-bit integer tag", Wave(0xFE00, 2, 44100, 32), QKTFX_REFUSE_ALL, QK_E_PLUGINMEDIATYPE,
       "1:2:44100:32 1:2:44100:24 1:2:44100:16 1:2:44100:8", "", "-", "-", "-", 0, 0},
      {"six channels are not searched", Wave(F, 6, 44100, 32), QKTFX_REFUSE_ALL, QK_E_PLUGINMEDIATYPE, "", "", "-",
       "-", "-", 0, 0},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure messages, since the checks below share the same line numbers
    // for each row.
    SCOPED_TRACE(c.what);
    MakeChain(c.format);
    IBaseFilter* f = MakeFilter(c.rules);
    CQKFilterGraph* s = MakeSection(f);
    // The error details are initialised before connecting because the refused branch below reads
    // the message and code that this attempt leaves behind.
    QkErrorHandler_DetailsInit();
    EXPECT_EQ(s->ConnectPlugIn(type_, graph_->ChainAllocator()), c.result);
    EXPECT_EQ(s->IsConnected(), c.result == S_OK ? 1u : 0u);

    std::vector<std::string> in = Offers(f, false);
    // front() and erase() are undefined on an empty vector, so the test has to stop here if the
    // input pin was asked nothing.
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in.front(), FormatText(c.format)) << "the requested format is asked first";
    in.erase(in.begin());
    EXPECT_EQ(in, Split(c.inputOffers));
    EXPECT_EQ(Offers(f, true), Split(c.outputOffers));

    CSourceProxy* src = s->SourceProxy();
    CRenderProxy* ren = s->RenderProxy();
    if (c.result == S_OK) {
      EXPECT_EQ(FormatText(src->ConvertedFormat()), c.sourceConverted);
      EXPECT_EQ(FormatText(ren->SectionFormat()), c.renderFormat);
      EXPECT_EQ(FormatText(ren->ConvertedFormat()), c.renderConverted);
      // The flag and the stored format must agree: a proxy converts exactly when it holds a
      // converted format.
      EXPECT_EQ(src->Converting(), src->ConvertedFormat() ? 1u : 0u);
      EXPECT_EQ(ren->Converting(), ren->ConvertedFormat() ? 1u : 0u);
      ALLOCATOR_PROPERTIES sp{}, rp{};
      ASSERT_NE(src->BufferAllocator(), nullptr);
      ASSERT_NE(ren->BufferAllocator(), nullptr);
      src->BufferAllocator()->GetProperties(&sp);
      ren->BufferAllocator()->GetProperties(&rp);
      EXPECT_EQ(sp.cbBuffer, c.sourceBuffer);
      EXPECT_EQ(rp.cbBuffer, c.renderBuffer);
      // The plug-in's input is connected in the format the source proxy settled on.
      WAVEFORMATEX got{};
      ASSERT_EQ(Control(f)->GetInputFormat(&got), S_OK);
      // Without a conversion the plug-in is connected in the requested format itself, so the "-"
      // of the table cannot be used for the comparison.
      EXPECT_EQ(FormatText(got), src->ConvertedFormat() ? c.sourceConverted : FormatText(c.format));
    } else {
      // A failed negotiation must leave the source proxy unconnected and without a plug-in input
      // pin, not half joined to a pin that refused.
      EXPECT_EQ(src->Connected(), 0u);
      EXPECT_EQ(src->PlugInInput(), nullptr);
      DWORD last = 0, lines = 0;
      LPCWSTR details = QkErrorHandler_DetailsInfo(&last, &lines, nullptr);
      ASSERT_NE(details, nullptr);
      EXPECT_EQ(last, DWORD(QK_E_PLUGINMEDIATYPE));
      EXPECT_NE(qktest::Utf16ToUtf8(details).find("Plugin does not support required connection"), std::string::npos);
    }
    // Rebuilds the fixture by hand so that no chain, section or offer log carries over to the next
    // row. The calls stay balanced: the framework's own SetUp precedes the first row and its
    // TearDown matches the last SetUp made here. Pointers taken from this row are not used after
    // this point.
    TearDown();
    SetUp();
  }
}

// Checks the converted type byte by byte, because the plug-in receives this block and a stray
// value in a derived field would not show in the short text form.
TEST_F(Negotiation, ConvertedFormatIsAPlainRecord) {
  MakeChain(Wave(3, 2, 44100, 32));
  CQKFilterGraph* s = MakeSection(MakeFilter(QKTFX_PCM16_ONLY));
  ASSERT_EQ(s->ConnectPlugIn(type_, graph_->ChainAllocator()), S_OK);
  const AM_MEDIA_TYPE* t = s->SourceProxy()->ConvertedFormat();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->majortype, MEDIATYPE_Audio);
  EXPECT_EQ(t->formattype, FORMAT_WaveFormatEx);
  // 18 is the size of a packed WAVEFORMATEX. The assertion also keeps the memcmp below from
  // reading past a shorter block.
  ASSERT_EQ(t->cbFormat, 18u);
  // The derived fields must fit together: 2 channels of 2 bytes make a 4-byte frame, and 44100
  // frames of 4 bytes make 176400 bytes a second. The last 0 says that no extra bytes follow the
  // structure.
  const WAVEFORMATEX want{1, 2, 44100, 176400, 4, 16, 0};
  EXPECT_EQ(std::memcmp(t->pbFormat, &want, 18), 0);
  ALLOCATOR_PROPERTIES p{};
  s->SourceProxy()->BufferAllocator()->GetProperties(&p);
  // The expected alignment equals the 4-byte frame of the converted format, where the chain's
  // float stereo frame has 8 bytes.
  EXPECT_EQ(p.cbAlign, 4);
  EXPECT_EQ(p.cbPrefix, 0);
  EXPECT_EQ(p.cBuffers, 4);
}

// A step up in rate (32,000 to 44,100 Hz) needs more frames than the chain's buffer holds.
TEST_F(Negotiation, UpwardRateStepSizesBuffersByRate) {
  WAVEFORMATEX from = Wave(1, 2, 32000, 16), to = Wave(1, 2, 44100, 16);
  // 128000 bytes are 32,000 frames of 4 bytes, one second of sound. At 44,100 Hz that second needs
  // 44,100 frames, or 176400 bytes.
  EXPECT_EQ(qkgraph::ConvertedBufferSize(32000 * 4, &from, &to), 44100 * 4);
  // Scaling down by rate would give 128000 bytes, but the size stays at 44,100 frames, so a lower
  // target rate never shrinks the frame count.
  EXPECT_EQ(qkgraph::ConvertedBufferSize(44100 * 4, &to, &from), 44100 * 4) << "a step down keeps the frames";
  WAVEFORMATEX mono8 = Wave(1, 1, 44100, 8);
  // 4003 bytes hold 1000 complete 4-byte frames and 3 bytes left over. The remainder is dropped,
  // and 1000 frames of 8-bit mono take 1000 bytes.
  EXPECT_EQ(qkgraph::ConvertedBufferSize(4 * 1000 + 3, &to, &mono8), 1000) << "whole frames only";
}

// Both plug-ins take and deliver 16-bit stereo in a float chain. Unlinked, the first section
// converts to float and the second converts back; linking must remove both steps, and unlinking
// must restore both.
TEST_F(Negotiation, LinkedNeighboursAvoidDoubleConversion) {
  MakeChain(Wave(3, 2, 44100, 32));
  CQKFilterGraph* a = MakeSection(MakeFilter(QKTFX_PCM16_ONLY));
  CQKFilterGraph* b = MakeSection(MakeFilter(QKTFX_PCM16_ONLY));
  // Both sections are connected before they are linked, so each has already settled its own
  // formats and the link can compare them.
  ASSERT_EQ(a->ConnectPlugIn(type_, graph_->ChainAllocator()), S_OK);
  ASSERT_EQ(b->ConnectPlugIn(type_, graph_->ChainAllocator()), S_OK);
  EXPECT_EQ(a->RenderProxy()->Converting(), 1u);
  EXPECT_EQ(b->SourceProxy()->Converting(), 1u);

  a->LinkToNext(b);
  EXPECT_EQ(a->RenderProxy()->NextSource(), b->SourceProxy());
  EXPECT_EQ(a->RenderProxy()->Converting(), 0u) << "the plug-in already delivers what the next one takes";
  EXPECT_EQ(b->SourceProxy()->Converting(), 0u);

  // After the link is undone each section faces the float chain again, so the conversions switched
  // off by the link have to return without a new negotiation.
  a->Unlink(1);
  EXPECT_EQ(a->RenderProxy()->NextSource(), nullptr);
  EXPECT_EQ(a->RenderProxy()->Converting(), 1u);
  EXPECT_EQ(b->SourceProxy()->Converting(), 1u);
}

// Here the neighbours' formats differ, so one conversion must remain. It moves into the first
// section's render proxy, which goes from float mono directly to 16-bit stereo, and the second
// section's source proxy has nothing left to do.
TEST_F(Negotiation, LinkConvertsStraightIntoTheNextPlugInsFormat) {
  MakeChain(Wave(3, 2, 44100, 32));
  CQKFilterGraph* a = MakeSection(MakeFilter(QKTFX_MONO_ONLY));    // delivers float mono
  CQKFilterGraph* b = MakeSection(MakeFilter(QKTFX_PCM16_ONLY));   // takes 16-bit stereo
  ASSERT_EQ(a->ConnectPlugIn(type_, graph_->ChainAllocator()), S_OK);
  ASSERT_EQ(b->ConnectPlugIn(type_, graph_->ChainAllocator()), S_OK);
  // Kept to prove below that unlinking brings back this same object. The proxy must keep it alive
  // during the link, because its properties are read while another allocator is in use.
  CQKMemAllocator* before = a->RenderProxy()->BufferAllocator();

  a->LinkToNext(b);
  CRenderProxy* r = a->RenderProxy();
  EXPECT_EQ(r->Converting(), 1u);
  EXPECT_EQ(FormatText(r->DownstreamFormat()), "1:2:44100:16");
  EXPECT_EQ(b->SourceProxy()->Converting(), 0u);
  ALLOCATOR_PROPERTIES p{};
  ASSERT_NE(r->BufferAllocator(), nullptr);
  r->BufferAllocator()->GetProperties(&p);
  ALLOCATOR_PROPERTIES old{};
  before->GetProperties(&old);
  // Dividing by the 8-byte float stereo frame gives the frame count, and 4 is the size of a 16-bit
  // stereo frame. An old size of 211680 bytes is 26,460 frames, which makes 105840 bytes in the
  // new format.
  EXPECT_EQ(p.cbBuffer, old.cbBuffer / 8 * 4) << "the same frames, in the next plug-in's format";
  EXPECT_EQ(p.cbAlign, 4);

  a->Unlink(1);
  EXPECT_EQ(r->BufferAllocator(), before) << "the allocator set aside is used again";
  EXPECT_EQ(r->DownstreamFormat(), nullptr);
  EXPECT_EQ(r->Converting(), 1u);
  EXPECT_EQ(b->SourceProxy()->Converting(), 1u);
}

// Exercises the pin interface of both proxies in a section without a plug-in, so the first answers
// are those of unconnected pins. Several out parameters start with a wrong value to prove that the
// call writes them.
TEST_F(Negotiation, ProxyPinAnswers) {
  MakeChain(Wave(3, 2, 44100, 32));
  CQKFilterGraph* s = MakeSection(nullptr);
  CRenderProxy* r = s->RenderProxy();
  CSourceProxy* src = s->SourceProxy();
  IPin* rp = static_cast<IPin*>(r);
  IPin* sp = static_cast<IPin*>(src);

  LPWSTR id = nullptr;
  ASSERT_EQ(rp->QueryId(&id), S_OK);
  EXPECT_EQ(qktest::Utf16ToUtf8(id), "0");
  // By the COM rule for QueryId the string belongs to the caller and comes from the task
  // allocator.
  CoTaskMemFree(id);
  PIN_INFO info{};
  // Preset to a non-null pointer, so the null found below must have been written by QueryPinInfo.
  // A caller therefore gets no filter here and has no reference to release.
  info.pFilter = reinterpret_cast<IBaseFilter*>(&info);
  ASSERT_EQ(rp->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.pFilter, nullptr);
  EXPECT_EQ(info.dir, PINDIR_INPUT);
  EXPECT_EQ(qktest::Utf16ToUtf8(info.achName), "Input");
  PIN_DIRECTION d = PINDIR_INPUT;
  EXPECT_EQ(sp->QueryDirection(&d), S_OK);
  EXPECT_EQ(d, PINDIR_OUTPUT);

  EXPECT_EQ(rp->QueryAccept(nullptr), S_OK);
  const WAVEFORMATEX pcm16 = Wave(1, 2, 44100, 16);
  std::unique_ptr<AM_MEDIA_TYPE, fxtest::AmTypeDeleter> pcm(qkgraph::CreateWaveMediaType(&pcm16));
  // The section works in float stereo, so its render pin turns down a 16-bit type when asked.
  EXPECT_EQ(rp->QueryAccept(pcm.get()), VFW_E_TYPE_NOT_ACCEPTED);

  IPin* peer = reinterpret_cast<IPin*>(1);
  EXPECT_EQ(rp->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(peer, nullptr);
  AM_MEDIA_TYPE mt{};
  EXPECT_EQ(rp->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
  // The source proxy is an output pin, and end of stream is a notice meant for input pins.
  EXPECT_EQ(sp->EndOfStream(), E_UNEXPECTED);
  // Disconnecting a pin that has no connection is not an error; S_FALSE tells it apart from the
  // S_OK given further down for a real disconnect.
  EXPECT_EQ(sp->Disconnect(), S_FALSE);
  EXPECT_EQ(rp->Disconnect(), S_FALSE);

  // Interfaces: the render proxy takes blocks, the source proxy does not.
  IMemInputPin* mem = nullptr;
  EXPECT_EQ(r->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&mem)), S_OK);
  if (mem) mem->Release();
  EXPECT_EQ(src->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&mem)), E_NOINTERFACE);
  IBaseFilter* bf = nullptr;
  EXPECT_EQ(rp->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&bf)), S_OK);
  if (bf) {
    CLSID c = CLSID_QKGraph;
    EXPECT_EQ(bf->GetClassID(&c), S_OK);
    EXPECT_EQ(c, GUID_NULL);
    EXPECT_EQ(bf->Run(0), E_NOTIMPL);
    bf->Release();
  }

  // Connecting a connected pin, and the media type of a connection.
  ASSERT_EQ(rp->ReceiveConnection(sp, pcm.get()), S_OK);
  EXPECT_EQ(rp->ReceiveConnection(sp, pcm.get()), VFW_E_ALREADY_CONNECTED);
  EXPECT_EQ(rp->Connect(sp, pcm.get()), VFW_E_ALREADY_CONNECTED);
  ASSERT_EQ(rp->ConnectionMediaType(&mt), S_OK);
  ASSERT_EQ(mt.cbFormat, 18u);
  const WAVEFORMATEX zero{};
  // The connected pin reports a format block of 18 zero bytes, not the 16-bit format passed in, so
  // callers cannot learn the real format from this call.
  EXPECT_EQ(std::memcmp(mt.pbFormat, &zero, 18), 0);
  // The structure is on the stack, so just the format block, which the call allocated for the
  // caller, is freed.
  CoTaskMemFree(mt.pbFormat);
  EXPECT_EQ(rp->Disconnect(), S_OK);

  // Each EnumMediaTypes gives a fresh copy of the section format.
  IEnumMediaTypes* e = nullptr;
  ASSERT_EQ(sp->EnumMediaTypes(&e), S_OK);
  AM_MEDIA_TYPE* got = nullptr;
  ASSERT_EQ(e->Next(1, &got, nullptr), S_OK);
  EXPECT_EQ(FormatText(got), "3:2:44100:32");
  EXPECT_NE(got, src->SectionFormat());
  qkgraph::DeleteMediaType(got);
  // A count of 0 shows that the test held the last reference and that the enumerator is gone.
  EXPECT_EQ(e->Release(), 0u);
}

}  // namespace
