// Render-template MRU: stored values read back with python3's struct and uuid modules, the order
// of use, the bound on names, values damaged in the store, and the record's life cycle.
#include "ui/explorer/qktemplatemru.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/qkresult.h"
#include "test_text.h"

namespace {

namespace mrufs = std::filesystem;
using qktest::Utf16ToUtf8;

constexpr int kMruFirst = 40;

GUID MruGuid(BYTE n) {
  GUID g = {0x11223344u + n, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, n}};
  return g;
}

class TemplateMruTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QkMetric_Open(&metric_, u"QkTemplateMruTest", 1, u"Render"), S_OK);
    dir_ = mrufs::temp_directory_path() / ("qk-templatemru-" + std::to_string(getpid()));
    mrufs::create_directories(dir_);
  }
  void TearDown() override {
    FioTemplateMRU_Free(&info_);
    QkMetric_CloseAndDeleteKey(metric_);
    std::error_code ec;
    mrufs::remove_all(dir_, ec);
  }
  std::vector<BYTE> Stored(int id) {
    std::vector<BYTE> b(1024);
    b.resize(QkGetMetricBinary(metric_, id, b.data(), DWORD(b.size())));
    return b;
  }
  bool Exists(int id) { return QkDoesMetricExist(metric_, id, 3) == S_OK; }
  // Each stored value decoded by python3: "key zero GUID length-check name" per line.
  std::vector<std::string> Decode(int first, int count) {
    std::string args;
    for (int k = 0; k < count; ++k) {
      const mrufs::path p = dir_ / ("v" + std::to_string(k));
      std::vector<BYTE> b = Stored(first + k);
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
      args += " '" + p.string() + "'";
    }
    const std::string script =
        "import struct,sys,uuid\n"
        "for p in sys.argv[1:]:\n"
        "  b=open(p,'rb').read()\n"
        "  key,zero=struct.unpack_from('<iI',b,0)\n"
        "  g=uuid.UUID(bytes_le=b[8:24])\n"
        "  t=b[24:].decode('utf-16-le')\n"
        "  n=t.index('\\0')\n"
        "  print(key,zero,str(g).upper(),len(b)==24+2*(n+1),n,t[:n])\n";
    std::ofstream(dir_ / "decode.py") << script;
    FILE* f = popen(("/usr/bin/python3 -I -S '" + (dir_ / "decode.py").string() + "'" + args).c_str(), "r");
    std::vector<std::string> lines;
    char line[1024];
    while (f && fgets(line, sizeof line, f)) {
      lines.emplace_back(line);
      lines.back().pop_back();
    }
    if (f) pclose(f);
    return lines;
  }
  std::u16string Name(INT key, BYTE guid) {
    LPCWSTR name = nullptr;
    const GUID g = MruGuid(guid);
    return FioTemplateMRU_GetMRUTemplate(&info_, key, &g, &name) == S_OK ? std::u16string(name) : u"<none>";
  }
  HRESULT Set(INT key, BYTE guid, LPCWSTR name) {
    const GUID g = MruGuid(guid);
    return FioTemplateMRU_SetMRUTemplate(&info_, key, &g, name);
  }

  HQKMETRIC metric_ = nullptr;
  _FIOTEMPLATEMRUINFO info_ = {};
  mrufs::path dir_;
};

// Ten entries with three in use: three values written, most recent first, and the seven ids past
// them deleted; the value bytes are the key, four zero bytes, the GUID and the name with its NUL.
TEST_F(TemplateMruTest, SaveWritesUsedEntriesMostRecentFirstAndDeletesTheRest) {
  ASSERT_EQ(FioTemplateMRU_InitIfNot(&info_, nullptr, kMruFirst, 10), S_OK);
  const BYTE stale[30] = {1};
  for (int k = 0; k < 10; ++k) ASSERT_EQ(QkSetMetricBinary(metric_, kMruFirst + k, stale, sizeof stale), S_OK);
  ASSERT_EQ(QkSetMetricBinary(metric_, kMruFirst + 10, stale, sizeof stale), S_OK);  // not the list's
  EXPECT_EQ(Set(-5, 1, u"Stereo 44.1 kHz"), S_OK);
  EXPECT_EQ(Set(7, 2, u""), S_OK);
  EXPECT_EQ(Set(0x7FFFFFFF, 3, u"HD 1080p"), S_OK);
  EXPECT_EQ(info_.dwFlags & FIOTEMPLATEMRU_F_DIRTY, FIOTEMPLATEMRU_F_DIRTY);

  EXPECT_EQ(FioTemplateMRU_Save(&info_, metric_, kMruFirst), S_OK);
  EXPECT_EQ(info_.dwFlags & FIOTEMPLATEMRU_F_DIRTY, 0u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(Exists(kMruFirst + k), k < 3) << k;
  EXPECT_TRUE(Exists(kMruFirst + 10));
  EXPECT_EQ(Decode(kMruFirst, 3), (std::vector<std::string>{
                                      "2147483647 0 11223347-5566-7788-99AA-BBCCDDEEF003 True 8 HD 1080p",
                                      "7 0 11223346-5566-7788-99AA-BBCCDDEEF002 True 0 ",
                                      "-5 0 11223345-5566-7788-99AA-BBCCDDEEF001 True 15 Stereo 44.1 kHz",
                                  }));
}

// Get and Set move an entry to the head; a known pair keeps its entry, a new pair on a full list
// takes the least recently used one. Matching is by key and GUID, or by GUID alone with 0x4.
TEST_F(TemplateMruTest, OrderOfUseDecidesWhichEntryIsReplaced) {
  ASSERT_EQ(FioTemplateMRU_InitIfNot(&info_, nullptr, kMruFirst, 3), S_OK);
  ASSERT_EQ(Set(1, 1, u"a"), S_OK);
  ASSERT_EQ(Set(2, 2, u"b"), S_OK);
  ASSERT_EQ(Set(3, 3, u"c"), S_OK);
  EXPECT_EQ(Name(1, 1), u"a");      // a becomes the most recent, b the least
  ASSERT_EQ(Set(3, 3, u"c2"), S_OK);  // known pair: its own entry, nothing dropped
  EXPECT_EQ(Name(2, 2), u"b");
  EXPECT_EQ(Name(1, 1), u"a");      // order now a, b, c2
  ASSERT_EQ(Set(4, 4, u"d"), S_OK);  // replaces c2
  EXPECT_EQ(Name(3, 3), u"<none>");
  EXPECT_EQ(Name(2, 2), u"b");
  EXPECT_EQ(Name(4, 4), u"d");
  EXPECT_EQ(Name(1, 1), u"a");
  ASSERT_EQ(FioTemplateMRU_Save(&info_, metric_, kMruFirst), S_OK);
  const std::vector<std::string> v = Decode(kMruFirst, 3);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].substr(0, 2) + v[1].substr(0, 2) + v[2].substr(0, 2), "1 4 2 ");

  // The same GUID under another key is another entry, unless the list matches by GUID alone.
  EXPECT_EQ(Name(9, 1), u"<none>");
  info_.dwFlags |= FIOTEMPLATEMRU_F_MATCHGUID;
  EXPECT_EQ(Name(9, 1), u"a");
  ASSERT_EQ(Set(9, 4, u"d9"), S_OK);
  EXPECT_EQ(Name(4, 4), u"d9");
  EXPECT_EQ(Name(2, 2), u"b");  // nothing was dropped
}

// A 300-character name is kept as its first 259 characters and stored in 544 bytes.
TEST_F(TemplateMruTest, LongNamesAreCutTo259Characters) {
  ASSERT_EQ(FioTemplateMRU_InitIfNot(&info_, nullptr, kMruFirst, 2), S_OK);
  std::u16string longName;
  for (int i = 0; i < 300; ++i) longName += char16_t(u'A' + i % 26);
  ASSERT_EQ(Set(1, 1, longName.c_str()), S_OK);
  EXPECT_EQ(Name(1, 1), longName.substr(0, 259));
  ASSERT_EQ(FioTemplateMRU_Save(&info_, metric_, kMruFirst), S_OK);
  EXPECT_EQ(Stored(kMruFirst).size(), 544u);
  const std::vector<std::string> v = Decode(kMruFirst, 1);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], "1 0 11223345-5566-7788-99AA-BBCCDDEEF001 True 259 " + Utf16ToUtf8(longName.substr(0, 259)));
}

// A saved list loads back in its order (InitIfNot with a handle loads); values damaged in the store
// are cut or skipped.
TEST_F(TemplateMruTest, LoadRestoresTheOrderAndCopesWithDamagedValues) {
  ASSERT_EQ(FioTemplateMRU_InitIfNot(&info_, nullptr, kMruFirst, 4), S_OK);
  ASSERT_EQ(Set(1, 1, u"oldest"), S_OK);
  ASSERT_EQ(Set(2, 2, u"middle"), S_OK);
  ASSERT_EQ(Set(3, 3, u"newest"), S_OK);
  ASSERT_EQ(FioTemplateMRU_Save(&info_, metric_, kMruFirst), S_OK);
  const std::vector<BYTE> saved0 = Stored(kMruFirst), saved2 = Stored(kMruFirst + 2);
  ASSERT_EQ(FioTemplateMRU_Free(&info_), S_OK);

  // id 3: 600 bytes without a NUL; the name ends within the 544 bytes read.
  std::vector<BYTE> big(600, 'x');
  const GUID g5 = MruGuid(5);
  const INT key5 = 5;
  std::memcpy(big.data(), &key5, 4);
  std::memset(big.data() + 4, 0, 4);
  std::memcpy(big.data() + 8, &g5, 16);
  ASSERT_EQ(QkSetMetricBinary(metric_, kMruFirst + 3, big.data(), DWORD(big.size())), S_OK);

  ASSERT_EQ(FioTemplateMRU_InitIfNot(&info_, metric_, kMruFirst, 4), S_OK);
  EXPECT_EQ(info_.dwFlags & FIOTEMPLATEMRU_F_DIRTY, 0u);
  EXPECT_EQ(Name(5, 5), std::u16string(259, u'\x7878'));
  ASSERT_EQ(FioTemplateMRU_Save(&info_, metric_, kMruFirst + 100), S_OK);
  // Order of use now: 5 (just read), then as loaded 3, 2, 1.
  EXPECT_EQ(Stored(kMruFirst + 101), saved0);
  EXPECT_EQ(Stored(kMruFirst + 103), saved2);
  ASSERT_EQ(FioTemplateMRU_Free(&info_), S_OK);

  // Too short for a key and a GUID, an all-zero GUID, an empty value: skipped; a value shorter than
  // its name's NUL ends where it ends.
  const BYTE shortValue[10] = {1, 2, 3};
  BYTE zeroGuid[30] = {9};
  std::vector<BYTE> cut(saved0.begin(), saved0.end() - 4);  // "newest" without "t" and the NUL
  ASSERT_EQ(QkSetMetricBinary(metric_, kMruFirst, shortValue, sizeof shortValue), S_OK);
  ASSERT_EQ(QkSetMetricBinary(metric_, kMruFirst + 1, zeroGuid, sizeof zeroGuid), S_OK);
  ASSERT_EQ(QkSetMetricBinary(metric_, kMruFirst + 2, shortValue, 0), S_OK);
  ASSERT_EQ(QkSetMetricBinary(metric_, kMruFirst + 3, cut.data(), DWORD(cut.size())), S_OK);
  ASSERT_EQ(FioTemplateMRU_InitIfNot(&info_, nullptr, kMruFirst, 4), S_OK);
  EXPECT_EQ(FioTemplateMRU_Load(&info_, metric_, kMruFirst), S_OK);
  EXPECT_EQ(Name(3, 3), u"newes");
  EXPECT_EQ(Name(1, 1), u"<none>");
  ASSERT_EQ(FioTemplateMRU_Save(&info_, metric_, kMruFirst), S_OK);
  EXPECT_TRUE(Exists(kMruFirst));
  EXPECT_FALSE(Exists(kMruFirst + 1));

  for (int k = 0; k < 4; ++k) QkDeleteMetric(metric_, kMruFirst + k, 3);
  EXPECT_EQ(FioTemplateMRU_Load(&info_, metric_, kMruFirst), S_FALSE);
  EXPECT_EQ(FioTemplateMRU_Load(&info_, nullptr, kMruFirst), S_FALSE);
}

// The record's life cycle: calls before set-up change nothing; a refused count leaves the record
// free; an empty list takes no entry and deletes nothing.
TEST_F(TemplateMruTest, LifeCycleAndRefusals) {
  const GUID g = MruGuid(1);
  const GUID zero = {};
  LPCWSTR name = u"x";
  EXPECT_EQ(FioTemplateMRU_Load(&info_, metric_, kMruFirst), E_UNEXPECTED);
  EXPECT_EQ(FioTemplateMRU_Save(&info_, metric_, kMruFirst), E_UNEXPECTED);
  EXPECT_EQ(FioTemplateMRU_GetMRUTemplate(&info_, 1, &g, &name), E_UNEXPECTED);
  EXPECT_EQ(FioTemplateMRU_SetMRUTemplate(&info_, 1, &g, u"a"), E_UNEXPECTED);
  EXPECT_EQ(FioTemplateMRU_Free(&info_), S_FALSE);

  EXPECT_EQ(FioTemplateMRU_InitIfNot(&info_, nullptr, kMruFirst, 101), E_INVALIDARG);
  EXPECT_EQ(info_.cbSize, 0u);
  ASSERT_EQ(FioTemplateMRU_InitIfNot(&info_, nullptr, kMruFirst, 100), S_OK);
  EXPECT_EQ(info_.cbSize, 88u);
  EXPECT_EQ(info_.nMax, 100u);
  EXPECT_EQ(FioTemplateMRU_InitIfNot(&info_, nullptr, kMruFirst, 3), S_FALSE);
  EXPECT_EQ(info_.nMax, 100u);
  EXPECT_EQ(FioTemplateMRU_SetMRUTemplate(&info_, 1, &zero, u"a"), E_INVALIDARG);
  EXPECT_EQ(FioTemplateMRU_SetMRUTemplate(&info_, 1, nullptr, u"a"), E_INVALIDARG);
  EXPECT_EQ(FioTemplateMRU_SetMRUTemplate(&info_, 1, &g, nullptr), E_INVALIDARG);
  EXPECT_EQ(FioTemplateMRU_GetMRUTemplate(&info_, 0, &zero, &name), QK_E_NOTFOUND);  // unused entries
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(FioTemplateMRU_Free(&info_), S_OK);
  EXPECT_EQ(info_.cbSize, 0u);
  EXPECT_EQ(info_.pEntries, nullptr);

  ASSERT_EQ(FioTemplateMRU_InitIfNot(&info_, metric_, kMruFirst, 0), S_OK);
  EXPECT_EQ(FioTemplateMRU_SetMRUTemplate(&info_, 1, &g, u"a"), E_UNEXPECTED);
  EXPECT_EQ(FioTemplateMRU_GetMRUTemplate(&info_, 1, &g, &name), QK_E_NOTFOUND);
  const BYTE keep[30] = {1};
  ASSERT_EQ(QkSetMetricBinary(metric_, kMruFirst, keep, sizeof keep), S_OK);
  EXPECT_EQ(FioTemplateMRU_Save(&info_, metric_, kMruFirst), S_OK);
  EXPECT_TRUE(Exists(kMruFirst));
}

}  // namespace
