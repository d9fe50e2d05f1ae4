// Composed error messages, the details buffer, the no-UI message-box handler and the exception
// filter's dump.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/qkerrorhandler.h"
#include "base/qkmsgbox.h"
#include "base/qkresult.h"
#include "platform/ui/modal_script.h"

namespace {

// Checks error texts, the shared details buffer, message boxes and exception dumps against exact
// strings. Boxes are answered in one of two ways: the no-UI hook passes each text to Collect,
// which stores it in Seen, or a ModalScript clicks a button in a dialog that is really shown. The
// hook, the application name and the details buffer outlive a single call, so MsgBoxFixture resets
// them around each of its tests. S turns a null message into "(null)", so that a missing text
// fails a comparison instead of crashing the test.
std::u16string S(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(u"(null)"); }

// The hook receives only the text and no context pointer, so the collected texts live in a static
// that Collect can reach.
std::vector<std::u16string>& Seen() {
  static std::vector<std::u16string> seen;
  return seen;
}
void Collect(LPCWSTR text) { Seen().push_back(text); }

struct MsgBoxFixture : ::testing::Test {
  // Setting the application data also drops an installed hook, so a test must install its own
  // after this. The name given here heads the details in the exception test.
  void SetUp() override {
    QkMsgBoxSetAppData(nullptr, nullptr, u"Test Host");
    QkErrorHandler_DetailsInit();
    Seen().clear();
  }
  void TearDown() override {
    QkMsgBoxSetAppData(nullptr, nullptr, nullptr);
    QkErrorHandler_DetailsInit();
  }
};

TEST(ErrorMessage, ComposesContextAndCodeText) {
  // Context 5 supplies the first sentence and takes the file name; the code's text follows after a
  // blank line.
  EXPECT_EQ(S(QkErrorHandler_GetErrorMessage(5, QK_E_FILEOPEN, u"C:\\a.txt")),
            u"An error occurred while loading the project file C:\\a.txt.\n\nThe file could not be opened. "
            u"Make sure the file exists and that you have access to the file/folder.");
  // Context 53 is not in the table: context 0's sentence.
  EXPECT_EQ(S(QkErrorHandler_GetContextString(53)), u"An error occurred during the current operation.");
  // A code in no table ends with the missing-message line.
  EXPECT_EQ(S(QkErrorHandler_GetErrorMessage(0, (HRESULT)0x8004E02Cu, nullptr)),
            u"An error occurred during the current operation.\n\nError 0x8004e02c (message missing)");
  // A code text with a conversion is formatted without reading an argument.
  const std::u16string unsupported = S(QkErrorHandler_GetErrorMessage(0, (HRESULT)0x8004E164u, u"X"));
  EXPECT_NE(unsupported.find(u"\n\n%s file type is unsupported"), std::u16string::npos);
  // A context given as text.
  EXPECT_EQ(S(QkErrorHandler_GetErrorMessage((UINT_PTR)u"Doing %s.", E_OUTOFMEMORY, u"it")).substr(0, 9),
            u"Doing it.");
}

TEST(ErrorMessage, RegisteredTableWinsOverBuiltIn) {
  // Static, so that the rows remain valid for lookups after the registering call has returned.
  static const _qkerror_table rows[] = {{(HRESULT)0x8004E0C9u, u"Module's own text."}};
  ASSERT_EQ(QkErrorHandler_AddErrorTable(rows, 1), S_OK);
  EXPECT_EQ(S(QkErrorHandler_GetHresultString((HRESULT)0x8004E0C9u)), u"Module's own text.");
  EXPECT_EQ(S(QkErrorHandler_GetHresultString(QK_E_CANCELLED)), u"\n\nThe operation was cancelled by the user.");
}

TEST(ErrorMessage, DetailsOwnershipAndComposedText) {
  QkErrorHandler_DetailsInit();
  BSTR bare = QkErrorHandler_ComposeErrorText(8, E_FAIL, nullptr);
  const std::u16string message = S(QkErrorHandler_GetErrorMessage(8, E_FAIL, nullptr));
  // With no details recorded, the composed text is just the message. The caller frees the returned
  // string.
  EXPECT_EQ(S(bare), message);
  SysFreeString(bare);

  ASSERT_EQ(QkErrorHandler_DetailsAddString(7, u"line %d", 1), S_OK);
  // The lone percent sign at the end must come through as it is.
  ASSERT_EQ(QkErrorHandler_DetailsAddString(9, u"plain 100%"), S_OK);
  EXPECT_EQ(QkErrorHandler_DetailsAddString(9, nullptr), E_POINTER);
  // Both start with the opposite of the expected result, so a call that never ran would show.
  HRESULT other = S_OK, same = E_FAIL;
  // The calling thread owns the details and last used id 9. Another thread is turned away with id
  // 5 but may add a line under id 9.
  std::thread([&] {
    other = QkErrorHandler_DetailsAddString(5, u"intruder");
    same = QkErrorHandler_DetailsAddString(9, u"continued");
  }).join();
  EXPECT_EQ(other, E_FAIL);
  EXPECT_EQ(same, S_OK);
  DWORD last = 0, lines = 0, owner = 0;
  EXPECT_NE(QkErrorHandler_DetailsInfo(&last, &lines, &owner), nullptr);
  EXPECT_EQ(last, 9u);
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(owner, GetCurrentThreadId());
  EXPECT_EQ(QkErrorHandler_GetLastError(), 9u);
  BSTR full = QkErrorHandler_ComposeErrorText(8, E_FAIL, nullptr);
  // Each line ends with a line break, and one more comes before the closing tag.
  EXPECT_EQ(S(full), message + u"\r\n<Details>\r\nline 1\r\nplain 100%\r\ncontinued\r\n\r\n</Details>");
  SysFreeString(full);

  // A line that would overflow the details is dropped.
  std::u16string big(8180, u'x');
  // The three lines held take 31 characters with their line breaks, so 8180 more would make at
  // least 8211; the line is refused whole, not shortened.
  EXPECT_EQ(QkErrorHandler_DetailsAddString(9, big.c_str()), E_FAIL);
  EXPECT_EQ(QkErrorHandler_DetailsSetHyperlink(nullptr, u"t"), E_POINTER);
  QkErrorHandler_DetailsInit();
  // An empty buffer is reported as null.
  EXPECT_EQ(QkErrorHandler_DetailsInfo(nullptr, nullptr, nullptr), nullptr);
}

TEST(ErrorMessage, HexDumps) {
  const unsigned char bytes[10] = {'A', 'B', 0, 1, 2, 3, 4, 5, 'y', 0x7F};
  char out[512];
  const DWORD n = QkErrorHandler_DumpHex(out, sizeof out, bytes, 10);
  const std::string text(out);
  EXPECT_EQ(n, text.size());
  const size_t eol = text.find("\r\n");
  ASSERT_NE(eol, std::string::npos);
  // Eight bytes a line: 8 * 3 = 24 characters of hex, then 8 of text, with a dot for each
  // unprintable byte.
  EXPECT_EQ(text.substr(eol - 32, 32), "41 42 00 01 02 03 04 05 AB......");
  const std::string second = text.substr(eol + 2);
  // The two bytes left over are padded to the same 24 columns, so the text part stays aligned: 24
  // + 2 characters and the line break.
  EXPECT_EQ(second.substr(second.size() - 2 - 26), "79 7F                   y.\r\n");
  EXPECT_EQ(QkErrorHandler_DumpHex(out, 10, bytes, 10), 0u);  // a line that does not fit is left out
  EXPECT_EQ(QkErrorHandler_DumpHexDWords(out, sizeof out, bytes, 0), 0u);
  const uint32_t words[5] = {1, 2, 3, 0xDEADBEEF, 5};
  QkErrorHandler_DumpHexDWords(out, sizeof out, words, 5);
  // Four values fill a line; the fifth goes on the next.
  EXPECT_NE(std::string(out).find("00000001 00000002 00000003 DEADBEEF \r\n"), std::string::npos);
}

TEST_F(MsgBoxFixture, NoUIHandlerAnswersWithTheDefaultButton) {
  ASSERT_TRUE(QkMsgBoxSetNoUIHook(Collect));
  // 4 is the Yes/No set and 0x100 makes the second button the default, so the answer is No, 7.
  EXPECT_EQ(QkMsgBox_CustomNoF(nullptr, 4 | 0x100, nullptr, u"Keep?"), 7);
  EXPECT_EQ(QkMsgBox_CustomNoF(nullptr, 0, nullptr, u"Fine"), 1);
  EXPECT_EQ(QkMsgBox_CustomNoF(nullptr, 13 | 0x300, nullptr, u"All?"), 102);
  // An index past the set's buttons is reported and the box is shown.
  {
    ModalScript script;
    script.OnWindow(u"#32770", nullptr, [](HWND dlg) { return QkUi_ClickItem(dlg, 7) != FALSE; });
    // 0x200 asks for a third button where the set has two, so the hook can't answer and the script
    // has to click.
    EXPECT_EQ(QkMsgBox_CustomNoF(nullptr, 4 | 0x200, nullptr, u"Bad"), 7);
  }
  // The three answered calls give one text each and the bad one gives two, the last being the
  // report.
  ASSERT_EQ(Seen().size(), 5u);
  EXPECT_EQ(Seen()[0], u"Keep?");
  EXPECT_EQ(Seen()[4], u"Invalid Message Box parameter...User intervention is needed!!!!");
  // Details required but missing: refused, nothing shown.
  EXPECT_EQ(QkMsgBox_CustomF(nullptr, 0x8000, nullptr, u"x"), 0);
  EXPECT_EQ(Seen().size(), 5u);
  // Another thread gets 0; hooks can't be set from there.
  int answer = -2;
  BOOL set = TRUE;
  std::thread([&] {
    answer = QkMsgBox_CustomNoF(nullptr, 1, nullptr, u"t");
    set = QkMsgBoxSetHook(nullptr, 0);
  }).join();
  EXPECT_EQ(answer, 0);
  EXPECT_FALSE(set);
  // Set-up again drops the hook: the box is shown.
  QkMsgBoxSetAppData(nullptr, nullptr, u"Test Host");
  ModalScript script;
  script.OnWindow(u"#32770", nullptr, [](HWND dlg) { return QkUi_ClickItem(dlg, IDCANCEL) != FALSE; });
  EXPECT_EQ(QkMsgBox_CustomNoF(nullptr, 1, nullptr, u"t"), 2);
}

TEST_F(MsgBoxFixture, ErrorBoxCarriesDetailsAndHonoursCancel) {
  ASSERT_TRUE(QkMsgBoxSetNoUIHook(Collect));
  // A cancelled operation counts as answered without any box.
  EXPECT_EQ(QkErrorHandler_MsgBox(nullptr, 0, 0, QK_E_CANCELLED, nullptr, FALSE), 1);
  EXPECT_TRUE(Seen().empty());
  QkErrorHandler_DetailsAddString(1, u"what failed");
  EXPECT_EQ(QkErrorHandler_MsgBox(nullptr, 0, 0, E_FAIL, nullptr, TRUE), 1);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].substr(0, 9), u"Warning: ");
  EXPECT_NE(Seen()[0].find(u"\r\n<Details>\r\nwhat failed\r\n\r\n</Details>"), std::u16string::npos);
  // Showing the box has used up the details.
  EXPECT_EQ(QkErrorHandler_DetailsInfo(nullptr, nullptr, nullptr), nullptr);
}

TEST_F(MsgBoxFixture, ExceptionFilterDumpsAndReports) {
  ASSERT_TRUE(QkMsgBoxSetNoUIHook(Collect));
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xC0000005u;
  // The address of a real function, so that the dump can find the module it lies in.
  record.ExceptionAddress = (PVOID)&QkErrorHandler_DumpHex;
  record.NumberParameters = 2;
  // For an access violation the first value, 1, means a write and the second is the address that
  // was touched.
  record.ExceptionInformation[0] = 1;
  record.ExceptionInformation[1] = 0x10;
  // The context is null, so the dump has to manage without registers.
  EXCEPTION_POINTERS pointers{&record, nullptr};
  char dump[4096];
  QkErrorHandler_DumpExceptionRecord(dump, sizeof dump, u"Worker", &pointers, 0);
  const std::string text(dump);
  // A search from the end limited to position 0 matches only at the start of the text.
  EXPECT_EQ(text.rfind("Exception 0xC0000005 (access violation) WRITE:0x0000000000000010 IP:0x", 0), 0u) << text;
  EXPECT_NE(text.find("In Module '"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nThread: Worker ID=0x"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 9), " Stack=\r\n");

  record.ExceptionCode = 0x12345678u;
  // Without parameters the READ or WRITE part must be missing.
  record.NumberParameters = 0;
  QkErrorHandler_DumpExceptionRecord(dump, sizeof dump, nullptr, &pointers, 1);
  EXPECT_EQ(std::string(dump).rfind("Exception 0x12345678 (Unknown Type) IP:0x", 0), 0u);

  // Placed after the dump checks, which do not depend on a debugger.
  if (IsDebuggerPresent()) GTEST_SKIP() << "a debugger passes exceptions on";
  EXPECT_EQ(QkErrorHandler_ExceptionFilter(&pointers, u"Worker"), EXCEPTION_EXECUTE_HANDLER);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_NE(Seen()[0].find(u"An Exception has occurred."), std::u16string::npos);
  EXPECT_NE(Seen()[0].find(u"<Details>\r\nTest Host\r\nException 0x12345678"), std::u16string::npos);
  // This code, a datatype misalignment, is passed on to the next handler.
  record.ExceptionCode = 0x80000002u;
  EXPECT_EQ(QkErrorHandler_ExceptionFilter(&pointers, nullptr), EXCEPTION_CONTINUE_SEARCH);
}

}  // namespace
