// Export marker of the kernel library: only names marked QK_API leave libqkkernel.so.
#pragma once
#include "platform/qkwin.h"

#define QK_API __attribute__((visibility("default")))
#define QK_CAPI extern "C" __attribute__((visibility("default")))
