#include "ui/controls/qkrand.h"

#include <cstdlib>

namespace {
thread_local unsigned t_crtSeed = 1;
}  // namespace

namespace qk {
void CrtSrand(unsigned seed) { t_crtSeed = seed; }
int CrtRand() {
  t_crtSeed = t_crtSeed * 214013u + 2531011u;
  return (int)((t_crtSeed >> 16) & 0x7FFF);
}
}  // namespace qk

QK_API tQKRAND* QkRand_Create(DWORD seed) {
  tQKRAND* r = static_cast<tQKRAND*>(std::calloc(1, sizeof(tQKRAND)));
  if (r) QkRand_Seed(r, seed);
  return r;
}

QK_API void QkRand_Seed(tQKRAND* r, DWORD seed) {
  if (!r) return;
  qk::CrtSrand(seed);
  r->index = 0;
  r->lagIndex = 103;
  for (int k = 249; k >= 0; --k) {
    r->successor[k] = (BYTE)(k < 249 ? k + 1 : 0);
    const DWORD a = (DWORD)qk::CrtRand();
    const DWORD b = (DWORD)qk::CrtRand();
    const DWORD c = (DWORD)qk::CrtRand();
    r->words[k] = (a << 2) + (b << 17) + c;
  }
  // Words 3, 10, ..., 220 become a triangular bit matrix, so the register's words are independent.
  for (int t = 0; t < 32; ++t) {
    DWORD& w = r->words[3 + 7 * t];
    w = (w & (0xFFFFFFFFu >> t)) | (0x80000000u >> t);
  }
}

QK_API void QkRand_Free(tQKRAND* r) { std::free(r); }

QK_API DWORD QkRand_Next(tQKRAND* r) {
  // A record stepped by its owner may hold indices outside the register: kept in range.
  const int i = (unsigned)r->index < 250u ? r->index : 0;
  const int j = (unsigned)r->lagIndex < 250u ? r->lagIndex : (i + 103) % 250;
  const DWORD w = r->words[i] ^ r->words[j];
  r->words[i] = w;
  r->index = r->successor[i] < 250 ? r->successor[i] : 0;
  r->lagIndex = r->successor[j] < 250 ? r->successor[j] : 0;
  return w;
}

QK_API double QkRand_NextDouble(tQKRAND* r) { return (QkRand_Next(r) & 0xFFFF) * (1.0 / 65536.0); }
