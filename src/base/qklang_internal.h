// The language handle's record, shared by the handle and the string lookups.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/qklang.h"

struct tQKLANG {
  HMODULE owner = nullptr;
  BOOL lockInitialised = FALSE;
  CRITICAL_SECTION lock;
  DWORD ringSize = 0;
  DWORD ringReserve = 0;
  DWORD ringPos = 0;
  WCHAR* ring = nullptr;
  HGLOBAL ringMem = nullptr;
  BOOL useLangModule = FALSE;
  HMODULE langModule = nullptr;
  DWORD lcid = 0;
  int langIndex = 0;
  // Texts loaded by numeric id, sorted by id. Texts of an earlier language are kept until the
  // handle closes, so that a text handed out stays valid across a language change.
  struct IdString {
    DWORD id;
    std::u16string text;
  };
  std::vector<std::unique_ptr<IdString>> cache;
  std::vector<std::unique_ptr<IdString>> retired;
  bool hasCache = false;
};
