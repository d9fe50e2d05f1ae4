// The conversion self test: every integer type through each float type and back, on the kernels
// this processor runs.
#pragma once
#include "audio/formats/qkaudiocopy.h"

// Runs the test table. 0 when every node the processor reaches passes; otherwise, with a null
// owner, the failure (0x8000FFFF for a failing node, with one details line per node; 0x8007000E
// when memory ran out), and with an owner 0 after a message box has shown the failure. Shows the
// wait cursor meanwhile.
QK_API HRESULT QkAudioCopy_UnitTest(HWND owner);

namespace qkac {
constexpr int kSelfTestNodes = 17;
// Test seam: makes node `node` use these kernels instead of its own (nulls restore them).
void SetSelfTestKernels(int node, QkAudioCopyFn toFloat, QkAudioCopyFn back);
}  // namespace qkac
