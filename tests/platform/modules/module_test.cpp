// Modules: loading, reference counts, entry points, handles, file names, search, system table.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include "platform/modules/module_fixture.h"
#include "platform/modules/winres.h"

using namespace qktest;

namespace {

// RTLD_NOLOAD gives a handle only when the object is already mapped and never loads it. Success
// still adds a reference, which dlclose gives back; afterwards the pointer is only compared with
// null.
bool TestModMapped() {
  void* dl = dlopen(TestModPath(), RTLD_LAZY | RTLD_NOLOAD);
  if (dl) dlclose(dl);
  return dl != nullptr;
}

}  // namespace

TEST(ModuleNames, Candidates) {
  using V = std::vector<std::string>;
  // The name as given comes first, then the shared object forms for names that end in .dll or have
  // no suffix. A .DLL in capitals adds a lower-case form, and "X.dll" is not listed twice. Other
  // suffixes stand alone, and a final dot asks for the bare name without any mapping.
  struct Case {
    const char* name;
    V files;
  } cases[] = {
      {"X", {"X.dll", "libX.so", "X.so"}},
      {"X.dll", {"X.dll", "libX.so", "X.so"}},
      {"X.DLL", {"X.DLL", "X.dll", "libX.so", "X.so"}},
      {"a.b.dll", {"a.b.dll", "liba.b.so", "a.b.so"}},
      {"X.LNG", {"X.LNG"}},
      {"hhctrl.ocx", {"hhctrl.ocx"}},
      {"X.", {"X"}},
  };
  for (const Case& c : cases) EXPECT_EQ(qkplat::ModuleFileCandidates(c.name), c.files) << c.name;
}

TEST(Modules, NormalLoadRunsCodeAndResolvesOwnExportsOnly) {
  // Tests share one process and its environment, so a mark left by an earlier load has to go
  // first.
  unsetenv("QK_TESTMOD_LOADED");
  HMODULE h = LoadLibraryW(W(TestModPath()).c_str());
  ASSERT_NE(h, nullptr) << GetLastError();
  // Only the module's constructor sets this, so its presence proves that code ran.
  EXPECT_NE(getenv("QK_TESTMOD_LOADED"), nullptr);

  auto add = reinterpret_cast<int (*)(int, int)>(GetProcAddress(h, "QkTestMod_Add"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  // Not exported, an ordinal, and a name the module only imports.
  for (LPCSTR name : {"QkTestMod_Hidden", (LPCSTR)MAKEINTRESOURCEW(1), "setenv", "no_such_entry"}) {
    // A plain dlsym on the handle also searches the libraries the module depends on and would find
    // setenv there, so GetProcAddress has to keep to the module's own exports. The ordinal is a
    // small number in a pointer and must not be read as text.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(h, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }

  // With UNCHANGED_REFCOUNT no reference is taken, so the single FreeLibrary at the end still
  // balances the single load.
  HMODULE byAddr = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(add), &byAddr));
  EXPECT_EQ(byAddr, h);
  // By name, through the ".dll" mapping, without case, and by its full path in system syntax.
  for (std::u16string name : {std::u16string(u"qk_testmod"), std::u16string(u"QK_TESTMOD.DLL"),
                              std::u16string(u"libqk_testmod.so"), qkplat::FromNativePath(RealPath(TestModPath()))})
    EXPECT_EQ(GetModuleHandleW(name.c_str()), h) << qkplat::Utf16ToUtf8(name);
  EXPECT_TRUE(FreeLibrary(h));
}

TEST(Modules, ReferenceCounts) {
  const std::u16string path = W(TestModPath());
  unsetenv("QK_TESTMOD_UNLOADED");
  HMODULE h1 = LoadLibraryW(path.c_str());
  HMODULE h2 = LoadLibraryW(path.c_str());
  ASSERT_NE(h1, nullptr);
  EXPECT_EQ(h1, h2);
  HMODULE h3 = nullptr;
  // Without flags this call takes a reference of its own, the third after two loads. Three
  // FreeLibrary calls are therefore needed.
  ASSERT_TRUE(GetModuleHandleExW(0, u"qk_testmod", &h3));
  EXPECT_EQ(h3, h1);
  EXPECT_TRUE(FreeLibrary(h1));
  EXPECT_TRUE(FreeLibrary(h2));
  // GetModuleHandleW adds no reference, so this lookup does not keep the module loaded.
  EXPECT_EQ(GetModuleHandleW(u"qk_testmod"), h1);  // one reference left
  EXPECT_EQ(getenv("QK_TESTMOD_UNLOADED"), nullptr);
  EXPECT_TRUE(FreeLibrary(h3));
  // The destructor's mark appears only with the last release, and the next check shows that the
  // object is really unmapped.
  EXPECT_NE(getenv("QK_TESTMOD_UNLOADED"), nullptr);
  EXPECT_FALSE(TestModMapped());
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleW(u"qk_testmod"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // A language module is shared the same way.
  const std::u16string lng = W(TestModLng());
  HMODULE l1 = LoadLibraryW(lng.c_str());
  HMODULE l2 = LoadLibraryW(lng.c_str());
  ASSERT_NE(l1, nullptr);
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(GetModuleHandleW(u"libqk_testmod.LNG"), l1);
  EXPECT_TRUE(FreeLibrary(l1));
  // l2 has the same value as l1; one reference is left, so resources can still be found.
  EXPECT_NE(FindResourceW(l2, MAKEINTRESOURCEW(IDD_SMALL), RT_DIALOG), nullptr);
  EXPECT_TRUE(FreeLibrary(l2));
  SetLastError(0);
  // The handle is stale now. It has to be looked up among the loaded modules and refused, not
  // followed as a pointer.
  EXPECT_EQ(FindResourceW(l2, MAKEINTRESOURCEW(IDD_SMALL), RT_DIALOG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(FreeLibrary(l2));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Modules, DataFileLoadsRunNoCode) {
  // Needs every earlier load in this process to be released; a module left mapped would make the
  // checks at the end meaningless.
  ASSERT_FALSE(TestModMapped());
  unsetenv("QK_TESTMOD_LOADED");
  const std::u16string path = W(TestModPath());
  for (DWORD flags : {LOAD_LIBRARY_AS_DATAFILE, LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE, LOAD_LIBRARY_AS_IMAGE_RESOURCE,
                      DONT_RESOLVE_DLL_REFERENCES, LOAD_LIBRARY_AS_DATAFILE | LOAD_WITH_ALTERED_SEARCH_PATH}) {
    HMODULE h = LoadLibraryExW(path.c_str(), nullptr, flags);
    ASSERT_NE(h, nullptr) << flags;
    WCHAR buf[32];
    // LoadStringW returns the number of characters without the terminator. Resources are readable
    // in each of these modes although no code is loaded.
    EXPECT_EQ(LoadStringW(h, IDS_HELLO, buf, 32), 5);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(h, "QkTestMod_Add"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleW(u"qk_testmod"), nullptr);  // data files are no loaded modules
    EXPECT_TRUE(FreeLibrary(h));
  }
  // Checked once after all flag combinations: a constructor run by one of them would have left the
  // mark.
  EXPECT_EQ(getenv("QK_TESTMOD_LOADED"), nullptr);
  EXPECT_FALSE(TestModMapped());
}

TEST(Modules, FileNamesAndTruncation) {
  char exe[PATH_MAX];
  // readlink adds no terminator; one byte is held back so that there is room to add it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  const std::u16string exeName = qkplat::FromNativePath(exe);
  WCHAR buf[PATH_MAX];
  EXPECT_EQ(GetModuleFileNameW(nullptr, buf, PATH_MAX), exeName.size());
  EXPECT_EQ(std::u16string(buf), exeName);
  // The program's own handle and a null handle must name the same file.
  EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), buf, PATH_MAX), exeName.size());

  HMODULE so = LoadLibraryW(W(TestModPath()).c_str());
  HMODULE lng = LoadLibraryW(W(TestModLng()).c_str());
  ASSERT_NE(so, nullptr);
  ASSERT_NE(lng, nullptr);
  // The name has its links resolved, so the expected value goes through RealPath as well.
  EXPECT_EQ(GetModuleFileNameW(so, buf, PATH_MAX), qkplat::FromNativePath(RealPath(TestModPath())).size());
  EXPECT_EQ(std::u16string(buf), qkplat::FromNativePath(RealPath(TestModPath())));
  GetModuleFileNameW(lng, buf, PATH_MAX);
  EXPECT_EQ(std::u16string(buf), qkplat::FromNativePath(RealPath(TestModLng())));
  FreeLibrary(so);
  FreeLibrary(lng);

  // Too small a buffer: cut to nSize characters with the terminator; nSize and
  // ERROR_INSUFFICIENT_BUFFER come back.
  const DWORD len = (DWORD)exeName.size();
  struct Case {
    DWORD size, result, error;
    // Characters left before the terminator. A 30-character name in a buffer of 30 keeps 29 and
    // returns 30; in a buffer of 31 it fits whole and also returns 30. Only the error code tells
    // the two apart.
    size_t kept;
  } cases[] = {{len + 1, len, ERROR_SUCCESS, len},
               {len, len, ERROR_INSUFFICIENT_BUFFER, len - 1},
               {2, 2, ERROR_INSUFFICIENT_BUFFER, 1},
               {1, 1, ERROR_INSUFFICIENT_BUFFER, 0},
               {0, 0, ERROR_INSUFFICIENT_BUFFER, 0}};
  for (const Case& c : cases) {
    // The filler makes a write behind the given size visible in the check of buf[c.size].
    std::fill(std::begin(buf), std::end(buf), u'#');
    // A value no case expects, so success must set ERROR_SUCCESS itself and not merely leave the
    // old error.
    SetLastError(12345);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, c.size), c.result) << c.size;
    EXPECT_EQ(GetLastError(), c.error) << c.size;
    // With size 0 nothing is written, not even a terminator, so buf is no string that could be
    // compared.
    if (c.size) {
      EXPECT_EQ(std::u16string(buf), exeName.substr(0, c.kept)) << c.size;
    }
    EXPECT_EQ(buf[c.size], u'#') << "wrote past the buffer at size " << c.size;
  }

  SetLastError(0);
  // An unknown handle must leave an empty string, not the old contents.
  buf[0] = u'x';
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1000), buf, PATH_MAX), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, nullptr, 10), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Modules, HandlesByAddress) {
  HMODULE exe = GetModuleHandleW(nullptr);
  ASSERT_NE(exe, nullptr);
  HMODULE h = nullptr;
  const DWORD kAddr = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  // A static variable lies in the program's own image, so its address leads to the program's
  // module. Stack and heap addresses, tried further down, belong to no module.
  static int inThisProgram;
  ASSERT_TRUE(GetModuleHandleExW(kAddr, reinterpret_cast<LPCWSTR>(&inThisProgram), &h));
  EXPECT_EQ(h, exe);
  // A library that the loader brought in by its soname link (this program has the layer linked in).
  const void* demangle = reinterpret_cast<const void*>(&abi::__cxa_demangle);
  ASSERT_TRUE(GetModuleHandleExW(kAddr, static_cast<LPCWSTR>(demangle), &h));
  EXPECT_NE(h, exe);
  WCHAR buf[PATH_MAX];
  ASSERT_GT(GetModuleFileNameW(h, buf, PATH_MAX), 0u);
  const std::u16string file(buf);
  const size_t name = file.rfind(u'\\');
  // Checked first because substr throws when given npos.
  ASSERT_NE(name, std::u16string::npos);
  // The file, links resolved: "libstdc++.so.6.0.30", not "libstdc++.so.6".
  EXPECT_TRUE(file.substr(name).starts_with(u"\\libstdc++.so.6.")) << qkplat::Utf16ToUtf8(file);
  // The way back: the entry point looked up by name in the module found by address is the address
  // that was started from.
  EXPECT_EQ(reinterpret_cast<const void*>(GetProcAddress(h, "__cxa_demangle")), demangle);

  int onStack = 0;
  std::unique_ptr<int> onHeap(new int(0));
  for (const void* p : {(const void*)&onStack, (const void*)onHeap.get(), (const void*)nullptr}) {
    // Preset to a non-null value to show that a failed call clears the result.
    h = reinterpret_cast<HMODULE>(1);
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExW(kAddr, static_cast<LPCWSTR>(p), &h));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
  }
  // Pinning a module and leaving its count unchanged exclude each other.
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  nullptr, &h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Without a place for the handle the call is refused, even though a null name would mean the
  // program itself.
  EXPECT_FALSE(GetModuleHandleExW(0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Modules, BadFilesGiveClearErrors) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<uint8_t> lng = ReadAll(TestModLng());
  const std::vector<uint8_t> so = ReadAll(TestModPath());
  // The slices below take 7 and 32 bytes from the start, so the file has to be longer than that.
  ASSERT_GT(lng.size(), 64u);
  // Just an ELF header, 64 bytes. Magic, class and byte order are valid for a 64-bit little-endian
  // file; the low byte of e_machine, at offset 18, names the wrong machine.
  std::vector<uint8_t> i386(64, 0);
  std::copy_n(ELFMAG, SELFMAG, i386.begin());
  i386[EI_CLASS] = ELFCLASS64;
  i386[EI_DATA] = ELFDATA2LSB;
  i386[18] = EM_386;

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}},
      {"container cut to 7 bytes", std::vector<uint8_t>(lng.begin(), lng.begin() + 7)},
      {"container cut to its header", std::vector<uint8_t>(lng.begin(), lng.begin() + 32)},
      {"container cut in half", std::vector<uint8_t>(lng.begin(), lng.begin() + lng.size() / 2)},
      {"container short by one byte", std::vector<uint8_t>(lng.begin(), lng.end() - 1)},
      {"ELF for another machine", i386},
      {"shared object cut in half", std::vector<uint8_t>(so.begin(), so.begin() + so.size() / 2)},
  };
  for (const Case& c : cases) {
    // The suffix .LNG keeps the search to this one file. Each case overwrites it, so no module may
    // stay loaded from the one before.
    const std::string p = dir / "bad.LNG";
    WriteAll(p, c.bytes);
    // A normal load and a data-file load must both refuse the file and report the same error.
    for (DWORD flags : {0u, LOAD_LIBRARY_AS_DATAFILE}) {
      SetLastError(0);
      EXPECT_EQ(LoadLibraryExW(W(p).c_str(), nullptr, flags), nullptr) << c.what;
      EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT) << c.what << " flags " << flags;
    }
  }
  // A missing file has an error of its own, so callers can tell it from a damaged one.
  for (DWORD flags : {0u, LOAD_LIBRARY_AS_DATAFILE}) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(W(dir / "missing.dll").c_str(), nullptr, flags), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"qk_no_such_module_anywhere"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // A damaged container inside a sound shared object: a data-file load refuses the file, a
  // normal load runs the code but finds no resources.
  std::vector<uint8_t> damaged = so;
  // The search covers the 8 visible bytes of the marker, without the string's terminator.
  const char magic[] = "QKRSRC\r\n";
  auto at = std::search(damaged.begin(), damaged.end(), magic, magic + 8);
  ASSERT_NE(at, damaged.end());
  at[12] = at[13] = at[14] = at[15] = 0xFF;  // total size far beyond the symbol
  const std::string copy = dir / "libdamaged.so";
  WriteAll(copy, damaged);
  EXPECT_EQ(LoadLibraryExW(W(copy).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  HMODULE h = LoadLibraryW(W(copy).c_str());
  ASSERT_NE(h, nullptr);
  SetLastError(0);
  EXPECT_EQ(FindResourceW(h, MAKEINTRESOURCEW(IDD_SMALL), RT_DIALOG), nullptr);
  // The module is loaded but has no usable resources, which is a different error from the one for
  // an unknown handle.
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(h));

  // Bad arguments.
  struct Arg {
    // One bad argument in each row: a null name, an empty name, a file handle that is not null,
    // and a flag the loader does not accept.
    LPCWSTR name;
    HANDLE file;
    DWORD flags;
  } args[] = {{nullptr, nullptr, 0}, {u"", nullptr, 0}, {u"x.dll", reinterpret_cast<HANDLE>(1), 0},
              {u"x.dll", nullptr, 0x00100000u}};
  for (const Arg& a : args) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(a.name, a.file, a.flags), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(Modules, SearchFolders) {
  TempDir dir;
  // The process id makes the names unique, so a file in a regular search folder can't satisfy the
  // lookups that have to fail.
  const std::string pid = std::to_string(getpid());
  const std::string lngName = "qkmod_" + pid + ".LNG";
  const std::string soStem = "qkm" + pid;
  WriteAll(dir / lngName, ReadAll(TestModLng()));
  WriteAll(dir / ("lib" + soStem + ".so"), ReadAll(TestModPath()));
  const std::u16string lng = W(lngName), so = W(soStem);

  const char* old = getenv("LD_LIBRARY_PATH");
  // Copied because changing the environment can invalidate the pointer from getenv; old serves
  // only as a null test after this.
  const std::string saved = old ? old : "";
  // First shows that the module is not found without the folder, so the later successes are due to
  // the folder alone.
  unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(LoadLibraryW(lng.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // The first entry does not exist and must not end the search. The system's dynamic linker takes
  // this variable at program start, so the change works only because it is read again at load
  // time.
  setenv("LD_LIBRARY_PATH", ("/nonexistent:" + dir.path()).c_str(), 1);
  HMODULE a = LoadLibraryW(lng.c_str());
  HMODULE b = LoadLibraryExW(so.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);  // "qkmN" -> libqkmN.so
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  FreeLibrary(a);
  FreeLibrary(b);
  if (old)
    setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  else
    unsetenv("LD_LIBRARY_PATH");

  ASSERT_TRUE(SetDllDirectoryW(qkplat::FromNativePath(dir.path()).c_str()));
  a = LoadLibraryW(lng.c_str());
  EXPECT_NE(a, nullptr);
  FreeLibrary(a);
  // Null takes the folder out again, and the failed load on the next line proves it.
  ASSERT_TRUE(SetDllDirectoryW(nullptr));
  EXPECT_EQ(LoadLibraryW(lng.c_str()), nullptr);

  // With a folder (system syntax), the name mapping applies within that folder only.
  const std::u16string folder = qkplat::FromNativePath(dir.path()) + u"\\";
  // The file is there as lib<name>.so, so "<name>.dll" is found only through the name mapping.
  a = LoadLibraryExW((folder + so + u".dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  EXPECT_NE(a, nullptr);
  FreeLibrary(a);
  // The file exists one level up; a path with a folder must not fall back to other places.
  EXPECT_EQ(LoadLibraryW((folder + u"sub\\" + lng).c_str()), nullptr);
}

TEST(Modules, ModuleBringingTheSharedLayerEndsAProgramWithTheLayerLinkedIn) {
  // This program has the layer's objects linked in; the COM test server links libqkplatform.so.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the end of that process does not stop the test run.
  // Its error output must contain the message.
  EXPECT_DEATH(LoadLibraryW(W(QK_TESTCOM_PATH).c_str()), "two copies of the layer");
}

TEST(Modules, SystemModuleTable) {
  for (LPCWSTR absent : {u"wtsapi32.dll", u"WTSAPI32", u"cryptdll.dll"}) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(absent), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleW(absent), nullptr);
  }
  // Only the addresses matter: they stand in for entry points, and nothing calls them.
  static int one, two;
  const char* names[] = {"acmQkTestOne", "acmQkTestTwo"};
  void* procs[] = {&one, &two};
  // names[i] belongs to procs[i], and the count covers both arrays.
  ASSERT_TRUE(QkPlat_RegisterSystemModule(u"msacm32.dll", names, procs, 2));
  // Found without the suffix and in other case, like a module from a file.
  HMODULE h = LoadLibraryW(u"MSACM32");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetModuleHandleW(u"msacm32.dll"), h);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(h, "acmQkTestOne")), &one);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(h, "acmQkTestTwo")), &two);
  EXPECT_EQ(GetProcAddress(h, "acmQkTestThree"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(FindResourceW(h, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(h));

  // Refused are a null module name, a null list, a null entry in the list and a module name with a
  // folder. The lookup at the end shows that no failed call left a partial entry.
  const char* nullName[] = {nullptr};
  EXPECT_FALSE(QkPlat_RegisterSystemModule(nullptr, names, procs, 1));
  EXPECT_FALSE(QkPlat_RegisterSystemModule(u"winmm.dll", nullptr, procs, 1));
  EXPECT_FALSE(QkPlat_RegisterSystemModule(u"winmm.dll", nullName, procs, 1));
  EXPECT_FALSE(QkPlat_RegisterSystemModule(u"sub\\winmm.dll", names, procs, 1));
  EXPECT_EQ(GetModuleHandleW(u"winmm.dll"), nullptr);
}

TEST(Modules, ActivationContextsSucceed) {
  ACTCTXW ctx{};
  ctx.cbSize = sizeof ctx;
  HANDLE h = CreateActCtxW(&ctx);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Starts at 0, so the check after activation shows that a cookie was really stored. Deactivation
  // needs it and comes before the release.
  ULONG_PTR cookie = 0;
  EXPECT_TRUE(ActivateActCtx(h, &cookie));
  EXPECT_NE(cookie, 0u);
  EXPECT_TRUE(DeactivateActCtx(0, cookie));
  ReleaseActCtx(h);
  EXPECT_EQ(CreateActCtxW(nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ActivateActCtx(h, nullptr));
  EXPECT_TRUE(DisableThreadLibraryCalls(GetModuleHandleW(nullptr)));
}
