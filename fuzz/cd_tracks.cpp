// Drives the CD track listing with arbitrary track files: the input is a drive's one ".cda" file,
// listed once without titles and once with a title table for the disc id the file gives (its
// size taken from the input), so that the track number picks a slot.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/riff/qkwavehdr.h"
#include "fuzz_input.h"
#include "ui/explorer/qkexpcd.h"
#include "ui/explorer/qkfsstorage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  qkfuzz::InputDir input;
  if (!input.ok()) return 0;
  const std::string path = input.path() + "/Track01.cda";
  if (!qkfuzz::WriteFile(path, data, size)) return 0;
  chmod(path.c_str(), 0444);
  const std::u16string folder(input.path().begin(), input.path().end());
  const std::u16string file(path.begin(), path.end());

  static CExpStorageFS* const storage = [] {
    auto* made = static_cast<CExpStorageFS*>(GetCExpStorageFS(nullptr, 0, nullptr));
    if (made) made->AddRef();
    return made;
  }();
  tQKLIST* rows = nullptr;
  QkList_CreateExZ(&rows, sizeof(void*), 16, 16, QKLIST_HEAPITEMS);
  if (!rows || !storage) {
    if (rows) QkList_Destroy(rows);
    return 0;
  }
  QkExpStorage_ListCdTracks(storage, rows, folder.c_str());

  DWORD track = 0, sector = 0, start = 0, length = 0, serial = 0;
  riff_ReadCDAFile(file.c_str(), &track, &sector, &start, &length, &serial);
  _expcdtitles& t = storage->cdTitles;
  t.discId = serial;
  t.capacity = size ? 1 + data[size - 1] % QKCD_MAXSLOTS : 1;
  t.titles = static_cast<BSTR*>(calloc(t.capacity, sizeof(BSTR)));
  t.artists = static_cast<BSTR*>(calloc(t.capacity, sizeof(BSTR)));
  if (t.titles && t.artists) {
    t.titles[0] = SysAllocString(u"Album");
    t.artists[t.capacity - 1] = SysAllocString(u"Artist");
    QkExpStorage_ListCdTracks(storage, rows, folder.c_str());
    BSTR a = nullptr, b = nullptr, c = nullptr;
    QkExpStorage_GetCdTrackTitles(storage, serial, track, &a, &b, &c);
    SysFreeString(a), SysFreeString(b), SysFreeString(c);
  }
  qk::CdTitlesFree(&t);
  QkList_Destroy(rows);
  chmod(path.c_str(), 0644);
  return 0;
}
