// Runs a fuzz target once on every input named on the command line (files, or folders whose
// files are read): the corpus replay of the tests, in builds without libFuzzer. Each input is
// handed over in a block of exactly its size, so a sanitizer build sees any read past it. A
// replay program holds the targets that link the same libraries; its first argument names one.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "replay_main.h"

namespace {

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

void Collect(const std::string& path, std::vector<std::string>& files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    files.push_back(path);  // reported as unreadable below
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) Collect(path + "/" + name, files);
}

}  // namespace

int main(int argc, char** argv) {
  const QkFuzzReplayTarget* target = nullptr;
  for (size_t i = 0; argc >= 2 && i < kQkFuzzReplayTargetCount; ++i)
    if (std::strcmp(argv[1], kQkFuzzReplayTargets[i].name) == 0) target = &kQkFuzzReplayTargets[i];
  if (!target) {
    std::fprintf(stderr, "usage: %s <target> <input file or folder>...; the targets:", argv[0]);
    for (size_t i = 0; i < kQkFuzzReplayTargetCount; ++i) std::fprintf(stderr, " %s", kQkFuzzReplayTargets[i].name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The target sees the command line it would have as a program of its own.
  argv[1] = argv[0];
  ++argv;
  --argc;
  if (target->initialize) target->initialize(&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) Collect(argv[i], files);
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s %s <input file or folder>...: no inputs found\n", argv[0], target->name);
    return 2;
  }
  std::vector<uint8_t> data;
  for (const auto& path : files) {
    if (!ReadFile(path, data)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), data.size());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() ? data.size() : 1]);
    std::copy(data.begin(), data.end(), exact.get());
    target->testOneInput(exact.get(), data.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", files.size());
  return 0;
}
