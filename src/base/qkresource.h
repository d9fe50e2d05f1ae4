// Resources looked up through a language handle: the language module first (in the handle's
// language, when it is in use), the owner module second.
#pragma once
#include "base/qkapi.h"
#include "base/qklang.h"

// Finds, loads and sizes a resource of any type. The size is written only when the resource was
// found. Null when no module holds it (or for a null handle).
QK_API HGLOBAL QkLoadResourceCustom(HQKLANG hLang, LPCWSTR name, LPCWSTR type, DWORD* size);
