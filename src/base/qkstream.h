// The COM stream interface that the kernel's persistence functions write to and read from.
#pragma once
#include "platform/qkwin.h"
