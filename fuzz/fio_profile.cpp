// Settings files of the file I/O manager (metrics, plug-in cache) of any bytes, read through its
// profile: numbers, binary blocks, texts and GUID lists by id and by key, in the "main" section
// and a subsection, with buffers large and small. A binary block written back must read back.
#include <stdlib.h>

#include <string>

#include "fuzz_input.h"
#include "shared/filemng/qkfioprofile.h"

namespace {

std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = qkfuzz::TempDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (!qkfuzz::WriteFile(g_dir + "/fio.ini", data, size)) abort();
  std::u16string folder;
  for (char c : g_dir) folder += char16_t(c);
  CQkProfile main(folder.c_str(), u"fio");
  CQkProfile sub(main, u"Classes");
  for (CQkProfile* p : {&main, &sub}) {
    for (INT id : {0, 1, 2, 5, 12, -12, 99}) {
      DWORD value = 0;
      p->GetDwordValue(id, &value);
      DWORD block[128];
      p->GetBinaryValue(id, block, 128);
      p->GetBinaryValue(id, block, 1);
      WCHAR text[600], small[3];
      p->GetStringValue(id, text, 600);
      p->GetStringValue(id, small, 3);
    }
    GUID guids[40];
    p->GetGuidList(nullptr, guids, 40);
    p->GetGuidList(nullptr, guids, 1);
    p->GetGuidList(u"S1", guids, 40);
    WCHAR text[64];
    p->GetString(u"Z3", nullptr, text, 64);
    p->GetInt(u"D1", 7);
  }
  if ((data[0] & 7) == 0) {
    const DWORD values[3] = {data[0], 0xFFFFFFFFu, size > 1 ? data[1] : 0u};
    if (SUCCEEDED(main.SetBinaryValue(40, values, 3))) {
      DWORD back[3] = {};
      if (main.GetBinaryValue(40, back, 3) != 0 || back[0] != values[0] || back[1] != values[1] ||
          back[2] != values[2])
        abort();  // a block that does not read back
    }
  }
  return 0;
}
