// Summary lists: INFO written for other programs, UNFO round trips, the list operations.
#include "formats/riff/qksummary.h"

#include "riff_fixture.h"

using namespace riff_test;

namespace {

constexpr DWORD kInam = QkRiffId("INAM"), kIart = QkRiffId("IART"), kIcmt = QkRiffId("ICMT"),
                kIcop = QkRiffId("ICOP");

std::u16string Text(const _summarylisttag& list, DWORD id) {
  LPCWSTR t = QkSummary_GetItemText(const_cast<_summarylisttag*>(&list), id);
  return t ? std::u16string(t) : u"(null)";
}

class Summary : public RiffTest {
 protected:
  void TearDown() override {
    QkSummary_Free(&a_);
    QkSummary_Free(&b_);
    RiffTest::TearDown();
  }
  _summarylisttag a_{}, b_{};
};

TEST_F(Summary, InfoIsReadByOtherPrograms) {
  if (!HaveTool("sox") || !HaveTool("ffprobe") || !HaveTool("exiftool")) GTEST_SKIP() << "sox, ffprobe or exiftool missing";
  ASSERT_EQ(Tool("sox -V1 -n -r 8000 -c 1 -b 16 s.wav synth 0.05 sine 440"), 0);
  ASSERT_EQ(QkSummary_SetItem(&a_, kInam, u"The Title"), S_OK);
  ASSERT_EQ(QkSummary_SetItem(&a_, kIart, u"An Artist"), S_OK);
  ASSERT_EQ(QkSummary_SetItem(&a_, kIcmt, u"odd"), S_OK);  // 4 bytes with the terminator
  ASSERT_EQ(QkSummary_SetItem(&a_, kIcop, u"(c) 2024"), S_OK);
  HANDLE h = Open("s.wav");
  SetFilePointer(h, 0, nullptr, FILE_END);
  DWORD written = 0;
  ASSERT_EQ(QkSummary_Save(h, &a_, &written), S_OK);
  EXPECT_EQ(written, 12u + 18 + 18 + 12 + 18);
  ASSERT_EQ(riff_UpdateRIFFSize(h, written), S_OK);
  Close(h);

  std::string probe, exif;
  ASSERT_EQ(Tool("ffprobe -v error -show_entries format_tags -of default=nw=1 s.wav > p.txt & "
                 "exiftool -s -Title -Artist -Comment -Copyright s.wav > e.txt & wait"),
            0);
  ASSERT_EQ(Tool("cat p.txt", &probe), 0);
  ASSERT_EQ(Tool("cat e.txt", &exif), 0);
  EXPECT_NE(probe.find("TAG:title=The Title"), std::string::npos) << probe;
  EXPECT_NE(probe.find("TAG:artist=An Artist"), std::string::npos) << probe;
  EXPECT_NE(probe.find("TAG:comment=odd"), std::string::npos) << probe;
  EXPECT_NE(probe.find("TAG:copyright=(c) 2024"), std::string::npos) << probe;
  EXPECT_NE(exif.find("Title                           : The Title"), std::string::npos) << exif;
  EXPECT_NE(exif.find("Artist                          : An Artist"), std::string::npos) << exif;
  EXPECT_NE(exif.find("Comment                         : odd"), std::string::npos) << exif;
  EXPECT_NE(exif.find("Copyright                       : (c) 2024"), std::string::npos) << exif;
  EXPECT_TRUE(ReadSound(Native("s.wav")).opened);

  // And read back.
  h = Open("s.wav", GENERIC_READ);
  DWORD size = 0;
  ASSERT_EQ(riff_FindListChunkFromStart(h, QkRiffId("INFO"), &size), S_OK);
  ASSERT_EQ(QkSummary_Load(h, &b_, &size), S_OK);
  EXPECT_EQ(QkSummary_Compare(&a_, &b_), 1);
  Seek(h, 12);
  WCHAR buffer[5];
  ASSERT_EQ(QkSummary_GetStringFromFile(h, kIart, buffer, 5, nullptr), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"An A");
  EXPECT_EQ(Pos(h), 12);
  EXPECT_EQ(QkSummary_GetStringFromFile(h, QkRiffId("ISFT"), buffer, 5, nullptr), QK_E_NOTFOUND);
}

TEST_F(Summary, UnfoAndInfoRoundTrip) {
  ASSERT_EQ(QkSummary_SetItem(&a_, kInam, u"Caf\u00e9 \u65e5\u672c"), S_OK);
  ASSERT_EQ(QkSummary_SetItem(&a_, kIart, u""), S_OK);
  ASSERT_EQ(QkSummary_SetItem(&a_, kIcmt, nullptr), S_OK);  // an item without text
  HANDLE h = Make("u.riff", {});
  DWORD written = 0;
  ASSERT_EQ(QkSummary_SaveUNFO(h, &a_, &written), S_OK);
  // The empty text: a 2-byte sub-chunk; the item without text is left out.
  EXPECT_EQ(written, 12u + 8 + 16 + 8 + 2);
  Seek(h, 0);
  DWORD type = 0, size = 0;
  ASSERT_EQ(riff_ReadListHeader(h, &type, &size), S_OK);
  EXPECT_EQ(type, QkRiffId("UNFO"));
  ASSERT_EQ(QkSummary_LoadUNFO(h, &b_, &size), S_OK);
  ASSERT_EQ(b_.count, 2u);
  EXPECT_EQ(Text(b_, kInam), u"Caf\u00e9 \u65e5\u672c");
  EXPECT_EQ(Text(b_, kIart), u"");
  EXPECT_EQ(Pos(h), LONGLONG(written));
  QkSummary_Free(&b_);

  // INFO: the ANSI code page keeps é; an empty text is a 1-byte sub-chunk and its pad.
  HANDLE i = Make("i.riff", {});
  ASSERT_EQ(QkSummary_SetItem(&a_, kInam, u"Caf\u00e9"), S_OK);
  ASSERT_EQ(QkSummary_Save(i, &a_, &written), S_OK);
  EXPECT_EQ(written, 12u + 8 + 6 + 8 + 2);
  const Bytes file = Read("i.riff");
  EXPECT_EQ(Bytes(file.begin() + 20, file.begin() + 26), (Bytes{'C', 'a', 'f', 0xE9, 0, 0}));
  Seek(i, 12);
  size = written - 12;
  ASSERT_EQ(QkSummary_Load(i, &b_, &size), S_OK);
  EXPECT_EQ(Text(b_, kInam), u"Caf\u00e9");
  EXPECT_EQ(Text(b_, kIart), u"");

  // A list of items without text: a LIST holding only the form type; an empty one: nothing.
  _summarylisttag bare{};
  ASSERT_EQ(QkSummary_SetItem(&bare, kIcmt, nullptr), S_OK);
  HANDLE e = Make("e.riff", {});
  ASSERT_EQ(QkSummary_Save(e, &bare, &written), S_OK);
  EXPECT_EQ(Read("e.riff"), List("INFO", {}));
  QkSummary_Free(&bare);
  ASSERT_EQ(QkSummary_Save(e, &bare, &written), S_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Read("e.riff").size(), 12u);
}

TEST_F(Summary, LoadKeepsOrderAndStopsAtTheList) {
  // Repeated ids, an odd sub-chunk with its pad, and a last one that claims more than the list.
  Bytes body = Chunk("INAM", Bytes{'o', 'n', 'e', 0}) + Chunk("ICMT", Bytes{'x', 0, 0}) +
               Chunk("INAM", Bytes{'t', 'w', 'o', 0});
  Bytes over = Chunk("IART", Bytes{'a', 'b', 'c', 'd'});
  over[4] = 200;
  const Bytes file = body + over + Chunk("next", Fill(8));
  HANDLE h = Make("l.bin", file);
  DWORD size = DWORD(body.size() + over.size());
  ASSERT_EQ(QkSummary_Load(h, &a_, &size), S_OK);
  ASSERT_EQ(a_.count, 4u);
  EXPECT_EQ(a_.items[0].id, kInam);
  EXPECT_EQ(a_.items[2].id, kInam);
  EXPECT_EQ(Text(a_, kInam), u"one");
  EXPECT_EQ(std::u16string(a_.items[1].text), u"x");
  EXPECT_EQ(std::u16string(a_.items[3].text), u"abcd");  // read up to the list's end only
  EXPECT_EQ(QkSummary_GetItemIndex(&a_, kIart), 3);
  EXPECT_EQ(QkSummary_GetItemIndex(&a_, kIcop), int(QK_E_NOTFOUND));

  // A short file: nothing kept, the position restored.
  HANDLE t = Make("t.bin", Bytes(body.begin(), body.begin() + 10));
  size = DWORD(body.size());
  EXPECT_EQ(QkSummary_Load(t, &b_, &size), QK_E_FILEREAD);
  EXPECT_EQ(b_.count, 0u);
  EXPECT_EQ(b_.items, nullptr);
  EXPECT_EQ(Pos(t), 0);
  EXPECT_EQ(QkSummary_Load(t, &b_, nullptr), E_INVALIDARG);
  EXPECT_EQ(QkSummary_Load(t, nullptr, &size), E_INVALIDARG);
}

TEST_F(Summary, SetCopyCompare) {
  EXPECT_EQ(QkSummary_SetItem(&a_, 0, u"x"), E_INVALIDARG);
  ASSERT_EQ(QkSummary_SetItem(&a_, kIcmt, nullptr), S_OK);  // appended without text
  EXPECT_EQ(a_.count, 1u);
  ASSERT_EQ(QkSummary_SetItem(&a_, kInam, u"a"), S_OK);
  ASSERT_EQ(QkSummary_SetItem(&a_, kIart, u"b"), S_OK);
  ASSERT_EQ(QkSummary_SetItem(&a_, kInam, u""), S_OK);  // kept with an empty text
  EXPECT_EQ(Text(a_, kInam), u"");
  ASSERT_EQ(QkSummary_SetItem(&a_, kIcmt, nullptr), S_OK);  // no text to remove: unchanged
  EXPECT_EQ(a_.count, 3u);
  ASSERT_EQ(QkSummary_SetItem(&a_, kInam, nullptr), S_OK);  // removed, the others move down
  ASSERT_EQ(a_.count, 2u);
  EXPECT_EQ(a_.items[1].id, kIart);

  ASSERT_EQ(QkSummary_Copy(&b_, &a_), S_OK);
  EXPECT_EQ(QkSummary_Compare(&a_, &b_), 1);
  EXPECT_NE(b_.items[1].text, a_.items[1].text);
  b_.items[1].id = kIcop;  // ids are not compared
  EXPECT_EQ(QkSummary_Compare(&a_, &b_), 1);
  ASSERT_EQ(QkSummary_SetItem(&b_, kIcop, u"B"), S_OK);  // texts with case
  EXPECT_EQ(QkSummary_Compare(&a_, &b_), 0);
  EXPECT_EQ(QkSummary_Compare(&a_, nullptr), 0);
  // Same items in another order.
  _summarylisttag c{}, d{};
  QkSummary_SetItem(&c, kInam, u"x");
  QkSummary_SetItem(&c, kIart, u"y");
  QkSummary_SetItem(&d, kIart, u"y");
  QkSummary_SetItem(&d, kInam, u"x");
  EXPECT_EQ(QkSummary_Compare(&c, &d), 0);
  QkSummary_Free(&c);
  QkSummary_Free(&d);
  // Removing the only item frees the array.
  _summarylisttag one{};
  QkSummary_SetItem(&one, kInam, u"x");
  ASSERT_EQ(QkSummary_SetItem(&one, kInam, nullptr), S_OK);
  EXPECT_EQ(one.count, 0u);
  EXPECT_EQ(one.items, nullptr);
}

TEST_F(Summary, Merge) {
  auto make = [](_summarylisttag* l, std::initializer_list<std::pair<DWORD, const char16_t*>> items) {
    QkSummary_Free(l);
    for (auto& [id, text] : items) QkSummary_SetItem(l, id, text);
  };
  // Copy mode: missing items appended; existing ones replaced only with the flag; a null text
  // with the flag removes.
  make(&a_, {{kInam, u"a-name"}, {kIart, u"a-artist"}});
  make(&b_, {{kIart, u"b-artist"}, {kIcmt, u"b-comment"}});
  ASSERT_EQ(QkSummary_Merge(&a_, &b_, FALSE, FALSE), S_OK);
  EXPECT_EQ(a_.count, 3u);
  EXPECT_EQ(Text(a_, kIart), u"a-artist");
  EXPECT_EQ(Text(a_, kIcmt), u"b-comment");
  EXPECT_EQ(b_.count, 2u);
  make(&b_, {{kIart, nullptr}, {kInam, u"b-name"}});
  ASSERT_EQ(QkSummary_Merge(&a_, &b_, TRUE, FALSE), S_OK);
  EXPECT_EQ(Text(a_, kInam), u"b-name");
  EXPECT_EQ(Text(a_, kIart), u"(null)");

  // Take-over into an empty destination: the source's array moves as it is.
  QkSummary_Free(&a_);
  make(&b_, {{kInam, u"n"}, {kIcop, u"c"}});
  _summarylistitem* array = b_.items;
  ASSERT_EQ(QkSummary_Merge(&a_, &b_, FALSE, TRUE), S_OK);
  EXPECT_EQ(a_.items, array);
  EXPECT_EQ(a_.count, 2u);
  EXPECT_EQ(b_.count, 0u);
  EXPECT_EQ(b_.items, nullptr);

  // Take-over without the flag: items whose id exists are dropped with the source.
  make(&b_, {{kInam, u"other"}, {kIart, u"new"}});
  ASSERT_EQ(QkSummary_Merge(&a_, &b_, FALSE, TRUE), S_OK);
  EXPECT_EQ(a_.count, 3u);
  EXPECT_EQ(Text(a_, kInam), u"n");
  EXPECT_EQ(Text(a_, kIart), u"new");
  EXPECT_EQ(b_.count, 0u);
  // With the flag they replace.
  make(&b_, {{kInam, u"replaced"}, {kIcmt, u"added"}});
  ASSERT_EQ(QkSummary_Merge(&a_, &b_, TRUE, TRUE), S_OK);
  EXPECT_EQ(a_.count, 4u);
  EXPECT_EQ(Text(a_, kInam), u"replaced");
  EXPECT_EQ(Text(a_, kIcmt), u"added");
  EXPECT_EQ(a_.items[3].id, kIcmt);
  // An empty source changes nothing.
  ASSERT_EQ(QkSummary_Merge(&a_, &b_, TRUE, TRUE), S_OK);
  EXPECT_EQ(a_.count, 4u);
}

}  // namespace
