// Bit readers and writers: bit order, unaligned bytes, runs across the 64 KiB buffer, the end of a
// source, wrapping block writers and failing streams.
#include <random>

#include "codec_support.h"
#include "image/codecs/qkbitio.h"

namespace qkcodec_test {
namespace {

using qk::still::BitBufferReader;
using qk::still::BitBufferWriter;
using qk::still::BitStreamReader;
using qk::still::BitStreamWriter;

// The `count` bits at bit position `pos` of `bytes`, most significant first.
uint32_t BitsAt(const Bytes& bytes, uint64_t pos, unsigned count) {
  uint32_t v = 0;
  for (unsigned i = 0; i < count; ++i, ++pos) v = (v << 1) | ((bytes[pos / 8] >> (7 - pos % 8)) & 1);
  return v;
}

TEST(BitReader, ReadsMostSignificantBitFirst) {
  const Bytes abcd = {0xAB, 0xCD};
  BitBufferReader r(abcd.data(), abcd.size());
  uint32_t v = 0;
  r.ReadBits(&v, 10);
  EXPECT_EQ(v, 0x2AFu);
  v = 0;
  r.ReadBits(&v, 6);
  EXPECT_EQ(v, 0x0Du);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(r.Position(), 16u);

  // A byte read off a byte boundary straddles two bytes.
  const Bytes f = {0x0F, 0xF0};
  BitBufferReader r2(f.data(), f.size());
  r2.SkipBits(4);
  EXPECT_EQ(r2.ReadByte(), 0xFF);
  EXPECT_EQ(r2.BitsLeft(), 4u);

  // ReadBits ORs into the caller's value.
  BitBufferReader r3(f.data(), f.size());
  uint32_t w = 0x100;
  r3.ReadBits(&w, 8);
  EXPECT_EQ(w, 0x10Fu);
}

TEST(BitReader, FieldsAndBytesRunAcrossRefills) {
  // More than one 64 KiB buffer, read in fields of every width and in byte runs on and off byte
  // boundaries; each value must equal the bits at its position.
  std::mt19937 rng(7);
  Bytes data(150000);
  for (auto& b : data) b = uint8_t(rng());
  BitBufferReader r(data.data(), data.size());
  uint64_t pos = 0;
  unsigned step = 0;
  while (pos + 8 * 40 < uint64_t(data.size()) * 8) {
    const unsigned width = 1 + step % 32;
    if (step % 7 == 3) {
      uint8_t run[37];
      const size_t n = 1 + step % 37;
      r.ReadBytes(run, n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(run[i], BitsAt(data, pos + 8 * i, 8)) << "run at bit " << pos;
      pos += 8 * n;
    } else if (step % 11 == 5) {
      r.AlignToByte();
      pos = (pos + 7) / 8 * 8;
    } else {
      uint32_t v = 0;
      r.ReadBits(&v, width);
      ASSERT_EQ(v, BitsAt(data, pos, width)) << "field of " << width << " at bit " << pos;
      pos += width;
    }
    ASSERT_EQ(r.Position(), pos);
    ++step;
  }
}

TEST(BitReader, YieldsZerosPastTheEndOfAStream) {
  IStream* s = StreamOf({0xFF, 0xFF, 0xFF});
  {
    BitStreamReader r(s);
    uint32_t v = 0;
    r.ReadBits(&v, 20);
    EXPECT_EQ(v, 0xFFFFFu);
    EXPECT_FALSE(r.Exhausted());
    uint8_t rest[6] = {1, 1, 1, 1, 1, 1};
    r.ReadBytes(rest, 6);  // 4 bits of data, then nothing
    EXPECT_EQ(rest[0], 0xF0);
    for (int i = 1; i < 6; ++i) EXPECT_EQ(rest[i], 0) << i;
    EXPECT_TRUE(r.Exhausted());
    r.AlignToByte();
    uint8_t more[70000];
    std::memset(more, 0xAA, sizeof more);
    r.ReadBytes(more, sizeof more);
    for (uint8_t b : more) ASSERT_EQ(b, 0);
  }
  EXPECT_EQ(s->Release(), 0u);  // the reader let its reference go
}

TEST(BitWriter, PacksBitsAndUnalignedBytes) {
  uint8_t block[4] = {};
  {
    BitBufferWriter w(block, sizeof block);
    w.WriteBit(true);
    w.WriteByte(0xFF);
    EXPECT_EQ(w.BitsWritten(), 9u);
    w.FlushBits();
    EXPECT_EQ(w.BitsWritten(), 16u);
  }
  EXPECT_EQ(block[0], 0xFF);
  EXPECT_EQ(block[1], 0x80);

  // A block writer given more than its block starts again at the first byte.
  uint8_t four[4] = {};
  {
    BitBufferWriter w(four, sizeof four);
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    w.WriteBytes(six, 6);
  }
  EXPECT_EQ(Bytes(four, four + 4), (Bytes{5, 6, 3, 4}));
}

TEST(BitWriter, StreamWriterEmitsEveryBitInOrder) {
  // Three bits, then a byte run longer than the 8 KiB buffer off the byte boundary, then a run on
  // it: the stream holds the same bits as a bit-by-bit model.
  std::mt19937 rng(3);
  Bytes run1(20000), run2(9000);
  for (auto& b : run1) b = uint8_t(rng());
  for (auto& b : run2) b = uint8_t(rng());
  std::vector<bool> model = {true, false, true};
  for (uint8_t b : run1)
    for (int i = 7; i >= 0; --i) model.push_back((b >> i) & 1);
  for (int i = 0; i < 5; ++i) model.push_back(false);  // to the byte boundary
  for (uint8_t b : run2)
    for (int i = 7; i >= 0; --i) model.push_back((b >> i) & 1);
  model.push_back(true);  // a last partial byte

  IStream* s = StreamOf();
  {
    BitStreamWriter w(s);
    w.WriteBit(true);
    w.WriteBit(false);
    w.WriteBit(true);
    w.WriteBytes(run1.data(), run1.size());
    w.FlushBits();
    w.WriteBytes(run2.data(), run2.size());
    w.WriteBit(true);
    EXPECT_EQ(w.BitsWritten(), model.size());
    EXPECT_EQ(w.Close(), S_OK);
  }
  const Bytes got = StreamBytes(s);
  ASSERT_EQ(got.size(), (model.size() + 7) / 8);
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(BitsAt(got, i, 1), uint32_t(model[i])) << "bit " << i;
  EXPECT_EQ(s->Release(), 0u);
}

TEST(BitWriter, StreamWriterReportsAFailedWrite) {
  TempDir dir;
  const std::string path = dir / "ro.bin";
  WriteFileBytes(path, {1, 2, 3});
  std::u16string wpath(path.begin(), path.end());
  IStream* readOnly = nullptr;
  ASSERT_EQ(SHCreateStreamOnFileW(wpath.c_str(), STGM_READ, &readOnly), S_OK);
  BitStreamWriter w(readOnly);
  w.WriteByte(0x42);
  EXPECT_TRUE(FAILED(w.Close()));
  EXPECT_TRUE(FAILED(w.Status()));
  readOnly->Release();
}

}  // namespace
}  // namespace qkcodec_test
