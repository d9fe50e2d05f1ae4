// The box reader's byte sources: sizes, bounded reads, skips by seeking (a 5 GB skip reads next
// to nothing) or by reading, and a walk of the box headers of files ffmpeg writes, matched
// against python3's own walk of the same bytes.
#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

#include "mp4/box/datahandler.h"
#include "mp4/box/mp4bytes.h"
#include "mp4box_fixture.h"

using namespace mp4box_test;
using fileutil::DataHandler;
using fileutil::FileHandler;
using fileutil::FileStreamHandler;
using fileutil::StreamHandler;

namespace {

Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = char(i);
  return b;
}

}  // namespace

// Every kind: the size (or none), reads never past the end, skips, and the position totalSize
// leaves behind.
TEST(Mp4DataHandler, SizesReadsAndSkips) {
  TempFolder dir;
  auto path = dir / "src.bin";
  const Bytes data = Counting(1000);
  WriteWhole(path, data);

  FileHandler file(Wide(path).c_str());
  ASSERT_TRUE(file.is_open());
  std::ifstream caller(path, std::ios::binary);
  FileStreamHandler fileStream(&caller);
  std::istringstream text(std::string(data.begin(), data.end()));
  StreamHandler plain(&text);

  for (DataHandler* h : {static_cast<DataHandler*>(&file), static_cast<DataHandler*>(&fileStream),
                         static_cast<DataHandler*>(&plain)}) {
    SCOPED_TRACE(h == &plain ? "stream" : h == &file ? "file" : "file stream");
    char buffer[64];
    ASSERT_EQ(h->read(buffer, 10), 10u);
    uint64_t size = 0;
    if (h == &plain) {
      EXPECT_FALSE(h->totalSize(size));
      EXPECT_EQ(size, ~uint64_t(0));
    } else {
      EXPECT_TRUE(h->totalSize(size));
      EXPECT_EQ(size, 1000u);
      ASSERT_EQ(h->read(buffer, 1), 1u);  // back at offset 0
      EXPECT_EQ(buffer[0], 0);
      h->skip(9);
    }
    h->skip(500);
    ASSERT_EQ(h->read(buffer, 2), 2u);
    EXPECT_EQ(buffer[0], data[510]);
    EXPECT_EQ(h->read(buffer, 64), 64u);
    h->skip(420);  // 4 bytes left
    EXPECT_EQ(h->read(buffer, 64), 4u);
    EXPECT_EQ(buffer[3], data[999]);
    EXPECT_EQ(h->read(buffer, 64), 0u);
    h->skip(~uint64_t(0));  // past the end, in steps: nothing breaks, nothing more arrives
    EXPECT_EQ(h->read(buffer, 64), 0u);
  }
}

// Skipping over a 5 GB payload seeks: the process reads less than 64 KiB for it.
TEST(Mp4DataHandler, FileSkipsSeekOverLargePayloads) {
  TempFolder dir;
  auto path = dir / "sparse.bin";
  constexpr uint64_t kSize = 5ull << 30;
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(kSize)), 0);
    ASSERT_EQ(::pwrite(fd, "MARK", 4, off_t(kSize - 4)), 4);
    ::close(fd);
  }
  FileHandler h(Wide(path).c_str());
  uint64_t size = 0;
  ASSERT_TRUE(h.totalSize(size));
  EXPECT_EQ(size, kSize);
  char head[8];
  ASSERT_EQ(h.read(head, 8), 8u);
  const uint64_t before = ProcessIo("rchar");
  h.skip(kSize - 12);
  char mark[4];
  ASSERT_EQ(h.read(mark, 4), 4u);
  EXPECT_LT(ProcessIo("rchar") - before, 64u * 1024);
  EXPECT_EQ(std::string(mark, 4), "MARK");
  EXPECT_EQ(h.stream().tellg(), std::streamoff(kSize));
}

namespace {

struct Header {
  std::string type;
  uint64_t offset, size, headerSize;
  int depth;
  bool operator==(const Header&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Header& h) {
  return out << std::string(size_t(h.depth) * 2, ' ') << h.type << " @" << h.offset << " size " << h.size << " header "
             << h.headerSize;
}

bool IsContainer(const std::string& type) {
  for (const char* c : {"moov", "trak", "mdia", "minf", "stbl", "udta", "dinf", "edts"})
    if (type == c) return true;
  return false;
}

// The box headers between start and end through a byte source: 32-bit sizes, the 64-bit form
// (size 1), size 0 (to the end), nothing larger than what encloses it.
void WalkHeaders(DataHandler& h, uint64_t start, uint64_t end, int depth, std::vector<Header>& out) {
  uint64_t at = start;
  while (end - at >= 8) {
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
    out.push_back({std::string(type, 4), at, size, header, depth});
    if (IsContainer(out.back().type)) WalkHeaders(h, at + header, at + size, depth + 1, out);
    else h.skip(size - header);
    at += size;
  }
}

constexpr const char* kPythonWalk = R"(
import struct, sys
def walk(data, start, end, depth):
    at = start
    while end - at >= 8:
        size, kind = struct.unpack('>I4s', data[at:at + 8]); header = 8
        if size == 1:
            size, = struct.unpack('>Q', data[at + 8:at + 16]); header = 16
        elif size == 0:
            size = end - at
        if size < header or size > end - at:
            return
        kind = kind.decode('latin-1')
        print(kind, at, size, header, depth)
        if kind in ('moov', 'trak', 'mdia', 'minf', 'stbl', 'udta', 'dinf', 'edts'):
            walk(data, at + header, at + size, depth + 1)
        at += size
for name in sys.argv[1:]:
    data = open(name, 'rb').read()
    print('==', name)
    walk(data, 0, len(data), 0)
)";

}  // namespace

// Files ffmpeg writes (mp4 with the movie first and last, m4a, 3gp), each with a box in the
// 64-bit size form appended: the headers read through FileHandler match python3's walk.
TEST(Mp4DataHandler, WalksTheBoxesFfmpegWrites) {
  if (Shell("command -v ffmpeg >/dev/null && command -v python3 >/dev/null") != 0) GTEST_SKIP() << "ffmpeg missing";
  TempFolder dir;
  WriteWhole(dir / "walk.py", Bytes(kPythonWalk, kPythonWalk + std::char_traits<char>::length(kPythonWalk)));
  const std::string ffmpeg = "ffmpeg -v error -y -nostdin -f lavfi -i sine=frequency=440:duration=0.3 ";
  struct Case {
    const char* name;
    const char* options;
  } cases[] = {{"a.mp4", "-c:a aac -metadata title=Walk"},
               {"b.mp4", "-c:a aac -movflags faststart"},
               {"c.m4a", "-c:a aac -metadata artist=Someone"},
               {"d.3gp", "-ar 8000 -ac 1 -c:a aac -metadata title=Clip"}};
  std::string jobs;  // the encodes run side by side
  for (const Case& c : cases) jobs += ffmpeg + c.options + " '" + (dir / c.name).string() + "' & ";
  ASSERT_EQ(Shell(jobs + "wait"), 0);
  std::string names;
  for (const Case& c : cases) {
    auto path = dir / c.name;
    ASSERT_TRUE(std::filesystem::exists(path)) << c.name;
    std::ofstream tail(path, std::ios::binary | std::ios::app);  // 'free' in the 64-bit form, 24 bytes
    tail.write("\0\0\0\1free\0\0\0\0\0\0\0\x18" "12345678", 24);
    names += " '" + path.string() + "'";
  }
  std::string walks;
  ASSERT_EQ(Shell("PYTHONIOENCODING=latin-1 /usr/bin/python3 '" + (dir / "walk.py").string() + "'" + names, &walks), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / c.name;
    const size_t from = walks.find("== " + path.string() + "\n");
    ASSERT_NE(from, std::string::npos);
    const size_t start = walks.find('\n', from) + 1;
    const std::string expected = walks.substr(start, walks.find("==", start) - start);

    FileHandler h(Wide(path).c_str());
    uint64_t size = 0;
    ASSERT_TRUE(h.totalSize(size));
    std::vector<Header> headers;
    WalkHeaders(h, 0, size, 0, headers);
    std::ostringstream ours;
    for (const Header& x : headers) ours << x.type << ' ' << x.offset << ' ' << x.size << ' ' << x.headerSize << ' ' << x.depth << '\n';
    EXPECT_EQ(ours.str(), expected);
    ASSERT_GE(headers.size(), 4u);
    EXPECT_EQ(headers.back(), (Header{"free", size - 24, 24, 16, 0}));
    EXPECT_NE(expected.find("stco"), std::string::npos);
  }
}
