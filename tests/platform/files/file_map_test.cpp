// File mappings: sections over files and memory, views, named sections, and sections used by a
// child process (by name, and duplicated from this process).
#include <cstring>

#include "child.h"
#include "platform/files/file_fixture.h"

namespace {

// Checks that sections share memory between views in one process, between handles reached by name,
// and between the test program and a child run of itself. In the child tests the parent puts "to
// child" into a view, runs a child function through RunChildProcess, which waits for its end, and
// then looks for "to parent" in the same view. A child answers 0 for success and a different exit
// code for each failed step, so a failing check shows where it stopped. kGranule is the 64 KiB
// step that view offsets must keep to.
constexpr DWORD kGranule = 65536;

// The letters a to z repeat, so the content depends on the position and a view at a wrong offset
// shows. 65536 % 26 is 16, so the text at kGranule starts with "qrs", not "abc".
std::string MapPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

// Writes a handle value as hex text for a child's command line; the children read it back with
// strtoull in base 16.
std::u16string Hex(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return U16(buf);
}

}  // namespace

TEST_F(FileTest, SectionsOverAFile) {
  Write("m.bin", MapPattern(3 * kGranule));
  HANDLE f = CreateFileW(Path("m.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // A maximum size of 0 takes the size of the file, here three granules.
  HANDLE s = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_TRUE(s);
  // A length of 0 maps from the offset to the end of the section, so this view covers the whole
  // file, including the part that the second view shows.
  auto* all = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
  auto* second = static_cast<char*>(MapViewOfFile(s, FILE_MAP_READ, 0, kGranule, 10));
  ASSERT_TRUE(all);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(second, 3), MapPattern(kGranule + 3).substr(kGranule));
  all[kGranule] = '!';
  EXPECT_EQ(second[0], '!');  // views of one section see the same memory

  // Offsets, sizes and access are checked.
  SetLastError(0);
  // 4096 is a whole page but no multiple of 64 KiB, and offsets are held to the coarser step.
  EXPECT_EQ(MapViewOfFile(s, FILE_MAP_READ, 0, 4096, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
  EXPECT_EQ(MapViewOfFile(s, FILE_MAP_READ, 0, 3 * kGranule, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The offset is fine, but 131072 + 65537 is one byte more than the 196608 of the section. The
  // case above starts exactly at the end, where nothing is left to map.
  EXPECT_EQ(MapViewOfFile(s, FILE_MAP_READ, 0, 2 * kGranule, kGranule + 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(MapViewOfFile(s, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The file cannot be truncated under the section; it keeps the file open when the handle goes.
  SetFilePointer(f, 10, nullptr, FILE_BEGIN);
  EXPECT_FALSE(SetEndOfFile(f));
  EXPECT_EQ(GetLastError(), ERROR_USER_MAPPED_FILE);
  EXPECT_EQ(CreateFileW(Path("m.bin").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  CloseHandle(f);
  CloseHandle(s);
  // Both handles are closed by now; the view alone keeps the section usable, so this write still
  // has to reach the file.
  all[1] = '?';
  // The address need not be the start of a view or of a page.
  EXPECT_TRUE(FlushViewOfFile(all + 1, 1));
  EXPECT_TRUE(UnmapViewOfFile(all + 100));  // any address inside the view
  EXPECT_TRUE(UnmapViewOfFile(second));
  EXPECT_FALSE(UnmapViewOfFile(second));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  // Read through the host after the last view has gone. The '?' was flushed explicitly and the '!'
  // was not, yet both must be in the file.
  std::string data = Read("m.bin");
  EXPECT_EQ(data[1], '?');
  EXPECT_EQ(data[kGranule], '!');

  // A named section over a file: an opening by name reaches the same file.
  f = CreateFileW(Path("m.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The process id keeps test programs that run at the same time from meeting in one named
  // section.
  std::u16string name = U16("qk-test-filemap-" + std::to_string(getpid()));
  s = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, name.c_str());
  ASSERT_TRUE(s);
  // Asks for read access only, which is enough to see what is written through the other handle's
  // view.
  HANDLE byName = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_TRUE(byName);
  auto* w = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 16));
  auto* r = static_cast<char*>(MapViewOfFile(byName, FILE_MAP_READ, 0, 0, 16));
  ASSERT_TRUE(w && r);
  w[3] = '#';
  EXPECT_EQ(r[3], '#');
  UnmapViewOfFile(w);
  UnmapViewOfFile(r);
  CloseHandle(byName);
  CloseHandle(s);
  CloseHandle(f);

  // Truncation works again once the section is gone.
  f = CreateFileW(Path("m.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  SetFilePointer(f, kGranule, nullptr, FILE_BEGIN);
  EXPECT_TRUE(SetEndOfFile(f));
  CloseHandle(f);
}

TEST_F(FileTest, CopyOnWriteAndProtection) {
  Write("c.bin", MapPattern(100));
  Write("empty.bin", "");
  HANDLE f = CreateFileW(Path("c.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);  // a read-only handle
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The file has 100 bytes and a read-only section cannot grow it to 200. The read-write section
  // over the empty file below does grow its file.
  EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 200, nullptr), nullptr);  // beyond the file
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateFileMappingW(f, nullptr, 0x1234, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Copy-on-write needs only read access to the file, so the handle refused for PAGE_READWRITE
  // above is good enough here.
  HANDLE s = CreateFileMappingW(f, nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  auto* copy = static_cast<char*>(MapViewOfFile(s, FILE_MAP_COPY, 0, 0, 0));
  ASSERT_TRUE(copy);
  copy[0] = 'Z';  // a private copy: the file keeps its data
  // Writing the first byte gives the view its own copy of the page, and the rest of that page must
  // still show the file's data.
  EXPECT_EQ(copy[1], 'b');
  UnmapViewOfFile(copy);
  CloseHandle(s);
  CloseHandle(f);
  EXPECT_EQ(Read("c.bin"), MapPattern(100));

  f = CreateFileW(Path("empty.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // With size 0 the section would take the file's size, and an empty file has none to give.
  EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  s = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 5000, nullptr);  // grows the file
  ASSERT_TRUE(s);
  EXPECT_EQ(GetFileSize(f, nullptr), 5000u);
  CloseHandle(s);
  CloseHandle(f);
}

TEST(Sections, MemoryAndNamed) {
  // INVALID_HANDLE_VALUE asks for a section over memory. There is no file to take a size from, so
  // size 0 is an error here.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0x4000, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);  // 64 TiB: refused at once

  HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100000, nullptr);
  ASSERT_TRUE(s);
  auto* a = static_cast<uint8_t*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_TRUE(a);
  // 99999 is the last byte of the requested size, so this also shows that a view of length 0
  // reaches that far.
  EXPECT_EQ(a[99999], 0);  // zero-filled
  CloseHandle(s);          // the view keeps the section
  a[5] = 7;
  EXPECT_TRUE(UnmapViewOfFile(a));

  // A named section: a second creation and an opening reach the same memory.
  std::u16string name = U16("Local\\qk-test-map-" + std::to_string(getpid()));
  HANDLE n1 = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_TRUE(n1);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Creating an existing name succeeds and returns a handle to the first section; the larger size
  // asked for is ignored. Only ERROR_ALREADY_EXISTS tells the caller, so it must be read before
  // any other call.
  HANDLE n2 = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name.c_str());
  ASSERT_TRUE(n2);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE n3 = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_TRUE(n3);
  auto* w = static_cast<char*>(MapViewOfFile(n1, FILE_MAP_WRITE, 0, 0, 0));
  auto* r = static_cast<char*>(MapViewOfFile(n3, FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(w && r);
  EXPECT_EQ(MapViewOfFile(n2, FILE_MAP_READ, 0, 0, 8192), nullptr);  // its size is the first one's
  strcpy(w, "shared");
  EXPECT_STREQ(r, "shared");
  // One name, one object of any kind.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  std::u16string eventName = U16("qk-test-map-ev-" + std::to_string(getpid()));
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  // The reverse of the case above: here the event has the name first and the section is refused.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, eventName.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(ev);
  // The name goes with the last handle and view.
  CloseHandle(n1);
  CloseHandle(n2);
  CloseHandle(n3);
  UnmapViewOfFile(w);
  // All three handles and the view w are gone, so r is the only thing left that keeps the name
  // alive.
  HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());  // the view of n3 holds it
  EXPECT_TRUE(again);
  // This handle would hold the name too; it must be closed before r is unmapped, or the last
  // opening below would still succeed.
  CloseHandle(again);
  UnmapViewOfFile(r);
  SetLastError(0);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A view at a chosen address: there or not at all.
  s = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kGranule, nullptr);
  // Lets the system pick the address, which gives one that is certainly valid and in use for the
  // next call. Once it is unmapped, the same request must return exactly that address.
  void* at = MapViewOfFile(s, FILE_MAP_READ, 0, 0, 0);
  ASSERT_TRUE(at);
  EXPECT_EQ(MapViewOfFileEx(s, FILE_MAP_READ, 0, 0, 0, at), nullptr);  // taken
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  UnmapViewOfFile(at);
  EXPECT_EQ(MapViewOfFileEx(s, FILE_MAP_READ, 0, 0, 0, at), at);
  UnmapViewOfFile(at);
  CloseHandle(s);
}

// ---- a child process ---------------------------------------------------------------------

// argv: section name. Reads "to child" and answers "to parent".
QK_TEST_CHILD(map_named) {
  // The count covers only the child's own arguments, so argv[0] is the section name and not the
  // program.
  if (argc != 1) return 10;
  HANDLE s = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, U16(argv[0]).c_str());
  if (!s) return 2;
  auto* p = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
  if (!p) return 3;
  if (strcmp(p, "to child") != 0) return 4;
  // Written at 100, clear of the text at the start, so the question and the answer do not
  // overwrite each other.
  strcpy(p + 100, "to parent");
  UnmapViewOfFile(p);
  CloseHandle(s);
  return 0;
}

// argv: parent pid, section handle value (hex), expected size, options ("close" to take it over).
QK_TEST_CHILD(map_duplicate) {
  if (argc != 4) return 10;
  DWORD pid = DWORD(strtoul(argv[0], nullptr, 10));
  // The number means something only in the parent's handle table, so it is used solely as the
  // source of DuplicateHandle together with the parent's process handle.
  HANDLE source = reinterpret_cast<HANDLE>(uintptr_t(strtoull(argv[1], nullptr, 16)));
  HANDLE parent = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (!parent) return 2;
  HANDLE mine = nullptr;
  // DUPLICATE_SAME_ACCESS makes the call ignore the access argument of 0. With "close" the source
  // handle is also closed in the parent, which must not use it afterwards.
  DWORD options = DUPLICATE_SAME_ACCESS | (strcmp(argv[3], "close") == 0 ? DUPLICATE_CLOSE_SOURCE : 0);
  if (!DuplicateHandle(parent, source, GetCurrentProcess(), &mine, 0, FALSE, options)) return 3;
  CloseHandle(parent);
  SIZE_T size = SIZE_T(strtoull(argv[2], nullptr, 10));
  auto* p = static_cast<char*>(MapViewOfFile(mine, FILE_MAP_WRITE, 0, 0, 0));
  if (!p) return 4;
  if (strcmp(p, "to child") != 0) return 5;
  // "to parent" with its terminating zero takes 10 bytes, so it fills the very end of the section.
  // That works only if the child's view has the full size.
  strcpy(p + size - 10, "to parent");
  UnmapViewOfFile(p);
  CloseHandle(mine);
  return 0;
}

// argv: parent pid, a handle value of the parent that is no section.
QK_TEST_CHILD(map_duplicate_refused) {
  if (argc != 2) return 10;
  HANDLE parent = OpenProcess(PROCESS_DUP_HANDLE, FALSE, DWORD(strtoul(argv[0], nullptr, 10)));
  if (!parent) return 2;
  HANDLE h = nullptr;
  HANDLE event = reinterpret_cast<HANDLE>(uintptr_t(strtoull(argv[1], nullptr, 16)));
  // The value is a live handle in the parent, but to an event, so the kind is refused with
  // ERROR_NOT_SUPPORTED. The next value names no handle there and gives ERROR_INVALID_HANDLE
  // instead.
  if (DuplicateHandle(parent, event, GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS)) return 3;
  if (GetLastError() != ERROR_NOT_SUPPORTED) return 4;
  if (DuplicateHandle(parent, reinterpret_cast<HANDLE>(uintptr_t(0x7FFFFFFC)), GetCurrentProcess(), &h, 0, FALSE,
                      DUPLICATE_SAME_ACCESS))
    return 5;
  if (GetLastError() != ERROR_INVALID_HANDLE) return 6;
  return 0;
}

TEST(Sections, NamedSectionReadAndWrittenByAChild) {
  std::u16string name = U16("qk-test-map-child-" + std::to_string(getpid()));
  HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_TRUE(s);
  auto* p = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
  // Has to be in place before the child starts, since the child checks it once and does not wait
  // for it.
  strcpy(p, "to child");
  EXPECT_EQ(RunChildProcess("map_named", {name}), 0);
  EXPECT_STREQ(p + 100, "to parent");
  UnmapViewOfFile(p);
  CloseHandle(s);
}

TEST_F(FileTest, SectionsDuplicatedIntoAChild) {
  std::u16string pid = U16(std::to_string(getpid()));
  // A memory section.
  const SIZE_T size = 3 * kGranule;
  HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, DWORD(size), nullptr);
  ASSERT_TRUE(s);
  auto* p = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
  strcpy(p, "to child");
  EXPECT_EQ(RunChildProcess("map_duplicate", {pid, Hex(s), U16(std::to_string(size)), u"keep"}), 0);
  EXPECT_STREQ(p + size - 10, "to parent");
  // Clears the first child's answer, or the check after the second run would pass on the old text.
  // The "to child" at the start stays for that run.
  memset(p + size - 10, 0, 10);
  // DUPLICATE_CLOSE_SOURCE takes the handle away from this process.
  EXPECT_EQ(RunChildProcess("map_duplicate", {pid, Hex(s), U16(std::to_string(size)), u"close"}), 0);
  EXPECT_STREQ(p + size - 10, "to parent");
  // The child closed this handle from its side, so closing it again must fail. The view p is still
  // valid and is released separately.
  EXPECT_FALSE(CloseHandle(s));
  UnmapViewOfFile(p);

  // A section over a file.
  Write("shared.bin", std::string(4096, '\0'));
  HANDLE f = CreateFileW(Path("shared.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  s = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  // The section holds the file open by itself, so the child can be served after the file handle is
  // gone.
  CloseHandle(f);
  p = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
  strcpy(p, "to child");
  FlushViewOfFile(p, 0);
  EXPECT_EQ(RunChildProcess("map_duplicate", {pid, Hex(s), u"4096", u"keep"}), 0);
  EXPECT_STREQ(p + 4096 - 10, "to parent");
  UnmapViewOfFile(p);
  CloseHandle(s);
  // 4096 - 10 is 4086, and 9 characters leave out the terminating zero. View and section are
  // closed by now, so the child's text must be in the file itself.
  EXPECT_EQ(Read("shared.bin").substr(4086, 9), "to parent");

  // Only sections are served.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE keep = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  EXPECT_EQ(RunChildProcess("map_duplicate_refused", {pid, Hex(ev)}), 0);
  CloseHandle(keep);
  CloseHandle(ev);
}
