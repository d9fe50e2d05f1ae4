/*
 * Keeps the process-wide ceiling on decoded pixels, derives the memory a decode may use, finds
 * image resources and writes files under a temporary name. ImageTooLarge reads the ceiling at the
 * time of the check, so a change applies from the next check on. A staged file goes through
 * Create, Write as often as needed, then Commit; Abandon, which the destructor also runs, drops
 * what was not committed.
 */
#include "image/core/files/qkimagefile.h"

#include <atomic>

#include "base/qkresult.h"
#include "image/core/bitmap/qkdib.h"

namespace qk::img {

namespace {
std::atomic<int64_t> g_pixelLimit{qk::kDibMaxPixels};
std::atomic<unsigned> g_stagedCounter{0};

// Digits come out lowest first, so they are buffered and pushed in reverse; the do loop makes 0
// yield one digit.
void AppendNumber(std::u16string* s, unsigned v) {
  char16_t digits[12];
  int n = 0;
  do {
    digits[n++] = char16_t(u'0' + v % 10);
    v /= 10;
  } while (v);
  while (n) s->push_back(digits[--n]);
}
}  // namespace

int64_t DecodePixelLimit() { return g_pixelLimit.load(std::memory_order_relaxed); }
void SetDecodePixelLimit(int64_t pixels) { g_pixelLimit.store(pixels, std::memory_order_relaxed); }

// Up to 262144 input bytes the 256 MiB floor applies; 1 MiB of input gives 1 GiB. A product that
// would overflow becomes INT64_MAX.
int64_t DecodeBudget(int64_t inputBytes) {
  constexpr int64_t kFloor = int64_t(256) << 20;
  if (inputBytes <= kFloor / 1024) return kFloor;
  return inputBytes > (INT64_MAX >> 10) ? INT64_MAX : inputBytes * 1024;
}

bool ImageTooLarge(int64_t width, int64_t height) {
  return width < 1 || height < 1 || width > qk::kDibMaxDimension || height > qk::kDibMaxDimension ||
         width * height > DecodePixelLimit();
}

HRESULT LoadImageResource(HQKLANG lang, LPCWSTR name, WORD numericType, const BYTE** data, DWORD* size) {
  *data = nullptr;
  *size = 0;
  DWORD bytes = 0;
  HGLOBAL res = QkLoadResourceCustom(lang, name, MAKEINTRESOURCEW(numericType), &bytes);
  if (!res) {
    bytes = 0;
    res = QkLoadResourceCustom(lang, name, u"BINARY", &bytes);
  }
  const void* p = res ? LockResource(res) : nullptr;
  if (!p || bytes == 0) return QK_E_RESOURCEMISSING;
  *data = static_cast<const BYTE*>(p);
  *size = bytes;
  return S_OK;
}

bool StagedFile::Create(LPCWSTR path) {
  Abandon();
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  path_ = path;
  // The process id and the counter keep simultaneous saves to one path apart: process 812 first
  // stages x.jpg as x.jpg.~qk812-0.
  temp_ = path_ + u".~qk";
  AppendNumber(&temp_, GetCurrentProcessId());
  temp_ += u'-';
  AppendNumber(&temp_, g_stagedCounter.fetch_add(1, std::memory_order_relaxed));
  handle_ = CreateFileW(temp_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle_ != INVALID_HANDLE_VALUE;
}

bool StagedFile::Write(const void* data, SIZE_T bytes) {
  const BYTE* p = static_cast<const BYTE*>(data);
  while (bytes) {
    // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB.
    const DWORD chunk = bytes > 0x40000000 ? 0x40000000 : DWORD(bytes);
    DWORD written = 0;
    if (handle_ == INVALID_HANDLE_VALUE || !WriteFile(handle_, p, chunk, &written, nullptr) || written != chunk)
      return false;
    p += chunk;
    bytes -= chunk;
  }
  return true;
}

bool StagedFile::Commit() {
  if (handle_ == INVALID_HANDLE_VALUE) return false;
  bool ok = FlushFileBuffers(handle_) != FALSE;
  // The close must precede the rename, since the handle shares nothing; it stands left of && so
  // that it runs even after a failed flush.
  ok = CloseHandle(handle_) && ok;
  handle_ = INVALID_HANDLE_VALUE;
  if (ok) ok = MoveFileExW(temp_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
  if (!ok) {
    // DeleteFileW may overwrite the last error, so the cause of the failure is saved around it.
    const DWORD error = GetLastError();
    DeleteFileW(temp_.c_str());
    SetLastError(error);
  }
  temp_.clear();
  return ok;
}

void StagedFile::Abandon() {
  if (handle_ != INVALID_HANDLE_VALUE) {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  if (!temp_.empty()) {
    DeleteFileW(temp_.c_str());
    temp_.clear();
  }
}

}  // namespace qk::img

QK_API LONGLONG QkSetDecodePixelLimit(LONGLONG pixels) {
  const int64_t limit = pixels < 1 || pixels > qk::kDibMaxPixels ? qk::kDibMaxPixels : pixels;
  return qk::img::g_pixelLimit.exchange(limit, std::memory_order_relaxed);
}
