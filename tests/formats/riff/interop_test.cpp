// Round trips with the tools users trust: WAV files made by sox, libsndfile, ffmpeg and mutagen
// with their own metadata are read by the library as a host reads them, given markers, a region,
// a sampler loop and one more text, written back through the metadata API, and read again by
// sndfile-info, ffprobe, mediainfo, exiftool and mutagen (each where it is installed). The tools'
// items stay, ours are read, and the decoded audio hashes the same. The tools behave alike in
// every build: the round trips run in the unsanitized one alone.
#include <map>
#include <tuple>

#include "build_kind.h"
#include "base/qklist.h"
#include "formats/riff/qkmetafile.h"
#include "formats/riff/qkmetaread.h"
#include "meta_fixture.h"
#include "riff_fixture.h"

using namespace riff_test;
using namespace meta_test;

namespace {

// The host's reader of the file: the streams it hands to the write.
class InteropSource final : public IQkReadMeta, public IQkEnumMetaStreams {
 public:
  std::vector<Bytes> streams;
  Bytes cues, summary;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualGUID(riid, IID_IQkEnumMetaStreams)) *ppv = static_cast<IQkEnumMetaStreams*>(this);
    else if (IsEqualGUID(riid, IID_IQkReadMeta) || IsEqualGUID(riid, IID_IUnknown)) *ppv = static_cast<IQkReadMeta*>(this);
    else return *ppv = nullptr, E_NOINTERFACE;
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetCuesStream)(IStream** s) override { return *(s) = StreamOver(cues), S_OK; }
  STDMETHOD(GetType2Stream)(IStream** s) override { return *s = nullptr, E_FAIL; }
  STDMETHOD(Op5)(ULONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(Op6)(DWORD, LONGLONG, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetSummaryStream)(IStream** s) override { return *s = StreamOver(summary), S_OK; }
  STDMETHOD(Reset)() override { return next_ = 0, S_OK; }
  STDMETHOD(Next)(IStream** s) override {
    if (next_ >= streams.size()) return S_FALSE;
    *s = StreamOver(streams[next_++]);
    return S_OK;
  }

 private:
  size_t next_ = 0;
};

class ToolRoundTrips : public RiffTest {
 protected:
  // The file's texts as the library reads them, as a summary stream with one more text.
  Bytes SummaryWith(const std::string& name, const char* id, const std::u16string& text) {
    HANDLE h = Open(name, GENERIC_READ);
    tQKLIST *plain = nullptr, *items = nullptr;
    QkList_CreateExZ(&plain, sizeof(void*), 4, 4, QKLIST_HEAPITEMS);
    QkList_CreateExZ(&items, sizeof(void*), 4, 4, QKLIST_HEAPITEMS);
    const HRESULT hr = QkFMMeta_fillSummaryFromFileEx(h, plain, items);
    EXPECT_TRUE(hr == S_OK || hr == QK_E_NOTFOUND) << name;
    Close(h);
    Bytes records;
    DWORD count = 0;
    for (int i = 0; i < items->itemCount; ++i, ++count) {
      const BYTE* p = reinterpret_cast<BYTE**>(items->items)[i];
      tQKMETAITEMHEADER head;
      std::memcpy(&head, p, sizeof head);
      records.insert(records.end(), p + 28, p + 28 + head.cbData);
    }
    QkList_Destroy(plain);
    QkList_Destroy(items);
    records = records + NumberedItem(QkRiffId(*reinterpret_cast<const char(*)[5]>(id)), Utf16Bytes(text));
    Bytes b;
    Put32(b, 12);
    Put32(b, 100);
    Put32(b, count + 1);
    return b + records;
  }
  bool Have(const char* tool) {
    const auto known = have_.find(tool);
    if (known != have_.end()) return known->second;
    return have_[tool] = std::string(tool) == "mutagen" ? Shell("/usr/bin/python3 -c 'import mutagen' 2>/dev/null") == 0
                                                         : HaveTool(tool);
  }
  // What a tool prints (empty when it is not installed).
  std::string Says(const char* tool, const std::string& args) {
    if (!Have(tool)) return std::string();
    std::string out;
    EXPECT_EQ(Tool(std::string(tool) + " " + args, &out), 0) << tool << " " << args << "\n" << out;
    return out;
  }
  // The md5 hashes of two files' decoded audio, as ffmpeg prints them (one run for both).
  std::string AudioHashes(const std::string& a, const std::string& b) {
    return Says("ffmpeg", "-v error -i " + a + " -i " + b + " -map 0:a -f md5 - -map 1:a -f md5 -");
  }
  std::map<std::string, bool> have_;
};

TEST_F(ToolRoundTrips, WavesOfOtherToolsKeepTheirItemsAndTakeOurs) {
  if (QkTestSanitizedBuild()) GTEST_SKIP() << "run by the unsanitized build";
  if (!Have("sox")) GTEST_SKIP() << "no sox";
  ASSERT_EQ(Tool("sox -V1 -n -r 48000 -c 2 -b 24 sox.wav synth 0.5 sine 440 sine 660"), 0);
  struct Maker {
    const char* file;
    const char* make;        // the command that makes it (from sox.wav), or null
    const char* needs;       // the tool it needs
    bool bext;               // it wrote a bext chunk
    bool id3;                // its texts are in an ID3 tag (mutagen reads them), else in INFO and bext
    std::vector<std::string> items;  // texts it wrote that must stay (as the tools print them)
  };
  const Maker makers[] = {
      {"sox.wav", nullptr, "sox", false, false, {}},
      {"lib.wav",
       "sndfile-metadata-set --str-title 'Lib Title' --str-artist 'Lib Artist' --bext-description 'Lib desc' sox.wav lib.wav",
       "sndfile-metadata-set",
       true,
       false,
       {"Lib Title", "Lib Artist", "Lib desc"}},
      {"ff.wav",
       "ffmpeg -v error -i sox.wav -c:a pcm_s16le -metadata title='Ff Title' -metadata artist='Ff Artist' "
       "-write_bext 1 ff.wav",
       "ffmpeg",
       true,
       false,
       {"Ff Title", "Ff Artist"}},
      {"mut.wav",
       "cp sox.wav mut.wav && /usr/bin/python3 -c \"import sys, mutagen.wave as w, mutagen.id3 as i; "
       "f = w.WAVE(sys.argv[1]); f.add_tags(); f.tags.add(i.TIT2(encoding=3, text=['Mut Title'])); "
       "f.tags.add(i.TPE1(encoding=3, text=['Mut Artist'])); f.save()\" mut.wav",
       "mutagen",
       false,
       true,
       {"Mut Title", "Mut Artist"}},
  };
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.file);
    if (!Have(m.needs)) continue;
    if (m.make) { ASSERT_EQ(Tool(m.make), 0) << m.make; }
    Write("before.wav", Read(m.file));
    const SoundFile sound = ReadSound(Native(m.file));
    ASSERT_TRUE(sound.opened);

    InteropSource src;
    src.summary = SummaryWith(m.file, "ICOP", u"Our copyright");
    Bytes cues;
    Put32(cues, 12);
    Put32(cues, 100);
    Put32(cues, 3);
    for (const auto& [start, length, region, label] :
         {std::tuple<LONGLONG, LONGLONG, DWORD, std::u16string>{1000000, 0, 0, u"Our first"},
          {2000000, 0, 0, u"Our second"},
          {1500000, 1000000, 1, u"Our region"}}) {
      const Bytes text = Utf16Bytes(label);
      const QKMETA_MARKER_TAG marker{28, start, length, region, DWORD(text.size())};
      Add(cues, &marker, sizeof marker);
      cues = cues + text;
    }
    src.cues = cues;
    const QKMETA_SAMPLELOOP_TAG loop{0, 0, 1000, 2000, 0, 0};
    src.streams = {StreamBytes(QKMETATYPE_SAMPLER, {SamplerItem(60, {loop})})};
    const std::u16string path = Path(m.file);
    ASSERT_EQ(QkFMMeta_openAndWriteMetaStreamEx(reinterpret_cast<LPCWSTR>(path.c_str()), 0, DWORD(sound.info.samplerate), &src,
                                                QKFIO_META_CUES | QKFIO_META_SUMMARY | QKFIO_META_SAMPLER, 0),
              S_OK);

    // The audio is the same for libsndfile and for ffmpeg.
    const SoundFile now = ReadSound(Native(m.file));
    EXPECT_TRUE(now.samples == sound.samples);
    const std::string hashes = AudioHashes("before.wav", m.file);
    if (!hashes.empty()) {
      ASSERT_EQ(hashes.size(), 2 * hashes.find('\n') + 2) << hashes;
      EXPECT_EQ(hashes.substr(0, hashes.size() / 2), hashes.substr(hashes.size() / 2)) << hashes;
    }
    // libsndfile reads our markers, loop and texts beside the maker's.
    SF_INFO info{};
    SNDFILE* f = sf_open(Native(m.file).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    uint32_t count = 0;
    sf_command(f, SFC_GET_CUE_COUNT, &count, sizeof count);
    EXPECT_EQ(count, 3u);
    SF_INSTRUMENT inst{};
    EXPECT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst), SF_TRUE);
    EXPECT_EQ(inst.loop_count, 1);
    EXPECT_EQ(inst.loops[0].start, 1000u);
    sf_close(f);
    const std::string info_ =
        Says("sndfile-info", m.file) + (m.bext ? Says("sndfile-info", "--broadcast " + std::string(m.file)) : "");
    if (!m.id3) {
      for (const std::string& item : m.items) EXPECT_NE(info_.find(item), std::string::npos) << item << "\n" << info_;
    }
    if (!info_.empty()) { EXPECT_NE(info_.find("Our copyright"), std::string::npos) << info_; }
    // ffprobe, mediainfo and exiftool read the maker's texts and ours (ffmpeg by its own rule sets an
    // ID3 tag aside when the file has an INFO list: the tag stays, for the others).
    const std::string probe = Says("ffprobe", "-v error -show_entries format_tags -of default=nw=1 " + std::string(m.file));
    const std::string media = Says("mediainfo", m.file);
    const std::string exif = Says("exiftool", "-s " + std::string(m.file));
    for (const std::string* out : {&probe, &media, &exif}) {
      if (out->empty()) continue;
      EXPECT_NE(out->find("Our copyright"), std::string::npos) << *out;
      if (m.items.size() > 1 && !(m.id3 && out == &probe)) {
        EXPECT_NE(out->find(m.items[0]), std::string::npos) << *out;
      }
    }
    if (!exif.empty()) { EXPECT_EQ(exif.find("Warning"), std::string::npos) << exif; }
    if (m.id3) {
      EXPECT_EQ(Says("/usr/bin/python3", "-c \"import sys, mutagen.wave as w; t = w.WAVE(sys.argv[1]).tags; "
                                         "print(t['TIT2'], t['TPE1'])\" " + std::string(m.file)),
                m.items[0] + " " + m.items[1] + "\n");
    }
  }
}

}  // namespace
