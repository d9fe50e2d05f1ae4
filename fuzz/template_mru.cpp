// Render-template MRU values of any bytes: up to four stored values loaded into a list of one to
// eight entries, then looked up, changed and saved. Every value written back must be the key, four
// zero bytes, the GUID and a NUL-ended name of at most 259 characters.
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "ui/explorer/qktemplatemru.h"

namespace {

HQKMETRIC g_mruMetric = nullptr;
constexpr int kFuzzFirst = 10;

void CheckStored(int id) {
  BYTE value[1024];
  const DWORD n = QkGetMetricBinary(g_mruMetric, id, value, sizeof value);
  if (n == 0) return;
  if (n < 26 || n > 544 || n % 2) abort();
  if (value[4] | value[5] | value[6] | value[7]) abort();
  const WCHAR* name = reinterpret_cast<const WCHAR*>(value + 24);
  const DWORD chars = (n - 24) / 2;
  if (name[chars - 1] != 0) abort();
  for (DWORD i = 0; i + 1 < chars; ++i)
    if (name[i] == 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QK_REGISTRY_DIR", qkfuzz::TempDir().c_str(), 1);
  if (QkMetric_Open(&g_mruMetric, u"QkFuzzTemplateMru", 1, u"Render") != S_OK) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const DWORD count = 1 + (data[0] & 7);
  const DWORD values = 1 + ((data[0] >> 3) & 3);
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  for (DWORD k = 0; k < 8; ++k) QkDeleteMetric(g_mruMetric, kFuzzFirst + int(k), 3);
  // Each value: a length byte (times 4) and that many bytes, the last value taking the rest.
  for (DWORD k = 0; k < values && left; ++k) {
    size_t n = left;
    if (k + 1 < values) {
      n = size_t(p[0]) * 4;
      ++p, --left;
    }
    if (n > left) n = left;
    QkSetMetricBinary(g_mruMetric, kFuzzFirst + int(k), p, DWORD(n));
    p += n, left -= n;
  }
  _FIOTEMPLATEMRUINFO info = {};
  if ((data[0] & 0x80) != 0) info.dwFlags = FIOTEMPLATEMRU_F_MATCHGUID;
  if (FioTemplateMRU_InitIfNot(&info, g_mruMetric, kFuzzFirst, count) != S_OK) abort();
  // Look up every pair that was stored, and store one more.
  for (DWORD k = 0; k < values; ++k) {
    BYTE value[544] = {};
    if (QkGetMetricBinary(g_mruMetric, kFuzzFirst + int(k), value, sizeof value) < 24) continue;
    INT key;
    GUID guid;
    std::memcpy(&key, value, 4);
    std::memcpy(&guid, value + 8, 16);
    LPCWSTR name = nullptr;
    if (FioTemplateMRU_GetMRUTemplate(&info, key, &guid, &name) == S_OK && std::char_traits<char16_t>::length(name) > 259)
      abort();
  }
  const GUID extra = {0x1234, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  FioTemplateMRU_SetMRUTemplate(&info, 42, &extra, u"extra");
  FioTemplateMRU_Save(&info, g_mruMetric, kFuzzFirst);
  for (DWORD k = 0; k < count; ++k) CheckStored(kFuzzFirst + int(k));  // the list's ids only
  if (FioTemplateMRU_Free(&info) != S_OK) abort();
  return 0;
}
