#pragma once
#include "platform/core/a.h"
#include "platform/qkext.h"
