#include "base/qkresource.h"

#include "base/qklang_internal.h"

QK_API HGLOBAL QkLoadResourceCustom(HQKLANG h, LPCWSTR name, LPCWSTR type, DWORD* size) {
  if (!h) return nullptr;
  HMODULE module = nullptr;
  HRSRC res = nullptr;
  if (h->langModule && h->useLangModule) {
    module = h->langModule;
    res = FindResourceExW(module, type, name, LANGIDFROMLCID(h->lcid));
  }
  if (!res) {
    module = h->owner;
    // Without a language module of its own the owner answers in English; otherwise the plain
    // lookup lets the resource functions choose the language.
    res = h->owner == h->langModule ? FindResourceExW(module, type, name, 1033) : FindResourceW(module, name, type);
  }
  if (!res) return nullptr;
  HGLOBAL mem = LoadResource(module, res);
  if (size) *size = SizeofResource(module, res);
  return mem;
}
