// Material identifiers (bytes, text, order), frame-rate and aspect snapping, and the picture and
// music-feature blobs, damaged headers included.
#include <set>

#include "base/qkmemory.h"
#include "formats/riff/qkumid.h"
#include "riff_fixture.h"

using namespace riff_test;

namespace {

// Checks functions that work purely in memory, so plain TESTs do without the file fixture. The
// identifier tests change bytes and type through the object and read the effect back as text and
// by comparison; the approximation tests feed rounded rates and ratios and expect exact fractions
// or the input itself. The blob tests build a header with its data behind it, either in a block
// from a Create function, released with GlobalFreeLocked, or in the caller's own vector, then
// overwrite a length field to see the getters refuse.
TEST(Umid, BytesTextAndOrder) {
  QkUMID a;
  const Bytes head(a.data(), a.data() + 16);
  EXPECT_EQ(head, (Bytes{0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0F, 0x22, 0x13, 0, 0, 0}));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(QkUMID::maxsize(), 64u);
  const std::u16string text = reinterpret_cast<const char16_t*>(a.string());
  // 32 bytes give 64 hex digits, and three dashes part them into groups of 12, 1, 3 and 16 bytes.
  ASSERT_EQ(text.size(), 67u);
  EXPECT_EQ(text[24], u'-');
  EXPECT_EQ(text[27], u'-');
  EXPECT_EQ(text[34], u'-');
  EXPECT_EQ(text.substr(0, 24), u"060a2b340101010501010f22");
  QkUMID b;
  EXPECT_NE(a, b);  // a new material number each time

  // The text follows later changes of the bytes and the type.
  a.data()[31] = 0xAB;
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(a.string())).substr(65), u"ab");
  a.setType(QkUMID::extended);
  // The extended type spells out 64 bytes: 128 digits and the same three dashes.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(a.string())).size(), 131u);

  // Equal bytes of different types differ; the lower type sorts first; copies start equal.
  QkUMID basic(a.data(), QkUMID::basic), extended(a.data(), QkUMID::extended);
  EXPECT_NE(basic, extended);
  EXPECT_TRUE(basic < extended);
  EXPECT_FALSE(extended < basic);
  QkUMID copy(extended);
  EXPECT_EQ(copy, extended);
  EXPECT_FALSE(copy < extended);
  // Assignment has to carry the type as well as the bytes, since equality looks at both; copy was
  // extended until here.
  copy = basic;
  EXPECT_EQ(copy, basic);
}

TEST(Approximation, RatesAndAspects) {
  EXPECT_DOUBLE_EQ(QkVideo_ApproxFrameRateToExact(29.976), 30000.0 / 1001);
  // 29.985 lies about 0.015 from both 29.97 and 30 and stays as it is, while 29.976 above is only
  // 0.006 off and snaps.
  EXPECT_DOUBLE_EQ(QkVideo_ApproxFrameRateToExact(29.985), 29.985);
  EXPECT_EQ(QkVideo_ApproxFrameRateToSmpteType(59.94), 2u);
  EXPECT_EQ(QkVideo_ApproxFrameRateToSmpteType(23.976), 6u);
  EXPECT_EQ(QkVideo_ApproxFrameRateToSmpteType(48), 0u);
  EXPECT_EQ(QkVideo_ApproxFrameRateToSmpteType(100), 0u);
  // 1.0926 snaps to 59/54 (1.09259), but 1.0921 is too far from it and becomes a fraction over
  // 10000: 10000 / 1.0921 rounds to 9157.
  const struct {
    double value;
    bool aspect;
    int n, d;
  } cases[] = {{7.5, false, 15, 2},   {23.98, false, 24000, 1001}, {12.5, false, 25, 2}, {1.0926, true, 59, 54},
               {1.5, true, 3, 2},     {1.0921, true, 10000, 9157}, {2.21, true, 221, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    int n = 0, d = 0;
    if (c.aspect) QkVideo_ApproxPixelAspectToRationals(&n, &d, c.value);
    else QkVideo_ApproxFrameRateToRationals(&n, &d, c.value);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(d, c.d);
  }
  // Both outputs are optional; the call only has to return.
  QkVideo_ApproxFrameRateToRationals(nullptr, nullptr, 29.97);
  EXPECT_DOUBLE_EQ(QkVideo_ApproxPixelAspectToExact(1.2121), 40.0 / 33);
  EXPECT_DOUBLE_EQ(QkVideo_ApproxPixelAspectToExact(1.25), 1.25);
}

TEST(Blobs, PictureAndMusicFeature) {
  const BYTE data[5] = {1, 2, 3, 4, 5};
  QkPictureBlob* p = QkPicture_CreateMeta(3, u"image/png", nullptr, 5, data);
  ASSERT_NE(p, nullptr);
  // A 24-byte header, "image/png" with its terminator in 2-byte characters (20) and the picture
  // (5). The null description takes no room.
  EXPECT_EQ(QkPicture_GetPictureTotalSize(p), 24u + 20 + 5);
  EXPECT_EQ(QkPicture_GetStructVersion(p), 2u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(QkPicture_GetMimeType(p))), u"image/png");
  EXPECT_EQ(QkPicture_GetDescriptionByteCount(p), 0u);
  EXPECT_EQ(QkPicture_GetDescription(p), nullptr);
  EXPECT_EQ(QkPicture_GetPictureData(p), reinterpret_cast<const BYTE*>(p) + 24 + 20);
  EXPECT_EQ(QkPicture_GetPictureType(p), 3u);
  EXPECT_EQ(QkPicture_GetMetaSizeNeeded(u"image/png", nullptr, 5), 49u);

  // A caller's block of too little room is refused.
  std::vector<BYTE> block(48);
  auto* q = reinterpret_cast<QkPictureBlob*>(block.data());
  EXPECT_EQ(QkPicture_SetMeta(q, 48, 3, u"image/png", nullptr, 5, data), QK_E_BUFFERTOOSMALL);
  // A size of 0 counts as a bad argument, not as a block that is too small.
  EXPECT_EQ(QkPicture_SetMeta(q, 0, 3, u"image/png", nullptr, 5, data), E_INVALIDARG);

  // A damaged header hands out no pointer past its block.
  p->descriptionBytes = 0x7FFFFFF0;
  EXPECT_EQ(QkPicture_GetDescription(p), nullptr);
  EXPECT_EQ(QkPicture_GetPictureData(p), nullptr);
  // The mime type is refused too, although its own length was not touched.
  EXPECT_EQ(QkPicture_GetMimeType(p), nullptr);
  qk::GlobalFreeLocked(p);
  EXPECT_EQ(QkPicture_GetPictureType(nullptr), 255u);
  EXPECT_EQ(QkPicture_GetMimeType(nullptr), nullptr);

  QkQmfmfBlob* m = QkQmfmf_CreateMeta(0, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(QkQmfmf_GetTotalSize(m), 16u);
  EXPECT_EQ(QkQmfmf_GetQmfmfVersion(m), 0x00010041u);
  EXPECT_EQ(QkQmfmf_GetData(m), nullptr);
  void* bytes = nullptr;
  DWORD size = 0;
  EXPECT_EQ(QkQmfmf_GetSerializableData(m, &bytes, &size), S_OK);
  // The serializable bytes are the blob itself, not a copy, so they last only as long as m does.
  EXPECT_EQ(bytes, m);
  EXPECT_EQ(size, 16u);
  qk::GlobalFreeLocked(m);
  std::vector<BYTE> room(QkQmfmf_GetMetaSizeNeeded(5));
  auto* r = reinterpret_cast<QkQmfmfBlob*>(room.data());
  ASSERT_EQ(QkQmfmf_SetMeta(r, 5, data), S_OK);
  EXPECT_EQ(QkQmfmf_GetDataSize(r), 5u);
  EXPECT_EQ(Bytes(QkQmfmf_GetData(r), QkQmfmf_GetData(r) + 5), Bytes(data, data + 5));
  // Null data goes with a count of 0 only, as in the create call above.
  EXPECT_EQ(QkQmfmf_SetMeta(r, 5, nullptr), E_INVALIDARG);
  r->dataSize = 0xFFFFFFFF;  // damaged: no data pointer
  EXPECT_EQ(QkQmfmf_GetData(r), nullptr);
  // Adding the 16-byte header would wrap to 8 in 32 bits; the result stays at the maximum instead.
  EXPECT_EQ(QkQmfmf_GetMetaSizeNeeded(0xFFFFFFF8u), 0xFFFFFFFFu);
}

}  // namespace
