// The XML DOM: building, saving and loading documents, the checks on what goes in, and loading
// without reaching out (no network, no external entities, no DTD).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/com/com_helpers.h"

// Drives the XML DOM through its COM interfaces and compares node names, texts, result codes and
// written bytes with fixed expectations. Each test gets its own COM apartment and temporary folder
// from the fixture, then builds a tree by hand or loads one from a file or a string. Results are
// checked in memory, and saved files are read back as raw bytes, loaded into a fresh document or
// handed to the external xmllint program, so that a second parser also judges them. The tests
// therefore need xmllint on the search path and a writable /tmp.
extern char** environ;

using namespace qktest;

namespace {

// Binary mode keeps carriage returns and encoded bytes as they are on disk. A file that cannot be
// opened gives an empty string and no failure, so callers assert the save first.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteWholeFile(const std::string& path, const std::string& bytes) {
  // An existing file is truncated, and the stream closes on return, so the bytes are on hand for
  // the parser that opens the path next.
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// xmllint's verdict on a file (its exit code), never reaching the network.
int XmlLint(const std::string& path) {
  // posix_spawnp takes an array of non-const char pointers ended by a null, so the arguments live
  // in named strings whose data() is writable.
  std::string a0 = "xmllint", a1 = "--noout", a2 = "--nonet", a3 = path;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid;
  // A program that cannot be started gives -1, so a machine without xmllint fails the checks for 0
  // instead of passing them unnoticed.
  if (posix_spawnp(&pid, "xmllint", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // An xmllint killed by a signal has no exit code and also counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The variant borrows the string: it holds b's own pointer, so it must not be used after b is
// gone, nor be given to VariantClear, which would free the string under b.
VARIANT PathVariant(const Bstr& b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = b.b;
  return v;
}

// Fixture with the apartment, the folder and short forms of the common calls. Helpers that return
// a value use EXPECT, because ASSERT works only in functions returning void.
class XmlDom : public ::testing::Test {
 protected:
  void SetUp() override {
    hr_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // mkdtemp replaces the six X characters in place, so the real folder name is known only after
    // the call and is copied to dir_ then.
    std::string t = "/tmp/qkxml_" + std::to_string(getpid()) + "_XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    // S_FALSE, for an apartment already entered, must be balanced as well, and SUCCEEDED covers it
    // along with S_OK.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  QkComPtr<IXMLDOMDocument> NewDocument() {
    QkComPtr<IXMLDOMDocument> d;
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument, d.put_void()),
              S_OK);
    return d;
  }
  // Hands back the raw result without a check, since several tests expect a failure. The local
  // string outlives the call that borrows it.
  HRESULT Load(IXMLDOMDocument* d, const std::string& path, VARIANT_BOOL* ok) {
    Bstr p(W(path));
    return d->load(PathVariant(p), ok);
  }
  HRESULT Save(IXMLDOMDocument* d, const std::string& path) {
    Bstr p(W(path));
    return d->save(PathVariant(p));
  }
  // The new element belongs to the document but has no place in its tree until it is appended.
  QkComPtr<IXMLDOMElement> Element(IXMLDOMDocument* d, const char16_t* name) {
    QkComPtr<IXMLDOMElement> e;
    EXPECT_EQ(d->createElement(Bstr(name), e.put()), S_OK);
    return e;
  }
  // Takes any node interface as IUnknown and asks it for IXMLDOMNode. The result is the node that
  // joined the tree, which for a child from another document is a copy and not the child passed
  // in. Expected refusals call appendChild directly, because this helper demands S_OK.
  QkComPtr<IXMLDOMNode> Append(IXMLDOMNode* parent, IUnknown* child) {
    QkComPtr<IXMLDOMNode> c, out;
    child->QueryInterface(IID_IXMLDOMNode, c.put_void());
    EXPECT_EQ(parent->appendChild(c.get(), out.put()), S_OK);
    return out;
  }
  static std::u16string Name(IXMLDOMNode* n) {
    Bstr b;
    EXPECT_EQ(n->get_nodeName(b.out()), S_OK);
    return b.str();
  }
  static std::u16string Text(IXMLDOMNode* n) {
    Bstr b;
    EXPECT_EQ(n->get_text(b.out()), S_OK);
    return b.str();
  }
  // The names of a node's children in order.
  static std::vector<std::u16string> Children(IXMLDOMNode* n) {
    std::vector<std::u16string> v;
    QkComPtr<IXMLDOMNode> c;
    // The loop has no step expression because the body fetches the next sibling and updates hr.
    // Any result but S_OK ends the walk, so a node without children gives an empty list.
    for (HRESULT hr = n->get_firstChild(c.put()); hr == S_OK;) {
      v.push_back(Name(c.get()));
      // Fetched into a second pointer, because c is the object being called and has to stay
      // referenced until the call returns.
      QkComPtr<IXMLDOMNode> next;
      hr = c->get_nextSibling(next.put());
      c = next;
    }
    return v;
  }

  // Starts as a failure, so the teardown uninitialises COM only after an initialisation that
  // succeeded.
  HRESULT hr_ = E_FAIL;
  std::string dir_;
};

// The document a preferences file is made of: declaration, root, comment, a value with every kind
// of character, layout text of carriage returns.
TEST_F(XmlDom, SavedDocumentIsWellFormedAndLoadsBack) {
  auto doc = NewDocument();
  QkComPtr<IXMLDOMProcessingInstruction> pi;
  ASSERT_EQ(doc->createProcessingInstruction(Bstr(u"xml"), Bstr(u"version=\"1.0\" encoding=\"UTF-8\""), pi.put()),
            S_OK);
  // The declaration has to go in before the root, as it is refused once the document has other
  // content (see TreeRules).
  Append(doc.get(), pi.get());
  auto root = Element(doc.get(), u"Preferences");
  Append(doc.get(), root.get());
  QkComPtr<IXMLDOMText> cr;
  QkComPtr<IXMLDOMComment> comment;
  ASSERT_EQ(doc->createTextNode(Bstr(u"\r"), cr.put()), S_OK);
  ASSERT_EQ(doc->createComment(Bstr(u" sizes & <places> "), comment.put()), S_OK);
  Append(root.get(), cr.get());
  Append(root.get(), comment.get());
  QkComPtr<IXMLDOMText> cr2;
  doc->createTextNode(Bstr(u"\r"), cr2.put());
  Append(root.get(), cr2.get());  // two neighbouring texts stay two nodes
  // Mixes markup characters, the sequence ]]> that may not stand bare in text, characters of two,
  // three and four UTF-8 bytes, and a carriage return, which a parser would turn into a line feed
  // unless it is written as a character reference.
  const std::u16string value = u"a<b>&c\"d' ]]> \u00e9\u4e2d\U0001F3B5\r\nline\ttab";
  auto pref = Element(doc.get(), u"Pref");
  VARIANT id;
  VariantInit(&id);
  id.vt = VT_BSTR;
  id.bstrVal = SysAllocString(u"Window \"main\" <&>");
  ASSERT_EQ(pref->setAttribute(Bstr(u"ID"), id), S_OK);
  // Frees the string right after the call, so the attribute must hold its own copy; the value read
  // back from the file further down shows that it does.
  VariantClear(&id);
  VARIANT type;
  type.vt = VT_I4;
  // Goes in as a number and comes back after loading as the string "-12", because a file holds
  // attribute values as text.
  type.lVal = -12;
  ASSERT_EQ(pref->setAttribute(Bstr(u"TYPE"), type), S_OK);
  ASSERT_EQ(pref->put_text(Bstr(value)), S_OK);
  Append(root.get(), pref.get());
  EXPECT_EQ(Children(root.get()), (std::vector<std::u16string>{u"#text", u"#comment", u"#text", u"Pref"}));

  ASSERT_EQ(Save(doc.get(), Path("prefs.xml")), S_OK);
  EXPECT_EQ(XmlLint(Path("prefs.xml")), 0) << ReadWholeFile(Path("prefs.xml"));
  std::string bytes = ReadWholeFile(Path("prefs.xml"));
  // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
  EXPECT_EQ(bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << bytes;
  // Searching from offset 1 skips the declaration at 0, so any hit would be a second one.
  EXPECT_EQ(bytes.find("<?xml", 1), std::string::npos);  // one declaration

  // Loaded back: the declaration is the first node, the layout text is gone, values are intact.
  auto back = NewDocument();
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(Load(back.get(), Path("prefs.xml"), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  // A declaration shows up as a processing instruction, whose node name is its target, xml.
  EXPECT_EQ(Children(back.get()), (std::vector<std::u16string>{u"xml", u"Preferences"}));
  QkComPtr<IXMLDOMNode> first;
  ASSERT_EQ(back->get_firstChild(first.put()), S_OK);
  EXPECT_EQ(Text(first.get()), u"version=\"1.0\" encoding=\"UTF-8\"");
  QkComPtr<IXMLDOMElement> broot;
  ASSERT_EQ(back->get_documentElement(broot.put()), S_OK);
  // Both "\r" texts are missing here: text made of white space alone is dropped on loading by
  // default.
  EXPECT_EQ(Children(broot.get()), (std::vector<std::u16string>{u"#comment", u"Pref"}));
  QkComPtr<IXMLDOMNode> last;
  ASSERT_EQ(broot->get_lastChild(last.put()), S_OK);
  QkComPtr<IXMLDOMElement> bpref;
  ASSERT_EQ(last->QueryInterface(IID_IXMLDOMElement, bpref.put_void()), S_OK);
  EXPECT_EQ(Text(bpref.get()), value);
  // getAttribute fills the variant, so it needs no initialisation, but it must be cleared before
  // it is used again or the string in it leaks.
  VARIANT v;
  ASSERT_EQ(bpref->getAttribute(Bstr(u"ID"), &v), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(v.bstrVal), u"Window \"main\" <&>");
  VariantClear(&v);
  ASSERT_EQ(bpref->getAttribute(Bstr(u"TYPE"), &v), S_OK);
  EXPECT_EQ(std::u16string(v.bstrVal), u"-12");
  VariantClear(&v);
  EXPECT_EQ(bpref->getAttribute(Bstr(u"type"), &v), S_FALSE);  // names are exact
  EXPECT_EQ(v.vt, VT_NULL);

  // Loading and saving again is stable: the layout text does not pile up.
  ASSERT_EQ(Save(back.get(), Path("again.xml")), S_OK);
  auto third = NewDocument();
  ASSERT_EQ(Load(third.get(), Path("again.xml"), &ok), S_OK);
  ASSERT_EQ(Save(third.get(), Path("third.xml")), S_OK);
  // The comparison is between the second and third generation. prefs.xml would differ, since it
  // still has the layout text that the first load dropped.
  EXPECT_EQ(ReadWholeFile(Path("third.xml")), ReadWholeFile(Path("again.xml")));
  EXPECT_EQ(XmlLint(Path("again.xml")), 0);

  // Saving over a private file keeps its mode; saving through a symbolic link writes its target.
  chmod(Path("again.xml").c_str(), 0600);
  // The link's target is relative and resolves against the folder of the link, not the working
  // directory of the test.
  ASSERT_EQ(symlink("again.xml", Path("link.xml").c_str()), 0);
  // Saves doc and not back, so the content of again.xml has to change; its equality with prefs.xml
  // below proves that the write reached the target.
  ASSERT_EQ(Save(doc.get(), Path("link.xml")), S_OK);
  struct stat st {};
  // lstat looks at the link itself and shows that it was not replaced by a plain file; the stat
  // below follows it to the target.
  ASSERT_EQ(lstat(Path("link.xml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(Path("again.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadWholeFile(Path("again.xml")), ReadWholeFile(Path("prefs.xml")));
  // The folder stays writable, so merely renaming a new file into place would succeed. The refusal
  // shows that the target's own read-only mode counts.
  chmod(Path("third.xml").c_str(), 0444);
  EXPECT_EQ(Save(doc.get(), Path("third.xml")), E_ACCESSDENIED);
}

TEST_F(XmlDom, ExternalEntitiesAndDtdsAreNeitherLoadedNorExpanded) {
  // A secret file, and a loopback server that must see no connection.
  WriteWholeFile(Path("secret.txt"), "TOPSECRET");
  // SOCK_CLOEXEC keeps the listening socket out of the xmllint process started later.
  int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, so the system picks a free one, and getsockname then reads the number
  // back for the URLs.
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(srv, 4), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // Offers each way of reaching out: an external DTD, a file entity, a network entity and a
  // parameter entity used inside the subset. The internal entity needs no access and shows that
  // expansion itself is off.
  const std::string xml = "<?xml version=\"1.0\"?>\n"
                          "<!DOCTYPE r SYSTEM \"" + url + "/r.dtd\" [\n"
                          "  <!ENTITY file SYSTEM \"file://" + Path("secret.txt") + "\">\n"
                          "  <!ENTITY net SYSTEM \"" + url + "/e.xml\">\n"
                          "  <!ENTITY % pe SYSTEM \"" + url + "/p.dtd\">\n"
                          "  %pe;\n"
                          "  <!ENTITY inner \"INNER\">\n"
                          "]>\n"
                          "<r>before &file;|&net;|&inner; after</r>\n";
  WriteWholeFile(Path("in.xml"), xml);

  auto doc = NewDocument();
  VARIANT_BOOL ok = VARIANT_FALSE;
  // Skipping the external parts is no error: the load still reports success.
  ASSERT_EQ(Load(doc.get(), Path("in.xml"), &ok), S_OK);
  QkComPtr<IXMLDOMElement> root;
  ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
  std::u16string text = Text(root.get());
  EXPECT_EQ(text.find(u"TOPSECRET"), std::u16string::npos);
  EXPECT_EQ(text.find(u"INNER"), std::u16string::npos);  // no expansion, not even of internal ones
  // References add nothing to the text, so "before ", "|", "|" and " after" join to "before ||
  // after".
  EXPECT_EQ(text, u"before || after");
  // A reference node bears the name of its entity, and it splits the text around it into separate
  // nodes.
  EXPECT_EQ(Children(root.get()),
            (std::vector<std::u16string>{u"#text", u"file", u"#text", u"net", u"#text", u"inner", u"#text"}));
  QkComPtr<IXMLDOMNode> ref;
  root->get_firstChild(ref.put());
  QkComPtr<IXMLDOMNode> next;
  ref->get_nextSibling(next.put());
  DOMNodeType t;
  next->get_nodeType(&t);
  EXPECT_EQ(t, NODE_ENTITY_REFERENCE);

  // Written back with the references as references; still well-formed, still no secret.
  ASSERT_EQ(Save(doc.get(), Path("out.xml")), S_OK);
  std::string out = ReadWholeFile(Path("out.xml"));
  EXPECT_EQ(out.find("TOPSECRET"), std::string::npos);
  EXPECT_NE(out.find("&file;"), std::string::npos);
  // References without their DOCTYPE would not be well-formed, so this also shows that the DOCTYPE
  // was written. The --nonet option matters here, as a connection by xmllint would be blamed on
  // the parser in the poll below.
  EXPECT_EQ(XmlLint(Path("out.xml")), 0) << out;

  // Copied into a document that does not declare them, the references could not be saved.
  auto other = NewDocument();
  auto holder = Element(other.get(), u"h");
  Append(other.get(), holder.get());
  QkComPtr<IXMLDOMNode> copied;
  EXPECT_EQ(holder->appendChild(root.get(), copied.put()), E_FAIL);
  // The refused append leaves nothing behind in the target.
  EXPECT_EQ(Children(holder.get()), std::vector<std::u16string>{});

  // The same from text.
  auto doc2 = NewDocument();
  ASSERT_EQ(doc2->loadXML(Bstr(W(xml)), &ok), S_OK);
  QkComPtr<IXMLDOMElement> root2;
  ASSERT_EQ(doc2->get_documentElement(root2.put()), S_OK);
  EXPECT_EQ(Text(root2.get()), u"before || after");

  // A connection would wait in the listen queue even though nobody accepts it, and poll would
  // return 1. With a timeout of 0 the check does not block.
  pollfd pfd{srv, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the parser connected to the network";
  close(srv);
}

TEST_F(XmlDom, LoadFailuresLeaveAnEmptyDocumentAndAnError) {
  auto doc = NewDocument();
  WriteWholeFile(Path("bad.xml"), "<a>\n  <b>\n</a>\n");
  WriteWholeFile(Path("good.xml"), "<a/>");
  struct Case {
    std::string path;
    // Expected error line; 0 stands for a failure before any parsing, as with a missing file, a
    // URL or a folder.
    LONG line;
  } cases[] = {{Path("bad.xml"), 3}, {Path("missing.xml"), 0}, {"http://127.0.0.1:1/x.xml", 0}, {dir_, 0}};
  for (const Case& c : cases) {
    VARIANT_BOOL ok = VARIANT_TRUE;
    // A good load comes first in each round, so the failing one has old content to clear and a
    // true flag to reset.
    ASSERT_EQ(Load(doc.get(), Path("good.xml"), &ok), S_OK);
    EXPECT_EQ(Load(doc.get(), c.path, &ok), S_FALSE) << c.path;
    EXPECT_EQ(ok, VARIANT_FALSE);
    QkComPtr<IXMLDOMElement> root;
    EXPECT_EQ(doc->get_documentElement(root.put()), S_FALSE);
    QkComPtr<IXMLDOMParseError> err;
    ASSERT_EQ(doc->get_parseError(err.put()), S_OK);
    // Neither start value can satisfy the checks below, so both getters must really write their
    // result.
    LONG code = 0, line = -1;
    err->get_errorCode(&code);
    err->get_line(&line);
    EXPECT_LT(code, 0) << c.path;
    EXPECT_EQ(line, c.line) << c.path;
    Bstr reason;
    err->get_reason(reason.out());
    EXPECT_FALSE(reason.str().empty());
    // The save has to fail before it creates a file; the check after the loop looks for one.
    EXPECT_EQ(Save(doc.get(), Path("empty.xml")), E_FAIL);  // nothing to save
  }
  EXPECT_FALSE(std::filesystem::exists(Path("empty.xml")));
  VARIANT_BOOL ok;
  EXPECT_EQ(doc->loadXML(Bstr(u"<a><b></a>"), &ok), S_FALSE);
  EXPECT_EQ(doc->loadXML(Bstr(u""), &ok), S_FALSE);
  VARIANT notPath;
  notPath.vt = VT_I4;
  notPath.lVal = 1;
  EXPECT_EQ(doc->load(notPath, &ok), E_INVALIDARG);
  EXPECT_EQ(doc->save(notPath), E_INVALIDARG);
  // Gives the document content again, because saving an empty one would fail with E_FAIL before
  // the path mattered.
  ASSERT_EQ(doc->loadXML(Bstr(u"<a/>"), &ok), S_OK);
  // Missing folders are reported and not created.
  EXPECT_EQ(Save(doc.get(), Path("no/such/folder/x.xml")), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

TEST_F(XmlDom, WhatGoesInIsChecked) {
  auto doc = NewDocument();
  QkComPtr<IXMLDOMElement> e;
  // In order: empty, a space, a leading digit, a prefix, markup and a leading hyphen. A prefix is
  // refused here, although loading accepts p:b where its namespace is declared (see TreeRules).
  for (const char16_t* bad : {u"", u"a b", u"1x", u"p:x", u"a<", u"-a"})
    EXPECT_EQ(doc->createElement(Bstr(bad), e.put()), E_FAIL) << qktest::Utf16ToUtf8(bad);
  // Digits, dots and hyphens are fine after the first character, and letters need not be ASCII.
  EXPECT_EQ(doc->createElement(Bstr(u"\u00e9l\u00e9ment_1.x-y"), e.put()), S_OK);

  QkComPtr<IXMLDOMComment> c;
  // A comment may not contain two hyphens in a row, and one at its end would run into the closing
  // mark as "--->".
  for (const char16_t* bad : {u"a--b", u"ends-", u"\x01"})
    EXPECT_EQ(doc->createComment(Bstr(bad), c.put()), E_INVALIDARG) << qktest::Utf16ToUtf8(bad);
  QkComPtr<IXMLDOMText> t;
  // 0xD800 is the first half of a surrogate pair, but b follows it instead of a second half, so
  // the string is not valid UTF-16.
  const char16_t lone[] = {u'a', char16_t(0xD800), u'b', 0};
  const char16_t nul[] = {u'a', 0, u'b'};
  EXPECT_EQ(doc->createTextNode(Bstr(lone), t.put()), E_INVALIDARG);
  // The length is passed explicitly because the array has a zero in the middle and no terminator;
  // a BSTR can carry such a zero.
  EXPECT_EQ(doc->createTextNode(Bstr(std::u16string_view(nul, 3)), t.put()), E_INVALIDARG);
  EXPECT_EQ(doc->createTextNode(Bstr(u"\uFFFE"), t.put()), E_INVALIDARG);
  EXPECT_EQ(doc->createTextNode(nullptr, t.put()), S_OK);  // a null text is empty

  QkComPtr<IXMLDOMProcessingInstruction> pi;
  // The target xml is reserved in any mix of case, and just the exact lower-case form makes a
  // declaration.
  EXPECT_EQ(doc->createProcessingInstruction(Bstr(u"XmL"), Bstr(u""), pi.put()), E_FAIL);
  // The "?>" inside the data would end the instruction early.
  EXPECT_EQ(doc->createProcessingInstruction(Bstr(u"app"), Bstr(u"a ?> b"), pi.put()), E_INVALIDARG);
  // One fault each: no data, no version, an unknown version, a bad standalone value, an encoding
  // name starting with a digit, and trailing text.
  for (const char16_t* bad : {u"", u"encoding=\"UTF-8\"", u"version=\"2.0\"", u"version=\"1.0\" standalone=\"maybe\"",
                              u"version=\"1.0\" encoding=\"8bit\"", u"version='1.0' junk"})
    EXPECT_EQ(doc->createProcessingInstruction(Bstr(u"xml"), Bstr(bad), pi.put()), E_FAIL)
        << qktest::Utf16ToUtf8(bad);
  EXPECT_EQ(doc->createProcessingInstruction(Bstr(u"xml"), Bstr(u" version='1.1'  standalone='yes' "), pi.put()),
            S_OK);

  auto el = Element(doc.get(), u"x");
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = nullptr;
  EXPECT_EQ(el->setAttribute(Bstr(u"p:q"), v), E_FAIL);
  // A null BSTR counts as an empty string, so the attribute is accepted.
  EXPECT_EQ(el->setAttribute(Bstr(u"ok"), v), S_OK);
  // Only the type tag changes, so the refusal can come from nothing but the variant's type.
  v.vt = VT_R8;
  EXPECT_EQ(el->setAttribute(Bstr(u"ok"), v), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(el->put_text(Bstr(u"\x02")), E_INVALIDARG);
  EXPECT_EQ(doc->put_text(Bstr(u"x")), E_FAIL);
}

TEST_F(XmlDom, TreeRules) {
  auto doc = NewDocument();
  auto a = Element(doc.get(), u"a");
  auto b = Element(doc.get(), u"b");
  auto c = Element(doc.get(), u"c");
  QkComPtr<IXMLDOMText> t;
  doc->createTextNode(Bstr(u"t"), t.put());
  QkComPtr<IXMLDOMProcessingInstruction> decl;
  doc->createProcessingInstruction(Bstr(u"xml"), Bstr(u"version=\"1.0\""), decl.put());
  QkComPtr<IXMLDOMNode> out;

  Append(doc.get(), a.get());
  EXPECT_EQ(doc->appendChild(b.get(), out.put()), E_FAIL);       // one root element
  EXPECT_EQ(doc->appendChild(t.get(), out.put()), E_FAIL);       // no text at the top
  EXPECT_EQ(doc->appendChild(decl.get(), out.put()), E_FAIL);    // the declaration goes first only
  EXPECT_EQ(a->appendChild(decl.get(), out.put()), E_FAIL);
  Append(a.get(), b.get());
  Append(b.get(), c.get());
  // The tree is now a, b, c from top to bottom, so putting a under c would close a cycle.
  EXPECT_EQ(c->appendChild(a.get(), out.put()), E_FAIL);  // not below itself
  EXPECT_EQ(b->appendChild(b.get(), out.put()), E_FAIL);
  EXPECT_EQ(t->appendChild(c.get(), out.put()), E_FAIL);  // a text has no children
  EXPECT_EQ(a->appendChild(doc.get(), out.put()), E_FAIL);
  EXPECT_EQ(a->appendChild(nullptr, out.put()), E_INVALIDARG);
  // An object that is no node of this DOM, forced into the node type, has to be recognised and
  // refused.
  CountedObject foreign;
  EXPECT_EQ(a->appendChild(reinterpret_cast<IXMLDOMNode*>(&foreign), out.put()), E_INVALIDARG);

  // Moving: c goes from b to a; replacing: t takes b's place; b can be used again afterwards.
  Append(a.get(), c.get());
  EXPECT_EQ(Children(a.get()), (std::vector<std::u16string>{u"b", u"c"}));
  EXPECT_EQ(Children(b.get()), std::vector<std::u16string>{});
  EXPECT_EQ(a->replaceChild(t.get(), b.get(), out.put()), S_OK);
  EXPECT_EQ(out.get(), static_cast<IXMLDOMNode*>(b.get()));  // one node, one object
  EXPECT_EQ(Children(a.get()), (std::vector<std::u16string>{u"#text", u"c"}));
  EXPECT_EQ(a->replaceChild(c.get(), b.get(), out.put()), E_INVALIDARG);  // b is no child now
  EXPECT_EQ(a->removeChild(b.get(), out.put()), E_INVALIDARG);
  // b moves under c while c is still a child of a, so removing c next takes b along and leaves
  // that subtree whole.
  Append(c.get(), b.get());
  EXPECT_EQ(a->removeChild(c.get(), out.put()), S_OK);
  EXPECT_EQ(Children(a.get()), (std::vector<std::u16string>{u"#text"}));
  EXPECT_EQ(Children(c.get()), (std::vector<std::u16string>{u"b"}));

  // put_text replaces an element's children; the old children live on.
  Append(a.get(), c.get());
  ASSERT_EQ(a->put_text(Bstr(u"fresh")), S_OK);
  EXPECT_EQ(Children(a.get()), (std::vector<std::u16string>{u"#text"}));
  EXPECT_EQ(Text(a.get()), u"fresh");
  EXPECT_EQ(Name(c.get()), u"c");
  EXPECT_EQ(Text(t.get()), u"t");
  // An empty text removes the children without leaving an empty text node.
  ASSERT_EQ(a->put_text(Bstr(u"")), S_OK);
  EXPECT_EQ(Children(a.get()), std::vector<std::u16string>{});

  // The declaration may replace the first node of the document.
  QkComPtr<IXMLDOMComment> note;
  auto doc2 = NewDocument();
  doc2->createComment(Bstr(u"n"), note.put());
  Append(doc2.get(), note.get());
  QkComPtr<IXMLDOMProcessingInstruction> decl2;
  doc2->createProcessingInstruction(Bstr(u"xml"), Bstr(u"version=\"1.0\""), decl2.put());
  EXPECT_EQ(doc2->replaceChild(decl2.get(), note.get(), out.put()), S_OK);
  EXPECT_EQ(Children(doc2.get()), (std::vector<std::u16string>{u"xml"}));

  // An element moved away from the declaration of its namespace takes the declaration along.
  auto doc3 = NewDocument();
  VARIANT_BOOL ok;
  ASSERT_EQ(doc3->loadXML(Bstr(u"<r><a xmlns:p='urn:x'><p:b/></a></r>"), &ok), S_OK);
  QkComPtr<IXMLDOMElement> r;
  doc3->get_documentElement(r.put());
  QkComPtr<IXMLDOMNode> na, nb;
  r->get_firstChild(na.put());
  na->get_firstChild(nb.put());
  EXPECT_EQ(Name(nb.get()), u"p:b");
  // Moves p:b out of a, whose xmlns:p it relied on; a is then removed, so the declaration must
  // already have gone along.
  Append(r.get(), nb.get());
  ASSERT_EQ(r->removeChild(na.get(), out.put()), S_OK);
  ASSERT_EQ(Save(doc3.get(), Path("ns.xml")), S_OK);
  EXPECT_EQ(ReadWholeFile(Path("ns.xml")), "<r><p:b xmlns:p=\"urn:x\"/></r>\n");
  EXPECT_EQ(XmlLint(Path("ns.xml")), 0);
}

TEST_F(XmlDom, NodesOfAnotherDocumentAreCopiedAndOutliveTheirDocument) {
  auto doc = NewDocument();
  auto root = Element(doc.get(), u"root");
  Append(doc.get(), root.get());
  QkComPtr<IXMLDOMNode> appended;
  QkComPtr<IXMLDOMElement> fragRoot;
  {
    auto scratch = NewDocument();
    VARIANT_BOOL ok;
    ASSERT_EQ(scratch->loadXML(Bstr(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><frag a='1'><b>x</b></frag>"), &ok),
              S_OK);
    ASSERT_EQ(scratch->get_documentElement(fragRoot.put()), S_OK);
    QkComPtr<IXMLDOMNode> n;
    // Asks for the same interface that appendChild returns, so the two pointers can be compared.
    fragRoot->QueryInterface(IID_IXMLDOMNode, n.put_void());
    ASSERT_EQ(root->appendChild(n.get(), appended.put()), S_OK);
    EXPECT_NE(appended.get(), n.get());  // a copy joined this document
  }
  // The scratch document is gone; its node and the copy are both usable.
  EXPECT_EQ(Name(fragRoot.get()), u"frag");
  EXPECT_EQ(Text(appended.get()), u"x");
  EXPECT_EQ(Children(root.get()), (std::vector<std::u16string>{u"frag"}));
  ASSERT_EQ(Save(doc.get(), Path("merged.xml")), S_OK);
  // Just the element is copied; the scratch document's declaration does not come with it.
  EXPECT_EQ(ReadWholeFile(Path("merged.xml")), "<root><frag a=\"1\"><b>x</b></frag></root>\n");
  EXPECT_EQ(XmlLint(Path("merged.xml")), 0);

  // A node keeps its document alive after the document object is released.
  QkComPtr<IXMLDOMNode> kept;
  {
    auto d = NewDocument();
    VARIANT_BOOL ok;
    d->loadXML(Bstr(u"<k><leaf/></k>"), &ok);
    QkComPtr<IXMLDOMElement> k;
    d->get_documentElement(k.put());
    k->get_firstChild(kept.put());
  }
  EXPECT_EQ(Name(kept.get()), u"leaf");
}

TEST_F(XmlDom, WhiteSpaceAndEncodings) {
  const std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                           "<a>\n  <b> keep </b>\n  <c xml:space=\"preserve\">\n  <d/>\n  </c>\n</a>\n";
  std::string latin = text;
  // A lone 0xE9 byte before a space is invalid UTF-8, so the load works only if the declared
  // encoding is followed.
  latin.insert(latin.find(" keep "), "\xe9");  // é in Latin-1
  WriteWholeFile(Path("latin.xml"), latin);
  auto doc = NewDocument();
  VARIANT_BOOL ok;
  ASSERT_EQ(Load(doc.get(), Path("latin.xml"), &ok), S_OK);
  QkComPtr<IXMLDOMElement> a;
  doc->get_documentElement(a.put());
  EXPECT_EQ(Children(a.get()), (std::vector<std::u16string>{u"b", u"c"}));
  // b gives "é keep ", and c gives a line feed with two spaces before d and again after it, both
  // kept by xml:space.
  EXPECT_EQ(Text(a.get()), u"\u00e9 keep \n  \n  ");
  QkComPtr<IXMLDOMNode> last;
  a->get_lastChild(last.put());
  EXPECT_EQ(Children(last.get()), (std::vector<std::u16string>{u"#text", u"d", u"#text"}));

  // Saved in the encoding the declaration names.
  ASSERT_EQ(Save(doc.get(), Path("latin-out.xml")), S_OK);
  std::string out = ReadWholeFile(Path("latin-out.xml"));
  EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << out;
  // UTF-8 would have written two bytes for this character, so the match proves Latin-1 output.
  EXPECT_NE(out.find("\xe9 keep "), std::string::npos);
  EXPECT_EQ(XmlLint(Path("latin-out.xml")), 0);

  // With preserveWhiteSpace every text stays.
  auto keep = NewDocument();
  // Must be set before loading, as that is when layout text is dropped.
  keep->put_preserveWhiteSpace(VARIANT_TRUE);
  ASSERT_EQ(Load(keep.get(), Path("latin.xml"), &ok), S_OK);
  QkComPtr<IXMLDOMElement> ka;
  keep->get_documentElement(ka.put());
  EXPECT_EQ(Children(ka.get()), (std::vector<std::u16string>{u"#text", u"b", u"#text", u"c", u"#text"}));

  // A UTF-16 document from text (its declared encoding is ignored) saved as UTF-16.
  auto wide = NewDocument();
  ASSERT_EQ(wide->loadXML(Bstr(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><w>\u4e2d</w>"), &ok), S_OK);
  QkComPtr<IXMLDOMNode> first;
  wide->get_firstChild(first.put());
  // The encoding is gone from the declaration's data, since a string in memory has none to
  // declare.
  EXPECT_EQ(Text(first.get()), u"version=\"1.0\"");
  QkComPtr<IXMLDOMProcessingInstruction> decl;
  wide->createProcessingInstruction(Bstr(u"xml"), Bstr(u"version=\"1.0\" encoding=\"UTF-16\""), decl.put());
  QkComPtr<IXMLDOMNode> old;
  ASSERT_EQ(wide->replaceChild(decl.get(), first.get(), old.put()), S_OK);
  ASSERT_EQ(Save(wide.get(), Path("wide.xml")), S_OK);
  EXPECT_EQ(XmlLint(Path("wide.xml")), 0);
  auto wback = NewDocument();
  ASSERT_EQ(Load(wback.get(), Path("wide.xml"), &ok), S_OK);
  QkComPtr<IXMLDOMElement> w;
  wback->get_documentElement(w.put());
  EXPECT_EQ(Text(w.get()), u"\u4e2d");

  // In UTF-7 even the declaration would be unreadable: such a document is saved in UTF-8.
  WriteWholeFile(Path("seven.xml"), "<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n<s>x</s>\n");
  auto seven = NewDocument();
  ASSERT_EQ(Load(seven.get(), Path("seven.xml"), &ok), S_OK);
  ASSERT_EQ(Save(seven.get(), Path("seven-out.xml")), S_OK);
  EXPECT_EQ(ReadWholeFile(Path("seven-out.xml")), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<s>x</s>\n");
  EXPECT_EQ(XmlLint(Path("seven-out.xml")), 0);

  bool dtdFlags[2];
  VARIANT_BOOL vb;
  doc->get_validateOnParse(&vb);
  dtdFlags[0] = vb;
  doc->get_resolveExternals(&vb);
  dtdFlags[1] = vb;
  EXPECT_FALSE(dtdFlags[0] || dtdFlags[1]);
  // Resolving externals cannot be switched on, while switching validation off is accepted because
  // it is off already.
  EXPECT_EQ(doc->put_resolveExternals(VARIANT_TRUE), E_NOTIMPL);
  EXPECT_EQ(doc->put_validateOnParse(VARIANT_FALSE), S_OK);
}

}  // namespace
