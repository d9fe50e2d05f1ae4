// Render templates: the record (make, assign, values, CRC-32 and content GUID against zlib and
// md5sum), template files (raw checks, version-1 uplift, last-used files), the list stream, the
// template caches over a manager with a fake renderer, and the description texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/qkformat.h"
#include "base/qklocale.h"
#include "base/qkpath.h"
#include "base/qkwin32err.h"
#include "fakerenderer.h"
#include "fio_tempdir.h"
#include "shared/filemng/qkfiotemplcache.h"
#include "shared/filemng/qkfiotemplfile.h"
#include "shared/filemng/qkfiotexts.h"

namespace {

using T = tagQKTEMPLATExV2;
// The two identifiers differ only in their last byte, so a lookup that compared less than the
// whole GUID would confuse renderer A with renderer B. A's text form is also expected inside a
// folder path further down.
const GUID kRendererA = {0x6A1D0C55, 0x3E2B, 0x4E61, {0x9C, 0x0A, 0x6B, 0x7C, 0x51, 0xE0, 0xA1, 0x01}};
const GUID kRendererB = {0x6A1D0C55, 0x3E2B, 0x4E61, {0x9C, 0x0A, 0x6B, 0x7C, 0x51, 0xE0, 0xA1, 0x02}};

// Works per UTF-16 unit, not per character: a unit of 0x80 or above becomes '?', so a surrogate
// pair gives two of them. That is enough here, as the expected texts are plain ASCII.
std::string U8(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) o += c < 0x80 ? char(c) : '?';
  return o;
}
std::string Name(const T* t) {
  WCHAR n[261];
  qk::FioTemplateName(t, n, 261);
  return U8(n);
}

// A template with a stereo 48 kHz PCM section, `data` bytes of renderer data and two texts.
T* Make(const char16_t* name, const char16_t* notes = u"", DWORD data = 0, BYTE fill = 0x5A) {
  // The byte block is viewed as a record, so it needs the alignment of the record's 64-bit fields.
  // It serves only as the source that the new template is built from.
  alignas(8) BYTE basic[QKTEMPLATE_MINSIZE] = {};
  auto* b = reinterpret_cast<T*>(basic);
  _qkwaveformat wf{};
  wf.Init(48000, QKSAMPLETYPE_S16, 2, 0, 32);
  QkFio_InitBasicAudioTemplate(*b, &wf);
  // A null pointer makes QkFio_MakeTemplate allocate a new block. The caller owns the result and
  // gives it back with QkFio_ReleaseTemplate or hands it on to a cache.
  T* t = nullptr;
  EXPECT_EQ(QkFio_MakeTemplate(&t, QKTEMPLATE_VERSION2, b, QKTEMPLATE_AUDIO, data, name, notes), S_OK);
  // Gives the data block a known fill, so that tests can tell kept bytes from new ones. With data
  // 0 nothing is written.
  std::memset(t->Data(), fill, data);
  return t;
}
// Size counts the whole record, with the data block and texts, so two of these vectors compare
// equal only if everything in the records does.
std::vector<BYTE> Bytes(const T* t) {
  const BYTE* p = reinterpret_cast<const BYTE*>(t);
  return std::vector<BYTE>(p, p + t->Size);
}
std::string Hex(const BYTE* d, size_t n) {
  std::string s;
  // Two digits and the terminator that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, 3, "%02x", d[i]);
    s += b;
  }
  return s;
}

// An IStream over bytes.
IStream* StreamOf(const std::vector<BYTE>& bytes) {
  IStream* s = nullptr;
  // TRUE ties the memory to the stream: the last Release frees it. The caller has that Release to
  // do.
  CreateStreamOnHGlobal(nullptr, TRUE, &s);
  ULONG w = 0;
  if (!bytes.empty()) s->Write(bytes.data(), ULONG(bytes.size()), &w);
  LARGE_INTEGER zero{};
  // Writing left the position at the end; without this seek the first read would find nothing.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

// Appends the raw memory of a value in host byte order. The offsets and expected bytes in these
// tests therefore assume a little-endian machine.
void Put(std::vector<BYTE>& v, const void* p, size_t n) {
  const BYTE* b = static_cast<const BYTE*>(p);
  v.insert(v.end(), b, b + n);
}
void Put32(std::vector<BYTE>& v, DWORD x) { Put(v, &x, 4); }

// ---- the record --------------------------------------------------------------------------------

TEST(TemplateRecord, SizeRuleTextsAndMakeInPlace) {
  T* t = Make(u"Name", u"Notes", 5);
  // 5 data bytes take 8, as the block is padded to a multiple of four, and the texts are 4 + 5
  // characters with two terminators at two bytes each: 536 + 8 + 22 = 566.
  EXPECT_EQ(t->Size, 536u + 8u + 2u * (4 + 5 + 2));
  EXPECT_EQ(t->AudioSize, 200u);
  LPCWSTR name, notes;
  size_t n, m;
  qk::FioTemplateTexts(t, &name, &n, &notes, &m);
  EXPECT_EQ(U8(std::u16string(name, n)), "Name");
  EXPECT_EQ(U8(std::u16string(notes, m)), "Notes");
  // Same block when it has room: the data block stays, only the texts change.
  T* same = t;
  // notes points into the very block being rewritten. The shorter name moves the notes towards the
  // front, so the call has to cope with a source text that overlaps its destination.
  ASSERT_EQ(QkFio_MakeTemplate(&t, QKTEMPLATE_VERSION2, t, QKTEMPLATE_AUDIO, 0, u"Nm", notes), S_OK);
  EXPECT_EQ(t, same);
  EXPECT_EQ(Name(t), "Nm");
  // Fetched again because the texts have moved: the pointers from the first call no longer mark
  // the start of the notes.
  qk::FioTemplateTexts(t, &name, &n, &notes, &m);
  EXPECT_EQ(U8(std::u16string(notes, m)), "Notes");
  EXPECT_EQ(t->Data()[4], 0x5A);
  // Less room: a new block, the old one freed after the copy (ASan sees a use after free otherwise).
  t->Reserved16[6] = 7;  // kept with the record (the project page's quality)
  // The data argument adds to the block that is there: 5 old bytes plus 3 gives cbExtra 8. Byte 4
  // is the last old one and keeps its fill, byte 6 is new and must be zero.
  ASSERT_EQ(QkFio_MakeTemplate(&t, QKTEMPLATE_VERSION2, t, QKTEMPLATE_AUDIO, 3, u"A longer name", u""), S_OK);
  EXPECT_EQ(t->cbExtra, 8u);
  EXPECT_EQ(t->Data()[4], 0x5A);
  EXPECT_EQ(t->Data()[6], 0);
  EXPECT_EQ(t->Reserved16[6], 7);
  EXPECT_EQ(Name(t), "A longer name");
  // Generated description lines are not kept as notes.
  ASSERT_EQ(QkFio_MakeTemplate(&t, QKTEMPLATE_VERSION2, t, 0, 0, u"x",
                               u"  Audio: 1\r\nVideo: 2\r\nPixel Aspect Ratio: 1.000\r\nmine"),
            S_OK);
  // The three generated lines are dropped, the first one in spite of its two leading spaces, and
  // the text after them remains.
  qk::FioTemplateTexts(t, &name, &n, &notes, &m);
  EXPECT_EQ(U8(std::u16string(notes, m)), "mine");
  // The match is case-sensitive. With nothing to skip, the function returns the pointer it was
  // given, and this compares pointers, not texts.
  const char16_t* lower = u"audio: x";
  EXPECT_EQ(QkFio_SkipDescriptionInTemplateNotesText(lower), lower);
  QkFio_ReleaseTemplate(t);
}

TEST(TemplateRecord, SetTemplateCopiesComparesAndMoves) {
  T* a = nullptr;
  // Two null templates count as equal, which the call reports as 1.
  EXPECT_EQ(QkFio_SetTemplate(a, nullptr, QKTEMPLATE_SET_COMPARE), 1);
  T* src = Make(u"src");
  // Null against a template is a difference, so the result is 0, and the copy flag gives a a block
  // of its own, as the next line checks.
  EXPECT_EQ(QkFio_SetTemplate(a, src, QKTEMPLATE_SET_COMPARE | QKTEMPLATE_SET_COPY), 0);
  ASSERT_NE(a, src);
  EXPECT_EQ(QkFio_SetTemplate(a, src, QKTEMPLATE_SET_COMPARE), 1);  // equal bytes; without copy a takes src
  EXPECT_EQ(a, src);
  // a and src are the same block by now, so this call lets go of it and the test must not release
  // src as well.
  EXPECT_EQ(QkFio_SetTemplate(a, nullptr, QKTEMPLATE_SET_COPY), 0);
  EXPECT_EQ(a, nullptr);
}

TEST(TemplateRecord, InfoValuesAndBitRates) {
  alignas(8) BYTE block[QKTEMPLATE_MINSIZE] = {};
  // A record in a stack block: it is filled in place and must not go to QkFio_ReleaseTemplate.
  T& t = *reinterpret_cast<T*>(block);
  _qkwaveformat wf{};
  wf.Init(48000, QKSAMPLETYPE_S16, 6, 0, 32);
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = 1920;
  h.biHeight = 1080;
  h.biPlanes = 1;
  h.biBitCount = 32;
  ASSERT_EQ(QkFio_InitBasicTemplate(t, 1, &wf, 1, &h, 30.0, QKINTERLACE_PROGRESSIVE, 0, 0), S_OK);
  // The call passed 0 for the pixel aspect, and the record holds 1.0 instead, so later readers
  // find a usable ratio.
  EXPECT_EQ(t.VideoExtension.pixelAspect, 1.0);
  EXPECT_EQ(t.VideoExtension.dwValue1, 0xFFFFFFFFu);
  DWORD u32 = 0;
  LONGLONG i64 = 0;
  WORD u16 = 0;
  // The second argument selects sections by bit, 1 for audio and 2 for video, so 3 asks for both.
  EXPECT_EQ(QkFio_GetTemplateInfo(&t, 3, &u32, 4, QKFIO_TI_CHANNELMASK), S_OK);
  // Six channels set the six low bits: 0x3F.
  EXPECT_EQ(u32, 0x3Fu);
  EXPECT_EQ(QkFio_GetTemplateInfo(&t, 3, &i64, 8, QKFIO_TI_VIDEOBITRATE), S_OK);
  // The header has no image size, so the rate comes from the dimensions: 1920 * 4 bytes a row,
  // 1080 rows, 30 frames, 8 bits, which is 1,990,656,000 bits per second.
  EXPECT_EQ(i64, 1920LL * 4 * 1080 * 30 * 8);
  EXPECT_EQ(QkFio_GetTemplateInfo(&t, 3, &u16, 2, QKFIO_TI_CHANNELS), S_OK);
  EXPECT_EQ(u16, 6);
  // Sizes and ids: a u16 needs two bytes, an unknown id S_FALSE, 24 E_NOTIMPL, video not asked S_FALSE.
  BYTE one = 0;
  EXPECT_EQ(QkFio_GetTemplateInfo(&t, 3, &one, 1, QKFIO_TI_AUDIOTAG), QK_E_BUFFERTOOSMALL);
  // The video rate is a 64-bit value, so a four-byte buffer is refused even though this particular
  // number would fit in it.
  EXPECT_EQ(QkFio_GetTemplateInfo(&t, 3, &u32, 4, QKFIO_TI_VIDEOBITRATE), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(QkFio_GetTemplateInfo(&t, 3, &u32, 4, QKFIO_TEMPLATE_INFO(27)), S_FALSE);
  EXPECT_EQ(QkFio_GetTemplateInfo(&t, 3, &u32, 4, QKFIO_TEMPLATE_INFO(24)), E_NOTIMPL);
  EXPECT_EQ(QkFio_GetTemplateInfo(&t, 1, &u32, 4, QKFIO_TI_VIDEOCOMPRESSION), S_FALSE);
  EXPECT_EQ(QkFio_GetTemplateInfo(nullptr, 1, &u32, 4, QKFIO_TI_AUDIOSTREAMS), E_INVALIDARG);
  // A compressed VBR format gives 0 bits per second.
  wf.InitAsWfx(0x55, 44100, 0, 2, 0, 32);
  wf.nAvgBytesPerSec = 16000;
  QkFio_InitBasicTemplate(t, 1, &wf, 0, nullptr, 0, QKINTERLACE_PROGRESSIVE, 0, 0);
  EXPECT_EQ(QkFio_GetTemplateInfo(&t, 1, &u32, 4, QKFIO_TI_AUDIOBITRATE), S_OK);
  // The average of 16,000 bytes per second times 8. The same record gives 0 once the VBR flag is
  // set below.
  EXPECT_EQ(u32, 128000u);
  t.AudioFlags = QKTEMPLATE_AF_VBR;
  EXPECT_EQ(QkFio_GetTemplateInfo(&t, 1, &u32, 4, QKFIO_TI_AUDIOBITRATE), S_OK);
  EXPECT_EQ(u32, 0u);
  // No section selected gives E_NOTIMPL, while a missing result pointer is an argument error.
  EXPECT_EQ(QkFio_GetTemplateBitrate(&t, 0, &i64), E_NOTIMPL);
  EXPECT_EQ(QkFio_GetTemplateBitrate(&t, 1, nullptr), E_INVALIDARG);
  // Video and audio together; a stored video rate near the top of the range stops there.
  wf.Init(48000, QKSAMPLETYPE_S16, 2, 0, 32);
  ASSERT_EQ(QkFio_InitBasicTemplate(t, 1, &wf, 1, &h, 30.0, QKINTERLACE_PROGRESSIVE, 0, 0), S_OK);
  EXPECT_EQ(QkFio_GetTemplateBitrate(&t, 3, &i64), S_OK);
  // Audio adds 48,000 frames * 2 channels * 2 bytes * 8 = 1,536,000 bits per second to the video
  // rate.
  EXPECT_EQ(i64, 1920LL * 4 * 1080 * 30 * 8 + 48000 * 2 * 2 * 8);
  // Times 8 this still fits, ending 1,007 below the maximum. Adding the 1,536,000 audio bits would
  // overflow a signed 64-bit value, so the sum has to stop at the limit.
  t.VideoByteRate = (std::numeric_limits<LONGLONG>::max() - 1000) / 8;
  EXPECT_EQ(QkFio_GetTemplateBitrate(&t, 3, &i64), S_OK);
  EXPECT_EQ(i64, std::numeric_limits<LONGLONG>::max());
}

// CRC-32 as zlib computes it and the content GUID as md5sum gives it, over the same ranges.
TEST(TemplateRecord, CrcAndContentGuidMatchZlibAndMd5sum) {
  // Seven data bytes, so the padded block is longer than its contents: the hashes must take 7
  // bytes and leave the padding out.
  T* t = Make(u"Hash me", u"with notes", 7, 0xC3);
  for (BOOL texts : {FALSE, TRUE}) {
    // Bytes 56 to 527 are the audio and video sections. The first 56 bytes, with Size and Version,
    // are outside the hash, and so are the text length at 528 and the data length at 532.
    std::vector<BYTE> covered(reinterpret_cast<BYTE*>(t) + 56, reinterpret_cast<BYTE*>(t) + 528);
    Put(covered, t->Data(), 7);
    if (texts) {
      // The texts go in as UTF-16 without their terminators: 7 characters are 14 bytes, 10
      // characters are 20.
      Put(covered, u"Hash me", 14);
      Put(covered, u"with notes", 20);
    }
    EXPECT_EQ(QkFio_GetTemplateDataCRC32(t, texts), DWORD(crc32(0, covered.data(), uInt(covered.size()))));
    // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/qkfio_md5_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The prefix is 27 characters and its terminating zero, 28 bytes in all. Leaving out the zero
    // would change the whole digest.
    ASSERT_EQ(write(fd, "Zorora2007 V2 Template Data", 28), 28);
    ASSERT_EQ(write(fd, covered.data(), covered.size()), ssize_t(covered.size()));
    close(fd);
    // md5sum prints 32 hex digits before the file name, and only those are read. The 33rd element
    // of digest stays zero and ends the string.
    FILE* p = popen((std::string("md5sum ") + path).c_str(), "r");
    char digest[33] = {};
    ASSERT_EQ(fread(digest, 1, 32, p), 32u);
    pclose(p);
    unlink(path);
    BYTE d[16];
    for (int i = 0; i < 16; ++i) sscanf(digest + 2 * i, "%2hhx", &d[i]);
    // Turns the digest into a version 3 GUID, the name-based MD5 kind. Bytes 6 and 7 are Data3,
    // low byte first; its low 12 bits stay and the top four become 3. For example 0x34, 0xAB reads
    // as 0xAB34 and becomes 0x3B34.
    const WORD data3 = WORD((WORD(d[6] | d[7] << 8) % 4096) | 0x3000);
    d[6] = BYTE(data3);
    d[7] = BYTE(data3 >> 8);
    // Keeps the low six bits and sets the top two to binary 10, the standard GUID variant. Line by
    // line this matches the mask test on Data4[0] below.
    d[8] = BYTE(d[8] % 64 | 0x80);
    GUID g{};
    ASSERT_EQ(QkFio_InitGUIDFromTemplateMD5DataHash(&g, t, texts), S_OK);
    EXPECT_EQ(Hex(reinterpret_cast<BYTE*>(&g), 16), Hex(d, 16)) << "texts " << texts;
    EXPECT_EQ(g.Data3 >> 12, 3);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
  }
  QkFio_ReleaseTemplate(t);
  // Without texts the two forms agree.
  alignas(8) BYTE basic[QKTEMPLATE_MINSIZE] = {};
  // No name, notes or data: the covered range with texts is then the same as without them, so both
  // the GUID and the CRC must agree.
  auto* b = reinterpret_cast<T*>(basic);
  QkFio_InitBasicTemplate(*b, 0, nullptr, 0, nullptr, 0, QKINTERLACE_PROGRESSIVE, 0, 0);
  GUID g1{}, g2{};
  QkFio_InitGUIDFromTemplateMD5DataHash(&g1, b, FALSE);
  QkFio_InitGUIDFromTemplateMD5DataHash(&g2, b, TRUE);
  EXPECT_EQ(g1, g2);
  EXPECT_EQ(QkFio_GetTemplateDataCRC32(b, FALSE), QkFio_GetTemplateDataCRC32(b, TRUE));
}

// ---- files and streams -------------------------------------------------------------------------

class TemplateFiles : public FioTempDirTest {
 protected:
  // Writes the bytes to a file, then loads them through a handle. Both loading and closing happen
  // here, so a case only has to release the template it may get.
  HRESULT LoadRaw(const std::vector<BYTE>& bytes, T** out) {
    // Built from a range, so zero bytes in the record do not end the string early.
    Write("t.qkt2", std::string(bytes.begin(), bytes.end()));
    HANDLE f = CreateFileW(Path("t.qkt2").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const HRESULT hr = QkFio_LoadTemplateData(out, f);
    CloseHandle(f);
    return hr;
  }
};

TEST_F(TemplateFiles, RawChecks) {
  T* good = Make(u"ok", u"", 3);
  // The record is 548 bytes: 536, then 3 data bytes padded to 4, then "ok" with two terminators, 8
  // bytes. The offsets and values in the table rely on this size.
  const std::vector<BYTE> base = Bytes(good);
  QkFio_ReleaseTemplate(good);
  struct Case {
    const char* what;
    size_t at;  // offset of a u32 to set (SIZE_MAX: none)
    DWORD value;
    size_t cut;  // bytes to keep (0: all)
    HRESULT expected;
    size_t extra = 0;  // zero bytes added after the record
  };
  // The smallest record is 540 bytes, hence the cut at 539. A text length of 5 ends at 540 + 10 =
  // 550, beyond Size 548 but inside the 556-byte file, so it proves that Size is the bound. The
  // patch at 544 overwrites both text terminators with 'x'.
  const Case cases[] = {
      {"as written", SIZE_MAX, 0, 0, S_OK},
      {"539 bytes", SIZE_MAX, 0, 539, QK_E_BADFORMAT},
      {"audio size 100", 56, 100, 0, QK_E_BADFORMAT},
      {"video size 1", 256, 1, 0, QK_E_BADFORMAT},
      {"major 3", 4, 0x03000000, 0, S_OK},
      {"size above the file", 0, 0x10000, 0, QK_E_BADFORMAT},
      {"version 0", 4, 0x00FFFFFF, 0, QK_E_BADFORMAT},
      {"data block past the end", 532, 0x7FFFFFF0, 0, QK_E_BADFORMAT},
      {"texts past the end", 528, 0x40000000, 0, QK_E_BADFORMAT},
      {"texts past Size, inside the file", 528, 5, 0, QK_E_BADFORMAT, 8},
      {"texts without their terminator", 548 - 4, 0x00780078, 0, QK_E_BADFORMAT},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> b = base;
    if (c.at != SIZE_MAX) std::memcpy(b.data() + c.at, &c.value, 4);
    if (c.cut) b.resize(c.cut);
    // Comes after the cut, and resize fills with zeros. Size inside the record stays as it was, so
    // these bytes lie outside the record.
    b.resize(b.size() + c.extra);
    T* t = nullptr;
    EXPECT_EQ(LoadRaw(b, &t), c.expected) << c.what;
    EXPECT_EQ(t != nullptr, c.expected == S_OK) << c.what;
    QkFio_ReleaseTemplate(t);
  }
  T* t = nullptr;
  // An empty file is a format error like any other short one.
  EXPECT_EQ(LoadRaw({}, &t), QK_E_BADFORMAT);
}

// A version-1 stream: a 24-bit extensible PCM header, a compressed format with two extra bytes,
// three bytes of audio data, a 640 x 480 picture compressed as MJPG, two bytes of video data.
std::vector<BYTE> V1Stream(DWORD codecExtra = 2, bool cut = false) {
  std::vector<BYTE> v;
  Put32(v, 0);
  // Major version 1 with a low part of 5. The uplift changes only the major number, which is why
  // GoldenUplift expects 0x02000005.
  Put32(v, 0x01000005);
  // Version 1 stores name and notes as fixed fields of 260 characters, 520 bytes each, where the
  // newer record packs them to their real length.
  WCHAR name[260] = {u'O', u'l', u'd'}, notes[260] = {u'n'};
  Put(v, name, 520);
  Put(v, notes, 520);
  Put32(v, 1);
  // 24-bit stereo makes 6 bytes a frame and 288,000 bytes a second. cbSize says 22, but only the
  // 18-byte header goes into the stream, so a reader that trusted cbSize would run into the fields
  // that follow.
  WAVEFORMATEX pcm{WAVE_FORMAT_EXTENSIBLE, 2, 48000, 288000, 6, 24, 22};
  Put(v, &pcm, 18);
  Put32(v, 1);
  BYTE codec[18 + 2] = {};
  // codecExtra is what the header claims, while two extra bytes are all that follow it. The
  // default 2 is true; a caller passing 200 gets a format that claims more than is there.
  WAVEFORMATEX mp3{0x55, 2, 44100, 16000, 1, 0, WORD(codecExtra)};
  std::memcpy(codec, &mp3, 18);
  codec[18] = 0xAB;
  codec[19] = 0xCD;
  Put32(v, sizeof codec);
  Put(v, codec, sizeof codec);
  BYTE ext[64];
  // Values from 1 to 64, none of them zero or repeated, so a block copied from the wrong offset
  // shows in the comparison.
  for (int i = 0; i < 64; ++i) ext[i] = BYTE(i + 1);
  Put(v, ext, 32);
  Put32(v, 3);
  Put(v, "abc", 3);
  Put32(v, 1);
  BITMAPINFOHEADER h{40, 640, 480, 1, 32, 0, 640 * 480 * 4, 0, 0, 0, 0};
  Put32(v, 40);
  Put(v, &h, 40);
  Put32(v, 1);
  tQKVIDEOEXTENSION vx{};
  vx.dwSize = 64;
  vx.frameRate = 25.0;
  vx.pixelAspect = 1.0;
  Put(v, &vx, 64);
  BITMAPINFOHEADER c = h;
  c.biCompression = 0x47504A4D;  // "MJPG"
  c.biSizeImage = 100000;
  Put32(v, 40);
  Put(v, &c, 40);
  Put32(v, 7);
  // These 64 bytes and the word before them have no counterpart in GoldenUplift: the uplift leaves
  // them out.
  Put(v, ext, 64);
  Put32(v, 2);
  Put(v, "de", 2);
  // Removes the final byte of the video data, so its stored length of 2 is one more than the
  // stream holds.
  if (cut) v.resize(v.size() - 1);
  return v;
}

// The uplifted record as the format says it must be, built field by field.
std::vector<BYTE> GoldenUplift(const GUID& owner) {
  // 556 is 536, plus 5 data bytes padded to 8, plus 6 characters of text at two bytes each. The
  // zero fill matters, as every byte not set below, padding included, must come out as zero.
  std::vector<BYTE> g(556, 0);
  T* t = reinterpret_cast<T*>(g.data());
  t->Size = 556;
  t->Version = 0x02000005;
  // "Old" and "n", each with its terminator: 4 + 2 characters.
  t->TextChars = 6;
  // The audio bytes "abc" and the video bytes "de" become one data block, 3 + 2.
  t->cbExtra = 5;
  t->Owner = owner;
  t->AudioSize = t->VideoSize = 200;
  t->AudioStreams = t->VideoStreams = 1;
  // The extensible tag with its claimed 22 extra bytes comes out as plain PCM with none.
  WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 2, 48000, 288000, 6, 24, 0};
  t->AudioFmt()->Init(32, pcm);
  for (int i = 0; i < 32; ++i) t->AudioExtension.data[i] = BYTE(i + 1);
  BYTE codec[20] = {};
  WAVEFORMATEX mp3{0x55, 2, 44100, 16000, 1, 0, 2};
  std::memcpy(codec, &mp3, 18);
  codec[18] = 0xAB;
  codec[19] = 0xCD;
  t->AudioCodecFmt()->Init(96, *reinterpret_cast<WAVEFORMATEX*>(codec));
  t->VideoFormat = BITMAPINFOHEADER{40, 640, 480, 1, 32, 0, 640 * 480 * 4, 0, 0, 0, 0};
  t->VideoCodecFormat = t->VideoFormat;
  t->VideoCodecFormat.biCompression = 0x47504A4D;
  t->VideoCodecFormat.biSizeImage = 100000;
  t->VideoExtension.dwSize = 64;
  t->VideoExtension.frameRate = 25.0;
  t->VideoExtension.pixelAspect = 1.0;
  std::memcpy(t->Data(), "abcde", 5);
  const char16_t texts[6] = {u'O', u'l', u'd', 0, u'n', 0};
  // The texts start after the padded data block, at 536 + 8 = 544, not directly behind the fifth
  // data byte.
  std::memcpy(g.data() + 544, texts, 12);
  // Must follow all the assignments above, since the CRC covers these bytes. The range is the one
  // the hash test uses, with data and without texts.
  std::vector<BYTE> covered(g.begin() + 56, g.begin() + 528);
  Put(covered, "abcde", 5);
  // Only Data1 depends on the contents; the other parts of the GUID are the same for each uplifted
  // record with data.
  t->Guid = GUID{DWORD(crc32(0, covered.data(), uInt(covered.size()))), 0, 0x1010, {0x80, 0, 0, 0x11, 0, 0, 0, 0}};
  return g;
}

TEST_F(TemplateFiles, VersionOneUpliftedToGoldenBytes) {
  auto* r = new fiofake::Renderer({u"Test Renderer", kRendererA, 3, {}, E_NOTIMPL});
  const std::vector<BYTE> v1 = V1Stream();
  // A ".qkt" or a ".qkt2" file: the version word decides.
  for (const char* name : {"old.qkt", "old.qkt2"}) {
    Write(name, std::string(v1.begin(), v1.end()));
    T* t = nullptr;
    ASSERT_EQ(QkFio_LoadRawUserTemplate(r, Path(name).c_str(), &t), S_OK) << name;
    // Compared as hex, so a mismatch prints the bytes of both records and the differing offset can
    // be found.
    EXPECT_EQ(Hex(reinterpret_cast<BYTE*>(t), t->Size), Hex(GoldenUplift(kRendererA).data(), 556)) << name;
    EXPECT_TRUE(QkFio_IsUpliftedV1Template(t) == FALSE);  // the version keeps the old low bits
    EXPECT_EQ(r->lastMakeKind, 1u);
    QkFio_ReleaseTemplate(t);
  }
  // Version 0x01000000 exactly: recognised as uplifted; without a data block the GUID stays zero.
  std::vector<BYTE> exact = v1;
  DWORD version = 0x01000000;
  std::memcpy(exact.data() + 4, &version, 4);
  IStream* s = StreamOf(exact);
  T* t = nullptr;
  ASSERT_EQ(QkFio_LoadTemplateData(&t, s, QKTEMPLATE_VERSION2, r), S_OK);
  EXPECT_TRUE(QkFio_IsUpliftedV1Template(t));
  // The CRC without texts, so the name and notes do not influence the GUID of an uplifted
  // template.
  EXPECT_EQ(t->Guid.Data1, QkFio_GetTemplateDataCRC32(t, FALSE));
  QkFio_ReleaseTemplate(t);
  s->Release();
  // Damaged version-1 streams are refused, never read past their parts.
  struct Bad {
    const char* what;
    std::vector<BYTE> bytes;
    DWORD maxVersion;
    HRESULT expected;
  };
  std::vector<BYTE> bigCodec = V1Stream(200), zeroFormat = V1Stream(), hugeData = V1Stream();
  // The sum follows the order in which V1Stream writes its parts and gives 1141, the word that
  // holds the video header's length of 40. It must change together with V1Stream.
  const size_t videoAt = 8 + 1040 + 4 + 18 + 4 + 4 + 20 + 32 + 4 + 3 + 4;
  std::memset(zeroFormat.data() + videoAt, 0, 4);
  const DWORD huge = 0x7FFFFFFF;
  // The same sum stopped earlier, at 1130: the length word in front of "abc".
  std::memcpy(hugeData.data() + 8 + 1040 + 4 + 18 + 4 + 4 + 20 + 32, &huge, 4);
  // The last case has an intact stream. It fails because the caller's highest accepted version,
  // 0x00FFFFFF, is below the stream's 0x01000005.
  const Bad bad[] = {
      {"cut short", V1Stream(2, true), QKTEMPLATE_VERSION2, QK_E_BADFORMAT},
      {"codec format beyond its slot", bigCodec, QKTEMPLATE_VERSION2, QK_E_BADFORMAT},
      {"zero video header", zeroFormat, QKTEMPLATE_VERSION2, E_UNEXPECTED},
      {"data size beyond the limit", hugeData, QKTEMPLATE_VERSION2, QK_E_BADFORMAT},
      {"newer than asked", v1, 0x00FFFFFF, QK_E_BADFORMAT},
  };
  for (const Bad& b : bad) {
    IStream* bs = StreamOf(b.bytes);
    // Starts as a non-null value, so the check below proves that a failing load clears the pointer
    // and does not just leave it alone.
    T* bt = reinterpret_cast<T*>(1);
    EXPECT_EQ(QkFio_LoadTemplateData(&bt, bs, b.maxVersion, r), b.expected) << b.what;
    EXPECT_EQ(bt, nullptr) << b.what;
    bs->Release();
  }
  r->Release();
}

TEST_F(TemplateFiles, ListStreamReadSizesSeekAndRoundTrip) {
  alignas(8) BYTE a[QKTEMPLATE_MINSIZE] = {}, b[QKTEMPLATE_MINSIZE] = {};
  QkFio_InitBasicTemplate(*reinterpret_cast<T*>(a), 0, nullptr, 0, nullptr, 0, QKINTERLACE_PROGRESSIVE, 0, 0);
  QkFio_InitBasicTemplate(*reinterpret_cast<T*>(b), 0, nullptr, 0, nullptr, 0, QKINTERLACE_PROGRESSIVE, 0, 0);
  // The records are otherwise the same, so the Id shows whether the second one comes back in its
  // place.
  reinterpret_cast<T*>(b)->Id = 9;
  tQKLIST* list = nullptr;
  QkList_CreateExZ(&list, sizeof(void*), 4, 4, 0);
  // The list only points at the two stack blocks. That is why it ends with QkList_Destroy and not
  // with QkFio_ReleaseTemplateList, which would also release the items.
  void* items[2] = {a, b};
  QkList_InsertList(list, 0, items, 2);
  IStream* s = nullptr;
  ASSERT_EQ(QkFio_MakeTemplateListIStream(list, &s), S_OK);
  std::vector<BYTE> all(2000);
  ULONG got = 0;
  // Asking for more than is left fails, yet the available bytes are still delivered and counted:
  // 12 for the header and 2 * 540 for the records, 1092.
  EXPECT_EQ(s->Read(all.data(), 2000, &got), E_FAIL);
  EXPECT_EQ(got, 1092u);
  // The third word is the number of records, which the damaged copy below raises to 3.
  const DWORD head[3] = {12, 100, 2};
  EXPECT_EQ(std::memcmp(all.data(), head, 12), 0);
  EXPECT_EQ(std::memcmp(all.data() + 12 + 540, b, 540), 0);
  LARGE_INTEGER zero{};
  ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  // A read that ends exactly at the end succeeds. The next one has nothing to give and returns
  // E_INVALIDARG with a count of 0.
  EXPECT_EQ(s->Read(all.data(), 1092, &got), S_OK);
  EXPECT_EQ(s->Read(all.data(), 1, &got), E_INVALIDARG);
  EXPECT_EQ(got, 0u);
  // Byte by byte gives the same bytes; the read after the last byte copies nothing.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  std::vector<BYTE> single;
  BYTE one;
  while (s->Read(&one, 1, &got) == S_OK && got == 1) single.push_back(one);
  EXPECT_EQ(single, std::vector<BYTE>(all.begin(), all.begin() + 1092));
  // A seek to the start after a partial read starts with the header again.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  // 700 bytes end 148 bytes into the second record (12 + 540 + 148), so the seek has to reset a
  // position in the middle of an item.
  s->Read(all.data(), 700, &got);
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  DWORD again[3] = {};
  s->Read(again, 12, &got);
  EXPECT_EQ(std::memcmp(again, head, 12), 0);
  // The list comes back through the reader.
  tQKLIST* back = nullptr;
  QkList_CreateExZ(&back, sizeof(void*), 4, 4, 0);
  // No seek comes before this call. The stream stands just behind its header after the 12-byte
  // read, and the reader still has to deliver both records.
  EXPECT_EQ(QkFio_AddTemplatesToListFromIStream(back, s), S_OK);
  ASSERT_EQ(back->itemCount, 2);
  EXPECT_EQ(reinterpret_cast<T**>(back->items)[1]->Id, 9u);
  // Unlike the first list, this one owns templates that the reader allocated, so the items have to
  // be released with it.
  QkFio_ReleaseTemplateList(back);
  s->Release();
  QkList_Destroy(list);
  // A header that promises three records of which two follow; a record with a wild size.
  std::vector<BYTE> three(all.begin(), all.begin() + 1092);
  three[8] = 3;
  std::vector<BYTE> wild(all.begin(), all.begin() + 1092);
  const DWORD big = 0xFFFFFFF0;
  // Sets the Size of the second record, at 12 + 540, to a value close to the 32-bit limit, where
  // adding an offset to it could wrap around.
  std::memcpy(wild.data() + 12 + 540, &big, 4);
  for (const auto& bytes : {three, wild}) {
    IStream* in = StreamOf(bytes);
    tQKLIST* got2 = nullptr;
    QkList_CreateExZ(&got2, sizeof(void*), 4, 4, 0);
    EXPECT_EQ(QkFio_AddTemplatesToListFromIStream(got2, in), QK_E_BADFORMAT);
    // An error does not undo earlier work: records read before the damaged place stay in the list,
    // two in the first case and one in the second, and have to be released.
    EXPECT_EQ(got2->itemCount, bytes == three ? 2 : 1);
    QkFio_ReleaseTemplateList(got2);
    in->Release();
  }
}

// ---- with a manager: folders, last-used files, caches ----------------------------------------

class TemplateCaches : public FioTempDirTest {
 protected:
  void SetUp() override {
    FioTempDirTest::SetUp();
    oldConfig_ = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    // Comes before anything that resolves a template folder, so that user templates and last-used
    // files land in the temporary directory and not in the real configuration.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // The expected texts are English with comma separators, so the locale is fixed first and the
    // stored international settings are refilled after it.
    QkPlat_SetUserLocale(1033);
    QkPrintF_InitTokens();
    qk::RefillInternationals();
    // The application name becomes the first part of the last-used file names, as in "Host-test
    // renderer-x.qkt2".
    QkPrintF_AddToken(u"AppName", u"Host");
    // Discovery is off, so the manager knows just the two fake renderers handed to
    // BuildEnumerators.
    ASSERT_EQ(QKFileIO_CreateInstance(&manager_, QKFIO_CREATE_NODISCOVERY), S_OK);
    std::vector<std::vector<BYTE>> presets;
    for (const char16_t* name : {u"Preset One", u"Shared Name", u"Preset Three"}) {
      T* t = Make(name, u"", 2, 0x11);
      // Presets get the Ids 1, 2 and 3. User templates made by Make keep Id 0, and the filter in
      // the merged list test tells the two kinds apart by that.
      t->Id = DWORD(presets.size() + 1);
      // Stores a copy of the bytes, so the template itself can be released at once.
      presets.push_back(Bytes(t));
      QkFio_ReleaseTemplate(t);
    }
    a_ = new fiofake::Renderer({u"Test Renderer", kRendererA, QKFIO_RENDERS_AUDIO, presets, E_NOTIMPL});
    // Has no presets and no saved files, so asking for its templates gives the error for an empty
    // list.
    b_ = new fiofake::Renderer({u"Other", kRendererB, QKFIO_RENDERS_VIDEO, {}, E_NOTIMPL});
    a_->SetManager(manager_);
    b_->SetManager(manager_);
    ASSERT_EQ(manager_->BuildEnumerators(fiofake::MakeRendererList({a_, b_}, u"C:\\plugins\\testfio.dll"), 0, nullptr, 0),
              S_OK);
  }
  void TearDown() override {
    // The manager goes first, while the renderers it was given still hold the test's own
    // reference. The locale and the environment are put back before the base class finishes.
    manager_->Release();
    a_->Release();
    b_->Release();
    QkPrintF_FreeTokens();
    QkPlat_SetUserLocale(0);
    qk::RefillInternationals();
    setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    FioTempDirTest::TearDown();
  }
  // Saves a user template file of renderer A.
  void SaveUser(const char16_t* name, BYTE fill = 0x22) {
    WCHAR path[MAX_PATH];
    // TRUE creates the folder when it is missing. Success is tested as not negative because the
    // path of a file that does not exist yet is reported with S_FALSE.
    ASSERT_GE(QkFio_GetUserTemplatePath(a_, name, path, MAX_PATH, TRUE), 0);
    T* t = Make(name, u"", 2, fill);
    ASSERT_EQ(QkFio_WriteTemplateFile(path, t, TRUE), S_OK);
    QkFio_ReleaseTemplate(t);
  }
  // The folder name is the renderer's name in lower case.
  std::string UserFolder() { return dir_ + "/Tarvo/Render Templates/test renderer"; }
  // A null list gives an empty vector, so a failed lookup shows up as a difference and not as a
  // crash.
  static std::vector<std::string> Names(tQKLIST* list) {
    std::vector<std::string> n;
    for (INT i = 0; list && i < list->itemCount; ++i) n.push_back(Name(reinterpret_cast<T**>(list->items)[i]));
    return n;
  }
  IQkFileIOMgrForApp* manager_ = nullptr;
  fiofake::Renderer* a_ = nullptr;
  fiofake::Renderer* b_ = nullptr;
  std::string oldConfig_;
};

TEST_F(TemplateCaches, FoldersPathsAndLastUsedFiles) {
  WCHAR path[MAX_PATH];
  EXPECT_EQ(QkFio_GetUserTemplateFolder(a_, path, MAX_PATH), S_FALSE);  // not there yet
  // S_FALSE means the folder does not exist, but the path is filled in all the same, and the next
  // check reads it.
  EXPECT_EQ(QkFio_GetFileTemplateFolder(a_, path, MAX_PATH), S_FALSE);
  EXPECT_NE(U8(path).find("Quenlo\\File Templates\\testfio\\{6A1D0C55-3E2B-4E61-9C0A-6B7C51E0A101}\\"), std::string::npos)
      << U8(path);
  EXPECT_EQ(QkFio_GetUserTemplateFolder(a_, path, 20), QK_E_BUFFERTOOSMALL);
  // Characters that a file name cannot hold become underscores. S_FALSE stands for the missing
  // file, while the folder has been created by the TRUE argument.
  EXPECT_EQ(QkFio_GetUserTemplatePath(a_, u"My/Tmpl:1", path, MAX_PATH, TRUE), S_FALSE);
  EXPECT_EQ(U8(QkGetFileNamePtrW(path)), "My_Tmpl_1.qkt2");
  EXPECT_EQ(QkFio_GetUserTemplateFolder(a_, path, MAX_PATH), S_OK);  // made by the call above
  // The untitled name goes to the last-used file with an empty suffix.
  EXPECT_GE(QkFio_GetUserTemplatePath(a_, u"(untitled)", path, MAX_PATH, FALSE), 0);
  EXPECT_EQ(U8(QkGetFileNamePtrW(path)), "Host-test renderer.qkt2");

  T* t = Make(u"last", u"", 4);
  EXPECT_EQ(QkFio_SaveAppLastUsedTemplate(a_, t, u"-x", FALSE), S_OK);
  // FALSE forbids replacing a file, so the second save reports that it exists. TRUE below replaces
  // it.
  EXPECT_EQ(QkFio_SaveAppLastUsedTemplate(a_, t, u"-x", FALSE), QkErrorHandler_TranslateWin32Error(ERROR_FILE_EXISTS));
  // Changes the record between the saves, so the byte comparison after loading proves that the
  // second save really replaced the first.
  t->Id = 42;
  EXPECT_EQ(QkFio_SaveAppLastUsedTemplate(a_, t, u"-x", TRUE), S_OK);
  T* back = nullptr;
  ASSERT_EQ(QkFio_LoadAppLastUsedTemplate(a_, u"-x", &back), S_OK);
  EXPECT_EQ(Bytes(back), Bytes(t));
  QkFio_ReleaseTemplate(back);
  // A template the renderer calls invalid is refused.
  T* bad = Make(u"bad one");
  // Saving does not ask the renderer about the template; the refusal comes when it is loaded.
  EXPECT_EQ(QkFio_SaveAppLastUsedTemplate(a_, bad, u"-b", TRUE), S_OK);
  // back still has the address of the template released above. The failing load must set it to
  // null, or a later release would free the block twice.
  EXPECT_EQ(QkFio_LoadAppLastUsedTemplate(a_, u"-b", &back), QK_E_BADTEMPLATE);
  EXPECT_EQ(back, nullptr);
  QkFio_ReleaseTemplate(bad);
  // Nothing but the saved files in the folder: no temporary file is left behind.
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir_ + "/Tarvo/Render Templates/Last Used"))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Host-test renderer-b.qkt2", "Host-test renderer-x.qkt2"}));
  EXPECT_EQ(QkFio_DeleteAppLastUsedTemplate(a_, u"-x"), S_OK);
  // Deleting again finds nothing and says so, rather than reporting success.
  EXPECT_EQ(QkFio_DeleteAppLastUsedTemplate(a_, u"-x"), QK_E_NOTFOUND);
  QkFio_ReleaseTemplate(t);
}

// A failed save leaves the old file: the write goes beside it and is renamed over it. The file
// size limit makes the write fail (for every user, root included).
TEST_F(TemplateCaches, FailedSaveKeepsTheOldFile) {
  SaveUser(u"keep", 0x33);
  const std::string file = UserFolder() + "/keep.qkt2";
  auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string before = read();
  // 200 data bytes make this record 536 + 200 + 12 = 748 bytes, over the limit of 600 set below.
  // The file already saved is 552 bytes.
  T* t = Make(u"keep", u"", 200, 0x44);
  WCHAR path[MAX_PATH];
  QkFio_GetUserTemplatePath(a_, u"keep", path, MAX_PATH, FALSE);
  struct rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so an ordinary user can raise the soft
  // one again afterwards.
  small.rlim_cur = 600;
  // Exceeding the file size limit raises this signal, whose default action ends the process.
  // Ignored, it lets the write return an error that the code under test can handle.
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  const HRESULT hr = QkFio_WriteTemplateFile(path, t, TRUE);
  // Put back before any check runs, as the limit applies to every file the process writes, the
  // test's own output included.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(read(), before);
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(UserFolder())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left
  QkFio_ReleaseTemplate(t);
}

TEST_F(TemplateCaches, MergedListHidesByNameInOrder) {
  SaveUser(u"Shared Name");  // hidden by the preset of the same name
  SaveUser(u"User Only");
  {
    // Never listed: a file named "(Untitled)", whatever it holds; a file that is no template.
    T* t = Make(u"Listed?");
    WCHAR path[MAX_PATH];
    QkFio_GetUserTemplateFolder(a_, path, MAX_PATH);
    ASSERT_EQ(QkFio_WriteTemplateFile((std::u16string(path) + u"(Untitled).qkt2").c_str(), t, TRUE), S_OK);
    QkFio_ReleaseTemplate(t);
    std::ofstream(UserFolder() + "/junk.qkt2") << "not a template";
  }
  CQkPrivateTemplateCache* cache = nullptr;
  ASSERT_EQ(QkFio_CreatePrivateTemplateCache(a_, &cache), S_OK);
  T* priv = Make(u"user only");  // a private template hides the user one (names ignore case)
  // The cache takes the template over, so there is no release for priv in this test. current is
  // different: it was set with the copy flag and is released below.
  ASSERT_EQ(cache->AddPrivateTemplate(priv, FALSE), S_OK);
  T* current = Make(u"Preset Three");
  // No merged list exists yet, so the current template has no index. After BuildList it is 0.
  EXPECT_EQ(cache->SetCurrentTemplate(current, QKTEMPLATE_SET_COPY), -1);
  ASSERT_EQ(cache->BuildList(0), S_OK);
  // The order is current template, private templates, presets, user files, and the first holder of
  // a name wins. "Preset Three" is therefore not listed a second time among the presets, and
  // neither user file appears.
  EXPECT_EQ(Names(cache->GetList()),
            (std::vector<std::string>{"Preset Three", "user only", "Preset One", "Shared Name"}));
  EXPECT_EQ(reinterpret_cast<T**>(cache->GetList()->items)[3]->Id, 2u);  // the preset, not the file
  EXPECT_EQ(cache->GetCurrentTemplateIndex(), 0);
  DWORD where = 0;
  INT index = 0;
  WCHAR path[MAX_PATH];
  // The search goes to the sources and not just to the merged list, so it finds the file's
  // template although a private one hides it.
  T* found = cache->FindTemplateByName(u"User Only", TRUE, 16, 19, &where, &index, path, MAX_PATH);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(where, 2u);  // a ".qkt2" folder
  EXPECT_EQ(index, -1);  // hidden from the merged list
  EXPECT_EQ(U8(QkGetFileNamePtrW(path)), "User Only.qkt2");
  QkFio_ReleaseTemplate(current);
  delete cache;

  // With the default template: first, in place of the first preset.
  tQKLIST* list = nullptr;
  ASSERT_EQ(QkFio_GetFilteredTemplateList(manager_, a_, &list, 0, nullptr, nullptr, TRUE), S_OK);
  // "Preset One" gives way to the default template. "User Only" is visible again because the
  // private template that hid it went with the deleted cache.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Default Template", "Shared Name", "Preset Three", "User Only"}));
  const T* d = reinterpret_cast<T**>(list->items)[0];
  // 536 bytes plus 16 characters of name and two terminators: 36 bytes of text, no data.
  EXPECT_EQ(d->Size, 572u);
  // Renderer A was registered for audio only, and the default template follows that.
  EXPECT_EQ(d->AudioStreams, 1u);
  EXPECT_EQ(d->VideoStreams, 0u);
  EXPECT_EQ(d->Guid.Data1, 0xFFFFFFFFu);
  QkFio_ReleaseTemplateList(list);
  // A filter and a list that allocates its items.
  auto onlyPresets = [](const T* t, void*) { return t->Id != 0; };
  ASSERT_EQ(QkFio_GetFilteredTemplateList(manager_, a_, &list, QKLIST_HEAPITEMS, onlyPresets, nullptr, FALSE), S_OK);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Preset One", "Shared Name", "Preset Three"}));
  QkFio_ReleaseTemplateList(list);

  EXPECT_EQ(QkFio_GetTemplateList(b_, &list), QK_E_NOTEMPLATE);
  // list held the address of the list released above, so this also shows that a failing call
  // resets its result.
  EXPECT_EQ(list, nullptr);
  T* copy = QkFio_GetTemplateByName(a_, u"user ONLY");
  // The lookup ignores case, but the template keeps the spelling it was saved with. This variant
  // returns a copy, which is released below.
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Name(copy), "User Only");
  QkFio_ReleaseTemplate(copy);
  EXPECT_EQ(QkFio_GetTemplateByNameNoCopy(nullptr, u"x", &index), nullptr);
  // A missing list gives -2, distinct from the -1 for a template that is not in the merged list.
  EXPECT_EQ(index, -2);
  INT presetId = 0;
  T* presetLike = Make(u"Preset One", u"", 2, 0x11);
  // Same name, data size and fill as in SetUp, so setting the Id makes the record equal to the
  // first preset in every byte. One changed data byte then reduces the match to the name.
  presetLike->Id = 1;
  EXPECT_EQ(QkFio_IsTemplateAPreset(a_, presetLike, &presetId), QKTEMPLATE_PRESET_SAMEBYTES);
  EXPECT_EQ(presetId, 1);
  presetLike->Data()[0] = 0;
  EXPECT_EQ(QkFio_IsTemplateAPreset(a_, presetLike, &presetId), QKTEMPLATE_PRESET_SAMENAME);
  QkFio_ReleaseTemplate(presetLike);
}

TEST_F(TemplateCaches, FolderTimeAndRendererSwitch) {
  SaveUser(u"First");
  const std::string folder = UserFolder();
  // Sets the folder's time well into the past, so the file saved later changes it for certain,
  // even where file times have a coarse resolution.
  struct utimbuf past{time(nullptr) - 100, time(nullptr) - 100};
  utime(folder.c_str(), &past);
  CQkGlobalTemplateCache* g1 = nullptr;
  ASSERT_EQ(QkFio_GetGlobalTemplateCache(manager_, a_, &g1), S_OK);
  EXPECT_EQ(a_->presetCountCalls, 1);
  // Editing a file in place is not seen; a new file is.
  {
    std::fstream edit(folder + "/First.qkt2", std::ios::in | std::ios::out | std::ios::binary);
    // 536 is the offset of the first data byte. The cache must go on returning the old 0x22 there.
    edit.seekp(536);
    edit.put(char(0x77));
  }
  // Puts back the same folder time as before, which is what the cache goes by. With the time
  // unchanged, the next call has to return the same cache object.
  utime(folder.c_str(), &past);
  CQkGlobalTemplateCache* g2 = nullptr;
  QkFio_GetGlobalTemplateCache(manager_, a_, &g2);
  EXPECT_EQ(g2, g1);
  EXPECT_EQ(g2->FindTemplateByName(u"First", FALSE, 16, 19, nullptr, nullptr, 0)->Data()[0], 0x22);
  QkFio_ReleaseGlobalTemplateCache(g2);
  // g1 is still held here, so the cache sees the folder change while it has a reader.
  SaveUser(u"Second");
  QkFio_GetGlobalTemplateCache(manager_, a_, &g2);
  EXPECT_NE(g2->FindTemplateByName(u"Second", FALSE, 16, 19, nullptr, nullptr, 0), nullptr);
  QkFio_ReleaseGlobalTemplateCache(g2);
  QkFio_ReleaseGlobalTemplateCache(g1);
  // A, B, A: three caches; A's presets are asked again.
  QkFio_GetGlobalTemplateCache(manager_, b_, &g2);
  QkFio_ReleaseGlobalTemplateCache(g2);
  QkFio_GetGlobalTemplateCache(manager_, a_, &g2);
  // The count was 1 after the first cache and rises only to 2: the refresh for the new file reused
  // the presets, and the switch to B and back made the second request.
  EXPECT_EQ(a_->presetCountCalls, 2);
  QkFio_ReleaseGlobalTemplateCache(g2);
}

// Copy-on-write: a private cache that saves while another reads works on its own copy; a folder
// change seen by a third caller never frees what a reader's list points at.
TEST_F(TemplateCaches, CopyOnWriteWithTwoPrivateCaches) {
  SaveUser(u"Kept");
  CQkPrivateTemplateCache *p1 = nullptr, *p2 = nullptr;
  ASSERT_EQ(QkFio_CreatePrivateTemplateCache(a_, &p1), S_OK);
  ASSERT_EQ(QkFio_CreatePrivateTemplateCache(a_, &p2), S_OK);
  ASSERT_EQ(p1->BuildList(0), S_OK);
  ASSERT_EQ(p2->BuildList(0), S_OK);
  EXPECT_EQ(p1->Global(), p2->Global());
  // Both private caches share one global cache and each counts as a reader. That count is what
  // makes a save work on a copy.
  EXPECT_EQ(p1->Global()->Readers(), 2);
  WCHAR path[MAX_PATH];
  QkFio_GetUserTemplatePath(a_, u"Mine", path, MAX_PATH, TRUE);
  T* mine = Make(u"Mine");
  // A value that the call would not return itself, so the check on 4 proves that index was
  // written.
  INT index = -5;
  EXPECT_EQ(p1->SaveTemplate(mine, QKTEMPLATE_VERSION2, path, &index), 0);
  EXPECT_NE(p1->Global(), p2->Global());
  // Three presets and "Kept" take the places 0 to 3, so the new template goes to 4.
  EXPECT_EQ(index, 4);
  EXPECT_EQ(Names(p1->GetList()).back(), "Mine");
  EXPECT_EQ(Names(p2->GetList()), (std::vector<std::string>{"Preset One", "Shared Name", "Preset Three", "Kept"}));
  // A new file; another caller takes the manager's cache while p2 still reads the old one.
  SaveUser(u"Later");
  tQKLIST* list = nullptr;
  ASSERT_EQ(QkFio_GetTemplateList(a_, &list), S_OK);
  EXPECT_EQ(Names(list).size(), 5u);
  QkFio_ReleaseTemplateList(list);
  // p2 keeps its old view until it asks for a refresh. Its list points into the old cache, which
  // therefore has to outlive the newer one's creation.
  EXPECT_EQ(Names(p2->GetList()), (std::vector<std::string>{"Preset One", "Shared Name", "Preset Three", "Kept"}));
  ASSERT_EQ(p2->Refresh(a_, 0), S_OK);
  EXPECT_EQ(Names(p2->GetList()).size(), 5u);
  // Removing a template from the shared cache.
  T* kept = QkFio_GetTemplateByNameNoCopy(p2->GetList(), u"Kept", &index);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(p2->RemoveTemplate(kept));
  QkFio_ReleaseTemplate(kept);  // no longer held by any cache
  EXPECT_EQ(QkFio_GetTemplateByNameNoCopy(p2->GetList(), u"Kept", &index), nullptr);
  delete p1;
  // Release gives up what the cache holds but leaves the object itself, so the delete is still
  // needed. p1 shows that delete alone will do as well.
  p2->Release();
  delete p2;
}

// ---- description texts ---------------------------------------------------------------------------

class TemplateTexts : public ::testing::Test {
 protected:
  // These texts need the locale and the format tokens but no manager or folders. The order
  // matters: the international settings are refilled after the locale is set.
  void SetUp() override {
    QkPlat_SetUserLocale(1033);
    QkPrintF_InitTokens();
    qk::RefillInternationals();
  }
  void TearDown() override {
    QkPrintF_FreeTokens();
    QkPlat_SetUserLocale(0);
    qk::RefillInternationals();
  }
  // Expects S_OK for unknown codes too, because the video function builds a name from the code.
  // The audio function below returns S_FALSE in that case.
  static std::string Video(DWORD code, BOOL shortForm) {
    WCHAR b[64];
    EXPECT_EQ(QkVideo_GetCompressionTypeName(code, b, 64, shortForm), S_OK);
    return U8(b);
  }
};

TEST_F(TemplateTexts, NamesCodesAndBitRates) {
  EXPECT_EQ(Video(0x32315659, TRUE), "YUV");  // "YV12" through "I420"
  EXPECT_EQ(Video(0x33564D57, FALSE), "Windows Media Video 9");
  EXPECT_EQ(Video(0x33564D57, TRUE), "WMV");
  // The bytes are read lowest first, 0x33 0x32 0x31 0, which gives "321"; the zero byte is
  // dropped. The long form adds quotes and a word.
  EXPECT_EQ(Video(0x00313233, TRUE), "321");
  EXPECT_EQ(Video(0x00313233, FALSE), "'321' Compression");
  EXPECT_EQ(Video(0x34363248, FALSE), "'H264' Compression");
  EXPECT_EQ(Video(0, FALSE), "RGB (Uncompressed)");
  EXPECT_EQ(QkVideo_ConvertToCanonicalCompressionFormat(0x77617200), 0u);  // bytes 0 r a w
  EXPECT_EQ(QkAudio_ConvertToCanonicalWaveFormatTag(0x00FF), 0xA106u);
  WCHAR b[128];
  EXPECT_EQ(QkAudio_GetCompressionTypeName(0x0055, b, 128, FALSE), S_OK);
  EXPECT_EQ(U8(b), "MPEG Layer 3");
  EXPECT_EQ(QkAudio_GetCompressionTypeName(0x4143, b, 128, TRUE), S_OK);
  EXPECT_EQ(U8(b), "AAC");
  EXPECT_EQ(QkAudio_GetCompressionTypeName(0x1234, b, 128, FALSE), S_FALSE);
  EXPECT_EQ(U8(b), "'0x1234' Compression");
  // The speaker layout is named only when the channel mask is known. With mask 0 the text falls
  // back to the bare count.
  EXPECT_EQ(U8(QkAudio_GetChannelsText(6, 0x3F, b, 128)), "5.1");
  EXPECT_EQ(U8(QkAudio_GetChannelsText(6, 0, b, 128)), "6 Channel");
  EXPECT_EQ(U8(QkAudio_GetBitDepthText(QKSAMPLETYPE_F32, b, 128, FALSE)), "32 Bit");
  // TRUE asks for the precision: a 32-bit float has a 24-bit significand.
  EXPECT_EQ(U8(QkAudio_GetBitDepthText(QKSAMPLETYPE_F32, b, 128, TRUE)), "24 Bit");
  EXPECT_EQ(U8(QkAudio_GetSampleTypeText(QKSAMPLETYPE_F64, b, 128)), "64 Bit (IEEE Float)");
  EXPECT_EQ(U8(QkVideo_DebugPrintBiCompression(3, b, 128, TRUE)), "BI_BITFIELDS");
  EXPECT_EQ(U8(QkVideo_DebugPrintBiCompression(0x47504A4D, b, 128, TRUE)), "FCC('MJPG')");
  // A value outside the known types gives null, unless the second argument asks for a text in any
  // case.
  EXPECT_EQ(QkVideo_GetInterlaceTypeName(QKINTERLACETYPE(9), FALSE), nullptr);
  EXPECT_EQ(U8(QkVideo_GetInterlaceTypeName(QKINTERLACETYPE(9), TRUE)), "Undefined");
  // A unit is used from two of it upwards: 1,999 stays in bps, 2,000 becomes 2 Kbps, and 1,411,200
  // stays in Kbps because it is below 2 Mbps. That one also loses its fraction, while 2,500 keeps
  // it. The largest value divided by 10^12 is 9,223,372.
  const std::pair<LONGLONG, const char*> rates[] = {{1999, "1,999 bps"},   {2000, "2 Kbps"},
                                                     {2500, "2.5 Kbps"},    {192000, "192 Kbps"},
                                                     {1411200, "1,411 Kbps"}, {25000000, "25 Mbps"},
                                                     {std::numeric_limits<LONGLONG>::max(), "9,223,372 Tbps"}};
  for (const auto& [bits, text] : rates) {
    // The return value is the length of the text without its terminator.
    EXPECT_EQ(QkFio_FormatBitrateText(bits, b, 128), INT(strlen(text)));
    EXPECT_EQ(U8(b), text);
  }
  _qkwaveformat wf{};
  wf.Init(48000, QKSAMPLETYPE_S16, 2, 0, 32);
  EXPECT_EQ(QkAudio_GetFormatText(&wf, b, 128, 0x20), S_OK);
  EXPECT_EQ(U8(b), "48,000 Hz, 16 Bit, Stereo, PCM");
}

TEST_F(TemplateTexts, TemplateDescription) {
  alignas(8) BYTE block[QKTEMPLATE_MINSIZE] = {};
  T& t = *reinterpret_cast<T*>(block);
  _qkwaveformat wf{};
  wf.Init(48000, QKSAMPLETYPE_S16, 2, 0, 32);
  BITMAPINFOHEADER h{40, 1920, 1080, 1, 32, 0, 0, 0, 0, 0, 0};
  QkFio_InitBasicTemplate(t, 1, &wf, 1, &h, 29.97, QKINTERLACE_PROGRESSIVE, 1.0, 0);
  WCHAR b[512];
  // 0 selects no particular section and gives the full description. QKTEMPLATE_VIDEO further down
  // limits it to the video part.
  ASSERT_EQ(QkFio_MakeTemplateDescription(&t, 0, b, 512), S_OK);
  EXPECT_EQ(U8(b),
            "Audio: 48,000 Hz, 16 Bit, Stereo, PCM\r\nVideo: 29.970 fps, 1920x1080 Progressive\r\n"
            "Pixel Aspect Ratio: 1.000\r\n");
  // Cut to any buffer, never past it.
  for (DWORD size : {1u, 5u, 40u, 60u}) {
    // One element more than the function is told about, filled with a marker. If the marker
    // changes, the function wrote past its buffer.
    std::vector<WCHAR> small(size + 1, 0x7777);
    QkFio_MakeTemplateDescription(&t, 0, small.data(), size);
    EXPECT_EQ(small[size], 0x7777);
    // Strictly less, as the terminator has to fit too: size 1 leaves an empty text, size 5 leaves
    // four characters.
    EXPECT_LT(DWORD(lstrlenW(small.data())), size);
    EXPECT_EQ(U8(small.data()).substr(0, 4), U8(b).substr(0, std::min<size_t>(4, size - 1)));
  }
  // The project's rate and size, stream options and a codec.
  t.VideoExtension.frameRate = 0;
  // Zero rate and size mean that the project decides, and the text says so in place of numbers.
  // The unset interlace value and the zero aspect remove their parts of the text altogether.
  t.VideoFormat.biWidth = t.VideoFormat.biHeight = 0;
  t.VideoExtension.interlace = 0xFFFFFFFF;
  t.VideoExtension.pixelAspect = 0;
  t.StreamFlags = QKTEMPLATE_SF_NOINTERLEAVE | QKTEMPLATE_SF_MULTIFILE;
  ASSERT_EQ(QkFio_MakeTemplateDescription(&t, QKTEMPLATE_VIDEO, b, 512), S_OK);
  // Both stream flags are set, but only the multifile one shows up in the text.
  EXPECT_EQ(U8(b), "Video: Project Frame Rate, Project Frame Size\r\nMultifile\r\n");
  EXPECT_EQ(QkFio_MakeTemplateDescription(nullptr, 0, b, 512), E_INVALIDARG);
  // Even on a null template the buffer becomes an empty string, so a caller that ignores the error
  // does not show old text.
  EXPECT_EQ(b[0], 0);
}

// The audio line of a WAV file made by sox says what soxi says of it.
TEST_F(TemplateTexts, FormatTextAgreesWithSoxi) {
  // The comparison needs an outside program, so its absence skips the test instead of failing it.
  if (system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  char dir[] = "/tmp/qkfio_sox_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string wav = std::string(dir) + "/t.wav";
  // Generates a hundredth of a second of tone from no input file: 44,100 Hz, 24 bits, six
  // channels.
  ASSERT_EQ(system(("sox -n -r 44100 -b 24 -c 6 " + wav + " synth 0.01 sine 440 2>/dev/null").c_str()), 0);
  FILE* f = fopen(wav.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  BYTE head[128] = {};
  const size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  // The format data starts at byte 20 and takes 40 bytes in the extensible form, so 60 bytes have
  // to be there before it is read.
  ASSERT_GT(n, 60u);
  // The "fmt " chunk follows the RIFF header.
  ASSERT_EQ(std::memcmp(head + 12, "fmt ", 4), 0);
  _qkwaveformat wf{};
  // 12 bytes of RIFF header and 8 bytes of chunk name and length come before the format itself.
  wf.Init(32, *reinterpret_cast<const WAVEFORMATEX*>(head + 20));
  auto soxi = [&](const char* flag) {
    FILE* p = popen(("soxi " + std::string(flag) + " " + wav).c_str(), "r");
    char line[64] = {};
    fgets(line, sizeof line, p);
    pclose(p);
    return std::string(line, strcspn(line, "\n"));
  };
  WCHAR b[128];
  QkAudio_GetFormatText(&wf, b, 128, 0x2);
  std::string rate = soxi("-r");
  // soxi prints a bare number, so the separator is added to match: "44100" becomes "44,100". One
  // comma is enough for rates below a million.
  if (rate.size() > 3) rate.insert(rate.size() - 3, ",");
  const std::string expected = rate + " Hz, " + soxi("-b") + " Bit, ";
  // Compares only the start, up to the bit depth. The channel count is checked apart from the
  // text, since soxi gives a number and not a name.
  EXPECT_EQ(U8(b).substr(0, expected.size()), expected);
  EXPECT_EQ(std::to_string(wf.nChannels), soxi("-c"));
  std::filesystem::remove_all(dir);
}

}  // namespace
