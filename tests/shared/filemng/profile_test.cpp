// Profiles: values by key and by numeric id in an INI file, checked against the file's text.
#include <string>
#include <vector>

#include "fio_tempdir.h"
#include "shared/filemng/qkfioprofile.h"

namespace {

// Exercises an INI-backed profile by writing through its setters and comparing the whole file,
// byte for byte, with expected text before reading values back. Numeric ids become keys with a
// type letter in front, so 5 as a DWORD is D5 and 3 as binary data is B3. A profile built from
// another one shares its file but works in a subsection. Each test gets its folder from the base
// fixture, and the order of writes matters because new keys are appended in that order.
class Profile : public FioTempDirTest {};

constexpr GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr GUID kGuidB = {0xAABBCCDD, 0xEEFF, 0x0011, {0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}};

TEST_F(Profile, ValuesByIdGiveTheGoldenText) {
  CQkProfile p(qktest::FromNativePath(dir_).c_str(), u"metrics");
  EXPECT_EQ(qktest::ToNativePath(p.Path()), dir_ + "/metrics.ini");
  EXPECT_EQ(p.SetDwordValue(5, 0xF00D), S_OK);
  // The id loses its sign in the key, so -7 writes D7, and the DWORD is stored as signed decimal,
  // so 0xFFFFFFFF becomes -1.
  EXPECT_EQ(p.SetDwordValue(-7, -1), S_OK);
  EXPECT_EQ(p.SetStringValue(1, u"text"), S_OK);
  EXPECT_EQ(p.SetStringValue(2, u""), S_OK);
  // Trailing zeros are dropped on writing but the first value stays: {5, 0, 0} is stored as "5"
  // and {0, 0} as "0".
  const DWORD five[] = {5, 0, 0}, zeros[] = {0, 0}, big[] = {0xFFFFFFFFu, 2, 0x80000000u};
  EXPECT_EQ(p.SetBinaryValue(3, five, 3), S_OK);
  EXPECT_EQ(p.SetBinaryValue(4, zeros, 2), S_OK);
  EXPECT_EQ(p.SetBinaryValue(6, nullptr, 0), S_OK);
  EXPECT_EQ(p.SetBinaryValue(8, big, 3), S_OK);
  std::vector<DWORD> many(129, 1);
  // 128 values is the largest block accepted, and the refused call must leave no B9 line behind.
  EXPECT_EQ(p.SetBinaryValue(9, many.data(), 129), E_INVALIDARG);
  EXPECT_EQ(p.SetBinaryValue(9, many.data(), 128), S_OK);
  EXPECT_EQ(p.DeleteValue(9, QKPROFILE_BINARY), S_OK);
  EXPECT_EQ(p.WriteString(u"marker", u"_._"), S_OK);
  EXPECT_EQ(Read("metrics.ini"),
            "[main]\r\nD5=61453\r\nD7=-1\r\nS1=text\r\nS2=\r\nB3=5\r\nB4=0\r\nB6=\r\nB8=-1,2,-2147483648\r\n"
            "marker=_._\r\n");

  struct DwordCase {
    INT id;
    int absent;
    DWORD value;
  } dwords[] = {{5, 0, 0xF00D}, {-5, 0, 0xF00D}, {7, 0, 0xFFFFFFFFu}, {99, 1, 0}};
  for (const DwordCase& c : dwords) {
    DWORD v = 12345;
    // The getters return 0 for a key that is found and 1 for an absent one, which also overwrites
    // the 12345 with 0.
    EXPECT_EQ(p.GetDwordValue(c.id, &v), c.absent) << c.id;
    EXPECT_EQ(v, c.value) << c.id;
  }
  WCHAR text[16];
  EXPECT_EQ(p.GetStringValue(1, text, 16), 0);
  EXPECT_EQ(std::u16string(text), u"text");
  EXPECT_EQ(p.GetStringValue(2, text, 16), 0);
  EXPECT_EQ(text[0], 0);
  // Id 3 exists only as binary B3, and the string getter looks for S3, so the key counts as
  // absent.
  EXPECT_EQ(p.GetStringValue(3, text, 16), 1);
  // The stand-in for an absent key is taken for one, whatever was written.
  EXPECT_FALSE(p.GetString(u"marker", nullptr, text, 16));
  EXPECT_EQ(text[0], 0);
  EXPECT_TRUE(p.GetString(u"missing", u"dflt", text, 16));
  EXPECT_EQ(std::u16string(text), u"dflt");

  // The nines show that the reader clears the slots past the stored values: B8 holds three, so the
  // fourth must turn to 0.
  DWORD values[4] = {9, 9, 9, 9};
  EXPECT_EQ(p.GetBinaryValue(8, values, 4), 0);
  EXPECT_EQ(values[0], 0xFFFFFFFFu);
  EXPECT_EQ(values[1], 2u);
  EXPECT_EQ(values[2], 0x80000000u);
  EXPECT_EQ(values[3], 0u);
  EXPECT_EQ(p.GetBinaryValue(3, values, 2), 0);
  EXPECT_EQ(values[0], 5u);
  EXPECT_EQ(values[1], 0u);
  EXPECT_EQ(p.GetBinaryValue(77, values, 2), 1);
  EXPECT_EQ(values[0], 0u);
}

TEST_F(Profile, BinaryTextsWrittenByOthersRead) {
  Write("b.ini", "[main]\nB1=1,,3\nB2=4294967295,99999999999,-5\nB3= 7 , 8\n");
  CQkProfile p(qktest::FromNativePath(dir_).c_str(), u"b.ini");
  // An empty item reads as 0 and blanks around numbers are skipped. 4294967295 keeps its 32 bits,
  // while 99999999999 is clamped to 0x7FFFFFFF.
  struct Case {
    INT id;
    DWORD want[3];
  } cases[] = {{1, {1, 0, 3}}, {2, {0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFBu}}, {3, {7, 8, 0}}};
  for (const Case& c : cases) {
    DWORD v[3] = {};
    EXPECT_EQ(p.GetBinaryValue(c.id, v, 3), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], c.want[i]) << c.id << "/" << i;
  }
}

TEST_F(Profile, GuidKeysOfASubsection) {
  CQkProfile base(qktest::FromNativePath(dir_).c_str(), u"cache");
  CQkProfile ignore(base, u"Ignore");
  EXPECT_EQ(std::u16string(ignore.Section()), u"main.Ignore");
  // With a null key the GUID itself becomes the key and the text its value; with a key and a null
  // text, as for "one" below, the GUID is the value.
  EXPECT_EQ(ignore.WriteGuid(nullptr, &kGuidA, u"1"), S_OK);
  EXPECT_EQ(ignore.WriteString(u"not a guid", u"1"), S_OK);
  EXPECT_EQ(ignore.WriteGuid(nullptr, &kGuidB, u"1"), S_OK);
  EXPECT_EQ(base.WriteGuid(u"one", &kGuidB, nullptr), S_OK);
  EXPECT_EQ(Read("cache.ini"),
            "[main.Ignore]\r\n{11111111-2222-3333-4444-555555555555}=1\r\nnot a guid=1\r\n"
            "{AABBCCDD-EEFF-0011-2233-445566778899}=1\r\n[main]\r\none={AABBCCDD-EEFF-0011-2233-445566778899}\r\n");
  GUID guids[4] = {};
  // A null key lists the GUIDs found among the section's keys, so "not a guid" is skipped and two
  // of three entries count.
  EXPECT_EQ(ignore.GetGuidList(nullptr, guids, 4), 2u);
  EXPECT_EQ(guids[0], kGuidA);
  EXPECT_EQ(guids[1], kGuidB);
  EXPECT_EQ(ignore.GetGuidList(nullptr, guids, 1), 1u);
  EXPECT_EQ(base.GetGuidList(u"one", guids, 4), 1u);
  EXPECT_EQ(guids[0], kGuidB);
  EXPECT_EQ(base.GetGuidList(u"absent", guids, 4), 0u);
  // Clearing removes the keys but leaves the section header, and the neighbouring section is
  // untouched.
  EXPECT_EQ(ignore.ClearSection(), S_OK);
  EXPECT_EQ(ignore.GetGuidList(nullptr, guids, 4), 0u);
  EXPECT_EQ(Read("cache.ini"), "[main.Ignore]\r\n[main]\r\none={AABBCCDD-EEFF-0011-2233-445566778899}\r\n");
}

TEST_F(Profile, FileLifeAndNamesThatDoNotFit) {
  CQkProfile p((qktest::FromNativePath(dir_) + u"/").c_str(), u"life");
  EXPECT_FALSE(p.ProfileFileExists());
  EXPECT_EQ(p.DeleteProfileFile(), S_FALSE);
  EXPECT_EQ(p.WriteInt(u"k", 3), S_OK);
  EXPECT_TRUE(p.ProfileFileExists());
  EXPECT_EQ(p.GetInt(u"k", 0), 3);
  EXPECT_EQ(p.DeleteProfileFile(), S_OK);
  EXPECT_FALSE(p.ProfileFileExists());

  // A path or a section that would be cut names no file: nothing is written anywhere.
  const std::u16string longName(300, u'n');
  CQkProfile cut(qktest::FromNativePath(dir_).c_str(), longName.c_str());
  EXPECT_EQ(cut.Path()[0], 0);
  EXPECT_TRUE(FAILED(cut.WriteInt(u"k", 1)));
  DWORD v = 7;
  EXPECT_EQ(cut.GetDwordValue(1, &v), 1);
  CQkProfile deep(p, std::u16string(140, u's').c_str());
  EXPECT_TRUE(FAILED(deep.SetDwordValue(1, 1)));
  EXPECT_FALSE(deep.SetSection(std::u16string(130, u'x').c_str()));
  // SetSection replaces the whole section name instead of adding to it, so the header is
  // [Metrics], and a profile refused for its long section can be used again.
  EXPECT_TRUE(deep.SetSection(u"Metrics"));
  EXPECT_EQ(deep.SetDwordValue(1, 1), S_OK);
  EXPECT_EQ(Read("life.ini"), "[Metrics]\r\nD1=1\r\n");
}

}  // namespace
