// The handle table of the window-system layer: GDI objects, DCs, icons and (later) windows and
// menus. A handle is an index plus a generation, ((index + 1) << 16) | generation, so it is
// never a pointer, never one of 1..0xFFFF (COLOR_x + 1 values, resource ids) and never negative
// (HWND_TOPMOST and friends); it fits in 31 bits. When an entry is freed its generation moves
// on, so a stale handle finds nothing and the call fails cleanly.
#pragma once
#include <cstdint>
#include <memory>

namespace qkui {

enum class Kind : uint8_t {
  None = 0,
  Pen,
  ExtPen,
  Brush,
  Font,
  Bitmap,
  Region,
  Palette,
  Dc,
  Icon,
  Window,
  Menu,
  Accel,
  ImageList,
  Hook,
  DeferPos,
  Monitor,
  Theme,
  DrawDib,
};

// Every object behind a handle.
struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  const Kind kind;
  bool stock = false;          // never deleted
  bool deletePending = false;  // deleted while selected: freed when the last DC lets it go
  int selected = 0;            // how many DCs have it selected
  void* handle = nullptr;      // its own handle while it is in the table
};
using ObjectPtr = std::shared_ptr<Object>;

// Adds an object and returns its handle, or null when the table is full.
void* AddHandle(ObjectPtr obj);
// The object of a handle when it is live (and of the kind, unless Kind::None), else null.
ObjectPtr LookupHandle(const void* h, Kind kind = Kind::None);
// Frees the entry; the handle becomes stale. False when it was not live.
bool RemoveHandle(const void* h);
// Live entries other than stock objects and shared images, for leak checks in tests.
size_t LiveHandles();

template <class T>
std::shared_ptr<T> Lookup(const void* h, Kind kind) {
  return std::static_pointer_cast<T>(LookupHandle(h, kind));
}

}  // namespace qkui
