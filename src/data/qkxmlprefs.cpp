/*
 * Keeps named, typed settings in an XML file by way of the MSXML DOM: "Pref" elements with ID and
 * TYPE attributes under one "Preferences" root. A getter or setter loads the file when nothing is
 * held, works on the tree, and then saves and lets go only if it did the loading itself. A caller
 * that loads first can therefore run many operations on one tree, which stays in memory until
 * SavePrefsToFile. The document, its root and the loaded and changed flags are the state these
 * steps share. Init comes first, since it sets the path. Binary values pass through the base64
 * pair, and the free DOM helpers build the nodes.
 */
#include "data/qkxmlprefs.h"

#include <cstring>

#include "base/qkconvert.h"
#include "base/qkfileops.h"
#include "base/qklocale.h"

namespace {

// MSXML takes the encoding of a saved file from this declaration, so changing it here changes the
// bytes on disk.
constexpr const WCHAR* kDeclarationData = u"version=\"1.0\" encoding=\"UTF-8\"";
constexpr const WCHAR* kRootName = u"Preferences";
// Compared with case when the children are walked, unlike the root's name and the ID and TYPE
// values, which match in any case.
constexpr const WCHAR* kPrefName = u"Pref";

// A BSTR that frees itself.
class Bstr {
 public:
  Bstr() = default;
  // A null text and a failed allocation both leave null, which is why callers test get() before
  // they use the string.
  explicit Bstr(LPCWSTR text) : s_(text ? SysAllocString(text) : nullptr) {}
  ~Bstr() { SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return s_; }
  // Frees the held string first, because the callee overwrites the pointer without looking at it.
  BSTR* out() {
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  BSTR detach() {
    BSTR s = s_;
    s_ = nullptr;
    return s;
  }

 private:
  BSTR s_ = nullptr;
};

// A COM pointer that releases itself.
template <typename T>
class Ptr {
 public:
  Ptr() = default;
  ~Ptr() { reset(); }
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Releases the held pointer before giving out its address, so one holder can be filled again in
  // a loop without leaking a reference.
  T** out() {
    reset();
    return &p_;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// The variant only borrows the string: it must not be cleared, and the owning Bstr has to outlive
// the call it is passed to. Clearing it would free the string twice.
VARIANT StringVariant(BSTR s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = s;
  return v;
}

// On success the caller owns a new reference. A null input gives E_POINTER, which is how the
// append helpers report a missing parent or child.
HRESULT AsNode(IUnknown* unknown, IXMLDOMNode** node) {
  *node = nullptr;
  if (!unknown) return E_POINTER;
  return unknown->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(node));
}

// COM must already be initialised on the calling thread. Init does that; the free helpers and
// LoadPrefFile do not.
HRESULT CreateDocument(IXMLDOMDocument** document) {
  *document = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                reinterpret_cast<void**>(document));
  if (FAILED(hr)) {
    *document = nullptr;
    return hr;
  }
  return *document ? S_OK : E_UNEXPECTED;
}

// Has to run on the empty document, before the root is added, because an XML declaration may only
// stand at the very start.
HRESULT AppendDeclaration(IXMLDOMDocument* document) {
  Bstr target(u"xml"), data(kDeclarationData);
  if (!target.get() || !data.get()) return E_OUTOFMEMORY;
  Ptr<IXMLDOMProcessingInstruction> pi;
  HRESULT hr = document->createProcessingInstruction(target.get(), data.get(), pi.out());
  if (FAILED(hr)) return hr;
  return XMLAppendChild(document, pi.get(), nullptr);
}

HRESULT NodeName(IXMLDOMNode* node, BSTR* name) { return node->get_nodeName(name); }

// The first top-level element named "Preferences" without regard to case (a document type
// declaration of that name is not the root).
HRESULT FindRoot(IXMLDOMDocument* document, IXMLDOMNode** root) {
  *root = nullptr;
  Ptr<IXMLDOMNode> node;
  HRESULT hr = document->get_firstChild(node.out());
  // The DOM answers S_FALSE with a null node after the last sibling, so both conditions end the
  // walk.
  while (hr == S_OK && node.get()) {
    Bstr name;
    DOMNodeType type = NODE_INVALID;
    if (SUCCEEDED(node->get_nodeType(&type)) && type == NODE_ELEMENT && SUCCEEDED(NodeName(node.get(), name.out())) &&
        name.get() && lstrcmpiW(name.get(), kRootName) == 0) {
      *root = node.detach();
      return S_OK;
    }
    // The next sibling is fetched while the current node is still held; detach then moves the
    // reference over, so it is released exactly once.
    Ptr<IXMLDOMNode> next;
    hr = node->get_nextSibling(next.out());
    node.reset();
    *node.out() = next.detach();
  }
  return QK_E_NOTFOUND;
}

// Reads an attribute as text; false when it is missing.
bool GetAttributeText(IXMLDOMElement* element, LPCWSTR name, Bstr* value) {
  Bstr n(name);
  if (!n.get()) return false;
  VARIANT v;
  VariantInit(&v);
  // A missing attribute comes back as S_FALSE with a null variant, not as an error code, so
  // testing with FAILED would not be enough.
  if (element->getAttribute(n.get(), &v) != S_OK || v.vt != VT_BSTR) {
    VariantClear(&v);
    return false;
  }
  *value->out() = v.bstrVal;  // taken over
  return true;
}

// S_OK means the file was read and parsed. A file the DOM could not load may give S_FALSE, a
// success code, so callers must compare with S_OK rather than use SUCCEEDED.
HRESULT LoadDocument(IXMLDOMDocument* document, LPCWSTR path) {
  Bstr p(path);
  if (!p.get()) return E_OUTOFMEMORY;
  VARIANT_BOOL ok = VARIANT_FALSE;
  HRESULT hr = document->load(StringVariant(p.get()), &ok);
  if (SUCCEEDED(hr) && !ok) hr = S_FALSE;
  return hr;
}

// Moves an unreadable file aside: "<path>.bak", or when that name is taken "<path>.bak.1",
// ".bak.2" and so on, so that no earlier copy is lost.
HRESULT MoveAside(LPCWSTR path) {
  // Room for a path of 259 characters, the most m_path holds, plus the longest suffix ".bak.999":
  // 267 characters and the terminator.
  WCHAR target[300];
  for (int i = 0; i < 1000; ++i) {
    if (i == 0) {
      wsprintfW(target, u"%s.bak", path);
    } else {
      wsprintfW(target, u"%s.bak.%d", path, i);
    }
    // Without the replace flag a taken name makes the move fail, and the loop tries the next
    // number. Any other error, such as a denied access, ends the search at once because another
    // name would not help.
    if (MoveFileExW(path, target, 0)) return S_OK;
    DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS) return HRESULT_FROM_WIN32(e);
  }
  return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
}

}  // namespace

// ---- base64 -------------------------------------------------------------------------------------
namespace qk {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 19 groups of 4 characters make lines of 76 characters, each holding 57 bytes.
constexpr DWORD kGroupsPerLine = 19;
}  // namespace

// The result starts and ends with a line break, and the caller frees it. Empty input gives an
// empty string; null means the result would be too long or memory ran out.
BSTR Base64Encode(const void* data, DWORD size) {
  if (size == 0 || !data) return SysAllocStringLen(u"", 0);
  const BYTE* p = static_cast<const BYTE*>(data);
  // Widened before the addition, since a size close to the DWORD maximum would wrap around to a
  // tiny count.
  ULONGLONG groups = (ULONGLONG(size) + 2) / 3;
  ULONGLONG whole = size / 3;
  ULONGLONG fullLines = whole / kGroupsPerLine;
  // Must match exactly what the code below writes. For 58 bytes there are 20 groups, 19 of them
  // whole, and one full line: 2 + 80 + 2 + 2 = 86 characters. For 1 byte it is 2 + 4 + 0 + 2 = 8.
  ULONGLONG chars = 2 + groups * 4 + fullLines * 2 + 2;
  // A BSTR stores its length in bytes in 32 bits, at two bytes a character; this bound keeps that
  // product from overflowing.
  if (chars > 0x7FFFFFF0ull) return nullptr;
  BSTR out = SysAllocStringLen(nullptr, UINT(chars));
  if (!out) return nullptr;
  WCHAR* o = out;
  *o++ = '\r', *o++ = '\n';
  DWORD inLine = 0;
  DWORD i = 0;
  for (ULONGLONG g = 0; g < whole; ++g, i += 3) {
    // Three bytes become 24 bits, cut into four 6-bit indexes. 0x4D 0x61 0x6E gives 19, 22, 5 and
    // 46, which is "TWFu".
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = WCHAR(kAlphabet[v >> 18]);
    *o++ = WCHAR(kAlphabet[(v >> 12) & 63]);
    *o++ = WCHAR(kAlphabet[(v >> 6) & 63]);
    *o++ = WCHAR(kAlphabet[v & 63]);
    if (++inLine == kGroupsPerLine) {
      *o++ = '\r', *o++ = '\n';
      inLine = 0;
    }
  }
  // One or two bytes may be left. Missing bits count as zero and "=" fills the group: 0x4D alone
  // gives "TQ==", 0x4D 0x61 gives "TWE=".
  DWORD rest = size - i;
  if (rest) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    *o++ = WCHAR(kAlphabet[v >> 18]);
    *o++ = WCHAR(kAlphabet[(v >> 12) & 63]);
    *o++ = rest == 2 ? WCHAR(kAlphabet[(v >> 6) & 63]) : WCHAR('=');
    *o++ = '=';
  }
  *o++ = '\r', *o++ = '\n';
  *o = 0;
  return out;
}

// Returns the full decoded length even when the output is null or too small, so a caller can
// measure first and must cut the result to its capacity itself. Characters outside the alphabet
// are skipped, line breaks and "=" included, so decoding does not stop at the padding.
SIZE_T Base64Decode(LPCWSTR text, void* output, SIZE_T capacity) {
  if (!text) return 0;
  BYTE* out = static_cast<BYTE*>(output);
  SIZE_T n = 0;
  uint32_t acc = 0;
  int have = 0;
  auto put = [&](BYTE b) {
    // Counting goes on after the buffer is full; only the store is held back.
    if (out && n < capacity) out[n] = b;
    ++n;
  };
  for (LPCWSTR p = text; *p; ++p) {
    WCHAR c = *p;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      continue;
    }
    acc = (acc << 6) | uint32_t(v);
    if (++have == 4) {
      put(BYTE(acc >> 16));
      put(BYTE(acc >> 8));
      put(BYTE(acc));
      acc = 0;
      have = 0;
    }
  }
  // The tail is judged by how many characters remain, not by "=". Two carry 12 bits, of which the
  // low 4 are filler: "TQ" is 0x4D0, and shifting by 4 gives 0x4D. Three carry 18 bits with 2 of
  // filler. A single one holds only 6 bits and yields no byte.
  if (have == 2) {
    put(BYTE(acc >> 4));
  } else if (have == 3) {
    put(BYTE(acc >> 10));
    put(BYTE(acc >> 2));
  }
  return n;
}

}  // namespace qk

// ---- DOM helpers --------------------------------------------------------------------------------
QK_API HRESULT XMLCreateEmptyDocument(IXMLDOMDocument** document) {
  // The caller owns the returned document, which holds just the declaration. On failure the
  // pointer is left null.
  if (!document) return E_POINTER;
  HRESULT hr = CreateDocument(document);
  if (FAILED(hr)) return hr;
  hr = AppendDeclaration(*document);
  if (FAILED(hr)) {
    (*document)->Release();
    *document = nullptr;
  }
  return hr;
}

// Both arguments are queried for the node interface, so any DOM interface pointer will do, the
// document itself included. The new node is optional; when asked for, the caller gets a reference
// of its own.
QK_API HRESULT XMLAppendChild(IUnknown* parent, IUnknown* child, IXMLDOMNode** newNode) {
  if (newNode) *newNode = nullptr;
  Ptr<IXMLDOMNode> p, c;
  HRESULT hr = AsNode(parent, p.out());
  if (FAILED(hr)) return hr;
  hr = AsNode(child, c.out());
  if (FAILED(hr)) return hr;
  Ptr<IXMLDOMNode> added;
  hr = p->appendChild(c.get(), added.out());
  if (SUCCEEDED(hr) && newNode) *newNode = added.detach();
  return hr;
}

// A null text makes an empty comment rather than an error.
QK_API HRESULT XMLCreateAndAddComment(IXMLDOMDocument* document, IUnknown* parent, LPCWSTR text,
                                      IXMLDOMNode** node) {
  if (node) *node = nullptr;
  if (!document) return E_POINTER;
  Bstr t(text ? text : u"");
  if (!t.get()) return E_OUTOFMEMORY;
  Ptr<IXMLDOMComment> comment;
  HRESULT hr = document->createComment(t.get(), comment.out());
  if (FAILED(hr)) return hr;
  return XMLAppendChild(parent, comment.get(), node);
}

QK_API HRESULT XMLCreateAndAddElement(IXMLDOMDocument* document, IUnknown* parent, LPCWSTR name,
                                      IXMLDOMNode** node) {
  if (node) *node = nullptr;
  if (!document || !name) return E_POINTER;
  Bstr n(name);
  if (!n.get()) return E_OUTOFMEMORY;
  Ptr<IXMLDOMElement> element;
  HRESULT hr = document->createElement(n.get(), element.out());
  if (FAILED(hr)) return hr;
  return XMLAppendChild(parent, element.get(), node);
}

QK_API HRESULT XMLCreateAndAddElementWithAttribute(IXMLDOMDocument* document, IUnknown* parent, LPCWSTR name,
                                                   LPCWSTR attributeName, VARIANT attributeValue,
                                                   IXMLDOMNode** node) {
  if (node) *node = nullptr;
  if (!document || !name || !attributeName) return E_POINTER;
  Bstr n(name), a(attributeName);
  if (!n.get() || !a.get()) return E_OUTOFMEMORY;
  Ptr<IXMLDOMElement> element;
  HRESULT hr = document->createElement(n.get(), element.out());
  if (FAILED(hr)) return hr;
  // The attribute is set before the element joins the tree, so a refused value leaves the tree as
  // it was. The variant stays the caller's to clear.
  hr = element->setAttribute(a.get(), attributeValue);
  if (FAILED(hr)) return hr;
  return XMLAppendChild(parent, element.get(), node);
}

QK_API HRESULT XMLCreateAndAddTextElement(IXMLDOMDocument* document, IUnknown* parent, LPCWSTR text,
                                          IXMLDOMNode** node) {
  if (node) *node = nullptr;
  if (!document) return E_POINTER;
  Bstr t(text ? text : u"");
  if (!t.get()) return E_OUTOFMEMORY;
  Ptr<IXMLDOMText> textNode;
  HRESULT hr = document->createTextNode(t.get(), textNode.out());
  if (FAILED(hr)) return hr;
  return XMLAppendChild(parent, textNode.get(), node);
}

QK_API HRESULT XMLGetDocumentRootNode(IXMLDOMDocument* document, IXMLDOMNode** node) {
  if (!node) return E_POINTER;
  *node = nullptr;
  if (!document) return E_POINTER;
  Ptr<IXMLDOMElement> element;
  if (SUCCEEDED(document->get_documentElement(element.out())) && element.get())
    return AsNode(element.get(), node);
  // A document without a root element answers with its own node, which lets callers append to it
  // directly.
  return AsNode(document, node);
}

// The fragment is parsed as a document of its own, so it needs exactly one top-level element. Only
// that element is moved under the parent; comments or instructions beside it are left behind with
// the scratch document.
QK_API HRESULT XMLCreateAndAddNodeFromXMLFragment(IXMLDOMDocument*, IUnknown* parent, LPCWSTR xml,
                                                  IXMLDOMNode** node) {
  if (node) *node = nullptr;
  if (!xml || !parent) return E_POINTER;
  Ptr<IXMLDOMNode> p;
  HRESULT hr = AsNode(parent, p.out());
  if (FAILED(hr)) return hr;
  Ptr<IXMLDOMDocument> scratch;
  hr = CreateDocument(scratch.out());
  if (FAILED(hr)) return hr;
  Bstr text(xml);
  if (!text.get()) return E_OUTOFMEMORY;
  VARIANT_BOOL ok = VARIANT_FALSE;
  hr = scratch->loadXML(text.get(), &ok);
  if (FAILED(hr)) return hr;
  // (A fragment that does not parse leaves the scratch document empty; appending a document
  // then fails in the DOM.)
  Ptr<IXMLDOMNode> top;
  hr = XMLGetDocumentRootNode(scratch.get(), top.out());
  if (FAILED(hr)) return hr;
  Ptr<IXMLDOMNode> added;
  hr = p->appendChild(top.get(), added.out());
  if (SUCCEEDED(hr) && node) *node = added.detach();
  return hr;
}

// ---- the preferences object ---------------------------------------------------------------------
CXMLPrefs::CXMLPrefs() = default;

// Pending changes are written here as a last resort, and a failure cannot be reported. Call
// SavePrefsToFile beforehand when the result matters.
CXMLPrefs::~CXMLPrefs() { SavePrefsToFile(); }

// Afterwards both objects refer to the same DOM tree, so a change made through one is seen by the
// other, while each has its own path and flags.
CXMLPrefs& CXMLPrefs::operator=(const CXMLPrefs& other) {
  if (this == &other) return *this;
  // Must come before Release and the new path: Release clears m_loaded, without which nothing is
  // saved, and the old changes belong to the old file.
  SavePrefsToFile();
  Release();
  lstrcpynW(m_path, other.m_path, 260);
  if (other.m_document) {
    m_document = other.m_document;
    m_document->AddRef();
  }
  if (other.m_root) {
    m_root = other.m_root;
    m_root->AddRef();
  }
  m_loaded = other.m_loaded;
  m_changed = other.m_changed;
  return *this;
}

// Drops the tree without saving and leaves m_changed alone; the callers decide what becomes of
// that flag. This is not a COM reference count.
void CXMLPrefs::Release() {
  if (m_root) m_root->Release();
  if (m_document) m_document->Release();
  m_root = nullptr;
  m_document = nullptr;
  m_loaded = 0;
}

// Settles the path and makes sure a missing or unreadable file is replaced by a fresh one with an
// empty root. Nothing stays loaded on return, so the next operation reads the file again.
HRESULT CXMLPrefs::Init(LPCWSTR path) {
  if (!path) return E_INVALIDARG;
  CoInitialize(nullptr);
  // Earlier changes are flushed while m_path still names the file they came from.
  SavePrefsToFile();
  Release();
  m_changed = 0;
  lstrcpynW(m_path, path, 260);

  Ptr<IXMLDOMDocument> document;
  HRESULT hr = CreateDocument(document.out());
  if (FAILED(hr)) return hr;
  // Asked before the load, to tell a file that is absent from one that is there but cannot be
  // read; only the latter has to be moved aside.
  BOOL existed = QkDoesFileExist(m_path, FALSE);
  HRESULT loaded = LoadDocument(document.get(), m_path);
  HRESULT result = loaded;
  Ptr<IXMLDOMNode> root;
  if (loaded == S_OK) {
    // The file parsed but its top-level element has another name. A document takes only one such
    // element, so the DOM refuses a second: m_changed stays 0 and the file is not rewritten.
    if (FAILED(FindRoot(document.get(), root.out()))) {
      m_document = document.detach();
      m_loaded = 1;  // held while the root is made
      result = CreatePreferencesNode();
    }
  } else {
    if (existed) {
      // Keep the unreadable file; when it cannot be put aside it is not replaced either.
      HRESULT moved = MoveAside(m_path);
      if (FAILED(moved)) return moved;
    }
    // Starts over with a new document, so nothing of the failed load gets into the new file.
    document.reset();
    hr = CreateDocument(document.out());
    if (FAILED(hr)) return hr;
    hr = AppendDeclaration(document.get());
    if (FAILED(hr)) return hr;
    m_document = document.detach();
    m_loaded = 1;
    result = CreatePreferencesNode();
  }
  if (m_loaded && m_changed) SavePrefsToFile();
  // Saving already lets go of the tree; this covers the path where nothing was changed.
  Release();
  m_changed = 0;
  return result;
}

// Appends to the document itself, and marks the change only once the root is in place, which is
// what makes Init write the file.
HRESULT CXMLPrefs::CreatePreferencesNode() {
  if (!m_document) return E_UNEXPECTED;
  Ptr<IXMLDOMNode> root;
  HRESULT hr = XMLCreateAndAddElement(m_document, m_document, kRootName, root.out());
  if (FAILED(hr)) return hr;
  if (m_root) m_root->Release();
  m_root = root.detach();
  m_changed = 1;
  return hr;
}

HRESULT CXMLPrefs::LoadPrefFile() { return LoadPrefFile(m_path); }

HRESULT CXMLPrefs::LoadPrefFile(LPCWSTR path) {
  // A tree already held is kept even when the path given is a different one; save first to switch
  // files.
  if (m_loaded) return S_OK;
  if (!path) return E_INVALIDARG;
  Release();
  Ptr<IXMLDOMDocument> document;
  HRESULT hr = CreateDocument(document.out());
  if (FAILED(hr)) return hr;
  hr = LoadDocument(document.get(), path);
  // S_FALSE is passed on as it is, so a caller testing with SUCCEEDED must also check that a root
  // is held, as BeginOperation does.
  if (hr != S_OK) return hr;
  Ptr<IXMLDOMNode> root;
  // Document and root are taken over together or not at all. Without a matching root the S_OK of
  // the load is still returned, but nothing is held.
  if (SUCCEEDED(FindRoot(document.get(), root.out()))) {
    m_document = document.detach();
    m_root = root.detach();
    m_loaded = 1;
  }
  return hr;
}

HRESULT CXMLPrefs::SavePrefsToFile() { return SavePrefsToFile(nullptr, FALSE); }

// Also ends the session: the tree is released and the changed flag cleared whatever the outcome.
// With nothing loaded it answers S_OK; with a tree loaded but neither changed nor forced, nothing
// is written and the answer is E_FAIL.
HRESULT CXMLPrefs::SavePrefsToFile(LPCWSTR path, BOOL force) {
  if (!m_loaded || !m_document) {
    m_changed = 0;
    return S_OK;
  }
  // Puts a line end before the closing root tag. It does not set m_changed, so it never causes a
  // write by itself.
  if (m_root) AppendCR();
  HRESULT hr = E_FAIL;
  if (m_changed || force) {
    Bstr p(path ? path : m_path);
    hr = p.get() ? m_document->save(StringVariant(p.get())) : E_OUTOFMEMORY;
  }
  Release();
  m_changed = 0;
  return hr;
}

// Needs a held root and does not mark a change, so text added on its own reaches the file only
// with a forced save or along with another change.
HRESULT CXMLPrefs::AppendText(LPCWSTR text) {
  if (!m_root) return E_UNEXPECTED;
  return XMLCreateAndAddTextElement(m_document, m_root, text, nullptr);
}

HRESULT CXMLPrefs::AppendCR() { return AppendText(u"\r"); }
HRESULT CXMLPrefs::AppendTab() { return AppendText(u"\t"); }

HRESULT CXMLPrefs::AddComment(LPCWSTR text) {
  if (!m_root) return E_UNEXPECTED;
  return XMLCreateAndAddComment(m_document, m_root, text, nullptr);
}

// Loads the own file when nothing is held. A failed load is returned; without a root the
// operation has nothing to work on (E_UNEXPECTED).
HRESULT CXMLPrefs::BeginOperation(bool* selfLoaded) {
  *selfLoaded = !m_loaded;
  if (*selfLoaded) {
    HRESULT hr = LoadPrefFile();
    if (FAILED(hr)) return hr;
  }
  return m_root ? S_OK : E_UNEXPECTED;
}

// The first match in document order wins. Nodes of other names, such as comments and text, are
// passed over, and a "Pref" without an ID never matches.
HRESULT CXMLPrefs::FindPref(LPCWSTR name, IXMLDOMNode** found) {
  *found = nullptr;
  if (!m_root) return E_UNEXPECTED;
  Bstr prefName(kPrefName);
  if (!prefName.get()) return E_OUTOFMEMORY;
  Ptr<IXMLDOMNode> node;
  HRESULT hr = m_root->get_firstChild(node.out());
  while (hr == S_OK && node.get()) {
    Bstr nodeName;
    if (SUCCEEDED(NodeName(node.get(), nodeName.out())) &&
        VarBstrCmp(nodeName.get(), prefName.get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) {
      Ptr<IXMLDOMElement> element;
      Bstr id;
      if (SUCCEEDED(node->QueryInterface(IID_IXMLDOMElement, element.outVoid())) &&
          GetAttributeText(element.get(), u"ID", &id) && lstrcmpiW(id.get(), name) == 0) {
        *found = node.detach();
        return S_OK;
      }
    }
    Ptr<IXMLDOMNode> next;
    hr = node->get_nextSibling(next.out());
    *node.out() = next.detach();
  }
  return QK_E_NOTFOUND;
}

// The text of the first "Pref" with this ID and, when a type is given, this TYPE.
HRESULT CXMLPrefs::GetPrefAndAttribute(LPCWSTR name, LPCWSTR type, BSTR* text) {
  return GetTypedText(name, type, nullptr, text);
}

// A "Pref" with the right ID but another type does not end the search, so a later one with the
// same ID can still match. The second type counts only when a first is given.
HRESULT CXMLPrefs::GetTypedText(LPCWSTR name, LPCWSTR type, LPCWSTR otherType, BSTR* text) {
  *text = nullptr;
  if (!m_root) return E_UNEXPECTED;
  Bstr prefName(kPrefName);
  if (!prefName.get()) return E_OUTOFMEMORY;
  Ptr<IXMLDOMNode> node;
  HRESULT hr = m_root->get_firstChild(node.out());
  while (hr == S_OK && node.get()) {
    Bstr nodeName;
    if (SUCCEEDED(NodeName(node.get(), nodeName.out())) &&
        VarBstrCmp(nodeName.get(), prefName.get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) {
      Ptr<IXMLDOMElement> element;
      Bstr id, t;
      if (SUCCEEDED(node->QueryInterface(IID_IXMLDOMElement, element.outVoid())) &&
          GetAttributeText(element.get(), u"ID", &id) && lstrcmpiW(id.get(), name) == 0 &&
          (!type || (GetAttributeText(element.get(), u"TYPE", &t) &&
                     (lstrcmpiW(t.get(), type) == 0 || (otherType && lstrcmpiW(t.get(), otherType) == 0))))) {
        return node->get_text(text);
      }
    }
    Ptr<IXMLDOMNode> next;
    hr = node->get_nextSibling(next.out());
    *node.out() = next.detach();
  }
  return QK_E_NOTFOUND;
}

HRESULT CXMLPrefs::FindPref(LPCWSTR name) {
  if (!name) return E_INVALIDARG;
  bool self;
  HRESULT hr = BeginOperation(&self);
  if (SUCCEEDED(hr)) {
    Ptr<IXMLDOMNode> node;
    hr = FindPref(name, node.out());
  }
  if (self) SavePrefsToFile();
  // A failed load is reported as not found too; callers cannot tell the two apart.
  return SUCCEEDED(hr) ? S_OK : QK_E_NOTFOUND;
}

HRESULT CXMLPrefs::RemovePref(LPCWSTR name) {
  if (!name) return E_INVALIDARG;
  bool self;
  HRESULT hr = BeginOperation(&self);
  if (SUCCEEDED(hr)) {
    Ptr<IXMLDOMNode> node;
    hr = FindPref(name, node.out());
    if (SUCCEEDED(hr)) {
      Ptr<IXMLDOMNode> previous;
      // The sibling has to be looked up while the element is still in the tree. Only a comment
      // directly before it goes along; a text node in between leaves the comment standing.
      if (node->get_previousSibling(previous.out()) == S_OK && previous.get()) {
        Bstr previousName;
        if (SUCCEEDED(NodeName(previous.get(), previousName.out())) && previousName.get() &&
            lstrcmpW(previousName.get(), u"#comment") == 0) {
          Ptr<IXMLDOMNode> gone;
          m_root->removeChild(previous.get(), gone.out());
        }
      }
      Ptr<IXMLDOMNode> gone;
      hr = m_root->removeChild(node.get(), gone.out());
      if (SUCCEEDED(hr)) m_changed = 1;
    }
  }
  if (self) SavePrefsToFile();
  // The other failures, a failed load among them, are folded into not found.
  if (FAILED(hr) && hr != E_OUTOFMEMORY) hr = QK_E_NOTFOUND;
  return hr;
}

// An existing entry is replaced in place, so the order of the file is kept. A new one goes to the
// end as line end, comment, line end, element, with the first two only when a comment is given.
HRESULT CXMLPrefs::ReplaceOrAppendChild(IXMLDOMNode* element, LPCWSTR name, LPCWSTR comment) {
  if (!m_root) return E_UNEXPECTED;
  Ptr<IXMLDOMNode> old;
  HRESULT hr = FindPref(name, old.out());
  if (SUCCEEDED(hr)) {
    // The comment written the first time stays; the given one is not used.
    Ptr<IXMLDOMNode> replaced;
    hr = m_root->replaceChild(element, old.get(), replaced.out());
  } else {
    if (comment) {
      hr = AppendCR();
      if (SUCCEEDED(hr)) hr = AddComment(comment);
      if (FAILED(hr)) return hr;
    }
    hr = AppendCR();
    if (SUCCEEDED(hr)) hr = XMLAppendChild(m_root, element, nullptr);
  }
  if (SUCCEEDED(hr)) m_changed = 1;
  return hr;
}

// The element is completed outside the tree and then put in by ReplaceOrAppendChild, so a failure
// while building it leaves the held tree unchanged. An entry of the same ID is replaced whatever
// its type was.
HRESULT CXMLPrefs::SetTyped(LPCWSTR name, LPCWSTR type, LPCWSTR text, LPCWSTR comment) {
  if (!name) return E_INVALIDARG;
  bool self;
  HRESULT hr = BeginOperation(&self);
  if (SUCCEEDED(hr)) {
    Bstr prefName(kPrefName), id(name), typeWord(type), value(text ? text : u"");
    Ptr<IXMLDOMElement> element;
    if (!prefName.get() || !id.get() || !typeWord.get() || !value.get()) {
      hr = E_OUTOFMEMORY;
    } else {
      hr = m_document->createElement(prefName.get(), element.out());
    }
    if (SUCCEEDED(hr)) {
      Bstr idName(u"ID"), typeName(u"TYPE");
      element->setAttribute(idName.get(), StringVariant(id.get()));
      element->setAttribute(typeName.get(), StringVariant(typeWord.get()));
      // The text is given raw; the DOM escapes markup characters when it saves.
      hr = element->put_text(value.get());
    }
    if (SUCCEEDED(hr)) {
      Ptr<IXMLDOMNode> node;
      hr = element->QueryInterface(IID_IXMLDOMNode, node.outVoid());
      if (SUCCEEDED(hr)) hr = ReplaceOrAppendChild(node.get(), name, comment);
    }
  }
  // Only a call that loaded the file itself writes it, and then a failed write becomes the result.
  // Otherwise the change waits in memory for the caller's save.
  if (self) {
    HRESULT saved = SavePrefsToFile();
    if (SUCCEEDED(hr)) hr = saved;
  }
  return hr;
}

HRESULT CXMLPrefs::SetPrefString(LPCWSTR name, LPCWSTR text, LPCWSTR comment) {
  return SetTyped(name, u"AS_STRING", text, comment);
}

HRESULT CXMLPrefs::SetPrefBinary(LPCWSTR name, const void* data, DWORD size, LPCWSTR comment) {
  if (size && !data) return E_INVALIDARG;
  // The encoder's string is taken over without a copy. No data gives an empty but non-null string,
  // so null here means a real failure.
  Bstr text;
  *text.out() = qk::Base64Encode(data, size);
  if (!text.get()) return E_OUTOFMEMORY;
  return SetTyped(name, u"AS_BINARY", text.get(), comment);
}

HRESULT CXMLPrefs::SetPrefBool(LPCWSTR name, int value, LPCWSTR comment) {
  return SetTyped(name, u"AS_BOOL", value ? u"1" : u"0", comment);
}

HRESULT CXMLPrefs::SetPref(LPCWSTR name, DWORD value, LPCWSTR comment) {
  WCHAR text[32];
  QkDWordToTextN(value, text, 32, FALSE);
  return SetTyped(name, u"AS_DWORD", text, comment);
}

HRESULT CXMLPrefs::SetPref(LPCWSTR name, int value, LPCWSTR comment) {
  WCHAR text[64];
  QkLongToText(LONG(value), text, FALSE);
  return SetTyped(name, u"AS_INT", text, comment);
}

HRESULT CXMLPrefs::SetPref(LPCWSTR name, LONGLONG value, LPCWSTR comment) {
  WCHAR text[64];
  QkLongLongToTextN(value, text, 64, FALSE);
  return SetTyped(name, u"AS_LONGLONG", text, comment);
}

HRESULT CXMLPrefs::SetPref(LPCWSTR name, double value, LPCWSTR comment) {
  WCHAR text[64];
  QkDoubleToTextN(text, 64, value, 8, FALSE);
  return SetTyped(name, u"AS_DOUBLE", text, comment);
}

// Widening a float to double is exact, so the double conversion serves both.
HRESULT CXMLPrefs::SetPref(LPCWSTR name, float value, LPCWSTR comment) {
  WCHAR text[64];
  QkDoubleToTextN(text, 64, double(value), 8, FALSE);
  return SetTyped(name, u"AS_FLOAT", text, comment);
}

// The type is not checked, so a number can be read as its text. Longer text is cut to size - 1
// characters and terminated. With size 0 the call only tells whether the entry exists, and when it
// is not found the buffer is left untouched.
HRESULT CXMLPrefs::GetPrefString(LPCWSTR name, LPWSTR buffer, int size) {
  if (!name || (!buffer && size > 0)) return E_INVALIDARG;
  bool self;
  HRESULT hr = BeginOperation(&self);
  if (SUCCEEDED(hr)) {
    Bstr text;
    hr = GetPrefAndAttribute(name, nullptr, text.out());
    if (SUCCEEDED(hr) && size > 0) lstrcpynW(buffer, text.get() ? text.get() : u"", size);
  }
  if (self) SavePrefsToFile();
  return hr;
}

HRESULT CXMLPrefs::GetPrefBinary(LPCWSTR name, void* buffer, DWORD size) {
  return GetPrefBinaryEx(name, buffer, size, nullptr);
}

// The buffer is zeroed once a root is held, so bytes past the data read as 0 and a missing entry
// leaves all zeros. The count is written only on success.
HRESULT CXMLPrefs::GetPrefBinaryEx(LPCWSTR name, void* buffer, DWORD size, DWORD* count) {
  if (!name || (!buffer && size > 0)) return E_INVALIDARG;
  bool self;
  HRESULT hr = BeginOperation(&self);
  if (SUCCEEDED(hr)) {
    if (size) std::memset(buffer, 0, size);
    Bstr text;
    hr = GetPrefAndAttribute(name, nullptr, text.out());
    if (SUCCEEDED(hr)) {
      SIZE_T n = 0;
      // Two base64 characters are the fewest that give a byte; anything shorter counts as an empty
      // value and still succeeds.
      if (text.get() && SysStringLen(text.get()) >= 2) {
        n = qk::Base64Decode(text.get(), buffer, size);
        // The decoder reports the whole length: a value of 10 bytes read into 4 returns 10, and
        // the count becomes 4.
        if (n > size) n = size;  // longer data is cut
      }
      if (count) *count = DWORD(n);
      hr = S_OK;
    }
  }
  if (self) SavePrefsToFile();
  return hr;
}

// Expands to the whole body of a getter, so the parameters must be called name, value and
// defaultValue. CONVERT is evaluated where t holds the entry's text, never null. The value is the
// default until an entry of the right ID and type is found, so it is set even when the load fails,
// and the return code tells the two cases apart.
#define QK_TYPED_GETTER(TYPE, WORD, OTHER, CONVERT)                          \
  if (!name || !value) return E_INVALIDARG;                                 \
  *value = defaultValue;                                                    \
  bool self;                                                                \
  HRESULT hr = BeginOperation(&self);                                       \
  if (SUCCEEDED(hr)) {                                                      \
    Bstr text;                                                              \
    hr = GetTypedText(name, WORD, OTHER, text.out());                       \
    if (SUCCEEDED(hr)) {                                                    \
      LPCWSTR t = text.get() ? text.get() : u"";                            \
      *value = TYPE(CONVERT);                                               \
    }                                                                       \
  }                                                                         \
  if (self) SavePrefsToFile();                                              \
  return hr;

// The number is handed on as converted and is not reduced to 0 or 1.
HRESULT CXMLPrefs::GetPrefBool(LPCWSTR name, int* value, int defaultValue) {
  QK_TYPED_GETTER(int, u"AS_BOOL", nullptr, QkTextToDWordToken(t, nullptr))
}

HRESULT CXMLPrefs::GetPref(LPCWSTR name, DWORD* value, DWORD defaultValue) {
  // The setter here writes only the first type; the second is accepted for reading. Types are not
  // converted into one another: an "AS_INT" entry is not found by this getter.
  QK_TYPED_GETTER(DWORD, u"AS_DWORD", u"AS_UINT", QkTextToDWordToken(t, nullptr))
}

HRESULT CXMLPrefs::GetPref(LPCWSTR name, int* value, int defaultValue) {
  QK_TYPED_GETTER(int, u"AS_INT", u"AS_LONG", QkTextToLongToken(t, nullptr))
}

HRESULT CXMLPrefs::GetPref(LPCWSTR name, LONGLONG* value, LONGLONG defaultValue) {
  QK_TYPED_GETTER(LONGLONG, u"AS_LONGLONG", nullptr, QkTextToLongLongToken(t, nullptr))
}

// Values are written with '.' whatever the locale, so they are read in the plain form too.
HRESULT CXMLPrefs::GetPref(LPCWSTR name, double* value, double defaultValue) {
  QK_TYPED_GETTER(double, u"AS_DOUBLE", nullptr, QkTextToDoubleToken(t, nullptr, FALSE))
}

HRESULT CXMLPrefs::GetPref(LPCWSTR name, float* value, float defaultValue) {
  // Parsed as a double and then narrowed to float.
  QK_TYPED_GETTER(float, u"AS_FLOAT", nullptr, QkTextToDoubleToken(t, nullptr, FALSE))
}

#undef QK_TYPED_GETTER
