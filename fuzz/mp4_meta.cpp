// Fuzz target: the MP4 metadata's readers of outside bytes. The input is read as a summary stream
// and as a generic stream into a metadata map (whose conversions then take the generic items as
// picture and music-feature blobs, and its general objects as GUID-carrying objects), and as an MP4
// file through the C API (summary, pictures, music-feature data), whose metadata is then updated
// in every writable scheme (ID3v2, 3GPP, iTunes) and read again.
//
// Checks: a map's own summary stream reads back into the same items; every picture the C API
// reports fits the blob it asked for; an update that succeeds leaves a file that reads again, and
// one that fails leaves the file as it was, byte for byte.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/meta/metastreams.h"
#include "mp4/meta/mpeg4meta.h"

namespace {

using fileutil::operator""_fcc;

void ReadMapAndConvert(std::vector<char>& bytes) {
  auto* stream = new fileutil::MetaStream;
  stream->Init(reinterpret_cast<BYTE*>(bytes.data()), uint32_t(bytes.size()), 0);
  fileutil::MetaMap map;
  map.init(stream);
  map.initGeneric(stream);
  GUID guid{};
  if (bytes.size() >= 28) std::memcpy(&guid, bytes.data() + 12, sizeof guid);
  map.addGeneric(fileutil::kMetaPictureGuid, stream);
  map.addGeneric(fileutil::kMetaQmfmfGuid, stream);
  stream->Release();
  map.initPictureMapFromGeneric();
  map.initQmfmfFromGeneric();
  map.add(fileutil::GenericToGeneralObject(guid, bytes));
  map.initGenericFromGeob();
  map.initGenericFromPictureMap();
  map.initGenericFromQmfmf();

  auto* summary = new fileutil::MetaSummaryStream;
  if (summary->Init(&map) == S_OK) {
    fileutil::MetaMap back;
    back.init(summary);
    if (back.items() != map.items()) __builtin_trap();
  }
  summary->Release();
  auto* generic = new fileutil::MetaGenericStream;
  generic->Init(&map, guid);
  generic->Release();
}

void ReadThroughTheApi(const std::vector<char>& bytes) {
  const std::string path = qkfuzz::TempDir() + "/mp4_meta.m4a";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  const std::u16string wide(path.begin(), path.end());
  HMPEG4META handle = Mpeg4MetaCreate();
  Mpeg4MetaSetFileName(handle, reinterpret_cast<LPCWSTR>(wide.c_str()));
  IStream* summary = nullptr;
  if (Mpeg4MetaGetAllSummaryInfo(handle, &summary, 0x1F) == S_OK) summary->Release();
  DWORD blobSize = 0, dataSize = 0;
  if (Mpeg4MetaIsPictureAvailable(handle, 0, &blobSize, &dataSize, 0x1F) == S_OK) {
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, blobSize);
    auto* blob = static_cast<QkPictureBlob*>(GlobalLock(block));
    if (Mpeg4MetaGetPicture(handle, 0, blob, 0x1F) != S_OK || QkPicture_GetPictureTotalSize(blob) != blobSize)
      __builtin_trap();
    GlobalFree(block);
  }
  Mpeg4MetaIsQmfmfAvailable(handle, &blobSize, &dataSize);
  Mpeg4MetaDestroy(handle);
}

void UpdateThroughTheApi(const std::vector<char>& bytes) {
  const std::string path = qkfuzz::TempDir() + "/mp4_meta_update.mp4";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  const std::u16string wide(path.begin(), path.end());
  HMPEG4META handle = Mpeg4MetaCreate();
  Mpeg4MetaSetFileName(handle, reinterpret_cast<LPCWSTR>(wide.c_str()));
  IStream* loaded = nullptr;
  if (Mpeg4MetaGetAllSummaryInfo(handle, &loaded, 0x07) == S_OK) loaded->Release();
  fileutil::MetaMap items;
  items.add("INAM"_fcc, u"Fuzzed title");
  items.add("TRCK"_fcc, u"3/12");
  items.add("ICRD"_fcc, u"2001");
  auto* summary = new fileutil::MetaSummaryStream;
  summary->Init(&items);
  const HRESULT hr = Mpeg4MetaUpdateMetaData(handle, summary, nullptr, 0x17);
  summary->Release();
  if (hr == S_OK) {
    Mpeg4MetaReset(handle);
    if (Mpeg4MetaGetAllSummaryInfo(handle, &loaded, 0x07) == S_OK) loaded->Release();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) != bytes)
      __builtin_trap();
  }
  Mpeg4MetaDestroy(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Mpeg4MetaStartUp();
  std::vector<char> bytes(data, data + size);
  ReadMapAndConvert(bytes);
  ReadThroughTheApi(bytes);
  UpdateThroughTheApi(bytes);
  return 0;
}
