#pragma once
#include "platform/sync/b.h"
