// User presets of plug-ins: where a state goes by its size, the preset folder and its fallbacks,
// loading and deleting (also of stored paths that lead elsewhere), and the merged preset list of a
// chain filter with its reserved names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fxstore_fixture.h"
#include "shared/graph/qkgraphfilter.h"

namespace {

using fxstoretest::FileBytes;
using fxstoretest::State;
using fxstoretest::StateFx;

const CLSID kPresetFxId = fxtest::Id("6E1A3C40-2B7D-4F18-9C55-0A1B2C3D4E5F");

class PresetTest : public fxstoretest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    presets_ = dir_ + "/presets";
    std::filesystem::create_directories(presets_);
    ASSERT_EQ(QkDSFilter_SetDefaultSavePath(Win(presets_).c_str(), 0), S_OK);
  }
  std::u16string ClassKey() const { return u"Software\\DirectShow\\Presets\\" + Braces(kPresetFxId); }
  std::string ClassFolder() const { return presets_ + "/" + qktest::Utf16ToUtf8(Braces(kPresetFxId)); }
  std::string presets_;
};

// Up to 2048 bytes the state is the registry value itself; from 2049 on it is a ".dxp" file in the
// class folder (byte for byte the state, as `cmp` sees it) whose path the value holds. Both load
// back into the plug-in.
TEST_F(PresetTest, StateGoesToRegistryOrFileBySize) {
  struct Case {
    size_t size;
    DWORD type;
  } cases[] = {{0, REG_BINARY}, {1, REG_BINARY}, {2048, REG_BINARY}, {2049, REG_SZ}, {70000, REG_SZ}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    StateFx fx(kPresetFxId);
    fx.state = State(c.size, int(c.size));
    const std::u16string name = u"P" + qktest::Utf8ToUtf16(std::to_string(c.size));
    ASSERT_EQ(QkDSFilter_SavePreset(fx.Persist(), name.c_str(), 0), S_OK);
    auto [type, data] = Value(ClassKey(), name);
    ASSERT_EQ(type, c.type);
    if (c.type == REG_BINARY) {
      EXPECT_EQ(data, fx.state);
    } else {
      const std::string file = ClassFolder() + "/" + qktest::Utf16ToUtf8(name) + ".dxp";
      EXPECT_EQ(Native(Text(data)), file);
      const std::string expected = scratch_ + "/expected.bin";
      fxstoretest::WriteBytes(expected, fx.state);
      EXPECT_EQ(system(("cmp -s '" + file + "' '" + expected + "'").c_str()), 0);
    }
    const std::string saved = fx.state;
    fx.state = "changed";
    ASSERT_EQ(QkDSFilter_LoadPreset(fx.Persist(), name.c_str(), 0), S_OK);
    EXPECT_EQ(fx.state, saved);
  }
  StateFx fx(kPresetFxId);
  DWORD count = 0;
  EXPECT_EQ(QkDSFilter_GetPresetCount(fx.Persist(), &count, 0), S_OK);
  EXPECT_EQ(count, 5u);
  // The video kind keeps its presets under a root of its own.
  EXPECT_EQ(QkDSFilter_GetPresetCount(fx.Persist(), &count, 1), S_FALSE);
  EXPECT_EQ(count, 0u);
}

// A name with characters a file name cannot hold: the file is "a_b.dxp", the value keeps "a/b";
// deleting removes both. Unknown names load nothing and delete nothing, with S_OK.
TEST_F(PresetTest, FileNameFromPresetNameAndDelete) {
  StateFx fx(kPresetFxId);
  fx.state = State(5000, 3);
  ASSERT_EQ(QkDSFilter_SavePreset(fx.Persist(), u"a/b", 0), S_OK);
  const std::string file = ClassFolder() + "/a_b.dxp";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(Value(ClassKey(), u"a/b").first, DWORD(REG_SZ));
  // A name that tries to leave the folder stays a plain file name in it.
  ASSERT_EQ(QkDSFilter_SavePreset(fx.Persist(), u"..\\..\\up", 0), S_OK);
  EXPECT_TRUE(std::filesystem::exists(ClassFolder() + "/.._.._up.dxp"));

  WCHAR name[256];
  DWORD cch = 256;
  ASSERT_EQ(QkDSFilter_GetPresetName(fx.Persist(), 0, name, &cch, 0), S_OK);
  EXPECT_EQ(std::u16string(name), u"a/b");
  cch = 256;
  EXPECT_EQ(QkDSFilter_GetPresetName(fx.Persist(), 2, name, &cch, 0), S_FALSE);

  fx.state = "unchanged";
  EXPECT_EQ(QkDSFilter_LoadPreset(fx.Persist(), u"nothing", 0), S_OK);
  EXPECT_EQ(fx.state, "unchanged");
  EXPECT_EQ(fx.loads, 0);
  EXPECT_EQ(QkDSFilter_DeletePreset(fx.Persist(), u"nothing", 0), S_OK);

  EXPECT_EQ(QkDSFilter_DeletePreset(fx.Persist(), u"a/b", 0), S_OK);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Value(ClassKey(), u"a/b").first, 0u);
  DWORD count = 0;
  EXPECT_EQ(QkDSFilter_GetPresetCount(fx.Persist(), &count, 0), S_OK);
  EXPECT_EQ(count, 1u);
}

// Without a class subkey count, name, load and delete answer S_FALSE; a plug-in whose Save fails
// writes no preset and its failure comes back; a file that cannot be opened is QK_E_FILEOPEN.
TEST_F(PresetTest, Failures) {
  StateFx fx(kPresetFxId);
  DWORD count = 7, cch = 256;
  WCHAR name[256];
  EXPECT_EQ(QkDSFilter_GetPresetCount(fx.Persist(), &count, 0), S_FALSE);
  EXPECT_EQ(QkDSFilter_GetPresetName(fx.Persist(), 0, name, &cch, 0), S_FALSE);
  EXPECT_EQ(QkDSFilter_LoadPreset(fx.Persist(), u"x", 0), S_FALSE);
  EXPECT_EQ(QkDSFilter_DeletePreset(fx.Persist(), u"x", 0), S_FALSE);
  EXPECT_EQ(QkDSFilter_SavePreset(nullptr, u"x", 0), E_POINTER);

  fx.saveResult = E_ACCESSDENIED;
  EXPECT_EQ(QkDSFilter_SavePreset(fx.Persist(), u"x", 0), E_ACCESSDENIED);
  EXPECT_EQ(Value(ClassKey(), u"x").first, 0u);

  fx.saveResult = S_OK;
  fx.state = State(3000, 1);
  ASSERT_EQ(QkDSFilter_SavePreset(fx.Persist(), u"big", 0), S_OK);
  std::filesystem::remove(ClassFolder() + "/big.dxp");
  EXPECT_EQ(QkDSFilter_LoadPreset(fx.Persist(), u"big", 0), QK_E_FILEOPEN);
  // The plug-in's own Load failure is answered; its S_FALSE counts as success.
  fx.state = "small";
  ASSERT_EQ(QkDSFilter_SavePreset(fx.Persist(), u"small", 0), S_OK);
  fx.loadResult = S_FALSE;
  EXPECT_EQ(QkDSFilter_LoadPreset(fx.Persist(), u"small", 0), S_OK);
  fx.loadResult = E_UNEXPECTED;
  EXPECT_EQ(QkDSFilter_LoadPreset(fx.Persist(), u"small", 0), E_UNEXPECTED);
}

// A stored path is taken only for its ".dxp" file name inside the class folder: paths elsewhere,
// with "..", or to other kinds of files load nothing and are never deleted.
TEST_F(PresetTest, StoredPathsOutsideTheClassFolderAreRefused) {
  StateFx fx(kPresetFxId);
  fx.state = State(3000, 9);
  ASSERT_EQ(QkDSFilter_SavePreset(fx.Persist(), u"real", 0), S_OK);
  const std::string secret = scratch_ + "/secret.dxp";
  fxstoretest::WriteBytes(secret, "secret");
  const std::string other = ClassFolder() + "/notes.txt";
  fxstoretest::WriteBytes(other, "notes");
  const std::u16string stored[] = {
      Win(secret),
      Win(ClassFolder()) + u"\\..\\..\\scratch\\secret.dxp\\..",
      Win(other),
      u"..",
  };
  for (const std::u16string& path : stored) {
    SCOPED_TRACE(qktest::Utf16ToUtf8(path));
    SetText(ClassKey(), u"evil", path);
    fx.state = "mine";
    EXPECT_EQ(QkDSFilter_LoadPreset(fx.Persist(), u"evil", 0), QK_E_FILEOPEN);
    EXPECT_EQ(fx.state, "mine");
    EXPECT_EQ(QkDSFilter_DeletePreset(fx.Persist(), u"evil", 0), S_OK);
    EXPECT_EQ(Value(ClassKey(), u"evil").first, 0u);
  }
  EXPECT_EQ(FileBytes(secret), "secret");
  EXPECT_EQ(FileBytes(other), "notes");
  // A path to the same file name in another folder (an earlier preset folder) is looked for in
  // today's class folder.
  SetText(ClassKey(), u"moved", Win(scratch_ + "/old/real.dxp"));
  ASSERT_EQ(QkDSFilter_LoadPreset(fx.Persist(), u"moved", 0), S_OK);
  EXPECT_EQ(fx.state, State(3000, 9));
}

// "DefLocation" is used when it expands to a writable folder; otherwise the large preset goes into
// "Tarvo\FX Presets\" of the application-data folder, which becomes the new "DefLocation".
TEST_F(PresetTest, PresetFolderAndFallback) {
  SaveEnv("QKFXTEST_PRESETS", qktest::Utf16ToUtf8(Win(presets_)));
  ASSERT_EQ(QkDSFilter_SetDefaultSavePath(u"%QKFXTEST_PRESETS%", 0), S_OK);
  EXPECT_EQ(Value(u"Software\\DirectShow\\Presets\\", u"DefLocation").first, DWORD(REG_EXPAND_SZ));
  WCHAR folder[MAX_PATH];
  ASSERT_EQ(QkDSFilter_GetDefaultSavePath(folder, MAX_PATH, 0), S_OK);
  EXPECT_EQ(Native(folder), presets_);
  EXPECT_EQ(QkDSFilter_GetDefaultSavePath(folder, 4, 0), S_FALSE);  // does not fit
  StateFx fx(kPresetFxId);
  fx.state = State(2049, 4);
  ASSERT_EQ(QkDSFilter_SavePreset(fx.Persist(), u"one", 0), S_OK);
  EXPECT_TRUE(std::filesystem::exists(ClassFolder() + "/one.dxp"));

  ASSERT_EQ(QkDSFilter_SetDefaultSavePath(Win(dir_ + "/missing/folder").c_str(), 0), S_OK);
  EXPECT_EQ(QkDSFilter_GetDefaultSavePath(folder, MAX_PATH, 0), S_FALSE);
  ASSERT_EQ(QkDSFilter_SavePreset(fx.Persist(), u"two", 0), S_OK);
  const std::string fallback = appData_ + "/Tarvo/FX Presets/";
  EXPECT_TRUE(std::filesystem::exists(fallback + qktest::Utf16ToUtf8(Braces(kPresetFxId)) + "/two.dxp"));
  auto [type, data] = Value(u"Software\\DirectShow\\Presets\\", u"DefLocation");
  EXPECT_EQ(type, DWORD(REG_EXPAND_SZ));
  EXPECT_EQ(Native(Text(data)), fallback);
  ASSERT_EQ(QkDSFilter_GetPresetFolder(folder, MAX_PATH, 0), S_OK);
  EXPECT_EQ(Native(folder), fallback);

  WCHAR text[64];
  EXPECT_EQ(std::u16string(QkDSFilter_GetRegRoot(text, 64, 1)), u"Software\\DXTransform\\Presets\\");
  EXPECT_EQ(std::u16string(QkDSFilter_GetFallbackFolder(text, 64, 0)), u"C:\\Program Files\\DirectShow Presets\\");
  EXPECT_EQ(QkDSFilter_GetDefaultSavePath(nullptr, 0, 0), E_POINTER);
}

// ---- the merged list of a chain filter ----------------------------------------------------------------

class PresetListTest : public PresetTest {
 protected:
  // A stand-alone chain filter hosting the plug-in.
  IQKGraphFilter* Host(StateFx* fx) {
    IQKGraphFilter* filter = nullptr;
    EXPECT_EQ(QkAudio_CreateFilterWrapper(&filter), S_OK);
    EXPECT_EQ(filter->SetFilter(fx), S_OK);
    return filter;
  }
  static std::u16string NameAt(IQKGraphFilter* f, DWORD index, DWORD size = 256) {
    WCHAR name[256] = {};
    if (f->GetPresetName(index, name, size) != S_OK) return u"(none)";
    return name;
  }
};

// Built-in A and B and the user preset Mine: "(Untitled)", "[Sys] B", "Mine"; selecting reaches
// the plug-in's own preset or loads the user preset, and sets the current index.
TEST_F(PresetListTest, BuiltInThenUserPresets) {
  StateFx fx(kPresetFxId);
  fx.builtIn = {u"A", u"B"};
  fx.state = "mine";
  ASSERT_EQ(QkDSFilter_SavePreset(fx.Persist(), u"Mine", 0), S_OK);
  IQKGraphFilter* f = Host(&fx);
  DWORD count = 0;
  ASSERT_EQ(f->GetPresetCount(&count), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(NameAt(f, 0), u"(Untitled)");
  EXPECT_EQ(NameAt(f, 1), u"[Sys] B");
  EXPECT_EQ(NameAt(f, 2), u"Mine");
  EXPECT_EQ(NameAt(f, 3), u"(none)");
  EXPECT_EQ(NameAt(f, 1, 4), u"[Sy");  // cut to the buffer

  DWORD current = 0;
  EXPECT_EQ(f->GetCurrentPreset(&current), S_FALSE);  // none chosen yet
  EXPECT_EQ(f->SelectPreset(1), S_OK);
  EXPECT_EQ(fx.state, "builtin:1");
  EXPECT_EQ(f->SelectPreset(2), S_OK);
  EXPECT_EQ(fx.state, "mine");
  EXPECT_EQ(f->GetCurrentPreset(&current), S_OK);
  EXPECT_EQ(current, 2u);
  EXPECT_EQ(f->SelectPreset(3), S_FALSE);
  EXPECT_EQ(f->GetCurrentPreset(&current), S_OK);
  EXPECT_EQ(current, 2u);
  f->Release();

  // A VST plug-in's built-in presets keep their own names.
  fxtest::FakeVstList list({kPresetFxId}, {});
  fxtest::VstListScope scope(&list);
  f = Host(&fx);
  EXPECT_EQ(NameAt(f, 0), u"A");
  EXPECT_EQ(NameAt(f, 1), u"B");
  EXPECT_EQ(NameAt(f, 2), u"Mine");
  f->Release();
}

// A plug-in without any preset gets the user preset "(Untitled)" (its current state) the first
// time its presets are counted.
TEST_F(PresetListTest, EmptyListGetsUntitled) {
  StateFx fx(kPresetFxId);
  fx.state = "first";
  IQKGraphFilter* f = Host(&fx);
  DWORD count = 0;
  ASSERT_EQ(f->GetPresetCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(NameAt(f, 0), u"(Untitled)");
  EXPECT_EQ(Value(ClassKey(), u"(Untitled)").second, "first");
  f->Release();
}

// Reserved names cannot be saved or deleted through a chain filter; other names go through.
TEST_F(PresetListTest, ReservedNames) {
  StateFx fx(kPresetFxId);
  fx.state = "s";
  IQKGraphFilter* f = Host(&fx);
  struct Case {
    const char16_t* name;
    HRESULT save;
  } cases[] = {
      {u"(Untitled)", E_ACCESSDENIED}, {u"[Sys] B", E_ACCESSDENIED}, {u"[Sys] ", E_ACCESSDENIED},
      {u"", S_FALSE},                  {u"[sys] B", S_OK},          {u"(Untitled) 2", S_OK},
      {u"[Sys]B", S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qktest::Utf16ToUtf8(c.name));
    EXPECT_EQ(f->SavePreset(c.name), c.save);
    EXPECT_EQ(f->DeletePreset(c.name), c.save);
  }
  EXPECT_EQ(f->SavePreset(nullptr), S_FALSE);
  f->Release();
}

}  // namespace
