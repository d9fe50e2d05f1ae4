// The conversion self test over the library's kernels, and with wrong kernels put in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/formats/qkaudioselftest.h"
#include "base/qkerrorhandler.h"
#include "base/qkmsgbox.h"
#include "test_support.h"

using namespace qktest;

namespace {

HCURSOR g_cursorSeen = nullptr;

// 8-bit samples from floats rounded half away from zero instead of to even: -126.5 becomes -127,
// where the reference says -126. Notes the cursor shown while it runs.
void RoundsHalfAway(void* dst, const void* src, LONG count, float) {
  g_cursorSeen = GetCursor();
  auto* d = static_cast<BYTE*>(dst);
  const auto* s = static_cast<const float*>(src);
  for (LONG i = 0; i < count; ++i) {
    const double v = std::round(double(s[i]) * 128.0);
    d[i] = BYTE(int(std::clamp(v, -128.0, 127.0)) ^ 0x80);
  }
}
void RoundsHalfAwayFromDouble(void* dst, const void* src, LONG count, float) {
  auto* d = static_cast<BYTE*>(dst);
  const auto* s = static_cast<const double*>(src);
  for (LONG i = 0; i < count; ++i) d[i] = BYTE(int(std::clamp(std::round(s[i] * 128.0), -128.0, 127.0)) ^ 0x80);
}

std::vector<std::u16string>& Shown() {
  static std::vector<std::u16string> shown;
  return shown;
}
void Collect(LPCWSTR text) { Shown().push_back(text); }

std::u16string Details(DWORD* lines) {
  DWORD last = 0, owner = 0;
  LPCWSTR text = QkErrorHandler_DetailsInfo(&last, lines, &owner);
  return text ? std::u16string(text) : std::u16string();
}

// Nodes 0 (8-bit through single floats) and 15 (8-bit through doubles, a node of processors with
// SSE2) get the faulty kernels back to integers.
void InjectRoundingFaults() {
  qkac::SetSelfTestKernels(0, QkAudio_GetCopyFunction2(QKSAMPLETYPE_F32, QKSAMPLETYPE_U8), RoundsHalfAway);
  qkac::SetSelfTestKernels(15, QkAudio_GetCopyFunction2(QKSAMPLETYPE_F64, QKSAMPLETYPE_U8), RoundsHalfAwayFromDouble);
}

class SelfTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int i = 0; i < qkac::kSelfTestNodes; ++i) qkac::SetSelfTestKernels(i, nullptr, nullptr);
    SetLevel(kFull);
    QkSetCPUClassBySupport();
  }
};

}  // namespace

TEST_F(SelfTest, RealKernelsPass) {
  QkErrorHandler_DetailsAddString(0x80004005u, u"an earlier error");
  EXPECT_EQ(QkAudioCopy_UnitTest(nullptr), S_OK);
  DWORD lines = 99;
  Details(&lines);
  EXPECT_EQ(lines, 0u);  // the earlier details were cleared
}

// A rounding fault in two nodes (one of them among the nodes that need a processor with SSE2):
// each failing node gets its details line, the run goes on to the end, and the wait cursor shows
// meanwhile.
TEST_F(SelfTest, WrongKernelsFailTheirNodes) {
  InjectRoundingFaults();
  const HCURSOR before = SetCursor(LoadCursorW(nullptr, IDC_CROSS));
  g_cursorSeen = nullptr;
  EXPECT_EQ(QkAudioCopy_UnitTest(nullptr), HRESULT(0x8000FFFFu));
  EXPECT_EQ(g_cursorSeen, LoadCursorW(nullptr, IDC_WAIT));
  EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_CROSS));
  DWORD lines = 0;
  const std::u16string details = Details(&lines);
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(details.find(u"QkAudioCopy_UnitTest node[0] failed."), std::u16string::npos);
  EXPECT_NE(details.find(u"QkAudioCopy_UnitTest node[15] failed."), std::u16string::npos);
  SetCursor(before);
}

// On a processor without SSE2 the last three nodes are skipped; with an owner the failure is shown
// in a message box and the function answers 0.
TEST_F(SelfTest, OlderProcessorSkipsNodesAndOwnerSeesTheBox) {
  InjectRoundingFaults();
  QkOnlyAllowCPUSupport(QKCPU_MMX | QKCPU_SSE);
  QkSetCPUClassBySupport();
  ASSERT_EQ(QkGetCPUSupport(QKCPU_CLASS_MASK), QKCPU_CLASS_SSE);

  QkMsgBoxSetAppData(nullptr, nullptr, u"Test Host");
  ASSERT_TRUE(QkMsgBoxSetNoUIHook(Collect));
  Shown().clear();
  HWND owner =
      CreateWindowExW(0, u"Static", u"owner", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(QkAudioCopy_UnitTest(owner), S_OK);
  ASSERT_EQ(Shown().size(), 1u);
  EXPECT_NE(Shown()[0].find(u"node[0] failed."), std::u16string::npos);
  EXPECT_EQ(Shown()[0].find(u"node[15]"), std::u16string::npos);
  DestroyWindow(owner);
  QkMsgBoxSetAppData(nullptr, nullptr, nullptr);
}
