// COM stream objects: the file stream, the memory stream and the protected stream with its
// window, modes and guards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/qkstreams.h"
#include "test_text.h"

namespace {

// Checks IStream objects over a memory block and over an open file handle, and a protected stream
// that confines access to another stream to a window. The protected stream shares the position of
// the stream beneath it, so tests move the inner stream directly, call the protected one, and then
// look at the inner position or bytes. Windows are set in inner offsets, while seeks through the
// protected stream count from the window's start. Refused seeks are followed by checks that the
// position has not moved.
LARGE_INTEGER Li(LONGLONG v) {
  LARGE_INTEGER r;
  r.QuadPart = v;
  return r;
}
ULARGE_INTEGER Uli(ULONGLONG v) {
  ULARGE_INTEGER r;
  r.QuadPart = v;
  return r;
}

// A seek by zero from the current position reports it without moving. The all-ones start value
// keeps an unfilled result from passing as a real position.
ULONGLONG Position(IStream* s) {
  ULARGE_INTEGER at = Uli(~0ull);
  EXPECT_EQ(s->Seek(Li(0), STREAM_SEEK_CUR, &at), S_OK);
  return at.QuadPart;
}

// A guarded memory stream of 300 bytes (byte i holds i mod 251 + 1) under a protected stream.
struct Guarded {
  Guarded() {
    // Values run from 1 to 251 and are never 0, so a zero in a read buffer cannot have come from
    // this data.
    for (int i = 0; i < 300; ++i) data[i] = BYTE(i % 251 + 1);
    // With FALSE the stream works on data itself, not on a copy, so tests can see writes by
    // looking into data.
    EXPECT_EQ(QkCreateStreamFromMemory(data, 300u, 300u, &inner, FALSE), S_OK);
    EXPECT_EQ(QkProtectedStream_CreateFromStream(inner, &ps), S_OK);
  }
  ~Guarded() {
    ps->Release();
    inner->Release();
  }
  // Takes an offset in the inner stream, not in the window, and bypasses the protected stream's
  // own seek checks.
  void At(ULONGLONG p) { ASSERT_EQ(inner->Seek(Li(LONGLONG(p)), STREAM_SEEK_SET, nullptr), S_OK); }
  BYTE data[300];
  IStream* inner = nullptr;
  IQkProtectedStream* ps = nullptr;
};

// With neither window nor mode set, a read succeeds but delivers nothing. The 99 in n shows that
// the count is really written.
TEST(ProtectedStream, FreshStreamReadsNothing) {
  Guarded g;
  BYTE buf[10];
  ULONG n = 99;
  EXPECT_EQ(g.ps->Read(buf, 10, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(g.ps->Read(nullptr, 10, &n), STG_E_INVALIDPOINTER);
  IUnknown* unk = nullptr;
  EXPECT_EQ(g.ps->QueryInterface(IID_IQkProtectedStream, reinterpret_cast<void**>(&unk)), S_OK);
  unk->Release();
  // The junk pointer proves that a refused QueryInterface sets the result to null.
  unk = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(g.ps->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&unk)), E_NOINTERFACE);
  EXPECT_EQ(unk, nullptr);
  EXPECT_EQ(g.ps->SetSize(Uli(1)), E_NOTIMPL);
  EXPECT_EQ(g.ps->Commit(0), E_NOTIMPL);
}

// The window covers inner offsets 100 to 149. Mode 2 keeps the full length and zeroes what lies
// past the end, mode 1 cuts the read short, and mode 3 delivers nothing.
TEST(ProtectedStream, ReadsInTheWindowByMode) {
  Guarded g;
  ASSERT_EQ(g.ps->SetWindow(TRUE, FALSE, Uli(100), Uli(50)), S_OK);
  ASSERT_EQ(g.ps->SetMode(2), S_OK);
  BYTE buf[100];
  ULONG n = 0;
  g.At(120);
  // The filler tells bytes that were zeroed from bytes that were never touched.
  memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(g.ps->Read(buf, 100, &n), S_OK);
  EXPECT_EQ(n, 100u);  // what the guarded stream read
  EXPECT_EQ(memcmp(buf, g.data + 120, 30), 0);
  for (int i = 30; i < 100; ++i) ASSERT_EQ(buf[i], 0) << i;
  // The inner stream moved by the whole 100 bytes, from 120 to 220, though only the 30 up to
  // offset 150 were handed on.
  EXPECT_EQ(Position(g.inner), 220u);

  g.At(160);  // past the end: all zeros
  EXPECT_EQ(g.ps->Read(buf, 10, &n), S_OK);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + 10), std::vector<BYTE>(10, 0));

  ASSERT_EQ(g.ps->SetMode(1), S_OK);
  g.At(120);
  memset(buf, 0xEE, sizeof buf);
  // Only 150 - 120 = 30 bytes are left in the window. The rest of the buffer stays untouched and
  // S_FALSE marks the short read.
  EXPECT_EQ(g.ps->Read(buf, 100, &n), S_FALSE);
  EXPECT_EQ(n, 30u);
  EXPECT_EQ(memcmp(buf, g.data + 120, 30), 0);
  EXPECT_EQ(buf[30], 0xEE);
  // Past the end, mode 1 refuses the read where mode 2 answered with zeros.
  g.At(151);
  EXPECT_EQ(g.ps->Read(buf, 1, &n), STG_E_ACCESSDENIED);

  for (DWORD mode : {1u, 2u}) {
    ASSERT_EQ(g.ps->SetMode(mode), S_OK);
    // Starting before the window refuses the whole read in both modes, even though 90 to 189 would
    // overlap it.
    g.At(90);
    EXPECT_EQ(g.ps->Read(buf, 100, &n), STG_E_ACCESSDENIED) << mode;
    EXPECT_EQ(n, 0u);
  }
  ASSERT_EQ(g.ps->SetMode(3), S_OK);
  g.At(120);
  EXPECT_EQ(g.ps->Read(buf, 10, &n), S_OK);
  EXPECT_EQ(n, 0u);
}

TEST(ProtectedStream, SeeksRelativeToTheWindow) {
  Guarded g;
  ASSERT_EQ(g.ps->SetWindow(TRUE, FALSE, Uli(100), Uli(50)), S_OK);
  ULARGE_INTEGER at = Uli(7);
  EXPECT_EQ(g.ps->Seek(Li(0), STREAM_SEEK_SET, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 0u);
  EXPECT_EQ(Position(g.inner), 100u);
  EXPECT_EQ(g.ps->Seek(Li(0), STREAM_SEEK_END, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 50u);
  EXPECT_EQ(Position(g.inner), 150u);
  // The end itself, 50, is a valid position, but 51 is not, and 50 - 51 falls before the start.
  EXPECT_EQ(g.ps->Seek(Li(1), STREAM_SEEK_END, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(g.ps->Seek(Li(-51), STREAM_SEEK_END, &at), STG_E_INVALIDFUNCTION);
  // The refused seeks left the position at 50, so this lands on 10, inner offset 110. From there
  // -11 gives -1 and +41 gives 51, both outside.
  EXPECT_EQ(g.ps->Seek(Li(-40), STREAM_SEEK_CUR, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 10u);
  EXPECT_EQ(g.ps->Seek(Li(-11), STREAM_SEEK_CUR, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(g.ps->Seek(Li(41), STREAM_SEEK_CUR, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(g.ps->Seek(Li(51), STREAM_SEEK_SET, &at), STG_E_INVALIDFUNCTION);  // mode 1
  EXPECT_EQ(Position(g.inner), 110u);
  // An unknown origin is no error: it reports the current position and moves nothing.
  EXPECT_EQ(g.ps->Seek(Li(0), 9, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 10u);

  // Without a window or guard, positions are the guarded stream's own.
  ASSERT_EQ(g.ps->SetWindow(FALSE, FALSE, Uli(0), Uli(0)), S_OK);
  EXPECT_EQ(g.ps->Seek(Li(-20), STREAM_SEEK_END, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 280u);
}

TEST(ProtectedStream, WritesGrowTheWindowAndRespectTheLowerGuard) {
  Guarded g;
  // Here the second flag is set too. The write at 140 ends at 160, so the window grows from 50 to
  // 60 bytes instead of cutting the write.
  ASSERT_EQ(g.ps->SetWindow(TRUE, TRUE, Uli(100), Uli(50)), S_OK);
  BYTE bytes[20];
  memset(bytes, 0x5A, sizeof bytes);
  ULONG n = 0;
  g.At(140);
  EXPECT_EQ(g.ps->Write(bytes, 20, &n), S_OK);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(g.data[159], 0x5A);
  ULARGE_INTEGER at;
  EXPECT_EQ(g.ps->Seek(Li(0), STREAM_SEEK_END, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 60u);
  // One byte below the window's start is refused, and data[99] keeps its pattern value, 99 + 1.
  g.At(99);
  EXPECT_EQ(g.ps->Write(bytes, 1, &n), STG_E_ACCESSDENIED);
  EXPECT_EQ(g.data[99], 100);

  IStream* clone = nullptr;
  ASSERT_EQ(g.ps->Clone(&clone), S_OK);
  BYTE buf[4];
  EXPECT_EQ(clone->Read(buf, 4, &n), S_OK);  // a clone has no window
  EXPECT_EQ(n, 0u);
  clone->Release();

  // Built directly, with no stream beneath it, so calls fail with their own error codes rather
  // than reaching through a null pointer.
  CQkProtectedStream* empty = new CQkProtectedStream();
  EXPECT_EQ(empty->Read(buf, 1, &n), STG_E_READFAULT);
  EXPECT_EQ(empty->Write(buf, 1, &n), STG_E_WRITEFAULT);
  EXPECT_EQ(empty->Seek(Li(0), STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
  STATSTG st;
  EXPECT_EQ(empty->Stat(&st, 0), STG_E_INVALIDFUNCTION);
  empty->Release();
}

TEST(MemStream, ReadsWritesAndSeeksWithinCapacity) {
  BYTE block[100];
  memset(block, 0xCC, sizeof block);
  IStream* s = nullptr;
  // Capacity is 100 but only 10 bytes count as content. Seeking may go beyond the content up to
  // the capacity.
  ASSERT_EQ(QkCreateStreamFromMemory(block, 100u, 10u, &s, FALSE), S_OK);
  ULARGE_INTEGER at;
  ASSERT_EQ(s->Seek(Li(50), STREAM_SEEK_SET, &at), S_OK);
  ULONG n = 0;
  EXPECT_EQ(s->Write("abcde", 5, &n), S_OK);
  EXPECT_EQ(n, 5u);
  // The write at 50 zeroes the gap from 10 to 49 and leaves existing content alone. The size
  // becomes 50 + 5 = 55.
  EXPECT_EQ(block[9], 0xCC);
  for (int i = 10; i < 50; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_EQ(memcmp(block + 50, "abcde", 5), 0);
  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 55u);
  EXPECT_EQ(st.pwcsName, nullptr);
  BYTE buf[8];
  EXPECT_EQ(s->Read(buf, 8, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  // Position 100 equals the capacity: a valid place to stand, but with no room to write.
  ASSERT_EQ(s->Seek(Li(100), STREAM_SEEK_SET, &at), S_OK);
  EXPECT_EQ(s->Write("x", 1, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s->Seek(Li(101), STREAM_SEEK_SET, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(at.QuadPart, 100u);
  EXPECT_EQ(s->Seek(Li(-101), STREAM_SEEK_CUR, &at), STG_E_INVALIDFUNCTION);
  // Seeks from the end count from the size, 55, and may not pass it, although the capacity is
  // larger. -56 would give -1.
  EXPECT_EQ(s->Seek(Li(1), STREAM_SEEK_END, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(Li(-56), STREAM_SEEK_END, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(Li(-3), STREAM_SEEK_END, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 52u);
  // A short read of 3 bytes is still S_OK; S_FALSE came above when nothing was read.
  EXPECT_EQ(s->Read(buf, 8, &n), S_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(s->Seek(Li(0), 7, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 55u);
  s->Release();

  EXPECT_EQ(QkCreateStreamFromMemory(nullptr, 10u, 0u, &s, FALSE), E_INVALIDARG);
  EXPECT_EQ(QkCreateStreamFromMemory(block, 0u, 0u, &s, FALSE), E_INVALIDARG);
  EXPECT_EQ(QkCreateStreamFromMemory(block, 10u, 0u, nullptr, FALSE), E_INVALIDARG);
  // A copy of this size cannot be allocated, and the failure also clears s, which still held the
  // released pointer.
  EXPECT_EQ(QkCreateStreamFromMemory(block, Uli(~0ull), Uli(0), &s, TRUE), E_OUTOFMEMORY);
  EXPECT_EQ(s, nullptr);
}

TEST(MemStream, OwnedCopyOutlivesTheStreamForItsClones) {
  std::vector<BYTE> source(64, 7);
  IStream* s = nullptr;
  ASSERT_EQ(QkCreateStreamFromMemory(source.data(), 64u, 64u, &s, TRUE), S_OK);
  source.assign(64, 9);  // the stream has its own copy
  ULONG n = 0;
  ASSERT_EQ(s->Seek(Li(4), STREAM_SEEK_SET, nullptr), S_OK);
  IStream* clone = nullptr;
  // The clone starts at the position of s, 4, and shares its block, so it sees the two bytes
  // written afterwards. It must also keep that block alive once s is released.
  ASSERT_EQ(s->Clone(&clone), S_OK);
  ASSERT_EQ(s->Write("\x01\x02", 2, &n), S_OK);
  s->Release();
  BYTE buf[4];
  ASSERT_EQ(clone->Read(buf, 4, &n), S_OK);
  EXPECT_EQ(std::vector<BYTE>(buf, buf + 4), (std::vector<BYTE>{1, 2, 7, 7}));
  clone->Release();
}

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time from using the same file.
    path_ = u"/tmp/qkstream_" + qktest::Utf8ToUtf16(std::to_string(getpid())) + u".bin";
    file_ = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(file_, "0123456789", 10, &n, nullptr));
  }
  void TearDown() override {
    CloseHandle(file_);
    DeleteFileW(path_.c_str());
  }
  std::u16string path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(FileStreamTest, ReadsWritesSeeksAndClones) {
  IStream* s = nullptr;
  ASSERT_EQ(QkCreateStreamFromFile(file_, &s), S_OK);
  ULARGE_INTEGER at;
  ASSERT_EQ(s->Seek(Li(3), STREAM_SEEK_SET, &at), S_OK);
  // The file holds 10 bytes and the position is 3. The refused targets are -1, 3 - 4, 10 + 1 and
  // 10 - 11, and none of them moves it.
  EXPECT_EQ(s->Seek(Li(-1), STREAM_SEEK_SET, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(at.QuadPart, 3u);
  EXPECT_EQ(s->Seek(Li(-4), STREAM_SEEK_CUR, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(Li(1), STREAM_SEEK_END, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(Li(-11), STREAM_SEEK_END, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(at.QuadPart, 3u);
  // Far past the end is allowed, but a position beyond 64 bits is refused, not wrapped to 0.
  ASSERT_EQ(s->Seek(Li(INT64_MAX), STREAM_SEEK_SET, &at), S_OK);
  // Twice INT64_MAX is 2^64 - 2, the ~0ull - 1 checked below; adding 2 more would wrap to 0.
  ASSERT_EQ(s->Seek(Li(INT64_MAX), STREAM_SEEK_CUR, &at), S_OK);
  EXPECT_EQ(s->Seek(Li(2), STREAM_SEEK_CUR, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(at.QuadPart, ~0ull - 1);
  ASSERT_EQ(s->Seek(Li(3), STREAM_SEEK_SET, &at), S_OK);

  IStream* clone = nullptr;
  ASSERT_EQ(s->Clone(&clone), S_OK);
  char buf[8] = {};
  ULONG n = 0;
  EXPECT_EQ(clone->Read(buf, 4, &n), S_OK);
  EXPECT_EQ(std::string(buf, n), "3456");
  EXPECT_EQ(Position(s), 3u);
  EXPECT_EQ(s->Read(buf, 2, &n), S_OK);  // each stream keeps its own position
  EXPECT_EQ(std::string(buf, n), "34");

  // Writing at offset 9 replaces the '9' and extends the file to 12 bytes. The clone, left at 7 by
  // its first read, then sees "78XYZ".
  ASSERT_EQ(s->Seek(Li(-1), STREAM_SEEK_END, &at), S_OK);
  EXPECT_EQ(s->Write("XYZ", 3, &n), S_OK);
  EXPECT_EQ(s->Seek(Li(0), STREAM_SEEK_END, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 12u);
  EXPECT_EQ(clone->Read(buf, 8, &n), S_OK);
  EXPECT_EQ(std::string(buf, n), "78XYZ");
  EXPECT_EQ(clone->Read(buf, 8, &n), S_OK);  // at the end: nothing, still S_OK
  EXPECT_EQ(n, 0u);
  STATSTG st;
  EXPECT_EQ(s->Stat(&st, 0), E_NOTIMPL);
  clone->Release();
  s->Release();

  DWORD written = 0;  // the handle is still open
  EXPECT_TRUE(WriteFile(file_, "!", 1, &written, nullptr));
  EXPECT_EQ(QkCreateStreamFromFile(nullptr, &s), E_INVALIDARG);
}

TEST_F(FileStreamTest, ProtectedStreamOverAFileHoldsItsOnlyReference) {
  IQkProtectedStream* ps = nullptr;
  ASSERT_EQ(QkProtectedStream_CreateFromFile(file_, &ps), S_OK);
  ASSERT_EQ(ps->SetWindow(TRUE, FALSE, Uli(2), Uli(4)), S_OK);
  ASSERT_EQ(ps->Seek(Li(0), STREAM_SEEK_SET, nullptr), S_OK);
  char buf[8] = {};
  ULONG n = 0;
  // The window covers offsets 2 to 5, so 4 of the 8 bytes arrive and S_FALSE reports the cut.
  EXPECT_EQ(ps->Read(buf, 8, &n), S_FALSE);
  EXPECT_EQ(std::string(buf, n), "2345");
  // A result of 0 shows that the caller held the last reference to the protected stream.
  EXPECT_EQ(ps->Release(), 0u);

  BYTE mem[4] = {1, 2, 3, 4};
  EXPECT_EQ(QkProtectedStream_CreateFromMemory(mem, 0u, 0u, &ps), E_INVALIDARG);
  ASSERT_EQ(QkProtectedStream_CreateFromMemory(mem, 4u, 4u, &ps), S_OK);
  STATSTG st;
  ASSERT_EQ(ps->Stat(&st, 0), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 4u);
  ps->Release();
}

}  // namespace
