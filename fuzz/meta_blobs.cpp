// Fuzz target: the picture and music-feature blobs and the material identifier on arbitrary bytes,
// as a module that received them would hold them (a block of exactly the input's size).
//
// Checks: every pointer a getter hands out lies inside the block with its whole extent; the UMID
// text has the length of its type.
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/riff/qkumid.h"

namespace {

void Inside(const std::vector<BYTE>& block, const void* p, SIZE_T bytes) {
  if (!p) return;
  const BYTE* b = static_cast<const BYTE*>(p);
  if (b < block.data() || SIZE_T(b - block.data()) + bytes > block.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::vector<BYTE> block(data, data + size);
  // A caller checks that the header fits and that the total size is no more than it received.
  if (size >= sizeof(QkPictureBlob)) {
    const auto* p = reinterpret_cast<const QkPictureBlob*>(block.data());
    if (QkPicture_GetPictureTotalSize(p) <= size) {
      Inside(block, QkPicture_GetMimeType(p), QkPicture_GetMimeTypeByteCount(p));
      Inside(block, QkPicture_GetDescription(p), QkPicture_GetDescriptionByteCount(p));
      Inside(block, QkPicture_GetPictureData(p), QkPicture_GetPictureDataSize(p));
      QkPicture_GetPictureType(p);
    }
  }
  if (size >= sizeof(QkQmfmfBlob)) {
    auto* q = reinterpret_cast<QkQmfmfBlob*>(block.data());
    if (QkQmfmf_GetTotalSize(q) <= size) Inside(block, QkQmfmf_GetData(q), QkQmfmf_GetDataSize(q));
    void* bytes = nullptr;
    DWORD n = 0;
    QkQmfmf_GetSerializableData(q, &bytes, &n);
  }
  if (size >= 1) {
    std::vector<BYTE> id(64, 0);
    std::memcpy(id.data(), block.data() + 1, size - 1 < 64 ? size - 1 : 64);
    QkUMID u(id.data(), block[0] & 1 ? QkUMID::basic : QkUMID::extended);
    const LPCWSTR text = u.string();
    SIZE_T n = 0;
    while (text[n]) ++n;
    if (n != (u.size() == 32 ? 67u : 131u)) __builtin_trap();
  }
  return 0;
}
