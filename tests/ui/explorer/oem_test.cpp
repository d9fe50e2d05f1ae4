// Branding data: archives made with the `zip` tool beside a host module, the settings keys and
// their fall-backs, images and files taken out of the archive, the library's own archive form,
// and hostile archives that try to write outside the temporary folder or to unpack too much.
#include "ui/explorer/qkoem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/qkarchive.h"
#include "test_text.h"

namespace {

namespace ofs = std::filesystem;
using qktest::FromNativePath;
using qktest::ToNativePath;
using qktest::Utf16ToUtf8;

void OemWriteText(const ofs::path& p, const std::string& text) {
  ofs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A 3x2 RGB PNG written by python3's zlib, top row red, green, blue; bottom row white, black, grey.
void OemWritePng(const ofs::path& p) {
  const std::string script =
      "import struct,zlib,sys\n"
      "rows=[[(255,0,0),(0,255,0),(0,0,255)],[(255,255,255),(0,0,0),(128,128,128)]]\n"
      "raw=b''.join(b'\\0'+bytes(c for px in r for c in px) for r in rows)\n"
      "def ch(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
      "png=b'\\x89PNG\\r\\n\\x1a\\n'+ch(b'IHDR',struct.pack('>IIBBBBB',3,2,8,2,0,0,0))+ch(b'IDAT',zlib.compress(raw))+ch(b'IEND',b'')\n"
      "open(sys.argv[1],'wb').write(png)\n";
  const ofs::path py = p.parent_path() / "mkpng.py";
  OemWriteText(py, script);
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + py.string() + "' '" + p.string() + "'").c_str()), 0);
  ofs::remove(py);
}

class OemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qkoem-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The host module sits in a folder of its own, where the branding files go.
    ofs::create_directories(root_ / "host");
    ofs::copy_file(QK_OEMOWNER_PATH, root_ / "host" / "libqk_oemowner.so");
    module_ = LoadLibraryW(FromNativePath((root_ / "host" / "libqk_oemowner.so").string()).c_str());
    ASSERT_NE(module_, nullptr);
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    hadTmp_ = old != nullptr;
    ofs::create_directories(root_ / "tmp");
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (hadTmp_)
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    else
      unsetenv("TMPDIR");
    if (module_) FreeLibrary(module_);
    std::error_code ec;
    ofs::remove_all(root_, ec);
  }
  void TearDown() override {
    if (oem_) QkOem_Done(oem_);
    oem_ = nullptr;
  }

  // Zips the files (name -> content) into host/<archive> with `zip`, from the source folder
  // "src-<archive>", where extraNames are files written beforehand.
  static void Zip(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& extraNames = "") {
    const ofs::path src = root_ / ("src-" + archive);
    std::string names;
    for (const auto& [name, content] : files) {
      OemWriteText(src / name, content);
      names += " '" + name + "'";
    }
    ofs::remove(root_ / "host" / archive);
    const std::string cmd = "cd '" + src.string() + "' && zip -q -X '" + (root_ / "host" / archive).string() + "'" +
                            names + extraNames;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static std::u16string W(const std::string& s) { return qktest::Utf8ToUtf16(s); }
  static std::vector<std::string> TmpEntries() {
    std::vector<std::string> names;
    for (const auto& e : ofs::directory_iterator(root_ / "tmp")) names.push_back(e.path().filename().string());
    return names;
  }

  static inline ofs::path root_;
  static inline HMODULE module_ = nullptr;
  static inline std::string oldTmp_;
  static inline bool hadTmp_ = false;
  tQKOEM* oem_ = nullptr;
};

const char kOemIni[] =
    "[oem]\r\n"
    "build=0x1F\r\n"
    "exitpagewidth= 42\r\n"
    "exitpageheight=0X10\r\n"
    "globalpagewidth=800\r\n"
    "name=Partner Edition\r\n"
    "company=Oem Company\r\n"
    "homeurl=https://home.example/\r\n"
    "brandurl=https://brand.example/\r\n"
    "marquee=Welcome\r\n"
    "udatfile=0123456789\r\n"
    "logo=1\r\n"
    "empty=\r\n"
    "[special]\r\n"
    "name=Special Edition\r\n";

TEST_F(OemTest, MissingDataFileGivesNoHandleAndGettersGiveTheirDefaults) {
  tQKOEM* oem = reinterpret_cast<tQKOEM*>(1);
  EXPECT_EQ(QkOem_Init(&oem, nullptr, u"absent.oemdat", nullptr, module_), E_FAIL);
  EXPECT_EQ(oem, nullptr);
  EXPECT_EQ(QkOem_Init(nullptr, nullptr, nullptr, nullptr, module_), E_INVALIDARG);

  UINT n = 0;
  EXPECT_EQ(QkOem_GetBuild(nullptr, &n, 7), E_INVALIDARG);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(QkOem_GetUINT(nullptr, u"build", &n, 8), E_INVALIDARG);
  EXPECT_EQ(n, 8u);
  // The page-size getters check nothing and hand the null handle to the reader.
  using NumberGetter = HRESULT (*)(tQKOEM*, UINT*, UINT);
  for (NumberGetter get : {QkOem_GetExitPageWidth, QkOem_GetExitPageHeight, QkOem_GetExitPageTimer,
                           QkOem_GetGlobalPageWidth, QkOem_GetGlobalPageHeight}) {
    n = 0;
    EXPECT_EQ(get(nullptr, &n, 9), E_FAIL);
    EXPECT_EQ(n, 9u);
  }
  using TextGetter = HRESULT (*)(tQKOEM*, LPWSTR, int, LPCWSTR);
  for (TextGetter get : {QkOem_GetMarquee, QkOem_GetOemName, QkOem_GetCompanyName, QkOem_GetExitPage,
                         QkOem_GetAppIconFilename, QkOem_GetUDATFile, QkOem_GetIntroProject}) {
    WCHAR text[16] = u"x";
    EXPECT_EQ(get(nullptr, text, 16, u"dflt"), E_INVALIDARG);
    EXPECT_EQ(std::u16string(text), u"dflt");
  }
  BOOL has = TRUE;
  EXPECT_EQ(QkOem_HasLogo(nullptr, &has), E_INVALIDARG);
  EXPECT_FALSE(has);
}

TEST_F(OemTest, SettingsKeysNumbersAndFallBacks) {
  Zip("libqk_oemowner.oemdat", {{"libqk_oemowner.ini", kOemIni}});
  ASSERT_EQ(QkOem_Init(&oem_, nullptr, nullptr, nullptr, module_), S_OK);
  ASSERT_NE(oem_, nullptr);
  EXPECT_EQ(Utf16ToUtf8(oem_->iniName), "libqk_oemowner.ini");
  // The temporary folder: the data file's name and the process id under the temporary path.
  char expected[64];
  snprintf(expected, sizeof expected, "libqk_oemowner.oemdat-%x", (unsigned)getpid());
  EXPECT_EQ(TmpEntries(), std::vector<std::string>{expected});

  struct NumberCase {
    HRESULT (*get)(tQKOEM*, UINT*, UINT);
    HRESULT hr;
    UINT value;
  };
  const NumberCase numbers[] = {
      {QkOem_GetBuild, S_OK, 31},          {QkOem_GetExitPageWidth, S_OK, 42},
      {QkOem_GetExitPageHeight, S_OK, 16}, {QkOem_GetGlobalPageWidth, S_OK, 800},
      {QkOem_GetExitPageTimer, E_FAIL, 5}, {QkOem_GetGlobalPageHeight, E_FAIL, 5},
  };
  for (const NumberCase& c : numbers) {
    UINT v = 0;
    EXPECT_EQ(c.get(oem_, &v, 5), c.hr);
    EXPECT_EQ(v, c.value);
  }
  DWORD d = 0;
  EXPECT_EQ(QkOem_GetDWORD(oem_, u"empty", &d, 3), E_FAIL);  // an empty value counts as missing
  EXPECT_EQ(d, 3u);
  EXPECT_EQ(QkOem_GetDWORD(oem_, u"", &d, 4), E_INVALIDARG);
  EXPECT_EQ(d, 4u);

  struct TextCase {
    int which;  // -1: GetOemName, -2: GetCompanyName, -3: GetMarquee, else GetUrl(which)
    HRESULT hr;
    const char16_t* text;
  };
  const TextCase texts[] = {
      {-1, S_OK, u"Partner Edition"}, {-2, S_OK, u"Oem Company"},         {-3, S_OK, u"Welcome"},
      {0, S_OK, u"https://home.example/"}, {1, S_OK, u"https://brand.example/"}, {2, E_INVALIDARG, u"dflt"},
  };
  for (const TextCase& c : texts) {
    WCHAR text[64] = {};
    const HRESULT hr = c.which == -1   ? QkOem_GetOemName(oem_, text, 64, u"dflt")
                       : c.which == -2 ? QkOem_GetCompanyName(oem_, text, 64, u"dflt")
                       : c.which == -3 ? QkOem_GetMarquee(oem_, text, 64, u"dflt")
                                       : QkOem_GetUrl(oem_, c.which, text, 64, u"dflt");
    EXPECT_EQ(hr, c.hr) << c.which;
    EXPECT_EQ(std::u16string(text), c.text) << c.which;
  }
  WCHAR text[8] = u"zz";
  EXPECT_EQ(QkOem_GetExitPage(oem_, text, 8, nullptr), E_FAIL);
  EXPECT_EQ(std::u16string(text), u"");
  EXPECT_EQ(QkOem_GetString(oem_, u"name", text, 8, nullptr), S_OK);  // cut to the buffer
  EXPECT_EQ(std::u16string(text), u"Partner");

  BOOL has = FALSE;
  EXPECT_EQ(QkOem_HasLogo(oem_, &has), S_OK);
  EXPECT_TRUE(has);
  BITMAPINFO* logo = reinterpret_cast<BITMAPINFO*>(1);
  EXPECT_EQ(QkOem_GetLogoDib(oem_, 0, &logo), QK_E_NOTFOUND);
  EXPECT_EQ(logo, nullptr);

  // A value must fit whole with its terminator: 10 characters need 11.
  WCHAR udat[16] = u"old";
  EXPECT_EQ(QkOem_GetUDATFile(oem_, udat, 10, u"dflt"), QK_E_BUFFERTOOSMALL);
  EXPECT_EQ(std::u16string(udat), u"");
  EXPECT_EQ(QkOem_GetUDATFile(oem_, udat, 11, u"dflt"), S_OK);
  EXPECT_EQ(std::u16string(udat), u"0123456789");
  EXPECT_EQ(QkOem_GetIntroProject(oem_, udat, 16, u"intro.prj"), S_OK);
  EXPECT_EQ(std::u16string(udat), u"intro.prj");
  EXPECT_EQ(QkOem_GetIntroProject(oem_, udat, 16, nullptr), E_FAIL);
  EXPECT_EQ(std::u16string(udat), u"");

  // Done takes the settings file and the folder with it.
  QkOem_Done(oem_);
  oem_ = nullptr;
  EXPECT_TRUE(TmpEntries().empty());
}

TEST_F(OemTest, PreferredSectionComesFirstForEveryHandle) {
  Zip("section.oemdat", {{"brand.ini", kOemIni}});
  ASSERT_EQ(QkOem_Init(&oem_, u"special", u"section.oemdat", u"brand.ini", module_), S_OK);
  WCHAR text[64];
  EXPECT_EQ(QkOem_GetOemName(oem_, text, 64, nullptr), S_OK);
  EXPECT_EQ(std::u16string(text), u"Special Edition");
  EXPECT_EQ(QkOem_GetCompanyName(oem_, text, 64, nullptr), S_OK);  // not in "special": from "oem"
  EXPECT_EQ(std::u16string(text), u"Oem Company");
  // A second handle without a preferred name empties it for the first one too.
  tQKOEM* second = nullptr;
  ASSERT_EQ(QkOem_Init(&second, nullptr, u"section.oemdat", u"brand.ini", module_), S_OK);
  EXPECT_EQ(QkOem_GetOemName(oem_, text, 64, nullptr), S_OK);
  EXPECT_EQ(std::u16string(text), u"Partner Edition");
  // Each handle has a folder of its own, so that closing one leaves the other's files.
  EXPECT_NE(std::u16string(second->tempFolder), std::u16string(oem_->tempFolder));
  QkOem_Done(second);
  EXPECT_EQ(QkOem_GetOemName(oem_, text, 64, nullptr), S_OK);
}

TEST_F(OemTest, SplashImageAndApplicationIconComeOutOfTheArchive) {
  const ofs::path src = root_ / "src-images.oemdat";
  ofs::create_directories(src / "art");
  OemWritePng(src / "art" / "splash.png");
  ASSERT_EQ(std::system(("convert '" + (src / "art" / "splash.png").string() + "' -quality 100 '" +
                         (src / "art" / "splash.JPG").string() + "'")
                            .c_str()),
            0);
  Zip("images.oemdat",
      {{"oem.ini", "[oem]\nsplash=art\\splash.png\nappicon=app.ico\n[jpeg]\nsplash=art/splash.JPG\n"
                   "[bmp]\nsplash=app.bmp\n[escape]\nsplash=..\\..\\host\\libqk_oemowner.so\nappicon=../app.ico\n"},
       {"app.ico", "ICON BYTES"},
       {"app.bmp", "BM"}},
      " art/splash.png art/splash.JPG");
  ASSERT_EQ(QkOem_Init(&oem_, nullptr, u"images.oemdat", u"oem.ini", module_), S_OK);

  BITMAPINFO* dib = nullptr;
  ASSERT_EQ(QkOem_GetSplashDib(oem_, &dib), S_OK);
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(dib->bmiHeader.biWidth, 3);
  EXPECT_EQ(std::abs(dib->bmiHeader.biHeight), 2);
  GlobalFree(dib);

  WCHAR icon[MAX_PATH] = {};
  ASSERT_EQ(QkOem_GetAppIconFilename(oem_, icon, MAX_PATH, nullptr), S_OK);
  EXPECT_EQ(std::u16string(icon), std::u16string(oem_->tempFolder) + u"app.ico");
  std::ifstream in(ToNativePath(icon));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "ICON BYTES");
  QkOem_Done(oem_);

  // The extension decides the reader, without regard to case.
  ASSERT_EQ(QkOem_Init(&oem_, u"jpeg", u"images.oemdat", u"oem.ini", module_), S_OK);
  dib = nullptr;
  ASSERT_EQ(QkOem_GetSplashDib(oem_, &dib), S_OK);
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(dib->bmiHeader.biWidth, 3);
  GlobalFree(dib);
  QkOem_Done(oem_);

  // Another kind of image gives none.
  ASSERT_EQ(QkOem_Init(&oem_, u"bmp", u"images.oemdat", u"oem.ini", module_), S_OK);
  dib = reinterpret_cast<BITMAPINFO*>(8);
  EXPECT_EQ(QkOem_GetSplashDib(oem_, &dib), S_OK);
  EXPECT_EQ(dib, reinterpret_cast<BITMAPINFO*>(8));
  QkOem_Done(oem_);

  // Values that lead out of the folder are refused; the buffer stays as it was.
  ASSERT_EQ(QkOem_Init(&oem_, u"escape", u"images.oemdat", u"oem.ini", module_), S_OK);
  dib = nullptr;
  EXPECT_EQ(QkOem_GetSplashDib(oem_, &dib), QK_E_BADFILENAME);
  EXPECT_EQ(dib, nullptr);
  WCHAR kept[MAX_PATH] = u"kept";
  EXPECT_EQ(QkOem_GetAppIconFilename(oem_, kept, MAX_PATH, nullptr), QK_E_BADFILENAME);
  EXPECT_EQ(std::u16string(kept), u"kept");
}

TEST_F(OemTest, HostileArchivesWriteNothingOutsideTheFolder) {
  // Entries named "../x" and "../../escaped" next to the settings file.
  const ofs::path src = root_ / "src-slip" / "a" / "b";
  OemWriteText(src / "oem.ini", "[oem]\nappicon=oem.ini\n");
  OemWriteText(src.parent_path() / "x", "slip");
  OemWriteText(src.parent_path().parent_path() / "escaped", "slip");
  ofs::remove(root_ / "host" / "slip.oemdat");
  ASSERT_EQ(std::system(("cd '" + src.string() + "' && zip -q '" + (root_ / "host" / "slip.oemdat").string() +
                         "' oem.ini ../x ../../escaped")
                            .c_str()),
            0);
  ASSERT_EQ(QkOem_Init(&oem_, nullptr, u"slip.oemdat", u"oem.ini", module_), S_OK);
  WCHAR icon[MAX_PATH] = u"kept";
  EXPECT_EQ(QkOem_GetAppIconFilename(oem_, icon, MAX_PATH, nullptr), QK_E_BADFILENAME);
  EXPECT_EQ(std::u16string(icon), u"kept");
  EXPECT_FALSE(ofs::exists(root_ / "tmp" / "x"));
  EXPECT_FALSE(ofs::exists(root_ / "escaped"));
  QkOem_Done(oem_);
  oem_ = nullptr;

  // A settings file beyond the cap is not unpacked (it deflates to almost nothing).
  Zip("big.oemdat", {{"oem.ini", "[oem]\nname=x\n" + std::string(QKOEM_MAX_SETTINGS_BYTES, ';')}});
  EXPECT_EQ(QkOem_Init(&oem_, nullptr, u"big.oemdat", u"oem.ini", module_), HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(oem_, nullptr);

  // Neither a ZIP nor an archive of the library: the archive's error, no handle, no folder left.
  OemWriteText(root_ / "host" / "junk.oemdat", std::string(300, 'J'));
  EXPECT_TRUE(FAILED(QkOem_Init(&oem_, nullptr, u"junk.oemdat", u"oem.ini", module_)));
  EXPECT_EQ(oem_, nullptr);
  // A settings name from the caller is held to the same rule.
  EXPECT_EQ(QkOem_Init(&oem_, nullptr, u"slip.oemdat", u"../x", module_), E_INVALIDARG);
  EXPECT_TRUE(TmpEntries().empty());
}

TEST_F(OemTest, LibraryArchiveFormIsReadWhenTheFileIsNoZip) {
  const ofs::path src = root_ / "src-own";
  OemWriteText(src / "own.ini", "[oem]\nname=Own Archive\nappicon=icon.bin\n");
  OemWriteText(src / "icon.bin", "IC");
  const std::u16string archivePath = FromNativePath((root_ / "host" / "own.oemdat").string());
  {
    CArchive2 archive;
    ASSERT_EQ(archive.Open(archivePath.c_str(), QKARCHIVE_MODE_CREATE, nullptr), S_OK);
    for (const char* name : {"own.ini", "icon.bin"})
      ASSERT_TRUE(SUCCEEDED(archive.AddEntryToArchive(FromNativePath((src / name).string()).c_str(), 1, 6,
                                                      QKARCHIVE_ADD_NOBEGINITEM | QKARCHIVE_ADD_NOASK, nullptr)));
    ASSERT_EQ(archive.Close(), S_OK);
  }
  ASSERT_EQ(QkOem_Init(&oem_, nullptr, u"own.oemdat", u"own.ini", module_), S_OK);
  WCHAR text[64];
  EXPECT_EQ(QkOem_GetOemName(oem_, text, 64, nullptr), S_OK);
  EXPECT_EQ(std::u16string(text), u"Own Archive");
  WCHAR icon[MAX_PATH];
  ASSERT_EQ(QkOem_GetAppIconFilename(oem_, icon, MAX_PATH, nullptr), S_OK);
  EXPECT_TRUE(ofs::exists(ToNativePath(icon)));
}

}  // namespace
