// The XML document's load of any bytes (from a file, and as text): the tree walked with the node
// queries, its text form taken, and the document saved and loaded again.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/qkwin.h"

namespace {

// Writes the bytes to a temporary file and loads it as an XML document. If that succeeds, the tree
// is walked, its text form taken and the document saved, and a saved file that does not load again
// aborts. The same document object then parses the bytes once more from memory. COM must be
// initialised before any document is made, which the fuzzer's start-up hook does once.
std::u16string Path(const std::string& native) { return std::u16string(native.begin(), native.end()); }

// The variant only borrows the string: the caller frees it, and clearing the variant as well would
// free it twice.
VARIANT PathVariant(BSTR path) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = path;
  return v;
}

void Free(BSTR b) { SysFreeString(b); }

void Walk(IXMLDOMNode* node, int depth, int& budget) {
  // The budget is shared by the whole walk, while depth belongs to each branch. A node that is too
  // deep returns before it costs any budget.
  if (!node || depth > 300 || --budget < 0) return;
  BSTR b = nullptr;
  node->get_nodeName(&b);
  Free(b);
  b = nullptr;
  node->get_text(&b);
  Free(b);
  VARIANT value;
  VariantInit(&value);
  node->get_nodeValue(&value);
  VariantClear(&value);
  IXMLDOMNamedNodeMap* attrs = nullptr;
  if (node->get_attributes(&attrs) == S_OK && attrs) {
    LONG n = 0;
    attrs->get_length(&n);
    for (LONG i = 0; i < n && i < 64; ++i) {
      IXMLDOMNode* a = nullptr;
      if (attrs->get_item(i, &a) == S_OK && a) {
        b = nullptr;
        a->get_text(&b);
        Free(b);
        a->Release();
      }
    }
    attrs->Release();
  }
  IXMLDOMNode* child = nullptr;
  node->get_firstChild(&child);
  while (child) {
    Walk(child, depth + 1, budget);
    // The sibling is fetched first, since the child is released right after.
    IXMLDOMNode* next = nullptr;
    child->get_nextSibling(&next);
    child->Release();
    child = next;
    if (budget < 0) {
      // Leaving early would otherwise leak the reference just fetched.
      if (child) child->Release();
      break;
    }
  }
}

IXMLDOMDocument* NewDocument() {
  IXMLDOMDocument* d = nullptr;
  if (CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                       reinterpret_cast<void**>(&d)) != S_OK)
    abort();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = qkfuzz::TempDir(), in = dir + "/in.xml", out = dir + "/out.xml";
  if (!qkfuzz::WriteFile(in, data, size)) abort();
  IXMLDOMDocument* doc = NewDocument();
  BSTR inPath = SysAllocString(Path(in).c_str());
  VARIANT_BOOL ok = VARIANT_FALSE;
  doc->load(PathVariant(inPath), &ok);
  SysFreeString(inPath);
  if (ok == VARIANT_TRUE) {
    int budget = 5000;
    Walk(doc, 0, budget);
    BSTR xml = nullptr;
    doc->get_xml(&xml);
    BSTR outPath = SysAllocString(Path(out).c_str());
    if (doc->save(PathVariant(outPath)) == S_OK) {
      IXMLDOMDocument* again = NewDocument();
      VARIANT_BOOL ok2 = VARIANT_FALSE;
      again->load(PathVariant(outPath), &ok2);
      if (ok2 != VARIANT_TRUE) abort();  // what was saved does not load
      again->Release();
    }
    SysFreeString(outPath);
    Free(xml);
  }
  // The same bytes as text (each byte one character).
  std::u16string text(data, data + size);
  // The explicit length keeps zero characters inside the text instead of ending it at the first
  // one.
  BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
  doc->loadXML(b, &ok);
  SysFreeString(b);
  doc->Release();
  return 0;
}
