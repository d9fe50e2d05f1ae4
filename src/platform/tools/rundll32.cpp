// rundll32.exe, the module runner: "rundll32.exe <module path>,<entry> <tail>" loads the module,
// calls its entry point and exits with 0 when the entry returns (platform/modules/winrunner.h).
// The command line is the raw one (GetCommandLineW). The work is the layer's, so that the runner
// and the modules it loads share the one copy of libqkplatform.so.
#include "platform/modules/winrunner.h"
#include "platform/qkwin.h"

int main() { return QkPlat_RunModuleEntry(GetCommandLineW()); }
