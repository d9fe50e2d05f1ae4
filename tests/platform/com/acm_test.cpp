// Names of wave format tags and formats, and their system module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/qkwin.h"

namespace {

// Queries wave format tags by tag and by index, describes whole format records as text, and looks
// up the same entry points by name. TagQuery and Describe each zero a details record and fill in
// its size and tag, so a test that expects a refusal has to spoil only one thing. Format supplies
// the record header; formats with extra bytes get it copied to the front of a larger zeroed array.
// The tests share no state and can run in any order.
ACMFORMATTAGDETAILSW TagQuery(DWORD tag) {
  ACMFORMATTAGDETAILSW d;
  std::memset(&d, 0, sizeof d);
  d.cbStruct = sizeof d;
  d.dwFormatTag = tag;
  return d;
}

// The tag is passed apart from the record's own wFormatTag so that a test can make the two
// disagree. cbwfx is the size claimed to the call and is not checked here against the real buffer.
// On failure the text is emptied, so a description left by an earlier call cannot satisfy a later
// check.
MMRESULT Describe(const void* wfx, DWORD cbwfx, std::u16string& text, DWORD tag) {
  ACMFORMATDETAILSW d;
  std::memset(&d, 0, sizeof d);
  d.cbStruct = sizeof d;
  d.dwFormatTag = tag;
  // The details record takes a non-const pointer, hence the const_cast.
  d.pwfx = const_cast<LPWAVEFORMATEX>(static_cast<const WAVEFORMATEX*>(wfx));
  d.cbwfx = cbwfx;
  MMRESULT r = acmFormatDetailsW(nullptr, &d, ACM_FORMATDETAILSF_FORMAT);
  text = r == MMSYSERR_NOERROR ? std::u16string(d.szFormat) : std::u16string();
  return r;
}

// The arguments run bits, block, avg, while the structure stores avg, block, bits; the initialiser
// below reorders them. Numbers swapped in a call still compile.
WAVEFORMATEX Format(WORD tag, WORD ch, DWORD rate, WORD bits, WORD block, DWORD avg, WORD cbSize = 0) {
  WAVEFORMATEX w{tag, ch, rate, avg, block, bits, cbSize};
  return w;
}

TEST(AcmFormatTag, NamesOfTheWellKnownTags) {
  struct Case {
    DWORD tag;
    const char16_t* name;
    // Size in bytes of the format record for the tag. PCM needs only the 16 bytes before cbSize,
    // the plain formats need 18, and the others add their extra bytes, as in 18 + 12 = 30 for MPEG
    // Layer-3.
    DWORD size;
  } cases[] = {{WAVE_FORMAT_PCM, u"PCM", 16},          {WAVE_FORMAT_ADPCM, u"ADPCM", 50},
               {WAVE_FORMAT_IEEE_FLOAT, u"IEEE Float", 18}, {WAVE_FORMAT_ALAW, u"CCITT A-Law", 18},
               {WAVE_FORMAT_MULAW, u"CCITT u-Law", 18},     {WAVE_FORMAT_IMA_ADPCM, u"IMA ADPCM", 20},
               {WAVE_FORMAT_GSM610, u"GSM 6.10", 20},       {WAVE_FORMAT_MPEGLAYER3, u"MPEG Layer-3", 30}};
  for (const Case& c : cases) {
    ACMFORMATTAGDETAILSW d = TagQuery(c.tag);
    ASSERT_EQ(acmFormatTagDetailsW(nullptr, &d, ACM_FORMATTAGDETAILSF_FORMATTAG), MMSYSERR_NOERROR) << c.tag;
    EXPECT_EQ(std::u16string(d.szFormatTag), c.name);
    EXPECT_EQ(d.cbFormatSize, c.size);
    // The index it reports finds it again.
    ACMFORMATTAGDETAILSW byIndex = TagQuery(0);
    byIndex.dwFormatTagIndex = d.dwFormatTagIndex;
    ASSERT_EQ(acmFormatTagDetailsW(nullptr, &byIndex, ACM_FORMATTAGDETAILSF_INDEX), MMSYSERR_NOERROR);
    // The query went in with tag 0, so the right tag here must have been filled in by the lookup
    // by index.
    EXPECT_EQ(byIndex.dwFormatTag, c.tag);
  }
  // Tags of the library's own PCM variants and other unknown ones are not there.
  for (DWORD tag : {0xFE00u, 0xFE03u, 0xFFFEu, 0u}) {
    ACMFORMATTAGDETAILSW d = TagQuery(tag);
    EXPECT_EQ(acmFormatTagDetailsW(nullptr, &d, ACM_FORMATTAGDETAILSF_FORMATTAG), ACMERR_NOTPOSSIBLE) << tag;
  }
  ACMFORMATTAGDETAILSW d = TagQuery(1);
  // An index past the end is a bad parameter, whereas an unknown tag above is merely not possible;
  // callers can tell the two apart.
  d.dwFormatTagIndex = 1000;
  EXPECT_EQ(acmFormatTagDetailsW(nullptr, &d, ACM_FORMATTAGDETAILSF_INDEX), MMSYSERR_INVALPARAM);
  d = TagQuery(1);
  // Each query is rebuilt before it is spoiled, so the short size is the only fault in this call.
  d.cbStruct = sizeof d - 2;
  EXPECT_EQ(acmFormatTagDetailsW(nullptr, &d, ACM_FORMATTAGDETAILSF_FORMATTAG), MMSYSERR_INVALPARAM);
  d = TagQuery(1);
  // The flag value 1 is ACM_FORMATTAGDETAILSF_FORMATTAG, which leaves the non-null driver handle
  // as the only thing to refuse.
  EXPECT_EQ(acmFormatTagDetailsW(reinterpret_cast<HACMDRIVER>(8), &d, 1), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(acmFormatTagDetailsW(nullptr, &d, 0x100), MMSYSERR_INVALFLAG);
  EXPECT_EQ(acmFormatTagDetailsW(nullptr, nullptr, 1), MMSYSERR_INVALPARAM);
}

TEST(AcmFormat, DescriptionsOfFormats) {
  std::u16string text;
  // The fields must agree: 2 channels of 16 bits make a block of 4 bytes, and 44100 * 4 = 176400
  // bytes per second.
  WAVEFORMATEX pcm = Format(WAVE_FORMAT_PCM, 2, 44100, 16, 4, 176400);
  ASSERT_EQ(Describe(&pcm, 16, text, WAVE_FORMAT_PCM), MMSYSERR_NOERROR);  // a PCM record of 16 bytes
  EXPECT_EQ(text, u"44.100 kHz, 16 Bit, Stereo");
  WAVEFORMATEX flt = Format(WAVE_FORMAT_IEEE_FLOAT, 6, 48000, 32, 24, 48000 * 24);
  ASSERT_EQ(Describe(&flt, 18, text, WAVE_FORMAT_IEEE_FLOAT), MMSYSERR_NOERROR);
  // One and two channels are named Mono and Stereo; six are given as a number.
  EXPECT_EQ(text, u"48.000 kHz, 32 Bit, 6 Channels");
  // The array holds the 18-byte header plus the 2 extra bytes announced by cbSize. The extra bytes
  // stay zero, and the description does not depend on them.
  uint8_t ima[20] = {};
  WAVEFORMATEX imaHead = Format(WAVE_FORMAT_IMA_ADPCM, 1, 22050, 4, 512, 11100, 2);
  std::memcpy(ima, &imaHead, 18);
  ASSERT_EQ(Describe(ima, 20, text, WAVE_FORMAT_IMA_ADPCM), MMSYSERR_NOERROR);
  EXPECT_EQ(text, u"22.050 kHz, 4 Bit, Mono");
  uint8_t mp3[30] = {};
  // A compressed format has no sample size, so bits is 0 and the text shows the bit rate instead:
  // 16000 bytes per second * 8 = 128 kBit/s.
  WAVEFORMATEX mp3Head = Format(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 0, 1, 16000, 12);
  std::memcpy(mp3, &mp3Head, 18);
  ASSERT_EQ(Describe(mp3, 30, text, WAVE_FORMAT_MPEGLAYER3), MMSYSERR_NOERROR);
  EXPECT_EQ(text, u"44.100 kHz, 128 kBit/s, Stereo");

  // Records whose fields disagree cannot be described.
  WAVEFORMATEX bad[] = {
      Format(WAVE_FORMAT_PCM, 2, 48000, 24, 4, 48000 * 4),    // block size of 16-bit samples
      Format(WAVE_FORMAT_PCM, 2, 48000, 16, 4, 1000),         // byte rate
      Format(WAVE_FORMAT_PCM, 1, 48000, 12, 2, 96000),        // sample size
      Format(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 16, 2, 96000), // float of 16 bits
      Format(WAVE_FORMAT_PCM, 0, 48000, 16, 0, 0),            // no channels
  };
  // Passing each record's own tag keeps the tag check satisfied, so the refusal comes from the
  // fields. In the first record, 2 channels of 24 bits would need a block of 6 bytes, not 4.
  for (const WAVEFORMATEX& w : bad) EXPECT_EQ(Describe(&w, 18, text, w.wFormatTag), ACMERR_NOTPOSSIBLE);
  WAVEFORMATEX unknown = Format(0xFE03, 2, 48000, 16, 4, 192000);
  EXPECT_EQ(Describe(&unknown, 18, text, 0xFE03), ACMERR_NOTPOSSIBLE);
  EXPECT_EQ(Describe(&pcm, 16, text, WAVE_FORMAT_ADPCM), MMSYSERR_INVALPARAM);   // tag differs
  EXPECT_EQ(Describe(&pcm, 14, text, WAVE_FORMAT_PCM), MMSYSERR_INVALPARAM);     // record too short
  // cbSize is 2, so the record needs 18 + 2 = 20 bytes and 19 cut it short.
  EXPECT_EQ(Describe(ima, 19, text, WAVE_FORMAT_IMA_ADPCM), MMSYSERR_INVALPARAM);  // extra bytes missing
  EXPECT_EQ(Describe(nullptr, 18, text, WAVE_FORMAT_PCM), MMSYSERR_INVALPARAM);
}

TEST(AcmModule, EntryPointsAreReachableByName) {
  HMODULE m = LoadLibraryW(u"msacm32.dll");
  ASSERT_NE(m, nullptr);
  // The address found by name must be that of the linked function, so both ways of calling reach
  // the same code.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, "acmFormatTagDetailsW")),
            reinterpret_cast<void*>(&acmFormatTagDetailsW));
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, "acmFormatDetailsW")),
            reinterpret_cast<void*>(&acmFormatDetailsW));
  // A name the module does not offer gives null, which a caller has to test before calling through
  // the pointer.
  EXPECT_EQ(GetProcAddress(m, "acmStreamOpen"), nullptr);
  FreeLibrary(m);
}

}  // namespace
