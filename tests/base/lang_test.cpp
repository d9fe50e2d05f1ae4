/*
 * Checks the language layer: texts served from a localized module with English to fall back on,
 * the ring of temporary strings, LCID queries, the language stored in the registry, and code page
 * conversion. LangTest opens the test owner module as a language handle, and a language change
 * made through it also reaches the process-wide kernel language. Because of that shared state the
 * fixture returns to 1033 before closing, and tests that alter the locale, the tokens or the
 * registry directory undo this themselves.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/qkformat.h"
#include "base/qklang.h"
#include "base/qklang_internal.h"
#include "base/qklocale.h"
#include "base/qkstrings.h"
#include "test_text.h"
#include "qkkernel_strings.h"

namespace {

// Null becomes the text (null), so it fails a comparison cleanly and differs from an empty string.
std::string LangU8(LPCWSTR s) { return qktest::Utf16ToUtf8(s ? std::u16string(s) : std::u16string(u"(null)")); }

// The test owner module opened as the suite's host would open its own module.
class LangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = LoadLibraryW(qktest::Utf8ToUtf16(QK_LANGOWNER_PATH).c_str());
    ASSERT_NE(owner_, nullptr);
    ASSERT_EQ(QkLang_Open(&h_, owner_, 0, 0), S_OK);
    ASSERT_NE(qk::KernelLang(), nullptr);
  }
  // English is restored while the handle is still open, because the kernel language outlives the
  // test. The handle is closed before the module it was opened on is released.
  void TearDown() override {
    QkLang_UpdateKernelLCID(h_, 1033);
    QkLang_Close(h_);
    FreeLibrary(owner_);
  }
  HMODULE owner_ = nullptr;
  HQKLANG h_ = nullptr;
};

TEST_F(LangTest, GermanModuleServesGermanAndEnglishForTheRest) {
  EXPECT_NE(h_->langModule, h_->owner);  // libqk_langowner.LNG was found beside the owner
  EXPECT_EQ(QkLang_InstFromLang(h_), owner_);
  ASSERT_TRUE(QkLang_UpdateKernelLCID(h_, 0x0807));  // German (Switzerland) conditions to 1031
  EXPECT_EQ(QkLang_InstFromLang(h_), h_->langModule);
  EXPECT_EQ(LangU8(QkGetString(h_, QKLS_LEFT)), "Links");
  EXPECT_EQ(LangU8(QkGetString(h_, QKLS_MUSICTIMELABELFULL)), "Takte%sSchläge%sTicks");
  EXPECT_EQ(LangU8(QkGetString(h_, QKLS_DB)), " dB");  // no German text: English
  WCHAR buf[8];
  // Room for 4 characters gives 3 and the null, and the return value counts only the 3.
  EXPECT_EQ(QkLoadString(h_, QKLS_RIGHT, buf, 4), 3);
  EXPECT_EQ(LangU8(buf), "Rec");
  // By id: the German module first, then the owner's English table.
  EXPECT_EQ(LangU8(QkGetString(h_, (DWORD)IDS_QKLS_ERR)), "Fehler");
  EXPECT_EQ(LangU8(QkGetString(h_, 101u)), "Owner only");
  // The smart form takes an id packed into a pointer as well as the address of a string id, and
  // has to tell both from plain text.
  EXPECT_EQ(LangU8(QkGetStringSmart(h_, (const void*)(uintptr_t)IDS_QKLS_LEFT)), "Links");
  EXPECT_EQ(LangU8(QkGetStringSmart(h_, &QKLS_LEFT)), "Links");
}

TEST_F(LangTest, LookupByIdMarkerCacheAndLanguageChange) {
  WCHAR buf[32];
  EXPECT_EQ(QkLoadString(h_, 100u, buf, 32), 6);
  EXPECT_EQ(LangU8(buf), "Marked");
  EXPECT_EQ(LangU8(QkGetString(h_, 4242u)), "");  // no text, not cached
  // Still empty after both lookups: neither the text copied into a buffer nor the missing one was
  // stored.
  EXPECT_TRUE(h_->cache.empty());
  ASSERT_TRUE(QkLang_UpdateKernelLCID(h_, 1031));
  LPCWSTR german = QkGetString(h_, (DWORD)IDS_QKLS_ERR);
  EXPECT_EQ(LangU8(german), "Fehler");
  ASSERT_TRUE(QkLang_UpdateKernelLCID(h_, 1033));
  EXPECT_FALSE(h_->useLangModule);
  EXPECT_EQ(LangU8(german), "Fehler");  // a text handed out stays readable after the change
  EXPECT_EQ(LangU8(QkGetString(h_, (DWORD)IDS_QKLS_ERR)), "Err.");
  EXPECT_TRUE(IsQKLANGSTRINGID(h_, &QKLS_ERR));
  EXPECT_FALSE(IsQKLANGSTRINGID(h_, u"text"));
  LPCWSTR plain = u"plain";
  // Plain text comes back as the same pointer, not as a copy.
  EXPECT_EQ(QkGetStringSmart(h_, plain), plain);
  EXPECT_EQ(QkGetStringSmart(h_, nullptr), nullptr);
}

TEST_F(LangTest, OpenTwiceRingAndUpdate) {
  HQKLANG same = h_;
  // The handle is already open. The answer is a code of its own that still counts as success, its
  // top bit being clear.
  EXPECT_EQ(QkLang_Open(&same, owner_, 0, 0), (HRESULT)0x0004E001);
  HQKLANG small = nullptr;
  ASSERT_EQ(QkLang_Open(&small, owner_, 1036, 100), S_OK);
  // The requested ring size of 100 is raised to 2048.
  EXPECT_EQ(small->ringSize, 2048u);
  EXPECT_EQ(QkLang_GetLCID(small), 1036u);
  // Here each slice takes the request plus 2, so the starts are 0, 1002 and 1002 + 12 = 1014, and
  // the next would be 1026.
  LPWSTR first = QkGetTempStringBuffer(small, 1000);
  LPWSTR second = QkGetTempStringBuffer(small, 10);   // position 1002: still fits
  LPWSTR third = QkGetTempStringBuffer(small, 10);
  EXPECT_EQ(second, first + 1002);
  EXPECT_EQ(third, first + 1014);
  EXPECT_EQ(QkGetTempStringBuffer(small, 0), first);  // 1026 is beyond 2048 - 1024: back to the start
  EXPECT_EQ(QkGetTempStringBuffer(small, 1025), nullptr);  // more than the reserve is refused
  // A slice never reaches past the end of the ring.
  for (int i = 0; i < 100; ++i) {
    LPWSTR s = QkGetTempStringBuffer(small, 1024);
    ASSERT_NE(s, nullptr);
    EXPECT_LE(s + 1025, first + 2048);
    s[1024] = 0;
    // Requests of varying size shift the position, so the large slice meets the end of the ring at
    // different places.
    QkGetTempStringBuffer(small, (DWORD)(i * 7 % 300));
  }
  QkLang_Close(small);
  QkLang_Close(nullptr);

  // An LCID of 0 selects 1033.
  ASSERT_TRUE(QkLang_UpdateKernelLCID(h_, 0));
  EXPECT_EQ(QkLang_GetLCID(h_), 1033u);
  EXPECT_FALSE(h_->useLangModule);
  EXPECT_FALSE(qk::KernelLang()->useLangModule);
  ASSERT_TRUE(QkLang_UpdateKernelLCID(h_, 1037));
  // A right-to-left language also switches the process's default layout, and the next change has
  // to switch it back.
  EXPECT_EQ(qk::ProcessDefaultLayout(), 1u);
  EXPECT_TRUE(QkLang_UseRTL(h_));
  ASSERT_TRUE(QkLang_UpdateKernelLCID(h_, 1036));
  EXPECT_EQ(qk::ProcessDefaultLayout(), 0u);
  EXPECT_EQ(LangU8(QkGetString(h_, QKLS_LEFT)), "Left");  // French module absent: English
  EXPECT_FALSE(QkLang_UpdateKernelLCID(nullptr, 1033));
}

TEST(Lang, QueriesAsTables) {
  // Variants collapse to one id, such as 0x0807 to 1031, but Chinese keeps two (1028 and 2052) and
  // Portuguese keeps 2070 and 1046 apart.
  const struct {
    DWORD in, out;
  } conditioned[] = {{0x0C04, 1028}, {0x1004, 2052}, {2070, 2070}, {0x0807, 1031}, {0x0404, 1028},
                     {0x0804, 2052}, {1046, 1046},   {0x0C0C, 1036}, {0x0409, 1033}};
  for (const auto& c : conditioned) EXPECT_EQ(QkLang_GetConditionedLCID(c.in), c.out) << c.in;

  // This record is never opened; setting its lcid is enough for the queries below.
  tQKLANG rec;
  HQKLANG h = &rec;
  const struct {
    DWORD lcid;
    const char* llcc;
    HRESULT hr;
    const char* name;
  } langs[] = {{2070, "pt-BR", S_OK, "Family Given"}, {1033, "", S_FALSE, "Given Family"},
               {1041, "ja-JP", S_OK, "Family Given"}, {2052, "zh-CN", S_OK, "Given Family"},
               {1042, "ko-KR", S_OK, "Given Family"}, {1031, "de-DE", S_OK, "Given Family"}};
  for (const auto& c : langs) {
    rec.lcid = c.lcid;
    // The starting x shows that the empty answer for 1033 was really written.
    WCHAR buf[32] = u"x";
    EXPECT_EQ(QkLang_GetLangllCC(h, buf, 32), c.hr) << c.lcid;
    EXPECT_EQ(LangU8(buf), c.llcc);
    // The family name comes first for Japanese only.
    const bool reversed = c.lcid == 1041;
    EXPECT_EQ(QkLang_IsNameOrderReversed(h), reversed);
    QkLang_LocalizeUserName(h, u"Given", u"Family", buf, 32);
    EXPECT_EQ(LangU8(buf), reversed ? "Family Given" : "Given Family") << c.lcid;
  }
  WCHAR buf[4] = u"x";
  EXPECT_EQ(QkLang_GetLangllCC(nullptr, buf, 4), S_FALSE);
  EXPECT_EQ(LangU8(buf), "");
  EXPECT_TRUE(QkLang_IsLCIDEnglish(0x0809));
  EXPECT_FALSE(QkLang_IsLCIDEnglish(1031));
  EXPECT_EQ(QkStrCmpN(u"abcX", u"abcY", 3), 0);
  EXPECT_LT(QkStrCmpN(u"abcX", u"abcY", 4), 0);
  // A negative length compares nothing and yields equal.
  EXPECT_EQ(QkStrCmpN(u"a", u"b", -1), 0);
}

TEST(Lang, StoredLanguageUserBeforeMachine) {
  std::string dir = "/tmp/qklang_reg_" + std::to_string(getpid()) + "_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // By now mkdtemp has replaced the X characters in dir. The variable is set before the first
  // registry call, so the test begins with no stored keys.
  setenv("QK_REGISTRY_DIR", dir.c_str(), 1);
  DWORD lcid = 99;
  EXPECT_FALSE(QkLang_LoadUserLCIDMetric(u"Editor", 0x0A000000, &lcid, FALSE));
  // A failed load overwrites the 99 with 0.
  EXPECT_EQ(lcid, 0u);
  // The machine's value alone is read when the user has no key.
  HKEY key = nullptr;
  // Version 0x0A000000 becomes the key part 10.0; its top byte 0x0A is 10.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quenlo Media\\Editor\\10.0\\Lang", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD machine = 1036;
  RegSetValueExW(key, u"ULangID", 0, REG_DWORD, (const BYTE*)&machine, 4);
  RegCloseKey(key);
  EXPECT_TRUE(QkLang_LoadUserLCIDMetric(u"Editor", 0x0A000000, &lcid, FALSE));
  EXPECT_EQ(lcid, 1036u);
  // The user's value wins once it exists.
  EXPECT_TRUE(QkLang_SaveUserLCIDMetric(u"Editor", 0x0A000000, 1031, FALSE));
  EXPECT_TRUE(QkLang_LoadUserLCIDMetric(u"Editor", 0x0A000000, &lcid, FALSE));
  EXPECT_EQ(lcid, 1031u);
  // Without a version (or ignoring it) the key has no version part.
  EXPECT_FALSE(QkLang_LoadUserLCIDMetric(u"Editor", 0x0A000000, &lcid, TRUE));
  // Saved with 0x00FF0000 and found again with 0, so neither adds a version part to the key.
  EXPECT_TRUE(QkLang_SaveUserLCIDMetricAppReg(u"Editor", 0x00FF0000, 1041, u"Other Co"));
  EXPECT_TRUE(QkLang_LoadUserLCIDMetricAppReg(u"Editor", 0, &lcid, u"Other Co"));
  EXPECT_EQ(lcid, 1041u);
  unsetenv("QK_REGISTRY_DIR");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(Lang, SetLangIdAndMultiByte) {
  EXPECT_EQ(QkSetLangID(u"deutsch"), STRUNCATE);
  WCHAR buf[8];
  QkLang_GetInternationals(nullptr, 0);
  tQKINTERNATIONALS copy{};
  EXPECT_EQ(QkLang_GetInternationals(&copy, 100), 0u);
  // The wrong size yields 0, yet cbSize is still filled in with the size passed.
  EXPECT_EQ(copy.cbSize, 100u);
  EXPECT_EQ(QkSetLangID(nullptr), 0);
  QkLang_GetInternationals(&copy, sizeof(copy));
  EXPECT_EQ(copy.cbSize, 796u);
  EXPECT_EQ(LangU8(copy.szLang3), "ENU");
  (void)buf;
  HQKLANG k = qk::KernelLang();
  EXPECT_STREQ(QkGetMultiByteFromPrintString(k, u"Caf\u00e9"), "Caf\xe9");
  EXPECT_EQ(LangU8(QkGetPrintFromMultiByteString(k, "Caf\xe9")), "Café");
  EXPECT_EQ(LangU8(QkGetPrintFromMultiByteString(k, "")), "");
  char mb[4];
  EXPECT_EQ(QkWideToMultiByteN(mb, u"abc", 4, CP_ACP), 3);
  EXPECT_STREQ(mb, "abc");
  // Text that does not fit gives 0, not the length of a shortened copy.
  EXPECT_EQ(QkWideToMultiByteN(mb, u"abcdef", 4, CP_ACP), 0);
  EXPECT_FALSE(QkLang_DetectMultiByteCharacters((const BYTE*)"\x81\x40", 2));  // 1252 is single-byte
  DWORD cp = 7;
  // The literal is split after \x9f because the e that follows would otherwise be read as another
  // hex digit.
  const char* utf8 = "Gr\xc3\xb6\xc3\x9f" "e und Stra\xc3\x9f" "en, \xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac";
  const HRESULT hr = QkLang_DetectPossibleCodepage((const BYTE*)utf8, (DWORD)strlen(utf8), &cp);
  // Two outcomes are accepted: 65001 is found, or the call reports failure and clears cp. As cp
  // started at 7, leaving it alone fails both.
  EXPECT_TRUE(hr == S_OK ? cp == 65001 : (hr == (HRESULT)0x8004E1FDu && cp == 0));
}

}  // namespace

namespace {

TEST_F(LangTest, LabelTokensFollowTheKernelLanguage) {
  // The label tokens read the kernel language, so the test's handle is installed there. The
  // previous one has to return before TearDown closes h_.
  HQKLANG previous = qk::SetKernelLang(h_);
  ASSERT_EQ(QkPrintF_InitTokens(), S_OK);
  QkPlat_SetUserLocale(1033);
  WCHAR buf[64];
  QkLang_GetInternationals(nullptr, 0);
  QkPrintF(buf, u"$(SMPTE.Label.Drop) $(MusicTime.Label)");
  EXPECT_EQ(LangU8(buf), "hr:mn:sc,fr ms.bt.tk");
  ASSERT_TRUE(QkLang_UpdateKernelLCID(h_, 1031));
  // Called again after the language change and before the next print, in the same order as above.
  QkLang_GetInternationals(nullptr, 0);
  QkPrintF(buf, u"$(SMPTE.Label.NonDrop.Full)");
  EXPECT_EQ(LangU8(buf), "Stunden:Minuten:Sekunden.Frames");
  QkLang_UpdateKernelLCID(h_, 1033);
  QkPrintF_FreeTokens();
  QkPlat_SetUserLocale(0);
  qk::SetKernelLang(previous);
}

}  // namespace
