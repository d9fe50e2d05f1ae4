#pragma once
#include "platform/core/a.h"
