// WAVE header helpers: the headers written (byte for byte, and as libsndfile reads them), formats
// refused without touching the file, repair of sox files whose sizes were zeroed, format reads
// and replacement judged by libsndfile, and CD-audio track files.
#include "formats/riff/qkwavehdr.h"

#include <list>

#include "formats/riff/qkriff.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/riffio.h"
#include "riff_fixture.h"

using namespace riff_test;

namespace {

// Builds sound files as byte vectors or with sox, runs the header functions on them, and compares
// the resulting bytes, file position and error code with expectations, often with libsndfile as
// second judge. Pcm makes a consistent format, WaveHeader and W64Header turn it into the exact
// header expected, and Samples supplies repeatable audio to put behind it. Failure cases also
// check that the file kept its bytes or was not created at all. A handle that has written is
// closed before the file is read back. One test installs a write hook that stays active until it
// is set to null again.
WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = WORD(channels * bits / 8);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  return f;
}

// Copies at most the 18 bytes of a WAVEFORMATEX and fills the rest with zeros. With n = 16 the
// cbSize field is left out, and with n = 40 there are 22 zero bytes behind it.
Bytes FormatBytes(const WAVEFORMATEX& f, size_t n = 18) {
  const auto* p = reinterpret_cast<const uint8_t*>(&f);
  Bytes b(p, p + std::min<size_t>(n, 18));
  b.resize(n, 0);
  return b;
}

// Takes the GUID in memory order, which is how the Wave64 files here store it.
Bytes Guid(const GUID& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  return Bytes(p, p + 16);
}

// The size field counts the 24-byte chunk header and the data but not the padding to a multiple of
// 8. An 18-byte format has 42 in the field and fills 48 bytes.
Bytes MakeW64Chunk(const GUID& g, const Bytes& data) {
  Bytes b = Guid(g);
  Put64(b, 24 + data.size());
  b.insert(b.end(), data.begin(), data.end());
  b.resize((b.size() + 7) / 8 * 8, 0);
  return b;
}

// The library's headers, built by hand: WAVE with an optional "JUNK" filler, Wave64 likewise.
Bytes WaveHeader(const WAVEFORMATEX& f, uint32_t data, uint32_t header) {
  Bytes b;
  PutText(b, "RIFF");
  // The form size leaves out the first 8 bytes: a 46-byte header without audio says 38.
  Put32(b, header - 8 + data);
  PutText(b, "WAVE");
  b = b + Chunk("fmt ", FormatBytes(f));
  // Form header (12), format chunk (26), filler header (8) and data header (8) make 54, so a
  // 4096-byte header has 4042 bytes of filler. The parameter must be 46 or an even number from 54
  // on; a value in between would wrap the subtraction.
  if (header > 46) b = b + Chunk("JUNK", Bytes(header - 54, 0));
  PutText(b, "data");
  Put32(b, data);
  return b;
}

Bytes W64Header(const WAVEFORMATEX& f, uint64_t data, uint64_t header) {
  Bytes b = Guid(QK_W64_RIFF);
  Put64(b, header + data);
  b = b + Guid(QK_W64_WAVE) + MakeW64Chunk(QK_W64_FMT, FormatBytes(f));
  // Here the fixed parts are 40 + 48 + 24 = 112 bytes, and the filler's own header brings them to
  // 136. Other header sizes must be multiples of 8 above that.
  if (header > 112) b = b + MakeW64Chunk(QK_W64_JUNK, Bytes(header - 136, 0));
  b = b + Guid(QK_W64_DATA);
  Put64(b, data + 24);
  return b;
}

class WaveHeaders : public RiffTest {
 protected:
  // The returned pointer stays valid for the whole test because a std::list does not move its
  // strings when more are added. In a vector, growth could move a short string together with its
  // characters.
  LPCWSTR W(const std::string& name) {
    paths_.push_back(Path(name));
    return reinterpret_cast<LPCWSTR>(paths_.back().c_str());
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
  // Samples in a known pattern.
  static Bytes Samples(size_t n) {
    Bytes b(n);
    // The seed is fixed, so each call yields the same bytes, and a shorter request is the
    // beginning of a longer one.
    uint32_t x = 99;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    for (auto& v : b) v = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    return b;
  }
  std::list<std::u16string> paths_;
};

TEST_F(WaveHeaders, InitializersWriteTheGoldenHeaders) {
  const WAVEFORMATEX f = Pcm(2, 48000, 16);
  ASSERT_EQ(QkInitializeWav(W("a.wav"), &f, CREATE_ALWAYS), S_OK);
  EXPECT_EQ(Read("a.wav"), WaveHeader(f, 0, 46));
  // Filler headers are rounded up to an even size: 4095 gives 4096 here, and 53 below gives 54,
  // whose filler is empty.
  ASSERT_EQ(QkInitializeWavWithJunk(W("b.wav"), &f, CREATE_NEW, 4095), S_OK);
  EXPECT_EQ(Read("b.wav"), WaveHeader(f, 0, 4096));
  // The filler's size field follows the form header (12), the format chunk (26) and the filler id
  // (4).
  EXPECT_EQ(Get32(Read("b.wav"), 42), 4042u);
  ASSERT_EQ(QkInitializeWavWithJunk(W("c.wav"), &f, CREATE_NEW, 53), S_OK);
  EXPECT_EQ(Read("c.wav"), WaveHeader(f, 0, 54));
  ASSERT_EQ(QkInitializeWav64(W("a.w64"), &f, CREATE_ALWAYS), S_OK);
  EXPECT_EQ(Read("a.w64"), W64Header(f, 0, 112));
  // Wave64 sizes are rounded up to a multiple of 8: 130 becomes 136, and 4099 becomes 4104.
  ASSERT_EQ(QkInitializeWav64WithJunk(W("b.w64"), &f, CREATE_ALWAYS, 130), S_OK);
  EXPECT_EQ(Read("b.w64"), W64Header(f, 0, 136));
  // The filler chunk starts at 40 + 48 = 88 with its GUID. A size of 24 means a header with no
  // content.
  EXPECT_EQ(Get64(Read("b.w64"), 88 + 16), 24u);
  ASSERT_EQ(QkInitializeWav64WithJunk(W("c.w64"), &f, CREATE_ALWAYS, 4096 + 3), S_OK);
  EXPECT_EQ(Read("c.w64"), W64Header(f, 0, 4104));
  for (const char* name : {"a.wav", "b.wav", "c.wav", "a.w64", "b.w64", "c.w64"}) {
    const SoundFile s = ReadSound(Native(name));
    EXPECT_TRUE(s.opened) << name;
    EXPECT_EQ(s.info.frames, 0) << name;
    EXPECT_EQ(s.info.samplerate, 48000) << name;
  }

  // The descriptor twin writes the same bytes.
  _qkwaveformat wf{};
  wf.Init(48000, QKSAMPLETYPE_S16, 2, 0, sizeof wf);
  ASSERT_EQ(QkInitializeWav(W("d.wav"), &wf, CREATE_ALWAYS), S_OK);
  EXPECT_EQ(Read("d.wav"), Read("a.wav"));
  // Open-existing truncates; open-always creates always.
  Write("e.wav", Bytes(1000, 7));
  ASSERT_EQ(QkInitializeWav(W("e.wav"), &f, OPEN_EXISTING), S_OK);
  EXPECT_EQ(Read("e.wav"), Read("a.wav"));
  EXPECT_EQ(QkInitializeWav(W("missing.wav"), &f, OPEN_EXISTING), QK_E_FILEOPEN);
  EXPECT_EQ(QkInitializeWav(W("e.wav"), &f, CREATE_NEW), QK_E_FILEOPEN);
  // e.wav still holds a WAVE header, so this also shows that open-always leaves nothing of the old
  // content.
  ASSERT_EQ(QkInitializeWav64(W("e.wav"), &f, OPEN_ALWAYS), S_OK);
  EXPECT_EQ(Read("e.wav"), Read("a.w64"));
}

TEST_F(WaveHeaders, HeadersInFrontOfSamplesOpenInLibsndfile) {
  const WAVEFORMATEX f = Pcm(2, 44100, 16);
  const Bytes samples = Samples(4000);
  struct Case {
    bool w64;
    uint32_t header;
  } cases[] = {{false, 46}, {false, 54}, {false, 4096}, {true, 112}, {true, 136}, {true, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string name = c.w64 ? "s.w64" : "s.wav";
    // The samples already stand behind a block of 0xEE as long as the header. The insert fills
    // that block in place and must not shift the audio.
    HANDLE h = Make(name, Bytes(c.header, 0xEE) + samples);
    // An arbitrary position that the insert has to restore, whatever seeks it does itself.
    Seek(h, 77);
    const HRESULT hr = c.w64 ? QkInsertW64Header(h, &f, LONGLONG(samples.size()), c.header)
                             : QkInsertWavHeader(h, &f, DWORD(samples.size()), c.header);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(Pos(h), 77);
    Close(h);
    const Bytes file = Read(name);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + c.header),
              c.w64 ? W64Header(f, samples.size(), c.header) : WaveHeader(f, uint32_t(samples.size()), c.header));
    const SoundFile s = ReadSound(Native(name));
    ASSERT_TRUE(s.opened);
    EXPECT_EQ(s.info.frames, 1000);
    // libsndfile delivers a 16-bit sample in the upper half of an int, so the little-endian pair
    // is shifted up by 16.
    EXPECT_EQ(s.samples[0], int(uint32_t(samples[0] | samples[1] << 8) << 16));
  }
}

TEST_F(WaveHeaders, RefusedFormatsAndSizesTouchNothing) {
  WAVEFORMATEX badAlign = Pcm(2, 44100, 16);
  // Two 16-bit channels need a block of 4 bytes.
  badAlign.nBlockAlign = 3;
  WAVEFORMATEX twenty = Pcm(2, 44100, 20);
  // 20-bit samples in 3-byte containers: the block size fits the containers, yet the format is
  // refused.
  twenty.nBlockAlign = 6;
  WAVEFORMATEX extra = Pcm(2, 44100, 16);
  // Announces 22 more bytes of format that the plain 18-byte record does not carry.
  extra.cbSize = 22;
  const Bytes before = WaveHeader(Pcm(1, 8000, 8), 100, 46) + Samples(100);
  for (const WAVEFORMATEX* f : {&badAlign, &twenty, &extra}) {
    // Written anew for each format. CREATE_ALWAYS would empty the file on opening, so the
    // comparison below holds only if the format is checked before the open.
    Write("x.wav", before);
    EXPECT_EQ(QkInitializeWav(W("x.wav"), f, CREATE_ALWAYS), QK_E_UNSUPPORTEDMEDIATYPE);
    EXPECT_EQ(QkInitializeWavWithJunk(W("x.wav"), f, CREATE_ALWAYS, 100), QK_E_UNSUPPORTEDMEDIATYPE);
    EXPECT_EQ(QkInitializeWav64(W("x.wav"), f, CREATE_ALWAYS), QK_E_UNSUPPORTEDMEDIATYPE);
    EXPECT_EQ(QkInitializeWav64WithJunk(W("x.wav"), f, CREATE_ALWAYS, 200), QK_E_UNSUPPORTEDMEDIATYPE);
    EXPECT_EQ(QkSetFileWfx(W("x.wav"), f), QK_E_UNSUPPORTEDMEDIATYPE);
    HANDLE h = Open("x.wav");
    EXPECT_EQ(QkInsertWavHeader(h, f, 100, 46), QK_E_UNSUPPORTEDMEDIATYPE);
    EXPECT_EQ(QkInsertW64Header(h, f, 100, 112), QK_E_UNSUPPORTEDMEDIATYPE);
    Close(h);
    EXPECT_EQ(Read("x.wav"), before);
    EXPECT_EQ(QkInitializeWav(W("new.wav"), f, CREATE_ALWAYS), QK_E_UNSUPPORTEDMEDIATYPE);
    EXPECT_FALSE(Exists("new.wav"));
  }
  // A filler header too small: refused before the file is truncated or created.
  const WAVEFORMATEX f = Pcm(2, 44100, 16);
  // The limit applies after rounding: 52 stays below 54 and is refused, while 53 would pass as 54.
  // In the same way 128 fails for Wave64 where 130 is accepted.
  EXPECT_EQ(QkInitializeWavWithJunk(W("x.wav"), &f, CREATE_ALWAYS, 52), E_INVALIDARG);
  EXPECT_EQ(QkInitializeWav64WithJunk(W("x.wav"), &f, CREATE_ALWAYS, 128), E_INVALIDARG);
  EXPECT_EQ(QkInitializeWav64WithJunk(W("x.wav"), &f, CREATE_ALWAYS, -8), E_INVALIDARG);
  EXPECT_EQ(Read("x.wav"), before);
  EXPECT_EQ(QkInitializeWavWithJunk(W("new.wav"), &f, CREATE_ALWAYS, 50), E_INVALIDARG);
  EXPECT_FALSE(Exists("new.wav"));
  // The cast picks the WAVEFORMATEX overload; a bare nullptr would fit the descriptor overload as
  // well.
  EXPECT_EQ(QkInitializeWav(W("new.wav"), static_cast<const WAVEFORMATEX*>(nullptr), CREATE_ALWAYS), E_INVALIDARG);
  // A descriptor that needs the extensible record (a speaker mask of its own).
  _qkwaveformat wide{};
  wide.Init(48000, QKSAMPLETYPE_S16, 2, 0x30, sizeof wide);
  EXPECT_EQ(QkInitializeWav(W("new.wav"), &wide, CREATE_ALWAYS), QK_E_UNSUPPORTEDMEDIATYPE);
  EXPECT_FALSE(Exists("new.wav"));

  // Header sizes the layouts cannot fill, and files too short for a header.
  HANDLE h = Open("x.wav");
  // 44 is shorter than the plain layout and 47 is odd; 48, 50 and 52 leave 2 to 6 bytes, too few
  // for a filler's 8-byte header.
  for (DWORD size : {44u, 47u, 48u, 50u, 52u}) EXPECT_EQ(QkInsertWavHeader(h, &f, 0, size), QK_E_UNSUPPORTEDFILE);
  // 104 is too short and 113 is off the 8-byte grid; 120 and 128 leave 8 or 16 bytes where a
  // filler header needs 24.
  for (LONGLONG size : {104ll, 113ll, 120ll, 128ll}) EXPECT_EQ(QkInsertW64Header(h, &f, 0, size), QK_E_UNSUPPORTEDFILE);
  // The form size would be 0xFFFFFFF0 + 46, which no longer fits the 32-bit field.
  EXPECT_EQ(QkInsertWavHeader(h, &f, 0xFFFFFFF0u, 54), QK_E_MAXFILESIZE);
  Close(h);
  EXPECT_EQ(Read("x.wav"), before);
  // One byte less than the smallest WAVE header.
  h = Make("short", Bytes(45, 1));
  EXPECT_EQ(QkInsertWavHeader(h, &f, 0, 46), QK_E_UNSUPPORTEDFILE);
  EXPECT_EQ(QkInsertW64Header(h, &f, 0, 112), QK_E_UNSUPPORTEDFILE);
  Close(h);
  EXPECT_EQ(Read("short"), Bytes(45, 1));
}

// sox writes the common layouts: a 16-byte format (44-byte header), an extensible record, a float
// format followed by "fact". With the sizes zeroed, repair gives libsndfile the same audio.
TEST_F(WaveHeaders, RepairOfSoxFilesWithZeroedSizes) {
  if (!HaveTool("sox") || !HaveTool("sndfile-info")) GTEST_SKIP() << "sox or sndfile-programs missing";
  struct Case {
    const char* args;
    bool w64;
  } cases[] = {{"-b 16 -c 2", false}, {"-b 8 -c 1", false},  {"-b 24 -c 2", false},
               {"-e floating-point -b 32 -c 2", false}, {"-b 16 -c 2", true}, {"-b 24 -c 1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + (c.w64 ? " w64" : " wav"));
    const std::string name = c.w64 ? "s.w64" : "s.wav";
    ASSERT_EQ(Tool(std::string("sox -V1 -n -r 48000 ") + c.args + " " + name + " synth 0.05 sine 440"), 0);
    // Decoded before the sizes are cleared, as the reference for the repaired file.
    const SoundFile original = ReadSound(Native(name));
    ASSERT_TRUE(original.opened);
    Bytes file = Read(name);
    // Zero the container's and the data chunk's sizes, as a recording cut off before its end.
    if (c.w64) {
      HANDLE h = Open(name, GENERIC_READ);
      ULONGLONG data = 0;
      ASSERT_EQ(riff64_FindChunkHeaderInRIFF(h, &QK_W64_DATA, &data, nullptr), S_OK);
      // The find stops at the first audio byte, so the 8-byte size field lies directly before it.
      // In the RIFF branch the field has 4 bytes.
      const size_t at = size_t(Pos(h)) - 8;
      Close(h);
      for (size_t i = 0; i < 8; ++i) file[16 + i] = file[at + i] = 0;
    } else {
      HANDLE h = Open(name, GENERIC_READ);
      DWORD data = 0;
      ASSERT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("data"), &data, nullptr), S_OK);
      const size_t at = size_t(Pos(h)) - 4;
      Close(h);
      for (size_t i = 0; i < 4; ++i) file[4 + i] = file[at + i] = 0;
    }
    Write(name, file);
    HANDLE h = Open(name);
    Seek(h, 5);
    // The null default format is cast to choose the overload, and the last argument limits how far
    // the repair searches for the data.
    ASSERT_EQ(c.w64 ? QkFixTrashedW64(h, static_cast<const WAVEFORMATEX*>(nullptr), 4096)
                    : QkFixTrashedWav(h, static_cast<const WAVEFORMATEX*>(nullptr), 4096),
              S_OK);
    EXPECT_EQ(Pos(h), 5);
    Close(h);
    const SoundFile repaired = ReadSound(Native(name));
    ASSERT_TRUE(repaired.opened);
    EXPECT_EQ(repaired.info.frames, original.info.frames);
    EXPECT_EQ(repaired.info.channels, original.info.channels);
    EXPECT_EQ(repaired.info.samplerate, 48000);
    EXPECT_TRUE(repaired.samples == original.samples);
    std::string info;
    Tool("sndfile-info " + name, &info);
    EXPECT_NE(info.find("Frames      : " + std::to_string(original.info.frames)), std::string::npos) << info;
  }
}

TEST_F(WaveHeaders, RepairMendsTheFormatAndFindsTheData) {
  const WAVEFORMATEX pcm = Pcm(2, 44100, 16);
  // The library's layout cut off while recording: the format stays, the data size becomes the
  // whole blocks after the header.
  Write("cut.wav", WaveHeader(pcm, 0, 46) + Samples(1003));
  HANDLE h = Open("cut.wav");
  ASSERT_EQ(QkFixTrashedWav(h, static_cast<const WAVEFORMATEX*>(nullptr), 4096), S_OK);
  Close(h);
  const Bytes cut = Read("cut.wav");
  // 1003 bytes hold 250 whole blocks of 4, so the size becomes 1000. The last three bytes stay in
  // the file but outside the data chunk.
  EXPECT_EQ(Bytes(cut.begin(), cut.begin() + 46), WaveHeader(pcm, 1000, 46));

  // Format fields out of range take the defaults (none given: PCM, 2 channels, 44100 Hz, 16 bits).
  struct Case {
    WORD tag, channels, bits;
    DWORD rate;
    const WAVEFORMATEX* defaults;
    WORD wantTag, wantChannels, wantBits;
    DWORD wantRate;
  };
  WAVEFORMATEX floatDefaults = Pcm(1, 96000, 64);
  floatDefaults.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  const WAVEFORMATEX mono24 = Pcm(1, 22050, 24);
  // The rows also mark limits: 1999 Hz is replaced but 2000 is kept, and 1000000 is replaced but
  // 192000 is kept. In the fifth row the defaults offer 64 bits, yet PCM gets 32.
  const Case cases[] = {
      {1, 0, 16, 1000000, nullptr, 1, 2, 16, 44100},
      {0x55, 5, 12, 1999, &mono24, 1, 1, 24, 22050},
      {3, 2, 16, 48000, nullptr, 3, 2, 32, 48000},         // float bits other than 32 or 64
      {3, 1, 24, 48000, &floatDefaults, 3, 1, 64, 48000},  // ... 64 when the defaults pass 32
      {1, 2, 20, 192000, &floatDefaults, 1, 2, 32, 192000},
      {7, 1, 8, 2000, &floatDefaults, 3, 1, 64, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    WAVEFORMATEX raw{};
    raw.wFormatTag = c.tag;
    raw.nChannels = c.channels;
    raw.nSamplesPerSec = c.rate;
    raw.wBitsPerSample = c.bits;
    // A leftover count that the repair has to clear, since no extra format bytes follow.
    raw.cbSize = 0x1234;
    Bytes file = WaveHeader(raw, 0, 46) + Samples(512);
    h = Make("m.wav", file);
    ASSERT_EQ(QkFixTrashedWav(h, c.defaults, 4096), S_OK);
    Close(h);
    file = Read("m.wav");
    WAVEFORMATEX got{};
    // The format record starts behind the form header (12) and its own chunk header (8).
    std::memcpy(&got, file.data() + 20, 18);
    EXPECT_EQ(got.wFormatTag, c.wantTag);
    EXPECT_EQ(got.nChannels, c.wantChannels);
    EXPECT_EQ(got.wBitsPerSample, c.wantBits);
    EXPECT_EQ(got.nSamplesPerSec, c.wantRate);
    EXPECT_EQ(got.cbSize, 0);
    EXPECT_EQ(got.nBlockAlign, c.wantChannels * c.wantBits / 8);
    EXPECT_EQ(got.nAvgBytesPerSec, got.nBlockAlign * c.wantRate);
    // The data size covers whole blocks only: with 24-bit mono, 512 / 3 is 170 blocks, or 510
    // bytes.
    EXPECT_EQ(Get32(file, 42), 512u / got.nBlockAlign * got.nBlockAlign);
  }

  // No "data" id within the limit: the header covers that many first bytes.
  Bytes noData = Bytes(12, 0) + Chunk("fmt ", FormatBytes(pcm)) + Bytes(3000, 0x11);
  h = Make("n.wav", noData);
  ASSERT_EQ(QkFixTrashedWav(h, &pcm, 1000), S_OK);
  Close(h);
  Bytes fixed = Read("n.wav");
  // The file has 12 + 26 + 3000 = 3038 bytes. Behind a 1000-byte header 2038 remain, which whole
  // blocks of 4 cut to 2036.
  EXPECT_EQ(Bytes(fixed.begin(), fixed.begin() + 1000), WaveHeader(pcm, uint32_t(noData.size() - 1000) / 4 * 4, 1000));
  EXPECT_EQ(fixed.size(), noData.size());
  // A "data" id found by the scan when the chunk walk fails.
  Bytes scanned = WaveHeader(pcm, 0, 46);
  scanned.resize(38);
  // The eight 0xFF bytes read as a chunk with a size near 4 GB, where the walk ends. The "data" id
  // then lies at 38 + 8 + 42 = 88, so the audio starts at 96.
  scanned = scanned + Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} + Bytes(42, 3);
  PutText(scanned, "data");
  Put32(scanned, 0);
  scanned = scanned + Samples(400);
  h = Make("d.wav", scanned);
  ASSERT_EQ(QkFixTrashedWav(h, &pcm, 4096), S_OK);
  Close(h);
  EXPECT_EQ(ReadSound(Native("d.wav")).info.frames, 100);
  EXPECT_EQ(Read("d.wav").size(), scanned.size());

  // The Wave64 twin with the library's 112-byte layout and a default format.
  const WAVEFORMATEX mono = Pcm(1, 8000, 8);
  Bytes w64 = W64Header(mono, 0, 112) + Samples(301);
  // Only the form size is cleared; the data chunk already says 24, that is, no audio.
  for (size_t i = 16; i < 24; ++i) w64[i] = 0;
  h = Make("c.w64", w64);
  ASSERT_EQ(QkFixTrashedW64(h, &mono, 4100), S_OK);
  Close(h);
  const Bytes fixed64 = Read("c.w64");
  EXPECT_EQ(Bytes(fixed64.begin(), fixed64.begin() + 112), W64Header(mono, 301, 112));
  // A Wave64 header beyond reading (no format chunk): the scan finds the data, and a header of the
  // same length replaces it, with a junk chunk over the room in front of the data.
  for (size_t header : {size_t(112), size_t(200)}) {
    SCOPED_TRACE(header);
    Bytes trashed = W64Header(mono, 0, header) + Samples(301);
    // 64 bytes cover the form header (40) and the format chunk's header (24), so the default
    // format has to supply the fields.
    for (size_t i = 0; i < 64; ++i) trashed[i] = 0xEE;
    h = Make("t.w64", trashed);
    ASSERT_EQ(QkFixTrashedW64(h, &mono, 4096), S_OK);
    Close(h);
    const Bytes fixed = Read("t.w64");
    ASSERT_EQ(fixed.size(), trashed.size());
    // For the 200-byte header the filler holds 200 - 136 = 64 bytes; for 112 there is none.
    EXPECT_EQ(Bytes(fixed.begin(), fixed.begin() + long(header)), W64Header(mono, 301, header));
    EXPECT_EQ(ReadSound(Native("t.w64")).info.frames, 301);
  }
  // A format that cannot be read at all.
  h = Make("tiny", Bytes(30, 0));
  // 30 bytes end before a 16-byte format record would, at 12 + 8 + 16 = 36.
  EXPECT_EQ(QkFixTrashedWav(h, static_cast<const WAVEFORMATEX*>(nullptr), 4096), QK_E_FILEREAD);
  EXPECT_EQ(QkFixTrashedW64(h, static_cast<const WAVEFORMATEX*>(nullptr), 4096), QK_E_FILEREAD);
  Close(h);
}

// A repair of another writer's file sets the sizes and mends the format, and keeps every chunk
// in front of the audio as it was.
TEST_F(WaveHeaders, RepairKeepsTheChunksOfOtherWriters) {
  const WAVEFORMATEX pcm = Pcm(2, 48000, 16);
  // Three of the contents have odd lengths (101, 9 and 11), so the repair must step over pad bytes
  // to reach the data.
  const Bytes front = Chunk("bext", Fill(602 + 40)) + Chunk("iXML", Fill(101, 7)) +
                      List("INFO", Chunk("INAM", Fill(9, 'a'))) + Chunk("cue ", Fill(28, 3)) +
                      List("adtl", Chunk("labl", Fill(11, 'l'))) + Chunk("smpl", Fill(60, 5));
  for (bool mend : {false, true}) {
    SCOPED_TRACE(mend);
    WAVEFORMATEX raw = pcm;
    if (mend) raw.nChannels = 0;  // mended to the defaults' 2
    Bytes file = RiffForm("WAVE", Chunk("fmt ", FormatBytes(raw, 16)) + front);
    // The data header is written by hand, because its size has to be 0 while audio follows.
    PutText(file, "data");
    Put32(file, 0);
    const size_t audioAt = file.size();
    file = file + Samples(4003);
    for (int i = 4; i < 8; ++i) file[size_t(i)] = 0;
    HANDLE h = Make("o.wav", file);
    ASSERT_EQ(QkFixTrashedWav(h, static_cast<const WAVEFORMATEX*>(nullptr), 0x10000), S_OK);
    Close(h);
    const Bytes fixed = Read("o.wav");
    ASSERT_EQ(fixed.size(), file.size());
    // The form ends with the last whole block, so the three spare bytes lie behind it although the
    // file keeps its length.
    EXPECT_EQ(Get32(fixed, 4), audioAt + 4000 - 8);
    EXPECT_EQ(Get32(fixed, audioAt - 4), 4000u);
    EXPECT_EQ(Bytes(fixed.begin() + 20, fixed.begin() + 36), FormatBytes(pcm, 16));
    // Offset 36 is 12 + 8 + 16: the format chunk must stay 16 bytes long, or the chunks behind it
    // would have moved.
    EXPECT_TRUE(std::equal(front.begin(), front.end(), fixed.begin() + 36));
    EXPECT_TRUE(std::equal(file.begin() + long(audioAt), file.end(), fixed.begin() + long(audioAt)));
    const SoundFile sound = ReadSound(Native("o.wav"));
    ASSERT_TRUE(sound.opened);
    EXPECT_EQ(sound.info.frames, 1000);
    std::string info;
    ASSERT_EQ(Tool("sndfile-info o.wav", &info), 0);
    for (const char* id : {"bext", "iXML", "LIST", "cue ", "smpl"})
      EXPECT_NE(info.find(id), std::string::npos) << id << "\n" << info;
  }
}

// The Wave64 twin: the metadata writers put their chunks in front of the audio, and a repair
// keeps them.
TEST_F(WaveHeaders, Wave64RepairKeepsTheChunksInFrontOfTheAudio) {
  const WAVEFORMATEX pcm = Pcm(2, 48000, 16);
  const Bytes front = MakeW64Chunk(QK_W64_BEXT, Fill(602 + 40)) + MakeW64Chunk(QK_W64_IXML, Fill(101, 7)) +
                      MakeW64Chunk(QK_W64_DISPLIST, Fill(33, 3));
  for (bool mend : {false, true}) {
    SCOPED_TRACE(mend);
    WAVEFORMATEX raw = pcm;
    if (mend) raw.nChannels = 0;  // mended to the defaults' 2
    Bytes file = Guid(QK_W64_RIFF);
    Put64(file, 0);  // the riff size of a recording stopped early
    file = file + Guid(QK_W64_WAVE) + MakeW64Chunk(QK_W64_FMT, FormatBytes(raw, 16)) + front + Guid(QK_W64_DATA);
    Put64(file, 0);
    const size_t audioAt = file.size();
    file = file + Samples(4003);
    HANDLE h = Make("o.w64", file);
    ASSERT_EQ(QkFixTrashedW64(h, static_cast<const WAVEFORMATEX*>(nullptr), 0x10000), S_OK);
    Close(h);
    const Bytes fixed = Read("o.w64");
    ASSERT_EQ(fixed.size(), file.size());
    // Both Wave64 sizes count their own headers, so the form size is the offset at which the last
    // whole block ends.
    EXPECT_EQ(Get64(fixed, 16), audioAt + 4000);
    EXPECT_EQ(Get64(fixed, audioAt - 8), 4000u + 24);
    // The format chunk starts at 40 and has its size at 56. It still says 24 + 16, so the record
    // was mended without growing.
    EXPECT_EQ(Get64(fixed, 56), 40u);
    EXPECT_EQ(Bytes(fixed.begin() + 64, fixed.begin() + 80), FormatBytes(pcm, 16));
    EXPECT_TRUE(std::equal(front.begin(), front.end(), fixed.begin() + 80));
    EXPECT_TRUE(std::equal(file.begin() + long(audioAt), file.end(), fixed.begin() + long(audioAt)));
    const SoundFile sound = ReadSound(Native("o.w64"));
    ASSERT_TRUE(sound.opened);
    EXPECT_EQ(sound.info.frames, 1000);
  }
}

TEST_F(WaveHeaders, FormatsOfFiles) {
  // 24-bit samples whose format says 20 bits (with either block align) read as 24 bits.
  for (WORD align : {6, 4}) {
    WAVEFORMATEX f = Pcm(2, 48000, 24);
    f.wBitsPerSample = 20;
    // 6 matches 3-byte containers and 4 does not, yet both must come out as 24 bits with a block
    // of 6.
    f.nBlockAlign = align;
    Write("t.wav", WaveHeader(f, 600, 46) + Samples(600));
    ULONGLONG frames = 0, offset = 0;
    WAVEFORMATEX* got = QkGetFileWfx(W("t.wav"), &frames, &offset);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->wBitsPerSample, 24);
    EXPECT_EQ(got->nBlockAlign, 6);
    // 600 bytes in blocks of 6 are 100 frames.
    EXPECT_EQ(frames, 100u);
    EXPECT_EQ(offset, 46u);
    // The returned format belongs to the caller and is released with std::free.
    std::free(got);
  }
  // Compressed formats are refused (and accepted only by the tests that are told to).
  WAVEFORMATEX mp3 = Pcm(2, 44100, 0);
  mp3.wFormatTag = 0x55;
  mp3.nBlockAlign = 1;
  Write("c.wav", WaveHeader(mp3, 10, 46) + Samples(10));
  ULONGLONG frames = 7;
  EXPECT_EQ(QkGetFileWfx(W("c.wav"), &frames, nullptr), nullptr);
  // A failed read leaves the caller's output untouched.
  EXPECT_EQ(frames, 7u);
  EXPECT_FALSE(QkFileIsWave(W("c.wav"), FALSE));
  EXPECT_TRUE(QkFileIsWave(W("c.wav"), TRUE));
  // A format whose extra count claims more than its chunk holds, and one too large to read.
  WAVEFORMATEX claims = Pcm(1, 8000, 8);
  claims.cbSize = 500;
  Write("e.wav", RiffForm("WAVE", Chunk("fmt ", FormatBytes(claims, 20)) + Chunk("data", Samples(8))));
  WAVEFORMATEX* got = QkGetFileWfx(W("e.wav"), &frames, nullptr);
  ASSERT_NE(got, nullptr);
  // The chunk has 20 bytes, 2 more than the fixed record, so the claimed 500 is cut to 2.
  EXPECT_EQ(got->cbSize, 2);
  std::free(got);
  Write("big.wav", RiffForm("WAVE", Chunk("fmt ", FormatBytes(Pcm(1, 8000, 8), 5000)) + Chunk("data", Samples(8))));
  EXPECT_EQ(QkGetFileWfx(W("big.wav"), nullptr, nullptr), nullptr);
  Write("short.wav", RiffForm("WAVE", Chunk("fmt ", Bytes(14, 1)) + Chunk("data", Samples(8))));
  // 14 bytes are less than the smallest format record of 16, and the flag that admits compressed
  // formats does not help.
  EXPECT_FALSE(QkFileIsWave(W("short.wav"), TRUE));
  EXPECT_EQ(QkGetFileWfx(W("missing.wav"), nullptr, nullptr), nullptr);
  EXPECT_FALSE(QkFileIsWave(W("missing.wav"), TRUE));
  EXPECT_FALSE(QkFileIsWave64(nullptr, TRUE));

  // The checks above use only files built here, so they have already run when sox is missing.
  if (!HaveTool("sox")) GTEST_SKIP() << "sox missing";
  // Files of the tools against what libsndfile reads.
  for (const char* name : {"s.wav", "s.w64", "s.aiff", "s.aifc", "f.wav"}) {
    SCOPED_TRACE(name);
    const std::string args = name[0] == 'f' ? "-e floating-point -b 32" : "-b 16";
    ASSERT_EQ(Tool("sox -V1 -n -r 32000 -c 2 " + args + " " + name + " synth 0.1 sine 300"), 0);
    const SoundFile s = ReadSound(Native(name));
    ULONGLONG offset = 0;
    got = QkGetFileWfx(W(name), &frames, &offset);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(frames, ULONGLONG(s.info.frames));
    EXPECT_EQ(got->nSamplesPerSec, 32000u);
    EXPECT_EQ(got->nChannels, 2);
    EXPECT_EQ(Read(name).size() - offset, frames * got->nBlockAlign);  // the samples run to the end
    std::free(got);
    const std::string ext = std::filesystem::path(name).extension();
    // Each test accepts its own container only, so a WAVE check must say no to a Wave64 file with
    // the same audio.
    EXPECT_EQ(QkFileIsWave(W(name), FALSE), ext == ".wav");
    EXPECT_EQ(QkFileIsWave64(W(name), FALSE), ext == ".w64");
    EXPECT_EQ(QkFileIsAiff(W(name)), ext == ".aiff" || ext == ".aifc");
  }
}

// Format replacement judged by libsndfile: the chunk after a 16-byte format survives.
TEST_F(WaveHeaders, SetFormatKeepsTheChunksAround) {
  const Bytes samples = Samples(4800);
  const Bytes info = List("INFO", Chunk("INAM", Bytes{'T', 'i', 't', 'l', 'e', 0}));
  const WAVEFORMATEX next = Pcm(2, 22050, 16);
  struct Case {
    const char* what;
    Bytes format;
  } cases[] = {
      {"16 bytes", FormatBytes(Pcm(1, 44100, 16), 16)},
      {"18 bytes", FormatBytes(Pcm(1, 44100, 16), 18)},
      {"20 bytes", FormatBytes(Pcm(1, 44100, 16), 20)},
      {"40 bytes", FormatBytes(Pcm(1, 44100, 16), 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes before = RiffForm("WAVE", Chunk("fmt ", c.format) + info + Chunk("data", samples));
    Write("s.wav", before);
    ASSERT_TRUE(ReadSound(Native("s.wav")).opened);
    ASSERT_EQ(QkSetFileWfx(W("s.wav"), &next), S_OK);
    const SoundFile s = ReadSound(Native("s.wav"));
    ASSERT_TRUE(s.opened);
    EXPECT_EQ(s.info.samplerate, 22050);
    EXPECT_EQ(s.info.channels, 2);
    // The data stays at 4800 bytes while a frame grows from 2 to 4 bytes, so 2400 frames become
    // 1200.
    EXPECT_EQ(s.info.frames, 1200);
    SF_INFO sfInfo{};
    SNDFILE* sf = sf_open(Native("s.wav").c_str(), SFM_READ, &sfInfo);
    ASSERT_NE(sf, nullptr);
    const char* title = sf_get_string(sf, SF_STR_TITLE);
    EXPECT_STREQ(title ? title : "", "Title");
    sf_close(sf);
    const Bytes after = Read("s.wav");
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), after.end() - samples.size()));
    EXPECT_EQ(Get32(after, 4), after.size() - 8);
    EXPECT_EQ(Get32(after, 16), 18u);
    // The new record takes 18 bytes. Coming from 16 the file grows by 2, and from 20 it shrinks by
    // 2, as 2 bytes cannot hold a chunk header. From 40 the 22 freed bytes are room enough for a
    // filler chunk, and the length stays.
    EXPECT_EQ(after.size(), before.size() + (c.format.size() < 18 ? 2 : c.format.size() == 20 ? -2 : 0));
  }
}

TEST_F(WaveHeaders, SetFormatOfAiffFiles) {
  if (!HaveTool("sox")) GTEST_SKIP() << "sox missing";
  ASSERT_EQ(Tool("sox -V1 -n -r 44100 -c 2 -b 16 s.aiff synth 0.1 sine 300"), 0);
  const SoundFile before = ReadSound(Native("s.aiff"));
  WAVEFORMATEX f = Pcm(2, 96000, 16);
  ASSERT_EQ(QkSetFileWfx(W("s.aiff"), &f), S_OK);
  const SoundFile after = ReadSound(Native("s.aiff"));
  ASSERT_TRUE(after.opened);
  EXPECT_EQ(after.info.samplerate, 96000);
  EXPECT_EQ(after.info.frames, before.info.frames);
  // Only the rate changed, so the samples must decode to the same values.
  EXPECT_TRUE(after.samples == before.samples);
  // Only PCM goes into an AIFF file; the file stays byte-equal.
  const Bytes bytes = Read("s.aiff");
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.wBitsPerSample = 32;
  f.nBlockAlign = 8;
  EXPECT_EQ(QkSetFileWfx(W("s.aiff"), &f), QK_E_UNSUPPORTEDFORMAT);
  EXPECT_EQ(Read("s.aiff"), bytes);
  Write("other", Bytes(100, 9));
  // 100 equal bytes are no known container, which gives another error than an AIFF file that
  // cannot take the format.
  EXPECT_EQ(QkSetFileWfx(W("other"), &f), QK_E_BADFORMAT);
  EXPECT_EQ(QkSetFileWfx(W("missing"), &f), QK_E_FILEOPEN);
}

// A format replacement that moves the chunks behind it, failed at every write: the file stays a
// RIFF form whose chunks lead to the untouched audio, with the old or the new format (or, between
// the two, a filler in its place).
TEST_F(WaveHeaders, InterruptedFormatGrowthKeepsTheAudio) {
  const Bytes samples = Samples(3000);
  // A 16-byte format has to grow by 2 bytes, which forces the list and the audio behind it to
  // move.
  const Bytes before = RiffForm("WAVE", Chunk("fmt ", FormatBytes(Pcm(1, 44100, 16), 16)) +
                                            List("INFO", Chunk("INAM", Bytes{'a', 0})) + Chunk("data", samples));
  const WAVEFORMATEX next = Pcm(2, 22050, 8);
  // Static, because the hook lambda captures nothing and could not reach an ordinary local
  // variable.
  static int failAt;
  qk::riffio::SetWriteHook([](int step) { return step == failAt ? FALSE : TRUE; });
  bool finished = false;
  // Each round fails one write further on and starts from a fresh file. The first round that
  // succeeds had no write left to fail and ends the loop.
  for (failAt = 0; !finished; ++failAt) {
    SCOPED_TRACE(failAt);
    Write("s.wav", before);
    const HRESULT hr = QkSetFileWfx(W("s.wav"), &next);
    finished = SUCCEEDED(hr);
    const Bytes after = Read("s.wav");
    // The form may end before the file does, as bytes can remain behind it after a stop midway,
    // but it must not reach past the file's end.
    EXPECT_LE(Get32(after, 4) + 8, after.size());
    HANDLE h = Open("s.wav", GENERIC_READ);
    DWORD size = 0;
    ASSERT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("data"), &size, nullptr), S_OK);
    ASSERT_EQ(size, samples.size());
    Bytes got(size);
    DWORD n = 0;
    ReadFile(h, got.data(), size, &n, nullptr);
    EXPECT_EQ(got, samples);
    EXPECT_EQ(riff_FindListChunkFromStart(h, QkRiffId("INFO"), &size), S_OK);
    const HRESULT fmt = riff_FindChunkHeaderInRIFF(h, QkRiffId("fmt "), &size, nullptr);
    Close(h);
    // A stop between the two formats can leave no format chunk, and libsndfile could not open such
    // a file, so it is asked only when one is found.
    if (fmt == S_OK) {
      const SoundFile s = ReadSound(Native("s.wav"));
      ASSERT_TRUE(s.opened);
      EXPECT_TRUE(s.info.samplerate == 44100 || s.info.samplerate == 22050);
    }
    if (!finished) {
      EXPECT_EQ(hr, QK_E_FILEWRITE);
    }
    // Ends the test if no round ever succeeds.
    ASSERT_LT(failAt, 100);
  }
  qk::riffio::SetWriteHook(nullptr);
  // The last round ran to its end, so the file now has the new rate.
  EXPECT_EQ(ReadSound(Native("s.wav")).info.samplerate, 22050);
}

TEST_F(WaveHeaders, CdAudioTrackFiles) {
  Bytes record(24, 0);
  record[2] = 7;                        // track
  record[4] = 0x78, record[5] = 0x56;   // serial
  record[8] = 0x10, record[9] = 0x27;   // start sector 10000
  record[12] = 0x20, record[13] = 0x4E;  // 20000 frames
  record[16] = 10, record[17] = 0, record[18] = 2;  // 2:00.10
  Write("t.cda", RiffForm("CDDA", Chunk("fmt ", record)));
  DWORD track = 0, sector = 0, start = 0, length = 0, serial = 0;
  ASSERT_EQ(riff_ReadCDAFile(W("t.cda"), &track, &sector, &start, &length, &serial), S_OK);
  EXPECT_EQ(track, 7u);
  EXPECT_EQ(sector, 10000u);
  // The address is minutes, seconds and frames at 75 frames a second: 2 * 60 * 75 + 10 = 9010.
  EXPECT_EQ(start, 9010u);
  EXPECT_EQ(length, 20000u);
  EXPECT_EQ(serial, 0x5678u);
  // Every output is optional, and the file is still checked.
  EXPECT_EQ(riff_ReadCDAFile(W("t.cda"), nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);

  struct Case {
    Bytes file;
    HRESULT want;
  } cases[] = {
      {RiffForm("CDDA", Chunk("fmt ", Bytes(22, 1))), QK_E_UNSUPPORTEDVERSION},
      {RiffForm("WAVE", Chunk("fmt ", record)), QK_E_BADFORMAT},
      {RiffForm("CDDA", Chunk("JUNK", record)), QK_E_NOTFOUND},
      {Bytes(30, 'x'), QK_E_NORIFFHEADER},
      {Bytes(5, 0), QK_E_FILEREAD},
  };
  for (const Case& c : cases) {
    Write("bad.cda", c.file);
    // The outputs start at 99 so that the sum below shows they are set to zero when the read
    // fails, not just left alone.
    track = sector = start = length = serial = 99;
    EXPECT_EQ(riff_ReadCDAFile(W("bad.cda"), &track, &sector, &start, &length, &serial), c.want);
    EXPECT_EQ(track + sector + start + length + serial, 0u);
  }
  EXPECT_EQ(riff_ReadCDAFile(W("missing.cda"), &track, nullptr, nullptr, nullptr, nullptr), QK_E_FILEOPEN);
  HANDLE h = Make("t2.cda", RiffForm("CDDA", Chunk("fmt ", record)));
  BYTE got[24];
  ASSERT_EQ(riff_ReadRIFFCDDA(h, got), S_OK);
  // The handle version returns the 24 raw bytes of the record, without taking the fields apart.
  EXPECT_EQ(Bytes(got, got + 24), record);
  EXPECT_EQ(riff_ReadRIFFCDDA(h, nullptr), E_INVALIDARG);
}

}  // namespace
