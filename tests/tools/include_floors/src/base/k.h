#pragma once
#include "platform/qkwin.h"
