// The platform layer: our own implementation of the system interfaces the kernel calls,
// under their documented names and semantics. Include this one header.
#pragma once

#include "platform/core/wintypes.h"
#include "platform/core/winrecords.h"
#include "platform/text/wintext.h"
#include "platform/memory/winmem.h"
#include "platform/sync/winsync.h"
#include "platform/sync/wintime.h"
#include "platform/core/winsys.h"
#include "platform/registry/winreg.h"
#include "platform/registry/winprofile.h"
#include "platform/modules/winmodule.h"
#include "platform/files/winfile.h"
#include "platform/process/winproc.h"
#include "platform/shell/winshell.h"
#include "platform/files/wincrt.h"
#include "platform/com/wincom.h"
#include "platform/xml/winxml.h"
#include "platform/com/winacm.h"
#include "platform/mm/winsound.h"
#include "platform/mm/winmm.h"
#include "platform/ui/gdi/wingdi.h"
