// Effect packages and chain blocks: saving with a new id, the ".qkg" file as the chain's stream,
// where a package's data is found (StreamRel, Stream, VirtualStore, registry), refused stored
// paths, raw package data by size, renaming, deleting, the enumerator, and chain blocks in memory
// and in files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fxstore_fixture.h"

namespace {

using fxstoretest::ChainStandIn;
using fxstoretest::FileBytes;
using fxstoretest::State;

const std::u16string kRoot = u"Software\\DirectShow\\Presets\\FX Packages\\";

_fxpackage_data PackageRecord(const std::u16string& name, DWORD type = 7, DWORD flags = 9) {
  _fxpackage_data p{};
  lstrcpynW(p.name, name.c_str(), 260);
  p.type = type;
  p.flags = flags;
  return p;
}

class PackageTest : public fxstoretest::StoreTest {
 protected:
  std::u16string Key(const GUID& id) const { return kRoot + Braces(id); }
  std::string OwnFolder(const GUID& id) const {
    return appData_ + "/Tarvo/FX Packages/" + qktest::Utf16ToUtf8(Braces(id));
  }
  // Saves a stand-in chain with this stream as a new package.
  _fxpackage_data Save(const std::u16string& name, const std::string& stream) {
    ChainStandIn chain;
    chain.state = stream;
    _fxpackage_data p = PackageRecord(name);
    EXPECT_EQ(FXPackage_SavePackage(chain.AsPersistStream(), &p), S_OK);
    return p;
  }
};

// A zero id gets a new GUID in the caller's record; the subkey is named after it; the file is the
// chain's stream exactly, under the Name made a file name with ".qkg", while "Name" keeps the text.
TEST_F(PackageTest, SaveAssignsIdAndWritesChainStream) {
  ChainStandIn chain;
  chain.state = State(3000, 5);
  _fxpackage_data p = PackageRecord(u"Vocal: a/b");
  ASSERT_EQ(FXPackage_SavePackage(chain.AsPersistStream(), &p), S_OK);
  ASSERT_NE(p.id, GUID_NULL);
  EXPECT_EQ(FXPackage_DoesPackageExist(&p.id), S_OK);
  const std::string file = OwnFolder(p.id) + "/Vocal_ a_b.qkg";
  EXPECT_EQ(FileBytes(file), chain.state);
  EXPECT_EQ(Native(Text(Value(Key(p.id), u"Stream").second)), file);
  EXPECT_EQ(Text(Value(Key(p.id), u"StreamRel").second), u"Vocal_ a_b.qkg");
  auto [type, name] = Value(Key(p.id), u"Name");
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(name.size(), 520u);
  EXPECT_EQ(Text(name), u"Vocal: a/b");
  EXPECT_EQ(chain.packageCalls, 1);
  EXPECT_EQ(chain.package.id, p.id);

  _fxpackage_data info{};
  ASSERT_EQ(FXPackage_GetPackageInfo(&p.id, &info), S_OK);
  EXPECT_EQ(std::u16string(info.name), u"Vocal: a/b");
  EXPECT_EQ(info.type, 7u);
  EXPECT_EQ(info.flags, 9u);

  // An extension of the Name is replaced; ".qkg" in any case stays.
  p = Save(u"Mix.old", "x");
  EXPECT_EQ(Text(Value(Key(p.id), u"StreamRel").second), u"Mix.qkg");
  p = Save(u"LOUD.QKG", "y");
  EXPECT_EQ(Text(Value(Key(p.id), u"StreamRel").second), u"LOUD.QKG");
  // A name that tries to leave the folder stays a file name in it.
  p = Save(u"..\\..\\evil", "z");
  EXPECT_EQ(FileBytes(OwnFolder(p.id) + "/.._.._evil.qkg"), "z");

  DWORD count = 5;
  EXPECT_EQ(FXPackage_GetPackageCount(0, &count), S_OK);
  EXPECT_EQ(count, 0u);
}

// The chain gets the package's stream with the caller's two flags in force (restored after), then
// the record; a stream the chain refuses brings the previous state back when reset is set, and the
// failure is answered.
TEST_F(PackageTest, LoadIntoChain) {
  _fxpackage_data p = Save(u"Drums", State(4000, 2));
  ChainStandIn chain;
  chain.state = "before";
  ASSERT_EQ(FXPackage_LoadPackage(&chain, &p, FALSE, TRUE), S_OK);
  ASSERT_EQ(chain.loaded.size(), 1u);
  EXPECT_EQ(chain.loaded[0], State(4000, 2));
  EXPECT_EQ(chain.flagsAtLoad[0], "0/1");
  EXPECT_EQ(chain.SetResetOnLoadFailure(1), 1u);  // restored
  EXPECT_EQ(chain.packageCalls, 1);

  const _fxpackage_data bad = Save(u"Bad", chain.refuse);
  _fxpackage_data q = bad;
  ChainStandIn other;
  other.state = "previous";
  EXPECT_EQ(FXPackage_LoadPackage(&other, &q, TRUE, FALSE), E_FAIL);
  ASSERT_EQ(other.loaded.size(), 2u);
  EXPECT_EQ(other.loaded[1], "previous");
  EXPECT_EQ(other.state, "previous");
  EXPECT_EQ(other.packageCalls, 0);

  // Without reset the record is given even so.
  ChainStandIn third;
  EXPECT_EQ(FXPackage_LoadPackage(&third, &q, FALSE, FALSE), E_FAIL);
  EXPECT_EQ(third.loaded.size(), 1u);
  EXPECT_EQ(third.packageCalls, 1);

  _fxpackage_data none = PackageRecord(u"none");
  EXPECT_EQ(FXPackage_LoadPackage(&chain, &none, FALSE, FALSE), E_POINTER);  // zero id
  CoCreateGuid(&none.id);
  EXPECT_EQ(FXPackage_LoadPackage(&chain, &none, FALSE, FALSE), S_FALSE);  // no key
}

// "StreamRel" wins over "Stream"; a "Stream" path whose file is gone is read from its VirtualStore
// twin; without a path the data is the registry's binary "Stream".
TEST_F(PackageTest, WhereTheDataIsFound) {
  _fxpackage_data p = Save(u"Rel", "from-appdata");
  // Stream names the program-files folder of the package, where a different file lies.
  const std::u16string programFiles =
      u"C:\\Program Files\\DirectShow Presets\\FX Packages\\" + Braces(p.id) + u"\\Rel.qkg";
  SetText(Key(p.id), u"Stream", programFiles);
  ChainStandIn chain;
  ASSERT_EQ(FXPackage_LoadPackage(&chain, &p, FALSE, FALSE), S_OK);
  EXPECT_EQ(chain.loaded.back(), "from-appdata");

  // Without StreamRel: the VirtualStore twin of the missing file.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(p.id).c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  RegDeleteValueW(k, u"StreamRel");
  RegCloseKey(k);
  ASSERT_FALSE(std::filesystem::exists(Native(programFiles)));
  const std::string twin = localAppData_ + "/VirtualStore/Program Files/DirectShow Presets/FX Packages/" +
                           qktest::Utf16ToUtf8(Braces(p.id)) + "/Rel.qkg";
  fxstoretest::WriteBytes(twin, "from-virtualstore");
  ASSERT_EQ(FXPackage_LoadPackage(&chain, &p, FALSE, FALSE), S_OK);
  EXPECT_EQ(chain.loaded.back(), "from-virtualstore");
  WCHAR path[MAX_PATH];
  ASSERT_EQ(FXPackage_GetFullPath(&p.id, path, MAX_PATH), S_OK);
  EXPECT_EQ(Native(path), twin);

  // Registry data.
  SetValue(Key(p.id), u"Stream", REG_BINARY, "in-registry", 11);
  ASSERT_EQ(FXPackage_LoadPackage(&chain, &p, FALSE, FALSE), S_OK);
  EXPECT_EQ(chain.loaded.back(), "in-registry");
  EXPECT_EQ(FXPackage_GetFullPath(&p.id, path, MAX_PATH), S_FALSE);
  ASSERT_EQ(FXPackage_LoadPackage_Old(&chain, &p, FALSE, FALSE), S_OK);
  EXPECT_EQ(chain.loaded.back(), "in-registry");
  SetValue(Key(p.id), u"Stream", REG_DWORD, "abcd", 4);
  const size_t loads = chain.loaded.size();
  EXPECT_EQ(FXPackage_LoadPackage_Old(&chain, &p, FALSE, FALSE), S_OK);  // nothing loaded
  EXPECT_EQ(FXPackage_LoadPackage(&chain, &p, FALSE, FALSE), QK_E_FILEOPEN);
  EXPECT_EQ(chain.loaded.size(), loads);
}

// Stored names and paths that lead out of the package's folders are refused: nothing is read, and
// deleting the package leaves the file they name alone.
TEST_F(PackageTest, StoredPathsOutsideThePackageFoldersAreRefused) {
  const std::string outside = scratch_ + "/victim.qkg";
  fxstoretest::WriteBytes(outside, "victim");
  struct Case {
    const char16_t* value;
    std::u16string text;
  } cases[] = {
      {u"StreamRel", u"..\\..\\..\\scratch\\victim.qkg"},
      {u"StreamRel", u".."},
      {u"Stream", Win(outside)},
      {u"Stream", Win(appData_) + u"\\Tarvo\\FX Packages\\x\\..\\..\\..\\..\\scratch\\victim.qkg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qktest::Utf16ToUtf8(c.text));
    _fxpackage_data p = Save(u"P", "mine");
    if (std::u16string(c.value) == u"Stream") {
      HKEY k = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(p.id).c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
      RegDeleteValueW(k, u"StreamRel");
      RegCloseKey(k);
    }
    SetText(Key(p.id), c.value, c.text);
    ChainStandIn chain;
    EXPECT_EQ(FXPackage_LoadPackage(&chain, &p, FALSE, FALSE), QK_E_FILEOPEN);
    EXPECT_TRUE(chain.loaded.empty());
    fxstoretest::StateFx sink(CLSID_QKGraph);
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    if (std::u16string(c.value) == u"Stream") {
      EXPECT_EQ(FXPackage_LoadPackageData(stream, &p), QK_E_FILEOPEN);
    }
    stream->Release();
    EXPECT_EQ(FXPackage_DeletePackage(&p.id), S_OK);
    EXPECT_NE(FXPackage_DoesPackageExist(&p.id), S_OK);
  }
  EXPECT_EQ(FileBytes(outside), "victim");
  // An extension that is not a plain ".ext" is refused before anything is written.
  _fxpackage_data p = PackageRecord(u"Raw");
  const std::string big = State(3000, 1);
  EXPECT_EQ(FXPackage_SavePackageData(reinterpret_cast<const BYTE*>(big.data()), 3000, &p, u"\\..\\..\\x"),
            E_INVALIDARG);
}

// Raw data up to 2048 bytes stays in the registry, more goes to "<Name><extension>"; both come
// back through LoadPackageData with the record.
TEST_F(PackageTest, RawDataBySize) {
  for (DWORD size : {2048u, 2049u, 200000u}) {
    SCOPED_TRACE(size);
    const std::string data = State(size, int(size));
    _fxpackage_data p = PackageRecord(u"Raw a/b", 3, 4);
    ASSERT_EQ(FXPackage_SavePackageData(reinterpret_cast<const BYTE*>(data.data()), size, &p, u".qkx"), S_OK);
    ASSERT_NE(p.id, GUID_NULL);
    auto [type, stored] = Value(Key(p.id), u"Stream");
    if (size <= 2048) {
      EXPECT_EQ(type, DWORD(REG_BINARY));
      EXPECT_EQ(stored, data);
    } else {
      EXPECT_EQ(type, DWORD(REG_SZ));
      EXPECT_EQ(Native(Text(stored)), OwnFolder(p.id) + "/Raw a_b.qkx");
      EXPECT_EQ(Value(Key(p.id), u"StreamRel").first, 0u);
    }
    _fxpackage_data back{};
    back.id = p.id;
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ASSERT_EQ(FXPackage_LoadPackageData(stream, &back), S_OK);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(fxstoretest::ReadAll(stream), data);
    stream->Release();
    EXPECT_EQ(std::u16string(back.name), u"Raw a/b");
    EXPECT_EQ(back.type, 3u);
    EXPECT_EQ(back.flags, 4u);
  }
  // Small data saved over a file-backed package is what loads next.
  _fxpackage_data p = Save(u"Was a file", State(3000, 3));
  ASSERT_EQ(FXPackage_SavePackageData(reinterpret_cast<const BYTE*>("small"), 5, &p, u".qkg"), S_OK);
  ChainStandIn chain;
  ASSERT_EQ(FXPackage_LoadPackage(&chain, &p, FALSE, FALSE), S_OK);
  EXPECT_EQ(chain.loaded.back(), "small");
}

// Renaming moves the file (Stream and StreamRel follow), also to a name that makes the same file;
// deleting removes the key, the file and its folder.
TEST_F(PackageTest, RenameAndDelete) {
  _fxpackage_data p = Save(u"Old", "data");
  const std::string folder = OwnFolder(p.id);
  lstrcpynW(p.name, u"New/Name", 260);
  ASSERT_EQ(FXPackage_RenamePackage(&p), S_OK);
  EXPECT_FALSE(std::filesystem::exists(folder + "/Old.qkg"));
  EXPECT_EQ(FileBytes(folder + "/New_Name.qkg"), "data");
  EXPECT_EQ(Native(Text(Value(Key(p.id), u"Stream").second)), folder + "/New_Name.qkg");
  EXPECT_EQ(Text(Value(Key(p.id), u"StreamRel").second), u"New_Name.qkg");
  EXPECT_EQ(Text(Value(Key(p.id), u"Name").second), u"New/Name");
  // The same file name again (the Name differs only where it is repaired) keeps the file.
  lstrcpynW(p.name, u"New:Name", 260);
  ASSERT_EQ(FXPackage_RenamePackage(&p), S_OK);
  EXPECT_EQ(FileBytes(folder + "/New_Name.qkg"), "data");

  ASSERT_EQ(FXPackage_DeletePackage(&p.id), S_OK);
  EXPECT_NE(FXPackage_DoesPackageExist(&p.id), S_OK);
  EXPECT_FALSE(std::filesystem::exists(folder));
  // A registry-held package has no file to delete.
  _fxpackage_data r = PackageRecord(u"Reg");
  ASSERT_EQ(FXPackage_SavePackageData(reinterpret_cast<const BYTE*>("abc"), 3, &r, u".qkg"), S_OK);
  EXPECT_EQ(FXPackage_DeletePackage(&r.id), S_OK);
  EXPECT_EQ(FXPackage_DeletePackage(&r.id), E_FAIL);
  _fxpackage_data info{};
  EXPECT_TRUE(FAILED(FXPackage_GetPackageInfo(&r.id, &info)));
  const GUID zero{};
  EXPECT_EQ(FXPackage_GetPackageInfo(&zero, &info), E_FAIL);
}

// The enumerator hands out every package's record once, passes over subkeys that are not ids, and
// starts again after Reset.
TEST_F(PackageTest, Enumerator) {
  const _fxpackage_data a = Save(u"A", "a");
  const _fxpackage_data b = Save(u"B", "b");
  SetText(kRoot + u"not a package", u"Name", u"stray");
  IEnumFXPackages* e = nullptr;
  ASSERT_EQ(FXPackage_CreateEnumerator(&e), S_OK);
  std::vector<std::u16string> names;
  _fxpackage_data rec{};
  ULONG fetched = 0;
  while (e->Next(1, &rec, &fetched) == S_OK) {
    EXPECT_EQ(fetched, 1u);
    EXPECT_TRUE(rec.id == a.id || rec.id == b.id);
    names.push_back(rec.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"B"}));
  EXPECT_EQ(e->Reset(), S_OK);
  _fxpackage_data many[4]{};
  EXPECT_EQ(e->Next(4, many, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(e->Next(4, many, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  e->Reset();
  e->Skip(3);
  EXPECT_EQ(e->Next(1, many, &fetched), S_FALSE);
  IEnumFXPackages* clone = nullptr;
  EXPECT_EQ(e->Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(e->Release(), 0u);
}

// ---- chain blocks -----------------------------------------------------------------------------------------

// The block: u32 N, the chain's class id, its stream; the file form is the same bytes.
TEST_F(PackageTest, ChainBlockLayout) {
  ChainStandIn chain;
  chain.state = "stream-bytes";
  BYTE* block = nullptr;
  DWORD size = 0;
  ASSERT_EQ(QkGraph_SaveToMem(chain.AsPersistStream(), &block, &size), S_OK);
  ASSERT_EQ(size, 4u + 16u + 12u);
  const std::string bytes(reinterpret_cast<const char*>(block), size);
  GlobalUnlock(GlobalHandle(block));
  GlobalFree(GlobalHandle(block));
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x1C\x00\x00\x00", 4));
  // {B4128601-702E-11D1-8253-00009290DD44} as WriteClassStm writes it.
  EXPECT_EQ(bytes.substr(4, 16), std::string("\x01\x86\x12\xB4\x2E\x70\xD1\x11\x82\x53\x00\x00\x92\x90\xDD\x44", 16));
  EXPECT_EQ(bytes.substr(20), "stream-bytes");

  const std::string path = scratch_ + "/chain.bin";
  HANDLE f = CreateFileW(Win(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_EQ(QkGraph_SaveToFile(chain.AsPersistStream(), f, &written), S_OK);
  CloseHandle(f);
  EXPECT_EQ(written, size);
  EXPECT_EQ(FileBytes(path), bytes);
}

// A file that ends before the length answers S_FALSE; one that ends before N bytes, or whose N
// cannot hold a class id, is refused without a chain.
TEST_F(PackageTest, CreateFromShortFiles) {
  struct Case {
    std::string bytes;
    HRESULT result;
  } cases[] = {
      {"", S_FALSE},
      {std::string("\x10\x00", 2), S_FALSE},
      {std::string("\xFF\xFF\xFF\x7F", 4) + std::string(16, 'x'), QK_E_FILEREAD},
      {std::string("\x20\x00\x00\x00", 4) + std::string(16, 'x'), QK_E_FILEREAD},
      {std::string("\x08\x00\x00\x00", 4) + std::string(8, 'x'), E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    const std::string path = scratch_ + "/short.bin";
    fxstoretest::WriteBytes(path, c.bytes);
    HANDLE f = CreateFileW(Win(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    IQKGraphBuilder* made = reinterpret_cast<IQKGraphBuilder*>(1);
    EXPECT_EQ(QkGraph_CreateFromFile(&made, f), c.result);
    EXPECT_EQ(made, nullptr);
    CloseHandle(f);
  }
}

// A chain saved to memory comes back from it with its name, and the name can be read from the
// block alone; a block whose chain does not load gives the description text and S_OK.
TEST_F(PackageTest, ChainRoundTripThroughMemory) {
  IQKGraphBuilder* chain = nullptr;
  ASSERT_EQ(QkAudio_CreateGraphObject(&chain), S_OK);
  ASSERT_EQ(chain->InitNew(), S_OK);
  WCHAR name[256] = u"Round Trip";
  ASSERT_EQ(chain->SetProperty(QKGRAPH_PROP_NAME, name), S_OK);
  BYTE* block = nullptr;
  DWORD size = 0;
  const HRESULT saved = QkGraph_SaveToMem(reinterpret_cast<IPersistStream*>(chain), &block, &size);
  chain->Release();
  if (saved == E_NOTIMPL) GTEST_SKIP() << "the chain's stream is not written yet";
  ASSERT_EQ(saved, S_OK);
  IQKGraphBuilder* back = nullptr;
  ASSERT_EQ(QkGraph_CreateFromMem(&back, block, 0, FALSE), S_OK);
  WCHAR got[256] = {};
  back->GetName(got);
  EXPECT_EQ(std::u16string(got), u"Round Trip");
  back->Release();
  WCHAR fromBlock[256] = {};
  EXPECT_EQ(QkGraph_GetNameFromMem(block, 0, fromBlock, 256), S_OK);
  EXPECT_EQ(std::u16string(fromBlock), u"Round Trip");
  GlobalUnlock(GlobalHandle(block));
  GlobalFree(GlobalHandle(block));
}

TEST_F(PackageTest, NameFromBlockThatDoesNotLoad) {
  std::string block = std::string("\x18\x00\x00\x00", 4) + std::string(16, '\0') + "garbage!";
  WCHAR text[256];
  std::fill(std::begin(text), std::end(text), u'?');
  EXPECT_EQ(QkGraph_GetNameFromMem(reinterpret_cast<const BYTE*>(block.data()), 0, text, 256), S_OK);
  EXPECT_EQ(std::u16string(text), u"");  // a new chain's description
  IQKGraphBuilder* made = reinterpret_cast<IQKGraphBuilder*>(1);
  EXPECT_TRUE(FAILED(QkGraph_CreateFromMem(&made, reinterpret_cast<const BYTE*>(block.data()), 0, FALSE)));
  EXPECT_EQ(made, nullptr);
  block[0] = 8;  // N too small for a class id
  EXPECT_EQ(QkGraph_GetNameFromMem(reinterpret_cast<const BYTE*>(block.data()), 0, text, 256), E_INVALIDARG);
}

}  // namespace
