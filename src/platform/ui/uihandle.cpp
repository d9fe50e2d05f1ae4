/*
 * Turns shared objects into numeric handles and back through one process-wide table. Adding stores
 * a reference and writes the handle into the object; looking up returns a further reference, so
 * the object outlives a removal on another thread while the caller holds it. Removing empties the
 * entry and changes its generation. One mutex guards the entries, the free list and the live
 * count.
 */
#include "platform/ui/uihandle.h"

#include <mutex>
#include <vector>

namespace qkui {
namespace {

constexpr uint32_t kMaxEntries = 0x7FFE;  // index + 1 fits in 15 bits

struct Entry {
  ObjectPtr obj;
  uint16_t generation = 1;
};

struct Table {
  std::mutex lock;
  std::vector<Entry> entries;
  std::vector<uint32_t> free;  // indices of free entries
  size_t live = 0;
};

Table& TheTable() {
  static Table* t = new Table;  // lives to the end of the process: handles may be used at exit
  return *t;
}

// Splits the number without touching the table: 0x00030002 gives index 2, generation 2. Below
// 0x10000 the upper half is 0 and the index would wrap round. Callers must still check the index
// against the table's size.
bool Decode(const void* h, uint32_t* index, uint16_t* generation) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (v < 0x10000 || v > 0x7FFFFFFF) return false;
  *index = uint32_t(v >> 16) - 1;
  *generation = uint16_t(v & 0xFFFF);
  return true;
}

}  // namespace

void* AddHandle(ObjectPtr obj) {
  if (!obj) return nullptr;
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.lock);
  uint32_t index;
  if (!t.free.empty()) {
    // Taken from the back while RemoveHandle inserts at the front, so the entry freed first is
    // reused first.
    index = t.free.back();
    t.free.pop_back();
  } else {
    if (t.entries.size() >= kMaxEntries) return nullptr;
    index = uint32_t(t.entries.size());
    t.entries.emplace_back();
  }
  Entry& e = t.entries[index];
  e.obj = std::move(obj);
  ++t.live;
  // The first entry, index 0 with generation 1, gives 0x10001.
  void* h = reinterpret_cast<void*>(uintptr_t((index + 1) << 16) | e.generation);
  e.obj->handle = h;
  return h;
}

ObjectPtr LookupHandle(const void* h, Kind kind) {
  uint32_t index;
  uint16_t generation;
  if (!Decode(h, &index, &generation)) return nullptr;
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.lock);
  if (index >= t.entries.size()) return nullptr;
  Entry& e = t.entries[index];
  if (!e.obj || e.generation != generation) return nullptr;
  if (kind != Kind::None && e.obj->kind != kind) return nullptr;
  return e.obj;
}

bool RemoveHandle(const void* h) {
  uint32_t index;
  uint16_t generation;
  if (!Decode(h, &index, &generation)) return false;
  ObjectPtr dying;  // released outside the lock: its destructor may free other handles
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    if (index >= t.entries.size()) return false;
    Entry& e = t.entries[index];
    if (!e.obj || e.generation != generation) return false;
    dying = std::move(e.obj);
    dying->handle = nullptr;
    e.obj.reset();
    e.generation = uint16_t(e.generation + 1 == 0 ? 1 : e.generation + 1);
    t.free.insert(t.free.begin(), index);  // freed entries wait longest before reuse
    --t.live;
  }
  return true;
}

size_t LiveHandles() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.lock);
  size_t n = 0;
  for (const Entry& e : t.entries)
    if (e.obj && !e.obj->stock) ++n;
  return n;
}

}  // namespace qkui
