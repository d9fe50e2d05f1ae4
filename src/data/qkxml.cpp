/*
 * Reads XML text from a file view or from the caller's memory into a tree of elements, attributes
 * and text items, and answers queries on that tree. Opening a text picks an 8-bit or a UTF-16
 * encoder, which holds the cursor and sorts characters into classes. ParseFile dispatches on those
 * classes, and the parse methods move the shared cursor and hang new items under m_current, the
 * innermost open element. Records and strings come from an arena owned by the document, so closing
 * it ends the life of the item pointers and find handles it gave out. Callers open, then parse,
 * then query. Entities stay encoded in the tree and are decoded when a query copies text out.
 */
#include "data/qkxml.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/qkfileops.h"
#include "base/qkfileidtext.h"

// ---- character classes ------------------------------------------------------------------------
namespace {

// The order of the tests matters: tab, newline and carriage return must be taken as space before
// the test below 0x20 turns the remaining control characters into OTHER. Letters, '.' and '_'
// share one class, so a name or a text may start with any of them, while digits have their own
// class and cannot open a tag name in ParseLT.
constexpr DWORD ClassOf(unsigned c) {
  if (c >= 0x80) return QKXML_CLASS_OTHER;
  if (c == '\t' || c == '\n' || c == '\r' || c == ' ') return QKXML_CLASS_SPACE;
  if (c < 0x20) return QKXML_CLASS_OTHER;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_') return QKXML_CLASS_NAME;
  if (c >= '0' && c <= '9') return QKXML_CLASS_DIGIT;
  switch (c) {
    case '!': return QKXML_CLASS_BANG;
    case '"': return QKXML_CLASS_QUOTE;
    case '#': return QKXML_CLASS_HASH;
    case '%': return QKXML_CLASS_PERCENT;
    case '&': return QKXML_CLASS_AMP;
    case '\'': return QKXML_CLASS_APOS;
    case '(': return QKXML_CLASS_LPAREN;
    case ')': return QKXML_CLASS_RPAREN;
    case '*': return QKXML_CLASS_STAR;
    case '+': return QKXML_CLASS_PLUS;
    case ',': return QKXML_CLASS_COMMA;
    case '-': return QKXML_CLASS_MINUS;
    case '/': return QKXML_CLASS_SLASH;
    case ':': return QKXML_CLASS_COLON;
    case ';': return QKXML_CLASS_SEMICOLON;
    case '<': return QKXML_CLASS_LT;
    case '=': return QKXML_CLASS_EQUALS;
    case '>': return QKXML_CLASS_GT;
    case '?': return QKXML_CLASS_QUESTION;
    case '[': return QKXML_CLASS_LBRACKET;
    case ']': return QKXML_CLASS_RBRACKET;
    default: return QKXML_CLASS_SYMBOL;  // $ @ \ ^ ` { | } ~ and 0x7F
  }
}

struct ClassTable {
  DWORD v[256];
  // The constructor is constexpr so that the table can be built during compilation and the
  // exported array below needs no code at start-up.
  constexpr ClassTable() : v() {
    for (unsigned c = 0; c < 256; ++c) v[c] = ClassOf(c);
  }
};
constexpr ClassTable kClasses;

}  // namespace

// Indexed directly by character code, so the blocks must stay in ascending order. Each R16 gives
// sixteen entries and sixteen of them fill the 256. Both encoders look up only codes up to 127
// here and treat higher ones as name characters themselves.
const DWORD g_QkXMLCharClass[256] = {
#define R(i) kClasses.v[i], kClasses.v[i + 1], kClasses.v[i + 2], kClasses.v[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

// ---- encodings --------------------------------------------------------------------------------
namespace {

// The set of delimiters of one CopyUntil call, as bytes of the 8-bit text: ASCII delimiters
// stand for themselves, others go through the ANSI code page.
struct ByteSet {
  BYTE bytes[32];
  int count = 0;
  // A null or empty set leaves count at 0, and Span then runs to the end of the text. The limits
  // keep the conversion inside its 32 bytes: up to 32 ASCII delimiters at one byte each, or up to
  // 15 others, which take 30 bytes at two bytes each.
  explicit ByteSet(LPCWSTR delimiters) {
    if (!delimiters) return;
    int n = int(qkwcslen(delimiters));
    bool ascii = n <= 32;
    for (int i = 0; i < n && ascii; ++i) ascii = delimiters[i] < 0x80;
    if (ascii) {
      for (int i = 0; i < n; ++i) bytes[i] = BYTE(delimiters[i]);
      count = n;
    } else if (n < 16) {
      char converted[32];
      count = WideCharToMultiByte(CP_ACP, 0, delimiters, n, converted, sizeof converted, nullptr, nullptr);
      if (count < 0) count = 0;
      std::memcpy(bytes, converted, size_t(count));
    }
  }
  // Bytes before the first delimiter (or to the end).
  LONGLONG Span(const BYTE* p, LONGLONG left) const {
    // One delimiter is the common case of the parser ('<', '>', '=' or a quote), so it goes to
    // memchr. Several delimiters use a lookup table, which costs one test per byte however many
    // there are.
    if (count == 1) {
      const void* hit = std::memchr(p, bytes[0], size_t(left));
      return hit ? static_cast<const BYTE*>(hit) - p : left;
    }
    bool has[256] = {};
    for (int i = 0; i < count; ++i) has[bytes[i]] = true;
    LONGLONG k = 0;
    while (k < left && !has[p[k]]) ++k;
    return k;
  }
};

// Copies the two bytes instead of dereferencing a WCHAR pointer, because the text is a plain byte
// buffer and may start at an odd address.
WCHAR CharAt(const BYTE* p) {
  WCHAR c;
  std::memcpy(&c, p, sizeof c);
  return c;
}

bool IsAscii(const BYTE* p, LONGLONG n) {
  LONGLONG i = 0;
  // Tests eight bytes at once: the mask picks the top bit of each byte, and a single set bit means
  // a byte above 127. The loop after it handles the last zero to seven bytes.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

// Strict UTF-8 to UTF-16 (no overlong forms, no surrogates, nothing above U+10FFFF). The output
// has room for n characters. Returns the characters written, or -1 when the bytes are not UTF-8.
LONGLONG DecodeUtf8(const BYTE* p, LONGLONG n, LPWSTR out) {
  LONGLONG i = 0, o = 0;
  while (i < n) {
    BYTE b = p[i];
    if (b < 0x80) {
      out[o++] = b;
      ++i;
      continue;
    }
    // For each lead byte, extra is the number of continuation bytes, cp starts with the payload
    // bits of the lead, and min is the smallest code that needs this length. E2 82 AC starts with
    // cp 2, becomes 0x82 and then 0x20AC, which is above min 0x800 and is accepted.
    int extra;
    uint32_t cp, min;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return -1;
    }
    // The bytes left include the lead byte, so there must be more of them than extra. This keeps
    // the reads below inside the run when a sequence is cut off at its end.
    if (n - i <= extra) return -1;
    for (int k = 1; k <= extra; ++k) {
      BYTE c = p[i + k];
      if ((c & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The min test rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogate
    // codes are refused because they are only valid as halves of a UTF-16 pair.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    if (cp >= 0x10000) {
      // Four bytes become two UTF-16 units, so the output still cannot outgrow the input. U+1F600
      // leaves 0xF600 here, giving 0xD800 + 0x3D and 0xDC00 + 0x200, that is D83D DE00.
      cp -= 0x10000;
      out[o++] = WCHAR(0xD800 + (cp >> 10));
      out[o++] = WCHAR(0xDC00 + (cp & 0x3FF));
    } else {
      out[o++] = WCHAR(cp);
    }
    i += extra + 1;
  }
  return o;
}

}  // namespace

// Keeps a pointer to the text and no copy, so the bytes must stay valid as long as the encoder is
// used. The cursor starts at the first byte, and the bytes left are computed from it each time.
QkXMLEncodingUtf::QkXMLEncodingUtf(const BYTE* text, LONGLONG size) : m_text(text), m_size(size), m_position(text) {}

// Being noexcept, it may return null, and the new expression then skips the constructor and yields
// null. The null test in GetEncodingInterface depends on that.
void* QkXMLEncodingUtf::operator new(size_t size) noexcept { return GlobalAlloc(GPTR, size); }
void QkXMLEncodingUtf::operator delete(void* p) noexcept {
  if (p) GlobalFree(p);
}

// Offers no interface at all: the result pointer is cleared, so a caller cannot go on with a stale
// one.
HRESULT STDMETHODCALLTYPE QkXMLEncodingUtf::QueryInterface(REFIID, void** ppv) {
  if (ppv) *ppv = nullptr;
  return E_NOTIMPL;
}
ULONG STDMETHODCALLTYPE QkXMLEncodingUtf::AddRef() { return ULONG(InterlockedIncrement(&m_refs)); }
ULONG STDMETHODCALLTYPE QkXMLEncodingUtf::Release() {
  LONG n = InterlockedDecrement(&m_refs);
  if (n == 0) delete this;
  return ULONG(n);
}

// 8-bit text.
BOOL STDMETHODCALLTYPE QkXMLEncodingUtf8::AtEnd() { return m_size - (m_position - m_text) < 1; }
void STDMETHODCALLTYPE QkXMLEncodingUtf8::Advance() {
  if (!AtEnd()) ++m_position;
}
// Bytes above 127 belong to multi-byte characters (or to ANSI letters): like the characters
// above 127 of UTF-16 text they are name characters, so a text or name may begin with them.
int STDMETHODCALLTYPE QkXMLEncodingUtf8::GetCharClass() {
  if (AtEnd()) return QKXML_CLASS_END;
  BYTE b = *m_position;
  return b > 127 ? QKXML_CLASS_NAME : int(g_QkXMLCharClass[b]);
}

// Returns 0 on a match and moves the cursor past the word; any other outcome returns 1 and leaves
// the cursor alone, so the caller can try another word at the same place. An empty word matches
// without moving. The word is compared as ANSI bytes, so need counts bytes, not characters.
int STDMETHODCALLTYPE QkXMLEncodingUtf8::Match(LPCWSTR word, BOOL matchCase) {
  if (!word) return 1;
  int n = int(qkwcslen(word));
  if (n == 0) return 0;
  char small[64];
  char* bytes = small;
  int need = WideCharToMultiByte(CP_ACP, 0, word, n, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return 1;
  // One byte is kept for the terminator, so words of up to 63 bytes stay on the stack.
  if (need >= int(sizeof small)) {
    bytes = static_cast<char*>(std::malloc(size_t(need) + 1));
    if (!bytes) return 1;
  }
  WideCharToMultiByte(CP_ACP, 0, word, n, bytes, need, nullptr, nullptr);
  bytes[need] = 0;
  int result = 1;
  // The text has no terminator of its own, so the length must be checked before any byte is
  // compared.
  if (m_size - (m_position - m_text) >= need) {
    LPCSTR text = reinterpret_cast<LPCSTR>(m_position);
    int cmp;
    if (matchCase) {
      cmp = QkFileId_StrCmpNA(text, bytes, need);
    } else {
      char textSmall[64];
      char* copy = need < int(sizeof textSmall) ? textSmall : static_cast<char*>(std::malloc(size_t(need) + 1));
      if (copy) {
        // lstrcmpiA takes no length, so the piece of text is copied and terminated first. A zero
        // byte inside the piece ends the copy there, which makes it shorter than the word.
        size_t len = strnlen(text, size_t(need));
        std::memcpy(copy, text, len);
        copy[len] = 0;
        cmp = lstrcmpiA(copy, bytes);
        if (copy != textSmall) std::free(copy);
      } else {
        cmp = 1;
      }
    }
    if (cmp == 0) {
      m_position += need;
      result = 0;
    }
  }
  if (bytes != small) std::free(bytes);
  return result;
}

// Measures or reads the run before the first delimiter. Without a buffer it returns the length and
// leaves the cursor where it is; with one it also moves past the run, even when the text does not
// fit and the buffer comes back empty. The returned length is in bytes and can exceed the number
// of characters stored, so callers that need the text length must measure the buffer.
LONGLONG STDMETHODCALLTYPE QkXMLEncodingUtf8::CopyUntil(LPWSTR buffer, LONGLONG length, LPCWSTR delimiters) {
  LONGLONG left = m_size - (m_position - m_text);
  if (left < 0) left = 0;
  LONGLONG count = ByteSet(delimiters).Span(m_position, left);
  if (!buffer || length <= 0) return count;
  buffer[0] = 0;
  if (count == 0) return 0;
  const BYTE* run = m_position;
  m_position += count;
  // A run that starts with a zero byte is consumed and gives an empty string.
  if (run[0] == 0) return count;
  // Plain ASCII is widened byte by byte, which skips both the decoder and the code page for
  // ordinary markup.
  if (IsAscii(run, count)) {
    if (count > length - 1) return count;
    for (LONGLONG i = 0; i < count; ++i) buffer[i] = WCHAR(run[i]);
    buffer[count] = 0;
    return count;
  }
  // The decoder does no bounds check of its own on the output, so it is called only when the
  // buffer holds one character for each byte plus the terminator.
  if (count <= length - 1) {
    // Decoded UTF-8 never has more characters than bytes.
    LONGLONG n = DecodeUtf8(run, count, buffer);
    // After a failed decode the buffer may hold a partial result; the ANSI conversion below starts
    // again at its first character and overwrites it.
    if (n >= 0) {
      buffer[n] = 0;
      return count;
    }
  }
  // Not UTF-8: the ANSI code page, one character per byte.
  if (count > length - 1 || count > INT_MAX) {
    buffer[0] = 0;
    return count;
  }
  int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, reinterpret_cast<LPCSTR>(run), int(count), buffer,
                              int(length - 1 < INT_MAX ? length - 1 : INT_MAX));
  buffer[n > 0 ? n : 0] = 0;
  return count;
}

// UTF-16 text.
BOOL STDMETHODCALLTYPE QkXMLEncodingUtf16::AtEnd() { return m_size - (m_position - m_text) < 2; }
void STDMETHODCALLTYPE QkXMLEncodingUtf16::Advance() {
  if (!AtEnd()) m_position += 2;
}
int STDMETHODCALLTYPE QkXMLEncodingUtf16::GetCharClass() {
  if (AtEnd()) return QKXML_CLASS_END;
  WCHAR c = CharAt(m_position);
  return c > 127 ? QKXML_CLASS_NAME : int(g_QkXMLCharClass[c]);
}

// Follows the same contract as the 8-bit version: 0 and a moved cursor on a match, 1 and an
// unmoved one otherwise. Here the lengths are in characters, and each character moves the cursor
// by two bytes.
int STDMETHODCALLTYPE QkXMLEncodingUtf16::Match(LPCWSTR word, BOOL matchCase) {
  if (!word) return 1;
  size_t n = qkwcslen(word);
  if (n == 0) return 0;
  if ((m_size - (m_position - m_text)) / 2 < LONGLONG(n)) return 1;
  WCHAR small[64];
  // The compare functions need terminated strings, so the piece is copied. The stack buffer takes
  // up to 63 characters and the terminator.
  WCHAR* copy = n < 64 ? small : static_cast<WCHAR*>(std::malloc((n + 1) * sizeof(WCHAR)));
  if (!copy) return 1;
  size_t len = 0;
  for (; len < n; ++len) {
    WCHAR c = CharAt(m_position + 2 * len);
    if (!c) break;
    copy[len] = c;
  }
  copy[len] = 0;
  int cmp = matchCase ? lstrcmpW(copy, word) : lstrcmpiW(copy, word);
  if (copy != small) std::free(copy);
  if (cmp != 0) return 1;
  m_position += 2 * n;
  return 0;
}

// Counts in characters and, as in the 8-bit version, only measures when there is no buffer. The
// difference is a buffer that is too small: it receives the first length - 1 characters here,
// whereas the 8-bit version leaves it empty. A 12-character value read into 10 places keeps 9. The
// cursor passes the whole run in both cases.
LONGLONG STDMETHODCALLTYPE QkXMLEncodingUtf16::CopyUntil(LPWSTR buffer, LONGLONG length, LPCWSTR delimiters) {
  LONGLONG left = (m_size - (m_position - m_text)) / 2;
  if (left < 0) left = 0;
  size_t nd = delimiters ? qkwcslen(delimiters) : 0;
  LONGLONG count = 0;
  if (nd == 1) {
    WCHAR d = delimiters[0];
    while (count < left && CharAt(m_position + 2 * count) != d) ++count;
  } else {
    for (; count < left; ++count) {
      WCHAR c = CharAt(m_position + 2 * count);
      bool hit = false;
      for (size_t k = 0; k < nd && !hit; ++k) hit = delimiters[k] == c;
      if (hit) break;
    }
  }
  if (!buffer) return count;
  if (length > 0) buffer[0] = 0;
  if (count == 0 || length <= 0) return count;
  LONGLONG copy = count < length - 1 ? count : length - 1;
  std::memcpy(buffer, m_position, size_t(copy) * sizeof(WCHAR));
  buffer[copy] = 0;
  m_position += 2 * count;
  return count;
}

// ---- the document -----------------------------------------------------------------------------
namespace {

constexpr DWORD kXmlListOptions = QKLIST_HEAPITEMS | QKLIST_ANYTHREAD;  // the find handles
constexpr DWORD kTreeListOptions = QKLIST_ANYTHREAD;                  // pointers to arena records
// A text item is allocated only up to and including its text pointer. Code must therefore check
// the type of an item before it touches the element member, which lies beyond the allocated part
// of a text item.
constexpr SIZE_T kTextItemSize = offsetof(tagQKXML_CONTENT, text) + sizeof(LPWSTR);

// The state of one search: the element whose content is listed, or null for the top level, and the
// index of the item returned last. The address of the record serves as the find handle.
struct FindRecord {
  tagQKXML_ELEMENT* element;
  DWORD index;
};
static_assert(sizeof(FindRecord) == 16);

// The lists hold pointers, so this reads the i-th pointer and not a record. The index is not
// checked; callers keep it within itemCount.
template <typename T>
T* Slot(tQKLIST* list, INT i) {
  return reinterpret_cast<T**>(list->items)[i];
}

// Items, attribute records, names and texts live in zero-filled blocks that the document owns
// and frees at its close. Blocks grow with the document (4 KB doubling to 4 MB); a long text gets
// a block of its own. Small blocks come from the global heap, large ones are committed virtual
// memory, which the system hands out zero-filled.
struct ArenaBlock {
  ArenaBlock* next;
  SIZE_T used;  // bytes
  SIZE_T size;
  BOOL isVirtual;
  alignas(16) BYTE data[16];
};
// The header is subtracted so that the first block with its header comes to exactly 4096 bytes.
constexpr SIZE_T kFirstBlock = 4096 - offsetof(ArenaBlock, data);
constexpr SIZE_T kLargestBlock = SIZE_T(4) << 20;
constexpr SIZE_T kVirtualFrom = SIZE_T(256) << 10;

// The block's memory past its header (the data member only marks where it starts).
BYTE* DataOf(ArenaBlock* b) { return reinterpret_cast<BYTE*>(b) + offsetof(ArenaBlock, data); }

// Returns zero-filled memory, or null on failure. The first test keeps the sum below from
// overflowing. The kind of allocation is noted in the block because FreeBlock has to release it
// the same way.
ArenaBlock* XmlNewBlock(SIZE_T bytes) {
  if (bytes > SIZE_MAX / 2 - sizeof(ArenaBlock)) return nullptr;
  SIZE_T total = offsetof(ArenaBlock, data) + bytes;
  bool isVirtual = total >= kVirtualFrom;
  auto* b = static_cast<ArenaBlock*>(isVirtual ? VirtualAlloc(nullptr, total, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
                                               : GlobalAlloc(GPTR, total));
  if (!b) return nullptr;
  b->size = bytes;
  b->isVirtual = isVirtual;
  return b;
}

void FreeBlock(ArenaBlock* b) {
  if (b->isVirtual) {
    VirtualFree(b, 0, MEM_RELEASE);
  } else {
    GlobalFree(b);
  }
}

// Identical strings are settled by length and memory compare. Others still go to lstrcmpW, which
// follows the rules of the locale and can call strings equal whose characters differ. A null name
// equals nothing, not even another null.
bool NamesEqual(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return false;
  size_t la = qkwcslen(a), lb = qkwcslen(b);
  if (la == lb && std::memcmp(a, b, la * sizeof(WCHAR)) == 0) return true;
  return lstrcmpW(a, b) == 0;
}

}  // namespace

// Tree lists keep their headers in the arena; their item arrays start small and double.
HRESULT CQkXML_Document::AppendPointer(tQKLIST** list, void* item) {
  if (!*list) {
    tQKLIST* header = static_cast<tQKLIST*>(AllocBytes(sizeof(tQKLIST)));
    if (!header) return E_OUTOFMEMORY;
    HRESULT hr = QkList_CreateExZ(&header, sizeof(void*), 4, 4, kTreeListOptions | QKLIST_INPLACE);
    if (FAILED(hr)) return hr;
    *list = header;
  } else if ((*list)->itemCount == (*list)->capacity) {
    HRESULT hr = QkList_GrowAllocated(*list, (*list)->capacity);
    if (FAILED(hr)) return hr;
  }
  return QkList_InsertList(*list, -1, &item, 1);
}

namespace {

void DeleteLast(tQKLIST* list) {
  if (list && list->itemCount > 0) QkList_DeleteList(list, list->itemCount - 1, 1, FALSE);
}

}  // namespace

// Records and texts go with their blocks at the close.
void CQkXML_Document::FreeString(LPWSTR) {}

void* CQkXML_Document::AllocBytes(SIZE_T bytes) {
  // Rounding up to 16 keeps each record aligned for the next one: a request for 20 bytes takes 32.
  // A size close to SIZE_MAX wraps round to 0 here and is refused by the next test.
  bytes = (bytes + 15) & ~SIZE_T(15);
  if (bytes == 0) return nullptr;
  auto* head = static_cast<ArenaBlock*>(m_arena);
  if (head && head->size - head->used >= bytes) {
    void* p = DataOf(head) + head->used;
    head->used += bytes;
    return p;
  }
  SIZE_T next = head ? (head->size * 2 < kLargestBlock ? head->size * 2 : kLargestBlock) : kFirstBlock;
  // The head can be larger than the 4 MB limit only if the very first request was that large.
  // Later blocks then keep that size instead of becoming smaller.
  if (head && head->size > next) next = head->size;
  // A request above a quarter of the next block gets a block of exactly its size. With a head of
  // 8128 bytes the next block would be 16256, so anything above 4064 stands alone and does not
  // waste the rest of the current block.
  bool own = bytes > next / 4;
  ArenaBlock* b = XmlNewBlock(own ? bytes : next);
  if (!b) return nullptr;
  b->used = bytes;
  if (head && own) {
    // A long text's own block goes behind the current one, which stays in use.
    b->next = head->next;
    head->next = b;
  } else {
    b->next = head;
    m_arena = b;
  }
  return DataOf(b);
}

// chars includes the terminator. The memory is zero-filled, so a string copied in without its
// terminator is still terminated.
LPWSTR CQkXML_Document::AllocString(LONGLONG chars) {
  if (chars <= 0 || ULONGLONG(chars) > SIZE_MAX / 4) return nullptr;
  return static_cast<LPWSTR>(AllocBytes(SIZE_T(chars) * sizeof(WCHAR)));
}

void CQkXML_Document::FreeArena() {
  for (auto* b = static_cast<ArenaBlock*>(m_arena); b;) {
    ArenaBlock* next = b->next;
    FreeBlock(b);
    b = next;
  }
  m_arena = nullptr;
}

// INVALID_HANDLE_VALUE marks both handles as not open, and CloseFile tests for that value. A null
// mapping must therefore not be stored in m_mapping.
CQkXML_Document::CQkXML_Document() : m_file(INVALID_HANDLE_VALUE), m_mapping(INVALID_HANDLE_VALUE) {}

CQkXML_Document::~CQkXML_Document() { CloseFile(); }

// Gives the copy its own encoder, arena and tree by opening the same text and parsing it again;
// item pointers and find handles of the source do not belong to the copy. A memory text is shared
// and not duplicated, so the caller's buffer must outlive both documents.
CQkXML_Document& CQkXML_Document::operator=(const CQkXML_Document& other) {
  if (this == &other) return *this;
  CloseFile();
  HRESULT hr = E_FAIL;
  if (other.m_view) {
    // A file text: handles of our own on the same file and mapping, and a view of our own.
    HANDLE self = GetCurrentProcess();
    // Losing the file handle is tolerated, because the view depends only on the mapping.
    if (other.m_file != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(self, other.m_file, self, &m_file, 0, FALSE, DUPLICATE_SAME_ACCESS))
      m_file = INVALID_HANDLE_VALUE;
    if (DuplicateHandle(self, other.m_mapping, self, &m_mapping, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      m_view = MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, 0);
    } else {
      m_mapping = INVALID_HANDLE_VALUE;
    }
    if (m_view) {
      lstrcpynW(m_fileName, other.m_fileName, 260);
      m_text = static_cast<const BYTE*>(m_view);
      m_size = other.m_size;
      hr = GetEncodingInterface();
    }
  } else if (other.m_encoding) {
    hr = OpenMemory(other.m_text, other.m_size);
  }
  if (SUCCEEDED(hr) && other.m_parsed) ParseFile();
  return *this;
}

// A text that starts with FF FE is read as UTF-16, and the one Advance skips that mark. Everything
// else is 8-bit text. A UTF-8 mark needs no special step: its bytes count as name characters, so
// ParseFile skips them as text outside the root. The encoding named in the XML declaration is
// stored but does not change the choice made here.
HRESULT CQkXML_Document::GetEncodingInterface() {
  QkXMLEncodingUtf* enc;
  if (m_size >= 2 && m_text[0] == 0xFF && m_text[1] == 0xFE) {
    enc = new QkXMLEncodingUtf16(m_text, m_size);
    if (enc) enc->Advance();
  } else {
    enc = new QkXMLEncodingUtf8(m_text, m_size);
  }
  if (!enc) return E_OUTOFMEMORY;
  enc->AddRef();
  m_encoding = enc;
  // The list of searches is created with the encoder, so a null m_finds tells the queries that no
  // text is open.
  return QkList_CreateExZ(&m_finds, sizeof(void*), 0, 0, kXmlListOptions);
}

HRESULT CQkXML_Document::OpenMemory(const void* text, LONGLONG size) {
  // Arguments are checked before the close, so a bad call leaves the document that is open now
  // untouched. The text is not copied and must stay valid until the document is closed.
  if (size < 0 || (!text && size > 0)) return E_INVALIDARG;
  CloseFile();
  m_text = static_cast<const BYTE*>(text);
  m_size = size;
  return GetEncodingInterface();
}

HRESULT CQkXML_Document::OpenFile(LPCWSTR path) {
  if (!path) return E_INVALIDARG;
  CloseFile();
  if (!QkDoesFileExist(path, FALSE)) return QK_E_FILEEXISTS;
  lstrcpynW(m_fileName, path, 260);
  m_file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                       nullptr);
  if (m_file == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(m_file, &size)) return QK_E_FILEOPEN;
  // An empty file cannot be mapped, so it is reported as a bad format before the mapping is tried.
  if (size.QuadPart == 0) return QK_E_BADFORMAT;
  // CreateFileMappingW reports failure with null, not INVALID_HANDLE_VALUE, so the result goes
  // through a local variable and reaches the member only when it is valid.
  HANDLE mapping = CreateFileMappingW(m_file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return QK_E_FILEOPEN;
  m_mapping = mapping;
  m_view = MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, 0);
  // Handles opened before a failure stay in the members, and the next CloseFile or the destructor
  // releases them.
  if (!m_view) return QK_E_FILEOPEN;
  m_text = static_cast<const BYTE*>(m_view);
  m_size = size.QuadPart;
  return GetEncodingInterface();
}

// The order matters. The tree is walked before FreeArena, because the list headers that lead to
// the separately held item arrays lie in the arena. After that the state is back to that of a new
// document, and a second call finds nothing to do. The caller's text is only forgotten, not freed.
HRESULT CQkXML_Document::CloseMemory() {
  if (m_finds) {
    QkList_Destroy(m_finds);
    m_finds = nullptr;
  }
  if (m_root) {
    FreeElement(&m_root->element);
    m_root = nullptr;
  }
  if (m_encoding) {
    m_encoding->Release();
    m_encoding = nullptr;
  }
  FreeArena();
  m_current = nullptr;
  m_depth = 0;
  m_parsed = FALSE;
  m_text = nullptr;
  m_size = 0;
  m_declVersion[0] = m_declEncoding[0] = m_declStandalone[0] = 0;
  return S_OK;
}

HRESULT CQkXML_Document::CloseFile() {
  // The encoder points into the view, so it has to go before the view is unmapped. The view, the
  // mapping and the file are then released in the reverse order of opening.
  CloseMemory();
  if (m_view) {
    UnmapViewOfFile(m_view);
    m_view = nullptr;
  }
  if (m_mapping != INVALID_HANDLE_VALUE) {
    CloseHandle(m_mapping);
    m_mapping = INVALID_HANDLE_VALUE;
  }
  if (m_file != INVALID_HANDLE_VALUE) {
    CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
  }
  m_fileName[0] = 0;
  return S_OK;
}

// ---- freeing ------------------------------------------------------------------------------------
void CQkXML_Document::FreeAttribute(tagQKXML_ATTRIBUTE* attribute) {
  if (!attribute) return;
  FreeString(attribute->name);
  FreeString(attribute->value);
  attribute->name = attribute->value = nullptr;
}

// Frees an element's strings, attributes and content, deepest first without recursion: the
// last child element is entered before its siblings, and an element whose content is gone is
// freed and taken off the end of its parent's list. The element's own item is the caller's.
void CQkXML_Document::FreeElement(tagQKXML_ELEMENT* top) {
  if (!top) return;
  tagQKXML_ELEMENT* e = top;
  for (;;) {
    tQKLIST* list = e->content;
    tagQKXML_ELEMENT* child = nullptr;
    // Removes text items from the end until the list is empty or its last item is an element. For
    // content "x", A, "y" the "y" goes first, then the walk enters A, and "x" goes after A has
    // been taken off.
    while (list && list->itemCount > 0) {
      tagQKXML_CONTENT* last = Slot<tagQKXML_CONTENT>(list, list->itemCount - 1);
      if (last->type == QKXML_CONTENT_ELEMENT) {
        child = &last->element;
        break;
      }
      FreeString(last->text);
      DeleteLast(list);
    }
    if (child) {
      e = child;
      continue;
    }
    if (e->attributes) {
      for (INT i = 0; i < e->attributes->itemCount; ++i) FreeAttribute(Slot<tagQKXML_ATTRIBUTE>(e->attributes, i));
      QkList_Destroy(e->attributes);
      e->attributes = nullptr;
    }
    if (e->content) {
      QkList_Destroy(e->content);
      e->content = nullptr;
    }
    FreeString(e->name);
    e->name = nullptr;
    // The top element has to be recognised before its parent is looked up: its item may have no
    // parent, and the list above it is not for this walk to change.
    if (e == top) return;
    tagQKXML_ELEMENT* parent = e->item->parent;
    DeleteLast(parent->content);  // frees e's item
    e = parent;
  }
}

void CQkXML_Document::FreeContent(tagQKXML_CONTENT* item) {
  if (!item) return;
  if (item->type == QKXML_CONTENT_ELEMENT) {
    FreeElement(&item->element);
  } else {
    FreeString(item->text);
    item->text = nullptr;
  }
}

// ---- parsing ------------------------------------------------------------------------------------
HRESULT CQkXML_Document::CopyRun(LPCWSTR delimiters, LPWSTR* text, LONGLONG* count) {
  *text = nullptr;
  // Measures first, then allocates and copies. For 8-bit text n is in bytes, which is at least the
  // number of characters, so n + 1 places are enough. An empty run gives an empty string, not
  // null.
  LONGLONG n = m_encoding->CopyUntil(nullptr, 0, delimiters);
  if (count) *count = n;
  LPWSTR p = AllocString(n + 1);
  if (!p) {
    // The run is passed even when memory is short, so the cursor ends where it would have after a
    // success and the parse loop cannot meet the same text again.
    SkipRun(delimiters);
    return E_OUTOFMEMORY;
  }
  m_encoding->CopyUntil(p, n + 1, delimiters);
  *text = p;
  return S_OK;
}

void CQkXML_Document::SkipRun(LPCWSTR delimiters) {
  // A buffer of one character has room for the terminator alone, yet it makes CopyUntil move the
  // cursor. A null buffer would only measure the run.
  WCHAR none[1];
  m_encoding->CopyUntil(none, 1, delimiters);
}

// The parent of the root's item is null, so closing the root leaves m_current null and the parser
// back at the top level.
void CQkXML_Document::CloseElement() {
  if (!m_current) return;
  m_current = m_current->item->parent;
  if (m_depth > 0) --m_depth;
}

// Appends the item to the open element at once, before its text or name has been read. A caller
// that fails later must take it out again with DropLastContent. With no element open the item
// stands free, and ParseStartTag makes it the root.
HRESULT CQkXML_Document::NewContent(tagXML_CONTENT_TYPE type, tagQKXML_CONTENT** item) {
  *item = nullptr;
  SIZE_T size = type == QKXML_CONTENT_ELEMENT ? sizeof(tagQKXML_CONTENT) : kTextItemSize;
  auto* c = static_cast<tagQKXML_CONTENT*>(AllocBytes(size));
  if (!c) return E_OUTOFMEMORY;
  if (m_current) {
    HRESULT hr = AppendPointer(&m_current->content, c);
    if (FAILED(hr)) return hr;
  }
  c->type = type;
  c->parent = m_current;
  if (type == QKXML_CONTENT_ELEMENT) c->element.item = c;
  *item = c;
  return S_OK;
}

// Takes a new item back out: the last of its parent's content, or a free-standing one.
void CQkXML_Document::DropLastContent(tagQKXML_CONTENT* item) {
  // The item is still readable after this call, because its memory belongs to the arena and goes
  // only when the document is closed.
  FreeContent(item);
  if (item->parent) {
    tQKLIST* list = item->parent->content;
    if (list && list->itemCount > 0 && Slot<tagQKXML_CONTENT>(list, list->itemCount - 1) == item) {
      DeleteLast(list);
    } else if (list) {
      INT i = QkList_FindSpecificItemRange(list, 0, list->itemCount, item);
      if (i >= 0) QkList_DeleteList(list, i, 1, FALSE);
    }
  } else if (m_root == item) {
    m_root = nullptr;
  }
}

// Each pass must use up at least one character, or the loop would not end; the parse methods
// therefore move the cursor even when they fail. A failed construct does not stop the loop. White
// space cannot start a text but is kept once one has begun, so "  a b " before a tag is stored as
// "a b ".
HRESULT CQkXML_Document::ParseFile() {
  if (!m_encoding) return E_UNEXPECTED;
  HRESULT result = S_OK;
  for (;;) {
    int c = m_encoding->GetCharClass();
    if (c == QKXML_CLASS_END) break;
    switch (c) {
      case QKXML_CLASS_HASH:
      case QKXML_CLASS_SYMBOL:
      case QKXML_CLASS_PERCENT:
      case QKXML_CLASS_AMP:
      case QKXML_CLASS_MINUS:
      case QKXML_CLASS_DIGIT:
      case QKXML_CLASS_NAME:
        // None of these characters is '<', so the run that ParseCharData reads is at least one
        // character long. With no element open it is read and dropped.
        result = ParseCharData();
        break;
      case QKXML_CLASS_LT:
        result = ParseLT();
        break;
      case QKXML_CLASS_BANG:
      case QKXML_CLASS_QUOTE:
      case QKXML_CLASS_APOS:
      case QKXML_CLASS_LPAREN:
      case QKXML_CLASS_RPAREN:
      case QKXML_CLASS_STAR:
      case QKXML_CLASS_PLUS:
      case QKXML_CLASS_COMMA:
      case QKXML_CLASS_SLASH:
      case QKXML_CLASS_COLON:
      case QKXML_CLASS_SEMICOLON:
      case QKXML_CLASS_EQUALS:
      case QKXML_CLASS_QUESTION:
      case QKXML_CLASS_LBRACKET:
      case QKXML_CLASS_RBRACKET:
        // Inside an element these begin a text ("(1)" keeps its parenthesis); at the top level
        // they are skipped. White space, control characters and the '>' that a start tag leaves
        // behind are skipped everywhere.
        if (m_current) {
          result = ParseCharData();
        } else {
          m_encoding->Advance();
        }
        break;
      default:
        m_encoding->Advance();
        break;
    }
  }
  m_parsed = TRUE;
  return result;
}

HRESULT CQkXML_Document::ParseLT() {
  m_encoding->Advance();
  switch (m_encoding->GetCharClass()) {
    case QKXML_CLASS_BANG: return ParseMarkupDeclaration();
    case QKXML_CLASS_SLASH: return ParseEndTag();
    case QKXML_CLASS_QUESTION: return m_current ? ParsePI() : ParseXMLDeclaration();
    case QKXML_CLASS_NAME: return ParseStartTag();
    // A '<' that starts no markup is dropped and the loop carries on behind it. Inside an element
    // "a < b" becomes two text items, "a " and "b".
    default: return S_OK;
  }
}

HRESULT CQkXML_Document::ParseStartTag() {
  // The open element and the depth are saved so that any failure below can put them back, whether
  // or not CloseElement has already run.
  tagQKXML_ELEMENT* parent = m_current;
  int parentDepth = m_depth;
  tagQKXML_CONTENT* item = nullptr;
  HRESULT hr = NewContent(QKXML_CONTENT_ELEMENT, &item);
  if (FAILED(hr)) return hr;
  tagQKXML_ELEMENT* e = &item->element;
  LONGLONG count = 0;
  hr = CopyRun(u" />", &e->name, &count);
  if (SUCCEEDED(hr) && count == 0) hr = E_FAIL;
  if (SUCCEEDED(hr)) {
    m_current = e;
    m_depth = parentDepth + 1;
    while (m_encoding->GetCharClass() == QKXML_CLASS_SPACE) m_encoding->Advance();
    switch (m_encoding->GetCharClass()) {
      case QKXML_CLASS_SLASH:
        m_encoding->Advance();
        // "<a/>" comes here: the element is marked empty and closed at once, and m_current returns
        // to the parent. The second Advance takes the '>'.
        e->empty = 1;
        CloseElement();
        if (m_encoding->AtEnd()) {
          hr = E_FAIL;  // the text ends inside the tag
        } else {
          m_encoding->Advance();
        }
        break;
      case QKXML_CLASS_GT:
        m_encoding->Advance();
        break;
      case QKXML_CLASS_NAME:
        hr = ParseAttributes();
        break;
      default:
        hr = E_FAIL;
        break;
    }
    // The limit is checked only after the tag has been read, so the cursor has moved on before the
    // element is dropped.
    if (SUCCEEDED(hr) && parentDepth + 1 > QKXML_MAX_DEPTH) hr = E_FAIL;
  }
  if (FAILED(hr)) {
    m_current = parent;
    m_depth = parentDepth;
    DropLastContent(item);
    return hr;
  }
  if (!parent) {
    // A later top-level element replaces an earlier root.
    if (m_root && m_root != item) FreeElement(&m_root->element);
    m_root = item;
  }
  return S_OK;
}

// Reads name="value" pairs into the open element. Each record joins the list before it is filled;
// on failure it stays there, and ParseStartTag drops the whole element with it. Values must stand
// in double quotes and are stored with their entities still encoded. On success through '>' the
// cursor stays on that character, and the parse loop skips it.
HRESULT CQkXML_Document::ParseAttributes() {
  tagQKXML_ELEMENT* e = m_current;
  for (;;) {
    if (m_encoding->GetCharClass() == QKXML_CLASS_SLASH) {
      m_encoding->Advance();
      CloseElement();
      // The '>' is left to the parse loop; a text that ends here ends inside the tag.
      return m_encoding->AtEnd() ? E_FAIL : S_OK;
    }
    auto* a = static_cast<tagQKXML_ATTRIBUTE*>(AllocBytes(sizeof(tagQKXML_ATTRIBUTE)));
    if (!a) return E_OUTOFMEMORY;
    HRESULT hr = AppendPointer(&e->attributes, a);
    if (FAILED(hr)) return hr;
    a->element = e;
    hr = CopyRun(u"=", &a->name, nullptr);
    if (FAILED(hr)) return hr;
    if (m_encoding->GetCharClass() != QKXML_CLASS_EQUALS) return E_FAIL;
    m_encoding->Advance();
    if (m_encoding->GetCharClass() != QKXML_CLASS_QUOTE) return E_FAIL;
    m_encoding->Advance();
    hr = CopyRun(u"\"", &a->value, nullptr);
    if (FAILED(hr)) return hr;
    if (m_encoding->GetCharClass() != QKXML_CLASS_QUOTE) return E_FAIL;
    m_encoding->Advance();
    if (m_encoding->GetCharClass() == QKXML_CLASS_SPACE) m_encoding->Advance();
    int c = m_encoding->GetCharClass();
    if (c == QKXML_CLASS_GT) return S_OK;
    if (c == QKXML_CLASS_END) return E_FAIL;
  }
}

HRESULT CQkXML_Document::ParseEndTag() {
  m_encoding->Advance();
  LPWSTR name = nullptr;
  HRESULT hr = CopyRun(u">", &name, nullptr);
  if (FAILED(hr)) return hr;
  // Reaching the end means that no '>' was found. A name that does not match leaves the element
  // open, so the content that follows still goes into it.
  if (m_encoding->AtEnd() || !m_current || !NamesEqual(name, m_current->name)) {
    hr = E_FAIL;
  } else {
    CloseElement();
  }
  FreeString(name);
  return hr;
}

// An item whose text is the run up to a delimiter; outside the root it is read and not kept.
// With a closing delimiter required, a text that ends first fails the item.
HRESULT CQkXML_Document::ParseTextItem(tagXML_CONTENT_TYPE type, LPCWSTR delimiters) {
  bool needsClose = type == QKXML_CONTENT_CDATA;
  if (!m_current) {
    SkipRun(delimiters);
    return needsClose && m_encoding->AtEnd() ? E_FAIL : S_OK;
  }
  tagQKXML_CONTENT* item = nullptr;
  HRESULT hr = NewContent(type, &item);
  if (FAILED(hr)) {
    // Without an item the run must still be passed, or the parse loop would return to the same
    // character.
    SkipRun(delimiters);
    return hr;
  }
  hr = CopyRun(delimiters, &item->text, nullptr);
  if (SUCCEEDED(hr) && needsClose && m_encoding->AtEnd()) hr = E_FAIL;
  if (FAILED(hr)) DropLastContent(item);
  return hr;
}

HRESULT CQkXML_Document::ParseCharData() { return ParseTextItem(QKXML_CONTENT_CHARDATA, u"<"); }
// The cursor is still on the '?', so the stored text begins with it.
HRESULT CQkXML_Document::ParsePI() { return ParseTextItem(QKXML_CONTENT_PI, u"<"); }
// The cursor is on the '[' after "<!", so the brackets become part of the text: "<![CDATA[x]]>" is
// stored as "[CDATA[x]]". The content queries look for character data only and pass over such an
// item.
HRESULT CQkXML_Document::ParseCDATA() { return ParseTextItem(QKXML_CONTENT_CDATA, u">"); }

// Skips a declaration character by character up to its '>', handing comments and CDATA to their
// own methods on the way. Both leave the cursor on the '>', so after S_OK the loop goes on and
// takes it.
HRESULT CQkXML_Document::ParseMarkupDeclaration() {
  m_encoding->Advance();
  for (;;) {
    HRESULT hr;
    switch (m_encoding->GetCharClass()) {
      case QKXML_CLASS_MINUS:
        hr = ParseComment();
        if (hr != S_OK) return hr;
        break;
      case QKXML_CLASS_LBRACKET:
        hr = ParseCDATA();
        if (hr != S_OK) return hr;
        break;
      case QKXML_CLASS_GT:
        m_encoding->Advance();
        return S_OK;
      case QKXML_CLASS_END:
        return E_FAIL;  // the text ends inside the declaration
      default:
        m_encoding->Advance();
        break;
    }
  }
}

// The comment's text is gathered run by run up to each '>' until it ends with "--"; the '>'
// that closes it is left to the declaration.
HRESULT CQkXML_Document::ParseComment() {
  LPWSTR text = nullptr;
  LONGLONG len = 0, capacity = 0;
  HRESULT hr = S_OK;
  for (;;) {
    LONGLONG n = m_encoding->CopyUntil(nullptr, 0, u">");
    // Two places beyond the run are reserved, one for a '>' that may be appended and one for the
    // terminator. The capacity starts at 64 or more and at least doubles, so long comments are not
    // copied for each piece.
    if (len + n + 2 > capacity) {
      LONGLONG want = capacity * 2 > len + n + 2 ? capacity * 2 : len + n + 2;
      if (want < 64) want = 64;
      void* grown = ULONGLONG(want) <= SIZE_MAX / sizeof(WCHAR) ? std::realloc(text, SIZE_T(want) * sizeof(WCHAR))
                                                                 : nullptr;
      if (!grown) {
        SkipRun(u">");
        hr = E_OUTOFMEMORY;
        break;
      }
      text = static_cast<LPWSTR>(grown);
      capacity = want;
    }
    text[len] = 0;
    if (n > 0) {
      m_encoding->CopyUntil(text + len, n + 1, u">");
      // The added length is measured in the buffer, because n counts bytes in 8-bit text and there
      // may be fewer characters than that.
      len += LONGLONG(qkwcslen(text + len));
    }
    // The cursor entered on the first '-', so the opening dashes are part of the text.
    // "<!--a>b-->" first gives "--a", which does not end in two dashes; the '>' is appended, "b--"
    // follows, and "--a>b--" is what is stored.
    if (len >= 2 && text[len - 1] == '-' && text[len - 2] == '-') break;
    if (m_encoding->AtEnd()) {
      hr = E_FAIL;  // the text ends inside the comment
      break;
    }
    m_encoding->Advance();
    text[len++] = '>';
    text[len] = 0;
  }
  if (SUCCEEDED(hr) && m_current) {
    tagQKXML_CONTENT* item = nullptr;
    hr = NewContent(QKXML_CONTENT_COMMENT, &item);
    if (SUCCEEDED(hr)) {
      item->text = AllocString(len + 1);
      if (item->text) {
        // Only the characters are copied; the terminator is already there because arena memory is
        // zero-filled. The working buffer is separate and is freed below on success and failure
        // alike.
        std::memcpy(item->text, text, size_t(len) * sizeof(WCHAR));
      } else {
        DropLastContent(item);
        hr = E_OUTOFMEMORY;
      }
    }
  }
  std::free(text);
  return hr;
}

HRESULT CQkXML_Document::ParseXMLDeclaration() {
  m_encoding->Advance();
  // S_FALSE means a processing instruction other than the declaration. The cursor is then behind
  // the '?', and the parse loop skips the rest as text outside the root.
  if (m_encoding->Match(u"xml", FALSE) != 0) return S_FALSE;
  struct Field {
    LPCWSTR name;
    LPWSTR value;
    // Each size must agree with the member array it stands beside, since CopyUntil is told to
    // write up to that many characters, terminator included.
    int size;
  } fields[] = {{u"version", m_declVersion, 10}, {u"encoding", m_declEncoding, 260}, {u"standalone", m_declStandalone, 20}};
  for (;;) {
    while (m_encoding->GetCharClass() == QKXML_CLASS_SPACE) m_encoding->Advance();
    int c = m_encoding->GetCharClass();
    if (c == QKXML_CLASS_QUESTION) {
      m_encoding->Advance();
      if (m_encoding->GetCharClass() != QKXML_CLASS_GT) return E_FAIL;
      m_encoding->Advance();
      return S_OK;
    }
    if (c != QKXML_CLASS_NAME) return E_FAIL;
    Field* field = nullptr;
    for (Field& f : fields) {
      if (m_encoding->Match(f.name, FALSE) == 0) {
        field = &f;
        break;
      }
    }
    if (!field) {
      // An unknown field is passed up to the next white space or '?'. The current character is of
      // the name class and not one of these delimiters, so at least one character is consumed and
      // the loop moves on.
      SkipRun(u" \t\r\n?");
      continue;
    }
    if (m_encoding->GetCharClass() != QKXML_CLASS_EQUALS) return E_FAIL;
    m_encoding->Advance();
    if (m_encoding->GetCharClass() != QKXML_CLASS_QUOTE) return E_FAIL;
    m_encoding->Advance();
    LONGLONG n = m_encoding->CopyUntil(field->value, field->size, u"\"");
    if (n == 0 || m_encoding->GetCharClass() != QKXML_CLASS_QUOTE) return E_FAIL;
    m_encoding->Advance();
  }
}

// ---- queries ------------------------------------------------------------------------------------
HANDLE CQkXML_Document::FindContentFirst(tagQKXML_ELEMENT* element, tagQKXML_CONTENT** item) {
  if (item) *item = nullptr;
  if (!m_finds) return nullptr;
  tagQKXML_CONTENT* first;
  if (!element) {
    if (!m_root) return QKXML_NO_CONTENT;
    first = m_root;
  } else {
    // The empty flag alone is not enough: an element closed by '/' after its attributes has the
    // flag at 0 and is recognised by its missing content list.
    if (element->empty || !element->content || element->content->itemCount == 0) return QKXML_NO_CONTENT;
    first = Slot<tagQKXML_CONTENT>(element->content, 0);
  }
  INT at = -1;
  if (FAILED(QkList_AllocAndInsertItem(m_finds, nullptr, sizeof(FindRecord), -1, &at))) return QKXML_NO_CONTENT;
  // The list holds a pointer to the record, so the record keeps its address when the list's array
  // grows, and that address can serve as the handle.
  FindRecord* r = Slot<FindRecord>(m_finds, at);
  r->element = element;
  r->index = 0;
  if (item) *item = first;
  return reinterpret_cast<HANDLE>(r);
}

// The handle is only compared with the addresses in the list and not followed, so a handle that is
// not listed gives E_HANDLE instead of a wild read. The search starts with the newest record.
HRESULT CQkXML_Document::FindHandleIndex(HANDLE find, INT* index) {
  *index = -1;
  if (!find || find == QKXML_NO_CONTENT || !m_finds) return E_HANDLE;
  for (INT i = m_finds->itemCount - 1; i >= 0; --i) {
    if (Slot<void>(m_finds, i) == find) {
      *index = i;
      return S_OK;
    }
  }
  return E_HANDLE;
}

HRESULT CQkXML_Document::FindContentNext(HANDLE find, tagQKXML_CONTENT** item) {
  if (item) *item = nullptr;
  INT i;
  HRESULT hr = FindHandleIndex(find, &i);
  if (FAILED(hr)) return hr;
  FindRecord* r = Slot<FindRecord>(m_finds, i);
  tQKLIST* list = r->element ? r->element->content : nullptr;
  if (!list || r->index + 1 >= DWORD(list->itemCount)) {
    // Parks the index at the end, so further calls keep returning QK_E_NOTFOUND. With three items
    // the index goes 0, 1, 2 and then rests at 3. A top-level search has no list and ends at the
    // first call.
    if (list) r->index = DWORD(list->itemCount);
    return QK_E_NOTFOUND;
  }
  ++r->index;
  if (item) *item = Slot<tagQKXML_CONTENT>(list, INT(r->index));
  return S_OK;
}

HRESULT CQkXML_Document::FindContentClose(HANDLE find) {
  INT i;
  HRESULT hr = FindHandleIndex(find, &i);
  if (FAILED(hr)) return hr;
  return QkList_DeleteList(m_finds, i, 1, FALSE);
}

HRESULT CQkXML_Document::FindChild(tagQKXML_CONTENT* item, LPCWSTR name, tagQKXML_CONTENT** child) {
  if (child) *child = nullptr;
  if (!name || !child) return E_INVALIDARG;
  if (!item) {
    // The top level holds the root alone.
    if (m_root && NamesEqual(m_root->element.name, name)) {
      *child = m_root;
      return S_OK;
    }
    return QK_E_NOTFOUND;
  }
  if (item->type != QKXML_CONTENT_ELEMENT) return QK_E_NOTFOUND;
  tagQKXML_ELEMENT* e = &item->element;
  if (e->empty || !e->content) return QK_E_NOTFOUND;
  for (INT i = 0; i < e->content->itemCount; ++i) {
    tagQKXML_CONTENT* c = Slot<tagQKXML_CONTENT>(e->content, i);
    // Comments, processing instructions and CDATA end the search as well, so only the unbroken row
    // of elements at the start of the content can be found.
    if (c->type != QKXML_CONTENT_ELEMENT) break;  // character data before an element hides it
    if (NamesEqual(c->element.name, name)) {
      *child = c;
      return S_OK;
    }
  }
  return QK_E_NOTFOUND;
}

// Takes the first character data wherever it stands, passing over elements and other items. For
// content "x", an element, then "y", the result is "x".
HRESULT CQkXML_Document::GetCharDataContent(tagQKXML_ELEMENT* element, tagQKXML_CONTENT** item) {
  if (item) *item = nullptr;
  if (!element || !item) return E_INVALIDARG;
  if (element->empty || !element->content) return QK_E_NOTFOUND;
  for (INT i = 0; i < element->content->itemCount; ++i) {
    tagQKXML_CONTENT* c = Slot<tagQKXML_CONTENT>(element->content, i);
    if (c->type == QKXML_CONTENT_CHARDATA) {
      *item = c;
      return S_OK;
    }
  }
  return QK_E_NOTFOUND;
}

HRESULT CQkXML_Document::GetContentStringReqLen(tagQKXML_ELEMENT* element, int* count) {
  if (!element || !count) return E_INVALIDARG;
  *count = 0;
  tagQKXML_CONTENT* c;
  HRESULT hr = GetCharDataContent(element, &c);
  if (FAILED(hr)) return hr;
  // Counts the stored text with its entities still encoded, plus the terminator, so it may be more
  // than the result needs: "a&amp;b" asks for 8 places and fills 4 once decoded.
  size_t n = qkwcslen(c->text) + 1;
  if (n > size_t(INT_MAX)) return E_FAIL;
  *count = int(n);
  return S_OK;
}

HRESULT CQkXML_Document::CopyText(LPCWSTR text, LPWSTR buffer, int size) {
  if (size == 0) return S_OK;
  size_t n = qkwcslen(text);
  // The text is cut before its entities are decoded, so the buffer needs room for the encoded
  // text, as GetContentStringReqLen reports it, for the whole string to come through. Callers have
  // already refused negative sizes.
  if (n > size_t(size - 1)) n = size_t(size - 1);
  std::memcpy(buffer, text, n * sizeof(WCHAR));
  buffer[n] = 0;
  if (QkXML_DoesStringHaveEscapes(buffer)) QkXML_RemoveEscapes(buffer);
  return S_OK;
}

HRESULT CQkXML_Document::GetContentString(tagQKXML_ELEMENT* element, LPWSTR buffer, int size) {
  if (!element || !buffer || size < 0) return E_INVALIDARG;
  // The buffer is emptied before the lookup, so a caller that ignores the error reads an empty
  // string and not old contents.
  if (size > 0) buffer[0] = 0;
  tagQKXML_CONTENT* c;
  HRESULT hr = GetCharDataContent(element, &c);
  if (FAILED(hr)) return hr;
  return CopyText(c->text, buffer, size);
}

HRESULT CQkXML_Document::GetAttribute(tagQKXML_ELEMENT* element, LPCWSTR name, tagQKXML_ATTRIBUTE** attribute) {
  if (attribute) *attribute = nullptr;
  if (!element || !name || !attribute) return E_INVALIDARG;
  tQKLIST* list = element->attributes;
  for (INT i = 0; list && i < list->itemCount; ++i) {
    tagQKXML_ATTRIBUTE* a = Slot<tagQKXML_ATTRIBUTE>(list, i);
    if (a->value && NamesEqual(a->name, name)) {
      *attribute = a;
      return S_OK;
    }
  }
  return QK_E_NOTFOUND;
}

HRESULT CQkXML_Document::GetAttributeString(tagQKXML_ELEMENT* element, LPCWSTR name, LPWSTR buffer, int size) {
  if (!element || !name || !buffer || size < 0) return E_INVALIDARG;
  if (size > 0) buffer[0] = 0;
  tagQKXML_ATTRIBUTE* a;
  HRESULT hr = GetAttribute(element, name, &a);
  if (FAILED(hr)) return hr;
  return CopyText(a->value, buffer, size);
}

// A null item searches the top level, so the name is then compared with that of the root. The
// element member can be used without a type check because FindChild returns nothing but elements.
HRESULT CQkXML_Document::GetChildContentString(tagQKXML_CONTENT* item, LPCWSTR name, LPWSTR buffer, int size) {
  if (!name || !buffer || size < 0) return E_INVALIDARG;
  if (size > 0) buffer[0] = 0;
  tagQKXML_CONTENT* child;
  HRESULT hr = FindChild(item, name, &child);
  if (FAILED(hr)) return hr;
  return GetContentString(&child->element, buffer, size);
}

// ---- entities -----------------------------------------------------------------------------------
namespace {

struct Entity {
  WCHAR c;
  LPCWSTR text;
  size_t len;
};
// Only these three entities are recognised. Any other, such as &quot; or a numeric one, stays in
// the text as written. The lengths leave out the terminator.
constexpr Entity kEntities[] = {{u'&', u"&amp;", 5}, {u'<', u"&lt;", 4}, {u'>', u"&gt;", 4}};

bool StartsWith(LPCWSTR text, LPCWSTR prefix, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (text[i] != prefix[i]) return false;  // a shorter text stops at its terminator
  return true;
}

const Entity* EntityAt(LPCWSTR text) {
  for (const Entity& e : kEntities)
    if (StartsWith(text, e.text, e.len)) return &e;
  return nullptr;
}

}  // namespace

QK_API int QkXML_DoesStringNeedEscapes(LPCWSTR text) {
  if (!text) return 0;
  for (LPCWSTR p = text; *p; ++p) {
    if (*p == '<' || *p == '>') return 1;
    // An '&' that already begins "&amp;" counts as escaped, while one that begins "&lt;" does not.
    // QkXML_AddEscapes applies the same test, so the two must change together.
    if (*p == '&' && !StartsWith(p, u"&amp;", 5)) return 1;
  }
  return 0;
}

QK_API int QkXML_DoesStringHaveEscapes(LPCWSTR text) {
  if (!text) return 0;
  for (LPCWSTR p = text; *p; ++p)
    if (*p == '&' && EntityAt(p)) return 1;
  return 0;
}

QK_API HRESULT QkXML_RemoveEscapes(LPWSTR text) {
  if (!text) return E_INVALIDARG;
  // Works in place: an entity of four or five characters shrinks to one, so the write position
  // cannot pass the read position. The text is read once and the output is not looked at again, so
  // "&amp;lt;" becomes "&lt;" and not "<".
  LPWSTR out = text;
  for (LPCWSTR p = text; *p;) {
    const Entity* e = *p == '&' ? EntityAt(p) : nullptr;
    if (e) {
      *out++ = e->c;
      p += e->len;
    } else {
      *out++ = *p++;
    }
  }
  *out = 0;
  return S_OK;
}

// The result is cut when it does not fit and the call still returns S_OK, so the caller has to
// provide enough room. "a<b & c" has 7 characters, becomes "a&lt;b &amp; c" and needs 15 places
// with the terminator. The output must not overlap the text, because it can grow past the read
// position. A null text gives an empty string.
QK_API HRESULT QkXML_AddEscapes(LPWSTR output, int size, LPCWSTR text) {
  if (size == 0) return S_OK;  // no room even for the terminator: nothing is written
  if (!output || size < 0) return E_INVALIDARG;
  int at = 0;
  for (LPCWSTR p = text; p && *p; ++p) {
    LPCWSTR piece;
    size_t len;
    WCHAR one[2] = {*p, 0};
    if (*p == '<') {
      piece = u"&lt;", len = 4;
    } else if (*p == '>') {
      piece = u"&gt;", len = 4;
    } else if (*p == '&' && !StartsWith(p, u"&amp;", 5)) {
      piece = u"&amp;", len = 5;
    } else {
      piece = one, len = 1;
    }
    // at stays at or below size - 1, so the difference cannot be negative and the place for the
    // terminator is kept free. The loop stops at the first piece that is too long, even if a
    // shorter one would still fit, so the output remains an unbroken beginning of the result.
    if (size_t(size - 1 - at) < len) break;  // cut before a piece that does not fit
    std::memcpy(output + at, piece, len * sizeof(WCHAR));
    at += int(len);
  }
  output[at] = 0;
  return S_OK;
}
