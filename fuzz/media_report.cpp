// Fuzz target: the media information report over a reader whose metadata streams (summary,
// markers, stretch list and the enumerated streams) come from the input. The report must end
// without reading past any stream and without unbounded allocations.
//
// Input: a flag byte (bit 0 debug lines, bit 1 loop information, bit 2 broadcast-wave section),
// then pieces of u32 length + bytes: the summary stream, the markers stream, the stretch list,
// then each enumerated metadata stream.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../tests/ui/explorer/mediafake.h"
#include "fuzz_input.h"
#include "platform/qkwin.h"
#include "ui/explorer/qkmediareport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qkfuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  std::vector<mediafake::Bytes> pieces;
  while (in.left() && pieces.size() < 16) {
    size_t n = in.U32() % 65536;
    if (n > in.left()) n = in.left();
    mediafake::Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(in.Byte());
    pieces.push_back(std::move(b));
  }
  auto* file = new mediafake::File();
  file->path = u"C:\\fuzz\\clip.wav";
  auto* meta = new mediafake::Meta();
  file->meta = meta;
  if (pieces.size() > 0) meta->summary = pieces[0];
  if (pieces.size() > 1) meta->cues = pieces[1];
  if (pieces.size() > 2) meta->stretchList = pieces[2];
  for (size_t i = 3; i < pieces.size(); ++i)
    if (!pieces[i].empty()) meta->streams.push_back(pieces[i]);
  meta->loop = flags & 2;
  HWND edit = CreateWindowExW(0, u"Edit", u"", WS_POPUP | ES_MULTILINE, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                              nullptr);
  tPQKFILEPROPINFO info = {};
  info.pReadFile = file;
  info.dwReportFlags = flags & 4 ? QKFILEPROP_REPORT_BWF : 0;
  qk::mediareport::Build(edit, info, flags & 1);
  DestroyWindow(edit);
  file->Release();
  return 0;
}
