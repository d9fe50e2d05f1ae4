// What a process takes from another: the description of a handle (from a peer's message or the
// inherited handles' variable) and the parent's command line in generalized UTF-8. Decoding
// never reads past its input; whatever decodes encodes back to the same bytes.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/process/winproc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  qkplat::HandleRecord r;
  if (qkplat::DecodeRecord(bytes, &r) && qkplat::EncodeRecord(r) != bytes) abort();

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
