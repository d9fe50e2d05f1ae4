// Rows per second of a folder listing of 100,000 files, beside a plain readdir + stat loop over
// the same folder (on /dev/shm when there is one).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/explorer/qkexpstorage.h"
#include "ui/explorer/qkfsstorage.h"

namespace {

// Lists one folder of 100,000 files through the explorer's storage and through a readdir and stat
// loop, and reports files per second. Both benchmarks get the folder from Folder(), which fills it
// on the first call, before the timed loop, and returns the same one afterwards.
constexpr int kFiles = 100000;

const std::string& Folder() {
  static std::string dir = [] {
    char tmpl[] = "/dev/shm/qkexpbenchXXXXXX";
    char tmpl2[] = "/tmp/qkexpbenchXXXXXX";
    // If no folder can be made under /dev/shm, the second template is tried under /tmp.
    std::string d = mkdtemp(tmpl) ? tmpl : mkdtemp(tmpl2);
    for (int i = 0; i < kFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/take %06d.wav", i);
      int fd = open((d + name).c_str(), O_CREAT | O_WRONLY, 0600);
      if (fd >= 0) {
        // Every seventh file gets 4 bytes and the others stay empty, so 14,286 files have a size
        // other than zero.
        if (i % 7 == 0) (void)!write(fd, "RIFF", 4);
        close(fd);
      }
    }
    // Static because an atexit handler is a plain function and cannot capture a local.
    static char removal[128];
    std::snprintf(removal, sizeof removal, "rm -rf '%s'", d.c_str());
    std::atexit([] { (void)!std::system(removal); });
    return d;
  }();
  return dir;
}

void BM_StorageListFolder(benchmark::State& state) {
  std::u16string path = u"C:";
  // Turns /dev/shm/x into C:\dev\shm\x, the form of path passed to the listing.
  for (char c : Folder()) path += c == '/' ? u'\\' : char16_t(c);
  IExpStorage* s = GetCExpStorageFS(nullptr, 0, nullptr);
  s->AddRef();
  for (auto _ : state) {
    tQKLIST* rows = nullptr;
    QkList_CreateExZ(&rows, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
    int n = QkExpStorage_ListFolder(static_cast<CExpStorageFS*>(s), rows, path.c_str());
    benchmark::DoNotOptimize(n);
    QkList_Destroy(rows);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  s->Release();
}
BENCHMARK(BM_StorageListFolder)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReaddirStat(benchmark::State& state) {
  const std::string& dir = Folder();
  for (auto _ : state) {
    DIR* d = opendir(dir.c_str());
    long long total = 0;
    while (dirent* e = readdir(d)) {
      // Skips the entries "." and ".."; the created names all start with "take".
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      if (stat((dir + "/" + e->d_name).c_str(), &st) == 0) total += st.st_size;
    }
    closedir(d);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ReaddirStat)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
