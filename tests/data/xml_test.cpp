// The XML reader: its recovery rules, queries, encodings and escape functions, texts that end
// early, deep nesting, files, and agreement with xmllint on a well-formed sample.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "data/qkxml.h"
#include "data_test_util.h"

namespace {

std::u16string Str(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// A document parsed from a byte string that outlives it.
struct Parsed {
  explicit Parsed(std::string bytes) : text(std::move(bytes)) {
    EXPECT_EQ(doc.OpenMemory(text.data(), LONGLONG(text.size())), S_OK);
    result = doc.ParseFile();
  }
  tagQKXML_CONTENT* Root() { return doc.GetRoot(); }
  tagQKXML_ELEMENT* RootElement() { return doc.GetRoot() ? &doc.GetRoot()->element : nullptr; }
  tagQKXML_CONTENT* Child(tagQKXML_CONTENT* parent, LPCWSTR name) {
    tagQKXML_CONTENT* c = nullptr;
    return SUCCEEDED(doc.FindChild(parent, name, &c)) ? c : nullptr;
  }
  std::u16string Text(tagQKXML_ELEMENT* e) {
    WCHAR buf[256];
    return SUCCEEDED(doc.GetContentString(e, buf, 256)) ? Str(buf) : u"<none>";
  }
  std::u16string Attr(tagQKXML_ELEMENT* e, LPCWSTR name) {
    WCHAR buf[256];
    return SUCCEEDED(doc.GetAttributeString(e, name, buf, 256)) ? Str(buf) : u"<none>";
  }
  // The element's content as one line: e(name) for elements, t(text) for character data ...
  std::u16string Shape(tagQKXML_ELEMENT* e) {
    std::u16string s;
    tagQKXML_CONTENT* item = nullptr;
    HANDLE h = doc.FindContentFirst(e, &item);
    if (h == QKXML_NO_CONTENT) return s;
    for (HRESULT hr = S_OK; hr == S_OK; hr = doc.FindContentNext(h, &item)) {
      static const char16_t kinds[] = u"et?mpc";
      s += kinds[item->type];
      s += u'(';
      s += item->type == QKXML_CONTENT_ELEMENT ? Str(item->element.name) : Str(item->text);
      s += u')';
    }
    EXPECT_EQ(doc.FindContentClose(h), S_OK);
    return s;
  }
  std::string text;
  CQkXML_Document doc;
  HRESULT result = E_UNEXPECTED;
};

std::string Utf16Le(const std::u16string& s, bool bom = true) {
  std::string out;
  if (bom) out += "\xFF\xFE";
  for (char16_t c : s) {
    out += char(c & 0xFF);
    out += char(c >> 8);
  }
  return out;
}

TEST(XmlReader, RecoveryRulesAsTable) {
  struct Case {
    const char* text;
    HRESULT result;
    const char16_t* rootShape;  // content of the root element; null: there is no root
  } cases[] = {
      // Attributes with '/>' and no content.
      {"<a x=\"1\" y=\"2\"/>", S_OK, u""},
      // White space after '=' or a single-quoted value fails the start tag and drops it.
      {"<r><a x= \"1\"/></r>", S_OK, u"t(\"1\"/>)"},
      {"<r><a x='1'/></r>", S_OK, u"t('1'/>)"},
      // Inside an element a text run keeps its leading punctuation but not its leading white
      // space; a trailing space stays.
      {"<a>(1)</a>", S_OK, u"t((1))"},
      {"<a>\"q\" [x] /p ?</a>", S_OK, u"t(\"q\" [x] /p ?)"},
      {"<a> 12 </a>", S_OK, u"t(12 )"},
      // Character data before an element is kept as an item.
      {"<r><a/>text<b/></r>", S_OK, u"e(a)t(text)e(b)"},
      // An end tag while no element is open fails and changes nothing.
      {"</x><a>t</a>", S_OK, u"t(t)"},
      {"<a>t</a></x>", E_FAIL, u"t(t)"},
      // An end tag with trailing white space does not close the element.
      {"<a><b>x</b ></a>", E_FAIL, u"e(b)"},
      // Two top-level elements: the second is the root.
      {"<a>1</a><b>2</b>", S_OK, u"t(2)"},
      // A comment with '>' inside is kept whole, "<!-->" is complete.
      {"<a><!-- x > y --></a>", S_OK, u"c(-- x > y --)"},
      {"<a><!-->z</a>", S_OK, u"c(--)t(z)"},
      // A CDATA section keeps its brackets; a '>' inside ends it early.
      {"<a><![CDATA[x]]></a>", S_OK, u"m([CDATA[x]])"},
      {"<a><![CDATA[x>y]]></a>", S_OK, u"m([CDATA[x)t(y]]>)"},
      // A processing instruction inside an element runs up to the next tag.
      {"<a><?pi data?>tail<b/></a>", S_OK, u"p(?pi data?>tail)e(b)"},
      // The declaration and a document type declaration are skipped.
      {"<?xml version=\"1.0\"?><!DOCTYPE a><a>v</a>", S_OK, u"t(v)"},
      // Unbalanced: the open element takes the following content.
      {"<a><b>1<c>2</a>", E_FAIL, u"e(b)"},
      // Texts that end early fail the construct they end in and never read past the text.
      {"<a><b", E_FAIL, u""},
      {"<a><b/", E_FAIL, u""},
      {"<a><b x=\"1", E_FAIL, u""},
      {"<a><b x=\"1\"/", E_FAIL, u""},
      {"<a><b x", E_FAIL, u""},
      {"<a><!-- open", E_FAIL, u""},
      {"<a><!-- open > still", E_FAIL, u""},
      {"<a><![CDATA[open", E_FAIL, u""},
      {"<a><!DOCTYPE", E_FAIL, u""},
      {"<a>text</a", E_FAIL, u"t(text)"},
      {"<?xml version=\"1.0\"", E_FAIL, nullptr},
      {"<?xml version=\"1", E_FAIL, nullptr},
      {"", S_OK, nullptr},
      {"<", S_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p(c.text);
    EXPECT_EQ(p.result, c.result);
    if (!c.rootShape) {
      EXPECT_EQ(p.Root(), nullptr);
      continue;
    }
    ASSERT_NE(p.Root(), nullptr);
    EXPECT_EQ(p.Shape(p.RootElement()), c.rootShape);
  }
}

TEST(XmlReader, AttributesAndEmptyElements) {
  Parsed p("<a x=\"1\" y=\"&amp;lt;\"/>");
  ASSERT_EQ(p.result, S_OK);
  tagQKXML_ELEMENT* a = p.RootElement();
  EXPECT_EQ(Str(a->name), u"a");
  EXPECT_EQ(a->empty, 0u);  // it had attributes
  EXPECT_EQ(p.Attr(a, u"x"), u"1");
  EXPECT_EQ(p.Attr(a, u"y"), u"&lt;");
  EXPECT_EQ(p.Attr(a, u"X"), u"<none>");
  tagQKXML_ATTRIBUTE* attr = nullptr;
  EXPECT_EQ(p.doc.GetAttribute(a, u"z", &attr), QK_E_NOTFOUND);
  EXPECT_EQ(p.doc.GetAttribute(nullptr, u"x", &attr), E_INVALIDARG);

  // White space before '=' and extra white space before a name belong to the name.
  Parsed q("<a x =\"1\"  y=\"2\"></a>");
  ASSERT_EQ(q.result, S_OK);
  EXPECT_EQ(q.Attr(q.RootElement(), u"x "), u"1");
  EXPECT_EQ(q.Attr(q.RootElement(), u" y"), u"2");

  Parsed e("<r><a/><b></b></r>");
  tagQKXML_CONTENT* a2 = e.Child(e.Root(), u"a");
  ASSERT_NE(a2, nullptr);
  EXPECT_EQ(a2->element.empty, 1u);
  tagQKXML_CONTENT* item = nullptr;
  EXPECT_EQ(e.doc.GetCharDataContent(&a2->element, &item), QK_E_NOTFOUND);
  EXPECT_EQ(e.doc.FindContentFirst(&a2->element, &item), QKXML_NO_CONTENT);
  EXPECT_EQ(e.doc.FindContentFirst(&e.Child(e.Root(), u"b")->element, &item), QKXML_NO_CONTENT);
}

TEST(XmlReader, FindChildStopsAtTheFirstNonElement) {
  Parsed p("<r><a/>text<b/></r>");
  EXPECT_NE(p.Child(p.Root(), u"a"), nullptr);
  EXPECT_EQ(p.Child(p.Root(), u"b"), nullptr);
  EXPECT_EQ(p.Child(p.Root(), u"A"), nullptr);  // names are compared with case
  // At the top level the one candidate is the root.
  EXPECT_EQ(p.Child(nullptr, u"r"), p.Root());
  tagQKXML_CONTENT* c = nullptr;
  EXPECT_EQ(p.doc.FindChild(p.Root(), nullptr, &c), E_INVALIDARG);
}

TEST(XmlReader, FindHandles) {
  Parsed p("<r><a/>t<b/></r>");
  tagQKXML_CONTENT* item = nullptr;
  HANDLE top = p.doc.FindContentFirst(nullptr, &item);
  ASSERT_NE(top, nullptr);
  ASSERT_NE(top, QKXML_NO_CONTENT);
  EXPECT_EQ(item, p.Root());
  EXPECT_EQ(p.doc.FindContentNext(top, &item), QK_E_NOTFOUND);
  EXPECT_EQ(p.doc.FindContentNext(top, &item), QK_E_NOTFOUND);
  EXPECT_EQ(p.doc.FindContentClose(top), S_OK);
  EXPECT_EQ(p.doc.FindContentNext(top, &item), E_HANDLE);
  EXPECT_EQ(p.doc.FindContentClose(top), E_HANDLE);
  EXPECT_EQ(p.doc.FindContentNext(nullptr, &item), E_HANDLE);
  EXPECT_EQ(p.doc.FindContentClose(QKXML_NO_CONTENT), E_HANDLE);

  // Two handles on one element move independently; the close frees open handles.
  HANDLE h1 = p.doc.FindContentFirst(p.RootElement(), &item);
  HANDLE h2 = p.doc.FindContentFirst(p.RootElement(), &item);
  EXPECT_EQ(p.doc.FindContentNext(h1, &item), S_OK);
  EXPECT_EQ(item->type, QKXML_CONTENT_CHARDATA);
  EXPECT_EQ(p.doc.FindContentNext(h1, &item), S_OK);
  EXPECT_EQ(Str(item->element.name), u"b");
  EXPECT_EQ(p.doc.FindContentNext(h1, &item), QK_E_NOTFOUND);
  EXPECT_EQ(p.doc.FindContentNext(h2, &item), S_OK);
  EXPECT_EQ(item->type, QKXML_CONTENT_CHARDATA);
  EXPECT_EQ(item->parent, p.RootElement());

  CQkXML_Document closed;
  EXPECT_EQ(closed.FindContentFirst(nullptr, &item), nullptr);  // nothing open
  EXPECT_EQ(closed.ParseFile(), E_UNEXPECTED);
}

TEST(XmlReader, StringGetters) {
  Parsed p("<r><e>x &amp;lt; y</e><n/></r>");
  tagQKXML_ELEMENT* e = &p.Child(p.Root(), u"e")->element;
  int len = 0;
  EXPECT_EQ(p.doc.GetContentStringReqLen(e, &len), S_OK);
  EXPECT_EQ(len, 13);
  EXPECT_EQ(p.Text(e), u"x &lt; y");  // one pass of decoding
  WCHAR buf[8] = u"zzzzzzz";
  EXPECT_EQ(p.doc.GetContentString(e, buf, 1), S_OK);
  EXPECT_EQ(Str(buf), u"");
  EXPECT_EQ(p.doc.GetContentString(e, buf, 4), S_OK);
  EXPECT_EQ(Str(buf), u"x &");
  buf[0] = 'q';
  EXPECT_EQ(p.doc.GetContentString(e, buf, 0), S_OK);
  EXPECT_EQ(buf[0], 'q');  // size 0 copies nothing
  EXPECT_EQ(p.doc.GetContentString(nullptr, buf, 8), E_INVALIDARG);
  EXPECT_EQ(p.doc.GetContentString(e, nullptr, 8), E_INVALIDARG);
  EXPECT_EQ(p.doc.GetContentStringReqLen(nullptr, &len), E_INVALIDARG);
  EXPECT_EQ(p.doc.GetContentStringReqLen(e, nullptr), E_INVALIDARG);
  tagQKXML_ELEMENT* n = &p.Child(p.Root(), u"n")->element;
  EXPECT_EQ(p.doc.GetContentStringReqLen(n, &len), QK_E_NOTFOUND);
  EXPECT_EQ(p.doc.GetContentString(n, buf, 8), QK_E_NOTFOUND);
  EXPECT_EQ(Str(buf), u"");
  EXPECT_EQ(p.doc.GetChildContentString(p.Root(), u"e", buf, 8), S_OK);
  EXPECT_EQ(Str(buf), u"x &");  // cut to "x &amp;", then decoded
  EXPECT_EQ(p.doc.GetChildContentString(p.Root(), u"missing", buf, 8), QK_E_NOTFOUND);
  EXPECT_EQ(p.doc.GetChildContentString(p.Root(), nullptr, buf, 8), E_INVALIDARG);
  EXPECT_EQ(p.doc.GetAttributeString(e, u"a", buf, 8), QK_E_NOTFOUND);
  EXPECT_EQ(p.doc.GetAttributeString(e, nullptr, buf, 8), E_INVALIDARG);
}

TEST(XmlReader, Declaration) {
  Parsed p("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" other=\"x\"?><a/>");
  EXPECT_EQ(p.result, S_OK);
  EXPECT_EQ(Str(p.doc.GetDeclVersion()), u"1.0");
  EXPECT_EQ(Str(p.doc.GetDeclEncoding()), u"UTF-8");
  EXPECT_EQ(Str(p.doc.GetDeclStandalone()), u"yes");
  // Words are matched without case; a value longer than its field is empty in 8-bit text and
  // cut in UTF-16 text.
  Parsed q("<?XML VERSION=\"1.0.0.0.0.0.0\"?><a/>");
  EXPECT_EQ(Str(q.doc.GetDeclVersion()), u"");
  Parsed w(Utf16Le(u"<?xml version=\"1.0.0.0.0.0.0\"?><a/>"));
  EXPECT_EQ(Str(w.doc.GetDeclVersion()), u"1.0.0.0.0");
  Parsed bad("<?xml version=\"\"?><a/>");
  EXPECT_NE(bad.Root(), nullptr);
  // The failure is lost when a later construct parses cleanly (here top-level text).
  Parsed lost("<?xml version='1'?>");
  EXPECT_EQ(lost.result, S_OK);
}

TEST(XmlReader, Encodings) {
  // UTF-16 with the mark; characters above 127 start character data there.
  Parsed u(Utf16Le(u"<a k=\"\u00e9\">\u00e9t\u00e9 \u65e5</a>"));
  ASSERT_EQ(u.result, S_OK);
  EXPECT_EQ(u.Text(u.RootElement()), u"\u00e9t\u00e9 \u65e5");
  EXPECT_EQ(u.Attr(u.RootElement(), u"k"), u"\u00e9");
  // UTF-16 without the mark is 8-bit text: nothing becomes an element.
  Parsed nomark(Utf16Le(u"<a>x</a>", false));
  EXPECT_EQ(nomark.Root(), nullptr);
  // A UTF-8 mark stays outside the root; multi-byte UTF-8 is decoded, also at the start of a
  // text or name; bytes that are not UTF-8 come through the ANSI code page.
  Parsed u8("\xEF\xBB\xBF<a k=\"\xC3\xA9\">x\xC3\xA9\xE6\x97\xA5</a>");
  ASSERT_NE(u8.Root(), nullptr);
  EXPECT_EQ(u8.Text(u8.RootElement()), u"x\u00e9\u65e5");
  EXPECT_EQ(u8.Attr(u8.RootElement(), u"k"), u"\u00e9");
  Parsed ansi("<a>x\xE9t\xE9</a>");
  EXPECT_EQ(ansi.Text(ansi.RootElement()), u"x\u00e9t\u00e9");
  Parsed lead("<\xC3\xA9>\xC3\xA9t</\xC3\xA9>");
  ASSERT_EQ(lead.result, S_OK);
  EXPECT_EQ(Str(lead.RootElement()->name), u"\u00e9");
  EXPECT_EQ(lead.Text(lead.RootElement()), u"\u00e9t");
  // One byte, and an odd trailing byte of UTF-16 text.
  Parsed one("<");
  EXPECT_EQ(one.result, S_OK);
  Parsed odd(Utf16Le(u"<a>x</a>") + "<");
  EXPECT_EQ(odd.Text(odd.RootElement()), u"x");
}

TEST(XmlReader, EncodingObjects) {
  const char text[] = "abc<Def";
  QkXMLEncodingUtf8* enc = new QkXMLEncodingUtf8(reinterpret_cast<const BYTE*>(text), 7);
  ASSERT_NE(enc, nullptr);
  QkXMLEncodingUtf8& e = *enc;
  IUnknown* unk = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(e.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), E_NOTIMPL);
  EXPECT_EQ(unk, nullptr);
  EXPECT_EQ(e.AddRef(), 1u);
  EXPECT_EQ(e.AddRef(), 2u);
  EXPECT_EQ(e.Release(), 1u);
  EXPECT_EQ(e.Match(u"ABC", FALSE), 0);
  EXPECT_EQ(e.GetCharClass(), QKXML_CLASS_LT);
  e.Advance();
  EXPECT_EQ(e.Match(u"def", TRUE), 1);  // with case
  EXPECT_EQ(e.Match(u"Defg", FALSE), 1);  // too few bytes left
  EXPECT_EQ(e.Match(u"Def", TRUE), 0);
  EXPECT_TRUE(e.AtEnd());
  EXPECT_EQ(e.GetCharClass(), QKXML_CLASS_END);
  WCHAR buf[4];
  EXPECT_EQ(e.CopyUntil(buf, 4, u"<"), 0);
  e.Advance();  // nothing happens at the end
  EXPECT_TRUE(e.AtEnd());

  // Counting, copying and cutting of runs.
  QkXMLEncodingUtf8 r(reinterpret_cast<const BYTE*>(text), 7);
  EXPECT_EQ(r.CopyUntil(nullptr, 0, u"<"), 3);
  EXPECT_EQ(r.CopyUntil(buf, 3, u"<"), 3);  // does not fit: empty, but the position moves
  EXPECT_EQ(Str(buf), u"");
  EXPECT_EQ(r.GetCharClass(), QKXML_CLASS_LT);
  QkXMLEncodingUtf16 w(reinterpret_cast<const BYTE*>(u"abcd<"), 10);
  EXPECT_EQ(w.CopyUntil(buf, 3, u"<"), 4);  // UTF-16 cuts
  EXPECT_EQ(Str(buf), u"ab");
  EXPECT_EQ(w.GetCharClass(), QKXML_CLASS_LT);
  EXPECT_EQ(w.Match(u"<x", FALSE), 1);
  EXPECT_EQ(e.Release(), 0u);  // frees it
}

TEST(XmlReader, ClassTable) {
  struct Row {
    const char* chars;
    DWORD cls;
  } rows[] = {{"\t\n\r ", 1},      {"!", 4},  {"\"", 5},  {"#", 6},   {"$@\\^`{|}~\x7f", 7}, {"%", 8},
              {"&", 9},            {"'", 10}, {"(", 11},  {")", 12},  {"*", 13},  {"+", 14},  {",", 15},
              {"-", 16},           {"/", 17}, {"09", 18}, {":", 19},  {";", 20},  {"<", 21},  {"=", 22},
              {">", 23},           {"?", 24}, {"AZaz._", 26}, {"[", 27}, {"]", 28}, {"\x01\x0b\x1f\x80\xff", 0}};
  for (const Row& r : rows)
    for (const char* c = r.chars; *c; ++c) EXPECT_EQ(g_QkXMLCharClass[BYTE(*c)], r.cls) << int(BYTE(*c));
  EXPECT_EQ(g_QkXMLCharClass[0], 0u);
}

TEST(XmlReader, EscapeFunctions) {
  EXPECT_EQ(QkXML_DoesStringNeedEscapes(u"a<b"), 1);
  EXPECT_EQ(QkXML_DoesStringNeedEscapes(u"a>b"), 1);
  EXPECT_EQ(QkXML_DoesStringNeedEscapes(u"a&b"), 1);
  EXPECT_EQ(QkXML_DoesStringNeedEscapes(u"a&amp;b"), 0);
  EXPECT_EQ(QkXML_DoesStringNeedEscapes(u""), 0);
  EXPECT_EQ(QkXML_DoesStringHaveEscapes(u"&lt;"), 1);
  EXPECT_EQ(QkXML_DoesStringHaveEscapes(u"&quot; &am"), 0);
  WCHAR t[] = u"&amp;lt; &lt;&gt; &quot; &";
  EXPECT_EQ(QkXML_RemoveEscapes(t), S_OK);
  EXPECT_EQ(Str(t), u"&lt; <> &quot; &");
  WCHAR out[32];
  EXPECT_EQ(QkXML_AddEscapes(out, 32, u"a<b&c>"), S_OK);
  EXPECT_EQ(Str(out), u"a&lt;b&amp;c&gt;");
  EXPECT_EQ(QkXML_AddEscapes(out, 32, u"&amp;"), S_OK);
  EXPECT_EQ(Str(out), u"&amp;");
  EXPECT_EQ(QkXML_AddEscapes(out, 32, u"&lt;"), S_OK);
  EXPECT_EQ(Str(out), u"&amp;lt;");
  EXPECT_EQ(QkXML_AddEscapes(out, 32, u""), S_OK);
  EXPECT_EQ(Str(out), u"");
  // The output stays within its size and is terminated.
  for (int size = 1; size <= 8; ++size) {
    WCHAR small[10];
    for (WCHAR& c : small) c = 'Z';
    EXPECT_EQ(QkXML_AddEscapes(small, size, u"a<b"), S_OK);
    size_t n = Str(small).size();
    EXPECT_LT(n, size_t(size));
    EXPECT_EQ(small[size], 'Z');
    EXPECT_EQ(Str(small), std::u16string(u"a&lt;b").substr(0, n));
  }
  // Size 0 leaves the buffer untouched and answers 0.
  WCHAR untouched[2] = {'Z', 'Z'};
  EXPECT_EQ(QkXML_AddEscapes(untouched, 0, u"a<b"), S_OK);
  EXPECT_EQ(untouched[0], 'Z');
  EXPECT_EQ(QkXML_AddEscapes(nullptr, 0, u"a"), S_OK);
  EXPECT_EQ(QkXML_AddEscapes(nullptr, 4, u"a"), E_INVALIDARG);
  EXPECT_EQ(QkXML_AddEscapes(untouched, -1, u"a"), E_INVALIDARG);
}

// A million nested elements: the start tags beyond the depth limit fail, the stack stays flat
// and the document is freed.
TEST(XmlReader, MillionDeepNesting) {
  const int n = 1000000;
  std::string text;
  text.reserve(size_t(n) * 7);
  for (int i = 0; i < n; ++i) text += "<a>";
  text += "x";
  for (int i = 0; i < n; ++i) text += "</a>";
  Parsed p(text);
  EXPECT_EQ(p.result, E_FAIL);
  int depth = 0;
  for (tagQKXML_CONTENT* c = p.Root(); c; c = p.Child(c, u"a")) ++depth;
  EXPECT_EQ(depth, QKXML_MAX_DEPTH);

  // Unclosed, and with comments and CDATA markers all the way.
  std::string open;
  for (int i = 0; i < n / 4; ++i) open += "<b><!--";
  Parsed q(open);
  EXPECT_EQ(q.result, E_FAIL);
}

TEST(XmlReader, Files) {
  qktest::TempDir dir;
  std::string path = dir.path + "/doc.xml";
  std::u16string wpath = qktest::Wide(path);
  CQkXML_Document doc;
  EXPECT_EQ(doc.OpenFile(wpath.c_str()), QK_E_FILEEXISTS);
  EXPECT_EQ(doc.OpenFile(nullptr), E_INVALIDARG);
  qktest::WriteFile(path, "");
  EXPECT_EQ(doc.OpenFile(wpath.c_str()), QK_E_BADFORMAT);
  EXPECT_EQ(doc.CloseFile(), S_OK);
  qktest::WriteFile(path, "<a><b>1</b></a>");
  ASSERT_EQ(doc.OpenFile(wpath.c_str()), S_OK);
  // The file vanishes after the open: the mapping still holds the text.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(doc.ParseFile(), S_OK);
  WCHAR buf[8];
  EXPECT_EQ(doc.GetChildContentString(doc.GetRoot(), u"b", buf, 8), S_OK);
  EXPECT_EQ(Str(buf), u"1");

  // Assignment opens the same text again; nothing is shared, nothing closed twice.
  CQkXML_Document copy;
  copy = doc;
  ASSERT_NE(copy.GetRoot(), nullptr);
  EXPECT_NE(copy.GetRoot(), doc.GetRoot());
  EXPECT_EQ(copy.GetChildContentString(copy.GetRoot(), u"b", buf, 8), S_OK);
  EXPECT_EQ(doc.CloseFile(), S_OK);
  EXPECT_EQ(copy.GetChildContentString(copy.GetRoot(), u"b", buf, 8), S_OK);
  CQkXML_Document& same = copy;  // self-assignment keeps the document
  copy = same;
  EXPECT_NE(copy.GetRoot(), nullptr);
  // A folder cannot be opened; a memory text assigned is borrowed again.
  EXPECT_EQ(doc.OpenFile(qktest::Wide(dir.path).c_str()), QK_E_FILEEXISTS);  // a folder
  Parsed m("<m>2</m>");
  copy = m.doc;
  EXPECT_EQ(copy.GetContentString(&copy.GetRoot()->element, buf, 8), S_OK);
  EXPECT_EQ(Str(buf), u"2");
}

// The texts and attributes of a well-formed sample equal what xmllint reads from it.
TEST(XmlReader, AgreesWithXmllint) {
  qktest::TempDir dir;
  std::string path = dir.path + "/ixml.xml";
  const std::string sample =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<BWFXML>\n"
      "  <IXML_VERSION>1.61</IXML_VERSION>\n"
      "  <PROJECT>Caf\xC3\xA9 &amp; Bar</PROJECT>\n"
      "  <SCENE>12A</SCENE>\n"
      "  <TAKE>3</TAKE>\n"
      "  <NOTE>x &lt; y &gt; z</NOTE>\n"
      "  <SPEED>\n"
      "    <NOTE>speed note</NOTE>\n"
      "    <MASTER_SPEED>25/1</MASTER_SPEED>\n"
      "    <TIMECODE_RATE>25/1</TIMECODE_RATE>\n"
      "    <TIMECODE_FLAG>NDF</TIMECODE_FLAG>\n"
      "  </SPEED>\n"
      "  <TRACK_LIST>\n"
      "    <TRACK_COUNT>2</TRACK_COUNT>\n"
      "    <TRACK index=\"1\" kind=\"boom\"><CHANNEL_INDEX>1</CHANNEL_INDEX><NAME>Boom</NAME></TRACK>\n"
      "    <TRACK index=\"2\" kind=\"lav &amp; wire\"><CHANNEL_INDEX>2</CHANNEL_INDEX>"
      "<NAME>\xE6\x97\xA5\xE6\x9C\xAC</NAME></TRACK>\n"
      "  </TRACK_LIST>\n"
      "</BWFXML>\n";
  qktest::WriteFile(path, sample);
  ASSERT_EQ(qktest::Run("xmllint --noout '" + path + "'"), "");

  CQkXML_Document doc;
  ASSERT_EQ(doc.OpenFile(qktest::Wide(path).c_str()), S_OK);
  ASSERT_EQ(doc.ParseFile(), S_OK);
  auto text = [&](tagQKXML_CONTENT* item, std::vector<LPCWSTR> names) {
    for (LPCWSTR n : names) {
      tagQKXML_CONTENT* c = nullptr;
      if (FAILED(doc.FindChild(item, n, &c))) return std::string("<none>");
      item = c;
    }
    WCHAR buf[256];
    if (FAILED(doc.GetContentString(&item->element, buf, 256))) return std::string("<none>");
    return qktest::Narrow(buf);
  };
  auto xpath = [&](const std::string& expr) {
    std::string s = qktest::Run("xmllint --xpath 'string(" + expr + ")' '" + path + "'");
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  struct Q {
    std::vector<LPCWSTR> names;
    const char* xp;
  } queries[] = {
      {{u"BWFXML", u"IXML_VERSION"}, "/BWFXML/IXML_VERSION"},
      {{u"BWFXML", u"PROJECT"}, "/BWFXML/PROJECT"},
      {{u"BWFXML", u"SCENE"}, "/BWFXML/SCENE"},
      {{u"BWFXML", u"TAKE"}, "/BWFXML/TAKE"},
      {{u"BWFXML", u"NOTE"}, "/BWFXML/NOTE"},
      {{u"BWFXML", u"SPEED", u"NOTE"}, "/BWFXML/SPEED/NOTE"},
      {{u"BWFXML", u"SPEED", u"MASTER_SPEED"}, "/BWFXML/SPEED/MASTER_SPEED"},
      {{u"BWFXML", u"SPEED", u"TIMECODE_FLAG"}, "/BWFXML/SPEED/TIMECODE_FLAG"},
      {{u"BWFXML", u"TRACK_LIST", u"TRACK_COUNT"}, "/BWFXML/TRACK_LIST/TRACK_COUNT"},
  };
  for (const Q& q : queries) EXPECT_EQ(text(nullptr, q.names), xpath(q.xp)) << q.xp;

  // Every track, by enumeration: element texts and attributes.
  tagQKXML_CONTENT* list = nullptr;
  ASSERT_EQ(doc.FindChild(nullptr, u"BWFXML", &list), S_OK);
  ASSERT_EQ(doc.FindChild(list, u"TRACK_LIST", &list), S_OK);
  tagQKXML_CONTENT* item = nullptr;
  HANDLE h = doc.FindContentFirst(&list->element, &item);
  int track = 0;
  for (HRESULT hr = S_OK; hr == S_OK; hr = doc.FindContentNext(h, &item)) {
    if (item->type != QKXML_CONTENT_ELEMENT || Str(item->element.name) != u"TRACK") continue;
    ++track;
    std::string base = "/BWFXML/TRACK_LIST/TRACK[" + std::to_string(track) + "]";
    EXPECT_EQ(text(item, {u"CHANNEL_INDEX"}), xpath(base + "/CHANNEL_INDEX"));
    EXPECT_EQ(text(item, {u"NAME"}), xpath(base + "/NAME"));
    for (LPCWSTR attr : {u"index", u"kind"}) {
      WCHAR buf[64];
      ASSERT_EQ(doc.GetAttributeString(&item->element, attr, buf, 64), S_OK);
      EXPECT_EQ(qktest::Narrow(buf), xpath(base + "/@" + qktest::Narrow(attr)));
    }
  }
  EXPECT_EQ(track, 2);
  EXPECT_EQ(doc.FindContentClose(h), S_OK);
}

}  // namespace
