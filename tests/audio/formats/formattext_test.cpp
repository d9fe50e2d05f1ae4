// Names of format tags, one-line format descriptions and speaker layout names.
#include <gtest/gtest.h>

#include <string>

#include "audio/formats/qkformattext.h"
#include "audio/formats/qksampletype.h"
#include "base/qkformat.h"
#include "base/qklocale.h"

namespace {

// Narrows each UTF-16 unit to one char, so the result is faithful for ASCII only, which the
// expected texts here are. A WCHAR array passed in is read up to its first null, so the buffer
// must be terminated.
std::string U8(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Runs its tests under locale 1033 (US English), because expected texts such as "48,000 Hz" depend
// on that locale's digit grouping. In both SetUp and TearDown the locale is set before
// RefillInternationals is called; keep that order when adding setup steps.
class FormatText : public ::testing::Test {
 protected:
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
};

WAVEFORMATEX TextRecord(DWORD rate, QKSAMPLETYPE type, WORD channels) {
  WAVEFORMATEX w{};
  QkAudio_InitWfx(&w, rate, type, channels);
  return w;
}

// Hands bits to FillWfExt twice, so the records built here never have two differing bit sizes.
WAVEFORMATEXTENSIBLE Extensible(DWORD rate, WORD bits, WORD channels, DWORD mask, const GUID& sub) {
  WAVEFORMATEXTENSIBLE e{};
  _qkwaveformat::FillWfExt(&e, rate, bits, channels, bits, mask, sub);
  return e;
}

// Returns the code together with the text, so that a failure and the text it leaves behind can be
// compared in one step. The zeroed buffer keeps U8 within bounds even if nothing is written.
std::pair<HRESULT, std::string> Attribs(const WAVEFORMATEX* w) {
  WCHAR buf[128] = {};
  const HRESULT hr = QkAudio_GetAttribsText(w, buf, 128);
  return {hr, U8(buf)};
}

}  // namespace

TEST_F(FormatText, TagNames) {
  const struct {
    DWORD tag;
    HRESULT hr;
    const char* text;
  } cases[] = {
      {1, S_OK, "PCM"},
      {3, S_OK, "PCM (float)"},
      {0xFE00, S_OK, "PCM (unpacked)"},
      {0xFE01, S_OK, "PCM (signed)"},
      {0xFE02, S_OK, "PCM (big endian)"},
      {0x55, S_OK, "MPEG Layer-3"},  // named by the compression manager
      {0xFE03, E_FAIL, "Unknown"},
      {0x12345, E_FAIL, "Unknown"},
  };
  for (const auto& c : cases) {
    WCHAR buf[64] = {};
    EXPECT_EQ(QkAudio_GetTagText(c.tag, buf, 64), c.hr) << c.tag;
    EXPECT_EQ(U8(buf), c.text) << c.tag;
  }
  // Cut to the buffer; a null buffer or a size below 1 is left alone, the result still computed.
  WCHAR buf[8] = u"keep";
  // The size counts the terminator: 5 units leave room for 4 characters of "PCM (float)", which is
  // "PCM " with its trailing space.
  EXPECT_EQ(QkAudio_GetTagText(3, buf, 5), S_OK);
  EXPECT_EQ(U8(buf), "PCM ");
  std::u16string untouched = u"keep";
  EXPECT_EQ(QkAudio_GetTagText(0xFE03, untouched.data(), 0), E_FAIL);
  EXPECT_EQ(QkAudio_GetTagText(1, untouched.data(), -3), S_OK);
  EXPECT_EQ(untouched, u"keep");
  EXPECT_EQ(QkAudio_GetTagText(0xFE03, nullptr, 64), E_FAIL);
}

TEST_F(FormatText, AttributeLines) {
  const WAVEFORMATEX pcm = TextRecord(48000, QKSAMPLETYPE_S24, 2);
  EXPECT_EQ(Attribs(&pcm), std::make_pair(S_OK, std::string("48,000 Hz, 24 Bit, Stereo")));
  const WAVEFORMATEX mono = TextRecord(44100, QKSAMPLETYPE_F32, 1);
  EXPECT_EQ(Attribs(&mono).second, "44,100 Hz, 32 Bit (IEEE Float), Mono");
  const WAVEFORMATEX six = TextRecord(96000, QKSAMPLETYPE_S16, 6);  // not extensible: no layout name
  EXPECT_EQ(Attribs(&six).second, "96,000 Hz, 16 Bit, 6 Channel");

  // Mask 0x60F has six bits set, one for each of the six channels, with the surrounds at the side
  // positions.
  const WAVEFORMATEXTENSIBLE float51 = Extensible(48000, 32, 6, 0x60F, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  EXPECT_EQ(Attribs(&float51.Format).second, "48,000 Hz, 32 Bit (IEEE Float), 5.1");
  // The attribute line names 0x63F "7.1", whereas ChannelLayoutText, given the same mask and count
  // further down, answers "8 Channel".
  const WAVEFORMATEXTENSIBLE pcm71 = Extensible(48000, 24, 8, 0x63F, KSDATAFORMAT_SUBTYPE_PCM);
  EXPECT_EQ(Attribs(&pcm71.Format).second, "48,000 Hz, 24 Bit, 7.1");
  // 0x3F sets six bits for eight channels, so no layout fits and the text falls back to the count.
  const WAVEFORMATEXTENSIBLE eight = Extensible(48000, 24, 8, 0x3F, KSDATAFORMAT_SUBTYPE_PCM);
  EXPECT_EQ(Attribs(&eight.Format).second, "48,000 Hz, 24 Bit, 8 Channel");
  // Two channels keep the extensible tag, so the float line is not chosen.
  const WAVEFORMATEXTENSIBLE stereoFloat = Extensible(44100, 32, 2, 0x3, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  EXPECT_EQ(Attribs(&stereoFloat.Format).second, "44,100 Hz, 32 Bit, Stereo");

  // A PCM record whose block size disagrees counts as compressed; the manager can't describe it.
  WAVEFORMATEX odd = TextRecord(48000, QKSAMPLETYPE_S16, 2);
  // Two channels of 16 bits make a block of 4 bytes, so 6 contradicts the other fields.
  odd.nBlockAlign = 6;
  EXPECT_EQ(Attribs(&odd), std::make_pair(E_FAIL, std::string("Unknown")));

  // Cut to the buffer; nothing written without room; a null record is refused.
  WCHAR small[10];
  // "48,000 Hz" is 9 characters, which with the terminator exactly fills the 10 units. The array
  // starts uninitialised, so the terminator read by U8 has to come from the call.
  EXPECT_EQ(QkAudio_GetAttribsText(&pcm, small, 10), S_OK);
  EXPECT_EQ(U8(small), "48,000 Hz");
  std::u16string untouched = u"keep";
  EXPECT_EQ(QkAudio_GetAttribsText(&pcm, untouched.data(), 0), S_OK);
  EXPECT_EQ(QkAudio_GetAttribsText(&pcm, untouched.data(), -1), S_OK);
  // The failure is still reported when there is no room for the word "Unknown".
  EXPECT_EQ(QkAudio_GetAttribsText(&odd, untouched.data(), 0), E_FAIL);
  EXPECT_EQ(untouched, u"keep");
  EXPECT_EQ(QkAudio_GetAttribsText(&pcm, nullptr, 64), S_OK);
  EXPECT_EQ(QkAudio_GetAttribsText(static_cast<const WAVEFORMATEX*>(nullptr), small, 10), E_POINTER);
}

TEST_F(FormatText, DescriptorGoesThroughItsRecord) {
  _qkwaveformat wf{};
  wf.Init(48000, QKSAMPLETYPE_F32, 6, 0x60F, sizeof wf);
  WCHAR buf[64] = {};
  EXPECT_EQ(QkAudio_GetAttribsText(&wf, buf, 64u), S_OK);
  EXPECT_EQ(U8(buf), "48,000 Hz, 32 Bit (IEEE Float), 5.1");
  // The same buffer is used again for a shorter text, so the comparison also fails if the second
  // call leaves the tail of the first one unterminated.
  wf.Init(22050, QKSAMPLETYPE_S16, 2, 0, sizeof wf);
  EXPECT_EQ(QkAudio_GetAttribsText(&wf, buf, 64u), S_OK);
  EXPECT_EQ(U8(buf), "22,050 Hz, 16 Bit, Stereo");
}

// Needs no fixture, as these names contain no locale-dependent numbers. In the n/m names n counts
// front and m rear speakers, while the low-frequency bit 0x8 only adds the suffix: 0x1B is L, R,
// LFE and one rear speaker, hence "2/1 (L, R, Ls) + LFE". Mask 0 with one or two channels is named
// by the count alone.
TEST(ChannelLayouts, NamesByMaskAndCount) {
  const struct {
    DWORD mask, channels;
    const char* text;
  } cases[] = {
      {0, 1, "Mono"},   {0x3, 2, "Stereo"}, {0, 2, "Stereo"}, {0x60F, 6, "5.1"},
      {0xFF, 8, "7.1"}, {0x4, 1, "1/0 (C)"}, {0xC, 2, "1/0 (C) + LFE"}, {0xB, 3, "2/0 (L, R) + LFE"},
      {0x1B, 4, "2/1 (L, R, Ls) + LFE"},     {0x37, 5, "3/2 (L, C, R, Ls, Rs)"},
      {0x3F, 5, "5 Channel"},  // the mask of 5.1 with five channels matches nothing
      {0x63F, 8, "8 Channel"},
  };
  for (const auto& c : cases) {
    WCHAR buf[64] = {};
    qkaudio::ChannelLayoutText(c.mask, c.channels, buf, 64);
    EXPECT_EQ(U8(buf), c.text) << std::hex << c.mask << " " << c.channels;
  }
  WCHAR small[6];
  // Six units hold five characters and the terminator, so the name is cut right after the bracket.
  qkaudio::ChannelLayoutText(0x37, 5, small, 6);
  EXPECT_EQ(U8(small), "3/2 (");
}
