#pragma once
#include "platform/core/a.h"
#include "platform/qkext.h"
#include "platform/sync/b.h"
#include "platform/files/f.h"
