// The broadcast-wave record: its empty state, the keyword, number and version rules of its
// values, the 999-item lists, the coding history, and the date, time and history-line rules of
// the bext chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "formats/riff/qkbext.h"
#include "formats/riff/qkbwf.h"
#include "formats/riff/qkixml.h"

namespace {

// A null pointer turns into the visible text "<null>", because constructing a std::u16string from
// null is undefined; an unset string then shows up as an ordinary mismatch.
std::u16string BwfStr(LPCWSTR t) { return t ? std::u16string(t) : std::u16string(u"<null>"); }

// Gives each test its own record. r_ has no initializer, so Init comes before Reset and before any
// other access. A failed ASSERT in SetUp skips the test body, but gtest still runs TearDown, so
// Free is called either way.
class BwfRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QkBwfChunk_Init(&r_), S_OK);
    ASSERT_EQ(QkBwfChunk_Reset(&r_), S_OK);
  }
  void TearDown() override { QkBwfChunk_Free(&r_); }
  _tagQKBWF_Chunk r_;
};

TEST_F(BwfRecord, EmptyAfterInitAndReset) {
  EXPECT_EQ(r_.bextPresent.code, 0);
  EXPECT_EQ(BwfStr(r_.bextPresent.text), u"FALSE");
  EXPECT_EQ(r_.ixmlPresent.code, 0);
  EXPECT_EQ(BwfStr(r_.ixmlPresent.text), u"FALSE");
  // All five loudness fields of an empty record hold 0x7FFF, the largest SHORT, so comparing them
  // with 0 does not detect an empty record.
  for (SHORT v : {r_.loudnessValue, r_.loudnessRange, r_.maxTruePeakLevel, r_.maxMomentaryLoudness,
                  r_.maxShortTermLoudness})
    EXPECT_EQ(v, 0x7FFF);
  // lastUsed is an index, not a count, so the empty list is -1 and 0 would mean one item.
  EXPECT_EQ(r_.tracks.lastUsed, -1);
  EXPECT_EQ(r_.syncPoints.lastUsed, -1);
  EXPECT_EQ(r_.codingHistory, nullptr);
  EXPECT_EQ(QkBwfChunk_GetCodingHistoryLength(&r_), 0u);
  ASSERT_NE(r_.unknown, nullptr);
  EXPECT_EQ(r_.unknown->itemCount, 0);
  EXPECT_EQ(r_.bwfxml.lastItem, 79u);
  EXPECT_EQ(r_.speed.lastItem, 42u);
  EXPECT_EQ(r_.project.owner, &r_);
  EXPECT_EQ(*GetIxmlUnknownTagRoot(&r_), r_.unknown);

  // The bext getters refuse while no bext was read.
  WCHAR buf[8] = u"x";
  // The buffer starts as "x" so that the next check can show that a refused getter still leaves an
  // empty string behind.
  EXPECT_EQ(QkBwfChunk_GetDescription(&r_, buf, 8), E_FAIL);
  EXPECT_EQ(buf[0], 0);
  ULONGLONG tr = 0;
  EXPECT_EQ(QkBwfChunk_GetTimeReference(&r_, &tr), E_FAIL);
  EXPECT_EQ(QkBwfChunk_GetCodingHistory(&r_, buf, 8), E_FAIL);
  // With bext marked present, the same call changes from E_FAIL to S_FALSE: the chunk exists but
  // holds no history.
  r_.bextPresent.SetFromCode(1, TRUE);
  EXPECT_EQ(QkBwfChunk_GetCodingHistory(&r_, buf, 8), S_FALSE);
}

// Runs each word through the table of its kind. Case is ignored ("yes", "ndf"), and the whole word
// has to match: "A" gives 1 for a sync type, while "absolutely" gives -1. A word belongs to its
// kind only, so "TRUE" is unknown as a timecode flag.
TEST_F(BwfRecord, KeywordRules) {
  struct Case {
    DWORD kind;
    const char16_t* text;
    LONG code;
  } cases[] = {
      {IXMLFLAG_BOOL, u"yes", 1},           {IXMLFLAG_BOOL, u"Y", 1},
      {IXMLFLAG_BOOL, u"1", 1},             {IXMLFLAG_BOOL, u"true", 1},
      {IXMLFLAG_BOOL, u"no", 0},            {IXMLFLAG_BOOL, u"0", 0},
      {IXMLFLAG_BOOL, u"maybe", -1},        {IXMLFLAG_BOOL, u"", -1},
      {IXMLFLAG_TIMECODE, u"Non-Drop Frame", 0}, {IXMLFLAG_TIMECODE, u"ndf", 0},
      {IXMLFLAG_TIMECODE, u"DropFrame", 1}, {IXMLFLAG_TIMECODE, u"Drop Frame", 1},
      {IXMLFLAG_TIMECODE, u"TRUE", -1},     {IXMLFLAG_SYNCTYPE, u"rel", 0},
      {IXMLFLAG_SYNCTYPE, u"A", 1},         {IXMLFLAG_SYNCTYPE, u"absolutely", -1},
      {IXMLFLAG_TRACKFUNCTION, u"LFE-5.1", 24}, {IXMLFLAG_TRACKFUNCTION, u"m-mid_side", 0},
      {IXMLFLAG_TRACKFUNCTION, u"VIDEO", 46}, {IXMLFLAG_TRACKFUNCTION, u"Invalid IXML Value", -1},
      {IXMLFLAG_SYNCFUNCTION, u"GROUP_OFFSET", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    IxmlFlag f{};
    // The kind selects the word table, so it has to be set before SetFromText.
    f.kind = c.kind;
    f.code = -1;
    // An unknown word is not an error: the call returns S_OK and the code is -1.
    EXPECT_EQ(f.SetFromText(c.text, TRUE), S_OK);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(BwfStr(f.text), *c.text ? std::u16string(c.text) : u"<null>");  // the word is kept
    // f is a local outside the record, so TearDown does not release its text.
    f.FreeText();
  }
}

TEST_F(BwfRecord, FlagsFromCodes) {
  // A code without a row keeps the text and takes its code from it.
  ASSERT_EQ(r_.circled.SetFromText(u"yes", TRUE), S_OK);
  ASSERT_EQ(r_.circled.SetFromCode(7, TRUE), S_OK);
  EXPECT_EQ(r_.circled.code, 1);
  EXPECT_EQ(BwfStr(r_.circled.text), u"yes");
  // The output is the label that belongs to the code, not the stored word: "yes" is kept as text
  // but written as "TRUE".
  EXPECT_EQ(BwfStr(r_.circled.GetOutputText()), u"TRUE");
  // Flags other than the functions take the boolean label.
  ASSERT_EQ(r_.timecodeFlag.SetFromCode(1, TRUE), S_OK);
  // "TRUE" is no timecode keyword, so reading this text back would give -1. The code comes from
  // the argument, and the output label "DF" from the code.
  EXPECT_EQ(BwfStr(r_.timecodeFlag.text), u"TRUE");
  EXPECT_EQ(r_.timecodeFlag.code, 1);
  EXPECT_EQ(BwfStr(r_.timecodeFlag.GetOutputText()), u"DF");
  ASSERT_EQ(r_.timecodeFlag.SetFromCode(0, TRUE), S_OK);
  EXPECT_EQ(BwfStr(r_.timecodeFlag.GetOutputText()), u"NDF");
  // Without replace only the code changes.
  ASSERT_EQ(r_.noGood.SetFromCode(1, FALSE), S_OK);
  EXPECT_EQ(r_.noGood.code, 1);
  // The output depends on the text being there: code 1 with a null text still yields no output.
  EXPECT_EQ(r_.noGood.text, nullptr);
  EXPECT_EQ(r_.noGood.GetOutputText(), nullptr);  // no value, nothing written
}

TEST_F(BwfRecord, NumbersAndVersions) {
  struct V {
    const char16_t* text;
    DWORD major, minor;
    const char16_t* formatted;
  } versions[] = {{u"1.5", 1, 50, u"1.50"}, {u".52", 0, 52, u"0.52"}, {u"2", 2, 0, u"2.00"},
                  {u"1.30", 1, 30, u"1.30"}, {u"", 0, 0, u"0.00"}};
  for (const V& v : versions) {
    IxmlVersion x{};
    ASSERT_EQ(x.SetFromText(v.text, TRUE), S_OK);
    // The minor part counts hundredths, so "1.5" is 1 and 50, not 1 and 5. A missing part counts
    // as 0: ".52" gives 0 and 52, "2" gives 2 and 0.
    EXPECT_EQ(x.major, v.major);
    EXPECT_EQ(x.minor, v.minor);
    EXPECT_EQ(std::u16string(x.formatted), v.formatted);
    x.FreeText();
  }
  // Values with digit grouping read back, written plain.
  ASSERT_EQ(r_.syncPointCount.SetFromValue(48000, TRUE), S_OK);
  EXPECT_EQ(r_.syncPointCount.value, 48000);
  EXPECT_EQ(BwfStr(r_.syncPointCount.GetOutputText()), u"48000");
  ASSERT_EQ(r_.preRecordSampleCount.SetFromText(u"-123456789012", TRUE), S_OK);
  EXPECT_EQ(r_.preRecordSampleCount.value, -123456789012ll);
  // Halves: signed or unsigned text, the low 32 bits of the number.
  ASSERT_EQ(r_.timestamp.SetHighFromText(u"0", TRUE), S_OK);
  // -1294967296 + 2^32 = 3000000000, so the signed text must land in the low half as an unsigned
  // number, without borrowing from the high half.
  ASSERT_EQ(r_.timestamp.SetLowFromText(u"-1294967296", TRUE), S_OK);
  EXPECT_EQ(r_.timestamp.value, 3000000000ll);
  ASSERT_EQ(r_.timestamp.SetLowFromText(u"3000000001", TRUE), S_OK);
  EXPECT_EQ(r_.timestamp.value, 3000000001ll);
  // Setting one half keeps the other: 2 * 4294967296 + 3000000001 = 11589934593.
  ASSERT_EQ(r_.timestamp.SetHighFromText(u"2", TRUE), S_OK);
  EXPECT_EQ(r_.timestamp.value, (2ll << 32) + 3000000001ll);
}

TEST_F(BwfRecord, ClearItem) {
  ASSERT_EQ(r_.ixmlVersion.SetFromText(u"1.30", TRUE), S_OK);
  EXPECT_EQ(QkBwfChunk_ClearItem(&r_, 17), S_OK);
  // Clearing the version resets the output to 1.52, while the text that was read stays "1.30".
  EXPECT_EQ(BwfStr(r_.ixmlVersion.GetOutputText()), u"1.52");
  EXPECT_EQ(BwfStr(r_.ixmlVersion.text), u"1.30");
  // Swapping in a version without text sets up the case where there is nothing to write. Its owner
  // is filled in by hand, as it is for the values inside the record.
  IxmlVersion bare{};
  bare.owner = &r_;
  std::swap(bare, r_.ixmlVersion);
  EXPECT_EQ(QkBwfChunk_ClearItem(&r_, 17), S_OK);
  EXPECT_EQ(r_.ixmlVersion.GetOutputText(), nullptr);  // no text: still not written
  // The original goes back into the record before TearDown frees it; bare then holds the value
  // that was cleared and is released here.
  std::swap(bare, r_.ixmlVersion);
  bare.FreeText();

  r_.project.Set(u"P", TRUE);
  r_.circled.SetFromText(u"TRUE", TRUE);
  r_.trackCount.SetFromValue(5, TRUE);
  r_.ixmlPresent.SetFromCode(1, TRUE);
  for (DWORD item : {18u, 22u, 65u, 16u, 66u, 80u}) EXPECT_EQ(QkBwfChunk_ClearItem(&r_, item), S_OK);
  // Clearing removes the value but not the text, so HasValue and HasText differ from here on.
  EXPECT_FALSE(r_.project.HasValue());
  EXPECT_TRUE(r_.project.HasText());
  // A cleared keyword flag becomes -1, unknown, whereas the cleared presence flag below becomes 0,
  // FALSE.
  EXPECT_EQ(r_.circled.code, -1);
  EXPECT_EQ(r_.trackCount.value, 0);
  EXPECT_EQ(r_.ixmlPresent.code, 0);
  // 81 lies just above the last numbered row of the info table (80) and 3 lies below its first
  // (16).
  EXPECT_EQ(QkBwfChunk_ClearItem(&r_, 81), QK_E_NOTFOUND);
  EXPECT_EQ(QkBwfChunk_ClearItem(&r_, 3), QK_E_NOTFOUND);
}

TEST_F(BwfRecord, ListsHoldAtMost999) {
  for (int i = 0; i < 999; ++i) ASSERT_EQ(r_.tracks.Add(), S_OK) << i;
  EXPECT_EQ(r_.tracks.Add(), E_FAIL);
  EXPECT_EQ(r_.tracks.Count(), 999);
  // QKBWF_LAST_ITEM addresses the newest item, here index 998. It is not the same as -1, which is
  // refused below.
  EXPECT_EQ(r_.tracks.SetName(QKBWF_LAST_ITEM, u"last"), S_OK);
  EXPECT_EQ(BwfStr(r_.tracks.Get(998)->name.value), u"last");
  EXPECT_EQ(r_.tracks.SetName(999, u"x"), E_FAIL);
  EXPECT_EQ(r_.tracks.SetName(-1, u"x"), E_FAIL);
  EXPECT_EQ(r_.syncPoints.SetComment(QKBWF_LAST_ITEM, u"x"), E_FAIL);  // empty list
  QkBwfChunk_Reset(&r_);
  EXPECT_EQ(r_.tracks.Count(), 0);
  EXPECT_EQ(r_.tracks.Get(0), nullptr);
}

TEST_F(BwfRecord, CodingHistory) {
  ASSERT_EQ(QkBwfChunk_SetCodingHistory(&r_, u"A=PCM,F=48000"), S_OK);
  EXPECT_EQ(BwfStr(r_.codingHistory), u"A=PCM,F=48000\r\n");
  // The length counts the added line break and the terminator: 13 + 2 + 1 = 16. Without a history
  // it is 0, not 1.
  EXPECT_EQ(QkBwfChunk_GetCodingHistoryLength(&r_), 16u);
  EXPECT_TRUE(r_.flags & QKBWF_FLAG_CODINGHISTORY);
  // This text already contains a line break and is stored unchanged, even though its last line has
  // none.
  ASSERT_EQ(QkBwfChunk_SetCodingHistory(&r_, u"one\r\ntwo"), S_OK);
  EXPECT_EQ(BwfStr(r_.codingHistory), u"one\r\ntwo");
  ASSERT_EQ(QkBwfChunk_SetCodingHistoryA(&r_, "caf\xe9"), S_OK);  // ANSI
  EXPECT_EQ(BwfStr(r_.codingHistory), u"caf\u00e9\r\n");
  // Setting an empty text removes the history: the pointer returns to null and the flag is
  // cleared.
  ASSERT_EQ(QkBwfChunk_SetCodingHistory(&r_, u""), S_OK);
  EXPECT_EQ(r_.codingHistory, nullptr);
  EXPECT_FALSE(r_.flags & QKBWF_FLAG_CODINGHISTORY);
}

TEST_F(BwfRecord, BextSettersAndGetters) {
  r_.bextPresent.SetFromCode(1, TRUE);
  char desc[256] = {};
  std::memset(desc, 'd', sizeof desc);  // full: no terminator
  ASSERT_EQ(QkBwfChunk_SetDescriptionA(&r_, desc), S_OK);
  WCHAR buf[300];
  ASSERT_EQ(QkBwfChunk_GetDescription(&r_, buf, 300), S_OK);
  EXPECT_EQ(std::u16string(buf), std::u16string(256, u'd'));
  // A short buffer is no error here: size 4 takes three characters and the terminator, and the
  // call still returns S_OK.
  ASSERT_EQ(QkBwfChunk_GetDescription(&r_, buf, 4), S_OK);
  EXPECT_EQ(std::u16string(buf), u"ddd");
  // The literal is split before "e" because e is a hex digit and would otherwise become part of
  // the \x9f escape.
  ASSERT_EQ(QkBwfChunk_SetOriginatorA(&r_, "Gr\xc3\xbc\xc3\x9f" "e"), S_OK);  // UTF-8 is read as UTF-8
  ASSERT_EQ(QkBwfChunk_GetOriginator(&r_, buf, 300), S_OK);
  EXPECT_EQ(std::u16string(buf), u"Gr\u00fc\u00dfe");
  ASSERT_EQ(QkBwfChunk_SetOriginationDateA(&r_, "2019x05y07"), S_OK);
  ASSERT_EQ(QkBwfChunk_SetOriginationTimeA(&r_, "12h30m15"), S_OK);
  // Storing a date and time does not make them readable; the getters refuse until SetDateTimeValid
  // is called.
  EXPECT_EQ(QkBwfChunk_GetOriginationDate(&r_, buf, 300), E_FAIL);  // date and time not valid
  QkBwfChunk_SetDateTimeValid(&r_, TRUE);
  ASSERT_EQ(QkBwfChunk_GetOriginationDate(&r_, buf, 300), S_OK);
  EXPECT_EQ(std::u16string(buf), u"2019-05-07");
  ASSERT_EQ(QkBwfChunk_GetOriginationTime(&r_, buf, 300), S_OK);
  EXPECT_EQ(std::u16string(buf), u"12:30:15");
  // The high half comes first: 1 * 2^32 + 2.
  QkBwfChunk_SetTimeReference(&r_, 1u, 2u);
  ULONGLONG tr = 0;
  ASSERT_EQ(QkBwfChunk_GetTimeReference(&r_, &tr), S_OK);
  EXPECT_EQ(tr, (1ull << 32) + 2);

  BYTE block[180];
  for (int i = 0; i < 180; ++i) block[i] = BYTE(i);
  EXPECT_EQ(QkBwfChunk_SetReserved(&r_, block, 179), S_FALSE);
  EXPECT_EQ(QkBwfChunk_SetReserved(&r_, block, 180), S_OK);
  BYTE out[180] = {};
  EXPECT_EQ(QkBwfChunk_GetReserved(&r_, out, 180), S_OK);
  EXPECT_EQ(std::memcmp(out, block, 180), 0);
  // The 0xEE fill shows which bytes are touched: a buffer that is too small is zeroed over its
  // stated 10 bytes, and byte 10 stays as it was.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(QkBwfChunk_GetUMID(&r_, out, 10), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[9], 0);
  EXPECT_EQ(out[10], 0xEE);
  EXPECT_EQ(QkBwfChunk_SetSampleRate(&r_, 96000), S_OK);
  EXPECT_TRUE(r_.flags & QKBWF_FLAG_SAMPLERATE);
}

// Out-of-range parts are clamped: 2019-13-40 becomes 2019-12-31, and 1900, not a leap year, ends
// February at 28. Day 00 rises to 01, but month 00 is rejected. The first separator is used for
// both places if it is a usual one, otherwise the default. Rejected text is replaced by the
// pattern, except that empty text stays empty.
TEST(BwfDateTime, NormaliseAsTable) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
    HRESULT hr;
  } dates[] = {
      {u"2019/05/07", u"2019/05/07", S_OK}, {u"2019x05y07", u"2019-05-07", S_OK},
      {u"2019-02-30", u"2019-02-28", S_OK}, {u"2020-02-30", u"2020-02-29", S_OK},
      {u"1900-02-29", u"1900-02-28", S_OK}, {u"2000-02-30", u"2000-02-29", S_OK},
      {u"2019-13-40", u"2019-12-31", S_OK}, {u"2019-04-00", u"2019-04-01", S_OK},
      {u"2019.05-07", u"2019.05.07", S_OK}, {u"19-5-7", u"YYYY-MM-DD", QK_E_BADFORMAT},
      {u"2019-0a-07", u"YYYY-MM-DD", QK_E_BADFORMAT}, {u"", u"", QK_E_BADFORMAT},
      {u"2019-00-10", u"YYYY-MM-DD", QK_E_BADFORMAT},  // no month 00
  };
  for (const Case& c : dates) {
    // The text is rewritten in place, and "19-5-7" grows into the ten-character pattern, so the
    // buffer needs 11 units whatever the input length. The zero fill supplies the terminator that
    // copy leaves out.
    WCHAR t[11] = {};
    std::char_traits<char16_t>::copy(t, c.in, std::char_traits<char16_t>::length(c.in));
    EXPECT_EQ(QkBwfChunk_NormalizeDate(nullptr, t), c.hr);
    EXPECT_EQ(std::u16string(t), c.out);
  }
  Case times[] = {
      {u"25:61:99", u"23:59:59", S_OK}, {u"12.30.15", u"12.30.15", S_OK}, {u"12:30.15", u"12:30:15", S_OK},
      {u"12x30y15", u"12:30:15", S_OK}, {u"1230:15", u"hh:mm:ss", QK_E_BADFORMAT},
      {u"12:3a:15", u"hh:mm:ss", QK_E_BADFORMAT},
  };
  for (const Case& c : times) {
    WCHAR t[9] = {};
    std::char_traits<char16_t>::copy(t, c.in, std::char_traits<char16_t>::length(c.in));
    EXPECT_EQ(QkBwfChunk_NormalizeTime(nullptr, t), c.hr);
    EXPECT_EQ(std::u16string(t), c.out);
  }
}

TEST(BwfHistory, LastLineParsed) {
  BwfCodingHistoryEntry e;
  // Only the last line counts, so nothing of the ANALOGUE line may appear. The closing line break
  // does not start another, empty line.
  qk::bwf::ParseLastHistoryLine(u"A=ANALOGUE,M=stereo,T=Studer A816\r\nA=PCM,F=48000,W=24,M=stereo,T=rec,\r\n", &e);
  EXPECT_EQ(std::u16string(e.algorithm), u"PCM");
  EXPECT_EQ(e.frequency, 48000u);
  EXPECT_EQ(e.wordLength, 24u);
  // A number that the line does not give reads as 0xFFFFFFFF, not 0.
  EXPECT_EQ(e.bitRate, 0xFFFFFFFFu);
  EXPECT_EQ(std::u16string(e.mode), u"stereo");
  EXPECT_FALSE(e.noLineBreakAtEnd);
  EXPECT_TRUE(e.noCommaAtEnd);
  qk::bwf::ParseLastHistoryLine(u"A=MPEG1L3,F=44100,B=192,W=16", &e);
  EXPECT_EQ(e.bitRate, 192u);
  EXPECT_EQ(e.wordLength, 16u);
  EXPECT_TRUE(e.noLineBreakAtEnd);
  // e still holds 44100 and MPEG1L3 from the call before, so these checks also show that each
  // parse resets the fields.
  qk::bwf::ParseLastHistoryLine(u"no fields here", &e);
  EXPECT_EQ(e.frequency, 0xFFFFFFFFu);
  EXPECT_EQ(std::u16string(e.algorithm), u"");
}

TEST(BwfTables, Sizes) {
  int n = 0;
  const _tagIxml_Info* info = GetTblIxmlInfo(&n);
  EXPECT_EQ(n, 66);
  // Rows 0 to 64 carry item numbers from 16 to 80; row 65 is the entry for the unknown-element
  // list, whose name is not accepted as a node name below.
  EXPECT_EQ(info[0].item, 16u);
  EXPECT_EQ(info[64].item, 80u);
  EXPECT_EQ(std::u16string(info[65].name), u"<Unknown iXML Element List>");
  GetTblIxmlSpeedFPS(&n);
  EXPECT_EQ(n, 9);
  const _tagTrackFunctions* tf = GetTblIxmlTrackFuncts(&n);
  EXPECT_EQ(n, 48);
  EXPECT_EQ(std::u16string(tf[24].label), u"LFE-5.1");
  EXPECT_EQ(tf[47].code, -1);
  GetTblIxmlSyncPtFuncts(&n);
  EXPECT_EQ(n, 8);
  // The unary plus turns each lambda into a plain function pointer, and the cast to const void*
  // evens out the return types, so all three fit in one list.
  for (auto get : {+[](int* c) { return (const void*)GetTblIxmlSyncPtTypes(c); },
                   +[](int* c) { return (const void*)GetTblIxmlSpeedTimeCode(c); },
                   +[](int* c) { return (const void*)GetTblIxmlBools(c); }}) {
    get(&n);
    EXPECT_EQ(n, 3);
  }
  EXPECT_NE(GetTblIxmlBools(nullptr), nullptr);
  EXPECT_TRUE(IsKnownIxmlNodeGlobal(u"track_list"));
  EXPECT_FALSE(IsKnownIxmlNodeGlobal(u"<Unknown iXML Element List>"));
  EXPECT_FALSE(IsKnownIxmlNodeGlobal(nullptr));
  _tagQKBWF_Chunk r{};
  // The std::u16string on the right makes this compare characters; two plain pointers would be
  // compared by address.
  EXPECT_EQ(GetIxmlInfoIndexForMetaIdxGlobal(&r, QKMETA_BWFINFO_SPEED_NOTE)->parent, std::u16string(u"SPEED"));
  EXPECT_EQ(GetIxmlInfoIndexForMetaIdxGlobal(nullptr, QKMETA_BWFINFO_SPEED_NOTE), nullptr);
  // The coding history belongs to bext, so it has no iXML row and the lookup returns null even
  // with a record.
  EXPECT_EQ(GetIxmlInfoIndexForMetaIdxGlobal(&r, QKMETA_BWFINFO_CODING_HISTORY), nullptr);
}

}  // namespace
