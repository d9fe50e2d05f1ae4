// Guarded calls: C++ exceptions and processor faults become exception records for the filter;
// what the filter does not handle goes on.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/qkerrorhandler.h"
#include "base/qkguard.h"
#include "base/qkmsgbox.h"

namespace {

std::vector<std::u16string> g_shown;
void CollectShown(LPCWSTR text) { g_shown.push_back(text); }

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

void WriteNear0() {
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}
void IllegalInstruction() { __builtin_trap(); }
void DivideByZero() {
  int a = 1, b = 0;
  asm volatile("xorl %%edx, %%edx\n\tidivl %1" : "+a"(a) : "r"(b) : "edx", "cc");
}

struct Guarded : ::testing::Test {
  void SetUp() override {
    QkMsgBoxSetAppData(nullptr, nullptr, u"Guard Host");
    ASSERT_TRUE(QkMsgBoxSetNoUIHook(CollectShown));
    g_shown.clear();
    if (IsDebuggerPresent()) GTEST_SKIP() << "a debugger passes exceptions on";
  }
  void TearDown() override { QkMsgBoxSetAppData(nullptr, nullptr, nullptr); }
};

TEST_F(Guarded, EscapingExceptionsAndFaultsAreReported) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* dump;  // the start of the dump
  } cases[] = {
      {"raised", [] { RaiseException(0xE0001234u, 0, 0, nullptr); }, "Exception 0xE0001234 (Unknown Type)"},
      {"std exception", [] { throw std::runtime_error("x"); }, "Exception 0xE06D7363 (Unknown Type)"},
      {"any type", [] { throw 42; }, "Exception 0xE06D7363 (Unknown Type)"},
      {"no memory", [] { throw std::bad_alloc(); }, "Exception 0xC0000017 (no memory)"},
      {"write fault", WriteNear0, "Exception 0xC0000005 (access violation) WRITE:0x0000000000000010 IP:0x"},
      {"illegal instruction", IllegalInstruction, "Exception 0xC000001D (illegal instruction) IP:0x"},
      {"divide by zero", DivideByZero, "Exception 0xC0000094 (integer divide by zero) IP:0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_shown.clear();
    EXPECT_FALSE(qk::GuardedCall(u"Probe", c.call));
    ASSERT_EQ(g_shown.size(), 1u);
    const std::string shown = Narrow(g_shown[0]);
    EXPECT_NE(shown.find("\n\nAn Exception has occurred.\r\n<Details>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<Details>\r\nGuard Host\r\n" + std::string(c.dump)), std::string::npos) << shown;
    EXPECT_NE(shown.find("Thread: Probe ID=0x"), std::string::npos) << shown;
  }
  // A fault names the module of the faulting code.
  g_shown.clear();
  qk::GuardedCall(u"Probe", WriteNear0);
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_NE(Narrow(g_shown[0]).find("In Module '"), std::string::npos);
  // A call that returns is not reported; the guard works again after a fault.
  int ran = 0;
  EXPECT_TRUE(qk::GuardedCall(u"Probe", [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(g_shown.size(), 1u);
}

LONG PassOnFilter(EXCEPTION_POINTERS*, LPCWSTR) { return EXCEPTION_CONTINUE_SEARCH; }

TEST_F(Guarded, WhatTheFilterDoesNotHandleGoesOn) {
  // Misaligned data is passed on by the kernel's filter: the exception leaves the guard.
  DWORD code = 0;
  try {
    qk::GuardedCall(u"Probe", [] { RaiseException(0x80000002u, 0, 0, nullptr); });
  } catch (...) {
    EXCEPTION_RECORD record{};
    if (QkPlat_CaughtExceptionRecord(&record)) code = record.ExceptionCode;
  }
  EXPECT_EQ(code, 0x80000002u);
  EXPECT_THROW(qk::GuardedCall(u"Probe", [] { throw std::logic_error("y"); }, PassOnFilter), std::logic_error);
  EXPECT_TRUE(g_shown.empty());
  // A fault the inner filter passes on reaches the enclosing guard.
  bool innerReturned = true;
  EXPECT_FALSE(qk::GuardedCall(u"Outer", [&] { innerReturned = qk::GuardedCall(u"Inner", WriteNear0, PassOnFilter); }));
  EXPECT_TRUE(innerReturned);  // never set: the inner call did not return
  ASSERT_EQ(g_shown.size(), 1u);
  EXPECT_NE(Narrow(g_shown[0]).find("Thread: Outer ID="), std::string::npos);
}

TEST(GuardedDeathTest, UnhandledFaultEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(qk::GuardedCall(u"Probe", WriteNear0, PassOnFilter), "");
  // Outside a guard a fault is not caught either.
  EXPECT_DEATH(
      {
        qk::GuardedCall(u"Probe", [] {});
        WriteNear0();
      },
      "");
}

}  // namespace
