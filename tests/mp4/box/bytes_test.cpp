// The byte, text, GUID and hex helpers: language codes, integers, byte-order-mark decoding,
// bounded zero-terminated reads, GUID text, the hex dump, the descriptor length codec and the
// stream copy that reports a short source.
#include "mp4/box/mp4bytes.h"
#include "mp4/box/mp4common.h"
#include "mp4box_fixture.h"

using namespace mp4box_test;

namespace {

// Value-initialised, so its bytes are zero. The GUID tests compare against it to show that a
// failed parse or a short read clears the target.
const GUID kNullGuid{};

std::u16string Dump(const Bytes& bytes, uint32_t indent) {
  std::basic_ostringstream<char16_t> out;
  HexDumpBytes(out, bytes, indent);
  return out.str();
}

}  // namespace

TEST(Mp4Bytes, LanguageCodes) {
  // Each letter gives five bits, its code less 0x60, with the first letter highest: e, n, g are 5,
  // 14, 7, and 0x1400 + 0x1C0 + 7 is 0x15C7.
  EXPECT_EQ(fileutil::packLanguageCode(u"eng"), 0x15C7);
  EXPECT_EQ(fileutil::packLanguageCode(u"und"), 0x55C4);
  // An absent letter counts as zero and still has 0x60 taken off: -96 * 1024 - 96 * 32 - 96 is
  // -101472, which is 29600 modulo 65536. The result is therefore not 0 for an empty text.
  EXPECT_EQ(fileutil::packLanguageCode(u""), uint16_t(29600));  // no letters: nothing read past the end
  EXPECT_EQ(UnpackLanguageCode(0x15C7), u"eng");
  EXPECT_EQ(UnpackLanguageCode(0x95C7), u"eng");  // bit 15 ignored
  std::stringstream bytes;
  WritePackedLanguageCode(bytes, u"eng");
  EXPECT_EQ(bytes.str(), std::string("\x15\xC7", 2));
  EXPECT_EQ(ReadPackedLanguageCode(bytes), u"eng");
  std::basic_ostringstream<char16_t> text;
  WriteLanguageCodeText(text, 0x55C4);
  EXPECT_EQ(text.str(), u"und");
}

TEST(Mp4Bytes, IntegersAndTheirEnd) {
  std::stringstream s(std::string("\x12\x34\x56\x78\x9A\xBC", 6));
  EXPECT_EQ(ReadUInt16BigEndian(s), 0x1234);
  EXPECT_EQ(ReadUInt32LittleEndian(s), 0xBC9A7856u);
  // The value alone cannot tell the end of the stream from a stored 0xFFFFFFFF, so a caller who
  // must know has to look at the stream's state.
  EXPECT_EQ(ReadUInt32BigEndian(s), 0xFFFFFFFFu);  // past the end: what get() gives, masked
  uint8_t mem[4];
  PutUInt32BigEndian(0x01020304, mem);
  EXPECT_EQ(mem[0], 1);
  EXPECT_EQ(mem[3], 4);
  PutUInt16BigEndian(0xABCD, mem);
  EXPECT_EQ(GetUInt16BigEndian(mem), 0xABCD);
  std::ostringstream out;
  // The argument's type picks the width, hence the casts: a bare literal would be an int. The
  // 48-bit form has a name of its own because there is no such integer type. Each call returns the
  // bytes written.
  EXPECT_EQ(WriteBigEndian(out, uint16_t(0x0102)), 2u);
  EXPECT_EQ(WriteBigEndian(out, uint32_t(0x03040506)), 4u);
  EXPECT_EQ(WriteBigEndian48(out, 0x0708090A0B0Cull), 6u);
  EXPECT_EQ(WriteBigEndian(out, uint64_t(0x0D0E0F1011121314ull)), 8u);
  EXPECT_EQ(WriteBigEndian(out, std::vector<uint32_t>{0x15161718, 0x191A1B1C}), 8u);
  std::string want;
  // The values above were chosen so that the output counts up from 1: 2 + 4 + 6 + 8 + 8 bytes make
  // 28, which is 0x1C. A swapped or missing byte breaks the run.
  for (int i = 1; i <= 0x1C; ++i) want += char(i);
  EXPECT_EQ(out.str(), want);
  std::ostringstream wide;
  // Bit 120 is the lowest bit of the top byte, so the two ends of the 16 bytes are checked at
  // once. The expected string needs its explicit length because of the zeros inside it.
  EXPECT_EQ(WriteBigEndian(wide, (unsigned __int128)(1) << 120 | 0xFF), 16u);
  EXPECT_EQ(wide.str(), std::string("\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF", 16));
}

// Byte-order marks, single bytes, code pages, trailing NULs.
TEST(Mp4Bytes, DecodingTextWithAndWithoutMark) {
  // A mark outranks the code page: the first rows pass 65001, which is UTF-8, and are still
  // decoded as UTF-16. A lone E9 is not valid UTF-8, yet it comes back as U+00E9.
  struct {
    const char* bytes;
    uint32_t codePage;
    std::u16string text;
  } cases[] = {{"FE FF 00 41 00 00", 65001, u"A"},
               {"FF FE 41 00", 65001, u"A"},
               {"FF FE 41 00 42", 65001, u"A"},  // odd last byte ignored
               {"41 42", 65001, u"AB"},
               {"E9", 65001, u"\u00E9"},         // one byte: its value
               {"FE FF", 65001, u""},
               {"", 65001, u""},
               {"43 61 66 C3 A9 00 00", 65001, u"Caf\u00E9"},
               {"43 61 66 E9", 28591, u"Caf\u00E9"},
               {"8E 41", 2, u"\u00E9A"}};        // Macintosh: 0x8E is e acute
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Starting from a non-empty text proves that the rows with an empty result really clear the
    // output.
    std::u16string text = u"stale";
    DecodeBytesWithBom(text, Hex(c.bytes), c.codePage);
    EXPECT_EQ(text, c.text);
  }
  std::u16string text;
  DecodeUtf8OrBom(text, Hex("E2 82 AC"));
  EXPECT_EQ(text, u"\u20AC");
  ReadUtf16BigEndian(text, Hex("00 41 00"));
  EXPECT_EQ(text, u"A");
  std::vector<char> bytes;
  fileutil::WideCharToMultiByte(u"\u20AC", bytes, 65001);
  EXPECT_EQ(bytes, Hex("E2 82 AC"));
  // A caller who reuses a vector must clear it first, or the three bytes of the previous text stay
  // in it.
  fileutil::WideCharToMultiByte(u"", bytes, 65001);  // an empty text leaves the vector
  EXPECT_EQ(bytes.size(), 3u);
  fileutil::MultiByteToWideChar(text, nullptr, 5, 65001);
  EXPECT_EQ(text, u"");
  std::ostringstream out;
  // The counts are bytes, not characters, and neither a mark nor a terminator is written: the two
  // calls leave just the six bytes compared below.
  EXPECT_EQ(WriteUtf16BigEndian(out, u"A\u20AC"), 4u);
  EXPECT_EQ(WriteUtf16LittleEndian(out, u"A"), 2u);
  const std::string written = out.str();
  EXPECT_EQ(Bytes(written.begin(), written.end()), Hex("00 41 20 AC 41 00"));
}

// Zero-terminated reads stop at the terminator, at the limit (a limit from the data allocates
// nothing ahead) or at the end of the stream.
TEST(Mp4Bytes, ZeroTerminatedReadsAreBounded) {
  // The limit counts bytes, or two-byte units when units is set: a limit of 2 units takes 4 bytes.
  // In unit mode the zero high byte of 41 00 does not end the text; a whole zero unit does. The
  // terminator is part of what is taken.
  struct {
    const char* input;
    uint32_t limit;
    bool units;
    const char* taken;
    const char* next;  // what the stream gives afterwards
  } cases[] = {{"41 42 43 44 45", 4, false, "41 42 43 44", "45"},
               {"41 00 42", 4, false, "41 00", "42"},
               {"41 42", 0xFFFFFFFF, false, "41 42", ""},
               {"41 42", 0, false, "", "41"},
               {"41 00 00 00 42 00", 10, true, "41 00 00 00", "42"},
               {"41 00 42 00 43 00", 2, true, "41 00 42 00", "43"},
               {"41 00 42", 0xFFFFFFFF, true, "41 00", ""}};  // a half unit at the end is consumed
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Bytes input = Hex(c.input);
    std::istringstream in(std::string(input.begin(), input.end()));
    Bytes got;
    uint32_t n = c.units ? ReadZeroTerminatedUnits(got, c.limit, in) : ReadNulTerminatedBytes(got, c.limit, in);
    EXPECT_EQ(got, Hex(c.taken));
    EXPECT_EQ(n, got.size());
    // With a limit of 0xFFFFFFFF, reserving room up front would show here as a huge capacity.
    EXPECT_LE(got.capacity(), 64u);
    const Bytes next = Hex(c.next);
    if (next.empty()) EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    else EXPECT_EQ(in.get(), uint8_t(next[0]));
  }
}

TEST(Mp4Bytes, GuidText) {
  const GUID guid = {0x0000ABCD, 0x12, 0xF00D, {0xAC, 0x94, 0, 1, 2, 3, 4, 5}};
  std::basic_ostringstream<char16_t> out;
  WriteGuidText(out, guid);
  EXPECT_EQ(out.str(), u"{0000abcd-0012-f00d-ac94-000102030405}");
  GUID back{};
  ParseGuidText(back, out.str());
  // A GUID is 4 + 2 + 2 + 8 bytes with no padding, so comparing raw memory is exact.
  EXPECT_EQ(memcmp(&back, &guid, sizeof guid), 0);
  ParseGuidText(back, u"0000ABCD0012F00DAC94000102030405");  // braces and dashes are optional
  EXPECT_EQ(memcmp(&back, &guid, sizeof guid), 0);
  // In turn: far too short, one byte short, a letter that is no hex digit, U+0130, whose low byte
  // is the code of '0' and would pass if the character were cut to a byte, and nothing.
  for (const char16_t* bad : {u"{12-34}", u"{0000abcd-0012-f00d-ac94-0001020304}", u"{0000abcg-0012-f00d-ac94-000102030405}",
                              u"{\u0130000abcd-0012-f00d-ac94-000102030405}", u""}) {
    back = GUID{1, 2, 3, {4}};
    ParseGuidText(back, bad);
    EXPECT_EQ(memcmp(&back, &kNullGuid, sizeof back), 0);
  }
  EXPECT_EQ(ParseHexByte(u'7', u'F'), 0x7Fu);
  // One bad digit spoils the pair. The error value lies outside 0 to 255, so it cannot be mistaken
  // for a byte. U+0141 has the low byte of 'A' and must still be refused.
  EXPECT_EQ(ParseHexByte(u'G', u'0'), 0xFFFFFFFFu);
  EXPECT_EQ(ParseHexByte(u'\u0141', u'0'), 0xFFFFFFFFu);
  std::stringstream wire;
  WriteGuidBigEndian(wire, guid);
  GUID read{};
  EXPECT_EQ(ReadGuidBigEndian(wire, read), 16u);
  EXPECT_EQ(memcmp(&read, &guid, sizeof guid), 0);
  // The first read used up the 16 bytes. This one finds none, returns 0 and has to wipe the GUID
  // that read still holds.
  EXPECT_EQ(ReadGuidBigEndian(wire, read), 0u);
  EXPECT_EQ(memcmp(&read, &kNullGuid, sizeof read), 0);
}

TEST(Mp4Bytes, HexDumpAndDigitTable) {
  // The underline matches the row layout: 6 characters of offset and 16 * 3 of hex make 54, then a
  // space and 16 text cells make 17.
  const std::u16string head = u"\r\n        0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f | 0123456789abcdef\r\n" u" " +
                              std::u16string(54, u'_') + u"|" + std::u16string(17, u'_') + u"\r\n";
  EXPECT_EQ(Dump({}, 0), head);
  // Short rows are padded to keep the bar in its column: 12 absent bytes give 12 * 3 = 36 spaces
  // on the left and 12 on the right. The bytes 00 and 0a show as dots.
  EXPECT_EQ(Dump(Hex("41 00 7a 0a"), 0),
            head + u" 0000: 41 00 7a 0a " + std::u16string(36, u' ') + u"| A.z." + std::u16string(12, u' ') + u"\r\n");
  Bytes seventeen(17, 'Q');
  std::u16string two = Dump(seventeen, 2);
  EXPECT_NE(two.find(u"   0010: 51 " + std::u16string(45, u' ') + u"| Q" + std::u16string(15, u' ') + u"\r\n"),
            std::u16string::npos);
  EXPECT_EQ(two.substr(2, 3), u"   ");

  std::ostringstream table;
  PrintHexDigitTable(table);
  std::istringstream parse(table.str());
  std::string token;
  int index = 0;
  while (parse >> token) {
    if (token.back() == ',') token.pop_back();
    // An ASSERT, because the next line indexes the table and must not run with 256 or more.
    ASSERT_LT(index, 256);
    EXPECT_EQ(std::stoi(token), HexDigitValues[index]) << index;
    ++index;
  }
  EXPECT_EQ(index, 256);
  const std::string printed = table.str();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 15);
}

TEST(Mp4Bytes, DescriptorLengthCodec) {
  // Each byte carries seven bits, and a set top bit says that another follows: 81 48 is 1 * 128 +
  // 72 = 200, and leading 80 bytes add nothing. 05 ends the number, so FF stays unread. A stream
  // that ends too early returns what was gathered so far.
  struct {
    const char* bytes;
    uint64_t value;
    uint32_t taken;
  } reads[] = {{"81 00", 128, 2}, {"80 80 81 48", 200, 4}, {"05 FF", 5, 1}, {"80 80", 0, 2}, {"", 0, 0}};
  for (const auto& c : reads) {
    SCOPED_TRACE(c.bytes);
    const Bytes b = Hex(c.bytes);
    std::istringstream in(std::string(b.begin(), b.end()));
    uint64_t value = 0;
    EXPECT_EQ(ReadDescriptorSize(value, in), c.taken);
    EXPECT_EQ(value, c.value);
    std::istringstream again(std::string(b.begin(), b.end()));
    uint32_t narrow = 0;
    EXPECT_EQ(ReadExpandableLength(narrow, again), c.taken);
    EXPECT_EQ(narrow, uint32_t(c.value));
  }
  Bytes encoded;
  // 200 would fit in two bytes, 81 48, but it is padded with 80 to four.
  EXPECT_EQ(EncodeDescriptorSize(encoded, 200), 4u);
  EXPECT_EQ(encoded, Hex("80 80 81 48"));
  // Bit 28 is lost and 1 remains, without an error, so lengths must stay below 0x10000000. The old
  // content of the vector is replaced, not added to.
  ExpandableLengthSize(encoded, 0x10000001);  // only the low 28 bits fit
  EXPECT_EQ(encoded, Hex("80 80 80 01"));
  std::ostringstream out;
  EXPECT_EQ(WriteExpandableLength(out, 200), 4u);
  EXPECT_EQ(out.str(), std::string("\x80\x80\x81\x48"));
}

// A copy from a source that runs short stops there and says how much it copied.
TEST(Mp4Bytes, CopyStreamBytesReportsAShortSource) {
  std::string source(10000, 'x');
  // A different last byte shows that the copy reaches the true end of the source.
  source[9999] = 'y';
  std::istringstream in(source);
  std::ostringstream out;
  EXPECT_EQ(CopyStreamBytes(out, in, 0), 0u);
  EXPECT_EQ(CopyStreamBytes(out, in, 9000), 9000u);
  EXPECT_EQ(CopyStreamBytes(out, in, 5000), 1000u);
  EXPECT_EQ(out.str(), source);
  Bytes four(4);
  std::istringstream tail("ab");
  // The vector's size is the amount asked for; the return value tells how much of it was filled.
  EXPECT_EQ(ReadIntoByteVector(four, tail), 2u);
  char c = 0;
  EXPECT_EQ(ReadOneByte(c, tail), 0u);
}

TEST(Mp4Bytes, NamesAndOrders) {
  const char16_t* song = u"song.m4a";
  // The result points into the caller's text, so it lives no longer than that text. Without an
  // extension, or for null, it is an empty string and never null in the cases below.
  EXPECT_EQ(FindFileExtension(song), song + 5);
  EXPECT_EQ(std::u16string(FindFileExtension(u"a.b.mp4")), u"mp4");
  EXPECT_EQ(std::u16string(FindFileExtension(u"noext")), u"");
  EXPECT_EQ(std::u16string(FindFileExtension(u"end.")), u"");
  EXPECT_EQ(std::u16string(FindFileExtension(nullptr)), u"");
  WStringLessNoCase nocase;
  WStringLess exact;
  // Neither text sorts before the other, which is what makes them the same key in an ordered
  // container.
  EXPECT_FALSE(nocase(u"IMAGE/JPEG", u"image/jpeg"));
  EXPECT_FALSE(nocase(u"image/jpeg", u"IMAGE/JPEG"));
  EXPECT_TRUE(exact(u"IMAGE/JPEG", u"image/jpeg"));
  EXPECT_TRUE(nocase(u"abc", u"ABCD"));
  EXPECT_TRUE(nocase(u"\u00E9", u"\u00E9a"));
  std::basic_ostringstream<char16_t> lines;
  WriteTextLines(lines, {u"one", u"two"});
  EXPECT_EQ(lines.str(), u"one\r\ntwo\r\n");
  SyncSafeValue s = 200;
  // Seven bits go into each byte: 200 is 1 * 128 + 72, stored as 01 48. Four full bytes of 7F give
  // 28 set bits.
  EXPECT_EQ(s.raw(), 0x00000148u);
  EXPECT_EQ(uint32_t(s), 200u);
  s.setRaw(0x7F7F7F7F);
  EXPECT_EQ(s.value(), 0x0FFFFFFFu);
  s = 0xFFFFFFFF;  // only 28 bits fit
  EXPECT_EQ(s.value(), 0x0FFFFFFFu);
}
