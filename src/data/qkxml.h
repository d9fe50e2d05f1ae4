// The library's own small XML reader: a lenient one-pass parser over a text in memory or a file
// mapped read-only, which builds a tree of content items and answers lookups on it. It is not a
// validating or conforming parser: it accepts what is described below, skips what it does not
// understand and keeps going after most errors. Writing XML is not its job (see qkxmlprefs.h).
//
// The text is read through an encoding object chosen by the byte-order mark: UTF-16
// little-endian text after 0xFF 0xFE, 8-bit text otherwise. 8-bit runs are decoded as UTF-8
// when they are valid UTF-8, else through the ANSI code page.
#pragma once

#include "base/qkapi.h"
#include "base/qklist.h"
#include "base/qkresult.h"

// ---- content model --------------------------------------------------------------------------
enum tagXML_CONTENT_TYPE : DWORD {
  QKXML_CONTENT_ELEMENT = 0,
  QKXML_CONTENT_CHARDATA = 1,
  QKXML_CONTENT_CDATA = 3,
  QKXML_CONTENT_PI = 4,
  QKXML_CONTENT_COMMENT = 5,
};

struct tagQKXML_CONTENT;

// An element, embedded in its content item. Both lists hold pointers to records that the
// document owns until its close; a list is made when its first record is added and is null
// while the element has none.
struct tagQKXML_ELEMENT {
  tagQKXML_CONTENT* item;  // the content item that embeds this record
  DWORD empty;             // the start tag ended with "/>" and had no attributes
  LPWSTR name;
  tQKLIST* attributes;     // tagQKXML_ATTRIBUTE records, in document order
  tQKLIST* content;        // child tagQKXML_CONTENT items, in document order
};

struct tagQKXML_CONTENT {
  tagXML_CONTENT_TYPE type;
  tagQKXML_ELEMENT* parent;  // null for the root element
  union {
    tagQKXML_ELEMENT element;  // type 0
    LPWSTR text;               // the other types: the item's text as written
  };
};

struct tagQKXML_ATTRIBUTE {
  tagQKXML_ELEMENT* element;
  LPWSTR name;
  LPWSTR value;  // entities left as written
};

// Character classes of the reader.
enum : int {
  QKXML_CLASS_OTHER = 0,  // control characters; bytes above 127 in the table (the encodings
                          // answer QKXML_CLASS_NAME for characters and bytes above 127)
  QKXML_CLASS_SPACE = 1,
  QKXML_CLASS_BANG = 4,
  QKXML_CLASS_QUOTE = 5,
  QKXML_CLASS_HASH = 6,
  QKXML_CLASS_SYMBOL = 7,
  QKXML_CLASS_PERCENT = 8,
  QKXML_CLASS_AMP = 9,
  QKXML_CLASS_APOS = 10,
  QKXML_CLASS_LPAREN = 11,
  QKXML_CLASS_RPAREN = 12,
  QKXML_CLASS_STAR = 13,
  QKXML_CLASS_PLUS = 14,
  QKXML_CLASS_COMMA = 15,
  QKXML_CLASS_MINUS = 16,
  QKXML_CLASS_SLASH = 17,
  QKXML_CLASS_DIGIT = 18,
  QKXML_CLASS_COLON = 19,
  QKXML_CLASS_SEMICOLON = 20,
  QKXML_CLASS_LT = 21,
  QKXML_CLASS_EQUALS = 22,
  QKXML_CLASS_GT = 23,
  QKXML_CLASS_QUESTION = 24,
  QKXML_CLASS_NAME = 26,
  QKXML_CLASS_LBRACKET = 27,
  QKXML_CLASS_RBRACKET = 28,
  QKXML_CLASS_END = 29,
};

// The class of each byte (in UTF-16 text, of each character up to 127).
QK_API extern const DWORD g_QkXMLCharClass[256];

// ---- encodings ------------------------------------------------------------------------------
// QueryInterface answers E_NOTIMPL; AddRef and Release count atomically and Release frees the
// object at 0. Positions move in bytes (8-bit text) or characters (UTF-16 text).
struct IQkXMLEncoding : IUnknown {
  // Moves one character on unless at the end.
  virtual void STDMETHODCALLTYPE Advance() = 0;
  // The class of the character at the position; QKXML_CLASS_END at the end.
  virtual int STDMETHODCALLTYPE GetCharClass() = 0;
  // Compares the next characters with the word, with case when the flag is set: 0 equal (the
  // position moves past the word), 1 different or too few characters left (it stays).
  virtual int STDMETHODCALLTYPE Match(LPCWSTR word, BOOL matchCase) = 0;
  // Counts the characters from the position up to the first delimiter or the end. Without a
  // buffer (8-bit: or with length 0) only the count is returned. With one, the run is copied
  // (cut to length - 1 characters in UTF-16 text; empty in 8-bit text when it does not fit),
  // terminated, and the position moves past the whole run.
  virtual LONGLONG STDMETHODCALLTYPE CopyUntil(LPWSTR buffer, LONGLONG length, LPCWSTR delimiters) = 0;
  virtual BOOL STDMETHODCALLTYPE AtEnd() = 0;
};

class QK_API QkXMLEncodingUtf : public IQkXMLEncoding {
 public:
  QkXMLEncodingUtf(const BYTE* text, LONGLONG size);
  virtual ~QkXMLEncodingUtf() = default;
  QkXMLEncodingUtf(const QkXMLEncodingUtf&) = delete;
  QkXMLEncodingUtf& operator=(const QkXMLEncodingUtf&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

  const BYTE* GetTextStart() const { return m_text; }
  LONGLONG GetTextSize() const { return m_size; }
  LONGLONG GetBytesRemaining(const BYTE* from) const { return m_size - (from - m_text); }
  static int GetByteClass(BYTE b) { return int(g_QkXMLCharClass[b]); }

  // The objects live in the global heap; the document creates them with these.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

 protected:
  LONG m_refs = 0;
  const BYTE* m_text;
  LONGLONG m_size;
  const BYTE* m_position;
};

class QK_API QkXMLEncodingUtf8 final : public QkXMLEncodingUtf {
 public:
  QkXMLEncodingUtf8(const BYTE* text, LONGLONG size) : QkXMLEncodingUtf(text, size) {}
  void STDMETHODCALLTYPE Advance() override;
  int STDMETHODCALLTYPE GetCharClass() override;
  int STDMETHODCALLTYPE Match(LPCWSTR word, BOOL matchCase) override;
  LONGLONG STDMETHODCALLTYPE CopyUntil(LPWSTR buffer, LONGLONG length, LPCWSTR delimiters) override;
  BOOL STDMETHODCALLTYPE AtEnd() override;
};

class QK_API QkXMLEncodingUtf16 final : public QkXMLEncodingUtf {
 public:
  QkXMLEncodingUtf16(const BYTE* text, LONGLONG size) : QkXMLEncodingUtf(text, size) {}
  void STDMETHODCALLTYPE Advance() override;
  int STDMETHODCALLTYPE GetCharClass() override;
  int STDMETHODCALLTYPE Match(LPCWSTR word, BOOL matchCase) override;
  LONGLONG STDMETHODCALLTYPE CopyUntil(LPWSTR buffer, LONGLONG length, LPCWSTR delimiters) override;
  BOOL STDMETHODCALLTYPE AtEnd() override;
};

// ---- the document ---------------------------------------------------------------------------
// Elements nested deeper than this fail their start tag (E_FAIL) and are dropped.
#define QKXML_MAX_DEPTH 4096

// A find handle that stands for "no content".
#define QKXML_NO_CONTENT (reinterpret_cast<HANDLE>(-1))

class QK_API CQkXML_Document {
 public:
  CQkXML_Document();
  ~CQkXML_Document();
  CQkXML_Document(const CQkXML_Document&) = delete;
  // Closes this document and opens the other one's text (the same file again, or the same
  // memory, which the other's owner keeps alive); parses it when the other was parsed. Handles
  // and the tree are never shared.
  CQkXML_Document& operator=(const CQkXML_Document& other);

  // Opening closes whatever was open first.
  HRESULT OpenMemory(const void* text, LONGLONG size);
  HRESULT OpenFile(LPCWSTR path);
  HRESULT ParseFile();
  HRESULT CloseMemory();
  HRESULT CloseFile();

  HANDLE FindContentFirst(tagQKXML_ELEMENT* element, tagQKXML_CONTENT** item);
  HRESULT FindContentNext(HANDLE find, tagQKXML_CONTENT** item);
  HRESULT FindContentClose(HANDLE find);
  HRESULT FindChild(tagQKXML_CONTENT* item, LPCWSTR name, tagQKXML_CONTENT** child);
  HRESULT GetCharDataContent(tagQKXML_ELEMENT* element, tagQKXML_CONTENT** item);
  HRESULT GetContentStringReqLen(tagQKXML_ELEMENT* element, int* count);
  HRESULT GetContentString(tagQKXML_ELEMENT* element, LPWSTR buffer, int size);
  HRESULT GetAttribute(tagQKXML_ELEMENT* element, LPCWSTR name, tagQKXML_ATTRIBUTE** attribute);
  HRESULT GetAttributeString(tagQKXML_ELEMENT* element, LPCWSTR name, LPWSTR buffer, int size);
  HRESULT GetChildContentString(tagQKXML_CONTENT* item, LPCWSTR name, LPWSTR buffer, int size);

  // What the XML declaration said (for the caller's information only).
  LPCWSTR GetDeclVersion() const { return m_declVersion; }
  LPCWSTR GetDeclEncoding() const { return m_declEncoding; }
  LPCWSTR GetDeclStandalone() const { return m_declStandalone; }
  tagQKXML_CONTENT* GetRoot() const { return m_root; }

 private:
  HRESULT GetEncodingInterface();
  HRESULT ParseLT();
  HRESULT ParseStartTag();
  HRESULT ParseAttributes();
  HRESULT ParseEndTag();
  HRESULT ParseCharData();
  HRESULT ParsePI();
  HRESULT ParseMarkupDeclaration();
  HRESULT ParseComment();
  HRESULT ParseCDATA();
  HRESULT ParseXMLDeclaration();
  HRESULT ParseTextItem(tagXML_CONTENT_TYPE type, LPCWSTR delimiters);
  HRESULT NewContent(tagXML_CONTENT_TYPE type, tagQKXML_CONTENT** item);
  void DropLastContent(tagQKXML_CONTENT* item);
  HRESULT CopyRun(LPCWSTR delimiters, LPWSTR* text, LONGLONG* count);
  void SkipRun(LPCWSTR delimiters);
  void CloseElement();
  HRESULT FindHandleIndex(HANDLE find, INT* index);
  HRESULT CopyText(LPCWSTR text, LPWSTR buffer, int size);

  void FreeElement(tagQKXML_ELEMENT* element);
  void FreeContent(tagQKXML_CONTENT* item);
  void FreeAttribute(tagQKXML_ATTRIBUTE* attribute);
  static void FreeString(LPWSTR text);
  void* AllocBytes(SIZE_T bytes);
  HRESULT AppendPointer(tQKLIST** list, void* item);
  LPWSTR AllocString(LONGLONG chars);
  void FreeArena();

  LONGLONG m_size = 0;
  const BYTE* m_text = nullptr;
  WCHAR m_fileName[260] = {};
  HANDLE m_file;
  HANDLE m_mapping;
  void* m_view = nullptr;
  IQkXMLEncoding* m_encoding = nullptr;
  tagQKXML_ELEMENT* m_current = nullptr;
  WCHAR m_declVersion[10] = {};
  WCHAR m_declEncoding[260] = {};
  WCHAR m_declStandalone[20] = {};
  tagQKXML_CONTENT* m_root = nullptr;
  tQKLIST* m_finds = nullptr;
  void* m_arena = nullptr;    // blocks that hold the items, records, names and texts
  int m_depth = 0;           // elements open above the position
  BOOL m_parsed = FALSE;
};

// ---- entities -------------------------------------------------------------------------------
// The reader knows three entities: "&amp;", "&lt;" and "&gt;".
QK_API int QkXML_DoesStringNeedEscapes(LPCWSTR text);
QK_API int QkXML_DoesStringHaveEscapes(LPCWSTR text);
QK_API HRESULT QkXML_RemoveEscapes(LPWSTR text);
QK_API HRESULT QkXML_AddEscapes(LPWSTR output, int size, LPCWSTR text);
