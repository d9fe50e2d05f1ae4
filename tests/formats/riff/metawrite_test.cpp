// The chunk writers of the metadata kinds: the chunks they append (byte for byte where the layout is
// fixed), what libsndfile and ffprobe read of them, and the file left whole when a stream is bad.
#include <algorithm>

#include "formats/riff/qkbext.h"
#include "formats/riff/qkixml.h"
#include "formats/riff/qkmetawrite.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/riffio.h"
#include "meta_fixture.h"
#include "riff_fixture.h"

using namespace riff_test;
using namespace meta_test;
using qk::meta::Form;

namespace {

struct FoundChunk {
  std::string id;
  Bytes data;  // as its size field says
};

// The top-level chunks of a RIFF form (size fields as stored).
std::vector<FoundChunk> RiffChunks(const Bytes& f) {
  std::vector<FoundChunk> out;
  const size_t end = std::min<size_t>(f.size(), 8 + Get32(f, 4));
  for (size_t at = 12; at + 8 <= end;) {
    const uint32_t size = Get32(f, at + 4);
    if (at + 8 + size > f.size()) break;
    out.push_back({std::string(f.begin() + at, f.begin() + at + 4), Bytes(f.begin() + at + 8, f.begin() + at + 8 + size)});
    at += 8 + size + (size & 1);
  }
  return out;
}
const FoundChunk* FindChunk(const std::vector<FoundChunk>& chunks, const std::string& id, int nth = 0) {
  for (const FoundChunk& c : chunks)
    if (c.id == id && nth-- == 0) return &c;
  return nullptr;
}
size_t CountChunks(const std::vector<FoundChunk>& chunks, const std::string& id) {
  return size_t(std::count_if(chunks.begin(), chunks.end(), [&](const FoundChunk& c) { return c.id == id; }));
}

class MetaWriters : public RiffTest {
 protected:
  // A 44.1 kHz 16-bit stereo WAV (or W64, AIFF) of noise, made by libsndfile.
  void MakeSound(const std::string& name, int format) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = format | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(Native(name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<short> frames(2 * 4410);
    uint32_t x = 99;
    for (short& s : frames) s = short((x = x * 1103515245u + 12345u) >> 16);
    sf_write_short(f, frames.data(), sf_count_t(frames.size()));
    sf_close(f);
  }
  // Writes one stream of a kind, each write a staged change of the file.
  HRESULT WriteKind(const std::string& name, Form form, DWORD kind, const Bytes& stream) {
    IStream* s = StreamOver(stream);
    HANDLE h = Open(name);
    const HRESULT hr = qk::meta::WriteStream(h, form, kind, s);
    Close(h);
    s->Release();
    return hr;
  }
  HRESULT WriteMarkers(const std::string& name, Form form, const Bytes& stream, DWORD rate) {
    IStream* s = StreamOver(stream);
    HANDLE h = Open(name);
    const HRESULT hr = qk::meta::WriteMarkerStream(h, form, s, rate);
    Close(h);
    s->Release();
    return hr;
  }
  // After appends: the same audio for libsndfile, and (when there) the same for ffprobe.
  void ExpectSameAudio(const std::string& name, const SoundFile& before, const std::string& probed) {
    const SoundFile after = ReadSound(Native(name));
    ASSERT_TRUE(after.opened) << name;
    EXPECT_EQ(after.info.frames, before.info.frames);
    EXPECT_TRUE(after.samples == before.samples);
    if (!probed.empty()) {
      EXPECT_EQ(Probe(name), probed);
    }
  }
  std::string Probe(const std::string& name) {
    if (!HaveTool("ffprobe")) return "";
    std::string out;
    Tool("ffprobe -v error -show_entries stream=duration_ts,channels,sample_rate -of csv=p=0 '" + name + "'", &out);
    return out;
  }
  // The data of a Wave64 chunk (as its size field gives it, padding included).
  Bytes W64Chunk(const std::string& name, const GUID& id) {
    HANDLE h = Open(name, GENERIC_READ);
    ULONGLONG size = 0;
    Bytes b;
    if (riff64_FindChunkHeaderInRIFF(h, &id, &size, nullptr) == S_OK) {
      b.resize(size_t(size));
      DWORD got = 0;
      ReadFile(h, b.data(), DWORD(size), &got, nullptr);
    }
    Close(h);
    return b;
  }
  static Bytes MarkerStream(const std::vector<std::tuple<LONGLONG, LONGLONG, bool, std::u16string>>& markers) {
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
};

TEST_F(MetaWriters, MarkerStreamInFrames) {
  MakeSound("m.wav", SF_FORMAT_WAV);
  const Bytes before = Read("m.wav");
  // One marker at 1 s of 48 kHz: a cue point of id 1 at frame 48000, no "adtl".
  ASSERT_EQ(WriteMarkers("m.wav", Form::Riff, MarkerStream({{10000000, 0, false, u""}}), 48000), S_OK);
  Bytes f = Read("m.wav");
  EXPECT_EQ(Get32(f, 4), f.size() - 8);
  EXPECT_TRUE(std::equal(before.begin() + 8, before.end(), f.begin() + 8));
  auto chunks = RiffChunks(f);
  const FoundChunk* cue = FindChunk(chunks, "cue ");
  ASSERT_NE(cue, nullptr);
  Bytes want;
  Put32(want, 1);
  for (uint32_t v : {1u, 48000u, 0x61746164u, 0u, 0u, 48000u}) Put32(want, v);
  EXPECT_EQ(cue->data, want);
  EXPECT_EQ(FindChunk(chunks, "LIST"), nullptr);

  // A region from 0 of 0.5 s at 44.1 kHz: "ltxt" with 22050 frames, and the label in "labl".
  Write("m.wav", before);
  ASSERT_EQ(WriteMarkers("m.wav", Form::Riff, MarkerStream({{0, 5000000, true, u"Verse"}}), 44100), S_OK);
  chunks = RiffChunks(Read("m.wav"));
  const FoundChunk* adtl = FindChunk(chunks, "LIST");
  ASSERT_NE(adtl, nullptr);
  Bytes list;
  PutText(list, "adtl");
  Bytes ltxt;
  for (uint32_t v : {1u, 22050u, 0x206E6772u, 0u, 0u}) Put32(ltxt, v);
  Bytes labl;
  Put32(labl, 1);
  PutText(labl, "Verse");
  labl.push_back(0);
  list = list + Chunk("ltxt", ltxt) + Chunk("labl", labl);
  EXPECT_EQ(adtl->data, list);
  EXPECT_EQ(Get32(adtl->data, 4 + 8 + 20 + 4), 10u);  // "labl" keeps its exact size

  // Wave64: the cue chunk in the qk01 layout, ids from 0, the label as it came.
  MakeSound("m.w64", SF_FORMAT_W64);
  const SoundFile sound = ReadSound(Native("m.w64"));
  ASSERT_EQ(WriteMarkers("m.w64", Form::Wave64, MarkerStream({{10000000, 20000000, true, u"ab"}}), 1000), S_OK);
  f = Read("m.w64");
  EXPECT_EQ(Get64(f, 16), f.size());
  const Bytes cues = W64Chunk("m.w64", QKMETATYPE_CUES);
  ASSERT_EQ(cues.size(), 48u);
  EXPECT_EQ(Get32(cues, 0), 1u);      // count
  EXPECT_EQ(Get32(cues, 4), 0u);      // cue id
  EXPECT_EQ(Get64(cues, 12), 1000u);  // start frame
  EXPECT_EQ(Get64(cues, 20), 2000u);  // length
  EXPECT_EQ(Get32(cues, 28), 6u);     // label bytes
  ExpectSameAudio("m.w64", sound, "");
}

// Cues beyond 32 bits go to "qk01" (all of them); playlists likewise to "qk02".
TEST_F(MetaWriters, LongPositionsGoToTheOwnChunks) {
  MakeSound("c.wav", SF_FORMAT_WAV);
  const Bytes before = Read("c.wav");
  ASSERT_EQ(WriteKind("c.wav", Form::Riff, QKFIO_META_CUES,
                      StreamBytes(QKMETATYPE_CUES, {CueItem(5, 5000000000ll, -1, u"far"), CueItem(6, 10, -1)})),
            S_OK);
  auto chunks = RiffChunks(Read("c.wav"));
  const FoundChunk* cue = FindChunk(chunks, "cue ");
  ASSERT_NE(cue, nullptr);
  EXPECT_EQ(cue->data.size(), 28u);
  EXPECT_EQ(Get32(cue->data, 0), 1u);
  EXPECT_EQ(Get32(cue->data, 4), 6u);
  EXPECT_EQ(Get32(cue->data, 8), 10u);
  const FoundChunk* qk01 = FindChunk(chunks, "qk01");
  ASSERT_NE(qk01, nullptr);
  Bytes want;
  Put32(want, 2);
  Put32(want, 5);
  Put32(want, 0);
  Put64(want, 5000000000ull);
  Put64(want, ~0ull);
  Put32(want, 8);
  Put32(want, 0);
  want = want + Utf16Bytes(u"far");
  Put32(want, 6);
  Put32(want, 0);
  Put64(want, 10);
  Put64(want, ~0ull);
  Put32(want, 2);  // no label: two zero bytes
  Put32(want, 0);
  want.insert(want.end(), {0, 0});
  EXPECT_EQ(qk01->data, want);
  // The label of the far cue is in "adtl" too; nothing for the region-less unlabelled one.
  const FoundChunk* adtl = FindChunk(chunks, "LIST");
  ASSERT_NE(adtl, nullptr);
  EXPECT_EQ(adtl->data.size(), 4u + 8 + 8);

  Write("p.wav", before);
  auto record = [](DWORD id, ULONGLONG length, DWORD repeat) {
    QKMETA_PLAYLIST_TAG r{id, 0, length, repeat, 0};
    Bytes b;
    Add(b, &r, sizeof r);
    return b;
  };
  const Bytes a = record(1, 4410, 2), big = record(2, 1ull << 32, 1);
  ASSERT_EQ(WriteKind("p.wav", Form::Riff, QKFIO_META_PLAYLIST, StreamBytes(QKMETATYPE_PLAYLIST, {a, big})), S_OK);
  chunks = RiffChunks(Read("p.wav"));
  Bytes plst;
  for (uint32_t v : {1u, 1u, 4410u, 2u}) Put32(plst, v);
  ASSERT_NE(FindChunk(chunks, "plst"), nullptr);
  EXPECT_EQ(FindChunk(chunks, "plst")->data, plst);
  Bytes qk02;
  Put32(qk02, 2);
  ASSERT_NE(FindChunk(chunks, "qk02"), nullptr);
  EXPECT_EQ(FindChunk(chunks, "qk02")->data, qk02 + a + big);
}

// Cues, labels and sampler loops that we write are what libsndfile reads; the audio stays.
TEST_F(MetaWriters, LibsndfileReadsCuesAndLoops) {
  MakeSound("s.wav", SF_FORMAT_WAV);
  const SoundFile sound = ReadSound(Native("s.wav"));
  const std::string probed = Probe("s.wav");
  ASSERT_EQ(WriteKind("s.wav", Form::Riff, QKFIO_META_CUES,
                      StreamBytes(QKMETATYPE_CUES, {CueItem(1, 441, -1, u"Intro"), CueItem(2, 2205, 882, u"Hook")})),
            S_OK);
  ExpectSameAudio("s.wav", sound, probed);
  const QKMETA_SAMPLELOOP_TAG loops[3] = {{0, 0, 100, 1000, 0, 0}, {1, 1, 2000, 500, 0, 3}, {2, 0, 10, 20, 0, 0}};
  const Bytes data = {1, 2, 3};
  ASSERT_EQ(WriteKind("s.wav", Form::Riff, QKFIO_META_SAMPLER,
                      StreamBytes(QKMETATYPE_SAMPLER, {SamplerItem(64, {loops, loops + 3}, data)})),
            S_OK);
  ExpectSameAudio("s.wav", sound, probed);

  SF_INFO info{};
  SNDFILE* f = sf_open(Native("s.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  uint32_t count = 0;
  ASSERT_EQ(sf_command(f, SFC_GET_CUE_COUNT, &count, sizeof count), SF_TRUE);
  ASSERT_EQ(count, 2u);
  SF_CUES cues{};
  ASSERT_EQ(sf_command(f, SFC_GET_CUE, &cues, sizeof cues), SF_TRUE);
  EXPECT_EQ(cues.cue_points[0].indx, 1);
  EXPECT_EQ(cues.cue_points[0].position, 441u);
  EXPECT_EQ(cues.cue_points[0].sample_offset, 441u);
  EXPECT_EQ(cues.cue_points[1].indx, 2);
  EXPECT_EQ(cues.cue_points[1].sample_offset, 2205u);
  SF_INSTRUMENT inst{};
  ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst), SF_TRUE);
  sf_close(f);
  EXPECT_EQ(inst.basenote, 64);
  ASSERT_EQ(inst.loop_count, 3);
  const int modes[3] = {SF_LOOP_FORWARD, SF_LOOP_ALTERNATING, SF_LOOP_FORWARD};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inst.loops[i].mode, modes[i]);
    EXPECT_EQ(inst.loops[i].start, uint32_t(loops[i].llStart));
    // libsndfile hands out the end after the last frame of the loop.
    EXPECT_EQ(inst.loops[i].end, uint32_t(loops[i].llStart + loops[i].llLength));
    EXPECT_EQ(inst.loops[i].count, loops[i].dwPlayCount);
  }
  // The smpl chunk holds every loop (24 bytes each) and the sampler data, padded.
  const auto chunks = RiffChunks(Read("s.wav"));
  const FoundChunk* smpl = FindChunk(chunks, "smpl");
  ASSERT_NE(smpl, nullptr);
  EXPECT_EQ(smpl->data.size(), 36u + 3 * 24 + 4);
  EXPECT_EQ(Get32(smpl->data, 36 + 24 + 12), 2499u);  // end = start + length - 1
}

// AIFF: the first two loops as sustain and release loops, with four markers of 16 bytes.
TEST_F(MetaWriters, AiffLoopsReadByLibsndfile) {
  MakeSound("a.aiff", SF_FORMAT_AIFF);
  const SoundFile sound = ReadSound(Native("a.aiff"));
  const Bytes before = Read("a.aiff");
  const QKMETA_SAMPLELOOP_TAG loops[3] = {{0, 0, 100, 300, 0, 0}, {1, 1, 1000, 50, 0, 0}, {2, 0, 7, 7, 0, 0}};
  ASSERT_EQ(WriteKind("a.aiff", Form::Aiff, QKFIO_META_SAMPLERLOOPS,
                      StreamBytes(QKMETATYPE_SAMPLER, {SamplerItem(60, {loops, loops + 3})})),
            S_OK);
  ExpectSameAudio("a.aiff", sound, "");
  const Bytes f = Read("a.aiff");
  ASSERT_EQ(f.size(), before.size() + 28 + 8 + 2 + 4 * 16);
  const uint32_t form = uint32_t(f[4]) << 24 | f[5] << 16 | f[6] << 8 | f[7];
  EXPECT_EQ(form, f.size() - 8);
  const Bytes mark(f.begin() + before.size() + 28, f.end());
  EXPECT_EQ(std::string(mark.begin(), mark.begin() + 4), "MARK");
  EXPECT_EQ(mark[8] << 8 | mark[9], 4);
  EXPECT_EQ(std::string(mark.begin() + 10 + 7, mark.begin() + 10 + 15), "beg loop");

  SF_INFO info{};
  SNDFILE* sf = sf_open(Native("a.aiff").c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr);
  SF_INSTRUMENT inst{};
  ASSERT_EQ(sf_command(sf, SFC_GET_INSTRUMENT, &inst, sizeof inst), SF_TRUE);
  sf_close(sf);
  EXPECT_EQ(inst.basenote, 60);
  ASSERT_EQ(inst.loop_count, 2);
  EXPECT_EQ(inst.loops[0].mode, SF_LOOP_FORWARD);
  EXPECT_EQ(inst.loops[0].start, 100u);
  EXPECT_EQ(inst.loops[0].end, 400u);
  // libsndfile reads every AIFF release loop as forward; the play mode written is the INST's.
  EXPECT_EQ(f[before.size() + 8 + 14] << 8 | f[before.size() + 8 + 15], 2);
  EXPECT_EQ(inst.loops[1].start, 1000u);
  EXPECT_EQ(inst.loops[1].end, 1050u);
}

// The chunks of the other kinds, byte for byte.
TEST_F(MetaWriters, OtherChunksGolden) {
  MakeSound("g.wav", SF_FORMAT_WAV);
  const Bytes original = Read("g.wav");
  const SoundFile sound = ReadSound(Native("g.wav"));

  // CD track: a code of 13 characters without terminator keeps 12; flags keep bits 0-2.
  QKMETA_CDTRACK_TAG t{62, 7, {}, 0xFF, {}, 6, 4};
  for (int i = 0; i < 16; ++i) t.trackData[i] = BYTE(0xA0 + i);
  for (int i = 0; i < 13; ++i) t.code[i] = WCHAR('A' + i);
  Bytes track;
  Add(track, &t, sizeof t);
  track = track + Utf16Bytes(u"ab") + Utf16Bytes(u"c");
  Bytes qk04;
  Put32(qk04, 1);
  Put32(qk04, 7);
  Put32(qk04, 0);
  for (int i = 0; i < 16; ++i) qk04.push_back(uint8_t(0xA0 + i));
  Put32(qk04, 7);
  for (int i = 0; i < 12; ++i) qk04.insert(qk04.end(), {uint8_t('A' + i), 0});
  qk04.insert(qk04.end(), {0, 0, 0, 0});  // terminator and the two reserved bytes
  Put32(qk04, 6);
  Put32(qk04, 4);
  qk04 = qk04 + Utf16Bytes(u"ab") + Utf16Bytes(u"c");

  // Keyframes: the stream header as read and both records whole (76 bytes).
  Bytes key1, key2;
  for (Bytes* k : {&key1, &key2}) {
    QKMETA_KEYFRAME_TAG r{24, 0, {}};
    for (int i = 0; i < 16; ++i) r.location[i] = BYTE(k == &key1 ? i : 0x50 + i);
    Add(*k, &r, sizeof r);
  }
  const Bytes keyStream = StreamBytes(QKMETATYPE_KEYFRAMELOC, {key1, key2});
  const Bytes qk03 = Bytes(keyStream.begin(), keyStream.begin() + 28) + key1 + key2;

  const Bytes cd = Fill(68, 3);
  const Bytes beats = Fill(12, 9);
  struct Case {
    DWORD kind;
    GUID type;
    std::vector<Bytes> items;
    const char* id;
    Bytes data;  // the chunk's data as its size field gives it
  } cases[] = {
      {QKFIO_META_CDINFO, QKMETATYPE_CDINFO, {cd}, "CDif", cd},
      {QKFIO_META_CDTRACKS, QKMETATYPE_CDTRACKS, {track}, "qk04", qk04},
      {QKFIO_META_KEYFRAMELOC, QKMETATYPE_KEYFRAMELOC, {key1, key2}, "qk03", qk03},
      {QKFIO_META_SCOTT, QKMETATYPE_SCOTT, {Fill(500)}, "scot", Fill(424)},
      {QKFIO_META_STRETCHINFO2, QKMETATYPE_STRETCHINFO2, {Fill(19)}, "str2", Fill(19) + Bytes{0}},
      {QKFIO_META_DETECTEDBEATS, QKMETATYPE_DETECTEDBEATS, {beats, beats}, "dtbt", Bytes{2, 0, 0, 0} + beats + beats},
      {QKFIO_META_UNKNOWNCHUNKS, QKMETATYPE_UNKNOWNCHUNKS, {Chunk("abcd", Fill(5))}, "abcd", Fill(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Write("g.wav", original);
    ASSERT_EQ(WriteKind("g.wav", Form::Riff, c.kind, StreamBytes(c.type, c.items)), S_OK);
    const Bytes f = Read("g.wav");
    EXPECT_EQ(Get32(f, 4), f.size() - 8);
    const auto chunks = RiffChunks(f);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().id, c.id);
    EXPECT_EQ(chunks.back().data, c.data);
    ExpectSameAudio("g.wav", sound, "");
  }
  // The unknown chunk of size 5 keeps its size and gets one pad byte.
  EXPECT_EQ(Read("g.wav").size(), original.size() + 8 + 6);

  // A removal record deletes every "CDif" chunk and writes none.
  Write("g.wav", original);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteKind("g.wav", Form::Riff, QKFIO_META_CDINFO, StreamBytes(QKMETATYPE_CDINFO, {cd})), S_OK);
  EXPECT_EQ(CountChunks(RiffChunks(Read("g.wav")), "CDif"), 3u);
  Bytes removal = cd;
  for (int i = 4; i < 8; ++i) removal[size_t(i)] = 0xFF;
  ASSERT_EQ(WriteKind("g.wav", Form::Riff, QKFIO_META_CDINFO, StreamBytes(QKMETATYPE_CDINFO, {removal})), S_OK);
  EXPECT_EQ(Read("g.wav"), original);
}

// A bad stream is refused and the file is left exactly as it was.
TEST_F(MetaWriters, BadStreamsLeaveTheFile) {
  MakeSound("b.wav", SF_FORMAT_WAV);
  const Bytes original = Read("b.wav");
  Bytes badVersion = StreamBytes(QKMETATYPE_CUES, {CueItem(1, 5, -1), CueItem(2, 6, -1)});
  badVersion[28 + 4] = 99;
  QKMETA_KEYFRAME_TAG shortHeader{4, 0, {}};
  Bytes key;
  Add(key, &shortHeader, sizeof shortHeader);
  Bytes cut = StreamBytes(QKMETATYPE_CUES, {CueItem(1, 5, -1, u"label")});
  cut.resize(cut.size() - 3);
  Bytes labelPastItem = StreamBytes(QKMETATYPE_CUES, {CueItem(1, 5, -1)});
  labelPastItem[28 + 28 + 24] = 200;  // label bytes beyond the item
  Bytes sampler = SamplerItem(60, {QKMETA_SAMPLELOOP_TAG{}});
  sampler.resize(sampler.size() - 8);
  const Bytes noLoopRoom = StreamBytes(QKMETATYPE_SAMPLER, {sampler});
  const struct {
    DWORD kind;
    Bytes stream;
  } cases[] = {
      {QKFIO_META_CUES, badVersion},
      {QKFIO_META_KEYFRAMELOC, StreamBytes(QKMETATYPE_KEYFRAMELOC, {key})},
      {QKFIO_META_CUES, cut},
      {QKFIO_META_CUES, labelPastItem},
      {QKFIO_META_SAMPLER, noLoopRoom},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteKind("b.wav", Form::Riff, c.kind, c.stream), QK_E_FILEREAD) << c.kind;
    EXPECT_EQ(Read("b.wav"), original);
  }
  // A stream without items writes nothing; kinds without a writer for the form are refused.
  EXPECT_EQ(WriteKind("b.wav", Form::Riff, QKFIO_META_CUES, StreamBytes(QKMETATYPE_CUES, {})), S_OK);
  EXPECT_EQ(WriteKind("b.wav", Form::Riff, QKFIO_META_SAMPLERLOOPS, StreamBytes(QKMETATYPE_SAMPLER, {})), E_INVALIDARG);
  EXPECT_EQ(Read("b.wav"), original);
  // A form that claims more than the file holds gets nothing appended.
  Bytes damaged = original;
  damaged[4] = 0xF0;
  damaged[5] = 0xFF;
  Write("b.wav", damaged);
  EXPECT_EQ(WriteKind("b.wav", Form::Riff, QKFIO_META_CDINFO, StreamBytes(QKMETATYPE_CDINFO, {Fill(68)})), QK_E_FILEREAD);
  EXPECT_EQ(Read("b.wav"), damaged);
}

// Broadcast-wave items: bext and iXML from one stream; a stream of iXML items alone removes bext;
// a failed bext write is reported even when the iXML write succeeds.
TEST_F(MetaWriters, BroadcastWaveItems) {
  MakeSound("w.wav", SF_FORMAT_WAV);
  const SoundFile sound = ReadSound(Native("w.wav"));
  const Bytes full = StreamBytes(QKMETATYPE_BWF, {NumberedItem(0, {1, 0, 0, 0}),
                                                  NumberedItem(2, Utf16Bytes(u"Take five")),
                                                  NumberedItem(3, Utf16Bytes(u"Recorder")),
                                                  NumberedItem(18, Utf16Bytes(u"Project X"))});
  ASSERT_EQ(WriteKind("w.wav", Form::Riff, QKFIO_META_BWF, full), S_OK);
  ExpectSameAudio("w.wav", sound, "");
  SF_INFO info{};
  SNDFILE* f = sf_open(Native("w.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  SF_BROADCAST_INFO bext{};
  ASSERT_EQ(sf_command(f, SFC_GET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
  sf_close(f);
  EXPECT_STREQ(std::string(bext.description, 9).c_str(), "Take five");
  EXPECT_STREQ(std::string(bext.originator, 8).c_str(), "Recorder");
  auto chunks = RiffChunks(Read("w.wav"));
  ASSERT_NE(FindChunk(chunks, "iXML"), nullptr);
  const std::string ixml(FindChunk(chunks, "iXML")->data.begin(), FindChunk(chunks, "iXML")->data.end());
  EXPECT_NE(ixml.find("<PROJECT>Project X</PROJECT>"), std::string::npos);

  // iXML items only: bext goes, iXML stays.
  ASSERT_EQ(WriteKind("w.wav", Form::Riff, QKFIO_META_BWF,
                      StreamBytes(QKMETATYPE_BWF, {NumberedItem(19, Utf16Bytes(u"Scene 2"))})),
            S_OK);
  chunks = RiffChunks(Read("w.wav"));
  EXPECT_EQ(FindChunk(chunks, "bext"), nullptr);
  ASSERT_NE(FindChunk(chunks, "iXML"), nullptr);
  ExpectSameAudio("w.wav", sound, "");

  // The bext update (the first rewrite) fails, the iXML one succeeds: the failure is reported.
  MakeSound("x.wav", SF_FORMAT_WAV);
  static int begins;
  begins = 0;
  qk::riffio::SetWriteHook([](int step) { return step == 0 && ++begins == 1 ? FALSE : TRUE; });
  IStream* s = StreamOver(full);
  HANDLE h = Open("x.wav");
  EXPECT_EQ(qk::meta::WriteStreamInPlace(h, Form::Riff, QKFIO_META_BWF, s), QK_E_FILEWRITE);
  qk::riffio::SetWriteHook(nullptr);
  Close(h);
  s->Release();
  chunks = RiffChunks(Read("x.wav"));
  EXPECT_EQ(FindChunk(chunks, "bext"), nullptr);
  EXPECT_NE(FindChunk(chunks, "iXML"), nullptr);
}

// Wave64 forms keep the file readable: every kind's chunk under its GUID.
TEST_F(MetaWriters, Wave64Forms) {
  MakeSound("v.w64", SF_FORMAT_W64);
  const SoundFile sound = ReadSound(Native("v.w64"));
  const QKMETA_SAMPLELOOP_TAG loop{0, 0, 1ll << 33, 10, 0, 0};
  ASSERT_EQ(WriteKind("v.w64", Form::Wave64, QKFIO_META_SAMPLER,
                      StreamBytes(QKMETATYPE_SAMPLER, {SamplerItem(60, {loop}, {9})})),
            S_OK);
  ASSERT_EQ(WriteKind("v.w64", Form::Wave64, QKFIO_META_CUES,
                      StreamBytes(QKMETATYPE_CUES, {CueItem(4, 1ll << 33, 5, u"x")})),
            S_OK);
  ASSERT_EQ(WriteKind("v.w64", Form::Wave64, QKFIO_META_UNKNOWNCHUNKS,
                      StreamBytes(QKMETATYPE_UNKNOWNCHUNKS, {Chunk("abcd", Fill(5))})),
            S_OK);
  ExpectSameAudio("v.w64", sound, "");
  const Bytes f = Read("v.w64");
  EXPECT_EQ(Get64(f, 16), f.size());
  HANDLE h = Open("v.w64", GENERIC_READ);
  ULONGLONG size = 0;
  ASSERT_EQ(riff64_FindChunkHeaderInRIFF(h, &QKMETATYPE_SAMPLER, &size, nullptr), S_OK);
  EXPECT_EQ(size, 36u + 32 + 1 + 3);  // the loop as it stands (beyond 32 bits), the data, the pad
  ASSERT_EQ(riff64_FindChunkHeaderInRIFF(h, &QKMETATYPE_CUES, &size, nullptr), S_OK);
  EXPECT_EQ(size, 4u + 32 + 4);
}

}  // namespace
