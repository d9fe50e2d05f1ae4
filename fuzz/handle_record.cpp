// What a process takes from another: the description of a handle (from a peer's message or the
// inherited handles' variable) and the parent's command line in generalized UTF-8. Decoding
// never reads past its input; whatever decodes encodes back to the same bytes; a file or an
// unnamed section made from a description and a small memory file is safe to use (named objects
// are opened by name among the user's own and are left out here).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/process/winproc_internal.h"
#include "platform/qkwin.h"
#include "platform/sync/winobj_internal.h"

namespace {

void UseAdopted(const qkplat::HandleRecord& r) {
  constexpr uint32_t kNamedFlag = 0x20;  // the record's flag of a named object
  bool file = r.kind == uint32_t(qkplat::ObjectKind::File);
  bool section = r.kind == uint32_t(qkplat::ObjectKind::FileMapping) && !(r.flags & kNamedFlag);
  if (!file && !section) return;
  int fd = memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return;
  if (ftruncate(fd, 8192) != 0) {
    close(fd);
    return;
  }
  DWORD error = 0;
  qkplat::Ref<qkplat::KObject> o = qkplat::AdoptObject(r, fd, &error);
  if (!o) return;
  HANDLE h = qkplat::InsertHandle(o.Detach(), r.access);
  if (!h) return;
  if (file) {
    char buf[16];
    DWORD n = 0;
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    WriteFile(h, "x", 1, &n, nullptr);
  } else if (auto* view = static_cast<volatile char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0))) {
    (void)view[r.size - 1];  // the whole view is there
    UnmapViewOfFile(const_cast<char*>(view));
  }
  CloseHandle(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  qkplat::HandleRecord r;
  if (qkplat::DecodeRecord(bytes, &r)) {
    if (qkplat::EncodeRecord(r) != bytes) abort();
    UseAdopted(r);
  }

  HANDLE value = nullptr;
  int fd = -1;
  if (qkplat::ParseInheritEntry(bytes, &value, &fd, &r)) {
    if (fd < 3 || uintptr_t(value) >= (uintptr_t(1) << 31)) abort();
    qkplat::HandleRecord again;
    HANDLE v2 = nullptr;
    int fd2 = -1;
    if (!qkplat::ParseInheritEntry(qkplat::InheritEntry(value, fd, r), &v2, &fd2, &again) || v2 != value ||
        fd2 != fd || qkplat::EncodeRecord(again) != qkplat::EncodeRecord(r))
      abort();
  }

  std::u16string text = qkplat::FromWtf8(bytes);
  if (qkplat::FromWtf8(qkplat::ToWtf8(text)) != text) abort();
  qkfuzz::Input in(data, size);
  std::u16string units = in.Text16();
  if (qkplat::FromWtf8(qkplat::ToWtf8(units)) != units) abort();
  return 0;
}
