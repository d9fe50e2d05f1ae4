// The explorer pane's window class, registered by the library's load for its own module.
#pragma once
#include "base/qkapi.h"

#define QKEXPLOREREX_CLASS u"QkKrn_ExplorerEx_Class"

// Registers the explorer's window class (className, or QKEXPLOREREX_CLASS when null) for the
// module: the explorer's window procedure, the arrow cursor, class style 0x4200. 1 when it was
// registered, 0 when not (for instance when it already is).
QK_API BOOL QkExplorerEx_RegisterClass(HINSTANCE module, LPCWSTR className);
// Unregisters it again. 1.
QK_API BOOL QkExplorerEx_UnregisterClass(HINSTANCE module, LPCWSTR className);
