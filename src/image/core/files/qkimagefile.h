// What the PNG and JPEG code shares: the limits on decoded image sizes, the lookup of an image
// resource, and the staged file that lets a save replace a user's file only once it is whole.
#pragma once
#include <string>

#include "base/qkapi.h"
#include "base/qkresource.h"

// The largest width × height the image readers (PNG, JPEG, DPX, OpenEXR) decode, for the whole
// process: a host lowers it to bound what any file can make a reader allocate. pixels below 1
// restores the default, the bitmap model's own limit (2^30); a larger value is taken as that
// limit. Returns the limit before the call. An image beyond it is refused before anything is
// allocated for its pixels (E_OUTOFMEMORY from the PNG and JPEG loaders).
QK_API LONGLONG QkSetDecodePixelLimit(LONGLONG pixels);

namespace qk::img {

// Largest width × height a decoder accepts before it allocates anything (QkSetDecodePixelLimit).
int64_t DecodePixelLimit();
void SetDecodePixelLimit(int64_t pixels);
// Whether a decoded image of this size is refused.
bool ImageTooLarge(int64_t width, int64_t height);
// What a reader may allocate for an input of `inputBytes` bytes, once for its own working memory
// and once for the decoded image: 256 MiB, or 1024 bytes per input byte when that is more. A
// complete Huffman-coded JPEG spends at least one bit per 8 × 8 block of each component (its DC
// code), and deflate packs at most about 1032 bytes into one, so no complete file of those codings
// decodes to more; a small file that declares a huge image (truncated, or made to exhaust memory)
// is refused before the allocation instead of filling gigabytes with grey.
int64_t DecodeBudget(int64_t inputBytes);

// The bytes of a resource of the numeric type, else of the type "BINARY", through the language
// handle: S_OK, or QK_E_RESOURCEMISSING when neither exists, it cannot be locked or it is empty.
HRESULT LoadImageResource(HQKLANG lang, LPCWSTR name, WORD numericType, const BYTE** data, DWORD* size);

// A new file written under a temporary name beside its final path and renamed over it in one step
// once complete (flushed to disk first); dropped without trace when not committed. A save that
// fails or is killed part way leaves an older file at the path as it was.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile() { Abandon(); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the temporary file; false (last error set) when it cannot be created.
  bool Create(LPCWSTR path);
  HANDLE handle() const { return handle_; }
  // Writes all bytes; false on a short write.
  bool Write(const void* data, SIZE_T bytes);
  // Flushes, closes and renames over the path; false (the temporary removed) when any step fails.
  bool Commit();
  void Abandon();

 private:
  std::u16string path_;
  std::u16string temp_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace qk::img
