// Sample types from format records and back.
#include <gtest/gtest.h>

#include <map>

#include "audio/formats/qkwaveformat.h"

namespace {

// Builds a stereo 48000 Hz record with channel mask 3. Container size and valid bits are separate
// arguments because the pair decides the type: 32 bits with 24 valid is read as 48, 32 with 32
// valid as 19.
WAVEFORMATEXTENSIBLE Ext(WORD bits, WORD validBits, const GUID& sub) {
  WAVEFORMATEXTENSIBLE e;
  _qkwaveformat::FillWfExt(&e, 48000, bits, 2, validBits, 3, sub);
  return e;
}

}  // namespace

TEST(SampleType, FromTagAndBits) {
  // The full expectation for the grid below: a pair missing here must give 0, so support for a new
  // pair in the grid needs a row. Two sizes may share a type, as 20 and 24 bits of tag 1 both give
  // 18.
  const std::map<std::pair<DWORD, DWORD>, int> listed = {
      {{1, 8}, 16},       {{1, 16}, 17},      {{1, 20}, 18},      {{1, 24}, 18},      {{1, 32}, 19},
      {{3, 32}, 32},      {{3, 64}, 33},      {{0xFE00, 24}, 48}, {{0xFE00, 32}, 48}, {{0xFE01, 8}, 49},
      {{0xFE01, 16}, 17}, {{0xFE01, 20}, 18}, {{0xFE01, 24}, 18}, {{0xFE01, 32}, 19}, {{0xFE02, 8}, 16},
      {{0xFE02, 16}, 64}, {{0xFE02, 24}, 65}, {{0xFE02, 32}, 66}, {{0xFE03, 16}, 128}, {{0xFE03, 24}, 129},
  };
  // The last tag and the last size end in the low 16 bits of valid values: 0x10001 ends in 1, and
  // 65544 is 65536 + 8. Both must give 0, so the lookup has to compare whole DWORDs.
  for (DWORD tag : {0u, 1u, 2u, 3u, 0xFE00u, 0xFE01u, 0xFE02u, 0xFE03u, 0xFE04u, 0xFFFEu, 0x10001u}) {
    for (DWORD bits : {0u, 4u, 8u, 12u, 16u, 20u, 24u, 32u, 48u, 64u, 65544u}) {
      const auto it = listed.find({tag, bits});
      EXPECT_EQ(QkAudio_GetSampleType2(tag, bits), it == listed.end() ? 0 : it->second) << tag << "/" << bits;
      WAVEFORMATEX w{};
      // The record's fields hold 16 bits, so 0x10001 becomes 1 here; the expected value is
      // therefore looked up with the same truncated numbers.
      w.wFormatTag = WORD(tag);
      w.wBitsPerSample = WORD(bits);
      // With this tag the type is read from the sub-format, which lies beyond the 18 bytes of w.
      if (tag != 0xFFFE) {
        EXPECT_EQ(QkAudio_GetSampleType(&w), QkAudio_GetSampleType2(WORD(tag), WORD(bits)));
      }
    }
  }
}

TEST(SampleType, TagBitsBytesAndRoundTrip) {
  struct Row {
    int type;
    WORD tag;
    DWORD bits, bytes;
  } rows[] = {{16, 1, 8, 1},       {17, 1, 16, 2},      {18, 1, 24, 3},      {19, 1, 32, 4},
              {32, 3, 32, 4},      {33, 3, 64, 8},      {48, 0xFE00, 32, 4}, {49, 0xFE01, 8, 1},
              {64, 0xFE02, 16, 2}, {65, 0xFE02, 24, 3}, {66, 0xFE02, 32, 4}, {0, 0, 0, 0},
              {128, 0, 0, 0},      {129, 0, 0, 0},      {20, 0, 0, 0},       {67, 0, 0, 0},
              {-1, 0, 0, 0}};
  for (const Row& r : rows) {
    const auto t = QKSAMPLETYPE(r.type);
    EXPECT_EQ(QkAudio_FormatTagFromSampleType(t), r.tag) << r.type;
    EXPECT_EQ(QkAudio_BitsFromSampleType(t), r.bits) << r.type;
    EXPECT_EQ(QkAudio_BytesFromSampleType(t), r.bytes) << r.type;
    // Types 128 and 129 have no way back to a tag, so there is no pair to look up for them or for
    // the unknown codes.
    if (r.tag) {
      EXPECT_EQ(QkAudio_GetSampleType2(r.tag, r.bits), r.type) << "round trip of " << r.type;
    }
  }
}

TEST(SampleType, ExtensibleRecords) {
  GUID changed = KSDATAFORMAT_SUBTYPE_PCM;
  // Data1 still holds the PCM tag, so a match on that field alone would wrongly give 17.
  changed.Data4[7] ^= 1;
  GUID highHalf = KSDATAFORMAT_SUBTYPE_PCM;
  // Data1 becomes 0x10001, which would pass for tag 1 if cut to 16 bits.
  highHalf.Data1 |= 0x10000;
  struct Case {
    const char* what;
    WAVEFORMATEXTENSIBLE e;
    int type;
  } cases[] = {
      {"PCM 32 bits with 24 valid", Ext(32, 24, KSDATAFORMAT_SUBTYPE_PCM), 48},
      {"PCM 32 bits with 32 valid", Ext(32, 32, KSDATAFORMAT_SUBTYPE_PCM), 19},
      {"PCM 32 bits with 20 valid", Ext(32, 20, KSDATAFORMAT_SUBTYPE_PCM), 19},
      {"PCM 24 bits", Ext(24, 24, KSDATAFORMAT_SUBTYPE_PCM), 18},
      {"float 64 bits", Ext(64, 64, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 33},
      {"float 16 bits", Ext(16, 16, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 0},
      {"big-endian private sub-format", Ext(24, 24, QkAudio_SubFormatOfTag(0xFE02)), 65},
      {"empty sub-format", Ext(16, 16, GUID_NULL), 0},
      {"template differs in its last bytes", Ext(16, 16, changed), 0},
      {"nonzero high half of the first field", Ext(16, 16, highHalf), 0},
  };
  for (Case& c : cases) {
    c.e.Format.cbSize = 0;  // not consulted
    EXPECT_EQ(QkAudio_GetSampleType(&c.e.Format), c.type) << c.what;
  }
}

TEST(SampleType, IsEqualFormat) {
  WAVEFORMATEX a, b;
  QkAudio_InitWfx(&a, 44100, QKSAMPLETYPE_S16, 2);
  b = a;
  b.nBlockAlign = 7;
  b.nAvgBytesPerSec = 1;
  b.cbSize = 5;
  EXPECT_TRUE(QkAudio_IsEqualFormat(&a, &b)) << "block align, rate of bytes and cbSize are not compared";
  for (int field = 0; field < 4; ++field) {
    b = a;
    if (field == 0) b.nChannels = 1;
    if (field == 1) b.nSamplesPerSec = 48000;
    // Tag 0xFE01 with 16 bits has the same sample type as tag 1, 17, yet the records must differ:
    // raw fields are compared, not types.
    if (field == 2) b.wFormatTag = 0xFE01;
    if (field == 3) b.wBitsPerSample = 24;
    EXPECT_FALSE(QkAudio_IsEqualFormat(&a, &b)) << field;
  }
  WAVEFORMATEXTENSIBLE e;
  QkAudio_CopyWfExt(&e, &a, QKWFCOPY_EXTENSIBLE);
  EXPECT_EQ(QkAudio_GetSampleType(&e.Format), QkAudio_GetSampleType(&a));
  EXPECT_FALSE(QkAudio_IsEqualFormat(&a, &e.Format)) << "tags 1 and 0xFFFE differ";
}
