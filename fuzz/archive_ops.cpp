// Drives the archive class's work on arbitrary archives: validating and extracting every entry
// (reading across volume files), taking a self-extracting file apart, splitting and merging
// volumes, deleting and appending (which copy the kept entries). Extraction writes below "out"
// and nowhere else, whatever the names; an entry just appended validates.
//
// Input: one byte of options (bit 0 flat extraction, bit 1 split, bit 2 delete, bit 3 append),
// one byte n (0 to 3) of volume files, n times a 16-bit length and the bytes of volume k + 1
// ("in<k+1>.qka"), then the archive ("in.qka").
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/qkarchive.h"
#include "fuzz_input.h"

namespace {

std::u16string WideOps(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// After extraction the input's folder holds only what the target put there.
void CheckFolder(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "out" || name == "apart" || name == "in.qka" || name == "in2.qka" ||
        name == "in3.qka" || name == "in4.qka")
      continue;
    std::fprintf(stderr, "unexpected file in the input's folder: %s\n", name.c_str());
    abort();
  }
  closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  const uint8_t options = in.Byte();
  qkfuzz::InputDir input;
  if (!input.ok()) return 0;
  const std::string dir = input.path();
  const int volumes = in.Byte() % 4;
  for (int k = 0; k < volumes; ++k) {
    const size_t length = std::min<size_t>(in.Byte() | in.Byte() << 8, in.left());
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) b = in.Byte();
    qkfuzz::WriteFile(dir + "/in" + std::to_string(k + 2) + ".qka", bytes.data(), bytes.size());
  }
  const std::vector<uint8_t> archive = in.Rest();
  const std::string path = dir + "/in.qka", out = dir + "/out", apart = dir + "/apart";
  if (!qkfuzz::WriteFile(path, archive.data(), archive.size())) return 0;
  const std::u16string wpath = WideOps(path);
  mkdir(out.c_str(), 0700);
  mkdir(apart.c_str(), 0700);
  CQkArchiveProgress progress;
  CArchive2 a;
  if (a.Open(wpath.c_str(), QKARCHIVE_MODE_READ, &progress) == S_OK) {
    LONGLONG n = 0;
    a.GetSizeExtractAll(&n);
    a.ValidateEntry(u"*.*");
    a.ValidateEntry(0);
    a.ExtractAll(WideOps(out).c_str(), QKARCHIVE_EXTRACT_NOASK | (options & 1 ? QKARCHIVE_EXTRACT_NOFOLDERS : 0));
    int two = 2;
    a.ExtractEntry(1, &two, WideOps(out).c_str(), 0);
    a.Close();
  }
  CheckFolder(dir);
  if (a.Open(wpath.c_str(), QKARCHIVE_MODE_SEA, &progress) == S_OK) {
    a.SplitSEA(WideOps(apart).c_str(), QKARCHIVE_SEA_NOASK);
    a.Close();
  }
  if ((options & 2) && a.Open(wpath.c_str(), QKARCHIVE_MODE_MULTIVOLUME, &progress) == S_OK) {
    if (a.GetMultiVolumeStatus() >= 2)
      a.MergeArchive(0);
    else
      a.SplitArchive(LONGLONG(64 + (options >> 4) * 37), QKARCHIVE_VOLUME_NOBEGINITEM);
    a.Close();
  }
  if ((options & 4) && a.Open(wpath.c_str(), QKARCHIVE_MODE_DELETE, &progress) == S_OK) {
    a.DeleteEntryFromArchive(options & 0x80 ? u"*.txt" : u"*.*", 0);
    a.Close();
  }
  if ((options & 8) && a.Open(wpath.c_str(), QKARCHIVE_MODE_APPEND, &progress) == S_OK) {
    const std::string add = dir + "/add.txt";
    qkfuzz::WriteFile(add, "added", 5);
    const bool added =
        a.AddEntryToArchive(WideOps(add).c_str(), options & 0x40 ? 1 : 0, 6, QKARCHIVE_ADD_NOASK, nullptr) == S_OK;
    // A close that fails (a kept entry that can't be copied) leaves the archive as it was.
    if (a.Close() == S_OK && added && a.Open(wpath.c_str(), QKARCHIVE_MODE_READ, nullptr) == S_OK) {
      if (a.ValidateEntry(u"add.txt") != S_OK) {
        std::fprintf(stderr, "an entry just added does not validate\n");
        abort();
      }
      a.Close();
    }
  }
  return 0;
}
