// Drives the XML reader with arbitrary bytes, as 8-bit text and as UTF-16 text (the same bytes
// after a byte-order mark), then walks the tree with every query.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/qkxml.h"

namespace {

// Feeds one input to the XML document twice, as it is and behind the bytes FF FE, and reads back
// the tree it yields. Run opens and parses, and Walk goes through the elements with a stack of
// find handles. Query runs the lookups on each visited element with buffers of 64, 3 and 1
// characters, so that cut results are met too.
void Query(CQkXML_Document& doc, tagQKXML_CONTENT* item) {
  WCHAR buf[64];
  int len = 0;
  tagQKXML_ELEMENT* e = &item->element;
  doc.GetContentStringReqLen(e, &len);
  doc.GetContentString(e, buf, 64);
  doc.GetContentString(e, buf, 1);
  tagQKXML_CONTENT* c = nullptr;
  doc.GetCharDataContent(e, &c);
  if (e->attributes && e->attributes->itemCount > 0) {
    tagQKXML_ATTRIBUTE* a = reinterpret_cast<tagQKXML_ATTRIBUTE**>(e->attributes->items)[0];
    doc.GetAttributeString(e, a->name, buf, 64);
    doc.GetAttributeString(e, a->name, buf, 3);
  }
  if (e->name) {
    doc.FindChild(item, e->name, &c);
    doc.GetChildContentString(item, e->name, buf, 64);
  }
}

// Visits every element once, without recursion.
void Walk(CQkXML_Document& doc) {
  // One open find handle for each level of depth; the top one belongs to the level being listed.
  std::vector<HANDLE> stack;
  tagQKXML_CONTENT* item = nullptr;
  HANDLE h = doc.FindContentFirst(nullptr, &item);
  if (!h || h == QKXML_NO_CONTENT) return;
  stack.push_back(h);
  size_t visited = 0;
  while (!stack.empty() && visited < 100000) {
    if (item) {
      ++visited;
      if (item->type == QKXML_CONTENT_ELEMENT) {
        Query(doc, item);
        tagQKXML_CONTENT* child = nullptr;
        HANDLE ch = doc.FindContentFirst(&item->element, &child);
        if (ch && ch != QKXML_NO_CONTENT) {
          stack.push_back(ch);
          item = child;
          continue;
        }
      } else {
        WCHAR out[32];
        QkXML_DoesStringNeedEscapes(item->text);
        QkXML_AddEscapes(out, 32, item->text);
      }
    }
    // After a pop, item is null, because the parent was already queried and only its next sibling
    // is wanted.
    if (doc.FindContentNext(stack.back(), &item) != S_OK) {
      doc.FindContentClose(stack.back());
      stack.pop_back();
      item = nullptr;
    }
  }
}

void Run(const uint8_t* data, size_t size) {
  CQkXML_Document doc;
  if (doc.OpenMemory(data, LONGLONG(size)) != S_OK) return;
  // The result is ignored, so the walk also covers what a failed parse leaves behind.
  doc.ParseFile();
  Walk(doc);
  CQkXML_Document copy;
  // The copy is destroyed after CloseMemory, so it outlives the memory doc was opened on.
  copy = doc;
  doc.CloseMemory();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  std::vector<uint8_t> wide(size + 2);
  wide[0] = 0xFF;
  wide[1] = 0xFE;
  if (size) std::memcpy(wide.data() + 2, data, size);
  Run(wide.data(), wide.size());
  return 0;
}
