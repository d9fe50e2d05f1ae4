// The media information report: a scripted reader's streams and metadata as golden texts, the
// loop kinds as a table, note names, the text helpers, the General facts of real files against
// `stat`, and a WAV file read by the test file-format plug-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/qklocale.h"
#include "fioplugin.h"
#include "test_text.h"
#include "base/qklang.h"
#include "formats/riff/qkumid.h"
#include "mediafake.h"
#include "platform/qkwin.h"
#include "ui/explorer/qkmediareport.h"

namespace {

using namespace mediafake;
namespace mr = qk::mediareport;

// Encodes one UTF-16 unit at a time, so it suits text without surrogate pairs. For example 0x00E9
// takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
std::string U8(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) {
    if (c < 0x80) {
      o += char(c);
    } else if (c < 0x800) {
      o += char(0xC0 | (c >> 6));
      o += char(0x80 | (c & 0x3F));
    } else {
      o += char(0xE0 | (c >> 12));
      o += char(0x80 | ((c >> 6) & 0x3F));
      o += char(0x80 | (c & 0x3F));
    }
  }
  return o;
}
// Widens byte by byte, which is right for ASCII input such as the temporary paths and language
// names used here.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Returns what the command printed, without trailing line ends. A command that cannot be started
// gives an empty string and the exit status is not reported, so callers compare the text itself.
std::string ReportShell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs the report into a real multi-line edit control and reads the text back from it, so the
// tests compare what the window holds.
class MediaReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the locale before anything is formatted, because the expected texts contain digit
    // groups such as 176,400 and English dates.
    QkPlat_SetUserLocale(1033);
    edit_ = CreateWindowExW(0, u"Edit", u"", WS_POPUP | ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL, 0, 0, 300, 200,
                            nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(edit_, nullptr);
    // Zero asks for the largest text limit the control supports in place of its default.
    SendMessageW(edit_, EM_LIMITTEXT, 0, 0);
  }
  void TearDown() override {
    DestroyWindow(edit_);
    // NoteNames switches the language, which is global state, so the next test needs it put back.
    QkSetLangID(u"ENU");
    QkPlat_SetUserLocale(0);
  }
  // The report of the record as UTF-8 with "\n" line ends.
  std::string Report(const tPQKFILEPROPINFO& info, bool debug = false) {
    mr::Build(edit_, info, debug);
    // One extra character leaves room for the terminator that GetWindowTextW writes; the returned
    // length, which excludes it, then trims the string.
    std::u16string t(size_t(GetWindowTextLengthW(edit_)) + 1, 0);
    t.resize(size_t(GetWindowTextW(edit_, t.data(), int(t.size()))));
    // Only a "\r" directly before a "\n" is dropped in the loop below. A stray one stays in the
    // text and makes the comparison fail.
    std::string s = U8(t), o;
    for (size_t i = 0; i < s.size(); ++i)
      if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) o += s[i];
    return o;
  }
  // Leaves the path in the record null, so name and folder come from the reader's own file name.
  // The caller keeps its reference to f.
  std::string Report(File* f, bool debug = false, DWORD flags = 0) {
    tPQKFILEPROPINFO info = {};
    info.pReadFile = f;
    info.dwReportFlags = flags;
    return Report(info, debug);
  }
  // The part of a report from the line `from` up to (not including) the line `to`.
  static std::string Between(const std::string& r, const std::string& from, const std::string& to) {
    // Finds the first place where a line ends with `from`, then `to` as a whole line after it. The
    // result keeps the line end before `to`, so a section closed by a blank line ends in two
    // newlines.
    const size_t a = r.find(from + "\n");
    const size_t b = to.empty() ? r.size() : r.find("\n" + to + "\n", a);
    // A missing heading returns a marker and the whole report, so that the failed comparison shows
    // what was really printed.
    if (a == std::string::npos || b == std::string::npos) return "<missing " + from + ">\n" + r;
    return r.substr(a, b + 1 - a);
  }
  HWND edit_ = nullptr;
};

// The caller owns the one reference and ends the file with Release, which also releases its
// metadata.
File* NewFile() {
  auto* f = new File();
  f->path = u"C:\\media\\clip.avi";
  f->typeText = u"Test AVI";
  return f;
}

StreamScript Stream(DWORD kind, DWORD number, LONGLONG length) {
  StreamScript s;
  s.kind = kind;
  s.number = number;
  s.length = length;
  return s;
}

// Covers the line formats of the stream kinds in one report. Labels use number + 1, which is why
// the three video entries read Video 1, Still 2 and Video 3.
TEST_F(MediaReport, StreamsOfAScriptedFile) {
  File* f = NewFile();
  // No rate is set, so the default of 48000 applies: 96000 samples print as 2 s and the 24000 of
  // the next stream as half a second.
  StreamScript a1 = Stream(QKFILESTREAMTYPE_AUDIO, 0, 96000);
  a1.text2hr = S_OK, a1.text2 = u"48,000 Hz, 16 Bit, Stereo";
  a1.text1hr = S_OK, a1.text1 = u"PCM";
  StreamScript a2 = Stream(QKFILESTREAMTYPE_AUDIO, 1, 24000);
  a2.text2hr = S_FALSE;  // succeeds with an empty text: the separator stays
  StreamScript v1 = Stream(QKFILESTREAMTYPE_VIDEO, 0, 300);
  // 300 frames / 29.97 gives 10.010 s.
  v1.frameRate = 29.97, v1.interlace = 1;
  v1.text2hr = S_OK, v1.text2 = u"720x480x32";
  v1.text1hr = S_OK, v1.text1 = u"DV";
  // A single frame with no frame rate is expected as "Still", with neither time nor rate in its
  // line.
  StreamScript still = Stream(QKFILESTREAMTYPE_VIDEO, 1, 1);
  still.text2hr = S_OK, still.text2 = u"640x480";
  still.text1hr = S_OK, still.text1 = u"PNG";
  StreamScript vfr = Stream(QKFILESTREAMTYPE_VIDEO, 2, 100);
  // The two rates are kept apart: the time uses the nominal one, 100 / 25 = 4 s, while the printed
  // rate is 23.5 with the VFR mark. Dividing by 23.5 would give 4.255 s.
  vfr.frameRate = 25, vfr.vfr = 23.5;
  StreamScript midi = Stream(QKFILESTREAMTYPE_MIDI, 0, 0);
  midi.duration = 50000000;
  // The stream without format prints no line but still counts: kind 16 is the eighth entry, and
  // its message says "Stream 8".
  f->streams = {a1, a2, v1, still, vfr, midi, Stream(QKFILESTREAMTYPE_NOFORMAT, 0, 0), Stream(16, 0, 0)};
  const std::string r = Report(f);
  // The whole text is compared, so an extra blank line fails too. No reader class is set, hence
  // the "Error" name in the plug-in section.
  EXPECT_EQ(r,
            "General\n"
            "  Name: clip.avi\n"
            "  Folder: C:\\media\\\n"
            "  Type: Test AVI\n"
            "\n"
            "Streams\n"
            "  Audio 1: 00:00:02.000, 48,000 Hz, 16 Bit, Stereo, PCM\n"
            "  Audio 2: 00:00:00.500, \n"
            "  Video 1: 00:00:10.010, 29.970 fps interlaced, 720x480x32, DV\n"
            "  Still 2: 640x480, PNG\n"
            "  Video 3: 00:00:04.000, 23.500 (VFR) fps progressive, \n"
            "  MIDI: 00:00:05.000\n"
            "\n"
            "Stream 8:\tUnknown or corrupt stream\n"
            "\n"
            "Plug-In\n"
            "  Name: Error\n"
            "  Folder: \n"
            "\n");
  f->Release();
}

// One audio stream (1 s at 44,100 Hz) and one MIDI stream (a format record of the same length,
// 5 s by the file's answer) under each kind of loop record.
TEST_F(MediaReport, LoopKindsOfAudioAndMidi) {
  // The audio and MIDI columns differ on purpose for several flag values, as the same record is
  // read by different rules for the two kinds. A change to one rule should therefore leave the
  // other column alone.
  struct Case {
    bool loop;
    // For loops the tempo follows from beats and the format length: 4 beats in 1 s are 240 BPM, 8
    // beats 480. Beatmapped rows show the record's own 120 BPM. A root note of 0 reads "None".
    DWORD flags, beats, root;
    const char* audio;
    const char* midi;
  } cases[] = {
      {false, 0, 0, 0, "00:00:01.000", "00:00:05.000"},
      {true, 0x1, 4, 0, "One-Shot, 00:00:01.000", "One-Shot, 00:00:05.000"},
      {true, 0x6, 4, 60, "Beatmapped, 00:00:01.000 at 120.0 BPM, Root note: C4",
       "Loop, 4 beats at 240.0 BPM, \t\tRoot note: C4"},
      {true, 0x0, 8, 0, "Loop, 8 beats at 480.0 BPM, Root note: None", "Loop, 8 beats at 480.0 BPM, \t\tRoot note: None"},
      {true, 0xE, 4, 71, "Beatmapped, 00:00:01.000 at 120.0 BPM, Root note: B4",
       "Beatmapped, 00:00:01.000 at 120.0 BPM, \t\tRoot note: B4"},
      {true, 0x8, 4, 0, "One-Shot, 00:00:01.000", "Loop, 4 beats at 240.0 BPM, \t\tRoot note: None"},
      {true, 0x10, 0, 0, "Beatmapped, 00:00:01.000 at 120.0 BPM, Root note: None", "00:00:05.000"},
      {true, 0x0, 0, 0, "One-Shot, 00:00:01.000", "00:00:05.000"},
  };
  for (const Case& k : cases) {
    File* f = NewFile();
    StreamScript a = Stream(QKFILESTREAMTYPE_AUDIO, 0, 44100);
    a.sampleRate = 44100;
    StreamScript m = Stream(QKFILESTREAMTYPE_MIDI, 0, 44100);
    // The two lengths disagree so that the source shows: 44100 samples are 1 s, the file's answer
    // is 5 s. A 4-beat MIDI loop gives 240 BPM from the first; from the second it would be 48.
    m.sampleRate = 44100, m.duration = 50000000;
    f->streams = {a, m};
    f->meta = new Meta();
    // When false, QueryInterface refuses the loop interface, so the record filled in below cannot
    // be reached and the first row prints plain times.
    f->meta->loop = k.loop;
    f->meta->loopRecord.dwFlags = k.flags;
    f->meta->loopRecord.dwBeats = k.beats;
    f->meta->loopRecord.wRootNote = WORD(k.root);
    f->meta->loopRecord.fTempo = 120.0f;
    const std::string r = Report(f);
    // The line end on both sides pins the complete line; otherwise a plain time could match the
    // start of a longer text. With one stream of the kind the label carries no number.
    EXPECT_NE(r.find(std::string("\n  Audio: ") + k.audio + "\n"), std::string::npos) << k.flags << "\n" << r;
    EXPECT_NE(r.find(std::string("\n  MIDI: ") + k.midi + "\n"), std::string::npos) << k.flags << "\n" << r;
    f->Release();
  }
}

// The octave is note / 12 - 1: 60 gives C4, 127 gives G9 and 1 gives C#-1. Note 0 reads "None"
// instead of a C, and 128 lies past the MIDI range. German names B natural H, while the flat
// spelling stays Bb.
TEST_F(MediaReport, NoteNames) {
  struct Case {
    DWORD note;
    bool flats, octave;
    const char* lang;
    const char* name;
  } cases[] = {{60, false, true, "ENU", "C4"},  {61, false, true, "ENU", "C#4"}, {61, true, true, "ENU", "Db4"},
               {71, false, true, "ENU", "B4"},  {71, false, true, "deu", "H4"},  {70, true, false, "deu", "Bb"},
               {1, false, true, "ENU", "C#-1"}, {127, false, true, "ENU", "G9"}, {0, false, true, "ENU", "None"},
               {128, false, true, "ENU", "Error"}};
  for (const Case& k : cases) {
    QkSetLangID(U16(k.lang).c_str());
    EXPECT_EQ(U8(mr::MidiNoteName(k.note, k.flats, k.octave)), k.name) << k.note << " " << k.lang;
  }
}

TEST_F(MediaReport, ValueTexts) {
  // The code is read from its lowest byte up: 64 76 73 64 spells "dvsd". Spaces count as
  // printable, as the next line shows, but a control byte turns the whole text into "error".
  EXPECT_EQ(U8(mr::FourCCText(0x64737664)), "[dvsd]");
  EXPECT_EQ(U8(mr::FourCCText(0x20203233)), "[32  ]");
  EXPECT_EQ(U8(mr::FourCCText(0x00000001)), "error");
  EXPECT_EQ(U8(mr::FourCCValueText(S_OK, 0x64737664)), "0x64737664 [dvsd]");
  // Unlike the four-character codes, the two letters are read from the high byte down: 65 6E is
  // "en". The same letters in upper case give an empty text.
  EXPECT_EQ(U8(mr::LangCodeText(0x656E)), "[en]");
  EXPECT_EQ(U8(mr::LangCodeText(0x454E)), "");
  // 176400 bytes * 8 / 1000 = 1411.2, printed as 1,411 Kbps. A rate of zero leaves the calculated
  // part out.
  EXPECT_EQ(U8(mr::ByteRateValueText(S_OK, 176400)), "176,400 (bytes/sec)   =1,411 Kbps (calc.)");
  EXPECT_EQ(U8(mr::ByteRateValueText(S_OK, 0)), "0 (bytes/sec)");
  // Success codes other than S_OK mean "not set" and show the code, with its name if it has one. A
  // failure code yields an empty text, so the value 5 appears in none of these three.
  EXPECT_EQ(U8(mr::ByteRateValueText(S_FALSE, 5)), "not set, hr=0x00000001 (S_FALSE)");
  EXPECT_EQ(U8(mr::ByteRateValueText(HRESULT(0x0004E001), 5)), "not set, hr=0x0004e001");
  EXPECT_EQ(U8(mr::ByteRateValueText(E_FAIL, 5)), "");
  EXPECT_EQ(U8(mr::TextValueText(S_OK, u"1411 kbps")), "'1411 kbps'");
  EXPECT_EQ(U8(mr::PictureTypeName(3)), "front cover");
  // 20 is the last picture type in the ID3 list, so 25 falls to "unknown".
  EXPECT_EQ(U8(mr::PictureTypeName(20)), "publisher/studio logo");
  EXPECT_EQ(U8(mr::PictureTypeName(25)), "unknown");
}

// The UMID text groups Python's bytes.hex of the same bytes at 12, 13 and 16.
TEST_F(MediaReport, UmidTextMatchesPythonHex) {
  BYTE b[64];
  // As 37 is odd, the 64 values are all different, so a swapped or repeated byte cannot go
  // unnoticed.
  for (int i = 0; i < 64; ++i) b[i] = BYTE(i * 37 + 5);
  for (int size : {32, 64}) {
    // Python builds the bytes from the same formula and cuts the hex text at digits 24, 26 and 32,
    // two digits to a byte. The expected text thus comes from code that shares nothing with
    // UmidText.
    const std::string hex = ReportShell("/usr/bin/python3 -c \"b=bytes((i*37+5)&255 for i in range(" + std::to_string(size) +
                                  ")).hex(); print(b[:24]+'-'+b[24:26]+'-'+b[26:32]+'-'+b[32:])\"");
    // An empty result means that Python did not run; the test stops here instead of blaming
    // UmidText.
    ASSERT_FALSE(hex.empty());
    EXPECT_EQ(U8(mr::UmidText(b, DWORD(size))), hex);
  }
  // One byte short of the basic UMID size gives no text at all.
  EXPECT_EQ(mr::UmidText(b, 31), u"");
}

// ---- metadata sections ---------------------------------------------------------------------------
constexpr DWORD Id4(const char (&s)[5]) {
  // The first character goes into the lowest byte, so "IART" becomes 0x54524149. Written by Put32
  // on a little-endian host, the characters come out in reading order.
  return DWORD(BYTE(s[0])) | DWORD(BYTE(s[1])) << 8 | DWORD(BYTE(s[2])) << 16 | DWORD(BYTE(s[3])) << 24;
}

// Builds a 12-byte list header with the count, then per item a 12-byte header and the text. The
// byte length includes the terminator: "Song" gives 4 * 2 + 2 = 10, matching what PutText appends.
Bytes Summary(const std::vector<std::pair<DWORD, std::u16string>>& items) {
  Bytes b;
  Put32(b, 12), Put32(b, 1), Put32(b, DWORD(items.size()));
  for (const auto& [id, text] : items) {
    Put32(b, 12), Put32(b, id), Put32(b, DWORD(text.size() * 2 + 2));
    PutText(b, text);
  }
  return b;
}
// A list header without items. It is enough where the report reads just the count: 3 prints as
// "Stretch list: 3", and 0 for the command markers prints as "no".
Bytes ListOf(DWORD count) {
  Bytes b;
  Put32(b, 12), Put32(b, 1), Put32(b, count);
  return b;
}

const GUID kUmid = {0x4C05A4B4, 0x4E50, 0x4E4E, {0x8F, 0x5A, 0x0D, 0x5F, 0x28, 0xEB, 0x9E, 0xDE}};
const GUID kSourceUmid = {0x1D83C637, 0x1C86, 0x4914, {0x90, 0x5F, 0x29, 0x6D, 0x08, 0x9E, 0xB5, 0x98}};
const GUID kRelatedFile = {0x24AB441A, 0xAD8A, 0x43A8, {0xAC, 0x5D, 0x0C, 0x38, 0xF8, 0x3C, 0xAF, 0x04}};
const GUID kMusic = {0x6D666D71, 0xACF2, 0x11D3, {0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A}};

// 72 is the size of the whole record: two words and 64 UMID bytes. Kind 1 is expected to print the
// first 32 bytes, kind 2 all 64. The bytes run from A0 to DF, so the text shows where it was cut.
Bytes UmidRecord(DWORD kind) {
  Bytes r;
  Put32(r, 72), Put32(r, kind);
  for (int i = 0; i < 64; ++i) r.push_back(BYTE(0xA0 + i));
  return r;
}

Bytes Picture(DWORD type, const std::u16string& mime, const std::u16string& desc, const Bytes& data) {
  // Empty texts are passed as null, so the second picture in RichMeta covers a blob without mime
  // type and description.
  QkPictureBlob* blob = QkPicture_CreateMeta(type, mime.empty() ? nullptr : mime.c_str(),
                                             desc.empty() ? nullptr : desc.c_str(), DWORD(data.size()), data.data());
  // The blob is one flat block and can be copied by its total size. The copy has to be made before
  // the block is freed below.
  Bytes b(reinterpret_cast<BYTE*>(blob), reinterpret_cast<BYTE*>(blob) + QkPicture_GetPictureTotalSize(blob));
  GlobalFree(GlobalHandle(blob));
  return b;
}

// Fills each metadata source that MetadataSections expects a line for. Adding or changing an entry
// here changes that test's golden text.
Meta* RichMeta() {
  auto* m = new Meta();
  // Mixes known, unknown and unwanted ids. XyZ1 has no title and appears as its bracketed code,
  // while the unprintable id is dropped. TAPE is left out too, because the tape name belongs to
  // the capture section, which takes it from summaryTexts.
  m->summary = Summary({{Id4("IART"), u"Ann Artist"},
                        {Id4("TAPE"), u"left out"},
                        {Id4("XyZ1"), u"custom"},
                        {0x01414141, u"not printable"},
                        {Id4("INAM"), u"Song"}});
  // A recording time that cannot be parsed is shown as it stands, and VMAJ and VMIN join to "2.5".
  // The statistics are split at spaces into three values; the fourth word is ignored.
  m->summaryTexts = {{Id4("TAPE"), u"Reel 7"}, {Id4("DTIM"), u"not a time"}, {Id4("VMAJ"), u"2"},
                     {Id4("VMIN"), u"5"},      {Id4("STAT"), u"100 3 4.5MB extra"}};
  m->loop = true;
  m->loopRecord.dwBeats = 4;
  m->stretchRecord = true;
  m->stretchList = ListOf(3);
  m->cues = ListOf(2);
  m->commands = ListOf(0);
  m->mediaManager = true;
  m->mediaInfo = {2, 0, 7};
  Bytes qmf;
  // The version word 0x00010203 prints as 1.2.3, and the last word is the number of data bytes
  // that follow. The first word, 20, equals these four words plus the 4 data bytes.
  Put32(qmf, 20), Put32(qmf, 0x00010203), Put32(qmf, 1), Put32(qmf, 4);
  qmf.insert(qmf.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                     0,    0,   0,   1,   0,    0,    0,    1,    8, 2, 0, 0,  0,   0,   0,   0};
  // Both pictures share one stream, so the second is found only by stepping over the first item's
  // header and data length.
  Bytes pictures = Item(QKMETATYPE_PICTURES, Picture(3, u"image/png", u"Cover", png));
  const Bytes second = Item(QKMETATYPE_PICTURES, Picture(25, u"", u"", {'x', 'y', 'z', 'w'}));
  pictures.insert(pictures.end(), second.begin(), second.end());
  // This type holds the 64 bytes directly, without the record header that UmidRecord adds, and its
  // stream count is the byte length.
  Bytes umidSource;
  for (int i = 0; i < 64; ++i) umidSource.push_back(BYTE(i));
  Bytes related;
  // The terminator counts in the stream's length: 9 characters * 2 + 2 = 20 bytes.
  PutText(related, u"take2.wav");
  // Beat markers and detected beats consist of a header alone, so their lines can only come from
  // the count: 5 is printed as a number, 0 as "no".
  m->streams = {MetaStream(QKMETATYPE_STRETCHINFO2, 1, Bytes(20, 1)),
                MetaStream(QKMETATYPE_BEATMARKERS, 5),
                MetaStream(QKMETATYPE_DETECTEDBEATS, 0),
                MetaStream(QKMETATYPE_PLAYLIST, 1, Bytes(24, 0)),
                MetaStream(kUmid, 1, UmidRecord(1)),
                MetaStream(kSourceUmid, 64, umidSource),
                MetaStream(kRelatedFile, DWORD(related.size()), related),
                MetaStream(kMusic, 1, Item(kMusic, qmf)),
                MetaStream(QKMETATYPE_PICTURES, 2, pictures)};
  return m;
}

TEST_F(MediaReport, MetadataSections) {
  File* f = NewFile();
  f->meta = RichMeta();
  const std::string r = Report(f);
  EXPECT_EQ(Between(r, "Summary", "Plug-In"),
            "Summary\n"
            "  Artist: Ann Artist\n"
            "  [XyZ1]: custom\n"
            "  Title: Song\n"
            "\n"
            "Capture\n"
            "  Tape Name: Reel 7\n"
            "  Recorded: not a time\n"
            "  Version: 2.5\n"
            "  Statistics\n"
            "    Captured frames: 100\n"
            "    Dropped frames: 3\n"
            "    Data rate: 4.5MB\n"
            "\n"
            "OBRI information\n"
            "  OBRI chunk: yes\n"
            "  Stretch chunk: yes\n"
            "  Stretch list: 3\n"
            "  Stretch info2: yes\n"
            "  Beat markers: 5\n"
            "  Detected beats: no\n"
            "\n"
            "Other metadata\n"
            "  Regions/markers: yes\n"
            "  Command markers: no\n"
            "  UMID: a0a1a2a3a4a5a6a7a8a9aaab-ac-adaeaf-b0b1b2b3b4b5b6b7b8b9babbbcbdbebf\n"
            "  Source UMID: 000102030405060708090a0b-0c-0d0e0f-"
            "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\n"
            "  Related file: take2.wav\n"
            "\n"
            "Media manager\n"
            "  Media tags: yes\n"
            "  Count: 7\n"
            "  Version: 2\n"
            "\n"
            "Quenlo Sensing\n"
            "  Version: 1.2.3\n"
            "  Size: 4\n"
            "\n"
            "Pictures\n"
            "  Count: 2\n"
            "\n"
            "  Type: 3 (front cover)\n"
            "  Mime type: image/png\n"
            "  Description: Cover\n"
            "  Size: 32\n"
            "  Format: PNG\n"
            "\n"
            "  Type: 25 (unknown)\n"
            "  Mime type: \n"
            "  Description: \n"
            "  Size: 4\n"
            "  Format: Unknown\n"
            "\n");
  // The debug report adds the playlist line and the music-feature bytes.
  const std::string d = Report(f, true);
  // The blank line after it fixes the playlist line as the last one of its section. This is a
  // second report from the same Meta, so it also depends on the stream walk being reset.
  EXPECT_NE(d.find("  Related file: take2.wav\n  Playlist: yes\n\n"), std::string::npos) << d;
  // The debug bytes are written with a space after each, the last one included.
  EXPECT_NE(d.find("  Size: 4\n  Data: de ad be ef \n"), std::string::npos) << d;
  // Checks the first report again: without the debug flag, neither the playlist nor any debug mark
  // may appear.
  EXPECT_EQ(r.find("Playlist"), std::string::npos);
  EXPECT_EQ(r.find("(debug)"), std::string::npos);
  f->Release();
}

// Damage in one section must not cost the others. The bad UMID record ends the walk for its own
// section, yet the pictures stream placed behind it is still reported.
TEST_F(MediaReport, BrokenStreamsEndTheirWalkOnly) {
  File* f = NewFile();
  f->meta = new Meta();
  Bytes badUmid = UmidRecord(2);
  // Changes the lowest byte of the size word on a little-endian host, so 72 becomes 70 while the
  // record keeps its real length.
  badUmid[0] = 70;  // a record size other than 72
  Bytes hugePicture = Item(QKMETATYPE_PICTURES, Bytes(24, 0));
  // Offset 24 is the data length in the item header. The claim is far larger than the stream, so a
  // reader that trusted it would allocate or read much too much.
  std::memcpy(hugePicture.data() + 24, "\xff\xff\xff\x7f", 4);  // an item claiming 2 GB
  f->meta->streams = {MetaStream(kUmid, 1, UmidRecord(2)), MetaStream(kUmid, 1, badUmid),
                      MetaStream(kRelatedFile, 10, {}),  // never reached
                      MetaStream(QKMETATYPE_PICTURES, 3, hugePicture)};
  const std::string r = Report(f);
  // An extended UMID (second word not 1) prints 64 bytes; the bad record ends the walk.
  EXPECT_NE(r.find("  UMID: a0a1a2a3a4a5a6a7a8a9aaab-ac-adaeaf-b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf\n\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("Related file"), std::string::npos);
  // The count of 3 comes from the stream header and is printed before any item is read. No picture
  // follows it, and the next section begins normally.
  EXPECT_NE(r.find("Pictures\n  Count: 3\n\nPlug-In"), std::string::npos) << r;
  // Without loop information, capture items or tags the sections say no or stay out.
  EXPECT_EQ(r.find("OBRI"), std::string::npos);
  EXPECT_EQ(r.find("Capture"), std::string::npos);
  EXPECT_NE(r.find("Media manager\n  Media tags: no\n\n"), std::string::npos);
  f->Release();
}

// Statistics are a part of the capture section and do not open it: with STAT as the sole text, no
// such line may appear.
TEST_F(MediaReport, StatisticsNeedACaptureLine) {
  File* f = NewFile();
  f->meta = new Meta();
  f->meta->summaryTexts = {{Id4("STAT"), u"1 2 3"}};
  EXPECT_EQ(Report(f).find("Statistics"), std::string::npos);
  f->Release();
}

// Broadcast-wave items as a reader hands them out (0 bext present, 1 version, 2-6 texts, 7 time
// reference, 15 coding history, 16 iXML present).
std::vector<Bytes> BwfItems(const std::u16string& history) {
  // Creates entries 0 to 80. Those not filled below are empty but exist, so GetItemStream succeeds
  // for them with a stream of length zero.
  std::vector<Bytes> items(81);
  Put32(items[0], 1);
  items[1] = {2, 0};
  // Stored without a terminator, so the length of the text has to be taken from the size of the
  // stream.
  PutText(items[2], u"Scene 4", false);
  PutText(items[3], u"Recorder", false);
  PutText(items[4], u"REF-1", false);
  PutText(items[5], u"2024-05-06", false);
  PutText(items[6], u"07:08:09", false);
  const ULONGLONG ref = 1234567890123ull;
  Put(items[7], &ref, 8);
  PutText(items[15], history, false);
  // A present item with the value zero means "no", and the expected section has no iXML line.
  Put32(items[16], 0);
  return items;
}

TEST_F(MediaReport, BroadcastWaveSection) {
  File* f = NewFile();
  f->meta = new Meta();
  // The history spans two lines: the second is expected on a line of its own, indented by four,
  // and the final line end must not produce an empty one.
  f->meta->bwfItems = BwfItems(u"A=PCM,F=48000,W=24\r\nA=PCM,F=44100,W=16\r\n");
  EXPECT_EQ(Report(f).find("BWF"), std::string::npos);  // only with the report flag
  const std::string r = Report(f, false, QKFILEPROP_REPORT_BWF);
  EXPECT_EQ(Between(r, "BWF information", "Plug-In"),
            "BWF information\n"
            "  BWF version: 2\n"
            "  Description: Scene 4\n"
            "  Originator: Recorder\n"
            "  Originator ref.: REF-1\n"
            "  Orig. date: 2024-05-06\n"
            "  Orig. time: 07:08:09\n"
            "  Time reference: 1234567890123\n"
            "  Coding history: A=PCM,F=48000,W=24\n"
            "    A=PCM,F=44100,W=16\n"
            "\n");
  f->Release();
}

// ---- General against the file system, and a real WAV file ----------------------------------------
class MediaReportFiles : public MediaReport {
 protected:
  void SetUp() override {
    // The base fixture comes first, since it creates the edit control and sets the locale;
    // TearDown goes in the opposite order.
    MediaReport::SetUp();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qkprops.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    MediaReport::TearDown();
  }
  // The long date and time of a POSIX time as `date` prints them in the user's zone.
  static std::string Stamp(const std::string& path, const char* statField) {
    // Asks for the time as seconds since the epoch, which date can turn into local time without
    // parsing a formatted text.
    std::string secs = ReportShell("stat -c " + std::string(statField) + " '" + path + "'");
    // Without a birth time the creation time is the last write.
    if (secs == "0" || secs == "-") secs = ReportShell("stat -c %Y '" + path + "'");
    // LC_ALL=C forces English day and month names, and the "-" flags drop leading zeros, to match
    // the report under the fixed locale.
    return ReportShell("LC_ALL=C date -d @" + secs + " '+%A, %B %-d, %Y, %-I:%M:%S %p'");
  }
  std::string dir_;
};

TEST_F(MediaReportFiles, GeneralFactsMatchStat) {
  const std::string file = dir_ + "/take.bin";
  // The temporary stream is closed at the end of this statement, so the 5000 bytes are on disk
  // before the size and times are read.
  std::ofstream(file) << std::string(5000, 'x');
  // Without any write permission the file is expected to show the attribute "Read-only".
  chmod(file.c_str(), 0444);
  tPQKFILEPROPINFO info = {};
  const std::u16string path = U16(file);
  // The record just points into `path`, which has to stay alive until the report is done. No
  // reader is set, so no "Streams" section is expected.
  info.pszPath = path.c_str();
  std::string r = Report(info);
  const std::string size = ReportShell("stat -c %s '" + file + "'");
  EXPECT_EQ(size, "5000");
  // 5000 / 1024 = 4.883, printed as 4.88 KB. The three times come from stat for the same file, so
  // the test does not depend on when it runs.
  EXPECT_EQ(r, "General\n"
               "  Name: take.bin\n"
               "  Folder: " + dir_ + "/\n"
               "  Size: 4.88 KB (5,000 bytes)\n"
               "  Created: " + Stamp(file, "%W") + "\n"
               "  Modified: " + Stamp(file, "%Y") + "\n"
               "  Accessed: " + Stamp(file, "%X") + "\n"
               "  Attributes: Read-only\n"
               "\n"
               "Plug-In\n"
               "  Name: Error\n"
               "  Folder: \n"
               "\n")
      << r;
  // A folder: created, no size, no modified or accessed line, "Subdirectory".
  const std::u16string folder = U16(dir_);
  info.pszPath = folder.c_str();
  r = Report(info);
  // The attributes follow directly on the creation line, which rules out anything in between; the
  // checks below cover the rest of the report.
  EXPECT_NE(r.find("  Created: " + Stamp(dir_, "%W") + "\n  Attributes: Subdirectory\n\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("Modified"), std::string::npos);
  EXPECT_EQ(r.find("Size"), std::string::npos);
}

// A WAV file made by Python's wave module, opened by the test file-format plug-in's reader.
TEST_F(MediaReportFiles, WavFileReadByThePlugin) {
  const std::string wav = dir_ + "/tone.wav";
  // One second of silence: 44100 frames of 2 channels * 2 bytes are 176400 bytes, and with the
  // 44-byte header the file has 176444.
  ReportShell("/usr/bin/python3 -c \"import wave; w=wave.open('" + wav +
        "','wb'); w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100); w.writeframes(bytes(44100*4)); w.close()\"");
  HMODULE module = LoadLibraryW(qktest::FromNativePath(QK_FIOPLUGIN_PATH).c_str());
  ASSERT_NE(module, nullptr);
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
  IClassFactory* factory = nullptr;
  // Takes the route of a COM class: the module's entry point gives a factory, the factory the
  // reader class, and that class opens the file. The asserts stop the test at the first step that
  // fails, as the next one uses its pointer.
  ASSERT_EQ(get(CLSID_QkTestFioReader, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IQkReadFileClass* reader = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, qk_iid<IQkReadFileClass>(), reinterpret_cast<void**>(&reader)), S_OK);
  factory->Release();
  const std::u16string path = qktest::FromNativePath(wav);
  IQkReadFile* file = nullptr;
  // Passes no open handle, so the plug-in has the path alone to go by.
  ASSERT_EQ(reader->OpenFile(&file, INVALID_HANDLE_VALUE, GetCurrentProcessId(), path.c_str(), FALSE), S_OK);
  // The file is used after this and the report still prints the plug-in's name, so the file must
  // not depend on the reference dropped here.
  reader->Release();
  tPQKFILEPROPINFO info = {};
  info.pszPath = path.c_str();
  info.pReadFile = file;
  const std::string r = Report(info);
  // The object's code lives in the module, so it has to be released before FreeLibrary below.
  file->Release();
  EXPECT_EQ(ReportShell("stat -c %s '" + wav + "'"), "176444");
  const std::string folder = U8(qktest::FromNativePath(dir_)) + "\\";
  // 176444 / 1024 = 172.309, printed as 172.31 KB.
  EXPECT_NE(r.find("  Name: tone.wav\n  Folder: " + folder + "\n  Size: 172.31 KB (176,444 bytes)\n"), std::string::npos) << r;
  // 44100 samples at 44100 Hz give 1 s. The format text is empty here but keeps its separator,
  // hence the two commas.
  EXPECT_NE(r.find("  Attributes: Normal\n\nStreams\n  Audio: 00:00:01.000, , PCM\n\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\nPlug-In\n  Name: QK Test File Plug-In\n  Folder: \n  Format: QK Test File Plug-In\n\n"),
            std::string::npos)
      << r;
  FreeLibrary(module);
}

}  // namespace
