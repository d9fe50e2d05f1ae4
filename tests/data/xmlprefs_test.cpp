// XML preferences files: every value kind across a process restart, the file as xmllint and
// python3 read it, replacing and removing, loaded and unloaded objects, unreadable files, the
// base64 layout and the DOM helper functions with outside fragments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "child.h"
#include "data/qkxmlprefs.h"
#include "data_test_util.h"

namespace {

std::u16string PrefStr(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

const BYTE kBlob[] = {0x00, 0xFF, 0x10, 0x80, 0x7F, 'a', 'b', 'c', 0x01, 0x02};

// Writes every kind of value to the file named by argv[0].
QK_TEST_CHILD(xmlprefs_write) {
  std::u16string path = qktest::Wide(argv[0]);
  CXMLPrefs prefs;
  if (prefs.Init(path.c_str()) != S_OK) return 1;
  // The string is written by its own load and save; the others in one loaded session.
  if (prefs.SetPrefString(u"Name", u"Caf\u00e9 <&> \"q\" \u65e5", u"the name") != S_OK) return 3;
  if (prefs.LoadPrefFile() != S_OK) return 4;
  BYTE big[200];
  for (int i = 0; i < 200; ++i) big[i] = BYTE(i * 7 + 3);
  HRESULT r[] = {
      prefs.SetPrefBinary(u"Blob", kBlob, sizeof kBlob, nullptr),
      prefs.SetPrefBinary(u"Big", big, sizeof big, u"two hundred bytes"),
      prefs.SetPrefBinary(u"Empty", nullptr, 0, nullptr),
      prefs.SetPrefBool(u"Flag", 5, nullptr),
      prefs.SetPref(u"Dword", DWORD(4000000000u), nullptr),
      prefs.SetPref(u"Int", -123456, nullptr),
      prefs.SetPref(u"Long64", LONGLONG(-9000000000123LL), nullptr),
      prefs.SetPref(u"Double", 2.5, nullptr),
      prefs.SetPref(u"Float", 0.25f, nullptr),
  };
  for (HRESULT hr : r)
    if (hr != S_OK) return 2;
  return prefs.SavePrefsToFile() == S_OK ? 0 : 5;
}

TEST(XmlPrefs, EveryKindAcrossAProcessRestart) {
  qktest::TempDir dir;
  std::string path = dir.path + "/prefs.xml";
  ASSERT_EQ(QkRunChild("xmlprefs_write", {path}), 0);

  std::u16string wpath = qktest::Wide(path);
  CXMLPrefs prefs;
  ASSERT_EQ(prefs.Init(wpath.c_str()), S_OK);
  WCHAR text[64];
  EXPECT_EQ(prefs.GetPrefString(u"name", text, 64), S_OK);  // names without case
  EXPECT_EQ(PrefStr(text), u"Caf\u00e9 <&> \"q\" \u65e5");
  BYTE blob[16];
  DWORD count = 0;
  EXPECT_EQ(prefs.GetPrefBinaryEx(u"Blob", blob, sizeof blob, &count), S_OK);
  EXPECT_EQ(count, sizeof kBlob);
  EXPECT_EQ(std::memcmp(blob, kBlob, sizeof kBlob), 0);
  EXPECT_EQ(blob[sizeof kBlob], 0);  // the rest of the buffer is cleared
  BYTE big[300];
  EXPECT_EQ(prefs.GetPrefBinaryEx(u"Big", big, sizeof big, &count), S_OK);
  EXPECT_EQ(count, 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(big[i], BYTE(i * 7 + 3));
  // A smaller buffer is filled and the count is its size.
  EXPECT_EQ(prefs.GetPrefBinaryEx(u"Big", big, 5, &count), S_OK);
  EXPECT_EQ(count, 5u);
  std::memset(blob, 0xEE, sizeof blob);
  EXPECT_EQ(prefs.GetPrefBinaryEx(u"Empty", blob, sizeof blob, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(blob[0], 0);
  int b = 0;
  EXPECT_EQ(prefs.GetPrefBool(u"Flag", &b, 7), S_OK);
  EXPECT_EQ(b, 1);
  DWORD dw = 0;
  EXPECT_EQ(prefs.GetPref(u"Dword", &dw, DWORD(0)), S_OK);
  EXPECT_EQ(dw, 4000000000u);
  int i = 0;
  EXPECT_EQ(prefs.GetPref(u"Int", &i, 0), S_OK);
  EXPECT_EQ(i, -123456);
  LONGLONG ll = 0;
  EXPECT_EQ(prefs.GetPref(u"Long64", &ll, LONGLONG(0)), S_OK);
  EXPECT_EQ(ll, -9000000000123LL);
  double d = 0;
  EXPECT_EQ(prefs.GetPref(u"Double", &d, 0.0), S_OK);
  EXPECT_EQ(d, 2.5);
  float f = 0;
  EXPECT_EQ(prefs.GetPref(u"Float", &f, 0.0f), S_OK);
  EXPECT_EQ(f, 0.25f);
  EXPECT_EQ(prefs.GetPrefString(u"Double", text, 64), S_OK);
  EXPECT_EQ(PrefStr(text), u"2.50000000");

  // The types must match: an int is not a DWORD; the default stays.
  dw = 77;
  EXPECT_EQ(prefs.GetPref(u"Int", &dw, DWORD(77)), QK_E_NOTFOUND);
  EXPECT_EQ(dw, 77u);
  EXPECT_EQ(prefs.GetPref(u"Missing", &i, 9), QK_E_NOTFOUND);
  EXPECT_EQ(i, 9);
  WCHAR untouched[4] = u"abc";
  EXPECT_EQ(prefs.GetPrefString(u"Missing", untouched, 4), QK_E_NOTFOUND);
  EXPECT_EQ(PrefStr(untouched), u"abc");

  // The file: well-formed for xmllint, binary values standard base64 for python3.
  EXPECT_EQ(qktest::Run("xmllint --noout '" + path + "'"), "");
  std::string py = qktest::Run(
      "/usr/bin/python3 -c \"import sys,base64,xml.etree.ElementTree as E\n"
      "r=E.parse(sys.argv[1]).getroot()\n"
      "for p in r.findall('Pref'):\n"
      "  if p.get('TYPE')=='AS_BINARY': print(p.get('ID'), base64.b64decode(p.text or '').hex())\n"
      "  else: print(p.get('ID'), p.get('TYPE'), p.text)\" '" + path + "'");
  std::string bigHex;
  for (int k = 0; k < 200; ++k) {
    char h[3];
    snprintf(h, sizeof h, "%02x", BYTE(k * 7 + 3));
    bigHex += h;
  }
  EXPECT_EQ(py,
            "Name AS_STRING Caf\xC3\xA9 <&> \"q\" \xE6\x97\xA5\n"
            "Blob 00ff10807f6162630102\n"
            "Big " + bigHex + "\n"
            "Empty \n"
            "Flag AS_BOOL 1\n"
            "Dword AS_DWORD 4000000000\n"
            "Int AS_INT -123456\n"
            "Long64 AS_LONGLONG -9000000000123\n"
            "Double AS_DOUBLE 2.50000000\n"
            "Float AS_FLOAT 0.25000000\n");
  std::string raw = qktest::ReadFile(path);
  EXPECT_EQ(raw.find("\t"), std::string::npos);
  EXPECT_NE(raw.find("<!--the name-->"), std::string::npos);
}

TEST(XmlPrefs, ReplaceRemoveAndComments) {
  qktest::TempDir dir;
  std::string path = dir.path + "/p.xml";
  std::u16string wpath = qktest::Wide(path);
  CXMLPrefs prefs;
  ASSERT_EQ(prefs.Init(wpath.c_str()), S_OK);
  EXPECT_EQ(prefs.FindPref(u"x"), QK_E_NOTFOUND);
  EXPECT_EQ(qktest::Run("xmllint --noout '" + path + "'"), "");
  EXPECT_NE(qktest::ReadFile(path).find("<Preferences"), std::string::npos);

  EXPECT_EQ(prefs.SetPref(u"A", 1, u"first comment"), S_OK);
  EXPECT_EQ(prefs.SetPref(u"B", 2, nullptr), S_OK);
  // Setting again replaces in place (the type may change) and keeps the first comment.
  EXPECT_EQ(prefs.SetPrefString(u"a", u"text", u"ignored comment"), S_OK);
  std::string raw = qktest::ReadFile(path);
  EXPECT_NE(raw.find("first comment"), std::string::npos);
  EXPECT_EQ(raw.find("ignored comment"), std::string::npos);
  EXPECT_LT(raw.find("first comment"), raw.find("TYPE=\"AS_STRING\""));
  EXPECT_LT(raw.find("AS_STRING"), raw.find("ID=\"B\""));
  int v = 0;
  EXPECT_EQ(prefs.GetPref(u"A", &v, 0), QK_E_NOTFOUND);
  EXPECT_EQ(prefs.FindPref(u"A"), S_OK);

  // Removing takes the comment before it along; the change is in the file.
  EXPECT_EQ(prefs.RemovePref(u"A"), S_OK);
  EXPECT_EQ(prefs.RemovePref(u"A"), QK_E_NOTFOUND);
  raw = qktest::ReadFile(path);
  EXPECT_EQ(raw.find("first comment"), std::string::npos);
  EXPECT_EQ(raw.find("ID=\"A\""), std::string::npos);
  EXPECT_NE(raw.find("ID=\"B\""), std::string::npos);
  EXPECT_EQ(qktest::Run("xmllint --noout '" + path + "'"), "");
  EXPECT_EQ(prefs.FindPref(nullptr), E_INVALIDARG);
}

TEST(XmlPrefs, LoadedObjectWritesOnlyWhenSaved) {
  qktest::TempDir dir;
  std::string path = dir.path + "/p.xml";
  std::u16string wpath = qktest::Wide(path);
  CXMLPrefs prefs;
  ASSERT_EQ(prefs.Init(wpath.c_str()), S_OK);
  ASSERT_EQ(prefs.LoadPrefFile(), S_OK);
  EXPECT_EQ(prefs.LoadPrefFile(), S_OK);  // already loaded
  EXPECT_EQ(prefs.SavePrefsToFile(), E_FAIL);  // unchanged: nothing written
  ASSERT_EQ(prefs.LoadPrefFile(), S_OK);
  EXPECT_EQ(prefs.SetPref(u"V", 5, nullptr), S_OK);
  {
    CXMLPrefs other;  // another object reads the file afresh: nothing yet
    ASSERT_EQ(other.Init(wpath.c_str()), S_OK);
    EXPECT_EQ(other.FindPref(u"V"), QK_E_NOTFOUND);
  }
  EXPECT_EQ(prefs.SavePrefsToFile(), S_OK);
  EXPECT_EQ(prefs.FindPref(u"V"), S_OK);
  // A forced save writes an unchanged document, to another path too.
  std::u16string copy = qktest::Wide(dir.path + "/copy.xml");
  ASSERT_EQ(prefs.LoadPrefFile(), S_OK);
  EXPECT_EQ(prefs.SavePrefsToFile(copy.c_str(), TRUE), S_OK);
  CXMLPrefs c;
  ASSERT_EQ(c.Init(copy.c_str()), S_OK);
  EXPECT_EQ(c.FindPref(u"V"), S_OK);

  // The destructor writes a loaded, changed object; assignment shares the document safely.
  {
    CXMLPrefs a;
    ASSERT_EQ(a.Init(wpath.c_str()), S_OK);
    ASSERT_EQ(a.LoadPrefFile(), S_OK);
    EXPECT_EQ(a.SetPref(u"W", 6, nullptr), S_OK);
    CXMLPrefs b;
    b = a;
  }
  EXPECT_EQ(prefs.FindPref(u"W"), S_OK);
}

TEST(XmlPrefs, UnreadableFilesAreKeptAside) {
  qktest::TempDir dir;
  std::string path = dir.path + "/p.xml";
  std::u16string wpath = qktest::Wide(path);
  qktest::WriteFile(path, "<Preferences><Pref");
  CXMLPrefs prefs;
  EXPECT_EQ(prefs.Init(wpath.c_str()), S_OK);
  EXPECT_EQ(qktest::ReadFile(path + ".bak"), "<Preferences><Pref");
  EXPECT_EQ(qktest::Run("xmllint --noout '" + path + "'"), "");
  EXPECT_EQ(prefs.FindPref(u"x"), QK_E_NOTFOUND);

  // A second unreadable file while "<path>.bak" exists: both are kept.
  qktest::WriteFile(path, "not xml at all");
  CXMLPrefs again;
  EXPECT_EQ(again.Init(wpath.c_str()), S_OK);
  EXPECT_EQ(qktest::ReadFile(path + ".bak"), "<Preferences><Pref");
  EXPECT_EQ(qktest::ReadFile(path + ".bak.1"), "not xml at all");
  EXPECT_EQ(again.SetPref(u"k", 1, nullptr), S_OK);

  // A readable file whose one element is not the root: no root can be added (a document has
  // one element), so every operation leaves the file alone.
  const std::string other = "<?xml version=\"1.0\"?><Other/>";
  qktest::WriteFile(path, other);
  CXMLPrefs noRoot;
  EXPECT_EQ(noRoot.Init(wpath.c_str()), E_FAIL);
  int v = 3;
  EXPECT_EQ(noRoot.SetPref(u"k", 2, nullptr), E_UNEXPECTED);
  EXPECT_EQ(noRoot.GetPref(u"k", &v, 4), E_UNEXPECTED);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(noRoot.FindPref(u"k"), QK_E_NOTFOUND);
  EXPECT_EQ(noRoot.RemovePref(u"k"), QK_E_NOTFOUND);
  EXPECT_EQ(qktest::ReadFile(path), other);
}

// A preferences file from outside cannot load a DTD, substitute entities or reach out.
TEST(XmlPrefs, OutsideXmlIsNotExpanded) {
  CoInitialize(nullptr);
  qktest::TempDir dir;
  std::string secret = dir.path + "/secret.txt";
  qktest::WriteFile(secret, "SECRET");
  std::string path = dir.path + "/p.xml";
  qktest::WriteFile(path, "<?xml version=\"1.0\"?>\n<!DOCTYPE Preferences [\n"
                          "<!ENTITY x SYSTEM \"file://" + secret + "\">\n<!ENTITY y \"inner\">]>\n"
                          "<Preferences><Pref ID=\"a\" TYPE=\"AS_STRING\">&x;&y;</Pref></Preferences>\n");
  CXMLPrefs prefs;
  ASSERT_EQ(prefs.Init(qktest::Wide(path).c_str()), S_OK);
  WCHAR text[32] = u"?";
  EXPECT_EQ(prefs.GetPrefString(u"a", text, 32), S_OK);
  EXPECT_EQ(PrefStr(text), u"");

  IXMLDOMDocument* doc = nullptr;
  ASSERT_EQ(XMLCreateEmptyDocument(&doc), S_OK);
  IXMLDOMNode* root = nullptr;
  ASSERT_EQ(XMLCreateAndAddElement(doc, doc, u"root", &root), S_OK);
  // A fragment that refers to an external entity is refused: nothing is appended.
  IXMLDOMNode* frag = reinterpret_cast<IXMLDOMNode*>(1);
  std::u16string xml = qktest::Wide("<!DOCTYPE f [<!ENTITY x SYSTEM \"file://" + secret + "\">]><f>&x;</f>");
  EXPECT_LT(XMLCreateAndAddNodeFromXMLFragment(nullptr, root, xml.c_str(), &frag), 0);
  EXPECT_EQ(frag, nullptr);
  IXMLDOMNode* child = nullptr;
  EXPECT_EQ(root->get_firstChild(&child), S_FALSE);
  // A fragment that does not parse is not appended.
  EXPECT_LT(XMLCreateAndAddNodeFromXMLFragment(nullptr, root, u"<a><b></a>", &frag), 0);
  EXPECT_EQ(frag, nullptr);
  root->Release();
  doc->Release();
}

TEST(XmlPrefs, DomHelpers) {
  CoInitialize(nullptr);
  IXMLDOMDocument* doc = nullptr;
  ASSERT_EQ(XMLCreateEmptyDocument(&doc), S_OK);
  IXMLDOMNode* top = nullptr;
  ASSERT_EQ(XMLGetDocumentRootNode(doc, &top), S_OK);  // no element yet: the document itself
  DOMNodeType type = NODE_INVALID;
  top->get_nodeType(&type);
  EXPECT_EQ(type, NODE_DOCUMENT);
  top->Release();
  IXMLDOMNode* root = nullptr;
  ASSERT_EQ(XMLCreateAndAddElement(doc, doc, u"root", &root), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"1 & 2");
  IXMLDOMNode* e = nullptr;
  EXPECT_EQ(XMLCreateAndAddElementWithAttribute(doc, root, u"item", u"k", v, &e), S_OK);
  VariantClear(&v);
  IXMLDOMNode* t = nullptr;
  EXPECT_EQ(XMLCreateAndAddTextElement(doc, e, u"body <text>", &t), S_OK);
  IXMLDOMNode* c = nullptr;
  EXPECT_EQ(XMLCreateAndAddComment(doc, root, u"note", &c), S_OK);
  IXMLDOMNode* f = nullptr;
  EXPECT_EQ(XMLCreateAndAddNodeFromXMLFragment(doc, root, u"<frag a=\"b\"><x>y</x></frag>", &f), S_OK);
  ASSERT_EQ(XMLGetDocumentRootNode(doc, &top), S_OK);
  BSTR name = nullptr;
  top->get_nodeName(&name);
  EXPECT_EQ(PrefStr(name), u"root");
  SysFreeString(name);
  IXMLDOMNode* none = reinterpret_cast<IXMLDOMNode*>(1);
  EXPECT_EQ(XMLAppendChild(nullptr, root, &none), E_POINTER);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(XMLCreateEmptyDocument(nullptr), E_POINTER);

  qktest::TempDir dir;
  std::string path = dir.path + "/d.xml";
  BSTR p = SysAllocString(qktest::Wide(path).c_str());
  VARIANT dest;
  VariantInit(&dest);
  dest.vt = VT_BSTR;
  dest.bstrVal = p;
  EXPECT_EQ(doc->save(dest), S_OK);
  VariantClear(&dest);
  EXPECT_EQ(qktest::Run("xmllint --xpath 'concat(/root/item/@k, \"|\", /root/item, \"|\", /root/frag/x)' '" +
                        path + "'"),
            "1 & 2|body <text>|y\n");
  for (IXMLDOMNode* n : {top, root, e, t, c, f}) n->Release();
  doc->Release();
}

TEST(XmlPrefs, Base64Layout) {
  struct Case {
    DWORD size;
    size_t lines;  // lines between the leading and the final CR LF
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {56, 1}, {57, 2}, {58, 2}, {114, 3}, {200, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<BYTE> data(c.size);
    for (DWORD i = 0; i < c.size; ++i) data[i] = BYTE(i * 31 + 7);
    BSTR text = qk::Base64Encode(data.data(), c.size);
    std::u16string s(text, SysStringLen(text));
    SysFreeString(text);
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s.substr(0, 2), u"\r\n");
    EXPECT_EQ(s.substr(s.size() - 2), u"\r\n");
    std::u16string body = s.substr(2, s.size() - 4);
    size_t lines = 1, at = 0;
    for (size_t k; (k = body.find(u"\r\n", at)) != std::u16string::npos; at = k + 2) {
      EXPECT_EQ(k - at, 76u);
      ++lines;
    }
    EXPECT_EQ(lines, c.lines);
    std::vector<BYTE> back(c.size + 4);
    EXPECT_EQ(qk::Base64Decode(s.c_str(), back.data(), back.size()), c.size);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), c.size), 0);
  }
  BSTR empty = qk::Base64Encode(nullptr, 0);
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
  BYTE out[4];
  EXPECT_EQ(qk::Base64Decode(u"TWFu", out, 4), 3u);
  EXPECT_EQ(qk::Base64Decode(u" T W\r\nE=", out, 4), 2u);  // others skipped; 3 characters: 2 bytes
  EXPECT_EQ(qk::Base64Decode(u"T", out, 4), 0u);
}

}  // namespace
