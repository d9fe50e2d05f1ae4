// The iXML chunk read back: the parser of chunk text, the unknown-element tree, the metadata items
// of file readers, and the readers of the chunk out of a file.
#include <cstring>
#include <memory>
#include <vector>

#include "base/qkmemory.h"
#include "base/qkresult.h"
#include "data/qkxml.h"
#include "formats/riff/qkixml.h"
#include "formats/riff/qkriff.h"
#include "formats/riff/qkriff64.h"
#include "formats/riff/riffio.h"

using namespace qk::bwf;
using qk::bwf::ItemKind;

namespace {

// Turns iXML data back into record values along two routes: chunk text goes through the XML reader
// and the Walker, while metadata items from a file reader go through a byte cursor. Both routes
// fill the same record, which holds the plain values, the track and sync point lists, and a tree
// of nodes for elements without a table row. In that tree a node owns its four texts and its child
// list, so releasing a list means releasing its nodes first. Tracks and sync points are added to
// their list before fields are stored in them. The chunk readers at the end fetch the raw block
// from a WAVE or Wave64 file and leave parsing to the caller.
template <class T>
T* IxmlreadAt(const tQKLIST* list, INT i) {
  // The items array holds pointers, not the structures themselves, so T is the pointed-to type.
  // The index is not checked; callers keep it below itemCount.
  return reinterpret_cast<T**>(list->items)[i];
}

HRESULT NewNodeList(tQKLIST** list) {
  return QkList_CreateExZ(list, 8, -1, -1, QKLIST_LOCKED | QKLIST_HEAPITEMS, 0, 0, 0);
}

// Nulling the pointers lets a node pass through here again without a double release, as when a
// list is cleared now and destroyed later.
void FreeNodeTexts(IxmlUnknownNode* node) {
  for (LPWSTR* t : {&node->path, &node->parentName, &node->name, &node->value}) {
    qk::GlobalFreeLocked(*t);
    *t = nullptr;
  }
}

// Releases the nodes of a list (not the list): their texts and children, one level at a time
// through an explicit stack.
void ReleaseNodes(tQKLIST* list) {
  if (!list) return;
  // An explicit stack keeps the depth of the tree from using up the call stack.
  std::vector<tQKLIST*> pending{list};
  std::vector<tQKLIST*> lists;
  while (!pending.empty()) {
    tQKLIST* l = pending.back();
    pending.pop_back();
    for (INT i = 0; i < l->itemCount; ++i) {
      IxmlUnknownNode* node = IxmlreadAt<IxmlUnknownNode>(l, i);
      if (!node) continue;
      FreeNodeTexts(node);
      if (node->children) {
        pending.push_back(node->children);
        // Child lists are gathered here and destroyed after the loop, because a list pushed on the
        // stack still has to be read.
        lists.push_back(node->children);
        // Once detached, the child list belongs to the two vectors, and the node no longer points
        // to something about to be destroyed.
        node->children = nullptr;
      }
    }
  }
  // The list passed in is not among these. Its caller either destroys it or empties it.
  for (tQKLIST* l : lists) QkList_Destroy(l);
}

// Appends a node with copies of its texts; null when memory runs out.
IxmlUnknownNode* AppendNode(tQKLIST* list, LPCWSTR path, LPCWSTR parentName, LPCWSTR name, LONG occurrence,
                            LPCWSTR value) {
  INT index = -1;
  if (FAILED(QkList_AllocAndInsertItem(list, nullptr, sizeof(IxmlUnknownNode), -1, &index))) return nullptr;
  IxmlUnknownNode* node = IxmlreadAt<IxmlUnknownNode>(list, index);
  node->path = qk::bwf::DupText(path ? path : u"");
  node->parentName = qk::bwf::DupText(parentName ? parentName : u"");
  node->name = qk::bwf::DupText(name ? name : u"");
  node->value = qk::bwf::DupText(value ? value : u"");
  node->occurrence = occurrence;
  // The check comes after the four copies, so that one cleanup covers a failure of whichever copy
  // it was. The half-made node is also taken out of the list, and a caller sees either a complete
  // node or none.
  if (!node->path || !node->parentName || !node->name || !node->value) {
    FreeNodeTexts(node);
    QkList_DeleteList(list, index, 1, FALSE);
    return nullptr;
  }
  return node;
}

// Gives the next occurrence index for a name: with two nodes FOO already in the list the result is
// 2, the index of the third. The comparison is case-sensitive, and a null list counts as empty.
LONG CountNamed(const tQKLIST* list, LPCWSTR name) {
  LONG n = 0;
  for (INT i = 0; list && i < list->itemCount; ++i) {
    const IxmlUnknownNode* node = IxmlreadAt<IxmlUnknownNode>(list, i);
    if (node && node->name && qkwcscmp(node->name, name) == 0) ++n;
  }
  return n;
}

// ---- entities -------------------------------------------------------------------------------------
// Appends a code point as UTF-16.
void PutCodePoint(LPWSTR& out, char32_t c) {
  // Characters beyond 16 bits become a surrogate pair. For U+1F600 the remainder is 0xF600; its
  // top bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
  if (c >= 0x10000) {
    c -= 0x10000;
    *out++ = WCHAR(0xD800 + (c >> 10));
    *out++ = WCHAR(0xDC00 + (c & 0x3FF));
  } else {
    *out++ = WCHAR(c);
  }
}

// The character of an entity or character reference that starts at `p` ('&'), with its length;
// 0 when it is none of the predefined entities or a valid reference.
size_t Reference(LPCWSTR p, char32_t* c) {
  static const struct {
    LPCWSTR text;
    char16_t c;
  } named[] = {{u"&amp;", u'&'}, {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&quot;", u'"'}, {u"&apos;", u'\''}};
  for (const auto& e : named) {
    const size_t n = qkwcslen(e.text);
    // The comparison includes the semicolon, so "&amp" without one is no match and stays as
    // written.
    if (qkwcsncmp(p, e.text, n) == 0) {
      *c = e.c;
      return n;
    }
  }
  // The text must end with a zero character, since the scan looks ahead without a length. A lone
  // '&' at the end finds that zero here and stops.
  if (p[1] != u'#') return 0;
  const bool hex = p[2] == u'x';
  // Digits start after "&#x" or "&#". For "&#x41;" the loop starts at index 3, builds 4 * 16 + 1 =
  // 65 and stops at index 5, the semicolon, so the returned length is 6.
  size_t i = hex ? 3 : 2;
  char32_t v = 0;
  size_t digits = 0;
  for (;; ++i, ++digits) {
    const WCHAR d = p[i];
    int k;
    if (d >= u'0' && d <= u'9') k = d - u'0';
    else if (hex && d >= u'a' && d <= u'f') k = d - u'a' + 10;
    else if (hex && d >= u'A' && d <= u'F') k = d - u'A' + 10;
    else break;
    v = v * (hex ? 16 : 10) + char32_t(k);
    // Checking after each digit also prevents overflow: a value up to 0x10FFFF times 16 plus 15
    // still fits in 32 bits, however many digits follow.
    if (v > 0x10FFFF) return 0;
  }
  // A reference needs at least one digit and a closing semicolon. Zero would cut the decoded text
  // short, and the surrogate range holds no characters of its own, so both are refused.
  if (!digits || p[i] != u';' || v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *c = v;
  return i + 1;
}

// A global-heap copy of character data with its references resolved.
LPWSTR Decode(LPCWSTR raw, size_t n) {
  // One character of output per character of input is enough, because decoding does not lengthen
  // the text; the extra one is the terminator.
  auto* out = static_cast<LPWSTR>(qk::GlobalAllocLocked((n + 1) * sizeof(WCHAR)));
  if (!out) return nullptr;
  LPWSTR o = out;
  for (size_t i = 0; i < n;) {
    char32_t c;
    const size_t len = raw[i] == u'&' ? Reference(raw + i, &c) : 0;
    // Reference can look past n, so a match must also end within the n characters. Otherwise the
    // '&' is copied literally, as is one that starts no valid reference.
    if (len && i + len <= n) {
      PutCodePoint(o, c);  // never longer than the reference
      i += len;
    } else {
      *o++ = raw[i++];
    }
  }
  *o = 0;
  return out;
}

// The element's first text item, references resolved (a CDATA section as it stands); null when
// it has none (or memory runs out: *failed).
LPWSTR ElementText(const tagQKXML_ELEMENT* e, bool* failed) {
  // Null means no text at all, which Child treats differently from an empty string.
  if (e->empty || !e->content) return nullptr;
  for (INT i = 0; i < e->content->itemCount; ++i) {
    const tagQKXML_CONTENT* c = IxmlreadAt<tagQKXML_CONTENT>(e->content, i);
    if (c->type == QKXML_CONTENT_CHARDATA && c->text) {
      LPWSTR t = Decode(c->text, qkwcslen(c->text));
      *failed = !t;
      return t;
    }
    if (c->type == QKXML_CONTENT_CDATA && c->text) {
      // Kept as "[CDATA[...]]".
      LPCWSTR body = c->text;
      // The wrapper is peeled off by length: "[CDATA[a&b]]" has 12 characters, 5 after the prefix
      // and 3 after the closing brackets. The result "a&b" is not decoded, since references have
      // no meaning in CDATA.
      size_t n = qkwcslen(body);
      if (n >= 7 && qkwcsncmp(body, u"[CDATA[", 7) == 0) body += 7, n -= 7;
      if (n >= 2 && body[n - 1] == u']' && body[n - 2] == u']') n -= 2;
      LPWSTR t = static_cast<LPWSTR>(qk::GlobalAllocLocked((n + 1) * sizeof(WCHAR)));
      if (t) std::memcpy(t, body, n * sizeof(WCHAR));
      *failed = !t;
      return t;
    }
  }
  return nullptr;
}

bool HasElements(const tagQKXML_ELEMENT* e) {
  if (e->empty || !e->content) return false;
  for (INT i = 0; i < e->content->itemCount; ++i)
    if (IxmlreadAt<tagQKXML_CONTENT>(e->content, i)->type == QKXML_CONTENT_ELEMENT) return true;
  return false;
}

// ---- the walk -------------------------------------------------------------------------------------
// An element whose children are walked, with its node in the tree (made when first needed for the
// root).
struct Parent {
  // Points into the parsed document, which must therefore stay open during the walk.
  const tagQKXML_ELEMENT* element;
  IxmlUnknownNode* node;
  // Null marks the root; AddNode relies on this to know when the root's node has to be found or
  // made.
  const Parent* up;
  bool known;  // the root, or an element of the table in its place under a known parent
};

class Walker {
 public:
  explicit Walker(_tagQKBWF_Chunk* r) : r_(r) {}

  // Walk and Child call each other, one pair per nesting level. The first failure ends the walk,
  // and values stored up to then stay in the record.
  HRESULT Walk(Parent& p, int depth) {
    const tQKLIST* content = p.element->content;
    if (p.element->empty || !content) return S_OK;
    for (INT i = 0; i < content->itemCount; ++i) {
      const tagQKXML_CONTENT* c = IxmlreadAt<tagQKXML_CONTENT>(content, i);
      if (c->type != QKXML_CONTENT_ELEMENT) continue;  // comments and stray text between elements
      QK_TRY(Child(p, &c->element, depth));
    }
    return S_OK;
  }

 private:
  HRESULT Child(Parent& p, const tagQKXML_ELEMENT* e, int depth) {
    // Inside an unknown element every element is unknown.
    const _tagIxml_Info* row = p.known ? qk::ixml::FindRow(e->name, p.element->name) : nullptr;
    bool failed = false;
    LPWSTR text = ElementText(e, &failed);
    if (failed) return E_OUTOFMEMORY;
    // The holder frees the text on each return path below, including those taken by QK_TRY.
    std::unique_ptr<WCHAR, void (*)(void*)> hold(text, qk::GlobalFreeLocked);
    const bool children = HasElements(e);
    // A list element without text starts a new item. This has to happen before lastUsed is read
    // below and before the children are walked, because their fields go to the last item of the
    // list.
    if (!text && row) {
      if (row->item == QKMETA_BWFINFO_TRACK) r_->tracks.Add();  // a full list takes nothing
      if (row->item == QKMETA_BWFINFO_SYNC_POINT) r_->syncPoints.Add();
    }
    // A TRACK or SYNC_POINT node carries the index of the list item its values went to, so
    // that its unknown children are written back with that item.
    LONG occurrence = -1;
    if (row && row->item == QKMETA_BWFINFO_TRACK) occurrence = r_->tracks.lastUsed;
    if (row && row->item == QKMETA_BWFINFO_SYNC_POINT) occurrence = r_->syncPoints.lastUsed;
    IxmlUnknownNode* node = nullptr;
    // A known element without children lives in the record alone. A known one with children also
    // gets a node, so that unknown elements below it have a place to hang from.
    if (!row || children) {
      HRESULT hr = AddNode(p, e->name, children || !text ? u"" : text, occurrence, &node);
      if (FAILED(hr)) return hr;
    }
    if (row && text) QK_TRY(Store(row->item, text));
    // The depth limit bounds the recursion as well as the tree; deeper elements are skipped
    // without an error.
    if (!children || depth + 1 >= QKIXML_MAX_TREE_DEPTH) return S_OK;
    // The new parent is known only if it has a row itself, which makes everything below an unknown
    // element unknown too.
    Parent next{e, node, &p, row != nullptr};
    return Walk(next, depth + 1);
  }

  // The item's kind decides which type ItemValue's untyped pointer is cast to, so KindOf and
  // ItemValue must agree on each item.
  HRESULT Store(DWORD item, LPCWSTR text) {
    switch (KindOf(item)) {
      case ItemKind::String:
        return static_cast<IxmlString*>(ItemValue(r_, item))->Set(text, TRUE);
      case ItemKind::Flag:
        return static_cast<IxmlFlag*>(ItemValue(r_, item))->SetFromText(text, TRUE);
      case ItemKind::Long:
        return static_cast<IxmlLong*>(ItemValue(r_, item))->SetFromText(text, TRUE);
      case ItemKind::LongLong:
        return static_cast<IxmlLongLong*>(ItemValue(r_, item))->SetFromText(text, TRUE);
      // A 64-bit value arrives as two elements, each holding one half. Both update the same kind
      // of object, each through its own setter.
      case ItemKind::High:
        return static_cast<IxmlLongLong*>(ItemValue(r_, item))->SetHighFromText(text, TRUE);
      case ItemKind::Low:
        return static_cast<IxmlLongLong*>(ItemValue(r_, item))->SetLowFromText(text, TRUE);
      case ItemKind::Version:
        return static_cast<IxmlVersion*>(ItemValue(r_, item))->SetFromText(text, TRUE);
      case ItemKind::TrackField:
      case ItemKind::SyncField:
        return StoreField(item, text);
      default:
        return S_OK;  // groups store nothing
    }
  }

  // Fields carry no index in the text, so they go to the last item, the one added when its TRACK
  // or SYNC_POINT element was met.
  HRESULT StoreField(DWORD item, LPCWSTR text) {
    HRESULT hr = S_OK;
    switch (item) {
      case 67: hr = r_->tracks.SetChannelIndex(QKBWF_LAST_ITEM, text); break;
      case 68: hr = r_->tracks.SetInterleaveIndex(QKBWF_LAST_ITEM, text); break;
      case 69: hr = r_->tracks.SetName(QKBWF_LAST_ITEM, text); break;
      case 70: hr = r_->tracks.SetFunction(QKBWF_LAST_ITEM, text); break;
      case 74: hr = r_->syncPoints.SetType(QKBWF_LAST_ITEM, text); break;
      case 75: hr = r_->syncPoints.SetFunction(QKBWF_LAST_ITEM, text); break;
      case 76: hr = r_->syncPoints.SetComment(QKBWF_LAST_ITEM, text); break;
      case 77: hr = r_->syncPoints.SetPositionLow(QKBWF_LAST_ITEM, text); break;
      case 78: hr = r_->syncPoints.SetPositionHigh(QKBWF_LAST_ITEM, text); break;
      case 79: hr = r_->syncPoints.SetEventDuration(QKBWF_LAST_ITEM, text); break;
      default: break;
    }
    // A field met before any list item is dropped rather than ending the parse; other failures are
    // passed on.
    return hr == E_FAIL ? S_OK : hr;  // nothing happens while the list is empty
  }

  // The path of a node under `p`: p's path, "\" and p's name.
  static LPWSTR ChildPath(const Parent& p) {
    LPCWSTR base = p.node && p.node->path ? p.node->path : u"";
    LPCWSTR name = p.element->name ? p.element->name : u"";
    const size_t a = qkwcslen(base), b = qkwcslen(name);
    // The two extra characters are the separator and the terminator. A child of BWFXML gets the
    // path "\BWFXML", and one below its TRACK_LIST gets "\BWFXML\TRACK_LIST".
    auto* path = static_cast<LPWSTR>(qk::GlobalAllocLocked((a + b + 2) * sizeof(WCHAR)));
    if (!path) return nullptr;
    std::memcpy(path, base, a * sizeof(WCHAR));
    path[a] = u'\\';
    std::memcpy(path + a + 1, name, b * sizeof(WCHAR));
    return path;
  }

  // The root's node: an existing top-level node of the same name, path, parent and value, or a new one.
  HRESULT RootNode(Parent& root) {
    // The node is cached in the caller's Parent, so the search below runs at most once per
    // successful walk.
    if (root.node) return S_OK;
    if (!r_->unknown) QK_TRY(NewNodeList(&r_->unknown));
    LPCWSTR name = root.element->name;
    // Reusing a matching root lets text parsed into a record that already has a tree join that
    // tree instead of starting a second root.
    for (INT i = 0; i < r_->unknown->itemCount; ++i) {
      IxmlUnknownNode* n = IxmlreadAt<IxmlUnknownNode>(r_->unknown, i);
      if (n && n->name && qkwcscmp(n->name, name) == 0 && n->path && !*n->path && n->parentName &&
          !*n->parentName && n->value && !*n->value) {
        root.node = n;
        return S_OK;
      }
    }
    root.node = AppendNode(r_->unknown, u"", u"", name, CountNamed(r_->unknown, name), u"");
    return root.node ? S_OK : E_OUTOFMEMORY;
  }

  // A node under p's node; its occurrence index counts the earlier nodes of its name there
  // unless one is given (0 and up).
  HRESULT AddNode(Parent& p, LPCWSTR name, LPCWSTR value, LONG occurrence, IxmlUnknownNode** node) {
    *node = nullptr;
    // The root's node is made here on demand, so a chunk whose root holds just plain known values
    // adds nothing to the tree.
    if (!p.up) QK_TRY(RootNode(p));
    if (!p.node) return S_OK;  // a parent too deep for the tree
    if (!p.node->children) QK_TRY(NewNodeList(&p.node->children));
    LPWSTR path = ChildPath(p);
    if (!path) return E_OUTOFMEMORY;
    // Counting has to come before the append, or the new node would count itself. The first FOO
    // under a parent gets 0, the second 1.
    if (occurrence < 0) occurrence = CountNamed(p.node->children, name);
    *node = AppendNode(p.node->children, path, p.element->name, name, occurrence, value);
    qk::GlobalFreeLocked(path);
    return *node ? S_OK : E_OUTOFMEMORY;
  }

  _tagQKBWF_Chunk* r_;
};

// ---- stream reads ---------------------------------------------------------------------------------
HRESULT IxmlreadReadAll(IStream* stream, void* buffer, DWORD bytes) {
  auto* at = static_cast<BYTE*>(buffer);
  // A stream may deliver fewer bytes than asked for, so reading goes on until the count is met: 10
  // bytes can come as 4 and then 6.
  while (bytes) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(at, bytes, &got);
    // Zero bytes means the stream has ended early. A count above the request is refused too,
    // because subtracting it would wrap the remaining count.
    if (FAILED(hr) || got == 0 || got > bytes) return QK_E_STREAMREAD;
    at += got;
    bytes -= got;
  }
  return S_OK;
}

// A whole item in a new block (freed by the caller with GlobalFreeLocked); L is at least 1.
HRESULT ReadItem(IStream* stream, DWORD length, BYTE** data) {
  *data = static_cast<BYTE*>(qk::GlobalAllocLocked(size_t(length) + 2));
  if (!*data) return E_OUTOFMEMORY;
  const HRESULT hr = IxmlreadReadAll(stream, *data, length);
  if (FAILED(hr)) {
    qk::GlobalFreeLocked(*data);
    *data = nullptr;
  }
  return hr;
}

// A cursor over the bytes of an item.
struct Cursor {
  const BYTE* p;
  size_t left;
  bool Take(void* out, size_t n) {
    // A failed take leaves the cursor where it was.
    if (n > left) return false;
    std::memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
  bool U32(DWORD* v) { return Take(v, 4); }
  // A UTF-16 text of `bytes` bytes into a new block, ending at its first zero character.
  bool Text(DWORD bytes, LPWSTR* text) {
    if (bytes > left) return false;
    // An odd byte count drops the last byte from the text but still skips it: 5 bytes give 2
    // characters, and the cursor moves on by 5.
    const size_t chars = bytes / 2;
    *text = static_cast<LPWSTR>(qk::GlobalAllocLocked((chars + 1) * sizeof(WCHAR)));
    if (!*text) return false;
    std::memcpy(*text, p, chars * sizeof(WCHAR));
    (*text)[chars] = 0;
    p += bytes;
    left -= bytes;
    return true;
  }
};

using TextHolder = std::unique_ptr<WCHAR, void (*)(void*)>;
TextHolder Hold(LPWSTR t) { return TextHolder(t, qk::GlobalFreeLocked); }

// A numeric field: a u32 length, then (when it is not 0) `width` bytes whatever the length says.
// Returns false when the item ends early; *present tells whether a value came.
bool NumberField(Cursor& c, void* value, size_t width, bool* present) {
  DWORD length = 0;
  if (!c.U32(&length)) return false;
  *present = length != 0;
  return !*present || c.Take(value, width);
}

// A text field: a u32 byte length, then that many bytes of UTF-16 (its last character forced to 0).
bool TextField(Cursor& c, LPWSTR* text) {
  DWORD length = 0;
  *text = nullptr;
  if (!c.U32(&length)) return false;
  if (!length) return true;
  if (!c.Text(length, text)) return false;
  const size_t chars = length / 2;
  // The length is expected to count a terminator: "ab" is sent as 6 bytes. Sent as 4 bytes without
  // one, it would come back as "a".
  if (chars) (*text)[chars - 1] = 0;
  return true;
}

// Reads records until the item is used up. Each has two u32 numbers followed by channel,
// interleave, name and function, and a record with no values takes 8 + 4 * 4 = 24 bytes. The
// cursor is a copy, so the caller's position does not move.
HRESULT ReadTracks(_tagQKBWF_Chunk* r, Cursor c) {
  while (c.left) {
    DWORD unused = 0, index = 0;
    if (!c.U32(&unused) || !c.U32(&index)) return QK_E_STREAMREAD;
    if (FAILED(r->tracks.Add())) return S_OK;  // a full list ends the reading
    // Values go to the item the record names, which need not be the one just added. An index
    // outside the list ends the reading without an error, as does a negative one.
    IxmlTrack* t = r->tracks.Get(LONG(index));
    if (!t || LONG(index) < 0) return S_OK;
    LONG channel = 0, interleave = 0, function = 0;
    bool has = false;
    if (!NumberField(c, &channel, 4, &has)) return QK_E_STREAMREAD;
    // A value with length 0 is skipped, so the field keeps what it had.
    if (has) QK_TRY(t->channelIndex.SetFromValue(channel, TRUE));
    if (!NumberField(c, &interleave, 4, &has)) return QK_E_STREAMREAD;
    if (has) QK_TRY(t->interleaveIndex.SetFromValue(interleave, TRUE));
    LPWSTR name = nullptr;
    if (!TextField(c, &name)) return QK_E_STREAMREAD;
    TextHolder holdName = Hold(name);
    if (name) QK_TRY(t->name.Set(name, TRUE));
    if (!NumberField(c, &function, 4, &has)) return QK_E_STREAMREAD;
    if (has) QK_TRY(t->function.SetFromCode(function, TRUE));
  }
  return S_OK;
}

// Works like ReadTracks with other fields: type, function, a 64-bit position, duration and
// comment. The text comes last here, and a record with no values takes 8 + 5 * 4 = 28 bytes.
HRESULT ReadSyncPoints(_tagQKBWF_Chunk* r, Cursor c) {
  while (c.left) {
    DWORD unused = 0, index = 0;
    if (!c.U32(&unused) || !c.U32(&index)) return QK_E_STREAMREAD;
    if (FAILED(r->syncPoints.Add())) return S_OK;
    IxmlSyncPoint* s = r->syncPoints.Get(LONG(index));
    if (!s || LONG(index) < 0) return S_OK;
    LONG type = 0, function = 0, duration = 0;
    LONGLONG position = 0;
    bool has = false;
    if (!NumberField(c, &type, 4, &has)) return QK_E_STREAMREAD;
    if (has) QK_TRY(s->type.SetFromCode(type, TRUE));
    if (!NumberField(c, &function, 4, &has)) return QK_E_STREAMREAD;
    if (has) QK_TRY(s->function.SetFromCode(function, TRUE));
    if (!NumberField(c, &position, 8, &has)) return QK_E_STREAMREAD;
    if (has) QK_TRY(s->position.SetFromValue(position, TRUE));
    if (!NumberField(c, &duration, 4, &has)) return QK_E_STREAMREAD;
    if (has) QK_TRY(s->eventDuration.SetFromValue(duration, TRUE));
    LPWSTR comment = nullptr;
    if (!TextField(c, &comment)) return QK_E_STREAMREAD;
    TextHolder holdComment = Hold(comment);
    if (comment) QK_TRY(s->comment.Set(comment, TRUE));
  }
  return S_OK;
}

// Item 80: nodes depth first into a new list, then appended to the record's.
HRESULT ReadTree(_tagQKBWF_Chunk* r, Cursor c) {
  tQKLIST* top = nullptr;
  QK_TRY(NewNodeList(&top));
  // Holds the latest node at each depth. With depths 0, 1, 2, 1, 2 the last node finds its parent
  // in last[1], which by then is the second node of depth 1.
  IxmlUnknownNode* last[QKIXML_MAX_TREE_DEPTH] = {};
  LONG previous = -1;
  HRESULT hr = S_OK;
  while (c.left && SUCCEEDED(hr)) {
    DWORD depth = 0;
    LONG occurrence = 0;
    if (!c.U32(&depth) || !c.Take(&occurrence, 4)) {
      hr = QK_E_BADFORMAT;
      break;
    }
    // Starting from -1, the first node must have depth 0, and later ones may go down by one level
    // at most. This guarantees that last[depth - 1] is set and belongs to the current branch.
    if (depth >= QKIXML_MAX_TREE_DEPTH || LONG(depth) > previous + 1) {
      hr = QK_E_BADFORMAT;
      break;
    }
    LPWSTR texts[4] = {};
    for (LPWSTR& t : texts) {
      DWORD bytes = 0;
      // After a failure the remaining texts are not read and stay null, which the release below
      // accepts. Unlike track names, these lengths count no terminator, and an odd one is an
      // error.
      if (SUCCEEDED(hr) && (!c.U32(&bytes) || bytes % 2 || !c.Text(bytes, &t))) hr = QK_E_BADFORMAT;
    }
    tQKLIST* list = top;
    if (SUCCEEDED(hr) && depth > 0) {
      IxmlUnknownNode* parent = last[depth - 1];
      if (!parent->children) hr = NewNodeList(&parent->children);
      list = parent->children;
    }
    if (SUCCEEDED(hr)) {
      last[depth] = AppendNode(list, texts[0], texts[1], texts[2], occurrence, texts[3]);
      if (!last[depth]) hr = E_OUTOFMEMORY;
      previous = LONG(depth);
    }
    for (LPWSTR t : texts) qk::GlobalFreeLocked(t);
  }
  if (SUCCEEDED(hr) && !r->unknown) hr = NewNodeList(&r->unknown);
  // The nodes move over only after the whole item has been read, so a malformed item leaves the
  // record's own nodes as they were.
  if (SUCCEEDED(hr)) hr = QkList_MoveItemsBetweenHeapLists(r->unknown, -1, top, 0, -1);
  // Releases the temporary list together with any nodes still in it, which after a failure is what
  // was read so far.
  qk::ixml::FreeNodeList(top);
  return hr;
}

HRESULT PutAll(IStream* stream, const void* data, DWORD bytes) {
  ULONG written = 0;
  const HRESULT hr = stream->Write(data, bytes, &written);
  if (FAILED(hr)) return hr;
  // A write that succeeds but takes fewer bytes is turned into an error, so that no truncated item
  // passes as complete.
  return written == bytes ? S_OK : STG_E_MEDIUMFULL;
}

// Writes a node before its children, the order ReadTree needs to find parents. A top node named
// "A" with its other texts empty takes 4 + 4 + 4 * 4 + 2 = 26 bytes.
HRESULT SaveNodes(IStream* stream, const tQKLIST* list, DWORD depth) {
  for (INT i = 0; list && i < list->itemCount; ++i) {
    const IxmlUnknownNode* node = IxmlreadAt<IxmlUnknownNode>(list, i);
    if (!node) continue;
    QK_TRY(PutAll(stream, &depth, 4));
    QK_TRY(PutAll(stream, &node->occurrence, 4));
    for (LPCWSTR t : {node->path, node->parentName, node->name, node->value}) {
      const size_t n = t ? qkwcslen(t) : 0;
      // Keeps the byte count within its 32-bit field.
      if (n > 0x7FFFFFFF / sizeof(WCHAR)) return E_INVALIDARG;
      const DWORD bytes = DWORD(n * sizeof(WCHAR));
      QK_TRY(PutAll(stream, &bytes, 4));
      if (bytes) QK_TRY(PutAll(stream, t, bytes));
    }
    if (node->children && depth + 1 < QKIXML_MAX_TREE_DEPTH) QK_TRY(SaveNodes(stream, node->children, depth + 1));
  }
  return S_OK;
}

}  // namespace

namespace qk::ixml {

void FreeNodeList(tQKLIST* list) {
  if (!list) return;
  ReleaseNodes(list);
  QkList_Destroy(list);
}

void ClearNodeList(tQKLIST* list) {
  if (!list) return;
  // Must come before the deletion: the pointers to texts and child lists are in the nodes, and
  // would be lost with them.
  ReleaseNodes(list);
  QkList_DeleteList(list, 0, -1, TRUE);
}

}  // namespace qk::ixml

// ---- exported -------------------------------------------------------------------------------------
QK_API HRESULT ExtractIxmlContent(void* data, DWORD size, _tagQKBWF_Chunk* record) {
  if (!data || size == 0) return E_FAIL;
  if (!record) return E_INVALIDARG;
  CQkXML_Document doc;
  HRESULT hr = doc.OpenMemory(data, LONGLONG(size));
  if (SUCCEEDED(hr)) hr = doc.ParseFile();
  if (FAILED(hr)) return hr;
  tagQKXML_CONTENT* root = doc.GetRoot();
  if (!root || root->type != QKXML_CONTENT_ELEMENT) return E_FAIL;
  // Set before the walk, so the record counts as having iXML even if a later element fails to
  // store.
  hr = record->ixmlPresent.SetFromCode(1, TRUE);
  if (FAILED(hr)) return hr;
  // The root counts as known whatever its name. Its children are still looked up under that name,
  // so with a root the table does not have they get no row.
  Parent top{&root->element, nullptr, nullptr, true};
  hr = Walker(record).Walk(top, 0);
  // The elements walked belong to the document, so it is closed only after the walk.
  doc.CloseMemory();
  return hr;
}

QK_API HRESULT QkBwfChunk_FillIxmlItem(_tagQKBWF_Chunk* record, IStream* item, DWORD number, DWORD length) {
  if (!record) return E_INVALIDARG;
  if (number < 16 || number > 80) return S_OK;
  if (!GetIxmlInfoIndexForMetaIdxGlobal(record, QKMETA_BWFINFO_TYPE(number))) return QK_E_NOTFOUND;
  if (!item && length) return E_INVALIDARG;

  // Fixed-size numbers: exactly `width` bytes, or nothing.
  auto number32 = [&](LONG* v) -> HRESULT { return length == 4 ? IxmlreadReadAll(item, v, 4) : QK_E_STREAMREAD; };
  const ItemKind kind = KindOf(number);
  LONG v32 = 0;
  LONGLONG v64 = 0;
  if (number == QKMETA_BWFINFO_BWFXML) {
    // This item needs exactly 4 bytes; unlike the values below, it has no empty form that clears
    // it.
    QK_TRY(number32(&v32));
    return record->ixmlPresent.SetFromCode(v32, TRUE);
  }
  switch (kind) {
    case ItemKind::Version: {
      auto* v = static_cast<IxmlVersion*>(ItemValue(record, number));
      if (length == 0) {
        v->Clear();
        return S_OK;
      }
      QK_TRY(number32(&v32));
      // The major number is in the upper 16 bits and the minor in the lower: 0x00010005 gives 1
      // and 5.
      return v->SetFromNumbers(DWORD(v32) >> 16, DWORD(v32) & 0xFFFF, TRUE);
    }
    case ItemKind::String: {
      if (length < 2) return E_INVALIDARG;
      BYTE* data = nullptr;
      QK_TRY(ReadItem(item, length, &data));
      auto* text = reinterpret_cast<LPWSTR>(data);
      text[length / 2] = 0;  // the block has two zero bytes beyond the item
      const HRESULT hr = static_cast<IxmlString*>(ItemValue(record, number))->Set(text, FALSE);
      qk::GlobalFreeLocked(data);
      return hr;
    }
    case ItemKind::Flag: {
      auto* f = static_cast<IxmlFlag*>(ItemValue(record, number));
      if (length == 0) {
        // Without a number, the code is worked out again from the text the flag already holds.
        f->code = ParseFlagText(f->kind, f->text);
        return S_OK;
      }
      QK_TRY(number32(&v32));
      return f->SetFromCode(v32, TRUE);
    }
    case ItemKind::LongLong:
    case ItemKind::High: {
      auto* v = static_cast<IxmlLongLong*>(ItemValue(record, number));
      if (length == 0) {
        v->Clear();
        return S_OK;
      }
      // Both kinds carry the whole 64-bit value here, unlike the chunk text, where the halves come
      // separately.
      if (length != 8) return QK_E_STREAMREAD;
      QK_TRY(IxmlreadReadAll(item, &v64, 8));
      return v->SetFromValue(v64, TRUE);
    }
    case ItemKind::Long: {
      auto* v = static_cast<IxmlLong*>(ItemValue(record, number));
      if (length == 0) {
        v->Clear();
        return S_OK;
      }
      QK_TRY(number32(&v32));
      return v->SetFromValue(v32, TRUE);
    }
    default:
      break;
  }
  // The list item empties the list, so it has to come before the item with the records; in the
  // other order it would erase them.
  if (number == QKMETA_BWFINFO_TRACK_LIST) record->tracks.Clear();
  if (number == QKMETA_BWFINFO_SYNC_POINT_LIST) record->syncPoints.Clear();
  if (number != QKMETA_BWFINFO_TRACK && number != QKMETA_BWFINFO_SYNC_POINT && number != QKMETA_BWFINFO_UNKNOWN)
    return S_OK;  // the halves that travel with their whole value, list values, groups
  if (number == QKMETA_BWFINFO_UNKNOWN && length == 0) {
    qk::ixml::ClearNodeList(record->unknown);
    return S_OK;
  }
  // An empty track or sync point item leaves the list alone; emptying is the job of the list items
  // above.
  if (length == 0) return S_OK;
  BYTE* data = nullptr;
  QK_TRY(ReadItem(item, length, &data));
  const Cursor c{data, length};
  HRESULT hr;
  if (number == QKMETA_BWFINFO_TRACK) hr = ReadTracks(record, c);
  else if (number == QKMETA_BWFINFO_SYNC_POINT) hr = ReadSyncPoints(record, c);
  else hr = ReadTree(record, c);
  qk::GlobalFreeLocked(data);
  return hr;
}

QK_API HRESULT QkBwfChunk_SaveIxmlUnknownItem(_tagQKBWF_Chunk* record, IStream* item) {
  if (!record || !item) return E_INVALIDARG;
  return SaveNodes(item, record->unknown, 0);
}

// ---- the chunk out of a file ----------------------------------------------------------------------
namespace {

// Shared by both file formats: find reports the data size and must leave the file at the start of
// the data, since read follows without a seek.
template <class Find, class Read>
HRESULT ReadChunk(void** data, ULONGLONG* size, HANDLE file, Find find, Read read) {
  *data = nullptr;
  *size = 0;
  ULONGLONG bytes = 0;
  HRESULT hr = find(&bytes);
  // A file without the chunk is a normal result: success, with a null block and size 0.
  if (hr == QK_E_NOTFOUND) return S_OK;
  if (FAILED(hr)) return QK_E_BADFORMAT;
  if (bytes == 0) return S_OK;
  // The size comes from the file, so it is checked before memory is requested. A header that
  // claims 1000 bytes with 600 left fails here. The second limit keeps the size within 32 bits.
  if (bytes > qk::riffio::BytesLeft(file) || bytes > 0xFFFFFFFFull) return QK_E_FILEREAD;
  void* block = qk::GlobalAllocLocked(size_t(bytes));
  if (!block) return E_OUTOFMEMORY;
  if (!read(block, bytes)) {
    qk::GlobalFreeLocked(block);
    return QK_E_FILEREAD;
  }
  *data = block;
  *size = bytes;
  return S_OK;
}

}  // namespace

// Starts from the beginning of the file, so the caller's position does not matter, but it is not
// restored afterwards.
QK_API HRESULT bwfriff_ReadIxmlChunk(HANDLE file, void** data, DWORD* size) {
  if (!data || !size) return E_INVALIDARG;
  *data = nullptr;
  *size = 0;
  DWORD formType = 0, content = 0;
  if (!qk::riffio::SeekTo(file, 0) || FAILED(riff_ReadFileID(file, &content, &formType)) ||
      formType != QkRiffId("WAVE"))
    return QK_E_NOTFOUND;
  ULONGLONG bytes = 0;
  const HRESULT hr = ReadChunk(
      data, &bytes, file,
      [&](ULONGLONG* n) {
        // The content size from the file header bounds the search for the chunk.
        DWORD s = 0, bound = content;
        const HRESULT r = riff_FindChunkHeader(file, QkRiffId("iXML"), &s, &bound);
        *n = s;
        return r;
      },
      [&](void* b, ULONGLONG n) { return qk::riffio::ReadExact(file, b, DWORD(n)); });
  *size = DWORD(bytes);
  return hr;
}

QK_API HRESULT bwfriff64_ReadIxmlChunk(HANDLE file, void** data, ULONGLONG* size) {
  if (!data || !size) return E_INVALIDARG;
  *data = nullptr;
  *size = 0;
  GUID formType{};
  ULONGLONG content = 0;
  if (!qk::riffio::SeekTo(file, 0) || FAILED(riff64_ReadFileID(file, &content, &formType)) ||
      !qk::riffio::SameGuid(&formType, &QK_W64_WAVE))
    return QK_E_NOTFOUND;
  return ReadChunk(
      data, size, file,
      [&](ULONGLONG* n) {
        // The search takes a signed bound, so a larger unsigned size is capped instead of turning
        // negative.
        LONGLONG bound = LONGLONG(content > 0x7FFFFFFFFFFFFFFFull ? 0x7FFFFFFFFFFFFFFFull : content);
        return riff64_FindChunkHeader(file, &QK_W64_IXML, n, &bound);
      },
      [&](void* b, ULONGLONG n) { return qk::riffio::ReadExact64(file, b, n); });
}
