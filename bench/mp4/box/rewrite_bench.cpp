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

namespace {

using fileutil::operator""_fcc;

std::string BenchDir() {
  const char* dir = std::getenv("QK_BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}

// An AAC m4a of about 1 GB (one encoded minute, looped), made once.
const std::string& LargeM4a() {
  static const std::string path = [] {
    const std::string dir = BenchDir(), seed = dir + "/qk_mp4_bench_seed.m4a", big = dir + "/qk_mp4_bench_1g.m4a";
    if (!std::filesystem::exists(big) || std::filesystem::file_size(big) < (1u << 30)) {
      std::system(("ffmpeg -v error -y -nostdin -f lavfi -i anoisesrc=d=60:r=48000 -ac 2 -c:a aac -b:a 320k '" + seed +
                   "' && ffmpeg -v error -y -nostdin -stream_loop 600 -i '" + seed + "' -c copy '" + big + "'")
                      .c_str());
    }
    return big;
  }();
  return path;
}

// A 2 GB file whose media data is a hole: the 1 GB file's 'ftyp' and 'moov', then 2 GB of nothing.
const std::string& SparseM4a() {
  static const std::string path = [] {
    const std::string big = LargeM4a(), sparse = BenchDir() + "/qk_mp4_bench_2g_sparse.mp4";
    std::system(("python3 - '" + big + "' '" + sparse + "' <<'EOF'\n"
                 "import struct, sys\n"
                 "src, boxes, at = open(sys.argv[1], 'rb'), {}, 0\n"
                 "while True:\n"
                 "    src.seek(at); h = src.read(16)\n"
                 "    if len(h) < 8: break\n"
                 "    size, kind = struct.unpack('>I4s', h[:8])\n"
                 "    if size == 1: size = struct.unpack('>Q', h[8:16])[0]\n"
                 "    if kind != b'mdat': src.seek(at); boxes[kind] = src.read(size)\n"
                 "    at += size\n"
                 "with open(sys.argv[2], 'wb') as f:\n"
                 "    f.write(boxes[b'ftyp'] + boxes[b'moov'])\n"
                 "    f.write(struct.pack('>I', 1) + b'mdat' + struct.pack('>Q', (2 << 30) + 16))\n"
                 "    f.truncate(f.tell() + (2 << 30))\n"
                 "EOF")
                    .c_str());
    return sparse;
  }();
  return path;
}

void Prepare(benchmark::State& state, std::string& work) {
  work = BenchDir() + "/qk_mp4_bench_work.m4a";
  if (std::system(("cp '" + LargeM4a() + "' '" + work + "'").c_str()) != 0) state.SkipWithError("no 1 GB file");
}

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

void BM_Rewrite1G_AtomicParsley(benchmark::State& state) {
  std::string work;
  Prepare(state, work);
  int n = 0;
  for (auto _ : state) {
    const std::string command =
        "AtomicParsley '" + work + "' --title 'Title " + std::to_string(n++) + "' --overWrite >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) state.SkipWithError("AtomicParsley failed or missing");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(work)));
  std::filesystem::remove(work);
}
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
