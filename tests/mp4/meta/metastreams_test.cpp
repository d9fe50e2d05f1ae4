// The metadata streams: the summary and generic byte formats (checked against an independent
// encoder), the read-only IStream's answers, and its reference count across threads.
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mp4/box/mp4box_fixture.h"
#include "mp4/meta/metastreams.h"

namespace {

using fileutil::MetaMap;
using fileutil::operator""_fcc;
using mp4box_test::Bytes;
using mp4box_test::Hex;

// Every byte of a stream, read from its start.
Bytes StreamBytes(IStream* s) {
  LARGE_INTEGER zero{};
  // Rewinds first, so the result does not depend on what was read before.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  Bytes out;
  char block[7];  // an odd size: reads that end inside items
  // A short last read still answers S_OK, so only got bytes are appended. A 12-byte stream comes
  // as 7, then 5, and the third read ends the loop.
  ULONG got = 0;
  while (s->Read(block, sizeof block, &got) == S_OK) out.insert(out.end(), block, block + got);
  return out;
}

Bytes SummaryOf(const MetaMap& map) {
  auto* s = new fileutil::MetaSummaryStream;
  EXPECT_EQ(s->Init(&map), S_OK);
  Bytes b = StreamBytes(s);
  // A result of 0 shows that reading left no extra reference behind.
  EXPECT_EQ(s->Release(), 0u);
  return b;
}

TEST(MetaSummaryStream, EmptyMapAndOneItemHaveTheirExactBytes) {
  MetaMap map;
  // Even an empty map gives the full 12-byte header: 12, 100 and an item count of 0.
  EXPECT_EQ(SummaryOf(map), Hex("0C 00 00 00 64 00 00 00 00 00 00 00"));
  map.add("INAM"_fcc, u"Ab");
  // The item's byte count is 6: A, b and the terminator at two bytes each. The id's bytes read
  // INAM in stream order.
  EXPECT_EQ(SummaryOf(map), Hex("0C 00 00 00 64 00 00 00 01 00 00 00  0C 00 00 00 49 4E 41 4D 06 00 00 00 "
                                "41 00 62 00 00 00"));
}

// Twenty random items (ids, lengths, characters up to U+FFFF) against Python's struct encoder.
TEST(MetaSummaryStream, RandomItemsEqualAnIndependentEncoder) {
  // The fixed seed gives the same items on every run, so a failure can be repeated.
  std::mt19937 rng(90);
  MetaMap map;
  std::string py = "import struct,sys\nitems={}\n";
  while (map.numItems() < 20) {
    const uint32_t id = rng();
    std::u16string text(rng() % 9, u'\0');
    // The values run from 1 to 0xFFFE. Zero is left out because it is the terminator and would cut
    // the text short.
    for (auto& c : text) c = char16_t(1 + rng() % 0xFFFE);
    // Both encoders must hold the same items. The map ignores id 0 and keeps the first value of a
    // repeated id, while the Python dictionary would store the one and overwrite the other.
    if (map.hasMetaItem(id) || id == 0) continue;
    map.add(id, text);
    // The text goes over as a list of numbers, so no character needs escaping in the script.
    py += "items[" + std::to_string(id) + "]=[";
    for (char16_t c : text) py += std::to_string(unsigned(c)) + ",";
    py += "]\n";
  }
  // The script sorts by id because the map's stream is in that order, and adds the zero before
  // taking the length, so that the byte count includes it.
  py += "out=struct.pack('<3I',12,100,len(items))\n"
        "for k in sorted(items):\n"
        "  t=items[k]+[0]\n"
        "  out+=struct.pack('<3I',12,k,2*len(t))+struct.pack('<%dH'%len(t),*t)\n"
        "sys.stdout.write(out.hex())\n";
  mp4box_test::TempFolder dir;
  // The temporary file object closes at the end of this statement, so the script is complete on
  // disk before Python starts.
  std::ofstream(dir / "enc.py") << py;
  FILE* p = popen(("/usr/bin/python3 " + (dir / "enc.py").string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string hex;
  for (int c; (c = fgetc(p)) != EOF;) hex += char(c);
  // A script that failed is reported here by its exit code, not later as a puzzling difference in
  // bytes.
  ASSERT_EQ(pclose(p), 0);
  Bytes expected;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) expected.push_back(char(std::stoul(hex.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(SummaryOf(map), expected);
  // And the map reads its own stream back unchanged.
  auto* s = new fileutil::MetaSummaryStream;
  s->Init(&map);
  MetaMap back;
  back.init(s);
  s->Release();
  EXPECT_EQ(back.items(), map.items());
}

TEST(MetaGenericStream, HeaderItemsAndRoundTrip) {
  MetaMap map;
  auto* s = new fileutil::MetaGenericStream;
  ASSERT_EQ(s->Init(&map, fileutil::kMetaPictureGuid), S_OK);
  const Bytes empty = StreamBytes(s);
  s->Release();
  ASSERT_EQ(empty.size(), 28u);
  // The first number is the header size, 0x1C or 28: the three numbers take 12 bytes and the GUID
  // 16.
  EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 12), Hex("1C 00 00 00 64 00 00 00 00 00 00 00"));
  // The GUID as it lies in memory: the first three fields low byte first, the last eight bytes in
  // order.
  EXPECT_EQ(Bytes(empty.begin() + 12, empty.end()), Hex("70 69 63 20 F2 AC D3 11 8C D1 00 C0 4F 8E DB 8A"));

  // Stored under another GUID than the stream is made for, so it must appear neither in the size
  // nor in the map read back.
  map.addGeneric(fileutil::kMetaQmfmfGuid, Bytes{'x'});
  map.addGeneric(fileutil::kMetaPictureGuid, Bytes{1, 2, 3});
  map.addGeneric(fileutil::kMetaPictureGuid, Bytes{});
  s = new fileutil::MetaGenericStream;
  s->Init(&map, fileutil::kMetaPictureGuid);
  // One 28-byte header, two 28-byte item headers and 3 data bytes, 87 in all. The empty item costs
  // its header too.
  EXPECT_EQ(s->GetBufferSize(), 28u * 3 + 3);
  MetaMap back;
  back.initGeneric(s);
  s->Release();
  ASSERT_EQ(back.numGenerics(fileutil::kMetaPictureGuid), 2u);
  // Items under one GUID keep their order, so the one with data comes before the empty one.
  EXPECT_EQ(back.generics().begin()->second, (Bytes{1, 2, 3}));
  EXPECT_EQ(back.numGenerics(fileutil::kMetaQmfmfGuid), 0u);
}

TEST(MetaStream, ReadSeekAndInterfaceAnswers) {
  Bytes bytes(30, 'z');
  auto* s = new fileutil::MetaStream;
  ULONG got = 77;
  EXPECT_EQ(s->Read(bytes.data(), 1, &got), E_FAIL);  // no buffer yet
  s->Init(reinterpret_cast<BYTE*>(bytes.data()), 30, 0);
  char into[100];
  // Asking for more than is left is not an error: the read gives the 30 bytes there are and the
  // count tells how many.
  EXPECT_EQ(s->Read(into, 100, &got), S_OK);
  EXPECT_EQ(got, 30u);
  got = 77;
  EXPECT_EQ(s->Read(into, 100, &got), 38);  // the end: the count stays the caller's
  EXPECT_EQ(got, 77u);
  // The stream is at its end, yet the answer is not 38: a missing count pointer is refused before
  // the position matters.
  EXPECT_EQ(s->Read(into, 1, nullptr), E_FAIL);

  struct SeekCase {
    int64_t move;
    DWORD origin;
    HRESULT result;
    uint64_t position;
  };
  // The cases share one stream and depend on their order: the move by -2 starts at the 5 set just
  // before it and ends at 3. A move of 4 from the end would reach 34 of 30 bytes, and 3 is not a
  // valid origin.
  for (const SeekCase& c : {SeekCase{0, STREAM_SEEK_END, S_OK, 30}, SeekCase{-4, STREAM_SEEK_END, S_OK, 26},
                            SeekCase{4, STREAM_SEEK_END, E_FAIL, 0}, SeekCase{5, STREAM_SEEK_SET, S_OK, 5},
                            SeekCase{-2, STREAM_SEEK_CUR, S_OK, 3}, SeekCase{0, 3, E_FAIL, 0}}) {
    if (c.result == E_FAIL) s->Seek(LARGE_INTEGER{.QuadPart = 3}, STREAM_SEEK_SET, nullptr);
    // The 999 is a marker: a failed seek must leave the caller's position value untouched.
    ULARGE_INTEGER at{.QuadPart = 999};
    EXPECT_EQ(s->Seek(LARGE_INTEGER{.QuadPart = c.move}, c.origin, &at), c.result) << c.move << " " << c.origin;
    if (c.result == S_OK) EXPECT_EQ(at.QuadPart, c.position);
    else EXPECT_EQ(at.QuadPart, 999u);
  }

  // Another marker, to show that a refused interface leaves the out pointer as it was.
  // ISequentialStream is refused although IStream derives from it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(s->QueryInterface(IID_ISequentialStream, &out), E_NOINTERFACE);
  EXPECT_EQ(out, reinterpret_cast<void*>(1));
  for (REFIID iid : {IID_IUnknown, IID_IStream}) {
    ASSERT_EQ(s->QueryInterface(iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<IStream*>(s));
    // A successful QueryInterface added a reference. Giving it back leaves the one from creation.
    EXPECT_EQ(s->Release(), 1u);
  }
  ULARGE_INTEGER u{};
  EXPECT_EQ(s->Write(into, 1, nullptr), E_NOTIMPL);
  EXPECT_EQ(s->SetSize(u), E_NOTIMPL);
  EXPECT_EQ(s->CopyTo(nullptr, u, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(s->Commit(0), E_NOTIMPL);
  EXPECT_EQ(s->Revert(), E_NOTIMPL);
  EXPECT_EQ(s->LockRegion(u, u, 0), E_NOTIMPL);
  EXPECT_EQ(s->UnlockRegion(u, u, 0), E_NOTIMPL);
  EXPECT_EQ(s->Stat(nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(s->Clone(nullptr), E_NOTIMPL);
  EXPECT_EQ(s->Release(), 0u);  // the borrowed buffer stays the caller's
  EXPECT_EQ(bytes[0], 'z');
}

TEST(MetaStream, ReferencesFromEightThreads) {
  MetaMap map;
  map.add("INAM"_fcc, u"x");
  auto* s = new fileutil::MetaSummaryStream;
  s->Init(&map);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([s] {
      // Each round adds two references and drops two, so the counts cancel out. The reference held
      // by the main thread keeps the object alive throughout.
      for (int i = 0; i < 2000; ++i) {
        s->AddRef();
        IStream* q = nullptr;
        s->QueryInterface(IID_IStream, reinterpret_cast<void**>(&q));
        q->Release();
        s->Release();
      }
    });
  for (auto& t : threads) t.join();
  // After 32000 additions and as many releases only the first reference may be left; a lost update
  // would show as another number here.
  EXPECT_EQ(s->Release(), 0u);
}

}  // namespace
