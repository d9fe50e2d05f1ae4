/*
 * Keeps a growable array of keyed fields whose texts the list owns as separate heap copies. One
 * set operation adds, updates or removes, chosen by whether the key is found and whether the
 * incoming field has a value text; deletion is routed through it. Copies are built before old data
 * is released where possible, and failure paths reuse the free functions.
 */
#include "formats/riff/qkbwflist.h"

#include <cstring>

#include "formats/riff/riffio.h"

using namespace qk::riffio;

namespace {

// Drops the field pointer without freeing it, so the caller must have released the array first.
// The loop must follow the memset, which would otherwise zero the values.
void Reset(QkBWFList* list) {
  std::memset(list, 0, sizeof *list);
  for (SHORT& v : list->values) v = 0x7FFF;
}

// Duplicates a text into *out; false when memory runs out (an absent text stays absent).
bool Dup(LPCWSTR text, LPWSTR* out) {
  *out = text ? qk::riffio::DupText(text) : nullptr;
  return !text || *out;
}

}  // namespace

HRESULT QkBWFField_Free(QkBWFField* field) {
  if (!field) return S_OK;
  for (LPWSTR* text : {&field->firstText, &field->valueText, &field->auxText, &field->secondText}) {
    FreeLocked(*text);
    *text = nullptr;
  }
  field->valueLength = 0;
  return S_OK;
}

HRESULT QkBWFField_Copy(QkBWFField* destination, const QkBWFField* source) {
  if (!destination || !source) return E_INVALIDARG;
  destination->key = source->key;
  // Only the key has been written at this point; the destination's other members keep what they
  // held.
  if (!source->valueText) return S_OK;
  std::memcpy(destination->leading, source->leading, sizeof destination->leading);
  destination->valueLength = source->valueLength;
  destination->firstWord = source->firstWord;
  destination->secondWord = source->secondWord;
  destination->auxNumber = source->auxNumber;
  // Nulling all four first lets a failed copy free just the duplicates already made. Texts the
  // destination held before are not released here.
  destination->firstText = destination->valueText = destination->auxText = destination->secondText = nullptr;
  if (!Dup(source->firstText, &destination->firstText) || !Dup(source->valueText, &destination->valueText) ||
      !Dup(source->auxText, &destination->auxText) || !Dup(source->secondText, &destination->secondText)) {
    QkBWFField_Free(destination);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT QkBWFList_Free(QkBWFList* list) {
  if (!list) return S_OK;
  if (list->fields) {
    for (DWORD i = 0; i < list->count; ++i) QkBWFField_Free(&list->fields[i]);
    FreeLocked(list->fields);
  }
  Reset(list);
  return S_OK;
}

HRESULT QkBWFList_Copy(QkBWFList* destination, const QkBWFList* source) {
  if (!destination || !source) return E_INVALIDARG;
  std::memcpy(destination, source, sizeof *destination);
  // The memcpy also brought over the source's array pointer; clearing it keeps the two lists from
  // owning the same fields.
  destination->fields = nullptr;
  destination->count = 0;
  if (source->count == 0 || !source->fields) return S_OK;
  auto* fields = static_cast<QkBWFField*>(AllocLocked(SIZE_T(source->count) * sizeof(QkBWFField)));
  if (!fields) {
    Reset(destination);
    return E_OUTOFMEMORY;
  }
  destination->fields = fields;
  // The full count is set before the loop so that a failure frees every entry, which relies on the
  // entries not yet copied being zero.
  destination->count = source->count;
  for (DWORD i = 0; i < source->count; ++i) {
    if (FAILED(QkBWFField_Copy(&fields[i], &source->fields[i]))) {
      QkBWFList_Free(destination);
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

int QkBWFList_GetItemIndex(const QkBWFList* list, DWORD key) {
  if (!list || !list->fields) return -1;
  for (DWORD i = 0; i < list->count; ++i)
    if (list->fields[i].key == key) return int(i);
  return -1;
}

HRESULT QkBWFList_SetItem(QkBWFList* list, const QkBWFField* field) {
  if (!list || !field || field->key == 0) return E_INVALIDARG;
  const int index = QkBWFList_GetItemIndex(list, field->key);
  if (index < 0) {
    auto* fields = static_cast<QkBWFField*>(AllocLocked((SIZE_T(list->count) + 1) * sizeof(QkBWFField)));
    if (!fields) return E_OUTOFMEMORY;
    // Filling the new last slot first leaves the list untouched on failure.
    if (FAILED(QkBWFField_Copy(&fields[list->count], field))) {
      FreeLocked(fields);
      return E_OUTOFMEMORY;
    }
    // Text ownership moves with the bytes, so only the old array is freed, not its texts.
    if (list->count && list->fields) std::memcpy(fields, list->fields, list->count * sizeof(QkBWFField));
    FreeLocked(list->fields);
    list->fields = fields;
    ++list->count;
    return S_OK;
  }
  QkBWFField& found = list->fields[index];
  if (!field->valueText) {
    if (!found.valueText) return S_OK;
    // Removing the sole field also resets the values and blocks.
    if (list->count == 1) return QkBWFList_Free(list);
    QkBWFField_Free(&found);
    // With count 4 and index 1, two fields move down; slot 3 is then zeroed because its pointers
    // now belong to slot 2.
    std::memmove(&found, &found + 1, (list->count - DWORD(index) - 1) * sizeof(QkBWFField));
    --list->count;
    std::memset(&list->fields[list->count], 0, sizeof(QkBWFField));
    return S_OK;
  }
  // Both duplicates exist before anything is freed, so running out of memory keeps the old value.
  LPWSTR value = qk::riffio::DupText(field->valueText), aux = nullptr;
  const bool hasAux = field->auxText && field->auxText[0];
  if (!value || (hasAux && !(aux = qk::riffio::DupText(field->auxText)))) {
    FreeLocked(value);
    return E_OUTOFMEMORY;
  }
  FreeLocked(found.valueText);
  found.valueText = value;
  // Recomputed from the text; the caller's length is ignored on update.
  found.valueLength = DWORD(TextLength(value));
  FreeLocked(found.auxText);
  found.auxText = aux;
  found.auxNumber = hasAux ? field->auxNumber : 0;
  return S_OK;
}

HRESULT QkBWFList_DeleteItem(QkBWFList* list, DWORD key) {
  QkBWFField only{};
  only.key = key;
  return QkBWFList_SetItem(list, &only);
}
