// The process's VST list object and the wrapper's path (see qkvstwrap.h).
#include "shared/graph/qkvstwrap.h"

#include <mutex>

#include "base/qkpath.h"

namespace {
// The host calls the plug-in functions from one thread; the lock only keeps a reference taken on
// another thread from meeting a replacement half done.
std::mutex g_listLock;
IQkVstList* g_list = nullptr;

std::once_flag g_pathOnce;
WCHAR g_wrapperPath[MAX_PATH];
}  // namespace

namespace qkvst {

IQkVstList* GetList() {
  std::lock_guard<std::mutex> guard(g_listLock);
  if (g_list) g_list->AddRef();
  return g_list;
}

void SetList(IQkVstList* list) {
  IQkVstList* old;
  if (list) list->AddRef();
  {
    std::lock_guard<std::mutex> guard(g_listLock);
    old = g_list;
    g_list = list;
  }
  if (old) old->Release();  // outside the lock: the wrapper's Release may call back
}

LPCWSTR WrapperPath() {
  std::call_once(g_pathOnce, [] {
    static const WCHAR kName[] = u"qkvstwrap.dll";
    const DWORD n = QkGetModulePath(nullptr, g_wrapperPath, MAX_PATH);
    if (n == 0 || n + sizeof(kName) / sizeof(WCHAR) > MAX_PATH) {
      g_wrapperPath[0] = 0;  // no folder: creation from the wrapper then fails
      return;
    }
    lstrcpynW(g_wrapperPath + n, kName, MAX_PATH - n);
  });
  return g_wrapperPath;
}

}  // namespace qkvst
