// Early initialisation and late termination, the version check and the thread-exit hook of the
// kernel's start-up.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/qklang.h"
#include "base/qkmsgbox.h"
#include "base/qkneighbours.h"
#include "base/qkstartup.h"
#include "base/qkversion.h"
#include "base/qkwin32err.h"
#include "fake_ui_services.h"

namespace {

// The hook is a plain function without a context argument, so the collected messages live in a
// static list. It outlives each test and must be cleared between them.
std::vector<std::u16string>& Shown() {
  static std::vector<std::u16string> shown;
  return shown;
}
// Appends a copy of each message, so the list's size counts the messages shown and its order is
// the order of the calls.
void CollectStartup(LPCWSTR text) { Shown().push_back(text); }

struct VersionCheck : ::testing::Test {
  void SetUp() override {
    QkMsgBoxSetAppData(nullptr, nullptr, u"Test Host");
    ASSERT_TRUE(QkMsgBoxSetNoUIHook(CollectStartup));
    // Cleared last, so a test counts from zero whatever an earlier one left in the list.
    Shown().clear();
  }
  void TearDown() override { QkMsgBoxSetAppData(nullptr, nullptr, nullptr); }
};

}  // namespace

// With kind 3 the third argument is the version the client asks for: 0x11000141 still passes and
// 0x11000142, one higher, fails. The last argument silences the message but leaves the result as
// it is.
TEST_F(VersionCheck, PassesUpToTheKernelsVersionOnly) {
  EXPECT_EQ(QkKernel_CheckVersion(nullptr, "Plug", 0x11000141u, 3, nullptr, FALSE), S_OK);
  EXPECT_EQ(QkKernel_CheckVersion(nullptr, "Plug", 0x0A000000u, 3, nullptr, FALSE), S_OK);
  EXPECT_TRUE(Shown().empty());
  EXPECT_EQ(QkKernel_CheckVersion(nullptr, "Plug", 0x11000142u, 3, nullptr, TRUE), E_FAIL);  // quiet
  EXPECT_TRUE(Shown().empty());
  EXPECT_EQ(QkKernel_CheckVersion(nullptr, "Plug", 0x11000142u, 3, nullptr, FALSE), E_FAIL);
  // Read as a signed number this would be -1, lower than the kernel's version, and would pass.
  EXPECT_EQ(QkKernel_CheckVersion(nullptr, "Plug", 0xFFFFFFFFu, 3, nullptr, FALSE), E_FAIL);  // unsigned
  // Two messages from three failures, since the quiet call adds none. The assertion stops the test
  // before it indexes a list that is too short.
  ASSERT_EQ(Shown().size(), 2u);
  EXPECT_EQ(Shown()[0], u"The version of the Tarvo Kernel is too old.");
}

TEST_F(VersionCheck, OtherKindsFailAndNameTheClient) {
  // This version passes with kind 3 in the test above, so the failure here comes from the kind
  // alone.
  EXPECT_EQ(QkKernel_CheckVersion(nullptr, "Reverb \xE9", 0x11000141u, 2, nullptr, FALSE), E_FAIL);
  EXPECT_EQ(QkKernel_CheckVersion(nullptr, nullptr, 0, 0, nullptr, FALSE), E_FAIL);
  // Longer than the message takes: the client's name is cut to 127 characters and the closing full
  // stop still follows.
  const std::string longName(200, 'x');
  EXPECT_EQ(QkKernel_CheckVersion(nullptr, longName.c_str(), 0, 7, nullptr, FALSE), E_FAIL);
  EXPECT_EQ(QkKernel_CheckVersion(nullptr, "Quiet", 0, 2, nullptr, TRUE), E_FAIL);
  ASSERT_EQ(Shown().size(), 3u);
  const std::u16string lead = u"The version of the Tarvo Kernel is incompatible with the following client:\n\n";
  EXPECT_EQ(Shown()[0], lead + u"Reverb \u00E9.");  // the ANSI code page's e acute
  EXPECT_EQ(Shown()[1], lead + u".");
  EXPECT_EQ(Shown()[2], lead + std::u16string(127, u'x') + u".");
}

TEST(KernelStartUp, EarlyInitialisationAndLateTermination) {
  HMODULE self = nullptr;
  // With the from-address flag the second argument is an address inside the wanted module, not a
  // name. The reference count stays unchanged, so no FreeLibrary is owed.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&QkKernel_EarlyInitialize), &self));
  // Flag 0x1 gives colour mode 1 and 0x20 gives mode 2. With both set (0x21) the mode is 1, so 0x1
  // wins; 0x40 leaves it at 0.
  const struct {
    DWORD flags, mode;
  } modes[] = {{0, 0}, {0x1, 1}, {0x20, 2}, {0x21, 1}, {0x40, 0}};
  // The UI colours and cursors are set up and torn down through the toolkit's services.
  qktest::FakeUiServices ui;
  // Initialises repeatedly with no termination between, so each call has to replace the flags and
  // colour mode of the one before.
  for (const auto& m : modes) {
    EXPECT_EQ(QkKernel_EarlyInitialize(self, m.flags), 1u) << m.flags;
    EXPECT_EQ(ui.Calls().colorMode, m.mode) << m.flags;
    EXPECT_EQ(qk::KernelInitFlags(), m.flags);
  }
  // One colour set-up for each row of modes; a new row changes this count.
  EXPECT_EQ(ui.Calls().colorInits, 5);
  EXPECT_EQ(ui.Calls().appCursorsFirst, 100u);
  EXPECT_EQ(QkKernel_GetAppKernel(), self);
  EXPECT_NE(GetErrorMode() & (SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX), 0u);
  WCHAR path[MAX_PATH] = {}, expected[MAX_PATH] = {};
  EXPECT_EQ(QkKernel_GetAppKernelPathName(path, MAX_PATH), S_OK);
  ASSERT_GT(GetModuleFileNameW(self, expected, MAX_PATH), 0u);
  EXPECT_EQ(std::u16string(path), std::u16string(expected));
  EXPECT_EQ(QkKernel_GetAppKernelPathName(nullptr, 10), QkErrorHandler_TranslateWin32Error(ERROR_INVALID_PARAMETER));
  const HQKLANG lang = qk::PeekKernelLang();
  ASSERT_NE(lang, nullptr);
  // Comes after the check of the colour set-ups, which would otherwise count six.
  EXPECT_EQ(QkKernel_EarlyInitialize(self, 1), 1u);
  EXPECT_EQ(qk::PeekKernelLang(), lang);  // an open handle is kept

  // A single termination undoes the six initialisations: they are not counted against each other.
  EXPECT_EQ(QkKernel_LateTerminate(self), 1u);
  EXPECT_EQ(ui.Calls().colorTerminates, 1);
  EXPECT_EQ(ui.Calls().cursorTerminates, 1);
  EXPECT_EQ(qk::PeekKernelLang(), nullptr);
  EXPECT_EQ(QkKernel_GetAppKernel(), nullptr);
  // Must stay behind the peek above, because this call opens the handle whose absence the peek
  // checks.
  EXPECT_NE(qk::KernelLang(), nullptr);  // later lookups open it again on first use
}

// A thread that ends takes its scratch items with it through the hook that the library's load
// registers; the other threads' items stay.
TEST(KernelStartUp, EndingThreadFreesItsScratch) {
  QkAudioPeak_InitThreadScratch();
  tQKLIST* list = qk::PeakScratchList();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(QkPlat_AddThreadExitCallback(qk::ThreadDetach, nullptr));
  // Tags the item with the thread that runs the lambda, which is how its owner is known later. The
  // list is shared between threads, so the insertion holds its lock.
  auto add = [list](DWORD size) {
    QkPeakScratchItem item{GetCurrentThreadId(), size, GlobalLock(GlobalAlloc(GPTR, size))};
    EnterCriticalSection(&list->lock);
    QkList_InsertList(list, -1, &item, 1);
    LeaveCriticalSection(&list->lock);
  };
  add(64);
  // Joining at once means the thread has ended before the list is looked at, so the count below
  // can be read without the lock.
  std::thread([&] { add(4096); }).join();
  std::thread([&] { add(128); }).join();
  // Three items went in, and the 4096 and 128 byte ones left with their threads; the 64 byte one
  // belongs to this thread, which is still running.
  EXPECT_EQ(list->itemCount, 1);
  EXPECT_EQ(reinterpret_cast<QkPeakScratchItem*>(list->items)[0].threadId, GetCurrentThreadId());
  EXPECT_TRUE(QkPlat_RemoveThreadExitCallback(qk::ThreadDetach, nullptr));
  QkAudioPeak_FreeAllThreadScratch();
}
