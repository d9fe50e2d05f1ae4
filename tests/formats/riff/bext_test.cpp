// The bext and iXML chunks in files: what libsndfile, ffmpeg, python3 and exiftool write loads,
// what we write they read, and updates and deletes leave the audio as it was.

#include "formats/riff/qkbext.h"
#include "formats/riff/qkixml.h"
#include "formats/riff/qkriff.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/riffio.h"
#include "platform/qkwin.h"
#include "riff_fixture.h"

using namespace riff_test;

namespace {

// A null pointer becomes a visible marker, so the tests can tell a text that is absent from one
// that is empty.
std::u16string Str(LPCWSTR t) { return t ? std::u16string(t) : std::u16string(u"<null>"); }

// The top-level chunks of a RIFF or Wave64 file: id (the GUID's first four bytes for Wave64),
// offset and data size.
struct ChunkInfo {
  // For Wave64 these are the leading letters of the GUID, so the same names such as "data" work
  // for both formats.
  std::string id;
  // The offset of the chunk's header, not of its data: add 8 bytes for RIFF or 24 for Wave64 to
  // reach the data.
  size_t at;
  // The data size alone, without the header and without padding.
  uint64_t size;
};
// Walks the chunks independently of the code under test. It stops at the form's declared end or at
// the end of the file, whichever comes first, so bytes behind the form are not listed.
std::vector<ChunkInfo> Chunks(const Bytes& f) {
  std::vector<ChunkInfo> out;
  // Wave64 starts with a GUID whose first bytes are the lower-case letters, while RIFF has them in
  // upper case.
  const bool w64 = f.size() >= 4 && std::memcmp(f.data(), "riff", 4) == 0;
  const size_t h = w64 ? 24 : 8;
  // The Wave64 size counts the whole file. The RIFF size leaves out the id and the size field,
  // hence the 8 added.
  const uint64_t end = w64 ? Get64(f, 16) : uint64_t(Get32(f, 4)) + 8;
  for (size_t at = w64 ? 40 : 12; at + h <= end && at + h <= f.size();) {
    const uint64_t field = w64 ? Get64(f, at + 16) : Get32(f, at + 4);
    // A Wave64 size field includes its own 24-byte header. A field below 24 counts as no data
    // instead of wrapping to a huge number.
    const uint64_t size = w64 ? (field < 24 ? 0 : field - 24) : field;
    out.push_back({std::string(reinterpret_cast<const char*>(&f[at]), 4), at, size});
    // Wave64 chunks are padded to 8 bytes and RIFF chunks to 2: a Wave64 field of 724 advances by
    // 728, a RIFF size of 601 by 610. Taking at least 24 keeps the walk moving when a field is 0.
    at += w64 ? size_t((std::max<uint64_t>(field, 24) + 7) & ~7ull) : size_t(8 + size + (size & 1));
  }
  return out;
}
std::string Ids(const Bytes& f) {
  std::string s;
  for (const ChunkInfo& c : Chunks(f)) s += (s.empty() ? "" : ",") + c.id;
  return s;
}

// The chunk text of the given length (with its zero byte).
Bytes IxmlText(size_t length, char fill) {
  std::string t = "<BWFXML><NOTE>";
  // The tags take 30 characters and the closing zero one more, so a length of 601 leaves 570 fill
  // characters. The length must be at least 31, or the unsigned subtraction wraps.
  t += std::string(length - t.size() - std::strlen("</NOTE></BWFXML>") - 1, fill);
  t += "</NOTE></BWFXML>";
  Bytes b(t.begin(), t.end());
  b.push_back(0);
  return b;
}

// Gives each test an initialised, empty record in r_ and a scratch directory, with helpers to make
// sound files, put chunks into them and load them. Audio is compared as libsndfile decodes it, so
// a chunk edit counts as correct only if another reader still finds the same samples.
class BextFiles : public RiffTest {
 protected:
  void SetUp() override {
    RiffTest::SetUp();
    ASSERT_EQ(QkBwfChunk_Init(&r_), S_OK);
    ASSERT_EQ(QkBwfChunk_Reset(&r_), S_OK);
  }
  void TearDown() override {
    QkBwfChunk_Free(&r_);
    RiffTest::TearDown();
  }
  // A 48 kHz 24-bit stereo file of noise (WAV or Wave64), optionally with a bext chunk.
  void MakeSound(const std::string& name, bool w64, const SF_BROADCAST_INFO* bext = nullptr, int frames = 3001) {
    // The noise comes from a fixed seed, so a given length has the same audio on each run. With
    // 3001 stereo frames of 24 bits the data is 18006 bytes, which is not a multiple of 8, so
    // Wave64 files need padding after it.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = (w64 ? SF_FORMAT_W64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(Native(name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    if (bext) {
      // libsndfile takes the broadcast info only before the first audio is written, so this has to
      // come ahead of the samples.
      ASSERT_EQ(sf_command(f, SFC_SET_BROADCAST_INFO, const_cast<SF_BROADCAST_INFO*>(bext), sizeof *bext), SF_TRUE);
    }
    std::vector<int> samples(2 * size_t(frames));
    uint32_t x = 99;
    // libsndfile keeps the top 24 bits of an int in a 24-bit file. Clearing the low byte means
    // that the samples lose nothing when written.
    for (int& s : samples) s = int((x = x * 1103515245u + 12345u) & 0xFFFFFF00u);
    sf_write_int(f, samples.data(), sf_count_t(samples.size()));
    sf_close(f);
  }
  // Inserts a chunk right after the file header and fixes the form's size.
  void InsertFront(const std::string& name, const Bytes& chunk) {
    // The chunk goes in exactly as given, so it must already carry its header and padding, or the
    // chunks behind it would be misread.
    Bytes f = Read(name);
    const bool w64 = std::memcmp(f.data(), "riff", 4) == 0;
    f.insert(f.begin() + (w64 ? 40 : 12), chunk.begin(), chunk.end());
    if (w64) {
      // Writes the new size byte by byte, lowest first: the whole file's length for Wave64, and
      // that length less 8 for RIFF below.
      for (int i = 0; i < 8; ++i) f[16 + i] = uint8_t(uint64_t(f.size()) >> (8 * i));
    } else {
      for (int i = 0; i < 4; ++i) f[4 + i] = uint8_t(uint32_t(f.size() - 8) >> (8 * i));
    }
    Write(name, f);
  }
  static Bytes W64Chunk(const GUID& id, size_t data, uint8_t fill) {
    Bytes c(reinterpret_cast<const uint8_t*>(&id), reinterpret_cast<const uint8_t*>(&id) + 16);
    // The size field counts the header and the data but not the padding. For 700 bytes of data it
    // holds 724, while the chunk takes 728 bytes in the file.
    Put64(c, 24 + data);
    c.resize(24 + ((data + 7) & ~size_t(7)), 0);
    // Only the data gets the fill value. The padding stays zero from the resize.
    std::fill(c.begin() + 24, c.begin() + 24 + long(data), fill);
    return c;
  }
  void ExpectSameAudio(const std::string& name, const SoundFile& before) {
    const SoundFile now = ReadSound(Native(name));
    ASSERT_TRUE(now.opened) << name;
    EXPECT_EQ(now.info.frames, before.info.frames) << name;
    // Compared as a single truth value, so a mismatch reports the file's name and not thousands of
    // samples.
    EXPECT_TRUE(now.samples == before.samples) << name;
  }
  // Expects the loaded flag to be 1 in every use, also for a file with no chunk of interest. What
  // was found shows in the record.
  HRESULT Load(const std::string& name, bool w64 = false) {
    HANDLE h = Open(name, GENERIC_READ);
    int loaded = 0;
    const HRESULT hr = w64 ? bwfriff64_LoadInfo(h, &r_, &loaded) : bwfriff_LoadInfo(h, &r_, &loaded);
    EXPECT_EQ(loaded, 1);
    Close(h);
    return hr;
  }
  std::string ToolOut(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(Tool(cmd, &out), 0) << cmd << "\n" << out;
    return out;
  }

  _tagQKBWF_Chunk r_;
};

TEST_F(BextFiles, PlainWaveLoadsEmpty) {
  MakeSound("p.wav", false);
  ASSERT_EQ(Load("p.wav"), S_OK);
  EXPECT_EQ(r_.bextPresent.code, 0);
  EXPECT_EQ(r_.ixmlPresent.code, 0);
  EXPECT_EQ(r_.sampleRate, 48000u);
  EXPECT_TRUE(r_.flags & QKBWF_FLAG_SAMPLERATE);
  EXPECT_EQ(r_.channelCount.value, 2);
  DWORD rate = 0, bits = 0, channels = 0;
  HANDLE h = Open("p.wav", GENERIC_READ);
  ASSERT_EQ(ReadFilePropsFromFormatChunk(h, &rate, &bits, &channels), S_OK);
  // The function leaves the file position just behind the 12-byte form header, whatever it had to
  // read to find the format.
  EXPECT_EQ(Pos(h), 12);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(bits, 24u);
  EXPECT_EQ(channels, 2u);
  Close(h);
  // Not a WAVE file: still S_OK, nothing found.
  Write("n.wav", RiffForm("AVI ", Chunk("fmt ", Fill(16))));
  ASSERT_EQ(Load("n.wav"), S_OK);
  // The first load set this flag in the same record. It is clear now, so a load does not keep
  // values of an earlier file.
  EXPECT_FALSE(r_.flags & QKBWF_FLAG_SAMPLERATE);
  h = Open("n.wav", GENERIC_READ);
  // The outputs a caller does not need may be null. The rate is set to 0 although the call fails.
  EXPECT_EQ(ReadFilePropsFromFormatChunk(h, &rate, nullptr, nullptr), QK_E_NOTFOUND);
  EXPECT_EQ(rate, 0u);
  int loaded = 5;
  EXPECT_EQ(bwfriff_LoadInfo(h, nullptr, &loaded), E_INVALIDARG);
  EXPECT_EQ(bwfriff_LoadInfo(h, &r_, nullptr), E_INVALIDARG);
}

TEST_F(BextFiles, LibsndfileBextLoads) {
  SF_BROADCAST_INFO b{};
  std::strcpy(b.description, "Caf\xc3\xa9 scene, written by libsndfile");
  std::strcpy(b.originator, "Recorder One");
  std::strcpy(b.originator_reference, "REF-0042");
  // The date and time fill their fields of 10 and 8 bytes completely, without a closing zero, so
  // they are copied as bytes and not as strings.
  std::memcpy(b.origination_date, "2021-06-30", 10);
  std::memcpy(b.origination_time, "23:59:58", 8);
  // Both halves are non-zero and the low one has its top bit set, so swapped halves or a sign
  // extension would show in the 64-bit result.
  b.time_reference_low = 0x89ABCDEFu;
  b.time_reference_high = 3;
  b.version = 2;
  // Gives neighbouring bytes different values, so a shifted or shortened copy is noticed.
  for (int i = 0; i < 64; ++i) b.umid[i] = char(i * 3);
  b.loudness_value = -2300;
  b.loudness_range = 700;
  b.max_true_peak_level = -100;
  b.max_momentary_loudness = -1800;
  b.max_shortterm_loudness = -2000;
  const char history[] = "A=PCM,F=48000,W=24,M=stereo,T=libsndfile\r\n";
  std::strcpy(b.coding_history, history);
  b.coding_history_size = uint32_t(std::strlen(history));
  MakeSound("b.wav", false, &b);

  ASSERT_EQ(Load("b.wav"), S_OK);
  EXPECT_EQ(r_.bextPresent.code, 1);
  WCHAR t[300];
  ASSERT_EQ(QkBwfChunk_GetDescription(&r_, t, 300), S_OK);
  // The two bytes C3 A9 in the file must come back as the one character U+00E9, so the text is
  // read as UTF-8.
  EXPECT_EQ(std::u16string(t), u"Caf\u00e9 scene, written by libsndfile");
  ASSERT_EQ(QkBwfChunk_GetOriginator(&r_, t, 300), S_OK);
  EXPECT_EQ(std::u16string(t), u"Recorder One");
  ASSERT_EQ(QkBwfChunk_GetOriginatorReference(&r_, t, 300), S_OK);
  EXPECT_EQ(std::u16string(t), u"REF-0042");
  ASSERT_EQ(QkBwfChunk_GetOriginationDate(&r_, t, 300), S_OK);
  EXPECT_EQ(std::u16string(t), u"2021-06-30");
  ASSERT_EQ(QkBwfChunk_GetOriginationTime(&r_, t, 300), S_OK);
  EXPECT_EQ(std::u16string(t), u"23:59:58");
  ULONGLONG tr = 0;
  ASSERT_EQ(QkBwfChunk_GetTimeReference(&r_, &tr), S_OK);
  EXPECT_EQ(tr, (3ull << 32) | 0x89ABCDEFu);
  EXPECT_EQ(QkBwfChunk_GetVersion(&r_), 2);
  BYTE umid[64];
  ASSERT_EQ(QkBwfChunk_GetUMID(&r_, umid, 64), S_OK);
  EXPECT_EQ(std::memcmp(umid, b.umid, 64), 0);
  EXPECT_EQ(QkBwfChunk_GetLoudnessValue(&r_), -2300);
  EXPECT_EQ(QkBwfChunk_GetLoudnessRange(&r_), 700);
  EXPECT_EQ(QkBwfChunk_GetMaxTruePeakLevel(&r_), -100);
  EXPECT_EQ(QkBwfChunk_GetMaxMomentaryLoudness(&r_), -1800);
  EXPECT_EQ(QkBwfChunk_GetMaxShortTermLoudness(&r_), -2000);
  ASSERT_EQ(QkBwfChunk_GetCodingHistory(&r_, t, 300), S_OK);
  // The history written above is 42 characters long with its line end, so only that much is
  // compared.
  EXPECT_EQ(std::u16string(t).substr(0, 42), u"A=PCM,F=48000,W=24,M=stereo,T=libsndfile\r\n");  // libsndfile adds its line

  // The quick load takes the time stamp values only, and never makes a file.
  _tagQKBWF_Chunk q;
  // A record of its own, so that the fields the quick load leaves alone are known to be empty and
  // not left over from the full load.
  QkBwfChunk_Init(&q);
  int loaded = 0;
  ASSERT_EQ(bwfriff_LoadTimestampInfoQuick(reinterpret_cast<LPCWSTR>(Path("b.wav").c_str()), &q, &loaded, 0), S_OK);
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(q.timeReference, (3ull << 32) | 0x89ABCDEFu);
  EXPECT_EQ(Str(q.originationDate), u"2021-06-30");
  EXPECT_EQ(q.version, 2);
  // The chunk is not marked as present even though its values were read, because only part of it
  // was taken.
  EXPECT_EQ(q.bextPresent.code, 0);
  EXPECT_EQ(q.description[0], 0);
  EXPECT_EQ(q.codingHistory, nullptr);
  EXPECT_EQ(bwfriff_LoadTimestampInfoQuick(reinterpret_cast<LPCWSTR>(Path("none.wav").c_str()), &q, &loaded, 0),
            QK_E_FILEOPEN);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.wav"));
  QkBwfChunk_Free(&q);
}

TEST_F(BextFiles, ChunkSizesAndUpperCaseId) {
  // 602 bytes: no history; 603: one character; "BEXT" is read like "bext"; a chunk of fewer than
  // 8 bytes is damaged and gives no bext.
  for (size_t size : {size_t(602), size_t(603), size_t(7)}) {
    SCOPED_TRACE(size);
    Bytes data(size, 0);
    std::memcpy(data.data(), "desc", 4);
    // The first byte after the fixed 602 is where the coding history starts.
    if (size > 602) data[602] = 'H';
    MakeSound("s.wav", false);
    Bytes chunk = Chunk(size == 603 ? "BEXT" : "bext", data);
    InsertFront("s.wav", chunk);
    ASSERT_EQ(Load("s.wav"), S_OK);
    EXPECT_EQ(r_.bextPresent.code, size >= 8 ? 1 : 0);
    // The loader ends the history with a line break even though the chunk has none. Without a
    // history the pointer stays null, and the text is not merely empty.
    EXPECT_EQ(Str(r_.codingHistory), size == 603 ? u"H\r\n" : u"<null>");
  }
}

// A bext chunk whose size runs past the end of the file is damaged: nothing of it loads, not
// even the bytes that follow its header.
TEST_F(BextFiles, BextPastTheEndOfTheFileDoesNotLoad) {
  SF_BROADCAST_INFO b{};
  std::strcpy(b.description, "cut");
  MakeSound("c.wav", false, &b);
  Bytes f = Read("c.wav");
  // libsndfile puts the bext chunk directly after the format chunk. The assertion below checks
  // that before the size is changed.
  const ChunkInfo bext = Chunks(f)[1];
  ASSERT_EQ(bext.id, "bext");
  // The new size is the length of the whole file. Since the chunk starts behind other data, it
  // must reach past the end.
  for (int i = 0; i < 4; ++i) f[bext.at + 4 + i] = uint8_t(uint32_t(f.size()) >> (8 * i));
  Write("c.wav", f);
  ASSERT_EQ(Load("c.wav"), S_OK);
  EXPECT_EQ(r_.bextPresent.code, 0);
  EXPECT_EQ(Str(r_.description), u"");
  EXPECT_EQ(Str(r_.codingHistory), u"<null>");
}

// A bext and iXML load walks the form once and reads its first bytes once: two read calls for a
// file of six chunks (a walk per chunk made 13 reads and 22 moves of the file pointer there).
TEST_F(BextFiles, LoadReadsTheFormOnce) {
  SF_BROADCAST_INFO b{};
  std::strcpy(b.description, "counted");
  MakeSound("n.wav", false, &b);
  // Each insertion goes to the very front, so the file ends up as JUNK, iXML, fmt, bext, data and,
  // appended below, LIST.
  InsertFront("n.wav", Chunk("iXML", IxmlText(300, 'i')));
  InsertFront("n.wav", Chunk("JUNK", Bytes(28, 0)));
  Bytes f = Read("n.wav");
  f = f + Chunk("LIST", Bytes(40, 'L'));
  for (int i = 0; i < 4; ++i) f[4 + i] = uint8_t(uint32_t(f.size() - 8) >> (8 * i));
  Write("n.wav", f);
  ASSERT_EQ(Chunks(f).size(), 6u);
  // Linux lists a process's counters in this file as name and number pairs. The "syscr" one counts
  // the read calls made so far.
  const auto reads = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
      if (key == "syscr:") return value;
    return uint64_t(0);
  };
  // The file is opened before the first count, so reads made by opening it are not charged to the
  // load.
  HANDLE h = Open("n.wav", GENERIC_READ);
  int loaded = 0;
  const uint64_t before = reads();
  ASSERT_EQ(bwfriff_LoadInfo(h, &r_, &loaded), S_OK);
  const uint64_t after = reads();
  Close(h);
  EXPECT_EQ(r_.bextPresent.code, 1);
  EXPECT_EQ(r_.ixmlPresent.code, 1);
  EXPECT_EQ(Str(r_.description), u"counted");
  // The counter file itself takes one read of its own.
  EXPECT_LE(after - before, 3u);
}

// A recording stopped early leaves the form's size at its header's end (or 0) and the data size
// at 0: the audio runs to the end of the file. A chunk written then goes behind the audio, and
// the sizes come to cover both.
TEST_F(BextFiles, UnfinishedRecordingsKeepTheirAudio) {
  struct Case {
    const char* name;
    bool riffZero;  // RIFF size 0 (else the size of the header)
    bool dataZero;  // data size 0 (else the audio's)
  } cases[] = {{"header size, data 0", false, true}, {"riff 0, data 0", true, true}, {"riff 0", true, false}};
  for (const Case& c : cases) {
    // Both chunk kinds run through each of the three kinds of unfinished header, each time on a
    // newly made file.
    for (BWF_CHUNK_ENUM which : {BWF_CHUNK_BEXT, BWF_CHUNK_IXML}) {
      SCOPED_TRACE(std::string(c.name) + (which == BWF_CHUNK_BEXT ? " bext" : " iXML"));
      MakeSound("r.wav", false);
      const SoundFile sound = ReadSound(Native("r.wav"));
      Bytes f = Read("r.wav");
      // The data chunk is the last one in a file made this way, so the bytes from its header to
      // the end of the file are the audio.
      const ChunkInfo data = Chunks(f).back();
      ASSERT_EQ(data.id, "data");
      const Bytes audio(f.begin() + long(data.at + 8), f.end());
      // The header ends behind the data chunk's own 8 bytes, and the RIFF size does not count the
      // form's first 8, so the two cancel out.
      const uint32_t riff = c.riffZero ? 0 : uint32_t(data.at + 8 - 8);
      for (int i = 0; i < 4; ++i) f[4 + i] = uint8_t(riff >> (8 * i));
      if (c.dataZero)
        for (int i = 0; i < 4; ++i) f[data.at + 4 + i] = 0;
      Write("r.wav", f);

      // An odd length for iXML and an even one for bext cover both padding cases.
      Bytes text = which == BWF_CHUNK_IXML ? IxmlText(145, 'x') : Bytes(612, 'b');
      HANDLE h = Open("r.wav");
      DWORD added = 0;
      ASSERT_EQ(bwfriff_UpdateStreamChunk(which, h, text.data(), DWORD(text.size()), &added), S_OK);
      Close(h);
      const Bytes g = Read("r.wav");
      ASSERT_GE(g.size(), data.at + 8 + audio.size());
      // The audio is checked at its old offset: the update must not move it, let alone write over
      // it.
      EXPECT_TRUE(std::equal(audio.begin(), audio.end(), g.begin() + long(data.at + 8)));
      EXPECT_EQ(Get32(g, 4), g.size() - 8);
      // The data size has been filled in from the real extent of the audio. While it was 0, a
      // reader would have looked for the next chunk inside the samples.
      EXPECT_EQ(Get32(g, data.at + 4), audio.size());
      EXPECT_EQ(Ids(g), which == BWF_CHUNK_IXML ? "fmt ,data,iXML" : "fmt ,data,bext");
      // The count includes the chunk's header and pad byte: 8 + 145 + 1 = 154 for the iXML text.
      EXPECT_EQ(g.size(), f.size() + added);
      ExpectSameAudio("r.wav", sound);
      ASSERT_EQ(Load("r.wav"), S_OK);
      EXPECT_EQ(which == BWF_CHUNK_IXML ? r_.ixmlPresent.code : r_.bextPresent.code, 1);
    }
  }
}

TEST_F(BextFiles, OurBextReadByLibsndfileAndFfprobe) {
  MakeSound("o.wav", false);
  const SoundFile before = ReadSound(Native("o.wav"));
  // Marks the chunk as present in the record before its fields are filled.
  r_.bextPresent.SetFromCode(1, TRUE);
  QkBwfChunk_SetDescriptionA(&r_, "Our description");
  QkBwfChunk_SetOriginatorA(&r_, "Kernel");
  QkBwfChunk_SetOriginatorReferenceA(&r_, "USID-1");
  QkBwfChunk_SetOriginationDateA(&r_, "2024-02-29");
  QkBwfChunk_SetOriginationTimeA(&r_, "01:02:03");
  QkBwfChunk_SetDateTimeValid(&r_, TRUE);
  QkBwfChunk_SetTimeReference(&r_, 172800000ull);
  QkBwfChunk_SetVersion(&r_, 1);
  QkBwfChunk_SetLoudnessValue(&r_, -1234);
  QkBwfChunk_SetCodingHistory(&r_, u"A=PCM,F=48000,W=24,T=first");
  DWORD size = 0;
  // With no buffer the call only reports the size needed. The history has 26 characters, and its
  // line end and closing zero make 29 behind the fixed 602 bytes.
  ASSERT_EQ(QkBwfChunk_BuildBextChunk(&r_, nullptr, &size), S_OK);
  EXPECT_EQ(size, 602u + 29u);
  std::vector<BYTE> chunk(size);
  // A buffer that is too small fails, but the variable still receives the needed size, 631, so a
  // caller can allocate and try again.
  DWORD small = 100;
  EXPECT_EQ(QkBwfChunk_BuildBextChunk(&r_, chunk.data(), &small), E_FAIL);
  EXPECT_EQ(small, size);
  ASSERT_EQ(QkBwfChunk_BuildBextChunk(&r_, chunk.data(), &size), S_OK);
  HANDLE h = Open("o.wav");
  DWORD added = 0;
  ASSERT_EQ(bwfriff_UpdateStreamChunk(BWF_CHUNK_BEXT, h, chunk.data(), size, &added), S_OK);
  // That is 8 for the header, 631 of data and one pad byte, 640 in all.
  EXPECT_EQ(added, 8u + size + 1);  // an odd size rounds up to even
  Close(h);
  ExpectSameAudio("o.wav", before);

  SF_INFO info{};
  SNDFILE* f = sf_open(Native("o.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  SF_BROADCAST_INFO b{};
  ASSERT_EQ(sf_command(f, SFC_GET_BROADCAST_INFO, &b, sizeof b), SF_TRUE);
  sf_close(f);
  EXPECT_STREQ(b.description, "Our description");
  EXPECT_STREQ(b.originator, "Kernel");
  EXPECT_STREQ(b.originator_reference, "USID-1");
  // These fields have no closing zero, so the strings are built with an explicit length.
  EXPECT_EQ(std::string(b.origination_date, 10), "2024-02-29");
  EXPECT_EQ(std::string(b.origination_time, 8), "01:02:03");
  EXPECT_EQ(b.time_reference_low, 172800000u);
  EXPECT_EQ(b.time_reference_high, 0u);
  EXPECT_EQ(b.version, 1);
  EXPECT_EQ(b.loudness_value, -1234);
  // The history was set without a line end, and the builder added it.
  EXPECT_EQ(std::string(b.coding_history), "A=PCM,F=48000,W=24,T=first\r\n");

  if (HaveTool("ffprobe")) {
    const std::string out = ToolOut("ffprobe -v error -show_entries format_tags -of flat o.wav");
    EXPECT_NE(out.find("format.tags.comment=\"Our description\""), std::string::npos) << out;
    EXPECT_NE(out.find("format.tags.encoded_by=\"Kernel\""), std::string::npos) << out;
    EXPECT_NE(out.find("format.tags.date=\"2024-02-29\""), std::string::npos) << out;
    EXPECT_NE(out.find("format.tags.time_reference=\"172800000\""), std::string::npos) << out;
  }
  // And back through our own loader.
  ASSERT_EQ(Load("o.wav"), S_OK);
  EXPECT_EQ(Str(r_.description), u"Our description");
  EXPECT_EQ(r_.timeReference, 172800000ull);
}

TEST_F(BextFiles, FfmpegBextLoads) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  MakeSound("in.wav", false);
  // The audio is copied without re-encoding, and the bext chunk is written only because the option
  // asks for it.
  ToolOut("ffmpeg -v error -i in.wav -c copy -write_bext 1 -metadata description='From ffmpeg' "
          "-metadata originator=Ff -metadata origination_date=2020-01-02 -metadata origination_time=03:04:05 "
          "-metadata time_reference=96000 -metadata coding_history='A=PCM,F=48000,W=24,T=ff' f.wav");
  ASSERT_EQ(Load("f.wav"), S_OK);
  EXPECT_EQ(r_.bextPresent.code, 1);
  EXPECT_EQ(Str(r_.description), u"From ffmpeg");
  EXPECT_EQ(Str(r_.originator), u"Ff");
  EXPECT_EQ(Str(r_.originationDate), u"2020-01-02");
  EXPECT_EQ(Str(r_.originationTime), u"03:04:05");
  EXPECT_EQ(r_.timeReference, 96000ull);
  // Compares the first 25 characters, the line given above with its line end, and leaves open
  // whether more follows.
  EXPECT_EQ(Str(r_.codingHistory).substr(0, 25), u"A=PCM,F=48000,W=24,T=ff\r\n");
}

TEST_F(BextFiles, OurIxmlReadByTools) {
  MakeSound("x.wav", false);
  const SoundFile before = ReadSound(Native("x.wav"));
  // The ampersand and angle brackets must be escaped in the XML. The scene below adds characters
  // outside Latin-1 and the track name adds quotes.
  r_.project.Set(u"Tom & Jerry <2>", TRUE);
  r_.scene.Set(u"12A \u65e5\u672c", TRUE);
  r_.take.Set(u"3", TRUE);
  r_.circled.SetFromCode(1, TRUE);
  r_.bwfCodingHistory.Set(u"A=ANALOGUE,M=stereo,T=tape", TRUE);
  r_.tracks.Add();
  r_.tracks.SetName(0, u"Boom \"L\"");
  HANDLE h = Open("x.wav");
  ASSERT_EQ(BuildAndWriteRawIxmlChunk(h, &r_, false), S_OK);
  Close(h);
  ExpectSameAudio("x.wav", before);
  // Our coding-history line joined the history.
  EXPECT_EQ(Str(r_.bwfCodingHistory.value), u"A=ANALOGUE,M=stereo,T=tape,\r\nA=PCM,F=48000,W=24,T=Orlune Pro 11.0,\r\n");

  // The chunk's text alone: well-formed to xmllint, values to python3's parser.
  const Bytes file = Read("x.wav");
  const auto chunks = Chunks(file);
  auto ixml = std::find_if(chunks.begin(), chunks.end(), [](const ChunkInfo& c) { return c.id == "iXML"; });
  ASSERT_NE(ixml, chunks.end());
  // Cuts out the data behind the 8-byte header. The zeros at its end are stripped next, because
  // XML does not allow them.
  Bytes text(file.begin() + long(ixml->at + 8), file.begin() + long(ixml->at + 8 + ixml->size));
  while (!text.empty() && text.back() == 0) text.pop_back();
  Write("ixml.xml", text);
  if (HaveTool("xmllint")) ToolOut("xmllint --noout ixml.xml");
  const std::string py = ToolOut(
      "/usr/bin/python3 -c \"import xml.etree.ElementTree as E; r=E.parse('ixml.xml').getroot(); "
      "import sys; sys.stdout.buffer.write('|'.join([r.findtext('PROJECT'), r.findtext('SCENE'), "
      "r.findtext('TRACK_LIST/TRACK/NAME'), r.findtext('CIRCLED')]).encode('utf-8'))\"");
  // The values arrive unescaped and as UTF-8 bytes, and the circled code 1 has been written as the
  // word TRUE.
  EXPECT_EQ(py, "Tom & Jerry <2>|12A \xe6\x97\xa5\xe6\x9c\xac|Boom \"L\"|TRUE");
  if (HaveTool("exiftool")) {
    const std::string out = ToolOut("exiftool -s -XML:all x.wav");
    EXPECT_NE(out.find("BwfxmlProject                   : Tom & Jerry <2>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BwfxmlScene                     : 12A \xe6\x97\xa5\xe6\x9c\xac\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BwfxmlTake                      : 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("BwfxmlTrackListTrackName        : Boom \"L\"\n"), std::string::npos) << out;
  }
  // And back: the same values.
  QkBwfChunk_Free(&r_);
  QkBwfChunk_Init(&r_);
  ASSERT_EQ(Load("x.wav"), S_OK);
  EXPECT_EQ(r_.ixmlPresent.code, 1);
  EXPECT_EQ(Str(r_.project.value), u"Tom & Jerry <2>");
  EXPECT_EQ(Str(r_.tracks.Get(0)->name.value), u"Boom \"L\"");
  // Saving again adds no second line of ours.
  h = Open("x.wav");
  ASSERT_EQ(BuildAndWriteRawIxmlChunk(h, &r_, false), S_OK);
  Close(h);
  EXPECT_EQ(Str(r_.bwfCodingHistory.value), u"A=ANALOGUE,M=stereo,T=tape,\r\nA=PCM,F=48000,W=24,T=Orlune Pro 11.0,\r\n");

  // Nothing left to write: the chunk goes (and a second time there is none, still S_OK).
  QkBwfChunk_Free(&r_);
  QkBwfChunk_Init(&r_);
  QkBwfChunk_Reset(&r_);
  // The first pass removes the chunk and the second finds none to remove. Both must succeed.
  for (int i = 0; i < 2; ++i) {
    h = Open("x.wav");
    ASSERT_EQ(BuildAndWriteRawIxmlChunk(h, &r_, false), S_OK);
    Close(h);
  }
  EXPECT_EQ(Ids(Read("x.wav")).find("iXML"), std::string::npos);
  ExpectSameAudio("x.wav", before);
}

TEST_F(BextFiles, PythonWrittenChunksLoad) {
  MakeSound("py.wav", false);
  // The script lays out the bext by offset: description at 0, date at 320, time at 330, time
  // reference at 338 and history from 602. It ends the history with the chunk, without a closing
  // zero, so the loader must stop at the chunk's size.
  const std::string script =
      "import struct\n"
      "d=open('py.wav','rb').read()\n"
      "b=bytearray(602)\n"
      "b[0:9]=b'py desc'+b'\\0\\0'\n"
      "b[320:330]=b'2019:05:07'\n"
      "b[330:338]=b'10-11-12'\n"
      "b[338:346]=struct.pack('<Q',123456789)\n"
      "b+=b'A=PCM,F=44100,W=16'\n"
      "x='<?xml version=\"1.0\"?><BWFXML><PROJECT>Py &amp; co</PROJECT>"
      "<SPEED><TIMECODE_RATE>25/1</TIMECODE_RATE><TIMECODE_FLAG>NDF</TIMECODE_FLAG></SPEED>"
      "<USER>\\u00e9t\\u00e9</USER></BWFXML>'.encode('utf-8')\n"
      "def ch(i,p): return i+struct.pack('<I',len(p))+p+(b'\\0' if len(p)%2 else b'')\n"
      "d=d+ch(b'bext',bytes(b))+ch(b'iXML',x)\n"
      "d=d[:4]+struct.pack('<I',len(d)-8)+d[8:]\n"
      "open('py2.wav','wb').write(d)\n";
  Write("mk.py", Bytes(script.begin(), script.end()));
  ToolOut("/usr/bin/python3 mk.py");
  ASSERT_EQ(Load("py2.wav"), S_OK);
  EXPECT_EQ(Str(r_.description), u"py desc");
  EXPECT_EQ(Str(r_.originationDate), u"2019:05:07");  // separators of the set are kept
  EXPECT_EQ(Str(r_.originationTime), u"10-11-12");
  EXPECT_EQ(r_.timeReference, 123456789ull);
  EXPECT_EQ(Str(r_.codingHistory), u"A=PCM,F=44100,W=16\r\n");
  // The escaped ampersand must come back as the plain character.
  EXPECT_EQ(Str(r_.project.value), u"Py & co");
  EXPECT_EQ(Str(r_.timecodeRate.value), u"25/1");
  EXPECT_EQ(r_.timecodeFlag.code, 0);
  EXPECT_EQ(Str(r_.user.value), u"\u00e9t\u00e9");
}

TEST_F(BextFiles, UpdateInPlaceAndAppendRiff) {
  MakeSound("u.wav", false);
  // The old content is not XML. Only the 700 bytes of room it offers matter here.
  InsertFront("u.wav", Chunk("iXML", Bytes(700, 'z')));
  const SoundFile before = ReadSound(Native("u.wav"));
  const size_t length = Read("u.wav").size();

  // 601 bytes into 700: the chunk keeps its size, zeros after the text.
  Bytes text = IxmlText(601, 'a');
  HANDLE h = Open("u.wav");
  DWORD added = 99;
  ASSERT_EQ(bwfriff_UpdateStreamChunk(BWF_CHUNK_IXML, h, text.data(), DWORD(text.size()), &added), S_OK);
  Close(h);
  EXPECT_EQ(added, 0u);
  Bytes f = Read("u.wav");
  EXPECT_EQ(f.size(), length);
  EXPECT_EQ(Ids(f), "iXML,fmt ,data");
  EXPECT_EQ(Chunks(f)[0].size, 700u);
  // The text starts at 20, behind the 12-byte form header and the 8-byte chunk header.
  EXPECT_TRUE(std::equal(text.begin(), text.end(), f.begin() + 20));
  EXPECT_TRUE(std::all_of(f.begin() + 20 + 601, f.begin() + 20 + 700, [](uint8_t b) { return b == 0; }));
  ExpectSameAudio("u.wav", before);
  ASSERT_EQ(Load("u.wav"), S_OK);
  // The count includes the closing zero: 570 fill characters and one more make 571.
  EXPECT_EQ(r_.note.cchValue, 601u - 30u);

  // 701 bytes: the old chunk becomes JUNK, a chunk of declared size 702 is appended.
  text = IxmlText(701, 'b');
  h = Open("u.wav");
  ASSERT_EQ(bwfriff_UpdateStreamChunk(BWF_CHUNK_IXML, h, text.data(), DWORD(text.size()), &added), S_OK);
  Close(h);
  // The 701 bytes are padded to 702, and the 8-byte header makes 710. The old chunk keeps its
  // place and size under its new id, so it adds nothing.
  EXPECT_EQ(added, 710u);
  f = Read("u.wav");
  EXPECT_EQ(f.size(), length + 710);
  EXPECT_EQ(Ids(f), "JUNK,fmt ,data,iXML");
  EXPECT_EQ(Chunks(f)[3].size, 702u);
  EXPECT_EQ(f.back(), 0);
  EXPECT_EQ(Get32(f, 4), f.size() - 8);
  ExpectSameAudio("u.wav", before);
  std::string info;
  ASSERT_EQ(Tool("sndfile-info u.wav", &info), 0);
  // A second reader has to see the declared size too, with the padding counted in.
  EXPECT_NE(info.find("iXML : 702"), std::string::npos) << info;
  ASSERT_EQ(Load("u.wav"), S_OK);
  EXPECT_EQ(r_.note.cchValue, 701u - 30u);

  // Deleting: bext (none), then the iXML; which 5 does nothing.
  h = Open("u.wav");
  LONG removed = -1;
  EXPECT_EQ(bwfriff_DeleteChunk(BWF_CHUNK_ENUM(5), h, &removed), S_OK);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(bwfriff_DeleteAllChunks(h, &removed), S_OK);
  // Only the appended chunk at the end is taken away. The JUNK chunk stays, so the audio need not
  // move.
  EXPECT_EQ(removed, 710);
  Close(h);
  EXPECT_EQ(Ids(Read("u.wav")), "JUNK,fmt ,data");
  ExpectSameAudio("u.wav", before);
}

TEST_F(BextFiles, UpdateInPlaceAndMoveWave64) {
  MakeSound("u.w64", true);
  // The chunk sits in front of the audio. Its 700 bytes of data are padded to 704 in the file.
  InsertFront("u.w64", W64Chunk(QK_W64_IXML, 700, 'z'));
  const SoundFile before = ReadSound(Native("u.w64"));
  ASSERT_TRUE(before.opened);
  const size_t length = Read("u.w64").size();

  Bytes text = IxmlText(601, 'a');
  HANDLE h = Open("u.w64");
  LONGLONG added = 99;
  ASSERT_EQ(bwfriff64_UpdateStreamChunk(BWF_CHUNK_IXML, h, text.data(), LONGLONG(text.size()), &added), S_OK);
  Close(h);
  EXPECT_EQ(added, 0);
  Bytes f = Read("u.w64");
  EXPECT_EQ(f.size(), length);
  // The declared size is still the old one, although the new text is shorter.
  EXPECT_EQ(Chunks(f)[0].size, 700u);
  ExpectSameAudio("u.w64", before);
  ASSERT_EQ(Load("u.w64", true), S_OK);
  EXPECT_EQ(r_.note.cchValue, 601u - 30u);

  // Too large for the old chunk: it takes the old chunk's place and the audio moves behind it,
  // where every reader still finds exactly the same frames.
  text = IxmlText(801, 'b');
  h = Open("u.w64");
  ASSERT_EQ(bwfriff64_UpdateStreamChunk(BWF_CHUNK_IXML, h, text.data(), LONGLONG(text.size()), &added), S_OK);
  Close(h);
  // The new text of 801 bytes is padded to 808 and replaces 704 bytes. The header is reused, so
  // the file grows by 104.
  EXPECT_EQ(added, 808 - 704);
  f = Read("u.w64");
  EXPECT_EQ(f.size(), length + 104);
  // The Wave64 form size counts the whole file and must follow the growth, or the moved audio
  // would reach past the form.
  EXPECT_EQ(Get64(f, 16), f.size());
  ASSERT_EQ(Chunks(f).size(), 3u);
  // The declared size covers the padding, 808 and not 801, and the text loads correctly all the
  // same.
  EXPECT_EQ(Chunks(f)[0].size, 808u);
  ExpectSameAudio("u.w64", before);
  ASSERT_EQ(Load("u.w64", true), S_OK);
  EXPECT_EQ(r_.note.cchValue, 801u - 30u);
  if (HaveTool("sox")) {
    std::string out;
    ASSERT_EQ(Tool("soxi -s u.w64", &out), 0);
    // The tool counts samples per channel, which is the same as libsndfile's frames.
    EXPECT_EQ(std::stoll(out), before.info.frames);
  }

  // A file without the chunk gets it in front of the audio.
  MakeSound("v.w64", true);
  const SoundFile plain = ReadSound(Native("v.w64"));
  const size_t plainLength = Read("v.w64").size();
  h = Open("v.w64");
  // The bytes are stored as given and are not checked for being a real bext, so the iXML text can
  // be used again here.
  ASSERT_EQ(bwfriff64_UpdateStreamChunk(BWF_CHUNK_BEXT, h, text.data(), LONGLONG(text.size()), &added), S_OK);
  Close(h);
  EXPECT_EQ(added, 24 + 808);
  f = Read("v.w64");
  EXPECT_EQ(f.size(), plainLength + 24 + 808);
  const auto chunks = Chunks(f);
  auto bext = std::find_if(chunks.begin(), chunks.end(), [](const ChunkInfo& c) { return c.id == "bext"; });
  auto data = std::find_if(chunks.begin(), chunks.end(), [](const ChunkInfo& c) { return c.id == "data"; });
  ASSERT_NE(bext, chunks.end());
  ASSERT_NE(data, chunks.end());
  // The order matters here, unlike in the RIFF tests, where a new chunk goes behind the audio.
  EXPECT_LT(bext->at, data->at);
  ExpectSameAudio("v.w64", plain);

  h = Open("v.w64");
  LONGLONG removed = 0;
  EXPECT_EQ(bwfriff64_DeleteAllChunks(h, &removed), S_OK);
  EXPECT_EQ(removed, 24 + 808);
  Close(h);
  // Removing the chunk closes the gap completely: the 24 + 808 bytes that were added are gone and
  // the audio is back in its old place.
  EXPECT_EQ(Read("v.w64").size(), plainLength);
  ExpectSameAudio("v.w64", plain);
}

TEST_F(BextFiles, UpdateRefusesDamagedForms) {
  MakeSound("d.wav", false);
  Bytes f = Read("d.wav");
  // The form claims more than the file holds: nothing is written.
  const uint32_t size = Get32(f, 4) + 1000;
  // Only the size field in the header is raised. The file itself stays as long as it was.
  for (int i = 0; i < 4; ++i) f[4 + i] = uint8_t(size >> (8 * i));
  Write("d.wav", f);
  Bytes text = IxmlText(100, 'q');
  HANDLE h = Open("d.wav");
  DWORD added = 0;
  EXPECT_EQ(bwfriff_UpdateStreamChunk(BWF_CHUNK_IXML, h, text.data(), DWORD(text.size()), &added), QK_E_FILEREAD);
  EXPECT_EQ(bwfriff_UpdateStreamChunk(BWF_CHUNK_IXML, h, text.data(), DWORD(text.size()), nullptr), E_INVALIDARG);
  // The number must name one of the two chunks. An update refuses another value, while the delete
  // call accepts one and does nothing.
  EXPECT_EQ(bwfriff_UpdateStreamChunk(BWF_CHUNK_ENUM(2), h, text.data(), DWORD(text.size()), &added), E_INVALIDARG);
  Close(h);
  // After the three refused calls the file must be the same byte for byte.
  EXPECT_TRUE(Read("d.wav") == f);

  // A form whose size was not updated for the audio: the new chunk goes after the audio, and the
  // form grows over both.
  MakeSound("s.wav", false);
  f = Read("s.wav");
  const SoundFile before = ReadSound(Native("s.wav"));
  // The form now ends 600 bytes too early, inside the audio, while the data chunk's own size is
  // still right. Such a file is repaired, where one that claims too much is refused.
  const uint32_t stale = Get32(f, 4) - 600;
  for (int i = 0; i < 4; ++i) f[4 + i] = uint8_t(stale >> (8 * i));
  Write("s.wav", f);
  h = Open("s.wav");
  ASSERT_EQ(bwfriff_UpdateStreamChunk(BWF_CHUNK_IXML, h, text.data(), DWORD(text.size()), &added), S_OK);
  Close(h);
  const Bytes g = Read("s.wav");
  EXPECT_EQ(g.size(), f.size() + added);
  EXPECT_EQ(Get32(g, 4), g.size() - 8);
  EXPECT_EQ(Ids(g), "fmt ,data,iXML");
  ExpectSameAudio("s.wav", before);
}

// ---- interrupted updates ----------------------------------------------------------------------------
int g_failAt = -1;
// Called before a write step with its number. FALSE makes that step fail as a write error would.
BOOL Hook(int step) { return step == g_failAt ? FALSE : TRUE; }

// Breaks an update at one step after another and checks what is left on disk. It adds the hook's
// clean-up to BextFiles and a check that accepts each state an interrupted update may leave.
class InterruptedUpdate : public BextFiles {
 protected:
  std::filesystem::path Base() const override {
    // The tests rewrite whole files for each step, which is much cheaper in Linux's memory-backed
    // directory when that is writable.
    return access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm") : RiffTest::Base();
  }
  void TearDown() override {
    // The hook and the block size are global settings. Resetting them here keeps them from
    // reaching the next test, even when this one stopped at a failed assertion.
    qk::riffio::SetWriteHook(nullptr);
    qk::riffio::SetCopyBlock(0);
    BextFiles::TearDown();
  }
  // The original file's audio bytes. The test has to set them before it calls ExpectConsistent.
  Bytes audio_;
  // The audio bytes as the form's own chunks say.
  Bytes FormAudio(const std::string& name) {
    // Finds the audio from the chunk headers alone, without libsndfile, and returns nothing if the
    // form has no data chunk.
    const Bytes f = Read(name);
    const size_t h = std::memcmp(f.data(), "riff", 4) == 0 ? 24 : 8;
    for (const ChunkInfo& c : Chunks(f))
      if (c.id == "data") return Bytes(f.begin() + long(c.at + h), f.begin() + long(c.at + h + c.size));
    return {};
  }
  // The audio is whole and the iXML chunk holds the old text or the new one (or is gone into a
  // filler while it is rewritten in place). A finished update leaves exactly the audio that
  // libsndfile read before. While the audio of a Wave64 file moves, libsndfile (which reads
  // Wave64 chunks past the form's end) may take the unfinished copy behind the form for the audio:
  // there the form itself must hold the original audio.
  void ExpectConsistent(const std::string& name, bool w64, const SoundFile& sound, char oldFill, char newFill,
                        bool finished = true) {
    if (w64 && !finished) {
      EXPECT_TRUE(FormAudio(name) == audio_) << name;
    } else {
      ExpectSameAudio(name, sound);
    }
    QkBwfChunk_Free(&r_);
    QkBwfChunk_Init(&r_);
    ASSERT_EQ(Load(name, w64), S_OK);
    // A missing chunk is an accepted state, and then there is no text to compare.
    if (r_.ixmlPresent.code == 0) return;
    ASSERT_TRUE(r_.note.HasValue());
    // The note consists of one repeated letter, so its first character tells the old text from the
    // new one.
    const WCHAR c = r_.note.value[0];
    EXPECT_TRUE(c == WCHAR(oldFill) || c == WCHAR(newFill)) << char(c);
  }
};

TEST_F(InterruptedUpdate, FailedWritesLeaveAValidFile) {
  for (bool w64 : {false, true}) {
    const std::string ext = w64 ? ".w64" : ".wav";
    MakeSound("orig" + ext, w64, nullptr, 6000);
    const Bytes original = Read("orig" + ext);
    const SoundFile sound = ReadSound(Native("orig" + ext));
    audio_ = FormAudio("orig" + ext);
    const Bytes text = IxmlText(900, 'n');
    // There is no upper limit: the loop ends with the first update that meets no failing step,
    // which proves that each step before it was tried.
    for (int step = 0;; ++step) {
      SCOPED_TRACE(std::to_string(step) + ext);
      // Each round starts from the untouched original, so damage from one failure cannot hide or
      // cause another.
      Write("f" + ext, original);
      HANDLE h = Open("f" + ext);
      g_failAt = step;
      qk::riffio::SetWriteHook(Hook);
      HRESULT hr;
      if (w64) {
        LONGLONG added = 0;
        hr = bwfriff64_UpdateStreamChunk(BWF_CHUNK_IXML, h, const_cast<uint8_t*>(text.data()), LONGLONG(text.size()), &added);
      } else {
        DWORD added = 0;
        hr = bwfriff_UpdateStreamChunk(BWF_CHUNK_IXML, h, const_cast<uint8_t*>(text.data()), DWORD(text.size()), &added);
      }
      // Removed before the checks, so that the hook cannot affect anything but the update itself.
      qk::riffio::SetWriteHook(nullptr);
      Close(h);
      // The original file has no iXML chunk, so there is no old letter and the new one is passed
      // twice.
      ExpectConsistent("f" + ext, w64, sound, 'n', 'n', SUCCEEDED(hr));
      // A failed assertion inside the helper only leaves the helper, so the test has to stop by
      // itself.
      if (HasFatalFailure()) return;
      if (SUCCEEDED(hr)) break;
      EXPECT_EQ(hr, QK_E_FILEWRITE);
      // This is stricter than the check above: a failed update must leave the file unchanged, byte
      // for byte.
      EXPECT_TRUE(Read("f" + ext) == original);
    }
  }
}

// Removing both chunks is one replacement of the file: failing at any step leaves both or neither.
TEST_F(InterruptedUpdate, BothChunksGoTogether) {
  for (bool w64 : {false, true}) {
    const std::string ext = w64 ? ".w64" : ".wav";
    MakeSound("orig" + ext, w64);
    // The iXML chunk goes in first and the bext in front of it, so both lie ahead of the audio and
    // removing them means moving it.
    InsertFront("orig" + ext, w64 ? W64Chunk(QK_W64_IXML, 300, 'i') : Chunk("iXML", IxmlText(300, 'i')));
    InsertFront("orig" + ext, w64 ? W64Chunk(QK_W64_BEXT, 610, 0) : Chunk("bext", Bytes(610, 0)));
    const Bytes original = Read("orig" + ext);
    // A small block splits the copying of the audio into several writes, which gives more places
    // to fail.
    qk::riffio::SetCopyBlock(4096);
    // Static, because the hook is a plain function pointer and its lambda can capture nothing.
    static int left;
    bool failed = true;
    // Here n is the number of writes allowed before the failure, not a step number, so repeated
    // steps are each hit in turn. The limit of 400 ends the loop if the deletion never succeeds.
    for (int n = 0; failed && n < 400; ++n) {
      SCOPED_TRACE(std::to_string(n) + ext);
      Write("f" + ext, original);
      HANDLE h = Open("f" + ext);
      left = n;
      // With 2 left, two calls pass and the third fails. The count then stays below zero, so later
      // calls fail as well.
      qk::riffio::SetWriteHook([](int) -> BOOL { return left-- > 0; });
      HRESULT hr;
      if (w64) {
        LONGLONG removed = 0;
        hr = bwfriff64_DeleteAllChunks(h, &removed);
      } else {
        LONG removed = 0;
        hr = bwfriff_DeleteAllChunks(h, &removed);
      }
      qk::riffio::SetWriteHook(nullptr);
      Close(h);
      failed = FAILED(hr);
      if (failed) {
        EXPECT_TRUE(Read("f" + ext) == original);
      } else {
        // The bext and iXML take 618 + 308 bytes in RIFF and 640 + 328 in Wave64, headers and
        // padding included.
        EXPECT_EQ(Read("f" + ext).size(), original.size() - (w64 ? 24 + 616 + 24 + 304 : 618 + 308));
      }
    }
    // Proves that the loop ended with a successful deletion and not by reaching its limit.
    EXPECT_FALSE(failed);
  }
}

// ---- a file reader's items ------------------------------------------------------------------------
// A reader that hands out items from a table of byte blocks; items past the table fail.
class FakeReader final : public IQkReadMeta, public IQkReadBwfMeta {
 public:
  // The index is the item number. An entry left empty still gives a stream, one without data.
  std::vector<Bytes> items;
  // Set to false, it makes the reader refuse the interface that carries the items.
  bool answerBwf = true;
  // The test itself holds the first reference. The count never deletes the object, so it may live
  // on the stack, and a return to 1 shows that the loader gave back what it took.
  LONG refs = 1;

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (std::memcmp(&iid, &IID_IQkReadBwfMeta, sizeof(GUID)) == 0) {
      if (!answerBwf) {
        *out = nullptr;
        return E_NOINTERFACE;
      }
      *out = static_cast<IQkReadBwfMeta*>(this);
      ++refs;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ULONG(++refs); }
  STDMETHOD_(ULONG, Release)() override { return ULONG(--refs); }
  STDMETHOD(GetCuesStream)(IStream**) override { return E_NOTIMPL; }
  STDMETHOD(GetType2Stream)(IStream**) override { return E_NOTIMPL; }
  STDMETHOD(Op5)(ULONGLONG) override { return E_NOTIMPL; }
  STDMETHOD(Op6)(DWORD, LONGLONG, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(GetSummaryStream)(IStream**) override { return E_NOTIMPL; }
  STDMETHOD(GetItemStream)(IStream** item, DWORD number) override {
    if (number >= items.size()) return QK_E_NOTFOUND;
    *item = MemoryStream(items[number]);
    return *item ? S_OK : E_OUTOFMEMORY;
  }
  static IStream* MemoryStream(const Bytes& b) {
    IStream* s = nullptr;
    // TRUE makes the stream free its memory with its last reference, so releasing it is all a
    // caller has to do.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s))) return nullptr;
    ULONG w = 0;
    if (!b.empty()) s->Write(b.data(), ULONG(b.size()), &w);
    LARGE_INTEGER zero{};
    // Writing leaves the position at the end, and a reader would find nothing without this step
    // back.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    return s;
  }
};

Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
// Writes UTF-16 with the low byte first. The two closing zero bytes are optional, because the
// items are tested both with and without them.
Bytes Wide(const std::u16string& s, bool terminator = false) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  if (terminator) b.insert(b.end(), {0, 0});
  return b;
}

// Takes a record from numbered items instead of a file, writes it out as XML, and then tries
// refused and empty input. The items include impossible dates and wrong sizes, which show what is
// corrected and what is dropped.
TEST_F(BextFiles, FileReaderItems) {
  FakeReader reader;
  reader.items.resize(81);
  reader.items[0] = U32(1);
  reader.items[1] = {2, 0};
  reader.items[2] = Wide(u"Described");
  // There is no such day, and the time below is out of range in each part. Both are brought to the
  // nearest valid value, 2019-02-28 and 23:59:59.
  reader.items[5] = Wide(u"2019-02-30");
  reader.items[6] = Wide(u"25:61:99");
  reader.items[7] = {1, 0, 0, 0, 0, 0, 0, 0};
  reader.items[8] = Bytes(63, 1);  // wrong size: not taken
  // Low byte first this is 0xFF10, which as a signed 16-bit number is -240.
  reader.items[9] = {0x10, 0xFF};
  reader.items[15] = Wide(u"A=PCM");
  reader.items[16] = U32(1);
  // The upper half holds the major number and the lower half the minor one, which gives the text
  // "1.40".
  reader.items[17] = U32(1u << 16 | 40);
  reader.items[18] = Wide(u"Proj", true);
  reader.items[22] = U32(1);
  reader.items[35] = U32(1);
  reader.items[40] = {0x5E, 0xD0, 0xB2, 0, 0, 0, 0, 0};  // the whole 64-bit value
  reader.items[42] = U32(48000);
  // Two tracks: header (unused, index), channel, interleave, name, function.
  Bytes tracks;
  for (uint32_t i = 0; i < 2; ++i) {
    // Values after the two header numbers are preceded by their size in bytes. The channel is 4
    // bytes long, and the interleave has size 0, so no value follows it.
    tracks = tracks + U32(0) + U32(i) + U32(4) + U32(i + 1) + U32(0);
    const Bytes name = Wide(i ? u"Lav" : u"Boom", true);
    // The name's size counts bytes with the closing zero: 10 for "Boom" and 8 for "Lav".
    tracks = tracks + U32(uint32_t(name.size())) + name + U32(4) + U32(i ? 11 : 24);
  }
  reader.items[66] = tracks;
  Bytes sync = U32(0) + U32(0) + U32(4) + U32(1) + U32(4) + U32(2);
  // The position is a 64-bit value with its second half set, 2^32 + 5, so reading only 32 bits
  // would give 5.
  sync = sync + U32(8) + Bytes{5, 0, 0, 0, 1, 0, 0, 0} + U32(4) + U32(480);
  const Bytes comment = Wide(u"clap", true);
  sync = sync + U32(uint32_t(comment.size())) + comment;
  reader.items[73] = sync;

  // The unknown-element tree of another record travels by value.
  _tagQKBWF_Chunk source;
  QkBwfChunk_Init(&source);
  QkBwfChunk_Reset(&source);
  // VENDOR and MIC are the elements the record does not know. MIC belongs to the second track, so
  // the tree has to remember which track it came from.
  const std::string xml = "<BWFXML><VENDOR><MODEL>X1</MODEL></VENDOR><TRACK_LIST><TRACK/><TRACK><MIC>M</MIC></TRACK>"
                          "</TRACK_LIST></BWFXML>";
  ASSERT_EQ(ExtractIxmlContent(const_cast<char*>(xml.data()), DWORD(xml.size()), &source), S_OK);
  IStream* tree = FakeReader::MemoryStream({});
  ASSERT_EQ(QkBwfChunk_SaveIxmlUnknownItem(&source, tree), S_OK);
  ULARGE_INTEGER end{};
  LARGE_INTEGER zero{};
  // Seeking to the end gives the length of the saved tree, and the second seek goes back so that
  // it can be read.
  tree->Seek(zero, STREAM_SEEK_END, &end);
  tree->Seek(zero, STREAM_SEEK_SET, nullptr);
  reader.items[80].resize(size_t(end.QuadPart));
  ULONG got = 0;
  tree->Read(reader.items[80].data(), ULONG(end.QuadPart), &got);
  tree->Release();
  // The source record is freed before the load, so a tree that still pointed into it could not be
  // used.
  QkBwfChunk_Free(&source);

  int loaded = 0;
  ASSERT_EQ(bwfmeta_LoadInfo(&reader, &r_, &loaded), S_OK);
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(reader.refs, 1);
  EXPECT_EQ(r_.version, 2);
  EXPECT_EQ(Str(r_.description), u"Described");
  EXPECT_EQ(Str(r_.originationDate), u"2019-02-28");
  EXPECT_EQ(Str(r_.originationTime), u"23:59:59");
  EXPECT_TRUE(r_.flags & QKBWF_FLAG_DATETIME);
  EXPECT_EQ(r_.timeReference, 1ull);
  // The 63-byte item was ignored as a whole, so not even its first byte arrived.
  EXPECT_EQ(r_.umid[0], 0);
  EXPECT_EQ(r_.loudnessValue, SHORT(0xFF10));
  EXPECT_EQ(Str(r_.codingHistory), u"A=PCM\r\n");
  EXPECT_EQ(r_.ixmlPresent.code, 1);
  EXPECT_EQ(Str(r_.ixmlVersion.formatted), u"1.40");
  EXPECT_EQ(Str(r_.project.value), u"Proj");
  EXPECT_EQ(r_.project.text, nullptr);  // the value only
  EXPECT_EQ(r_.circled.code, 1);
  EXPECT_EQ(r_.timecodeFlag.code, 1);
  EXPECT_EQ(r_.timestamp.value, 0xB2D05Ell);
  EXPECT_EQ(r_.timestampSampleRate.value, 48000);
  ASSERT_EQ(r_.tracks.Count(), 2);
  EXPECT_EQ(Str(r_.tracks.Get(0)->name.value), u"Boom");
  EXPECT_EQ(r_.tracks.Get(0)->function.code, 24);
  EXPECT_EQ(r_.tracks.Get(1)->channelIndex.value, 2);
  ASSERT_EQ(r_.syncPoints.Count(), 1);
  EXPECT_EQ(r_.syncPoints.Get(0)->type.code, 1);
  EXPECT_EQ(r_.syncPoints.Get(0)->function.code, 2);
  EXPECT_EQ(r_.syncPoints.Get(0)->position.value, (1ll << 32) + 5);
  EXPECT_EQ(r_.syncPoints.Get(0)->eventDuration.value, 480);
  EXPECT_EQ(Str(r_.syncPoints.Get(0)->comment.value), u"clap");

  // Written out, the carried tree puts its elements back in their places.
  unsigned int size = 0;
  unsigned char* none = nullptr;
  // The first call has no buffer and reports the size. The second fills a string of exactly that
  // size.
  ASSERT_EQ(BuildRawBwfIxmlChunkGlobal(&r_, &none, &size, QKMETA_BWFINFO_BWFXML,
                                       QKMETA_BWFINFO_SYNC_POINT_EVENT_DURATION, -1),
            S_OK);
  std::string out(size, 0);
  unsigned char* at = reinterpret_cast<unsigned char*>(out.data());
  ASSERT_EQ(BuildRawBwfIxmlChunkGlobal(&r_, &at, &size, QKMETA_BWFINFO_BWFXML,
                                       QKMETA_BWFINFO_SYNC_POINT_EVENT_DURATION, -1),
            S_OK);
  // MIC stands behind the known elements of the track named Lav, and function code 11 was written
  // as its name.
  EXPECT_NE(out.find("\t\t\t<NAME>Lav</NAME>\r\n\t\t\t<FUNCTION>R-DMS</FUNCTION>\r\n\t\t\t<MIC>M</MIC>\r\n"),
            std::string::npos)
      << out;
  // VENDOR was a child of the root, so it comes back one level deep, just before the root closes.
  EXPECT_NE(out.find("\t<VENDOR>\r\n\t\t<MODEL>X1</MODEL>\r\n\t</VENDOR>\r\n</BWFXML>"), std::string::npos) << out;

  // An address where the tree should be is refused, and an empty item empties the tree.
  IStream* address = FakeReader::MemoryStream(Bytes(8, 0x40));
  EXPECT_EQ(QkBwfChunk_FillIxmlItem(&r_, address, 80, 8), QK_E_BADFORMAT);
  address->Release();
  // The refused item leaves the tree from the earlier load in place.
  EXPECT_GT(r_.unknown->itemCount, 0);
  EXPECT_EQ(QkBwfChunk_FillIxmlItem(&r_, nullptr, 80, 0), S_OK);
  EXPECT_EQ(r_.unknown->itemCount, 0);

  // No interface: its failure; nothing delivered: not found.
  reader.answerBwf = false;
  EXPECT_EQ(bwfmeta_LoadInfo(&reader, &r_, &loaded), E_NOINTERFACE);
  reader.answerBwf = true;
  // With an empty table each item number is past the end, so the reader has nothing to deliver.
  reader.items.clear();
  QkBwfChunk_Reset(&r_);
  EXPECT_EQ(bwfmeta_LoadInfo(&reader, &r_, &loaded), QK_E_NOTFOUND);
  EXPECT_EQ(loaded, 0);
}

}  // namespace
