// Drives the archive class with arbitrary files: reading with every query by index and by name,
// the comment, the size, and opening for deleting (which copies a stub) and closing unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "data/qkarchive.h"
#include "fuzz_input.h"

namespace {
std::u16string WideArchive(const std::string& s) { return std::u16string(s.begin(), s.end()); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::InputDir input;
  if (!input.ok()) return 0;
  const std::string path = input.path() + "/in.qka";
  if (!qkfuzz::WriteFile(path, data, size)) return 0;
  const std::u16string wpath = WideArchive(path);
  CArchive2 a;
  if (a.Open(wpath.c_str(), QKARCHIVE_MODE_READ, nullptr) == S_OK) {
    const int count = a.GetArchiveCount();
    WCHAR name[MAX_PATH] = {};
    for (int i = 0; i < count && i < 64; ++i) {
      LONGLONG n;
      DWORD v;
      FILETIME ft;
      a.GetEntryName(i, name, MAX_PATH);
      a.GetEntryUncompressedSize(i, &n);
      a.GetEntryCompressedSize(i, &n);
      a.GetEntryCompressionType(i, &v);
      a.GetEntryFileTime(i, &ft);
      a.GetEntryCRC32(i, &v);
      a.GetEntryFileAttributes(i, &v);
    }
    a.GetEntryName(0, name, MAX_PATH);
    DWORD crc;
    a.GetEntryCRC32(name, &crc);
    a.IsEntryInArchive(u"x");
    WCHAR comment[1024];
    a.GetVolumeComment(comment, 1024);
    a.GetArchiveSize();
    a.Close();
  }
  if (a.Open(wpath.c_str(), QKARCHIVE_MODE_DELETE, nullptr) == S_OK) a.Close();
  return 0;
}
