// Display lists: entries, "DISP" chunks, Wave64 display-list chunks, the stream form.
#include "formats/riff/qkdisplist.h"

#include "formats/riff/qkriff64.h"
#include "riff_fixture.h"

using namespace riff_test;

namespace {

// Each test starts with a freshly created list and hands it back in TearDown. That also runs when
// SetUp's assertion fails, so the destroy call may then get a null pointer, which the Entries test
// covers.
class DisplayList : public RiffTest {
 protected:
  void SetUp() override {
    RiffTest::SetUp();
    list_ = displist_Create();
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override {
    displist_Destroy(list_);
    RiffTest::TearDown();
  }
  // Copies an entry's bytes out. A missing format and an entry without data both come back empty,
  // so tests that must tell them apart call displist_GetItem directly.
  Bytes Entry(DWORD format) {
    const _displistentry* e = displist_GetItem(list_, format);
    if (!e || !e->data) return {};
    const auto* p = static_cast<const uint8_t*>(e->data);
    return Bytes(p, p + e->size);
  }
  _displisttag* list_ = nullptr;
};

TEST_F(DisplayList, Entries) {
  ASSERT_EQ(list_->count, 2u);
  EXPECT_EQ(list_->entries[0].format, QK_CF_TEXT);
  EXPECT_EQ(list_->entries[1].format, QK_CF_DIB);
  EXPECT_EQ(displist_SetItem(list_, 2, 3, "abc"), -1);  // not in the list: nothing changes
  EXPECT_EQ(displist_GetItem(list_, 2), nullptr);
  EXPECT_EQ(displist_SetItem(nullptr, QK_CF_TEXT, 3, "abc"), -1);
  ASSERT_EQ(displist_SetItem(list_, QK_CF_TEXT, 3, "abc"), 0);
  EXPECT_EQ(Entry(QK_CF_TEXT), (Bytes{'a', 'b', 'c'}));
  // A size of 0 empties the entry even though the data pointer is not null; the entry itself stays
  // in the list.
  ASSERT_EQ(displist_SetItem(list_, QK_CF_TEXT, 0, "abc"), 0);
  EXPECT_EQ(displist_GetItem(list_, QK_CF_TEXT)->data, nullptr);
  EXPECT_EQ(displist_GetItem(list_, QK_CF_TEXT)->size, 0u);
  EXPECT_EQ(displist_GetItem(nullptr, QK_CF_TEXT), nullptr);
  displist_Destroy(nullptr);
}

TEST_F(DisplayList, DispChunksRoundTrip) {
  const Bytes dib = Fill(40 + 16);
  // The fifth byte is the literal's terminating zero.
  displist_SetItem(list_, QK_CF_TEXT, 5, "Hi..");  // 5 bytes: odd, padded
  displist_SetItem(list_, QK_CF_DIB, DWORD(dib.size()), dib.data());
  HANDLE h = Make("d.riff", {});
  ASSERT_EQ(riff_WriteFileID(h, QkRiffId("WAVE"), 0), S_OK);
  ASSERT_EQ(riff_WriteChunk(h, QkRiffId("fmt "), "0123456789abcdef", 16, nullptr), S_OK);
  DWORD written = 0;
  ASSERT_EQ(displist_Save(h, list_, &written), S_OK);
  // Per chunk, 8 header bytes and the 4-byte format make 12; the text adds 5 bytes and a pad, the
  // DIB 56 with no pad.
  EXPECT_EQ(written, 12u + 6 + 12 + 56);
  // A "DISP" of a format the list does not hold, then data.
  Bytes other;
  Put32(other, 2);
  other = other + Fill(3);
  ASSERT_EQ(riff_WriteChunk(h, QkRiffId("DISP"), other.data(), DWORD(other.size()), nullptr), S_OK);
  ASSERT_EQ(riff_WriteChunk(h, QkRiffId("data"), "xxxx", 4, nullptr), S_OK);
  // The RIFF size leaves out the 8 bytes of the leading id and the size field itself.
  const DWORD formSize = DWORD(Pos(h) - 8);
  ASSERT_EQ(riff_SetRIFFSize(h, formSize), S_OK);
  const Bytes file = Read("d.riff");
  // 36 is the 12-byte file header plus the 24-byte "fmt " chunk. The stored size 9 counts the
  // format and 5 text bytes but not the pad, so the next "DISP" starts at 54.
  EXPECT_EQ(Bytes(file.begin() + 36, file.begin() + 56), (Bytes{'D', 'I', 'S', 'P', 9, 0, 0, 0, 1, 0, 0, 0, 'H', 'i', '.', '.', 0, 0, 'D', 'I'}));

  _displisttag* back = displist_Create();
  Seek(h, 12);
  // The form type is part of the form size but lies before offset 12, hence the 4 bytes less.
  DWORD bytes = formSize - 4;
  ASSERT_EQ(displist_Load(h, back, &bytes), S_OK);
  EXPECT_EQ(Pos(h), 12);
  // The load counts the bound down as it walks; what remains is too small for another chunk
  // header.
  EXPECT_LT(bytes, 8u);
  // Entry() reads list_, so the loaded list is swapped in for the checks, then swapped back so
  // that each list is destroyed exactly once.
  std::swap(back, list_);
  EXPECT_EQ(Entry(QK_CF_TEXT), Bytes({'H', 'i', '.', '.', 0}));
  EXPECT_EQ(Entry(QK_CF_DIB), dib);
  std::swap(back, list_);
  displist_Destroy(back);

  // A chunk claiming more than the file: the read fails and every entry is emptied.
  Bytes broken = file;
  broken[36 + 4 + 1] = 0x10;  // the text DISP now claims 0x1009 bytes, past the end of the file
  Write("b.riff", broken);
  HANDLE b = Open("b.riff");
  Seek(b, 12);
  // Old data shows that a failed load also clears what the list held before.
  displist_SetItem(list_, QK_CF_DIB, 3, "old");
  // A bound far larger than the file lets the oversized chunk pass the bound check, so the failure
  // comes from the read itself.
  bytes = 0x100000;
  EXPECT_EQ(displist_Load(b, list_, &bytes), QK_E_FILEREAD);
  EXPECT_EQ(displist_GetItem(list_, QK_CF_DIB)->data, nullptr);
  EXPECT_EQ(Pos(b), 12);
  // ... and within the form's bound the scan just ends.
  Seek(b, 12);
  // The bound is now 138, of which 114 remain after "fmt ". The claimed 0x1009 (4105) bytes do not
  // fit, so the load stops there without an error.
  bytes = formSize - 4;
  EXPECT_EQ(displist_Load(b, list_, &bytes), S_OK);
  EXPECT_EQ(displist_GetItem(list_, QK_CF_TEXT)->data, nullptr);
}

TEST_F(DisplayList, Wave64ChunksRoundTrip) {
  displist_SetItem(list_, QK_CF_TEXT, 5, "Hi..");
  HANDLE h = Make("d.w64", {});
  ASSERT_EQ(riff64_WriteFileID(h, &QK_W64_WAVE, 16), S_OK);
  ULONGLONG written = 0;
  ASSERT_EQ(displist64_Save(h, list_, &written), S_OK);
  // A 16-byte GUID, an 8-byte size, the 4-byte format and 5 text bytes make 33, padded to a
  // multiple of 8.
  EXPECT_EQ(written, 40u);
  ASSERT_EQ(riff64_WriteChunk(h, &QK_W64_DATA, "abcd", 4, nullptr), S_OK);
  // File header, display chunk and padded data chunk, less the 24 bytes of the leading GUID and
  // size.
  ASSERT_EQ(riff64_SetRIFFSize(h, 40 + 40 + 32 - 24), S_OK);
  const Bytes file = Read("d.w64");
  EXPECT_EQ(Get64(file, 40 + 16), 24u + 9);  // the exact size: the pad still follows
  EXPECT_EQ(file.size(), 40u + 40 + 32);

  _displisttag* back = displist_Create();
  Seek(h, 40);
  // The bytes after the 40-byte file header: 40 for the display chunk and 32 for the data chunk.
  LONGLONG bound = 72;
  ASSERT_EQ(displist64_Load(h, back, &bound), S_OK);
  EXPECT_EQ(Pos(h), 40);
  std::swap(back, list_);
  EXPECT_EQ(Entry(QK_CF_TEXT), Bytes({'H', 'i', '.', '.', 0}));
  std::swap(back, list_);
  displist_Destroy(back);
  ULONGLONG size = 0;
  ASSERT_EQ(riff64_FindChunkHeaderInRIFF(h, &QK_W64_DATA, &size, nullptr), S_OK);  // found after it
  EXPECT_EQ(Pos(h), 40 + 40 + 24);
}

TEST_F(DisplayList, StreamForm) {
  // Three entries for a list of two: the third is read past; then a trailer.
  Bytes s;
  Put32(s, 3);
  // Each entry is format, size, then the bare bytes; there is no padding between entries.
  Put32(s, QK_CF_DIB), Put32(s, 2), s.push_back('d'), s.push_back('b');
  Put32(s, QK_CF_TEXT), Put32(s, 0);
  Put32(s, 7), Put32(s, 3), PutText(s, "xyz");
  PutText(s, "TAIL");
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, s.size());
  std::memcpy(GlobalLock(block), s.data(), s.size());
  GlobalUnlock(block);
  IStream* stream = nullptr;
  // TRUE hands the block to the stream, which frees it on its last Release.
  ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
  // The stream's text entry has size 0, so this old text must be gone after the load.
  displist_SetItem(list_, QK_CF_TEXT, 3, "old");
  ASSERT_EQ(displist_LoadFromStream(list_, stream), S_OK);
  // Entries in stream order: the first entry now holds the DIB data.
  EXPECT_EQ(list_->entries[0].format, QK_CF_DIB);
  EXPECT_EQ(list_->entries[0].size, 2u);
  EXPECT_EQ(list_->entries[1].format, QK_CF_TEXT);
  EXPECT_EQ(list_->entries[1].data, nullptr);
  // Reading the trailer next proves that the load consumed exactly its three entries, including
  // the one it had no room for.
  char tail[4];
  ULONG got = 0;
  ASSERT_EQ(stream->Read(tail, 4, &got), S_OK);
  EXPECT_EQ(std::string(tail, got), "TAIL");

  // A size past the stream's end fails without taking the memory.
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  Bytes huge;
  Put32(huge, 1), Put32(huge, QK_CF_TEXT), Put32(huge, 0xFFFFFFF0u);
  stream->Write(huge.data(), ULONG(huge.size()), nullptr);
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(displist_LoadFromStream(list_, stream), QK_E_FILEREAD);
  EXPECT_EQ(displist_LoadFromStream(nullptr, stream), E_INVALIDARG);
  stream->Release();
}

}  // namespace

namespace {

// Packed DIBs of 2 x 2 pixels: red, green on the top row, blue, white below.
Bytes InfoHeader(int32_t height, uint16_t bits, uint32_t compression, uint32_t used, uint32_t image = 0) {
  Bytes b;
  // A negative height is stored as its two's complement and marks a top-down picture.
  Put32(b, 40), Put32(b, 2), Put32(b, uint32_t(height));
  b.push_back(1), b.push_back(0), b.push_back(uint8_t(bits)), b.push_back(0);
  Put32(b, compression), Put32(b, image), Put32(b, 0), Put32(b, 0), Put32(b, used), Put32(b, 0);
  return b;
}
const Bytes kPalette = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};  // red green blue white
// Rows are stored bottom first and padded to 4 bytes: indices 2, 3 are blue, white, then 0, 1 are
// red, green.
Bytes Dib8() { return InfoHeader(2, 8, 0, 4) + kPalette + Bytes{2, 3, 0, 0, 0, 1, 0, 0}; }
Bytes Dib24TopDown() {
  return InfoHeader(-2, 24, 0, 0) + Bytes{0, 0, 255, 0, 255, 0, 0, 0} + Bytes{255, 0, 0, 255, 255, 255, 0, 0};
}
// The 12-byte core header has 16-bit dimensions and no colour count, so a 4-bit picture needs all
// 16 palette entries, here 3 bytes each; entries past the fourth repeat white.
Bytes DibCore4() {
  Bytes b;
  Put32(b, 12);
  b = b + Bytes{2, 0, 2, 0, 1, 0, 4, 0};
  for (int i = 0; i < 16; ++i) {
    const uint8_t c[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
    const uint8_t* t = c[i < 4 ? i : 3];
    b.insert(b.end(), t, t + 3);
  }
  // The high nibble is the left pixel: 0x23 is blue, white.
  return b + Bytes{0x23, 0, 0, 0, 0x01, 0, 0, 0};
}
Bytes Dib16Fields() {
  Bytes b = InfoHeader(2, 16, 3, 0);
  // Compression 3 puts the red, green and blue masks straight after the header; the pixels are
  // little-endian words, so 0x00, 0xF8 is 0xF800, red.
  Put32(b, 0xF800), Put32(b, 0x07E0), Put32(b, 0x001F);
  return b + Bytes{0x1F, 0x00, 0xFF, 0xFF} + Bytes{0x00, 0xF8, 0xE0, 0x07};
}
Bytes DibRle8() {
  // Pairs of count and index; 0, 0 ends a row and 0, 1 the picture. The ten bytes are the image
  // size given in the header.
  return InfoHeader(2, 8, 1, 4, 10) + kPalette + Bytes{1, 2, 1, 3, 0, 0, 2, 0, 0, 1};  // blue white / red red
}

class DisplayBitmap : public RiffTest {
 protected:
  // A RIFF file with a text and a picture in its display list.
  std::u16string FileWith(const std::string& name, const Bytes& dib) {
    Bytes text, picture;
    Put32(text, QK_CF_TEXT);
    PutText(text, "caption");
    Put32(picture, QK_CF_DIB);
    picture = picture + dib;
    Write(name, RiffForm("WAVE", Chunk("fmt ", Fill(16)) + Chunk("DISP", text) + Chunk("DISP", picture)));
    return Path(name);
  }
  static std::vector<COLORREF> Pixels(HBITMAP bitmap) {
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap);
    std::vector<COLORREF> out = {GetPixel(dc, 0, 0), GetPixel(dc, 1, 0), GetPixel(dc, 0, 1), GetPixel(dc, 1, 1)};
    // The bitmap must leave the DC before the caller can delete it.
    SelectObject(dc, old);
    DeleteDC(dc);
    return out;
  }
};

TEST_F(DisplayBitmap, PicturesBecomeBitmaps) {
  const COLORREF red = RGB(255, 0, 0), green = RGB(0, 255, 0), blue = RGB(0, 0, 255), white = RGB(255, 255, 255);
  const struct {
    const char* name;
    Bytes dib;
    std::vector<COLORREF> pixels;
  } cases[] = {
      {"8-bit with a palette", Dib8(), {red, green, blue, white}},
      {"24-bit top-down", Dib24TopDown(), {red, green, blue, white}},
      {"4-bit core header", DibCore4(), {red, green, blue, white}},
      {"16-bit bit fields", Dib16Fields(), {red, green, blue, white}},
      {"8-bit runs", DibRle8(), {red, red, blue, white}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary path string lives until the end of this full expression, so its pointer stays
    // valid during the call.
    HBITMAP bitmap = displist_CreateBitmapFromFile(reinterpret_cast<LPCWSTR>(FileWith("p.wav", c.dib).c_str()));
    ASSERT_NE(bitmap, nullptr);
    BITMAP info{};
    ASSERT_EQ(GetObjectW(bitmap, sizeof info, &info), int(sizeof info));
    EXPECT_EQ(info.bmWidth, 2);
    EXPECT_EQ(info.bmHeight, 2);
    EXPECT_EQ(Pixels(bitmap), c.pixels);
    DeleteObject(bitmap);
  }
}

TEST_F(DisplayBitmap, DamagedPicturesGiveNoBitmap) {
  Bytes tooShort = Dib8();
  tooShort.pop_back();
  Bytes bigTable = Dib8();
  // Byte 32 is the low byte of the colours-used field; 0 means the full 256 entries, 1024 bytes in
  // a 64-byte block.
  bigTable[32] = 0;  // 256 colours claimed by a 4-colour block
  Bytes wide = Dib24TopDown();
  // Byte 5 is the second byte of the width: 2 + 0x1000 = 4098.
  wide[5] = 0x10;  // 4098 pixels wide
  Bytes header = Dib8();
  header[0] = 200;  // a header longer than the picture
  // The last case ends inside the header's own 4-byte size field.
  for (const Bytes& dib : {tooShort, bigTable, wide, header, Bytes{12, 0, 0}}) {
    EXPECT_EQ(displist_CreateBitmapFromFile(reinterpret_cast<LPCWSTR>(FileWith("d.wav", dib).c_str())), nullptr);
  }
  Write("n.bin", Bytes(64, 'x'));
  EXPECT_EQ(displist_CreateBitmapFromFile(reinterpret_cast<LPCWSTR>(Path("n.bin").c_str())), nullptr);
  // A well-formed file without any "DISP" chunk also gives no bitmap.
  Write("t.wav", RiffForm("WAVE", Chunk("fmt ", Fill(16))));
  EXPECT_EQ(displist_CreateBitmapFromFile(reinterpret_cast<LPCWSTR>(Path("t.wav").c_str())), nullptr);
  EXPECT_EQ(displist_CreateBitmapFromFile(reinterpret_cast<LPCWSTR>(Path("missing.wav").c_str())), nullptr);
  EXPECT_EQ(displist_CreateBitmapFromFile(nullptr), nullptr);
}

}  // namespace
