/*
 * Replaces an MP4/3GPP file with the one its changed box tree describes, and starts and stops the
 * library's factories. PrepareWrite lays the tree out first and yields the new size, the media
 * data offset and the payload ranges to keep; BoxCopy then writes the staged file from the tree
 * and the source. The source is replaced only when the copy's byte count, the stream state and the
 * staged file's size all agree with the layout.
 */
#include "mp4/box/boxrewrite.h"

#include <istream>
#include <new>
#include <ostream>

#include "mp4/box/boxfactory.h"
#include "mp4/box/boxwriter.h"
#include "mp4/box/esdsdescriptor.h"
#include "mp4/box/id3header.h"
#include "mp4/box/mp4streams.h"
#include "mp4/box/qmfframe.h"
#include "platform/qkext.h"

namespace fileutil {
namespace {

constexpr int32_t kCopyBuffer = 1 << 20;

// A failed query reads as 0, which puts any non-empty payload outside the source.
uint64_t FileSize(HANDLE file) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(file, &size) ? uint64_t(size.QuadPart) : 0;
}

// Every payload the copy takes lies inside the source, in file order.
bool PayloadsInside(const std::vector<Relocation>& relocations, uint64_t sourceSize) {
  // Ranges may touch or be empty but not overlap: in a 100-byte source {10,40} then {40,90}
  // passes, while {10,40} then {30,90} fails at 30 < 40.
  uint64_t last = 0;
  for (const Relocation& r : relocations) {
    if (r.from < last || r.to < r.from || r.to > sourceSize) return false;
    last = r.to;
  }
  return true;
}

}  // namespace

HRESULT RewriteBoxFile(const char16_t* path, Boxes* tree) {
  if (!path || !tree) return E_POINTER;
  // Sharing only reads keeps other processes from writing to the file while it is copied.
  HANDLE source = CreateFileW(reinterpret_cast<LPCWSTR>(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (source == INVALID_HANDLE_VALUE) return QK_E_FILEOPEN;
  PrepareWrite layout(tree);
  layout.doIt();
  if (!layout.writable() || !PayloadsInside(layout.relocations(), FileSize(source))) {
    CloseHandle(source);
    return QK_E_BADFORMAT;
  }
  HANDLE staged = QkPlat_BeginFileReplacement(source);
  if (staged == INVALID_HANDLE_VALUE) {
    CloseHandle(source);
    return QK_E_FILECREATE;
  }
  bool ok;
  {
    StreamBuffer inBuffer(kCopyBuffer), outBuffer(kCopyBuffer);
    inBuffer.attach(source);
    outBuffer.attach(staged);
    std::istream in(&inBuffer);
    std::ostream out(&outBuffer);
    BoxCopy copy(out, in, tree, layout.getMediaDataOffset());
    copy.setRelocations(layout.relocations());
    const uint64_t written = copy.doIt();
    out.flush();
    ok = !copy.failed() && out.good() && written == layout.currentSize();
    // detach() stands left of && so that it runs even after a failed copy.
    ok = outBuffer.detach() && ok;
    inBuffer.detach();
  }
  ok = ok && FileSize(staged) == layout.currentSize();
  if (!ok || !QkPlat_CommitFileReplacement(source, staged)) {
    QkPlat_AbandonFileReplacement(staged);
    CloseHandle(source);
    return QK_E_FILEWRITE;
  }
  CloseHandle(staged);
  CloseHandle(source);
  return S_OK;
}

}  // namespace fileutil

HRESULT Mpeg4MetaStartUp() {
  StartUpId3Factories();
  StartUpBoxFactories();
  StartUpDescriptorFactory();
  try {
    StartUpQmfFactory();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return AreBoxFactoriesStarted() ? S_OK : E_OUTOFMEMORY;
}

HRESULT Mpeg4MetaShutDown() {
  // The reverse of the start-up order.
  ShutDownQmfFactory();
  ShutDownDescriptorFactory();
  ShutDownBoxFactories();
  ShutDownId3Factories();
  return S_OK;
}
