// The iXML chunk text: what the writer makes of a record, what the parser makes of a text, and
// that a parse followed by a write keeps what the table does not know.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "formats/riff/qkbwf.h"
#include "formats/riff/qkixml.h"

namespace {

// A null pointer becomes a visible marker, since building a std::u16string from null is undefined.
// A value that was never set thus fails a comparison with readable text and stays distinct from an
// empty one.
std::u16string IxmlStr(LPCWSTR t) { return t ? std::u16string(t) : std::u16string(u"<null>"); }

// Each test gets a fresh record in r_, fills it through its setters or Parse, and looks at it
// through its fields or through Build and Body. Build takes any record, so a test can also write a
// second one that it parsed back; such a record is the test's own to init, reset and free.
class Ixml : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QkBwfChunk_Init(&r_), S_OK);
    ASSERT_EQ(QkBwfChunk_Reset(&r_), S_OK);
  }
  void TearDown() override { QkBwfChunk_Free(&r_); }

  // The whole chunk text of a record (with its trailing zero byte).
  static std::string Build(_tagQKBWF_Chunk* r) {
    // Size must start at 0 because the measuring call adds to it. The null output pointer makes
    // this pass count only; the same table range must be passed again below, or the measured size
    // would not fit the text.
    unsigned int size = 0;
    unsigned char* none = nullptr;
    EXPECT_EQ(BuildRawBwfIxmlChunkGlobal(r, &none, &size, QKMETA_BWFINFO_BWFXML,
                                         QKMETA_BWFINFO_SYNC_POINT_EVENT_DURATION, -1),
              S_OK);
    // A record without values measures 0, without even an XML declaration, so there is nothing to
    // write.
    if (size == 0) return std::string();
    // The filler is neither zero nor a byte the tests expect, so a byte that the writer counted
    // but skipped shows up in the comparisons.
    std::string text(size, '\x7f');
    unsigned char* at = reinterpret_cast<unsigned char*>(text.data());
    unsigned int left = size;
    EXPECT_EQ(BuildRawBwfIxmlChunkGlobal(r, &at, &left, QKMETA_BWFINFO_BWFXML,
                                         QKMETA_BWFINFO_SYNC_POINT_EVENT_DURATION, -1),
              S_OK);
    // The measured size has one byte more than the writer fills. For the project "Alpha" it is 89:
    // 40 for the declaration line, 48 for the elements and 1 that stays over here.
    EXPECT_EQ(left, size ? 1u : 0u);  // the zero byte is the caller's
    if (size) text[size - 1] = 0;
    // The nesting level must be back at 0 after a whole write, which shows that each opened
    // element was closed.
    EXPECT_EQ(GetNodeLevelGlobal(r), 0);
    return text;
  }
  HRESULT Parse(const std::string& text) {
    // The cast only fits the parameter type. The length is passed explicitly, so text from Build
    // goes in with its final zero byte counted, while a literal goes in without one.
    return ExtractIxmlContent(const_cast<char*>(text.data()), DWORD(text.size()), &r_);
  }
  // The text between the XML declaration's line and the final zero byte.
  std::string Body() {
    // Needs a record with at least one value: for an empty one Build returns an empty string and
    // the check of the declaration fails.
    std::string t = Build(&r_);
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    EXPECT_EQ(t.compare(0, decl.size(), decl), 0);
    return t.size() > decl.size() ? t.substr(decl.size(), t.size() - decl.size() - 1) : std::string();
  }

  _tagQKBWF_Chunk r_;
};

TEST_F(Ixml, ProjectOnlyGoldenBytes) {
  ASSERT_EQ(r_.project.Set(u"Alpha", TRUE), S_OK);
  // The zero byte is appended as a char because a string literal converted to std::string would
  // end at it.
  const std::string expected =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<BWFXML>\r\n\t<PROJECT>Alpha</PROJECT>\r\n</BWFXML>\r\n") +
      '\0';
  EXPECT_EQ(Build(&r_), expected);
  // Measuring a part of the table adds to the size; a buffer too small fails.
  unsigned int size = 5;
  unsigned char* none = nullptr;
  EXPECT_EQ(BuildRawBwfIxmlChunkGlobal(&r_, &none, &size, QKMETA_BWFINFO_PROJECT, QKMETA_BWFINFO_PROJECT, -1), S_OK);
  // The 26 bytes are 9 for the opening tag, 5 for "Alpha", 10 for the closing tag and 2 for the
  // line end. There is no tab, unlike in the whole text, since the element is written here without
  // its parent.
  EXPECT_EQ(size, 5u + 26u);
  unsigned char small[10];
  unsigned char* at = small;
  size = sizeof small;
  // The element needs 26 bytes and the buffer has 10.
  EXPECT_EQ(BuildRawBwfIxmlChunkGlobal(&r_, &at, &size, QKMETA_BWFINFO_PROJECT, QKMETA_BWFINFO_PROJECT, -1), E_FAIL);
  EXPECT_EQ(BuildRawBwfIxmlChunkGlobal(&r_, &at, nullptr, QKMETA_BWFINFO_BWFXML, QKMETA_BWFINFO_BWFXML, -1),
            E_INVALIDARG);
  // SCENE comes after PROJECT in the table, so this range runs backwards and is refused.
  EXPECT_EQ(BuildRawBwfIxmlChunkGlobal(&r_, &none, &size, QKMETA_BWFINFO_SCENE, QKMETA_BWFINFO_PROJECT, -1),
            E_INVALIDARG);
  // A null record counts as nothing to write and succeeds, even with the size pointer null, which
  // is an error for a real record above.
  EXPECT_EQ(BuildRawBwfIxmlChunkGlobal(nullptr, nullptr, nullptr, QKMETA_BWFINFO_BWFXML, QKMETA_BWFINFO_BWFXML, -1),
            S_OK);
}

TEST_F(Ixml, NothingToWrite) { EXPECT_EQ(Build(&r_), std::string()); }

TEST_F(Ixml, ValuesAsWritten) {
  r_.circled.SetFromCode(1, TRUE);
  // A word that is not one of the flag's known values is kept as text and written back unchanged,
  // where a code is written as its own word.
  r_.noGood.SetFromText(u"perhaps", TRUE);
  r_.timecodeFlag.SetFromCode(0, TRUE);
  // The value is split into two signed 32-bit halves. 3000000000 fits in the low one, so the high
  // half is 0, and the low half prints as 3000000000 - 4294967296 = -1294967296.
  r_.timestamp.SetFromValue(3000000000ll, TRUE);
  r_.timestampSampleRate.SetFromValue(48000, TRUE);
  r_.ixmlVersion.SetFromText(u"1.6", TRUE);
  ASSERT_EQ(r_.tracks.Add(), S_OK);
  r_.tracks.SetChannelIndex(0, u"1");
  r_.tracks.Get(0)->function.SetFromCode(24, TRUE);
  ASSERT_EQ(r_.tracks.Add(), S_OK);
  // A function name that has no code is kept as text too, beside the first track's code 24, which
  // is written as LFE-5.1.
  r_.tracks.SetFunction(1, u"SIDE-CAR");
  ASSERT_EQ(r_.syncPoints.Add(), S_OK);
  r_.syncPoints.Get(0)->eventDuration.SetFromValue(48000, TRUE);
  r_.syncPoints.Get(0)->type.SetFromCode(1, TRUE);
  // Elements come out in table order, not in the order they were set: the version was set after
  // the flags but leads. Parents such as SPEED and TRACK_LIST appear because a value below them is
  // set, and "1.6" gains a second minor digit.
  EXPECT_EQ(Body(),
            "<BWFXML>\r\n"
            "\t<IXML_VERSION>1.60</IXML_VERSION>\r\n"
            "\t<CIRCLED>TRUE</CIRCLED>\r\n"
            "\t<NO_GOOD>perhaps</NO_GOOD>\r\n"
            "\t<SPEED>\r\n"
            "\t\t<TIMECODE_FLAG>NDF</TIMECODE_FLAG>\r\n"
            "\t\t<TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>0</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>\r\n"
            "\t\t<TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>-1294967296</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>\r\n"
            "\t\t<TIMESTAMP_SAMPLE_RATE>48000</TIMESTAMP_SAMPLE_RATE>\r\n"
            "\t</SPEED>\r\n"
            "\t<TRACK_LIST>\r\n"
            "\t\t<TRACK>\r\n"
            "\t\t\t<CHANNEL_INDEX>1</CHANNEL_INDEX>\r\n"
            "\t\t\t<FUNCTION>LFE-5.1</FUNCTION>\r\n"
            "\t\t</TRACK>\r\n"
            "\t\t<TRACK>\r\n"
            "\t\t\t<FUNCTION>SIDE-CAR</FUNCTION>\r\n"
            "\t\t</TRACK>\r\n"
            "\t</TRACK_LIST>\r\n"
            "\t<SYNC_POINT_LIST>\r\n"
            "\t\t<SYNC_POINT>\r\n"
            "\t\t\t<SYNC_POINT_TYPE>ABSOLUTE</SYNC_POINT_TYPE>\r\n"
            "\t\t\t<SYNC_POINT_EVENT_DURATION>48000</SYNC_POINT_EVENT_DURATION>\r\n"
            "\t\t</SYNC_POINT>\r\n"
            "\t</SYNC_POINT_LIST>\r\n"
            "</BWFXML>\r\n");
  r_.timecodeFlag.SetFromCode(1, TRUE);
  EXPECT_NE(Body().find("<TIMECODE_FLAG>DF</TIMECODE_FLAG>"), std::string::npos);
}

TEST_F(Ixml, TextIsEscapedUtf8) {
  r_.project.Set(u"Tom & Jerry <take 2>", TRUE);
  r_.scene.Set(u"\u65e5\u672c\U0001F3AC", TRUE);  // beyond the first plane too
  // XML 1.0 allows neither the bell character nor half a surrogate pair, so each is written as
  // U+FFFD, the bytes EF BF BD. That loses the original, which is why the way back below checks
  // only the other two values.
  r_.note.Set(u"bell\u0007 and a lone \xD800", TRUE);
  EXPECT_EQ(Body(),
            "<BWFXML>\r\n"
            "\t<PROJECT>Tom &amp; Jerry &lt;take 2&gt;</PROJECT>\r\n"
            "\t<SCENE>\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x8e\xac</SCENE>\r\n"
            "\t<NOTE>bell\xef\xbf\xbd and a lone \xef\xbf\xbd</NOTE>\r\n"
            "</BWFXML>\r\n");
  // And back.
  _tagQKBWF_Chunk back;
  QkBwfChunk_Init(&back);
  QkBwfChunk_Reset(&back);
  const std::string text = Build(&r_);
  ASSERT_EQ(ExtractIxmlContent(const_cast<char*>(text.data()), DWORD(text.size()), &back), S_OK);
  EXPECT_EQ(IxmlStr(back.project.value), u"Tom & Jerry <take 2>");
  EXPECT_EQ(IxmlStr(back.scene.value), u"\u65e5\u672c\U0001F3AC");
  QkBwfChunk_Free(&back);
}

TEST_F(Ixml, ParsedValues) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<BWFXML>\n"
      "  <IXML_VERSION>1.5</IXML_VERSION>\n"
      "  <PROJECT>Don&apos;t &quot;quote&quot; &#233;t&#xE9; &amp;c</PROJECT>\n"
      "  <SCENE><![CDATA[12 & <A]]></SCENE>\n"
      "  <TAKE>(3)</TAKE>\n"
      "  <CIRCLED>yes</CIRCLED>\n"
      "  <NO_GOOD>sometimes</NO_GOOD>\n"
      "  <NOTE>top note</NOTE>\n"
      "  <!-- a comment between elements -->\n"
      "  <SPEED>\n"
      "    <NOTE>speed note</NOTE>\n"
      "    <TIMECODE_FLAG>Non-Drop Frame</TIMECODE_FLAG>\n"
      "    <TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>0</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI>\n"
      "    <TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>-1294967296</TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO>\n"
      "  </SPEED>\n"
      "  <BEXT><BWF_TIME_REFERENCE_LOW>3000000000</BWF_TIME_REFERENCE_LOW>"
      "<BWF_TIME_REFERENCE_HIGH>1</BWF_TIME_REFERENCE_HIGH></BEXT>\n"
      "  <TRACK_LIST>\n"
      "    <TRACK_COUNT>2</TRACK_COUNT>\n"
      "    <CHANNEL_INDEX>9</CHANNEL_INDEX>\n"
      "    <TRACK><CHANNEL_INDEX>1</CHANNEL_INDEX><NAME>Boom</NAME><FUNCTION>LFE-5.1</FUNCTION></TRACK>\n"
      "    <TRACK><CHANNEL_INDEX>2</CHANNEL_INDEX><NAME>Lav</NAME><MIC>MKH50</MIC></TRACK>\n"
      "  </TRACK_LIST>\n"
      "  <SYNC_POINT_LIST><SYNC_POINT><SYNC_POINT_TYPE>ABS</SYNC_POINT_TYPE>"
      "<SYNC_POINT_LOW>5</SYNC_POINT_LOW><SYNC_POINT_FUNCTION>SLATE_GENERIC</SYNC_POINT_FUNCTION>"
      "</SYNC_POINT></SYNC_POINT_LIST>\n"
      "</BWFXML>\n";
  ASSERT_EQ(Parse(text), S_OK);
  EXPECT_EQ(r_.ixmlPresent.code, 1);
  // The minor part is held in hundredths, so "1.5" gives 50, in step with the writer's two digits.
  EXPECT_EQ(r_.ixmlVersion.minor, 50u);
  EXPECT_EQ(IxmlStr(r_.project.value), u"Don't \"quote\" \u00e9t\u00e9 &c");
  EXPECT_EQ(IxmlStr(r_.scene.value), u"12 & <A");
  EXPECT_EQ(IxmlStr(r_.take.value), u"(3)");
  EXPECT_EQ(r_.circled.code, 1);
  // Code -1 marks a word that is not recognised; the word itself is then in text.
  EXPECT_EQ(r_.noGood.code, -1);
  EXPECT_EQ(IxmlStr(r_.noGood.text), u"sometimes");
  // The two NOTE elements share a name, so the parent decides which field each one fills.
  EXPECT_EQ(IxmlStr(r_.note.value), u"top note");
  EXPECT_EQ(IxmlStr(r_.speedNote.value), u"speed note");
  EXPECT_EQ(r_.timecodeFlag.code, 0);
  // The negative low half is read back as unsigned: -1294967296 + 4294967296 = 3000000000, the
  // reverse of what the writer does.
  EXPECT_EQ(r_.timestamp.value, 3000000000ll);
  // Here the low half is given unsigned, and that form is taken as well. With the high half 1 the
  // sum is 4294967296 + 3000000000 = 7294967296.
  EXPECT_EQ(r_.bwfTimeReference.value, (1ll << 32) + 3000000000ll);
  // This is the number stated in the TRACK_COUNT element; the tracks counted on the next line come
  // from the TRACK elements themselves.
  EXPECT_EQ(r_.trackCount.value, 2);
  ASSERT_EQ(r_.tracks.Count(), 2);
  EXPECT_EQ(r_.tracks.Get(0)->function.code, 24);
  EXPECT_EQ(IxmlStr(r_.tracks.Get(1)->name.value), u"Lav");
  EXPECT_EQ(r_.tracks.Get(1)->channelIndex.value, 2);
  ASSERT_EQ(r_.syncPoints.Count(), 1);
  // The parser takes the short form "ABS" for the same code that the writer spells ABSOLUTE.
  EXPECT_EQ(r_.syncPoints.Get(0)->type.code, 1);
  EXPECT_EQ(r_.syncPoints.Get(0)->function.code, 1);
  EXPECT_EQ(r_.syncPoints.Get(0)->position.value, 5);

  // The tree: BWFXML at the top; the unknown MIC under the TRACK with index 1; the misplaced
  // CHANNEL_INDEX under TRACK_LIST.
  ASSERT_EQ(r_.unknown->itemCount, 1);
  // The list stores pointers to nodes, so its item array is read as an array of pointers.
  auto node = [](tQKLIST* l, int i) { return reinterpret_cast<IxmlUnknownNode**>(l->items)[i]; };
  IxmlUnknownNode* root = node(r_.unknown, 0);
  EXPECT_EQ(IxmlStr(root->name), u"BWFXML");
  IxmlUnknownNode* trackList = nullptr;
  // Looked up by name so that the test does not depend on where TRACK_LIST stands among the root's
  // children.
  for (int i = 0; i < root->children->itemCount; ++i)
    if (IxmlStr(node(root->children, i)->name) == u"TRACK_LIST") trackList = node(root->children, i);
  ASSERT_NE(trackList, nullptr);
  // A node's path names its ancestors only and leaves out its own name.
  EXPECT_EQ(IxmlStr(trackList->path), u"\\BWFXML");
  // The three are the misplaced element and both TRACKs. The first TRACK has a node although
  // nothing in it is unknown, so positions in this list are not track indexes.
  ASSERT_EQ(trackList->children->itemCount, 3);
  IxmlUnknownNode* misplaced = node(trackList->children, 0);
  EXPECT_EQ(IxmlStr(misplaced->name), u"CHANNEL_INDEX");
  EXPECT_EQ(IxmlStr(misplaced->value), u"9");
  IxmlUnknownNode* second = node(trackList->children, 2);
  EXPECT_EQ(IxmlStr(second->name), u"TRACK");
  // Occurrence counts from 0 among the TRACKs, which ties the node to the track at index 1. Its
  // single child shows that known elements such as NAME are left out of the tree.
  EXPECT_EQ(second->occurrence, 1);
  ASSERT_NE(second->children, nullptr);
  ASSERT_EQ(second->children->itemCount, 1);
  IxmlUnknownNode* mic = node(second->children, 0);
  EXPECT_EQ(IxmlStr(mic->name), u"MIC");
  EXPECT_EQ(IxmlStr(mic->value), u"MKH50");
  EXPECT_EQ(IxmlStr(mic->path), u"\\BWFXML\\TRACK_LIST\\TRACK");
  EXPECT_EQ(IxmlStr(mic->parentName), u"TRACK");
}

TEST_F(Ixml, ParseThenWriteKeepsUnknownElementsInPlace) {
  const std::string text =
      "<BWFXML><PROJECT>P</PROJECT><VENDOR><MODEL>X1</MODEL><SERIAL/></VENDOR>"
      "<TRACK_LIST><TRACK><NAME>a</NAME></TRACK><TRACK><NAME>b</NAME><MIC>M</MIC></TRACK></TRACK_LIST>"
      "<SPEED><ODD>1</ODD></SPEED><EXTRA>e</EXTRA></BWFXML>";
  ASSERT_EQ(Parse(text), S_OK);
  // Within each parent the known elements come first in table order, so SPEED moves ahead of
  // TRACK_LIST, and unknown ones follow in the order they were read. SPEED is written for its
  // unknown child alone, and the empty SERIAL becomes a pair of tags.
  EXPECT_EQ(Body(),
            "<BWFXML>\r\n"
            "\t<PROJECT>P</PROJECT>\r\n"
            "\t<SPEED>\r\n"
            "\t\t<ODD>1</ODD>\r\n"
            "\t</SPEED>\r\n"
            "\t<TRACK_LIST>\r\n"
            "\t\t<TRACK>\r\n"
            "\t\t\t<NAME>a</NAME>\r\n"
            "\t\t</TRACK>\r\n"
            "\t\t<TRACK>\r\n"
            "\t\t\t<NAME>b</NAME>\r\n"
            "\t\t\t<MIC>M</MIC>\r\n"
            "\t\t</TRACK>\r\n"
            "\t</TRACK_LIST>\r\n"
            "\t<VENDOR>\r\n"
            "\t\t<MODEL>X1</MODEL>\r\n"
            "\t\t<SERIAL></SERIAL>\r\n"
            "\t</VENDOR>\r\n"
            "\t<EXTRA>e</EXTRA>\r\n"
            "</BWFXML>\r\n");
}

// A value that starts with blanks (kept by a CDATA section or a character reference, where plain
// text would lose them) is written so that they come back: loads and saves give the same values
// and the same text, for known and unknown elements alike.
TEST_F(Ixml, LeadingBlanksSurviveSaves) {
  const std::string text =
      "<BWFXML><PROJECT><![CDATA[  two blanks]]></PROJECT><NOTE>&#32;one&#9;</NOTE>"
      "<SCENE><![CDATA[\r\n\t]]></SCENE><EXTRA><![CDATA[ x]]></EXTRA></BWFXML>";
  ASSERT_EQ(Parse(text), S_OK);
  EXPECT_EQ(IxmlStr(r_.project.value), u"  two blanks");
  EXPECT_EQ(IxmlStr(r_.note.value), u" one\t");
  const std::string once = Build(&r_);
  // Only the blanks before the first other character become references; the one inside "two
  // blanks" stays plain.
  EXPECT_NE(once.find("<PROJECT>&#32;&#32;two blanks</PROJECT>"), std::string::npos) << once;
  // This value is blank throughout, so all three characters count as leading ones.
  EXPECT_NE(once.find("<SCENE>&#13;&#10;&#9;</SCENE>"), std::string::npos) << once;
  _tagQKBWF_Chunk back;
  QkBwfChunk_Init(&back);
  QkBwfChunk_Reset(&back);
  ASSERT_EQ(ExtractIxmlContent(const_cast<char*>(once.data()), DWORD(once.size()), &back), S_OK);
  EXPECT_EQ(IxmlStr(back.project.value), u"  two blanks");
  EXPECT_EQ(IxmlStr(back.note.value), u" one\t");
  EXPECT_EQ(IxmlStr(back.scene.value), u"\r\n\t");
  // The second save must equal the first byte for byte, which also covers the unknown EXTRA
  // element, not looked up by name here.
  EXPECT_EQ(Build(&back), once);
  QkBwfChunk_Free(&back);
}

TEST_F(Ixml, AThousandTracksKeep999) {
  std::string text = "<BWFXML><TRACK_LIST>";
  for (int i = 1; i <= 1000; ++i)
    text += "<TRACK><CHANNEL_INDEX>" + std::to_string(i) + "</CHANNEL_INDEX><X>" + std::to_string(i) +
            "</X></TRACK>";
  text += "</TRACK_LIST></BWFXML>";
  ASSERT_EQ(Parse(text), S_OK);
  ASSERT_EQ(r_.tracks.Count(), 999);
  // The 1000th track's values went to the last one.
  EXPECT_EQ(r_.tracks.Get(998)->channelIndex.value, 1000);
  const std::string out = Build(&r_);
  size_t tracks = 0;
  // Stepping one past each match keeps find from returning the same position forever.
  for (size_t at = 0; (at = out.find("<TRACK>", at)) != std::string::npos; ++at) ++tracks;
  EXPECT_EQ(tracks, 999u);
  EXPECT_NE(out.find("<X>998</X>"), std::string::npos);
  // Each unknown child stays with the track of its index.
  EXPECT_NE(out.find("<CHANNEL_INDEX>500</CHANNEL_INDEX>\r\n\t\t\t<X>500</X>"), std::string::npos);
}

TEST_F(Ixml, BadTexts) {
  // A missing or empty text is E_FAIL, while a missing record is E_INVALIDARG.
  EXPECT_EQ(ExtractIxmlContent(nullptr, 10, &r_), E_FAIL);
  char one[] = "<a/>";
  EXPECT_EQ(ExtractIxmlContent(one, 0, &r_), E_FAIL);
  EXPECT_EQ(ExtractIxmlContent(one, 4, nullptr), E_INVALIDARG);
  EXPECT_EQ(Parse("just text"), E_FAIL);
  // The last tag lacks its closing bracket. The whole parse fails, and the checks below show that
  // the record keeps neither the project nor the mark that an iXML text was present.
  EXPECT_EQ(Parse("<BWFXML><PROJECT>x</PROJECT"), E_FAIL);
  EXPECT_EQ(r_.ixmlPresent.code, 0);
  EXPECT_FALSE(r_.project.HasValue());
}

TEST_F(Ixml, DeepUnknownNestingIsBounded) {
  std::string text = "<BWFXML>";
  for (int i = 0; i < 3000; ++i) text += "<D>";
  text += "x";
  for (int i = 0; i < 3000; ++i) text += "</D>";
  // The known element stands after the deep branch, so it is found only if the parser returns to
  // the right level once it has passed the nodes beyond the limit.
  text += "<PROJECT>kept</PROJECT></BWFXML>";
  ASSERT_EQ(Parse(text), S_OK);
  EXPECT_EQ(IxmlStr(r_.project.value), u"kept");
  const std::string out = Build(&r_);
  size_t depth = 0;
  for (size_t at = 0; (at = out.find("<D>", at)) != std::string::npos; ++at) ++depth;
  // The closing tags do not match "<D>", so this counts the levels that were kept: at most the
  // limit, yet more than 100, so that dropping the whole branch would not pass.
  EXPECT_LE(depth, size_t(QKIXML_MAX_TREE_DEPTH));
  EXPECT_GT(depth, 100u);
}

}  // namespace
