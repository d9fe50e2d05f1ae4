// XML preferences files: named, typed values in a small XML file, read and written through the
// platform's XML DOM; the DOM helper functions the class uses; the base64 text of binary values.
//
// File format: the declaration, then one element "Preferences" holding one element "Pref" per
// value, with the attributes "ID" (the name) and "TYPE" (a type word) and the value as text;
// comments given with a value stand before it. Binary values are base64 in lines of 76
// characters between CR LF.
//
// Parsing never loads a DTD, substitutes entities or reaches the network. Saving writes a
// temporary file and renames it over the old one.
#pragma once

#include "base/qkapi.h"
#include "base/qkresult.h"
#include "platform/qkwin.h"

// ---- DOM helpers ----------------------------------------------------------------------------
// A new document holding the declaration (version 1.0, UTF-8); null on failure.
QK_API HRESULT XMLCreateEmptyDocument(IXMLDOMDocument** document);
// Node arguments may be any object that answers IXMLDOMNode; the out node is null first.
QK_API HRESULT XMLAppendChild(IUnknown* parent, IUnknown* child, IXMLDOMNode** newNode);
QK_API HRESULT XMLCreateAndAddComment(IXMLDOMDocument* document, IUnknown* parent, LPCWSTR text,
                                      IXMLDOMNode** node);
QK_API HRESULT XMLCreateAndAddElement(IXMLDOMDocument* document, IUnknown* parent, LPCWSTR name,
                                      IXMLDOMNode** node);
QK_API HRESULT XMLCreateAndAddElementWithAttribute(IXMLDOMDocument* document, IUnknown* parent, LPCWSTR name,
                                                   LPCWSTR attributeName, VARIANT attributeValue,
                                                   IXMLDOMNode** node);
// Appends a text node (not an element).
QK_API HRESULT XMLCreateAndAddTextElement(IXMLDOMDocument* document, IUnknown* parent, LPCWSTR text,
                                          IXMLDOMNode** node);
// The document element, or the document itself when it has none.
QK_API HRESULT XMLGetDocumentRootNode(IXMLDOMDocument* document, IXMLDOMNode** node);
// Parses the fragment in a scratch document and appends its document element to the parent
// (the document argument is not used).
QK_API HRESULT XMLCreateAndAddNodeFromXMLFragment(IXMLDOMDocument* document, IUnknown* parent, LPCWSTR xml,
                                                  IXMLDOMNode** node);

// ---- base64 ---------------------------------------------------------------------------------
// The text of a binary value: CR LF, lines of 76 characters separated by CR LF, the last line
// (present even when empty) with the padded final group, CR LF. Empty for 0 bytes. The caller
// frees the text with SysFreeString; null when there is no memory.
namespace qk {
BSTR Base64Encode(const void* data, DWORD size);
// Decodes the alphabet characters of the text and skips all others; returns the byte count,
// writing at most capacity bytes (a null output only counts).
SIZE_T Base64Decode(LPCWSTR text, void* output, SIZE_T capacity);
}  // namespace qk

// ---- the preferences object -----------------------------------------------------------------
// DWORD and unsigned int are one type here, and so are LONG and int: the unsigned 32-bit
// overloads write "AS_DWORD" and the signed ones "AS_INT"; their getters also accept values
// written as "AS_UINT" and "AS_LONG".
class QK_API CXMLPrefs {
 public:
  CXMLPrefs();
  ~CXMLPrefs();
  CXMLPrefs(const CXMLPrefs&) = delete;
  // Writes this object's pending changes, then takes the other's path and shares its held
  // document (with references of its own).
  CXMLPrefs& operator=(const CXMLPrefs& other);

  HRESULT Init(LPCWSTR path);
  HRESULT LoadPrefFile();
  HRESULT LoadPrefFile(LPCWSTR path);
  HRESULT SavePrefsToFile();
  HRESULT SavePrefsToFile(LPCWSTR path, BOOL force);
  HRESULT FindPref(LPCWSTR name);
  HRESULT RemovePref(LPCWSTR name);

  HRESULT SetPrefString(LPCWSTR name, LPCWSTR text, LPCWSTR comment);
  HRESULT SetPrefBinary(LPCWSTR name, const void* data, DWORD size, LPCWSTR comment);
  HRESULT SetPrefBool(LPCWSTR name, int value, LPCWSTR comment);
  HRESULT SetPref(LPCWSTR name, DWORD value, LPCWSTR comment);
  HRESULT SetPref(LPCWSTR name, int value, LPCWSTR comment);
  HRESULT SetPref(LPCWSTR name, LONGLONG value, LPCWSTR comment);
  HRESULT SetPref(LPCWSTR name, double value, LPCWSTR comment);
  HRESULT SetPref(LPCWSTR name, float value, LPCWSTR comment);

  HRESULT GetPrefString(LPCWSTR name, LPWSTR buffer, int size);
  HRESULT GetPrefBinary(LPCWSTR name, void* buffer, DWORD size);
  HRESULT GetPrefBinaryEx(LPCWSTR name, void* buffer, DWORD size, DWORD* count);
  HRESULT GetPrefBool(LPCWSTR name, int* value, int defaultValue);
  HRESULT GetPref(LPCWSTR name, DWORD* value, DWORD defaultValue);
  HRESULT GetPref(LPCWSTR name, int* value, int defaultValue);
  HRESULT GetPref(LPCWSTR name, LONGLONG* value, LONGLONG defaultValue);
  HRESULT GetPref(LPCWSTR name, double* value, double defaultValue);
  HRESULT GetPref(LPCWSTR name, float* value, float defaultValue);

 private:
  HRESULT FindPref(LPCWSTR name, IXMLDOMNode** node);
  HRESULT GetPrefAndAttribute(LPCWSTR name, LPCWSTR type, BSTR* text);
  HRESULT GetTypedText(LPCWSTR name, LPCWSTR type, LPCWSTR otherType, BSTR* text);
  HRESULT SetTyped(LPCWSTR name, LPCWSTR type, LPCWSTR text, LPCWSTR comment);
  HRESULT ReplaceOrAppendChild(IXMLDOMNode* element, LPCWSTR name, LPCWSTR comment);
  HRESULT CreatePreferencesNode();
  HRESULT AddComment(LPCWSTR text);
  HRESULT AppendCR();
  HRESULT AppendTab();
  HRESULT AppendText(LPCWSTR text);
  HRESULT BeginOperation(bool* selfLoaded);
  void Release();

  DWORD m_loaded = 0;
  DWORD m_changed = 0;
  WCHAR m_path[260] = {};
  IXMLDOMDocument* m_document = nullptr;
  IXMLDOMNode* m_root = nullptr;
};
