// The XML DOM over libxml2 (see winxml.h for what it does).
//
// A document's libxml2 tree is held by a DocHolder, shared by the document object and every node
// object made from it, so that the tree lives as long as any of them. Nodes taken out of the tree
// (removed, replaced, or created and not yet inserted) are kept in the holder's orphan set and
// freed with it. A node object is cached in its libxml2 node's _private field, so that one node
// has one object while that object lives. Children are linked by hand rather than with libxml2's
// insertion functions, which merge neighbouring text nodes and free one of them.
#include "platform/xml/winxml.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/entities.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/com/wincom_internal.h"
#include "platform/core/qkplat_internal.h"
#include "platform/registry/winreg.h"

namespace {

// Asked of a node by the layer itself: answers the node's NodeCore without a reference.
QK_GUID(IID_QkDomNodeCore, 0x5D2C81A4, 0x1F6B, 0x4E0D, 0x9A, 0x37, 0xC8, 0x02, 0x6E, 0x51, 0xB9, 0x4F);

// Called before libxml2 is used, by CreateDomDocument and by ParseDocument. call_once makes
// concurrent first callers wait until the one initialisation has finished.
void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// libxml2 holds its text as UTF-8 in unsigned bytes. These two casts change only the pointer type,
// so whatever goes in must already be UTF-8 and NUL-terminated where the callee expects that.
const char* X(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// ---- texts ---------------------------------------------------------------------------------------
std::u16string_view View(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }

HRESULT OutBstr(BSTR* out, std::u16string_view s) {
  *out = SysAllocStringLen(s.data(), UINT(s.size()));
  // A null BSTR here means a failed allocation, not an empty text. On success the string belongs
  // to the caller, who frees it.
  return *out ? S_OK : E_OUTOFMEMORY;
}
HRESULT OutBstrUtf8(BSTR* out, const char* utf8) {
  return OutBstr(out, qkplat::Utf8ToUtf16(utf8 ? std::string_view(utf8) : std::string_view()));
}

// Only characters that XML 1.0 allows (no NUL, no other C0 control than tab, LF and CR, no
// unpaired surrogate, no U+FFFE or U+FFFF).
bool IsXmlText(std::u16string_view s) {
  // Surrogates are handled before the other tests. In D83D DE00 the high half finds its partner
  // and the index steps over both, so a low half that reaches the later test is known to stand
  // alone.
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return false;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    if (c == 0x9 || c == 0xA || c == 0xD) continue;
    if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

// A name without a namespace prefix.
bool IsPlainName(std::u16string_view s) {
  // The character check comes first because the name is handed on as a C string: with a NUL
  // inside, "a", NUL, "b" would be validated as just "a". xmlValidateNCName answers 0 for a valid
  // name, and an NCName has no colon, so "p:item" is refused.
  if (s.empty() || !IsXmlText(s)) return false;
  std::string u = qkplat::Utf16ToUtf8(s);
  return xmlValidateNCName(X(u.c_str()), 0) == 0;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The XML declaration's pseudo-attributes.
struct Declaration {
  std::string version = "1.0";
  std::string encoding;  // empty: none named
  int standalone = -1;   // -1 not given, 0 no, 1 yes
};

// Parses the data of the processing instruction "xml": version="1.x", then optionally encoding
// and standalone, each quoted with ' or ".
bool ParseDeclaration(std::string_view d, Declaration& out) {
  // The cursor i is shared by both lambdas. skip also tells whether it moved, which is how white
  // space between two pseudo-attributes is enforced: after version="1.0" directly followed by
  // encoding, sep is false, the encoding is not read and the final length check fails.
  size_t i = 0;
  auto skip = [&] {
    size_t s = i;
    while (i < d.size() && IsXmlSpace(d[i])) ++i;
    return i > s;
  };
  // Reads name, '=', and a quoted value, with white space allowed around the sign. The closing
  // quote must be the same character as the opening one, so the other kind may occur in the value.
  // After a failure the cursor may have moved; the callers then give up at once.
  auto attr = [&](const char* name, std::string& value) {
    size_t n = std::strlen(name);
    if (d.substr(i, n) != name) return false;
    i += n;
    skip();
    if (i >= d.size() || d[i] != '=') return false;
    ++i;
    skip();
    if (i >= d.size() || (d[i] != '"' && d[i] != '\'')) return false;
    char q = d[i++];
    size_t end = d.find(q, i);
    if (end == std::string_view::npos) return false;
    value = std::string(d.substr(i, end - i));
    i = end + 1;
    return true;
  };
  Declaration r;
  skip();
  if (!attr("version", r.version)) return false;
  // At least one digit must follow "1.": "1.0" and "1.10" pass, while "1." (too short) and "2.0"
  // do not.
  if (r.version.size() < 3 || r.version.compare(0, 2, "1.") != 0) return false;
  for (size_t k = 2; k < r.version.size(); ++k)
    if (r.version[k] < '0' || r.version[k] > '9') return false;
  bool sep = skip();
  // encoding is optional, so it is looked for before attr is called. When it is absent, sep keeps
  // its value and the same white space still counts as the separator before standalone.
  if (sep && d.substr(i, 8) == "encoding") {
    if (!attr("encoding", r.encoding) || r.encoding.empty()) return false;
    for (size_t k = 0; k < r.encoding.size(); ++k) {
      char c = r.encoding[k];
      bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      // An encoding name starts with a letter; digits, '.', '_' and '-' are allowed only after it.
      // "UTF-8" passes, "8859-1" fails.
      if (!(alpha || (k > 0 && ((c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')))) return false;
    }
    sep = skip();
  }
  if (sep && d.substr(i, 10) == "standalone") {
    std::string v;
    if (!attr("standalone", v) || (v != "yes" && v != "no")) return false;
    r.standalone = v == "yes" ? 1 : 0;
    skip();
  }
  // Anything left over is an error, which also rejects the wrong order: with standalone before
  // encoding, the encoding remains unread. The caller's structure is written only after this test,
  // so a failure leaves it as it was.
  if (i != d.size()) return false;
  out = r;
  return true;
}

// What the data of a node of this kind may hold.
HRESULT CheckData(xmlElementType type, const xmlChar* piName, std::u16string_view text) {
  if (!IsXmlText(text)) return E_INVALIDARG;
  switch (type) {
    case XML_COMMENT_NODE:
      // A comment cannot contain "--", and a hyphen at its end would join the closing mark to form
      // "--->". Both would make the saved file ill-formed, since comment text has no escapes.
      if (text.find(u"--") != std::u16string_view::npos || (!text.empty() && text.back() == u'-')) return E_INVALIDARG;
      break;
    case XML_PI_NODE:
      if (text.find(u"?>") != std::u16string_view::npos) return E_INVALIDARG;
      // Under the exact target "xml" the data must parse as a declaration, because Serialize later
      // takes the version, encoding and standalone values from it. Other targets may hold any text
      // without the closing mark.
      if (piName && xmlStrEqual(piName, X("xml"))) {
        Declaration decl;
        if (!ParseDeclaration(qkplat::Utf16ToUtf8(text), decl)) return E_FAIL;
      }
      break;
    case XML_CDATA_SECTION_NODE:
      if (text.find(u"]]>") != std::u16string_view::npos) return E_INVALIDARG;
      break;
    default: break;
  }
  return S_OK;
}

// ---- the tree ------------------------------------------------------------------------------------
struct DocHolder {
  // A new holder starts with one reference, owned by its creator. CreateDomDocument gives it up
  // once the Document has taken its own, while Loaded keeps it as the document's reference.
  std::atomic<int> refs{1};
  xmlDocPtr doc;
  // The tops of subtrees that have no parent, which xmlFreeDoc would not reach. A node is either
  // linked into a tree or listed here; being in both would free it twice, being in neither would
  // leak it.
  std::unordered_set<xmlNodePtr> orphans;

  explicit DocHolder(xmlDocPtr d) : doc(d) {}
  // Orphans go first, because xmlFreeNode looks into the node's document while freeing it. No node
  // object can still be alive here, since each of them holds a reference to this holder.
  ~DocHolder() {
    for (xmlNodePtr n : orphans) xmlFreeNode(n);
    xmlFreeDoc(doc);
  }
  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // libxml2 lays out xmlDoc with the same leading fields as xmlNode (type, children, last, parent,
  // next, prev, doc), so the document can be walked and linked into as a node. Only those common
  // fields may be used through this pointer.
  xmlNodePtr DocNode() const { return reinterpret_cast<xmlNodePtr>(doc); }

  // Takes a node out of its parent; it becomes an orphan of the document.
  void Detach(xmlNodePtr n) {
    // The node is not freed, since node objects may still point to it or to nodes below it.
    // Detaching a node that is an orphan already changes nothing, because the set holds it once.
    if (n->parent) xmlUnlinkNode(n);
    orphans.insert(n);
  }
  // Puts a node of this document (linked or not) under `parent`, before `before` (null: last).
  void Attach(xmlNodePtr parent, xmlNodePtr n, xmlNodePtr before) {
    // A null parent marks an orphan. Unlinking has to come before the neighbours are read: with
    // children a, n, b and n moving before b, b->prev is n itself until the unlink makes it a.
    if (n->parent)
      xmlUnlinkNode(n);
    else
      orphans.erase(n);
    n->parent = parent;
    // With a successor given, the parent's last child stays the same, and only the first-child
    // pointer may have to change. In the append case it is the other way round, and an empty
    // parent gets both.
    if (before) {
      n->next = before;
      n->prev = before->prev;
      if (before->prev)
        before->prev->next = n;
      else
        parent->children = n;
      before->prev = n;
    } else {
      n->next = nullptr;
      n->prev = parent->last;
      if (parent->last)
        parent->last->next = n;
      else
        parent->children = n;
      parent->last = n;
    }
  }
};

xmlDocPtr NewEmptyDoc() { return xmlNewDoc(X("1.0")); }

// Walks the subtree below `top` in document order (not into entity references or DTDs).
template <class F>
void ForEachBelow(xmlNodePtr top, F f) {
  // An entity reference's children pointer leads to the entity's declaration, which belongs to the
  // DTD and not to this subtree. Following it would leave the tree, and the climb through the
  // parents would not come back to top.
  if (top->type == XML_ENTITY_REF_NODE || top->type == XML_DTD_NODE) return;
  xmlNodePtr c = top->children;
  while (c) {
    f(c);
    // Goes down into elements first, then to the next sibling, climbing while there is none. For
    // <a><b>x</b>y</a> from a the order is b, x, y; after y the climb reaches top and the walk
    // ends. The callback must not unlink the node it gets, as its links are read afterwards.
    if (c->type == XML_ELEMENT_NODE && c->children) {
      c = c->children;
      continue;
    }
    while (c != top && !c->next) c = c->parent;
    c = c == top ? nullptr : c->next;
  }
}

// The text of a node: the content of the text and CDATA nodes below it.
std::string TextOf(xmlNodePtr n) {
  switch (n->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: return n->content ? X(n->content) : "";
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
      std::string s;
      // Comments, processing instructions and entity references below the node add nothing:
      // <a>x<!--c--><b>y</b></a> gives "xy". For an attribute the nodes below are the pieces of
      // its value.
      ForEachBelow(n, [&](xmlNodePtr c) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) s += X(c->content);
      });
      return s;
    }
    default: return std::string();
  }
}

// Is every entity that the subtree (its attributes included) refers to declared in the document?
bool EntitiesDeclared(xmlDocPtr doc, xmlNodePtr top) {
  bool ok = true;
  // Looks the name up in the target document, not in the one the node came from, so that Adopt can
  // test a copy against its new surroundings.
  auto refOk = [&](xmlNodePtr n) {
    if (n->type == XML_ENTITY_REF_NODE && !xmlGetDocEntity(doc, n->name)) ok = false;
  };
  // ForEachBelow does not visit attributes, which hang off properties rather than children. Their
  // values are lists of text and entity reference nodes, so one level is enough.
  auto check = [&](xmlNodePtr n) {
    refOk(n);
    if (n->type == XML_ELEMENT_NODE)
      for (xmlAttrPtr a = n->properties; a; a = a->next)
        for (xmlNodePtr c = a->children; c; c = c->next) refOk(c);
  };
  // The walk covers only what is below top, hence the separate check of top itself, which may be
  // an entity reference.
  check(top);
  ForEachBelow(top, check);
  return ok;
}

// Joins prefix and local name, as in "p:item". A default namespace has no prefix, so its elements
// give the local name alone.
std::string QualifiedName(xmlNodePtr n) {
  std::string s;
  if (n->ns && n->ns->prefix) {
    s = X(n->ns->prefix);
    s += ':';
  }
  if (n->name) s += X(n->name);
  return s;
}

DOMNodeType TypeOf(xmlNodePtr n) {
  switch (n->type) {
    case XML_ELEMENT_NODE: return NODE_ELEMENT;
    case XML_ATTRIBUTE_NODE: return NODE_ATTRIBUTE;
    case XML_TEXT_NODE: return NODE_TEXT;
    case XML_CDATA_SECTION_NODE: return NODE_CDATA_SECTION;
    case XML_ENTITY_REF_NODE: return NODE_ENTITY_REFERENCE;
    case XML_PI_NODE: return NODE_PROCESSING_INSTRUCTION;
    case XML_COMMENT_NODE: return NODE_COMMENT;
    case XML_DOCUMENT_NODE: return NODE_DOCUMENT;
    case XML_DTD_NODE: return NODE_DOCUMENT_TYPE;
    case XML_DOCUMENT_FRAG_NODE: return NODE_DOCUMENT_FRAGMENT;
    default: return NODE_INVALID;
  }
}

// Null is accepted because Serialize passes a document's first child, which may be missing. The
// target is compared with its case, so "XML" is not a declaration.
bool IsDeclaration(xmlNodePtr n) { return n && n->type == XML_PI_NODE && xmlStrEqual(n->name, X("xml")); }

// ---- node objects ----------------------------------------------------------------------------------
struct NodeCore {
  DocHolder* holder = nullptr;  // one reference
  // Stays valid as long as the holder is referenced: a node taken out of the tree is kept as an
  // orphan instead of being freed.
  xmlNodePtr node = nullptr;
};

// The pointer returned is borrowed: the query for this private id adds no reference, so it must
// not be released and lasts only as long as p does. An object of some other implementation does
// not know the id and gives null, which the callers turn into E_INVALIDARG.
NodeCore* CoreOf(IUnknown* p) {
  void* core = nullptr;
  if (!p || FAILED(p->QueryInterface(IID_QkDomNodeCore, &core))) return nullptr;
  return static_cast<NodeCore*>(core);
}

// Declared ahead because WrapAs uses it, while the classes it creates are derived from NodeImpl
// further down.
IXMLDOMNode* Wrap(DocHolder* h, xmlNodePtr n);

// A null node answers S_FALSE with a null pointer, the DOM's way of saying that there is no such
// node. The reference from Wrap is exchanged for the one QueryInterface adds, so the caller ends
// up owning just one; if the interface is refused, the release disposes of an object made only for
// this call.
template <class T>
HRESULT WrapAs(DocHolder* h, xmlNodePtr n, REFIID iid, T** out) {
  *out = nullptr;
  if (!n) return S_FALSE;
  IXMLDOMNode* w = Wrap(h, n);
  if (!w) return E_OUTOFMEMORY;
  HRESULT hr = w->QueryInterface(iid, reinterpret_cast<void**>(out));
  w->Release();
  return hr;
}

// Overrides an interface method with one that answers E_NOTIMPL. Its parameters are unnamed and
// its outputs are left untouched, so a caller must look at the result before reading them.
#define QK_NOTIMPL(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

template <class I>
class NodeImpl : public I, public NodeCore {
 public:
  // Takes its own reference to the holder but does not enter itself in the node's _private field;
  // Wrap does that. A Document, which is created directly, is therefore never cached.
  NodeImpl(DocHolder* h, xmlNodePtr n) {
    holder = h;
    h->AddRef();
    node = n;
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // Answers a borrowed pointer without AddRef, against the usual COM rule; CoreOf relies on this
    // and releases nothing.
    if (riid == IID_QkDomNodeCore) {
      *ppv = static_cast<NodeCore*>(this);
      return S_OK;
    }
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNode || Answers(riid)) {
      *ppv = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = refs_.fetch_sub(1) - 1;
    // The destructor is protected and virtual, so objects end only here, and the derived class is
    // destroyed properly.
    if (n == 0) delete this;
    return n;
  }

  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_INVALIDARG;
    *pctinfo = 0;
    return S_OK;
  }
  QK_NOTIMPL(GetTypeInfo, UINT, LCID, ITypeInfo**)
  QK_NOTIMPL(GetIDsOfNames, REFIID, LPOLESTR*, UINT, LCID, DISPID*)
  QK_NOTIMPL(Invoke, DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)

  // IXMLDOMNode
  HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) override {
    if (!name) return E_INVALIDARG;
    switch (node->type) {
      case XML_ELEMENT_NODE: return OutBstrUtf8(name, QualifiedName(node).c_str());
      case XML_TEXT_NODE: return OutBstr(name, u"#text");
      case XML_CDATA_SECTION_NODE: return OutBstr(name, u"#cdata-section");
      case XML_COMMENT_NODE: return OutBstr(name, u"#comment");
      case XML_DOCUMENT_NODE: return OutBstr(name, u"#document");
      case XML_DOCUMENT_FRAG_NODE: return OutBstr(name, u"#document-fragment");
      // Processing instructions, entity references and document types carry their DOM name
      // directly in the name field: the target, the entity's name and the document type's name.
      default: return OutBstrUtf8(name, X(node->name));
    }
  }
  QK_NOTIMPL(get_nodeValue, VARIANT*)
  QK_NOTIMPL(put_nodeValue, VARIANT)
  HRESULT STDMETHODCALLTYPE get_nodeType(DOMNodeType* type) override {
    if (!type) return E_INVALIDARG;
    *type = TypeOf(node);
    return S_OK;
  }
  QK_NOTIMPL(get_parentNode, IXMLDOMNode**)
  QK_NOTIMPL(get_childNodes, IXMLDOMNodeList**)
  HRESULT STDMETHODCALLTYPE get_firstChild(IXMLDOMNode** out) override {
    if (!out) return E_INVALIDARG;
    // The guard matters for entity references, whose children pointer leads to the entity's
    // declaration. They answer S_FALSE, as a node without children does.
    return WrapAs(holder, HasChildList() ? node->children : nullptr, IID_IXMLDOMNode, out);
  }
  HRESULT STDMETHODCALLTYPE get_lastChild(IXMLDOMNode** out) override {
    if (!out) return E_INVALIDARG;
    return WrapAs(holder, HasChildList() ? node->last : nullptr, IID_IXMLDOMNode, out);
  }
  HRESULT STDMETHODCALLTYPE get_previousSibling(IXMLDOMNode** out) override {
    if (!out) return E_INVALIDARG;
    // A document has no siblings. An orphan has none either, since unlinking clears both pointers,
    // so it answers S_FALSE too.
    return WrapAs(holder, node->type == XML_DOCUMENT_NODE ? nullptr : node->prev, IID_IXMLDOMNode, out);
  }
  HRESULT STDMETHODCALLTYPE get_nextSibling(IXMLDOMNode** out) override {
    if (!out) return E_INVALIDARG;
    return WrapAs(holder, node->type == XML_DOCUMENT_NODE ? nullptr : node->next, IID_IXMLDOMNode, out);
  }
  QK_NOTIMPL(get_attributes, IXMLDOMNamedNodeMap**)
  QK_NOTIMPL(insertBefore, IXMLDOMNode*, VARIANT, IXMLDOMNode**)

  HRESULT STDMETHODCALLTYPE replaceChild(IXMLDOMNode* newChild, IXMLDOMNode* oldChild,
                                         IXMLDOMNode** outOldChild) override {
    if (outOldChild) *outOldChild = nullptr;
    if (!newChild || !oldChild) return E_INVALIDARG;
    NodeCore* oc = CoreOf(oldChild);
    // Only a direct child of this very node can be replaced; a deeper descendant or a node of
    // another document is refused.
    if (!oc || oc->node->parent != node || oc->node->doc != node->doc) return E_INVALIDARG;
    xmlNodePtr old = oc->node;
    if (old->type == XML_DTD_NODE) return E_FAIL;
    xmlNodePtr n = nullptr;
    // Every check and the possible copying happen here, before the tree is touched, so a refused
    // replacement leaves both nodes where they were.
    HRESULT hr = Adopt(newChild, old, n);
    if (FAILED(hr)) return hr;
    if (n != old) {
      // The old node marks the place until the new one is linked: a, old, b becomes a, n, old, b
      // and then a, n, b. Detaching it first would lose the position. Replacing a node by itself
      // skips all this, since Attach cannot place a node before itself.
      holder->Attach(node, n, old);
      holder->Detach(old);
      Reconcile(n);
    }
    if (outOldChild) return WrapAs(holder, old, IID_IXMLDOMNode, outOldChild) == S_OK ? S_OK : E_OUTOFMEMORY;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE removeChild(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) override {
    if (oldChild) *oldChild = nullptr;
    if (!childNode) return E_INVALIDARG;
    NodeCore* c = CoreOf(childNode);
    if (!c || c->node->parent != node || c->node->doc != node->doc) return E_INVALIDARG;
    if (c->node->type == XML_DTD_NODE) return E_FAIL;
    // The removed node becomes an orphan, so childNode stays usable and can be inserted again
    // later, here or elsewhere in the document.
    holder->Detach(c->node);
    if (oldChild) return WrapAs(holder, c->node, IID_IXMLDOMNode, oldChild) == S_OK ? S_OK : E_OUTOFMEMORY;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) override {
    if (outNewChild) *outNewChild = nullptr;
    if (!newChild) return E_INVALIDARG;
    xmlNodePtr n = nullptr;
    HRESULT hr = Adopt(newChild, nullptr, n);
    if (FAILED(hr)) return hr;
    // A node that already has a place is moved: appending the first of a, b, c gives b, c, a.
    // Neighbouring text nodes stay separate.
    holder->Attach(node, n, nullptr);
    Reconcile(n);
    // For a node of another document n is the copy made by Adopt, so the object answered differs
    // from newChild, which stays in its own document.
    if (outNewChild) return WrapAs(holder, n, IID_IXMLDOMNode, outNewChild) == S_OK ? S_OK : E_OUTOFMEMORY;
    return S_OK;
  }

  QK_NOTIMPL(hasChildNodes, VARIANT_BOOL*)
  QK_NOTIMPL(get_ownerDocument, IXMLDOMDocument**)
  QK_NOTIMPL(cloneNode, VARIANT_BOOL, IXMLDOMNode**)
  QK_NOTIMPL(get_nodeTypeString, BSTR*)

  HRESULT STDMETHODCALLTYPE get_text(BSTR* text) override {
    if (!text) return E_INVALIDARG;
    return OutBstrUtf8(text, TextOf(node).c_str());
  }

  HRESULT STDMETHODCALLTYPE put_text(BSTR text) override {
    std::u16string_view t = View(text);
    switch (node->type) {
      // xmlNodeSetContentLen is not used for elements: it would free the old children, to which
      // node objects may still point, and would read '&' as the start of an entity reference
      // instead of as plain text.
      case XML_ELEMENT_NODE: {
        if (!IsXmlText(t)) return E_INVALIDARG;
        std::string u = qkplat::Utf16ToUtf8(t);
        xmlNodePtr fresh = nullptr;
        if (!u.empty()) {
          // The new text node is made before the old children are detached, so that running out of
          // memory leaves the element's content as it was. An empty text makes no node at all and
          // leaves the element without children.
          fresh = xmlNewDocTextLen(node->doc, X(u.c_str()), int(u.size()));
          if (!fresh) return E_OUTOFMEMORY;
        }
        while (node->children) holder->Detach(node->children);
        if (fresh) {
          // The new node is listed as an orphan first because Attach expects a node without a
          // parent to be one, and takes it off the list.
          holder->orphans.insert(fresh);
          holder->Attach(node, fresh, nullptr);
        }
        return S_OK;
      }
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
      case XML_COMMENT_NODE:
      case XML_PI_NODE: {
        // The target is passed only for processing instructions, where "xml" demands a valid
        // declaration. Nothing is written when the check fails.
        HRESULT hr = CheckData(node->type, node->type == XML_PI_NODE ? node->name : nullptr, t);
        if (FAILED(hr)) return hr;
        std::string u = qkplat::Utf16ToUtf8(t);
        xmlNodeSetContentLen(node, X(u.c_str()), int(u.size()));
        return S_OK;
      }
      default: return E_FAIL;
    }
  }

  QK_NOTIMPL(get_specified, VARIANT_BOOL*)
  QK_NOTIMPL(get_definition, IXMLDOMNode**)
  QK_NOTIMPL(get_nodeTypedValue, VARIANT*)
  QK_NOTIMPL(put_nodeTypedValue, VARIANT)
  QK_NOTIMPL(get_dataType, VARIANT*)
  QK_NOTIMPL(put_dataType, BSTR)
  QK_NOTIMPL(get_xml, BSTR*)
  QK_NOTIMPL(transformNode, IXMLDOMNode*, BSTR*)
  QK_NOTIMPL(selectNodes, BSTR, IXMLDOMNodeList**)
  QK_NOTIMPL(selectSingleNode, BSTR, IXMLDOMNode**)
  QK_NOTIMPL(get_parsed, VARIANT_BOOL*)
  QK_NOTIMPL(get_namespaceURI, BSTR*)
  QK_NOTIMPL(get_prefix, BSTR*)
  QK_NOTIMPL(get_baseName, BSTR*)
  QK_NOTIMPL(transformNodeToObject, IXMLDOMNode*, VARIANT)

 protected:
  virtual ~NodeImpl() {
    // The cache holds no reference, so the object has to clear its entry, or Wrap would hand out a
    // destroyed object. The comparison leaves the field alone when it does not name this object,
    // as with a Document. This must come before the release, which may free the tree and the node
    // with it.
    if (node && node->_private == static_cast<IXMLDOMNode*>(this)) node->_private = nullptr;
    holder->Release();
  }
  virtual bool Answers(REFIID) { return false; }

  // A moved element keeps its namespaces: declarations it no longer sees are added to it.
  void Reconcile(xmlNodePtr n) {
    if (n->type == XML_ELEMENT_NODE) xmlReconciliateNs(n->doc, n);
  }

  bool HasChildList() const {
    // Other kinds can have a children pointer in libxml2 as well (attributes, entity references),
    // but here they count as having no child list.
    return node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE ||
           node->type == XML_DOCUMENT_FRAG_NODE;
  }

  // Makes `child` ready to go under this node in place of `replacing` (null: appended): checks
  // what may stand where, copies a node of another document into this one. `out` is the node to
  // link.
  HRESULT Adopt(IXMLDOMNode* child, xmlNodePtr replacing, xmlNodePtr& out) {
    NodeCore* c = CoreOf(child);
    if (!c) return E_INVALIDARG;
    xmlNodePtr n = c->node;
    // Text, comments and other leaves fail here as parents, since they have no child list;
    // fragments have one but are refused as well.
    if (!HasChildList() || node->type == XML_DOCUMENT_FRAG_NODE) return E_FAIL;
    switch (n->type) {
      case XML_ELEMENT_NODE:
      case XML_COMMENT_NODE:
      case XML_PI_NODE: break;
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
      case XML_ENTITY_REF_NODE:
        // Directly below a document only elements, comments and processing instructions may stand;
        // character data and entity references need an element around them.
        if (node->type == XML_DOCUMENT_NODE) return E_FAIL;
        break;
      default: return E_FAIL;  // documents, document types
    }
    if (IsDeclaration(n)) {
      // The declaration stands first in a document, nowhere else.
      if (node->type != XML_DOCUMENT_NODE) return E_FAIL;
      xmlNodePtr first = node->children;
      // When replacing, the declaration may take the first child's place, or already be first and
      // replace the second: declaration, comment becomes just declaration. When appending, the
      // document must be empty or hold nothing but this declaration, since otherwise it would end
      // up behind another node.
      bool firstOk = replacing ? (first == replacing || (first == n && n->next == replacing))
                                : (first == nullptr || (first == n && !n->next));
      if (!firstOk) return E_FAIL;
    }
    if (node->type == XML_DOCUMENT_NODE && n->type == XML_ELEMENT_NODE) {
      // Leaving out replacing lets a new root take the place of the old one, and leaving out n
      // lets the present root be moved within its document.
      for (xmlNodePtr k = node->children; k; k = k->next)
        if (k->type == XML_ELEMENT_NODE && k != replacing && k != n) return E_FAIL;  // one root only
    }
    if (n->doc == node->doc) {
      // Climbs from this node to the top, starting with the node itself. Linking an ancestor below
      // its own descendant would cut the subtree off as a loop, on which the tree walks would
      // never end.
      for (xmlNodePtr a = node; a; a = a->parent)
        if (a == n) return E_FAIL;  // a node cannot go below itself
      out = n;
      return S_OK;
    }
    // From another document: a copy of it joins this one, unless it refers to entities that this
    // document does not declare (it could not be saved well-formed).
    xmlNodePtr copy = xmlDocCopyNode(n, node->doc, 1);
    if (!copy) return E_OUTOFMEMORY;
    if (!EntitiesDeclared(node->doc, copy)) {
      // The copy can be freed outright: it is not yet in the orphan set and no node object points
      // to it.
      xmlFreeNode(copy);
      return E_FAIL;
    }
    // A value left over in _private would make Wrap answer an object of the source document, so
    // the copy and the nodes below it start without one.
    copy->_private = nullptr;
    ForEachBelow(copy, [](xmlNodePtr k) { k->_private = nullptr; });
    // Owned by the holder from here on. Attach takes the copy off the list when it links it.
    holder->orphans.insert(copy);
    out = copy;
    return S_OK;
  }

 private:
  // An object is born with its creator's reference, which Wrap passes on to its caller.
  std::atomic<ULONG> refs_{1};
};

class ElementNode final : public NodeImpl<IXMLDOMElement> {
 public:
  using NodeImpl::NodeImpl;

  HRESULT STDMETHODCALLTYPE get_tagName(BSTR* tagName) override { return get_nodeName(tagName); }

  HRESULT STDMETHODCALLTYPE getAttribute(BSTR name, VARIANT* value) override {
    if (!value) return E_INVALIDARG;
    // The variant is treated as pure output: VariantInit marks it empty without freeing anything
    // it may have held.
    VariantInit(value);
    xmlAttrPtr a = Find(name);
    if (!a) {
      // VT_NULL together with S_FALSE tells a missing attribute from one whose value is empty,
      // which gives an empty string and S_OK.
      value->vt = VT_NULL;
      return S_FALSE;
    }
    BSTR b = nullptr;
    HRESULT hr = OutBstrUtf8(&b, TextOf(reinterpret_cast<xmlNodePtr>(a)).c_str());
    if (FAILED(hr)) return hr;
    value->vt = VT_BSTR;
    value->bstrVal = b;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE setAttribute(BSTR name, VARIANT value) override {
    if (!IsPlainName(View(name))) return E_FAIL;
    std::u16string text;
    VARTYPE vt = value.vt;
    const VARIANT* v = &value;
    // Follows one level of reference to another variant. The inner one may be a number, a string
    // or a reference to a string; a further variant reference inside it ends in the type mismatch
    // below.
    if (vt == (VT_BYREF | VT_VARIANT) && value.pvarVal) {
      v = value.pvarVal;
      vt = v->vt;
    }
    char buf[32];
    // Numbers become decimal text according to their signedness: the byte FF gives "-1" as VT_I1
    // and "255" as VT_UI1. The longest result, "-9223372036854775808", has 20 characters and fits
    // the buffer with its NUL.
    switch (vt) {
      case VT_BSTR: text = View(v->bstrVal); break;
      case VT_BSTR | VT_BYREF: text = v->pbstrVal ? View(*v->pbstrVal) : std::u16string_view(); break;
      case VT_I1: std::snprintf(buf, sizeof buf, "%d", int(v->cVal)); break;
      case VT_I2: std::snprintf(buf, sizeof buf, "%d", int(v->iVal)); break;
      case VT_I4:
      case VT_INT: std::snprintf(buf, sizeof buf, "%d", int(v->lVal)); break;
      case VT_I8: std::snprintf(buf, sizeof buf, "%lld", (long long)v->llVal); break;
      case VT_UI1: std::snprintf(buf, sizeof buf, "%u", unsigned(v->bVal)); break;
      case VT_UI2: std::snprintf(buf, sizeof buf, "%u", unsigned(v->uiVal)); break;
      case VT_UI4:
      case VT_UINT: std::snprintf(buf, sizeof buf, "%u", unsigned(v->ulVal)); break;
      case VT_UI8: std::snprintf(buf, sizeof buf, "%llu", (unsigned long long)v->ullVal); break;
      // Types not listed, such as VT_EMPTY, VT_BOOL and floating-point numbers, are refused rather
      // than converted.
      default: return DISP_E_TYPEMISMATCH;
    }
    if (vt != VT_BSTR && vt != (VT_BSTR | VT_BYREF)) text = qkplat::Utf8ToUtf16(buf);
    if (!IsXmlText(text)) return E_INVALIDARG;
    std::string n = qkplat::Utf16ToUtf8(View(name));
    std::string u = qkplat::Utf16ToUtf8(text);
    // Changes the attribute if the element has it and adds it otherwise. The value is stored as
    // literal text, so '&' and '<' need no escaping by the caller; they are escaped when the
    // document is saved.
    return xmlSetProp(node, X(n.c_str()), X(u.c_str())) ? S_OK : E_OUTOFMEMORY;
  }

  QK_NOTIMPL(removeAttribute, BSTR)
  QK_NOTIMPL(getAttributeNode, BSTR, IXMLDOMAttribute**)
  QK_NOTIMPL(setAttributeNode, IXMLDOMAttribute*, IXMLDOMAttribute**)
  QK_NOTIMPL(removeAttributeNode, IXMLDOMAttribute*, IXMLDOMAttribute**)
  QK_NOTIMPL(getElementsByTagName, BSTR, IXMLDOMNodeList**)
  QK_NOTIMPL(normalize)

 private:
  bool Answers(REFIID riid) override { return riid == IID_IXMLDOMElement; }

  // The attribute of that qualified name.
  xmlAttrPtr Find(BSTR name) {
    std::string want = qkplat::Utf16ToUtf8(View(name));
    // Compares the full name with its case: "id" does not find "p:id", and "ID" does not find
    // "id".
    for (xmlAttrPtr a = node->properties; a; a = a->next)
      if (QualifiedName(reinterpret_cast<xmlNodePtr>(a)) == want) return a;
    return nullptr;
  }
};

template <class I>
class CharacterDataNode : public NodeImpl<I> {
 public:
  using NodeImpl<I>::NodeImpl;
  QK_NOTIMPL(get_data, BSTR*)
  QK_NOTIMPL(put_data, BSTR)
  QK_NOTIMPL(get_length, LONG*)
  QK_NOTIMPL(substringData, LONG, LONG, BSTR*)
  QK_NOTIMPL(appendData, BSTR)
  QK_NOTIMPL(insertData, LONG, BSTR)
  QK_NOTIMPL(deleteData, LONG, LONG)
  QK_NOTIMPL(replaceData, LONG, LONG, BSTR)
};

// Serves both plain text and CDATA nodes, since IXMLDOMCDATASection adds no methods to
// IXMLDOMText. The node's type decides whether the CDATA interface is admitted to.
class TextNode final : public CharacterDataNode<IXMLDOMText> {
 public:
  using CharacterDataNode::CharacterDataNode;
  QK_NOTIMPL(splitText, LONG, IXMLDOMText**)

 private:
  bool Answers(REFIID riid) override {
    return riid == IID_IXMLDOMCharacterData || riid == IID_IXMLDOMText ||
           (riid == IID_IXMLDOMCDATASection && node->type == XML_CDATA_SECTION_NODE);
  }
};

class CommentNode final : public CharacterDataNode<IXMLDOMComment> {
 public:
  using CharacterDataNode::CharacterDataNode;

 private:
  bool Answers(REFIID riid) override { return riid == IID_IXMLDOMCharacterData || riid == IID_IXMLDOMComment; }
};

// Target and data are the base class's name and text under other names. Setting the data therefore
// passes through CheckData, so the declaration cannot be given data that does not parse as one.
class PiNode final : public NodeImpl<IXMLDOMProcessingInstruction> {
 public:
  using NodeImpl::NodeImpl;
  HRESULT STDMETHODCALLTYPE get_target(BSTR* name) override { return get_nodeName(name); }
  HRESULT STDMETHODCALLTYPE get_data(BSTR* value) override { return get_text(value); }
  HRESULT STDMETHODCALLTYPE put_data(BSTR value) override { return put_text(value); }

 private:
  bool Answers(REFIID riid) override { return riid == IID_IXMLDOMProcessingInstruction; }
};

// Entity references and the document type.
class PlainNode final : public NodeImpl<IXMLDOMNode> {
 public:
  using NodeImpl::NodeImpl;

 private:
  bool Answers(REFIID riid) override {
    return riid == IID_IXMLDOMEntityReference && node->type == XML_ENTITY_REF_NODE;
  }
};

IXMLDOMNode* Wrap(DocHolder* h, xmlNodePtr n) {
  // One node has one object while that object lives, so callers can compare pointers. The pointer
  // was stored as an IXMLDOMNode* and must be read back as exactly that type, because the objects
  // have more than one base class.
  if (n->_private) {
    auto* w = static_cast<IXMLDOMNode*>(n->_private);
    w->AddRef();
    return w;
  }
  IXMLDOMNode* w;
  switch (n->type) {
    case XML_ELEMENT_NODE: w = new (std::nothrow) ElementNode(h, n); break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE: w = new (std::nothrow) TextNode(h, n); break;
    case XML_COMMENT_NODE: w = new (std::nothrow) CommentNode(h, n); break;
    case XML_PI_NODE: w = new (std::nothrow) PiNode(h, n); break;
    default: w = new (std::nothrow) PlainNode(h, n); break;
  }
  // Entered only when the allocation succeeded. It is a bare pointer without a reference, which
  // the object's destructor clears.
  if (w) n->_private = w;
  return w;
}

// ---- parse errors ----------------------------------------------------------------------------------
struct ErrorInfo {
  // Zero means that no error has been recorded; CollectError and ParseDocument test it before they
  // write one.
  LONG code = 0;
  std::u16string reason;
  std::u16string url;
  LONG line = 0;
  LONG linepos = 0;
  LONG filepos = 0;
};

class ParseError final : public IXMLDOMParseError {
 public:
  // Holds a copy of the error, so an object obtained after one load does not change when the
  // document is loaded again.
  explicit ParseError(const ErrorInfo& e) : e_(e) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMParseError) {
      *ppv = static_cast<IXMLDOMParseError*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_INVALIDARG;
    *pctinfo = 0;
    return S_OK;
  }
  QK_NOTIMPL(GetTypeInfo, UINT, LCID, ITypeInfo**)
  QK_NOTIMPL(GetIDsOfNames, REFIID, LPOLESTR*, UINT, LCID, DISPID*)
  QK_NOTIMPL(Invoke, DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
  HRESULT STDMETHODCALLTYPE get_errorCode(LONG* v) override { return Out(v, e_.code); }
  HRESULT STDMETHODCALLTYPE get_url(BSTR* v) override { return v ? OutBstr(v, e_.url) : E_INVALIDARG; }
  HRESULT STDMETHODCALLTYPE get_reason(BSTR* v) override { return v ? OutBstr(v, e_.reason) : E_INVALIDARG; }
  HRESULT STDMETHODCALLTYPE get_srcText(BSTR* v) override { return v ? OutBstr(v, u"") : E_INVALIDARG; }
  HRESULT STDMETHODCALLTYPE get_line(LONG* v) override { return Out(v, e_.line); }
  HRESULT STDMETHODCALLTYPE get_linepos(LONG* v) override { return Out(v, e_.linepos); }
  HRESULT STDMETHODCALLTYPE get_filepos(LONG* v) override { return Out(v, e_.filepos); }

 private:
  ~ParseError() = default;
  static HRESULT Out(LONG* p, LONG v) {
    if (!p) return E_INVALIDARG;
    *p = v;
    return S_OK;
  }
  std::atomic<ULONG> refs_{1};
  ErrorInfo e_;
};

// ---- parsing ---------------------------------------------------------------------------------------
xmlParserInputPtr NoEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
// Takes the place of libxml2's own handler, so an external DTD named in the DOCTYPE is passed over
// without being opened.
void NoExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

void CollectError(void* user, xmlErrorPtr e) {
  // libxml2 hands the handler the parser context as its user data, and ParseDocument has put the
  // address of its ErrorInfo into that context's _private field.
  auto* ctxt = static_cast<xmlParserCtxtPtr>(user);
  auto* info = static_cast<ErrorInfo*>(ctxt->_private);
  // Keeps the first error only, since later ones are often consequences of it. Warnings are
  // skipped, and the code set just below marks the record as taken.
  if (!info || info->code || !e || e->level < XML_ERR_ERROR) return;
  info->code = E_FAIL;
  std::string msg = e->message ? e->message : "The document is not well-formed.";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  info->reason = qkplat::Utf8ToUtf16(msg);
  info->line = e->line;
  // For parser errors libxml2 reports the column in int2.
  info->linepos = e->int2;
}

// Does the text start with an XML declaration (in UTF-8 or UTF-16, with or without a mark)?
bool StartsWithDeclaration(const unsigned char* d, size_t n) {
  std::string head;
  if (n >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF) {
    head.assign(reinterpret_cast<const char*>(d + 3), std::min<size_t>(n - 3, 6));
  } else {
    size_t start = 0;
    // unit is the number of bytes per character, and hi is 1 when the high byte comes second. The
    // bytes FF FE 3C 00 3F 00 give start 2, unit 2, hi 1 and begin the head with "<?". Without a
    // mark, a zero byte beside the first '<' shows the byte order.
    int unit = 1, hi = 0;
    if (n >= 2 && d[0] == 0xFF && d[1] == 0xFE) {
      start = 2, unit = 2, hi = 1;
    } else if (n >= 2 && d[0] == 0xFE && d[1] == 0xFF) {
      start = 2, unit = 2, hi = 0;
    } else if (n >= 2 && d[0] == '<' && d[1] == 0) {
      unit = 2, hi = 1;
    } else if (n >= 2 && d[0] == 0 && d[1] == '<') {
      unit = 2, hi = 0;
    }
    for (size_t i = start; i + size_t(unit) <= n && head.size() < 6; i += size_t(unit)) {
      if (unit == 2) {
        unsigned char lo = hi ? d[i] : d[i + 1], up = hi ? d[i + 1] : d[i];
        // A character with a non-zero high byte cannot belong to "<?xml ", so the head stays short
        // and the answer is no.
        if (up) break;
        head += char(lo);
      } else {
        head += char(d[i]);
      }
    }
  }
  // The sixth character has to be white space, or a document that begins with <?xml-stylesheet
  // would count as having a declaration.
  return head.size() == 6 && head.compare(0, 5, "<?xml") == 0 && IsXmlSpace(head[5]);
}

// Drops the text nodes of white space alone that stand beside nodes of other kinds.
void DropLayoutWhiteSpace(xmlDocPtr doc) {
  // A list of elements still to visit replaces recursion, so deep nesting does not use up the call
  // stack.
  std::vector<xmlNodePtr> parents{reinterpret_cast<xmlNodePtr>(doc)};
  while (!parents.empty()) {
    xmlNodePtr p = parents.back();
    parents.pop_back();
    // An element with nothing but text keeps it: <a> </a> is unchanged, while <a> <b/> </a> loses
    // both blanks, because the element b makes a mixed.
    bool mixed = false;
    for (xmlNodePtr c = p->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) parents.push_back(c);
      if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) mixed = true;
    }
    // xml:space="preserve" protects the element's own text. Its child elements are already on the
    // list and are judged for themselves, as an inner xml:space="default" may apply to them.
    if (!mixed || (p->type == XML_ELEMENT_NODE && xmlNodeGetSpacePreserve(p) == 1)) continue;
    for (xmlNodePtr c = p->children; c;) {
      // Read before the node may be freed below.
      xmlNodePtr next = c->next;
      if (c->type == XML_TEXT_NODE) {
        const char* s = c->content ? X(c->content) : "";
        bool blank = true;
        for (; *s; ++s)
          if (!IsXmlSpace(*s)) {
            blank = false;
            break;
          }
        if (blank) {
          // Freed at once instead of becoming an orphan: this runs inside ParseDocument, before a
          // holder or any node object for the tree exists.
          xmlUnlinkNode(c);
          xmlFreeNode(c);
        }
      }
      c = next;
    }
  }
}

// Parses a document from memory: no network, no DTD loading, no entity substitution, no messages.
// Null (with the error filled in) when the text is not a well-formed document.
xmlDocPtr ParseDocument(const unsigned char* data, size_t size, bool ignoreEncoding, bool preserveWhiteSpace,
                        ErrorInfo& err) {
  InitLibxml();
  // libxml2 takes the length as an int, so a larger size would change its value in the cast below.
  if (size > size_t(INT_MAX)) {
    err.code = E_OUTOFMEMORY;
    err.reason = u"The document is too large.";
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(reinterpret_cast<const char*>(data), int(size));
  if (!ctxt) {
    err.code = E_OUTOFMEMORY;
    err.reason = u"Out of memory.";
    return nullptr;
  }
  int options = XML_PARSE_NONET | XML_PARSE_NODICT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (ignoreEncoding) options |= XML_PARSE_IGNORE_ENC;
  xmlCtxtUseOptions(ctxt, options);
  // Set after xmlCtxtUseOptions, which writes these fields and some of the handlers itself. With
  // replaceEntities at 0, references to declared entities stay in the tree as nodes of their own,
  // which is why the tree functions above provide for them.
  ctxt->loadsubset = 0;
  ctxt->replaceEntities = 0;
  ctxt->validate = 0;
  ctxt->sax->resolveEntity = NoEntity;
  ctxt->sax->externalSubset = NoExternalSubset;
  ctxt->sax->error = nullptr;
  ctxt->sax->warning = nullptr;
  ctxt->sax->serror = CollectError;
  ctxt->_private = &err;
  // The text from loadXML has already been converted to UTF-8, so an encoding named in its
  // declaration, say UTF-16, no longer fits the bytes. The option above makes the parser ignore
  // that name, and this call fixes the encoding used.
  if (ignoreEncoding) xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);
  xmlParseDocument(ctxt);
  xmlDocPtr doc = ctxt->myDoc;
  // The tree is taken out of the context and belongs to this function from here on: it is freed on
  // failure and handed to the caller on success. A failed parse can leave a partial tree behind.
  ctxt->myDoc = nullptr;
  bool ok = ctxt->wellFormed && doc;
  // Fills in a general message when the parser failed without CollectError having recorded
  // anything, so that a failure carries a code and a reason.
  if (!ok && !err.code) {
    err.code = E_FAIL;
    err.reason = u"The document is not well-formed.";
  }
  ctxt->_private = nullptr;
  xmlFreeParserCtxt(ctxt);
  if (!ok) {
    if (doc) xmlFreeDoc(doc);
    return nullptr;
  }
  if (!xmlDocGetRootElement(doc)) {
    xmlFreeDoc(doc);
    err.code = E_FAIL;
    err.reason = u"The document has no root element.";
    return nullptr;
  }
  if (!preserveWhiteSpace) DropLayoutWhiteSpace(doc);
  if (StartsWithDeclaration(data, size)) {
    // The declaration becomes the processing instruction "xml", the document's first child.
    std::string decl = "version=\"";
    decl += doc->version ? X(doc->version) : "1.0";
    decl += '"';
    // Text that came as a string has no byte encoding of its own, so the name is dropped there. A
    // file declared as windows-1252 keeps version="1.0" encoding="windows-1252" and is saved in
    // that encoding again.
    if (doc->encoding && !ignoreEncoding) {
      decl += " encoding=\"";
      decl += X(doc->encoding);
      decl += '"';
    }
    if (doc->standalone == 1) decl += " standalone=\"yes\"";
    if (doc->standalone == 0) decl += " standalone=\"no\"";
    xmlNodePtr pi = xmlNewDocPI(doc, X("xml"), X(decl.c_str()));
    // Linked by hand as the first child, in front of comments and the document type; Serialize
    // looks for the declaration only there. If the allocation fails, the document simply goes
    // without it.
    if (pi) {
      xmlNodePtr d = reinterpret_cast<xmlNodePtr>(doc);
      pi->parent = d;
      pi->next = d->children;
      if (d->children) d->children->prev = pi;
      d->children = pi;
      if (!d->last) d->last = pi;
    }
  }
  return doc;
}

// The bytes of a regular file; an error when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& out, ErrorInfo& err) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO, which is
    // then rejected as not being a regular file. An open interrupted by a signal is tried again.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    // Set after the close, which could overwrite it. It turns directories and devices into
    // ERROR_ACCESS_DENIED below.
    errno = EACCES;
  }
  if (fd < 0) {
    err.code = HRESULT_FROM_WIN32(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    err.reason = u"The file could not be opened.";
    return false;
  }
  out.clear();
  char buf[65536];
  // Reads until the end is reported instead of trusting the size from fstat, so a file that
  // changes its length in the meantime is still read to its end. An interrupted read is repeated.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      err.code = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
      err.reason = u"The file could not be read.";
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

// Used for saving. A missing name gives ERROR_PATH_NOT_FOUND here, while ReadWholeFile answers
// ERROR_FILE_NOT_FOUND for loading.
DWORD Win32ErrorFromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENOSPC:
    case EFBIG: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_ACCESS_DENIED;
  }
}

// A path from a load or save argument.
bool PathOf(const VARIANT& v, std::u16string& path) {
  // Accepts a string, a reference to a string, or a reference to a variant that holds a string. A
  // null BSTR reads as empty and is refused.
  BSTR b = nullptr;
  if (v.vt == VT_BSTR)
    b = v.bstrVal;
  else if (v.vt == (VT_BSTR | VT_BYREF) && v.pbstrVal)
    b = *v.pbstrVal;
  else if (v.vt == (VT_VARIANT | VT_BYREF) && v.pvarVal && v.pvarVal->vt == VT_BSTR)
    b = v.pvarVal->bstrVal;
  else
    return false;
  path.assign(View(b));
  // A NUL inside would cut the path short once it is used as a C string, so that a different file
  // would be opened.
  return !path.empty() && path.find(u'\0') == std::u16string::npos;
}

// ---- the document ----------------------------------------------------------------------------------
class Document final : public NodeImpl<IXMLDOMDocument> {
 public:
  // The document is itself a node object, standing for the holder's document node. Both holder and
  // node are exchanged when new content is loaded.
  explicit Document(DocHolder* h) : NodeImpl(h, h->DocNode()) {}

  QK_NOTIMPL(get_doctype, IXMLDOMDocumentType**)
  QK_NOTIMPL(get_implementation, IXMLDOMImplementation**)

  HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMElement** out) override {
    if (!out) return E_INVALIDARG;
    return WrapAs(holder, xmlDocGetRootElement(holder->doc), IID_IXMLDOMElement, out);
  }
  QK_NOTIMPL(putref_documentElement, IXMLDOMElement*)

  HRESULT STDMETHODCALLTYPE createElement(BSTR tagName, IXMLDOMElement** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!IsPlainName(View(tagName))) return E_FAIL;
    std::string n = qkplat::Utf16ToUtf8(View(tagName));
    // No content is passed, so the element starts without children. A null result from libxml2 is
    // turned into E_OUTOFMEMORY by Created.
    return Created(xmlNewDocNode(holder->doc, nullptr, X(n.c_str()), nullptr), IID_IXMLDOMElement, out);
  }
  QK_NOTIMPL(createDocumentFragment, IXMLDOMDocumentFragment**)

  HRESULT STDMETHODCALLTYPE createTextNode(BSTR data, IXMLDOMText** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    HRESULT hr = CheckData(XML_TEXT_NODE, nullptr, View(data));
    if (FAILED(hr)) return hr;
    std::string u = qkplat::Utf16ToUtf8(View(data));
    return Created(xmlNewDocTextLen(holder->doc, X(u.c_str()), int(u.size())), IID_IXMLDOMText, out);
  }

  HRESULT STDMETHODCALLTYPE createComment(BSTR data, IXMLDOMComment** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    HRESULT hr = CheckData(XML_COMMENT_NODE, nullptr, View(data));
    if (FAILED(hr)) return hr;
    std::string u = qkplat::Utf16ToUtf8(View(data));
    return Created(xmlNewDocComment(holder->doc, X(u.c_str())), IID_IXMLDOMComment, out);
  }
  QK_NOTIMPL(createCDATASection, BSTR, IXMLDOMCDATASection**)

  HRESULT STDMETHODCALLTYPE createProcessingInstruction(BSTR target, BSTR data,
                                                        IXMLDOMProcessingInstruction** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    std::u16string_view t = View(target);
    if (!IsPlainName(t)) return E_FAIL;
    std::string name = qkplat::Utf16ToUtf8(t);
    // Setting bit 0x20 lowers an ASCII letter ('X' is 0x58, 'x' is 0x78), so "XML" and "Xml" are
    // caught here. Exactly "xml" goes on and makes the declaration, whose data CheckData then
    // parses.
    if (name != "xml" && name.size() == 3 && (name[0] | 0x20) == 'x' && (name[1] | 0x20) == 'm' &&
        (name[2] | 0x20) == 'l')
      return E_FAIL;  // reserved
    HRESULT hr = CheckData(XML_PI_NODE, X(name.c_str()), View(data));
    if (FAILED(hr)) return hr;
    std::string u = qkplat::Utf16ToUtf8(View(data));
    return Created(xmlNewDocPI(holder->doc, X(name.c_str()), X(u.c_str())), IID_IXMLDOMProcessingInstruction,
                   out);
  }

  QK_NOTIMPL(createAttribute, BSTR, IXMLDOMAttribute**)
  QK_NOTIMPL(createEntityReference, BSTR, IXMLDOMEntityReference**)
  QK_NOTIMPL(getElementsByTagName, BSTR, IXMLDOMNodeList**)
  QK_NOTIMPL(createNode, VARIANT, BSTR, BSTR, IXMLDOMNode**)
  QK_NOTIMPL(nodeFromID, BSTR, IXMLDOMNode**)

  HRESULT STDMETHODCALLTYPE load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) override {
    if (isSuccessful) *isSuccessful = VARIANT_FALSE;
    std::u16string path;
    // A bad argument leaves the present content alone. The failures after this point go through
    // Loaded, which replaces it with an empty document and keeps the error for get_parseError.
    if (!PathOf(xmlSource, path)) return E_INVALIDARG;
    ErrorInfo err;
    err.url = path;
    std::string bytes;
    xmlDocPtr doc = nullptr;
    if (path.find(u"://") != std::u16string::npos) {
      err.code = E_ACCESSDENIED;
      err.reason = u"Only files can be loaded.";
    } else if (ReadWholeFile(qkplat::ToNativePath(path), bytes, err)) {
      doc = ParseDocument(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false,
                          preserveWhiteSpace_ != VARIANT_FALSE, err);
    }
    return Loaded(doc, err, isSuccessful);
  }

  HRESULT STDMETHODCALLTYPE get_readyState(LONG* value) override {
    if (!value) return E_INVALIDARG;
    *value = 4;  // completed: loading is synchronous
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_parseError(IXMLDOMParseError** out) override {
    if (!out) return E_INVALIDARG;
    *out = new (std::nothrow) ParseError(error_);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  QK_NOTIMPL(get_url, BSTR*)
  HRESULT STDMETHODCALLTYPE get_async(VARIANT_BOOL* v) override { return Get(v, async_); }
  HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL v) override {
    // Any non-zero value is stored as VARIANT_TRUE, so 1 reads back as -1. The setting is only
    // remembered; load does its work before it returns either way.
    async_ = v ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE abort() override { return S_OK; }

  HRESULT STDMETHODCALLTYPE loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) override {
    if (isSuccessful) *isSuccessful = VARIANT_FALSE;
    ErrorInfo err;
    std::string u = qkplat::Utf16ToUtf8(View(bstrXML));
    // The string is now UTF-8 whatever its declaration says, hence the true for ignoring the
    // encoding.
    xmlDocPtr doc = ParseDocument(reinterpret_cast<const unsigned char*>(u.data()), u.size(), true,
                                  preserveWhiteSpace_ != VARIANT_FALSE, err);
    return Loaded(doc, err, isSuccessful);
  }

  HRESULT STDMETHODCALLTYPE save(VARIANT destination) override {
    std::u16string path;
    if (!PathOf(destination, path)) return E_INVALIDARG;
    xmlDocPtr doc = holder->doc;
    if (!xmlDocGetRootElement(doc)) return E_FAIL;
    std::string bytes;
    // The whole output is built in memory before the file is touched, so a document that cannot be
    // written leaves an existing file as it was.
    HRESULT hr = Serialize(doc, bytes);
    if (FAILED(hr)) return hr;
    int e = qkplat::ReplaceFileAtomically(qkplat::ToNativePath(path), bytes, -1);
    return e ? HRESULT_FROM_WIN32(Win32ErrorFromErrno(e)) : S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_validateOnParse(VARIANT_BOOL* v) override { return Get(v, VARIANT_FALSE); }
  // The setting is fixed at off: turning it off succeeds, and turning it on is refused instead of
  // being silently ignored.
  HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL v) override { return v ? E_NOTIMPL : S_OK; }
  HRESULT STDMETHODCALLTYPE get_resolveExternals(VARIANT_BOOL* v) override { return Get(v, VARIANT_FALSE); }
  HRESULT STDMETHODCALLTYPE put_resolveExternals(VARIANT_BOOL v) override { return v ? E_NOTIMPL : S_OK; }
  HRESULT STDMETHODCALLTYPE get_preserveWhiteSpace(VARIANT_BOOL* v) override { return Get(v, preserveWhiteSpace_); }
  HRESULT STDMETHODCALLTYPE put_preserveWhiteSpace(VARIANT_BOOL v) override {
    preserveWhiteSpace_ = v ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  QK_NOTIMPL(put_onreadystatechange, VARIANT)
  QK_NOTIMPL(put_ondataavailable, VARIANT)
  QK_NOTIMPL(put_ontransformnode, VARIANT)

 private:
  bool Answers(REFIID riid) override { return riid == IID_IXMLDOMDocument; }

  static HRESULT Get(VARIANT_BOOL* p, VARIANT_BOOL v) {
    if (!p) return E_INVALIDARG;
    *p = v;
    return S_OK;
  }

  // A node just created in this document: an orphan until it is inserted.
  template <class T>
  HRESULT Created(xmlNodePtr n, REFIID iid, T** out) {
    if (!n) return E_OUTOFMEMORY;
    // Handed to the holder before the object is made, so that a failure in WrapAs does not leak
    // the node.
    holder->orphans.insert(n);
    HRESULT hr = WrapAs(holder, n, iid, out);
    return hr == S_FALSE ? E_FAIL : hr;
  }

  // Takes a parsed document (or an empty one after a failure) as this document's content.
  HRESULT Loaded(xmlDocPtr doc, const ErrorInfo& err, VARIANT_BOOL* isSuccessful) {
    bool ok = doc != nullptr;
    // A failed load empties the document rather than keeping the former content. Only when memory
    // runs out, before the holders are exchanged, does the old content stay.
    if (!doc) doc = NewEmptyDoc();
    DocHolder* h = doc ? new (std::nothrow) DocHolder(doc) : nullptr;
    if (!h) {
      if (doc) xmlFreeDoc(doc);
      return E_OUTOFMEMORY;
    }
    // Node objects from the former content hold their own references, so that tree lives on for
    // them. To this document they are foreign from now on, and Adopt copies them if they are
    // inserted.
    holder->Release();
    holder = h;
    node = h->DocNode();
    // Success clears the error even if CollectError noted one that did not stop the parser.
    error_ = ok ? ErrorInfo() : err;
    if (isSuccessful) *isSuccessful = ok ? VARIANT_TRUE : VARIANT_FALSE;
    return ok ? S_OK : S_FALSE;
  }

  // The document as the bytes of a file: the declaration (from the "xml" processing instruction)
  // in the encoding it names, then the rest of the document.
  static HRESULT Serialize(xmlDocPtr doc, std::string& out) {
    xmlNodePtr d = reinterpret_cast<xmlNodePtr>(doc);
    // Only the first child is looked at, which is enough because Adopt lets the declaration stand
    // nowhere else.
    xmlNodePtr pi = IsDeclaration(d->children) ? d->children : nullptr;
    Declaration decl;
    if (pi && !ParseDeclaration(pi->content ? X(pi->content) : "", decl)) decl = Declaration();
    // Written in the encoding the declaration names; in UTF-8 when it names none, one that the
    // converters do not know, or one in which a reader could not recognise the declaration itself
    // (UTF-7 writes even "<?xml" in its own form). The declaration then names the encoding written.
    HRESULT hr = E_FAIL;
    if (!decl.encoding.empty()) {
      hr = SerializeIn(doc, pi, decl, decl.encoding.c_str(), out);
      // Looks at the first four bytes as a reader would: "<?xm" or a UTF-16 mark is recognised,
      // and output that is not is dropped in favour of UTF-8.
      if (hr == S_OK && xmlDetectCharEncoding(X(out.c_str()), int(std::min<size_t>(out.size(), 4))) == XML_CHAR_ENCODING_NONE)
        hr = E_FAIL;
    }
    if (hr != S_OK) hr = SerializeIn(doc, pi, decl, "UTF-8", out);
    return hr;
  }

  // Serialize in one encoding: S_OK, E_FAIL when libxml2 has no converter for it, or
  // E_OUTOFMEMORY.
  static HRESULT SerializeIn(xmlDocPtr doc, xmlNodePtr pi, const Declaration& decl, const char* encoding,
                             std::string& out) {
    xmlNodePtr d = reinterpret_cast<xmlNodePtr>(doc);
    xmlBufferPtr buf = xmlBufferCreate();
    if (!buf) return E_OUTOFMEMORY;
    // Without the processing instruction no declaration is written at all, not even a default one.
    xmlSaveCtxtPtr save = xmlSaveToBuffer(buf, encoding, pi ? 0 : XML_SAVE_NO_DECL);
    if (!save) {
      xmlBufferFree(buf);
      return E_FAIL;
    }
    // The processing instruction stands aside while libxml2 writes the declaration itself.
    if (pi) {
      // From here until the instruction is linked in again the tree is altered, so no return may
      // be placed in between. Were it left in, the declaration would be written twice.
      d->children = pi->next;
      if (pi->next)
        pi->next->prev = nullptr;
      else
        d->last = nullptr;
    }
    const xmlChar* oldVersion = doc->version;
    int oldStandalone = doc->standalone;
    xmlChar* version = xmlStrdup(X(decl.version.c_str()));
    // The version is lent to the document for the writing only. The old pointer is put back before
    // this copy is freed, or the document would free it a second time.
    doc->version = version;
    doc->standalone = pi ? decl.standalone : -1;
    long written = xmlSaveDoc(save, doc);
    // Closing flushes what is still held back into the buffer, so it must come before the buffer
    // is read, and its failure counts as a failed write.
    if (xmlSaveClose(save) < 0) written = -1;
    doc->version = oldVersion;
    doc->standalone = oldStandalone;
    xmlFree(version);
    if (pi) {
      pi->next = d->children;
      if (d->children)
        d->children->prev = pi;
      else
        d->last = pi;
      d->children = pi;
    }
    // The length is passed along because UTF-16 output contains zero bytes, at which a C string
    // would end.
    if (written >= 0) out.assign(X(xmlBufferContent(buf)), size_t(xmlBufferLength(buf)));
    xmlBufferFree(buf);
    return written >= 0 ? S_OK : E_OUTOFMEMORY;
  }

  ErrorInfo error_;
  VARIANT_BOOL async_ = VARIANT_TRUE;
  // Read when a document is loaded; changing it does not affect the content already there.
  VARIANT_BOOL preserveWhiteSpace_ = VARIANT_FALSE;
};

}  // namespace

namespace qkplat {

// A const at namespace scope is private to its source file unless it is declared extern.
extern const CLSID kDomDocumentClass = CLSID_DOMDocument;

HRESULT CreateDomDocument(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  InitLibxml();
  xmlDocPtr doc = NewEmptyDoc();
  if (!doc) return E_OUTOFMEMORY;
  DocHolder* h = new (std::nothrow) DocHolder(doc);
  if (!h) {
    xmlFreeDoc(doc);
    return E_OUTOFMEMORY;
  }
  Document* d = new (std::nothrow) Document(h);
  // If the allocation above failed, this was the last reference, and the release frees the holder
  // and its tree as well.
  h->Release();  // the document holds its own reference
  if (!d) return E_OUTOFMEMORY;
  // The interface asked for adds its own reference and the creator's is then dropped, so an
  // unsupported riid destroys the new document again.
  HRESULT hr = d->QueryInterface(riid, ppv);
  d->Release();
  return hr;
}

}  // namespace qkplat
