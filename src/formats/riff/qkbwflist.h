// The broadcast-wave field list that the host keeps: fields with a key, a value text and an
// auxiliary text, plus blocks and values that the list copies and resets without reading them.
// Texts are blocks of the global heap.
#pragma once
#include <cstddef>

#include "base/qkapi.h"
#include "base/qkresult.h"

struct QkBWFField {
  BYTE leading[16];   // copied verbatim
  DWORD valueLength;  // characters of the value text
  DWORD key;          // identifies the field in its list; 0 is invalid
  DWORD firstWord;    // copied verbatim
  LPWSTR firstText;   // copied and freed with the field
  LPWSTR valueText;   // the field's value; a field stays in a list only while it has one
  DWORD auxNumber;    // set and cleared with the auxiliary text
  LPWSTR auxText;
  DWORD secondWord;   // copied verbatim
  LPWSTR secondText;  // copied and freed with the field
};
static_assert(sizeof(QkBWFField) == 80 && offsetof(QkBWFField, firstText) == 32 &&
              offsetof(QkBWFField, auxText) == 56 && offsetof(QkBWFField, secondText) == 72);

struct QkBWFList {
  DWORD count;
  QkBWFField* fields;
  BYTE firstBlock[128];
  SHORT values[10];  // reset to 0x7FFF
  BYTE secondBlock[724];
  BYTE thirdBlock[724];
};
static_assert(offsetof(QkBWFList, firstBlock) == 16 && offsetof(QkBWFList, values) == 144 &&
              offsetof(QkBWFList, secondBlock) == 164 && offsetof(QkBWFList, thirdBlock) == 888);

// Frees the four texts (set null) and sets the value length to 0; returns 0.
QK_API HRESULT QkBWFField_Free(QkBWFField* field);
// A deep copy; a source without value text copies its key alone. 0 or E_OUTOFMEMORY.
QK_API HRESULT QkBWFField_Copy(QkBWFField* destination, const QkBWFField* source);
// Frees every field and the array and resets the list (values 0x7FFF, blocks zero); returns 0.
QK_API HRESULT QkBWFList_Free(QkBWFList* list);
// A deep copy; 0 or E_OUTOFMEMORY (the destination then reset).
QK_API HRESULT QkBWFList_Copy(QkBWFList* destination, const QkBWFList* source);
// The index of the field with the key, or -1.
QK_API int QkBWFList_GetItemIndex(const QkBWFList* list, DWORD key);
// Adds, updates or (for a field without value text) removes the field with the field's key.
QK_API HRESULT QkBWFList_SetItem(QkBWFList* list, const QkBWFField* field);
QK_API HRESULT QkBWFList_DeleteItem(QkBWFList* list, DWORD key);
