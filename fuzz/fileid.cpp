// Fuzz target: quick identification of arbitrary bytes, from memory (exactly the input's bytes, so
// that a read past them is caught) and as a file read through a handle, with the flags and the
// extension chosen by the first byte; the layer II test and the atom walk on the same bytes.
#include <cstdint>
#include <memory>

#include "formats/riff/qkfileid.h"
#include "formats/riff/qkriff.h"
#include "riff_fuzz.h"

namespace {

const char16_t* const kNames[] = {u"x",     u"x.mxf", u"x.mp3", u"x.mp2", u"x.ac3", u"x.wma",
                                  u"x.asf", u"x.aac", u"x.dvr", u"x.MP4"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const DWORD flags = selector & 0x1F;
  const char16_t* name = kNames[(selector >> 5) % (sizeof kNames / sizeof kNames[0])];
  ++data;
  --size;

  // From memory: a block of exactly the input's size.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  QKFILEID_IDENTIFIED_TYPE type = QKFILEID_NONE;
  QkIsQuicklyIdentifiableMediaFileFormat(static_cast<void*>(copy.get()), DWORD(size), flags, &type);
  if (size && (type == QKFILEID_NONE || (type >= 0x200A && type != 0xFFFFFFFFu))) __builtin_trap();
  IsTypeMP2FindSyncByte(copy.get(), unsigned(size), reinterpret_cast<LPCWSTR>(name + 1));

  // As a file: the classifier walks the atoms through the handle.
  if (!riff_fuzz::Store(std::vector<uint8_t>(data, data + size))) return 0;
  HANDLE h = riff_fuzz::Open();
  if (h != INVALID_HANDLE_VALUE) {
    QkIsQuicklyIdentifiableMediaFileFormat(h, reinterpret_cast<LPCWSTR>(name), flags, &type);
    ULONGLONG offset = 0, atomSize = 0;
    for (DWORD atom : {QkRiffId("moov"), QkRiffId("mdat"), QkRiffId("trak")})
      QkFindAtom(h, atom, selector & 1 ? 8 : 0, size, &offset, &atomSize);
    CloseHandle(h);
  }
  riff_fuzz::Remove();
  return 0;
}
