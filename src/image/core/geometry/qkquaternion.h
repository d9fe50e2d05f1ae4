// Orientation as a quaternion (w, x, y, z), scalar first; the identity is (1, 0, 0, 0).
#pragma once

#include "base/qkapi.h"

struct tQKQUATERNION {
  double w, x, y, z;
};
static_assert(sizeof(tQKQUATERNION) == 32);
