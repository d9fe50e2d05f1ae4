// What the plug-in scan and the plug-in list read from outside: a text record of the child's pipe,
// the child's command-line tail, a result area that another process filled, and "DXCache" entries
// in the registry. Whatever the bytes, every text read ends inside its record, the area's records
// stay within the area, and a cache entry becomes a node only with both found bits.
//
// The input: a selector byte, then the bytes of the chosen reader. For the cache (selector 3):
// entries of [name length][name bytes][value type][value length][value bytes][flags type]
// [flags length][flags bytes], written under DXCache and read back.
#include <stdlib.h>

#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "shared/graph/qkpluginlist.h"
#include "shared/graph/qkpluginscan.h"

namespace {

tQKGROVELMAP* g_area = nullptr;

void Check(bool ok) {
  if (!ok) abort();
}

size_t Len16(const WCHAR* s, size_t cap) {
  size_t n = 0;
  while (n < cap && s[n]) ++n;
  return n;
}

void PipeRecord(qkfuzz::Input& in) {
  tQKGROVELMSG msg;
  std::vector<uint8_t> rest = in.Rest();
  std::memset(&msg, 0xFF, sizeof msg);
  if (!rest.empty()) std::memcpy(&msg, rest.data(), std::min(rest.size(), sizeof msg));
  qkgrovel::SanitizeMessage(&msg);
  Check(msg.kind <= 3 && Len16(msg.text, 260) <= 259);
}

void ChildTail(qkfuzz::Input& in) {
  const std::u16string tail = in.Text16();
  DWORD flags = 0;
  WCHAR event[64], mapping[64];
  UINT_PTR handle = 0;
  if (qkgrovel::ParseChildTail(tail.c_str(), &flags, event, mapping, &handle))
    Check(Len16(event, 64) >= 1 && Len16(event, 64) <= 63 && Len16(mapping, 64) >= 1 && Len16(mapping, 64) <= 63);
}

void Area(qkfuzz::Input& in) {
  std::vector<uint8_t> rest = in.Rest();
  std::memset(g_area->view, 0, QKGROVEL_AREASIZE);
  if (!rest.empty()) std::memcpy(g_area->view, rest.data(), std::min<size_t>(rest.size(), QKGROVEL_AREASIZE));
  const DWORD n = qkgrovel::Count(g_area);
  Check(n <= QKGROVEL_MAXRECORDS);
  for (DWORD i = 0; i < n; ++i) {
    tQKPLUGIN node;
    const tQKGROVELRECORD* r = qkgrovel::Record(g_area, i);
    Check(reinterpret_cast<const BYTE*>(r + 1) <= g_area->view + QKGROVEL_AREASIZE);
    std::memcpy(&node, r, sizeof node);
    qkgrovel::SanitizeRecord(&node);
    Check(!node.next && Len16(node.name, 64) <= 63 && Len16(node.vstText, 64) <= 63);
  }
  qkgrovel::Find(g_area, GUID{});
}

void Cache(qkfuzz::Input& in) {
  RegDeleteTreeW(HKEY_CURRENT_USER, qkplugin::CachePath());
  HKEY cache = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, qkplugin::CachePath(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &cache,
                      nullptr) != ERROR_SUCCESS)
    return;
  for (int entries = 0; in.left() && entries < 16; ++entries) {
    std::u16string name;
    for (uint8_t n = in.Byte() % 80; n && in.left(); --n) name.push_back(char16_t(in.Byte()));
    HKEY k = nullptr;
    if (name.empty() || RegCreateKeyExW(cache, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
                            ERROR_SUCCESS)
      continue;
    for (const char16_t* value : {static_cast<const char16_t*>(nullptr), u"Flags"}) {
      const DWORD type = in.Byte() % 5;
      std::vector<uint8_t> bytes;
      for (uint8_t n = in.Byte(); n && in.left(); --n) bytes.push_back(in.Byte());
      RegSetValueExW(k, value, 0, type, bytes.data(), DWORD(bytes.size()));
    }
    RegCloseKey(k);
  }
  RegCloseKey(cache);
  DWORD count = 0;
  tQKPLUGIN* list = qkplugin::ReadCache(&count);
  DWORD seen = 0;
  for (tQKPLUGIN* n = list; n; n = n->next, ++seen) {
    Check((n->flags & QKPLUGIN_FOUND) == QKPLUGIN_FOUND && n->pinClass == 4 && Len16(n->name, 64) <= 63);
  }
  Check(seen == count);
  QkPlugIn_FreeList(list);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QK_REGISTRY_DIR", qkfuzz::TempDir().c_str(), 1);
  const std::u16string name = u"QkFuzzArea-" + [] {
    std::u16string s;
    for (char c : std::to_string(getpid())) s.push_back(char16_t(c));
    return s;
  }();
  g_area = qkgrovel::AllocMap(name.c_str());
  if (!g_area || !qkgrovel::OpenMap(g_area, true)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  switch (in.Byte() & 3) {
    case 0: PipeRecord(in); break;
    case 1: ChildTail(in); break;
    case 2: Area(in); break;
    default: Cache(in); break;
  }
  return 0;
}
