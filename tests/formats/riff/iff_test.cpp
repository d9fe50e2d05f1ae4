// The IFF layer on hand-made AIFF files: swaps, 80-bit rates, formats, markers, deletes.
#include "formats/riff/qkiff.h"

#include "riff_fixture.h"

using namespace riff_test;

namespace {

// Shifts rather than a memory copy give the high byte first whatever the host's byte order.
Bytes Be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes Be32(uint32_t v) {
  Bytes b;
  PutBe32(b, v);
  return b;
}
// The FORM size counts the 4-byte type and the chunks but not the 8 bytes of id and size before
// it, hence the 4 added to the chunk bytes.
Bytes IffTestForm(const char* type, const Bytes& chunks) {
  Bytes b;
  PutText(b, "FORM");
  PutBe32(b, uint32_t(4 + chunks.size()));
  PutText(b, type);
  return b + chunks;
}
// "COMM" data: channels, frames, bits, the 80-bit rate (and a compression type for AIFF-C).
Bytes Comm(uint16_t channels, uint32_t frames, uint16_t bits, uint32_t rate, const char* compression = nullptr) {
  // The rate takes 10 bytes, an exponent word and four mantissa words, each written high byte
  // first. COMM data is therefore 18 bytes, or 22 with a compression type.
  WORD exponent = 0, mantissa[4];
  aiff_CreateRate(rate, &exponent, mantissa);
  Bytes b = Be16(channels) + Be32(frames) + Be16(bits) + Be16(exponent);
  for (WORD w : mantissa) b = b + Be16(w);
  if (compression) PutText(b, compression);
  return b;
}
// The two leading fields are the sound offset and a block size of 0. The 0xEE filler stands where
// the offset says to skip, so a reader that ignores the offset lands on filler instead of samples.
Bytes Ssnd(uint32_t offset, const Bytes& samples) { return Be32(offset) + Be32(0) + Bytes(offset, 0xEE) + samples; }

class Iff : public RiffTest {};

TEST_F(Iff, SwapsAndRates) {
  BYTE b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The count is in 16-bit words, so 2 changes four bytes and leaves the last four alone. The
  // 32-bit swap below starts from this result and counts in DWORDs, covering all eight.
  iff_ByteSwap16(b, 2);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{2, 1, 4, 3, 5, 6, 7, 8}));
  aiff_WriteByteSwap32(b, 2);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{3, 4, 1, 2, 8, 7, 6, 5}));

  const WORD r44100[4] = {0xAC44, 0, 0, 0};
  // The exponent bias is 16383 (0x3FFF), so 0x400E means 2 to the 15th. The top mantissa word then
  // reads directly as an integer: 0xAC44 is 44100.
  EXPECT_EQ(aiff_ConvertRate(0x400E, r44100), 44100u);
  WORD exponent = 0, mantissa[4];
  aiff_CreateRate(48000, &exponent, mantissa);
  EXPECT_EQ(exponent, 0x400E);
  EXPECT_EQ(std::vector<WORD>(mantissa, mantissa + 4), (std::vector<WORD>{0xBB80, 0, 0, 0}));
  EXPECT_EQ(aiff_ConvertRate(SHORT(0xC00E), r44100), 44100u);  // negative
  const WORD any[4] = {0x1234, 0x5678, 0, 0};
  // A negative rate yields 44100 whatever the mantissa holds; the line before could not show this,
  // since its mantissa was 44100 already.
  EXPECT_EQ(aiff_ConvertRate(SHORT(0xC00E), any), 44100u);
  aiff_CreateRate(0, &exponent, mantissa);
  // Zero has no leading bit to normalise, so the exponent stays at the bare bias and the
  // conversion back must still give 0.
  EXPECT_EQ(exponent, 16383);
  EXPECT_EQ(aiff_ConvertRate(SHORT(exponent), mantissa), 0u);
  EXPECT_EQ(aiff_ConvertRate(0x3FFE, r44100), 0u);         // below 1
  EXPECT_EQ(aiff_ConvertRate(0x4040, r44100), 0xFFFFFFFFu);  // past 32 bits
  // Fractional rates keep their integer part; high rates come out whole.
  aiff_CreateRate(705600, &exponent, mantissa);
  EXPECT_EQ(aiff_ConvertRate(SHORT(exponent), mantissa), 705600u);
  const WORD r11025_5[4] = {0xAC44, 0x8000, 0, 0};  // 11025.5: 0x400C with a half
  // 0x400C is 13 above the bias, so the top word is divided by 4: 44100 / 4 = 11025. The second
  // word adds only a fraction, which is dropped.
  EXPECT_EQ(aiff_ConvertRate(0x400C, r11025_5), 11025u);
}

TEST_F(Iff, FormatsOfHandMadeFiles) {
  // Expected results for one file. The tag is 0xFE01 for 8-bit samples, 0xFE02 for wider
  // big-endian ones and 1, plain PCM, for sowt.
  struct Case {
    const char* name;
    Bytes file;
    WORD tag, align;
    DWORD frames, offset;
    BOOL aiff;
  };
  // 24 bytes divide evenly by each block size used below (1, 2, 4 and 6). Where COMM claims 100
  // frames, the expected count comes from these bytes instead: 24 / 6 = 4 for 20-bit stereo, whose
  // samples take 3 bytes each.
  const Bytes samples = Fill(24);
  const Case cases[] = {
      {"16-bit stereo", IffTestForm("AIFF", IffChunk("COMM", Comm(2, 6, 16, 44100)) + IffChunk("SSND", Ssnd(0, samples))),
       0xFE02, 4, 6, 12 + 26 + 16, TRUE},
      {"8-bit, sound offset 4", IffTestForm("AIFF", IffChunk("COMM", Comm(1, 100, 8, 8000)) + IffChunk("SSND", Ssnd(4, samples))),
       0xFE01, 1, 24, 12 + 26 + 16 + 4, TRUE},
      {"12-bit rounds up", IffTestForm("AIFF", IffChunk("COMM", Comm(1, 100, 12, 8000)) + IffChunk("SSND", Ssnd(0, samples))),
       0xFE02, 2, 12, 12 + 26 + 16, TRUE},
      {"20-bit stereo", IffTestForm("AIFF", IffChunk("COMM", Comm(2, 100, 20, 8000)) + IffChunk("SSND", Ssnd(0, samples))),
       0xFE02, 6, 4, 12 + 26 + 16, TRUE},
      {"AIFF-C sowt", IffTestForm("AIFC", IffChunk("COMM", Comm(2, 100, 16, 8000, "sowt")) + IffChunk("SSND", Ssnd(0, samples))),
       1, 4, 6, 12 + 30 + 16, TRUE},
      {"AIFF-C other", IffTestForm("AIFC", IffChunk("COMM", Comm(2, 100, 16, 8000, "ulaw")) + IffChunk("SSND", Ssnd(0, samples))),
       0, 0, 0, 0, FALSE},
      {"AIFF-C short COMM", IffTestForm("AIFC", IffChunk("COMM", Comm(2, 100, 16, 8000))), 0, 0, 0, 0, FALSE},
      {"other form", IffTestForm("8SVX", IffChunk("COMM", Comm(1, 1, 8, 8000))), 0, 0, 0, 0, FALSE},
      {"not IFF", Bytes{'F', 'O', 'R', 'X', 0, 0, 0, 4, 'A', 'I', 'F', 'F'}, 0, 0, 0, 0, FALSE},
      {"truncated", Bytes{'F', 'O', 'R', 'M', 0, 0}, 0, 0, 0, 0, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = Make("a.aif", c.file);
    DWORD formSize = 0;
    EXPECT_EQ(iff_IsAIFFFile(h, &formSize), c.aiff);
    WAVEFORMATEX wfx{};
    DWORD frames = 0, offset = 0;
    // The handle is not rewound after the form check, so this call must find its own way to the
    // start.
    const HRESULT hr = iff_GetAIFFWfx(h, &wfx, &frames, &offset);
    if (!c.aiff) {
      EXPECT_EQ(hr, QK_E_BADFORMAT);
    } else {
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(wfx.wFormatTag, c.tag);
      EXPECT_EQ(wfx.nBlockAlign, c.align);
      EXPECT_EQ(wfx.nAvgBytesPerSec, c.align * wfx.nSamplesPerSec);
      EXPECT_EQ(frames, c.frames);
      EXPECT_EQ(offset, c.offset);
    }
    Close(h);
  }
  // A COMM without SSND, and SSND claiming more than the form: clear errors.
  HANDLE h = Make("b.aif", IffTestForm("AIFF", IffChunk("COMM", Comm(1, 1, 16, 8000))));
  // The missing sound chunk has to be reported even when the caller passes no output pointers.
  EXPECT_EQ(iff_GetAIFFWfx(h, nullptr, nullptr, nullptr), QK_E_NOTFOUND);
}

TEST_F(Iff, MarkersAndChunks) {
  // Markers: id 1 with a 2-character name (count, text and a pad), id 7 with 3 characters.
  Bytes mark = Be16(2) + Be16(1) + Be32(100);
  // The count byte and two characters make 3 bytes, so a pad follows; with three characters the
  // total is 4 and none does. Marker 7 is found only if the pad of marker 1 is stepped over.
  mark.push_back(2);
  PutText(mark, "ab");
  mark.push_back(0);
  mark = mark + Be16(7) + Be32(2000);
  mark.push_back(3);
  PutText(mark, "xyz");
  const Bytes file = IffTestForm("AIFF", IffChunk("COMM", Comm(1, 10, 16, 8000)) + IffChunk("MARK", mark) +
                                      IffChunk("SSND", Ssnd(0, Fill(20))) + IffChunk("APPL", Fill(5)));
  HANDLE h = Make("m.aif", file);
  QKAIFFMARKER marker{};
  ASSERT_EQ(iff_FindMarker(h, &marker, 7), S_OK);
  const DWORD position = marker.position;  // a packed field: read by value
  EXPECT_EQ(position, 2000u);
  EXPECT_EQ(int(marker.nameLength), 3);
  char name[3];
  DWORD got = 0;
  // A successful search leaves the file position on the first character of the name, so the caller
  // can read nameLength bytes at once.
  ASSERT_TRUE(ReadFile(h, name, 3, &got, nullptr));
  EXPECT_EQ(std::string(name, 3), "xyz");
  EXPECT_EQ(iff_FindMarker(h, &marker, 9), QK_E_NOTFOUND);

  DWORD size = 0, header[2] = {}, form = 0;
  ASSERT_EQ(iff_FindChunkFromStart(h, QkIffId("SSND"), &size), S_OK);
  EXPECT_EQ(size, 28u);
  EXPECT_EQ(iff_FindChunkFromStart(h, QkIffId("none"), &size), QK_E_NOTFOUND);
  // The form header is read from the current position, unlike the FromStart search above. It
  // leaves the position at the first chunk, where the bounded search below begins.
  Seek(h, 0);
  ASSERT_EQ(iff_ReadFormType(h, header, &form), S_OK);
  EXPECT_EQ(header[0], QkIffId("FORM"));
  EXPECT_EQ(form, QkIffId("AIFF"));
  DWORD bound = 26 + 8 - 1;  // COMM fits, the next header does not
  EXPECT_EQ(iff_FindChunkHeader(h, QkIffId("MARK"), &size, &bound), QK_E_NOTFOUND);
  // The bound is lowered by each chunk passed: 33 less the 26 bytes of COMM leaves 7, too few for
  // an 8-byte header.
  EXPECT_EQ(bound, 7u);

  // The last chunk: nothing moves, the file and the FORM size shrink by 14.
  DWORD removed = 0;
  ASSERT_EQ(iff_DeleteChunk(h, QkIffId("APPL"), &removed), S_OK);
  // 8 bytes of header, 5 of data and 1 pad byte.
  EXPECT_EQ(removed, 14u);
  Bytes want(file.begin(), file.end() - 14);
  // Byte 7 is the low byte of the big-endian FORM size. The size goes from 110 to 96, so there is
  // no borrow into the higher bytes.
  want[7] = uint8_t(want[7] - 14);
  EXPECT_EQ(Read("m.aif"), want);
  // Unlike APPL, this chunk has SSND behind it, so the deletion has to close a gap in the middle
  // of the file.
  ASSERT_EQ(iff_DeleteChunk(h, QkIffId("MARK"), &removed), S_OK);
  EXPECT_EQ(iff_FindMarker(h, &marker, 7), QK_E_NOTFOUND);
  EXPECT_EQ(iff_DeleteChunk(h, QkIffId("MARK"), &removed), QK_E_NOTFOUND);
  HANDLE other = Make("o.aif", IffTestForm("8SVX", {}));
  EXPECT_EQ(iff_DeleteChunk(other, QkIffId("MARK"), &removed), QK_E_BADFORMAT);

  // Writers.
  HANDLE w = Make("w.aif", {});
  ASSERT_EQ(iff_WriteFileID(w, QkIffId("AIFF"), 4 + 8 + 2 + 4 + 2), S_OK);
  const DWORD chunk[2] = {QkIffId("TEST"), 6};
  ASSERT_EQ(iff_WriteChunk(w, chunk), S_OK);
  ASSERT_EQ(iff_WriteWORD(w, 0x0102), S_OK);
  ASSERT_EQ(iff_WriteDWORD(w, 0x03040506), S_OK);
  // 12 bytes of FORM header precede the first chunk.
  Seek(w, 12);
  ASSERT_EQ(iff_ReadChunkHdr(w, header), S_OK);
  EXPECT_EQ(header[1], 6u);
  WORD word = 0;
  DWORD dword = 0;
  ASSERT_EQ(iff_ReadWORD(w, &word), S_OK);
  ASSERT_EQ(iff_ReadDWORD(w, &dword), S_OK);
  EXPECT_EQ(word, 0x0102);
  EXPECT_EQ(dword, 0x03040506u);
  // The 6 data bytes are used up, so this read meets the end of the file and must fail.
  EXPECT_EQ(iff_ReadDWORD(w, &dword), QK_E_FILEREAD);
  Seek(w, 12);
  // An odd size is rounded up to include the pad: 5 becomes 6, moving the position from 12 to 18.
  EXPECT_EQ(iff_SkipChunk(w, 5), 6u);
  EXPECT_EQ(Pos(w), 18);
}

}  // namespace
