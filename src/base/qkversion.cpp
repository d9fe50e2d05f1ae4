#include "base/qkversion.h"

QK_API DWORD QkKernel_GetVersion() { return QKKERNEL_VERSION; }
