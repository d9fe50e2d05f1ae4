// The platform layer: our own implementation of the system interfaces the kernel calls,
// under their documented names and semantics. Include this one header.
#pragma once

#include "platform/wintypes.h"
#include "platform/winrecords.h"
#include "platform/wintext.h"
#include "platform/winmem.h"
#include "platform/winsync.h"
#include "platform/wintime.h"
#include "platform/winsys.h"
#include "platform/winreg.h"
#include "platform/winprofile.h"
#include "platform/winmodule.h"
#include "platform/winfile.h"
#include "platform/winproc.h"
#include "platform/winshell.h"
#include "platform/wincrt.h"
#include "platform/wincom.h"
#include "platform/winxml.h"
#include "platform/winacm.h"
#include "platform/winsound.h"
