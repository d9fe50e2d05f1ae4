// The iXML chunk: the element table and keyword tables that give the library its iXML
// vocabulary, the writer that turns a broadcast-wave record into chunk text, and the parser that
// reads chunk text (and a file reader's metadata items) back into a record, keeping the elements
// the table does not know in a tree so that they are written back in their places.
//
// Chunk text as written: UTF-8 under the UTF-8 declaration, element text escaped ('&', '<', '>'),
// lines ending with CR LF, one tab per nesting level, and one zero byte after the text as part
// of the chunk data.
#pragma once
#include "base/qkstream.h"
#include "formats/riff/qkbwf.h"

// ---- tables -----------------------------------------------------------------------------------
// One element: item number, name, the iXML version that introduced it, parent name and level
// (-2 contains other elements, -1 directly under BWFXML or a count element, 0 inside a group).
// The two rows with item number 80 end the table.
struct _tagIxml_Info {
  DWORD item;
  LPCWSTR name;
  WORD versionMajor;
  WORD versionMinor;
  LPCWSTR parent;
  LONG level;
};

// Keyword tables: code and label; each ends with code -1 and "Invalid IXML Value".
struct _tagIxmlBools {
  LONG code;
  LPCWSTR label;
};
struct _tagSpeedTimeCode {
  LONG code;
  LPCWSTR label;
};
struct _tagSyncPointTypes {
  LONG code;
  LPCWSTR label;
};
struct _tagSyncPointFunctions {
  LONG code;
  LPCWSTR label;
};
struct _tagTrackFunctions {
  LONG code;
  LPCWSTR label;
};
struct _tagSpeedFPSenums {
  LONG code;
  LPCWSTR label;
  LPCWSTR value;
};

// The tables (constant); count (may be null) receives the row count: 66, 9, 48, 8, 3, 3, 3.
QK_API const _tagIxml_Info* GetTblIxmlInfo(int* count);
QK_API const _tagSpeedFPSenums* GetTblIxmlSpeedFPS(int* count);
QK_API const _tagTrackFunctions* GetTblIxmlTrackFuncts(int* count);
QK_API const _tagSyncPointFunctions* GetTblIxmlSyncPtFuncts(int* count);
QK_API const _tagSyncPointTypes* GetTblIxmlSyncPtTypes(int* count);
QK_API const _tagSpeedTimeCode* GetTblIxmlSpeedTimeCode(int* count);
QK_API const _tagIxmlBools* GetTblIxmlBools(int* count);

// True when an element row has that name (without case); false for null.
QK_API bool IsKnownIxmlNodeGlobal(LPCWSTR name);
// The element row of an item; null for a null record or an item without a row.
QK_API const _tagIxml_Info* GetIxmlInfoIndexForMetaIdxGlobal(_tagQKBWF_Chunk* record, QKMETA_BWFINFO_TYPE item);

// ---- writing ------------------------------------------------------------------------------------
// Writes the elements first to last with an item index (-1 outside a list item, -2 the last
// item). With *text null nothing is written and *size grows by what would be written; otherwise
// each piece goes to *text, which advances, and *size shrinks (E_FAIL when a piece does not fit).
// E_INVALIDARG for a null text or size pointer, a text with size 0, or first after last; S_OK for
// a null record.
QK_API HRESULT BuildRawBwfIxmlChunkGlobal(_tagQKBWF_Chunk* record, unsigned char** text, unsigned int* size,
                                          QKMETA_BWFINFO_TYPE first, QKMETA_BWFINFO_TYPE last, LONG itemIndex);
// Adds this program's coding-history line to BWF_CODING_HISTORY when it has a value, builds the
// whole chunk text and writes it as the file's iXML chunk; deletes the chunk when there is
// nothing to write.
QK_API HRESULT BuildAndWriteRawIxmlChunk(HANDLE file, _tagQKBWF_Chunk* record, bool wave64);

// ---- reading ------------------------------------------------------------------------------------
// Parses chunk text into the record: E_FAIL for no data; E_INVALIDARG for a null record; the XML
// reader's failures; E_FAIL when the text has no element. iXML present becomes 1.
QK_API HRESULT ExtractIxmlContent(void* data, DWORD size, _tagQKBWF_Chunk* record);
// Takes one metadata item 16 to 80 of a file reader (S_OK for other numbers). Item 80 carries the
// unknown-element tree by value (QkBwfChunk_SaveIxmlUnknownItem writes that form); a length of 0
// empties the record's tree.
QK_API HRESULT QkBwfChunk_FillIxmlItem(_tagQKBWF_Chunk* record, IStream* item, DWORD number, DWORD length);
// Writes the record's unknown-element tree as item 80: the nodes depth first, each a u32 depth
// (0 at the top, at most one more than the node before), an i32 occurrence index and four texts
// (path, parent name, name, value), each a u32 byte count and that many bytes of UTF-16.
QK_API HRESULT QkBwfChunk_SaveIxmlUnknownItem(_tagQKBWF_Chunk* record, IStream* item);

// Read a file's iXML chunk whole into a new global-heap block (released with GlobalFree after
// GlobalUnlock, or qk::GlobalFreeLocked): QK_E_NOTFOUND when the file is not WAVE, S_OK and no
// block without the chunk, QK_E_BADFORMAT for another failure to find it, QK_E_FILEREAD for a
// short read.
QK_API HRESULT bwfriff_ReadIxmlChunk(HANDLE file, void** data, DWORD* size);
QK_API HRESULT bwfriff64_ReadIxmlChunk(HANDLE file, void** data, ULONGLONG* size);

// Tree depth beyond which elements are not kept in the unknown-element tree.
#define QKIXML_MAX_TREE_DEPTH 256

namespace qk::ixml {
// The element row of a name under a parent (both without case; no parent for the root); null
// when the table does not know the element in that place.
const _tagIxml_Info* FindRow(LPCWSTR name, LPCWSTR parent);
// Releases every node of a list and the list itself.
void FreeNodeList(tQKLIST* list);
// Empties a list (its nodes released).
void ClearNodeList(tQKLIST* list);
}  // namespace qk::ixml
