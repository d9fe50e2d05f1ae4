// Text summaries of media files: the summary list (`_summarylisttag`, base/qksummarylist.h) read
// and written as a RIFF "LIST" chunk of form "INFO" (texts in the ANSI code page) or "UNFO"
// (UTF-16 texts), and the list operations the host uses.
//
// A metadata id names one value: for texts the four-character code of the INFO sub-chunk, read as
// a little-endian u32 ("INAM" is 0x4D414E49). The list owns its item array and every text
// (blocks of the global heap); an empty list is count 0 with a null array.
//
// "INFO" chunk: "LIST", u32 size (4 + the sub-chunks with their pads), "INFO", then per item the
// id, the data size and the text with its terminator (at least 1 byte), a pad byte after odd data.
// "UNFO" holds UTF-16LE texts with their terminator instead.
#pragma once
#include "base/qksummarylist.h"
#include "formats/riff/qkriff.h"

// A summary value as it travels in item lists and metadata streams: a 12-byte header, then
// cbData bytes (for a text: its UTF-16 characters and terminator).
struct QKMETA_SUM_TAG {
  DWORD cbHeader;  // always 12
  DWORD dwMetaId;
  DWORD cbData;
};
static_assert(sizeof(QKMETA_SUM_TAG) == 12);

// Reads the sub-chunks of a "LIST" (the position at its first sub-chunk, *bytes the bytes of its
// sub-chunks) into a new list, in file order with repeated ids kept. A sub-chunk that runs past
// the list is read up to the list's end. Any failure leaves the list empty.
QK_API HRESULT QkSummary_Load(HANDLE file, _summarylisttag* list, DWORD* bytes);
QK_API HRESULT QkSummary_LoadUNFO(HANDLE file, _summarylisttag* list, DWORD* bytes);
// Writes the list as a whole "LIST" "INFO" ("UNFO") chunk at the position; items without text
// are left out; an empty list writes nothing. written (may be null) receives the chunk's bytes.
// The RIFF size is the caller's to update.
QK_API HRESULT QkSummary_Save(HANDLE file, _summarylisttag* list, DWORD* written);
QK_API HRESULT QkSummary_SaveUNFO(HANDLE file, _summarylisttag* list, DWORD* written);
// Finds the "INFO" list from the position (within *bytes when given) and copies the text of the
// item with the id into the buffer; the position is restored.
QK_API HRESULT QkSummary_GetStringFromFile(HANDLE file, DWORD id, LPWSTR buffer, DWORD bufferChars, DWORD* bytes);
// Frees every text and the array; returns 0.
QK_API HRESULT QkSummary_Free(_summarylisttag* list);
// The index of the first item with the id, or QK_E_NOTFOUND.
QK_API int QkSummary_GetItemIndex(_summarylisttag* list, DWORD id);
// The text of the first item with the id (owned by the list), or null.
QK_API LPWSTR QkSummary_GetItemText(_summarylisttag* list, DWORD id);
// Adds (text or null), replaces (text, an empty one included) or removes (null) the item with
// the id. E_INVALIDARG for id 0; E_OUTOFMEMORY leaves the list as it was.
QK_API HRESULT QkSummary_SetItem(_summarylisttag* list, DWORD id, LPCWSTR text);
// A deep copy into an empty destination.
QK_API HRESULT QkSummary_Copy(_summarylisttag* destination, const _summarylisttag* source);
// 1 when the lists hold equal texts position by position (ids not compared), else 0.
QK_API int QkSummary_Compare(const _summarylisttag* a, const _summarylisttag* b);
// Merges the source into the destination. Copy mode (takeOver 0): items whose id the destination
// lacks are appended as copies; with `replace`, existing ones take the source's text (a null
// text removes them). Take-over mode: the source's items move into the destination (replacing
// existing ones with `replace`) and the source is emptied.
QK_API HRESULT QkSummary_Merge(_summarylisttag* destination, _summarylisttag* source, BOOL replace, BOOL takeOver);
