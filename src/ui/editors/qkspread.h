// The spreadsheet grid control ("QkKrn_Spread_Class") and its in-place editor ("QkSpreadEdit"):
// class registration. The records, styles, messages and notifications the owner uses are in
// qkspreaddefs.h.
#pragma once
#include "base/qkapi.h"
#include "ui/editors/qkspreaddefs.h"

#define QKSPREADEDIT_CLASS u"QkSpreadEdit"
// Child id of the in-place editor.
#define QKSPREAD_EDITORID 98

// Registers the grid class for the module (and, once per module, the editor class built on the
// system's EDIT class). 1 when the grid class was already registered, else the registration's
// result; 0 when EDIT cannot be queried or a class cannot be registered.
QK_API BOOL SpreadInitialize(HINSTANCE instance, LPCWSTR className);
// Unregisters the grid class; the editor class stays.
QK_API BOOL SpreadTerminate(HINSTANCE instance, LPCWSTR className);
