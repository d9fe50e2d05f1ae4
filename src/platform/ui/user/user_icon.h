// Inside the window manager: the object behind an icon or cursor handle.
#pragma once
#include "platform/ui/user/user_internal.h"
#include "platform/ui/user/winimage.h"

namespace qkui {

struct IconObj : Object {
  IconObj() : Object(Kind::Icon) {}
  BOOL fIcon = TRUE;
  DWORD hotX = 0, hotY = 0;
  SurfacePtr mask, color;  // mask: one bit; for a monochrome icon twice the height (AND, then XOR)
};

// The pixels of a surface in a new surface of the same form.
SurfacePtr CopyOfSurface(const Surface& s);

}  // namespace qkui
