// Peak files: the header's bytes and the file's length, block sizes, names beside the media,
// acceptance of existing files (a touched media file forces a rebuild), and temporary names that
// never take over a planted file or link.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/dsp/qkpeakfile.h"
#include "base/qkfileops.h"

namespace peakfiletest {

namespace fs = std::filesystem;

// Widens byte by byte without decoding, so it gives the right name only for ASCII paths; the
// temporary directory's path must therefore be ASCII too.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// The result points into the string's own buffer, so the string must outlive its use. A temporary
// passed here lasts until the end of the full expression, which covers a call made in that
// expression.
LPCWSTR W(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

// Each test gets a folder named after the process id. Tests run in one process share that name one
// after the other, so TearDown has to empty it: leftover links would make symlink fail in a
// repeated run.
struct PeakFiles : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qk_peakfile_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, so a folder that
    // can't be removed doesn't fail the test.
    fs::remove_all(dir, ec);
  }
};

// A file that can't be opened yields an empty vector, which the callers' size or content checks
// then catch.
std::vector<uint8_t> Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Builds the value from the highest byte down, so the result doesn't depend on the host's byte
// order: bytes 00 01 00 00 give 256. The caller must make sure that at + n lies within b, since
// the index is not checked.
uint64_t Le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}

// Reads the header back as raw bytes at fixed offsets rather than through the struct, so a changed
// field order or padding shows up here.
TEST_F(PeakFiles, NewFileBytesAndLength) {
  const auto path = Wide((dir / "take.qkk").string());
  HANDLE h = qk::peak::OpenOrCreatePeakFile(W(path), false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  tQKPEAKFILEHEADER header;
  qk::peak::InitHeader(&header, 2, 16, qk::peak::BlockFramesFor(256), 1000);
  ASSERT_EQ(qk::peak::WriteNewFile(h, header), S_OK);
  CloseHandle(h);
  auto b = Bytes(dir / "take.qkk");
  ASSERT_EQ(b.size(), 64u + 4 * 8);  // ceil(1000 / 256) records of 2 channels x 2 values x 2 bytes
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QKPK");
  EXPECT_EQ(Le(b, 4, 4), 1u);
  EXPECT_EQ(Le(b, 8, 4), 64u);
  EXPECT_EQ(Le(b, 12, 4), 0u);  // times 0 until complete
  EXPECT_EQ(Le(b, 16, 4), 16u);
  EXPECT_EQ(Le(b, 20, 4), 2u);
  EXPECT_EQ(Le(b, 24, 4), 256u);
  EXPECT_EQ(Le(b, 28, 8), 1000u);
  EXPECT_EQ(Le(b, 36, 4), 0u);
  // The rest of the header and the 32 bytes of records are zero: a new file has its final length
  // before any peak is stored.
  EXPECT_TRUE(std::all_of(b.begin() + 40, b.end(), [](uint8_t x) { return x == 0; }));

  // The limits 64 and 0x1000000 are themselves kept. One step outside either of them, or a
  // negative request, gives 256 instead of the nearest limit.
  struct Block {
    int64_t asked;
    uint32_t written;
  } blocks[] = {{63, 256}, {0x1000001, 256}, {64, 64}, {0x1000000, 0x1000000}, {-1, 256}};
  for (const auto& c : blocks) EXPECT_EQ(qk::peak::BlockFramesFor(c.asked), c.written) << c.asked;
  // The count rounds up: 1000 / 256 is 3.9 and gives 4, while 1024 is exactly 4 blocks and gets no
  // extra one. A block size of 0 gives 0 records instead of a division by zero.
  EXPECT_EQ(qk::peak::RecordCount(1000, 256), 4u);
  EXPECT_EQ(qk::peak::RecordCount(1024, 256), 4u);
  EXPECT_EQ(qk::peak::RecordCount(5, 0), 0u);
}

// Only a .wav extension, in whatever case, is replaced. Others stay in the name, so take.aif and
// take.wav in one folder don't share a peak file. A dot in a folder name is not taken for an
// extension.
TEST(PeakFileNames, BesideTheMedia) {
  struct Case {
    std::u16string media;
    // -1 adds no number; 0 and above are appended as digits, so index 0 still differs from no
    // index.
    LONG index;
    std::u16string peaks;
  } cases[] = {
      {u"C:\\media\\take.WAV", -1, u"C:\\media\\take.qkk"},
      {u"C:\\media\\take.aif", -1, u"C:\\media\\take.aif.qkk"},
      {u"C:\\media\\take.wav", 2, u"C:\\media\\take.qkk2"},
      {u"C:\\media\\take.mp3", -1, u"C:\\media\\take.mp3.qkk"},
      {u"C:\\a.wav\\take", -1, u"C:\\a.wav\\take.qkk"},
      {u"/home/me/x.Wav", 0, u"/home/me/x.qkk0"},
  };
  WCHAR out[MAX_PATH];
  for (const auto& c : cases) {
    ASSERT_TRUE(qk::peak::NameBesideMedia(W(c.media), c.index, out));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out)), c.peaks);
  }
  // A path of 300 characters is cut to 254 before the suffix.
  std::u16string longPath = u"C:\\" + std::u16string(297, u'x');
  ASSERT_TRUE(qk::peak::NameBesideMedia(W(longPath), -1, out));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out)), longPath.substr(0, 254) + u".qkk");
  ASSERT_TRUE(qk::peak::NameBesideMedia(W(longPath), 123456, out));
  // Uncut, 254 characters plus ".qkk123456" would make 264. The result stops at 259, which with
  // its terminator fills a MAX_PATH buffer of 260.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out)).size(), 259u);
  EXPECT_FALSE(qk::peak::NameBesideMedia(W(std::u16string()), -1, out));
}

TEST_F(PeakFiles, AcceptanceAndATouchedMedia) {
  // A media file and a complete peak file for it.
  const auto media = dir / "take.wav";
  { std::ofstream(media) << "samples"; }
  const auto wmedia = Wide(media.string());
  const auto wpeaks = Wide((dir / "take.qkk").string());
  HANDLE h = qk::peak::OpenOrCreatePeakFile(W(wpeaks), false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  tQKPEAKFILEHEADER header;
  // With 8-bit values a record takes 2 channels x 2 values x 1 byte = 4 bytes, so 4 records make a
  // file of 64 + 16 = 80 bytes. The size cases below build on these numbers.
  qk::peak::InitHeader(&header, 2, 8, 256, 1000);
  ASSERT_EQ(qk::peak::WriteNewFile(h, header), S_OK);
  // Stores the media's times in the header, which were 0 after WriteNewFile; the file must exist
  // before this call.
  ASSERT_EQ(qk::peak::CompleteHeader(h, &header, W(wmedia), true), S_OK);
  tQKPEAKFILEHEADER read{};
  uint64_t size = 0;
  ASSERT_TRUE(qk::peak::ReadHeader(h, &read, &size));
  CloseHandle(h);
  // A UTC time of 0 would make Accept go by the local time alone, and the later cases would no
  // longer test what they name.
  EXPECT_NE(read.mediaTimeUtc, 0u);

  qk::peak::MediaFacts facts;
  facts.haveSource = true;
  facts.timeLocal = QkDosGetDateTime(W(wmedia));
  facts.timeUtc = QkDosGetDateTimeUTC(W(wmedia));
  facts.channels = 2;
  facts.frames = 1000;
  // The unchanged header and facts are accepted, so a refusal in the table below comes from that
  // row's change alone.
  EXPECT_TRUE(qk::peak::Accept(read, size, facts));

  // Each change of the header or the media that must lead to a rebuild.
  struct Case {
    const char* what;
    void (*change)(tQKPEAKFILEHEADER&, uint64_t&, qk::peak::MediaFacts&);
    // True marks changes the file survives. A 128-byte header needs 128 + 16 = 144 bytes: 80 + 64
    // is just enough, 80 is too short. At 16 bits the records double to 32 bytes, and 64 + 32 = 96
    // exceeds 80.
    bool accepted;
  } cases[] = {
      {"version 2", [](tQKPEAKFILEHEADER& h, uint64_t&, qk::peak::MediaFacts&) { h.version = 2; }, false},
      {"version 0", [](tQKPEAKFILEHEADER& h, uint64_t&, qk::peak::MediaFacts&) { h.version = 0; }, true},
      {"header 32", [](tQKPEAKFILEHEADER& h, uint64_t&, qk::peak::MediaFacts&) { h.headerSize = 32; }, false},
      {"header 128, file long enough",
       [](tQKPEAKFILEHEADER& h, uint64_t& s, qk::peak::MediaFacts&) { h.headerSize = 128, s += 64; }, true},
      {"header 128, file too short", [](tQKPEAKFILEHEADER& h, uint64_t&, qk::peak::MediaFacts&) { h.headerSize = 128; },
       false},
      {"header beyond the file", [](tQKPEAKFILEHEADER& h, uint64_t&, qk::peak::MediaFacts&) { h.headerSize = 1u << 31; },
       false},
      {"24 bits", [](tQKPEAKFILEHEADER& h, uint64_t&, qk::peak::MediaFacts&) { h.bitsPerValue = 24; }, false},
      {"16 bits: records too short", [](tQKPEAKFILEHEADER& h, uint64_t&, qk::peak::MediaFacts&) { h.bitsPerValue = 16; },
       false},
      {"channels 0", [](tQKPEAKFILEHEADER& h, uint64_t&, qk::peak::MediaFacts& m) { h.channels = m.channels = 0; }, false},
      {"block 0", [](tQKPEAKFILEHEADER& h, uint64_t&, qk::peak::MediaFacts&) { h.blockFrames = 0; }, false},
      {"other length", [](tQKPEAKFILEHEADER&, uint64_t&, qk::peak::MediaFacts& m) { m.frames = 1001; }, false},
      {"other channels", [](tQKPEAKFILEHEADER&, uint64_t&, qk::peak::MediaFacts& m) { m.channels = 1; }, false},
      {"no source", [](tQKPEAKFILEHEADER&, uint64_t&, qk::peak::MediaFacts& m) { m.haveSource = false; }, false},
      {"cut file", [](tQKPEAKFILEHEADER&, uint64_t& s, qk::peak::MediaFacts&) { s -= 1; }, false},
      {"UTC 0: local time alone",
       [](tQKPEAKFILEHEADER& h, uint64_t&, qk::peak::MediaFacts& m) { h.mediaTimeUtc = 0, m.timeUtc ^= 1; }, true},
      {"UTC 0, other local time",
       [](tQKPEAKFILEHEADER& h, uint64_t&, qk::peak::MediaFacts& m) { h.mediaTimeUtc = 0, m.timeLocal ^= 1; }, false},
      {"memory data: no times",
       [](tQKPEAKFILEHEADER&, uint64_t&, qk::peak::MediaFacts& m) { m.isFile = false, m.timeUtc ^= 1; }, true},
  };
  // Each row works on fresh copies, so changes don't add up from row to row.
  for (const auto& c : cases) {
    tQKPEAKFILEHEADER h = read;
    uint64_t s = size;
    qk::peak::MediaFacts m = facts;
    c.change(h, s, m);
    EXPECT_EQ(qk::peak::Accept(h, s, m), c.accepted) << c.what;
  }
  tQKPEAKFILEHEADER at128 = read;
  at128.headerSize = 128;
  uint64_t offset = 0;
  // Record 3 starts at 128 + 3 * 4 = 140 and ends at 144, the very end of the file. Record 4 would
  // start there and is refused.
  EXPECT_TRUE(qk::peak::RecordOffset(at128, size + 64, 3, &offset));
  EXPECT_EQ(offset, 128u + 3 * 4);
  EXPECT_FALSE(qk::peak::RecordOffset(at128, size + 64, 4, &offset));

  // Touching the media changes its time: the same peak file is no longer accepted.
  fs::last_write_time(media, fs::last_write_time(media) + std::chrono::seconds(10));
  // The facts still hold the times from before the touch and must be read again; the header in
  // read keeps the old ones, which is what makes them differ.
  facts.timeLocal = QkDosGetDateTime(W(wmedia));
  facts.timeUtc = QkDosGetDateTimeUTC(W(wmedia));
  EXPECT_FALSE(qk::peak::Accept(read, size, facts));
  // The file holds 8-bit values and 16 are asked for. That alone doesn't call for a rebuild; the
  // flag 0x20000000 does.
  EXPECT_FALSE(qk::peak::RebuildForWidth(read, 16, 0));
  EXPECT_TRUE(qk::peak::RebuildForWidth(read, 16, 0x20000000));
}

TEST_F(PeakFiles, TemporaryNamesNeverTakeOverPlantedNames) {
  // Every name is planted: a link to a file outside, which must stay untouched.
  const auto victim = dir / "victim";
  { std::ofstream(victim) << "keep"; }
  const auto tmp = dir / "tmp";
  fs::create_directories(tmp);
  char name[32];
  // Four digits allow 0000 to 9999, so these links occupy every name of the pattern and the first
  // call below has none left to take.
  for (int k = 0; k < 10000; ++k) {
    std::snprintf(name, sizeof name, "QKK%04d.TMP", k);
    ASSERT_EQ(symlink(victim.c_str(), (tmp / name).c_str()), 0);
  }
  const auto wtmp = Wide(tmp.string());
  WCHAR out[MAX_PATH];
  // Creation has to fail on an existing link rather than follow it; following one would open the
  // victim.
  EXPECT_EQ(qk::peak::CreateTempPeakFile(W(wtmp), false, out), INVALID_HANDLE_VALUE);
  // One name comes free: it is the one taken.
  fs::remove(tmp / "QKK0042.TMP");
  HANDLE h = qk::peak::CreateTempPeakFile(W(wtmp), false, out);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  const std::u16string taken(reinterpret_cast<const char16_t*>(out));
  // Compares just the 11 characters of the file name, whatever folder and separator come before
  // it.
  EXPECT_EQ(taken.substr(taken.size() - 11), u"QKK0042.TMP");
  // symlink_status doesn't follow links, so this tells a real file from a link that leads to one.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "QKK0042.TMP")));
  EXPECT_EQ(Bytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  // Two files in a folder of our own get two names.
  const auto own = Wide((dir / "own").string());
  fs::create_directories(dir / "own");
  WCHAR a[MAX_PATH], b[MAX_PATH];
  HANDLE ha = qk::peak::CreateTempPeakFile(W(own), true, a);
  // The first file is still open and in place here, so its name counts as taken.
  HANDLE hb = qk::peak::CreateTempPeakFile(W(own), true, b);
  ASSERT_NE(ha, INVALID_HANDLE_VALUE);
  ASSERT_NE(hb, INVALID_HANDLE_VALUE);
  EXPECT_NE(std::u16string(reinterpret_cast<const char16_t*>(a)), std::u16string(reinterpret_cast<const char16_t*>(b)));
  CloseHandle(ha);
  CloseHandle(hb);
  // Both files outlast their handles, and nothing else was left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "own"), fs::directory_iterator()), 2);
}

}  // namespace peakfiletest
