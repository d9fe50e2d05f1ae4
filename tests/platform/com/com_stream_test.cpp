// Stream objects: streams over global memory, over files, and class ids in streams.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/com/com_helpers.h"

using namespace qktest;

namespace {

// Checks IStream behaviour over memory blocks and over files: positions, sizes, short reads, error
// codes and who frees what. The memory tests write through the stream and then look at the same
// bytes through the block that GetHGlobalFromStream returns, or the other way round. The file
// tests work in a temporary directory made for each test and removed after it. Li and Uli build
// the 64-bit arguments, and Position and StatSize ask the stream itself.
LARGE_INTEGER Li(LONGLONG v) {
  LARGE_INTEGER l;
  l.QuadPart = v;
  return l;
}
ULARGE_INTEGER Uli(ULONGLONG v) {
  ULARGE_INTEGER l;
  l.QuadPart = v;
  return l;
}
ULONGLONG Position(IStream* s) {
  ULARGE_INTEGER p{};
  s->Seek(Li(0), STREAM_SEEK_CUR, &p);
  return p.QuadPart;
}
// STATFLAG_NONAME keeps the stream from allocating a name, so there is nothing to free.
ULONGLONG StatSize(IStream* s) {
  STATSTG st;
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  return st.cbSize.QuadPart;
}
// Bytes run 3, 10, 17 and wrap at 256. As 7 is odd, the sequence repeats after 256 bytes and not
// sooner, so a chunk put 1000 bytes off would not match.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
  return v;
}

TEST(HGlobalStream, RoundTripThroughTheBlock) {
  // Bytes written to a stream over a new block are in the block.
  IStream* s = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  std::vector<uint8_t> data = Pattern(100000);
  ULONG n = 0;
  for (size_t at = 0; at < data.size(); at += 1000) {  // many small writes
    ASSERT_EQ(s->Write(data.data() + at, 1000, &n), S_OK);
    ASSERT_EQ(n, 1000u);
  }
  EXPECT_EQ(StatSize(s), data.size());
  HGLOBAL h = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(s, &h), S_OK);
  ASSERT_GE(GlobalSize(h), data.size());  // the block may be larger than the stream
  auto* p = static_cast<uint8_t*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, data.data(), data.size()), 0);
  GlobalUnlock(h);
  s->Release();  // frees the block: it was made with delete-on-release

  // A stream over the caller's block reads what the block holds; the block stays the caller's.
  h = GlobalAlloc(GMEM_MOVEABLE, 5000);
  std::vector<uint8_t> mine = Pattern(5000);
  std::memcpy(GlobalLock(h), mine.data(), mine.size());
  GlobalUnlock(h);
  ASSERT_EQ(CreateStreamOnHGlobal(h, FALSE, &s), S_OK);
  EXPECT_EQ(StatSize(s), 5000u);
  std::vector<uint8_t> back(6000);
  EXPECT_EQ(s->Read(back.data(), 6000, &n), S_OK);  // a short read is no failure
  EXPECT_EQ(n, 5000u);
  back.resize(n);
  EXPECT_EQ(back, mine);
  // At the end the call still answers S_OK; the count of 0 is what tells the reader that nothing
  // is left.
  EXPECT_EQ(s->Read(back.data(), 10, &n), S_OK);
  EXPECT_EQ(n, 0u);
  HGLOBAL got = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(s, &got), S_OK);
  EXPECT_EQ(got, h);
  s->Release();
  // The handle still works after the last stream is gone, because it was passed with
  // delete-on-release off.
  EXPECT_EQ(GlobalSize(h), 5000u);
  EXPECT_EQ(GlobalFree(h), nullptr);

  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
  EXPECT_EQ(CreateStreamOnHGlobal(reinterpret_cast<HGLOBAL>(0x1234560), TRUE, &s), E_INVALIDARG);
}

TEST(HGlobalStream, SeekSizeAndClones) {
  IStream* s = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ULONG n;
  ASSERT_EQ(s->Write("0123456789", 10, &n), S_OK);

  // The rows run in order on one stream of 10 bytes, and pos is the position after the row,
  // whether or not the move was allowed.
  struct SeekCase {
    LONGLONG move;
    DWORD origin;
    HRESULT hr;
    ULONGLONG pos;
  } seeks[] = {
      {3, STREAM_SEEK_SET, S_OK, 3},   {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 3},
      {2, STREAM_SEEK_CUR, S_OK, 5},   {-6, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 5},
      {-4, STREAM_SEEK_END, S_OK, 6},  {-11, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 6},
      {20, STREAM_SEEK_SET, S_OK, 20}, {0, 7, STG_E_INVALIDFUNCTION, 20},
  };
  // From 5, a move of -6 would land at -1 and is refused, leaving 5; -4 from the end gives 10 - 4
  // = 6. Position 20 is past the end and allowed.
  for (const SeekCase& c : seeks) {
    ULARGE_INTEGER p{};
    EXPECT_EQ(s->Seek(Li(c.move), c.origin, &p), c.hr) << c.move << " " << c.origin;
    EXPECT_EQ(p.QuadPart, c.pos);
  }
  // Writing past the end fills the gap with zeros.
  ASSERT_EQ(s->Write("X", 1, &n), S_OK);
  EXPECT_EQ(StatSize(s), 21u);
  char buf[32];
  s->Seek(Li(0), STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
  ASSERT_EQ(n, 21u);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(std::string(buf + 10, 10), std::string(10, '\0'));
  EXPECT_EQ(buf[20], 'X');

  // A clone shares the bytes and the size, not the position.
  IStream* c = nullptr;
  s->Seek(Li(4), STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(s->Clone(&c), S_OK);
  EXPECT_EQ(Position(c), 4u);
  ASSERT_EQ(c->Write("ab", 2, &n), S_OK);
  // The clone moved to 6 while this stream stayed at 4, so the read that follows returns the bytes
  // the clone has just written there.
  EXPECT_EQ(Position(s), 4u);
  ASSERT_EQ(s->Read(buf, 2, &n), S_OK);
  EXPECT_EQ(std::string(buf, 2), "ab");

  // SetSize cuts or grows (zero-filled) for every stream on the block.
  EXPECT_EQ(s->SetSize(Uli(3)), S_OK);
  EXPECT_EQ(StatSize(c), 3u);
  // Bytes 3 to 5 held 3ab before the cut; growing again must give zeros and not bring them back.
  EXPECT_EQ(c->SetSize(Uli(6)), S_OK);
  s->Seek(Li(0), STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
  // The explicit length is needed, as the literal's zero bytes would otherwise end the string
  // after 012.
  EXPECT_EQ(std::string(buf, n), std::string("012\0\0\0", 6));
  HGLOBAL h = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(c, &h), S_OK);
  EXPECT_EQ(GlobalSize(h), 6u);

  EXPECT_EQ(s->LockRegion(Uli(0), Uli(1), 1), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Read(nullptr, 1, &n), STG_E_INVALIDPOINTER);
  STATSTG st;
  EXPECT_EQ(s->Stat(&st, 0x10), STG_E_INVALIDFLAG);
  EXPECT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(st.type, STGTY_STREAM);
  EXPECT_EQ(st.pwcsName, nullptr);

  // The block goes with the last stream over it.
  s->Release();
  EXPECT_EQ(GlobalSize(h), 6u);
  c->Release();
  // Asking for the flags of a freed handle is how the test sees that the block is gone.
  EXPECT_EQ(GlobalFlags(h), GMEM_INVALID_HANDLE);
}

TEST(HGlobalStream, ClassIdsAndCopying) {
  IStream* s = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ASSERT_EQ(WriteClassStm(s, IID_IPersistStreamInit), S_OK);
  HGLOBAL h = nullptr;
  GetHGlobalFromStream(s, &h);
  const uint8_t want[16] = {0x80, 0x23, 0xD5, 0x7F, 0x07, 0x4E, 0x1B, 0x10,
                            0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13};
  EXPECT_EQ(std::memcmp(GlobalLock(h), want, 16), 0);  // GUID byte order
  GlobalUnlock(h);
  s->Seek(Li(0), STREAM_SEEK_SET, nullptr);
  CLSID id;
  ASSERT_EQ(ReadClassStm(s, &id), S_OK);
  EXPECT_EQ(id, IID_IPersistStreamInit);
  EXPECT_EQ(ReadClassStm(s, &id), STG_E_READFAULT);  // nothing left
  s->SetSize(Uli(10));
  s->Seek(Li(0), STREAM_SEEK_SET, nullptr);
  // A class id takes 16 bytes, so a shorter rest is a read fault and not a partial id.
  EXPECT_EQ(ReadClassStm(s, &id), STG_E_READFAULT);  // 10 bytes only
  EXPECT_EQ(ReadClassStm(nullptr, &id), E_INVALIDARG);

  // CopyTo from the current position into another stream.
  IStream* d = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &d), S_OK);
  // From position 4 of 10 there are 6 bytes left, so asking for 100 copies 6 and still succeeds.
  s->Seek(Li(4), STREAM_SEEK_SET, nullptr);
  ULARGE_INTEGER r{}, w{};
  EXPECT_EQ(s->CopyTo(d, Uli(100), &r, &w), S_OK);
  EXPECT_EQ(r.QuadPart, 6u);
  EXPECT_EQ(w.QuadPart, 6u);
  EXPECT_EQ(StatSize(d), 6u);
  EXPECT_EQ(s->CopyTo(nullptr, Uli(1), &r, &w), STG_E_INVALIDPOINTER);
  d->Release();
  s->Release();
}

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and dir_ is
    // set from the result.
    std::string t = "/tmp/qkstm_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    // With an error_code the removal reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::u16string WPath(const std::string& name) const { return W(Path(name)); }
  std::string dir_;
};

TEST_F(FileStreamTest, OpenModesAndErrors) {
  IStream* s = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(SHCreateStreamOnFileW(WPath("missing").c_str(), STGM_READ, &s), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(SHCreateStreamOnFileW(WPath("nodir/x").c_str(), STGM_READ, &s), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(SHCreateStreamOnFileW(W(dir_).c_str(), STGM_READ, &s), E_ACCESSDENIED);
  // Opening a FIFO for reading normally blocks until a writer comes, so the stream has to refuse
  // it without waiting.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(SHCreateStreamOnFileW(WPath("fifo").c_str(), STGM_READ, &s), E_ACCESSDENIED);  // and no hang
  // Creating needs write access, and 3 is none of the three access modes.
  EXPECT_EQ(SHCreateStreamOnFileW(WPath("x").c_str(), STGM_READ | STGM_CREATE, &s), E_INVALIDARG);
  EXPECT_EQ(SHCreateStreamOnFileW(WPath("x").c_str(), 3, &s), E_INVALIDARG);
  EXPECT_EQ(SHCreateStreamOnFileW(nullptr, STGM_READ, &s), E_INVALIDARG);

  // Created, written, read back through a second stream.
  ASSERT_EQ(SHCreateStreamOnFileW(WPath("f.bin").c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_DENY_WRITE, &s),
            S_OK);
  ULONG n;
  ASSERT_EQ(s->Write("hello world", 11, &n), S_OK);
  EXPECT_EQ(n, 11u);
  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 11u);
  EXPECT_EQ(std::u16string(st.pwcsName), WPath("f.bin"));
  // The name comes from the task allocator and belongs to the caller.
  CoTaskMemFree(st.pwcsName);
  EXPECT_NE(st.mtime.dwHighDateTime, 0u);
  EXPECT_EQ(s->SetSize(Uli(5)), S_OK);
  s->Release();

  ASSERT_EQ(SHCreateStreamOnFileW(WPath("f.bin").c_str(), STGM_READ, &s), S_OK);
  char buf[16];
  // Here a file stream differs from a memory stream, which answers S_OK to a short read.
  EXPECT_EQ(s->Read(buf, sizeof buf, &n), S_FALSE);  // fewer bytes than asked
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(s->Write("x", 1, &n), STG_E_ACCESSDENIED);
  EXPECT_EQ(s->SetSize(Uli(1)), STG_E_ACCESSDENIED);
  ULARGE_INTEGER p{};
  EXPECT_EQ(s->Seek(Li(-2), STREAM_SEEK_END, &p), S_OK);
  // 5 - 2 = 3; the next move would land at -6, so it is refused and the position stays 3.
  EXPECT_EQ(p.QuadPart, 3u);
  EXPECT_EQ(s->Seek(Li(-9), STREAM_SEEK_CUR, &p), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(p.QuadPart, 3u);
  // Ends exactly at the end of the file: both bytes asked for arrived, so it is S_OK and not
  // S_FALSE.
  EXPECT_EQ(s->Read(buf, 2, &n), S_OK);
  EXPECT_EQ(std::string(buf, 2), "lo");

  // Copied into a memory stream; GetHGlobalFromStream refuses a file stream.
  IStream* m = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &m), S_OK);
  s->Seek(Li(0), STREAM_SEEK_SET, nullptr);
  ULARGE_INTEGER r{}, w{};
  // The largest count means copy to the end, here 5 bytes.
  EXPECT_EQ(s->CopyTo(m, Uli(ULONGLONG(-1)), &r, &w), S_OK);
  EXPECT_EQ(w.QuadPart, 5u);
  HGLOBAL h = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(s, &h), E_INVALIDARG);
  EXPECT_EQ(h, nullptr);
  m->Release();
  s->Release();
}

}  // namespace
