#pragma once
#include "platform/ui/gdi/g.h"
