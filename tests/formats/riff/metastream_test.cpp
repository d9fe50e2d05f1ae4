// Metadata streams: the bytes a stream over a list sends and how reads and seeks end, the chunks
// the unknown-chunk stream delivers from our fixtures and from files python3 writes, and the kind
// table.
#include "base/qklist.h"
#include "formats/riff/qkmetastream.h"
#include "formats/riff/qkriff64.h"
#include "meta_fixture.h"
#include "riff_fixture.h"

using namespace riff_test;
using namespace meta_test;

namespace {

// A pointer list of item blocks (owned by the fixture).
class ItemList {
 public:
  ItemList() { QkList_CreateExZ(&list_, sizeof(void*), 4, 4, 0); }
  ~ItemList() { QkList_Destroy(list_); }
  // An item of `total` bytes (header included) whose data bytes count up from `first`.
  const BYTE* Make(DWORD total, BYTE first) {
    blocks_.emplace_back(total);
    Bytes& b = blocks_.back();
    tQKMETAITEMHEADER h{28, 100, QKMETATYPE_CUES, total - 28};
    std::memcpy(b.data(), &h, sizeof h);
    for (DWORD i = 28; i < total; ++i) b[i] = BYTE(first + i);
    return b.data();
  }
  void Push(const BYTE* item) { QkList_InsertList(list_, list_->itemCount, &item, 1); }
  tQKLIST* get() const { return list_; }

 private:
  tQKLIST* list_ = nullptr;
  std::vector<Bytes> blocks_;
};

Bytes HeaderOf(DWORD count, const GUID& type) {
  Bytes b;
  tQKMETASTREAMHEADER h{28, 100, count, type};
  Add(b, &h, sizeof h);
  return b;
}

struct Got {
  HRESULT hr;
  Bytes bytes;
};
Got ReadSome(IStream* s, ULONG n) {
  Bytes b(n);
  ULONG got = 0xDEAD;
  const HRESULT hr = s->Read(b.data(), n, &got);
  b.resize(got);
  return {hr, b};
}

TEST(MetaGenericStream, EmptyListSendsTheHeaderOnly) {
  ItemList items;
  IStream* s = nullptr;
  ASSERT_EQ(QkMetaStream_CreateGeneric(items.get(), QKMETATYPE_PLAYLIST, &s), S_OK);
  Got g = ReadSome(s, 100);
  EXPECT_EQ(g.hr, S_OK);
  EXPECT_EQ(g.bytes, HeaderOf(0, QKMETATYPE_PLAYLIST));
  g = ReadSome(s, 10);
  EXPECT_EQ(g.hr, E_INVALIDARG);
  EXPECT_TRUE(g.bytes.empty());
  EXPECT_EQ(s->Release(), 0u);
}

TEST(MetaGenericStream, ItemsReadsAndSeeks) {
  ItemList items;
  const BYTE* a = items.Make(40, 1);
  const BYTE* b = items.Make(60, 100);
  items.Push(a);
  items.Push(a);  // twice in a row: sent once
  items.Push(b);
  Bytes all = HeaderOf(3, QKMETATYPE_CUES);
  all.insert(all.end(), a, a + 40);
  all.insert(all.end(), b, b + 60);
  IStream* s = nullptr;
  ASSERT_EQ(QkMetaStream_CreateGeneric(items.get(), QKMETATYPE_CUES, &s), S_OK);

  // One read past the end: what there is, and E_FAIL.
  Got g = ReadSome(s, 200);
  EXPECT_EQ(g.hr, E_FAIL);
  EXPECT_EQ(g.bytes, all);
  g = ReadSome(s, 10);
  EXPECT_TRUE(g.bytes.empty());

  // SET restarts whatever the move; the position reported is an item index.
  LARGE_INTEGER move{};
  move.QuadPart = 77;
  ULARGE_INTEGER pos{};
  pos.QuadPart = 99;
  ASSERT_EQ(s->Seek(move, STREAM_SEEK_SET, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 0u);
  // Reads in odd pieces that end exactly at the last byte give S_OK; the next read E_FAIL.
  Bytes pieces;
  for (ULONG n : {5u, 30u, 17u, 48u}) {
    g = ReadSome(s, n);
    EXPECT_EQ(g.hr, S_OK) << n;
    pieces.insert(pieces.end(), g.bytes.begin(), g.bytes.end());
  }
  EXPECT_EQ(pieces, Bytes(all.begin(), all.begin() + 100));
  g = ReadSome(s, 28);
  EXPECT_EQ(g.hr, S_OK);
  g = ReadSome(s, 1);
  EXPECT_EQ(g.hr, E_FAIL);
  EXPECT_TRUE(g.bytes.empty());

  // CUR skips item bytes after the header; past the last item it fails.
  s->Seek(move, STREAM_SEEK_SET, nullptr);
  ReadSome(s, 28);
  move.QuadPart = 45;
  ASSERT_EQ(s->Seek(move, STREAM_SEEK_CUR, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 2u);  // inside the second distinct item, which stands at index 2
  g = ReadSome(s, 4);
  EXPECT_EQ(g.bytes, Bytes(all.begin() + 28 + 45, all.begin() + 28 + 49));
  move.QuadPart = 1000;
  EXPECT_EQ(s->Seek(move, STREAM_SEEK_CUR, nullptr), QKMETA_E_NOSOURCE);
  // END: nothing more to read.
  ASSERT_EQ(s->Seek(move, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 3u);
  EXPECT_TRUE(ReadSome(s, 8).bytes.empty());
  s->Release();
}

TEST(MetaGenericStream, IdentityAndRefusals) {
  ItemList items;
  IStream* s = nullptr;
  EXPECT_EQ(QkMetaStream_CreateGeneric(nullptr, QKMETATYPE_CUES, &s), E_INVALIDARG);
  EXPECT_EQ(QkMetaStream_CreateGeneric(items.get(), QKMETATYPE_CUES, nullptr), E_INVALIDARG);
  ASSERT_EQ(QkMetaStream_CreateGeneric(items.get(), QKMETATYPE_CUES, &s), S_OK);
  void* p = nullptr;
  EXPECT_EQ(s->QueryInterface(IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, s);
  EXPECT_EQ(s->QueryInterface(IID_IStream, &p), S_OK);
  EXPECT_EQ(s->QueryInterface(IID_ISequentialStream, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(s->Release(), 2u);
  EXPECT_EQ(s->Release(), 1u);
  ULONG n = 5;
  BYTE b[4];
  EXPECT_EQ(s->Read(nullptr, 4, &n), E_INVALIDARG);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(s->Read(b, 0, &n), E_INVALIDARG);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s->Write(b, 4, &n), E_NOTIMPL);
  EXPECT_EQ(s->Stat(nullptr, 0), E_NOTIMPL);
  IStream* clone = nullptr;
  EXPECT_EQ(s->Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(s->Release(), 0u);
}

class MetaUnknownChunks : public RiffTest {
 protected:
  // Reads a whole stream (until it stops delivering).
  static Bytes Drain(IStream* s, HRESULT* last) {
    Bytes all;
    for (;;) {
      Got g = ReadSome(s, 7);
      all.insert(all.end(), g.bytes.begin(), g.bytes.end());
      *last = g.hr;
      if (g.hr != S_OK) return all;
    }
  }
  static Bytes Item(const Bytes& chunk) {
    Bytes b;
    tQKMETAITEMHEADER h{28, 100, QKMETATYPE_UNKNOWNCHUNKS, DWORD(8 + Get32(chunk, 4))};
    Add(b, &h, sizeof h);
    b.insert(b.end(), chunk.begin(), chunk.begin() + 8 + Get32(chunk, 4));
    return b;
  }
  static int KnowsFmtAndData(HANDLE, DWORD id) { return id == QkRiffId("fmt ") || id == QkRiffId("data"); }
  static int KnowsAll(HANDLE, DWORD) { return 1; }
};

TEST_F(MetaUnknownChunks, DeliversWhatTheCallerDoesNotKnow) {
  const Bytes odd = Chunk("odd ", Fill(5)), list = List("INFO", Chunk("INAM", Fill(4))), tail = Chunk("tail", Fill(6));
  Write("a.wav", RiffForm("WAVE", Chunk("fmt ", Fill(16)) + odd + Chunk("data", Fill(8)) + list + tail));
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(Path("a.wav").c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  IStream* s = nullptr;
  ASSERT_EQ(QkMetaStream_CreateUnknownChunk(h, &MetaUnknownChunks::KnowsFmtAndData, &s), S_OK);
  HRESULT last = S_OK;
  Bytes got = Drain(s, &last);
  EXPECT_EQ(last, S_FALSE);
  // The odd chunk: an item of 28 + 13 bytes, its pad byte left out.
  EXPECT_EQ(got, HeaderOf(3, QKMETATYPE_UNKNOWNCHUNKS) + Item(odd) + Item(list) + Item(tail));
  EXPECT_EQ(Item(odd).size(), 41u);
  // Again after a restart; relative seeks are not offered.
  LARGE_INTEGER zero{};
  EXPECT_EQ(s->Seek(zero, STREAM_SEEK_CUR, nullptr), E_NOTIMPL);
  ASSERT_EQ(s->Seek(zero, STREAM_SEEK_END, nullptr), S_OK);
  EXPECT_EQ(Drain(s, &last), got);
  s->Release();  // closes the handle
  EXPECT_FALSE(CloseHandle(h));
}

TEST_F(MetaUnknownChunks, WalkLimitsAndRefusals) {
  // Every chunk known: a header with count 0, then S_FALSE.
  Write("k.wav", RiffForm("WAVE", Chunk("fmt ", Fill(16)) + Chunk("data", Fill(8))));
  HANDLE h = Open("k.wav", GENERIC_READ);
  handles_.clear();
  IStream* s = nullptr;
  ASSERT_EQ(QkMetaStream_CreateUnknownChunk(h, &MetaUnknownChunks::KnowsAll, &s), S_OK);
  HRESULT last = S_OK;
  EXPECT_EQ(Drain(s, &last), HeaderOf(0, QKMETATYPE_UNKNOWNCHUNKS));
  EXPECT_EQ(last, S_FALSE);
  s->Release();

  // Fifty-one empty chunks end the walk: the chunk after them is neither counted nor delivered.
  Bytes empties;
  for (int i = 0; i < 51; ++i) empties = empties + Chunk("zero", {});
  const Bytes before = Chunk("befo", Fill(2));
  Write("e.wav", RiffForm("WAVE", before + empties + Chunk("late", Fill(2))));
  h = Open("e.wav", GENERIC_READ);
  handles_.clear();
  ASSERT_EQ(QkMetaStream_CreateUnknownChunk(h, &MetaUnknownChunks::KnowsFmtAndData, &s), S_OK);
  EXPECT_EQ(Drain(s, &last), HeaderOf(1, QKMETATYPE_UNKNOWNCHUNKS) + Item(before));
  s->Release();

  // Not RIFF: the header, then QK_E_FILEREAD.
  Write("n.bin", Fill(64));
  h = Open("n.bin", GENERIC_READ);
  handles_.clear();
  ASSERT_EQ(QkMetaStream_CreateUnknownChunk(h, &MetaUnknownChunks::KnowsAll, &s), S_OK);
  EXPECT_EQ(Drain(s, &last).size(), 28u);
  EXPECT_EQ(last, QK_E_FILEREAD);
  s->Release();

  // A null callback leaves the handle open and the out pointer null.
  h = Open("n.bin", GENERIC_READ);
  s = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(QkMetaStream_CreateUnknownChunk(h, nullptr, &s), E_INVALIDARG);
  EXPECT_EQ(s, nullptr);
  DWORD size = 0;
  EXPECT_NE(GetFileSize(h, &size), INVALID_FILE_SIZE);
  EXPECT_EQ(QkMetaStream_CreateUnknownChunk(nullptr, &MetaUnknownChunks::KnowsAll, &s), E_INVALIDARG);
}

// A WAV file with cue, LIST adtl and smpl chunks written by python3's wave module and struct: the
// stream delivers those chunks byte for byte.
TEST_F(MetaUnknownChunks, ChunksOfAFileWrittenByPython) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 missing";
  const char* script = R"PY(
import struct, wave
w = wave.open('p.wav', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
w.writeframes(bytes(range(200))); w.close()
cue = struct.pack('<I', 1) + struct.pack('<II4sIII', 7, 40, b'data', 0, 0, 40)
labl = struct.pack('<I', 7) + b'hit\0'
adtl = b'adtl' + b'labl' + struct.pack('<I', len(labl)) + labl
smpl = struct.pack('<9I', 0, 0, 125000, 60, 0, 0, 0, 1, 0) + struct.pack('<6I', 1, 0, 10, 90, 0, 0)
extra = b''.join(i + struct.pack('<I', len(d)) + d for i, d in ((b'cue ', cue), (b'LIST', adtl), (b'smpl', smpl)))
data = open('p.wav', 'rb').read()
data = data[:4] + struct.pack('<I', len(data) - 8 + len(extra)) + data[8:] + extra
open('p.wav', 'wb').write(data)
open('extra.bin', 'wb').write(extra)
)PY";
  std::ofstream(Native("make.py")) << script;
  ASSERT_EQ(Tool("/usr/bin/python3 make.py"), 0);
  const Bytes extra = Read("extra.bin");
  HANDLE h = Open("p.wav", GENERIC_READ);
  handles_.clear();
  IStream* s = nullptr;
  ASSERT_EQ(QkMetaStream_CreateUnknownChunk(h, &MetaUnknownChunks::KnowsFmtAndData, &s), S_OK);
  HRESULT last = S_OK;
  const Bytes got = Drain(s, &last);
  s->Release();
  Bytes want = HeaderOf(3, QKMETATYPE_UNKNOWNCHUNKS);
  for (size_t at = 0; at < extra.size(); at += 8 + Get32(extra, at + 4)) want = want + Item(Bytes(extra.begin() + at, extra.end()));
  EXPECT_EQ(got, want);
}

TEST(MetaKinds, GuidsAndFlags) {
  EXPECT_EQ(QkMetaKindFromGuid(&QKMETATYPE_CUES), DWORD(QKFIO_META_CUES));
  EXPECT_EQ(QkMetaKindFromGuid(&QKMETATYPE_SAMPLER), DWORD(QKFIO_META_SAMPLER));
  EXPECT_EQ(QkMetaKindFromGuid(&QKMETATYPE_CDINFO), DWORD(QKFIO_META_CDINFO));
  EXPECT_EQ(QkMetaKindFromGuid(&IID_IStream), 0u);
  EXPECT_EQ(QkMetaKindFromGuid(nullptr), 0u);
  EXPECT_EQ(QkMetaGuidFromKind(QKFIO_META_SAMPLERLOOPS), &QKMETATYPE_SAMPLER);
  EXPECT_EQ(QkMetaGuidFromKind(0x3), nullptr);
  // The display-list kind and the Wave64 display-list chunk share their GUID.
  EXPECT_TRUE(IsEqualGUID(QKMETATYPE_DISPLIST, QK_W64_DISPLIST));
}

}  // namespace
