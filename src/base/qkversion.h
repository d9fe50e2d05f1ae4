#pragma once
#include "base/qkapi.h"

// Version of the kernel interface: major 0x11, build 0x141.
#define QKKERNEL_VERSION 0x11000141u

QK_API DWORD QkKernel_GetVersion();
