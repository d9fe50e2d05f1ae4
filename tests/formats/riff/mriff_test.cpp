// The RIFF layer on memory blocks: clamped moves, short reads and writes, walks, INFO values,
// WAVE headers that libsndfile opens from memory.
#include "formats/riff/qkmriff.h"

#include "riff_fixture.h"

using namespace riff_test;

namespace {

// Pointer moves return the new offset from the block's start, and the checks build on each other:
// each step begins at the offset and end of data that the previous one left.
TEST(MemoryRiff, MovesReadsAndWritesStayInTheBlock) {
  _tMRIFF m;
  BYTE block[16] = {};
  EXPECT_EQ(mriff_Init(nullptr, block, 0, 0), E_POINTER);
  // Init takes the data size first and the room second, so 12 bytes of data in 8 bytes of room are
  // refused. The accepted call below declares 10 of the 16 bytes as room, which leaves spare bytes
  // to expose an overrun.
  EXPECT_EQ(mriff_Init(&m, block, 12, 8), E_INVALIDARG);
  ASSERT_EQ(mriff_Init(&m, block, 4, 10), S_OK);
  EXPECT_EQ(mriff_SetFilePointer(&m, -100, nullptr, 0), 0u);
  EXPECT_EQ(mriff_QkSetFilePointer(&m, 100, 1), 4u);  // clamped to the end of data
  // Method 2 counts from the end of data, not from the end of the room: 4 - 1 = 3.
  EXPECT_EQ(mriff_SetFilePointer(&m, -1, nullptr, 2), 3u);
  EXPECT_EQ(mriff_SetFilePointer(&m, 2, nullptr, 7), 3u);  // unknown method: unchanged
  EXPECT_EQ(mriff_GetFilePointer(&m), block + 3);

  // A 16-byte chunk into 10 bytes of room: the header and 2 data bytes.
  mriff_SetFilePointer(&m, 0, nullptr, 0);
  const Bytes data = Fill(8);
  // The header takes bytes 0 to 7 and moves the end of data from 4 to 8, so 2 of the 10 bytes are
  // left for the data.
  EXPECT_EQ(mriff_WriteChunkHeader(&m, QkRiffId("abcd"), 8), S_OK);
  DWORD written = 0;
  // A short write still returns TRUE. Callers have to compare the written count with what they
  // asked for.
  EXPECT_TRUE(mriff_WriteFile(&m, data.data(), 8, &written));
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(m.endOfData, block + 10);
  EXPECT_EQ(mriff_WriteChunkHeader(&m, QkRiffId("more"), 0), QK_E_FILEWRITE);
  EXPECT_EQ(block[10], 0);  // nothing past the room

  // 8 bytes asked with 5 left: 5 copied, at the end, QK_E_FILEREAD.
  mriff_SetFilePointer(&m, 5, nullptr, 0);
  BYTE out[8] = {};
  EXPECT_EQ(mriff_ReadData(&m, out, 8), QK_E_FILEREAD);
  EXPECT_EQ(mriff_GetFilePointer(&m), block + 10);
  // Preset to 9 so that the 2 checked below must come from the call. Unlike the short write, a
  // short read returns FALSE, yet it still reports the bytes it copied.
  DWORD read = 9;
  mriff_SetFilePointer(&m, 8, nullptr, 0);
  EXPECT_FALSE(mriff_ReadFile(&m, out, 4, &read));
  EXPECT_EQ(read, 2u);
  // The return value is the padded length, 5 rounded up to 6, even though the pointer is already
  // at offset 10 and cannot move.
  EXPECT_EQ(mriff_SkipChunk(&m, 5), 6u);
  DWORD at = 0;
  EXPECT_EQ(mriff_SaveLocation(&m, &at), S_OK);
  EXPECT_EQ(at, 10u);
  EXPECT_EQ(mriff_UpdateDataSize(&m, 100), 0u);
  EXPECT_EQ(mriff_RestoreLocation(&m, 3), S_OK);
  // From offset 3 only 7 bytes are left, so a request for 20 fails and the pointer stays null: the
  // caller has nothing to free.
  tRIFFDATA alloc = {20, nullptr};
  EXPECT_EQ(mriff_ReadDataAlloc(&m, &alloc), QK_E_FILEREAD);
  EXPECT_EQ(alloc.pData, nullptr);
}

TEST(MemoryRiff, WalksListsAndInfoValues) {
  const Bytes info = List("INFO", Chunk("INAM", Bytes{'T', 'i', 't', 'l', 'e', 0}) + Chunk("ICMT", Bytes{'l', 'o', 'n', 'g', 'e', 'r', 0}));
  // Offsets used below: RIFF header 0, fmt 12, adtl list 36, INFO list 52, data 94, end 106. The
  // 7-byte ICMT value takes a pad byte, which the walk has to step over.
  Bytes blob = RiffForm("WAVE", Chunk("fmt ", Fill(16)) + List("adtl", Fill(4)) + info + Chunk("data", Fill(4)));
  _tMRIFF m;
  ASSERT_EQ(mriff_Init(&m, blob.data(), DWORD(blob.size()), DWORD(blob.size())), S_OK);
  // The bound is both input and output. It starts at 106 and shrinks by everything the walk
  // passes, including the data chunk's header at 94, so 106 - 102 = 4 remains.
  DWORD size = 0, bound = DWORD(blob.size());
  ASSERT_EQ(mriff_FindChunkHeaderInRIFF(&m, QkRiffId("data"), &size, &bound), S_OK);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(bound, 4u);
  mriff_SetFilePointer(&m, 0, nullptr, 0);
  // One byte less than the 12-byte RIFF header, so the search gives up with QK_E_NOTFOUND. Without
  // a bound, as in the next search, it ends only when a read fails.
  bound = 11;
  EXPECT_EQ(mriff_FindChunkHeaderInRIFF(&m, QkRiffId("data"), &size, &bound), QK_E_NOTFOUND);
  mriff_SetFilePointer(&m, 0, nullptr, 0);
  EXPECT_EQ(mriff_FindChunkHeaderInRIFF(&m, QkRiffId("none"), &size, nullptr), QK_E_FILEREAD);

  // This search needs no rewind first, although the failed walk before it left the pointer
  // elsewhere.
  ASSERT_EQ(mriff_FindListChunkFromStart(&m, QkRiffId("INFO"), &size), S_OK);
  DWORD count = 0;
  bound = size;
  ASSERT_EQ(mriff_GetNumListEntries(&m, &count, &bound), S_OK);
  EXPECT_EQ(count, 2u);
  DWORD type = 0;
  // Skips the 12-byte RIFF header and the fmt chunk of 8 + 16 bytes, which lands on the adtl list.
  mriff_SetFilePointer(&m, 12 + 24, nullptr, 0);
  ASSERT_EQ(mriff_ReadListHeader(&m, &type, &size), S_OK);
  EXPECT_EQ(type, QkRiffId("adtl"));

  char text[16];
  mriff_SetFilePointer(&m, 12, nullptr, 0);
  ASSERT_EQ(mriff_GetInfoString(&m, QkRiffId("INAM"), text, sizeof text, nullptr), S_OK);
  EXPECT_STREQ(text, "Title");
  // The lookup puts the pointer back where it was, so it can be used in the middle of a walk.
  EXPECT_EQ(mriff_GetFilePointer(&m), blob.data() + 12);
  char small[4];
  // Truncation is no error: the result is S_OK, with three characters and the terminator in the
  // 4-byte buffer.
  ASSERT_EQ(mriff_GetInfoString(&m, QkRiffId("ICMT"), small, sizeof small, nullptr), S_OK);
  EXPECT_STREQ(small, "lon");  // cut, and terminated inside the buffer
  EXPECT_EQ(mriff_GetInfoString(&m, QkRiffId("IART"), text, sizeof text, nullptr), QK_E_NOTFOUND);

  DWORD content = 0, form = 0;
  mriff_SetFilePointer(&m, 0, nullptr, 0);
  ASSERT_EQ(mriff_ReadFileID(&m, &content, &form), S_OK);
  // The RIFF size field also counts the 4-byte form type. The returned content size leaves it out:
  // 106 - 12 = 94.
  EXPECT_EQ(content, blob.size() - 12);
  EXPECT_EQ(form, QkRiffId("WAVE"));
}

// Memory-backed virtual file for libsndfile.
struct Virtual {
  // Borrowed, not owned: the bytes must outlive every call made through this struct.
  const Bytes* bytes;
  sf_count_t at = 0;
};
sf_count_t VLength(void* u) { return sf_count_t(static_cast<Virtual*>(u)->bytes->size()); }
sf_count_t VSeek(sf_count_t offset, int whence, void* u) {
  auto* v = static_cast<Virtual*>(u);
  // Offsets are not clamped here, so a seek may go past the end. VRead then copies nothing.
  v->at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? v->at + offset : VLength(u) + offset;
  return v->at;
}
sf_count_t VRead(void* ptr, sf_count_t count, void* u) {
  auto* v = static_cast<Virtual*>(u);
  // The lower limit of 0 matters after a seek past the end, where length minus position is
  // negative and would turn into a huge size_t in memcpy.
  const sf_count_t n = std::max<sf_count_t>(0, std::min<sf_count_t>(count, VLength(u) - v->at));
  std::memcpy(ptr, v->bytes->data() + v->at, size_t(n));
  v->at += n;
  return n;
}
sf_count_t VWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t VTell(void* u) { return static_cast<Virtual*>(u)->at; }

// Reads all samples before returning, because the virtual file lives on this stack frame and the
// handle must be closed while it still exists. If libsndfile refuses the bytes, the result comes
// back without opened being set.
SoundFile OpenVirtual(const Bytes& bytes) {
  SF_VIRTUAL_IO io = {VLength, VSeek, VRead, VWrite, VTell};
  Virtual v{&bytes};
  SoundFile s;
  SNDFILE* f = sf_open_virtual(&io, SFM_READ, &s.info, &v);
  if (!f) return s;
  s.opened = true;
  s.samples.resize(size_t(s.info.frames * s.info.channels));
  sf_read_int(f, s.samples.data(), sf_count_t(s.samples.size()));
  sf_close(f);
  return s;
}

TEST(MemoryRiff, WaveHeadersOpenInLibsndfile) {
  // PCM with a wrong block align: corrected, 16-byte format chunk; 1001 data bytes give a RIFF
  // size of 1038.
  WAVEFORMATEX pcm = {WAVE_FORMAT_PCM, 1, 8000, 1, 7, 8, 0};
  Bytes block(64);
  _tMRIFF m;
  ASSERT_EQ(mriff_Init(&m, block.data(), 0, DWORD(block.size())), S_OK);
  ASSERT_EQ(mriff_WriteWaveHeader(&m, &pcm, 1001, 0), S_OK);
  // 12 bytes of RIFF header, 8 + 16 of fmt and 8 of data header make 44.
  ASSERT_EQ(m.endOfData - m.start, 44);
  EXPECT_EQ(Get32(block, 4), 1038u);
  EXPECT_EQ(Get32(block, 16), 16u);
  EXPECT_EQ(block[32], 1);  // block align
  // Drops the unused rest of the 64 bytes so that the audio follows the header directly.
  block.resize(44);
  Bytes file = block + Fill(1001);
  // The pad byte for the odd data size. The RIFF size already counts it: 4 + 24 + 8 + 1001 + 1 =
  // 1038.
  file.push_back(0);
  SoundFile s = OpenVirtual(file);
  ASSERT_TRUE(s.opened);
  EXPECT_EQ(s.info.frames, 1001);
  EXPECT_EQ(s.info.samplerate, 8000);

  // A descriptor with a channel mask becomes an extensible record, written whole.
  _qkwaveformat wf{};
  wf.Init(48000, QKSAMPLETYPE_S24, 6, 0x60F, sizeof wf);
  Bytes big(128);
  ASSERT_EQ(mriff_Init(&m, big.data(), 0, DWORD(big.size())), S_OK);
  // Six channels of 3 bytes make an 18-byte frame, so 180 data bytes are the 10 frames libsndfile
  // has to report.
  ASSERT_EQ(mriff_WriteWaveHeader(&m, &wf, 18 * 10, 0), S_OK);
  big.resize(size_t(m.endOfData - m.start));
  EXPECT_EQ(Get32(big, 16), 40u);
  s = OpenVirtual(big + Fill(180));
  ASSERT_TRUE(s.opened);
  EXPECT_EQ(s.info.channels, 6);
  EXPECT_EQ(s.info.frames, 10);
  EXPECT_EQ(s.info.format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24);

  // And back: the format and the data size from the block.
  _qkwaveformat back{};
  DWORD dataSize = 0;
  // The block ends right after the header here, so the 180 can only come from the data chunk's
  // size field. No audio bytes need to be present.
  ASSERT_EQ(mriff_GetWfx(&back, big.data(), DWORD(big.size()), &dataSize), S_OK);
  EXPECT_EQ(dataSize, 180u);
  EXPECT_TRUE(back == wf);
  WAVEFORMATEX wfx{};
  ASSERT_EQ(mriff_GetWfx(&wfx, block.data(), DWORD(block.size()), &dataSize), S_OK);
  // The corrected block align was stored in the header, not the 7 that was passed in.
  EXPECT_EQ(wfx.nBlockAlign, 1);
  EXPECT_EQ(dataSize, 1001u);

  // Too little room for the header is reported.
  ASSERT_EQ(mriff_Init(&m, big.data(), 0, 30), S_OK);
  EXPECT_EQ(mriff_WriteWaveHeader(&m, &pcm, 10, 0), QK_E_FILEWRITE);
}

TEST(MemoryRiff, FormatOfBlocksThatAreNotWave) {
  WAVEFORMATEX wfx{};
  DWORD size = 0;
  const Bytes notRiff = {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(mriff_GetWfx(&wfx, notRiff.data(), DWORD(notRiff.size()), &size), QK_E_NORIFFHEADER);
  // A proper RIFF block of another form gives E_FAIL, which keeps it apart from a block without a
  // RIFF header.
  const Bytes avi = RiffForm("AVI ", Chunk("fmt ", Fill(16)));
  EXPECT_EQ(mriff_GetWfx(&wfx, avi.data(), DWORD(avi.size()), &size), E_FAIL);
  // Five bytes end inside the RIFF header, so the read fails although the id itself matches.
  const Bytes shortBlock = {'R', 'I', 'F', 'F', 0};
  EXPECT_EQ(mriff_GetWfx(&wfx, shortBlock.data(), DWORD(shortBlock.size()), &size), QK_E_FILEREAD);
  const Bytes noData = RiffForm("WAVE", Chunk("fmt ", Fill(16)));
  EXPECT_EQ(mriff_GetWfx(&wfx, noData.data(), DWORD(noData.size()), &size), QK_E_NOTFOUND);
  // The format bytes are mere filler and the call still succeeds: GetWfx does not judge the values
  // it reads.
  const Bytes tiny = RiffForm("WAVE", Chunk("fmt ", Fill(16)) + Chunk("data", Fill(4)));
  EXPECT_EQ(mriff_GetWfx(&wfx, tiny.data(), DWORD(tiny.size()), &size), S_OK);
  EXPECT_EQ(size, 4u);
}

}  // namespace
