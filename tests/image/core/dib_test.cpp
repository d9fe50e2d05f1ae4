// Packed bitmaps: headers, allocation, sizes from outside, palettes and texts; YUV frame layouts.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build_kind.h"
#include "child.h"
#include "image/core/bitmap/qkdib.h"
#include "image/core/bitmap/qkyuvlayout.h"

namespace {

// Checks how packed bitmaps are sized, allocated, addressed and validated, and how YUV frames are
// laid out, against numbers worked out by hand. Real blocks come from QkDibAlloc through AllocDib,
// whose owning pointer gives them back to QkDibFree; BlockSize and BitsOffset then measure the
// block and the place of the pixels. Headers that need no block of their own are written into a
// stack buffer or a copy. Oversized claims are tried in this process and again in a child with
// limited address space.
struct DibDeleter {
  void operator()(BITMAPINFOHEADER* p) const { QkDibFree(p, 0); }
};
using DibPtr = std::unique_ptr<BITMAPINFOHEADER, DibDeleter>;

DibPtr AllocDib(int type, LONG width, LONG height, const RGBQUAD* palette = nullptr, int count = 0,
                DWORD flags = 1) {
  // Starts as a non-null junk value that must not reach the deleter: the pointer is adopted only
  // when the call succeeds, and a failed call yields null.
  BITMAPINFOHEADER* p = reinterpret_cast<BITMAPINFOHEADER*>(1);
  const HRESULT hr = QkDibAlloc(&p, type, width, height, palette, count, flags, 0);
  EXPECT_EQ(hr, S_OK);
  return DibPtr(SUCCEEDED(hr) ? p : nullptr);
}

// The tests compare this with exact sums, so GlobalSize must report the size asked for, without
// rounding it up.
SIZE_T BlockSize(const BITMAPINFOHEADER* dib) { return GlobalSize(GlobalHandle(dib)); }

// Bytes from the start of the header to the first pixel: 40, plus the colour table or the masks.
std::ptrdiff_t BitsOffset(const BITMAPINFOHEADER* dib) {
  return QkDibPackedBits(dib) - reinterpret_cast<const BYTE*>(dib);
}

TEST(DibHeaders, ColourTablesAsAllocationAndAddressingCountThem) {
  // 1024 bytes are 256 entries of 4 bytes, the largest palette count the allocator accepts.
  alignas(8) BYTE buffer[40 + 1024];
  auto* h = reinterpret_cast<BITMAPINFOHEADER*>(buffer);
  RGBQUAD palette[256];
  for (int i = 0; i < 256; ++i) palette[i] = {BYTE(i), BYTE(255 - i), BYTE(i / 2), 0};

  // 8-bit palette, no palette and count 0: 255 entries, 1020 bytes of table.
  {
    auto dib = AllocDib(24, 10, 3);
    EXPECT_EQ(dib->biClrUsed, 255u);
    EXPECT_EQ(BitsOffset(dib.get()), 40 + 1020);
    // Ten one-byte pixels pad to a 12-byte row, and three rows make 36 bytes.
    EXPECT_EQ(BlockSize(dib.get()), SIZE_T(40 + 1020 + 12 * 3));
  }
  // With a palette of 16: 16 entries copied.
  {
    std::memset(buffer, 0xAB, sizeof buffer);
    DWORD head = 0, image = 0;
    ASSERT_EQ(QkDibInfo(&head, &image, h, 24, 10, 3, palette, 16), S_OK);
    EXPECT_EQ(h->biClrUsed, 16u);
    EXPECT_EQ(head, 40u + 64u);
    EXPECT_EQ(image, 36u);
    EXPECT_EQ(std::memcmp(h + 1, palette, 64), 0);
    EXPECT_EQ(buffer[40 + 64], 0xAB);  // nothing written beyond the entries
  }
  // With a palette and count 0: biClrUsed 0, and a BI_RGB 8-bit header still has 256 entries.
  {
    auto dib = AllocDib(24, 10, 3, palette, 0);
    // A stored 0 does not mean an empty table here: it stands for the full 2^8 entries, so the
    // pixels start 4 bytes later than with the 255 entries above.
    EXPECT_EQ(dib->biClrUsed, 0u);
    EXPECT_EQ(BitsOffset(dib.get()), 40 + 1024);
    EXPECT_EQ(BlockSize(dib.get()), SIZE_T(40 + 1024 + 36));
  }
  // 1-bit palette gets 1 entry, 4-bit 15.
  EXPECT_EQ(AllocDib(16, 1, 1)->biClrUsed, 1u);
  EXPECT_EQ(AllocDib(23, 1, 1)->biClrUsed, 15u);
  // 8-bit grey without palette: 255 entries that the pixels follow.
  {
    auto dib = AllocDib(20, 5, 5);
    EXPECT_EQ(dib->biClrUsed, 255u);
    EXPECT_EQ(BitsOffset(dib.get()), 40 + 1020);
  }
  // 5-6-5: the masks, then the pixels at 52.
  {
    auto dib = AllocDib(26, 3, 2);
    EXPECT_EQ(dib->biClrUsed, 0u);
    EXPECT_EQ(BitsOffset(dib.get()), 52);
    const DWORD* masks = reinterpret_cast<const DWORD*>(dib.get() + 1);
    EXPECT_EQ(masks[0], 0xF800u);
    EXPECT_EQ(masks[1], 0x07E0u);
    EXPECT_EQ(masks[2], 0x001Fu);
    // Three 2-byte pixels are 6 bytes, padded to 8, times two rows.
    EXPECT_EQ(dib->biSizeImage, 16u);
  }
  // A negative palette count counts as none.
  ASSERT_EQ(QkVideo_InitBitmapInfo(h, 28, 2, 2, palette, -4, nullptr), S_OK);
  EXPECT_EQ(h->biClrUsed, 0u);
  // A palette for a bitfields type is ignored.
  ASSERT_EQ(QkVideo_InitBitmapInfo(h, 30, 2, 2, palette, 16, nullptr), S_OK);
  EXPECT_EQ(h->biClrUsed, 0u);
  // Ten bits, at positions 20 to 29. The masks lie where a palette would, directly after the
  // header.
  EXPECT_EQ(reinterpret_cast<const DWORD*>(h + 1)[0], 0x3FF00000u);
}

TEST(DibHeaders, StridesAndImageBytes) {
  struct Case {
    int type;
    LONG width, height;
    DWORD image;
  };
  // Rows pad to 4 bytes: 33 one-bit pixels need two 32-bit words, hence 8 bytes, and five 3-byte
  // pixels take 16 instead of 15. Type 68 stores 48 pixels in 128 bytes, so 1280 pixels round up
  // to 27 groups, or 3456 bytes a row. A zero width or height succeeds with 0 image bytes.
  const Case cases[] = {
      {16, 1, 1, 4},     {16, 32, 1, 4},   {16, 33, 1, 8},    {18, 15, 2, 8},      {19, 7, 3, 12},
      {24, 5, 2, 16},    {25, 3, 3, 24},   {27, 5, 2, 32},    {28, 7, 3, 84},      {31, 3, 2, 48},
      {32, 3, 2, 96},    {22, 0, 9, 0},    {28, 9, 0, 0},     {66, 720, 480, 518400},  // Y41B: 12 bits per pixel
      {67, 720, 480, 518400}, {73, 1920, 1080, 3110400}, {68, 1280, 720, 3456 * 720}, {76, 16, 2, 256},
      {28, 7, -3, 84},  // top-down: the magnitude of the height
      {67, 720, -480, 518400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.width << "x" << c.height);
    alignas(8) BYTE buffer[40 + 1024];
    auto* h = reinterpret_cast<BITMAPINFOHEADER*>(buffer);
    DWORD image = 0;
    ASSERT_EQ(QkVideo_InitBitmapInfo(h, c.type, c.width, c.height, nullptr, 0, &image), S_OK);
    EXPECT_EQ(image, c.image);
    EXPECT_EQ(h->biSizeImage, c.image);
    // The header keeps the sign of the height, which marks a top-down bitmap, although the sizes
    // use its magnitude.
    EXPECT_EQ(h->biHeight, c.height);
  }
}

TEST(DibHeaders, SizesFromOutsideAreRefusedBeforeTheyWrap) {
  struct Case {
    int type;
    LONG width, height;
  };
  // Each would wrap the 32-bit stride or size rule, or lies over the stated limits.
  const Case cases[] = {
      {32, 0x7FFFFFFF, 1},       // stride rule wraps
      {28, 65536, 65536},        // 16 GiB: the 32-bit size wraps to 0
      {32, 16384, 8193},         // just over 2 GiB
      {16, 100000, 100000},      // 1.25 GB at one bit, but 10^10 pixels
      {28, -5, 5},               // negative width
      {28, 5, INT32_MIN},        // the height's magnitude does not fit 32 bits
      {28, 1 << 24, 1},          // wider than 2^24 - 1
      {16, 40000, 40000},        // 1.6e9 pixels
      {67, 65536, 65536},        // YUV size over the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.width << "x" << c.height);
    alignas(8) BYTE buffer[40 + 1024];
    // Non-zero at the start, so the zeros expected below prove that a refused call clears both
    // outputs.
    DWORD image = 5, head = 5;
    EXPECT_EQ(QkDibInfo(&head, &image, reinterpret_cast<BITMAPINFOHEADER*>(buffer), c.type, c.width, c.height,
                        nullptr, 0),
              E_INVALIDARG);
    EXPECT_EQ(image, 0u);
    EXPECT_EQ(head, 0u);
    // What a header cannot describe is more than the library allocates.
    BITMAPINFOHEADER* dib = reinterpret_cast<BITMAPINFOHEADER*>(1);
    // A negative width is a bad argument for the allocator too; the other claims, including
    // INT32_MIN as the height, count as too large.
    EXPECT_EQ(QkDibAlloc(&dib, c.type, c.width, c.height, nullptr, 0, 0, 0), c.width < 0 ? E_INVALIDARG : E_OUTOFMEMORY);
    EXPECT_EQ(dib, nullptr);
  }
  // The largest accepted sizes still fit: 2^24 - 1 pixels wide at one bit per pixel.
  alignas(8) BYTE buffer[40 + 1024];
  DWORD image = 0;
  EXPECT_EQ(QkVideo_InitBitmapInfo(reinterpret_cast<BITMAPINFOHEADER*>(buffer), 16, (1 << 24) - 1, 2, nullptr, 0,
                                   &image),
            S_OK);
  // (2^24 - 1 + 31) / 32 gives 524288 words, so 2097152 bytes a row and 4194304 for both rows.
  EXPECT_EQ(image, 2u * 4u * ((((1u << 24) - 1) + 31) / 32));
}

// With the address space limited, so that an attempt to allocate the claimed size would fail
// with E_OUTOFMEMORY instead: the claim is refused before any allocation.
QK_TEST_CHILD(dib_huge_claims) {
  if (!QkTestSanitizedBuild()) {  // the sanitizers' shadow memory needs the address space
    // Sets the soft and the hard limit to 1 GiB for the rest of the process's life, which is why
    // this body runs in a child.
    rlimit limit{SIZE_T(1) << 30, SIZE_T(1) << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  }
  for (int type : {16, 20, 24, 27, 28, 32, 67, 76}) {
    BITMAPINFOHEADER* dib = reinterpret_cast<BITMAPINFOHEADER*>(1);
    // The exit code names the failing type: 26 to 86 for a bottom-up claim, 116 to 176 for a
    // top-down one. Both ranges fit the 8 bits of an exit status and do not overlap.
    if (QkDibAlloc(&dib, type, 100000, 100000, nullptr, 0, 1, 0) != E_OUTOFMEMORY || dib) return 10 + type;
    if (QkDibAlloc(&dib, type, 100000, -100000, nullptr, 0, 1, 0) != E_OUTOFMEMORY || dib) return 100 + type;
  }
  return 0;
}

TEST(DibAlloc, HugeClaimsAreRefusedBeforeAnyAllocation) { EXPECT_EQ(QkRunChild("dib_huge_claims", {}), 0); }

TEST(DibAlloc, PaletteCountsBeyondTheHeaderBufferAreRefused) {
  std::vector<RGBQUAD> palette(1000);
  // 257 is one past the limit. 0x40000000 entries of 4 bytes make exactly 2^32, which 32-bit
  // arithmetic would take for a table of 0 bytes.
  for (int count : {257, 1000, 0x40000000}) {
    BITMAPINFOHEADER* dib = reinterpret_cast<BITMAPINFOHEADER*>(1);
    EXPECT_EQ(QkDibAlloc(&dib, 24, 4, 4, palette.data(), count, 1, 0), E_INVALIDARG) << count;
    EXPECT_EQ(dib, nullptr);
    // The count is checked even when no palette is passed.
    EXPECT_EQ(QkDibAlloc(&dib, 28, 4, 4, nullptr, count, 1, 0), E_INVALIDARG) << count;
  }
  auto dib = AllocDib(24, 4, 4, palette.data(), 256);
  EXPECT_EQ(dib->biClrUsed, 256u);
  EXPECT_EQ(QkDibAlloc(nullptr, 28, 4, 4, nullptr, 0, 0, 0), E_INVALIDARG);
}

TEST(DibAlloc, BlocksAreLockedMoveableAndZeroFilledOnRequest) {
  auto dib = AllocDib(28, 17, 9, nullptr, 0, 1);
  HGLOBAL block = GlobalHandle(dib.get());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GlobalLock(block), dib.get());  // the handle of the locked pointer is the bitmap's block
  // Undoes the GlobalLock just above; the lock taken by the allocation remains, so dib can still
  // be read.
  GlobalUnlock(block);
  const BYTE* bits = QkDibPackedBits(dib.get());
  EXPECT_EQ(std::vector<BYTE>(bits, bits + dib->biSizeImage), std::vector<BYTE>(dib->biSizeImage, 0));
  EXPECT_EQ(QkDibBitsOrPacked(dib.get(), nullptr), bits);
  BYTE other[4];
  // Pixels passed by the caller take precedence over those packed behind the header.
  EXPECT_EQ(QkDibBitsOrPacked(dib.get(), other), other);
  EXPECT_EQ(QkDibFree(nullptr, 0), S_OK);
  for (int type : {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 64, 68, 76}) {
    auto d = AllocDib(type, 13, 7, nullptr, 0, 0);  // not zero-filled: pixel bytes as allocated
    ASSERT_TRUE(d) << type;
    // Header, table or masks, and image fill the block exactly, for planar and packed types alike.
    EXPECT_EQ(BlockSize(d.get()), SIZE_T(BitsOffset(d.get())) + d->biSizeImage) << type;
  }
}

TEST(DibRows, TopDownAndBottomUpRowsAddressTheSamePicture) {
  auto up = AllocDib(28, 3, 4);
  auto down = AllocDib(28, 3, -4);
  EXPECT_EQ(up->biSizeImage, down->biSizeImage);
  BYTE* upBits = QkDibPackedBits(up.get());
  BYTE* downBits = QkDibPackedBits(down.get());
  EXPECT_EQ(qk::DibRow(up.get(), upBits, 0, 0), upBits + 3 * 12);  // top row last in memory
  EXPECT_EQ(qk::DibRow(up.get(), upBits, 0, 3), upBits);
  EXPECT_EQ(qk::DibRow(down.get(), downBits, 0, 0), downBits);  // top row first
  EXPECT_EQ(qk::DibRow(down.get(), downBits, 0, 3), downBits + 3 * 12);
  // A non-zero third argument replaces the row size computed from the header: with 16 bytes a row,
  // row 2 starts at 32 instead of 24.
  EXPECT_EQ(qk::DibRow(down.get(), downBits, 16, 2), downBits + 32);
}

TEST(DibHeaders, OutsideHeadersAreCheckedAgainstTheirBlock) {
  auto dib = AllocDib(24, 10, 3);
  const SIZE_T size = BlockSize(dib.get());
  EXPECT_EQ(qk::DibCheckPacked(dib.get(), size), S_OK);
  EXPECT_EQ(qk::DibCheckPacked(dib.get(), size - 1), E_INVALIDARG);
  // Works on a copy, so that header fields can be spoiled without changing the block that the
  // deleter frees.
  std::vector<BYTE> copy(reinterpret_cast<BYTE*>(dib.get()), reinterpret_cast<BYTE*>(dib.get()) + size);
  auto* h = reinterpret_cast<BITMAPINFOHEADER*>(copy.data());
  h->biClrUsed = 0x40000000;  // a table far beyond the block
  EXPECT_EQ(qk::DibCheckPacked(h, size), E_INVALIDARG);
  // Each spoiled field is put back before the next one is tried, so that a refusal has a single
  // cause. The negative height may stay, because a top-down image takes the same number of bytes.
  h->biClrUsed = 255;
  h->biHeight = -3;
  EXPECT_EQ(qk::DibCheckPacked(h, size), S_OK);
  h->biWidth = 0x7FFFFFFF;
  EXPECT_EQ(qk::DibCheckPacked(h, size), E_INVALIDARG);
  h->biWidth = 10;
  // One byte less than the 40 of a BITMAPINFOHEADER.
  h->biSize = 39;
  EXPECT_EQ(qk::DibCheckPacked(h, size), E_INVALIDARG);
  h->biSize = 40;
  h->biCompression = QkMakeFourCC('M', 'J', 'P', 'G');
  EXPECT_EQ(qk::DibCheckPacked(h, size), E_INVALIDARG);
  EXPECT_EQ(qk::DibCheckPacked(nullptr, 100), E_INVALIDARG);
}

TEST(DibPalette, EntriesSwapRedAndBlueAndClearTheFourthByte) {
  BYTE entries[8] = {10, 20, 30, 40, 1, 2, 3, 4};
  BYTE out[8] = {};
  QkVideo_PaletteEntryFromRGBA(out, entries, 2);
  EXPECT_EQ(std::vector<BYTE>(out, out + 8), (std::vector<BYTE>{30, 20, 10, 0, 3, 2, 1, 0}));
  // Source and destination are the same array, so one of red and blue must be held while the other
  // is written. Count 1 leaves the second entry as it was.
  QkVideo_PaletteRGBAFromEntry(entries, entries, 1);  // in place
  EXPECT_EQ(std::vector<BYTE>(entries, entries + 8), (std::vector<BYTE>{30, 20, 10, 0, 1, 2, 3, 4}));
  QkVideo_PaletteRGBAFromEntry(out, entries, 0);
  QkVideo_PaletteRGBAFromEntry(out, entries, -3);
  // The entries now begin with 30, 20, 10, so converting even one of them would have turned out[0]
  // into 10.
  EXPECT_EQ(out[0], 30);
}

// Gives the call a window inside a buffer of '#', so that a write outside it shows. The window
// starts at element 1, so buffer[capacity + 1] is the first element behind it; capacity can be 31
// at most.
std::u16string FormatText(DWORD compression, int capacity) {
  WCHAR buffer[32];
  for (WCHAR& c : buffer) c = u'#';
  QkVideo_GetFormatText(compression, buffer + 1, capacity);
  EXPECT_EQ(buffer[0], u'#');  // nothing before the destination
  for (int i = capacity + 1; i < 32; ++i) EXPECT_EQ(buffer[i], u'#') << "written beyond the capacity at " << i - 1;
  // With capacity 0 there is no room even for a terminator, so the buffer must not be read as a
  // string.
  return capacity > 0 ? std::u16string(buffer + 1) : std::u16string();
}

TEST(DibTexts, FormatNamesHonourTheirCapacity) {
  EXPECT_EQ(FormatText(BI_RGB, 20), u"RGB");
  EXPECT_EQ(FormatText(BI_BITFIELDS, 20), u"RGB (bitfields)");
  EXPECT_EQ(FormatText(QK_BI_DEEP, 20), u"RGBA");
  EXPECT_EQ(FormatText(QK_BI_GREYSCALE, 20), u"Grayscale");
  EXPECT_EQ(FormatText(QkMakeFourCC('M', 'J', 'P', 'G'), 20), u"MJPG");
  // Byte 7 is a control character and comes out as a dot.
  EXPECT_EQ(FormatText(QkMakeFourCC('a', 7, 'b', 'c'), 20), u"a.bc");
  // The capacity includes the terminating zero, so 4 leaves three characters.
  EXPECT_EQ(FormatText(BI_BITFIELDS, 4), u"RGB");
  EXPECT_EQ(FormatText(QkMakeFourCC('M', 'J', 'P', 'G'), 3), u"MJ");  // a FourCC too: within the capacity
  EXPECT_EQ(FormatText(QkMakeFourCC('M', 'J', 'P', 'G'), 1), u"");
  FormatText(QkMakeFourCC('M', 'J', 'P', 'G'), 0);
  EXPECT_EQ(QkVideo_GetFormatText(BI_RGB, nullptr, 10), 0);
}

TEST(DibTexts, AttributeTexts) {
  BITMAPINFOHEADER h{};
  h.biWidth = 640;
  h.biHeight = -480;
  h.biBitCount = 32;
  WCHAR buffer[32];
  EXPECT_EQ(QkVideo_GetAttribsText(&h, buffer, 32), 0);
  EXPECT_EQ(std::u16string(buffer), u"640x-480x32");
  // Six elements hold five characters and the terminator; a cut text still returns 0.
  EXPECT_EQ(QkVideo_GetAttribsTextEx(&h, 12345, buffer, 6), 0);
  EXPECT_EQ(std::u16string(buffer), u"640x-");
  EXPECT_EQ(QkVideo_GetAttribsText(&h, nullptr, 32), 0);
  buffer[0] = u'#';
  EXPECT_EQ(QkVideo_GetAttribsText(&h, buffer, 0), 0);
  EXPECT_EQ(buffer[0], u'#');
  QkDib_Initialize();
  QkVideoDSPFull_ForceExternRef();
  QkVideoDSP_ForceExternRef();
}

TEST(YUVLayout, FrameSizesAndPlanes) {
  struct Case {
    const char* fourcc;
    LONG w, h;
    INT32 size;
    // Expected pitches, and offsets from the start of the frame. Each chroma component keeps its
    // own field whatever the storage order: the same plane is at 345600 in I420 and at 432000 in
    // YV12.
    tQKYUVPLANES planes;
  };
  // I420 at 720x480 has 345600 bytes of luma and two planes of 86400, giving offsets 345600 and
  // 432000 and a total of 518400. At 5x5 a chroma plane is 25 / 4 = 6 bytes, not pitch times rows:
  // 25, 31, 37. A negative height negates size and offsets but not pitches.
  const Case cases[] = {
      {"I420", 720, 480, 518400, {720, 345600, 360, 432000, 360}},
      {"IYUV", 720, 480, 518400, {720, 345600, 360, 432000, 360}},
      {"YV12", 720, 480, 518400, {720, 432000, 360, 345600, 360}},
      {"NV12", 1920, 1080, 3110400, {1920, 2073600, 1920, 0, 0}},
      {"P010", 1920, 1080, 6220800, {3840, 4147200, 3840, 0, 0}},
      {"PL10", 1920, 1080, 6220800, {3840, 4147200, 3840, 0, 0}},
      {"P210", 1920, 1080, 8294400, {3840, 4147200, 3840, 0, 0}},
      {"P410", 4, 2, 48, {8, 16, 8, 32, 8}},
      {"v210", 1920, 1080, 5529600, {5120, 0, 0, 0, 0}},
      {"v210", 1280, 720, 3456 * 720, {3456, 0, 0, 0, 0}},
      {"A410", 16, 2, 256, {32, 64, 32, 128, 32}},
      {"I420", 5, 5, 37, {5, 25, 2, 31, 2}},
      {"I420", 1, 1, 1, {1, 0, 0, 0, 0}},
      {"YV16", 6, 2, 24, {6, 18, 3, 12, 3}},
      {"Y41B", 8, 2, 24, {8, 16, 2, 20, 2}},
      {"UYVY", 6, 3, 36, {12, 0, 0, 0, 0}},
      {"YUYV", 6, 3, 36, {12, 0, 0, 0, 0}},
      {"I420", 720, -480, -518400, {720, -345600, 360, -432000, 360}},
      {"MJPG", 720, 480, 0, {0, 0, 0, 0, 0}},
      {"I420", 720, 0, 0, {0, 0, 0, 0, 0}},  // height 0: no division
      // Sizes beyond 64 bits come out as their low 32 bits, without overflowing on the way.
      {"P410", INT32_MIN, INT32_MIN, 0, {0, 0, 0, 0, 0}},
      {"v210", INT32_MAX, INT32_MIN, 0, {1431655808, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fourcc << " " << c.w << "x" << c.h);
    BITMAPINFOHEADER h{};
    h.biCompression = QkMakeFourCC(c.fourcc[0], c.fourcc[1], c.fourcc[2], c.fourcc[3]);
    h.biWidth = c.w;
    h.biHeight = c.h;
    tQKYUVPLANES p;
    // A pattern that no expected value contains, so a field left unwritten shows. MJPG has no
    // known layout, yet its planes must come out as zeros.
    std::memset(&p, 0x55, sizeof p);
    // For v210 at INT32_MAX wide, 44739243 groups of 128 bytes make a row of 5726623104, whose low
    // 32 bits are 1431655808. Times 2^31 rows, the low 32 bits of the size are 0.
    EXPECT_EQ(QkYUVImageBytesAndOffsets(&h, &p), c.size);
    EXPECT_EQ(QkYUVImageBytesAndOffsets(&h, nullptr), c.size);
    EXPECT_EQ(p.pitch0, c.planes.pitch0);
    EXPECT_EQ(p.offset1, c.planes.offset1);
    EXPECT_EQ(p.pitch1, c.planes.pitch1);
    EXPECT_EQ(p.offset2, c.planes.offset2);
    EXPECT_EQ(p.pitch2, c.planes.pitch2);
  }
  EXPECT_EQ(QkYUVImageBytesAndOffsets(nullptr, nullptr), 0);
}

}  // namespace
