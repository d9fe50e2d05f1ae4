// The large files of the MP4 benchmarks, made once in $QK_BENCH_DIR (default /tmp), and the
// AtomicParsley rounds they are measured beside.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace mp4bench {

inline std::string BenchDir() {
  const char* dir = std::getenv("QK_BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}

// An AAC m4a of about 1 GB (one encoded minute, looped), made once.
inline const std::string& LargeM4a() {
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
inline const std::string& SparseM4a() {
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

// A working copy of the 1 GB file.
inline void Prepare(benchmark::State& state, std::string& work) {
  work = BenchDir() + "/qk_mp4_bench_work.m4a";
  if (std::system(("cp '" + LargeM4a() + "' '" + work + "'").c_str()) != 0) state.SkipWithError("no 1 GB file");
}

// `AtomicParsley --overWrite` setting a new title on a working copy of the 1 GB file each round.
inline void AtomicParsleyTitles(benchmark::State& state) {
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

}  // namespace mp4bench
