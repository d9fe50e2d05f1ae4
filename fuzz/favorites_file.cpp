// Drives the favourites reader with arbitrary files: line by line through the text reader (a
// small buffer, so that lines are cut), the whole list, a save and a second read of what was
// saved, and the list handed to a storage and listed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/qkmsgbox.h"
#include "fuzz_input.h"
#include "ui/explorer/qkexpfavorites.h"
#include "ui/explorer/qkfsstorage.h"

namespace {
int AnswerNo(DWORD, HWND, LPCWSTR, LPCWSTR, UINT) { return IDNO; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20) + 16) return 0;
  qkfuzz::InputDir input;
  if (!input.ok()) return 0;
  const std::string path = input.path() + "/ExplorerFavorites.txt";
  if (!qkfuzz::WriteFile(path, data, size)) return 0;
  setenv("XDG_CONFIG_HOME", input.path().c_str(), 1);
  QkMsgBoxSetAppData(nullptr, nullptr, u"Favourites");  // makes this thread the one of the hook
  QkMsgBoxSetHook(AnswerNo, 0);

  const std::u16string wide(path.begin(), path.end());
  CQkTextReader reader;
  if (SUCCEEDED(reader.Open(wide.c_str(), INVALID_HANDLE_VALUE))) {
    WCHAR line[7];
    // Every call consumes at least one character, so the end comes after at most `size` calls.
    for (size_t i = 0; i <= size && reader.ReadLine(line, 7) != S_FALSE; ++i) {
    }
    ULONGLONG at = 0;
    reader.Seek(1, STREAM_SEEK_SET, &at);
    for (size_t i = 0; i <= size && reader.ReadLine(line, 7) != S_FALSE; ++i) {
    }
    reader.Close();
  }

  tQKLIST* list = nullptr;
  tQKLIST* again = nullptr;
  QkList_CreateExZ(&list, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
  QkList_CreateExZ(&again, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
  if (list && again) {
    QkExplorer_GetMyFavorites(nullptr, 1, nullptr, list);
    if (SUCCEEDED(QkExplorer_SaveMyFavorites(nullptr, 1, u"saved", list)))
      QkExplorer_GetMyFavorites(nullptr, 1, u"saved", again);
    // One storage for every input: making one (its image lists) costs more than an input.
    static IExpStorage* const storage = [] {
      IExpStorage* made = GetCExpStorageFS(nullptr, 0, nullptr);
      if (made) made->AddRef();
      return made;
    }();
    if (storage) {
      _EXPMSG set{};
      set.code = EXPS_SETFAVORITES;
      set.rows = list;
      storage->Message(&set);
      tQKLIST* rows = nullptr;
      QkList_CreateExZ(&rows, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
      QkExpStorage_ListFavorites(static_cast<CExpStorageFS*>(storage), rows);
      if (rows) QkList_Destroy(rows);
    }
  }
  if (list) QkList_Destroy(list);
  if (again) QkList_Destroy(again);
  QkMsgBoxSetHook(nullptr, 0);
  return 0;
}
