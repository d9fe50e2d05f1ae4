// The ID3v2 codec: encodings, tag and frame reading with its bounds, layout and writing, the
// factories, genre names; and tags written by python3-mutagen read back, and ours read by it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "mp4/box/boxclasses.h"
#include "mp4/box/boxreader.h"
#include "mp4/box/boxrewrite.h"
#include "mp4/box/boxwriter.h"
#include "mp4/id3/id3print.h"
#include "mp4/id3/id3tag.h"

using namespace id3meta;
using fileutil::operator""_fcc;

namespace {

using Bytes = std::string;

// Holds the library started for the length of a test. Declared first in a test, it is destroyed
// last, so the tags and frames made after it are gone before Mpeg4MetaShutDown runs, also when an
// ASSERT returns early.
struct Started {
  Started() { Mpeg4MetaStartUp(); }
  ~Started() { Mpeg4MetaShutDown(); }
};

// Most significant byte first: 0x00000148 gives 00 00 01 48.
Bytes Be32(uint32_t v) { return Bytes{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// Ten header bytes (a four-character id, the body size, two zero flag bytes) and then the body;
// the size leaves the header out. It is written as a plain number, which equals the 7-bit form of
// version 2.4 only for bodies under 128 bytes, so version 4 tests must keep their bodies that
// short.
Bytes Frame3(const char* id, const Bytes& body) { return id + Be32(uint32_t(body.size())) + Bytes(2, 0) + body; }
// The declared size is a parameter of its own, not taken from the frames, so that a case can
// declare more or less than it stores. Revision and flags are zero here; tests that need others
// patch bytes 4 and 5 afterwards.
Bytes TagBytes(uint8_t major, const Bytes& frames, uint32_t declared) {
  return Bytes("ID3") + char(major) + Bytes(2, 0) + Be32(EncodeSyncSafe(declared)) + frames;
}

// Reads a tag from `bytes` with n = bytes.size(); *consumed: how far the stream moved.
std::unique_ptr<Header> Read(const Bytes& bytes, uint64_t* consumed = nullptr, uint32_t n = UINT32_MAX) {
  // UINT32_MAX stands for "as many as there are bytes". A smaller n leaves a tail that the read
  // must not touch, a larger one promises bytes the stream does not have.
  std::istringstream in(bytes);
  std::unique_ptr<Header> tag(ReadId3v2Tag(in, n == UINT32_MAX ? uint32_t(bytes.size()) : n));
  // A read that met the end of the stream leaves it failed, and tellg() would then give -1 in
  // place of the position.
  in.clear();
  if (consumed) *consumed = uint64_t(std::streamoff(in.tellg()));
  return tag;
}

// Lays the tag out and then writes it, the order every test follows, as the layout sets the frame
// sizes. The count returned by the writer, the total size the tag reports and the bytes that came
// out must all agree.
Bytes Write(Header* tag) {
  LayoutId3v2Tag(tag, 0);
  std::ostringstream out;
  const uint64_t n = WriteId3v2Tag(tag, out);
  EXPECT_EQ(n, out.str().size());
  EXPECT_EQ(Id3v2TagTotalSize(tag), out.str().size());
  return out.str();
}

// Gives null for a missing tag, an index past the last frame or a frame of another class, so one
// ASSERT_TRUE covers all three. The pointer is borrowed from the tag and must not outlive it.
template <class F>
F* As(Header* tag, size_t i) {
  return tag && i < tag->frames().size() ? dynamic_cast<F*>(tag->frames()[i]) : nullptr;
}

// Returns what pclose reports, so 0 means the command ran and exited with 0; -1 also stands for a
// pipe that could not be opened. Only standard output is collected.
int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buffer[4096];
  size_t n;
  // The pipe is drained even when the caller wants no output, so the command cannot block on a
  // full pipe or fail by writing to a closed one.
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
    if (output) output->append(buffer, n);
  return pclose(p);
}

// A missing interpreter and a missing module both give a non-zero status, so either one skips the
// tests that need mutagen.
bool HaveMutagen() { return Shell("/usr/bin/python3 -c 'import mutagen' >/dev/null 2>&1") == 0; }

}  // namespace

TEST(Id3Encodings, SizesWritesAndReads) {
  // Sizes include the terminator and, for encoding 1, the two-byte mark: "abc" takes 3 + 1 in
  // encoding 0, 2 + 6 + 2 in encoding 1, 6 + 2 in encoding 2 and 3 + 1 in encoding 3. The single
  // U+00E9 takes two bytes in encoding 3, hence 3 with its terminator.
  struct Case {
    uint8_t encoding;
    uint32_t abc, eAcute;
  } sizes[] = {{0, 4, 2}, {1, 10, 6}, {2, 8, 4}, {3, 4, 3}};
  for (const Case& c : sizes) {
    EXPECT_EQ(GetCharEncoding(c.encoding)->size(u"abc"), c.abc) << int(c.encoding);
    EXPECT_EQ(GetCharEncoding(c.encoding)->size(u"\u00e9"), c.eAcute) << int(c.encoding);
    for (const std::u16string text : {u"abc", u"\u00e9", u"\U0001F600x"}) {  // write gives size bytes
      // Encoding 0 has one byte per character and cannot hold the surrogate pair of U+1F600. The
      // test on the first unit drops that text alone: "abc" and U+00E9 both start at or below
      // 0xFF.
      if (c.encoding == 0 && text.size() > 1 && text[0] > 0xFF) continue;
      std::ostringstream out;
      const uint64_t n = GetCharEncoding(c.encoding)->write(out, text);
      EXPECT_EQ(n, out.str().size());
      EXPECT_EQ(out.str().size(), GetCharEncoding(c.encoding)->size(text));
    }
  }
  std::ostringstream one, two;
  GetCharEncoding(1)->write(one, u"abc");
  GetCharEncoding(2)->write(two, u"abc");
  // The length is given because the bytes hold NULs, at which a string built from the bare literal
  // would end. Encoding 1 writes its mark and the text big-endian; encoding 2 writes the same
  // units without a mark.
  EXPECT_EQ(one.str(), Bytes("\xFE\xFF\0a\0b\0c\0\0", 10));
  EXPECT_EQ(two.str(), Bytes("\0a\0b\0c\0\0", 8));

  // `count` is the number of bytes the read may take and `result` the number it took, terminator
  // and mark included. "ab", NUL, "c" with a count of 4 gives 3: the read stops after the
  // terminator and leaves the "c".
  struct ReadCase {
    uint8_t encoding;
    Bytes bytes;
    uint32_t count;
    std::u16string text;
    uint32_t result;
  } reads[] = {
      {1, Bytes("\xFF\xFE" "a\0\0\0", 6), 6, u"a", 6},
      {1, Bytes("\xFE\xFF\0a\0\0", 6), 6, u"a", 6},
      {1, Bytes("a\0b\0\0\0", 6), 6, u"ab", 6},  // no mark: little-endian
      {0, Bytes("ab\0c", 4), 4, u"ab", 3},
      {0, Bytes("ab", 2), 0, u"", 0},
      {1, Bytes("ab", 2), 1, u"", 0},
      {3, Bytes("\xC3\xA9\0", 3), 3, u"\u00e9", 3},
      {0, Bytes("\xE9", 1), 1, u"\u00e9", 1},
      {2, Bytes("\0a\0b", 4), 3, u"a", 2},  // the count's odd byte is not taken
  };
  for (const ReadCase& c : reads) {
    std::istringstream in(c.bytes);
    // Starts non-empty to show that the read replaces the text even when it takes no bytes, as
    // with a count of 0, or of 1 in a two-byte encoding.
    std::u16string text = u"old";
    EXPECT_EQ(GetCharEncoding(c.encoding)->read(text, c.count, in), c.result) << c.bytes;
    EXPECT_EQ(text, c.text) << c.bytes;
  }
  // An encoding number out of range is treated in two ways: GetCharEncoding falls back to encoding
  // 0, while DecodeTextByEncoding empties the text, returns 0 and leaves the stream where it was.
  EXPECT_EQ(GetCharEncoding(7), GetCharEncoding(0));
  std::istringstream in("abc");
  std::u16string text = u"x";
  EXPECT_EQ(DecodeTextByEncoding(7, 3, text, in), 0u);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(in.tellg(), 0);
}

TEST(Id3Tags, SizesAndHeaders) {
  Started started;
  // Seven bits go in each byte: 200 = 1 * 128 + 72, which gives the bytes 01 48.
  EXPECT_EQ(EncodeSyncSafe(200), 0x00000148u);
  EXPECT_EQ(DecodeSyncSafe(0x00000080u), 0u);  // a top bit contributes nothing
  // 0x0FFFFFFF is the largest size that fits, four times seven bits.
  EXPECT_EQ(DecodeSyncSafe(EncodeSyncSafe(0x0FFFFFFF)), 0x0FFFFFFFu);
  Header_2_3_0 v3;
  Header_2_4_0 v4;
  uint32_t size = 0;
  // The same four bytes are two different sizes: version 4 counts seven bits a byte, 2 * 128 + 1 =
  // 257, and version 3 counts eight, 2 * 256 + 1 = 513. The third stream ends after two bytes.
  std::istringstream a(Bytes("\0\0\x02\x01", 4)), b(Bytes("\0\0\x02\x01", 4)), c(Bytes("\0\x02", 2));
  EXPECT_EQ(v4.readFrameSize(size, a), 4u);
  EXPECT_EQ(size, 257u);
  EXPECT_EQ(v3.readFrameSize(size, b), 4u);
  EXPECT_EQ(size, 513u);
  EXPECT_EQ(v4.readFrameSize(size, c), 2u);
  EXPECT_EQ(size, 2u);  // short: raw
  EXPECT_EQ(v3.name(), std::u16string(u"ID3v2.3"));
  EXPECT_EQ(CreateId3v2Tag(5), nullptr);
  EXPECT_EQ(std::unique_ptr<Header>(CreateId3v2Tag(2))->name(), std::u16string(u"ID3v2.2"));

  // A created tag with one title of 13 body bytes.
  std::unique_ptr<Header> tag(CreateId3v2Tag(3));
  // The factory is asked by key, not by frame id: "INAM" gives the title frame, which a version 3
  // tag writes as TIT2.
  Frame* title = tag->factory()->createFrameFor("INAM"_fcc);
  ASSERT_NE(title, nullptr);
  tag->addFrame(title);
  title->setEncoding(GetCharEncoding(1));
  static_cast<TextFrame*>(title)->text = u"Song";  // 1 + 2 + 8 + 2
  const Bytes written = Write(tag.get());
  EXPECT_EQ(Id3FrameDataSize(title), 13u);
  // 10 bytes of tag header, 10 of frame header and 13 of body. The size in the tag header leaves
  // out that header itself, so it reads 23, or 0x17.
  EXPECT_EQ(written.size(), 33u);
  EXPECT_EQ(written.substr(0, 10), Bytes("ID3\x03\0\0\0\0\0\x17", 10));
  EXPECT_EQ(written.substr(10, 10), Bytes("TIT2\0\0\0\x0D\0\0", 10));
}

// The bounds of a tag read: exactly n bytes consumed in every case.
TEST(Id3Tags, ReadingConsumesExactlyItsBytes) {
  Started started;
  // 10 header bytes and a body of 6: the 16 that the declared sizes below build on.
  const Bytes title = Frame3("TIT2", Bytes("\0Song\0", 6));
  // `tag` tells whether a tag is returned at all, `frames` how many it then holds. In "declared 20
  // of 60" the title takes 16 of the 20 bytes, the 4 left are too few for a frame header, and the
  // rest is passed over. An invalid id ends the frames, so the good title after "TiT2" is not
  // read. A frame whose size (0x40 here) runs past the tag is still kept.
  struct Case {
    const char* what;
    Bytes bytes;
    bool tag;
    size_t frames;
  } cases[] = {
      {"9 bytes", Bytes("ID3\x03\0\0\0\0\0", 9), false, 0},
      {"version 2.2", TagBytes(2, Bytes("TT2\0\0\x04\0Abc", 10), 10), true, 1},
      {"version 2.2 compressed", TagBytes(2, Bytes("TT2\0\0\x04\0Abc", 10), 10).replace(5, 1, "\x40"), false, 0},
      {"version 5", TagBytes(5, title, 16), false, 0},
      {"no ID3", Bytes(64, 'x'), false, 0},
      {"padding", TagBytes(3, title + Bytes(100, 0), 116), true, 1},
      {"declared 20 of 60", TagBytes(3, title + Frame3("TALB", Bytes("\0Album", 6)), 20) + Bytes(34 - 16, 0), true, 1},
      {"size beyond the data", TagBytes(3, title, 17), false, 0},
      {"lower-case id", TagBytes(3, Frame3("TiT2", Bytes("\0a", 2)) + title, 28), true, 0},
      {"body beyond the tag", TagBytes(3, Frame3("TIT2", Bytes("\0Song", 5)).replace(7, 1, "\x40"), 15), true, 1},
      {"frame header cut", TagBytes(3, title + Bytes("TALB\0\0", 6), 22), true, 1},
  };
  for (const Case& c : cases) {
    uint64_t consumed = 0;
    // The tail lies outside n, so a read that takes a byte too many shows up in `consumed`.
    auto tag = Read(c.bytes + "after", &consumed, uint32_t(c.bytes.size()));
    // Checked without a tag too: a rejected tag is still passed over in full, which leaves the
    // stream at whatever follows it.
    EXPECT_EQ(consumed, c.bytes.size()) << c.what;
    EXPECT_EQ(tag != nullptr, c.tag) << c.what;
    if (tag) {
      EXPECT_EQ(Id3v2TagTotalSize(tag.get()) <= c.bytes.size(), true) << c.what;
    }
    if (tag) {
      EXPECT_EQ(tag->frames().size(), c.frames) << c.what;
    }
  }
  // A stream shorter than n: what is there, no hang.
  uint64_t consumed = 0;
  // 26 bytes are there, 10 of tag header and a frame of 16, though n promises 1000.
  auto tag = Read(TagBytes(3, title, 16), &consumed, 1000);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->frames().size(), 1u);
  EXPECT_EQ(consumed, 26u);
  // Version 3 reads TYER as the date, version 4 keeps it unknown and reads TDRC.
  tag = Read(TagBytes(3, Frame3("TYER", Bytes("\0" "2009", 5)), 15));
  ASSERT_TRUE(As<TextFrame>(tag.get(), 0));
  EXPECT_EQ(tag->frames()[0]->key(), FourCC("ICRD"_fcc));
  // The literals are split after \0 because an octal escape takes up to three digits: "\02009"
  // would be the byte \020 and then "09".
  tag = Read(TagBytes(4, Frame3("TYER", Bytes("\0" "2009", 5)) + Frame3("TDRC", Bytes("\0" "2010", 5)), 30));
  EXPECT_TRUE(As<UnknownFrame>(tag.get(), 0));
  ASSERT_TRUE(As<TextFrame>(tag.get(), 1));
  EXPECT_EQ(As<TextFrame>(tag.get(), 1)->text, u"2010");
}

// A tag with an extended header: the frames after it are read, and the tag is written without it
// (and without a footer), its flag cleared. A header size beyond the tag leaves no frames.
TEST(Id3Tags, ExtendedHeaderIsPassedOver) {
  Started started;
  const Bytes title = Frame3("TIT2", Bytes("\0Song", 5));
  // `extended` is the extended header as stored, size field first. Version 2.3 does not count that
  // field, so a size of 6 has 6 bytes after it; version 2.4 does, so a size of 6 has only 2 after
  // it and one below 4 is impossible. In `flags`, 0x40 announces the extended header, 0x80
  // unsynchronisation and 0x10 a footer.
  struct Case {
    const char* what;
    uint8_t major, flags;
    Bytes extended;
    size_t frames;
  } cases[] = {
      {"2.3", 3, 0x40, Be32(6) + Bytes(6, 0), 1},
      {"2.3 with CRC", 3, 0x40, Be32(10) + Bytes("\x80\0", 2) + Bytes(8, 0), 1},
      {"2.3 unsynchronised", 3, 0xC0, Be32(6) + Bytes(6, 0), 1},
      {"2.4", 4, 0x40, Be32(6) + Bytes("\x01\0", 2), 1},
      {"2.4 with footer", 4, 0x50, Be32(6) + Bytes("\x01\0", 2), 1},
      {"size beyond the tag", 3, 0x40, Be32(600) + Bytes(6, 0), 0},
      {"2.4 size under its own field", 4, 0x40, Be32(2) + Bytes("\x01\0", 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes body = c.extended + title;
    Bytes bytes = TagBytes(c.major, body, uint32_t(body.size()));
    // TagBytes leaves the flags zero, and byte 5 of the tag header holds them.
    bytes[5] = char(c.flags);
    uint64_t consumed = 0;
    auto tag = Read(bytes + "after", &consumed, uint32_t(bytes.size()));
    ASSERT_TRUE(tag);
    EXPECT_EQ(consumed, bytes.size());
    ASSERT_EQ(tag->frames().size(), c.frames);
    // With an unusable extended header size there is no telling where the frames start, so the tag
    // comes back empty, though not null, and there is no text to compare.
    if (!c.frames) continue;
    EXPECT_EQ(As<TextFrame>(tag.get(), 0)->text, u"Song");
    const Bytes written = Write(tag.get());
    EXPECT_EQ(written[5], 0) << "no extended header, footer or unsynchronisation is written";
    auto again = Read(written);
    ASSERT_TRUE(As<TextFrame>(again.get(), 0));
    EXPECT_EQ(As<TextFrame>(again.get(), 0)->text, u"Song");
  }
}

// A tag read unsynchronised holds its frames plain and is written plain: the text U+00FF "A" in
// UTF-16 (FE FF 00 FF 00 41 00 00) is stored with a zero after each 0xFF that precedes one, and
// reads back the same from what the tag writes. A version 2.4 frame in another coded form too
// (grouped) stays as stored and says by its own flag that it is unsynchronised.
TEST(Id3Tags, UnsynchronisedTagsWrittenPlain) {
  Started started;
  // Encoding byte, mark, two characters and terminator make 9 bytes. Two of them are 0xFF with a
  // zero behind, so two more zeros are put in, which makes 11.
  const Bytes stored("\x01\xFE\xFF\0\0\xFF\0\0\x41\0\0", 11);
  // The version 2.4 frame flag 0x40 marks the frame as grouped. Its body has 0xFF before 0x01, a
  // pair that needs no added zero.
  const Bytes other = Bytes("TXXX") + Be32(3) + Bytes("\0\x40", 2) + Bytes("\x07\xFF\x01", 3);
  for (uint8_t major : {3, 4}) {
    SCOPED_TRACE(int(major));
    // Version 2.3 gives the frame size before the zeros are added, 9; version 2.4 gives it as
    // stored, 11. A reader that mixes the two up would cut the text or run into the next frame.
    const Bytes frames = Bytes("TIT2") + Be32(major == 3 ? 9 : 11) + Bytes(2, 0) + stored + (major == 4 ? other : "");
    Bytes bytes = TagBytes(major, frames, uint32_t(frames.size()));
    bytes[5] = char(0x80);
    auto tag = Read(bytes);
    ASSERT_TRUE(As<TextFrame>(tag.get(), 0));
    EXPECT_EQ(As<TextFrame>(tag.get(), 0)->text, u"\u00FFA");
    auto again = Read(Write(tag.get()));
    ASSERT_TRUE(As<TextFrame>(again.get(), 0));
    EXPECT_EQ(As<TextFrame>(again.get(), 0)->text, u"\u00FFA");
    if (major == 4) {
      ASSERT_TRUE(As<UnknownFrame>(again.get(), 1));
      // 0x40 as read, with 0x02 added for unsynchronised data. The written tag header no longer
      // says so, and without this bit the stored bytes would be taken as plain.
      EXPECT_EQ(again->frames()[1]->flags(), 0x0042);
      EXPECT_EQ(As<UnknownFrame>(again.get(), 1)->bytes, std::vector<char>({7, char(0xFF), 1}));
    }
  }
}

TEST(Id3Frames, BodiesReadLaidOutAndWritten) {
  Started started;
  // `consumed` is the frame's data size after the read and `laidOut` its size after the layout.
  // "XYZ" without a terminator is read as an owner of 3 bytes and laid out as 4, terminator added.
  // The GEOB body stops after its MIME type, so the empty file name and description add one
  // terminator each, 12 + 2 = 14. UTF-16 read little-endian is written big-endian.
  struct Case {
    const char* id;
    Bytes body;
    uint32_t consumed, laidOut;
    Bytes rewritten;  // empty: the body itself
    uint8_t version = 3;
  } cases[] = {
      {"TIT2", Bytes("\x01\xFF\xFE" "A\0\0\0", 7), 7, 7, Bytes("\x01\xFE\xFF\0A\0\0", 7)},
      {"TIT2", Bytes("\x01", 1), 0, 2, Bytes("\0\0", 2)},
      {"UFID", Bytes("X\0\x01\x02\x03", 5), 5, 5, ""},
      {"UFID", "", 0, 1, Bytes(1, 0)},
      {"UFID", Bytes("XYZ", 3), 3, 4, Bytes("XYZ\0", 4)},
      {"TXXX", Bytes("\0GN_ExtData\0abc\0", 16), 16, 16, ""},
      {"TXXX", Bytes("\0", 1), 1, 3, Bytes("\0\0\0", 3)},
      {"APIC", Bytes("\0image/png\0\x03\0", 13) + Bytes(1000, 'p'), 1013, 1013, ""},
      {"GEOB", Bytes("\0text/plain\0", 12), 12, 14, Bytes("\0text/plain\0\0\0", 14)},
      {"COMM", Bytes("\0engdesc\0text\0", 14), 14, 14, ""},
      {"TCON", Bytes("\0(17)", 5), 5, 5, ""},
      // Version 2.4 separates values by the terminator: the last value is written without one.
      {"TIT2", Bytes("\x03" "A\0B\0", 5), 5, 4, Bytes("\x03" "A\0B", 4), 4},
      {"TIT2", Bytes("\x01\xFF\xFE" "A\0\0\0", 7), 7, 5, Bytes("\x01\xFE\xFF\0A", 5), 4},
      {"TXXX", Bytes("\0GN_ExtData\0abc\0", 16), 16, 15, Bytes("\0GN_ExtData\0abc", 15), 4},
  };
  for (const Case& c : cases) {
    const Bytes frames = Frame3(c.id, c.body);
    auto tag = Read(TagBytes(c.version, frames, uint32_t(frames.size())));
    ASSERT_TRUE(tag && tag->frames().size() == 1) << c.id;
    Frame* frame = tag->frames()[0];
    SCOPED_TRACE(int(c.version));
    // Must come before Write, whose layout replaces the size found by the read.
    EXPECT_EQ(frame->dataSize(), c.consumed) << c.id;
    const Bytes out = Write(tag.get());
    EXPECT_EQ(frame->dataSize(), c.laidOut) << c.id;
    // The frame body starts after two headers of 10 bytes, the tag's and the frame's.
    EXPECT_EQ(out.substr(20), c.rewritten.empty() && c.laidOut ? c.body : c.rewritten) << c.id;
  }
  // Fields.
  auto tag = Read(TagBytes(3, Frame3("TXXX", Bytes("\0GN_ExtData\0abc\0", 16)) + Frame3("UFID", Bytes("X\0\1\2\3", 5)) +
                                  Frame3("APIC", Bytes("\0image/png\0\x03\0", 13) + Bytes(10, 'p')),
                              26 + 15 + 33));
  ASSERT_EQ(tag->frames().size(), 3u);
  EXPECT_EQ(As<UserTextFrame>(tag.get(), 0)->value, u"abc");
  // The description GN_ExtData gives this TXXX frame its key. The UFID frame below has an owner
  // the library does not know and so has key 0.
  EXPECT_EQ(tag->frames()[0]->key(), FourCC("gnid"_fcc));
  EXPECT_EQ(As<UniqueFileIdFrame>(tag.get(), 1)->owner, u"X");
  EXPECT_EQ(As<UniqueFileIdFrame>(tag.get(), 1)->identifier, std::vector<char>({1, 2, 3}));
  EXPECT_EQ(tag->frames()[1]->key(), FourCC(0));
  PictureFrame* apic = As<PictureFrame>(tag.get(), 2);
  EXPECT_EQ(apic->picture.type, 3);
  EXPECT_EQ(apic->picture.mimeType, u"image/png");
  EXPECT_EQ(apic->picture.data.size(), 10u);
  apic->setEncoding(GetCharEncoding(1));
  apic->layout(0);
  // The MIME type stays at one byte a character: 9 for "image/png", 3 for the encoding byte, the
  // MIME terminator and the picture type, 4 for the mark and terminator of the empty UTF-16
  // description, and 10 of data.
  EXPECT_EQ(apic->dataSize(), 9u + 3 + 4 + 10);
  // A lower-case description does not match; cloning keeps the UFID owner, not a text.
  EXPECT_EQ(FindId3TextId(Id3DescriptionIdMap(), u"gn_extdata"), FourCC(0));
  std::unique_ptr<Frame> copy(As<UniqueFileIdFrame>(tag.get(), 1)->clone());
  EXPECT_EQ(static_cast<UniqueFileIdFrame*>(copy.get())->owner, u"X");
}

// Several values in one text frame (as version 2.4 stores them) are read whole, joined by NUL
// characters: UTF-8, UTF-16 with one mark for all (big-endian) or one each, a user text's value. A
// version 2.4 frame with a data length indicator alone is read past it. Every frame read keeps its
// body as stored: a tag of kept copies is the tag read, byte for byte.
TEST(Id3Tags, SeveralValuesAndStoredBodies) {
  Started started;
  // The length is what the data length indicator of the TIT2 frame below repeats: that frame's
  // size is 4 + 7, the indicator and then this body.
  const Bytes inner("\x03Title\0", 7);
  // "\x03" stands apart because a hexadecimal escape takes in every hex digit that follows, and
  // the "A" of "Artist" is one.
  const Bytes frames = Frame3("TPE1", Bytes("\x03" "Artist One\0Artist Two\0", 23)) +
                       Frame3("TIT1", Bytes("\x01\xFE\xFF\0A\0\0\0B\0\0", 11)) +
                       Frame3("TPE2", Bytes("\x01\xFF\xFE" "C\0\0\0\xFF\xFE" "D\0\0\0", 13)) +
                       Frame3("TXXX", Bytes("\x00GN_ExtData\0v1\0v2\0", 18)) +
                       Bytes("TIT2") + Be32(uint32_t(4 + inner.size())) + Bytes("\0\x01", 2) + Be32(7) + inner +
                       Frame3("TSOP", Bytes("\x03Sort\0", 6));
  const Bytes bytes = TagBytes(4, frames, uint32_t(frames.size()));
  auto tag = Read(bytes);
  ASSERT_TRUE(tag && tag->frames().size() == 6u);
  // 10 + 1 + 10 characters: the NUL between the values stays in the text, the one after the last
  // value does not.
  EXPECT_EQ(As<TextFrame>(tag.get(), 0)->text, std::u16string(u"Artist One\0Artist Two", 21));
  EXPECT_EQ(As<TextFrame>(tag.get(), 1)->text, std::u16string(u"A\0B", 3));
  // The second value carries a mark of its own, which is taken off and not left in the text as a
  // character.
  EXPECT_EQ(As<TextFrame>(tag.get(), 2)->text, std::u16string(u"C\0D", 3));
  EXPECT_EQ(As<UserTextFrame>(tag.get(), 3)->value, std::u16string(u"v1\0v2", 5));
  ASSERT_TRUE(As<TextFrame>(tag.get(), 4));
  EXPECT_EQ(As<TextFrame>(tag.get(), 4)->text, u"Title");
  EXPECT_TRUE(As<UnknownFrame>(tag.get(), 5));
  std::unique_ptr<Header> kept(CreateId3v2Tag(4));
  for (const Frame* frame : tag->frames()) {
    // A plain Write of the tag that was read could differ, since version 2.4 text is laid out
    // without its last terminator. The kept copies carry the stored bodies instead. Each copy is
    // tied to its new tag by setHeader before it is added there.
    Frame* copy = frame->keptCopy();
    ASSERT_TRUE(copy);
    copy->setHeader(kept.get());
    kept->addFrame(copy);
  }
  EXPECT_EQ(Write(kept.get()), bytes);
  std::unique_ptr<Frame> made(kept->factory()->createFrameFor("INAM"_fcc));
  EXPECT_EQ(made->keptCopy(), nullptr);  // a frame not read has no stored body
}

// Version 2.2: 6-byte frame headers, three-letter ids, the picture's image format in place of a
// MIME type; read into the same classes and written back the same.
TEST(Id3Tags, Version22) {
  Started started;
  // The size takes three bytes and there are no flags, so a frame is its body plus 6.
  const auto frame = [](const char* id, const Bytes& body) {
    const uint32_t n = uint32_t(body.size());
    return Bytes(id, 3) + Bytes{char(n >> 16), char(n >> 8), char(n)} + body;
  };
  const Bytes frames = frame("TT2", Bytes("\0Abc\0", 5)) + frame("TP1", Bytes("\x01\xFE\xFF\0A\0\0", 7)) +
                       frame("COM", Bytes("\0engd\0t\0", 8)) + frame("PIC", Bytes("\0PNG\x03\0", 6) + Bytes(4, 'p')) +
                       frame("UFI", Bytes("X\0\x01", 3));
  const Bytes bytes = TagBytes(2, frames, uint32_t(frames.size()));
  auto tag = Read(bytes);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->majorVersion, 2);
  ASSERT_EQ(tag->frames().size(), 5u);
  EXPECT_EQ(As<TextFrame>(tag.get(), 0)->text, u"Abc");
  EXPECT_EQ(tag->frames()[0]->key(), FourCC("INAM"_fcc));
  EXPECT_EQ(tag->frames()[1]->key(), FourCC("IART"_fcc));
  // COM is kept as an unknown frame, the same as COMM in the later versions.
  EXPECT_TRUE(As<UnknownFrame>(tag.get(), 2));
  ASSERT_TRUE(As<PictureFrame>(tag.get(), 3));
  EXPECT_EQ(As<PictureFrame>(tag.get(), 3)->picture.mimeType, u"image/png");
  EXPECT_EQ(As<PictureFrame>(tag.get(), 3)->picture.type, 3);
  EXPECT_EQ(As<PictureFrame>(tag.get(), 3)->picture.data, std::vector<char>(4, 'p'));
  ASSERT_TRUE(As<UniqueFileIdFrame>(tag.get(), 4));
  EXPECT_EQ(Write(tag.get()), bytes);
  std::unique_ptr<Frame> title(tag->factory()->createFrameFor("INAM"_fcc));
  // A three-letter id is held in four characters with a space at the end.
  EXPECT_EQ(title->frameId(), FourCC("TT2 "_fcc));
  std::unique_ptr<Frame> picture(tag->factory()->createFrameFor("APIC"_fcc));
  EXPECT_EQ(picture->frameId(), FourCC("PIC "_fcc));
}

TEST(Id3Tags, FactoriesAndUnknownFramesKept) {
  Started started;
  StartUpId3Factories();  // a second start-up builds nothing
  std::unique_ptr<Header> tag(CreateId3v2Tag(3));
  std::unique_ptr<Frame> artist(tag->factory()->createFrameFor("IART"_fcc));
  ASSERT_TRUE(artist);
  EXPECT_EQ(artist->frameId(), FourCC("TPE1"_fcc));
  // Comments and genres have no frame class to make: COMM and TCON are read as unknown frames, and
  // asking for their keys gives null.
  EXPECT_EQ(tag->factory()->createFrameFor("ICMT"_fcc), nullptr);
  EXPECT_EQ(tag->factory()->createFrameFor("IGNR"_fcc), nullptr);
  std::unique_ptr<Frame> ufid(tag->factory()->createFrameFor("gnxd"_fcc));
  // The key alone decides the owner, so a caller has only the identifier to fill in.
  EXPECT_EQ(static_cast<UniqueFileIdFrame*>(ufid.get())->owner, kMusicDatabaseOwner);
  // Unknown frames (flags and all) and the tag's revision and flags come back byte for byte.
  const Bytes frames = Frame3("COMM", Bytes("\0eng\0note\0", 10)) + Frame3("TOPE", Bytes("\0Orig\0", 6)) +
                       Bytes("TCON\0\0\0\x03\x40\x01\0" "17", 13) + Frame3("TPE1", Bytes("\0Band\0", 6)) +
                       Frame3("PRIV", Bytes("owner\0\x01\x02", 8));
  // TCON carries non-zero frame flags, and its literal is split before "17" to keep \0 from
  // becoming the octal escape \017.
  Bytes bytes = TagBytes(3, frames, uint32_t(frames.size()));
  bytes[4] = 1;
  bytes[5] = char(0x20);
  auto read = Read(bytes);
  ASSERT_EQ(read->frames().size(), 5u);
  // TOPE and TPE1 share one key, so a lookup by key can meet either. Each still keeps its own id,
  // or the bytes written below would differ.
  EXPECT_EQ(read->frames()[1]->key(), FourCC("IART"_fcc));
  EXPECT_EQ(read->frames()[3]->key(), FourCC("IART"_fcc));
  EXPECT_EQ(Write(read.get()), bytes);
}

// An 'ID32' box holds a parsed tag: read from a box, laid out and written back unchanged.
TEST(Id3Tags, InsideTheId32Box) {
  Started started;
  const Bytes frames = Frame3("TIT2", Bytes("\0Song\0", 6)) + Frame3("COMM", Bytes("\0engd\0t\0", 8));
  const Bytes tag = TagBytes(4, frames, uint32_t(frames.size()));
  // 14 is the box header of 8 bytes (size and type) and the 6 bytes between it and the tag.
  const Bytes box = Be32(uint32_t(14 + tag.size())) + "ID32" + Bytes("\0\0\0\0\x15\xC7", 6) + tag;
  std::istringstream in(box);
  fileutil::BoxReader reader(in, box.size());
  std::unique_ptr<fileutil::Boxes> tree(reader.readFile());
  ASSERT_TRUE(tree && tree->size() == 1);
  auto* id32 = dynamic_cast<fileutil::ID3v2MetaBox*>(tree->front());
  ASSERT_TRUE(id32 && id32->tag);
  ASSERT_EQ(id32->tag->frames().size(), 2u);
  EXPECT_EQ(As<TextFrame>(id32->tag, 0)->text, u"Song");
  // The layout has to run before the writer, which is given the same tree.
  fileutil::PrepareWrite layout(tree.get());
  layout.doIt();
  std::ostringstream out;
  fileutil::BoxWriter writer(out, tree.get(), 0);
  EXPECT_EQ(writer.doIt(), box.size());
  EXPECT_EQ(out.str(), box);
}

// The tag of an 'ID32' box read from a file goes back byte for byte, also where the codec's own
// form of it would differ or where it reads no tag at all: nothing in it is lost by a rewrite that
// leaves the tag alone.
TEST(Id3Tags, Id32BoxKeepsTheTagAsRead) {
  Started started;
  const Bytes title = Frame3("TIT2", Bytes("\0Song\0", 6));
  const Bytes twoArtists = Bytes("TPE1") + Bytes("\0\0\0\x05\0\0", 6) + Bytes("\0A\0B\0", 5);  // v2.4 values
  // 10 bytes in all, while the size field says 6 because version 2.3 does not count the field
  // itself.
  const Bytes extended = Be32(6) + Bytes(2, 0) + Be32(0);  // size, flags, padding size
  // `parsed` tells whether the box ends up with a tag object. Where it does not, the stored bytes
  // must still be written back.
  struct Case {
    const char* what;
    Bytes tag;
    bool parsed;
  } cases[] = {
      {"two values of a v2.4 text frame", TagBytes(4, title + twoArtists, uint32_t(title.size() + twoArtists.size())), true},
      {"padding", TagBytes(3, title + Bytes(40, 0), uint32_t(title.size() + 40)), true},
      {"extended header", TagBytes(3, extended + title, uint32_t(extended.size() + title.size())), true},
      {"a size beyond the box", TagBytes(3, title, 500), false},
      {"version 2.2", Bytes("ID3\x02\0\0\0\0\0\x0A", 10) + Bytes("TT2\0\0\x04\0Abc", 10), true},
      {"version 5", Bytes("ID3\x05\0\0\0\0\0\x0A", 10) + Bytes("TIT2\0\0\0\x04\0\0", 10), false},
  };
  // Goes by position: 2 is the "extended header" case, so a case put in before it must move this
  // index too.
  cases[2].tag[5] = char(0x40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes box = Be32(uint32_t(14 + c.tag.size())) + "ID32" + Bytes("\0\0\0\0\x15\xC7", 6) + c.tag;
    std::istringstream in(box);
    fileutil::BoxReader reader(in, box.size());
    std::unique_ptr<fileutil::Boxes> tree(reader.readFile());
    ASSERT_TRUE(tree && tree->size() == 1);
    auto* id32 = dynamic_cast<fileutil::ID3v2MetaBox*>(tree->front());
    ASSERT_TRUE(id32);
    EXPECT_EQ(id32->tag != nullptr, c.parsed);
    fileutil::PrepareWrite layout(tree.get());
    layout.doIt();
    std::ostringstream out;
    fileutil::BoxWriter writer(out, tree.get(), 0);
    EXPECT_EQ(writer.doIt(), box.size());
    EXPECT_EQ(out.str(), box);
  }
}

TEST(Id3Genres, NamesAndLookups) {
  // Genre numbers start at 1 here: 1 to 148 have names, while 0 and 149 give an empty string.
  EXPECT_EQ(GetId3GenreName(1), u"Blues");
  EXPECT_EQ(GetId3GenreName(148), u"SynthPop");
  EXPECT_EQ(GetId3GenreName(0), u"");
  EXPECT_EQ(GetId3GenreName(149), u"");
  EXPECT_EQ(GetId3GenreName(80), u"Hard Rock");
  EXPECT_EQ(GetId3GenreName(147), u"JPop");
  // The lookup ignores case, and 255 means not found.
  EXPECT_EQ(FindId3GenreIndex(u"blues"), 1);
  EXPECT_EQ(FindId3GenreIndex(u"Bluez"), 255);
  EXPECT_EQ(GetId3GenreCount(), 148);
  char16_t buffer[5];
  // The copy is cut to fit, 4 characters and the NUL in a buffer of 5, and still counts as a
  // success. A number without a name gives false and an empty string.
  EXPECT_TRUE(CopyId3GenreName(buffer, 5, 2));
  EXPECT_EQ(std::u16string(buffer), u"Clas");
  EXPECT_FALSE(CopyId3GenreName(buffer, 5, 0));
  EXPECT_EQ(buffer[0], 0);
  // The checks above need no mutagen and have run by now; only the comparison of the whole list is
  // skipped.
  if (!HaveMutagen()) GTEST_SKIP() << "python3-mutagen missing";
  std::string names;
  ASSERT_EQ(Shell("/usr/bin/python3 -c \"from mutagen._constants import GENRES; print('\\n'.join(GENRES[:148]))\"", &names), 0);
  std::istringstream lines(names);
  std::string name;
  for (int i = 0; std::getline(lines, name); ++i) {
    // Mutagen's list starts at 0, so its entry i is our number i + 1.
    const std::u16string ours = GetId3GenreName(i + 1);
    const bool differs = std::string(ours.begin(), ours.end()) != name;
    // The entries, by mutagen's index, where the spelling is allowed to differ. At 147, for one,
    // our name is the "SynthPop" checked above.
    const bool known = i == 81 || i == 84 || i == 128 || i == 133 || i == 136 || i == 140 || i == 147;
    EXPECT_TRUE(!differs || known) << i << " " << name;
  }
}

TEST(Id3Print, LinesOfATag) {
  Started started;
  // The frames take 15 and 23 bytes, 38 together. The MIME type looks like a relative path and
  // must come out as mere text.
  auto tag = Read(TagBytes(3, Frame3("TIT2", Bytes("\0Song", 5)) + Frame3("APIC", Bytes("\0../x/png\0\x03\0\x01", 13)), 38));
  std::basic_ostringstream<char16_t> out;
  PrintVisitor printer(out, 0);
  PrintId3v2Tag(printer, tag.get());
  const std::u16string text = out.str();
  // 45 characters reach just past "<pos ", so what follows it is left open.
  EXPECT_EQ(text.substr(0, 45), u"<version type='text'>ID3v2.3</version>\r\n<pos ");
  EXPECT_NE(text.find(u"<TIT2>\r\n <size>5</size>\r\n <offset>0</offset>\r\n <flag>0</flag>\r\n <text type='text'>Song</text>\r\n</TIT2>"),
            std::u16string::npos);
  EXPECT_NE(text.find(u"<MimeType type='text'>../x/png</MimeType>"), std::u16string::npos);
  EXPECT_FALSE(std::filesystem::exists("folder.png"));  // no file is written
  std::basic_ostringstream<char16_t> none;
  PrintVisitor nullPrinter(none, 2);
  PrintId3v2Tag(nullPrinter, nullptr);
  // A null tag prints one line, indented by the 2 given to the printer.
  EXPECT_EQ(none.str(), u"  <header type='text'>NULL</header>\r\n");
}

// Tags mutagen writes (both versions, three encodings, padding) are read whole, consuming exactly
// their size; a tag we write is read back by mutagen with the same values.
TEST(Id3Mutagen, TagsBothWays) {
  if (!HaveMutagen()) GTEST_SKIP() << "python3-mutagen missing";
  Started started;
  // The process id keeps test runs going on at the same time out of each other's files.
  const std::string dir = ::testing::TempDir() + "qk_id3_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string script = dir + "/make.py";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before Python opens it.
  std::ofstream(script) << R"(import sys
from mutagen.id3 import ID3, TIT2, TPE1, TALB, COMM, TCON, TXXX, UFID, APIC, GEOB, Encoding
for version in (3, 4):
    for enc in (0, 1, 3):
        if version == 3 and enc == 3: continue
        t = ID3()
        t.add(TIT2(encoding=enc, text=['Titl\u00e9']))
        t.add(TPE1(encoding=enc, text=['Band']))
        t.add(TALB(encoding=enc, text=['Album']))
        t.add(COMM(encoding=enc, lang='eng', desc='d', text=['Comment']))
        t.add(TCON(encoding=enc, text=['Rock']))
        t.add(TXXX(encoding=enc, desc='GN_ExtData', text=['ext']))
        t.add(UFID(owner=sys.argv[2], data=b'12345'))
        t.add(APIC(encoding=enc, mime='image/png', type=3, desc='cover', data=b'\x89PNG' + bytes(range(256))))
        t.add(GEOB(encoding=enc, mime='application/x-y', filename='f.bin', desc='obj', data=b'\x00\x01\x02'))
        t.save(sys.argv[1] + '/v%d_e%d.id3' % (version, enc), v2_version=version, padding=lambda info: 77)
)";
  // Narrowed one unit to one byte for the command line; the script gets it as its second argument
  // and uses it as the UFID owner.
  const std::string owner(kMusicDatabaseOwner, kMusicDatabaseOwner + std::u16string(kMusicDatabaseOwner).size());
  ASSERT_EQ(Shell("/usr/bin/python3 '" + script + "' '" + dir + "' '" + owner + "'"), 0);
  // The five files the script makes: it skips encoding 3 for version 3. The second character of
  // each name is the version that is compared below.
  for (const char* name : {"v3_e0", "v3_e1", "v4_e0", "v4_e1", "v4_e3"}) {
    std::ifstream file(dir + "/" + name + ".id3", std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    uint64_t consumed = 0;
    auto tag = Read(bytes + "tail", &consumed, uint32_t(bytes.size()));
    ASSERT_TRUE(tag) << name;
    EXPECT_EQ(consumed, bytes.size()) << name;
    EXPECT_EQ(tag->majorVersion, name[1] - '0');
    // Texts are gathered by key, whichever of the three classes holds them, so one lookup serves
    // title, user text and file identifier alike. If two frames had the same key, the later one
    // would win.
    std::map<uint32_t, std::u16string> texts;
    const PictureFrame* picture = nullptr;
    const GeneralObjectFrame* object = nullptr;
    size_t unknown = 0;
    for (Frame* f : tag->frames()) {
      if (auto* t = dynamic_cast<TextFrame*>(f)) texts[f->key()] = t->text;
      if (auto* t = dynamic_cast<UserTextFrame*>(f)) texts[f->key()] = t->value;
      if (auto* t = dynamic_cast<UniqueFileIdFrame*>(f)) texts[f->key()] = std::u16string(t->identifier.begin(), t->identifier.end());
      if (auto* p = dynamic_cast<PictureFrame*>(f)) picture = p;
      if (auto* o = dynamic_cast<GeneralObjectFrame*>(f)) object = o;
      if (dynamic_cast<UnknownFrame*>(f)) ++unknown;
    }
    EXPECT_EQ(texts["INAM"_fcc], u"Titl\u00e9") << name;
    EXPECT_EQ(texts["IART"_fcc], u"Band") << name;
    // The album, TALB, goes by the key ISRC.
    EXPECT_EQ(texts["ISRC"_fcc], u"Album") << name;
    EXPECT_EQ(texts["gnid"_fcc], u"ext") << name;
    EXPECT_EQ(texts["gnxd"_fcc], u"12345") << name;
    EXPECT_EQ(unknown, 2u) << name;  // COMM and TCON
    ASSERT_TRUE(picture && object) << name;
    EXPECT_EQ(picture->picture.type, 3);
    EXPECT_EQ(picture->picture.mimeType, u"image/png");
    EXPECT_EQ(picture->picture.description, u"cover") << name;
    // The 4 bytes "\x89PNG" and the 256 of the range.
    EXPECT_EQ(picture->picture.data.size(), 260u);
    EXPECT_EQ(object->object.fileName, u"f.bin") << name;
    EXPECT_EQ(object->object.description, u"obj") << name;
    EXPECT_EQ(object->object.data, std::vector<char>({0, 1, 2}));
  }

  // Ours, built from values (UTF-16 with mark, as the library builds tags), read by mutagen.
  std::unique_ptr<Header> tag(CreateId3v2Tag(3));
  tag->setDefaultEncoding(GetCharEncoding(1));
  // Makes a frame by key, adds it and puts the value into the member its class has. The frame is
  // used unchecked, so only keys the factory knows may be passed.
  auto add = [&](uint32_t id, const std::u16string& value) {
    Frame* f = tag->factory()->createFrameFor(id);
    tag->addFrame(f);
    f->setEncoding(tag->defaultEncoding());
    if (auto* t = dynamic_cast<TextFrame*>(f)) t->text = value;
    if (auto* t = dynamic_cast<UserTextFrame*>(f)) t->value = value;
    if (auto* t = dynamic_cast<UniqueFileIdFrame*>(f)) t->identifier.assign(value.begin(), value.end());
  };
  add("INAM"_fcc, u"Song \u00e9\u4e2d");
  add("IART"_fcc, u"Band");
  add("ISRC"_fcc, u"Album");
  add("TRCK"_fcc, u"7");
  add("ICRD"_fcc, u"2009");
  add("gnid"_fcc, u"x");
  add("gnxd"_fcc, u"12345");
  // Made without the factory, so the test itself ties the frame to its tag before adding it. The
  // GEOB frame below goes the same way.
  auto* apic = new PictureFrame;
  apic->setHeader(tag.get());
  apic->setEncoding(tag->defaultEncoding());
  apic->picture = {3, u"image/jpeg", u"front", std::vector<char>(300, 'j')};
  tag->addFrame(apic);
  auto* geob = new GeneralObjectFrame;
  geob->setHeader(tag.get());
  geob->setEncoding(tag->defaultEncoding());
  geob->object = {u"application/binary", u"a.bin", u"QUENLO_x", std::vector<char>{9, 8, 7}};
  tag->addFrame(geob);
  // Again a temporary stream, closed at the end of the statement, so the file is complete when
  // mutagen opens it.
  std::ofstream(dir + "/ours.id3", std::ios::binary) << Write(tag.get());
  std::string dump;
  ASSERT_EQ(Shell("/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3; t = ID3(sys.argv[1]); "
                  "a = t.getall('APIC')[0]; g = t.getall('GEOB')[0]; "
                  "print(t.version, t['TIT2'].text[0].encode('unicode_escape').decode(), t['TPE1'].text[0], t['TALB'].text[0], "
                  "t['TRCK'].text[0], t['TDRC'].text[0], t.getall('TXXX')[0].desc, t.getall('TXXX')[0].text[0], "
                  "t.getall('UFID')[0].data.decode(), int(a.type), a.mime, a.desc, len(a.data), g.mime, g.filename, g.desc, list(g.data))\" '" +
                      dir + "/ours.id3'",
                  &dump),
            0);
  // The title is printed escaped, which keeps the output ASCII in any locale; the doubled
  // backslashes here are single ones in the dump. Mutagen gives the date of a version 2.3 tag as
  // TDRC. GN_ExtData was never set by the test: the factory put it in for the key gnid.
  EXPECT_EQ(dump,
            "(2, 3, 0) Song \\xe9\\u4e2d Band Album 7 2009 GN_ExtData x 12345 3 image/jpeg front 300 "
            "application/binary a.bin QUENLO_x [9, 8, 7]\n");
  // Reached only if no ASSERT above has failed; otherwise the files stay behind and can be looked
  // at.
  std::filesystem::remove_all(dir);
}
