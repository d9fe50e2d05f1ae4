// The transfer curve. Parameters and evaluation work in single precision; pow works in double on
// float arguments and its result is rounded back to float.
#include "image/core/bitmap/qkgamma.h"

#include <algorithm>

#include "base/qkmemory.h"

namespace {

// Evaluates a power curve with a straight segment around zero and can precompute it into tables.
// Construction clears the pointers, setting the gamma derives the parameters, and a builder may
// then fill tables from the exact evaluation. A new gamma and each builder release all tables
// first, so tables match the current parameters and one tableScale can serve whichever of the
// float, byte and 10-bit tables is present.
constexpr int kMaxTableEntries = 1 << 24;

float PowF(float x, float y) { return float(std::pow(double(x), double(y))); }

void FreeTable(void* table) { qk::GlobalFreeLocked(table); }

// Rounds to the nearest integer, ties going up, and keeps the result within 0..maximum.
int RoundToLevel(float value, int maximum) {
  // nearbyint takes ties to even in the default rounding mode; the small addend lifts a tie such
  // as 2.5 just over, giving 3.
  const double r = std::nearbyint(double(value) * maximum + 1.5e-8);
  // The negated test also sends NaN to 0, ahead of an int conversion that is undefined for it.
  if (!(r > 0.0)) return 0;
  return r > maximum ? maximum : int(r);
}

// Releases the tables and allocates n + 1 zero-filled entries of the given size; null when n is
// out of range or the memory cannot be had.
template <class T>
T* NewTable(int n) {
  return static_cast<T*>(qk::GlobalAllocLocked(SIZE_T(n + 1) * sizeof(T)));
}

// Two is the least n for which the divisor n - 1 is not zero; up to 2^24 each index converts to
// float exactly.
bool SizeOk(int n) { return n >= 2 && n <= kMaxTableEntries; }

// Entry i of an integer table of n + 1 entries: f(i / (n - 1)) on the levels 0..maximum.
template <class T>
void FillLevels(const QkGammaCurve* curve, T* table, int n, int maximum) {
  for (int i = 0; i <= n; ++i) table[i] = T(RoundToLevel(QkGammaCurve_Eval(curve, float(i) / float(n - 1)), maximum));
}

}  // namespace

void QkGammaCurve_Construct(QkGammaCurve* curve, float gamma) {
  // The pointers must be null before the gamma is set, because that step hands them to the free
  // function.
  curve->floatTable = nullptr;
  curve->byteTable = nullptr;
  curve->tenBitTable = nullptr;
  curve->alphaTable = nullptr;
  curve->tableScale = 0;
  curve->alphaTableScale = 0;
  QkGammaCurve_SetGamma(curve, gamma);
}

void QkGammaCurve_ConstructDefault(QkGammaCurve* curve) { QkGammaCurve_Construct(curve, 1.0f); }

void QkGammaCurve_SetGamma(QkGammaCurve* curve, float gamma) {
  QkGammaCurve_FreeTables(curve);
  const float r = 1.0f / gamma;
  float t = PowF(r, -0.9418051838874817f) * 0.038183767f;
  const float k = PowF(r, 1.8836103677749634f);
  float a = 0.0f, s = 0.0f;
  BYTE encode = 1;
  if (gamma < 1.0f) {
    const float p = PowF(t, gamma);
    // Solves p * (a + 1) - a = k * t, so the power segment meets the line at t. For gamma 0.45, t
    // is about 0.018, k 4.5 and a 0.099.
    a = (k * t - p) / (p - 1.0f);
  } else if (gamma > 1.0f) {
    const float w = PowF(k * t, r);
    // The same join for the inverse form, ((t + a) / (a + 1))^gamma = k * t. Gamma 1 / 0.45 gives
    // t of about 0.081 and k of 0.222.
    a = (t - w) / (w - 1.0f);
    s = 1.0f / (a + 1.0f);
    encode = 0;
  } else {
    t = 100.0f;
  }
  curve->encode = encode;
  curve->gamma = gamma;
  curve->threshold = t;
  curve->offset = a;
  curve->scale = s;
  curve->slope = k;
}

float QkGammaCurve_Eval(const QkGammaCurve* curve, float x) {
  const float t = curve->threshold, a = curve->offset, g = curve->gamma;
  if (curve->encode) {
    if (x >= t) return PowF(x, g) * (a + 1.0f) - a;
    if (x <= -t) return a - PowF(-x, g) * (a + 1.0f);
  } else {
    if (x >= t) return PowF((x + a) * curve->scale, g);
    if (x <= -t) return -PowF((-x + a) * curve->scale, g);
  }
  return curve->slope * x;
}

float QkGammaCurve_EvalFast(const QkGammaCurve* curve, float x) {
  if (std::isnan(x)) return 0.0f;
  if (x < 0.0f || x > 1.0f || !curve->floatTable) return QkGammaCurve_Eval(curve, x);
  const float u = x * float(curve->tableScale);
  // x = 1 gives i = tableScale and w = 0 but still reads entry i + 1, hence the guard entry. With
  // tableScale 4, x = 0.3 gives u = 1.2: 0.8 of entry 1 plus 0.2 of entry 2.
  const int i = std::min(int(u), curve->tableScale);  // floor: u is not negative
  const float w = u - float(i);
  return (1.0f - w) * curve->floatTable[i] + w * curve->floatTable[i + 1];
}

HRESULT QkGammaCurve_BuildFloatTable(QkGammaCurve* curve, int n) {
  QkGammaCurve_FreeTables(curve);
  if (!SizeOk(n)) return E_INVALIDARG;
  float* table = NewTable<float>(n);
  if (!table) return E_OUTOFMEMORY;
  curve->tableScale = n - 1;
  for (int i = 0; i <= n; ++i) table[i] = QkGammaCurve_Eval(curve, float(i) / float(n - 1));
  curve->floatTable = table;
  return S_OK;
}

HRESULT QkGammaCurve_BuildByteTable(QkGammaCurve* curve, int n) {
  QkGammaCurve_FreeTables(curve);
  if (!SizeOk(n)) return E_INVALIDARG;
  BYTE* table = NewTable<BYTE>(n);
  if (!table) return E_OUTOFMEMORY;
  curve->tableScale = n - 1;
  FillLevels(curve, table, n, 255);
  curve->byteTable = table;
  return S_OK;
}

HRESULT QkGammaCurve_BuildTenBitTables(QkGammaCurve* curve, int n, int m) {
  QkGammaCurve_FreeTables(curve);
  if (!SizeOk(n) || !SizeOk(m)) return E_INVALIDARG;
  HRESULT hr = S_OK;
  if (WORD* table = NewTable<WORD>(n)) {
    curve->tableScale = n - 1;
    FillLevels(curve, table, n, 1023);
    curve->tenBitTable = table;
  } else {
    hr = E_OUTOFMEMORY;
  }
  if (WORD* alpha = NewTable<WORD>(m)) {
    curve->alphaTableScale = m - 1;
    FillLevels(curve, alpha, m, 3);
    curve->alphaTable = alpha;
  } else {
    hr = E_OUTOFMEMORY;
  }
  return hr;
}

void QkGammaCurve_FreeTables(QkGammaCurve* curve) {
  FreeTable(curve->floatTable);
  FreeTable(curve->byteTable);
  FreeTable(curve->tenBitTable);
  FreeTable(curve->alphaTable);
  curve->floatTable = nullptr;
  curve->byteTable = nullptr;
  curve->tenBitTable = nullptr;
  curve->alphaTable = nullptr;
}

QK_API int QkGammaCurve_InitFromGammas(QkGammaCurve* curve, double firstGamma, double secondGamma) {
  if (!curve) return 0;
  QkGammaCurve_SetGamma(curve, qk::GammaPairExponent(firstGamma, secondGamma));
  return QkGammaCurve_IsIdentity(curve) ? 0 : 1;
}

float qk::GammaPairExponent(double sourceGamma, double destinationGamma) {
  // 0 is replaced before the clamp, which would otherwise make it 0.5. The pair 0, 1 gives about
  // 2.222, a decoding curve; 10, 1 gives 4.
  auto clamp = [](double g) { return std::clamp(g == 0.0 ? 2.2222222222222223 : g, 0.5, 4.0); };
  return float(clamp(sourceGamma) / clamp(destinationGamma));
}
