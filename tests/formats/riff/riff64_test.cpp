// The Wave64 layer on hand-made files: sizes, pads, walks and their bounds, streaming writes,
// deletes.
#include "formats/riff/qkriff64.h"

#include "riff_fixture.h"

using namespace riff_test;

namespace {

const GUID kOther = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kList2 = {0x0A0B0C0D, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 9}};

// Tests create a file with NewFile, add chunks, then call SetSize, since the final length is known
// only after the last chunk.
class Wave64 : public RiffTest {
 protected:
  // Writes a file header and returns the handle positioned after it.
  HANDLE NewFile(const std::string& name) {
    HANDLE h = Make(name, {});
    // The 16 covers the form GUID, the only content so far. The whole header takes 40 bytes: a
    // 16-byte id, an 8-byte size and the form GUID.
    EXPECT_EQ(riff64_WriteFileID(h, &QK_W64_WAVE, 16), S_OK);
    return h;
  }
  static void SetSize(HANDLE h) {
    LARGE_INTEGER size{};
    GetFileSizeEx(h, &size);
    // The call takes the size without the 24 bytes of id and size field, while the stored field
    // counts the whole file. For the 192-byte file below, 168 goes in and 192 is stored.
    EXPECT_EQ(riff64_SetRIFFSize(h, ULONGLONG(size.QuadPart) - 24), S_OK);
  }
};

TEST_F(Wave64, WritesPadsAndFinds) {
  HANDLE h = NewFile("a.w64");
  const Bytes data = Fill(13);
  ULONGLONG written = 0, start = 0;
  ASSERT_EQ(riff64_WriteChunk(h, &kOther, data.data(), 13, &written), S_OK);
  EXPECT_EQ(written, 24u + 16);
  // PrepareChunk hands out the chunk's start, and CompleteChunk needs that value to pad the data
  // and fill in the size once the length is known.
  ASSERT_EQ(riff64_PrepareChunk(h, &QK_W64_BEXT, &start), S_OK);
  ASSERT_EQ(riff64_WriteToFile(h, data.data(), 13), S_OK);
  ASSERT_EQ(riff64_CompleteChunk(h, start), S_OK);
  // A list adds a 16-byte type after its 24-byte header. With one child of 24 + 5 bytes padded to
  // 32, it comes to 72.
  ASSERT_EQ(riff64_PrepareList(h, &kList2, &start), S_OK);
  ASSERT_EQ(riff64_WriteChunkToFile(h, &QK_W64_DATA, data.data(), 5), S_OK);
  ASSERT_EQ(riff64_CompleteChunk(h, start), S_OK);
  EXPECT_EQ(riff64_AmountWritten(h, start), 24u + 16 + 32);
  SetSize(h);

  const Bytes file = Read("a.w64");
  ASSERT_EQ(file.size(), 40u + 40 + 40 + 72);
  EXPECT_EQ(Get64(file, 16), file.size());
  EXPECT_EQ(Get64(file, 40 + 16), 37u);  // written with the data size
  EXPECT_EQ(Bytes(file.begin() + 40 + 24 + 13, file.begin() + 80), Bytes(3, 0));
  EXPECT_EQ(Get64(file, 80 + 16), 40u);  // completed: the pad counts
  EXPECT_EQ(Get64(file, 120 + 16), 72u);

  ULONGLONG size = 0;
  // Output only, unlike the bound of the memory layer: it starts at 0 and the search still
  // succeeds. The result is what follows the found header, 192 - 64 = 128.
  LONGLONG bound = 0;
  ASSERT_EQ(riff64_FindChunkHeaderInRIFF(h, &kOther, &size, &bound), S_OK);
  EXPECT_EQ(size, 13u);
  EXPECT_EQ(bound, LONGLONG(file.size()) - 64);
  EXPECT_EQ(riff64_SkipChunk(h, size), 16u);
  GUID id{};
  ASSERT_EQ(riff64_ReadChunkHeader(h, &id, &size), S_OK);
  EXPECT_EQ(std::memcmp(&id, &QK_W64_BEXT, 16), 0);
  EXPECT_EQ(size, 16u);  // the completed chunk counts its pad

  ASSERT_EQ(riff64_FindListChunkFromStart(h, &kList2, &size), S_OK);
  EXPECT_EQ(size, 32u);
  // Counting leaves both the position and the bound usable, so the FindChunkHeader call below can
  // search the same list without a new seek.
  bound = LONGLONG(size);
  DWORD count = 0;
  ASSERT_EQ(riff64_GetNumListEntries(h, &count, &bound), S_OK);
  EXPECT_EQ(count, 1u);
  Bytes back(5);
  ASSERT_EQ(riff64_FindChunkHeader(h, &QK_W64_DATA, &size, &bound), S_OK);
  ASSERT_EQ(riff64_ReadData(h, back.data(), 5), S_OK);
  EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 5));
  // The chunk's 5 bytes end at 189. ReadData also steps over the 3 pad bytes, so the next header
  // could be read straight away.
  EXPECT_EQ(Pos(h), LONGLONG(file.size()));

  // A bound of 23 reads nothing; a missing id runs to the end of the file without a bound.
  Seek(h, 40);
  bound = 23;
  EXPECT_EQ(riff64_FindChunkHeader(h, &QK_W64_FMT, &size, &bound), QK_E_NOTFOUND);
  EXPECT_EQ(Pos(h), 40);
  EXPECT_EQ(riff64_FindChunkHeader(h, &QK_W64_FMT, &size, nullptr), QK_E_FILEREAD);
  EXPECT_EQ(riff64_FindChunkHeaderInRIFF(h, &QK_W64_FMT, &size, &bound), QK_E_NOTFOUND);
}

TEST_F(Wave64, OddSizesAndHeaders) {
  EXPECT_EQ(riff64_ValidateChunkHeader(&kOther, 0x1000000000ull), S_OK);
  EXPECT_EQ(riff64_ValidateChunkHeader(&kOther, 0x800000000ull), QK_E_UNSUPPORTEDFILE);
  EXPECT_EQ(riff64_ValidateChunkHeader(&kOther, 12), QK_E_UNSUPPORTEDFILE);
  // A zero size has its own result, so a caller can tell it from an unsupported one.
  EXPECT_EQ(riff64_ValidateChunkHeader(&kOther, 0), QK_E_ZEROLENGTHCHUNK);

  // A size field of 10 reads as an empty chunk; huge sizes end the walk instead of wrapping.
  Bytes file;
  const uint8_t* riff = reinterpret_cast<const uint8_t*>(&QK_W64_RIFF);
  file.insert(file.end(), riff, riff + 16);
  Put64(file, 40 + 24 + 24);
  const uint8_t* wave = reinterpret_cast<const uint8_t*>(&QK_W64_WAVE);
  file.insert(file.end(), wave, wave + 16);
  const uint8_t* other = reinterpret_cast<const uint8_t*>(&kOther);
  file.insert(file.end(), other, other + 16);
  // Less than the 24 bytes of the header that the field should include. A plain subtraction would
  // wrap around to a huge data size.
  Put64(file, 10);
  file.insert(file.end(), other, other + 16);
  // Rounding this value up to a multiple of 8 would wrap to 0, and a walk that trusted the sum
  // would stop advancing.
  Put64(file, ~0ull);
  HANDLE h = Make("o.w64", file);
  // Preset to 7 so that the 0 below must have been written by the call.
  ULONGLONG size = 7;
  LONGLONG bound = 0;
  ASSERT_EQ(riff64_FindChunkHeaderInRIFF(h, &kOther, &size, &bound), S_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(riff64_FindChunkHeaderInRIFF(h, &QK_W64_DATA, &size, &bound), QK_E_NOTFOUND);
  EXPECT_EQ(bound, 0);
  Seek(h, 40);
  EXPECT_EQ(riff64_FindChunkHeader(h, &QK_W64_DATA, &size, nullptr), QK_E_FILEREAD);
  DWORD count = 0;
  Seek(h, 40);
  EXPECT_EQ(riff64_GetNumListEntries(h, &count, nullptr), QK_E_FILEREAD);
  // Both headers were read before the walk failed, so the count holds the entries seen so far even
  // though the call returns an error.
  EXPECT_EQ(count, 2u);
  ULONGLONG removed = 1;
  EXPECT_EQ(riff64_DeleteChunk(h, &QK_W64_DATA, &removed), QK_E_NOTFOUND);
  // The count is reset to 0 when nothing matches, and the file keeps its bytes.
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(Read("o.w64"), file);

  // Long enough for a full file header, so the refusal comes from the id and not from a short
  // read.
  HANDLE n = Make("n.w64", Bytes(40, 'x'));
  EXPECT_EQ(riff64_FindChunkHeaderInRIFF(n, &kOther, &size, &bound), QK_E_NORIFFHEADER);
  EXPECT_EQ(riff64_ReadListHeader(h, nullptr, &size), QK_E_FILEREAD);

  // Sizes and positions.
  ULONGLONG at = 0;
  Seek(h, 0);
  EXPECT_EQ(riff64_SeekDataStart(h), S_OK);
  EXPECT_EQ(riff64_SaveLocation(h, &at), S_OK);
  EXPECT_EQ(at, 40u);
  // Only the size field changes, from 88 to 80; the file keeps its length. From 80, a change of
  // -81 would go below zero and is refused.
  EXPECT_EQ(riff64_UpdateRIFFSize(h, -8), S_OK);
  EXPECT_EQ(Get64(Read("o.w64"), 16), 80u);
  EXPECT_EQ(riff64_UpdateRIFFSize(h, -81), E_INVALIDARG);
  EXPECT_EQ(Pos(h), 40);
  int label = riff64_getGUIDLabel(&kOther, nullptr, 0) + riff64_getGUIDLabelProperly(&kOther, nullptr, 0);
  EXPECT_EQ(label, 0);
}

TEST_F(Wave64, DeletesAndReadsBounded) {
  HANDLE h = NewFile("d.w64");
  const Bytes a = Fill(100), b = Fill(13), c = Fill(1001);
  // On disk the three chunks take 24 + 104, 24 + 16 and 24 + 1008 bytes, so they start at 40, 168
  // and 208.
  ASSERT_EQ(riff64_WriteChunk(h, &QK_W64_FMT, a.data(), a.size(), nullptr), S_OK);
  ASSERT_EQ(riff64_WriteChunk(h, &kOther, b.data(), b.size(), nullptr), S_OK);
  ASSERT_EQ(riff64_WriteChunk(h, &QK_W64_DATA, c.data(), c.size(), nullptr), S_OK);
  SetSize(h);
  const Bytes file = Read("d.w64");
  ULONGLONG removed = 0;
  ASSERT_EQ(riff64_DeleteChunk(h, &kOther, &removed), S_OK);
  // The pad goes with the chunk: 24 + 16 bytes, although the size field of a chunk written this
  // way says 37.
  EXPECT_EQ(removed, 40u);
  Bytes want = file;
  want.erase(want.begin() + 40 + 24 + 104, want.begin() + 40 + 24 + 104 + 40);
  // The expected file also needs its new length, 1200, in the little-endian size field at offset
  // 16.
  for (int i = 0; i < 8; ++i) want[16 + i] = uint8_t(uint64_t(want.size()) >> (8 * i));
  EXPECT_EQ(Read("d.w64"), want);
  EXPECT_EQ(Pos(h), LONGLONG(want.size()));

  // The last chunk: nothing moves, the file shrinks by its padded length.
  ASSERT_EQ(riff64_DeleteChunk(h, &QK_W64_DATA, &removed), S_OK);
  EXPECT_EQ(removed, 24u + 1008);
  EXPECT_EQ(Read("d.w64").size(), 40u + 128);

  ULONGLONG size = 0;
  ASSERT_EQ(riff64_FindChunkHeaderInRIFF(h, &QK_W64_FMT, &size, nullptr), S_OK);
  Bytes part(30);
  ASSERT_EQ(riff64_ReadDataBounded(h, part.data(), 30, DWORD(size)), S_OK);
  EXPECT_EQ(part, Bytes(a.begin(), a.begin() + 30));
  // Only 30 of the 100 bytes were read, but the pointer is past the whole chunk and its 4 pad
  // bytes. That is why the chunk's size is passed along with the buffer size.
  EXPECT_EQ(Pos(h), 40 + 24 + 104);
  // The caller sets the size and the call allocates the block, which then belongs to the caller.
  tRIFFDATA all = {100, nullptr};
  ASSERT_EQ(riff64_FindChunkHeaderInRIFF(h, &QK_W64_FMT, &size, nullptr), S_OK);
  ASSERT_EQ(riff64_ReadDataAlloc(h, &all), S_OK);
  EXPECT_EQ(std::memcmp(all.pData, a.data(), 100), 0);
  // The struct holds only the locked pointer, so GlobalHandle recovers the handle to unlock and
  // then free.
  GlobalUnlock(GlobalHandle(all.pData));
  GlobalFree(GlobalHandle(all.pData));
  EXPECT_EQ(Pos(h), 40 + 24 + 104);
}

}  // namespace
