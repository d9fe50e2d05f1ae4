// Fuzz target: the metadata readers on an arbitrary file read as RIFF/WAVE, Wave64 and AIFF, the
// camera AVI time code, the clip XML time code (from the file, and the input as the document
// itself), the sidecar ownership test and the project-link loaders (RIFF and Wave64, with the record's
// getters on what they load).
//
// Checks: every item a reader hands out is enveloped with a data size that fits its block, and
// every stream block has a header whose count is 0 or 1.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/qklist.h"
#include "base/qkmemory.h"
#include "formats/riff/qkmetafile.h"
#include "formats/riff/qkmetaread.h"
#include "formats/riff/qkprojectlink.h"
#include "riff_fuzz.h"

namespace {

struct List {
  tQKLIST* l = nullptr;
  List() { QkList_CreateExZ(&l, sizeof(void*), 4, 4, QKLIST_HEAPITEMS); }
  ~List() { QkList_Destroy(l); }
  void CheckEnveloped() const {
    for (INT i = 0; i < l->itemCount; ++i) {
      const BYTE* p = reinterpret_cast<BYTE**>(l->items)[i];
      tQKMETAITEMHEADER h;
      std::memcpy(&h, p, sizeof h);
      if (h.cbHeader != 28 || 28 + SIZE_T(h.cbData) > QkList_AllocSize(l, i)) __builtin_trap();
    }
  }
};

void CheckBlock(void* block, DWORD size) {
  if (!block) return;
  tQKMETASTREAMHEADER h;
  if (size < sizeof h) __builtin_trap();
  std::memcpy(&h, block, sizeof h);
  if (h.dwCount > 1) __builtin_trap();
  qk::GlobalFreeLocked(block);
}

using ListReader = HRESULT (*)(HANDLE, tQKLIST*);
const ListReader kListReaders[] = {
    QkFMMeta_fillScottFromFile,         QkFMMeta64_fillScottFromFile,         QkFMMeta_fillPlaylistFromFile,
    QkFMMeta64_fillPlaylistFromFile,    QkFMMeta_fillTriggerlistFromFile,     QkFMMeta64_fillTriggerlistFromFile,
    QkFMMeta_fillStretchInfo2FromFile,  QkFMMeta64_fillStretchInfo2FromFile,  QkFMMeta_fillBeatMarkersFromFile,
    QkFMMeta64_fillBeatMarkersFromFile, QkFMMeta_fillDetectedBeatsFromFile,   QkFMMeta64_fillDetectedBeatsFromFile,
    QkFMMeta_fillBeatmapInfoFromFile,   QkFMMeta64_fillBeatmapInfoFromFile,   QkFMMeta_fillBeatmapMarkersFromFile,
    QkFMMeta64_fillBeatmapMarkersFromFile, QkFMMeta_fillKeyframeLocFromFile, QkFMMeta64_fillKeyframeLocFromFile,
    QkFMMeta_fillCDTracksFromFile,      QkFMMeta64_fillCDTracksFromFile,
};

void ReadAll(HANDLE h) {
  for (ListReader read : kListReaders) {
    List items;
    read(h, items.l);
    items.CheckEnveloped();
  }
  {
    List plain, items;
    QkFMMeta_fillCuesFromFileEx(h, 44100, plain.l, items.l);
    QkFMMeta64_fillCuesFromFile(h, 48000, plain.l, items.l);
    QkFMMeta_fillSummaryFromFileEx(h, plain.l, items.l);
    QkFMMeta64_fillSummaryFromFile(h, plain.l, items.l);
    QkFMMeta_fillQOLEXmetaFromFileEx(h, plain.l, items.l);
    items.CheckEnveloped();
  }
  QkFMMeta_isQOLEXavi(h);
  DWORD start = 0, rate = 0;
  QkClipMeta_ReadLtcStartFromFile(h, &start, &rate);
  void* block = nullptr;
  DWORD size = 0;
  QkFMMeta_fillDisplistFromFile(h, &block, &size);
  CheckBlock(block, size);
  block = nullptr;
  QkFMMeta64_fillDisplistFromFile(h, &block, &size);
  CheckBlock(block, size);
  for (int aiff = 0; aiff < 2; ++aiff) {
    block = nullptr;
    QkFMMeta_fillSamplerinfoFromFileEx(h, &block, &size, aiff, 44100);
    CheckBlock(block, size);
    block = nullptr;
    QkFMMeta_fillCDInfoFromFile(h, &block, &size, aiff);
    CheckBlock(block, size);
  }
  block = nullptr;
  QkFMMeta64_fillSamplerinfoFromFile(h, &block, &size);
  CheckBlock(block, size);
  for (auto load : {ProjectLinkRiff_LoadInfo, ProjectLinkRiff64_LoadInfo}) {
    CQkLinkProjectInfo link;
    int found = 0;
    load(h, &link, &found);
    WCHAR text[300];
    link.GetProjectPath(text, 300);
    link.GetCommandLineW(text, 300);
    link.GetTemplateName(text, 300);
    link.GetCreatorAppInfo(text, 300);
    link.GetCreatorAppWindowClassName(text, 300);
    DWORD n = 0;
    if (link.GetProjectData(QkRiffId("key1"), nullptr, &n) == S_OK) {
      std::vector<BYTE> data(n);
      if (link.GetProjectData(QkRiffId("key1"), data.data(), &n) != S_OK) __builtin_trap();
    }
    link.Validate();
    CQkLinkProjectInfo copy(link);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // The input as a clip document (8-bit characters widened).
  std::u16string text(data, data + size);
  text.erase(std::find(text.begin(), text.end(), u'\0'), text.end());
  DWORD start = 0, rate = 0;
  QkClipMeta_ReadLtcStart(reinterpret_cast<LPCWSTR>(text.c_str()), &start, &rate);

  const std::vector<uint8_t> bytes(data, data + size);
  if (riff_fuzz::Store(bytes)) {
    HANDLE h = riff_fuzz::Open();
    if (h != INVALID_HANDLE_VALUE) {
      ReadAll(h);
      CloseHandle(h);
    }
    const std::u16string path = riff_fuzz::SystemPath();
    QkFMMeta_IsMetaFile(u"take.wav", reinterpret_cast<LPCWSTR>(path.c_str()));
    QkFMMeta_LookForMarkers(reinterpret_cast<LPCWSTR>(path.c_str()));
  }
  riff_fuzz::Remove();
  return 0;
}
