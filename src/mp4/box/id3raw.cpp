// A tag kept as the bytes it was read from, until the ID3v2 codec parses tags into frames.
#include <algorithm>
#include <istream>
#include <ostream>
#include <vector>

#include "mp4/box/id3header.h"

namespace {

class RawTag : public id3meta::Header {
 public:
  std::vector<char> bytes;
};

}  // namespace

id3meta::Header* ReadId3v2Tag(std::istream& in, uint32_t n) {
  std::vector<char> bytes;
  while (bytes.size() < n) {  // what arrives, never more than n, in bounded steps
    const size_t at = bytes.size(), step = std::min<size_t>(n - at, 65536);
    bytes.resize(at + step);
    in.read(bytes.data() + at, std::streamsize(step));
    bytes.resize(at + size_t(in.gcount()));
    if (size_t(in.gcount()) < step) break;
  }
  if (bytes.size() < 10 || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3' || (bytes[3] != 3 && bytes[3] != 4))
    return nullptr;
  auto* tag = new RawTag;
  tag->bytes.swap(bytes);
  return tag;
}

uint32_t Id3v2TagTotalSize(id3meta::Header* tag) {
  auto* raw = dynamic_cast<RawTag*>(tag);
  return raw ? uint32_t(raw->bytes.size()) : 0;
}

void LayoutId3v2Tag(id3meta::Header*, uint32_t) {}

uint32_t WriteId3v2Tag(id3meta::Header* tag, std::ostream& out) {
  auto* raw = dynamic_cast<RawTag*>(tag);
  if (!raw) return 0;
  out.write(raw->bytes.data(), std::streamsize(raw->bytes.size()));
  return uint32_t(raw->bytes.size());
}
