// The in-process server of the COM tests: one class whose objects add numbers.
#pragma once

#include "platform/com/wincom.h"

QK_GUID(CLSID_QkTestAdder, 0xF2FE3642, 0x3F07, 0x44D4, 0xA5, 0xD9, 0xD5, 0x18, 0x43, 0x76, 0xBE, 0x24);
QK_GUID(IID_IQkTestAdder, 0xADEBAA4C, 0x8633, 0x49D3, 0x86, 0x78, 0xC9, 0x37, 0xE3, 0xFC, 0xFD, 0xBA);

struct IQkTestAdder : IUnknown {
  STDMETHOD_(LONG, Add)(LONG a, LONG b) PURE;
};

// Exported by the server: its live objects and server locks.
typedef LONG (*QkTestCom_LiveCountFn)(void);
