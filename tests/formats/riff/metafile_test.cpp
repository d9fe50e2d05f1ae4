// The metadata write API and the readers: sidecar ownership and the write, update and delete
// sequences; every kind written into a WAV and read back equal (libsndfile and ffprobe judging the
// file); merge rules of the readers; the camera AVI and clip-XML time codes.
#include <tuple>

#include "base/qklist.h"
#include "base/qkmemory.h"
#include "formats/riff/qkiff.h"
#include "formats/riff/qkmetafile.h"
#include "formats/riff/qkmetaread.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/riffio.h"
#include "meta_fixture.h"
#include "riff_fixture.h"

using namespace riff_test;
using namespace meta_test;

namespace {

// A file reader's metadata: enumerator streams, and the marker and summary streams of its slots.
class FakeReadMeta final : public IQkReadMeta, public IQkEnumMetaStreams {
 public:
  std::vector<Bytes> streams;
  Bytes cues, summary;  // empty: the slot has no stream
  bool enumerates = true;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualGUID(riid, IID_IQkEnumMetaStreams) && enumerates) *ppv = static_cast<IQkEnumMetaStreams*>(this);
    else if (IsEqualGUID(riid, IID_IQkReadMeta) || IsEqualGUID(riid, IID_IUnknown)) *ppv = static_cast<IQkReadMeta*>(this);
    else return *ppv = nullptr, E_NOINTERFACE;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetCuesStream)(IStream** s) override { return Slot(cues, s); }
  STDMETHOD(GetType2Stream)(IStream** s) override { return Slot({}, s); }
  STDMETHOD(Op5)(ULONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(Op6)(DWORD, LONGLONG, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetSummaryStream)(IStream** s) override { return Slot(summary, s); }
  STDMETHOD(Reset)() override { next_ = 0; return S_OK; }
  STDMETHOD(Next)(IStream** s) override {
    if (next_ >= streams.size()) return S_FALSE;
    *s = StreamOver(streams[next_++]);
    return S_OK;
  }

 private:
  static HRESULT Slot(const Bytes& b, IStream** s) {
    *s = nullptr;
    if (b.empty()) return E_FAIL;
    *s = StreamOver(b);
    return S_OK;
  }
  size_t next_ = 0;
};

Bytes CueMarkers(const std::vector<std::tuple<LONGLONG, LONGLONG, bool, std::u16string>>& markers) {
  Bytes b;
  Put32(b, 12);
  Put32(b, 100);
  Put32(b, DWORD(markers.size()));
  for (const auto& [start, length, region, label] : markers) {
    const Bytes text = label.empty() ? Bytes() : Utf16Bytes(label);
    QKMETA_MARKER_TAG m{28, start, length, region ? 1u : 0u, DWORD(text.size())};
    Add(b, &m, sizeof m);
    b.insert(b.end(), text.begin(), text.end());
  }
  return b;
}
Bytes SummaryTexts(const std::vector<std::pair<const char*, std::u16string>>& texts) {
  Bytes b;
  Put32(b, 12);
  Put32(b, 100);
  Put32(b, DWORD(texts.size()));
  for (const auto& [id, text] : texts) {
    const Bytes t = Utf16Bytes(text);
    Put32(b, 12);
    Put32(b, QkRiffId(*reinterpret_cast<const char(*)[5]>(id)));
    Put32(b, DWORD(t.size()));
    b.insert(b.end(), t.begin(), t.end());
  }
  return b;
}

// A heap list of items (owned).
struct HeapItems {
  tQKLIST* l = nullptr;
  HeapItems() { QkList_CreateExZ(&l, sizeof(void*), 4, 4, QKLIST_HEAPITEMS); }
  ~HeapItems() { QkList_Destroy(l); }
  int size() const { return l->itemCount; }
  // An enveloped item's record (its data size from the item header), or the first bytes of a plain one.
  Bytes At(int i, size_t plainBytes = 0) const {
    const BYTE* p = reinterpret_cast<BYTE**>(l->items)[i];
    if (plainBytes) return Bytes(p, p + plainBytes);
    tQKMETAITEMHEADER h;
    std::memcpy(&h, p, sizeof h);
    return Bytes(p + 28, p + 28 + h.cbData);
  }
};

std::vector<std::string> TopChunkIds(const Bytes& f) {
  std::vector<std::string> ids;
  for (size_t at = 12; at + 8 <= f.size();) {
    ids.emplace_back(f.begin() + at, f.begin() + at + 4);
    if (ids.back() == "LIST") ids.back() += ":" + std::string(f.begin() + at + 8, f.begin() + at + 12);
    const uint32_t size = Get32(f, at + 4);
    at += 8 + size + (size & 1);
  }
  return ids;
}
size_t CountId(const std::vector<std::string>& ids, const std::string& id) { return size_t(std::count(ids.begin(), ids.end(), id)); }

class MetaFile : public RiffTest {
 protected:
  void TearDown() override {
    QkPlat_SetFileSystemName(nullptr);
    RiffTest::TearDown();
  }
  void MakeSound(const std::string& name, int format = SF_FORMAT_WAV) const { MakeRamp(name, format); }
  LPCWSTR W(const std::string& name) {
    keep_.push_back(Path(name));
    return reinterpret_cast<LPCWSTR>(keep_.back().c_str());
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Native(name)); }
  // A sidecar whose "QKPI" names `media`.
  void MakeSidecar(const std::string& name, const std::string& media) {
    Bytes name0(media.begin(), media.end());
    name0.push_back(0);
    Write(name, RiffForm("QKPL", Chunk("qk04", Fill(4, 0)) + Chunk("QKPI", name0)));
  }
  std::vector<std::u16string> keep_;
};

// Every kind written into a WAV through the API comes back equal through the readers, the audio
// is untouched for libsndfile, and ffprobe reads the INFO and bext texts.
TEST_F(MetaFile, EveryKindRoundTrips) {
  MakeSound("a.wav");
  const SoundFile before = ReadSound(Native("a.wav"));
  FakeReadMeta src;
  const QKMETA_PLAYLIST_TAG seg{3, 0, 1000, 2, 0};
  Bytes seg_(sizeof seg);
  std::memcpy(seg_.data(), &seg, sizeof seg);
  Bytes trig = Fill(24, 5);
  Bytes cd = Fill(68, 9);
  QKMETA_CDTRACK_TAG track{};
  track.cbHeader = 62;
  track.dwTrackValue = 7;
  track.dwFlags = 3;
  track.code[0] = u'X';
  const Bytes t1 = Utf16Bytes(u"First"), t2 = Utf16Bytes(u"Second");
  track.cbFirstText = DWORD(t1.size());
  track.cbSecondText = DWORD(t2.size());
  Bytes trackRec(sizeof track);
  std::memcpy(trackRec.data(), &track, sizeof track);
  trackRec = trackRec + t1 + t2;
  QKMETA_SAMPLELOOP_TAG loop{0, 0, 100, 201, 0, 0};
  src.streams = {StreamBytes(QKMETATYPE_PLAYLIST, {seg_}),
                 StreamBytes(QKMETATYPE_TRIGGERLIST, {trig}),
                 StreamBytes(QKMETATYPE_SCOTT, {Fill(424, 2)}),
                 StreamBytes(QKMETATYPE_STRETCHINFO2, {Fill(20, 3)}),
                 StreamBytes(QKMETATYPE_BEATMARKERS, {Fill(52, 4), Fill(52, 6)}),
                 StreamBytes(QKMETATYPE_DETECTEDBEATS, {Fill(12, 8)}),
                 StreamBytes(QKMETATYPE_BEATMAPINFO, {Fill(48, 1)}),
                 StreamBytes(QKMETATYPE_BEATMAPMARKERS, {Fill(56, 7)}),
                 StreamBytes(QKMETATYPE_CDINFO, {cd}),
                 StreamBytes(QKMETATYPE_CDTRACKS, {trackRec}),
                 StreamBytes(QKMETATYPE_SAMPLER, {SamplerItem(60, {loop}, Fill(6, 1))}),
                 StreamBytes(QKMETATYPE_BWF, {NumberedItem(0, {1, 0, 0, 0}), NumberedItem(2, Utf16Bytes(u"Take five"))})};
  src.cues = CueMarkers({{10000000, 0, false, u"One"}, {20000000, 5000000, true, u""}});
  src.summary = SummaryTexts({{"INAM", u"Song"}, {"IART", u"Band"}});
  const DWORD all = 0x03FFFFFF & ~(QKFIO_META_SAMPLERLOOPS | QKFIO_META_UNKNOWNCHUNKS | QKFIO_META_TYPE2);
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("a.wav"), 0, 44100, &src, all, 0), S_OK);
  EXPECT_FALSE(Exists("a.wav.qkl"));

  const SoundFile after = ReadSound(Native("a.wav"));
  ASSERT_TRUE(after.opened);
  EXPECT_EQ(after.samples, before.samples);

  HANDLE h = Open("a.wav", GENERIC_READ);
  {
    HeapItems plain, items;
    ASSERT_EQ(QkFMMeta_fillCuesFromFileEx(h, 44100, plain.l, items.l), S_OK);
    ASSERT_EQ(items.size(), 2);
    QKMETA_CUE_TAG c0, c1;
    std::memcpy(&c0, items.At(0).data(), sizeof c0);
    std::memcpy(&c1, items.At(1).data(), sizeof c1);
    EXPECT_EQ(LONGLONG(c0.llStart), 44100);
    EXPECT_EQ(LONGLONG(c0.llLength), -1);
    const Bytes first = items.At(0);
    EXPECT_EQ(Bytes(first.begin() + 28, first.end()), Utf16Bytes(u"One"));
    EXPECT_EQ(LONGLONG(c1.llStart), 88200);
    EXPECT_EQ(LONGLONG(c1.llLength), 22050);
    QKMETA_MARKER_TAG m1;
    std::memcpy(&m1, plain.At(1, sizeof m1).data(), sizeof m1);
    EXPECT_EQ(LONGLONG(m1.llStart), 20000000);
    EXPECT_EQ(LONGLONG(m1.llLength), 5000000);
    EXPECT_EQ(m1.bRegion, 1u);
  }
  {
    HeapItems plain, items;
    ASSERT_EQ(QkFMMeta_fillSummaryFromFileEx(h, plain.l, items.l), S_OK);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items.At(0), NumberedItem(QkRiffId("INAM"), Utf16Bytes(u"Song")));
  }
  struct ListCase {
    HRESULT (*read)(HANDLE, tQKLIST*);
    std::vector<Bytes> want;
  };
  const ListCase lists[] = {
      {QkFMMeta_fillPlaylistFromFile, {seg_}},
      {QkFMMeta_fillTriggerlistFromFile, {trig}},
      {QkFMMeta_fillScottFromFile, {Fill(424, 2)}},
      {QkFMMeta_fillStretchInfo2FromFile, {Fill(20, 3)}},
      {QkFMMeta_fillBeatMarkersFromFile, {Fill(52, 4), Fill(52, 6)}},
      {QkFMMeta_fillDetectedBeatsFromFile, {Fill(12, 8)}},
      {QkFMMeta_fillBeatmapInfoFromFile, {Fill(48, 1)}},
      {QkFMMeta_fillBeatmapMarkersFromFile, {Fill(56, 7)}},
      {QkFMMeta_fillCDTracksFromFile, {trackRec}},
  };
  for (size_t k = 0; k < std::size(lists); ++k) {
    HeapItems items;
    EXPECT_EQ(lists[k].read(h, items.l), S_OK) << k;
    ASSERT_EQ(size_t(items.size()), lists[k].want.size()) << k;
    for (int i = 0; i < items.size(); ++i) EXPECT_EQ(items.At(i), lists[k].want[size_t(i)]) << k;
  }
  void* block = nullptr;
  DWORD size = 0;
  ASSERT_EQ(QkFMMeta_fillCDInfoFromFile(h, &block, &size, 0), S_OK);
  EXPECT_EQ(size, 124u);
  EXPECT_EQ(Bytes(static_cast<BYTE*>(block) + 56, static_cast<BYTE*>(block) + 124), cd);
  // A block that still holds items is refused and left alone.
  EXPECT_EQ(QkFMMeta_fillCDInfoFromFile(h, &block, &size, 0), E_INVALIDARG);
  qk::GlobalFreeLocked(block);
  block = nullptr;
  ASSERT_EQ(QkFMMeta_fillSamplerinfoFromFileEx(h, &block, &size, 0, 44100), S_OK);
  EXPECT_EQ(size, 156u + 6);
  QKMETA_SAMPLER_TAG head;
  QKMETA_SAMPLELOOP_TAG back;
  std::memcpy(&head, static_cast<BYTE*>(block) + 56, sizeof head);
  std::memcpy(&back, static_cast<BYTE*>(block) + 56 + 36, sizeof back);
  EXPECT_EQ(head.dwMIDIUnityNote, 60u);
  EXPECT_EQ(head.cSampleLoops, 1u);
  EXPECT_EQ(LONGLONG(back.llStart), 100);
  EXPECT_EQ(LONGLONG(back.llLength), 201);
  qk::GlobalFreeLocked(block);

  if (HaveTool("ffprobe")) {
    std::string out;
    Tool("ffprobe -v error -show_entries format_tags -of default=nw=1 a.wav", &out);
    EXPECT_NE(out.find("TAG:title=Song"), std::string::npos) << out;
    EXPECT_NE(out.find("TAG:artist=Band"), std::string::npos) << out;
    EXPECT_NE(out.find("TAG:comment=Take five"), std::string::npos) << out;
  }
  if (HaveTool("mediainfo")) {
    std::string out;
    Tool("mediainfo a.wav", &out);
    EXPECT_NE(out.find("Song"), std::string::npos) << out;
    EXPECT_NE(out.find("Take five"), std::string::npos) << out;
  }
}

// The sidecar sequences: the older sidecar of the file goes, one of another file stays, a sidecar
// without data is not made, and the update moves kinds between sidecar and media file.
TEST_F(MetaFile, SidecarSequences) {
  MakeSound("a.wav");
  MakeSidecar("a.qkl", "a.wav");
  FakeReadMeta src;
  src.cues = CueMarkers({{10000000, 0, false, u"Cue"}});
  src.summary = SummaryTexts({{"INAM", u"Name"}});
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("a.wav"), 0, 44100, &src, 0, 0x5), S_OK);
  EXPECT_FALSE(Exists("a.qkl"));
  ASSERT_TRUE(Exists("a.wav.qkl"));
  const Bytes side = Read("a.wav.qkl");
  EXPECT_EQ(std::string(side.begin() + 8, side.begin() + 12), "QKPL");
  EXPECT_EQ(Get32(side, 4) + 8, side.size());
  const auto ids = TopChunkIds(side);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), "QKPI");
  EXPECT_EQ(CountId(ids, "cue "), 1u);
  EXPECT_EQ(CountId(ids, "LIST:INFO"), 1u);
  EXPECT_TRUE(QkFMMeta_IsMetaFile(W("a.wav"), W("a.wav.qkl")));
  EXPECT_FALSE(QkFMMeta_IsMetaFile(W("b.wav"), W("a.wav.qkl")));
  {
    HANDLE h = Open("a.wav.qkl", GENERIC_READ);
    HeapItems plain, items;
    ASSERT_EQ(QkFMMeta_fillCuesFromFileEx(h, 44100, plain.l, items.l), S_OK);
    EXPECT_EQ(items.size(), 1);
    Close(h);
  }

  // A file of the older name that names another media file is left alone; a source without data
  // makes no sidecar but removes the one of the file.
  MakeSidecar("a.qkl", "b.wav");
  FakeReadMeta empty;
  empty.cues = CueMarkers({});
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("a.wav"), 0, 44100, &empty, 0, 0x5), S_OK);
  EXPECT_TRUE(Exists("a.qkl"));
  EXPECT_FALSE(Exists("a.wav.qkl"));

  // Keep = write twice gives two copies; keep 0 replaces them.
  ASSERT_EQ(QkFMMeta_WriteMetaStream(W("a.wav"), 0, 44100, &src), S_OK);
  ASSERT_EQ(QkFMMeta_WriteMetaStream(W("a.wav"), 0, 44100, &src), S_OK);
  EXPECT_EQ(CountId(TopChunkIds(Read("a.wav")), "cue "), 2u);
  // A deletion removes one chunk of an id.
  ASSERT_EQ(QkFMMeta_DeleteMetaChunks(W("a.wav")), S_OK);
  EXPECT_EQ(CountId(TopChunkIds(Read("a.wav")), "cue "), 1u);
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStream(W("a.wav"), 0, 0, 44100, &src), S_OK);
  EXPECT_EQ(CountId(TopChunkIds(Read("a.wav")), "cue "), 1u);
  EXPECT_EQ(QkFMMeta_LookForMarkers(W("a.wav")), S_OK);
  EXPECT_TRUE(ReadSound(Native("a.wav")).opened);

  // Sidecar with cues too; an update with an empty marker list removes them from both.
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("a.wav"), 1, 44100, &src, 0, 0x4), S_OK);
  ASSERT_EQ(CountId(TopChunkIds(Read("a.wav.qkl")), "cue "), 1u);
  ASSERT_EQ(QkFMMeta_UpdateMetaStream(W("a.wav"), 0, 44100, &empty), S_OK);
  for (const char* f : {"a.wav", "a.wav.qkl"}) {
    const auto after = TopChunkIds(Read(f));
    EXPECT_EQ(CountId(after, "cue ") + CountId(after, "LIST:adtl") + CountId(after, "qk01"), 0u) << f;
  }
  EXPECT_EQ(TopChunkIds(Read("a.wav.qkl")).back(), "QKPI");
  EXPECT_EQ(QkFMMeta_LookForMarkers(W("a.wav")), QK_E_NOTFOUND);
  EXPECT_TRUE(ReadSound(Native("a.wav")).opened);

  // Renaming: the sidecar names the new file.
  ASSERT_EQ(QkFMMeta_ChangeAttachedFilename(W("a.wav.qkl"), W("c.wav")), S_OK);
  EXPECT_TRUE(QkFMMeta_IsMetaFile(W("c.wav"), W("a.wav.qkl")));
  EXPECT_EQ(QkFMMeta_ChangeAttachedFilename(nullptr, W("c.wav")), E_FAIL);
  EXPECT_EQ(QkFMMeta_DeleteMetaChunks(W("missing.wav")), S_OK);
}

// Names: long paths are never cut into a name that overwrites another file; the Wave64 write
// deletes only its own sidecar; names outside the ANSI code page match; refusing volumes.
TEST_F(MetaFile, SidecarNamesAndRefusals) {
  WCHAR name[300];
  ASSERT_EQ(QkFMMeta_CreateMetaName(u"C:\\Audio\\take.wav", name, 300, 1), S_OK);
  EXPECT_EQ(std::u16string(name), u"C:\\Audio\\take.wav.qkl");
  ASSERT_EQ(QkFMMeta_CreateMetaName(u"C:\\Audio\\take.wav", name, 300, 0), S_OK);
  EXPECT_EQ(std::u16string(name), u"C:\\Audio\\take.qkl");
  const std::u16string longPath(257, u'x');
  ASSERT_EQ(QkFMMeta_CreateMetaName(longPath.c_str(), name, 260, 1), S_OK);
  EXPECT_EQ(std::u16string(name), std::u16string(255, u'x') + u".qkl");

  // A long media name: the sidecar takes the whole name (never the cut one, which could name
  // another file), and a file at the sidecar name that is no sidecar is not overwritten.
  std::filesystem::create_directories(Native(std::string(200, 'd')));
  const std::string longName = std::string(200, 'd') + "/" + std::string(60, 'm') + ".wav";
  MakeSound(longName);
  FakeReadMeta src;
  src.cues = CueMarkers({{10000000, 0, false, u"Cue"}});
  const std::string cut = (Native(longName).substr(0, 255) + ".qkl");
  Write("victim.txt", Fill(10));
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W(longName), 0, 44100, &src, 0, 0x4), S_OK);
  EXPECT_TRUE(Exists(longName + ".qkl"));
  EXPECT_FALSE(std::filesystem::exists(cut) && cut != Native(longName + ".qkl"));
  Write("b.wav.qkl", Fill(10));
  MakeSound("b.wav");
  EXPECT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("b.wav"), 0, 44100, &src, 0, 0x4), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(Read("b.wav.qkl"), Fill(10));

  // Wave64: another file's sidecar at the name stays.
  MakeSound("w.w64", SF_FORMAT_W64);
  MakeSidecar("w.w64.qkl", "other.w64");
  ASSERT_EQ(QkFMMeta64_openAndWriteMetaStream(W("w.w64"), 0, 44100, &src, 0, 0), S_OK);
  EXPECT_TRUE(Exists("w.w64.qkl"));
  MakeSidecar("w.w64.qkl", "w.w64");
  ASSERT_EQ(QkFMMeta64_openAndWriteMetaStream(W("w.w64"), 0, 44100, &src, QKFIO_META_CUES, 0), S_OK);
  EXPECT_FALSE(Exists("w.w64.qkl"));
  {
    HANDLE h = Open("w.w64", GENERIC_READ);
    HeapItems plain, items;
    ASSERT_EQ(QkFMMeta64_fillCuesFromFile(h, 44100, plain.l, items.l), S_OK);
    EXPECT_EQ(items.size(), 1);
  }
  EXPECT_TRUE(ReadSound(Native("w.w64")).opened);

  // A name outside the ANSI code page finds its own sidecar again.
  MakeSound("\xe6\x97\xa5\xe6\x9c\xac.wav");
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("\xe6\x97\xa5\xe6\x9c\xac.wav"), 0, 44100, &src, 0, 0x4), S_OK);
  EXPECT_TRUE(QkFMMeta_IsMetaFile(W("\xe6\x97\xa5\xe6\x9c\xac.wav"), W("\xe6\x97\xa5\xe6\x9c\xac.wav.qkl")));
  EXPECT_FALSE(QkFMMeta_IsMetaFile(W("\xe6\x97\xa5\xe6\x9d\xb1.wav"), W("\xe6\x97\xa5\xe6\x9c\xac.wav.qkl")));

  // A refusing volume: E_FAIL before any file is touched, also with a sidecar mask of 0.
  QkPlat_SetFileSystemName(u"BrastelUDF");
  EXPECT_TRUE(QkFMMeta_IsFilePathToBrastelVolume(W("a.wav")));
  const Bytes before = Read("b.wav");
  EXPECT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("b.wav"), 0, 44100, &src, QKFIO_META_CUES, 0), E_FAIL);
  EXPECT_EQ(Read("b.wav"), before);
  QkPlat_SetFileSystemName(u"BrastelUDFx");
  EXPECT_FALSE(QkFMMeta_IsFilePathToBrastelVolume(W("a.wav")));
}

// A failing write leaves the media file as it was (one staged change for deletions and writes).
TEST_F(MetaFile, FailedWriteLeavesFile) {
  MakeSound("a.wav");
  FakeReadMeta src;
  src.cues = CueMarkers({{10000000, 0, false, u"Cue"}});
  ASSERT_EQ(QkFMMeta_WriteMetaStream(W("a.wav"), 0, 44100, &src), S_OK);
  const Bytes before = Read("a.wav");
  // A scott stream that claims more than it holds fails after the cues were deleted.
  src.streams = {StreamBytes(QKMETATYPE_SCOTT, {Fill(10)})};
  src.streams[0].resize(src.streams[0].size() - 4);
  EXPECT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("a.wav"), 0, 44100, &src, QKFIO_META_CUES | QKFIO_META_SCOTT, 0),
            QK_E_FILEREAD);
  EXPECT_EQ(Read("a.wav"), before);

  // Failing at any single step of a replacing write (copy, each write, the rename) leaves the old
  // file or the new one whole, never a mix.
  src.streams.clear();
  src.summary = SummaryTexts({{"INAM", u"Name"}});
  const DWORD mask = QKFIO_META_CUES | QKFIO_META_SUMMARY;
  Write("b.wav", before);
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("b.wav"), 0, 44100, &src, mask, 0), S_OK);
  const Bytes after = Read("b.wav");
  static int left;
  qk::riffio::SetWriteHook([](int) -> BOOL { return left-- > 0; });
  bool failed = true;
  for (int n = 0; failed && n < 200; ++n) {
    Write("a.wav", before);
    left = n;
    failed = FAILED(QkFMMeta_openAndWriteMetaStreamEx(W("a.wav"), 0, 44100, &src, mask, 0));
    const Bytes now = Read("a.wav");
    EXPECT_EQ(now, failed ? before : after) << "failing at step " << n;
  }
  qk::riffio::SetWriteHook(nullptr);
  EXPECT_FALSE(failed);
}

// A sidecar is made whole under a temporary name beside it; what a killed writer left there goes
// at the next write.
TEST_F(MetaFile, SidecarTemporariesOfKilledWritersGo) {
  MakeSound("a.wav");
  const std::string stale = "a.wav.qkl.~qk2147483646.12345.0";
  Write(stale, Fill(100));
  FakeReadMeta src;
  src.cues = CueMarkers({{10000000, 0, false, u"Cue"}});
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("a.wav"), 0, 44100, &src, 0, QKFIO_META_CUES), S_OK);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "a.wav.qkl"}));
}

// An update that moves kinds from the sidecar into the media file and fails on the media file
// leaves them in the sidecar.
TEST_F(MetaFile, FailedUpdateKeepsTheSidecarsKinds) {
  MakeSound("a.wav");
  FakeReadMeta src;
  src.cues = CueMarkers({{10000000, 0, false, u"Cue"}});
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("a.wav"), 0, 44100, &src, 0, QKFIO_META_CUES), S_OK);
  const Bytes sidecar = Read("a.wav.qkl"), media = Read("a.wav");
  ASSERT_EQ(CountId(TopChunkIds(sidecar), "cue "), 1u);
  // A scott stream that claims more than it holds fails the media file's change.
  src.streams = {StreamBytes(QKMETATYPE_SCOTT, {Fill(10)})};
  src.streams[0].resize(src.streams[0].size() - 4);
  EXPECT_EQ(QkFMMeta_UpdateMetaStream2(W("a.wav"), 44100, &src, QKFIO_META_CUES | QKFIO_META_SCOTT, 0), QK_E_FILEREAD);
  EXPECT_EQ(Read("a.wav"), media);
  EXPECT_EQ(Read("a.wav.qkl"), sidecar);
  // Once the media file takes them, they leave the sidecar.
  src.streams.clear();
  ASSERT_EQ(QkFMMeta_UpdateMetaStream2(W("a.wav"), 44100, &src, QKFIO_META_CUES, 0), S_OK);
  EXPECT_EQ(CountId(TopChunkIds(Read("a.wav")), "cue "), 1u);
  EXPECT_EQ(CountId(TopChunkIds(Read("a.wav.qkl")), "cue "), 0u);
}

// A write into a WAV whose sizes do not tell where its audio ends (a recording that stopped early,
// a form size gone wrong) puts its chunks after the audio the file holds, and gives the sizes the
// file's; a data chunk that claims bytes the file lacks is refused with the file unchanged. The
// audio is never written over.
TEST_F(MetaFile, WritesGoAfterTheAudioTheFileHolds) {
  MakeSound("ramp.wav");
  const Bytes ramp = Read("ramp.wav");
  const SoundFile sound = ReadSound(Native("ramp.wav"));
  size_t data = 12;
  while (std::memcmp(&ramp[data], "data", 4) != 0) data += 8 + Get32(ramp, data + 4);
  const uint32_t audio = Get32(ramp, data + 4), whole = uint32_t(ramp.size() - 8);
  const Bytes samples(ramp.begin() + long(data) + 8, ramp.end());
  struct Case {
    const char* name;
    uint32_t riffSize, dataSize;
    HRESULT result;
  };
  const Case cases[] = {
      {"sizes of the header alone", uint32_t(data), 0, S_OK},
      {"riff size 0", 0, audio, S_OK},
      {"both sizes 0", 0, 0, S_OK},
      {"riff size 1000 short", whole - 1000, audio, S_OK},
      {"data past the end", whole, audio + 1000, QK_E_FILEREAD},
  };
  FakeReadMeta src;
  src.cues = CueMarkers({{10000000, 0, false, u"Cue"}, {20000000, 5000000, true, u"Region"}});
  src.summary = SummaryTexts({{"INAM", u"Name"}});
  const QKMETA_SAMPLELOOP_TAG loop{0, 0, 100, 201, 0, 0};
  src.streams = {StreamBytes(QKMETATYPE_SAMPLER, {SamplerItem(60, {loop})})};
  const DWORD mask = QKFIO_META_CUES | QKFIO_META_SUMMARY | QKFIO_META_SAMPLER;
  for (const Case& c : cases) {
    Bytes f = ramp;
    for (int i = 0; i < 4; ++i) {
      f[size_t(4 + i)] = uint8_t(c.riffSize >> (8 * i));
      f[data + 4 + size_t(i)] = uint8_t(c.dataSize >> (8 * i));
    }
    Write("a.wav", f);
    EXPECT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("a.wav"), 0, 44100, &src, mask, 0), c.result) << c.name;
    const Bytes after = Read("a.wav");
    if (FAILED(c.result)) {
      EXPECT_EQ(after, f) << c.name;
      continue;
    }
    ASSERT_GT(after.size(), ramp.size()) << c.name;
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), after.begin() + long(data) + 8)) << c.name;
    EXPECT_EQ(Get32(after, 4), after.size() - 8) << c.name;
    EXPECT_EQ(Get32(after, data + 4), audio) << c.name;
    const std::vector<std::string> ids = TopChunkIds(after);
    for (const char* id : {"cue ", "LIST:adtl", "LIST:INFO", "smpl"}) EXPECT_EQ(CountId(ids, id), 1u) << c.name << id;
    const SoundFile now = ReadSound(Native("a.wav"));
    EXPECT_EQ(now.samples, sound.samples) << c.name;
  }
}

// Zero bytes where a chunk header is expected (a form that holds a run of them after its data)
// end the walk of every reader, libsndfile's among them: the chunks a write adds go there, where
// they are found.
TEST_F(MetaFile, ChunksGoWhereReadersStop) {
  MakeSound("a.wav");
  const SoundFile sound = ReadSound(Native("a.wav"));
  Bytes f = Read("a.wav");
  f.resize(f.size() + 64 * 1024, 0);
  const uint32_t riff = uint32_t(f.size() - 8);
  for (int i = 0; i < 4; ++i) f[size_t(4 + i)] = uint8_t(riff >> (8 * i));
  Write("a.wav", f);
  FakeReadMeta src;
  src.cues = CueMarkers({{10000000, 0, false, u"One"}, {20000000, 0, false, u"Two"}});
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("a.wav"), 0, 44100, &src, QKFIO_META_CUES, 0), S_OK);
  SF_INFO info{};
  SNDFILE* s = sf_open(Native("a.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(s, nullptr);
  uint32_t cues = 0;
  sf_command(s, SFC_GET_CUE_COUNT, &cues, sizeof cues);
  sf_close(s);
  EXPECT_EQ(cues, 2u);
  EXPECT_EQ(ReadSound(Native("a.wav")).samples, sound.samples);
  HANDLE h = Open("a.wav", GENERIC_READ);
  HeapItems plain, items;
  ASSERT_EQ(QkFMMeta_fillCuesFromFileEx(h, 44100, plain.l, items.l), S_OK);
  EXPECT_EQ(items.size(), 2);
}

// A write that deletes several chunks (in front of the audio and after it) and appends new ones
// copies the file once: the deleted chunks are left out of the copy.
TEST_F(MetaFile, OneCopyPerWrite) {
  if (!ProcessIo().ok) GTEST_SKIP() << "no write counts in /proc/self/io";
  const Bytes format{1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0, 2, 0, 16, 0};
  const Bytes audio = Fill(1 << 20, 3);
  Bytes none;
  Put32(none, 0);
  const Bytes file = RiffForm("WAVE", Chunk("fmt ", format) + List("INFO", Chunk("INAM", Fill(6, 'a'))) +
                                          Chunk("data", audio) + Chunk("cue ", none) + Chunk("smpl", Fill(36, 0)));
  Write("a.wav", file);
  FakeReadMeta src;
  src.cues = CueMarkers({{10000000, 0, false, u"Cue"}});
  src.summary = SummaryTexts({{"INAM", u"Name"}});
  const QKMETA_SAMPLELOOP_TAG loop{0, 0, 100, 201, 0, 0};
  src.streams = {StreamBytes(QKMETATYPE_SAMPLER, {SamplerItem(60, {loop})})};
  const uint64_t before = ProcessIo().writtenBytes;
  ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(W("a.wav"), 0, 44100, &src,
                                              QKFIO_META_CUES | QKFIO_META_SUMMARY | QKFIO_META_SAMPLER, 0),
            S_OK);
  EXPECT_LT(ProcessIo().writtenBytes - before, file.size() * 3 / 2);
  const Bytes after = Read("a.wav");
  const std::vector<std::string> ids = TopChunkIds(after);
  EXPECT_EQ(ids, (std::vector<std::string>{"fmt ", "data", "smpl", "cue ", "LIST:adtl", "LIST:INFO"}));
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), after.begin() + 12 + 24 + 8));
  EXPECT_EQ(Get32(after, 4), after.size() - 8);
}

// Reader merge rules and bounds.
TEST_F(MetaFile, ReaderRules) {
  const Bytes wav = RiffForm("WAVE", Chunk("fmt ", Fill(16)) + Chunk("data", Fill(4)));
  auto form = [&](const Bytes& chunks) { return RiffForm("WAVE", Chunk("fmt ", Fill(16)) + chunks); };
  // Two cue points: a labelled marker and an unlabelled region of 100 frames; a 2000-byte label
  // keeps 1023 bytes.
  Bytes cue;
  Put32(cue, 2);
  for (DWORD id : {1u, 2u}) {
    Put32(cue, id);
    Put32(cue, 0);
    PutText(cue, "data");
    Put32(cue, 0);
    Put32(cue, 0);
    Put32(cue, id * 1000);
  }
  Bytes labl;
  Put32(labl, 1);
  labl.insert(labl.end(), 2000, 'a');
  labl.push_back(0);
  Bytes ltxt;
  for (DWORD v : {2u, 100u}) Put32(ltxt, v);
  PutText(ltxt, "rgn ");
  Put32(ltxt, 0);
  Put32(ltxt, 0);
  HANDLE h = Make("c.wav", form(Chunk("cue ", cue) + List("adtl", Chunk("labl", labl) + Chunk("ltxt", ltxt))));
  {
    HeapItems plain, items;
    ASSERT_EQ(QkFMMeta_fillCuesFromFileEx(h, 1000, plain.l, items.l), S_OK);
    ASSERT_EQ(items.size(), 2);
    QKMETA_CUE_TAG a, b;
    std::memcpy(&a, items.At(0).data(), sizeof a);
    std::memcpy(&b, items.At(1).data(), sizeof b);
    EXPECT_EQ(a.cbLabel, 1024u * 2);
    EXPECT_EQ(LONGLONG(a.llLength), -1);
    EXPECT_EQ(LONGLONG(b.llStart), 2000);
    EXPECT_EQ(LONGLONG(b.llLength), 100);
    EXPECT_EQ(b.cbLabel, 2u);
  }
  // "qk01" and "cue " of the same cues: each cue once.
  Bytes qk01;
  Put32(qk01, 1);
  Put32(qk01, 1);
  Put32(qk01, 0);
  Put64(qk01, 1000);
  Put64(qk01, ~0ull);
  Put32(qk01, 2);
  Put32(qk01, 0);
  qk01.insert(qk01.end(), {0, 0});
  h = Make("q.wav", form(Chunk("qk01", qk01) + Chunk("cue ", cue)));
  {
    HeapItems items;
    ASSERT_EQ(QkFMMeta_fillCuesFromFileEx(h, 1000, nullptr, items.l), S_OK);
    EXPECT_EQ(items.size(), 2);  // cue 1 from "qk01", cue 2 from "cue "
  }
  // Playlist in both forms: each segment once.
  Bytes plst, qk02;
  Put32(plst, 1);
  for (DWORD v : {4u, 500u, 1u}) Put32(plst, v);
  Put32(qk02, 1);
  Put32(qk02, 4);
  Put32(qk02, 0);
  Put64(qk02, 500);
  Put32(qk02, 1);
  Put32(qk02, 0);
  h = Make("p.wav", form(Chunk("plst", plst) + Chunk("qk02", qk02)));
  {
    HeapItems items;
    ASSERT_EQ(QkFMMeta_fillPlaylistFromFile(h, items.l), S_OK);
    EXPECT_EQ(items.size(), 1);
  }
  // Summary of the media file, then of its sidecar: the media file's text stays.
  auto info = [](const char* text) {
    Bytes t(text, text + std::strlen(text) + 1);
    return List("INFO", Chunk("INAM", t));
  };
  HANDLE media = Make("m.wav", form(info("media")));
  HANDLE side = Make("m.wav.qkl", RiffForm("QKPL", info("sidecar")));
  {
    HeapItems plain, items;
    ASSERT_EQ(QkFMMeta_fillSummaryFromFileEx(media, plain.l, items.l), S_OK);
    ASSERT_EQ(QkFMMeta_fillSummaryFromFileEx(side, plain.l, items.l), S_OK);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.At(0), NumberedItem(QkRiffId("INAM"), Utf16Bytes(u"media")));
    EXPECT_EQ(plain.size(), 1);
  }
  // "smpl" with three loops keeps two and the sampler data after all loops.
  Bytes smpl;
  for (DWORD v : {0u, 0u, 22675u, 60u, 0u, 0u, 0u, 3u, 4u}) Put32(smpl, v);
  for (DWORD l = 0; l < 3; ++l)
    for (DWORD v : {l, 0u, 10u * l, 10u * l + 9, 0u, 0u}) Put32(smpl, v);
  smpl.insert(smpl.end(), {9, 8, 7, 6});
  h = Make("s.wav", form(Chunk("smpl", smpl)));
  {
    void* block = nullptr;
    DWORD size = 0;
    ASSERT_EQ(QkFMMeta_fillSamplerinfoFromFileEx(h, &block, &size, 0, 0), S_OK);
    EXPECT_EQ(size, 160u);
    const BYTE* b = static_cast<BYTE*>(block);
    EXPECT_EQ(Get32(Bytes(b, b + size), 56 + 28), 2u);
    EXPECT_EQ(Bytes(b + 56 + 36 + 64, b + 56 + 36 + 68), (Bytes{9, 8, 7, 6}));
    qk::GlobalFreeLocked(block);
  }
  // Scott: a list that holds an item is left alone.
  h = Make("t.wav", form(Chunk("scot", Fill(10))));
  {
    HeapItems items;
    ASSERT_EQ(QkFMMeta_fillScottFromFile(h, items.l), S_OK);
    EXPECT_EQ(QkFMMeta_fillScottFromFile(h, items.l), S_FALSE);
    EXPECT_EQ(items.size(), 1);
  }
  // Missing kinds.
  h = Make("e.wav", wav);
  {
    HeapItems items;
    EXPECT_EQ(QkFMMeta_fillStretchInfo2FromFile(h, items.l), S_FALSE);
    EXPECT_EQ(QkFMMeta_fillPlaylistFromFile(h, items.l), S_OK);
    void* block = nullptr;
    DWORD size = 0;
    EXPECT_EQ(QkFMMeta_fillCDInfoFromFile(h, &block, &size, 0), QK_E_NOTFOUND);
    EXPECT_EQ(size, 28u);
    qk::GlobalFreeLocked(block);
    EXPECT_EQ(QkFMMeta_fillSummaryFromFileEx(INVALID_HANDLE_VALUE, items.l, nullptr), QK_E_FILEOPEN);
  }
}

// An AIFF sustain loop from marker position 100 to 300 gives loop 0 with start 100, length 200.
TEST_F(MetaFile, AiffSamplerLoops) {
  Bytes comm;
  comm.insert(comm.end(), {0, 1, 0, 0, 0, 0, 0, 16, 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0});
  Bytes mark{0, 2};
  for (int k = 0; k < 2; ++k) {
    mark.insert(mark.end(), {0, BYTE(k + 1)});
    PutBe32(mark, k ? 300 : 100);
    mark.insert(mark.end(), {0, 0});
  }
  Bytes inst{60, 0, 0, 127, 0, 127, 0, 0, 0, 1, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0};
  auto chunk = [](const char* id, const Bytes& d) {
    Bytes b;
    PutText(b, id);
    PutBe32(b, uint32_t(d.size()));
    b.insert(b.end(), d.begin(), d.end());
    if (d.size() & 1) b.push_back(0);
    return b;
  };
  Bytes body;
  PutText(body, "AIFF");
  body = body + chunk("COMM", comm) + chunk("MARK", mark) + chunk("INST", inst) + chunk("SSND", Bytes(8, 0));
  Bytes file;
  PutText(file, "FORM");
  PutBe32(file, uint32_t(body.size()));
  file = file + body;
  HANDLE h = Make("a.aif", file);
  void* block = nullptr;
  DWORD size = 0;
  ASSERT_EQ(QkFMMeta_fillSamplerinfoFromFileEx(h, &block, &size, 1, 44100), S_OK);
  QKMETA_SAMPLER_TAG head;
  QKMETA_SAMPLELOOP_TAG loop;
  std::memcpy(&head, static_cast<BYTE*>(block) + 56, sizeof head);
  std::memcpy(&loop, static_cast<BYTE*>(block) + 56 + 36, sizeof loop);
  EXPECT_EQ(head.dwMIDIUnityNote, 60u);
  EXPECT_EQ(head.dwSamplePeriod, 1000000000u / 44100);
  ASSERT_EQ(head.cSampleLoops, 1u);
  EXPECT_EQ(loop.dwType, 0u);
  EXPECT_EQ(LONGLONG(loop.llStart), 100);
  EXPECT_EQ(LONGLONG(loop.llLength), 200);
  qk::GlobalFreeLocked(block);
}

// The two time-code sources keep their own byte order: the camera AVI movie data has hours in the
// low byte, the clip XML value frames in the low byte.
TEST_F(MetaFile, TimeCodes) {
  auto avi = [](size_t dataBytes, DWORD code, bool pal) {
    Bytes dc(dataBytes, 0);
    if (dataBytes > 3 && pal) dc[3] = 0x80;
    if (dataBytes > 86) dc[86] = 0x13;
    for (int i = 0; i < 4 && 87 + size_t(i) < dataBytes; ++i) dc[87 + size_t(i)] = BYTE(code >> (24 - 8 * i));
    return RiffForm("AVI ", List("hdrl", Chunk("avih", Fill(56))) + List("movi", Chunk("00dc", dc)));
  };
  auto clip = [](const std::string& xml) {
    Bytes t(xml.begin(), xml.end());
    t.push_back(0);
    return RiffForm("AVI ", List("meta", Chunk("xml ", t)) + List("movi", Chunk("01wb", Fill(8))));
  };
  const std::string table =
      "<Clip><LtcChangeTable tcFps=\"25\"><LtcChange frameCount=\"100\" value=\"05000000\"/>"
      "<LtcChange frameCount=\"0\" value=\"01000000\"/></LtcChangeTable></Clip>";
  struct Case {
    const char* what;
    Bytes file;
    const char16_t* tcod;  // null: no item
  } cases[] = {
      {"avi 04:03:02:01 at 25", avi(91, 0x01020304, true), u"145820400000"},
      {"avi 90 bytes is too short", avi(90, 0x01020304, true), nullptr},
      {"clip 01:00:00:00 at 25", clip(table), u"36000000000"},
  };
  for (const Case& c : cases) {
    HANDLE h = Make("t.avi", c.file);
    HeapItems plain, items;
    QkFMMeta_fillQOLEXmetaFromFileEx(h, plain.l, items.l);
    if (!c.tcod) {
      EXPECT_EQ(items.size(), 0) << c.what;
    } else {
      ASSERT_EQ(items.size(), 1) << c.what;
      EXPECT_EQ(items.At(0), NumberedItem(QkRiffId("TCOD"), Utf16Bytes(c.tcod))) << c.what;
    }
    Close(h);
  }
  HANDLE h = Make("d.avi", avi(91, 0, false));
  EXPECT_TRUE(QkFMMeta_isQOLEXavi(h));
  h = Make("e.avi", clip(table));
  EXPECT_FALSE(QkFMMeta_isQOLEXavi(h));

  DWORD start = 7, rate = 0;
  EXPECT_EQ(QkClipMeta_ReadLtcStart(u"<a><LtcChangeTable tcFps=\"29\"><c frameCount=\"0\" value=\"1\"/></LtcChangeTable></a>",
                                    &start, &rate),
            E_FAIL);
  EXPECT_EQ(rate, 29u);
  EXPECT_EQ(QkClipMeta_ReadLtcStart(u"<a><b><LtcChangeTable tcFps=\"25\"/></b></a>", &start, &rate), E_FAIL);
  DWORD h1, m1, s1, f1;
  qk::meta::TimecodeFramesLow(0x01000000, &h1, &m1, &s1, &f1);
  EXPECT_EQ(std::make_tuple(h1, m1, s1, f1), std::make_tuple(1u, 0u, 0u, 0u));
  qk::meta::TimecodeHoursLow(0x01020304, &h1, &m1, &s1, &f1);
  EXPECT_EQ(std::make_tuple(h1, m1, s1, f1), std::make_tuple(4u, 3u, 2u, 1u));
}

}  // namespace
