// Render templates from outside: the first input byte picks what the rest is read as (bit 0-1:
// a template file, a list stream, a stream of one record that may be of version 1). Whatever a
// reader hands back must keep its data block and texts inside its Size, and every operation on
// it (hash, values, description, copy, list stream round trip) must stay inside the record.
#include <cstdlib>
#include <string>

#include "../tests/shared/filemng/data/fakerenderer.h"
#include "fuzz_input.h"
#include "shared/filemng/qkfiorendhelpers.h"
#include "shared/filemng/qkfiotemplcache.h"
#include "shared/filemng/qkfiotemplfile.h"
#include "shared/filemng/qkfiotexts.h"

namespace {

std::string g_templateDir;
// Made once in LLVMFuzzerInitialize and shared by all inputs; it is not deleted.
fiofake::Renderer* g_renderer = nullptr;

// Widens byte by byte without decoding, so the result matches the path only while the path is
// ASCII.
std::u16string WideTemplate(const std::string& s) {
  std::u16string w;
  for (char c : s) w += char16_t(c);
  return w;
}

// The helpers of known renderers read the data block by each owner's rules.
void RendererHelpers(tagQKTEMPLATExV2* t) {
  static const GUID kOwners[] = {
      {0x6529C198, 0xA432, 0x409F, {0x8A, 0x91, 0x3F, 0x62, 0x19, 0x8B, 0x0E, 0x1A}},
      {0x144AA77F, 0xD7EB, 0x4F0B, {0xAC, 0xD5, 0x61, 0xF0, 0x3B, 0xDE, 0xFC, 0x36}},
      {0x2E62D875, 0xA6C4, 0x4E93, {0xAD, 0x03, 0x3F, 0x31, 0xF7, 0x1A, 0xBF, 0x99}},
      {0x13AF76D5, 0x5AD4, 0x45CB, {0xA4, 0x7D, 0x22, 0xD4, 0x18, 0xC5, 0xB1, 0x61}},
      {0xB7966BB4, 0x7AF7, 0x49CE, {0xA5, 0x7E, 0x5A, 0x1B, 0x01, 0xB0, 0x40, 0x39}},
      {0x4C184F1E, 0x4D99, 0x4353, {0x9D, 0xE0, 0xE4, 0x9D, 0xA3, 0x88, 0xCB, 0x63}},
      {0xEE22ABA6, 0x3124, 0x4352, {0xB1, 0x79, 0x8B, 0x31, 0x85, 0x1D, 0x5B, 0x3B}}};
  // The loop below overwrites the record's Owner in place, so the original is kept and put back at
  // the end; the hashes, description and copy made later in Exercise then see the record as it was
  // loaded.
  const GUID own = t->Owner;
  WCHAR ext[40];
  QBDMUXW_LPCMCODEC_PLUGINEXTRAINFO lpcm;
  QBDMUXW_MPEG2CODEC_PLUGINEXTRAINFO mpeg2;
  QBDMUXW_MPEG4CODEC_PLUGINEXTRAINFO mpeg4;
  // Every helper runs under every owner, whatever the data block really holds, so a block also
  // meets rules it was not written for.
  for (const GUID& owner : kOwners) {
    t->Owner = owner;
    QkFio_Template_GetFileExtOverride(t, ext, 40);
    // Room for two characters and a terminator, to reach the path where an extension does not fit.
    QkFio_Template_GetFileExtOverride(t, ext, 3);
    QkFio_Template_GetBDMUX_ExtraInfo(t, &lpcm);
    QkFio_MCTemplate_GetBDMUX_ExtraInfo(t, &mpeg2);
    QkFio_MP4Template_GetBDMUX_ExtraInfo(t, &mpeg4);
  }
  t->Owner = own;
}

void Exercise(tagQKTEMPLATExV2* t) {
  // This comes first because the calls below find the data block and texts through the record's
  // own layout fields.
  if (!qk::FioTemplateLayoutOK(t, t->Size)) abort();
  RendererHelpers(t);
  QkFio_GetTemplateDataCRC32(t, TRUE);
  GUID g;
  QkFio_InitGUIDFromTemplateMD5DataHash(&g, t, TRUE);
  alignas(8) BYTE value[64];
  for (DWORD id = 0; id <= 27; ++id) QkFio_GetTemplateInfo(t, 3, value, sizeof value, QKFIO_TEMPLATE_INFO(id));
  LONGLONG bits;
  QkFio_GetTemplateBitrate(t, 3, &bits);
  WCHAR text[300];
  QkFio_MakeTemplateDescription(t, 0, text, 300);
  QkFio_MakeTemplateDescription(t, 0, text, 7);
  LPCWSTR name, notes;
  size_t n, m;
  qk::FioTemplateTexts(t, &name, &n, &notes, &m);
  tagQKTEMPLATExV2* made = nullptr;
  // The name comes back as pointer and length, so it is copied into a string to be terminated. A
  // refusal to make the copy is accepted; only a copy that was made with a bad layout aborts.
  if (SUCCEEDED(QkFio_MakeTemplate(&made, t->Version, t, 3, 4, std::u16string(name, n).c_str(), notes)) &&
      !qk::FioTemplateLayoutOK(made, made->Size))
    abort();
  QkFio_ReleaseTemplate(made);
}

void ExerciseList(tQKLIST* list) {
  for (INT i = 0; i < list->itemCount; ++i) Exercise(reinterpret_cast<tagQKTEMPLATExV2**>(list->items)[i]);
  // Through a list stream and back: the same records.
  IStream* s = nullptr;
  if (FAILED(QkFio_MakeTemplateListIStream(list, &s))) return;
  tQKLIST* back = nullptr;
  QkList_CreateExZ(&back, sizeof(void*), 4, 4, 0);
  // Anything but S_OK counts as a failure here, S_FALSE included. Only the number of records is
  // compared, not their contents.
  if (QkFio_AddTemplatesToListFromIStream(back, s) != S_OK || back->itemCount != list->itemCount) abort();
  QkFio_ReleaseTemplateList(back);
  s->Release();
}

// The caller owns the returned reference. TRUE ties the memory block to the stream, so the final
// Release frees it too.
IStream* StreamOf(const uint8_t* data, size_t size) {
  IStream* s = nullptr;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s))) abort();
  ULONG w = 0;
  if (size) s->Write(data, ULONG(size), &w);
  LARGE_INTEGER zero{};
  // Writing leaves the position at the end; without the rewind a reader would find no data.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_templateDir = qkfuzz::TempDir();
  const GUID id = {0x6A1D0C55, 0x3E2B, 0x4E61, {0x9C, 0x0A, 0x6B, 0x7C, 0x51, 0xE0, 0xA1, 0x01}};
  g_renderer = new fiofake::Renderer({u"Fuzz", id, 3, {}, E_NOTIMPL});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  ++data;
  --size;
  tagQKTEMPLATExV2* t = nullptr;
  // For example, 0x04 selects a file named t.qkt, 0x00 one named t.qkt2, and 0x0A (low bits 2, bit
  // 3 set) a single record loaded with the renderer.
  switch (pick & 3) {
    case 0:
    case 3: {
      const std::string path = g_templateDir + (pick & 4 ? "/t.qkt" : "/t.qkt2");
      if (!qkfuzz::WriteFile(path, data, size)) return 0;
      if (SUCCEEDED(QkFio_LoadRawUserTemplate(g_renderer, WideTemplate(path).c_str(), &t))) Exercise(t);
      break;
    }
    case 1: {
      IStream* s = StreamOf(data, size);
      tQKLIST* list = nullptr;
      QkList_CreateExZ(&list, sizeof(void*), 4, 4, 0);
      // The result is ignored on purpose: records added before a malformed one are still
      // exercised.
      QkFio_AddTemplatesToListFromIStream(list, s);
      ExerciseList(list);
      QkFio_ReleaseTemplateList(list);
      s->Release();
      break;
    }
    case 2: {
      IStream* s = StreamOf(data, size);
      if (SUCCEEDED(QkFio_LoadTemplateData(&t, s, QKTEMPLATE_VERSION2, pick & 8 ? g_renderer : nullptr))) Exercise(t);
      s->Release();
      break;
    }
  }
  // After case 1 t is still null, since those records belong to the list and went with it.
  QkFio_ReleaseTemplate(t);
  return 0;
}
