// The maker box's frame-body codec and the music-feature frame reader on 1 MiB payloads (a cover
// picture, a feature block), in MB/s of the body: parsing refers to the bytes where they lie,
// serialising copies them once.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "mp4/box/qmfframe.h"
#include "mp4/meta/makermeta.h"

namespace {

constexpr size_t kPayload = 1 << 20;

std::vector<char> PictureBody() {
  std::u16string mime = u"image/jpeg", description = u"Front cover";
  const std::vector<char> bytes(kPayload, '\x5A');
  return fileutil::CID3v23PictureTag(mime, 3, description, bytes).serialize();
}

void BM_PictureBodyParse(benchmark::State& state) {
  const std::vector<char> body = PictureBody();
  for (auto _ : state) {
    fileutil::CID3v23PictureTag tag(body);
    benchmark::DoNotOptimize(tag.getPicture());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_PictureBodyParse);

void BM_PictureBodySerialize(benchmark::State& state) {
  const std::vector<char> body = PictureBody();
  const fileutil::CID3v23PictureTag tag(body);
  for (auto _ : state) benchmark::DoNotOptimize(tag.serialize());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_PictureBodySerialize);

void BM_QmfFrameRead(benchmark::State& state) {
  StartUpQmfFactory();
  std::string wire = "QTBFQTAEMMLW";
  wire += std::string("\x80\x00\x00\x00", 4);
  for (int shift : {24, 16, 8, 0}) wire += char(kPayload >> shift);
  wire += std::string(kPayload, '\x11');
  std::istringstream in(wire);
  for (auto _ : state) {
    in.clear();
    in.seekg(0);
    delete qmf::GetQmfFactory()->read(in);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
  ShutDownQmfFactory();
}
BENCHMARK(BM_QmfFrameRead);

}  // namespace
