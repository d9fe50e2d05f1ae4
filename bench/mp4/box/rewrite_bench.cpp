// Rewriting a 1 GB m4a with a changed title: our reader, layout pass and crash-safe copying
// writer beside `cp` of the same file and `AtomicParsley --overWrite`, all in MB/s of the file's
// size; and reading the metadata of a 2 GB (sparse) file beside a mutagen parse.
//
// The files go to $QK_BENCH_DIR (default /tmp) and are made on first use (ffmpeg, a few seconds).
// Our rewrite flushes the new file to disk before renaming it; cp and AtomicParsley do not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxreader.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/box/boxwriter.h"
#include "mp4/box/mp4streams.h"
#include "../mp4_bench_files.h"

namespace {

using fileutil::operator""_fcc;

using mp4bench::Prepare;
using mp4bench::SparseM4a;

void SetTitle(fileutil::Boxes* tree, int n) {
  // The first item list: a title item whose text changes every round.
  struct Finder : fileutil::BoxVisitor {
    using BoxVisitor::visit;
    void visit(fileutil::ContainerBox<"ilst"_fcc>* box) override { ilst = box; }
    fileutil::ContainerBox<"ilst"_fcc>* ilst = nullptr;
  } finder;
  for (fileutil::IBox* box : *tree) box->accept(finder);
  if (!finder.ilst) return;
  auto* data = new fileutil::DataBox<1>;
  const std::string title = "Title " + std::to_string(n);
  data->payload.assign(title.begin(), title.end());
  auto* item = new fileutil::ContainerBox<"\xA9" "nam"_fcc>;
  item->children.push_back(data);
  finder.ilst->children.push_back(item);
}

void BM_Rewrite1G_Ours(benchmark::State& state) {
  std::string work;
  Prepare(state, work);
  Mpeg4MetaStartUp();
  const std::u16string path(work.begin(), work.end());
  int n = 0;
  for (auto _ : state) {
    std::unique_ptr<fileutil::Boxes> tree(fileutil::BoxReader(path.c_str()).readMetaForUpdate());
    SetTitle(tree.get(), n++);
    if (fileutil::RewriteBoxFile(path.c_str(), tree.get()) != S_OK) state.SkipWithError("rewrite failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(work)));
  Mpeg4MetaShutDown();
  std::filesystem::remove(work);
}
BENCHMARK(BM_Rewrite1G_Ours)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same copy without the rewrite's flush to disk and rename: the copying writer alone, into a
// new file, as cp writes one.
void BM_Rewrite1G_OursCopyOnly(benchmark::State& state) {
  std::string work;
  Prepare(state, work);
  Mpeg4MetaStartUp();
  const std::u16string path(work.begin(), work.end()), target = path + u".copy";
  int n = 0;
  for (auto _ : state) {
    std::unique_ptr<fileutil::Boxes> tree(fileutil::BoxReader(path.c_str()).readMetaForUpdate());
    SetTitle(tree.get(), n++);
    fileutil::PrepareWrite layout(tree.get());
    layout.doIt();
    fileutil::ifstream in(path.c_str(), 1 << 20, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    fileutil::ofstream out(target.c_str(), 1 << 20, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    fileutil::BoxCopy copy(out, in, tree.get(), layout.getMediaDataOffset());
    copy.setRelocations(layout.relocations());
    copy.doIt();
    out.close();
    if (copy.failed()) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(work)));
  Mpeg4MetaShutDown();
  std::filesystem::remove(work);
  std::filesystem::remove(work + ".copy");
}
BENCHMARK(BM_Rewrite1G_OursCopyOnly)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Rewrite1G_Cp(benchmark::State& state) {
  std::string work;
  Prepare(state, work);
  const std::string copy = work + ".cp";
  for (auto _ : state)
    if (std::system(("cp '" + work + "' '" + copy + "'").c_str()) != 0) state.SkipWithError("cp failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(work)));
  std::filesystem::remove(copy);
  std::filesystem::remove(work);
}
BENCHMARK(BM_Rewrite1G_Cp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Rewrite1G_AtomicParsley(benchmark::State& state) { mp4bench::AtomicParsleyTitles(state); }
BENCHMARK(BM_Rewrite1G_AtomicParsley)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadMeta2GSparse_Ours(benchmark::State& state) {
  Mpeg4MetaStartUp();
  const std::string& file = SparseM4a();
  const std::u16string path(file.begin(), file.end());
  for (auto _ : state) {
    std::unique_ptr<fileutil::Boxes> tree(fileutil::BoxReader(path.c_str()).readMeta());
    benchmark::DoNotOptimize(tree.get());
  }
  Mpeg4MetaShutDown();
}
BENCHMARK(BM_ReadMeta2GSparse_Ours)->Unit(benchmark::kMicrosecond);

void BM_ReadMeta2GSparse_Mutagen(benchmark::State& state) {
  const std::string command = "/usr/bin/python3 -c \"import sys; from mutagen.mp4 import MP4; MP4(sys.argv[1])\" '" +
                              SparseM4a() + "' >/dev/null 2>&1";
  for (auto _ : state) std::system(command.c_str());
}
BENCHMARK(BM_ReadMeta2GSparse_Mutagen)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
