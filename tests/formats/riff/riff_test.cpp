// The RIFF layer on hand-made files: walks and their bounds, reads, writes, sizes, strings,
// deletes; walks of every layer over zero bytes and long runs of headers.
#include <functional>

#include "formats/riff/qkbext.h"
#include "formats/riff/qkiff.h"
#include "formats/riff/qkriff.h"
#include "formats/riff/qkriff64.h"

#include "riff_fixture.h"

using namespace riff_test;

namespace {

constexpr DWORD kData = QkRiffId("data");
constexpr DWORD kFmt = QkRiffId("fmt ");

class RiffLayer : public RiffTest {};

TEST_F(RiffLayer, FindsHonourTheirBounds) {
  // fmt (16), odd chunk (5 + pad), data (6)
  const Bytes body = Chunk("fmt ", Fill(16)) + Chunk("odd ", Fill(5)) + Chunk("data", Fill(6));
  HANDLE h = Make("a.wav", RiffForm("WAVE", body));
  DWORD size = 0, bound = 0;

  ASSERT_EQ(riff_FindChunkHeaderInRIFF(h, kData, &size, &bound), S_OK);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(Pos(h), 12 + 24 + 14 + 8);
  EXPECT_EQ(bound, 6u);  // the found chunk's data to the form's end

  // The odd chunk: size reported without the pad, the next header found after the pad.
  ASSERT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("odd "), &size, &bound), S_OK);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(riff_SkipChunk(h, size), 6u);
  DWORD id = 0;
  ASSERT_EQ(riff_ReadChunkHeader(h, &id, &size), S_OK);
  EXPECT_EQ(id, kData);

  // A bound of 7 reads nothing and is handed back.
  Seek(h, 12);
  bound = 7;
  EXPECT_EQ(riff_FindChunkHeader(h, kData, &size, &bound), QK_E_NOTFOUND);
  EXPECT_EQ(bound, 7u);
  EXPECT_EQ(Pos(h), 12);

  // A chunk running past the bound leaves 0, and the next step ends the walk.
  Seek(h, 12);
  bound = 20;
  EXPECT_EQ(riff_FindChunkHeader(h, kData, &size, &bound), QK_E_NOTFOUND);
  EXPECT_EQ(bound, 0u);

  // Without a bound a missing id ends at the end of the file.
  Seek(h, 12);
  EXPECT_EQ(riff_FindChunkHeader(h, QkRiffId("none"), &size, nullptr), QK_E_FILEREAD);
  // Within the form it is not found.
  EXPECT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("none"), &size, &bound), QK_E_NOTFOUND);
}

TEST_F(RiffLayer, FormsThatAreNotRiffOrClaimTooMuch) {
  HANDLE h = Make("x.bin", Bytes{'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
  DWORD size = 0, removed = 0, form = 0;
  EXPECT_EQ(riff_FindChunkHeaderInRIFF(h, kData, &size, nullptr), QK_E_NORIFFHEADER);
  EXPECT_EQ(riff_FindListChunkFromStart(h, QkRiffId("INFO"), &size), QK_E_NORIFFHEADER);
  EXPECT_EQ(riff_GetFileSize(h, &size), QK_E_NORIFFHEADER);
  EXPECT_EQ(riff_DeleteChunk(h, kData, &removed, 0), QK_E_NORIFFHEADER);
  Seek(h, 0);
  EXPECT_EQ(riff_ReadFileID(h, &size, &form), QK_E_NORIFFHEADER);
  EXPECT_EQ(size, 0u);

  // Truncated header, zero-size form, a chunk size past the end of the file.
  HANDLE t = Make("t.wav", Bytes{'R', 'I', 'F', 'F', 4, 0});
  EXPECT_EQ(riff_FindChunkHeaderInRIFF(t, kData, &size, nullptr), QK_E_FILEREAD);
  HANDLE z = Make("z.wav", RiffForm("WAVE", {}));
  EXPECT_EQ(riff_FindChunkHeaderInRIFF(z, kData, &size, nullptr), QK_E_NOTFOUND);
  Bytes big = RiffForm("WAVE", Chunk("fmt ", Fill(16)) + Chunk("data", Fill(8)));
  big[43] = 0x7F;  // the data chunk claims more than the file holds
  big[7] = 0x7F;   // and so does the form
  HANDLE b = Make("b.wav", big);
  ASSERT_EQ(riff_FindChunkHeaderInRIFF(b, kData, &size, nullptr), S_OK);
  EXPECT_EQ(size, 0x7F000008u);
  Bytes data(8);
  EXPECT_EQ(riff_ReadData(b, data.data(), 8), S_OK);
  tRIFFDATA all = {size, nullptr};
  ASSERT_EQ(riff_FindChunkHeaderInRIFF(b, kData, &size, nullptr), S_OK);
  EXPECT_EQ(riff_ReadDataAlloc(b, &all), QK_E_FILEREAD);  // nothing allocated for it
  EXPECT_EQ(all.pData, nullptr);
  EXPECT_EQ(riff_DeleteChunk(b, kFmt, &removed, 0), QK_E_FILEREAD);  // refused, file untouched
  EXPECT_EQ(Read("b.wav"), big);
}

TEST_F(RiffLayer, ReadsWritesAndStrings) {
  HANDLE h = Make("w.wav", {});
  DWORD written = 0;
  ASSERT_EQ(riff_WriteFileID(h, QkRiffId("WAVE"), 4), S_OK);
  const Bytes odd = Fill(1001);
  ASSERT_EQ(riff_WriteChunk(h, QkRiffId("big "), odd.data(), 1001, &written), S_OK);
  EXPECT_EQ(written, 8u + 1002);
  ASSERT_EQ(riff_WriteChunkHeader(h, QkRiffId("str "), 4), S_OK);
  ASSERT_EQ(riff_WriteANSIString(h, u"abc", &written), S_OK);
  EXPECT_EQ(written, 4u);
  ASSERT_EQ(riff_WriteChunkHeader(h, QkRiffId("str2"), 3), S_OK);
  ASSERT_EQ(riff_WriteANSIString(h, u"\u00e9t", &written), S_OK);  // é in Windows-1252
  EXPECT_EQ(written, 4u);
  ASSERT_EQ(riff_UpdateRIFFSize(h, 1010 + 12 + 12), S_OK);
  const Bytes file = Read("w.wav");
  ASSERT_EQ(file.size(), 12u + 1010 + 12 + 12);
  EXPECT_EQ(Get32(file, 4), 4u + 1010 + 12 + 12);
  EXPECT_EQ(file[12 + 8 + 1001], 0);  // pad
  EXPECT_EQ(Bytes(file.begin() + 1030, file.begin() + 1034), (Bytes{'a', 'b', 'c', 0}));
  EXPECT_EQ(Bytes(file.begin() + 1042, file.end()), (Bytes{0xE9, 't', 0, 0}));

  DWORD size = 0, bound = 0;
  ASSERT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("big "), &size, &bound), S_OK);
  Bytes part(602);
  ASSERT_EQ(riff_ReadDataBounded(h, part.data(), 602, size), S_OK);
  EXPECT_EQ(part, Bytes(odd.begin(), odd.begin() + 602));
  EXPECT_EQ(Pos(h), 12 + 8 + 1002);  // next header: 399 data bytes and the pad later

  ASSERT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("str2"), &size, nullptr), S_OK);
  WCHAR text[8];
  DWORD count = size;
  ASSERT_EQ(riff_ReadANSIString(h, text, 8, &count), S_OK);
  EXPECT_EQ(std::u16string(text), u"\u00e9t");
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(Pos(h), 1042 + 4);

  // Byte count 5: 5 read, 6 passed, the count becomes 6; a buffer of 3 keeps 2 characters.
  Seek(h, 12 + 8);
  count = 5;
  ASSERT_EQ(riff_ReadANSIString(h, text, 3, &count), S_OK);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(Pos(h), 12 + 8 + 6);
  EXPECT_EQ(text[2], 0);
  EXPECT_EQ(riff_ReadANSIString(h, nullptr, 3, &count), E_INVALIDARG);
  EXPECT_EQ(riff_ReadANSIString(h, text, 3, nullptr), E_INVALIDARG);

  tRIFFDATA data = {16, nullptr};
  Seek(h, 12 + 8);
  ASSERT_EQ(riff_ReadDataAlloc(h, &data), S_OK);
  EXPECT_EQ(std::memcmp(data.pData, odd.data(), 16), 0);
  HGLOBAL block = GlobalHandle(data.pData);
  GlobalUnlock(block);
  GlobalFree(block);
  data = {0, &data};
  EXPECT_EQ(riff_ReadDataAlloc(h, &data), S_OK);
  EXPECT_EQ(data.pData, nullptr);
}

TEST_F(RiffLayer, ListsAndEntries) {
  const Bytes info = List("INFO", Chunk("INAM", Fill(3)) + Chunk("IART", Fill(4)));
  const Bytes other = List("adtl", Chunk("labl", Fill(8)));
  HANDLE h = Make("l.wav", RiffForm("WAVE", other + info + Chunk("data", Fill(4))));
  DWORD size = 0, count = 9, type = 0;
  ASSERT_EQ(riff_FindListChunkFromStart(h, QkRiffId("INFO"), &size), S_OK);
  EXPECT_EQ(size, 12u + 12);
  const LONGLONG first = Pos(h);
  DWORD bound = size;
  ASSERT_EQ(riff_GetNumListEntries(h, &count, &bound), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bound, size);
  EXPECT_EQ(Pos(h), first);
  ASSERT_EQ(riff_SeekListEntry(h, 1, &bound), S_OK);
  DWORD id = 0;
  ASSERT_EQ(riff_ReadChunkHeader(h, &id, &size), S_OK);
  EXPECT_EQ(id, QkRiffId("IART"));
  bound = 24;
  Seek(h, first);
  EXPECT_EQ(riff_SeekListEntry(h, 3, &bound), QK_E_NOTFOUND);
  bound = 0;
  EXPECT_EQ(riff_GetNumListEntries(h, &count, &bound), S_OK);  // an empty list
  EXPECT_EQ(count, 0u);

  Seek(h, 12);
  ASSERT_EQ(riff_ReadListHeader(h, &type, &size), S_OK);
  EXPECT_EQ(type, QkRiffId("adtl"));
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(riff_ReadListHeader(h, &type, &size), QK_E_NOLISTHEADER);
  EXPECT_EQ(size, 8u);  // the raw size of the "labl" chunk

  DWORD riffSize = 0;
  ASSERT_EQ(riff_GetFileSize(h, &riffSize), S_OK);
  EXPECT_EQ(riffSize, Get32(Read("l.wav"), 4) + 4);
  EXPECT_EQ(Pos(h), 12);
}

TEST_F(RiffLayer, SizeUpdatesStopAtTheLimitWithoutCutting) {
  Bytes file = RiffForm("WAVE", Chunk("data", Fill(4)));
  file.resize(file.size() + 100, 7);  // bytes past the form must survive a refused update
  HANDLE h = Make("s.wav", file);
  Seek(h, 20);
  const LONGLONG room = 0xFFFFFFF7ll - 16;
  EXPECT_EQ(riff_UpdateRIFFSize(h, room + 1), QK_E_MAXFILESIZE);
  EXPECT_EQ(Read("s.wav"), file);
  EXPECT_EQ(riff_UpdateRIFFSize(h, -17), E_INVALIDARG);
  EXPECT_EQ(riff_UpdateRIFFSize(h, room), S_OK);
  EXPECT_EQ(Get32(Read("s.wav"), 4), 0xFFFFFFF7u);
  EXPECT_EQ(Pos(h), 20);
  EXPECT_EQ(riff_SetRIFFSize(h, 16), S_OK);
  EXPECT_EQ(Get32(Read("s.wav"), 4), 16u);
  EXPECT_EQ(Pos(h), 20);
}

TEST_F(RiffLayer, DeletesCloseTheGap) {
  const Bytes fmt = Chunk("fmt ", Fill(16)), data = Chunk("data", Fill(40, 50));
  const Bytes info = List("INFO", Chunk("INAM", Fill(8)));  // size 20
  struct Case {
    const char* name;
    Bytes before, removed, after;
    DWORD id;
    LONG list;
  };
  const Case cases[] = {
      {"odd chunk in front of the data", fmt, Chunk("abcd", Fill(5)), data, QkRiffId("abcd"), 0},
      {"INFO list after another list type", fmt + List("adtl", Fill(6)), info, data, QkRiffId("INFO"), 1},
      {"last chunk", fmt + data, Chunk("abcd", Fill(5)), {}, QkRiffId("abcd"), 0},
      {"chunk larger than its tail", fmt, Chunk("junk", Fill(300)), data, QkRiffId("junk"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tail = c.after;
    tail.resize(tail.size() + 3, 9);  // bytes past the form move along
    const Bytes file = RiffForm("WAVE", c.before + c.removed + c.after) + Bytes(tail.end() - 3, tail.end());
    HANDLE h = Make("d.wav", file);
    DWORD removed = 0;
    ASSERT_EQ(riff_DeleteChunk(h, c.id, &removed, c.list), S_OK);
    EXPECT_EQ(removed, c.removed.size());
    const Bytes want = RiffForm("WAVE", c.before + c.after) + Bytes(tail.end() - 3, tail.end());
    EXPECT_EQ(Read("d.wav"), want);
    EXPECT_EQ(Pos(h), LONGLONG(want.size()));
    Close(h);
  }
  // Lists are found by their type; a chunk inside a list is never removed.
  HANDLE h = Make("n.wav", RiffForm("WAVE", fmt + info + data));
  DWORD removed = 0;
  EXPECT_EQ(riff_DeleteChunk(h, QkRiffId("INAM"), &removed, 0), QK_E_NOTFOUND);
  EXPECT_EQ(riff_DeleteChunk(h, QkRiffId("INFO"), &removed, 0), QK_E_NOTFOUND);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(riff_DeleteChunk(h, QkRiffId("INFO"), &removed, 1), S_OK);
  EXPECT_EQ(removed, 28u);
}

// The file size needs the whole 12-byte header.
TEST_F(RiffLayer, FileSizeOfCutHeaders) {
  const Bytes whole = RiffForm("WAVE", Chunk("data", Fill(8)));
  for (size_t cut : {size_t(8), size_t(11), size_t(12)}) {
    SCOPED_TRACE(cut);
    HANDLE h = Make("c.wav", Bytes(whole.begin(), whole.begin() + long(cut)));
    DWORD size = 77;
    EXPECT_EQ(riff_GetFileSize(h, &size), cut < 12 ? QK_E_FILEREAD : S_OK);
    if (cut == 12) {
      EXPECT_EQ(size, 24u);
    }
    Close(h);
  }
}

TEST_F(RiffLayer, SmallFunctions) {
  EXPECT_EQ(riff_ValidateChunkHeader(kData, -1), QK_E_UNSUPPORTEDFILE);
  EXPECT_EQ(riff_ValidateChunkHeader(kData, 0), QK_E_ZEROLENGTHCHUNK);
  EXPECT_EQ(riff_ValidateChunkHeader(kData, 1), S_OK);
  HANDLE h = Make("p.wav", RiffForm("WAVE", Chunk("data", Fill(8))));
  DWORD at = 0;
  EXPECT_EQ(riff_SeekDataStart(h), S_OK);
  EXPECT_EQ(riff_SaveLocation(h, &at), S_OK);
  EXPECT_EQ(at, 12u);
  EXPECT_EQ(riff_RestoreLocation(h, 3), S_OK);
  EXPECT_EQ(Pos(h), 3);
  EXPECT_EQ(riff_SaveLocation(h, nullptr), E_INVALIDARG);
  EXPECT_EQ(riff_WriteANSIString(h, nullptr, &at), S_OK);  // an empty text: the terminator and a pad
  EXPECT_EQ(at, 2u);
}

}  // namespace

namespace {

class RiffLimits : public RiffTest {};

TEST_F(RiffLimits, LastChunkWithoutItsPadByte) {
  Bytes file = RiffForm("WAVE", Chunk("fmt ", Fill(16)) + Chunk("odd ", Fill(5)));
  file.pop_back();  // the pad byte is missing; the RIFF size still counts it
  HANDLE h = Make("p.wav", file);
  DWORD size = 0, removed = 0;
  ASSERT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("odd "), &size, nullptr), S_OK);
  EXPECT_EQ(size, 5u);
  ASSERT_EQ(riff_DeleteChunk(h, QkRiffId("odd "), &removed, 0), S_OK);
  EXPECT_EQ(removed, 13u);  // what the file held of it
  EXPECT_EQ(Read("p.wav"), RiffForm("WAVE", Chunk("fmt ", Fill(16))));
}

TEST_F(RiffLimits, FilesTooLargeForTheCopyGetAFillerChunk) {
  // 3 GiB of (sparse) audio behind the chunk: a second copy of it would pass the RIFF limit.
  const uint32_t audio = 3u << 30;
  Bytes pcm;  // 16-bit stereo at 48 kHz
  for (uint32_t v : {0x00020001u, 48000u, 192000u, 0x00100004u}) Put32(pcm, v);
  Bytes head = RiffForm("WAVE", Chunk("fmt ", pcm) + Chunk("bext", Fill(10)));
  PutText(head, "data");
  Put32(head, audio);
  const uint32_t riffSize = uint32_t(head.size() - 8 + audio);
  for (int i = 0; i < 4; ++i) head[4 + i] = uint8_t(riffSize >> (8 * i));
  Write("big.wav", head);
  std::filesystem::resize_file(dir_ / "big.wav", head.size() + audio);
  HANDLE h = Open("big.wav");
  DWORD removed = 9;
  ASSERT_EQ(riff_DeleteChunk(h, QkRiffId("bext"), &removed, 0), S_OK);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "big.wav"), head.size() + audio);
  DWORD size = 0;
  EXPECT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("bext"), &size, nullptr), QK_E_NOTFOUND);
  ASSERT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("JUNK"), &size, nullptr), S_OK);
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(riff_FindChunkHeaderInRIFF(h, QkRiffId("data"), &size, nullptr), S_OK);
  EXPECT_EQ(size, audio);
  SF_INFO info{};
  SNDFILE* sound = sf_open(Native("big.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(info.frames, sf_count_t(audio / 4));
  sf_close(sound);
}

}  // namespace

// ---- walks over runs of headers -------------------------------------------------------------------

namespace {

Bytes WalkW64Chunk(const GUID& id, const Bytes& data) {
  Bytes b(reinterpret_cast<const uint8_t*>(&id), reinterpret_cast<const uint8_t*>(&id) + 16);
  Put64(b, 24 + data.size());
  b.insert(b.end(), data.begin(), data.end());
  b.resize((b.size() + 7) & ~size_t(7), 0);
  return b;
}
Bytes WalkW64Form(const Bytes& chunks) {
  Bytes b(reinterpret_cast<const uint8_t*>(&QK_W64_RIFF), reinterpret_cast<const uint8_t*>(&QK_W64_RIFF) + 16);
  Put64(b, 40 + chunks.size());
  b.insert(b.end(), reinterpret_cast<const uint8_t*>(&QK_W64_WAVE), reinterpret_cast<const uint8_t*>(&QK_W64_WAVE) + 16);
  return b + chunks;
}
Bytes WalkIffForm(const Bytes& chunks) {
  Bytes b;
  PutText(b, "FORM");
  PutBe32(b, uint32_t(4 + chunks.size()));
  PutText(b, "AIFF");
  return b + chunks;
}

class RiffWalks : public RiffTest {};

// A header whose id is zero ends a walk, as libsndfile's does: zero bytes where a chunk header is
// expected are the end of what was written, or samples, never a chunk. A chunk after them is not
// found, in every layer.
TEST_F(RiffWalks, ZeroHeaderEndsTheWalk) {
  const Bytes zeros(64 * 1024, 0);
  const GUID kCue = {0x0A0B0C0D, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 9}};
  HANDLE riff = Make("a.wav", RiffForm("WAVE", Chunk("fmt ", Fill(16)) + Chunk("data", Fill(6)) + zeros +
                                                   Chunk("cue ", Fill(4))));
  DWORD size = 0, bound = 0;
  EXPECT_EQ(riff_FindChunkHeaderInRIFF(riff, QkRiffId("cue "), &size, &bound), QK_E_NOTFOUND);
  EXPECT_EQ(Pos(riff), 12 + 24 + 14);
  EXPECT_EQ(bound, zeros.size() + 12);
  Seek(riff, 12);
  DWORD count = 0;
  EXPECT_EQ(riff_GetNumListEntries(riff, &count, nullptr), S_OK);
  EXPECT_EQ(count, 2u);
  Seek(riff, 12);
  EXPECT_EQ(riff_SeekListEntry(riff, 3, nullptr), QK_E_NOTFOUND);

  HANDLE w64 = Make("a.w64", WalkW64Form(WalkW64Chunk(QK_W64_FMT, Fill(16)) + WalkW64Chunk(QK_W64_DATA, Fill(6)) +
                                         zeros + WalkW64Chunk(kCue, Fill(4))));
  ULONGLONG size64 = 0;
  EXPECT_EQ(riff64_FindChunkHeaderInRIFF(w64, &kCue, &size64, nullptr), QK_E_NOTFOUND);
  Seek(w64, 40);
  EXPECT_EQ(riff64_GetNumListEntries(w64, &count, nullptr), S_OK);
  EXPECT_EQ(count, 2u);

  HANDLE aiff = Make("a.aif", WalkIffForm(IffChunk("COMM", Fill(18)) + IffChunk("SSND", Fill(8)) + zeros +
                                          IffChunk("MARK", Fill(2))));
  EXPECT_EQ(iff_FindChunkFromStart(aiff, QkIffId("MARK"), &size), QK_E_NOTFOUND);
}

// Walks read their headers in blocks: thousands of chunks, or a recording that starts with a long
// silence, cost a handful of reads, not a read and two moves per header.
TEST_F(RiffWalks, RunsOfHeadersAreReadInBlocks) {
  if (!ProcessIo().ok) GTEST_SKIP() << "no read counts in /proc/self/io";
  Bytes many, many64;
  const GUID kTiny = {0x11223344, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 9}};
  const Bytes tiny = Chunk("tiny", {}), tiny64 = WalkW64Chunk(kTiny, {});
  for (int i = 0; i < 20000; ++i) {
    many.insert(many.end(), tiny.begin(), tiny.end());
    many64.insert(many64.end(), tiny64.begin(), tiny64.end());
  }
  HANDLE riff = Make("a.wav", RiffForm("WAVE", Chunk("fmt ", Fill(16)) + many + Chunk("cue ", Fill(4))));
  HANDLE w64 = Make("a.w64", WalkW64Form(WalkW64Chunk(QK_W64_FMT, Fill(16)) + many64 + WalkW64Chunk(QK_W64_BEXT, Fill(4))));
  // A recording stopped before its sizes were set: the data chunk's size is 0 and 1 MiB of silence
  // follows its header.
  Bytes unfinished = RiffForm("WAVE", Chunk("fmt ", Fill(16)) + Chunk("data", {})) + Bytes(1 << 20, 0);
  for (int i = 4; i < 8; ++i) unfinished[size_t(i)] = 0;
  HANDLE recording = Make("r.wav", unfinished);
  struct Case {
    const char* name;
    std::function<HRESULT()> walk;
  };
  const Case cases[] = {
      {"RIFF find",
       [&] {
         DWORD size = 0;
         return riff_FindChunkHeaderInRIFF(riff, QkRiffId("cue "), &size, nullptr);
       }},
      {"RIFF count",
       [&] {
         Seek(riff, 12);
         DWORD count = 0, bound = DWORD(12 + 24 + many.size());
         const HRESULT hr = riff_GetNumListEntries(riff, &count, &bound);
         return hr == S_OK && count == 20002 ? S_OK : E_FAIL;
       }},
      {"Wave64 find",
       [&] {
         ULONGLONG size = 0;
         return riff64_FindChunkHeaderInRIFF(w64, &QK_W64_BEXT, &size, nullptr);
       }},
      {"bext load",
       [&] {
         _tagQKBWF_Chunk r;
         QkBwfChunk_Init(&r);
         int loaded = 0;
         const HRESULT hr = bwfriff_LoadInfo(riff, &r, &loaded);
         QkBwfChunk_Free(&r);
         return hr;
       }},
      {"iXML written into the unfinished recording",
       [&] {
         const char text[] = "<BWFXML><NOTE>n</NOTE></BWFXML>";
         DWORD added = 0;
         return bwfriff_UpdateStreamChunk(BWF_CHUNK_IXML, recording, const_cast<char*>(text), sizeof text - 1, &added);
       }},
  };
  for (const Case& c : cases) {
    const uint64_t before = ProcessIo().reads;
    EXPECT_EQ(c.walk(), S_OK) << c.name;
    EXPECT_LT(ProcessIo().reads - before, 200u) << c.name;
  }
}

}  // namespace
