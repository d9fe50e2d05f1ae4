/*
 * Checks that integer samples survive a trip to float and back through pairs of copy kernels. For
 * each table entry the processor class allows, the run walks the integer type's value range in
 * blocks: a ramp is generated, converted to float, passed with its source through a rounding step,
 * converted back and compared byte for byte. Kernels can be replaced per entry beforehand through
 * a shared override table, which is consulted before the entry's own choice. Mismatches are
 * collected in the error handler, whose last error decides the result unless the run itself
 * failed.
 */
#include "audio/formats/qkaudioselftest.h"

#include <cmath>
#include <cstring>

#include "audio/formats/qkaudiocopy_kernel.h"
#include "base/qkcpu.h"
#include "base/qkerrorhandler.h"
#include "base/qkuiservices.h"

namespace {

// Which kernel of a cell a node takes: the one the selector gives this processor, or one of the
// processor variants by name.
enum class Variant { kSelected, kScalar, kSse2 };

struct Node {
  QKSAMPLETYPE intType;
  QKSAMPLETYPE floatType;
  Variant variant;
  int processorClass;  // the least processor class that runs the node
};

constexpr QKSAMPLETYPE kU8 = QKSAMPLETYPE_U8, kS8 = QKSAMPLETYPE_S8, kS16 = QKSAMPLETYPE_S16,
                       kS16BE = QKSAMPLETYPE_S16BE, kS24 = QKSAMPLETYPE_S24, kS24BE = QKSAMPLETYPE_S24BE,
                       kS24In32 = QKSAMPLETYPE_S24IN32, kF32 = QKSAMPLETYPE_F32, kF64 = QKSAMPLETYPE_F64;

// The position is the node number used by the overrides and the failure message, so reordering
// changes both. S16 with F32 appears twice, as node 2 (scalar) and node 14 (SSE2, class 6 and up).
constexpr Node kNodes[qkac::kSelfTestNodes] = {
    {kU8, kF32, Variant::kSelected, 0},    {kS8, kF32, Variant::kSelected, 0},
    {kS16, kF32, Variant::kScalar, 0},     {kS16BE, kF32, Variant::kSelected, 0},
    {kS24, kF32, Variant::kSelected, 0},   {kS24BE, kF32, Variant::kSelected, 0},
    {kS24In32, kF32, Variant::kSelected, 0}, {kU8, kF64, Variant::kSelected, 0},
    {kS8, kF64, Variant::kSelected, 0},    {kS16, kF64, Variant::kSelected, 0},
    {kS16BE, kF64, Variant::kSelected, 0}, {kS24, kF64, Variant::kSelected, 0},
    {kS24BE, kF64, Variant::kSelected, 0}, {kS24In32, kF64, Variant::kSelected, 0},
    {kS16, kF32, Variant::kSse2, 6},       {kU8, kF64, Variant::kSelected, 6},
    {kS16, kF64, Variant::kSelected, 6},
};

struct Override {
  QkAudioCopyFn toFloat, back;
};
// Both pointers of an entry are set or both are null, so testing toFloat alone is enough.
Override g_override[qkac::kSelfTestNodes];

void Kernels(int index, QkAudioCopyFn* toFloat, QkAudioCopyFn* back) {
  const Node& n = kNodes[index];
  if (g_override[index].toFloat) {
    *toFloat = g_override[index].toFloat;
    *back = g_override[index].back;
    return;
  }
  switch (n.variant) {
    case Variant::kScalar:  // the one cell with processor variants that the table names apart
      *toFloat = qkac::Scalar<QKSAMPLETYPE_F32, QKSAMPLETYPE_S16>;
      *back = qkac::Scalar<QKSAMPLETYPE_S16, QKSAMPLETYPE_F32>;
      return;
    case Variant::kSse2:
      *toFloat = qkac::Sse2_F32_S16;
      *back = qkac::Sse2_S16_F32;
      return;
    case Variant::kSelected:
      *toFloat = QkAudio_GetCopyFunction2(n.floatType, n.intType);
      *back = QkAudio_GetCopyFunction2(n.intType, n.floatType);
      return;
  }
}

void* Alloc(SIZE_T bytes) {
  HGLOBAL h = GlobalAlloc(GMEM_ZEROINIT, bytes);
  if (!h) return nullptr;
  void* p = GlobalLock(h);
  if (!p) GlobalFree(h);
  return p;
}

void Free(void* p) {
  // Null is accepted so that a partly failed set of allocations can be released without checking
  // which one failed.
  if (!p) return;
  HGLOBAL h = GlobalHandle(p);
  GlobalUnlock(h);
  GlobalFree(h);
}

}  // namespace

void qkac::SetSelfTestKernels(int node, QkAudioCopyFn toFloat, QkAudioCopyFn back) {
  if (node < 0 || node >= kSelfTestNodes) return;
  // A null in either argument clears the override and brings back the table's choice.
  g_override[node] = (toFloat && back) ? Override{toFloat, back} : Override{nullptr, nullptr};
}

QK_API HRESULT QkAudioCopy_UnitTest(HWND owner) {
  const HCURSOR previous = SetCursor(qk::UiCursor(32514));
  QkErrorHandler_DetailsInit();
  const int processorClass = int(QkGetCPUSupport(QKCPU_CLASS_MASK));
  HRESULT failure = S_OK;

  for (int index = 0; index < qkac::kSelfTestNodes; ++index) {
    const Node& node = kNodes[index];
    if (processorClass < node.processorClass) continue;
    const DWORD bits = node.intType == QKSAMPLETYPE_S24IN32 ? 24 : QkAudio_BitsFromSampleType(node.intType);
    const DWORD ib = QkAudio_BytesFromSampleType(node.intType), fb = QkAudio_BytesFromSampleType(node.floatType);
    // 8 bits give 256 values in one block of 256; 24 bits give 16777216, or 256 full blocks of
    // 65536. 2^32 would not fit a DWORD, hence the cap.
    const DWORD values = bits < 32 ? DWORD(std::pow(2.0, double(bits))) : 0xFFFFFFFFu;
    const DWORD chunk = values < 65536 ? values : 65536;

    void* a = Alloc(SIZE_T(chunk) * ib);
    void* b = Alloc(SIZE_T(chunk) * ib);
    void* f = Alloc(SIZE_T(chunk) * fb);
    if (!a || !b || !f) {
      Free(a);
      Free(b);
      Free(f);
      failure = E_OUTOFMEMORY;
      break;
    }
    QkAudioCopyFn toFloat = nullptr, back = nullptr;
    Kernels(index, &toFloat, &back);
    for (DWORD start = 0; start < values;) {
      const DWORD left = values - start;
      const DWORD n = QkAudioCopy_MakeTestRamp(node.intType, start, a, left < chunk ? left : chunk);
      // A count of 0 would never advance start, so the loop would not end.
      if (n == 0) {
        failure = E_UNEXPECTED;
        break;
      }
      toFloat(f, a, LONG(n), 1.0f);
      QkAudioCopy_RoundReference(a, node.intType, f, node.floatType, n, 0.5);
      back(b, f, LONG(n), 1.0f);
      // A mismatch ends this node only; failure stays S_OK and later nodes still run.
      if (std::memcmp(a, b, SIZE_T(n) * ib) != 0) {
        QkErrorHandler_DetailsAddString(DWORD(E_UNEXPECTED), u"QkAudioCopy_UnitTest node[%d] failed.", index);
        break;
      }
      start += n;
    }
    Free(a);
    Free(b);
    Free(f);
  }

  SetCursor(previous);
  const HRESULT result = failure != S_OK ? failure : HRESULT(QkErrorHandler_GetLastError());
  if (result >= 0) return result;
  // Without an owner the caller receives the error code; with one, the error is shown in a box and
  // S_OK is returned.
  if (!owner) return result;
  QkErrorHandler_MsgBox(owner, MB_ICONEXCLAMATION, 0, result, u"INTERNAL: AudioCopy unit test failed!", FALSE);
  return S_OK;
}
