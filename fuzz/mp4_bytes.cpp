// Fuzz target: the MP4 box library's byte sources and byte readers on arbitrary bytes. The bytes
// are decoded as text in every code page and with byte-order marks, read as a GUID text, read by
// the stream readers in the order the bytes themselves choose (limits and counts taken from the
// input), and walked as box headers (32- and 64-bit sizes, 'uuid' extended types) through a
// FileHandler, a FileStreamHandler and a StreamHandler; the box factories make boxes for types and
// key prefixes ('uuid' extended types, 'data' type codes) taken from the bytes, and the boxes are
// cloned. Nothing may read past its source, hang or allocate by a count from the data.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "mp4/box/boxcloner.h"
#include "mp4/box/boxfactory.h"
#include "mp4/box/datahandler.h"
#include "mp4/box/mp4bytes.h"

namespace {

void Decode(std::vector<char>& bytes) {
  std::u16string text;
  for (uint32_t cp : {65001u, 28591u, 2u}) {
    DecodeBytesWithBom(text, bytes, cp);
    std::vector<char> back;
    fileutil::WideCharToMultiByte(text, back, cp);
  }
  ReadUtf16BigEndian(text, bytes);
  GUID guid;
  ParseGuidText(guid, text);
  std::basic_ostringstream<char16_t> dump;
  HexDumpBytes(dump, bytes.size() > 256 ? std::vector<char>(bytes.begin(), bytes.begin() + 256) : bytes, bytes.size() & 7);
}

void ReadAll(std::vector<char>& bytes) {
  fileutil::InputMemoryStream in(&bytes);
  for (int step = 0; step < 4096 && in.good(); ++step) {
    int op = in.get();
    if (op < 0) break;
    std::vector<char> got;
    uint64_t size = 0;
    GUID guid;
    char byte;
    switch (op % 9) {
      case 0: ReadNulTerminatedBytes(got, ReadUInt32BigEndian(in), in); break;
      case 1: ReadZeroTerminatedUnits(got, ReadUInt32BigEndian(in), in); break;
      case 2: ReadDescriptorSize(size, in); break;
      case 3: ReadGuidBigEndian(in, guid); break;
      case 4: ReadPackedLanguageCode(in); break;
      case 5: ReadUInt16BigEndian(in); break;
      case 6: ReadOneByte(byte, in); break;
      case 7: {
        std::ostringstream out;
        CopyStreamBytes(out, in, ReadUInt32LittleEndian(in));
        break;
      }
      default: got.resize(in.get() & 63); ReadIntoByteVector(got, in); break;
    }
  }
}

// Box headers through a byte source, as the reader meets them; sizes are trusted only within
// what encloses them.
void Walk(fileutil::DataHandler& h, uint64_t start, uint64_t end, int depth) {
  uint64_t at = start;
  while (end - at >= 8 && depth < 32) {
    uint64_t size = ReadUInt32BigEndian(h.stream()), header = 8;
    char type[4];
    if (h.read(type, 4) != 4) return;
    if (size == 1) {
      size = uint64_t(ReadUInt32BigEndian(h.stream())) << 32;
      size |= ReadUInt32BigEndian(h.stream());
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) return;
    uint64_t used = header;
    if (std::string(type, 4) == "uuid" && size - used >= 16) {
      GUID guid;
      used += ReadGuidBigEndian(h.stream(), guid);
    }
    if (std::string(type, 4) == "moov" || std::string(type, 4) == "trak") {
      Walk(h, at + used, at + size, depth + 1);
    } else {
      h.skip(size - used);
    }
    at += size;
  }
}

// Each step: a byte choosing the factory (with its top bit, a 'uuid' or 'data' header for the
// factories that read a key), four type bytes, then the factory reads its key from what follows.
void MakeBoxes(const std::vector<char>& bytes) {
  StartUpBoxFactories();
  fileutil::IFactory* factories[] = {fileutil::GetReadMetaFactory(), fileutil::GetMetaFactory(),
                                     fileutil::GetBoxFactory(),      fileutil::GetITunesReadFactory(),
                                     fileutil::GetGuidBoxFactory(),  fileutil::GetDataBoxFactory()};
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  for (int step = 0; step < 256; ++step) {
    const int which = in.get();
    char type[4];
    if (which < 0 || !in.read(type, 4)) break;
    fileutil::FourCC code(type[0], type[1], type[2], type[3]);
    fileutil::IFactory* factory = factories[which % 6];
    if (which & 0x80) {  // the header types the reader hands to the key-reading factories
      using fileutil::operator""_fcc;
      code = (which & 0x40) ? "uuid"_fcc : "data"_fcc;
      factory = factories[(which & 0x40) ? 4 : 5];
    }
    fileutil::IBox* box = nullptr;
    const uint64_t used = factory->create(&box, code, in);
    if (used > 16 || !box) __builtin_trap();
    fileutil::IBox* copy = fileutil::CloneBox(box);
    if (!copy || copy->type() != box->type()) __builtin_trap();
    delete copy;
    delete box;
    in.clear();
  }
  ShutDownBoxFactories();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> bytes(data, data + size);
  Decode(bytes);
  ReadAll(bytes);
  MakeBoxes(bytes);

  const std::string path = qkfuzz::TempDir() + "/mp4_bytes.bin";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::u16string wide(path.begin(), path.end());
  fileutil::FileHandler file(wide.c_str());
  uint64_t total = 0;
  if (file.is_open() && file.totalSize(total)) Walk(file, 0, total, 0);
  std::ifstream caller(path, std::ios::binary);
  fileutil::FileStreamHandler fileStream(&caller);
  if (fileStream.totalSize(total)) Walk(fileStream, 0, total, 0);
  std::istringstream text(std::string(bytes.begin(), bytes.end()));
  fileutil::StreamHandler stream(&text);
  Walk(stream, 0, bytes.size(), 0);
  return 0;
}
