// The module runner of the layer (rundll32.exe, src/platform/tools/): the program is this one call.
#pragma once
#include "platform/core/wintypes.h"

// Runs "<module path>,<entry> <tail>", the command line after the program's name: loads the
// module, calls its entry point
//   extern "C" void Entry(HWND hwnd, HINSTANCE module, LPSTR tail, int showCommand)
// with a null window, the module, the tail in the ANSI code page and SW_SHOWDEFAULT, and answers
// 0 when the entry returns. Module paths may hold spaces: the path ends at the first "," that is
// followed by a name and whose left part names an existing file; the path may also be quoted. A
// missing module, a file that is not a module and a missing entry point are reported as such on
// standard error, with the answer 1.
QKPLAT_API int QkPlat_RunModuleEntry(LPCWSTR commandLine);
