// Effect presets, packages and chain blocks from outside data: registry values (paths, names and
// data of any type) and file contents of any bytes, read through the preset loader, the package
// loaders and the chain-block readers. Files outside the preset and package folders must survive
// every input, deletes included.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/qkwin.h"
#include "shared/graph/qkfxpackage.h"
#include "shared/graph/qkfxpreset.h"

namespace {

// Presets spells this id in braces for both the folder and the registry key it fills, and
// FuzzFx::GetClassID returns the same id. The preset calls get only the object and a name, so all
// three uses must agree.
const CLSID kFuzzFxClass = {0x2F0C61A7, 0x5E11, 0x4B3C, {0x8D, 0x02, 0x6A, 0x71, 0x90, 0x3E, 0x44, 0x10}};
const GUID kFuzzPackage = {0x2F0C61A8, 0x5E11, 0x4B3C, {0x8D, 0x02, 0x6A, 0x71, 0x90, 0x3E, 0x44, 0x11}};

// Written once at start-up and not again, so a file lost to one input stays lost. There is one for
// each extension the planted files use, .dxp and .qkg.
std::string g_sentinels[2];

// Turns "/tmp/a" into "C:\tmp\a". Going through unsigned char keeps a byte such as 0xE9 at U+00E9
// instead of sign-extending it.
std::u16string WinPath(const std::string& native) {
  std::u16string out = u"C:";
  for (char c : native) out.push_back(c == '/' ? u'\\' : char16_t(static_cast<unsigned char>(c)));
  return out;
}

bool Exists(const std::string& native) {
  struct stat st {};
  return stat(native.c_str(), &st) == 0;
}

// A plug-in whose state is whatever it is given.
class FuzzFx final : public IPersistStream {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IPersistStream && riid != IID_IPersist) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = this;
    return S_OK;
  }
  // The object lives on the stack of Presets, so the counts are constants and Release deletes
  // nothing. No pointer to it may be used after Presets returns.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    *id = kFuzzFxClass;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Load(IStream* stream) override {
    char buf[4096];
    ULONG got = 0;
    // Drains the stream until a read fails or yields nothing, so that the loader has to supply all
    // the bytes it offers as state. The bytes themselves are dropped.
    while (SUCCEEDED(stream->Read(buf, sizeof buf, &got)) && got) {
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
};

// The byte count is stored as given, so callers passing text must count the terminator themselves.
// If the key cannot be created the value is simply left out and the input runs on.
void SetValue(const std::u16string& key, LPCWSTR name, DWORD type, const void* data, size_t bytes) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return;
  RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), DWORD(bytes));
  RegCloseKey(k);
}

DWORD TypeOf(uint8_t selector) {
  static const DWORD kTypes[] = {REG_SZ, REG_BINARY, REG_EXPAND_SZ, REG_DWORD};
  // The mask keeps the index inside the four entries: selector 22 gives 22 & 3 = 2, REG_EXPAND_SZ.
  // Packages uses the higher bits of the same byte as flags.
  return kTypes[selector & 3];
}

std::u16string Braces(REFGUID id) {
  // A braced GUID is 38 characters and a terminator, so 40 units hold it.
  WCHAR text[40] = {};
  StringFromGUID2(id, text, 40);
  return text;
}

// Feeds the same bytes to the file reader and to the memory reader, which differ in where the
// length comes from.
void ChainBlocks(qkfuzz::Input& in, const std::string& dir) {
  const std::vector<uint8_t> rest = in.Rest();
  const std::string path = dir + "/block.bin";
  qkfuzz::WriteFile(path, rest.data(), rest.size());
  HANDLE file = CreateFileW(WinPath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    IQKGraphBuilder* chain = nullptr;
    if (QkGraph_CreateFromFile(&chain, file) == S_OK && chain) chain->Release();
    CloseHandle(file);
  }
  // The memory form: its length is the caller's, here the input's.
  std::vector<uint8_t> block(4 + rest.size());
  const DWORD n = DWORD(rest.size());
  // The block starts with its own length: 10 input bytes make a 14-byte block whose first four
  // bytes hold 10. The vector has exactly that size, so a read past the stated length leaves the
  // allocation.
  std::memcpy(block.data(), &n, 4);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!rest.empty()) std::memcpy(block.data() + 4, rest.data(), rest.size());
  WCHAR name[256];
  QkGraph_GetNameFromMem(block.data(), 0, name, 256);
}

// Plants a preset file and a registry value, both under the name p, then loads, counts and
// deletes. The value is the part that may point anywhere, so the delete is the call the sentinels
// watch most closely.
void Presets(qkfuzz::Input& in) {
  const DWORD type = TypeOf(in.Byte());
  const std::u16string stored = in.Text16();
  const std::vector<uint8_t> content = in.Rest();
  FuzzFx fx;
  WCHAR folder[MAX_PATH];
  if (QkDSFilter_GetPresetFolder(folder, MAX_PATH, 0) != S_OK) abort();
  const std::u16string classFolder = std::u16string(folder) + Braces(kFuzzFxClass);
  CreateDirectoryW(classFolder.c_str(), nullptr);
  // CREATE_ALWAYS truncates whatever an earlier input left here, so each run sees only its own
  // content.
  HANDLE f = CreateFileW((classFolder + u"\\p.dxp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(f, content.data(), DWORD(content.size()), &written, nullptr);
    CloseHandle(f);
  }
  const std::u16string key = u"Software\\DirectShow\\Presets\\" + Braces(kFuzzFxClass);
  // Binary and number types get raw content, at most 4096 bytes, so a REG_DWORD may have a size
  // other than four. The string types get the text with its terminator: 3 units make 8 bytes.
  if (type == REG_BINARY || type == REG_DWORD)
    SetValue(key, u"p", type, content.data(), content.size() > 4096 ? 4096 : content.size());
  else
    SetValue(key, u"p", type, stored.c_str(), (stored.size() + 1) * 2);
  QkDSFilter_LoadPreset(&fx, u"p", 0);
  DWORD count = 0;
  QkDSFilter_GetPresetCount(&fx, &count, 0);
  QkDSFilter_DeletePreset(&fx, u"p", 0);
  // Removes the key whatever the delete call did, so the next input does not inherit this value.
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

void Packages(qkfuzz::Input& in) {
  // One byte steers the whole run: the low two bits pick the type of Stream, 4 adds StreamRel, 8
  // sets the third argument of FXPackage_LoadPackage and 16 asks for a rename. For example 22 = 16
  // + 4 + 2 stores REG_EXPAND_SZ with StreamRel and renames.
  const uint8_t selector = in.Byte();
  const DWORD type = TypeOf(selector);
  const std::u16string stream = in.Text16();
  const std::u16string relative = in.Text16();
  const std::u16string newName = in.Text16();
  const std::vector<uint8_t> content = in.Rest();
  const std::u16string key = u"Software\\DirectShow\\Presets\\FX Packages\\" + Braces(kFuzzPackage);
  WCHAR folder[MAX_PATH * 2];
  if (FXPackage_BuildPath(&kFuzzPackage, folder, MAX_PATH * 2) != S_OK) abort();
  CreateDirectoryW(folder, nullptr);
  HANDLE f = CreateFileW((std::u16string(folder) + u"\\p.qkg").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                         nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(f, content.data(), DWORD(content.size()), &written, nullptr);
    CloseHandle(f);
  }
  SetValue(key, u"Name", REG_SZ, newName.c_str(), (newName.size() + 1) * 2);
  if (type == REG_BINARY || type == REG_DWORD)
    SetValue(key, u"Stream", type, content.data(), content.size() > 4096 ? 4096 : content.size());
  else
    SetValue(key, u"Stream", type, stream.c_str(), (stream.size() + 1) * 2);
  if (selector & 4) SetValue(key, u"StreamRel", REG_SZ, relative.c_str(), (relative.size() + 1) * 2);

  _fxpackage_data package{};
  package.id = kFuzzPackage;
  IQKGraphBuilder* chain = nullptr;
  if (QkAudio_CreateGraphObject(&chain) == S_OK && chain) {
    // Both loaders run on the same chain, so the second one starts from whatever state the first
    // left, including that of a failed load.
    FXPackage_LoadPackage(chain, &package, (selector & 8) != 0, FALSE);
    FXPackage_LoadPackage_Old(chain, &package, FALSE, FALSE);
    chain->Release();
  }
  IStream* out = nullptr;
  if (CreateStreamOnHGlobal(nullptr, TRUE, &out) == S_OK) {
    FXPackage_LoadPackageData(out, &package);
    out->Release();
  }
  WCHAR path[MAX_PATH];
  FXPackage_GetFullPath(&kFuzzPackage, path, MAX_PATH);
  if (selector & 16) {
    // The limit of 260 counts the terminator, so a name of 300 units is cut to 259.
    lstrcpynW(package.name, newName.c_str(), 260);
    FXPackage_RenamePackage(&package);
  }
  IEnumFXPackages* e = nullptr;
  if (FXPackage_CreateEnumerator(&e) == S_OK) {
    _fxpackage_data records[2];
    ULONG fetched = 0;
    e->Next(2, records, &fetched);
    e->Release();
  }
  // Comes after all the reading calls and while the planted values are still in the registry, so
  // the delete has to work from the input's paths. The key is dropped only afterwards.
  FXPackage_DeletePackage(&kFuzzPackage);
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = qkfuzz::TempDir();
  // The registry and both XDG folders are redirected into the temporary directory before any
  // platform call below, so inputs work on private data instead of the user's.
  setenv("QK_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
  mkdir((dir + "/appdata").c_str(), 0700);
  mkdir((dir + "/local").c_str(), 0700);
  setenv("XDG_CONFIG_HOME", (dir + "/appdata").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/local").c_str(), 1);
  g_sentinels[0] = dir + "/sentinel.dxp";
  g_sentinels[1] = dir + "/sentinel.qkg";
  // The sentinels sit directly in the temporary directory, beside appdata and local rather than
  // inside them, so no legitimate preset or package delete reaches them.
  for (const std::string& s : g_sentinels) qkfuzz::WriteFile(s, "keep", 4);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  qkfuzz::Input in(data, size);
  const std::string& dir = qkfuzz::TempDir();
  switch (in.Byte() % 3) {
    case 0: ChainBlocks(in, dir); break;
    case 1: Presets(in); break;
    default: Packages(in); break;
  }
  // Checked after every input, so the abort falls on the input that removed the file. Only
  // existence is tested, not the content.
  for (const std::string& s : g_sentinels)
    if (!Exists(s)) abort();
  return 0;
}
