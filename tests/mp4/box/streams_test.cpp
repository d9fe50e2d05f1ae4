// The file streams over file handles and the memory streams: block reads and writes, tells and
// seeks over the read-ahead, failed opens, failed writes reaching the stream state.
#include <sys/stat.h>

#include "mp4/box/mp4streams.h"
#include "mp4box_fixture.h"

using namespace mp4box_test;
using fileutil::fstream;
using fileutil::ifstream;
using fileutil::ofstream;

namespace {

constexpr uint32_t kReadWrite = GENERIC_READ | GENERIC_WRITE;

uint64_t FileSize(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~uint64_t(0);
}

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = char(i * 7 + i / 251);
  return b;
}

}  // namespace

// The first byte goes out at once; the next N wait; the (N + 1)th writes all N + 1 in one call.
TEST(Mp4FileStream, WritesGoOutInBlocksOfTheBufferSize) {
  TempFolder dir;
  auto path = dir / "out.bin";
  constexpr int kN = 16;
  ofstream out(Wide(path).c_str(), kN, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_TRUE(out.is_open());

  out.put('a');  // (the process's first write may bring set-up writes of its own: not counted)
  EXPECT_EQ(FileSize(path), 1u);

  uint64_t calls = ProcessIo("syscw");
  for (int i = 0; i < kN; ++i) out.put(char('b' + i));
  EXPECT_EQ(FileSize(path), 1u);
  EXPECT_EQ(ProcessIo("syscw") - calls, 0u);

  out.put('z');
  EXPECT_EQ(FileSize(path), 1u + kN + 1);
  EXPECT_EQ(ProcessIo("syscw") - calls, 1u);
  out.put('!');
  out.close();
  EXPECT_TRUE(out.good());
  EXPECT_EQ(ReadWhole(path).size(), size_t(kN + 3));
  EXPECT_EQ(ReadWhole(path).back(), '!');
}

// Tells report the logical position (read-ahead and pending output accounted for) and seeks land
// where they say, across block boundaries.
TEST(Mp4FileStream, TellsAndSeeksOverTheReadAhead) {
  TempFolder dir;
  auto path = dir / "in.bin";
  const Bytes data = Pattern(10000);
  WriteWhole(path, data);
  ifstream in(Wide(path).c_str(), 4096, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
              FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_TRUE(in.is_open());
  char buffer[5000];
  in.read(buffer, 10);
  EXPECT_EQ(in.tellg(), 10);
  in.seekg(100, std::ios::cur);
  EXPECT_EQ(in.tellg(), 110);
  EXPECT_EQ(in.get(), uint8_t(data[110]));
  in.seekg(5000);
  in.read(buffer, 5000);  // crosses two refills
  ASSERT_EQ(in.gcount(), 5000);
  EXPECT_EQ(Bytes(buffer, buffer + 5000), Bytes(data.begin() + 5000, data.end()));
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
  in.clear();
  in.seekg(-4, std::ios::end);
  EXPECT_EQ(in.tellg(), 9996);
  in.seekg(-1, std::ios::beg);
  EXPECT_TRUE(in.fail());
}

// One read-write stream: pending output counts in a tell and is written before a read.
TEST(Mp4FileStream, ReadsBackWhatItWrote) {
  TempFolder dir;
  auto path = dir / "rw.bin";
  WriteWhole(path, Pattern(300));
  fstream io(Wide(path).c_str(), 64, kReadWrite, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_TRUE(io.is_open());
  io.seekp(200);
  io.write("HELLO", 5);
  EXPECT_EQ(io.tellp(), 205);
  io.seekg(198);
  char got[9] = {};
  io.read(got, 9);
  EXPECT_EQ(std::string(got + 2, 5), "HELLO");
  io.close();
  EXPECT_TRUE(io.good());
  Bytes whole = ReadWhole(path);
  EXPECT_EQ(whole.size(), 300u);
  EXPECT_EQ(std::string(whole.data() + 200, 5), "HELLO");
}

TEST(Mp4FileStream, FailedOpenReadsNothing) {
  TempFolder dir;
  ifstream in(Wide(dir / "missing").c_str(), 4096, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_FALSE(in.is_open());
  EXPECT_TRUE(in.good());
  char c;
  EXPECT_FALSE(in.read(&c, 1));
  EXPECT_EQ(in.gcount(), 0);
  EXPECT_TRUE(in.eof());

  ifstream never;  // never opened
  EXPECT_FALSE(never.is_open());
}

// A write the file system refuses puts the stream in its bad state (it is not reported as done),
// and so does writing after close.
TEST(Mp4FileStream, FailedWritesReachTheStreamState) {
  ofstream full(u"/dev/full", 8, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_TRUE(full.is_open());
  full.put('x');  // the first byte goes out at once
  EXPECT_TRUE(full.bad());

  ofstream buffered(u"/dev/full", 8, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  buffered.write("0123", 4);  // the first byte goes out at once and fails
  EXPECT_TRUE(buffered.bad());
  buffered.clear();
  buffered.write("45", 2);  // held
  EXPECT_TRUE(buffered.good());
  buffered.flush();
  EXPECT_TRUE(buffered.bad());
  buffered.clear();
  buffered.write("67", 2);
  buffered.close();  // pending bytes that cannot be written: a failed close
  EXPECT_TRUE(buffered.fail());

  TempFolder dir;
  ofstream out(Wide(dir / "closed").c_str(), 8, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  out.put('a');
  out.close();
  EXPECT_TRUE(out.good());
  out.put('b');
  EXPECT_FALSE(out.good());
  EXPECT_EQ(ReadWhole(dir / "closed"), Bytes{'a'});
}

// Memory streams read the vector's bytes once; a write past the output vector's end fails.
TEST(Mp4MemoryStream, ReadsTheVectorAndRefusesOverflow) {
  Bytes bytes = {'a', 'b', 'c'};
  fileutil::InputMemoryStream in(&bytes);
  char got[8];
  in.read(got, 8);
  EXPECT_EQ(in.gcount(), 3);
  EXPECT_EQ(std::string(got, 3), "abc");
  EXPECT_TRUE(in.eof());
  in.clear();
  EXPECT_EQ(in.tellg(), -1);  // no positioning

  Bytes empty;
  fileutil::InputMemoryStream none(&empty);
  EXPECT_EQ(none.get(), std::char_traits<char>::eof());

  Bytes target(4, '\0');
  fileutil::MemoryStreamBuffer buffer(nullptr, &target);
  std::ostream out(&buffer);
  out.write("wxyz", 4);
  EXPECT_TRUE(out.good());
  out.put('!');
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(target, (Bytes{'w', 'x', 'y', 'z'}));
}
