#pragma once
#include "base/k.h"
